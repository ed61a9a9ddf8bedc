// ChannelManager: activation, delivery, rundown and clean-up.

#define QV_TRACE_FACILITY 6

#include "cloud/channels/channel_manager.h"

#include <cstdarg>
#include <cstring>

#include "cloud/channels/channel_file.h"
#include "cloud/channels/tag_channel.h"
#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/compression.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "core/event_throw.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/hash_services.h"
#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/files/directory.h"
#include "runtime/files/file.h"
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
    NTSTATUS status = sink->OnChannelFile(record->Bus, record->ChannelId, record->Content, record->Size);
    if (status == STATUS_NOT_IMPLEMENTED) {
        status = sink->OnChannelData(record->Bus, record->ChannelId, record->Content, record->Size);
    }
    // One sink's refusal stands: a later sink taking the file does not make
    // it active.
    if (!NT_SUCCESS(record->Status)) {
        return;
    }
    record->Status = status;
    record->Code = NT_SUCCESS(status) ? LFO_ERROR_SUCCESS : LFO_ERROR_SUBSCRIBER_REFUSED;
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
        PoolHolder<UCHAR> loadedContent;
        if (file != nullptr && fileHeader.FirstVersion == record.FirstVersion &&
            fileHeader.LastVersion == record.LastVersion) {
            content = file;
            size = fileSize;
        } else {
            PUCHAR read = nullptr;
            status = OpenAndGetChannelSize(&name, record.Sha256, &read, &size, &code);
            loadedContent = PoolHolder<UCHAR>(read, QV_TAG_CHANNEL_DATA);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read channel file: LfoError: 0x%x, %!STATUS!",
                         static_cast<unsigned>(code), status);
                result = status;
                break;
            }
            content = read;
        }

        CHANNEL_FILE_HEADER header;
        ReadChannelFileHeader(content, &header);
        if (header.DataFormat == CHANNEL_DATA_FORMAT_TAGS && restart) {
            // Tag files apply once: a restart does not replay them.
            break;
        }
        if (header.FirstVersion != record.FirstVersion || header.LastVersion != record.LastVersion ||
            header.ChannelId != channel) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid state channel:%lu-%lu, start:%lu-%lu, end:%lu-%lu",
                     static_cast<unsigned long>(header.ChannelId), static_cast<unsigned long>(channel),
                     static_cast<unsigned long>(header.FirstVersion), static_cast<unsigned long>(record.FirstVersion),
                     static_cast<unsigned long>(header.LastVersion), static_cast<unsigned long>(record.LastVersion));
            result = STATUS_INVALID_PARAMETER;
            break;
        }
        status = ProcessChannelFile(bus, channel, content, size, &code);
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
    RefHolder<IPopulateEvent> populate;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), populate.put());
    if (!NT_SUCCESS(status) || !populate) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
        return status;
    }
    const ULONG required = 0;
    const USHORT statusCode = reason == CHANNEL_REASON_DIFF ? code : USHORT{LFO_ERROR_SUCCESS};
    const ULONG errorCode = static_cast<ULONG>(result);
    IEvent *event = nullptr;
    status = Populate(populate.get(), EVENT_CHANNEL_VERSION_REQUIRED, bus, &event, ULONG{FIELD_CHANNEL_ID}, &channel,
                      ULONG{FIELD_CHANNEL_VERSION}, &version, ULONG{FIELD_CHANNEL_VERSION_REQUIRED_VALUE}, &required,
                      ULONG{FIELD_CHANNEL_STATUS_CODE}, &statusCode, ULONG{FIELD_LFO_ERROR}, &code,
                      ULONG{FIELD_CHANNEL_ERROR_CODE}, &errorCode, ULONG{FIELD_CHANNEL_TARGET_VERSION}, &target,
                      ULONG{FIELD_CHANNEL_REASON}, &reason, ULONG{0});
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate event: %!STATUS!", status);
    } else {
        bus->ThrowEvent(event);
    }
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
    auto registration = PoolHolder<CHANNEL_REGISTRATION>::Allocate(sizeof(CHANNEL_REGISTRATION),
                                                                   QV_TAG_CHANNEL_REGISTRATION, NonPagedPool);
    if (!registration) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate channel notification structure");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    registration->ChannelId = channel;
    registration->Sink = sink;
    registration->Callback = nullptr;
    const NTSTATUS status = QvRegisterCallback(CHANNEL_NOTIFICATION_CALLBACK_KEY, DispatchChannelNotification,
                                               registration.get(), &registration->Callback);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't register callback: %!STATUS!", status);
        return status;
    }
    *handle = registration.release();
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

