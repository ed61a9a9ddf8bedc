// The file-written event: type from the first bytes, SHA-256 when the type
// asks for it, then the event, thrown at once on the poll thread.

#define QV_TRACE_FACILITY 11
#include "files/events/file_system_events.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "bpf/events/decoder_events.h"
#include "bpf/events/file_paths.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/ibpf_maps.h"
#include "core/system_tag_state.h"
#include "core/throw_event.h"
#include "files/hashing/file_hasher.h"
#include "files/hashing/fs_id_scope.h"
#include "files/type/file_type.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr ULONG CLID_BpfLoaderMaps = 0x47A;
constexpr ULONG64 kDevToMountCounterMap = 240; // dev_to_mnt_ctr: u32 device id -> u32 mount counter
constexpr ULONG kPoolTag = 930;
constexpr int kPool = 1;

// Payload offsets (the record less its header).
#define QV_CLOSE_AT(member) static_cast<ULONG>(offsetof(sarnel_msg_fs_close_t, member) - sizeof(sarnel_msg_header_t))
constexpr ULONG kTgidAt = QV_CLOSE_AT(common.proc.tgid);
constexpr ULONG kUidAt = QV_CLOSE_AT(common.proc.uid);
constexpr ULONG kGidAt = QV_CLOSE_AT(common.proc.gid);
constexpr ULONG kMntNsAt = QV_CLOSE_AT(common.file.mnt_ns_id);
constexpr ULONG kFsMagicAt = QV_CLOSE_AT(common.file.fs_magic);
constexpr ULONG kDevAt = QV_CLOSE_AT(common.file.dev);
constexpr ULONG kInoAt = QV_CLOSE_AT(common.file.inode.ino);
constexpr ULONG kSizeAt = QV_CLOSE_AT(common.file.inode.size);
constexpr ULONG kCtimeSecAt = QV_CLOSE_AT(common.file.inode.ctime.tv_sec);
constexpr ULONG kCtimeNsecAt = QV_CLOSE_AT(common.file.inode.ctime.tv_nsec);
constexpr ULONG kFlagsAt = QV_CLOSE_AT(flags);
constexpr ULONG kTlvSizeAt = QV_CLOSE_AT(tlv_size);
constexpr ULONG kTlvsAt = static_cast<ULONG>(sizeof(sarnel_msg_fs_close_t) - sizeof(sarnel_msg_header_t));

template <typename T>
T At(const UCHAR *payload, ULONG offset)
{
    T value{};
    memcpy(&value, payload + offset, sizeof(value));
    return value;
}

// stat's st_dev encoding of the kernel's major << 20 | minor.
ULONG StatDevice(ULONG dev) { return ((dev >> 20) << 8) + ((dev << 12) & 0xFFF00000u) + (dev & 0xFF); }

bool IsNetworkFileSystem(ULONG64 magic)
{
    // SMB2 (with or without bit 24), CIFS and SMB share 0xFE534D42 once bit
    // 24 is cleared; 0x517B is SMB, 0x6969 NFS.
    return (magic & ~ULONG64{0x1000000}) == 0xFE534D42 || magic == 0x517B || magic == 0x6969;
}

struct OwnedPath {
    char *Path = nullptr;
    ~OwnedPath() { FreeEventPath(Path); }
};

struct OwnedText {
    UNICODE_STRING Text{};
    ~OwnedText() { RtlFreeUnicodeString(&Text); }
};

} // namespace

FileSystemEvents::~FileSystemEvents()
{
    ReleaseInterface(m_Hasher);
    ReleaseInterface(m_FileType);
    ReleaseInterface(m_EventIds);
    ReleaseInterface(m_Tags);
    ReleaseInterface(m_Thrower);
    ReleaseInterface(m_Maps);
}

