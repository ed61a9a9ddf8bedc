// The file-integrity processor: kernel file records to FIM operations.

#define QV_TRACE_FACILITY 11
#include "files/fim/fim_processor.h"

#include <cstring>

#include "bpf/events/file_paths.h"
#include "bpf/rings/tlv_reader.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "core/component_manager.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/utf.h"

namespace {

constexpr ULONG kHeader = sizeof(sarnel_msg_header_t);
#define QV_FIM_AT(type, field) static_cast<ULONG>(offsetof(type, field) - kHeader)
constexpr ULONG kOffUid = offsetof(fs_msg_common_t, proc.uid);
constexpr ULONG kOffEuid = offsetof(fs_msg_common_t, proc.euid);
constexpr ULONG kOffTimestamp = offsetof(fs_msg_common_t, proc.timestamp);
constexpr ULONG kOffMountNs = offsetof(fs_msg_common_t, file.mnt_ns_id);
constexpr ULONG kOffDevice = offsetof(fs_msg_common_t, file.dev);
constexpr ULONG kOffMode = offsetof(fs_msg_common_t, file.inode.mode);
constexpr ULONG kOffInodeUid = offsetof(fs_msg_common_t, file.inode.uid);
constexpr ULONG kOffInodeGid = offsetof(fs_msg_common_t, file.inode.gid);
constexpr ULONG kOffInode = offsetof(fs_msg_common_t, file.inode.ino);
constexpr ULONG kOffUpid = sizeof(fs_msg_common_t);
constexpr ULONG64 kEpochDifference = 116444736000000000ull;
constexpr ULONG kTypeBits = 0xF000;
constexpr ULONG kDirectoryType = 0x4000;

template <typename T>
T At(const UCHAR *payload, ULONG offset)
{
    T value;
    memcpy(&value, payload + offset, sizeof(T));
    return value;
}

// Where a kind keeps its tlv_size and its TLVs.
struct KindLayout {
    ULONG TlvSizeAt;
    ULONG TlvsAt;
};
#define QV_FIM_LAYOUT(type)                                                                                            \
    KindLayout { QV_FIM_AT(type, tlv_size), static_cast<ULONG>(sizeof(type) - kHeader) }
constexpr KindLayout kAcl = QV_FIM_LAYOUT(sarnel_msg_fs_acl_t);
constexpr KindLayout kChattr = QV_FIM_LAYOUT(sarnel_msg_fs_chattr_t);
constexpr KindLayout kChmod = QV_FIM_LAYOUT(sarnel_msg_fs_chmod_t);
constexpr KindLayout kChown = QV_FIM_LAYOUT(sarnel_msg_fs_chown_t);
constexpr KindLayout kClose = QV_FIM_LAYOUT(sarnel_msg_fs_close_t);
constexpr KindLayout kPath = QV_FIM_LAYOUT(sarnel_msg_fs_path_t);
constexpr KindLayout kOpen = QV_FIM_LAYOUT(sarnel_msg_fs_open_t);
constexpr KindLayout kRename = QV_FIM_LAYOUT(sarnel_msg_fs_rename_t);
constexpr ULONG kOpenCreatedAt = QV_FIM_AT(sarnel_msg_fs_open_t, created);

// FS_LINK, FS_MKDIR and FS_OPEN share a handler. Where the short layout's
// first TLV starts, FS_OPEN keeps its `created` byte and padding (0 or 1 as
// a u16), never the path TLV's type.
KindLayout CreateLayout(const UCHAR *payload, ULONG64 size)
{
    return payload != nullptr && size >= kPath.TlvsAt + sizeof(USHORT) &&
                   At<USHORT>(payload, kPath.TlvsAt) == TLV_FS_PATH
               ? kPath
               : kOpen;
}

NTSTATUS ReadName(const UCHAR **cursor, ULONG64 *remaining, ReferencedUnicodeString **name)
{
    char *path = nullptr;
    NTSTATUS status = GetTlvAbsolutePath(cursor, false, false, &path, remaining);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fim could not get object path. %!STATUS!", status);
        return status;
    }
    const ULONG bytes = static_cast<ULONG>(strlen(path));
    ULONG needed = 0;
    status = RtlUTF8ToUnicodeN(nullptr, 0, &needed, path, bytes);
    ReferencedUnicodeString *block = nullptr;
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL) {
        status = ReferencedUnicodeString::Create(needed / sizeof(WCHAR), PagedPool, QV_TAG_FIM_OPERATION, &block);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Fim could not make referenced unicode string. %!STATUS!", status);
        } else {
            PUNICODE_STRING string = ReferencedUnicodeString::GetString(block);
            ULONG written = 0;
            status = RtlUTF8ToUnicodeN(string->Buffer, needed, &written, path, bytes);
            if (NT_SUCCESS(status)) {
                string->Length = static_cast<USHORT>(written);
            } else {
                QV_TRACE(TRACE_LEVEL_ERROR, "Fim could not convert the object name from utf8 to unicode. %!STATUS!",
                         status);
            }
        }
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fim could not convert the object name from utf8 to unicode. %!STATUS!", status);
    }
    FreeEventPath(path);
    if (!NT_SUCCESS(status)) {
        if (block != nullptr) {
            ReferencedUnicodeString::Release(block);
        }
        return status;
    }
    *name = block;
    return STATUS_SUCCESS;
}