// ---- Downloads and diffs ---------------------------------------------------------------

namespace {

// A downloaded file is named by the cloud; only a bare name is read from
// the install directory (the name is compared with the header's after the
// file was read).
bool IsBareFileName(PCUNICODE_STRING name)
{
    const USHORT count = name->Length / sizeof(WCHAR);
    if (count == 0) {
        return false;
    }
    for (USHORT i = 0; i < count; ++i) {
        if (name->Buffer[i] == L'/' || name->Buffer[i] == 0) {
            return false;
        }
    }
    return !(count <= 2 && name->Buffer[0] == L'.' && (count == 1 || name->Buffer[1] == L'.'));
}

bool SameName(PCUNICODE_STRING a, PCUNICODE_STRING b)
{
    return a->Length == b->Length && memcmp(a->Buffer, b->Buffer, a->Length) == 0;
}

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// A staged file's name: "HM-" and the held migration id (in any case), then
// one bare file name. *bare gets that last part.
bool IsStagedFileName(PCUNICODE_STRING name, PCUNICODE_STRING migrationId, UNICODE_STRING *bare)
{
    static const char16_t prefix[] = u"HM-";
    const USHORT count = name->Length / sizeof(WCHAR);
    const USHORT idCount = migrationId->Length / sizeof(WCHAR);
    const USHORT head = static_cast<USHORT>(3 + idCount);
    if (count <= head + 1 || name->Buffer[head] != u'/') {
        return false;
    }
    for (USHORT i = 0; i < head; ++i) {
        const char16_t want = i < 3 ? prefix[i] : migrationId->Buffer[i - 3];
        if (Lower(name->Buffer[i]) != Lower(want)) {
            return false;
        }
    }
    bare->Buffer = name->Buffer + head + 1;
    bare->Length = static_cast<USHORT>((count - head - 1) * sizeof(WCHAR));
    bare->MaximumLength = bare->Length;
    return IsBareFileName(bare);
}

struct DownloadFields {
    NTSTATUS Status;
    PCUNICODE_STRING Name;
    SIZED_BUFFER Hash;
};

// Fields 4, 15 and 46; false when one is missing.
bool ReadDownloadFields(IEvent *event, DownloadFields *fields)
{
    const void *status = event->GetFieldData(FIELD_STATUS);
    const auto *name = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_CONFIGURATION_NAME));
    const auto *hash = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_SHA256_DIGEST));
    if (status == nullptr || name == nullptr || hash == nullptr) {
        return false;
    }
    memcpy(&fields->Status, status, sizeof(fields->Status));
    fields->Name = name;
    fields->Hash = *hash;
    return true;
}

} // namespace

