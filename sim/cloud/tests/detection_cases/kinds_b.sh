# Case kinds_b of detection_e2e.sh: a channel file alone judges the user and
# logon events, the container events and the file-integrity changes. The
# pack's template of each kind (sim/content/pack/template-*.migo) flags an
# event by "sarnel-judged" in a string field and publishes a match of its own
# instance; the result reaches the stand-in as a MigoTemplateResult naming
# the instance (its matches hold the id as a varint: 0x4A332 is b2c612).
# Each try makes one event of each:
#   - a logon: a login record of user sarnel-judged-TRY appended to the
#     namespace's utmp (/run is its tmpfs): UserLogon, template 332;
#   - an account: a line appended to the namespace's copy of /etc/passwd
#     (bound over the host's before the sensor starts):
#     UserAccountCreatedEvent, template 332;
#   - a container: a docker scope with a 64-digit id made, and removed at
#     once, under a slice of the case's own in the hierarchy the sensor
#     watches (the cpu controller's, or the unified one; the one thing made
#     outside the run's namespaces, gone at the cleanup; not checked where
#     no cgroup can be made): ContainerStarted with that path, template 333;
#   - a podman scope likewise, its id starting with the digits 28479, with
#     the tag that has podman's containers reported, their stops too (a
#     docker scope's removal is not): ContainerStopped;
#   - a file written under a file-integrity rule's folder (a channel-801
#     policy dropped for the stand-in to offer, the two file-integrity tags):
#     FimHelperEvent, template 346.
# The kinds' behaviour patterns (sim/content/pack/behaviour-<channel>.*) turn
# the same events into behaviour events, BehaviorDetected counted by the
# summary under the kind's pattern id: 4332 (user and logon events), 4333
# (containers, where a cgroup can be made), 4346 (file-integrity changes);
# a container stop has no string field, and ConfigZero gives its matcher
# the id as hexadecimal text: 4352 (where a cgroup can be made).
# Once the noise automata of users (channel 1721) and file-integrity changes
# (1723) are loaded ("sarnel-noisy" in UserName, FimObjectName), each try also
# makes a logon and an account of user sarnel-noisy-TRY and a write of
# $demo/fim/sarnel-noisy-TRY: none of them reaches the stand-in.
# The cloud's stream keeps the sensor's order (transaction ids), and a
# template's result goes out before its event: every marked event sent after
# its template's channel was reported loaded has a result of its own, so
# those results are at least as many as those events, of each kind together.
kinds_b_patterns="4332:user-and-logon-events 4333:containers 4346:file-integrity-changes 4352:container-stops"
kinds_b_run=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
kinds_b_slice=
kinds_b_no_containers=
kinds_b_noise_loaded=0
kinds_b_noisy=0
# template:channel:instance:event:field:text... (text: the event's field
# starts with it; one judged event kind per group).
kinds_b_kinds="332:1032:b2c612:UserLogon:UserName:sarnel-judged-:UserAccountCreatedEvent:UserName:sarnel-judged-
333:1031:b3c612:ContainerStarted:CgroupPath:/sarnel-judged-$kinds_b_run.slice/docker-$kinds_b_run
346:1065:c6c612:FimHelperEvent:FimObjectName:$demo/fim/sarnel-judged-"

# Per template: its results, then per event kind the marked events sent
# after its channel was loaded, "template results event=N...".
kinds_b_judged() {
  python3 - "$events" "$kinds_b_kinds" <<'PY'
import json, sys
from sim.cloud.tests import events_query
kinds = [line.split(":") for line in sys.argv[2].splitlines()]
names = {"ChannelVersionRequired", "MigoTemplateResult"}
names.update(kind[at] for kind in kinds for at in range(3, len(kind), 3))
records = []
for line in events_query.lines(sys.argv[1], sorted(names)):
    try:
        record = json.loads(line)
    except ValueError:
        continue
    if isinstance(record, dict) and not record.get("dup") and isinstance(record.get("fields"), dict):
        records.append((int(record.get("txid") or "0", 16), record["event"], record["fields"]))
records.sort(key=lambda r: r[0])
for template, channel, instance, *events in kinds:
    loaded = min((txid for txid, name, fields in records
                  if name == "ChannelVersionRequired" and fields.get("ChannelId") == int(channel) and
                  fields.get("ChannelVersion", 0) > 0), default=None)
    results = sum(1 for txid, name, fields in records if name == "MigoTemplateResult" and fields.get("Status") == 0 and
                  instance in str(fields.get("MigoTemplateInstanceMatches", "")))
    counts = []
    for at in range(0, len(events), 3):
        event, field, text = events[at:at + 3]
        counts.append("%s=%d" % (event, 0 if loaded is None else sum(
            1 for txid, name, fields in records
            if txid > loaded and name == event and str(fields.get(field, "")).startswith(text))))
    print(template, results, *counts)
PY
}

