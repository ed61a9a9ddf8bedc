// The logon record monitor over written record files, resolving users
// through the real name service from fixture account files.

#include "visibility/users/logon_record_monitor.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/testing/temp_root.h"
#include "visibility/users/testing/account_files.h"
#include "visibility/users/testing/logon_record_writer.h"
#include "visibility/users/testing/recording_thrower.h"

namespace {

using qv::testing::AccountFiles;
using qv::testing::AccountNamespace;
using qv::testing::LogonRecordValues;
using qv::testing::RecordBytes;
using qv::testing::RecordedEvent;
using qv::testing::RecordingThrower;
using qv::testing::WriteRecordFile;

const AccountFiles kAccounts{"root:x:0:0::/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/bash\n",
                             "root:x:0:\nalice:x:1000:\n", "alice:*:19000:0:99999:7:::\n"};

class Monitor {
public:
    Monitor()
    {
        m_Utmp = (m_Root.Path() / "utmp").string();
        m_Btmp = (m_Root.Path() / "btmp").string();
        WriteRecordFile(m_Utmp, "");
        WriteRecordFile(m_Btmp, "");
        m_Resolver = new (QvNonPaged, QV_TAG_OBJECT) UserInfoResolver(nullptr);
        EXPECT_EQ(m_Resolver->InitializeForTest(true, true), STATUS_SUCCESS);
        m_Monitor = new (QvNonPaged, QV_TAG_OBJECT) LogonRecordMonitor(nullptr);
        EXPECT_EQ(m_Monitor->InitializeForTest(m_Resolver, &Thrower, {m_Utmp.c_str(), m_Btmp.c_str()}), STATUS_SUCCESS);
    }
    ~Monitor()
    {
        m_Monitor->Release();
        m_Resolver->Release();
    }
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;

    void Enable(bool on, bool disableTag = false)
    {
        std::vector<ULONG64> tags;
        if (on) {
            tags.push_back(LOGON_MONITOR_ENABLE_TAG);
        }
        if (disableTag) {
            tags.push_back(LOGON_MONITOR_DISABLE_TAG);
        }
        ITagCollection *collection = nullptr;
        ASSERT_EQ(CreateTagCollectionFromTags(nullptr, tags.data(), static_cast<ULONG>(tags.size()), &collection),
                  STATUS_SUCCESS);
        m_Monitor->OnTags(collection);
        collection->Release();
    }
    void Utmp(const std::vector<LogonRecordValues> &records)
    {
        ASSERT_TRUE(WriteRecordFile(m_Utmp, RecordBytes(records)));
    }
    void Btmp(const std::string &bytes, bool append) { ASSERT_TRUE(WriteRecordFile(m_Btmp, bytes, append)); }
    void Modified(USHORT file) { m_Monitor->OnLogonRecordModified(&file); }
    void BtmpCheck(USHORT file) { m_Monitor->OnBtmpRecordCheck(&file); }
    LogonRecordMonitor *operator->() const { return m_Monitor; }

