"""Section b of bench/run: latency against the size of the run log, beside `tail -n 300`, and the
peak memory of a burst on the largest log; its part of the report and its targets."""

import json
import statistics
import subprocess
import threading
import time
from pathlib import Path

from http_client import request_once, sequential_latencies, status_of
from procfs import proc_status_kib
from report_format import fmt, ratio_of, val_of
from results_file import percentile, record


def cmd_latency(args):
    for _ in range(args.warmup):
        request_once(args.port, args.path)
    times, failures = sequential_latencies(args.port, args.path, args.count, args.max_seconds)
    record(args.results, args.key, statistics.median(times), unit="ms", p99=percentile(times, 0.99),
           count=len(times), failures=failures)
    print(f"  {args.key}: median {statistics.median(times):.3f} ms, p99 {percentile(times, 0.99):.3f} ms "
          f"over {len(times)} requests, {failures} failed")
    return 0


def cmd_latency_rounds(args):
    """Sequential requests in rounds over several servers and paths, so that whatever else the
    machine is doing falls on every series alike."""
    servers = [item.split("=", 1) for item in args.servers.split(",")]
    paths = [item.split("=", 1) for item in args.paths.split(",")]
    for _, port in servers:
        for _, path in paths:
            for _ in range(args.warmup):
                request_once(int(port), path)
    times = {(s, p): [] for s, _ in servers for p, _ in paths}
    failures = dict.fromkeys(times, 0)
    deadline = time.monotonic() + args.max_seconds
    for _ in range(args.count):
        if time.monotonic() > deadline:
            break
        for server, port in servers:
            for name, path in paths:
                elapsed, raw = request_once(int(port), path)
                times[(server, name)].append(elapsed / 1e6)
                failures[(server, name)] += status_of(raw) != 200
    for (server, name), series in times.items():
        key = f"{args.key}.{server}.{name}"
        record(args.results, key, statistics.median(series), unit="ms", p99=percentile(series, 0.99),
               count=len(series), failures=failures[(server, name)])
        print(f"  {key}: median {statistics.median(series):.3f} ms, p99 {percentile(series, 0.99):.3f} ms "
              f"over {len(series)} requests, {failures[(server, name)]} failed")
    return 0


def cmd_burst(args):
    paths = args.paths.split(",")
    barrier = threading.Barrier(args.count)
    outcomes = [None] * args.count

    def one(i):
        try:
            barrier.wait(timeout=10)
            elapsed, raw = request_once(args.port, paths[i % len(paths)], timeout=60)
            outcomes[i] = (status_of(raw), elapsed / 1e6)
        except (OSError, threading.BrokenBarrierError) as error:
            outcomes[i] = (0, str(error))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(args.count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=90)
    ok = sum(1 for outcome in outcomes if outcome and outcome[0] == 200)
    hwm = proc_status_kib(args.pid, "VmHWM")
    rss = proc_status_kib(args.pid, "VmRSS")
    record(args.results, args.key, hwm, unit="KiB", rss=rss, ok=ok, count=args.count, paths=paths)
    print(f"  {args.key}: VmHWM {hwm} KiB (VmRSS {rss} KiB) after {ok}/{args.count} answered")
    return 0


def cmd_tail(args):
    export = Path(args.scratch) / "hyperfine.json"
    command = ["hyperfine", "-N", "--style", "none", "--warmup", "10", "--runs", str(args.runs),
               "--export-json", str(export), f"tail -n 300 {args.file}"]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    result = json.loads(export.read_text())["results"][0]
    median = result["median"] * 1e3
    record(args.results, args.key, median, unit="ms", runs=len(result["times"]))
    print(f"  {args.key}: median {median:.3f} ms over {len(result['times'])} runs")
    return 0


def add_commands(command, port, pid, results, key):
    path = (("--path",), {"required": True})
    command("latency", cmd_latency, port, path, results, key, (("--count",), {"type": int, "default": 200}),
            (("--warmup",), {"type": int, "default": 5}), (("--max-seconds",), {"type": float, "default": 60}))
    command("latency-rounds", cmd_latency_rounds, results, key, (("--servers",), {"required": True}),
            (("--paths",), {"required": True}), (("--count",), {"type": int, "default": 200}),
            (("--warmup",), {"type": int, "default": 5}), (("--max-seconds",), {"type": float, "default": 120}))
    command("burst", cmd_burst, port, pid, results, key, (("--count",), {"type": int, "default": 32}),
            (("--paths",), {"required": True}))
    command("tail", cmd_tail, results, key, (("--file",), {"required": True}),
            (("--runs",), {"type": int, "default": 200}), (("--scratch",), {"required": True}))


def report_lines(f, names):
    lines = []
    sizes = ["1MiB", "64MiB", "1GiB"]
    lines += ["## b. Run-log size", "",
              "One server per log; 200 rounds of sequential requests, each on a fresh connection, each round "
              "asking every server in turn. `tail -n 300` runs 200 times through hyperfine -N.", "",
              "| Log | `/logs?n=300` median ms | `/api/status` median ms | `tail -n 300` median ms |",
              "|---|---:|---:|---:|"]
    for size in sizes:
        lines.append(f"| {size} | {fmt(val_of(f, f'b.{size}.logs'), 3)} | {fmt(val_of(f, f'b.{size}.status'), 3)} | "
                     f"{fmt(val_of(f, f'b.{size}.tail'), 3)} |")
    burst = f.get("b.1GiB.burst", {})
    lines += ["", f"Peak RSS (VmHWM) after a burst of {burst.get('count', 32)} concurrent requests "
              f"({', '.join(burst.get('paths', []))}) on the 1 GiB log: {fmt(val_of(f, 'b.1GiB.burst'), 0)} KiB "
              f"({burst.get('ok', 0)} answered).", ""]
    return lines


def targets(f):
    rows = []
    for route, name in (("/logs?n=300", "logs"), ("/api/status", "status")):
        rows.append((f"1 GiB ÷ 1 MiB median latency, `{route}`",
                     ratio_of(f, f"b.1GiB.{name}", f"b.1MiB.{name}"), "≤ 1.5", lambda v: v <= 1.5))
    rows += [
        ("`/logs?n=300` on 1 GiB ÷ `tail -n 300`", ratio_of(f, "b.1GiB.logs", "b.1GiB.tail"), "≤ 1",
         lambda v: v <= 1),
        ("peak RSS after 32 concurrent requests on 1 GiB (MiB)", val_of(f, "b.1GiB.burst") / 1024, "≤ 16",
         lambda v: v <= 16),
    ]
    return rows
