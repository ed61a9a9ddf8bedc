// Map access over the object's own map table (the contract's 105 maps and
// the section maps), loaded without the maps of maps, whose inner-map
// templates are the loader's work.

#include <gtest/gtest.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bpf/maps/bpf_maps.h"
#include "bpf/maps/testing/bpf_test_skeleton.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::BpfTestSkeleton;
using qv::testing::TestBpfMaps;

constexpr ULONG64 kContainerIdsMapId = 40;
constexpr ULONG64 kConsumerSeqnosId = 536;
constexpr ULONG64 kTimeBoundingMapId = 720;

class BpfMapsTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to create BPF maps";
        }
        ASSERT_EQ(m_Skeleton.Open(), 0) << QV_CONTRACT_MAPS_OBJECT;
        bpf_map *map = nullptr;
        bpf_object__for_each_map(map, m_Skeleton.Object())
        {
            const bpf_map_type type = bpf_map__type(map);
            if (type == BPF_MAP_TYPE_ARRAY_OF_MAPS || type == BPF_MAP_TYPE_HASH_OF_MAPS) {
                bpf_map__set_autocreate(map, false);
            }
        }
        const int err = m_Skeleton.Load();
        if (err == -EPERM) {
            GTEST_SKIP() << "the kernel refuses BPF maps here (EPERM)";
        }
        ASSERT_EQ(err, 0);
        m_Maps.SetSkeleton(m_Skeleton.Skeleton());
    }
    void TearDown() override { m_Maps.SetSkeleton(nullptr); }

    BpfTestSkeleton m_Skeleton{QV_CONTRACT_MAPS_OBJECT, "sarnel_bpf"};
    TestBpfMaps m_Maps;
};

