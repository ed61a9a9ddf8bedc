#pragma once
// The class-table rows of the cloud actors, in catalogue order.

#include "cloud/actors/cloud_actors.h"
#include "core/class_table.h"

inline constexpr CLASS_TABLE_ENTRY CloudActorsClassRows[] = {
    {CLID_TagsConfigurationProcessor, CreateTagsConfigurationProcessor},
    {CLID_HostnameActor, CreateHostnameActor},
    {CLID_LinkedAidActor, CreateLinkedAidActor},
};
static_assert(IsClassTableInCatalogueOrder(CloudActorsClassRows));
