// The user identity actor: the status-file uid reader, and scans of real
// processes running under chosen real and effective uids.

#include "visibility/users/user_identity_actor.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/tag_collection.h"

#include "runtime/base/pool.h"
#include "visibility/users/testing/account_files.h"
#include "visibility/users/testing/recording_thrower.h"

namespace {

using qv::testing::AccountFiles;
using qv::testing::AccountNamespace;
using qv::testing::RecordedEvent;
using qv::testing::RecordingThrower;

TEST(StatusUidReader, UidLines)
{
    struct Case {
        const char *Line;
        bool Accepted;
        ULONG Real;
        ULONG Effective;
    };
    const Case cases[] = {
        {"Uid:\t0\t1000\t0\t0\n", true, 0, 1000}, {"Uid:\t4294967295\t1\t2\t3", true, 4294967295u, 1},
        {"Uid: 5 6 7 8\n", true, 5, 6},           {"Uid:\t4294967296\t1\t2\t3\n", false, 0, 0},
        {"Uid:\t1\t2\t3\n", false, 0, 0},         {"Uid:\t1\t2\t3\t4\t5\n", false, 0, 0},
        {"Uid:\ta\t2\t3\t4\n", false, 0, 0},      {"Uid:1\t2\t3\t4\n", false, 0, 0},
        {"Gid:\t1\t2\t3\t4\n", false, 0, 0},      {"Uid:", false, 0, 0},
    };
    for (const Case &c : cases) {
        ULONG real = 0;
        ULONG effective = 0;
        const NTSTATUS status = ParseUidLine(c.Line, strlen(c.Line), &real, &effective);
        EXPECT_EQ(NT_SUCCESS(status), c.Accepted) << c.Line;
        if (c.Accepted) {
            EXPECT_EQ(real, c.Real) << c.Line;
            EXPECT_EQ(effective, c.Effective) << c.Line;
        }
    }
    const std::string status = "Name:\tx\nUmask:\t0022\nUid:\tbad\nUid:\t7\t8\t9\t10\nGid:\t0\t0\t0\t0\n";
    ULONG real = 0;
    ULONG effective = 0;
    ASSERT_EQ(ParseStatusUids(status.data(), status.size(), &real, &effective), STATUS_SUCCESS);
    EXPECT_EQ(real, 7u);
    EXPECT_EQ(effective, 8u);
    ASSERT_EQ(ReadStatusUids("/proc/self/status", &real, &effective), STATUS_SUCCESS);
    EXPECT_EQ(real, getuid());
    EXPECT_EQ(effective, geteuid());
}

template <typename Condition>
bool WaitFor(Condition condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A process under the given real and effective uid until it is killed.
pid_t StartUnder(ULONG real, ULONG effective)
{
    int ready[2];
    if (pipe(ready) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (setresuid(real, effective, effective) != 0) {
            _exit(2);
        }
        (void)!write(ready[1], "r", 1);
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    char byte = 0;
    const bool started = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return started ? child : -1;
}

void Stop(pid_t child)
{
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// The events about the fixture's uids, as "uid name periodic timed".
std::vector<std::string> About(const std::vector<RecordedEvent> &events)
{
    std::vector<std::string> texts;
    for (const RecordedEvent &event : events) {
        const ULONG64 uid = event.Number(FIELD_USER_ID);
        if (event.EventId == EVENT_USER_IDENTITY_EVENT && uid >= 4001 && uid <= 4003) {
            texts.push_back(std::to_string(uid) + " " + event.Text(FIELD_USER_NAME) + " " +
                            std::to_string(event.Number(FIELD_IS_PERIODIC_REPORT)) +
                            (event.Has(FIELD_CONTEXT_TIME_STAMP) ? " timed" : " untimed"));
        }
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

ULONG64 g_Clock = 0;
ULONG64 TestClock() { return g_Clock; }

const AccountFiles kAccounts{"root:x:0:0::/root:/bin/bash\nu4001:x:4001:4001::/:/bin/sh\n"
                             "u4002:x:4002:4002::/:/bin/sh\n",
                             "root:x:0:\n", ""};

struct Actor {
    RecordingThrower Thrower;
    UserInfoResolver *Resolver = nullptr;
    UserIdentityActor *Identity = nullptr;

    Actor()
    {
        Resolver = new (QvNonPaged, QV_TAG_OBJECT) UserInfoResolver(nullptr);
        EXPECT_EQ(Resolver->InitializeForTest(true, true), STATUS_SUCCESS);
        Identity = new (QvNonPaged, QV_TAG_OBJECT) UserIdentityActor(nullptr);
        EXPECT_EQ(Identity->InitializeForTest(Resolver, &Thrower, "/proc/"), STATUS_SUCCESS);
        g_Clock = 1000;
        Identity->SetClockForTest(TestClock);
    }
    ~Actor()
    {
        Identity->Release();
        Resolver->Release();
    }
    std::vector<std::string> Scan()
    {
        const ULONG before = Identity->ScansDone();
        Identity->ScanAll();
        EXPECT_TRUE(WaitFor([&] { return Identity->ScansDone() > before; }));
        return About(Thrower.Take());
    }
};

TEST(UserIdentityActor, ScansRealProcessesUnderSetUids)
{
    QV_RUN_WITH_ACCOUNTS(kAccounts, [](AccountNamespace &) {
        Actor actor;
        ASSERT_TRUE(actor.Identity->IsEnabled());
        const pid_t both = StartUnder(4001, 4002);
        ASSERT_GT(both, 0);
        EXPECT_EQ(actor.Scan(), (std::vector<std::string>{"4001 u4001 1 timed", "4002 u4002 1 timed"}));
        EXPECT_EQ(actor.Scan(), std::vector<std::string>{}); // seen again: nothing new

        // A single-uid request reports a known identity again.
        actor.Identity->ResolveUid(4001);
        ASSERT_TRUE(WaitFor([&] { return actor.Identity->SinglesDone() == 1; }));
        EXPECT_EQ(About(actor.Thrower.Take()), std::vector<std::string>{"4001 u4001 0 timed"});

        // Gone: reported once without a time stamp, then forgotten.
        Stop(both);
        EXPECT_EQ(actor.Scan(), (std::vector<std::string>{"4001 u4001 0 untimed", "4002 u4002 0 untimed"}));
        EXPECT_EQ(actor.Scan(), std::vector<std::string>{});

        // Back again, and after 72 hours everything is reported as periodic.
        const pid_t again = StartUnder(4002, 4002);
        ASSERT_GT(again, 0);
        EXPECT_EQ(actor.Scan(), std::vector<std::string>{"4002 u4002 0 timed"});
        g_Clock += USER_IDENTITY_REPORT_INTERVAL + 1;
        EXPECT_EQ(actor.Scan(), std::vector<std::string>{"4002 u4002 1 timed"});
        Stop(again);

        // A uid without a passwd entry gives no event.
        const pid_t nameless = StartUnder(4003, 4003);
        ASSERT_GT(nameless, 0);
        EXPECT_EQ(actor.Scan(), (std::vector<std::string>{"4002 u4002 0 untimed"}));
        Stop(nameless);
    });
}

struct Gate {
    std::atomic<bool> Open{false};
    std::atomic<int> Entered{0};
};

// The state goes out as the runtime tag on every change of the two tags,
// set while both are there and cleared otherwise, changed or not.
TEST(UserIdentityActor, PublishesItsStateAsTheRuntimeTag)
{
    Actor actor;
    const std::vector<ULONG64> runtime{USER_IDENTITY_RUNTIME_TAG};
    const std::vector<ULONG64> none;
    auto published = [&] {
        std::vector<std::pair<std::vector<ULONG64>, std::vector<ULONG64>>> out;
        for (const RecordedEvent &event : actor.Thrower.Take()) {
            if (event.EventId == EVENT_SET_RUNTIME_SYSTEM_TAGS) {
                EXPECT_TRUE(event.Has(FIELD_SET_SYSTEM_TAGS) && event.Has(FIELD_CLEAR_SYSTEM_TAGS));
                out.emplace_back(event.Tags.at(FIELD_SET_SYSTEM_TAGS), event.Tags.at(FIELD_CLEAR_SYSTEM_TAGS));
            }
        }
        return out;
    };
    // Enabled at initialisation.
    using Published = std::vector<std::pair<std::vector<ULONG64>, std::vector<ULONG64>>>;
    EXPECT_EQ(published(), (Published{{runtime, none}}));
    const struct {
        std::vector<ULONG64> Tags;
        bool Enabled;
    } rows[] = {
        {{USER_IDENTITY_FIRST_TAG}, false},
        {{USER_IDENTITY_FIRST_TAG}, false},
        {{USER_IDENTITY_SECOND_TAG, USER_IDENTITY_FIRST_TAG}, true},
        {{}, false},
    };
    for (const auto &row : rows) {
        ITagCollection *tags = nullptr;
        ASSERT_EQ(CreateTagCollectionFromTags(nullptr, row.Tags.data(), static_cast<ULONG>(row.Tags.size()), &tags),
                  STATUS_SUCCESS);
        actor.Identity->OnSystemTagsChanged(tags);
        tags->Release();
        EXPECT_EQ(actor.Identity->IsEnabled(), row.Enabled);
        EXPECT_EQ(published(),
                  (Published{row.Enabled ? std::make_pair(runtime, none) : std::make_pair(none, runtime)}));
    }
}

TEST(UserIdentityActor, FullQueueRefusesBothRequestsWithTelemetry)
{
    QV_RUN_WITH_ACCOUNTS(kAccounts, [](AccountNamespace &) {
        Actor actor;
        // The runtime tag that the initialisation published.
        ASSERT_EQ(actor.Thrower.Take().size(), 1u);
        Gate gate;
        actor.Identity->SetWorkerHookForTest(
            [](void *context) {
                auto *held = static_cast<Gate *>(context);
                held->Entered.fetch_add(1);
                while (!held->Open.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            },
            &gate);
        actor.Identity->ScanAll(); // taken by the worker and held there
        ASSERT_TRUE(WaitFor([&] { return gate.Entered.load() == 1; }));
        actor.Identity->ScanAll(); // a scan is pending: coalesced
        EXPECT_EQ(actor.Identity->QueueDepth(), 0);
        for (int index = 0; index <= static_cast<int>(USER_IDENTITY_QUEUE_LIMIT); ++index) {
            actor.Identity->ResolveUid(4001);
        }
        EXPECT_EQ(actor.Identity->QueueDepth(), 1001);
        actor.Identity->ResolveUid(4001);
        actor.Identity->ScanAll();
        const std::vector<RecordedEvent> telemetry = actor.Thrower.Take();
        ASSERT_EQ(telemetry.size(), 2u);
        EXPECT_EQ(telemetry[0].EventId, EVENT_USER_IDENTITY_TELEMETRY_EVENT);
        EXPECT_EQ(telemetry[0].Number(FIELD_ERROR_STATUS), 0xE0120069u);
        EXPECT_EQ(telemetry[0].Number(FIELD_ERROR_LINE), 916u);
        EXPECT_EQ(telemetry[0].Number(FIELD_ERROR_PARAMETER1), 1001u);
        EXPECT_EQ(telemetry[1].Number(FIELD_ERROR_LINE), 865u);
        gate.Open.store(true);
        ASSERT_TRUE(WaitFor([&] { return actor.Identity->SinglesDone() == 1001; }));
    });
}

} // namespace
