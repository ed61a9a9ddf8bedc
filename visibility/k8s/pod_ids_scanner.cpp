// The pod id scanner: batched reads of the pod map, the rundown and heartbeat
// handlers and the map-size counters.

#define QV_TRACE_FACILITY 14

#include "visibility/k8s/pod_ids_scanner.h"

#include <cstring>

#include "core/component_manager.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/ibpf_loader.h"
#include "core/work_queue_components.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr ULONG kMaxRaiseAttempts = 3;
constexpr ULONG kRundownOffset = 37;
constexpr ULONG kDeferredOffset = 38;

} // namespace

PodIdsScanner::~PodIdsScanner()
{
    if (m_Initialized) {
        (void)Stop();
    }
    if (m_Queue != nullptr) {
        if (m_Item != nullptr) {
            m_Queue->DeleteWorkItem(m_Item);
        }
        m_Queue->Release();
    }
    if (m_Maps != nullptr) {
        m_Maps->Release();
    }
    if (m_LockReady) {
        m_Lock.Destroy();
    }
}

NTSTATUS PodIdsScanner::Initialize()
{
    void *object = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, CLID_BpfLoader, IID_IBpfMaps, &object);
    if (NT_SUCCESS(status) && object == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create a IBpfMaps instance: %!STATUS!", status);
        return status;
    }
    m_Maps = static_cast<IBpfMaps *>(object);
    status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize pod id scanner lock: %!STATUS!", status);
        return status;
    }
    m_LockReady = true;
    object = nullptr;
    status = ComponentContextOps.CreateInstance(m_Context, CLID_WorkQueuePassive, IID_IWorkQueue, &object);
    if (NT_SUCCESS(status) && object == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create work queue: %!STATUS!", status);
        return status;
    }
    m_Queue = static_cast<IWorkQueueObject *>(static_cast<IWorkQueue *>(object));
    status = m_Queue->CreateWorkItem(&Periodic, nullptr, this, &m_Item);
    if (!NT_SUCCESS(status)) {
        m_Item = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create work item for periodic events: %!STATUS!", status);
        return status;
    }
    m_Initialized = true;
    return STATUS_SUCCESS;
}

void PodIdsScanner::Start()
{
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PodIdsScanner not initialized");
        return;
    }
    m_Lock.Acquire();
    m_Stopped = false;
    m_Lock.Release();
    Schedule();
}

void PodIdsScanner::Schedule()
{
    m_Lock.Acquire();
    if (!m_Stopped) {
        const NTSTATUS status = m_Queue->ActivateWorkItem(m_Item, PODIDS_PERIOD_MS);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot activate timer: %!STATUS!", status);
        }
    }
    m_Lock.Release();
}

NTSTATUS PodIdsScanner::Stop()
{
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PodIdsScanner not initialized");
        return STATUS_INVALID_DEVICE_STATE;
    }
    m_Lock.Acquire();
    if (m_Stopped) {
        m_Lock.Release();
        return STATUS_SUCCESS;
    }
    m_Stopped = true;
    m_Lock.Release();
    const NTSTATUS status = m_Queue->CancelWorkItem(m_Item);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot cancel periodic pod ids timer: %!STATUS!", status);
    }
    return status;
}

void PodIdsScanner::RundownComplete()
{
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RundownComplete invoked before Initialize()");
        return;
    }
    Scan(&PodIdsScanner::OnRundownEntry);
}

void PodIdsScanner::Periodic(WORK_ITEM_HANDLE, void *context)
{
    auto *self = static_cast<PodIdsScanner *>(context);
    self->Scan(&PodIdsScanner::OnHeartbeatEntry);
    self->Schedule();
}

