"""Section a of bench/run: CPU time per request of each server beside the floor and nginx, from wrk
runs in rounds; its part of the report, its targets and its part of the comparison with earlier
commits."""

import statistics
import time

from http_client import HOST
from procfs import CLOCK_TICKS, children_of, cpu_ticks
from report_format import before_label, fmt, ratio_of, val_of
from results_file import record
from wrk import run_wrk

# The routes measured beside the HTTP layer alone, `/x`.
ROUTES = [("/api/status", "status"), ("/logs?n=300", "logs"), ("/", "page")]

# Ours ÷ the floor, CPU time per request, on every route.
FLOOR_RATIO = 1.2


def cmd_wrk_rounds(args):
    """wrk against several servers and paths in rounds, each round in another server order, so
    that whatever else the machine is doing falls on every series alike. Around each measured
    run the CPU time of the server's processes (a process and its children, as nginx's master
    and workers) is read from /proc; divided by the requests wrk counted, it is the server's CPU
    time per request, which the load generator on the same cores does not enter."""
    servers = []
    for item in args.servers.split(","):
        name, address = item.split("=", 1)
        port, pid = address.split(":")
        servers.append((name, int(port), int(pid)))
    paths = [item.split("=", 1) for item in args.paths.split(",")]
    runs = {(server, path): [] for server, _, _ in servers for path, _ in paths}
    loads = []
    deadline = time.monotonic() + args.max_seconds
    for round_index in range(args.rounds):
        if time.monotonic() > deadline:
            break
        turn = round_index % len(servers)
        for path_name, path in paths:
            for server, port, pid in servers[turn:] + servers[:turn]:
                url = f"http://{HOST}:{port}{path}"
                if round_index == 0 and args.warmup:
                    run_wrk(url, args.threads, args.connections, args.warmup)
                processes = [pid] + children_of(pid)
                ticks = cpu_ticks(processes)
                figures = run_wrk(url, args.threads, args.connections, args.seconds)
                # The replies in flight when wrk stops are still being written and closed.
                time.sleep(0.1)
                ticks = cpu_ticks(processes) - ticks
                requests = figures["requests"]
                figures["cpu_us"] = ticks / CLOCK_TICKS / requests * 1e6 if requests else float("nan")
                runs[(server, path_name)].append(figures)
                with open("/proc/loadavg", encoding="utf-8") as source:
                    loads.append(float(source.read().split()[0]))
                print(f"  {args.key}.{path_name}.{server} round {round_index + 1}: "
                      f"{figures['cpu_us']:.1f} us CPU per request, {figures['rps']:.0f} req/s, "
                      f"{figures['errors']} socket errors, {figures['non2xx']} non-2xx", flush=True)
    for (server, path_name), series in runs.items():
        if not series:
            continue
        cpu = [figures["cpu_us"] for figures in series]
        rps = [figures["rps"] for figures in series]
        record(args.results, f"{args.key}.{path_name}.{server}", statistics.median(rps), unit="req/s",
               cpu_us=statistics.median(cpu), cpu_us_runs=cpu, rps_runs=rps,
               requests=[figures["requests"] for figures in series],
               p50=statistics.median(figures["p50"] for figures in series),
               p99=statistics.median(figures["p99"] for figures in series),
               errors=sum(figures["errors"] for figures in series),
               non2xx=sum(figures["non2xx"] for figures in series))
    if loads:
        record(args.results, f"{args.key}.load", statistics.mean(loads), unit="1-minute load", max=max(loads),
               min=min(loads))
    return 0


def cpu_cell(figure):
    runs = figure.get("cpu_us_runs", [])
    if not runs:
        return "n/a"
    spread = f" ({fmt(min(runs), 1)}–{fmt(max(runs), 1)})" if len(runs) > 1 else ""
    return f"{fmt(figure.get('cpu_us'), 1)}{spread}"


def cpu_ratio(f, name, server, reference):
    mine = f.get(f"a.{name}.{server}", {}).get("cpu_us", float("nan"))
    theirs = f.get(f"a.{name}.{reference}", {}).get("cpu_us", float("nan"))
    return mine / theirs if theirs and mine == mine and theirs == theirs else float("nan")


def add_commands(command, port, pid, results, key):
    command("wrk-rounds", cmd_wrk_rounds, results, key, (("--servers",), {"required": True}),
            (("--paths",), {"required": True}), (("--rounds",), {"type": int, "default": 3}),
            (("--threads",), {"type": int, "default": 2}), (("--connections",), {"type": int, "default": 32}),
            (("--seconds",), {"type": int, "default": 5}), (("--warmup",), {"type": int, "default": 1}),
            (("--max-seconds",), {"type": float, "default": 600}))


