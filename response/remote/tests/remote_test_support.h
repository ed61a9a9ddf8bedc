#pragma once
// What the remote-response tests share: a bus that records from any thread
// and is the active one, the request builder, a clock a test moves forward,
// and the reading of responses.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"
#include "response/remote/ktx_task.h"
#include "runtime/sync/thread.h"

namespace qv::testing {

// The remote-response events and the package events they meet.
inline constexpr const char *kRemoteResponseSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x43A class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver rr 0x43A
    field 4    Status                        type 3      wire 0
    field 63   DownloadFailureText           type 0x2006 wire 2
    field 66   DownloadFailureCode           type 11     wire 0
    field 104  DirectoryPath                 type 0x2006 wire 2
    field 600  RequestId                     type 0x400F wire 2
    field 1133 CommandScript                 type 0x2006 wire 2
    field 1134 RemoteResponseSessionId       type 0x400F wire 2
    field 1135 RemoteResponseCommandCode     type 3      wire 0
    field 1136 MailArguments                 type 0x2006 wire 2
    field 1137 ImapArguments                 type 0x2006 wire 2
    field 1138 RemoteResponseArgument3       type 0x2006 wire 2
    field 1139 RemoteResponseArgument4       type 0x2006 wire 2
    field 1140 RemoteResponseArgument5       type 0x2006 wire 2
    field 1141 RemoteResponseArgument6       type 0x2006 wire 2
    field 1142 RemoteResponseArgument7       type 0x2006 wire 2
    field 1143 RemoteResponseArgument8       type 0x2006 wire 2
    field 1144 RemoteResponseArgument9       type 0x2006 wire 2
    field 1145 RemoteResponseArgument10      type 0x2006 wire 2
    field 1146 TelemetryEventIndex           type 3      wire 0
    field 1147 TelemetryEventCount           type 3      wire 0
    field 1148 RemoteResponseStdout          type 0x2006 wire 2
    field 1149 RemoteResponseStderr          type 0x2006 wire 2
    field 1150 RemoteResponseWorkingDirectory type 0x2006 wire 2
    field 1151 RemoteResponseCarriedValue    type 3      wire 0
    field 1152 TelemetryStartTime            type 1      wire 0
    field 1153 TelemetryEventTime            type 1      wire 0
    field 5398 PackageIdentifier             type 0x2006 wire 2
    field 5420 PackageVersionHash            type 0x400F wire 2
    field 6526 RemoteResponsePythonAction    type 12     wire 0
    event 0x308003BC RemoteResponseRequest {
        CommandScript optional RemoteResponseSessionId optional RemoteResponseCommandCode optional
        MailArguments optional ImapArguments optional RemoteResponseArgument3 optional RemoteResponseArgument4 optional
        RemoteResponseArgument5 optional RemoteResponseArgument6 optional RemoteResponseArgument7 optional
        RemoteResponseArgument8 optional RemoteResponseArgument9 optional RemoteResponseArgument10 optional
        TelemetryEventIndex optional TelemetryEventCount optional RemoteResponseWorkingDirectory optional
        RemoteResponseCarriedValue optional RequestId optional
    }
    event 0x308003BD RemoteResponse {
        RemoteResponseSessionId RemoteResponseCommandCode RequestId RemoteResponseCarriedValue TelemetryEventIndex
        TelemetryEventCount TelemetryStartTime TelemetryEventTime DownloadFailureCode optional
        DownloadFailureText optional RemoteResponseStdout optional RemoteResponseStderr optional
    }
    event 0x308003BE RemoteResponseAcknowledgment {
        RemoteResponseSessionId RemoteResponseCommandCode TelemetryEventIndex TelemetryEventCount RequestId
    }
    event 0x30800E9F RemoteResponsePythonInternalAction { RemoteResponsePythonAction optional }
    event 0x30800B94 PackageRequired { DirectoryPath PackageIdentifier }
    event 0x31000B95 PackageStatus { PackageIdentifier DirectoryPath optional Status optional PackageVersionHash optional }
    route RemoteResponseRequest { node never { no { now rr } } }
)";

inline std::u16string Wide(const std::string &text) { return std::u16string(text.begin(), text.end()); }

inline std::string Narrow(PCUNICODE_STRING text)
{
    std::string out;
    if (text == nullptr) {
        return out;
    }
    for (USHORT i = 0; i < text->Length / sizeof(WCHAR); ++i) {
        out.push_back(static_cast<char>(text->Buffer[i]));
    }
    return out;
}

