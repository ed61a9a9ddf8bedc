#pragma once
// SystemdUnitPropertyEntities (kind 17): one property of one systemd unit
// per record, its values as a list.

#include "inventory/entities/strings_and_list_entities.h"

namespace VCI {

struct SystemdUnitPropertyConstants {
    static constexpr LONG kTypeId = 17;
    static constexpr LONG kObjectType = 15;
    static constexpr const char *kName = "SystemdUnitPropertyEntities";
    static constexpr const char *kFirst = "Unit";
    static constexpr const char *kSecond = "Property";
    static constexpr const char *kList = "Value";
    static constexpr ULONG64 kListFormat = 143;
    static constexpr ULONG64 kRecordFormat = 142;
    static constexpr USHORT kCountsField = 6037;
    static constexpr USHORT kDataField = 6038;
};

using SystemdUnitPropertyEntitiesKind = StringsAndListKind<SystemdUnitPropertyConstants>;
using SystemdUnitPropertyEntities = EntityCollection<SystemdUnitPropertyEntitiesKind>;
using SystemdUnitPropertyEntitiesBuilder = EntityBuilder<SystemdUnitPropertyEntitiesKind>;

// A new, empty builder (not begun).
inline std::unique_ptr<IEntityBuilder> CreateSystemdUnitPropertyEntitiesBuilder()
{
    return CreateEntityBuilder<SystemdUnitPropertyEntitiesKind>();
}

} // namespace VCI
