"""The upload service against a scripted client in the sensor's place: the
hello answer, Accepted with the flags echoed or altered, Retry, Unneeded for
a stored digest, the size, CRC-32 and SHA-256 checks before the rename, a
delayed answer arriving while a payload is sent, silence, and paths that are
never used as names."""

import hashlib
import json
import os
import shutil
import struct
import tempfile
import unittest
import zlib

from . import support
from .. import upload

HELLO = struct.pack(">HHI", 0x3E01, 1, 44) + bytes(16) + bytes(range(16)) + struct.pack(">I", 8)


def request(data, stream, flags=0, attempt=1, path="/tmp/report.bin", digest=None, size=None):
    name = path.encode()
    digest = digest if digest is not None else hashlib.sha256(data).digest()
    size = len(data) if size is None else size
    return (struct.pack(">HHI", 0x3E03, 1, 58 + len(name)) + digest +
            struct.pack(">IIIHI", stream, flags, size, attempt, 0) + name)


def payload(data, upload_id, stream, flags=0, crc=None):
    crc = zlib.crc32(data) if crc is None else crc
    return (struct.pack(">HHIQIIIB", 0x3E07, 1, 29 + len(data) + 4, upload_id, stream, flags, len(data), 1) +
            data + struct.pack("<I", crc))


