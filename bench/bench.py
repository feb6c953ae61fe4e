#!/usr/bin/env python3
"""The measuring side of bench/run: run-log generation, a small HTTP client, wrappers around
wrk and hyperfine, and the report. Every loop here is bounded in count and in time, and every
address is on 127.0.0.1. Each measurement appends one JSON record per figure to a results file,
which `report` turns into the table."""

import argparse
import json
import os
import random
import resource
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import cpu_per_request
import fixture
import footprint
import log_size
import long_lines
import heap_after_crowd
import idle_connections
import one_host
import stalled_clients
import wakeups
import results_file
import http_client
from http_client import (HOST, AnswerReader, body_of, free_port, read_reply, request_once, sequential_latencies,
                         status_of, timed_exchange)
from procfs import (CLOCK_TICKS, ThreadPeak, children_of, cpu_ticks, fd_count, proc_count, proc_status_kib,
                    quiet_state, settle, steady, wait_threads)
from report_format import before_label, before_names, fmt, human_rate, mib, server_label, val_of
from results_file import latency_summary, load, percentile, record
from wrk import run_wrk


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


# --- stalled clients, idle wake-ups and the soak -----------------------------------------


SOAK_PATHS = ["/", "/api/status", "/logs?n=1", "/logs?n=10", "/logs?n=100", "/logs?n=300",
              "/logs?n=1000", "/logs", "/logs?n=abc", "/x", "//logs", "/api//status",
              "/logs?n=0", "/api/status?x=1"]
