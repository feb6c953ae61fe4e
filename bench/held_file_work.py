"""Section i of bench/run: requests held inside file work, their run log's open waiting at a gate
as on a hung network mount, and meanwhile the requests that need no file; their latency and the
server's threads. Its part of the report and its targets."""

import os
import socket
import struct
import threading
import time
from pathlib import Path

from http_client import HOST, AnswerReader, timed_exchange
from procfs import ThreadPeak, proc_count, wait_threads
from report_format import fmt, server_label
from results_file import latency_summary, record

# A request that needs no file waits for no file work, held or not.
HELD_LATENCY_MS = 20
# The threads of the example unit's TasksMax.
HELD_THREAD_BOUND = 64

# The shared block of tests/support/fault_control.hpp: eight 32-bit counters, of which the
# last two are the opens waiting at the gate now and the most that ever waited at once.
HOLD_CONTROL_FORMAT = "=8I"
HELD_NOW, HELD_PEAK = 6, 7


def held_opens(control):
    with open(control, "rb") as source:
        return struct.unpack(HOLD_CONTROL_FORMAT, source.read(struct.calcsize(HOLD_CONTROL_FORMAT)))


def reset_held_peak(control):
    fd = os.open(control, os.O_WRONLY)
    try:
        os.pwrite(fd, struct.pack("=I", 0), HELD_PEAK * 4)
    finally:
        os.close(fd)


