#pragma once
// UnknownEntities (kind -1): the control fields only, for an entity whose
// kind was not built or that was declared without data. It accepts no
// object, never holds a record (its hash covers the type alone) and has no
// static kind data, so it has no context collections.

#include "inventory/entities/entity_kind.h"

namespace VCI {

struct UnknownEntitiesKind {
    static constexpr LONG kTypeId = -1;
    static constexpr ULONG64 kTypeValue = UNKNOWN_ENTITIES_TYPE;
    static constexpr LONG kObjectType = -1;
    static constexpr const char *kName = "UnknownEntities";
    static constexpr bool kHoldsNoRecords = true;
    using Record = EntityRecord<>;
    static constexpr EntityFieldSchema kFields[] = {QV_ENTITY_CONTROL_FIELDS};
    static const EntityStaticData *StaticData() { return nullptr; }
};

using UnknownEntities = EntityCollection<UnknownEntitiesKind>;
using UnknownEntitiesBuilder = EntityBuilder<UnknownEntitiesKind>;

// A new, empty builder (not begun).
inline std::unique_ptr<IEntityBuilder> CreateUnknownEntitiesBuilder()
{
    return CreateEntityBuilder<UnknownEntitiesKind>();
}

} // namespace VCI
