"""Section l of bench/run: every read of the package files and the run log slowed, as on a disk
that seeks, under a crowd on the file routes; the requests that need no file meanwhile, and the
throughput of the crowd beside one client asking in turn. Also the instructions per request,
under callgrind, where files answer at once. Its part of the report and its targets."""

import os
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path

from http_client import HOST, AnswerReader, free_port, timed_exchange
from procfs import ThreadPeak, proc_count, wait_threads
from report_format import before_label, fmt, server_label
from results_file import latency_summary, record
from wrk import run_wrk, write_paths_in_turn

# The routes that read files, asked in turn by every crowd connection: all three, and the log
# alone, whose request reads only once or twice.
ROUTE_SETS = {"all": ["/api/status", "/logs?n=300", "/"], "logs": ["/logs?n=300"]}
# Requests that need no file, each on a fresh connection.
PROBES = {"options": f"OPTIONS * HTTP/1.1\r\nHost: {HOST}\r\n\r\n",
          "x": f"GET /x HTTP/1.1\r\nHost: {HOST}\r\n\r\n"}
# The field slowFileReadMicros of tests/support/fault_control.hpp: the eleventh 32-bit one.
SLOW_READ_OFFSET = 10 * 4
# A request that needs no file waits for no file work; the crowd is served in parallel.
NO_FILE_MS = 20
PARALLEL_RATIO = 10


def set_read_delay(control, micros):
    fd = os.open(control, os.O_WRONLY)
    try:
        os.pwrite(fd, struct.pack("=I", micros), SLOW_READ_OFFSET)
    finally:
        os.close(fd)


def wrk_args(script, timeout):
    return ["-s", script, "--timeout", f"{timeout}s"]


def crowd_with_probes(args, clients, script):
    """wrk with `clients` connections on the file routes for args.seconds; after args.warmup
    seconds, the probes in turn every args.gap seconds until shortly before wrk ends. The wrk
    figures, the probe times (None for one not answered in time) and the most threads seen."""
    url = f"http://{HOST}:{args.port}/"
    result = {}
    crowd = threading.Thread(target=lambda: result.update(run_wrk(
        url, 2, clients, args.seconds, wrk_args(script, args.timeout))))
    times = {name: [] for name in PROBES}
    with ThreadPeak(args.pid, every=0.005) as threads:
        crowd.start()
        started = time.monotonic()
        time.sleep(args.warmup)
        while time.monotonic() - started < args.seconds - 0.3:
            for name, request in PROBES.items():
                elapsed, status = timed_exchange(args.port, request.encode(), args.timeout)
                times[name].append(elapsed if status == (200 if name == "options" else 404) else None)
            time.sleep(args.gap)
        crowd.join(timeout=args.seconds + args.timeout + 30)
    return result, times, threads.peak


def cmd_slow_reads(args):
    """For each read delay and set of routes: one client asking them in turn, then for each
    crowd size the crowd with the probes; the delay is lifted, and the threads settle, between
    runs."""
    scripts = {}
    for name, routes in ROUTE_SETS.items():
        scripts[name] = os.path.join(args.scratch, f"file-routes-{name}.lua")
        write_paths_in_turn(scripts[name], routes, "The file routes")
    time.sleep(0.2)
    idle_threads = proc_count(args.pid, "Threads")
    runs = []
    url = f"http://{HOST}:{args.port}/"
    for micros, (routes, script) in ((int(d), item) for d in args.delays.split(",") for item in scripts.items()):
        set_read_delay(args.control, micros)
        sequential = run_wrk(url, 1, 1, args.sequential_seconds, wrk_args(script, args.timeout))
        for clients in [int(c) for c in args.clients.split(",")]:
            crowd, times, peak = crowd_with_probes(args, clients, script)
            run = {"delay_us": micros, "routes": routes, "clients": clients, "rps": crowd.get("rps", float("nan")),
                   "requests": crowd.get("requests", 0), "errors": crowd.get("errors", 0),
                   "non2xx": crowd.get("non2xx", 0), "p50": crowd.get("p50"), "p99": crowd.get("p99"),
                   "sequential_rps": sequential.get("rps", float("nan")), "threads_peak": peak}
            run["ratio"] = run["rps"] / run["sequential_rps"] if run["sequential_rps"] else float("nan")
            for name in PROBES:
                run[name] = latency_summary(times[name], args.timeout)
            runs.append(run)
            set_read_delay(args.control, 0)
            wait_threads(args.pid, idle_threads, 10)
            set_read_delay(args.control, micros)
            print(f"  {args.key} {micros / 1000:g} ms per read, {clients} clients on {routes}: OPTIONS * median "
                  f"{run['options']['median']:.1f} ms, worst {run['options']['max']:.1f} ms "
                  f"({run['options']['answered']}/{run['options']['samples']}); GET /x median "
                  f"{run['x']['median']:.1f} ms, worst {run['x']['max']:.1f} ms ({run['x']['answered']}/"
                  f"{run['x']['samples']}); crowd {run['rps']:.0f} req/s, one client in turn "
                  f"{run['sequential_rps']:.0f} req/s, ratio {run['ratio']:.1f}; threads at most {peak} "
                  f"(idle {idle_threads}); wrk errors {run['errors']}, non-2xx {run['non2xx']}", flush=True)
        set_read_delay(args.control, 0)
    worst = max((max(run[name]["max"] for name in PROBES) for run in runs), default=float("nan"))
    record(args.results, args.key, worst, unit="ms", runs=runs, idle_threads=idle_threads,
                 seconds=args.seconds, warmup=args.warmup, sequential_seconds=args.sequential_seconds,
                 timeout=args.timeout, gap_ms=args.gap * 1e3)
    return 0


