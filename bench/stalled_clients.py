"""Section f of bench/run: clients that ask for large replies and read nothing, what the server
holds meanwhile and how it answers others; its part of the report."""

import resource
import socket
import time
from pathlib import Path

from http_client import HOST, read_reply, request_once, status_of
from procfs import fd_count, proc_count, settle
from report_format import fmt, mib, server_label
from results_file import latency_summary, record


def fresh_latencies(port, path, samples, timeout):
    """Milliseconds of `samples` requests, each on a new connection; a request that fails or
    takes longer than `timeout` seconds counts as None."""
    times = []
    for _ in range(samples):
        try:
            elapsed, raw = request_once(port, path, timeout=timeout)
            times.append(elapsed / 1e6 if status_of(raw) == 200 else None)
        except OSError:
            times.append(None)
    return times


def cmd_stalled(args):
    """Clients that ask for large replies and never read a byte, their receive buffers set
    small before connecting; what the server holds meanwhile, and how it answers others."""
    paths = args.paths.split(",")
    wanted = args.each * len(paths) + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(wanted, soft)), hard))
    # The size of each reply asked for, read once in full.
    sizes = {}
    for path in paths:
        _, status, body = read_reply(args.port, path, timeout=60)
        sizes[path] = len(body) if status == 200 else 0
    base = fresh_latencies(args.port, "/api/status", args.samples, args.timeout)
    time.sleep(0.5)
    Path(f"/proc/{args.pid}/clear_refs").write_text("5")
    before = {"threads": proc_count(args.pid, "Threads"), "rss": proc_count(args.pid, "VmRSS"),
              "fds": fd_count(args.pid)}
    stalled = []
    asked = 0
    deadline = time.monotonic() + args.max_seconds
    try:
        for _ in range(args.each):
            for path in paths:
                if time.monotonic() > deadline:
                    break
                conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                try:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
                    conn.settimeout(10)
                    conn.connect((HOST, args.port))
                    conn.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}:{args.port}\r\n\r\n".encode())
                except OSError:
                    conn.close()
                    continue
                stalled.append(conn)
                asked += sizes[path]
        waited, settled = settle(args.pid, max(1.0, min(args.settle_seconds, deadline - time.monotonic())))
        held = {"threads": proc_count(args.pid, "Threads"), "hwm": proc_count(args.pid, "VmHWM"),
                "rss": proc_count(args.pid, "VmRSS"), "fds": fd_count(args.pid), "waited": waited,
                "settled": settled}
        during = fresh_latencies(args.port, "/api/status", args.samples, args.timeout)
    finally:
        for conn in stalled:
            conn.close()
    waited_after, settled_after = settle(args.pid, args.settle_seconds)
    time.sleep(0.5)
    after = {"threads": proc_count(args.pid, "Threads"), "rss": proc_count(args.pid, "VmRSS"),
             "hwm": proc_count(args.pid, "VmHWM"), "fds": fd_count(args.pid), "waited": waited_after,
             "settled": settled_after}
    lat, lat_base = latency_summary(during, args.timeout), latency_summary(base, args.timeout)
    record(args.results, args.key, held["threads"], unit="threads", clients=len(stalled),
           sizes=sizes, asked_bytes=asked, before=before, held=held, after=after,
           latency=lat, latency_base=lat_base, rcvbuf=args.rcvbuf)
    print(f"  {args.key}: {len(stalled)} stalled clients asking for {asked / 1048576:,.0f} MiB; settled "
          f"{'in' if held['settled'] else 'NOT within'} {held['waited']:.1f}s: {held['threads']} threads, "
          f"VmHWM {held['hwm']} KiB, VmRSS {held['rss']} KiB, {held['fds']} fds; fresh /api/status "
          f"median {lat['median']:.1f} ms, max {lat['max']:.1f} ms ({lat['answered']}/{lat['samples']} "
          f"answered; before: median {lat_base['median']:.1f} ms); after closing: {after['threads']} "
          f"threads, VmRSS {after['rss']} KiB, {after['fds']} fds", flush=True)
    return 0


def add_commands(command, port, pid, results, key):
    command("stalled", cmd_stalled, port, pid, results, key, (("--paths",), {"required": True}),
            (("--each",), {"type": int, "default": 200}), (("--rcvbuf",), {"type": int, "default": 4096}),
            (("--samples",), {"type": int, "default": 5}), (("--timeout",), {"type": float, "default": 10}),
            (("--settle-seconds",), {"type": float, "default": 60}),
            (("--max-seconds",), {"type": float, "default": 120}))


def report_lines(f, names):
    lines = []
    stalled = [(name, f[f"f.{name}"]) for name in names if f"f.{name}" in f]
    if stalled:
        sample = stalled[0][1]
        sizes_of = sample.get("sizes", {})
        described = " and ".join(f"`{path}` ({fmt(size / 1048576)} MiB)" for path, size in sizes_of.items())
        lines += ["## f. Stalled clients", "",
                  f"A run log of 1,000 lines of 8 KiB and a fresh server; {sample.get('clients', 0)} clients ask, "
                  f"half each, for {described}, each socket's receive buffer set to "
                  f"{fmt(sample.get('rcvbuf', 4096) / 1024, 0)} KiB before connecting, and none reads a byte, so "
                  "the replies outgrow what the loopback buffers take. Once the server's RSS stops growing "
                  "(at most 60 s): its threads (`Threads:` of /proc/PID/status), peak RSS (VmHWM, set back just "
                  "before the clients connect) and RSS beside the bytes of the replies asked for, and 5 fresh "
                  "`GET /api/status` (220 lines of 8 KiB, each on a new connection, 10 s allowed; one not "
                  "answered counts as 10 s) beside the same just before. Then the stalled clients close and, "
                  "once the server settles again, its threads and RSS.", "",
                  "| Server | replies asked, MiB | settled after s | threads | VmHWM MiB | VmRSS MiB | "
                  "fresh `/api/status` median / max ms (answered) | the same before, median ms | "
                  "after closing: threads | after closing: VmRSS MiB |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for name, figure in stalled:
            held, after = figure.get("held", {}), figure.get("after", {})
            lat, base = figure.get("latency", {}), figure.get("latency_base", {})
            settled = fmt(held.get("waited"), 1) + ("" if held.get("settled") else " (not settled)")
            lines.append(f"| {server_label(name)} | {fmt(figure.get('asked_bytes', 0) / 1048576, 0)} | {settled} | "
                         f"{held.get('threads', 'n/a')} | {fmt(mib(held.get('hwm')), 1)} | {fmt(mib(held.get('rss')), 1)} | "
                         f"{fmt(lat.get('median'), 1)} / {fmt(lat.get('max'), 1)} ({lat.get('answered', 0)}/{lat.get('samples', 0)}) | "
                         f"{fmt(base.get('median'), 1)} | {after.get('threads', 'n/a')} | {fmt(mib(after.get('rss')), 1)} |")
        lines.append("")
    return lines


def targets(f):
    """None: the section shows what the server holds, beside earlier commits."""
    return []
