#include "cloud/link/communications_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/testing/pool_counters.h"

namespace {

using qv::testing::PoolCounters;

// Flags of each priority, 0 to 3.
constexpr ULONG kPriorityFlags[] = {COMMS_LOG_FLAG_PRIORITY_0, 0, COMMS_LOG_FLAG_PRIORITY_2, COMMS_LOG_FLAG_PRIORITY_3};

constexpr ULONG kLogTags[] = {QV_TAG_COMMS_LOG, QV_TAG_COMMS_LOG_QUEUE, QV_TAG_COMMS_LOG_BLOCK, QV_TAG_COMMS_LOG_FRAME};

// A log per test, released at the end; the pool counters of the log's tags
// must be back at zero afterwards.
class CommunicationsLogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CreateCommunicationsLog(&m_Log), STATUS_SUCCESS); }
    void TearDown() override
    {
        if (m_Log != nullptr) {
            m_Log->Release();
            m_Log = nullptr;
        }
        for (ULONG tag : kLogTags) {
            EXPECT_EQ(m_Counters.Objects(tag), 0) << "tag " << tag;
            EXPECT_EQ(m_Counters.Bytes(tag), 0) << "tag " << tag;
        }
    }

    NTSTATUS Add(ULONG flags, const std::string &text = "frame")
    {
        return m_Log->AddFrame(text.data(), static_cast<ULONG>(text.size()), static_cast<LONG>(flags));
    }

    // Walks the whole in-flight list once (loading what the window allows),
    // ends the iteration and gives the transaction ids in the order seen.
    std::vector<ULONG64> Walk()
    {
        std::vector<ULONG64> ids;
        ICommsFrame *frame = nullptr;
        NTSTATUS status = m_Log->GetFirstFrame(&frame);
        while (NT_SUCCESS(status)) {
            ids.push_back(frame->GetTransactionId());
            frame->Release();
            status = m_Log->GetNextFrame(&frame);
        }
        EXPECT_EQ(status, STATUS_END_OF_FILE);
        EXPECT_EQ(m_Log->EndIteration(), STATUS_SUCCESS);
        return ids;
    }

    NTSTATUS Ack(ULONG64 id) { return m_Log->AcknowledgeFrame(&id); }

    PoolCounters m_Counters; // installed before the log exists
    ICommunicationsLog *m_Log = nullptr;
};

struct PriorityCase {
    const char *Name;
    ULONG Flags;
    ULONG Priority;
};

void PrintTo(const PriorityCase &c, std::ostream *os) { *os << c.Name; }

class CommunicationsLogPriorityTest : public CommunicationsLogTest,
                                      public ::testing::WithParamInterface<PriorityCase> {};

// The highest of bits 31, 30, 29 chooses the queue; the first id has sequence 2.
TEST_P(CommunicationsLogPriorityTest, FlagsChooseThePriority)
{
    ASSERT_EQ(Add(GetParam().Flags, "payload"), STATUS_SUCCESS);
    ICommsFrame *frame = nullptr;
    ASSERT_EQ(m_Log->GetFirstFrame(&frame), STATUS_SUCCESS);
    const ULONG64 id = frame->GetTransactionId();
    EXPECT_EQ(CommsTransactionPriority(id), GetParam().Priority);
    EXPECT_EQ(id & 0xF, 0u) << "primary queue";
    EXPECT_EQ(CommsTransactionSequence(id), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(frame->GetData()), frame->GetLength()), "payload");
    EXPECT_EQ(frame->GetLastSentTime(), -1);
    EXPECT_FALSE(frame->IsAcknowledged());
    EXPECT_EQ(m_Log->GetUrgentFrameCount(), GetParam().Priority >= 2 ? 1u : 0u);
    frame->Release();
    EXPECT_EQ(m_Log->EndIteration(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Flags, CommunicationsLogPriorityTest,
                         ::testing::Values(PriorityCase{"None", 0, 1}, PriorityCase{"Bit30", 0x40000000, 2},
                                           PriorityCase{"Bit29", 0x20000000, 0},
                                           PriorityCase{"Bit31", 0x80000000, 3},
                                           PriorityCase{"Bits31And29", 0xA0000000, 3},
                                           PriorityCase{"Bits30And29", 0x60000000, 2},
                                           PriorityCase{"LowBitsIgnored", 0x0000FFFF, 1}),
                         [](const auto &param) { return std::string(param.param.Name); });

// A queue holds 20,000 blocks: from the 10,001st it reports half full, the
// 20,001st is refused. Priority 3 frames then fall to priority 2 (the refused
// offer used up one sequence number).
TEST_F(CommunicationsLogTest, QueueCapAndPriorityThreeFallingToTwo)
{
    for (ULONG i = 1; i <= COMMS_LOG_QUEUE_LIMIT; ++i) {
        const NTSTATUS expected = i <= COMMS_LOG_QUEUE_HALF ? STATUS_SUCCESS : STATUS_COMMS_LOG_HALF_FULL;
        const NTSTATUS status = Add(COMMS_LOG_FLAG_PRIORITY_3);
        ASSERT_EQ(status, expected) << "block " << i;
    }
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_BLOCK), COMMS_LOG_QUEUE_LIMIT);

    EXPECT_EQ(Add(COMMS_LOG_FLAG_PRIORITY_3, "fell"), STATUS_SUCCESS);
    // Only priority 2 is asked for; its queue has room.
    EXPECT_EQ(Add(COMMS_LOG_FLAG_PRIORITY_2, "second"), STATUS_SUCCESS);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_BLOCK), COMMS_LOG_QUEUE_LIMIT + 2);

    // Priority 3 loads first: walk until the window closes, then look for the
    // priority 2 frames. The window stops at 500 for priority 2, so acknowledge
    // everything and walk again until priority 2 appears.
    std::vector<ULONG64> priorityTwo;
    for (int round = 0; round < 100 && priorityTwo.size() < 2; ++round) {
        for (ULONG64 id : Walk()) {
            if (CommsTransactionPriority(id) == 2) {
                priorityTwo.push_back(id);
            }
            ASSERT_EQ(Ack(id), STATUS_SUCCESS);
        }
    }
    ASSERT_EQ(priorityTwo.size(), 2u);
    // 20,000 accepted offers (sequences 2..20,001), one refused (20,002), then
    // the frame that fell (20,003) and the priority 2 frame (20,004).
    EXPECT_EQ(CommsTransactionSequence(priorityTwo[0]), 20003u);
    EXPECT_EQ(CommsTransactionSequence(priorityTwo[1]), 20004u);
}

TEST_F(CommunicationsLogTest, FullQueueRefusesAndFreesTheBlock)
{
    for (ULONG i = 0; i < COMMS_LOG_QUEUE_LIMIT; ++i) {
        ASSERT_TRUE(NT_SUCCESS(Add(0)));
    }
    EXPECT_EQ(Add(0, "refused"), STATUS_LOG_FULL);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_BLOCK), COMMS_LOG_QUEUE_LIMIT);
    // Other priorities still take frames.
    EXPECT_EQ(Add(COMMS_LOG_FLAG_PRIORITY_0), STATUS_SUCCESS);
}

