"""The Sigma reference evaluator: a table per value semantic, modifier and
condition form over one-field records; the records it builds from stored
events (the parent and the acting process from the stored starts, address
texts); the refusals with their reasons; and the differential over a small
stored-event fixture with a rule table and behaviour events."""

import io
import json
import os
import tempfile
import textwrap
import unittest

try:
    import yaml  # noqa: F401 (the reference reads rules with it)
except ImportError:
    raise unittest.SkipTest("python3-yaml is not installed (package python3-yaml)")

from . import sigma_reference as ref

HERE = os.path.dirname(os.path.abspath(__file__))
RULES = os.path.join(os.path.dirname(HERE), "sigma", "rules")
REFUSED = os.path.join(os.path.dirname(HERE), "sigma", "refused")


def rule(detection, category="process_creation", rule_id="00000000-0000-4000-8000-000000000001", **extra):
    document = {"title": "t", "id": rule_id, "logsource": {"product": "linux", "category": category},
                "detection": detection}
    document.update(extra)
    return ref.Rule(document)


def rule_from_yaml(text):
    return ref.Rule(ref.load_documents_text(textwrap.dedent(text))[0])


def matches(detection, record, category="process_creation"):
    return rule(detection, category).matches(record)


class ValueTest(unittest.TestCase):
    """One field, one value: (value or key suffix, field text, verdict)."""

    def check(self, cases):
        for key, value, text, want in cases:
            with self.subTest(key=key, value=value, text=text):
                detection = {"sel": {key: value}, "condition": "sel"}
                self.assertEqual(matches(detection, {"CommandLine": text}), want)

    def test_plain_values_wildcards_and_escapes(self):
        self.check([
            ("CommandLine", "/bin/ls -la", "/bin/ls -la", True),
            ("CommandLine", "/bin/ls -la", "/BIN/LS -LA", True),  # ASCII letters fold
            ("CommandLine", "/bin/ls", "/bin/ls -la", False),  # the whole field
            ("CommandLine", "/bin/ls*", "/bin/ls -la", True),
            ("CommandLine", "*ls*", "/bin/ls -la", True),
            ("CommandLine", "a?c", "abc", True),
            ("CommandLine", "a?c", "ac", False),
            ("CommandLine", "a?c", "abbc", False),
            ("CommandLine", "a*c", "a\nc", True),  # * spans line breaks
            ("CommandLine", r"a\*c", "a*c", True),
            ("CommandLine", r"a\*c", "abc", False),
            ("CommandLine", r"a\?c", "a?c", True),
            ("CommandLine", r"a\?c", "abc", False),
            ("CommandLine", r"a\\*", "a\\xyz", True),  # \\ is a backslash, then a wildcard
            ("CommandLine", r"a\\*", "axyz", False),
            ("CommandLine", r"a\x", "a\\x", True),  # a backslash before anything else is itself
            ("CommandLine", r"a\\\*", "a\\*", True),
            ("CommandLine", "Ä", "ä", False),  # only ASCII letters fold
            ("CommandLine", "ä", "ä", True),
            ("CommandLine", "", "", True),
            ("CommandLine", "", "x", False),
            ("CommandLine", None, "", True),  # null: empty
            ("CommandLine", None, "x", False),
            ("CommandLine", "\U0001F600?", "\U0001F600x", True),
            ("CommandLine", "?", "\U0001F600", False),  # ? is one UTF-16 unit
            ("CommandLine", "??", "\U0001F600", True),
        ])

    def test_string_modifiers(self):
        self.check([
            ("CommandLine|contains", "ls -l", "/bin/ls -la", True),
            ("CommandLine|contains", "LS -L", "/bin/ls -la", True),
            ("CommandLine|contains", "ls -x", "/bin/ls -la", False),
            ("CommandLine|startswith", "/bin/", "/bin/ls", True),
            ("CommandLine|startswith", "bin/", "/bin/ls", False),
            ("CommandLine|endswith", "/ls", "/bin/ls", True),
            ("CommandLine|endswith", "/bin", "/bin/ls", False),
            ("CommandLine|contains|cased", "Ls", "/bin/Ls", True),
            ("CommandLine|contains|cased", "Ls", "/bin/ls", False),
            ("CommandLine|cased", "ABC", "ABC", True),
            ("CommandLine|cased", "ABC", "abc", False),
            ("CommandLine|contains", "a*b", "xa--by", True),  # wildcards inside contains
            ("CommandLine|contains|all", ["-a", "-b"], "ls -b -a", True),
            ("CommandLine|contains|all", ["-a", "-b"], "ls -a", False),
            ("CommandLine|contains", ["-a", "-b"], "ls -a", True),  # a list is an OR
            ("CommandLine|contains", ["-x", "-y"], "ls -a", False),
        ])

    def test_windash(self):
        self.check([
            ("CommandLine|windash|contains", " -f ", "x -f y", True),
            ("CommandLine|windash|contains", " -f ", "x /f y", True),
            ("CommandLine|windash|contains", " -f ", "x \u2013f y", True),
            ("CommandLine|windash|contains", " -f ", "x \u2014f y", True),
            ("CommandLine|windash|contains", " -f ", "x \u2015f y", True),
            ("CommandLine|windash|contains", " -f ", "x +f y", False),
            ("CommandLine|windash", "-f", "/f", True),  # the value's start is a word's start
            ("CommandLine|windash|contains", "a-f", "a/f", False),  # inside a word: only itself
            ("CommandLine|windash|contains", "a-f", "a-f", True),
            ("CommandLine|contains|windash", " /f", "x \u2014f", True),
            ("CommandLine|contains", " -f ", "x /f y", False),  # without windash
        ])

    def test_base64(self):
        import base64
        encoded = base64.b64encode(b"secret").decode()
        shifted = [base64.b64encode(prefix + b"hidden-key" + b"!").decode() for prefix in (b"", b"a", b"ab", b"abc")]
        self.check([
            ("CommandLine|base64", "secret", encoded, True),
            ("CommandLine|base64|contains", "secret", "x " + encoded + " y", True),
            ("CommandLine|base64|contains", "secret", base64.b64encode(b"secreT").decode(), False),
            ("CommandLine|base64|contains", "secret", "secret", False),
        ] + [("CommandLine|base64offset|contains", "hidden-key", text, True) for text in shifted] + [
            ("CommandLine|base64offset|contains", "hidden-key", base64.b64encode(b"ahidXen-key!").decode(), False),
        ])

    def test_regular_expressions(self):
        self.check([
            ("CommandLine|re", "a[0-9]{2}b", "xa12by", True),  # a search anywhere
            ("CommandLine|re", "a[0-9]{2}b", "xa1by", False),
            ("CommandLine|re", "ABC", "abc", False),  # case-sensitive
            ("CommandLine|re|i", "ABC", "xabcx", True),
            ("CommandLine|re|i", "Ä", "ä", False),  # i folds ASCII letters only
            ("CommandLine|re", "^abc$", "abc", True),
            ("CommandLine|re", "^abc$", "abc\n", False),  # $ is the end of the field
            ("CommandLine|re", "^b", "ab", False),
            ("CommandLine|re", "a.b", "a\nb", False),
            ("CommandLine|re|s", "a.b", "a\nb", True),
            ("CommandLine|re", r"\d+x", "\u0663x", False),  # \d is ASCII
            ("CommandLine|re", r"\d+x", "12x", True),
            ("CommandLine|re", r"\s", "a\vb", False),  # RE2's \s has no \v
            ("CommandLine|re", r"[[:upper:]]{2}", "aBCd", True),
            ("CommandLine|re", r"(?i)ab|cd", "CD", True),  # the flag spans the alternatives
            ("CommandLine|re", r"x(?i:ab)y", "xABy", True),
            ("CommandLine|re", r"x(?i:ab)y", "xABY", False),
            ("CommandLine|re", r"\x41\x{42}", "AB", True),
            ("CommandLine|re", r"a{,2}", "a{,2}", True),  # not a repetition in RE2
            ("CommandLine|re", r"(?P<n>ab)+?c", "ababc", True),
            ("CommandLine|re", r"[^a-c]", "abc", False),
            ("CommandLine|re", r"\Aab\z", "ab", True),
        ])

    def test_numbers_exists_and_yaml_scalars(self):
        cases = [
            ("ProcessId|gt", "100", "101", True),
            ("ProcessId|gt", "100", "100", False),
            ("ProcessId|gte", "100", "100", True),
            ("ProcessId|lt", "100", "99", True),
            ("ProcessId|lt", "100", "100", False),
            ("ProcessId|lte", "100", "100", True),
            ("ProcessId|lt", "100", "", False),  # no number: no match
            ("ProcessId|lt", "100", "0x10", False),
            ("ProcessId|gt", "5", "0005", False),
            ("ProcessId|exists", "true", "1", True),
            ("ProcessId|exists", "true", "", False),
            ("ProcessId|exists", "false", "", True),
            ("ProcessId|exists", "false", "1", False),
        ]
        for key, value, text, want in cases:
            with self.subTest(key=key, value=value, text=text):
                detection = {"sel": {key: value}, "condition": "sel"}
                self.assertEqual(matches(detection, {"ProcessId": text}), want)
        # YAML numbers and booleans keep their text.
        for text, record, want in (("x: 888", "888", True), ("x: true", "true", True), ("x: 0x10", "0x10", True),
                                   ("x: 0x10", "16", False), ("x: 010", "010", True), ("x: yes", "yes", True)):
            with self.subTest(yaml=text):
                value = ref.load_documents_text(text)[0]["x"]
                detection = {"sel": {"CommandLine": value}, "condition": "sel"}
                self.assertEqual(matches(detection, {"CommandLine": record}), want)

    def test_users(self):
        cases = [("root", "0", True), ("root", "1000", False), (0, "0", True), ("1000", "1000", True)]
        for value, uid, want in cases:
            with self.subTest(value=value, uid=uid):
                self.assertEqual(matches({"sel": {"User": value}, "condition": "sel"}, {"User": uid}), want)

    def test_cidr(self):
        cases = [
            ("10.0.0.0/8", "10.1.2.3", True),
            ("10.0.0.0/8", "11.1.2.3", False),
            ("10.1.2.3/8", "10.9.9.9", True),  # host bits are ignored
            ("127.0.0.1/32", "127.0.0.1", True),
            ("::1/128", "0000:0000:0000:0000:0000:0000:0000:0001", True),
            ("fe80::/10", "fe80:0000:0000:0000:0000:0000:0000:0001", True),
            ("fe80::/10", "fec0:0000:0000:0000:0000:0000:0000:0001", False),
            ("::/0", "10.1.2.3", False),  # another family
            ("0.0.0.0/0", "0000:0000:0000:0000:0000:0000:0000:0001", False),
            ("10.0.0.0/8", "", False),
        ]
        for network, address, want in cases:
            with self.subTest(network=network, address=address):
                detection = {"sel": {"DestinationIp|cidr": network}, "condition": "sel"}
                self.assertEqual(matches(detection, {"DestinationIp": address}, "network_connection"), want)

    def test_keywords(self):
        record = {"Image": "/usr/bin/curl", "CommandLine": "curl -s http://x", "CurrentDirectory": "/tmp/work",
                  "User": "0"}
        cases = [
            (["HTTP://"], True),  # folded, contained
            (["nothing", "/tmp/wor"], True),  # any keyword, any field
            (["nothing"], False),
            ({"|all": ["curl", "/tmp/work"]}, True),  # each keyword in some field
            ({"|all": ["curl", "absent"]}, False),
            (["c?rl -s"], True),
            ("/usr/bin", True),  # a single keyword
        ]
        for body, want in cases:
            with self.subTest(body=body):
                self.assertEqual(matches({"keywords": body, "condition": "keywords"}, record), want)


