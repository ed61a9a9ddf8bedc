// The persistence file cache: contents of the watched files and the line
// diffs thrown when they change.

#define QV_TRACE_FACILITY 11
#include "files/persistence/persistence_file_cache.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "files/hashing/fs_id_scope.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

const char *const PersistenceWatchedPaths[PERSISTENCE_WATCHED_COUNT] = {
    "/etc/anacrontab",
    "/var/spool/anacron/",
    "/var/spool/anacron/cron.d/",
    "/var/spool/anacron/cron.daily/",
    "/var/spool/anacron/cron.hourly/",
    "/var/spool/anacron/cron.monthly/",
    "/var/spool/anacron/cron.weekly/",
    "/etc/cron.d/",
    "/etc/cron.daily/",
    "/etc/cron.hourly/",
    "/etc/cron.monthly/",
    "/etc/cron.weekly/",
    "/etc/crontab",
    "/var/spool/cron/",
    "/var/spool/cron/crontabs/",
    "/etc/fcron.conf",
    "/etc/fcrontab",
    "/usr/local/var/spool/fcron/",
    "/var/spool/fcron/",
    "/etc/pam.d/common-auth",
    "/etc/ld.so.preload",
    "/etc/sysctl.conf",
    "/root/.bashrc",
    "/root/.ssh/authorized_keys",
};

namespace {

constexpr ULONG kPoolTag = 1976;
constexpr int kPool = 1;
constexpr ULONG kUtf8PathTag = 424;
constexpr ULONG kPathLimit = 4096;
constexpr ULONG kLineLimit = 65535;
constexpr ULONG kLookAhead = 4;
constexpr ULONG kTypeTags = EVENT_CURRENT_SYSTEM_TAGS & 0xFFFF;
constexpr ULONG kTypeModified = EVENT_FILE_WRITTEN_OTHER & 0xFFFF;
constexpr ULONG kTypeDeleted = EVENT_FILE_DELETE_INFO & 0xFFFF;
constexpr ULONG kTypeRenamed = EVENT_FILE_RENAME_INFO & 0xFFFF;

// The lines of a text split at line feeds (the feed not included); a line
// over the limit ends the side.
struct Lines {
    const char *Start[PERSISTENCE_FILE_READ_LIMIT + 1];
    ULONG Length[PERSISTENCE_FILE_READ_LIMIT + 1];
    ULONG Count = 0;
};

// A text of at most kLinesCapacity bytes has at most that many lines; longer
// texts (only through the fuzzer or a caller beyond the read limit) are cut
// to what the table holds.
constexpr ULONG kLinesCapacity = PERSISTENCE_FILE_READ_LIMIT + 1;

void SplitLines(const UCHAR *text, ULONG size, Lines *lines)
{
    lines->Count = 0;
    ULONG at = 0;
    while (at < size && lines->Count < kLinesCapacity) {
        const auto *start = reinterpret_cast<const char *>(text + at);
        const void *feed = memchr(start, '\n', size - at);
        const ULONG length = feed != nullptr ? static_cast<ULONG>(static_cast<const char *>(feed) - start) : size - at;
        if (length > kLineLimit) {
            return;
        }
        lines->Start[lines->Count] = start;
        lines->Length[lines->Count] = length;
        ++lines->Count;
        at += length + 1;
    }
}

bool SameLine(const Lines &a, ULONG i, const Lines &b, ULONG j)
{
    return a.Length[i] == b.Length[j] && memcmp(a.Start[i], b.Start[j], a.Length[i]) == 0;
}

class DiffWriter {
public:
    DiffWriter(char *out, ULONG capacity) : m_Out(out), m_Capacity(capacity) {}
    bool Emit(char mark, const Lines &lines, ULONG index)
    {
        const ULONG length = lines.Length[index];
        if (m_Length > m_Capacity || m_Capacity - m_Length < static_cast<ULONG64>(length) + 2) {
            return false;
        }
        m_Out[m_Length++] = mark;
        memcpy(m_Out + m_Length, lines.Start[index], length);
        m_Length += length;
        m_Out[m_Length++] = '\n';
        return true;
    }
    ULONG Length() const { return m_Length; }

private:
    char *m_Out;
    ULONG m_Capacity;
    ULONG m_Length = 0;
};

struct DiffSides {
    Lines Old;
    Lines New;
};

} // namespace