TEST_F(CommunicationsLogTest, OverlongFrameIsRefusedBeforeAllocating)
{
    const char byte = 0;
    EXPECT_EQ(m_Log->AddFrame(&byte, 0xFFFFFFD0, 0), STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(m_Log->AddFrame(&byte, 0xFFFFFFFF, 0), STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(m_Counters.MaxObjects(QV_TAG_COMMS_LOG_BLOCK), 0);
}

// A frame built in its block: the writer's answers, one per call, and what
// the log makes of them. A writer never sees more than the capacity it is
// given, the block keeps exactly the length it reports, and whatever is not
// added leaves no block behind.
struct InPlaceCase {
    const char *Name;
    ULONG Capacity;
    std::vector<std::pair<NTSTATUS, ULONG>> Answers; // status and length of each call
    NTSTATUS Expected;
    std::vector<ULONG> Capacities; // what each call was given
};

void PrintTo(const InPlaceCase &c, std::ostream *os) { *os << c.Name; }

class CommunicationsLogInPlaceTest : public CommunicationsLogTest, public ::testing::WithParamInterface<InPlaceCase> {};

TEST_P(CommunicationsLogInPlaceTest, BuildsTheFrameInItsBlock)
{
    const InPlaceCase &c = GetParam();
    struct Writer {
        const InPlaceCase *Case;
        std::vector<ULONG> Capacities;
        std::vector<UCHAR *> Frames;
    } writer{&c, {}, {}};
    const auto write = [](void *context, UCHAR *frame, ULONG capacity, ULONG *length) {
        auto *w = static_cast<Writer *>(context);
        const auto [status, answer] = w->Case->Answers.at(w->Capacities.size());
        w->Capacities.push_back(capacity);
        w->Frames.push_back(frame);
        // The whole capacity is the writer's; the frame is its call number over the length.
        memset(frame, 0xEE, capacity);
        memset(frame, static_cast<int>(w->Capacities.size()), std::min(answer, capacity));
        *length = answer;
        return status;
    };
    EXPECT_EQ(m_Log->AddFrameInPlace(c.Capacity, 0, write, &writer), c.Expected);
    EXPECT_EQ(writer.Capacities, c.Capacities);
    ICommsFrame *frame = nullptr;
    if (!NT_SUCCESS(c.Expected)) {
        EXPECT_EQ(m_Log->GetFirstFrame(&frame), STATUS_END_OF_FILE);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_BLOCK), 0);
        return;
    }
    const ULONG length = c.Answers.back().second;
    ASSERT_EQ(m_Log->GetFirstFrame(&frame), STATUS_SUCCESS);
    // The bytes the last call wrote, where it wrote them: not a copy.
    EXPECT_EQ(frame->GetData(), writer.Frames.back());
    EXPECT_EQ(frame->GetLength(), length);
    EXPECT_EQ(std::vector<UCHAR>(frame->GetData(), frame->GetData() + length),
              std::vector<UCHAR>(length, static_cast<UCHAR>(writer.Capacities.size())));
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_BLOCK), 1);
    EXPECT_EQ(m_Counters.Bytes(QV_TAG_COMMS_LOG_BLOCK), LONG64{c.Capacities.back()} + COMMS_LOG_BLOCK_OVERHEAD);
    frame->Release();
    EXPECT_EQ(m_Log->EndIteration(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CommunicationsLogInPlaceTest,
    ::testing::Values(
        InPlaceCase{"Fits", 64, {{STATUS_SUCCESS, 40}}, STATUS_SUCCESS, {64}},
        InPlaceCase{"FillsTheCapacity", 64, {{STATUS_SUCCESS, 64}}, STATUS_SUCCESS, {64}},
        InPlaceCase{"Empty", 16, {{STATUS_SUCCESS, 0}}, STATUS_SUCCESS, {16}},
        InPlaceCase{
            "AsksForMoreOnce", 32, {{STATUS_BUFFER_TOO_SMALL, 300}, {STATUS_SUCCESS, 290}}, STATUS_SUCCESS, {32, 300}},
        InPlaceCase{"AsksForMoreTwice",
                    32,
                    {{STATUS_BUFFER_TOO_SMALL, 300}, {STATUS_BUFFER_TOO_SMALL, 400}},
                    STATUS_BUFFER_TOO_SMALL,
                    {32, 300}},
        InPlaceCase{"TooSmallWithoutAskingForMore", 32, {{STATUS_BUFFER_TOO_SMALL, 32}}, STATUS_BUFFER_TOO_SMALL, {32}},
        InPlaceCase{"Fails", 64, {{STATUS_PB_MALFORMED, 0}}, STATUS_PB_MALFORMED, {64}},
        InPlaceCase{"FailsOnTheSecondTry",
                    8,
                    {{STATUS_BUFFER_TOO_SMALL, 80}, {STATUS_BUFFER_OVERFLOW, 0}},
                    STATUS_BUFFER_OVERFLOW,
                    {8, 80}},
        InPlaceCase{"ClaimsMoreThanItWasGiven", 64, {{STATUS_SUCCESS, 65}}, STATUS_BUFFER_OVERFLOW, {64}},
        InPlaceCase{
            "AsksForTheBlockSizeLimit", 64, {{STATUS_BUFFER_TOO_SMALL, 0xFFFFFFD0}}, STATUS_INTEGER_OVERFLOW, {64}}),
    [](const auto &param) { return std::string(param.param.Name); });

// A block built in place goes to the queue its flags choose, and a full
// queue refuses it as it refuses a copied frame, freeing it.
TEST_F(CommunicationsLogTest, FrameBuiltInPlaceFollowsTheFlagsAndTheQueueLimit)
{
    const auto write = [](void *, UCHAR *frame, ULONG, ULONG *length) {
        memcpy(frame, "built", 5);
        *length = 5;
        return STATUS_SUCCESS;
    };
    for (ULONG i = 0; i < COMMS_LOG_QUEUE_LIMIT; ++i) {
        ASSERT_TRUE(NT_SUCCESS(m_Log->AddFrameInPlace(16, 0, write, nullptr)));
    }
    EXPECT_EQ(m_Log->AddFrameInPlace(16, 0, write, nullptr), STATUS_LOG_FULL);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_BLOCK), COMMS_LOG_QUEUE_LIMIT);
    EXPECT_EQ(m_Log->AddFrameInPlace(16, static_cast<LONG>(COMMS_LOG_FLAG_PRIORITY_3), write, nullptr), STATUS_SUCCESS);
    ICommsFrame *frame = nullptr;
    ASSERT_EQ(m_Log->GetFirstFrame(&frame), STATUS_SUCCESS);
    EXPECT_EQ(CommsTransactionPriority(frame->GetTransactionId()), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(frame->GetData()), frame->GetLength()), "built");
    frame->Release();
    EXPECT_EQ(m_Log->EndIteration(), STATUS_SUCCESS);
    EXPECT_EQ(m_Log->AddFrameInPlace(16, 0, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

struct WindowCase {
    const char *Name;
    ULONG InFlight;
    std::vector<ULONG> Loaded; // priorities loaded afterwards, in load order
};

void PrintTo(const WindowCase &c, std::ostream *os) { *os << c.Name; }

class CommunicationsLogWindowTest : public CommunicationsLogTest, public ::testing::WithParamInterface<WindowCase> {};

// With that many priority 3 frames in flight (only they load up to 600), one
// frame of each priority is added; the walk loads only what the window lets
// through, highest first.
TEST_P(CommunicationsLogWindowTest, InFlightWindow)
{
    const WindowCase &c = GetParam();
    for (ULONG i = 0; i < c.InFlight; ++i) {
        ASSERT_EQ(Add(COMMS_LOG_FLAG_PRIORITY_3), STATUS_SUCCESS);
    }
    ASSERT_EQ(Walk().size(), c.InFlight);

    for (ULONG flags : {COMMS_LOG_FLAG_PRIORITY_0, 0u, COMMS_LOG_FLAG_PRIORITY_2, COMMS_LOG_FLAG_PRIORITY_3}) {
        ASSERT_EQ(Add(flags), STATUS_SUCCESS);
    }
    const std::vector<ULONG64> ids = Walk();
    ASSERT_EQ(ids.size(), c.InFlight + c.Loaded.size());
    std::vector<ULONG> loaded;
    for (size_t i = c.InFlight; i < ids.size(); ++i) {
        loaded.push_back(CommsTransactionPriority(ids[i]));
    }
    EXPECT_EQ(loaded, c.Loaded);
}

INSTANTIATE_TEST_SUITE_P(Window, CommunicationsLogWindowTest,
                         ::testing::Values(WindowCase{"Below400", 350, {3, 2, 1, 0}},
                                           WindowCase{"At399", 399, {3, 2}},
                                           WindowCase{"At450", 450, {3, 2}},
                                           WindowCase{"At550", 550, {3}},
                                           WindowCase{"At600", 600, {}}),
                         [](const auto &param) { return std::string(param.param.Name); });

struct HeldBackCase {
    const char *Name;
    ULONG InFlight;    // priority 3 frames loaded first
    ULONG Flags;       // the frame added afterwards
    bool WakesAll;     // WaitForFrames returns for it
    bool WakesUrgent;  // WaitForUrgentFrames returns for it
};

void PrintTo(const HeldBackCase &c, std::ostream *os) { *os << c.Name; }

class CommunicationsLogHeldBackTest : public CommunicationsLogTest,
                                      public ::testing::WithParamInterface<HeldBackCase> {};

// A queued frame the window holds back must not end the sender's waits (they
// would return at once for ever and spin); once acknowledgements open the
// window, a wait already running returns and the frame loads.
TEST_P(CommunicationsLogHeldBackTest, OnlyLoadableQueuesWakeTheWaits)
{
    const HeldBackCase &c = GetParam();
    for (ULONG i = 0; i < c.InFlight; ++i) {
        ASSERT_EQ(Add(COMMS_LOG_FLAG_PRIORITY_3), STATUS_SUCCESS);
    }
    const std::vector<ULONG64> inFlight = Walk();
    ASSERT_EQ(inFlight.size(), c.InFlight);
    const LONG64 shortWait = -50 * 10000; // 50 ms
    EXPECT_EQ(m_Log->WaitForFrames(nullptr, &shortWait), STATUS_TIMEOUT);

    ASSERT_EQ(Add(c.Flags), STATUS_SUCCESS);
    EXPECT_EQ(m_Log->WaitForFrames(nullptr, &shortWait), c.WakesAll ? STATUS_SUCCESS : STATUS_TIMEOUT);
    EXPECT_EQ(m_Log->WaitForUrgentFrames(nullptr, &shortWait), c.WakesUrgent ? STATUS_SUCCESS : STATUS_TIMEOUT);
    if (c.WakesAll) {
        return;
    }
    // Still held back after more time and another look at the queues.
    EXPECT_EQ(Walk().size(), c.InFlight);
    EXPECT_EQ(m_Log->WaitForFrames(nullptr, &shortWait), STATUS_TIMEOUT);

    // The receiver acknowledges everything in flight while the sender waits.
    const LONG64 longWait = -10 * 10000000LL; // 10 s
    NTSTATUS waited = STATUS_PENDING;
    std::thread sender([&] { waited = m_Log->WaitForFrames(nullptr, &longWait); });
    for (ULONG64 id : inFlight) {
        ASSERT_EQ(Ack(id), STATUS_SUCCESS);
    }
    sender.join();
    EXPECT_EQ(waited, STATUS_SUCCESS);
    EXPECT_EQ(Walk().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Window, CommunicationsLogHeldBackTest,
    ::testing::Values(HeldBackCase{"Priority1At450", 450, 0, false, false},
                      HeldBackCase{"Priority2At450", 450, COMMS_LOG_FLAG_PRIORITY_2, true, true},
                      HeldBackCase{"Priority2At510", 510, COMMS_LOG_FLAG_PRIORITY_2, false, false},
                      HeldBackCase{"Priority3At510", 510, COMMS_LOG_FLAG_PRIORITY_3, true, true},
                      HeldBackCase{"Priority3At600", 600, COMMS_LOG_FLAG_PRIORITY_3, false, false}),
    [](const auto &param) { return std::string(param.param.Name); });

// Each sending is counted and the first one's time kept.
TEST_F(CommunicationsLogTest, SendingsAreCounted)
{
    ASSERT_EQ(Add(0), STATUS_SUCCESS);
    ICommsFrame *frame = nullptr;
    ASSERT_EQ(m_Log->GetFirstFrame(&frame), STATUS_SUCCESS);
    EXPECT_EQ(frame->GetSendCount(), 0u);
    EXPECT_EQ(frame->GetFirstSentTime(), -1);
    frame->SetLastSentTime(100);
    frame->SetLastSentTime(250);
    frame->SetLastSentTime(400);
    EXPECT_EQ(frame->GetSendCount(), 3u);
    EXPECT_EQ(frame->GetFirstSentTime(), 100);
    EXPECT_EQ(frame->GetLastSentTime(), 400);
    frame->Release();
    EXPECT_EQ(m_Log->EndIteration(), STATUS_SUCCESS);
}

// A frame given up is released in order like an acknowledged one: the
// window it held shut opens, and the id is no longer known.
TEST_F(CommunicationsLogTest, AbandonedFrameReleasesTheWindow)
{
    for (ULONG i = 0; i <= COMMS_LOG_WINDOW_NOT_URGENT; ++i) {
        ASSERT_EQ(Add(0), STATUS_SUCCESS);
    }
    const std::vector<ULONG64> ids = Walk();
    ASSERT_EQ(ids.size(), COMMS_LOG_WINDOW_NOT_URGENT);
    for (size_t i = 1; i < ids.size(); ++i) {
        ASSERT_EQ(Ack(ids[i]), STATUS_SUCCESS);
    }
    // Behind the unacknowledged head nothing goes, and nothing more loads.
    EXPECT_EQ(Walk(), ids);

    const ULONG64 unknown = ids.back() + 0x100;
    EXPECT_EQ(m_Log->AbandonFrame(&unknown), STATUS_NOT_FOUND);
    EXPECT_EQ(m_Log->AbandonFrame(&ids[0]), STATUS_SUCCESS);
    const std::vector<ULONG64> after = Walk();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], ids[0]);
    EXPECT_EQ(Ack(ids[0]), STATUS_NOT_FOUND);
    EXPECT_EQ(Ack(after[0]), STATUS_SUCCESS);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_BLOCK), 0);
}

