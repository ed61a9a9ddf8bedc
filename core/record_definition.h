#pragma once
// The shapes in which records travel between the situational model, the
// storage manager and the storage back ends: a record's definition (its
// attributes, the index attribute first) and the value buffers that carry one
// attribute each, alone or gathered in a record descriptor.

#include <cstddef>

#include "runtime/base/ntstatus.h"

// Value types of an attribute, with the length rules of a write and a read.
inline constexpr ULONG ATTRIBUTE_TYPE_BOUNDED = 0;  // write at most the maximum; read any capacity
inline constexpr ULONG ATTRIBUTE_TYPE_GUID = 1;     // write exactly 16; read at least 16
inline constexpr ULONG ATTRIBUTE_TYPE_FIXED = 2;    // write exactly the maximum; read at least the maximum
inline constexpr ULONG ATTRIBUTE_TYPE_VARIABLE = 3; // write at most the maximum; read any capacity
// The maximum length of an unbounded variable attribute.
inline constexpr ULONG ATTRIBUTE_VARIABLE_LENGTH = 0x7FFFFFFF;

struct AttributeDefinition {
    ULONG Kind;      // 1
    ULONG ValueType; // ATTRIBUTE_TYPE_*
    const GUID *Id;
    USHORT Flags;
    ULONG MaximumLength; // bytes
};

struct CollectionDefinition;

struct RecordDefinition {
    ULONG AttributeCount;
    BOOLEAN HasUniqueIndex;
    ULONG SubCollectionCount;
    const CollectionDefinition *SubCollections;
    const AttributeDefinition *Attributes; // AttributeCount entries
};

// A value passed in or out of a store: Length is the data length on write and
// the capacity on read; a read sets ReturnedLength and Status (a negative
// status: the record does not hold the value).
struct ValueBuffer {
    PVOID Data;
    ULONG Length;
    ULONG ReturnedLength;
    NTSTATUS Status;
    ULONG Reserved;
};
static_assert(sizeof(ValueBuffer) == 24);

// The values of one record, entry i for attribute i of its definition.
// Count entries follow the header in one block sized for them.
struct RecordDescriptor {
    ULONG Count;
    ValueBuffer Values[];
};
inline constexpr size_t RECORD_DESCRIPTOR_HEADER_BYTES = offsetof(RecordDescriptor, Values);
static_assert(RECORD_DESCRIPTOR_HEADER_BYTES == 8);
