# Case sigma_rules of detection_e2e.sh: the Sigma rules of sim/content/sigma/rules
# compiled (`run --sigma`) and matched by the sensor, against the reference
# evaluator over the stored events (sim/content/tests/sigma_reference.py).
#   - once the compiled channels (1725-1729, 21) are loaded, and one try
#     later (a matcher swaps its automata after the version event leaves),
#     the scenarios run once (sim/content/tests/sigma_scenarios.sh: starts,
#     file operations, connects and accepts on the loopback, each step its
#     own process, marks under $demo/sigma);
#   - the case waits until every step's event is stored and the last
#     step's detection arrived (a round whose steps' events are still
#     missing after 40 s is run again, three rounds at most: a host that
#     overflows the kernel's rings loses some);
#   - the rule set changed while the sensor runs: the same rules and one
#     more (sim/content/tests/sigma_reload/, an id that sorts last, so the
#     others keep their pattern ids) compiled as versions 1-2 and dropped
#     into the drop folder; once channel 1725 reports version 2, a start
#     the new rule matches and one an old rule matches are detected. Then a
#     damaged version 2-3 of channel 1725 (its body overwritten, the header
#     intact): the sensor reports the refusal (ChannelVersionRequired of
#     target version 3 with a failure step and status, the loaded version
#     still 2), never loads version 3, and the new rule still detects.
#     Every try of these phases starts one more marked process that an old
#     rule matches: each must be stored and detected, across both
#     replacements;
#   - after the stop, the differential: per stored event of the rules'
#     kinds, the rules the reference matches are the rules whose detections
#     (BehaviorDetected, pattern ids through sigma-rules.json) name the
#     event's process; every disagreement is listed and fails the case.
# SIGMA_RULES="PATH..." (files or folders of rules, blank-separated)
# compiles and serves those rules instead; without sim/content/sigma/rules
# among them, its t_proc_plain.yml comes along (the last step's detection
# says the steps before it were judged) and the replacements, which need
# the test rules, are left out. SIGMA_BENIGN=1 runs the benign workload
# (sim/content/tests/sigma_benign.sh: a build of this tree, package
# queries, a shell session on a terminal) after the scenarios, and
# SIGMA_BENIGN=only instead of them; the differential is then reported for
# the scenarios and for the workload apart (over every process of the host
# in its time, then over its own processes), with the rules' matches over
# the workload's processes (false positives: all of it is benign).
# SIGMA_E2E=plain runs it over the plain content pack instead, which is what
# can be checked before the compiler and the matchers exist: the scenarios'
# events must be stored and every test rule must have a reference match,
# and the replacements are those of the pack's behaviour patterns (channel
# 1702, the same matcher file format; its pattern 4103, a chmod +x, stands
# for the rules).
sigma_rules_dir=$demo/sigma
sigma_rules_mode=${SIGMA_E2E:-full}
sigma_rules_own=$root/sim/content/sigma/rules
sigma_rules_rules=${SIGMA_RULES:-$sigma_rules_own}
sigma_rules_ours=
for sigma_rules_path in $sigma_rules_rules; do
  [ "$(cd "$sigma_rules_path" 2>/dev/null && pwd)" != "$sigma_rules_own" ] || sigma_rules_ours=yes
done
[ -n "$sigma_rules_ours" ] || sigma_rules_rules="$sigma_rules_rules $sigma_rules_own/t_proc_plain.yml"
sigma_rules_benign=${SIGMA_BENIGN:-}
sigma_rules_reload_rules=$root/sim/content/tests/sigma_reload
sigma_rules_table=$cloud/sigma/sigma-rules.json
sigma_rules_phase=wait
# File creations are reported on the open filter's paths alone: the steps
# create theirs in /etc/cron.d, a tmpfs of this run's mount namespace.
sigma_rules_created=/etc/cron.d
if [ "$sigma_rules_mode" = full ]; then
  sigma_rules_channel=1725
else
  sigma_rules_channel=1702
fi
sigma_rules_reference() { python3 -m sim.content.tests.sigma_reference "$@"; }
sigma_rules_rule_id() { sed -n 's/^id: *//p' "$1" | head -n 1; }
sigma_rules_file() { printf 'C-%08d-%08d-%08d.sys' "$sigma_rules_channel" "$1" "$2"; }

