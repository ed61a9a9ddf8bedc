// The user and group snapshot and the account files' change check, read
// through the real name service from fixture files.

#include "visibility/users/user_snapshot.h"

#include <sys/stat.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/base/services.h"
#include "runtime/testing/fake_hash_services.h"
#include "visibility/users/testing/account_files.h"

namespace {

using qv::testing::AccountFiles;
using qv::testing::AccountNamespace;

std::string Str(PCANSI_STRING text) { return std::string(text->Buffer, text->Length); }

std::string GroupsOf(const UserGroupMap &map, const char *user)
{
    const ANSI_STRING name{static_cast<USHORT>(strlen(user)), static_cast<USHORT>(strlen(user)),
                           const_cast<char *>(user)};
    const GroupNameContainer *container = map.Find(&name);
    if (container == nullptr) {
        return "<none>";
    }
    std::string joined;
    for (ULONG index = 0; index < container->Groups.Count(); ++index) {
        joined += (index != 0 ? "," : "") + Str(ReferencedAnsiString::GetString(container->Groups.At(index)));
    }
    return joined;
}

class HashServices {
public:
    HashServices() { QvInstallHashServices(&m_Services); }
    ~HashServices() { QvInstallHashServices(nullptr); }

private:
    qv::testing::FakeHashServices m_Services;
};

TEST(UserGroupSnapshot, ReadsAccountsGroupsAndMemberships)
{
    const AccountFiles files{
        "zed:x:1003:1003::/home/zed:/bin/sh\n"
        "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
        "dup:x:2000:1000::/first:/bin/sh\n"
        "dup:x:2001:1000::/second:/bin/sh\n"
        "orphan:x:1004:4321::/:/bin/sh\n",
        "alice:x:1000:alice\n"
        "wheel:x:10:zed,nobody-here,alice\n"
        "zed:x:1003:\n",
        "",
    };
    QV_RUN_WITH_ACCOUNTS(files, [](AccountNamespace &) {
        HashServices hashes;
        UserGroupReader reader(nullptr);
        ASSERT_EQ(reader.Initialize(), STATUS_SUCCESS);
        UserGroupSnapshot snapshot;
        AccountFileState passwd;
        AccountFileState group;
        AccountFilesCheck check;
        ASSERT_EQ(reader.ReadUserAndGroupData(passwd, group, &snapshot, &check), STATUS_SUCCESS);
        EXPECT_TRUE(check.PasswdChanged && check.GroupChanged); // no stored digest: changed
        ASSERT_EQ(snapshot.Users.Count(), 4u);
        EXPECT_EQ(Str(snapshot.Users.At(0)->Name()), "alice");
        EXPECT_EQ(Str(snapshot.Users.At(1)->Name()), "dup");
        EXPECT_EQ(snapshot.Users.At(1)->Uid, 2000u); // the first entry of a name wins
        EXPECT_EQ(Str(snapshot.Users.At(3)->Name()), "zed");
        EXPECT_EQ(snapshot.Groups.Count(), 3u);
        EXPECT_EQ(snapshot.Memberships.Count(), 4u);
        EXPECT_EQ(GroupsOf(snapshot.Memberships, "alice"), "alice,wheel"); // primary and listed: once each
        EXPECT_EQ(GroupsOf(snapshot.Memberships, "zed"), "wheel,zed");
        EXPECT_EQ(GroupsOf(snapshot.Memberships, "orphan"), "4321"); // no group for the gid
        EXPECT_EQ(GroupsOf(snapshot.Memberships, "dup"), "alice");

        // Nothing moved: no new reading.
        UserGroupSnapshot again;
        AccountFilesCheck second;
        EXPECT_EQ(reader.ReadUserAndGroupData(check.Passwd, check.Group, &again, &second), STATUS_ALREADY_COMPLETE);
        EXPECT_EQ(again.Users.Count(), 0u);
    });
}

// Moves the file's status-change time without changing its bytes: touches it
// until the coarse clock has ticked.
void TouchUntilChanged(const char *path)
{
    struct stat before {};
    ASSERT_EQ(stat(path, &before), 0);
    for (int attempt = 0; attempt < 100000; ++attempt) {
        ASSERT_EQ(utimensat(AT_FDCWD, path, nullptr, 0), 0);
        struct stat after {};
        ASSERT_EQ(stat(path, &after), 0);
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
            return;
        }
        const timespec pause{0, 200000};
        nanosleep(&pause, nullptr);
    }
    FAIL() << "status-change time never moved";
}

