#define QV_TRACE_FACILITY 10

#include "detect/scripts/script_content_actor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/event_codec.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "detect/enhancers/event_file.h"
#include "detect/scripts/script_fields.h"
#include "runtime/base/hash_services.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/files/plain_hash.h"
#include "runtime/tables/checksums.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr ULONG kKeySeed = 0x12345678;
constexpr ULONG kPlainTextProbe = 80;
constexpr ULONG kEventHeaderBytes = 20;
// The longest text a string field stores with its terminator.
constexpr ULONG kFieldTextBytes = QV_MAX_UNICODE_BYTES - sizeof(WCHAR);
constexpr ULONG64 kUnixEpochAsFileTime = 116444736000000000ull;

struct FieldValue {
    USHORT Id;
    const void *Value;
};

// The UTF-8 size of UTF-16 text.
ULONG Utf8Size(const char16_t *text, size_t chars)
{
    ULONG bytes = 0;
    for (size_t i = 0; i < chars; ++i) {
        const char16_t c = text[i];
        if (c < 0x80) {
            bytes += 1;
        } else if (c < 0x800) {
            bytes += 2;
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < chars && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

// The most characters of text whose UTF-8 form fits in budget bytes, never
// between the halves of a surrogate pair.
size_t CharsWithin(const char16_t *text, size_t chars, ULONG64 budget)
{
    ULONG64 bytes = 0;
    size_t i = 0;
    while (i < chars) {
        const char16_t c = text[i];
        size_t width = 1;
        ULONG add = c < 0x80 ? 1 : (c < 0x800 ? 2 : 3);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < chars && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            width = 2;
            add = 4;
        }
        if (bytes + add > budget) {
            break;
        }
        bytes += add;
        i += width;
    }
    return i;
}

size_t CharsWithinBytes(const char16_t *text, size_t chars, ULONG bytes)
{
    size_t keep = chars < bytes / 2 ? chars : bytes / 2;
    if (keep > 0 && keep < chars && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) {
        --keep;
    }
    return keep;
}

UNICODE_STRING View(const std::u16string &text, size_t chars)
{
    const auto bytes = static_cast<USHORT>(chars * 2);
    return UNICODE_STRING{bytes, bytes,
                          bytes != 0 ? const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(text.data())) : nullptr};
}

// Builds the event from the fields; while its serialized size plus the
// header exceeds the limit, the longest of the texts named in cuttable is
// shortened by the excess and 100 bytes more each round. The event is thrown,
// or kept in *built for the caller to throw.
NTSTATUS BuildWithinLimit(IEventBus *bus, ULONG eventId, std::vector<FieldValue> fields,
                          std::vector<std::pair<size_t, const std::u16string *>> cuttable,
                          RefHolder<IEvent> *built = nullptr)
{
    std::vector<UNICODE_STRING> views(cuttable.size());
    std::vector<size_t> kept(cuttable.size());
    // Several texts share the event: each starts with an equal part of it.
    const ULONG64 share = cuttable.size() > 1 ? (SCRIPT_EVENT_LIMIT - 1024) / cuttable.size() : ~0ull;
    for (size_t i = 0; i < cuttable.size(); ++i) {
        const std::u16string &text = *cuttable[i].second;
        kept[i] = CharsWithinBytes(text.data(), text.size(), kFieldTextBytes);
        kept[i] = CharsWithin(text.data(), kept[i], share);
    }
    for (ULONG round = 0;; ++round) {
        for (size_t i = 0; i < cuttable.size(); ++i) {
            views[i] = View(*cuttable[i].second, kept[i]);
            fields[cuttable[i].first].Value = &views[i];
        }
        IPopulateEvent *populate = nullptr;
        NTSTATUS status = CreateEventPopulator(bus->GetContext(), &populate);
        if (!NT_SUCCESS(status) || populate == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IPopulateEvent: %!STATUS!", status);
            return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        }
        status = populate->InitializeEvent(eventId, bus);
        for (const FieldValue &field : fields) {
            if (!NT_SUCCESS(status)) {
                break;
            }
            if (field.Value != nullptr) {
                status = populate->SetFieldData(field.Id, field.Value);
                if (status == STATUS_FIELD_ALREADY_SET) {
                    status = STATUS_SUCCESS;
                }
            }
        }
        IEvent *event = nullptr;
        if (NT_SUCCESS(status)) {
            status = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
        }
        populate->Release();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate the event");
            return status;
        }
        ULONG size = 0;
        status = ComputeEventSerializedSize(bus, event, EVENT_FORMAT_CLOUD, &size);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get %x event size: %!STATUS!", eventId, status);
            event->Release();
            return status;
        }
        const ULONG64 total = ULONG64{size} + kEventHeaderBytes;
        if (total <= SCRIPT_EVENT_LIMIT) {
            if (built != nullptr) {
                built->reset(event);
            } else {
                bus->ThrowEvent(event);
            }
            return STATUS_SUCCESS;
        }
        event->Release();
        size_t longest = cuttable.size();
        ULONG longestUtf8 = 0;
        for (size_t i = 0; i < cuttable.size(); ++i) {
            const ULONG utf8 = Utf8Size(cuttable[i].second->data(), kept[i]);
            if (longest == cuttable.size() || utf8 > longestUtf8) {
                longest = i;
                longestUtf8 = utf8;
            }
        }
        const ULONG64 over = total - SCRIPT_EVENT_LIMIT;
        const ULONG64 step = 100ull * (round + 1);
        if (longest == cuttable.size() || longestUtf8 == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ScriptContent too large to truncate");
            return STATUS_BUFFER_TOO_SMALL;
        }
        const ULONG64 budget = longestUtf8 > over + step ? longestUtf8 - over - step : 0;
        kept[longest] = CharsWithin(cuttable[longest].second->data(), kept[longest], budget);
    }
}

