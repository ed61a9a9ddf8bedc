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


if __name__ == "__main__":
    unittest.main()
