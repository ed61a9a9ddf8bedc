"""The cloud's schedule of requests: on a fake clock, what is sent to the
latest established connection and when, follow-ups carrying their request's
run id, a new connection starting the clocks afresh, rows the manifest lacks
left out once; each request as it goes over the link with ConfigZero's
manifest from the build; the switches and the report tags."""

import argparse
import os
import shutil
import struct
import tempfile
import unittest

from . import support
from .. import codec, link as link_module, run, schedule, store as store_module

BUILD = os.environ.get("STANDIN_BUILD", os.path.join(support.ROOT, "build"))
MANIFEST = os.path.join(BUILD, "core", "config", "configzero.manifest.json")


class FakeConnection:
    def __init__(self, number):
        self.number = number
        self.established = True
        self.frames = []

    def send(self, data):
        self.frames.append(data)


class FakeLink:
    """The link's surface the schedule uses: its connections, manifest and
    send_event."""

    def __init__(self, names):
        self.manifest = argparse.Namespace(events_by_name={name: {} for name in names})
        self.connections = {}
        self.sent = []

    def connect(self, number):
        self.connections[number] = FakeConnection(number)

    def send_event(self, event, fields, conn=None):
        self.sent.append((conn, event, dict(fields)))


def counter_random(count):
    # Distinct, repeatable "random" bytes.
    state = {"n": 0}

    def random(size):
        state["n"] += 1
        return bytes([state["n"]]) * size
    return random


class TimelineTest(unittest.TestCase):
    def setUp(self):
        names = [request.event for request in schedule.REQUESTS if request.name != "measurement"]
        names += ["DiagnosticRunFinalize"]
        self.link = FakeLink(names)
        self.notes = []
        self.schedule = schedule.CloudSchedule(self.link, say=lambda tag, text: self.notes.append(text),
                                               random=counter_random(16))

    def events_between(self, start, stop, step=0.5):
        """Polls from start to stop; the events sent, with the poll time."""
        sent = []
        now = start
        while now <= stop:
            before = len(self.link.sent)
            self.schedule.poll(now)
            sent += [(now, conn, event) for conn, event, _fields in self.link.sent[before:]]
            now += step
        return sent

    def test_nothing_without_an_established_connection(self):
        self.assertEqual(self.events_between(0, 4000, 10), [])
        self.link.connect(1)
        self.link.connections[1].established = False
        self.assertEqual(self.events_between(4000, 8000, 10), [])

    def test_first_hour_of_a_connection(self):
        self.schedule.poll(100)  # before the connection
        self.link.connect(1)
        sent = self.events_between(1000, 1000 + 3599)
        firsts = {}
        for now, conn, event in sent:
            self.assertEqual(conn, 1)
            firsts.setdefault(event, now - 1000)
        self.assertEqual(firsts, {"NetworkAwarenessRundownInternal": 10,
                                  "ReportRequest": 20, "SensorDeploymentRequest": 20,
                                  "HealthMetricsTrigger": 25, "DiagnosticRunRequest": 30, "DiagnosticRunFinalize": 70,
                                  "CriticalEnvironmentHelper": 15, "SyntheticCheckEnvironmentVariable": 15,
                                  "LocalKillProcessRequest": 15, "NetworkUncontainLocal": 25})
        counts = {event: sum(1 for _n, _c, e in sent if e == event) for event in firsts}
        # Every 1800 s from 20 s and 25 s, and once an hour.
        self.assertEqual(counts, {"NetworkAwarenessRundownInternal": 1,
                                  "ReportRequest": 2, "SensorDeploymentRequest": 1, "DiagnosticRunRequest": 1,
                                  "HealthMetricsTrigger": 2,
                                  "DiagnosticRunFinalize": 1, "CriticalEnvironmentHelper": 1,
                                  "SyntheticCheckEnvironmentVariable": 1, "LocalKillProcessRequest": 1,
                                  "NetworkUncontainLocal": 1})
        # The measurement request is not in this manifest: left out, said once.
        self.assertEqual([n for n in self.notes if "left out" in n],
                         ["schedule: measurement left out: the manifest has no SystemMeasurementRequest"])

    def test_a_finalize_names_its_run_and_a_new_connection_starts_afresh(self):
        self.link.connect(1)
        self.events_between(0, 35)
        run_id = [f for _c, e, f in self.link.sent if e == "DiagnosticRunRequest"][0]["DiagnosticRunId"]
        self.assertEqual(len(bytes.fromhex(run_id)), 16)
        # The connection drops before the finalize is due; the next one
        # starts its own clocks and its own run.
        del self.link.connections[1]
        self.link.connect(2)
        before = len(self.link.sent)
        sent = self.events_between(40, 120)
        self.assertEqual(sent[0][:2], (50, 2))
        later = self.link.sent[before:]
        finals = [f for _c, e, f in later if e == "DiagnosticRunFinalize"]
        requests = [f for _c, e, f in later if e == "DiagnosticRunRequest"]
        self.assertEqual(len(finals), 1)
        self.assertEqual(finals[0]["DiagnosticRunId"], requests[0]["DiagnosticRunId"])
        self.assertNotEqual(finals[0]["DiagnosticRunId"], run_id)
        self.assertTrue(all(conn == 2 for conn, _e, _f in later))

    def test_only_the_chosen_requests(self):
        link = FakeLink(["ReportRequest", "NetworkAwarenessRundownInternal"])
        chosen = schedule.CloudSchedule(link, names=("telemetry",))
        link.connect(1)
        for now in range(0, 100):
            chosen.poll(now)
        self.assertEqual([event for _c, event, _f in link.sent], ["ReportRequest"])

    def test_a_first_time_of_its_own_moves_the_row_and_its_follow_up(self):
        link = FakeLink(["DiagnosticRunRequest", "DiagnosticRunFinalize", "ReportRequest"])
        sooner = schedule.CloudSchedule(link, names=("diagnostics", "telemetry"), first={"diagnostics": 5},
                                        random=counter_random(16))
        link.connect(1)
        firsts = {}
        for now in range(0, 200):
            before = len(link.sent)
            sooner.poll(now)
            for _c, event, _f in link.sent[before:]:
                firsts.setdefault(event, now)
        # The finalize keeps its 40 s after the request; other rows their times.
        self.assertEqual(firsts, {"DiagnosticRunRequest": 5, "DiagnosticRunFinalize": 45, "ReportRequest": 20})

    def test_first_times_of_the_option(self):
        self.assertEqual(schedule.parse_first_times(["diagnostics=5", "Telemetry=0.5"]),
                         {"diagnostics": 5.0, "telemetry": 0.5})
        for texts, message in ((["pulse=3"], "unknown cloud request pulse"), (["diagnostics"], "seconds expected"),
                               (["diagnostics=soon"], "seconds expected"), (["diagnostics=-1"], "negative")):
            with self.subTest(texts=texts):
                with self.assertRaisesRegex(ValueError, message):
                    schedule.parse_first_times(texts)

    def test_a_failed_send_is_said_and_tried_again_at_the_next_interval(self):
        link = FakeLink(["ReportRequest"])

        def refuse(event, fields, conn=None):
            raise ValueError("no established connection")
        link.send_event = refuse
        notes = []
        failing = schedule.CloudSchedule(link, names=("telemetry",), say=lambda _t, text: notes.append(text))
        link.connect(1)
        for now in (0, 20, 21, 1820):
            failing.poll(now)
        self.assertEqual(notes, ["schedule: ReportRequest not sent: no established connection"] * 2)


