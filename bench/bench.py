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

import heap_after_crowd
import one_host
import replies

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


def cmd_note(args):
    record(args.results, args.key, args.text)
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


def cmd_heads(args):
    """Connections that each send a long head of well-formed header fields and never end it: the
    server's RSS before, once it has read them all, and per connection."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < args.clients + 512:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, args.clients + 4096), hard))
    line = b"X-Field: " + b"v" * (args.line_bytes - 11) + b"\r\n"
    fields = line * (args.head_bytes // len(line))
    head = b"GET / HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\n" + fields
    steady(args.pid, 5)
    before = proc_count(args.pid, "VmRSS")
    conns = []
    deadline = time.monotonic() + args.max_seconds
    try:
        for _ in range(args.clients):
            if time.monotonic() > deadline:
                break
            conn = socket.create_connection((HOST, args.port), timeout=args.timeout)
            conn.sendall(head)
            conns.append(conn)
        # Sent is not yet read: wait until the server's memory stops changing.
        waited, settled = steady(args.pid, args.settle_seconds)
        during = proc_count(args.pid, "VmRSS")
        hwm = proc_count(args.pid, "VmHWM")
        # The server still answers others meanwhile.
        _, fresh = request_once(args.port, "/api/status", timeout=args.timeout)
        fresh_status = status_of(fresh)
    finally:
        for conn in conns:
            conn.close()
    waited_closed, _ = steady(args.pid, args.settle_seconds)
    closed = proc_count(args.pid, "VmRSS")
    per = (during - before) / max(1, len(conns))
    record(args.results, args.key, per, unit="KiB", clients=len(conns), head_bytes=len(head),
           before=before, during=during, hwm=hwm, closed=closed, settled=settled, waited=waited,
           fresh_status=fresh_status)
    print(f"  {args.key}: {len(conns)} unfinished heads of {len(head):,} bytes: VmRSS {before} KiB before, "
          f"{during} KiB once read ({'settled' if settled else 'NOT settled'} after {waited:.1f}s), "
          f"{per:,.1f} KiB each; VmHWM {hwm} KiB; fresh /api/status {fresh_status}; "
          f"{closed} KiB after they closed", flush=True)
    return 0


# --- stalled clients, idle wake-ups and the soak -----------------------------------------


def proc_count(pid, field):
    """A count from /proc/PID/status (Threads:), or -1 when the process is gone."""
    try:
        return proc_status_kib(pid, field)
    except OSError:
        return -1


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


def settle(pid, max_seconds, step=0.5, window=4):
    """Waits, at most max_seconds, until the server's RSS stops growing and its thread count
    stops changing over `window` samples; (seconds waited, settled or not)."""
    started = time.monotonic()
    samples = []
    while time.monotonic() - started < max_seconds:
        samples.append((proc_count(pid, "VmRSS"), proc_count(pid, "Threads")))
        recent = samples[-window:]
        if len(recent) == window:
            rss = [r for r, _ in recent]
            threads = {t for _, t in recent}
            if max(rss) - rss[0] <= max(512, rss[0] // 100) and len(threads) == 1:
                return time.monotonic() - started, True
        time.sleep(step)
    return time.monotonic() - started, False


def fresh_latencies(port, path, samples, timeout):
    """Milliseconds of `samples` requests, each on a new connection; a request that fails or
    takes longer than `timeout` seconds counts as None."""
    times = []
    for _ in range(samples):
        try:
            elapsed, raw = request_once(port, path, timeout=timeout)
            times.append(elapsed / 1e6 if status_of(raw) == 200 else None)
        except OSError:
            times.append(None)
    return times


def latency_summary(times, timeout):
    answered = [t for t in times if t is not None]
    # An unanswered sample counts as the whole wait.
    counted = answered + [timeout * 1e3] * (len(times) - len(answered))
    return {"median": statistics.median(counted) if counted else float("nan"),
            "max": max(counted) if counted else float("nan"), "answered": len(answered),
            "samples": len(times)}


def cmd_stalled(args):
    """Clients that ask for large replies and never read a byte, their receive buffers set
    small before connecting; what the server holds meanwhile, and how it answers others."""
    paths = args.paths.split(",")
    wanted = args.each * len(paths) + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(wanted, soft)), hard))
    # The size of each reply asked for, read once in full.
    sizes = {}
    for path in paths:
        _, status, body = read_reply(args.port, path, timeout=60)
        sizes[path] = len(body) if status == 200 else 0
    base = fresh_latencies(args.port, "/api/status", args.samples, args.timeout)
    time.sleep(0.5)
    Path(f"/proc/{args.pid}/clear_refs").write_text("5")
    before = {"threads": proc_count(args.pid, "Threads"), "rss": proc_count(args.pid, "VmRSS"),
              "fds": fd_count(args.pid)}
    stalled = []
    asked = 0
    deadline = time.monotonic() + args.max_seconds
    try:
        for _ in range(args.each):
            for path in paths:
                if time.monotonic() > deadline:
                    break
                conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                try:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
                    conn.settimeout(10)
                    conn.connect((HOST, args.port))
                    conn.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}:{args.port}\r\n\r\n".encode())
                except OSError:
                    conn.close()
                    continue
                stalled.append(conn)
                asked += sizes[path]
        waited, settled = settle(args.pid, max(1.0, min(args.settle_seconds, deadline - time.monotonic())))
        held = {"threads": proc_count(args.pid, "Threads"), "hwm": proc_count(args.pid, "VmHWM"),
                "rss": proc_count(args.pid, "VmRSS"), "fds": fd_count(args.pid), "waited": waited,
                "settled": settled}
        during = fresh_latencies(args.port, "/api/status", args.samples, args.timeout)
    finally:
        for conn in stalled:
            conn.close()
    waited_after, settled_after = settle(args.pid, args.settle_seconds)
    time.sleep(0.5)
    after = {"threads": proc_count(args.pid, "Threads"), "rss": proc_count(args.pid, "VmRSS"),
             "hwm": proc_count(args.pid, "VmHWM"), "fds": fd_count(args.pid), "waited": waited_after,
             "settled": settled_after}
    lat, lat_base = latency_summary(during, args.timeout), latency_summary(base, args.timeout)
    record(args.results, args.key, held["threads"], unit="threads", clients=len(stalled),
           sizes=sizes, asked_bytes=asked, before=before, held=held, after=after,
           latency=lat, latency_base=lat_base, rcvbuf=args.rcvbuf)
    print(f"  {args.key}: {len(stalled)} stalled clients asking for {asked / 1048576:,.0f} MiB; settled "
          f"{'in' if held['settled'] else 'NOT within'} {held['waited']:.1f}s: {held['threads']} threads, "
          f"VmHWM {held['hwm']} KiB, VmRSS {held['rss']} KiB, {held['fds']} fds; fresh /api/status "
          f"median {lat['median']:.1f} ms, max {lat['max']:.1f} ms ({lat['answered']}/{lat['samples']} "
          f"answered; before: median {lat_base['median']:.1f} ms); after closing: {after['threads']} "
          f"threads, VmRSS {after['rss']} KiB, {after['fds']} fds", flush=True)
    return 0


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


SOAK_PATHS = ["/", "/api/status", "/logs?n=1", "/logs?n=10", "/logs?n=100", "/logs?n=300",
              "/logs?n=1000", "/logs", "/logs?n=abc", "/x", "//logs", "/api//status",
              "/logs?n=0", "/api/status?x=1"]
# Refused requests, each answered with an error and the connection's end.
SOAK_REFUSED = [
    (b"GET /api/status HTTP/1.1\r\n\r\n", 400),  # no Host
    (b"GET / HTTP/2.5\r\nHost: a\r\n\r\n", 505),
    (b"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501),
    (b"GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", 400),
    (b"GARBAGE\r\n\r\n", 400),
]
SOAK_CHECKS = [("/", 200), ("/api/status", 200), ("/logs?n=10", 200), ("/x", 404), ("//logs", 307)]


def soak_lua(path):
    listed = ", ".join(f'"{p}"' for p in SOAK_PATHS)
    Path(path).write_text(
        "-- Every route in turn on keep-alive connections; written by bench.py soak.\n"
        f"local paths = {{{listed}}}\n"
        "local i = 0\n"
        "init = function(args) i = math.random(#paths) end\n"
        "request = function()\n"
        "  i = i % #paths + 1\n"
        "  return wrk.format(\"GET\", paths[i])\n"
        "end\n", encoding="utf-8")


class SoakSide:
    """The clients beside wrk: aborting, stalling, refused and checked requests, and the run
    log's rotation, each on its own thread until told to stop."""

    def __init__(self, port, log, seed, stall_seconds, rotate_every):
        self.port, self.log, self.seed = port, Path(log), seed
        self.stall_seconds, self.rotate_every = stall_seconds, rotate_every
        self.stop = threading.Event()
        self.counts = {"aborted": 0, "stalled": 0, "refused": 0, "checked": 0, "rotations": 0,
                       "wrong": 0, "client_errors": 0}
        self.wrong = []
        self.lock = threading.Lock()
        self.threads = []

    def count(self, name, wrong=None):
        with self.lock:
            self.counts[name] += 1
            if wrong:
                self.counts["wrong"] += 1
                if len(self.wrong) < 10:
                    self.wrong.append(wrong)

    def connect(self, rcvbuf=0):
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if rcvbuf:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            conn.settimeout(10)
            conn.connect((HOST, self.port))
        except OSError:
            conn.close()
            raise
        return conn

    def aborter(self, seed):
        rng = random.Random(seed)
        while not self.stop.is_set():
            try:
                with self.connect() as conn:
                    path = rng.choice(["/", "/logs?n=1000", "/api/status"])
                    conn.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
                    conn.recv(rng.choice([1, 100, 4096, 16384]))
                    # A reset, not an orderly end, in the middle of the reply.
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.count("aborted")
            except OSError:
                self.count("client_errors")
            self.stop.wait(0.005)

    def staller(self, seed):
        rng = random.Random(seed)
        while not self.stop.is_set():
            try:
                # A small receive buffer, so that the reply stays with the server.
                with self.connect(rcvbuf=4096) as conn:
                    path = rng.choice(["/", "/logs?n=1000", "/api/status"])
                    conn.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
                    self.stop.wait(rng.uniform(0.2, self.stall_seconds))
                self.count("stalled")
            except OSError:
                self.count("client_errors")

    def refused(self, seed):
        rng = random.Random(seed)
        while not self.stop.is_set():
            request, want = rng.choice(SOAK_REFUSED)
            try:
                with self.connect() as conn:
                    conn.sendall(request)
                    chunks = []
                    while True:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        chunks.append(chunk)
                got = status_of(b"".join(chunks))
                self.count("refused", None if got == want else f"{request[:30]!r}: {got}, not {want}")
            except OSError:
                self.count("client_errors")
            self.stop.wait(0.01)

    def checker(self):
        at = 0
        while not self.stop.is_set():
            path, want = SOAK_CHECKS[at % len(SOAK_CHECKS)]
            at += 1
            try:
                _, raw = request_once(self.port, path, timeout=10)
                got = status_of(raw)
                self.count("checked", None if got == want else f"{path}: {got}, not {want}")
            except OSError:
                self.count("client_errors")
            self.stop.wait(0.01)

    def rotator(self):
        old = self.log.with_name(self.log.name + ".1")
        while not self.stop.wait(self.rotate_every):
            os.replace(self.log, old)
            # The new log is written in pieces while requests go on.
            with open(self.log, "wb") as out:
                for at in range(0, len(self.seed), 65536):
                    out.write(self.seed[at : at + 65536])
                    out.flush()
                    time.sleep(0.002)
            self.count("rotations")

    def start(self, aborters=2, stallers=8, refusers=1):
        jobs = [(self.aborter, (i,)) for i in range(aborters)]
        jobs += [(self.staller, (100 + i,)) for i in range(stallers)]
        jobs += [(self.refused, (200 + i,)) for i in range(refusers)]
        jobs += [(self.checker, ()), (self.rotator, ())]
        for target, job_args in jobs:
            thread = threading.Thread(target=target, args=job_args, daemon=True)
            thread.start()
            self.threads.append(thread)

    def finish(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(timeout=15)
        self.threads = []


def quiet_state(pid, max_seconds):
    """Once the threads and descriptors have stopped changing for a second (at most
    max_seconds): RSS, descriptors and threads."""
    deadline = time.monotonic() + max_seconds
    last = None
    steady_since = time.monotonic()
    while time.monotonic() < deadline:
        now = (fd_count(pid), proc_count(pid, "Threads"))
        if now != last:
            last, steady_since = now, time.monotonic()
        elif time.monotonic() - steady_since >= 1.0:
            break
        time.sleep(0.1)
    return {"rss": proc_count(pid, "VmRSS"), "fds": fd_count(pid), "threads": proc_count(pid, "Threads")}


def cmd_soak(args):
    """At least args.requests requests over every route, mixed with clients that abort
    mid-reply or stall and with run-log rotation; the server's RSS, descriptors and threads
    after a warm-up of the same mix and at the end."""
    scratch = Path(args.scratch)
    lua = scratch / "soak.lua"
    soak_lua(lua)
    seed = Path(args.log).read_bytes()
    url = f"http://{HOST}:{args.port}/"

    def wrk_segment(seconds):
        command = ["wrk", f"-t{args.threads}", f"-c{args.connections}", f"-d{seconds}s", "-s", str(lua), url]
        output = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 60).stdout
        figures = {"requests": 0, "errors": 0, "non2xx": 0}
        for line in output.splitlines():
            words = line.split()
            if len(words) >= 3 and words[1:3] == ["requests", "in"]:
                figures["requests"] = int(words[0])
            elif line.strip().startswith("Non-2xx"):
                figures["non2xx"] = int(words[-1])
            elif line.strip().startswith("Socket errors"):
                figures["errors"] = sum(int(part.split()[-1]) for part in line.split(":", 1)[1].split(","))
        return figures

    # Warm-up: the same mix for a few seconds, so that what the start holds is what the load needs.
    side = SoakSide(args.port, args.log, seed, args.stall_seconds, args.rotate_every)
    side.start()
    wrk_segment(args.warmup)
    side.finish()
    start = quiet_state(args.pid, 15)
    print(f"  {args.key}: start after warm-up: VmRSS {start['rss']} KiB, {start['fds']} fds, "
          f"{start['threads']} threads", flush=True)

    side = SoakSide(args.port, args.log, seed, args.stall_seconds, args.rotate_every)
    side.start()
    started = time.monotonic()
    deadline = started + args.max_seconds
    totals = {"requests": 0, "errors": 0, "non2xx": 0}
    segments = 0
    peak_threads, peak_fds, peak_rss = 0, 0, 0
    while totals["requests"] < args.requests and time.monotonic() < deadline:
        left = deadline - time.monotonic()
        figures = wrk_segment(max(1, min(args.segment, int(left))))
        segments += 1
        for name in totals:
            totals[name] += figures[name]
        peak_threads = max(peak_threads, proc_count(args.pid, "Threads"))
        peak_fds = max(peak_fds, fd_count(args.pid))
        peak_rss = max(peak_rss, proc_count(args.pid, "VmRSS"))
        print(f"  {args.key}: {totals['requests']:,} wrk requests after {time.monotonic() - started:.0f}s",
              flush=True)
    side.finish()
    seconds = time.monotonic() - started
    end = quiet_state(args.pid, 15)
    alive = proc_count(args.pid, "VmRSS") >= 0
    side_requests = sum(side.counts[name] for name in ("aborted", "stalled", "refused", "checked"))
    record(args.results, args.key, totals["requests"] + side_requests, unit="requests",
           wrk_requests=totals["requests"], side=side.counts, wrong=side.wrong, seconds=seconds,
           start=start, end=end, peak={"threads": peak_threads, "fds": peak_fds, "rss": peak_rss},
           wrk_errors=totals["errors"], wrk_non2xx=totals["non2xx"], segments=segments, alive=alive,
           asked=args.requests, paths=SOAK_PATHS)
    print(f"  {args.key}: {totals['requests'] + side_requests:,} requests in {seconds:.0f}s "
          f"(wrk {totals['requests']:,}, {totals['errors']} socket errors; aborted {side.counts['aborted']}, "
          f"stalled {side.counts['stalled']}, refused {side.counts['refused']}, checked "
          f"{side.counts['checked']}, {side.counts['wrong']} wrong answers; {side.counts['rotations']} "
          f"rotations); end: VmRSS {end['rss']} KiB, {end['fds']} fds, {end['threads']} threads "
          f"(start {start['rss']} KiB, {start['fds']} fds, {start['threads']} threads)", flush=True)
    for wrong in side.wrong:
        print(f"    wrong answer: {wrong}", flush=True)
    return 0


