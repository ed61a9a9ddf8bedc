#pragma once
// GenericCommandEntities (kind 25): the outcome of one validated command
// run per record: the program as named, its file's SHA-256 (hex), the kept
// output and error lines and the signed exit code. The sync packs its
// records with their counts (list format 208, field 6156).

#include "inventory/entities/entity_kind.h"

namespace VCI {

struct GenericCommandEntitiesKind {
    static constexpr LONG kTypeId = 25;
    static constexpr ULONG64 kTypeValue = 25;
    static constexpr LONG kObjectType = 24;
    static constexpr const char *kName = "GenericCommandEntities";
    using Record = EntityRecord<StringField, StringField, StringListField, StringListField, I64Field>;
    static constexpr EntityFieldSchema kFields[] = {
        QV_ENTITY_CONTROL_FIELDS,
        {"BinaryName", 3, 0, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"BinaryHash", 4, 1, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"CapturedOutput", 5, 2, ENTITY_VALUE_STRING_LIST, 8, ENTITY_TAKES_STRING_LIST},
        {"CapturedError", 6, 3, ENTITY_VALUE_STRING_LIST, 8, ENTITY_TAKES_STRING_LIST},
        {"ExitCode", 7, 4, ENTITY_VALUE_I64, 4, ENTITY_TAKES_INTEGER},
    };
    static const EntityStaticData *StaticData();
};

using GenericCommandEntities = EntityCollection<GenericCommandEntitiesKind>;
using GenericCommandEntitiesBuilder = EntityBuilder<GenericCommandEntitiesKind>;

// A new, empty builder (not begun).
inline std::unique_ptr<IEntityBuilder> CreateGenericCommandEntitiesBuilder()
{
    return CreateEntityBuilder<GenericCommandEntitiesKind>();
}

} // namespace VCI
