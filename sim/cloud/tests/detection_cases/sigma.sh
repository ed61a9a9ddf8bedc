# Case sigma of detection_e2e.sh: ConfigZero's Sigma matchers with matcher
# files of the case's own (the form a Sigma rule compiles to: an automaton
# over a kind's inputs joined by a unit 0, record k = {pattern, 0, pattern, 0}),
# dropped into the stand-in's channels before the start at version 2, so
# that they replace the pack's compiled rules (version 1) of those channels:
#   - 1725, pattern 60901: a start whose parent's command line (the model's,
#     input 3) holds "sarnel-sigma-parent", with its user, process id and the
#     parent's process id as decimal numbers (inputs 5 to 7): each try's
#     sh -c '/bin/true; : sarnel-sigma-parent-TRY' starts a /bin/true whose
#     own command line is unmarked;
#   - 1726, pattern 60902: a file create of a path holding
#     "sarnel-sigma-created" by a process whose image (the model's, input 1)
#     is touch; the kernel reports the creates of the sensitive paths only,
#     so the file goes to /etc/sysctl.d, over which the case mounts a tmpfs of
#     the run's mount namespace (nothing of the host's changes);
#   - 1729, pattern 60903: an IPv4 connect by curl to 127.0.0.1 at the case
#     run's HTTP port, initiated, with the source's address and a port.
# Each reaches the stand-in as BehaviorDetected with its pattern id (and its
# template instance, the same number) and the acting process's image.
sigma_dir() { echo /etc/sysctl.d; }
sigma_mounted=

sigma_prepare() {
  mount -t tmpfs -o mode=0755 tmpfs "$(sigma_dir)" || { echo "sigma: no tmpfs over $(sigma_dir)"; return 1; }
  sigma_mounted=1
  mkdir -p "$cloud/channels" "$data/sigma"
  [ -x "$build/sim/content/qvcontent" ] && [ -x "$build/sim/content/qvdfac" ] ||
    { echo "sigma: qvcontent or qvdfac is not built in $build"; return 1; }
  any='[^\x00]*'
  printf '%s\n' "^$any\\x00$any\\x00$any\\x00${any}sarnel-sigma-parent$any\\x00$any\\x00[0-9]+\\x00[0-9]+\\x00[0-9]+\$" \
    > "$data/sigma/1725.re"
  printf '%s\n' "^${any}sarnel-sigma-created$any\\x00$any/touch\$" > "$data/sigma/1726.re"
  printf '%s\n' "^$any/curl\\x00127\\.0\\.0\\.1\\x00$http_port\\x00127\\.0\\.0\\.1\\x00[0-9]+\\x00true\$" \
    > "$data/sigma/1729.re"
  pattern=60901
  for channel in 1725 1726 1729; do
    echo "record $pattern 0 $pattern" > "$data/sigma/$channel.txt"
    "$build/sim/content/qvdfac" --alphabet utf16 "$data/sigma/$channel.re" "$data/sigma/$channel.dfa" \
      > /dev/null || return 1
    "$build/sim/content/qvcontent" template-matcher "$data/sigma/$channel.txt" "$data/sigma/$channel.dfa" \
      "$cloud/channels/C-0000$channel-00000001-00000002.sys" "$channel" 1 2 || return 1
    pattern=$((pattern + 1))
  done
}

sigma_trigger() {
  dir=$(sigma_dir)
  sh -c "/bin/true; : sarnel-sigma-parent-$1"
  touch "$dir/sarnel-sigma-created-$1"
  curl -s -o /dev/null "http://127.0.0.1:$http_port/sarnel-sigma-$1" || true
}

sigma_missing() {
  for channel in 1725 1726 1729; do
    [ "$(count ChannelVersionRequired ChannelId="$channel" ChannelVersion=2)" -gt 0 ] ||
      { echo "the case's Sigma channel files are not loaded yet"; return; }
  done
  [ "$(count BehaviorDetected TagsEntryValue=60901 TemplateInstanceId=60901 "ImageFileName~true" ProcessUpid?)" \
    -gt 0 ] || echo "no BehaviorDetected of pattern 60901 for a start whose parent's command line is marked"
  [ "$(count BehaviorDetected TagsEntryValue=60902 TemplateInstanceId=60902 "ImageFileName~touch" ProcessUpid?)" \
    -gt 0 ] || echo "no BehaviorDetected of pattern 60902 for touch's file create"
  [ "$(count BehaviorDetected TagsEntryValue=60903 TemplateInstanceId=60903 "ImageFileName~curl" ProcessUpid?)" \
    -gt 0 ] || echo "no BehaviorDetected of pattern 60903 for curl's connect"
}

sigma_cleanup() {
  [ -z "$sigma_mounted" ] || umount "$(sigma_dir)" 2>/dev/null || true
}

sigma_verify() {
  # The start's own command line is not the parent's: the sh's start,
  # whose command line holds the mark, is no hit.
  [ "$(count BehaviorDetected TagsEntryValue=60901 "CommandLine~sarnel-sigma-parent")" -eq 0 ] ||
    { echo "sigma: pattern 60901 hit a start by its own command line"; return 1; }
}
