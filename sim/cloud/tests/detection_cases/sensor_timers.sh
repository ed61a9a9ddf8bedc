# Case sensor_timers of detection_e2e.sh: what the sensor's own timers start.
# The stand-in's tags are sent again with the user-information and identity
# tags beside them (as the cloud turns the feature on); the identity scan
# that ConfigZero's timer source throws (first after 30 s) then reports the
# identities of the running processes, root among them. Nothing else throws
# the scan request, so without the timer nothing arrives. The actor also
# announces its enabled state as its runtime system tag.
sensor_timers_sent=0

# The stand-in's own set is the one the runner names (the defaults and what
# the cases added with --add-system-tags): a set without the added tags would
# switch their features off.
sensor_timers_tags() {
  python3 - "$cloud/control.sock" "$data/runner.log" <<'PY'
import sys
from sim.cloud import control, link, run
sent = run.DEFAULT_SYSTEM_TAGS
marker = "system tags sent after each connect: "
for line in open(sys.argv[2], encoding="utf-8", errors="replace"):
    if marker in line:
        sent = line.split(marker, 1)[1].strip()
        break
tags = link.parse_tags(sent) or []
tags += [tag for tag in (0x180000000881, 0x180000000882, 0x180000000884) if tag not in tags]
answer = control.send_command(sys.argv[1], {"command": "send_event", "event": "CurrentSystemTags",
                                            "fields": {"Tags": tags}})
sys.exit(0 if answer.get("ok") else 1)
PY
}

sensor_timers_trigger() {
  # Until the link takes it, then again now and then in case the sensor
  # reconnected and got the stand-in's own set back.
  if [ "$sensor_timers_sent" -eq 0 ] || [ $(( $1 % 40 )) -eq 0 ]; then
    [ -S "$cloud/control.sock" ] && sensor_timers_tags 2>/dev/null && sensor_timers_sent=$1
  fi
  return 0
}

sensor_timers_missing() {
  [ "$(count UserIdentityEvent UserId=0 UserName=root)" -gt 0 ] ||
    echo "no UserIdentityEvent of root (the identity scan of the sensor timers)"
  # 0x14000000090D: the identity actor's runtime tag, set once it is enabled.
  [ "$(count SetRuntimeSystemTags "SetSystemTags~21990232557837")" -gt 0 ] ||
    echo "no SetRuntimeSystemTags setting the identity actor's runtime tag"
}

sensor_timers_verify() { return 0; }