template <typename T>
bool ReadField(IEvent *event, USHORT id, T *value)
{
    const void *data = event->GetFieldData(id);
    if (data == nullptr) {
        return false;
    }
    memcpy(value, data, sizeof(*value));
    return true;
}

bool ReadOwner(IEventBus *bus, IEvent *event, EVENT_FILE_OWNER *owner)
{
    ULONG64 value = 0;
    if (!ReadScalarField(bus, event, SCRIPT_FIELD_PROCESS_ID, &value)) {
        return false;
    }
    owner->ProcessId = static_cast<ULONG>(value);
    if (!ReadScalarField(bus, event, SCRIPT_FIELD_FS_UID, &value)) {
        return false;
    }
    owner->Uid = static_cast<ULONG>(value);
    if (!ReadScalarField(bus, event, SCRIPT_FIELD_FS_GID, &value)) {
        return false;
    }
    owner->Gid = static_cast<ULONG>(value);
    return ReadScalarField(bus, event, SCRIPT_FIELD_MOUNT_NAMESPACE, &owner->NamespaceId);
}

std::u16string Utf16Path(const std::string &path)
{
    std::u16string text;
    std::u16string alternate;
    bool isHex = false;
    bool invalid = false;
    ConvertScriptText(reinterpret_cast<const UCHAR *>(path.data()), static_cast<ULONG>(path.size()), &text, &alternate,
                      &isHex, &invalid);
    if (isHex) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to translate unicode file path");
    }
    return text;
}

// The file's SHA-256, then its position back at 0.
NTSTATUS HashInto(int fd, UCHAR sha256[32])
{
    PlainHash hash;
    hash.Initialize();
    PSIZED_BUFFER digest = nullptr;
    NTSTATUS status = hash.AddAlgorithm(HASH_ALGORITHM_SHA256);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AddHashAlgorithm SHA256 failed: %!STATUS!", status);
    } else {
        status = hash.HashFileDescriptor(fd, PLAIN_HASH_TYPE_CONTENT, &digest);
        if (!NT_SUCCESS(status) || digest == nullptr || digest->Size != 32) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CalculateFileHash failed: %!STATUS!", status);
            status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        } else {
            memcpy(sha256, digest->Data, 32);
        }
    }
    if (digest != nullptr) {
        ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
    }
    if (NT_SUCCESS(status) && lseek(fd, 0, SEEK_SET) != 0) {
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

} // namespace

ULONG CutAtUtf8Boundary(const UCHAR *bytes, ULONG size)
{
    if (size == 0) {
        return 0;
    }
    const UCHAR last = bytes[size - 1];
    if (last >= 0xC0) {
        return size - 1;
    }
    if (last >= 0x80) {
        for (ULONG back = 2; back <= 4 && back <= size; ++back) {
            if (bytes[size - back] >= 0xC0) {
                return size - back;
            }
        }
    }
    return size;
}

void ConvertScriptText(const UCHAR *bytes, ULONG size, std::u16string *text, std::u16string *alternate, bool *isHex,
                       bool *invalid)
{
    text->clear();
    alternate->clear();
    *isHex = false;
    *invalid = false;
    if (size == 0) {
        return;
    }
    ULONG resultBytes = 0;
    std::u16string out(size_t{size}, u'\0');
    NTSTATUS status = RtlUTF8ToUnicodeN(reinterpret_cast<PWSTR>(out.data()), size * 2, &resultBytes,
                                        reinterpret_cast<PCSTR>(bytes), size);
    if (NT_SUCCESS(status)) {
        out.resize(resultBytes / 2);
        *text = std::move(out);
        return;
    }
    static const char kHex[] = "0123456789ABCDEF";
    text->resize(size_t{size} * 2);
    for (ULONG i = 0; i < size; ++i) {
        (*text)[i * 2] = static_cast<char16_t>(kHex[bytes[i] >> 4]);
        (*text)[i * 2 + 1] = static_cast<char16_t>(kHex[bytes[i] & 0xF]);
    }
    *isHex = true;
    BOOLEAN replaced = FALSE;
    out.assign(size_t{size}, u'\0');
    status = RtlUTF8ToUnicodeNReplace(reinterpret_cast<PWSTR>(out.data()), size * 2, &resultBytes,
                                      reinterpret_cast<PCSTR>(bytes), size, &replaced);
    if (NT_SUCCESS(status)) {
        out.resize(resultBytes / 2);
        *alternate = std::move(out);
        *invalid = replaced != FALSE;
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed translate unicode file contents");
    }
}

// ---- Cache ---------------------------------------------------------------------

