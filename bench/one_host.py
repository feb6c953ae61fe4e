"""Crowds of one host beside a fresh client, for bench/run's section m: connections that hold
every descriptor the server may have (heads sent at one byte a second, or idle keep-alive
connections), and request lines of a megabyte that would hold its memory, the server in a memory
cgroup where the machine has one. Its part of the report and its targets. Every address is
127.0.0.1, and every loop is bounded in count and in time."""

import json
import os
import selectors
import socket
import subprocess
import time
from pathlib import Path

import descriptor_crowd
from http_client import HOST, free_port, fresh_request
from procfs import alive, proc_count, raise_own_descriptors
from report_format import fmt, mib, server_label
from results_file import record

# --- request lines that would hold the memory ------------------------------------------------


class MemoryCgroup:
    """A memory cgroup below the one this process is in, with a limit and no swap: cgroup v2
    where the memory controller is there, else v1; None from make() where neither can be made."""

    def __init__(self, path, version):
        self.path, self.version = Path(path), version

    @staticmethod
    def make(name, limit_bytes):
        own = Path("/proc/self/cgroup").read_text(encoding="utf-8").splitlines()
        root = Path("/sys/fs/cgroup")
        places = []
        controllers = root / "cgroup.controllers"
        if controllers.exists() and "memory" in controllers.read_text(encoding="utf-8").split():
            below = next((line.split(":", 2)[2] for line in own if line.startswith("0::")), "/")
            places.append((root / below.lstrip("/") / name, 2))
        below = next((line.split(":", 2)[2] for line in own if line.split(":")[1:2] == ["memory"]), None)
        if below is not None and (root / "memory").is_dir():
            places.append((root / "memory" / below.lstrip("/") / name, 1))
        for path, version in places:
            try:
                path.mkdir()
            except OSError:
                continue
            group = MemoryCgroup(path, version)
            try:
                if version == 2:
                    group.write("memory.max", limit_bytes)
                    if (path / "memory.swap.max").exists():
                        group.write("memory.swap.max", 0)
                else:
                    group.write("memory.limit_in_bytes", limit_bytes)
                    if (path / "memory.memsw.limit_in_bytes").exists():
                        group.write("memory.memsw.limit_in_bytes", limit_bytes)
                return group
            except OSError:
                group.remove()
        return None

    def write(self, name, value):
        (self.path / name).write_text(f"{value}\n", encoding="utf-8")

    def read(self, name):
        try:
            return (self.path / name).read_text(encoding="utf-8")
        except OSError:
            return ""

    def add(self, pid):
        self.write("cgroup.procs", pid)

    def peak_bytes(self):
        text = self.read("memory.peak" if self.version == 2 else "memory.max_usage_in_bytes").strip()
        return int(text) if text.isdigit() else -1

    def oom_kills(self):
        name = "memory.events" if self.version == 2 else "memory.oom_control"
        for line in self.read(name).splitlines():
            if line.startswith("oom_kill "):
                return int(line.split()[1])
        return -1

    def leave(self, pid):
        """Moves `pid`, if it still runs, back to the cgroup above."""
        try:
            (self.path.parent / "cgroup.procs").write_text(f"{pid}\n", encoding="utf-8")
        except OSError:
            pass

    def remove(self):
        for _ in range(50):
            try:
                self.path.rmdir()
                return
            except OSError:
                time.sleep(0.1)


def send_lines(port, clients, line, max_seconds):
    """`clients` connections, each sending `line` as fast as the server takes it, all at once;
    (seconds until each has sent it whole or was ended, the selector, and per connection the
    bytes sent, the reply and whether the server ended it)."""
    selector = selectors.EpollSelector()
    state = {}
    for _ in range(clients):
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        conn.setblocking(False)
        if conn.connect_ex((HOST, port)) not in (0, 115):  # EINPROGRESS
            conn.close()
            continue
        state[conn] = {"sent": 0, "reply": b"", "ended": False, "done": False}
        selector.register(conn, selectors.EVENT_READ | selectors.EVENT_WRITE)
    started = time.monotonic()
    sending = len(state)
    while sending > 0 and time.monotonic() - started < max_seconds:
        for key, events in selector.select(timeout=0.1):
            conn, s = key.fileobj, state[key.fileobj]
            if events & selectors.EVENT_READ:
                try:
                    chunk = conn.recv(1 << 16)
                    s["reply"] += chunk
                    s["ended"] = s["ended"] or not chunk
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    s["ended"] = True
            if events & selectors.EVENT_WRITE and not s["ended"] and s["sent"] < len(line):
                try:
                    s["sent"] += conn.send(line[s["sent"]:s["sent"] + (1 << 16)])
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    s["ended"] = True
            if s["ended"]:
                selector.unregister(conn)
            elif s["sent"] >= len(line) and key.events & selectors.EVENT_WRITE:
                selector.modify(conn, selectors.EVENT_READ)
            if not s["done"] and (s["ended"] or s["sent"] >= len(line)):
                s["done"] = True
                sending -= 1
    return time.monotonic() - started, selector, state