// Release in order only: acknowledging the second of three frees nothing;
// acknowledging the first then frees the first two.
TEST_F(CommunicationsLogTest, ReleaseInOrder)
{
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Add(0, "f" + std::to_string(i)), STATUS_SUCCESS);
    }
    const std::vector<ULONG64> ids = Walk();
    ASSERT_EQ(ids.size(), 3u);

    EXPECT_EQ(Ack(ids[1]), STATUS_SUCCESS);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_BLOCK), 3);
    EXPECT_EQ(Walk(), ids);

    EXPECT_EQ(Ack(ids[0]), STATUS_SUCCESS);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_BLOCK), 1);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_FRAME), 1);
    EXPECT_EQ(Walk(), std::vector<ULONG64>{ids[2]});
}

// Acknowledgements during an iteration release nothing until it ends.
TEST_F(CommunicationsLogTest, AcknowledgedDuringIterationReleasedAtTheEnd)
{
    ASSERT_EQ(Add(0), STATUS_SUCCESS);
    ASSERT_EQ(Add(0), STATUS_SUCCESS);
    ICommsFrame *first = nullptr;
    ASSERT_EQ(m_Log->GetFirstFrame(&first), STATUS_SUCCESS);
    EXPECT_EQ(Ack(first->GetTransactionId()), STATUS_SUCCESS);
    EXPECT_TRUE(first->IsAcknowledged());
    ICommsFrame *second = nullptr;
    ASSERT_EQ(m_Log->GetNextFrame(&second), STATUS_SUCCESS);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_BLOCK), 2);
    EXPECT_EQ(m_Log->EndIteration(), STATUS_SUCCESS);
    first->Release();
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_BLOCK), 1);
    second->Release();
}

