#pragma once
// The shape of two kinds that differ only in their constants: a record of
// two strings and one list of strings (String columns for the first two,
// StringList columns only for the list). A kind is this template over a
// constants struct that gives
//   kTypeId, kObjectType, kName, kFirst, kSecond, kList (field names),
//   kListFormat, kRecordFormat, kCountsField, kDataField.

#include "inventory/entities/entity_kind.h"

namespace VCI {

template <class Constants>
struct StringsAndListKind {
    static constexpr LONG kTypeId = Constants::kTypeId;
    static constexpr ULONG64 kTypeValue = static_cast<ULONG64>(Constants::kTypeId);
    static constexpr LONG kObjectType = Constants::kObjectType;
    static constexpr const char *kName = Constants::kName;
    using Record = EntityRecord<StringField, StringField, StringListField>;
    static constexpr EntityFieldSchema kFields[] = {
        QV_ENTITY_CONTROL_FIELDS,
        {Constants::kFirst, 3, 0, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {Constants::kSecond, 4, 1, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {Constants::kList, 5, 2, ENTITY_VALUE_STRING_LIST, 8, ENTITY_TAKES_STRING_LIST},
    };
    // Made on first use, once per kind, and never freed.
    static const EntityStaticData *StaticData()
    {
        static const EntityStaticData data{Constants::kListFormat, Constants::kRecordFormat,
                                           (ULONG{Constants::kCountsField} << 16) | Constants::kDataField};
        return &data;
    }
};

} // namespace VCI
