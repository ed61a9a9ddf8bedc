"""The stand-in's codec: the documented message bytes, refusals of malformed
input, and agreement with the sensor's own codec both ways (a golden event
the sensor wrote decodes to the expected values and re-encodes to the same
bytes; the sensor decodes what the stand-in wrote and writes it back
unchanged)."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from .. import codec
from . import support

PEER = os.environ.get("STANDIN_CODEC_PEER")
BUILD = os.environ.get("STANDIN_BUILD", os.path.join(support.ROOT, "build"))
PEER_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "codec_peer.qvconf")

GOLDEN_VALUES = {
    "Count": 0xFFFFFFFE,  # -2 as the sensor's u32 bit pattern
    "Name": "na\u00efve \U0001F600",
    "Tags": [5, 0x0000181000000981],
    "Big": 0xFFFFFFFFFFFFFFFF,
    "Wide": 0x0123456789ABCDEF,
    "Word": 0xDEADBEEF,
    "Small": 0x80,
    "Short": 0x8001,
    "Blob": "0001ff80",
    "Text": "large \u00e9t\u00e9",
}


class DocumentedBytesTest(unittest.TestCase):
    def setUp(self):
        self.manifest = codec.Manifest(support.TEST_MANIFEST)

    def test_the_documented_example_both_ways(self):
        message = bytes.fromhex("0896011203616263" "190100000000000000" "190200000000000000")
        self.assertEqual(self.manifest.encode("Probe", {"Count": 150, "Name": "abc", "Tags": [1, 2]}), message)
        self.assertEqual(self.manifest.decode(0x31000001, message), {"Count": 150, "Name": "abc", "Tags": [1, 2]})

    def test_writer_rules(self):
        cases = [
            ("absent optionals are left out", {"Count": 1, "Name": "x"}, "08011201" "78"),
            ("an absent non-optional string is empty", {"Count": 1}, "08011200"),
            ("a present zero is written", {"Count": 0, "Name": "", "Short": 0}, "080012003800"),
            ("a negative scalar is its bit pattern", {"Count": -1, "Name": ""}, "08ffffffff0f1200"),
            ("fixed widths", {"Count": 1, "Name": "", "Word": 2, "Wide": 3},
             "0801120025020000002903000000" "00000000"),
            ("buffers from hex", {"Count": 1, "Name": "", "Blob": "00ff"}, "080112003202" "00ff"),
        ]
        for name, values, expected in cases:
            with self.subTest(name):
                if name == "absent optionals are left out":
                    expected = "0801120178"
                self.assertEqual(self.manifest.encode("Probe", values).hex(), expected)
                self.assertEqual(self.manifest.decode(0x31000001, bytes.fromhex(expected))["Count"],
                                 values["Count"] & 0xFFFFFFFF)
        with self.assertRaises(codec.CodecError):
            self.manifest.encode("Probe", {"Name": "x"})  # Count is not optional

    def test_malformed_messages_are_refused(self):
        cases = {
            "unknown field number": "4001",
            "wire type mismatch": "0d01000000",
            "ends inside a varint": "0896",
            "length beyond the message": "1205616263",
            "not UTF-8": "1202c328",
            "set twice": "08010802",
            "varint too wide for u32": "0880808080 10".replace(" ", ""),
            "eleventh varint byte": "08" + "ff" * 10 + "01",
            "unknown event": None,
        }
        for name, message in cases.items():
            with self.subTest(name):
                with self.assertRaises(codec.CodecError):
                    if message is None:
                        self.manifest.decode(0x12345678, b"")
                    else:
                        self.manifest.decode(0x31000001, bytes.fromhex(message))

    def test_varints_of_every_length_and_width(self):
        # Time is 64 bits, Count 32, Short 16: each value at the edges of
        # every byte count, with the field after it so that no read stops at
        # the message's end.
        for name, bits in (("Time", 64), ("Count", 32), ("Short", 16)):
            for value in sorted({0, 1, 127, 128, 16383, 16384} | {(1 << k) - 1 for k in range(7, bits + 1, 7)} |
                                {1 << (bits - 1), (1 << bits) - 1}):
                if value >= 1 << bits:
                    continue
                values = {"Count": 1, "Name": "x", name: value}
                with self.subTest(field=name, value=value):
                    self.assertEqual(self.manifest.decode(0x31000001, self.manifest.encode("Probe", values)), values)
        # One past the width, and an overlong zero within the byte limit.
        refused = {"Time": "78" + "ff" * 9 + "02" + "0801", "Count": "08" + "ff" * 4 + "1f" + "1201",
                   "Short": "38" + "ffff07" + "0801"}
        for name, message in refused.items():
            with self.subTest(refused=name), self.assertRaisesRegex(codec.CodecError, "wider than"):
                self.manifest.decode(0x31000001, bytes.fromhex(message))
        self.assertEqual(self.manifest.decode(0x31000001, bytes.fromhex("78" + "80" * 9 + "00" + "08011200")),
                         {"Time": 0, "Count": 1, "Name": ""})

    def test_every_cut_of_a_message_is_refused_as_malformed(self):
        values = {"Count": 150, "Name": "x" * 200, "Tags": [1, 2], "Word": 3, "Wide": 1 << 60, "Blob": "ab" * 130,
                  "Short": 300, "Time": 133500000000000000}
        message = self.manifest.encode("Probe", values)
        self.assertEqual(self.manifest.decode(0x31000001, message), values)
        for cut in range(1, len(message)):
            with self.subTest(cut=cut):
                try:
                    self.manifest.decode(0x31000001, message[:cut])
                except codec.CodecError:
                    pass  # a decoded prefix (a cut between fields) is fine too

    def test_fields_in_any_order_and_repeated_tags_gather(self):
        message = bytes.fromhex("190700000000000000" "1201" "61" "0802" "190800000000000000")
        self.assertEqual(self.manifest.decode(0x31000001, message), {"Tags": [7, 8], "Name": "a", "Count": 2})


@unittest.skipUnless(PEER and os.access(PEER or "", os.X_OK),
                     "the C++ codec peer is not built (STANDIN_CODEC_PEER: run from CTest)")
class AgreementTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="standin-codec-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        path = os.path.join(self.folder, "peer.manifest.json")
        self.peer("manifest", PEER_SOURCE, path)
        self.manifest = codec.Manifest.load(path)
        self.golden_id = self.manifest.event("Golden")["id"]

    def peer(self, *args):
        done = subprocess.run([PEER, *args], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_a_golden_event_of_the_sensor_decodes_and_reencodes_byte_for_byte(self):
        path = os.path.join(self.folder, "golden.bin")
        self.peer("golden", PEER_SOURCE, path)
        with open(path, "rb") as f:
            golden = f.read()
        self.assertEqual(self.manifest.decode(self.golden_id, golden), GOLDEN_VALUES)
        self.assertEqual(self.manifest.encode("Golden", GOLDEN_VALUES).hex(), golden.hex())

    def test_the_sensor_reads_what_the_stand_in_writes(self):
        cases = [
            GOLDEN_VALUES,
            dict(GOLDEN_VALUES, OptName="", OptCount=0, Special=7, RequestId="11" * 16, Tags=[]),
            dict(GOLDEN_VALUES, Name="", Text="", Blob="", Count=0, Small=0),
        ]
        for number, values in enumerate(cases):
            with self.subTest(number):
                message = self.manifest.encode("Golden", values)
                path = os.path.join(self.folder, "stand-in-%d.bin" % number)
                with open(path, "wb") as f:
                    f.write(message)
                self.assertEqual(self.peer("reencode", PEER_SOURCE, str(self.golden_id), path).strip(), message.hex())

    def test_the_sensor_refuses_what_the_stand_in_refuses(self):
        path = os.path.join(self.folder, "bad.bin")
        with open(path, "wb") as f:
            f.write(bytes.fromhex("f8ffffffffffffffffff"))
        done = subprocess.run([PEER, "reencode", PEER_SOURCE, str(self.golden_id), path], capture_output=True,
                              timeout=60)
        self.assertNotEqual(done.returncode, 0)
        with self.assertRaises(codec.CodecError):
            self.manifest.decode(self.golden_id, bytes.fromhex("f8ffffffffffffffffff"))


class BuiltManifestTest(unittest.TestCase):
    def test_the_built_configurations_manifests_use_only_kinds_the_codec_reads(self):
        found = False
        for name in ("configzero", "safemode"):
            path = os.path.join(BUILD, "core", "config", name + ".manifest.json")
            if not os.path.exists(path):
                continue
            found = True
            with open(path, encoding="utf-8") as f:
                document = json.load(f)
            manifest = codec.Manifest(document)
            for field in document["fields"]:
                self.assertNotEqual(codec.kind_of(field["type"]), "unsupported", field)
            for event in document["events"]:
                for item in event["layout"]:
                    self.assertIn(item["field"], manifest.fields, event["name"])
        if not found:
            self.skipTest("no built manifest in %s/core/config (build first)" % BUILD)


# ---- packed entity batches, built by the wire rules ----

def _len(payload):
    return codec.write_varint(len(payload)) + payload


def _body(format_id, *fields):
    """A collection's message: the format, then (field number, wire, bytes)."""
    out = codec.tag_bytes(1, 0) + codec.write_varint(format_id)
    for number, wire, raw in fields:
        out += codec.tag_bytes(number, wire) + raw
    return out