TEST_F(BpfMapsTableTest, MapIdsOfTheTable)
{
    ULONG64 id = 1;
    EXPECT_EQ(m_Maps.GetMapIdByName("alloc_per_cpu_queues", &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(m_Maps.GetMapIdByName("excluded_upids", &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 392u);
    EXPECT_EQ(m_Maps.GetMapIdByName("pid_to_upid", &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 416u);
    EXPECT_EQ(m_Maps.GetMapIdByName("sarnel_b.rodata", &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 840u);
    EXPECT_EQ(m_Maps.GetMapIdByName("Excluded_upids", &id), STATUS_NOT_FOUND);
    EXPECT_EQ(m_Maps.GetMapIdByName("excluded_upids ", &id), STATUS_NOT_FOUND);

    // The last map answers, the id after it does not.
    const auto last = static_cast<ULONG64>(m_Skeleton.MapCount() - 1) * 8;
    ULONG key = 0;
    std::vector<UCHAR> value(65536);
    bpf_map *lastMap = m_Skeleton.Map(m_Skeleton.MapCount() == 110 ? "sarnel_.kconfig" : "sarnel_b.data");
    ASSERT_NE(lastMap, nullptr);
    EXPECT_EQ(m_Maps.LookupElement(last, &key, 4, value.data(), bpf_map__value_size(lastMap)), STATUS_SUCCESS);
    EXPECT_EQ(m_Maps.LookupElement(last + 8, &key, 4, value.data(), bpf_map__value_size(lastMap)),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(m_Maps.LookupElement(4, &key, 4, value.data(), 4), STATUS_INVALID_HANDLE);
    if (m_Skeleton.MapCount() != 110) {
        GTEST_SKIP() << "the object has " << m_Skeleton.MapCount() << " maps; id 872 needs its .kconfig map";
    }
    EXPECT_EQ(last, 872u);
    EXPECT_EQ(m_Maps.GetMapIdByName("sarnel_.kconfig", &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 872u);
}

TEST_F(BpfMapsTableTest, ExcludedUpidsRefuseASecondEntry)
{
    qv::testing::TraceCapture trace;
    EXPECT_EQ(m_Maps.AddExcludedUpid(0xFEED, 10), STATUS_SUCCESS);
    EXPECT_EQ(m_Maps.AddExcludedUpid(0xFEED, 11), STATUS_ALREADY_COMMITTED);
    EXPECT_TRUE(trace.Contains("excluded upids bpf map update failed: "));
    // User space may only write this map.
    ULONG64 upid = 0xFEED;
    LONG pid = 0;
    EXPECT_EQ(m_Maps.LookupElement(392, &upid, 8, &pid, 4), STATUS_INTERNAL_ERROR);
}

TEST_F(BpfMapsTableTest, PidsOfUpidOnAnEmptyTable)
{
    BpfPidVector pids{};
    EXPECT_EQ(m_Maps.GetPidsOfUpid(1, &pids), STATUS_SUCCESS);
    EXPECT_EQ(pids.Count, 0u);
    ULONG64 upid = 5;
    EXPECT_EQ(m_Maps.GetUpidOfPid(1, &upid), STATUS_NOT_FOUND);
    EXPECT_EQ(upid, 0u);
}

TEST_F(BpfMapsTableTest, BatchLookupCapsAtAThousand)
{
    const int fd = bpf_map__fd(m_Skeleton.Map("time_bounding_map"));
    for (ULONG i = 0; i < 2500; ++i) {
        UCHAR key[40] = {};
        memcpy(key, &i, 4);
        ULONG64 value = i;
        ASSERT_EQ(bpf_map_update_elem(fd, key, &value, BPF_ANY), 0);
    }
    std::set<ULONG> walked;
    auto record = [](void *context, ULONG64, const void *key) {
        ULONG k = 0;
        memcpy(&k, key, 4);
        static_cast<std::set<ULONG> *>(context)->insert(k);
        return STATUS_SUCCESS;
    };
    ASSERT_EQ(m_Maps.ForEachKey(kTimeBoundingMapId, 40, &walked, record), STATUS_SUCCESS);
    ASSERT_GT(walked.size(), 2000u);

    std::vector<UCHAR> keys(5000 * 40);
    std::vector<ULONG64> values(5000);
    ULONG position = 0;
    std::set<ULONG> batched;
    NTSTATUS status = STATUS_SUCCESS;
    int calls = 0;
    for (bool first = true;; first = false) {
        ULONG count = 0;
        status = m_Maps.BatchLookup(kTimeBoundingMapId, 40, 8, keys.data(), values.data(), 5000, &count, &position,
                                    first);
        ASSERT_TRUE(NT_SUCCESS(status));
        ASSERT_LE(count, 1000u);
        ++calls;
        for (ULONG i = 0; i < count; ++i) {
            ULONG k = 0;
            memcpy(&k, &keys[i * 40], 4);
            EXPECT_EQ(values[i], k);
            batched.insert(k);
        }
        if (status == STATUS_SUCCESS) {
            break;
        }
        EXPECT_EQ(static_cast<ULONG>(status), 0x105u);
        ASSERT_LT(calls, 10);
    }
    EXPECT_GE(calls, 3);
    EXPECT_EQ(batched, walked);
    EXPECT_EQ(m_Maps.ClearMap(kTimeBoundingMapId), STATUS_SUCCESS);
    ULONG count = 9;
    EXPECT_EQ(m_Maps.BatchLookup(kTimeBoundingMapId, 40, 8, keys.data(), values.data(), 5000, &count, &position, true),
              STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
}

TEST_F(BpfMapsTableTest, OversizeWriteIntoAMappableMap)
{
    qv::testing::TraceCapture trace;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<UCHAR> data(page + 8, 0x11);
    EXPECT_EQ(m_Maps.WriteMmapableMap(kConsumerSeqnosId, data.data(), data.size()), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(trace.Contains("mmapped size for consumer_seqnos is not enough"));
    ULONG key = 0;
    ULONG64 value = 1;
    EXPECT_EQ(m_Maps.LookupElement(kConsumerSeqnosId, &key, 4, &value, 8), STATUS_SUCCESS);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(m_Maps.WriteMmapableMap(kConsumerSeqnosId, data.data(), 8), STATUS_SUCCESS);
    EXPECT_EQ(m_Maps.LookupElement(kConsumerSeqnosId, &key, 4, &value, 8), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x1111111111111111ull);
    // A map that is not memory-mappable.
    EXPECT_EQ(m_Maps.WriteMmapableMap(kContainerIdsMapId, data.data(), 8), STATUS_INTERNAL_ERROR);
    EXPECT_TRUE(trace.Contains("Map container_ids_map not MMapable"));
}

} // namespace
