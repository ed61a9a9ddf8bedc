"""The event wire codec, read from the configuration compiler's manifest JSON.

Written from the wire rules, not from the sensor's code, so that an offset or
tag error on either side shows up as a disagreement:

- a message is a sequence of protobuf fields; the field number is the wire
  tag of the event's layout entry (the first entry with that tag), the wire
  type is the field's own and must match;
- wire type 0 is a varint of the scalar's own width (never sign-extended),
  1 eight little-endian bytes, 5 four, 2 a length-delimited value;
- a tag collection (type 0x8817, wire type 1) is one fixed64 field per tag;
- UTF-16 and large strings travel as UTF-8, buffers and context collections
  as bytes.

Decoded values: integers, text, buffers and context collections as hex,
tag collections as lists of integers.
"""

import json
import re
import struct

TYPE_BY_REFERENCE = 0x8000
TYPE_BUFFER = 0x4000
TYPE_STRING = 0x2000
TYPE_COLLECTION = 0x0800
TYPE_CONTEXT_COLLECTION = 0x0400
TYPE_TAG_COLLECTION = 0x8817
TYPE_LARGE_STRING = 0xC02A
TYPE_FIELD_REFERENCE = 63
FIELD_OPTIONAL = 0x1
FIELD_ZERO_SUPPRESSED = 0x48


class CodecError(ValueError):
    pass


# How decode reads a field (Manifest._plan); decode spells them as literals.
_SLOW, _VARINT, _FIXED64, _FIXED32, _TEXT, _HEX, _TAGS = range(1, 8)
_U64 = struct.Struct("<Q").unpack_from
_U32 = struct.Struct("<I").unpack_from


def kind_of(field_type):
    """What a field's value is, from its type bits."""
    if field_type == TYPE_LARGE_STRING:
        return "text"
    if field_type & TYPE_STRING:
        return "text"
    if field_type & TYPE_BUFFER:
        return "bytes"
    if field_type & TYPE_COLLECTION:
        return "tags" if field_type == TYPE_TAG_COLLECTION else "unsupported"
    if field_type & TYPE_CONTEXT_COLLECTION:
        return "collection"
    if field_type & TYPE_BY_REFERENCE:
        return "unsupported"
    return "scalar"


# ---- protobuf primitives -----------------------------------------------------

# A varint of at most ten bytes: its continuation bytes and its last.
_VARINT_BYTES = re.compile(rb"[\x80-\xff]{0,9}[\x00-\x7f]")


def _squeeze(x):
    """The 7-bit groups of up to 16 little-endian varint bytes, joined."""
    x &= 0x7F7F7F7F7F7F7F7F7F7F7F7F7F7F7F7F
    x = (x & 0x007F007F007F007F007F007F007F007F) | ((x & 0x7F007F007F007F007F007F007F007F00) >> 1)
    x = (x & 0x00003FFF00003FFF00003FFF00003FFF) | ((x & 0x3FFF00003FFF00003FFF00003FFF0000) >> 2)
    x = (x & 0x000000000FFFFFFF000000000FFFFFFF) | ((x & 0x0FFFFFFF000000000FFFFFFF00000000) >> 4)
    return (x & 0x00FFFFFFFFFFFFFF) | ((x & 0x00FFFFFFFFFFFFFF0000000000000000) >> 8)


def read_varint(data, pos, bits=64):
    """(value, next position). An eleventh (64-bit) or sixth (32-bit) byte,
    or more significant bits than the width, is refused."""
    match = _VARINT_BYTES.match(data, pos)
    if match is not None:
        stop = match.end()
        count = stop - pos
        if count <= (10 if bits > 32 else 5):
            if count == 1:
                value = data[pos]
            elif count == 2:
                value = (data[pos] & 0x7F) | (data[pos + 1] << 7)
            else:
                value = _squeeze(int.from_bytes(data[pos:stop], "little"))
            if value.bit_length() <= bits:
                return value, stop
    return _read_varint_slowly(data, pos, bits)


