#pragma once
// UnameEntities (kind 9): the host's operating-system identification.

#include "inventory/entities/entity_kind.h"

namespace VCI {

struct UnameEntitiesKind {
    static constexpr LONG kTypeId = 9;
    static constexpr ULONG64 kTypeValue = 9;
    static constexpr LONG kObjectType = 7;
    static constexpr const char *kName = "UnameEntities";
    using Record = EntityRecord<StringField, StringField, StringField, StringField, StringField, StringField>;
    static constexpr EntityFieldSchema kFields[] = {
        QV_ENTITY_CONTROL_FIELDS,
        {"MachineClass", 3, 0, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"NodeName", 4, 1, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"OsName", 5, 2, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"OsRelease", 6, 3, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"OsVersion", 7, 4, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"ProcessorType", 8, 5, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
    };
    static const EntityStaticData *StaticData();
};

using UnameEntities = EntityCollection<UnameEntitiesKind>;
using UnameEntitiesBuilder = EntityBuilder<UnameEntitiesKind>;

} // namespace VCI
