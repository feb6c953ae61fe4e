"""Crowds of one host beside a fresh client, for bench/run's section m: connections that hold
every descriptor the server may have (heads sent at one byte a second, or idle keep-alive
connections), and request lines of a megabyte that would hold its memory, the server in a memory
cgroup where the machine has one. Its part of the report and its targets. Every address is
127.0.0.1, and every loop is bounded in count and in time."""

import json
import os
import socket
import subprocess
import time
from pathlib import Path

import descriptor_crowd
import long_request_lines
from http_client import HOST, free_port, fresh_request
from report_format import fmt, mib, server_label
from results_file import record

# --- instructions per request -----------------------------------------------------------------


def read_response(conn, buffered):
    """Reads one response from `conn` after the bytes `buffered`; the bytes left after it."""
    while b"\r\n\r\n" not in buffered:
        chunk = conn.recv(1 << 16)
        if not chunk:
            raise OSError("connection ended mid-response")
        buffered += chunk
    head, rest = buffered.split(b"\r\n\r\n", 1)
    fields = {line.split(b":", 1)[0].strip().lower(): line.split(b":", 1)[1].strip()
              for line in head.split(b"\r\n")[1:] if b":" in line}

    def more(data):
        chunk = conn.recv(1 << 16)
        if not chunk:
            raise OSError("connection ended mid-body")
        return data + chunk

    if fields.get(b"transfer-encoding") == b"chunked":
        while True:
            while b"\r\n" not in rest:
                rest = more(rest)
            size_line, rest = rest.split(b"\r\n", 1)
            size = int(size_line, 16)
            while len(rest) < size + 2:
                rest = more(rest)
            rest = rest[size + 2:]
            if size == 0:
                return rest
    length = int(fields.get(b"content-length", b"0"))
    while len(rest) < length:
        rest = more(rest)
    return rest[length:]


def ask(port, path, count, fresh):
    """`count` requests for `path`, one after another: on one keep-alive connection, or each on a
    fresh connection that the server closes."""
    request = f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n{'Connection: close' + chr(13) + chr(10) if fresh else ''}\r\n"
    if fresh:
        for _ in range(count):
            with socket.create_connection((HOST, port), timeout=60) as conn:
                conn.sendall(request.encode())
                while conn.recv(1 << 16):
                    pass
        return
    with socket.create_connection((HOST, port), timeout=60) as conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        left = b""
        for _ in range(count):
            conn.sendall(request.encode())
            left = read_response(conn, left)


def callgrind_per_request(binary, server_args, path, count, fresh, scratch):
    """Instructions the server runs per request under callgrind, counted from a zeroed counter
    after a warm-up of the same requests; None when valgrind cannot be run."""
    port = free_port()
    out = Path(scratch) / f"callgrind-{os.getpid()}-{port}"
    try:
        server = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", binary,
                                   "-listen", f"{HOST}:{port}", *server_args],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        return None
    try:
        deadline = time.monotonic() + 60
        while fresh_request(port, "/x", 5)[1] != 404:
            if time.monotonic() > deadline or server.poll() is not None:
                return None
            time.sleep(0.2)
        ask(port, path, 50, fresh)
        subprocess.run(["callgrind_control", "-z", str(server.pid)], capture_output=True, timeout=120, check=True)
        ask(port, path, count, fresh)
        subprocess.run(["callgrind_control", "-d", str(server.pid)], capture_output=True, timeout=120, check=True)
    finally:
        server.terminate()
        server.wait(timeout=120)
    dumps = sorted(out.parent.glob(out.name + ".*"), key=lambda p: int(p.suffix[1:]))
    total = None
    if dumps:
        for line in dumps[-1].read_text(encoding="utf-8").splitlines():
            if line.startswith("totals:"):
                total = int(line.split()[1])
    for dump in list(dumps) + [out]:
        dump.unlink(missing_ok=True)
    return total / count if total is not None else None


