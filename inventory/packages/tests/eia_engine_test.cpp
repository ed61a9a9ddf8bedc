// The enumeration engine on scripted providers and a stepped watcher: no
// databases, the quiet polls before a change enumeration (one per burst,
// none before the baseline, none for a database that cannot be read; a
// folder by its newest entry), the diff of upgrades, reinstalls and
// architectures, the record limit across providers, a full request
// cancelling a running one, a provider without baseline, the seccomp block,
// and a stop with a request outstanding.

#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "inventory/packages/eia_engine.h"
#include "inventory/packages/tests/package_test_support.h"
#include "runtime/testing/temp_root.h"

namespace VCI {
namespace {

namespace fs = std::filesystem;
using testing::FakeProvider;
using testing::Narrow;
using testing::Record;
using testing::Seen;

const ProviderEntryList *ListOf(const EnumerationResult &result, ULONG providerId)
{
    for (const ProviderEntryList &list : result.Lists) {
        if (list.ProviderId == providerId) {
            return &list;
        }
    }
    return nullptr;
}

std::vector<std::string> Describe(const EnumerationResult &result)
{
    std::vector<std::string> lines;
    for (const ProviderEntryList &list : result.Lists) {
        for (const EiaEntry &record : list.Records) {
            lines.push_back(std::to_string(list.ProviderId) + " " + Narrow(record.Name) + " " + Narrow(record.Version) +
                            " " + Narrow(record.Architecture) + " " + std::to_string(record.InstallTime));
        }
    }
    return lines;
}

class EiaEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::pair<FakeProvider::Shared *, const char *> watched[] = {{&m_Dpkg, "status"}, {&m_Rpm, "rpmdb"}};
        for (const auto &[shared, name] : watched) {
            const fs::path path = m_Root.Path() / name;
            std::ofstream(path) << name;
            SetTime(path, 1600000000);
            shared->WatchPaths = {path.string()};
        }
    }
    void TearDown() override
    {
        if (m_Engine != nullptr) {
            m_Engine->StopWatcher();
            m_Engine->Destroy();
        }
    }
    static void SetTime(const fs::path &path, time_t when)
    {
        const utimbuf times{when, when};
        ASSERT_EQ(utime(path.c_str(), &times), 0);
    }
    void Start(ULONG maximum = EIA_MAXIMUM_RECORDS)
    {
        EiaEngineSettings settings;
        settings.MaximumRecords = maximum;
        settings.WaitBetweenPolls = m_Polls.Wait();
        settings.CreateProviders = [this](ISandboxRulesSource *) {
            std::vector<std::unique_ptr<PackageProvider>> providers;
            providers.push_back(std::make_unique<FakeProvider>(PACKAGE_PROVIDER_RPM, m_Rpm));
            providers.push_back(std::make_unique<FakeProvider>(PACKAGE_PROVIDER_DPKG, m_Dpkg));
            return providers;
        };
        m_Engine = std::make_unique<EiaEngine>(&m_Rules, settings);
        ASSERT_EQ(m_Engine->Initialize(Reporter), STATUS_SUCCESS);
        ASSERT_EQ(m_Engine->Subscribe(Seen::OnChange, &m_Seen), STATUS_SUCCESS);
        ASSERT_TRUE(m_Polls.WaitForFirstPoll());
    }
    void Full(size_t expected)
    {
        ASSERT_EQ(m_Engine->ScheduleFullEnumeration(Seen::OnFull, &m_Seen), STATUS_SUCCESS);
        ASSERT_TRUE(m_Seen.WaitFor(expected, 0));
    }
    void TouchDpkg(time_t when) { SetTime(m_Root.Path() / "status", when); }
    int Runs(FakeProvider::Shared &shared)
    {
        std::lock_guard<std::mutex> lock(shared.Lock);
        return shared.Started;
    }

    static void Reporter(NTSTATUS status, const EnumerationResult *) { s_Reported.push_back(status); }
    static inline std::vector<NTSTATUS> s_Reported;

    qv::testing::TempRoot m_Root;
    testing::AllowAllRules m_Rules;
    FakeProvider::Shared m_Dpkg;
    FakeProvider::Shared m_Rpm;
    testing::SteppedPolls m_Polls;
    Seen m_Seen;
    std::unique_ptr<EiaEngine> m_Engine;
};

TEST_F(EiaEngineTest, WithoutDatabasesAFullEnumerationIsEmptyAndNothingIsWatched)
{
    m_Dpkg.Available = false;
    m_Rpm.Available = false;
    Start();
    EXPECT_EQ(m_Engine->WatchCount(), 0u);
    EXPECT_FALSE(m_Engine->IsAvailable(PACKAGE_PROVIDER_DPKG));
    Full(1);
    EXPECT_EQ(m_Seen.Full[0].first, STATUS_SUCCESS);
    EXPECT_TRUE(m_Seen.Full[0].second.Lists.empty());
    EXPECT_EQ(m_Seen.Full[0].second.Total, 0u);
    EXPECT_TRUE(m_Engine->BaselineReady());
}

