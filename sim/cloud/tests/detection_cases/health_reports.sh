# Case health_reports of detection_e2e.sh: the health reporter's monitoring
# session. The stand-in's deployment request (its schedule row "health",
# moved to a second after the connect) starts the session, whose first
# SensorHealthReport follows 300 s later with the stoplight, the RFM state
# and the queue figures: the sensor timers' samples (every 15 s) of the work
# waiting in the event bus's queues and the passive work queue, whose live
# items (the eBPF loader's periodic work, the uprobe scan, the reporter's
# own timers) never drop to 0 while the sensor runs, so every figure of a
# running sensor is above 0.
health_reports_prepare() {
  run_options="$run_options--cloud-request-at
health=1
"
}

health_reports_trigger() { return 0; }

health_reports_missing() {
  health_reports_seen=$(count SensorHealthReport AverageQueueDepth? MaximumQueueDepth? LastQueueDepth? RfmState? \
    SensorUptimeSeconds?)
  if [ "$health_reports_seen" -eq 0 ]; then
    echo "no SensorHealthReport with its queue figures (the monitoring session's first, 300 s after its request)"
    return 0
  fi
  for figure in AverageQueueDepth MaximumQueueDepth LastQueueDepth; do
    [ "$(count SensorHealthReport "$figure=0")" -eq 0 ] ||
      echo "a SensorHealthReport with $figure 0 (the passive work queue alone holds live items)"
  done
}

health_reports_verify() {
  python3 -m sim.cloud summary --reports --data "$cloud" | grep "^SensorHealthReport" | sed 's/^/health_reports: /'
  return 0
}