sigma_rules_prepare() {
  mkdir -p "$sigma_rules_dir"
  : > "$sigma_rules_dir/seq.txt"
  : > "$sigma_rules_dir/seq-file"
  if [ -d "$sigma_rules_created" ]; then
    mount -t tmpfs -o mode=0755 tmpfs "$sigma_rules_created" || return 1
  else
    echo "sigma: no $sigma_rules_created on this host: the steps create no files"
    sigma_rules_created=
  fi
  if [ "$sigma_rules_mode" = full ]; then
    [ -x "$build/sim/content/qvcontent" ] || { echo "sigma: qvcontent is not built in $build"; return 1; }
    for sigma_rules_path in $sigma_rules_rules; do
      run_options="$run_options--sigma
$sigma_rules_path
"
    done
  fi
  return 0
}

# The steps wait for the matchers' channels; with the plain pack for the
# pack's behaviour patterns, which say the sensor is connected and judging.
sigma_rules_channels_loaded() {
  if [ "$sigma_rules_mode" = full ]; then
    channels_loaded 1725 1726 1727 1728 1729 21
  else
    channels_loaded 1702 21
  fi
}

# sigma_rules_write_set FIRST LAST OUT: the replaced channel's file of versions
# FIRST-LAST (with the compiled rules, the other channels' files too).
sigma_rules_write_set() {
  mkdir -p "$3"
  if [ "$sigma_rules_mode" = full ]; then
    # shellcheck disable=SC2086
    "$build/sim/content/qvcontent" sigma $sigma_rules_rules "$sigma_rules_reload_rules" --out "$3" --versions "$1" "$2" \
      --patterns "$root/sim/content/pack/dynamic-patterns-21.txt" > "$3/report.txt" 2>&1
  else
    "$build/sim/content/qvcontent" template-matcher "$root/sim/content/pack/behaviour-1702.txt" \
      "$build/sim/content/pack-work/behaviour-patterns.dfa" "$3/$(sigma_rules_file "$1" "$2")" 1702 "$1" "$2" \
      > "$3/report.txt" 2>&1
  fi
}

# sigma_rules_damage FILE: the body past the 20-byte header overwritten in its
# first half, so that the download and the header checks pass and the
# matcher itself must refuse the file.
sigma_rules_damage() {
  python3 -S -c '
import sys
data = bytearray(open(sys.argv[1], "rb").read())
middle = 20 + (len(data) - 20) // 2
data[20:middle] = b"\xff" * (middle - 20)
open(sys.argv[1], "wb").write(bytes(data))
' "$1"
}

# sigma_rules_detected WHICH PID... [OPTION...]: whether each start has its
# detection: "new" the replacement's rule, "old" a rule of the first set,
# "seq" the rule of the marked starts, "any" any rule (with the plain pack:
# the chmod pattern 4103 each); the options are the reference's (--any,
# --lost-ok).
sigma_rules_detected() {
  which=$1
  shift
  if [ "$sigma_rules_mode" = full ]; then
    case $which in
    new) set -- "$@" --table "$data/sigma-v2/sigma-rules.json" \
      --rule "$(sigma_rules_rule_id "$sigma_rules_reload_rules/t_reload.yml")" ;;
    old) set -- "$@" --table "$sigma_rules_table" --rule "$(sigma_rules_rule_id "$sigma_rules_own/t_proc_plain.yml")" ;;
    seq) set -- "$@" --table "$sigma_rules_table" --rule "$(sigma_rules_rule_id "$sigma_rules_own/t_proc_keywords.yml")" ;;
    any) ;;
    esac
  else
    set -- "$@" --pattern 4103
  fi
  sigma_rules_reference detected "$events" "$@"
}

