// 60,000 Unix file-system records: the change hash (serialisation included)
// beside a bare MurmurHash3_x64_128 over the same serialised bytes and beside
// a hand-written serialisation plus that hash; the
// JSON-like text beside a bare snprintf writer of the same layout over plain
// structs; and the records as context collections.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "bench/counting_buffer.h"
#include "core/collections/cc_format_factory.h"
#include "core/testing/recording_bus.h"
#include "inventory/entities/entity_kinds.h"
#include "inventory/entities/unix_file_system_entity.h"
#include "runtime/tables/checksums.h"

namespace {

using namespace VCI;

constexpr size_t kRecords = 60000;

struct PlainRecord {
    std::string FilePath, Path, FileName, Type;
    unsigned long long Size, Gid, Uid;
    long long Atime, Mtime, Ctime;
    bool Bits[13];
};

std::vector<PlainRecord> MakePlain()
{
    std::vector<PlainRecord> records(kRecords);
    for (size_t i = 0; i < kRecords; ++i) {
        PlainRecord &r = records[i];
        r.Path = "/usr/lib/x86_64-linux-gnu/package" + std::to_string(i % 300);
        r.FileName = "libexample" + std::to_string(i) + ".so.1";
        r.FilePath = r.Path + "/" + r.FileName;
        r.Type = i % 10 == 0 ? "link" : "file";
        r.Size = 4096 + i * 17;
        r.Gid = 0;
        r.Uid = i % 3 == 0 ? 1000 : 0;
        r.Atime = 1700000000 + static_cast<long long>(i);
        r.Mtime = 1690000000 + static_cast<long long>(i);
        r.Ctime = 1690000500 + static_cast<long long>(i);
        for (int b = 0; b < 13; ++b) {
            r.Bits[b] = ((i >> b) & 1) != 0;
        }
    }
    return records;
}

const std::vector<PlainRecord> &Plain()
{
    static const std::vector<PlainRecord> records = MakePlain();
    return records;
}

VciWString Wide(const std::string &text) { return VciWString(std::u16string(text.begin(), text.end())); }

std::unique_ptr<IEntityCollection> MakeCollection()
{
    const std::vector<PlainRecord> &plain = Plain();
    Variable strings[4];
    Variable integers[6];
    Variable bits[13];
    for (Variable &v : strings) {
        v.SetType(VARIABLE_TYPE_STRING);
    }
    for (Variable &v : integers) {
        v.SetType(VARIABLE_TYPE_INTEGER);
    }
    for (Variable &v : bits) {
        v.SetType(VARIABLE_TYPE_BOOLEAN);
    }
    for (const PlainRecord &r : plain) {
        strings[0].AppendString(Wide(r.FilePath));
        strings[1].AppendString(Wide(r.Path));
        strings[2].AppendString(Wide(r.FileName));
        strings[3].AppendString(Wide(r.Type));
        integers[0].AppendInteger(IntegerValue{0, r.Size});
        integers[1].AppendInteger(IntegerValue{1, static_cast<ULONG64>(r.Atime)});
        integers[2].AppendInteger(IntegerValue{1, static_cast<ULONG64>(r.Mtime)});
        integers[3].AppendInteger(IntegerValue{1, static_cast<ULONG64>(r.Ctime)});
        integers[4].AppendInteger(IntegerValue{0, r.Gid});
        integers[5].AppendInteger(IntegerValue{0, r.Uid});
        for (int b = 0; b < 13; ++b) {
            bits[b].AppendBoolean(r.Bits[b] ? 1 : 0);
        }
    }
    UnixFileSystemEntityBuilder builder;
    builder.Begin(kRecords, 1);
    const USHORT stringOrdinals[] = {0, 1, 2, 18};
    const USHORT integerOrdinals[] = {4, 5, 7, 34, 19, 20};
    for (int i = 0; i < 4; ++i) {
        builder.SetField(stringOrdinals[i], &strings[i], 0);
    }
    for (int i = 0; i < 6; ++i) {
        builder.SetField(integerOrdinals[i], &integers[i], 0);
    }
    for (int b = 0; b < 13; ++b) {
        builder.SetField(static_cast<USHORT>(21 + b), &bits[b], 0);
    }
    return builder.Finish();
}

const IEntityCollection &Collection()
{
    static const std::unique_ptr<IEntityCollection> collection = MakeCollection();
    return *collection;
}

void BM_EntityHash(benchmark::State &state)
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
BENCHMARK(BM_EntityHash)->Unit(benchmark::kMillisecond);

void BM_BareMurmurOverSerialized(benchmark::State &state)
{
    HashWriter bytes;
    (void)static_cast<const UnixFileSystemEntity &>(Collection()).Serialize(bytes);
    ULONG64 out[2];
    for (auto _ : state) {
        MurmurHash3_x64_128(bytes.Data(), static_cast<int>(bytes.Size()), ENTITY_HASH_SEED, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
    state.counters["bytes"] = static_cast<double>(bytes.Size());
}
BENCHMARK(BM_BareMurmurOverSerialized)->Unit(benchmark::kMillisecond);

// The same bytes serialised by hand from the plain structs into one buffer
// (kept from run to run, so it never grows again), then hashed: the hash
// with its serialisation, without the kind template.
void BM_BareSerializeAndMurmur(benchmark::State &state)
{
    const std::vector<PlainRecord> &plain = Plain();
    std::vector<uint8_t> bytes;
    ULONG64 out[2];
    size_t size = 0;
    for (auto _ : state) {
        bytes.clear();
        auto u32 = [&](uint32_t v) {
            const uint32_t big = __builtin_bswap32(v);
            bytes.insert(bytes.end(), reinterpret_cast<const uint8_t *>(&big),
                         reinterpret_cast<const uint8_t *>(&big) + 4);
        };
        auto u64 = [&](uint64_t v) {
            const uint64_t big = __builtin_bswap64(v);
            bytes.insert(bytes.end(), reinterpret_cast<const uint8_t *>(&big),
                         reinterpret_cast<const uint8_t *>(&big) + 8);
        };
        auto text = [&](const std::string &v) {
            u32(1);
            u64(v.size());
            for (char c : v) {
                bytes.push_back(0);
                bytes.push_back(static_cast<uint8_t>(c));
            }
        };
        bytes.push_back(0);
        bytes.push_back(6);
        for (const PlainRecord &r : plain) {
            u32(1), u32(2);                                   // State
            u32(1), u64(0);                                   // ErrorField
            u32(0);                                           // ErrorCode
            text(r.FilePath), text(r.Path), text(r.FileName); // strings
            u32(1), u64(r.Size);
            u32(1), u64(static_cast<uint64_t>(r.Atime));
            u32(0); // CreateTime
            u32(1), u64(static_cast<uint64_t>(r.Mtime));
            text(r.Type);
            u32(1), u64(r.Gid);
            u32(1), u64(r.Uid);
            for (bool bit : r.Bits) {
                u32(1);
                bytes.push_back(bit ? 1 : 0);
            }
            u32(1), u64(static_cast<uint64_t>(r.Ctime));
        }
        MurmurHash3_x64_128(bytes.data(), static_cast<int>(bytes.size()), ENTITY_HASH_SEED, out);
        benchmark::DoNotOptimize(out);
        size = bytes.size();
    }
    // The same bytes as the kind's: the same hash.
    ByteVector hash = MakeByteVector();
    if (Collection().ComputeHash(hash) != STATUS_SUCCESS || std::memcmp(hash.data(), out, 16) != 0) {
        state.SkipWithError("the hand-written serialisation differs");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_BareSerializeAndMurmur)->Unit(benchmark::kMillisecond);

void BM_EntityJson(benchmark::State &state)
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
BENCHMARK(BM_EntityJson)->Unit(benchmark::kMillisecond);

// The same layout by snprintf, from structs whose strings are already UTF-8
// and need no escapes.
void BM_SnprintfJson(benchmark::State &state)
{
    static const char *const kBits[13] = {"IsSuid",      "IsSgid",     "Sticky",        "UserRead",  "UserWrite",
                                          "UserExec",    "GroupRead",  "GroupWrite",    "GroupExec", "OthersRead",
                                          "OthersWrite", "OthersExec", "HasExtendedACL"};
    const std::vector<PlainRecord> &plain = Plain();
    CountingBuffer sink;
    std::ostream out(&sink);
    char line[1024];
    for (auto _ : state) {
        out.write("[", 1);
        for (size_t i = 0; i < plain.size(); ++i) {
            const PlainRecord &r = plain[i];
            int n = snprintf(line, sizeof(line),
                             "%s\n   {\n      \"State\": { \"value\": \"COMPLETE\" },\n"
                             "      \"ErrorField\": { \"value\": 0 },\n      \"ErrorCode\": null,\n"
                             "      \"FilePath\": { \"value\": \"%s\" },\n      \"Path\": { \"value\": \"%s\" },\n"
                             "      \"FileName\": { \"value\": \"%s\" },\n      \"FileSize\": { \"value\": %llu },\n"
                             "      \"AccessTime\": { \"value\": %lld },\n      \"CreateTime\": null,\n"
                             "      \"ModifyTime\": { \"value\": %lld },\n      \"Type\": { \"value\": \"%s\" },\n"
                             "      \"GroupId\": { \"value\": %llu },\n      \"UserId\": { \"value\": %llu }",
                             i == 0 ? "" : ",", r.FilePath.c_str(), r.Path.c_str(), r.FileName.c_str(), r.Size, r.Atime,
                             r.Mtime, r.Type.c_str(), r.Gid, r.Uid);
            out.write(line, n);
            for (int b = 0; b < 13; ++b) {
                n = snprintf(line, sizeof(line), ",\n      \"%s\": { \"value\": %s }", kBits[b],
                             r.Bits[b] ? "true" : "false");
                out.write(line, n);
            }
            n = snprintf(line, sizeof(line), ",\n      \"ChangeTime\": { \"value\": %lld }\n   }", r.Ctime);
            out.write(line, n);
        }
        out.write("\n]", 2);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
    state.counters["bytes/run"] = static_cast<double>(sink.Count) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SnprintfJson)->Unit(benchmark::kMillisecond);

void BM_EntityContextCollections(benchmark::State &state)
{
    InitializeContextCollections();
    qv::testing::ProgramContext program(
        {CLID_ContextCollectionFormatFactory, CLID_CcPopulateCollection, CLID_VciEntityKinds});
    void *object = nullptr;
    IContextCollectionFormatFactory *factory = nullptr;
    if (!NT_SUCCESS(program.Status()) || !NT_SUCCESS(program.Create(CLID_VciEntityKinds, IID_IObject, &object)) ||
        !NT_SUCCESS(GetContextCollectionFormatFactory(program.Context(), &factory))) {
        state.SkipWithError("no component model");
        return;
    }
    auto *component = static_cast<IObject *>(object);
    const IEntityCollection &collection = Collection();
    std::vector<ContextCollectionEntry> entries;
    for (auto _ : state) {
        if (collection.ToContextCollection(component, 63424, entries) != STATUS_SUCCESS) {
            state.SkipWithError("conversion failed");
            break;
        }
        entries.clear();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
    component->Release();
    factory->Release();
}
BENCHMARK(BM_EntityContextCollections)->Unit(benchmark::kMillisecond);

} // namespace
