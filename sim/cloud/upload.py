"""The large-file upload service of the stand-in, from the byte tables
(big-endian except the payload's CRC-32), independently of the sensor's code.

    header    u16 kind, u16 version 1, u32 total length
    3E01 hello            44: customer id, agent id, u32 8
    3E02 hello answer      8: the header alone
    3E03 upload request   58 + n: sha256, stream, flags, size, u16 attempt, 4 zero, path
    3E04 accepted         28: u64 upload id, stream, kept value, flags
    3E05 retry            16: stream, delay
    3E06 unneeded         16: stream, reason
    3E07 payload          29 + size (+ 4): upload id, stream, flags, size, u8 crc flag,
                          content, CRC-32 little-endian
    3E08 payload result   16: stream, result (0 stored)

A request is answered Unneeded when uploads/<sha256> exists, else Retry or
Accepted as the policy says (the flags echoed unless the policy alters
them). A payload is written to a temporary file and renamed to
uploads/<sha256> only when its size, CRC-32 and SHA-256 are right. The
sensor's path is only recorded; no file is ever named after it. Answers
are written as soon as they are due, also while a payload is arriving.

A stored file that is a collection's or a query's results file (a 40-byte
little-endian header: u32 magic 0xA702B22A or 0xD709EE34, u16 version 1,
u16 header size 40, u64 kind 1 or 2, 16-byte request id, u64 creation time
in 100 ns since 1601; then one zlib stream) is decoded into a record of
uploads.jsonl: the header's fields, the decoded size and SHA-256 and the
first bytes of the results. A network scan's upload file (sections of a
44-byte little-endian header: u8 version 2, u16 header size 44, u8 flags,
7 zero bytes, 16-byte request id, u64 creation time in ms since 1970, u8
kind 0 result or 1 log, u64 end offset; then the section's bytes, each
section ending where the next begins and the last at the file's end) is
recorded with its sections and the first bytes of its result file.

Policy (set_upload_policy): hello "ok" | "extra" (9 bytes) | "bad_kind";
answer "accept" | "retry" | "silent"; retry_delay N; flags "echo" |
{"xor": N}; alter_connections N (flags altered on the first N connections
only, all when absent); delays {sha256: seconds} before a request's answer.
"""

import asyncio
import hashlib
import os
import struct
import tempfile
import zlib

HELLO, HELLO_ANSWER, REQUEST, ACCEPTED, RETRY, UNNEEDED, PAYLOAD, RESULT = range(0x3E01, 0x3E09)
VERSION = 1
HELLO_LENGTH = 44
REQUEST_FIXED = 58
PAYLOAD_HEADER = 29
READ_PIECE = 65536
REASON_PRESENT = 1
RESULT_STORED, RESULT_BAD_SIZE, RESULT_BAD_CRC, RESULT_BAD_DIGEST = 0, 1, 2, 3
MAX_PATH = 65536
RESULTS_HEADER = struct.Struct("<IHHQ16sQ")
RESULTS_MAGICS = {0xA702B22A: 1, 0xD709EE34: 2}
RESULTS_LIMIT = 256 << 20
RESULTS_PREVIEW = 512
SCAN_SECTION = struct.Struct("<BHB7s16sQBQ")
SCAN_VERSION = 2
SCAN_PROTECTED = 2


def request_id_text(raw):
    """The braced, lower-case, hyphenated text of a 16-byte request id."""
    h = raw.hex()
    return "{%s-%s-%s-%s-%s}" % (h[0:8], h[8:12], h[12:16], h[16:20], h[20:32])


def decode_results_file(data, limit=RESULTS_LIMIT):
    """The fields of a results upload file, or None when data is not one (a
    wrong header, a stream that is damaged, cut, followed by other bytes or
    larger than limit once inflated)."""
    if len(data) < RESULTS_HEADER.size:
        return None
    magic, version, header_size, kind, request_id, created = RESULTS_HEADER.unpack_from(data)
    if RESULTS_MAGICS.get(magic) != kind or version != 1 or header_size != RESULTS_HEADER.size:
        return None
    inflater = zlib.decompressobj()
    try:
        results = inflater.decompress(data[RESULTS_HEADER.size:], limit + 1)
    except zlib.error:
        return None
    if not inflater.eof or inflater.unused_data or inflater.unconsumed_tail or len(results) > limit:
        return None
    return {"magic": "0x%08X" % magic, "kind": kind, "request_id": request_id_text(request_id), "created": created,
            "results_size": len(results), "results_sha256": hashlib.sha256(results).hexdigest(),
            "results_head": results[:RESULTS_PREVIEW].decode("utf-8", "replace")}