# sigma_rules_start NAME PROGRAM ARG...: one start in the background of the
# case, its pid added to $sigma_rules_dir/NAME.
sigma_rules_start() {
  name=$1
  shift
  "$@" >/dev/null 2>&1 &
  echo $! >> "$sigma_rules_dir/$name"
  wait $!
}
# sigma_rules_awaited NAME WHICH START...: whether a start of NAME (the pids in
# $sigma_rules_dir/NAME) has its detection (WHICH as for sigma_rules_detected);
# while none has, START... (a command that adds one) runs again every 20 s: a
# host that overflows the kernel's rings may lose a start.
sigma_rules_awaited() {
  name=$1 which=$2
  shift 2
  # shellcheck disable=SC2046
  sigma_rules_detected "$which" $(cat "$sigma_rules_dir/$name") --any >/dev/null && return 0
  now=$(date +%s)
  [ -f "$sigma_rules_dir/$name.at" ] || echo "$now" > "$sigma_rules_dir/$name.at"
  if [ $((now - $(cat "$sigma_rules_dir/$name.at"))) -ge 20 ]; then
    echo "sigma: no detection of $name's start after 20 s: another"
    "$@"
    echo "$now" > "$sigma_rules_dir/$name.at"
  fi
  return 1
}
sigma_rules_last() { sigma_rules_start last "$sigma_rules_dir/bin/sgtool" sgm-plain-exact; }
sigma_rules_reload_old() { sigma_rules_start reload-old "$sigma_rules_dir/bin/sgtool" sgm-plain-exact; }

# One marked start a try of the replacements' phases, which an old rule
# matches (with the plain pack: a chmod +x).
sigma_rules_seq() {
  if [ "$sigma_rules_mode" = full ]; then
    sigma_rules_start seq.txt "$sigma_rules_dir/bin/sgtool" "sgm-kw-alpha-seq-$1"
  else
    sigma_rules_start seq.txt chmod +x "$sigma_rules_dir/seq-file"
  fi
}
# sigma_rules_new NAME: a start that the replacement's rule matches.
sigma_rules_new() {
  if [ "$sigma_rules_mode" = full ]; then
    sigma_rules_start "$1" "$sigma_rules_dir/bin/sgtool" "sgm-$1"
  else
    sigma_rules_start "$1" chmod +x "$sigma_rules_dir/seq-file"
  fi
}

# sigma_rules_refusal: the ChannelVersionRequired lines (the replaced channel,
# target version 3) that report a failure, with the version still loaded.
sigma_rules_refusal() {
  python3 -S - "$events" "$sigma_rules_channel" <<'EOF'
import json, sys
from sim.cloud.tests import events_query
channel = int(sys.argv[2])
for line in events_query.lines(sys.argv[1], ["ChannelVersionRequired"]):
    try:
        fields = json.loads(line).get("fields") or {}
    except ValueError:
        continue
    if fields.get("ChannelId") == channel and fields.get("ChannelTargetVersion") == 3 and (
            fields.get("LfoError") not in (None, 1) or fields.get("ChannelErrorCode") not in (None, 0)):
        print("loaded version %s, step %s, status 0x%08X" % (fields.get("ChannelVersion"), fields.get("LfoError"),
                                                             fields.get("ChannelErrorCode") or 0))
EOF
}

# sigma_rules_round: one run of the scenarios, its steps in a new steps.txt.
sigma_rules_round=0
sigma_rules_round() {
  sigma_rules_round=$((sigma_rules_round + 1))
  sigma_rules_round_started=$(date +%s)
  : > "$sigma_rules_dir/steps.txt"
  : > "$sigma_rules_dir/last"
  rm -f "$sigma_rules_dir/last.at"
  [ "$sigma_rules_benign" = only ] ||
    sh "$root/sim/content/tests/sigma_scenarios.sh" "$sigma_rules_dir" main "$sigma_rules_created"
}

# sigma_rules_again: when steps' events are still missing 40 s after their
# round, the scenarios once more (three rounds at most). A host busy enough
# for the kernel's rings to overflow loses some of them, and a step lost is
# one the differential cannot judge; every stored event, whichever its
# round, is still judged. The files the steps create go first, so that their
# creations are creations again.
sigma_rules_again() {
  [ $(($(date +%s) - sigma_rules_round_started)) -ge 40 ] && [ $sigma_rules_round -lt 3 ] || return 0
  echo "sigma: round $sigma_rules_round's steps still without their events after 40 s, among them:"
  sigma_rules_reference steps "$events" "$sigma_rules_dir/steps.txt" | head -n 5
  mv "$sigma_rules_dir/steps.txt" "$sigma_rules_dir/steps-$sigma_rules_round.txt"
  [ -z "$sigma_rules_created" ] || rm -f "$sigma_rules_created"/sgm-*
  sigma_rules_round
  sigma_rules_last
}

