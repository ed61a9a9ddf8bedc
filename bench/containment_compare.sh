#!/bin/sh
# Containment classifiers: containment_run measures ns per packet through
# BPF_PROG_TEST_RUN (both variants; 0, 64 and 380 rules, a packet that
# misses every rule) beside a 2-instruction classifier, then the rate of a
# bounded UDP sender across a veth pair between two namespaces of the
# script's own: with no filter, with each variant of the classifiers and 380
# rules on the receiver's ingress (v2 only where the kernel has
# bpf_for_each_map_elem), and with an nftables netdev ingress chain of the
# same 380 rules; RUNS rounds in rotating order, medians printed.
#   bench/containment_compare.sh [BUILD_DIR] [RUNS] [PACKETS]
# (defaults: build 5 300000). Needs root and nft (Debian nftables); exits 77
# without them. No traffic leaves the two namespaces.
set -eu
build=${1:-build}
runs=${2:-5}
packets=${3:-300000}
rules=380
runner=$build/bench/containment_run
[ -x "$runner" ] || { echo "missing $runner: build the containment_run target first" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
    echo "skip: namespaces and eBPF classifiers need root"
    exit 77
fi
command -v nft >/dev/null || { echo "skip: nft (Debian package nftables) is missing"; exit 77; }

a=ncbench-a.$$
b=ncbench-b.$$
out=$(mktemp -d)
cleanup() {
    ip netns del "$a" 2>/dev/null || true
    ip netns del "$b" 2>/dev/null || true
    rm -rf "$out"
}
trap cleanup EXIT
ip netns add "$a"
ip netns add "$b"
ip link add nba0 netns "$a" type veth peer name nbb0 netns "$b"
ip -n "$a" addr add 10.250.0.1/24 dev nba0
ip -n "$b" addr add 10.250.0.2/24 dev nbb0
ip -n "$a" link set nba0 up
ip -n "$b" link set nbb0 up
ip -n "$a" link set lo up
ip -n "$b" link set lo up

for run in $(seq "$runs"); do
    "$runner" testrun 200000 >"$out/testrun.$run"
done

setup() {
    case $1 in
    v1|v2) ip netns exec "$b" "$runner" attach nbb0 "$rules" "$1" >/dev/null ;;
    nft) { echo "add table netdev nc"
           echo "add chain netdev nc ingress { type filter hook ingress device nbb0 priority 0; policy accept; }"
           "$runner" rules "$rules"; } | ip netns exec "$b" nft -f - ;;
    esac
}
teardown() {
    case $1 in
    v1|v2) ip netns exec "$b" tc qdisc del dev nbb0 clsact ;;
    nft) ip netns exec "$b" nft delete table netdev nc ;;
    esac
}

modes="none v1 nft"
grep -q '^v2_0_ns' "$out/testrun.1" && modes="none v1 v2 nft"
for run in $(seq "$runs"); do
    # Rotate the order, so that no mode always runs first.
    order=$modes
    for _ in $(seq $(((run - 1) % $(echo "$modes" | wc -w)))); do
        order="${order#* } ${order%% *}"
    done
    for mode in $order; do
        setup "$mode"
        ip netns exec "$b" "$runner" receive 9 >"$out/recv.$mode.$run" &
        receiver=$!
        tries=0
        until grep -q '^ready' "$out/recv.$mode.$run" 2>/dev/null; do
            tries=$((tries + 1))
            [ $tries -le 100 ] || { echo "the receiver did not start" >&2; exit 1; }
            sleep 0.05
        done
        ip netns exec "$a" "$runner" send 10.250.0.2 9 "$packets" >"$out/send.$mode.$run"
        wait "$receiver"
        teardown "$mode"
        echo "run $run, $mode: $(cat "$out/send.$mode.$run" "$out/recv.$mode.$run" | tr '\n' ' ')" >&2
    done
done

awk -v runs="$runs" -v rules="$rules" -v packets="$packets" '
function median(name,    n, i, j, t, v) {
    n = 0
    for (i = 1; i <= runs; i++) if ((name, i) in val) v[++n] = val[name, i]
    if (n == 0) return 0
    for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
FNR == 1 { n = split(FILENAME, part, "/"); k = split(part[n], f, "."); kind = f[1]; mode = (k == 3 ? f[2] : ""); run = f[k] }
{ val[kind "_" mode "_" $1, run] = $2 }
END {
    printf "Containment classifiers, median of %d runs\n\n", runs
    printf "BPF_PROG_TEST_RUN, ns per packet (a UDP packet that misses every rule)\n"
    printf "%-28s %10s %10s %10s\n", "", "0 rules", "64 rules", "380 rules"
    printf "%-28s %10.0f\n", "2-instruction sched_cls", median("testrun__bare_ns")
    for (v = 1; v <= 2; v++)
        if (("testrun__v" v "_0_ns", 1) in val)
            printf "%-28s %10.0f %10.0f %10.0f\n", "nc_egress_v" v, median("testrun__v" v "_0_ns"),
                   median("testrun__v" v "_64_ns"), median("testrun__v" v "_380_ns")
    printf "\nUDP across a veth pair, %d packets of 18 bytes, %d rules on the receiving ingress\n", packets, rules
    printf "%-28s %12s %12s %10s\n", "", "sent/s", "received", "vs none"
    none = median("send_none_send_pps")
    split("none v1 v2 nft", m, " ")
    name["none"] = "no filter"; name["v1"] = "nc_ingress_v1"; name["v2"] = "nc_ingress_v2"
    name["nft"] = "nftables netdev ingress"
    for (i = 1; i <= 4; i++) {
        if (!(("send_" m[i] "_send_pps", 1) in val)) continue
        pps = median("send_" m[i] "_send_pps")
        printf "%-28s %12.0f %12.0f %10.3f\n", name[m[i]], pps, median("recv_" m[i] "_received"), (none > 0 ? pps / none : 0)
    }
    nft = median("send_nft_send_pps")
    for (v = 1; v <= 2; v++)
        if (("send_v" v "_send_pps", 1) in val)
            printf "%snc_ingress_v%d / nftables at %d rules: %.3f (goal: above 1)\n", (v == 1 ? "\n" : ""), v, rules,
                   (nft > 0 ? median("send_v" v "_send_pps") / nft : 0)
}' "$out"/testrun.* "$out"/send.* "$out"/recv.*
