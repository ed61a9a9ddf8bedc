// The class table of inventory_actors_concurrency_test: the classes its cases'
// contexts enable, not the programs' whole table.

#include "cloud/channels/channels_classes.h"
#include "core/class_table.h"
#include "core/collections/collections_classes.h"
#include "core/component_manager.h"
#include "core/core_classes.h"
#include "detect/model/model_classes.h"
#include "inventory/actors/actors_classes.h"
#include "inventory/actors/sync_classes.h"

constexpr CLASS_TABLE_ENTRY kTestClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_TagSet, CreateTagSetInstance},
    {CLID_ChannelManager, CreateChannelManagerInstance},
    {CLID_SystemTagActor, CreateSystemTagActor},
    {CLID_VCIWorkQueue, CreateSingleton<VCIWorkQueue, CLID_VCIWorkQueue>},
    {VCI::CLID_GlintwardVCIActor, CreateInitialized<VCI::GlintwardVCIActor>},
    {VCI::CLID_VciChannelScanManager905, CreateInitialized<VCI::VciChannelScanManager905>},
    {VCI::CLID_VciChannelScanManager1311, CreateInitialized<VCI::VciChannelScanManager1311>},
    {CLID_SituationalModel, CreateSituationalModelInstance},
    {CLID_SmQuery, CreateSmQueryInstance},
    {CLID_IndexRetrievalEngine, CreateIndexRetrievalEngineInstance},
    {CLID_SmDispositionActor, CreateSmDispositionActor},
    {CLID_UidState, CreateUidStateInstance},
    {CLID_ResultSet, CreateResultSetInstance},
    {CLID_ContextCollectionFormatFactory, CreateContextCollectionFormatFactory},
    {CLID_CcPopulateCollection, CreatePlain<CcPopulateCollection>},
    {CLID_CcPopulateInterface, CreatePlain<CcPopulateInterface>},
    {VCI::CLID_EntityStateStoreSource0,
     CreateSingleton<VCI::EntityStateStore, VCI::CLID_EntityStateStoreSource0, VCI::CLID_EntityStateStoreSource0>},
    {VCI::CLID_EntityStateStoreSource1,
     CreateSingleton<VCI::EntityStateStore, VCI::CLID_EntityStateStoreSource1, VCI::CLID_EntityStateStoreSource1>},
    {VCI::CLID_EntityStateStoreSource2,
     CreateSingleton<VCI::EntityStateStore, VCI::CLID_EntityStateStoreSource2, VCI::CLID_EntityStateStoreSource2>},
};

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kTestClasses; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
