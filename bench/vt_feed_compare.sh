#!/usr/bin/env bash
# Our terminal against libvterm on every stream of vt_feed, as a ratio of
# the two medians. The runs are interleaved and pinned to one core, so that
# both terminals see the same machine: on a shared or virtual machine the
# absolute times drift by tens of percent from minute to minute.
#
#   bench/vt_feed_compare.sh [VT_FEED [CORE [REPETITIONS]]]
set -euo pipefail
bin=${1:-build/bench/vt_feed}
core=${2:-0}
reps=${3:-5}
taskset -c "$core" "$bin" --benchmark_filter='ours|libvterm' --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null | python3 -c '
import re, sys
ms = {}
for line in sys.stdin:
    f = line.split(",")
    m = re.match(r"\"?(ours|libvterm)/stream:(\d)/cols:(\d+)/rows:(\d+)_median", f[0])
    if m:
        ms[m.groups()] = float(f[2])
names = ["ASCII", "CSI-heavy", "wide Unicode", "truecolor SGR"]
print("| size | " + " | ".join(names) + " |")
print("|---" * 5 + "|")
for cols, rows in (("80", "24"), ("200", "50")):
    cells = []
    for s in range(4):
        o, l = ms.get(("ours", str(s), cols, rows)), ms.get(("libvterm", str(s), cols, rows))
        cells.append("%.1f / %.1f ms (%.2fx)" % (o, l, l / o) if o and l else "-")
    print("| %sx%s | " % (cols, rows) + " | ".join(cells) + " |")
'