def _read_varint_slowly(data, pos, bits):
    # Byte by byte: the refusals, worded by where they happen.
    limit = 70 if bits > 32 else 35
    value = 0
    shift = 0
    while True:
        if pos >= len(data):
            raise CodecError("message ends inside a varint")
        if shift >= limit:
            raise CodecError("varint too long")
        byte = data[pos]
        pos += 1
        if byte & 0x80:
            value |= (byte & 0x7F) << shift
            shift += 7
            continue
        if shift + byte.bit_length() > bits:
            raise CodecError("varint wider than %d bits" % bits)
        return value | (byte << shift), pos


def write_varint(value):
    if value < 0:
        raise CodecError("negative varint")
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def tag_bytes(number, wire):
    return write_varint((number << 3) | (wire & 7))


# ---- manifest ----------------------------------------------------------------

class Manifest:
    def __init__(self, document):
        self.fields = {f["id"]: f for f in document["fields"]}
        self.fields_by_name = {f["name"]: f for f in document["fields"]}
        self.events = {e["id"]: e for e in document["events"]}
        self.events_by_name = {e["name"]: e for e in document["events"]}
        self._plans = {}

    @classmethod
    def load(cls, path):
        with open(path, encoding="utf-8") as f:
            return cls(json.load(f))

    def event(self, key):
        """An event entry by id (int or "0x..." text) or name."""
        if isinstance(key, int):
            entry = self.events.get(key)
        elif isinstance(key, str) and key.lower().startswith("0x"):
            entry = self.events.get(int(key, 16))
        elif isinstance(key, str) and key.isdigit():
            entry = self.events.get(int(key))
        else:
            entry = self.events_by_name.get(key)
        if entry is None:
            raise CodecError("event %r is not in the manifest" % (key,))
        return entry

    def event_name(self, event_id):
        entry = self.events.get(event_id)
        return entry["name"] if entry else None

    def has_field(self, event_id, field_id):
        entry = self.events.get(event_id)
        return bool(entry) and any(item["field"] == field_id for item in entry["layout"])

    # ---- decoding ----

    def decode(self, event_id, data):
        """{field name: value} of a message; CodecError when it is malformed."""
        plan = self._plans.get(event_id)
        if plan is None:
            plan = self._plan(event_id)
        by_key, by_tag, required_tags = plan
        values = {}
        pos = 0
        end = len(data)
        u64, u32 = _U64, _U32
        # The common cases inline, this running for every event the stand-in
        # takes; the modes are Manifest._plan's (literals: no global look-ups).
        # Every refusal is worded by read_varint, _refuse and _read_value.
        while pos < end:
            key = data[pos]
            if key < 0x80:
                pos += 1
            else:
                key, pos = read_varint(data, pos)
            step = by_key.get(key)
            if step is None:
                self._refuse(event_id, by_tag, key)
            name, mode, bits, field = step
            if mode == 2:  # varint
                byte = data[pos] if pos < end else 0x80
                if byte < 0x80:
                    value = byte
                    pos += 1
                elif pos + 10 <= end:
                    # Whole within ten bytes here; past them, or wider
                    # than the field, read_varint words the refusal.
                    value = byte & 0x7F
                    at = pos + 1
                    shift = 7
                    byte = data[at]
                    while byte >= 0x80 and shift < 63:
                        value |= (byte & 0x7F) << shift
                        shift += 7
                        at += 1
                        byte = data[at]
                    if byte < 0x80 and shift + byte.bit_length() <= bits:
                        value |= byte << shift
                        pos = at + 1
                    else:
                        value, pos = read_varint(data, pos, bits)
                else:
                    value, pos = read_varint(data, pos, bits)
            elif (mode == 5 or mode == 6) and pos < end and data[pos] < 0x80 and pos + 1 + data[pos] <= end:
                length = data[pos]
                raw = data[pos + 1:pos + 1 + length]
                pos += 1 + length
                if mode == 6:  # bytes as hex
                    value = raw.hex()
                else:  # text
                    try:
                        value = str(raw, "utf-8")
                    except UnicodeDecodeError as error:
                        raise CodecError("field %s is not UTF-8: %s" % (name, error)) from None
            elif (mode == 3 or mode == 7) and pos + 8 <= end:  # fixed64, a tag
                value = u64(data, pos)[0]
                pos += 8
            elif mode == 4 and pos + 4 <= end:  # fixed32
                value = u32(data, pos)[0]
                pos += 4
            else:
                value, pos = self._read_value(field, key & 7, data, pos)
            if mode == 7:
                if name in values:
                    values[name].append(value)
                else:
                    values[name] = [value]
            elif name in values:
                raise CodecError("field %s is set twice" % name)
            else:
                values[name] = value
        for name in required_tags:
            if name not in values:
                values[name] = []
        return values

    @staticmethod
    def _refuse(event_id, by_tag, key):
        """Raises why a field key has no decoding step."""
        number, wire = key >> 3, key & 7
        if number not in by_tag:
            raise CodecError("field number %d is not in the layout of 0x%08X" % (number, event_id))
        name, expected = by_tag[number]
        if expected is None:
            raise CodecError(name)
        raise CodecError("field %s: wire type %d, manifest says %d" % (name, wire, expected))

    def _plan(self, event_id):
        """An event's decoding steps, worked out once, for the first layout
        entry with each tag: by field key and by tag; and the tag collections
        a decoded message always holds."""
        entry = self.events.get(event_id)
        if entry is None:
            raise CodecError("event 0x%08X is not in the manifest" % event_id)
        by_tag = {}  # tag -> (name, wire type), or (why not, None)
        by_key = {}  # field key (tag and wire type) -> (name, mode, varint width, field)
        for item in entry["layout"]:
            if item["tag"] in by_tag:
                continue
            field = self.fields.get(item["field"])
            if field is None:
                by_tag[item["tag"]] = ("field %d is not in the manifest" % item["field"], None)
                continue
            wire, kind = field["wire"], kind_of(field["type"])
            bits = field["size"] * 8 if kind == "scalar" and field["size"] else 64
            if field["type"] == TYPE_FIELD_REFERENCE:
                mode = _SLOW
            elif kind == "tags":
                mode = _TAGS if wire == 1 else _SLOW
            elif wire == 0:
                mode = _VARINT
            elif wire == 1:
                mode = _FIXED64
            elif wire == 5:
                mode = _FIXED32
            elif wire == 2 and kind == "text":
                mode = _TEXT
            elif wire == 2 and kind in ("bytes", "collection"):
                mode = _HEX
            else:
                mode = _SLOW
            by_tag[item["tag"]] = (field["name"], wire)
            if 0 <= wire <= 7:
                by_key[item["tag"] << 3 | wire] = (field["name"], mode, bits, field)
        required = []
        for item in entry["layout"]:
            field = self.fields.get(item["field"])
            if field and kind_of(field["type"]) == "tags" and not item["flags"] & FIELD_OPTIONAL:
                required.append(field["name"])
        plan = (by_key, by_tag, tuple(required))
        self._plans[event_id] = plan
        return plan

    def _read_value(self, field, wire, data, pos):
        kind = kind_of(field["type"])
        if field["type"] == TYPE_FIELD_REFERENCE:
            raise CodecError("field references are not decoded")
        if kind == "tags":
            if wire != 1:
                raise CodecError("tag collection %s with wire type %d" % (field["name"], wire))
        if wire == 0:
            bits = field["size"] * 8 if kind == "scalar" and field["size"] else 64
            return read_varint(data, pos, bits)
        if wire == 1:
            if pos + 8 > len(data):
                raise CodecError("message ends inside a fixed64")
            return struct.unpack_from("<Q", data, pos)[0], pos + 8
        if wire == 5:
            if pos + 4 > len(data):
                raise CodecError("message ends inside a fixed32")
            return struct.unpack_from("<I", data, pos)[0], pos + 4
        if wire == 2:
            length, pos = read_varint(data, pos, 32)
            if pos + length > len(data):
                raise CodecError("length %d beyond the message" % length)
            raw = bytes(data[pos:pos + length])
            pos += length
            if kind == "text":
                try:
                    return raw.decode("utf-8"), pos
                except UnicodeDecodeError as error:
                    raise CodecError("field %s is not UTF-8: %s" % (field["name"], error)) from None
            if kind in ("bytes", "collection"):
                return raw.hex(), pos
            raise CodecError("field %s of type 0x%04X cannot be length-delimited" % (field["name"], field["type"]))
        raise CodecError("wire type %d" % wire)

    # ---- encoding ----

    def encode(self, event_key, values):
        """The message of an event from {field name or id: value} (writer rules)."""
        entry = self.event(event_key)
        given = {}
        for key, value in values.items():
            field = self.fields.get(int(key)) if str(key).isdigit() else self.fields_by_name.get(key)
            if field is None:
                raise CodecError("field %r is not in the manifest" % (key,))
            given[field["id"]] = value
        layout_ids = {item["field"] for item in entry["layout"]}
        for field_id in given:
            if field_id not in layout_ids:
                raise CodecError("field %s is not in the layout of %s" % (self.fields[field_id]["name"], entry["name"]))
        out = bytearray()
        for item in entry["layout"]:
            field = self.fields[item["field"]]
            optional = bool(item["flags"] & FIELD_OPTIONAL)
            kind = kind_of(field["type"])
            value = given.get(field["id"])
            if value is None:
                if optional or kind == "tags":
                    continue
                if kind == "scalar":
                    raise CodecError("non-optional field %s is missing" % field["name"])
                value = "" if kind == "text" else b""
            if field["id"] == FIELD_ZERO_SUPPRESSED and optional and value == 0:
                continue
            out += self._write_value(item["tag"], field, kind, value)
        return bytes(out)

    @staticmethod
    def _write_value(number, field, kind, value):
        wire = field["wire"]
        if kind == "tags":
            if isinstance(value, str):
                value = [int(tag, 0) for tag in value.split(",") if tag]
            return b"".join(tag_bytes(number, wire) + struct.pack("<Q", tag) for tag in value)
        if kind == "scalar":
            size = field["size"] or 8
            if isinstance(value, str):
                value = int(value, 0)
            value = int(value) & ((1 << (8 * size)) - 1)  # a signed value travels as its bit pattern
            if wire == 0:
                return tag_bytes(number, 0) + write_varint(value)
            if wire == 1:
                return tag_bytes(number, 1) + struct.pack("<Q", value)
            if wire == 5:
                return tag_bytes(number, 5) + struct.pack("<I", value & 0xFFFFFFFF)
            raise CodecError("scalar %s with wire type %d" % (field["name"], wire))
        if kind == "text":
            raw = value.encode("utf-8")
        elif kind in ("bytes", "collection"):
            raw = bytes.fromhex(value) if isinstance(value, str) else bytes(value)
        else:
            raise CodecError("field %s of type 0x%04X cannot be written" % (field["name"], field["type"]))
        return tag_bytes(number, 2) + write_varint(len(raw)) + raw


