// Differential fuzzing of the regex compiler: a pattern from a small
// grammar (driven by the first bytes) and the rest as input; the compiled
// byte automaton, run by the engine, must give RE2's verdict (Latin-1).
// A disagreement prints the pattern, the input and both verdicts. Where
// PCRE2 takes our side against RE2 the case is not a fault of ours: RE2's
// Latin-1 mode loses alternatives of the same character above 0x7F
// ("\xff|\xff" matches nothing there).
#include <re2/re2.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_pages.h"
#include "sim/content/regex_compiler.h"

namespace {

class Grammar {
public:
    Grammar(const uint8_t *data, size_t size) : m_Data(data), m_Size(size) {}

    std::string Pattern(int depth)
    {
        static const char *const kAtoms[] = {"a",           "b",     "c",     "x",     ".",   "\\n",
                                             "[a-c]",       "[^a]",  "\\d",   "\\w",   "\\s", "\\W",
                                             "[[:alpha:]]", "(?s).", "\\xff", "\\x00", "é"};
        const uint8_t op = depth > 4 ? Next() % 2 : Next() % 12;
        switch (op) {
        case 0:
        case 1:
            return kAtoms[Next() % (sizeof(kAtoms) / sizeof(kAtoms[0]))];
        case 2:
        case 3:
            return Pattern(depth + 1) + Pattern(depth + 1);
        case 4:
            return Pattern(depth + 1) + "|" + Pattern(depth + 1);
        case 5: {
            static const char *const kRepeats[] = {"*", "+", "?", "{2}", "{1,3}", "{0,}", "*?", "{2,}"};
            return "(?:" + Pattern(depth + 1) + ")" + kRepeats[Next() % 8];
        }
        case 6:
            return "(" + Pattern(depth + 1) + ")";
        case 7:
            return "(?i:" + Pattern(depth + 1) + ")";
        case 8:
            return "^" + Pattern(depth + 1);
        case 9:
            return Pattern(depth + 1) + "$";
        case 10:
            return "A";
        default: {
            const char low = static_cast<char>('a' + Next() % 4);
            return "[" + std::string(1, low) + "-" + std::string(1, static_cast<char>(low + Next() % 20)) + "]";
        }
        }
    }

    std::string Rest() const { return std::string(reinterpret_cast<const char *>(m_Data + m_Pos), m_Size - m_Pos); }

private:
    uint8_t Next() { return m_Pos < m_Size ? m_Data[m_Pos++] : 0; }

    const uint8_t *m_Data;
    size_t m_Size;
    size_t m_Pos = 0;
};

// 1 match, 0 none, -1 no verdict.
int PcreVerdict(const std::string &pattern, const std::string &input)
{
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_DOLLAR_ENDONLY,
                                   &code, &offset, nullptr);
    if (re == nullptr) {
        return -1;
    }
    pcre2_match_data *data = pcre2_match_data_create_from_pattern(re, nullptr);
    const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(input.data()), input.size(), 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    pcre2_code_free(re);
    return rc >= 0 ? 1 : (rc == PCRE2_ERROR_NOMATCH ? 0 : -1);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    DfaInterpolationAllocatorInitialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Grammar grammar(data, size);
    const std::string pattern = grammar.Pattern(0);
    const std::string input = grammar.Rest();
    qvsim::RegexBlobOptions options;
    options.StateBudget = 4000;
    std::vector<uint8_t> blob;
    qvsim::RegexBlobReport report;
    std::string error;
    if (!qvsim::CompileRegexBlob({pattern}, options, &blob, &report, &error)) {
        if (error.find("states") != std::string::npos) {
            return 0; // past the budget: a refusal, not a wrong answer
        }
        fprintf(stderr, "qvdfac refused a grammar pattern: %s\n", error.c_str());
        abort();
    }
    SIZED_BUFFER b{static_cast<ULONG>(input.size()), reinterpret_cast<PUCHAR>(const_cast<char *>(input.data()))};
    const void *strings[] = {&b};
    DfaInputStrings in{DfaInputBinary, DfaInputValid, 1, strings};
    DfaMatchResult result{};
    result.Flags = DfaResultPrepared;
    if (DfaFindMatchLargeStringsBinary(&in, reinterpret_cast<const DfaHeader *>(blob.data()), &result) != 0) {
        fprintf(stderr, "run failed for %s\n", pattern.c_str());
        abort();
    }
    const bool ours = (result.Flags & DfaResultMatched) != 0;
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    RE2 re(pattern, o);
    if (!re.ok()) {
        return 0;
    }
    const bool theirs = RE2::PartialMatch(input, re);
    if (ours != theirs && PcreVerdict(pattern, input) == (ours ? 1 : 0)) {
        return 0;
    }
    if (ours != theirs) {
        fprintf(stderr, "pattern: %s\ninput (%zu bytes):", pattern.c_str(), input.size());
        for (unsigned char c : input) {
            fprintf(stderr, " %02x", c);
        }
        fprintf(stderr, "\nqvdfac: %s, RE2: %s\n", ours ? "match" : "no match", theirs ? "match" : "no match");
        abort();
    }
    return 0;
}