# The hierarchy the sensor's cgroup programs watch: the cgroup v1 one of the
# cpu controller, else the unified one.
kinds_b_cgroup_root() {
  awk '$3 == "cgroup" && $4 ~ /(^|,)cpu(,|$)/ { print $2; found = 1; exit }
       END { if (!found) exit 1 }' /proc/self/mounts ||
    awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts
}

kinds_b_prepare() {
  cp /etc/passwd "$data/passwd" || return 1
  mount --bind "$data/passwd" /etc/passwd || return 1
  # The logon watcher watches utmp from the start.
  : > /var/run/utmp
  mkdir -p "$demo/fim" "$cloud/channels"
  cat > "$data/fim-policy.json" <<POLICY
{"format": 4, "versions": [0, 1], "policy_id": "42000000000000000000000000000346",
 "prefilter": ["$demo/fim/**"],
 "rules": [{"id": "07000000000000000000000000000346", "severity": 2, "value": 7, "base_path": "$demo/fim/**"}]}
POLICY
  [ -x "$build/sim/content/qvcontent" ] || { echo "kinds_b: qvcontent is not built in $build"; return 1; }
  "$build/sim/content/qvcontent" fim "$data/fim-policy.json" "$cloud/channels/C-00000801-00000000-00000001.sys" ||
    return 1
  # The logon monitor's, the user and group visibility's, the two
  # file-integrity tags and the one of podman's containers.
  run_options="$run_options--add-system-tags
0x180000000883,0x18000000090F,0x180000000351,0x180000000655,0x1800000009FB
"
  # Last: a failed prepare has no cleanup. Without a cgroup to make the
  # containers are not checked, the rest is.
  kinds_b_cgroups=$(kinds_b_cgroup_root)
  if [ -z "$kinds_b_cgroups" ]; then
    kinds_b_no_containers="no cgroup hierarchy is mounted"
  elif ! mkdir "$kinds_b_cgroups/sarnel-judged-$kinds_b_run.slice" 2> "$data/kinds_b-cgroup.log"; then
    kinds_b_no_containers="no cgroup can be made in $kinds_b_cgroups: $(cat "$data/kinds_b-cgroup.log")"
  else
    kinds_b_slice=$kinds_b_cgroups/sarnel-judged-$kinds_b_run.slice
  fi
  if [ -n "$kinds_b_no_containers" ]; then
    kinds_b_kinds=$(echo "$kinds_b_kinds" | grep -v "^333:")
    kinds_b_patterns=$(echo "$kinds_b_patterns" | tr ' ' '\n' | grep -v "^4333:\|^4352:" | tr '\n' ' ')
  fi
}

# A USER_PROCESS record of glibc's struct utmp (x86-64, 384 bytes) of user
# sarnel-MARK-TRY (MARK judged, or noisy); the monitor tells records apart by
# pid and user.
kinds_b_logon() {
  python3 - "$1" "${2:-judged}" <<'PY'
import struct, sys, time
n = int(sys.argv[1])
mark = sys.argv[2].encode()
now = time.time()
pid = 40000 + n + (20000 if mark == b"noisy" else 0)
record = struct.pack("<h2xi32s4s32s256s2hi2i4i20s", 7, pid, b"pts/%d" % (100 + n), b"k%03d" % (n % 1000),
                     b"sarnel-%s-%d" % (mark, n), b"127.0.0.1", 0, 0, 0, int(now), int(now % 1 * 1e6),
                     0x0100007F, 0, 0, 0, b"")
with open("/var/run/utmp", "ab") as utmp:
    utmp.write(record)
PY
}

