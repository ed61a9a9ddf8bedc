#!/bin/sh
# File-integrity monitoring end to end: make run's runner with the installed
# sensor, inside private mount and network namespaces (tmpfs over the
# install, log and run folders), the two file-integrity tags sent with the
# file-system ones, and a channel-801 policy over a temporary folder dropped
# for the stand-in to offer. A write (closed with close(2)) and a chmod 600
# under the folder reach the stand-in as FimHelperEvents with the rule and
# the modes before and after; the same under a sibling folder give none.
# The rule also monitors the content of its files, and the content-tracking
# tag is set: the write's content reaches the stand-in as FimContentChange
# (through the relay's rule-matched open for write and the tracker), the
# helper events numbered by the FIM sequence; and the write's content-written
# FimRuleMatchedEvent (the relay's too) arrives with the image ids and the
# content status the enhancer adds, its current image the one the file's
# FimContentChange reports, the sensor's log without "Unexpected operation
# type" (the enhancer's and the tracker's warning for an operation that is
# not theirs). Each try does all again until
# the events are stored (the policy arrives after the connect). Exits 77
# (skip) with the reason when it cannot run.
#   fim_e2e.sh <build folder> <seconds to wait>
# FIM_E2E_KEEP=1 keeps the records (runner.log, cloud/*.jsonl) in /tmp.
set -u
build=$(cd "${1:?usage: fim_e2e.sh BUILD SECONDS}" && pwd)
seconds=${2:-120}
root=$(cd "$(dirname "$0")/../../.." && pwd)
export PYTHONPATH="$root" PYTHONDONTWRITEBYTECODE=1

