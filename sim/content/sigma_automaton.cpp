// The automaton algebra over joined inputs. See sigma_automaton.h.
#include "sim/content/sigma_automaton.h"

#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qvsim {

namespace {

constexpr uint32_t kTopUnit = 0xFFFF;

// Unit 0 in class 1, every other unit in class 0.
std::vector<RegexUnitRange> SeparatorRanges() { return {{0, 0, 1}, {1, kTopUnit, 0}}; }

} // namespace

RegexDfa SigmaWellFormed(uint32_t fields)
{
    RegexDfa dfa;
    dfa.Alphabet = RegexAlphabet::Utf16Units;
    dfa.ClassCount = 2;
    dfa.Ranges = SeparatorRanges();
    for (uint32_t j = 0; j < fields; ++j) {
        const int32_t after = j + 1 < fields ? static_cast<int32_t>(j + 1) : -1;
        dfa.Next.push_back({static_cast<int32_t>(j), after});
        dfa.Output.push_back(j + 1 == fields ? 1 : 0);
    }
    return dfa;
}

RegexDfa SigmaFieldAtom(const RegexDfa &field, uint32_t index, uint32_t fields)
{
    // States: the fields before (skipped), the field's own automaton, the
    // fields after it once it matched. The unit 0 gets a class of its own.
    RegexDfa dfa;
    dfa.Alphabet = RegexAlphabet::Utf16Units;
    const uint32_t zero = field.ClassCount;
    dfa.ClassCount = field.ClassCount + 1;
    for (const RegexUnitRange &r : field.Ranges) {
        if (r.Low == 0) {
            dfa.Ranges.push_back({0, 0, static_cast<uint8_t>(zero)});
            if (r.High > 0) {
                dfa.Ranges.push_back({1, r.High, r.Class});
            }
        } else {
            dfa.Ranges.push_back(r);
        }
    }
    const int32_t own = static_cast<int32_t>(index);
    const int32_t after = own + static_cast<int32_t>(field.Next.size());
    auto afterState = [&](uint32_t j) { return after + static_cast<int32_t>(j - index - 1); };
    for (uint32_t j = 0; j < index; ++j) {
        std::vector<int32_t> row(dfa.ClassCount, static_cast<int32_t>(j));
        row[zero] = j + 1 < index ? static_cast<int32_t>(j + 1) : own;
        dfa.Next.push_back(std::move(row));
        dfa.Output.push_back(0);
    }
    const bool last = index + 1 == fields;
    for (size_t s = 0; s < field.Next.size(); ++s) {
        std::vector<int32_t> row(dfa.ClassCount, -1);
        for (uint32_t c = 0; c < field.ClassCount; ++c) {
            const int32_t t = field.Next[s][c];
            row[c] = t < 0 ? -1 : own + t;
        }
        row[zero] = field.Output[s] != 0 && !last ? afterState(index + 1) : -1;
        dfa.Next.push_back(std::move(row));
        dfa.Output.push_back(last && field.Output[s] != 0 ? 1 : 0);
    }
    for (uint32_t j = index + 1; j < fields; ++j) {
        std::vector<int32_t> row(dfa.ClassCount, afterState(j));
        row[zero] = j + 1 < fields ? afterState(j + 1) : -1;
        dfa.Next.push_back(std::move(row));
        dfa.Output.push_back(j + 1 == fields ? 1 : 0);
    }
    MinimiseRegexDfa(&dfa);
    return dfa;
}

bool SigmaProduct(const RegexDfa &a, const RegexDfa &b, const std::function<uint64_t(uint64_t, uint64_t)> &combine,
                  uint32_t stateLimit, RegexDfa *product, std::string *error)
{
    // The common refinement of the two class partitions.
    RegexDfa out;
    out.Alphabet = a.Alphabet;
    std::map<std::pair<uint8_t, uint8_t>, uint32_t> pairClass;
    std::vector<std::pair<uint8_t, uint8_t>> classPair;
    size_t i = 0, k = 0;
    uint32_t low = 0;
    while (i < a.Ranges.size() && k < b.Ranges.size()) {
        const RegexUnitRange &ra = a.Ranges[i];
        const RegexUnitRange &rb = b.Ranges[k];
        const uint32_t high = ra.High < rb.High ? ra.High : rb.High;
        auto it = pairClass.emplace(std::make_pair(ra.Class, rb.Class), static_cast<uint32_t>(classPair.size()));
        if (it.second) {
            classPair.push_back({ra.Class, rb.Class});
        }
        if (it.first->second > 255) {
            *error = "more than 256 symbol classes";
            return false;
        }
        const auto cls = static_cast<uint8_t>(it.first->second);
        if (!out.Ranges.empty() && out.Ranges.back().Class == cls) {
            out.Ranges.back().High = high;
        } else {
            out.Ranges.push_back({low, high, cls});
        }
        low = high + 1;
        if (ra.High == high) {
            ++i;
        }
        if (rb.High == high) {
            ++k;
        }
    }
    out.ClassCount = static_cast<uint32_t>(classPair.size());

    // The reachable pairs, breadth first from the two starts.
    auto key = [](int32_t sa, int32_t sb) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(sa)) << 32) | static_cast<uint32_t>(sb);
    };
    std::unordered_map<uint64_t, int32_t> ids;
    std::vector<std::pair<int32_t, int32_t>> states;
    auto intern = [&](int32_t sa, int32_t sb) -> int32_t {
        if (sa < 0 && sb < 0) {
            return -1;
        }
        auto it = ids.find(key(sa, sb));
        if (it != ids.end()) {
            return it->second;
        }
        const auto id = static_cast<int32_t>(states.size());
        ids.emplace(key(sa, sb), id);
        states.push_back({sa, sb});
        out.Output.push_back(combine(sa < 0 ? 0 : a.Output[sa], sb < 0 ? 0 : b.Output[sb]));
        return id;
    };
    intern(0, 0);
    for (size_t d = 0; d < states.size(); ++d) {
        if (states.size() > stateLimit) {
            *error = "the product needs more than " + std::to_string(stateLimit) + " states";
            return false;
        }
        const auto [sa, sb] = states[d];
        std::vector<int32_t> row(out.ClassCount);
        for (uint32_t c = 0; c < out.ClassCount; ++c) {
            const int32_t ta = sa < 0 ? -1 : a.Next[sa][classPair[c].first];
            const int32_t tb = sb < 0 ? -1 : b.Next[sb][classPair[c].second];
            row[c] = intern(ta, tb);
        }
        out.Next.push_back(std::move(row));
    }
    MinimiseRegexDfa(&out);
    *product = std::move(out);
    return true;
}

bool SigmaAnd(const RegexDfa &a, const RegexDfa &b, uint32_t stateLimit, RegexDfa *out, std::string *error)
{
    return SigmaProduct(
        a, b, [](uint64_t x, uint64_t y) { return uint64_t{x != 0 && y != 0}; }, stateLimit, out, error);
}

bool SigmaOr(const RegexDfa &a, const RegexDfa &b, uint32_t stateLimit, RegexDfa *out, std::string *error)
{
    return SigmaProduct(
        a, b, [](uint64_t x, uint64_t y) { return uint64_t{x != 0 || y != 0}; }, stateLimit, out, error);
}

bool SigmaNot(const RegexDfa &a, uint32_t fields, uint32_t stateLimit, RegexDfa *out, std::string *error)
{
    return SigmaProduct(
        SigmaWellFormed(fields), a, [](uint64_t w, uint64_t x) { return uint64_t{w != 0 && x == 0}; }, stateLimit, out,
        error);
}

} // namespace qvsim
