// ModulePolicyManager: module policy channel files to per-hash tag events.

#include "detect/filters/module_policy_manager.h"

#include <cstring>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/error_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "runtime/base/trace.h"

namespace {

inline constexpr ULONG kHeaderSize = 28;
inline constexpr ULONG kHashTagsSize = 20;
inline constexpr ULONG kTagValueSize = 12;

template <typename T>
T Read(const UCHAR *base, ULONG64 offset)
{
    T value;
    memcpy(&value, base + offset, sizeof(T));
    return value;
}

// A resolved reference and its extent inside the delivered file.
bool InFile(const UCHAR *file, ULONG64 size, ULONG64 address, ULONG64 count, ULONG64 unit)
{
    const auto start = reinterpret_cast<ULONG64>(file);
    if (address < start || address > start + size) {
        return false;
    }
    if (count != 0 && unit > ~0ull / count) {
        return false;
    }
    return count * unit <= start + size - address;
}

const UCHAR *At(ULONG64 address) { return reinterpret_cast<const UCHAR *>(address); }

} // namespace

ModulePolicyManager::~ModulePolicyManager()
{
    Unregister();
    for (Channel *channel : {&m_Sha256, &m_Md5}) {
        channel->Hashes.clear();
        if (channel->LockReady) {
            channel->Lock.Destroy();
        }
    }
}

void ModulePolicyManager::Unregister()
{
    for (Channel *channel : {&m_Sha256, &m_Md5}) {
        if (channel->Handle != nullptr && channel->Registration != nullptr) {
            channel->Registration->UnregisterChannelNotification(channel->Handle);
        }
        channel->Handle = nullptr;
        ReleaseInterface(channel->Registration);
    }
}

NTSTATUS ModulePolicyManager::InitializeLocksForTest()
{
    for (Channel *channel : {&m_Sha256, &m_Md5}) {
        if (!channel->LockReady) {
            const NTSTATUS status = channel->Lock.Initialize();
            if (!NT_SUCCESS(status)) {
                return status;
            }
            channel->LockReady = true;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ModulePolicyManager::Initialize()
{
    const struct {
        Channel *Slot;
        ULONG Id;
        const char *LockName;
    } channels[] = {{&m_Sha256, MODULE_POLICY_SHA256_CHANNEL, "m_Sha256ChannelLock"},
                    {&m_Md5, MODULE_POLICY_MD5_CHANNEL, "m_Md5ChannelLock"}};
    for (const auto &entry : channels) {
        Channel &channel = *entry.Slot;
        NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_ChannelManager,
                                                             IID_IChannelNotificationRegistration,
                                                             reinterpret_cast<void **>(&channel.Registration));
        if (!NT_SUCCESS(status) || channel.Registration == nullptr) {
            channel.Registration = nullptr;
            status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
            QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance of IChannelNotificationRegistration failed: %!STATUS!", status);
            Unregister();
            return status;
        }
        status = channel.Registration->RegisterChannelNotification(entry.Id, this, &channel.Handle);
        if (!NT_SUCCESS(status)) {
            channel.Handle = nullptr;
            QV_TRACE(TRACE_LEVEL_ERROR, "RegisterChannelNotification(id=%u) failed: %!STATUS!", entry.Id, status);
            Unregister();
            return status;
        }
        if (!channel.LockReady) {
            status = channel.Lock.Initialize();
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "%s initialization failed: %!STATUS!", entry.LockName, status);
                Unregister();
                return status;
            }
            channel.LockReady = true;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ModulePolicyManager::QueryInterface(ULONG interfaceId, void **object)
{
    if (interfaceId == IID_IChannelNotificationSink) {
        return GiveInterface(static_cast<IChannelNotificationSink *>(this), object);
    }
    if (interfaceId == IID_IObject || interfaceId == IID_IEventReceiver) {
        return Actor::QueryInterface(interfaceId, object);
    }
    return RefuseInterface(object);
}

void ModulePolicyManager::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    const ULONG id = event != nullptr ? event->GetEventId() : 0;
    if ((id & 0xFFFF) != 0xAA) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid event type: %d", static_cast<int>(id));
    }
}

NTSTATUS ModulePolicyManager::OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size)
{
    return ProcessChannelFile(bus, channel, content, size);
}

NTSTATUS ModulePolicyManager::ProcessChannelFile(IEventBus *bus, ULONG channel, const void *content, ULONG64 size)
{
    const bool sha256 = channel == MODULE_POLICY_SHA256_CHANNEL;
    if (!sha256 && channel != MODULE_POLICY_MD5_CHANNEL) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed to process channel module policy channel file. unexpected channel id received by "
                 "ModulePolicyManager: %d",
                 static_cast<int>(channel));
        return STATUS_INVALID_PARAMETER;
    }
    Channel &slot = sha256 ? m_Sha256 : m_Md5;
    if (!slot.LockReady) {
        return STATUS_LOCK_NOT_INITIALIZED;
    }
    slot.Lock.AcquireExclusive();
    const NTSTATUS status = Process(bus, slot, sha256, static_cast<const UCHAR *>(content), size);
    slot.Lock.ReleaseExclusive();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed to process %s module policy channel file. ProcessActiveChannelAndUpdateInternalState "
                 "failed: %!STATUS!",
                 sha256 ? "Sha256" : "Md5", status);
    }
    return status;
}

