#include "runtime/text/string_table.h"

#include <gtest/gtest.h>

#include "runtime/base/pool.h"
#include "runtime/testing/trace_capture.h"

namespace {

TEST(StringTableTest, ReleaseFreesHeldBuffersAndClearsTheirEntries)
{
    StringTable table{};
    for (ULONG i : {0u, 4u, 9u}) {
        table.m_Entries[i].Length = 10 + i;
        table.m_Entries[i].Buffer = ExAllocatePoolWithTag(PagedPool, 10 + i, QV_TAG_STRING_TABLE);
        ASSERT_NE(table.m_Entries[i].Buffer, nullptr);
    }
    table.m_Entries[2].Length = 7; // a length without a buffer is left alone

    qv::testing::TraceCapture cap;
    StringTable::Release(&table);
    EXPECT_FALSE(cap.Contains("freed with tag")) << cap.Text();
    for (ULONG i = 0; i < QV_STRING_TABLE_ENTRIES; i++) {
        EXPECT_EQ(table.m_Entries[i].Buffer, nullptr) << i;
        EXPECT_EQ(table.m_Entries[i].Length, i == 2 ? 7u : 0u) << i;
    }
    StringTable::Release(&table); // nothing left to free
}

} // namespace
