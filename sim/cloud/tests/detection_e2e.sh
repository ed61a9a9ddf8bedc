#!/bin/sh
# Detection content end to end: make run's runner with the installed sensor
# and the content pack, inside private mount and network namespaces (tmpfs
# over the install, log and run folders and over /tmp/sarnel-demo, where the
# pack's demonstration paths lie), and an HTTP listener on the loopback.
# Each case file (detection_cases/NAME.sh, named on the command line) adds
# one judged activity and defines, with NAME as prefix:
#   NAME_trigger TRY  one try of its activity on this host
#   NAME_missing      what the stand-in still lacks, one line each (none: done)
#   NAME_verify       after the stop: what must not be there; non-zero fails
# and may define NAME_prepare (before the runner starts), which may add
# options of the runner to run_options, each followed by a line break, and
# NAME_cleanup (after the stop, also when the run fails: whatever the case
# left running would keep this run's descriptors, a caller's lock among them,
# and its ports). Tries repeat every
# half second until no case misses anything (channel files arrive after the
# connect). The cases see $build, $data, $cloud, $events, $demo, $http_port,
# $try, count EVENT CONDITION... (events_query.py's conditions) and varint N.
# Exits 77 (skip) with the reason when it cannot run.
#   detection_e2e.sh <build folder> <seconds to wait> CASE...
# DETECTION_E2E_KEEP=1 keeps the records (runner.log, cloud/*.jsonl) in /tmp.
set -u
build=$(cd "${1:?usage: detection_e2e.sh BUILD SECONDS CASE...}" && pwd)
seconds=${2:-120}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
export PYTHONPATH="$root" PYTHONDONTWRITEBYTECODE=1

