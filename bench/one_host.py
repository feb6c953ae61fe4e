"""Section m of bench/run: crowds of one host beside a fresh client. Connections that hold every
descriptor the server may have (heads sent at one byte a second, or idle keep-alive connections,
in descriptor_crowd.py), request lines of a megabyte that would hold its memory, the server in a
memory cgroup where the machine has one (long_request_lines.py), and the instructions per request
of the common case (common_case_callgrind.py). Here: their commands, the section's part of the
report and its targets."""

import common_case_callgrind
import descriptor_crowd
import long_request_lines
from report_format import fmt, mib, server_label


def add_commands(command, port, pid, results, key):
    descriptor_crowd.add_commands(command, port, pid, results, key)
    common_case_callgrind.add_commands(command, port, pid, results, key)
    long_request_lines.add_commands(command, port, pid, results, key)


def report_lines(f, names):
    """Section m of the report for the servers `names` ("ours" first)."""

    fresh = [(name, kind, f[f"m.{kind}.{name}"]) for kind in ("slow", "idle") for name in names
             if f"m.{kind}.{name}" in f]
    lines_ = [(name, f[f"m.lines.{name}"]) for name in names if f"m.lines.{name}" in f]
    instructions = [(name, f[f"m.instructions.{name}"]) for name in names if f"m.instructions.{name}" in f]
    if not fresh and not lines_ and not instructions:
        return []
    out = ["## m. A crowd of one host: descriptors and memory", ""]
    if fresh:
        sample = fresh[0][2]
        out += [f"A fresh server whose descriptor limit is set to {fmt(sample.get('limit'), 0)} (prlimit); a load "
                f"generator, a process of its own, keeps {fmt(sample.get('crowd_size'), 0)} connections to it open, "
                "opening again at once each one the server closes: either heads that never end, sent at one byte a "
                "second, or idle keep-alive connections that asked once and read their answer. Once the server "
                f"holds descriptors up to its limit, a fresh client asks for `/api/status` on a new connection once a "
                f"second, {sample.get('rounds')} times, timed from connecting to the whole answer "
                f"({fmt(sample.get('timeout_ms'), 0)} ms allowed; one not answered counts as that). The connector "
                "stand-in runs all along: an answer that shows it not running read its files while no descriptor was "
                "left for them. Descriptors: what the server held when the rounds began and at the probes.", "",
                "| Server | crowd | answered within 1 s | answered | median / max ms | answers showing the connector "
                "running | server descriptors, full / at the probes | crowd connections the server closed | "
                "VmRSS during MiB |",
                "|---|---|---:|---:|---:|---:|---:|---:|---:|"]
        for name, kind, figure in fresh:
            probes = figure.get("fds_at_probes") or [-1]
            out.append(f"| {server_label(name)} | {fmt(figure.get('crowd_size'), 0)} "
                       f"{'slow heads' if kind == 'slow' else 'idle connections'} | "
                       f"{figure.get('value')}/{figure.get('rounds')} | {figure.get('answered')}/{figure.get('rounds')} | "
                       f"{fmt(figure.get('median_ms'), 1)} / {fmt(figure.get('max_ms'), 1)} | "
                       f"{figure.get('running')}/{figure.get('rounds')} | "
                       f"{fmt(figure.get('fds_full'), 0)} / {fmt(min(probes), 0)}–{fmt(max(probes), 0)} | "
                       f"{fmt(figure.get('crowd', {}).get('closed_by_server'), 0)} | "
                       f"{fmt(mib(figure.get('rss_during')), 1)} |")
        out.append("")
    if lines_:
        sample = lines_[0][1]
        where = (f"in a memory cgroup ({sample.get('cgroup')}) of {sample.get('memory_mib')} MiB without swap"
                 if sample.get("cgroup") != "none" else "with no memory cgroup (none could be made): RSS only")
        if sample.get("cgroup") == "v1":
            where += " (the machine has no memory controller of cgroup v2; v1 does not charge socket buffers)"
        out += [f"A fresh server {where}; {fmt(sample.get('clients'), 0)} connections at once each send \"GET /\" and "
                f"then bytes without a line feed, {fmt(sample.get('line_bytes'), 0)} bytes in all, as fast as the "
                "server takes them. Once they have sent (or were refused) and the server's RSS holds still: whether "
                "it lives, its peak RSS (VmHWM) and the cgroup's peak, the connections refused with the 431 of a head "
                "over the limit, and a fresh `GET /api/status`.", "",
                "| Server | lives | fresh `/api/status` | refused with 431 | ended without a reply | sent whole | "
                "VmRSS during MiB | VmHWM MiB | cgroup peak MiB | OOM kills | sending s |",
                "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for name, figure in lines_:
            fresh_cell = (f"{figure.get('fresh_status')} in {fmt(figure.get('fresh_ms'), 1)} ms"
                          if figure.get("fresh_ms") is not None else "not answered")
            peak = figure.get("cgroup_peak", -1)
            out.append(f"| {server_label(name)} | {'yes' if figure.get('value') else '**no**'} | {fresh_cell} | "
                       f"{fmt(figure.get('refused'), 0)} | {fmt(figure.get('ended_silently'), 0)} | "
                       f"{fmt(figure.get('sent_whole'), 0)} | {fmt(mib(figure.get('rss_during')), 1)} | "
                       f"{fmt(mib(figure.get('hwm')), 1)} | "
                       f"{fmt(peak / (1 << 20), 1) if peak >= 0 else 'n/a'} | {fmt(figure.get('oom_kills'), 0)} | "
                       f"{fmt(figure.get('seconds'), 1)} |")
        out.append("")
    if instructions:
        kinds = [("x", "`GET /x`, keep-alive"), ("x-fresh", "`GET /x`, each on a fresh connection"),
                 ("status", "`GET /api/status`, keep-alive")]
        reference = instructions[-1][0] if len(instructions) > 1 else None
        out += [f"What the common case costs: instructions the server runs per request under callgrind "
                f"(valgrind --tool=callgrind), counted from a zeroed counter (callgrind_control -z) over "
                f"{fmt(instructions[0][1].get('requests'), 0)} requests one after another, after 50 of warm-up; "
                "a fresh server for each kind.", "",
                "| Request | " + " | ".join(server_label(name) for name, _ in instructions) +
                (f" | {server_label(instructions[0][0])} ÷ {server_label(reference)} |" if reference else " |"),
                "|---|" + "---:|" * (len(instructions) + (1 if reference else 0))]
        for kind, what in kinds:
            values = [figure.get("value", {}).get(kind) for _, figure in instructions]
            row = f"| {what} | " + " | ".join(fmt(v, 0) if v else "n/a" for v in values) + " |"
            if reference:
                ours, theirs = values[0], values[-1]
                row += f" {fmt(ours / theirs, 4) if ours and theirs else 'n/a'} |"
            out.append(row)
        out.append("")
    return out


def targets(f):
    """Rows of the report's targets for this tree."""
    rows = []
    for kind, what in (("slow", "slow heads"), ("idle", "idle connections")):
        figure = f.get(f"m.{kind}.ours")
        if figure:
            rows.append((f"fresh client beside {fmt_count(figure.get('crowd_size'))} {what} at the descriptor "
                         "limit: rounds not answered within 1 s", float(figure["rounds"] - figure["value"]), "0",
                         lambda v: v == 0))
    figure = f.get("m.lines.ours")
    if figure:
        rows.append((f"{fmt_count(figure.get('clients'))} request lines of 1 MB: server lives and a fresh client is "
                     "answered", float(bool(figure["value"]) and figure.get("fresh_status") == 200), "1",
                     lambda v: v == 1))
    return rows


def fmt_count(value):
    return f"{value:,}" if isinstance(value, int) else str(value)
