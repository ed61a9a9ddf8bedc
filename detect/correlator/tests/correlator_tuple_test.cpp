// Tuples: layout, small form, ordering, hashing, projection and stored
// copies; the timer's ordering, wake-ups and deletion on a fake clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "detect/correlator/correlator_timer.h"
#include "detect/correlator/correlator_tuple.h"
#include "runtime/testing/fake_clock.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/sync.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::FakeClock;
using qv::testing::TraceCapture;

std::vector<UCHAR> Build(const std::vector<QV_TUPLE_FIELD> &fields, USHORT table)
{
    ULONG length = 0;
    EXPECT_EQ(QvTupleGetLength(static_cast<ULONG>(fields.size()), fields.data(), &length), STATUS_SUCCESS);
    std::vector<UCHAR> tuple(length);
    QvTupleBuild(tuple.data(), length, static_cast<USHORT>(fields.size()), table, fields.data());
    return tuple;
}

ULONG Word(const std::vector<UCHAR> &tuple, ULONG index, ULONG half)
{
    ULONG value;
    memcpy(&value, tuple.data() + 8 + index * 8 + half * 4, 4);
    return value;
}

TEST(CorrelatorTuple, LayoutOfEachFormAndTotalLength)
{
    const UCHAR three[3] = {1, 2, 3};
    const ULONG64 five = 5;
    const ULONG64 wide = 0x20000000;
    const UCHAR twelve[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    const std::vector<UCHAR> tuple = Build({{0, nullptr, 3, false},
                                            {3, three, 3, false},
                                            {8, &five, 1, false},
                                            {8, &wide, 1, false},
                                            {12, twelve, 0x400F, false}},
                                           0);
    ASSERT_EQ(tuple.size(), 68u);
    EXPECT_EQ(QvTupleLength(tuple.data()), 68u);
    const ULONG expected[5][2] = {{0, 0}, {3, 0x030201}, {0x80000005, 0}, {8, 48}, {12, 56}};
    for (ULONG i = 0; i < 5; ++i) {
        EXPECT_EQ(Word(tuple, i, 0), expected[i][0]) << i;
        EXPECT_EQ(Word(tuple, i, 1), expected[i][1]) << i;
    }
    UCHAR back[12] = {};
    ASSERT_EQ(QvTupleGetDimensionData(tuple.data(), 4, sizeof(back), back), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(back, twelve, 12), 0);
    // A buffer too small for the value is refused, not overrun.
    EXPECT_EQ(QvTupleGetDimensionData(tuple.data(), 4, 11, back), STATUS_INVALID_PARAMETER);
    TraceCapture trace;
    ULONG length = 0;
    EXPECT_EQ(QvTupleGetDimensionLength(tuple.data(), 5, &length), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Invalid dimension referenced :5")) << trace.Text();
}

TEST(CorrelatorTuple, SmallFormCarriesTheHighWord)
{
    const ULONG64 value = (1ull << 32) | 5;
    const std::vector<UCHAR> tuple = Build({{8, &value, 1, false}}, 0);
    EXPECT_EQ(tuple.size(), 16u);
    EXPECT_EQ(Word(tuple, 0, 0), 0x80000005u);
    EXPECT_EQ(Word(tuple, 0, 1), 1u);
    ULONG64 back = 0;
    ULONG length = 0;
    ASSERT_EQ(QvTupleGetDimensionLength(tuple.data(), 0, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 8u);
    ASSERT_EQ(QvTupleGetDimensionData(tuple.data(), 0, 8, &back), STATUS_SUCCESS);
    EXPECT_EQ(back, value);
}

TEST(CorrelatorTuple, TableIndexCountsForEqualityNotForHash)
{
    const ULONG pid = 42;
    const std::vector<UCHAR> a = Build({{4, &pid, 3, false}}, 0);
    const std::vector<UCHAR> b = Build({{4, &pid, 3, false}}, 1);
    EXPECT_FALSE(QvTupleEqual(a.data(), b.data()));
    EXPECT_EQ(QvTupleHash(a.data()), QvTupleHash(b.data()));
    EXPECT_TRUE(QvTupleEqual(a.data(), Build({{4, &pid, 3, false}}, 0).data()));
    const ULONG other = 43;
    EXPECT_NE(QvTupleHash(a.data()), QvTupleHash(Build({{4, &other, 3, false}}, 0).data()));
}

TEST(CorrelatorTuple, ProjectionChecksItsIndexes)
{
    const ULONG pid = 7;
    const UCHAR text[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    const std::vector<UCHAR> tuple = Build({{4, &pid, 3, false}, {6, text, 0x400F, false}}, 0);
    const USHORT good[] = {1, 0};
    ULONG length = 0;
    ASSERT_EQ(QvTupleProjectedLength(tuple.data(), 2, good, &length), STATUS_SUCCESS);
    std::vector<UCHAR> projected(length);
    QvTupleProject(tuple.data(), 3, 2, good, projected.data(), length);
    EXPECT_EQ(QvTupleTableIndex(projected.data()), 3u);
    UCHAR back[6] = {};
    ASSERT_EQ(QvTupleGetDimensionData(projected.data(), 0, 6, back), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(back, text, 6), 0);
    // The same values built directly compare equal to the projection.
    EXPECT_TRUE(QvTupleEqual(projected.data(), Build({{6, text, 0x400F, false}, {4, &pid, 3, false}}, 3).data()));

    TraceCapture trace;
    const USHORT bad[] = {3};
    EXPECT_EQ(QvTupleProjectedLength(tuple.data(), 1, bad, &length), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Invalid input dimesnion index:3, max:2")) << trace.Text();
}

TEST(CorrelatorTuple, OversizedDimensionIsRefused)
{
    const UCHAR byte = 0;
    const QV_TUPLE_FIELD field{0x20000000, &byte, 0x400F, false};
    ULONG length = 0;
    EXPECT_EQ(QvTupleGetLength(1, &field, &length), STATUS_INVALID_PARAMETER);
}

// ---- Timer ----

struct Fired {
    std::mutex Mutex;
    std::vector<USHORT> Ids;
    qv::testing::Counter Count;
};

void Record(void *context, const CORRELATOR_EXPIRY *expiry)
{
    auto *fired = static_cast<Fired *>(context);
    {
        std::lock_guard lock(fired->Mutex);
        fired->Ids.push_back(expiry->TimerId);
    }
    fired->Count.Arrive();
}

class CorrelatorTimerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_Timer.Initialize(Record, &m_Fired, &m_Clock), STATUS_SUCCESS);
        InitializeListHead(&m_Owner.Entries);
        InitializeListHead(&m_Other.Entries);
        const ULONG pid = 1;
        m_Key = Build({{4, &pid, 3, false}}, 0);
    }

    FakeClock m_Clock;
    Fired m_Fired;
    CorrelatorTimer m_Timer;
    CORRELATOR_TIMER_OWNER m_Owner{};
    CORRELATOR_TIMER_OWNER m_Other{};
    std::vector<UCHAR> m_Key;
};

TEST_F(CorrelatorTimerTest, EarlierEntryWakesTheWorkerLaterOneDoesNot)
{
    ASSERT_EQ(m_Timer.Add(&m_Owner, 1, 10, 1000, 0, m_Key.data()), STATUS_SUCCESS);
    const ULONG afterFirst = m_Timer.WakeCount();
    EXPECT_EQ(afterFirst, 1u);
    ASSERT_EQ(m_Timer.Add(&m_Owner, 1, 11, 5000, 0, m_Key.data()), STATUS_SUCCESS);
    EXPECT_EQ(m_Timer.WakeCount(), afterFirst);
    ASSERT_EQ(m_Timer.Add(&m_Other, 2, 12, 10, 0, m_Key.data()), STATUS_SUCCESS);
    EXPECT_EQ(m_Timer.WakeCount(), afterFirst + 1);

    // Due in order of time, then of sequence.
    ASSERT_EQ(m_Timer.Add(&m_Other, 2, 13, 10, 0, m_Key.data()), STATUS_SUCCESS);
    m_Clock.Advance(6000);
    m_Timer.WakeForTest();
    ASSERT_TRUE(m_Fired.Count.WaitFor(4));
    std::lock_guard lock(m_Fired.Mutex);
    EXPECT_EQ(m_Fired.Ids, (std::vector<USHORT>{12, 13, 10, 11}));
    EXPECT_EQ(m_Timer.PendingCount(), 0u);
}

TEST_F(CorrelatorTimerTest, RemovingTheFirstEntryWakesNoOneAndTheNextStillFires)
{
    // One wake per ended process was a thread switch each: the worker
    // keeps the time it chose and then sleeps until the new first entry.
    ASSERT_EQ(m_Timer.Add(&m_Owner, 1, 10, 100, 0, m_Key.data()), STATUS_SUCCESS);
    ASSERT_EQ(m_Timer.Add(&m_Other, 2, 20, 200, 0, m_Key.data()), STATUS_SUCCESS);
    ASSERT_EQ(m_Timer.Add(&m_Other, 2, 21, 300, 0, m_Key.data()), STATUS_SUCCESS);
    const ULONG wakes = m_Timer.WakeCount();
    EXPECT_EQ(m_Timer.Delete(&m_Owner, 10), STATUS_SUCCESS);
    EXPECT_EQ(m_Timer.WakeCount(), wakes);
    m_Clock.Advance(250);
    m_Timer.WakeForTest();
    ASSERT_TRUE(m_Fired.Count.WaitFor(1));
    const ULONG afterTest = m_Timer.WakeCount();
    m_Timer.CancelAll(&m_Other);
    EXPECT_EQ(m_Timer.WakeCount(), afterTest);
    EXPECT_EQ(m_Timer.PendingCount(), 0u);
    std::lock_guard lock(m_Fired.Mutex);
    EXPECT_EQ(m_Fired.Ids, (std::vector<USHORT>{20}));
}

TEST_F(CorrelatorTimerTest, DeleteAndCancelRemoveOnlyTheOwnersEntries)
{
    ASSERT_EQ(m_Timer.Add(&m_Owner, 1, 10, 100, 0, m_Key.data()), STATUS_SUCCESS);
    ASSERT_EQ(m_Timer.Add(&m_Owner, 1, 10, 200, 0, m_Key.data()), STATUS_SUCCESS);
    ASSERT_EQ(m_Timer.Add(&m_Other, 2, 20, 300, 0, m_Key.data()), STATUS_SUCCESS);
    // An id the owner does not have: nothing changes, success.
    EXPECT_EQ(m_Timer.Delete(&m_Owner, 99), STATUS_SUCCESS);
    EXPECT_EQ(m_Timer.PendingCount(), 3u);
    EXPECT_EQ(m_Timer.Delete(&m_Owner, 10), STATUS_SUCCESS);
    EXPECT_EQ(m_Timer.PendingCount(), 2u);
    m_Timer.CancelAll(&m_Owner);
    EXPECT_EQ(m_Timer.PendingCount(), 1u);
    m_Clock.Advance(1000);
    m_Timer.WakeForTest();
    ASSERT_TRUE(m_Fired.Count.WaitFor(1));
    std::lock_guard lock(m_Fired.Mutex);
    EXPECT_EQ(m_Fired.Ids, (std::vector<USHORT>{20}));
}

// CancelAll after some of an owner's entries fired removes the rest,
// whichever end of the owner's list the worker took them from; once all
// fired it has nothing to do, and then an owner may add again.
TEST_F(CorrelatorTimerTest, CancelAfterFiringRemovesWhatRemains)
{
    struct Case {
        const char *Name;
        std::vector<ULONG> DurationsMs; // the owner's entries, in add order
        LONG64 FireUntilMs;
        std::vector<USHORT> Fired;
    };
    const Case cases[] = {
        {"head fired, tail left", {100, 500}, 200, {0}}, {"tail fired, head left", {500, 100}, 200, {1}},
        {"middle fired", {500, 100, 700}, 200, {1}},     {"all but one fired", {100, 150, 900}, 200, {0, 1}},
        {"all fired", {100, 150}, 200, {0, 1}},          {"none fired", {300, 400}, 200, {}},
    };
    size_t fired = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        CORRELATOR_TIMER_OWNER owner{};
        InitializeListHead(&owner.Entries);
        for (size_t i = 0; i < c.DurationsMs.size(); ++i) {
            ASSERT_EQ(m_Timer.Add(&owner, 1, static_cast<USHORT>(i), c.DurationsMs[i], 0, m_Key.data()),
                      STATUS_SUCCESS);
        }
        m_Clock.Advance(c.FireUntilMs);
        m_Timer.WakeForTest();
        fired += c.Fired.size();
        ASSERT_TRUE(m_Fired.Count.WaitFor(static_cast<int>(fired)));
        m_Timer.CancelAll(&owner);
        EXPECT_EQ(m_Timer.PendingCount(), 0u);
        EXPECT_TRUE(IsListEmpty(&owner.Entries));
        {
            std::lock_guard lock(m_Fired.Mutex);
            ASSERT_EQ(m_Fired.Ids.size(), fired);
            EXPECT_EQ(std::vector<USHORT>(m_Fired.Ids.end() - static_cast<long>(c.Fired.size()), m_Fired.Ids.end()),
                      c.Fired);
        }
        // The emptied owner takes entries again, and they are cancelled.
        ASSERT_EQ(m_Timer.Add(&owner, 1, 50, 10, 0, m_Key.data()), STATUS_SUCCESS);
        m_Timer.CancelAll(&owner);
        EXPECT_EQ(m_Timer.PendingCount(), 0u);
        // Past every duration: nothing cancelled fires.
        m_Clock.Advance(1000);
        m_Timer.WakeForTest();
    }
    ASSERT_EQ(m_Timer.Add(&m_Other, 2, 99, 10, 0, m_Key.data()), STATUS_SUCCESS);
    m_Clock.Advance(20);
    m_Timer.WakeForTest();
    ASSERT_TRUE(m_Fired.Count.WaitFor(static_cast<int>(fired) + 1));
    std::lock_guard lock(m_Fired.Mutex);
    EXPECT_EQ(m_Fired.Ids.back(), 99);
    EXPECT_EQ(m_Fired.Ids.size(), fired + 1);
}

// Order across the per-duration queues and the table: due time first, then
// the order of the adds, whatever queue each entry is in.
class CorrelatorTimerOrderTest : public CorrelatorTimerTest {
protected:
    struct Added {
        LONG64 Due;
        USHORT Id;
    };

    // Adds with the clock at the time (milliseconds after the start) and
    // notes the entry's due time.
    void AddAt(LONG64 atMs, CORRELATOR_TIMER_OWNER *owner, USHORT id, ULONG durationMs)
    {
        m_Clock.Set(FakeClock::kStart + atMs * FakeClock::kMs);
        ASSERT_EQ(m_Timer.Add(owner, 1, id, durationMs, 0, m_Key.data()), STATUS_SUCCESS);
        m_Added.push_back({atMs + durationMs, id});
    }
    // Moves the clock, lets the worker look and waits until `total` have
    // fired in all; gives the ids fired so far.
    std::vector<USHORT> FireUntil(LONG64 atMs, int total)
    {
        m_Clock.Set(FakeClock::kStart + atMs * FakeClock::kMs);
        m_Timer.WakeForTest();
        EXPECT_TRUE(m_Fired.Count.WaitFor(total));
        std::lock_guard lock(m_Fired.Mutex);
        return m_Fired.Ids;
    }
    // The ids of the adds so far, by due time and then add order.
    std::vector<USHORT> ExpectedOrder() const
    {
        std::vector<Added> sorted = m_Added;
        std::stable_sort(sorted.begin(), sorted.end(), [](const Added &a, const Added &b) { return a.Due < b.Due; });
        std::vector<USHORT> ids;
        for (const Added &added : sorted) {
            ids.push_back(added.Id);
        }
        return ids;
    }

    std::vector<Added> m_Added;
};

TEST_F(CorrelatorTimerOrderTest, EqualDueTimesOfDifferentDurationsFireInAddOrder)
{
    AddAt(0, &m_Owner, 1, 300);
    AddAt(100, &m_Other, 2, 200);
    AddAt(200, &m_Owner, 3, 100);
    AddAt(200, &m_Other, 4, 300);
    AddAt(250, &m_Owner, 5, 50);
    AddAt(300, &m_Other, 6, 0);
    EXPECT_EQ(FireUntil(300, 5), (std::vector<USHORT>{1, 2, 3, 5, 6}));
    EXPECT_EQ(FireUntil(500, 6), (std::vector<USHORT>{1, 2, 3, 5, 6, 4}));
    EXPECT_EQ(m_Timer.PendingCount(), 0u);
}

TEST_F(CorrelatorTimerOrderTest, ClockSteppingBackStillFiresByDueThenAddOrder)
{
    // Each step back puts an entry before the tail of its duration's queue,
    // one (6) before its head, which is then the first of all.
    AddAt(100, &m_Owner, 1, 100);
    AddAt(0, &m_Owner, 2, 100);
    AddAt(0, &m_Other, 3, 150);
    AddAt(0, &m_Other, 4, 100);
    AddAt(50, &m_Owner, 5, 100);
    AddAt(-50, &m_Other, 6, 100);
    EXPECT_EQ(FireUntil(100, 3), (std::vector<USHORT>{6, 2, 4}));
    EXPECT_EQ(FireUntil(200, 6), (std::vector<USHORT>{6, 2, 4, 3, 5, 1}));
}

TEST_F(CorrelatorTimerOrderTest, DeletingTheHeadMiddleAndTailOfAQueueKeepsItsOrder)
{
    CORRELATOR_TIMER_OWNER owners[6];
    for (CORRELATOR_TIMER_OWNER &owner : owners) {
        InitializeListHead(&owner.Entries);
    }
    for (USHORT id = 1; id <= 5; ++id) {
        AddAt(10 * (id - 1), &owners[id - 1], id, 100); // due 100 to 140
    }
    AddAt(30, &owners[5], 8, 75); // due 105, another queue
    AddAt(0, &owners[5], 9, 200);
    // The head was the first entry: the next is the other queue's head.
    EXPECT_EQ(m_Timer.Delete(&owners[0], 1), STATUS_SUCCESS);
    EXPECT_EQ(m_Timer.Delete(&owners[2], 3), STATUS_SUCCESS);
    EXPECT_EQ(m_Timer.Delete(&owners[4], 5), STATUS_SUCCESS);
    EXPECT_EQ(m_Timer.PendingCount(), 4u);
    // The queue's new tail takes the next add behind it.
    AddAt(50, &owners[4], 6, 100);
    EXPECT_EQ(FireUntil(150, 4), (std::vector<USHORT>{8, 2, 4, 6}));
    EXPECT_EQ(FireUntil(200, 5), (std::vector<USHORT>{8, 2, 4, 6, 9}));
    EXPECT_EQ(m_Timer.PendingCount(), 0u);
}

TEST_F(CorrelatorTimerOrderTest, CancelRemovesTheOwnersEntriesFromEveryQueue)
{
    AddAt(0, &m_Owner, 1, 100);
    AddAt(0, &m_Other, 11, 100);
    AddAt(0, &m_Owner, 2, 200);
    AddAt(0, &m_Other, 12, 200);
    AddAt(0, &m_Owner, 4, 100);
    AddAt(0, &m_Owner, 3, 300);
    AddAt(0, &m_Other, 13, 300);
    m_Timer.CancelAll(&m_Owner);
    EXPECT_TRUE(IsListEmpty(&m_Owner.Entries));
    EXPECT_EQ(m_Timer.PendingCount(), 3u);
    EXPECT_EQ(FireUntil(300, 3), (std::vector<USHORT>{11, 12, 13}));
}

TEST_F(CorrelatorTimerOrderTest, MoreDurationsThanQueuesFireByDueThenAddOrder)
{
    // Forty durations, so that some entries go to the table; the clock
    // wanders back and forth but stays before every due time while adding.
    CORRELATOR_TIMER_OWNER owners[4];
    for (CORRELATOR_TIMER_OWNER &owner : owners) {
        InitializeListHead(&owner.Entries);
    }
    ULONG random = 12345;
    const auto next = [&random] {
        random = random * 1103515245 + 12345;
        return (random >> 16) & 0x7FFF;
    };
    LONG64 at = 0;
    USHORT id = 0;
    for (int i = 0; i < 200; ++i) {
        at = std::clamp<LONG64>(at + 50 * static_cast<LONG64>(next() % 5) - 50, 0, 1000);
        AddAt(at, &owners[i % 4], ++id, 1050 + 100 * (next() % 40));
    }
    EXPECT_EQ(m_Timer.PendingCount(), 200u);
    // The entries due by then fire; their queues empty and take other
    // durations, some of them new.
    int due = 0;
    for (const Added &added : m_Added) {
        due += added.Due <= 3000 ? 1 : 0;
    }
    ASSERT_GT(due, 0);
    ASSERT_LT(due, 200);
    std::vector<USHORT> expected = ExpectedOrder();
    expected.resize(due);
    EXPECT_EQ(FireUntil(3000, due), expected);
    at = 3000;
    for (int i = 0; i < 200; ++i) {
        at = std::min<LONG64>(at + 50 * static_cast<LONG64>(next() % 3), 4000);
        AddAt(at, &owners[i % 4], ++id, 1050 + 50 * (next() % 80));
    }
    EXPECT_EQ(m_Timer.PendingCount(), 400u - due);
    EXPECT_EQ(FireUntil(10000, 400), ExpectedOrder());
    EXPECT_EQ(m_Timer.PendingCount(), 0u);
}

TEST_F(CorrelatorTimerOrderTest, AnEntryCountsOneNodeUnderTheTagQueuedOrInTheTable)
{
    // The tag's counters are telemetry: an entry is one block of a table
    // node's length (its links, the entry, the key), wherever it is kept.
    qv::testing::PoolCounters counters;
    for (USHORT id = 1; id <= 20; ++id) {
        AddAt(0, id % 2 == 0 ? &m_Owner : &m_Other, id, 1000 + id);
    }
    const LONG64 node = 96 + static_cast<LONG64>(m_Key.size());
    EXPECT_EQ(counters.Objects(QV_TAG_CORRELATOR_TIMER), 20);
    EXPECT_EQ(counters.MaxObjects(QV_TAG_CORRELATOR_TIMER), 20);
    EXPECT_EQ(counters.Bytes(QV_TAG_CORRELATOR_TIMER), 20 * node);
    EXPECT_EQ(m_Timer.Delete(&m_Owner, 2), STATUS_SUCCESS);
    EXPECT_EQ(FireUntil(1001, 1), (std::vector<USHORT>{1}));
    m_Timer.CancelAll(&m_Owner);
    EXPECT_EQ(counters.Objects(QV_TAG_CORRELATOR_TIMER), 9);
    m_Timer.CancelAll(&m_Other);
    EXPECT_EQ(counters.Objects(QV_TAG_CORRELATOR_TIMER), 0);
    EXPECT_EQ(counters.Bytes(QV_TAG_CORRELATOR_TIMER), 0);
}

TEST_F(CorrelatorTimerOrderTest, EntriesLeftInQueuesAndTableGoWithTheTimer)
{
    // Under ASan a node left behind by the destructor shows as a leak.
    for (USHORT id = 1; id <= 40; ++id) {
        AddAt(0, id % 2 == 0 ? &m_Owner : &m_Other, id, 1000 + id);
    }
    EXPECT_EQ(m_Timer.PendingCount(), 40u);
}

} // namespace
