#!/bin/sh
# Process visibility end to end: WORKERS processes fork and exec /bin/true
# for SECONDS, alternately with the sensor off and on (proc_visibility_run),
# RUNS pairs in alternating order; prints one table of medians:
#   - the spawn rate off and on and their ratio (goal >= 0.95), beside the
#     rate with only a bpftrace one-liner printing every sched_process_exec
#     (the reference; n/a without bpftrace or tracefs) and its ratio;
#   - EXEC and EXIT: performed (the workers' own count), delivered (the
#     load's records the dispatcher handed on and its decoder took), their
#     ratio (goal 1.0) and the gap beside the counted drops (ring and
#     program drops, rate-limited, "UM Messages Dropped"; goal: equal), and
#     the EXITs recovered through dropped_exits;
#   - from a run of its own per pair with BPF run-time statistics on (they
#     slow every program run, so the rates come from runs without them): run
#     time of the exec program, the two syscall dispatchers and the fork and
#     exit programs per run and per exec performed, beside a bare
#     2-instruction raw_tp on sched_process_exec and two ring sends of an
#     EXIT-sized record there, one waking a reader asleep in epoll and one
#     with BPF_RB_NO_WAKEUP: the cost of a record's wake-up on this host; and
#     the dispatchers' run time net of bpf_stats' own (a bare program on
#     sys_enter in the same run).
#   bench/proc_visibility_compare.sh [BUILD_DIR] [RUNS] [SECONDS] [WORKERS]
# (defaults: build 5 30 8). Needs root; exits 77 without it. The drops and
# program run counts are host-wide, so other activity on the host shows in
# them; the delivered counts are the load's alone.
set -eu
build=${1:-build}
runs=${2:-5}
seconds=${3:-30}
workers=${4:-8}
runner=$build/bench/proc_visibility_run
[ -x "$runner" ] || { echo "missing $runner: build the proc_visibility_run target first" >&2; exit 1; }
[ -x /bin/true ] || { echo "/bin/true is missing" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
    echo "skip: loading and attaching eBPF programs needs root"
    exit 77
fi

out=$(mktemp -d)
tracer=
trap '[ -z "$tracer" ] || kill "$tracer" 2>/dev/null; rm -rf "$out"' EXIT
# The reference: bpftrace printing every exec, in a mount namespace of its
# own with tracefs mounted there (its tracepoints need it; the attach is
# host-wide all the same). Started in the background; "Attaching" on its
# output, which goes to a file as a tracer's output would, means its probe
# is in.
bpftrace_cmd=$(command -v bpftrace || true)
start_tracer() {
    : >"$out/tracer.log"
    unshare --mount --propagation private sh -c '
        [ -e /sys/kernel/tracing/events ] || mount -t tracefs tracefs /sys/kernel/tracing || exit 1
        exec "$0" -e "tracepoint:sched:sched_process_exec { printf(\"%s %d\n\", comm, pid); }"' \
        "$bpftrace_cmd" >"$out/tracer.log" 2>"$out/tracer.err" &
    tracer=$!
    for _ in $(seq 100); do
        grep -q Attaching "$out/tracer.log" 2>/dev/null && return 0
        kill -0 "$tracer" 2>/dev/null || break
        sleep 0.1
    done
    stop_tracer
    return 1
}
stop_tracer() {
    [ -z "$tracer" ] || { kill "$tracer" 2>/dev/null; wait "$tracer" 2>/dev/null || true; }
    tracer=
}
one() { # mode run: the rate runs; mode "stats" is the sensor on with bpf_stats
    mode=$1 run=$2
    case $mode in
    stats) set -- --sensor=on --stats=1 ;;
    bpftrace)
        if [ -z "$bpftrace_cmd" ] || ! start_tracer; then
            : >"$out/$mode.$run"
            return 0
        fi
        set -- --sensor=off ;;
    *) set -- --sensor="$mode" ;;
    esac
    if ! "$runner" "$@" --seconds="$seconds" --workers="$workers" >"$out/$mode.$run" 2>"$out/err"; then
        echo "run $run, $mode failed:" >&2
        cat "$out/err" "$out/$mode.$run" >&2
        exit 1
    fi
    stop_tracer
    echo "run $run, $mode: $(awk '$1 == "rate" { printf "%s execs/s", $2 }' "$out/$mode.$run") (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
}
# Rounds alternate their order (off-on-bpftrace, bpftrace-on-off, ...), so a
# drift of the host's load over a round does not favour one mode.
for run in $(seq "$runs"); do
    order="off on bpftrace"
    [ $((run % 2)) -eq 0 ] && order="bpftrace on off"
    for mode in $order stats; do one "$mode" "$run"; done
done