TEST_F(EiaEngineTest, FullEnumerationListsDpkgThenRpmAndConvertsInstallTimes)
{
    m_Dpkg.Script({{{Record("a", "1"), Record("b", "1", "all", 0, false)}}});
    m_Rpm.Script({{{Record("r", "1")}}});
    Start();
    EXPECT_EQ(m_Engine->WatchCount(), 2u);
    Full(1);
    const EnumerationResult &result = m_Seen.Full[0].second;
    EXPECT_EQ(m_Seen.Full[0].first, STATUS_SUCCESS);
    EXPECT_EQ(result.Total, 3u);
    // Each list goes to the head: the provider run last comes first.
    EXPECT_EQ(
        Describe(result),
        (std::vector<std::string>{"1 r 1 amd64 " + std::to_string(1700000000ll * 10000000 + EIA_EPOCH_DIFFERENCE_100NS),
                                  "2 a 1 amd64 " + std::to_string(1700000000ll * 10000000 + EIA_EPOCH_DIFFERENCE_100NS),
                                  "2 b 1 all 0"}));
}

TEST_F(EiaEngineTest, AChangeIsEnumeratedAtTheThirdQuietPollOncePerBurst)
{
    m_Dpkg.Script({{{Record("a", "1")}}, {{Record("a", "2")}}});
    Start();
    Full(1);
    ASSERT_EQ(Runs(m_Dpkg), 1);
    for (time_t when : {1700000001, 1700000002, 1700000003}) {
        TouchDpkg(when);
        ASSERT_TRUE(m_Polls.Step());
    }
    for (int quiet = 1; quiet <= 2; ++quiet) {
        ASSERT_TRUE(m_Polls.Step());
        EXPECT_EQ(Runs(m_Dpkg), 1) << "quiet poll " << quiet;
    }
    ASSERT_TRUE(m_Polls.Step());
    ASSERT_TRUE(m_Seen.WaitFor(1, 1));
    EXPECT_EQ(Runs(m_Dpkg), 2);
    EXPECT_EQ(Runs(m_Rpm), 1); // unchanged databases are not enumerated again
    const auto &[added, removed] = m_Seen.Changes[0];
    EXPECT_EQ(Describe(removed).size(), 1u);
    EXPECT_EQ(Describe(added).size(), 1u);
    // More quiet polls: nothing is dirty any more.
    for (int quiet = 0; quiet < 3; ++quiet) {
        ASSERT_TRUE(m_Polls.Step());
    }
    EXPECT_EQ(Runs(m_Dpkg), 2);
    EXPECT_EQ(m_Seen.ChangeCount(), 1u);
}

TEST_F(EiaEngineTest, AChangeBeforeTheBaselineWaitsForIt)
{
    m_Dpkg.Script({{{Record("a", "1")}}, {{Record("a", "1"), Record("n", "1")}}});
    Start();
    TouchDpkg(1700000001);
    for (int poll = 0; poll < 4; ++poll) {
        ASSERT_TRUE(m_Polls.Step());
    }
    EXPECT_EQ(Runs(m_Dpkg), 0);
    Full(1);
    ASSERT_TRUE(m_Polls.Step());
    ASSERT_TRUE(m_Seen.WaitFor(1, 1));
    EXPECT_EQ(Describe(m_Seen.Changes[0].first),
              std::vector<std::string>{"2 n 1 amd64 " +
                                       std::to_string(1700000000ll * 10000000 + EIA_EPOCH_DIFFERENCE_100NS)});
    EXPECT_TRUE(Describe(m_Seen.Changes[0].second).empty());
}

TEST_F(EiaEngineTest, AnUnreadableDatabaseKeepsItsLastValueAndReportsNoChange)
{
    m_Dpkg.Script({{{Record("a", "1")}}, {{Record("a", "2")}}});
    Start();
    Full(1);
    const fs::path status = m_Root.Path() / "status";
    fs::remove(status);
    for (int poll = 0; poll < 4; ++poll) {
        ASSERT_TRUE(m_Polls.Step());
    }
    EXPECT_EQ(Runs(m_Dpkg), 1);
    // Back with its old time: still no change against the kept value.
    std::ofstream(status) << "status";
    SetTime(status, 1600000000);
    for (int poll = 0; poll < 4; ++poll) {
        ASSERT_TRUE(m_Polls.Step());
    }
    EXPECT_EQ(Runs(m_Dpkg), 1);
    TouchDpkg(1700000001);
    for (int poll = 0; poll < 4; ++poll) {
        ASSERT_TRUE(m_Polls.Step());
    }
    ASSERT_TRUE(m_Seen.WaitFor(1, 1));
    EXPECT_EQ(Runs(m_Dpkg), 2);
}