# ---- packed entity batches ---------------------------------------------------
#
# A context collection's byte form is a version varint (2), then a message:
# field 1 the format id, label n in field n + 2. A label of one element is
# that element (a varint, a fixed64, or length-delimited: a UTF-8 string or
# a nested collection, itself a length and a message); a label of several is
# one length-delimited field holding them one after another (varints packed,
# strings and nested collections each behind their length).
#
# The batch event's field 6156 holds a parent (format 214) of packed
# collections (211), each pairing a list of records (208) with the entity
# counts (57, ids and counts). The kinds packed there share the list format,
# so only each record's own format tells them apart: a packed collection
# whose list holds no record names no kind.

COLLECTION_VERSION = 2
PACKED_PARENT_FORMAT = 214
PACKED_ENTITY_FORMAT = 211
PACKED_LIST_FORMAT = 208
ENTITY_COUNTS_FORMAT = 57

_CONTROL_LABELS = (("State", "u"), ("ErrorCode", "s"), ("ErrorField", "u"))

# record format -> (kind name, entity type id, data labels from label 3 on);
# "u" a varint, "i" a signed fixed64, "s" a string, "S" repeated strings.
PACKED_RECORD_FORMATS = {
    341: ("ZipFileEntities", 21, (("FileSystemPath", "s"), ("QualifiedPath", "s"), ("CapturedContent", "S"))),
    342: ("PStoreEntities", 22, (("Key", "s"), ("StoredValue", "s"), ("TimestampSec", "i"))),
    376: ("EnvironmentVariableEntities", 24, (("Pid", "u"), ("Name", "s"), ("Value", "s"))),
    399: ("GenericCommandEntities", 25, (("BinaryName", "s"), ("BinaryHash", "s"), ("CapturedOutput", "S"),
                                         ("CapturedError", "S"), ("ExitCode", "i"))),
}

