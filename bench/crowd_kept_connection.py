"""Section j of bench/run: a crowd of clients pipelining large answers while one keep-alive
connection stays open, and the server's RSS once the crowd has gone; its part of the report and
its target."""

import socket
import threading
import time
from pathlib import Path

from http_client import HOST, AnswerReader, run_clients
from procfs import ThreadPeak, proc_count, steady
from report_format import fmt, mib, server_label
from results_file import record

# What a crowd may leave behind once it has gone, while one connection stays open.
CROWD_MARGIN_MIB = 2


def cmd_crowd(args):
    """One keep-alive connection that asked once and stays open, then a crowd of clients each
    pipelining large answers; the server's RSS before, at its peak, after with the one
    connection still open, and after it closed too."""
    deadline = time.monotonic() + args.max_seconds
    kept = socket.create_connection((HOST, args.port), timeout=args.timeout)
    kept.sendall(f"GET /api/status HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
    kept_status = AnswerReader(kept, time.monotonic() + args.timeout).answer()[0]
    try:
        steady(args.pid, 5)
        Path(f"/proc/{args.pid}/clear_refs").write_text("5")
        before = {"rss": proc_count(args.pid, "VmRSS"), "threads": proc_count(args.pid, "Threads")}
        barrier = threading.Barrier(args.clients)
        outcomes = [0] * args.clients
        body_bytes = [0] * args.clients
        request = f"GET {args.path} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()

        def client(i):
            try:
                barrier.wait(timeout=30)
                with socket.create_connection((HOST, args.port), timeout=args.timeout) as conn:
                    conn.sendall(request * args.pipeline)
                    reader = AnswerReader(conn, deadline)
                    for _ in range(args.pipeline):
                        status, size = reader.answer()
                        outcomes[i] += status == 200
                        body_bytes[i] += size
            except (OSError, EOFError, ValueError, threading.BrokenBarrierError):
                pass

        with ThreadPeak(args.pid, every=0.01) as threads:
            seconds = run_clients(client, args.clients, deadline)
        waited, settled = steady(args.pid, args.settle_seconds)
        kept_open = not socket_closed(kept)
        after = {"rss": proc_count(args.pid, "VmRSS"), "hwm": proc_count(args.pid, "VmHWM"),
                 "threads": proc_count(args.pid, "Threads"), "waited": waited, "settled": settled}
    finally:
        kept.close()
    waited, settled = steady(args.pid, args.settle_seconds)
    closed = {"rss": proc_count(args.pid, "VmRSS"), "threads": proc_count(args.pid, "Threads"),
              "waited": waited, "settled": settled}
    answered = sum(outcomes)
    record(args.results, args.key, after["rss"], unit="KiB", before=before, after=after, closed=closed,
           threads_peak=threads.peak, clients=args.clients, pipeline=args.pipeline, path=args.path,
           answered=answered, asked=args.clients * args.pipeline, body_bytes=sum(body_bytes),
           seconds=seconds, kept_status=kept_status, kept_open=kept_open)
    print(f"  {args.key}: VmRSS {before['rss']} KiB before the crowd; {answered}/{args.clients * args.pipeline} "
          f"answers ({sum(body_bytes) / 1048576:,.0f} MiB) in {seconds:.1f}s, threads at most {threads.peak}, "
          f"VmHWM {after['hwm']} KiB; settled {'in' if settled else 'NOT within'} {after['waited']:.1f}s: "
          f"VmRSS {after['rss']} KiB with the kept connection {'open' if kept_open else 'CLOSED by the server'}, "
          f"{after['threads']} threads; once it closed: VmRSS {closed['rss']} KiB, {closed['threads']} threads",
          flush=True)
    return 0


def socket_closed(conn):
    """Whether the other end closed the connection, without waiting."""
    conn.setblocking(False)
    try:
        return conn.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        conn.setblocking(True)


def add_commands(command, port, pid, results, key):
    command("crowd", cmd_crowd, port, pid, results, key, (("--clients",), {"type": int, "default": 150}),
            (("--pipeline",), {"type": int, "default": 4}), (("--path",), {"default": "/logs?n=1000"}),
            (("--timeout",), {"type": float, "default": 10}), (("--settle-seconds",), {"type": float, "default": 10}),
            (("--max-seconds",), {"type": float, "default": 60}))


def report_lines(f, names):
    lines = []
    crowds = [(name, f[f"j.{name}"]) for name in names if f"j.{name}" in f]
    if crowds:
        sample = crowds[0][1]
        lines += ["## j. RSS after a crowd while one keep-alive connection stays open", "",
                  "A fresh server on a run log of 1,000 lines of 300 bytes. One keep-alive connection asks "
                  "`GET /api/status` once and then stays open and idle, as a monitor or an open browser tab "
                  f"does. Then {sample.get('clients')} clients at once each pipeline {sample.get('pipeline')} "
                  f"`GET {sample.get('path')}`, read all the answers and close. Once the server's RSS holds "
                  "still for a second (at most 10 s): its RSS with the kept connection still open, and again "
                  "once that connection closed too. The peak (VmHWM) is set back to the present RSS just "
                  "before the crowd.", "",
                  "| Server | VmRSS before MiB | VmHWM MiB | VmRSS after, one connection open, MiB | "
                  "after ÷ before | VmRSS after it closed MiB | threads at most | answers | crowd s |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for name, figure in crowds:
            before, after, closed = figure.get("before", {}), figure.get("after", {}), figure.get("closed", {})
            still = "" if figure.get("kept_open") else " (closed by the server)"
            unsettled = "" if after.get("settled") else " (not settled)"
            lines.append(f"| {server_label(name)} | {fmt(mib(before.get('rss')), 1)} | {fmt(mib(after.get('hwm')), 1)} | "
                         f"{fmt(mib(after.get('rss')), 1)}{still}{unsettled} | "
                         f"{fmt(after.get('rss', 0) / before['rss'] if before.get('rss') else float('nan'))} | "
                         f"{fmt(mib(closed.get('rss')), 1)} | {figure.get('threads_peak')} | "
                         f"{figure.get('answered')}/{figure.get('asked')} | {fmt(figure.get('seconds'), 1)} |")
        lines.append("")
    return lines


def targets(f):
    rows = []
    crowd = f.get("j.ours", {})
    if crowd.get("before", {}).get("rss", -1) >= 0:
        rows.append((f"VmRSS after {crowd.get('clients')} clients, one keep-alive connection open, above "
                     "VmRSS before them (MiB)", (crowd["after"]["rss"] - crowd["before"]["rss"]) / 1024,
                     f"≤ {CROWD_MARGIN_MIB}", lambda v: v <= CROWD_MARGIN_MIB))
    return rows
