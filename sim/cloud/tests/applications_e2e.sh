#!/bin/sh
# The application inventory end to end: make run's runner with the
# installed sensor inside private mount and network namespaces (tmpfs over
# the install, log and run folders). The stand-in asks for the inventory
# (the first start creates the sandbox provider, which then takes the
# sandbox channel file of the drop folder with the "dpkg-query" use case),
# asks again until the host's packages arrive as application events, and
# the stored events must be numbered whole and name exactly the packages
# dpkg-query lists with "i" as the second status letter. Exits 77 (skip)
# with the reason when it cannot run here.
#   applications_e2e.sh <build folder> <seconds to wait>
set -u
build=$(cd "${1:?usage: applications_e2e.sh BUILD SECONDS}" && pwd)
seconds=${2:-90}
root=$(cd "$(dirname "$0")/../../.." && pwd)
export PYTHONPATH="$root" PYTHONDONTWRITEBYTECODE=1

skip() { echo "skipped: $1"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (eBPF, namespaces)"
command -v unshare >/dev/null 2>&1 || skip "unshare is not installed (package util-linux)"
command -v ip >/dev/null 2>&1 || skip "ip is not installed (package iproute2)"
command -v dpkg-query >/dev/null 2>&1 || skip "no dpkg database on this host"
[ -x "$build/sensor/sarnel-sensor-bpf" ] || skip "the sensor is not built in $build"
[ -x "$build/sim/content/qvcontent" ] || skip "qvcontent is not built in $build"

data=$(mktemp -d /tmp/sarnel-apps.XXXXXX)
trap 'rm -rf "$data"' EXIT
mkdir -p "$data/cloud/channels"
# The use case's rules: every call allowed, the host's programs and the
# package database bound into the tool's private root.
{
  printf 'record dpkg-query 1 - seccomp\n  archcheck\n  ret allow\nend\n'
  printf 'record dpkg-query 1 - paths\n'
  for path in /usr /etc /var/lib/dpkg /lib /lib64 /bin; do
    [ -e "$path" ] && printf '  path %s\n' "$path"
  done
  printf 'end\n'
} > "$data/sandbox.txt"
"$build/sim/content/qvcontent" sandbox "$data/sandbox.txt" "$data/sandbox.sys" || { echo "qvcontent sandbox failed"; exit 1; }

unshare --mount --net --propagation private sh -eu -c '
  build=$1 seconds=$2 data=$3
  ip link set lo up
  for place in /opt/Velmonquist /var/log /run; do
    mkdir -p "$place"
    mount -t tmpfs -o mode=0755 tmpfs "$place"
  done
  [ -L /var/run ] || mount -t tmpfs -o mode=0755 tmpfs /var/run
  install -m 0755 "$build/sensor/sarnel-sensor-bpf" "$build/sensor/sarnel-sensor" /opt/Velmonquist/
  # The runner waits for an event the sensor never sends; it is stopped
  # (SIGTERM, its own Ctrl-C) once a whole inventory batch is stored.
  python3 -m sim.cloud run --build "$build" --data "$data/cloud" \
    --sensor /opt/Velmonquist/sarnel-sensor-bpf --until ApplicationInventoryStop --timeout "$seconds" &
  runner=$!
  # Once the link is up: a first start, the sandbox channel file, then
  # starts until a whole batch is there.
  socket=$data/cloud/control.sock
  waited=0
  until [ -S "$socket" ] && python3 -m sim.cloud start-inventory --socket "$socket" --request-id 0a0b0c >/dev/null 2>&1; do
    sleep 1
    waited=$((waited + 1))
    [ $waited -lt "$seconds" ] && kill -0 $runner 2>/dev/null || { kill $runner 2>/dev/null; wait $runner; exit 1; }
  done
  sleep 2
  cp "$data/sandbox.sys" "$data/cloud/channels/C-00000700-00000000-00000001.sys"
  whole() {
    python3 -c "import sys; from sim.cloud import applications as a
r = a.read_records(sys.argv[1]); sys.exit(0 if any(b[\"complete\"] and 1 in b[\"operations\"] for b in a.batches(r)) else 1)" \
      "$data/cloud/events.jsonl" 2>/dev/null
  }
  tries=0
  until whole; do
    kill -0 $runner 2>/dev/null || { wait $runner; exit 1; }
    tries=$((tries + 1))
    [ $tries -lt "$seconds" ] || { kill $runner; wait $runner; exit 1; }
    [ $((tries % 5)) -ne 0 ] || python3 -m sim.cloud start-inventory --socket "$socket" --request-id 0a0b0c >/dev/null 2>&1 || true
    sleep 1
  done
  kill -TERM $runner
  status=0
  wait $runner || status=$?
  exit $status
' applications "$build" "$seconds" "$data"
status=$?
[ $status -eq 0 ] || { echo "the runner ended with $status"; exit $status; }
python3 - "$data/cloud/events.jsonl" <<'PY'
import subprocess
import sys
from sim.cloud import applications

records = applications.read_records(sys.argv[1])
full = [b for b in applications.batches(records) if 1 in b["operations"]]
if not full:
    sys.exit("no full inventory batch was stored")
batch = full[-1]
print(applications.describe(batch))
listing = subprocess.run(["dpkg-query", "-W", "-f=${Package}\t${Version}\t${db:Status-Abbrev}\n"],
                         check=True, capture_output=True, text=True).stdout
expected = {tuple(line.split("\t")[:2]) for line in listing.splitlines()
            if len(line.split("\t")) == 3 and line.split("\t")[2][1:2] == "i"}
seen = {(key[1], key[2]) for operation, key in batch["packages"] if key[0] == "dpkg"}
if not batch["complete"]:
    sys.exit("the batch is not whole: %d of %s events" % (len(batch["packages"]), batch["total"]))
if seen != expected:
    sys.exit("packages differ: %d missing, %d unexpected" % (len(expected - seen), len(seen - expected)))
if batch["request_id"] != "0a0b0c":
    sys.exit("the batch carries request id %r" % batch["request_id"])
print("%d dpkg packages, as dpkg-query lists them" % len(seen))
PY