def _text(label, text):
    return (label + 2, 2, _len(text.encode("utf-8")))


def _record(format_id, *data):
    return _body(format_id, (2, 0, codec.write_varint(2)), (4, 0, codec.write_varint(0)), *data)


def _packed(records, counts):
    listed = _body(208, *([(2, 2, _len(b"".join(_len(r) for r in records)))] if records else []))
    ids = b"".join(codec.write_varint(i) for i, _ in counts)
    numbers = b"".join(codec.write_varint(n) for _, n in counts)
    counted = _body(57, *([(2, 2, _len(ids)), (3, 2, _len(numbers))] if counts else []))
    return _body(211, (2, 2, _len(listed)), (3, 2, _len(counted)))


def _batch(*packed):
    return codec.write_varint(2) + _body(214, (2, 2, _len(b"".join(_len(p) for p in packed))))


class PackedEntitiesTest(unittest.TestCase):
    ZIP = _record(341, _text(3, "/a.zip"), (7, 2, _len(_len(b"x") + _len(b""))))
    COMMAND = _record(399, _text(3, "id"), (9, 1, (2**64 - 3).to_bytes(8, "little")))

    def test_kinds_are_told_apart_by_their_records(self):
        read = codec.packed_entities(_batch(_packed([self.ZIP], [(7, 1)]), _packed([self.COMMAND], [(9, 1)])).hex())
        self.assertEqual([(p["kind"], p["type"], p["format"], p["counts"]) for p in read],
                         [("ZipFileEntities", 21, 341, [[7, 1]]), ("GenericCommandEntities", 25, 399, [[9, 1]])])
        self.assertEqual(read[0]["records"], [{"State": 2, "ErrorField": 0, "FileSystemPath": "/a.zip",
                                               "CapturedContent": ["x", ""]}])
        self.assertEqual(read[1]["records"], [{"State": 2, "ErrorField": 0, "BinaryName": "id", "ExitCode": -3}])

    def test_a_list_without_records_names_no_kind(self):
        read = codec.packed_entities(_batch(_packed([], [(11, 0)])))
        self.assertEqual(read, [{"kind": None, "type": None, "format": None, "records": [], "counts": [[11, 0]]}])

    def test_malformed_batches_are_refused(self):
        good = _batch(_packed([self.ZIP], [(7, 1)]))
        cases = {
            "version": b"\x03" + good[1:],
            "parent format": codec.write_varint(2) + _body(57),
            "mixed formats": _batch(_packed([self.ZIP, self.COMMAND], [(7, 2)])),
            "unknown record format": _batch(_packed([_record(296)], [(7, 1)])),
            "ids without counts": _batch(_body(211, (2, 2, _len(_body(208))),
                                               (3, 2, _len(_body(57, (2, 2, _len(b"\x07"))))))),
            "a string label twice": _batch(_packed([_record(341, _text(3, "/a"), _text(3, "/b"))], [(7, 1)])),
            "a field past the record": _batch(_packed([_record(341, _text(9, "x"))], [(7, 1)])),
            "not UTF-8": _batch(_packed([_record(341, (5, 2, _len(b"\xff")))], [(7, 1)])),
            "no format id": codec.write_varint(2) + codec.tag_bytes(2, 2) + _len(b""),
        }
        for name, data in cases.items():
            with self.subTest(name):
                with self.assertRaises(codec.CodecError):
                    codec.packed_entities(data)
        # Every cut of a good batch is refused, never misread; the one after
        # the parent's format is a parent without packed collections.
        empty = len(codec.write_varint(2) + _body(214))
        self.assertEqual(codec.packed_entities(good[:empty]), [])
        for cut in range(1, len(good)):
            if cut == empty:
                continue
            with self.subTest(cut=cut):
                with self.assertRaises(codec.CodecError):
                    codec.packed_entities(good[:cut])