def decode_scan_upload(data):
    """The sections of a network scan's upload file, or None when data is not
    one (a wrong header, a section that does not end after its header or past
    the file, sections of two request ids, bytes after the last)."""
    sections = []
    offset = 0
    request_id = created = None
    while offset < len(data):
        if len(data) - offset < SCAN_SECTION.size:
            return None
        version, size, flags, zero, raw_id, stamp, kind, end = SCAN_SECTION.unpack_from(data, offset)
        if (version != SCAN_VERSION or size != SCAN_SECTION.size or flags not in (0, SCAN_PROTECTED)
                or zero != bytes(7) or kind not in (0, 1) or end <= offset + size or end > len(data)
                or (request_id is not None and raw_id != request_id)):
            return None
        request_id, created = raw_id, stamp
        body = data[offset + size:end]
        sections.append({"kind": kind, "protected": flags == SCAN_PROTECTED, "size": len(body),
                         "head": body[:RESULTS_PREVIEW].decode("utf-8", "replace")})
        offset = end
    if not sections:
        return None
    return {"kind": "network_scan", "request_id": request_id_text(request_id), "created_ms": created,
            "sections": sections}


def header(kind, length):
    return struct.pack(">HHI", kind, VERSION, length)


def hello_answer():
    return header(HELLO_ANSWER, 8)


def accepted(upload_id, stream, kept, flags):
    return header(ACCEPTED, 28) + struct.pack(">QIII", upload_id, stream, kept, flags)


def retry(stream, delay):
    return header(RETRY, 16) + struct.pack(">II", stream, delay)


def unneeded(stream, reason):
    return header(UNNEEDED, 16) + struct.pack(">II", stream, reason)


def result(stream, value):
    return header(RESULT, 16) + struct.pack(">II", stream, value)


def parse_request(body):
    """The fields of a request's bytes after the header."""
    if len(body) < REQUEST_FIXED - 8:
        raise ValueError("request shorter than 58 bytes")
    digest = body[0:32]
    stream, flags, size, attempt, zero = struct.unpack(">IIIHI", body[32:50])
    path = body[50:].decode("utf-8", errors="replace")
    return {"sha256": digest.hex(), "stream": stream, "flags": flags, "size": size,
            "attempt": attempt, "zero": zero, "path": path}


def parse_payload_header(body):
    upload_id, stream, flags, size, crc_flag = struct.unpack(">QIIIB", body[:21])
    return {"upload_id": upload_id, "stream": stream, "flags": flags, "size": size, "crc_flag": crc_flag}


