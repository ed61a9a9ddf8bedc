"""The requests the cloud sends a connected sensor on its own schedule, and
the report tags it sets, so that `make run` shows what they cause.

Each request is one row of REQUESTS: its name (the switch that leaves it
out), the event, its fields, the seconds after the connection is established
before the first one, the seconds between two, and an optional follow-up
(an event sent a fixed time after the request, with fields taken from it).
Every connection starts the rows' clocks afresh; a row whose event the
manifest lacks is left out once, with a note.

The report tags ride on the system tags the stand-in sends after each
connect: 0x1800000009FC lets the telemetry reporter send its cloud reports,
0x1800000009C2 the health reporter its health reports.
"""

import asyncio
import os
import time

from .codec import CodecError

TELEMETRY_REPORT_TAG = 0x1800000009FC
HEALTH_REPORT_TAG = 0x1800000009C2
REPORT_TAGS = (TELEMETRY_REPORT_TAG, HEALTH_REPORT_TAG)
TICK_SECONDS = 0.5


def _cohort(random):
    # A monitoring session's id; 0 means none, so never 0.
    return int.from_bytes(random(8), "little") | 1


def _run_id(random):
    return random(16).hex()


def _upid(random):
    # A process id of the model's that names no process here; never 0.
    return int.from_bytes(random(8), "little") | 1


def _filetime():
    return int((time.time() + 11644473600) * 10000000)


def _environment(*entries):
    """An environment block (NAME=VALUE entries, each ended by a zero byte)
    as the hexadecimal text the codec writes for a byte field."""
    return b"".join(entry.encode() + b"\0" for entry in entries).hex()


def _environment_request(values):
    return lambda random: {"ContextTimeStamp": _filetime(), "ContextReserved": 0, "ProcessUpid": _upid(random),
                           "EnvironmentBlock": _environment(*values)}


# The critical-environment requests' blocks: two variables of the sensor's
# list each (the answer names them) and one that is not on it.
HELPER_ENVIRONMENT = ("LD_PRELOAD=/tmp/sarnel-cloud-helper.so", "PATH=/usr/bin", "HISTFILE=/dev/null")
CHECK_ENVIRONMENT = ("LD_AUDIT=/tmp/sarnel-cloud-check.so", "HOME=/root", "HISTSIZE=0")
# The pattern id of the scheduled local kill request (the pack's download
# pattern); the request is a dry run (KillProcessNoKill 1) for a process id
# that names no process.
LOCAL_KILL_PATTERN = 4101


class Request:
    def __init__(self, name, event, fields, first, interval, follow=None, what=""):
        self.name = name
        self.event = event
        self.fields = fields  # random -> {field: value}
        self.first = first
        self.interval = interval
        self.follow = follow  # (seconds, event, sent fields -> {field: value}) or None
        self.what = what


# The cloud's schedule. A report request of type 1 and value 1 asks for a
# telemetry report at once (the sensor's own come every 30 minutes, the
# first up to 31 minutes after its start); a deployment request starts a
# health monitoring session of an hour whose reports come every 300 s, the
# first 300 s after it; a self-diagnostic run is finalized 40 s after its
# request (the sensor waits up to 30 s for the events its triggers cause);
# the template telemetry is asked for with the telemetry report; the
# critical-environment requests, the local kill request (a dry run) and the
# local uncontain request come once an hour. The systemd state request and
# the heartbeat are the sensor's own timers'.
REQUESTS = (
    Request("neighbours", "NetworkAwarenessRundownInternal",
            lambda random: {"RundownAddresses": 1, "RundownNeighbors": 1}, 10, 3600,
            what="the local addresses and the neighbour tables"),
    Request("telemetry", "ReportRequest",
            lambda random: {"ReportRequestType": 1, "ReportRequestValue": 1, "ReportEnvironment": 0}, 20, 1800,
            what="a telemetry report"),
    Request("health", "SensorDeploymentRequest",
            lambda random: {"CohortId": _cohort(random), "DeploymentValue": 1, "ReportPeriod": 3600,
                            "ReportDelay": 0}, 20, 3600,
            what="health reports every 300 s for an hour, the first 300 s after it"),
    Request("diagnostics", "DiagnosticRunRequest",
            lambda random: {"DiagnosticRunId": _run_id(random), "DiagnosticRunType": 1}, 30, 3600,
            follow=(40, "DiagnosticRunFinalize", lambda sent: {"DiagnosticRunId": sent["DiagnosticRunId"]}),
            what="a self-diagnostic run: results, and a summary when it is finalized"),
    Request("templates", "HealthMetricsTrigger", lambda random: {"TelemetryReason": 1}, 25, 1800,
            what="the template telemetry's report"),
    Request("measurement", "SystemMeasurementRequest", lambda random: {}, 60, 86400,
            what="system measurements (the kernel-module build answers it)"),
    Request("criticalenv", "CriticalEnvironmentHelper", _environment_request(HELPER_ENVIRONMENT), 15, 3600,
            what="a process's critical environment variables"),
    Request("envcheck", "SyntheticCheckEnvironmentVariable", _environment_request(CHECK_ENVIRONMENT), 15, 3600,
            what="a check of a process's critical environment variables"),
    Request("localkill", "LocalKillProcessRequest",
            lambda random: {"ProcessUpid": _upid(random), "TagsEntryValue": LOCAL_KILL_PATTERN,
                            "KillProcessNoKill": 1}, 15, 3600,
            what="a dry run of a detection's kill request (no-kill flag set)"),
    Request("uncontain", "NetworkUncontainLocal", lambda random: {}, 25, 3600,
            what="the local uncontain request (undoes a containment)"),
)
NAMES = tuple(request.name for request in REQUESTS)


