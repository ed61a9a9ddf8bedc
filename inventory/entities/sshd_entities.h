#pragma once
// SshdEntities (kind 16): the SSH daemon's effective configuration, one
// printed line per record, compared by position.

#include "inventory/entities/entity_kind.h"

namespace VCI {

struct SshdEntitiesKind {
    static constexpr LONG kTypeId = 16;
    static constexpr ULONG64 kTypeValue = 16;
    static constexpr LONG kObjectType = 14;
    static constexpr const char *kName = "SshdEntities";
    using Record = EntityRecord<StringField>;
    static constexpr EntityFieldSchema kFields[] = {
        QV_ENTITY_CONTROL_FIELDS,
        {"Value", 3, 0, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
    };
    static const EntityStaticData *StaticData();
};

using SshdEntities = EntityCollection<SshdEntitiesKind>;
using SshdEntitiesBuilder = EntityBuilder<SshdEntitiesKind>;

// A new, empty builder (not begun).
inline std::unique_ptr<IEntityBuilder> CreateSshdEntitiesBuilder() { return CreateEntityBuilder<SshdEntitiesKind>(); }

} // namespace VCI
