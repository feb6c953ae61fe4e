"""Section c of bench/run: the footprint of a fresh server, its idle RSS, the stripped binary and
the time from start to the first answer; its part of the report and its targets."""

import json
import statistics
import subprocess
import time

from http_client import HOST, free_port, request_once, status_of
from procfs import proc_status_kib
from report_format import fmt, val_of
from results_file import percentile, record


def cmd_proc(args):
    value = proc_status_kib(args.pid, args.field)
    record(args.results, args.key, value, unit="KiB")
    print(f"  {args.key}: {value} KiB")
    return 0


def cmd_startup(args):
    server_args = json.loads(args.server_args)
    spawns, firsts = [], []
    deadline = time.monotonic() + args.max_seconds
    for _ in range(args.runs):
        if time.monotonic() > deadline:
            break
        started = time.perf_counter_ns()
        subprocess.run(["/bin/true"], check=True)
        spawns.append((time.perf_counter_ns() - started) / 1e6)

        port = free_port()
        started = time.perf_counter_ns()
        server = subprocess.Popen([args.bin, "-listen", f"{HOST}:{port}", *server_args],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            answered = None
            give_up = time.monotonic() + 5
            while answered is None and time.monotonic() < give_up:
                try:
                    _, raw = request_once(port, "/api/status", timeout=5)
                    if status_of(raw) == 200:
                        answered = (time.perf_counter_ns() - started) / 1e6
                except ConnectionRefusedError:
                    time.sleep(0.0002)
            if answered is not None:
                firsts.append(answered)
        finally:
            server.terminate()
            server.wait(timeout=5)
    median = statistics.median(firsts)
    record(args.results, args.key, median, unit="ms", p90=percentile(firsts, 0.9), runs=len(firsts),
           spawn_true_ms=statistics.median(spawns))
    print(f"  {args.key}: median {median:.2f} ms over {len(firsts)} starts "
          f"(spawning /bin/true from this harness: {statistics.median(spawns):.2f} ms)")
    return 0


def add_commands(command, port, pid, results, key):
    command("proc", cmd_proc, pid, results, key, (("--field",), {"required": True}))
    command("startup", cmd_startup, results, key, (("--bin",), {"required": True}),
            (("--server-args",), {"required": True}), (("--runs",), {"type": int, "default": 30}),
            (("--max-seconds",), {"type": float, "default": 60}))


def report_lines(f, names):
    lines = []
    startup = f.get("c.startup", {})
    lines += ["## c. Footprint", "",
              f"- Idle RSS after the first request: {fmt(val_of(f, 'c.idle_rss'), 0)} KiB",
              f"- Stripped binary: {fmt(val_of(f, 'c.stripped'), 0)} bytes (unstripped {fmt(f.get('c.stripped', {}).get('unstripped'), 0)})",
              f"- Start to first answered `/api/status`: median {fmt(val_of(f, 'c.startup'))} ms, p90 {fmt(startup.get('p90'))} ms "
              f"over {startup.get('runs', 0)} starts (spawning `/bin/true` from the same harness: "
              f"{fmt(startup.get('spawn_true_ms'))} ms)", ""]
    return lines


def targets(f):
    return [
        ("idle RSS (MiB)", val_of(f, "c.idle_rss") / 1024, "≤ 4", lambda v: v <= 4),
        ("stripped binary (MiB)", val_of(f, "c.stripped") / 1048576, "≤ 1", lambda v: v <= 1),
        ("start to first answer, median (ms)", val_of(f, "c.startup"), "≤ 10", lambda v: v <= 10),
    ]
