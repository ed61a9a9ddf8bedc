# Case behaviour of detection_e2e.sh: the content pack's behaviour patterns
# (channel 1702) turned into behaviour events and the compositions' reports.
#   sh -c 'curl -s -o TOOL URL && chmod +x TOOL && TOOL; true' is a process
#   tree with three patterns: the shell's command line downloads into a file
#   (4101), the chmod makes the tool executable (4103, a pattern that only
#   the content names), and the downloaded tool, a hidden file in a
#   temporary folder, runs (4102).
#   - BehaviorDetected arrives for each, with its pattern id and its
#     record's template-instance id (170201, 170202, 170203);
#   - the tool's process-composition report names its own pattern and its
#     parent shell's: PatternIdList 4102 (with 4101 when the tag it inherits
#     from the shell, below, came first), ParentPatternIdList 4101, and the
#     same for their template instances;
#   - the session's report names both, and both template instances;
#   - the matcher's closing count events never leave (no pattern id 0);
#   - each behaviour event tags its process in the situational model: the
#     model's rollup, ProcessTagged, arrives with the pattern id and the
#     pattern's tag of channel 21 (0x10A000001005 for 4101, 0x10A000001006
#     for 4102, 0x10A000001007 for 4103), and the process composition, which
#     had the pattern from the behaviour event already, counts the tag's
#     pattern as added again;
#   - a tagged process's tree follows it (ConfigZero's tag filter
#     parenttagged): a shell that downloads into a file (4101) and then
#     waits starts its child only once its BehaviorDetected is at the
#     stand-in (so its record is tagged), and the child its own child only
#     once the child's ProcessTagged is there; each gets a ProcessTagged
#     without a pattern id of its own with 4101's tag, naming its parent as
#     SourceProcessUpid; and every such inherited ProcessTagged names a
#     parent that carried the tag;
#   - the dynamic patterns of channel 21 arrive as ConfiguredTags, one per
#     pattern id (ConfigZero maps their tags to the pattern ids);
#   - their transmission classes (the synthetic PR2 actor, ConfigZero's
#     "Transmission classes"): the shell's ProcessTagged tags its tree with
#     the download's tag, so curl's connect to the tool's server (which
#     gets its tree id) leaves with class 2; a start's behaviour event and
#     ProcessTagged carry their tree id, so only their pattern counts:
#     4102's (the hidden run's tag) raises them to 2, 4101's leaves 3;
#   - the cloud's composition commands: each try switches behaviour
#     telemetry on (once on, it stays as it is) before its tree and asks for
#     the report after it; a report counts the pattern ids that were new for
#     a process.
behaviour_tool() { echo "$demo/behaviour/.tool-$1"; }
# A pattern's tag of channel 21 in decimal, as the stand-in lists tags.
behaviour_tag() {
  case $1 in 4101) echo 18279380815877 ;; 4102) echo 18279380815878 ;; 4103) echo 18279380815879 ;; esac
}

behaviour_prepare() {
  mkdir -p "$demo/behaviour/lineage"
  mkfifo "$demo/behaviour/lineage/child" "$demo/behaviour/lineage/grandchild"
  cp /bin/true "$data/www/tool"
}

# behaviour_field EVENT FIELD CONDITION...: FIELD of the first such event at
# the stand-in (events_query.py's conditions), empty when there is none.
behaviour_field() {
  python3 -S - "$events" "$@" <<'EOF'
import json, sys
from sim.cloud.tests import events_query
path, event, field, *conditions = sys.argv[1:]
needed = [want for _, op, want in filter(None, map(events_query.parse, conditions)) if op in "~^" and events_query._plain(want)]
for line in events_query.lines(path, [event]):
    if not all(text in line for text in needed):
        continue
    try:
        record = json.loads(line)
    except ValueError:
        continue
    fields = record.get("fields") if isinstance(record, dict) and not record.get("dup") else None
    if isinstance(fields, dict) and record.get("event") == event and field in fields and all(
        events_query.matches(fields, c) for c in conditions
    ):
        print(fields[field])
        break
EOF
}

# The UPIDs of the lineage tree's shell (by its BehaviorDetected of 4101)
# and of its child (by its start); empty until they are at the stand-in.
behaviour_lineage_shell() {
  behaviour_field BehaviorDetected ProcessUpid TagsEntryValue=4101 "CommandLine~$demo/behaviour/lineage/child"
}
behaviour_lineage_child() {
  behaviour_field ProcessExecuted ProcessUpid "CommandLine^sh -c read go < $demo/behaviour/lineage/grandchild"
}
# behaviour_inherited CONDITION...: how many ProcessTagged carry 4101's tag
# without a pattern id of their own and meet the condition.
behaviour_inherited() { count ProcessTagged TagsEntryValue! "StaticIndicatorTags~$(behaviour_tag 4101)" "$@"; }
# Lets the process waiting on the lineage's fifo go on (none waiting: a
# second's wait, then nothing).
behaviour_release() { timeout 1 sh -c "echo go > $demo/behaviour/lineage/$1" 2>/dev/null || true; }

