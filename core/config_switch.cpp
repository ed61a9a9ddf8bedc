// Configuration switching: ConfigModeSwitch requests are checked on the
// dispatching thread and queued; the ConfigLoader thread builds and
// activates the new bus outside any dispatch and falls back to Safemode once
// when a load fails.

#include <string.h>

#include "core/config_blob.h"
#include "core/config_manager.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"


namespace {

constexpr char kLoaderThreadName[] = "ConfigLoader";

const UNICODE_STRING kNameZero = RTL_CONSTANT_STRING(u"Zero");
const UNICODE_STRING kNameSafemode = RTL_CONSTANT_STRING(u"Safemode");

USHORT BlobConfigurationId(const void *blob) { return static_cast<const ConfigBlobHeader *>(blob)->ConfigurationId; }
ULONG BlobSize(const void *blob) { return static_cast<const ConfigBlobHeader *>(blob)->Size; }

bool HasRequestId(const UCHAR *requestId)
{
    for (ULONG i = 0; i < CONFIG_REQUEST_ID_SIZE; ++i) {
        if (requestId[i] != 0) {
            return true;
        }
    }
    return false;
}

// A u16 field of the event; false when it is not set.
bool ReadUshortField(IEvent *event, USHORT fieldId, USHORT *value)
{
    const void *data = event->GetFieldData(fieldId);
    if (data == nullptr) {
        return false;
    }
    memcpy(value, data, sizeof(*value));
    return true;
}

} // namespace

bool ConfigurationManager::IsLoaderRunning()
{
    m_LoaderLock.AcquireShared();
    const bool running = m_LoaderRunning != FALSE;
    m_LoaderLock.ReleaseShared();
    return running;
}

bool ConfigurationManager::IsSwitchPrevented()
{
    m_LoaderLock.AcquireShared();
    const bool prevented = m_SwitchPrevented != FALSE;
    m_LoaderLock.ReleaseShared();
    return prevented;
}

bool ConfigurationManager::IsExiting()
{
    m_LoaderLock.AcquireShared();
    const bool exiting = m_Exiting != FALSE;
    m_LoaderLock.ReleaseShared();
    return exiting;
}

void ConfigurationManager::FreeNewConfiguration(NewConfiguration *configuration)
{
    if (configuration->Blob != nullptr) {
        ExFreePoolWithTag(configuration->Blob, QV_TAG_CONFIG);
    }
    ExFreePoolWithTag(configuration, QV_TAG_CONFIGURATION_MANAGER);
}

// ---- Requests ----------------------------------------------------------------------

void ConfigurationManager::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    const ULONG number = event->GetEventId() & 0xFFFF;
    if (number != EVENT_NUMBER_CONFIG_MODE_SWITCH) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad event type: %d", static_cast<int>(number));
        return;
    }
    const NTSTATUS status = LoadConfigZeroFromEvent(event);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failure handling event %d: %!STATUS!", static_cast<int>(number), status);
    }
}

NTSTATUS ConfigurationManager::LoadConfigZeroFromEvent(IEvent *event)
{
    USHORT location = 0;
    if (!ReadUshortField(event, FIELD_CONFIG_LOCATION, &location)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ConfigLocation field not present");
        return STATUS_INVALID_PARAMETER;
    }
    if (location != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unknown config location: %d", static_cast<int>(location));
        return STATUS_INVALID_PARAMETER;
    }
    USHORT index = 0;
    if (!ReadUshortField(event, FIELD_CONFIG_INDEX, &index)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ConfigIndex field not present");
        return STATUS_INVALID_PARAMETER;
    }
    if (index != EMBEDDED_CONFIG_ZERO && index != EMBEDDED_CONFIG_SAFEMODE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad config index: %d", static_cast<int>(index));
        return STATUS_INVALID_PARAMETER;
    }
    if (IsSwitchPrevented()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Prevented a config switch for:%d, %d", static_cast<int>(location),
                 static_cast<int>(index));
        return STATUS_CANCELLED;
    }
    ULONG mode = 0;
    if (const void *data = event->GetFieldData(FIELD_CONFIG_MODE_VALUE)) {
        memcpy(&mode, data, sizeof(mode));
    }
    const auto *requestId = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_REQUEST_ID));
    const NTSTATUS status = LoadConfiguration(index, mode, requestId);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't load ConfigZero: %!STATUS!", status);
    }
    return status;
}