# Kinds that come in an entity field of their own (the batch's field pairs
# of ids and entities, not packed): field name -> (list format, record
# format, entity type id, data labels from label 3 on). The list holds its
# records in label 0, one length-delimited field of length-prefixed bodies.
ENTITY_LIST_FIELDS = {
    "SshdEntities": (162, 160, 16, (("Value", "s"),)),
}


def _message_fields(data, pos, stop):
    """(field number, wire type, value) of a message body; a length-delimited
    value is a (start, stop) range of data, any other an integer."""
    while pos < stop:
        key, pos = read_varint(data, pos)
        number, wire = key >> 3, key & 7
        if number == 0:
            raise CodecError("field number 0 in a collection")
        if wire == 0:
            value, pos = read_varint(data, pos)
        elif wire == 1:
            if pos + 8 > stop:
                raise CodecError("collection ends inside a fixed64")
            value, pos = _U64(data, pos)[0], pos + 8
        elif wire == 5:
            if pos + 4 > stop:
                raise CodecError("collection ends inside a fixed32")
            value, pos = _U32(data, pos)[0], pos + 4
        elif wire == 2:
            length, pos = read_varint(data, pos, 32)
            if pos + length > stop:
                raise CodecError("length %d beyond the collection" % length)
            value, pos = (pos, pos + length), pos + length
        else:
            raise CodecError("wire type %d in a collection" % wire)
        yield number, wire, value


