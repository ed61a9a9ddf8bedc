#!/bin/sh
# A Kubernetes node end to end: make run SARNEL_FAKE_K8S=1's runner with the
# installed sensor, inside private mount, network and UTS namespaces (tmpfs
# over the install, log and run folders). The sensor must share the host's
# PID namespace, so process 1 stays the machine's; with
# SARNEL_FAKE_K8S_HOST=private the node's "host" mount namespace is one the
# runner makes beside the sensor's container (sim/cloud/fake_k8s.py), so
# that the sensor joins it and not the machine's. The node's two pods reach the
# stand-in from the watcher's list, and not the pod of another node; a pod
# added at the API server then arrives from the watch, and its deletion
# after it; the telemetry report carries the actor's counters. The kernel's
# pod events (the watcher tag turns pod visibility on): a pod's cgroup, named
# pod<uid> as the kubelet names them, made and removed under a slice of the
# run's own in the hierarchy the eBPF programs watch (the one thing made
# outside the run's namespaces, gone at the end), gives PodCreated and
# PodRemoved of the uid; the uid starts with the digits 28479, which the
# content pack's pod matcher (channel 1716) flags as pattern 4352. Each try
# makes a pod of its own until the stand-in has both and the pattern. The
# watcher's own pod events are judged by the pod name: a pod named
# sarnel-judged-... gives its template result and pattern 4333, one named
# sarnel-noisy-... stays away.
# Exits 77 (skip) with the reason when it cannot run.
#   k8s_e2e.sh <build folder> <seconds to wait>
# K8S_E2E_KEEP=1 keeps the records (runner.log, cloud/*.jsonl) in /tmp.
set -u
build=$(cd "${1:?usage: k8s_e2e.sh BUILD SECONDS}" && pwd)
seconds=${2:-90}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
export PYTHONPATH="$root" PYTHONDONTWRITEBYTECODE=1

skip() { echo "skipped: $1"; exit 77; }
if [ -z "${K8S_E2E_INNER:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root (eBPF, namespaces)"
  command -v unshare >/dev/null 2>&1 || skip "unshare is not installed (package util-linux)"
  command -v ip >/dev/null 2>&1 || skip "ip is not installed (package iproute2)"
  command -v python3 >/dev/null 2>&1 || skip "python3 is not installed (package python3)"
  command -v curl >/dev/null 2>&1 || skip "curl is not installed (package curl)"
  [ -x "$build/sensor/sarnel-sensor-bpf" ] || skip "the sensor is not built in $build"
  [ -x "$build/sim/k8s/sarnel-kubewatch" ] || skip "the watcher is not built in $build (target sarnel-kubewatch)"
  data=$(mktemp -d /tmp/sarnel-k8s.XXXXXX)
  trap '[ -n "${K8S_E2E_KEEP:-}" ] || rm -rf "$data"' EXIT
  K8S_E2E_INNER=$data unshare --mount --net --uts --propagation private sh -u "$0" "$build" "$seconds"
  exit $?
fi

data=$K8S_E2E_INNER
cloud=$data/cloud
events=$cloud/events.jsonl
node=k8s-e2e-node
count() { python3 -m sim.cloud.tests.events_query "$events" "$@"; }

ip link set lo up
hostname "$node"
for place in /opt/Velmonquist /var/log /run; do
  mkdir -p "$place"
  mount -t tmpfs -o mode=0755 tmpfs "$place"
done
[ -L /var/run ] || mount -t tmpfs -o mode=0755 tmpfs /var/run
install -m 0755 "$build/sensor/sarnel-sensor-bpf" "$build/sensor/sarnel-sensor" /opt/Velmonquist/
"$build/tools/ctl/sarnelctl" -s -f --trace=warn >/dev/null || exit 1
mkdir -p "$cloud"

SARNEL_FAKE_K8S=1 SARNEL_FAKE_K8S_HOST=private python3 -m sim.cloud run --build "$build" --data "$cloud" \
  --sensor /opt/Velmonquist/sarnel-sensor-bpf --cloud-requests telemetry > "$data/runner.log" 2>&1 &
runner=$!
# The pods' slice, in the cpu controller's cgroup v1 hierarchy, else the
# unified one (what the eBPF programs watch).
cgroups=$(awk '$3 == "cgroup" && $4 ~ /(^|,)cpu(,|$)/ { print $2; found = 1; exit }
               END { if (!found) exit 1 }' /proc/self/mounts ||
  awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts)
run_id=$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
slice=
if [ -n "$cgroups" ] && mkdir "$cgroups/sarnel-k8s-$run_id.slice" 2>/dev/null; then
  slice=$cgroups/sarnel-k8s-$run_id.slice
fi
cleanup() { [ -z "$slice" ] || rmdir "$slice"/pod* "$slice" 2>/dev/null; }
fail() {
  echo "k8s_e2e: $1"
  kill -INT $runner 2>/dev/null
  wait $runner 2>/dev/null
  cleanup
  tail -n 30 "$data/runner.log"
  grep -h "kubewatch\|k8s\|namespace" /var/log/sarnel-sensor.log /var/log/sarnel-kubewatch-error.log 2>/dev/null |
    tail -n 20
  exit 1
}
limit=$(( $(date +%s) + seconds ))
# Waits until the condition command succeeds; fails with the text after the limit.
await() {
  what=$1
  shift
  while ! "$@"; do
    [ "$(date +%s)" -lt "$limit" ] || fail "after ${seconds} s: $what"
    kill -0 $runner 2>/dev/null || fail "the runner ended early: $what"
    sleep 0.5
  done
}
has() { [ "$(count "$@")" -gt 0 ]; }
api() {
  port=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["port"])' "$cloud/k8s.json") || return 1
  curl -sf -X "$1" ${3:+-d "$3"} "http://127.0.0.1:$port$2" >/dev/null
}

