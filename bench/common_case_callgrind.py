"""Section m of bench/run, its third part: what the common case costs, the instructions the
server runs per request under callgrind, on a kept connection and on fresh ones."""

import json
import os
import socket
import subprocess
import time
from pathlib import Path

from http_client import HOST, free_port, fresh_request
from results_file import record


def read_response(conn, buffered):
    """Reads one response from `conn` after the bytes `buffered`; the bytes left after it."""
    while b"\r\n\r\n" not in buffered:
        chunk = conn.recv(1 << 16)
        if not chunk:
            raise OSError("connection ended mid-response")
        buffered += chunk
    head, rest = buffered.split(b"\r\n\r\n", 1)
    fields = {line.split(b":", 1)[0].strip().lower(): line.split(b":", 1)[1].strip()
              for line in head.split(b"\r\n")[1:] if b":" in line}

    def more(data):
        chunk = conn.recv(1 << 16)
        if not chunk:
            raise OSError("connection ended mid-body")
        return data + chunk

    if fields.get(b"transfer-encoding") == b"chunked":
        while True:
            while b"\r\n" not in rest:
                rest = more(rest)
            size_line, rest = rest.split(b"\r\n", 1)
            size = int(size_line, 16)
            while len(rest) < size + 2:
                rest = more(rest)
            rest = rest[size + 2:]
            if size == 0:
                return rest
    length = int(fields.get(b"content-length", b"0"))
    while len(rest) < length:
        rest = more(rest)
    return rest[length:]


def ask(port, path, count, fresh):
    """`count` requests for `path`, one after another: on one keep-alive connection, or each on a
    fresh connection that the server closes."""
    request = f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n{'Connection: close' + chr(13) + chr(10) if fresh else ''}\r\n"
    if fresh:
        for _ in range(count):
            with socket.create_connection((HOST, port), timeout=60) as conn:
                conn.sendall(request.encode())
                while conn.recv(1 << 16):
                    pass
        return
    with socket.create_connection((HOST, port), timeout=60) as conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        left = b""
        for _ in range(count):
            conn.sendall(request.encode())
            left = read_response(conn, left)


def callgrind_per_request(binary, server_args, path, count, fresh, scratch):
    """Instructions the server runs per request under callgrind, counted from a zeroed counter
    after a warm-up of the same requests; None when valgrind cannot be run."""
    port = free_port()
    out = Path(scratch) / f"callgrind-{os.getpid()}-{port}"
    try:
        server = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", binary,
                                   "-listen", f"{HOST}:{port}", *server_args],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        return None
    try:
        deadline = time.monotonic() + 60
        while fresh_request(port, "/x", 5)[1] != 404:
            if time.monotonic() > deadline or server.poll() is not None:
                return None
            time.sleep(0.2)
        ask(port, path, 50, fresh)
        subprocess.run(["callgrind_control", "-z", str(server.pid)], capture_output=True, timeout=120, check=True)
        ask(port, path, count, fresh)
        subprocess.run(["callgrind_control", "-d", str(server.pid)], capture_output=True, timeout=120, check=True)
    finally:
        server.terminate()
        server.wait(timeout=120)
    dumps = sorted(out.parent.glob(out.name + ".*"), key=lambda p: int(p.suffix[1:]))
    total = None
    if dumps:
        for line in dumps[-1].read_text(encoding="utf-8").splitlines():
            if line.startswith("totals:"):
                total = int(line.split()[1])
    for dump in list(dumps) + [out]:
        dump.unlink(missing_ok=True)
    return total / count if total is not None else None


def cmd_callgrind(args):
    """Instructions per request of the common case, for each kind of request listed."""
    server_args = json.loads(args.server_args)
    figures = {}
    for kind in args.kinds.split(","):
        path, fresh = {"x": ("/x", False), "x-fresh": ("/x", True), "status": ("/api/status", False)}[kind]
        figures[kind] = callgrind_per_request(args.bin, server_args, path, args.requests, fresh, args.scratch)
        print(f"  {args.key}.{kind}: {figures[kind]} instructions per request over {args.requests}", flush=True)
    record(args.results, args.key, figures, requests=args.requests)
    return 0


def add_commands(command, port, pid, results, key):
    command("crowd-callgrind", cmd_callgrind, results, key, (("--bin",), {"required": True}),
            (("--server-args",), {"required": True}), (("--scratch",), {"required": True}),
            (("--kinds",), {"default": "x,x-fresh,status"}), (("--requests",), {"type": int, "default": 2000}))
