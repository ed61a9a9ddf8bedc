#pragma once
// UnixFileSystemEntity (kind 6): the metadata of files the file-system
// search found. The ordinals are the file item reader's property ids, so
// they skip 3 and 8 to 17.

#include "inventory/entities/entity_kind.h"

namespace VCI {

struct UnixFileSystemEntityKind {
    static constexpr LONG kTypeId = 6;
    static constexpr ULONG64 kTypeValue = 6;
    static constexpr LONG kObjectType = 1;
    static constexpr const char *kName = "UnixFileSystemEntity";
    using Record = EntityRecord<StringField, StringField, StringField, U64Field, I64Field, I64Field, I64Field,
                                StringField, U64Field, U64Field, BooleanField, BooleanField, BooleanField, BooleanField,
                                BooleanField, BooleanField, BooleanField, BooleanField, BooleanField, BooleanField,
                                BooleanField, BooleanField, BooleanField, I64Field>;
    static constexpr EntityFieldSchema kFields[] = {
        QV_ENTITY_CONTROL_FIELDS,
        {"FilePath", 3, 0, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"Path", 4, 1, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"FileName", 5, 2, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"FileSize", 6, 4, ENTITY_VALUE_U64, 4, ENTITY_TAKES_INTEGER},
        {"AccessTime", 7, 5, ENTITY_VALUE_I64, 4, ENTITY_TAKES_INTEGER},
        {"CreateTime", 8, 6, ENTITY_VALUE_I64, 4, ENTITY_TAKES_INTEGER},
        {"ModifyTime", 9, 7, ENTITY_VALUE_I64, 4, ENTITY_TAKES_INTEGER},
        {"Type", 10, 18, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"GroupId", 11, 19, ENTITY_VALUE_U64, 4, ENTITY_TAKES_INTEGER},
        {"UserId", 12, 20, ENTITY_VALUE_U64, 4, ENTITY_TAKES_INTEGER},
        {"IsSuid", 13, 21, ENTITY_VALUE_BOOLEAN, 3, ENTITY_TAKES_BOOLEAN},
        {"IsSgid", 14, 22, ENTITY_VALUE_BOOLEAN, 3, ENTITY_TAKES_BOOLEAN},
        {"Sticky", 15, 23, ENTITY_VALUE_BOOLEAN, 3, ENTITY_TAKES_BOOLEAN},
        {"UserRead", 16, 24, ENTITY_VALUE_BOOLEAN, 3, ENTITY_TAKES_BOOLEAN},
        {"UserWrite", 17, 25, ENTITY_VALUE_BOOLEAN, 3, ENTITY_TAKES_BOOLEAN},
        {"UserExec", 18, 26, ENTITY_VALUE_BOOLEAN, 3, ENTITY_TAKES_BOOLEAN},
        {"GroupRead", 19, 27, ENTITY_VALUE_BOOLEAN, 3, ENTITY_TAKES_BOOLEAN},
        {"GroupWrite", 20, 28, ENTITY_VALUE_BOOLEAN, 3, ENTITY_TAKES_BOOLEAN},
        {"GroupExec", 21, 29, ENTITY_VALUE_BOOLEAN, 3, ENTITY_TAKES_BOOLEAN},
        {"OthersRead", 22, 30, ENTITY_VALUE_BOOLEAN, 3, ENTITY_TAKES_BOOLEAN},
        {"OthersWrite", 23, 31, ENTITY_VALUE_BOOLEAN, 3, ENTITY_TAKES_BOOLEAN},
        {"OthersExec", 24, 32, ENTITY_VALUE_BOOLEAN, 3, ENTITY_TAKES_BOOLEAN},
        {"HasExtendedACL", 25, 33, ENTITY_VALUE_BOOLEAN, 3, ENTITY_TAKES_BOOLEAN},
        {"ChangeTime", 26, 34, ENTITY_VALUE_I64, 4, ENTITY_TAKES_INTEGER},
    };
    static const EntityStaticData *StaticData();
};

using UnixFileSystemEntity = EntityCollection<UnixFileSystemEntityKind>;
using UnixFileSystemEntityBuilder = EntityBuilder<UnixFileSystemEntityKind>;

} // namespace VCI