NTSTATUS ChannelManager::ProcessDownloadComplete(IEventBus *bus, IEvent *event, USHORT *code, bool staged)
{
    *code = LFO_ERROR_SUCCESS;
    DownloadFields fields{};
    if (!ReadDownloadFields(event, &fields)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Missing event field(s)");
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    if (!NT_SUCCESS(fields.Status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad download status: %!STATUS!", fields.Status);
        return fields.Status;
    }
    if (fields.Hash.Size != SHA256_DIGEST_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad hash size: %0x", fields.Hash.Size);
        return STATUS_INVALID_BUFFER_SIZE;
    }
    UNICODE_STRING bare = *fields.Name;
    if (staged) {
        RecursiveMutexGuard held(m_Lock);
        if (m_MigrationId == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Nil migration id");
            return STATUS_TOO_LATE;
        }
        if (!IsStagedFileName(fields.Name, m_MigrationId, &bare)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Missing HM-{migrationId} prefix in fileName");
            *code = LFO_ERROR_PATH;
            return STATUS_PB_MALFORMED;
        }
    } else if (!IsBareFileName(fields.Name)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Refused channel file name %wZ: not a file of the install directory",
                 fields.Name);
        *code = LFO_ERROR_PATH;
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    PUCHAR content = nullptr;
    ULONG64 size = 0;
    NTSTATUS status = OpenAndGetChannelSize(fields.Name, fields.Hash.Data, &content, &size, code);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const PoolHolder<UCHAR> contentHeld(content, QV_TAG_CHANNEL_DATA);
    CHANNEL_FILE_HEADER header;
    ReadChannelFileHeader(content, &header);
    // Activation finds a file only under the name its header gives: a file
    // named otherwise would be recorded but never read.
    WCHAR expectedBuffer[CHANNEL_BASE_NAME_BYTES / sizeof(WCHAR)];
    UNICODE_STRING expected{0, sizeof(expectedBuffer), expectedBuffer};
    BuildChannelBaseName(header.ChannelId, header.FirstVersion, header.LastVersion, &expected);
    if (!SameName(&expected, &bare)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Downloaded channel file %wZ holds %wZ: refused", fields.Name, &expected);
        *code = LFO_ERROR_VERSIONS;
        return STATUS_FILE_INVALID;
    }

    RecursiveMutexGuard guard(m_Lock);
    ULONG loaded = 0;
    GetChannelVersion(header.ChannelId, &loaded);
    CHANNEL_RECORD record{header.ChannelId, header.FirstVersion, header.LastVersion, {}};
    memcpy(record.Sha256, fields.Hash.Data, SHA256_DIGEST_SIZE);
    bool activated = false;
    if (staged) {
        // The new customer's file: recorded for the cut-over, never activated.
        if (m_MigrationId == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Nil migration id");
            status = STATUS_TOO_LATE;
        } else if (!NT_SUCCESS(status = m_StagedChannelStore.WriteRecord(&record))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failure persisting migration channel state: %!STATUS!", status);
        } else {
            const ULONG channel = header.ChannelId;
            const ULONG version = header.LastVersion;
            status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED,
                                               EVENT_HOST_MIGRATION_CHANNEL_DATA_PROCESSING_COMPLETE, bus,
                                               ULONG{FIELD_HOST_MIGRATION_ID}, m_MigrationId, ULONG{FIELD_CHANNEL_ID},
                                               &channel, ULONG{FIELD_CHANNEL_VERSION}, &version, ULONG{0});
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "ThrowHostMigrationChannelDataProcessingCompleteEvent failed: %!STATUS!",
                         status);
            }
        }
        if (!NT_SUCCESS(status)) {
            *code = 1;
            ProduceChannelVersionRequired(bus, header.ChannelId, loaded, header.LastVersion, CHANNEL_REASON_DOWNLOAD,
                                          *code, status);
        }
        return status;
    }
    status = m_ChannelStore.WriteRecord(&record);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failure persisting channel state: %!STATUS!", status);
        *code = LFO_ERROR_RECORD_STORE;
    } else if (header.FirstVersion == loaded ||
               (header.DataFormat != CHANNEL_DATA_FORMAT_TAGS && header.FirstVersion == 0)) {
        ULONG active = 0;
        activated = true;
        status = ActivateChannelWithFile(bus, header.ChannelId, content, size, &active);
        if (status == STATUS_NOT_FOUND) {
            status = STATUS_SUCCESS;
        } else if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't load more chan. %08x data: %!STATUS!", header.ChannelId, status);
        }
    } else {
        // Not the next version: kept for a later activation.
        *code = LFO_ERROR_NOT_NEXT_VERSION;
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status) && !activated) {
        ProduceChannelVersionRequired(bus, header.ChannelId, loaded, header.LastVersion, CHANNEL_REASON_DOWNLOAD,
                                      *code, status);
    }
    return status;
}

namespace {

constexpr ULONG kDiffHeaderSize = 96;

template <typename T>
T LoadAt(const UCHAR *at)
{
    T value;
    memcpy(&value, at, sizeof(value));
    return value;
}

} // namespace

