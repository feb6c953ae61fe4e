"""Section h of bench/run, and bench/soak: a million requests over every route from wrk, beside
clients that abort, stall, send refused requests or check answers, and the run log's rotation;
the server's RSS, descriptors and threads at the start and the end. Its part of the report and
its targets."""

import os
import random
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path

from http_client import HOST, request_once, status_of
from procfs import fd_count, proc_count, quiet_state
from report_format import fmt, server_label
from results_file import record
from wrk import write_paths_in_turn

# "Within a few percent": the soak's end beside its start.
SOAK_MARGIN = 1.05
# The paths that wrk's script asks for in turn.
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
    write_paths_in_turn(lua, SOAK_PATHS, "Every route")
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


def soak_ratio(f, name, field):
    figure = f.get(f"h.{name}", {})
    start, end = figure.get("start", {}).get(field), figure.get("end", {}).get(field)
    return end / start if start and end is not None and start > 0 and end >= 0 else float("nan")


def add_commands(command, port, pid, results, key):
    command("soak", cmd_soak, port, pid, results, key, (("--log",), {"required": True}),
            (("--scratch",), {"required": True}), (("--requests",), {"type": int, "default": 1000000}),
            (("--max-seconds",), {"type": float, "default": 900}), (("--segment",), {"type": int, "default": 10}),
            (("--warmup",), {"type": int, "default": 5}), (("--threads",), {"type": int, "default": 2}),
            (("--connections",), {"type": int, "default": 16}),
            (("--stall-seconds",), {"type": float, "default": 3}),
            (("--rotate-every",), {"type": float, "default": 2}))


def report_lines(f, names):
    lines = []
    soaked = [(name, f[f"h.{name}"]) for name in names if f"h.{name}" in f]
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
    return lines


def targets(f):
    rows = []
    if "h.ours" in f:
        count = fmt(f["h.ours"].get("value"), 0)
        for field, label in (("rss", "RSS"), ("fds", "open descriptors"), ("threads", "threads")):
            rows.append((f"soak of {count} requests: {label} at the end ÷ at the start",
                         soak_ratio(f, "ours", field), f"≤ {SOAK_MARGIN}", lambda v: v <= SOAK_MARGIN))
        rows.append((f"soak of {count} requests: answers not as expected",
                     float(f["h.ours"].get("side", {}).get("wrong", float("nan"))), "0", lambda v: v == 0))
    return rows
