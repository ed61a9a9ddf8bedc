// The user and group visibility actor and its change events, against
// fixture account files read through the real name service.

#include "visibility/users/user_group_visibility_actor.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/tag_collection.h"
#include "runtime/base/services.h"
#include "runtime/host/os_release.h"
#include "runtime/testing/fake_hash_services.h"
#include "visibility/users/testing/account_files.h"
#include "visibility/users/testing/recording_thrower.h"
#include "visibility/users/user_info.h"

namespace {

using qv::testing::AccountFiles;
using qv::testing::AccountNamespace;
using qv::testing::RecordedEvent;
using qv::testing::RecordingThrower;

std::string Describe(const RecordedEvent &event)
{
    std::string kind;
    switch (event.EventId) {
    case EVENT_USER_ACCOUNT_CREATED_EVENT:
        kind = "created";
        break;
    case EVENT_USER_ACCOUNT_DELETED_EVENT:
        kind = "deleted";
        break;
    case EVENT_USER_GROUP_CREATED_EVENT:
        kind = "group+";
        break;
    case EVENT_USER_GROUP_DELETED_EVENT:
        kind = "group-";
        break;
    case EVENT_USER_ACCOUNT_ADDED_TO_GROUP_EVENT:
        kind = "joined";
        break;
    case EVENT_USER_ACCOUNT_REMOVED_FROM_GROUP_EVENT:
        kind = "left";
        break;
    default:
        kind = "other";
        break;
    }
    std::string text = kind;
    if (event.Has(FIELD_GROUP_NAME)) {
        return text + " " + event.Text(FIELD_GROUP_NAME) + " " + std::to_string(event.Number(FIELD_GROUP_ID));
    }
    text += " " + event.Text(FIELD_USER_NAME) + " " + std::to_string(event.Number(FIELD_USER_ID)) + " " +
            event.Text(FIELD_GROUP_NAMES);
    if (event.Has(FIELD_LOGIN_SHELL)) {
        text += " admin=" + std::to_string(event.Number(FIELD_USER_IS_ADMIN)) +
                " login=" + std::to_string(event.Number(FIELD_USER_LOGIN_ALLOWED)) + " " +
                event.Text(FIELD_HOME_DIRECTORY) + " " + event.Text(FIELD_LOGIN_SHELL);
    }
    return text;
}

std::vector<std::string> DescribeAll(const std::vector<RecordedEvent> &events)
{
    std::vector<std::string> texts;
    for (const RecordedEvent &event : events) {
        EXPECT_TRUE(event.Has(FIELD_CONTEXT_TIME_STAMP));
        texts.push_back(Describe(event));
    }
    return texts;
}

void Tags(UserGroupVisibilityActor *actor, bool on)
{
    const ULONG64 tag = USER_GROUP_VISIBILITY_TAG;
    ITagCollection *collection = nullptr;
    ASSERT_EQ(CreateTagCollectionFromTags(nullptr, &tag, on ? 1 : 0, &collection), STATUS_SUCCESS);
    actor->OnTagsEvent(collection);
    collection->Release();
}

void Critical(UserGroupVisibilityActor *actor, const char16_t *path)
{
    UNICODE_STRING text{static_cast<USHORT>(std::char_traits<char16_t>::length(path) * 2),
                        static_cast<USHORT>(std::char_traits<char16_t>::length(path) * 2), const_cast<WCHAR *>(path)};
    actor->OnCriticalFile(&text);
}

// Rewrites a fixture file and waits until its status-change time moved, so
// the change check sees it.
void Rewrite(AccountNamespace &accounts, const char *name, const std::string &text)
{
    const std::string path = std::string("/etc/") + name;
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    accounts.Rewrite(name, text);
    for (int attempt = 0; attempt < 100000; ++attempt) {
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
            return;
        }
        const timespec pause{0, 200000};
        nanosleep(&pause, nullptr);
        accounts.Rewrite(name, text);
    }
    FAIL() << "status-change time never moved";
}

struct Fixture {
    qv::testing::FakeHashServices Hashes;
    RecordingThrower Thrower;
    UserGroupVisibilityActor *Actor = nullptr;

    Fixture()
    {
        QvInstallHashServices(&Hashes);
        Actor = new (QvNonPaged, QV_TAG_OBJECT) UserGroupVisibilityActor(nullptr);
        EXPECT_EQ(Actor->InitializeForTest(&Thrower, nullptr, nullptr), STATUS_SUCCESS);
    }
    ~Fixture()
    {
        Actor->Release();
        QvInstallHashServices(nullptr);
    }
};

const char *kBasePasswd = "root:x:0:0:root:/root:/bin/bash\n"
                          "alice:x:1000:1000::/home/alice:/bin/bash\n";
const char *kBaseGroup = "root:x:0:\nwheel:x:10:\nalice:x:1000:\n";

struct Scenario {
    const char *Name;
    const char *Passwd; // the files after the change (null: unchanged)
    const char *Group;
    std::vector<std::string> Expected;
};

