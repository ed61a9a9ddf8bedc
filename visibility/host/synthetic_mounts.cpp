// The synthetic volume mount rundown and its mount-table reader.

#define QV_TRACE_FACILITY 14

#include "visibility/host/synthetic_mounts.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/ibpf_loader.h"
#include "core/tag_collection.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr USHORT kTagsEvent = QvEventNumber(EVENT_CURRENT_SYSTEM_TAGS);
constexpr USHORT kRundownRequest = QvEventNumber(EVENT_SYNTHETIC_VOLUME_MOUNT_RUNDOWN);
constexpr size_t kPathSize = 260;

// Process-wide: a new instance sees what an earlier one left.
std::atomic<bool> g_Enabled{false};
std::atomic<bool> g_Ready{false};

struct MNT_NS_ENTRY {
    LONG Tgids[4];
    ULONG64 Inum;
};
static_assert(sizeof(MNT_NS_ENTRY) == 24);

struct OptionBit {
    const char *Name;
    ULONG Bit;
};
// "ro" is what a mount table writes for a read-only mount; "readonly" is
// kept as well.
constexpr OptionBit kOptionBits[] = {
    {"nosuid", MOUNT_OPTION_NOSUID},           {"nodev", MOUNT_OPTION_NODEV},
    {"noexec", MOUNT_OPTION_NOEXEC},           {"noatime", MOUNT_OPTION_NOATIME},
    {"nodiratime", MOUNT_OPTION_NODIRATIME},   {"relatime", MOUNT_OPTION_RELATIME},
    {"readonly", MOUNT_OPTION_READ_ONLY},      {"ro", MOUNT_OPTION_READ_ONLY},
    {"nosymfollow", MOUNT_OPTION_NOSYMFOLLOW},
};

bool Contains(const char *text, size_t length, const char *part)
{
    const size_t partLength = strlen(part);
    for (size_t i = 0; i + partLength <= length; ++i) {
        if (memcmp(text + i, part, partLength) == 0) {
            return true;
        }
    }
    return false;
}

// The namespace inode of a process entry, 0 when it cannot be read.
ULONG64 NamespaceInode(const char *procRoot, LONG pid)
{
    char path[kPathSize + 32];
    if (snprintf(path, sizeof(path), "%s/%d/ns/mnt", procRoot, pid) >= static_cast<int>(sizeof(path))) {
        return 0;
    }
    struct stat info {};
    return stat(path, &info) == 0 ? static_cast<ULONG64>(info.st_ino) : 0;
}

} // namespace

NTSTATUS ParseMountLine(const char *line, size_t length, MOUNT_LINE *words)
{
    MOUNT_WORD *slots[] = {&words->Device, &words->MountPoint, &words->Type, &words->Options};
    size_t position = 0;
    for (MOUNT_WORD *slot : slots) {
        while (position < length && line[position] == ' ') {
            ++position;
        }
        const size_t start = position;
        while (position < length && line[position] != ' ') {
            ++position;
        }
        if (position == start) {
            return STATUS_UNSUCCESSFUL;
        }
        *slot = MOUNT_WORD{line + start, position - start};
    }
    return STATUS_SUCCESS;
}

ULONG MountOptionFlags(const char *options, size_t length)
{
    ULONG flags = 0;
    size_t start = 0;
    while (start <= length) {
        const auto *comma = static_cast<const char *>(memchr(options + start, ',', length - start));
        const size_t end = comma != nullptr ? static_cast<size_t>(comma - options) : length;
        for (const OptionBit &option : kOptionBits) {
            if (strlen(option.Name) == end - start && memcmp(option.Name, options + start, end - start) == 0) {
                flags |= option.Bit;
            }
        }
        start = end + 1;
    }
    return flags;
}

bool IsNetworkFileSystemType(const char *type, size_t length)
{
    return Contains(type, length, "nfs") || Contains(type, length, "cifs") || Contains(type, length, "smb") ||
           Contains(type, length, "9p");
}

NTSTATUS ReadMountTable(FILE *file, void *context, MountLineCallback callback)
{
    char *line = nullptr;
    size_t capacity = 0;
    NTSTATUS status = STATUS_SUCCESS;
    ssize_t read = 0;
    while (NT_SUCCESS(status) && (read = getline(&line, &capacity, file)) >= 0) {
        size_t length = static_cast<size_t>(read);
        if (length > 0 && line[length - 1] == '\n') {
            --length;
        }
        MOUNT_LINE words{};
        status = ParseMountLine(line, length, &words);
        if (NT_SUCCESS(status)) {
            status = callback(context, words);
        }
    }
    free(line);
    return status;
}