struct ScriptContentActor::Entry {
    Entry *BucketNext = nullptr;
    SCRIPT_FILE_KEY Key{};
    UCHAR Sha256[32]{};
    std::u16string Text;
    std::u16string Alternate;
    std::u16string Path;
    ULONG64 Size = 0;
    Entry *Older = nullptr;
    Entry *Newer = nullptr;
    bool Marked = false;
    bool MarkNonZero = false;
    bool IsHex = false;
    bool Invalid = false;
};

// The scan event's fields that its content events carry: the event's own
// values, or a read job's copies of them.
struct ScriptContentActor::Origin {
    const void *ContextProcess = nullptr;
    const void *ImageName = nullptr;
    const void *CommandLine = nullptr;
    const void *ContainerId = nullptr;
    ULONG SourceKind = 0;

    static Origin Of(IEvent *event, ULONG sourceKind)
    {
        return Origin{event->GetFieldData(SCRIPT_FIELD_CONTEXT_PROCESS), event->GetFieldData(SCRIPT_FIELD_IMAGE_NAME),
                      event->GetFieldData(SCRIPT_FIELD_COMMAND_LINE), event->GetFieldData(SCRIPT_FIELD_CONTAINER_ID),
                      sourceKind};
    }
};

// A missed file for the reading thread: its descriptor, and copies of what
// the scan event's content events take from it, since the event is gone by
// the time the file is read.
struct ScriptContentActor::ReadJob {
    ReadJob() = default;
    ReadJob(const ReadJob &) = delete;
    ReadJob &operator=(const ReadJob &) = delete;
    ~ReadJob()
    {
        if (Fd >= 0) {
            close(Fd);
        }
    }

    void CopyFields(IEventBus *bus, IEvent *event, ULONG sourceKind)
    {
        Fields.SourceKind = sourceKind;
        if (ReadScalarField(bus, event, SCRIPT_FIELD_CONTEXT_PROCESS, &ContextProcess)) {
            Fields.ContextProcess = &ContextProcess;
        }
        Fields.ImageName = CopyText(event->GetFieldData(SCRIPT_FIELD_IMAGE_NAME), &ImageName, &ImageNameView);
        Fields.CommandLine = CopyText(event->GetFieldData(SCRIPT_FIELD_COMMAND_LINE), &CommandLine, &CommandLineView);
        if (const auto *container = static_cast<const SIZED_BUFFER *>(event->GetFieldData(SCRIPT_FIELD_CONTAINER_ID))) {
            if (container->Data != nullptr) {
                ContainerId.assign(container->Data, container->Data + container->Size);
            }
            ContainerIdView = SIZED_BUFFER{container->Size, ContainerId.empty() ? nullptr : ContainerId.data()};
            Fields.ContainerId = &ContainerIdView;
        }
    }

    static const void *CopyText(const void *field, std::u16string *copy, UNICODE_STRING *view)
    {
        const auto *text = static_cast<const UNICODE_STRING *>(field);
        if (text == nullptr) {
            return nullptr;
        }
        if (text->Buffer != nullptr) {
            copy->assign(reinterpret_cast<const char16_t *>(text->Buffer), text->Length / sizeof(WCHAR));
        }
        const auto bytes = static_cast<USHORT>(copy->size() * sizeof(WCHAR));
        *view = UNICODE_STRING{bytes, bytes, bytes != 0 ? reinterpret_cast<PWSTR>(copy->data()) : nullptr};
        return view;
    }

    ScriptContentActor *Actor = nullptr;
    RefHolder<IEventBus> Bus;
    int Fd = -1;
    std::string Path;
    ULONG64 Size = 0;
    SCRIPT_FILE_KEY Key{};
    Origin Fields;
    ULONG64 ContextProcess = 0;
    std::u16string ImageName;
    std::u16string CommandLine;
    std::vector<UCHAR> ContainerId;
    UNICODE_STRING ImageNameView{};
    UNICODE_STRING CommandLineView{};
    SIZED_BUFFER ContainerIdView{};
};

struct ScriptContentActor::Bucket {
    RwLock Lock;
    Entry *Head = nullptr;
};

ScriptContentActor::ScriptContentActor(ComponentContext *context) : ObjectBase(context) {}

ScriptContentActor::~ScriptContentActor()
{
    m_Subscription.Unregister();
    // Waits for a read in progress and frees those not started, before the
    // cache they would fill goes.
    if (m_ReadQueueReady) {
        m_ReadQueue.ReleaseWorkItem(this);
    }
    for (Entry *entry = m_Oldest; entry != nullptr;) {
        Entry *next = entry->Newer;
        delete entry;
        entry = next;
    }
    if (m_Buckets != nullptr) {
        for (ULONG i = 0; i < SCRIPT_CACHE_BUCKETS; ++i) {
            m_Buckets[i].Lock.Destroy();
        }
        delete[] m_Buckets;
    }
    if (m_ListLockReady) {
        m_ListLock.Destroy();
    }
    if (m_ReadLockReady) {
        m_ReadLock.Destroy();
    }
    if (m_ReadsIdleReady) {
        QvDestroyEvent(&m_ReadsIdle);
    }
}

