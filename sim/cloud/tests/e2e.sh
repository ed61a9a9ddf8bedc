#!/bin/sh
# The end-to-end smoke test: make run's runner with the installed sensor,
# inside private mount and network namespaces with tmpfs over the install,
# log and run folders, so the host's own are never touched; loopback is the
# namespace's own. Each second a marked command creates and removes a marked
# file in /etc/profile.d (a tmpfs of the namespace; the default open filter
# watches that folder) until the stand-in has stored the file's
# FileCreateInfo, which the runner's system tags switch on; the command's
# ProcessExecuted must be there too. The runner then stops the sensor and
# fails if anything of its session is left. Exits 77 (skip) with the reason
# when it cannot run here.
#   e2e.sh <build folder> <seconds to wait for the event>
set -u
build=$(cd "${1:?usage: e2e.sh BUILD SECONDS}" && pwd)
seconds=${2:-60}
root=$(cd "$(dirname "$0")/../../.." && pwd)
export PYTHONPATH="$root" PYTHONDONTWRITEBYTECODE=1

skip() { echo "skipped: $1"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (eBPF, namespaces)"
command -v unshare >/dev/null 2>&1 || skip "unshare is not installed (package util-linux)"
command -v ip >/dev/null 2>&1 || skip "ip is not installed (package iproute2)"
[ -x "$build/sensor/sarnel-sensor-bpf" ] || skip "the sensor is not built in $build"
[ -d /etc/profile.d ] || skip "this host has no /etc/profile.d to mount over"
# Without a cloud link record in ConfigZero the sensor never dials the stand-in.
python3 - "$build/core/config/configzero_stream.cpp" <<'PY' || skip "the built ConfigZero has no cloud link record yet"
import sys
from sim.cloud import run
sys.exit(0 if run.comms_endpoints(run.Blob(run.read_stream_source(sys.argv[1]))) else 1)
PY

data=$(mktemp -d /tmp/sarnel-e2e.XXXXXX)
trap 'rm -rf "$data"' EXIT
marker="sarnel-e2e-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
unshare --mount --net --propagation private sh -eu -c '
  build=$1 seconds=$2 data=$3 marker=$4
  ip link set lo up
  for place in /opt/Velmonquist /var/log /run; do
    mkdir -p "$place"
    mount -t tmpfs -o mode=0755 tmpfs "$place"
  done
  [ -L /var/run ] || mount -t tmpfs -o mode=0755 tmpfs /var/run
  mount -t tmpfs -o mode=0755 tmpfs /etc/profile.d
  install -m 0755 "$build/sensor/sarnel-sensor-bpf" "$build/sensor/sarnel-sensor" /opt/Velmonquist/
  # The host command and file to find: the marker is in both names.
  file=/etc/profile.d/$marker.sh
  ( while sleep 1; do /bin/sh -c "echo : > $file; rm -f $file" "$marker"; done ) &
  runner=0
  python3 -m sim.cloud run --build "$build" --data "$data/cloud" \
    --sensor /opt/Velmonquist/sarnel-sensor-bpf --until FileCreateInfo --until-text "$marker" \
    --timeout "$seconds" || runner=$?
  kill $! 2>/dev/null || true
  wait 2>/dev/null || true
  exit $runner
' e2e "$build" "$seconds" "$data" "$marker"
status=$?
events=$data/cloud/events.jsonl
if [ -s "$events" ]; then
  grep -m 1 "\"FileCreateInfo\".*$marker" "$events" || head -n 3 "$events"
  if ! grep -m 1 "\"ProcessExecuted\".*$marker" "$events"; then
    echo "no ProcessExecuted of the marked command"
    [ $status -ne 0 ] || status=1
  fi
fi
exit $status
