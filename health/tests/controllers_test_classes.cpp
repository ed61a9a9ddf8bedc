// The class table of health_controllers_test: the classes its cases' contexts
// enable, not the programs' whole table.

#include "core/class_table.h"
#include "core/collections/collections_classes.h"
#include "core/component_manager.h"
#include "core/core_classes.h"
#include "health/health_classes.h"
#include "visibility/host/host_classes.h"

constexpr CLASS_TABLE_ENTRY kTestClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_SystemInfo, CreateSystemInfoInstance},
    {CLID_SensorProcessInfo, CreateSensorProcessInfoInstance},
    {CLID_ResourceUtilizationActor, CreateResourceUtilizationActorInstance},
    {CLID_ContextCollectionFormatFactory, CreateContextCollectionFormatFactory},
    {CLID_CcPopulateCollection, CreatePlain<CcPopulateCollection>},
    {CLID_CcPopulateInterface, CreatePlain<CcPopulateInterface>},
};

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kTestClasses; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