TEST_F(CommunicationsLogTest, UnknownIdIsNotFound)
{
    EXPECT_EQ(Ack(0x200), STATUS_NOT_FOUND);
    ASSERT_EQ(Add(0), STATUS_SUCCESS);
    const std::vector<ULONG64> ids = Walk();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(Ack(ids[0] + 0x100), STATUS_NOT_FOUND);
    // Added but not yet loaded: not in flight either.
    ASSERT_EQ(Add(0), STATUS_SUCCESS);
    EXPECT_EQ(Ack(ids[0] + 0x100), STATUS_NOT_FOUND);
    EXPECT_EQ(m_Log->AcknowledgeFrame(nullptr), STATUS_INVALID_PARAMETER);
}

// The cloud acknowledges a resent frame again: the second acknowledgement
// is reported and leaves the urgent count as it was.
TEST_F(CommunicationsLogTest, DuplicateAcknowledgementLeavesTheUrgentCount)
{
    ASSERT_EQ(Add(COMMS_LOG_FLAG_PRIORITY_3), STATUS_SUCCESS);
    ASSERT_EQ(Add(COMMS_LOG_FLAG_PRIORITY_2), STATUS_SUCCESS);
    ICommsFrame *frame = nullptr;
    ASSERT_EQ(m_Log->GetFirstFrame(&frame), STATUS_SUCCESS);
    const ULONG64 first = frame->GetTransactionId();
    frame->Release();
    ASSERT_EQ(m_Log->GetNextFrame(&frame), STATUS_SUCCESS);
    frame->Release();
    EXPECT_EQ(m_Log->GetUrgentFrameCount(), 2u);

    // Within the iteration the frame stays in flight.
    EXPECT_EQ(Ack(first), STATUS_SUCCESS);
    EXPECT_EQ(m_Log->GetUrgentFrameCount(), 1u);
    EXPECT_EQ(Ack(first), STATUS_ALREADY_COMMITTED);
    EXPECT_EQ(Ack(first), STATUS_ALREADY_COMMITTED);
    EXPECT_EQ(m_Log->GetUrgentFrameCount(), 1u);

    // Released at the end of the iteration, it is no longer known.
    EXPECT_EQ(m_Log->EndIteration(), STATUS_SUCCESS);
    EXPECT_EQ(Ack(first), STATUS_NOT_FOUND);
    EXPECT_EQ(m_Log->GetUrgentFrameCount(), 1u);
}

// Behind an unacknowledged frame an acknowledged one stays in flight, so a
// duplicate outside any iteration reaches it too.
TEST_F(CommunicationsLogTest, DuplicateAcknowledgementBehindAnUnacknowledgedFrame)
{
    ASSERT_EQ(Add(COMMS_LOG_FLAG_PRIORITY_3), STATUS_SUCCESS);
    ASSERT_EQ(Add(COMMS_LOG_FLAG_PRIORITY_3), STATUS_SUCCESS);
    const std::vector<ULONG64> ids = Walk();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(Ack(ids[1]), STATUS_SUCCESS);
    EXPECT_EQ(Ack(ids[1]), STATUS_ALREADY_COMMITTED);
    EXPECT_EQ(m_Log->GetUrgentFrameCount(), 1u);
    EXPECT_EQ(Ack(ids[0]), STATUS_SUCCESS);
    EXPECT_EQ(m_Log->GetUrgentFrameCount(), 0u);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_BLOCK), 0);
}

// The search starts behind the frame acknowledged last: acknowledgements in
// any order, during an iteration and outside one (where the frame searched
// from may already be released), each find their frame exactly once.
TEST_F(CommunicationsLogTest, AcknowledgementsInAnyOrderFindTheirFrames)
{
    const std::vector<std::vector<int>> orders = {
        {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 4, 0, 3, 1}, {1, 3, 0, 2, 4}, {4, 0, 1, 2, 3},
    };
    for (bool iterating : {true, false}) {
        for (const std::vector<int> &order : orders) {
            SCOPED_TRACE(::testing::Message() << (iterating ? "iterating, " : "idle, ") << "order " << order[0]
                                              << order[1] << order[2] << order[3] << order[4]);
            for (int i = 0; i < 5; ++i) {
                ASSERT_EQ(Add(0), STATUS_SUCCESS);
            }
            const std::vector<ULONG64> ids = Walk();
            ASSERT_EQ(ids.size(), 5u);
            ICommsFrame *held = nullptr;
            if (iterating) {
                ASSERT_EQ(m_Log->GetFirstFrame(&held), STATUS_SUCCESS);
            }
            for (int k : order) {
                EXPECT_EQ(Ack(ids[k]), STATUS_SUCCESS) << "frame " << k;
            }
            for (int k : order) {
                EXPECT_EQ(Ack(ids[k]), iterating ? STATUS_ALREADY_COMMITTED : STATUS_NOT_FOUND) << "frame " << k;
            }
            if (held != nullptr) {
                held->Release();
                EXPECT_EQ(m_Log->EndIteration(), STATUS_SUCCESS);
            }
            EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_BLOCK), 0);
            EXPECT_TRUE(Walk().empty());
        }
    }
}