    RecordingThrower Thrower;

private:
    qv::testing::TempRoot m_Root;
    std::string m_Utmp;
    std::string m_Btmp;
    UserInfoResolver *m_Resolver = nullptr;
    LogonRecordMonitor *m_Monitor = nullptr;
};

std::vector<LogonRecordValues> Failures(int count, int firstSecond)
{
    std::vector<LogonRecordValues> values;
    for (int index = 0; index < count; ++index) {
        values.push_back({LOGON_LOGIN_PROCESS, 0, "mallory", firstSecond + index, 0, {}});
    }
    return values;
}

TEST(LogonRecordMonitor, EnablingReportsCurrentLoginsAndNoFailures)
{
    QV_RUN_WITH_ACCOUNTS(kAccounts, [](AccountNamespace &) {
        Monitor monitor;
        monitor.Utmp({{LOGON_USER_PROCESS, 10, "alice", 1700000000, 5, {htonl(0x7F000001), 0, 0, 0}},
                      {LOGON_USER_PROCESS, 11, "root", 1700000001, 0, {}},
                      {LOGON_LOGIN_PROCESS, 12, "LOGIN", 1700000001, 0, {}}});
        monitor.Btmp(RecordBytes(Failures(30, 100)), false);
        monitor.Enable(true);
        const std::vector<RecordedEvent> events = monitor.Thrower.Take();
        ASSERT_EQ(events.size(), 2u);
        const RecordedEvent &alice = events[0]; // key order: pid 10 first
        EXPECT_EQ(alice.EventId, EVENT_USER_LOGON);
        EXPECT_EQ(alice.Text(FIELD_USER_NAME), "alice");
        EXPECT_EQ(alice.Number(FIELD_LOGON_TYPE), 10u);
        EXPECT_EQ(alice.Number(FIELD_NET_REMOTE_ADDRESS_IP4), 0x7F000001u);
        EXPECT_FALSE(alice.Has(FIELD_NET_REMOTE_ADDRESS_IP6));
        EXPECT_EQ(alice.Number(FIELD_LOGON_TIME), 1700000000ull * 10000000 + 50 + 116444736000000000ull);
        EXPECT_EQ(alice.Number(FIELD_USER_ID), 1000u);
        EXPECT_EQ(alice.Number(FIELD_USER_IS_ADMIN), 0u);
        EXPECT_EQ(alice.Number(FIELD_PASSWORD_LAST_SET), 132860736000000000ull);
        EXPECT_FALSE(alice.Has(FIELD_LOGOFF_TIME));
        const RecordedEvent &root = events[1];
        EXPECT_EQ(root.Number(FIELD_LOGON_TYPE), 2u);
        EXPECT_FALSE(root.Has(FIELD_NET_REMOTE_ADDRESS_IP4));
        EXPECT_FALSE(root.Has(FIELD_NET_REMOTE_ADDRESS_IP6));
        EXPECT_EQ(root.Number(FIELD_USER_IS_ADMIN), 1u);
    });
}

TEST(LogonRecordMonitor, UtmpDifferences)
{
    QV_RUN_WITH_ACCOUNTS(kAccounts, [](AccountNamespace &) {
        Monitor monitor;
        monitor.Enable(true);
        const std::string longName(32, 'z');
        monitor.Utmp({{LOGON_USER_PROCESS, 10, "alice", 100, 0, {}}});
        monitor.Modified(0);
        EXPECT_EQ(monitor.Thrower.Take().size(), 1u);

        monitor.Utmp({{LOGON_USER_PROCESS, 10, "alice", 999, 9, {}}}); // re-timed: the same login
        monitor.Modified(0);
        EXPECT_EQ(monitor.Thrower.Count(), 0u);

        monitor.Modified(1); // wrong file for the trigger: nothing read
        monitor.Utmp({{LOGON_USER_PROCESS, 20, longName, 100, 0, {0, 0, 0, htonl(1)}}});
        monitor.BtmpCheck(0);
        EXPECT_EQ(monitor.Thrower.Count(), 0u);

        monitor.Modified(0);
        const std::vector<RecordedEvent> events = monitor.Thrower.Take();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].EventId, EVENT_USER_LOGON);
        EXPECT_EQ(events[0].Text(FIELD_USER_NAME), longName); // all 32 bytes, no terminator
        EXPECT_FALSE(events[0].Has(FIELD_USER_ID));           // no passwd entry: the name alone
        EXPECT_FALSE(events[0].Has(FIELD_USER_IS_ADMIN));
        EXPECT_FALSE(events[0].Has(FIELD_PASSWORD_LAST_SET));
        EXPECT_EQ(events[0].Number(FIELD_LOGON_TYPE), 10u);
        EXPECT_EQ(events[0].Buffers.at(FIELD_NET_REMOTE_ADDRESS_IP6).size(), 16u);
        EXPECT_EQ(events[1].EventId, EVENT_USER_LOGOFF);
        EXPECT_EQ(events[1].Text(FIELD_USER_NAME), "alice");
        EXPECT_TRUE(events[1].Has(FIELD_LOGOFF_TIME));
    });
}