class OverTheLinkTest(unittest.TestCase):
    """Each request as the sensor receives it: ConfigZero's event, with the
    fields its receiver reads."""

    def setUp(self):
        if not os.path.exists(MANIFEST):
            raise unittest.SkipTest("ConfigZero's manifest is missing in %s (the build writes it)" % MANIFEST)
        self.manifest = codec.Manifest.load(MANIFEST)
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        self.store = store_module.Store(folder)
        self.addCleanup(self.store.close)
        self.link = link_module.LinkService(self.store, self.manifest)
        self.connection = FakeConnection(1)
        self.link.connections[1] = self.connection

    def received(self):
        """(event id, fields) of each frame sent."""
        out = []
        for frame in self.connection.frames:
            _txid, event_id = struct.unpack(">QI", frame[8:20])
            out.append((event_id, self.manifest.decode(event_id, frame[20:])))
        return out

    def test_every_request_decodes_with_its_fields(self):
        sender = schedule.CloudSchedule(self.link, random=counter_random(16))
        for now in range(0, 80):
            sender.poll(now)
        got = {self.manifest.event_name(event_id): (event_id, fields) for event_id, fields in self.received()}
        cases = [
            ("NetworkAwarenessRundownInternal", 3164, {"RundownAddresses": 1, "RundownNeighbors": 1}),
            ("ReportRequest", 1766, {"ReportRequestType": 1, "ReportRequestValue": 1, "ReportEnvironment": 0}),
            ("SensorDeploymentRequest", 3940, {"DeploymentValue": 1, "ReportPeriod": 3600, "ReportDelay": 0}),
            ("DiagnosticRunRequest", 2985, {"DiagnosticRunType": 1}),
            ("DiagnosticRunFinalize", 3025, {}),
            ("HealthMetricsTrigger", 3978, {"TelemetryReason": 1}),
            ("CriticalEnvironmentHelper", 1582, {"ContextReserved": 0}),
            ("SyntheticCheckEnvironmentVariable", 1637, {"ContextReserved": 0}),
            # A dry run: the actor answers without signalling.
            ("LocalKillProcessRequest", 521, {"TagsEntryValue": schedule.LOCAL_KILL_PATTERN, "KillProcessNoKill": 1}),
            ("NetworkUncontainLocal", 182, {}),
        ]
        for name, number, expected in cases:
            with self.subTest(name):
                self.assertIn(name, got)
                event_id, fields = got[name]
                self.assertEqual(event_id & 0xFFFF, number)
                for key, value in expected.items():
                    self.assertEqual(fields.get(key), value, key)
        deployment = got["SensorDeploymentRequest"][1]
        self.assertNotEqual(deployment["CohortId"], 0)  # 0 is no session
        run_id = got["DiagnosticRunRequest"][1]["DiagnosticRunId"]
        self.assertEqual(len(bytes.fromhex(run_id)), 16)
        self.assertEqual(got["DiagnosticRunFinalize"][1]["DiagnosticRunId"], run_id)
        # What the receivers need: a time, a process and the NAME=VALUE
        # entries ended by zero bytes; the kill target names no process.
        for name, entries in (("CriticalEnvironmentHelper", schedule.HELPER_ENVIRONMENT),
                              ("SyntheticCheckEnvironmentVariable", schedule.CHECK_ENVIRONMENT)):
            with self.subTest(name):
                fields = got[name][1]
                self.assertGreater(fields["ContextTimeStamp"], 130000000000000000)  # after 2012
                self.assertNotEqual(fields["ProcessUpid"], 0)
                self.assertEqual(bytes.fromhex(fields["EnvironmentBlock"]),
                                 b"".join(entry.encode() + b"\0" for entry in entries))
        self.assertNotEqual(got["LocalKillProcessRequest"][1]["ProcessUpid"], 0)
        self.assertEqual(len(got), len(cases))  # nothing else (no measurement request here)


