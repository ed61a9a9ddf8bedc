#pragma once
// The class-table rows of the Kubernetes classes, in catalogue order.

#include "core/class_table.h"
#include "visibility/k8s/k8s_resource_watcher_actor.h"

inline constexpr CLASS_TABLE_ENTRY K8sClassRows[] = {
    {CLID_K8sResourceWatcherActor, CreateK8sResourceWatcherActor},
};
static_assert(IsClassTableInCatalogueOrder(K8sClassRows));
