"""The report, bench/RESULTS.md, from the results file of a run: the machine and the source, each
section's part in the order of sections.py, the table of targets, the replies that hold no body,
the comparison with earlier commits measured in the same run, and the micro-benchmarks."""

from pathlib import Path

import sections
from report_format import before_label, before_names, fmt
from results_file import load


def header_lines(args, f):
    return ["# Benchmark results", "",
            f"- Date: {args.date}", f"- Machine: {args.nproc} cores, {args.cpu}, {args.mem} memory; "
            f"load average at the start {args.load}, at the end {args.load_end}",
            f"- Kernel: {args.kernel}", f"- Source: {args.source}", f"- Command: `{args.command}`",
            f"- Fixture: {f.get('fixture.check', {}).get('value', 'n/a')} (connector stand-in running, "
            "token configured, run log with registrations and tokens)", ""]


def targets_table(f):
    lines = ["## Targets", "", "| Figure | Value | Target | Met |", "|---|---:|---|---|"]
    for section in sections.TARGETS:
        for label, value, target, test in section.targets(f):
            met = "n/a" if value != value else ("yes" if test(value) else "**no**")
            lines.append(f"| {label} | {fmt(value)} | {target} | {met} |")
    lines.append("")
    return lines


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
    for section in sections.COMPARED:
        lines += section.before_after_lines(f, befores)
    return lines


def cmd_report(args):
    f = load(args.results)
    befores = before_names(args)
    names = ["ours"] + befores
    lines = header_lines(args, f)
    for section in sections.SECTIONS:
        lines += section.report_lines(f, names)
    lines += targets_table(f)
    for section in sections.AFTER_TARGETS:
        lines += section.report_lines(f, names)
    if befores:
        lines += before_and_after(f, befores)
    for section in sections.CLOSING:
        lines += section.report_lines(f, names)
    text = "\n".join(lines)
    Path(args.out).write_text(text, encoding="utf-8")
    print(text)
    return 0


def add_commands(command, port, pid, results, key):
    command("report", cmd_report, results, (("--out",), {"required": True}), (("--date",), {}), (("--nproc",), {}),
            (("--cpu",), {}), (("--mem",), {}), (("--load",), {}), (("--load-end",), {}), (("--kernel",), {}), (("--source",), {}),
            (("--before",), {"default": ""}), (("--command",), {}))