NTSTATUS BuildAclSet(const FsAclView &acl, FimAclSet *set)
{
    for (ULONG i = 0; i < acl.Count; ++i) {
        const FsAclEntry entry = acl.Entry(i);
        const NTSTATUS status = set->Insert(static_cast<USHORT>(entry.Tag), entry.Id, entry.Permissions);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error in inserting ACL entry into set %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// The old ACL of an uncached one: the new ACL's entries with the owner,
// group-class and other permissions of the old mode. False: keep the
// record's old ACL.
bool InferOldAcl(const FsAclView &newAcl, ULONG oldMode, FimAclSet *set)
{
    bool mask = false;
    bool groupObject = false;
    for (ULONG i = 0; i < newAcl.Count; ++i) {
        const USHORT tag = static_cast<USHORT>(newAcl.Entry(i).Tag);
        if (tag != FIM_ACL_USER_OBJ && tag != FIM_ACL_USER && tag != FIM_ACL_GROUP_OBJ && tag != FIM_ACL_GROUP &&
            tag != FIM_ACL_MASK && tag != FIM_ACL_OTHER) {
            return false;
        }
        mask = mask || tag == FIM_ACL_MASK;
        groupObject = groupObject || tag == FIM_ACL_GROUP_OBJ;
    }
    if (!mask && !groupObject) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fim expected ACL_GROUP_OBJ not found");
        return false;
    }
    const USHORT groupClass = mask ? FIM_ACL_MASK : FIM_ACL_GROUP_OBJ;
    for (ULONG i = 0; i < newAcl.Count; ++i) {
        const FsAclEntry entry = newAcl.Entry(i);
        const USHORT tag = static_cast<USHORT>(entry.Tag);
        USHORT permissions = entry.Permissions;
        if (tag == FIM_ACL_USER_OBJ) {
            permissions = static_cast<USHORT>((oldMode >> 6) & 7);
        } else if (tag == FIM_ACL_OTHER) {
            permissions = static_cast<USHORT>(oldMode & 7);
        } else if (tag == groupClass) {
            permissions = static_cast<USHORT>((oldMode >> 3) & 7);
        }
        if (!NT_SUCCESS(set->Insert(tag, entry.Id, permissions))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error in inserting ACL entry into set %!STATUS!",
                     STATUS_INSUFFICIENT_RESOURCES);
            set->Free();
            return false;
        }
    }
    return true;
}

} // namespace

// One record being read: the payload and the TLV cursor.
struct FimProcessor::Record {
    const UCHAR *Payload;
    ULONG64 Size;
    const UCHAR *Cursor = nullptr;
    ULONG64 Remaining = 0;

