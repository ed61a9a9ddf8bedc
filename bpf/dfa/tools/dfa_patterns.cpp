// Patterns become a position automaton (a state is the set of pattern
// positions still alive), then a subset construction gives a DFA, which Moore
// refinement reduces to its minimal form before it is numbered breadth-first.

#include "bpf/dfa/tools/dfa_patterns.h"

#include <algorithm>
#include <map>
#include <set>

namespace qv::dfa {

namespace {

enum class TokenKind { Byte, AnyButSlash, StarButSlash, StarAll };

struct Token {
    TokenKind Kind;
    UCHAR Value;
    bool NoCase;
};

using Pattern = std::vector<Token>;
using Position = std::pair<ULONG, ULONG>; // pattern, token
using PositionSet = std::set<Position>;

UCHAR Lower(UCHAR b) { return b >= 'A' && b <= 'Z' ? static_cast<UCHAR>(b + 32) : b; }

bool ParsePattern(std::string_view line, bool noCase, Pattern *pattern, std::string *error)
{
    for (size_t i = 0; i < line.size(); ++i) {
        const UCHAR c = static_cast<UCHAR>(line[i]);
        if (c == '\\') {
            if (i + 1 == line.size()) {
                *error = "a pattern ends in '\\'";
                return false;
            }
            pattern->push_back({TokenKind::Byte, static_cast<UCHAR>(line[++i]), noCase});
        } else if (c == '*' && i + 1 < line.size() && line[i + 1] == '*') {
            pattern->push_back({TokenKind::StarAll, 0, false});
            ++i;
        } else if (c == '*') {
            pattern->push_back({TokenKind::StarButSlash, 0, false});
        } else if (c == '?') {
            pattern->push_back({TokenKind::AnyButSlash, 0, false});
        } else {
            pattern->push_back({TokenKind::Byte, c, noCase});
        }
    }
    return true;
}

bool ParseList(std::string_view text, std::vector<Pattern> *patterns, std::string *error)
{
    size_t lineNumber = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++lineNumber;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        bool noCase = false;
        constexpr std::string_view kNoCase = "nocase ";
        if (line.substr(0, kNoCase.size()) == kNoCase) {
            noCase = true;
            line.remove_prefix(kNoCase.size());
        }
        Pattern pattern;
        if (!ParsePattern(line, noCase, &pattern, error)) {
            *error = "line " + std::to_string(lineNumber) + ": " + *error;
            return false;
        }
        patterns->push_back(std::move(pattern));
    }
    return true;
}

// Stars may match nothing: a position before one also stands after it.
void Close(const std::vector<Pattern> &patterns, PositionSet *set)
{
    std::vector<Position> work(set->begin(), set->end());
    while (!work.empty()) {
        const Position p = work.back();
        work.pop_back();
        const Pattern &pattern = patterns[p.first];
        if (p.second < pattern.size() && (pattern[p.second].Kind == TokenKind::StarButSlash ||
                                          pattern[p.second].Kind == TokenKind::StarAll)) {
            const Position after{p.first, p.second + 1};
            if (set->insert(after).second) {
                work.push_back(after);
            }
        }
    }
}

PositionSet Step(const std::vector<Pattern> &patterns, const PositionSet &from, UCHAR b)
{
    PositionSet to;
    for (const Position &p : from) {
        const Pattern &pattern = patterns[p.first];
        if (p.second >= pattern.size()) {
            continue;
        }
        const Token &token = pattern[p.second];
        switch (token.Kind) {
        case TokenKind::Byte:
            if (token.NoCase ? Lower(token.Value) == Lower(b) : token.Value == b) {
                to.insert({p.first, p.second + 1});
            }
            break;
        case TokenKind::AnyButSlash:
            if (b != '/') {
                to.insert({p.first, p.second + 1});
            }
            break;
        case TokenKind::StarButSlash:
            if (b != '/') {
                to.insert(p);
            }
            break;
        case TokenKind::StarAll:
            to.insert(p);
            break;
        }
    }
    Close(patterns, &to);
    return to;
}

bool Accepts(const std::vector<Pattern> &patterns, const PositionSet &set)
{
    return std::any_of(set.begin(), set.end(),
                       [&](const Position &p) { return p.second == patterns[p.first].size(); });
}

constexpr size_t kMaxStates = 0xFFFF;

// Moore refinement over states 1..n (0 is dead and stays alone), then
// breadth-first numbering from the start state 1.
void Minimize(PatternDfa *dfa)
{
    const size_t n = dfa->Next.size();
    std::vector<ULONG> block(n, 0);
    for (size_t s = 1; s < n; ++s) {
        block[s] = dfa->Accepting[s] ? 1 : 2;
    }
    size_t blocks = 0;
    for (;;) {
        std::map<std::vector<ULONG>, ULONG> signatures;
        std::vector<ULONG> refined(n, 0);
        for (size_t s = 1; s < n; ++s) {
            std::vector<ULONG> signature;
            signature.reserve(257);
            signature.push_back(block[s]);
            for (ULONG t : dfa->Next[s]) {
                signature.push_back(block[t]);
            }
            auto [it, added] = signatures.emplace(std::move(signature), static_cast<ULONG>(signatures.size() + 1));
            refined[s] = it->second;
        }
        block.swap(refined);
        if (signatures.size() == blocks) {
            break;
        }
        blocks = signatures.size();
    }
    // Number the blocks breadth-first from the start state's block.
    std::vector<ULONG> number(blocks + 1, 0);
    std::vector<size_t> representative(blocks + 1, 0);
    for (size_t s = n; s-- > 1;) {
        representative[block[s]] = s;
    }
    PatternDfa out;
    out.Next.push_back(std::vector<ULONG>(256, 0));
    out.Accepting.push_back(false);
    if (n > 1) {
        std::vector<ULONG> order{block[1]};
        number[block[1]] = 1;
        for (size_t i = 0; i < order.size(); ++i) {
            const size_t s = representative[order[i]];
            for (ULONG t : dfa->Next[s]) {
                if (t != 0 && number[block[t]] == 0) {
                    number[block[t]] = static_cast<ULONG>(order.size() + 1);
                    order.push_back(block[t]);
                }
            }
        }
        for (ULONG b : order) {
            const size_t s = representative[b];
            std::vector<ULONG> row(256, 0);
            for (size_t c = 0; c < 256; ++c) {
                const ULONG t = dfa->Next[s][c];
                row[c] = t == 0 ? 0 : number[block[t]];
            }
            out.Next.push_back(std::move(row));
            out.Accepting.push_back(dfa->Accepting[s]);
        }
    }
    *dfa = std::move(out);
}

void PutU16(std::vector<UCHAR> *out, size_t offset, ULONG v)
{
    (*out)[offset] = static_cast<UCHAR>(v);
    (*out)[offset + 1] = static_cast<UCHAR>(v >> 8);
}

void PutU32(std::vector<UCHAR> *out, size_t offset, ULONG v)
{
    PutU16(out, offset, v & 0xFFFF);
    PutU16(out, offset + 2, v >> 16);
}

} // namespace

