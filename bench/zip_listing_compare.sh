#!/usr/bin/env bash
# Lists one 10,000-entry archive (made by Python's zipfile, deflated) with
# sarnel-zip-inspect (every entry, archive on standard input; and with the
# pattern '\.txt$', which every name matches) beside `unzip -l` on the
# same file, ROUNDS rounds in alternating order, each round CALLS runs of
# each program; prints the median milliseconds per listing and the ratio
# (goal: sarnel-zip-inspect <= 1x unzip -l's time).
#   bench/zip_listing_compare.sh [BUILD_DIR] [ROUNDS] [CALLS]   (defaults: build 7 20)
set -euo pipefail

build=${1:-build}
rounds=${2:-7}
calls=${3:-20}
inspect="$build/inventory/tools/zip-inspect/sarnel-zip-inspect"
[ -x "$inspect" ] || { echo "missing $inspect: build the sarnel-zip-inspect target first" >&2; exit 1; }
command -v unzip >/dev/null || { echo "unzip is not installed" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is not installed" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
archive="$dir/many.zip"
python3 - "$archive" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as archive:
    for i in range(10000):
        archive.writestr("folder%03d/file%05d.txt" % (i // 100, i), "version=%d\nline two\n" % i)
PY
cat "$archive" >/dev/null

# Both list every entry, or the pair means nothing.
listed=$("$inspect" --entry-regex '' <"$archive" | awk 'NR == 1')
[ "$listed" = 10000 ] || { echo "sarnel-zip-inspect listed $listed entries" >&2; exit 1; }
unzip_listed=$(unzip -l "$archive" | grep -c 'folder[0-9]*/file')
[ "$unzip_listed" = 10000 ] || { echo "unzip -l listed $unzip_listed entries" >&2; exit 1; }

# Milliseconds per call of "$@" over $calls calls (output discarded).
per_call() {
    local start end
    start=$(date +%s%N)
    for _ in $(seq "$calls"); do "$@" >/dev/null; done
    end=$(date +%s%N)
    awk -v ns=$((end - start)) -v n="$calls" 'BEGIN { printf "%.3f\n", ns / n / 1e6 }'
}
run_inspect() { "$inspect" --entry-regex '' <"$archive"; }
run_pattern() { "$inspect" --entry-regex '\.txt$' <"$archive"; }
run_unzip() { unzip -l "$archive"; }

: >"$dir/inspect"
: >"$dir/pattern"
: >"$dir/unzip"
for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
        per_call run_inspect >>"$dir/inspect"
        per_call run_pattern >>"$dir/pattern"
        per_call run_unzip >>"$dir/unzip"
    else
        per_call run_unzip >>"$dir/unzip"
        per_call run_pattern >>"$dir/pattern"
        per_call run_inspect >>"$dir/inspect"
    fi
done

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
inspect_ms=$(median "$dir/inspect")
pattern_ms=$(median "$dir/pattern")
unzip_ms=$(median "$dir/unzip")
awk -v i="$inspect_ms" -v p="$pattern_ms" -v u="$unzip_ms" -v r="$rounds" -v c="$calls" 'BEGIN {
    printf "Listing a 10,000-entry archive, median of %d rounds of %d calls\n", r, c
    printf "  %-42s %8.2f ms\n", "sarnel-zip-inspect --entry-regex \"\"", i
    printf "  %-42s %8.2f ms\n", "sarnel-zip-inspect --entry-regex \"\\.txt$\"", p
    printf "  %-42s %8.2f ms\n", "unzip -l", u
    printf "  time sarnel-zip-inspect / unzip -l        %.2f (goal <= 1)\n", i / u
    printf "  with the pattern / unzip -l               %.2f\n", p / u
}'