await "no K8sPodInfo of shop/web-1 (the watcher's list)" has K8sPodInfo K8sPodName=web-1 K8sPodNamespace=shop \
  K8sPodPhase=Running PodId?
await "no K8sPodInfo of shop/cache-1 (the watcher's list)" has K8sPodInfo K8sPodName=cache-1
await "the API server did not take the new pod" \
  api POST /sim/pods '{"name": "api-1", "namespace": "shop", "node": "'"$node"'", "uid": "0f6e1e1c-5b7d-4d1a-8c3b-2a9e4f6d8b10"}'
await "no K8sPodInfo of shop/api-1 (the watcher's watch)" has K8sPodInfo K8sPodName=api-1 \
  PodId=0f6e1e1c-5b7d-4d1a-8c3b-2a9e4f6d8b10 K8sPodPhase=Pending
await "the API server did not delete the pod" api DELETE /sim/pods/shop/api-1
await "no K8sPodDeleted of shop/api-1" has K8sPodDeleted K8sPodName=api-1 PodId=0f6e1e1c-5b7d-4d1a-8c3b-2a9e4f6d8b10
# The watcher's pods are judged by their name: once the containers' noise
# automaton (channel 1722) and the pod name's template (1031) and pattern
# (1711) are loaded, a pod named sarnel-noisy-RUN and then one named
# sarnel-judged-RUN are added; the judged one's K8sPodInfo comes with its
# template result (instance 0x4A333, b3c612 in the matches) and the
# BehaviorDetected of pattern 4333, and the noisy one never arrives (the
# stream keeps the sensor's order, and the watcher throws the two in turn).
loaded() { has ChannelVersionRequired ChannelId="$1" ChannelVersion=1; }
await "channel 1722 (the noise automaton) not loaded" loaded 1722
await "channel 1031 (the containers' template) not loaded" loaded 1031
await "channel 1711 (the containers' patterns) not loaded" loaded 1711
await "the API server did not take the noisy pod" \
  api POST /sim/pods '{"name": "sarnel-noisy-'"$run_id"'", "namespace": "shop", "node": "'"$node"'"}'