def _collection(data, start, stop):
    """(format id, {field number: [(wire, value)]}) of one message body."""
    format_id = None
    labels = {}
    for number, wire, value in _message_fields(data, start, stop):
        if number == 1:
            if wire != 0 or format_id is not None:
                raise CodecError("a collection's format id is not one varint")
            format_id = value
        else:
            labels.setdefault(number, []).append((wire, value))
    if format_id is None:
        raise CodecError("a collection without a format id")
    return format_id, labels


def _one(labels, label, wire):
    """The single element of a label (None when absent)."""
    items = labels.get(label + 2, [])
    if not items:
        return None
    if len(items) > 1 or items[0][0] != wire:
        raise CodecError("label %d is not one element of wire type %d" % (label, wire))
    return items[0][1]


def _utf8(data, span):
    try:
        return str(data[span[0]:span[1]], "utf-8")
    except UnicodeDecodeError as error:
        raise CodecError("a string label is not UTF-8: %s" % error) from None


def _prefixed(data, span):
    """The (start, stop) ranges of the length-prefixed items of a body."""
    pos, stop = span
    items = []
    while pos < stop:
        length, pos = read_varint(data, pos, 32)
        if pos + length > stop:
            raise CodecError("an element's length %d beyond its label" % length)
        items.append((pos, pos + length))
        pos += length
    return items


def _packed_varints(data, span):
    pos, stop = span
    values = []
    while pos < stop:
        value, pos = read_varint(data, pos)
        values.append(value)
    if pos != stop:
        raise CodecError("a packed varint runs past its label")
    return values


def _nested(data, labels, label, fmt):
    """The nested collection of a one-element label, of the format."""
    span = _one(labels, label, 2)
    if span is None:
        raise CodecError("label %d of a format-%d collection is missing" % (label, fmt))
    return _collection(data, *span)


def _record(data, span, formats=None):
    fmt, labels = _collection(data, *span)
    known = (PACKED_RECORD_FORMATS if formats is None else formats).get(fmt)
    if known is None:
        raise CodecError("a %s record of format %d" % ("packed" if formats is None else "listed", fmt))
    record = {}
    for label, (name, kind) in enumerate(_CONTROL_LABELS + known[2]):
        if kind == "S":
            items = labels.get(label + 2, [])
            if len(items) > 1 or (items and items[0][0] != 2):
                raise CodecError("list label %s is not one length-delimited field" % name)
            if items:
                record[name] = [_utf8(data, entry) for entry in _prefixed(data, items[0][1])]
            continue
        wire = {"u": 0, "i": 1, "s": 2}[kind]
        value = _one(labels, label, wire)
        if value is None:
            continue
        if kind == "s":
            value = _utf8(data, value)
        elif kind == "i" and value >= 1 << 63:
            value -= 1 << 64
        record[name] = value
    extra = set(labels) - {label + 2 for label in range(3 + len(known[2]))}
    if extra:
        raise CodecError("a format-%d record with field %d" % (fmt, min(extra)))
    return fmt, record


