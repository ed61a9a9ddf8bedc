#pragma once
// File-system and critical-file records, byte-exact, for the decoders'
// tests and fuzz seeds; a bus whose manifest holds the file-system and
// critical-file events routed through the filter F to the receiver R; and a
// copy of what R receives with every field these events carry.

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bpf/events/critical_files.h"
#include "bpf/events/file_events.h"
#include "bpf/events/testing/decoder_test_bus.h"
#include "bpf/shared/sarnel_bpf_shared.h"

namespace qv::testing {

// Where a kind keeps its path flags, tlv_size and TLVs (payload offsets).
struct FsKindLayout {
    ULONG Kind;
    ULONG MinimumRecord;
    ULONG FlagsAt;
    ULONG TlvSizeAt;
    ULONG TlvsAt;
};
inline const FsKindLayout &FsLayoutOf(ULONG kind)
{
    static const FsKindLayout layouts[] = {
        {SARNEL_MSG_FS_ACL, 152, 132, 140, 144},    {SARNEL_MSG_FS_CHATTR, 152, 136, 140, 144},
        {SARNEL_MSG_FS_CHMOD, 152, 132, 140, 144},  {SARNEL_MSG_FS_CHOWN, 152, 136, 140, 144},
        {SARNEL_MSG_FS_CLOSE, 152, 132, 140, 144},  {SARNEL_MSG_FS_LINK, 144, 128, 132, 136},
        {SARNEL_MSG_FS_MKDIR, 144, 128, 132, 136},  {SARNEL_MSG_FS_MOUNT, 160, 0, 144, 152},
        {SARNEL_MSG_FS_OPEN, 152, 132, 140, 144},   {SARNEL_MSG_FS_RENAME, 152, 136, 140, 144},
        {SARNEL_MSG_FS_RMDIR, 144, 128, 132, 136},  {SARNEL_MSG_FS_STATFS, 144, 128, 132, 136},
        {SARNEL_MSG_FS_UNLINK, 144, 128, 132, 136},
    };
    for (const FsKindLayout &layout : layouts) {
        if (layout.Kind == kind) {
            return layout;
        }
    }
    return layouts[0];
}

// A file-system record: header, fs_msg_common_t, UPID, the kind's fixed
// part and TLVs. Setters take payload offsets.
class FsRecord {
public:
    explicit FsRecord(ULONG kind) : m_Layout(FsLayoutOf(kind)), m_Bytes(m_Layout.TlvsAt + 8, 0)
    {
        memcpy(m_Bytes.data(), &kind, 4);
    }
    template <typename T> FsRecord &Set(ULONG offset, T value)
    {
        memcpy(m_Bytes.data() + 8 + offset, &value, sizeof(value));
        return *this;
    }
    FsRecord &Clients(ULONG mask) { return Set<ULONG>(116, mask); }
    FsRecord &Upid(ULONG64 upid) { return Set<ULONG64>(120, upid); }
    FsRecord &Time(ULONG64 ns) { return Set<ULONG64>(24, ns); }
    FsRecord &Process(ULONG tgid, ULONG uid, ULONG gid) { return Set<ULONG>(4, tgid).Set<ULONG>(8, uid).Set<ULONG>(12, gid); }
    FsRecord &Inode(ULONG mode, ULONG uid, ULONG gid, ULONG64 ino)
    {
        return Set<ULONG>(56, mode).Set<ULONG>(60, uid).Set<ULONG>(64, gid).Set<ULONG64>(72, ino);
    }
    FsRecord &PathFlags(ULONG flags) { return Set<ULONG>(m_Layout.FlagsAt, flags); }
    FsRecord &Tlv(USHORT type, const void *value, USHORT length)
    {
        AppendTlv(m_Bytes, type, value, length);
        return *this;
    }
    // A text value with its NUL.
    FsRecord &Text(USHORT type, const std::string &text) { return Tlv(type, text.c_str(), static_cast<USHORT>(text.size() + 1)); }
    FsRecord &Path(const std::string &path) { return Text(TLV_FS_PATH, path); }
    // tlv_size as written, or as given (a lying record).
    std::vector<UCHAR> Build(LONG64 tlvSize = -1) const
    {
        std::vector<UCHAR> record = m_Bytes;
        if (record.size() < m_Layout.MinimumRecord) {
            record.resize(m_Layout.MinimumRecord, 0);
        }
        const ULONG size = tlvSize >= 0 ? static_cast<ULONG>(tlvSize)
                                        : static_cast<ULONG>(m_Bytes.size() - 8 - m_Layout.TlvsAt);
        memcpy(record.data() + 8 + m_Layout.TlvSizeAt, &size, 4);
        return record;
    }

private:
    FsKindLayout m_Layout;
    std::vector<UCHAR> m_Bytes;
};

// An fs_acl_t TLV value: the head, then the entries.
inline std::vector<UCHAR> AclValue(const std::vector<fs_acl_entry_t> &entries, bool uncached = false)
{
    fs_acl_t head{};
    head.count = static_cast<__u32>(entries.size());
    head.is_uncached_acl = uncached ? 1 : 0;
    std::vector<UCHAR> value(sizeof(head) + entries.size() * sizeof(fs_acl_entry_t));
    memcpy(value.data(), &head, sizeof(head));
    if (!entries.empty()) {
        memcpy(value.data() + sizeof(head), entries.data(), entries.size() * sizeof(fs_acl_entry_t));
    }
    return value;
}

// A CRITICAL_FILE_ACCESSED / _MODIFIED record.
inline std::vector<UCHAR> CriticalFileRecord(ULONG kind, ULONG64 upid, ULONG64 ns, ULONG64 ids, ULONG uid, ULONG gid,
                                             USHORT mode, UCHAR rescan = 0)
{
    std::vector<UCHAR> record(48, 0);
    memcpy(record.data(), &kind, 4);
    memcpy(record.data() + 8, &upid, 8);
    memcpy(record.data() + 16, &ns, 8);
    memcpy(record.data() + 24, &ids, 8);
    memcpy(record.data() + 32, &uid, 4);
    memcpy(record.data() + 36, &gid, 4);
    record[40] = rescan;
    memcpy(record.data() + 42, &mode, 2);
    return record;
}

// Field ids of these events by width; texts and buffers apart.
struct FileEventField {
    USHORT Id;
    const char *Name;
    const char *Type; // manifest type
    size_t Width;     // 0 for texts and buffers
};
inline const std::vector<FileEventField> &FileEventFields()
{
    static const std::vector<FileEventField> fields = {
        {1, "ContextTimeStamp", "1", 8},       {2, "ContextProcessId", "1", 8},
        {3, "ContextReserved", "1", 8},        {5, "FileFlags", "1", 8},
        {15, "FilePath", "0x2006", 0},         {16, "FilePreviousPath", "0x2006", 0},
        {44, "FileProcessPid", "1", 8},        {104, "DirectoryPath", "0x2006", 0},
        {106, "FileMode", "3", 4},             {107, "FileOwnerUid", "3", 4},
        {108, "FileOwnerGid", "3", 4},         {114, "FileChangeTime", "1", 8},
        {116, "FileAccessMode", "3", 4},       {292, "FileProcessGid", "3", 4},
        {295, "FileProcessUid", "3", 4},       {388, "MountPath", "0x2006", 0},
        {640, "FileDevice", "3", 4},           {905, "DirectoryKind", "1", 8},
        {925, "MountDeviceName", "0x2006", 0}, {938, "MountReserved", "12", 1},
        {939, "MountFsType", "0x2006", 0},     {1528, "DeleteReserved1", "12", 1},
        {1529, "DeleteReserved2", "12", 1},    {1754, "ContainerId", "0x400F", 0},
        {2157, "FileInode", "1", 8},           {2410, "FileTypeCode", "3", 4},
        {4098, "FileRenameValue", "3", 4},     {4135, "FileMountNamespace", "1", 8},
        {4674, "FileFsMagic", "1", 8},         {4861, "FileOpenFlags", "1", 8},
        {5116, "FileChangeKind", "11", 2},     {5416, "DeleteReserved3", "12", 1},
        {6025, "MountContainerLate", "12", 1}, {6596, "FileClients", "3", 4},
        {6688, "FileChangeTimeNs", "1", 8},    {6771, "CriticalFileContent", "0x2006", 0},
    };
    return fields;
}

inline std::string FileEventBusSource()
{
    std::string source = "module \"sarnel-sensor\" version \"\" kind 1 flags 0 { class 0x3EC class 0x3F9 class 0x47A "
                         "class 0x480 class 0x4F1 class 0x7E000001 class 0x7E000004 class 0x3F4 class 0x47E }\n";
    for (const FileEventField &field : FileEventFields()) {
        source += "field " + std::to_string(field.Id) + " " + field.Name + " type " + field.Type + " wire " +
                  (field.Width == 0 ? "2" : "0") + "\n";
    }
    source += "field 714 RundownProcessCount type 3 wire 0\n"
              "common ContextTimeStamp optional tag 1001\n"
              "common ContextProcessId optional tag 1002\n"
              "common ContextReserved optional tag 1003\n"
              "event 0x30800E1A BpfProgramsLoaded { }\n"
              "event 0x30800BFD ProcessRundownCompleted { RundownProcessCount }\n"
              "event 0x30800C10 ProcessRundownIncomplete { }\n"
              "event 0x308001F0 DirectoryCreateInfo { DirectoryPath FilePath FileOwnerUid FileOwnerGid FileMode "
              "FileFlags DirectoryKind }\n"
              "event 0x31800EC6 FileSystemMountInfo { FileClients MountPath MountFsType optional MountDeviceName "
              "optional FileFlags MountReserved ContainerId optional MountContainerLate optional }\n"
              "event 0x318003FD FileCreateInfo { FilePath FileOwnerUid FileOwnerGid FileMode }\n"
              "event 0x320003FC FileOpenInfo { FilePath FileOwnerUid FileOwnerGid FileAccessMode FileMode "
              "FileTypeCode FileOpenFlags }\n"
              "event 0x3180065C FileRenameInfo { FilePreviousPath FilePath FileOwnerUid FileOwnerGid FileMode "
              "FileProcessUid FileProcessGid FileMountNamespace FileFsMagic FileRenameValue FileDevice FileInode "
              "FileChangeTime FileChangeTimeNs FileProcessPid }\n"
              "event 0x30800ECF FileAttributesChangeInfo { FileClients FilePath FileOwnerUid FileOwnerGid FileMode "
              "FileChangeKind ContainerId optional }\n"
              "event 0x30800AED FileSystemStatInfo { FilePath }\n"
              "event 0x3100065B FileDeleteInfo { FilePath FileOwnerUid FileOwnerGid FileMode DeleteReserved1 "
              "DeleteReserved2 DeleteReserved3 }\n"
              "event 0x30800296 CriticalFileAccessed { FilePath FileOwnerUid FileOwnerGid FileMode }\n"
              "event 0x31800297 CriticalFileModified { FilePath FileOwnerUid FileOwnerGid FileMode }\n"
              "event 0x30800F5D HostsFileContent { FilePath FileOwnerUid FileOwnerGid FileMode CriticalFileContent }\n" +
              Filter("F") + Receiver("R") + "source 0x480\n";
    for (const char *name :
         {"BpfProgramsLoaded", "ProcessRundownCompleted", "ProcessRundownIncomplete", "DirectoryCreateInfo",
          "FileSystemMountInfo", "FileCreateInfo", "FileOpenInfo", "FileRenameInfo", "FileAttributesChangeInfo",
          "FileSystemStatInfo", "FileDeleteInfo", "CriticalFileAccessed", "CriticalFileModified",
          "HostsFileContent"}) {
        source += std::string("route ") + name + " { node F { yes { now R } } }\n";
    }
    return source;
}

inline SeenEvent CopyFileEvent(IEvent *event)
{
    SeenEvent seen;
    seen.Id = event->GetEventId();
    for (const FileEventField &field : FileEventFields()) {
        const void *value = event->GetFieldData(field.Id);
        if (value == nullptr) {
            continue;
        }
        if (field.Width != 0) {
            ULONG64 out = 0;
            memcpy(&out, value, field.Width);
            seen.Numbers[field.Id] = out;
        } else if (field.Id == 1754) {
            const auto *buffer = static_cast<const SIZED_BUFFER *>(value);
            seen.Bytes[field.Id] = std::vector<UCHAR>(buffer->Data, buffer->Data + buffer->Size);
        } else {
            const auto *text = static_cast<const UNICODE_STRING *>(value);
            seen.Texts[field.Id] = std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
        }
    }
    return seen;
}

// What R receives of these events, in order.
class FileEventRecorder {
public:
    void Install()
    {
        BusTestState::Get().OnEvent("R", [this](const std::string &, const EVENT_DISPATCH_INFO *, IEvent *event,
                                                ULONG64) {
            const ULONG id = event->GetEventId();
            if (id == EVENT_BPF_PROGRAMS_LOADED || id == 0x30800BFD || id == 0x30800C10) {
                return;
            }
            SeenEvent seen = CopyFileEvent(event);
            std::lock_guard lock(m_Lock);
            m_Events.push_back(std::move(seen));
        });
    }
    ~FileEventRecorder() { BusTestState::Get().OnEvent("R", {}); }
    std::vector<SeenEvent> Events() const
    {
        std::lock_guard lock(m_Lock);
        return m_Events;
    }
    std::vector<ULONG> Ids() const
    {
        std::vector<ULONG> ids;
        for (const SeenEvent &event : Events()) {
            ids.push_back(event.Id);
        }
        return ids;
    }
    void Clear()
    {
        std::lock_guard lock(m_Lock);
        m_Events.clear();
    }

private:
    mutable std::mutex m_Lock;
    std::vector<SeenEvent> m_Events;
};

// An integrity processor that keeps what it was given.
class RecordingFimProcessor final : public IFimProcessor {
public:
    struct Call {
        std::string Operation;
        ULONG Kind;
        ULONG64 Size;
        std::vector<UCHAR> Payload;
    };
    NTSTATUS ProcessAcl(const UCHAR *p, ULONG64 s) override { return Keep("acl", p, s); }
    NTSTATUS ProcessChattr(const UCHAR *p, ULONG64 s) override { return Keep("chattr", p, s); }
    NTSTATUS ProcessChmod(const UCHAR *p, ULONG64 s) override { return Keep("chmod", p, s); }
    NTSTATUS ProcessChown(const UCHAR *p, ULONG64 s) override { return Keep("chown", p, s); }
    NTSTATUS ProcessClose(const UCHAR *p, ULONG64 s) override { return Keep("close", p, s); }
    NTSTATUS ProcessCreate(const UCHAR *p, ULONG64 s) override { return Keep("create", p, s); }
    NTSTATUS ProcessRename(const UCHAR *p, ULONG64 s) override { return Keep("rename", p, s); }
    NTSTATUS ProcessDelete(const UCHAR *p, ULONG64 s) override { return Keep("delete", p, s); }
    std::vector<std::string> Operations() const
    {
        std::lock_guard lock(m_Lock);
        std::vector<std::string> out;
        for (const Call &call : m_Calls) {
            out.push_back(call.Operation);
        }
        return out;
    }
    // The payloads of the operation, in order.
    std::vector<std::vector<UCHAR>> Payloads(const std::string &operation) const
    {
        std::lock_guard lock(m_Lock);
        std::vector<std::vector<UCHAR>> out;
        for (const Call &call : m_Calls) {
            if (call.Operation == operation) {
                out.push_back(call.Payload);
            }
        }
        return out;
    }
    void Clear()
    {
        std::lock_guard lock(m_Lock);
        m_Calls.clear();
    }
    NTSTATUS Result = STATUS_SUCCESS;

private:
    NTSTATUS Keep(const char *operation, const UCHAR *payload, ULONG64 size)
    {
        std::lock_guard lock(m_Lock);
        m_Calls.push_back({operation, 0, size, std::vector<UCHAR>(payload, payload + size)});
        return Result;
    }
    mutable std::mutex m_Lock;
    std::vector<Call> m_Calls;
};

// The written-file side, keeping each FS_CLOSE payload it was given.
class RecordingFileEvents final : public FileEventHashing {
public:
    NTSTATUS ThrowFileEvent(const UCHAR *payload, ULONG64 size) override
    {
        std::lock_guard lock(m_Lock);
        m_Payloads.emplace_back(payload, payload + size);
        return Result;
    }
    std::vector<std::vector<UCHAR>> Payloads() const
    {
        std::lock_guard lock(m_Lock);
        return m_Payloads;
    }
    void Clear()
    {
        std::lock_guard lock(m_Lock);
        m_Payloads.clear();
    }
    NTSTATUS Result = STATUS_SUCCESS;

private:
    mutable std::mutex m_Lock;
    std::vector<std::vector<UCHAR>> m_Payloads;
};

} // namespace qv::testing
