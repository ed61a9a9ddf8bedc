#!/usr/bin/env bash
# The collectors' figures, each beside its reference in one run:
#   splitter  command output through the line splitter beside a bare memchr
#             loop over the same 4 KiB chunks (goal: ratio >= 0.8)
#   executor  /bin/true through the sandboxed command runner (seccomp, a Task
#             with its set-up steps) beside posix_spawn (goal: ratio >= 0.25)
#   zip       sarnel-zip-inspect listing a 10000-entry archive beside
#             `unzip -l` (goal: at most 1x): bench/zip_listing_compare.sh
# Usage: bench/collectors_compare.sh [build dir] [runs]   (build, 200)
set -euo pipefail

build_dir=${1:-build}
runs=${2:-200}
run="$build_dir/bench/collectors_run"
[ -x "$run" ] || { echo "missing $run: build the collectors_run target first" >&2; exit 1; }

"$run" splitter 64
"$run" executor "$runs"

# The zip listing has its own paired script.
"$(dirname "$0")/zip_listing_compare.sh" "$build_dir" 3 10