NTSTATUS FileSystemEvents::Initialize(ComponentContext *context, IThrowEvent *thrower)
{
    NTSTATUS status = MountNamespaceFileHandler::Initialize(context);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize mount namespace file handler: %!STATUS!", status);
        return status;
    }
    void *object = nullptr;
    status = ComponentContextOps.CreateInstance(context, CLID_FileHasher, IID_IFileHasher, &object);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create FileHasher instance: %!STATUS!", status);
        return status;
    }
    m_Hasher = static_cast<IFileHasher *>(object);
    status = m_Hasher->AddHashAlgorithm(HASH_ALGORITHM_SHA256);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add FileHasher algorithm: %!STATUS!", status);
        return status;
    }
    object = nullptr;
    status = ComponentContextOps.CreateInstance(context, CLID_FileType, IID_IFileType, &object);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create FileType instance: %!STATUS!", status);
        return status;
    }
    m_FileType = static_cast<IFileType *>(object);
    object = nullptr;
    status = ComponentContextOps.CreateInstance(context, CLID_FileTypeToEventId, IID_IFileTypeToEventId, &object);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create FileTypeToEventId instance: %!STATUS!", status);
        return status;
    }
    m_EventIds = static_cast<IFileTypeToEventId *>(object);
    object = nullptr;
    status = ComponentContextOps.CreateInstance(context, CLID_SystemTagActor, IID_ISystemTagState, &object);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create system tag state instance: %!STATUS!", status);
        return status;
    }
    m_Tags = static_cast<ISystemTagState *>(object);
    // The device's mount counter is not in the record; the maps have it.
    object = nullptr;
    if (NT_SUCCESS(ComponentContextOps.CreateInstance(context, CLID_BpfLoaderMaps, IID_IBpfMaps, &object))) {
        m_Maps = static_cast<IBpfMaps *>(object);
    }
    // Files of the sensor's own namespace (most of a host's) are opened
    // directly, not through a namespace switch.
    struct stat own {};
    if (stat("/proc/self/ns/mnt", &own) == 0) {
        m_OwnNamespace = own.st_ino;
    }
    if (thrower != nullptr) {
        thrower->AddRef();
        m_Thrower = thrower;
    }
    return STATUS_SUCCESS;
}

bool FileSystemEvents::TagSet(ULONG64 tag) const { return m_Tags != nullptr && m_Tags->ContainsTag(&tag); }

void FileSystemEvents::DetermineFileType(int fd, FileInfo *info, bool byHelper) const
{
    const ULONG want = info->Size < FILE_EVENTS_TYPE_BYTES ? static_cast<ULONG>(info->Size) : FILE_EVENTS_TYPE_BYTES;
    auto *buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(kPool, want, kPoolTag));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate buffer for file header");
        return;
    }
    ssize_t got;
    {
        FsIdScope ids(byHelper, info->Uid, info->Gid);
        got = pread(fd, buffer, want, 0);
    }
    if (got > 0) {
        const ULONG length = static_cast<ULONG>(got);
        info->Type = m_FileType->DetermineType(buffer, length, info->Size, &info->Subtype);
        if (info->Type == FILE_TYPE_UNKNOWN && TagSet(TAG_FILE_EVENTS_SERVER_PAGE_PASS)) {
            info->Type = m_FileType->DetermineTypeForMode(buffer, length, info->Size, FILE_TYPE_MODE_SERVER_PAGE,
                                                          &info->Subtype);
        } else if (info->Type == FILE_TYPE_ELF && TagSet(TAG_FILE_EVENTS_PACKER_PASS)) {
            (void)m_FileType->DetermineTypeForMode(buffer, length, info->Size, FILE_TYPE_MODE_PACKER,
                                                   &info->SecondSubtype);
        }
    }
    ExFreePoolWithTag(buffer, kPoolTag);
}

NTSTATUS FileSystemEvents::HashFile(int fd, FileInfo *info, bool byHelper) const
{
    if (info->Size > FILE_EVENTS_HASH_LIMIT && !TagSet(TAG_FILE_EVENTS_HASH_LARGE_FILES)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "File size %ld exceeds max file hashing limit", static_cast<long>(info->Size));
        return STATUS_FILE_TOO_LARGE_TO_HASH;
    }
    PSIZED_BUFFER sha256 = nullptr;
    NTSTATUS status;
    {
        FsIdScope ids(byHelper, info->Uid, info->Gid);
        // The typing read left the position at 0 (pread does not move it).
        status = m_Hasher->ComputeHash(fd, &sha256, nullptr, info->Size);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get file hash: %!STATUS!", status);
    } else if (sha256 == nullptr || sha256->Size != sizeof(info->Sha256)) {
        status = STATUS_INVALID_BUFFER_SIZE;
    } else {
        memcpy(info->Sha256, sha256->Data, sizeof(info->Sha256));
    }
    if (sha256 != nullptr) {
        ExFreePoolWithTag(sha256, QV_TAG_INLINE_SIZED);
    }
    return status;
}

