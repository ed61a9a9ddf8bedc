// Critical files: the maps the programs match paths and inodes against, and
// the events of their records. The fill runs at load, on a rescan record
// and when the tags turn the critical files back on; it is serialised by the
// state's lock. The rows' last known owner and mode are plain atomics: the
// poll threads write them without a lock.

#define QV_TRACE_FACILITY 2
#include "bpf/events/critical_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "bpf/events/decoder_context.h"
#include "bpf/events/decoder_events.h"
#include "bpf/events/feature_sync.h"
#include "bpf/maps/bpf_maps.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr CriticalFileRow kRows[CRITICAL_FILE_COUNT] = {
    {"/etc/audit/audit.rules", 2, false, false}, {"/etc/group", 2, false, false},
    {"/etc/hosts", 2, true, true},               {"/etc/ld.so.conf", 2, false, false},
    {"/etc/ld.so.preload", 2, false, false},     {"/etc/my.cnf", 2, false, false},
    {"/etc/passwd", 2, false, false},            {"/etc/rc.common", 3, false, false},
    {"/etc/rc.local", 3, false, false},          {"/etc/rc.d/rc.local", 3, false, false},
    {"/etc/shadow", 3, false, false},            {"/etc/ssh/sshd_config", 2, false, false},
    {"/etc/sudoers", 2, false, false},           {"/lib/ld.so", 2, false, false},
};

// The record (payload offsets).
#define QV_CF_AT(member)                                                                                               \
    static_cast<ULONG>(offsetof(sarnel_msg_critical_file_t, member) - sizeof(sarnel_msg_header_t))
constexpr ULONG kOffUpid = QV_CF_AT(upid);
constexpr ULONG kOffTimestamp = QV_CF_AT(timestamp);
constexpr ULONG kOffIds = QV_CF_AT(ids);
constexpr ULONG kOffUid = QV_CF_AT(uid);
constexpr ULONG kOffGid = QV_CF_AT(gid);
constexpr ULONG kOffRescan = QV_CF_AT(rescan);
constexpr ULONG kOffMode = QV_CF_AT(mode);

// A UTF-16 text field holds at most this many units with its terminator.
constexpr ULONG kContentTextUnits = 0xFFFD / sizeof(WCHAR);
// Malformed content becomes hexadecimal only up to this many bytes.
constexpr ULONG kContentHexBytes = 0x3FFF;

constexpr const char *kDevicePrefixes[] = {"/var/lib/docker/",   "/run/containerd/", "/run/containers/",
                                           "/var/lib/containers/", "/dev/pts/",       "/var/lib/docker/volumes/"};

std::mutex g_HostRootLock;
std::string g_HostRoot;

std::string HostPath(const char *path)
{
    std::lock_guard lock(g_HostRootLock);
    return g_HostRoot.empty() ? std::string(path) : g_HostRoot + path;
}

template <typename T> T At(const UCHAR *payload, ULONG offset)
{
    T value{};
    memcpy(&value, payload + offset, sizeof(value));
    return value;
}

// The programs key the mount counters by the kernel's device encoding
// (major << 20 | minor) and compare devices and inodes in stat's.
ULONG KernelDevice(dev_t device) { return (major(device) << 20) | (minor(device) & 0xFFFFF); }
ULONG StatDevice(dev_t device) { return static_cast<ULONG>(device); }

enum MapRole : ULONG { kDevino = 0, kActive, kPathTrie, kNameTrie, kMountCounters, kRoleCount };
constexpr const char *MapName(ULONG role)
{
    switch (role) {
    case kDevino: return "cf_devino_map";
    case kActive: return "cf_active_files";
    case kPathTrie: return "cf_path_trie";
    case kNameTrie: return "cf_file_name_trie";
    default: return "dev_to_mnt_ctr";
    }
}