# Refused requests, each answered with an error and the connection's end.
SOAK_REFUSED = [
    (b"GET /api/status HTTP/1.1\r\n\r\n", 400),  # no Host
    (b"GET / HTTP/2.5\r\nHost: a\r\n\r\n", 505),
    (b"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501),
    (b"GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", 400),
    (b"GARBAGE\r\n\r\n", 400),
]
SOAK_CHECKS = [("/", 200), ("/api/status", 200), ("/logs?n=10", 200), ("/x", 404), ("//logs", 307)]


def soak_lua(path):
    listed = ", ".join(f'"{p}"' for p in SOAK_PATHS)
    Path(path).write_text(
        "-- Every route in turn on keep-alive connections; written by bench.py soak.\n"
        f"local paths = {{{listed}}}\n"
        "local i = 0\n"
        "init = function(args) i = math.random(#paths) end\n"
        "request = function()\n"
        "  i = i % #paths + 1\n"
        "  return wrk.format(\"GET\", paths[i])\n"
        "end\n", encoding="utf-8")


class SoakSide:
    """The clients beside wrk: aborting, stalling, refused and checked requests, and the run
    log's rotation, each on its own thread until told to stop."""

    def __init__(self, port, log, seed, stall_seconds, rotate_every):
        self.port, self.log, self.seed = port, Path(log), seed
        self.stall_seconds, self.rotate_every = stall_seconds, rotate_every
        self.stop = threading.Event()
        self.counts = {"aborted": 0, "stalled": 0, "refused": 0, "checked": 0, "rotations": 0,
                       "wrong": 0, "client_errors": 0}
        self.wrong = []
        self.lock = threading.Lock()
        self.threads = []

    def count(self, name, wrong=None):
        with self.lock:
            self.counts[name] += 1
            if wrong:
                self.counts["wrong"] += 1
                if len(self.wrong) < 10:
                    self.wrong.append(wrong)

    def connect(self, rcvbuf=0):
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if rcvbuf:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            conn.settimeout(10)
            conn.connect((HOST, self.port))
        except OSError:
            conn.close()
            raise
        return conn

    def aborter(self, seed):
        rng = random.Random(seed)
        while not self.stop.is_set():
            try:
                with self.connect() as conn:
                    path = rng.choice(["/", "/logs?n=1000", "/api/status"])
                    conn.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
                    conn.recv(rng.choice([1, 100, 4096, 16384]))
                    # A reset, not an orderly end, in the middle of the reply.
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.count("aborted")
            except OSError:
                self.count("client_errors")
            self.stop.wait(0.005)

    def staller(self, seed):
        rng = random.Random(seed)
        while not self.stop.is_set():
            try:
                # A small receive buffer, so that the reply stays with the server.
                with self.connect(rcvbuf=4096) as conn:
                    path = rng.choice(["/", "/logs?n=1000", "/api/status"])
                    conn.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
                    self.stop.wait(rng.uniform(0.2, self.stall_seconds))
                self.count("stalled")
            except OSError:
                self.count("client_errors")

    def refused(self, seed):
        rng = random.Random(seed)
        while not self.stop.is_set():
            request, want = rng.choice(SOAK_REFUSED)
            try:
                with self.connect() as conn:
                    conn.sendall(request)
                    chunks = []
                    while True:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        chunks.append(chunk)
                got = status_of(b"".join(chunks))
                self.count("refused", None if got == want else f"{request[:30]!r}: {got}, not {want}")
            except OSError:
                self.count("client_errors")
            self.stop.wait(0.01)

    def checker(self):
        at = 0
        while not self.stop.is_set():
            path, want = SOAK_CHECKS[at % len(SOAK_CHECKS)]
            at += 1
            try:
                _, raw = request_once(self.port, path, timeout=10)
                got = status_of(raw)
                self.count("checked", None if got == want else f"{path}: {got}, not {want}")
            except OSError:
                self.count("client_errors")
            self.stop.wait(0.01)

    def rotator(self):
        old = self.log.with_name(self.log.name + ".1")
        while not self.stop.wait(self.rotate_every):
            os.replace(self.log, old)
            # The new log is written in pieces while requests go on.
            with open(self.log, "wb") as out:
                for at in range(0, len(self.seed), 65536):
                    out.write(self.seed[at : at + 65536])
                    out.flush()
                    time.sleep(0.002)
            self.count("rotations")

    def start(self, aborters=2, stallers=8, refusers=1):
        jobs = [(self.aborter, (i,)) for i in range(aborters)]
        jobs += [(self.staller, (100 + i,)) for i in range(stallers)]
        jobs += [(self.refused, (200 + i,)) for i in range(refusers)]
        jobs += [(self.checker, ()), (self.rotator, ())]
        for target, job_args in jobs:
            thread = threading.Thread(target=target, args=job_args, daemon=True)
            thread.start()
            self.threads.append(thread)

    def finish(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(timeout=15)
        self.threads = []


def cmd_soak(args):
    """At least args.requests requests over every route, mixed with clients that abort
    mid-reply or stall and with run-log rotation; the server's RSS, descriptors and threads
    after a warm-up of the same mix and at the end."""
    scratch = Path(args.scratch)
    lua = scratch / "soak.lua"
    soak_lua(lua)
    seed = Path(args.log).read_bytes()
    url = f"http://{HOST}:{args.port}/"

    def wrk_segment(seconds):
        command = ["wrk", f"-t{args.threads}", f"-c{args.connections}", f"-d{seconds}s", "-s", str(lua), url]
        output = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 60).stdout
        figures = {"requests": 0, "errors": 0, "non2xx": 0}
        for line in output.splitlines():
            words = line.split()
            if len(words) >= 3 and words[1:3] == ["requests", "in"]:
                figures["requests"] = int(words[0])
            elif line.strip().startswith("Non-2xx"):
                figures["non2xx"] = int(words[-1])
            elif line.strip().startswith("Socket errors"):
                figures["errors"] = sum(int(part.split()[-1]) for part in line.split(":", 1)[1].split(","))
        return figures

    # Warm-up: the same mix for a few seconds, so that what the start holds is what the load needs.
    side = SoakSide(args.port, args.log, seed, args.stall_seconds, args.rotate_every)
    side.start()
    wrk_segment(args.warmup)
    side.finish()
    start = quiet_state(args.pid, 15)
    print(f"  {args.key}: start after warm-up: VmRSS {start['rss']} KiB, {start['fds']} fds, "
          f"{start['threads']} threads", flush=True)

    side = SoakSide(args.port, args.log, seed, args.stall_seconds, args.rotate_every)
    side.start()
    started = time.monotonic()
    deadline = started + args.max_seconds
    totals = {"requests": 0, "errors": 0, "non2xx": 0}
    segments = 0
    peak_threads, peak_fds, peak_rss = 0, 0, 0
    while totals["requests"] < args.requests and time.monotonic() < deadline:
        left = deadline - time.monotonic()
        figures = wrk_segment(max(1, min(args.segment, int(left))))
        segments += 1
        for name in totals:
            totals[name] += figures[name]
        peak_threads = max(peak_threads, proc_count(args.pid, "Threads"))
        peak_fds = max(peak_fds, fd_count(args.pid))
        peak_rss = max(peak_rss, proc_count(args.pid, "VmRSS"))
        print(f"  {args.key}: {totals['requests']:,} wrk requests after {time.monotonic() - started:.0f}s",
              flush=True)
    side.finish()
    seconds = time.monotonic() - started
    end = quiet_state(args.pid, 15)
    alive = proc_count(args.pid, "VmRSS") >= 0
    side_requests = sum(side.counts[name] for name in ("aborted", "stalled", "refused", "checked"))
    record(args.results, args.key, totals["requests"] + side_requests, unit="requests",
           wrk_requests=totals["requests"], side=side.counts, wrong=side.wrong, seconds=seconds,
           start=start, end=end, peak={"threads": peak_threads, "fds": peak_fds, "rss": peak_rss},
           wrk_errors=totals["errors"], wrk_non2xx=totals["non2xx"], segments=segments, alive=alive,
           asked=args.requests, paths=SOAK_PATHS)
    print(f"  {args.key}: {totals['requests'] + side_requests:,} requests in {seconds:.0f}s "
          f"(wrk {totals['requests']:,}, {totals['errors']} socket errors; aborted {side.counts['aborted']}, "
          f"stalled {side.counts['stalled']}, refused {side.counts['refused']}, checked "
          f"{side.counts['checked']}, {side.counts['wrong']} wrong answers; {side.counts['rotations']} "
          f"rotations); end: VmRSS {end['rss']} KiB, {end['fds']} fds, {end['threads']} threads "
          f"(start {start['rss']} KiB, {start['fds']} fds, {start['threads']} threads)", flush=True)
    for wrong in side.wrong:
        print(f"    wrong answer: {wrong}", flush=True)
    return 0


# --- held file work and a crowd beside a kept connection ----------------------------------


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

        started = time.monotonic()
        with ThreadPeak(args.pid, every=0.01) as threads:
            crowd = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(args.clients)]
            for thread in crowd:
                thread.start()
            for thread in crowd:
                thread.join(timeout=max(1, deadline - time.monotonic()))
        seconds = time.monotonic() - started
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


