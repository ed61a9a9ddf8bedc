#pragma once
// What the collection and query tests share: a configuration with their
// events, a bus that records every throw from any thread and can wait for
// one, the active-bus routine that points at it, an event builder, the
// request ids, and the fake programs' paths.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "core/component_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"

namespace qv::testing {

inline constexpr const char *kCollectionSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x4000493 class 0x4000444 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver pelm 0x4000493
    receiver query 0x4000444
    field 4    Status       type 3      wire 0
    field 15   Name         type 0x2006 wire 2
    field 16   PreviousFilePath type 0x2006 wire 2
    field 104  Directory    type 0x2006 wire 2
    field 125  UploadId     type 1      wire 0
    field 484  TelemetryWordA type 1    wire 0
    field 485  TelemetryWordB type 1    wire 0
    field 600  RequestId    type 0x400F wire 2
    field 1028 LfoUploadFlags type 3    wire 0
    field 1029 UploadAttempt type 11    wire 0
    field 1787 ErrorCode    type 3      wire 0
    field 2497 RequestUuid  type 0x400F wire 2
    field 5398 PackageId    type 0x2006 wire 2
    field 5420 PackageHash  type 0x400F wire 2
    field 5797 QueryInternalAction type 12 wire 0
    field 5798 QueryReason  type 3      wire 0
    field 5799 QueryState   type 12     wire 0
    field 5800 QueryCommandLine type 0x2006 wire 2
    field 5801 QueryElapsedMs type 1    wire 0
    field 6267 CpuLimitPercent type 12  wire 0
    field 6268 MemoryThreshold type 1   wire 0
    field 6269 TaskTimeoutMs type 3     wire 0
    field 6270 TelemetryWordC type 1    wire 0
    field 6271 TelemetryWordD type 1    wire 0
    field 6533 CollectionInternalAction type 12 wire 0
    field 6534 CollectionCommandLine type 0x2006 wire 2
    field 6535 CollectionElapsedMs type 1 wire 0
    field 6536 CollectionState type 12  wire 0
    field 6537 CollectionReason type 3  wire 0
    field 7264 QueryResultBytes type 0x400F wire 2
    field 7265 QueryResultKind type 12  wire 0
    field 7266 QueryResultTime type 1   wire 0
    field 7421 QueryLocation type 3     wire 0
    event 0x30800B94 PackageRequired { Directory optional PackageId optional }
    event 0x31000B95 PackageStatus { PackageId optional Directory optional Status optional PackageHash optional }
    event 0x31000374 LfoUploadRequest { LfoUploadFlags Name UploadAttempt RequestId optional }
    event 0x31000384 LfoUploadDataUnneeded { PreviousFilePath optional LfoUploadFlags optional UploadId optional }
    event 0x31800385 LfoUploadDataComplete { PreviousFilePath optional LfoUploadFlags optional UploadId optional }
    event 0x30800386 LfoUploadDataFailed { PreviousFilePath optional LfoUploadFlags optional }
    event 0x30800EB0 PelmCollectionRequest {
        RequestUuid optional PackageId optional CollectionCommandLine optional CpuLimitPercent optional
        MemoryThreshold optional TaskTimeoutMs optional
    }
    event 0x30800EAF PelmCollectionInternalActionRequest { RequestUuid optional CollectionInternalAction optional }
    event 0x30800EB1 PelmCollectionStatusUpdate {
        RequestUuid CollectionState ErrorCode optional CollectionReason optional CollectionElapsedMs optional
        UploadId optional TelemetryWordA optional TelemetryWordB optional TelemetryWordC optional
        TelemetryWordD optional
    }
    event 0x308010D8 PelmCollectionLfoRequest { RequestUuid optional }
    event 0x30800CC7 EndpointQueryRequest {
        RequestUuid optional QueryCommandLine optional CpuLimitPercent optional MemoryThreshold optional
        TaskTimeoutMs optional
    }
    event 0x31800CC8 EndpointQueryStatusUpdate {
        RequestUuid QueryState ErrorCode optional QueryReason optional QueryLocation optional
        QueryElapsedMs optional UploadId optional TelemetryWordA optional TelemetryWordB optional
        TelemetryWordC optional TelemetryWordD optional
    }
    event 0x30800CC9 EndpointQueryInternalActionRequest { RequestUuid optional QueryInternalAction optional }
    event 0x30801073 EndpointQueryResult { RequestUuid QueryResultKind QueryResultTime QueryResultBytes }
    route PelmCollectionRequest { node never { no { now pelm } } }
    route EndpointQueryRequest { node never { no { now query } } }
)";