NTSTATUS ChannelManager::ProcessDiffDownloadComplete(IEventBus *bus, IEvent *event, USHORT *code)
{
    *code = LFO_ERROR_SUCCESS;
    if (event->GetEventId() != EVENT_CHANNEL_DIFF_DOWNLOAD_COMPLETE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event Id: %x invalid", event->GetEventId());
        *code = LFO_ERROR_DIFF_EVENT;
        return STATUS_INVALID_PARAMETER;
    }
    DownloadFields fields{};
    if (!ReadDownloadFields(event, &fields)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Missing event field(s)");
        *code = LFO_ERROR_DIFF_FIELDS;
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    if (!NT_SUCCESS(fields.Status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad download status: %!STATUS!", fields.Status);
        *code = LFO_ERROR_DIFF_DOWNLOAD;
        return fields.Status;
    }
    if (fields.Hash.Size != SHA256_DIGEST_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad diff hash size: 0x%x", fields.Hash.Size);
        *code = LFO_ERROR_DIFF_HASH_SIZE;
        return STATUS_INVALID_BUFFER_SIZE;
    }
    if (!IsBareFileName(fields.Name)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Refused diff file name %wZ: not a file of the install directory", fields.Name);
        *code = static_cast<USHORT>(USHORT{LFO_ERROR_PATH} + USHORT{LFO_ERROR_DIFF_FILE_OFFSET});
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    PUCHAR diff = nullptr;
    ULONG64 size = 0;
    USHORT readCode = LFO_ERROR_SUCCESS;
    NTSTATUS status = OpenAndGetChannelSize(fields.Name, fields.Hash.Data, &diff, &size, &readCode);
    if (!NT_SUCCESS(status)) {
        *code = static_cast<USHORT>(readCode + LFO_ERROR_DIFF_FILE_OFFSET);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failure reading diff channel file. lfoError: 0x%x, status: %!STATUS!", *code,
                 status);
        return status;
    }
    const PoolHolder<UCHAR> diffHeld(diff, QV_TAG_CHANNEL_DATA);
    CHANNEL_FILE_HEADER header;
    ReadChannelFileHeader(diff, &header);
    const ULONG diffSize = size > kDiffHeaderSize ? LoadAt<ULONG>(diff + 92) : 0;
    if (size <= kDiffHeaderSize) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Diff file size invalid. Size: 0x%x, min: 0x%x", static_cast<ULONG>(size),
                 kDiffHeaderSize + 1);
        *code = LFO_ERROR_DIFF_TOO_SMALL;
        status = STATUS_UNSUCCESSFUL;
    } else if (diffSize > size || size - diffSize < kDiffHeaderSize) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Diff size in header invalid. Size: 0x%x, header.DiffSize: 0x%x",
                 static_cast<ULONG>(size), diffSize);
        *code = LFO_ERROR_DIFF_SIZE;
        status = STATUS_UNSUCCESSFUL;
    } else if (header.DataFormat != CHANNEL_DATA_FORMAT_DIFF) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid format for diff. Found: %x, Need: %x", header.DataFormat,
                 CHANNEL_DATA_FORMAT_DIFF);
        *code = LFO_ERROR_DIFF_FORMAT;
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG oldSize = LoadAt<ULONG>(diff + 84);
    const ULONG newSize = LoadAt<ULONG>(diff + 88);
    const UCHAR *oldHash = diff + 20;
    const UCHAR *newHash = diff + 52;

    CompressObject *compress = nullptr;
    PATCH_DATA *patch = nullptr;
    void *baseArea = nullptr;
    const void *decoded = nullptr;
    ULONG decodedLength = 0;
    WCHAR nameBuffer[CHANNEL_BASE_NAME_BYTES / sizeof(WCHAR)];
    UNICODE_STRING name{0, sizeof(nameBuffer), nameBuffer};
    status = CreateCompressObject(&compress);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not open or create compress object: %!STATUS!", status);
        *code = LFO_ERROR_COMPRESS_OBJECT;
    } else if (!NT_SUCCESS(status = UncompressDiffBuffer(compress, QV_COMPRESSION_LZMA2, diff + kDiffHeaderSize,
                                                         diffSize, oldSize, QV_TAG_CHANNEL_PATCH, &patch,
                                                         &baseArea))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BuildPatchData() failed: %!STATUS!", status);
        *code = LFO_ERROR_BUILD_PATCH;
    } else if (!NT_SUCCESS(status = BuildChannelBaseName(header.ChannelId, 0, header.FirstVersion, &name))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BuildChannelBaseName(%u, 0, %u) failed: %!STATUS!", header.ChannelId,
                 header.FirstVersion, status);
        *code = LFO_ERROR_OLD_NAME;
    } else {
        int fd = -1;
        ULONG64 oldFileSize = 0;
        USHORT oldCode = LFO_ERROR_SUCCESS;
        status = OpenChannelFile(&name, &fd, &oldFileSize, &oldCode);
        if (!NT_SUCCESS(status)) {
            *code = static_cast<USHORT>(oldCode + LFO_ERROR_OLD_FILE_OFFSET);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find/open old file. LfoError: 0x%x, status: %!STATUS!", *code,
                     status);
        } else {
            if (oldFileSize != oldSize) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Old channel file size (0x%x) not expected (0x%x)",
                         static_cast<ULONG>(oldFileSize), oldSize);
                *code = LFO_ERROR_OLD_SIZE;
                status = STATUS_INVALID_PARAMETER;
            } else if (!NT_SUCCESS(status = ReadChannelDataAndValidate(fd, static_cast<PUCHAR>(baseArea), oldSize,
                                                                         oldHash, &oldCode))) {
                *code = static_cast<USHORT>(oldCode + LFO_ERROR_OLD_FILE_OFFSET);
                QV_TRACE(TRACE_LEVEL_ERROR, "ReadChannelDataAndValidate(oldFile) failed. LfoError: 0x%x, status: %!STATUS!",
                         *code, status);
            }
            QvCloseFile(fd);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "FindAndOpenOldChannel(%u, 0, %u) failed: lfoError: 0x%x, status: %!STATUS!",
                     header.ChannelId, header.FirstVersion, *code, status);
        } else if (!NT_SUCCESS(status = UncompressRecord(compress, patch, &decoded, &decodedLength))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ApplyPatch() failed: %!STATUS!", status);
            *code = LFO_ERROR_APPLY_PATCH;
        } else if (!NT_SUCCESS(status = BuildChannelBaseName(header.ChannelId, 0, header.LastVersion, &name))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "BuildChannelBaseName(%u, 0, %u) failed: %!STATUS!", header.ChannelId,
                     header.LastVersion, status);
            *code = LFO_ERROR_NEW_NAME;
        } else {
            status = WriteNewChannelFile(&name, decoded, decodedLength, newSize, newHash, code);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "ValidateAndWriteNewChannel() failed. lfoError: 0x%x, status: %!STATUS!",
                         *code, status);
            }
        }
    }
    FreePatchRecord(compress, patch);
    if (NT_SUCCESS(status)) {
        status = EmitChannelDownloadComplete(bus, event, &name, newHash, code);
    }
    ULONG loaded = 0;
    if (!NT_SUCCESS(status)) {
        GetChannelVersion(header.ChannelId, &loaded);
        ProduceChannelVersionRequired(bus, header.ChannelId, loaded, header.LastVersion, CHANNEL_REASON_DIFF, *code,
                                      status);
    }
    return status;
}

