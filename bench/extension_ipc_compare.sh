#!/bin/sh
# Extension IPC round trips: a 200-byte event from the sensor to the fake
# extension and back through the send queue, the codec, the data channel,
# the receiver thread's checks and the receive queue, one event in flight,
# beside a bare two-thread SOCK_SEQPACKET ping-pong of the same bytes; RUNS
# rounds in alternating order; prints the medians of the round trips per
# second and of the p99 latency, and the ratio to the bare rate (goal >= 0.6).
#   bench/extension_ipc_compare.sh [BUILD_DIR] [RUNS] [SECONDS]
# (defaults: build 5 3).
set -eu
build=${1:-build}
runs=${2:-5}
seconds=${3:-3}
runner=$build/bench/extension_ipc_run
fake=$build/response/extensions/testing/extension_fake
[ -x "$runner" ] || { echo "missing $runner: build the extension_ipc_run target first" >&2; exit 1; }
[ -x "$fake" ] || { echo "missing $fake: build the extension_fake target first" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
modes="extension bare"
for run in $(seq "$runs"); do
    order=$modes
    [ $((run % 2)) -eq 0 ] && order="bare extension"
    for mode in $order; do
        if ! "$runner" --mode="$mode" --seconds="$seconds" --fake="$fake" >"$out/$mode.$run" 2>"$out/err"; then
            echo "run $run, mode $mode failed:" >&2
            cat "$out/err" >&2
            exit 1
        fi
        echo "run $run, $mode: $(awk '$1 == "rate" { printf "%s round trips/s", $2 }' "$out/$mode.$run")" >&2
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
    for (i = 1; i <= runs; i++)
        if (("bare_rate", i) in val && val["bare_rate", i] > 0 && ("extension_rate", i) in val)
            val["ratio", i] = val["extension_rate", i] / val["bare_rate", i]
    printf "200-byte event round trips, %s s a run, median of %d runs\n\n", seconds, runs
    printf "%-40s %14s %10s %8s\n", "", "round trips/s", "p99 (us)", "/bare"
    printf "%-40s %14.0f %10.1f %8s\n", "bare SOCK_SEQPACKET ping-pong", median("bare_rate"), median("bare_p99"), "1.000"
    printf "%-40s %14.0f %10.1f %8.3f   (goal >= 0.6)\n", "sensor -> fake extension -> sensor", median("extension_rate"),
        median("extension_p99"), median("ratio")
}' "$out"/*.*
