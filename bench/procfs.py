"""What a server process holds and spends, read from /proc: status fields, descriptors, CPU
ticks and threads, and the waits until its memory and threads hold still, each with its own
measure of still; and the descriptors this process may hold."""

import os
import resource
import threading
import time


def proc_status_kib(pid, field):
    with open(f"/proc/{pid}/status", encoding="utf-8") as source:
        for line in source:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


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


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name, which may hold blanks and ")"."""
    with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as source:
        return source.read().rsplit(")", 1)[1].split()


def alive(pid):
    """True while the process runs: neither gone nor a zombie waiting for its parent."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as source:
            return source.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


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


def raise_own_descriptors(wanted):
    """This process may hold `wanted` descriptors; as root it may raise its hard limit too."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= wanted:
        return
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, max(hard, wanted)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
