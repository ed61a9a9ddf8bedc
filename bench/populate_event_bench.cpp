// Building an event with PopulateEvent at kernel-message rates: create,
// initialise, set a process-event-sized set of fields, complete, release;
// beside a bare loop that copies the same values into a plain record, so the
// cost of the event object shows as a ratio. The sized form builds the event
// as the throwers do (one block sized for the copies, fields set one by one,
// then read back by id as the receivers do), before and after the bus keeps
// the layout's encode plan, which it does once the event type is first sent.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "core/event_bus.h"
#include "core/event_codec.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "runtime/base/pool.h"

namespace {

constexpr ULONG kEventId = 0x00800001;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "1" kind 1 flags 0 { class 0x3F9 }
    filter Pass 0x3F9
    receiver Sink 0x3F9
    field 1 Time type 1 wire 1
    field 2 Identity type 1 wire 1
    field 3 Zero type 1 wire 1
    field 10 ProcessId type 3 wire 0
    field 11 ParentId type 3 wire 0
    field 12 UserId type 3 wire 0
    field 13 Flags type 3 wire 0
    field 14 StartTime type 1 wire 1
    field 15 ImagePath type 0x2000 wire 2
    field 16 CommandLine type 0x2000 wire 2
    field 17 Digest type 0x4000 wire 2
    common Time optional tag 1
    common Identity optional tag 2
    common Zero optional tag 3
    event 0x00800001 ProcessStarted { ProcessId ParentId UserId Flags StartTime ImagePath CommandLine Digest optional }
    route ProcessStarted { node Pass { yes { now Sink } } }
)";

struct Values {
    ULONG ProcessId = 4242, ParentId = 1, UserId = 1000, Flags = 0x11;
    ULONG64 StartTime = 133000000000000000ull;
    std::u16string Image = u"/usr/bin/bash";
    std::u16string CommandLine = u"bash -c 'for i in 1 2 3; do echo $i; done'";
    UCHAR Digest[32] = {1, 2, 3};
    UNICODE_STRING ImageString{}, CommandLineString{};
    SIZED_BUFFER DigestBuffer{};

    Values()
    {
        ImageString = {static_cast<USHORT>(Image.size() * 2), static_cast<USHORT>(Image.size() * 2), Image.data()};
        CommandLineString = {static_cast<USHORT>(CommandLine.size() * 2), static_cast<USHORT>(CommandLine.size() * 2),
                             CommandLine.data()};
        DigestBuffer = {sizeof(Digest), Digest};
    }
};

