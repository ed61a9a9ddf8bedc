"""Reading the sensor's telemetry reports (the context collection of a
TelemetryInformation event) far enough to name the arrays they carry.

A collection's byte form is protobuf after a version varint (2): field 1 is
the format id and label n is field n + 2. A report (format 283) holds its
arrays in label 0, one length-delimited field of length-prefixed bodies;
an array (format 282) has its controller path in label 1 and its name in
label 2 (UTF-8 strings, each the whole of its field) and its counters
(format 246) in label 0 like the report's arrays. A counter holds its value
in label 0 (a u64, the counter's two's complement) and its key in one of
labels 2 (integer), 3 (text, an integer too), 4 (bytes) and 5 (string).
"""

from .codec import CodecError, read_varint

REPORT_FORMAT = 283
ARRAY_FORMAT = 282
_ARRAYS = 2  # label 0 of the report
_PATH = 3    # label 1 of an array
_NAME = 4    # label 2 of an array
COUNTER_FORMAT = 246
LINK_PATH = "QVT/EventBus/Comms/"
LINK_ARRAY = "Comms Counters"
_VALUE = 2    # label 0 of a counter
_KEY_INTEGER = 4, 5   # labels 2 and 3
_KEY_BUFFER = 6       # label 4
_KEY_STRING = 7       # label 5


def _fields(data, start=0, stop=None):
    """(field number, wire type, value) of one message body; a
    length-delimited value is its bytes, any other an integer."""
    pos = start
    stop = len(data) if stop is None else stop
    while pos < stop:
        key, pos = read_varint(data, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = read_varint(data, pos)
        elif wire == 1:
            value, pos = int.from_bytes(data[pos:pos + 8], "little"), pos + 8
        elif wire == 5:
            value, pos = int.from_bytes(data[pos:pos + 4], "little"), pos + 4
        elif wire == 2:
            length, pos = read_varint(data, pos)
            value, pos = data[pos:pos + length], pos + length
        else:
            raise CodecError("wire type %d in a telemetry report" % wire)
        if pos > stop:
            raise CodecError("telemetry report cut short")
        yield number, wire, value


def _format_of(fields):
    for number, wire, value in fields:
        if number == 1 and wire == 0:
            return value
    return None


def _bodies(value, format_id, what):
    """The element bodies of a length-delimited label of many collections,
    each checked to be of format_id."""
    pos = 0
    while pos < len(value):
        length, pos = read_varint(value, pos)
        if pos + length > len(value):
            raise CodecError("telemetry report cut short")
        body = list(_fields(value, pos, pos + length))
        pos += length
        if _format_of(body) != format_id:
            raise CodecError("a %s of another format" % what)
        yield body


def _counter(body):
    """(key, value) of a counter: the key a string, an integer or bytes."""
    value = None
    key = None
    for number, wire, item in body:
        if number == _VALUE and wire == 0:
            value = item - (1 << 64) if item >= 1 << 63 else item
        elif number in _KEY_INTEGER and wire == 0:
            key = item
        elif number == _KEY_BUFFER and wire == 2:
            key = bytes(item)
        elif number == _KEY_STRING and wire == 2:
            key = _string(item)
    if value is None:
        raise CodecError("a counter without its value")
    return key, value


def report_counters(data):
    """[(path, name, [(key, value)])] of the arrays of a report's byte form,
    in order, their counters in the report's order."""
    if isinstance(data, str):
        data = bytes.fromhex(data)
    version, pos = read_varint(data, 0)
    if version != 2:
        raise CodecError("collection version %d" % version)
    top = list(_fields(data, pos))
    if _format_of(top) != REPORT_FORMAT:
        raise CodecError("not a telemetry report")
    arrays = []
    for number, wire, value in top:
        if number != _ARRAYS or wire != 2:
            continue
        for body in _bodies(value, ARRAY_FORMAT, "report element"):
            texts = {n: v for n, w, v in body if w == 2 and n in (_PATH, _NAME)}
            counters = []
            for n, w, v in body:
                if n == _ARRAYS and w == 2:
                    counters += [_counter(c) for c in _bodies(v, COUNTER_FORMAT, "counter")]
            arrays.append((_string(texts.get(_PATH, b"")), _string(texts.get(_NAME, b"")), counters))
    return arrays


def report_arrays(data):
    """[(path, name)] of the arrays of a report's byte form, in order."""
    return [(path, name) for path, name, _counters in report_counters(data)]


def link_counters(fields):
    """The cloud link's "Comms Counters" of a TelemetryInformation event's
    fields, {counter name: value}; None when this event of the report
    does not carry them (a long report is cut into several events)."""
    report = fields.get("TelemetryReport")
    if not report:
        return None
    for path, name, counters in report_counters(report):
        if path == LINK_PATH and name == LINK_ARRAY:
            return {key: value for key, value in counters if isinstance(key, str)}
    return None


def _string(raw):
    """A string label's value: the field's bytes, UTF-8."""
    return raw.decode("utf-8", "replace")


def describe(fields):
    """The [cloud] line's text for a TelemetryInformation event's fields."""
    index = fields.get("TelemetryEventIndex")
    count = fields.get("TelemetryEventCount")
    report = fields.get("TelemetryReport")
    try:
        arrays = report_counters(report) if report else []
    except (CodecError, ValueError) as failure:
        return "index=%s count=%s undecoded report: %s" % (index, count, failure)
    paths = {}
    link = ""
    for path, name, counters in arrays:
        named = [(key, value) for key, value in counters if isinstance(key, str)]
        if path == LINK_PATH and name == LINK_ARRAY and named:
            link = " link: " + " ".join("%s=%d" % pair for pair in named)
        paths.setdefault(path, []).append(name)
    listed = "; ".join("%s[%s]" % (path, ", ".join(names)) for path, names in paths.items())
    return "index=%s count=%s arrays=%d %s%s" % (index, count, len(arrays), listed, link)