TEST_F(CommunicationsLogTest, NextFrameWithoutIteration)
{
    ICommsFrame *frame = reinterpret_cast<ICommsFrame *>(0x1);
    EXPECT_EQ(m_Log->GetNextFrame(&frame), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(m_Log->GetFirstFrame(&frame), STATUS_END_OF_FILE);
    EXPECT_EQ(frame, nullptr);
    // An empty first call starts no iteration.
    EXPECT_EQ(m_Log->GetNextFrame(&frame), STATUS_INVALID_PARAMETER);

    ASSERT_EQ(Add(0), STATUS_SUCCESS);
    ASSERT_EQ(m_Log->GetFirstFrame(&frame), STATUS_SUCCESS);
    frame->Release();
    EXPECT_EQ(m_Log->GetNextFrame(&frame), STATUS_END_OF_FILE);
    EXPECT_EQ(m_Log->EndIteration(), STATUS_SUCCESS);
    EXPECT_EQ(m_Log->GetNextFrame(&frame), STATUS_INVALID_PARAMETER);
}

// A frame the sender still holds keeps its bytes after the log is gone.
TEST_F(CommunicationsLogTest, HeldFrameOutlivesReleaseAndLog)
{
    ASSERT_EQ(Add(0, "kept bytes"), STATUS_SUCCESS);
    ICommsFrame *frame = nullptr;
    ASSERT_EQ(m_Log->GetFirstFrame(&frame), STATUS_SUCCESS);
    frame->SetLastSentTime(1234);
    EXPECT_EQ(Ack(frame->GetTransactionId()), STATUS_SUCCESS);
    EXPECT_EQ(m_Log->EndIteration(), STATUS_SUCCESS);
    m_Log->Release();
    m_Log = nullptr;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(frame->GetData()), frame->GetLength()), "kept bytes");
    EXPECT_EQ(frame->GetLastSentTime(), 1234);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_BLOCK), 1);
    frame->Release();
}

// Frames neither acknowledged nor loaded go with the log.
TEST_F(CommunicationsLogTest, ReleaseWithFramesInFlightAndQueued)
{
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(Add(kPriorityFlags[i % 4]), STATUS_SUCCESS);
    }
    ICommsFrame *frame = nullptr;
    ASSERT_EQ(m_Log->GetFirstFrame(&frame), STATUS_SUCCESS);
    frame->Release();
    ASSERT_EQ(m_Log->GetNextFrame(&frame), STATUS_SUCCESS);
    frame->Release();
    // The iteration is left running; TearDown releases the log.
}

class WaitTableCancel {
public:
    WaitTableCancel() { EXPECT_EQ(InitializeWaitTable(QV_WAIT_TABLE_EDGE, 4, &m_Table.Table), STATUS_SUCCESS); }
    ~WaitTableCancel() { DestroyWaitTable(&m_Table.Table); }
    WAIT_TABLE *Table() { return &m_Table.Table; }
    void Signal() { SignalWaiters(&m_Table.Table); }

private:
    WAIT_TABLE_WITH_SLOTS<4> m_Table;
};

TEST_F(CommunicationsLogTest, WaitsForDataTimeOutAndCancel)
{
    const LONG64 shortWait = -20 * 10000; // 20 ms
    EXPECT_EQ(m_Log->WaitForFrames(nullptr, &shortWait), STATUS_TIMEOUT);

    // Non-urgent data wakes the first waiter only.
    ASSERT_EQ(Add(0), STATUS_SUCCESS);
    EXPECT_EQ(m_Log->WaitForFrames(nullptr, &shortWait), STATUS_SUCCESS);
    EXPECT_EQ(m_Log->WaitForUrgentFrames(nullptr, &shortWait), STATUS_TIMEOUT);
    // The data stays pending until a load finds the queue empty.
    EXPECT_EQ(m_Log->WaitForFrames(nullptr, &shortWait), STATUS_SUCCESS);
    EXPECT_EQ(Walk().size(), 1u);
    EXPECT_EQ(m_Log->WaitForFrames(nullptr, &shortWait), STATUS_TIMEOUT);

    ASSERT_EQ(Add(COMMS_LOG_FLAG_PRIORITY_2), STATUS_SUCCESS);
    EXPECT_EQ(m_Log->WaitForUrgentFrames(nullptr, &shortWait), STATUS_SUCCESS);
    EXPECT_EQ(Walk().size(), 2u);
    EXPECT_EQ(m_Log->WaitForUrgentFrames(nullptr, &shortWait), STATUS_TIMEOUT);

    // A cancel object ends a wait without a time-out.
    WaitTableCancel cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel.Signal();
    });
    EXPECT_EQ(m_Log->WaitForFrames(cancel.Table(), nullptr), STATUS_CANCELLED);
    canceller.join();
    // Deregistered afterwards: a later signal does not touch the waiter.
    cancel.Signal();
    EXPECT_EQ(m_Log->WaitForFrames(nullptr, &shortWait), STATUS_TIMEOUT);

    // Data arriving during a wait ends it.
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(Add(COMMS_LOG_FLAG_PRIORITY_3), STATUS_SUCCESS);
    });
    EXPECT_EQ(m_Log->WaitForUrgentFrames(cancel.Table(), nullptr), STATUS_SUCCESS);
    producer.join();
}

