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
#     parent shell's: PatternIdList 4102, ParentPatternIdList 4101, and the
#     same for their template instances;
#   - the session's report names both, and both template instances;
#   - the matcher's closing count events never leave (no pattern id 0);
#   - each behaviour event tags its process in the situational model: the
#     model's rollup, ProcessTagged, arrives with the pattern id and the
#     pattern's tag of channel 21 (0x10A000001005 for 4101, 0x10A000001006
#     for 4102, 0x10A000001007 for 4103), and the process composition, which
#     had the pattern from the behaviour event already, counts the tag's
#     pattern as added again;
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
  mkdir -p "$demo/behaviour"
  cp /bin/true "$data/www/tool"
}

behaviour_command() {
  python3 -m sim.cloud send --socket "$cloud/control.sock" CompositionCommand "CompositionCommandType=$1" \
    >/dev/null 2>&1 || true
}

behaviour_trigger() {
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
  [ "$(count ProcessBehaviorComposition PatternIdList=4102 ParentPatternIdList=4101 BehaviorPatternId=4102)" -gt 0 ] ||
    echo "no ProcessBehaviorComposition of the tool naming 4102 and its parent's 4101"
  [ "$(count SessionBehaviorHelper "PatternIdList~4101,4102" BehaviorPatternId=4102)" -gt 0 ] ||
    echo "no SessionBehaviorHelper whose session names 4101 and 4102"
  [ "$(count BehaviorDetected TagsEntryValue=4103 TemplateInstanceId=170203 \
    "CommandLine^chmod +x $demo/behaviour/.tool-")" -gt 0 ] ||
    echo "no BehaviorDetected with pattern id 4103 of the chmod that makes the tool executable"
  [ "$(count BehaviorDetected TagsEntryValue=4101 TemplateInstanceId=170201)" -gt 0 ] ||
    echo "no BehaviorDetected of pattern 4101 with its template instance 170201"
  [ "$(count ProcessBehaviorComposition PatternIdList=4102 TemplateInstanceIdList=170202 \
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
  [ "$(count CompositionTelemetry "PatternRepeatCounts^0208ce02")" -gt 0 ] ||
    echo "no CompositionTelemetry counting a tagged process's pattern as added again"
}

behaviour_verify() {
  status=0
  unnamed=$(count BehaviorDetected TagsEntryValue=0)
  if [ "$unnamed" -ne 0 ]; then
    echo "behaviour: $unnamed BehaviorDetected without a pattern id (the matcher's count events) at the stand-in"
    status=1
  fi
  tools=$(count BehaviorDetected TagsEntryValue=4102 "ImageFileName^$demo/behaviour/.tool-")
  reports=$(count ProcessBehaviorComposition PatternIdList=4102 ParentPatternIdList=4101)
  echo "behaviour: $tools behaviour events of downloaded tools, $reports composition reports naming both patterns"
  return $status
}
