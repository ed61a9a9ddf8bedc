"""The stand-in's inventory records of the host-state sync's events and the
request for a source's entity state."""

import json
import os
import tempfile
import unittest

from .. import inventory, link, store


class InventoryRecordsTest(unittest.TestCase):
    def test_header_batch_and_state_become_records_and_others_do_not(self):
        events = [
            {"event": "EntityBatchHeader", "conn": 1,
             "fields": {"InventorySource": 0, "EntityBatchId": 10, "BatchType": 3, "BatchCount": 2,
                        "ReferenceBatchId": 9, "HostStateHash": "ab" * 32}},
            {"event": "EntityBatch", "conn": 1,
             "fields": {"InventorySource": 0, "EntityBatchId": 10, "BatchType": 3, "BatchNumber": 2,
                        "BatchCount": 2}},
            {"event": "SystemStateEvent", "conn": 1,
             "fields": {"InventorySource": 0, "EntityBatchId": 10, "ScanResultCode": 0, "EvaluationLog": ""}},
            {"event": "ProcessExecuted", "conn": 1, "fields": {"InventorySource": 0}},
        ]
        records = inventory.records_of(events)
        self.assertEqual([r["kind"] for r in records], ["EntityBatchHeader", "EntityBatch", "SystemStateEvent"])
        header, batch, state = records
        self.assertEqual((header["batch_id"], header["type_name"], header["reference"]), (10, "CloudFull", 9))
        self.assertNotIn("previous", header)  # a full dispatch carries no previous hash
        self.assertEqual((batch["number"], batch["batches"]), (2, 2))
        self.assertEqual(state["scan_result"], 0)
        self.assertEqual(inventory.describe(batch), "source=0 BatchId=10 CloudFull batch 2/2")

    def test_the_link_keeps_the_dispatches_in_inventory_jsonl(self):
        with tempfile.TemporaryDirectory() as folder:
            records = store.Store(folder)
            service = link.LinkService(records, None)
            lines = store.lines_of(1.0, [
                {"conn": 1, "event": "ProcessExecuted", "fields": {"InventorySource": 0}},
                {"conn": 1, "event": "SystemStateEvent",
                 "fields": {"InventorySource": 0, "EntityBatchId": 4, "ScanResultCode": 0}},
            ])
            service._keep_inventory(lines, None)
            records.close()
            with open(os.path.join(folder, "inventory.jsonl"), encoding="utf-8") as f:
                kept = [json.loads(line) for line in f]
        self.assertEqual([(r["kind"], r["batch_id"], r["scan_result"]) for r in kept], [("SystemStateEvent", 4, 0)])

    def test_the_store_refuses_records_it_keeps_no_file_for(self):
        with self.assertRaises(ValueError):
            store.Store(None).append("inventories", {})

    def test_request_names_the_source_type_and_reference(self):
        request = inventory.entity_request(2, reference=9)
        self.assertEqual(request["event"], "GlintwardEntityRequest")
        self.assertEqual(request["fields"], {"InventorySource": 2, "BatchType": 3, "ReferenceBatchId": 9})
        self.assertNotIn("ReferenceBatchId", inventory.entity_request(0, 1)["fields"])
        with self.assertRaises(ValueError):
            inventory.entity_request(0, 7)


if __name__ == "__main__":
    unittest.main()
