#!/bin/sh
# The Sigma rules end to end (case sigma_rules of detection_e2e.sh): the test
# rules compiled and served, the scenarios, the rule set replaced while the
# sensor runs, and the differential against the reference evaluator.
#   sigma_e2e.sh <build folder> <seconds to wait>
# Skips (77) while the tree has no Sigma compiler (`qvcontent sigma` writing
# sigma-rules.json) or ConfigZero no Sigma matchers (channel 1725).
# SIGMA_E2E=plain runs the scenarios over the plain content pack instead.
# SIGMA_RULES="PATH..." serves those rules instead of the test rules and
# SIGMA_BENIGN=1 (or only) adds a benign workload (detection_cases/sigma_rules.sh).
set -u
build=$(cd "${1:?usage: sigma_e2e.sh BUILD SECONDS}" && pwd)
seconds=${2:-300}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
if [ "${SIGMA_E2E:-full}" = full ]; then
  probe=$(mktemp -d /tmp/sarnel-sigma-probe.XXXXXX)
  "$build/sim/content/qvcontent" sigma "$root/sim/content/sigma/rules" --out "$probe" >/dev/null 2>&1
  compiled=$([ -f "$probe/sigma-rules.json" ] && echo yes)
  rm -rf "$probe"
  [ -n "$compiled" ] || { echo "skipped: qvcontent sigma does not compile the test rules in $build"; exit 77; }
  grep -q "1725" "$root/core/config/configzero.qvconf" ||
    { echo "skipped: ConfigZero has no Sigma matchers (channel 1725)"; exit 77; }
fi
exec sh "$here/detection_e2e.sh" "$build" "$seconds" sigma_rules
