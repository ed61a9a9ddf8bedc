#pragma once
// SysctlEntities (kind 10): kernel parameters, a name and its value list. A
// String column is not taken for the value list.

#include "inventory/entities/entity_kind.h"

namespace VCI {

struct SysctlEntitiesKind {
    static constexpr LONG kTypeId = 10;
    static constexpr ULONG64 kTypeValue = 10;
    static constexpr LONG kObjectType = 8;
    static constexpr const char *kName = "SysctlEntities";
    using Record = EntityRecord<StringField, StringListField>;
    static constexpr EntityFieldSchema kFields[] = {
        QV_ENTITY_CONTROL_FIELDS,
        {"name", 3, 0, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"value", 4, 1, ENTITY_VALUE_STRING_LIST, 8, ENTITY_TAKES_STRING_LIST},
    };
    static const EntityStaticData *StaticData();
};

using SysctlEntities = EntityCollection<SysctlEntitiesKind>;
using SysctlEntitiesBuilder = EntityBuilder<SysctlEntitiesKind>;

} // namespace VCI