bool IsPersistenceWatchedPath(const char *path)
{
    const size_t length = strlen(path);
    for (const char *watched : PersistenceWatchedPaths) {
        const size_t prefix = strlen(watched);
        if (watched[prefix - 1] != '/') {
            if (length == prefix && memcmp(path, watched, prefix) == 0) {
                return true;
            }
            continue;
        }
        if (length <= prefix || memcmp(path, watched, prefix) != 0) {
            continue;
        }
        const char *name = path + prefix;
        if (strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
            return true;
        }
    }
    return false;
}

namespace {

// Whether a path begins with one of the watched names: the test every
// written file on the host meets, made on the event's own text before
// anything is copied or converted. The exact rule follows on the watched.
bool MayNameWatchedPath(PCUNICODE_STRING path)
{
    const ULONG units = path->Length / sizeof(WCHAR);
    for (const char *watched : PersistenceWatchedPaths) {
        ULONG i = 0;
        while (watched[i] != '\0' && i < units && path->Buffer[i] == static_cast<WCHAR>(watched[i])) {
            ++i;
        }
        if (watched[i] == '\0') {
            return true;
        }
    }
    return false;
}

} // namespace

NTSTATUS ComputeLineDiff(const UCHAR *oldText, ULONG oldSize, const UCHAR *newText, ULONG newSize, char *out,
                         ULONG capacity, ULONG *length)
{
    *length = 0;
    auto *sides = new (std::nothrow) DiffSides;
    if (sides == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    SplitLines(oldText, oldSize, &sides->Old);
    SplitLines(newText, newSize, &sides->New);
    const Lines &a = sides->Old;
    const Lines &b = sides->New;
    DiffWriter writer(out, capacity);
    ULONG i = 0;
    ULONG j = 0;
    bool fits = true;
    for (ULONG step = 0; fits && step < PERSISTENCE_DIFF_STEPS && (i < a.Count || j < b.Count); ++step) {
        if (i < a.Count && j < b.Count) {
            if (SameLine(a, i, b, j)) {
                fits = writer.Emit(' ', a, i);
                ++i;
                ++j;
                continue;
            }
            ULONG ahead = 0;
            for (ULONG k = 1; k <= kLookAhead && j + k < b.Count; ++k) {
                if (SameLine(a, i, b, j + k)) {
                    ahead = k;
                    break;
                }
            }
            if (ahead != 0) {
                for (ULONG k = 0; fits && k < ahead; ++k) {
                    fits = writer.Emit('+', b, j + k);
                }
                j += ahead;
                continue;
            }
            for (ULONG k = 1; k <= kLookAhead && i + k < a.Count; ++k) {
                if (SameLine(b, j, a, i + k)) {
                    ahead = k;
                    break;
                }
            }
            if (ahead != 0) {
                for (ULONG k = 0; fits && k < ahead; ++k) {
                    fits = writer.Emit('-', a, i + k);
                }
                i += ahead;
                continue;
            }
            fits = writer.Emit('-', a, i) && writer.Emit('+', b, j);
            ++i;
            ++j;
            continue;
        }
        // One side is exhausted: the rest of the other goes out in this step.
        for (; fits && i < a.Count; ++i) {
            fits = writer.Emit('-', a, i);
        }
        for (; fits && j < b.Count; ++j) {
            fits = writer.Emit('+', b, j);
        }
    }
    delete sides;
    if (!fits) {
        return STATUS_BUFFER_OVERFLOW;
    }
    *length = writer.Length();
    return STATUS_SUCCESS;
}

PersistenceFileCache::PersistenceFileCache(ComponentContext *context) : Actor(context) {}

PersistenceFileCache::~PersistenceFileCache()
{
    FreeEntries();
    if (m_Entries != nullptr) {
        ExFreePoolWithTag(m_Entries, kPoolTag);
    }
    if (m_LockReady) {
        m_Lock.Destroy();
    }
}

NTSTATUS PersistenceFileCache::CommonInitialize()
{
    NTSTATUS status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialized paths lock: %!STATUS!", status);
        return status;
    }
    m_LockReady = true;
    // The watched paths and the paths of file events are the sensor's own
    // namespace's: the handler is needed for its checked open, not its maps.
    status = m_FileHandler.Initialize(static_cast<IBpfLoader *>(nullptr), nullptr);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize mount namespace file handler: %!STATUS!", status);
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PersistenceFileCache::Initialize() { return CommonInitialize(); }

NTSTATUS PersistenceFileCache::InitializeForTest(const char *root, IEventBus *bus)
{
    m_Root = root != nullptr ? root : "";
    m_TestBus = bus;
    return CommonInitialize();
}

bool PersistenceFileCache::IsEnabled()
{
    m_Lock.AcquireShared();
    const bool enabled = m_Enabled;
    m_Lock.ReleaseShared();
    return enabled;
}

ULONG64 PersistenceFileCache::AccountedBytes()
{
    m_Lock.AcquireShared();
    const ULONG64 accounted = m_Accounted;
    m_Lock.ReleaseShared();
    return accounted;
}

ULONG PersistenceFileCache::EntryCount()
{
    m_Lock.AcquireShared();
    const ULONG count = m_Count;
    m_Lock.ReleaseShared();
    return count;
}

bool PersistenceFileCache::GetCached(const char *path, std::string *content, ULONG64 *timestamp)
{
    UNICODE_STRING wide{};
    if (!NT_SUCCESS(RtlUTF8StringToUnicodeString(&wide, path, static_cast<ULONG>(strlen(path))))) {
        return false;
    }
    m_Lock.AcquireShared();
    bool found = false;
    const ULONG index = Find(&wide, &found);
    if (found) {
        const Entry &entry = m_Entries[index];
        content->assign(reinterpret_cast<const char *>(entry.Content), entry.Size);
        *timestamp = entry.Timestamp;
    }
    m_Lock.ReleaseShared();
    RtlFreeUnicodeString(&wide);
    return found;
}

ULONG64 PersistenceFileCache::EntryCost(const Entry &entry)
{
    return entry.Size + PERSISTENCE_ENTRY_OVERHEAD + entry.Path.MaximumLength;
}

ULONG PersistenceFileCache::Find(PCUNICODE_STRING path, bool *found) const
{
    ULONG low = 0;
    ULONG high = m_Count;
    *found = false;
    while (low < high) {
        const ULONG middle = low + (high - low) / 2;
        const LONG order = RtlCompareUnicodeString(&m_Entries[middle].Path, path, FALSE);
        if (order == 0) {
            *found = true;
            return middle;
        }
        if (order < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

void PersistenceFileCache::FreeEntries()
{
    for (ULONG i = 0; i < m_Count; ++i) {
        ExFreePoolWithTag(m_Entries[i].Path.Buffer, kPoolTag);
        if (m_Entries[i].Content != nullptr) {
            ExFreePoolWithTag(m_Entries[i].Content, kPoolTag);
        }
    }
    m_Count = 0;
    m_Accounted = 0;
}

NTSTATUS PersistenceFileCache::ReadPersistenceFile(const char *path, FileData *data)
{
    const std::string full = m_Root + path;
    int helperPid = -1;
    bool byHelper = false;
    const int fd = m_FileHandler.OpenFile(full.c_str(), 0, 0, 0, 0, S_IFREG, nullptr, &helperPid, &byHelper);
    if (fd < 0) {
        return errno == ENOMEM ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
    }
    struct stat st {};
    ssize_t got = -1;
    int error = 0;
    {
        FsIdScope ids(byHelper, 0, 0);
        if (fstat(fd, &st) == 0) {
            got = read(fd, data->Bytes, sizeof(data->Bytes));
        }
        error = errno;
    }
    close(fd);
    if (got < 0) {
        return error == ENOMEM ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
    }
    data->Size = static_cast<ULONG>(got);
    data->Timestamp = QvUnixTimeToSystemTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return STATUS_SUCCESS;
}

NTSTATUS PersistenceFileCache::InsertOrUpdate(PCUNICODE_STRING path, const UCHAR *content, ULONG size,
                                              ULONG64 timestamp)
{
    bool found = false;
    const ULONG index = Find(path, &found);
    if (found) {
        Entry &entry = m_Entries[index];
        const ULONG64 total = m_Accounted - entry.Size + size;
        if (total > PERSISTENCE_CACHE_LIMIT) {
            return STATUS_QUOTA_EXCEEDED;
        }
        if (size > entry.Capacity) {
            auto *buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(kPool, size, kPoolTag));
            if (buffer == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            if (entry.Content != nullptr) {
                ExFreePoolWithTag(entry.Content, kPoolTag);
            }
            entry.Content = buffer;
            entry.Capacity = size;
        }
        if (size != 0) {
            memcpy(entry.Content, content, size);
        }
        entry.Size = size;
        entry.Timestamp = timestamp;
        m_Accounted = total;
        return STATUS_SUCCESS;
    }
    if (path->Length > QV_MAX_TERMINATED_UNICODE_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    const USHORT maximum = static_cast<USHORT>(path->Length + sizeof(WCHAR));
    // Content and path are bounded far below this, so an overflow means a
    // broken caller rather than a large file.
    const ULONG64 cost = static_cast<ULONG64>(size) + PERSISTENCE_ENTRY_OVERHEAD + maximum;
    if (cost < size) {
        QV_TRACE(TRACE_LEVEL_ERROR, "File entry overflowed size_t.");
        return STATUS_INTEGER_OVERFLOW;
    }
    if (m_Accounted + cost > PERSISTENCE_CACHE_LIMIT) {
        return STATUS_QUOTA_EXCEEDED;
    }
    if (m_Count == m_Capacity) {
        const ULONG capacity = m_Capacity == 0 ? 1 : m_Capacity * 2;
        auto *grown = static_cast<Entry *>(ExAllocatePoolWithTag(kPool, sizeof(Entry) * capacity, kPoolTag));
        if (grown == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (m_Entries != nullptr) {
            memcpy(grown, m_Entries, sizeof(Entry) * m_Count);
            ExFreePoolWithTag(m_Entries, kPoolTag);
        }
        m_Entries = grown;
        m_Capacity = capacity;
    }
    Entry entry{};
    entry.Path.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(kPool, maximum, kPoolTag));
    if (entry.Path.Buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(entry.Path.Buffer, path->Buffer, path->Length);
    entry.Path.Buffer[path->Length / sizeof(WCHAR)] = 0;
    entry.Path.Length = path->Length;
    entry.Path.MaximumLength = maximum;
    if (size != 0) {
        entry.Content = static_cast<UCHAR *>(ExAllocatePoolWithTag(kPool, size, kPoolTag));
        if (entry.Content == nullptr) {
            ExFreePoolWithTag(entry.Path.Buffer, kPoolTag);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(entry.Content, content, size);
    }
    entry.Capacity = size;
    entry.Size = size;
    entry.Timestamp = timestamp;
    memmove(m_Entries + index + 1, m_Entries + index, sizeof(Entry) * (m_Count - index));
    m_Entries[index] = entry;
    ++m_Count;
    m_Accounted += cost;
    return STATUS_SUCCESS;
}

void PersistenceFileCache::InsertFile(const char *path)
{
    auto *data = new (std::nothrow) FileData;
    if (data == nullptr) {
        return;
    }
    ANSI_STRING name{};
    RtlInitString(&name, path);
    NTSTATUS status = ReadPersistenceFile(path, data);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to read file data from \"%Z\": %!STATUS!", &name, status);
        delete data;
        return;
    }
    UNICODE_STRING wide{};
    status = RtlUTF8StringToUnicodeString(&wide, path, static_cast<ULONG>(strlen(path)));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to transcode path string \"%Z\": %!STATUS!", &name, status);
        delete data;
        return;
    }
    (void)InsertOrUpdate(&wide, data->Bytes, data->Size, data->Timestamp);
    RtlFreeUnicodeString(&wide);
    delete data;
}

void PersistenceFileCache::ScanOne(const char *path)
{
    const std::string full = m_Root + path;
    struct stat st {};
    if (stat(full.c_str(), &st) != 0) {
        return;
    }
    if (S_ISREG(st.st_mode)) {
        InsertFile(path);
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        return;
    }
    DIR *directory = opendir(full.c_str());
    if (directory == nullptr) {
        return;
    }
    const size_t length = strlen(path);
    const bool slash = length != 0 && path[length - 1] == '/';
    char joined[kPathLimit];
    while (const dirent *item = readdir(directory)) {
        if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0) {
            continue;
        }
        const int written = snprintf(joined, sizeof(joined), slash ? "%s%s" : "%s/%s", path, item->d_name);
        if (written < 0 || static_cast<size_t>(written) >= sizeof(joined)) {
            continue;
        }
        struct stat child {};
        const std::string fullChild = m_Root + joined;
        if (stat(fullChild.c_str(), &child) == 0 && S_ISREG(child.st_mode)) {
            InsertFile(joined);
        }
    }
    closedir(directory);
}

void PersistenceFileCache::EnableAndScan()
{
    m_Lock.AcquireExclusive();
    if (!m_Enabled) {
        m_Enabled = true;
        FreeEntries();
        for (const char *path : PersistenceWatchedPaths) {
            ScanOne(path);
        }
    }
    m_Lock.ReleaseExclusive();
}

void PersistenceFileCache::DisableAndClear()
{
    m_Lock.AcquireExclusive();
    if (m_Enabled) {
        m_Enabled = false;
        FreeEntries();
    }
    m_Lock.ReleaseExclusive();
}

void PersistenceFileCache::OnTags(ITagCollection *tags)
{
    if (tags->ContainsTag(&PERSISTENCE_CACHE_ENABLE_TAG)) {
        EnableAndScan();
    } else {
        DisableAndClear();
    }
}

void PersistenceFileCache::ThrowDiff(PCUNICODE_STRING path, ULONG64 upid, ULONG64 timestamp, const UCHAR *oldText,
                                     ULONG oldSize, const UCHAR *newText, ULONG newSize)
{
    auto *text = static_cast<char *>(ExAllocatePoolWithTag(kPool, PERSISTENCE_DIFF_LIMIT, kPoolTag));
    if (text == nullptr) {
        return;
    }
    ULONG length = 0;
    NTSTATUS status = ComputeLineDiff(oldText, oldSize, newText, newSize, text, PERSISTENCE_DIFF_LIMIT, &length);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(text, kPoolTag);
        return;
    }
    UNICODE_STRING diff{};
    status = Utf8ToUnicodeStringOrHex(&diff, text, length);
    ExFreePoolWithTag(text, kPoolTag);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert diff to unicode: %!STATUS!", status);
        return;
    }
    IEventBus *bus = m_TestBus;
    if (bus == nullptr) {
        status = ComponentContextOps.GetActiveEventBus(GetContext(), IID_IEventBus, reinterpret_cast<void **>(&bus));
    } else {
        bus->AddRef();
    }
    if (NT_SUCCESS(status) && bus != nullptr) {
        status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_PERSISTENCE_FILE_DIFF, bus,
                                           ULONG{FIELD_CONTEXT_PROCESS_ID}, &upid, ULONG{FIELD_CONTEXT_TIME_STAMP},
                                           &timestamp, ULONG{FIELD_CONFIGURATION_NAME}, path,
                                           ULONG{FIELD_PERSISTENCE_FILE_DIFF_TEXT}, &diff, ULONG{0});
        bus->Release();
    } else if (NT_SUCCESS(status)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw event: %!STATUS!", status);
    }
    RtlFreeUnicodeString(&diff);
}