NTSTATUS ResolveMaps(IBpfMaps *maps, ULONG64 ids[kRoleCount])
{
    for (ULONG role = 0; role < kRoleCount; ++role) {
        const NTSTATUS status = maps->GetMapIdByName(MapName(role), &ids[role]);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Critical file map %s not found: %!STATUS!", MapName(role), status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ClearDevinoMap(IBpfMaps *maps, ULONG64 mapId)
{
    constexpr ULONG kBatch = 255;
    devino keys[kBatch];
    cf_file_info values[kBatch];
    // Each pass starts over: what it read is deleted before the next.
    for (ULONG pass = 0; pass < 64; ++pass) {
        ULONG count = 0;
        devino position{};
        NTSTATUS status =
            maps->BatchLookup(mapId, sizeof(devino), sizeof(cf_file_info), keys, values, kBatch, &count, &position, true);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clear to clear map id 0x%x: %!STATUS!", static_cast<ULONG>(mapId),
                     status);
            return status;
        }
        if (count == 0) {
            return STATUS_SUCCESS;
        }
        ULONG deleted = 0;
        status = maps->DeleteBatch(mapId, sizeof(devino), keys, count, &deleted);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clear to clear map id 0x%x: %!STATUS!", static_cast<ULONG>(mapId),
                     status);
            return status;
        }
        if (deleted < count) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Map id 0x%x only partially cleared (deleted %u entries)",
                     static_cast<ULONG>(mapId), deleted);
            return STATUS_UNSUCCESSFUL;
        }
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Map id 0x%x only partially cleared (deleted %u entries)", static_cast<ULONG>(mapId),
             kBatch * 64);
    return STATUS_UNSUCCESSFUL;
}

// The parent directories of a path: "/" for the leading '/', then each
// prefix that ends before a later '/'.
std::vector<std::string> ParentDirectories(const char *path)
{
    std::vector<std::string> parents;
    parents.emplace_back("/");
    for (const char *slash = strchr(path + 1, '/'); slash != nullptr; slash = strchr(slash + 1, '/')) {
        parents.emplace_back(path, static_cast<size_t>(slash - path));
    }
    return parents;
}

const char *LastComponent(const std::string &path)
{
    const size_t at = path.rfind('/');
    return path.c_str() + (at == std::string::npos ? 0 : at + 1);
}

// Reads up to the limit; *bytes is a pool block of QV_TAG_CRITICAL_FILE.
NTSTATUS ReadContent(const char *path, UCHAR **bytes, ULONG *length)
{
    *bytes = nullptr;
    *length = 0;
    const std::string hostPath = HostPath(path);
    const int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return STATUS_NOT_FOUND;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        close(fd);
        return STATUS_UNSUCCESSFUL;
    }
    LONG64 size = info.st_size;
    if (size > static_cast<LONG64>(CRITICAL_FILE_CONTENT_LIMIT)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Truncate read of '%s' from %ld to %ld", path, static_cast<long>(size),
                 static_cast<long>(CRITICAL_FILE_CONTENT_LIMIT));
        size = CRITICAL_FILE_CONTENT_LIMIT;
    }
    auto *buffer = static_cast<UCHAR *>(
        ExAllocatePoolWithTag(NonPagedPool, static_cast<size_t>(size) + 1, QV_TAG_CRITICAL_FILE));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate memory to file buffer");
        close(fd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG64 done = 0;
    while (done < static_cast<ULONG64>(size)) {
        const ssize_t got = read(fd, buffer + done, static_cast<size_t>(size) - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<ULONG64>(got);
    }
    close(fd);
    *bytes = buffer;
    *length = static_cast<ULONG>(done);
    return STATUS_SUCCESS;
}

// The content as UTF-16 text. A text field cannot hold 32,768 units, so a
// longer content keeps the longest whole-character prefix that fits.
NTSTATUS ContentText(const UCHAR *bytes, ULONG length, UNICODE_STRING *text)
{
    ULONG take = length < kContentTextUnits ? length : kContentTextUnits;
    while (take < length && take > 0 && (bytes[take] & 0xC0) == 0x80) {
        --take; // not inside a character
    }
    NTSTATUS status = Utf8ToUnicodeStringOrHex(text, bytes, take);
    if (status == STATUS_BUFFER_TOO_SMALL) {
        status = Utf8ToUnicodeStringOrHex(text, bytes, kContentHexBytes);
    }
    return status;
}

} // namespace

