// File-system records to events. A handler runs the consumers its record's
// client mask names; the builders read the payload by offset (every read is
// held to the bytes the record has), build their event only once the bus
// has said it needs it, and throw it at once on the poll thread, so the
// events of one record keep their order.

#define QV_TRACE_FACILITY 2
#include "bpf/events/file_events.h"

#include <cstddef>
#include <cstring>

#include "bpf/events/container_ids.h"
#include "bpf/events/decoder_context.h"
#include "bpf/events/decoder_events.h"
#include "bpf/events/file_paths.h"
#include "bpf/rings/tlv_reader.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

// Payload offsets (the record less its header) of the shared layouts.
#define QV_FS_AT(type, member) static_cast<ULONG>(offsetof(type, member) - sizeof(sarnel_msg_header_t))
constexpr ULONG kOffProcTgid = QV_FS_AT(sarnel_msg_fs_path_t, common.proc.tgid);
constexpr ULONG kOffProcUid = QV_FS_AT(sarnel_msg_fs_path_t, common.proc.uid);
constexpr ULONG kOffProcGid = QV_FS_AT(sarnel_msg_fs_path_t, common.proc.gid);
constexpr ULONG kOffMntNs = QV_FS_AT(sarnel_msg_fs_path_t, common.file.mnt_ns_id);
constexpr ULONG kOffFsMagic = QV_FS_AT(sarnel_msg_fs_path_t, common.file.fs_magic);
constexpr ULONG kOffDev = QV_FS_AT(sarnel_msg_fs_path_t, common.file.dev);
constexpr ULONG kOffMode = QV_FS_AT(sarnel_msg_fs_path_t, common.file.inode.mode);
constexpr ULONG kOffUid = QV_FS_AT(sarnel_msg_fs_path_t, common.file.inode.uid);
constexpr ULONG kOffGid = QV_FS_AT(sarnel_msg_fs_path_t, common.file.inode.gid);
constexpr ULONG kOffIno = QV_FS_AT(sarnel_msg_fs_path_t, common.file.inode.ino);
constexpr ULONG kOffCtimeSec = QV_FS_AT(sarnel_msg_fs_path_t, common.file.inode.ctime.tv_sec);
constexpr ULONG kOffCtimeNsec = QV_FS_AT(sarnel_msg_fs_path_t, common.file.inode.ctime.tv_nsec);
static_assert(QV_FS_AT(sarnel_msg_fs_path_t, common.proc.timestamp) == FS_OFFSET_TIMESTAMP);
static_assert(QV_FS_AT(sarnel_msg_fs_path_t, common.clients) == FS_OFFSET_CLIENTS);
static_assert(QV_FS_AT(sarnel_msg_fs_path_t, upid) == FS_OFFSET_UPID);

// Where each kind keeps its path flags, its tlv_size and its TLVs.
struct KindLayout {
    ULONG FlagsAt;
    ULONG TlvSizeAt;
    ULONG TlvsAt;
};
#define QV_FS_LAYOUT(type)                                                                                             \
    KindLayout { QV_FS_AT(type, flags), QV_FS_AT(type, tlv_size), static_cast<ULONG>(sizeof(type) - sizeof(sarnel_msg_header_t)) }
constexpr KindLayout kShortLayout = QV_FS_LAYOUT(sarnel_msg_fs_path_t); // LINK, MKDIR, RMDIR, STATFS, UNLINK
constexpr KindLayout kOpenLayout = QV_FS_LAYOUT(sarnel_msg_fs_open_t);
constexpr KindLayout kChmodLayout = QV_FS_LAYOUT(sarnel_msg_fs_chmod_t);
constexpr KindLayout kChownLayout = QV_FS_LAYOUT(sarnel_msg_fs_chown_t);
constexpr KindLayout kRenameLayout = QV_FS_LAYOUT(sarnel_msg_fs_rename_t);
constexpr ULONG kOpenCreatedAt = QV_FS_AT(sarnel_msg_fs_open_t, created);
constexpr ULONG kMountTlvSizeAt = QV_FS_AT(sarnel_msg_fs_mount_t, tlv_size);
constexpr ULONG kMountTlvsAt = static_cast<ULONG>(sizeof(sarnel_msg_fs_mount_t) - sizeof(sarnel_msg_header_t));
constexpr ULONG kMountContainerTimeAt = QV_FS_AT(sarnel_msg_fs_mount_t, container_time_ns);
// ACL entry tags that name a user or a group.
constexpr SHORT kAclUser = 2;
constexpr SHORT kAclGroup = 8;
constexpr ULONG kAclOldModeAt = QV_FS_AT(sarnel_msg_fs_acl_t, old_mode);
constexpr ULONG kAclTypeAt = QV_FS_AT(sarnel_msg_fs_acl_t, acl_type);
constexpr ULONG kAclTlvSizeAt = QV_FS_AT(sarnel_msg_fs_acl_t, tlv_size);
constexpr ULONG kAclTlvsAt = static_cast<ULONG>(sizeof(sarnel_msg_fs_acl_t) - sizeof(sarnel_msg_header_t));
static_assert(QV_FS_AT(sarnel_msg_fs_mount_t, mount_flags) == FS_OFFSET_KIND_DATA);
static_assert(kShortLayout.TlvsAt == 136 && kOpenLayout.TlvsAt == 144 && kMountTlvsAt == 152);