TEST_F(EiaEngineTest, ADirectoryChangesWithItsNewestEntry)
{
    // The rpm database is watched as a folder: its value is the newest
    // entry's time; an entry that cannot be read leaves the value alone.
    const fs::path folder = m_Root.Path() / "rpm";
    fs::create_directories(folder);
    for (const char *name : {"Packages", "Index"}) {
        std::ofstream(folder / name) << name;
        SetTime(folder / name, 1600000000);
    }
    m_Rpm.WatchPaths.clear();
    m_Rpm.WatchDirectories = {folder.string()};
    m_Rpm.Script({{{Record("r", "1")}}, {{Record("r", "2")}}});
    Start();
    EXPECT_EQ(m_Engine->WatchCount(), 2u);
    Full(1);
    fs::create_symlink(folder / "missing", folder / "dangling");
    SetTime(folder / "Index", 1700000000);
    for (int poll = 0; poll < 4; ++poll) {
        ASSERT_TRUE(m_Polls.Step());
    }
    EXPECT_EQ(Runs(m_Rpm), 1);
    fs::remove(folder / "dangling");
    for (int poll = 0; poll < 4; ++poll) {
        ASSERT_TRUE(m_Polls.Step());
    }
    ASSERT_TRUE(m_Seen.WaitFor(1, 1));
    EXPECT_EQ(Runs(m_Rpm), 2);
    EXPECT_EQ(Runs(m_Dpkg), 1);
    EXPECT_EQ(Describe(m_Seen.Changes[0].second).size(), 1u);
}

TEST_F(EiaEngineTest, DiffOfUpgradeReinstallAndArchitectures)
{
    const LONG64 t1 = 1700000000;
    const LONG64 t2 = 1700000500;
    m_Dpkg.Script(
        {{{Record("a", "1.0"), Record("b", "1.0", "amd64", t1), Record("b", "1.0", "i386", t1), Record("c", "1.0")}},
         {{Record("a", "2.0"), Record("b", "1.0", "amd64", t2), Record("b", "1.0", "i386", t1), Record("c", "1.0")}}});
    Start();
    Full(1);
    TouchDpkg(1700000001);
    for (int poll = 0; poll < 4; ++poll) {
        ASSERT_TRUE(m_Polls.Step());
    }
    ASSERT_TRUE(m_Seen.WaitFor(1, 1));
    const auto time = [](LONG64 seconds) { return std::to_string(seconds * 10000000 + EIA_EPOCH_DIFFERENCE_100NS); };
    const auto &[added, removed] = m_Seen.Changes[0];
    EXPECT_EQ(Describe(removed), (std::vector<std::string>{"2 a 1.0 amd64 " + time(t1), "2 b 1.0 amd64 " + time(t1)}));
    EXPECT_EQ(Describe(added), (std::vector<std::string>{"2 a 2.0 amd64 " + time(t1), "2 b 1.0 amd64 " + time(t2)}));
    ASSERT_NE(ListOf(added, PACKAGE_PROVIDER_DPKG), nullptr);
    EXPECT_EQ(ListOf(added, PACKAGE_PROVIDER_DPKG)->Status, STATUS_EIA_COMPLETE);
}

TEST_F(EiaEngineTest, RecordLimitCountsAcrossTheProvidersOfARequest)
{
    const auto records = [](const char *prefix, int count) {
        std::vector<EiaEntry> out;
        for (int i = 0; i < count; ++i) {
            out.push_back(Record(prefix + std::to_string(i), "1"));
        }
        return out;
    };
    const struct {
        int Dpkg;
        int Rpm;
        NTSTATUS DpkgStatus;
        NTSTATUS RpmStatus;
        ULONG Total;
    } cases[] = {
        {5, 0, STATUS_EIA_COMPLETE, STATUS_EIA_COMPLETE, 5},
        {6, 3, STATUS_EIA_TOO_MANY_RECORDS, STATUS_EIA_COMPLETE, 3},
        {3, 3, STATUS_EIA_COMPLETE, STATUS_EIA_TOO_MANY_RECORDS, 3},
    };
    Start(5);
    size_t full = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.Dpkg) + "+" + std::to_string(c.Rpm));
        m_Dpkg.Script({{records("d", c.Dpkg)}});
        m_Rpm.Script({{records("r", c.Rpm)}});
        Full(++full);
        const auto &[status, result] = m_Seen.Full.back();
        const bool complete = c.DpkgStatus == STATUS_EIA_COMPLETE && c.RpmStatus == STATUS_EIA_COMPLETE;
        EXPECT_EQ(status, complete ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        EXPECT_EQ(ListOf(result, PACKAGE_PROVIDER_DPKG)->Status, c.DpkgStatus);
        EXPECT_EQ(ListOf(result, PACKAGE_PROVIDER_RPM)->Status, c.RpmStatus);
        EXPECT_EQ(result.Total, c.Total);
    }
}