sigma_rules_trigger() {
  case $sigma_rules_phase in
  wait)
    sigma_rules_channels_loaded || return 0
    sigma_rules_phase=ready
    ;;
  ready)
    sigma_rules_phase=scenarios
    date +%s > "$sigma_rules_dir/started"
    sigma_rules_round
    if [ -n "$sigma_rules_benign" ]; then
      date +%s > "$sigma_rules_dir/benign-started"
      sh "$root/sim/content/tests/sigma_benign.sh" "$data/benign" "$root" \
        "$(sed -n 's/.*local cloud on localhost:\([0-9]*\).*/\1/p' "$data/runner.log" | head -n 1)" "$http_port" \
        > "$sigma_rules_dir/benign-parts.txt"
    fi
    # The last step: a start that a test rule matches, whose detection
    # arriving says the steps before it were judged.
    sigma_rules_last
    ;;
  scenarios)
    if [ -n "$(sigma_rules_reference steps "$events" "$sigma_rules_dir/steps.txt" | head -n 1)" ]; then
      sigma_rules_again
      return 0
    fi
    if [ "$sigma_rules_mode" = full ]; then
      sigma_rules_awaited last any sigma_rules_last || return 0
    fi
    # The replacements use the test rules' marks.
    if [ "$sigma_rules_mode" = full ] && [ -z "$sigma_rules_ours" ]; then
      sigma_rules_phase=done
      return 0
    fi
    if sigma_rules_write_set 1 2 "$data/sigma-v2"; then
      cp "$data/sigma-v2"/C-*.sys "$cloud/channels/"
    else
      echo "sigma: the replacement set was not written:"
      cat "$data/sigma-v2/report.txt"
    fi
    sigma_rules_phase=reload
    ;;
  reload)
    sigma_rules_seq "$1"
    [ "$(count ChannelVersionRequired ChannelId=$sigma_rules_channel ChannelVersion=2)" -gt 0 ] || return 0
    sigma_rules_phase=reloaded
    ;;
  reloaded)
    sigma_rules_seq "$1"
    sigma_rules_new reload-2
    [ "$sigma_rules_mode" = plain ] || sigma_rules_reload_old
    sigma_rules_phase=reload-check
    ;;
  reload-check)
    sigma_rules_seq "$1"
    sigma_rules_awaited reload-2 new sigma_rules_new reload-2 || return 0
    [ "$sigma_rules_mode" = plain ] || sigma_rules_awaited reload-old old sigma_rules_reload_old || return 0
    if sigma_rules_write_set 2 3 "$data/sigma-v3"; then
      sigma_rules_damage "$data/sigma-v3/$(sigma_rules_file 2 3)"
      cp "$data/sigma-v3/$(sigma_rules_file 2 3)" "$cloud/channels/"
    else
      echo "sigma: the damaged set was not written:"
      cat "$data/sigma-v3/report.txt"
    fi
    sigma_rules_phase=damaged
    ;;
  damaged)
    sigma_rules_seq "$1"
    [ -n "$(sigma_rules_refusal)" ] || return 0
    sigma_rules_phase=refused
    ;;
  refused)
    sigma_rules_seq "$1"
    sigma_rules_new reload-3
    sigma_rules_phase=refused-check
    ;;
  refused-check)
    sigma_rules_awaited reload-3 new sigma_rules_new reload-3 || return 0
    sigma_rules_phase=done
    ;;
  esac
  return 0
}

sigma_rules_missing() {
  case $sigma_rules_phase in
  wait) echo "the channels the steps wait for are not all loaded (ChannelVersionRequired version 1)"; return ;;
  ready) echo "the scenarios have not run yet"; return ;;
  esac
  sigma_rules_reference steps "$events" "$sigma_rules_dir/steps.txt" | head -n 5
  case $sigma_rules_phase in
  scenarios)
    if [ "$sigma_rules_mode" = full ]; then
      echo "no detection of the last step (pid $(cat "$sigma_rules_dir/last")) yet"
    else
      echo "the replacement has not begun"
    fi
    ;;
  reload) echo "channel $sigma_rules_channel of the replacement set (versions 1-2) not loaded yet" ;;
  reloaded | reload-check) echo "no detections of the replacement's rule and an old one after the replacement yet" ;;
  damaged) echo "no refusal of the damaged channel $sigma_rules_channel (versions 2-3) reported yet" ;;
  refused | refused-check) echo "no detection of the replacement's rule after the refused file yet" ;;
  esac
}

