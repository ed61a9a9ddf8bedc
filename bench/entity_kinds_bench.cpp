// 100,000 process entity records: the change hash (serialisation included),
// the JSON-like text and the records as context collections, beside a bare
// loop that serialises the same bytes by hand from plain structs into one
// buffer and runs MurmurHash3_x64_128 over them. entity_kinds_compare.sh runs
// it and prints records/s and the ratio of the hash to the bare loop.

#include <benchmark/benchmark.h>

#include <cstring>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "bench/counting_buffer.h"
#include "core/collections/cc_format_factory.h"
#include "core/testing/recording_bus.h"
#include "inventory/entities/entity_kinds.h"
#include "inventory/entities/process58_entities.h"
#include "runtime/tables/checksums.h"

namespace {

using namespace VCI;

constexpr size_t kRecords = 100000;

struct PlainProcess {
    std::string CommandLine, SchedulingClass, Tty, Label;
    long long ExecTime, Priority, StartTime;
    unsigned long long Pid, ParentPid, RealUid, UserId, LoginUid, Capability, Session;
    bool Shield;
};

std::vector<PlainProcess> MakePlain()
{
    std::vector<PlainProcess> records(kRecords);
    for (size_t i = 0; i < kRecords; ++i) {
        PlainProcess &r = records[i];
        r.CommandLine = "/usr/lib/systemd/systemd-worker --instance=" + std::to_string(i) + " --log-level=info";
        r.SchedulingClass = i % 7 == 0 ? "FF" : "TS";
        r.Tty = i % 3 == 0 ? "pts/" + std::to_string(i % 40) : "?";
        r.Label = i % 5 == 0 ? "system_u:system_r:init_t:s0" : "unconfined_u:unconfined_r:unconfined_t:s0";
        r.ExecTime = static_cast<long long>(i * 13);
        r.Priority = static_cast<long long>(i % 40) - 20;
        r.StartTime = 1700000000 + static_cast<long long>(i);
        r.Pid = 1000 + i;
        r.ParentPid = i % 100;
        r.RealUid = r.UserId = i % 4 == 0 ? 0 : 1000;
        r.LoginUid = i % 4 == 0 ? 4294967295ull : 1000;
        r.Capability = i % 4 == 0 ? 0x1ffffffffffull : 0;
        r.Session = i % 50;
        r.Shield = i % 2 == 0;
    }
    return records;
}

const std::vector<PlainProcess> &Plain()
{
    static const std::vector<PlainProcess> records = MakePlain();
    return records;
}

VciWString Wide(const std::string &text) { return VciWString(std::u16string(text.begin(), text.end())); }

std::unique_ptr<IEntityCollection> MakeCollection()
{
    Variable strings[4];
    Variable integers[10];
    Variable shield;
    for (Variable &v : strings) {
        v.SetType(VARIABLE_TYPE_STRING);
    }
    for (Variable &v : integers) {
        v.SetType(VARIABLE_TYPE_INTEGER);
    }
    shield.SetType(VARIABLE_TYPE_BOOLEAN);
    for (const PlainProcess &r : Plain()) {
        strings[0].AppendString(Wide(r.CommandLine));
        strings[1].AppendString(Wide(r.SchedulingClass));
        strings[2].AppendString(Wide(r.Tty));
        strings[3].AppendString(Wide(r.Label));
        integers[0].AppendInteger(IntegerValue{1, static_cast<ULONG64>(r.ExecTime)});
        integers[1].AppendInteger(IntegerValue{0, r.Pid});
        integers[2].AppendInteger(IntegerValue{0, r.ParentPid});
        integers[3].AppendInteger(IntegerValue{1, static_cast<ULONG64>(r.Priority)});
        integers[4].AppendInteger(IntegerValue{0, r.RealUid});
        integers[5].AppendInteger(IntegerValue{1, static_cast<ULONG64>(r.StartTime)});
        integers[6].AppendInteger(IntegerValue{0, r.UserId});
        integers[7].AppendInteger(IntegerValue{0, r.LoginUid});
        integers[8].AppendInteger(IntegerValue{0, r.Capability});
        integers[9].AppendInteger(IntegerValue{0, r.Session});
        shield.AppendBoolean(r.Shield ? 1 : 0);
    }
    Process58EntitiesBuilder builder;
    builder.Begin(kRecords, 1);
    const USHORT stringIds[] = {0, 6, 8, 13};
    const USHORT integerIds[] = {1, 2, 3, 4, 5, 7, 9, 11, 12, 14};
    for (int i = 0; i < 4; ++i) {
        builder.SetField(stringIds[i], &strings[i], 0);
    }
    for (int i = 0; i < 10; ++i) {
        builder.SetField(integerIds[i], &integers[i], 0);
    }
    builder.SetField(10, &shield, 0);
    return builder.Finish();
}

const IEntityCollection &Collection()
{
    static const std::unique_ptr<IEntityCollection> collection = MakeCollection();
    return *collection;
}

void BM_ProcessHash(benchmark::State &state)
{
    const IEntityCollection &collection = Collection();
    ByteVector hash = MakeByteVector();
    for (auto _ : state) {
        if (collection.ComputeHash(hash) != STATUS_SUCCESS) {
            state.SkipWithError("hash failed");
            break;
        }
        benchmark::DoNotOptimize(hash.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_ProcessHash)->Unit(benchmark::kMillisecond);

// The kind's bytes written by hand from the plain structs into one buffer
// (kept from run to run, so it never grows again), then hashed.
void BM_BareSerializeAndMurmur(benchmark::State &state)
{
    const std::vector<PlainProcess> &plain = Plain();
    std::vector<uint8_t> bytes;
    ULONG64 out[2];
    for (auto _ : state) {
        bytes.clear();
        auto u32 = [&](uint32_t v) {
            const uint32_t big = __builtin_bswap32(v);
            const auto *at = reinterpret_cast<const uint8_t *>(&big);
            bytes.insert(bytes.end(), at, at + 4);
        };
        auto u64 = [&](uint64_t v) {
            const uint64_t big = __builtin_bswap64(v);
            const auto *at = reinterpret_cast<const uint8_t *>(&big);
            bytes.insert(bytes.end(), at, at + 8);
        };
        auto number = [&](uint64_t v) { u32(1), u64(v); };
        auto text = [&](const std::string &v) {
            u32(1);
            u64(v.size());
            for (char c : v) {
                bytes.push_back(0);
                bytes.push_back(static_cast<uint8_t>(c));
            }
        };
        bytes.push_back(0);
        bytes.push_back(11);
        for (const PlainProcess &r : plain) {
            u32(1), u32(2) /* State */, number(0) /* ErrorField */, u32(0) /* ErrorCode */;
            text(r.CommandLine), number(static_cast<uint64_t>(r.ExecTime)), number(r.Pid), number(r.ParentPid);
            number(static_cast<uint64_t>(r.Priority)), number(r.RealUid), text(r.SchedulingClass);
            number(static_cast<uint64_t>(r.StartTime)), text(r.Tty), number(r.UserId);
            u32(1), bytes.push_back(r.Shield ? 1 : 0);
            number(r.LoginUid), number(r.Capability), text(r.Label), number(r.Session);
        }
        MurmurHash3_x64_128(bytes.data(), static_cast<int>(bytes.size()), ENTITY_HASH_SEED, out);
        benchmark::DoNotOptimize(out);
    }
    // The same bytes as the kind's: the same hash.
    ByteVector hash = MakeByteVector();
    if (Collection().ComputeHash(hash) != STATUS_SUCCESS || std::memcmp(hash.data(), out, 16) != 0) {
        state.SkipWithError("the hand-written serialisation differs");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_BareSerializeAndMurmur)->Unit(benchmark::kMillisecond);

void BM_ProcessJson(benchmark::State &state)
{
    const IEntityCollection &collection = Collection();
    CountingBuffer sink;
    std::ostream out(&sink);
    for (auto _ : state) {
        collection.WriteJson(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
    state.counters["bytes/run"] = static_cast<double>(sink.Count) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ProcessJson)->Unit(benchmark::kMillisecond);

void BM_ProcessContextCollections(benchmark::State &state)
{
    InitializeContextCollections();
    qv::testing::ProgramContext program(
        {CLID_ContextCollectionFormatFactory, CLID_CcPopulateCollection, CLID_VciEntityKinds});
    void *object = nullptr;
    if (!NT_SUCCESS(program.Status()) || !NT_SUCCESS(program.Create(CLID_VciEntityKinds, IID_IObject, &object))) {
        state.SkipWithError("no component model");
        return;
    }
    auto *component = static_cast<IObject *>(object);
    const IEntityCollection &collection = Collection();
    std::vector<ContextCollectionEntry> entries;
    for (auto _ : state) {
        if (collection.ToContextCollection(component, 63424, entries) != STATUS_SUCCESS || entries.size() != kRecords) {
            state.SkipWithError("conversion failed");
            break;
        }
        entries.clear();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
    component->Release();
}
BENCHMARK(BM_ProcessContextCollections)->Unit(benchmark::kMillisecond);

} // namespace