class ConditionTest(unittest.TestCase):
    SELECTIONS = {"sel_a": {"CommandLine|contains": "a"}, "sel_b": {"CommandLine|contains": "b"},
                  "filter_c": {"CommandLine|contains": "c"}, "_hidden": {"CommandLine|contains": "h"}}

    def test_forms(self):
        cases = [
            ("sel_a", "a", True),
            ("sel_a and sel_b", "a", False),
            ("sel_a and sel_b", "ab", True),
            ("sel_a or sel_b", "b", True),
            ("not sel_a", "b", True),
            ("not sel_a", "a", False),
            ("sel_a and not filter_c", "ac", False),
            ("sel_a or sel_b and filter_c", "a", True),  # and binds tighter than or
            ("(sel_a or sel_b) and filter_c", "a", False),
            ("not sel_a and sel_b", "b", True),  # not binds tighter than and
            ("not (sel_a and sel_b)", "ab", False),
            ("NOT sel_a AND sel_b", "b", True),
            ("1 of sel_*", "b", True),
            ("all of sel_*", "b", False),
            ("all of sel_*", "ab", True),
            ("1 of sel_* and not 1 of filter*", "ac", False),
            ("1 of them", "h", False),  # them leaves out _ names
            ("1 of them", "c", True),
            ("all of them", "abc", True),
            ("all of them", "ab", False),
            ("1 of _hid*", "h", True),  # a pattern takes them
            (["sel_a", "filter_c"], "c", True),  # a list is an OR
            (["sel_a", "filter_c"], "b", False),
        ]
        for condition, text, want in cases:
            with self.subTest(condition=condition, text=text):
                detection = dict(self.SELECTIONS, condition=condition)
                self.assertEqual(matches(detection, {"CommandLine": text}), want)

    def test_list_of_maps_and_map_and(self):
        detection = {"sel": [{"CommandLine|contains": "x", "Image|endswith": "/a"}, {"Image|endswith": "/b"}],
                     "condition": "sel"}
        cases = [({"CommandLine": "x", "Image": "/a"}, True), ({"CommandLine": "y", "Image": "/a"}, False),
                 ({"CommandLine": "y", "Image": "/b"}, True)]
        for record, want in cases:
            with self.subTest(record=record):
                self.assertEqual(matches(detection, record), want)


