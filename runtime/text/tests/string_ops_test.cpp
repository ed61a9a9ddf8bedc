#include "runtime/text/string_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/text/strings.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

namespace {

UNICODE_STRING View(const std::u16string &s)
{
    return UNICODE_STRING{static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2),
                          const_cast<PWSTR>(s.data())};
}

std::u16string Text(PCUNICODE_STRING s) { return std::u16string(s->Buffer, s->Length / 2); }

ULONG TagOf(const void *p) { return QvGetPoolHeader(p)->TagIndex; }

class StringOpsTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_FALSE(m_Trace.Contains("freed with tag")) << m_Trace.Text(); }
    qv::testing::TraceCapture m_Trace;
};

// ---- Substring search -----------------------------------------------------

TEST_F(StringOpsTest, FindSubString)
{
    std::u16string hay = u"/usr/Bin/bash";
    UNICODE_STRING h = View(hay);
    struct Case {
        std::u16string Needle;
        BOOLEAN Insensitive;
        int Position; // -1: absent
    };
    const std::vector<Case> cases = {
        {u"", FALSE, 0},       {u"/usr", FALSE, 0},     {u"bin", TRUE, 5},       {u"bin", FALSE, -1},
        {u"bash", FALSE, 9},   {u"BASH", TRUE, 9},      {u"h", FALSE, 12},       {u"bashx", TRUE, -1},
        {hay, FALSE, 0},       {hay + u"!", TRUE, -1},  {u"/b", TRUE, 4},        {u"\u00C9", TRUE, -1},
    };
    for (const auto &c : cases) {
        UNICODE_STRING n = View(c.Needle);
        PWSTR found = FindSubStringInternal(&h, &n, c.Insensitive);
        if (c.Position < 0) {
            EXPECT_EQ(found, nullptr) << "needle " << std::string(c.Needle.begin(), c.Needle.end());
        } else {
            EXPECT_EQ(found, h.Buffer + c.Position) << "needle " << std::string(c.Needle.begin(), c.Needle.end());
        }
    }

    std::u16string bin = u"BIN";
    UNICODE_STRING n = View(bin);
    EXPECT_TRUE(FindSubString(&h, &n));
    EXPECT_FALSE(FindSubStringCaseSensitive(&h, &n));

    // A shorter haystack: the needle's bytes past it are never read.
    std::u16string shortHay = u"ab";
    UNICODE_STRING sh = View(shortHay);
    std::u16string abc = u"abc";
    UNICODE_STRING longer = View(abc);
    EXPECT_EQ(FindSubStringInternal(&sh, &longer, FALSE), nullptr);

    // Non-ASCII letters are matched exactly.
    std::u16string cafe = u"CAF\u00C9", lower = u"caf\u00E9";
    UNICODE_STRING hc = View(cafe), nc = View(lower);
    EXPECT_FALSE(FindSubString(&hc, &nc));

    EXPECT_EQ(FindSubStringInternal(nullptr, &n, TRUE), nullptr);
    EXPECT_TRUE(m_Trace.Contains("FindSubStringInternal called with a NULL required argument"));
    m_Trace.Clear();
    EXPECT_FALSE(FindSubString(&h, nullptr));
    EXPECT_TRUE(m_Trace.Contains("FindSubStringInternal called with a NULL required argument"));
}