    Record(const UCHAR *payload, ULONG64 size, const KindLayout &layout) : Payload(payload), Size(size)
    {
        if (payload != nullptr && size >= layout.TlvsAt) {
            const ULONG declared = At<ULONG>(payload, layout.TlvSizeAt);
            const ULONG64 present = size - layout.TlvsAt;
            Cursor = payload + layout.TlvsAt;
            Remaining = declared < present ? declared : present;
        }
    }
    bool Valid() const { return Cursor != nullptr; }
};

NTSTATUS FimProcessor::Create(ComponentContext *context, FimProcessor **processor)
{
    *processor = nullptr;
    IFim *fim = nullptr;
    NTSTATUS status =
        ComponentContextOps.CreateInstance(context, CLID_FimActor, IID_IFim, reinterpret_cast<void **>(&fim));
    if (!NT_SUCCESS(status) || fim == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create instance of FimProcessor. %!STATUS!", status);
        return status;
    }
    auto *created = new (QvNonPaged, QV_TAG_FIM_OPERATION) FimProcessor(fim);
    if (created == nullptr) {
        fim->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    created->m_Owned = true;
    *processor = created;
    return STATUS_SUCCESS;
}

FimProcessor::~FimProcessor()
{
    if (m_Owned && m_Fim != nullptr) {
        m_Fim->Release();
    }
}

NTSTATUS CreateFimProcessor(ComponentContext *context, IFimProcessor **processor)
{
    FimProcessor *created = nullptr;
    const NTSTATUS status = FimProcessor::Create(context, &created);
    *processor = created;
    return status;
}

void DestroyFimProcessor(IFimProcessor *processor) { delete static_cast<FimProcessor *>(processor); }

NTSTATUS FimProcessor::FillOperationDetails(Record *record, USHORT operation, FimOperationDetails *details)
{
    if (!record->Valid()) {
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR *payload = record->Payload;
    details->Operation = operation;
    details->ProcessId = At<ULONG64>(payload, kOffUpid);
    NTSTATUS status = ReadName(&record->Cursor, &record->Remaining, &details->Name);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fim failed to fill object name to operationDetails. %!STATUS!", status);
        return status;
    }
    if (operation == FIM_OP_RENAME) {
        status = ReadName(&record->Cursor, &record->Remaining, &details->NewName);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Fim failed to fill object new name to operationDetails. %!STATUS!", status);
            return status;
        }
    }
    details->Uid = At<ULONG>(payload, kOffUid);
    details->Euid = At<ULONG>(payload, kOffEuid);
    details->Time = At<ULONG64>(payload, kOffTimestamp) / 100 + kEpochDifference;
    details->MountNamespaceFlag = At<ULONG64>(payload, kOffMountNs) != 0 ? 1 : 0;
    const ULONG device = At<ULONG>(payload, kOffDevice);
    const ULONG64 inode = At<ULONG64>(payload, kOffInode);
    memset(details->FileIdentity, 0, sizeof(details->FileIdentity));
    memcpy(details->FileIdentity, &device, sizeof(device));
    memcpy(details->FileIdentity + 16, &inode, sizeof(inode));
    details->ObjectKind = (At<ULONG>(payload, kOffMode) & kTypeBits) == kDirectoryType ? FIM_KIND_DIRECTORY
                                                                                       : FIM_KIND_FILE;
    details->NameMarker = FIM_OS_MARKER;
    details->NewNameMarker = FIM_OS_MARKER;
    return STATUS_SUCCESS;
}

