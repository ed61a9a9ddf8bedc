#!/usr/bin/env bash
# The inventory file search against `find -L` and the content search against
# `grep -F -l` and `grep -E -l`, in one run, warm (page cache filled) and,
# as root, cold (caches dropped before each timed command).
#   files:   /usr and a generated tree of 200,000 entries, depth 8; counts
#            compared, with the entries find reaches only through links
#            leading out of the start folder (or ASCII-case twins) listed apart.
#   content: generated text files, literals and a regular-expression set, with
#            windows of 4 KiB and 4 MiB; the lists of matching files compared.
# Usage: bench/inventory_search_compare.sh [build dir] [runs]   (build, 3)
# With OLD_RUN=<another inventory_search_run> the file searches also run as
# alternating triples (old, ours, find; then the other way round), $runs
# of them, pinned as the caller pins the script, and the medians of the
# triples' time ratios are printed (PAIRS=<n> sets their number apart).
# FILES_ONLY=1 leaves out the content searches.
set -euo pipefail

build_dir=${1:-build}
runs=${2:-3}
run="$build_dir/bench/inventory_search_run"
[ -x "$run" ] || { echo "missing $run: build the inventory_search_run target first" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cold=0
if [ "$(id -u)" -eq 0 ] && [ -w /proc/sys/vm/drop_caches ]; then cold=1; fi

drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }

# Best wall time in ns of "$@" over $runs runs (stdout to $dir/out); with
# COLD=1 the caches are dropped before every run.
best() {
    local best_ns=0 start end ns
    for _ in $(seq "$runs"); do
        if [ "${COLD:-0}" -eq 1 ]; then drop; fi
        start=$(date +%s%N)
        "$@" >"$dir/out" 2>"$dir/err" || true
        end=$(date +%s%N)
        ns=$((end - start))
        if [ "$best_ns" -eq 0 ] || [ "$ns" -lt "$best_ns" ]; then best_ns=$ns; fi
    done
    echo "$best_ns"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ratio3() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# Wall time in ns of one run of "$@" (output dropped); COLD=1 drops the
# caches first.
once() {
    if [ "${COLD:-0}" -eq 1 ]; then drop; fi
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    echo $((end - start))
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Alternating triples of the old search, ours and find -L on one start:
# the medians of ours/find, old/find and ours/old.
triples() {
    local start=$1 n=${PAIRS:-$runs} i old ours fnd
    local -a of=() nf=() no=()
    for i in $(seq "$n"); do
        if [ $((i % 2)) -eq 1 ]; then
            old=$(once "$OLD_RUN" files "$start" 8 split)
            ours=$(once "$run" files "$start" 8 split)
            fnd=$(once find -L "$start" -mindepth 1 -maxdepth 8 ! -type d)
        else
            fnd=$(once find -L "$start" -mindepth 1 -maxdepth 8 ! -type d)
            ours=$(once "$run" files "$start" 8 split)
            old=$(once "$OLD_RUN" files "$start" 8 split)
        fi
        nf+=("$(ratio3 "$ours" "$fnd")"); of+=("$(ratio3 "$old" "$fnd")"); no+=("$(ratio3 "$ours" "$old")")
    done
    printf "  %-28s median of %d alternating triples: ours/find %s, old/find %s, ours/old %s\n" "" "$n" \
        "$(printf '%s\n' "${nf[@]}" | median)" "$(printf '%s\n' "${of[@]}" | median)" "$(printf '%s\n' "${no[@]}" | median)"
}
secs() { awk -v a="$1" 'BEGIN { printf "%.3f s", a / 1e9 }'; }

# ---- the generated tree: 200 folders of 10 subfolders of 100 entries ----
tree="$dir/tree"
python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
n = 0
for a in range(200):
    for b in range(10):
        d = os.path.join(root, "d%03d" % a, "s%02d" % b)
        os.makedirs(d)
        for c in range(98):
            open(os.path.join(d, "f%03d.txt" % c), "w").close()
        n += 100
    os.symlink("s00", os.path.join(root, "d%03d" % a, "inside"))   # entered by both
os.symlink("/etc", os.path.join(root, "out"))                      # leads out of the tree
os.symlink("missing", os.path.join(root, "dangling"))
print(n)
PY

files_case() {
    local label=$1 start=$2 mode=$3
    COLD=$mode
    local ours_ns find_ns
    ours_ns=$(best "$run" files "$start" 8 split); sort -u "$dir/out" >"$dir/ours"; cat "$dir/err" >"$dir/ours.err"
    find_ns=$(best find -L "$start" -mindepth 1 -maxdepth 8 ! -type d); sort -u "$dir/out" >"$dir/find"
    local n_ours n_find only_find only_ours outside
    n_ours=$(wc -l <"$dir/ours"); n_find=$(wc -l <"$dir/find")
    comm -13 "$dir/ours" "$dir/find" >"$dir/only-find"; comm -23 "$dir/ours" "$dir/find" >"$dir/only-ours"
    only_find=$(wc -l <"$dir/only-find"); only_ours=$(wc -l <"$dir/only-ours")
    # find's extra entries reached through a link whose target leaves the
    # folder the search started from (each first-level folder, as the
    # search is split there), or ASCII-case twins of one of ours.
    outside=$(python3 - "$start" "$dir/only-find" "$dir/ours" <<'PY'
import os, sys
start = os.path.normpath(sys.argv[1])
ours = set(l.rstrip("\n").lower() for l in open(sys.argv[3]))
def inside(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")
n = 0
for line in open(sys.argv[2]):
    p = line.rstrip("\n")
    if p.lower() in ours:
        n += 1
        continue
    parts = os.path.relpath(p, start).split("/")
    folder = os.path.join(start, parts[0])
    prefix = start
    for i, c in enumerate(parts[:-1]):
        prefix = os.path.join(prefix, c)
        if i == 0:
            # The first-level folder starts its own search; a link there
            # counts against the whole start folder.
            if os.path.islink(prefix) and not inside(os.path.realpath(prefix), os.path.realpath(start)):
                n += 1
                break
            continue
        if os.path.islink(prefix):
            target = os.readlink(prefix)
            base = os.path.realpath(os.path.dirname(prefix))
            resolved = os.path.normpath(target if target.startswith("/") else os.path.join(base, target))
            if not inside(resolved, folder) or os.path.islink(resolved):
                n += 1
                break
print(n)
PY
)
    printf "  %-28s ours %9d in %-10s find -L %9d in %-10s time ours/find %s\n" "$label" "$n_ours" \
        "$(secs "$ours_ns")" "$n_find" "$(secs "$find_ns")" "$(ratio "$ours_ns" "$find_ns")"
    printf "  %-28s only find: %d (%d through links out of the search folder or case twins), only ours: %d; %s\n" "" \
        "$only_find" "$outside" "$only_ours" "$(cat "$dir/ours.err")"
    if [ -n "${OLD_RUN:-}" ]; then triples "$start"; fi
}

echo "file search, depth 8, best of $runs"
for mode in 0 $([ "$cold" -eq 1 ] && echo 1); do
    [ "$mode" -eq 1 ] && echo " cold (caches dropped)" || echo " warm"
    files_case "/usr" /usr "$mode"
    files_case "tree of 200k entries" "$tree" "$mode"
done

if [ "${FILES_ONLY:-0}" -eq 1 ]; then exit 0; fi

# ---- content: 160 files of 640 KiB of words, some with planted needles ----
corpus="$dir/corpus"
python3 - "$corpus" <<'PY'
import os, random, sys
root = sys.argv[1]
os.makedirs(root)
random.seed(87)
words = [("".join(random.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(2, 9)))) for _ in range(5000)]
plants = ["NEEDLE-ONE", "quartz-vessel", "ZEBRA42", "deprecated_api_call", "0xDEADBEEF"]
for i in range(160):
    out = []
    size = 0
    while size < 640 * 1024:
        w = random.choice(words)
        out.append(w)
        size += len(w) + 1
    if i % 5 == 0:
        out.insert(random.randrange(len(out)), random.choice(plants))
    if i % 7 == 0:
        out.insert(random.randrange(len(out)), "error code 4%d%d" % (i % 10, i % 3))
    open(os.path.join(root, "f%03d.txt" % i), "w").write(" ".join(out))
PY
printf '%s\n' NEEDLE-ONE quartz-vessel ZEBRA42 deprecated_api_call 0xDEADBEEF >"$dir/literals"
printf '%s\n' 'error code 4[0-9]2' 'quartz-v[a-z]+l' 'ZEBRA[0-9]{2}' >"$dir/regexes"
mapfile -t files < <(ls "$corpus"/*.txt)
bytes=$(cat "${files[@]}" | wc -c)

content_case() {
    local label=$1 kind=$2 patterns=$3 chunk=$4 mode=$5
    COLD=$mode
    local ours_ns grep_ns grep_flag
    ours_ns=$(best "$run" content "$chunk" "$kind" "$patterns" "${files[@]}"); sort "$dir/out" >"$dir/ours"
    if [ "$kind" = literal ]; then grep_flag=-F; else grep_flag=-E; fi
    grep_ns=$(best grep "$grep_flag" -l -f "$patterns" "${files[@]}"); sort "$dir/out" >"$dir/grep"
    local same="lists equal"
    cmp -s "$dir/ours" "$dir/grep" || same="LISTS DIFFER ($(wc -l <"$dir/ours") vs $(wc -l <"$dir/grep"))"
    printf "  %-24s window %-8s ours %7.1f MB/s  grep %s %7.1f MB/s  time ours/grep %s  %d files, %s\n" \
        "$label" "$chunk" "$(awk -v b="$bytes" -v n="$ours_ns" 'BEGIN { print b / (n / 1e3) }')" "$grep_flag" \
        "$(awk -v b="$bytes" -v n="$grep_ns" 'BEGIN { print b / (n / 1e3) }')" "$(ratio "$ours_ns" "$grep_ns")" \
        "$(wc -l <"$dir/ours")" "$same"
}

echo "content search over $((bytes / 1048576)) MiB in ${#files[@]} files, best of $runs"
for mode in 0 $([ "$cold" -eq 1 ] && echo 1); do
    [ "$mode" -eq 1 ] && echo " cold (caches dropped)" || echo " warm"
    for chunk in 4096 4194304; do
        content_case "5 literals" literal "$dir/literals" "$chunk" "$mode"
        content_case "3 regular expressions" regex "$dir/regexes" "$chunk" "$mode"
    done
done
