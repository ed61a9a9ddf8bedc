#pragma once
// The byte form of a context collection: a protobuf message preceded by the
// version varint 2, with field 1 the format id and one field per label that
// holds elements and is not marked to stay out (label index + 2, or for an
// event format the label's field id + 1). Nested collections (and the
// collections behind views) are length-delimited bodies without the version.
// A repeated label is one length-delimited field holding the encodings of
// all its elements; a single label is one field holding its element.
//
// Sizes come from the same code as the bytes: serializing without a buffer
// gives exactly the size that serializing into a buffer writes.

#include "core/context_collection.h"

// Nesting below the top collection, for writer and reader alike: a deeper
// collection is refused with STATUS_DATA_ERROR, so nothing is written that
// the decoder would not read back (and a collection nested in itself ends
// there instead of exhausting the stack).
inline constexpr ULONG CC_MAX_NESTING_DEPTH = 32;

inline constexpr UCHAR CC_SERIALIZATION_VERSION = 2;

// The byte form of the collection into buffer (null: size only). size gets
// the bytes written, or all the bytes needed when the buffer was too small
// (STATUS_BUFFER_TOO_SMALL); 0xFFFFFFFF with STATUS_INTEGER_OVERFLOW past 32
// bits. Any failure of the collection, its format or a value is returned as
// it is; nothing is traced here.
NTSTATUS SerializeCollection(IContextCollection *collection, UCHAR *buffer, ULONG length, ULONG *size);