void BM_PopulateEvent(benchmark::State &state)
{
    qv::testing::CompiledConfiguration config(kSource);
    if (!config.Ok()) {
        state.SkipWithError(config.Error().c_str());
        return;
    }
    qv::testing::ManifestBus bus(config.Manifest());
    Values v;
    for (auto _ : state) {
        IObject *object = nullptr;
        CreatePopulateEvent(nullptr, &object);
        IPopulateEvent *populate = nullptr;
        object->QueryInterface(IID_IPopulateEvent, reinterpret_cast<void **>(&populate));
        object->Release();
        IEvent *event = nullptr;
        const NTSTATUS status = populate->FastPopulate(
            kEventId, &bus, &event, ULONG{10}, &v.ProcessId, ULONG{11}, &v.ParentId, ULONG{12}, &v.UserId, ULONG{13},
            &v.Flags, ULONG{14}, &v.StartTime, ULONG{15}, &v.ImageString, ULONG{16}, &v.CommandLineString, ULONG{17},
            &v.DigestBuffer, ULONG{0});
        if (!NT_SUCCESS(status)) {
            state.SkipWithError("FastPopulate failed");
            break;
        }
        benchmark::DoNotOptimize(event->GetFieldData(16));
        event->Release();
        populate->Release();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PopulateEvent);

void BM_PopulateSizedEvent(benchmark::State &state)
{
    qv::testing::CompiledConfiguration config(kSource);
    if (!config.Ok()) {
        state.SkipWithError(config.Error().c_str());
        return;
    }
    qv::testing::ManifestBus bus(config.Manifest());
    EventTypeDescriptor descriptor;
    descriptor.Reset();
    if (!NT_SUCCESS(bus.GetEventFieldData(kEventId, &descriptor))) {
        state.SkipWithError("no layout");
        return;
    }
    Values v;
    struct Field {
        USHORT Id;
        const void *Value;
    };
    const Field fields[] = {
        {10, &v.ProcessId},   {11, &v.ParentId},          {12, &v.UserId},      {13, &v.Flags}, {14, &v.StartTime},
        {15, &v.ImageString}, {16, &v.CommandLineString}, {17, &v.DigestBuffer}};
    const auto build = [&](IEvent **event) {
        ULONG64 storage = 0;
        const EncodePlan *plan = PopulateEvent::KeptPlan(&bus, kEventId);
        for (const Field &field : fields) {
            storage += PopulateEvent::StorageForValue(plan, &bus, field.Id, field.Value);
        }
        PopulateEvent *populate = nullptr;
        NTSTATUS status = PopulateEvent::CreateWithStorage(nullptr, kEventId, &bus, descriptor,
                                                           static_cast<ULONG>(storage), &populate);
        for (const Field &field : fields) {
            if (NT_SUCCESS(status)) {
                status = populate->SetFieldData(field.Id, field.Value);
            }
        }
        if (NT_SUCCESS(status)) {
            status = populate->CompleteEvent(event, COMPLETE_EVENT_REPORT);
        }
        if (populate != nullptr) {
            static_cast<IPopulateEvent *>(populate)->Release();
        }
        return status;
    };
    if (state.range(0) != 0) {
        IEvent *first = nullptr;
        UCHAR bytes[512];
        ULONG length = 0;
        if (!NT_SUCCESS(build(&first)) || !NT_SUCCESS(SerializeEvent(&bus, first, bytes, sizeof(bytes), 0, &length))) {
            state.SkipWithError("no first event");
            return;
        }
        first->Release();
    }
    for (auto _ : state) {
        IEvent *event = nullptr;
        if (!NT_SUCCESS(build(&event))) {
            state.SkipWithError("populating failed");
            break;
        }
        for (const Field &field : fields) {
            benchmark::DoNotOptimize(event->GetFieldData(field.Id));
        }
        event->Release();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PopulateSizedEvent)->ArgName("planned")->Arg(0)->Arg(1);

// The same values copied into a plain record with owned copies of the text
// and the digest, allocated from the same pool.
struct PlainEvent {
    ULONG ProcessId, ParentId, UserId, Flags;
    ULONG64 StartTime;
    WCHAR *Image, *CommandLine;
    UCHAR *Digest;
};

WCHAR *CopyText(const UNICODE_STRING &text)
{
    auto *copy = static_cast<WCHAR *>(ExAllocatePoolWithTag(0, text.Length + 2u, QV_TAG_STRING));
    memcpy(copy, text.Buffer, text.Length);
    copy[text.Length / 2] = 0;
    return copy;
}

void BM_PlainRecord(benchmark::State &state)
{
    Values v;
    for (auto _ : state) {
        auto *record = static_cast<PlainEvent *>(ExAllocatePoolWithTag(0, sizeof(PlainEvent), QV_TAG_OBJECT));
        record->ProcessId = v.ProcessId;
        record->ParentId = v.ParentId;
        record->UserId = v.UserId;
        record->Flags = v.Flags;
        record->StartTime = v.StartTime;
        record->Image = CopyText(v.ImageString);
        record->CommandLine = CopyText(v.CommandLineString);
        record->Digest = static_cast<UCHAR *>(ExAllocatePoolWithTag(0, v.DigestBuffer.Size, QV_TAG_SIZED_DATA));
        memcpy(record->Digest, v.DigestBuffer.Data, v.DigestBuffer.Size);
        benchmark::DoNotOptimize(record);
        ExFreePoolWithTag(record->Digest, QV_TAG_SIZED_DATA);
        ExFreePoolWithTag(record->CommandLine, QV_TAG_STRING);
        ExFreePoolWithTag(record->Image, QV_TAG_STRING);
        ExFreePoolWithTag(record, QV_TAG_OBJECT);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainRecord);

} // namespace
