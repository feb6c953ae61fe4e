"""Section m of bench/run, its first part: a crowd of one host that holds every descriptor the
server may have, heads sent at one byte a second or idle keep-alive connections, opened again as
fast as the server closes them, in processes of their own; a fresh client asks meanwhile. Every
address is 127.0.0.1, and every loop is bounded in count and in time."""

import json
import os
import resource
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

from http_client import HOST, fresh_request
from procfs import alive, fd_count, proc_count, raise_own_descriptors
from results_file import record

# The goal: a fresh client is answered within this while, in every round.
FRESH_GOAL_MS = 1000
# A head sent at one byte a second that never ends within a run.
SLOW_HEAD = (b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\nX-Slow: "
             + b"s" * 4096)
IDLE_REQUEST = b"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


class Crowd:
    """`count` connections to `port` kept open all the time: each one that the server closes,
    or that fails to connect, is opened again at once. `kind` "slow" sends a head that never
    ends at one byte a second; "idle" asks one request, reads its answer and then waits."""

    def __init__(self, port, kind, count):
        self.port, self.kind, self.count = port, kind, count
        self.selector = selectors.EpollSelector()
        self.sent = {}  # socket -> bytes of the head sent, for slow heads
        self.connected = set()
        self.closed_by_server = 0
        self.connects = 0
        self.failed_connects = 0
        self.peak_connected = 0

    def open_one(self):
        try:
            conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        except OSError:
            self.failed_connects += 1
            return False
        conn.setblocking(False)
        self.connects += 1
        if conn.connect_ex((HOST, self.port)) not in (0, 115):  # EINPROGRESS
            conn.close()
            self.failed_connects += 1
            return False
        self.selector.register(conn, selectors.EVENT_WRITE, "connecting")
        return True

    def drop(self, conn, by_server):
        self.selector.unregister(conn)
        self.connected.discard(conn)
        self.sent.pop(conn, None)
        conn.close()
        if by_server:
            self.closed_by_server += 1

    def on_event(self, conn, state):
        if state == "connecting":
            if conn.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                self.drop(conn, False)
                self.failed_connects += 1
                return
            self.connected.add(conn)
            self.peak_connected = max(self.peak_connected, len(self.connected))
            self.selector.modify(conn, selectors.EVENT_READ, "open")
            if self.kind == "idle":
                try:
                    conn.send(IDLE_REQUEST)
                except OSError:
                    self.drop(conn, True)
            else:
                self.sent[conn] = 0
                self.send_byte(conn)
            return
        try:
            data = conn.recv(1 << 16)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self.drop(conn, True)

    def send_byte(self, conn):
        at = self.sent[conn]
        if at >= len(SLOW_HEAD):
            return
        try:
            if conn.send(SLOW_HEAD[at:at + 1]) == 1:
                self.sent[conn] = at + 1
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            self.drop(conn, True)

    def run(self, stop):
        for _ in range(self.count):
            self.open_one()
        next_byte = time.monotonic() + 1.0
        while not stop():
            for key, _ in self.selector.select(timeout=0.05):
                self.on_event(key.fileobj, key.data)
            # Whatever was closed is opened again, so that the crowd stays at its count.
            missing = self.count - len(self.selector.get_map())
            for _ in range(missing):
                self.open_one()
            if self.kind == "slow" and time.monotonic() >= next_byte:
                next_byte += 1.0
                for conn in list(self.sent):
                    self.send_byte(conn)

    def stats(self):
        return {"connected": len(self.connected), "peak_connected": self.peak_connected,
                "closed_by_server": self.closed_by_server, "connects": self.connects,
                "failed_connects": self.failed_connects}


# Descriptors a crowd process keeps for itself beside its connections.
CROWD_SPARE_DESCRIPTORS = 256


def cmd_crowd_hold(args):
    """A part of the crowd, as a process of its own so that the fresh client's timing does not
    share an interpreter with it; runs until SIGTERM and then writes its counts to --stats."""
    raise_own_descriptors(args.count + CROWD_SPARE_DESCRIPTORS)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    crowd = Crowd(args.port, args.kind, args.count)
    crowd.run(lambda: bool(stopping))
    Path(args.stats).write_text(json.dumps(crowd.stats()), encoding="utf-8")
    return 0


def wait_for_table(pid, limit, max_seconds):
    """Waits until the server holds descriptors up to its limit, or its count stops rising;
    (seconds waited, descriptors then)."""
    started = time.monotonic()
    last, still_since = -1, time.monotonic()
    while time.monotonic() - started < max_seconds:
        now = fd_count(pid)
        if now >= limit - 1:
            return time.monotonic() - started, now
        if now != last:
            last, still_since = now, time.monotonic()
        elif time.monotonic() - still_since > 5 and now > limit // 2:
            break
        time.sleep(0.1)
    return time.monotonic() - started, fd_count(pid)


