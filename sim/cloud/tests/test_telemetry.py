"""The stand-in's view of telemetry reports: the arrays' paths and names
out of a report's byte form, and refusals of what is not a report."""

import random
import unittest

from .. import codec, telemetry


def varint(value):
    return codec.write_varint(value)


def length_field(number, body):
    return varint(number << 3 | 2) + varint(len(body)) + body


def string_label(number, text):
    return length_field(number, text.encode("utf-8"))


def array_body(path, name, counters=2):
    body = varint(1 << 3) + varint(telemetry.ARRAY_FORMAT)
    counter = varint(1 << 3) + varint(246) + varint(2 << 3) + varint(7)
    body += length_field(2, b"".join(varint(len(counter)) + counter for _ in range(counters)))
    body += string_label(3, path) + string_label(4, name) + varint(5 << 3) + varint(counters)
    return body


def report(arrays, format_id=telemetry.REPORT_FORMAT):
    bodies = b"".join(varint(len(body)) + body for body in (array_body(*a) for a in arrays))
    return varint(2) + varint(1 << 3) + varint(format_id) + length_field(2, bodies)


def counter_body(key, value, format_id=telemetry.COUNTER_FORMAT):
    """A counter as the serializer writes it: its value (two's complement),
    its key's context type and the key in the label of its kind."""
    body = varint(1 << 3) + varint(format_id) + varint(2 << 3) + varint(value & (1 << 64) - 1)
    if isinstance(key, str):
        return body + varint(3 << 3) + varint(4) + string_label(7, key)
    if isinstance(key, bytes):
        return body + varint(3 << 3) + varint(3) + length_field(6, key)
    return body + varint(3 << 3) + varint(1) + varint(4 << 3) + varint(key)


def counted_array(path, name, counters, counter=counter_body):
    body = varint(1 << 3) + varint(telemetry.ARRAY_FORMAT)
    body += length_field(2, b"".join(varint(len(c)) + c for c in (counter(k, v) for k, v in counters)))
    body += string_label(3, path) + string_label(4, name) + varint(5 << 3) + varint(len(counters))
    return body


def counted_report(arrays):
    bodies = b"".join(varint(len(body)) + body for body in arrays)
    return varint(2) + varint(1 << 3) + varint(telemetry.REPORT_FORMAT) + length_field(2, bodies)


