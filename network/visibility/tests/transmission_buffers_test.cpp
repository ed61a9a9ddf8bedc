// The flow reporter's buffers with a clock the test moves: placement, the
// size bounds, the age and idle rules, and discarding.

#include "network/visibility/transmission_buffers.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

class TestClock final : public IFlowReportClock {
public:
    LONG64 NowMs() override { return Now; }
    LONG64 Now = 1000;
};

void *Record(uintptr_t n) { return reinterpret_cast<void *>(n); }

class TransmissionBuffersTest : public ::testing::Test {
protected:
    // Adds and returns the buffer chosen; a consumed buffer lands in m_Consumed.
    ULONG Add(uintptr_t record, ULONG size)
    {
        ULONG index = 99;
        bool consumed = false;
        TransmissionBuffers::Report report;
        EXPECT_EQ(m_Buffers.Add(Record(record), size, &index, &report, &consumed), STATUS_SUCCESS) << size;
        if (consumed) {
            m_Consumed.push_back(report);
        }
        return index;
    }

    TestClock m_Clock;
    TransmissionBuffers m_Buffers{&m_Clock};
    std::vector<TransmissionBuffers::Report> m_Consumed;
};

TEST_F(TransmissionBuffersTest, RecordsGoWhereTheyLeaveTheLeastRoom)
{
    struct Step {
        ULONG Size;
        ULONG Index;
    };
    // Empty buffers tie: the lowest index; then the best fit among those
    // with room.
    const Step steps[] = {{60000, 0}, {4000, 0}, {600, 1}, {487, 0}, {30000, 1}, {64000, 2}, {1, 2}};
    for (const Step &step : steps) {
        EXPECT_EQ(Add(step.Size, step.Size), step.Index) << step.Size;
    }
    EXPECT_TRUE(m_Consumed.empty());
    EXPECT_EQ(m_Buffers.Used(0), FLOW_TRANSMISSION_BUFFER_BYTES);
    EXPECT_EQ(m_Buffers.Used(2), 64001u);
}

TEST_F(TransmissionBuffersTest, WithoutRoomTheFullestBufferIsReportedFirstThenTakesTheRecord)
{
    for (ULONG i = 0; i < FLOW_TRANSMISSION_BUFFER_COUNT; ++i) {
        ASSERT_EQ(Add(100 + i, 60000), i);
    }
    EXPECT_EQ(Add(7, 10000), 0u);
    ASSERT_EQ(m_Consumed.size(), 1u);
    EXPECT_EQ(m_Consumed[0].Index, 0u);
    EXPECT_EQ(m_Consumed[0].Records, (std::vector<void *>{Record(100)}));
    EXPECT_EQ(m_Buffers.Used(0), 10000u);
    // Buffer 0 now has the least use; the next overflow empties the fullest.
    ASSERT_EQ(Add(8, 4487), 1u);
    EXPECT_EQ(Add(9, 60000), 1u);
    ASSERT_EQ(m_Consumed.size(), 2u);
    EXPECT_EQ(m_Consumed[1].Index, 1u);
    EXPECT_EQ(m_Consumed[1].Records, (std::vector<void *>{Record(101), Record(8)}));
}

TEST_F(TransmissionBuffersTest, SizesOutsideTheBoundAreRefusedAndTheLargestFitsOnlyAnEmptyBuffer)
{
    ULONG index = 0;
    bool consumed = false;
    TransmissionBuffers::Report report;
    for (const ULONG size : {0u, FLOW_TRANSMISSION_BUFFER_BYTES + 1}) {
        EXPECT_EQ(m_Buffers.Add(Record(1), size, &index, &report, &consumed), STATUS_INVALID_PARAMETER) << size;
    }
    EXPECT_EQ(Add(10, 1), 0u);
    EXPECT_EQ(Add(11, FLOW_TRANSMISSION_BUFFER_BYTES), 1u) << "not into the buffer holding one byte";
    for (ULONG i = 2; i < FLOW_TRANSMISSION_BUFFER_COUNT; ++i) {
        EXPECT_EQ(Add(10 + i, FLOW_TRANSMISSION_BUFFER_BYTES), i);
    }
    EXPECT_TRUE(m_Consumed.empty());
    // All five are taken: the fullest (the lowest index of the full ones) goes.
    EXPECT_EQ(Add(20, FLOW_TRANSMISSION_BUFFER_BYTES), 1u);
    ASSERT_EQ(m_Consumed.size(), 1u);
    EXPECT_EQ(m_Consumed[0].Records, (std::vector<void *>{Record(11)}));
    EXPECT_EQ(m_Buffers.RecordCount(0), 1u);
}

TEST_F(TransmissionBuffersTest, BuffersAreDueByAgeOfTheFirstRecordOrIdleTime)
{
    // Buffer 0 receives a record every minute: due when its first is 10
    // minutes old, though never idle for 2.
    Add(1, 100);
    for (int minute = 1; minute < 10; ++minute) {
        m_Clock.Now += 60000;
        ASSERT_TRUE(m_Buffers.TakeDue().empty()) << minute;
        Add(1 + minute, 100);
    }
    m_Clock.Now += 59999;
    EXPECT_TRUE(m_Buffers.TakeDue().empty());
    m_Clock.Now += 1;
    auto due = m_Buffers.TakeDue();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].Records.size(), 10u);
    EXPECT_EQ(due[0].Records.front(), Record(1));

    // A buffer that receives nothing for 2 minutes.
    Add(50, 100);
    m_Clock.Now += FLOW_IDLE_TIME_MS - 1;
    EXPECT_TRUE(m_Buffers.TakeDue().empty());
    m_Clock.Now += 1;
    due = m_Buffers.TakeDue();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].Records, (std::vector<void *>{Record(50)}));
    EXPECT_EQ(m_Buffers.Used(0), 0u);
}

TEST_F(TransmissionBuffersTest, ClearingDiscardsEverythingAndStartsEmpty)
{
    Add(1, 60000);
    Add(2, 60000);
    Add(3, 500);
    const auto discarded = m_Buffers.Clear();
    EXPECT_EQ(discarded.size(), 3u);
    m_Clock.Now += FLOW_MAX_ENTRY_AGE_MS;
    EXPECT_TRUE(m_Buffers.TakeDue().empty());
    EXPECT_EQ(Add(4, 60000), 0u);
    EXPECT_TRUE(m_Consumed.empty());
}

} // namespace