def cmd_callgrind(args):
    """Instructions per request of the common case, for each kind of request listed."""
    server_args = json.loads(args.server_args)
    figures = {}
    for kind in args.kinds.split(","):
        path, fresh = {"x": ("/x", False), "x-fresh": ("/x", True), "status": ("/api/status", False)}[kind]
        figures[kind] = callgrind_per_request(args.bin, server_args, path, args.requests, fresh, args.scratch)
        print(f"  {args.key}.{kind}: {figures[kind]} instructions per request over {args.requests}", flush=True)
    record(args.results, args.key, figures, requests=args.requests)
    return 0


# --- registration and report ---------------------------------------------------------------


def add_commands(command, port, pid, results, key):
    descriptor_crowd.add_commands(command, port, pid, results, key)
    command("crowd-callgrind", cmd_callgrind, results, key, (("--bin",), {"required": True}),
            (("--server-args",), {"required": True}), (("--scratch",), {"required": True}),
            (("--kinds",), {"default": "x,x-fresh,status"}), (("--requests",), {"type": int, "default": 2000}))
    long_request_lines.add_commands(command, port, pid, results, key)


def report_lines(f, names):
    """Section m of the report for the servers `names` ("ours" first)."""

    fresh = [(name, kind, f[f"m.{kind}.{name}"]) for kind in ("slow", "idle") for name in names
             if f"m.{kind}.{name}" in f]
    lines_ = [(name, f[f"m.lines.{name}"]) for name in names if f"m.lines.{name}" in f]
    instructions = [(name, f[f"m.instructions.{name}"]) for name in names if f"m.instructions.{name}" in f]
    if not fresh and not lines_ and not instructions:
        return []
    out = ["## m. A crowd of one host: descriptors and memory", ""]
    if fresh:
        sample = fresh[0][2]
        out += [f"A fresh server whose descriptor limit is set to {fmt(sample.get('limit'), 0)} (prlimit); a load "
                f"generator, a process of its own, keeps {fmt(sample.get('crowd_size'), 0)} connections to it open, "
                "opening again at once each one the server closes: either heads that never end, sent at one byte a "
                "second, or idle keep-alive connections that asked once and read their answer. Once the server "
                f"holds descriptors up to its limit, a fresh client asks for `/api/status` on a new connection once a "
                f"second, {sample.get('rounds')} times, timed from connecting to the whole answer "
                f"({fmt(sample.get('timeout_ms'), 0)} ms allowed; one not answered counts as that). The connector "
                "stand-in runs all along: an answer that shows it not running read its files while no descriptor was "
                "left for them. Descriptors: what the server held when the rounds began and at the probes.", "",
                "| Server | crowd | answered within 1 s | answered | median / max ms | answers showing the connector "
                "running | server descriptors, full / at the probes | crowd connections the server closed | "
                "VmRSS during MiB |",
                "|---|---|---:|---:|---:|---:|---:|---:|---:|"]
        for name, kind, figure in fresh:
            probes = figure.get("fds_at_probes") or [-1]
            out.append(f"| {server_label(name)} | {fmt(figure.get('crowd_size'), 0)} "
                       f"{'slow heads' if kind == 'slow' else 'idle connections'} | "
                       f"{figure.get('value')}/{figure.get('rounds')} | {figure.get('answered')}/{figure.get('rounds')} | "
                       f"{fmt(figure.get('median_ms'), 1)} / {fmt(figure.get('max_ms'), 1)} | "
                       f"{figure.get('running')}/{figure.get('rounds')} | "
                       f"{fmt(figure.get('fds_full'), 0)} / {fmt(min(probes), 0)}–{fmt(max(probes), 0)} | "
                       f"{fmt(figure.get('crowd', {}).get('closed_by_server'), 0)} | "
                       f"{fmt(mib(figure.get('rss_during')), 1)} |")
        out.append("")
    if lines_:
        sample = lines_[0][1]
        where = (f"in a memory cgroup ({sample.get('cgroup')}) of {sample.get('memory_mib')} MiB without swap"
                 if sample.get("cgroup") != "none" else "with no memory cgroup (none could be made): RSS only")
        if sample.get("cgroup") == "v1":
            where += " (the machine has no memory controller of cgroup v2; v1 does not charge socket buffers)"
        out += [f"A fresh server {where}; {fmt(sample.get('clients'), 0)} connections at once each send \"GET /\" and "
                f"then bytes without a line feed, {fmt(sample.get('line_bytes'), 0)} bytes in all, as fast as the "
                "server takes them. Once they have sent (or were refused) and the server's RSS holds still: whether "
                "it lives, its peak RSS (VmHWM) and the cgroup's peak, the connections refused with the 431 of a head "
                "over the limit, and a fresh `GET /api/status`.", "",
                "| Server | lives | fresh `/api/status` | refused with 431 | ended without a reply | sent whole | "
                "VmRSS during MiB | VmHWM MiB | cgroup peak MiB | OOM kills | sending s |",
                "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for name, figure in lines_:
            fresh_cell = (f"{figure.get('fresh_status')} in {fmt(figure.get('fresh_ms'), 1)} ms"
                          if figure.get("fresh_ms") is not None else "not answered")
            peak = figure.get("cgroup_peak", -1)
            out.append(f"| {server_label(name)} | {'yes' if figure.get('value') else '**no**'} | {fresh_cell} | "
                       f"{fmt(figure.get('refused'), 0)} | {fmt(figure.get('ended_silently'), 0)} | "
                       f"{fmt(figure.get('sent_whole'), 0)} | {fmt(mib(figure.get('rss_during')), 1)} | "
                       f"{fmt(mib(figure.get('hwm')), 1)} | "
                       f"{fmt(peak / (1 << 20), 1) if peak >= 0 else 'n/a'} | {fmt(figure.get('oom_kills'), 0)} | "
                       f"{fmt(figure.get('seconds'), 1)} |")
        out.append("")
    if instructions:
        kinds = [("x", "`GET /x`, keep-alive"), ("x-fresh", "`GET /x`, each on a fresh connection"),
                 ("status", "`GET /api/status`, keep-alive")]
        reference = instructions[-1][0] if len(instructions) > 1 else None
        out += [f"What the common case costs: instructions the server runs per request under callgrind "
                f"(valgrind --tool=callgrind), counted from a zeroed counter (callgrind_control -z) over "
                f"{fmt(instructions[0][1].get('requests'), 0)} requests one after another, after 50 of warm-up; "
                "a fresh server for each kind.", "",
                "| Request | " + " | ".join(server_label(name) for name, _ in instructions) +
                (f" | {server_label(instructions[0][0])} ÷ {server_label(reference)} |" if reference else " |"),
                "|---|" + "---:|" * (len(instructions) + (1 if reference else 0))]
        for kind, what in kinds:
            values = [figure.get("value", {}).get(kind) for _, figure in instructions]
            row = f"| {what} | " + " | ".join(fmt(v, 0) if v else "n/a" for v in values) + " |"
            if reference:
                ours, theirs = values[0], values[-1]
                row += f" {fmt(ours / theirs, 4) if ours and theirs else 'n/a'} |"
            out.append(row)
        out.append("")
    return out


def targets(f):
    """Rows of the report's targets for this tree."""
    rows = []
    for kind, what in (("slow", "slow heads"), ("idle", "idle connections")):
        figure = f.get(f"m.{kind}.ours")
        if figure:
            rows.append((f"fresh client beside {fmt_count(figure.get('crowd_size'))} {what} at the descriptor "
                         "limit: rounds not answered within 1 s", float(figure["rounds"] - figure["value"]), "0",
                         lambda v: v == 0))
    figure = f.get("m.lines.ours")
    if figure:
        rows.append((f"{fmt_count(figure.get('clients'))} request lines of 1 MB: server lives and a fresh client is "
                     "answered", float(bool(figure["value"]) and figure.get("fresh_status") == 200), "1",
                     lambda v: v == 1))
    return rows


def fmt_count(value):
    return f"{value:,}" if isinstance(value, int) else str(value)
