#pragma once
// The class-table rows of the host-visibility classes, in catalogue order.

#include "core/class_table.h"
#include "visibility/host/cache_prune.h"
#include "visibility/host/configuration_loaded.h"
#include "visibility/host/critical_environment.h"
#include "visibility/host/flow_visibility.h"
#include "visibility/host/host_actors.h"
#include "visibility/host/hw_feature_manager.h"
#include "visibility/host/measurement_source.h"
#include "visibility/host/synthetic_mounts.h"
#include "visibility/host/system_info.h"
#include "visibility/host/timestamp_enhancer.h"

inline constexpr CLASS_TABLE_ENTRY HostClassRows[] = {
    {CLID_HwFeatureManager, CreateHwFeatureManagerInstance},
    {CLID_PassAllEventFilter, CreatePassAllEventFilterInstance},
    {CLID_TimestampEnhancer, CreateTimestampEnhancerInstance},
    {CLID_ConfigurationLoadedActor, CreateConfigurationLoadedActorInstance},
    {CLID_SystemCapacityActor, CreateSystemCapacityActorInstance},
    {CLID_DiskCapacityActor, CreateDiskCapacityActorInstance},
    {CLID_SystemInfo, CreateSystemInfoInstance},
    {CLID_SystemMeasurementSource, CreateSystemMeasurementSourceInstance},
    {CLID_CriticalEnvironmentVariableActor, CreateCriticalEnvironmentVariableActorInstance},
    {CLID_IdleActor2, CreateIdleActor2Instance},
    {CLID_FileStaticIndicatorCachePruneActor, CreateFileStaticIndicatorCachePruneActorInstance},
    {CLID_SyntheticVolumeMountedActor, CreateSyntheticVolumeMountedActorInstance},
    {CLID_FlowVisibility, CreateFlowVisibilityInstance},
    {CLID_AbnormalTerminationNotificationActor, CreateAbnormalTerminationNotificationActorInstance},
    {CLID_IdleActor, CreateIdleActorInstance},
};
static_assert(IsClassTableInCatalogueOrder(HostClassRows));
