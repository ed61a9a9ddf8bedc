# Case flows of detection_e2e.sh: connections to a local listener (the
# runner's HTTP listener) reach the stand-in as records of
# FlowTransmissionReport. The default system tags turn flow visibility on:
# the probes give each connection's data and its close, the flow module hands
# them to the flow helper sarnel-flow, and the reporter sends a buffer when
# every buffer is full or one has been idle for two minutes. A host with other
# work never lets a buffer idle, so the case fills the buffers with its own
# connections: once the five (64487 bytes each) have no room, the next record
# sends the fullest, which then holds records of the listener's port.
#
# The helper sends its counters (FlowMetrics) once a minute from its start,
# which came with the connect: the first telemetry report (20 s) comes
# before them, the next (1800 s) long after the run. The case asks for a
# report through the control socket 40 s after its connections (whose
# events the first metrics count) and every 10 s until one carries the
# helper's "Tasks/sarnel-flow" counters of them.
flows_made=0
flows_made_at=0
flows_report_asked=0

# Flow events reach the helper only once it runs: the connections are made
# after the first telemetry report (20 s after the connect, the helper
# started on the tags that came with it), and again every 60 tries until a
# report names the port.
flows_fill() {
  python3 - "$http_port" <<'PY'
import socket
import sys
port = int(sys.argv[1])
# Client and server records of 3,000 closed connections (a record is about
# 100 bytes, each side of a connection gives one) outgrow five buffers.
for _ in range(3000):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET /flows HTTP/1.0\r\n\r\n")
        while s.recv(4096):
            pass
PY
}

flows_trigger() {
  if [ "$flows_made" -eq 0 ] && [ "$(count TelemetryInformation)" -gt 0 ]; then
    flows_made_at=$(date +%s)
    curl -s -o /dev/null "http://127.0.0.1:$http_port/flows" || true
    flows_fill || true
    flows_made=$1
  elif [ "$flows_made" -ne 0 ] && [ $((($1 - flows_made) % 60)) -eq 0 ] &&
    [ -n "$(flows_port_missing)" ]; then
    flows_fill || true
  fi
  now=$(date +%s)
  if [ "$flows_made" -ne 0 ] && [ "$now" -ge $((flows_made_at + 40)) ] &&
    [ "$now" -ge $((flows_report_asked + 10)) ] && [ -S "$cloud/control.sock" ] && [ -n "$(flows_metrics)" ]; then
    python3 -m sim.cloud send --socket "$cloud/control.sock" ReportRequest ReportRequestType=1 \
      ReportRequestValue=1 ReportEnvironment=0 > /dev/null 2>&1 || true
    flows_report_asked=$now
  fi
}

# flows_metrics: what the stored telemetry reports lack of the helper's
# counters: a "Stats" flow_events and a "Data Bytes" bytes_out above zero in
# the arrays of "QVT/EventBus/Tasks/sarnel-flow/" (none: found). The
# counters found are kept in $data/flows-metrics.
flows_metrics() {
  [ -f "$data/flows-metrics" ] && return
  python3 - "$events" "$data/flows-metrics" <<'PY'
import json
import sys
from sim.cloud import telemetry
from sim.cloud.tests import events_query
path, kept = sys.argv[1:]
wanted = {("Stats", "flow_events"), ("Data Bytes", "bytes_out")}
found = {}
for line in events_query.lines(path, ["TelemetryInformation"]):
    try:
        record = json.loads(line)
        report = (record.get("fields") or {}).get("TelemetryReport")
        arrays = telemetry.report_counters(report) if report and not record.get("dup") else []
    except (ValueError, AttributeError, telemetry.CodecError):
        continue
    for array_path, name, counters in arrays:
        if array_path != "QVT/EventBus/Tasks/sarnel-flow/":
            continue
        for key, value in counters:
            if (name, key) in wanted and value > 0:
                found[(name, key)] = max(value, found.get((name, key), 0))
if len(found) == len(wanted):
    with open(kept, "w") as out:
        out.write(" ".join("%s=%d" % (key, value) for (_, key), value in sorted(found.items())) + "\n")
else:
    print("no telemetry report with the helper's counters (Tasks/sarnel-flow: %s)" %
          ", ".join("%s %s" % pair for pair in sorted(wanted - set(found))))
PY
}

# A record holds the remote port as label 3 (field 5, varint): 28 c0 de 01
# for the listener's 28480.
flows_port_missing() {
  [ "$(count FlowTransmissionReport "FlowReportEntries~28c0de01")" -gt 0 ] ||
    echo "no FlowTransmissionReport with the record of the connection to port $http_port"
}

flows_missing() {
  flows_port_missing
  flows_metrics
}

flows_verify() {
  echo "flows: $(count FlowTransmissionReport) FlowTransmissionReport, made on try $flows_made;" \
    "the helper's counters in a report: $(cat "$data/flows-metrics")"
}
