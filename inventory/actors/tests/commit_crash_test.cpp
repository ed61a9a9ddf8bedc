// A dispatch killed with SIGKILL at each step of its transaction. A child
// process stands in for the sensor: the real stores over the real
// situational model, whose persistent store lives in the test's root. It
// commits one full dispatch, changes an entity and dispatches again, and
// stops at the chosen step, where the test kills it. A second child starts
// over the same files, scans the same host and dispatches: that dispatch is
// full while the killed one had not cleared its flag, and the plain
// incremental one after the commit otherwise.

#include "inventory/actors/tests/store_world.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "inventory/actors/host_state_sync.h"

namespace {

using namespace qv::testing;

std::atomic<ULONG> g_StopAt{0};
int g_ReportFd = -1;

// Tells the parent where the dispatch stands, then waits to be killed.
void StopAtStep(ULONG step)
{
    if (step == g_StopAt.load()) {
        g_StopAt = 0; // the first time only (hash events repeat)
        const UCHAR byte = static_cast<UCHAR>(step);
        (void)!write(g_ReportFd, &byte, 1);
        for (;;) {
            pause();
        }
    }
}

struct Outcome {
    ULONG BatchType = 0xFFFFFFFF;
    ULONG64 BatchId = 0;
    UCHAR HasPrevious = 0;
    ULONG Status = 0;
};

NTSTATUS DispatchIncremental(StoreWorld &world, Outcome *outcome)
{
    VCI::DispatchContext context(0, &world.Bus, world.Stores[0]);
    context.BatchType = VCI::ENTITY_BATCH_INCREMENTAL;
    const NTSTATUS status = VCI::VCIHostStateSyncActor::RunDataDispatch(context);
    if (outcome != nullptr) {
        outcome->Status = static_cast<ULONG>(status);
        const auto headers = world.Bus.Of(EVENT_ENTITY_BATCH_HEADER);
        if (!headers.empty()) {
            outcome->BatchType = *Field<ULONG>(headers.back(), FIELD_BATCH_TYPE);
            outcome->BatchId = *Field<ULONG64>(headers.back(), FIELD_ENTITY_BATCH_ID);
            outcome->HasPrevious = Field<SIZED_BUFFER>(headers.back(), FIELD_COMMITTED_HOST_STATE_HASH) != nullptr;
        }
    }
    return status;
}

// The first life: one committed full dispatch, one change, a dispatch that
// stops at the step. Exit codes: 2 set-up failed, 3 the dispatch ended.
[[noreturn]] void FirstLife(ULONG step, int fd)
{
    g_ReportFd = fd;
    {
        StoreWorld world(false);
        if (!world.Error.empty() || !NT_SUCCESS(world.Scan(*world.Stores[0], {{1, u"a"}, {2, u"b"}})) ||
            !NT_SUCCESS(DispatchIncremental(world, nullptr)) ||
            !NT_SUCCESS(world.Scan(*world.Stores[0], {{2, u"B"}}))) {
            _exit(2);
        }
        g_StopAt = step;
        VCI::SetTransactionStepHookForTest(StopAtStep);
        (void)DispatchIncremental(world, nullptr);
    }
    _exit(3);
}

// The restart: the same host scanned, entity 1 changed as well, one
// dispatch; its outcome goes to the parent.
[[noreturn]] void SecondLife(int fd)
{
    Outcome outcome;
    {
        StoreWorld world(false);
        if (world.Error.empty() && NT_SUCCESS(world.Scan(*world.Stores[0], {{1, u"A"}, {2, u"B"}}))) {
            (void)DispatchIncremental(world, &outcome);
        }
    }
    (void)!write(fd, &outcome, sizeof(outcome));
    _exit(0);
}

bool ReadWithin(int fd, void *buffer, size_t size, int milliseconds)
{
    pollfd poller{fd, POLLIN, 0};
    if (poll(&poller, 1, milliseconds) != 1) {
        return false;
    }
    return read(fd, buffer, size) == static_cast<ssize_t>(size);
}

TEST(CommitCrashTest, KillAtEachStepLeavesTheNextDispatchFullOrTheCommittedIncremental)
{
    struct Case {
        ULONG Step;
        const char *Name;
        ULONG BatchType;
        ULONG64 BatchId;
    };
    const Case cases[] = {
        {1, "after StartTransaction", VCI::ENTITY_BATCH_FULL, 2},
        {2, "after the first hash event", VCI::ENTITY_BATCH_FULL, 2},
        {3, "after the batch record", VCI::ENTITY_BATCH_FULL, 3},
        {4, "after CommitTransaction", VCI::ENTITY_BATCH_INCREMENTAL, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TempRoot root;
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t first = fork();
        ASSERT_GE(first, 0);
        if (first == 0) {
            close(report[0]);
            FirstLife(c.Step, report[1]);
        }
        close(report[1]);
        UCHAR reached = 0;
        const bool paused = ReadWithin(report[0], &reached, 1, 30000);
        kill(first, SIGKILL);
        int wstatus = 0;
        ASSERT_EQ(waitpid(first, &wstatus, 0), first);
        close(report[0]);
        ASSERT_TRUE(paused) << "the dispatch did not reach the step; exit status " << wstatus;
        ASSERT_EQ(reached, c.Step);
        ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL);
        std::string files;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(root.Path())) {
            files +=
                entry.path().string() + (entry.is_regular_file() ? ":" + std::to_string(entry.file_size()) : "") + " ";
        }
        SCOPED_TRACE(files);

        int outcomePipe[2];
        ASSERT_EQ(pipe(outcomePipe), 0);
        const pid_t second = fork();
        ASSERT_GE(second, 0);
        if (second == 0) {
            close(outcomePipe[0]);
            SecondLife(outcomePipe[1]);
        }
        close(outcomePipe[1]);
        Outcome outcome;
        const bool answered = ReadWithin(outcomePipe[0], &outcome, sizeof(outcome), 30000);
        if (!answered) {
            kill(second, SIGKILL);
        }
        ASSERT_EQ(waitpid(second, &wstatus, 0), second);
        close(outcomePipe[0]);
        ASSERT_TRUE(answered);
        EXPECT_EQ(outcome.Status, 0u);
        EXPECT_EQ(outcome.BatchType, c.BatchType);
        EXPECT_EQ(outcome.BatchId, c.BatchId);
        // Only the incremental dispatch chains to the committed hash.
        EXPECT_EQ(outcome.HasPrevious != 0, c.BatchType == VCI::ENTITY_BATCH_INCREMENTAL);
    }
}

} // namespace