template <typename T> T At(const UCHAR *payload, ULONG offset)
{
    T value{};
    memcpy(&value, payload + offset, sizeof(value));
    return value;
}

// The TLV area: tlv_size bytes, held to what the record has.
void TlvArea(const UCHAR *payload, ULONG64 size, ULONG tlvSizeAt, ULONG tlvsAt, const UCHAR **tlvs,
             ULONG64 *bytes)
{
    const ULONG declared = At<ULONG>(payload, tlvSizeAt);
    const ULONG64 present = size > tlvsAt ? size - tlvsAt : 0;
    *tlvs = payload + tlvsAt;
    *bytes = declared < present ? declared : present;
}

ULONG Clients(const UCHAR *payload) { return At<ULONG>(payload, FS_OFFSET_CLIENTS) & 0xFF; }

ULONG PermissionMode(const UCHAR *payload) { return At<ULONG>(payload, kOffMode) & ~0xF000u; }

ULONG UserDevice(ULONG dev) { return (dev & 0xFF) | ((dev >> 20) << 8) | ((dev << 12) & 0xFFF00000u); }

ULONG FileTypeCode(ULONG mode)
{
    switch (mode & 0xF000) {
    case 0x8000: return 1;
    case 0x4000: return 2;
    case 0x6000: return 3;
    case 0x2000: return 4;
    case 0xA000: return 5;
    case 0xC000: return 6;
    case 0x1000: return 7;
    default: return 0;
    }
}

// 64 hexadecimal digits and the NUL give the 32 bytes; anything else none.
ULONG ContainerIdBytes(const void *value, ULONG64 length, UCHAR out[CONTAINER_ID_BYTES])
{
    const char *text = static_cast<const char *>(value);
    if (length != CONTAINER_ID_HEX_CHARS + 1 || text[CONTAINER_ID_HEX_CHARS] != '\0' ||
        !IsHexContainerId(text, CONTAINER_ID_HEX_CHARS)) {
        return 0;
    }
    return DecodeContainerIdHex(text, out) == CONTAINER_ID_BYTES ? CONTAINER_ID_BYTES : 0;
}

// A converted text freed at scope end.
struct OwnedText {
    UNICODE_STRING Text{};
    ~OwnedText() { RtlFreeUnicodeString(&Text); }
};
struct OwnedPath {
    char *Path = nullptr;
    ~OwnedPath() { FreeEventPath(Path); }
};

NTSTATUS ConvertPath(const char *path, OwnedText *text, const char *message)
{
    const NTSTATUS status = Utf8ToUnicodeStringOrHex(&text->Text, path, static_cast<ULONG>(strlen(path)));
    if (!NT_SUCCESS(status)) {
        if (message == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "error %!STATUS! converting file path'%s'", status, path);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, message, status);
        }
    }
    return status;
}

using FsField = FsEventField;

NTSTATUS ThrowFsEvent(IBpfDecoderContext *sensor, ULONG eventId, const UCHAR *payload, const FsField *fields,
                      ULONG count)
{
    return ThrowFileSystemEvent(sensor, nullptr, eventId, payload, fields, count);
}

// A path TLV of a short-layout or open-layout kind, converted.
NTSTATUS ReadTargetPath(const UCHAR *payload, ULONG64 size, const KindLayout &layout, OwnedPath *path,
                        OwnedText *text)
{
    const UCHAR *cursor = nullptr;
    ULONG64 remaining = 0;
    TlvArea(payload, size, layout.TlvSizeAt, layout.TlvsAt, &cursor, &remaining);
    const ULONG flags = At<ULONG>(payload, layout.FlagsAt);
    NTSTATUS status =
        GetTlvAbsolutePath(&cursor, (flags & FS_PATH_TARGET_TRUNCATED) != 0, false, &path->Path, &remaining);
    if (NT_SUCCESS(status)) {
        status = ConvertPath(path->Path, text, nullptr);
    }
    return status;
}

FileEventHashing g_DefaultHashing;
std::atomic<FileEventHashing *> g_Hashing{&g_DefaultHashing};
std::atomic<IFimProcessor *> g_Fim{nullptr};