class RefusalTest(unittest.TestCase):
    def test_reasons(self):
        network = "network_connection"
        cases = [
            ({"sel": {"CommandLine|fieldref": "Image"}, "condition": "sel"}, None, "fieldref"),
            ({"sel": {"User": "nobody"}, "condition": "sel"}, None, "user name"),
            ({"sel": {"User|contains": "roo"}, "condition": "sel"}, None, "user name"),
            ({"sel": {"ParentUser": "root"}, "condition": "sel"}, None, "field ParentUser"),
            ({"sel": {"CommandLine": "x"}, "condition": "sel"}, "file_event", "field CommandLine"),
            ({"sel": {"SourceFilename": "x"}, "condition": "sel"}, "file_delete", "field SourceFilename"),
            ({"sel": {"DestinationHostname": "a", "SourcePort": 1}, "condition": "sel"}, network, "field SourcePort"),
            ({"sel": {"Image": "x"}, "condition": "sel"}, "dns_query", "logsource"),
            ({"sel": {"Image": "x"}, "condition": "sel | count() > 5"}, None, "aggregation"),
            ({"a": {"Image": "x"}, "b": {"Image": "y"}, "condition": "a | near b"}, None, "aggregation"),
            ({"sel": {"Image": "x"}, "timeframe": "5m", "condition": "sel"}, None, "timeframe"),
            ({"sel": {"CommandLine|re|m": "^x$"}, "condition": "sel"}, None, "re|m"),
            ({"sel": {"CommandLine|re": "(a)\\1"}, "condition": "sel"}, None, "re"),
            ({"sel": {"CommandLine|re": "a(?=b)"}, "condition": "sel"}, None, "re"),
            ({"sel": {"CommandLine|re": "(?<!a)b"}, "condition": "sel"}, None, "re"),
            ({"sel": {"CommandLine|re": "\\bx"}, "condition": "sel"}, None, "re"),
            ({"sel": {"CommandLine|re": "\\pL"}, "condition": "sel"}, None, "re"),
            ({"sel": {"CommandLine|re": "(?m)^x"}, "condition": "sel"}, None, "re"),
            ({"sel": {"CommandLine|re": "a**"}, "condition": "sel"}, None, "re"),
            ({"sel": {"CommandLine|re": "a(b"}, "condition": "sel"}, None, "re"),
            ({"sel": {"CommandLine|utf16le": "x"}, "condition": "sel"}, None, "modifier utf16le"),
            ({"sel": {"ProcessId|gt": "-1"}, "condition": "sel"}, None, "number -1"),
            ({"sel": {"CommandLine": "x"}, "condition": "other"}, None, "condition: no selection other"),
            ({"sel": {"CommandLine": "x"}, "condition": "1 of nothing*"}, None,
             "condition: nothing* matches no selection"),
        ]
        for detection, category, reason in cases:
            with self.subTest(reason=reason, detection=detection):
                with self.assertRaises(ref.Refused) as caught:
                    rule(detection, category or "process_creation")
                self.assertEqual(caught.exception.reason, reason)

    def test_logsource_forms(self):
        for logsource in ({"product": "windows", "category": "process_creation"},
                          {"product": "linux", "service": "auditd"},
                          {"product": "linux", "category": "process_creation", "service": "x"}, None):
            with self.subTest(logsource=logsource):
                with self.assertRaises(ref.Refused) as caught:
                    ref.Rule({"id": "x", "logsource": logsource, "detection": {"s": {"Image": "x"},
                                                                               "condition": "s"}})
                self.assertEqual(caught.exception.reason, "logsource")

    def test_the_folders(self):
        """Every test rule loads; every refused rule gives its index's reason."""
        rules, refused = ref.load_rules([RULES])
        self.assertEqual(refused, [])
        self.assertEqual(len(rules), len([n for n in os.listdir(RULES) if n.endswith(".yml")]))
        ids = [r.id for r in rules]
        self.assertEqual(len(ids), len(set(ids)))
        out = io.StringIO()
        failures = ref.check_refused([REFUSED], ref.read_index(os.path.join(REFUSED, "index.txt")), out=out)
        self.assertEqual(failures, 0, out.getvalue())

    def test_hostname_rules_take_the_tls_hello(self):
        plain = rule({"s": {"DestinationPort": 443}, "condition": "s"}, "network_connection")
        named = rule({"s": {"DestinationHostname|endswith": ".test"}, "condition": "s"}, "network_connection")
        self.assertEqual(plain.channel, 1729)
        self.assertIn("NetworkAcceptIP6", plain.events)
        self.assertEqual((named.channel, named.events), (1730, ("TlsClientHello",)))


