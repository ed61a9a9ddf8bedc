// The iterator object without a kernel: references, the checks before any
// system call, and failures of an object that was opened but never loaded.

#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include "bpf/iterators/bpf_iterator.h"
#include "bpf/skeleton/skeleton.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/work/work_queue.h"

namespace {

using qv::testing::PoolCounters;
using qv::testing::TraceCapture;

int SilentLibbpf(libbpf_print_level, const char *, va_list)
{
    return 0;
}

TEST(BpfIteratorTest, ReferencesAndReplacementFreeEveryIterator)
{
    PoolCounters counters;
    BpfIterator *first = nullptr;
    BpfIterator *second = nullptr;
    ASSERT_EQ(BpfIterator::Create(&first), STATUS_SUCCESS);
    ASSERT_EQ(BpfIterator::Create(&second), STATUS_SUCCESS);
    EXPECT_EQ(first->ReferenceCount(), 1);
    EXPECT_EQ(first->Link(), nullptr);
    EXPECT_EQ(first->Program(), nullptr);
    EXPECT_EQ(counters.Objects(QV_TAG_BPF_ITERATOR), 2);

    first->Reference();
    BpfIterator *slot = nullptr;
    BpfIteratorReplace(&slot, first);
    EXPECT_EQ(slot, first);
    EXPECT_EQ(first->ReferenceCount(), 2);
    BpfIteratorReplace(&slot, second);
    EXPECT_EQ(slot, second);
    EXPECT_EQ(first->ReferenceCount(), 1);
    first->Release();
    EXPECT_EQ(counters.Objects(QV_TAG_BPF_ITERATOR), 1);
    BpfIteratorReplace(&slot, nullptr);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(counters.Objects(QV_TAG_BPF_ITERATOR), 0);
    EXPECT_EQ(counters.InvalidFrees(), 0);
}

// Without a link every run fails the same way: the busy flag is cleared.
TEST(BpfIteratorTest, RunWithoutLinkFailsAndLeavesItIdle)
{
    TraceCapture trace;
    BpfIterator *iterator = nullptr;
    ASSERT_EQ(BpfIterator::Create(&iterator), STATUS_SUCCESS);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(iterator->Run(), STATUS_INVALID_HANDLE);
    }
    EXPECT_TRUE(trace.Contains("Failed to create iterator fd"));
    EXPECT_FALSE(trace.Contains("Iterator execution already in progress"));
    EXPECT_EQ(iterator->Attach(nullptr), STATUS_INVALID_PARAMETER);
    iterator->Release();
}

TEST(BpfIteratorTest, RunOnRequestNeedsAnIterator)
{
    EXPECT_EQ(RunRundownIterator(nullptr, "conntrack"), STATUS_INVALID_HANDLE);
}

// The embedded object opened, not loaded: its programs have no descriptor.
class UnloadedObjectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Previous = libbpf_set_print(SilentLibbpf);
        ASSERT_EQ(SkeletonCreate(&m_Record), 0);
        ASSERT_EQ(bpf_object__open_skeleton(m_Record.skeleton, nullptr), 0);
    }
    void TearDown() override
    {
        if (m_Record.skeleton != nullptr) {
            bpf_object__destroy_skeleton(m_Record.skeleton);
        }
        libbpf_set_print(m_Previous);
    }

    sarnel_bpf m_Record{};
    libbpf_print_fn_t m_Previous = nullptr;
};

// A refused attach forgets the link, so it may be tried again; a map
// iterator fails the same way.
TEST_F(UnloadedObjectTest, AttachFailureLeavesIteratorUnattached)
{
    TraceCapture trace;
    BpfIterator *iterator = nullptr;
    ASSERT_EQ(BpfIterator::Create(&iterator), STATUS_SUCCESS);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(iterator->Attach(m_Record.progs.def_task_iter_2967), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(iterator->Link(), nullptr);
        EXPECT_EQ(iterator->Program(), nullptr);
    }
    EXPECT_EQ(iterator->AttachToMap(m_Record.progs.def_enumerate_tgids_iter, -1), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Contains("Failed to attach iterator program 'def_task_iter_2967'"));
    iterator->Release();
}

// A rundown whose set-up fails frees what it made and never calls back.
TEST_F(UnloadedObjectTest, ProcessRundownSetupFailureNeverCallsBack)
{
    PoolCounters counters;
    TraceCapture trace;
    WorkQueue queue(FALSE, 2);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"itertest");
    ASSERT_EQ(queue.Initialize(&name), STATUS_SUCCESS);
    volatile ULONG count = 77;
    int calls = 0;
    static int releaseGroup;
    const NTSTATUS status = StartProcessRundown(m_Record.progs.def_task_iter_2967, &count, nullptr, &queue,
                                                &releaseGroup, &calls,
                                                [](void *context, ULONG) { ++*static_cast<int *>(context); });
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Contains("Process rundown bpf iterator setup failed"));
    EXPECT_EQ(count, 0u);
    queue.ReleaseWorkItem(&releaseGroup);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(counters.Objects(QV_TAG_BPF_ITERATOR), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_BPF_RUNDOWN_CONTEXT), 0);
}

} // namespace
