"""The stand-in's second process for event records: it decodes the messages
of a batch of events and makes their JSON lines, so that the link's own
process only receives, stores and acknowledges.

    python3 -m sim.cloud.decoder MANIFEST

Requests and answers are pickled, each behind its big-endian u32 length,
on stdin and stdout; the process ends when stdin does. A request is
(batch id, time, want fields, [(conn, agent, txid, event id, message, dup,
differs)]), its answer (batch id, lines, error count, fields of the first
record when wanted or None), in the order of the requests.
"""

import pickle
import struct
import sys

from . import codec as codec_module
from . import store as store_module

_LENGTH = struct.Struct(">I")


def records_of(manifest, batch):
    """The stored records of (conn, agent, txid, event id, message, dup,
    differs), as LinkService makes them one by one, and their error count."""
    records = []
    errors = 0
    for conn, agent, txid, event_id, message, dup, differs in batch:
        fields = None
        error = None
        if manifest is None:
            name = None
            error = "no manifest"
        else:
            name = manifest.event_name(event_id)
            try:
                fields = manifest.decode(event_id, message)
            except codec_module.CodecError as failure:
                error = str(failure)
        record = {"conn": conn, "agent": agent, "txid": "0x%016x" % txid, "event_id": "0x%08X" % event_id,
                  "event": name, "fields": fields, "dup": dup, "error": error}
        if differs:
            record["differs"] = True
        if error:
            errors += 1
            record["message"] = message.hex()
        records.append(record)
    return records, errors


def _read_exactly(stream, count):
    data = stream.read(count)
    return data if data is not None and len(data) == count else None


def main():
    manifest = codec_module.Manifest.load(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1] else None
    source, sink = sys.stdin.buffer, sys.stdout.buffer
    while True:
        head = _read_exactly(source, _LENGTH.size)
        if head is None:
            return 0
        body = _read_exactly(source, _LENGTH.unpack(head)[0])
        if body is None:
            return 0
        batch_id, now, want_fields, batch = pickle.loads(body)
        records, errors = records_of(manifest, batch)
        lines = store_module.lines_of(now, records)
        answer = pickle.dumps((batch_id, lines, errors, records[0]["fields"] if want_fields and records else None),
                              pickle.HIGHEST_PROTOCOL)
        sink.write(_LENGTH.pack(len(answer)) + answer)
        sink.flush()


if __name__ == "__main__":
    sys.exit(main())
