# Case event_kinds of detection_e2e.sh: a channel file alone judges an event
# kind. The pack's template of each kind (sim/content/pack/template-*.migo)
# flags an event by "sarnel-judged" in a string field (the network's by the
# port 28479) and publishes a match of its own instance; the result reaches
# the stand-in as a MigoTemplateResult that names the instance, and results
# without a match stay in the sensor.
#   - a start whose command line holds the mark: template 305, instance
#     0x4A305;
#   - creating, renaming and deleting a marked file: template 322, 0x4A322;
#   - a connect to a listener on port 28479: template 324, 0x4A324;
#   - the kinds' behaviour patterns (sim/content/pack/behaviour-<channel>.*)
#     turn the marked file operations and the connect into behaviour events,
#     BehaviorDetected counted by the summary under the kind's pattern id:
#     4322 (file operations, with the operation's process), 4324 (connects);
#     a process end has no string field, and ConfigZero gives its matcher
#     the pid as decimal text: a shell started just after the host's last
#     pid was set to 28469 (its pid one of 28470 to 28499, unless the host
#     took them first) ends as 4351;
#     the process composition adds each to its process (mv, rm, curl) and
#     reports it; the session composition adds 4322 to the session that the
#     start of mv or rm named and reports it for that process
#     (SessionBehaviorHelper);
#   - the cloud's HealthMetricsTrigger: the template telemetry's report;
#   - the connect carries its remote endpoint as text (NetRemoteEndpoint,
#     "127.0.0.1:28479");
#   - once the noisy paths' automaton (channel 1701) is loaded, operations on
#     files under $demo/noisy-files/ reach neither the templates nor the
#     stand-in;
#   - once the connects' noise automaton (channel 1717: port 28478, local or
#     remote) is loaded, a listen on that port, a connect to it and its
#     accept reach the stand-in neither, while the connects to 28479 do.
event_kinds_port=28479
event_kinds_noisy_port=28478
event_kinds_net_loaded=0
event_kinds_net_noisy=0
event_kinds_cases="0x4A305:305:starts 0x4A322:322:file-operations 0x4A324:324:connects"
event_kinds_patterns="4322:file-operations 4324:connects 4351:process-ends"
event_kinds_composed="4322:file-operations 4324:connects"
event_kinds_loaded=0
event_kinds_noisy=0

event_kinds_prepare() {
  mkdir -p "$demo/judge" "$demo/noisy-files"
  python3 -m http.server --bind 127.0.0.1 --directory "$data/www" "$event_kinds_port" > "$data/http-judge.log" 2>&1 &
  event_kinds_server=$!
}

event_kinds_cleanup() { kill "$event_kinds_server" 2>/dev/null; }

# event_kinds_session_reports: the SessionBehaviorHelpers whose session holds
# 4322, added by a file operation of mv or rm, with the session that the
# start of that process carried (the model gave the behaviour event its
# SessionUpid); 0 before the first stored event.
event_kinds_session_reports() {
  python3 -c "
import json, sys
starts, reports = {}, []
for l in open(sys.argv[1]):
    if 'ProcessExecuted' not in l and 'SessionBehaviorHelper' not in l:
        continue
    try:
        r = json.loads(l)
    except ValueError:
        continue
    f = r.get('fields') if isinstance(r, dict) and not r.get('dup') else None
    if not isinstance(f, dict):
        continue
    if r.get('event') == 'ProcessExecuted' and str(f.get('ImageFileName', '')).rsplit('/', 1)[-1] in ('mv', 'rm'):
        starts[f.get('ProcessUpid')] = f.get('SessionUpid')
    elif (r.get('event') == 'SessionBehaviorHelper' and f.get('BehaviorPatternId') == 4322 and
          '4322' in str(f.get('PatternIdList', '')).split(',')):
        reports.append((f.get('ContextProcessId'), f.get('SessionUpid')))
print(sum(1 for p, s in reports if p is not None and p in starts and starts[p] == s))
" "$events" 2>/dev/null || echo 0
}

event_kinds_trigger() {
  sh -c "echo sarnel-judged-$1 > /dev/null"
  printf 'x\n' > "$demo/judge/sarnel-judged-$1"
  mv "$demo/judge/sarnel-judged-$1" "$demo/judge/sarnel-judged-$1.moved"
  rm -f "$demo/judge/sarnel-judged-$1.moved"
  curl -s -o /dev/null "http://127.0.0.1:$event_kinds_port/" || true
  # The host's pids are moved for the first tries alone.
  if [ "$1" -le 20 ] && echo 28469 > /proc/sys/kernel/ns_last_pid 2>/dev/null; then
    sh -c "exit 0"
  fi
  if [ "$event_kinds_loaded" -eq 0 ] &&
    [ "$(count ChannelVersionRequired ChannelId=1701 ChannelVersion=1)" -gt 0 ]; then
    event_kinds_loaded=$1
  fi
  if [ "$event_kinds_loaded" -ne 0 ] && [ "$1" -gt "$event_kinds_loaded" ]; then
    printf 'x\n' > "$demo/noisy-files/sarnel-judged-filtered-$1"
    rm -f "$demo/noisy-files/sarnel-judged-filtered-$1"
    event_kinds_noisy=$((event_kinds_noisy + 1))
  fi
  if [ "$event_kinds_net_loaded" -eq 0 ] && channels_loaded 1717; then
    event_kinds_net_loaded=$1
  fi
  if [ "$event_kinds_net_loaded" -ne 0 ] && [ "$1" -gt "$event_kinds_net_loaded" ]; then
    python3 -c "
import socket, sys
with socket.create_server(('127.0.0.1', int(sys.argv[1]))) as server:
    with socket.create_connection(('127.0.0.1', int(sys.argv[1]))) as client:
        server.accept()[0].close()
" "$event_kinds_noisy_port" 2>/dev/null && event_kinds_net_noisy=$((event_kinds_net_noisy + 1))
  fi
  if [ -S "$cloud/control.sock" ] && [ "$(count TemplateHealthMetricsEvent)" -eq 0 ]; then
    python3 -m sim.cloud send --socket "$cloud/control.sock" HealthMetricsTrigger TelemetryReason=1 > /dev/null 2>&1 || true
  fi
}