def parse_names(text):
    """Request names of a comma-separated text ("all" or "none" too)."""
    text = (text or "").strip().lower()
    if text in ("", "none"):
        return ()
    if text == "all":
        return NAMES
    names = tuple(part.strip() for part in text.split(",") if part.strip())
    unknown = [name for name in names if name not in NAMES]
    if unknown:
        raise ValueError("unknown cloud request %s (known: %s)" % (", ".join(unknown), ", ".join(NAMES)))
    return names


def parse_first_times(texts):
    """{name: seconds} of "NAME=SECONDS" texts: the rows' first times after
    a connection, in place of their own."""
    first = {}
    for text in texts:
        name, _, seconds = text.partition("=")
        name = name.strip().lower()
        if name not in NAMES:
            raise ValueError("unknown cloud request %s (known: %s)" % (name, ", ".join(NAMES)))
        try:
            first[name] = float(seconds)
        except ValueError:
            raise ValueError("%s: seconds expected after '=', not %r" % (name, seconds)) from None
        if first[name] < 0:
            raise ValueError("%s: the first time cannot be negative" % name)
    return first


def with_report_tags(tags):
    """The system tags text with the report tags added where missing."""
    base = [] if tags is None or tags.strip().lower() == "none" else [t for t in tags.split(",") if t.strip()]
    present = set()
    for text in base:
        try:
            present.add(int(text.strip(), 0))
        except ValueError:
            pass
    return ",".join(base + ["0x%X" % tag for tag in REPORT_TAGS if tag not in present])


class CloudSchedule:
    """Sends the chosen requests to the latest established connection.
    poll(now) does one step (tests drive it with their own clock); run()
    polls until cancelled."""

    def __init__(self, link, names=NAMES, say=None, clock=time.monotonic, random=os.urandom, requests=REQUESTS,
                 first=None):
        self.link = link
        self.requests = [request for request in requests if request.name in names]
        self.first = dict(first or {})
        self.say = say or (lambda _tag, _text: None)
        self.clock = clock
        self.random = random
        self.connection = None
        self.due = {}
        self.follow_ups = []  # [(time, request, fields)]
        self.missing = set()
        self.sent = []  # (name, event, fields) in order

    def _live(self):
        live = [number for number, connection in self.link.connections.items() if connection.established]
        return max(live) if live else None

    def poll(self, now=None):
        now = self.clock() if now is None else now
        connection = self._live()
        if connection != self.connection:
            self.connection = connection
            self.due = {request.name: now + self.first.get(request.name, request.first) for request in self.requests}
            self.follow_ups = []
        if connection is None:
            return
        for request in self.requests:
            if request.name in self.missing or now < self.due[request.name]:
                continue
            self.due[request.name] = now + request.interval
            fields = request.fields(self.random)
            if self._send(request.name, request.event, fields, request.what) and request.follow:
                seconds, event, make = request.follow
                self.follow_ups.append((now + seconds, request, event, make(fields)))
        waiting = []
        for entry in self.follow_ups:
            at, request, event, fields = entry
            if now < at:
                waiting.append(entry)
            else:
                self._send(request.name, event, fields, "")
        self.follow_ups = waiting

    def _send(self, name, event, fields, what):
        manifest = self.link.manifest
        if manifest is None or event not in manifest.events_by_name:
            if name not in self.missing:
                self.missing.add(name)
                self.say("cloud", "schedule: %s left out: the manifest has no %s" % (name, event))
            return False
        try:
            self.link.send_event(event, fields, conn=self.connection)
        except (ValueError, KeyError, CodecError, OSError) as error:
            self.say("cloud", "schedule: %s not sent: %s" % (event, error))
            return False
        self.sent.append((name, event, fields))
        self.say("cloud", "schedule: sent %s%s" % (event, " (%s)" % what if what else ""))
        return True

    async def run(self):
        while True:
            self.poll()
            await asyncio.sleep(TICK_SECONDS)