using FsSide = NTSTATUS (FileEventHashing::*)(IBpfDecoderContext *, const UCHAR *, ULONG64);
using FimSide = NTSTATUS (IFimProcessor::*)(const UCHAR *, ULONG64);

// The file-system side when the mask asks for it (FS_CLIENT or
// CE_CLIENT), then the integrity side when it asks for that and a
// processor exists. A failure of either is logged here and becomes
// STATUS_UNSUCCESSFUL; the integrity side runs even after the first failed.
// A file-system side that is not built answers STATUS_NOT_IMPLEMENTED, and
// so does the handler when no other consumer took the record.
NTSTATUS HandleBothSides(IBpfDecoderContext *sensor, const void *data, ULONG64 size,
                         NTSTATUS (*fsSide)(IBpfDecoderContext *, const UCHAR *, ULONG64), FimSide fimSide)
{
    const auto *payload = static_cast<const UCHAR *>(data);
    const ULONG mask = Clients(payload);
    bool failed = false;
    bool notBuilt = false;
    bool taken = false;
    if ((mask & (FS_CLIENT_FILE_SYSTEM | FS_CLIENT_CONTAINER_ESCAPE)) != 0) {
        const NTSTATUS status = fsSide(sensor, payload, size);
        if (status == STATUS_NOT_IMPLEMENTED) {
            // A consumer this build does not have: unless the integrity side
            // takes the record, the dispatcher counts it as dropped and warns
            // once, instead of an error a record.
            notBuilt = true;
        } else if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error while handling the FileSystemEvents. %!STATUS!", status);
            failed = true;
        } else {
            taken = true;
        }
    }
    if ((mask & FS_CLIENT_INTEGRITY) != 0) {
        IFimProcessor *fim = GetFimProcessor();
        if (fim != nullptr) {
            const NTSTATUS status = (fim->*fimSide)(payload, size);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Error while handling the Fim events. %!STATUS!", status);
                failed = true;
            } else {
                taken = true;
            }
        }
    }
    if (failed) {
        return STATUS_UNSUCCESSFUL;
    }
    return notBuilt && !taken ? STATUS_NOT_IMPLEMENTED : STATUS_SUCCESS;
}

template <FsSide Side>
NTSTATUS CallBuilder(IBpfDecoderContext *sensor, const UCHAR *payload, ULONG64 size)
{
    return (GetFileEventHashing()->*Side)(sensor, payload, size);
}

NTSTATUS CallFileEvent(IBpfDecoderContext *, const UCHAR *payload, ULONG64 size)
{
    return GetFileEventHashing()->ThrowFileEvent(payload, size);
}

NTSTATUS HandleIntegrityOnly(const void *data, ULONG64 size, FimSide fimSide)
{
    IFimProcessor *fim = GetFimProcessor();
    return fim != nullptr ? (fim->*fimSide)(static_cast<const UCHAR *>(data), size) : STATUS_SUCCESS;
}

} // namespace

// One event: the bus's answer first, then the common fields, the own ones
// and the throw on this thread.
NTSTATUS ThrowFileSystemEvent(IBpfDecoderContext *sensor, IThrowEvent *thrower, ULONG eventId, const UCHAR *payload,
                              const FsEventField *fields, ULONG count)
{
    IEventBus *bus = nullptr;
    NTSTATUS status = sensor != nullptr ? sensor->GetActiveBus(&bus)
                                        : ComponentContextOps.GetActiveEventBus(nullptr, IID_IEventBus,
                                                                                reinterpret_cast<void **>(&bus));
    if (NT_SUCCESS(status) && bus == nullptr) {
        status = STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
        return status;
    }
    status = bus->IsEventNeeded(eventId);
    if (status != STATUS_EVENT_NEEDED) {
        bus->Release();
        return status;
    }
    IPopulateEvent *populate = nullptr;
    status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status) || populate == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
        bus->Release();
        return status;
    }
    IEvent *event = nullptr;
    status = populate->InitializeEvent(eventId, bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set EventType to %x: %!STATUS!", eventId, status);
    }
    if (NT_SUCCESS(status)) {
        const ULONG64 time = UnixNsToFileTime(At<ULONG64>(payload, FS_OFFSET_TIMESTAMP));
        const ULONG64 upid = At<ULONG64>(payload, FS_OFFSET_UPID);
        const ULONG64 zero = 0;
        status = populate->SetFieldData(FIELD_CONTEXT_TIME_STAMP, &time);
        if (NT_SUCCESS(status)) {
            status = populate->SetFieldData(FIELD_CONTEXT_PROCESS_ID, &upid);
        }
        if (NT_SUCCESS(status)) {
            status = populate->SetFieldData(FIELD_CONTEXT_RESERVED, &zero);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate common fields: %!STATUS!", status);
        }
    }
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        if (fields[i].Value != nullptr) {
            status = populate->SetFieldData(fields[i].Id, fields[i].Value);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't SetFields: %!STATUS!", status);
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate event specific fields: %!STATUS!", status);
            }
        }
    }
    if (NT_SUCCESS(status)) {
        status = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not complete the PopulateEvent: %!STATUS!", status);
            event = nullptr;
        }
    }
    populate->Release();
    if (NT_SUCCESS(status)) {
        if (sensor != nullptr) {
            thrower = sensor->ThrowEventService();
        }
        if (thrower != nullptr) {
            thrower->ThrowEvent(THROW_EVENT_NOW, bus, event);
        } else {
            // No IThrowEvent in this process: the bus itself, the same mode.
            bus->ThrowEventNow(event);
        }
        status = STATUS_SUCCESS;
    }
    bus->Release();
    return status;
}