sigma_rules_verify() {
  status=0
  # A TLS client's hello is reported only where the sensor's TLS probes
  # run: without any, the hostname rule has nothing to match.
  sigma_rules_hello=
  [ "$(count TlsClientHello)" -gt 0 ] || sigma_rules_hello="--miss-only t_tls_hostname.yml"
  if [ -n "$sigma_rules_ours" ] || [ "$sigma_rules_mode" != full ]; then
    # Across both replacements every marked start that was stored was
    # detected (one the rings lost is listed; the differential judges every
    # stored event).
    seq=$(cat "$sigma_rules_dir/seq.txt")
    # shellcheck disable=SC2086
    if [ -z "$seq" ] || ! sigma_rules_detected seq $seq --lost-ok; then
      echo "sigma: a start during the replacements without its detection"
      status=1
    fi
    # shellcheck disable=SC2086
    echo "sigma: $(echo $seq | wc -w) starts during the replacements detected; the damaged channel" \
      "$sigma_rules_channel file's refusal: $(sigma_rules_refusal | head -n 1)"
    if [ "$(count ChannelVersionRequired ChannelId=$sigma_rules_channel ChannelVersion=3)" -ne 0 ]; then
      echo "sigma: the damaged channel $sigma_rules_channel version 3 was loaded"
      status=1
    fi
  fi
  if [ "$sigma_rules_mode" = full ]; then
    started=$(cat "$sigma_rules_dir/started")
    if [ -z "$sigma_rules_benign" ]; then
      # shellcheck disable=SC2086
      sigma_rules_reference differential "$events" "$sigma_rules_table" $sigma_rules_rules --since "$started" ||
        { echo "sigma: the differential disagrees"; status=1; }
    else
      benign_started=$(cat "$sigma_rules_dir/benign-started")
      if [ "$sigma_rules_benign" != only ]; then
        echo "sigma: the scenarios"
        # shellcheck disable=SC2086
        sigma_rules_reference differential "$events" "$sigma_rules_table" $sigma_rules_rules --since "$started" \
          --until "$benign_started" || { echo "sigma: the differential disagrees over the scenarios"; status=1; }
      fi
      echo "sigma: the benign workload"
      cat "$sigma_rules_dir/benign-parts.txt"
      # From its start to the stop, every process of the host (the sensor
      # sees them all: the harness's own queries, whatever else runs), then
      # the workload's own processes, its script's descendants.
      # shellcheck disable=SC2086
      sigma_rules_reference differential "$events" "$sigma_rules_table" $sigma_rules_rules --since "$benign_started" ||
        { echo "sigma: the differential disagrees over the benign workload's time"; status=1; }
      # shellcheck disable=SC2086
      sigma_rules_reference differential "$events" "$sigma_rules_table" $sigma_rules_rules --since "$benign_started" \
        --tree sigma_benign.sh || { echo "sigma: the differential disagrees over the benign workload"; status=1; }
      echo "sigma: the rules' matches over the benign workload's processes (false positives)"
      # shellcheck disable=SC2086
      sigma_rules_reference evaluate "$events" $sigma_rules_rules --since "$benign_started" --tree sigma_benign.sh \
        --matched
    fi
    python3 -m sim.cloud summary --data "$cloud" --detections | tail -n 12
  else
    # shellcheck disable=SC2046
    sigma_rules_reference evaluate "$events" "$sigma_rules_rules" --since "$(cat "$sigma_rules_dir/started")" --cover t_ \
      --miss-only t_proc_null.yml $([ -n "$sigma_rules_created" ] || echo --miss-only t_file_create.yml \
        --miss-only t_file_create_re.yml --miss-only t_file_keywords.yml) $sigma_rules_hello ||
      { echo "sigma: a test rule without a reference match"; status=1; }
  fi
  return $status
}