TEST_F(StringOpsTest, FindAndExtractSubString)
{
    std::u16string text = u"x[a]hello[/a]y", start = u"[a]", end = u"[/a]", upperStart = u"[A]";
    UNICODE_STRING src = View(text), s = View(start), e = View(end), us = View(upperStart);

    UNICODE_STRING out{1, 1, reinterpret_cast<PWSTR>(8)};
    ASSERT_EQ(FindAndExtractSubString(&src, &s, &e, &out, QV_TAG_UTF8_TEMP, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Text(&out), u"hello");
    EXPECT_EQ(out.MaximumLength, out.Length + 2);
    EXPECT_EQ(out.Buffer[5], 0);
    EXPECT_EQ(TagOf(out.Buffer), QV_TAG_UTF8_TEMP);
    ExFreePoolWithTag(out.Buffer, QV_TAG_UTF8_TEMP);

    ASSERT_EQ(FindAndExtractSubStringSensitive(&src, &s, nullptr, &out, QV_TAG_STRING), STATUS_SUCCESS);
    EXPECT_EQ(Text(&out), u"hello[/a]y");
    EXPECT_EQ(out.Buffer[10], 0);
    RtlFreeUnicodeString(&out);

    EXPECT_EQ(FindAndExtractSubStringSensitive(&src, &us, &e, &out, QV_TAG_STRING), STATUS_NOT_FOUND);
    EXPECT_EQ(out.Buffer, nullptr);
    ASSERT_EQ(FindAndExtractSubStringInsensitive(&src, &us, &e, &out, QV_TAG_STRING), STATUS_SUCCESS);
    EXPECT_EQ(Text(&out), u"hello");
    RtlFreeUnicodeString(&out);

    // The end marker is searched only behind the start marker.
    std::u16string before = u"[/a]x[a]tail";
    UNICODE_STRING b = View(before);
    EXPECT_EQ(FindAndExtractSubString(&b, &s, &e, &out, QV_TAG_STRING, FALSE), STATUS_NOT_FOUND);

    // Adjacent markers give an empty, terminated copy.
    std::u16string adjacent = u"[a][/a]";
    UNICODE_STRING adj = View(adjacent);
    ASSERT_EQ(FindAndExtractSubString(&adj, &s, &e, &out, QV_TAG_STRING, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(out.Length, 0);
    EXPECT_EQ(out.MaximumLength, 2);
    EXPECT_EQ(out.Buffer[0], 0);
    RtlFreeUnicodeString(&out);

    EXPECT_EQ(m_Trace.Text(), "");
    EXPECT_EQ(FindAndExtractSubString(nullptr, &s, &e, &out, QV_TAG_STRING, FALSE), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("FindAndExtractSubString called with a NULL required argument"));
    m_Trace.Clear();
    EXPECT_EQ(FindAndExtractSubString(&src, nullptr, &e, &out, QV_TAG_STRING, FALSE), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("FindAndExtractSubString called with a NULL required argument"));
    m_Trace.Clear();
    EXPECT_EQ(FindAndExtractSubString(&src, &s, &e, nullptr, QV_TAG_STRING, FALSE), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("FindAndExtractSubString called with a NULL required argument"));
}

TEST_F(StringOpsTest, FindAndExtractRefusesMalformedRemainders)
{
    // An odd capacity makes the remainder invalid.
    std::u16string text = u"k=v";
    UNICODE_STRING src = View(text);
    src.MaximumLength = 7;
    std::u16string eq = u"=";
    UNICODE_STRING e = View(eq);
    UNICODE_STRING out{};
    EXPECT_EQ(FindAndExtractSubString(&src, &e, nullptr, &out, QV_TAG_STRING, FALSE), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Failed to validate string: "));
    EXPECT_EQ(out.Buffer, nullptr);

    // An odd start-marker length would leave the remainder between code units.
    m_Trace.Clear();
    UNICODE_STRING oddSource = View(text);
    oddSource.Length = 5;
    oddSource.MaximumLength = 5;
    UNICODE_STRING oddMarker{1, 2, const_cast<PWSTR>(u"k")};
    EXPECT_EQ(FindAndExtractSubString(&oddSource, &oddMarker, nullptr, &out, QV_TAG_STRING, FALSE),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Failed to validate string: "));

    // A whole 0xFFFE-byte remainder cannot carry its terminator in 16 bits.
    std::u16string largest(0x7FFF, u'z');
    UNICODE_STRING big = View(largest);
    UNICODE_STRING empty{0, 0, nullptr};
    EXPECT_EQ(FindAndExtractSubString(&big, &empty, nullptr, &out, QV_TAG_STRING, FALSE), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(out.Buffer, nullptr);
    big.Length = big.MaximumLength = 0xFFFC;
    ASSERT_EQ(FindAndExtractSubString(&big, &empty, nullptr, &out, QV_TAG_STRING, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(out.Length, 0xFFFC);
    EXPECT_EQ(out.MaximumLength, 0xFFFE);
    RtlFreeUnicodeString(&out);
}

// ---- Concatenation --------------------------------------------------------

TEST_F(StringOpsTest, ConcatenateUnicodeStrings)
{
    std::u16string a = u"/opt/", b = u"file";
    UNICODE_STRING sa = View(a), sb = View(b);
    PUNICODE_STRING joined = nullptr;
    ASSERT_EQ(ConcatenateUnicodeStrings(&sa, &sb, PagedPool, &joined), STATUS_SUCCESS);
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(Text(joined), u"/opt/file");
    EXPECT_EQ(joined->MaximumLength, joined->Length + 2);
    EXPECT_EQ(joined->Buffer[9], 0);
    EXPECT_EQ(TagOf(joined), QV_TAG_INLINE_STRING);
    FreeUnicodeString(joined);

    UNICODE_STRING empty{0, 0, nullptr};
    ASSERT_EQ(ConcatenateUnicodeStrings(&empty, &empty, NonPagedPool, &joined), STATUS_SUCCESS);
    EXPECT_EQ(joined->Length, 0);
    EXPECT_EQ(joined->Buffer[0], 0);
    FreeUnicodeString(joined);

    // The largest total that still leaves room for a terminator.
    std::u16string half(0x3FFE, u'h');
    UNICODE_STRING sh = View(half);
    ASSERT_EQ(ConcatenateUnicodeStrings(&sh, &sh, PagedPool, &joined), STATUS_SUCCESS);
    EXPECT_EQ(joined->Length, 0xFFF8);
    FreeUnicodeString(joined);

    std::vector<WCHAR> units(0x8000, u'w');
    struct Case {
        USHORT First, Second;
        NTSTATUS Status;
        const char *Message;
    };
    const std::vector<Case> cases = {
        {0x8000, 0x8000, STATUS_INTEGER_OVERFLOW, "Error calculating len of concatenated string: "},
        {0x8000, 0x7FFE, STATUS_INTEGER_OVERFLOW, "Error adding space for NULL character: "},
        {0x8000, 0x7FFF, STATUS_INTEGER_OVERFLOW, "Error adding space for NULL character: "},
        {0x7FFE, 0x7FFF, STATUS_UNSUCCESSFUL, "Invalid length: 65535"},
    };
    for (const auto &c : cases) {
        m_Trace.Clear();
        UNICODE_STRING first{c.First, c.First, units.data()}, second{c.Second, c.Second, units.data()};
        joined = reinterpret_cast<PUNICODE_STRING>(8);
        EXPECT_EQ(ConcatenateUnicodeStrings(&first, &second, PagedPool, &joined), c.Status) << c.Message;
        EXPECT_EQ(joined, nullptr);
        EXPECT_TRUE(m_Trace.Contains(c.Message)) << m_Trace.Text();
    }

    // A malformed odd total still stays inside the block it was given.
    UNICODE_STRING oddFirst{3, 4, units.data()};
    ASSERT_EQ(ConcatenateUnicodeStrings(&oddFirst, &sb, PagedPool, &joined), STATUS_SUCCESS);
    EXPECT_EQ(joined->Length, 11);
    EXPECT_EQ(joined->MaximumLength, 12);
    FreeUnicodeString(joined);

    EXPECT_EQ(ConcatenateUnicodeStrings(&sa, &sb, PagedPool, nullptr), STATUS_INVALID_PARAMETER);
}

// ---- Paths ----------------------------------------------------------------

TEST_F(StringOpsTest, GetPathBaseName)
{
    std::u16string full = u"/usr/bin/ls", bare = u"ls", dir = u"/usr/bin/", root = u"/", rootFile = u"/x";
    UNICODE_STRING p = View(full);
    p.MaximumLength = static_cast<USHORT>(p.Length + 2);
    UNICODE_STRING out{};
    ASSERT_EQ(GetPathBaseName(&out, &p), STATUS_SUCCESS);
    EXPECT_EQ(Text(&out), u"ls");
    EXPECT_EQ(out.Buffer, p.Buffer + 9); // inside the same buffer
    EXPECT_EQ(out.MaximumLength, 6);

    UNICODE_STRING b = View(bare);
    ASSERT_EQ(GetPathBaseName(&out, &b), STATUS_SUCCESS);
    EXPECT_EQ(out.Buffer, b.Buffer);
    EXPECT_EQ(out.Length, 4);

    UNICODE_STRING rf = View(rootFile);
    ASSERT_EQ(GetPathBaseName(&out, &rf), STATUS_SUCCESS);
    EXPECT_EQ(Text(&out), u"x");

    for (const auto *failing : {&dir, &root}) {
        m_Trace.Clear();
        UNICODE_STRING d = View(*failing);
        out = UNICODE_STRING{2, 2, reinterpret_cast<PWSTR>(8)};
        EXPECT_EQ(GetPathBaseName(&out, &d), STATUS_NOT_FOUND);
        EXPECT_EQ(out.Buffer, nullptr);
        EXPECT_EQ(out.Length, 0);
        EXPECT_TRUE(m_Trace.Contains("Couldn't find path basename."));
    }

    UNICODE_STRING empty{0, 0, nullptr}, noBuffer{2, 2, nullptr}, emptyWithBuffer{0, 4, p.Buffer};
    EXPECT_EQ(GetPathBaseName(&out, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetPathBaseName(&out, &empty), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetPathBaseName(&out, &noBuffer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetPathBaseName(&out, &emptyWithBuffer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetPathBaseName(nullptr, &p), STATUS_INVALID_PARAMETER);
}

TEST_F(StringOpsTest, BuildProductPathDefaultRoot)
{
    QvResetProductRoots();
    std::u16string bin = u"bin", binSlash = u"bin/", x = u"x";
    UNICODE_STRING dir = View(bin), dirSlash = View(binSlash), file = View(x), empty{0, 0, nullptr};
    struct Case {
        PCUNICODE_STRING Directory, FileName;
        std::u16string Expected;
    };
    const std::vector<Case> cases = {
        {&dir, &file, u"/opt/Velmonquist/bin/x"},
        {&dirSlash, &file, u"/opt/Velmonquist/bin/x"},
        {nullptr, &file, u"/opt/Velmonquist/x"},
        {&empty, &file, u"/opt/Velmonquist/x"},
        {&dir, nullptr, u"/opt/Velmonquist/bin/"},
        {nullptr, nullptr, u"/opt/Velmonquist/"},
    };
    for (auto build : {BuildProductPath, BuildProductPathEx, BuildProductPathString}) {
        for (const auto &c : cases) {
            PUNICODE_STRING path = build(c.Directory, c.FileName);
            ASSERT_NE(path, nullptr);
            EXPECT_EQ(Text(path), c.Expected);
            EXPECT_EQ(path->Buffer[path->Length / 2], 0);
            EXPECT_EQ(path->MaximumLength, path->Length + 2);
            EXPECT_EQ(TagOf(path), QV_TAG_INLINE_STRING);
            FreeUnicodeString(path);
        }
    }
}

TEST_F(StringOpsTest, BuildProductPathFollowsRootAndRefusesWrap)
{
    qv::testing::TempRoot root;
    std::string rootPath = QvInstallRoot();
    std::u16string expected(rootPath.begin(), rootPath.end());
    expected += u"etc/conf";

    std::u16string etc = u"etc", conf = u"conf";
    UNICODE_STRING dir = View(etc), file = View(conf);
    PUNICODE_STRING path = BuildProductPath(&dir, &file);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(Text(path), expected);
    FreeUnicodeString(path);

    std::vector<WCHAR> units(0x7FFF, u'n');
    UNICODE_STRING huge{0xFFF0, 0xFFF0, units.data()};
    EXPECT_EQ(BuildProductPath(&huge, &file), nullptr);
    EXPECT_EQ(BuildProductPath(&dir, &huge), nullptr);
}

// ---- String lists ---------------------------------------------------------

TEST_F(StringOpsTest, UnicodeStringList)
{
    UnicodeStringList list;
    EXPECT_TRUE(UnicodeStringList::IsEmpty(&list));

    std::u16string bash = u"/bin/bash", sh = u"/bin/sh", upper = u"/BIN/SH", prefix = u"/bin/s";
    UNICODE_STRING sBash = View(bash), sSh = View(sh), sUpper = View(upper), sPrefix = View(prefix);
    {
        // The node keeps its own copy: the caller's text can go away.
        std::u16string temp = bash;
        UNICODE_STRING t = View(temp);
        ASSERT_EQ(UnicodeStringList::Add(&list, &t), STATUS_SUCCESS);
        temp.assign(temp.size(), u'?');
    }
    ASSERT_EQ(UnicodeStringList::Add(&list, &sSh), STATUS_SUCCESS);

    // Nodes are single blocks with tag 933 appended at the tail.
    ASSERT_NE(list.m_Links.Flink, &list.m_Links);
    EXPECT_EQ(TagOf(list.m_Links.Flink), QV_TAG_STRING_LIST);
    EXPECT_EQ(list.m_Links.Flink->Flink, list.m_Links.Blink);
    EXPECT_EQ(list.m_Links.Blink->Flink, &list.m_Links);
    EXPECT_EQ(list.m_Links.Flink->Blink, &list.m_Links);

    EXPECT_TRUE(UnicodeStringList::Contains(&list, &sBash, FALSE));
    EXPECT_TRUE(UnicodeStringList::Contains(&list, &sSh, FALSE));
    EXPECT_FALSE(UnicodeStringList::Contains(&list, &sUpper, FALSE));
    EXPECT_TRUE(UnicodeStringList::Contains(&list, &sUpper, TRUE));
    EXPECT_FALSE(UnicodeStringList::Contains(&list, &sPrefix, TRUE));
    EXPECT_FALSE(UnicodeStringList::Contains(nullptr, &sSh, TRUE));

    UnicodeStringList::Free(&list);
    EXPECT_TRUE(UnicodeStringList::IsEmpty(&list));
    EXPECT_EQ(list.m_Links.Blink, &list.m_Links);
    EXPECT_FALSE(UnicodeStringList::Contains(&list, &sSh, FALSE));

    // Reusable after Free; an empty string is a member like any other.
    UNICODE_STRING empty{0, 0, nullptr};
    ASSERT_EQ(UnicodeStringList::Add(&list, &empty), STATUS_SUCCESS);
    EXPECT_TRUE(UnicodeStringList::Contains(&list, &empty, FALSE));
    EXPECT_FALSE(UnicodeStringList::Contains(&list, &sSh, FALSE));
    UnicodeStringList::Free(&list);

    EXPECT_EQ(UnicodeStringList::Add(&list, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(UnicodeStringList::IsEmpty(&list));
}

// ---- Wildcards ------------------------------------------------------------

TEST(WildcardMatchUtf8Test, Table)
{
    struct Case {
        const char *Pattern, *Text;
        bool Match;
    };
    const std::vector<Case> cases = {
        {"*.sh", "a.sh", true},
        {"*.sh", "a.shx", false},
        {"*.sh", ".sh", true},
        {"*.sh", "a.sh.sh", true},
        {"a?c", "a\xC3\xA9" "c", true},         // one two-byte character
        {"a?c", "a\xE2\x82\xAC" "c", true},     // one three-byte character
        {"a?c", "a\xF0\x9F\x98\x80" "c", true}, // one four-byte character
        {"a??c", "a\xC3\xA9" "c", false},
        {"a?c", "abbc", false},
        {"*\\*x", "a*b*x", true},
        {"*\\*x", "abx", false},
        {"\\?", "?", true},
        {"\\?", "a", false},
        {"a\\", "a\\", false}, // a trailing backslash escapes nothing
        {"", "", true},
        {"", "a", false},
        {"a", "", false},
        {"*", "", true},
        {"*", "anything at all", true},
        {"*", "*", true},
        {"***", "abc", true},
        {"a*", "a", true},
        {"*a", "*xa", true},     // a star still matches where the text holds one
        {"*.sh", "*x.sh", true},
        {"x*", "x*y", true},
        {"a*b*c", "a-b-c", true},
        {"a*b*c", "a-c-b", false},
        {"Bash", "bash", false}, // byte-exact
        {"a?", "a\xC3", true},   // truncated sequence: stops at the terminator
        {"a??", "a\xC3", false},
        {"*?", "\xE2\x82", true},
        {"?", "\xE9", true},      // not a lead byte: one byte
        {"*\xA9", "\xC3\xA9", false}, // star steps over whole characters
    };
    for (const auto &c : cases) {
        EXPECT_EQ(WildcardMatchUtf8(c.Pattern, c.Text), c.Match ? TRUE : FALSE)
            << "pattern [" << c.Pattern << "] text [" << c.Text << "]";
    }
    EXPECT_FALSE(WildcardMatchUtf8(nullptr, "a"));
    EXPECT_FALSE(WildcardMatchUtf8("a", nullptr));
}

} // namespace
