"""The stand-in's link service against a scripted client: ConnectV3 checks
and records, each scripted answer, the receive checks, acknowledgement
policies, dup detection, commands and send_raw."""

import os
import struct
import time
import unittest

from . import support
from .support import ack, connect_v3, event, frame_header

# Probe {Count 150, Name "abc", Tags 1, 2}: the codec's documented bytes.
PROBE = bytes.fromhex("0896011203616263" "190100000000000000" "190200000000000000")
PROBE_ID = 0x31000001


class HandshakeTest(support.StandInCase):
    def test_a_new_sensor_gets_a_new_agent_id_and_its_fields_are_recorded(self):
        client, frame = self.established(customer=bytes([0xC0]) * 16, hardware=bytes([0x4A]) * 16, token=0x1122)
        self.assertEqual(len(frame), 25)
        self.assertEqual(frame[:8], bytes.fromhex("8F02000100000019"))
        self.assertEqual(frame[8], 2)
        self.assertNotEqual(frame[9:25], bytes(16))
        note = self.cloud.wait_for(lambda n: n["event"] == "handshake")
        self.assertEqual(note["answer"], {"answer": "established", "agent_state": 2, "agent_id": frame[9:25].hex()})
        record = self.cloud.records("connections")[0]
        self.assertEqual(record["customer_id"], "c0" * 16)
        self.assertEqual(record["hardware_id"], "4a" * 16)
        self.assertEqual(record["agent_id"], "00" * 16)
        self.assertEqual(record["boot_id"], bytes(range(16)).hex())
        self.assertEqual(record["provisioning_token"], 0x1122)
        self.assertEqual((record["capabilities"], record["redirect_state"], record["trailer"]), (7, 0, 3))
        self.assertEqual(record["sni"], "localhost")
        self.assertEqual(record["raw"], connect_v3(customer=bytes([0xC0]) * 16, hardware=bytes([0x4A]) * 16,
                                                   token=0x1122).hex())
        # Events of this connection carry the agent it was given.
        client.send(event(0x201, PROBE_ID, PROBE))
        self.assertEqual(self.cloud.wait_for(lambda n: n["event"] == "event")["agent"], frame[9:25].hex())

    def test_a_known_agent_keeps_its_id(self):
        agent = bytes.fromhex("5f3c" * 8)
        _client, frame = self.established(agent=agent, cloud_id=1, state=3)
        self.assertEqual(frame[8], 1)
        self.assertNoProtocolError()

    def test_a_redirected_sensor_may_carry_token_and_reason(self):
        _client, frame = self.established(agent=bytes([1]) * 16, redirect_token=bytes([9]) * 16, reason=2,
                                          cloud_id=5, state=1, failed=3)
        record = self.cloud.records("connections")[0]
        self.assertEqual((record["redirect_token"], record["redirect_reason"], record["current_cloud_id"],
                          record["failed_attempts"]), ("09" * 16, 2, 5, 3))
        self.assertNoProtocolError()

    def test_a_malformed_connect_is_a_protocol_error_and_gets_no_answer(self):
        cases = {
            "version": connect_v3(version=2),
            "length": connect_v3(length=112),
            "trailer": connect_v3(trailer=4),
            "capability": connect_v3()[:96] + bytes([0, 0, 0, 6]) + connect_v3()[100:],
            "state": connect_v3(state=5),
            "token outside redirect": connect_v3(redirect_token=bytes([1]) * 16, state=3, cloud_id=1),
            "cloud id while unknown": connect_v3(cloud_id=4, state=0),
        }
        for name, frame in cases.items():
            with self.subTest(name):
                before = len(self.cloud.events("protocol_error"))
                client = self.client()
                client.send(frame)
                self.assertTrue(client.closed())
                self.cloud.wait_for(lambda n: n["event"] == "protocol_error" and len(
                    self.cloud.events("protocol_error")) > before)