skip() { echo "skipped: $1"; exit 77; }
if [ -z "${DETECTION_E2E_INNER:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root (eBPF, namespaces)"
  command -v unshare >/dev/null 2>&1 || skip "unshare is not installed (package util-linux)"
  command -v ip >/dev/null 2>&1 || skip "ip is not installed (package iproute2)"
  command -v python3 >/dev/null 2>&1 || skip "python3 is not installed (package python3)"
  command -v curl >/dev/null 2>&1 || skip "curl is not installed (package curl)"
  [ -x "$build/sensor/sarnel-sensor-bpf" ] || skip "the sensor is not built in $build"
  [ -d "$build/sim/content/pack" ] || skip "the content pack is not built in $build (target qv_content_pack)"
  [ $# -gt 0 ] || { echo "detection_e2e: no case named"; exit 2; }
  data=$(mktemp -d /tmp/sarnel-detection.XXXXXX)
  trap '[ -n "${DETECTION_E2E_KEEP:-}" ] || rm -rf "$data"' EXIT
  DETECTION_E2E_INNER=$data unshare --mount --net --propagation private sh -u "$0" "$build" "$seconds" "$@"
  exit $?
fi

data=$DETECTION_E2E_INNER
cloud=$data/cloud
events=$cloud/events.jsonl
demo=/tmp/sarnel-demo
http_port=28480
try=0
# The interpreter itself first on the path rather than a version manager's
# shim, which costs some 0.2 s a start: each turn of the wait starts it
# dozens of times. The queries need nothing beyond the standard library (-S).
py=$(python3 -c 'import sys; print(sys.executable)')
mkdir -p "$data/bin"
ln -sf "$py" "$data/bin/python3"
PATH=$data/bin:$PATH
export PATH
count() { python3 -S -m sim.cloud.tests.events_query "$events" "$@"; }
# count_marked TEXT EVENT:FIELD...: how many events of those names hold TEXT
# in that field, in one pass over those events (the noise cases' check).
count_marked() {
  python3 - "$events" "$@" <<'EOF'
import json, sys
from sim.cloud.tests import events_query
path, text, *kinds = sys.argv[1:]
wanted = {}
for kind in kinds:
    event, field = kind.split(":")
    wanted.setdefault(event, []).append(field)
total = 0
for line in events_query.lines(path, wanted):
    if text not in line:
        continue
    try:
        record = json.loads(line)
    except ValueError:
        continue
    fields = record.get("fields") if isinstance(record, dict) and not record.get("dup") else None
    if isinstance(fields, dict) and any(text in str(fields.get(field, "")) for field in wanted.get(record.get("event"), [])):
        total += 1
print(total)
EOF
}
# channels_loaded CHANNEL...: whether the sensor reported each channel's file
# of the pack (version 1) loaded.
channels_loaded() {
  for channel in "$@"; do
    [ "$(count ChannelVersionRequired ChannelId="$channel" ChannelVersion=1)" -gt 0 ] || return 1
  done
}
# behaviour_patterns: the summary's behaviour events per pattern id, "pattern
# ID: COUNT" lines (none before the first stored event), made once per turn
# of the wait (it reads every record); pattern_count ID LINES: the count of
# pattern ID in such lines, 0 when it has none.
behaviour_patterns() {
  [ -f "$data/patterns" ] ||
    { python3 -S -m sim.cloud summary --data "$cloud" --patterns > "$data/patterns.new" 2>/dev/null
      mv "$data/patterns.new" "$data/patterns"; }
  cat "$data/patterns"
}
pattern_count() { echo "$2" | awk -v id="$1:" '$1 == "pattern" && $2 == id { n = $3 } END { print n + 0 }'; }
# patterns_line CASE ENTRIES: the case's line of behaviour events per kind,
# ENTRIES being "pattern:kind" words.
patterns_line() {
  patterns=$(behaviour_patterns)
  line="$1:"
  for entry in $2; do
    line="$line ${entry#*:} $(pattern_count "${entry%%:*}" "$patterns"),"
  done
  echo "$line behaviour events at the stand-in"
}
# varint NUMBER: the number as a collection's varint, in hex (a template's
# match collection holds its instance id so).
varint() {
  python3 -c "
v = int('$1', 0); out = b''
while True:
    b = v & 0x7F; v >>= 7
    out += bytes([b | (0x80 if v else 0)])
    if not v: break
print(out.hex())"
}

ip link set lo up
for place in /opt/Velmonquist /var/log /run "$demo"; do
  mkdir -p "$place"
  mount -t tmpfs -o mode=0755 tmpfs "$place"
done
[ -L /var/run ] || mount -t tmpfs -o mode=0755 tmpfs /var/run
# The SSH daemon's privilege separation directory, as openssh-server's
# tmpfiles.d entry makes it at boot: the fresh /run lacks the host's, and
# sshd (the inventory's sshd -T probe, the ssh_logins case's daemon) stops
# without it.
install -d -m 0755 -o root -g root /run/sshd
install -m 0755 "$build/sensor/sarnel-sensor-bpf" "$build/sensor/sarnel-sensor" /opt/Velmonquist/
[ -x "$build/tools/flow/sarnel-flow" ] && install -m 0755 "$build/tools/flow/sarnel-flow" /opt/Velmonquist/
"$build/tools/ctl/sarnelctl" -s -f --trace=warn >/dev/null || exit 1
mkdir -p "$cloud" "$data/www"
run_options=
http=
cleanup() {
  [ -z "$http" ] || kill $http 2>/dev/null
  for name in "$@"; do
    if command -v "${name}_cleanup" >/dev/null 2>&1; then
      "${name}_cleanup"
    fi
  done
}

# A case that cannot prepare ends the run: what the cases before it (and
# its own part) started must not outlive it, holding the caller's lock. In
# a subshell: the failed case's cleanup may name what it never set.
prepared=
for name in "$@"; do
  [ -f "$here/detection_cases/$name.sh" ] || { echo "detection_e2e: no case file detection_cases/$name.sh"; (cleanup $prepared); exit 2; }
  . "$here/detection_cases/$name.sh"
  prepared="$prepared $name"
  if command -v "${name}_prepare" >/dev/null 2>&1; then
    "${name}_prepare" || { (cleanup $prepared); exit 1; }
  fi
done

python3 -m http.server --bind 127.0.0.1 --directory "$data/www" "$http_port" > "$data/http.log" 2>&1 &
http=$!
# One runner option a line, so that an option's value may hold blanks.
saved_ifs=$IFS
IFS='
'
python3 -m sim.cloud run --build "$build" --data "$cloud" --sensor /opt/Velmonquist/sarnel-sensor-bpf $run_options \
  > "$data/runner.log" 2>&1 &
runner=$!
IFS=$saved_ifs
stop() { kill -INT $runner 2>/dev/null; wait $runner 2>/dev/null; cleanup "$@"; }
fail() {
  echo "detection_e2e: $1"
  shift
  stop "$@"
  tail -n 20 "$data/runner.log"
  exit 1
}

missing() {
  for name in "$@"; do
    "${name}_missing" | sed "s/^/$name: /"
  done
}
limit=$(( $(date +%s) + seconds ))
while :; do
  rm -f "$data/patterns"
  left=$(missing "$@")
  [ -n "$left" ] || break
  if [ "$(date +%s)" -ge "$limit" ]; then
    fail "missing at the stand-in after ${seconds} s:
$left" "$@"
  fi
  kill -0 $runner 2>/dev/null || fail "the runner ended early; still missing:
$left" "$@"
  try=$((try + 1))
  for name in "$@"; do
    "${name}_trigger" "$try"
  done
  sleep 0.5
done

kill -INT $runner
wait $runner
status=$?
cleanup "$@"
[ $status -eq 0 ] || { echo "detection_e2e: the runner ended with status $status"; tail -n 20 "$data/runner.log"; exit $status; }
failed=0
rm -f "$data/patterns"
for name in "$@"; do
  "${name}_verify" || failed=1
done
[ $failed -eq 0 ] || exit 1
python3 -m sim.cloud summary --data "$cloud" --enriched | head -n 60
echo "detection content: every case seen after $try tries"
