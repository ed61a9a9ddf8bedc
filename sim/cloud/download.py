"""The stand-in's large-file download server: the sensor sends one request
(0x9F01, version 3) at a time on a TLS connection and may send many on one
connection; each is answered with SUCCESS (0x9F02, version 2), FAILURE
(0x9F03) or REDIRECT (0x9F04).

Paths: "/channels/<name>" is served from the drop folder, every other path
from the files folder; a path holding "..", an absolute join or a NUL byte is
answered with FAILURE 2 like an unknown file. A start offset past the end of
the payload gets FAILURE 1.

Payloads: the file itself (flags 0), or, when the request asks for flags 1, a
single-block xz stream (LZMA2 lc=3 lp=0 pb=2) from Python's lzma. The CRC-32
trailer (big-endian) covers the whole payload from offset 0.

Policies (set_policy, reset by clear), applied in this order to the requests
they match (a policy without "path" matches every request):
    {"fail": k[, "code": c][, "text": t]}    the first k requests get FAILURE
    {"redirect": [[host, port], ...], "times": n[, "limit": L][, "token": hex]}
                                             the first n requests without a
                                             redirect token are redirected
    {"cut": N[, "times": n]}                 close after N payload bytes
    {"bad_crc": n}                           the first n answers carry a wrong CRC
    {"stall": seconds[, "times": n]}         send nothing for that long, then close
    {"pace": seconds[, "times": n]}          pause that long after each 64 KiB of
                                             payload, so the reader finds the
                                             socket empty between chunks
"""

import asyncio
import hashlib
import lzma
import os
import struct
import zlib

KIND_REQUEST = 0x9F01
KIND_SUCCESS = 0x9F02
KIND_FAILURE = 0x9F03
KIND_REDIRECT = 0x9F04
REQUEST_FIXED = 86
FAILURE_BAD_OFFSET = 1
FAILURE_UNKNOWN = 2
CHUNK = 65536

XZ_FILTERS = [{"id": lzma.FILTER_LZMA2, "preset": 6, "lc": 3, "lp": 0, "pb": 2}]


def compress(data):
    """A single-block xz stream of data (no check), as the sensor decodes it."""
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_NONE, filters=XZ_FILTERS)


def parse_request(body):
    """The fields of a request whose 8-byte header was read; body is the rest."""
    if len(body) < REQUEST_FIXED - 8:
        raise ValueError("request of %d bytes" % (len(body) + 8))
    customer, agent = body[0:16], body[16:32]
    constant8, offset, flags, constant4 = struct.unpack_from(">IIHH", body, 32)
    token = body[44:60]
    attempt, = struct.unpack_from(">H", body, 60)
    request_id = body[62:78]
    path = body[78:].decode("utf-8")
    return {"customer": customer.hex(), "agent": agent.hex(), "constant8": constant8, "offset": offset,
            "flags": flags, "constant4": constant4, "token": token.hex(), "attempt": attempt,
            "request_id": request_id.hex(), "path": path}


def safe_join(folder, relative):
    """folder/relative, or None when relative could leave folder."""
    if not relative or "\0" in relative or relative.startswith("/") or os.path.isabs(relative):
        return None
    parts = relative.split("/")
    if any(part in ("", ".", "..") for part in parts):
        return None
    joined = os.path.join(folder, *parts)
    real_folder = os.path.realpath(folder)
    if os.path.commonpath([real_folder, os.path.realpath(joined)]) != real_folder:
        return None
    return joined


def header(kind, version, length):
    return struct.pack(">HHI", kind, version, length)


def failure(code, text=""):
    data = text.encode("utf-8")
    return header(KIND_FAILURE, 1, 16 + len(data)) + struct.pack(">H6x", code) + data


def redirect(token, limit, endpoints):
    body = token + struct.pack(">HH", limit, len(endpoints))
    for host, port in endpoints:
        name = host.encode("utf-8")
        body += struct.pack(">HH", port, len(name)) + name
    return header(KIND_REDIRECT, 1, 8 + len(body)) + body