class UploadService:
    def __init__(self, folder, notify=None, random=os.urandom, store=None):
        self.folder = folder
        self.store = store
        os.makedirs(folder, exist_ok=True)
        self.notify = notify or (lambda *_args, **_kw: None)
        self.random = random
        self.policy = {}
        self.set_policy()
        self.connections = 0
        self.counts = {"hellos": 0, "requests": 0, "stored": 0, "refused": 0}

    def set_policy(self, hello="ok", answer="accept", retry_delay=30, flags="echo", alter_connections=None,
                   delays=None):
        if hello not in ("ok", "extra", "bad_kind"):
            raise ValueError("unknown hello policy %r" % hello)
        if answer not in ("accept", "retry", "silent"):
            raise ValueError("unknown answer policy %r" % answer)
        if flags != "echo" and not (isinstance(flags, dict) and "xor" in flags):
            raise ValueError("flags is \"echo\" or {\"xor\": N}")
        self.policy = {"hello": hello, "answer": answer, "retry_delay": int(retry_delay), "flags": flags,
                       "alter_connections": alter_connections, "delays": dict(delays or {})}

    def stored_path(self, sha256_hex):
        # Only a digest names a stored file; anything else is refused.
        if len(sha256_hex) != 64 or any(c not in "0123456789abcdef" for c in sha256_hex):
            raise ValueError("not a SHA-256 in hex")
        return os.path.join(self.folder, sha256_hex)

    async def serve(self, reader, writer, head, info):
        """One connection whose first two bytes (head) were read."""
        self.connections += 1
        number = self.connections
        rest = await reader.readexactly(HELLO_LENGTH - 2)
        kind, version, length = struct.unpack(">HHI", head + rest[:6])
        if kind != HELLO or version != VERSION or length != HELLO_LENGTH:
            self.notify("upload_error", conn=number, reason="bad hello")
            return "bad hello"
        self.counts["hellos"] += 1
        self.notify("upload_hello", conn=number, **info)
        hello = self.policy["hello"]
        if hello == "extra":
            writer.write(hello_answer() + b"\0")
        elif hello == "bad_kind":
            writer.write(header(RESULT, 8))
        else:
            writer.write(hello_answer())
        await writer.drain()
        streams = {}
        pending = set()
        try:
            while True:
                try:
                    head = await reader.readexactly(8)
                except asyncio.IncompleteReadError:
                    return "closed"
                kind, version, length = struct.unpack(">HHI", head)
                if version != VERSION:
                    self.notify("upload_error", conn=number, reason="version %d" % version)
                    return "bad version"
                if kind == REQUEST:
                    if length < REQUEST_FIXED or length > REQUEST_FIXED + MAX_PATH:
                        self.notify("upload_error", conn=number, reason="request length %d" % length)
                        return "bad request"
                    request = parse_request(await reader.readexactly(length - 8))
                    self.counts["requests"] += 1
                    self.notify("upload_request", conn=number, **request)
                    task = asyncio.create_task(self._answer(number, writer, request, streams))
                    pending.add(task)
                    task.add_done_callback(pending.discard)
                elif kind == PAYLOAD:
                    body = await reader.readexactly(PAYLOAD_HEADER - 8)
                    fields = parse_payload_header(body)
                    await self._payload(number, reader, writer, length, fields, streams)
                else:
                    self.notify("upload_error", conn=number, reason="kind 0x%04X" % kind)
                    return "bad kind"
        finally:
            for task in list(pending):
                task.cancel()

    async def _answer(self, number, writer, request, streams):
        delay = self.policy["delays"].get(request["sha256"])
        if delay:
            await asyncio.sleep(float(delay))
        stream = request["stream"]
        if os.path.exists(self.stored_path(request["sha256"])):
            message, answer = unneeded(stream, REASON_PRESENT), "unneeded"
        elif self.policy["answer"] == "silent":
            self.notify("upload_answer", conn=number, stream=stream, answer="silent")
            return
        elif self.policy["answer"] == "retry":
            message, answer = retry(stream, self.policy["retry_delay"]), "retry"
        else:
            flags = request["flags"]
            alter = self.policy["flags"]
            limit = self.policy["alter_connections"]
            if alter != "echo" and (limit is None or number <= int(limit)):
                flags ^= int(alter["xor"])
            upload_id = int.from_bytes(self.random(8), "big") & 0x7FFFFFFFFFFFFFFF
            streams[stream] = {"sha256": request["sha256"], "size": request["size"], "upload_id": upload_id,
                               "path": request["path"]}
            message, answer = accepted(upload_id, stream, 0x5EED, flags), "accepted"
            self.notify("upload_answer", conn=number, stream=stream, answer=answer, flags=flags,
                        upload_id=upload_id)
        if answer != "accepted":
            self.notify("upload_answer", conn=number, stream=stream, answer=answer)
        try:
            writer.write(message)
            await writer.drain()
        except (ConnectionError, RuntimeError):
            pass

    async def _payload(self, number, reader, writer, length, fields, streams):
        stream = fields["stream"]
        size = fields["size"]
        expected = PAYLOAD_HEADER + size + (4 if fields["crc_flag"] else 0)
        known = streams.pop(stream, None)
        digest = hashlib.sha256()
        crc = 0
        fd, temporary = tempfile.mkstemp(prefix=".part-", dir=self.folder)
        received = 0
        try:
            with os.fdopen(fd, "wb") as out:
                while received < size:
                    piece = await reader.read(min(READ_PIECE, size - received))
                    if not piece:
                        raise asyncio.IncompleteReadError(b"", size - received)
                    out.write(piece)
                    digest.update(piece)
                    crc = zlib.crc32(piece, crc)
                    received += len(piece)
                trailer = await reader.readexactly(4) if fields["crc_flag"] else None
            self.notify("upload_payload_end", conn=number, stream=stream, size=size)
            outcome = RESULT_STORED
            if known is None or length != expected or size != known["size"]:
                outcome = RESULT_BAD_SIZE
            elif trailer is None or struct.unpack("<I", trailer)[0] != crc:
                outcome = RESULT_BAD_CRC
            elif digest.hexdigest() != known["sha256"]:
                outcome = RESULT_BAD_DIGEST
            if outcome == RESULT_STORED:
                os.replace(temporary, self.stored_path(known["sha256"]))
                self.counts["stored"] += 1
                self._record_results(known["sha256"], size)
                self.notify("upload_stored", conn=number, stream=stream, sha256=known["sha256"], size=size,
                            crc=crc)
            else:
                self.counts["refused"] += 1
                os.unlink(temporary)
                self.notify("upload_refused", conn=number, stream=stream, result=outcome)
            writer.write(result(stream, outcome))
            await writer.drain()
        finally:
            if os.path.exists(temporary):
                os.unlink(temporary)

    def _record_results(self, sha256_hex, size):
        """A stored results file's decoded record in uploads.jsonl."""
        if self.store is None:
            return
        with open(self.stored_path(sha256_hex), "rb") as f:
            data = f.read()
        decoded = decode_results_file(data) or decode_scan_upload(data)
        if decoded is not None:
            record = self.store.append("uploads", {"sha256": sha256_hex, "size": size, **decoded})
            self.notify("upload_results", **{k: v for k, v in record.items() if k not in ("results_head", "sections")})
