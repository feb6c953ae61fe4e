"""RSS after a crowd, beside connections that stay: one that sent half a head, a client that reads
nothing of a long reply, or a thousand idle keep-alive connections; and RSS after a crowd of idle
connections that came and went: section stay of bench/run, its part of the report and its targets.
Every loop is bounded in count and in time, every address is 127.0.0.1."""

import resource
import socket
import threading
import time
from pathlib import Path

from http_client import HOST, run_clients
from procfs import proc_count
from report_format import fmt, mib, server_label
from results_file import record

# What a crowd may leave behind, and how soon after it has gone.
MARGIN_MIB = 4
WITHIN_SECONDS = 1.0
STAYERS = ("none", "head", "slow", "idle")
STAYER_TEXT = {"none": "nothing", "head": "one half-sent head", "slow": "one client that reads nothing",
               "idle": "{count:,} idle keep-alive connections"}
# The final chunk of a chunked reply; the bodies measured hold no CR.
LAST_CHUNK = b"\r\n0\r\n\r\n"


def settled_rss(pid, max_seconds, step=0.1, window=5):
    """The server's RSS once it has held still over `window` samples, or after max_seconds."""
    samples = []
    deadline = time.monotonic() + max_seconds
    while time.monotonic() < deadline:
        samples.append(proc_count(pid, "VmRSS"))
        if len(samples) >= window and len(set(samples[-window:])) == 1:
            break
        time.sleep(step)
    return samples[-1]


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, wanted), hard))


