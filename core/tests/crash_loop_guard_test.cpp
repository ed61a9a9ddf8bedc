#include "core/crash_loop_guard.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::PoolCounters;
using qv::testing::TraceCapture;

// The settings store and crash state as the sensor would lend them.
class FakeGuardHost final : public ICrashLoopGuardHost {
public:
    NTSTATUS SimpleStoreRead(PCUNICODE_STRING name, void *buffer, ULONG *length) override
    {
        std::lock_guard lock(m_Mutex);
        const std::u16string key(name->Buffer, name->Length / sizeof(WCHAR));
        if (const auto failure = m_ReadFailures.find(key); failure != m_ReadFailures.end()) {
            return failure->second;
        }
        const auto found = m_Values.find(key);
        if (found == m_Values.end()) {
            return STATUS_NOT_FOUND;
        }
        const ULONG size = static_cast<ULONG>(found->second.size());
        if (size > *length) {
            memcpy(buffer, found->second.data(), *length);
            *length = size;
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (size != 0) {
            memcpy(buffer, found->second.data(), size);
        }
        *length = size;
        return STATUS_SUCCESS;
    }
    NTSTATUS SimpleStoreWrite(PCUNICODE_STRING name, const void *data, ULONG length) override
    {
        std::lock_guard lock(m_Mutex);
        ++Writes;
        const auto *bytes = static_cast<const UCHAR *>(data);
        m_Values[std::u16string(name->Buffer, name->Length / sizeof(WCHAR))] = {bytes, bytes + length};
        return WriteResult;
    }
    ULONG GetSensorCrashBootState() override { return State; }

    void Set(const std::u16string &key, std::vector<UCHAR> value) { m_Values[key] = std::move(value); }
    void SetHistory(const std::u16string &key, const std::vector<LONG64> &entries)
    {
        std::vector<UCHAR> bytes(entries.size() * sizeof(LONG64));
        memcpy(bytes.data(), entries.data(), bytes.size());
        Set(key, bytes);
    }
    bool Has(const std::u16string &key) const { return m_Values.count(key) != 0; }
    std::vector<LONG64> History(const std::u16string &key) const
    {
        const auto found = m_Values.find(key);
        if (found == m_Values.end()) {
            return {};
        }
        std::vector<LONG64> entries(found->second.size() / sizeof(LONG64));
        memcpy(entries.data(), found->second.data(), entries.size() * sizeof(LONG64));
        return entries;
    }
    void FailRead(const std::u16string &key, NTSTATUS status) { m_ReadFailures[key] = status; }

    ULONG State = CRASH_BOOT_STATE_CLEAN;
    NTSTATUS WriteResult = STATUS_SUCCESS;
    int Writes = 0;

private:
    std::mutex m_Mutex;
    std::map<std::u16string, std::vector<UCHAR>> m_Values;
    std::map<std::u16string, NTSTATUS> m_ReadFailures;
};

class CrashLoopGuardTest : public ::testing::Test {
protected:
    void SetUp() override { m_Previous = QvInstallCrashLoopGuardHost(&m_Host); }
    void TearDown() override
    {
        QvInstallCrashLoopGuardHost(m_Previous);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_CONFIG), 0);
    }

    bool RecordCrash(LONG64 timestamp)
    {
        return RecordEventAndDetectLoop(&CrashLoopKey::Crash, "crash", CRASH_LOOP_HISTORY_LENGTH,
                                        CRASH_LOOP_CRASH_WINDOW, timestamp);
    }

    PoolCounters m_Counters;
    TraceCapture m_Trace;
    FakeGuardHost m_Host;
    ICrashLoopGuardHost *m_Previous = nullptr;
};

constexpr LONG64 kT0 = 1'700'000'000;

// ---- The window --------------------------------------------------------------

struct SpacingCase {
    const char *Name;
    LONG64 Spacing; // seconds between two crash ends
    bool LoopAtSixth;
};
void PrintTo(const SpacingCase &c, std::ostream *out) { *out << c.Name; }

class CrashLoopSpacingTest : public CrashLoopGuardTest, public ::testing::WithParamInterface<SpacingCase> {};

TEST_P(CrashLoopSpacingTest, SixEndsWithinTheWindowMakeALoop)
{
    const SpacingCase &c = GetParam();
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(RecordCrash(kT0 + i * c.Spacing)) << "end " << i + 1;
    }
    EXPECT_EQ(RecordCrash(kT0 + 5 * c.Spacing), c.LoopAtSixth);
    EXPECT_EQ(m_Trace.Contains("Loop detected for crash event"), c.LoopAtSixth) << m_Trace.Text();
    const std::vector<LONG64> history = m_Host.History(u"CrashTSB");
    ASSERT_EQ(history.size(), 6u);
    EXPECT_EQ(history.back(), kT0 + 5 * c.Spacing);
    // The oldest end falls out of a window it no longer fits.
    EXPECT_EQ(history.front(), c.LoopAtSixth ? kT0 : 0);
}

