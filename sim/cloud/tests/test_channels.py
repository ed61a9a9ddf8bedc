"""The drop folder against a scripted client in the sensor's place, with
ConfigZero's manifest from the build: a dropped channel file becomes an
LfoDownloadRequest with the file's name, path and SHA-256, answered with
CloudRequestReceived; a file whose header disagrees with its name is warned
about and offered all the same."""

import hashlib
import os
import shutil
import struct
import tempfile
import unittest

from . import support
from .support import ack, event
from .. import channels, codec

BUILD = os.environ.get("STANDIN_BUILD", os.path.join(support.ROOT, "build"))
MANIFEST = os.path.join(BUILD, "core", "config", "configzero.manifest.json")


def channel_file(channel, first, last, magic=0xAAAAAAAA, content=b"rules"):
    return struct.pack("<IHIHII", magic, 0, channel, 5, first, last) + content


class DropFolderTest(unittest.TestCase):
    def setUp(self):
        support.need_pki(self)
        if not os.path.exists(MANIFEST):
            raise unittest.SkipTest("ConfigZero's manifest is missing in %s (the build writes it)" % MANIFEST)
        self.folder = tempfile.mkdtemp(prefix="standin-channels-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.drops = os.path.join(self.folder, "channels")
        os.makedirs(self.drops)
        self.cloud = support.StandIn(self.folder, MANIFEST, channels=self.drops)
        self.addCleanup(self.cloud.close)
        self.manifest = codec.Manifest.load(MANIFEST)
        self.client = support.Client(self.cloud.port)
        self.addCleanup(self.client.close)
        word, _version, _frame = self.client.handshake()
        self.assertEqual(word, 0x8F02)

    def drop(self, name, data):
        with open(os.path.join(self.drops, name + ".part"), "wb") as f:
            f.write(data)
        os.rename(os.path.join(self.drops, name + ".part"), os.path.join(self.drops, name))

    def request(self):
        """The next frame, as an LfoDownloadRequest: (txid, fields by id)."""
        word, _version, frame = self.client.frame()
        while word == 0x8F04:  # the stand-in's acknowledgement of what the client sent
            word, _version, frame = self.client.frame()
        txid, event_id = struct.unpack_from(">QI", frame, 8)
        self.assertEqual(event_id, channels.LFO_DOWNLOAD_REQUEST)
        fields = self.manifest.decode(event_id, frame[20:])
        by_id = {self.manifest.fields_by_name[name]["id"]: value for name, value in fields.items()}
        return txid, by_id

    def test_a_dropped_file_is_requested_and_the_receipt_matched(self):
        data = channel_file(1039, 0, 3)
        name = "C-00001039-00000000-00000003.sys"
        self.drop(name, data)
        self.drop("notes.txt", b"not a channel file")
        offered = self.cloud.wait_for(lambda n: n["event"] == "channel_offered")
        self.assertEqual(offered["name"], name)
        txid, fields = self.request()
        self.assertEqual(fields[57], "localhost")
        self.assertEqual(fields[58], self.cloud.port)
        self.assertEqual(fields[59], "/channels/" + name)
        self.assertEqual(fields[15], name)
        self.assertEqual(fields[64], 0x308001D2)
        self.assertEqual(fields[71], hashlib.sha256(data).hexdigest())
        self.assertEqual((fields[47] >> 23) & 0x1F, 1)
        self.assertEqual(fields[600], offered["request_id"])

        # The sensor's side: the acknowledgement, then CloudRequestReceived.
        self.client.send(ack(txid))
        receipt = bytes([0x0A, 16]) + bytes.fromhex(offered["request_id"])
        self.client.send(event(0x901, 0x3080028E, receipt))
        note = self.cloud.wait_for(lambda n: n["event"] == "request_received")
        self.assertEqual(note["request_id"], offered["request_id"])

        # Offered once; a changed file again.
        self.cloud.drain(1.5)
        self.assertEqual(len(self.cloud.events("channel_offered")), 1)
        newer = hashlib.sha256(channel_file(1039, 0, 3, content=b"newer rules")).hexdigest()
        self.drop(name, channel_file(1039, 0, 3, content=b"newer rules"))
        self.cloud.wait_for(lambda n: n["event"] == "channel_offered" and n["sha256"] == newer)
        _txid, fields = self.request()
        self.assertEqual(fields[71], newer)

    def test_a_file_that_disagrees_with_its_name_is_warned_about_and_still_offered(self):
        name = "C-00000050-00000000-00000004.sys"
        self.drop(name, channel_file(51, 0, 4, magic=0x12345678))
        self.cloud.wait_for(lambda n: n["event"] == "channel_offered")
        texts = " ".join(w["text"] for w in self.cloud.events("warning"))
        self.assertIn("magic 0x12345678", texts)
        self.assertIn("the header holds channel 51 versions 0-4", texts)
        _txid, fields = self.request()
        self.assertEqual(fields[15], name)


class WithheldTest(unittest.TestCase):
    def test_a_withheld_channel_is_warned_about_once_and_not_offered(self):
        folder = tempfile.mkdtemp(prefix="standin-withheld-")
        self.addCleanup(shutil.rmtree, folder, True)
        sent, notes = [], []

        class Link:
            connections = {1: type("Connection", (), {"established": True})()}

            def send_event(self, event_id, fields):
                sent.append(fields)
                return {"txid": len(sent), "request_id": "00" * 16}

        drops = channels.DropFolder(folder, Link(), 1, lambda kind, **fields: notes.append((kind, fields)),
                                    withheld={161: "not here"})
        for name, data in (("C-00000161-00000001-00000003.sys", channel_file(161, 1, 3)),
                           ("C-00000012-00000000-00000001.sys", channel_file(12, 0, 1))):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        drops.poll()
        drops.poll()
        self.assertEqual([fields["15"] for fields in sent], ["C-00000012-00000000-00000001.sys"])
        warnings = [fields["text"] for kind, fields in notes if kind == "warning"]
        self.assertEqual(warnings, ["C-00000161-00000001-00000003.sys not offered: not here"])


class CheckTest(unittest.TestCase):
    def test_checks(self):
        name = "C-00000007-00000001-00000002.sys"
        self.assertEqual(channels.check(name, channel_file(7, 1, 2)), [])
        self.assertEqual(len(channels.check(name, b"\xaa" * 10)), 1)
        self.assertEqual(len(channels.check(name, channel_file(7, 1, 3, magic=1))), 2)
        # A range that does not move forward, as the sensor's store refuses.
        for first, last in ((0, 0), (3, 2)):
            named = "C-00000007-%08d-%08d.sys" % (first, last)
            self.assertEqual(channels.check(named, channel_file(7, first, last)),
                             ["%s: versions %d-%d, the last must be above the first" % (named, first, last)])
        self.assertIsNone(channels.NAME.match("C-7-1-2.sys"))


if __name__ == "__main__":
    unittest.main()
