"""Section m of bench/run, its second part: request lines of a megabyte from many connections at
once, which would hold the server's memory, the server in a memory cgroup where the machine has
one; whether it lives, its peak memory and a fresh request meanwhile. Every address is 127.0.0.1,
and every loop is bounded in count and in time."""

import os
import selectors
import socket
import time
from pathlib import Path

from http_client import HOST, fresh_request
from procfs import alive, proc_count, raise_own_descriptors
from results_file import record


class MemoryCgroup:
    """A memory cgroup below the one this process is in, with a limit and no swap: cgroup v2
    where the memory controller is there, else v1; None from make() where neither can be made."""

    def __init__(self, path, version):
        self.path, self.version = Path(path), version

    @staticmethod
    def make(name, limit_bytes):
        own = Path("/proc/self/cgroup").read_text(encoding="utf-8").splitlines()
        root = Path("/sys/fs/cgroup")
        places = []
        controllers = root / "cgroup.controllers"
        if controllers.exists() and "memory" in controllers.read_text(encoding="utf-8").split():
            below = next((line.split(":", 2)[2] for line in own if line.startswith("0::")), "/")
            places.append((root / below.lstrip("/") / name, 2))
        below = next((line.split(":", 2)[2] for line in own if line.split(":")[1:2] == ["memory"]), None)
        if below is not None and (root / "memory").is_dir():
            places.append((root / "memory" / below.lstrip("/") / name, 1))
        for path, version in places:
            try:
                path.mkdir()
            except OSError:
                continue
            group = MemoryCgroup(path, version)
            try:
                if version == 2:
                    group.write("memory.max", limit_bytes)
                    if (path / "memory.swap.max").exists():
                        group.write("memory.swap.max", 0)
                else:
                    group.write("memory.limit_in_bytes", limit_bytes)
                    if (path / "memory.memsw.limit_in_bytes").exists():
                        group.write("memory.memsw.limit_in_bytes", limit_bytes)
                return group
            except OSError:
                group.remove()
        return None

    def write(self, name, value):
        (self.path / name).write_text(f"{value}\n", encoding="utf-8")

    def read(self, name):
        try:
            return (self.path / name).read_text(encoding="utf-8")
        except OSError:
            return ""

    def add(self, pid):
        self.write("cgroup.procs", pid)

    def peak_bytes(self):
        text = self.read("memory.peak" if self.version == 2 else "memory.max_usage_in_bytes").strip()
        return int(text) if text.isdigit() else -1

    def oom_kills(self):
        name = "memory.events" if self.version == 2 else "memory.oom_control"
        for line in self.read(name).splitlines():
            if line.startswith("oom_kill "):
                return int(line.split()[1])
        return -1

    def leave(self, pid):
        """Moves `pid`, if it still runs, back to the cgroup above."""
        try:
            (self.path.parent / "cgroup.procs").write_text(f"{pid}\n", encoding="utf-8")
        except OSError:
            pass

    def remove(self):
        for _ in range(50):
            try:
                self.path.rmdir()
                return
            except OSError:
                time.sleep(0.1)


def send_lines(port, clients, line, max_seconds):
    """`clients` connections, each sending `line` as fast as the server takes it, all at once;
    (seconds until each has sent it whole or was ended, the selector, and per connection the
    bytes sent, the reply and whether the server ended it)."""
    selector = selectors.EpollSelector()
    state = {}
    for _ in range(clients):
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        conn.setblocking(False)
        if conn.connect_ex((HOST, port)) not in (0, 115):  # EINPROGRESS
            conn.close()
            continue
        state[conn] = {"sent": 0, "reply": b"", "ended": False, "done": False}
        selector.register(conn, selectors.EVENT_READ | selectors.EVENT_WRITE)
    started = time.monotonic()
    sending = len(state)
    while sending > 0 and time.monotonic() - started < max_seconds:
        for key, events in selector.select(timeout=0.1):
            conn, s = key.fileobj, state[key.fileobj]
            if events & selectors.EVENT_READ:
                try:
                    chunk = conn.recv(1 << 16)
                    s["reply"] += chunk
                    s["ended"] = s["ended"] or not chunk
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    s["ended"] = True
            if events & selectors.EVENT_WRITE and not s["ended"] and s["sent"] < len(line):
                try:
                    s["sent"] += conn.send(line[s["sent"]:s["sent"] + (1 << 16)])
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    s["ended"] = True
            if s["ended"]:
                selector.unregister(conn)
            elif s["sent"] >= len(line) and key.events & selectors.EVENT_WRITE:
                selector.modify(conn, selectors.EVENT_READ)
            if not s["done"] and (s["ended"] or s["sent"] >= len(line)):
                s["done"] = True
                sending -= 1
    return time.monotonic() - started, selector, state


