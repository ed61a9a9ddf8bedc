#include "runtime/text/field_types.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>
#include <map>


#include "runtime/testing/trace_capture.h"

namespace {

TEST(FieldTypeSizeTest, FlagsAndLoggedUnknownTypes)
{
    struct Case {
        ULONG type;
        ULONG size;
        bool logged;
    };
    const Case cases[] = {
        {0x2000 | 3, 16, false}, {0x2000, 16, false},   {0x4000, 16, false},   {0x6000 | 0x0800, 16, false},
        {0x8817, 8, false},      {0x0400, 8, false},    {0x0800 | 90, 8, false}, {3, 4, false},
        {12, 1, false},          {11, 2, false},        {1, 8, false},         {89, 8, false},
        {6, 0, false},           {90, 0, true},         {0, 0, true},          {0x8003, 0, true},
        {0x10000, 0, true},
    };
    for (const Case &c : cases) {
        qv::testing::TraceCapture cap;
        EXPECT_EQ(GetBaseFieldTypeSize(c.type), c.size) << std::hex << c.type;
        char expected[64];
        snprintf(expected, sizeof(expected), "Bad field type in GetBaseFieldTypeSize: 0x%08x", c.type);
        EXPECT_EQ(cap.Contains(expected), c.logged) << std::hex << c.type << ": " << cap.Text();
        if (!c.logged) {
            EXPECT_FALSE(cap.Contains("Bad field type")) << cap.Text();
        }
    }
}

TEST(FieldTypeSizeTest, BaseTypeTable)
{
    std::map<ULONG, ULONG> sizes;
    for (ULONG code : {12, 21}) {
        sizes[code] = 1;
    }
    for (ULONG code : {11, 29, 46, 59, 69, 74, 76, 78, 82}) {
        sizes[code] = 2;
    }
    for (ULONG code : {3, 4, 7, 8, 16, 25, 28, 44, 48, 58, 62, 70, 71, 75, 77, 79, 88}) {
        sizes[code] = 4;
    }
    for (ULONG code : {1, 2, 5, 10, 13, 14, 18, 22, 30, 39, 40, 52, 63, 64, 67, 72, 81, 89}) {
        sizes[code] = 8;
    }
    qv::testing::TraceCapture cap;
    for (ULONG code = 1; code <= 89; code++) {
        EXPECT_EQ(GetBaseFieldTypeSize(code), sizes.count(code) != 0 ? sizes[code] : 0u) << code;
    }
    EXPECT_FALSE(cap.Contains("Bad field type")) << cap.Text();
}

TEST(FieldTypeSizeTest, ElementSizesByIndex)
{
    const ULONG expected[] = {0, 4, 1, 8, 8, 4, 8, 8, 8, 4, 8, 16, 0, 8, 1, 4, 8, 16, 2, 0, 16, 1, 2, 4, 0};
    for (ULONG index = 0; index < std::size(expected); index++) {
        EXPECT_EQ(GetFieldTypeSizeByIndex(index), expected[index]) << index;
    }
    EXPECT_EQ(GetFieldTypeSizeByIndex(0xFFFFFFFF), 0u);
}

} // namespace
