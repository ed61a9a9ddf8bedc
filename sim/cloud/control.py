"""Control of a running stand-in: JSON lines, one command a line.

    {"command": "set_policy", "connect": "established" | {...} | [{...}, ...],
                              "ack": "all" | "none" | {"drop_first": N} | {"delay": S},
                              "system_tags": [N, ...] | "0x..,0x.." | "none"}
    {"command": "send_event", "event": NAME or id, "fields": {...}[, "conn": N]}
    {"command": "send_raw"[, "event": NAME or id][, "hex": "..."][, "conn": N]}
    {"command": "download_policy", "policy": {...}}      a download server policy (download.py)
    {"command": "download_clear"}                         drops the download policies
    {"command": "set_upload_policy", "hello": ..., "answer": ..., ...}   see upload.py
    {"command": "stats"}                                  events received, acked, stored and their rates
    {"command": "close"}                                  ends a test's stand-in

A connect answer is {"answer": "established"[, "agent_id": hex]},
{"answer": "redirect", "version": 1|2, "cloud_id": N[, "token": hex][, "reason": R]},
{"answer": "bad_frame"[, "hex": ...]}, {"answer": "silence"} or {"answer": "close"};
a list is used one answer per connection, then established again. System
tags go out as a CurrentSystemTags command after each ESTABLISHED.

On stdio (tests) each command is answered by a "result" notification; on the
control socket (`make run`) by one JSON line on the same connection. The
socket is owner-only: it can make the stand-in send commands to the sensor.
"""

import asyncio
import json
import os
import sys

from .notify import notify


class Control:
    def __init__(self, link, stop, download=None, upload=None):
        self.link = link
        self.stop = stop
        self.download = download
        self.upload = upload

    def handle(self, request):
        command = request.get("command")
        try:
            if command == "set_policy":
                self.link.set_policy(connect=request.get("connect"), ack=request.get("ack"),
                                     system_tags=request.get("system_tags"))
                return {"ok": True}
            if command == "send_event":
                record = self.link.send_event(request["event"], request.get("fields"), request.get("conn"))
                return {"ok": True, "txid": record["txid"], "request_id": record["request_id"]}
            if command == "send_raw":
                record = self.link.send_raw(request.get("event"), request.get("hex"), request.get("conn"))
                return {"ok": True, "txid": record["txid"]}
            if command == "download_policy" and self.download is not None:
                self.download.set_policy(request["policy"])
                return {"ok": True}
            if command == "download_clear" and self.download is not None:
                self.download.clear()
                return {"ok": True}
            if command == "set_upload_policy" and self.upload is not None:
                options = {k: v for k, v in request.items() if k not in ("command", "id")}
                self.upload.set_policy(**options)
                return {"ok": True}
            if command == "stats":
                return {"ok": True, **self.link.stats()}
            if command == "close":
                if self.stop is None:
                    return {"ok": False, "error": "close ends a test's stand-in; Ctrl-C ends make run"}
                self.stop.set()
                return {"ok": True}
            return {"ok": False, "error": "unknown command %r" % command}
        except (KeyError, ValueError, TypeError) as error:
            return {"ok": False, "error": str(error)}

    def handle_line(self, line):
        try:
            request = json.loads(line)
        except ValueError as error:
            return {"ok": False, "error": "not JSON: %s" % error}
        if not isinstance(request, dict):
            return {"ok": False, "error": "a command is a JSON object"}
        result = self.handle(request)
        if "id" in request:
            result["id"] = request["id"]
        return result

    async def serve_stdio(self):
        """Commands from stdin until it closes (which stops the stand-in)."""
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while not self.stop.is_set():
            line = await reader.readline()
            if not line:
                break
            if line.strip():
                notify("result", **self.handle_line(line))
        self.stop.set()

    async def serve_socket(self, path):
        """An owner-only Unix socket; returns the server."""
        # Bound under another name and moved into place once it listens: a
        # client that sees the name can connect.
        staging = path + ".new"
        for stale in (path, staging):
            if os.path.exists(stale):
                os.unlink(stale)
        old = os.umask(0o077)
        try:
            server = await asyncio.start_unix_server(self._client, staging)
        finally:
            os.umask(old)
        os.chmod(staging, 0o600)
        os.rename(staging, path)
        return server

    async def _client(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                if line.strip():
                    writer.write((json.dumps(self.handle_line(line)) + "\n").encode())
                    await writer.drain()
        except (ConnectionError, asyncio.LimitOverrunError, ValueError):
            pass
        finally:
            writer.close()


def send_command(path, request, timeout=10.0):
    """One command over the control socket; its result."""
    import socket
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.settimeout(timeout)
        client.connect(path)
        client.sendall((json.dumps(request) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = client.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data) if data else {"ok": False, "error": "no answer"}
