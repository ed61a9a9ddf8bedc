#pragma once
// The process-exit, container and shell decoders' tests: a test bus whose
// manifest holds their events (each routed to the recording receiver R),
// a recorder of what R receives with the fields copied out, a fake
// UidState that records what is forgotten, and record builders.

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bpf/events/testing/sensor_test_bus.h"
#include "core/config/event_ids.h"
#include "core/throw_event.h"
#include "detect/model/uid_state.h"
#include "runtime/text/strings.h"

namespace qv::testing {

// The sensor's fake classes and the event-throwing service.
inline constexpr CLASS_TABLE_ENTRY kDecoderClassTable[] = {
    {CLID_EventBus, CreateEventBus},
    {CLID_ResultSet, CreatePlain<FakeResultSet>},
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_BpfLoader, CreateTestLoader},
    {CLID_SmQuery, CreatePlain<FakeSmQuery>},
    {CLID_ThrowEvent, CreateThrowEventInstance},
    {CLID_BpfSensor, CreateSingleton<BpfSensor, CLID_BpfSensor>},
    {CLID_TestReceiver, CreatePlain<TestBusComponent, CLID_TestReceiver>},
    {CLID_TestFilter, CreatePlain<TestBusComponent, CLID_TestFilter>},
};

// Field ids by storage: the recorder reads each by its kind.
inline const std::vector<USHORT> &DecoderU8Fields()
{
    static const std::vector<USHORT> ids = {6034, 6214};
    return ids;
}
inline const std::vector<USHORT> &DecoderU32Fields()
{
    static const std::vector<USHORT> ids = {714, 1781, 5885, 5886, 6198, 6322, 6323, 6324, 7299};
    return ids;
}
inline const std::vector<USHORT> &DecoderU64Fields()
{
    static const std::vector<USHORT> ids = {1, 2, 3, 6, 8, 44, 103, 1401, 1757, 1758};
    return ids;
}
inline const std::vector<USHORT> &DecoderStringFields()
{
    static const std::vector<USHORT> ids = {1753, 2398, 6195, 6196, 6197, 6314, 6315,
                                            6316, 6317, 6318, 6319, 7199};
    return ids;
}