def packed_entities(data):
    """The packed collections of a batch event's field 6156 (hex text or
    bytes), in order: {"kind", "type" (None when no record names it),
    "format" (the records'), "records": [{field: value}], "counts":
    [[entity id, count]]}. A list whose records are of several formats is
    refused: it could not be told apart."""
    if isinstance(data, str):
        data = bytes.fromhex(data)
    version, pos = read_varint(data, 0)
    if version != COLLECTION_VERSION:
        raise CodecError("collection version %d" % version)
    fmt, labels = _collection(data, pos, len(data))
    if fmt != PACKED_PARENT_FORMAT:
        raise CodecError("field 6156 holds format %d, not %d" % (fmt, PACKED_PARENT_FORMAT))
    packed = []
    for number, items in sorted(labels.items()):
        if number != 2:
            raise CodecError("a format-%d collection with field %d" % (fmt, number))
        for wire, span in items:
            if wire != 2:
                raise CodecError("packed collections with wire type %d" % wire)
            for inner in _prefixed(data, span):
                packed.append(_packed_entity(data, inner))
    return packed


def entity_list(name, data):
    """The records of an entity field of its own (a name of
    ENTITY_LIST_FIELDS; hex text or bytes), in order: [{field: value}]."""
    if name not in ENTITY_LIST_FIELDS:
        raise CodecError("no entity list named %s" % name)
    list_format, record_format, type_id, data_labels = ENTITY_LIST_FIELDS[name]
    if isinstance(data, str):
        data = bytes.fromhex(data)
    version, pos = read_varint(data, 0)
    if version != COLLECTION_VERSION:
        raise CodecError("collection version %d" % version)
    fmt, labels = _collection(data, pos, len(data))
    if fmt != list_format:
        raise CodecError("%s holds format %d, not %d" % (name, fmt, list_format))
    if set(labels) - {2}:
        raise CodecError("a format-%d list with field %d" % (fmt, min(set(labels) - {2})))
    span = _one(labels, 0, 2)
    formats = {record_format: (name, type_id, data_labels)}
    return [_record(data, item, formats)[1] for item in (_prefixed(data, span) if span is not None else [])]


def _packed_entity(data, span):
    fmt, labels = _collection(data, *span)
    if fmt != PACKED_ENTITY_FORMAT:
        raise CodecError("a packed collection of format %d" % fmt)
    list_format, list_labels = _nested(data, labels, 0, fmt)
    counts_format, counts_labels = _nested(data, labels, 1, fmt)
    if list_format != PACKED_LIST_FORMAT or counts_format != ENTITY_COUNTS_FORMAT:
        raise CodecError("a packed collection of formats %d and %d" % (list_format, counts_format))
    records = []
    for wire, items in list_labels.get(2, []):
        if wire != 2:
            raise CodecError("packed records with wire type %d" % wire)
        records.extend(_record(data, item) for item in _prefixed(data, items))
    formats = {record_format for record_format, _ in records}
    if len(formats) > 1:
        raise CodecError("one packed list holds records of formats %s" % sorted(formats))
    ids, counts = ([_packed_varints(data, items[0][1]) if items and items[0][0] == 2 else []
                    for items in (counts_labels.get(2, []), counts_labels.get(3, []))])
    if len(ids) != len(counts):
        raise CodecError("%d entity ids with %d counts" % (len(ids), len(counts)))
    record_format = formats.pop() if formats else None
    known = PACKED_RECORD_FORMATS.get(record_format)
    return {"kind": known[0] if known else None, "type": known[1] if known else None, "format": record_format,
            "records": [record for _, record in records], "counts": [list(pair) for pair in zip(ids, counts)]}
