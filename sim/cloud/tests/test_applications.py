"""The stand-in's view of the application inventory: batches by batch time,
their numbering, and the package set after a full batch and changes."""

import json
import os
import tempfile
import unittest

from .. import applications


def event(name, version, operation, sequence, total, time, provider=2, request_id=None):
    fields = {"ApplicationProviderId": provider, "ApplicationOperation": operation, "ApplicationName": name,
              "ApplicationVersion": version, "ApplicationArchitecture": "amd64", "BatchNumber": sequence,
              "BatchCount": total, "BatchTime": time}
    if request_id:
        fields["RequestId"] = request_id
    return {"event": applications.RECORD, "fields": fields}


class ApplicationBatchesTest(unittest.TestCase):
    def setUp(self):
        self.records = [
            event("a", "1", 1, 1, 3, 100, request_id="aa"), event("b", "1", 1, 2, 3, 100, request_id="aa"),
            event("r", "1", 1, 3, 3, 100, provider=1, request_id="aa"),
            event("a", "1", 2, 1, 2, 200), event("a", "2", 3, 2, 2, 200),
        ]

    def test_batches_their_numbering_and_the_package_set(self):
        found = applications.batches([r["fields"] for r in self.records])
        self.assertEqual([b["time"] for b in found], [100, 200])
        self.assertTrue(all(b["complete"] for b in found))
        self.assertEqual(found[0]["request_id"], "aa")
        self.assertEqual(found[1]["operations"], [2, 3])
        self.assertIn("installed", applications.describe(found[0]))
        self.assertEqual(applications.package_set([r["fields"] for r in self.records]),
                         {("dpkg", "a", "2", "amd64"), ("dpkg", "b", "1", "amd64"), ("rpm", "r", "1", "amd64")})

    def test_broken_numbering_is_shown(self):
        broken = [r["fields"] for r in self.records[:2]]
        found = applications.batches(broken)
        self.assertFalse(found[0]["complete"])
        self.assertIn("NUMBERING BROKEN", applications.describe(found[0]))

    def test_records_are_read_from_the_store_without_repeats(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "events.jsonl")
            with open(path, "w", encoding="utf-8") as out:
                for record in self.records + [dict(self.records[0], dup=True), {"event": "Other", "fields": {}}]:
                    out.write(json.dumps(record) + "\n")
            self.assertEqual(len(applications.read_records(path)), len(self.records))

    def test_start_and_stop_requests(self):
        self.assertEqual(applications.start("00ff")["fields"], {"ApplicationInventoryStartData": "01",
                                                                "RequestId": "00ff"})
        self.assertNotIn("RequestId", applications.start()["fields"])
        self.assertEqual(applications.stop()["event"], applications.STOP)
        with self.assertRaises(ValueError):
            applications.start("")


if __name__ == "__main__":
    unittest.main()
