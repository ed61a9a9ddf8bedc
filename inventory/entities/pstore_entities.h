#pragma once
// PStoreEntities (kind 22): entries of the persistent key/value stores, a
// key, its stored value and its time in seconds. The sync sends this kind's
// records packed with their counts.

#include "inventory/entities/entity_kind.h"

namespace VCI {

struct PStoreEntitiesKind {
    static constexpr LONG kTypeId = 22;
    static constexpr ULONG64 kTypeValue = 22;
    static constexpr LONG kObjectType = 20;
    static constexpr const char *kName = "PStoreEntities";
    using Record = EntityRecord<StringField, StringField, I64Field>;
    static constexpr EntityFieldSchema kFields[] = {
        QV_ENTITY_CONTROL_FIELDS,
        {"Key", 3, 0, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"StoredValue", 4, 1, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"TimestampSec", 5, 2, ENTITY_VALUE_I64, 4, ENTITY_TAKES_INTEGER},
    };
    static const EntityStaticData *StaticData();
};

using PStoreEntities = EntityCollection<PStoreEntitiesKind>;
using PStoreEntitiesBuilder = EntityBuilder<PStoreEntitiesKind>;

// A new, empty builder (not begun).
inline std::unique_ptr<IEntityBuilder> CreatePStoreEntitiesBuilder()
{
    return CreateEntityBuilder<PStoreEntitiesKind>();
}

} // namespace VCI