void PersistenceFileCache::OnFileModified(PCUNICODE_STRING path, ULONG64 upid, ULONG64 timestamp)
{
    PSTR narrow = nullptr;
    ULONG narrowLength = 0;
    if (!NT_SUCCESS(UnicodeStringToUTF8String(&narrow, &narrowLength, path))) {
        return;
    }
    // Contents leave the host in the diff, so only the watched files are
    // read, whatever else an event names.
    const bool watched = narrowLength < kPathLimit && strlen(narrow) == narrowLength &&
                         IsPersistenceWatchedPath(narrow);
    if (!watched) {
        QV_TRACE(TRACE_LEVEL_VERBOSE, "Ignoring an event for a file that is not watched");
    }
    auto *data = watched ? new (std::nothrow) FileData : nullptr;
    const bool read = data != nullptr && NT_SUCCESS(ReadPersistenceFile(narrow, data));
    ExFreePoolWithTag(narrow, kUtf8PathTag);
    if (!read) {
        delete data;
        return;
    }
    // The cached side is copied out so the diff and the throw run unlocked.
    UCHAR *old = nullptr;
    ULONG oldSize = 0;
    bool copied = true;
    m_Lock.AcquireShared();
    bool found = false;
    const ULONG index = Find(path, &found);
    if (found && m_Entries[index].Size != 0) {
        oldSize = static_cast<ULONG>(m_Entries[index].Size);
        old = static_cast<UCHAR *>(ExAllocatePoolWithTag(kPool, oldSize, kPoolTag));
        if (old != nullptr) {
            memcpy(old, m_Entries[index].Content, oldSize);
        } else {
            copied = false;
        }
    }
    m_Lock.ReleaseShared();
    if (copied) {
        ThrowDiff(path, upid, timestamp, old, oldSize, data->Bytes, data->Size);
    }
    if (old != nullptr) {
        ExFreePoolWithTag(old, kPoolTag);
    }

    m_Lock.AcquireExclusive();
    const ULONG at = Find(path, &found);
    if (found && m_Entries[at].Timestamp >= timestamp) {
        QV_TRACE(TRACE_LEVEL_WARNING, "File in cache has newer timestamp than modified event (%lu >= %lu)",
                 static_cast<unsigned long>(m_Entries[at].Timestamp), static_cast<unsigned long>(timestamp));
    } else {
        (void)InsertOrUpdate(path, data->Bytes, data->Size, timestamp);
    }
    m_Lock.ReleaseExclusive();
    delete data;
}

