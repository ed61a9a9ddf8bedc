#include "runtime/base/lookaside.h"

#include <gtest/gtest.h>

#include "runtime/base/pool.h"
#include "runtime/testing/trace_capture.h"

namespace {

TEST(LookasideListTest, RemembersPoolParametersAndAllocatesFromThePool)
{
    LOOKASIDE_LIST list;
    memset(&list, 0xCC, sizeof(list));
    EXPECT_EQ(InitializeLookasideList(&list, nullptr, nullptr, NonPagedPool, 0x1234, 40, 61, 256), STATUS_SUCCESS);
    EXPECT_EQ(list.Type, NonPagedPool);
    EXPECT_EQ(list.Size, 40u);
    EXPECT_EQ(list.TagIndex, 61u);
    for (UCHAR byte : list.Reserved) {
        ASSERT_EQ(byte, 0);
    }

    void *a = AllocateFromLookasideList(&list);
    void *b = AllocateFromLookasideList(&list);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(QvGetPoolHeader(a)->TagIndex, 61u);
    EXPECT_GE(QvGetPoolHeader(a)->SizeWord >> 16, 40u);
    memset(a, 0x11, 40);
    memset(b, 0x22, 40);

    qv::testing::TraceCapture cap;
    FreeToLookasideList(&list, a);
    FreeToLookasideList(&list, b);
    FreeToLookasideList(&list, nullptr);
    DeleteLookasideList(&list);
    EXPECT_FALSE(cap.Contains("freed with tag")) << cap.Text();
}

} // namespace
