#!/bin/sh
# Network visibility on loopback: net_loopback_run measures TCP throughput
# (64 KiB writes of plain bytes, and 4 KiB HTTP requests that are all
# captured) and the connect rate, alternately with the sensor's network
# programs off and on, RUNS pairs in alternating order; prints the medians
# and the on/off ratios, with the records the load produced and lost.
#   bench/net_loopback_compare.sh [BUILD_DIR] [RUNS] [SECONDS] [ON_MODE]
# (defaults: build 5 6 on; SECONDS is split over the three loads; ON_MODE
# "surface" adds the attack-surface extraction on the loads' ports). Needs
# root; exits 77 without it. Traffic stays on 127.0.0.1.
set -eu
build=${1:-build}
runs=${2:-5}
seconds=${3:-6}
on_mode=${4:-on}
runner=$build/bench/net_loopback_run
[ -x "$runner" ] || { echo "missing $runner: build the net_loopback_run target first" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
    echo "skip: loading and attaching eBPF programs needs root"
    exit 77
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for run in $(seq "$runs"); do
    order="off on"
    [ $((run % 2)) -eq 0 ] && order="on off"
    for mode in $order; do
        sensor=$mode
        [ "$mode" = on ] && sensor=$on_mode
        if ! "$runner" --sensor="$sensor" --seconds="$seconds" >"$out/$mode.$run" 2>"$out/err"; then
            echo "run $run with the sensor $mode failed:" >&2
            cat "$out/err" "$out/$mode.$run" >&2
            exit 1
        fi
        echo "run $run, sensor $mode: $(tr '\n' ' ' <"$out/$mode.$run")" >&2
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
    split("throughput_mbps http_mbps connect_rate", keys, " ")
    for (i = 1; i <= runs; i++)
        for (k = 1; k <= 3; k++)
            val[keys[k] "_ratio", i] = val["off_" keys[k], i] > 0 ? val["on_" keys[k], i] / val["off_" keys[k], i] : 0
    printf "Network visibility on loopback, %s s a run over three loads, median of %d off/on pairs\n\n", seconds, runs
    printf "%-34s %12s %12s %8s\n", "", "sensor off", "sensor on", "on/off"
    printf "%-34s %12.1f %12.1f %8.3f\n", "TCP throughput, plain (Mbit/s)", median("off_throughput_mbps"), median("on_throughput_mbps"), median("throughput_mbps_ratio")
    printf "%-34s %12.1f %12.1f %8.3f\n", "TCP throughput, HTTP (Mbit/s)", median("off_http_mbps"), median("on_http_mbps"), median("http_mbps_ratio")
    printf "%-34s %12.0f %12.0f %8.3f\n", "connect rate (connections/s)", median("off_connect_rate"), median("on_connect_rate"), median("connect_rate_ratio")
    printf "\nsensor on: %d connects, %d NET_CONNECT, %d NET_ACCEPT, %d NET_DATA, %d SURFACE_EXTRACTION records, %d lost (medians)\n",
        median("on_connects"), median("on_connect_records"), median("on_accept_records"), median("on_data_records"),
        median("on_surface_records"), median("on_lost_records")
}' "$out"/off.* "$out"/on.*
