// The iterator programs of the embedded object on this kernel: the process
// rundown's count, the uprobe rundown's records through a real ring and
// poll thread, the busy flag under two runners, and unloading on release.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "bpf/iterators/bpf_iterator.h"
#include "bpf/rings/ring_poller.h"
#include "bpf/rings/ring_setup.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "bpf/skeleton/skeleton.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/thread_groups.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/work/work_queue.h"

namespace {

using qv::testing::PoolCounters;
using qv::testing::ThreadGroupWindow;
using qv::testing::TraceCapture;

constexpr ULONG kRingSize = 4u << 20;

__attribute__((format(printf, 2, 0))) int QuietLibbpf(libbpf_print_level level, const char *format, va_list args)
{
    return level == LIBBPF_WARN ? vfprintf(stderr, format, args) : 0;
}


template <typename Predicate> bool WaitFor(Predicate done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

using RundownTgidRecord = sarnel_msg_rundown_tgid_t;

struct Recorder {
    std::mutex Mutex;
    std::vector<RundownTgidRecord> Records;
    std::atomic<ULONG64> Others{0};

    static int Handle(ULONG, void *context, const void *record, ULONG64 size)
    {
        auto *self = static_cast<Recorder *>(context);
        sarnel_msg_header_t header{};
        if (size < sizeof(header)) {
            self->Others++;
            return 0;
        }
        memcpy(&header, record, sizeof(header));
        if (header.kind != SARNEL_MSG_RUNDOWN_TGID || size < sizeof(RundownTgidRecord)) {
            self->Others++;
            return 0;
        }
        RundownTgidRecord message{};
        memcpy(&message, record, sizeof(message));
        std::lock_guard<std::mutex> lock(self->Mutex);
        self->Records.push_back(message);
        return 0;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(Mutex);
        return Records.size();
    }
};

class RundownKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "loading eBPF programs needs root";
        }
        libbpf_set_print(QuietLibbpf);
        ASSERT_EQ(SkeletonCreate(&m_Record), 0);
        ASSERT_EQ(bpf_object__open_skeleton(m_Record.skeleton, nullptr), 0);
        const unsigned cpus = static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_CONF)));
        ASSERT_EQ(bpf_map__set_max_entries(m_Record.maps.alloc_per_cpu_queues, cpus), 0);
        m_QueueTemplate = bpf_map_create(BPF_MAP_TYPE_QUEUE, "slab_q_0", 0, sizeof(__u32), SLABS_PER_QUEUE, nullptr);
        m_RingTemplate = bpf_map_create(BPF_MAP_TYPE_RINGBUF, "rb_0", 0, 0, kRingSize, nullptr);
        ASSERT_GE(m_QueueTemplate, 0) << strerror(errno);
        ASSERT_GE(m_RingTemplate, 0) << strerror(errno);
        ASSERT_EQ(bpf_map__set_inner_map_fd(m_Record.maps.alloc_per_cpu_queues, m_QueueTemplate), 0);
        ASSERT_EQ(bpf_map__set_inner_map_fd(m_Record.maps.ringbuf_array, m_RingTemplate), 0);
        const int err = bpf_object__load_skeleton(m_Record.skeleton);
        if (err == -EPERM || err == -EACCES) {
            GTEST_SKIP() << "the kernel refuses to load sarnel_bpf: " << err;
        }
        ASSERT_EQ(err, 0);
        ASSERT_NE(m_Record.bss, nullptr);
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"iterkern");
        ASSERT_EQ(m_Queue.Initialize(&name), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        m_Poller.Stop();
        CloseDescriptors(m_RingFds, 1);
        if (m_Queued) {
            m_Queue.ReleaseWorkItem(&m_ReleaseGroup);
        }
        if (m_Record.skeleton != nullptr) {
            bpf_object__destroy_skeleton(m_Record.skeleton);
        }
        for (int fd : {m_QueueTemplate, m_RingTemplate}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    // The one ring the object has without a ring count, with a poll thread.
    void StartRing()
    {
        ASSERT_EQ(CreateRingBuffers(bpf_map__fd(m_Record.maps.ringbuf_array), 1, kRingSize, &m_RingFds), STATUS_SUCCESS);
        m_Poller.SetIdentity(0, "bpfrb/0");
        ASSERT_EQ(m_Poller.Setup(m_RingFds[0], Recorder::Handle, &m_Recorder), STATUS_SUCCESS);
    }

    ULONG64 Sent(ULONG kind) const { return __atomic_load_n(&m_Record.bss->g_telemetry.sent[kind], __ATOMIC_RELAXED); }

    sarnel_bpf m_Record{};
    int m_QueueTemplate = -1;
    int m_RingTemplate = -1;
    int *m_RingFds = nullptr;
    RingPoller m_Poller;
    Recorder m_Recorder;
    WorkQueue m_Queue{FALSE, 2};
    int m_ReleaseGroup = 0;
    bool m_Queued = false;
};

struct RundownResult {
    std::atomic<int> Calls{0};
    std::atomic<ULONG> Count{0};
    // The rundown-active flag as the callback saw it (the object's, when given).
    volatile ULONG *Active = nullptr;
    std::atomic<ULONG> ActiveInCallback{0};
    static void Callback(void *context, ULONG count)
    {
        auto *self = static_cast<RundownResult *>(context);
        self->Count = count;
        if (self->Active != nullptr) {
            self->ActiveInCallback = __atomic_load_n(self->Active, __ATOMIC_ACQUIRE);
        }
        self->Calls++;
    }
};

// The count arrives once, from the work item, and matches /proc; the work
// item's release unloads the program. The rundown counts as running (pod
// removals wait) until the callback has returned.
TEST_F(RundownKernelTest, ProcessRundownCountsThreadGroupsAndUnloads)
{
    bpf_program *program = m_Record.progs.def_task_iter_2967;
    ASSERT_GE(bpf_program__fd(program), 0);
    m_Record.bss->g_rundown_count = 12345;
    m_Record.bss->g_rundown_active = 0;
    ThreadGroupWindow window;
    RundownResult result;
    result.Active = &m_Record.bss->g_rundown_active;
    ASSERT_EQ(StartProcessRundown(program, &m_Record.bss->g_rundown_count, &m_Record.bss->g_rundown_active, &m_Queue,
                                  &m_ReleaseGroup, &result, RundownResult::Callback),
              STATUS_SUCCESS);
    m_Queued = true;
    ASSERT_TRUE(WaitFor([&] { return result.Calls.load() > 0; }));
    window.Close();
    EXPECT_TRUE(window.Holds(result.Count.load())) << window.Describe(result.Count.load());
    EXPECT_EQ(result.ActiveInCallback.load(), 1u);
    ASSERT_TRUE(WaitFor([&] { return bpf_program__fd(program) < 0; }));
    EXPECT_EQ(result.Calls.load(), 1);
    EXPECT_EQ(__atomic_load_n(&m_Record.bss->g_rundown_active, __ATOMIC_ACQUIRE), 0u);
}

// A queue that refuses the work item: the iterator is released at once (its
// program unloaded) and the callback never runs.
TEST_F(RundownKernelTest, ProcessRundownRefusedByTheQueueReleasesEverything)
{
    PoolCounters counters;
    TraceCapture trace;
    bpf_program *program = m_Record.progs.def_task_iter_2967;
    RundownResult result;
    EXPECT_EQ(StartProcessRundown(program, &m_Record.bss->g_rundown_count, &m_Record.bss->g_rundown_active, &m_Queue,
                                  nullptr, &result, RundownResult::Callback),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Cannot create and activate work item for process rundown"));
    EXPECT_LT(bpf_program__fd(program), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_BPF_ITERATOR), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_BPF_RUNDOWN_CONTEXT), 0);
    EXPECT_EQ(result.Calls.load(), 0);
}