void ModulePolicyManager::Report(const UCHAR *file, ULONG line, ULONG subCode)
{
    if (IErrorManager *errors = GetErrorManager(IID_IErrorManager)) {
        (void)errors->ReportError(CLID_ModulePolicyManager, STATUS_REPORT_CONTENT_SIZE, 0, line, Read<ULONG>(file, 6),
                                  Read<ULONG>(file, 16), subCode, nullptr);
    }
}

NTSTATUS ModulePolicyManager::ThrowHashEvent(IEventBus *bus, bool sha256, const UCHAR *hash, USHORT length,
                                             ITagCollection *tags)
{
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(GetContext(), &populate);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance of IPopulateEvent failed: %!STATUS!", status);
        return status;
    }
    SIZED_BUFFER buffer{length, const_cast<PUCHAR>(hash)};
    IEvent *event = nullptr;
    status = populate->FastPopulate(sha256 ? MODULE_POLICY_EVENT_SHA256 : MODULE_POLICY_EVENT_MD5, bus, &event,
                                    static_cast<ULONG>(sha256 ? MODULE_POLICY_FIELD_SHA256 : MODULE_POLICY_FIELD_MD5),
                                    &buffer, static_cast<ULONG>(MODULE_POLICY_FIELD_TAGS), &tags, 0u);
    populate->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FastPopulate failed to build event: %!STATUS!", status);
        return status;
    }
    bus->ThrowEvent(event);
    return STATUS_SUCCESS;
}

NTSTATUS ModulePolicyManager::Process(IEventBus *bus, Channel &channel, bool sha256, const UCHAR *file, ULONG64 size)
{
    if (file == nullptr || size < kHeaderSize) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel file too small to contain header");
        return STATUS_BAD_CONFIGURATION;
    }
    if (bus == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG64 data = Read<ULONG64>(file, 20);
    if (!InFile(file, size, data, 1, 12)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel pointer range error getting TAG_CHANNEL_DATA");
        Report(file, 703, 5);
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG count = Read<ULONG>(At(data), 0);
    const ULONG64 entries = Read<ULONG64>(At(data), 4);
    if (count > MODULE_POLICY_COUNT_LIMIT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel file hash tags count caused integer overflow: %!STATUS!",
                 STATUS_INTEGER_OVERFLOW);
        Report(file, 744, 6);
        return STATUS_INTEGER_OVERFLOW;
    }
    if (count != 0 && !InFile(file, size, entries, count, kHashTagsSize)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel pointer range error getting HASH_TAGS");
        Report(file, 764, 7);
        return STATUS_BAD_CONFIGURATION;
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR *entry = At(entries) + ULONG64{i} * kHashTagsSize;
        const USHORT tagCount = Read<USHORT>(entry, 0);
        const ULONG64 tagList = Read<ULONG64>(entry, 2);
        const USHORT hashLength = Read<USHORT>(entry, 10);
        const ULONG64 hash = Read<ULONG64>(entry, 12);
        ITagSet *set = nullptr;
        status = ComponentContextOps.CreateInstance(bus->GetContext(), CLID_TagSet, IID_ITagSet,
                                                    reinterpret_cast<void **>(&set));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance of ITagSet failed: %!STATUS!", status);
            return status;
        }
        if (tagCount != 0) {
            if (!InFile(file, size, tagList, tagCount, kTagValueSize)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Channel pointer range error getting tag values");
                Report(file, 831, 9);
                set->Release();
                return STATUS_BAD_CONFIGURATION;
            }
            for (USHORT t = 0; t < tagCount; ++t) {
                const UCHAR *value = At(tagList) + ULONG{t} * kTagValueSize;
                // The tag set reads 8 bytes of a tag's value whatever its size says.
                const USHORT valueSize = Read<USHORT>(value, 2);
                if (!InFile(file, size, Read<ULONG64>(value, 4), valueSize > 8 ? valueSize : 8, 1)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Channel pointer range error getting tag value");
                    Report(file, 855, 10);
                    set->Release();
                    return STATUS_BAD_CONFIGURATION;
                }
            }
        }
        TypedValueList list{tagCount, reinterpret_cast<const TypedValue *>(tagList)};
        ITagCollection *tags = nullptr;
        if (!NT_SUCCESS(status = set->PopulateByValueList(&list))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error populating TagSet: %!STATUS!", status);
        } else if (!NT_SUCCESS(status = set->ProduceTagCollection(true, &tags))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Create TagCollection from TagSet failed: %!STATUS!", status);
            tags = nullptr;
        } else if (!InFile(file, size, hash, hashLength, 1) || hashLength == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Channel pointer range error getting hash data");
            Report(file, 911, 11);
            status = STATUS_BAD_CONFIGURATION;
        } else {
            status = ThrowHashEvent(bus, sha256, At(hash), hashLength, tags);
        }
        ReleaseInterface(tags);
        set->Release();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (!channel.Hashes.empty()) {
            if (channel.Hashes.erase(std::basic_string<UCHAR>(At(hash), hashLength)) == 0) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Failed to remove element from internal state.");
            }
        }
    }
    status = ClearObsoleteModules(bus, channel, sha256);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ClearObsoleteModules: %!STATUS!", status);
    }
    status = StoreModules(channel, file, size);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Parse error in StoreModulesFromActiveChannel: %!STATUS!", status);
        return status;
    }
    IPopulateEvent *populate = nullptr;
    status = CreateEventPopulator(GetContext(), &populate);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to CreateInstance of IPopulateEvent interface: %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    const ULONG header = Read<ULONG>(file, 6);
    const ULONG version = Read<ULONG>(file, 16);
    const ULONG zero = 0;
    IEvent *event = nullptr;
    status = populate->FastPopulate(MODULE_POLICY_EVENT_PROCESSED, bus, &event,
                                    static_cast<ULONG>(MODULE_POLICY_FIELD_HEADER), &header,
                                    static_cast<ULONG>(MODULE_POLICY_FIELD_VERSION), &version,
                                    static_cast<ULONG>(MODULE_POLICY_FIELD_STATUS), &zero, 0u);
    populate->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate event: %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    bus->ThrowEvent(event);
    return STATUS_SUCCESS;
}