FileEventHashing *GetFileEventHashing() { return g_Hashing.load(std::memory_order_acquire); }

FileEventHashing *SetFileEventHashing(FileEventHashing *hashing)
{
    return g_Hashing.exchange(hashing != nullptr ? hashing : &g_DefaultHashing, std::memory_order_acq_rel);
}

void PublishFimProcessor(IFimProcessor *processor) { g_Fim.store(processor, std::memory_order_release); }

IFimProcessor *GetFimProcessor() { return g_Fim.load(std::memory_order_acquire); }

// ---- ACLs --------------------------------------------------------------------------

FsAclEntry FsAclView::Entry(ULONG index) const
{
    fs_acl_entry_t raw{};
    memcpy(&raw, Entries + static_cast<size_t>(index) * sizeof(raw), sizeof(raw));
    // The kernel leaves the id of an entry that names no user or group unset.
    const bool named = raw.tag == kAclUser || raw.tag == kAclGroup;
    return FsAclEntry{raw.tag, raw.perm, named ? raw.id : 0};
}

NTSTATUS ReadFsAclTlv(USHORT type, const UCHAR **cursor, ULONG64 *remaining, FsAclView *acl)
{
    *acl = FsAclView{};
    ULONG64 length = 0;
    const void *value = nullptr;
    const NTSTATUS status = ReadExpectedTlv(type, cursor, &length, &value, remaining);
    if (!NT_SUCCESS(status) || length < sizeof(fs_acl_t)) {
        return STATUS_UNSUCCESSFUL;
    }
    fs_acl_t head{};
    memcpy(&head, value, sizeof(head));
    if (head.count > (length - sizeof(fs_acl_t)) / sizeof(fs_acl_entry_t)) {
        return STATUS_UNSUCCESSFUL;
    }
    acl->Count = head.count;
    acl->Uncached = head.is_uncached_acl != 0;
    acl->Entries = static_cast<const UCHAR *>(value) + sizeof(fs_acl_t);
    return STATUS_SUCCESS;
}

FsAclChange::~FsAclChange() { FreeEventPath(Path); }

