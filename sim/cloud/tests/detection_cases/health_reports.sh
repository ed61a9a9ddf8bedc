# Case health_reports of detection_e2e.sh: the health reporter's monitoring
# session. The stand-in's deployment request (its schedule row "health",
# moved to a second after the connect) starts the session, whose first
# SensorHealthReport follows 300 s later with the stoplight, the RFM state
# and the queue figures: the sensor timers' samples (every 15 s) of the
# event bus's deferred queue, which ConfigZero gives only the uprobe
# manager's process rundowns, so on a quiet host they are 0.
health_reports_prepare() {
  run_options="$run_options--cloud-request-at
health=1
"
}

health_reports_trigger() { return 0; }

health_reports_missing() {
  [ "$(count SensorHealthReport AverageQueueDepth? MaximumQueueDepth? LastQueueDepth? RfmState? \
      SensorUptimeSeconds?)" -gt 0 ] ||
    echo "no SensorHealthReport with its queue figures (the monitoring session's first, 300 s after its request)"
}

health_reports_verify() {
  python3 -m sim.cloud summary --reports --data "$cloud" | grep "^SensorHealthReport" | sed 's/^/health_reports: /'
  return 0
}