// The queued bytes and frames are those of frames added and not loaded yet
// (a refused frame never counts). A wait for a count of them ends once they reach it,
// whether they were there before it began or came during it; an end check
// that already holds ends it as cancelled without waiting.
TEST_F(CommunicationsLogTest, WaitForQueuedBytes)
{
    const LONG64 shortWait = -20 * 10000; // 20 ms
    ASSERT_EQ(Add(0, std::string(100, 'a')), STATUS_SUCCESS);
    ASSERT_EQ(Add(COMMS_LOG_FLAG_PRIORITY_0, std::string(50, 'b')), STATUS_SUCCESS);
    EXPECT_EQ(m_Log->GetQueuedBytes(), 150u);
    // Below the count, non-urgent data does not end the wait.
    EXPECT_EQ(m_Log->WaitForUrgentFramesOrBytes(nullptr, 151, 0, &shortWait, nullptr, nullptr), STATUS_TIMEOUT);
    EXPECT_EQ(m_Log->WaitForUrgentFramesOrBytes(nullptr, 150, 0, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    WaitTableCancel cancel;
    int asked = 0;
    const auto holds = [](void *context) -> BOOLEAN {
        ++*static_cast<int *>(context);
        return TRUE;
    };
    EXPECT_EQ(m_Log->WaitForUrgentFramesOrBytes(cancel.Table(), 151, 0, nullptr, holds, &asked), STATUS_CANCELLED);
    EXPECT_EQ(asked, 1);

    EXPECT_EQ(Walk().size(), 2u);
    EXPECT_EQ(m_Log->GetQueuedBytes(), 0u);
    std::thread producer([&] {
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(Add(0, std::string(100, 'c')), STATUS_SUCCESS);
        }
    });
    EXPECT_EQ(m_Log->WaitForUrgentFramesOrBytes(cancel.Table(), 400, 0, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    producer.join();
    EXPECT_EQ(m_Log->GetQueuedBytes(), 400u);
    EXPECT_EQ(m_Log->GetQueuedFrameCount(), 4u);
    // A number of frames ends it as well, whichever count comes first.
    EXPECT_EQ(m_Log->WaitForUrgentFramesOrBytes(nullptr, 0, 5, &shortWait, nullptr, nullptr), STATUS_TIMEOUT);
    EXPECT_EQ(m_Log->WaitForUrgentFramesOrBytes(nullptr, 0, 4, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(m_Log->WaitForUrgentFramesOrBytes(nullptr, 10000, 4, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    std::thread fifth([&] { EXPECT_EQ(Add(0, "d"), STATUS_SUCCESS); });
    EXPECT_EQ(m_Log->WaitForUrgentFramesOrBytes(cancel.Table(), 10000, 5, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    fifth.join();
    EXPECT_EQ(m_Log->GetQueuedFrameCount(), 5u);

    ULONG64 added = 0;
    NTSTATUS status;
    while (NT_SUCCESS(status = Add(COMMS_LOG_FLAG_PRIORITY_0, "x"))) {
        ++added;
    }
    EXPECT_EQ(status, STATUS_LOG_FULL);
    EXPECT_EQ(Add(COMMS_LOG_FLAG_PRIORITY_0, "refused"), STATUS_LOG_FULL);
    EXPECT_EQ(m_Log->GetQueuedBytes(), 401u + added);
    EXPECT_EQ(m_Log->GetQueuedFrameCount(), 5u + added);
}

// The end check is asked once the cancel table watches the wait: a signal
// given while it runs ends the wait (here the check signals and answers
// false), and so does a check that holds. A signal given before the wait
// began reaches nobody, which is why a waiter's own condition is asked there
// and not before the wait. Both waits that take a check.
TEST_F(CommunicationsLogTest, EndCheckRunsOnceTheCancelIsWatched)
{
    using CHECK = BOOLEAN (*)(void *context);
    using WAIT =
        NTSTATUS (*)(ICommunicationsLog * log, WAIT_TABLE * cancel, const LONG64 *timeout, CHECK ended, void *context);
    const struct {
        const char *Name;
        WAIT Wait;
    } waits[] = {
        {"frames", [](ICommunicationsLog *log, WAIT_TABLE *cancel, const LONG64 *timeout, CHECK ended,
                      void *context) { return log->WaitForFramesOrEnd(cancel, timeout, ended, context); }},
        {"urgent frames or bytes",
         [](ICommunicationsLog *log, WAIT_TABLE *cancel, const LONG64 *timeout, CHECK ended, void *context) {
             return log->WaitForUrgentFramesOrBytes(cancel, 1, 0, timeout, ended, context);
         }},
    };
    const LONG64 shortWait = -20 * 10000;     // 20 ms
    const LONG64 longWait = -10 * 10000000ll; // 10 s: only a lost signal waits it out
    const CHECK signals = [](void *context) -> BOOLEAN {
        static_cast<WaitTableCancel *>(context)->Signal();
        return FALSE;
    };
    const CHECK holds = [](void *) -> BOOLEAN { return TRUE; };
    for (const auto &wait : waits) {
        WaitTableCancel cancel;
        cancel.Signal();
        EXPECT_EQ(wait.Wait(m_Log, cancel.Table(), &shortWait, nullptr, nullptr), STATUS_TIMEOUT) << wait.Name;
        EXPECT_EQ(wait.Wait(m_Log, cancel.Table(), &longWait, signals, &cancel), STATUS_CANCELLED) << wait.Name;
        EXPECT_EQ(wait.Wait(m_Log, cancel.Table(), &longWait, holds, nullptr), STATUS_CANCELLED) << wait.Name;
    }
}

// ---- Batches ----------------------------------------------------------------------

// Walks as the send thread does, frame by frame or in batches: a frame not
// acknowledged takes its length of the room, and the walk stops at the first
// that does not fit. Gives the ids of the frames that fit, in order.
constexpr ULONG kMostPerBatch = 1024;

// capacity 0: frame by frame.
std::vector<ULONG64> SendWalk(ICommunicationsLog *log, ULONG room, ULONG capacity)
{
    std::vector<ULONG64> sent;
    const auto take = [&](ICommsFrame *frame) {
        if (frame->IsAcknowledged()) {
            return true;
        }
        if (frame->GetLength() > room) {
            return false;
        }
        room -= frame->GetLength();
        sent.push_back(frame->GetTransactionId());
        return true;
    };
    if (capacity == 0) {
        ICommsFrame *frame = nullptr;
        NTSTATUS status = log->GetFirstFrame(&frame);
        while (NT_SUCCESS(status)) {
            const bool fits = take(frame);
            frame->Release();
            if (!fits) {
                break;
            }
            status = log->GetNextFrame(&frame);
        }
    } else {
        bool going = true;
        ULONG count = 0;
        ICommsFrame *slots[kMostPerBatch];
        NTSTATUS status = log->GetFrames(FALSE, room, slots, capacity, &count);
        while (going && NT_SUCCESS(status)) {
            EXPECT_GT(count, 0u);
            EXPECT_LE(count, capacity);
            for (ULONG i = 0; i < count; ++i) {
                going = going && take(slots[i]);
                slots[i]->Release();
            }
            if (going) {
                status = log->GetFrames(TRUE, room, slots, capacity, &count);
            }
        }
        if (going) {
            EXPECT_EQ(status, STATUS_END_OF_FILE);
            EXPECT_EQ(count, 0u);
        }
    }
    EXPECT_EQ(log->EndIteration(), STATUS_SUCCESS);
    return sent;
}

struct BatchWalkCase {
    const char *Name;
    ULONG Frames; // added first, priorities cycling through Priorities
    std::vector<ULONG> Priorities;
    ULONG Capacity;     // frames per batch
    ULONG Room;         // bytes the sender has room for in each walk
    ULONG AckedBetween; // of the first walk's frames, acknowledged before the second
};

void PrintTo(const BatchWalkCase &c, std::ostream *os) { *os << c.Name; }

class CommunicationsLogBatchWalkTest : public CommunicationsLogTest,
                                       public ::testing::WithParamInterface<BatchWalkCase> {
protected:
    void TearDown() override
    {
        if (m_Reference != nullptr) {
            m_Reference->Release();
        }
        CommunicationsLogTest::TearDown();
    }

    // The same frames, of lengths 20 to 83, into both logs.
    void AddToBoth(ULONG frames, ULONG first)
    {
        const std::vector<ULONG> &priorities = GetParam().Priorities;
        for (ULONG i = first; i < first + frames; ++i) {
            const std::string text(20 + (i * 37) % 64, static_cast<char>('a' + i % 26));
            const ULONG flags = kPriorityFlags[priorities[i % priorities.size()]];
            ASSERT_EQ(Add(flags, text), STATUS_SUCCESS);
            ASSERT_EQ(m_Reference->AddFrame(text.data(), static_cast<ULONG>(text.size()), static_cast<LONG>(flags)),
                      STATUS_SUCCESS);
        }
    }

    // Both logs walked, the batches against frame by frame: the same frames
    // sent and the same left queued (a batch loads no frame the walk would
    // not have reached).
    std::vector<ULONG64> WalkBoth()
    {
        const std::vector<ULONG64> expected = SendWalk(m_Reference, GetParam().Room, 0);
        const std::vector<ULONG64> batched = SendWalk(m_Log, GetParam().Room, GetParam().Capacity);
        EXPECT_EQ(batched, expected);
        EXPECT_EQ(m_Log->GetQueuedFrameCount(), m_Reference->GetQueuedFrameCount());
        EXPECT_EQ(m_Log->GetUrgentFrameCount(), m_Reference->GetUrgentFrameCount());
        return expected;
    }

    ICommunicationsLog *m_Reference = nullptr;
};

// Batches see exactly what a walk frame by frame sees: window limits and the
// room reached inside a batch, and a second walk over frames in flight
// (acknowledged ones among them) before it loads again.
TEST_P(CommunicationsLogBatchWalkTest, BatchesWalkAsFrameByFrame)
{
    const BatchWalkCase &c = GetParam();
    ASSERT_EQ(CreateCommunicationsLog(&m_Reference), STATUS_SUCCESS);
    AddToBoth(c.Frames, 0);
    const std::vector<ULONG64> first = WalkBoth();
    ASSERT_FALSE(first.empty());
    for (ULONG i = 0; i < c.AckedBetween && i < first.size(); ++i) {
        ULONG64 id = first[i * 3 % first.size()];
        EXPECT_EQ(m_Log->AcknowledgeFrame(&id), m_Reference->AcknowledgeFrame(&id));
    }
    AddToBoth(40, c.Frames);
    WalkBoth();
}

INSTANTIATE_TEST_SUITE_P(Batches, CommunicationsLogBatchWalkTest,
                         ::testing::Values(BatchWalkCase{"WindowInOneBatch", 450, {1}, 1024, 0xFFFFFFFF, 50},
                                           BatchWalkCase{"BatchSpansTheOrdinaryWindow", 450, {1}, 64, 0xFFFFFFFF, 100},
                                           BatchWalkCase{"BatchSpansTheUrgentWindows", 650, {2, 3}, 64, 0xFFFFFFFF, 70},
                                           BatchWalkCase{"EveryPriority", 700, {0, 1, 2, 3}, 64, 0xFFFFFFFF, 300},
                                           BatchWalkCase{"RoomEndsTheFirstBatch", 100, {1}, 64, 1000, 5},
                                           BatchWalkCase{"RoomEndsALaterBatch", 300, {1, 3}, 8, 9000, 20},
                                           BatchWalkCase{"RoomOfOneFrame", 10, {1}, 64, 83, 1},
                                           BatchWalkCase{"OneFramePerBatch", 30, {0, 3}, 1, 1500, 10}),
                         [](const auto &param) { return std::string(param.param.Name); });

// A batch of acknowledgements answers each id as AcknowledgeFrame would, in
// turn: repeated ids, unknown ones and frames released at the head by an
// earlier id of the same batch, both within an iteration and outside one.
TEST_F(CommunicationsLogTest, AcknowledgementBatchAnswersAsOneByOne)
{
    for (bool iterating : {false, true}) {
        ICommunicationsLog *reference = nullptr;
        ASSERT_EQ(CreateCommunicationsLog(&reference), STATUS_SUCCESS);
        ICommunicationsLog *batched = nullptr;
        ASSERT_EQ(CreateCommunicationsLog(&batched), STATUS_SUCCESS);
        std::vector<ULONG64> ids;
        for (ICommunicationsLog *log : {reference, batched}) {
            for (int i = 0; i < 6; ++i) {
                ASSERT_EQ(log->AddFrame("frame", 5, static_cast<LONG>(kPriorityFlags[i % 4])), STATUS_SUCCESS);
            }
            ids = SendWalk(log, 0xFFFFFFFF, 0);
            ASSERT_EQ(ids.size(), 6u);
            ICommsFrame *held = nullptr;
            if (iterating) {
                ASSERT_EQ(log->GetFirstFrame(&held), STATUS_SUCCESS);
                held->Release();
            }
        }
        const std::vector<ULONG64> acks = {ids[0], ids[0], ids[2], ids[5] + 0x100, ids[1], ids[2], ids[4], ids[1]};
        std::vector<NTSTATUS> expected;
        for (ULONG64 id : acks) {
            expected.push_back(reference->AcknowledgeFrame(&id));
        }
        std::vector<NTSTATUS> statuses(acks.size(), STATUS_PENDING);
        ASSERT_EQ(batched->AcknowledgeFrames(acks.data(), static_cast<ULONG>(acks.size()), statuses.data()),
                  STATUS_SUCCESS);
        EXPECT_EQ(statuses, expected) << "iterating " << iterating;
        EXPECT_EQ(batched->GetUrgentFrameCount(), reference->GetUrgentFrameCount());
        for (ICommunicationsLog *log : {reference, batched}) {
            if (iterating) {
                EXPECT_EQ(log->EndIteration(), STATUS_SUCCESS);
            }
        }
        EXPECT_EQ(SendWalk(batched, 0xFFFFFFFF, 0), SendWalk(reference, 0xFFFFFFFF, 0));
        EXPECT_EQ(batched->AcknowledgeFrames(nullptr, 1, statuses.data()), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(batched->AcknowledgeFrames(acks.data(), 1, nullptr), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(batched->AcknowledgeFrames(nullptr, 0, nullptr), STATUS_SUCCESS);
        reference->Release();
        batched->Release();
    }
}

// Acknowledgements arriving while the sender holds a batch mark its frames
// at once; the frames stay readable while held, leave the list when the
// iteration ends and return their blocks when the batch lets them go.
TEST_F(CommunicationsLogTest, AcknowledgementsArrivingMidBatch)
{
    for (const char *text : {"zero", "one", "two", "three"}) {
        ASSERT_EQ(Add(0, text), STATUS_SUCCESS);
    }
    CommsFrameBatch<3> frames;
    ASSERT_EQ(frames.Get(m_Log, FALSE, 0xFFFFFFFF), STATUS_SUCCESS);
    ASSERT_EQ(frames.size(), 3u);
    const ULONG64 acks[] = {frames[0]->GetTransactionId(), frames[2]->GetTransactionId()};
    NTSTATUS statuses[2] = {};
    ASSERT_EQ(m_Log->AcknowledgeFrames(acks, 2, statuses), STATUS_SUCCESS);
    EXPECT_EQ(statuses[0], STATUS_SUCCESS);
    EXPECT_EQ(statuses[1], STATUS_SUCCESS);
    EXPECT_TRUE(frames[0]->IsAcknowledged());
    EXPECT_FALSE(frames[1]->IsAcknowledged());
    EXPECT_TRUE(frames[2]->IsAcknowledged());
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(frames[2]->GetData()), frames[2]->GetLength()), "two");

    // The walk goes on behind the batch; nothing is released during it.
    CommsFrameBatch<3> rest;
    ASSERT_EQ(rest.Get(m_Log, TRUE, 0xFFFFFFFF), STATUS_SUCCESS);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(rest[0]->GetData()), rest[0]->GetLength()), "three");
    rest.reset();
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_BLOCK), 4);

    // Only the head's acknowledged frame leaves the list; held, it keeps its block.
    EXPECT_EQ(m_Log->EndIteration(), STATUS_SUCCESS);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_BLOCK), 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(frames[0]->GetData()), frames[0]->GetLength()), "zero");
    frames.reset();
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_BLOCK), 3);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_FRAME), 3);
    // Acknowledging the second releases the third behind it.
    ULONG64 second = acks[0] + 0x100;
    EXPECT_EQ(m_Log->AcknowledgeFrame(&second), STATUS_SUCCESS);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_BLOCK), 1);
    EXPECT_EQ(Walk().size(), 1u);
}

