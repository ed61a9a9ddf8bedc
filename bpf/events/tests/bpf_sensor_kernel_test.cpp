// As root, on this kernel: BpfSensor on a test bus with the real loader runs
// the whole start (rings, poll threads, libbpf log) and brings the process
// rundown's RUNDOWN_TGID records through the rings and the dispatcher; and
// the loss accounting over the producer test object: every record produced
// is received, dropped or rate-limited by the programs, or counted in the
// loader telemetry's "UM Messages Dropped", exactly.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "bpf/counters/bpf_loader_telemetry.h"
#include "bpf/events/testing/sensor_kernel_harness.h"
#include "bpf/events/testing/sensor_test_bus.h"
#include "bpf/iterators/bpf_iterator.h"
#include "bpf/loader/bpf_loader.h"
#include "bpf/rings/ring_poller.h"
#include "bpf/rings/testing/ring_test_object.h"
#include "bpf/skeleton/skeleton.h"
#include "core/testing/bus_test_fixture.h"
#include "core/testing/manifest_bus.h"
#include "core/work_queue_components.h"
#include "runtime/host/host_facts.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/thread_groups.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

std::string RealSource()
{
    return "module \"sarnel-sensor\" version \"\" kind 1 flags 0 { class 0x3EC class 0x3F9 class 0x431 class 0x47A "
           "class 0x480 class 0x7E000001 class 0x7E000004 }\n"
           "field 7 Count type 3 wire 0\n"
           "event 0x30800E1A BpfProgramsLoaded { }\n" +
           Filter("F") + Receiver("R") +
           "source 0x480\n"
           "route BpfProgramsLoaded { node F { yes { now R } } }\n";
}

std::mutex g_RundownLock;
std::vector<ULONG> g_RundownTgids;