NTSTATUS ScriptContentActor::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<IEventReceiver *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IChannelNotificationSink:
        return GiveInterface(static_cast<IChannelNotificationSink *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS ScriptContentActor::InitializeCache()
{
    if (m_Buckets != nullptr) {
        return STATUS_SUCCESS;
    }
    m_Buckets = new (std::nothrow) Bucket[SCRIPT_CACHE_BUCKETS];
    if (m_Buckets == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize hash table.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < SCRIPT_CACHE_BUCKETS; ++i) {
        const NTSTATUS status = m_Buckets[i].Lock.Initialize();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize hash table.");
            return status;
        }
    }
    NTSTATUS status = m_ListLock.Initialize();
    m_ListLockReady = NT_SUCCESS(status);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = m_ReadLock.Initialize();
    m_ReadLockReady = NT_SUCCESS(status);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = QvInitializeEvent(&m_ReadsIdle, TRUE, TRUE);
    m_ReadsIdleReady = NT_SUCCESS(status);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    static const UNICODE_STRING kReadQueueName = RTL_CONSTANT_STRING(u"ScriptRead");
    status = m_ReadQueue.Initialize(&kReadQueueName);
    m_ReadQueueReady = NT_SUCCESS(status);
    return status;
}

NTSTATUS ScriptContentActor::Initialize()
{
    NTSTATUS status = InitializeCache();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = m_Subscription.Register(GetContext(), SCRIPT_CONTROL_CHANNEL, this);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = m_Files.Initialize(GetContext());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't initialize file handler! %!STATUS!", status);
    }
    return status;
}

NTSTATUS ScriptContentActor::InitializeDetached(IBpfLoader *loader, IBpfMaps *maps)
{
    const NTSTATUS status = InitializeCache();
    return NT_SUCCESS(status) ? m_Files.Initialize(loader, maps) : status;
}

ScriptContentActor::Bucket &ScriptContentActor::BucketOf(const SCRIPT_FILE_KEY &key)
{
    ULONG64 hash[2];
    MurmurHash3_x64_128(&key, sizeof(key), kKeySeed, hash);
    return m_Buckets[hash[0] % SCRIPT_CACHE_BUCKETS];
}

ScriptContentActor::Entry *ScriptContentActor::Find(Bucket &bucket, const SCRIPT_FILE_KEY &key)
{
    for (Entry *entry = bucket.Head; entry != nullptr; entry = entry->BucketNext) {
        if (memcmp(&entry->Key, &key, sizeof(key)) == 0) {
            return entry;
        }
    }
    return nullptr;
}

bool ScriptContentActor::IsCached(const SCRIPT_FILE_KEY &key)
{
    Bucket &bucket = BucketOf(key);
    bucket.Lock.AcquireShared();
    const bool found = Find(bucket, key) != nullptr;
    bucket.Lock.ReleaseShared();
    return found;
}

void ScriptContentActor::EvictOldest()
{
    m_ListLock.Acquire();
    Entry *oldest = m_Oldest;
    if (oldest != nullptr) {
        m_Oldest = oldest->Newer;
        if (m_Oldest != nullptr) {
            m_Oldest->Older = nullptr;
        } else {
            m_Newest = nullptr;
        }
    }
    m_ListLock.Release();
    if (oldest == nullptr) {
        return;
    }
    Bucket &bucket = BucketOf(oldest->Key);
    bucket.Lock.AcquireExclusive();
    for (Entry **link = &bucket.Head; *link != nullptr; link = &(*link)->BucketNext) {
        if (*link == oldest) {
            *link = oldest->BucketNext;
            break;
        }
    }
    bucket.Lock.ReleaseExclusive();
    m_Count.fetch_sub(1);
    delete oldest;
}

void ScriptContentActor::OnChannelNotification(IEventBus *, ULONG channel, ULONG)
{
    if (channel != SCRIPT_CONTROL_CHANNEL || m_Buckets == nullptr) {
        return;
    }
    for (ULONG i = 0; i < SCRIPT_CACHE_BUCKETS; ++i) {
        m_Buckets[i].Lock.AcquireExclusive();
        for (Entry *entry = m_Buckets[i].Head; entry != nullptr; entry = entry->BucketNext) {
            entry->Marked = false;
        }
        m_Buckets[i].Lock.ReleaseExclusive();
    }
}

// ---- Events --------------------------------------------------------------------

void ScriptContentActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    IEventBus *bus = dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr;
    if (bus == nullptr || event == nullptr) {
        return;
    }
    const NTSTATUS status = Dispatch(bus, event);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Handled event: %d failed: %!STATUS!",
                 static_cast<int>(event->GetEventId() & 0xFFFF), status);
    }
}