class ScriptedAnswerTest(support.StandInCase):
    def test_each_scripted_answer_then_established_again(self):
        token = "ab" * 16
        result = self.cloud.command(command="set_policy", connect=[
            {"answer": "redirect", "version": 1, "cloud_id": 7, "token": token},
            {"answer": "redirect", "version": 2, "cloud_id": 9, "token": token, "reason": 3},
            "bad_frame", "silence", "close"])
        self.assertTrue(result["ok"], result)

        word, version, frame = self.client().handshake()
        self.assertEqual((word, version, len(frame)), (0x8F08, 1, 26))
        self.assertEqual(frame[8:24].hex(), token)
        self.assertEqual(struct.unpack(">H", frame[24:26])[0], 7)

        word, version, frame = self.client().handshake()
        self.assertEqual((word, version, len(frame)), (0x8F08, 2, 32))
        self.assertEqual(frame[8:24].hex(), token)
        self.assertEqual(struct.unpack(">HB", frame[24:27]), (9, 3))

        word, _version, _frame = self.client().handshake()
        self.assertNotIn(word, (0x8F02, 0x8F08))

        silent = self.client()
        silent.send(connect_v3())
        silent.sock.settimeout(0.5)
        with self.assertRaises(TimeoutError):
            silent.sock.recv(1)
        silent.close()

        closing = self.client()
        closing.send(connect_v3())
        self.assertTrue(closing.closed())

        word, _version, _frame = self.client().handshake()
        self.assertEqual(word, 0x8F02)
        answers = [r["answer"]["answer"] for r in self.cloud.records("connections") if r["kind"] == "connect"]
        self.assertEqual(answers, ["redirect", "redirect", "bad_frame", "silence", "close", "established"])
        self.assertNoProtocolError()

    def test_an_unknown_answer_is_refused_and_changes_nothing(self):
        self.assertFalse(self.cloud.command(command="set_policy", connect=["close", "maybe"])["ok"])
        self.assertFalse(self.cloud.command(command="set_policy", connect="close", ack="sometimes")["ok"])
        word, _version, _frame = self.client().handshake()
        self.assertEqual(word, 0x8F02)


class FrameCheckTest(support.StandInCase):
    def test_frames_the_sensor_would_refuse_are_protocol_errors(self):
        cases = {
            "type": frame_header(5, 1, 16) + bytes(8),
            "version": frame_header(3, 2, 20) + bytes(12),
            "total 15": frame_header(4, 1, 15) + bytes(7),
            "total 65536": frame_header(3, 1, 65536),
            "ack of 17": frame_header(4, 1, 17) + bytes(9),
            "event of 19": frame_header(3, 1, 19) + bytes(11),
        }
        for name, frame in cases.items():
            with self.subTest(name):
                before = len(self.cloud.events("protocol_error"))
                client, _ = self.established()
                client.send(frame)
                self.assertTrue(client.closed())
                note = self.cloud.wait_for(lambda n: n["event"] == "protocol_error" and len(
                    self.cloud.events("protocol_error")) > before)
                self.assertTrue(note["reason"])

    def test_the_largest_frames_pass(self):
        client, _ = self.established()
        client.send(ack(5) + event(0x300, PROBE_ID, PROBE + b"\x00" * 0) + event(0x301, 0x31000001, b""))
        self.cloud.wait_for(lambda n: n["event"] == "event" and n["txid"] == "0x%016x" % 0x301)
        self.assertNoProtocolError()