NTSTATUS FileSystemEvents::CollectFileInfo(const UCHAR *payload, const char *path, FileInfo *info)
{
    *info = FileInfo{};
    const ULONG dev = At<ULONG>(payload, kDevAt);
    info->Device = dev;
    info->Inode = At<ULONG64>(payload, kInoAt);
    info->Uid = At<ULONG>(payload, kUidAt);
    info->Gid = At<ULONG>(payload, kGidAt);
    const LONG64 size = At<LONG64>(payload, kSizeAt);
    info->Size = size > 0 ? static_cast<ULONG64>(size) : 0;
    info->MountNamespace = At<ULONG64>(payload, kMntNsAt);
    info->FsMagic = At<ULONG64>(payload, kFsMagicAt);
    if (m_Maps != nullptr) {
        ULONG counter = 0;
        if (NT_SUCCESS(m_Maps->LookupElement(kDevToMountCounterMap, &dev, sizeof(dev), &counter, sizeof(counter)))) {
            info->MountCounter = counter;
        }
    }
    info->StatDevice = StatDevice(dev);
    info->ChangeTimeNs =
        At<ULONG64>(payload, kCtimeSecAt) * 1000000000ull + static_cast<ULONG64>(At<LONG64>(payload, kCtimeNsecAt));
    info->ProcessId = At<ULONG>(payload, kTgidAt);

    bool open = info->Size != 0;
    if (open && IsNetworkFileSystem(info->FsMagic) && TagSet(TAG_FILE_EVENTS_SKIP_NETWORK_FILES)) {
        open = false;
    }
    int fd = -1;
    bool byHelper = false;
    if (open) {
        int helperPid = -1;
        // Only a regular file: a FIFO or device named by a record must
        // neither block nor be read.
        const ULONG64 ns = info->MountNamespace == m_OwnNamespace ? 0 : info->MountNamespace;
        fd = OpenFile(path, ns, static_cast<int>(info->ProcessId), info->Uid, info->Gid, S_IFREG, nullptr, &helperPid,
                      &byHelper);
    }
    if (fd >= 0) {
        DetermineFileType(fd, info, byHelper);
    }
    info->EventId = m_EventIds->GetEventIdForFileType(info->Type, &info->HashFlag, nullptr, nullptr, nullptr, nullptr,
                                                      &info->Category);
    if (fd >= 0 && info->HashFlag != 0) {
        // A file not hashed keeps its zero digest; the event still goes.
        (void)HashFile(fd, info, byHelper);
    }
    if (fd >= 0) {
        close(fd);
    }
    return STATUS_SUCCESS;
}

