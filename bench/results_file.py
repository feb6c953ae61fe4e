"""The results file of a run: one JSON record per figure, appended by each measurement and read
back whole by the report; the commands that write a figure or a note measured elsewhere, and the
summaries of a series of times."""

import json
import os
import statistics


def record(results, key, value, **extra):
    with open(results, "a", encoding="utf-8") as out:
        out.write(json.dumps({"key": key, "value": value, **extra}) + "\n")


def load(results):
    figures = {}
    if os.path.exists(results):
        with open(results, encoding="utf-8") as source:
            for line in source:
                if line.strip():
                    item = json.loads(line)
                    figures[item["key"]] = item
    return figures


def percentile(values, fraction):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    index = min(len(ordered) - 1, max(0, round(fraction * (len(ordered) - 1))))
    return ordered[index]


def latency_summary(times, timeout):
    answered = [t for t in times if t is not None]
    # An unanswered sample counts as the whole wait.
    counted = answered + [timeout * 1e3] * (len(times) - len(answered))
    return {"median": statistics.median(counted) if counted else float("nan"),
            "max": max(counted) if counted else float("nan"), "answered": len(answered),
            "samples": len(times)}


def cmd_put(args):
    extra = dict(item.split("=", 1) for item in args.extra)
    record(args.results, args.key, float(args.value), **{k: float(v) for k, v in extra.items()})
    return 0


def cmd_note(args):
    record(args.results, args.key, args.text)
    return 0


def add_commands(command, port, pid, results, key):
    command("put", cmd_put, results, key, (("--value",), {"required": True}),
            (("--extra",), {"nargs": "*", "default": []}))
    command("note", cmd_note, results, key, (("--text",), {"required": True}))
