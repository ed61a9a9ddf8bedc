#!/bin/sh
# The host migration end to end: make run's runner with the installed sensor,
# inside private mount and network namespaces (tmpfs over the install, log
# and run folders). A migration request for a "Test…" id is answered by its
# start and configuration-state events; a channel file of the drop folder is
# staged for it; the cut-over restarts the sensor, which connects with the
# new customer and agent ids and then sends its completion notice on each
# heartbeat until the stand-in acknowledges it. Every step waits for what the
# stand-in records. Exits 77 (skip) with the reason when it cannot run here.
#   migration_e2e.sh <build folder> <seconds for each step>
# MIGRATION_E2E_KEEP=1 keeps the records (runner.log, cloud/*.jsonl) in /tmp.
set -u
build=$(cd "${1:?usage: migration_e2e.sh BUILD SECONDS}" && pwd)
seconds=${2:-60}
root=$(cd "$(dirname "$0")/../../.." && pwd)
export PYTHONPATH="$root" PYTHONDONTWRITEBYTECODE=1

skip() { echo "skipped: $1"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (eBPF, namespaces)"
command -v unshare >/dev/null 2>&1 || skip "unshare is not installed (package util-linux)"
command -v ip >/dev/null 2>&1 || skip "ip is not installed (package iproute2)"
[ -x "$build/sensor/sarnel-sensor-bpf" ] || skip "the sensor is not built in $build"
[ -x "$build/sim/content/qvcontent" ] || skip "qvcontent is not built in $build"

data=$(mktemp -d /tmp/sarnel-migration.XXXXXX)
trap '[ -n "${MIGRATION_E2E_KEEP:-}" ] || rm -rf "$data"' EXIT
unshare --mount --net --propagation private sh -u -c '
  build=$1 seconds=$2 data=$3
  cloud=$data/cloud
  id="Test-$(od -An -N4 -tx1 /dev/urandom | tr -d " \n")"
  customer=00112233445566778899aabbccddeeff
  agent=0f0e0d0c0b0a09080706050403020100
  ip link set lo up
  for place in /opt/Velmonquist /var/log /run; do
    mkdir -p "$place"
    mount -t tmpfs -o mode=0755 tmpfs "$place"
  done
  [ -L /var/run ] || mount -t tmpfs -o mode=0755 tmpfs /var/run
  install -m 0755 "$build/sensor/sarnel-sensor-bpf" "$build/sensor/sarnel-sensor" /opt/Velmonquist/
  "$build/tools/ctl/sarnelctl" -s --cid=6B2A9D1E58C44F0A9E3D0C7B5A1F2E84-5C >/dev/null || exit 1
  "$build/tools/ctl/sarnelctl" -s -f --trace=warn >/dev/null || exit 1

  fail() { echo "migration_e2e: $1"; kill -INT $runner 2>/dev/null; wait $runner 2>/dev/null; exit 1; }
  # Waits until the command succeeds, polling what the stand-in records.
  wait_for() {
    what=$1
    shift
    limit=$(( $(date +%s) + seconds ))
    until "$@" >/dev/null 2>&1; do
      [ "$(date +%s)" -lt "$limit" ] || fail "no $what within ${seconds} s"
      kill -0 $runner 2>/dev/null || fail "the runner ended before $what"
      sleep 0.2
    done
  }
  count() { grep -c "$1" "$cloud/events.jsonl" 2>/dev/null || true; }
  send() { python3 -m sim.cloud "$@" --socket "$cloud/control.sock"; }

  mkdir -p "$cloud/channels" "$cloud/files"
  # A file of the firewall channel, which the stand-in withholds from its
  # offers: only the staging downloads it.
  channel=C-00000161-00000004-00000005.sys
  printf "set channel 161\nset first 4\nset last 5\nipv4 198.51.100.7/32\n" > "$data/whitelist.txt"
  "$build/sim/content/qvcontent" whitelist "$data/whitelist.txt" "$cloud/channels/$channel" || exit 1
  echo cut-over > "$cloud/files/cutover.manifest"

  python3 -m sim.cloud run --build "$build" --data "$cloud" --sensor /opt/Velmonquist/sarnel-sensor-bpf \
    > "$data/runner.log" 2>&1 &
  runner=$!
  wait_for "connection" grep -q "\"AgentConnect\"" "$cloud/events.jsonl"
  wait_for "control socket" test -S "$cloud/control.sock"

  send migrate "$id" $customer $agent || fail "migrate"
  wait_for "HostMigrationStart" grep -q "\"HostMigrationStart\".*$id" "$cloud/events.jsonl"
  wait_for "HostMigrationConfigStateUpdate" grep -q "\"HostMigrationConfigStateUpdate\".*$id" "$cloud/events.jsonl"

  send stage-channel --channels "$cloud/channels" "$id" $channel || fail "stage-channel"
  wait_for "the staged channel file" grep -q "\"HostMigrationChannelDataProcessingComplete\".*$id" \
    "$cloud/events.jsonl"

  send cut-over --files "$cloud/files" cutover.manifest || fail "cut-over"
  wait_for "a connection with the new ids" grep -q "\"customer_id\": \"$customer\".*\"agent_id\": \"$agent\"" \
    "$cloud/connections.jsonl"

  # A heartbeat that reaches the restarted sensor before its migration state
  # is read brings no notice: each try sends one more.
  notice=\"event_id\":\ \"0x30800CBD\"
  beat_until() {
    send send SensorHeartbeat >/dev/null || return 1
    tries=0
    while [ $tries -lt 15 ]; do
      [ "$(count "$notice")" -ge "$1" ] && return 0
      tries=$((tries + 1))
      sleep 0.2
    done
    return 1
  }
  wait_for "a first completion notice" beat_until 1
  wait_for "a second completion notice" beat_until 2
  # Acknowledged (the sensor has answered it): two more heartbeats, each
  # answered, bring no further notice.
  acked() { grep -c "\"state\": \"acked\"" "$cloud/commands.jsonl"; }
  # Counted anew on each poll: an argument expanded once would wait forever.
  acked_at_least() { [ "$(acked)" -ge "$1" ]; }
  before=$(acked)
  send ack-migration "$id" >/dev/null || fail "ack-migration"
  wait_for "the acknowledgement answered" acked_at_least $((before + 1))
  notices=$(count "$notice")
  send send SensorHeartbeat >/dev/null || fail "heartbeat"
  send send SensorHeartbeat >/dev/null || fail "heartbeat"
  wait_for "the heartbeats answered" acked_at_least $((before + 3))
  [ "$(count "$notice")" -eq "$notices" ] || fail "a completion notice after the acknowledgement"

  kill -INT $runner
  wait $runner
  status=$?
  [ $status -eq 0 ] || { tail -n 20 "$data/runner.log"; exit $status; }
  echo "migration $id: staged, cut over, reconnected with the new ids, two notices until acknowledged"
' migration "$build" "$seconds" "$data"