await "the API server did not take the judged pod" \
  api POST /sim/pods '{"name": "sarnel-judged-'"$run_id"'", "namespace": "shop", "node": "'"$node"'"}'
await "no K8sPodInfo of the judged pod" has K8sPodInfo K8sPodName="sarnel-judged-$run_id"
await "no template result of instance 0x4A333 for the judged pod" \
  has MigoTemplateResult Status=0 MigoTemplateInstanceMatches~b3c612
await "no BehaviorDetected of pattern 4333 for the judged pod" has BehaviorDetected TagsEntryValue=4333
[ "$(count K8sPodInfo K8sPodName="sarnel-noisy-$run_id")" -eq 0 ] || fail "the noisy pod reached the stand-in"
# One pod cgroup made and removed a call, its uid 28479TTT-4b1d-4e2a-8c5f-RUN
# (TTT the try); then whether the stand-in has a created and a removed pod
# of such a uid and the pod pattern's behaviour event.
pod_try=0
pod_judged() {
  pod_try=$((pod_try + 1))
  uid=$(printf '28479%03x-4b1d-4e2a-8c5f-%s' $((pod_try % 4096)) "$run_id")
  mkdir "$slice/pod$uid" && rmdir "$slice/pod$uid"
  has PodCreated PodId^28479 && has PodRemoved PodId^28479 &&
    python3 -m sim.cloud summary --data "$cloud" --patterns 2>/dev/null |
    awk '$1 == "pattern" && $2 == "4352:" && $3 > 0 { found = 1 } END { exit !found }'
}
if [ -n "$slice" ]; then
  await "no PodCreated and PodRemoved of a pod 28479... with its BehaviorDetected of pattern 4352" pod_judged
else
  echo "k8s_e2e: the kernel's pod events not checked: no cgroup can be made under ${cgroups:-a mounted hierarchy}"
fi
# The actor's telemetry in the report the cloud asks for 20 s after the
# connect: the pod id scanner's map counters, and the allow list (not
# unrestricted network access) that held the watcher to the API service.
k8s_stats() {
  python3 -m sim.cloud summary --reports --data "$cloud" 2>/dev/null | grep "K8sVisibility" |
    grep "current_map_entry_count=" | grep -q "unrestricted_network_access=0"
}
await "no telemetry report with the K8sVisibility counters (unrestricted_network_access=0)" k8s_stats

kill -INT $runner
wait $runner
status=$?
cleanup
[ $status -eq 0 ] || { echo "k8s_e2e: the runner ended with status $status"; tail -n 20 "$data/runner.log"; exit $status; }
# The pod of another node never reaches it.
[ "$(count K8sPodInfo K8sPodName=web-2)" -eq 0 ] || { echo "k8s_e2e: the other node's pod was reported"; exit 1; }
[ "$(count K8sPodInfo K8sPodName="sarnel-noisy-$run_id")" -eq 0 ] || { echo "k8s_e2e: the noisy pod was reported"; exit 1; }
python3 -m sim.cloud summary --data "$cloud" | grep -i "pod" | head -n 10
[ -z "$slice" ] || echo "k8s: $pod_try pod cgroups made; $(count PodCreated PodId^28479) PodCreated," \
  "$(count PodRemoved PodId^28479) PodRemoved and" \
  "$(count BehaviorDetected TagsEntryValue=4352) BehaviorDetected of pattern 4352 at the stand-in"
echo "k8s: the judged pod's K8sPodInfo with $(count BehaviorDetected TagsEntryValue=4333) BehaviorDetected of" \
  "pattern 4333; the noisy pod not at the stand-in"
echo "k8s: the node's pods from the list and the watch at the stand-in"