NTSTATUS ConfigurationManager::LoadConfiguration(ULONG index, ULONG mode, const SIZED_BUFFER *requestId)
{
    UCHAR request[CONFIG_REQUEST_ID_SIZE] = {};
    if (requestId != nullptr && requestId->Size == CONFIG_REQUEST_ID_SIZE && requestId->Data != nullptr) {
        memcpy(request, requestId->Data, sizeof(request));
    }
    const UCHAR *reported = HasRequestId(request) ? request : nullptr;

    QV_TRACE(TRACE_LEVEL_ERROR, "Loading Config at index %d", static_cast<int>(index));
    ErrorManagerPrintMessage(TRACE_LEVEL_INFORMATION, CLID_ConfigurationLoaderActor,
                             "LoadConfiguration: loading Config at index %d",
                             static_cast<int>(index));
    void *blob = nullptr;
    NTSTATUS status = m_ReadConfiguration(index, &blob);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read config at index %d: %!STATUS!", static_cast<int>(index), status);
        ErrorManagerPrintMessage(TRACE_LEVEL_ERROR, CLID_ConfigurationLoaderActor,
                                 "LoadConfiguration: Couldn't read config at index %d: %x",
                                 static_cast<int>(index), static_cast<unsigned>(status));
        ReportConfigurationLoadFailure(CONFIGURATION_ID_UNREADABLE, status, reported, mode);
        return status;
    }

    NewConfiguration *replaced = nullptr;
    NewConfiguration *configuration = nullptr;
    m_LoaderLock.AcquireExclusive();
    if (m_Exiting) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Got a config load when we're exiting.");
        ErrorManagerPrintMessage(TRACE_LEVEL_ERROR, CLID_ConfigurationLoaderActor,
                                 "LoadConfiguration: Got a config load when we're exiting.");
        status = STATUS_UNSUCCESSFUL;
    } else {
        configuration = static_cast<NewConfiguration *>(
            ExAllocatePoolWithTag(PagedPool, sizeof(NewConfiguration), QV_TAG_CONFIGURATION_MANAGER));
        if (configuration == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate newConfiguration place holder.");
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(status) && !m_LoaderRunning) {
        // A loader that stopped has left its lock for good; join it first.
        QvWaitForThread(&m_LoaderThread, nullptr);
        status = QvCreateThread(&m_LoaderThread, kLoaderThreadName, nullptr, LoaderThreadRoutine, this);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create config loader thread: %x", static_cast<unsigned>(status));
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create ConfigLoader thread:%!STATUS!", status);
            ErrorManagerPrintMessage(TRACE_LEVEL_ERROR, CLID_ConfigurationLoaderActor,
                                     "LoadConfiguration: Couldn't create ConfigLoader thread: 0x%X",
                                     static_cast<unsigned>(status));
            status = STATUS_UNSUCCESSFUL;
            ExFreePoolWithTag(configuration, QV_TAG_CONFIGURATION_MANAGER);
            configuration = nullptr;
        } else {
            m_LoaderRunning = TRUE;
        }
    }
    if (NT_SUCCESS(status)) {
        replaced = m_Pending;
        ErrorManagerPrintMessage(TRACE_LEVEL_INFORMATION, CLID_ConfigurationLoaderActor,
                                 "LoadConfiguration: setting NewConfig to be activated with size %d",
                                 static_cast<int>(BlobSize(blob)));
        memcpy(configuration->RequestId, request, sizeof(request));
        configuration->Mode = mode;
        configuration->Name = UNICODE_STRING{};
        configuration->Blob = blob;
        m_Pending = configuration;
    }
    m_LoaderLock.ReleaseExclusive();

    // Reports throw events, so they go out without the loader lock.
    if (!NT_SUCCESS(status)) {
        ReportConfigurationLoadFailure(BlobConfigurationId(blob), status, reported, mode);
        ExFreePoolWithTag(blob, QV_TAG_CONFIG);
        return status;
    }
    if (replaced != nullptr) {
        ReportConfigurationLoadFailure(BlobConfigurationId(replaced->Blob), STATUS_DATA_LOST,
                                       HasRequestId(replaced->RequestId) ? replaced->RequestId : nullptr,
                                       replaced->Mode);
        FreeNewConfiguration(replaced);
    }
    return STATUS_SUCCESS;
}

// ---- The ConfigLoader thread ---------------------------------------------------------

void ConfigurationManager::LoaderThreadRoutine(void *context)
{
    static_cast<ConfigurationManager *>(context)->RunLoader();
}

