#!/bin/sh
# The end-to-end smoke test: make run's runner with the installed sensor,
# inside private mount and network namespaces with tmpfs over the install,
# log and run folders, so the host's own are never touched; loopback is the
# namespace's own. Each second a marked command creates and removes a marked
# file in /etc/profile.d (a tmpfs of the namespace; the default open filter
# watches that folder) until the stand-in has stored the file's
# FileCreateInfo, which the runner's system tags switch on; the command's
# ProcessExecuted must be there too. The answers to the requests of the
# cloud's schedule must arrive: a telemetry report with the link's counters,
# the local address and neighbour table of a veth pair with a stale
# neighbour, a self-diagnostic run's results and summary (the run waits for
# that), the critical variables of the two critical-environment requests,
# the local kill request's reply (a dry run) and the local uncontain
# request's acknowledgement, and, where the stand-in systemd can run (dbus-daemon,
# /usr/bin/python3 with python3-dbus and python3-gi), the units' baseline
# and the log collector installed by the sensor and running (the stand-in
# asks for it as make run SYSTEMD=sim does; the installer's folders are
# overlays of the namespace).
# The runner then stops the sensor and fails if anything of its session is
# left. Exits 77 (skip) with the reason when it cannot run here.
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
systemd_sim=$root/sim/systemd/systemd_standin.py
if command -v dbus-daemon >/dev/null 2>&1 && /usr/bin/python3 -c "import dbus, gi" 2>/dev/null; then
  units=yes
else
  units=
  echo "not checked: systemd units (needs dbus-daemon and /usr/bin/python3 with python3-dbus and python3-gi)"
fi
unshare --mount --net --propagation private sh -eu -c '
  build=$1 seconds=$2 data=$3 marker=$4 units=$5 systemd_sim=$6 root=$7
  ip link set lo up
  # An Ethernet pair with a neighbour the kernel holds as stale, for the
  # address and neighbour rundown.
  ip link add sarnel-e2e0 type veth peer name sarnel-e2e1
  ip addr add 198.51.100.1/24 dev sarnel-e2e0
  ip link set sarnel-e2e0 up
  ip link set sarnel-e2e1 up
  ip neigh add 198.51.100.7 lladdr 02:00:5e:10:00:07 dev sarnel-e2e0 nud stale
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
  writer=$!
  tags=
  if [ -n "$units" ]; then
    # The stand-in systemd as make run SYSTEMD=sim has it: a private bus at
    # the system bus path, PID 1 named systemd, three units.
    printf "systemd\n" > "$data/comm"
    mount --bind "$data/comm" /proc/1/comm
    printf "%s\n" "<busconfig><type>system</type><listen>unix:path=/run/dbus/system_bus_socket</listen>" \
      "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>" \
      "<allow receive_sender=\"*\" eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>" \
      > "$data/bus.conf"
    mkdir -p /run/dbus
    # The socket file appears at bind, before the daemon listens; the
    # address is printed once it listens.
    dbus-daemon --config-file="$data/bus.conf" --nofork --nopidfile --print-address=3 \
      3> "$data/dbus.address" > "$data/dbus.log" 2>&1 &
    bus=$!
    tries=0
    until [ -s "$data/dbus.address" ]; do
      tries=$((tries + 1))
      [ $tries -le 100 ] || { echo "the private dbus-daemon did not start"; exit 1; }
      sleep 0.1
    done
    . "$root/sim/systemd/collector_layers.sh"
    collector_layers "$data/layers"
    mkfifo "$data/systemd.in"
    /usr/bin/python3 "$systemd_sim" unix:path=/run/dbus/system_bus_socket --units 3 \
      --watch /usr/lib/systemd/system < "$data/systemd.in" > "$data/systemd.jsonl" 2> "$data/systemd.log" &
    systemd=$!
    # Held open: the stand-in ends when its input does.
    exec 9> "$data/systemd.in"
    # The visibility tag alone: without the monitor of the signal tag the
    # baseline comes only on the state request of the cloud.
    tags="--add-system-tags 0x0000180000000923 --log-collector"
  fi
  runner=0
  # The self-diagnostic summary comes last in the schedule: every other
  # answer is in by then. The run is asked for 5 s after the connection
  # rather than at 30 (its summary 40 s later), the latest other request
  # being at 25.
  python3 -m sim.cloud run --build "$build" --data "$data/cloud" \
    --sensor /opt/Velmonquist/sarnel-sensor-bpf --until DiagnosticRunSummary $tags \
    --cloud-request-at diagnostics=5 --timeout "$seconds" || runner=$?
  kill $writer 2>/dev/null || true
  [ -z "$units" ] || kill $systemd $bus 2>/dev/null || true
  wait 2>/dev/null || true
  exit $runner