class UploadTest(unittest.TestCase):
    def setUp(self):
        support.need_pki(self)
        self.folder = tempfile.mkdtemp(prefix="standin-upload-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.cloud = support.StandIn(self.folder)
        self.addCleanup(self.cloud.close)
        self.uploads = os.path.join(self.cloud.data, "uploads")

    def connect(self, **policy):
        if policy:
            self.assertTrue(self.cloud.command(command="set_upload_policy", **policy)["ok"])
        client = support.Client(self.cloud.port)
        self.addCleanup(client.close)
        client.send(HELLO)
        return client

    def answer(self, client):
        head = client.recv_exact(8)
        kind, version, length = struct.unpack(">HHI", head)
        self.assertEqual(version, 1)
        return kind, head + client.recv_exact(length - 8)

    def test_hello_answers(self):
        for policy, expected in (("ok", struct.pack(">HHI", 0x3E02, 1, 8)),
                                 ("extra", struct.pack(">HHI", 0x3E02, 1, 8) + b"\0")):
            with self.subTest(policy=policy):
                client = self.connect(hello=policy)
                self.assertEqual(client.recv_exact(len(expected)), expected)
                client.close()

    def test_accepted_file_is_stored_after_its_checks(self):
        data = os.urandom(200000)
        client = self.connect()
        client.recv_exact(8)
        client.send(request(data, 7, flags=13, path="../../etc/evil"))
        kind, message = self.answer(client)
        self.assertEqual(kind, 0x3E04)
        upload_id, stream, _kept, flags = struct.unpack(">QIII", message[8:])
        self.assertEqual((stream, flags), (7, 13))
        client.send(payload(data, upload_id, 7, flags))
        kind, message = self.answer(client)
        self.assertEqual((kind, struct.unpack(">II", message[8:])), (0x3E08, (7, 0)))
        digest = hashlib.sha256(data).hexdigest()
        with open(os.path.join(self.uploads, digest), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(sorted(os.listdir(self.uploads)), [digest])  # the path named nothing
        # The same digest again is unneeded.
        client.send(request(data, 8))
        kind, message = self.answer(client)
        self.assertEqual((kind, struct.unpack(">II", message[8:])), (0x3E06, (8, upload.REASON_PRESENT)))

    def test_bad_payloads_are_refused_and_not_stored(self):
        data = b"content of a report"
        cases = (("crc", upload.RESULT_BAD_CRC, None), ("digest", upload.RESULT_BAD_DIGEST, bytes(32)))
        for name, expected, digest in cases:
            with self.subTest(name=name):
                client = self.connect()
                client.recv_exact(8)
                client.send(request(data, 1, digest=digest))
                _kind, message = self.answer(client)
                upload_id = struct.unpack(">Q", message[8:16])[0]
                client.send(payload(data, upload_id, 1, crc=1 if name == "crc" else None))
                kind, message = self.answer(client)
                self.assertEqual((kind, struct.unpack(">II", message[8:])), (0x3E08, (1, expected)))
                self.assertEqual(os.listdir(self.uploads), [])
                client.close()

    def test_retry_altered_flags_and_silence(self):
        client = self.connect(answer="retry", retry_delay=30)
        client.recv_exact(8)
        client.send(request(b"x", 3))
        kind, message = self.answer(client)
        self.assertEqual((kind, struct.unpack(">II", message[8:])), (0x3E05, (3, 30)))
        client.close()
        client = self.connect(answer="accept", flags={"xor": 4})
        client.recv_exact(8)
        client.send(request(b"x", 4, flags=13))
        kind, message = self.answer(client)
        self.assertEqual((kind, struct.unpack(">I", message[24:])[0]), (0x3E04, 9))
        client.close()
        client = self.connect(answer="silent", flags="echo")
        client.recv_exact(8)
        client.send(request(b"x", 5))
        self.cloud.wait_for(lambda n: n["event"] == "upload_answer" and n.get("answer") == "silent")
        client.sock.settimeout(0.5)
        with self.assertRaises(OSError):
            client.recv_exact(1)

    def test_a_delayed_answer_arrives_while_a_payload_is_sent(self):
        big = os.urandom(4 << 20)
        small = b"small file"
        client = self.connect(delays={hashlib.sha256(small).hexdigest(): 0.2})
        client.recv_exact(8)
        client.send(request(big, 1))
        _kind, message = self.answer(client)
        upload_id = struct.unpack(">Q", message[8:16])[0]
        client.send(request(small, 2))
        whole = payload(big, upload_id, 1)
        client.send(whole[:1 << 20])
        self.cloud.wait_for(lambda n: n["event"] == "upload_answer" and n.get("stream") == 2)
        kind, message = self.answer(client)  # the second stream's answer, mid-payload
        self.assertEqual((kind, struct.unpack(">I", message[16:20])[0]), (0x3E04, 2))
        client.send(whole[1 << 20:])
        kind, message = self.answer(client)
        self.assertEqual((kind, struct.unpack(">II", message[8:])), (0x3E08, (1, 0)))

    def test_results_files_are_decoded_into_uploads_jsonl(self):
        results = b'[{"name":"sshd"}]\n' * 100
        request_id = bytes(range(0x10, 0x20))
        data = struct.pack("<IHHQ16sQ", 0xD709EE34, 1, 40, 2, request_id, 133480000000000000) + zlib.compress(results)
        client = self.connect()
        client.recv_exact(8)
        client.send(request(data, 3, path="/opt/Velmonquist/Morvikon/results/x.upload"))
        kind, message = self.answer(client)
        self.assertEqual(kind, 0x3E04)
        upload_id = struct.unpack(">Q", message[8:16])[0]
        client.send(payload(data, upload_id, 3))
        self.assertEqual(self.answer(client)[0], 0x3E08)
        with open(os.path.join(self.cloud.data, "uploads.jsonl")) as f:
            records = [json.loads(line) for line in f]
        self.assertEqual(len(records), 1)
        record = records[0]
        self.assertEqual(record["magic"], "0xD709EE34")
        self.assertEqual(record["kind"], 2)
        self.assertEqual(record["request_id"], "{10111213-1415-1617-1819-1a1b1c1d1e1f}")
        self.assertEqual(record["created"], 133480000000000000)
        self.assertEqual(record["results_size"], len(results))
        self.assertEqual(record["results_sha256"], hashlib.sha256(results).hexdigest())
        self.assertTrue(record["results_head"].startswith('[{"name":"sshd"}]'))

    def test_results_decoding_refuses_other_files(self):
        header = struct.pack("<IHHQ16sQ", 0xA702B22A, 1, 40, 1, bytes(16), 0)
        stream = zlib.compress(b"collected")
        self.assertEqual(upload.decode_results_file(header + stream)["results_size"], 9)
        cases = {
            "short": header[:39],
            "header only": header,
            "wrong kind": struct.pack("<IHHQ16sQ", 0xA702B22A, 1, 40, 2, bytes(16), 0) + stream,
            "version 2": struct.pack("<IHHQ16sQ", 0xA702B22A, 2, 40, 1, bytes(16), 0) + stream,
            "cut stream": header + stream[:-1],
            "bytes after the stream": header + stream + b"x",
            "damaged stream": header + stream[:4] + bytes([stream[4] ^ 0xFF]) + stream[5:],
        }
        for name, data in cases.items():
            with self.subTest(name=name):
                self.assertIsNone(upload.decode_results_file(data))
        self.assertIsNone(upload.decode_results_file(header + stream, limit=8))

    def test_scan_upload_decoding(self):
        request = bytes(range(0x20, 0x30))

        def section(kind, body, start, flags=0, version=2, size=44, zero=bytes(7), ident=request):
            head = struct.pack("<BHB7s16sQBQ", version, size, flags, zero, ident, 1767225600000, kind,
                               start + 44 + len(body))
            return head + body

        xml = b"<nmaprun/>\n"
        first = section(0, xml, 0)
        both = first + section(1, b"log line\n", len(first))
        record = upload.decode_scan_upload(both)
        self.assertEqual(record["request_id"], "{20212223-2425-2627-2829-2a2b2c2d2e2f}")
        self.assertEqual(record["created_ms"], 1767225600000)
        self.assertEqual([(s["kind"], s["size"], s["head"]) for s in record["sections"]],
                         [(0, len(xml), "<nmaprun/>\n"), (1, 9, "log line\n")])
        self.assertEqual(upload.decode_scan_upload(section(1, b"only the log", 0))["sections"][0]["kind"], 1)
        end_past = bytearray(first)
        end_past[36:44] = struct.pack("<Q", len(first) + 1)
        cases = {
            "empty": b"",
            "short header": first[:43],
            "version 1": section(0, xml, 0, version=1),
            "header size 40": section(0, xml, 0, size=40),
            "unknown flags": section(0, xml, 0, flags=1),
            "reserved bytes set": section(0, xml, 0, zero=b"\x01" + bytes(6)),
            "kind 2": section(2, xml, 0),
            "empty section": section(0, b"", 0),
            "end past the file": bytes(end_past),
            "bytes after the last": first + b"x",
            "two request ids": first + section(1, b"log", len(first), ident=bytes(16)),
        }
        for name, data in cases.items():
            with self.subTest(name=name):
                self.assertIsNone(upload.decode_scan_upload(data))
        # A collection's results file is not a scan upload, nor the reverse.
        results = struct.pack("<IHHQ16sQ", 0xA702B22A, 1, 40, 1, bytes(16), 0) + zlib.compress(b"collected")
        self.assertIsNone(upload.decode_scan_upload(results))
        self.assertIsNone(upload.decode_results_file(both))

    def test_only_digests_name_stored_files(self):
        service = upload.UploadService(os.path.join(self.folder, "direct"))
        for bad in ("../x", "/etc/passwd", "A" * 64, "0" * 63):
            with self.subTest(bad=bad):
                with self.assertRaises(ValueError):
                    service.stored_path(bad)


if __name__ == "__main__":
    unittest.main()