NTSTATUS ChannelManager::WriteNewChannelFile(PCUNICODE_STRING name, const void *content, ULONG length,
                                             ULONG expectedSize, const UCHAR *expectedHash, USHORT *code)
{
    if (length != expectedSize) {
        QV_TRACE(TRACE_LEVEL_ERROR, "New channel file size (0x%x) not expected (0x%x)", length, expectedSize);
        *code = LFO_ERROR_NEW_SIZE;
        return STATUS_INVALID_PARAMETER;
    }
    if (!ChannelContentMatchesSha256(content, length, expectedHash)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Sha256(newFile) doesn't match expected in header.");
        *code = LFO_ERROR_NEW_HASH;
        return STATUS_DIGEST_MISMATCH;
    }
    PUNICODE_STRING path = BuildProductPath(nullptr, name);
    if (path == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate filename");
        *code = LFO_ERROR_NEW_PATH;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    int fd = -1;
    NTSTATUS status = QvOpenFile(path, QV_FILE_ACCESS_WRITE, QV_FILE_CREATE | QV_FILE_TRUNCATE | QV_FILE_NO_FOLLOW, &fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvOpenFile('%wZ') failed: %!STATUS!", path, status);
        *code = LFO_ERROR_NEW_OPEN;
    } else {
        ULONG written = 0;
        status = QvWriteFile(fd, content, length, &written);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "QvWriteFile() failed: %!STATUS!", status);
            *code = LFO_ERROR_NEW_WRITE;
        } else if (written != length) {
            QV_TRACE(TRACE_LEVEL_ERROR, "QvWriteFile(new) wrote %u bytes, expected %u", written, length);
            *code = LFO_ERROR_NEW_SHORT_WRITE;
            status = STATUS_INVALID_PARAMETER;
        }
        QvCloseFile(fd);
    }
    FreeUnicodeString(path);
    return status;
}