INSTANTIATE_TEST_SUITE_P(Spacings, CrashLoopSpacingTest,
                         ::testing::Values(SpacingCase{"FiveMinutes", 300, true},
                                           SpacingCase{"SevenMinutes", 420, false},
                                           SpacingCase{"ExactlyTheWindowOverFive", 360, true}),
                         [](const ::testing::TestParamInfo<SpacingCase> &param) { return param.param.Name; });

TEST_F(CrashLoopGuardTest, ALoopStaysDetectedWhileEndsKeepComingInsideTheWindow)
{
    for (int i = 0; i < 5; ++i) {
        RecordCrash(kT0 + i * 60);
    }
    EXPECT_TRUE(RecordCrash(kT0 + 300));
    EXPECT_TRUE(RecordCrash(kT0 + 360));
    // After a long quiet spell the history starts over.
    EXPECT_FALSE(RecordCrash(kT0 + 360 + CRASH_LOOP_CRASH_WINDOW + 1));
    EXPECT_EQ(m_Host.History(u"CrashTSB"), (std::vector<LONG64>{0, 0, 0, 0, 0, kT0 + 361 + CRASH_LOOP_CRASH_WINDOW}));
}

// ---- Histories that are not trusted -------------------------------------------------

struct HistoryCase {
    const char *Name;
    std::vector<LONG64> Stored;
    size_t StoredBytes; // 0: the entries' size
    bool Reset;         // the history starts over with the new entry alone
};
void PrintTo(const HistoryCase &c, std::ostream *out) { *out << c.Name; }

class CrashLoopHistoryTest : public CrashLoopGuardTest, public ::testing::WithParamInterface<HistoryCase> {};

