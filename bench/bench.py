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
import subprocess
import sys
import threading
import time
from pathlib import Path

HOST = "127.0.0.1"

# --- results ------------------------------------------------------------------------------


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


# --- run log in the connector's style -----------------------------------------------------

TOKEN_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
LOCATIONS = ["ams01", "fra08", "sin01", "hkg03", "lax05", "nrt02"]
PATHS = ["/", "/photo/2024/IMG_%04d.jpg", "/api/v1/items?page=%d", "/webdav/docs/%d.pdf",
         "/静态/图片/%d.png", "/login?next=/admin&x=%d"]


def uuid(rng):
    h = "%032x" % rng.getrandbits(128)
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"


def token(rng):
    return "eyJ" + "".join(rng.choice(TOKEN_ALPHABET) for _ in range(rng.randint(120, 180)))


def stamp(second):
    day, rest = divmod(second, 86400)
    hour, rest = divmod(rest, 3600)
    minute, sec = divmod(rest, 60)
    return "2026-%02d-%02dT%02d:%02d:%02dZ" % (1 + (day // 28) % 12, 1 + day % 28, hour, minute, sec)


def restart_block(rng, ts):
    tok = token(rng)
    return [
        f"{ts} INF Starting tunnel tunnelID={uuid(rng)}",
        f"{ts} INF Version 2026.11.1 (Checksum {rng.getrandbits(24):06x})",
        f"{ts} INF GOOS: linux, GOVersion: go1.24.9, GoArch: amd64",
        f"{ts} INF Settings: map[metrics:127.0.0.1:20002 no-autoupdate:true token:{tok}]",
        f"{ts} INF Command line: cloudflared tunnel --no-autoupdate run --token {tok}",
        f"{ts} INF Generated Connector ID: {uuid(rng)}",
        f"{ts} INF Initial protocol quic",
        f"{ts} INF Starting metrics server on 127.0.0.1:20002/metrics",
    ] + [
        f"{ts} INF Registered tunnel connection connIndex={i} connection={uuid(rng)} event=0 "
        f"ip=198.41.{rng.choice((192, 200))}.{rng.randint(1, 254)} location={rng.choice(LOCATIONS)} "
        "protocol=quic"
        for i in range(4)
    ]


def ordinary_line(rng, ts):
    kind = rng.random()
    conn = rng.randint(0, 3)
    if kind < 0.40:
        path = rng.choice(PATHS)
        if "%" in path:
            path = path % rng.randint(1, 9999)
        return (f'{ts} ERR Request failed error="Unable to reach the origin service '
                f'<http://localhost:5000> & retried 1 time" connIndex={conn} '
                f"dest=https://nas.example.com{path} event=0 type=http")
    if kind < 0.65:
        return (f'{ts} ERR  error="Unable to reach the origin service. The service may be down or '
                "it may not be responding to traffic from cloudflared: dial tcp [::1]:5000: connect: "
                f'connection refused" connIndex={conn} event=1 ingressRule=0 '
                "originService=http://localhost:5000")
    if kind < 0.75:
        return f'{ts} WRN Connection terminated error="timeout: no recent network activity" connIndex={conn}'
    if kind < 0.85:
        return (f'{ts} WRN Failed to serve tunnel connection error="control stream encountered a '
                f'failure while serving" connIndex={conn} event=0 ip=198.41.200.{rng.randint(1, 254)}')
    if kind < 0.93:
        return f"{ts} INF Retrying connection in up to {rng.choice((1, 2, 4, 8))}s connIndex={conn} event=0"
    return (f'{ts} INF Updated to new configuration config="{{\\"ingress\\":[{{\\"hostname\\":'
            f'\\"nas.example.com\\",\\"service\\":\\"http://localhost:5000\\"}},{{\\"service\\":'
            f'\\"http_status:404\\"}}]}}" version={rng.randint(1, 99)}')


# A restart (tokens in clear, then registrations) this often, so that every tail the server
# sends carries lines to redact and the registration text.
RESTART_EVERY_LINES = 150
# Distinct text written once; larger logs repeat it.
DISTINCT_BYTES = 64 * 1024 * 1024


def log_block(limit, seed=20261215):
    rng = random.Random(seed)
    lines, size, second, n = [], 0, 0, 0
    while size < limit:
        ts = stamp(second)
        batch = restart_block(rng, ts) if n % RESTART_EVERY_LINES == 0 else [ordinary_line(rng, ts)]
        for line in batch:
            encoded = (line + "\n").encode()
            lines.append(encoded)
            size += len(encoded)
            n += 1
        second += rng.randint(0, 40)
    return b"".join(lines)


def cmd_gen_log(args):
    target = args.bytes
    path = Path(args.path)
    if path.exists() and path.stat().st_size > target * 0.99:
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    block = log_block(min(target, DISTINCT_BYTES))
    partial = path.with_suffix(path.suffix + ".partial")
    written = 0
    with open(partial, "wb") as out:
        while written < target:
            piece = block[: target - written]
            last = len(piece) < len(block)
            if last:
                piece = piece[: piece.rfind(b"\n") + 1]  # whole lines only
            out.write(piece)
            written += len(piece)
            if last:
                break
    os.replace(partial, path)


# Long lines: the text of one long configuration dump, without a token or a "--token" to hide,
# so that the answer holds the file's bytes unchanged.
LONG_LINE_ALPHABET = bytes(range(ord("a"), ord("z") + 1)) + b"0123456789" + b'      {}[]:,._'
LONG_LINE_TABLE = bytes(LONG_LINE_ALPHABET[i % len(LONG_LINE_ALPHABET)] for i in range(256))


def cmd_gen_long_log(args):
    path = Path(args.path)
    size = args.lines * args.line_bytes
    if path.exists() and path.stat().st_size == size:
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    rng = random.Random(20261215)
    partial = path.with_suffix(path.suffix + ".partial")
    with open(partial, "wb") as out:
        for n in range(args.lines):
            head = f'{stamp(n * 7)} INF Updated to new configuration version={n} config="'.encode()
            fill = rng.randbytes(args.line_bytes - len(head) - 2).translate(LONG_LINE_TABLE)
            out.write(head + fill + b'"\n')
    os.replace(partial, path)


# --- HTTP client --------------------------------------------------------------------------


def request_once(port, path, version="1.1", timeout=30.0):
    """One request on a fresh connection that the server closes; (nanoseconds, raw bytes)."""
    started = time.perf_counter_ns()
    with socket.create_connection((HOST, port), timeout=timeout) as conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.sendall(f"GET {path} HTTP/{version}\r\nHost: {HOST}:{port}\r\nConnection: close\r\n\r\n".encode())
        chunks = []
        while True:
            chunk = conn.recv(1 << 18)
            if not chunk:
                break
            chunks.append(chunk)
    return time.perf_counter_ns() - started, b"".join(chunks)


def status_of(raw):
    try:
        return int(raw.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return 0


def body_of(raw):
    return raw.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in raw else b""


def cmd_wait_ready(args):
    deadline = time.monotonic() + args.timeout
    while time.monotonic() < deadline:
        try:
            _, raw = request_once(args.port, "/api/status", timeout=5)
            if status_of(raw) == 200:
                return 0
        except OSError:
            pass
        time.sleep(0.01)
    print(f"no answer on port {args.port} within {args.timeout}s", file=sys.stderr)
    return 1


def cmd_fetch(args):
    # HTTP/1.0: the body comes unframed and ends with the connection.
    _, raw = request_once(args.port, args.path, version="1.0")
    if status_of(raw) != 200:
        print(f"GET {args.path}: status {status_of(raw)}", file=sys.stderr)
        return 1
    body = body_of(raw)
    Path(args.out).write_bytes(body)
    if args.results:
        record(args.results, args.key, len(body), unit="bytes")
    return 0


def cmd_put(args):
    extra = dict(item.split("=", 1) for item in args.extra)
    record(args.results, args.key, float(args.value), **{k: float(v) for k, v in extra.items()})
    return 0


def sequential_latencies(port, path, count, max_seconds):
    deadline = time.monotonic() + max_seconds
    times, failures = [], 0
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        elapsed, raw = request_once(port, path)
        if status_of(raw) != 200:
            failures += 1
        times.append(elapsed / 1e6)
    return times, failures


def cmd_latency(args):
    for _ in range(args.warmup):
        request_once(args.port, args.path)
    times, failures = sequential_latencies(args.port, args.path, args.count, args.max_seconds)
    record(args.results, args.key, statistics.median(times), unit="ms", p99=percentile(times, 0.99),
           count=len(times), failures=failures)
    print(f"  {args.key}: median {statistics.median(times):.3f} ms, p99 {percentile(times, 0.99):.3f} ms "
          f"over {len(times)} requests, {failures} failed")
    return 0


def cmd_latency_rounds(args):
    """Sequential requests in rounds over several servers and paths, so that whatever else the
    machine is doing falls on every series alike."""
    servers = [item.split("=", 1) for item in args.servers.split(",")]
    paths = [item.split("=", 1) for item in args.paths.split(",")]
    for _, port in servers:
        for _, path in paths:
            for _ in range(args.warmup):
                request_once(int(port), path)
    times = {(s, p): [] for s, _ in servers for p, _ in paths}
    failures = dict.fromkeys(times, 0)
    deadline = time.monotonic() + args.max_seconds
    for _ in range(args.count):
        if time.monotonic() > deadline:
            break
        for server, port in servers:
            for name, path in paths:
                elapsed, raw = request_once(int(port), path)
                times[(server, name)].append(elapsed / 1e6)
                failures[(server, name)] += status_of(raw) != 200
    for (server, name), series in times.items():
        key = f"{args.key}.{server}.{name}"
        record(args.results, key, statistics.median(series), unit="ms", p99=percentile(series, 0.99),
               count=len(series), failures=failures[(server, name)])
        print(f"  {key}: median {statistics.median(series):.3f} ms, p99 {percentile(series, 0.99):.3f} ms "
              f"over {len(series)} requests, {failures[(server, name)]} failed")
    return 0


def proc_status_kib(pid, field):
    with open(f"/proc/{pid}/status", encoding="utf-8") as source:
        for line in source:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def cmd_proc(args):
    value = proc_status_kib(args.pid, args.field)
    record(args.results, args.key, value, unit="KiB")
    print(f"  {args.key}: {value} KiB")
    return 0


def cmd_burst(args):
    paths = args.paths.split(",")
    barrier = threading.Barrier(args.count)
    outcomes = [None] * args.count

    def one(i):
        try:
            barrier.wait(timeout=10)
            elapsed, raw = request_once(args.port, paths[i % len(paths)], timeout=60)
            outcomes[i] = (status_of(raw), elapsed / 1e6)
        except (OSError, threading.BrokenBarrierError) as error:
            outcomes[i] = (0, str(error))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(args.count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=90)
    ok = sum(1 for outcome in outcomes if outcome and outcome[0] == 200)
    hwm = proc_status_kib(args.pid, "VmHWM")
    rss = proc_status_kib(args.pid, "VmRSS")
    record(args.results, args.key, hwm, unit="KiB", rss=rss, ok=ok, count=args.count, paths=paths)
    print(f"  {args.key}: VmHWM {hwm} KiB (VmRSS {rss} KiB) after {ok}/{args.count} answered")
    return 0


def read_reply(port, path, timeout=120.0):
    """One HTTP/1.1 request on a fresh connection; (nanoseconds, status, body), the body unchunked."""
    elapsed, raw = request_once(port, path, timeout=timeout)
    head, _, rest = raw.partition(b"\r\n\r\n")
    if b"transfer-encoding: chunked" not in head.lower():
        return elapsed, status_of(raw), rest
    pieces, at = [], 0
    while True:
        line_end = rest.index(b"\r\n", at)
        size = int(rest[at:line_end].split(b";", 1)[0], 16)
        if size == 0:
            break
        pieces.append(rest[line_end + 2 : line_end + 2 + size])
        at = line_end + 2 + size + 2
    return elapsed, status_of(raw), b"".join(pieces)


def cmd_long_lines(args):
    """One request for the whole of a run log of long lines from a server started for it; the
    peak RSS afterwards beside the size of the lines the answer keeps."""
    expected = Path(args.file).read_bytes()
    lines = expected.count(b"\n")
    # The peak so far (the readiness probe read the log too) is set back to the present RSS, so
    # that the peak afterwards is the one of this request (proc(5), clear_refs).
    Path(f"/proc/{args.pid}/clear_refs").write_text("5")
    rss_before = proc_status_kib(args.pid, "VmRSS")
    elapsed, status, body = read_reply(args.port, f"/logs?n={lines}")
    ok = status == 200 and body == expected
    hwm = proc_status_kib(args.pid, "VmHWM")
    rss = proc_status_kib(args.pid, "VmRSS")
    kept = len(expected) / 1024
    body_lines = body.count(b"\n")
    record(args.results, args.key, hwm, unit="KiB", rss_before=rss_before, rss=rss, kept_kib=kept,
           lines=lines, body_lines=body_lines, body_bytes=len(body), ok=ok, ms=elapsed / 1e6)
    print(f"  {args.key}: VmHWM {hwm} KiB (VmRSS {rss_before} KiB before, {rss} KiB after) for "
          f"{lines} kept lines of {kept:.0f} KiB; answer {'as the file' if ok else 'NOT as the file'} "
          f"({status}, {body_lines} lines, {len(body)} bytes) in {elapsed / 1e6:.0f} ms")
    return 0


# --- wrk and hyperfine --------------------------------------------------------------------


def to_ms(text):
    for unit, factor in (("us", 1e-3), ("ms", 1.0), ("s", 1e3)):
        if text.endswith(unit):
            return float(text[: -len(unit)]) * factor
    return float("nan")


def run_wrk(url, threads, connections, seconds):
    command = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency", url]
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


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name, which may hold blanks and ")"."""
    with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as source:
        return source.read().rsplit(")", 1)[1].split()


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if int(stat_fields(entry)[1]) == pid:  # field 4, the parent's pid
                    found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return sorted(found)


def cpu_ticks(pids):
    """User plus system CPU time of the processes, every thread included (fields 14 and 15 of
    /proc/PID/stat count the whole thread group), in clock ticks."""
    total = 0
    for pid in pids:
        fields = stat_fields(pid)
        total += int(fields[11]) + int(fields[12])
    return total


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


def cmd_tail(args):
    export = Path(args.scratch) / "hyperfine.json"
    command = ["hyperfine", "-N", "--style", "none", "--warmup", "10", "--runs", str(args.runs),
               "--export-json", str(export), f"tail -n 300 {args.file}"]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    result = json.loads(export.read_text())["results"][0]
    median = result["median"] * 1e3
    record(args.results, args.key, median, unit="ms", runs=len(result["times"]))
    print(f"  {args.key}: median {median:.3f} ms over {len(result['times'])} runs")
    return 0


# --- start-up and connections -------------------------------------------------------------


def free_port():
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def cmd_free_port(_args):
    print(free_port())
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


def cmd_idle(args):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < args.hold + 512:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, args.hold + 4096), hard))
    # The same measurement without the idle connections, for comparison on this machine.
    base, _ = sequential_latencies(args.port, args.path, args.count, args.max_seconds)
    idle = []
    deadline = time.monotonic() + args.max_seconds
    try:
        while len(idle) < args.hold and time.monotonic() < deadline:
            idle.append(socket.create_connection((HOST, args.port), timeout=10))
        time.sleep(1.0)  # let the server accept the last of them
        fds = len(os.listdir(f"/proc/{args.pid}/fd"))
        rss_idle = proc_status_kib(args.pid, "VmRSS")
        times, failures = sequential_latencies(args.port, args.path, args.count, args.max_seconds)
        rss_after = proc_status_kib(args.pid, "VmRSS")
        # The idle ones are still served: a request on a few of them gets its answer.
        alive = 0
        for conn in idle[:: max(1, len(idle) // 8)][:8]:
            conn.sendall(f"GET /logs?n=1 HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode())
            conn.settimeout(10)
            alive += conn.recv(64).startswith(b"HTTP/1.1 200")
    finally:
        for conn in idle:
            conn.close()
    p50, p99 = percentile(times, 0.5), percentile(times, 0.99)
    record(args.results, args.key + ".rss", max(rss_idle, rss_after), unit="KiB", idle_rss=rss_idle,
           held=len(idle), server_fds=fds)
    record(args.results, args.key + ".p50", p50, unit="ms", count=len(times), failures=failures)
    record(args.results, args.key + ".p99", p99, unit="ms", alive_checked=alive)
    record(args.results, args.key + ".base", percentile(base, 0.5), unit="ms", p99=percentile(base, 0.99),
           count=len(base))
    print(f"  {args.key}: {len(idle)} idle connections (server holds {fds} fds), VmRSS {rss_idle} KiB, "
          f"then {rss_after} KiB; fresh {args.path}: p50 {p50:.3f} ms, p99 {p99:.3f} ms "
          f"({failures} failed); {alive}/8 idle ones answered afterwards; without them: "
          f"p50 {percentile(base, 0.5):.3f} ms, p99 {percentile(base, 0.99):.3f} ms")
    return 0


# --- fixture check, micro-benchmarks and report -------------------------------------------


def cmd_check(args):
    """Says whether the fixture drives the paths it is meant to: running, configured, registered,
    tokens present in the log and hidden in the answers."""
    _, raw = request_once(args.port, "/api/status", version="1.0")
    status = json.loads(body_of(raw))
    _, logs = request_once(args.port, "/logs?n=300", version="1.0")
    text = body_of(logs)
    checks = {
        "running": status.get("running") is True,
        "configured": status.get("configured") is True,
        "registered": status.get("registered") is True,
        "220 lines": len(status.get("last_log", [])) == 220,
        "300 log lines": text.count(b"\n") == 300,
        "tokens hidden": b"<token-redacted>" in text and b"--token <redacted>" in text,
    }
    failed = [name for name, ok in checks.items() if not ok]
    record(args.results, "fixture.check", "ok" if not failed else "failed: " + ", ".join(failed))
    print("  fixture: " + ("as intended" if not failed else "NOT as intended: " + ", ".join(failed)))
    return 0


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


def fmt(value, digits=2):
    if isinstance(value, str):
        return value
    if value is None or value != value:
        return "n/a"
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


def human_rate(value, unit):
    if not value:
        return ""
    for prefix, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if value >= scale:
            return f"{value / scale:.2f} {prefix}{unit}/s"
    return f"{value:.0f} {unit}/s"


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


# "Within the kept lines plus a few MiB": the idle process, a worker and the bytes in flight.
LONG_LINES_MARGIN_MIB = 8


def long_extra(f):
    """MiB of peak RSS above the kept lines in the long-line run."""
    figure = f.get("e.long", {})
    if "kept_kib" not in figure:
        return float("nan")
    return (figure["value"] - figure["kept_kib"]) / 1024


def before_and_after(f, before, micro_code, routes):
    """The figures measured for the earlier commit in the same run beside ours."""
    lines = ["## Before and after", "",
             f"Before: commit {before}, built from its source with {micro_code or 'no micro-benchmarks'}. "
             "After: this tree. Both ran in this run under the same script: in section a their wrk "
             "runs alternate within each round with nginx's, in section e each is a fresh server.", "",
             "| Route | before µs CPU per request | after µs CPU per request | after ÷ before | "
             "nginx µs CPU per request | before ÷ nginx | after ÷ nginx |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for route, name in routes + [("/x", "http")]:
        lines.append(f"| `{route}` | {cpu_cell(f.get(f'a.{name}.before', {}))} | "
                     f"{cpu_cell(f.get(f'a.{name}.ours', {}))} | {fmt(cpu_ratio(f, name, 'ours', 'before'))} | "
                     f"{cpu_cell(f.get(f'a.{name}.nginx', {}))} | {fmt(cpu_ratio(f, name, 'before', 'nginx'))} | "
                     f"{fmt(cpu_ratio(f, name, 'ours', 'nginx'))} |")
    sizes = [(route, fmt(val_of(f, f"a.{name}.bytes_before"), 0), fmt(val_of(f, f"a.{name}.bytes"), 0))
             for route, name in routes]
    lines += ["", "Body bytes, before and after: " +
              "; ".join(f"`{route}` {old} and {new}" for route, old, new in sizes) + "."]
    lines += ["", "| Long lines: one `/logs?n=1000` on 1,000 lines of 64 KiB | before | after |", "|---|---:|---:|"]
    old, new = f.get("e.long.before", {}), f.get("e.long", {})
    lines += [f"| peak RSS (VmHWM), KiB | {fmt(old.get('value'), 0)} | {fmt(new.get('value'), 0)} |",
              f"| kept lines, KiB | {fmt(old.get('kept_kib'), 0)} | {fmt(new.get('kept_kib'), 0)} |",
              f"| peak ÷ kept lines | {fmt(kib_ratio(old))} | {fmt(kib_ratio(new))} |",
              f"| answer is the file | {'yes' if old.get('ok') else 'no'} | {'yes' if new.get('ok') else 'no'} |",
              f"| answer time, ms | {fmt(old.get('ms'), 0)} | {fmt(new.get('ms'), 0)} |", ""]

    earlier = {row["name"]: row for row in f.get("micro.before", {}).get("value", [])}
    later = f.get("micro", {}).get("value", [])
    if earlier and later:
        lines += ["Micro-benchmarks, CPU time per iteration, the median of runs that alternate between "
                  "the two builds; rows that moved by more than a tenth are marked.", "",
                  "| Benchmark | before | after | after ÷ before |", "|---|---:|---:|---:|"]
        for row in later:
            old_row = earlier.get(row["name"])
            if old_row is None or old_row["unit"] != row["unit"]:
                lines.append(f"| `{row['name']}` | n/a | {fmt(row['cpu'])} {row['unit']} | n/a |")
                continue
            change = row["cpu"] / old_row["cpu"] if old_row["cpu"] else float("nan")
            cell = f"**{fmt(change)}**" if abs(change - 1) > 0.1 else fmt(change)
            lines.append(f"| `{row['name']}` | {fmt(old_row['cpu'])} {row['unit']} | {fmt(row['cpu'])} "
                         f"{row['unit']} | {cell} |")
        lines.append("")
    return lines


def val_of(f, key):
    return f[key]["value"] if key in f else float("nan")


def kib_ratio(figure):
    return figure["value"] / figure["kept_kib"] if figure.get("kept_kib") else float("nan")


def cmd_report(args):
    f = load(args.results)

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

    routes = [("/api/status", "status"), ("/logs?n=300", "logs"), ("/", "page")]
    wrk_load = f.get("a.load", {})
    first = f.get("a.status.ours", {})
    rounds = len(first.get("cpu_us_runs", []))
    lines += [f"## a. CPU time per request beside nginx (wrk -t2 -c32 -d5s, keep-alive, run log 1 MiB)", "",
              "nginx serves a static file holding the bytes of our answer, in the same run. Around each "
              "measured wrk run the server's user plus system CPU time is read from /proc/PID/stat (for "
              "nginx the sum over its master and workers) and divided by the requests wrk counted; "
              "unlike requests per second this leaves out the load generator on the same cores. "
              f"{rounds} rounds, each asking the servers in another order; the median is shown, the "
              "range of the rounds in brackets. The last row is no target: `/x` reads nothing and "
              "answers the 19-byte 404, so it shows the HTTP layer alone (nginx answers it with "
              f"`return 404`). One-minute load average during the runs: mean {fmt(wrk_load.get('value'))}, "
              f"{fmt(wrk_load.get('min'))} to {fmt(wrk_load.get('max'))}.", "",
              "| Route | Body bytes | ours µs CPU per request | nginx µs CPU per request | ours ÷ nginx |",
              "|---|---:|---:|---:|---:|"]
    for route, name in routes + [("/x", "http")]:
        lines.append(f"| `{route}` | {fmt(val(f'a.{name}.bytes'), 0)} | {cpu_cell(f.get(f'a.{name}.ours', {}))} | "
                     f"{cpu_cell(f.get(f'a.{name}.nginx', {}))} | {fmt(cpu_ratio(f, name, 'ours', 'nginx'))} |")
    lines += ["", "Throughput of the same runs, for information (wrk and both servers share the two cores, "
              "so requests per second mix in the load generator):", "",
              "| Route | ours req/s | ours p50 / p99 ms | nginx req/s | nginx p50 / p99 ms | ours ÷ nginx |",
              "|---|---:|---:|---:|---:|---:|"]
    for route, name in routes + [("/x", "http")]:
        ours, nginx = f.get(f"a.{name}.ours", {}), f.get(f"a.{name}.nginx", {})
        lines.append(f"| `{route}` | {fmt(ours.get('value'))} | "
                     f"{fmt(ours.get('p50'))} / {fmt(ours.get('p99'))} | {fmt(nginx.get('value'))} | "
                     f"{fmt(nginx.get('p50'))} / {fmt(nginx.get('p99'))} | "
                     f"{fmt(ratio(f'a.{name}.ours', f'a.{name}.nginx'))} |")
    lines.append("")

    sizes = ["1MiB", "64MiB", "1GiB"]
    lines += ["## b. Run-log size", "",
              "One server per log; 200 rounds of sequential requests, each on a fresh connection, each round "
              "asking every server in turn. `tail -n 300` runs 200 times through hyperfine -N.", "",
              "| Log | `/logs?n=300` median ms | `/api/status` median ms | `tail -n 300` median ms |",
              "|---|---:|---:|---:|"]
    for size in sizes:
        lines.append(f"| {size} | {fmt(val(f'b.{size}.logs'), 3)} | {fmt(val(f'b.{size}.status'), 3)} | "
                     f"{fmt(val(f'b.{size}.tail'), 3)} |")
    burst = f.get("b.1GiB.burst", {})
    lines += ["", f"Peak RSS (VmHWM) after a burst of {burst.get('count', 32)} concurrent requests "
              f"({', '.join(burst.get('paths', []))}) on the 1 GiB log: {fmt(val('b.1GiB.burst'), 0)} KiB "
              f"({burst.get('ok', 0)} answered).", ""]

    startup = f.get("c.startup", {})
    lines += ["## c. Footprint", "",
              f"- Idle RSS after the first request: {fmt(val('c.idle_rss'), 0)} KiB",
              f"- Stripped binary: {fmt(val('c.stripped'), 0)} bytes (unstripped {fmt(f.get('c.stripped', {}).get('unstripped'), 0)})",
              f"- Start to first answered `/api/status`: median {fmt(val('c.startup'))} ms, p90 {fmt(startup.get('p90'))} ms "
              f"over {startup.get('runs', 0)} starts (spawning `/bin/true` from the same harness: "
              f"{fmt(startup.get('spawn_true_ms'))} ms)", ""]

    idle = f.get("d.idle.rss", {})
    lines += ["## d. Idle connections", "",
              f"- {idle.get('held', 0)} idle connections held (server fds: {idle.get('server_fds', 0)}): "
              f"VmRSS {fmt(val('d.idle.rss'), 0)} KiB",
              f"- `/api/status` on a fresh connection meanwhile: p50 {fmt(val('d.idle.p50'), 3)} ms, "
              f"p99 {fmt(val('d.idle.p99'), 3)} ms ({f.get('d.idle.p50', {}).get('count', 0)} requests); "
              f"{f.get('d.idle.p99', {}).get('alive_checked', 0)}/8 sampled idle connections answered afterwards",
              f"- The same just before the idle connections were opened: p50 {fmt(val('d.idle.base'), 3)} ms, "
              f"p99 {fmt(f.get('d.idle.base', {}).get('p99'), 3)} ms", ""]

    long_lines = f.get("e.long", {})
    lines += ["## e. Long lines", "",
              f"A run log of {fmt(long_lines.get('lines'), 0)} lines of 64 KiB, a fresh server, one "
              f"`GET /logs?n={long_lines.get('lines', 'n/a')}` read to its end. The peak RSS is set back "
              "to the present RSS just before the request (`/proc/PID/clear_refs`), so the peak is that "
              "of the request.", "",
              f"- Answer: {'the file byte for byte' if long_lines.get('ok') else 'NOT the file'} "
              f"({fmt(long_lines.get('body_lines'), 0)} lines, {fmt(long_lines.get('body_bytes'), 0)} bytes) "
              f"in {fmt(long_lines.get('ms'), 0)} ms",
              f"- Peak RSS (VmHWM): {fmt(val('e.long'), 0)} KiB beside {fmt(long_lines.get('kept_kib'), 0)} KiB "
              f"of kept lines, {fmt(long_extra(f) * 1024, 0)} KiB above them; VmRSS "
              f"{fmt(long_lines.get('rss_before'), 0)} KiB before the request, {fmt(long_lines.get('rss'), 0)} "
              "KiB after", ""]

    targets = []
    for route, name in routes:
        targets.append((f"CPU per request ÷ nginx's, `{route}`", cpu_ratio(f, name, "ours", "nginx"), "≤ 2.5",
                        lambda v: v <= 2.5))
    for route, name in (("/logs?n=300", "logs"), ("/api/status", "status")):
        targets.append((f"1 GiB ÷ 1 MiB median latency, `{route}`", ratio(f"b.1GiB.{name}", f"b.1MiB.{name}"),
                        "≤ 1.5", lambda v: v <= 1.5))
    targets += [
        ("`/logs?n=300` on 1 GiB ÷ `tail -n 300`", ratio("b.1GiB.logs", "b.1GiB.tail"), "≤ 1", lambda v: v <= 1),
        ("peak RSS after 32 concurrent requests on 1 GiB (MiB)", val("b.1GiB.burst") / 1024, "≤ 16",
         lambda v: v <= 16),
        ("peak RSS above the kept lines, one `/logs?n=1000` on 1,000 lines of 64 KiB (MiB)", long_extra(f),
         f"≤ {LONG_LINES_MARGIN_MIB}", lambda v: v <= LONG_LINES_MARGIN_MIB),
        ("idle RSS (MiB)", val("c.idle_rss") / 1024, "≤ 4", lambda v: v <= 4),
        ("stripped binary (MiB)", val("c.stripped") / 1048576, "≤ 1", lambda v: v <= 1),
        ("start to first answer, median (ms)", val("c.startup"), "≤ 10", lambda v: v <= 10),
        ("5,000 idle connections: RSS (MiB)", val("d.idle.rss") / 1024, "≤ 64", lambda v: v <= 64),
        ("5,000 idle connections: p99 fresh `/api/status` (ms)", val("d.idle.p99"), "≤ 5", lambda v: v <= 5),
    ]
    lines += ["## Targets", "", "| Figure | Value | Target | Met |", "|---|---:|---|---|"]
    for label, value, target, test in targets:
        met = "n/a" if value != value else ("yes" if test(value) else "**no**")
        lines.append(f"| {label} | {fmt(value)} | {target} | {met} |")
    lines.append("")

    if args.before:
        lines += before_and_after(f, args.before, args.before_micro, routes)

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
        lines += ["## Micro-benchmarks", "", "Not run: Google Benchmark was not found.", ""]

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
    command("gen-log", cmd_gen_log, (("path",), {}), (("bytes",), {"type": int}))
    command("gen-long-log", cmd_gen_long_log, (("path",), {}), (("lines",), {"type": int}),
            (("line_bytes",), {"type": int}))
    command("free-port", cmd_free_port)
    command("wait-ready", cmd_wait_ready, port, (("--timeout",), {"type": float, "default": 5.0}))
    command("fetch", cmd_fetch, port, path, (("--out",), {"required": True}), (("--results",), {}),
            (("--key",), {}))
    command("put", cmd_put, results, key, (("--value",), {"required": True}),
            (("--extra",), {"nargs": "*", "default": []}))
    command("check", cmd_check, port, results)
    command("latency", cmd_latency, port, path, results, key, (("--count",), {"type": int, "default": 200}),
            (("--warmup",), {"type": int, "default": 5}), (("--max-seconds",), {"type": float, "default": 60}))
    command("latency-rounds", cmd_latency_rounds, results, key, (("--servers",), {"required": True}),
            (("--paths",), {"required": True}), (("--count",), {"type": int, "default": 200}),
            (("--warmup",), {"type": int, "default": 5}), (("--max-seconds",), {"type": float, "default": 120}))
    command("proc", cmd_proc, pid, results, key, (("--field",), {"required": True}))
    command("burst", cmd_burst, port, pid, results, key, (("--count",), {"type": int, "default": 32}),
            (("--paths",), {"required": True}))
    command("wrk-rounds", cmd_wrk_rounds, results, key, (("--servers",), {"required": True}),
            (("--paths",), {"required": True}), (("--rounds",), {"type": int, "default": 3}),
            (("--threads",), {"type": int, "default": 2}), (("--connections",), {"type": int, "default": 32}),
            (("--seconds",), {"type": int, "default": 5}), (("--warmup",), {"type": int, "default": 1}),
            (("--max-seconds",), {"type": float, "default": 600}))
    command("tail", cmd_tail, results, key, (("--file",), {"required": True}),
            (("--runs",), {"type": int, "default": 200}), (("--scratch",), {"required": True}))
    command("startup", cmd_startup, results, key, (("--bin",), {"required": True}),
            (("--server-args",), {"required": True}), (("--runs",), {"type": int, "default": 30}),
            (("--max-seconds",), {"type": float, "default": 60}))
    command("idle", cmd_idle, port, pid, path, results, key, (("--hold",), {"type": int, "default": 5000}),
            (("--count",), {"type": int, "default": 200}), (("--max-seconds",), {"type": float, "default": 60}))
    command("long-lines", cmd_long_lines, port, pid, results, key, (("--file",), {"required": True}))
    command("micro", cmd_micro, results, (("--json",), {"required": True, "nargs": "+"}),
            (("--key",), {"default": "micro"}))
    command("report", cmd_report, results, (("--out",), {"required": True}), (("--date",), {}), (("--nproc",), {}),
            (("--cpu",), {}), (("--mem",), {}), (("--load",), {}), (("--load-end",), {}), (("--kernel",), {}), (("--source",), {}),
            (("--before",), {"default": ""}), (("--before-micro",), {"default": ""}), (("--command",), {}))
    args = parser.parse_args()
    return args.handler(args)


if __name__ == "__main__":
    sys.exit(main())