TEST(UserGroupSnapshot, ChangeCheckHashesOnlyWhenTheTimeMoved)
{
    QV_RUN_WITH_ACCOUNTS((AccountFiles{"a:x:1:1::/:/bin/sh\n", "a:x:1:\n", ""}), [](AccountNamespace &accounts) {
        HashServices hashes;
        UserGroupReader reader(nullptr);
        ASSERT_EQ(reader.Initialize(), STATUS_SUCCESS);
        AccountFileState none;
        AccountFileState first;
        bool changed = false;
        ASSERT_EQ(reader.CheckFileStatus("/etc/passwd", none, &changed, &first), STATUS_SUCCESS);
        EXPECT_TRUE(changed);
        ASSERT_NE(first.Digest, nullptr);
        EXPECT_EQ(first.Digest->Size, 32u);

        AccountFileState same;
        ASSERT_EQ(reader.CheckFileStatus("/etc/passwd", first, &changed, &same), STATUS_SUCCESS);
        EXPECT_FALSE(changed);
        EXPECT_EQ(same.Digest, nullptr); // same time: nothing hashed

        TouchUntilChanged("/etc/passwd");
        AccountFileState touched;
        ASSERT_EQ(reader.CheckFileStatus("/etc/passwd", first, &changed, &touched), STATUS_SUCCESS);
        EXPECT_FALSE(changed); // the bytes are the same
        EXPECT_NE(touched.ChangeTime, first.ChangeTime);

        accounts.Rewrite("passwd", "a:x:1:1::/:/bin/sh\nb:x:2:2::/:/bin/sh\n");
        TouchUntilChanged("/etc/passwd");
        AccountFileState rewritten;
        ASSERT_EQ(reader.CheckFileStatus("/etc/passwd", first, &changed, &rewritten), STATUS_SUCCESS);
        EXPECT_TRUE(changed);
        EXPECT_EQ(reader.CheckFileStatus("/etc/no-such-file", first, &changed, &rewritten), STATUS_UNSUCCESSFUL);
    });
}

TEST(UserGroupSnapshot, LargeGroupGrowsTheBuffer)
{
    AccountFiles files;
    std::string members;
    for (int index = 0; index < 5000; ++index) {
        const std::string name = "member" + std::to_string(index);
        files.Passwd += name + ":x:" + std::to_string(10000 + index) + ":100::/:/bin/sh\n";
        members += (index != 0 ? "," : "") + name;
    }
    files.Group = "users:x:100:\nbig:x:5000:" + members + "\n";
    QV_RUN_WITH_ACCOUNTS(files, [](AccountNamespace &) {
        UserGroupReader reader(nullptr);
        UserGroupSnapshot snapshot;
        ASSERT_EQ(reader.PopulateUserData(&snapshot.Users, &snapshot.Memberships), STATUS_SUCCESS);
        ASSERT_EQ(reader.PopulateGroupData(&snapshot.Groups, &snapshot.Memberships), STATUS_SUCCESS);
        EXPECT_EQ(snapshot.Users.Count(), 5000u);
        EXPECT_EQ(snapshot.Groups.Count(), 2u);
        EXPECT_EQ(GroupsOf(snapshot.Memberships, "member4999"), "big,users");
        EXPECT_EQ(GroupsOf(snapshot.Memberships, "member0"), "big,users");
    });
}

TEST(UserGroupSnapshot, EntryBeyondTheLargestBufferFailsTheRead)
{
    AccountFiles files{"a:x:1:1::/:/bin/sh\n", "", ""};
    std::string members;
    for (int index = 0; index < 120000; ++index) {
        members += (index != 0 ? "," : "") + ("m" + std::to_string(index));
    }
    files.Group = "huge:x:7:" + members + "\n";
    QV_RUN_WITH_ACCOUNTS(files, [](AccountNamespace &) {
        UserGroupReader reader(nullptr);
        UserGroupSnapshot snapshot;
        ASSERT_EQ(reader.PopulateUserData(&snapshot.Users, &snapshot.Memberships), STATUS_SUCCESS);
        EXPECT_EQ(reader.PopulateGroupData(&snapshot.Groups, &snapshot.Memberships), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(snapshot.Groups.Count(), 0u);
    });
}

TEST(UserGroupSnapshot, ReadStopsAtTheEntryCap)
{
    AccountFiles files{"", "g:x:1:\n", ""};
    for (ULONG index = 0; index <= USER_SNAPSHOT_ENTRY_LIMIT; ++index) {
        files.Passwd += "u" + std::to_string(index) + ":x:" + std::to_string(index + 1) + ":1::/:/bin/sh\n";
    }
    QV_RUN_WITH_ACCOUNTS(files, [](AccountNamespace &) {
        UserGroupReader reader(nullptr);
        UserGroupSnapshot snapshot;
        ASSERT_EQ(reader.PopulateUserData(&snapshot.Users, &snapshot.Memberships), STATUS_SUCCESS);
        EXPECT_EQ(snapshot.Users.Count(), USER_SNAPSHOT_ENTRY_LIMIT);
        const ANSI_STRING last{7, 7, const_cast<char *>("u100000")};
        EXPECT_EQ(snapshot.Users.Find(&last), nullptr);
    });
}

TEST(UserGroupSnapshot, CancelEndsTheEnumeration)
{
    QV_RUN_WITH_ACCOUNTS((AccountFiles{"a:x:1:1::/:/bin/sh\n", "a:x:1:\n", ""}), [](AccountNamespace &) {
        std::atomic<bool> cancel{true};
        UserGroupReader reader(&cancel);
        UserGroupSnapshot snapshot;
        EXPECT_EQ(reader.PopulateUserData(&snapshot.Users, &snapshot.Memberships), STATUS_CANCELLED);
        EXPECT_EQ(snapshot.Users.Count(), 0u);
    });
}

} // namespace
