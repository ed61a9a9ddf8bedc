"""Reading the sensor's telemetry reports (the context collection of a
TelemetryInformation event) far enough to name the arrays they carry.

A collection's byte form is protobuf after a version varint (2): field 1 is
the format id and label n is field n + 2. A report (format 283) holds its
arrays in label 0, one length-delimited field of length-prefixed bodies;
an array (format 282) has its controller path in label 1 and its name in
label 2 (UTF-8 strings, each the whole of its field).
"""

from .codec import CodecError, read_varint

REPORT_FORMAT = 283
ARRAY_FORMAT = 282
_ARRAYS = 2  # label 0 of the report
_PATH = 3    # label 1 of an array
_NAME = 4    # label 2 of an array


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


def report_arrays(data):
    """[(path, name)] of the arrays of a report's byte form, in order."""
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
        pos = 0
        while pos < len(value):
            length, pos = read_varint(value, pos)
            body = list(_fields(value, pos, pos + length))
            pos += length
            if _format_of(body) != ARRAY_FORMAT:
                raise CodecError("a report element of another format")
            texts = {n: v for n, w, v in body if w == 2 and n in (_PATH, _NAME)}
            path = _string(texts.get(_PATH, b""))
            name = _string(texts.get(_NAME, b""))
            arrays.append((path, name))
    return arrays


def _string(raw):
    """A string label's value: the field's bytes, UTF-8."""
    return raw.decode("utf-8", "replace")


def describe(fields):
    """The [cloud] line's text for a TelemetryInformation event's fields."""
    index = fields.get("TelemetryEventIndex")
    count = fields.get("TelemetryEventCount")
    report = fields.get("TelemetryReport")
    try:
        arrays = report_arrays(report) if report else []
    except (CodecError, ValueError) as failure:
        return "index=%s count=%s undecoded report: %s" % (index, count, failure)
    paths = {}
    for path, name in arrays:
        paths.setdefault(path, []).append(name)
    listed = "; ".join("%s[%s]" % (path, ", ".join(names)) for path, names in paths.items())
    return "index=%s count=%s arrays=%d %s" % (index, count, len(arrays), listed)
