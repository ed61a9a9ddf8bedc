"""The stand-in's download server over plain loopback TCP (the TLS listener
only chooses the service): many requests on one connection, the folders and
the paths it refuses, plain and xz payloads with their CRC, FAILURE 1 and 2,
and the policies (cut, bad CRC, redirect, fail, stall)."""

import asyncio
import hashlib
import lzma
import os
import shutil
import struct
import tempfile
import unittest
import zlib

from .. import download


def request(path, offset=0, flags=0, token=bytes(16), attempt=0):
    name = path.encode("utf-8")
    body = bytes(32) + struct.pack(">IIHH", 8, offset, flags, 4) + token + struct.pack(">H", attempt)
    body += bytes(16) + name
    return struct.pack(">HHI", 0x9F01, 3, 8 + len(body)) + body


async def read_answer(reader):
    """(kind, fields) of one answer."""
    kind, version, length = struct.unpack(">HHI", await reader.readexactly(8))
    if kind == download.KIND_SUCCESS:
        offset, source = struct.unpack(">II", await reader.readexactly(8))
        digest = await reader.readexactly(32)
        flags, = struct.unpack(">H", await reader.readexactly(2))
        part = await reader.readexactly(length - 54)
        crc, = struct.unpack(">I", await reader.readexactly(4))
        return kind, {"version": version, "offset": offset, "source": source, "sha": digest, "flags": flags,
                      "part": part, "crc": crc}
    if kind == download.KIND_FAILURE:
        rest = await reader.readexactly(length - 8)
        code, = struct.unpack_from(">H", rest)
        return kind, {"code": code, "text": rest[8:].decode()}
    token = await reader.readexactly(16)
    limit, count = struct.unpack(">HH", await reader.readexactly(4))
    endpoints = []
    for _ in range(count):
        port, size = struct.unpack(">HH", await reader.readexactly(4))
        endpoints.append(((await reader.readexactly(size)).decode(), port))
    return kind, {"token": token, "limit": limit, "endpoints": endpoints}


class DownloadServerTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="standin-download-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.files = os.path.join(self.folder, "files")
        self.channels = os.path.join(self.folder, "channels")
        os.makedirs(os.path.join(self.files, "pkg"))
        os.makedirs(self.channels)
        self.content = bytes((i * 7) & 0xFF for i in range(200000))
        with open(os.path.join(self.files, "pkg", "a.bin"), "wb") as f:
            f.write(self.content)
        with open(os.path.join(self.channels, "C-00000007-00000000-00000002.sys"), "wb") as f:
            f.write(b"channel")
        with open(os.path.join(self.folder, "secret"), "wb") as f:
            f.write(b"outside")
        self.notes = []
        self.service = download.DownloadService(self.files, self.channels,
                                                lambda event, **fields: self.notes.append((event, fields)))

    def exchange(self, requests, policies=()):
        """Sends the requests on one connection; the answers, then whether the server closed."""
        for policy in policies:
            self.service.set_policy(policy)

        async def run():
            async def handle(reader, writer):
                try:
                    head = await reader.readexactly(2)
                    await self.service.serve(reader, writer, head)
                except (asyncio.CancelledError, asyncio.IncompleteReadError, ConnectionError):
                    pass
                writer.close()

            server = await asyncio.start_server(handle, "127.0.0.1", 0)
            port = server.sockets[0].getsockname()[1]
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            answers = []
            closed = False
            for data in requests:
                writer.write(data)
                await writer.drain()
                try:
                    answers.append(await asyncio.wait_for(read_answer(reader), 5))
                except (asyncio.IncompleteReadError, ConnectionError):
                    closed = True
                    break
            writer.close()
            server.close()
            return answers, closed

        return asyncio.run(run())

    def test_many_requests_on_one_connection(self):
        answers, closed = self.exchange([request("/pkg/a.bin"), request("/channels/C-00000007-00000000-00000002.sys"),
                                         request("/pkg/a.bin", offset=150000)])
        self.assertFalse(closed)
        kinds = [kind for kind, _ in answers]
        self.assertEqual(kinds, [download.KIND_SUCCESS] * 3)
        first, channel, resumed = (fields for _, fields in answers)
        self.assertEqual(first["part"], self.content)
        self.assertEqual(first["sha"], hashlib.sha256(self.content).digest())
        self.assertEqual(first["crc"], zlib.crc32(self.content))
        self.assertEqual(first["version"], 2)
        self.assertEqual(channel["part"], b"channel")
        self.assertEqual(resumed["offset"], 150000)
        self.assertEqual(resumed["part"], self.content[150000:])
        self.assertEqual(resumed["crc"], zlib.crc32(self.content))  # the whole payload's
        self.assertEqual([n[1]["offset"] for n in self.notes if n[0] == "download_request"], [0, 0, 150000])

    def test_compressed_payload_is_one_xz_block(self):
        (kind, fields), = self.exchange([request("/pkg/a.bin", flags=1)])[0]
        self.assertEqual(kind, download.KIND_SUCCESS)
        self.assertEqual(fields["flags"], 1)
        self.assertEqual(fields["source"], len(self.content))
        self.assertEqual(fields["crc"], zlib.crc32(fields["part"]))
        self.assertEqual(lzma.decompress(fields["part"]), self.content)
        # LZMA2 properties byte of lc=3 lp=0 pb=2 follows the filter id in the block header.
        self.assertEqual(fields["part"][12 + 2:12 + 4], b"\x21\x01")

    def test_refused_paths_and_offsets(self):
        os.symlink(os.path.join(self.folder, "secret"), os.path.join(self.files, "link"))
        cases = [("/pkg/missing", 0, 2), ("/../secret", 0, 2), ("/pkg/../../secret", 0, 2),
                 ("/channels/../secret", 0, 2), ("//etc/hostname", 0, 2), ("/link", 0, 2),
                 ("/pkg/a.bin", 200000, 1), ("/pkg/a.bin", 300000, 1)]
        answers, closed = self.exchange([request(path, offset) for path, offset, _ in cases])
        self.assertFalse(closed)
        for (path, offset, code), (kind, fields) in zip(cases, answers):
            self.assertEqual((kind, fields["code"]), (download.KIND_FAILURE, code), path)

    def test_policies(self):
        answers, _ = self.exchange([request("/pkg/a.bin")] * 3,
                                   [{"fail": 2, "code": 7, "text": "busy"}])
        self.assertEqual([f.get("code") for _, f in answers], [7, 7, None])
        self.assertEqual(answers[0][1]["text"], "busy")
        self.service.clear()

        answers, _ = self.exchange([request("/pkg/a.bin")] * 2, [{"bad_crc": 1}])
        self.assertNotEqual(answers[0][1]["crc"], zlib.crc32(self.content))
        self.assertEqual(answers[1][1]["crc"], zlib.crc32(self.content))
        self.service.clear()

        answers, _ = self.exchange([request("/pkg/a.bin"), request("/pkg/a.bin", token=b"\x5a" * 16)],
                                   [{"redirect": [["localhost", 9443], ["127.0.0.1", 9444]], "limit": 9}])
        self.assertEqual(answers[0][0], download.KIND_REDIRECT)
        self.assertEqual(answers[0][1]["endpoints"], [("localhost", 9443), ("127.0.0.1", 9444)])
        self.assertEqual(answers[1][0], download.KIND_SUCCESS)  # a redirected request is served
        self.service.clear()

        answers, closed = self.exchange([request("/pkg/a.bin")], [{"cut": 1000}])
        self.assertTrue(closed)
        self.assertEqual([n[1]["at"] for n in self.notes if n[0] == "download_cut"], [1000])
        self.service.clear()

        answers, closed = self.exchange([request("/pkg/a.bin")], [{"stall": 0.2}])
        self.assertTrue(closed)
        self.assertEqual(answers, [])


if __name__ == "__main__":
    unittest.main()
