#!/bin/sh
# File visibility's cost, in paired runs (file_visibility_run): RUNS rounds,
# each alternating the order of its hooks so a drift of the host's load
# favours none; prints one table of medians:
#   - open+pwrite(512)+close of one file and dd bs=512 of 64 MiB, sensor off
#     and on, and their ratio; beside them the same loads with only an
#     empty raw_tp sys_enter/sys_exit pair, the least any syscall hook of
#     this design costs, its ratio, and the sensor's rate against it (goal:
#     open+pwrite+close >= 0.90 of the pair's, dd >= 0.95);
#   - getppid, a syscall no family watches: ns per call bare, with an empty
#     raw_tp sys_enter/sys_exit pair, with an empty tracepoint pair on
#     sys_enter/sys_exit_openat (the kernel's syscall-tracing slow path; tracefs
#     is mounted for the run when it is not, n/a where that fails) and with the sensor; the ns the sensor adds beside
#     the raw_tp floor's (goal: within 1.2x of it);
#   - the dispatchers' bpf_stats run time per run and per open+write+close
#     (the open handler runs in sys_exit), from a run of its own: bpf_stats
#     slow every program run, so the rates above are measured without them;
#     beside them an empty raw_tp on sys_enter in the same run, whose run
#     time is bpf_stats' own cost per run, and each dispatcher's run time net
#     of it (goal: enter <= 150 ns, exit <= 200 ns, over every syscall of
#     the host during the run).
#   bench/file_visibility_compare.sh [BUILD_DIR] [RUNS] [SECONDS]
# (defaults: build 5 3). Needs root; exits 77 without it.
set -eu
build=${1:-build}
runs=${2:-5}
seconds=${3:-3}
runner=$build/bench/file_visibility_run
[ -x "$runner" ] || { echo "missing $runner: build the file_visibility_run target first" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
    echo "skip: loading and attaching eBPF programs needs root"
    exit 77
fi

out=$(mktemp -d)
# The tracepoint floor needs tracefs; mounted for the run when it is not.
tracefs=
if [ ! -e /sys/kernel/tracing/events ] && [ ! -e /sys/kernel/debug/tracing/events ] &&
    mount -t tracefs tracefs /sys/kernel/tracing 2>/dev/null; then
    tracefs=/sys/kernel/tracing
fi
trap 'rm -rf "$out"; [ -z "$tracefs" ] || umount "$tracefs"' EXIT
one() { # load hook run [--stats=1]: the stats run has a file of its own
    load=$1 hook=$2 file=$out/$1.$2.$3
    [ $# -eq 3 ] || file=$out/$1stats.$2.$3
    shift 3
    if ! "$runner" --load="$load" --hook="$hook" --seconds="$seconds" "$@" >"$file" 2>"$out/err"; then
        if [ "$hook" = tp ]; then
            : >"$file"
            return 0
        fi
        echo "$load with hook $hook failed:" >&2
        cat "$out/err" >&2
        exit 1
    fi
}
for run in $(seq "$runs"); do
    if [ $((run % 2)) -eq 1 ]; then trio="none raw sensor"; floors="none raw tp sensor"; else trio="sensor raw none"; floors="sensor tp raw none"; fi
    for load in openwc dd; do
        for hook in $trio; do one "$load" "$hook" "$run"; done
    done
    for hook in $floors; do one getppid "$hook" "$run"; done
    one openwc sensor "$run" --stats=1
    echo "round $run of $runs done" >&2
done

awk -v runs="$runs" -v seconds="$seconds" '
function median(name,    n, i, j, t, v) {
    n = 0
    for (i = 1; i <= runs; i++) if ((name, i) in val) v[++n] = val[name, i]
    if (n == 0) return -1
    for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
function show(x, format) { return x < 0 ? "n/a" : sprintf(format, x) }
FNR == 1 { n = split(FILENAME, part, "/"); split(part[n], lhr, "."); key = lhr[1] "_" lhr[2]; run = lhr[3] }
{ val[key "_" $1, run] = $2 }
END {
    for (i = 1; i <= runs; i++) {
        for (k = 1; k <= 2; k++) {
            l = k == 1 ? "openwc" : "dd"
            off = val[l "_none_rate", i]; on = val[l "_sensor_rate", i]; floor = val[l "_raw_rate", i]
            if (off > 0) { val[l "_ratio", i] = on / off; val[l "_floor_ratio", i] = floor / off }
            if (floor > 0) val[l "_on_floor", i] = on / floor
        }
        bare = val["getppid_none_ns", i]
        if (("getppid_raw_ns", i) in val) val["raw_added", i] = val["getppid_raw_ns", i] - bare
        if (("getppid_tp_ns", i) in val) val["tp_added", i] = val["getppid_tp_ns", i] - bare
        val["sensor_added", i] = val["getppid_sensor_ns", i] - bare
        if (val["raw_added", i] > 0) val["sensor_vs_raw", i] = val["sensor_added", i] / val["raw_added", i]
        if (("openwcstats_sensor_bare_ns_per_run", i) in val) {
            bare_run = val["openwcstats_sensor_bare_ns_per_run", i]
            val["enter_net", i] = val["openwcstats_sensor_enter_ns_per_run", i] - bare_run
            val["exit_net", i] = val["openwcstats_sensor_exit_ns_per_run", i] - bare_run
        }
    }
    printf "File visibility: median of %d rounds, %s s a load\n\n", runs, seconds
    printf "%-30s %12s %12s %8s %12s %10s %8s\n", "", "sensor off", "sensor on", "on/off", "raw_tp pair", "pair/off", "on/pair"
    printf "%-30s %12.0f %12.0f %8.3f %12.0f %10.3f %8.3f   (goal: on/pair >= 0.90)\n", "open+pwrite+close (ops/s)", median("openwc_none_rate"), median("openwc_sensor_rate"), median("openwc_ratio"), median("openwc_raw_rate"), median("openwc_floor_ratio"), median("openwc_on_floor")
    printf "%-30s %12.0f %12.0f %8.3f %12.0f %10.3f %8.3f   (goal: on/pair >= 0.95)\n\n", "dd bs=512, 64 MiB (bytes/s)", median("dd_none_rate"), median("dd_sensor_rate"), median("dd_ratio"), median("dd_raw_rate"), median("dd_floor_ratio"), median("dd_on_floor")
    printf "%-34s %10s %12s\n", "getppid", "ns/call", "ns added"
    printf "%-34s %10.1f %12s\n", "bare", median("getppid_none_ns"), "-"
    printf "%-34s %10.1f %12.1f\n", "empty raw_tp sys_enter/sys_exit", median("getppid_raw_ns"), median("raw_added")
    printf "%-34s %10s %12s\n", "empty tp sys_{enter,exit}_openat", show(median("getppid_tp_ns"), "%.1f"), show(median("tp_added"), "%.1f")
    printf "%-34s %10.1f %12.1f   %.2fx the raw_tp floor (goal <= 1.2)\n\n", "sensor", median("getppid_sensor_ns"), median("sensor_added"), median("sensor_vs_raw")
    printf "%-34s %10s %12s %10s\n", "dispatcher (bpf_stats, open loop)", "ns/run", "ns per op", "net ns/run"
    printf "%-34s %10.1f %12.1f %10s   (goal: net <= 150)\n", "sys_enter", median("openwcstats_sensor_enter_ns_per_run"), median("openwcstats_sensor_enter_ns_per_op"), show(median("enter_net"), "%.1f")
    printf "%-34s %10.1f %12.1f %10s   (goal: net <= 200)\n", "sys_exit (open handler, FS_*)", median("openwcstats_sensor_exit_ns_per_run"), median("openwcstats_sensor_exit_ns_per_op"), show(median("exit_net"), "%.1f")
    printf "%-34s %10s %12s %10s\n", "empty raw_tp sys_enter, same run", show(median("openwcstats_sensor_bare_ns_per_run"), "%.1f"), "-", "-"
    printf "(ns/run: bpf_stats run time over every run on the host during the stats run; bpf_stats add their own\n"
    printf " cost to each run, which the empty program shows alone, so net = ns/run - the empty program'"'"'s ns/run)\n"
    printf "(records read in the open loop: %d)\n", median("openwc_sensor_records")
}' "$out"/*.*.*