void PersistenceFileCache::OnFileDeleted(PCUNICODE_STRING path, ULONG64 upid, ULONG64 timestamp)
{
    m_Lock.AcquireExclusive();
    bool found = false;
    const ULONG index = Find(path, &found);
    if (!found) {
        m_Lock.ReleaseExclusive();
        return;
    }
    Entry entry = m_Entries[index];
    if (entry.Timestamp >= timestamp) {
        QV_TRACE(TRACE_LEVEL_WARNING, "File in cache has newer timestamp than delete event (%lu >= %lu)",
                 static_cast<unsigned long>(entry.Timestamp), static_cast<unsigned long>(timestamp));
        m_Lock.ReleaseExclusive();
        return;
    }
    const ULONG64 cost = EntryCost(entry);
    if (cost > m_Accounted) {
        QV_TRACE(TRACE_LEVEL_ERROR, "File entry is larger than cache size.");
        m_Lock.ReleaseExclusive();
        return;
    }
    m_Accounted -= cost;
    memmove(m_Entries + index, m_Entries + index + 1, sizeof(Entry) * (m_Count - index - 1));
    --m_Count;
    m_Lock.ReleaseExclusive();
    ThrowDiff(path, upid, timestamp, entry.Content, static_cast<ULONG>(entry.Size), nullptr, 0);
    ExFreePoolWithTag(entry.Path.Buffer, kPoolTag);
    if (entry.Content != nullptr) {
        ExFreePoolWithTag(entry.Content, kPoolTag);
    }
}

