# Case flows of detection_e2e.sh: connections to a local listener (the
# runner's HTTP listener) reach the stand-in as records of
# FlowTransmissionReport. The default system tags turn flow visibility on:
# the probes give each connection's data and its close, the flow module hands
# them to the flow helper sarnel-flow, and the reporter sends a buffer when
# every buffer is full or one has been idle for two minutes. A host with other
# work never lets a buffer idle, so the case fills the buffers with its own
# connections: once the five (64487 bytes each) have no room, the next record
# sends the fullest, which then holds records of the listener's port.
flows_made=0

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
    curl -s -o /dev/null "http://127.0.0.1:$http_port/flows" || true
    flows_fill || true
    flows_made=$1
  elif [ "$flows_made" -ne 0 ] && [ $((($1 - flows_made) % 60)) -eq 0 ] &&
    [ -n "$(flows_missing)" ]; then
    flows_fill || true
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
