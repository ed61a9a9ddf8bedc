#pragma once
// The batch collections of the host-state sync: the entity counts (an id and
// a count per entity), the plain id list with its reader, and the packed
// collection of a kind's record list with its counts.

#include <map>

#include "core/collections/cc_interfaces.h"
#include "inventory/entities/output/entity_cc.h"

namespace VCI {

// A received id list of the wrong shape.
inline constexpr NTSTATUS STATUS_ENTITY_IDS_BAD_SHAPE = static_cast<NTSTATUS>(0xE01A005C);

using EntityCounts = std::map<ULONG64, ULONG>;
using EntityIdList = VciVector<ULONG64>;

// Each builder clears *collection first and sets it (one reference) only on
// success; everything it made is released.
NTSTATUS BuildEntityIdsCollection(IObject *object, const EntityCounts &counts, IContextCollection **collection);
NTSTATUS BuildGlintwardEntityIdsCollection(IObject *object, const EntityIdList &ids, IContextCollection **collection);
// The two collections stay the caller's; the packed one holds its own
// references.
NTSTATUS BuildPackedEntityCollection(IObject *object, IContextCollection *list, IContextCollection *counts,
                                     IContextCollection **collection);

// The ids of a received id list in element order, or none: every element is
// checked to be a 64-bit unsigned value; the list is sized by the elements
// the collection holds, never by a count taken from the bytes.
NTSTATUS ReadGlintwardEntityIds(IContextCollection *collection, EntityIdList &ids);

} // namespace VCI
