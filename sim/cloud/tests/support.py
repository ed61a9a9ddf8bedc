"""Fixtures of the stand-in's tests: the stand-in as a child process on
stdio, and a scripted link client that builds its frames here, from the byte
tables, apart from both the stand-in's link.py and the sensor's C++."""

import json
import os
import queue
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PKI = os.environ.get("STANDIN_PKI", os.path.join(ROOT, "build", "sim", "pki"))
TIMEOUT = 10.0


def need_pki(case):
    if not os.path.exists(os.path.join(PKI, "ca1.crt")):
        raise unittest.SkipTest("the stand-in PKI is missing in %s (the build makes it)" % PKI)


# A manifest written by hand, as the compiler would write it.
TEST_MANIFEST = {
    "configuration_id": 1,
    "fields": [
        {"id": 1, "name": "Time", "type": 1, "wire": 0, "size": 8},
        {"id": 10, "name": "Count", "type": 3, "wire": 0, "size": 4},
        {"id": 11, "name": "Name", "type": 0x2006, "wire": 2, "size": 0},
        {"id": 12, "name": "Tags", "type": 0x8817, "wire": 1, "size": 0},
        {"id": 13, "name": "Word", "type": 3, "wire": 5, "size": 4},
        {"id": 14, "name": "Wide", "type": 1, "wire": 1, "size": 8},
        {"id": 15, "name": "Blob", "type": 0x400F, "wire": 2, "size": 0},
        {"id": 16, "name": "Short", "type": 11, "wire": 0, "size": 2},
        {"id": 600, "name": "RequestId", "type": 0x400F, "wire": 2, "size": 0},
    ],
    "common": [{"field": 1, "tag": 15, "flags": 1}],
    "events": [
        {"id": 0x31000001, "name": "Probe", "flags": 0, "layout": [
            {"field": 10, "tag": 1, "flags": 0}, {"field": 11, "tag": 2, "flags": 0},
            {"field": 12, "tag": 3, "flags": 1}, {"field": 13, "tag": 4, "flags": 1},
            {"field": 14, "tag": 5, "flags": 1}, {"field": 15, "tag": 6, "flags": 1},
            {"field": 16, "tag": 7, "flags": 1}, {"field": 1, "tag": 15, "flags": 1}]},
        {"id": 0x31000002, "name": "Command", "flags": 0, "layout": [
            {"field": 10, "tag": 1, "flags": 0}, {"field": 600, "tag": 2, "flags": 1},
            {"field": 1, "tag": 15, "flags": 1}]},
        {"id": 0x3080028E, "name": "CloudRequestReceived", "flags": 0, "layout": [
            {"field": 600, "tag": 1, "flags": 0}, {"field": 1, "tag": 2, "flags": 1}]},
        {"id": 0x30800208, "name": "CurrentSystemTags", "flags": 0, "layout": [
            {"field": 12, "tag": 1, "flags": 0}, {"field": 1, "tag": 2, "flags": 1}]},
    ],
}