TEST_F(EiaEngineTest, ASecondFullRequestCancelsTheRunningOne)
{
    FakeProvider::Run waiting{{Record("a", "1")}, STATUS_EIA_COMPLETE, 0, true};
    m_Dpkg.Script({waiting, {{Record("a", "1"), Record("b", "1")}}});
    Start();
    ASSERT_EQ(m_Engine->ScheduleFullEnumeration(Seen::OnFull, &m_Seen), STATUS_SUCCESS);
    ASSERT_TRUE(m_Dpkg.WaitFor([&] { return m_Dpkg.Waiting == 1; }));
    ASSERT_EQ(m_Engine->ScheduleFullEnumeration(Seen::OnFull, &m_Seen), STATUS_SUCCESS);
    ASSERT_TRUE(m_Seen.WaitFor(2, 0));
    EXPECT_EQ(m_Seen.Full[0].first, STATUS_CANCELLED);
    EXPECT_EQ(ListOf(m_Seen.Full[0].second, PACKAGE_PROVIDER_DPKG)->Status, STATUS_CANCELLED);
    EXPECT_EQ(ListOf(m_Seen.Full[0].second, PACKAGE_PROVIDER_RPM), nullptr); // not run after the cancel
    EXPECT_EQ(m_Seen.Full[1].first, STATUS_SUCCESS);
    EXPECT_EQ(m_Seen.Full[1].second.Total, 2u);
    EXPECT_TRUE(m_Engine->BaselineReady());
}

TEST_F(EiaEngineTest, AProviderThatFailedHasNoBaselineAndAChangeReportsAllAsAdded)
{
    FakeProvider::Run failing{{}, STATUS_EIA_TOOL_FAILED, 2};
    m_Dpkg.Script({failing, {{Record("a", "1"), Record("b", "1")}}});
    Start();
    Full(1);
    EXPECT_EQ(m_Seen.Full[0].first, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ListOf(m_Seen.Full[0].second, PACKAGE_PROVIDER_DPKG)->ExitCode, 2);
    EXPECT_TRUE(m_Engine->BaselineReady());
    TouchDpkg(1700000001);
    for (int poll = 0; poll < 4; ++poll) {
        ASSERT_TRUE(m_Polls.Step());
    }
    ASSERT_TRUE(m_Seen.WaitFor(1, 1));
    EXPECT_EQ(Describe(m_Seen.Changes[0].first).size(), 2u);
    EXPECT_TRUE(Describe(m_Seen.Changes[0].second).empty());
}

TEST_F(EiaEngineTest, ASeccompKillBlocksChangeEnumerationsUntilTheNextFullOne)
{
    FakeProvider::Run killed{{}, STATUS_ACCESS_VIOLATION, 31};
    m_Dpkg.Script({killed, {{Record("a", "1")}}});
    Start();
    Full(1);
    EXPECT_TRUE(m_Engine->IsBlocked(PACKAGE_PROVIDER_DPKG));
    TouchDpkg(1700000001);
    for (int poll = 0; poll < 5; ++poll) {
        ASSERT_TRUE(m_Polls.Step());
    }
    EXPECT_EQ(Runs(m_Dpkg), 1);
    Full(2);
    EXPECT_FALSE(m_Engine->IsBlocked(PACKAGE_PROVIDER_DPKG));
    // Still dirty from before: enumerated at the next quiet poll.
    ASSERT_TRUE(m_Polls.Step());
    ASSERT_TRUE(m_Seen.WaitFor(2, 1));
    EXPECT_EQ(Runs(m_Dpkg), 3);
}

TEST_F(EiaEngineTest, AStopCompletesTheOutstandingRequestAsCancelledAndNothingRunsAfter)
{
    m_Dpkg.Script({{{Record("a", "1")}, STATUS_EIA_COMPLETE, 0, true}});
    Start();
    ASSERT_EQ(m_Engine->ScheduleFullEnumeration(Seen::OnFull, &m_Seen), STATUS_SUCCESS);
    m_Engine->StopWatcher();
    m_Engine->Destroy();
    {
        std::lock_guard<std::mutex> lock(m_Seen.Lock);
        ASSERT_EQ(m_Seen.Full.size(), 1u);
        EXPECT_EQ(m_Seen.Full[0].first, STATUS_CANCELLED);
    }
    EXPECT_FALSE(m_Engine->BaselineReady());
    EXPECT_EQ(m_Engine->ScheduleFullEnumeration(Seen::OnFull, &m_Seen), STATUS_INVALID_DEVICE_STATE);
    m_Engine.reset();
}

} // namespace
} // namespace VCI
