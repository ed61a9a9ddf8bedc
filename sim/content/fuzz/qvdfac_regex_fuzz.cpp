// Differential fuzzing of the regex compiler: a pattern from a small
// grammar (driven by the first bytes) and the rest as input; the compiled
// byte automaton, run by the engine, must give RE2's verdict (Latin-1),
// read forward, from the end, and in the direction the compiler chooses.
// A disagreement prints the pattern, the input and both verdicts. Where
// PCRE2 takes our side against RE2 the case is not a fault of ours: RE2's
// Latin-1 mode loses alternatives of the same character above 0x7F
// ("\xff|\xff" matches nothing there).
// Patterns with groups are compiled again with captures: the engine's
// spans must be RE2's submatches, unless the construction refuses the
// pattern with one of its reasons.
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

// Match and spans as text: "-" for no match, then start-end (or "x" for a
// group that took no part) per group.
std::string Spans(bool matched, const std::vector<std::pair<uint32_t, uint32_t>> &groups)
{
    if (!matched) {
        return "-";
    }
    std::string out = "match";
    for (const auto &[a, b] : groups) {
        out += a == 0xFFFFFFFF ? std::string(" x") : " " + std::to_string(a) + "-" + std::to_string(b);
    }
    return out;
}

std::string PcreSpans(const std::string &pattern, const std::string &input, size_t groups)
{
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_DOLLAR_ENDONLY,
                                   &code, &offset, nullptr);
    if (re == nullptr) {
        return "?";
    }
    pcre2_match_data *data = pcre2_match_data_create_from_pattern(re, nullptr);
    const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(input.data()), input.size(), 0, 0, data, nullptr);
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    const PCRE2_SIZE *v = pcre2_get_ovector_pointer(data);
    for (size_t g = 1; rc >= 0 && g <= groups; ++g) {
        const bool set = g < static_cast<size_t>(rc) && v[2 * g] != PCRE2_UNSET;
        spans.push_back(set ? std::make_pair(static_cast<uint32_t>(v[2 * g]), static_cast<uint32_t>(v[2 * g + 1]))
                            : std::make_pair(0xFFFFFFFFu, 0xFFFFFFFFu));
    }
    pcre2_match_data_free(data);
    pcre2_code_free(re);
    return rc >= 0 || rc == PCRE2_ERROR_NOMATCH ? Spans(rc >= 0, spans) : "?";
}

void CheckCaptures(const std::string &pattern, const std::string &input, const RE2 &re)
{
    const int groups = re.NumberOfCapturingGroups();
    if (groups == 0) {
        return;
    }
    qvsim::RegexBlobOptions options;
    options.StateBudget = 4000;
    options.Captures = true;
    std::vector<uint8_t> blob;
    qvsim::RegexBlobReport report;
    std::string error;
    if (!qvsim::CompileRegexBlob({pattern}, options, &blob, &report, &error)) {
        for (const char *reason : {"states", "can match empty", "capture sets", "more than 9"}) {
            if (error.find(reason) != std::string::npos) {
                return;
            }
        }
        fprintf(stderr, "qvdfac refused a grammar pattern's captures: %s\n", error.c_str());
        abort();
    }
    SIZED_BUFFER b{static_cast<ULONG>(input.size()), reinterpret_cast<PUCHAR>(const_cast<char *>(input.data()))};
    const void *strings[] = {&b};
    DfaInputStrings in{DfaInputBinary, DfaInputValid, 1, strings};
    std::vector<DfaCapture> captures(static_cast<size_t>(groups));
    DfaMatchResult result{};
    result.Flags = DfaResultPrepared;
    result.CaptureSlotCount = static_cast<UCHAR>(groups);
    result.Captures = captures.data();
    if (DfaFindMatchLargeStringsBinary(&in, reinterpret_cast<const DfaHeader *>(blob.data()), &result) != 0) {
        fprintf(stderr, "capture run failed for %s\n", pattern.c_str());
        abort();
    }
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    for (const DfaCapture &c : captures) {
        spans.push_back({c.StartOffset, c.EndOffset});
    }
    const std::string ours = Spans((result.Flags & DfaResultMatched) != 0, spans);
    std::vector<re2::StringPiece> sub(static_cast<size_t>(groups) + 1);
    const bool matched = re.Match(input, 0, input.size(), RE2::UNANCHORED, sub.data(), groups + 1);
    std::vector<std::pair<uint32_t, uint32_t>> want;
    for (int g = 1; g <= groups; ++g) {
        const auto start = static_cast<uint32_t>(sub[g].data() - input.data());
        want.push_back(sub[g].data() == nullptr ? std::make_pair(0xFFFFFFFFu, 0xFFFFFFFFu)
                                                : std::make_pair(start, start + static_cast<uint32_t>(sub[g].size())));
    }
    const std::string theirs = Spans(matched, want);
    if (ours != theirs && PcreSpans(pattern, input, static_cast<size_t>(groups)) != ours) {
        fprintf(stderr, "pattern: %s\ninput (%zu bytes):", pattern.c_str(), input.size());
        for (unsigned char c : input) {
            fprintf(stderr, " %02x", c);
        }
        fprintf(stderr, "\nqvdfac captures: %s\nRE2: %s\n", ours.c_str(), theirs.c_str());
        abort();
    }
}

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

// The verdict of the pattern's byte automaton read in `direction`; false
// when it is past the budget (a refusal, not a wrong answer).
bool Verdict(const std::string &pattern, const std::string &input, qvsim::RegexDirection direction, bool *matched)
{
    qvsim::RegexBlobOptions options;
    options.StateBudget = 4000;
    options.Direction = direction;
    std::vector<uint8_t> blob;
    qvsim::RegexBlobReport report;
    std::string error;
    if (!qvsim::CompileRegexBlob({pattern}, options, &blob, &report, &error)) {
        if (error.find("states") != std::string::npos) {
            return false;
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
    *matched = (result.Flags & DfaResultMatched) != 0;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    DfaInterpolationAllocatorInitialize();
    return 0;
}

// The automaton read as the compiler chooses, forward and from the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Grammar grammar(data, size);
    const std::string pattern = grammar.Pattern(0);
    const std::string input = grammar.Rest();
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    RE2 re(pattern, o);
    const bool theirs = re.ok() && RE2::PartialMatch(input, re);
    for (const qvsim::RegexDirection direction :
         {qvsim::RegexDirection::Auto, qvsim::RegexDirection::Forward, qvsim::RegexDirection::Backward}) {
        bool ours = false;
        if (!Verdict(pattern, input, direction, &ours) || !re.ok()) {
            continue;
        }
        if (ours != theirs && PcreVerdict(pattern, input) == (ours ? 1 : 0)) {
            continue;
        }
        if (ours != theirs) {
            fprintf(stderr, "pattern: %s\ninput (%zu bytes):", pattern.c_str(), input.size());
            for (unsigned char c : input) {
                fprintf(stderr, " %02x", c);
            }
            fprintf(stderr, "\nqvdfac (direction %d): %s, RE2: %s\n", static_cast<int>(direction),
                    ours ? "match" : "no match", theirs ? "match" : "no match");
            abort();
        }
    }
    if (re.ok()) {
        CheckCaptures(pattern, input, re);
    }
    return 0;
}