// What a response says, copied out of the event.
struct Response {
    ULONG EventId = 0;
    ULONG Sequence = 0;
    ULONG LastSequence = 0;
    std::optional<USHORT> ErrorCode;
    std::optional<std::string> Stdout;
    std::optional<std::string> Stderr;
    std::optional<std::string> Message;
    ULONG64 StartTime = 0;
    ULONG64 EndTime = 0;
    ULONG Carried = 0;
};

// Records every thrown event from any thread and serves as the active bus.
class ThreadedBus final : public ManifestBus {
public:
    using ManifestBus::ManifestBus;
    ~ThreadedBus() { Clear(); }

    ULONG AddRef() override { return ++m_Count; }
    ULONG Release() override { return --m_Count; }

    void ThrowEvent(IEvent *event) override { Record(event); }
    void ThrowEventNow(IEvent *event) override { Record(event); }
    NTSTATUS MarshalEvent(IEvent *event, USHORT) override
    {
        Record(event);
        return STATUS_SUCCESS;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        for (IEvent *event : m_Events) {
            event->Release();
        }
        m_Events.clear();
    }
    // Waits until predicate holds over the events (or the time passes).
    bool WaitFor(const std::function<bool(const std::vector<IEvent *> &)> &predicate,
                 std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Changed.wait_for(lock, limit, [&] { return predicate(m_Events); });
    }
    std::vector<Response> Responses()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        std::vector<Response> out;
        for (IEvent *event : m_Events) {
            if (event->GetEventId() == EVENT_REMOTE_RESPONSE) {
                out.push_back(Read(event));
            }
        }
        return out;
    }
    size_t Count(ULONG eventId)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        size_t count = 0;
        for (IEvent *event : m_Events) {
            count += event->GetEventId() == eventId ? 1 : 0;
        }
        return count;
    }
    // The value of a u8 field of each event of an id.
    std::vector<UCHAR> Bytes(ULONG eventId, USHORT field)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        std::vector<UCHAR> out;
        for (IEvent *event : m_Events) {
            const auto *value = static_cast<const UCHAR *>(event->GetFieldData(field));
            if (event->GetEventId() == eventId && value != nullptr) {
                out.push_back(*value);
            }
        }
        return out;
    }
    // Until a response that ends its task arrives.
    bool WaitForLast(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        return WaitFor(
            [](const std::vector<IEvent *> &events) {
                for (IEvent *event : events) {
                    const auto *last = static_cast<const ULONG *>(event->GetFieldData(FIELD_TELEMETRY_EVENT_COUNT));
                    if (event->GetEventId() == EVENT_REMOTE_RESPONSE && last != nullptr && *last != 0) {
                        return true;
                    }
                }
                return false;
            },
            limit);
    }

    static Response Read(IEvent *event)
    {
        Response r;
        r.EventId = event->GetEventId();
        auto u32 = [&](USHORT field) {
            const auto *value = static_cast<const ULONG *>(event->GetFieldData(field));
            return value != nullptr ? *value : ~0u;
        };
        auto text = [&](USHORT field) -> std::optional<std::string> {
            const auto *value = static_cast<PCUNICODE_STRING>(event->GetFieldData(field));
            return value != nullptr ? std::optional<std::string>(Narrow(value)) : std::nullopt;
        };
        r.Sequence = u32(FIELD_TELEMETRY_EVENT_INDEX);
        r.LastSequence = u32(FIELD_TELEMETRY_EVENT_COUNT);
        r.Carried = u32(FIELD_REMOTE_RESPONSE_CARRIED_VALUE);
        if (const auto *code = static_cast<const USHORT *>(event->GetFieldData(FIELD_DOWNLOAD_FAILURE_CODE))) {
            r.ErrorCode = *code;
        }
        r.Stdout = text(FIELD_REMOTE_RESPONSE_STDOUT);
        r.Stderr = text(FIELD_REMOTE_RESPONSE_STDERR);
        r.Message = text(FIELD_DOWNLOAD_FAILURE_TEXT);
        if (const auto *start = static_cast<const ULONG64 *>(event->GetFieldData(FIELD_TELEMETRY_START_TIME))) {
            r.StartTime = *start;
        }
        if (const auto *end = static_cast<const ULONG64 *>(event->GetFieldData(FIELD_TELEMETRY_EVENT_TIME))) {
            r.EndTime = *end;
        }
        return r;
    }

