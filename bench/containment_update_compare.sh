#!/bin/sh
# Containment rule updates: the time from SetRules of RULES rules to the new
# set being the one the classifiers read (the rule store rewritten, the
# inactive map set written, the flip, the grace period), through the
# containment actor on a contained veth in a namespace of the script's own,
# beside `nft -f` loading an equal rule set (a fresh netdev ingress chain)
# in another namespace of its own; RUNS rounds, medians printed, and the
# ratio to nftables (goal: 1.0 or less).
#   bench/containment_update_compare.sh [BUILD_DIR] [RUNS] [RULES]
# (defaults: build 5 380). Needs root and nft (Debian nftables); exits 77
# without them. No traffic leaves the namespaces.
set -eu
build=${1:-build}
runs=${2:-5}
rules=${3:-380}
runner=$build/bench/containment_update_run
rulestext=$build/bench/containment_run
for tool in "$runner" "$rulestext"; do
    [ -x "$tool" ] || { echo "missing $tool: build the containment_update_run and containment_run targets" >&2; exit 1; }
done
if [ "$(id -u)" -ne 0 ]; then
    echo "skip: namespaces and eBPF classifiers need root"
    exit 77
fi
command -v nft >/dev/null || { echo "skip: nft (Debian package nftables) is missing"; exit 77; }

a=ncupd-a.$$
b=ncupd-b.$$
out=$(mktemp -d)
cleanup() {
    ip netns del "$a" 2>/dev/null || true
    ip netns del "$b" 2>/dev/null || true
    rm -rf "$out"
}
trap cleanup EXIT
for ns in "$a" "$b"; do
    ip netns add "$ns"
done
ip link add nua0 netns "$a" type veth peer name nub0 netns "$b"
ip -n "$a" link set nua0 up
ip -n "$b" link set nub0 up

{ echo "add table netdev nc"
  echo "add chain netdev nc ingress { type filter hook ingress device nub0 priority 0; policy accept; }"
  "$rulestext" rules "$rules"; } >"$out/ruleset.nft"

now_us() { echo $(($(date +%s%N) / 1000)); }
for run in $(seq "$runs"); do
    ip netns exec "$a" "$runner" update nua0 "$rules" 21 >"$out/update.$run"
    start=$(now_us)
    ip netns exec "$b" nft -f "$out/ruleset.nft"
    end=$(now_us)
    echo "nft_us $((end - start))" >"$out/nft.$run"
    ip netns exec "$b" nft delete table netdev nc
done

median() {
    sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
ours=$(cat "$out"/update.* | awk '$1 == "update_median_us" { print $2 }' | median)
theirs=$(cat "$out"/nft.* | awk '{ print $2 }' | median)
maps=$(cat "$out"/update.* | awk '$1 == "maps_median_us" { print $2 }' | median)
store=$(cat "$out"/update.* | awk '$1 == "store_median_us" { print $2 }' | median)
echo "rules $rules, runs $runs"
echo "containment SetRules to flip visible: median $ours us (map writes, flip and grace period $maps us; store rewrite $store us)"
echo "nft -f of the same rules into a netdev chain: median $theirs us (includes starting nft)"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio containment/nftables: %.2f (goal <= 1.0)\n", a / b }'