# ---- stored events ------------------------------------------------------------------------------

def stored(event, t=10.0, **fields):
    return {"t": t, "event": event, "txid": "0x%016x" % int(t * 1000), "fields": fields}


def start(upid, parent, pid, image, command, t=10.0, **extra):
    return stored("ProcessExecuted", t, ProcessUpid=upid, ParentProcessUpid=parent, RawProcessId=pid,
                  ImageFileName=image, CommandLine=command, CurrentDirectory="/w", UserId=0, **extra)


class RecordTest(unittest.TestCase):
    def test_records_of_each_kind(self):
        events = [
            stored("SyntheticProcess", 1.0, ProcessUpid=1, ParentProcessUpid=0, RawProcessId=100,
                   ImageFileName="/bin/bash", CommandLine="bash -l"),
            start(2, 1, 200, "/bin/sh", "sh -c x", 2.0),
            start(3, 2, 300, "/bin/cat", "cat f", 3.0, ParentImageFileName="/usr/bin/dash"),
            start(4, 99, 400, "/bin/ls", "ls", 4.0),
            stored("FileCreateInfo", 5.0, ConfigurationName="/etc/x", ContextProcessId=3),
            stored("FileRenameInfo", 5.0, ConfigurationName="/b", PreviousFilePath="/a", ContextProcessId=3),
            stored("FileDeleteInfo", 5.0, ConfigurationName="/c", ContextProcessId=77),
            stored("NetworkConnectIP4", 6.0, NetLocalAddressIP4=0x7F000001, NetLocalPort=5000,
                   NetRemoteAddressIP4=0x0A010203, NetRemotePort=80, ContextProcessId=2),
            stored("NetworkAcceptIP6", 6.0, NetLocalAddressIP6="00000000000000000000000000000001", NetLocalPort=443,
                   NetRemoteAddressIP6="fe800000000000000000000000000abc", NetRemotePort=6000, ContextProcessId=2),
            stored("TlsClientHello", 7.0, DomainName="a.test", NetRemoteAddressIP4=0xC0000201, NetRemotePort=443,
                   ContextProcessId=2),
        ]
        records = ref.Records()
        out = [records.feed(event) for event in events]
        self.assertIsNone(out[0])
        self.assertEqual(out[1], (2, {"Image": "/bin/sh", "CommandLine": "sh -c x", "ParentImage": "/bin/bash",
                                      "ParentCommandLine": "bash -l", "CurrentDirectory": "/w", "User": "0",
                                      "ProcessId": "200", "ParentProcessId": "100"}, set()))
        # The stored parent image wins over the parent's start.
        self.assertEqual(out[2][1]["ParentImage"], "/usr/bin/dash")
        self.assertEqual(out[2][1]["ParentCommandLine"], "sh -c x")
        # A parent whose start is not stored: its fields are empty and unknown.
        self.assertEqual((out[3][1]["ParentImage"], out[3][1]["ParentProcessId"]), ("", ""))
        self.assertEqual(out[3][2], {"ParentImage", "ParentCommandLine", "ParentProcessId"})
        self.assertEqual(out[4], (3, {"TargetFilename": "/etc/x", "Image": "/bin/cat"}, set()))
        self.assertEqual(out[5][1], {"TargetFilename": "/b", "Image": "/bin/cat", "SourceFilename": "/a"})
        self.assertEqual(out[6], (77, {"TargetFilename": "/c", "Image": ""}, {"Image"}))
        self.assertEqual(out[7][1], {"Image": "/bin/sh", "DestinationIp": "10.1.2.3", "DestinationPort": "80",
                                     "SourceIp": "127.0.0.1", "SourcePort": "5000", "Initiated": "true"})
        self.assertEqual(out[8][1], {"Image": "/bin/sh",
                                     "DestinationIp": "0000:0000:0000:0000:0000:0000:0000:0001",
                                     "DestinationPort": "443",
                                     "SourceIp": "fe80:0000:0000:0000:0000:0000:0000:0abc", "SourcePort": "6000",
                                     "Initiated": "false"})
        self.assertEqual(out[9][1], {"Image": "/bin/sh", "DestinationHostname": "a.test",
                                     "DestinationIp": "192.0.2.1", "DestinationPort": "443", "Initiated": "true"})


    def test_starts_by_time_stamp(self):
        """A parent stored after its child (the decoders' batches) is found
        with all records given; of two starts of one process, the one before
        the event counts."""
        parent = start(1, 0, 100, "/bin/bash", "bash -l", 2.0, ContextTimeStamp=100)
        child = start(2, 1, 200, "/bin/ls", "ls", 1.0, ContextTimeStamp=200)
        again = start(2, 1, 200, "/bin/cat", "cat", 3.0, ContextTimeStamp=300)
        early = stored("FileDeleteInfo", 4.0, ConfigurationName="/x", ContextProcessId=2, ContextTimeStamp=250)
        late = stored("FileDeleteInfo", 4.0, ConfigurationName="/y", ContextProcessId=2, ContextTimeStamp=350)
        events = [child, parent, again, early, late]
        records = ref.Records(events)
        out = [records.feed(event) for event in events]
        self.assertEqual(out[0][1]["ParentCommandLine"], "bash -l")
        self.assertEqual((out[3][1]["Image"], out[4][1]["Image"]), ("/bin/ls", "/bin/cat"))


