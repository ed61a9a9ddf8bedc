#pragma once
// The class-table rows of the container engine classes, in catalogue order.

#include "core/class_table.h"
#include "visibility/containers/oci_container_info_actor.h"

inline constexpr CLASS_TABLE_ENTRY ContainersClassRows[] = {
    {CLID_OciContainerInfoActor, CreateInitialized<OciContainerInfoActor>},
};
static_assert(IsClassTableInCatalogueOrder(ContainersClassRows));