// The iteration ended under a held batch: a next batch is refused, a first
// one starts at the head again, and held frames outlive the log itself.
TEST_F(CommunicationsLogTest, IterationEndedUnderAHeldBatch)
{
    for (const char *text : {"zero", "one", "two"}) {
        ASSERT_EQ(Add(COMMS_LOG_FLAG_PRIORITY_3, text), STATUS_SUCCESS);
    }
    CommsFrameBatch<2> held;
    ASSERT_EQ(held.Get(m_Log, FALSE, 0xFFFFFFFF), STATUS_SUCCESS);
    ASSERT_EQ(held.size(), 2u);
    const ULONG64 first = held[0]->GetTransactionId();
    EXPECT_EQ(m_Log->EndIteration(), STATUS_SUCCESS);

    CommsFrameBatch<4> next;
    EXPECT_EQ(next.Get(m_Log, TRUE, 0xFFFFFFFF), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(next.size(), 0u);
    ASSERT_EQ(next.Get(m_Log, FALSE, 0xFFFFFFFF), STATUS_SUCCESS);
    ASSERT_EQ(next.size(), 2u) << "the frames in flight, the load waiting for the next call";
    EXPECT_EQ(next[0]->GetTransactionId(), first);
    ASSERT_EQ(next.Get(m_Log, TRUE, 0xFFFFFFFF), STATUS_SUCCESS);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(next[0]->GetData()), next[0]->GetLength()), "two");
    EXPECT_EQ(next.Get(m_Log, TRUE, 0xFFFFFFFF), STATUS_END_OF_FILE);
    EXPECT_EQ(m_Log->EndIteration(), STATUS_SUCCESS);
    ICommsFrame *frame = nullptr;
    ULONG count = 7;
    EXPECT_EQ(m_Log->GetFrames(FALSE, 0xFFFFFFFF, &frame, 0, &count), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(m_Log->GetFrames(FALSE, 0xFFFFFFFF, nullptr, 1, &count), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Log->GetFrames(FALSE, 0xFFFFFFFF, &frame, 1, nullptr), STATUS_INVALID_PARAMETER);

    m_Log->Release();
    m_Log = nullptr;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(held[1]->GetData()), held[1]->GetLength()), "one");
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_BLOCK), 2);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_FRAME), 2);
}

