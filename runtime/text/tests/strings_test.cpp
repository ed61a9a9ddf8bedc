#include "runtime/text/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/testing/trace_capture.h"

namespace {

constexpr WCHAR kSentinel = 0xBEEF;

// A wide string over a fixed buffer pre-filled with a sentinel, so writes past
// the text (terminators) are visible.
struct WideBuffer {
    std::vector<WCHAR> Units;
    UNICODE_STRING String{};

    explicit WideBuffer(USHORT maximumBytes, std::u16string_view text = {})
        : Units(maximumBytes / 2 + 4, kSentinel)
    {
        std::copy(text.begin(), text.end(), Units.begin());
        String.Buffer = Units.data();
        String.Length = static_cast<USHORT>(text.size() * 2);
        String.MaximumLength = maximumBytes;
    }
    std::u16string Text() const { return std::u16string(String.Buffer, String.Length / 2); }
    WCHAR At(size_t i) const { return Units[i]; }
};

UNICODE_STRING View(std::u16string &s)
{
    return UNICODE_STRING{static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2), s.data()};
}

ANSI_STRING Narrow(std::string &s)
{
    return ANSI_STRING{static_cast<USHORT>(s.size()), static_cast<USHORT>(s.size()), s.data()};
}

ULONG TagOf(const void *p) { return QvGetPoolHeader(p)->TagIndex; }

// Freeing with a tag other than the allocation's is traced by the pool; the
// string frees must always name the right one.
class StringsTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_FALSE(m_Trace.Contains("freed with tag")) << m_Trace.Text(); }
    qv::testing::TraceCapture m_Trace;
};

// ---- Narrow strings -------------------------------------------------------

TEST_F(StringsTest, InitStringCapsLengths)
{
    ANSI_STRING s{1, 1, reinterpret_cast<PSTR>(1)};
    RtlInitString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);
    EXPECT_EQ(s.Buffer, nullptr);

    RtlInitString(&s, "hello");
    EXPECT_EQ(s.Length, 5);
    EXPECT_EQ(s.MaximumLength, 6);

    std::string big(70000, 'x');
    RtlInitString(&s, big.c_str());
    EXPECT_EQ(s.Length, 0xFFFE);
    EXPECT_EQ(s.MaximumLength, 0xFFFF);
    EXPECT_EQ(s.Buffer, big.c_str());

    std::string edge(0xFFFE, 'x');
    RtlInitString(&s, edge.c_str());
    EXPECT_EQ(s.Length, 0xFFFE);
    EXPECT_EQ(s.MaximumLength, 0xFFFF);
}

TEST_F(StringsTest, AllocAnsiStringReplacesBufferAndFreeZeroes)
{
    ANSI_STRING s{};
    ASSERT_EQ(RtlAllocAnsiString(&s, 16), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 16);
    EXPECT_EQ(TagOf(s.Buffer), QV_TAG_STRING);
    s.Length = 3;

    // The second entry point frees the first buffer (tag 2) before allocating.
    ASSERT_EQ(RtlAllocString(&s, 7), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 7);

    RtlFreeAnsiString(&s);
    EXPECT_EQ(s.Buffer, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);

    ANSI_STRING unset{5, 9, nullptr};
    RtlFreeAnsiString(&unset);
    EXPECT_EQ(unset.Length, 5);
    EXPECT_EQ(unset.MaximumLength, 9);
}

