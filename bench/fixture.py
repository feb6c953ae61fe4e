"""The fixture's run logs, written once into bench/cache/: a log in the connector's style, whose
every tail holds tokens to hide and registrations, and a log of long lines; and the check that
the fixture drives the paths it is meant to."""

import json
import os
import random
from pathlib import Path

from http_client import body_of, request_once
from results_file import record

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


def add_commands(command, port, pid, results, key):
    command("gen-log", cmd_gen_log, (("path",), {}), (("bytes",), {"type": int}))
    command("gen-long-log", cmd_gen_long_log, (("path",), {}), (("lines",), {"type": int}),
            (("line_bytes",), {"type": int}))
    command("check", cmd_check, port, results)