NTSTATUS RecordRundown(IBpfDecoderContext *, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    if (payloadSize < sizeof(sarnel_msg_rundown_tgid_t) - sizeof(sarnel_msg_header_t)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    sarnel_msg_rundown_tgid_t record{};
    memcpy(reinterpret_cast<UCHAR *>(&record) + sizeof(sarnel_msg_header_t), payload,
           sizeof(record) - sizeof(sarnel_msg_header_t));
    std::lock_guard lock(g_RundownLock);
    g_RundownTgids.push_back(record.tgid);
    return STATUS_SUCCESS;
}

TEST(BpfSensorKernelTest, StartOnATestBusLoadsAndBringsTheRundownThroughTheDispatcher)
{
    if (const char *why = SensorKernelSkipReason()) {
        GTEST_SKIP() << why;
    }
    TempRoot root;
    {
        std::lock_guard lock(g_RundownLock);
        g_RundownTgids.clear();
    }
    TraceCapture trace(TRACE_LEVEL_WARNING);
    {
        static const std::vector<CLASS_TABLE_ENTRY> classes = RealSensorClasses();
        SensorKernelHarness kernel;
        std::string why;
        ASSERT_EQ(kernel.Create(RealSource(), classes, &why), STATUS_SUCCESS) << why;
        // The rundown's decoder is not built: a recording one takes its place.
        const NTSTATUS started = kernel.Start(&why, [](BpfSensor *sensor) {
            sensor->SetKindHandler(SARNEL_MSG_RUNDOWN_TGID, RecordRundown);
        });
        BpfSensor *sensor = kernel.Sensor();
        ASSERT_NE(sensor, nullptr) << why << "\n" << trace.Text();
        EXPECT_EQ(started, STATUS_SUCCESS) << why << "\n" << trace.Text();
        EXPECT_EQ(kernel.Host().KernelSwitches.load(), 0);
        EXPECT_EQ(kernel.Sfm().Commits.load(), 0);

        auto *loader = dynamic_cast<BpfLoader *>(sensor->Loader());
        ASSERT_NE(loader, nullptr);
        const ULONG rings = std::min<ULONG>(static_cast<ULONG>(ReadCpuPresentCount()), 24);
        EXPECT_EQ(loader->GetRingCount(), rings);
        EXPECT_EQ(loader->GetPollerCount(), rings + 1);
        EXPECT_TRUE(WaitUntil([] { return BusTestState::Get().Count("R", "event") == 1; }))
            << "the programs-loaded event";

        // The uprobe rundown's tgid iterator: one RUNDOWN_TGID per thread
        // group, each once, through the rings and the dispatcher. The
        // loader runs it when it keeps the iterator; otherwise the test
        // runs the same program itself.
        // A host busy enough to fill the rings drops some of the walk's
        // records; the programs count each one.
        const volatile __u64 &dropped = loader->GetSkeleton()->bss->g_telemetry.drops[SARNEL_MSG_RUNDOWN_TGID];
        const ULONG64 droppedBefore = dropped;
        qv::testing::ThreadGroupWindow window;
        BpfIterator *iterator = nullptr;
        if (loader->GetIterator(BpfLoader::IteratorUprobeRundown) != nullptr) {
            ASSERT_EQ(loader->RunUprobeRundown(), STATUS_SUCCESS);
        } else {
            bpf_program *tgidIterator =
                bpf_object__find_program_by_name(loader->GetSkeleton()->obj, "def_enumerate_tgids_iter");
            if (tgidIterator == nullptr || bpf_program__fd(tgidIterator) < 0) {
                GTEST_SKIP() << "the tgid iterator program is not loaded on this kernel";
            }
            ASSERT_EQ(BpfIterator::Create(&iterator), STATUS_SUCCESS);
            ASSERT_EQ(iterator->Attach(tgidIterator), STATUS_SUCCESS);
            ASSERT_EQ(iterator->Run(), STATUS_SUCCESS);
        }
        window.Close();
        WaitUntil([&] {
            std::lock_guard lock(g_RundownLock);
            return window.Holds(g_RundownTgids.size() + (dropped - droppedBefore));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<ULONG> tgids;
        {
            std::lock_guard lock(g_RundownLock);
            tgids = g_RundownTgids;
        }
        const ULONG64 lost = dropped - droppedBefore;
        EXPECT_TRUE(window.Holds(tgids.size() + lost))
            << window.Describe(tgids.size()) << " (" << lost << " dropped)\n" << trace.Text();
        const std::set<ULONG> unique(tgids.begin(), tgids.end());
        EXPECT_EQ(unique.size(), tgids.size()) << "a thread group reported twice";
        EXPECT_EQ(sensor->GetNotHandledCount(BpfHookProcessRundownCallback), 0u);

        std::ifstream log(root.Path() / "log" / "sarnel-libbpf.log");
        std::stringstream text;
        text << log.rdbuf();
        EXPECT_EQ(text.str().rfind("[T", 0), 0u) << text.str().substr(0, 200);

        kernel.Deactivate();
        if (iterator != nullptr) {
            iterator->Release();
        }
        EXPECT_TRUE(sensor->IsStopping());
        EXPECT_EQ(sensor->Loader(), nullptr);
    }
}

// ---- Loss accounting ---------------------------------------------------------------

class DepthBus final : public ManifestBus {
public:
    DepthBus() : ManifestBus(nullptr) {}
    ULONG GetQueueDepth(ULONG index) override { return index == 0 ? Depth.load() : 0; }
    std::atomic<ULONG> Depth{0};
};

std::atomic<ULONG64> g_Received{0};
std::atomic<ULONG64> g_Seen{0};

// Takes four records of five; the fifth was not needed (counted by the dispatcher).
NTSTATUS TakeMostRecords(IBpfDecoderContext *, ULONG, const void *, ULONG64, ULONG)
{
    if (g_Seen.fetch_add(1) % 5 == 4) {
        return STATUS_CANCELLED;
    }
    g_Received++;
    return STATUS_SUCCESS;
}

TEST(BpfSensorKernelTest, EveryProducedRecordIsReceivedOrCountedExactly)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "loading the producer test object needs root";
    }
    constexpr ULONG kRings = 2;
    constexpr ULONG kRingSize = 256u << 10;
    RingTestObject object(QV_RING_PRODUCER_OBJECT, kRings, kRingSize);
    const int prepared = object.Prepare();
    if (prepared == -EPERM) {
        GTEST_SKIP() << "the kernel refuses the producer object";
    }
    ASSERT_EQ(prepared, 0);

    FakeHostState host;
    ScopedFakeHost hostScope(host);
    // The loader's own counter arrays, read as the telemetry reports them.
    InstallBusTelemetry();
    BpfLoaderTelemetry counters;
    ASSERT_EQ(counters.Create(kRings, kRingSize), STATUS_SUCCESS);
    FakeBpfLoader loader;
    loader.Telemetry = &counters;
    TestLoaderSlot() = &loader;
    DepthBus depth;
    ScopedActiveBus active(&depth);
    BusHarness harness(SensorBusSource(false), std::span<const CLASS_TABLE_ENTRY>(kSensorFakeClassTable));
    ASSERT_TRUE(harness.Ok()) << harness.Error();
    ASSERT_EQ(harness.Initialize(), STATUS_SUCCESS);
    BpfSensor *sensor = GetSensor(harness.Context());
    ASSERT_NE(sensor, nullptr);
    g_Received = 0;
    g_Seen = 0;
    sensor->SetKindHandler(SARNEL_MSG_NET_DATA, TakeMostRecords);
    sensor->SetKindHandler(SARNEL_MSG_FS_OPEN, TakeMostRecords);

    const telemetry *t = object.Telemetry();
    const auto programLost = [t] {
        return t->drops[SARNEL_MSG_NET_DATA] + t->drops[SARNEL_MSG_FS_OPEN] + t->ratelimited[SARNEL_MSG_NET_DATA] +
               t->ratelimited[SARNEL_MSG_FS_OPEN];
    };
    const ULONG64 lostBefore = programLost();
    ULONG64 produced = 0;
    ULONG64 sent = 0;
    {
        RingPollerList list;
        ULONG64 upid = 7000000;
        const auto produce = [&](ULONG ring, ULONG kind, ULONG64 count, ULONG64 size) {
            const ULONG64 info = static_cast<ULONG64>(ring) << UPID_INFO_RB_INDEX_SHIFT;
            ++upid;
            ASSERT_EQ(bpf_map_update_elem(object.MapFd("ring_test_procs"), &upid, &info, BPF_ANY), 0);
            const long long n = object.Run("ring_test_produce", {upid, kind, count, size, ring});
            ASSERT_GE(n, 0);
            bpf_map_delete_elem(object.MapFd("ring_test_procs"), &upid);
            produced += count;
            sent += static_cast<ULONG64>(n);
        };
        // A burst of 3x a ring's capacity before anything reads (the programs
        // drop what does not fit, whatever the scheduling), then steady
        // records on both rings, then records under back-pressure (shed in
        // user mode).
        produce(0, SARNEL_MSG_FS_OPEN, 3 * kRingSize / 4096, 4096);
        ASSERT_EQ(list.Start(object.ErrorRingFd(), object.RingFds(), kRings, BpfSensor::HandleBpfMessage, sensor),
                  STATUS_SUCCESS);
        produce(0, SARNEL_MSG_NET_DATA, 2000, 64);
        produce(1, SARNEL_MSG_NET_DATA, 2000, 64);
        ASSERT_TRUE(WaitUntil([&] { return g_Received.load() + loader.DroppedTotal() >= sent; }));
        depth.Depth = static_cast<ULONG>(sensor->GetBackpressureThreshold());
        produce(1, SARNEL_MSG_NET_DATA, 1000, 64);
        ASSERT_TRUE(WaitUntil([&] {
            const ULONG64 um = loader.Dropped(SARNEL_MSG_NET_DATA) + loader.Dropped(SARNEL_MSG_FS_OPEN);
            return g_Received.load() + um >= sent;
        }));
        list.Stop();
    }
    counters.Refresh(t);
    const auto read = [&counters](BpfLoaderCounter array) {
        return static_cast<ULONG64>(counters.Get(array, SARNEL_MSG_NET_DATA) + counters.Get(array, SARNEL_MSG_FS_OPEN));
    };
    const ULONG64 um = read(BPF_COUNTER_UM_MESSAGES_DROPPED);
    EXPECT_EQ(um, loader.Dropped(SARNEL_MSG_NET_DATA) + loader.Dropped(SARNEL_MSG_FS_OPEN));
    const ULONG64 lost = read(BPF_COUNTER_MESSAGES_DROPPED) + read(BPF_COUNTER_MESSAGES_RATELIMITED) - lostBefore;
    EXPECT_EQ(lost, programLost() - lostBefore);
    EXPECT_GT(lost, 0u) << "the burst overflows the ring: sent " << sent << " of " << produced;
    EXPECT_GE(loader.Dropped(SARNEL_MSG_NET_DATA), 1000u) << "back-pressure sheds every later record";
    EXPECT_EQ(g_Received.load() + lost + um, produced)
        << "received " << g_Received.load() << ", lost in the programs " << lost << ", user mode " << um;
    EXPECT_EQ(sent, produced - lost);

    sensor->Release();
    TestLoaderSlot() = nullptr;
    loader.Telemetry = nullptr;
}

} // namespace
