#pragma once
// FileSystemEvents: the file-written event of an FS_CLOSE record. Reads the
// closed file's first bytes (at most 32 KiB) in the closing process's mount
// namespace to type it, hashes it with SHA-256 when its type asks for that,
// and throws the typed event once the bus has said it needs it. A member of
// the eBPF sensor (which sits below this layer, so the programs' class table
// gives its row CreateFileSystemEvents as its factory); called on the poll threads, several
// at once, with all per-record state on the stack.

#include "bpf/events/file_events.h"
#include "bpf/uprobes/mount_ns_file_handler.h"
#include "runtime/base/ntstatus.h"

struct ComponentContext;
class IThrowEvent;
class IFileHasher;
class IFileType;
class IFileTypeToEventId;
class ISystemTagState;
class IBpfMaps;

// Tags that shape a close.
inline constexpr ULONG64 TAG_FILE_EVENTS_SKIP_NETWORK_FILES = 0x180000000352ull;
inline constexpr ULONG64 TAG_FILE_EVENTS_HASH_LARGE_FILES = 0x180000000353ull;
inline constexpr ULONG64 TAG_FILE_EVENTS_SERVER_PAGE_PASS = 0x180000000510ull;
inline constexpr ULONG64 TAG_FILE_EVENTS_PACKER_PASS = 0x18000000089Full;

inline constexpr ULONG FILE_EVENTS_TYPE_BYTES = 32768;
inline constexpr ULONG64 FILE_EVENTS_HASH_LIMIT = 0x2000000; // 32 MiB
inline constexpr NTSTATUS STATUS_FILE_TOO_LARGE_TO_HASH = static_cast<NTSTATUS>(0xC0000904);

// What a close record and its file give the event.
struct FileInfo {
    ULONG EventId;
    UCHAR HashFlag;
    ULONG Category;
    UCHAR Type;
    USHORT Subtype;
    USHORT SecondSubtype;
    UCHAR Sha256[32];
    ULONG64 Device; // as the kernel delivered it
    ULONG64 Inode;
    ULONG Uid; // the closing process's real ids
    ULONG Gid;
    ULONG64 Size;
    ULONG64 MountNamespace;
    ULONG64 FsMagic;
    ULONG MountCounter;
    ULONG StatDevice; // stat's st_dev encoding
    ULONG64 ChangeTimeNs;
    ULONG ProcessId; // tgid
};

class FileSystemEvents final : public FileEventHashing, public MountNamespaceFileHandler {
public:
    FileSystemEvents() = default;
    ~FileSystemEvents() override;

    NTSTATUS Initialize(ComponentContext *context, IThrowEvent *thrower);

    NTSTATUS ThrowFileEvent(const UCHAR *payload, ULONG64 size) override;

    // The record's fields and the file's type and digest; path is the one to
    // open (inside the process's root). Success once the record was read.
    NTSTATUS CollectFileInfo(const UCHAR *payload, const char *path, FileInfo *info);

private:
    bool TagSet(ULONG64 tag) const;
    void DetermineFileType(int fd, FileInfo *info, bool byHelper) const;
    // 0, STATUS_FILE_TOO_LARGE_TO_HASH or the hasher's failure.
    NTSTATUS HashFile(int fd, FileInfo *info, bool byHelper) const;

    IFileHasher *m_Hasher = nullptr;
    IFileType *m_FileType = nullptr;
    IFileTypeToEventId *m_EventIds = nullptr;
    ISystemTagState *m_Tags = nullptr;
    IThrowEvent *m_Thrower = nullptr;
    IBpfMaps *m_Maps = nullptr;
    ULONG64 m_OwnNamespace = 0; // the sensor's mount namespace, opened directly
};

// The factory the programs' class table gives the eBPF sensor's row.
NTSTATUS CreateFileSystemEvents(ComponentContext *context, IThrowEvent *thrower, FileEventHashing **events);