private:
    void Record(IEvent *event)
    {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Events.push_back(event);
        }
        m_Changed.notify_all();
    }

    std::atomic<ULONG> m_Count{1};
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<IEvent *> m_Events;
};

inline std::atomic<ThreadedBus *> &ActiveTestBus()
{
    static std::atomic<ThreadedBus *> bus{nullptr};
    return bus;
}

inline NTSTATUS ActiveTestBusRoutine(ComponentContext *, ULONG interfaceId, void **object)
{
    ThreadedBus *bus = ActiveTestBus().load();
    if (bus == nullptr) {
        *object = nullptr;
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    return bus->QueryInterface(interfaceId, object);
}

// The raw monotonic clock plus what a test has added.
inline std::atomic<ULONG64> &ClockOffset()
{
    static std::atomic<ULONG64> offset{0};
    return offset;
}
inline ULONG64 MovedClock() { return QvQueryRawMonotonicTime() + ClockOffset().load(); }
inline void MoveClock(std::chrono::milliseconds by) { ClockOffset() += static_cast<ULONG64>(by.count()) * 10000; }

// A remote-response request; fields left out with the omit list.
struct RequestFields {
    ULONG Code = 1;
    std::optional<std::string> Script = std::string("true");
    std::map<USHORT, std::string> Arguments; // field id -> text
    std::optional<std::string> WorkingDirectory = std::string();
    std::vector<USHORT> Omit;
    ULONG Carried = 77;
};

inline IEvent *BuildRequest(ProgramContext &program, IEventBus *bus, const RequestFields &wanted)
{
    IPopulateEvent *populate = nullptr;
    if (!NT_SUCCESS(program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)))) {
        return nullptr;
    }
    populate->InitializeEvent(EVENT_REMOTE_RESPONSE_REQUEST, bus);
    auto omitted = [&](USHORT field) {
        for (USHORT f : wanted.Omit) {
            if (f == field) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::u16string> keep;
    keep.reserve(16);
    std::vector<UNICODE_STRING> strings;
    strings.reserve(16);
    auto setText = [&](USHORT field, const std::string &text) {
        if (omitted(field)) {
            return;
        }
        keep.push_back(Wide(text));
        UNICODE_STRING s;
        s.Buffer = keep.back().data();
        s.Length = static_cast<USHORT>(keep.back().size() * sizeof(WCHAR));
        s.MaximumLength = s.Length;
        strings.push_back(s);
        populate->SetFieldData(field, &strings.back());
    };
    if (wanted.Script) {
        setText(FIELD_COMMAND_SCRIPT, *wanted.Script);
    }
    if (wanted.WorkingDirectory) {
        setText(FIELD_REMOTE_RESPONSE_WORKING_DIRECTORY, *wanted.WorkingDirectory);
    }
    for (const auto &[field, text] : wanted.Arguments) {
        setText(field, text);
    }
    UCHAR session[4] = {1, 2, 3, 4};
    UCHAR requestId[16] = {9};
    SIZED_BUFFER sessionBuffer{sizeof(session), session};
    SIZED_BUFFER requestBuffer{sizeof(requestId), requestId};
    const ULONG index = 5;
    const ULONG count = 6;
    const struct {
        USHORT Field;
        const void *Value;
    } scalars[] = {
        {FIELD_REMOTE_RESPONSE_SESSION_ID, &sessionBuffer},
        {FIELD_REMOTE_RESPONSE_COMMAND_CODE, &wanted.Code},
        {FIELD_TELEMETRY_EVENT_INDEX, &index},
        {FIELD_TELEMETRY_EVENT_COUNT, &count},
        {FIELD_REQUEST_ID, &requestBuffer},
        {FIELD_REMOTE_RESPONSE_CARRIED_VALUE, &wanted.Carried},
    };
    for (const auto &scalar : scalars) {
        if (!omitted(scalar.Field)) {
            populate->SetFieldData(scalar.Field, scalar.Value);
        }
    }
    IEvent *event = nullptr;
    populate->CompleteEvent(&event, COMPLETE_EVENT_ALLOW_MISSING);
    populate->Release();
    return event;
}

// The standard output of a task's responses, joined.
inline std::string JoinedStdout(const std::vector<Response> &responses)
{
    std::string out;
    for (const Response &r : responses) {
        if (r.Stdout) {
            out += *r.Stdout;
        }
    }
    return out;
}

} // namespace qv::testing