def cmd_crowd_fresh(args):
    """A crowd of `--crowd` connections of one kind holds the server at a descriptor limit of
    `--limit`, opening again whatever the server closes; meanwhile a fresh client asks for
    `--path` once a second, `--rounds` times."""
    raise_own_descriptors(256)
    # Lowered, or raised up to the hard limit the server has: raising that takes a capability.
    limit = min(args.limit, resource.prlimit(args.pid, resource.RLIMIT_NOFILE)[1])
    resource.prlimit(args.pid, resource.RLIMIT_NOFILE, (limit, limit))
    rss_before = proc_count(args.pid, "VmRSS")
    # As many processes as this machine's hard descriptor limit asks for.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    each = max(1, min(args.crowd, hard - CROWD_SPARE_DESCRIPTORS))
    parts = [min(each, args.crowd - at) for at in range(0, args.crowd, each)]
    stats_paths = [f"{args.results}.crowd-{os.getpid()}-{i}.json" for i in range(len(parts))]
    holders = [subprocess.Popen([sys.executable, str(Path(__file__).with_name("bench.py")), "crowd-hold",
                                 "--port", str(args.port), "--kind", args.kind, "--count", str(count),
                                 "--stats", path])
               for count, path in zip(parts, stats_paths)]
    rounds = []
    try:
        filled_after, fds_full = wait_for_table(args.pid, limit, args.fill_seconds)
        for _ in range(args.rounds):
            time.sleep(args.interval)
            fds = fd_count(args.pid)
            ms, status, raw = fresh_request(args.port, args.path, args.timeout)
            # A status read while no descriptor was left for its files tells of no connector.
            rounds.append({"ms": ms, "status": status, "fds": fds, "running": b'"running":true' in raw})
        rss_during = proc_count(args.pid, "VmRSS")
        hwm = proc_count(args.pid, "VmHWM")
    finally:
        for holder in holders:
            holder.send_signal(signal.SIGTERM)
        for holder in holders:
            try:
                holder.wait(timeout=60)
            except subprocess.TimeoutExpired:
                holder.kill()
                holder.wait()
    crowd = {"processes": len(holders), "exited_early": sum(1 for h in holders if h.returncode != 0)}
    for path in stats_paths:
        try:
            for name, value in json.loads(Path(path).read_text(encoding="utf-8")).items():
                crowd[name] = crowd.get(name, 0) + value
            os.unlink(path)
        except (OSError, ValueError):
            crowd["exited_early"] = crowd["exited_early"] + 1
    # The server lets the crowd's connections go in its own time.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and fd_count(args.pid) > 32:
        time.sleep(0.1)
    answered = [r["ms"] for r in rounds if r["ms"] is not None and r["status"] == 200]
    within = sum(1 for ms in answered if ms <= FRESH_GOAL_MS)
    running = sum(1 for r in rounds if r["running"])
    counted = answered + [args.timeout * 1e3] * (len(rounds) - len(answered))
    record(args.results, args.key, within, rounds=len(rounds), answered=len(answered), kind=args.kind,
           crowd_size=args.crowd, limit=limit, filled_after=filled_after, fds_full=fds_full,
           fds_at_probes=[r["fds"] for r in rounds], timeout_ms=args.timeout * 1e3,
           median_ms=statistics.median(counted) if counted else None,
           max_ms=max(counted) if counted else None, crowd=crowd, rss_before=rss_before,
           rss_during=rss_during, hwm=hwm, alive=alive(args.pid), running=running)
    print(f"  {args.key}: {len(answered)}/{len(rounds)} fresh {args.path} answered, {within} within "
          f"{FRESH_GOAL_MS} ms (median {statistics.median(counted) if counted else float('nan'):.1f} ms, "
          f"max {max(counted) if counted else float('nan'):.1f} ms), {running} showing the connector running; "
          f"{args.crowd} {args.kind} connections, "
          f"server at {fds_full} of {limit} descriptors after {filled_after:.1f}s; crowd {crowd}; "
          f"VmRSS {rss_before} -> {rss_during} KiB", flush=True)
    return 0


def add_commands(command, port, pid, results, key):
    command("crowd-hold", cmd_crowd_hold, port, (("--kind",), {"choices": ["slow", "idle"], "required": True}),
            (("--count",), {"type": int, "default": 20000}), (("--stats",), {"required": True}))
    command("crowd-fresh", cmd_crowd_fresh, port, pid, results, key,
            (("--kind",), {"choices": ["slow", "idle"], "required": True}),
            (("--crowd",), {"type": int, "default": 20000}), (("--limit",), {"type": int, "default": 16384}),
            (("--rounds",), {"type": int, "default": 11}), (("--interval",), {"type": float, "default": 1.0}),
            (("--timeout",), {"type": float, "default": 3.0}), (("--path",), {"default": "/api/status"}),
            (("--fill-seconds",), {"type": float, "default": 60}))
