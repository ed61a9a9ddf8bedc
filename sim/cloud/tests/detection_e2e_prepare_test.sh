#!/bin/sh
# detection_e2e.sh when a case cannot prepare: the run fails, and nothing
# that an earlier case started outlives it. Such a process would keep the
# caller's lock (the shared e2e lock in practice) held for good. A build
# folder of stubs is enough: no sensor starts before the cases are ready,
# and network_scan cannot prepare without the fake scanner.
#   detection_e2e_prepare_test.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "skipped: $1"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (namespaces)"
for tool in unshare ip flock python3 curl; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
fake=$(mktemp -d /tmp/sarnel-detection-prepare.XXXXXX)
lock=$fake/lock
# Whatever still holds the lock is what the run left behind.
holders() {
  for fd in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$lock" ] && { pid=${fd#/proc/}; echo "${pid%%/*}"; }
  done | sort -u
}
finish() {
  for pid in $(holders); do kill "$pid" 2>/dev/null; done
  rm -rf "$fake"
}
trap finish EXIT
fail() { echo "detection_e2e_prepare_test: $1"; sed 's/^/  | /' "$fake/out"; exit 1; }

mkdir -p "$fake/sensor" "$fake/sim/content/pack" "$fake/tools/ctl"
for stub in sensor/sarnel-sensor-bpf sensor/sarnel-sensor tools/ctl/sarnelctl; do
  printf '#!/bin/sh\nexit 0\n' > "$fake/$stub"
  chmod +x "$fake/$stub"
done
flock "$lock" sh "$here/detection_e2e.sh" "$fake" 5 event_kinds network_scan > "$fake/out" 2>&1
status=$?
[ "$status" -ne 0 ] || fail "the run passed although network_scan could not prepare"
grep -q "qv_fake_scanner is not built" "$fake/out" || fail "the run did not fail at network_scan's prepare (status $status)"
flock -w 10 "$lock" true ||
  fail "the lock is still held 10 s after the run, by $(holders | while read -r pid; do tr '\0' ' ' < "/proc/$pid/cmdline"; echo; done)"
echo "detection_e2e_prepare_test: a case that cannot prepare ends the run with nothing left behind"
