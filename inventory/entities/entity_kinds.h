#pragma once
// The table of entity kinds: type id, name, accepted object type, the lowest
// feature level that admits the kind and its builder's creator (null for the
// kinds not built yet, whose entities then finish as UnknownEntities). The
// interpreter reaches it through IVciEntityKinds (class CLID_VciEntityKinds).

#include <span>

#include "core/object.h"
#include "inventory/interpreter/entity_interfaces.h"

namespace VCI {

struct EntityKindRow {
    LONG TypeId;
    const char *Name;
    LONG ObjectType;
    ULONG Level;
    std::unique_ptr<IEntityBuilder> (*Create)();
};

std::span<const EntityKindRow> EntityKindTable();
const EntityKindRow *FindEntityKind(LONG typeId);

// Whether a feature level admits a kind of the given level (level 0 admits
// every kind).
constexpr bool LevelAdmits(ULONG featureLevel, ULONG kindLevel) { return featureLevel - 1u >= kindLevel - 1u; }

// The table as the interpreter asks it.
IEntityKinds &EntityKinds();

} // namespace VCI

// The class-table factory of CLID_VciEntityKinds.
NTSTATUS CreateVciEntityKindsInstance(ComponentContext *context, IObject **object);
