#pragma once
// Record descriptors: one value buffer per attribute of a record definition,
// in definition order, and the checks that a descriptor fits its definition
// before a store writes or reads the record with it.

#include "core/record_definition.h"
#include "runtime/base/ntstatus.h"

// Above this many entries the descriptor's entry bytes do not fit in 32 bits.
inline constexpr ULONG RECORD_DESCRIPTOR_MAX_COUNT = 0xFFFFFFFFu / sizeof(ValueBuffer);

// A zeroed descriptor with room for count entries (pool tag "QVSm"), or null.
// The caller sets Count.
RecordDescriptor *AllocateRecordDescriptor(ULONG count);
void FreeRecordDescriptor(RecordDescriptor *descriptor);

// A writer fills Data and Length of every attribute it writes, the index
// attribute always; entries after the first left at length 0 are skipped.
// A mismatch gives STATUS_INVALID_PARAMETER with one numbered log line, and
// the descriptor is left as it was.
NTSTATUS ValidateRecordDescriptorForWrite(const RecordDescriptor *descriptor, const RecordDefinition *definition);
// A reader fills Data and capacity (Length) of every attribute it wants and
// leaves ReturnedLength 0; entries without a buffer are not read.
NTSTATUS ValidateRecordDescriptorForRead(const RecordDescriptor *descriptor, const RecordDefinition *definition);