// The events of the decoders and their fields, routed through F to R.
inline std::string DecoderBusSource(const std::string &moreClasses = "")
{
    std::string source =
        "module \"sarnel-sensor\" version \"\" kind 1 flags 0 { class 0x3EC class 0x3F9 class 0x47A class 0x480 "
        "class 0x4F1 "
        "class 0x7E000001 class 0x7E000004 " +
        moreClasses +
        " }\n"
        "field 1 ContextTimeStamp type 1 wire 0\n"
        "field 2 ContextProcessId type 1 wire 0\n"
        "field 3 ContextReserved type 1 wire 0\n"
        "field 6 TargetProcessId type 1 wire 0\n"
        "field 8 SourceProcessId type 1 wire 0\n"
        "field 44 RawProcessId type 2 wire 0\n"
        "field 103 ProcessGroupId type 1 wire 0\n"
        "field 714 RundownProcessCount type 3 wire 0\n"
        "field 1401 SessionId type 1 wire 0\n"
        "field 1753 ContainerIdText type 0x2006 wire 2\n"
        "field 1754 ContainerId type 0x400F wire 2\n"
        "field 1757 ContainerStartTime type 1 wire 0\n"
        "field 1758 ContainerStopTime type 1 wire 0\n"
        "field 1781 ContainerEngine type 3 wire 0\n"
        "field 2398 PodId type 0x2006 wire 2\n"
        "field 5885 ShellCommandCount type 3 wire 0\n"
        "field 5886 ShellCommandIndex type 3 wire 0\n"
        "field 6034 ShellPipelineTruncated type 12 wire 0\n"
        "field 6195 ShellStdinFile type 0x2006 wire 2\n"
        "field 6196 ShellStdoutFile type 0x2006 wire 2\n"
        "field 6197 ShellStderrFile type 0x2006 wire 2\n"
        "field 6198 ShellRedirectFlags type 3 wire 0\n"
        "field 6214 ShellIsExec type 12 wire 0\n"
        "field 6314 ShellStdinRemoteAddress type 0x2006 wire 2\n"
        "field 6315 ShellStdinRemotePort type 0x2006 wire 2\n"
        "field 6316 ShellStdoutRemoteAddress type 0x2006 wire 2\n"
        "field 6317 ShellStdoutRemotePort type 0x2006 wire 2\n"
        "field 6318 ShellStderrRemoteAddress type 0x2006 wire 2\n"
        "field 6319 ShellStderrRemotePort type 0x2006 wire 2\n"
        "field 6322 ShellStdinMode type 3 wire 0\n"
        "field 6323 ShellStdoutMode type 3 wire 0\n"
        "field 6324 ShellStderrMode type 3 wire 0\n"
        "field 7199 CgroupPath type 0x2006 wire 2\n"
        "field 7299 ContainerReserved type 3 wire 0\n"
        "common ContextTimeStamp optional tag 1001\n"
        "common ContextProcessId optional tag 1002\n"
        "common ContextReserved optional tag 1003\n"
        "event 0x30800E1A BpfProgramsLoaded { }\n"
        "event 0x318004BA ProcessTerminated { TargetProcessId RawProcessId }\n"
        "event 0x31000C7B TerminateSession { SessionId }\n"
        "event 0x30800C8D TerminateProcessGroup { ProcessGroupId }\n"
        "event 0x30800C7A CreateSession { SessionId SourceProcessId }\n"
        "event 0x30800C8C CreateProcessGroup { ProcessGroupId SourceProcessId }\n"
        "event 0x30800BFD ProcessRundownCompleted { RundownProcessCount }\n"
        "event 0x30800C10 ProcessRundownIncomplete { }\n"
        "event 0x308010CB ContainerStarted { ContainerId ContainerEngine CgroupPath PodId optional }\n"
        "event 0x30801064 ContainerStopped { ContainerId ContainerStopTime ContainerReserved }\n"
        "event 0x30801036 ContainerEngineUndetermined { ContainerId ContainerStartTime ContainerIdText }\n"
        "event 0x31800F50 PodmanContainerTrigger { ContainerId ContainerStartTime ContainerEngine ContainerIdText "
        "ContainerReserved }\n"
        "event 0x3080105B PodCreated { PodId }\n"
        "event 0x3080105C PodRemoved { PodId }\n"
        "event 0x30800CF4 LocalShellCmdLineProcessInfo { TargetProcessId ProcessGroupId ShellCommandIndex "
        "ShellIsExec ShellStdinFile ShellStdoutFile ShellStderrFile ShellRedirectFlags ShellStdinMode "
        "ShellStdoutMode ShellStderrMode ShellStdinRemoteAddress ShellStdinRemotePort ShellStdoutRemoteAddress "
        "ShellStdoutRemotePort ShellStderrRemoteAddress ShellStderrRemotePort }\n"
        "event 0x31800CF5 LocalShellCmdLineProcessGroupInfo { ProcessGroupId SessionId ShellCommandCount "
        "ShellPipelineTruncated }\n" +
        Filter("F") + Receiver("R") + "source 0x480\n";
    for (const char *name :
         {"BpfProgramsLoaded", "ProcessTerminated", "TerminateSession", "TerminateProcessGroup", "CreateSession",
          "CreateProcessGroup", "ProcessRundownCompleted", "ProcessRundownIncomplete", "ContainerStarted",
          "ContainerStopped", "ContainerEngineUndetermined", "PodmanContainerTrigger", "PodCreated", "PodRemoved",
          "LocalShellCmdLineProcessInfo", "LocalShellCmdLineProcessGroupInfo"}) {
        source += std::string("route ") + name + " { node F { yes { now R } } }\n";
    }
    return source;
}

// One event as R received it.
struct SeenEvent {
    ULONG Id = 0;
    std::map<USHORT, ULONG64> Numbers;
    std::map<USHORT, std::u16string> Texts;
    std::map<USHORT, std::vector<UCHAR>> Bytes;

    bool Has(USHORT field) const { return Numbers.count(field) + Texts.count(field) + Bytes.count(field) != 0; }
    ULONG64 Number(USHORT field) const
    {
        const auto found = Numbers.find(field);
        return found != Numbers.end() ? found->second : ~0ull;
    }
    std::string Text(USHORT field) const
    {
        const auto found = Texts.find(field);
        if (found == Texts.end()) {
            return "<absent>";
        }
        std::string narrow;
        for (char16_t c : found->second) {
            narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        }
        return narrow;
    }
};

inline SeenEvent CopyEvent(IEvent *event)
{
    SeenEvent seen;
    seen.Id = event->GetEventId();
    auto number = [&](USHORT id, size_t width) {
        if (const void *value = event->GetFieldData(id)) {
            ULONG64 out = 0;
            memcpy(&out, value, width);
            seen.Numbers[id] = out;
        }
    };
    for (USHORT id : DecoderU8Fields()) {
        number(id, 1);
    }
    for (USHORT id : DecoderU32Fields()) {
        number(id, 4);
    }
    for (USHORT id : DecoderU64Fields()) {
        number(id, 8);
    }
    for (USHORT id : DecoderStringFields()) {
        if (const auto *text = static_cast<const UNICODE_STRING *>(event->GetFieldData(id))) {
            seen.Texts[id] = std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
        }
    }
    if (const auto *buffer = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_CONTAINER_ID))) {
        seen.Bytes[FIELD_CONTAINER_ID] = std::vector<UCHAR>(buffer->Data, buffer->Data + buffer->Size);
    }
    return seen;
}

