"""Section d of bench/run: thousands of idle connections held open, the server's RSS with them and a
fresh request's latency meanwhile; its part of the report and its targets."""

import os
import resource
import socket
import time

from http_client import HOST, sequential_latencies
from procfs import proc_status_kib
from report_format import fmt, mib, server_label, val_of
from results_file import percentile, record


def cmd_idle(args):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < args.hold + 512:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, args.hold + 4096), hard))
    # The same measurement without the idle connections, for comparison on this machine.
    base, _ = sequential_latencies(args.port, args.path, args.count, args.max_seconds)
    idle = []
    deadline = time.monotonic() + args.max_seconds
    try:
        while len(idle) < args.hold and time.monotonic() < deadline:
            idle.append(socket.create_connection((HOST, args.port), timeout=10))
        time.sleep(1.0)  # let the server accept the last of them
        fds = len(os.listdir(f"/proc/{args.pid}/fd"))
        rss_idle = proc_status_kib(args.pid, "VmRSS")
        times, failures = sequential_latencies(args.port, args.path, args.count, args.max_seconds)
        rss_after = proc_status_kib(args.pid, "VmRSS")
        # The idle ones are still served: a request on a few of them gets its answer.
        alive = 0
        for conn in idle[:: max(1, len(idle) // 8)][:8]:
            conn.sendall(f"GET /logs?n=1 HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode())
            conn.settimeout(10)
            alive += conn.recv(64).startswith(b"HTTP/1.1 200")
    finally:
        for conn in idle:
            conn.close()
    p50, p99 = percentile(times, 0.5), percentile(times, 0.99)
    record(args.results, args.key + ".rss", max(rss_idle, rss_after), unit="KiB", idle_rss=rss_idle,
           held=len(idle), server_fds=fds)
    record(args.results, args.key + ".p50", p50, unit="ms", count=len(times), failures=failures)
    record(args.results, args.key + ".p99", p99, unit="ms", alive_checked=alive)
    record(args.results, args.key + ".base", percentile(base, 0.5), unit="ms", p99=percentile(base, 0.99),
           count=len(base))
    print(f"  {args.key}: {len(idle)} idle connections (server holds {fds} fds), VmRSS {rss_idle} KiB, "
          f"then {rss_after} KiB; fresh {args.path}: p50 {p50:.3f} ms, p99 {p99:.3f} ms "
          f"({failures} failed); {alive}/8 idle ones answered afterwards; without them: "
          f"p50 {percentile(base, 0.5):.3f} ms, p99 {percentile(base, 0.99):.3f} ms")
    return 0


def add_commands(command, port, pid, results, key):
    path = (("--path",), {"required": True})
    command("idle", cmd_idle, port, pid, path, results, key, (("--hold",), {"type": int, "default": 5000}),
            (("--count",), {"type": int, "default": 200}), (("--max-seconds",), {"type": float, "default": 60}))


def report_lines(f, names):
    lines = []
    idle = f.get("d.idle.rss", {})
    lines += ["## d. Idle connections", "",
              f"- {idle.get('held', 0)} idle connections held (server fds: {idle.get('server_fds', 0)}): "
              f"VmRSS {fmt(val_of(f, 'd.idle.rss'), 0)} KiB",
              f"- `/api/status` on a fresh connection meanwhile: p50 {fmt(val_of(f, 'd.idle.p50'), 3)} ms, "
              f"p99 {fmt(val_of(f, 'd.idle.p99'), 3)} ms ({f.get('d.idle.p50', {}).get('count', 0)} requests); "
              f"{f.get('d.idle.p99', {}).get('alive_checked', 0)}/8 sampled idle connections answered afterwards",
              f"- The same just before the idle connections were opened: p50 {fmt(val_of(f, 'd.idle.base'), 3)} ms, "
              f"p99 {fmt(f.get('d.idle.base', {}).get('p99'), 3)} ms", ""]
    idle_sides = [("ours", "d.idle")] + [(name, f"d.{name}") for name in names[1:] if f"d.{name}.rss" in f]
    if len(idle_sides) > 1:
        lines += ["| Server | idle connections | VmRSS MiB | fresh `/api/status` p50 / p99 ms | "
                  "the same before them, p50 / p99 ms |", "|---|---:|---:|---:|---:|"]
        for name, key in idle_sides:
            rss, base = f.get(f"{key}.rss", {}), f.get(f"{key}.base", {})
            lines.append(f"| {server_label(name)} | {rss.get('held', 0)} | {fmt(mib(rss.get('value')), 1)} | "
                         f"{fmt(val_of(f, key + '.p50'), 3)} / {fmt(val_of(f, key + '.p99'), 3)} | "
                         f"{fmt(base.get('value'), 3)} / {fmt(base.get('p99'), 3)} |")
        lines.append("")
    return lines


def targets(f):
    return [
        ("5,000 idle connections: RSS (MiB)", val_of(f, "d.idle.rss") / 1024, "≤ 12", lambda v: v <= 12),
        ("5,000 idle connections: p99 fresh `/api/status` (ms)", val_of(f, "d.idle.p99"), "≤ 5", lambda v: v <= 5),
    ]