# --- held file work and a crowd beside a kept connection ----------------------------------


class AnswerReader:
    """Answers read one by one off a connection, framed by Content-Length or chunked coding,
    each within what is left of a deadline."""

    def __init__(self, conn, deadline):
        self.conn, self.deadline, self.buffer = conn, deadline, bytearray()

    def fill(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no whole answer in time")
        self.conn.settimeout(left)
        chunk = self.conn.recv(1 << 18)
        if not chunk:
            raise EOFError("connection closed before the whole answer")
        self.buffer += chunk

    def take_until(self, mark):
        while (at := self.buffer.find(mark)) < 0:
            self.fill()
        taken = bytes(self.buffer[:at])
        del self.buffer[: at + len(mark)]
        return taken

    def skip(self, count):
        while len(self.buffer) < count:
            self.fill()
        del self.buffer[:count]

    def answer(self):
        """(status, body bytes) of the next answer."""
        head = self.take_until(b"\r\n\r\n")
        fields = {}
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            fields[name.strip().lower()] = value.strip().lower()
        if fields.get(b"transfer-encoding") == b"chunked":
            body = 0
            while (size := int(self.take_until(b"\r\n").split(b";", 1)[0], 16)) > 0:
                self.skip(size + 2)
                body += size
            while self.take_until(b"\r\n"):  # trailer fields, up to the empty line
                pass
        else:
            body = int(fields.get(b"content-length", b"0"))
            self.skip(body)
        return status_of(head), body


def timed_exchange(port, request, timeout):
    """Milliseconds from connecting to the whole answer to `request` on a fresh connection, or
    None when it did not come within `timeout` seconds; and its status."""
    started = time.perf_counter_ns()
    try:
        with socket.create_connection((HOST, port), timeout=timeout) as conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.sendall(request)
            status, _ = AnswerReader(conn, time.monotonic() + timeout).answer()
        return (time.perf_counter_ns() - started) / 1e6, status
    except (OSError, EOFError, ValueError):
        return None, 0


class ThreadPeak:
    """The most threads the process had, sampled every few milliseconds on a thread of its own."""

    def __init__(self, pid, every=0.002):
        self.pid, self.every, self.peak = pid, every, 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)

    def sample(self):
        while True:
            self.peak = max(self.peak, proc_count(self.pid, "Threads"))
            if self.stop.wait(self.every):
                return

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stop.set()
        self.thread.join(timeout=5)