class EventTest(support.StandInCase):
    def expect_acks(self, client, txids):
        got = []
        for _ in txids:
            word, _version, frame = client.frame()
            self.assertEqual(word, 0x8F04)
            self.assertEqual(frame[:8], bytes.fromhex("8F04000100000010"))
            got.append(struct.unpack(">Q", frame[8:16])[0])
        self.assertEqual(got, txids)

    def test_events_are_stored_decoded_then_acknowledged(self):
        client, _ = self.established()
        client.send(event(0x1202, PROBE_ID, PROBE))
        self.expect_acks(client, [0x1202])
        stored = self.cloud.records("events")
        self.assertEqual(len(stored), 1)
        self.assertEqual(stored[0]["event"], "Probe")
        self.assertEqual(stored[0]["event_id"], "0x31000001")
        self.assertEqual(stored[0]["txid"], "0x0000000000001202")
        self.assertEqual(stored[0]["fields"], {"Count": 150, "Name": "abc", "Tags": [1, 2]})
        self.assertEqual((stored[0]["dup"], stored[0]["error"]), (False, None))

    def test_a_repeated_frame_is_stored_as_dup_and_acknowledged(self):
        agent = dict(agent=bytes([7]) * 16, cloud_id=1, state=3)
        client, _ = self.established(**agent)
        client.send(event(0x202, PROBE_ID, PROBE) + event(0x302, PROBE_ID, PROBE) + event(0x202, PROBE_ID, PROBE))
        self.expect_acks(client, [0x202, 0x302, 0x202])
        client.send(event(0x302, PROBE_ID, PROBE[:8]))
        self.expect_acks(client, [0x302])
        stored = self.cloud.records("events")
        self.assertEqual([e["dup"] for e in stored], [False, False, True, True])
        # A reused id with other bytes is told apart from a retransmission.
        self.assertEqual([e.get("differs", False) for e in stored], [False, False, False, True])

    def test_a_restarted_sensor_starts_its_ids_afresh(self):
        # Every sensor process numbers its frames from sequence 2 again: the
        # same agent on a new connection sends new events under old ids.
        agent = dict(agent=bytes([7]) * 16, cloud_id=1, state=3)
        first = 2 << 8 | 1 << 4
        client, _ = self.established(**agent)
        client.send(event(first, PROBE_ID, PROBE) + event(first + 0x100, PROBE_ID, PROBE))
        self.expect_acks(client, [first, first + 0x100])
        client.close()
        restarted, _ = self.established(**agent)
        restarted.send(event(first, PROBE_ID, PROBE[:8]) + event(first + 0x100, PROBE_ID, PROBE))
        self.expect_acks(restarted, [first, first + 0x100])
        stored = self.cloud.records("events")
        conns = [e["conn"] for e in stored]
        self.assertEqual((conns[0] == conns[1], conns[1] == conns[2], conns[2] == conns[3]), (True, False, True))
        self.assertEqual([e["dup"] for e in stored], [False] * 4)
        self.assertFalse(any(e.get("differs", False) for e in stored))

    def test_an_undecodable_event_is_stored_with_its_error_and_still_acknowledged(self):
        client, _ = self.established()
        client.send(event(0x402, PROBE_ID, b"\x08") + event(0x502, 0x7777, b""))
        self.expect_acks(client, [0x402, 0x502])
        errors = [e["error"] for e in self.cloud.records("events")]
        self.assertTrue(all(errors), errors)

    def test_ack_policies(self):
        client, _ = self.established()
        self.assertTrue(self.cloud.command(command="set_policy", ack={"drop_first": 2})["ok"])
        client.send(event(0x10, PROBE_ID, PROBE) + event(0x20, PROBE_ID, PROBE) + event(0x30, PROBE_ID, PROBE))
        self.expect_acks(client, [0x30])
        self.assertEqual(len(self.cloud.records("events")), 3)

        self.assertTrue(self.cloud.command(command="set_policy", ack="none")["ok"])
        client.send(event(0x40, PROBE_ID, PROBE))
        self.cloud.wait_for(lambda n: n["event"] == "event" and n["txid"] == "0x%016x" % 0x40)
        client.sock.settimeout(0.5)
        with self.assertRaises(TimeoutError):
            client.sock.recv(1)
        client.sock.settimeout(support.TIMEOUT)

        self.assertTrue(self.cloud.command(command="set_policy", ack={"delay": 0.6})["ok"])
        client.send(event(0x50, PROBE_ID, PROBE))
        sent = time.monotonic()
        self.expect_acks(client, [0x50])
        self.assertGreaterEqual(time.monotonic() - sent, 0.5)

        self.assertTrue(self.cloud.command(command="set_policy", ack="all")["ok"])
        client.send(event(0x60, PROBE_ID, PROBE))
        self.expect_acks(client, [0x60])


