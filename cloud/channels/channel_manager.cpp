// ChannelManager: activation, delivery, rundown and clean-up.

#define QV_TRACE_FACILITY 6

#include "cloud/channels/channel_manager.h"

#include <cstdarg>
#include <cstring>

#include "cloud/channels/channel_file.h"
#include "cloud/channels/tag_channel.h"
#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/files/directory.h"
#include "runtime/sync/callbacks.h"
#include "runtime/text/string_ops.h"
#include "runtime/text/strings.h"
#include "sensor/stores/registry_store.h"

// The registration record is the subscriber's handle.
struct CHANNEL_REGISTRATION {
    ULONG ChannelId;
    IChannelNotificationSink *Sink;
    QV_CALLBACK_REGISTRATION *Callback;
};

namespace {

// Channel 93 supersedes channel 27: a complete file of 93 also cleans 27.
constexpr ULONG kSupersedingChannel = 93;
constexpr ULONG kSupersededChannel = 27;

NTSTATUS Populate(IPopulateEvent *populate, ULONG eventId, IEventBus *bus, IEvent **event, ...)
{
    va_list args;
    va_start(args, event);
    const NTSTATUS status = populate->FastPopulateList(eventId, bus, event, args);
    va_end(args);
    return status;
}

// Runs on the activating thread for every registration, in registration order.
void DispatchChannelNotification(ULONG, void *context, void *data)
{
    const auto *registration = static_cast<const CHANNEL_REGISTRATION *>(context);
    auto *record = static_cast<CHANNEL_NOTIFICATION *>(data);
    if (registration->ChannelId != record->ChannelId) {
        return;
    }
    IChannelNotificationSink *sink = registration->Sink;
    if (record->Type == CHANNEL_NOTIFICATION_VERSION) {
        sink->OnChannelNotification(record->Bus, record->ChannelId, record->Version);
        return;
    }
    const NTSTATUS status = sink->OnChannelFile(record->Bus, record->ChannelId, record->Content, record->Size);
    if (status != STATUS_NOT_IMPLEMENTED) {
        record->Status = status;
        record->Code = NT_SUCCESS(status) ? LFO_ERROR_SUCCESS : LFO_ERROR_SUBSCRIBER_REFUSED;
        return;
    }
    sink->OnChannelData(record->Bus, record->ChannelId, record->Content, record->Size);
    record->Status = STATUS_SUCCESS;
    record->Code = LFO_ERROR_SUCCESS;
}

void Notify(CHANNEL_NOTIFICATION *record) { QvNotifyCallbacks(CHANNEL_NOTIFICATION_CALLBACK_KEY, record); }

struct RundownContext {
    IEventBus *Bus;
};

} // namespace

ChannelManager::ChannelManager(ComponentContext *context) : ObjectBase(context)
{
    m_ChannelStore.Initialize(CHANNEL_STORE_ID, sizeof(ChannelContext), GetRegistryInterface());
    m_StagedChannelStore.Initialize(STAGED_CHANNEL_STORE_ID, sizeof(ChannelContext), GetRegistryInterface());
}

ChannelManager::~ChannelManager()
{
    if (m_MigrationId != nullptr) {
        FreeUnicodeString(m_MigrationId);
        m_MigrationId = nullptr;
    }
    if (m_LockInitialized) {
        m_Lock.Destroy();
    }
    m_ChannelStore.Finalize();
    m_StagedChannelStore.Finalize();
}

NTSTATUS ChannelManager::Initialize()
{
    const NTSTATUS status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't initialize channel manager lock: %!STATUS!", status);
        return status;
    }
    m_LockInitialized = true;
    return STATUS_SUCCESS;
}