inline constexpr ULONG kEventPackageRequired = 0x30800B94;
inline constexpr ULONG kEventPackageStatus = 0x31000B95;
inline constexpr ULONG kEventUploadRequest = 0x31000374;
inline constexpr ULONG kEventUploadUnneeded = 0x31000384;
inline constexpr ULONG kEventUploadComplete = 0x31800385;
inline constexpr ULONG kEventUploadFailed = 0x30800386;
inline constexpr ULONG kEventPelmRequest = 0x30800EB0;
inline constexpr ULONG kEventPelmAction = 0x30800EAF;
inline constexpr ULONG kEventPelmStatus = 0x30800EB1;
inline constexpr ULONG kEventPelmLfoRequest = 0x308010D8;
inline constexpr ULONG kEventQueryRequest = 0x30800CC7;
inline constexpr ULONG kEventQueryStatus = 0x31800CC8;
inline constexpr ULONG kEventQueryAction = 0x30800CC9;
inline constexpr ULONG kEventQueryResult = 0x30801073;

// Records every throw, from any thread; the events are the bus's references.
class CollectionBus final : public ManifestBus {
public:
    using ManifestBus::ManifestBus;
    ~CollectionBus() { Clear(); }
    void ThrowEvent(IEvent *event) override { Keep(event); }
    void ThrowEventNow(IEvent *event) override { Keep(event); }

    std::vector<IEvent *> All()
    {
        std::lock_guard lock(m_Mutex);
        return m_Events;
    }
    std::vector<IEvent *> Of(ULONG eventId)
    {
        std::vector<IEvent *> out;
        for (IEvent *event : All()) {
            if (event->GetEventId() == eventId) {
                out.push_back(event);
            }
        }
        return out;
    }
    // The first event of the id for which match holds, waiting for it.
    template <typename Match>
    IEvent *WaitFor(ULONG eventId, Match match, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        std::unique_lock lock(m_Mutex);
        IEvent *found = nullptr;
        m_Changed.wait_for(lock, timeout, [&] {
            for (IEvent *event : m_Events) {
                if (event->GetEventId() == eventId && match(event)) {
                    found = event;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    void Clear()
    {
        std::lock_guard lock(m_Mutex);
        for (IEvent *event : m_Events) {
            event->Release();
        }
        m_Events.clear();
    }

private:
    void Keep(IEvent *event)
    {
        std::lock_guard lock(m_Mutex);
        m_Events.push_back(event);
        m_Changed.notify_all();
    }
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<IEvent *> m_Events;
};

inline IEventBus *&ActiveCollectionBus()
{
    static IEventBus *bus = nullptr;
    return bus;
}

inline NTSTATUS ActiveCollectionBusRoutine(ComponentContext *, ULONG interfaceId, void **object)
{
    if (ActiveCollectionBus() == nullptr) {
        *object = nullptr;
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    return ActiveCollectionBus()->QueryInterface(interfaceId, object);
}

// A field of an event the test builds: the value as SetFieldData takes it.
struct TestField {
    USHORT Id;
    const void *Value;
};

// Builds an event of the test configuration (fields with a null value are
// left out); null on failure.
inline IEvent *BuildEvent(ProgramContext &program, IEventBus *bus, ULONG eventId,
                          std::initializer_list<TestField> fields)
{
    IPopulateEvent *populate = nullptr;
    if (!NT_SUCCESS(program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)))) {
        return nullptr;
    }
    NTSTATUS status = populate->InitializeEvent(eventId, bus);
    for (const TestField &field : fields) {
        if (NT_SUCCESS(status) && field.Value != nullptr) {
            status = populate->SetFieldData(field.Id, field.Value);
        }
    }
    IEvent *event = nullptr;
    if (NT_SUCCESS(status)) {
        status = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
    }
    populate->Release();
    return NT_SUCCESS(status) ? event : nullptr;
}

template <typename T>
T FieldValue(IEvent *event, USHORT field, T missing)
{
    const auto *value = static_cast<const T *>(event->GetFieldData(field));
    return value != nullptr ? *value : missing;
}

inline std::string FieldBytes(IEvent *event, USHORT field)
{
    const auto *value = static_cast<const SIZED_BUFFER *>(event->GetFieldData(field));
    return value != nullptr ? std::string(reinterpret_cast<const char *>(value->Data), value->Size) : "<none>";
}

inline std::string FieldText(IEvent *event, USHORT field)
{
    const auto *value = static_cast<const UNICODE_STRING *>(event->GetFieldData(field));
    if (value == nullptr) {
        return "<none>";
    }
    std::string text;
    for (ULONG i = 0; i < value->Length / 2; ++i) {
        text += static_cast<char>(value->Buffer[i]);
    }
    return text;
}

inline bool HasRequestId(IEvent *event, const UCHAR id[16])
{
    const auto *value = static_cast<const SIZED_BUFFER *>(event->GetFieldData(2497));
    return value != nullptr && value->Size == 16 && memcmp(value->Data, id, 16) == 0;
}

} // namespace qv::testing