# ---- the differential over a fixture --------------------------------------------------------------

RULE_A = """\
title: Fixture rule A
id: 11111111-0000-4000-8000-000000000001
logsource: {product: linux, category: process_creation}
detection:
    sel:
        CommandLine|contains: mark-a
    condition: sel
level: high
"""
RULE_B = """\
title: Fixture rule B
id: 11111111-0000-4000-8000-000000000002
logsource: {product: linux, category: file_delete}
detection:
    sel:
        TargetFilename|endswith: .gone
    condition: sel
level: low
"""
RULE_C = """\
title: Fixture rule C
id: 11111111-0000-4000-8000-000000000003
logsource: {product: linux, category: process_creation}
detection:
    sel:
        ParentCommandLine|contains: mark-parent
    condition: sel
level: low
"""


def behaviour(process, pattern, t=20.0, count=0):
    return stored("BehaviorDetected", t, ContextProcessId=process, ProcessUpid=process, TagsEntryValue=pattern,
                  BehaviorMatchCount=count)


class DifferentialTest(unittest.TestCase):
    TABLE = [{"id": "11111111-0000-4000-8000-000000000001", "pattern": 60001, "title": "Fixture rule A"},
             {"id": "11111111-0000-4000-8000-000000000002", "pattern": 60002, "title": "Fixture rule B"},
             {"id": "11111111-0000-4000-8000-000000000003", "pattern": 60003, "title": "Fixture rule C"}]

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="sigma-reference-test-")
        self.addCleanup(lambda: __import__("shutil").rmtree(self.folder))
        for name, text in (("a.yml", RULE_A), ("b.yml", RULE_B), ("c.yml", RULE_C)):
            with open(os.path.join(self.folder, name), "w") as out:
                out.write(text)
        self.rules, refused = ref.load_rules([self.folder])
        self.assertEqual(refused, [])
        self.base = [
            start(10, 1, 100, "/bin/true", "true mark-a"),
            start(11, 1, 101, "/bin/true", "true other"),
            start(12, 1, 102, "/bin/rm", "rm x.gone"),
            stored("FileDeleteInfo", 11.0, ConfigurationName="/tmp/x.gone", ContextProcessId=12),
            start(13, 55, 103, "/bin/true", "true child"),  # its parent's start is not stored
            behaviour(10, 60001),
            behaviour(10, 60001, count=2),  # a matcher's closing count: not a detection
            behaviour(12, 60002),
            behaviour(10, 4101),  # a pattern of the pack, not a rule's
        ]

    def run_differential(self, events, since=None):
        out = io.StringIO()
        failures = ref.differential(events, self.TABLE, self.rules, since, out=out)
        return failures, out.getvalue()

    def test_agreement(self):
        failures, text = self.run_differential(self.base)
        self.assertEqual(failures, 0, text)
        self.assertIn("5 events (FileDeleteInfo 1, ProcessExecuted 4) of 4 processes", text)
        self.assertIn("agreements: 2; disagreements: 0", text)

    def test_disagreements_are_listed(self):
        cases = [
            ("a missed detection", [e for e in self.base if e["fields"].get("TagsEntryValue") != 60002],
             "DISAGREE reference only: rule 11111111-0000-4000-8000-000000000002"),
            ("a detection the reference does not make", self.base + [behaviour(11, 60001)],
             "DISAGREE detection only: rule 11111111-0000-4000-8000-000000000001 (Fixture rule A) process 11"),
        ]
        for name, events, line in cases:
            with self.subTest(name):
                failures, text = self.run_differential(events)
                self.assertEqual(failures, 1, text)
                self.assertIn(line, text)

    def test_a_model_field_without_its_source_is_unverifiable(self):
        failures, text = self.run_differential(self.base + [behaviour(13, 60003)])
        self.assertEqual(failures, 0, text)
        self.assertIn("unverifiable detection only: rule 11111111-0000-4000-8000-000000000003 process 13", text)

    def test_a_window(self):
        late = [start(20, 1, 200, "/bin/true", "true mark-a", 30.0)]
        failures, text = self.run_differential(self.base + late, since=25.0)
        self.assertEqual(failures, 1, text)
        self.assertIn("1 events (ProcessExecuted 1) of 1 processes", text)
        failures, _ = self.run_differential(self.base + late + [behaviour(20, 60001, 31.0)], since=25.0)
        self.assertEqual(failures, 0)

    def test_a_window_with_an_end(self):
        # The end bounds the events compared; a detection stored after it,
        # of an event before it, still counts, and the events after it with
        # their detections are left out on both sides.
        later = [start(20, 1, 200, "/bin/true", "true mark-a", 30.0), behaviour(20, 60001, 31.0)]
        out = io.StringIO()
        failures = ref.differential(self.base + [behaviour(10, 60001, 26.0)] + later, self.TABLE, self.rules,
                                    out=out, until=25.0)
        self.assertEqual(failures, 0, out.getvalue())
        self.assertIn("5 events (FileDeleteInfo 1, ProcessExecuted 4) of 4 processes", out.getvalue())
        self.assertIn("agreements: 2; disagreements: 0", out.getvalue())
        self.assertIn("agreement 100.00%", out.getvalue())
        out = io.StringIO()
        ref.differential([start(20, 1, 200, "/bin/true", "true mark-a", 30.0)], self.TABLE, self.rules, out=out,
                         until=25.0)
        self.assertIn("agreement 100% (nothing matched)", out.getvalue())

    def test_a_workload_tree(self):
        # A workload's own processes among the host's: its root by command
        # line, and the descendants through the stored starts' parents; a
        # process whose parent's start was not stored is outside.
        workload = [
            start(30, 1, 300, "/bin/sh", "sh workload.sh"),
            start(31, 30, 301, "/bin/true", "true mark-a"),
            start(32, 31, 302, "/bin/rm", "rm y.gone"),
            stored("FileDeleteInfo", 11.0, ConfigurationName="/tmp/y.gone", ContextProcessId=32),
            start(33, 77, 303, "/bin/true", "true mark-a"),
            behaviour(31, 60001), behaviour(32, 60002), behaviour(33, 60001),
        ]
        events = self.base + workload
        self.assertEqual(ref.tree_of(events, "workload.sh"), {30, 31, 32})
        out = io.StringIO()
        failures = ref.differential(events, self.TABLE, self.rules, out=out, tree="workload.sh")
        self.assertEqual(failures, 0, out.getvalue())
        self.assertIn("4 events (FileDeleteInfo 1, ProcessExecuted 3) of 3 processes", out.getvalue())
        self.assertIn("agreements: 2; disagreements: 0", out.getvalue())
        self.assertEqual(ref.tree_of(events, "no such text"), set())

    def test_the_command_over_files(self):
        events = os.path.join(self.folder, "events.jsonl")
        table = os.path.join(self.folder, "sigma-rules.json")
        with open(events, "w") as out:
            for event in self.base:
                out.write(json.dumps(event) + "\n")
            out.write('{"t": 1, "torn')
        with open(table, "w") as out:
            json.dump(self.TABLE, out)
        import contextlib
        with contextlib.redirect_stdout(io.StringIO()) as text:
            status = ref.main(["differential", events, table, self.folder])
        self.assertEqual(status, 0, text.getvalue())
        with contextlib.redirect_stdout(io.StringIO()) as text:
            status = ref.main(["evaluate", events, self.folder, "--cover", "a"])
        self.assertEqual(status, 0, text.getvalue())
        with contextlib.redirect_stdout(io.StringIO()) as text:
            status = ref.main(["evaluate", events, self.folder, "--cover", "c"])
        self.assertEqual(status, 1, text.getvalue())
        # Only the rules with matches, most first, with title and a sample.
        with contextlib.redirect_stdout(io.StringIO()) as text:
            status = ref.main(["evaluate", events, self.folder, "--matched", "--until", "10.5"])
        self.assertEqual(status, 0, text.getvalue())
        lines = text.getvalue().splitlines()
        self.assertIn("  1 matches of 1 rules over 1 processes", lines)
        self.assertRegex(lines[2], r"^ +1  11111111-0000-4000-8000-000000000001  Fixture rule A \[high\] \(a\.yml\)$")
        self.assertIn('CommandLine="true mark-a"', lines[3])
        self.assertEqual(len(lines), 4, text.getvalue())


