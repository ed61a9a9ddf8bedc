// Unicode value utilities: the listed mappings, surrogate refusals,
// case-folded comparison, splitting, array forms, constants and the shift
// width; every case with pool counters back at zero.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "detect/rules/darozazozu_numeric.h"
#include "detect/rules/darozazozu_unicode.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

std::u16string Map(ULONG transformation, std::u16string in)
{
    DzCodeUnitVector out;
    EXPECT_EQ(TransformCharacter(transformation, reinterpret_cast<const WCHAR *>(in.data()),
                                 static_cast<ULONG>(in.size()), &out),
              STATUS_SUCCESS);
    return std::u16string(reinterpret_cast<const char16_t *>(out.Data()), out.Count());
}

class UnicodeTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (ULONG tag : {ULONG{QV_TAG_STRING}, QV_TAG_DZ_TEXT_STRING, QV_TAG_DZ_TEXT_BUFFER, QV_TAG_REGISTER_SLOTS}) {
            EXPECT_EQ(m_Pool.Objects(tag), 0) << tag;
        }
    }
    qv::testing::PoolCounters m_Pool;
    qv::testing::TraceCapture m_Trace;
};

TEST_F(UnicodeTest, ListedMappings)
{
    struct {
        ULONG t;
        std::u16string in, out;
    } cases[] = {
        {DzTransformUpper, u"\u00DF", u"SS"},
        {DzTransformLower, u"\u0130", u"i\u0307"},
        {DzTransformLower, u"\u212A", u"k"},
        {DzTransformUpper, u"\u03C2", u"\u03A3"},
        {DzTransformFold, u"\u03C2", u"\u03C3"},
        {DzTransformUpper, u"\uFB03", u"FFI"},
        {DzTransformFold, u"\u00DF", u"ss"},
        {DzTransformUpper, u"a", u"A"},
        {DzTransformFold, u"Z", u"z"},
        {DzTransformUpper, u"\U00010428", u"\U00010400"}, // Deseret
        {DzTransformLower, u"\U00010400", u"\U00010428"},
        {DzTransformUpper, u"\U0001F600", u"\U0001F600"},
        {DzTransformLower, u"\u4E2D", u"\u4E2D"},
        {DzTransformUpper, u"\u0390", u"\u0399\u0308\u0301"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Map(c.t, c.in), c.out) << int(c.in[0]);
    }
}