const CriticalFileRow *GetCriticalFileRows() { return kRows; }

ULONG64 CriticalPathsAddEntry()
{
    std::vector<std::string> paths;
    try {
        for (const CriticalFileRow &row : kRows) {
            for (std::string &parent : ParentDirectories(row.Path)) {
                bool seen = false;
                for (const std::string &known : paths) {
                    seen = seen || known == parent;
                }
                if (!seen) {
                    paths.push_back(std::move(parent));
                }
            }
            paths.emplace_back(row.Path);
        }
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not add an entry to paths vector");
        return 0;
    }
    return 2 * paths.size();
}

ULONG64 CriticalPathsMapEntryCount() { return 6; }

CriticalFileState &GetCriticalFileState()
{
    static CriticalFileState state;
    return state;
}

void SetCriticalFilesHostRootForTest(const char *root)
{
    std::lock_guard lock(g_HostRootLock);
    g_HostRoot = root != nullptr && strcmp(root, "/") != 0 ? root : "";
}

void CriticalFileState::StoredOwner(ULONG index, ULONG *uid, ULONG *gid, ULONG *mode) const
{
    *uid = index < CRITICAL_FILE_COUNT ? m_Uid[index].load() : 0;
    *gid = index < CRITICAL_FILE_COUNT ? m_Gid[index].load() : 0;
    *mode = index < CRITICAL_FILE_COUNT ? m_Mode[index].load() : 0;
}

void CriticalFileState::Reset()
{
    for (ULONG i = 0; i < CRITICAL_FILE_COUNT; ++i) {
        m_Uid[i].store(0);
        m_Gid[i].store(0);
        m_Mode[i].store(0);
    }
    m_InitialSent.store(0);
    m_FilesAdded.store(0);
}

CriticalFileState::CriticalFileState()
{
    if (NT_SUCCESS(m_Lock.Initialize())) {
        m_LockReady.store(1);
    }
}

NTSTATUS CriticalFileState::Initialize(IThrowEvent *thrower, IBpfMaps *maps)
{
    // A lock the constructor could not make is tried once more here.
    if (m_LockReady.load() == 0) {
        const NTSTATUS status = m_Lock.Initialize();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize the critical files lock: %!STATUS!", status);
            return status;
        }
        m_LockReady.store(1);
    }
    const NTSTATUS status = PopulateMaps(maps);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_Thrower = thrower;
    m_Initialized.store(1);
    return STATUS_SUCCESS;
}

