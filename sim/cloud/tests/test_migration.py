"""The host migration commands against ConfigZero's manifest from the build:
each request encodes as the event the sensor routes to its migration actor,
and the cut-over offers only a plain file of the files folder."""

import os
import shutil
import tempfile
import unittest

from . import support
from .. import codec, migration

BUILD = os.environ.get("STANDIN_BUILD", os.path.join(support.ROOT, "build"))
MANIFEST = os.path.join(BUILD, "core", "config", "configzero.manifest.json")
CID = "c1" * 16
AID = "a1" * 16


class MigrationCommandTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(MANIFEST):
            raise unittest.SkipTest("ConfigZero's manifest is missing in %s (the build writes it)" % MANIFEST)
        self.manifest = codec.Manifest.load(MANIFEST)
        self.files = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.files)

    def encodes(self, request):
        entry = self.manifest.event(request["event"])
        self.assertTrue(self.manifest.encode(entry["id"], request["fields"]))
        return entry

    def test_requests_encode_as_the_routed_events(self):
        cases = [
            (migration.migrate("Test-1", CID, AID), 0x31800CBB),
            (migration.cancel("Test-1"), 0x31800CBC),
            (migration.acknowledge("Test-1"), 0x31800CBE),
        ]
        for request, event_id in cases:
            with self.subTest(event=request["event"]):
                self.assertEqual(self.encodes(request)["id"], event_id)
        with self.assertRaises(ValueError):
            migration.migrate("Test-1", "c1" * 15, AID)

    def test_cut_over_offers_only_a_plain_file_of_the_folder(self):
        with open(os.path.join(self.files, "cutover.manifest"), "wb") as handle:
            handle.write(b"manifest")
        request = migration.cut_over(self.files, "cutover.manifest", 28443)
        self.assertEqual(request["fields"]["64"], 0x31000CC0)
        self.assertEqual(request["fields"]["59"], "/cutover.manifest")
        self.encodes(request)
        update = migration.offer_update(self.files, "cutover.manifest", 28443)
        self.assertEqual(update["fields"]["64"], 0x310000B8)
        self.encodes(update)
        os.symlink("/etc/passwd", os.path.join(self.files, "link"))
        for name in ("../cutover.manifest", "/etc/passwd", "..", "missing", "link", ""):
            with self.subTest(name=name), self.assertRaises(ValueError):
                migration.cut_over(self.files, name, 28443)

    def test_staged_channel_goes_below_the_staging_directory(self):
        name = "C-00000012-00000000-00000004.sys"
        with open(os.path.join(self.files, name), "wb") as handle:
            handle.write(b"channel")
        request = migration.stage_channel(self.files, "Test-1", name, 28443)
        self.assertEqual(request["fields"]["15"], "HM-Test-1/" + name)
        self.assertEqual(request["fields"]["64"], 0x31000CC3)
        self.encodes(request)
        for bad in ("../" + name, "notes", ""):
            with self.subTest(name=bad), self.assertRaises(ValueError):
                migration.stage_channel(self.files, "Test-1", bad, 28443)


if __name__ == "__main__":
    unittest.main()
