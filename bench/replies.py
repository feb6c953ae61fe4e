"""Section n of bench/run: what a reply costs now that a long tail is read again from the run log
instead of held. CPU per request in instructions under callgrind, for ours, the earlier commits
and the floor program side by side in one run; and the report's section on replies that hold no
body, with the server's memory as a formula of measured terms. A section of sections.py."""

import glob
import os
import re
import socket
import subprocess
import time

from results_file import record

HOST = "127.0.0.1"

# A streamed reply may cost at most this much beside the same reply held in memory.
STREAMED_RATIO = 1.3
# CPU per request on the realistic fixture may move by at most this much against the earlier
# commit.
FIXTURE_DRIFT = 0.05


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def fetch(port, path, timeout=600.0):
    """One request on a fresh connection that the server closes; the bytes received."""
    with socket.create_connection((HOST, port), timeout=timeout) as conn:
        conn.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode())
        received = 0
        while True:
            chunk = conn.recv(1 << 18)
            if not chunk:
                return received
            received += len(chunk)


def wait_ready(port, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            fetch(port, "/x", timeout=5)
            return True
        except OSError:
            time.sleep(0.1)
    return False


def summary_of(dump):
    with open(dump, encoding="utf-8", errors="replace") as source:
        for line in source:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    return None


class UnderCallgrind:
    """A server run under callgrind; instructions() counts those of a number of requests, from
    zeroed counters to a dump, so that start-up and the warm-up requests stay out."""

    def __init__(self, command, scratch, name):
        self.port = free_port()
        self.out = os.path.join(scratch, f"callgrind-{name}-{self.port}.out")
        for old in glob.glob(self.out + "*"):
            os.unlink(old)
        argv = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={self.out}"]
        argv += [word.replace("PORT", str(self.port)) for word in command]
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        if not wait_ready(self.port, 120):
            self.stop()
            raise RuntimeError(f"{name} did not answer under callgrind")

    def control(self, option):
        subprocess.run(["callgrind_control", option, str(self.process.pid)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False, timeout=120)

    def instructions(self, path, count):
        """Instructions per request over `count` requests for `path`, and the bytes of one."""
        fetch(self.port, path)
        before = set(glob.glob(self.out + ".*"))
        self.control("-z")
        size = 0
        for _ in range(count):
            size = fetch(self.port, path)
        self.control("-d")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            new = sorted(set(glob.glob(self.out + ".*")) - before, key=os.path.getmtime)
            total = summary_of(new[-1]) if new else None
            if total is not None:
                return total / count, size
            time.sleep(0.2)
        raise RuntimeError("callgrind wrote no dump")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def cmd_instructions(args):
    """Instructions per request under callgrind, route by route, for each server in turn."""
    paths = [item.split("=", 1) for item in args.paths.split(",")]
    servers = [item.split("=", 1) for item in args.servers.split(",")]
    for name, command in servers:
        argv = command.split()
        if name != "floor":
            argv += ["-listen", f"{HOST}:PORT", "-pkg", args.pkg, "-log", args.log, "-version", args.version]
        else:
            argv += ["-listen", f"{HOST}:PORT"]
        server = UnderCallgrind(argv, args.scratch, name)
        try:
            for route, path in paths:
                per, size = server.instructions(path, args.count)
                record(args.results, f"{args.key}.{route}.{name}", per, unit="instructions",
                       bytes=size, count=args.count, path=path)
                print(f"  {args.key}.{route}.{name}: {per:,.0f} instructions per request for {path} "
                      f"({size:,} bytes)", flush=True)
        finally:
            server.stop()
    return 0


def add_commands(command, port, pid, results, key):
    command("instructions", cmd_instructions, (("--servers",), {"required": True}), (("--paths",), {"required": True}),
            (("--pkg",), {"required": True}), (("--log",), {"required": True}),
            (("--version",), {"default": "v"}),
            (("--scratch",), {"required": True}), (("--count",), {"type": int, "default": 20}),
            results, key)


# --- report ---------------------------------------------------------------------------------


def fmt(value, digits=2):
    if value is None or value != value:
        return "n/a"
    if abs(value) >= 1000 or digits == 0:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


def label(name):
    return "this tree" if name == "ours" else ("the floor" if name == "floor" else f"commit {name.removeprefix('before-')}")


def value(f, key):
    return f[key]["value"] if key in f else float("nan")


def ratio(a, b):
    return a / b if b and a == a and b == b else float("nan")


def goals(f, befores):
    """The section's goals, met or not, for what the run measured."""
    rows = []
    stalled = f.get("f.ours", {})
    if stalled:
        held, lat = stalled.get("held", {}), stalled.get("latency", {})
        rows += [("stalled clients: peak RSS (MiB)", held.get("hwm", float("nan")) / 1024, "≤ 64", lambda v: v <= 64),
                 ("stalled clients: threads", float(held.get("threads", float("nan"))), "2", lambda v: v == 2),
                 ("stalled clients: slowest fresh `/api/status` (ms)", lat.get("max", float("nan")), "< 1,000",
                  lambda v: v < 1000)]
    long_lines = f.get("e.long", {})
    if long_lines:
        growth = (long_lines.get("value", float("nan")) - long_lines.get("rss_before", float("nan"))) / 1024
        rows.append(("one `/logs?n=1000` of 64 KiB lines: peak RSS growth (MiB)", growth, "≤ 8", lambda v: v <= 8))
    for name in befores:
        for route, path in (("status", "/api/status"), ("logs", "/logs?n=300"), ("page", "/")):
            drift = ratio(value(f, f"n.fixture.{route}.ours"), value(f, f"n.fixture.{route}.{name}"))
            rows.append((f"instructions per request, `{path}` on the fixture, ÷ {label(name)}", drift,
                         f"{1 - FIXTURE_DRIFT:.2f} to {1 + FIXTURE_DRIFT:.2f}",
                         lambda v: abs(v - 1) <= FIXTURE_DRIFT))
        for key in ("logs8k", "page8k", "status8k", "logs64k"):
            streamed = ratio(value(f, f"n.long.{key}.ours"), value(f, f"n.long.{key}.{name}"))
            rows.append((f"instructions per request, streamed `{key}` ÷ held by {label(name)}", streamed,
                         f"≤ {STREAMED_RATIO}", lambda v: v <= STREAMED_RATIO))
    if not rows:
        return []
    lines = ["| Goal | Value | Target | Met |", "|---|---:|---|---|"]
    for text, figure, target, test in rows:
        met = "n/a" if figure != figure else ("yes" if test(figure) else "**no**")
        shown = fmt(figure, 0) if figure == figure and float(figure).is_integer() else (
            fmt(figure, 3) if figure == figure and figure < 10 else fmt(figure, 1))
        lines.append(f"| {text} | {shown} | {target} | {met} |")
    return lines + [""]


def report_lines(f, names):
    """The lines of the section, from whatever of sections c, d, e, f, k and n the run measured, for
    the servers `names` ("ours", then the earlier commits)."""
    befores = names[1:]
    lines = ["## n. Replies that hold no body of their own", ""]
    lines += ["A reply whose kept log lines are more than 64 KiB holds only where they lie in the open run "
              "log: each batch of at most 64 KiB is read again, checked against the fingerprints of the "
              "first read and redacted as it goes. Memory below comes from sections c, d, e, f and k of the "
              "same run; instructions are counted by callgrind (`valgrind --tool=callgrind`), from zeroed "
              "counters to a dump around the requests of one route, each on a fresh connection, after one "
              "warm-up request; they stay the same from run to run whatever else the machine does.", ""]

    rows = []
    for name in ["ours"] + befores:
        stalled, long_lines = f.get(f"f.{name}", {}), f.get(f"e.long.{name}" if name != "ours" else "e.long", {})
        if not stalled and not long_lines:
            continue
        held, lat = stalled.get("held", {}), stalled.get("latency", {})
        growth = long_lines.get("value", float("nan")) - long_lines.get("rss_before", float("nan"))
        rows.append(f"| {label(name)} | {stalled.get('clients', 'n/a')} | {held.get('threads', 'n/a')} | "
                    f"{fmt(held.get('hwm', float('nan')) / 1024, 1)} | {fmt(lat.get('median'), 1)} / "
                    f"{fmt(lat.get('max'), 1)} ({lat.get('answered', 0)}/{lat.get('samples', 0)}) | "
                    f"{fmt(growth / 1024, 1)} |")
    if rows:
        lines += ["| Server | stalled clients (section f) | threads | peak RSS MiB | fresh `/api/status` "
                  "median / max ms (answered) | one `/logs?n=1000` of 64 KiB lines: peak RSS growth MiB |",
                  "|---|---:|---:|---:|---:|---:|", *rows, "",
                  "Goals: at most 64 MiB peak RSS, 2 threads and a fresh client answered within 1 s with the "
                  "stalled clients; at most 8 MiB of peak RSS growth for the one long reply (VmHWM, set back "
                  "just before the request, less VmRSS then).", ""]

    fixture = [("status", "/api/status"), ("logs", "/logs?n=300"), ("page", "/")]
    sides = [name for name in ["ours"] + befores + ["floor"] if f"n.fixture.status.{name}" in f]
    if sides:
        lines += ["Instructions per request on the realistic fixture (the 1 MiB run log of section a):", "",
                  "| Route | " + " | ".join(label(n) for n in sides) + " | this tree ÷ the floor | " +
                  " | ".join(f"this tree ÷ {label(n)}" for n in befores) + " |",
                  "|---|" + "---:|" * (len(sides) + 1 + len(befores))]
        for route, path in fixture:
            ours = value(f, f"n.fixture.{route}.ours")
            cells = [fmt(value(f, f"n.fixture.{route}.{n}"), 0) for n in sides]
            against = [fmt(ratio(ours, value(f, f"n.fixture.{route}.{n}")), 3) for n in befores]
            lines.append(f"| `{path}` | " + " | ".join(cells) + f" | {fmt(ratio(ours, value(f, f'n.fixture.{route}.floor')))} | " +
                         " | ".join(against) + " |")
        lines.append("")

    long_tails = [("logs8k", "`/logs?n=1000`, 1,000 lines of 8 KiB"), ("page8k", "`/`, 220 lines of 8 KiB"),
                  ("status8k", "`/api/status`, 220 lines of 8 KiB"),
                  ("logs64k", "`/logs?n=1000`, 1,000 lines of 64 KiB")]
    if any(f"n.long.{key}.ours" in f for key, _ in long_tails):
        lines += ["Instructions per request of replies that this tree streams and the earlier commits hold "
                  f"in memory (goal: streamed at most {STREAMED_RATIO} × held):", "",
                  "| Reply | this tree | " + " | ".join(label(n) for n in befores) + " | " +
                  " | ".join(f"this tree ÷ {label(n)}" for n in befores) + " |",
                  "|---|---:|" + "---:|" * (2 * len(befores))]
        for key, text in long_tails:
            ours = value(f, f"n.long.{key}.ours")
            cells = [fmt(value(f, f"n.long.{key}.{n}"), 0) for n in befores]
            against = [fmt(ratio(ours, value(f, f"n.long.{key}.{n}")), 3) for n in befores]
            lines.append(f"| {text} | {fmt(ours, 0)} | " + " | ".join(cells) + (" | " if befores else "") +
                         " | ".join(against) + " |")
        lines.append("")

    lines += goals(f, befores)

    idle = value(f, "c.idle_rss")
    idle_conns = f.get("d.idle.rss", {})
    per_idle = ratio(idle_conns.get("idle_rss", float("nan")) - idle, 5000) if idle_conns else float("nan")
    per_head = value(f, "k.ours")
    stalled = f.get("f.ours", {})
    per_reply = float("nan")
    if stalled:
        per_reply = ratio(stalled.get("held", {}).get("rss", float("nan")) - stalled.get("before", {}).get("rss", float("nan")),
                          stalled.get("clients", 0))
    if idle == idle or per_idle == per_idle or per_head == per_head or per_reply == per_reply:
        lines += ["The server's memory, each term measured in this run: RSS ≈ "
                  f"{fmt(idle / 1024, 1)} MiB idle (section c) + {fmt(per_idle, 2)} KiB per idle connection "
                  f"(section d: VmRSS with 5,000 idle connections less the idle RSS, ÷ 5,000) + "
                  f"{fmt(per_head, 1)} KiB per unfinished head of 1 MiB (section k) + {fmt(per_reply, 1)} KiB "
                  "per reply in flight whose client does not read (section f: VmRSS with the stalled clients "
                  "less VmRSS before them, ÷ their number: the one batch of at most 64 KiB that waits for "
                  "the socket, and the reply's own state, its connection's included).", ""]
    return lines