NTSTATUS ReadFsAclChange(const UCHAR *payload, ULONG64 size, FsAclChange *change)
{
    if (payload == nullptr || size < kAclTlvsAt) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const UCHAR *cursor = nullptr;
    ULONG64 remaining = 0;
    TlvArea(payload, size, kAclTlvSizeAt, kAclTlvsAt, &cursor, &remaining);
    NTSTATUS status = GetTlvAbsolutePath(&cursor, false, false, &change->Path, &remaining);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ReadFsAclTlv(TLV_FS_ACL_NEW, &cursor, &remaining, &change->NewAcl);
    if (NT_SUCCESS(status)) {
        status = ReadFsAclTlv(TLV_FS_ACL_OLD, &cursor, &remaining, &change->OldAcl);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    change->OldMode = At<USHORT>(payload, kAclOldModeAt);
    change->NewMode = PermissionMode(payload);
    change->AclType = At<LONG>(payload, kAclTypeAt);
    return STATUS_SUCCESS;
}

// ---- Builders ---------------------------------------------------------------------

NTSTATUS FileEventHashing::ThrowFileEvent(const UCHAR *, ULONG64)
{
    if (m_FileEventLogged.exchange(1) == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "The file-written event is not built in this sensor: %!STATUS!",
                 STATUS_NOT_IMPLEMENTED);
    }
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS FileEventHashing::ThrowDirectoryCreateEvent(IBpfDecoderContext *sensor, const UCHAR *payload, ULONG64 size)
{
    OwnedPath path;
    OwnedText text;
    const NTSTATUS status = ReadTargetPath(payload, size, kShortLayout, &path, &text);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG uid = At<ULONG>(payload, kOffUid);
    const ULONG gid = At<ULONG>(payload, kOffGid);
    const ULONG mode = PermissionMode(payload);
    // Field 5 is 64 bits wide in this schema (the mount event's flags).
    const ULONG64 flags = 0;
    const ULONG64 directory = 2;
    const FsField fields[] = {
        {FIELD_DIRECTORY_PATH, &text.Text},
        {FIELD_CONFIGURATION_NAME, &text.Text},
        {FIELD_USER_ID, &uid},
        {FIELD_GROUP_ID, &gid},
        {FIELD_FILE_MODE, &mode},
        {FIELD_FILE_FLAGS, &flags},
        {FIELD_DIRECTORY_KIND, &directory},
    };
    return ThrowFsEvent(sensor, EVENT_DIRECTORY_CREATE_INFO, payload, fields, 7);
}

NTSTATUS FileEventHashing::ThrowMountEvent(IBpfDecoderContext *sensor, const UCHAR *payload, ULONG64 size)
{
    const UCHAR *cursor = nullptr;
    ULONG64 remaining = 0;
    TlvArea(payload, size, kMountTlvSizeAt, kMountTlvsAt, &cursor, &remaining);

    ULONG64 length = 0;
    const void *value = nullptr;
    NTSTATUS status = ReadExpectedTlv(TLV_FS_PATH, &cursor, &length, &value, &remaining);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get FS path TLV");
        return status;
    }
    OwnedText mountPath;
    status = Utf8ToUnicodeStringOrHex(&mountPath.Text, value, static_cast<ULONG>(length));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert mount path %.*s to unicode: %!STATUS!",
                 static_cast<int>(length), static_cast<const char *>(value), status);
        return status;
    }

    // The optional TLVs, each converted the same way.
    struct Optional {
        USHORT Type;
        const char *ReadMessage;
        const char *ConvertMessage;
        OwnedText Text;
        bool Present = false;
    };
    Optional device{TLV_DEV_NAME, "Failed to get Device name TLV", "Failed to convert dev path %.*s to unicode: %!STATUS!"};
    Optional fsType{TLV_FS_TYPE, "Failed to get FS type TLV", "Failed to convert FS type %.*s to unicode: %!STATUS!"};
    for (Optional *optional : {&device, &fsType}) {
        status = ReadExpectedTlv(optional->Type, &cursor, &length, &value, &remaining);
        if (status == STATUS_NOT_FOUND) {
            continue;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "%s", optional->ReadMessage);
            return status;
        }
        status = Utf8ToUnicodeStringOrHex(&optional->Text.Text, value, static_cast<ULONG>(length));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, optional->ConvertMessage, static_cast<int>(length),
                     static_cast<const char *>(value), status);
            return status;
        }
        optional->Present = true;
    }

    UCHAR idBytes[CONTAINER_ID_BYTES] = {};
    SIZED_BUFFER containerId{0, idBytes};
    UCHAR late = 0;
    bool hasContainer = false;
    status = ReadExpectedTlv(TLV_CONTAINER_ID, &cursor, &length, &value, &remaining);
    if (NT_SUCCESS(status)) {
        hasContainer = true;
        containerId.Size = ContainerIdBytes(value, length, idBytes);
        const float seconds = static_cast<float>(At<ULONG64>(payload, kMountContainerTimeAt)) / 1e9f;
        late = seconds > 0.1f ? 1 : 0;
    } else if (status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CONTAINER ID type TLV: %!STATUS!", status);
        return status;
    }

    const ULONG clients = At<ULONG>(payload, FS_OFFSET_CLIENTS);
    const ULONG64 mountFlags = At<ULONG64>(payload, FS_OFFSET_KIND_DATA);
    const UCHAR reserved = 0;
    const FsField fields[] = {
        {FIELD_FILE_CLIENTS, &clients},
        {FIELD_MOUNT_PATH, &mountPath.Text},
        {FIELD_MOUNT_FS_TYPE, fsType.Present ? &fsType.Text.Text : nullptr},
        {FIELD_MOUNT_DEVICE_NAME, device.Present ? &device.Text.Text : nullptr},
        {FIELD_FILE_FLAGS, &mountFlags},
        {FIELD_MOUNT_RESERVED, &reserved},
        {FIELD_CONTAINER_ID, hasContainer ? &containerId : nullptr},
        {FIELD_MOUNT_CONTAINER_LATE, hasContainer ? &late : nullptr},
    };
    status = ThrowFsEvent(sensor, EVENT_FILE_SYSTEM_MOUNT_INFO, payload, fields, 8);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not GenerateAndThrow event: %!STATUS!", status);
    }
    return status;
}