NTSTATUS ChannelManager::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<IZephrin *>(this)), object);
    case IID_IZephrin:
        return GiveInterface(static_cast<IZephrin *>(this), object);
    case IID_IChannelNotificationRegistration:
        return GiveInterface(static_cast<IChannelNotificationRegistration *>(this), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

// ---- IZephrin ---------------------------------------------------------------------------

NTSTATUS ChannelManager::GetAvailableChannelVersion(ULONG channel, ULONG *version)
{
    RecursiveMutexGuard guard(m_Lock);
    const NTSTATUS status = m_ChannelStore.GetAvailableChannelVersion(channel, version);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetAvailableChannelVersion for %lu failed:%!STATUS!",
                 static_cast<unsigned long>(channel), status);
    }
    return status;
}

NTSTATUS ChannelManager::SetRequestedChannelVersion(ULONG channel, ULONG minimumVersion)
{
    RecursiveMutexGuard guard(m_Lock);
    CHANNEL_RECORD record;
    const NTSTATUS status = m_ChannelStore.GetChannelRecord(channel, 0, &record);
    if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetChannelRecord failed: %!STATUS!", status);
        return status;
    }
    if (auto *context = static_cast<ChannelContext *>(m_ChannelStore.FindChannelContext(channel))) {
        context->RequestedVersion = minimumVersion;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ChannelManager::GetChannelVersion(ULONG channel, ULONG *version)
{
    RecursiveMutexGuard guard(m_Lock);
    const auto *context = static_cast<const ChannelContext *>(m_ChannelStore.FindChannelContext(channel));
    if (context == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Error getting channel context, assuming v0");
        *version = 0;
        return STATUS_SUCCESS;
    }
    *version = context->LoadedVersion;
    return STATUS_SUCCESS;
}

NTSTATUS ChannelManager::ActivateChannel(IEventBus *bus, ULONG channel, ULONG *activeVersion)
{
    return ActivateChannelWithFile(bus, channel, nullptr, 0, activeVersion);
}

NTSTATUS ChannelManager::DestroyChannel(ULONG channel)
{
    RecursiveMutexGuard guard(m_Lock);
    const NTSTATUS status = m_ChannelStore.DestroyChannel(channel);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "m_ChannelStore.DestroyChannel(%d) failed: %!STATUS!", static_cast<int>(channel),
                 status);
    }
    return status;
}

NTSTATUS ChannelManager::GetChannelRecordCount(ULONG channel, ULONG64 *count)
{
    RecursiveMutexGuard guard(m_Lock);
    const NTSTATUS status = m_ChannelStore.GetChannelRecordCount(channel, count);
    if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "m_ChannelStore.GetChannelRecordCount(%d) failed: %!STATUS!",
                 static_cast<int>(channel), status);
    }
    return status;
}

// ---- Activation --------------------------------------------------------------------------