TEST_F(UnicodeTest, RefusedUnits)
{
    DzCodeUnitVector out;
    const WCHAR low[] = {0xDC00};
    EXPECT_EQ(TransformCharacter(DzTransformUpper, low, 1, &out), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("unpaired surrogate: "));
    const WCHAR swapped[] = {0xDC00, 0xD800};
    EXPECT_EQ(TransformCharacter(DzTransformUpper, swapped, 2, &out), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Invalid high surrogate specified: "));
    const WCHAR highHigh[] = {0xD800, 0xD800};
    EXPECT_EQ(TransformCharacter(DzTransformUpper, highHigh, 2, &out), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Invalid low surrogate specified: "));
    const WCHAR three[] = {'a', 'b', 'c'};
    EXPECT_EQ(TransformCharacter(DzTransformUpper, three, 3, &out), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Bad character specified: "));
    EXPECT_EQ(TransformCharacter(3, three, 1, &out), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("unknown transformation type: "));
    EXPECT_EQ(out.Count(), 0u);

    // A string ending in a high surrogate.
    const WCHAR text[] = {'a', 0xD801};
    UNICODE_STRING s{4, 4, const_cast<PWSTR>(text)};
    ReferencedUnicodeString *in = nullptr;
    ASSERT_EQ(ReferencedUnicodeString::CreateVariant(&s, 1, QV_TAG_DZ_TEXT_STRING, &in), STATUS_SUCCESS);
    ReferencedUnicodeString *upper = reinterpret_cast<ReferencedUnicodeString *>(1);
    EXPECT_EQ(StringToUpperCase(in, &upper), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(upper, nullptr);
    EXPECT_TRUE(m_Trace.Contains("Bad low surrogate pair specified: "));
    ReferencedUnicodeString::Release(in);
}

TEST_F(UnicodeTest, StringsAndComparison)
{
    const std::u16string text = u"Stra\u00DFe \U00010428!";
    UNICODE_STRING s{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                     const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(text.data()))};
    ReferencedUnicodeString *in = nullptr;
    ASSERT_EQ(ReferencedUnicodeString::CreateVariant(&s, 1, QV_TAG_DZ_TEXT_STRING, &in), STATUS_SUCCESS);
    ReferencedUnicodeString *upper = nullptr;
    ReferencedUnicodeString *lower = nullptr;
    ASSERT_EQ(StringToUpperCase(in, &upper), STATUS_SUCCESS);
    ASSERT_EQ(StringToLowerCase(in, &lower), STATUS_SUCCESS);
    auto str = [](ReferencedUnicodeString *r) {
        return std::u16string(reinterpret_cast<const char16_t *>(r->m_String.Buffer), r->m_String.Length / 2);
    };
    EXPECT_EQ(str(upper), u"STRASSE \U00010400!");
    EXPECT_EQ(str(lower), u"stra\u00DFe \U00010428!");
    EXPECT_EQ(CompareUnicodeStrings(&upper->m_String, &lower->m_String, TRUE), 0);
    EXPECT_NE(CompareUnicodeStrings(&upper->m_String, &lower->m_String, FALSE), 0);
    ReferencedUnicodeString::Release(upper);
    ReferencedUnicodeString::Release(lower);
    ReferencedUnicodeString::Release(in);

    const std::u16string a = u"abc", b = u"abd", empty;
    auto cmp = [](const std::u16string &x, const std::u16string &y, BOOLEAN ic) {
        return CompareStrings(reinterpret_cast<const WCHAR *>(x.data()), ULONG(x.size()),
                              reinterpret_cast<const WCHAR *>(y.data()), ULONG(y.size()), ic);
    };
    EXPECT_EQ(cmp(a, b, FALSE), -1);
    EXPECT_EQ(cmp(u"ab", a, FALSE), -1);
    EXPECT_EQ(cmp(empty, empty, TRUE), 0);
    EXPECT_EQ(cmp(u"\u00FF", u"a", FALSE), 0xFF - 'a');
    EXPECT_EQ(cmp(u"ABC", a, TRUE), 0);
    EXPECT_EQ(cmp(u"\xD800", a, TRUE), 1); // cannot be folded
}

TEST_F(UnicodeTest, SplitPieces)
{
    struct {
        std::u16string input, separator;
        std::vector<std::u16string> pieces;
    } cases[] = {
        {u"a,,b", u",", {u"a", u"", u"b"}},
        {u",a", u",", {u"", u"a"}},
        {u"a,", u",", {u"a"}},
        {u"", u",", {u""}},
        {u",", u",", {u""}},
        {u"a,b", u"", {u"a,b"}},
        {u"ab", u"abc", {u"ab"}},
        {u"a--b---c", u"--", {u"a", u"b", u"-c"}},
        {u"aaa", u"aa", {u"", u"a"}},
    };
    for (const auto &c : cases) {
        UNICODE_STRING in{static_cast<USHORT>(c.input.size() * 2), static_cast<USHORT>(c.input.size() * 2),
                          const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(c.input.data()))};
        UNICODE_STRING sep{static_cast<USHORT>(c.separator.size() * 2), static_cast<USHORT>(c.separator.size() * 2),
                           const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(c.separator.data()))};
        Register out;
        ASSERT_EQ(SplitString(&in, &sep, &out), STATUS_SUCCESS);
        std::vector<std::u16string> got;
        for (ULONG64 i = 0; i < out.m_Count; ++i) {
            auto *r = reinterpret_cast<ReferencedUnicodeString *>(out.m_Slots[i]);
            got.emplace_back(reinterpret_cast<const char16_t *>(r->m_String.Buffer), r->m_String.Length / 2);
        }
        EXPECT_EQ(got, c.pieces) << std::string(c.input.begin(), c.input.end());
        PUNICODE_STRING *array = nullptr;
        ASSERT_EQ(MakeStringArray(&out, &array), STATUS_SUCCESS);
        EXPECT_EQ(array[0], &reinterpret_cast<ReferencedUnicodeString *>(out.m_Slots[0])->m_String);
        FreeStringArray(array);
        PSIZED_BUFFER *buffers = nullptr;
        EXPECT_EQ(MakeBufferArray(&out, &buffers), STATUS_OBJECT_TYPE_MISMATCH);
        Register::Destroy(&out);
    }
    EXPECT_TRUE(m_Trace.Contains("Attempted to create BufferArray from invalid register type"));
    EXPECT_EQ(SplitString(nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);

    Register numbers;
    ASSERT_EQ(Register::AppendValue(&numbers, RegisterTypeUInt8, 1), STATUS_SUCCESS);
    const WCHAR x[] = {'x'};
    EXPECT_EQ(AppendStringToRegister(x, 1, &numbers), STATUS_OBJECT_TYPE_MISMATCH);
    Register::Destroy(&numbers);
}

TEST_F(UnicodeTest, ConstantsAndShiftWidth)
{
    const WCHAR chars[] = {'h', 'i'};
    ReferencedUnicodeString *s = nullptr;
    ASSERT_EQ(CreateStringFromConstant(4, chars, &s), STATUS_SUCCESS);
    EXPECT_EQ(s->m_String.Length, 4);
    EXPECT_EQ(s->m_String.Buffer[2], 0);
    ReferencedSizedBuffer *b = nullptr;
    ASSERT_EQ(CreateBufferFromStringConstant(4, chars, &b), STATUS_SUCCESS);
    EXPECT_EQ(b->m_Buffer.Size, 4u);
    EXPECT_EQ(b->m_Buffer.Data[2], 'i');
    Register reg;
    ASSERT_EQ(Register::FillBuffer(&reg, b, 2), STATUS_SUCCESS);
    PSIZED_BUFFER *array = nullptr;
    ASSERT_EQ(MakeBufferArray(&reg, &array), STATUS_SUCCESS);
    EXPECT_EQ(array[1]->Size, 4u);
    FreeBufferArray(array);
    Register::Destroy(&reg);
    ReferencedSizedBuffer::Release(b);
    ReferencedUnicodeString::Release(s);

    EXPECT_EQ(CheckShiftWidth(63), STATUS_SUCCESS);
    EXPECT_EQ(CheckShiftWidth(64), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Right hand width operand is wider than the widthof the type"));
}

// The generator run on the installed character database reproduces the
// checked-in tables.
TEST(DzUnicodeTables, GeneratorReproducesTables)
{
    if (!std::filesystem::exists("/usr/share/unicode/UnicodeData.txt")) {
        GTEST_SKIP() << "the unicode-data package is not installed (/usr/share/unicode)";
    }
    const std::string out = (std::filesystem::temp_directory_path() / "dz_unicode_tables.XXXXXX").string();
    std::string path = out;
    const int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string command =
        std::string("python3 ") + QV_DZ_UNICODE_GENERATOR + " --out " + path + " > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto read = [](const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    };
    const std::string generated = read(path);
    unlink(path.c_str());
    EXPECT_EQ(generated, read(QV_DZ_UNICODE_TABLES)) << "regenerate with gen_unicode_tables.py";
}

} // namespace