class SwitchesTest(unittest.TestCase):
    def options(self, *argv):
        parser = argparse.ArgumentParser()
        run.add_arguments(parser)
        return parser.parse_args(list(argv))

    def test_names(self):
        cases = [("all", schedule.NAMES), ("", ()), ("none", ()), ("NONE", ()),
                 ("health, telemetry", ("health", "telemetry"))]
        for text, names in cases:
            with self.subTest(text=text):
                self.assertEqual(schedule.parse_names(text), names)
        with self.assertRaisesRegex(ValueError, "unknown cloud request pulse"):
            schedule.parse_names("telemetry,pulse")

    def test_report_tags_joined_once(self):
        tags = schedule.REPORT_TAGS
        cases = [
            ("0x10", ["0x10", "0x%X" % tags[0], "0x%X" % tags[1]]),
            ("0x%x" % tags[1], ["0x%x" % tags[1], "0x%X" % tags[0]]),
            ("0x%X,%d" % tags, ["0x%X" % tags[0], "%d" % tags[1]]),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                self.assertEqual(schedule.with_report_tags(given).split(","), expected)

    def test_run_options(self):
        report = set(schedule.REPORT_TAGS)

        def tags_of(text):
            return {int(part, 0) for part in text.split(",")} if text != "none" else set()
        cases = [
            ((), report, set(schedule.NAMES)),
            (("--no-report-tags",), set(), set(schedule.NAMES)),
            (("--system-tags", "none"), set(), set(schedule.NAMES)),
            (("--cloud-requests", "none"), report, set()),
            (("--no-cloud-request", "health", "--no-cloud-request", "diagnostics"), report,
             set(schedule.NAMES) - {"health", "diagnostics"}),
        ]
        for argv, wanted_tags, wanted_requests in cases:
            with self.subTest(argv=argv):
                tags, requests = run.cloud_schedule_of(self.options(*argv))
                self.assertEqual(tags_of(tags) & report, wanted_tags)
                self.assertEqual(set(requests), wanted_requests)
        # The default tags are all kept beside the report tags.
        tags, _requests = run.cloud_schedule_of(self.options())
        self.assertLessEqual(tags_of(run.DEFAULT_SYSTEM_TAGS), tags_of(tags))
        with self.assertRaises(ValueError):
            run.cloud_schedule_of(self.options("--no-cloud-request", "nothing"))


if __name__ == "__main__":
    unittest.main()