class DownloadService:
    """Serves download connections from the listener (whose first two bytes,
    0x9F01, were read); records every request through notify."""

    def __init__(self, files, channels, notify):
        self.files = files
        self.channels = channels
        self.notify = notify
        self.policies = []
        self.requests = []
        if files:
            os.makedirs(files, mode=0o700, exist_ok=True)

    def set_policy(self, policy):
        if not isinstance(policy, dict):
            raise ValueError("a download policy is an object")
        self.policies.append(dict(policy))

    def clear(self):
        self.policies = []

    def resolve(self, path):
        if path.startswith("/channels/"):
            return safe_join(self.channels, path[len("/channels/"):]) if self.channels else None
        if not self.files:
            return None
        # One leading slash names the files folder; anything after it that is
        # absolute again ("//etc/...") is refused by safe_join.
        return safe_join(self.files, path[1:] if path.startswith("/") else path)

    def _policy(self, key, request):
        """The first policy of that key matching the request with uses left; counts one use."""
        for policy in self.policies:
            if key not in policy:
                continue
            if "path" in policy and policy["path"] != request["path"]:
                continue
            if key == "redirect" and request["token"] != "00" * 16:
                continue
            left = policy.get("times", policy[key] if key in ("fail", "bad_crc") else 1)
            if left <= 0:
                continue
            if key in ("fail", "bad_crc") and "times" not in policy:
                policy[key] = left - 1
            else:
                policy["times"] = left - 1
            return policy
        return None

    async def serve(self, reader, writer, head):
        """Answers requests until the sensor closes; returns why it ended."""
        first = True
        while True:
            try:
                if first:
                    start = head + await reader.readexactly(6)
                    first = False
                else:
                    start = await reader.readexactly(8)
            except (asyncio.IncompleteReadError, ConnectionError):
                return "closed"
            kind, version, length = struct.unpack(">HHI", start)
            if kind != KIND_REQUEST or version != 3 or length < REQUEST_FIXED or length > 1 << 20:
                self.notify("download_error", reason="bad request header %04X/%d/%d" % (kind, version, length))
                return "bad request"
            body = await reader.readexactly(length - 8)
            try:
                request = parse_request(body)
            except (ValueError, UnicodeDecodeError) as error:
                self.notify("download_error", reason=str(error))
                return "bad request"
            self.requests.append(request)
            self.notify("download_request", **request)
            if not await self._answer(request, writer):
                return "cut"

    async def _answer(self, request, writer):
        """Writes the answer; False when the connection is to be closed."""
        policy = self._policy("fail", request)
        if policy is not None:
            writer.write(failure(policy.get("code", FAILURE_UNKNOWN), policy.get("text", "failing as asked")))
            await writer.drain()
            return True
        policy = self._policy("redirect", request)
        if policy is not None:
            token = bytes.fromhex(policy.get("token", "5a" * 16))
            writer.write(redirect(token, policy.get("limit", 4), [tuple(e) for e in policy["redirect"]]))
            await writer.drain()
            return True
        policy = self._policy("stall", request)
        if policy is not None:
            await asyncio.sleep(policy["stall"])
            return False
        path = self.resolve(request["path"])
        if path is None or not os.path.isfile(path):
            writer.write(failure(FAILURE_UNKNOWN, "no such file"))
            await writer.drain()
            return True
        with open(path, "rb") as f:
            data = f.read()
        flags = 1 if request["flags"] == 1 else 0
        payload = compress(data) if flags else data
        offset = request["offset"]
        if offset > len(payload) or (offset == len(payload) and offset > 0):
            writer.write(failure(FAILURE_BAD_OFFSET, "offset %d past the end" % offset))
            await writer.drain()
            return True
        crc = zlib.crc32(payload) & 0xFFFFFFFF
        if self._policy("bad_crc", request) is not None:
            crc ^= 0xFFFFFFFF
        part = payload[offset:]
        length = 54 + len(part)
        writer.write(header(KIND_SUCCESS, 2, length)
                     + struct.pack(">II", offset, len(data)) + hashlib.sha256(data).digest()
                     + struct.pack(">H", flags))
        cut = self._policy("cut", request)
        pace = self._policy("pace", request)
        limit = len(part) if cut is None else max(0, min(len(part), cut["cut"] - offset))
        for start in range(0, limit, CHUNK):
            writer.write(part[start:min(limit, start + CHUNK)])
            await writer.drain()
            if pace is not None:
                await asyncio.sleep(pace["pace"])
        if cut is not None:
            self.notify("download_cut", path=request["path"], at=offset + limit)
            return False
        writer.write(struct.pack(">I", crc))
        await writer.drain()
        self.notify("download_served", path=request["path"], offset=offset, flags=flags, bytes=len(part))
        return True