bool BuildPatternDfa(std::string_view text, PatternDfa *dfa, std::string *error)
{
    std::vector<Pattern> patterns;
    if (!ParseList(text, &patterns, error)) {
        return false;
    }
    PositionSet start;
    for (ULONG p = 0; p < patterns.size(); ++p) {
        start.insert({p, 0});
    }
    Close(patterns, &start);
    std::map<PositionSet, ULONG> numbers;
    std::vector<PositionSet> sets;
    PatternDfa raw;
    raw.Next.push_back(std::vector<ULONG>(256, 0));
    raw.Accepting.push_back(false);
    if (!start.empty()) {
        numbers.emplace(start, 1);
        sets.push_back(start);
    }
    for (size_t i = 0; i < sets.size(); ++i) {
        std::vector<ULONG> row(256, 0);
        for (ULONG b = 0; b < 256; ++b) {
            PositionSet to = Step(patterns, sets[i], static_cast<UCHAR>(b));
            if (to.empty()) {
                continue;
            }
            auto it = numbers.find(to);
            if (it == numbers.end()) {
                if (sets.size() >= kMaxStates) {
                    *error = "the patterns need more than 65535 states";
                    return false;
                }
                it = numbers.emplace(to, static_cast<ULONG>(sets.size() + 1)).first;
                sets.push_back(std::move(to));
            }
            row[b] = it->second;
        }
        raw.Next.push_back(std::move(row));
        raw.Accepting.push_back(Accepts(patterns, sets[i]));
    }
    Minimize(&raw);
    *dfa = std::move(raw);
    return true;
}