// What R received, in order (BpfProgramsLoaded left out). Install after
// BusTestState's Reset, which drops the hooks.
class EventRecorder {
public:
    void Install()
    {
        BusTestState::Get().OnEvent("R", [this](const std::string &, const EVENT_DISPATCH_INFO *, IEvent *event,
                                                ULONG64) {
            if (event->GetEventId() == EVENT_BPF_PROGRAMS_LOADED) {
                return;
            }
            SeenEvent seen = CopyEvent(event);
            std::lock_guard lock(m_Lock);
            m_Events.push_back(std::move(seen));
        });
    }
    ~EventRecorder() { BusTestState::Get().OnEvent("R", {}); }
    std::vector<SeenEvent> Events() const
    {
        std::lock_guard lock(m_Lock);
        return m_Events;
    }
    std::vector<SeenEvent> OfId(ULONG id) const
    {
        std::vector<SeenEvent> out;
        for (const SeenEvent &event : Events()) {
            if (event.Id == id) {
                out.push_back(event);
            }
        }
        return out;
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

// A UidState that records each DeleteUid and answers with Result.
class RecordingUidState final : public IUidState {
public:
    ULONG AddRef() override { return ++Refs; }
    ULONG Release() override { return --Refs; }
    ULONG GetRefCount() override { return Refs; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS GetUid(USHORT, ULONG, ULONG64, ULONG64 *uid) override
    {
        *uid = 0;
        return STATUS_NOT_FOUND;
    }
    NTSTATUS LookupUid(ULONG, ULONG64, UID_LOOKUP_RESULT *) override { return STATUS_NOT_FOUND; }
    NTSTATUS PropagateUid(USHORT, ULONG, ULONG64, ULONG64, ULONG64 *uid) override
    {
        *uid = 0;
        return STATUS_NOT_FOUND;
    }
    NTSTATUS AcceptUid(USHORT, ULONG, ULONG64, ULONG64 *uid) override
    {
        *uid = 0;
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS SetIdAndUid(USHORT, ULONG, ULONG64, ULONG64) override { return STATUS_SUCCESS; }
    NTSTATUS DeleteUid(USHORT field, ULONG eventId, ULONG64 uid) override
    {
        std::lock_guard lock(m_Lock);
        m_Deleted.push_back({field, eventId, uid});
        return Result;
    }
    struct Deletion {
        USHORT Field;
        ULONG EventId;
        ULONG64 Uid;
        bool operator==(const Deletion &) const = default;
    };
    std::vector<Deletion> Deleted() const
    {
        std::lock_guard lock(m_Lock);
        return m_Deleted;
    }
    void Clear()
    {
        std::lock_guard lock(m_Lock);
        m_Deleted.clear();
    }
    std::atomic<ULONG> Refs{1};
    NTSTATUS Result = STATUS_SUCCESS;

private:
    mutable std::mutex m_Lock;
    std::vector<Deletion> m_Deleted;
};

// ---- Byte-exact records --------------------------------------------------------

inline void AppendTlv(std::vector<UCHAR> &record, USHORT type, const void *value, USHORT length)
{
    const size_t at = record.size();
    record.resize(at + 4 + length);
    memcpy(record.data() + at, &type, 2);
    memcpy(record.data() + at + 2, &length, 2);
    if (length != 0) {
        memcpy(record.data() + at + 4, value, length);
    }
}
inline void AppendTextTlv(std::vector<UCHAR> &record, USHORT type, const std::string &text)
{
    AppendTlv(record, type, text.c_str(), static_cast<USHORT>(text.size() + 1));
}
// Writes tlv_size at offset (record offset) as the bytes after fixedEnd.
inline void SetTlvSize(std::vector<UCHAR> &record, size_t offset, size_t fixedEnd)
{
    const ULONG size = static_cast<ULONG>(record.size() - fixedEnd);
    memcpy(record.data() + offset, &size, 4);
}

inline std::vector<UCHAR> ExitRecord(LONG pid, ULONG flags, ULONG64 upid, ULONG64 leader, ULONG64 endNs)
{
    sarnel_msg_exit_t exit{};
    exit.header.kind = SARNEL_MSG_EXIT;
    exit.pid = pid;
    exit.flags = flags;
    exit.upid = upid;
    exit.leader = leader;
    exit.end_time_real_ns = endNs;
    std::vector<UCHAR> record(sizeof(exit));
    memcpy(record.data(), &exit, sizeof(exit));
    return record;
}

inline std::vector<UCHAR> SetIdRecord(ULONG64 upid, LONG pid, ULONG flags, ULONG64 seqno)
{
    sarnel_msg_setid_t setid{};
    setid.header.kind = SARNEL_MSG_SETID;
    setid.upid = upid;
    setid.pid = pid;
    setid.setid_flags = flags;
    setid.ringbuf_seqno = seqno;
    std::vector<UCHAR> record(sizeof(setid));
    memcpy(record.data(), &setid, sizeof(setid));
    return record;
}

} // namespace qv::testing