bool SyntheticVolumeMountedActor::IsEnabled() { return g_Enabled.load(); }
bool SyntheticVolumeMountedActor::IsReady() { return g_Ready.load(); }
void SyntheticVolumeMountedActor::ResetFlagsForTest()
{
    g_Enabled.store(false);
    g_Ready.store(false);
}

SyntheticVolumeMountedActor::~SyntheticVolumeMountedActor()
{
    ReleaseInterface(m_Thrower);
    ReleaseInterface(m_Maps);
    if (m_LockReady) {
        m_Lock.Destroy();
    }
}

NTSTATUS SyntheticVolumeMountedActor::Initialize()
{
    void *object = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, CLID_BpfLoader, IID_IBpfMaps, &object);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create a IBpfMaps instance: %!STATUS!", status);
        return status;
    }
    m_Maps = static_cast<IBpfMaps *>(object);
    status = ComponentContextOps.CreateInstance(m_Context, CLID_ThrowEvent, IID_IThrowEvent, &object);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create a ThrowEvent instance: %!STATUS!", status);
        return status;
    }
    m_Thrower = static_cast<IThrowEvent *>(object);
    status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize mutex lock: %!STATUS!", status);
        return status;
    }
    m_LockReady = true;
    return STATUS_SUCCESS;
}

NTSTATUS SyntheticVolumeMountedActor::InitializeForTest(IBpfMaps *maps, IThrowEvent *thrower, const char *procRoot)
{
    maps->AddRef();
    m_Maps = maps;
    thrower->AddRef();
    m_Thrower = thrower;
    snprintf(m_ProcRoot, sizeof(m_ProcRoot), "%s", procRoot);
    const NTSTATUS status = m_Lock.Initialize();
    m_LockReady = NT_SUCCESS(status);
    return status;
}

void SyntheticVolumeMountedActor::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    if (!m_LockReady) {
        return;
    }
    m_Lock.Acquire();
    const USHORT type = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    if (type == kTagsEvent) {
        OnTags(event);
    } else if (type == kRundownRequest) {
        g_Ready.store(true);
        if (g_Enabled.load()) {
            RundownMounts();
        }
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid event to SyntheticVolumeMountedActor: %x", event->GetEventId());
        if (g_Ready.load() && g_Enabled.load()) {
            RundownMounts();
        }
    }
    m_Lock.Release();
}

void SyntheticVolumeMountedActor::OnTags(IEvent *event)
{
    const auto *field = static_cast<ITagCollection *const *>(event->GetFieldData(FIELD_TAGS));
    ITagCollection *tags = field != nullptr ? *field : nullptr;
    if (tags == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve tag collection from CurrentSystemTags event.");
        g_Enabled.store(false);
        return;
    }
    bool value = true;
    for (const ULONG64 tag : {TAG_SYNTHETIC_MOUNTS_A, TAG_SYNTHETIC_MOUNTS_B, TAG_SYNTHETIC_MOUNTS_C}) {
        if (!tags->ContainsTag(MakeTagRef(&tag))) {
            value = false;
            break;
        }
    }
    value = value && tags->ContainsTag(MakeTagRef(&TAG_SYNTHETIC_MOUNTS_D));
    const bool was = g_Enabled.exchange(value);
    if (!was && value && g_Ready.load()) {
        RundownMounts();
    }
}

void SyntheticVolumeMountedActor::RundownMounts()
{
    char path[sizeof(m_ProcRoot) + 16];
    snprintf(path, sizeof(path), "%s/self/mounts", m_ProcRoot);
    NTSTATUS status = ThrowMountsOfFile(path, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw SyntheticFsVolumeMounted for the host namespace: %!STATUS!",
                 status);
    }
    ULONG64 mapId = 0;
    status = m_Maps->GetMapIdByName("mnt_ns_info", &mapId);
    if (NT_SUCCESS(status)) {
        status = m_Maps->ForEachKey(mapId, sizeof(ULONG64), this, &OnNamespaceKey);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to iterate mnt_ns_info map, %!STATUS!", status);
    }
}

NTSTATUS SyntheticVolumeMountedActor::OnNamespaceKey(void *context, ULONG64 mapId, const void *key)
{
    auto *self = static_cast<SyntheticVolumeMountedActor *>(context);
    ULONG64 namespaceId = 0;
    memcpy(&namespaceId, key, sizeof(namespaceId));
    const NTSTATUS status = self->RundownNamespace(mapId, namespaceId);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to rundown mount namespace %llu: %!STATUS!", namespaceId, status);
    }
    return STATUS_SUCCESS;
}

