#!/bin/sh
# Host-firewall classifiers: hbfw_run measures ns per packet through
# BPF_PROG_TEST_RUN of hbfw_ingress (a UDP packet that misses 1, 128, 1024
# and 10240 inbound rules, so every packet is classified again; a packet
# answered from its connection entry; a later IPv6 fragment answered through
# its datagram's entry and the connection entry) beside a 2-instruction
# classifier, then the rate of a bounded UDP sender across a veth pair
# between two namespaces of the script's own: with no filter, with the
# classifiers and RULES inbound rules on the receiver's ingress, and with an
# nftables netdev ingress chain of the same rules; RUNS rounds in rotating
# order, medians printed, and the added cost per packet against no filter.
#   bench/hbfw_compare.sh [BUILD_DIR] [RUNS] [PACKETS] [RULES]
# (defaults: build 5 300000 128). Needs root and nft (Debian nftables);
# exits 77 without them. No traffic leaves the two namespaces.
set -eu
build=${1:-build}
runs=${2:-5}
packets=${3:-300000}
rules=${4:-128}
runner=$build/bench/hbfw_run
traffic=$build/bench/containment_run
for program in "$runner" "$traffic"; do
    [ -x "$program" ] || { echo "missing $program: build the hbfw_run and containment_run targets first" >&2; exit 1; }
done
if [ "$(id -u)" -ne 0 ]; then
    echo "skip: namespaces and eBPF classifiers need root"
    exit 77
fi
command -v nft >/dev/null || { echo "skip: nft (Debian package nftables) is missing"; exit 77; }

a=hbbench-a.$$
b=hbbench-b.$$
out=$(mktemp -d)
cleanup() {
    ip netns del "$a" 2>/dev/null || true
    ip netns del "$b" 2>/dev/null || true
    rm -rf "$out"
}
trap cleanup EXIT
ip netns add "$a"
ip netns add "$b"
ip link add hba0 netns "$a" type veth peer name hbb0 netns "$b"
ip -n "$a" addr add 10.249.0.1/24 dev hba0
ip -n "$b" addr add 10.249.0.2/24 dev hbb0
ip -n "$a" link set hba0 up
ip -n "$b" link set hbb0 up
ip -n "$a" link set lo up
ip -n "$b" link set lo up

for run in $(seq "$runs"); do
    "$runner" testrun 200000 >"$out/testrun.$run"
done

setup() {
    case $1 in
    hbfw) ip netns exec "$b" "$runner" attach hbb0 "$rules" >/dev/null ;;
    nft) { echo "add table netdev hb"
           echo "add chain netdev hb ingress { type filter hook ingress device hbb0 priority 0; policy accept; }"
           "$runner" rules "$rules"; } | ip netns exec "$b" nft -f - ;;
    esac
}
teardown() {
    case $1 in
    hbfw) ip netns exec "$b" tc qdisc del dev hbb0 clsact ;;
    nft) ip netns exec "$b" nft delete table netdev hb ;;
    esac
}

modes="none hbfw nft"
for run in $(seq "$runs"); do
    order=$modes
    for _ in $(seq $(((run - 1) % 3))); do
        order="${order#* } ${order%% *}"
    done
    for mode in $order; do
        setup "$mode"
        ip netns exec "$b" "$traffic" receive 9 >"$out/recv.$mode.$run" &
        receiver=$!
        tries=0
        until grep -q '^ready' "$out/recv.$mode.$run" 2>/dev/null; do
            tries=$((tries + 1))
            [ $tries -le 100 ] || { echo "the receiver did not start" >&2; exit 1; }
            sleep 0.05
        done
        ip netns exec "$a" "$traffic" send 10.249.0.2 9 "$packets" >"$out/send.$mode.$run"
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
    printf "Host-firewall classifiers, median of %d runs\n\n", runs
    printf "BPF_PROG_TEST_RUN of hbfw_ingress, ns per packet\n"
    printf "%-44s %10.0f\n", "2-instruction sched_cls", median("testrun__bare_ns")
    split("1 128 1024 10240", c, " ")
    for (i = 1; i <= 4; i++)
        printf "%-44s %10.0f\n", "UDP packet missing " c[i] " rules", median("testrun__hbfw_" c[i] "_ns")
    hit = median("testrun__hbfw_hit_ns"); one = median("testrun__hbfw_1_ns")
    printf "%-44s %10.0f\n", "answered from its connection entry", hit
    printf "connection entry / one-rule classification: %.3f (goal: at most 1)\n", (one > 0 ? hit / one : 0)
    frag = median("testrun__hbfw_frag_ns")
    printf "%-44s %10.0f\n", "later fragment, through its datagram entry", frag
    printf "later fragment / connection entry: %.3f (goal: at most 1.5)\n", (hit > 0 ? frag / hit : 0)
    printf "\nUDP across a veth pair, %d packets of 18 bytes, %d rules on the receiving ingress\n", packets, rules
    printf "%-28s %12s %12s %14s\n", "", "sent/s", "received", "added ns/pkt"
    none = median("send_none_send_pps")
    split("none hbfw nft", m, " ")
    name["none"] = "no filter"; name["hbfw"] = "hbfw_ingress"; name["nft"] = "nftables netdev ingress"
    for (i = 1; i <= 3; i++) {
        pps = median("send_" m[i] "_send_pps")
        added = (pps > 0 && none > 0) ? 1e9 / pps - 1e9 / none : 0
        printf "%-28s %12.0f %12.0f %14.0f\n", name[m[i]], pps, median("recv_" m[i] "_received"), added
    }
    nft = median("send_nft_send_pps")
    printf "\nhbfw_ingress / nftables rate at %d rules: %.3f (goal: at least 1 from 128 rules on)\n", rules,
           (nft > 0 ? median("send_hbfw_send_pps") / nft : 0)
}' "$out"/testrun.* "$out"/send.* "$out"/recv.*
