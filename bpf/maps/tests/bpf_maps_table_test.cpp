// Map access over the embedded object through the skeleton SkeletonCreate
// builds, opened and loaded with the loader's inner-map templates; its
// programs stay unloaded, these tests are about the maps.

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
#include "bpf/skeleton/skeleton.h"
#include "runtime/testing/trace_capture.h"

namespace {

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
        ASSERT_EQ(SkeletonCreate(&m_Record), 0);
        ASSERT_EQ(bpf_object__open_skeleton(m_Record.skeleton, nullptr), 0);
        bpf_program *program = nullptr;
        bpf_object__for_each_program(program, m_Record.obj) { bpf_program__set_autoload(program, false); }
        m_QueueTemplate = bpf_map_create(BPF_MAP_TYPE_QUEUE, "slab_q_0", 0, sizeof(__u32), 8, nullptr);
        m_RingTemplate = bpf_map_create(BPF_MAP_TYPE_RINGBUF, "rb_0", 0, 0, 256 * 1024, nullptr);
        if (m_QueueTemplate == -EPERM || m_RingTemplate == -EPERM) {
            GTEST_SKIP() << "the kernel refuses BPF maps here (EPERM)";
        }
        ASSERT_GE(m_QueueTemplate, 0);
        ASSERT_GE(m_RingTemplate, 0);
        ASSERT_EQ(bpf_map__set_inner_map_fd(m_Record.maps.alloc_per_cpu_queues, m_QueueTemplate), 0);
        ASSERT_EQ(bpf_map__set_inner_map_fd(m_Record.maps.ringbuf_array, m_RingTemplate), 0);
        ASSERT_EQ(bpf_object__load_skeleton(m_Record.skeleton), 0);
        m_Maps.SetSkeleton(m_Record.skeleton);
    }
    void TearDown() override
    {
        m_Maps.SetSkeleton(nullptr);
        if (m_Record.skeleton != nullptr) {
            bpf_object__destroy_skeleton(m_Record.skeleton);
        }
        for (int fd : {m_QueueTemplate, m_RingTemplate}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    bpf_map *Map(const char *name) { return bpf_object__find_map_by_name(m_Record.obj, name); }

    sarnel_bpf m_Record{};
    int m_QueueTemplate = -1;
    int m_RingTemplate = -1;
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

    // 872 is the last map, .kconfig; 880 and 4 name none.
    EXPECT_EQ(m_Maps.GetMapIdByName("sarnel_.kconfig", &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 872u);
    ULONG key = 0;
    std::vector<UCHAR> value(64);
    const ULONG kconfigSize = bpf_map__value_size(Map("sarnel_.kconfig"));
    ASSERT_LE(kconfigSize, value.size());
    EXPECT_EQ(m_Maps.LookupElement(872, &key, 4, value.data(), kconfigSize), STATUS_SUCCESS);
    EXPECT_EQ(m_Maps.LookupElement(880, &key, 4, value.data(), kconfigSize), STATUS_INVALID_HANDLE);
    EXPECT_EQ(m_Maps.LookupElement(4, &key, 4, value.data(), 4), STATUS_INVALID_HANDLE);
    EXPECT_EQ(m_Maps.ClearMap(880), STATUS_NOT_FOUND);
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
    const int fd = bpf_map__fd(Map("time_bounding_map"));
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