skip() { echo "skipped: $1"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (eBPF, namespaces)"
command -v unshare >/dev/null 2>&1 || skip "unshare is not installed (package util-linux)"
command -v ip >/dev/null 2>&1 || skip "ip is not installed (package iproute2)"
[ -x "$build/sensor/sarnel-sensor-bpf" ] || skip "the sensor is not built in $build"
[ -x "$build/sim/content/qvcontent" ] || skip "qvcontent is not built in $build"

data=$(mktemp -d /tmp/sarnel-fim.XXXXXX)
trap '[ -n "${FIM_E2E_KEEP:-}" ] || rm -rf "$data"' EXIT
unshare --mount --net --propagation private sh -u -c '
  build=$1 seconds=$2 data=$3
  cloud=$data/cloud
  watched=$data/watched
  other=$data/other
  ip link set lo up
  for place in /opt/Velmonquist /var/log /run; do
    mkdir -p "$place"
    mount -t tmpfs -o mode=0755 tmpfs "$place"
  done
  [ -L /var/run ] || mount -t tmpfs -o mode=0755 tmpfs /var/run
  install -m 0755 "$build/sensor/sarnel-sensor-bpf" "$build/sensor/sarnel-sensor" /opt/Velmonquist/
  "$build/tools/ctl/sarnelctl" -s -f --trace=warn >/dev/null || exit 1

  mkdir -p "$cloud/channels" "$watched" "$other"
  cat > "$data/policy.json" <<POLICY
{"format": 4, "versions": [0, 1], "policy_id": "42000000000000000000000000000000",
 "prefilter": ["$watched/**"],
 "rules": [{"id": "07000000000000000000000000000000", "severity": 2, "value": 7, "base_path": "$watched/**",
            "content": ["/watched/w"]}]}
POLICY
  "$build/sim/content/qvcontent" fim "$data/policy.json" "$cloud/channels/C-00000801-00000000-00000001.sys" ||
    exit 1

  # The file-integrity tags: monitoring on, the processor of its records, and
  # content tracking.
  python3 -m sim.cloud run --build "$build" --data "$cloud" --sensor /opt/Velmonquist/sarnel-sensor-bpf \
    --add-system-tags 0x180000000351,0x180000000655,0x180000000544 > "$data/runner.log" 2>&1 &
  runner=$!
  fail() { echo "fim_e2e: $1"; kill -INT $runner 2>/dev/null; wait $runner 2>/dev/null; tail -n 20 "$data/runner.log"; exit 1; }

  # One try: in each folder a file written and closed with close(2), then
  # a chmod 600 of it (from 0644); the sibling first.
  try=0
  operate() {
    try=$((try + 1))
    for dir in "$other" "$watched"; do
      sh -c "umask 022; exec 3> \"$dir/w$try\"; echo written >&3; exec 3>&-; chmod 600 \"$dir/w$try\""
    done
  }
  helper() { grep "\"FimHelperEvent\"" "$cloud/events.jsonl" 2>/dev/null | grep -q "$@"; }
  # The content tracker reports a write: status 0 (read) and the bytes written
  # ("written" and a newline, in hexadecimal).
  content() {
    grep "\"FimContentChange\"" "$cloud/events.jsonl" 2>/dev/null | grep "\"FimObjectName\": \"$watched/w[0-9]*\"" |
      grep "\"FimContentStatus\": 0," | grep -q "\"FimContentData\": \"7772697474656e0a\""
  }
  # The enhanced content-written match of a watched file: rule 7, the two
  # 16-byte ids and a content status, its current id the one a
  # FimContentChange of the same file reports.
  written() {
    python3 - "$cloud/events.jsonl" "$watched/" <<CHECK
import json, sys
written, changes = [], set()
try:
    lines = open(sys.argv[1], encoding="utf-8").readlines()
except OSError:
    sys.exit(1)
for line in lines:
    if "FimRuleMatchedEvent" not in line and "FimContentChange" not in line:
        continue
    try:
        record = json.loads(line)
    except ValueError:
        continue
    fields = record.get("fields") or {}
    name = fields.get("FimObjectName") or ""
    if not name.startswith(sys.argv[2]):
        continue
    if record.get("event") == "FimContentChange":
        changes.add((name, fields.get("FimCurrentImageId")))
    elif record.get("event") == "FimRuleMatchedEvent" and fields.get("FimOperation") == 2:
        written.append(fields)
ok = [f for f in written
      if f.get("FimRuleId") == "07000000000000000000000000000000" and isinstance(f.get("FimContentStatus"), int)
      and all(len(f.get(k) or "") == 32 for k in ("FimCurrentImageId", "FimPreviousImageId"))
      and (f["FimObjectName"], f["FimCurrentImageId"]) in changes]
if ok:
    print(json.dumps(ok[0]))
sys.exit(0 if ok else 1)
CHECK
  }
  # 0644 is 420, 0600 is 384.
  seen() {
    helper "\"FimObjectName\": \"$watched/w[0-9]*\", \"FimObjectKind\": 1, \"FimOperation\": 2,.*\"FimEventSequence\": [1-9]" &&
      helper "\"FimObjectName\": \"$watched/w[0-9]*\", \"FimObjectKind\": 1, \"FimOperation\": 7,.*\"FimRuleId\": \"07000000000000000000000000000000\",.*\"FimOldMode\": 420, \"FimNewMode\": 384" &&
      content && written >/dev/null
  }
  limit=$(( $(date +%s) + seconds ))
  until seen; do
    [ "$(date +%s)" -lt "$limit" ] || fail "no FimHelperEvents of the write and the chmod, no FimContentChange of the write, or no enhanced FimRuleMatchedEvent tied to it, within ${seconds} s"
    kill -0 $runner 2>/dev/null || fail "the runner ended before the FimHelperEvents"
    operate
    sleep 0.5
  done

  kill -INT $runner
  wait $runner
  status=$?
  [ $status -eq 0 ] || { tail -n 20 "$data/runner.log"; exit $status; }
  ! helper "\"FimObjectName\": \"$other/" || { echo "fim_e2e: a FimHelperEvent of the sibling folder"; exit 1; }
  ! grep "\"FimContentChange\"" "$cloud/events.jsonl" | grep -q "\"FimObjectName\": \"$other/" ||
    { echo "fim_e2e: a FimContentChange of the sibling folder"; exit 1; }
  ! grep "\"FimRuleMatchedEvent\"" "$cloud/events.jsonl" | grep -q "\"FimObjectName\": \"$other/" ||
    { echo "fim_e2e: a FimRuleMatchedEvent of the sibling folder"; exit 1; }
  [ -s /var/log/sarnel-sensor.log ] || { echo "fim_e2e: no sensor log to look at"; exit 1; }
  ! grep -q "Unexpected operation type" /var/log/sarnel-sensor.log ||
    { echo "fim_e2e: the sensor logged an unexpected FIM operation type:"; grep "Unexpected operation type" /var/log/sarnel-sensor.log | head -n 5; exit 1; }
  grep "\"FimHelperEvent\"" "$cloud/events.jsonl" | grep "\"FimOperation\": 7," | head -n 1
  grep "\"FimContentChange\"" "$cloud/events.jsonl" | head -n 1
  written
  echo "file integrity: the write (with its content and its enhanced content-written match) and the chmod under the policy folder reported after $try tries, none of the sibling"
' fim "$build" "$seconds" "$data"