def ask_once(conn, timeout):
    """GET /x on `conn`, its short 404 read whole; the connection then stays open and idle."""
    conn.settimeout(timeout)
    conn.sendall(f"GET /x HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
    reply = b""
    while not reply.endswith(b"404 page not found\n"):
        chunk = conn.recv(4096)
        if not chunk:
            raise EOFError("closed before the answer")
        reply += chunk


def open_stayers(args):
    """The connections that stay while the crowd comes and goes."""
    stayers = []
    if args.stay == "head":
        conn = socket.create_connection((HOST, args.port), timeout=args.timeout)
        conn.sendall(f"GET / HTTP/1.1\r\nHost: {HOST}\r\n".encode())
        stayers.append(conn)
    elif args.stay == "slow":
        conn = socket.socket()
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        conn.settimeout(args.timeout)
        conn.connect((HOST, args.port))
        conn.sendall(f"GET {args.path} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode() * args.pipeline)
        stayers.append(conn)
    elif args.stay == "idle":
        raise_descriptor_limit(args.idle + 512)
        for _ in range(args.idle):
            conn = socket.create_connection((HOST, args.port), timeout=args.timeout)
            ask_once(conn, args.timeout)
            stayers.append(conn)
    return stayers


def still_open(conn):
    """Whether the server has left the connection open, without waiting."""
    conn.setblocking(False)
    try:
        return conn.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        conn.setblocking(True)


def watch_after(pid, before, seconds):
    """Samples the RSS for `seconds` after a crowd left: (RSS at WITHIN_SECONDS, at the end,
    seconds until it was within the margin of `before` or None)."""
    started = time.monotonic()
    at_within = back_after = None
    last = proc_count(pid, "VmRSS")
    while True:
        now = time.monotonic() - started
        last = proc_count(pid, "VmRSS")
        if back_after is None and 0 <= last <= before + MARGIN_MIB * 1024:
            back_after = now
        if at_within is None and now >= WITHIN_SECONDS:
            at_within = last
        if now >= seconds:
            return at_within, last, back_after
        time.sleep(0.02)


def cmd_crowd_beside(args):
    """A fresh server: the stayers, then a crowd of clients each pipelining large answers, read
    through small receive buffers so that the server holds them; the RSS before, at the peak, a
    second after the crowd has gone and some seconds after."""
    deadline = time.monotonic() + args.max_seconds
    stayers = open_stayers(args)
    try:
        before = settled_rss(args.pid, 5)
        Path(f"/proc/{args.pid}/clear_refs").write_text("5")
        barrier = threading.Barrier(args.clients)
        answered = [0] * args.clients
        request = f"GET {args.path} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode() * args.pipeline

        def client(i):
            try:
                barrier.wait(timeout=30)
                with socket.socket() as conn:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
                    conn.settimeout(args.timeout)
                    conn.connect((HOST, args.port))
                    conn.sendall(request)
                    tail = b""
                    while answered[i] < args.pipeline and time.monotonic() < deadline:
                        chunk = conn.recv(1 << 18)
                        if not chunk:
                            break
                        seen = tail + chunk
                        answered[i] += seen.count(LAST_CHUNK)
                        tail = seen[-(len(LAST_CHUNK) - 1):]
            except (OSError, threading.BrokenBarrierError):
                pass

        seconds = run_clients(client, args.clients, deadline)
        peak = proc_count(args.pid, "VmHWM")
        at_within, at_end, back_after = watch_after(args.pid, before, args.watch_seconds)
        stayed = all(still_open(conn) for conn in stayers)
    finally:
        for conn in stayers:
            conn.close()
    record(args.results, args.key, at_within, unit="KiB", stay=args.stay, stayers=len(stayers), before=before,
           peak=peak, at_end=at_end, back_after=back_after, watch_seconds=args.watch_seconds,
           clients=args.clients, pipeline=args.pipeline, path=args.path, answered=sum(answered),
           asked=args.clients * args.pipeline, seconds=seconds, stayed_open=stayed)
    back = f"back within {MARGIN_MIB} MiB after {back_after:.2f}s" if back_after is not None else \
        f"NOT back within {MARGIN_MIB} MiB in {args.watch_seconds:.0f}s"
    print(f"  {args.key}: beside {len(stayers)} x {args.stay}: VmRSS {before} KiB before, VmHWM {peak} KiB; "
          f"{sum(answered)}/{args.clients * args.pipeline} answers in {seconds:.1f}s; {at_within} KiB "
          f"{WITHIN_SECONDS:.0f}s after, {at_end} KiB after {args.watch_seconds:.0f}s; {back}; "
          f"stayers {'open' if stayed else 'CLOSED'}", flush=True)
    return 0


def cmd_idle_crowd(args):
    """A fresh server: `count` connections that each ask once and stay idle, then all leave; the
    RSS before, with them, a second after they left and some seconds after."""
    raise_descriptor_limit(args.count + 512)
    before = settled_rss(args.pid, 5)
    conns = []
    deadline = time.monotonic() + args.max_seconds
    try:
        while len(conns) < args.count and time.monotonic() < deadline:
            conn = socket.create_connection((HOST, args.port), timeout=args.timeout)
            conns.append(conn)
            ask_once(conn, args.timeout)
        during = settled_rss(args.pid, 5)
    finally:
        for conn in conns:
            conn.close()
    at_within, at_end, back_after = watch_after(args.pid, before, args.watch_seconds)
    record(args.results, args.key, at_within, unit="KiB", count=len(conns), before=before, during=during,
           at_end=at_end, back_after=back_after, watch_seconds=args.watch_seconds)
    print(f"  {args.key}: {len(conns)} idle connections: VmRSS {before} KiB before, {during} KiB with them, "
          f"{at_within} KiB {WITHIN_SECONDS:.0f}s after they left, {at_end} KiB after "
          f"{args.watch_seconds:.0f}s", flush=True)
    return 0


def add_commands(command, port, pid, results, key):
    common = [port, pid, results, key, (("--timeout",), {"type": float, "default": 30}),
              (("--watch-seconds",), {"type": float, "default": 5}),
              (("--max-seconds",), {"type": float, "default": 120})]
    command("crowd-beside", cmd_crowd_beside, *common, (("--stay",), {"choices": STAYERS, "required": True}),
            (("--idle",), {"type": int, "default": 1000}), (("--clients",), {"type": int, "default": 150}),
            (("--pipeline",), {"type": int, "default": 20}), (("--path",), {"default": "/logs?n=1000"}),
            (("--rcvbuf",), {"type": int, "default": 16384}))
    command("idle-crowd", cmd_idle_crowd, *common, (("--count",), {"type": int, "default": 10000}))


def report_lines(f, names):
    """The section's lines for the report from the figures `f`, for the servers `names`."""
    rows = [(name, stay, f[f"stay.{name}.{stay}"]) for name in names for stay in STAYERS
            if f"stay.{name}.{stay}" in f]
    idle = [(name, f[f"stay.{name}.idle-crowd"]) for name in names if f"stay.{name}.idle-crowd" in f]
    if not rows and not idle:
        return []

    lines = ["## RSS after a crowd, beside connections that stay", ""]
    if rows:
        sample = rows[0][2]
        lines += [f"A fresh server for each row, on a run log of 1,000 lines of 300 bytes. First what stays: "
                  "nothing; one connection that sent `GET / HTTP/1.1` and `Host` and never the end of its head; "
                  f"one client that pipelined {sample.get('pipeline')} `GET {sample.get('path')}` through a "
                  "receive buffer of 4 KiB and reads nothing; or 1,000 keep-alive connections that asked "
                  f"`GET /x` once. Once the server's RSS holds still, {sample.get('clients')} clients at once each "
                  f"pipeline {sample.get('pipeline')} `GET {sample.get('path')}` through receive buffers of 16 KiB, "
                  "read every answer and close. VmRSS is sampled every 20 ms from the moment the last of them "
                  f"has closed: the figure {fmt(WITHIN_SECONDS, 0)} s later, the time until it was within "
                  f"{MARGIN_MIB} MiB of the figure before the crowd, and the figure after "
                  f"{fmt(sample.get('watch_seconds'), 0)} s. The peak (VmHWM) is set back just before the crowd.",
                  "", "| Server | beside | VmRSS before MiB | VmHWM MiB | VmRSS 1 s after MiB | after ÷ before | "
                  f"within {MARGIN_MIB} MiB after s | VmRSS at the end MiB | answers |",
                  "|---|---|---:|---:|---:|---:|---:|---:|---:|"]
        for name, stay, figure in rows:
            before, after = figure.get("before"), figure.get("value")
            back = figure.get("back_after")
            back = fmt(back) if back is not None else f"> {fmt(figure.get('watch_seconds'), 0)}"
            closed = "" if figure.get("stayed_open", True) else " (closed by the server)"
            beside = STAYER_TEXT[stay].format(count=figure.get("stayers", 0))
            lines.append(f"| {server_label(name)} | {beside}{closed} | {fmt(mib(before), 1)} | "
                         f"{fmt(mib(figure.get('peak')), 1)} | {fmt(mib(after), 1)} | "
                         f"{fmt(after / before if before and after else float('nan'))} | {back} | "
                         f"{fmt(mib(figure.get('at_end')), 1)} | {figure.get('answered')}/{figure.get('asked')} |")
        lines.append("")
    if idle:
        lines += [f"A crowd of idle connections: {idle[0][1].get('count')} connections each ask `GET /x` once and "
                  "stay idle, then all close; nothing else stays.", "",
                  "| Server | VmRSS before MiB | with them MiB | 1 s after they left MiB | at the end MiB |",
                  "|---|---:|---:|---:|---:|"]
        for name, figure in idle:
            lines.append(f"| {server_label(name)} | {fmt(mib(figure.get('before')), 1)} | "
                         f"{fmt(mib(figure.get('during')), 1)} | {fmt(mib(figure.get('value')), 1)} | "
                         f"{fmt(mib(figure.get('at_end')), 1)} |")
        lines.append("")
    return lines


def targets(f):
    """(label, value, target, test) rows for the report's table of targets."""
    rows = []
    for stay in ("head", "slow", "idle"):
        figure = f.get(f"stay.ours.{stay}")
        if figure and figure.get("before", -1) >= 0 and figure.get("value") is not None:
            beside = STAYER_TEXT[stay].format(count=figure.get("stayers", 0))
            rows.append((f"VmRSS {fmt_seconds(WITHIN_SECONDS)} after a crowd beside {beside}, above "
                         "VmRSS before it (MiB)", (figure["value"] - figure["before"]) / 1024,
                         f"≤ {MARGIN_MIB}", lambda v: v <= MARGIN_MIB))
    return rows


def fmt_seconds(seconds):
    return f"{seconds:g} s"


if __name__ == "__main__":
    raise SystemExit("run through bench.py")
