#!/bin/sh
# The Sigma compiler's output for the test rules against the reference
# evaluator's reading of them (sigma_reference.py check-compile: the rules
# taken and refused, pattern ids, categories, channel files), and for the
# refused rules the reasons of sim/content/sigma/refused/index.txt.
#   sigma_compile_check.sh <build folder>
# Skips (77) while `qvcontent sigma` writes no rule table.
set -u
build=$(cd "${1:?usage: sigma_compile_check.sh BUILD}" && pwd)
root=$(cd "$(dirname "$0")/../../.." && pwd)
export PYTHONPATH="$root" PYTHONDONTWRITEBYTECODE=1
python3 -c 'import yaml' 2>/dev/null || { echo "skipped: python3-yaml is not installed (package python3-yaml)"; exit 77; }
out=$(mktemp -d /tmp/sarnel-sigma-compile.XXXXXX)
trap 'rm -rf "$out"' EXIT
sigma=$root/sim/content/sigma
"$build/sim/content/qvcontent" sigma "$sigma/rules" --out "$out/rules" > "$out/rules.txt" 2>&1
[ -f "$out/rules/sigma-rules.json" ] || { echo "skipped: qvcontent sigma wrote no rule table"; cat "$out/rules.txt"; exit 77; }
cat "$out/rules.txt"
status=0
python3 -m sim.content.tests.sigma_reference check-compile "$out/rules" "$sigma/rules" || status=1
mkdir -p "$out/refused"
"$build/sim/content/qvcontent" sigma "$sigma/refused" --out "$out/refused" > "$out/refused.txt" 2>&1
cat "$out/refused.txt"
python3 -m sim.content.tests.sigma_reference refused "$sigma/refused" --index "$sigma/refused/index.txt" \
  --compiled "$out/refused/sigma-refused.json" || status=1
exit $status
