// RegexSubmatch and RegexSubmatch7 over automata that the regex compiler
// writes with captures: the spans they report equal RE2's submatches on the
// compiler's capture subset, for the string, UTF-16 buffer and byte forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "detect/rules/tests/dz_run_fixture.h"

#ifdef QV_HAVE_RE2
#include <re2/re2.h>
#endif

namespace {

std::string Program(const std::string &dfas, const std::string &list, const std::string &records)
{
    return "channel 128\n" + dfas + "engine 7 0\nconfig 7\nregisters 8\nstack 4\nbehavior 1 0 1000 0\nlist " + list +
           "\n" + records;
}

std::vector<std::string> CapturePatterns()
{
    std::ifstream in(QV_REGEX_CAPTURES);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.rfind("#", 0) != 0) {
            out.push_back(line);
        }
    }
    return out;
}

std::string CaptureHex(const std::string &pattern, qvsim::RegexAlphabet alphabet, uint32_t *groups)
{
    qvsim::RegexBlobOptions options;
    options.Alphabet = alphabet;
    options.Captures = true;
    std::vector<uint8_t> blob;
    qvsim::RegexBlobReport report;
    std::string error;
    EXPECT_TRUE(qvsim::CompileRegexBlob({pattern}, options, &blob, &report, &error)) << error;
    *groups = report.CaptureCount;
    return dztest::Hex(blob);
}

