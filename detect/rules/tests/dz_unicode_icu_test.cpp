// Upper case, lower case and folding of every code point against ICU's
// root-locale full mappings (same Unicode version as the tables).

#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <string>

#include "detect/rules/darozazozu_unicode.h"
#include "runtime/testing/trace_capture.h"

namespace {

TEST(DzUnicodeIcu, EveryCodePointMatches)
{
    qv::testing::TraceCapture quiet(TRACE_LEVEL_ERROR);
    const std::string icuVersion = U_UNICODE_VERSION;
    if (std::string(dzunicode::kUnicodeVersion).rfind(icuVersion, 0) != 0) {
        GTEST_SKIP() << "ICU is of Unicode " << icuVersion << ", the tables of " << dzunicode::kUnicodeVersion;
    }
    int mismatches = 0;
    DzCodeUnitVector ours;
    for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue; // lone surrogates are refused (checked elsewhere)
        }
        UChar src[2];
        int32_t n = 0;
        U16_APPEND_UNSAFE(src, n, cp);
        for (ULONG t = DzTransformUpper; t <= DzTransformFold; ++t) {
            UChar icu[8];
            UErrorCode error = U_ZERO_ERROR;
            int32_t m;
            if (t == DzTransformUpper) {
                m = u_strToUpper(icu, 8, src, n, "", &error);
            } else if (t == DzTransformLower) {
                m = u_strToLower(icu, 8, src, n, "", &error);
            } else {
                m = u_strFoldCase(icu, 8, src, n, U_FOLD_CASE_DEFAULT, &error);
            }
            ASSERT_TRUE(U_SUCCESS(error));
            ours.Clear();
            ASSERT_EQ(TransformCharacter(t, reinterpret_cast<const WCHAR *>(src), ULONG(n), &ours), STATUS_SUCCESS);
            const bool same = ours.Count() == ULONG(m) &&
                              std::char_traits<char16_t>::compare(reinterpret_cast<const char16_t *>(ours.Data()),
                                                                  reinterpret_cast<const char16_t *>(icu), m) == 0;
            if (!same && ++mismatches <= 40) {
                ADD_FAILURE() << std::hex << "U+" << cp << " transformation " << t << ": ICU " << m << " units, ours "
                              << ours.Count();
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

} // namespace