class CompileCheckTest(DifferentialTest):
    """A compile's output folder against the reference's reading."""

    def compiled(self, table, refused=(), channels=(1725, 1727), name="out"):
        out = os.path.join(self.folder, name)
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "sigma-rules.json"), "w") as stream:
            json.dump(table, stream)
        with open(os.path.join(out, "sigma-refused.json"), "w") as stream:
            json.dump(list(refused), stream)
        for channel in channels:
            open(os.path.join(out, "C-%08d-00000000-00000001.sys" % channel), "w").close()
        return out

    def entries(self):
        return [{"id": "11111111-0000-4000-8000-00000000000%d" % n, "title": "Fixture rule %s" % "ABC"[n - 1],
                 "level": ("high", "low", "low")[n - 1], "pattern": 60000 + n,
                 "category": ("process_creation", "file_delete", "process_creation")[n - 1],
                 "channel": (1725, 1727, 1725)[n - 1]} for n in (1, 2, 3)]

    def check(self, out):
        text = io.StringIO()
        return ref.check_compile(out, [self.folder], out=text), text.getvalue()

    def test_agreeing_output(self):
        failures, text = self.check(self.compiled(self.entries()))
        self.assertEqual(failures, 0, text)

    def test_faults(self):
        shuffled = self.entries()
        shuffled[0]["pattern"], shuffled[1]["pattern"] = 60002, 60001
        wrong_channel = self.entries()
        wrong_channel[1]["channel"] = 1726
        cases = [
            ("patterns out of id order", self.compiled(shuffled, name="1"), "has pattern 60002, want 60001"),
            ("a rule left out", self.compiled(self.entries()[:2], name="2"),
             "rule 11111111-0000-4000-8000-000000000003 (c.yml) is not compiled"),
            ("another channel", self.compiled(wrong_channel, name="3"), "category file_delete channel 1726"),
            ("a channel file missing", self.compiled(self.entries(), channels=(1725,), name="4"),
             "no C-00001727-00000000-00000001.sys"),
        ]
        for name, out, line in cases:
            with self.subTest(name):
                failures, text = self.check(out)
                self.assertGreater(failures, 0, text)
                self.assertIn(line, text)


