#pragma once
// EnvironmentVariableEntities (kind 24): one record per variable of a
// process's environment. The item's signed pid is kept unsigned (the column
// decides; a negative signed cell is an error). Values may be secrets: the
// record carries them, but no log line names more than the field.

#include "inventory/entities/entity_kind.h"
#include "inventory/interpreter/item_text.h"

namespace VCI {

struct EnvironmentVariableEntitiesKind {
    static constexpr LONG kTypeId = 24;
    static constexpr ULONG64 kTypeValue = 24;
    static constexpr LONG kObjectType = 23;
    static constexpr const char *kName = "EnvironmentVariableEntities";
    using Record = EntityRecord<U64Field, StringField, StringField>;
    static constexpr EntityFieldSchema kFields[] = {
        QV_ENTITY_CONTROL_FIELDS,
        {"Pid", 3, 0, ENTITY_VALUE_U64, 4, ENTITY_TAKES_INTEGER},
        {"Name", 4, 1, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"Value", 5, 2, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
    };
    static const EntityStaticData *StaticData();
};

// The item's text form ({Pid="..",Name="..",Value=".."}, NULL for an absent
// member) appended to text.
inline VciWString &EnvironmentVariableItemToText(VciWString &text, const EnvironmentVariableItem &item)
{
    text += ItemText(ObjectItem(item));
    return text;
}

using EnvironmentVariableEntities = EntityCollection<EnvironmentVariableEntitiesKind>;
using EnvironmentVariableEntitiesBuilder = EntityBuilder<EnvironmentVariableEntitiesKind>;

// A new, empty builder (not begun).
inline std::unique_ptr<IEntityBuilder> CreateEnvironmentVariableEntitiesBuilder()
{
    return CreateEntityBuilder<EnvironmentVariableEntitiesKind>();
}

} // namespace VCI
