# Case environment_changes of detection_e2e.sh: a variable of the critical
# list set through the C library after the exec (Python's os.environ calls
# setenv) reaches the stand-in as CriticalEnvironmentVariable, from the
# uprobe the manager put on the C library; the exec itself had no such
# variable, so only the probe can have told it.
environment_changes_value() { echo "/tmp/sarnel-setenv-$1"; }

environment_changes_trigger() {
  env -u HISTFILE python3 -c 'import os, sys; os.environ["HISTFILE"] = sys.argv[1]' \
    "$(environment_changes_value "$1")"
}

environment_changes_missing() {
  [ "$(count CriticalEnvironmentVariable EnvironmentVariableName=HISTFILE \
      "EnvironmentVariableValue^/tmp/sarnel-setenv-")" -gt 0 ] ||
    echo "no CriticalEnvironmentVariable HISTFILE=/tmp/sarnel-setenv-N (setenv after the exec)"
}

environment_changes_verify() {
  seen=$(count CriticalEnvironmentVariable EnvironmentVariableName=HISTFILE "EnvironmentVariableValue^/tmp/sarnel-setenv-")
  echo "environment_changes: $seen HISTFILE changes made through setenv seen"
}