bool EncodeDfaBlob(const PatternDfa &dfa, ByteClasses classes, std::vector<UCHAR> *blob, std::string *error)
{
    const size_t states = dfa.Next.size();
    struct Range {
        ULONG First, End, Source;
    };
    std::vector<Range> ranges;
    std::vector<UCHAR> classData;
    std::vector<UCHAR> representative(256);
    for (ULONG b = 0; b < 256; ++b) {
        representative[b] = static_cast<UCHAR>(b);
    }
    if (classes == ByteClasses::FoldCase) {
        for (ULONG b = 'A'; b <= 'Z'; ++b) {
            for (size_t s = 1; s < states; ++s) {
                if (dfa.Next[s][b] != dfa.Next[s][b + 32]) {
                    *error = "an upper-case letter behaves unlike its lower-case one";
                    return false;
                }
            }
            representative[b] = static_cast<UCHAR>(b + 32);
            classData.push_back(static_cast<UCHAR>(b + 32));
        }
        ranges.push_back({'A', 'Z' + 1, 0});
    }
    // Merged: bytes whose columns agree in every state share a class; its
    // lowest byte represents it.
    std::map<std::vector<ULONG>, UCHAR> columns;
    for (ULONG b = 0; classes == ByteClasses::Merged && b < 256; ++b) {
        std::vector<ULONG> column;
        for (size_t s = 1; s < states; ++s) {
            column.push_back(dfa.Next[s][b]);
        }
        auto it = columns.emplace(std::move(column), static_cast<UCHAR>(b)).first;
        representative[b] = it->second;
    }
    for (ULONG b = 0; classes == ByteClasses::Merged && b < 256;) {
        if (representative[b] == b) {
            ++b;
            continue;
        }
        ULONG e = b;
        while (e < 256 && representative[e] == representative[b]) {
            ++e;
        }
        ranges.push_back({b, e == 256 ? 0 : e, 0xFF00u | representative[b]});
        b = e;
    }
    // One run of instructions per state: acceptance, byte edges, a default
    // edge when no class leads to the dead state (an unset entry is the only
    // way to name it), the last one marked.
    struct Edge {
        UCHAR Op, Byte;
        ULONG TargetState;
    };
    std::vector<std::vector<Edge>> runs(states);
    for (size_t s = 1; s < states; ++s) {
        std::vector<Edge> &run = runs[s];
        if (dfa.Accepting[s]) {
            run.push_back({2, 0, 0});
        }
        std::map<ULONG, ULONG> counts;
        bool deadReached = false;
        for (ULONG b = 0; b < 256; ++b) {
            if (representative[b] == b) {
                deadReached |= dfa.Next[s][b] == 0;
                ++counts[dfa.Next[s][b]];
            }
        }
        ULONG fallback = 0;
        if (!deadReached) {
            ULONG best = 0;
            for (auto [target, count] : counts) {
                if (count > best) {
                    best = count;
                    fallback = target;
                }
            }
        }
        for (ULONG b = 0; b < 256; ++b) {
            const ULONG t = dfa.Next[s][b];
            if (representative[b] == b && t != 0 && t != fallback) {
                run.push_back({0, static_cast<UCHAR>(b), t});
            }
        }
        if (fallback != 0) {
            run.push_back({4, 0, fallback});
        }
        if (run.empty()) {
            *error = "a live state without instructions";
            return false;
        }
        run.back().Op |= 1;
    }
    std::vector<ULONG> firstInstruction(states, 0);
    ULONG count = 0;
    for (size_t s = 1; s < states; ++s) {
        firstInstruction[s] = count;
        count += static_cast<ULONG>(runs[s].size());
    }
    if (count > 0x10000) {
        *error = "instruction targets do not fit 16 bits";
        return false;
    }
    const size_t rangesOffset = 32;
    const size_t classDataOffset = rangesOffset + ranges.size() * 6;
    const size_t instructionsOffset = classDataOffset + classData.size();
    const size_t end = instructionsOffset + size_t{count} * 4;
    blob->assign(end, 0);
    PutU16(blob, 0, 6);
    PutU16(blob, 2, 0);
    PutU32(blob, 4, static_cast<ULONG>(end));
    PutU16(blob, 8, static_cast<ULONG>(ranges.size()));
    PutU32(blob, 12, static_cast<ULONG>(rangesOffset));
    PutU32(blob, 16, static_cast<ULONG>(classDataOffset));
    PutU32(blob, 20, 0);
    PutU32(blob, 24, static_cast<ULONG>(instructionsOffset));
    PutU32(blob, 28, static_cast<ULONG>(end));
    for (size_t i = 0; i < ranges.size(); ++i) {
        PutU16(blob, rangesOffset + 6 * i, ranges[i].First);
        PutU16(blob, rangesOffset + 6 * i + 2, ranges[i].End);
        PutU16(blob, rangesOffset + 6 * i + 4, ranges[i].Source);
    }
    std::copy(classData.begin(), classData.end(), blob->begin() + static_cast<std::ptrdiff_t>(classDataOffset));
    size_t at = instructionsOffset;
    for (size_t s = 1; s < states; ++s) {
        for (const Edge &edge : runs[s]) {
            (*blob)[at] = edge.Op;
            (*blob)[at + 1] = edge.Byte;
            // An acceptance instruction carries 1, an edge its target's first instruction.
            PutU16(blob, at + 2, (edge.Op & 2) != 0 ? 1 : firstInstruction[edge.TargetState]);
            at += 4;
        }
    }
    return true;
}

} // namespace qv::dfa
