// The program's class table and the singleton instance slots.

#include "core/class_table.h"

#include <sched.h>

#include <initializer_list>

#include "bpf/events/bpf_sensor.h"
#include "bpf/events/dns_event_actor.h"
#include "bpf/uprobes/uprobe_manager.h"
#include "bpf/loader/bpf_loader.h"
#include "cloud/actors/cloud_actors.h"
#include "cloud/channels/channel_manager.h"
#include "cloud/channels/channel_status.h"
#include "cloud/inbound_http/inbound_http_actor.h"
#include "cloud/lfo/lfo_download_actor.h"
#include "cloud/lfo/lfo_upload_actor.h"
#include "cloud/link/comms_factory.h"
#include "cloud/net/ssl_socket.h"
#include "cloud/net/tcp_socket.h"
#include "core/collections/cc_event_formats.h"
#include "core/collections/cc_format_factory.h"
#include "core/collections/cc_interface_view.h"
#include "core/collections/cc_populate.h"
#include "core/config_manager.h"
#include "core/enhancers/capture_filter.h"
#include "core/enhancers/generic_enhancers.h"
#include "core/error_manager.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/work_queue_components.h"
#include "detect/model/system_tag_actor.h"
#include "detect/model/uid_state.h"
#include "visibility/host/hw_feature_manager.h"
#include "core/throw_event.h"

namespace {

// A storage manager is made only with a storage definition
// (StorageManager, sensor/stores), so its class id refuses creation.
NTSTATUS RefuseStorageManagerInstance(ComponentContext *, IObject **object)
{
    *object = nullptr;
    return STATUS_UNSUCCESSFUL;
}

// The classes this build can create, in catalogue order. A class joins when
// its subsystem is built, as one row naming its factory pattern, e.g.
//     {0x431, CreateSingleton<GlobalPassiveQueue, 0x431>},
//     {0x4000515, CreateSingleton<EntityStateStore, 0x4000515, 0x4000515u>},
// (the catalogue entry's Kind tells the pattern). Until then the class stays
// out and requests for it fail as a class the module does not implement.
constexpr std::initializer_list<CLASS_TABLE_ENTRY> kClassTable = {
    {0x800003EA, RefuseStorageManagerInstance},
    {CLID_ConfigurationLoaderActor, CreateConfigurationLoaderActor},
    {CLID_EventBus, CreateEventBus},
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_ErrorManager, CreateErrorManagerInstance},
    {CLID_Comms, CreateCommsInstance},
    {CLID_UidState, CreateUidStateInstance},
    {CLID_HwFeatureManager, CreateHwFeatureManagerInstance},
    {CLID_CaptureProvisioningFilter, CreateCaptureProvisioningFilter},
    {CLID_CcPopulateCollection, CreatePlain<CcPopulateCollection>},
    {CLID_CcPopulateInterface, CreatePlain<CcPopulateInterface>},
    {CLID_TagSet, CreateTagSetInstance},
    {CLID_SslSocket, CreateInitialized<SslSocket>},
    {CLID_TcpSocket, CreateInitialized<TcpSocket>},
    {CLID_ChannelManager, CreateChannelManagerInstance},
    {CLID_ContextCollectionFormatFactory, CreateContextCollectionFormatFactory},
    {CLID_EventFormatRegistrar, CreatePlain<EventFormatRegistrar>},
    {CLID_TagsConfigurationProcessor, CreateTagsConfigurationProcessor},
    {CLID_LFOUploadActor, CreateLfoUploadActor},
    {CLID_LFODownloadActor, CreateLfoDownloadActor},
    {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
    {CLID_ConstantEnhancer, CreateConstantEnhancer},
    {CLID_ChannelStatusActor, CreateChannelStatusActor},
    {CLID_BpfLoader, CreateSingleton<BpfLoader, CLID_BpfLoader, BPF_LOADER_PERIODIC_PERIOD_MS>},
    {CLID_BpfSensor, CreateSingleton<BpfSensor, CLID_BpfSensor>},
    {CLID_HostnameActor, CreateHostnameActor},
    {CLID_TestList, CreateInitialized<TestList>},
    {CLID_SystemTagActor, CreateSystemTagActor},
    {CLID_VCIWorkQueue, CreateSingleton<VCIWorkQueue, CLID_VCIWorkQueue>},
    {CLID_EventSequenceEnhancer, CreatePlain<EventSequenceEnhancer>},
    {CLID_DnsEventActor, CreateDnsEventActor},
    {CLID_EventUuidEnhancer, CreateEventUuidEnhancer},
    {CLID_ThrowEvent, CreateThrowEventInstance},
    {CLID_UprobeManagerActor, CreateInitialized<UprobeManagerActor>},
    {CLID_InboundHttpParsingActor, CreateInboundHttpParsingActor},
    {CLID_LFODownloadServerInfoEnhancer, CreateInitialized<LFODownloadServerInfoEnhancer>},
    {CLID_ConfigurationStateMapEnhancer, CreateInitialized<ConfigurationStateMapEnhancer>},
    {CLID_LinkedAidActor, CreateLinkedAidActor},
};

static_assert(IsClassTableInCatalogueOrder({kClassTable.begin(), kClassTable.size()}),
              "class table rows must be catalogue classes, each once, in catalogue order");

constexpr bool CatalogueIdsAreUnique()
{
    for (size_t i = 0; i < ClassCatalogueCount; ++i) {
        for (size_t j = i + 1; j < ClassCatalogueCount; ++j) {
            if (ClassCatalogue[i].ClassId == ClassCatalogue[j].ClassId) {
                return false;
            }
        }
    }
    return true;
}
static_assert(CatalogueIdsAreUnique());

enum : ULONG {
    kLockAbsent = 0,
    kLockMaking = 1,
    kLockReady = 2,
};

} // namespace

std::span<const CLASS_TABLE_ENTRY> GetClassTable()
{
    return {kClassTable.begin(), kClassTable.size()};
}

NTSTATUS InstanceSlot::Lock()
{
    ULONG state = m_LockState.load(std::memory_order_acquire);
    while (state != kLockReady) {
        if (state == kLockAbsent) {
            if (m_LockState.compare_exchange_strong(state, kLockMaking, std::memory_order_acquire)) {
                const NTSTATUS status = m_Lock.Initialize();
                m_LockState.store(NT_SUCCESS(status) ? kLockReady : kLockAbsent, std::memory_order_release);
                if (!NT_SUCCESS(status)) {
                    return status;
                }
                break;
            }
            continue; // state now holds the value another thread stored
        }
        // Another thread is making the lock; that takes a moment only.
        sched_yield();
        state = m_LockState.load(std::memory_order_acquire);
    }
    m_Lock.Acquire();
    return STATUS_SUCCESS;
}

IObject *InstanceSlot::TakeLiveInstance()
{
    if (m_Instance == nullptr || !m_Instance->TryAddRef()) {
        return nullptr;
    }
    return m_Object;
}

void InstanceSlot::Set(ObjectBase *instance, IObject *object)
{
    m_Instance = instance;
    m_Object = object;
}

void InstanceSlot::Clear(ObjectBase *instance)
{
    // Only a built instance clears, so the lock already exists.
    if (!NT_SUCCESS(Lock())) {
        return;
    }
    if (m_Instance == instance) {
        Set(nullptr, nullptr);
    }
    Unlock();
}
