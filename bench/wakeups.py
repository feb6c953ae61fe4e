"""Section g of bench/run: how often idle servers are woken, in context switches of every thread
over the same idle seconds; its part of the report and its target."""

import os
import time

from report_format import fmt, server_label, val_of
from results_file import record


def context_switches(pid):
    """Voluntary plus involuntary context switches of each thread of the process, by thread id."""
    counts = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return counts
    for tid in tids:
        total = 0
        try:
            with open(f"/proc/{pid}/task/{tid}/status", encoding="utf-8") as source:
                for line in source:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:
            continue
        counts[tid] = total
    return counts


def cmd_wakeups(args):
    """Context switches of idle servers over the same seconds, every thread counted."""
    servers = [item.split("=", 1) for item in args.servers.split(",")]
    time.sleep(args.settle)
    first = {name: context_switches(int(pid)) for name, pid in servers}
    time.sleep(args.seconds)
    for name, pid in servers:
        last = context_switches(int(pid))
        old = first[name]
        switches = sum(count - old[tid] for tid, count in last.items() if tid in old)
        born = [tid for tid in last if tid not in old]
        switches += sum(last[tid] for tid in born)
        gone = [tid for tid in old if tid not in last]
        record(args.results, f"{args.key}.{name}", switches, unit="context switches",
               seconds=args.seconds, threads=len(last), threads_born=len(born), threads_gone=len(gone))
        print(f"  {args.key}.{name}: {switches} context switches in {args.seconds:.0f} idle seconds "
              f"over {len(last)} threads ({len(born)} started, {len(gone)} ended meanwhile)")
    return 0


def add_commands(command, port, pid, results, key):
    command("wakeups", cmd_wakeups, results, key, (("--servers",), {"required": True}),
            (("--seconds",), {"type": float, "default": 10}), (("--settle",), {"type": float, "default": 0.5}))


def report_lines(f, names):
    lines = []
    woken = [(name, f[f"g.{name}"]) for name in names + ["floor"] if f"g.{name}" in f]
    if woken:
        lines += ["## g. Idle wake-ups", "",
                  "Fresh servers after one request each (the readiness probe), then the sum of "
                  "`voluntary_ctxt_switches` and `nonvoluntary_ctxt_switches` over every thread "
                  "(/proc/PID/task/*/status) across the same 10 idle seconds; a server that is idle and "
                  "has no timers running is not woken at all.", "",
                  "| Server | context switches in 10 s | threads | threads started / ended meanwhile |",
                  "|---|---:|---:|---:|"]
        for name, figure in woken:
            lines.append(f"| {server_label(name)} | {fmt(figure.get('value'), 0)} | {figure.get('threads', 'n/a')} | "
                         f"{figure.get('threads_born', 0)} / {figure.get('threads_gone', 0)} |")
        lines.append("")
    return lines


def targets(f):
    return [
        ("idle wake-ups: context switches in 10 idle seconds", val_of(f, "g.ours"), "0", lambda v: v == 0),
    ]