NTSTATUS CriticalFileState::AddFile(IBpfMaps *maps, ULONG index, ULONG64 ids[])
{
    const CriticalFileRow &row = kRows[index];
    const ULONG64 id = 1ull << index;

    // Merges the file's id into the path's trie entry; *merged gets the value.
    auto mergePath = [&](const std::string &path, cf_file_info *merged, ULONG device) {
        cf_path_trie_key key{};
        key.prefixlen = static_cast<__u32>(8 * (path.size() + 1));
        memcpy(key.data, path.c_str(), path.size() < sizeof(key.data) ? path.size() : sizeof(key.data) - 1);
        cf_file_info value{};
        NTSTATUS status = maps->LookupElement(ids[kPathTrie], &key, sizeof(key), &value, sizeof(value));
        if (!NT_SUCCESS(status)) {
            value = cf_file_info{};
        }
        value.cfid |= id;
        if ((row.ReportMask & 1) != 0) {
            value.accessed_mask |= id;
        }
        if ((row.ReportMask & 2) != 0) {
            value.modified_mask |= id;
        }
        __u32 counter = 0;
        if (!NT_SUCCESS(maps->LookupElement(ids[kMountCounters], &device, sizeof(device), &counter, sizeof(counter)))) {
            counter = 0;
        }
        value.mnt_count = counter;
        value.file_flags = static_cast<__u8>((row.ReportMask & 4) != 0 ? 4 : row.ReportMask);
        status = maps->UpdateElement(ids[kPathTrie], &key, sizeof(key), &value, sizeof(value), 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Critical file path trie update failed for path %s: %!STATUS!", path.c_str(),
                     status);
        }
        *merged = value;
        return status;
    };
    auto addName = [&](const char *name) {
        const size_t length = strlen(name);
        if (length > 14) {
            return STATUS_INVALID_PARAMETER;
        }
        cf_file_name_trie_key key{};
        key.prefixlen = static_cast<__u32>(8 * (length + 1));
        memcpy(key.data, name, length);
        const cf_file_name value{1};
        return maps->UpdateElement(ids[kNameTrie], &key, sizeof(key), &value, sizeof(value), 0);
    };
    auto writeDevino = [&](const struct stat &info, const cf_file_info &value) {
        devino key{};
        key.device = StatDevice(info.st_dev);
        key.inode_nr = info.st_ino;
        return maps->UpdateElement(ids[kDevino], &key, sizeof(key), &value, sizeof(value), 0);
    };

    for (const std::string &parent : ParentDirectories(row.Path)) {
        struct stat info {};
        const std::string hostPath = HostPath(parent.c_str());
        const bool present = stat(hostPath.c_str(), &info) == 0;
        const int error = present ? 0 : errno;
        cf_file_info value{};
        NTSTATUS status = mergePath(parent, &value, present ? KernelDevice(info.st_dev) : 0);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const char *name = LastComponent(parent);
        if (*name != '\0') {
            status = addName(name);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "Critical file name trie update failed for parent filename: %s: %!STATUS!", name, status);
                return status;
            }
        }
        if (!present) {
            if (error != ENOENT && error != ENOTDIR) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Critical file stat failed for parent folder: %s: %!ERRNO!",
                         parent.c_str(), error);
            }
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            status = writeDevino(info, value);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Critical file devino map update failed on path %s: %!STATUS!",
                         parent.c_str(), status);
                return status;
            }
        }
    }

    struct stat info {};
    const std::string hostPath = HostPath(row.Path);
    const bool present = stat(hostPath.c_str(), &info) == 0;
    const int error = present ? 0 : errno;
    cf_file_info value{};
    NTSTATUS status = mergePath(row.Path, &value, present ? KernelDevice(info.st_dev) : 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = addName(LastComponent(row.Path));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Critical file name trie update failed for %s: %!STATUS!", row.Path, status);
        return status;
    }
    if (!present) {
        if (error != ENOENT && error != ENOTDIR) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Critical file stat failed on %s, some map updates skipped: %!ERRNO!",
                     row.Path, error);
        }
        return STATUS_SUCCESS;
    }
    status = writeDevino(info, value);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Critical file devino map update failed on path %s: %!STATUS!", row.Path, status);
    }
    return status;
}