TEST_P(CrashLoopHistoryTest, AnUntrustedHistoryStartsOver)
{
    const HistoryCase &c = GetParam();
    std::vector<UCHAR> bytes(c.Stored.size() * sizeof(LONG64));
    memcpy(bytes.data(), c.Stored.data(), bytes.size());
    if (c.StoredBytes != 0) {
        bytes.resize(c.StoredBytes);
    }
    m_Host.Set(u"PanicTSB", bytes);
    const LONG64 now = kT0 + 1000;
    EXPECT_FALSE(RecordEventAndDetectLoop(&CrashLoopKey::Panic, "panic", CRASH_LOOP_HISTORY_LENGTH,
                                          CRASH_LOOP_PANIC_WINDOW, now));
    const std::vector<LONG64> history = m_Host.History(u"PanicTSB");
    ASSERT_EQ(history.size(), 6u);
    if (c.Reset) {
        EXPECT_EQ(history, (std::vector<LONG64>{0, 0, 0, 0, 0, now}));
    } else {
        EXPECT_EQ(history, (std::vector<LONG64>{c.Stored[1], c.Stored[2], c.Stored[3], c.Stored[4], c.Stored[5], now}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Histories, CrashLoopHistoryTest,
    ::testing::Values(
        HistoryCase{"FortyBytes", {0, 0, kT0, kT0 + 1, kT0 + 2}, 40, true},
        HistoryCase{"FiftySixBytes", {0, 0, 0, kT0, kT0 + 1, kT0 + 2, kT0 + 3}, 0, true},
        HistoryCase{"ClockSetBack", {0, 0, 0, kT0, kT0 + 1, kT0 + 5000}, 0, true},
        HistoryCase{"OutOfOrder", {0, 0, kT0 + 2, kT0 + 1, kT0 + 3, kT0 + 4}, 0, true},
        HistoryCase{"EqualNonZeroNeighbours", {0, 0, kT0, kT0, kT0 + 3, kT0 + 4}, 0, true},
        HistoryCase{"Valid", {0, 0, kT0 - 10, kT0 - 5, kT0 + 3, kT0 + 4}, 0, false}),
    [](const ::testing::TestParamInfo<HistoryCase> &param) { return param.param.Name; });

TEST_F(CrashLoopGuardTest, TheSameTimeStampAgainIsNotANewEnd)
{
    m_Host.SetHistory(u"CrashTSB", {0, 0, 0, kT0 - 20, kT0 - 10, kT0});
    const int writes = m_Host.Writes;
    EXPECT_FALSE(RecordCrash(kT0));
    EXPECT_EQ(m_Host.Writes, writes);
    EXPECT_EQ(m_Host.History(u"CrashTSB"), (std::vector<LONG64>{0, 0, 0, kT0 - 20, kT0 - 10, kT0}));
}

TEST_F(CrashLoopGuardTest, AFailedReadOrWriteStillCounts)
{
    m_Host.FailRead(u"CrashTSB", STATUS_DATA_ERROR);
    m_Host.WriteResult = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_FALSE(RecordCrash(kT0));
    EXPECT_TRUE(m_Trace.Contains("Failed to set SimpleStore data for crash data")) << m_Trace.Text();
    EXPECT_EQ(m_Host.Writes, 1);
}

// ---- The decision at start ----------------------------------------------------------

TEST_F(CrashLoopGuardTest, DisableCLPSwitchesTheGuardOffWithoutTouchingTheHistories)
{
    m_Host.State = CRASH_BOOT_STATE_SAME_BOOT;
    const LONG64 start = GetProcessStartTime();
    m_Host.SetHistory(u"CrashTSB", {0, start - 50, start - 40, start - 30, start - 20, start - 10});
    m_Host.Set(u"DisableCLP", {1});
    EXPECT_FALSE(IsCrashLoopDetected());
    EXPECT_EQ(m_Host.Writes, 0);
    // Switched back on, the same history is a loop.
    m_Host.Set(u"DisableCLP", {0});
    EXPECT_TRUE(IsCrashLoopDetected());
}

TEST_F(CrashLoopGuardTest, AnUnreadableDisableValueIsLoggedAndTheGuardRuns)
{
    m_Host.State = CRASH_BOOT_STATE_SAME_BOOT;
    m_Host.FailRead(u"DisableCLP", STATUS_DATA_ERROR);
    EXPECT_FALSE(IsCrashLoopDetected());
    EXPECT_TRUE(m_Trace.Contains("Failed to get disableCrashLoopProtection value from SimpleStore")) << m_Trace.Text();
    EXPECT_EQ(m_Host.Writes, 1);
}

struct StateCase {
    const char *Name;
    ULONG State;
    const char16_t *Written; // the history that gets the new entry, or null
};
void PrintTo(const StateCase &c, std::ostream *out) { *out << c.Name; }

class CrashLoopStateTest : public CrashLoopGuardTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(CrashLoopStateTest, TheCrashStatePicksTheHistory)
{
    const StateCase &c = GetParam();
    m_Host.State = c.State;
    EXPECT_FALSE(IsCrashLoopDetected());
    EXPECT_EQ(m_Host.Has(u"PanicTSB"), c.Written != nullptr && std::u16string(c.Written) == u"PanicTSB");
    EXPECT_EQ(m_Host.Has(u"CrashTSB"), c.Written != nullptr && std::u16string(c.Written) == u"CrashTSB");
    if (c.Written != nullptr) {
        const std::vector<LONG64> history = m_Host.History(c.Written);
        ASSERT_EQ(history.size(), 6u);
        const LONG64 expected = c.State == CRASH_BOOT_STATE_AFTER_REBOOT ? GetBootTimeOrNow() : GetProcessStartTime();
        EXPECT_EQ(history.back(), expected);
        // A second run in the same process finds it recorded already.
        const int writes = m_Host.Writes;
        EXPECT_FALSE(IsCrashLoopDetected());
        EXPECT_EQ(m_Host.Writes, writes);
    }
}

INSTANTIATE_TEST_SUITE_P(States, CrashLoopStateTest,
                         ::testing::Values(StateCase{"Unknown", CRASH_BOOT_STATE_UNKNOWN, nullptr},
                                           StateCase{"Clean", CRASH_BOOT_STATE_CLEAN, nullptr},
                                           StateCase{"AfterReboot", CRASH_BOOT_STATE_AFTER_REBOOT, u"PanicTSB"},
                                           StateCase{"SameBoot", CRASH_BOOT_STATE_SAME_BOOT, u"CrashTSB"}),
                         [](const ::testing::TestParamInfo<StateCase> &param) { return param.param.Name; });

TEST_F(CrashLoopGuardTest, FivePanicsSinceTheRecentBootsMakeTheSixthALoop)
{
    m_Host.State = CRASH_BOOT_STATE_AFTER_REBOOT;
    const LONG64 boot = GetBootTimeOrNow();
    m_Host.SetHistory(u"PanicTSB", {0, boot - 2500, boot - 2000, boot - 1500, boot - 1000, boot - 500});
    EXPECT_TRUE(IsCrashLoopDetected());
    EXPECT_TRUE(m_Trace.Contains("Loop detected for panic event"));
}

TEST(CrashLoopGuardHostlessTest, WithoutAHostNoLoopIsFound)
{
    ICrashLoopGuardHost *previous = QvInstallCrashLoopGuardHost(nullptr);
    EXPECT_FALSE(IsCrashLoopDetected());
    QvInstallCrashLoopGuardHost(previous);
}

// ---- Clocks ----------------------------------------------------------------------

TEST(CrashLoopClockTest, TheProcessStartedAfterTheBootAndBeforeNow)
{
    const LONG64 boot = GetBootTime();
    const LONG64 start = GetProcessStartTime();
    const LONG64 now = static_cast<LONG64>(time(nullptr));
    ASSERT_NE(boot, 0);
    EXPECT_LE(boot, start);
    EXPECT_LE(start, now + 1);
    // Steady across readings within one boot, as the same-boot check needs.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(GetBootTime(), boot);
    }
    EXPECT_EQ(GetProcessStartTime(), start);
}

} // namespace
