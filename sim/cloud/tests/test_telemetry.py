"""The stand-in's view of telemetry reports: the arrays' paths and names
out of a report's byte form, and refusals of what is not a report."""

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
