"""The sections that bench/run measures, registered here and nowhere else. Each is a module with

    add_commands(command, port, pid, results, key)  registers its bench.py commands through
                                                    bench.py's `command`, given the common options
    report_lines(f, names)                          its part of the report from the figures `f`, for
                                                    the servers `names` ("ours", then the earlier
                                                    commits): sections a to e show n/a where they
                                                    did not run, the others nothing
    targets(f)                                      its rows of the table of targets:
                                                    (figure, value, target, test of the value)

and, where the comparison with earlier commits shows it, before_after_lines(f, befores). A new
section is a module with these, named in SECTIONS (or AFTER_TARGETS) and TARGETS here, and in
bench/run a function section_NAME that runs its commands, named in the SECTIONS there."""

import cpu_per_request
import crowd_kept_connection
import footprint
import heap_after_crowd
import held_file_work
import idle_connections
import log_size
import long_lines
import micro
import one_host
import replies
import slow_reads
import soak
import stalled_clients
import unfinished_heads
import wakeups

# In the order of the report: sections a to l, then stay and m.
SECTIONS = (cpu_per_request, log_size, footprint, idle_connections, long_lines, stalled_clients, wakeups, soak,
            held_file_work, crowd_kept_connection, unfinished_heads, slow_reads, heap_after_crowd, one_host)
# In the order of the table of targets, which is not quite that of the report: long lines come
# before the footprint, and unfinished heads before the crowd beside a kept connection.
TARGETS = (cpu_per_request, log_size, long_lines, footprint, idle_connections, stalled_clients, wakeups, soak,
           held_file_work, unfinished_heads, crowd_kept_connection, slow_reads, heap_after_crowd, one_host)
# After the table of targets, before the comparison: the replies that hold no body (section n),
# whose goals are a table of its own.
AFTER_TARGETS = (replies,)
# The parts of the comparison with earlier commits, in its order.
COMPARED = (cpu_per_request, long_lines, micro)
# After the table of targets and the comparison, the micro-benchmarks close the report.
CLOSING = (micro,)
