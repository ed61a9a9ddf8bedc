# Case pipelines of detection_e2e.sh: a shell with job control runs
# `cat FILE | grep x | wc -l`; the kernel tells each member its place and
# the last one the count, the situational model holds each member's command
# line, and the shell command-line reconstructor's LocalShellCommandLineInfo
# reaches the stand-in with the pipeline as typed. A script's pipeline (no
# job control) is not followed: its members share the shell's group.
pipelines_file() { echo "$demo/pipelines/words-$1"; }

pipelines_prepare() {
  mkdir -p "$demo/pipelines"
}

pipelines_trigger() {
  file=$(pipelines_file "$1")
  printf 'x\ny\nx\n' > "$file"
  bash -c "set -m; cat $file | grep x | wc -l" > /dev/null
  # The same pipeline in a script's group, which must not be reported.
  bash -c "cat $file.plain 2>/dev/null | grep x | wc -l" > /dev/null
}

pipelines_missing() {
  [ "$(count LocalShellCommandLineInfo "ShellCommandLine^cat $demo/pipelines/words-" \
      "ShellCommandLine~ | grep x | wc -l")" -gt 0 ] ||
    echo "no LocalShellCommandLineInfo with the line cat $demo/pipelines/words-N | grep x | wc -l"
}

pipelines_verify() {
  lines=$(count LocalShellCommandLineInfo "ShellCommandLine^cat $demo/pipelines/words-")
  plain=$(count LocalShellCommandLineInfo "ShellCommandLine~.plain")
  echo "pipelines: $lines reconstructed pipelines seen, $plain of a script's group"
  [ "$plain" -eq 0 ] || { echo "pipelines: a pipeline without job control was reported"; return 1; }
  # Each pipeline rebuilt exactly as typed: nothing else around the members.
  exact=$(python3 - "$events" "$demo/pipelines/words-" <<'EOF'
import json, re, sys
path, prefix = sys.argv[1], sys.argv[2]
pattern = re.compile("^cat " + re.escape(prefix) + r"\d+ \| grep x \| wc -l$")
bad = 0
for line in open(path, encoding="utf-8"):
    try:
        record = json.loads(line)
    except ValueError:
        continue
    if not isinstance(record, dict) or record.get("event") != "LocalShellCommandLineInfo":
        continue
    fields = record.get("fields")
    text = fields.get("ShellCommandLine", "") if isinstance(fields, dict) else ""
    if isinstance(text, str) and text.startswith("cat " + prefix) and not pattern.match(text):
        bad += 1
        print("pipelines: not as typed: %r" % text, file=sys.stderr)
print(bad)
EOF
)
  [ "$exact" = 0 ]
}
