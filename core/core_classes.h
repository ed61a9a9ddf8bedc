#pragma once
// The class-table rows of the component model's own classes, in catalogue
// order; the program joins them with the other subsystems' rows.

#include "core/class_table.h"
#include "core/config_manager.h"
#include "core/error_manager.h"
#include "core/event_bus.h"
#include "core/event_timer.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "core/work_queue_components.h"

inline constexpr CLASS_TABLE_ENTRY CoreClassRows[] = {
    {CLID_ConfigurationLoaderActor, CreateConfigurationLoaderActor},
    {CLID_EventBus, CreateEventBus},
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_ErrorManager, CreateErrorManagerInstance},
    {CLID_TagSet, CreateTagSetInstance},
    {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
    {CLID_TestList, CreateInitialized<TestList>},
    {CLID_VCIWorkQueue, CreateSingleton<VCIWorkQueue, CLID_VCIWorkQueue>},
    {CLID_ThrowEvent, CreateThrowEventInstance},
    {CLID_EventTimerSource, CreateEventTimerSourceInstance},
};
static_assert(IsClassTableInCatalogueOrder(CoreClassRows));