def cmd_crowd_lines(args):
    """`--clients` connections each send "GET /" and then bytes without a line feed, up to
    `--line-bytes` in all, at once; the server in a memory cgroup of `--memory-mib` where one can
    be made. Once they have sent (or the server has refused or lost them) and its memory holds
    still: whether it lives, its peak memory, and a fresh request meanwhile."""
    raise_own_descriptors(args.clients + 1024)
    group = MemoryCgroup.make(f"cfs-bench-{os.getpid()}", args.memory_mib << 20) if args.memory_mib else None
    if group:
        group.add(args.pid)
    line = b"GET /" + b"a" * (args.line_bytes - 5)
    rss_before = proc_count(args.pid, "VmRSS")
    try:
        seconds, selector, state = send_lines(args.port, args.clients, line, args.max_seconds)
        # What was sent may still be on its way in: wait until the memory holds still.
        samples = []
        deadline = time.monotonic() + args.settle_seconds
        while time.monotonic() < deadline and alive(args.pid):
            samples.append(proc_count(args.pid, "VmRSS"))
            if len(samples) >= 5 and max(samples[-5:]) - min(samples[-5:]) <= 1024:
                break
            time.sleep(0.2)
        lives = alive(args.pid)
        rss_during = proc_count(args.pid, "VmRSS")
        hwm = proc_count(args.pid, "VmHWM")
        fresh_ms, fresh_status, _ = fresh_request(args.port, "/api/status", args.timeout) if lives else (None, 0, b"")
        # Replies that came while the memory settled.
        for conn, s in state.items():
            try:
                conn.setblocking(False)
                while True:
                    chunk = conn.recv(1 << 16)
                    if not chunk:
                        s["ended"] = True
                        break
                    s["reply"] += chunk
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                s["ended"] = True
        refused = sum(1 for s in state.values() if s["reply"].startswith(b"HTTP/1.1 431 "))
        other_replies = sum(1 for s in state.values() if s["reply"] and not s["reply"].startswith(b"HTTP/1.1 431 "))
        ended = sum(1 for s in state.values() if s["ended"] and not s["reply"])
        whole = sum(1 for s in state.values() if s["sent"] >= len(line))
        peak = group.peak_bytes() if group else -1
        oom_kills = group.oom_kills() if group else -1
        for conn in state:
            conn.close()
        selector.close()
    finally:
        if group:
            group.leave(args.pid)
            group.remove()
    record(args.results, args.key, 1 if lives else 0, clients=args.clients, line_bytes=args.line_bytes,
           connected=len(state), sent_whole=whole, seconds=seconds, refused=refused,
           other_replies=other_replies, ended_silently=ended, rss_before=rss_before, rss_during=rss_during,
           hwm=hwm, fresh_ms=fresh_ms, fresh_status=fresh_status,
           cgroup=f"v{group.version}" if group else "none", memory_mib=args.memory_mib if group else None,
           cgroup_peak=peak, oom_kills=oom_kills)
    print(f"  {args.key}: {'lives' if lives else 'DIED'}; {len(state)} connections, {whole} sent the whole "
          f"{args.line_bytes:,} bytes in {seconds:.1f}s; {refused} refused with 431, {ended} ended without a "
          f"reply; VmRSS {rss_before} -> {rss_during} KiB, VmHWM {hwm} KiB; cgroup "
          f"{'v' + str(group.version) if group else 'none'} peak {peak} bytes, OOM kills {oom_kills}; "
          f"fresh /api/status {fresh_status} in {fresh_ms} ms", flush=True)
    return 0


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
    command("crowd-lines", cmd_crowd_lines, port, pid, results, key,
            (("--clients",), {"type": int, "default": 1448}), (("--line-bytes",), {"type": int, "default": 1000000}),
            (("--memory-mib",), {"type": int, "default": 512}), (("--timeout",), {"type": float, "default": 5}),
            (("--max-seconds",), {"type": float, "default": 120}),
            (("--settle-seconds",), {"type": float, "default": 20}))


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