// One RUNDOWN_TGID per thread group, each group once with its UPID, ours
// among them. A second run sends the set again.
TEST_F(RundownKernelTest, TgidIteratorSendsOneRecordPerThreadGroup)
{
    StartRing();
    BpfIterator *iterator = nullptr;
    ASSERT_EQ(BpfIterator::Create(&iterator), STATUS_SUCCESS);
    ASSERT_EQ(iterator->Attach(m_Record.progs.def_enumerate_tgids_iter), STATUS_SUCCESS);
    EXPECT_EQ(iterator->Program(), m_Record.progs.def_enumerate_tgids_iter);

    const ULONG64 before = Sent(SARNEL_MSG_RUNDOWN_TGID);
    ThreadGroupWindow window;
    ASSERT_EQ(RunRundownIterator(iterator, "uprobe"), STATUS_SUCCESS);
    window.Close();
    const ULONG64 sent = Sent(SARNEL_MSG_RUNDOWN_TGID) - before;
    ASSERT_TRUE(WaitFor([&] { return m_Recorder.Count() >= sent; }));
    EXPECT_EQ(m_Record.bss->g_telemetry.drops[SARNEL_MSG_RUNDOWN_TGID], 0u);
    {
        std::lock_guard<std::mutex> lock(m_Recorder.Mutex);
        EXPECT_EQ(m_Recorder.Records.size(), sent);
        EXPECT_TRUE(window.Holds(m_Recorder.Records.size())) << window.Describe(m_Recorder.Records.size());
        std::set<ULONG> tgids;
        for (const RundownTgidRecord &record : m_Recorder.Records) {
            // A process started before the load gets its UPID on first sight.
            EXPECT_NE(record.upid, 0u);
            EXPECT_EQ(record.upid & 0x3FFFFFu, record.tgid & 0x3FFFFFu);
            EXPECT_TRUE(tgids.insert(record.tgid).second) << "tgid " << record.tgid << " twice";
        }
        EXPECT_EQ(tgids.count(static_cast<ULONG>(getpid())), 1u);
    }
    EXPECT_EQ(m_Recorder.Others.load(), 0u);

    ThreadGroupWindow second;
    ASSERT_EQ(iterator->Run(), STATUS_SUCCESS);
    second.Close();
    const ULONG64 again = Sent(SARNEL_MSG_RUNDOWN_TGID) - before;
    ASSERT_TRUE(WaitFor([&] { return m_Recorder.Count() >= again; }));
    EXPECT_TRUE(second.Holds(again - sent)) << second.Describe(again - sent);
    iterator->Release();
}