behaviour_lineage() {
  dir=$demo/behaviour/lineage
  if [ ! -e "$dir/started" ]; then
    # Once the pack tags processes (channels 1702 and 21 are in), so that
    # the shell's start is judged.
    [ "$(count ProcessTagged TagsEntryValue=4101)" -gt 0 ] || return
    : > "$dir/started"
    sh -c "curl -s -o $dir/tool http://127.0.0.1:$http_port/tool; read go < $dir/child; \
      sh -c 'read go < $dir/grandchild; /bin/true sarnel-lineage; true'; true" >/dev/null 2>&1 &
    return
  fi
  if [ ! -e "$dir/child-released" ]; then
    [ -n "$(behaviour_lineage_shell)" ] || return
    : > "$dir/child-released"
    behaviour_release child
    return
  fi
  [ ! -e "$dir/grandchild-released" ] || return
  child=$(behaviour_lineage_child)
  if [ -n "$child" ] && [ "$(behaviour_inherited "ProcessUpid=$child")" -gt 0 ]; then
    : > "$dir/grandchild-released"
    behaviour_release grandchild
  fi
}

behaviour_command() {
  python3 -m sim.cloud send --socket "$cloud/control.sock" CompositionCommand "CompositionCommandType=$1" \
    >/dev/null 2>&1 || true
}

behaviour_trigger() {
  behaviour_lineage
  behaviour_command 1
  tool=$(behaviour_tool "$1")
  sh -c "curl -s -o $tool http://127.0.0.1:$http_port/tool && chmod +x $tool && $tool behaviour-$1; true"
  behaviour_command 0
}

behaviour_missing() {
  [ "$(count BehaviorDetected TagsEntryValue=4101 "CommandLine^sh -c curl -s -o $demo/behaviour/.tool-")" -gt 0 ] ||
    echo "no BehaviorDetected with pattern id 4101 of the downloading shell"
  [ "$(count BehaviorDetected TagsEntryValue=4102 "ImageFileName^$demo/behaviour/.tool-")" -gt 0 ] ||
    echo "no BehaviorDetected with pattern id 4102 of the downloaded tool"
  [ "$(count ProcessBehaviorComposition PatternIdList~4102 ParentPatternIdList=4101 BehaviorPatternId=4102)" -gt 0 ] ||
    echo "no ProcessBehaviorComposition of the tool naming 4102 and its parent's 4101"
  [ "$(count SessionBehaviorHelper "PatternIdList~4101,4102" BehaviorPatternId=4102)" -gt 0 ] ||
    echo "no SessionBehaviorHelper whose session names 4101 and 4102"
  [ "$(count BehaviorDetected TagsEntryValue=4103 TemplateInstanceId=170203 \
    "CommandLine^chmod +x $demo/behaviour/.tool-")" -gt 0 ] ||
    echo "no BehaviorDetected with pattern id 4103 of the chmod that makes the tool executable"
  [ "$(count BehaviorDetected TagsEntryValue=4101 TemplateInstanceId=170201)" -gt 0 ] ||
    echo "no BehaviorDetected of pattern 4101 with its template instance 170201"
  [ "$(count ProcessBehaviorComposition PatternIdList~4102 TemplateInstanceIdList=170202 \
    ParentTemplateInstanceIdList=170201)" -gt 0 ] ||
    echo "no ProcessBehaviorComposition of the tool naming template instance 170202 and its parent's 170201"
  [ "$(count SessionBehaviorHelper "TemplateInstanceIdList~170201,170202")" -gt 0 ] ||
    echo "no SessionBehaviorHelper whose session names template instances 170201 and 170202"
  # A list's bytes start with the collection's version (2) and format id
  # (0x14E, a varint).
  [ "$(count CompositionTelemetry "PatternFirstTimeCounts^0208ce02")" -gt 0 ] ||
    echo "no CompositionTelemetry with the pattern ids' first-time counts"
  for pattern in 4101 4102 4103; do
    [ "$(count ConfiguredTags TagsEntryId=1 TagsEntryValue=$pattern Tags?)" -gt 0 ] ||
      echo "no ConfiguredTags of dynamic pattern $pattern (channel 21)"
  done
  for pattern in 4101 4102 4103; do
    [ "$(count ProcessTagged TagsEntryValue=$pattern "StaticIndicatorTags~$(behaviour_tag $pattern)" ProcessUpid? \
      ProcessTreeId?)" -gt 0 ] || echo "no ProcessTagged of pattern $pattern with its tag and its process's tree"
  done
  [ "$(count BehaviorDetected TagsEntryValue=4102 TransmissionClass=2 "ImageFileName^$demo/behaviour/.tool-")" -gt 0 ] ||
    echo "no BehaviorDetected of the tool's pattern 4102 with transmission class 2"
  [ "$(count BehaviorDetected TagsEntryValue=4101 TransmissionClass=3 ProcessTreeId? \
    "CommandLine^sh -c curl -s -o $demo/behaviour/.tool-")" -gt 0 ] ||
    echo "no BehaviorDetected of the shell's pattern 4101 with its start's tree id and transmission class 3"
  [ "$(count NetworkConnectIP4 "NetRemoteEndpoint=127.0.0.1:$http_port" TransmissionClass=2 ProcessTreeId?)" -gt 0 ] ||
    echo "no NetworkConnectIP4 of the download with its tree id and transmission class 2"
  [ "$(count ProcessTagged TagsEntryValue=4102 TransmissionClass=2)" -gt 0 ] ||
    echo "no ProcessTagged of pattern 4102 with transmission class 2 (its pattern's tag)"
  [ "$(count ProcessTagged TagsEntryValue=4101 TransmissionClass=3)" -gt 0 ] ||
    echo "no ProcessTagged of pattern 4101 with transmission class 3 (its tree is not asked)"
  shell=$(behaviour_lineage_shell)
  child=$(behaviour_lineage_child)
  [ -n "$shell" ] && [ -n "$child" ] && [ "$(behaviour_inherited "ProcessUpid=$child" "SourceProcessUpid=$shell")" -gt 0 ] ||
    echo "no ProcessTagged with 4101's tag of the child of the shell that 4101 tagged"
  [ -n "$child" ] && [ "$(behaviour_inherited "SourceProcessUpid=$child")" -gt 0 ] ||
    echo "no ProcessTagged with 4101's tag of the grandchild of the shell that 4101 tagged"
  [ "$(count CompositionTelemetry "PatternRepeatCounts^0208ce02")" -gt 0 ] ||
    echo "no CompositionTelemetry counting a tagged process's pattern as added again"
}

