// The user information resolver against fixture account files read through
// the real name service, and its caches.

#include "visibility/users/user_info.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tag_collection.h"
#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"
#include "visibility/users/testing/account_files.h"

namespace {

using qv::testing::AccountFiles;
using qv::testing::AccountNamespace;

const AccountFiles kAccounts{
    "root:x:0:0:root:/root:/bin/bash\n"
    "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
    "bob:x:1001:10:Bob:/home/bob:/bin/sh\n"
    "carol:x:1002:1002:Carol:/home/carol:/usr/sbin/nologin\n",
    "root:x:0:\n"
    "wheel:x:10:alice\n"
    "alice:x:1000:\n"
    "carol:x:1002:\n"
    "Admin:x:20:carol\n",
    "root:*:18000:0:99999:7:::\n"
    "alice:*:19000:0:99999:7:::\n"
    "bob:*::0:99999:7:::\n",
};

class Resolver {
public:
    Resolver(bool enabled, bool cacheEnabled)
    {
        m_Resolver = new (QvNonPaged, QV_TAG_OBJECT) UserInfoResolver(nullptr);
        EXPECT_EQ(m_Resolver->InitializeForTest(enabled, cacheEnabled), STATUS_SUCCESS);
    }
    ~Resolver() { m_Resolver->Release(); }
    Resolver(const Resolver &) = delete;
    Resolver &operator=(const Resolver &) = delete;
    UserInfoResolver *operator->() const { return m_Resolver; }

    NTSTATUS ByName(const char *name, IntrusivePtr<UserInfo> *holder) const
    {
        ANSI_STRING text{static_cast<USHORT>(strlen(name)), static_cast<USHORT>(strlen(name)),
                         const_cast<char *>(name)};
        return m_Resolver->LookupByUserName(&text, holder);
    }

