"""A small HTTP client for the measurements, every address on 127.0.0.1: one request on a fresh
connection, answers read one by one off a kept connection, timed exchanges and series of them;
and the commands with which bench/run finds a free port, waits for a server and fetches a body."""

import socket
import sys
import threading
import time
from pathlib import Path

from results_file import record

HOST = "127.0.0.1"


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


def fresh_request(port, path, timeout):
    """Milliseconds from connecting to the whole answer of one request on a fresh connection,
    its status and the whole answer; (None, 0, b"") when it is not answered within `timeout`
    seconds."""
    started = time.monotonic()
    deadline = started + timeout
    try:
        with socket.create_connection((HOST, port), timeout=timeout) as conn:
            conn.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode())
            raw = b""
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, 0, b""
                conn.settimeout(left)
                chunk = conn.recv(1 << 16)
                if not chunk:
                    break
                raw += chunk
    except OSError:
        return None, 0, b""
    try:
        status = int(raw.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return None, 0, b""
    return (time.monotonic() - started) * 1e3, status, raw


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


def run_clients(client, count, deadline):
    """Runs client(i) for i in range(count), each on a thread of its own, all at once, and waits
    for them until the monotonic `deadline` (a second at least); the seconds that took."""
    started = time.monotonic()
    crowd = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(count)]
    for thread in crowd:
        thread.start()
    for thread in crowd:
        thread.join(timeout=max(1, deadline - time.monotonic()))
    return time.monotonic() - started


def free_port():
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def cmd_free_port(_args):
    print(free_port())
    return 0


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


def add_commands(command, port, pid, results, key):
    path = (("--path",), {"required": True})
    command("free-port", cmd_free_port)
    command("wait-ready", cmd_wait_ready, port, (("--timeout",), {"type": float, "default": 5.0}))
    command("fetch", cmd_fetch, port, path, (("--out",), {"required": True}), (("--results",), {}),
            (("--key",), {}))
