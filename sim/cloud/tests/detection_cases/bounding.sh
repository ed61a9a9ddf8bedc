# Case bounding of detection_e2e.sh: ConfigZero's own bounding record, one
# method per image under /var/tmp/sarnel-bounded, each start keyed by its
# image and the start that reaches the limit (3) carrying BoundingLimit 3;
# a bounded start never reaches the stand-in.
#   - per-session (MaxCountBounding): at most 3 starts per session; each try
#     starts a session of its own (setsid) that runs it 5 times, and the
#     bounding actor opens the session's group from its CreateSession (a
#     session whose beginning came too late for its starts has them all
#     bounded, and the next try has another session);
#   - rate (RateLimitBounding): at most 3 starts per 60 s window;
#   - dedup (RateLimitWithDeduplicationBounding): at most 3 per 60 s
#     window, equal command lines counted once (repeats are bounded);
#   - parent ("ParentImage", operator 50): a start whose parent's image, as
#     the situational model's process record answers it, is .../parent is
#     bounded: the child that .../parent (a shell) starts never arrives,
#     the same image started by this script does.
bounding_dir=/var/tmp/sarnel-bounded
bounding_first=0
bounding_tries=0

bounding_prepare() {
  mkdir -p "$bounding_dir"
  mount -t tmpfs -o mode=0755 tmpfs "$bounding_dir" || return 1
  for image in per-session rate dedup child; do
    install -m 0755 /bin/true "$bounding_dir/$image"
  done
  install -m 0755 /bin/sh "$bounding_dir/parent"
}

bounding_trigger() {
  [ "$bounding_first" -ne 0 ] || bounding_first=$(date +%s)
  bounding_tries=$1
  setsid -w sh -c "sleep 0.3; for i in 1 2 3 4 5; do $bounding_dir/per-session s$1-\$i; done" < /dev/null
  for i in 1 2 3 4 5; do
    "$bounding_dir/rate" "r$1-$i"
  done
  for argument in "same-$1" "same-$1" "same-$1" "a-$1" "b-$1"; do
    "$bounding_dir/dedup" "$argument"
  done
  # The parent's record is in the model before its child starts; the last
  # command keeps the shell from running the child in its own place.
  "$bounding_dir/parent" -c "sleep 0.5; $bounding_dir/child p-$1; true" < /dev/null
  "$bounding_dir/child" "d-$1"
}

bounding_missing() {
  for image in per-session rate dedup; do
    [ "$(count ProcessExecuted "ImageFileName=$bounding_dir/$image" BoundingLimit=3)" -gt 0 ] ||
      echo "no ProcessExecuted of $bounding_dir/$image with BoundingLimit 3 (the start that reaches its limit)"
  done
  for image in parent child; do
    [ "$(count ProcessExecuted "ImageFileName=$bounding_dir/$image")" -gt 0 ] ||
      echo "no ProcessExecuted of $bounding_dir/$image"
  done
}

# Per group of starts (a session's try, or the whole run's windows), no
# more than the limit reached the stand-in.
bounding_verify() {
  windows=$(( ($(date +%s) - bounding_first) / 60 + 1 ))
  python3 - "$events" "$bounding_dir" "$bounding_tries" "$windows" <<'EOF'
import json, re, sys
path, folder, tries, windows = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
starts, seen = {}, set()
with open(path) as lines:
    for line in lines:
        record = json.loads(line)
        fields = record.get("fields", {})
        if record.get("event") != "ProcessExecuted" or record.get("txid") in seen:
            continue
        seen.add(record.get("txid"))
        image = fields.get("ImageFileName", "")
        if image.startswith(folder + "/"):
            starts.setdefault(image[len(folder) + 1:], []).append(fields.get("CommandLine", "").split(" ")[-1])
status = 0
def fail(text):
    global status
    print("bounding: " + text)
    status = 1
per_try = {}
for argument in starts.get("per-session", []):
    per_try[argument.split("-")[0]] = per_try.get(argument.split("-")[0], 0) + 1
for session, n in sorted(per_try.items()):
    if n > 3:
        fail("%d starts of per-session in the session of try %s (limit 3)" % (n, session[1:]))
for image in ("rate", "dedup"):
    if len(starts.get(image, [])) > 3 * windows:
        fail("%d starts of %s in %d windows of 60 s (limit 3 each)" % (len(starts.get(image, [])), image, windows))
children = [a for a in starts.get("child", []) if a.startswith("p-")]
if children:
    fail("starts of child under parent delivered (bounded by the parent's image): %s" % ", ".join(children))
repeats = [a for a in set(starts.get("dedup", [])) if a.startswith("same-") and starts["dedup"].count(a) > 1]
if repeats:
    fail("repeated command lines of dedup delivered more than once: %s" % ", ".join(sorted(repeats)))
print("bounding: of %d tries, delivered per-session %d, rate %d, dedup %d (%d windows)" % (
    tries, len(starts.get("per-session", [])), len(starts.get("rate", [])), len(starts.get("dedup", [])), windows))
sys.exit(status)
EOF
}