kinds_b_trigger() {
  kinds_b_logon "$1"
  echo "sarnel-judged-$1:x:$((61000 + $1)):$((61000 + $1))::/nonexistent:/usr/sbin/nologin" >> /etc/passwd
  if [ -n "$kinds_b_slice" ]; then
    kinds_b_scope=$kinds_b_slice/docker-$kinds_b_run$(printf '%048x' "$1").scope
    mkdir "$kinds_b_scope" && rmdir "$kinds_b_scope"
    kinds_b_scope=$kinds_b_slice/libpod-28479$kinds_b_run$(printf '%043x' "$1").scope
    mkdir "$kinds_b_scope" && rmdir "$kinds_b_scope"
  fi
  sh -c "umask 022; exec 3> \"$demo/fim/sarnel-judged-$1\"; echo written >&3; exec 3>&-"
  if [ "$kinds_b_noise_loaded" -eq 0 ] && channels_loaded 1721 1723; then
    kinds_b_noise_loaded=$1
  fi
  if [ "$kinds_b_noise_loaded" -ne 0 ] && [ "$1" -gt "$kinds_b_noise_loaded" ]; then
    kinds_b_logon "$1" noisy
    echo "sarnel-noisy-$1:x:$((63000 + $1)):$((63000 + $1))::/nonexistent:/usr/sbin/nologin" >> /etc/passwd
    sh -c "umask 022; exec 3> \"$demo/fim/sarnel-noisy-$1\"; echo written >&3; exec 3>&-"
    kinds_b_noisy=$((kinds_b_noisy + 1))
  fi
}

kinds_b_missing() {
  # A count that fails is a case still missing, never one that is done.
  kinds_b_counts=$(kinds_b_judged) || { echo "the judged events could not be counted"; return 0; }
  echo "$kinds_b_counts" | while read -r template results counts; do
    for entry in $counts; do
      [ "${entry#*=}" -gt 0 ] || echo "no ${entry%=*} of the mark since template $template's channel was loaded"
    done
    [ "$results" -gt 0 ] || echo "no MigoTemplateResult of template $template with its match"
  done
  patterns=$(behaviour_patterns)
  for entry in $kinds_b_patterns; do
    [ "$(pattern_count "${entry%%:*}" "$patterns")" -gt 0 ] ||
      echo "no BehaviorDetected of pattern ${entry%%:*} (${entry#*:}) in the summary"
  done
  [ "$kinds_b_noisy" -gt 0 ] ||
    echo "no noisy logon, account or file-integrity change yet (channels 1721, 1723 loaded: try $kinds_b_noise_loaded)"
}

kinds_b_cleanup() {
  [ -z "$kinds_b_slice" ] || rmdir "$kinds_b_slice"/docker-*.scope "$kinds_b_slice"/libpod-*.scope "$kinds_b_slice" 2>/dev/null
}

kinds_b_verify() {
  [ -z "$kinds_b_no_containers" ] || echo "kinds_b: containers not checked: $kinds_b_no_containers"
  patterns_line kinds_b "$kinds_b_patterns"
  reached=$(count_marked sarnel-noisy UserLogon:UserName UserAccountCreatedEvent:UserName FimHelperEvent:FimObjectName)
  echo "kinds_b: $reached noisy logons, accounts and file-integrity changes at the stand-in after $kinds_b_noisy noisy tries"
  [ "$reached" -eq 0 ] || return 1
  kinds_b_counts=$(kinds_b_judged) || { echo "kinds_b: the judged events could not be counted"; return 1; }
  echo "$kinds_b_counts" | (
    status=0
    while read -r template results counts; do
      judged=0
      for entry in $counts; do
        judged=$((judged + ${entry#*=}))
      done
      echo "kinds_b: template $template: $results results for $counts since its channel was loaded"
      if [ "$results" -lt "$judged" ]; then
        echo "kinds_b: template $template judged fewer events than were sent"
        status=1
      fi
    done
    exit $status
  )
}
