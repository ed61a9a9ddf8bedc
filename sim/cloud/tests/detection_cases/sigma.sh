# Case sigma of detection_e2e.sh: the Sigma rules of sim/content/sigma/rules
# compiled (`run --sigma`) and matched by the sensor, against the reference
# evaluator over the stored events (sim/content/tests/sigma_reference.py).
#   - once the compiled channels (1725-1729) are loaded, and one try later
#     (a matcher swaps its automata after the version event leaves), the
#     scenarios run once (sim/content/tests/sigma_scenarios.sh: starts, file
#     operations, connects and accepts on the loopback, each step its own
#     process, marks under $demo/sigma);
#   - the case waits until every step's event is stored and the last
#     step's detection arrived;
#   - after the stop, the differential: per stored event of the rules'
#     kinds, the rules the reference matches are the rules whose detections
#     (BehaviorDetected, pattern ids through sigma-rules.json) name the
#     event's process; every disagreement is listed and fails the case.
# SIGMA_E2E=plain runs the scenarios with the plain content pack instead
# (no compile, no detections awaited): their events must be stored and
# every test rule must have a reference match, which is what can be checked
# before the compiler and the matchers exist.
sigma_dir=$demo/sigma
sigma_mode=${SIGMA_E2E:-full}
sigma_rules=$root/sim/content/sigma/rules
sigma_started=0
sigma_loaded=0
sigma_reference() { python3 -m sim.content.tests.sigma_reference "$@"; }

# File creations are reported on the open filter's paths alone: the steps
# create theirs in /etc/cron.d, a tmpfs of this run's mount namespace.
sigma_created=/etc/cron.d

sigma_prepare() {
  mkdir -p "$sigma_dir"
  if [ -d "$sigma_created" ]; then
    mount -t tmpfs -o mode=0755 tmpfs "$sigma_created" || return 1
  else
    echo "sigma: no $sigma_created on this host: the steps create no files"
    sigma_created=
  fi
  if [ "$sigma_mode" = full ]; then
    [ -x "$build/sim/content/qvcontent" ] || { echo "sigma: qvcontent is not built in $build"; return 1; }
    run_options="$run_options--sigma
$sigma_rules
"
  fi
  return 0
}

# The steps wait for the matchers' channels; with the plain pack for the
# pack's behaviour patterns, which say the sensor is connected and judging.
sigma_channels_loaded() {
  if [ "$sigma_mode" = full ]; then
    channels_loaded 1725 1726 1727 1728 1729 21
  else
    channels_loaded 1702 21
  fi
}

sigma_trigger() {
  [ "$sigma_started" -eq 0 ] || return 0
  if [ "$sigma_loaded" -eq 0 ]; then
    sigma_channels_loaded || return 0
    sigma_loaded=$1
    return 0
  fi
  [ "$1" -gt "$sigma_loaded" ] || return 0
  sigma_started=$1
  date +%s > "$sigma_dir/started"
  sh "$root/sim/content/tests/sigma_scenarios.sh" "$sigma_dir" main "$sigma_created"
  # The last step: a start that a test rule matches, whose detection
  # arriving says the steps before it were judged.
  "$sigma_dir/bin/sgtool" sgm-plain-exact &
  echo "last $!" > "$sigma_dir/last"
  wait $!
}

sigma_missing() {
  if [ "$sigma_started" -eq 0 ]; then
    if sigma_channels_loaded; then
      echo "the scenarios have not run yet"
    else
      echo "the channels the steps wait for are not all loaded (ChannelVersionRequired version 1)"
    fi
    return
  fi
  sigma_reference steps "$events" "$sigma_dir/steps.txt" | head -n 5
  [ "$sigma_mode" = full ] || return
  pid=$(awk '{ print $2 }' "$sigma_dir/last")
  sigma_reference detected "$events" "$pid" >/dev/null ||
    echo "no detection of the last step (pid $pid) yet"
}

sigma_verify() {
  # A TLS client's hello is reported only where the sensor's TLS probes
  # run: without any, the hostname rule has nothing to match.
  sigma_hello=
  [ "$(count TlsClientHello)" -gt 0 ] || sigma_hello="--miss-only t_tls_hostname.yml"
  if [ "$sigma_mode" = full ]; then
    sigma_reference differential "$events" "$cloud/sigma/sigma-rules.json" "$sigma_rules" \
      --since "$(cat "$sigma_dir/started")" --prefix t_ || { echo "sigma: the differential disagrees"; return 1; }
  else
    sigma_reference evaluate "$events" "$sigma_rules" --since "$(cat "$sigma_dir/started")" --cover t_ \
      --miss-only t_proc_null.yml $([ -n "$sigma_created" ] || echo --miss-only t_file_create.yml \
        --miss-only t_file_create_re.yml --miss-only t_file_keywords.yml) $sigma_hello ||
      { echo "sigma: a test rule without a reference match"; return 1; }
  fi
  return 0
}