NTSTATUS ChannelManager::ActivateChannelWithFile(IEventBus *bus, ULONG channel, const void *file, ULONG64 fileSize,
                                                 ULONG *activeVersion)
{
    RecursiveMutexGuard guard(m_Lock);
    ULONG loaded = 0;
    GetChannelVersion(channel, &loaded);
    ULONG version = loaded;
    ULONG target = loaded;
    bool restart = false;
    bool fullFile = false;
    UnicodeStringList keep;

    CHANNEL_FILE_HEADER fileHeader{};
    if (file != nullptr) {
        ReadChannelFileHeader(file, &fileHeader);
        if (fileHeader.DataFormat != CHANNEL_DATA_FORMAT_TAGS) {
            const NTSTATUS pruned =
                m_ChannelStore.PathMaintenance(channel, fileHeader.FirstVersion, fileHeader.LastVersion);
            if (!NT_SUCCESS(pruned) && pruned != STATUS_NOT_FOUND) {
                QV_TRACE(TRACE_LEVEL_ERROR, "PathMaintenance failed: %!STATUS!", pruned);
            }
        }
    }

    NTSTATUS result = STATUS_SUCCESS;
    USHORT code = LFO_ERROR_SUCCESS;
    for (;;) {
        CHANNEL_RECORD record;
        NTSTATUS status = m_ChannelStore.GetChannelRecord(channel, version, &record);
        if (status == STATUS_NOT_FOUND) {
            // Past every stored record: start again from the complete file.
            if (version == loaded && !restart && NT_SUCCESS(m_ChannelStore.GetChannelRecord(channel, 0, &record))) {
                restart = true;
            } else {
                break;
            }
        } else if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error getting record %08x %08x: %!STATUS!", channel, version, status);
            UnicodeStringList::Free(&keep);
            return status;
        }

        WCHAR nameBuffer[CHANNEL_BASE_NAME_BYTES / sizeof(WCHAR)];
        UNICODE_STRING name{0, sizeof(nameBuffer), nameBuffer};
        BuildChannelBaseName(channel, record.FirstVersion, record.LastVersion, &name);
        target = record.LastVersion;

        const void *content = nullptr;
        ULONG64 size = 0;
        PUCHAR loadedContent = nullptr;
        if (file != nullptr && fileHeader.FirstVersion == record.FirstVersion &&
            fileHeader.LastVersion == record.LastVersion) {
            content = file;
            size = fileSize;
        } else {
            status = OpenAndGetChannelSize(&name, record.Sha256, &loadedContent, &size, &code);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read channel file: LfoError: 0x%x, %!STATUS!",
                         static_cast<unsigned>(code), status);
                result = status;
                break;
            }
            content = loadedContent;
        }

        CHANNEL_FILE_HEADER header;
        ReadChannelFileHeader(content, &header);
        if (header.DataFormat == CHANNEL_DATA_FORMAT_TAGS && restart) {
            // Tag files apply once: a restart does not replay them.
            ExFreePoolWithTag(loadedContent, QV_TAG_CHANNEL_DATA);
            break;
        }
        if (header.FirstVersion != record.FirstVersion || header.LastVersion != record.LastVersion ||
            header.ChannelId != channel) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid state channel:%lu-%lu, start:%lu-%lu, end:%lu-%lu",
                     static_cast<unsigned long>(header.ChannelId), static_cast<unsigned long>(channel),
                     static_cast<unsigned long>(header.FirstVersion), static_cast<unsigned long>(record.FirstVersion),
                     static_cast<unsigned long>(header.LastVersion), static_cast<unsigned long>(record.LastVersion));
            ExFreePoolWithTag(loadedContent, QV_TAG_CHANNEL_DATA);
            result = STATUS_INVALID_PARAMETER;
            break;
        }
        status = ProcessChannelFile(bus, channel, content, size, &code);
        if (loadedContent != nullptr) {
            ExFreePoolWithTag(loadedContent, QV_TAG_CHANNEL_DATA);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't process channel file: %!STATUS!", status);
            result = status;
            break;
        }
        version = record.LastVersion;
        if (record.FirstVersion == 0) {
            fullFile = true;
        }
        status = UnicodeStringList::Add(&keep, &name);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't add channel file to keep list: %!STATUS!", status);
            UnicodeStringList::Free(&keep);
            return status;
        }
    }

    *activeVersion = version;
    const bool safeMode = bus->IsSafeModeConfiguration() != FALSE;
    if (!safeMode) {
        CHANNEL_NOTIFICATION record{channel, CHANNEL_NOTIFICATION_VERSION, nullptr, 0, version, bus, this,
                                    STATUS_SUCCESS, LFO_ERROR_SUCCESS};
        Notify(&record);
    }
    const NTSTATUS thrown =
        ProduceChannelVersionRequired(bus, channel, version, target,
                                      file != nullptr ? CHANNEL_REASON_DOWNLOAD : CHANNEL_REASON_ACTIVATION, code, result);
    if (!NT_SUCCESS(thrown)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ProduceChannelVersionRequiredSuccess failed: %!STATUS!", thrown);
    }
    if (fullFile && !safeMode) {
        NTSTATUS cleaned = CleanUpChannelFiles(channel, &keep);
        if (!NT_SUCCESS(cleaned)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CleanUpChannelFiles failed: %!STATUS!", cleaned);
        }
        if (channel == kSupersedingChannel) {
            cleaned = CleanUpChannelFiles(kSupersededChannel, &keep);
            if (!NT_SUCCESS(cleaned)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "CleanUpChannelFiles for channel %d failed: %!STATUS!",
                         static_cast<int>(kSupersededChannel), cleaned);
            }
        }
    }
    UnicodeStringList::Free(&keep);
    return result;
}

