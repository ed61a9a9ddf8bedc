#pragma once
// QvTuple: a self-contained packed record of event field values that keys
// correlator instances and wildcards and holds captured data.
//
//   u32 total length | u16 dimension count | u16 table index | n x 8-byte
//   descriptors | out-of-line data in dimension order.
//
// A descriptor is {u32 length-and-flags, u32}: empty {0, 0}; 1-4 bytes
// inline {length, bytes}; an 8-byte value whose low word fits 29 bits in the
// small form {0x80000000 | low, high}; anything else out of line {length,
// offset}. Bits 30 and 29 mark a dimension that holds a counted object's
// address (tag collection, context collection). Tuples are immutable.

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

class IEvent;
class IEventBus;

inline constexpr ULONG TUPLE_HEADER_SIZE = 8;
inline constexpr ULONG TUPLE_DESCRIPTOR_SIZE = 8;
inline constexpr ULONG TUPLE_LENGTH_MASK = 0x1FFFFFFF;
inline constexpr ULONG TUPLE_SMALL_VALUE = 0x80000000;
inline constexpr ULONG TUPLE_TAG_OBJECT = 0x40000000;     // field type number 0x17
inline constexpr ULONG TUPLE_CONTEXT_OBJECT = 0x20000000; // field type number 0x29
inline constexpr USHORT TUPLE_NO_TABLE = 0xFFFF;

// Pool tags of stored tuples (keys, captures, timer copies) and pass memory.
inline constexpr ULONG QV_TAG_CORRELATOR_TUPLE = 1720;

// Field value descriptor: the input of tuple building.
struct QV_TUPLE_FIELD {
    ULONG Length;
    const void *Data;
    USHORT TypeFlags; // the field's type (bits 0-8 the type number)
    bool Absent;      // the absent-field marker
};

struct QV_TUPLE; // opaque: bytes

// The process-wide absent-field marker (an 8-byte value).
ULONG64 QvTupleAbsentMarker();

NTSTATUS QvTupleGetLength(ULONG count, const QV_TUPLE_FIELD *fields, ULONG *length);
// Writes header, descriptors and data into `out` (length bytes from GetLength).
void QvTupleBuild(void *out, ULONG length, USHORT count, USHORT tableIndex, const QV_TUPLE_FIELD *fields);

ULONG QvTupleLength(const void *tuple);
USHORT QvTupleDimensionCount(const void *tuple);
USHORT QvTupleTableIndex(const void *tuple);
ULONG QvTupleDescriptorWord(const void *tuple, ULONG index);

NTSTATUS QvTupleGetDimensionLength(const void *tuple, ULONG index, ULONG *length);
NTSTATUS QvTupleGetDimensionData(const void *tuple, ULONG index, ULONG bufferSize, void *buffer);

// 0 a before b, 1 after, 2 equal: total length, count, table index, then the
// remaining bytes.
int QvTupleCompare(const void *a, const void *b);
inline bool QvTupleEqual(const void *a, const void *b) { return QvTupleCompare(a, b) == 2; }
// CRC-32 over the dimensions' hash bytes; independent of the table index.
ULONG QvTupleHash(const void *tuple);

// The length of the projection onto `indexes` (checked against the source).
NTSTATUS QvTupleProjectedLength(const void *source, ULONG count, const USHORT *indexes, ULONG *length);
// Writes the projection into `out` (length from QvTupleProjectedLength). The
// object flags are kept so that a projection compares equal to the same
// values taken from an event; only stored copies hold references.
void QvTupleProject(const void *source, USHORT tableIndex, ULONG count, const USHORT *indexes, void *out, ULONG length);

// Stored copies: a pool block holding one reference to every object its
// dimensions name. Null without memory.
void *QvTupleCopyStored(const void *source, USHORT tableIndex);
void QvTupleFreeStored(void *tuple);

// A stored copy inside a block of its owner (an instance, a timer entry):
// `out` holds QvTupleLength(source) bytes; the copy takes its references and
// QvTupleReleaseObjects drops them before the owner frees the block.
void QvTupleCopyStoredInto(void *out, const void *source, USHORT tableIndex);
// One reference more or less to every object the tuple's dimensions name.
void QvTupleReferenceObjects(const void *tuple);
void QvTupleReleaseObjects(const void *tuple);