NTSTATUS FileSystemEvents::ThrowFileEvent(const UCHAR *payload, ULONG64 size)
{
    if (size < kTlvsAt) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const ULONG flags = At<ULONG>(payload, kFlagsAt);
    const ULONG declared = At<ULONG>(payload, kTlvSizeAt);
    ULONG64 remaining = declared < size - kTlvsAt ? declared : size - kTlvsAt;
    const UCHAR *cursor = payload + kTlvsAt;

    OwnedPath absolute;
    NTSTATUS status = GetTlvAbsolutePath(&cursor, (flags & FS_PATH_TARGET_TRUNCATED) != 0,
                                         (flags & FS_PATH_TARGET_DELETED) != 0, &absolute.Path, &remaining);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetTlvAbsolutePath failed: %!STATUS!", status);
        return status;
    }
    // The same TLVs again: the file's path inside the process's root, the one
    // opened.
    cursor = payload + kTlvsAt;
    remaining = declared < size - kTlvsAt ? declared : size - kTlvsAt;
    OwnedPath rooted;
    status = GetTlvChrootPath(&cursor, (flags & 0x28) != 0, (flags & 0x14) != 0, &rooted.Path, &remaining);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetTlvChrootPath failed: %!STATUS!", status);
        return status;
    }
    FileInfo info;
    status = CollectFileInfo(payload, rooted.Path, &info);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get file info: %!STATUS!", status);
        return status;
    }
    OwnedText text;
    status = Utf8ToUnicodeStringOrHex(&text.Text, absolute.Path, static_cast<ULONG>(strlen(absolute.Path)));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not convert file path from utf8 to unicode. %!STATUS!", status);
        return status;
    }
    ULONG64 identity[3] = {info.Device, 0, info.Inode};
    const SIZED_BUFFER identityBuffer{sizeof(identity), reinterpret_cast<UCHAR *>(identity)};
    const ULONG64 changeTime = UnixNsToFileTime(info.ChangeTimeNs);
    const LONG64 processId = info.ProcessId;
    // The digest goes with every type that asks for one, zeros when hashing
    // failed or was not allowed.
    const SIZED_BUFFER digest{sizeof(info.Sha256), info.Sha256};
    const UCHAR low = static_cast<UCHAR>(info.Subtype & 0xFF);
    const UCHAR high = static_cast<UCHAR>(info.Subtype >> 8);
    const bool elf = info.EventId == EVENT_FILE_WRITTEN_ELF;
    const bool office = info.EventId >= EVENT_FILE_WRITTEN_WORD && info.EventId <= EVENT_FILE_WRITTEN_VISIO;
    const FsEventField fields[] = {
        {FIELD_CONFIGURATION_NAME, &text.Text},
        {FIELD_FILE_IDENTITY, &identityBuffer},
        {FIELD_UPLOAD_FILE_SIZE, &info.Size},
        {FIELD_REAL_USER_ID, &info.Uid},
        {FIELD_REAL_GROUP_ID, &info.Gid},
        {FIELD_IMAGE_MOUNT_NAMESPACE, &info.MountNamespace},
        {FIELD_IMAGE_FS_MAGIC, &info.FsMagic},
        {FIELD_IMAGE_MOUNT_COUNTER, &info.MountCounter},
        {FIELD_IMAGE_DEVICE_ID, &info.StatDevice},
        {FIELD_IMAGE_INODE, &info.Inode},
        {FIELD_IMAGE_CHANGE_TIME, &changeTime},
        {FIELD_IMAGE_CHANGE_TIME_NS, &info.ChangeTimeNs},
        {FIELD_RAW_PROCESS_ID, &processId},
        {FIELD_FILE_CATEGORY, info.Category != 0 ? &info.Category : nullptr},
        {FIELD_SHA256_DIGEST, info.HashFlag != 0 ? &digest : nullptr},
        {FIELD_ELF_FILE_SUB_TYPE, elf ? &low : nullptr},
        {FIELD_ELF_FILE_SECOND_SUB_TYPE, elf ? &info.SecondSubtype : nullptr},
        {FIELD_ELF_FILE_SUB_TYPE_HIGH, elf ? &high : nullptr},
        {FIELD_MACH_O_FILE_SUB_TYPE, info.EventId == EVENT_FILE_WRITTEN_MACH_O ? &info.Subtype : nullptr},
        {FIELD_MS_OFFICE_SUB_TYPE, office ? &info.Subtype : nullptr},
    };
    return ThrowFileSystemEvent(nullptr, m_Thrower, info.EventId, payload, fields,
                                static_cast<ULONG>(sizeof(fields) / sizeof(fields[0])));
}

NTSTATUS CreateFileSystemEvents(ComponentContext *context, IThrowEvent *thrower, FileEventHashing **events)
{
    *events = nullptr;
    auto *created = new (std::nothrow) FileSystemEvents();
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = created->Initialize(context, thrower);
    if (!NT_SUCCESS(status)) {
        delete created;
        return status;
    }
    *events = created;
    return STATUS_SUCCESS;
}
