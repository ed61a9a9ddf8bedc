#pragma once
// File-system records (FS_ACL 26 .. FS_UNLINK 38): the kinds' handlers, the
// builders of the file-system events, and the two other consumers a
// record's client mask can name: the file-written event with hashes (built
// above this layer by the factory the eBPF sensor's class-table row gives it;
// without one the written-file side answers STATUS_NOT_IMPLEMENTED, logged
// once) and the file-integrity processor (skipped until a processor is
// published).

#include <atomic>

#include "core/config/event_ids.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

struct ComponentContext;
class IThrowEvent;

class IBpfDecoderContext;

// Client mask bits of a record (only the low byte counts).
inline constexpr ULONG FS_CLIENT_FILE_SYSTEM = 1;
inline constexpr ULONG FS_CLIENT_INTEGRITY = 2;
inline constexpr ULONG FS_CLIENT_CONTAINER_ESCAPE = 4;

// Path flags of a record.
inline constexpr ULONG FS_PATH_SOURCE_DELETED = 1;
inline constexpr ULONG FS_PATH_SOURCE_TRUNCATED = 2;
inline constexpr ULONG FS_PATH_TARGET_DELETED = 4;
inline constexpr ULONG FS_PATH_TARGET_TRUNCATED = 8;

// Offsets in every file-system payload (the record less its 8-byte header).
inline constexpr ULONG FS_OFFSET_TIMESTAMP = 24;
inline constexpr ULONG FS_OFFSET_CLIENTS = 116;
inline constexpr ULONG FS_OFFSET_UPID = 120;
inline constexpr ULONG FS_OFFSET_KIND_DATA = 128;

// A POSIX ACL as an FS_ACL or FS_CHMOD record carries it (fs_acl_t): a view
// of its entries in the record. An uncached one is an ACL the kernel did not
// have in memory: unknown, not empty.
struct FsAclEntry {
    SHORT Tag;
    USHORT Permissions;
    ULONG Id; // uid or gid of a named entry, else 0
};
struct FsAclView {
    ULONG Count = 0;
    bool Uncached = false;
    const UCHAR *Entries = nullptr; // Count entries of 8 bytes
    FsAclEntry Entry(ULONG index) const;
};
// The ACL TLV of type at the cursor; both advance past it. A TLV that is
// missing, shorter than its 8-byte head or than its entries gives
// STATUS_UNSUCCESSFUL.
NTSTATUS ReadFsAclTlv(USHORT type, const UCHAR **cursor, ULONG64 *remaining, FsAclView *acl);

// What an FS_ACL record says changed: the file, its permission bits before
// and after, which ACL (SARNEL_FS_ACL_TYPE_*) and that ACL after and before.
struct FsAclChange {
    char *Path = nullptr; // normalised, owned
    ULONG OldMode = 0;
    ULONG NewMode = 0;
    LONG AclType = 0;
    FsAclView NewAcl;
    FsAclView OldAcl;
    FsAclChange() = default;
    FsAclChange(const FsAclChange &) = delete;
    FsAclChange &operator=(const FsAclChange &) = delete;
    ~FsAclChange();
};
// Decodes an FS_ACL payload (the record less its header; one shorter than
// the kind's fixed part gives STATUS_INVALID_BUFFER_SIZE); the views point
// into it.
NTSTATUS ReadFsAclChange(const UCHAR *payload, ULONG64 size, FsAclChange *change);

// The file-integrity processor: one operation per record, given the payload
// and the bytes it holds.
class IFimProcessor {
public:
    virtual NTSTATUS ProcessAcl(const UCHAR *payload, ULONG64 size) = 0;
    virtual NTSTATUS ProcessChattr(const UCHAR *payload, ULONG64 size) = 0;
    virtual NTSTATUS ProcessChmod(const UCHAR *payload, ULONG64 size) = 0;
    virtual NTSTATUS ProcessChown(const UCHAR *payload, ULONG64 size) = 0;
    virtual NTSTATUS ProcessClose(const UCHAR *payload, ULONG64 size) = 0;
    // FS_LINK, FS_MKDIR and FS_OPEN.
    virtual NTSTATUS ProcessCreate(const UCHAR *payload, ULONG64 size) = 0;
    virtual NTSTATUS ProcessRename(const UCHAR *payload, ULONG64 size) = 0;
    // FS_RMDIR and FS_UNLINK.
    virtual NTSTATUS ProcessDelete(const UCHAR *payload, ULONG64 size) = 0;

protected:
    ~IFimProcessor() = default;
};

// The file-system event builders. Each takes a payload of at least its
// kind's minimum size and answers 0, a failure, or the bus's "not needed".
class FileEventHashing {
public:
    virtual ~FileEventHashing() = default;
    // The file-written event of an FS_CLOSE record (type, hashes). Not built
    // here: STATUS_NOT_IMPLEMENTED, logged once.
    virtual NTSTATUS ThrowFileEvent(const UCHAR *payload, ULONG64 size);

