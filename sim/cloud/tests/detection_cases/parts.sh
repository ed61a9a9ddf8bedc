# Case parts of detection_e2e.sh: the command-line substitution of the
# starts (channel 1704).
#   - once the channel is loaded, a start given --password=SECRET on its
#     command line reaches the stand-in with SubstitutedCommandLine holding
#     "--password=<redacted>", and a start without one with its command line
#     copied unchanged;
#   - no such start (they begin once the channel is loaded) carries the
#     secret in SubstitutedCommandLine.
parts_loaded=0

parts_trigger() {
  if [ "$parts_loaded" -eq 0 ] &&
    [ "$(count ChannelVersionRequired ChannelId=1704 ChannelVersion=1)" -gt 0 ]; then
    parts_loaded=$1
  fi
  # The version event can reach the stand-in before the enhancer has
  # swapped in the file, so the marked starts wait for the second try after.
  if [ "$parts_loaded" -ne 0 ] && [ "$1" -gt $((parts_loaded + 1)) ]; then
    /bin/true --password="sarnel-secret-$1"
    /bin/true "sarnel-plain-$1"
  fi
}

parts_missing() {
  [ "$(count ChannelVersionRequired ChannelId=1704 ChannelVersion=1)" -gt 0 ] ||
    echo "no ChannelVersionRequired of channel 1704 version 1 (the command-line substitution loaded)"
  [ "$(count ProcessExecuted "CommandLine^/bin/true --password" "SubstitutedCommandLine=/bin/true --password=<redacted>")" -gt 0 ] ||
    echo "no ProcessExecuted of /bin/true --password=sarnel-secret-N with SubstitutedCommandLine /bin/true --password=<redacted>"
  [ "$(count ProcessExecuted "CommandLine^/bin/true sarnel-plain-" "SubstitutedCommandLine^/bin/true sarnel-plain-")" -gt 0 ] ||
    echo "no ProcessExecuted of /bin/true sarnel-plain-N with its command line in SubstitutedCommandLine"
}

parts_verify() {
  # Only the marked starts themselves: the queries above name the secret too.
  leaked=$(count ProcessExecuted "CommandLine^/bin/true --password" "SubstitutedCommandLine~sarnel-secret-")
  if [ "$leaked" -ne 0 ]; then
    echo "parts: $leaked ProcessExecuted with the secret in SubstitutedCommandLine after channel 1704 loaded"
    return 1
  fi
  return 0
}
