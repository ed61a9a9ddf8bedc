#include "runtime/text/field_types.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>

#include <unistd.h>

#include "runtime/base/lookaside.h"
#include "runtime/base/pool.h"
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

class StreamOpenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Dir = std::filesystem::temp_directory_path() /
                ("qvfopen." + std::to_string(getpid()) + "." +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_Dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_Dir); }
    std::filesystem::path m_Dir;
};

TEST_F(StreamOpenTest, OpenAndReopenThroughTheProcessOpeners)
{
    const std::string path = (m_Dir / "a.txt").string();
    FILE *f = QvFopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("first", f);
    f = QvFreopen(path.c_str(), "r", f);
    ASSERT_NE(f, nullptr);
    char line[16] = {};
    ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "first");
    fclose(f);

    f = QvFopen64(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs("+second", f);
    f = QvFreopen64(path.c_str(), "r", f);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "first+second");
    fclose(f);

    errno = 0;
    EXPECT_EQ(QvFopen((m_Dir / "missing").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(QvFopen64((m_Dir / "missing").c_str(), "r"), nullptr);
}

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

TEST(SmallServicesTest, HooksAndReturnZero)
{
    StartupHook();
    ShutdownHook();
    EXPECT_EQ(ReturnZero(), 0);
}

} // namespace