# A lineage process still waiting on its fifo goes on and ends.
behaviour_cleanup() {
  behaviour_release child
  behaviour_release grandchild
}

behaviour_verify() {
  status=0
  unnamed=$(count BehaviorDetected TagsEntryValue=0)
  if [ "$unnamed" -ne 0 ]; then
    echo "behaviour: $unnamed BehaviorDetected without a pattern id (the matcher's count events) at the stand-in"
    status=1
  fi
  # Every inherited tag of 4101's names a parent that carried it: a process
  # that 4101 tagged (the shells), or one that inherited it in turn.
  if ! python3 - "$events" "$(behaviour_tag 4101)" <<'EOF'
import json, sys
from sim.cloud.tests import events_query
path, tag = sys.argv[1], int(sys.argv[2])
tagged, inherited = set(), []
for line in events_query.lines(path, ["ProcessTagged"]):
    try:
        record = json.loads(line)
    except ValueError:
        continue
    fields = record.get("fields") if isinstance(record, dict) and not record.get("dup") else None
    if not isinstance(fields, dict) or record.get("event") != "ProcessTagged":
        continue
    if fields.get("TagsEntryValue") == 4101:
        tagged.add(fields.get("ProcessUpid"))
    elif fields.get("TagsEntryValue") in (None, "") and tag in (fields.get("StaticIndicatorTags") or []):
        inherited.append((fields.get("ProcessUpid"), fields.get("SourceProcessUpid")))
carriers = tagged | {upid for upid, _ in inherited}
strays = [parent for _, parent in inherited if parent not in carriers]
print("behaviour: %d ProcessTagged inherited from 4101's tag, %d naming a parent without it" % (len(inherited), len(strays)))
sys.exit(0 if inherited and not strays else 1)
EOF
  then
    echo "behaviour: no ProcessTagged inherited from 4101's tag, or one whose parent did not carry it"
    status=1
  fi
  tools=$(count BehaviorDetected TagsEntryValue=4102 "ImageFileName^$demo/behaviour/.tool-")
  reports=$(count ProcessBehaviorComposition PatternIdList~4102 ParentPatternIdList=4101)
  echo "behaviour: $tools behaviour events of downloaded tools, $reports composition reports naming both patterns"
  return $status
}