def write_manifest(folder, document=None):
    path = os.path.join(folder, "test.manifest.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document or TEST_MANIFEST, f)
    return path


class StandIn:
    """python3 -m sim.cloud serve on stdio, with its notifications queued."""

    def __init__(self, folder, manifest=None, listener="name=a,chain=leaf1+ca1", channels=None, decoder=False):
        self.data = os.path.join(folder, "data")
        command = [sys.executable, "-m", "sim.cloud", "serve", "--control", "stdio", "--pki", PKI,
                   "--listener", listener, "--data", self.data]
        if manifest:
            command += ["--manifest", manifest]
        if channels:
            command += ["--channels", channels]
        if decoder:
            # True: one decoder process; a number: that many.
            command += ["--decoder", "--decoders", str(int(decoder))]
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        self.process = subprocess.Popen(command, cwd=ROOT, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.lines = []
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.ready = self.wait_for(lambda n: n["event"] == "ready", 20)
        self.port = self.ready["ports"]["a"]

    def _read(self):
        for line in self.process.stdout:
            self._queue.put(json.loads(line))
        self._queue.put(None)

    def wait_for(self, predicate, timeout=TIMEOUT):
        """The first notification (seen before or now) satisfying predicate."""
        for note in self.lines:
            if predicate(note):
                return note
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("no such notification within %s s; seen: %s" % (timeout, self.lines[-10:]))
            try:
                note = self._queue.get(timeout=remaining)
            except queue.Empty:
                continue
            if note is None:
                raise AssertionError("the stand-in ended; seen: %s" % self.lines[-10:])
            self.lines.append(note)
            if predicate(note):
                return note

    def events(self, name):
        return [n for n in self.lines if n["event"] == name]

    def drain(self, seconds=0.3):
        """Collects what arrives within a short while."""
        try:
            self.wait_for(lambda n: False, seconds)
        except AssertionError:
            pass

    def command(self, **request):
        request["id"] = "c%d" % len(self.lines)
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        return self.wait_for(lambda n: n["event"] == "result" and n.get("id") == request["id"])

    def records(self, name):
        path = os.path.join(self.data, name + ".jsonl")
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def wait_for_records(self, name, predicate, timeout=TIMEOUT):
        """The records of name once predicate holds for them: the stand-in
        writes a record after it has sent what the record describes."""
        deadline = time.monotonic() + timeout
        records = []
        while True:
            try:
                records = self.records(name)
            except ValueError:  # a line read while it was being written
                pass
            else:
                if predicate(records):
                    return records
            if time.monotonic() >= deadline:
                raise AssertionError("%s records not as expected within %s s: %s" % (name, timeout, records[-10:]))
            time.sleep(0.02)

    def close(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


# ---- the scripted client ----

def frame_header(kind, version, length):
    return bytes([0x8F, kind]) + version.to_bytes(2, "big") + length.to_bytes(4, "big")


def connect_v3(customer=bytes(16), hardware=bytes(16), agent=bytes(16), boot=bytes(range(16)), token=0,
               redirect_token=bytes(16), reason=0, cloud_id=0, failed=0, state=0, trailer=3, version=3,
               length=111):
    body = (customer + hardware + agent + boot + token.to_bytes(8, "big") + redirect_token +
            bytes([reason, 0, 0, 7]) + cloud_id.to_bytes(2, "big") + failed.to_bytes(4, "big") +
            bytes([state]) + trailer.to_bytes(4, "big"))
    assert len(body) == 103
    return frame_header(1, version, length) + body


def event(txid, event_id, message):
    return frame_header(3, 1, 20 + len(message)) + txid.to_bytes(8, "big") + event_id.to_bytes(4, "big") + message


def ack(txid):
    return frame_header(4, 1, 16) + txid.to_bytes(8, "big")


class Client:
    def __init__(self, port, ca=None):
        context = ssl.create_default_context(cafile=ca or os.path.join(PKI, "ca1.crt"))
        raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock = context.wrap_socket(raw, server_hostname="localhost")

    def send(self, data):
        self.sock.sendall(data)

    def recv_exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise EOFError("closed after %d of %d bytes" % (len(data), count))
            data += chunk
        return data

    def frame(self):
        """(magic-and-type word, version, whole frame)."""
        head = self.recv_exact(8)
        word, version, length = struct.unpack(">HHI", head)
        return word, version, head + self.recv_exact(length - 8)

    def closed(self):
        """Whether the peer closes without sending anything more."""
        try:
            return self.sock.recv(1) == b""
        except (ConnectionError, ssl.SSLError):
            return True

    def handshake(self, **fields):
        self.send(connect_v3(**fields))
        return self.frame()

    def close(self):
        self.sock.close()


class StandInCase(unittest.TestCase):
    """A stand-in with the hand-written manifest per test; DECODER: decoding
    in its second process (True) or in that many."""

    DECODER = False

    def setUp(self):
        need_pki(self)
        self.folder = tempfile.mkdtemp(prefix="standin-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.cloud = StandIn(self.folder, write_manifest(self.folder), decoder=self.DECODER)
        self.addCleanup(self.cloud.close)
        self.clients = []
        self.addCleanup(lambda: [c.close() for c in self.clients])

    def client(self):
        client = Client(self.cloud.port)
        self.clients.append(client)
        return client

    def established(self, **fields):
        client = self.client()
        word, _version, frame = client.handshake(**fields)
        self.assertEqual(word, 0x8F02, frame.hex())
        return client, frame

    def assertNoProtocolError(self):
        self.cloud.drain(0.2)
        self.assertEqual(self.cloud.events("protocol_error"), [])
