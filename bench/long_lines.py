"""Section e of bench/run: one request for every line of a run log of long lines, and the server's
peak RSS beside the bytes of the lines it keeps; its part of the report, its target and its part
of the comparison with earlier commits."""

from pathlib import Path

from http_client import read_reply
from procfs import proc_status_kib
from report_format import before_label, fmt, val_of
from results_file import record

# "Within the kept lines plus a few MiB": the idle process, a worker and the bytes in flight.
LONG_LINES_MARGIN_MIB = 8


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


def long_extra(f):
    """MiB of peak RSS above the kept lines in the long-line run."""
    figure = f.get("e.long", {})
    if "kept_kib" not in figure:
        return float("nan")
    return (figure["value"] - figure["kept_kib"]) / 1024


def kib_ratio(figure):
    return figure["value"] / figure["kept_kib"] if figure.get("kept_kib") else float("nan")


def add_commands(command, port, pid, results, key):
    command("long-lines", cmd_long_lines, port, pid, results, key, (("--file",), {"required": True}))


def report_lines(f, names):
    lines = []
    long_lines = f.get("e.long", {})
    lines += ["## e. Long lines", "",
              f"A run log of {fmt(long_lines.get('lines'), 0)} lines of 64 KiB, a fresh server, one "
              f"`GET /logs?n={long_lines.get('lines', 'n/a')}` read to its end. The peak RSS is set back "
              "to the present RSS just before the request (`/proc/PID/clear_refs`), so the peak is that "
              "of the request.", "",
              f"- Answer: {'the file byte for byte' if long_lines.get('ok') else 'NOT the file'} "
              f"({fmt(long_lines.get('body_lines'), 0)} lines, {fmt(long_lines.get('body_bytes'), 0)} bytes) "
              f"in {fmt(long_lines.get('ms'), 0)} ms",
              f"- Peak RSS (VmHWM): {fmt(val_of(f, 'e.long'), 0)} KiB beside {fmt(long_lines.get('kept_kib'), 0)} KiB "
              f"of kept lines, {fmt(long_extra(f) * 1024, 0)} KiB above them; VmRSS "
              f"{fmt(long_lines.get('rss_before'), 0)} KiB before the request, {fmt(long_lines.get('rss'), 0)} "
              "KiB after", ""]
    return lines


def targets(f):
    return [
        ("peak RSS above the kept lines, one `/logs?n=1000` on 1,000 lines of 64 KiB (MiB)", long_extra(f),
         f"≤ {LONG_LINES_MARGIN_MIB}", lambda v: v <= LONG_LINES_MARGIN_MIB),
    ]


def before_after_lines(f, befores):
    """The long-line run of each earlier commit beside ours."""
    lines = []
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
    return lines
