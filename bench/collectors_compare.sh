#!/usr/bin/env bash
# The collectors' figures, each beside its reference in one run:
#   splitter  command output through the line splitter beside a bare memchr
#             loop over the same 4 KiB chunks (goal: ratio >= 0.8)
#   executor  /bin/true through the sandboxed command runner (seccomp, a Task
#             with its set-up steps) beside posix_spawn (goal: ratio >= 0.25)
#   zip       sarnel-zip-inspect listing a 10000-entry archive beside
#             `unzip -l` (goal: at most 1x), when both are there
# Usage: bench/collectors_compare.sh [build dir] [runs]   (build, 200)
set -euo pipefail

build_dir=${1:-build}
runs=${2:-200}
run="$build_dir/bench/collectors_run"
[ -x "$run" ] || { echo "missing $run: build the collectors_run target first" >&2; exit 1; }

"$run" splitter 64
"$run" executor "$runs"

inspect="$build_dir/inventory/tools/zip-inspect/sarnel-zip-inspect"
if [ ! -x "$inspect" ] || ! command -v unzip >/dev/null; then
    echo "zip: sarnel-zip-inspect or unzip not built/installed here; no figure"
    exit 0
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - "$dir/a.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(10000):
        z.writestr("d%02d/f%05d.txt" % (i % 100, i), "entry %d\n" % i)
PY
best() {
    local best_ns=0 start end ns
    for _ in 1 2 3 4 5; do
        start=$(date +%s%N)
        "$@" >/dev/null 2>&1 || true
        end=$(date +%s%N)
        ns=$((end - start))
        if [ "$best_ns" -eq 0 ] || [ "$ns" -lt "$best_ns" ]; then best_ns=$ns; fi
    done
    echo "$best_ns"
}
ours=$(best sh -c "\"$inspect\" --entry-regex '.*' < \"$dir/a.zip\"")
theirs=$(best unzip -l "$dir/a.zip")
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "zip inspect %.1f ms unzip -l %.1f ms ratio %.2f\n", a / 1e6, b / 1e6, a / b }'