TEST(UserGroupVisibility, ChangesBecomeEventsInOrder)
{
    const Scenario scenarios[] = {
        {"new account",
         "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/bash\n"
         "bob:x:1001:1000::/home/bob:/bin/sh\n",
         nullptr,
         {"created bob 1001 alice admin=0 login=1 /home/bob /bin/sh"}},
        {"renamed account",
         "root:x:0:0:root:/root:/bin/bash\nalicia:x:1000:1000::/home/alice:/bin/bash\n",
         nullptr,
         {"created alicia 1000 alice admin=0 login=1 /home/alice /bin/bash",
          "deleted alice 1000 alice admin=0 login=1 /home/alice /bin/bash"}},
        {"joins wheel", nullptr, "root:x:0:\nwheel:x:10:alice\nalice:x:1000:\n", {"joined alice 1000 wheel"}},
        {"group renamed, gid kept",
         nullptr,
         "root:x:0:\nwheel:x:10:\nwonder:x:1000:\n",
         {"group+ wonder 1000", "group- alice 1000", "joined alice 1000 wonder", "left alice 1000 alice"}},
        {"deleted from both files",
         "root:x:0:0:root:/root:/bin/bash\n",
         "root:x:0:\nwheel:x:10:\n",
         {"deleted alice 1000 alice admin=0 login=1 /home/alice /bin/bash", "group- alice 1000"}},
        {"shells and admin case",
         "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/bash\n"
         "n1:x:2001:20::/:/usr/sbin/nologin\nn2:x:2002:20::/:/sbin/nologin\nn3:x:2003:20::/:/bin/false\n",
         "root:x:0:\nwheel:x:10:\nalice:x:1000:\nAdmin:x:20:\n",
         {"created n1 2001 Admin admin=0 login=0 / /usr/sbin/nologin",
          "created n2 2002 Admin admin=0 login=0 / /sbin/nologin", "created n3 2003 Admin admin=0 login=0 / /bin/false",
          "group+ Admin 20"}},
    };
    for (const Scenario &scenario : scenarios) {
        SCOPED_TRACE(scenario.Name);
        QV_RUN_WITH_ACCOUNTS((AccountFiles{kBasePasswd, kBaseGroup, ""}), [&](AccountNamespace &accounts) {
            Fixture fixture;
            Tags(fixture.Actor, true);
            ASSERT_TRUE(fixture.Actor->HasBaseline());
            EXPECT_EQ(fixture.Thrower.Count(), 0u); // enabling reports nothing
            if (scenario.Passwd != nullptr) {
                Rewrite(accounts, "passwd", scenario.Passwd);
            }
            if (scenario.Group != nullptr) {
                Rewrite(accounts, "group", scenario.Group);
            }
            Critical(fixture.Actor, scenario.Passwd != nullptr ? u"/etc/passwd" : u"/etc/group");
            EXPECT_EQ(DescribeAll(fixture.Thrower.Take()), scenario.Expected);
        });
    }
}

TEST(UserGroupVisibility, AdministratorThroughWheelIsReportedOnDeletion)
{
    QV_RUN_WITH_ACCOUNTS((AccountFiles{kBasePasswd, kBaseGroup, ""}), [](AccountNamespace &accounts) {
        Fixture fixture;
        Tags(fixture.Actor, true);
        Rewrite(accounts, "group", "root:x:0:\nwheel:x:10:alice\nalice:x:1000:\n");
        Critical(fixture.Actor, u"/etc/group");
        EXPECT_EQ(DescribeAll(fixture.Thrower.Take()), std::vector<std::string>{"joined alice 1000 wheel"});
        Rewrite(accounts, "passwd", "root:x:0:0:root:/root:/bin/bash\n");
        Critical(fixture.Actor, u"/etc/passwd");
        EXPECT_EQ(DescribeAll(fixture.Thrower.Take()),
                  std::vector<std::string>{"deleted alice 1000 alice|wheel admin=1 login=1 /home/alice /bin/bash"});
    });
}

TEST(UserGroupVisibility, OtherPathsAndDisabledStatesDoNothing)
{
    QV_RUN_WITH_ACCOUNTS((AccountFiles{kBasePasswd, kBaseGroup, ""}), [](AccountNamespace &accounts) {
        Fixture fixture;
        Critical(fixture.Actor, u"/etc/passwd"); // off: no refresh
        Tags(fixture.Actor, true);
        Rewrite(accounts, "passwd", std::string(kBasePasswd) + "eve:x:3000:1000::/:/bin/sh\n");
        Critical(fixture.Actor, u"/etc/shadow");
        Critical(fixture.Actor, u"/etc/Passwd");
        Critical(fixture.Actor, u"/etc/passwd2");
        EXPECT_EQ(fixture.Actor->RefreshCount(), 0u);

        // Off and on again: a new baseline; what changed meanwhile is never reported.
        Tags(fixture.Actor, false);
        EXPECT_FALSE(fixture.Actor->HasBaseline());
        Rewrite(accounts, "passwd",
                std::string(kBasePasswd) + "eve:x:3000:1000::/:/bin/sh\nmal:x:3001:1000::/:/bin/sh\n");
        Tags(fixture.Actor, true);
        Critical(fixture.Actor, u"/etc/passwd");
        EXPECT_EQ(fixture.Thrower.Count(), 0u);
        EXPECT_EQ(fixture.Actor->RefreshCount(), 1u);
    });
}

