#pragma once
// The class-table rows of the instance metadata classes, in catalogue order.

#include "core/class_table.h"
#include "visibility/metadata/instance_metadata_actor.h"

inline constexpr CLASS_TABLE_ENTRY MetadataClassRows[] = {
    {CLID_CloudInstanceMetadataActor, CreateCloudInstanceMetadataActor},
};
static_assert(IsClassTableInCatalogueOrder(MetadataClassRows));
