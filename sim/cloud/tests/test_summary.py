"""The summary of a data folder: counts per event id in id order, repeated
and undecoded events apart, enriched fields first, torn lines skipped, and
the command's output on a stored folder; the latest telemetry and health
report of a folder (--reports); the behaviour events per pattern id
(--patterns)."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from .. import reports, summary
from .test_telemetry import counted_array, counted_report

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def executed(pid, image, **extra):
    fields = {"RawProcessId": pid, "ImageFileName": image}
    fields.update(extra)
    return {"event_id": "0x3A000001", "event": "ProcessExecuted", "txid": "0x%016x" % pid, "fields": fields}


RECORDS = [
    {"event_id": "0x30800970", "event": "MigoTemplateResult", "fields": {"Status": 0}},
    executed(1, "/usr/bin/ls"),
    executed(2, "/usr/bin/curl", CommandLineUrl="http://127.0.0.1:8080/x"),
    dict(executed(4, "/usr/bin/ls"), dup=True),
    {"event_id": "0x3A000001", "event": "ProcessExecuted", "fields": {}, "error": "unknown tag 99"},
]


class SummaryTest(unittest.TestCase):
    def test_counts_order_and_enriched_fields(self):
        lines = summary.render(RECORDS).splitlines()
        # Ascending ids; a field every event carries is listed unmarked.
        self.assertEqual(lines[:2], ["0x30800970 MigoTemplateResult: 1", "    Status [1/1]: 0"])
        self.assertEqual(lines[2], "0x3A000001 ProcessExecuted: 3 (1 repeated, 1 not decoded)")
        # Fields that only some events carry are the enriched ones: first, marked.
        self.assertEqual(lines[3:6], ["  + CommandLineUrl [1/3]: http://127.0.0.1:8080/x",
                                      "  + ImageFileName [2/3]: /usr/bin/ls | /usr/bin/curl",
                                      "  + RawProcessId [2/3]: 1 | 2"])
        self.assertEqual(lines[-1], "4 events of 2 kinds")

    def test_filters_and_options(self):
        cases = [
            ("by name", {"events": ["MigoTemplateResult"]}, ["0x30800970 MigoTemplateResult: 1"]),
            ("by id", {"events": ["0x30800970"]}, ["0x30800970 MigoTemplateResult: 1"]),
            ("a wanted field", {"events": ["MigoTemplateResult"], "wanted": ["Status"]},
             ["0x30800970 MigoTemplateResult: 1", "  + Status [1/1]: 0"]),
            ("enriched only", {"events": ["MigoTemplateResult"], "all_fields": False},
             ["0x30800970 MigoTemplateResult: 1"]),
            ("nothing matches", {"events": ["NoSuchEvent"]}, []),
        ]
        for name, options, head in cases:
            with self.subTest(name):
                lines = summary.render(RECORDS, options.get("events", ()), options.get("wanted", ()),
                                       options.get("all_fields", True)).splitlines()
                self.assertEqual(lines[:len(head)], head)
                if name != "a wanted field":
                    self.assertNotIn("  + Status [1/1]: 0", lines)

    def test_an_empty_value_counts_as_none(self):
        records = [executed(1, "/bin/sh", CommandLineDownloadUrl="http://a/x"),
                   executed(2, "/bin/ls", CommandLineDownloadUrl="")]
        lines = summary.render(records).splitlines()
        self.assertEqual(lines[1], "  + CommandLineDownloadUrl [1/2]: http://a/x")
        self.assertIn("    ImageFileName [2/2]: /bin/sh | /bin/ls", lines)

    def test_examples_are_bounded_and_short(self):
        records = [executed(n, "/bin/p%d" % n, CommandLine="x" * 200) for n in range(10)]
        line = [l for l in summary.render(records).splitlines() if "ImageFileName" in l][0]
        self.assertEqual(line, "    ImageFileName [10/10]: /bin/p0 | /bin/p1 | /bin/p2")
        long_line = [l for l in summary.render(records).splitlines() if "CommandLine" in l][0]
        self.assertTrue(long_line.endswith("x..."), long_line)
        self.assertLess(len(long_line), 120)

    def test_command_reads_a_folder_and_skips_torn_lines(self):
        with tempfile.TemporaryDirectory() as data:
            with open(os.path.join(data, "events.jsonl"), "w", encoding="utf-8") as stream:
                for record in RECORDS:
                    stream.write(json.dumps(record) + "\n")
                stream.write("[1, 2]\n{\"event_id\": \"0x3A0")  # not an object; a torn last line
            result = subprocess.run([sys.executable, "-m", "sim.cloud", "summary", "--data", data], cwd=ROOT,
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("0x3A000001 ProcessExecuted: 3 (1 repeated, 1 not decoded)", result.stdout)
            self.assertTrue(result.stdout.rstrip().endswith("4 events of 2 kinds"), result.stdout)
            missing = subprocess.run([sys.executable, "-m", "sim.cloud", "summary", "--data",
                                      os.path.join(data, "none")], cwd=ROOT, capture_output=True, text=True,
                                     timeout=60)
            self.assertEqual(missing.returncode, 1)
            self.assertIn("no stored events", missing.stderr)


def telemetry_part(start, index, count, arrays, **extra):
    fields = {"TelemetryStartTime": start, "TelemetryEventIndex": index, "TelemetryEventCount": count,
              "TelemetryReport": counted_report(arrays).hex()}
    return {"event_id": "0x31000C91", "event": "TelemetryInformation", "fields": fields, **extra}


def health(average, last, rfm, **collections):
    fields = {"AverageQueueDepth": average, "MaximumQueueDepth": average * 2, "LastQueueDepth": last,
              "RfmState": rfm, "RFMReason": 0, "StoplightState": 1 if rfm else 0, "CountOfDroppedEvents": 3}
    fields.update({name: counted_report(arrays).hex() for name, arrays in collections.items()})
    return {"event_id": "0x31000F63", "event": "SensorHealthReport", "fields": fields}


# 2027-01-01 00:00:00 UTC in 100-ns units since 1601.
START = 116444736000000000 + 1798761600 * 10 ** 7
LINK = counted_array("QVT/EventBus/Comms/", "Comms Counters", [("CountOfDroppedEvents", 4), ("CountOfLostFrames", 0)])
RECORDS_ = counted_array("QVT/EventBus/SM/", "Record Counters", [("Processes", 41), ("Files", 7)])


class ReportsTest(unittest.TestCase):
    def test_latest_telemetry_report_in_index_order(self):
        records = [
            telemetry_part(START + 5, 1, 2, [LINK]),  # the later report, out of order
            telemetry_part(START - 10 ** 7, 0, 1, [counted_array("QVT/Old/", "Old", [("x", 1)])]),
            telemetry_part(START + 5, 0, 0, [RECORDS_]),
            telemetry_part(START + 5, 0, 0, [counted_array("QVT/Dup/", "Dup", [("x", 1)])], dup=True),
        ]
        lines = reports.telemetry_lines(records)
        self.assertEqual(lines, ["TelemetryInformation report of 2027-01-01 00:00:00 UTC: 2 of 2 events",
                                 "  QVT/EventBus/SM/Record Counters: Processes=41 Files=7",
                                 "  QVT/EventBus/Comms/Comms Counters: CountOfDroppedEvents=4 CountOfLostFrames=0"])

    def test_incomplete_undecoded_and_absent(self):
        cases = [
            ("the last part not seen", [telemetry_part(START, 0, 0, [LINK])],
             "TelemetryInformation report of 2027-01-01 00:00:00 UTC: 1 events, the last not yet seen"),
            ("none", [], "TelemetryInformation: none"),
        ]
        for what, records, head in cases:
            with self.subTest(what):
                self.assertEqual(reports.telemetry_lines(records)[0], head)
        broken = telemetry_part(START, 0, 1, [LINK])
        broken["fields"]["TelemetryReport"] = "0201"  # version 2, then a cut key
        self.assertTrue(reports.telemetry_lines([broken])[1].startswith("  undecoded report: "))
        self.assertEqual(reports.health_lines([]), ["SensorHealthReport: none"])

    def test_latest_health_report_with_its_figures_and_collections(self):
        many = [("c%02d" % n, n) for n in range(15)]
        records = [health(1, 1, 0), health(6, 9, 2, EventBusCounters=[counted_array("QVT/EventBus/", "Q", many)])]
        lines = reports.health_lines(records)
        self.assertEqual(lines[0], "SensorHealthReport (latest of 2): average queue depth=6 largest queue depth=12 "
                                   "last queue depth=9 RFM state=2 RFM reason=0 stoplight=1 dropped events=3")
        self.assertEqual(lines[1], "  EventBusCounters:")
        self.assertTrue(lines[2].startswith("    QVT/EventBus/Q: c00=0 c01=1 "), lines[2])
        self.assertTrue(lines[2].endswith(" c11=11 ... 3 more"), lines[2])

    def test_command_prints_both_kinds(self):
        with tempfile.TemporaryDirectory() as data:
            with open(os.path.join(data, "events.jsonl"), "w", encoding="utf-8") as stream:
                for record in RECORDS + [telemetry_part(START, 0, 1, [LINK]), health(2, 3, 0)]:
                    stream.write(json.dumps(record) + "\n")
            result = subprocess.run([sys.executable, "-m", "sim.cloud", "summary", "--reports", "--data", data],
                                    cwd=ROOT, capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.splitlines()[1],
                             "  QVT/EventBus/Comms/Comms Counters: CountOfDroppedEvents=4 CountOfLostFrames=0")
            self.assertIn("SensorHealthReport (latest of 1): average queue depth=2", result.stdout)
            self.assertNotIn("ProcessExecuted", result.stdout)


def behaviour(pattern, count=0, **extra):
    fields = {"TagsEntryValue": pattern, "BehaviorMatchCount": count}
    fields.update(extra)
    return {"event_id": "0x308006F9", "event": "BehaviorDetected", "fields": fields}


class PatternsTest(unittest.TestCase):
    def test_counts_per_pattern_id(self):
        cases = [
            ("one kind's events", [behaviour(4322), behaviour(4322, TemplateInstanceId=170501)], {4322: 2}),
            # The id as the stand-in stores it, a number or a text of one.
            ("ids as numbers or text", [behaviour(4324), behaviour("4324"), behaviour("0x10E4")], {4324: 3}),
            ("repeated events once", [behaviour(4326), dict(behaviour(4326), dup=True)], {4326: 1}),
            # A matcher's closing event counts records and names no pattern.
            ("count events apart", [behaviour(0, count=2), behaviour(4330, count=1)], {}),
            ("no pattern id", [behaviour(None), {"event": "BehaviorDetected", "fields": {}},
                               {"event": "BehaviorDetected"}], {}),
            # Another event's TagsEntryValue is no behaviour.
            ("other events apart", [dict(behaviour(4331), event="ProcessTagged")], {}),
            ("several kinds", [behaviour(4349), behaviour(4101), behaviour(4349)], {4101: 1, 4349: 2}),
        ]
        for name, records, expected in cases:
            with self.subTest(name):
                self.assertEqual(summary.pattern_counts(records), expected)

    def test_lines_in_id_order(self):
        records = [behaviour(4349), behaviour(4101), behaviour(4349)]
        self.assertEqual(summary.render_patterns(records), "pattern 4101: 1\npattern 4349: 2")
        self.assertEqual(summary.render_patterns(RECORDS), "no behaviour events")

    def test_command_prints_the_counts(self):
        with tempfile.TemporaryDirectory() as data:
            with open(os.path.join(data, "events.jsonl"), "w", encoding="utf-8") as stream:
                for record in RECORDS + [behaviour(4322), behaviour(0, count=1), behaviour(4322)]:
                    stream.write(json.dumps(record) + "\n")
            result = subprocess.run([sys.executable, "-m", "sim.cloud", "summary", "--patterns", "--data", data],
                                    cwd=ROOT, capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, "pattern 4322: 2\n")


if __name__ == "__main__":
    unittest.main()


class DetectionsTest(unittest.TestCase):
    """--detections: per rule of the table, its count and one sample of the
    event it matched, by the detection's process."""

    TABLE = [
        {"id": "r-start", "title": "A start", "level": "high", "pattern": 60001, "category": "process_creation"},
        {"id": "r-file", "title": "A rename", "level": "low", "pattern": 60002, "category": "file_rename"},
        {"id": "r-net", "title": "An accept", "level": "medium", "pattern": 60003, "category": "network_connection"},
        {"id": "r-none", "title": "Nothing", "level": "low", "pattern": 60004, "category": "file_event"},
    ]

    @staticmethod
    def behaviour(process, pattern, **extra):
        fields = {"ContextProcessId": process, "ProcessUpid": process, "TagsEntryValue": pattern,
                  "BehaviorMatchCount": 0}
        fields.update(extra)
        return {"event": "BehaviorDetected", "fields": fields}

    def records(self):
        return [
            {"event": "ProcessExecuted", "fields": {"ProcessUpid": 1, "ImageFileName": "/bin/sh",
                                                    "CommandLine": "sh -c x"}},
            {"event": "ProcessExecuted", "fields": {"ProcessUpid": 2, "ParentProcessUpid": 1,
                                                    "ImageFileName": "/bin/mv", "CommandLine": "mv a b"}},
            {"event": "FileRenameInfo", "fields": {"ContextProcessId": 2, "PreviousFilePath": "/a",
                                                   "ConfigurationName": "/b"}},
            {"event": "NetworkAcceptIP6", "fields": {"ContextProcessId": 3, "NetLocalAddressIP6": "0" * 31 + "1",
                                                     "NetLocalPort": 443,
                                                     "NetRemoteAddressIP6": "fe80" + "0" * 27 + "2"}},
            self.behaviour(2, 60001),
            self.behaviour(2, 60001),
            dict(self.behaviour(2, 60001), dup=True),
            self.behaviour(2, 60001, BehaviorMatchCount=2),
            self.behaviour(2, 60002),
            self.behaviour(3, 60003),
            self.behaviour(9, 60003, ImageFileName="/bin/nc", CommandLine="nc -l"),
            self.behaviour(2, 4101),
        ]

    def test_counts_and_samples(self):
        lines = summary.render_detections(self.records(), self.TABLE).splitlines()
        self.assertEqual(lines, [
            "A start [high] r-start: 2",
            "    e.g. command line mv a b (parent /bin/sh)",
            "An accept [medium] r-net: 2",
            "    e.g. accept on 0000:0000:0000:0000:0000:0000:0000:0001 port 443 from "
            "fe80:0000:0000:0000:0000:0000:0000:0002",
            "A rename [low] r-file: 1",
            "    e.g. file /a -> /b",
            "5 detections of 3 rules; 1 rules of 4 without one",
        ])

    def test_the_command_reads_the_served_table(self):
        with tempfile.TemporaryDirectory() as data:
            with open(os.path.join(data, "events.jsonl"), "w") as f:
                for record in self.records():
                    f.write(json.dumps(record) + "\n")
            command = [sys.executable, "-m", "sim.cloud", "summary", "--data", data, "--detections"]
            done = subprocess.run(command, cwd=ROOT, capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("no Sigma rule table", done.stdout)
            os.makedirs(os.path.join(data, "sigma"))
            with open(os.path.join(data, "sigma", "sigma-rules.json"), "w") as f:
                json.dump(self.TABLE, f)
            done = subprocess.run(command, cwd=ROOT, capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("A start [high] r-start: 2", done.stdout)