NTSTATUS ChannelManager::EmitChannelDownloadComplete(IEventBus *bus, IEvent *diffEvent, PCUNICODE_STRING name,
                                                     const UCHAR *newHash, USHORT *code)
{
    RefHolder<IPopulateEvent> populate;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), populate.put());
    if (!NT_SUCCESS(status) || !populate) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        *code = LFO_ERROR_FOLLOW_UP_CREATE;
        QV_TRACE(TRACE_LEVEL_ERROR, "EmitChannelDownloadComplete() failed. lfoError: 0x%x, status: %!STATUS!", *code,
                 status);
        return status;
    }
    const SIZED_BUFFER hash{SHA256_DIGEST_SIZE, const_cast<PUCHAR>(newHash)};
    status = populate->InitializeEvent(EVENT_CHANNEL_DOWNLOAD_COMPLETE, bus);
    if (NT_SUCCESS(status)) {
        status = populate->SetFieldData(FIELD_CONFIGURATION_NAME, name);
    }
    if (NT_SUCCESS(status)) {
        status = populate->SetFieldData(FIELD_SHA256_DIGEST, &hash);
    }
    // Status, failure text and code and the Id come from the diff's event.
    for (USHORT field : {FIELD_STATUS, FIELD_DOWNLOAD_FAILURE_TEXT, FIELD_DOWNLOAD_FAILURE_CODE, FIELD_REQUESTOR_ID}) {
        const void *value = diffEvent->GetFieldData(field);
        if (NT_SUCCESS(status) && value != nullptr) {
            status = populate->SetFieldData(field, value);
        }
    }
    IEvent *event = nullptr;
    if (NT_SUCCESS(status)) {
        status = populate->CompleteEvent(&event, 0);
    }
    if (!NT_SUCCESS(status)) {
        *code = LFO_ERROR_FOLLOW_UP_FILL;
        QV_TRACE(TRACE_LEVEL_ERROR, "EmitChannelDownloadComplete() failed. lfoError: 0x%x, status: %!STATUS!", *code,
                 status);
    } else {
        bus->ThrowEvent(event);
    }
    return status;
}

// ---- Events ------------------------------------------------------------------------------

void ChannelManager::HandleMigrationEvent(IEvent *event)
{
    const ULONG eventId = event->GetEventId();
    const auto *id = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_HOST_MIGRATION_ID));
    RecursiveMutexGuard guard(m_Lock);
    if (eventId == EVENT_HOST_MIGRATION_START) {
        if (id == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Bad Field (migrationId) in event %x", eventId);
            return;
        }
        if (m_MigrationId != nullptr && SameName(m_MigrationId, id)) {
            return;
        }
    } else if (m_MigrationId == nullptr) {
        return;
    } else if (id == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad Field (migrationId) in event %x", eventId);
    }
    if (m_MigrationId != nullptr) {
        FreeUnicodeString(m_MigrationId);
        m_MigrationId = nullptr;
    }
    const NTSTATUS deleted = m_StagedChannelStore.DeleteStore();
    if (!NT_SUCCESS(deleted) && deleted != STATUS_OBJECT_NAME_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete migration store: %!STATUS!", deleted);
    }
    if (eventId == EVENT_HOST_MIGRATION_START) {
        static const UNICODE_STRING empty = RTL_CONSTANT_STRING(u"");
        if (!NT_SUCCESS(ConcatenateUnicodeStrings(id, &empty, 0, &m_MigrationId))) {
            m_MigrationId = nullptr;
        }
        if (m_MigrationId == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate string");
        }
    }
}

void ChannelManager::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    const ULONG eventId = event->GetEventId();
    if (eventId == EVENT_HOST_MIGRATION_START || eventId == EVENT_HOST_MIGRATION_END) {
        HandleMigrationEvent(event);
        return;
    }
    if (eventId == EVENT_HOST_MIGRATION_CHANNEL_DOWNLOAD_COMPLETE) {
        USHORT code = LFO_ERROR_SUCCESS;
        const NTSTATUS status = ProcessDownloadComplete(dispatchInfo->Bus, event, &code, true);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Channel download %08x not used: LfoError %u, %!STATUS!", eventId, code,
                     status);
        }
        return;
    }
    if (eventId == EVENT_CHANNEL_DOWNLOAD_COMPLETE || eventId == EVENT_CHANNEL_DIFF_DOWNLOAD_COMPLETE) {
        USHORT code = LFO_ERROR_SUCCESS;
        const NTSTATUS status = eventId == EVENT_CHANNEL_DOWNLOAD_COMPLETE
                                    ? ProcessDownloadComplete(dispatchInfo->Bus, event, &code)
                                    : ProcessDiffDownloadComplete(dispatchInfo->Bus, event, &code);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Channel download %08x not used: LfoError %u, %!STATUS!", eventId, code,
                     status);
        }
        return;
    }
    if (eventId != EVENT_CHANNEL_RUNDOWN_REQUEST) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ProcessEvent: unknown event type %d", static_cast<int>(eventId));
        return;
    }
    const auto *scope = static_cast<const USHORT *>(event->GetFieldData(FIELD_RUNDOWN_SCOPE));
    const auto *channel = static_cast<const ULONG *>(event->GetFieldData(FIELD_CHANNEL_ID));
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
