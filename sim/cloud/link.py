"""The cloud link service of the stand-in: the frames the sensor speaks, from
the byte tables (big-endian throughout), independently of the sensor's code.

    header    8F, type, u16 version, u32 total length
    1 ConnectV3       v3, 111 bytes (sensor to cloud, first frame)
    2 ESTABLISHED     v1, 25 bytes: AgentId state (1 unchanged, 2 new), AgentId
    3 event           v1, 20..65535 bytes: u64 txid, u32 event id, message
    4 acknowledgement v1, 16 bytes: u64 txid
    8 REDIRECT        v1 26 bytes / v2 32 bytes: token, u16 CloudId[, reason]

Every ConnectV3 is checked and recorded. The answer is ESTABLISHED unless a
script says otherwise (a redirect, a malformed frame, silence, a close).
Frames after the handshake get the sensor's own checks; a failure is a
protocol_error and ends the connection. Each event is stored, then
acknowledged as the ack policy says; a frame seen before on the same
connection is stored again with dup set (and differs when its bytes are not
the first's). The sensor numbers its frames afresh in every process, so a
txid says nothing across connections: a restarted sensor reuses them.
"""

import asyncio
import collections
import fcntl
import hashlib
import json
import os
import pickle
import struct
import sys
import time

from . import codec as codec_module
from . import decoder as decoder_module
from . import inventory as inventory_module

MAGIC = 0x8F
CONNECT, ESTABLISHED, EVENT, ACK, REDIRECT = 1, 2, 3, 4, 8
CONNECT_LENGTH = 111
EVENT_HEADER = 20
ACK_LENGTH = 16
MAX_FRAME = 65535
CLOUD_REQUEST_RECEIVED = 0x3080028E
FIELD_REQUEST_ID = 600
# The stand-in's own transaction ids, apart from any the sensor makes.
FIRST_TXID = 0x5300000000000001
# Undecodable with any manifest: a tag varint that never ends.
RAW_PAYLOAD = b"\xff" * 11
# How long a connection may take to send its ConnectV3 or to go away.
HANDSHAKE_TIMEOUT = 40.0
# Frames remembered for the dup check: far more than the sensor keeps
# unacknowledged, bounded for long runs.
SEEN_LIMIT = 200000
LINGER_TIMEOUT = 60.0
# Bytes taken from the connection at a time: a few hundred events.
READ_SIZE = 1 << 18


def header(kind, version, length):
    return struct.pack(">BBHI", MAGIC, kind, version, length)


def established(agent_state, agent_id):
    return header(ESTABLISHED, 1, 25) + bytes([agent_state]) + agent_id


def redirect(version, token, cloud_id, reason=0):
    if version == 1:
        return header(REDIRECT, 1, 26) + token + struct.pack(">H", cloud_id)
    return header(REDIRECT, 2, 32) + token + struct.pack(">HB", cloud_id, reason) + b"\0" * 5


def event_frame(txid, event_id, message):
    return header(EVENT, 1, EVENT_HEADER + len(message)) + struct.pack(">QI", txid, event_id) + message


def ack_frame(txid):
    return header(ACK, 1, ACK_LENGTH) + struct.pack(">Q", txid)


