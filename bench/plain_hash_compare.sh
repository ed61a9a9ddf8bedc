#!/usr/bin/env bash
# Times PlainHash's SHA-256 against `openssl dgst -sha256` and `sha256sum` over
# one 1 GiB file of random bytes, in one run, and prints MB/s and the ratios.
# Usage: bench/plain_hash_compare.sh [build dir] [runs]   (default: build, 3)
# Each tool's best of the runs counts; the file is read once first so that
# every tool reads it from the page cache.
set -euo pipefail

build_dir=${1:-build}
runs=${2:-3}
hasher="$build_dir/bench/plain_hash_file"
[ -x "$hasher" ] || { echo "missing $hasher: build the plain_hash_file target first" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl is not installed" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
file="$dir/data.bin"
size=$((1024 * 1024 * 1024))
head -c "$size" /dev/urandom >"$file"
cat "$file" >/dev/null

# Best wall time in seconds of "$@" over $runs runs; the digest goes to $dir/out.
best() {
    local best_ns=0 start end ns
    for _ in $(seq "$runs"); do
        start=$(date +%s%N)
        "$@" >"$dir/out"
        end=$(date +%s%N)
        ns=$((end - start))
        if [ "$best_ns" -eq 0 ] || [ "$ns" -lt "$best_ns" ]; then best_ns=$ns; fi
    done
    echo "$best_ns"
}

digest_of() { grep -oE '[0-9a-f]{64}' "$dir/out" | head -1; }

plain_ns=$(best "$hasher" "$file");        plain_digest=$(digest_of)
openssl_ns=$(best openssl dgst -sha256 "$file"); openssl_digest=$(digest_of)
coreutils_ns=$(best sha256sum "$file");    coreutils_digest=$(digest_of)

if [ "$plain_digest" != "$openssl_digest" ] || [ "$plain_digest" != "$coreutils_digest" ]; then
    echo "digests differ: PlainHash $plain_digest, openssl $openssl_digest, sha256sum $coreutils_digest" >&2
    exit 1
fi

awk -v size="$size" -v p="$plain_ns" -v o="$openssl_ns" -v c="$coreutils_ns" -v runs="$runs" 'BEGIN {
    printf "SHA-256 of 1 GiB (page-cached), best of %d runs\n", runs
    printf "  %-22s %8.1f MB/s  (%.3f s)\n", "PlainHash", size / (p / 1e3), p / 1e9
    printf "  %-22s %8.1f MB/s  (%.3f s)\n", "openssl dgst -sha256", size / (o / 1e3), o / 1e9
    printf "  %-22s %8.1f MB/s  (%.3f s)\n", "sha256sum", size / (c / 1e3), c / 1e9
    printf "  speed PlainHash / openssl dgst  %.2f\n", o / p
    printf "  speed PlainHash / sha256sum     %.2f\n", c / p
}'
echo "  digest $plain_digest (all three agree)"