NTSTATUS CriticalFileState::PopulateMaps(IBpfMaps *maps)
{
    if (maps == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG64 ids[kRoleCount] = {};
    NTSTATUS status = ResolveMaps(maps, ids);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const bool locked = m_LockReady.load() != 0;
    if (locked) {
        m_Lock.Acquire();
    }
    m_Fills.fetch_add(1);
    // The root's device and inode; the fill goes on without them.
    struct stat root {};
    const std::string rootPath = HostPath("/");
    if (stat(rootPath.c_str(), &root) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "stat for the root failed: %!ERRNO!", errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get the root device/inode: %!STATUS!", STATUS_UNSUCCESSFUL);
        root = {};
    }
    const ULONG rootDevice = root.st_ino != 0 ? StatDevice(root.st_dev) : 0;
    m_RootDevice.store(rootDevice);
    m_RootInode.store(root.st_ino);

    // Emptied first, so that no file of an earlier fill stays watched.
    status = ClearDevinoMap(maps, ids[kDevino]);
    for (__u32 index = 0; index < 2 && NT_SUCCESS(status); ++index) {
        const cf_active_files zero{};
        status = maps->UpdateElement(ids[kActive], &index, sizeof(index), &zero, sizeof(zero), 0);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clear all critical file maps: %!STATUS!", status);
    }

    // Each file in table order: its index is its bit in the active mask.
    ULONG64 added = 0;
    ULONG count = 0;
    for (ULONG index = 0; index < CRITICAL_FILE_COUNT && NT_SUCCESS(status); ++index) {
        if (count >= CRITICAL_FILE_MAX) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Critical file count exceeded the max number: %u", CRITICAL_FILE_MAX);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        status = AddFile(maps, index, ids);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add critical file path: %s, status: %!STATUS!", kRows[index].Path,
                     status);
            break;
        }
        added |= 1ull << index;
        ++count;
    }
    m_FilesAdded.store(count);

    // The active files, published last: any device (entry 0) and the root (entry 1).
    if (NT_SUCCESS(status) && added != 0) {
        for (__u32 index = 0; index < 2 && NT_SUCCESS(status); ++index) {
            cf_active_files entry{};
            if (index == 1) {
                entry.devino.device = rootDevice;
                entry.devino.inode_nr = root.st_ino;
            }
            entry.cfid = added;
            status = maps->UpdateElement(ids[kActive], &index, sizeof(index), &entry, sizeof(entry), 0);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "Failed to update active critical files with id: 0x%x, device: %d, inode: %d: %!STATUS!",
                         static_cast<ULONG>(added), static_cast<int>(entry.devino.device),
                         static_cast<int>(entry.devino.inode_nr), status);
            }
        }
    }
    if (locked) {
        m_Lock.Release();
    }
    return status;
}

NTSTATUS CriticalFileState::ThrowFileEvent(IBpfDecoderContext *sensor, ULONG index, ULONG eventId, ULONG64 time,
                                           ULONG64 upid, ULONG uid, ULONG gid, ULONG mode)
{
    const CriticalFileRow &row = kRows[index];
    UCHAR *content = nullptr;
    ULONG contentLength = 0;
    UNICODE_STRING contentText{};
    if (row.HasContent) {
        NTSTATUS status = ReadContent(row.Path, &content, &contentLength);
        if (status == STATUS_INSUFFICIENT_RESOURCES) {
            return status;
        }
        if (NT_SUCCESS(status)) {
            status = ContentText(content, contentLength, &contentText);
            ExFreePoolWithTag(content, QV_TAG_CRITICAL_FILE);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not transcode the content of %s: %!STATUS!", row.Path, status);
                return status;
            }
            eventId = EVENT_HOSTS_FILE_CONTENT;
        }
    }
    UNICODE_STRING path{};
    NTSTATUS status = Utf8ToUnicodeStringBuffer(&path, row.Path, static_cast<ULONG>(strlen(row.Path)));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not transcode filename: %!STATUS!", status);
        RtlFreeUnicodeString(&contentText);
        return status;
    }
    IEventBus *bus = nullptr;
    status = sensor != nullptr ? sensor->GetActiveBus(&bus)
                               : ComponentContextOps.GetActiveEventBus(nullptr, IID_IEventBus,
                                                                       reinterpret_cast<void **>(&bus));
    if (NT_SUCCESS(status) && bus == nullptr) {
        status = STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
        RtlFreeUnicodeString(&path);
        RtlFreeUnicodeString(&contentText);
        return status;
    }
    status = bus->IsEventNeeded(eventId);
    if (status == STATUS_EVENT_NEEDED) {
        IPopulateEvent *populate = nullptr;
        status = CreateEventPopulator(bus->GetContext(), &populate);
        if (!NT_SUCCESS(status) || populate == nullptr) {
            status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
        } else {
            const ULONG64 zero = 0;
            const struct {
                USHORT Id;
                const void *Value;
            } fields[] = {{FIELD_CONTEXT_TIME_STAMP, &time},
                          {FIELD_CONTEXT_PROCESS_ID, &upid},
                          {FIELD_CONTEXT_RESERVED, &zero},
                          {FIELD_CONFIGURATION_NAME, &path},
                          {FIELD_USER_ID, &uid},
                          {FIELD_GROUP_ID, &gid},
                          {FIELD_FILE_MODE, &mode}};
            status = populate->InitializeEvent(eventId, bus);
            for (const auto &field : fields) {
                if (NT_SUCCESS(status)) {
                    status = populate->SetFieldData(field.Id, field.Value);
                }
            }
            if (NT_SUCCESS(status) && contentText.Buffer != nullptr) {
                const NTSTATUS added = populate->SetFieldData(FIELD_CRITICAL_FILE_CONTENT, &contentText);
                if (!NT_SUCCESS(added)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Could not add field %d: %!STATUS!", FIELD_CRITICAL_FILE_CONTENT,
                             added);
                }
            }
            IEvent *event = nullptr;
            if (NT_SUCCESS(status)) {
                status = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not complete PopulateEvent: %!STATUS!", status);
            }
            populate->Release();
            if (NT_SUCCESS(status)) {
                // The sensor's own while it runs; the one kept at
                // initialisation only for calls without a sensor.
                IThrowEvent *thrower = sensor != nullptr ? sensor->ThrowEventService() : m_Thrower;
                if (thrower != nullptr) {
                    status = thrower->ThrowEvent(THROW_EVENT_NOW, bus, event);
                } else {
                    bus->ThrowEventNow(event);
                    status = STATUS_SUCCESS;
                }
            }
        }
    }
    bus->Release();
    RtlFreeUnicodeString(&path);
    RtlFreeUnicodeString(&contentText);
    return status;
}