def report_lines(f, names):
    lines = []
    wrk_load = f.get("a.load", {})
    first = f.get("a.status.ours", {})
    rounds = len(first.get("cpu_us_runs", []))
    lines += ["## a. CPU time per request beside the floor and nginx (wrk -t2 -c32 -d5s, keep-alive, run log 1 MiB)", "",
              "The floor is `bench/floor.cpp`: the least a server can do per request and still read every "
              "input afresh (one thread, epoll, keep-alive; per status request it reads both settings files, "
              "the pid file, /proc/PID and its command line, and the run log's last 220 lines backwards "
              "from the end, copies them through a table-driven escaping scan and sends a minimal head and "
              "the body with one writev; per `/logs?n=300` it copies the last 300 lines), its bodies padded "
              "or cut to the byte counts of ours so that the kernel carries the same bytes. nginx serves a "
              "static file holding the bytes of our answer, for information. All run in the same run. Around "
              "each measured wrk run the server's user plus system CPU time is read from /proc/PID/stat (for "
              "nginx the sum over its master and workers) and divided by the requests wrk counted; "
              "unlike requests per second this leaves out the load generator on the same cores. "
              f"{rounds} rounds, each asking the servers in another order; the median is shown, the "
              "range of the rounds in brackets. `/x` reads nothing and answers the 19-byte 404, so it "
              "shows the HTTP layer alone (the floor answers it without reading a file, nginx with "
              f"`return 404`). One-minute load average during the runs: mean {fmt(wrk_load.get('value'))}, "
              f"{fmt(wrk_load.get('min'))} to {fmt(wrk_load.get('max'))}.", "",
              "| Route | Body bytes | ours µs CPU per request | floor µs CPU per request | "
              "nginx µs CPU per request | ours ÷ floor | ours ÷ nginx |",
              "|---|---:|---:|---:|---:|---:|---:|"]
    for route, name in ROUTES + [("/x", "http")]:
        lines.append(f"| `{route}` | {fmt(val_of(f, f'a.{name}.bytes'), 0)} | {cpu_cell(f.get(f'a.{name}.ours', {}))} | "
                     f"{cpu_cell(f.get(f'a.{name}.floor', {}))} | {cpu_cell(f.get(f'a.{name}.nginx', {}))} | "
                     f"{fmt(cpu_ratio(f, name, 'ours', 'floor'))} | {fmt(cpu_ratio(f, name, 'ours', 'nginx'))} |")
    lines += ["", "Throughput of the same runs, for information (wrk and the server share the two cores, "
              "so requests per second mix in the load generator):", "",
              "| Route | ours req/s | ours p50 / p99 ms | floor req/s | floor p50 / p99 ms | nginx req/s | "
              "nginx p50 / p99 ms | ours ÷ nginx |",
              "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for route, name in ROUTES + [("/x", "http")]:
        cells = []
        for server in ("ours", "floor", "nginx"):
            figure = f.get(f"a.{name}.{server}", {})
            cells.append(f"{fmt(figure.get('value'))} | {fmt(figure.get('p50'))} / {fmt(figure.get('p99'))}")
        lines.append(f"| `{route}` | {' | '.join(cells)} | {fmt(ratio_of(f, f'a.{name}.ours', f'a.{name}.nginx'))} |")
    lines.append("")
    return lines


def targets(f):
    rows = []
    for route, name in ROUTES + [("/x", "http")]:
        rows.append((f"CPU per request ÷ the floor's, `{route}`", cpu_ratio(f, name, "ours", "floor"),
                     f"≤ {FLOOR_RATIO}", lambda v: v <= FLOOR_RATIO))
    return rows


def before_after_lines(f, befores):
    """The CPU time per request of each earlier commit beside ours and the floor's, and the bytes
    of the bodies."""
    lines = []
    head = "| Route | floor µs CPU per request |"
    rule = "|---|---:|"
    for name in befores + ["ours"]:
        label = "after" if name == "ours" else before_label(name)
        head += f" {label} µs CPU per request | {label} ÷ floor |"
        rule += "---:|---:|"
    lines += [head, rule]
    for route, key in ROUTES + [("/x", "http")]:
        row = f"| `{route}` | {cpu_cell(f.get(f'a.{key}.floor', {}))} |"
        for name in befores + ["ours"]:
            row += f" {cpu_cell(f.get(f'a.{key}.{name}', {}))} | {fmt(cpu_ratio(f, key, name, 'floor'))} |"
        lines.append(row)
    lines += ["", "| Route | " + " | ".join(f"{before_label(n)} ÷ after, CPU" for n in befores) + " |",
              "|---|" + "---:|" * len(befores)]
    for route, key in ROUTES + [("/x", "http")]:
        lines.append(f"| `{route}` | " + " | ".join(fmt(cpu_ratio(f, key, n, "ours")) for n in befores) + " |")
    sizes = []
    for route, key in ROUTES:
        olds = " and ".join(fmt(val_of(f, f"a.{key}.bytes.{n}"), 0) for n in befores)
        sizes.append(f"`{route}` {olds} and {fmt(val_of(f, f'a.{key}.bytes'), 0)}")
    lines += ["", f"Body bytes, {', '.join(before_label(n) for n in befores)} and after: " + "; ".join(sizes) + "."]
    return lines
