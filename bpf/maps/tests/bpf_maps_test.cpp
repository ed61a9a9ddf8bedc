#include <gtest/gtest.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bpf/dfa/default_dfa_filters.h"
#include "bpf/dfa/dfa_table_compiler.h"
#include "bpf/maps/bpf_maps.h"
#include "bpf/maps/testing/bpf_test_skeleton.h"
#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::BpfTestSkeleton;
using qv::testing::TestBpfMaps;

constexpr int kMapCount = 110;
constexpr ULONG64 kFillerId = 0;
constexpr ULONG64 kBatchHashId = 80;
constexpr ULONG64 kMmapArrayId = 88;
constexpr ULONG64 kReadonlyHashId = 96;
constexpr ULONG64 kLastMapId = 872;

const std::map<int, std::string> kSlots = {
    {10, "batch_hash"},     {11, "mmap_array"},  {12, "readonly_hash"},    {13, "test_dfa_meta"},
    {49, "excluded_upids"}, {52, "pid_to_upid"}, {74, "tpfb_generations"}, {109, "last_map"},
};

struct UpidEntry {
    ULONG64 Upid;
    ULONG64 Leader;
    ULONG64 Info;
};

// Map access with nothing open: every operation as for an invalid id.
TEST(BpfMapsNoObjectTest, OperationsWithoutAnObject)
{
    TestBpfMaps maps;
    ULONG key = 0;
    ULONG value = 0;
    ULONG count = 7;
    ULONG64 id = 5;
    ULONG64 position = 0;
    EXPECT_EQ(maps.LookupElement(kFillerId, &key, 4, &value, 4), STATUS_INVALID_HANDLE);
    EXPECT_EQ(maps.UpdateElement(kFillerId, &key, 4, &value, 4, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(maps.DeleteElement(kFillerId, &key, 4), STATUS_INVALID_HANDLE);
    EXPECT_EQ(maps.BatchLookup(kFillerId, 4, 4, &key, &value, 1, &count, &position, true), STATUS_INVALID_HANDLE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(maps.ClearMap(kFillerId), STATUS_NOT_FOUND);
    EXPECT_EQ(maps.GetMapIdByName("filler", &id), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(maps.GetMapIdByName("filler", nullptr), STATUS_INVALID_PARAMETER);
    const DefaultDfaFilter *filter = GetDefaultDfaFilterA() + 1;
    EXPECT_EQ(maps.UploadDfa("fs_delete_path_filter", filter->Blob, static_cast<LONG>(filter->BlobSize), 4096),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(maps.Reserved(), STATUS_NOT_IMPLEMENTED);
}

class BpfMapsKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to create BPF maps";
        }
        ASSERT_EQ(m_Skeleton.Open(), 0) << QV_MAPS_TEST_OBJECT;
        const int err = m_Skeleton.Load();
        if (err == -EPERM) {
            GTEST_SKIP() << "the kernel refuses BPF maps here (EPERM)";
        }
        ASSERT_EQ(err, 0);
        m_Maps.SetSkeleton(m_Skeleton.Skeleton());
    }
    void TearDown() override { m_Maps.SetSkeleton(nullptr); }

    int Fd(const char *name) { return bpf_map__fd(m_Skeleton.Map(name)); }

    void FillBatchHash(ULONG count)
    {
        for (ULONG key = 0; key < count; ++key) {
            ULONG64 value = ULONG64{key} * 3;
            ASSERT_EQ(bpf_map_update_elem(Fd("batch_hash"), &key, &value, BPF_ANY), 0);
        }
    }

    BpfTestSkeleton m_Skeleton{QV_MAPS_TEST_OBJECT, kMapCount, kSlots, "filler"};
    TestBpfMaps m_Maps;
};

// Ids that are not a multiple of eight, at the map count, or whose index
// would alias a small one when cut to 32 bits.
TEST_F(BpfMapsKernelTest, InvalidMapIdsAreRefused)
{
    for (ULONG64 id : {ULONG64{4}, ULONG64{880}, (ULONG64{1} << 35) + 8}) {
        ULONG key = 0;
        ULONG value = 0;
        ULONG count = 7;
        ULONG deleted = 7;
        ULONG64 position = 0;
        EXPECT_EQ(m_Maps.LookupElement(id, &key, 4, &value, 4), STATUS_INVALID_HANDLE) << id;
        EXPECT_EQ(m_Maps.UpdateElement(id, &key, 4, &value, 4, 0), STATUS_INVALID_HANDLE) << id;
        EXPECT_EQ(m_Maps.DeleteElement(id, &key, 4), STATUS_INVALID_HANDLE) << id;
        EXPECT_EQ(m_Maps.BatchLookup(id, 4, 4, &key, &value, 1, &count, &position, true), STATUS_INVALID_HANDLE);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(m_Maps.DeleteBatch(id, 4, &key, 1, &deleted), STATUS_INVALID_HANDLE);
        EXPECT_EQ(deleted, 0u);
        EXPECT_EQ(m_Maps.ForEachKey(id, 4, nullptr, [](void *, ULONG64, const void *) { return STATUS_SUCCESS; }),
                  STATUS_INVALID_HANDLE);
        EXPECT_EQ(m_Maps.ClearMap(id), STATUS_NOT_FOUND) << id;
    }
    // 872 is the last map.
    ULONG key = 0;
    ULONG64 value = 1;
    EXPECT_EQ(m_Maps.LookupElement(kLastMapId, &key, 4, &value, 8), STATUS_SUCCESS);
    EXPECT_EQ(value, 0u);
}

TEST_F(BpfMapsKernelTest, SizeChecksRefuseAndLog)
{
    qv::testing::TraceCapture trace;
    ULONG64 key = 0;
    ULONG64 value = 0;
    ULONG count = 0;
    ULONG64 position = 0;
    EXPECT_EQ(m_Maps.LookupElement(kBatchHashId, &key, 8, &value, 8), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("The key/value sizes (8 8) do not match the sizes of the map (4 8)"));
    EXPECT_EQ(m_Maps.UpdateElement(kBatchHashId, &key, 4, &value, 4, 0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("The key/value sizes (4 4) do not match the sizes of the map (4 8)"));
    EXPECT_EQ(m_Maps.BatchLookup(kBatchHashId, 4, 16, &key, &value, 1, &count, &position, true),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Maps.DeleteElement(kBatchHashId, &key, 2), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("The key size (2) does not match the size of the map (4)"));
    EXPECT_EQ(m_Maps.DeleteBatch(kBatchHashId, 8, &key, 1, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Maps.ForEachKey(kBatchHashId, 8, nullptr, [](void *, ULONG64, const void *) { return STATUS_SUCCESS; }),
              STATUS_INVALID_PARAMETER);
}

TEST_F(BpfMapsKernelTest, ElementOperationsAnswerWithTheirStatuses)
{
    qv::testing::TraceCapture trace;
    ULONG key = 5;
    ULONG64 value = 0;
    EXPECT_EQ(m_Maps.LookupElement(kBatchHashId, &key, 4, &value, 8), STATUS_NOT_FOUND);
    EXPECT_EQ(m_Maps.DeleteElement(kBatchHashId, &key, 4), STATUS_NOT_FOUND);
    value = 11;
    EXPECT_EQ(m_Maps.UpdateElement(kBatchHashId, &key, 4, &value, 8, BPF_EXIST), STATUS_NOT_FOUND);
    EXPECT_EQ(m_Maps.UpdateElement(kBatchHashId, &key, 4, &value, 8, BPF_NOEXIST), STATUS_SUCCESS);
    ULONG64 other = 12;
    EXPECT_EQ(m_Maps.UpdateElement(kBatchHashId, &key, 4, &other, 8, BPF_NOEXIST), STATUS_ALREADY_COMMITTED);
    ULONG64 read = 0;
    EXPECT_EQ(m_Maps.LookupElement(kBatchHashId, &key, 4, &read, 8), STATUS_SUCCESS);
    EXPECT_EQ(read, 11u);
    EXPECT_EQ(m_Maps.DeleteElement(kBatchHashId, &key, 4), STATUS_SUCCESS);
    // Missing keys answer without a message.
    EXPECT_EQ(trace.Text(), "");
    // User space may not delete from a read-only map.
    EXPECT_EQ(m_Maps.DeleteElement(kReadonlyHashId, &key, 4), STATUS_PRIVILEGE_NOT_HELD);
    // An array refuses deletion with EINVAL: an internal error, logged.
    key = 0;
    EXPECT_EQ(m_Maps.DeleteElement(kFillerId, &key, 4), STATUS_INTERNAL_ERROR);
    EXPECT_TRUE(trace.Contains("map delete failed, err: ERRNO=22"));
    // Beyond an array's end.
    key = 100;
    ULONG64 big = 0;
    EXPECT_EQ(m_Maps.UpdateElement(kMmapArrayId, &key, 4, &big, 8, 0), STATUS_INTERNAL_ERROR);
    EXPECT_TRUE(trace.Contains("map update failed, err: ERRNO=7"));
}

TEST_F(BpfMapsKernelTest, ExcludedUpidKeepsTheFirstPid)
{
    qv::testing::TraceCapture trace;
    EXPECT_EQ(m_Maps.AddExcludedUpid(0x1234, 77), STATUS_SUCCESS);
    EXPECT_EQ(m_Maps.AddExcludedUpid(0x1234, 78), STATUS_ALREADY_COMMITTED);
    EXPECT_TRUE(trace.Contains("excluded upids bpf map update failed"));
    ULONG64 upid = 0x1234;
    LONG pid = 0;
    ASSERT_EQ(bpf_map_lookup_elem(Fd("excluded_upids"), &upid, &pid), 0);
    EXPECT_EQ(pid, 77);
}

// The programs cache each task's verdict: an entry added advances the
// exclusion generation so they take it again; a refused one changes nothing.
TEST_F(BpfMapsKernelTest, ExcludedUpidAdvancesTheExclusionGenerationOnlyWhenAdded)
{
    const auto generation = [&](ULONG cell) {
        ULONG64 value = ~0ull;
        EXPECT_EQ(bpf_map_lookup_elem(Fd("tpfb_generations"), &cell, &value), 0);
        return value;
    };
    ASSERT_EQ(generation(BPF_GENERATION_EXCLUSION), 0u);
    EXPECT_EQ(m_Maps.AddExcludedUpid(0x5678, 90), STATUS_SUCCESS);
    EXPECT_EQ(generation(BPF_GENERATION_EXCLUSION), 1u);
    EXPECT_EQ(m_Maps.AddExcludedUpid(0x5679, 91), STATUS_SUCCESS);
    EXPECT_EQ(generation(BPF_GENERATION_EXCLUSION), 2u);
    EXPECT_EQ(m_Maps.AddExcludedUpid(0x5678, 92), STATUS_ALREADY_COMMITTED);
    EXPECT_EQ(generation(BPF_GENERATION_EXCLUSION), 2u);
    EXPECT_EQ(generation(BPF_GENERATION_WRITTEN), 0u);
    EXPECT_EQ(m_Maps.AdvanceGeneration(BPF_GENERATION_WRITTEN), STATUS_SUCCESS);
    EXPECT_EQ(generation(BPF_GENERATION_WRITTEN), 1u);
    EXPECT_EQ(generation(BPF_GENERATION_EXCLUSION), 2u);
    qv::testing::TraceCapture trace;
    EXPECT_NE(m_Maps.AdvanceGeneration(2), STATUS_SUCCESS) << "beyond the array";
    EXPECT_TRUE(trace.Contains("bpf generation 2 advance failed"));
}

TEST_F(BpfMapsKernelTest, MapIdsByName)
{
    ULONG64 id = 0;
    EXPECT_EQ(m_Maps.GetMapIdByName("excluded_upids", &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 392u);
    EXPECT_EQ(m_Maps.GetMapIdByName("pid_to_upid", &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 416u);
    EXPECT_EQ(m_Maps.GetMapIdByName("last_map", &id), STATUS_SUCCESS);
    EXPECT_EQ(id, kLastMapId);
    // The first slot holding a name wins: the filler fills many.
    EXPECT_EQ(m_Maps.GetMapIdByName("filler", &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(m_Maps.GetMapIdByName("Excluded_upids", &id), STATUS_NOT_FOUND);
    EXPECT_EQ(m_Maps.GetMapIdByName("excluded_upids", nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(BpfMapsKernelTest, BatchLookupReadsAtMostAThousandPerCall)
{
    FillBatchHash(2500);
    std::vector<ULONG> keys(5000);
    std::vector<ULONG64> values(5000);
    ULONG position = 0;
    std::set<ULONG> seen;
    std::vector<NTSTATUS> statuses;
    for (bool first = true; statuses.empty() || statuses.back() != STATUS_SUCCESS; first = false) {
        ULONG count = 0;
        const NTSTATUS status = m_Maps.BatchLookup(kBatchHashId, 4, 8, keys.data(), values.data(), 5000, &count,
                                                   &position, first);
        ASSERT_TRUE(NT_SUCCESS(status)) << std::hex << status;
        ASSERT_LE(count, 1000u);
        for (ULONG i = 0; i < count; ++i) {
            EXPECT_EQ(values[i], ULONG64{keys[i]} * 3);
            seen.insert(keys[i]);
        }
        statuses.push_back(status);
        if (status == STATUS_SUCCESS) {
            EXPECT_GT(count, 0u) << "the call that reaches the end carries the last elements";
        }
        ASSERT_LT(statuses.size(), 10u);
    }
    EXPECT_EQ(seen.size(), 2500u);
    ASSERT_GE(statuses.size(), 3u);
    for (size_t i = 0; i + 1 < statuses.size(); ++i) {
        EXPECT_EQ(static_cast<ULONG>(statuses[i]), 0x105u);
    }
}

TEST_F(BpfMapsKernelTest, BatchLookupOfAnEmptyMapEndsAtOnce)
{
    ULONG keys[4];
    ULONG64 values[4];
    ULONG position = 0;
    ULONG count = 9;
    EXPECT_EQ(m_Maps.BatchLookup(kBatchHashId, 4, 8, keys, values, 4, &count, &position, true), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
}

TEST_F(BpfMapsKernelTest, PidsOfUpidAndUpidOfPid)
{
    qv::testing::PoolCounters pool;
    // 2300 threads, every seventh of process 0xABC.
    std::set<LONG> expected;
    for (LONG pid = 1; pid <= 2300; ++pid) {
        UpidEntry entry{pid % 7 == 0 ? 0xABCull : 0x1000ull + static_cast<ULONG64>(pid), 0, 0};
        ASSERT_EQ(bpf_map_update_elem(Fd("pid_to_upid"), &pid, &entry, BPF_ANY), 0);
        if (pid % 7 == 0) {
            expected.insert(pid);
        }
    }
    BpfPidVector pids{};
    EXPECT_EQ(m_Maps.GetPidsOfUpid(0xABC, &pids), STATUS_SUCCESS);
    EXPECT_EQ(std::set<LONG>(pids.Pids, pids.Pids + pids.Count), expected);
    EXPECT_EQ(pids.Count, expected.size());
    EXPECT_GE(pids.Capacity, pids.Count);
    BpfPidVectorFree(&pids);
    EXPECT_EQ(pool.Objects(QV_TAG_BPF_PID_VECTOR), 0);

    ULONG64 upid = 1;
    EXPECT_EQ(m_Maps.GetUpidOfPid(14, &upid), STATUS_SUCCESS);
    EXPECT_EQ(upid, 0xABCu);
    EXPECT_EQ(m_Maps.GetUpidOfPid(15, &upid), STATUS_SUCCESS);
    EXPECT_EQ(upid, 0x1000u + 15);
    EXPECT_EQ(m_Maps.GetUpidOfPid(99999, &upid), STATUS_NOT_FOUND);
    EXPECT_EQ(upid, 0u);
}

TEST_F(BpfMapsKernelTest, DeleteBatchCountsWhatTheKernelHandled)
{
    qv::testing::TraceCapture trace;
    FillBatchHash(10);
    ULONG keys[] = {1, 2, 3};
    ULONG deleted = 9;
    EXPECT_EQ(m_Maps.DeleteBatch(kBatchHashId, 4, keys, 3, &deleted), STATUS_SUCCESS);
    EXPECT_EQ(deleted, 3u);
    // Key 2 is gone: the kernel stops there.
    ULONG again[] = {4, 2, 5};
    EXPECT_EQ(m_Maps.DeleteBatch(kBatchHashId, 4, again, 3, &deleted), STATUS_NOT_FOUND);
    EXPECT_EQ(deleted, 1u);
    EXPECT_TRUE(trace.Contains("Map delete batch error: ERRNO=2"));
    EXPECT_EQ(m_Maps.DeleteBatch(kBatchHashId, 4, keys + 0, 0, nullptr), STATUS_SUCCESS);
}

struct WalkRecord {
    std::vector<ULONG> Keys;
    size_t StopAfter = 0;
};

NTSTATUS RecordKey(void *context, ULONG64 mapId, const void *key)
{
    auto *record = static_cast<WalkRecord *>(context);
    EXPECT_EQ(mapId, kBatchHashId);
    ULONG k = 0;
    memcpy(&k, key, 4);
    record->Keys.push_back(k);
    return record->Keys.size() == record->StopAfter ? STATUS_INVALID_HANDLE : STATUS_SUCCESS;
}

TEST_F(BpfMapsKernelTest, ForEachKeyVisitsEveryKeyOrStops)
{
    qv::testing::PoolCounters pool;
    WalkRecord empty;
    EXPECT_EQ(m_Maps.ForEachKey(kBatchHashId, 4, &empty, RecordKey), STATUS_SUCCESS);
    EXPECT_TRUE(empty.Keys.empty());
    FillBatchHash(300);
    WalkRecord all;
    EXPECT_EQ(m_Maps.ForEachKey(kBatchHashId, 4, &all, RecordKey), STATUS_SUCCESS);
    EXPECT_EQ(std::set<ULONG>(all.Keys.begin(), all.Keys.end()).size(), 300u);
    WalkRecord stopped;
    stopped.StopAfter = 10;
    EXPECT_EQ(m_Maps.ForEachKey(kBatchHashId, 4, &stopped, RecordKey), STATUS_INVALID_HANDLE);
    EXPECT_EQ(stopped.Keys.size(), 10u);
    EXPECT_EQ(pool.Objects(QV_TAG_BPF_SCRATCH_KEY), 0);
}

TEST_F(BpfMapsKernelTest, ClearMapEmptiesAHashAndReportsAnArray)
{
    qv::testing::PoolCounters pool;
    qv::testing::TraceCapture trace;
    FillBatchHash(3000);
    EXPECT_EQ(m_Maps.ClearMap(kBatchHashId), STATUS_SUCCESS);
    ULONG key = 0;
    EXPECT_EQ(bpf_map_get_next_key(Fd("batch_hash"), nullptr, &key), -ENOENT);
    EXPECT_EQ(m_Maps.ClearMap(kBatchHashId), STATUS_SUCCESS);
    // Array elements cannot be deleted.
    EXPECT_EQ(m_Maps.ClearMap(kFillerId), STATUS_INTERNAL_ERROR);
    EXPECT_TRUE(trace.Contains("Delete map elem by key failed, error: ERRNO=22"));
    EXPECT_EQ(pool.Objects(QV_TAG_BPF_SCRATCH_KEY), 0);
}

std::vector<ULONG64> ReadArray(int fd, ULONG entries)
{
    std::vector<ULONG64> values(entries);
    for (ULONG i = 0; i < entries; ++i) {
        EXPECT_EQ(bpf_map_lookup_elem(fd, &i, &values[i]), 0);
    }
    return values;
}

TEST_F(BpfMapsKernelTest, WriteMmapableMapCopiesOrRefuses)
{
    qv::testing::TraceCapture trace;
    const int fd = Fd("mmap_array");
    std::vector<ULONG64> data(3);
    data = {7, 8, 9};
    EXPECT_EQ(m_Maps.WriteMmapableMap(kMmapArrayId, data.data(), 24), STATUS_SUCCESS);
    std::vector<ULONG64> read = ReadArray(fd, 100);
    EXPECT_EQ(read[0], 7u);
    EXPECT_EQ(read[2], 9u);
    EXPECT_EQ(read[3], 0u);
    // Nothing written for a size of 0.
    EXPECT_EQ(m_Maps.WriteMmapableMap(kMmapArrayId, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(ReadArray(fd, 100), read);
    // 100 x 8 bytes round up to one page; a page and a byte does not fit.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<UCHAR> large(page + 1, 0xEE);
    EXPECT_EQ(m_Maps.WriteMmapableMap(kMmapArrayId, large.data(), page + 1), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(trace.Contains("mmapped size for mmap_array is not enough " + std::to_string(page) + "/" +
                               std::to_string(page + 1)));
    EXPECT_EQ(ReadArray(fd, 100), read);
    // A whole page fits: bytes past the array's 800 land in its page slack.
    EXPECT_EQ(m_Maps.WriteMmapableMap(kMmapArrayId, large.data(), page), STATUS_SUCCESS);
    EXPECT_EQ(ReadArray(fd, 100)[99], 0xEEEEEEEEEEEEEEEEull);

    trace.Clear();
    EXPECT_EQ(m_Maps.WriteMmapableMap(kBatchHashId, data.data(), 8), STATUS_INTERNAL_ERROR);
    EXPECT_TRUE(trace.Contains("Map batch_hash not MMapable"));
    EXPECT_TRUE(trace.Contains("mmap BPF map batch_hash failed"));
    EXPECT_EQ(m_Maps.WriteMmapableMap(12, data.data(), 8), STATUS_INVALID_HANDLE);
    EXPECT_TRUE(trace.Contains("Get map by ID 12 failed!"));
}

TEST_F(BpfMapsKernelTest, MmapWholeMapGivesALiveMapping)
{
    BpfMapMapping mapping{0, nullptr};
    ASSERT_EQ(MmapWholeMap(m_Skeleton.Map("mmap_array"), PROT_READ | PROT_WRITE, &mapping), STATUS_SUCCESS);
    EXPECT_EQ(mapping.Length, static_cast<ULONG64>(sysconf(_SC_PAGESIZE)));
    static_cast<ULONG64 *>(mapping.Address)[5] = 0x5555;
    EXPECT_EQ(ReadArray(Fd("mmap_array"), 6)[5], 0x5555u);
    munmap(mapping.Address, mapping.Length);

    BpfMapMapping none{0, nullptr};
    EXPECT_EQ(MmapWholeMap(m_Skeleton.Map("batch_hash"), PROT_READ, &none), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(none.Address, nullptr);
}

TEST_F(BpfMapsKernelTest, FindMapByNameFormat)
{
    qv::testing::TraceCapture trace;
    EXPECT_EQ(FindMapByNameFormat(m_Skeleton.Object(), "%s_dfa_%s", "test", "meta"), m_Skeleton.Map("test_dfa_meta"));
    EXPECT_EQ(FindMapByNameFormat(m_Skeleton.Object(), "%s_dfa_graph", "nothing"), nullptr);
    EXPECT_EQ(trace.Text(), "");
    const std::string longName(300, 'x');
    EXPECT_EQ(FindMapByNameFormat(m_Skeleton.Object(), "%s_dfa_meta", longName.c_str()), nullptr);
    EXPECT_TRUE(trace.Contains("Map name truncated with name format \"%s_dfa_meta\""));
}

ULONG64 *MapWhole(bpf_map *map, BpfMapMapping *mapping)
{
    EXPECT_EQ(MmapWholeMap(map, PROT_READ, mapping), STATUS_SUCCESS);
    return static_cast<ULONG64 *>(mapping->Address);
}

TEST_F(BpfMapsKernelTest, UploadDfaWritesBothTables)
{
    qv::testing::PoolCounters pool;
    const DefaultDfaFilter *mkdir = GetDefaultDfaFilterA() + 2;
    ASSERT_STREQ(mkdir->Name, "fs_mkdir_path_filter");
    ASSERT_EQ(m_Maps.UploadDfa("test", mkdir->Blob, static_cast<LONG>(mkdir->BlobSize), 4096), STATUS_SUCCESS);
    DfaTableCompiler compiler;
    ASSERT_EQ(compiler.Compile(mkdir->Blob, mkdir->BlobSize, 4096), STATUS_SUCCESS);
    BpfMapMapping meta{};
    BpfMapMapping graph{};
    const void *metaBytes = MapWhole(m_Skeleton.Map("test_dfa_meta"), &meta);
    const void *graphBytes = MapWhole(m_Skeleton.Map("test_dfa_graph"), &graph);
    EXPECT_EQ(memcmp(metaBytes, compiler.Accept(), 4096), 0);
    EXPECT_EQ(memcmp(graphBytes, compiler.Next(), 4096 * 512), 0);
    munmap(meta.Address, meta.Length);
    munmap(graph.Address, graph.Length);
    compiler.Free();
    EXPECT_EQ(pool.Objects(QV_TAG_DFA_TABLES), 0);
}

TEST_F(BpfMapsKernelTest, UploadDfaFailuresLeaveTheMetaTable)
{
    qv::testing::PoolCounters pool;
    const DefaultDfaFilter *mkdir = GetDefaultDfaFilterA() + 2;
    const DefaultDfaFilter *all = GetDefaultDfaFilterA() + 1;
    const auto size = static_cast<LONG>(mkdir->BlobSize);
    // The meta table as an earlier upload left it.
    std::vector<UCHAR> earlier(4096, 0);
    earlier[1] = 1;
    earlier[7] = 1;
    ASSERT_EQ(CopyIntoMmapableMap(m_Skeleton.Map("broken_dfa_meta"), earlier.data(), earlier.size()), STATUS_SUCCESS);
    ASSERT_EQ(CopyIntoMmapableMap(m_Skeleton.Map("lonely_dfa_meta"), earlier.data(), earlier.size()), STATUS_SUCCESS);
    auto metaOf = [&](const char *name) {
        BpfMapMapping mapping{};
        const auto *bytes = reinterpret_cast<const UCHAR *>(MapWhole(m_Skeleton.Map(name), &mapping));
        std::vector<UCHAR> copy(bytes, bytes + 4096);
        munmap(mapping.Address, mapping.Length);
        return copy;
    };
    // No graph map: nothing written.
    EXPECT_EQ(m_Maps.UploadDfa("lonely", all->Blob, static_cast<LONG>(all->BlobSize), 4096), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(metaOf("lonely_dfa_meta"), earlier);
    EXPECT_EQ(m_Maps.UploadDfa("absent", all->Blob, static_cast<LONG>(all->BlobSize), 4096), STATUS_UNSUCCESSFUL);
    // A graph map too small for the graph: the new acceptance table (state 1
    // accepting everything) must not stay beside the old transitions.
    EXPECT_EQ(m_Maps.UploadDfa("broken", all->Blob, static_cast<LONG>(all->BlobSize), 4096),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(metaOf("broken_dfa_meta"), earlier);
    // A blob the compiler refuses, and a negative size.
    std::vector<UCHAR> bad(mkdir->Blob, mkdir->Blob + mkdir->BlobSize);
    bad[0] = 9;
    EXPECT_EQ(m_Maps.UploadDfa("broken", bad.data(), size, 4096), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(m_Maps.UploadDfa("broken", mkdir->Blob, -1, 4096), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(metaOf("broken_dfa_meta"), earlier);
    // A meta map smaller than the capacity asked for.
    EXPECT_EQ(m_Maps.UploadDfa("test", mkdir->Blob, size, 8192), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(pool.Objects(QV_TAG_DFA_TABLES), 0);
}

// Between open and load the handles exist but the maps do not.
TEST(BpfMapsLifecycleTest, OpenedButNotLoaded)
{
    BpfTestSkeleton skeleton(QV_MAPS_TEST_OBJECT, kMapCount, kSlots, "filler");
    ASSERT_EQ(skeleton.Open(), 0);
    TestBpfMaps maps;
    maps.SetSkeleton(skeleton.Skeleton());
    ULONG key = 0;
    ULONG64 value = 0;
    ULONG64 id = 0;
    EXPECT_EQ(maps.LookupElement(kBatchHashId, &key, 4, &value, 8), STATUS_INVALID_HANDLE);
    EXPECT_EQ(maps.UpdateElement(kBatchHashId, &key, 4, &value, 8, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(maps.WriteMmapableMap(kMmapArrayId, &value, 8), STATUS_INVALID_HANDLE);
    EXPECT_EQ(maps.ClearMap(kBatchHashId), STATUS_SUCCESS);
    EXPECT_EQ(maps.GetMapIdByName("pid_to_upid", &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 416u);
    EXPECT_EQ(CopyIntoMmapableMap(skeleton.Map("mmap_array"), &value, 8), STATUS_INVALID_HANDLE);
    BpfMapMapping mapping{};
    EXPECT_EQ(MmapWholeMap(skeleton.Map("mmap_array"), PROT_READ, &mapping), STATUS_INVALID_HANDLE);
    maps.SetSkeleton(nullptr);
    EXPECT_EQ(maps.ClearMap(kBatchHashId), STATUS_NOT_FOUND);
}

} // namespace
