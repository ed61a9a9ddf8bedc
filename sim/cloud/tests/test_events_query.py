"""The end-to-end scripts' event counts: the same answers through the index
as a plain scan of the file gives, while the file grows (a torn last line
waits for its end), and from the start again when another file takes its
name."""

import json
import os
import tempfile
import unittest

from . import events_query


IDS = {"ProcessExecuted": "0x3A000001", "DnsQueryInfo": "0x3080001A", "MemoryMap": "0x30800012",
       "MemoryLock": "0x30800013"}


def line(event, txid, **fields):
    return json.dumps({"event_id": IDS[event], "event": event, "txid": "0x%x" % txid, "fields": fields}) + "\n"


def scanned(path, event, conditions):
    """The count of a plain scan: every line decoded."""
    total = 0
    with open(path, encoding="utf-8") as stream:
        for text in stream:
            try:
                record = json.loads(text)
            except ValueError:
                continue
            if record.get("dup") or event not in (record.get("event"), record.get("event_id")):
                continue
            if all(events_query.matches(record["fields"], c) for c in conditions):
                total += 1
    return total


QUERIES = [
    ("ProcessExecuted", []),
    ("ProcessExecuted", ["CommandLine~sarnel-judged"]),
    ("ProcessExecuted", ["CommandLine^/bin/sh -c", "RawProcessId=7"]),
    ("ProcessExecuted", ["CommandLine~ü"]),  # not plain: decoded, not prefiltered
    ("ProcessExecuted", ['CommandLine~"x"']),
    ("ProcessExecuted", ["Tags~21990232557837"]),
    ("ProcessExecuted", ["Missing!"]),
    ("DnsQueryInfo", ["DomainName?"]),
    ("0x3A000001", ["CommandLine~sarnel-judged"]),  # by id
    ("Absent", []),
]


class EventsQueryTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.folder.name, "events.jsonl")

    def tearDown(self):
        self.folder.cleanup()

    def append(self, text):
        with open(self.path, "a", encoding="utf-8") as out:
            out.write(text)

    def check_all(self):
        for event, conditions in QUERIES:
            with self.subTest(event=event, conditions=conditions):
                self.assertEqual(events_query.count(self.path, event, conditions),
                                 scanned(self.path, event, conditions))

    def test_counts_as_a_scan_while_the_file_grows(self):
        self.assertEqual(events_query.count(self.path, "ProcessExecuted", []), 0)  # no file yet
        self.append(line("ProcessExecuted", 1, CommandLine="/bin/sh -c sarnel-judged-1", RawProcessId=7))
        self.append(line("DnsQueryInfo", 2, DomainName="sarnel-judged-1.test"))
        self.check_all()
        self.append(line("ProcessExecuted", 3, CommandLine='echo "x" ü', Tags=[21990232557837]))
        self.append(json.dumps({"event": "ProcessExecuted", "dup": True, "fields": {"CommandLine": "sarnel-judged"}})
                    + "\n")
        torn = line("ProcessExecuted", 4, CommandLine="/bin/sh -c sarnel-judged-4", RawProcessId=7)
        self.append(torn[:20])
        self.check_all()
        self.assertEqual(events_query.count(self.path, "ProcessExecuted", ["CommandLine~sarnel-judged"]), 1)
        self.append(torn[20:])
        self.check_all()
        self.assertEqual(events_query.count(self.path, "ProcessExecuted", ["RawProcessId=7"]), 2)

    def test_another_file_under_the_name_starts_over(self):
        self.append(line("ProcessExecuted", 1, CommandLine="a"))
        self.append(line("ProcessExecuted", 2, CommandLine="b"))
        self.assertEqual(events_query.count(self.path, "ProcessExecuted", []), 2)
        os.unlink(self.path)
        self.append(line("ProcessExecuted", 3, CommandLine="c"))
        self.assertEqual(events_query.count(self.path, "ProcessExecuted", []), 1)
        self.assertEqual(events_query.count(self.path, "ProcessExecuted", ["CommandLine=c"]), 1)

    def test_lines_of_several_names(self):
        self.append(line("MemoryMap", 1, MemoryAddress=1))
        self.append(line("MemoryLock", 2, MemoryAddress=2))
        self.append(line("ProcessExecuted", 3))
        got = [json.loads(text)["event"] for text in events_query.lines(self.path, ["MemoryLock", "MemoryMap"])]
        self.assertEqual(got, ["MemoryLock", "MemoryMap"])

    def test_a_bad_condition_is_refused(self):
        self.append(line("ProcessExecuted", 1))
        with self.assertRaises(ValueError):
            events_query.count(self.path, "ProcessExecuted", ["nonsense"])


if __name__ == "__main__":
    unittest.main()