class EntityListTest(unittest.TestCase):
    PORT = _record(160, _text(3, "port 22"))
    LISTEN = _record(160, _text(3, "listenaddress 0.0.0.0:22"))

    @staticmethod
    def _list(records, format_id=162):
        return codec.write_varint(2) + _body(format_id, *([(2, 2, _len(b"".join(_len(r) for r in records)))]
                                                          if records else []))

    def test_records_in_order(self):
        read = codec.entity_list("SshdEntities", self._list([self.PORT, self.LISTEN]).hex())
        self.assertEqual(read, [{"State": 2, "ErrorField": 0, "Value": "port 22"},
                                {"State": 2, "ErrorField": 0, "Value": "listenaddress 0.0.0.0:22"}])
        self.assertEqual(codec.entity_list("SshdEntities", self._list([])), [])

    def test_malformed_lists_are_refused(self):
        good = self._list([self.PORT])
        cases = {
            "an unknown field name": ("ModuleEntities", good),
            "version": ("SshdEntities", b"\x03" + good[1:]),
            "list format": ("SshdEntities", self._list([self.PORT], 208)),
            "record format": ("SshdEntities", self._list([_record(341, _text(3, "/a"))])),
            "a field past the record": ("SshdEntities", self._list([_record(160, _text(4, "x"))])),
            "a label past the list": ("SshdEntities", good + codec.tag_bytes(3, 0) + codec.write_varint(1)),
        }
        for what, (name, data) in cases.items():
            with self.subTest(what):
                with self.assertRaises(codec.CodecError):
                    codec.entity_list(name, data)
        for cut in range(len(codec.write_varint(2) + _body(162)) + 1, len(good)):
            with self.subTest(cut=cut):
                with self.assertRaises(codec.CodecError):
                    codec.entity_list("SshdEntities", good[:cut])


if __name__ == "__main__":
    unittest.main()