NTSTATUS ModulePolicyManager::ClearObsoleteModules(IEventBus *bus, Channel &channel, bool sha256)
{
    if (channel.Hashes.empty()) {
        return STATUS_SUCCESS;
    }
    ITagSet *set = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(bus->GetContext(), CLID_TagSet, IID_ITagSet,
                                                         reinterpret_cast<void **>(&set));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error creating TagSet: %!STATUS!", status);
        return status;
    }
    ITagCollection *empty = nullptr;
    status = set->ProduceTagCollection(true, &empty);
    set->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error creating an empty tagCollection from tagSet: %!STATUS!", status);
        return status;
    }
    while (!channel.Hashes.empty()) {
        const std::basic_string<UCHAR> hash = *channel.Hashes.begin();
        status = ThrowHashEvent(bus, sha256, hash.data(), static_cast<USHORT>(hash.size()), empty);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate event: %!STATUS!", status);
            break;
        }
        channel.Hashes.erase(channel.Hashes.begin());
    }
    empty->Release();
    return status;
}

NTSTATUS ModulePolicyManager::StoreModules(Channel &channel, const UCHAR *file, ULONG64 size)
{
    if (size < kHeaderSize) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel file too small to contain header");
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG64 data = Read<ULONG64>(file, 20);
    if (!InFile(file, size, data, 1, 12)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel pointer range error getting TAG_CHANNEL_DATA");
        Report(file, 374, 1);
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG count = Read<ULONG>(At(data), 0);
    const ULONG64 entries = Read<ULONG64>(At(data), 4);
    if (count > MODULE_POLICY_COUNT_LIMIT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel file hash tags count caused integer overflow: %!STATUS!",
                 STATUS_INTEGER_OVERFLOW);
        Report(file, 400, 2);
        return STATUS_INTEGER_OVERFLOW;
    }
    if (count != 0 && !InFile(file, size, entries, count, kHashTagsSize)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel pointer range error getting HASH_TAGS");
        Report(file, 420, 3);
        return STATUS_BAD_CONFIGURATION;
    }
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR *entry = At(entries) + ULONG64{i} * kHashTagsSize;
        const USHORT hashLength = Read<USHORT>(entry, 10);
        const ULONG64 hash = Read<ULONG64>(entry, 12);
        if (hashLength == 0 || !InFile(file, size, hash, hashLength, 1)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Channel pointer range error getting hash data");
            Report(file, 447, 4);
            return STATUS_BAD_CONFIGURATION;
        }
        channel.Hashes.emplace(At(hash), hashLength);
    }
    return STATUS_SUCCESS;
}

size_t ModulePolicyManager::HashCountForTest(ULONG channel)
{
    Channel &slot = channel == MODULE_POLICY_SHA256_CHANNEL ? m_Sha256 : m_Md5;
    slot.Lock.AcquireShared();
    const size_t count = slot.Hashes.size();
    slot.Lock.ReleaseShared();
    return count;
}

NTSTATUS CreateModulePolicyManager(ComponentContext *context, IObject **object)
{
    return CreateSingleton<ModulePolicyManager, CLID_ModulePolicyManager>(context, object);
}
