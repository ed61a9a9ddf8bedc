# Case process_starts of detection_e2e.sh: the content pack's judgements of
# process starts.
#   - sh -c 'curl -s URL | sh' gets the URL in CommandLineDownloadUrl, and
#     behaviour template 317 a match (MigoTemplateResult);
#   - once channel 1700 is loaded, starts of the noisy image never reach
#     the stand-in, while a start after them does;
#   - a start from the allow-listed directory gets the allowlisting
#     behaviour's verdict (a collection of format 34: allowed), and no
#     other start gets a verdict at all;
#   - once channel 1703 is loaded, a start whose command line holds
#     "sarnel-templated" gets the template automaton's match (1 in
#     TemplateMatchValue, TemplateMatchDisposition and
#     TemplateMatchInstance), and no other start a non-zero one.
process_starts_url() { echo "http://127.0.0.1:$http_port/x"; }
process_starts_loaded=0

process_starts_prepare() {
  printf 'true\n' > "$data/www/x"
  mkdir -p "$demo/allowed"
  install -m 0755 /bin/true "$demo/noisy"
  install -m 0755 /bin/true "$demo/allowed/tool"
}

process_starts_trigger() {
  sh -c "curl -s $(process_starts_url) | sh"
  /bin/true "sarnel-templated-$1"
  "$demo/allowed/tool" "allowed-$1"
  # Noisy starts made once the filter's channel file was seen loaded carry
  # the mark "filtered"; a start of another image follows them. The version
  # event can reach the stand-in before the filter has swapped in the new
  # automaton and its run cache, so the mark waits for the second try after.
  if [ "$process_starts_loaded" -eq 0 ] &&
    [ "$(count ChannelVersionRequired ChannelId=1700 ChannelVersion=1)" -gt 0 ]; then
    process_starts_loaded=$1
  fi
  if [ "$process_starts_loaded" -ne 0 ] && [ "$1" -gt $((process_starts_loaded + 1)) ]; then
    "$demo/noisy" "filtered-$1"
    "$demo/allowed/tool" "after-noisy-$1"
  else
    "$demo/noisy" "early-$1"
  fi
}

process_starts_missing() {
  [ "$(count ProcessExecuted "CommandLineDownloadUrl=$(process_starts_url)" "CommandLine~curl -s")" -gt 0 ] ||
    echo "no ProcessExecuted of the curl pipeline with CommandLineDownloadUrl $(process_starts_url)"
  [ "$(count MigoTemplateResult Status=0 MigoTemplateInstanceMatches?)" -gt 0 ] ||
    echo "no MigoTemplateResult with Status 0 and matches (template 317)"
  [ "$(count ChannelVersionRequired ChannelId=1700 ChannelVersion=1)" -gt 0 ] ||
    echo "no ChannelVersionRequired of channel 1700 version 1 (the noisy image's automaton loaded)"
  # A collection's bytes start with its version (2) and format id (34).
  [ "$(count ProcessExecuted "ImageFileName=$demo/allowed/tool" "AllowlistVerdict^020822")" -gt 0 ] ||
    echo "no ProcessExecuted of $demo/allowed/tool with the behaviour's AllowlistVerdict (format 34)"
  [ "$(count ProcessExecuted "ImageFileName=$demo/allowed/tool" "CommandLine~after-noisy-")" -gt 0 ] ||
    echo "no ProcessExecuted of a start after the filtered noisy starts"
  [ "$(count ProcessExecuted "CommandLine~sarnel-templated-" TemplateMatchValue=1 TemplateMatchDisposition=1 \
    TemplateMatchInstance=1)" -gt 0 ] ||
    echo "no ProcessExecuted of /bin/true sarnel-templated-N with the template automaton's match (channel 1703)"
}

process_starts_verify() {
  status=0
  filtered=$(count ProcessExecuted "ImageFileName=$demo/noisy" "CommandLine~filtered-")
  if [ "$filtered" -ne 0 ]; then
    echo "process_starts: $filtered ProcessExecuted of the noisy image $demo/noisy after its filter loaded"
    status=1
  fi
  wrong=$(count ProcessExecuted "CommandLineDownloadUrl?")
  right=$(count ProcessExecuted "CommandLineDownloadUrl=$(process_starts_url)")
  if [ "$wrong" -ne "$right" ]; then
    echo "process_starts: $((wrong - right)) ProcessExecuted with a CommandLineDownloadUrl other than $(process_starts_url)"
    status=1
  fi
  verdicts=$(count ProcessExecuted "AllowlistVerdict?")
  allowed=$(count ProcessExecuted "ImageFileName=$demo/allowed/tool" "AllowlistVerdict?")
  if [ "$verdicts" -ne "$allowed" ]; then
    echo "process_starts: $((verdicts - allowed)) ProcessExecuted outside $demo/allowed/ with an AllowlistVerdict"
    status=1
  fi
  unjudged=$(count ProcessExecuted "ImageFileName=$demo/allowed/tool" "AllowlistVerdict!")
  if [ "$unjudged" -ne 0 ]; then
    echo "process_starts: $unjudged ProcessExecuted of $demo/allowed/tool without an AllowlistVerdict"
    status=1
  fi
  matched=$(count ProcessExecuted TemplateMatchInstance=1)
  marked=$(count ProcessExecuted "CommandLine~sarnel-templated" TemplateMatchInstance=1)
  if [ "$matched" -ne "$marked" ]; then
    echo "process_starts: $((matched - marked)) ProcessExecuted without sarnel-templated with the template automaton's match"
    status=1
  fi
  echo "process_starts: $marked starts matched by the template automaton;"
  echo "process_starts: $allowed allow-listed starts judged; URL captured in $right starts, noisy image filtered after try $process_starts_loaded"
  return $status
}
