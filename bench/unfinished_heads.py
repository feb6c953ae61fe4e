"""Section k of bench/run: connections whose head never ends, and the server's RSS per connection
while it holds them; its part of the report and its target."""

import resource
import socket
import time

from http_client import HOST, request_once, status_of
from procfs import proc_count, steady
from report_format import fmt, mib, server_label, val_of
from results_file import record


def cmd_heads(args):
    """Connections that each send a long head of well-formed header fields and never end it: the
    server's RSS before, once it has read them all, and per connection."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < args.clients + 512:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, args.clients + 4096), hard))
    line = b"X-Field: " + b"v" * (args.line_bytes - 11) + b"\r\n"
    fields = line * (args.head_bytes // len(line))
    head = b"GET / HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\n" + fields
    steady(args.pid, 5)
    before = proc_count(args.pid, "VmRSS")
    conns = []
    deadline = time.monotonic() + args.max_seconds
    try:
        for _ in range(args.clients):
            if time.monotonic() > deadline:
                break
            conn = socket.create_connection((HOST, args.port), timeout=args.timeout)
            conn.sendall(head)
            conns.append(conn)
        # Sent is not yet read: wait until the server's memory stops changing.
        waited, settled = steady(args.pid, args.settle_seconds)
        during = proc_count(args.pid, "VmRSS")
        hwm = proc_count(args.pid, "VmHWM")
        # The server still answers others meanwhile.
        _, fresh = request_once(args.port, "/api/status", timeout=args.timeout)
        fresh_status = status_of(fresh)
    finally:
        for conn in conns:
            conn.close()
    waited_closed, _ = steady(args.pid, args.settle_seconds)
    closed = proc_count(args.pid, "VmRSS")
    per = (during - before) / max(1, len(conns))
    record(args.results, args.key, per, unit="KiB", clients=len(conns), head_bytes=len(head),
           before=before, during=during, hwm=hwm, closed=closed, settled=settled, waited=waited,
           fresh_status=fresh_status)
    print(f"  {args.key}: {len(conns)} unfinished heads of {len(head):,} bytes: VmRSS {before} KiB before, "
          f"{during} KiB once read ({'settled' if settled else 'NOT settled'} after {waited:.1f}s), "
          f"{per:,.1f} KiB each; VmHWM {hwm} KiB; fresh /api/status {fresh_status}; "
          f"{closed} KiB after they closed", flush=True)
    return 0


def add_commands(command, port, pid, results, key):
    command("heads", cmd_heads, port, pid, results, key, (("--clients",), {"type": int, "default": 200}),
            (("--head-bytes",), {"type": int, "default": 1 << 20}), (("--line-bytes",), {"type": int, "default": 1000}),
            (("--timeout",), {"type": float, "default": 30}), (("--settle-seconds",), {"type": float, "default": 30}),
            (("--max-seconds",), {"type": float, "default": 300}))


def report_lines(f, names):
    lines = []
    heads = [(name, f[f"k.{name}"]) for name in names if f"k.{name}" in f]
    if heads:
        sample = heads[0][1]
        lines += ["## k. Unfinished heads", "",
                  f"A fresh server; {sample.get('clients')} connections each send a request line, Host and "
                  f"well-formed header fields of 1,000 bytes each, {fmt(sample.get('head_bytes'), 0)} bytes in "
                  "all, within the limit of a head, and never the empty line that would end it. Once the "
                  "server's RSS holds still: its RSS above what it was before, per connection, and a fresh "
                  "`GET /api/status` meanwhile.", "",
                  "| Server | connections | VmRSS before MiB | VmRSS with the heads MiB | per connection KiB | "
                  "VmHWM MiB | fresh `/api/status` | VmRSS after they closed MiB |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|"]
        for name, figure in heads:
            unsettled = "" if figure.get("settled") else " (not settled)"
            lines.append(f"| {server_label(name)} | {figure.get('clients')} | {fmt(mib(figure.get('before')), 1)} | "
                         f"{fmt(mib(figure.get('during')), 1)}{unsettled} | {fmt(figure.get('value'), 1)} | "
                         f"{fmt(mib(figure.get('hwm')), 1)} | {figure.get('fresh_status')} | "
                         f"{fmt(mib(figure.get('closed')), 1)} |")
        lines.append("")
    return lines


def targets(f):
    rows = []
    if "k.ours" in f:
        rows.append((f"{f['k.ours'].get('clients')} unfinished heads of 1 MiB: VmRSS per connection (KiB)",
                     val_of(f, "k.ours"), "≤ 16", lambda v: v <= 16))
    return rows
