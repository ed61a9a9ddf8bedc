#!/bin/sh
# Kernel events per second from the fake port peer in one run of
# kmod_port_bench: the whole read path (receive, libnl's parse, the frame read
# and the throw on the bus) and the port layer alone, beside a bare recv()
# loop, a bare recv()+nla_parse() loop and a bare recvmmsg() loop (sixteen
# messages a call, as the port takes them) on the same socket pair, and the
# read path with the port taking one message per call; prints the
# ratios of the read path to the bare loops (goal: at least 0.8 of the bare
# recv loop) and the machine's load before and after. The ratios are those of
# the paired benchmark, which runs the loops in turn within each iteration;
# the single loops' rates are printed beside them.
#   bench/kmod_port_compare.sh [BUILD_DIR] [REPETITIONS]   (defaults: build 5)
# The benchmarks run interleaved; each figure is the median of the
# repetitions.
set -eu
build=${1:-build}
repetitions=${2:-5}
bench=$build/bench/kmod_port_bench
[ -x "$bench" ] || { echo "missing $bench: build the kmod_port_bench target first" >&2; exit 1; }
command -v python3 >/dev/null || { echo "skip: python3 is not installed"; exit 77; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
before=$(cut -d' ' -f1-3 /proc/loadavg)
"$bench" --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.5 \
    --benchmark_format=json >"$out"
after=$(cut -d' ' -f1-3 /proc/loadavg)
python3 - "$out" "$repetitions" "$before" "$after" "$(nproc)" <<'PY'
import json
import sys

with open(sys.argv[1]) as f:
    document = json.load(f)
rates = {}
paired = None
for run in document["benchmarks"]:
    if run.get("aggregate_name", "median") != "median":
        continue
    if run.get("error_occurred"):
        sys.exit("%s: %s" % (run["name"], run.get("error_message")))
    name = run.get("run_name", run["name"]).split("/")[0]
    if name == "BM_Paired":
        paired = run
    else:
        rates[name] = run["items_per_second"]
rows = [("bare recv", "BM_BareRecv"), ("bare recv + nla_parse", "BM_BareNlaParse"),
        ("bare recvmmsg (16 a call)", "BM_BareRecvMmsg"),
        ("port receive", "BM_PortReceive"), ("receive, parse, dispatch", "BM_PortPipeline"),
        ("the same, one per receive", "BM_PortPipelineOneAtATime")]
print("kernel port frames/s (processor time), median of %s interleaved repetitions" % sys.argv[2])
print("  single loops:")
for label, name in rows:
    print("    %-28s %12.0f frames/s" % (label, rates[name]))
print("  paired in one loop:")
print("    %-28s %12.0f frames/s" % ("bare recv", paired["recv/s"]))
print("    %-28s %12.0f frames/s" % ("bare recv + nla_parse", paired["nla_parse/s"]))
print("    %-28s %12.0f frames/s" % ("bare recvmmsg (16 a call)", paired["recvmmsg/s"]))
print("    %-28s %12.0f frames/s" % ("receive, parse, dispatch", paired["pipeline/s"]))
print("    %-28s %12.0f frames/s" % ("the same, one per receive", paired["one_at_a_time/s"]))
recv = paired["vs_recv"]
print("    pipeline / bare recv         %12.2f  (goal >= 0.80: %s)" % (recv, "met" if recv >= 0.8 else "not met"))
print("    pipeline / bare nla_parse    %12.2f" % paired["vs_nla_parse"])
print("    pipeline / bare recvmmsg     %12.2f" % paired["vs_recvmmsg"])
print("    one per receive / bare recv  %12.2f" % paired["one_at_a_time_vs_recv"])
print("  load average (1, 5, 15 min) before %s, after %s, %s processors" % (sys.argv[3], sys.argv[4], sys.argv[5]))
PY
