#!/usr/bin/env bash
# The application inventory's figures, each beside its reference in one run
# (root: the package tool runs as a sandboxed task):
#   full    this host's dpkg database through the dpkg provider (sandboxed
#           dpkg-query, parser, install times) beside `dpkg-query -W`
#           (goal <= 2x); the records must equal the dpkg-query lines whose
#           status abbreviation has "i" second
#   poll    one watcher poll with nothing changed beside one stat(2) of the
#           status file (goal <= 10x)
#   rescan  a change enumeration that finds nothing changed (run and diff)
#           beside `dpkg-query -W`
#   batches entity_batches_bench's records/s, when the build has it
# Usage: bench/packages_compare.sh [build dir] [runs]   (build, 10)
set -euo pipefail

build_dir=${1:-build}
runs=${2:-10}
run="$build_dir/bench/packages_run"
[ -x "$run" ] || { echo "missing $run: build the packages_run target first" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "packages_compare.sh runs the package tool as a sandboxed task: run it as root" >&2; exit 1; }
command -v dpkg-query > /dev/null || { echo "no dpkg-query on this host" >&2; exit 1; }

full=$("$run" full "$runs")
echo "$full"
records=$(sed -n 's/.*records=\([0-9]*\).*/\1/p' <<< "$full")
installed=$(dpkg-query -W -f='${db:Status-Abbrev}\n' | cut -c2 | grep -c '^i$' || true)
if [ "$records" = "$installed" ]; then
    echo "count check: $records records = $installed dpkg-query lines with \"i\" second"
else
    echo "count check FAILED: $records records, $installed dpkg-query lines with \"i\" second" >&2
    exit 1
fi
"$run" poll 20
"$run" rescan "$runs"

batches="$build_dir/bench/entity_batches_bench"
if [ -x "$batches" ]; then
    "$batches" --benchmark_counters_tabular=true
else
    echo "entity_batches_bench is not in this build: no batch figure"
fi