NTSTATUS CriticalFileState::HandleRecord(IBpfDecoderContext *sensor, ULONG kind, const UCHAR *payload, ULONG64 size)
{
    ULONG eventId = 0;
    if (kind == SARNEL_MSG_CRITICAL_FILE_ACCESSED) {
        eventId = EVENT_CRITICAL_FILE_ACCESSED;
    } else if (kind == SARNEL_MSG_CRITICAL_FILE_MODIFIED) {
        eventId = EVENT_CRITICAL_FILE_MODIFIED;
    } else {
        return STATUS_NOT_SUPPORTED;
    }
    if (size < kOffMode + 2) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    if (At<UCHAR>(payload, kOffRescan) != 0) {
        return PopulateMaps(sensor != nullptr ? sensor->Maps() : nullptr);
    }
    const ULONG64 ids = At<ULONG64>(payload, kOffIds);
    if (ids == 0) {
        return STATUS_FILE_INVALID;
    }
    const ULONG64 time = UnixNsToFileTime(At<ULONG64>(payload, kOffTimestamp));
    const ULONG64 upid = At<ULONG64>(payload, kOffUpid);
    const bool single = (ids & (ids - 1)) == 0;
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG bit = 0; bit < 64; ++bit) {
        const ULONG64 id = 1ull << bit;
        if ((ids & id) == 0) {
            continue;
        }
        NTSTATUS status = STATUS_SUCCESS;
        if (bit >= CRITICAL_FILE_COUNT) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid critical file ID 0x%lx", static_cast<unsigned long>(id));
            status = STATUS_INVALID_PARAMETER_2;
        } else {
            if (single) {
                m_Uid[bit].store(At<ULONG>(payload, kOffUid));
                m_Gid[bit].store(At<ULONG>(payload, kOffGid));
                m_Mode[bit].store(At<USHORT>(payload, kOffMode));
            }
            status = ThrowFileEvent(sensor, bit, eventId, time, upid, m_Uid[bit].load(), m_Gid[bit].load(),
                                    m_Mode[bit].load());
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw critical file event for id: 0x%x",
                         static_cast<ULONG>(id));
            }
        }
        if (!NT_SUCCESS(status)) {
            result = status;
        }
    }
    return result;
}