def parse_connect(frame):
    """The fields of a 111-byte ConnectV3 and what is wrong with it."""
    magic, kind, version, length = struct.unpack_from(">BBHI", frame, 0)
    fields = {
        "customer_id": frame[8:24].hex(),
        "hardware_id": frame[24:40].hex(),
        "agent_id": frame[40:56].hex(),
        "boot_id": frame[56:72].hex(),
        "provisioning_token": struct.unpack_from(">Q", frame, 72)[0],
        "redirect_token": frame[80:96].hex(),
        "capabilities": struct.unpack_from(">I", frame, 96)[0] & 0x00FFFFFF,
        "redirect_reason": frame[96],
        "current_cloud_id": struct.unpack_from(">H", frame, 100)[0],
        "failed_attempts": struct.unpack_from(">I", frame, 102)[0],
        "redirect_state": frame[106],
        "trailer": struct.unpack_from(">I", frame, 107)[0],
    }
    problems = []
    if (magic, kind, version, length) != (MAGIC, CONNECT, 3, CONNECT_LENGTH):
        problems.append("header %02X %02X v%d length %d, want 8F 01 v3 length 111" % (magic, kind, version, length))
    if fields["capabilities"] != 7:
        problems.append("capability word 0x%06X, want 7 in the low 24 bits" % fields["capabilities"])
    if fields["redirect_reason"] > 4:
        problems.append("redirect reason %d above 4" % fields["redirect_reason"])
    if fields["redirect_state"] > 4:
        problems.append("redirect state %d above 4" % fields["redirect_state"])
    if fields["trailer"] != 3:
        problems.append("bytes 107..110 hold %d, want 3" % fields["trailer"])
    if fields["redirect_state"] not in (1, 2) and (any(frame[80:96]) or fields["redirect_reason"]):
        problems.append("redirect token or reason outside the redirected states")
    if fields["redirect_state"] == 0 and fields["current_cloud_id"] != 0:
        problems.append("CloudId %d in state EndpointUnknown" % fields["current_cloud_id"])
    return fields, problems


_HEADER = struct.Struct(">HHI").unpack_from
_EVENT = struct.Struct(">QI").unpack_from
_TXID = struct.Struct(">Q").unpack_from
_ACK_HEAD = header(ACK, 1, ACK_LENGTH)
_sha256 = hashlib.sha256


def check_header(head):
    """The receive checks of a frame header after the handshake: None or why not."""
    word, version, length = struct.unpack(">HHI", head)
    if word not in (0x8F03, 0x8F04):
        return "Bad packet type: %04x" % word
    if version != 1:
        return "Protocol version mismatch: %04x" % version
    if not 16 <= length <= MAX_FRAME:
        return "Packet size is bad: %08x" % length
    return None


def check_length(word, length):
    if word == 0x8F04 and length != ACK_LENGTH:
        return "Bad ACK packet size: %08x (wanted %08x)" % (length, ACK_LENGTH)
    if word == 0x8F03 and length < EVENT_HEADER:
        return "Bad event packet size: %08x (wanted %08x)" % (length, EVENT_HEADER)
    return None


async def _until_closed(reader):
    while await reader.read(65536):
        pass


class Connection:
    def __init__(self, number, writer, info):
        self.number = number
        self.writer = writer
        self.info = info
        self.agent_id = None
        self.established = False

        # Batches handed to the decoder process and not yet answered.
        self.outstanding = 0
        self.drained = None

    def send(self, data):
        self.writer.write(data)


_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_LENGTH = struct.Struct(">I")


class _Decoder:
    """One decoder process of sim/cloud/decoder.py and the batches it was
    handed, in order."""

    def __init__(self, process):
        self.process = process
        self.waiting = collections.deque()  # batch ids


# The fewest events of a piece of a batch cut among the decoders: below it
# the pickling and the turn cost more than the decoding shared.
SPLIT_MINIMUM = 32