NTSTATUS FileEventHashing::ThrowFileOpenEvents(IBpfDecoderContext *sensor, const UCHAR *payload, ULONG64 size)
{
    OwnedPath path;
    OwnedText text;
    NTSTATUS status = ReadTargetPath(payload, size, kOpenLayout, &path, &text);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG uid = At<ULONG>(payload, kOffUid);
    const ULONG gid = At<ULONG>(payload, kOffGid);
    const ULONG mode = PermissionMode(payload);
    if (At<UCHAR>(payload, kOpenCreatedAt) != 0) {
        const FsField created[] = {{FIELD_CONFIGURATION_NAME, &text.Text},
                                   {FIELD_USER_ID, &uid},
                                   {FIELD_GROUP_ID, &gid},
                                   {FIELD_FILE_MODE, &mode}};
        status = ThrowFsEvent(sensor, EVENT_FILE_CREATE_INFO, payload, created, 4);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw FileCreateInfo: %!STATUS!", status);
        }
    }
    const LONG openFlags = At<LONG>(payload, FS_OFFSET_KIND_DATA);
    const ULONG accessMode = static_cast<ULONG>(openFlags) & 3;
    const ULONG fileType = FileTypeCode(At<ULONG>(payload, kOffMode));
    const LONG64 allFlags = openFlags;
    const FsField fields[] = {
        {FIELD_CONFIGURATION_NAME, &text.Text}, {FIELD_USER_ID, &uid},    {FIELD_GROUP_ID, &gid},
        {FIELD_FILE_ACCESS_MODE, &accessMode},  {FIELD_FILE_MODE, &mode}, {FIELD_FILE_TYPE_CODE, &fileType},
        {FIELD_FILE_OPEN_FLAGS, &allFlags},
    };
    return ThrowFsEvent(sensor, EVENT_FILE_OPEN_INFO, payload, fields, 7);
}

