"""The latest report of each kind in a data folder: `python3 -m sim.cloud
summary --reports`.

A telemetry report is the TelemetryInformation events that share one start
time (a long report is cut into several, numbered from 0; the last carries
the count); its counter arrays are listed by controller path with their
counters, the link's "Comms Counters" and the model's "Record Counters"
among them. A health report is one SensorHealthReport event: its figures
(queue depths, RFM state and reason, stoplight, crash count, dropped
events, record counts, uptimes) and its counter collections.
"""

import datetime

from . import telemetry
from .codec import CodecError

COUNTERS_SHOWN = 12
# 100-ns units from 1601-01-01 to 1970-01-01.
EPOCH_1601 = 116444736000000000

HEALTH_FIGURES = (
    ("AverageQueueDepth", "average queue depth"),
    ("MaximumQueueDepth", "largest queue depth"),
    ("LastQueueDepth", "last queue depth"),
    ("RfmState", "RFM state"),
    ("RFMReason", "RFM reason"),
    ("StoplightState", "stoplight"),
    ("CrashCount", "crash count"),
    ("CountOfDroppedEvents", "dropped events"),
    ("SmTableCount", "record count"),
    ("MaximumSmTableCount", "largest record count"),
    ("CorrelatorInstances", "correlator instances"),
    ("CorrelatorPeakInstances", "correlator peak"),
    ("MonotonicTimeMs", "host uptime s"),
    ("SensorUptimeSeconds", "sensor uptime s"),
    ("CohortId", "cohort"),
)
HEALTH_COLLECTIONS = ("SensorProcessCounters", "HostResourceCounters", "EventBusCounters")


def wall_time(value):
    """A 100-ns count since 1601 as UTC text; the number itself when it is
    not one."""
    if not isinstance(value, int) or value < EPOCH_1601:
        return str(value)
    moment = datetime.datetime.fromtimestamp((value - EPOCH_1601) / 10 ** 7, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%d %H:%M:%S UTC")


def _fields(record):
    fields = record.get("fields")
    return fields if isinstance(fields, dict) else {}


def _live(records, name):
    return [r for r in records if r.get("event") == name and not r.get("dup") and not r.get("error")]


def latest_telemetry(records):
    """(start time, [fields of its events by index]) of the report with the
    latest start time, or None."""
    reports = {}
    for record in _live(records, "TelemetryInformation"):
        fields = _fields(record)
        start = fields.get("TelemetryStartTime")
        if isinstance(start, int):
            reports.setdefault(start, {})[fields.get("TelemetryEventIndex")] = fields
    if not reports:
        return None
    start = max(reports)
    parts = reports[start]
    return start, [parts[index] for index in sorted(parts, key=lambda i: (not isinstance(i, int), i))]


def latest_health(records):
    found = _live(records, "SensorHealthReport")
    return _fields(found[-1]) if found else None


def _counter_text(counters):
    shown = ["%s=%d" % (key if isinstance(key, (str, int)) else key.hex(), value)
             for key, value in counters[:COUNTERS_SHOWN]]
    if len(counters) > COUNTERS_SHOWN:
        shown.append("... %d more" % (len(counters) - COUNTERS_SHOWN))
    return " ".join(shown) if shown else "(no counters)"


def _array_lines(data, indent="  "):
    try:
        arrays = telemetry.report_counters(data)
    except (CodecError, ValueError) as failure:
        return ["%sundecoded report: %s" % (indent, failure)]
    return ["%s%s%s: %s" % (indent, path, name, _counter_text(counters)) for path, name, counters in arrays]


def telemetry_lines(records):
    latest = latest_telemetry(records)
    if latest is None:
        return ["TelemetryInformation: none"]
    start, parts = latest
    count = max((p.get("TelemetryEventCount") or 0 for p in parts), default=0)
    have = "%d of %d events" % (len(parts), count) if count else "%d events, the last not yet seen" % len(parts)
    lines = ["TelemetryInformation report of %s: %s" % (wall_time(start), have)]
    for part in parts:
        report = part.get("TelemetryReport")
        if report:
            lines.extend(_array_lines(report))
    return lines


def health_lines(records):
    fields = latest_health(records)
    if fields is None:
        return ["SensorHealthReport: none"]
    figures = ["%s=%s" % (label, fields[name]) for name, label in HEALTH_FIGURES if name in fields]
    lines = ["SensorHealthReport (latest of %d): %s" % (len(_live(records, "SensorHealthReport")),
                                                       " ".join(figures))]
    for name in HEALTH_COLLECTIONS:
        if fields.get(name):
            lines.append("  %s:" % name)
            lines.extend(_array_lines(fields[name], "    "))
    return lines


def render(records):
    return "\n".join(telemetry_lines(records) + health_lines(records))


def describe_health(fields):
    """The [cloud] line's text for a SensorHealthReport's fields."""
    return " ".join("%s=%s" % (label, fields[name]) for name, label in HEALTH_FIGURES if name in fields)