// Several producers, one sender walking the log and one receiver
// acknowledging what was sent (some twice): every frame is delivered and
// released exactly once.
TEST_F(CommunicationsLogTest, ConcurrentProducersSenderAndReceiver)
{
    constexpr int kProducers = 4;
    constexpr int kFramesEach = 3000;
    constexpr size_t kTotal = kProducers * kFramesEach;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<ULONG64> toAcknowledge;
    bool sendingDone = false;
    std::atomic<size_t> acknowledged{0};
    std::atomic<size_t> duplicates{0};
    std::atomic<int> producersDone{0};

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            std::mt19937 random(static_cast<unsigned>(p));
            for (int i = 0; i < kFramesEach; ++i) {
                const ULONG flags = kPriorityFlags[random() % 4];
                char text[32];
                const int size = snprintf(text, sizeof(text), "%d:%d", p, i);
                const NTSTATUS status = m_Log->AddFrame(text, static_cast<ULONG>(size), static_cast<LONG>(flags));
                EXPECT_TRUE(NT_SUCCESS(status));
            }
            producersDone.fetch_add(1);
        });
    }

    std::thread receiver([&] {
        std::set<ULONG64> seen;
        for (;;) {
            ULONG64 id;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return !toAcknowledge.empty() || sendingDone; });
                if (toAcknowledge.empty()) {
                    return;
                }
                id = toAcknowledge.front();
                toAcknowledge.pop_front();
            }
            const NTSTATUS status = m_Log->AcknowledgeFrame(&id);
            if (seen.insert(id).second) {
                EXPECT_EQ(status, STATUS_SUCCESS);
                acknowledged.fetch_add(1);
            } else {
                EXPECT_TRUE(status == STATUS_ALREADY_COMMITTED || status == STATUS_NOT_FOUND) << std::hex << status;
                duplicates.fetch_add(1);
            }
        }
    });

    std::thread sender([&] {
        std::set<ULONG64> sent;
        const LONG64 idle = -10 * 10000;
        while (acknowledged.load() < kTotal) {
            ICommsFrame *frame = nullptr;
            NTSTATUS status = m_Log->GetFirstFrame(&frame);
            std::vector<ULONG64> batch;
            while (NT_SUCCESS(status)) {
                if (!frame->IsAcknowledged()) {
                    const bool first = frame->GetLastSentTime() == -1;
                    frame->SetLastSentTime(1);
                    // Resend every hundredth frame once, as a retransmission would.
                    const bool resent = (frame->GetTransactionId() >> 8) % 100 == 0;
                    if (first || resent) {
                        batch.push_back(frame->GetTransactionId());
                        sent.insert(frame->GetTransactionId());
                    }
                    // A retransmission the peer answers twice: the second
                    // answer always meets a frame already acknowledged, however
                    // fast the receiver was (a later walk may find none left).
                    if (first && resent) {
                        batch.push_back(frame->GetTransactionId());
                    }
                }
                frame->Release();
                status = m_Log->GetNextFrame(&frame);
            }
            EXPECT_EQ(status, STATUS_END_OF_FILE);
            m_Log->EndIteration();
            if (!batch.empty()) {
                std::lock_guard lock(mutex);
                toAcknowledge.insert(toAcknowledge.end(), batch.begin(), batch.end());
                wake.notify_one();
            } else {
                m_Log->WaitForFrames(nullptr, &idle);
            }
        }
        EXPECT_EQ(sent.size(), kTotal);
        std::lock_guard lock(mutex);
        sendingDone = true;
        wake.notify_one();
    });

    for (std::thread &producer : producers) {
        producer.join();
    }
    sender.join();
    receiver.join();

    EXPECT_EQ(acknowledged.load(), kTotal);
    EXPECT_GT(duplicates.load(), 0u);
    EXPECT_EQ(m_Log->GetUrgentFrameCount(), 0u);
    // Everything acknowledged and the last iteration ended: all released.
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_BLOCK), 0);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_LOG_FRAME), 0);
    ICommsFrame *frame = nullptr;
    EXPECT_EQ(m_Log->GetFirstFrame(&frame), STATUS_END_OF_FILE);
}

} // namespace
