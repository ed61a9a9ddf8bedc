#pragma once
// TextEntities (kind 3): text found in files by the file-system search.

#include "inventory/entities/entity_kind.h"

namespace VCI {

struct TextEntitiesKind {
    static constexpr LONG kTypeId = 3;
    static constexpr ULONG64 kTypeValue = 3;
    static constexpr LONG kObjectType = 1;
    static constexpr const char *kName = "TextEntities";
    using Record = EntityRecord<StringField, StringField, StringField, BooleanField, StringListField, StringListField,
                                U32Field, BytesField>;
    static constexpr EntityFieldSchema kFields[] = {
        QV_ENTITY_CONTROL_FIELDS,
        {"FilePath", 3, 0, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"Path", 4, 1, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"FileName", 5, 2, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"MatchCondition", 6, 3, ENTITY_VALUE_BOOLEAN, 3, ENTITY_TAKES_BOOLEAN},
        {"ExtractText", 7, 4, ENTITY_VALUE_STRING_LIST, 5, ENTITY_TAKES_STRING_OR_LIST},
        {"ExtractSubExpression", 8, 5, ENTITY_VALUE_STRING_LIST, 5, ENTITY_TAKES_STRING_OR_LIST},
        {"WindowsView", 9, 6, ENTITY_VALUE_U32, 4, ENTITY_TAKES_INTEGER},
        {"InstanceIndex", 10, 7, ENTITY_VALUE_BYTES, 1, ENTITY_TAKES_BINARY},
    };
    static const EntityStaticData *StaticData();
};

using TextEntities = EntityCollection<TextEntitiesKind>;
using TextEntitiesBuilder = EntityBuilder<TextEntitiesKind>;

} // namespace VCI