void ConfigurationManager::RunLoader()
{
    m_LoaderLock.AcquireExclusive();
    if (m_Exiting) {
        m_LoaderLock.ReleaseExclusive();
        return;
    }
    NewConfiguration *work = m_Pending;
    m_Pending = nullptr;
    if (work == nullptr) {
        m_LoaderRunning = FALSE;
    }
    m_LoaderLock.ReleaseExclusive();

    NTSTATUS failure = STATUS_SUCCESS;
    USHORT failedId = 0;
    ULONG failedMode = 0;
    UCHAR failedRequest[CONFIG_REQUEST_ID_SIZE] = {};

    while (work != nullptr) {
        const USHORT id = BlobConfigurationId(work->Blob);
        UNICODE_STRING name{};
        NTSTATUS status = STATUS_SUCCESS;
        if (work->Name.Length != 0) {
            name = work->Name;
            ANSI_STRING printable{};
            if (NT_SUCCESS(RtlUnicodeStringToAnsiString(&printable, &name, TRUE))) {
                ErrorManagerPrintMessage(TRACE_LEVEL_INFORMATION, CLID_ConfigurationLoaderActor,
                                         "Loading configuration %s", printable.Buffer);
                RtlFreeAnsiString(&printable);
            }
        } else if (id == CONFIGURATION_ID_ZERO || id == CONFIGURATION_ID_SAFEMODE) {
            name = id == CONFIGURATION_ID_ZERO ? kNameZero : kNameSafemode;
            ErrorManagerPrintMessage(TRACE_LEVEL_INFORMATION, CLID_ConfigurationLoaderActor,
                                     "Loading embedded configuration %d",
                                     static_cast<int>(id));
        } else {
            status = STATUS_INVALID_PARAMETER;
        }
        if (NT_SUCCESS(status)) {
            // The blob goes to the bus, or is freed with a failed one.
            status = LoadNewConfiguration(work->Blob, &name, work->Mode,
                                          HasRequestId(work->RequestId) ? work->RequestId : nullptr);
        } else {
            ExFreePoolWithTag(work->Blob, QV_TAG_CONFIG);
        }
        work->Blob = nullptr;

        m_LoaderLock.AcquireExclusive();
        if (NT_SUCCESS(status)) {
            // A failure that led to the fallback is still reported below.
            FreeNewConfiguration(work);
            work = m_Exiting ? nullptr : m_Pending;
            m_Pending = nullptr;
            if (work == nullptr && NT_SUCCESS(failure)) {
                m_LoaderRunning = FALSE;
            }
            m_LoaderLock.ReleaseExclusive();
            continue;
        }

        m_SwitchPrevented = TRUE;
        QV_TRACE(TRACE_LEVEL_ERROR, "LoadNewConfiguration failed: %!STATUS!", status);
        failure = status;
        failedId = id;
        failedMode = work->Mode;
        memcpy(failedRequest, work->RequestId, sizeof(failedRequest));
        void *fallback = nullptr;
        if (id != CONFIGURATION_ID_SAFEMODE && !m_Exiting) {
            const NTSTATUS read = m_ReadConfiguration(EMBEDDED_CONFIG_SAFEMODE, &fallback);
            if (!NT_SUCCESS(read)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read fallback config: %!STATUS!", read);
                fallback = nullptr;
            }
        }
        if (fallback == nullptr) {
            m_LoaderLock.ReleaseExclusive();
            FreeNewConfiguration(work);
            work = nullptr;
            break;
        }
        // Once, to Safemode; what was queued meanwhile is dropped.
        NewConfiguration *dropped = m_Pending;
        m_Pending = nullptr;
        work->Blob = fallback;
        work->Mode = CONFIG_MODE_FALLBACK;
        m_LoaderLock.ReleaseExclusive();
        if (dropped != nullptr) {
            FreeNewConfiguration(dropped);
        }
    }

    if (!NT_SUCCESS(failure)) {
        // Reported while still marked running: a request made from inside the
        // report's dispatch then queues behind it instead of joining this thread.
        ReportConfigurationLoadFailure(failedId, failure, HasRequestId(failedRequest) ? failedRequest : nullptr,
                                       failedMode);
        m_LoaderLock.AcquireExclusive();
        m_LoaderRunning = FALSE;
        m_LoaderLock.ReleaseExclusive();
    }
}

// ---- Failure reports -------------------------------------------------------------------

void ConfigurationManager::ReportConfigurationLoadFailure(USHORT configurationId, NTSTATUS status,
                                                          const UCHAR *requestId, ULONG mode)
{
    IEventBus *bus = nullptr;
    m_SlotsLock.AcquireShared();
    if (m_CurrentSlot >= 0 && m_Slots[m_CurrentSlot].Bus != nullptr) {
        bus = m_Slots[m_CurrentSlot].Bus;
        bus->AddRef();
    }
    m_SlotsLock.ReleaseShared();
    if (bus == nullptr) {
        return;
    }
    IPopulateEvent *populate = nullptr;
    NTSTATUS result = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(result)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", result);
        bus->Release();
        return;
    }
    const ULONG statusValue = static_cast<ULONG>(status);
    result = populate->InitializeEvent(EVENT_CONFIGURATION_LOAD_FAILED, bus);
    if (NT_SUCCESS(result)) {
        result = populate->FastPopulateField(FIELD_STATUS, &statusValue, ULONG{FIELD_CONFIGURATION_ID},
                                             &configurationId, ULONG{FIELD_CONFIG_MODE_VALUE}, &mode, ULONG{0});
    }
    if (NT_SUCCESS(result) && requestId != nullptr) {
        SIZED_BUFFER buffer{CONFIG_REQUEST_ID_SIZE, const_cast<PUCHAR>(requestId)};
        result = populate->SetFieldData(FIELD_REQUEST_ID, &buffer);
    }
    IEvent *event = nullptr;
    if (NT_SUCCESS(result)) {
        result = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
    }
    populate->Release();
    if (!NT_SUCCESS(result)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not populate event: %!STATUS!", result);
        bus->Release();
        return;
    }
    bus->ThrowEvent(event);
    bus->Release();
}