TEST_F(StringsTest, CopyAndAppendNarrow)
{
    char storage[8];
    memset(storage, '#', sizeof(storage));
    ANSI_STRING d{0, 4, storage};
    std::string source = "abcdef";
    ANSI_STRING s = Narrow(source);

    RtlCopyString(&d, &s); // truncates to the capacity, no terminator
    EXPECT_EQ(d.Length, 4);
    EXPECT_EQ(std::string(storage, 5), "abcd#");
    RtlCopyString(&d, nullptr);
    EXPECT_EQ(d.Length, 0);

    d.MaximumLength = 6;
    std::string ab = "ab", cdef = "cdef", x = "x", empty;
    ANSI_STRING sab = Narrow(ab), scdef = Narrow(cdef), sx = Narrow(x), sempty = Narrow(empty);
    EXPECT_EQ(RtlAppendStringToString(&d, &sab), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendStringToString(&d, &scdef), STATUS_SUCCESS); // exactly full
    EXPECT_EQ(d.Length, 6);
    EXPECT_EQ(std::string(storage, 7), "abcdef#");
    EXPECT_EQ(RtlAppendStringToString(&d, &sx), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(d.Length, 6);
    EXPECT_EQ(std::string(storage, 7), "abcdef#");
    EXPECT_EQ(RtlAppendStringToString(&d, &sempty), STATUS_SUCCESS);
    EXPECT_EQ(d.Length, 6);
}

TEST_F(StringsTest, CompareAndEqualNarrow)
{
    struct Case {
        std::string A, B;
        BOOLEAN Insensitive;
        int Sign;
        BOOLEAN Equal;
    };
    const std::vector<Case> cases = {
        {"abc", "abc", FALSE, 0, TRUE},
        {"abc", "ABC", FALSE, 1, FALSE},
        {"abc", "ABC", TRUE, 0, TRUE},
        {"abc", "ABD", TRUE, -1, FALSE},
        {"abc", "abcd", FALSE, -1, FALSE},
        {"abcd", "abc", FALSE, 1, FALSE},
        {"", "", TRUE, 0, TRUE},
        {"\xE9", "a", FALSE, 1, FALSE},   // bytes order as unsigned values
        {"\xE9", "\xC9", TRUE, 1, FALSE}, // non-ASCII is not folded
        {"[", "{", TRUE, -1, FALSE},      // neither is punctuation
    };
    for (auto c : cases) {
        ANSI_STRING a = Narrow(c.A), b = Narrow(c.B);
        LONG r = RtlCompareString(&a, &b, c.Insensitive);
        EXPECT_EQ((r > 0) - (r < 0), c.Sign) << c.A << " vs " << c.B;
        EXPECT_EQ(RtlEqualString(&a, &b, c.Insensitive), c.Equal) << c.A << " vs " << c.B;
    }
    std::string abc = "abc", abcd = "abcd";
    ANSI_STRING a = Narrow(abc), b = Narrow(abcd);
    EXPECT_EQ(RtlCompareString(&a, &b, FALSE), -1);

    EXPECT_EQ(RtlUpperChar('a'), 'A');
    EXPECT_EQ(RtlUpperChar('z'), 'Z');
    EXPECT_EQ(RtlUpperChar('A'), 'A');
    EXPECT_EQ(RtlUpperChar('`'), '`');
    EXPECT_EQ(RtlUpperChar('{'), '{');
    EXPECT_EQ(RtlUpperChar('\xE9'), '\xE9');
}

// ---- Wide strings ---------------------------------------------------------

TEST_F(StringsTest, InitUnicodeStringLimits)
{
    struct Case {
        size_t Characters;
        USHORT Length, MaximumLength;
        NTSTATUS ExStatus;
    };
    const std::vector<Case> cases = {
        {0, 0, 2, STATUS_SUCCESS},
        {3, 6, 8, STATUS_SUCCESS},
        {0x7FFE, 0xFFFC, 0xFFFE, STATUS_SUCCESS},
        {0x7FFF, 0xFFFC, 0xFFFE, STATUS_NAME_TOO_LONG},
        {40000, 0xFFFC, 0xFFFE, STATUS_NAME_TOO_LONG},
    };
    for (const auto &c : cases) {
        std::u16string text(c.Characters, u'x');
        UNICODE_STRING s{};
        RtlInitUnicodeString(&s, text.c_str());
        EXPECT_EQ(s.Length, c.Length) << c.Characters;
        EXPECT_EQ(s.MaximumLength, c.MaximumLength) << c.Characters;
        EXPECT_EQ(s.Buffer, text.c_str());

        UNICODE_STRING e{7, 9, reinterpret_cast<PWSTR>(8)};
        EXPECT_EQ(RtlInitUnicodeStringEx(&e, text.c_str()), c.ExStatus) << c.Characters;
        if (c.ExStatus == STATUS_SUCCESS) {
            EXPECT_EQ(e.Length, c.Length);
            EXPECT_EQ(e.MaximumLength, c.MaximumLength);
            EXPECT_EQ(e.Buffer, text.c_str());
        } else { // left unchanged
            EXPECT_EQ(e.Length, 7);
            EXPECT_EQ(e.MaximumLength, 9);
            EXPECT_EQ(e.Buffer, reinterpret_cast<PWSTR>(8));
        }
    }

    UNICODE_STRING s{1, 2, reinterpret_cast<PWSTR>(8)};
    RtlInitUnicodeString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);
    EXPECT_EQ(s.Buffer, nullptr);
    UNICODE_STRING e{1, 2, reinterpret_cast<PWSTR>(8)};
    EXPECT_EQ(RtlInitUnicodeStringEx(&e, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(e.Length, 0);
    EXPECT_EQ(e.MaximumLength, 0);
    EXPECT_EQ(e.Buffer, nullptr);
}

TEST_F(StringsTest, UnicodeStringCopyTruncatesAndKeepsText)
{
    std::u16string ten = u"0123456789";
    UNICODE_STRING source = View(ten);

    WideBuffer small(12);
    EXPECT_EQ(RtlUnicodeStringCopy(&small.String, &source), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.Text(), u"012345");
    EXPECT_EQ(small.At(6), kSentinel); // no room, no terminator

    WideBuffer exact(20);
    EXPECT_EQ(RtlUnicodeStringCopy(&exact.String, &source), STATUS_SUCCESS);
    EXPECT_EQ(exact.Text(), ten);
    EXPECT_EQ(exact.At(10), kSentinel);

    WideBuffer roomy(22);
    EXPECT_EQ(RtlUnicodeStringCopy(&roomy.String, &source), STATUS_SUCCESS);
    EXPECT_EQ(roomy.At(10), 0);

    UNICODE_STRING noBuffer{0, 0, nullptr};
    EXPECT_EQ(RtlUnicodeStringCopy(nullptr, &source), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlUnicodeStringCopy(&roomy.String, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlUnicodeStringCopy(&roomy.String, &noBuffer), STATUS_INVALID_PARAMETER);

    WideBuffer a(12), b(22);
    EXPECT_EQ(RtlUnicodeStringCopyString(&a.String, u"0123456789"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(a.Text(), u"012345");
    EXPECT_EQ(a.At(6), kSentinel);
    EXPECT_EQ(RtlUnicodeStringCopyString(&b.String, u"0123456789"), STATUS_SUCCESS);
    EXPECT_EQ(b.Text(), ten);
    EXPECT_EQ(b.At(10), 0);
    EXPECT_EQ(RtlUnicodeStringCopyString(nullptr, u"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlUnicodeStringCopyString(&b.String, nullptr), STATUS_INVALID_PARAMETER);

    // The text is capped at 0xFFFC bytes even when the capacity is larger.
    std::u16string huge(0x8000, u'y');
    WideBuffer full(0xFFFE);
    EXPECT_EQ(RtlUnicodeStringCopyString(&full.String, huge.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(full.String.Length, 0xFFFC);
    EXPECT_EQ(full.At(0x7FFE), 0);
}

TEST_F(StringsTest, CopyUnicodeStringTerminatesOnlyWhenRoom)
{
    std::u16string text = u"abcdef";
    UNICODE_STRING source = View(text);

    WideBuffer small(8);
    RtlCopyUnicodeString(&small.String, &source);
    EXPECT_EQ(small.Text(), u"abcd");
    EXPECT_EQ(small.At(4), kSentinel);

    WideBuffer roomy(14);
    RtlCopyUnicodeString(&roomy.String, &source);
    EXPECT_EQ(roomy.Text(), text);
    EXPECT_EQ(roomy.At(6), 0);

    RtlCopyUnicodeString(&roomy.String, nullptr);
    EXPECT_EQ(roomy.String.Length, 0);
}

TEST_F(StringsTest, AppendsRefuseWithoutChangeAndFitExactly)
{
    WideBuffer d(10, u"ab");
    EXPECT_EQ(RtlAppendUnicodeToString(&d.String, u"cd"), STATUS_SUCCESS);
    EXPECT_EQ(d.Text(), u"abcd");
    EXPECT_EQ(d.At(4), 0);
    EXPECT_EQ(RtlAppendUnicodeToString(&d.String, u"e"), STATUS_SUCCESS); // exactly full
    EXPECT_EQ(d.Text(), u"abcde");
    EXPECT_EQ(d.At(5), kSentinel);
    EXPECT_EQ(RtlAppendUnicodeToString(&d.String, u"f"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(d.Text(), u"abcde");
    EXPECT_EQ(d.At(5), kSentinel);
    EXPECT_EQ(RtlAppendUnicodeToString(&d.String, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(d.String.Length, 10);

    std::u16string cd = u"cd", e = u"e", f = u"f";
    UNICODE_STRING scd = View(cd), se = View(e), sf = View(f), empty{0, 0, nullptr};
    WideBuffer w(10, u"ab");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&w.String, &scd), STATUS_SUCCESS);
    EXPECT_EQ(w.At(4), 0);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&w.String, &se), STATUS_SUCCESS);
    EXPECT_EQ(w.Text(), u"abcde");
    EXPECT_EQ(w.At(5), kSentinel);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&w.String, &sf), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(w.Text(), u"abcde");
    EXPECT_EQ(w.At(5), kSentinel);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&w.String, &empty), STATUS_SUCCESS);

    // Appending a string to itself reads the source before it is overwritten.
    WideBuffer self(16, u"xyz");
    UNICODE_STRING alias = self.String;
    EXPECT_EQ(RtlAppendUnicodeStringToString(&self.String, &alias), STATUS_SUCCESS);
    EXPECT_EQ(self.Text(), u"xyzxyz");

    // A text over 0xFFFC bytes is refused even where the capacity would hold it.
    std::u16string big(0x7FFF, u'q'), fits(0x7FFE, u'q');
    WideBuffer largeA(0xFFFE), largeB(0xFFFE);
    EXPECT_EQ(RtlAppendUnicodeToString(&largeA.String, big.c_str()), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(largeA.String.Length, 0);
    EXPECT_EQ(RtlAppendUnicodeToString(&largeB.String, fits.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(largeB.String.Length, 0xFFFC);
    EXPECT_EQ(largeB.At(0x7FFE), 0);
}

TEST_F(StringsTest, FreeUnicodeStringUsesStringTag)
{
    UNICODE_STRING s{4, 4, static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, 4, QV_TAG_STRING))};
    RtlFreeUnicodeString(&s);
    EXPECT_EQ(s.Buffer, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);

    UNICODE_STRING w{2, 2, static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, 2, QV_TAG_STRING))};
    RtlFreeUnicodeStringWrapper(&w);
    EXPECT_EQ(w.Buffer, nullptr);

    UNICODE_STRING unset{6, 8, nullptr};
    RtlFreeUnicodeString(&unset);
    EXPECT_EQ(unset.Length, 6);
}

TEST_F(StringsTest, ValidateTable)
{
    WCHAR b[4] = {};
    struct Case {
        ULONG Flags;
        UNICODE_STRING S;
        bool Null;
        NTSTATUS Expected;
    };
    const std::vector<Case> cases = {
        {0, {4, 8, b}, false, STATUS_SUCCESS},
        {0, {0, 0, nullptr}, false, STATUS_SUCCESS},
        {0, {}, true, STATUS_SUCCESS},
        {1, {4, 8, b}, false, STATUS_INVALID_PARAMETER},
        {1, {}, true, STATUS_INVALID_PARAMETER},
        {0, {3, 8, b}, false, STATUS_INVALID_PARAMETER},
        {0, {4, 7, b}, false, STATUS_INVALID_PARAMETER},
        {0, {6, 4, b}, false, STATUS_INVALID_PARAMETER},
        {0, {0, 2, nullptr}, false, STATUS_INVALID_PARAMETER},
        {0, {2, 2, nullptr}, false, STATUS_INVALID_PARAMETER},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        EXPECT_EQ(RtlUnicodeStringValidate(c.Flags, c.Null ? nullptr : &c.S), c.Expected) << "case " << i;
    }
}

TEST_F(StringsTest, DuplicateFlagTable)
{
    std::u16string abc = u"abc";
    UNICODE_STRING source = View(abc);
    UNICODE_STRING empty{0, 0, nullptr};
    WCHAR odd[2] = {};
    UNICODE_STRING malformed{3, 4, odd};

    struct Case {
        ULONG Flags;
        PCUNICODE_STRING Source;
        NTSTATUS Status;
        USHORT Length, MaximumLength;
        bool Allocated;
    };
    const std::vector<Case> cases = {
        {0, &source, STATUS_SUCCESS, 6, 6, true},
        {1, &source, STATUS_SUCCESS, 6, 8, true},
        {3, &source, STATUS_SUCCESS, 6, 8, true},
        {0, &empty, STATUS_SUCCESS, 0, 0, false},
        {1, &empty, STATUS_SUCCESS, 0, 0, false},
        {3, &empty, STATUS_SUCCESS, 0, 2, true},
        {0, nullptr, STATUS_SUCCESS, 0, 0, false},
        {1, nullptr, STATUS_SUCCESS, 0, 0, false},
        {3, nullptr, STATUS_SUCCESS, 0, 2, true},
        {2, &source, STATUS_INVALID_PARAMETER, 0, 0, false},
        {2, nullptr, STATUS_INVALID_PARAMETER, 0, 0, false},
        {4, &source, STATUS_INVALID_PARAMETER, 0, 0, false},
        {7, &source, STATUS_INVALID_PARAMETER, 0, 0, false},
        {1, &malformed, STATUS_INVALID_PARAMETER, 0, 0, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        UNICODE_STRING out{0x55, 0x55, nullptr};
        NTSTATUS status = RtlDuplicateUnicodeString(c.Flags, c.Source, &out);
        ASSERT_EQ(status, c.Status) << "case " << i;
        if (!NT_SUCCESS(status)) {
            EXPECT_EQ(out.Length, 0x55) << "case " << i;
            continue;
        }
        EXPECT_EQ(out.Length, c.Length) << "case " << i;
        EXPECT_EQ(out.MaximumLength, c.MaximumLength) << "case " << i;
        ASSERT_EQ(out.Buffer != nullptr, c.Allocated) << "case " << i;
        if (c.Allocated) {
            EXPECT_EQ(TagOf(out.Buffer), QV_TAG_STRING);
            EXPECT_EQ(std::u16string(out.Buffer, out.Length / 2), std::u16string(c.Length / 2 ? u"abc" : u""));
            if (c.Flags & 1) {
                EXPECT_EQ(out.Buffer[out.Length / 2], 0) << "case " << i;
            }
            EXPECT_NE(out.Buffer, source.Buffer);
        }
        RtlFreeUnicodeString(&out);
    }
    EXPECT_EQ(RtlDuplicateUnicodeString(0, &source, nullptr), STATUS_INVALID_PARAMETER);

    // A terminated copy of the largest text does not fit in 16 bits.
    std::vector<WCHAR> units(0x7FFF, u'z');
    UNICODE_STRING largest{0xFFFE, 0xFFFE, units.data()};
    UNICODE_STRING out{};
    EXPECT_EQ(RtlDuplicateUnicodeString(1, &largest, &out), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(RtlDuplicateUnicodeString(3, &largest, &out), STATUS_NAME_TOO_LONG);
    ASSERT_EQ(RtlDuplicateUnicodeString(0, &largest, &out), STATUS_SUCCESS);
    EXPECT_EQ(out.Length, 0xFFFE);
    EXPECT_EQ(out.MaximumLength, 0xFFFE);
    RtlFreeUnicodeString(&out);
}

TEST_F(StringsTest, CaseMappingFoldsAsciiOnly)
{
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'a'), u'A');
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'{'), u'{');
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u00E9'), u'\u00E9');
    EXPECT_EQ(RtlDowncaseUnicodeChar(u'Z'), u'z');
    EXPECT_EQ(RtlDowncaseUnicodeChar(u'@'), u'@');
    EXPECT_EQ(RtlDowncaseUnicodeChar(u'\u00C9'), u'\u00C9');

    std::u16string mixed = u"aZ\u00E9\u00C9-9";
    UNICODE_STRING source = View(mixed);

    UNICODE_STRING up{};
    ASSERT_EQ(RtlUpcaseUnicodeString(&up, &source, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(up.Buffer, up.Length / 2), u"AZ\u00E9\u00C9-9");
    EXPECT_EQ(up.MaximumLength, source.Length); // no room for a terminator
    EXPECT_EQ(TagOf(up.Buffer), QV_TAG_STRING);
    RtlFreeUnicodeString(&up);

    WideBuffer down(16);
    ASSERT_EQ(RtlDowncaseUnicodeString(&down.String, &source, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(down.Text(), u"az\u00E9\u00C9-9");
    EXPECT_EQ(down.At(6), kSentinel);

    WideBuffer tooSmall(10);
    EXPECT_EQ(RtlUpcaseUnicodeString(&tooSmall.String, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(tooSmall.String.Length, 0);
    EXPECT_EQ(tooSmall.At(0), kSentinel);

    // In place.
    std::u16string inPlace = u"shell";
    UNICODE_STRING s = View(inPlace);
    ASSERT_EQ(RtlUpcaseUnicodeString(&s, &s, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(inPlace, u"SHELL");

    // An odd length of 1 copies no unit but keeps the length.
    WCHAR one[1] = {u'a'};
    UNICODE_STRING oddSource{1, 2, one};
    WideBuffer oddOut(4);
    ASSERT_EQ(RtlUpcaseUnicodeString(&oddOut.String, &oddSource, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(oddOut.String.Length, 1);
    EXPECT_EQ(oddOut.At(0), kSentinel);
}

TEST_F(StringsTest, CompareUnicode)
{
    struct Case {
        std::u16string A, B;
        BOOLEAN Insensitive;
        int Sign;
        BOOLEAN Equal;
    };
    const std::vector<Case> cases = {
        {u"abc", u"ABD", TRUE, -1, FALSE},
        {u"abc", u"ABC", TRUE, 0, TRUE},
        {u"abc", u"ABC", FALSE, 1, FALSE},
        {u"abc", u"abcd", FALSE, -1, FALSE},
        {u"abcd", u"abc", TRUE, 1, FALSE},
        {u"", u"", FALSE, 0, TRUE},
        {u"\u00E9", u"\u00C9", TRUE, 1, FALSE},
        {u"caf\u00E9", u"CAF\u00E9", TRUE, 0, TRUE},
        // Folding is to upper case: '_' (0x5F) sorts above 'A' but below 'a'.
        {u"_", u"a", TRUE, 1, FALSE},
        {u"_", u"a", FALSE, -1, FALSE},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        Case c = cases[i];
        UNICODE_STRING a = View(c.A), b = View(c.B);
        LONG r = RtlCompareUnicodeString(&a, &b, c.Insensitive);
        EXPECT_EQ((r > 0) - (r < 0), c.Sign) << "case " << i;
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.Insensitive), c.Equal) << "case " << i;
    }

    std::u16string abc = u"abc", abcd = u"abcd";
    UNICODE_STRING a = View(abc), b = View(abcd);
    EXPECT_EQ(RtlCompareUnicodeString(&a, &b, FALSE), -1);
    EXPECT_EQ(RtlCompareUnicodeStrings(u"ab", 2, u"ad", 2, FALSE), u'b' - u'd');
    EXPECT_EQ(RtlCompareUnicodeStrings(u"abXY", 2, u"abZ", 2, FALSE), 0); // counts bound the compare
    EXPECT_EQ(RtlCompareUnicodeStrings(u"abc", 3, u"ab", 1, FALSE), 2);

    // Long texts exercise the wide compare path of the equality test.
    std::u16string longA(37, u'k'), longB = longA;
    longB[33] = u'K';
    UNICODE_STRING la = View(longA), lb = View(longB);
    EXPECT_FALSE(RtlEqualUnicodeString(&la, &lb, FALSE));
    EXPECT_TRUE(RtlEqualUnicodeString(&la, &lb, TRUE));
}

TEST_F(StringsTest, PrefixAndSuffix)
{
    std::u16string path = u"/usr/Bin/LS", usr = u"/USR", ls = u"/ls", longer = u"/usr/Bin/LS/x";
    UNICODE_STRING s = View(path), prefix = View(usr), suffix = View(ls), tooLong = View(longer);

    // The Rtl form takes the prefix first; the others take the string first.
    EXPECT_TRUE(RtlPrefixUnicodeString(&prefix, &s, TRUE));
    EXPECT_FALSE(RtlPrefixUnicodeString(&prefix, &s, FALSE));
    EXPECT_FALSE(RtlPrefixUnicodeString(&s, &prefix, TRUE));
    EXPECT_TRUE(PrefixUnicodeString(&s, &prefix, TRUE));
    EXPECT_TRUE(PrefixUnicodeStringInsensitive(&s, &prefix));
    EXPECT_FALSE(PrefixUnicodeStringSensitive(&s, &prefix));
    EXPECT_FALSE(PrefixUnicodeStringInsensitive(&s, &tooLong));
    EXPECT_TRUE(PrefixUnicodeStringSensitive(&s, &s));

    EXPECT_TRUE(SuffixUnicodeString(&s, &suffix, TRUE));
    EXPECT_TRUE(SuffixUnicodeStringInsensitive(&s, &suffix));
    EXPECT_FALSE(SuffixUnicodeStringSensitive(&s, &suffix));
    EXPECT_FALSE(SuffixUnicodeStringInsensitive(&s, &tooLong));
    EXPECT_FALSE(SuffixUnicodeStringInsensitive(&prefix, &s));

    UNICODE_STRING empty{0, 0, nullptr};
    EXPECT_TRUE(PrefixUnicodeStringSensitive(&s, &empty));
    EXPECT_TRUE(SuffixUnicodeStringSensitive(&s, &empty));
}

// ---- Inline-buffer strings and sized buffers ------------------------------

TEST_F(StringsTest, InlineStringsShareTheirBlock)
{
    PUNICODE_STRING s = AllocateUnicodeString(8, PagedPool);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Length, 0);
    EXPECT_EQ(s->MaximumLength, 16);
    EXPECT_EQ(reinterpret_cast<void *>(s->Buffer), reinterpret_cast<void *>(s + 1));
    EXPECT_EQ(TagOf(s), QV_TAG_INLINE_STRING);
    EXPECT_EQ(RtlAppendUnicodeToString(s, u"01234567"), STATUS_SUCCESS);
    FreeUnicodeString(s);

    PUNICODE_STRING largest = AllocateUnicodeString(0x7FFF, NonPagedPool);
    ASSERT_NE(largest, nullptr);
    EXPECT_EQ(largest->MaximumLength, 0xFFFE);
    FreeUnicodeString(largest);

    PUNICODE_STRING tagged = AllocateUnicodeStringWithTag(3, PagedPool, QV_TAG_STRING_TABLE);
    ASSERT_NE(tagged, nullptr);
    EXPECT_EQ(tagged->MaximumLength, 6);
    EXPECT_EQ(TagOf(tagged), QV_TAG_STRING_TABLE);
    FreeUnicodeStringAnyTag(tagged);

    PUNICODE_STRING bytes = AllocateUnicodeStringBytes(7, PagedPool);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes->MaximumLength, 7);
    EXPECT_EQ(TagOf(bytes), QV_TAG_INLINE_STRING);
    FreeUnicodeString(bytes);

    PUNICODE_STRING taggedBytes = AllocateUnicodeStringBytesWithTag(10, PagedPool, QV_TAG_UTF8_TEMP);
    ASSERT_NE(taggedBytes, nullptr);
    EXPECT_EQ(taggedBytes->MaximumLength, 10);
    EXPECT_EQ(TagOf(taggedBytes), QV_TAG_UTF8_TEMP);
    FreeUnicodeStringAnyTag(taggedBytes);

    FreeUnicodeString(nullptr);
}

TEST_F(StringsTest, AllocateUnicodeStringRefusesBit15)
{
    EXPECT_EQ(AllocateUnicodeString(0x8000, PagedPool), nullptr);
    EXPECT_TRUE(m_Trace.Contains("String too large 32768"));
    m_Trace.Clear();
    EXPECT_EQ(AllocateUnicodeStringWithTag(0xFFFF, PagedPool, QV_TAG_STRING), nullptr);
    EXPECT_TRUE(m_Trace.Contains("String too large 65535"));
}

TEST_F(StringsTest, SeparateBufferFrees)
{
    UNICODE_STRING s{2, 4, static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, 4, QV_TAG_WIDENED))};
    FreeUnicodeStringBuffer(&s);
    EXPECT_EQ(s.Buffer, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);

    UNICODE_STRING inl{2, 4, static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, 4, QV_TAG_INLINE_STRING))};
    RtlFreeStringInline(&inl);
    EXPECT_EQ(inl.Buffer, nullptr);
    EXPECT_EQ(inl.Length, 2);
    EXPECT_EQ(inl.MaximumLength, 4);
}

TEST_F(StringsTest, CloneCopiesWholeCapacity)
{
    WCHAR units[4] = {u'a', u'b', u'c', u'd'};
    UNICODE_STRING source{4, 8, units}; // text "ab", capacity holds "cd" too
    UNICODE_STRING clone{};
    ASSERT_EQ(CloneUnicodeString(&clone, &source, PagedPool), STATUS_SUCCESS);
    EXPECT_NE(clone.Buffer, units);
    EXPECT_EQ(clone.Length, 4);
    EXPECT_EQ(clone.MaximumLength, 8);
    EXPECT_EQ(memcmp(clone.Buffer, units, 8), 0);
    EXPECT_EQ(TagOf(clone.Buffer), QV_TAG_INLINE_STRING);
    RtlFreeStringInline(&clone);

    UNICODE_STRING empty{0, 0, nullptr};
    ASSERT_EQ(CloneUnicodeString(&clone, &empty, PagedPool), STATUS_SUCCESS);
    EXPECT_EQ(clone.Length, 0);
    RtlFreeStringInline(&clone);
}

TEST_F(StringsTest, SizedBuffers)
{
    PSIZED_BUFFER a = AllocateSizedBuffer(5, PagedPool);
    PSIZED_BUFFER b = AllocateSizedBuffer(5, NonPagedPool);
    PSIZED_BUFFER c = AllocateSizedBuffer(4, PagedPool);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->Size, 5u);
    EXPECT_EQ(reinterpret_cast<void *>(a->Data), reinterpret_cast<void *>(a + 1));
    EXPECT_EQ(TagOf(a), QV_TAG_INLINE_SIZED);
    EXPECT_EQ(RtlCopyMemory(a->Data, "hello", 5), a->Data);
    RtlCopyMemory(b->Data, "hello", 5);
    RtlCopyMemory(c->Data, "hell", 4);
    EXPECT_TRUE(EqualSizedBuffer(a, b));
    EXPECT_FALSE(EqualSizedBuffer(a, c)); // sizes differ, common bytes equal
    b->Data[4] = 'p';
    EXPECT_FALSE(EqualSizedBuffer(a, b));
    SIZED_BUFFER e1{0, nullptr}, e2{0, nullptr};
    EXPECT_TRUE(EqualSizedBuffer(&e1, &e2));
    ExFreePoolWithTag(a, QV_TAG_INLINE_SIZED);
    ExFreePoolWithTag(b, QV_TAG_INLINE_SIZED);
    ExFreePoolWithTag(c, QV_TAG_INLINE_SIZED);

    struct Case {
        const char *A, *B;
        size_t N;
        RTL_GENERIC_COMPARE_RESULTS Expected;
    };
    const std::vector<Case> cases = {
        {"abc", "abd", 3, GenericLessThan},
        {"abd", "abc", 3, GenericGreaterThan},
        {"abd", "abc", 2, GenericEqual},
        {"\x80", "\x7F", 1, GenericGreaterThan}, // bytes are unsigned
        {"x", "y", 0, GenericEqual},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(CompareBytesGeneric(k.A, k.B, k.N), k.Expected) << k.A << " vs " << k.B;
    }

    SIZED_BUFFER data{3, static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, 3, QV_TAG_SIZED_DATA))};
    FreeSizedBufferData(&data);
}

} // namespace