' e2e "$build" "$seconds" "$data" "$marker" "$units" "$systemd_sim" "$root"
status=$?
events=$data/cloud/events.jsonl
count() { python3 -m sim.cloud.tests.events_query "$events" "$@"; }
expect() {
  # expect WHAT EVENT CONDITION...: at least one such event was stored.
  what=$1
  shift
  if [ "$(count "$@")" -gt 0 ]; then
    echo "seen: $what"
  else
    echo "missing at the stand-in: $what ($*)"
    [ $status -ne 0 ] || status=1
  fi
}
if [ -s "$events" ]; then
  for name in FileCreateInfo ProcessExecuted; do
    if ! grep -m 1 "\"$name\".*$marker" "$events"; then
      echo "no $name of the marked command"
      [ $status -ne 0 ] || status=1
    fi
  done
  expect "a telemetry report" TelemetryInformation TelemetryReport?
  expect "the veth's address" LocalIpAddressIP4 InterfaceName=sarnel-e2e0 AwarenessOperation=5
  expect "the veth's neighbour" NeighborInformationIP4 "NeighborList~02-00-5E-10-00-07|198.51.100.7|0|"
  # The state reports leave stamped and numbered by the configuration's
  # enhancers; the online report carries the configuration state.
  expect "self-diagnostic results" DiagnosticResult DiagnosticId=17 ContextTimeStamp? EventSequence?
  expect "the self-diagnostic summary" DiagnosticRunSummary DiagnosticRunType=1 ContextTimeStamp? EventSequence?
  expect "the configuration state report" ConfigStateReport ContextTimeStamp? EventSequence?
  expect "the configuration state in the online report" AgentOnline MapIterationSupported? ConfigStateFlags?
  # The scheduled critical-environment requests: one variable event per
  # critical variable of the block; the local kill request (a dry run for a
  # process id the model does not know) answered with its pattern id and the
  # id the request was given.
  expect "the critical-environment helper's LD_PRELOAD" CriticalEnvironmentVariable \
    EnvironmentVariableName=LD_PRELOAD EnvironmentVariableValue=/tmp/sarnel-cloud-helper.so
  expect "the critical-environment helper's HISTFILE" CriticalEnvironmentVariable \
    EnvironmentVariableName=HISTFILE EnvironmentVariableValue=/dev/null
  expect "the environment check's LD_AUDIT" CriticalEnvironmentVariable \
    EnvironmentVariableName=LD_AUDIT EnvironmentVariableValue=/tmp/sarnel-cloud-check.so
  expect "the local kill request's reply" LocalKillProcessReply TagsEntryValue=4101 Status=0xC0000225 EventUuid?
  # The local uncontain request has no answer: its acknowledgement.
  if python3 - "$data/cloud/commands.jsonl" <<'PY'
import json, sys
sent, acked = set(), set()
for line in open(sys.argv[1]):
    record = json.loads(line)
    if record.get("event") == "NetworkUncontainLocal":
        sent.add(record["txid"])
    elif record.get("state") == "acked":
        acked.add(record["txid"])
sys.exit(0 if sent & acked else 1)
PY
  then
    echo "seen: the local uncontain request acknowledged"
  else
    echo "missing at the stand-in: the local uncontain request's acknowledgement"
    [ $status -ne 0 ] || status=1
  fi
  if [ -n "$units" ]; then
    expect "the units' baseline" SystemdServiceUnitBaseline SystemdUnitId=unit0.service
    # 0x100: the launch report; 0xC9: both units running (0x1, 0x8), the
    # collector installed and running (0x40) and installed by the sensor (0x80).
    expect "the log collector's installer run" LogCollectorStatus CollectorStatusFlags=256 ChannelErrorCode=0 \
      "UpdaterBinaryPath~/usr/local/tallyrun-collector/tallyrun-collector-update"
    expect "the log collector installed and running" LogCollectorStatus CollectorStatusFlags=201 \
      "CollectorBinaryPath~/usr/local/tallyrun-collector/tallyrun-collector" CollectorBinaryHash?
  fi
  reports=$(python3 -m sim.cloud summary --reports --data "$data/cloud")
  echo "$reports" | head -n 1
  if echo "$reports" | grep -q "QVT/EventBus/Comms/Comms Counters: CountOfDroppedEvents="; then
    echo "seen: the link's counters in the telemetry report"
  else
    echo "missing at the stand-in: the link's counters in the telemetry report"
    [ $status -ne 0 ] || status=1
  fi
else
  echo "no events stored"
  [ $status -ne 0 ] || status=1
fi
exit $status