class CommandTest(support.StandInCase):
    def test_a_command_carries_a_random_request_id_matched_to_its_receipt(self):
        client, _ = self.established()
        first = self.cloud.command(command="send_event", event="Command", fields={"Count": 3})
        second = self.cloud.command(command="send_event", event="Command", fields={"Count": 4})
        self.assertTrue(first["ok"], first)
        self.assertNotEqual(first["request_id"], second["request_id"])
        self.assertEqual(len(bytes.fromhex(first["request_id"])), 16)
        frames = [client.frame() for _ in range(2)]
        for (word, version, frame), result, count in zip(frames, (first, second), (3, 4)):
            self.assertEqual((word, version), (0x8F03, 1))
            self.assertEqual(struct.unpack(">I", frame[4:8])[0], len(frame))
            self.assertEqual("0x%016x" % struct.unpack(">Q", frame[8:16])[0], result["txid"])
            self.assertEqual(struct.unpack(">I", frame[16:20])[0], 0x31000002)
            # Count (tag 1, varint), RequestId (tag 2, 16 bytes): built here by hand.
            self.assertEqual(frame[20:], bytes([0x08, count, 0x12, 16]) + bytes.fromhex(result["request_id"]))

        # The sensor acknowledges the frame and answers with CloudRequestReceived.
        txid = struct.unpack(">Q", frames[0][2][8:16])[0]
        client.send(ack(txid))
        note = self.cloud.wait_for(lambda n: n["event"] == "ack")
        self.assertEqual((note["txid"], note["known"]), (first["txid"], True))
        receipt = bytes([0x0A, 16]) + bytes.fromhex(first["request_id"])
        client.send(event(0x702, 0x3080028E, receipt))
        note = self.cloud.wait_for(lambda n: n["event"] == "request_received")
        self.assertEqual((note["txid"], note["request_id"]), (first["txid"], first["request_id"]))
        states = [(r["state"], r["txid"]) for r in self.cloud.records("commands")]
        self.assertEqual(states, [("sent", first["txid"]), ("sent", second["txid"]), ("acked", first["txid"]),
                                  ("request_received", first["txid"])])

    def test_send_raw_is_an_event_frame_no_manifest_decodes(self):
        client, _ = self.established()
        result = self.cloud.command(command="send_raw", event="Probe")
        self.assertTrue(result["ok"], result)
        word, _version, frame = client.frame()
        self.assertEqual(word, 0x8F03)
        self.assertEqual(struct.unpack(">I", frame[16:20])[0], PROBE_ID)
        from .. import codec
        with self.assertRaises(codec.CodecError):
            codec.Manifest(support.TEST_MANIFEST).decode(PROBE_ID, frame[20:])
        self.assertTrue(self.cloud.records("commands")[0]["raw"])

    def test_commands_need_a_connection_and_a_known_event(self):
        self.assertFalse(self.cloud.command(command="send_event", event="Command", fields={})["ok"])
        self.established()
        self.assertFalse(self.cloud.command(command="send_event", event="Nothing", fields={})["ok"])
        self.assertFalse(self.cloud.command(command="send_event", event="Command", fields={})["ok"])  # Count missing
        self.assertFalse(self.cloud.command(command="bogus")["ok"])


class EventWithDecoderTest(EventTest):
    """The same records, dups, errors and ack policies with decoding in the
    stand-in's second process."""

    DECODER = True


class CommandWithDecoderTest(CommandTest):
    DECODER = True