NTSTATUS FimProcessor::FillSecurityChange(Record *record, bool infer, ULONG oldMode, ULONG newMode, LONG aclType,
                                          FimOperationDetails *details)
{
    auto noChange = [&]() {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "FIM Security Change called without change: atype(0x%x), oldmode(o%o), newmode(o%o)",
                 static_cast<unsigned>(aclType), static_cast<unsigned>(oldMode), static_cast<unsigned>(newMode));
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to fill security changed information. %!STATUS!", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    };
    if (aclType == 0) {
        if (oldMode == newMode) {
            return noChange();
        }
        details->SecurityKind = FIM_SECURITY_MODE_AND_ACL;
        details->OldMode = oldMode;
        details->NewMode = newMode;
        return STATUS_SUCCESS;
    }
    FsAclView newAcl;
    FsAclView oldAcl;
    if (!NT_SUCCESS(ReadFsAclTlv(TLV_FS_ACL_NEW, &record->Cursor, &record->Remaining, &newAcl)) ||
        !NT_SUCCESS(ReadFsAclTlv(TLV_FS_ACL_OLD, &record->Cursor, &record->Remaining, &oldAcl))) {
        return STATUS_UNSUCCESSFUL;
    }
    FimAclSet inferred;
    const bool useInferred = infer && oldAcl.Uncached && InferOldAcl(newAcl, oldMode, &inferred);
    FimAclSet *oldSet = nullptr;
    FimAclSet *newSet = nullptr;
    if (oldMode != newMode || aclType == SARNEL_FS_ACL_TYPE_ACCESS) {
        details->SecurityKind = FIM_SECURITY_MODE_AND_ACL;
        details->OldMode = oldMode;
        details->NewMode = newMode;
        if (aclType == SARNEL_FS_ACL_TYPE_ACCESS) {
            oldSet = &details->OldAccessAcl;
            newSet = &details->NewAccessAcl;
        }
    } else if (aclType == SARNEL_FS_ACL_TYPE_DEFAULT) {
        details->SecurityKind = FIM_SECURITY_DEFAULT_ACL;
        oldSet = &details->OldDefaultAcl;
        newSet = &details->NewDefaultAcl;
    } else {
        return noChange();
    }
    if (newSet == nullptr) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = BuildAclSet(newAcl, newSet);
    if (NT_SUCCESS(status)) {
        if (useInferred) {
            for (ULONG i = 0; i < inferred.Count && NT_SUCCESS(status); ++i) {
                const FimAclEntry &e = inferred.Entries[i];
                status = oldSet->Insert(e.Tag, e.Id, e.Permissions);
            }
        } else {
            status = BuildAclSet(oldAcl, oldSet);
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to fill security changed information. %!STATUS!", status);
    }
    return status;
}

void FimProcessor::SubmitOperation(FimOperationDetails *details)
{
    if (m_Fim != nullptr && m_Fim->IsFimActive()) {
        (void)m_Fim->ProcessOperation(details, nullptr, nullptr);
    }
}

namespace {

// A skip that finds no such TLV counts as success.
NTSTATUS SkipOptional(USHORT type, const UCHAR **cursor, ULONG64 *remaining)
{
    const NTSTATUS status = SkipExpectedTlv(type, cursor, remaining);
    return status == STATUS_NOT_FOUND ? STATUS_SUCCESS : status;
}

} // namespace

NTSTATUS FimProcessor::ProcessAcl(const UCHAR *payload, ULONG64 size)
{
    Record record(payload, size, kAcl);
    FimOperationDetails details;
    NTSTATUS status = FillOperationDetails(&record, FIM_OP_SECURITY_CHANGE, &details);
    if (NT_SUCCESS(status)) {
        const ULONG oldMode = At<USHORT>(payload, QV_FIM_AT(sarnel_msg_fs_acl_t, old_mode));
        const ULONG newMode = At<ULONG>(payload, kOffMode) & ~kTypeBits;
        status = FillSecurityChange(&record, false, oldMode, newMode,
                                    At<LONG>(payload, QV_FIM_AT(sarnel_msg_fs_acl_t, acl_type)), &details);
    }
    if (NT_SUCCESS(status)) {
        SubmitOperation(&details);
    }
    return status;
}

NTSTATUS FimProcessor::ProcessChmod(const UCHAR *payload, ULONG64 size)
{
    Record record(payload, size, kChmod);
    FimOperationDetails details;
    NTSTATUS status = FillOperationDetails(&record, FIM_OP_SECURITY_CHANGE, &details);
    if (NT_SUCCESS(status)) {
        const ULONG oldMode = At<ULONG>(payload, kOffMode) & ~kTypeBits;
        const ULONG newMode = At<USHORT>(payload, QV_FIM_AT(sarnel_msg_fs_chmod_t, new_mode));
        status = FillSecurityChange(&record, true, oldMode, newMode,
                                    At<LONG>(payload, QV_FIM_AT(sarnel_msg_fs_chmod_t, acl_type)), &details);
    }
    if (NT_SUCCESS(status)) {
        status = SkipOptional(TLV_CONTAINER_ID, &record.Cursor, &record.Remaining);
    }
    if (NT_SUCCESS(status)) {
        SubmitOperation(&details);
    }
    return status;
}

NTSTATUS FimProcessor::ProcessChown(const UCHAR *payload, ULONG64 size)
{
    Record record(payload, size, kChown);
    FimOperationDetails details;
    const NTSTATUS status = FillOperationDetails(&record, FIM_OP_SECURITY_CHANGE, &details);
    if (NT_SUCCESS(status)) {
        details.SecurityKind = FIM_SECURITY_OWNER;
        details.OldUid = At<ULONG>(payload, kOffInodeUid);
        details.OldGid = At<ULONG>(payload, kOffInodeGid);
        details.NewUid = At<ULONG>(payload, QV_FIM_AT(sarnel_msg_fs_chown_t, new_uid));
        details.NewGid = At<ULONG>(payload, QV_FIM_AT(sarnel_msg_fs_chown_t, new_gid));
        SubmitOperation(&details);
    }
    return status;
}

NTSTATUS FimProcessor::ProcessChattr(const UCHAR *payload, ULONG64 size)
{
    Record record(payload, size, kChattr);
    FimOperationDetails details;
    const NTSTATUS status = FillOperationDetails(&record, FIM_OP_ATTRIBUTE_CHANGE, &details);
    if (NT_SUCCESS(status)) {
        // The record's u64 carries the flags set in its low half; the kernel
        // side does not know the flags before, which read as 0.
        const ULONG64 flags = At<ULONG64>(payload, QV_FIM_AT(sarnel_msg_fs_chattr_t, attr_flags));
        details.NewAttributes = static_cast<ULONG>(flags);
        details.OldAttributes = static_cast<ULONG>(flags >> 32);
        SubmitOperation(&details);
    }
    return status;
}

NTSTATUS FimProcessor::ProcessClose(const UCHAR *payload, ULONG64 size)
{
    Record record(payload, size, kClose);
    FimOperationDetails details;
    NTSTATUS status = FillOperationDetails(&record, FIM_OP_CONTENT_WRITTEN, &details);
    if (NT_SUCCESS(status)) {
        status = SkipOptional(TLV_FS_PATH, &record.Cursor, &record.Remaining);
    }
    if (NT_SUCCESS(status)) {
        SubmitOperation(&details);
    }
    return status;
}

NTSTATUS FimProcessor::ProcessCreate(const UCHAR *payload, ULONG64 size)
{
    const KindLayout layout = CreateLayout(payload, size);
    Record record(payload, size, layout);
    FimOperationDetails details;
    const NTSTATUS status = FillOperationDetails(&record, FIM_OP_CREATE, &details);
    // An open that did not create its file is no creation: reporting it as
    // one would repeat a create for every later open.
    if (NT_SUCCESS(status) && (layout.TlvsAt != kOpen.TlvsAt || At<UCHAR>(payload, kOpenCreatedAt) != 0)) {
        SubmitOperation(&details);
    }
    return status;
}

NTSTATUS FimProcessor::ProcessRename(const UCHAR *payload, ULONG64 size)
{
    Record record(payload, size, kRename);
    FimOperationDetails details;
    const NTSTATUS status = FillOperationDetails(&record, FIM_OP_RENAME, &details);
    if (NT_SUCCESS(status)) {
        SubmitOperation(&details);
    }
    return status;
}

NTSTATUS FimProcessor::ProcessDelete(const UCHAR *payload, ULONG64 size)
{
    Record record(payload, size, kPath);
    FimOperationDetails details;
    const NTSTATUS status = FillOperationDetails(&record, FIM_OP_DELETE, &details);
    if (NT_SUCCESS(status)) {
        SubmitOperation(&details);
    }
    return status;
}