void PersistenceFileCache::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    if (!m_LockReady) {
        return;
    }
    const ULONG type = event->GetEventId() & 0xFFFF;
    if (type == kTypeTags) {
        const auto *field = static_cast<ITagCollection *const *>(event->GetFieldData(FIELD_TAGS));
        if (field == nullptr || *field == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve tag collection from CurrentSystemTags event.");
            return;
        }
        OnTags(*field);
        return;
    }
    if (type != kTypeModified && type != kTypeDeleted && type != kTypeRenamed) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Received unwanted event: %d", static_cast<int>(type));
        return;
    }
    const auto *field = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_CONFIGURATION_NAME));
    const auto *upid = static_cast<const ULONG64 *>(event->GetFieldData(FIELD_CONTEXT_PROCESS_ID));
    const auto *timestamp = static_cast<const ULONG64 *>(event->GetFieldData(FIELD_CONTEXT_TIME_STAMP));
    if (field == nullptr || upid == nullptr || timestamp == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to extract fields from event.");
        return;
    }
    const auto *second =
        type == kTypeRenamed ? static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_PREVIOUS_FILE_PATH)) : nullptr;
    if (!MayNameWatchedPath(field) && (second == nullptr || !MayNameWatchedPath(second))) {
        return;
    }
    // The event's strings are copied: the handling outlives no event, but
    // the copies are terminated and owned while files are read.
    UNICODE_STRING path{};
    NTSTATUS status = RtlDuplicateUnicodeString(RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE, field, &path);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to copy unicode string: %!STATUS!", status);
        return;
    }
    if (type == kTypeModified) {
        OnFileModified(&path, *upid, *timestamp);
    } else if (type == kTypeDeleted) {
        OnFileDeleted(&path, *upid, *timestamp);
    } else {
        if (second != nullptr && second->Length != 0) {
            UNICODE_STRING other{};
            status = RtlDuplicateUnicodeString(RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE, second, &other);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to copy unicode string: %!STATUS!", status);
            } else {
                OnFileModified(&path, *upid, *timestamp);
                OnFileDeleted(&other, *upid, *timestamp);
                RtlFreeUnicodeString(&other);
            }
        }
    }
    RtlFreeUnicodeString(&path);
}