def cmd_crowd_lines(args):
    """`--clients` connections each send "GET /" and then bytes without a line feed, up to
    `--line-bytes` in all, at once; the server in a memory cgroup of `--memory-mib` where one can
    be made. Once they have sent (or the server has refused or lost them) and its memory holds
    still: whether it lives, its peak memory, and a fresh request meanwhile."""
    raise_own_descriptors(args.clients + 1024)
    group = MemoryCgroup.make(f"cfs-bench-{os.getpid()}", args.memory_mib << 20) if args.memory_mib else None
    if group:
        group.add(args.pid)
    line = b"GET /" + b"a" * (args.line_bytes - 5)
    rss_before = proc_count(args.pid, "VmRSS")
    try:
        seconds, selector, state = send_lines(args.port, args.clients, line, args.max_seconds)
        # What was sent may still be on its way in: wait until the memory holds still.
        samples = []
        deadline = time.monotonic() + args.settle_seconds
        while time.monotonic() < deadline and alive(args.pid):
            samples.append(proc_count(args.pid, "VmRSS"))
            if len(samples) >= 5 and max(samples[-5:]) - min(samples[-5:]) <= 1024:
                break
            time.sleep(0.2)
        lives = alive(args.pid)
        rss_during = proc_count(args.pid, "VmRSS")
        hwm = proc_count(args.pid, "VmHWM")
        fresh_ms, fresh_status, _ = fresh_request(args.port, "/api/status", args.timeout) if lives else (None, 0, b"")
        # Replies that came while the memory settled.
        for conn, s in state.items():
            try:
                conn.setblocking(False)
                while True:
                    chunk = conn.recv(1 << 16)
                    if not chunk:
                        s["ended"] = True
                        break
                    s["reply"] += chunk
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                s["ended"] = True
        refused = sum(1 for s in state.values() if s["reply"].startswith(b"HTTP/1.1 431 "))
        other_replies = sum(1 for s in state.values() if s["reply"] and not s["reply"].startswith(b"HTTP/1.1 431 "))
        ended = sum(1 for s in state.values() if s["ended"] and not s["reply"])
        whole = sum(1 for s in state.values() if s["sent"] >= len(line))
        peak = group.peak_bytes() if group else -1
        oom_kills = group.oom_kills() if group else -1
        for conn in state:
            conn.close()
        selector.close()
    finally:
        if group:
            group.leave(args.pid)
            group.remove()
    record(args.results, args.key, 1 if lives else 0, clients=args.clients, line_bytes=args.line_bytes,
           connected=len(state), sent_whole=whole, seconds=seconds, refused=refused,
           other_replies=other_replies, ended_silently=ended, rss_before=rss_before, rss_during=rss_during,
           hwm=hwm, fresh_ms=fresh_ms, fresh_status=fresh_status,
           cgroup=f"v{group.version}" if group else "none", memory_mib=args.memory_mib if group else None,
           cgroup_peak=peak, oom_kills=oom_kills)
    print(f"  {args.key}: {'lives' if lives else 'DIED'}; {len(state)} connections, {whole} sent the whole "
          f"{args.line_bytes:,} bytes in {seconds:.1f}s; {refused} refused with 431, {ended} ended without a "
          f"reply; VmRSS {rss_before} -> {rss_during} KiB, VmHWM {hwm} KiB; cgroup "
          f"{'v' + str(group.version) if group else 'none'} peak {peak} bytes, OOM kills {oom_kills}; "
          f"fresh /api/status {fresh_status} in {fresh_ms} ms", flush=True)
    return 0


def add_commands(command, port, pid, results, key):
    command("crowd-lines", cmd_crowd_lines, port, pid, results, key,
            (("--clients",), {"type": int, "default": 1448}), (("--line-bytes",), {"type": int, "default": 1000000}),
            (("--memory-mib",), {"type": int, "default": 512}), (("--timeout",), {"type": float, "default": 5}),
            (("--max-seconds",), {"type": float, "default": 120}),
            (("--settle-seconds",), {"type": float, "default": 20}))
