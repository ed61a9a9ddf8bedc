#!/usr/bin/env bash
# Times the quarantine of one file (scrambled copy, digest check, removal)
# against `cp` of the same file followed by `sha256sum` of it, for 64 MiB and
# 1 GiB files of random bytes, in one run; prints the medians and the ratio
# (goal: quarantine <= 0.8 of the reference).
# Usage: bench/quarantine_compare.sh [build dir] [runs] [folder]
#   (default: build, 5, a new folder under /tmp, removed afterwards)
# Every run starts from a fresh page-cached copy of the master file, made
# outside the timing; quarantine's output folder is emptied between runs.
set -euo pipefail

build_dir=${1:-build}
runs=${2:-5}
runner="$build_dir/bench/quarantine_run"
[ -x "$runner" ] || { echo "missing $runner: build the quarantine_run target first" >&2; exit 1; }

dir=$(mktemp -d "${3:-/tmp}/qvquarantine.XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/root" "$dir/src"

now() { date +%s%N; }

# Median of the numbers on stdin.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

measure() {
    local label=$1 mib=$2
    local master="$dir/master.bin" file="$dir/src/victim.bin"
    head -c $((mib * 1024 * 1024)) /dev/urandom >"$master"
    local digest
    digest=$(sha256sum "$master" | cut -d' ' -f1)
    local ours=() theirs=()
    for _ in $(seq "$runs"); do
        cp "$master" "$file"; cat "$file" >/dev/null
        local start end
        start=$(now)
        "$runner" "$dir/root" "$file" "$digest"
        end=$(now)
        ours+=($((end - start)))
        [ ! -e "$file" ] || { echo "quarantine left the source" >&2; exit 1; }
        rm -rf "$dir/root/Quarantine"

        cp "$master" "$file"; cat "$file" >/dev/null
        start=$(now)
        cp "$file" "$dir/src/copy.bin"
        local got
        got=$(sha256sum "$file" | cut -d' ' -f1)
        end=$(now)
        theirs+=($((end - start)))
        [ "$got" = "$digest" ] || { echo "sha256sum disagrees" >&2; exit 1; }
        rm -f "$dir/src/copy.bin" "$file"
    done
    local q r
    q=$(printf '%s\n' "${ours[@]}" | median)
    r=$(printf '%s\n' "${theirs[@]}" | median)
    awk -v label="$label" -v q="$q" -v r="$r" -v runs="$runs" 'BEGIN {
        ratio = q / r
        printf "%-8s quarantine %8.1f ms   cp + sha256sum %8.1f ms   ratio %.2f (goal <= 0.80: %s), median of %d\n",
               label, q / 1e6, r / 1e6, ratio, ratio <= 0.8 ? "met" : "not met", runs
    }'
    rm -f "$master"
}

measure "64 MiB" 64
measure "1 GiB" 1024