NTSTATUS SyntheticVolumeMountedActor::RundownNamespace(ULONG64 mapId, ULONG64 namespaceId)
{
    MNT_NS_ENTRY entry{};
    NTSTATUS status = m_Maps->LookupElement(mapId, &namespaceId, sizeof(namespaceId), &entry, sizeof(entry));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BPF map lookup failed: %!STATUS!", status);
        return status;
    }
    // A recorded process may have ended and its pid been reused in another
    // namespace: only a process that is in the entry's namespace now is read.
    for (const LONG pid : entry.Tgids) {
        if (pid <= 0 || entry.Inum == 0 || NamespaceInode(m_ProcRoot, pid) != entry.Inum) {
            continue;
        }
        char path[kPathSize];
        if (snprintf(path, sizeof(path), "%s/%d/mounts", m_ProcRoot, pid) >= static_cast<int>(sizeof(path))) {
            status = STATUS_BUFFER_OVERFLOW;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to construct mounts file path with status %!STATUS!", status);
            return status;
        }
        return ThrowMountsOfFile(path, entry.Inum);
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't find an active process for the given namespace");
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS SyntheticVolumeMountedActor::ThrowMountsOfFile(const char *path, ULONG64 expectedNamespace)
{
    FILE *file = fopen(path, "re");
    if (file == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "RundownMountNamespace failed to get mount namespace file pointer to %s.", path);
        return STATUS_UNSUCCESSFUL;
    }
    if (expectedNamespace != 0) {
        // The table is bound to the namespace at open: check it is still the
        // entry's one now that the file is open.
        const char *slash = strrchr(path, '/');
        char nsPath[kPathSize + 16];
        snprintf(nsPath, sizeof(nsPath), "%.*s/ns/mnt", static_cast<int>(slash - path), path);
        struct stat info {};
        if (stat(nsPath, &info) != 0 || static_cast<ULONG64>(info.st_ino) != expectedNamespace) {
            fclose(file);
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't find an active process for the given namespace");
            return STATUS_UNSUCCESSFUL;
        }
    }
    const NTSTATUS status = ReadMountTable(file, m_Thrower, &ThrowLine);
    fclose(file);
    return status;
}

NTSTATUS SyntheticVolumeMountedActor::ThrowLine(void *context, const MOUNT_LINE &line)
{
    auto *thrower = static_cast<IThrowEvent *>(context);
    struct Converted {
        const MOUNT_WORD *Word;
        UNICODE_STRING Text;
    } words[] = {{&line.Device, {}}, {&line.MountPoint, {}}, {&line.Type, {}}, {&line.Options, {}}};
    NTSTATUS status = STATUS_SUCCESS;
    for (size_t i = 0; i < 4 && NT_SUCCESS(status); ++i) {
        const MOUNT_WORD &word = *words[i].Word;
        status = Utf8ToUnicodeStringOrHex(&words[i].Text, word.Text, static_cast<ULONG>(word.Length));
        if (NT_SUCCESS(status)) {
            continue;
        }
        const int length = static_cast<int>(word.Length);
        if (i == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Transcoding device path failed! %.*s, %!STATUS!", length, word.Text, status);
        } else if (i == 1) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Transcoding mount point failed %.*s, %!STATUS!", length, word.Text, status);
        } else if (i == 2) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Transcoding mount type failed %.*s, %!STATUS!", length, word.Text, status);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Transcoding mount options failed %.*s, %!STATUS!", length, word.Text, status);
        }
    }
    if (NT_SUCCESS(status)) {
        const ULONG64 flags = MountOptionFlags(line.Options.Text, line.Options.Length);
        const UCHAR network = IsNetworkFileSystemType(line.Type.Text, line.Type.Length) ? 1 : 0;
        const THROW_EVENT_FIELD fields[] = {
            {FIELD_MOUNT_PATH, &words[1].Text},        {FIELD_MOUNT_FS_TYPE, &words[2].Text},
            {FIELD_MOUNT_DEVICE_NAME, &words[0].Text}, {FIELD_FILE_FLAGS, &flags},
            {FIELD_MOUNT_OPTIONS, &words[3].Text},     {FIELD_MOUNT_RESERVED, &network},
            {FIELD_MOUNT_CONTAINER_LATE, nullptr},     {FIELD_MOUNT_SYNTHETIC, nullptr},
        };
        const THROW_EVENT_FIELD_LIST list{fields, sizeof(fields) / sizeof(fields[0])};
        status = thrower->PopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_SYNTHETIC_FS_VOLUME_MOUNTED, &list);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not populate and throw event: %!STATUS!", status);
        }
    }
    for (Converted &word : words) {
        if (word.Text.Buffer != nullptr) {
            RtlFreeUnicodeString(&word.Text);
        }
    }
    return status;
}

NTSTATUS CreateSyntheticVolumeMountedActorInstance(ComponentContext *context, IObject **object)
{
    return CreateInitialized<SyntheticVolumeMountedActor>(context, object);
}