NTSTATUS CriticalFileState::ThrowInitialEvents(IBpfDecoderContext *sensor)
{
    for (ULONG index = 0; index < CRITICAL_FILE_COUNT; ++index) {
        const CriticalFileRow &row = kRows[index];
        if (!row.Initial) {
            continue;
        }
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        const ULONG64 time = UnixNsToFileTime(static_cast<ULONG64>(now.tv_sec) * 1000000000ull +
                                              static_cast<ULONG64>(now.tv_nsec));
        struct stat info {};
        UCHAR *content = nullptr;
        ULONG length = 0;
        const std::string hostPath = HostPath(row.Path);
        if (!NT_SUCCESS(ReadContent(row.Path, &content, &length)) || stat(hostPath.c_str(), &info) != 0) {
            if (content != nullptr) {
                ExFreePoolWithTag(content, QV_TAG_CRITICAL_FILE);
            }
            continue;
        }
        ExFreePoolWithTag(content, QV_TAG_CRITICAL_FILE);
        const NTSTATUS status = ThrowFileEvent(sensor, index, EVENT_HOSTS_FILE_CONTENT, time, 0, info.st_uid,
                                               info.st_gid, info.st_mode);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw critical file event for id: 0x%x", EVENT_HOSTS_FILE_CONTENT);
            return status;
        }
    }
    m_InitialSent.store(1);
    return STATUS_SUCCESS;
}

NTSTATUS InitializeCriticalFiles(CriticalFileState *state, IThrowEvent *thrower, IBpfMaps *maps)
{
    return state->Initialize(thrower, maps);
}

NTSTATUS PopulateCriticalFileMaps(CriticalFileState *state, IBpfMaps *maps) { return state->PopulateMaps(maps); }

NTSTATUS ThrowInitialCriticalFileEvents(CriticalFileState *state, IBpfDecoderContext *sensor)
{
    return state->ThrowInitialEvents(sensor);
}

NTSTATUS HandleCriticalFile(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 size, ULONG kind)
{
    return GetCriticalFileState().HandleRecord(sensor, kind, static_cast<const UCHAR *>(payload), size);
}

NTSTATUS InitializeContainerEnginePrefixMap(IBpfDecoderContext *, IBpfMaps *maps)
{
    ULONG64 mapId = 0;
    NTSTATUS status = maps->GetMapIdByName("mnt_devname_prefix_trie", &mapId);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Device Name Prefixes trie update failed for %s: %!STATUS!", kDevicePrefixes[0],
                 status);
        return status;
    }
    for (const char *prefix : kDevicePrefixes) {
        mnt_dev_trie_key key{};
        const size_t length = strlen(prefix);
        key.prefixlen = static_cast<__u32>(8 * length);
        memcpy(key.data, prefix, length);
        const mnt_dev_trie_value value{static_cast<__u8>(strcmp(prefix, "/var/lib/docker/volumes/") == 0 ? 0 : 1)};
        status = maps->UpdateElement(mapId, &key, sizeof(key), &value, sizeof(value), 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Device Name Prefixes trie update failed for %s: %!STATUS!", prefix, status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS BpfCriticalFiles::FillContainerEnginePrefixes(IBpfDecoderContext *sensor, IBpfMaps *maps)
{
    return InitializeContainerEnginePrefixMap(sensor, maps);
}

void BpfCriticalFiles::ThrowInitialEventsWhenOn(IBpfDecoderContext *sensor)
{
    if (IsOn()) {
        (void)m_State.ThrowInitialEvents(sensor);
    }
}

void BpfCriticalFiles::ApplyTags(ITagCollection *tags, IBpfMaps *maps)
{
    if (TagsContain(tags, TAG_CRITICAL_FILES_OFF)) {
        m_Switch.store(0);
    } else if (m_Switch.exchange(1) == 0) {
        if (maps != nullptr && m_State.IsInitialized()) {
            (void)m_State.PopulateMaps(maps);
        }
    }
}