def wait_threads(pid, at_most, max_seconds):
    """Waits, at most max_seconds, until the process has no more than `at_most` threads."""
    deadline = time.monotonic() + max_seconds
    while proc_count(pid, "Threads") > at_most and time.monotonic() < deadline:
        time.sleep(0.01)
    return proc_count(pid, "Threads")


# The shared block of tests/support/fault_control.hpp: eight 32-bit counters, of which the
# last two are the opens waiting at the gate now and the most that ever waited at once.
HOLD_CONTROL_FORMAT = "=8I"
HELD_NOW, HELD_PEAK = 6, 7


def held_opens(control):
    with open(control, "rb") as source:
        return struct.unpack(HOLD_CONTROL_FORMAT, source.read(struct.calcsize(HOLD_CONTROL_FORMAT)))


def reset_held_peak(control):
    fd = os.open(control, os.O_WRONLY)
    try:
        os.pwrite(fd, struct.pack("=I", 0), HELD_PEAK * 4)
    finally:
        os.close(fd)


def held_burst_once(args, count, idle_threads):
    """`count` requests whose file stays shut while the gate file exists, then the requests
    that need no file, each on a fresh connection; then the gate opens."""
    settled_threads = wait_threads(args.pid, idle_threads, 5)
    reset_held_peak(args.control)
    gate = Path(args.gate)
    held = []
    with ThreadPeak(args.pid) as threads:
        gate.touch()
        try:
            for _ in range(count):
                conn = socket.create_connection((HOST, args.port), timeout=args.timeout)
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                held.append(conn)
                conn.sendall(f"GET {args.path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode())
            time.sleep(args.delay)
            held_at_probe = held_opens(args.control)[HELD_NOW]
            probes = {}

            def probe(name, request):
                probes[name] = timed_exchange(args.port, request, args.timeout)

            # Both at the same moment, so that neither comes after the server caught up.
            workers = [threading.Thread(target=probe, args=(name, request.encode()))
                       for name, request in (("x", f"GET /x HTTP/1.1\r\nHost: {HOST}\r\n\r\n"),
                                             ("options", f"OPTIONS * HTTP/1.1\r\nHost: {HOST}\r\n\r\n"))]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join(timeout=args.timeout + 5)
            # The whole burst inside file work before the gate opens, so that the threads it
            # takes are counted; a server that lets fewer in at once stops it at the limit.
            give_up = time.monotonic() + args.hold_seconds
            while held_opens(args.control)[HELD_NOW] < count and time.monotonic() < give_up:
                time.sleep(0.005)
        finally:
            gate.unlink(missing_ok=True)
        held_peak = held_opens(args.control)[HELD_PEAK]
        answered = 0
        deadline = time.monotonic() + args.timeout
        for conn in held:
            try:
                answered += AnswerReader(conn, deadline).answer()[0] == 200
            except (OSError, EOFError, ValueError):
                pass
            conn.close()
    return {"x": probes.get("x", (None, 0)), "options": probes.get("options", (None, 0)),
            "threads_peak": threads.peak, "threads_before": settled_threads, "held_at_probe": held_at_probe,
            "held_peak": held_peak, "answered": answered}


def cmd_held_burst(args):
    """For each count K, K requests held inside file work at once (their run log's open waits
    at a gate, as on a hung network mount), and meanwhile `GET /x` and `OPTIONS *`, which need
    no file: the time to their whole answers, and the server's threads."""
    time.sleep(0.2)
    idle_threads = proc_count(args.pid, "Threads")
    counts = [int(count) for count in args.counts.split(",")]
    by_count = {}
    for count in counts:
        runs = [held_burst_once(args, count, idle_threads) for _ in range(args.repeats)]
        figure = {"threads_peak": max(run["threads_peak"] for run in runs),
                  "held_peak": max(run["held_peak"] for run in runs),
                  "held_at_probe": min(run["held_at_probe"] for run in runs),
                  "answered": sum(run["answered"] for run in runs), "asked": count * len(runs),
                  "threads_before": max(run["threads_before"] for run in runs)}
        for name in ("x", "options"):
            times = [run[name][0] for run in runs]
            figure[name] = latency_summary(times, args.timeout)
            figure[name]["runs"] = times
            figure[name]["statuses"] = [run[name][1] for run in runs]
        by_count[str(count)] = figure
        print(f"  {args.key} K={count}: GET /x median {figure['x']['median']:.1f} ms, max "
              f"{figure['x']['max']:.1f} ms ({figure['x']['answered']}/{len(runs)} answered); OPTIONS * "
              f"median {figure['options']['median']:.1f} ms, max {figure['options']['max']:.1f} ms "
              f"({figure['options']['answered']}/{len(runs)}); threads at most {figure['threads_peak']} "
              f"(idle {idle_threads}); opens held at the probe at least {figure['held_at_probe']}, at "
              f"once at most {figure['held_peak']}; {figure['answered']}/{figure['asked']} held "
              "requests answered after the gate opened", flush=True)
    worst = max((max(figure[name]["max"] for name in ("x", "options")) for figure in by_count.values()),
                default=float("nan"))
    record(args.results, args.key, worst, unit="ms", counts=by_count, idle_threads=idle_threads,
           repeats=args.repeats, timeout=args.timeout, delay_ms=args.delay * 1e3, path=args.path,
           hold_seconds=args.hold_seconds)
    return 0


def steady(pid, max_seconds, step=0.25, window=5):
    """Waits, at most max_seconds, until the server's RSS has moved by no more than a little
    either way and its threads not at all over `window` samples (about a second); (seconds
    waited, steady or not)."""
    started = time.monotonic()
    samples = []
    while time.monotonic() - started < max_seconds:
        samples.append((proc_count(pid, "VmRSS"), proc_count(pid, "Threads")))
        recent = samples[-window:]
        if len(recent) == window:
            rss = [r for r, _ in recent]
            if max(rss) - min(rss) <= max(256, min(rss) // 100) and len({t for _, t in recent}) == 1:
                return time.monotonic() - started, True
        time.sleep(step)
    return time.monotonic() - started, False


def cmd_crowd(args):
    """One keep-alive connection that asked once and stays open, then a crowd of clients each
    pipelining large answers; the server's RSS before, at its peak, after with the one
    connection still open, and after it closed too."""
    deadline = time.monotonic() + args.max_seconds
    kept = socket.create_connection((HOST, args.port), timeout=args.timeout)
    kept.sendall(f"GET /api/status HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
    kept_status = AnswerReader(kept, time.monotonic() + args.timeout).answer()[0]
    try:
        steady(args.pid, 5)
        Path(f"/proc/{args.pid}/clear_refs").write_text("5")
        before = {"rss": proc_count(args.pid, "VmRSS"), "threads": proc_count(args.pid, "Threads")}
        barrier = threading.Barrier(args.clients)
        outcomes = [0] * args.clients
        body_bytes = [0] * args.clients
        request = f"GET {args.path} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()

        def client(i):
            try:
                barrier.wait(timeout=30)
                with socket.create_connection((HOST, args.port), timeout=args.timeout) as conn:
                    conn.sendall(request * args.pipeline)
                    reader = AnswerReader(conn, deadline)
                    for _ in range(args.pipeline):
                        status, size = reader.answer()
                        outcomes[i] += status == 200
                        body_bytes[i] += size
            except (OSError, EOFError, ValueError, threading.BrokenBarrierError):
                pass

        started = time.monotonic()
        with ThreadPeak(args.pid, every=0.01) as threads:
            crowd = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(args.clients)]
            for thread in crowd:
                thread.start()
            for thread in crowd:
                thread.join(timeout=max(1, deadline - time.monotonic()))
        seconds = time.monotonic() - started
        waited, settled = steady(args.pid, args.settle_seconds)
        kept_open = not socket_closed(kept)
        after = {"rss": proc_count(args.pid, "VmRSS"), "hwm": proc_count(args.pid, "VmHWM"),
                 "threads": proc_count(args.pid, "Threads"), "waited": waited, "settled": settled}
    finally:
        kept.close()
    waited, settled = steady(args.pid, args.settle_seconds)
    closed = {"rss": proc_count(args.pid, "VmRSS"), "threads": proc_count(args.pid, "Threads"),
              "waited": waited, "settled": settled}
    answered = sum(outcomes)
    record(args.results, args.key, after["rss"], unit="KiB", before=before, after=after, closed=closed,
           threads_peak=threads.peak, clients=args.clients, pipeline=args.pipeline, path=args.path,
           answered=answered, asked=args.clients * args.pipeline, body_bytes=sum(body_bytes),
           seconds=seconds, kept_status=kept_status, kept_open=kept_open)
    print(f"  {args.key}: VmRSS {before['rss']} KiB before the crowd; {answered}/{args.clients * args.pipeline} "
          f"answers ({sum(body_bytes) / 1048576:,.0f} MiB) in {seconds:.1f}s, threads at most {threads.peak}, "
          f"VmHWM {after['hwm']} KiB; settled {'in' if settled else 'NOT within'} {after['waited']:.1f}s: "
          f"VmRSS {after['rss']} KiB with the kept connection {'open' if kept_open else 'CLOSED by the server'}, "
          f"{after['threads']} threads; once it closed: VmRSS {closed['rss']} KiB, {closed['threads']} threads",
          flush=True)
    return 0


def socket_closed(conn):
    """Whether the other end closed the connection, without waiting."""
    conn.setblocking(False)
    try:
        return conn.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        conn.setblocking(True)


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


def before_names(args):
    return [f"before-{commit}" for commit in args.before.split(",") if commit]


def before_label(name):
    return name.removeprefix("before-")


def mib(kib):
    return kib / 1024 if isinstance(kib, (int, float)) and kib >= 0 else float("nan")


def before_and_after(f, befores, routes):
    """The figures measured for the earlier commits in the same run beside ours."""
    commits = ", ".join(f"{before_label(name)} (built from its source with "
                        f"{f.get('micro_code.' + name, {}).get('value', 'no micro-benchmarks')})"
                        for name in befores)
    lines = ["## Before and after", "",
             f"Before: commit{'s' if len(befores) > 1 else ''} {commits}. After: this tree. All ran in "
             "this run under the same script: in section a their wrk runs alternate within each round "
             "with those of the floor and nginx, in sections d, e, f, g, i, j, k and l each is a fresh "
             "server, and sections d and f to l list each of them beside this tree.", ""]
    head = "| Route | floor µs CPU per request |"
    rule = "|---|---:|"
    for name in befores + ["ours"]:
        label = "after" if name == "ours" else before_label(name)
        head += f" {label} µs CPU per request | {label} ÷ floor |"
        rule += "---:|---:|"
    lines += [head, rule]
    for route, key in routes + [("/x", "http")]:
        row = f"| `{route}` | {cpu_cell(f.get(f'a.{key}.floor', {}))} |"
        for name in befores + ["ours"]:
            row += f" {cpu_cell(f.get(f'a.{key}.{name}', {}))} | {fmt(cpu_ratio(f, key, name, 'floor'))} |"
        lines.append(row)
    lines += ["", "| Route | " + " | ".join(f"{before_label(n)} ÷ after, CPU" for n in befores) + " |",
              "|---|" + "---:|" * len(befores)]
    for route, key in routes + [("/x", "http")]:
        lines.append(f"| `{route}` | " + " | ".join(fmt(cpu_ratio(f, key, n, "ours")) for n in befores) + " |")
    sizes = []
    for route, key in routes:
        olds = " and ".join(fmt(val_of(f, f"a.{key}.bytes.{n}"), 0) for n in befores)
        sizes.append(f"`{route}` {olds} and {fmt(val_of(f, f'a.{key}.bytes'), 0)}")
    lines += ["", f"Body bytes, {', '.join(before_label(n) for n in befores)} and after: " + "; ".join(sizes) + "."]

    figures = [(name, f.get(f"e.long.{name}", {})) for name in befores] + [("ours", f.get("e.long", {}))]
    lines += ["", "| Long lines: one `/logs?n=1000` on 1,000 lines of 64 KiB | " +
              " | ".join("after" if n == "ours" else before_label(n) for n, _ in figures) + " |",
              "|---|" + "---:|" * len(figures)]
    rows = [("peak RSS (VmHWM), KiB", lambda g: fmt(g.get("value"), 0)),
            ("kept lines, KiB", lambda g: fmt(g.get("kept_kib"), 0)),
            ("peak ÷ kept lines", lambda g: fmt(kib_ratio(g))),
            ("answer is the file", lambda g: "yes" if g.get("ok") else "no"),
            ("answer time, ms", lambda g: fmt(g.get("ms"), 0))]
    for label, cell in rows:
        lines.append(f"| {label} | " + " | ".join(cell(g) for _, g in figures) + " |")
    lines.append("")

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


def val_of(f, key):
    return f[key]["value"] if key in f else float("nan")


def kib_ratio(figure):
    return figure["value"] / figure["kept_kib"] if figure.get("kept_kib") else float("nan")


def server_label(name):
    return "this tree" if name == "ours" else ("the floor" if name == "floor" else f"commit {before_label(name)}")


# A request that needs no file waits for no file work, held or not.
HELD_LATENCY_MS = 20
# The threads of the example unit's TasksMax.
HELD_THREAD_BOUND = 64
# What a crowd may leave behind once it has gone, while one connection stays open.
CROWD_MARGIN_MIB = 2


def held_ms(value, timeout):
    """A latency of section i; one that reached the time allowed was never answered."""
    return f"> {fmt(timeout * 1e3, 0)}" if value >= timeout * 1e3 else fmt(value, 1)


# "Within a few percent": the soak's end beside its start.
SOAK_MARGIN = 1.05
# Ours ÷ the floor, CPU time per request, on every route.
FLOOR_RATIO = 1.2


def soak_ratio(f, name, field):
    figure = f.get(f"h.{name}", {})
    start, end = figure.get("start", {}).get(field), figure.get("end", {}).get(field)
    return end / start if start and end is not None and start > 0 and end >= 0 else float("nan")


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

    routes = [("/api/status", "status"), ("/logs?n=300", "logs"), ("/", "page")]
    wrk_load = f.get("a.load", {})
    first = f.get("a.status.ours", {})
    rounds = len(first.get("cpu_us_runs", []))
    lines += [f"## a. CPU time per request beside the floor and nginx (wrk -t2 -c32 -d5s, keep-alive, run log 1 MiB)", "",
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
    for route, name in routes + [("/x", "http")]:
        lines.append(f"| `{route}` | {fmt(val(f'a.{name}.bytes'), 0)} | {cpu_cell(f.get(f'a.{name}.ours', {}))} | "
                     f"{cpu_cell(f.get(f'a.{name}.floor', {}))} | {cpu_cell(f.get(f'a.{name}.nginx', {}))} | "
                     f"{fmt(cpu_ratio(f, name, 'ours', 'floor'))} | {fmt(cpu_ratio(f, name, 'ours', 'nginx'))} |")
    lines += ["", "Throughput of the same runs, for information (wrk and the server share the two cores, "
              "so requests per second mix in the load generator):", "",
              "| Route | ours req/s | ours p50 / p99 ms | floor req/s | floor p50 / p99 ms | nginx req/s | "
              "nginx p50 / p99 ms | ours ÷ nginx |",
              "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for route, name in routes + [("/x", "http")]:
        cells = []
        for server in ("ours", "floor", "nginx"):
            figure = f.get(f"a.{name}.{server}", {})
            cells.append(f"{fmt(figure.get('value'))} | {fmt(figure.get('p50'))} / {fmt(figure.get('p99'))}")
        lines.append(f"| `{route}` | {' | '.join(cells)} | {fmt(ratio(f'a.{name}.ours', f'a.{name}.nginx'))} |")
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
    idle_sides = [("ours", "d.idle")] + [(name, f"d.{name}") for name in befores if f"d.{name}.rss" in f]
    if len(idle_sides) > 1:
        lines += ["| Server | idle connections | VmRSS MiB | fresh `/api/status` p50 / p99 ms | "
                  "the same before them, p50 / p99 ms |", "|---|---:|---:|---:|---:|"]
        for name, key in idle_sides:
            rss, base = f.get(f"{key}.rss", {}), f.get(f"{key}.base", {})
            lines.append(f"| {server_label(name)} | {rss.get('held', 0)} | {fmt(mib(rss.get('value')), 1)} | "
                         f"{fmt(val_of(f, key + '.p50'), 3)} / {fmt(val_of(f, key + '.p99'), 3)} | "
                         f"{fmt(base.get('value'), 3)} / {fmt(base.get('p99'), 3)} |")
        lines.append("")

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

    stalled = [(name, f[f"f.{name}"]) for name in ["ours"] + befores if f"f.{name}" in f]
    if stalled:
        sample = stalled[0][1]
        sizes_of = sample.get("sizes", {})
        described = " and ".join(f"`{path}` ({fmt(size / 1048576)} MiB)" for path, size in sizes_of.items())
        lines += ["## f. Stalled clients", "",
                  f"A run log of 1,000 lines of 8 KiB and a fresh server; {sample.get('clients', 0)} clients ask, "
                  f"half each, for {described}, each socket's receive buffer set to "
                  f"{fmt(sample.get('rcvbuf', 4096) / 1024, 0)} KiB before connecting, and none reads a byte, so "
                  "the replies outgrow what the loopback buffers take. Once the server's RSS stops growing "
                  "(at most 60 s): its threads (`Threads:` of /proc/PID/status), peak RSS (VmHWM, set back just "
                  "before the clients connect) and RSS beside the bytes of the replies asked for, and 5 fresh "
                  "`GET /api/status` (220 lines of 8 KiB, each on a new connection, 10 s allowed; one not "
                  "answered counts as 10 s) beside the same just before. Then the stalled clients close and, "
                  "once the server settles again, its threads and RSS.", "",
                  "| Server | replies asked, MiB | settled after s | threads | VmHWM MiB | VmRSS MiB | "
                  "fresh `/api/status` median / max ms (answered) | the same before, median ms | "
                  "after closing: threads | after closing: VmRSS MiB |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for name, figure in stalled:
            held, after = figure.get("held", {}), figure.get("after", {})
            lat, base = figure.get("latency", {}), figure.get("latency_base", {})
            settled = fmt(held.get("waited"), 1) + ("" if held.get("settled") else " (not settled)")
            lines.append(f"| {server_label(name)} | {fmt(figure.get('asked_bytes', 0) / 1048576, 0)} | {settled} | "
                         f"{held.get('threads', 'n/a')} | {fmt(mib(held.get('hwm')), 1)} | {fmt(mib(held.get('rss')), 1)} | "
                         f"{fmt(lat.get('median'), 1)} / {fmt(lat.get('max'), 1)} ({lat.get('answered', 0)}/{lat.get('samples', 0)}) | "
                         f"{fmt(base.get('median'), 1)} | {after.get('threads', 'n/a')} | {fmt(mib(after.get('rss')), 1)} |")
        lines.append("")

    woken = [(name, f[f"g.{name}"]) for name in ["ours"] + befores + ["floor"] if f"g.{name}" in f]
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

    soaked = [(name, f[f"h.{name}"]) for name in ["ours"] + befores if f"h.{name}" in f]
    if soaked:
        lines += ["## h. Soak", "",
                  "A fresh server on a copy of the 1 MiB run log; wrk (-t2 -c16, a Lua script) asks for every "
                  f"route in turn ({', '.join(f'`{p}`' for p in soaked[0][1].get('paths', []))}) in runs of 10 s "
                  "until the count is reached, while beside it clients abort mid-reply (a reset after the first "
                  "bytes), stall (a 4 KiB receive buffer, a request, nothing read for 0.2 to 3 s, then close), "
                  "send refused requests (no Host, HTTP/2.5, an unknown transfer coding, a bad header name, "
                  "garbage) and check the status of each route, and the run log is renamed and written anew "
                  "every 2 s. RSS, open descriptors (/proc/PID/fd) and threads are read after a 5 s warm-up "
                  "of the same mix and at the end, each once the descriptors and threads stop changing. "
                  "`bench/run` soaks this tree with the count given (10^6 by default) and each earlier commit "
                  "with a fifth of it; `bench/soak [N]` soaks this tree alone.", "",
                  "| Server | requests | seconds | start: VmRSS KiB / fds / threads | end: VmRSS KiB / fds / threads | "
                  "end ÷ start, RSS | peak during: VmRSS KiB / fds / threads | wrong answers | rotations |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for name, figure in soaked:
            start, end, peak = figure.get("start", {}), figure.get("end", {}), figure.get("peak", {})
            side = figure.get("side", {})
            lines.append(f"| {server_label(name)} | {fmt(figure.get('value'), 0)} | {fmt(figure.get('seconds'), 0)} | "
                         f"{fmt(start.get('rss'), 0)} / {start.get('fds')} / {start.get('threads')} | "
                         f"{fmt(end.get('rss'), 0)} / {end.get('fds')} / {end.get('threads')} | "
                         f"{fmt(soak_ratio(f, name, 'rss'))} | {fmt(peak.get('rss'), 0)} / {peak.get('fds')} / "
                         f"{peak.get('threads')} | {side.get('wrong', 'n/a')} | {side.get('rotations', 'n/a')} |")
        lines.append("")
        for name, figure in soaked:
            side = figure.get("side", {})
            lines.append(f"- {server_label(name)}: wrk {fmt(figure.get('wrk_requests'), 0)} requests "
                         f"({figure.get('wrk_errors', 0)} socket errors), aborted {side.get('aborted', 0)}, "
                         f"stalled {side.get('stalled', 0)}, refused {side.get('refused', 0)}, checked "
                         f"{side.get('checked', 0)}, client errors {side.get('client_errors', 0)}"
                         + (f"; wrong: {'; '.join(figure.get('wrong', []))}" if figure.get("wrong") else ""))
        lines.append("")

    held = [(name, f[f"i.{name}"]) for name in ["ours"] + befores if f"i.{name}" in f]
    if held:
        sample = held[0][1]
        limit = fmt(sample.get("timeout", 5) * 1e3, 0)
        lines += ["## i. A request that needs no file beside held file work", "",
                  "A fresh server whose run log lies in a folder where every open(2) waits while a gate file "
                  "exists, as on a stalled network mount (the library of the end-to-end tests, "
                  "`tests/support/file_faults.cpp`, preloaded; the server opens its files without blocking, "
                  "so a named pipe would not hold it). For each K: the gate closes, K connections each send "
                  f"`GET {sample.get('path', '/logs?n=1')}` at once and wait; {fmt(sample.get('delay_ms'), 0)} ms "
                  "later `GET /x` and `OPTIONS * HTTP/1.1`, which need no file, go out at the same moment, each "
                  "on a fresh connection, timed from connecting to the whole answer "
                  f"({limit} ms allowed; one not answered counts as \"> {limit}\"). The gate stays shut "
                  f"until all K opens wait at it (at most {fmt(sample.get('hold_seconds', 1), 0)} s more), then "
                  "opens; the K answers are read, and the server's threads go back to their idle count before "
                  f"the next round. {sample.get('repeats', 3)} rounds per K. Threads: the most in /proc/PID/status "
                  "(sampled every 2 ms from the gate's closing until the K answers came); opens held: the "
                  "most waiting at the gate at once, and the fewest waiting when the two requests went out.", "",
                  "| Server | K | `GET /x` median / max ms | `OPTIONS *` median / max ms | threads at most (idle) | "
                  "opens held at once, most / at the probe, fewest | held requests answered after |",
                  "|---|---:|---:|---:|---:|---:|---:|"]
        for name, figure in held:
            timeout = figure.get("timeout", 5)
            for count, by in figure.get("counts", {}).items():
                cells = [f"{held_ms(by[probe]['median'], timeout)} / {held_ms(by[probe]['max'], timeout)}"
                         for probe in ("x", "options")]
                lines.append(f"| {server_label(name)} | {count} | {cells[0]} | {cells[1]} | "
                             f"{by.get('threads_peak')} ({figure.get('idle_threads')}) | {by.get('held_peak')} / "
                             f"{by.get('held_at_probe')} | {by.get('answered')}/{by.get('asked')} |")
        lines.append("")

    crowds = [(name, f[f"j.{name}"]) for name in ["ours"] + befores if f"j.{name}" in f]
    if crowds:
        sample = crowds[0][1]
        lines += ["## j. RSS after a crowd while one keep-alive connection stays open", "",
                  "A fresh server on a run log of 1,000 lines of 300 bytes. One keep-alive connection asks "
                  "`GET /api/status` once and then stays open and idle, as a monitor or an open browser tab "
                  f"does. Then {sample.get('clients')} clients at once each pipeline {sample.get('pipeline')} "
                  f"`GET {sample.get('path')}`, read all the answers and close. Once the server's RSS holds "
                  "still for a second (at most 10 s): its RSS with the kept connection still open, and again "
                  "once that connection closed too. The peak (VmHWM) is set back to the present RSS just "
                  "before the crowd.", "",
                  "| Server | VmRSS before MiB | VmHWM MiB | VmRSS after, one connection open, MiB | "
                  "after ÷ before | VmRSS after it closed MiB | threads at most | answers | crowd s |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for name, figure in crowds:
            before, after, closed = figure.get("before", {}), figure.get("after", {}), figure.get("closed", {})
            still = "" if figure.get("kept_open") else " (closed by the server)"
            unsettled = "" if after.get("settled") else " (not settled)"
            lines.append(f"| {server_label(name)} | {fmt(mib(before.get('rss')), 1)} | {fmt(mib(after.get('hwm')), 1)} | "
                         f"{fmt(mib(after.get('rss')), 1)}{still}{unsettled} | "
                         f"{fmt(after.get('rss', 0) / before['rss'] if before.get('rss') else float('nan'))} | "
                         f"{fmt(mib(closed.get('rss')), 1)} | {figure.get('threads_peak')} | "
                         f"{figure.get('answered')}/{figure.get('asked')} | {fmt(figure.get('seconds'), 1)} |")
        lines.append("")

    heads = [(name, f[f"k.{name}"]) for name in ["ours"] + befores if f"k.{name}" in f]
    if heads:
        sample = heads[0][1]
        lines += ["## k. Unfinished heads", "",
                  f"A fresh server; {sample.get('clients')} connections each send a request line, Host and "
                  f"well-formed header fields of 1,000 bytes each, {fmt(sample.get('head_bytes'), 0)} bytes in "
                  "all, within the limit of a head, and never the empty line that would end it. Once the "
                  "server's RSS holds still: its RSS above what it was before, per connection, and a fresh "
                  "`GET /api/status` meanwhile.", "",
                  "| Server | connections | VmRSS before MiB | VmRSS with the heads MiB | per connection KiB | "
                  "VmHWM MiB | fresh `/api/status` | VmRSS after they closed MiB |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|"]
        for name, figure in heads:
            unsettled = "" if figure.get("settled") else " (not settled)"
            lines.append(f"| {server_label(name)} | {figure.get('clients')} | {fmt(mib(figure.get('before')), 1)} | "
                         f"{fmt(mib(figure.get('during')), 1)}{unsettled} | {fmt(figure.get('value'), 1)} | "
                         f"{fmt(mib(figure.get('hwm')), 1)} | {figure.get('fresh_status')} | "
                         f"{fmt(mib(figure.get('closed')), 1)} |")
        lines.append("")
    lines += slow_reads.report_lines(f, befores)

    lines += heap_after_crowd.report(f, ["ours"] + befores, server_label, fmt)

    targets = []
    for route, name in routes + [("/x", "http")]:
        targets.append((f"CPU per request ÷ the floor's, `{route}`", cpu_ratio(f, name, "ours", "floor"),
                        f"≤ {FLOOR_RATIO}", lambda v: v <= FLOOR_RATIO))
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
        ("5,000 idle connections: RSS (MiB)", val("d.idle.rss") / 1024, "≤ 12", lambda v: v <= 12),
        ("5,000 idle connections: p99 fresh `/api/status` (ms)", val("d.idle.p99"), "≤ 5", lambda v: v <= 5),
        ("idle wake-ups: context switches in 10 idle seconds", val("g.ours"), "0", lambda v: v == 0),
    ]
    if "h.ours" in f:
        count = fmt(f["h.ours"].get("value"), 0)
        for field, label in (("rss", "RSS"), ("fds", "open descriptors"), ("threads", "threads")):
            targets.append((f"soak of {count} requests: {label} at the end ÷ at the start",
                            soak_ratio(f, "ours", field), f"≤ {SOAK_MARGIN}", lambda v: v <= SOAK_MARGIN))
        targets.append((f"soak of {count} requests: answers not as expected",
                        float(f["h.ours"].get("side", {}).get("wrong", float("nan"))), "0", lambda v: v == 0))
    held_ours = f.get("i.ours", {})
    for count, by in held_ours.get("counts", {}).items():
        worst = max(by["x"]["max"], by["options"]["max"])
        targets.append((f"`GET /x` and `OPTIONS *` beside {count} requests held inside file work: the slowest "
                        f"of {held_ours.get('repeats', 3)} rounds (ms)", worst, f"≤ {HELD_LATENCY_MS}",
                        lambda v: v <= HELD_LATENCY_MS))
    if held_ours.get("counts"):
        peak = max(by["threads_peak"] for by in held_ours["counts"].values())
        targets.append(("threads at most, with requests held inside file work", float(peak),
                        f"≤ {HELD_THREAD_BOUND}", lambda v: v <= HELD_THREAD_BOUND))
    if "k.ours" in f:
        targets.append((f"{f['k.ours'].get('clients')} unfinished heads of 1 MiB: VmRSS per connection (KiB)",
                        val("k.ours"), "≤ 16", lambda v: v <= 16))
    crowd = f.get("j.ours", {})
    if crowd.get("before", {}).get("rss", -1) >= 0:
        targets.append((f"VmRSS after {crowd.get('clients')} clients, one keep-alive connection open, above "
                        "VmRSS before them (MiB)", (crowd["after"]["rss"] - crowd["before"]["rss"]) / 1024,
                        f"≤ {CROWD_MARGIN_MIB}", lambda v: v <= CROWD_MARGIN_MIB))
    targets += slow_reads.targets(f)
    targets += heap_after_crowd.targets(f)
    lines += one_host.report_lines(f, ["ours"] + befores, server_label, fmt)
    targets += one_host.targets(f)
    lines += ["## Targets", "", "| Figure | Value | Target | Met |", "|---|---:|---|---|"]
    for label, value, target, test in targets:
        met = "n/a" if value != value else ("yes" if test(value) else "**no**")
        lines.append(f"| {label} | {fmt(value)} | {target} | {met} |")
    lines.append("")

    lines += replies.report(f, befores)

    if befores:
        lines += before_and_after(f, befores, routes)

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
    command("heads", cmd_heads, port, pid, results, key, (("--clients",), {"type": int, "default": 200}),
            (("--head-bytes",), {"type": int, "default": 1 << 20}), (("--line-bytes",), {"type": int, "default": 1000}),
            (("--timeout",), {"type": float, "default": 30}), (("--settle-seconds",), {"type": float, "default": 30}),
            (("--max-seconds",), {"type": float, "default": 300}))
    command("stalled", cmd_stalled, port, pid, results, key, (("--paths",), {"required": True}),
            (("--each",), {"type": int, "default": 200}), (("--rcvbuf",), {"type": int, "default": 4096}),
            (("--samples",), {"type": int, "default": 5}), (("--timeout",), {"type": float, "default": 10}),
            (("--settle-seconds",), {"type": float, "default": 60}),
            (("--max-seconds",), {"type": float, "default": 120}))
    command("wakeups", cmd_wakeups, results, key, (("--servers",), {"required": True}),
            (("--seconds",), {"type": float, "default": 10}), (("--settle",), {"type": float, "default": 0.5}))
    command("soak", cmd_soak, port, pid, results, key, (("--log",), {"required": True}),
            (("--scratch",), {"required": True}), (("--requests",), {"type": int, "default": 1000000}),
            (("--max-seconds",), {"type": float, "default": 900}), (("--segment",), {"type": int, "default": 10}),
            (("--warmup",), {"type": int, "default": 5}), (("--threads",), {"type": int, "default": 2}),
            (("--connections",), {"type": int, "default": 16}),
            (("--stall-seconds",), {"type": float, "default": 3}),
            (("--rotate-every",), {"type": float, "default": 2}))
    command("note", cmd_note, results, key, (("--text",), {"required": True}))
    command("held-burst", cmd_held_burst, port, pid, results, key, (("--gate",), {"required": True}),
            (("--control",), {"required": True}), (("--counts",), {"default": "5,20,61"}),
            (("--repeats",), {"type": int, "default": 3}), (("--path",), {"default": "/logs?n=1"}),
            (("--delay",), {"type": float, "default": 0.02}), (("--timeout",), {"type": float, "default": 5}),
            (("--hold-seconds",), {"type": float, "default": 1}))
    command("crowd", cmd_crowd, port, pid, results, key, (("--clients",), {"type": int, "default": 150}),
            (("--pipeline",), {"type": int, "default": 4}), (("--path",), {"default": "/logs?n=1000"}),
            (("--timeout",), {"type": float, "default": 10}), (("--settle-seconds",), {"type": float, "default": 10}),
            (("--max-seconds",), {"type": float, "default": 60}))
    heap_after_crowd.add_commands(command, record, port, pid, results, key)
    command("long-lines", cmd_long_lines, port, pid, results, key, (("--file",), {"required": True}))
    slow_reads.add_commands(command, port, pid, results, key)
    command("micro", cmd_micro, results, (("--json",), {"required": True, "nargs": "+"}),
            (("--key",), {"default": "micro"}))
    one_host.add_commands(command, port, pid, results, key)
    replies.add_commands(lambda name, _handler, *options: command(
        name, lambda args: replies.cmd_instructions(args, record), *options))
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
