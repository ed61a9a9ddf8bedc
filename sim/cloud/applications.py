"""The application inventory as the stand-in sees it: the start and stop
requests it sends (ApplicationInventoryStart with its start data and an
optional request id, ApplicationInventoryStop), and the application events
(ApplicationInventoryRecord) of events.jsonl grouped into their batches,
checked for their numbering, and folded into the host's package set.

A batch is the events of one batch time: a full enumeration (operation 1,
each with the request id of its start when there was one) or a change
(removed records, operation 2, numbered before the added ones, 3). Sequence
numbers run from 1 to the batch's total."""

import json

START = "ApplicationInventoryStart"
STOP = "ApplicationInventoryStop"
RECORD = "ApplicationInventoryRecord"
OPERATIONS = {1: "installed", 2: "removed", 3: "added"}
PROVIDERS = {1: "rpm", 2: "dpkg"}


def start(request_id=None, start_data="01"):
    """The send_event request of a start; the request id as hex."""
    fields = {"ApplicationInventoryStartData": start_data}
    if request_id is not None:
        value = bytes.fromhex(request_id)
        if not value:
            raise ValueError("a request id is at least one byte of hex")
        fields["RequestId"] = value.hex()
    return {"command": "send_event", "event": START, "fields": fields}


def stop():
    return {"command": "send_event", "event": STOP, "fields": {}}


def read_records(path):
    """The application events of an events.jsonl file, in stored order
    (repeated transmissions left out)."""
    records = []
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            if RECORD not in line:
                continue
            record = json.loads(line)
            if record.get("event") == RECORD and not record.get("dup"):
                records.append(record.get("fields") or {})
    return records


def _key(fields):
    return (PROVIDERS.get(fields.get("ApplicationProviderId"), fields.get("ApplicationProviderId")),
            fields.get("ApplicationName"), fields.get("ApplicationVersion"), fields.get("ApplicationArchitecture"))


def batches(records):
    """Batches in order of their first event: {time, request_id, total,
    operations, packages: [(operation, key)], complete}; complete when the
    sequence numbers are exactly 1..total."""
    found = {}
    for fields in records:
        time = fields.get("BatchTime")
        batch = found.setdefault(time, {"time": time, "request_id": fields.get("RequestId"),
                                        "total": fields.get("BatchCount"), "sequence": [],
                                        "packages": []})
        batch["sequence"].append(fields.get("BatchNumber"))
        batch["packages"].append((fields.get("ApplicationOperation"), _key(fields)))
    result = []
    for batch in found.values():
        total = batch["total"] or 0
        batch["complete"] = sorted(batch["sequence"]) == list(range(1, total + 1))
        batch["operations"] = sorted({operation for operation, _ in batch["packages"]})
        result.append(batch)
    return result


def package_set(records):
    """The host's packages after the last full batch and the changes after
    it: a set of (provider, name, version, architecture)."""
    packages = set()
    for batch in batches(records):
        if 1 in batch["operations"]:
            packages = {key for operation, key in batch["packages"] if operation == 1}
            continue
        for operation, key in batch["packages"]:
            if operation == 2:
                packages.discard(key)
            elif operation == 3:
                packages.add(key)
    return packages


def describe(batch):
    kinds = "+".join(OPERATIONS.get(operation, str(operation)) for operation in batch["operations"])
    return "batch %s: %d of %s events (%s)%s%s" % (
        batch["time"], len(batch["packages"]), batch["total"], kinds,
        " request %s" % batch["request_id"] if batch["request_id"] else "",
        "" if batch["complete"] else ", NUMBERING BROKEN")
