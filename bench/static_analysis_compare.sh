#!/usr/bin/env bash
# Prediction-helper runs per second through the static-analysis actor (from
# request to StaticAnalysisResponse) and its job runner (sandbox root, no
# capabilities, helper filter, pipes read as data arrives) beside a bare loop that posix_spawns the same helper with the same
# descriptors and waits, for 4 KiB and 4 MiB targets, n - 1 workers each.
# Goal: the actor reaches at least 0.8 of the bare rate. Root.
# Usage: bench/static_analysis_compare.sh [build dir] [seconds] (default: build, 3)
set -euo pipefail

build_dir=${1:-build}
seconds=${2:-3}
runner="$build_dir/bench/static_analysis_run"
helper_dir="$build_dir/tools/predict"
[ -x "$runner" ] || { echo "missing $runner: build the static_analysis_run target first" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "the job runner's sandbox needs root" >&2; exit 77; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
head -c 4096 /dev/urandom >"$dir/4KiB"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$dir/4MiB"

rate() { "$runner" "$1" "$helper_dir" "$2" "$seconds" | sed -n 's/^jobs_per_second=\([0-9.]*\).*/\1/p'; }

printf '%-6s %12s %12s %12s %8s\n' target actor/s job/s bare/s ratio
for size in 4KiB 4MiB; do
    actor=$(rate actor "$dir/$size")
    job=$(rate job "$dir/$size")
    bare=$(rate bare "$dir/$size")
    ratio=$(awk -v a="$actor" -v b="$bare" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    printf '%-6s %12s %12s %12s %8s\n' "$size" "$actor" "$job" "$bare" "$ratio"
done
echo "goal: ratio >= 0.80"
