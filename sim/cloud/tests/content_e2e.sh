#!/bin/sh
# Detection content end to end: make run's runner with the installed sensor,
# ConfigZero and the built content pack, inside private mount and network
# namespaces (tmpfs over the install, log and run folders and over the
# bounded image's folder). The checks are content_e2e.py's:
#   limit   1,000 starts of one image path reach the stand-in at most N
#           times (N from the pack), the start that reaches N carries the
#           limit and its reset interval, equal command lines count once;
#   switch  the pack's bounding file replaced in the drop folder while
#           starts run (limit N to M): starts after the switch are bounded
#           by M, and every start of an unbounded twin image arrives
#           exactly once across the switch;
#   correlation  a process that starts and connects to a local listener
#           within 5 s gives ProcessConnectAfterStart with both process ids.
# Exits 77 (skip) with the reason when it cannot run.
#   content_e2e.sh <build folder> <seconds to wait> limit|switch|correlation
# CONTENT_E2E_KEEP=1 keeps the records (runner.log, cloud/*.jsonl) in /tmp.
set -u
build=$(cd "${1:?usage: content_e2e.sh BUILD SECONDS limit|switch|correlation}" && pwd)
seconds=${2:-120}
mode=${3:?usage: content_e2e.sh BUILD SECONDS limit|switch|correlation}
root=$(cd "$(dirname "$0")/../../.." && pwd)
export PYTHONPATH="$root" PYTHONDONTWRITEBYTECODE=1

skip() { echo "skipped: $1"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (eBPF, namespaces)"
command -v unshare >/dev/null 2>&1 || skip "unshare is not installed (package util-linux)"
command -v ip >/dev/null 2>&1 || skip "ip is not installed (package iproute2)"
command -v python3 >/dev/null 2>&1 || skip "python3 is not installed (package python3)"
[ -x "$build/sensor/sarnel-sensor-bpf" ] || skip "the sensor is not built in $build"
[ -x "$build/sim/content/qvcontent" ] || skip "qvcontent is not built in $build"
[ -f "$build/sim/content/pack/C-00000051-00000000-00000001.sys" ] || skip "the content pack is not built in $build"
[ -x /bin/true ] || skip "/bin/true is missing (package coreutils)"

data=$(mktemp -d /tmp/sarnel-content.XXXXXX)
trap '[ -n "${CONTENT_E2E_KEEP:-}" ] || rm -rf "$data"' EXIT
unshare --mount --net --propagation private sh -u -c '
  build=$1 seconds=$2 data=$3 mode=$4 root=$5
  ip link set lo up
  for place in /opt/Velmonquist /var/log /run /var/tmp/sarnel-bounded /var/tmp/sarnel-unbounded; do
    mkdir -p "$place"
    mount -t tmpfs -o mode=0755 tmpfs "$place"
  done
  [ -L /var/run ] || mount -t tmpfs -o mode=0755 tmpfs /var/run
  install -m 0755 "$build/sensor/sarnel-sensor-bpf" "$build/sensor/sarnel-sensor" /opt/Velmonquist/
  "$build/tools/ctl/sarnelctl" -s -f --trace=warn >/dev/null || exit 1
  # The image the pack bounds, and a twin no content names.
  install -m 0755 /bin/true /var/tmp/sarnel-bounded/true
  install -m 0755 /bin/true /var/tmp/sarnel-unbounded/true
  exec python3 "$root/sim/cloud/tests/content_e2e.py" --build "$build" --data "$data" --seconds "$seconds" "$mode"
' bounding "$build" "$seconds" "$data" "$mode" "$root"