    void SetTags(std::vector<ULONG64> tags) const
    {
        ITagCollection *collection = nullptr;
        ASSERT_EQ(CreateTagCollectionFromTags(nullptr, tags.data(), static_cast<ULONG>(tags.size()), &collection),
                  STATUS_SUCCESS);
        m_Resolver->OnSystemTagsUpdated(collection);
        collection->Release();
    }

private:
    UserInfoResolver *m_Resolver;
};

std::string NameOf(const UserInfo *record)
{
    PCANSI_STRING name = record->PeekUserName();
    return name == nullptr ? std::string("<none>") : std::string(name->Buffer, name->Length);
}

TEST(UserInfoResolver, LookupsByNameAgainstFixtureAccounts)
{
    QV_RUN_WITH_ACCOUNTS(kAccounts, [](AccountNamespace &) {
        struct Case {
            const char *Name;
            const ULONG *Uid;
            const UCHAR *Admin;
            const ULONG64 *PasswordTime;
        };
        static constexpr ULONG kRoot = 0, kAlice = 1000, kBob = 1001, kCarol = 1002;
        static constexpr UCHAR kYes = 1, kNo = 0;
        static constexpr ULONG64 kRootTime = 18000ull * 864000000000ull + 116444736000000000ull;
        static constexpr ULONG64 kAliceTime = 132860736000000000ull;
        const Case cases[] = {
            {"root", &kRoot, &kYes, &kRootTime},    // uid 0: administrator without a group lookup
            {"alice", &kAlice, &kYes, &kAliceTime}, // listed in wheel; sp_lstchg 19000
            {"bob", &kBob, &kYes, nullptr},         // primary group wheel; empty sp_lstchg
            {"carol", &kCarol, &kNo, nullptr},      // only in "Admin" (case differs); no shadow entry
            {"ghost", nullptr, nullptr, nullptr},   // no passwd entry: the name alone
        };
        Resolver resolver(true, true);
        for (const Case &c : cases) {
            IntrusivePtr<UserInfo> holder;
            ASSERT_EQ(resolver.ByName(c.Name, &holder), STATUS_SUCCESS) << c.Name;
            ASSERT_TRUE(holder);
            EXPECT_EQ(NameOf(holder.Get()), c.Name);
            const auto same = [&](const auto *actual, const auto *expected) {
                if (expected == nullptr) {
                    EXPECT_EQ(actual, nullptr) << c.Name;
                } else {
                    ASSERT_NE(actual, nullptr) << c.Name;
                    EXPECT_EQ(*actual, *expected) << c.Name;
                }
            };
            same(holder->GetUid(), c.Uid);
            same(holder->GetAdminFlag(), c.Admin);
            same(holder->GetPasswordLastSetTime(), c.PasswordTime);
        }
    });
}

TEST(UserInfoResolver, LookupsByUidCarryNoAdminFlagOrPasswordTime)
{
    QV_RUN_WITH_ACCOUNTS(kAccounts, [](AccountNamespace &) {
        Resolver resolver(true, true);
        IntrusivePtr<UserInfo> holder;
        ASSERT_EQ(resolver->LookupByUid(1000, &holder), STATUS_SUCCESS);
        EXPECT_EQ(NameOf(holder.Get()), "alice");
        ASSERT_NE(holder->GetGid(), nullptr);
        EXPECT_EQ(*holder->GetGid(), 1000u);
        EXPECT_EQ(holder->GetAdminFlag(), nullptr);
        EXPECT_EQ(holder->GetPasswordLastSetTime(), nullptr);

        // No entry: the uid alone, cached like any other record.
        ASSERT_EQ(resolver->LookupByUid(4242, &holder), STATUS_SUCCESS);
        UserInfo *first = holder.Get();
        EXPECT_EQ(holder->PeekUserName(), nullptr);
        EXPECT_EQ(holder->GetGid(), nullptr);
        ASSERT_NE(holder->GetUid(), nullptr);
        EXPECT_EQ(*holder->GetUid(), 4242u);
        IntrusivePtr<UserInfo> again;
        ASSERT_EQ(resolver->LookupByUid(4242, &again), STATUS_SUCCESS);
        EXPECT_EQ(again.Get(), first);
        EXPECT_EQ(resolver->CachedNameCount(), 0u); // lookups by uid never touch the name map
    });
}

TEST(UserInfoResolver, TagsSwitchCachesAndLookups)
{
    QV_RUN_WITH_ACCOUNTS(kAccounts, [](AccountNamespace &) {
        Resolver resolver(true, true);
        IntrusivePtr<UserInfo> first;
        IntrusivePtr<UserInfo> second;
        ASSERT_EQ(resolver->LookupByUid(0, &first), STATUS_SUCCESS);
        ASSERT_EQ(resolver->LookupByUid(0, &second), STATUS_SUCCESS);
        EXPECT_EQ(first.Get(), second.Get());

        // The cache tag goes: the maps empty and each lookup resolves afresh.
        resolver.SetTags({USER_INFO_ENABLE_TAG});
        EXPECT_EQ(resolver->CachedUidCount(), 0u);
        ASSERT_EQ(resolver->LookupByUid(0, &second), STATUS_SUCCESS);
        IntrusivePtr<UserInfo> third;
        ASSERT_EQ(resolver->LookupByUid(0, &third), STATUS_SUCCESS);
        EXPECT_NE(second.Get(), third.Get());
        EXPECT_EQ(resolver->CachedUidCount(), 0u);

        // The enabling tag goes: every lookup fails and the holder is empty.
        resolver.SetTags({USER_INFO_CACHE_TAG});
        EXPECT_EQ(resolver->LookupByUid(0, &third), STATUS_UNSUCCESSFUL);
        EXPECT_FALSE(third);
        EXPECT_EQ(resolver.ByName("root", &third), STATUS_UNSUCCESSFUL);

        resolver.SetTags({USER_INFO_ENABLE_TAG, USER_INFO_CACHE_TAG});
        EXPECT_EQ(resolver->LookupByUid(0, &third), STATUS_SUCCESS);
        EXPECT_EQ(resolver->CachedUidCount(), 1u);
    });
}

ULONG64 CollidingKey(PCANSI_STRING) { return 42; }

TEST(UserInfoResolver, SixCollidingNamesAreAllFound)
{
    QV_RUN_WITH_ACCOUNTS(kAccounts, [](AccountNamespace &) {
        const USER_NAME_KEY_ROUTINE previous = InstallUserNameKeyRoutineForTest(CollidingKey);
        {
            Resolver resolver(true, true);
            const char *names[] = {"root", "alice", "bob", "carol", "ghost", "nobody-here"};
            for (const char *name : names) {
                IntrusivePtr<UserInfo> holder;
                ASSERT_EQ(resolver.ByName(name, &holder), STATUS_SUCCESS) << name;
                EXPECT_EQ(NameOf(holder.Get()), name);
            }
            EXPECT_EQ(resolver->CachedNameCount(), 5u);
            EXPECT_EQ(resolver->GetUncachedNameCount(), 1u);
            // The five cached ones still answer from their bucket.
            IntrusivePtr<UserInfo> again;
            ASSERT_EQ(resolver.ByName("ghost", &again), STATUS_SUCCESS);
            EXPECT_EQ(NameOf(again.Get()), "ghost");
        }
        InstallUserNameKeyRoutineForTest(previous);
    });
}

TEST(UserInfoResolver, ExpiryLeavesTheFirstFiveMinutesAlone)
{
    QV_RUN_WITH_ACCOUNTS(kAccounts, [](AccountNamespace &) {
        Resolver resolver(true, true);
        IntrusivePtr<UserInfo> holder;
        ASSERT_EQ(resolver->LookupByUid(0, &holder), STATUS_SUCCESS);
        ASSERT_EQ(resolver.ByName("alice", &holder), STATUS_SUCCESS);
        resolver->ExpireCache(USER_INFO_CACHE_LIFETIME);
        EXPECT_EQ(resolver->CachedUidCount(), 1u);
        EXPECT_EQ(resolver->CachedNameCount(), 1u);
        // Records just made are younger than five minutes.
        resolver->ExpireCache(holder->GetCreationTime() + USER_INFO_CACHE_LIFETIME / 2);
        EXPECT_EQ(resolver->CachedNameCount(), 1u);
        resolver->ExpireCache(holder->GetCreationTime() + USER_INFO_CACHE_LIFETIME + 10000000);
        EXPECT_EQ(resolver->CachedUidCount(), 0u);
        EXPECT_EQ(resolver->CachedNameCount(), 0u);
    });
}

TEST(UserInfoMap, OlderRecordNeverReplacesANewerOne)
{
    qv::testing::PoolCounters counters;
    {
        UserInfoMap map(false);
        const ULONG uid = 7;
        UserInfo::Fields fields{};
        fields.Uid = &uid;
        UserInfo *newer = nullptr;
        UserInfo *older = nullptr;
        ASSERT_EQ(UserInfo::CreateForTest(fields, 200, &newer), STATUS_SUCCESS);
        ASSERT_EQ(UserInfo::CreateForTest(fields, 100, &older), STATUS_SUCCESS);
        EXPECT_EQ(map.Update(uid, nullptr, newer), STATUS_SUCCESS);
        EXPECT_EQ(map.Update(uid, nullptr, older), STATUS_ALREADY_COMPLETE);
        UserInfo *found = map.Find(uid, nullptr);
        EXPECT_EQ(found, newer);
        found->Release();
        EXPECT_EQ(map.Update(8, nullptr, newer), STATUS_INVALID_PARAMETER); // uid differs from the key
        EXPECT_EQ(map.Update(uid, nullptr, nullptr), STATUS_INVALID_PARAMETER);
        UserInfo *newest = nullptr;
        ASSERT_EQ(UserInfo::CreateForTest(fields, 300, &newest), STATUS_SUCCESS);
        EXPECT_EQ(map.Update(uid, nullptr, newest), STATUS_OBJECT_NAME_EXISTS);
        EXPECT_EQ(map.Count(), 1u);
        newer->Release();
        older->Release();
        newest->Release();
    }
    EXPECT_EQ(counters.Objects(QV_TAG_USER_INFO), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_USER_INFO_MAP), 0);
}

TEST(UserInfoTime, DaysToFileTime)
{
    ULONG64 time = 0;
    EXPECT_EQ(DaysToFileTime(-1, &time), STATUS_NOT_FOUND);
    ASSERT_EQ(DaysToFileTime(19000, &time), STATUS_SUCCESS);
    EXPECT_EQ(time, 132860736000000000ull);
    ASSERT_EQ(DaysToFileTime(0, &time), STATUS_SUCCESS);
    EXPECT_EQ(time, 116444736000000000ull);
    EXPECT_EQ(DaysToFileTime(0x7FFFFFFFFFFFFFFFll, &time), STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(DaysToFileTime(10675199, &time), STATUS_INTEGER_OVERFLOW); // past 2^63 after the epoch is added
}

} // namespace