class ReportCountersTest(unittest.TestCase):
    """The values and keys of a report's counters, and the link's drop
    counters picked out of a report, which the delivery bench reads."""

    LINK = [("CountOfDroppedEvents", 9), ("CountOfLostFrames", 0), ("CountOfDroppedEventsPriority0", 2),
            ("CountOfDroppedEventsPriority1", 7), ("CountOfDroppedEventsPriority2", 0),
            ("CountOfDroppedEventsPriority3", 0)]

    def test_values_and_keys_of_every_kind(self):
        cases = [
            ("string key", "Memory Usage", 123456789),
            ("integer key", 0x6B6F6F62, 1),
            ("bytes key", b"\x01\x02\xab", 5),
            ("zero", "Idle", 0),
            ("negative (two's complement)", "Balance", -3),
            ("largest", "Max", (1 << 63) - 1),
            ("smallest", "Min", -(1 << 63)),
        ]
        for what, key, value in cases:
            with self.subTest(what):
                data = counted_report([counted_array("QVT/X/", "a", [(key, value)])])
                self.assertEqual(telemetry.report_counters(data), [("QVT/X/", "a", [(key, value)])])

    def test_link_counters_out_of_a_report_of_several_arrays(self):
        data = counted_report([counted_array("QVT/EventBus/SensorProcess/", "Memory Usage", [("Rss", 70)]),
                               counted_array("QVT/EventBus/Comms/", "Comms Counters", self.LINK),
                               counted_array("QVT/EventBus/Other/", "Comms Counters", [("CountOfDroppedEvents", 1)])])
        self.assertEqual(telemetry.link_counters({"TelemetryReport": data.hex()}), dict(self.LINK))
        self.assertIn("link: CountOfDroppedEvents=9 CountOfLostFrames=0", telemetry.describe(
            {"TelemetryEventIndex": 0, "TelemetryEventCount": 1, "TelemetryReport": data.hex()}))
        # Another event of a long report, without the link's array.
        other = counted_report([counted_array("QVT/EventBus/SensorProcess/", "Memory Usage", [("Rss", 70)])])
        self.assertIsNone(telemetry.link_counters({"TelemetryReport": other.hex()}))
        self.assertIsNone(telemetry.link_counters({}))

    def test_counter_refusals(self):
        def without_value(key, value):
            return varint(1 << 3) + varint(telemetry.COUNTER_FORMAT) + string_label(7, key)

        def of_another_format(key, value):
            return counter_body(key, value, format_id=282)

        def cut_inside(key, value):
            body = counter_body(key, value)
            return body + b"\x3a\x40"  # a string label longer than what is left

        for name, counter in (("no value", without_value), ("another format", of_another_format),
                              ("cut inside", cut_inside)):
            with self.subTest(name):
                data = counted_report([counted_array("QVT/EventBus/Comms/", "Comms Counters", self.LINK[:2],
                                                     counter=counter)])
                with self.assertRaises(codec.CodecError):
                    telemetry.report_counters(data)
                self.assertIn("undecoded report", telemetry.describe({"TelemetryReport": data.hex()}))


    def test_mutated_reports_decode_or_are_refused(self):
        """Whatever bytes a report field holds, reading it either gives
        arrays or refuses with CodecError, and the [cloud] line is made:
        the runner prints every report, so nothing else may escape."""
        base = counted_report([counted_array("QVT/EventBus/Comms/", "Comms Counters", self.LINK),
                               counted_array("QVT/X/", "a", [(b"\x01", 3), (5, -1)])])
        rng = random.Random(46)
        for _ in range(20000):
            data = bytearray(base)
            for _step in range(rng.randint(1, 4)):
                at = rng.randrange(len(data))
                kind = rng.randrange(3)
                if kind == 0:
                    data[at] = rng.randrange(256)
                elif kind == 1:
                    del data[at:at + rng.randint(1, 8)]
                else:
                    data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 4)))
            try:
                telemetry.report_counters(bytes(data))
            except codec.CodecError:
                pass
            self.assertIsInstance(telemetry.describe({"TelemetryReport": bytes(data).hex()}), str)


class ReportArraysTest(unittest.TestCase):
    def test_arrays_in_order_with_paths_and_names(self):
        arrays = [("QVT/EventBus/SensorProcess/", "Memory Usage"), ("QVT/EventBus/Comms/", "Comms Counters"),
                  ("QVT/System/Queue/", "na\u00efve")]
        data = report(arrays)
        self.assertEqual(telemetry.report_arrays(data), arrays)
        self.assertEqual(telemetry.report_arrays(data.hex()), arrays)
        line = telemetry.describe({"TelemetryEventIndex": 1, "TelemetryEventCount": 2,
                                   "TelemetryReport": data.hex()})
        self.assertEqual(line, "index=1 count=2 arrays=3 QVT/EventBus/SensorProcess/[Memory Usage]; "
                               "QVT/EventBus/Comms/[Comms Counters]; QVT/System/Queue/[na\u00efve]")

    def test_refusals(self):
        good = report([("QVT/A/", "x")])
        cases = {
            "another version": b"\x03" + good[1:],
            "another format": report([("QVT/A/", "x")], format_id=282),
            "cut short": good[:-3],
        }
        for name, data in cases.items():
            with self.subTest(name):
                with self.assertRaises(codec.CodecError):
                    telemetry.report_arrays(data)
        self.assertIn("undecoded report", telemetry.describe({"TelemetryReport": good[:-3].hex()}))


if __name__ == "__main__":
    unittest.main()