class EventWithDecodersTest(EventTest):
    """The same with three decoder processes taking the batches in turn:
    whichever answers first, batches are stored and acknowledged in the
    order they came."""

    DECODER = 3

    def test_batches_are_stored_and_acknowledged_in_arrival_order(self):
        client, _ = self.established()
        txids = []
        for batch in range(30):
            # Batches of one to five frames, each send read as one batch.
            ids = [0x10000 + batch * 8 + n for n in range(batch % 5 + 1)]
            client.send(b"".join(event(txid, PROBE_ID, PROBE) for txid in ids))
            txids += ids
        self.expect_acks(client, txids)
        stored = self.cloud.records("events")
        self.assertEqual([int(e["txid"], 16) for e in stored], txids)
        self.assertEqual({e["event"] for e in stored}, {"Probe"})
        stats = self.cloud.command(command="stats")
        self.assertEqual((stats["received"], stats["stored"], stats["acked"]), (len(txids),) * 3)
        self.assertGreater(stats["decoder_cpu_seconds"], 0)

    def test_large_batches_cut_among_the_decoders_keep_their_order(self):
        """A read of a window's worth of frames is cut into a piece per
        decoder; sizes below, at and above the cut's minimum, uneven ones,
        and an undecodable frame inside a piece."""
        client, _ = self.established()
        txids = []
        bad = None
        next_id = 0x20000
        for size in (31, 32, 64, 95, 96, 97, 200, 600, 1):
            ids = list(range(next_id, next_id + size))
            next_id += size
            frames = []
            for txid in ids:
                if size == 200 and txid == ids[133]:
                    bad = txid
                    frames.append(event(txid, PROBE_ID, b"\x08"))
                else:
                    frames.append(event(txid, PROBE_ID, PROBE))
            client.send(b"".join(frames))
            txids += ids
        self.expect_acks(client, txids)
        stored = self.cloud.records("events")
        self.assertEqual([int(e["txid"], 16) for e in stored], txids)
        self.assertEqual([int(e["txid"], 16) for e in stored if e["error"]], [bad])
        stats = self.cloud.command(command="stats")
        self.assertEqual((stats["received"], stats["stored"], stats["acked"], stats["errors"]),
                         (len(txids),) * 3 + (1,))


class SystemTagsTest(support.StandInCase):
    def test_the_policys_tags_follow_each_established_answer(self):
        result = self.cloud.command(command="set_policy", system_tags="0x1800000003A2, 7")
        self.assertTrue(result["ok"], result)
        for _ in range(2):
            client, _ = self.established()
            word, _version, frame = client.frame()
            self.assertEqual(word, 0x8F03)
            self.assertEqual(struct.unpack(">I", frame[16:20])[0], 0x30800208)
            # Tags (tag 1, fixed64 each), in the policy's order.
            self.assertEqual(frame[20:], bytes([0x09]) + struct.pack("<Q", 0x1800000003A2) +
                             bytes([0x09]) + struct.pack("<Q", 7))
        records = self.cloud.wait_for_records("commands", lambda records: len(records) >= 2)
        self.assertEqual([r["event"] for r in records], ["CurrentSystemTags"] * 2)

    def test_none_sends_nothing_and_a_bad_tag_changes_nothing(self):
        self.assertTrue(self.cloud.command(command="set_policy", system_tags=[1, 2])["ok"])
        for bad in ("0xZZ", [-1], [1 << 64], [True], {"a": 1}):
            self.assertFalse(self.cloud.command(command="set_policy", system_tags=bad)["ok"], bad)
        client, _ = self.established()
        self.assertEqual(client.frame()[2][20:], bytes([0x09]) + struct.pack("<Q", 1) +
                         bytes([0x09]) + struct.pack("<Q", 2))
        self.assertTrue(self.cloud.command(command="set_policy", system_tags="none")["ok"])
        self.established()
        self.cloud.drain(0.3)
        self.assertEqual(len(self.cloud.records("commands")), 1)


if __name__ == "__main__":
    unittest.main()