def held_burst_once(args, count, idle_threads):
    """`count` requests whose file stays shut while the gate file exists, then the requests
    that need no file, each on a fresh connection; then the gate opens."""
    settled_threads = wait_threads(args.pid, idle_threads, 5)
    reset_held_peak(args.control)
    gate = Path(args.gate)
    held = []
    with ThreadPeak(args.pid) as threads:
        gate.touch()
        try:
            for _ in range(count):
                conn = socket.create_connection((HOST, args.port), timeout=args.timeout)
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                held.append(conn)
                conn.sendall(f"GET {args.path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode())
            time.sleep(args.delay)
            held_at_probe = held_opens(args.control)[HELD_NOW]
            probes = {}

            def probe(name, request):
                probes[name] = timed_exchange(args.port, request, args.timeout)

            # Both at the same moment, so that neither comes after the server caught up.
            workers = [threading.Thread(target=probe, args=(name, request.encode()))
                       for name, request in (("x", f"GET /x HTTP/1.1\r\nHost: {HOST}\r\n\r\n"),
                                             ("options", f"OPTIONS * HTTP/1.1\r\nHost: {HOST}\r\n\r\n"))]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join(timeout=args.timeout + 5)
            # The whole burst inside file work before the gate opens, so that the threads it
            # takes are counted; a server that lets fewer in at once stops it at the limit.
            give_up = time.monotonic() + args.hold_seconds
            while held_opens(args.control)[HELD_NOW] < count and time.monotonic() < give_up:
                time.sleep(0.005)
        finally:
            gate.unlink(missing_ok=True)
        held_peak = held_opens(args.control)[HELD_PEAK]
        answered = 0
        deadline = time.monotonic() + args.timeout
        for conn in held:
            try:
                answered += AnswerReader(conn, deadline).answer()[0] == 200
            except (OSError, EOFError, ValueError):
                pass
            conn.close()
    return {"x": probes.get("x", (None, 0)), "options": probes.get("options", (None, 0)),
            "threads_peak": threads.peak, "threads_before": settled_threads, "held_at_probe": held_at_probe,
            "held_peak": held_peak, "answered": answered}


def cmd_held_burst(args):
    """For each count K, K requests held inside file work at once (their run log's open waits
    at a gate, as on a hung network mount), and meanwhile `GET /x` and `OPTIONS *`, which need
    no file: the time to their whole answers, and the server's threads."""
    time.sleep(0.2)
    idle_threads = proc_count(args.pid, "Threads")
    counts = [int(count) for count in args.counts.split(",")]
    by_count = {}
    for count in counts:
        runs = [held_burst_once(args, count, idle_threads) for _ in range(args.repeats)]
        figure = {"threads_peak": max(run["threads_peak"] for run in runs),
                  "held_peak": max(run["held_peak"] for run in runs),
                  "held_at_probe": min(run["held_at_probe"] for run in runs),
                  "answered": sum(run["answered"] for run in runs), "asked": count * len(runs),
                  "threads_before": max(run["threads_before"] for run in runs)}
        for name in ("x", "options"):
            times = [run[name][0] for run in runs]
            figure[name] = latency_summary(times, args.timeout)
            figure[name]["runs"] = times
            figure[name]["statuses"] = [run[name][1] for run in runs]
        by_count[str(count)] = figure
        print(f"  {args.key} K={count}: GET /x median {figure['x']['median']:.1f} ms, max "
              f"{figure['x']['max']:.1f} ms ({figure['x']['answered']}/{len(runs)} answered); OPTIONS * "
              f"median {figure['options']['median']:.1f} ms, max {figure['options']['max']:.1f} ms "
              f"({figure['options']['answered']}/{len(runs)}); threads at most {figure['threads_peak']} "
              f"(idle {idle_threads}); opens held at the probe at least {figure['held_at_probe']}, at "
              f"once at most {figure['held_peak']}; {figure['answered']}/{figure['asked']} held "
              "requests answered after the gate opened", flush=True)
    worst = max((max(figure[name]["max"] for name in ("x", "options")) for figure in by_count.values()),
                default=float("nan"))
    record(args.results, args.key, worst, unit="ms", counts=by_count, idle_threads=idle_threads,
           repeats=args.repeats, timeout=args.timeout, delay_ms=args.delay * 1e3, path=args.path,
           hold_seconds=args.hold_seconds)
    return 0


def held_ms(value, timeout):
    """A latency of section i; one that reached the time allowed was never answered."""
    return f"> {fmt(timeout * 1e3, 0)}" if value >= timeout * 1e3 else fmt(value, 1)


def add_commands(command, port, pid, results, key):
    command("held-burst", cmd_held_burst, port, pid, results, key, (("--gate",), {"required": True}),
            (("--control",), {"required": True}), (("--counts",), {"default": "5,20,61"}),
            (("--repeats",), {"type": int, "default": 3}), (("--path",), {"default": "/logs?n=1"}),
            (("--delay",), {"type": float, "default": 0.02}), (("--timeout",), {"type": float, "default": 5}),
            (("--hold-seconds",), {"type": float, "default": 1}))


def report_lines(f, names):
    lines = []
    held = [(name, f[f"i.{name}"]) for name in names if f"i.{name}" in f]
    if held:
        sample = held[0][1]
        limit = fmt(sample.get("timeout", 5) * 1e3, 0)
        lines += ["## i. A request that needs no file beside held file work", "",
                  "A fresh server whose run log lies in a folder where every open(2) waits while a gate file "
                  "exists, as on a stalled network mount (the library of the end-to-end tests, "
                  "`tests/support/file_faults.cpp`, preloaded; the server opens its files without blocking, "
                  "so a named pipe would not hold it). For each K: the gate closes, K connections each send "
                  f"`GET {sample.get('path', '/logs?n=1')}` at once and wait; {fmt(sample.get('delay_ms'), 0)} ms "
                  "later `GET /x` and `OPTIONS * HTTP/1.1`, which need no file, go out at the same moment, each "
                  "on a fresh connection, timed from connecting to the whole answer "
                  f"({limit} ms allowed; one not answered counts as \"> {limit}\"). The gate stays shut "
                  f"until all K opens wait at it (at most {fmt(sample.get('hold_seconds', 1), 0)} s more), then "
                  "opens; the K answers are read, and the server's threads go back to their idle count before "
                  f"the next round. {sample.get('repeats', 3)} rounds per K. Threads: the most in /proc/PID/status "
                  "(sampled every 2 ms from the gate's closing until the K answers came); opens held: the "
                  "most waiting at the gate at once, and the fewest waiting when the two requests went out.", "",
                  "| Server | K | `GET /x` median / max ms | `OPTIONS *` median / max ms | threads at most (idle) | "
                  "opens held at once, most / at the probe, fewest | held requests answered after |",
                  "|---|---:|---:|---:|---:|---:|---:|"]
        for name, figure in held:
            timeout = figure.get("timeout", 5)
            for count, by in figure.get("counts", {}).items():
                cells = [f"{held_ms(by[probe]['median'], timeout)} / {held_ms(by[probe]['max'], timeout)}"
                         for probe in ("x", "options")]
                lines.append(f"| {server_label(name)} | {count} | {cells[0]} | {cells[1]} | "
                             f"{by.get('threads_peak')} ({figure.get('idle_threads')}) | {by.get('held_peak')} / "
                             f"{by.get('held_at_probe')} | {by.get('answered')}/{by.get('asked')} |")
        lines.append("")
    return lines


def targets(f):
    rows = []
    held_ours = f.get("i.ours", {})
    for count, by in held_ours.get("counts", {}).items():
        worst = max(by["x"]["max"], by["options"]["max"])
        rows.append((f"`GET /x` and `OPTIONS *` beside {count} requests held inside file work: the slowest "
                     f"of {held_ours.get('repeats', 3)} rounds (ms)", worst, f"≤ {HELD_LATENCY_MS}",
                     lambda v: v <= HELD_LATENCY_MS))
    if held_ours.get("counts"):
        peak = max(by["threads_peak"] for by in held_ours["counts"].values())
        rows.append(("threads at most, with requests held inside file work", float(peak),
                     f"≤ {HELD_THREAD_BOUND}", lambda v: v <= HELD_THREAD_BOUND))
    return rows
