// Rule-program value utilities beside their references in one run: case
// folding and case-insensitive comparison of 16-256-character strings
// (ASCII, Latin, Greek, CJK mixes) against ICU's u_strFoldCase and
// u_strCaseCompare, and the strict integer parsers against std::from_chars.

#include <benchmark/benchmark.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <charconv>
#include <string>
#include <vector>

#include "detect/rules/darozazozu_parse.h"
#include "detect/rules/darozazozu_unicode.h"

namespace {

// Mix 0 ASCII, 1 Latin (with ß and accents), 2 Greek, 3 CJK with ASCII.
std::u16string Text(int mix, size_t length)
{
    static const std::u16string kAlphabets[] = {
        u"The Quick Brown Fox Jumps Over 13 Lazy Dogs ",
        u"Stra\u00DFe \u00C9l\u00E8ve \u00C5ngstr\u00F6m \u00D1and\u00FA \u00C6sir ",
        u"\u0391\u03B8\u03AE\u03BD\u03B1 \u03A3\u03BF\u03C6\u03AF\u03B1 \u03BB\u03CC\u03B3\u03BF\u03C2 ",
        u"\u4E2D\u6587 Text \u6F22\u5B57 Mixed \u65E5\u672C ",
    };
    const std::u16string &alphabet = kAlphabets[mix];
    std::u16string out;
    while (out.size() < length) {
        out += alphabet;
    }
    out.resize(length);
    return out;
}

std::u16string Swapped(const std::u16string &text)
{
    std::u16string out = text;
    for (auto &c : out) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - 32);
        } else if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) {
            c = static_cast<char16_t>(c - 32);
        }
    }
    return out;
}

void FoldOurs(benchmark::State &state)
{
    const std::u16string text = Text(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
    DzCodeUnitVector out;
    for (auto _ : state) {
        out.Clear();
        FoldCodeUnits(reinterpret_cast<const WCHAR *>(text.data()), static_cast<ULONG>(text.size()), &out);
        benchmark::DoNotOptimize(out.Data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void FoldIcu(benchmark::State &state)
{
    const std::u16string text = Text(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
    std::vector<UChar> out(text.size() * 3 + 1);
    for (auto _ : state) {
        UErrorCode error = U_ZERO_ERROR;
        benchmark::DoNotOptimize(u_strFoldCase(out.data(), static_cast<int32_t>(out.size()), text.data(),
                                               static_cast<int32_t>(text.size()), U_FOLD_CASE_DEFAULT, &error));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void CompareOurs(benchmark::State &state)
{
    const std::u16string a = Text(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
    const std::u16string b = Swapped(a);
    for (auto _ : state) {
        benchmark::DoNotOptimize(CompareStrings(reinterpret_cast<const WCHAR *>(a.data()), ULONG(a.size()),
                                                reinterpret_cast<const WCHAR *>(b.data()), ULONG(b.size()), TRUE));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * a.size()));
}

void CompareIcu(benchmark::State &state)
{
    const std::u16string a = Text(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
    const std::u16string b = Swapped(a);
    for (auto _ : state) {
        UErrorCode error = U_ZERO_ERROR;
        benchmark::DoNotOptimize(
            u_strCaseCompare(a.data(), int32_t(a.size()), b.data(), int32_t(b.size()), U_FOLD_CASE_DEFAULT, &error));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * a.size()));
}

void CaseArgs(benchmark::internal::Benchmark *b)
{
    for (int mix = 0; mix < 4; ++mix) {
        for (int length : {16, 64, 256}) {
            b->Args({mix, length});
        }
    }
    b->ArgNames({"mix", "len"});
}

const std::vector<std::string> &Numbers()
{
    static const std::vector<std::string> numbers = [] {
        std::vector<std::string> out;
        ULONG64 v = 1;
        for (int i = 0; i < 256; ++i) {
            v = v * 6364136223846793005ull + 1442695040888963407ull;
            out.push_back(std::to_string(static_cast<LONG64>(v >> (i % 60))));
        }
        return out;
    }();
    return numbers;
}

void ParseOurs(benchmark::State &state)
{
    const auto &numbers = Numbers();
    for (auto _ : state) {
        for (const std::string &n : numbers) {
            LONG64 v = 0;
            ParseAsciiInt64(reinterpret_cast<const UCHAR *>(n.data()), ULONG(n.size()), 10, &v);
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * numbers.size()));
}

void ParseFromChars(benchmark::State &state)
{
    const auto &numbers = Numbers();
    for (auto _ : state) {
        for (const std::string &n : numbers) {
            int64_t v = 0;
            std::from_chars(n.data(), n.data() + n.size(), v, 10);
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * numbers.size()));
}

} // namespace

BENCHMARK(FoldOurs)->Apply(CaseArgs);
BENCHMARK(FoldIcu)->Apply(CaseArgs);
BENCHMARK(CompareOurs)->Apply(CaseArgs);
BENCHMARK(CompareIcu)->Apply(CaseArgs);
BENCHMARK(ParseOurs);
BENCHMARK(ParseFromChars);
