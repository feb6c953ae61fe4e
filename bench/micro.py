"""The micro-benchmarks of bench/run: the median rows of Google Benchmark runs, the report's closing
section, and the comparison with the micro-benchmarks of earlier commits."""

import json
import statistics
from pathlib import Path

from report_format import before_label, fmt, human_rate
from results_file import record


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


def add_commands(command, port, pid, results, key):
    command("micro", cmd_micro, results, (("--json",), {"required": True, "nargs": "+"}),
            (("--key",), {"default": "micro"}))


def report_lines(f, names):
    lines = []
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
    return lines


def targets(f):
    """None: the micro-benchmarks are read beside earlier commits."""
    return []


def before_after_lines(f, befores):
    """Each micro-benchmark of this tree beside those of the earlier commits, where they ran."""
    lines = []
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
