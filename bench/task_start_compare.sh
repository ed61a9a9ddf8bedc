#!/bin/sh
# Task start-up cost: Task::Start and a wait for /bin/true, plain
# (ResetIsolation), with new PID and user namespaces and in a sandbox root
# with the pivot, each beside
# posix_spawn of the same program in a bare loop, RUNS rounds in alternating
# order; prints the medians of the starts per second and of the p99 latency,
# and the ratios to posix_spawn (goal: plain >= 0.9).
#   bench/task_start_compare.sh [BUILD_DIR] [RUNS] [SECONDS]
# (defaults: build 5 5). The namespace and sandbox modes need root; without
# it those rows are left out.
set -eu
build=${1:-build}
runs=${2:-5}
seconds=${3:-5}
runner=$build/bench/task_start_run
[ -x "$runner" ] || { echo "missing $runner: build the task_start_run target first" >&2; exit 1; }
[ -x /bin/true ] || { echo "/bin/true is missing" >&2; exit 1; }
modes="plain spawn"
if [ "$(id -u)" -eq 0 ]; then
    modes="plain spawn pidns sandbox"
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for run in $(seq "$runs"); do
    order=$modes
    [ $((run % 2)) -eq 0 ] && order=$(printf '%s\n' $modes | tac | tr '\n' ' ')
    for mode in $order; do
        if ! "$runner" --mode="$mode" --seconds="$seconds" >"$out/$mode.$run" 2>"$out/err"; then
            echo "run $run, mode $mode failed:" >&2
            cat "$out/err" >&2
            exit 1
        fi
        echo "run $run, $mode: $(awk '$1 == "rate" { printf "%s starts/s", $2 }' "$out/$mode.$run")" >&2
    done
done

awk -v runs="$runs" -v seconds="$seconds" '
function median(name,    n, i, j, t, v) {
    n = 0
    for (i = 1; i <= runs; i++) if ((name, i) in val) v[++n] = val[name, i]
    if (n == 0) return 0
    for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
FNR == 1 { n = split(FILENAME, part, "/"); split(part[n], mr, "."); mode = mr[1]; run = mr[2] }
{ val[mode "_" $1, run] = $2 }
END {
    for (i = 1; i <= runs; i++) {
        if (("spawn_rate", i) in val && val["spawn_rate", i] > 0) {
            if (("plain_rate", i) in val) val["plain_ratio", i] = val["plain_rate", i] / val["spawn_rate", i]
            if (("pidns_rate", i) in val) val["pidns_ratio", i] = val["pidns_rate", i] / val["spawn_rate", i]
            if (("sandbox_rate", i) in val) val["sandbox_ratio", i] = val["sandbox_rate", i] / val["spawn_rate", i]
        }
    }
    printf "Task start + wait for /bin/true, %s s a run, median of %d runs\n\n", seconds, runs
    printf "%-34s %12s %10s %12s\n", "", "starts/s", "p99 (us)", "/posix_spawn"
    printf "%-34s %12.1f %10.1f %12s\n", "posix_spawn (bare loop)", median("spawn_rate"), median("spawn_p99_us"), "1.000"
    printf "%-34s %12.1f %10.1f %12.3f   (goal >= 0.9)\n", "Task plain (ResetIsolation)", median("plain_rate"),
        median("plain_p99_us"), median("plain_ratio")
    if (("pidns_rate", 1) in val)
        printf "%-34s %12.1f %10.1f %12.3f\n", "Task with PID + user namespaces", median("pidns_rate"),
            median("pidns_p99_us"), median("pidns_ratio")
    if (("sandbox_rate", 1) in val)
        printf "%-34s %12.1f %10.1f %12.3f   (goal >= 0.25)\n", "Task with sandbox root and pivot", median("sandbox_rate"),
            median("sandbox_p99_us"), median("sandbox_ratio")
}' "$out"/*.*
