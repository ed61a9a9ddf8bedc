# Case inventory_scans of detection_e2e.sh: the inventory of source 0. The
# pack's channel 602 names the demonstration ruleset, which the sensor
# fetches from the stand-in's download service; its first scan runs 120 s
# after the start (the stand-in's tags enable the source), and its report
# reaches the stand-in as an EntityBatch and a SystemStateEvent. Then the
# stand-in asks for a scan as the cloud does (GlintwardVCIScanRequest), and
# a second report follows. The batch must hold the generic command probe's
# record of dpkg-query -W with the host's package list (dpkg among them),
# decoded as the stand-in's codec decodes packed entities, and the sshd
# probe's SshdEntities: the lines of sshd -T for root at 127.0.0.1 (its
# port among them; the harness makes /run/sshd, without which sshd stops).
inventory_scans_asked=0
inventory_scans_reports() { count SystemStateEvent InventorySource=0 ScanResultCode=0; }

# The package lines of the batches' dpkg-query records, one a line.
inventory_scans_packages() {
  python3 - "$events" <<'PY'
import json, sys
from sim.cloud import codec
try:
    lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
except OSError:
    lines = []
for line in lines:
    if '"EntityBatch"' not in line:
        continue
    try:
        event = json.loads(line)
    except ValueError:
        continue
    fields = event.get("fields") or {}
    if event.get("event") != "EntityBatch" or fields.get("InventorySource") != 0 or "PackedEntities" not in fields:
        continue
    for packed in codec.packed_entities(fields["PackedEntities"]):
        for record in packed["records"] if packed["kind"] == "GenericCommandEntities" else []:
            if record.get("BinaryName") == "/usr/bin/dpkg-query":
                for text in record.get("CapturedOutput", []):
                    print(text)
PY
}

# The lines of the batches' sshd records, one a line.
inventory_scans_sshd() {
  python3 - "$events" <<'PY'
import json, sys
from sim.cloud import codec
try:
    lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
except OSError:
    lines = []
for line in lines:
    if '"SshdEntities"' not in line:
        continue
    try:
        event = json.loads(line)
    except ValueError:
        continue
    fields = event.get("fields") or {}
    if event.get("event") != "EntityBatch" or fields.get("InventorySource") != 0 or "SshdEntities" not in fields:
        continue
    for record in codec.entity_list("SshdEntities", fields["SshdEntities"]):
        if "Value" in record:
            print(record["Value"])
PY
}

inventory_scans_trigger() {
  # The request only once the scheduled scan has reported: one before the
  # first scan is ignored by the sensor.
  if [ "$inventory_scans_asked" -eq 0 ] && [ -S "$cloud/control.sock" ] && [ "$(inventory_scans_reports)" -gt 0 ]; then
    python3 -m sim.cloud send --socket "$cloud/control.sock" GlintwardVCIScanRequest >/dev/null 2>&1 &&
      inventory_scans_asked=$1
  fi
  return 0
}

inventory_scans_missing() {
  reports=$(inventory_scans_reports)
  [ "$reports" -gt 0 ] || echo "no SystemStateEvent of source 0 with scan result 0 (the first scan runs 120 s after the start)"
  [ "$inventory_scans_asked" -gt 0 ] && [ "$reports" -gt 1 ] ||
    echo "no second report after the stand-in's GlintwardVCIScanRequest"
  if [ -x /usr/bin/dpkg-query ]; then
    # grep reads to the end: -q would leave the decoder a closed pipe.
    inventory_scans_packages | grep "^dpkg	" >/dev/null ||
      echo "no EntityBatch of source 0 with dpkg-query's package list"
  fi
  if [ -x /usr/sbin/sshd ]; then
    inventory_scans_sshd | grep "^port [0-9]" >/dev/null ||
      echo "no EntityBatch of source 0 with the sshd probe's SshdEntities (sshd -T's port line)"
  fi
}

inventory_scans_verify() {
  failed=0
  [ -x /usr/bin/dpkg-query ] || echo "inventory_scans: no /usr/bin/dpkg-query here: the package list is not checked"
  [ -x /usr/sbin/sshd ] || echo "inventory_scans: no /usr/sbin/sshd here (package openssh-server): the sshd records are not checked"
  grep -q "download requested: /GlintwardVCI-00000001.bin" "$data/runner.log" ||
    { echo "inventory_scans: the runner shows no download of the ruleset"; failed=1; }
  grep -q '"kind": "SystemStateEvent", "conn": [0-9]*, "source": 0' "$cloud/inventory.jsonl" 2>/dev/null ||
    { echo "inventory_scans: inventory.jsonl holds no report of source 0"; failed=1; }
  echo "inventory_scans: $(inventory_scans_reports) reports of source 0, $(inventory_scans_packages | wc -l) packages," \
    "$(inventory_scans_sshd | wc -l) sshd lines"
  return $failed
}