# --- micro-benchmarks and report --------------------------------------------------------------


def cmd_micro(args):
    """The rows of one or more Google Benchmark runs of the same binary; of several runs, the
    median of each figure."""
    runs = [json.loads(Path(name).read_text()).get("benchmarks", []) for name in args.json]
    series = {}
    for benches in runs:
        for bench in benches:
            if bench.get("run_type") != "aggregate":
                series.setdefault(bench["name"], []).append(bench)

    def median_of(benches, field):
        values = [bench[field] for bench in benches if bench.get(field) is not None]
        return statistics.median(values) if values else None

    rows = [{
        "name": name,
        "time": median_of(benches, "real_time"),
        "cpu": median_of(benches, "cpu_time"),
        "unit": benches[0]["time_unit"],
        "bytes_per_second": median_of(benches, "bytes_per_second"),
        "items_per_second": median_of(benches, "items_per_second"),
    } for name, benches in series.items()]
    record(args.results, args.key, rows, repetitions=len(runs))
    return 0


def before_and_after(f, befores):
    """The figures measured for the earlier commits in the same run beside ours."""
    commits = ", ".join(f"{before_label(name)} (built from its source with "
                        f"{f.get('micro_code.' + name, {}).get('value', 'no micro-benchmarks')})"
                        for name in befores)
    lines = ["## Before and after", "",
             f"Before: commit{'s' if len(befores) > 1 else ''} {commits}. After: this tree. All ran in "
             "this run under the same script: in section a their wrk runs alternate within each round "
             "with those of the floor and nginx, in sections d, e, f, g, i, j, k and l each is a fresh "
             "server, and sections d and f to l list each of them beside this tree.", ""]
    lines += cpu_per_request.before_after_lines(f, befores)
    lines += long_lines.before_after_lines(f, befores)


    later = f.get("micro", {}).get("value", [])
    earlier = {name: {row["name"]: row for row in f.get(f"micro.{name}", {}).get("value", [])}
               for name in befores}
    earlier = {name: rows for name, rows in earlier.items() if rows}
    if earlier and later:
        lines += ["Micro-benchmarks, CPU time per iteration, the median of runs that alternate between "
                  "the builds; ratios that moved by more than a tenth are marked.", "",
                  "| Benchmark | " + " | ".join(before_label(n) for n in earlier) + " | after | " +
                  " | ".join(f"after ÷ {before_label(n)}" for n in earlier) + " |",
                  "|---|" + "---:|" * (2 * len(earlier) + 1)]
        for row in later:
            cells, ratios = [], []
            for name, rows_of in earlier.items():
                old_row = rows_of.get(row["name"])
                if old_row is None or old_row["unit"] != row["unit"]:
                    cells.append("n/a")
                    ratios.append("n/a")
                    continue
                change = row["cpu"] / old_row["cpu"] if old_row["cpu"] else float("nan")
                cells.append(f"{fmt(old_row['cpu'])} {old_row['unit']}")
                ratios.append(f"**{fmt(change)}**" if abs(change - 1) > 0.1 else fmt(change))
            lines.append(f"| `{row['name']}` | " + " | ".join(cells) + f" | {fmt(row['cpu'])} {row['unit']} | " +
                         " | ".join(ratios) + " |")
        lines.append("")
    return lines


