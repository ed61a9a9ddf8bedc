# Case network_scan of detection_e2e.sh: the stand-in serves the fake
# scanner as the scanner package (run --network-scan) with its signed script
# content (channel 1070) and drives one scan of a documentation address on
# this namespace's loopback, where a listener waits on one of the two ports.
# The sensor fetches the package through the package manager, checks the
# content against the request's metadata hash, starts the scanner in its
# sandbox with the rules of the pack's channel 700, hands it the archive
# (scripts-init, its signature checked by the fake against the package's
# test root) and the scripts (scripts-select), runs the scan and uploads its
# result file; the upload service records the file's sections, the result
# naming the open port and the closed one and the scripts selected.
network_scan_address=192.0.2.10
network_scan_listener=

network_scan_prepare() {
  [ -x "$build/sim/scanner/qv_fake_scanner" ] || { echo "network_scan: qv_fake_scanner is not built in $build"; return 1; }
  # Uploads need the install's customer id.
  "$build/tools/ctl/sarnelctl" -s --cid=6B2A9D1E58C44F0A9E3D0C7B5A1F2E84-5C >/dev/null || return 1
  ip addr add "$network_scan_address/32" dev lo || return 1
  # It lets go of every inherited descriptor (the e2e lock's among them)
  # and ends by itself should the verify never come.
  python3 -c '
import os, signal, socket, sys
os.closerange(3, os.sysconf("SC_OPEN_MAX"))
signal.alarm(290)
server = socket.create_server((sys.argv[1], 28481))
while True:
    server.accept()[0].close()
' "$network_scan_address" > "$data/scan-listener.log" 2>&1 &
  network_scan_listener=$!
  run_options="$run_options--network-scan
-sT -p 28481,28482 $network_scan_address
"
}

network_scan_trigger() { return 0; }

# The scan's upload file as uploads.jsonl records it: "result" (the result
# section's first bytes), "log" (the scan log's) or "sections" (their kinds).
network_scan_upload() {
  python3 - "$cloud/uploads.jsonl" "$1" <<'PY'
import json, sys
try:
    lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
except OSError:
    lines = []
for line in lines:
    try:
        record = json.loads(line)
    except ValueError:
        continue
    if record.get("kind") != "network_scan" or record.get("request_id") != "{5ca90000-0000-0000-0000-000000000001}":
        continue
    sections = record.get("sections", [])
    if sys.argv[2] == "sections":
        print(" ".join(str(s["kind"]) for s in sections))
    for s in sections:
        if (sys.argv[2], s["kind"]) in (("result", 0), ("log", 1)):
            print(s["head"])
PY
}

network_scan_missing() {
  [ "$(count NetworkScanAccepted RequestUuid=5ca90000000000000000000000000001)" -gt 0 ] ||
    echo "no NetworkScanAccepted for the stand-in's scan request"
  [ "$(count PackageStatus PackageIdentifier=NETWORK_SCAN Status=0 "DirectoryPath=/opt/Velmonquist/SarnelXVB/bin/")" -gt 0 ] ||
    echo "no PackageStatus of the scanner package placed in the scanner's folder"
  network_scan_upload result | grep 'portid="28481"><state state="open"/>' >/dev/null ||
    echo "no uploaded result naming 28481 open"
  [ "$(count NetworkScanContentFound RequestUuid=5ca90000000000000000000000000001 ScannerContentVersion=1)" -gt 0 ] ||
    echo "no NetworkScanContentFound of the served script content"
  [ "$(count NetworkScanActionSucceeded RequestUuid=5ca90000000000000000000000000001 NetworkScanAction=8)" -gt 0 ] ||
    echo "no clean-up after the scan"
}

network_scan_cleanup() {
  [ -z "$network_scan_listener" ] || kill "$network_scan_listener" 2>/dev/null
}

network_scan_verify() {
  failed=0
  network_scan_upload result | grep 'portid="28482"><state state="closed"/>' >/dev/null ||
    { echo "network_scan: the closed port 28482 is not in the result"; failed=1; }
  [ "$(network_scan_upload sections)" = "0 1" ] ||
    { echo "network_scan: the upload file's sections are not the result then the log"; failed=1; }
  network_scan_upload log | grep "connect $network_scan_address:28481 open" >/dev/null ||
    { echo "network_scan: the scan log does not tell the open connect"; failed=1; }
  # The package's service table, root's on disk, was the scanner's to read.
  network_scan_upload result | grep 'portid="28481"><state state="open"/><service name="sarnel-demo"/>' >/dev/null ||
    { echo "network_scan: the result does not name 28481 after the package's service table"; failed=1; }
  ! network_scan_upload log | grep "unreadable" >/dev/null ||
    { echo "network_scan: the scanner could not read its package's files"; failed=1; }
  # The script content: its signature accepted, its scripts selected.
  network_scan_upload log | grep "scripts-init accepted" >/dev/null ||
    { echo "network_scan: the scanner did not accept the script content's signature"; failed=1; }
  for script in "sarnel-banner.nse from the archive" "sarnel-demo.nse from the archive" \
                "default-info.nse a default one"; do
    network_scan_upload log | grep "script scripts/$script" >/dev/null ||
      { echo "network_scan: the scan log does not select scripts/$script"; failed=1; }
  done
  network_scan_upload result | grep '<script id="scripts/sarnel-banner.nse" source="archive"/>' >/dev/null ||
    { echo "network_scan: the result does not name the archive's script"; failed=1; }
  [ "$(count NetworkScanActionSucceeded RequestUuid=5ca90000000000000000000000000001 NetworkScanAction=9)" -gt 0 ] ||
    { echo "network_scan: the content check did not succeed"; failed=1; }
  [ "$(count NetworkScanActionFailed RequestUuid=5ca90000000000000000000000000001)" -eq 0 ] ||
    { echo "network_scan: an action of the scan failed"; failed=1; }
  [ ! -e /opt/Velmonquist/SarnelXVB/bin/nmap-services ] ||
    { echo "network_scan: the clean-up left the package's file"; failed=1; }
  echo "network_scan: the scan's result file uploaded and recorded"
  return $failed
}
