# Case flows of detection_e2e.sh: one connection to a local listener (curl
# to the runner's HTTP listener) reaches the stand-in as a record of
# FlowTransmissionReport. The default system tags turn flow visibility on:
# the probes give the connection's data and its close, the flow module hands
# them to the flow helper sarnel-flow, whose record of the closed connection
# the reporter sends once its buffer has been idle for two minutes; so the
# connection is made once, and the run has no other case making
# connections (its own entry, standin_flow_e2e).
flows_made=0

# Flow events reach the helper only once it runs: the connection is made
# after the first telemetry report (20 s after the connect, the helper
# started on the tags that came with it).
flows_trigger() {
  if [ "$flows_made" -eq 0 ] && [ "$(count TelemetryInformation)" -gt 0 ]; then
    curl -s -o /dev/null "http://127.0.0.1:$http_port/flows" || true
    flows_made=$1
  fi
}

# A record holds the remote port as label 3 (field 5, varint): 28 c0 de 01
# for the listener's 28480.
flows_missing() {
  [ "$(count FlowTransmissionReport "FlowReportEntries~28c0de01")" -gt 0 ] ||
    echo "no FlowTransmissionReport with the record of the connection to port $http_port"
}

flows_verify() {
  echo "flows: $(count FlowTransmissionReport) FlowTransmissionReport, made on try $flows_made"
}