TEST(LogonRecordMonitor, BtmpReportsEveryRecordAppendedSinceTheLastCheck)
{
    QV_RUN_WITH_ACCOUNTS(kAccounts, [](AccountNamespace &) {
        Monitor monitor;
        monitor.Btmp(RecordBytes(Failures(250, 1000)), false);
        monitor.Enable(true); // the silent baseline
        EXPECT_EQ(monitor.Thrower.Count(), 0u);

        struct Step {
            const char *What;
            int Append;   // records appended (-1: truncate to empty)
            bool Partial; // a partial record follows
            size_t Expected;
        };
        const Step steps[] = {
            {"one appended", 1, false, 1},         {"unchanged", 0, false, 0},  {"a burst of 300", 300, false, 300},
            {"a partial record only", 0, true, 0}, {"truncated", -1, false, 0}, {"after truncation", 2, false, 2},
        };
        int next = 5000;
        for (const Step &step : steps) {
            if (step.Append < 0) {
                monitor.Btmp("", false);
            } else if (step.Append > 0) {
                monitor.Btmp(RecordBytes(Failures(step.Append, next)), true);
                next += step.Append;
            }
            if (step.Partial) {
                monitor.Btmp(std::string(100, 'p'), true);
            }
            monitor.BtmpCheck(1);
            const std::vector<RecordedEvent> events = monitor.Thrower.Take();
            EXPECT_EQ(events.size(), step.Expected) << step.What;
            for (const RecordedEvent &event : events) {
                EXPECT_EQ(event.EventId, EVENT_USER_LOGON_FAILED);
            }
        }
        EXPECT_EQ(monitor->SkippedBtmpRecords(), 0u);
    });
}

// A remote client picks the name sshd writes into btmp, and records go on
// past 2038: every appended record gives its failure, none is dropped.
TEST(LogonRecordMonitor, EveryFailedLogonIsReportedWhateverItsNameOrTime)
{
    QV_RUN_WITH_ACCOUNTS(kAccounts, [](AccountNamespace &) {
        Monitor monitor;
        monitor.Enable(true); // empty btmp: the silent baseline
        constexpr ULONG64 kEpoch = 116444736000000000ull;
        struct Case {
            const char *What;
            std::string User;
            ULONG Seconds;
            std::u16string Name;
        };
        const Case cases[] = {
            {"0xFF name", "\xFF", 1700000000, u"\uFFFD"},
            {"surrogate bytes", "\xED\xA0\x80xy", 1700000001, u"\uFFFD\uFFFD\uFFFDxy"},
            {"a valid name cut off", "alice\xC3", 1700000002, u"alice\uFFFD"},
            {"2038-01-19 03:14:08", "bob", 0x80000000u, u"bob"},
            {"2106", "bob", 0xFFFFFFFFu, u"bob"},
            {"the last signed second", "bob", 0x7FFFFFFFu, u"bob"},
        };
        std::vector<LogonRecordValues> records;
        for (const Case &c : cases) {
            records.push_back(
                {LOGON_LOGIN_PROCESS, 0, c.User, static_cast<LONG>(c.Seconds), 0, {htonl(0x0A000001), 0, 0, 0}});
        }
        monitor.Btmp(RecordBytes(records), true);
        monitor.BtmpCheck(1);
        const std::vector<RecordedEvent> events = monitor.Thrower.Take();
        ASSERT_EQ(events.size(), std::size(cases));
        // Key order: by name bytes, then by time read unsigned (2038 after
        // its last signed second).
        const size_t expected[] = {2, 5, 3, 4, 1, 0};
        for (size_t at = 0; at < events.size(); ++at) {
            const Case &c = cases[expected[at]];
            EXPECT_EQ(events[at].EventId, EVENT_USER_LOGON_FAILED) << c.What;
            EXPECT_EQ(events[at].Strings.at(FIELD_USER_NAME), c.Name) << c.What;
            EXPECT_EQ(events[at].Number(FIELD_LOGON_TIME), c.Seconds * 10000000ull + kEpoch) << c.What;
            EXPECT_EQ(events[at].Number(FIELD_NET_REMOTE_ADDRESS_IP4), 0x0A000001u) << c.What;
        }
    });
}

TEST(LogonRecordMonitor, DisablingEmptiesTheSetsAndEnablingReportsAgain)
{
    QV_RUN_WITH_ACCOUNTS(kAccounts, [](AccountNamespace &) {
        Monitor monitor;
        monitor.Utmp({{LOGON_USER_PROCESS, 10, "alice", 100, 0, {}}, {LOGON_USER_PROCESS, 11, "root", 100, 0, {}}});
        monitor.Enable(true);
        EXPECT_EQ(monitor.Thrower.Take().size(), 2u);
        monitor.Enable(true, true); // the disabling tag wins
        EXPECT_FALSE(monitor->IsEnabled());
        monitor.Modified(0);
        EXPECT_EQ(monitor.Thrower.Count(), 0u);
        monitor.Enable(true);
        EXPECT_EQ(monitor.Thrower.Take().size(), 2u);
    });
}

} // namespace
