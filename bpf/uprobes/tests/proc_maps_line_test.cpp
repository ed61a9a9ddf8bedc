#include "bpf/uprobes/proc_maps_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string PathOf(const ProcMapsLine &line) { return std::string(line.Path, line.PathLength); }

TEST(ProcMapsLineTest, ExecutableMappingWithPath)
{
    ProcMapsLine line;
    ASSERT_TRUE(ParseProcMapsLine(
        "7f1c2a000000-7f1c2a1c8000 r-xp 00028000 fd:01 1835123        /usr/lib/x86_64-linux-gnu/libc.so.6\n", &line));
    EXPECT_EQ(line.Start, 0x7f1c2a000000ul);
    EXPECT_EQ(line.End, 0x7f1c2a1c8000ul);
    EXPECT_TRUE(line.Executable);
    EXPECT_EQ(PathOf(line), "/usr/lib/x86_64-linux-gnu/libc.so.6");
}

TEST(ProcMapsLineTest, PathsKeepTheirSpacesAndAnonymousMappingsHaveNone)
{
    ProcMapsLine line;
    ASSERT_TRUE(ParseProcMapsLine("1000-2000 r-xp 00000000 08:02 77 /opt/my lib.so (deleted)\n", &line));
    EXPECT_EQ(PathOf(line), "/opt/my lib.so (deleted)");
    ASSERT_TRUE(ParseProcMapsLine("1000-2000 rw-p 00000000 00:00 0 \n", &line));
    EXPECT_FALSE(line.Executable);
    EXPECT_EQ(PathOf(line), "");
    ASSERT_TRUE(ParseProcMapsLine("1000-2000 rw-p 00000000 00:00 0", &line));
    EXPECT_EQ(PathOf(line), "");
}

TEST(ProcMapsLineTest, TruncatedLinesAreRefused)
{
    ProcMapsLine line;
    EXPECT_FALSE(ParseProcMapsLine("", &line));
    EXPECT_FALSE(ParseProcMapsLine("1000-2000", &line));
    EXPECT_FALSE(ParseProcMapsLine("1000-2000 r-xp 00000000 08:02", &line));
    EXPECT_FALSE(ParseProcMapsLine("zz-2000 r-xp 00000000 08:02 77 /lib.so", &line));
}

} // namespace