# Every file holds "key value" lines; awk takes the median of each figure
# over the runs of its mode.
awk -v runs="$runs" -v seconds="$seconds" -v workers="$workers" '
BEGIN {
    nprogs = split("exec sys_enter sys_exit fork exit bare ring_wake ring_nowake bare_enter", prog, " ")
    for (p = 0; p < nprogs; p++) prog[p] = prog[p + 1]
    label[0] = "sched_process_exec (exec program)"; label[1] = "sys_enter dispatcher"; label[2] = "sys_exit dispatcher"
    label[3] = "sched_process_fork"; label[4] = "sched_process_exit"; label[5] = "bare 2-insn raw_tp sched_process_exec"
    label[6] = "ring send, reader woken (raw_tp)"; label[7] = "ring send, BPF_RB_NO_WAKEUP (raw_tp)"
    label[8] = "bare 2-insn raw_tp sys_enter"
}
function median(name,    n, i, j, t, v) {
    n = 0
    for (i = 1; i <= runs; i++) if ((name, i) in val) v[++n] = val[name, i]
    if (n == 0) return ""
    for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
FNR == 1 { n = split(FILENAME, part, "/"); split(part[n], mr, "."); mode = mr[1]; run = mr[2] }
{ key = mode "_" $1; val[key, run] = $2 }
END {
    for (i = 1; i <= runs; i++) {
        val["ratio", i] = val["off_rate", i] > 0 ? val["on_rate", i] / val["off_rate", i] : 0
        if (("bpftrace_rate", i) in val)
            val["bpftrace_ratio", i] = val["off_rate", i] > 0 ? val["bpftrace_rate", i] / val["off_rate", i] : 0
        for (k = 1; k <= 2; k++) {
            kind = k == 1 ? "exec" : "exit"
            performed = val["on_" kind "s", i]
            delivered = val["on_" kind "_delivered", i]
            drops = val["on_" kind "_dropped", i] + val["on_" kind "_ratelimited", i] + val["on_" kind "_um", i]
            val[kind "_share", i] = performed > 0 ? delivered / performed : 0
            val[kind "_gap", i] = performed - delivered
            val[kind "_drops", i] = drops
            if (performed - delivered == drops) equal[kind]++
        }
        for (p = 0; p < nprogs; p++) {
            name = prog[p]
            r = val["stats_prog_" name "_runs", i]; ns = val["stats_prog_" name "_ns", i]; e = val["stats_execs", i]
            val[name "_per_run", i] = r > 0 ? ns / r : 0
            val[name "_ns_per_exec", i] = e > 0 ? ns / e : 0
            val[name "_runs_per_exec", i] = e > 0 ? r / e : 0
        }
        if (val["bare_enter_per_run", i] > 0) {
            val["sys_enter_net", i] = val["sys_enter_per_run", i] - val["bare_enter_per_run", i]
            val["sys_exit_net", i] = val["sys_exit_per_run", i] - val["bare_enter_per_run", i]
        }
    }
    printf "Process visibility: %d workers fork+exec /bin/true, %s s a run, median of %d off/on pairs\n", workers, seconds, runs
    printf "(decoders: EXEC %s, EXIT %s)\n\n", val["on_decoder_exec", 1], val["on_decoder_exit", 1]
    printf "%-28s %12s %12s %8s\n", "", "sensor off", "sensor on", "on/off"
    printf "%-28s %12.1f %12.1f %8.3f   (goal >= 0.95)\n", "spawn rate (execs/s)", median("off_rate"), median("on_rate"), median("ratio")
    if (median("bpftrace_rate") != "")
        printf "%-28s %12s %12.1f %8.3f   (reference: ours at least this)\n\n", "bpftrace one-liner", "", median("bpftrace_rate"), median("bpftrace_ratio")
    else
        printf "%-28s %12s %12s %8s   (no bpftrace or tracefs)\n\n", "bpftrace one-liner", "", "n/a", "n/a"
    printf "%-6s %11s %11s %10s %8s %8s %8s %8s %8s %9s %10s\n", "record", "performed", "delivered", "deliv/perf", "gap",
        "dropped", "ratelim", "UM", "drops", "recovered", "gap=drops"
    for (k = 1; k <= 2; k++) {
        kind = k == 1 ? "exec" : "exit"
        printf "%-6s %11d %11d %10.4f %8d %8d %8d %8d %8d %9s %7d/%d\n", toupper(kind), median("on_" kind "s"),
            median("on_" kind "_delivered"), median(kind "_share"), median(kind "_gap"), median("on_" kind "_dropped"),
            median("on_" kind "_ratelimited"), median("on_" kind "_um"), median(kind "_drops"),
            kind == "exit" ? sprintf("%d", median("on_exit_recovered")) : "-", equal[kind] + 0, runs
    }
    printf "(goal: deliv/perf 1.0 and every gap equal to the counted drops)\n\n"
    printf "%-44s %10s %10s %12s\n", "eBPF program (bpf_stats run)", "runs/exec", "ns/run", "ns per exec"
    for (p = 0; p < nprogs; p++) {
        name = prog[p]
        if (median(name "_per_run") == 0 && p >= 6) continue
        printf "%-44s %10.2f %10.1f %12.1f\n", label[p], median(name "_runs_per_exec"), median(name "_per_run"), median(name "_ns_per_exec")
    }
    if (median("sys_enter_net") != "") {
        printf "%-44s %10s %10.1f   (goal <= 150)\n", "sys_enter dispatcher, net of bpf_stats", "", median("sys_enter_net")
        printf "%-44s %10s %10.1f   (goal <= 200)\n", "sys_exit dispatcher, net of bpf_stats", "", median("sys_exit_net")
    }
    printf "(runs and run time are host-wide: ns per exec = program run time / execs performed;\n"
    printf " bpf_stats add their own cost to every run, which a bare program on the same hook shows alone: a\n"
    printf " dispatcher'"'"'s net figure is its ns/run less the bare sys_enter program'"'"'s, over every syscall of the\n"
    printf " host during the run;\n"
    printf " the two ring sends reserve, write and submit a 40-byte record on sched_process_exec: the first wakes\n"
    printf " a reader asleep in epoll whenever it has caught up, as every sensor record does, the second never wakes)\n"
}' "$out"/off.* "$out"/on.* "$out"/stats.* $(ls "$out"/bpftrace.* 2>/dev/null)