class ScenarioCheckTest(unittest.TestCase):
    def test_missing_steps(self):
        folder = tempfile.mkdtemp(prefix="sigma-steps-test-")
        self.addCleanup(lambda: __import__("shutil").rmtree(folder))
        steps = os.path.join(folder, "steps.txt")
        with open(steps, "w") as out:
            out.write("start 100 /bin/true\nstart - /bin/x\ncreate /etc/cron.d/a\nrename /a /b\nconnect4 28601\n"
                      "accept6 28640\ntls a.test\ndelete /c\n")
        events = [start(1, 0, 100, "/bin/true", "true"),
                  stored("FileRenameInfo", PreviousFilePath="/a", ConfigurationName="/b"),
                  stored("NetworkConnectIP4", NetRemotePort=28601, NetLocalPort=40000),
                  stored("NetworkAcceptIP6", NetLocalPort=28640, NetRemotePort=40001)]
        self.assertEqual(ref.missing_steps(events, steps), ["no FileCreateInfo of /etc/cron.d/a",
                                                            "no FileDeleteInfo of /c"])
        # Hellos are awaited once the sensor reports any.
        events.append(stored("TlsClientHello", DomainName="b.test"))
        self.assertIn("no TlsClientHello of a.test", ref.missing_steps(events, steps))

    def test_the_commands_over_a_busy_hosts_file(self):
        # Only the steps' own starts are parsed: the host's others (pid 1000
        # is not pid 100) must not stand in for them.
        folder = tempfile.mkdtemp(prefix="sigma-steps-test-")
        self.addCleanup(lambda: __import__("shutil").rmtree(folder))
        steps = os.path.join(folder, "steps.txt")
        with open(steps, "w") as out:
            out.write("start 100 /s/bin/tool\nstart 101 /s/bin/tool\n")
        events = os.path.join(folder, "events.jsonl")
        with open(events, "w") as out:
            for event in [start(1, 0, 100, "/s/bin/tool", "tool a"), start(2, 0, 1010, "/s/bin/tool", "tool b"),
                          start(3, 0, 1000, "/bin/true", "true"), start(4, 0, 102, "/s/bin/tool", "tool c"),
                          behaviour(1, 60001), behaviour(3, 60001)]:
                out.write(json.dumps(event) + "\n")
        import contextlib
        with contextlib.redirect_stdout(io.StringIO()) as text:
            self.assertEqual(ref.main(["steps", events, steps]), 0)
        self.assertEqual(text.getvalue(), "no ProcessExecuted of /s/bin/tool (pid 101)\n")
        for pids, options, status, printed in [
                (["100"], [], 0, []),
                (["1000"], [], 0, []),
                (["100", "102"], [], 1, ["no detection of the start of pid 102"]),
                (["100", "102"], ["--any"], 0, []),
                (["102", "1010"], ["--any"], 1, ["no detection of the start of pid 102",
                                                 "no detection of the start of pid 1010"]),
                (["100", "10"], ["--lost-ok"], 0, ["lost: no ProcessExecuted of pid 10 stored"]),
                (["102", "10"], ["--lost-ok"], 1, ["lost: no ProcessExecuted of pid 10 stored",
                                                   "no detection of the start of pid 102"]),
                (["10", "11"], ["--lost-ok"], 1, ["lost: no ProcessExecuted of pid 10 stored",
                                                  "lost: no ProcessExecuted of pid 11 stored",
                                                  "no start of the 2 stored"])]:
            with self.subTest(pids=pids, options=options):
                with contextlib.redirect_stdout(io.StringIO()) as text:
                    self.assertEqual(ref.main(["detected", events] + pids + options), status)
                self.assertEqual(text.getvalue().splitlines(), printed)


if __name__ == "__main__":
    unittest.main()
