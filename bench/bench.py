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
import crowd_kept_connection
import fixture
import footprint
import log_size
import long_lines
import heap_after_crowd
import held_file_work
import idle_connections
import one_host
import soak
import stalled_clients
import unfinished_heads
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
    lines += soak.report_lines(f, ["ours"] + befores)
    lines += held_file_work.report_lines(f, ["ours"] + befores)
    lines += crowd_kept_connection.report_lines(f, ["ours"] + befores)
    lines += unfinished_heads.report_lines(f, ["ours"] + befores)


    lines += slow_reads.report_lines(f, befores)

    lines += heap_after_crowd.report(f, ["ours"] + befores, server_label, fmt)

    targets = cpu_per_request.targets(f)
    targets += log_size.targets(f)
    targets += long_lines.targets(f)
    targets += footprint.targets(f)
    targets += idle_connections.targets(f)
    targets += wakeups.targets(f)
    targets += soak.targets(f)
    targets += held_file_work.targets(f)
    targets += unfinished_heads.targets(f)
    targets += crowd_kept_connection.targets(f)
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
    unfinished_heads.add_commands(command, port, pid, results, key)
    stalled_clients.add_commands(command, port, pid, results, key)
    wakeups.add_commands(command, port, pid, results, key)
    soak.add_commands(command, port, pid, results, key)
    held_file_work.add_commands(command, port, pid, results, key)
    crowd_kept_connection.add_commands(command, port, pid, results, key)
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
