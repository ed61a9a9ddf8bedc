"""An HTTP CONNECT proxy fixture with answers chosen per listener.

Modes:
    split      200 in small parts, then a tunnel to the requested host
    refuse     "HTTP/1.0 407 ..." and close
    long       a 200 whose header does not end within 2 KiB
    exact      a 200 of exactly 2,048 bytes ending in CR LF CR LF, then a tunnel
    malformed  13 bytes or more that do not start with "HTTP"
    silent     reads the request and never answers
"""

import asyncio
import socket

from .notify import notify

OK_LINE = b"HTTP/1.1 200 Connection established\r\n"


def parse_spec(text):
    spec = {"port": 0, "mode": "split"}
    for part in text.split(","):
        key, _, value = part.partition("=")
        spec[key.strip()] = value.strip()
    if "name" not in spec:
        raise ValueError(f"proxy needs a name: {text}")
    spec["port"] = int(spec["port"])
    return spec


def exact_response():
    """A 200 response of exactly 2,048 bytes ending in CR LF CR LF."""
    head = OK_LINE + b"X-Pad: "
    tail = b"\r\n\r\n"
    return head + b"p" * (2048 - len(head) - len(tail)) + tail


class Proxy:
    def __init__(self, spec):
        self.spec = spec
        self.name = spec["name"]
        self.mode = spec["mode"]
        self.port = spec["port"]
        self.server = None

    async def start(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", self.port, family=socket.AF_INET)
        self.port = self.server.sockets[0].getsockname()[1]

    def close(self):
        if self.server:
            self.server.close()

    async def _serve(self, reader, writer):
        try:
            request = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            writer.close()
            return
        text = request.decode("latin-1")
        notify("proxy_request", proxy=self.name, mode=self.mode, text=text)
        try:
            await self._answer(text, reader, writer)
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def _answer(self, text, reader, writer):
        if self.mode == "silent":
            await reader.read()  # until the client gives up
            return
        if self.mode == "refuse":
            writer.write(b"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n")
            await writer.drain()
            return
        if self.mode == "malformed":
            writer.write(b"XTTP/1.1 200 Connection established\r\n\r\n")
            await writer.drain()
            return
        if self.mode == "long":
            writer.write(OK_LINE + b"X-Pad: " + b"p" * 3000 + b"\r\n")
            await writer.drain()
            await reader.read()
            return
        target = text.split(" ", 2)[1]
        host, _, port = target.rpartition(":")
        upstream_reader, upstream_writer = await asyncio.open_connection(host, int(port))
        if self.mode == "exact":
            writer.write(exact_response())
            await writer.drain()
        else:
            answer = OK_LINE + b"\r\n"
            for i in range(0, len(answer), 5):
                writer.write(answer[i:i + 5])
                await writer.drain()
                await asyncio.sleep(0.01)
        notify("proxy_tunnel", proxy=self.name, target=target)
        await asyncio.gather(_pipe(reader, upstream_writer), _pipe(upstream_reader, writer))


async def _pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        try:
            writer.close()
        except OSError:
            pass
