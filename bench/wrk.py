"""One run of wrk, the load generator, and the figures it prints."""

import subprocess
from pathlib import Path


def to_ms(text):
    for unit, factor in (("us", 1e-3), ("ms", 1.0), ("s", 1e3)):
        if text.endswith(unit):
            return float(text[: -len(unit)]) * factor
    return float("nan")


def run_wrk(url, threads, connections, seconds, options=()):
    command = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency", *options, url]
    output = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 30).stdout
    figures = {"rps": float("nan"), "requests": 0, "p50": float("nan"), "p99": float("nan"), "errors": 0,
               "non2xx": 0}
    for line in output.splitlines():
        words = line.split()
        if line.startswith("Requests/sec:"):
            figures["rps"] = float(words[1])
        elif len(words) >= 3 and words[1:3] == ["requests", "in"]:
            figures["requests"] = int(words[0])
        elif len(words) == 2 and words[0] in ("50%", "99%"):
            figures["p" + words[0][:-1]] = to_ms(words[1])
        elif line.strip().startswith("Non-2xx"):
            figures["non2xx"] = int(words[-1])
        elif line.strip().startswith("Socket errors"):
            figures["errors"] = sum(int(part.split()[-1]) for part in line.split(":", 1)[1].split(","))
    return figures


def write_paths_in_turn(path, paths, what):
    """A wrk script that asks for `paths` in turn on keep-alive connections, each connection
    starting at a random one; `what` names them in the script's first line."""
    listed = ", ".join(f'"{p}"' for p in paths)
    Path(path).write_text(
        f"-- {what} in turn on keep-alive connections; written by bench/wrk.py.\n"
        f"local paths = {{{listed}}}\n"
        "local i = 0\n"
        "init = function(args) i = math.random(#paths) end\n"
        "request = function()\n"
        "  i = i % #paths + 1\n"
        "  return wrk.format(\"GET\", paths[i])\n"
        "end\n", encoding="utf-8")
