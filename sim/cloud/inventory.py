"""The inventory host-state sync as the stand-in keeps it: one record per
batch header, batch and system-state report (in inventory.jsonl beside
events.jsonl), and the cloud's request for a source's entity state
(GlintwardEntityRequest, event 1599) for the control socket.

A record names the source, the BatchId, the batch type and the host-state
hashes, so that a test or a reader follows each source's dispatches without
decoding events again.
"""

HEADER = "EntityBatchHeader"
BATCH = "EntityBatch"
SYSTEM_STATE = "SystemStateEvent"
REQUEST = "GlintwardEntityRequest"
NAMES = (HEADER, BATCH, SYSTEM_STATE)

# EntityBatchType.
BATCH_TYPES = {0: "Incremental", 1: "Full", 2: "CloudIncremental", 3: "CloudFull", 4: "ScanFailure",
               5: "Unspecified"}

_COMMON = (("source", "InventorySource"), ("batch_id", "EntityBatchId"), ("channel", "InventoryChannelVersion"),
           ("ruleset", "RulesetVersion"))
_BY_KIND = {
    HEADER: (("type", "BatchType"), ("batches", "BatchCount"), ("reference", "ReferenceBatchId"),
             ("hash", "HostStateHash"), ("previous", "CommittedHostStateHash"), ("request", "RequestId")),
    BATCH: (("type", "BatchType"), ("batches", "BatchCount"), ("number", "BatchNumber")),
    SYSTEM_STATE: (("scan_result", "ScanResultCode"), ("log", "EvaluationLog"), ("duration", "ScanDuration"),
                   ("committed", "CommittedHostStateHash")),
}


def record_of(event):
    """The inventory record of a stored event record ({"event", "fields",
    "conn", ...}), or None for any other event."""
    name = event.get("event") or event.get("name")
    if name not in NAMES:
        return None
    fields = event.get("fields") or {}
    record = {"kind": name, "conn": event.get("conn")}
    for key, field in _COMMON + _BY_KIND[name]:
        if field in fields:
            record[key] = fields[field]
    if "type" in record:
        record["type_name"] = BATCH_TYPES.get(record["type"], "?")
    return record


def records_of(events):
    return [record for record in (record_of(event) for event in events) if record is not None]


def describe(record):
    """One [cloud] line's text for an inventory record."""
    if record["kind"] == SYSTEM_STATE:
        return "source=%s BatchId=%s scan=%s" % (record.get("source"), record.get("batch_id"),
                                                 record.get("scan_result"))
    text = "source=%s BatchId=%s %s" % (record.get("source"), record.get("batch_id"), record.get("type_name"))
    if record["kind"] == BATCH:
        return text + " batch %s/%s" % (record.get("number"), record.get("batches"))
    return text + " batches=%s" % record.get("batches")


def entity_request(source, batch_type=3, reference=None):
    """The send_event request of GlintwardEntityRequest for a source: the
    batch type (3, CloudFull, by default) and the cloud's reference BatchId
    when given; the link adds a fresh RequestId."""
    if not 0 <= int(source) <= 0xFFFFFFFF or int(batch_type) not in BATCH_TYPES:
        raise ValueError("source is a u32 and the batch type 0 to 5")
    fields = {"InventorySource": int(source), "BatchType": int(batch_type)}
    if reference is not None:
        fields["ReferenceBatchId"] = int(reference)
    return {"command": "send_event", "event": REQUEST, "fields": fields}