class DecoderProcess:
    """Decoder processes of sim/cloud/decoder.py: batches go to them in turn
    and come back as stored lines; they are stored and acknowledged in the
    order received, whichever process answers first. Should one end, what
    was not yet stored is made here, so nothing is lost."""

    def __init__(self, manifest_path, count=1):
        self.manifest_path = manifest_path
        self.count = max(1, int(count))
        self.decoders = []
        self.process = None  # the first decoder's: started once it is set
        self.order = collections.deque()  # (batch id, connection, batch, want fields) as received
        self.answers = {}  # batch id -> (lines, errors, fields) answered ahead of its turn
        self.next_id = 0
        self.turn = 0
        self.failed = False
        self._starting = None

    async def start(self, service):
        if self.process is None and not self.failed:
            if self._starting is None:
                self._starting = asyncio.ensure_future(self._start(service))
            await self._starting

    async def _start(self, service):
        for _index in range(self.count):
            process = await asyncio.create_subprocess_exec(
                sys.executable, "-m", "sim.cloud.decoder", self.manifest_path or "", cwd=_ROOT,
                stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, limit=1 << 24,
                env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
            # Roomier pipes (F_SETPIPE_SZ): a batch and its lines pass in one
            # write, not in 64 KiB steps that each wait for the other side.
            for pipe in (process.stdin, process.stdout):
                try:
                    transport = pipe.transport if hasattr(pipe, "transport") else pipe._transport
                    fcntl.fcntl(transport.get_extra_info("pipe").fileno(), 1031, 1 << 20)
                except (OSError, AttributeError):
                    pass
            decoder = _Decoder(process)
            self.decoders.append(decoder)
            asyncio.ensure_future(self._answers(service, decoder))
        self.process = self.decoders[0].process

    def submit(self, service, connection, batch, want_fields):
        if self.process is None or self.failed:
            service._finish_inline(connection, batch, want_fields)
            return
        # A read's batch is cut into one piece per decoder, so that a
        # window's worth of events is decoded by all of them at once and not
        # by one while the others wait for the next window; the pieces are
        # stored and acknowledged in order, as any batches.
        pieces = min(len(self.decoders), len(batch) // SPLIT_MINIMUM) if not want_fields else 1
        if pieces <= 1:
            self._submit(connection, batch, want_fields)
            return
        size = -(-len(batch) // pieces)
        for at in range(0, len(batch), size):
            self._submit(connection, batch[at:at + size], False)

    def _submit(self, connection, batch, want_fields):
        self.next_id += 1
        entries = [entry for entry, _txid in batch]
        body = pickle.dumps((self.next_id, time.time(), want_fields, entries), pickle.HIGHEST_PROTOCOL)
        decoder = self.decoders[self.turn % len(self.decoders)]
        self.turn += 1
        decoder.process.stdin.write(_LENGTH.pack(len(body)) + body)
        decoder.waiting.append(self.next_id)
        self.order.append((self.next_id, connection, batch, want_fields))
        connection.outstanding += 1

    async def _answers(self, service, decoder):
        stdout = decoder.process.stdout
        try:
            while True:
                head = await stdout.readexactly(_LENGTH.size)
                batch_id, lines, errors, fields = pickle.loads(await stdout.readexactly(_LENGTH.unpack(head)[0]))
                if not decoder.waiting or decoder.waiting.popleft() != batch_id:
                    raise ValueError("decoder answered batch %d out of turn" % batch_id)
                self.answers[batch_id] = (lines, errors, fields)
                self._release(service)
        except (asyncio.IncompleteReadError, ValueError, pickle.UnpicklingError) as error:
            if self.failed:
                return
            self.failed = True
            service.notify("warning", text="decoder process ended: %s; decoding here" % error)
            self._release(service)
            while self.order:
                _batch_id, connection, batch, want_fields = self.order.popleft()
                service._finish_inline(connection, batch, want_fields)
                self._done(connection)

    def _release(self, service):
        """Stores the answered batches at the head of the order."""
        while self.order and self.order[0][0] in self.answers:
            batch_id, connection, batch, _want = self.order.popleft()
            lines, errors, fields = self.answers.pop(batch_id)
            service._finish(connection, batch, lines, errors, fields)
            self._done(connection)

    @staticmethod
    def _done(connection):
        connection.outstanding -= 1
        if connection.outstanding == 0 and connection.drained is not None:
            connection.drained.set()

    async def drain(self, connection):
        """Until the connection's batches are all stored."""
        while connection.outstanding > 0:
            connection.drained = asyncio.Event()
            await connection.drained.wait()

    def cpu_seconds(self):
        """User and system CPU time of the decoder processes so far (Linux /proc)."""
        if not self.decoders:
            return None
        total = 0.0
        for decoder in self.decoders:
            try:
                with open("/proc/%d/stat" % decoder.process.pid, encoding="ascii") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                return None
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        return total


def parse_tags(value):
    """Tags from a list of numbers or a text "0x..,0x.."; "none" is None."""
    if isinstance(value, str):
        if value.strip().lower() == "none":
            return None
        value = [part for part in value.replace(" ", "").split(",") if part]
    if not isinstance(value, list):
        raise ValueError("system tags are a list or a text of numbers, not %r" % (value,))
    tags = []
    for tag in value:
        number = int(tag, 0) if isinstance(tag, str) else tag
        if not isinstance(number, int) or isinstance(number, bool) or not 0 <= number < 1 << 64:
            raise ValueError("system tag %r is not a 64-bit number" % (tag,))
        tags.append(number)
    return tags


class LinkService:
    def __init__(self, store, manifest=None, notify=None, random=os.urandom, notify_lines=None, decoder=None,
                 decoders=1):
        """notify_lines(event, lines): notifications of stored records from
        their JSON lines, a batch at a time (notify.notify_lines); without
        it each goes through notify. decoder: the manifest's path (or "")
        to decode events in decoders other processes, DecoderProcess; None
        decodes here."""
        self.decoder = DecoderProcess(decoder, decoders) if decoder is not None else None
        self.store = store
        self.manifest = manifest
        self.notify = notify or (lambda *_args, **_kw: None)
        self.notify_lines = notify_lines
        self.random = random
        self.connect_script = []
        self.connect_default = {"answer": "established"}
        self.ack_policy = {"mode": "all"}
        self.events_unacked_by_policy = 0
        # Sent as CurrentSystemTags after each ESTABLISHED, as the cloud
        # tells a sensor its host's tags; None sends nothing.
        self.system_tags = None
        self.connections = {}
        self.next_connection = 1
        self.next_txid = FIRST_TXID
        self.seen = collections.OrderedDict()
        self.commands = {}  # txid -> command record
        self.requests = {}  # request id hex -> txid
        self.counts = {"events": 0, "dups": 0, "errors": 0, "protocol_errors": 0, "acked": 0, "stored": 0,
                       "reads": 0, "batches": 0}
        # Monotonic times of the first and the latest event received, for
        # the rates in stats().
        self.first_event = None
        self.last_event = None

    # ---- control ----

    def set_policy(self, connect=None, ack=None, system_tags=None):
        """Checks the whole request before anything changes. system_tags: a
        list of tags (numbers, or one text "0x..,0x.."), or "none"."""
        script, default = self.connect_script, self.connect_default
        if connect is not None:
            if isinstance(connect, list):
                script = [({"answer": a} if isinstance(a, str) else dict(a)) for a in connect]
            else:
                script, default = [], ({"answer": connect} if isinstance(connect, str) else dict(connect))
            for answer in script + [default]:
                if answer.get("answer") not in ("established", "redirect", "bad_frame", "silence", "close"):
                    raise ValueError("unknown connect answer %r" % answer.get("answer"))
        policy = self.ack_policy
        if ack is not None:
            if isinstance(ack, str):
                policy = {"mode": ack}
            elif "drop_first" in ack:
                policy = {"mode": "drop_first", "count": int(ack["drop_first"])}
            elif "delay" in ack:
                policy = {"mode": "delay", "seconds": float(ack["delay"])}
            else:
                policy = dict(ack)
            if policy.get("mode") not in ("all", "none", "drop_first", "delay"):
                raise ValueError("unknown ack policy %r" % (ack,))
        tags = self.system_tags
        if system_tags is not None:
            tags = parse_tags(system_tags)
        self.connect_script, self.connect_default = script, default
        if ack is not None:
            self.ack_policy = policy
            self.events_unacked_by_policy = 0
        if system_tags is not None:
            self.system_tags = tags

    def stats(self):
        """The link's own figures: events received, acknowledged and stored,
        and their rates over the time from the first event to the latest."""
        seconds = (self.last_event - self.first_event) if self.first_event is not None else 0.0
        figures = {"received": self.counts["events"], "acked": self.counts["acked"],
                   "stored": self.counts["stored"], "dups": self.counts["dups"], "errors": self.counts["errors"],
                   "protocol_errors": self.counts["protocol_errors"], "seconds": round(seconds, 6)}
        # Events per read and per batch: a sender that sends a few frames
        # at a time costs the stand-in a batch's whole overhead for each.
        figures["reads"] = self.counts["reads"]
        figures["batches"] = self.counts["batches"]
        figures["events_per_batch"] = round(figures["received"] / figures["batches"], 2) if figures["batches"] else None
        for key in ("received", "acked", "stored"):
            figures[key + "_per_second"] = round(figures[key] / seconds) if seconds > 0 else None
        # Whose CPU those figures took: this process receives, stores and
        # acknowledges; with a decoder process, that one decodes.
        figures["cpu_seconds"] = round(time.process_time(), 3)
        decoder = self.decoder
        figures["decoder"] = "inline" if decoder is None else "process" if not decoder.failed else "failed, inline"
        figures["decoder_cpu_seconds"] = decoder.cpu_seconds() if decoder is not None else None
        figures["decoders"] = len(decoder.decoders) if decoder is not None and not decoder.failed else 0
        return figures

    def _connection(self, number):
        if number is None:
            live = [c for c in self.connections.values() if c.established]
            if not live:
                raise ValueError("no established connection")
            return live[-1]
        connection = self.connections.get(int(number))
        if connection is None or not connection.established:
            raise ValueError("connection %s is not established" % number)
        return connection

    def _take_txid(self):
        txid = self.next_txid
        self.next_txid += 1
        return txid

    def send_event(self, event, fields=None, conn=None):
        """Sends an event (a command) with a random CloudRequestId where the
        event's layout has one; its acknowledgement and CloudRequestReceived
        are matched to it by txid and request id."""
        if self.manifest is None:
            raise ValueError("send_event needs a manifest")
        connection = self._connection(conn)
        entry = self.manifest.event(event)
        values = dict(fields or {})
        request_id = None
        if self.manifest.has_field(entry["id"], FIELD_REQUEST_ID) and not any(
                str(k) in ("600", self.manifest.fields[FIELD_REQUEST_ID]["name"]) for k in values):
            request_id = self.random(16).hex()
            values[self.manifest.fields[FIELD_REQUEST_ID]["name"]] = request_id
        message = self.manifest.encode(entry["id"], values)
        txid = self._take_txid()
        # Recorded before it is sent: whoever sees the frame finds the record.
        record = self.store.append("commands", {
            "state": "sent", "conn": connection.number, "txid": "0x%016x" % txid,
            "event_id": "0x%08X" % entry["id"], "event": entry["name"], "fields": values,
            "request_id": request_id, "raw": False})
        connection.send(event_frame(txid, entry["id"], message))
        self.commands[txid] = record
        if request_id:
            self.requests[request_id] = txid
        self.notify("sent", conn=connection.number, txid=record["txid"], name=entry["name"],
                    request_id=request_id)
        return record

    def send_raw(self, event=None, hex=None, conn=None):
        """An event frame whose message no manifest decodes; the sensor must
        leave it unacknowledged."""
        connection = self._connection(conn)
        if event is None:
            event_id = min(self.manifest.events) if self.manifest and self.manifest.events else 0
        elif self.manifest is not None:
            event_id = self.manifest.event(event)["id"]
        else:
            event_id = int(str(event), 0)
        payload = bytes.fromhex(hex) if hex is not None else RAW_PAYLOAD
        txid = self._take_txid()
        record = self.store.append("commands", {
            "state": "sent", "conn": connection.number, "txid": "0x%016x" % txid,
            "event_id": "0x%08X" % event_id, "event": self.manifest.event_name(event_id) if self.manifest else None,
            "fields": None, "request_id": None, "raw": True, "payload": payload.hex()})
        connection.send(event_frame(txid, event_id, payload))
        self.commands[txid] = record
        self.notify("sent", conn=connection.number, txid=record["txid"], raw=True)
        return record

    # ---- connections ----

    async def serve(self, reader, writer, head, info):
        """Runs one link connection whose first two bytes (0x8F01) were read;
        returns why it ended."""
        number = self.next_connection
        self.next_connection += 1
        connection = Connection(number, writer, info)
        self.connections[number] = connection
        reason = "connection failed"
        try:
            if self.decoder is not None:
                await self.decoder.start(self)
            reason = await self._run(connection, reader, head)
            return reason
        finally:
            connection.established = False
            if self.decoder is not None and connection.outstanding:
                # Stored before the disconnect is recorded, as one by one.
                try:
                    await self.decoder.drain(connection)
                except asyncio.CancelledError:
                    pass
            self.connections.pop(number, None)
            self.store.append("connections", {"kind": "disconnect", "conn": number, "reason": reason})
            self.notify("link_closed", conn=number, reason=reason)

    def _protocol_error(self, connection, reason):
        self.counts["protocol_errors"] += 1
        self.store.append("connections", {"kind": "protocol_error", "conn": connection.number, "reason": reason})
        self.notify("protocol_error", conn=connection.number, reason=reason)
        return "protocol error: " + reason

    async def _run(self, connection, reader, head):
        try:
            rest = await asyncio.wait_for(reader.readexactly(6), HANDSHAKE_TIMEOUT)
        except (asyncio.IncompleteReadError, asyncio.TimeoutError):
            return self._protocol_error(connection, "ConnectV3 header incomplete")
        version, length = struct.unpack(">HI", rest)
        if version != 3 or length != CONNECT_LENGTH:
            return self._protocol_error(
                connection, "ConnectV3 header v%d length %d, want v3 length 111" % (version, length))
        try:
            body = await asyncio.wait_for(reader.readexactly(CONNECT_LENGTH - 8), HANDSHAKE_TIMEOUT)
        except (asyncio.IncompleteReadError, asyncio.TimeoutError):
            return self._protocol_error(connection, "ConnectV3 incomplete")
        frame = head + rest + body
        fields, problems = parse_connect(frame)
        connection.agent_id = fields["agent_id"]
        base = {"conn": connection.number, **connection.info, **fields, "raw": frame.hex()}
        if problems:
            self.store.append("connections", {"kind": "connect", **base, "answer": None, "problems": problems})
            return self._protocol_error(connection, "ConnectV3: " + "; ".join(problems))

        answer = self.connect_script.pop(0) if self.connect_script else dict(self.connect_default)
        kind = answer["answer"]
        sent = {"answer": kind}
        if kind == "established":
            if any(frame[40:56]):
                state, agent = 1, frame[40:56]
            else:
                state = 2
                agent = bytes.fromhex(answer["agent_id"]) if "agent_id" in answer else self.random(16)
                connection.agent_id = agent.hex()
            sent.update(agent_state=state, agent_id=agent.hex())
            reply = established(state, agent)
        elif kind == "redirect":
            version = int(answer.get("version", 2))
            token = bytes.fromhex(answer["token"]) if "token" in answer else self.random(16)
            cloud_id = int(answer.get("cloud_id", 1))
            reason = int(answer.get("reason", 0))
            sent.update(version=version, token=token.hex(), cloud_id=cloud_id,
                        reason=reason if version == 2 else None)
            reply = redirect(version, token, cloud_id, reason)
        elif kind == "bad_frame":
            # By default an event frame where the answer belongs.
            bad = bytes.fromhex(answer["hex"]) if "hex" in answer else event_frame(0, 0, b"")
            sent.update(hex=bad.hex())
            reply = bad
        else:
            reply = b""
        # Recorded before it is answered: whoever sees the answer finds the record.
        self.store.append("connections", {"kind": "connect", **base, "answer": sent})
        self.notify("handshake", conn=connection.number, agent_id=fields["agent_id"],
                    redirect_state=fields["redirect_state"], answer=sent)
        if kind == "established":
            connection.established = True
        connection.send(reply)
        if kind == "established" and self.system_tags is not None:
            try:
                self.send_event("CurrentSystemTags", {"Tags": self.system_tags}, conn=connection.number)
            except (ValueError, KeyError, codec_module.CodecError) as error:
                self.notify("warning", text="system tags not sent: %s" % error)
        if kind == "close":
            return "closed after ConnectV3 (scripted)"
        if kind != "established":
            # The sensor drops the connection; wait for it (bounded).
            try:
                await asyncio.wait_for(_until_closed(reader), LINGER_TIMEOUT)
            except asyncio.TimeoutError:
                return "%s: the sensor kept the connection" % kind
            return "%s: closed by the sensor" % kind
        return await self._steady(connection, reader)

    async def _steady(self, connection, reader):
        # Whatever one read brings is handled as a batch: its events are
        # stored with one write, notified with one flush and acknowledged
        # with one send, in that order (stored before acked, as one by one).
        data = b""
        while True:
            chunk = await reader.read(READ_SIZE)
            self.counts["reads"] += 1
            if not chunk:
                if not data:
                    return "closed by the sensor"
                if len(data) < 8:
                    return self._protocol_error(connection, "connection ended inside a frame header")
                return self._protocol_error(connection, "connection ended inside a frame")
            data = data + chunk if data else chunk
            pending = []
            pos = 0
            end = len(data)
            while end - pos >= 8:
                word, version, length = _HEADER(data, pos)
                if not (word == 0x8F03 and version == 1 and EVENT_HEADER <= length <= MAX_FRAME):
                    # Anything but a well-formed event frame: the checks as
                    # they always were.
                    problem = check_header(data[pos:pos + 8])
                    if problem:
                        self._flush(connection, pending)
                        return self._protocol_error(connection, problem)
                if end - pos < length:
                    break
                start, pos = pos, pos + length
                problem = check_length(word, length)
                if problem:
                    self._flush(connection, pending)
                    return self._protocol_error(connection, problem)
                if word == 0x8F04:
                    self._flush(connection, pending)
                    self._on_ack(connection, _TXID(data, start + 8)[0])
                    continue
                txid, event_id = _EVENT(data, start + 8)
                entry = self._event_entry(connection, txid, event_id, data, start, pos)
                if event_id == CLOUD_REQUEST_RECEIVED:
                    # Its command's record follows its own, as one by one.
                    self._flush(connection, pending)
                    self._flush(connection, [(entry, txid)], matched=True)
                else:
                    pending.append((entry, txid))
            self._flush(connection, pending)
            data = data[pos:]

    def _on_ack(self, connection, txid):
        command = self.commands.get(txid)
        if command is not None:
            self.store.append("commands", {"state": "acked", "conn": connection.number, "txid": command["txid"]})
        self.notify("ack", conn=connection.number, txid="0x%016x" % txid, known=command is not None,
                    raw=bool(command and command["raw"]))

    def _event_entry(self, connection, txid, event_id, data, start, end):
        """What the record of the event frame data[start:end] is made from:
        (conn, agent, txid, event id, message, dup, differs)."""
        # A txid this connection carried before is a dup: a retransmission,
        # or, when the bytes differ, a reused id (differs). Keyed per
        # connection: transaction ids restart with every sensor process.
        # The digest covers the event id and the message.
        digest = _sha256(memoryview(data)[start + 16:end]).digest()
        key = (connection.number, txid)
        first = self.seen.get(key)
        dup = first is not None
        if not dup:
            self.seen[key] = digest
            if len(self.seen) > SEEN_LIMIT:
                self.seen.popitem(last=False)
        else:
            self.counts["dups"] += 1
        return (connection.number, connection.agent_id, txid, event_id, data[start + EVENT_HEADER:end], dup,
                dup and first != digest)

    def _flush(self, connection, pending, matched=False):
        """Stores, notifies and acknowledges a batch of (entry, txid), and
        empties it; with a decoder process, once that has made its lines."""
        if not pending:
            return
        batch = list(pending)
        pending.clear()
        self.counts["events"] += len(batch)
        self.counts["batches"] += 1
        self.last_event = time.monotonic()
        if self.first_event is None:
            self.first_event = self.last_event
        if self.decoder is not None:
            self.decoder.submit(self, connection, batch, matched)
        else:
            self._finish_inline(connection, batch, matched)

    def _finish_inline(self, connection, batch, matched):
        records, errors = decoder_module.records_of(self.manifest, [entry for entry, _txid in batch])
        lines = self.store.append_many("events", records)
        self._finish(connection, batch, lines, errors, records[0]["fields"] if matched else None, records)

    def _keep_inventory(self, lines, records):
        """The host-state sync's events again as inventory records; a line
        is parsed only when it may be one of them."""
        kept = []
        for index, line in enumerate(lines):
            if not any('"%s"' % name in line for name in inventory_module.NAMES):
                continue
            record = inventory_module.record_of(records[index] if records is not None else json.loads(line))
            if record is not None:
                kept.append(record)
        if kept:
            self.store.append_many("inventory", kept)

    def _finish(self, connection, batch, lines, errors, matched_fields, records=None):
        """The rest of a batch once its lines are made: stored, notified,
        its command matched, acknowledged, in that order."""
        if records is None:
            self.store.append_lines("events", lines)
        self._keep_inventory(lines, records)
        self.counts["errors"] += errors
        self.counts["stored"] += len(lines)
        if self.notify_lines is not None:
            # The notification names the event "name"; the first "event" key
            # of a line is the record's, after only numbers and hex texts.
            self.notify_lines("event", [line.replace(', "event": ', ', "name": ', 1) for line in lines])
        else:
            if records is None:
                records = [json.loads(line) for line in lines]
                for record in records:
                    record.pop("t", None)
            for record in records:
                self.notify("event", **{("name" if k == "event" else k): v for k, v in record.items()})
        if matched_fields:
            self._match_request(connection, matched_fields)
        if self.ack_policy["mode"] == "all":
            acks = [_ACK_HEAD + txid.to_bytes(8, "big") for _entry, txid in batch]
        else:
            acks = [ack_frame(txid) for _entry, txid in batch if self._policy_acks(connection, txid)]
        if acks and connection.established and not connection.writer.is_closing():
            connection.send(b"".join(acks))
            self.counts["acked"] += len(acks)

    def _match_request(self, connection, fields):
        name = self.manifest.fields[FIELD_REQUEST_ID]["name"] if FIELD_REQUEST_ID in self.manifest.fields else None
        request_id = fields.get(name) if name else None
        txid = self.requests.get(request_id)
        if txid is not None:
            self.store.append("commands", {"state": "request_received", "conn": connection.number,
                                           "txid": "0x%016x" % txid, "request_id": request_id})
        self.notify("request_received", conn=connection.number, request_id=request_id,
                    txid="0x%016x" % txid if txid is not None else None)

    def _policy_acks(self, connection, txid):
        """Whether an event is acknowledged now; a delayed ack is scheduled
        here."""
        mode = self.ack_policy["mode"]
        if mode == "none":
            return False
        if mode == "drop_first" and self.events_unacked_by_policy < self.ack_policy["count"]:
            self.events_unacked_by_policy += 1
            return False
        if mode == "delay":
            asyncio.get_running_loop().call_later(self.ack_policy["seconds"], self._send_ack, connection, txid)
            return False
        return True

    def _send_ack(self, connection, txid):
        if connection.established and not connection.writer.is_closing():
            connection.send(ack_frame(txid))
            self.counts["acked"] += 1