void PodIdsScanner::Scan(Handler handler)
{
    UCHAR keys[PODIDS_BATCH * PODIDS_KEY_SIZE];
    UCHAR values[PODIDS_BATCH * PODIDS_VALUE_SIZE];
    UCHAR position[PODIDS_KEY_SIZE] = {};
    ULONG total = 0;
    ULONG batch = 0;
    for (;;) {
        m_Lock.Acquire();
        const bool stopped = m_Stopped;
        m_Lock.Release();
        if (stopped) {
            return;
        }
        NTSTATUS status = m_Maps->GetMapIdByName(PODIDS_MAP_NAME, &m_MapId);
        ULONG count = 0;
        if (NT_SUCCESS(status)) {
            status = m_Maps->BatchLookup(m_MapId, PODIDS_KEY_SIZE, PODIDS_VALUE_SIZE, keys, values, PODIDS_BATCH,
                                         &count, position, batch == 0);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to lookup elements in pod_ids_map, %!STATUS!", status);
            break;
        }
        if (count > PODIDS_BATCH) {
            QV_TRACE(TRACE_LEVEL_ERROR, "entries (%u) exceeds max (%zu)", count, static_cast<size_t>(PODIDS_BATCH));
            break;
        }
        total += count;
        for (ULONG i = 0; i < count; ++i) {
            (this->*handler)(keys + i * PODIDS_KEY_SIZE, values + i * PODIDS_VALUE_SIZE);
        }
        ++batch;
        if (status != STATUS_MORE_ENTRIES) {
            break;
        }
    }
    m_CurrentMapEntryCount.store(total);
    RaiseMax(total);
}

void PodIdsScanner::RaiseMax(ULONG total)
{
    ULONG seen = m_MaxMapEntryCount.load();
    for (ULONG attempt = 0; attempt < kMaxRaiseAttempts && seen < total; ++attempt) {
        if (m_MaxMapEntryCount.compare_exchange_strong(seen, total)) {
            return;
        }
    }
}

void PodIdsScanner::OnRundownEntry(const void *key, const UCHAR *value)
{
    if (value[kRundownOffset] != 0) {
        ThrowPodEvent(EVENT_POD_CREATED, value);
    }
    if (value[kDeferredOffset] != 0) {
        ThrowPodEvent(EVENT_POD_REMOVED, value);
        const NTSTATUS status = m_Maps->DeleteElement(m_MapId, key, PODIDS_KEY_SIZE);
        if (!NT_SUCCESS(status)) {
            char id[PODIDS_ID_BYTES + 1] = {};
            memcpy(id, value, PODIDS_ID_BYTES);
            QV_TRACE(TRACE_LEVEL_ERROR, "Error deleting BPF map entry for %s: %!STATUS!", id, status);
        }
    }
}

void PodIdsScanner::OnHeartbeatEntry(const void *, const UCHAR *value) { ThrowPodEvent(EVENT_POD_HEARTBEAT, value); }

void PodIdsScanner::ThrowPodEvent(ULONG eventId, const UCHAR *value)
{
    const void *nul = memchr(value, 0, PODIDS_ID_BYTES);
    if (nul == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PodId not properly null-terminated");
        return;
    }
    const auto length = static_cast<ULONG>(static_cast<const UCHAR *>(nul) - value);
    UNICODE_STRING podId{};
    NTSTATUS status = Utf8ToUnicodeStringOrHex(&podId, value, length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to translate PodId %s to unicode: %!STATUS!",
                 reinterpret_cast<const char *>(value), status);
        return;
    }
    if (podId.Buffer == nullptr || podId.Length == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "unicodePodId is NULL");
        RtlFreeUnicodeString(&podId);
        return;
    }
    IEventBus *bus = nullptr;
    status = ComponentContextOps.GetActiveEventBus(m_Context, IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (NT_SUCCESS(status) && bus == nullptr) {
        status = STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetActiveEventBus failed: %!STATUS!", status);
    } else {
        status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, eventId, bus, ULONG{FIELD_POD_ID}, &podId, ULONG{0});
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEvent failed: %!STATUS!", status);
        }
        bus->Release();
    }
    RtlFreeUnicodeString(&podId);
}
