#pragma once
// PartitionEntities (kind 13): the mounted file systems, one record per
// mount. The space figures are kept as the column gives them (block counts
// and the block size); a negative signed figure is an error, never a wrap.

#include "inventory/entities/entity_kind.h"

namespace VCI {

struct PartitionEntitiesKind {
    static constexpr LONG kTypeId = 13;
    static constexpr ULONG64 kTypeValue = 13;
    static constexpr LONG kObjectType = 11;
    static constexpr const char *kName = "PartitionEntities";
    using Record = EntityRecord<StringField, StringField, StringField, StringField, StringListField, U64Field, U64Field,
                                U64Field, U64Field, U64Field>;
    static constexpr EntityFieldSchema kFields[] = {
        QV_ENTITY_CONTROL_FIELDS,
        {"MountPoint", 3, 0, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"Device", 4, 1, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"Uuid", 5, 2, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"FsType", 6, 3, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"MountOptions", 7, 4, ENTITY_VALUE_STRING_LIST, 8, ENTITY_TAKES_STRING_LIST},
        {"TotalSpace", 8, 5, ENTITY_VALUE_U64, 4, ENTITY_TAKES_INTEGER},
        {"SpaceUsed", 9, 6, ENTITY_VALUE_U64, 4, ENTITY_TAKES_INTEGER},
        {"SpaceLeft", 10, 7, ENTITY_VALUE_U64, 4, ENTITY_TAKES_INTEGER},
        {"SpaceLeftUnprivilegedUsers", 11, 8, ENTITY_VALUE_U64, 4, ENTITY_TAKES_INTEGER},
        {"BlockSize", 12, 9, ENTITY_VALUE_U64, 4, ENTITY_TAKES_INTEGER},
    };
    static const EntityStaticData *StaticData();
};

using PartitionEntities = EntityCollection<PartitionEntitiesKind>;
using PartitionEntitiesBuilder = EntityBuilder<PartitionEntitiesKind>;

// A new, empty builder (not begun).
inline std::unique_ptr<IEntityBuilder> CreatePartitionEntitiesBuilder()
{
    return CreateEntityBuilder<PartitionEntitiesKind>();
}

} // namespace VCI