TEST(UserGroupVisibility, FailedRefreshKeepsTheBaseline)
{
    std::string huge = "root:x:0:\nwheel:x:10:\nalice:x:1000:\nhuge:x:77:";
    for (int index = 0; index < 120000; ++index) {
        huge += (index != 0 ? "," : "") + ("m" + std::to_string(index));
    }
    huge += "\n";
    QV_RUN_WITH_ACCOUNTS((AccountFiles{kBasePasswd, kBaseGroup, ""}), [&](AccountNamespace &accounts) {
        Fixture fixture;
        Tags(fixture.Actor, true);
        Rewrite(accounts, "passwd", std::string(kBasePasswd) + "bob:x:1001:1000::/:/bin/sh\n");
        Rewrite(accounts, "group", huge); // an entry beyond the largest buffer
        Critical(fixture.Actor, u"/etc/group");
        EXPECT_EQ(fixture.Thrower.Count(), 0u);
        Rewrite(accounts, "group", "root:x:0:\nwheel:x:10:bob\nalice:x:1000:\n");
        Critical(fixture.Actor, u"/etc/group");
        // Everything since the last good reading; bob was not in the old map, so no membership event.
        EXPECT_EQ(DescribeAll(fixture.Thrower.Take()),
                  std::vector<std::string>{"created bob 1001 alice|wheel admin=1 login=1 / /bin/sh"});
    });
}

struct BurstContext {
    UserGroupVisibilityActor *Actor;
    std::atomic<int> Returned{0};
    std::vector<std::thread> Threads;
    bool Started = false;
};

TEST(UserGroupVisibility, BurstDuringARefreshCostsOneMoreRefresh)
{
    QV_RUN_WITH_ACCOUNTS((AccountFiles{kBasePasswd, kBaseGroup, ""}), [](AccountNamespace &accounts) {
        Fixture fixture;
        Tags(fixture.Actor, true);
        BurstContext burst{fixture.Actor};
        fixture.Actor->SetRefreshHookForTest(
            [](void *context) {
                auto *state = static_cast<BurstContext *>(context);
                if (state->Started) {
                    return;
                }
                state->Started = true;
                for (int index = 0; index < 10; ++index) {
                    state->Threads.emplace_back([state] {
                        Critical(state->Actor, u"/etc/passwd");
                        state->Returned.fetch_add(1);
                    });
                }
                // Nine return at once (a refresh already waits); one waits for the lock.
                while (state->Returned.load() < 9) {
                    std::this_thread::yield();
                }
            },
            &burst);
        Rewrite(accounts, "passwd", std::string(kBasePasswd) + "bob:x:1001:1000::/:/bin/sh\n");
        Critical(fixture.Actor, u"/etc/passwd");
        for (std::thread &thread : burst.Threads) {
            thread.join();
        }
        EXPECT_EQ(fixture.Actor->RefreshCount(), 2u);
        EXPECT_EQ(fixture.Thrower.Count(), 1u);
    });
}

} // namespace

namespace {

bool Joined() { return true; }

TEST(UserGroupVisibility, ContainerOptimizedOsSwitchesTheActorOff)
{
    qv::testing::AccountNamespace unused;
    const std::string release = (unused.Dir() / "os-release").string();
    {
        std::ofstream out(release);
        out << "NAME=\"Container-Optimized OS\"\nID=cos\n";
    }
    SetOsReleasePath(release.c_str());
    SetHostNamespacesJoinedRoutine(Joined);
    ResetHostContainerOptimizedOsCache();
    {
        Fixture fixture;
        Tags(fixture.Actor, true);
        EXPECT_FALSE(fixture.Actor->IsEnabled());
        Critical(fixture.Actor, u"/etc/passwd");
        EXPECT_EQ(fixture.Actor->RefreshCount(), 0u);

        UserInfoResolver *resolver = new (QvNonPaged, QV_TAG_OBJECT) UserInfoResolver(nullptr);
        EXPECT_EQ(resolver->Initialize(), STATUS_SUCCESS);
        EXPECT_EQ(resolver->GetInitStatus(), STATUS_NOT_SUPPORTED);
        IntrusivePtr<UserInfo> holder;
        EXPECT_EQ(resolver->LookupByUid(0, &holder), STATUS_UNSUCCESSFUL);
        resolver->Release();
    }
    SetHostNamespacesJoinedRoutine(nullptr);
    SetOsReleasePath(nullptr);
    ResetHostContainerOptimizedOsCache();
}

} // namespace
