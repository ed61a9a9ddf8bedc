#!/bin/sh
# Full TLS connections per second against one stand-in listener (leaf1+ca1 on
# 127.0.0.1): SslSocket (TCP connect, handshake, pin check; tls_connect_bench)
# and `openssl s_time -new`, alternated ROUNDS times.
#   bench/tls_connect_compare.sh [BUILD_DIR] [ROUNDS] [SECONDS]
set -eu
build=${1:-build}
rounds=${2:-3}
seconds=${3:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
pki=$build/sim/pki
[ -f "$pki/ca1.crt" ] || { echo "no PKI in $pki (build first)"; exit 1; }

fifo=$(mktemp -u)
mkfifo "$fifo"
out=$(mktemp)
# The stand-in ends when its control input closes: hold the fifo open.
(cd "$root" && python3 -m sim.cloud serve --control stdio --pki "$(cd "$pki" && pwd)" \
    --listener name=a,chain=leaf1+ca1) < "$fifo" > "$out" &
exec 3> "$fifo"
trap 'exec 3>&-; rm -f "$fifo" "$out"' EXIT
for _ in $(seq 100); do grep -q '"ready"' "$out" && break; sleep 0.1; done
port=$(sed -n 's/.*"ports": {"a": \([0-9]*\)}.*/\1/p' "$out")
[ -n "$port" ] || { echo "stand-in did not start"; exit 1; }
echo "listener 127.0.0.1:$port (leaf1+ca1, TLS 1.2-1.3)"

for round in $(seq "$rounds"); do
    ours=$("$build/bench/tls_connect_bench" --port="$port" --benchmark_min_time="$seconds" \
        --benchmark_format=csv 2>/dev/null | grep BM_Ssl | awk -F, '{printf "%.1f", 1000/$3}')
    theirs=$(openssl s_time -connect "127.0.0.1:$port" -new -time "$seconds" 2>/dev/null \
        | sed -n 's/^\([0-9]*\) connections in \([0-9.]*\) real seconds.*/\1 \2/p' | awk '{printf "%.1f", $1/$2}')
    echo "round $round: SslSocket ${ours} connections/s, openssl s_time -new ${theirs} connections/s"
done