// Two threads run one iterator over and over: each run either completes or
// is refused as busy, and a refusal happens.
TEST_F(RundownKernelTest, BusyFlagRefusesAConcurrentRun)
{
    BpfIterator *iterator = nullptr;
    ASSERT_EQ(BpfIterator::Create(&iterator), STATUS_SUCCESS);
    ASSERT_EQ(iterator->Attach(m_Record.progs.def_task_iter_2967), STATUS_SUCCESS);
    std::atomic<bool> stop{false};
    std::atomic<ULONG64> busy{0}, done{0}, other{0};
    auto runner = [&] {
        while (!stop.load()) {
            const NTSTATUS status = iterator->Run();
            if (status == STATUS_ITERATOR_BUSY) {
                busy++;
            } else if (status == STATUS_SUCCESS) {
                done++;
            } else {
                other++;
            }
        }
    };
    {
        TraceCapture trace(TRACE_LEVEL_CRITICAL);
        std::thread a(runner), b(runner);
        WaitFor([&] { return busy.load() > 0 && done.load() > 10; });
        stop = true;
        a.join();
        b.join();
    }
    EXPECT_GT(busy.load(), 0u);
    EXPECT_GT(done.load(), 0u);
    EXPECT_EQ(other.load(), 0u);
    // Idle again: a lone run completes.
    EXPECT_EQ(iterator->Run(), STATUS_SUCCESS);
    iterator->Release();
}

// Attached once only; the program stays loaded while a reference remains
// and is unloaded with the last.
TEST_F(RundownKernelTest, ReleaseOfTheLastReferenceUnloadsTheProgram)
{
    bpf_program *program = m_Record.progs.def_enumerate_tgids_iter;
    BpfIterator *iterator = nullptr;
    ASSERT_EQ(BpfIterator::Create(&iterator), STATUS_SUCCESS);
    ASSERT_EQ(iterator->Attach(program), STATUS_SUCCESS);
    EXPECT_NE(iterator->Link(), nullptr);
    EXPECT_EQ(iterator->Attach(program), STATUS_PROCESS_OBJECT_EXISTS);
    iterator->Reference();
    iterator->Release();
    EXPECT_GE(bpf_program__fd(program), 0);
    iterator->Release();
    EXPECT_LT(bpf_program__fd(program), 0);
    // The unloaded program can no longer be attached.
    ASSERT_EQ(BpfIterator::Create(&iterator), STATUS_SUCCESS);
    EXPECT_EQ(iterator->Attach(program), STATUS_UNSUCCESSFUL);
    iterator->Release();
}

} // namespace
