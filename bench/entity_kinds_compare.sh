#!/bin/sh
# 100,000 process entity records in one run of entity_kinds_bench: the change
# hash, the JSON-like text and the context collections in records/s, beside
# a bare loop that serialises the same bytes by hand and runs
# MurmurHash3_x64_128 over them; prints the ratio of the hash path to the
# bare loop (goal: at least 0.8).
#   bench/entity_kinds_compare.sh [BUILD_DIR] [REPETITIONS]   (defaults: build 3)
# Each figure is the median of the repetitions.
set -eu
build=${1:-build}
repetitions=${2:-3}
bench=$build/bench/entity_kinds_bench
[ -x "$bench" ] || { echo "missing $bench: build the entity_kinds_bench target first" >&2; exit 1; }
command -v python3 >/dev/null || { echo "skip: python3 is not installed"; exit 77; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json
import sys

with open(sys.argv[1]) as f:
    document = json.load(f)
rates = {}
for run in document["benchmarks"]:
    if run.get("aggregate_name", "median") != "median":
        continue
    if "error_occurred" in run and run["error_occurred"]:
        sys.exit("%s: %s" % (run["name"], run.get("error_message")))
    name = run.get("run_name", run["name"]).split("/")[0]
    rates[name] = run["items_per_second"]
rows = [("change hash", "BM_ProcessHash"), ("bare serialise + MurmurHash3", "BM_BareSerializeAndMurmur"),
        ("JSON-like text", "BM_ProcessJson"), ("context collections", "BM_ProcessContextCollections")]
print("100,000 process records, median of the repetitions")
for label, name in rows:
    print("  %-30s %12.0f records/s" % (label, rates[name]))
ratio = rates["BM_ProcessHash"] / rates["BM_BareSerializeAndMurmur"]
print("  hash / bare loop               %12.2f  (goal >= 0.80: %s)" % (ratio, "met" if ratio >= 0.8 else "not met"))
PY