# A request that needs no file waits for no file work, held or not.
HELD_LATENCY_MS = 20
# The threads of the example unit's TasksMax.
HELD_THREAD_BOUND = 64
# What a crowd may leave behind once it has gone, while one connection stays open.
CROWD_MARGIN_MIB = 2


def held_ms(value, timeout):
    """A latency of section i; one that reached the time allowed was never answered."""
    return f"> {fmt(timeout * 1e3, 0)}" if value >= timeout * 1e3 else fmt(value, 1)


# "Within a few percent": the soak's end beside its start.
SOAK_MARGIN = 1.05


def soak_ratio(f, name, field):
    figure = f.get(f"h.{name}", {})
    start, end = figure.get("start", {}).get(field), figure.get("end", {}).get(field)
    return end / start if start and end is not None and start > 0 and end >= 0 else float("nan")


def cmd_report(args):
    f = load(args.results)
    befores = before_names(args)

    def val(key):
        return f[key]["value"] if key in f else float("nan")

    def ratio(a, b):
        va, vb = val(a), val(b)
        return va / vb if vb and va == va and vb == vb else float("nan")

    lines = ["# Benchmark results", ""]
    lines += [f"- Date: {args.date}", f"- Machine: {args.nproc} cores, {args.cpu}, {args.mem} memory; "
              f"load average at the start {args.load}, at the end {args.load_end}",
              f"- Kernel: {args.kernel}", f"- Source: {args.source}", f"- Command: `{args.command}`",
              f"- Fixture: {f.get('fixture.check', {}).get('value', 'n/a')} (connector stand-in running, "
              "token configured, run log with registrations and tokens)", ""]
    lines += cpu_per_request.report_lines(f, ["ours"] + befores)
    lines += log_size.report_lines(f, ["ours"] + befores)
    lines += footprint.report_lines(f, ["ours"] + befores)
    lines += idle_connections.report_lines(f, ["ours"] + befores)
    lines += long_lines.report_lines(f, ["ours"] + befores)
    lines += stalled_clients.report_lines(f, ["ours"] + befores)
    lines += wakeups.report_lines(f, ["ours"] + befores)


    soaked = [(name, f[f"h.{name}"]) for name in ["ours"] + befores if f"h.{name}" in f]
    if soaked:
        lines += ["## h. Soak", "",
                  "A fresh server on a copy of the 1 MiB run log; wrk (-t2 -c16, a Lua script) asks for every "
                  f"route in turn ({', '.join(f'`{p}`' for p in soaked[0][1].get('paths', []))}) in runs of 10 s "
                  "until the count is reached, while beside it clients abort mid-reply (a reset after the first "
                  "bytes), stall (a 4 KiB receive buffer, a request, nothing read for 0.2 to 3 s, then close), "
                  "send refused requests (no Host, HTTP/2.5, an unknown transfer coding, a bad header name, "
                  "garbage) and check the status of each route, and the run log is renamed and written anew "
                  "every 2 s. RSS, open descriptors (/proc/PID/fd) and threads are read after a 5 s warm-up "
                  "of the same mix and at the end, each once the descriptors and threads stop changing. "
                  "`bench/run` soaks this tree with the count given (10^6 by default) and each earlier commit "
                  "with a fifth of it; `bench/soak [N]` soaks this tree alone.", "",
                  "| Server | requests | seconds | start: VmRSS KiB / fds / threads | end: VmRSS KiB / fds / threads | "
                  "end ÷ start, RSS | peak during: VmRSS KiB / fds / threads | wrong answers | rotations |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for name, figure in soaked:
            start, end, peak = figure.get("start", {}), figure.get("end", {}), figure.get("peak", {})
            side = figure.get("side", {})
            lines.append(f"| {server_label(name)} | {fmt(figure.get('value'), 0)} | {fmt(figure.get('seconds'), 0)} | "
                         f"{fmt(start.get('rss'), 0)} / {start.get('fds')} / {start.get('threads')} | "
                         f"{fmt(end.get('rss'), 0)} / {end.get('fds')} / {end.get('threads')} | "
                         f"{fmt(soak_ratio(f, name, 'rss'))} | {fmt(peak.get('rss'), 0)} / {peak.get('fds')} / "
                         f"{peak.get('threads')} | {side.get('wrong', 'n/a')} | {side.get('rotations', 'n/a')} |")
        lines.append("")
        for name, figure in soaked:
            side = figure.get("side", {})
            lines.append(f"- {server_label(name)}: wrk {fmt(figure.get('wrk_requests'), 0)} requests "
                         f"({figure.get('wrk_errors', 0)} socket errors), aborted {side.get('aborted', 0)}, "
                         f"stalled {side.get('stalled', 0)}, refused {side.get('refused', 0)}, checked "
                         f"{side.get('checked', 0)}, client errors {side.get('client_errors', 0)}"
                         + (f"; wrong: {'; '.join(figure.get('wrong', []))}" if figure.get("wrong") else ""))
        lines.append("")

    held = [(name, f[f"i.{name}"]) for name in ["ours"] + befores if f"i.{name}" in f]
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

    crowds = [(name, f[f"j.{name}"]) for name in ["ours"] + befores if f"j.{name}" in f]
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

    heads = [(name, f[f"k.{name}"]) for name in ["ours"] + befores if f"k.{name}" in f]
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
    lines += slow_reads.report_lines(f, befores)

    lines += heap_after_crowd.report(f, ["ours"] + befores, server_label, fmt)

    targets = cpu_per_request.targets(f)
    targets += log_size.targets(f)
    targets += long_lines.targets(f)
    targets += footprint.targets(f)
    targets += idle_connections.targets(f)
    targets += wakeups.targets(f)
    if "h.ours" in f:
        count = fmt(f["h.ours"].get("value"), 0)
        for field, label in (("rss", "RSS"), ("fds", "open descriptors"), ("threads", "threads")):
            targets.append((f"soak of {count} requests: {label} at the end ÷ at the start",
                            soak_ratio(f, "ours", field), f"≤ {SOAK_MARGIN}", lambda v: v <= SOAK_MARGIN))
        targets.append((f"soak of {count} requests: answers not as expected",
                        float(f["h.ours"].get("side", {}).get("wrong", float("nan"))), "0", lambda v: v == 0))
    held_ours = f.get("i.ours", {})
    for count, by in held_ours.get("counts", {}).items():
        worst = max(by["x"]["max"], by["options"]["max"])
        targets.append((f"`GET /x` and `OPTIONS *` beside {count} requests held inside file work: the slowest "
                        f"of {held_ours.get('repeats', 3)} rounds (ms)", worst, f"≤ {HELD_LATENCY_MS}",
                        lambda v: v <= HELD_LATENCY_MS))
    if held_ours.get("counts"):
        peak = max(by["threads_peak"] for by in held_ours["counts"].values())
        targets.append(("threads at most, with requests held inside file work", float(peak),
                        f"≤ {HELD_THREAD_BOUND}", lambda v: v <= HELD_THREAD_BOUND))
    if "k.ours" in f:
        targets.append((f"{f['k.ours'].get('clients')} unfinished heads of 1 MiB: VmRSS per connection (KiB)",
                        val("k.ours"), "≤ 16", lambda v: v <= 16))
    crowd = f.get("j.ours", {})
    if crowd.get("before", {}).get("rss", -1) >= 0:
        targets.append((f"VmRSS after {crowd.get('clients')} clients, one keep-alive connection open, above "
                        "VmRSS before them (MiB)", (crowd["after"]["rss"] - crowd["before"]["rss"]) / 1024,
                        f"≤ {CROWD_MARGIN_MIB}", lambda v: v <= CROWD_MARGIN_MIB))
    targets += slow_reads.targets(f)
    targets += heap_after_crowd.targets(f)
    lines += one_host.report_lines(f, ["ours"] + befores, server_label, fmt)
    targets += one_host.targets(f)
    lines += ["## Targets", "", "| Figure | Value | Target | Met |", "|---|---:|---|---|"]
    for label, value, target, test in targets:
        met = "n/a" if value != value else ("yes" if test(value) else "**no**")
        lines.append(f"| {label} | {fmt(value)} | {target} | {met} |")
    lines.append("")

    if befores:
        lines += before_and_after(f, befores)

    micro = f.get("micro", {}).get("value", [])
    if micro:
        repetitions = f.get("micro", {}).get("repetitions", 1)
        medians = f", the median of {repetitions} runs" if repetitions > 1 else ""
        lines += [f"## Micro-benchmarks (Google Benchmark, build/bench/bench/micro_bench{medians})", "",
                  "| Benchmark | Wall time per iteration | CPU time per iteration | Throughput (CPU time) |",
                  "|---|---:|---:|---:|"]
        for row in micro:
            rate = human_rate(row["bytes_per_second"], "B") or human_rate(row["items_per_second"], "items")
            lines.append(f"| `{row['name']}` | {fmt(row['time'])} {row['unit']} | {fmt(row['cpu'])} {row['unit']} | {rate} |")
        lines.append("")
    else:
        lines += ["## Micro-benchmarks", "", "Not run: Google Benchmark was not found, or the run left them out.", ""]

    text = "\n".join(lines)
    Path(args.out).write_text(text, encoding="utf-8")
    print(text)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)

    def command(name, handler, *options):
        p = sub.add_parser(name)
        for flags, kwargs in options:
            p.add_argument(*flags, **kwargs)
        p.set_defaults(handler=handler)

    port = (("--port",), {"type": int, "required": True})
    pid = (("--pid",), {"type": int, "required": True})
    results = (("--results",), {"required": True})
    key = (("--key",), {"required": True})
    path = (("--path",), {"required": True})
    fixture.add_commands(command, port, pid, results, key)
    http_client.add_commands(command, port, pid, results, key)
    results_file.add_commands(command, port, pid, results, key)
    log_size.add_commands(command, port, pid, results, key)
    footprint.add_commands(command, port, pid, results, key)
    cpu_per_request.add_commands(command, port, pid, results, key)
    idle_connections.add_commands(command, port, pid, results, key)
    command("heads", cmd_heads, port, pid, results, key, (("--clients",), {"type": int, "default": 200}),
            (("--head-bytes",), {"type": int, "default": 1 << 20}), (("--line-bytes",), {"type": int, "default": 1000}),
            (("--timeout",), {"type": float, "default": 30}), (("--settle-seconds",), {"type": float, "default": 30}),
            (("--max-seconds",), {"type": float, "default": 300}))
    stalled_clients.add_commands(command, port, pid, results, key)
    wakeups.add_commands(command, port, pid, results, key)
    command("soak", cmd_soak, port, pid, results, key, (("--log",), {"required": True}),
            (("--scratch",), {"required": True}), (("--requests",), {"type": int, "default": 1000000}),
            (("--max-seconds",), {"type": float, "default": 900}), (("--segment",), {"type": int, "default": 10}),
            (("--warmup",), {"type": int, "default": 5}), (("--threads",), {"type": int, "default": 2}),
            (("--connections",), {"type": int, "default": 16}),
            (("--stall-seconds",), {"type": float, "default": 3}),
            (("--rotate-every",), {"type": float, "default": 2}))
    command("held-burst", cmd_held_burst, port, pid, results, key, (("--gate",), {"required": True}),
            (("--control",), {"required": True}), (("--counts",), {"default": "5,20,61"}),
            (("--repeats",), {"type": int, "default": 3}), (("--path",), {"default": "/logs?n=1"}),
            (("--delay",), {"type": float, "default": 0.02}), (("--timeout",), {"type": float, "default": 5}),
            (("--hold-seconds",), {"type": float, "default": 1}))
    command("crowd", cmd_crowd, port, pid, results, key, (("--clients",), {"type": int, "default": 150}),
            (("--pipeline",), {"type": int, "default": 4}), (("--path",), {"default": "/logs?n=1000"}),
            (("--timeout",), {"type": float, "default": 10}), (("--settle-seconds",), {"type": float, "default": 10}),
            (("--max-seconds",), {"type": float, "default": 60}))
    heap_after_crowd.add_commands(command, record, port, pid, results, key)
    long_lines.add_commands(command, port, pid, results, key)
    slow_reads.add_commands(command, port, pid, results, key)
    command("micro", cmd_micro, results, (("--json",), {"required": True, "nargs": "+"}),
            (("--key",), {"default": "micro"}))
    one_host.add_commands(command, port, pid, results, key)
    command("report", cmd_report, results, (("--out",), {"required": True}), (("--date",), {}), (("--nproc",), {}),
            (("--cpu",), {}), (("--mem",), {}), (("--load",), {}), (("--load-end",), {}), (("--kernel",), {}), (("--source",), {}),
            (("--before",), {"default": ""}), (("--command",), {}))
    args = parser.parse_args()
    return args.handler(args)


if __name__ == "__main__":
    # The sections kept in modules of their own use the helpers here under the name bench.
    sys.modules["bench"] = sys.modules[__name__]
    import slow_reads
    sys.exit(main())