NTSTATUS ChannelManager::ProcessChannelFile(IEventBus *bus, ULONG channel, const void *content, ULONG64 size,
                                            USHORT *code)
{
    CHANNEL_FILE_HEADER header;
    ReadChannelFileHeader(content, &header);
    if (!bus->IsSafeModeConfiguration()) {
        if (header.DataFormat == CHANNEL_DATA_FORMAT_TAGS) {
            const NTSTATUS status = ProcessTagChannelFile(bus, content, size);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "ProcessTagChannelFile failed: %!STATUS!", status);
                return status;
            }
        } else {
            CHANNEL_NOTIFICATION record{channel, CHANNEL_NOTIFICATION_FILE, content, size, 0, bus, this,
                                        STATUS_SUCCESS, LFO_ERROR_SUCCESS};
            Notify(&record);
            *code = record.Code;
            if (!NT_SUCCESS(record.Status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "ProcessGenericChannelFile failed: %!STATUS!", record.Status);
                return record.Status;
            }
        }
    }
    auto *context = static_cast<ChannelContext *>(m_ChannelStore.FindChannelContext(channel));
    if (context == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error getting channel context");
    } else {
        context->LoadedVersion = header.LastVersion;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ChannelManager::ProduceChannelVersionRequired(IEventBus *bus, ULONG channel, ULONG version, ULONG target,
                                                       ULONG reason, USHORT code, NTSTATUS result)
{
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(bus->GetContext(), CLID_PopulateEvent, IID_IPopulateEvent,
                                                         reinterpret_cast<void **>(&populate));
    if (!NT_SUCCESS(status) || populate == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
        return status;
    }
    const ULONG required = 0;
    const USHORT statusCode = reason == CHANNEL_REASON_DIFF ? code : USHORT{LFO_ERROR_SUCCESS};
    const ULONG errorCode = static_cast<ULONG>(result);
    IEvent *event = nullptr;
    status = Populate(populate, EVENT_ID_CHANNEL_VERSION_REQUIRED, bus, &event, ULONG{FIELD_ID_CHANNEL_ID}, &channel,
                      ULONG{FIELD_ID_CHANNEL_VERSION}, &version, ULONG{FIELD_ID_CHANNEL_VERSION_REQUIRED}, &required,
                      ULONG{FIELD_ID_CHANNEL_STATUS_CODE}, &statusCode, ULONG{FIELD_ID_LFO_ERROR}, &code,
                      ULONG{FIELD_ID_ERROR_CODE}, &errorCode, ULONG{FIELD_ID_CHANNEL_TARGET_VERSION}, &target,
                      ULONG{FIELD_ID_CHANNEL_REASON}, &reason, ULONG{0});
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate event: %!STATUS!", status);
    } else {
        bus->ThrowEvent(event);
    }
    populate->Release();
    return status;
}

NTSTATUS ChannelManager::CleanUpChannelFiles(ULONG channel, const UnicodeStringList *keep)
{
    WCHAR prefixBuffer[16];
    UNICODE_STRING prefix{0, sizeof(prefixBuffer), prefixBuffer};
    NTSTATUS status = BuildChannelPrefix(channel, &prefix);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not format channel filename prefix: %!STATUS!", status);
        return status;
    }
    status = DeleteProductFiles(&prefix, keep, CHANNEL_FILE_CLEANUP_AGE_SECONDS, nullptr, nullptr, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CleanUpVelmonquistFiles failed: %!STATUS!", status);
    }
    return status;
}