event_kinds_missing() {
  for entry in $event_kinds_cases; do
    instance=${entry%%:*}
    rest=${entry#*:}
    template=${rest%%:*}
    [ "$(count MigoTemplateResult Status=0 "MigoTemplateInstanceMatches~$(varint "$instance")")" -gt 0 ] ||
      echo "no MigoTemplateResult of template $template with its match (instance $instance, ${rest#*:})"
  done
  patterns=$(behaviour_patterns)
  for entry in $event_kinds_patterns; do
    [ "$(pattern_count "${entry%%:*}" "$patterns")" -gt 0 ] ||
      echo "no BehaviorDetected of pattern ${entry%%:*} (${entry#*:}) in the summary"
  done
  [ "$(count BehaviorDetected TagsEntryValue=4322 ContextProcessId?)" -gt 0 ] ||
    echo "no BehaviorDetected of pattern 4322 naming the operation's process (ContextProcessId)"
  # The compositions of the living processes (an ended one has none to add to).
  for entry in $event_kinds_composed; do
    [ "$(count ProcessBehaviorComposition BehaviorPatternId=${entry%%:*} "PatternIdList~${entry%%:*}")" -gt 0 ] ||
      echo "no ProcessBehaviorComposition of a process adding pattern ${entry%%:*} (${entry#*:})"
  done
  [ "$(event_kinds_session_reports)" -gt 0 ] ||
    echo "no SessionBehaviorHelper of the session of mv or rm adding pattern 4322 (file-operations)"
  [ "$event_kinds_noisy" -gt 0 ] ||
    echo "no operation on a noisy path yet (channel 1701 loaded: try $event_kinds_loaded)"
  [ "$event_kinds_net_noisy" -gt 0 ] ||
    echo "no listen, connect and accept on the noisy port yet (channel 1717 loaded: try $event_kinds_net_loaded)"
  [ "$(count TemplateHealthMetricsEvent TemplateHealthMetrics?)" -gt 0 ] ||
    echo "no TemplateHealthMetricsEvent (the template telemetry's report on the cloud's HealthMetricsTrigger)"
  [ "$(count NetworkConnectIP4 NetRemotePort=$event_kinds_port "NetRemoteEndpoint=127.0.0.1:$event_kinds_port")" -gt 0 ] ||
    echo "no NetworkConnectIP4 with its NetRemoteEndpoint 127.0.0.1:$event_kinds_port (the formatted remote endpoint)"
}

event_kinds_verify() {
  # Only matched results are sent: every one carries a match of the pack's,
  # an instance 0x4A3NN of a kind's template (any kind: the harness's own
  # commands name "sarnel-judged" too, and their script events are judged)
  # or template 317's. Each other one is printed.
  unmatched=$(python3 -c "
import json, re, sys
# An instance id in the matches' bytes: 0x4A300-0x4A3FF as a varint, or 317's.
pack = re.compile(r'[89a-f][0-9a-f]c[67]12|bd02')
others = 0
for l in open(sys.argv[1]):
    try:
        r = json.loads(l)
    except ValueError:
        continue
    if r.get('event') == 'MigoTemplateResult' and not r.get('dup'):
        matches = r['fields'].get('MigoTemplateInstanceMatches', '-')
        if not pack.search(matches):
            others += 1
            if others <= 3:
                print('event_kinds: a result without a pack instance: %s' % matches, file=sys.stderr)
print(others)
" "$events")
  noisy=0
  for name in FileCreateInfo FileOpenInfo FileWrittenOther FileDeleteInfo FileRenameInfo; do
    noisy=$((noisy + $(count $name "ConfigurationName~noisy-files/sarnel-judged-filtered-")))
  done
  noisynet=$(count_marked "$event_kinds_noisy_port" NetworkListenIP4:NetLocalPort NetworkConnectIP4:NetRemotePort \
    NetworkConnectIP4:NetLocalPort NetworkAcceptIP4:NetLocalPort NetworkAcceptIP4:NetRemotePort)
  patterns_line event_kinds "$event_kinds_patterns"
  echo "event_kinds: every judged kind matched; results without a known instance: $unmatched;" \
    "$noisy operations on the $event_kinds_noisy noisy files at the stand-in;" \
    "$noisynet listens, connects and accepts of the noisy port at the stand-in after $event_kinds_net_noisy tries"
  [ "$unmatched" -eq 0 ] && [ "$noisy" -eq 0 ] && [ "$noisynet" -eq 0 ]
}