NTSTATUS ScriptContentActor::Dispatch(IEventBus *bus, IEvent *event)
{
    if (m_Buckets == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    switch (event->GetEventId() & 0xFFFF) {
    case 0x6CE:
        return HandleScan(bus, event);
    case 0x946:
        return HandleMark(bus, event);
    case 0xC93:
        return HandleWritten(bus, event);
    case 0x395:
        return HandleCapture(bus, event, 0x33000345);
    case 0xF9A:
        return HandleCapture(bus, event, 0x30800F99);
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Event ID %d unexpected.", static_cast<int>(event->GetEventId() & 0xFFFF));
        return STATUS_EVENT_INDEX_OUT_OF_RANGE;
    }
}

NTSTATUS ScriptContentActor::BuildEntry(int fd, const char *path, ULONG64 size, const SCRIPT_FILE_KEY &key, bool hashIt,
                                        Entry **out)
{
    auto *entry = new (std::nothrow) Entry;
    if (entry == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->Key = key;
    entry->Size = size;
    NTSTATUS status = hashIt ? HashInto(fd, entry->Sha256) : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to compute file sha256");
        delete entry;
        return STATUS_INTERNAL_ERROR;
    }
    const ULONG wanted = size < SCRIPT_READ_LIMIT ? static_cast<ULONG>(size) : SCRIPT_READ_LIMIT;
    std::vector<UCHAR> bytes(wanted);
    ULONG got = 0;
    while (got < wanted) {
        const ssize_t n = read(fd, bytes.data() + got, wanted - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read file");
            delete entry;
            return STATUS_UNSUCCESSFUL;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<ULONG>(n);
    }
    if (got != wanted) {
        QV_TRACE(TRACE_LEVEL_WARNING, "File read size does not equal to file size %u/%u", got, wanted);
    }
    if (size > SCRIPT_READ_LIMIT) {
        got = CutAtUtf8Boundary(bytes.data(), got);
    }
    ConvertScriptText(bytes.data(), got, &entry->Text, &entry->Alternate, &entry->IsHex, &entry->Invalid);
    entry->Path = Utf16Path(path);
    *out = entry;
    return STATUS_SUCCESS;
}

NTSTATUS ScriptContentActor::BuildReport(IEventBus *bus, const Origin &origin, const Entry &entry, ULONG status,
                                         ULONG markZero, RefHolder<IEvent> *report)
{
    const SIZED_BUFFER sha{sizeof(entry.Sha256), const_cast<PUCHAR>(entry.Sha256)};
    const ULONG64 changeTime = entry.Key.ChangeTimeNs / 100 + kUnixEpochAsFileTime;
    const UCHAR invalid = entry.Invalid ? 1 : 0;
    const UNICODE_STRING path =
        View(entry.Path, CharsWithinBytes(entry.Path.data(), entry.Path.size(), kFieldTextBytes));
    std::vector<FieldValue> fields = {
        {SCRIPT_FIELD_CONTEXT_PROCESS, origin.ContextProcess},
        {SCRIPT_FIELD_IMAGE_NAME, origin.ImageName},
        {SCRIPT_FIELD_COMMAND_LINE, origin.CommandLine},
        {SCRIPT_FIELD_CONTENT_NAME, &path},
        {SCRIPT_FIELD_CONTENT, nullptr},
        {SCRIPT_FIELD_SHA256, &sha},
        {SCRIPT_FIELD_CHANGE_TIME, &changeTime},
        {SCRIPT_FIELD_CHANGE_TIME_NS, &entry.Key.ChangeTimeNs},
        {SCRIPT_FIELD_DEVICE, &entry.Key.Device},
        {SCRIPT_FIELD_INODE, &entry.Key.Inode},
        {SCRIPT_FIELD_CACHE_STATUS, &status},
        {SCRIPT_FIELD_MARK_ZERO, &markZero},
        {SCRIPT_FIELD_INVALID_UTF8, &invalid},
        {SCRIPT_FIELD_CONVERTED_TEXT, nullptr},
        {SCRIPT_FIELD_SOURCE_KIND, &origin.SourceKind},
    };
    const std::u16string &content = entry.Invalid ? entry.Alternate : entry.Text;
    const NTSTATUS result =
        BuildWithinLimit(bus, SCRIPT_CONTENT_REPORT_EVENT, fields, {{4, &content}, {13, &entry.Text}}, report);
    if (!NT_SUCCESS(result)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to fast populate event: %!STATUS!", result);
    }
    return result;
}

NTSTATUS ScriptContentActor::BuildScanInfo(IEventBus *bus, const Origin &origin, const Entry &entry,
                                           RefHolder<IEvent> *info)
{
    const SIZED_BUFFER sha{sizeof(entry.Sha256), const_cast<PUCHAR>(entry.Sha256)};
    const UCHAR invalid = entry.Invalid ? 1 : 0;
    const UNICODE_STRING path =
        View(entry.Path, CharsWithinBytes(entry.Path.data(), entry.Path.size(), kFieldTextBytes));
    const auto *container = static_cast<const SIZED_BUFFER *>(origin.ContainerId);
    if (container != nullptr && container->Size > 32) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected too large OciContainerId size %lu, failed: %!STATUS!",
                 static_cast<unsigned long>(container->Size), STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    std::vector<FieldValue> fields = {
        {SCRIPT_FIELD_CONTENT_NAME, &path},
        {SCRIPT_FIELD_CONTENT, nullptr},
        {SCRIPT_FIELD_FILE_SIZE, &entry.Size},
        {SCRIPT_FIELD_SHA256, &sha},
        {SCRIPT_FIELD_CONTEXT_PROCESS, origin.ContextProcess},
        {SCRIPT_FIELD_CONTAINER_ID, container},
        {SCRIPT_FIELD_SOURCE_KIND, &origin.SourceKind},
        {SCRIPT_FIELD_INVALID_UTF8, &invalid},
    };
    const std::u16string &content = entry.Invalid ? entry.Alternate : entry.Text;
    const NTSTATUS result = BuildWithinLimit(bus, SCRIPT_CONTROL_SCAN_INFO_EVENT, fields, {{1, &content}}, info);
    if (!NT_SUCCESS(result)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to truncate script contents: %!STATUS!", result);
    }
    return result;
}

NTSTATUS ScriptContentActor::ReadAndReport(IEventBus *bus, const Origin &origin, int fd, const std::string &path,
                                           ULONG64 size, const SCRIPT_FILE_KEY &key)
{
    Entry *entry = nullptr;
    NTSTATUS status = BuildEntry(fd, path.c_str(), size, key, true, &entry);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create new entry");
        return status;
    }
    Bucket &bucket = BucketOf(key);
    bucket.Lock.AcquireExclusive();
    if (Find(bucket, key) != nullptr) {
        // Another thread read the same file meanwhile and reported it.
        bucket.Lock.ReleaseExclusive();
        delete entry;
        return STATUS_SUCCESS;
    }
    entry->BucketNext = bucket.Head;
    bucket.Head = entry;
    const ULONG before = m_Count.fetch_add(1);
    m_ListLock.Acquire();
    entry->Older = m_Newest;
    if (m_Newest != nullptr) {
        m_Newest->Newer = entry;
    } else {
        m_Oldest = entry;
    }
    m_Newest = entry;
    m_ListLock.Release();
    // Built while the bucket holds the entry, so eviction cannot free it;
    // thrown after the lock, since off the event threads a throw runs the
    // receivers at once and one of them may mark this entry.
    RefHolder<IEvent> info;
    RefHolder<IEvent> report;
    status = BuildScanInfo(bus, origin, *entry, &info);
    const NTSTATUS built = BuildReport(bus, origin, *entry, SCRIPT_CACHE_FIRST_OR_UNMARKED, 0, &report);
    bucket.Lock.ReleaseExclusive();
    if (info) {
        bus->ThrowEvent(info.release());
    }
    if (report) {
        bus->ThrowEvent(report.release());
    }
    if (before > SCRIPT_CACHE_CAPACITY) {
        EvictOldest();
    }
    return NT_SUCCESS(status) ? built : status;
}

NTSTATUS ScriptContentActor::QueueRead(IEventBus *bus, IEvent *event, int fd, const std::string &path, ULONG64 size,
                                       const SCRIPT_FILE_KEY &key, ULONG sourceKind)
{
    std::unique_ptr<ReadJob> job(new (std::nothrow) ReadJob);
    if (job == nullptr) {
        close(fd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    job->Fd = fd;
    job->Actor = this;
    bus->AddRef();
    job->Bus.reset(bus);
    job->Path = path;
    job->Size = size;
    job->Key = key;
    job->CopyFields(bus, event, sourceKind);

    m_ReadLock.Acquire();
    bool reading = false;
    for (const SCRIPT_FILE_KEY &queued : m_Reading) {
        reading = reading || memcmp(&queued, &key, sizeof(key)) == 0;
    }
    const bool full = !reading && m_Reading.size() >= SCRIPT_READ_QUEUE_LIMIT;
    if (!reading && !full) {
        m_Reading.push_back(key);
        QvResetEvent(&m_ReadsIdle);
    }
    m_ReadLock.Release();
    if (reading) {
        // The read under way reports the file, as the second look settles
        // two threads that missed it together.
        return STATUS_SUCCESS;
    }
    if (full) {
        const ULONG64 dropped = m_DroppedReads.fetch_add(1) + 1;
        // The first drop and then each doubling, so a storm logs a few lines.
        if ((dropped & (dropped - 1)) == 0) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Script read queue full, %s not read (%llu dropped)", path.c_str(),
                     static_cast<unsigned long long>(dropped));
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = m_ReadQueue.CreateAndActivateWorkItem(RunRead, FreeRead, job.get(), this, 0);
    if (!NT_SUCCESS(status)) {
        FreeRead(job.release()); // never scheduled: its cleanup is ours
        return status;
    }
    (void)job.release(); // the queue's now: FreeRead ends it
    return STATUS_SUCCESS;
}

void ScriptContentActor::RunRead(void *context)
{
    auto *job = static_cast<ReadJob *>(context);
    const NTSTATUS status =
        job->Actor->ReadAndReport(job->Bus.get(), job->Fields, job->Fd, job->Path, job->Size, job->Key);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Handled event: %d failed: %!STATUS!", static_cast<int>(SCRIPT_SCAN_EVENT & 0xFFFF),
                 status);
    }
}

void ScriptContentActor::FreeRead(void *context)
{
    std::unique_ptr<ReadJob> job(static_cast<ReadJob *>(context));
    ScriptContentActor *self = job->Actor;
    self->m_ReadLock.Acquire();
    for (auto it = self->m_Reading.begin(); it != self->m_Reading.end(); ++it) {
        if (memcmp(&*it, &job->Key, sizeof(job->Key)) == 0) {
            self->m_Reading.erase(it);
            break;
        }
    }
    if (self->m_Reading.empty()) {
        QvSetEvent(&self->m_ReadsIdle);
    }
    self->m_ReadLock.Release();
}

bool ScriptContentActor::WaitForReadsForTest(ULONG milliseconds)
{
    return QvWaitForEvent(&m_ReadsIdle, static_cast<LONG>(milliseconds)) == STATUS_SUCCESS;
}

NTSTATUS ScriptContentActor::HandleScan(IEventBus *bus, IEvent *event)
{
    const auto *raw = static_cast<const SIZED_BUFFER *>(event->GetFieldData(SCRIPT_FIELD_EXECUTABLE));
    ULONG64 kindValue = 0;
    EVENT_FILE_OWNER owner{};
    if (raw == nullptr || raw->Data == nullptr || !ReadScalarField(bus, event, SCRIPT_FIELD_SOURCE_KIND, &kindValue) ||
        !ReadOwner(bus, event, &owner)) {
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    const auto sourceKind = static_cast<ULONG>(kindValue);
    const std::string path(reinterpret_cast<const char *>(raw->Data),
                           strnlen(reinterpret_cast<const char *>(raw->Data), raw->Size));
    ULONG64 size = 0;
    if (sourceKind == SCRIPT_SOURCE_PLAIN_TEXT_ONLY) {
        const int probe = OpenEventFile(&m_Files, path.c_str(), owner, true, &size);
        if (probe < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to check binary scirpt file for %s", path.c_str());
            return errno == ENOENT ? STATUS_NO_SUCH_FILE : STATUS_FILE_INVALID;
        }
        UCHAR head[kPlainTextProbe];
        const ssize_t n = read(probe, head, sizeof(head));
        close(probe);
        if (n < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read file");
            return STATUS_UNSUCCESSFUL;
        }
        bool plain = true;
        if (n >= 2 && head[0] == '#' && head[1] == '!') {
            plain = false;
        } else if (n >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
            plain = false;
        } else {
            for (ssize_t i = 0; i < n && head[i] != '\n'; ++i) {
                if (head[i] == 0) {
                    plain = false;
                    break;
                }
            }
        }
        if (!plain) {
            return STATUS_SUCCESS;
        }
    }
    const int fd = OpenEventFile(&m_Files, path.c_str(), owner, true, &size);
    if (fd < 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open %s : %!ERRNO!", path.c_str(), error);
        return error == ENOENT ? STATUS_NO_SUCH_FILE : STATUS_FILE_INVALID;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to stat script file: %s %!STATUS!", path.c_str(), STATUS_UNSUCCESSFUL);
        close(fd);
        return STATUS_UNSUCCESSFUL;
    }
    const SCRIPT_FILE_KEY key{static_cast<ULONG64>(st.st_ino),
                              static_cast<ULONG64>(st.st_ctim.tv_sec) * 1000000000ull +
                                  static_cast<ULONG64>(st.st_ctim.tv_nsec),
                              static_cast<ULONG64>(st.st_dev)};
    const Origin origin = Origin::Of(event, sourceKind);
    Bucket &bucket = BucketOf(key);
    bucket.Lock.AcquireShared();
    if (Entry *hit = Find(bucket, key)) {
        close(fd);
        const ULONG status = hit->Marked ? SCRIPT_CACHE_MARKED : SCRIPT_CACHE_FIRST_OR_UNMARKED;
        const ULONG markZero = hit->Marked && !hit->MarkNonZero ? 1 : 0;
        RefHolder<IEvent> report;
        const NTSTATUS result = BuildReport(bus, origin, *hit, status, markZero, &report);
        bucket.Lock.ReleaseShared();
        if (report) {
            bus->ThrowEvent(report.release());
        }
        return result;
    }
    bucket.Lock.ReleaseShared();

    // A large file is hashed whole: on the reading thread, not this one.
    if (static_cast<ULONG64>(st.st_size) > m_InlineReadLimit) {
        return QueueRead(bus, event, fd, path, static_cast<ULONG64>(st.st_size), key, sourceKind);
    }
    const NTSTATUS status = ReadAndReport(bus, origin, fd, path, static_cast<ULONG64>(st.st_size), key);
    close(fd);
    return status;
}

NTSTATUS ScriptContentActor::HandleMark(IEventBus *bus, IEvent *event)
{
    SCRIPT_FILE_KEY key{};
    ULONG64 mark = 0;
    if (!ReadScalarField(bus, event, SCRIPT_FIELD_INODE, &key.Inode) ||
        !ReadScalarField(bus, event, SCRIPT_FIELD_CHANGE_TIME_NS, &key.ChangeTimeNs) ||
        !ReadScalarField(bus, event, SCRIPT_FIELD_DEVICE, &key.Device)) {
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    (void)ReadScalarField(bus, event, SCRIPT_FIELD_MARK_VALUE, &mark);
    Bucket &bucket = BucketOf(key);
    bucket.Lock.AcquireExclusive();
    Entry *entry = Find(bucket, key);
    if (entry != nullptr) {
        entry->Marked = true;
        entry->MarkNonZero = mark != 0;
    }
    bucket.Lock.ReleaseExclusive();
    if (entry == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cache entry does not exist (%lx, %lx, %lx)", static_cast<unsigned long>(key.Inode),
                 static_cast<unsigned long>(key.Device), static_cast<unsigned long>(key.ChangeTimeNs));
        return STATUS_NOT_FOUND;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ScriptContentActor::HandleWritten(IEventBus *bus, IEvent *event)
{
    EVENT_FILE_OWNER owner{};
    if (!ReadOwner(bus, event, &owner)) {
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    const auto *name = static_cast<const UNICODE_STRING *>(event->GetFieldData(SCRIPT_FIELD_FILE_NAME));
    if (name == nullptr || event->GetFieldData(SCRIPT_FIELD_SENDER_SHA256) == nullptr ||
        event->GetFieldData(SCRIPT_FIELD_CONTAINER_ID) == nullptr) {
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    std::string path(name->Length * 2u, '\0');
    ULONG bytes = 0;
    if (!NT_SUCCESS(
            RtlUnicodeToUTF8N(path.data(), static_cast<ULONG>(path.size()), &bytes, name->Buffer, name->Length))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to convert unicode file name");
        return STATUS_UNSUCCESSFUL;
    }
    path.resize(bytes);
    ULONG64 size = 0;
    const int fd = OpenEventFile(&m_Files, path.c_str(), owner, true, &size);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unable to open file: %s", path.c_str());
        return STATUS_SUCCESS;
    }
    // The sender's digest stands when it holds 32 bytes that are not all
    // zero; only without it is the file hashed.
    const auto *sent = static_cast<const SIZED_BUFFER *>(event->GetFieldData(SCRIPT_FIELD_SENDER_SHA256));
    bool senderDigest = false;
    if (sent->Size >= 32 && sent->Data != nullptr) {
        for (ULONG i = 0; i < 32; ++i) {
            senderDigest = senderDigest || sent->Data[i] != 0;
        }
    }
    Entry *entry = nullptr;
    NTSTATUS status = BuildEntry(fd, path.c_str(), size, SCRIPT_FILE_KEY{}, !senderDigest, &entry);
    close(fd);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (senderDigest) {
        memcpy(entry->Sha256, sent->Data, 32);
    }
    entry->Path = std::u16string(reinterpret_cast<const char16_t *>(name->Buffer), name->Length / 2);
    const SIZED_BUFFER sha{32, entry->Sha256};
    const UCHAR invalid = entry->Invalid ? 1 : 0;
    const ULONG kind = SCRIPT_SOURCE_WRITTEN;
    const std::u16string &content = entry->Invalid ? entry->Alternate : entry->Text;
    std::vector<FieldValue> fields = {
        {SCRIPT_FIELD_CONTEXT_PROCESS, event->GetFieldData(SCRIPT_FIELD_CONTEXT_PROCESS)},
        {SCRIPT_FIELD_CONTENT_NAME, name},
        {SCRIPT_FIELD_CONTENT, nullptr},
        {SCRIPT_FIELD_SHA256, &sha},
        {SCRIPT_FIELD_INVALID_UTF8, &invalid},
        {SCRIPT_FIELD_CONVERTED_TEXT, nullptr},
        {SCRIPT_FIELD_SOURCE_KIND, &kind},
    };
    status = BuildWithinLimit(bus, SCRIPT_NEW_WRITTEN_CONTENT_EVENT, fields, {{2, &content}, {5, &entry->Text}});
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't PopulateAndThrow LocalNewScriptWrittenScanContent: %!STATUS!", status);
    }
    RefHolder<IEvent> scanInfo;
    const NTSTATUS info = BuildScanInfo(bus, Origin::Of(event, kind), *entry, &scanInfo);
    if (scanInfo) {
        bus->ThrowEvent(scanInfo.release());
    }
    delete entry;
    return NT_SUCCESS(status) ? info : status;
}

NTSTATUS ScriptContentActor::HandleCapture(IEventBus *bus, IEvent *event, ULONG newId)
{
    EventTypeDescriptor descriptor{};
    NTSTATUS status = bus->GetEventFieldData(newId, &descriptor);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus->GetEventFieldData failed %x, %!STATUS!", newId, status);
        return status;
    }
    std::vector<FieldValue> fields;
    std::u16string content;
    size_t contentIndex = 0;
    bool hasContent = false;
    for (USHORT i = 0; i < descriptor.GetFieldCount(); ++i) {
        USHORT fieldId;
        USHORT wireTag;
        USHORT flags;
        descriptor.GetFieldEntryAt(i, &fieldId, &wireTag, &flags);
        if (fieldId == 0 || fieldId == FIELD_ID_EVENT_HEADER) {
            continue;
        }
        const void *value = event->GetFieldData(fieldId);
        if (value == nullptr) {
            continue;
        }
        if (fieldId == SCRIPT_FIELD_CONTENT && !hasContent) {
            const auto *text = static_cast<const UNICODE_STRING *>(value);
            content.assign(reinterpret_cast<const char16_t *>(text->Buffer), text->Length / 2);
            contentIndex = fields.size();
            hasContent = true;
        }
        fields.push_back({fieldId, value});
    }
    std::vector<std::pair<size_t, const std::u16string *>> cuttable;
    if (hasContent) {
        cuttable.emplace_back(contentIndex, &content);
    }
    status = BuildWithinLimit(bus, newId, fields, cuttable);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create %x event: %!STATUS!", newId, status);
    }
    return status;
}