// UTF-8 text (valid) as UTF-16 units.
std::u16string Wide(const std::string &text)
{
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const int extra = b >= 0xF0 ? 3 : (b >= 0xE0 ? 2 : (b >= 0xC0 ? 1 : 0));
        uint32_t cp = extra == 0 ? b : (b & (0x3F >> extra));
        for (int k = 1; k <= extra; ++k) {
            cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += 1 + extra;
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::vector<uint8_t> Bytes(const std::u16string &w)
{
    std::vector<uint8_t> out;
    for (char16_t c : w) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

struct Span {
    bool Set = false;
    uint32_t Start = 0, End = 0;
};

#ifdef QV_HAVE_RE2
// RE2's groups of its leftmost-first match (empty without a match), in
// UTF-16 units (UTF-8 mode) or bytes (Latin-1 mode).
std::vector<Span> Re2Groups(const std::string &pattern, const std::string &text, bool latin1)
{
    RE2::Options o;
    o.set_log_errors(false);
    if (latin1) {
        o.set_encoding(RE2::Options::EncodingLatin1);
    }
    RE2 re(pattern, o);
    EXPECT_TRUE(re.ok()) << re.error();
    const int groups = re.NumberOfCapturingGroups();
    std::vector<re2::StringPiece> sub(static_cast<size_t>(groups) + 1);
    std::vector<Span> out;
    if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, sub.data(), groups + 1)) {
        return out;
    }
    auto units = [&](size_t bytes) {
        return latin1 ? static_cast<uint32_t>(bytes) : static_cast<uint32_t>(Wide(text.substr(0, bytes)).size());
    };
    for (int g = 1; g <= groups; ++g) {
        Span s;
        if (sub[g].data() != nullptr) {
            const auto at = static_cast<size_t>(sub[g].data() - text.data());
            s = {true, units(at), units(at + sub[g].size())};
        }
        out.push_back(s);
    }
    return out;
}
#endif

class SubmatchRe2Test : public dztest::RunTest {
protected:
    // RegexSubmatch*7 into register 0: the spans of its SubmatchIndices in
    // the input's units, or nothing when the destination was cleared.
    std::vector<Span> Indices(const std::string &dfa, const char *op, const std::string &input, uint32_t groups,
                              uint32_t unit)
    {
        m_Trace.Clear();
        EXPECT_EQ(
            Exec(Program(dfa, "ExpressionExtended:0",
                         std::string("extended ") + op + " 0 " + input + " 7:@d 3:" + std::to_string(groups) + "\n"),
                 m_Event),
            STATUS_SUCCESS)
            << m_Trace.Text();
        std::vector<Span> out;
        if (Render(0) == "empty") {
            return out;
        }
        auto *indices = reinterpret_cast<IContextCollection *>(Reg(0)->m_Slots[0]);
        for (ULONG g = 0; g < groups; ++g) {
            CC_ELEMENT entry{}, start{}, end{};
            EXPECT_EQ(indices->GetElement(0, g, &entry), STATUS_SUCCESS);
            EXPECT_EQ(entry.Collection->GetElement(2, 0, &start), STATUS_SUCCESS);
            EXPECT_EQ(entry.Collection->GetElement(0, 0, &end), STATUS_SUCCESS);
            ULONG texts = 9;
            EXPECT_EQ(entry.Collection->GetElementCount(1, &texts), STATUS_SUCCESS);
            out.push_back(
                {texts == 1, static_cast<uint32_t>(start.Value) / unit, static_cast<uint32_t>(end.Value) / unit});
        }
        return out;
    }
};

std::string Show(const std::vector<Span> &spans, bool matched)
{
    if (!matched) {
        return "no match";
    }
    std::string out;
    for (const Span &s : spans) {
        out += s.Set ? " " + std::to_string(s.Start) + "-" + std::to_string(s.End) : std::string(" -");
    }
    return out;
}

TEST_F(SubmatchRe2Test, SpansEqualRe2OnTheCaptureSubset)
{
#ifndef QV_HAVE_RE2
    GTEST_SKIP() << "RE2 (libre2-dev) is not installed";
#else
    const std::vector<std::string> inputs = {"",
                                             "ab",
                                             "abbbc",
                                             "aab",
                                             "xababy",
                                             "foobar",
                                             "abcbcd",
                                             "aaaa",
                                             "ABCabc",
                                             "x@y.com",
                                             "a/b/c",
                                             "10.0.0.1",
                                             "k=v",
                                             "éé€x",
                                             "a😀b😀",
                                             "/usr/bin/env python3",
                                             "https://example.com:8080/x"};
    const std::vector<std::string> patterns = CapturePatterns();
    ASSERT_GE(patterns.size(), 40u);
    for (const std::string &pattern : patterns) {
        SCOPED_TRACE(pattern);
        uint32_t groups = 0;
        const std::string wide = "dfa d x" + CaptureHex(pattern, qvsim::RegexAlphabet::CodePoints, &groups) + "\n";
        std::string error;
        const bool hasBytes = qvsim::CheckRegex(pattern, qvsim::RegexAlphabet::Bytes, &error);
        uint32_t byteGroups = 0;
        const std::string bytes =
            hasBytes ? "dfa d x" + CaptureHex(pattern, qvsim::RegexAlphabet::Bytes, &byteGroups) + "\n" : "";
        for (const std::string &input : inputs) {
            SCOPED_TRACE(::testing::PrintToString(input));
            const std::u16string text = Wide(input);
            const std::vector<Span> want = Re2Groups(pattern, input, false);
            const bool matched = !want.empty(); // every pattern has a group
            const std::string buffer = "6:x" + dztest::Hex(Bytes(text));
            // All groups, through the extended form (offsets in bytes).
            const std::vector<Span> all = Indices(wide, "RegexSubmatchLargeUnicode7", buffer, groups, 2);
            EXPECT_EQ(Show(all, !all.empty()), Show(want, matched));
            const bool plain = input.find(' ') == std::string::npos &&
                               std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
            if (plain) {
                const std::vector<Span> strings = Indices(wide, "RegexSubmatch7", "4:" + input, groups, 2);
                EXPECT_EQ(Show(strings, !strings.empty()), Show(want, matched));
            }
            if (groups != 1) {
                continue;
            }
            // The first group's text, through the one-capture form.
            std::u16string first;
            if (matched && want[0].Set) {
                first = text.substr(want[0].Start, want[0].End - want[0].Start);
            }
            m_Trace.Clear();
            ASSERT_EQ(
                Exec(Program(wide, "Expression:0", "expression RegexSubmatchLargeUnicode " + buffer + " 7:@d 0\n"),
                     m_Event),
                STATUS_SUCCESS)
                << m_Trace.Text();
            EXPECT_EQ(BufferAt(0), Bytes(first));
            if (plain) {
                ASSERT_EQ(
                    Exec(Program(wide, "Expression:0", "expression RegexSubmatch 4:" + input + " 7:@d 0\n"), m_Event),
                    STATUS_SUCCESS)
                    << m_Trace.Text();
                EXPECT_EQ(StringAt(0), first);
            }
            if (hasBytes) {
                // Bytes: RE2 in Latin-1 mode on the UTF-8 bytes.
                const std::vector<Span> latin = Re2Groups(pattern, input, true);
                std::vector<uint8_t> captured;
                if (!latin.empty() && latin[0].Set) {
                    captured.assign(input.begin() + latin[0].Start, input.begin() + latin[0].End);
                }
                const std::vector<uint8_t> raw(input.begin(), input.end());
                ASSERT_EQ(Exec(Program(bytes, "Expression:0",
                                       "expression RegexSubmatchBinary 6:x" + dztest::Hex(raw) + " 7:@d 0\n"),
                               m_Event),
                          STATUS_SUCCESS)
                    << m_Trace.Text();
                EXPECT_EQ(BufferAt(0), captured);
            }
        }
    }
#endif
}

} // namespace
