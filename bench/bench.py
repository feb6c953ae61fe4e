#!/usr/bin/env python3
"""The measuring side of bench/run: run-log generation, a small HTTP client, wrappers around
wrk and hyperfine, and the report. Every loop here is bounded in count and in time, and every
address is on 127.0.0.1. Each measurement appends one JSON record per figure to a results file,
which `report` turns into the table."""

import argparse
import sys
from pathlib import Path

import cpu_per_request
import crowd_kept_connection
import fixture
import footprint
import heap_after_crowd
import held_file_work
import http_client
import idle_connections
import log_size
import long_lines
import micro
import one_host
import results_file
import slow_reads
import soak
import stalled_clients
import unfinished_heads
import wakeups
from report_format import before_label, before_names, fmt
from results_file import load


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
    lines += micro.before_after_lines(f, befores)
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


    lines += slow_reads.report_lines(f, ["ours"] + befores)

    lines += heap_after_crowd.report_lines(f, ["ours"] + befores)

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
    lines += one_host.report_lines(f, ["ours"] + befores)
    targets += one_host.targets(f)
    lines += ["## Targets", "", "| Figure | Value | Target | Met |", "|---|---:|---|---|"]
    for label, value, target, test in targets:
        met = "n/a" if value != value else ("yes" if test(value) else "**no**")
        lines.append(f"| {label} | {fmt(value)} | {target} | {met} |")
    lines.append("")

    if befores:
        lines += before_and_after(f, befores)
    lines += micro.report_lines(f, ["ours"] + befores)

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
    heap_after_crowd.add_commands(command, port, pid, results, key)
    long_lines.add_commands(command, port, pid, results, key)
    slow_reads.add_commands(command, port, pid, results, key)
    micro.add_commands(command, port, pid, results, key)
    one_host.add_commands(command, port, pid, results, key)
    command("report", cmd_report, results, (("--out",), {"required": True}), (("--date",), {}), (("--nproc",), {}),
            (("--cpu",), {}), (("--mem",), {}), (("--load",), {}), (("--load-end",), {}), (("--kernel",), {}), (("--source",), {}),
            (("--before",), {"default": ""}), (("--command",), {}))
    args = parser.parse_args()
    return args.handler(args)


if __name__ == "__main__":
    sys.exit(main())
