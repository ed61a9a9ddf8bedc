#pragma once
// ZipFileEntities (kind 21): what the zip probe captured, per record the
// archive's path, the entry's qualified path and the captured strings. The
// shape of the systemd property kind with its own constants; the sync packs
// its records with their counts (list format 208, field 6156).

#include "inventory/entities/output/entity_cc.h"
#include "inventory/entities/strings_and_list_entities.h"

namespace VCI {

struct ZipFileConstants {
    static constexpr LONG kTypeId = 21;
    static constexpr LONG kObjectType = 19;
    static constexpr const char *kName = "ZipFileEntities";
    static constexpr const char *kFirst = "FileSystemPath";
    static constexpr const char *kSecond = "QualifiedPath";
    static constexpr const char *kList = "CapturedContent";
    static constexpr ULONG64 kListFormat = CC_PACKED_LIST_FORMAT_ID;
    static constexpr ULONG64 kRecordFormat = 341;
    static constexpr USHORT kCountsField = 0;
    static constexpr USHORT kDataField = 6156;
};

using ZipFileEntitiesKind = StringsAndListKind<ZipFileConstants>;
using ZipFileEntities = EntityCollection<ZipFileEntitiesKind>;
using ZipFileEntitiesBuilder = EntityBuilder<ZipFileEntitiesKind>;

// A new, empty builder (not begun).
inline std::unique_ptr<IEntityBuilder> CreateZipFileEntitiesBuilder()
{
    return CreateEntityBuilder<ZipFileEntitiesKind>();
}

} // namespace VCI