// ---- Registration ---------------------------------------------------------------------------

NTSTATUS ChannelManager::RegisterChannelNotification(ULONG channel, IChannelNotificationSink *sink,
                                                     CHANNEL_REGISTRATION **handle)
{
    *handle = nullptr;
    auto *registration = static_cast<CHANNEL_REGISTRATION *>(
        ExAllocatePoolWithTag(0, sizeof(CHANNEL_REGISTRATION), QV_TAG_CHANNEL_REGISTRATION));
    if (registration == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate channel notification structure");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    registration->ChannelId = channel;
    registration->Sink = sink;
    registration->Callback = nullptr;
    const NTSTATUS status = QvRegisterCallback(CHANNEL_NOTIFICATION_CALLBACK_KEY, DispatchChannelNotification,
                                               registration, &registration->Callback);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't register callback: %!STATUS!", status);
        ExFreePoolWithTag(registration, QV_TAG_CHANNEL_REGISTRATION);
        return status;
    }
    *handle = registration;
    return STATUS_SUCCESS;
}

void ChannelManager::UnregisterChannelNotification(CHANNEL_REGISTRATION *handle)
{
    if (handle == nullptr) {
        return;
    }
    QvUnregisterCallback(handle->Callback);
    ExFreePoolWithTag(handle, QV_TAG_CHANNEL_REGISTRATION);
}

// ---- Events ------------------------------------------------------------------------------

void ChannelManager::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    const ULONG eventId = event->GetEventId();
    if (eventId != EVENT_ID_CHANNEL_RUNDOWN_REQUEST) {
        // The download rows join with the large-file download.
        QV_TRACE(TRACE_LEVEL_ERROR, "ProcessEvent: unknown event type %d", static_cast<int>(eventId));
        return;
    }
    const auto *scope = static_cast<const USHORT *>(event->GetFieldData(FIELD_ID_RUNDOWN_SCOPE));
    const auto *channel = static_cast<const ULONG *>(event->GetFieldData(FIELD_ID_CHANNEL_ID));
    if (scope == nullptr || channel == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel rundown field missing.");
        return;
    }
    USHORT scopeValue;
    ULONG channelValue;
    memcpy(&scopeValue, scope, sizeof(scopeValue));
    memcpy(&channelValue, channel, sizeof(channelValue));
    RunDownChannels(dispatchInfo->Bus, scopeValue, channelValue);
}

NTSTATUS ChannelManager::ReportKnownChannel(void *context, ULONG channel, void *channelContext)
{
    auto *rundown = static_cast<RundownContext *>(context);
    const ULONG loaded = static_cast<const ChannelContext *>(channelContext)->LoadedVersion;
    return ProduceChannelVersionRequired(rundown->Bus, channel, loaded, loaded, CHANNEL_REASON_RUNDOWN,
                                         LFO_ERROR_SUCCESS, STATUS_SUCCESS);
}

NTSTATUS ChannelManager::RunDownChannels(IEventBus *bus, USHORT scope, ULONG channel)
{
    RecursiveMutexGuard guard(m_Lock);
    RundownContext rundown{bus};
    if (scope == 1) {
        void *context = m_ChannelStore.FindChannelContext(channel);
        if (context == nullptr) {
            QV_TRACE(TRACE_LEVEL_CRITICAL, "Channel ID %08x not known!", channel);
            QV_TRACE(TRACE_LEVEL_ERROR, "Channel ID %08x not known!", channel);
            return STATUS_NOT_FOUND;
        }
        return ReportKnownChannel(&rundown, channel, context);
    }
    const NTSTATUS status = m_ChannelStore.EnumerateKnownChannels(ReportKnownChannel, &rundown);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error running down the known channels: %!STATUS!", status);
    }
    return status;
}

NTSTATUS CreateChannelManagerInstance(ComponentContext *context, IObject **object)
{
    return CreateSingleton<ChannelManager, CLID_ChannelManager>(context, object);
}
