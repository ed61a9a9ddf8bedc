#!/usr/bin/env bash
# The host-reading probes' figures, each beside its reference tool in one
# run, with the counts checked equal:
#   process     the process probe over ~2000 extra sleepers beside
#               `ps -eo pid,ppid,args` (goal: at most 1x)
#   partitions  the partition probe over every mount beside `findmnt -rn`
#               (goal: at most 1x)
#   sysctl      every parameter under /proc/sys through the kernel parameter
#               probe beside `sysctl -a --deprecated` (goal: at most 1x)
# Usage: bench/probes_compare.sh [build dir] [rounds] [sleepers]   (build, 9, 2000)
set -euo pipefail

build_dir=${1:-build}
rounds=${2:-9}
sleepers=${3:-2000}
run="$build_dir/bench/probes_run"
[ -x "$run" ] || { echo "missing $run: build the probes_run target first" >&2; exit 1; }
for tool in ps findmnt sysctl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

tag="qv-probe-bench-$$"
pids=()
cleanup() {
  # Only the sleepers started here.
  if [ "${#pids[@]}" -gt 0 ]; then
    kill "${pids[@]}" 2>/dev/null || true
    wait "${pids[@]}" 2>/dev/null || true
  fi
}
trap cleanup EXIT

for _ in $(seq "$sleepers"); do
  (exec -a "$tag" sleep 600) &
  pids+=("$!")
done
# Every sleeper has replaced its shell once ps names them all by the tag.
for _ in $(seq 300); do
  [ "$(ps -eo args | grep -c "^$tag")" -ge "$sleepers" ] && break
  sleep 0.1
done

status=0
"$run" process "$rounds" "$tag" || status=1
"$run" partitions "$rounds" || status=1
"$run" sysctl "$rounds" || status=1
exit "$status"
