#pragma once
// ModuleEntities (kind 14): the lines the kernel-module probe captured, with
// its run mode and the module name it was given.

#include "inventory/entities/entity_kind.h"

namespace VCI {

struct ModuleEntitiesKind {
    static constexpr LONG kTypeId = 14;
    static constexpr ULONG64 kTypeValue = 14;
    static constexpr LONG kObjectType = 12;
    static constexpr const char *kName = "ModuleEntities";
    using Record = EntityRecord<U32Field, StringField, StringField, StringField>;
    static constexpr EntityFieldSchema kFields[] = {
        QV_ENTITY_CONTROL_FIELDS,
        {"RunMode", 3, 0, ENTITY_VALUE_U32, 4, ENTITY_TAKES_INTEGER},
        {"Name", 4, 1, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"Output", 5, 2, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"Error", 6, 3, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
    };
    static const EntityStaticData *StaticData();
};

using ModuleEntities = EntityCollection<ModuleEntitiesKind>;
using ModuleEntitiesBuilder = EntityBuilder<ModuleEntitiesKind>;

// A new, empty builder (not begun).
inline std::unique_ptr<IEntityBuilder> CreateModuleEntitiesBuilder()
{
    return CreateEntityBuilder<ModuleEntitiesKind>();
}

} // namespace VCI
