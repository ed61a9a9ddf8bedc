#pragma once
// What the tag set reads of a situational-model record: the translated record
// definition (its attributes named by GUID) and the attribute buffers of a
// record descriptor, in definition order. The schema translation and the
// storage manager fill them.

#include "runtime/base/ntstatus.h"

inline constexpr ULONG ATTRIBUTE_KIND_FIXED = 2;
inline constexpr ULONG ATTRIBUTE_KIND_VARIABLE = 3;
inline constexpr ULONG ATTRIBUTE_VARIABLE_LENGTH = 0x7FFFFFFF;

struct ATTRIBUTE_DEFINITION {
    ULONG Present; // 1
    ULONG Kind;    // ATTRIBUTE_KIND_*
    const GUID *Id;
    USHORT Flags;
    ULONG Length; // bytes; ATTRIBUTE_VARIABLE_LENGTH for variable attributes
};

struct COLLECTION_DEFINITION;

struct RECORD_DEFINITION {
    ULONG AttributeCount;
    BOOLEAN HasUniqueIndex;
    ULONG SubCollectionCount;
    const COLLECTION_DEFINITION *SubCollections;
    const ATTRIBUTE_DEFINITION *Attributes; // AttributeCount entries
};

// One attribute of a record descriptor. BufferSize is the number of bytes to
// store when writing and the room at Data when reading; the store fills
// DataLength and Status when it reads (a negative status: the record does not
// hold the attribute).
struct RECORD_ATTRIBUTE_BUFFER {
    PVOID Data;
    ULONG BufferSize;
    ULONG DataLength;
    NTSTATUS Status;
};