    NTSTATUS ThrowDirectoryCreateEvent(IBpfDecoderContext *sensor, const UCHAR *payload, ULONG64 size);
    NTSTATUS ThrowMountEvent(IBpfDecoderContext *sensor, const UCHAR *payload, ULONG64 size);
    NTSTATUS ThrowFileOpenEvents(IBpfDecoderContext *sensor, const UCHAR *payload, ULONG64 size);
    NTSTATUS ThrowRenameEvent(IBpfDecoderContext *sensor, const UCHAR *payload, ULONG64 size);
    NTSTATUS ThrowStatfsEvent(IBpfDecoderContext *sensor, const UCHAR *payload, ULONG64 size);
    NTSTATUS ThrowUnlinkEvent(IBpfDecoderContext *sensor, const UCHAR *payload, ULONG64 size);
    NTSTATUS ThrowChmodEvent(IBpfDecoderContext *sensor, const UCHAR *payload, ULONG64 size);
    NTSTATUS ThrowChownEvent(IBpfDecoderContext *sensor, const UCHAR *payload, ULONG64 size);
    // changeKind 0 chmod, 1 chown; tlvs/tlvBytes: the record's TLV area.
    NTSTATUS ThrowAttributeChangeEvent(IBpfDecoderContext *sensor, USHORT changeKind, const UCHAR *payload, ULONG uid,
                                       ULONG gid, ULONG mode, ULONG flags, const UCHAR *tlvs, ULONG64 tlvBytes);

private:
    std::atomic<UCHAR> m_FileEventLogged{0};
};

// The process's builders (a test may put its own; null restores them).
FileEventHashing *GetFileEventHashing();
FileEventHashing *SetFileEventHashing(FileEventHashing *hashing);

// A field of a file-system event; a null value is left out.
struct FsEventField {
    USHORT Id;
    const void *Value;
};

// Throws one event of a file-system record (payload: the record less its
// header): the bus's answer first, then the record's common fields (time
// stamp, UPID), the given fields and the throw on this thread, through the
// sensor's thrower, else thrower, else the bus itself. Without a sensor the
// active bus is used. Answers the bus's "not needed" as it is.
NTSTATUS ThrowFileSystemEvent(IBpfDecoderContext *sensor, IThrowEvent *thrower, ULONG eventId, const UCHAR *payload,
                              const FsEventField *fields, ULONG count);

// The file-written event is built above this layer: the factory of its
// builders, which the eBPF sensor calls at creation, owns (deleting it) and
// installs with SetFileEventHashing. Null: none.
using FileSystemEventsFactory = NTSTATUS (*)(ComponentContext *context, IThrowEvent *thrower,
                                             FileEventHashing **events);
// The file-integrity processor once created (null: none; the handlers skip
// their integrity side). Published with release order, read with acquire.
void PublishFimProcessor(IFimProcessor *processor);
IFimProcessor *GetFimProcessor();
// The file-integrity processor is built above this layer: its factory and
// destroyer; the eBPF sensor creates the processor the first time the FIM
// processor tag is set and destroys it at its end. Null: none (the tag is
// reported as not handled).
using FimProcessorFactory = NTSTATUS (*)(ComponentContext *context, IFimProcessor **processor);
using FimProcessorDestroyer = void (*)(IFimProcessor *processor);

// What the eBPF sensor builds above its layer, given by the programs' class
// table with the sensor's row (EventsClassRowsWith); a row without them has
// neither.
struct BpfSensorServices {
    FileSystemEventsFactory FileSystemEvents = nullptr;
    FimProcessorFactory FimProcessor = nullptr;
    FimProcessorDestroyer FimDestroyer = nullptr;
};

// The kinds' handlers (BpfKindHandler).
NTSTATUS HandleFsAcl(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 size, ULONG kind);
NTSTATUS HandleFsChattr(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 size, ULONG kind);
NTSTATUS HandleFsChmod(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 size, ULONG kind);
NTSTATUS HandleFsChown(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 size, ULONG kind);
NTSTATUS HandleFsClose(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 size, ULONG kind);
NTSTATUS HandleFsLink(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 size, ULONG kind);
NTSTATUS HandleFsMkdir(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 size, ULONG kind);
NTSTATUS HandleFsMount(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 size, ULONG kind);
NTSTATUS HandleFsOpen(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 size, ULONG kind);
NTSTATUS HandleFsRename(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 size, ULONG kind);
NTSTATUS HandleFsRmdir(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 size, ULONG kind);
NTSTATUS HandleFsStatfs(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 size, ULONG kind);
NTSTATUS HandleFsUnlink(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 size, ULONG kind);
