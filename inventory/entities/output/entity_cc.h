#pragma once
// Entity records into context collections: one appender per value type, the
// populate steps that make, fill and complete a collection of a format, and
// the formats the inventory's collections use (one table, registered in a
// component context's factory before a format is looked up).

#include <string>

#include "core/collections/cc_interfaces.h"
#include "inventory/interpreter/variable.h"

namespace VCI {

// Formats of the batch collections and of the table appender.
inline constexpr ULONG64 CC_GLINTWARDENTITYIDS_FORMAT_ID = 43;
inline constexpr ULONG64 CC_ENTITY_COUNTS_FORMAT_ID = 57;
inline constexpr ULONG64 CC_TABLE_COLUMN_FORMAT_ID = 183;
inline constexpr ULONG64 CC_TABLE_FORMAT_ID = 184;
inline constexpr ULONG64 CC_PACKED_ENTITY_FORMAT_ID = 211;
inline constexpr ULONG64 CC_PACKED_PARENT_FORMAT_ID = 214;
// The list format the sync packs together with the kind's counts.
inline constexpr ULONG64 CC_PACKED_LIST_FORMAT_ID = 208;

// The inventory's format table, defined with the kinds (entity_formats.cpp).
const CcFactoryConfig &EntityFormatTable();

// The format of the id from the component's context, the inventory's table
// registered there first (formats already there stay); one reference.
NTSTATUS GetEntityCollectionFormat(IObject *component, ULONG64 formatId, IContextCollectionFormat **format);

using CcFillCallback = NTSTATUS (*)(const void *context, IPopulateCollection *populate);

// An empty populate collection of the format in the object's context;
// *populate is released and cleared first and set only on success.
NTSTATUS CreateEntityPopulateCollection(IObject *object, ULONG64 formatId, IPopulateCollection **populate);
// A completed collection of the format filled by the callback, made in the
// object's context; *collection is released and cleared first and holds a
// collection (one reference) only on success.
NTSTATUS PopulateContextCollection(const void *fillContext, CcFillCallback fill, IObject *object, ULONG64 formatId,
                                   IContextCollection **collection);
// The same with a format already looked up (the per-record loop of a kind).
NTSTATUS PopulateContextCollectionWithFormat(const void *fillContext, CcFillCallback fill, IObject *object,
                                             IContextCollectionFormat *format, IContextCollection **collection);
// The same, made through the active event bus of the component's context.
NTSTATUS PopulateContextCollectionFromComponent(const void *fillContext, CcFillCallback fill, IObject *component,
                                                ULONG64 formatId, IContextCollection **collection);

// The appenders: one element with the label, logged once on failure.
NTSTATUS AppendCcBoolean(IPopulateCollection *populate, const char *context, const char *field, USHORT label,
                         UCHAR value);
NTSTATUS AppendCcUInt16(IPopulateCollection *populate, const char *context, const char *field, USHORT label,
                        USHORT value);
NTSTATUS AppendCcUInt32(IPopulateCollection *populate, const char *context, const char *field, USHORT label,
                        ULONG value);
NTSTATUS AppendCcUInt64(IPopulateCollection *populate, const char *context, const char *field, USHORT label,
                        ULONG64 value);
NTSTATUS AppendCcInt64(IPopulateCollection *populate, const char *context, const char *field, USHORT label,
                       LONG64 value);
// More than 32767 units: STATUS_STRING_TOO_LONG and nothing appended.
NTSTATUS AppendCcString(IPopulateCollection *populate, const char *context, const char *field, USHORT label,
                        const VciWString &value);
NTSTATUS AppendCcBuffer(IPopulateCollection *populate, const char *context, const char *field, USHORT label,
                        const ByteVector &value);
// The collection keeps a reference of its own.
NTSTATUS AppendCcCollection(IPopulateCollection *populate, const char *context, const char *field, USHORT label,
                            IContextCollection *value);
// A table as one collection of the table format holding a column collection
// per column: its name, the 16-bit 0, then each row's cell (absent: empty).
// A row too short for a column raises VCI::Exception 27.
NTSTATUS AppendCcTable(IPopulateCollection *populate, const char *context, const char *field, USHORT label,
                       const VciTable &value);

} // namespace VCI