def keep_alive_requests(port, path, count, timeout):
    """`count` requests for `path` one after another on one keep-alive connection."""
    with socket.create_connection((HOST, port), timeout=timeout) as conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        reader = AnswerReader(conn, time.monotonic() + timeout)
        for _ in range(count):
            conn.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
            reader.answer()


def callgrind_total(out_file):
    for line in Path(out_file).read_text(encoding="utf-8", errors="replace").splitlines():
        if line.startswith("summary:"):
            return int(line.split()[1])
    return -1


def cmd_callgrind(args):
    """The server under callgrind: per path, the counters zeroed, args.requests requests on one
    keep-alive connection, a dump; instructions of the whole process per request."""
    scratch = Path(args.scratch)
    scratch.mkdir(parents=True, exist_ok=True)
    port = free_port()
    out = scratch / "callgrind.out"
    prefix = str(scratch / "vgdb")
    err = open(scratch / "valgrind.err", "w", encoding="utf-8")
    server = subprocess.Popen(["valgrind", "--tool=callgrind", f"--vgdb-prefix={prefix}",
                               f"--callgrind-out-file={out}", args.bin, "-listen", f"{HOST}:{port}",
                               "-pkg", args.pkg, "-log", args.log, "-version", args.version],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    figures = {}
    try:
        deadline = time.monotonic() + 120
        while True:
            try:
                keep_alive_requests(port, "/x", 1, 30)
                break
            except OSError:
                if time.monotonic() > deadline or server.poll() is not None:
                    raise
                time.sleep(0.2)
        # The valgrind process is the server's own: callgrind runs inside it.
        control = ["callgrind_control", f"--vgdb-prefix={prefix}"]
        for name, path in (part.split("=", 1) for part in args.paths.split(",")):
            keep_alive_requests(port, path, args.warmup, 120)
            subprocess.run(control + ["--zero", str(server.pid)], check=True, capture_output=True, timeout=60)
            keep_alive_requests(port, path, args.requests, 600)
            dumps_before = set(scratch.glob("callgrind.out.*"))
            subprocess.run(control + ["--dump", str(server.pid)], check=True, capture_output=True, timeout=60)
            new = sorted(set(scratch.glob("callgrind.out.*")) - dumps_before,
                         key=lambda p: int(p.suffix[1:]) if p.suffix[1:].isdigit() else -1)
            total = callgrind_total(new[-1]) if new else -1
            figures[name] = {"path": path, "instructions": total / args.requests if total >= 0 else float("nan")}
            print(f"  {args.key} {path}: {figures[name]['instructions']:,.0f} instructions per request "
                  f"({args.requests} requests)", flush=True)
    finally:
        server.terminate()
        try:
            server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        err.close()
    record(args.results, args.key, figures, requests=args.requests)
    return 0


def add_commands(command, port, pid, results, key):
    command("slow-reads", cmd_slow_reads, port, pid, results, key, (("--control",), {"required": True}),
            (("--scratch",), {"required": True}), (("--delays",), {"default": "0,500,2000,8000"}),
            (("--clients",), {"default": "50,200"}), (("--seconds",), {"type": int, "default": 5}),
            (("--warmup",), {"type": float, "default": 1}),
            (("--sequential-seconds",), {"type": int, "default": 3}),
            (("--gap",), {"type": float, "default": 0.025}), (("--timeout",), {"type": float, "default": 10}))
    command("callgrind", cmd_callgrind, results, key, (("--bin",), {"required": True}),
            (("--pkg",), {"required": True}), (("--log",), {"required": True}),
            (("--version",), {"required": True}), (("--scratch",), {"required": True}),
            (("--paths",), {"required": True}), (("--requests",), {"type": int, "default": 200}),
            (("--warmup",), {"type": int, "default": 20}))


def report_lines(f, names):
    """The section's text for the report, empty when it was not run."""
    sides = [(name, f[f"l.{name}"]) for name in names if f"l.{name}" in f]
    counted = [(name, f[f"l.callgrind.{name}"]) for name in names if f"l.callgrind.{name}" in f]
    if not sides and not counted:
        return []
    lines = ["## l. Slow reads: requests that need no file beside a crowd on the file routes", ""]
    if sides:
        sample = sides[0][1]
        lines += [
            "A fresh server with the library of the end-to-end tests preloaded (`tests/support/file_faults.cpp`), "
            "which makes every read(2) and pread(2) of a regular file outside /proc sleep first, as on a disk "
            "that seeks: the two settings files, the pid file and the run log (a status or page request reads "
            "seven times, `/logs?n=300` once or twice). Routes: \"all\" asks "
            f"{', '.join(f'`{p}`' for p in ROUTE_SETS['all'])} in turn, \"logs\" only "
            f"{', '.join(f'`{p}`' for p in ROUTE_SETS['logs'])}. For each delay and set of routes: wrk -t1 -c1 "
            f"asks them for {sample.get('sequential_seconds')} s, one request after another; then for each crowd "
            f"size wrk -t2 keeps that many keep-alive connections on them for {sample.get('seconds')} s, and "
            f"from {fmt(sample.get('warmup'), 0)} s in, "
            f"`OPTIONS *` and `GET /x` go out in turn every {fmt(sample.get('gap_ms'), 0)} ms, each on a fresh "
            "connection, timed from connecting to the whole answer "
            f"({fmt(sample.get('timeout', 10) * 1e3, 0)} ms allowed; one not answered counts as that). The delay "
            "is lifted and the threads settle between runs. Ratio: the crowd's requests per second ÷ those of "
            "the one client in turn. Threads: the most in /proc/PID/status, sampled every 5 ms. At 0 ms per read "
            "the files answer at once and every request runs on the main thread: what the crowd alone costs "
            "a fresh connection.", "",
            "| Server | ms per read | routes | clients | `OPTIONS *` median / worst ms (probes) | `GET /x` "
            "median / worst ms | crowd req/s | one client in turn req/s | ratio | threads at most (idle) |",
            "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|"]
        for name, figure in sides:
            for run in figure.get("runs", []):
                o, x = run["options"], run["x"]
                lines.append(
                    f"| {server_label(name)} | {run['delay_us'] / 1000:g} | {run.get('routes', 'all')} | {run['clients']} | "
                    f"{fmt(o['median'], 1)} / "
                    f"{fmt(o['max'], 1)} ({o['answered']}/{o['samples']}) | {fmt(x['median'], 1)} / {fmt(x['max'], 1)} | "
                    f"{fmt(run['rps'], 0)} | {fmt(run['sequential_rps'], 0)} | {fmt(run['ratio'], 1)} | "
                    f"{run['threads_peak']} ({figure.get('idle_threads')}) |")
        lines.append("")
    if counted:
        names = list(counted[0][1]["value"].keys())
        lines += [
            "Instructions per request where files answer at once, under callgrind (valgrind --tool=callgrind, "
            "the whole process, every thread): a fresh server on the fixture, per route the counters zeroed, "
            f"{counted[0][1].get('requests')} requests one after another on one keep-alive connection, and a "
            "dump.", "",
            "| Server | " + " | ".join(f"`{counted[0][1]['value'][n]['path']}`" for n in names) + " |",
            "|---|" + "---:|" * len(names)]
        for name, figure in counted:
            lines.append(f"| {server_label(name)} | " + " | ".join(
                fmt(figure["value"].get(n, {}).get("instructions"), 0) for n in names) + " |")
        ours = dict(counted).get("ours")
        for name, figure in counted:
            if name == "ours" or ours is None:
                continue
            cells = []
            for n in names:
                mine = ours["value"].get(n, {}).get("instructions", float("nan"))
                theirs = figure["value"].get(n, {}).get("instructions", float("nan"))
                cells.append(fmt(mine / theirs, 3) if theirs and theirs == theirs else "n/a")
            lines.append(f"| this tree ÷ commit {before_label(name)} | " + " | ".join(cells) + " |")
        lines.append("")
    return lines


def targets(f):
    """(figure, value, target, test) rows for the report's table of targets: over every delay,
    set of routes and crowd size."""
    # Files that answer at once are only the reference for the crowd alone.
    runs = [run for run in f.get("l.ours", {}).get("runs", []) if run["delay_us"] > 0]
    if not runs:
        return []
    delays = ", ".join(f"{micros / 1000:g}" for micros in sorted({run["delay_us"] for run in runs}))
    crowds = " and ".join(str(clients) for clients in sorted({run["clients"] for run in runs}))
    where = f"reads slowed by {delays} ms, {crowds} clients on the file routes"
    medians = max(max(run["options"]["median"], run["x"]["median"]) for run in runs)
    worst = max(max(run["options"]["max"], run["x"]["max"]) for run in runs)
    ratio = min(run["ratio"] for run in runs)
    return [(f"`OPTIONS *` and `GET /x`, {where}: the highest median (ms)", medians, f"≤ {NO_FILE_MS}",
             lambda v: v <= NO_FILE_MS),
            (f"`OPTIONS *` and `GET /x`, {where}: the worst (ms)", worst, f"≤ {NO_FILE_MS}",
             lambda v: v <= NO_FILE_MS),
            (f"the crowd's req/s ÷ one client's in turn, {where}: the lowest", ratio, f"≥ {PARALLEL_RATIO}",
             lambda v: v >= PARALLEL_RATIO)]