NTSTATUS FileEventHashing::ThrowRenameEvent(IBpfDecoderContext *sensor, const UCHAR *payload, ULONG64 size)
{
    const UCHAR *cursor = nullptr;
    ULONG64 remaining = 0;
    TlvArea(payload, size, kRenameLayout.TlvSizeAt, kRenameLayout.TlvsAt, &cursor, &remaining);
    const ULONG flags = At<ULONG>(payload, kRenameLayout.FlagsAt);
    OwnedPath oldPath;
    OwnedPath newPath;
    NTSTATUS status =
        GetTlvAbsolutePath(&cursor, (flags & FS_PATH_SOURCE_TRUNCATED) != 0, false, &oldPath.Path, &remaining);
    if (NT_SUCCESS(status)) {
        status =
            GetTlvAbsolutePath(&cursor, (flags & FS_PATH_TARGET_TRUNCATED) != 0, false, &newPath.Path, &remaining);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    OwnedText newText;
    OwnedText oldText;
    status = ConvertPath(newPath.Path, &newText, "Could not convert file path from utf8 to unicode. %!STATUS!");
    if (NT_SUCCESS(status)) {
        status = ConvertPath(oldPath.Path, &oldText, "Could not convert the prev file path from utf8 to unicode. %!STATUS!");
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG uid = At<ULONG>(payload, kOffUid);
    const ULONG gid = At<ULONG>(payload, kOffGid);
    const ULONG mode = PermissionMode(payload);
    const ULONG processUid = At<ULONG>(payload, kOffProcUid);
    const ULONG processGid = At<ULONG>(payload, kOffProcGid);
    const ULONG64 mountNamespace = At<ULONG64>(payload, kOffMntNs);
    const ULONG64 fsMagic = At<ULONG64>(payload, kOffFsMagic);
    const ULONG renameValue = At<ULONG>(payload, FS_OFFSET_KIND_DATA);
    const ULONG device = UserDevice(At<ULONG>(payload, kOffDev));
    const ULONG64 inode = At<ULONG64>(payload, kOffIno);
    const ULONG64 changeNs = static_cast<ULONG64>(At<LONG64>(payload, kOffCtimeSec)) * 1000000000ull +
                             static_cast<ULONG64>(At<LONG64>(payload, kOffCtimeNsec));
    const ULONG64 changeTime = UnixNsToFileTime(changeNs);
    // Field 44 is 64 bits wide in this schema.
    const ULONG64 tgid = At<ULONG>(payload, kOffProcTgid);
    const FsField fields[] = {
        {FIELD_PREVIOUS_FILE_PATH, &oldText.Text},
        {FIELD_CONFIGURATION_NAME, &newText.Text},
        {FIELD_USER_ID, &uid},
        {FIELD_GROUP_ID, &gid},
        {FIELD_FILE_MODE, &mode},
        {FIELD_REAL_USER_ID, &processUid},
        {FIELD_REAL_GROUP_ID, &processGid},
        {FIELD_IMAGE_MOUNT_NAMESPACE, &mountNamespace},
        {FIELD_IMAGE_FS_MAGIC, &fsMagic},
        {FIELD_IMAGE_MOUNT_COUNTER, &renameValue},
        {FIELD_IMAGE_DEVICE_ID, &device},
        {FIELD_IMAGE_INODE, &inode},
        {FIELD_IMAGE_CHANGE_TIME, &changeTime},
        {FIELD_IMAGE_CHANGE_TIME_NS, &changeNs},
        {FIELD_RAW_PROCESS_ID, &tgid},
    };
    return ThrowFsEvent(sensor, EVENT_FILE_RENAME_INFO, payload, fields, 15);
}

NTSTATUS FileEventHashing::ThrowChmodEvent(IBpfDecoderContext *sensor, const UCHAR *payload, ULONG64 size)
{
    const UCHAR *tlvs = nullptr;
    ULONG64 bytes = 0;
    TlvArea(payload, size, kChmodLayout.TlvSizeAt, kChmodLayout.TlvsAt, &tlvs, &bytes);
    return ThrowAttributeChangeEvent(sensor, 0, payload, At<ULONG>(payload, kOffUid), At<ULONG>(payload, kOffGid),
                                     At<USHORT>(payload, FS_OFFSET_KIND_DATA), At<ULONG>(payload, kChmodLayout.FlagsAt),
                                     tlvs, bytes);
}

NTSTATUS FileEventHashing::ThrowChownEvent(IBpfDecoderContext *sensor, const UCHAR *payload, ULONG64 size)
{
    const UCHAR *tlvs = nullptr;
    ULONG64 bytes = 0;
    TlvArea(payload, size, kChownLayout.TlvSizeAt, kChownLayout.TlvsAt, &tlvs, &bytes);
    return ThrowAttributeChangeEvent(sensor, 1, payload, At<ULONG>(payload, FS_OFFSET_KIND_DATA),
                                     At<ULONG>(payload, FS_OFFSET_KIND_DATA + 4), PermissionMode(payload),
                                     At<ULONG>(payload, kChownLayout.FlagsAt), tlvs, bytes);
}

NTSTATUS FileEventHashing::ThrowAttributeChangeEvent(IBpfDecoderContext *sensor, USHORT changeKind,
                                                     const UCHAR *payload, ULONG uid, ULONG gid, ULONG mode,
                                                     ULONG flags, const UCHAR *tlvs, ULONG64 tlvBytes)
{
    const ULONG clients = Clients(payload);
    if ((clients & (FS_CLIENT_FILE_SYSTEM | FS_CLIENT_CONTAINER_ESCAPE)) == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    const UCHAR *cursor = tlvs;
    ULONG64 remaining = tlvBytes;
    OwnedPath path;
    NTSTATUS status =
        GetTlvAbsolutePath(&cursor, (flags & FS_PATH_TARGET_TRUNCATED) != 0, false, &path.Path, &remaining);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (USHORT acl : {static_cast<USHORT>(TLV_FS_ACL_NEW), static_cast<USHORT>(TLV_FS_ACL_OLD)}) {
        status = SkipExpectedTlv(acl, &cursor, &remaining);
        if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
            return status;
        }
    }
    OwnedText text;
    status = ConvertPath(path.Path, &text, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UCHAR idBytes[CONTAINER_ID_BYTES] = {};
    SIZED_BUFFER containerId{0, idBytes};
    bool hasContainer = false;
    if ((clients & FS_CLIENT_CONTAINER_ESCAPE) != 0 && remaining != 0) {
        ULONG64 length = 0;
        const void *value = nullptr;
        status = ReadExpectedTlv(TLV_CONTAINER_ID, &cursor, &length, &value, &remaining);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error reading container id from tlv: %!STATUS!", status);
            return status;
        }
        hasContainer = true;
        containerId.Size = ContainerIdBytes(value, length, idBytes);
    }
    const ULONG clientMask = At<ULONG>(payload, FS_OFFSET_CLIENTS);
    const FsField fields[] = {
        {FIELD_FILE_CLIENTS, &clientMask},
        {FIELD_CONFIGURATION_NAME, &text.Text},
        {FIELD_USER_ID, &uid},
        {FIELD_GROUP_ID, &gid},
        {FIELD_FILE_MODE, &mode},
        {FIELD_FILE_CHANGE_KIND, &changeKind},
        {FIELD_CONTAINER_ID, hasContainer ? &containerId : nullptr},
    };
    return ThrowFsEvent(sensor, EVENT_FILE_ATTRIBUTES_CHANGE_INFO, payload, fields, 7);
}

NTSTATUS FileEventHashing::ThrowStatfsEvent(IBpfDecoderContext *sensor, const UCHAR *payload, ULONG64 size)
{
    OwnedPath path;
    OwnedText text;
    const NTSTATUS status = ReadTargetPath(payload, size, kShortLayout, &path, &text);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const FsField fields[] = {{FIELD_CONFIGURATION_NAME, &text.Text}};
    return ThrowFsEvent(sensor, EVENT_FILE_SYSTEM_STAT_INFO, payload, fields, 1);
}

NTSTATUS FileEventHashing::ThrowUnlinkEvent(IBpfDecoderContext *sensor, const UCHAR *payload, ULONG64 size)
{
    OwnedPath path;
    OwnedText text;
    const NTSTATUS status = ReadTargetPath(payload, size, kShortLayout, &path, &text);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG uid = At<ULONG>(payload, kOffUid);
    const ULONG gid = At<ULONG>(payload, kOffGid);
    const ULONG mode = PermissionMode(payload);
    const UCHAR zero = 0;
    const FsField fields[] = {
        {FIELD_CONFIGURATION_NAME, &text.Text},
        {FIELD_USER_ID, &uid},
        {FIELD_GROUP_ID, &gid},
        {FIELD_FILE_MODE, &mode},
        {FIELD_DELETE_RESERVED1, &zero},
        {FIELD_DELETE_RESERVED2, &zero},
        {FIELD_DELETE_RESERVED3, &zero},
    };
    return ThrowFsEvent(sensor, EVENT_FILE_DELETE_INFO, payload, fields, 7);
}

// ---- Handlers ---------------------------------------------------------------------

NTSTATUS HandleFsAcl(IBpfDecoderContext *, ULONG, const void *payload, ULONG64 size, ULONG)
{
    return HandleIntegrityOnly(payload, size, &IFimProcessor::ProcessAcl);
}

NTSTATUS HandleFsChattr(IBpfDecoderContext *, ULONG, const void *payload, ULONG64 size, ULONG)
{
    return HandleIntegrityOnly(payload, size, &IFimProcessor::ProcessChattr);
}

NTSTATUS HandleFsChmod(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 size, ULONG)
{
    return HandleBothSides(sensor, payload, size, CallBuilder<&FileEventHashing::ThrowChmodEvent>,
                           &IFimProcessor::ProcessChmod);
}

NTSTATUS HandleFsChown(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 size, ULONG)
{
    return HandleBothSides(sensor, payload, size, CallBuilder<&FileEventHashing::ThrowChownEvent>,
                           &IFimProcessor::ProcessChown);
}

NTSTATUS HandleFsClose(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 size, ULONG)
{
    return HandleBothSides(sensor, payload, size, CallFileEvent, &IFimProcessor::ProcessClose);
}

NTSTATUS HandleFsLink(IBpfDecoderContext *, ULONG, const void *payload, ULONG64 size, ULONG)
{
    return HandleIntegrityOnly(payload, size, &IFimProcessor::ProcessCreate);
}

NTSTATUS HandleFsMkdir(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 size, ULONG)
{
    return HandleBothSides(sensor, payload, size, CallBuilder<&FileEventHashing::ThrowDirectoryCreateEvent>,
                           &IFimProcessor::ProcessCreate);
}

NTSTATUS HandleFsMount(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 size, ULONG)
{
    return GetFileEventHashing()->ThrowMountEvent(sensor, static_cast<const UCHAR *>(payload), size);
}

NTSTATUS HandleFsOpen(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 size, ULONG)
{
    return HandleBothSides(sensor, payload, size, CallBuilder<&FileEventHashing::ThrowFileOpenEvents>,
                           &IFimProcessor::ProcessCreate);
}

NTSTATUS HandleFsRename(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 size, ULONG)
{
    return HandleBothSides(sensor, payload, size, CallBuilder<&FileEventHashing::ThrowRenameEvent>,
                           &IFimProcessor::ProcessRename);
}

NTSTATUS HandleFsRmdir(IBpfDecoderContext *, ULONG, const void *payload, ULONG64 size, ULONG)
{
    return HandleIntegrityOnly(payload, size, &IFimProcessor::ProcessDelete);
}

NTSTATUS HandleFsStatfs(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 size, ULONG)
{
    return GetFileEventHashing()->ThrowStatfsEvent(sensor, static_cast<const UCHAR *>(payload), size);
}

NTSTATUS HandleFsUnlink(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 size, ULONG)
{
    return HandleBothSides(sensor, payload, size, CallBuilder<&FileEventHashing::ThrowUnlinkEvent>,
                           &IFimProcessor::ProcessDelete);
}
