// Regular expressions to automaton blobs. See regex_compiler.h.
#include "sim/content/regex_compiler.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include "detect/dfa/dfa_run.h"
#include "detect/dfa/dfa_validate.h"
#include "sim/content/prefilter_builder.h"

namespace qvsim {

namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>; // inclusive, sorted, disjoint

constexpr uint32_t kMaxRepeat = 1000;
constexpr size_t kMaxNfaStates = 4000000;

// The top character of patterns: UTF-16 patterns are over code points too
// and become unit sequences only in the NFA.
uint32_t AlphabetTop(RegexAlphabet a) { return a == RegexAlphabet::Bytes ? 0xFF : 0x10FFFF; }

uint32_t UnitTop(RegexAlphabet a) { return a == RegexAlphabet::Utf16Units ? 0xFFFF : AlphabetTop(a); }

Ranges Normalise(Ranges r)
{
    std::sort(r.begin(), r.end());
    Ranges out;
    for (const auto &p : r) {
        if (!out.empty() && p.first <= out.back().second + 1) {
            out.back().second = std::max(out.back().second, p.second);
        } else {
            out.push_back(p);
        }
    }
    return out;
}

Ranges Complement(const Ranges &r, uint32_t top)
{
    Ranges out;
    uint32_t next = 0;
    for (const auto &p : r) {
        if (p.first > next) {
            out.push_back({next, p.first - 1});
        }
        next = p.second + 1;
    }
    if (next <= top) {
        out.push_back({next, top});
    }
    return out;
}

// ASCII letters only, as the engine folds.
Ranges FoldAscii(const Ranges &r)
{
    Ranges out = r;
    for (const auto &p : r) {
        for (uint32_t base : {uint32_t{'a'}, uint32_t{'A'}}) {
            uint32_t lo = std::max(p.first, base);
            uint32_t hi = std::min(p.second, base + 25);
            if (lo <= hi) {
                uint32_t other = base == 'a' ? 'A' : 'a';
                out.push_back({lo - base + other, hi - base + other});
            }
        }
    }
    return Normalise(out);
}

struct Node {
    enum Kind { Empty, Chars, Cat, Alt, Repeat, Begin, End, Group } K = Empty;
    Ranges Set;
    std::vector<std::unique_ptr<Node>> Kids;
    uint32_t Min = 0;
    uint32_t Max = 0;     // UINT32_MAX: no bound
    bool Lazy = false;    // repeats: fewer first (only captures can tell)
    uint32_t Capture = 0; // groups: 1-based capture number
};

struct Flags {
    bool FoldCase = false;
    bool DotNewline = false;
    bool Ungreedy = false;
};

class Parser {
public:
    Parser(const std::string &pattern, RegexAlphabet alphabet) : m_Pattern(pattern), m_Alphabet(alphabet) {}

    std::unique_ptr<Node> Parse(std::string *error)
    {
        if (!Decode()) {
            return Fail(error);
        }
        Flags flags;
        auto n = ParseAlt(flags, 0);
        if (n && m_Pos < m_Text.size()) {
            Refuse("unmatched ')'");
        }
        if (!m_Error.empty()) {
            return Fail(error);
        }
        return n;
    }

    uint32_t CaptureCount() const { return m_Captures; }

private:
    std::unique_ptr<Node> Fail(std::string *error)
    {
        *error = "\"" + m_Pattern + "\" column " + std::to_string(m_ErrorColumn + 1) + ": " + m_Error;
        return nullptr;
    }

    bool Decode()
    {
        const auto *p = reinterpret_cast<const unsigned char *>(m_Pattern.data());
        for (size_t i = 0; i < m_Pattern.size();) {
            if (m_Alphabet == RegexAlphabet::Bytes || p[i] < 0x80) {
                m_Text.push_back(p[i++]);
                continue;
            }
            const int extra = p[i] >= 0xF0 ? 3 : (p[i] >= 0xE0 ? 2 : (p[i] >= 0xC2 ? 1 : -1));
            if (extra < 0 || p[i] > 0xF4 || i + extra >= m_Pattern.size()) {
                m_ErrorColumn = m_Text.size();
                m_Error = "invalid UTF-8 in the pattern";
                return false;
            }
            uint32_t cp = p[i] & (0x3F >> extra);
            for (int k = 1; k <= extra; ++k) {
                if ((p[i + k] & 0xC0) != 0x80) {
                    m_ErrorColumn = m_Text.size();
                    m_Error = "invalid UTF-8 in the pattern";
                    return false;
                }
                cp = cp << 6 | (p[i + k] & 0x3F);
            }
            static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
            if (cp < kLeast[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                m_ErrorColumn = m_Text.size();
                m_Error = "invalid UTF-8 in the pattern";
                return false;
            }
            m_Text.push_back(cp);
            i += 1 + extra;
        }
        return true;
    }

    bool AtEnd() const { return m_Pos >= m_Text.size(); }
    uint32_t Peek(size_t ahead = 0) const { return m_Pos + ahead < m_Text.size() ? m_Text[m_Pos + ahead] : 0xFFFFFFFF; }

    std::unique_ptr<Node> Refuse(const std::string &why, size_t column)
    {
        if (m_Error.empty()) {
            m_Error = why;
            m_ErrorColumn = column;
        }
        return nullptr;
    }
    std::unique_ptr<Node> Refuse(const std::string &why) { return Refuse(why, m_Pos); }

    std::unique_ptr<Node> ParseAlt(Flags flags, int depth)
    {
        if (depth > 200) {
            return Refuse("groups nested too deeply");
        }
        auto alt = std::make_unique<Node>();
        alt->K = Node::Alt;
        for (;;) {
            auto cat = ParseCat(flags, depth);
            if (!cat) {
                return nullptr;
            }
            alt->Kids.push_back(std::move(cat));
            if (Peek() != '|') {
                break;
            }
            ++m_Pos;
        }
        if (alt->Kids.size() == 1) {
            return std::move(alt->Kids[0]);
        }
        return alt;
    }

    std::unique_ptr<Node> ParseCat(Flags &flags, int depth)
    {
        auto cat = std::make_unique<Node>();
        cat->K = Node::Cat;
        while (!AtEnd() && Peek() != '|' && Peek() != ')') {
            const size_t start = m_Pos;
            bool flagsOnly = false;
            auto atom = ParseAtom(flags, depth, &flagsOnly);
            if (!m_Error.empty()) {
                return nullptr;
            }
            if (flagsOnly) {
                if (IsQuantifier()) {
                    return Refuse("missing argument to repetition operator");
                }
                continue;
            }
            m_Ungreedy = flags.Ungreedy;
            atom = ParseQuantifiers(std::move(atom), start);
            if (!atom) {
                return nullptr;
            }
            cat->Kids.push_back(std::move(atom));
        }
        return cat;
    }

    bool IsQuantifier()
    {
        uint32_t c = Peek();
        if (c == '*' || c == '+' || c == '?') {
            return true;
        }
        uint32_t lo = 0, hi = 0;
        size_t len = 0;
        return c == '{' && Counted(&lo, &hi, &len);
    }

    // {m}, {m,}, {m,n} at the current position; false leaves '{' a literal.
    bool Counted(uint32_t *lo, uint32_t *hi, size_t *len)
    {
        size_t i = m_Pos + 1;
        auto number = [&](uint32_t *v) {
            size_t first = i;
            uint64_t n = 0;
            while (i < m_Text.size() && m_Text[i] >= '0' && m_Text[i] <= '9') {
                n = std::min<uint64_t>(n * 10 + (m_Text[i] - '0'), 100000);
                ++i;
            }
            *v = static_cast<uint32_t>(n);
            return i > first;
        };
        if (!number(lo)) {
            return false;
        }
        *hi = *lo;
        if (i < m_Text.size() && m_Text[i] == ',') {
            ++i;
            if (!number(hi)) {
                *hi = UINT32_MAX;
            }
        }
        if (i >= m_Text.size() || m_Text[i] != '}') {
            return false;
        }
        *len = i + 1 - m_Pos;
        return true;
    }

    std::unique_ptr<Node> ParseQuantifiers(std::unique_ptr<Node> atom, size_t start)
    {
        bool quantified = false;
        while (!AtEnd()) {
            uint32_t c = Peek();
            uint32_t lo = 0, hi = 0;
            size_t len = 1;
            if (c == '*') {
                lo = 0, hi = UINT32_MAX;
            } else if (c == '+') {
                lo = 1, hi = UINT32_MAX;
            } else if (c == '?') {
                lo = 0, hi = 1;
            } else if (c == '{' && Counted(&lo, &hi, &len)) {
                if (lo > kMaxRepeat || (hi != UINT32_MAX && hi > kMaxRepeat)) {
                    return Refuse("bad repetition count (above 1000)");
                }
                if (hi < lo) {
                    return Refuse("bad repetition count (maximum below minimum)");
                }
            } else {
                break;
            }
            if (quantified) {
                return Refuse("bad repetition operator (repeated repetition)");
            }
            if (atom->K == Node::Begin || atom->K == Node::End) {
                return Refuse("repetition of an anchor", start);
            }
            quantified = true;
            m_Pos += len;
            bool lazy = m_Ungreedy;
            if (Peek() == '?') {
                ++m_Pos;
                lazy = !lazy;
            }
            auto r = std::make_unique<Node>();
            r->K = Node::Repeat;
            r->Min = lo;
            r->Max = hi;
            r->Lazy = lazy;
            r->Kids.push_back(std::move(atom));
            atom = std::move(r);
        }
        return atom;
    }

    std::unique_ptr<Node> Chars(Ranges set, const Flags &flags)
    {
        auto n = std::make_unique<Node>();
        n->K = Node::Chars;
        set = Normalise(std::move(set));
        n->Set = flags.FoldCase ? FoldAscii(set) : set;
        return n;
    }

    bool CheckUnit(uint32_t cp, size_t column)
    {
        if (m_Alphabet == RegexAlphabet::Bytes && cp > 0xFF) {
            Refuse("character above 0xFF in a byte pattern", column);
            return false;
        }
        if (cp > 0x10FFFF) {
            Refuse("character above 0x10FFFF", column);
            return false;
        }
        return true;
    }

    static Ranges Perl(uint32_t c)
    {
        switch (c) {
        case 'd':
            return {{'0', '9'}};
        case 'w':
            return {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
        default: // 's'
            return {{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}};
        }
    }

    // One escape after '\'; in a class, class escapes only. Sets *set for
    // \d \w \s and their negations, else *cp.
    bool Escape(bool inClass, uint32_t *cp, Ranges *set, bool *isSet, bool *anchor)
    {
        const size_t column = m_Pos - 1;
        if (AtEnd()) {
            Refuse("trailing backslash", column);
            return false;
        }
        uint32_t c = m_Text[m_Pos++];
        *isSet = false;
        *anchor = false;
        switch (c) {
        case 'a':
            *cp = 7;
            return true;
        case 'f':
            *cp = '\f';
            return true;
        case 't':
            *cp = '\t';
            return true;
        case 'n':
            *cp = '\n';
            return true;
        case 'r':
            *cp = '\r';
            return true;
        case 'v':
            *cp = '\v';
            return true;
        case 'd':
        case 'w':
        case 's':
            *set = Perl(c), *isSet = true;
            return true;
        case 'D':
        case 'W':
        case 'S':
            *set = Complement(Perl(c + 32), AlphabetTop(m_Alphabet)), *isSet = true;
            return true;
        case 'A':
        case 'z':
            if (inClass) {
                break;
            }
            *anchor = true;
            *cp = c == 'A' ? '^' : '$';
            return true;
        case 'x': {
            uint64_t v = 0;
            if (Peek() == '{') {
                ++m_Pos;
                size_t digits = 0;
                while (!AtEnd() && isxdigit(static_cast<int>(Peek())) && Peek() < 0x80) {
                    v = std::min<uint64_t>(v * 16 + HexValue(m_Text[m_Pos++]), 0x7FFFFFFF);
                    ++digits;
                }
                if (digits == 0 || Peek() != '}') {
                    Refuse("bad \\x escape", column);
                    return false;
                }
                ++m_Pos;
            } else {
                for (int k = 0; k < 2; ++k) {
                    if (AtEnd() || Peek() >= 0x80 || !isxdigit(static_cast<int>(Peek()))) {
                        Refuse("bad \\x escape", column);
                        return false;
                    }
                    v = v * 16 + HexValue(m_Text[m_Pos++]);
                }
            }
            *cp = static_cast<uint32_t>(v);
            return CheckUnit(*cp, column);
        }
        default:
            break;
        }
        if (c >= '1' && c <= '9') {
            Refuse("back-reference refused", column);
            return false;
        }
        if (c == 'b' || c == 'B') {
            Refuse("word boundary refused", column);
            return false;
        }
        if (c < 0x80 && !isalnum(static_cast<int>(c)) && c != '_') {
            *cp = c; // escaped punctuation stands for itself
            return true;
        }
        Refuse(std::string("escape \\") + (c < 0x80 ? std::string(1, static_cast<char>(c)) : "?") + " refused", column);
        return false;
    }

    static uint32_t HexValue(uint32_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

    bool Posix(Ranges *set)
    {
        static const std::map<std::string, Ranges> kNames = {
            {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
            {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
            {"ascii", {{0, 0x7F}}},
            {"blank", {{'\t', '\t'}, {' ', ' '}}},
            {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
            {"digit", {{'0', '9'}}},
            {"graph", {{'!', '~'}}},
            {"lower", {{'a', 'z'}}},
            {"print", {{' ', '~'}}},
            {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
            {"space", {{'\t', '\r'}, {' ', ' '}}},
            {"upper", {{'A', 'Z'}}},
            {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
            {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
        };
        // At "[:" already.
        size_t i = m_Pos + 2;
        bool negate = i < m_Text.size() && m_Text[i] == '^';
        if (negate) {
            ++i;
        }
        std::string name;
        while (i + 1 < m_Text.size() && !(m_Text[i] == ':' && m_Text[i + 1] == ']') && m_Text[i] < 0x80) {
            name += static_cast<char>(m_Text[i++]);
        }
        if (i + 1 >= m_Text.size() || m_Text[i] != ':') {
            return false;
        }
        auto it = kNames.find(name);
        if (it == kNames.end()) {
            Refuse("unknown POSIX class [:" + name + ":]");
            return true;
        }
        *set = negate ? Complement(it->second, AlphabetTop(m_Alphabet)) : it->second;
        m_Pos = i + 2;
        return true;
    }

    std::unique_ptr<Node> ParseClass(const Flags &flags)
    {
        const size_t open = m_Pos++;
        bool negate = false;
        if (Peek() == '^') {
            negate = true;
            ++m_Pos;
        }
        Ranges set;
        bool first = true;
        for (;;) {
            if (AtEnd()) {
                return Refuse("missing closing ]", open);
            }
            if (Peek() == ']' && !first) {
                ++m_Pos;
                break;
            }
            first = false;
            if (Peek() == '[' && Peek(1) == ':') {
                Ranges posix;
                if (Posix(&posix)) {
                    if (!m_Error.empty()) {
                        return nullptr;
                    }
                    set.insert(set.end(), posix.begin(), posix.end());
                    continue;
                }
            }
            uint32_t lo = 0;
            if (!ClassChar(&lo, &set)) {
                if (!m_Error.empty()) {
                    return nullptr;
                }
                continue; // a set escape
            }
            uint32_t hi = lo;
            if (Peek() == '-' && Peek(1) != ']' && Peek(1) != 0xFFFFFFFF) {
                const size_t dash = m_Pos++;
                Ranges sub;
                if (!ClassChar(&hi, &sub)) {
                    return Refuse("bad character class range", dash);
                }
                if (hi < lo) {
                    return Refuse("bad character class range", dash);
                }
            }
            set.push_back({lo, hi});
        }
        set = Normalise(set);
        if (flags.FoldCase) {
            set = FoldAscii(set);
        }
        if (negate) {
            set = Complement(set, AlphabetTop(m_Alphabet));
        }
        Flags plain; // folding is done
        return Chars(set, plain);
    }

    // One class member: true with *cp, or false after adding a set escape
    // to *set (or on a refusal).
    bool ClassChar(uint32_t *cp, Ranges *set)
    {
        const size_t column = m_Pos;
        uint32_t c = m_Text[m_Pos++];
        if (c != '\\') {
            *cp = c;
            return CheckUnit(c, column);
        }
        Ranges escaped;
        bool isSet = false, anchor = false;
        if (!Escape(true, cp, &escaped, &isSet, &anchor)) {
            return false;
        }
        if (isSet) {
            set->insert(set->end(), escaped.begin(), escaped.end());
            return false;
        }
        return true;
    }

    std::unique_ptr<Node> ParseGroup(Flags &flags, int depth, bool *flagsOnly)
    {
        const size_t open = m_Pos++;
        Flags inner = flags;
        bool capturing = true;
        if (Peek() == '?') {
            ++m_Pos;
            uint32_t c = Peek();
            if (c == '=' || c == '!') {
                return Refuse("look-ahead refused", open);
            }
            if (c == '<' && (Peek(1) == '=' || Peek(1) == '!')) {
                return Refuse("look-behind refused", open);
            }
            if (c == 'P' || c == '<') {
                // Named capture: (?P<name>...) or (?<name>...).
                if (c == 'P') {
                    ++m_Pos;
                }
                if (Peek() != '<') {
                    return Refuse("bad named group", open);
                }
                while (!AtEnd() && Peek() != '>') {
                    uint32_t n = Peek();
                    if (!(n == '<' || n == '_' || (n < 0x80 && isalnum(static_cast<int>(n))))) {
                        return Refuse("bad group name", m_Pos);
                    }
                    ++m_Pos;
                }
                if (AtEnd() || m_Pos - open < 4 + (c == 'P' ? 1u : 0u)) {
                    return Refuse("bad named group", open);
                }
                ++m_Pos;
            } else {
                bool negated = false;
                bool any = false;
                Flags set = flags;
                for (;;) {
                    if (AtEnd()) {
                        return Refuse("missing closing )", open);
                    }
                    c = m_Text[m_Pos++];
                    if (c == 'i') {
                        set.FoldCase = !negated;
                    } else if (c == 's') {
                        set.DotNewline = !negated;
                    } else if (c == 'U') {
                        set.Ungreedy = !negated;
                    } else if (c == '-' && !negated) {
                        negated = true;
                        continue;
                    } else if (c == ')' || c == ':') {
                        const bool plainGroup = c == ':' && !any && !negated;
                        if (!plainGroup && (!any || (negated && m_Text[m_Pos - 2] == '-'))) {
                            return Refuse("bad flags group", open);
                        }
                        break;
                    } else if (c == 'm') {
                        return Refuse("multi-line mode refused", m_Pos - 1);
                    } else {
                        return Refuse("bad flags group", m_Pos - 1);
                    }
                    any = true;
                }
                if (c == ')') {
                    flags = set;
                    *flagsOnly = true;
                    return nullptr;
                }
                inner = set;
                capturing = false;
            }
        }
        const uint32_t capture = capturing ? ++m_Captures : 0;
        auto body = ParseAlt(inner, depth + 1);
        if (!body) {
            return nullptr;
        }
        if (Peek() != ')') {
            return Refuse("missing closing )", open);
        }
        ++m_Pos;
        if (!capturing) {
            return body;
        }
        auto group = std::make_unique<Node>();
        group->K = Node::Group;
        group->Capture = capture;
        group->Kids.push_back(std::move(body));
        return group;
    }

    std::unique_ptr<Node> ParseAtom(Flags &flags, int depth, bool *flagsOnly)
    {
        const size_t column = m_Pos;
        uint32_t c = Peek();
        switch (c) {
        case '(':
            return ParseGroup(flags, depth, flagsOnly);
        case '[':
            return ParseClass(flags);
        case '*':
        case '+':
        case '?':
            return Refuse("missing argument to repetition operator");
        case '.': {
            ++m_Pos;
            Ranges all = {{0, AlphabetTop(m_Alphabet)}};
            Flags plain;
            return Chars(flags.DotNewline ? all : Complement({{'\n', '\n'}}, AlphabetTop(m_Alphabet)), plain);
        }
        case '^':
        case '$': {
            ++m_Pos;
            auto n = std::make_unique<Node>();
            n->K = c == '^' ? Node::Begin : Node::End;
            return n;
        }
        case '\\': {
            ++m_Pos;
            if (Peek() == 'Q' || Peek() == 'E' || Peek() == 'C' || Peek() == 'p' || Peek() == 'P' || Peek() == 'Z' ||
                Peek() == 'G' || Peek() == 'k') {
                return Refuse("escape refused", column);
            }
            uint32_t cp = 0;
            Ranges set;
            bool isSet = false, anchor = false;
            if (!Escape(false, &cp, &set, &isSet, &anchor)) {
                return nullptr;
            }
            if (anchor) {
                auto n = std::make_unique<Node>();
                n->K = cp == '^' ? Node::Begin : Node::End;
                return n;
            }
            return Chars(isSet ? set : Ranges{{cp, cp}}, flags);
        }
        default:
            ++m_Pos;
            if (!CheckUnit(c, column)) {
                return nullptr;
            }
            return Chars({{c, c}}, flags);
        }
    }

    const std::string &m_Pattern;
    RegexAlphabet m_Alphabet;
    std::vector<uint32_t> m_Text;
    size_t m_Pos = 0;
    std::string m_Error;
    size_t m_ErrorColumn = 0;
    uint32_t m_Captures = 0;
    bool m_Ungreedy = false;
};

// Thompson NFA: epsilon moves, moves that hold only at the start or the end
// of the input, and unit-range moves.
struct NfaEdge {
    uint32_t Low;
    uint32_t High;
    int To;
};

struct NfaState {
    std::vector<int> Eps;
    std::vector<int> AtBegin;
    std::vector<int> AtEnd;
    std::vector<NfaEdge> Edges;
    int Accept = -1; // pattern index
    int Owner = -1;  // pattern index; -1 for the shared search loop
};

// Reversed, it builds the automaton of the reversed input: a sequence
// from its last part to its first, surrogate pairs low unit first, and `^`
// and `$` trading places.
class NfaBuilder {
public:
    NfaBuilder(RegexAlphabet alphabet, bool reversed, size_t limit = kMaxNfaStates)
        : m_Alphabet(alphabet), m_Reversed(reversed), m_Limit(limit)
    {
    }

    std::vector<NfaState> States;

    int Add(int owner)
    {
        States.emplace_back();
        States.back().Owner = owner;
        return static_cast<int>(States.size() - 1);
    }

    bool Build(const Node &n, int from, int to, int owner)
    {
        if (States.size() > m_Limit) {
            return false;
        }
        switch (n.K) {
        case Node::Empty:
            States[from].Eps.push_back(to);
            return true;
        case Node::Begin:
            (m_Reversed ? States[from].AtEnd : States[from].AtBegin).push_back(to);
            return true;
        case Node::End:
            (m_Reversed ? States[from].AtBegin : States[from].AtEnd).push_back(to);
            return true;
        case Node::Chars:
            AddUnits(from, to, n.Set, owner);
            return true;
        case Node::Group:
            return Build(*n.Kids[0], from, to, owner);
        case Node::Cat: {
            int at = from;
            for (size_t k = 0; k < n.Kids.size(); ++k) {
                int next = k + 1 == n.Kids.size() ? to : Add(owner);
                const Node &kid = *n.Kids[m_Reversed ? n.Kids.size() - 1 - k : k];
                if (!Build(kid, at, next, owner)) {
                    return false;
                }
                at = next;
            }
            if (n.Kids.empty()) {
                States[from].Eps.push_back(to);
            }
            return true;
        }
        case Node::Alt:
            for (const auto &kid : n.Kids) {
                int s = Add(owner);
                int e = Add(owner);
                States[from].Eps.push_back(s);
                States[e].Eps.push_back(to);
                if (!Build(*kid, s, e, owner)) {
                    return false;
                }
            }
            return true;
        case Node::Repeat: {
            const Node &body = *n.Kids[0];
            int at = from;
            for (uint32_t k = 0; k < n.Min; ++k) {
                int next = Add(owner);
                if (!Build(body, at, next, owner)) {
                    return false;
                }
                at = next;
            }
            if (n.Max == UINT32_MAX) {
                // A loop through a fresh pair, so no move leaves `to` backwards.
                int loop = Add(owner);
                int back = Add(owner);
                States[at].Eps.push_back(loop);
                States[loop].Eps.push_back(to);
                if (!Build(body, loop, back, owner)) {
                    return false;
                }
                States[back].Eps.push_back(loop);
                return true;
            }
            for (uint32_t k = n.Min; k < n.Max; ++k) {
                States[at].Eps.push_back(to);
                int next = Add(owner);
                if (!Build(body, at, next, owner)) {
                    return false;
                }
                at = next;
            }
            States[at].Eps.push_back(to);
            return true;
        }
        }
        return true;
    }

    // Code-point ranges as moves of the alphabet: UTF-16 units take
    // astral characters as surrogate pairs and never a lone surrogate.
    void AddUnits(int from, int to, const Ranges &set, int owner)
    {
        for (const auto &r : set) {
            if (m_Alphabet != RegexAlphabet::Utf16Units) {
                States[from].Edges.push_back({r.first, r.second, to});
                continue;
            }
            Ranges bmp = {{r.first, std::min<uint32_t>(r.second, 0xFFFF)}};
            if (r.first <= 0xFFFF) {
                Ranges cut;
                for (const auto &b : bmp) {
                    if (b.first < 0xD800) {
                        cut.push_back({b.first, std::min<uint32_t>(b.second, 0xD7FF)});
                    }
                    if (b.second > 0xDFFF) {
                        cut.push_back({std::max<uint32_t>(b.first, 0xE000), b.second});
                    }
                }
                for (const auto &b : cut) {
                    States[from].Edges.push_back({b.first, b.second, to});
                }
            }
            if (r.second < 0x10000) {
                continue;
            }
            uint32_t lo = std::max<uint32_t>(r.first, 0x10000) - 0x10000;
            uint32_t hi = r.second - 0x10000;
            uint32_t hlo = 0xD800 + (lo >> 10), hhi = 0xD800 + (hi >> 10);
            uint32_t llo = 0xDC00 + (lo & 0x3FF), lhi = 0xDC00 + (hi & 0x3FF);
            auto pair = [&](uint32_t h1, uint32_t h2, uint32_t l1, uint32_t l2) {
                int mid = Add(owner);
                if (m_Reversed) {
                    States[from].Edges.push_back({l1, l2, mid});
                    States[mid].Edges.push_back({h1, h2, to});
                } else {
                    States[from].Edges.push_back({h1, h2, mid});
                    States[mid].Edges.push_back({l1, l2, to});
                }
            };
            if (hlo == hhi) {
                pair(hlo, hlo, llo, lhi);
                continue;
            }
            uint32_t first = hlo, last = hhi;
            if (llo != 0xDC00) {
                pair(hlo, hlo, llo, 0xDFFF);
                ++first;
            }
            if (lhi != 0xDFFF) {
                --last;
            }
            if (first <= last) {
                pair(first, last, 0xDC00, 0xDFFF);
            }
            if (lhi != 0xDFFF) {
                pair(hhi, hhi, 0xDC00, lhi);
            }
        }
    }

private:
    RegexAlphabet m_Alphabet;
    bool m_Reversed;
    size_t m_Limit;
};

struct VectorHash {
    size_t operator()(const std::vector<int> &v) const
    {
        uint64_t h = 1469598103934665603ull;
        for (int x : v) {
            h = (h ^ static_cast<uint32_t>(x)) * 1099511628211ull;
        }
        return static_cast<size_t>(h);
    }
};

// Hopcroft's refinement of a complete automaton (dead state included):
// block of every state; blocks of equal Output that no class tells apart.
std::vector<int> Hopcroft(const std::vector<std::vector<int32_t>> &next, const std::vector<uint64_t> &output,
                          uint32_t classes, int *blockCount)
{
    const int n = static_cast<int>(next.size());
    // Inverse moves per class, as compressed rows.
    std::vector<std::vector<int>> invStart(classes, std::vector<int>(n + 1, 0));
    std::vector<std::vector<int>> invList(classes, std::vector<int>(n));
    for (uint32_t c = 0; c < classes; ++c) {
        for (int s = 0; s < n; ++s) {
            ++invStart[c][next[s][c] + 1];
        }
        for (int t = 0; t < n; ++t) {
            invStart[c][t + 1] += invStart[c][t];
        }
        std::vector<int> fill(invStart[c].begin(), invStart[c].end() - 1);
        for (int s = 0; s < n; ++s) {
            invList[c][fill[next[s][c]]++] = s;
        }
    }
    // Partition: elements in blocks, each block a range of `elems`.
    std::vector<int> elems(n), pos(n), blockOf(n);
    std::vector<int> bStart, bEnd, bMarked;
    {
        std::map<uint64_t, std::vector<int>> byOutput;
        for (int s = 0; s < n; ++s) {
            byOutput[output[s]].push_back(s);
        }
        int i = 0;
        for (auto &[value, members] : byOutput) {
            (void)value;
            bStart.push_back(i);
            for (int s : members) {
                elems[i] = s;
                pos[s] = i++;
                blockOf[s] = static_cast<int>(bStart.size() - 1);
            }
            bEnd.push_back(i);
            bMarked.push_back(0);
        }
    }
    std::vector<char> inWork(bStart.size(), 1);
    std::deque<int> work;
    for (size_t b = 0; b < bStart.size(); ++b) {
        work.push_back(static_cast<int>(b));
    }
    std::vector<int> touched;
    std::vector<int> splitter;
    while (!work.empty()) {
        int a = work.front();
        work.pop_front();
        inWork[a] = 0;
        splitter.assign(elems.begin() + bStart[a], elems.begin() + bEnd[a]);
        for (uint32_t c = 0; c < classes; ++c) {
            touched.clear();
            for (int t : splitter) {
                for (int k = invStart[c][t]; k < invStart[c][t + 1]; ++k) {
                    int s = invList[c][k];
                    int b = blockOf[s];
                    int at = bStart[b] + bMarked[b];
                    if (pos[s] < at) {
                        continue; // marked already
                    }
                    if (bMarked[b] == 0) {
                        touched.push_back(b);
                    }
                    int other = elems[at];
                    std::swap(elems[pos[s]], elems[at]);
                    pos[other] = pos[s];
                    pos[s] = at;
                    ++bMarked[b];
                }
            }
            for (int b : touched) {
                int marked = bMarked[b];
                bMarked[b] = 0;
                if (marked == bEnd[b] - bStart[b]) {
                    continue;
                }
                int nb = static_cast<int>(bStart.size());
                bStart.push_back(bStart[b]);
                bEnd.push_back(bStart[b] + marked);
                bMarked.push_back(0);
                bStart[b] += marked;
                for (int i = bStart[nb]; i < bEnd[nb]; ++i) {
                    blockOf[elems[i]] = nb;
                }
                inWork.push_back(0);
                if (inWork[b]) {
                    work.push_back(nb);
                    inWork[nb] = 1;
                } else {
                    int smaller = (bEnd[nb] - bStart[nb]) < (bEnd[b] - bStart[b]) ? nb : b;
                    work.push_back(smaller);
                    inWork[smaller] = 1;
                }
            }
        }
    }
    *blockCount = static_cast<int>(bStart.size());
    return blockOf;
}

// The header, the unit ranges and the replacement map of an automaton of
// the alphabet: units below 256 through the map, the rest as ranges of one
// class each.
bool WriteUnitRanges(const std::vector<RegexUnitRange> &ranges, RegexAlphabet alphabet, uint16_t version, DfaSource *s,
                     std::string *error)
{
    s->Kind = DfaSourceKind::Automaton;
    s->Version = version;
    s->Flags = alphabet == RegexAlphabet::Bytes ? 0x0080 : (alphabet == RegexAlphabet::CodePoints ? 0x0040 : 0);
    s->ReplacementMap.assign(256, 0);
    std::vector<DfaSourceRange> high;
    for (const RegexUnitRange &r : ranges) {
        for (uint32_t u = r.Low; u <= std::min<uint32_t>(r.High, 255); ++u) {
            s->ReplacementMap[u] = r.Class;
        }
        if (r.High >= 256) {
            const uint32_t low = std::max<uint32_t>(r.Low, 256);
            // 6-byte nodes: a High of 0 runs to the top of the 16-bit space.
            const uint32_t end = r.High + 1;
            const uint32_t stored = (alphabet != RegexAlphabet::CodePoints && end == 0x10000) ? 0 : end;
            high.push_back({low, stored, static_cast<uint16_t>(0xFF00 | r.Class)});
        }
    }
    s->Ranges.push_back({0, 256, 0});
    s->Ranges.insert(s->Ranges.end(), high.begin(), high.end());
    if (s->Ranges.size() > 0xFFFF) {
        *error = "too many unit ranges";
        return false;
    }
    return true;
}

} // namespace

uint8_t RegexDfa::ClassOf(uint32_t unit) const
{
    auto it = std::upper_bound(Ranges.begin(), Ranges.end(), unit,
                               [](uint32_t u, const RegexUnitRange &r) { return u < r.Low; });
    if (it == Ranges.begin()) {
        return 0;
    }
    --it;
    return unit <= it->High ? it->Class : 0;
}

uint64_t RegexDfa::Run(const std::vector<uint32_t> &units) const
{
    int32_t s = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        s = Next[s][ClassOf(units[Backward ? units.size() - 1 - i : i])];
        if (s < 0) {
            return 0;
        }
    }
    return Output[s];
}

bool CheckRegex(const std::string &pattern, RegexAlphabet alphabet, std::string *error)
{
    Parser parser(pattern, alphabet);
    return parser.Parse(error) != nullptr;
}

namespace {

// Each pattern's NFA behind the search loop, which moves on every unit and
// starts every pattern anew.
bool AddPatterns(const std::vector<std::string> &patterns, RegexAlphabet alphabet, int search, NfaBuilder *nfa,
                 std::string *error)
{
    nfa->States[search].Edges.push_back({0, UnitTop(alphabet), search});
    for (size_t k = 0; k < patterns.size(); ++k) {
        Parser parser(patterns[k], alphabet);
        std::unique_ptr<Node> root = parser.Parse(error);
        if (!root) {
            return false;
        }
        const int owner = static_cast<int>(k);
        const int start = nfa->Add(owner);
        const int accept = nfa->Add(owner);
        nfa->States[accept].Accept = owner;
        nfa->States[search].Eps.push_back(start);
        if (!nfa->Build(*root, start, accept, owner)) {
            *error = "\"" + patterns[k] + "\": pattern too large";
            return false;
        }
    }
    return true;
}

// The alphabet cut where any move starts or ends; pieces covered by the
// same moves form one class of the subset construction.
struct AlphabetSplit {
    std::vector<uint32_t> Cuts;       // piece p is [Cuts[p], Cuts[p + 1])
    std::vector<uint32_t> PieceClass; // by piece
    uint32_t PreClasses = 0;
    std::vector<std::vector<std::vector<uint32_t>>> EdgeClasses; // by state and edge
};

template <typename State>
AlphabetSplit SplitAlphabet(const std::vector<State> &states, uint32_t top)
{
    AlphabetSplit split;
    std::vector<uint32_t> &cuts = split.Cuts;
    cuts = {0, top + 1};
    for (const State &s : states) {
        for (const NfaEdge &e : s.Edges) {
            cuts.push_back(e.Low);
            cuts.push_back(e.High + 1);
        }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    const size_t pieces = cuts.size() - 1;
    std::vector<std::vector<int>> cover(pieces); // edge ids per piece
    std::vector<std::pair<int, int>> edgeIds;    // (state, edge)
    for (size_t s = 0; s < states.size(); ++s) {
        for (size_t e = 0; e < states[s].Edges.size(); ++e) {
            const NfaEdge &edge = states[s].Edges[e];
            size_t first = std::lower_bound(cuts.begin(), cuts.end(), edge.Low) - cuts.begin();
            size_t last = std::lower_bound(cuts.begin(), cuts.end(), edge.High + 1) - cuts.begin();
            const int id = static_cast<int>(edgeIds.size());
            edgeIds.push_back({static_cast<int>(s), static_cast<int>(e)});
            for (size_t p = first; p < last; ++p) {
                cover[p].push_back(id);
            }
        }
    }
    std::map<std::vector<int>, uint32_t> signature;
    split.PieceClass.resize(pieces);
    for (size_t p = 0; p < pieces; ++p) {
        auto it = signature.emplace(cover[p], static_cast<uint32_t>(signature.size())).first;
        split.PieceClass[p] = it->second;
    }
    split.PreClasses = static_cast<uint32_t>(signature.size());
    split.EdgeClasses.resize(states.size());
    for (size_t s = 0; s < states.size(); ++s) {
        split.EdgeClasses[s].resize(states[s].Edges.size());
    }
    for (size_t p = 0; p < pieces; ++p) {
        for (int id : cover[p]) {
            auto &list = split.EdgeClasses[edgeIds[id].first][edgeIds[id].second];
            if (std::find(list.begin(), list.end(), split.PieceClass[p]) == list.end()) {
                list.push_back(split.PieceClass[p]);
            }
        }
    }
    return split;
}

// Completes the automaton with the dead state, refines, and numbers the
// blocks from the start's in breadth-first order.
void Minimise(uint32_t preClasses, std::vector<std::vector<int32_t>> *next, std::vector<uint64_t> *output)
{
    const int n = static_cast<int>(next->size());
    std::vector<std::vector<int32_t>> full(*next);
    for (auto &row : full) {
        for (auto &t : row) {
            t = t < 0 ? n : t;
        }
    }
    full.emplace_back(preClasses, n);
    std::vector<uint64_t> out(*output);
    out.push_back(0);
    int blocks = 0;
    std::vector<int> blockOf = Hopcroft(full, out, preClasses, &blocks);
    std::vector<int> representative(blocks, -1);
    for (int s = 0; s <= n; ++s) {
        if (representative[blockOf[s]] < 0) {
            representative[blockOf[s]] = s;
        }
    }
    const int deadBlock = blockOf[n];
    std::vector<int32_t> number(blocks, -1);
    std::vector<int> order;
    if (blockOf[0] != deadBlock) {
        number[blockOf[0]] = 0;
        order.push_back(blockOf[0]);
    }
    for (size_t i = 0; i < order.size(); ++i) {
        for (int32_t t : full[representative[order[i]]]) {
            int b = blockOf[t];
            if (b != deadBlock && number[b] < 0) {
                number[b] = static_cast<int32_t>(order.size());
                order.push_back(b);
            }
        }
    }
    std::vector<std::vector<int32_t>> minNext;
    std::vector<uint64_t> minOut;
    for (int b : order) {
        std::vector<int32_t> row(preClasses);
        for (uint32_t c = 0; c < preClasses; ++c) {
            row[c] = number[blockOf[full[representative[b]][c]]];
        }
        minNext.push_back(std::move(row));
        minOut.push_back(out[representative[b]]);
    }
    *next = std::move(minNext);
    *output = std::move(minOut);
}

// Final classes: pre-classes whose columns agree in every state are one;
// numbered by their first unit so unit 0 is in class 0. Fills the DFA's
// ranges, class count and transitions.
bool NumberFinalClasses(const AlphabetSplit &split, const std::vector<std::vector<int32_t>> &next, RegexDfa *dfa,
                        std::string *error)
{
    const std::vector<uint32_t> &cuts = split.Cuts;
    const size_t pieces = cuts.size() - 1;
    const uint32_t preClasses = split.PreClasses;
    std::map<std::vector<int32_t>, uint32_t> columns;
    std::vector<uint32_t> preFinal(preClasses);
    for (uint32_t c = 0; c < preClasses; ++c) {
        std::vector<int32_t> column(next.size());
        for (size_t s = 0; s < next.size(); ++s) {
            column[s] = next[s][c];
        }
        preFinal[c] = columns.emplace(std::move(column), static_cast<uint32_t>(columns.size())).first->second;
    }
    std::vector<uint32_t> numbered(columns.size(), UINT32_MAX);
    uint32_t count = 0;
    dfa->Ranges.clear();
    for (size_t p = 0; p < pieces; ++p) {
        uint32_t &f = numbered[preFinal[split.PieceClass[p]]];
        if (f == UINT32_MAX) {
            f = count++;
        }
        if (count > 256) {
            *error = "the automaton needs more than 256 symbol classes";
            return false;
        }
        const uint8_t cls = static_cast<uint8_t>(f);
        if (!dfa->Ranges.empty() && dfa->Ranges.back().Class == cls) {
            dfa->Ranges.back().High = cuts[p + 1] - 1;
        } else {
            dfa->Ranges.push_back({cuts[p], cuts[p + 1] - 1, cls});
        }
    }
    dfa->ClassCount = count;
    dfa->Next.assign(next.size(), std::vector<int32_t>(count, -1));
    for (size_t s = 0; s < next.size(); ++s) {
        for (uint32_t c = 0; c < preClasses; ++c) {
            dfa->Next[s][numbered[preFinal[c]]] = next[s][c];
        }
    }
    return true;
}

// The states a set reaches without a unit: by the empty moves, and by the
// anchors' moves where `^` (begin) or `$` (end) holds.
class Closure {
public:
    explicit Closure(const std::vector<NfaState> &states) : m_States(states), m_Seen(states.size(), 0) {}
    std::vector<int> operator()(std::vector<int> set, bool begin, bool end)
    {
        m_Stack = set;
        for (int s : set) {
            m_Seen[s] = 1;
        }
        while (!m_Stack.empty()) {
            int s = m_Stack.back();
            m_Stack.pop_back();
            auto follow = [&](const std::vector<int> &to) {
                for (int t : to) {
                    if (!m_Seen[t]) {
                        m_Seen[t] = 1;
                        set.push_back(t);
                        m_Stack.push_back(t);
                    }
                }
            };
            follow(m_States[s].Eps);
            if (begin) {
                follow(m_States[s].AtBegin);
            }
            if (end) {
                follow(m_States[s].AtEnd);
            }
        }
        for (int s : set) {
            m_Seen[s] = 0;
        }
        return set;
    }

private:
    const std::vector<NfaState> &m_States;
    std::vector<char> m_Seen;
    std::vector<int> m_Stack;
};

// A subset state: the NFA states still alive (those of patterns that
// matched already are dropped), the patterns matched so far, and whether it
// is the start (where `^` holds).
struct SubsetKey {
    std::vector<int> Set;
    uint64_t Matched;
    bool Start;
    bool operator==(const SubsetKey &o) const { return Matched == o.Matched && Start == o.Start && Set == o.Set; }
};
struct SubsetKeyHash {
    size_t operator()(const SubsetKey &k) const
    {
        return VectorHash()(k.Set) ^ static_cast<size_t>(k.Matched * 0x9E3779B97F4A7C15ull) ^ (k.Start ? 1 : 0);
    }
};

// The targets of a set's moves, by pre-class.
void CollectMoves(const std::vector<NfaState> &states,
                  const std::vector<std::vector<std::vector<uint32_t>>> &edgeClasses, const std::vector<int> &set,
                  std::vector<std::vector<int>> *moves)
{
    for (auto &m : *moves) {
        m.clear();
    }
    for (int s : set) {
        for (size_t e = 0; e < states[s].Edges.size(); ++e) {
            for (uint32_t c : edgeClasses[s][e]) {
                (*moves)[c].push_back(states[s].Edges[e].To);
            }
        }
    }
}

} // namespace

bool CompileRegexDfa(const std::vector<std::string> &patterns, const RegexCompileOptions &options, RegexDfa *dfa,
                     std::string *error)
{
    const RegexAlphabet alphabet = options.Alphabet;
    const uint32_t top = UnitTop(alphabet);
    if (patterns.empty()) {
        *error = "no patterns";
        return false;
    }
    if (!options.AnyMatch && patterns.size() > 64) {
        *error = "more than 64 patterns need the any-match value";
        return false;
    }
    NfaBuilder nfa(alphabet, options.Backward, options.NfaLimit != 0 ? options.NfaLimit : kMaxNfaStates);
    const int search = nfa.Add(-1);
    if (!AddPatterns(patterns, alphabet, search, &nfa, error)) {
        return false;
    }
    std::vector<NfaState> &states = nfa.States;
    auto bitOf = [&](int pattern) { return options.AnyMatch ? 1ull : 1ull << pattern; };

    const AlphabetSplit split = SplitAlphabet(states, top);
    const uint32_t preClasses = split.PreClasses;
    const std::vector<std::vector<std::vector<uint32_t>>> &edgeClasses = split.EdgeClasses;

    Closure closure(states);
    using Key = SubsetKey;
    std::unordered_map<Key, int32_t, SubsetKeyHash> ids;
    std::vector<Key> keys;
    std::vector<std::vector<int32_t>> next;
    std::vector<uint64_t> output;
    const uint64_t all = options.AnyMatch ? 1ull : (patterns.size() == 64 ? ~0ull : (1ull << patterns.size()) - 1);

    // The search loop's closure is part of every state (the loop never
    // dies), so keys leave it out and its moves are worked out once.
    std::vector<char> inSearch(states.size(), 0);
    const std::vector<int> searchClosure = closure({search}, false, false);
    uint64_t searchMatched = 0, searchAtEnd = 0;
    for (int s : searchClosure) {
        inSearch[s] = 1;
        if (states[s].Accept >= 0) {
            searchMatched |= bitOf(states[s].Accept);
        }
    }
    for (int s : closure(searchClosure, false, true)) {
        if (states[s].Accept >= 0) {
            searchAtEnd |= bitOf(states[s].Accept);
        }
    }
    // Only states that move on units or at the end tell sets apart.
    auto keep = [&](int s) { return !inSearch[s] && (!states[s].Edges.empty() || !states[s].AtEnd.empty()); };

    // `set` closed: settles what matched and finds or adds the state.
    auto intern = [&](const std::vector<int> &set, uint64_t matched, bool start) -> int32_t {
        matched |= searchMatched;
        for (int s : set) {
            if (states[s].Accept >= 0) {
                matched |= bitOf(states[s].Accept);
            }
        }
        std::vector<int> alive;
        if (matched != all) {
            for (int s : set) {
                if (keep(s) && (matched & bitOf(states[s].Owner)) == 0) {
                    alive.push_back(s);
                }
            }
        }
        std::sort(alive.begin(), alive.end());
        alive.erase(std::unique(alive.begin(), alive.end()), alive.end());
        Key key{std::move(alive), matched, start};
        auto it = ids.find(key);
        if (it != ids.end()) {
            return it->second;
        }
        const int32_t id = static_cast<int32_t>(keys.size());
        uint64_t atEnd = matched | (matched != all ? searchAtEnd : 0);
        for (int s : closure(start ? set : key.Set, start, true)) {
            if (states[s].Accept >= 0) {
                atEnd |= bitOf(states[s].Accept);
            }
        }
        ids.emplace(key, id);
        keys.push_back(std::move(key));
        output.push_back(atEnd);
        return id;
    };

    std::vector<std::vector<int>> moves(preClasses);
    auto collect = [&](const std::vector<int> &set) { CollectMoves(states, edgeClasses, set, &moves); };
    collect(searchClosure);
    std::vector<std::vector<int>> fromSearch(preClasses);
    for (uint32_t c = 0; c < preClasses; ++c) {
        for (int s : closure(moves[c], false, false)) {
            if (!inSearch[s]) {
                fromSearch[c].push_back(s);
            }
        }
    }
    intern(closure({search}, true, false), 0, true);
    for (size_t d = 0; d < keys.size(); ++d) {
        if (keys.size() > options.StateLimit) {
            *error = "the automaton needs more than " + std::to_string(options.StateLimit) + " states";
            return false;
        }
        const std::vector<int> set = keys[d].Set;
        const uint64_t matched = keys[d].Matched;
        const bool searching = matched != all;
        collect(set);
        std::vector<int32_t> row(preClasses);
        for (uint32_t c = 0; c < preClasses; ++c) {
            std::sort(moves[c].begin(), moves[c].end());
            moves[c].erase(std::unique(moves[c].begin(), moves[c].end()), moves[c].end());
            std::vector<int> target = closure(moves[c], false, false);
            if (searching) {
                target.insert(target.end(), fromSearch[c].begin(), fromSearch[c].end());
            }
            row[c] = intern(target, matched, false);
        }
        next.push_back(std::move(row));
    }

    if (options.Minimise) {
        Minimise(preClasses, &next, &output);
    }
    if (next.empty()) {
        // Nothing can match: one state that dies on any unit.
        next.push_back(std::vector<int32_t>(preClasses, -1));
        output.push_back(0);
    }

    if (!NumberFinalClasses(split, next, dfa, error)) {
        return false;
    }
    dfa->Alphabet = alphabet;
    dfa->Backward = options.Backward;
    dfa->Output = std::move(output);
    return true;
}

void MinimiseRegexDfa(RegexDfa *dfa)
{
    // Only the classes some unit maps to take part.
    std::vector<char> used(dfa->ClassCount, 0);
    for (const RegexUnitRange &r : dfa->Ranges) {
        used[r.Class] = 1;
    }
    std::vector<uint32_t> kept;
    for (uint32_t c = 0; c < dfa->ClassCount; ++c) {
        if (used[c] != 0) {
            kept.push_back(c);
        }
    }
    const uint32_t classes = static_cast<uint32_t>(kept.size());
    std::vector<std::vector<int32_t>> next(dfa->Next.size(), std::vector<int32_t>(classes));
    for (size_t s = 0; s < dfa->Next.size(); ++s) {
        for (uint32_t k = 0; k < classes; ++k) {
            next[s][k] = dfa->Next[s][kept[k]];
        }
    }
    std::vector<uint64_t> output = dfa->Output;
    Minimise(classes, &next, &output);
    if (next.empty()) {
        next.push_back(std::vector<int32_t>(classes, -1));
        output.push_back(0);
    }
    // Classes whose columns agree are one, numbered by their first unit.
    std::map<std::vector<int32_t>, uint32_t> columns;
    std::vector<uint32_t> merged(classes);
    for (uint32_t k = 0; k < classes; ++k) {
        std::vector<int32_t> column(next.size());
        for (size_t s = 0; s < next.size(); ++s) {
            column[s] = next[s][k];
        }
        merged[k] = columns.emplace(std::move(column), static_cast<uint32_t>(columns.size())).first->second;
    }
    std::vector<uint32_t> keptIndex(dfa->ClassCount, 0);
    for (uint32_t k = 0; k < classes; ++k) {
        keptIndex[kept[k]] = k;
    }
    std::vector<uint32_t> numbered(columns.size(), UINT32_MAX);
    uint32_t count = 0;
    std::vector<RegexUnitRange> ranges;
    for (const RegexUnitRange &r : dfa->Ranges) {
        uint32_t &f = numbered[merged[keptIndex[r.Class]]];
        if (f == UINT32_MAX) {
            f = count++;
        }
        const uint8_t cls = static_cast<uint8_t>(f);
        if (!ranges.empty() && ranges.back().Class == cls && ranges.back().High + 1 == r.Low) {
            ranges.back().High = r.High;
        } else {
            ranges.push_back({r.Low, r.High, cls});
        }
    }
    dfa->Ranges = std::move(ranges);
    dfa->ClassCount = count;
    dfa->Next.assign(next.size(), std::vector<int32_t>(count, -1));
    for (size_t s = 0; s < next.size(); ++s) {
        for (uint32_t k = 0; k < classes; ++k) {
            dfa->Next[s][numbered[merged[k]]] = next[s][k];
        }
    }
    dfa->Output = std::move(output);
}

bool WriteRegexSource(const RegexDfa &dfa, uint16_t version, DfaSource *source, std::string *error)
{
    if (version < 2 || version > 7) {
        *error = "version must be 2 to 7";
        return false;
    }
    if (dfa.Next.size() > RegexMaxStates) {
        *error = "the automaton has " + std::to_string(dfa.Next.size()) + " states, more than " +
                 std::to_string(RegexMaxStates);
        return false;
    }
    DfaSource s;
    if (!WriteUnitRanges(dfa.Ranges, dfa.Alphabet, version, &s, error)) {
        return false;
    }
    if (dfa.Backward) {
        s.Flags |= 0x0001;
    }

    // Edge lists: an accept marker first, then one word per class that does
    // not go where the default word goes (the most common target).
    std::vector<std::vector<DfaSourceEdge>> lists(dfa.Next.size());
    std::map<uint64_t, uint16_t> finals; // match value -> instruction index
    for (size_t st = 0; st < dfa.Next.size(); ++st) {
        auto &list = lists[st];
        const uint64_t value = dfa.Output[st];
        if (value != 0) {
            DfaSourceEdge marker;
            marker.Flags = 0x02;
            if (value <= 0xFFFF) {
                marker.Target = static_cast<uint16_t>(value);
            } else {
                auto it = finals.find(value);
                if (it == finals.end()) {
                    const uint16_t index = static_cast<uint16_t>(s.Instructions.size());
                    for (int w = 1; w <= 3; ++w) {
                        const uint16_t word = static_cast<uint16_t>(value >> (16 * w));
                        if (word != 0) {
                            s.Instructions.push_back({static_cast<uint8_t>(3 + w),
                                                      {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)}});
                        }
                    }
                    s.Instructions.push_back({3, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}});
                    if (s.Instructions.size() >= 0xFFFF) {
                        *error = "too many match values";
                        return false;
                    }
                    it = finals.emplace(value, index).first;
                }
                marker.Flags |= 0x08;
                marker.Target = it->second;
            }
            list.push_back(marker);
        }
        std::map<int32_t, uint32_t> targets;
        for (int32_t t : dfa.Next[st]) {
            ++targets[t];
        }
        int32_t fallback = -1;
        uint32_t best = targets.count(-1) != 0 ? targets[-1] : 0;
        for (const auto &[t, n] : targets) {
            if (t >= 0 && n > best) {
                best = n;
                fallback = t;
            }
        }
        for (uint32_t c = 0; c < dfa.ClassCount; ++c) {
            const int32_t t = dfa.Next[st][c];
            if (t == fallback || (fallback < 0 && t < 0)) {
                continue;
            }
            DfaSourceEdge e;
            e.Class = static_cast<uint8_t>(c);
            e.Target = static_cast<uint16_t>(t); // -1 becomes 0xFFFF, no state
            list.push_back(e);
        }
        if (fallback >= 0) {
            DfaSourceEdge e;
            e.Flags = 0x04;
            e.Target = static_cast<uint16_t>(fallback);
            list.push_back(e);
        }
        if (list.empty()) {
            DfaSourceEdge e;
            e.Target = 0xFFFF;
            list.push_back(e);
        }
        list.back().Flags |= 0x01;
    }
    // Without a redirect a state's number is the index of its first word.
    std::vector<uint32_t> first(lists.size());
    uint64_t words = 0;
    for (size_t st = 0; st < lists.size(); ++st) {
        first[st] = static_cast<uint32_t>(words);
        words += lists[st].size();
    }
    const bool large = words > 0xFFFF;
    if (large && version < 3) {
        *error = "the edge table needs the redirect table of versions 3 to 7";
        return false;
    }
    if (large) {
        s.Flags |= 0x0004;
    }
    for (auto &list : lists) {
        for (DfaSourceEdge &e : list) {
            if ((e.Flags & 0x02) == 0 && e.Target != 0xFFFF && !large) {
                e.Target = static_cast<uint16_t>(first[e.Target]);
            }
        }
    }
    s.States = std::move(lists);
    *source = std::move(s);
    return true;
}

namespace {

bool Assemble(const DfaSource &source, std::vector<uint8_t> *blob, std::string *error, uint8_t captures = 0)
{
    if (!AssembleDfa(source, blob, error)) {
        return false;
    }
    if (blob->size() > RegexMaxBlobSize) {
        *error =
            "the blob has " + std::to_string(blob->size()) + " bytes, more than " + std::to_string(RegexMaxBlobSize);
        return false;
    }
    const NTSTATUS status =
        DfaValidateConfig(reinterpret_cast<const DfaHeader *>(blob->data()), blob->size(), captures, captures);
    if (status != 0) {
        char text[64];
        snprintf(text, sizeof(text), "the blob fails validation: 0x%08X", static_cast<unsigned>(status));
        *error = text;
        return false;
    }
    return true;
}

} // namespace

bool WriteRegexBlob(const RegexDfa &dfa, uint16_t version, std::vector<uint8_t> *blob, std::string *error)
{
    DfaSource source;
    return WriteRegexSource(dfa, version, &source, error) && Assemble(source, blob, error);
}

namespace {

// ---- Captures --------------------------------------------------------------------------------
//
// A tagged automaton. A state is the ordered thread list of a simulation in
// RE2's leftmost-first order: each thread an NFA position whose captures
// live in capture set (its place in the list + 1). Set 0 holds the best
// match so far; until a match is found it is never written, so it is also
// the blank set that new threads start from. A move copies sets to their
// new places and then records the group boundaries crossed after the unit:
// the engine's offset then is the position after the unit, which is where
// those boundaries lie. A pre-`$` thread waits in the list; the final list
// of a state copies the first one that ends in a match into set 0.

struct PikeState {
    enum Kind { Units, Split, Tag, Begin, End, Match } K = Split;
    std::vector<NfaEdge> Edges; // Units
    std::vector<int> Out;       // in priority order
    uint8_t Op = 0;             // Tag: 1 start, 2 end (the engine's operations)
    uint8_t Capture = 0;
};

bool CanBeEmpty(const Node &n)
{
    switch (n.K) {
    case Node::Chars:
        return false;
    case Node::Cat:
        return std::all_of(n.Kids.begin(), n.Kids.end(), [](const auto &k) { return CanBeEmpty(*k); });
    case Node::Alt:
        return std::any_of(n.Kids.begin(), n.Kids.end(), [](const auto &k) { return CanBeEmpty(*k); });
    case Node::Repeat:
        return n.Min == 0 || CanBeEmpty(*n.Kids[0]);
    case Node::Group:
        return CanBeEmpty(*n.Kids[0]);
    default:
        return true;
    }
}

// A loop whose body can match empty: RE2 rewrites such loops, so which
// iteration a plain simulation takes, and the spans around it, can differ.
bool EmptyLoop(const Node &n)
{
    if (n.K == Node::Repeat && n.Max > 1 && CanBeEmpty(*n.Kids[0])) {
        return true;
    }
    return std::any_of(n.Kids.begin(), n.Kids.end(), [](const auto &k) { return EmptyLoop(*k); });
}

class PikeBuilder {
public:
    explicit PikeBuilder(RegexAlphabet alphabet) : m_Alphabet(alphabet) {}

    std::vector<PikeState> States;

    int Add(PikeState::Kind k, int out = -1)
    {
        States.emplace_back();
        States.back().K = k;
        if (out >= 0) {
            States.back().Out.push_back(out);
        }
        return static_cast<int>(States.size() - 1);
    }

    // The entry of n, continuing at out; -1 past the size limit.
    int Build(const Node &n, int out)
    {
        if (out < 0 || States.size() > kMaxPikeStates) {
            return -1;
        }
        switch (n.K) {
        case Node::Empty:
            return out;
        case Node::Begin:
            return Add(PikeState::Begin, out);
        case Node::End:
            return Add(PikeState::End, out);
        case Node::Chars:
            return Chars(n.Set, out);
        case Node::Group: {
            const int end = Add(PikeState::Tag, out);
            States[end].Op = 2;
            States[end].Capture = static_cast<uint8_t>(n.Capture);
            const int body = Build(*n.Kids[0], end);
            if (body < 0) {
                return -1;
            }
            const int start = Add(PikeState::Tag, body);
            States[start].Op = 1;
            States[start].Capture = static_cast<uint8_t>(n.Capture);
            return start;
        }
        case Node::Cat: {
            int at = out;
            for (size_t k = n.Kids.size(); k-- > 0 && at >= 0;) {
                at = Build(*n.Kids[k], at);
            }
            return at;
        }
        case Node::Alt: {
            std::vector<int> entries;
            for (const auto &kid : n.Kids) {
                entries.push_back(Build(*kid, out));
                if (entries.back() < 0) {
                    return -1;
                }
            }
            const int split = Add(PikeState::Split);
            States[split].Out = std::move(entries);
            return split;
        }
        case Node::Repeat: {
            const Node &body = *n.Kids[0];
            int at = out;
            if (n.Max == UINT32_MAX) {
                const int loop = Add(PikeState::Split);
                const int entry = Build(body, loop);
                if (entry < 0) {
                    return -1;
                }
                States[loop].Out = n.Lazy ? std::vector<int>{out, entry} : std::vector<int>{entry, out};
                at = loop;
            } else {
                // x{0,k} as (x(x(...)?)?)?: each copy may end the repeat.
                for (uint32_t k = n.Min; k < n.Max; ++k) {
                    const int entry = Build(body, at);
                    if (entry < 0) {
                        return -1;
                    }
                    const int split = Add(PikeState::Split);
                    States[split].Out = n.Lazy ? std::vector<int>{out, entry} : std::vector<int>{entry, out};
                    at = split;
                }
            }
            for (uint32_t k = 0; k < n.Min && at >= 0; ++k) {
                at = Build(body, at);
            }
            return at;
        }
        }
        return -1;
    }

private:
    static constexpr size_t kMaxPikeStates = 200000;

    // Code points as moves of the alphabet; UTF-16 units take astral
    // characters as surrogate pairs.
    int Chars(const Ranges &set, int out)
    {
        const int from = Add(PikeState::Units);
        auto edge = [&](int at, uint32_t lo, uint32_t hi, int to) { States[at].Edges.push_back({lo, hi, to}); };
        for (const auto &r : set) {
            if (m_Alphabet != RegexAlphabet::Utf16Units) {
                edge(from, r.first, r.second, out);
                continue;
            }
            if (r.first <= 0xFFFF) {
                const uint32_t hi = std::min<uint32_t>(r.second, 0xFFFF);
                if (r.first < 0xD800) {
                    edge(from, r.first, std::min<uint32_t>(hi, 0xD7FF), out);
                }
                if (hi > 0xDFFF) {
                    edge(from, std::max<uint32_t>(r.first, 0xE000), hi, out);
                }
            }
            if (r.second < 0x10000) {
                continue;
            }
            const uint32_t lo = std::max<uint32_t>(r.first, 0x10000) - 0x10000;
            const uint32_t hi = r.second - 0x10000;
            const uint32_t hlo = 0xD800 + (lo >> 10), hhi = 0xD800 + (hi >> 10);
            const uint32_t llo = 0xDC00 + (lo & 0x3FF), lhi = 0xDC00 + (hi & 0x3FF);
            auto pair = [&](uint32_t h1, uint32_t h2, uint32_t l1, uint32_t l2) {
                const int mid = Add(PikeState::Units);
                edge(mid, l1, l2, out);
                edge(from, h1, h2, mid);
            };
            if (hlo == hhi) {
                pair(hlo, hlo, llo, lhi);
                continue;
            }
            uint32_t first = hlo, last = hhi;
            if (llo != 0xDC00) {
                pair(hlo, hlo, llo, 0xDFFF);
                ++first;
            }
            if (lhi != 0xDFFF) {
                --last;
            }
            if (first <= last) {
                pair(first, last, 0xDC00, 0xDFFF);
            }
            if (lhi != 0xDFFF) {
                pair(hhi, hhi, 0xDC00, lhi);
            }
        }
        return from;
    }

    RegexAlphabet m_Alphabet;
};

using TagList = std::vector<std::pair<uint8_t, uint8_t>>; // (operation, capture)

struct PikeThread {
    int State;
    int Source; // capture set the thread's captures come from
    TagList Tags;
};

struct PikeStep {
    std::vector<PikeThread> Threads;
    bool Matched = false; // a match found in this step
    int MatchSource = 0;
    TagList MatchTags;
};

constexpr uint8_t kScratchSet = 0xFF; // replaced by the real index at the end

// A capture record's two boundaries as bits: start of group k at bit
// 2(k-1), its end at the next bit.
uint32_t TagBit(uint8_t operation, uint8_t capture) { return uint32_t{1} << (2 * (capture - 1) + (operation - 1)); }

// Per NFA position, the boundaries every way from it to the match records
// before the match reads the thread's set. A thread whose own boundaries
// and these cover every record needs no copy of its source: nothing it was
// given is ever read. A `$` thread is read as it stands (the final list
// copies it), and positions that cannot reach the match read nothing.
std::vector<uint32_t> BoundariesBeforeMatch(const std::vector<PikeState> &states, uint32_t all)
{
    std::vector<uint32_t> written(states.size(), all);
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t at = 0; at < states.size(); ++at) {
            const PikeState &st = states[at];
            uint32_t w = all;
            switch (st.K) {
            case PikeState::Match:
            case PikeState::End:
                w = 0;
                break;
            case PikeState::Units:
                for (const NfaEdge &e : st.Edges) {
                    w &= written[e.To];
                }
                break;
            case PikeState::Split:
                for (int out : st.Out) {
                    w &= written[out];
                }
                break;
            case PikeState::Tag:
                w = TagBit(st.Op, st.Capture) | written[st.Out[0]];
                break;
            case PikeState::Begin:
                w = written[st.Out[0]];
                break;
            }
            if (w != written[at]) {
                written[at] = w;
                changed = true;
            }
        }
    }
    return written;
}

// Copies between capture sets as one parallel assignment (every source
// read before it is overwritten), then the boundaries each thread crossed.
// `written` and `all` (BoundariesBeforeMatch) drop the copies whose
// records are all overwritten before any is read: the start state's
// self-loop of a search then carries no list.
std::vector<DfaSourceInstruction> StepOperations(const PikeStep &step, bool initial,
                                                 const std::vector<uint32_t> &written, uint32_t all, bool *usesScratch)
{
    std::vector<DfaSourceInstruction> ops;
    auto op = [&](uint8_t operation, uint8_t a, uint8_t b) { ops.push_back({operation, {a, b, 0}}); };
    if (step.Matched) {
        if (step.MatchSource != 0 && !initial) {
            op(0, static_cast<uint8_t>(step.MatchSource), 0);
        }
        for (const auto &[operation, capture] : step.MatchTags) {
            op(operation, 0, capture);
        }
    }
    std::vector<std::pair<int, int>> pending; // (destination, source)
    for (size_t j = 0; j < step.Threads.size(); ++j) {
        const int destination = static_cast<int>(j + 1);
        uint32_t covered = written[static_cast<size_t>(step.Threads[j].State)];
        for (const auto &[operation, capture] : step.Threads[j].Tags) {
            covered |= TagBit(operation, capture);
        }
        if (step.Threads[j].Source != destination && !initial && covered != all) {
            pending.push_back({destination, step.Threads[j].Source});
        }
    }
    while (!pending.empty()) {
        size_t free = pending.size();
        for (size_t k = 0; k < pending.size() && free == pending.size(); ++k) {
            const int d = pending[k].first;
            if (std::none_of(pending.begin(), pending.end(), [&](const auto &m) { return m.second == d; })) {
                free = k;
            }
        }
        if (free == pending.size()) {
            // Only cycles left: park one destination's value first.
            const int d = pending[0].first;
            op(0, static_cast<uint8_t>(d), kScratchSet);
            *usesScratch = true;
            for (auto &m : pending) {
                if (m.second == d) {
                    m.second = kScratchSet;
                }
            }
            free = 0;
        }
        op(0, static_cast<uint8_t>(pending[free].second), static_cast<uint8_t>(pending[free].first));
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(free));
    }
    for (size_t j = 0; j < step.Threads.size(); ++j) {
        for (const auto &[operation, capture] : step.Threads[j].Tags) {
            op(operation, static_cast<uint8_t>(j + 1), capture);
        }
    }
    return ops;
}

} // namespace

namespace {

// The next NFA position of each unit move per class (-1: none).
std::vector<std::vector<int>> MovesByClass(const std::vector<PikeState> &states, const AlphabetSplit &split)
{
    std::vector<std::vector<int>> moveTo(states.size());
    for (size_t st = 0; st < states.size(); ++st) {
        for (size_t e = 0; e < states[st].Edges.size(); ++e) {
            for (uint32_t c : split.EdgeClasses[st][e]) {
                moveTo[st].resize(split.PreClasses, -1);
                moveTo[st][c] = states[st].Edges[e].To;
            }
        }
    }
    return moveTo;
}

// From past a `$` with the input at its end: the first path in priority
// order to the match and the boundaries on it.
bool EndPath(const std::vector<PikeState> &states, int from, bool atBegin, TagList *tags)
{
    std::vector<std::pair<int, TagList>> stack = {{from, {}}};
    std::vector<char> seen(states.size(), 0);
    while (!stack.empty()) {
        auto [at, path] = std::move(stack.back());
        stack.pop_back();
        if (seen[at]) {
            continue;
        }
        seen[at] = 1;
        const PikeState &st = states[at];
        switch (st.K) {
        case PikeState::Match:
            *tags = std::move(path);
            return true;
        case PikeState::Split:
            for (size_t k = st.Out.size(); k-- > 0;) {
                stack.push_back({st.Out[k], path});
            }
            break;
        case PikeState::Tag:
            path.push_back({st.Op, st.Capture});
            stack.push_back({st.Out[0], std::move(path)});
            break;
        case PikeState::Begin:
            if (atBegin) {
                stack.push_back({st.Out[0], std::move(path)});
            }
            break;
        case PikeState::End:
            stack.push_back({st.Out[0], std::move(path)});
            break;
        case PikeState::Units:
            break;
        }
    }
    return false;
}

// Closure in priority order; false once a match cuts the rest. `visited`
// keeps what this step has seen; the caller clears it between steps.
bool FollowInOrder(const std::vector<PikeState> &states, std::vector<char> *visitedStates, int from, int source,
                   bool atBegin, PikeStep *step)
{
    std::vector<char> &visited = *visitedStates;
    std::vector<std::pair<int, TagList>> stack = {{from, {}}};
    while (!stack.empty()) {
        auto [at, tags] = std::move(stack.back());
        stack.pop_back();
        if (visited[at]) {
            continue;
        }
        visited[at] = 1;
        const PikeState &st = states[at];
        switch (st.K) {
        case PikeState::Units:
            step->Threads.push_back({at, source, std::move(tags)});
            break;
        case PikeState::End: {
            // Should the input end here: the first way on to the match,
            // with the boundaries it crosses, recorded now (at the end
            // offset). A `$` with no such way never matches.
            TagList after;
            if (EndPath(states, st.Out[0], atBegin, &after)) {
                tags.insert(tags.end(), after.begin(), after.end());
                step->Threads.push_back({at, source, std::move(tags)});
            }
            break;
        }
        case PikeState::Split:
            for (size_t k = st.Out.size(); k-- > 0;) {
                stack.push_back({st.Out[k], tags});
            }
            break;
        case PikeState::Tag:
            tags.push_back({st.Op, st.Capture});
            stack.push_back({st.Out[0], std::move(tags)});
            break;
        case PikeState::Begin:
            if (atBegin) {
                stack.push_back({st.Out[0], std::move(tags)});
            }
            break;
        case PikeState::Match:
            step->Matched = true;
            step->MatchSource = source;
            step->MatchTags = std::move(tags);
            return false;
        }
    }
    return true;
}

// One move of a capture automaton's state: the target state and its
// operation list (-1: none).
struct CaptureMove {
    int32_t Target;
    int32_t Ops;
};

// Moore refinement over the outputs (accepting, final source) and the
// (target block, operations) of every class; the block of each state.
std::vector<int32_t> RefineCaptureStates(const std::vector<std::vector<CaptureMove>> &next,
                                         const std::vector<char> &accepting, const std::vector<int32_t> &finalSource)
{
    const size_t n = next.size();
    std::vector<int32_t> block(n);
    std::map<std::pair<bool, int32_t>, int32_t> initial;
    for (size_t st = 0; st < n; ++st) {
        block[st] =
            initial.emplace(std::make_pair(accepting[st] != 0, finalSource[st]), static_cast<int32_t>(initial.size()))
                .first->second;
    }
    size_t count = initial.size();
    for (;;) {
        std::map<std::vector<int32_t>, int32_t> split;
        std::vector<int32_t> refined(n);
        for (size_t st = 0; st < n; ++st) {
            std::vector<int32_t> sig = {block[st]};
            for (const CaptureMove &m : next[st]) {
                sig.push_back(m.Target < 0 ? -1 : block[m.Target]);
                sig.push_back(m.Ops);
            }
            refined[st] = split.emplace(std::move(sig), static_cast<int32_t>(split.size())).first->second;
        }
        block = std::move(refined);
        if (split.size() == count) {
            break;
        }
        count = split.size();
    }
    return block;
}

// The blocks numbered from the start's in breadth-first order: each
// state's new number (-1: unreachable) and a representative per number.
void NumberBlocks(const std::vector<std::vector<CaptureMove>> &next, const std::vector<int32_t> &block,
                  std::vector<int32_t> *number, std::vector<size_t> *order)
{
    const size_t n = next.size();
    number->assign(n, -1);
    std::map<int32_t, int32_t> blockNumber;
    blockNumber[block[0]] = 0;
    order->push_back(0);
    for (size_t i = 0; i < order->size(); ++i) {
        for (const CaptureMove &m : next[(*order)[i]]) {
            if (m.Target >= 0 && blockNumber.emplace(block[m.Target], static_cast<int32_t>(order->size())).second) {
                order->push_back(static_cast<size_t>(m.Target));
            }
        }
    }
    for (size_t st = 0; st < n; ++st) {
        (*number)[st] = blockNumber.count(block[st]) != 0 ? blockNumber[block[st]] : -1;
    }
}

// Final classes: pre-classes whose columns (target number and operations
// in every kept state) agree are one, numbered by their first unit. False
// past 256 classes.
bool NumberCaptureClasses(const AlphabetSplit &units, const std::vector<std::vector<CaptureMove>> &next,
                          const std::vector<size_t> &order, const std::vector<int32_t> &number,
                          std::vector<uint32_t> *finalPre, uint32_t *classes, std::vector<RegexUnitRange> *ranges)
{
    const std::vector<uint32_t> &cuts = units.Cuts;
    const size_t pieces = cuts.size() - 1;
    std::map<std::vector<int64_t>, uint32_t> columns;
    std::vector<uint32_t> preFinal(units.PreClasses);
    for (uint32_t c = 0; c < units.PreClasses; ++c) {
        std::vector<int64_t> column;
        for (size_t rep : order) {
            const CaptureMove &m = next[rep][c];
            column.push_back(m.Target < 0 ? -1 : number[m.Target]);
            column.push_back(m.Ops);
        }
        preFinal[c] = columns.emplace(std::move(column), static_cast<uint32_t>(columns.size())).first->second;
    }
    std::vector<uint32_t> numbered(columns.size(), UINT32_MAX);
    finalPre->assign(columns.size(), 0);
    *classes = 0;
    for (size_t piece = 0; piece < pieces; ++piece) {
        uint32_t &f = numbered[preFinal[units.PieceClass[piece]]];
        if (f == UINT32_MAX) {
            f = (*classes)++;
            (*finalPre)[f] = units.PieceClass[piece];
        }
        if (*classes > 256) {
            return false;
        }
        const auto cls = static_cast<uint8_t>(f);
        if (!ranges->empty() && ranges->back().Class == cls) {
            ranges->back().High = cuts[piece + 1] - 1;
        } else {
            ranges->push_back({cuts[piece], cuts[piece + 1] - 1, cls});
        }
    }
    return true;
}

// A word of a state's edge list before it is placed.
struct CaptureWord {
    uint8_t Flags;
    uint8_t Class;
    int32_t Target; // state
    int32_t Ops;    // operation list, or for the marker the final source
};

// Each kept state's edge list: the accept marker, one word per class off
// the most common move (the default), the default, the last word flagged.
std::vector<std::vector<CaptureWord>>
BuildEdgeLists(const std::vector<std::vector<CaptureMove>> &next, const std::vector<size_t> &order,
               const std::vector<int32_t> &number, const std::vector<uint32_t> &finalPre, uint32_t classes,
               const std::vector<char> &accepting, const std::vector<int32_t> &finalSource)
{
    const size_t count = order.size();
    std::vector<std::vector<CaptureWord>> lists(count);
    for (size_t ns = 0; ns < count; ++ns) {
        const size_t rep = order[ns];
        auto &list = lists[ns];
        if (accepting[ns] != 0) {
            list.push_back({0x02, 0, -1, finalSource[ns]});
        }
        std::map<std::pair<int32_t, int32_t>, uint32_t> tally;
        std::vector<std::pair<int32_t, int32_t>> cell(classes);
        for (uint32_t c = 0; c < classes; ++c) {
            const CaptureMove &m = next[rep][finalPre[c]];
            cell[c] = {m.Target < 0 ? -1 : number[m.Target], m.Ops};
            ++tally[cell[c]];
        }
        std::pair<int32_t, int32_t> fallback{-1, -1};
        uint32_t best = tally.count(fallback) != 0 ? tally[fallback] : 0;
        for (const auto &[t, k] : tally) {
            if (t.first >= 0 && k > best) {
                best = k;
                fallback = t;
            }
        }
        for (uint32_t c = 0; c < classes; ++c) {
            if (cell[c] != fallback) {
                list.push_back({0, static_cast<uint8_t>(c), cell[c].first, cell[c].second});
            }
        }
        if (fallback.first >= 0) {
            list.push_back({0x04, 0, fallback.first, fallback.second});
        }
        if (list.empty()) {
            list.push_back({0, 0, -1, -1});
        }
        list.back().Flags |= 0x01;
    }
    return lists;
}

// The scratch set's number put into a list's copies.
std::vector<DfaSourceInstruction> PlaceScratch(std::vector<DfaSourceInstruction> ops, uint8_t scratch)
{
    for (DfaSourceInstruction &i : ops) {
        for (uint8_t &operand : i.Operands) {
            if (i.Operation == 0 && operand == kScratchSet) {
                operand = scratch;
            }
        }
    }
    return ops;
}

// The states' edges and their operation lists into the source. The initial
// list sits at index 0; lists are shared where equal. False when the
// instruction records outgrow their index.
bool EmitCaptureStates(const std::vector<std::vector<CaptureWord>> &lists,
                       const std::vector<std::vector<DfaSourceInstruction>> &opLists,
                       const std::vector<DfaSourceInstruction> &initialOps, uint8_t scratch, bool large,
                       const std::vector<uint32_t> &firstWord, DfaSource *s)
{
    auto stateNumber = [&](int32_t st) { return static_cast<uint16_t>(large ? st : firstWord[st]); };
    auto endList = [](uint16_t value) {
        return DfaSourceInstruction{3, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), 0}};
    };
    if (!initialOps.empty()) {
        s->Flags |= 0x0002;
        s->Instructions = PlaceScratch(initialOps, scratch);
        s->Instructions.push_back(endList(0));
    }
    std::map<std::pair<int32_t, int32_t>, uint16_t> listAt;
    std::map<int32_t, uint16_t> finalAt;
    auto emit = [&](std::vector<DfaSourceInstruction> ops, uint16_t value) {
        const auto at = s->Instructions.size();
        for (const auto &i : PlaceScratch(std::move(ops), scratch)) {
            s->Instructions.push_back(i);
        }
        s->Instructions.push_back(endList(value));
        return at;
    };
    for (const std::vector<CaptureWord> &list : lists) {
        std::vector<DfaSourceEdge> out;
        for (const CaptureWord &w : list) {
            DfaSourceEdge e;
            e.Flags = w.Flags;
            e.Class = w.Class;
            if ((w.Flags & 0x02) != 0) {
                e.Target = 1; // the match value
                if (w.Ops >= 0) {
                    auto it = finalAt.find(w.Ops);
                    if (it == finalAt.end()) {
                        const auto set = static_cast<uint8_t>(w.Ops);
                        it = finalAt.emplace(w.Ops, static_cast<uint16_t>(emit({{0, {set, 0, 0}}}, 1))).first;
                    }
                    e.Flags |= 0x08;
                    e.Target = it->second;
                }
            } else if (w.Target < 0) {
                e.Target = 0xFFFF;
            } else if (w.Ops < 0) {
                e.Target = stateNumber(w.Target);
            } else {
                auto it = listAt.find({w.Ops, w.Target});
                if (it == listAt.end()) {
                    const size_t at = emit(opLists[w.Ops], stateNumber(w.Target));
                    it = listAt.emplace(std::make_pair(w.Ops, w.Target), static_cast<uint16_t>(at)).first;
                }
                e.Flags |= 0x08;
                e.Target = it->second;
            }
            out.push_back(e);
        }
        s->States.push_back(std::move(out));
        if (s->Instructions.size() >= 0xFFFF) {
            return false;
        }
    }
    return true;
}

// A state of the capture automaton: the threads alive, in priority order,
// and whether a match is held.
struct CaptureKey {
    std::vector<int> Threads;
    bool Matched;
    bool operator<(const CaptureKey &o) const
    {
        return Matched != o.Matched ? Matched < o.Matched : Threads < o.Threads;
    }
};

// The step's state, found or added; -1 for a step with no thread and no
// match.
int32_t InternStep(const PikeStep &step, bool matchedBefore, std::map<CaptureKey, int32_t> *ids,
                   std::vector<CaptureKey> *keys)
{
    CaptureKey key;
    key.Matched = matchedBefore || step.Matched;
    for (const PikeThread &t : step.Threads) {
        key.Threads.push_back(t.State);
    }
    if (key.Threads.empty() && !key.Matched) {
        return int32_t{-1};
    }
    auto it = ids->find(key);
    if (it != ids->end()) {
        return it->second;
    }
    const auto id = static_cast<int32_t>(keys->size());
    ids->emplace(key, id);
    keys->push_back(std::move(key));
    return id;
}

// The distinct operation lists of the moves, by number.
class OperationLists {
public:
    // -1 for none.
    int32_t Intern(std::vector<DfaSourceInstruction> ops)
    {
        if (ops.empty()) {
            return int32_t{-1};
        }
        std::vector<uint32_t> code;
        for (const DfaSourceInstruction &i : ops) {
            code.push_back(uint32_t{i.Operation} << 16 | uint32_t{i.Operands[0]} << 8 | i.Operands[1]);
        }
        auto it = m_Ids.find(code);
        if (it != m_Ids.end()) {
            return it->second;
        }
        const auto id = static_cast<int32_t>(m_Lists.size());
        m_Ids.emplace(std::move(code), id);
        m_Lists.push_back(std::move(ops));
        return id;
    }
    const std::vector<std::vector<DfaSourceInstruction>> &Lists() const { return m_Lists; }

private:
    std::map<std::vector<uint32_t>, int32_t> m_Ids;
    std::vector<std::vector<DfaSourceInstruction>> m_Lists;
};

// The pattern's tree and its number of capture groups: at most 9, and no
// repetition whose body can match empty.
bool ParseCapturePattern(const std::string &pattern, RegexAlphabet alphabet, std::unique_ptr<Node> *root,
                         uint32_t *captures, std::string *error)
{
    Parser parser(pattern, alphabet);
    *root = parser.Parse(error);
    if (!*root) {
        return false;
    }
    *captures = parser.CaptureCount();
    const std::string name = "\"" + pattern + "\": ";
    if (*captures > 9) {
        *error = name + "more than 9 capture groups";
        return false;
    }
    if (EmptyLoop(**root)) {
        *error = name + "captures refused with a repetition whose body can match empty";
        return false;
    }
    return true;
}

// One step of a state on a class: each thread's move in priority order
// (a match cuts the rest), then a new start unless a match is held.
void StepOnClass(const std::vector<PikeState> &states, const std::vector<std::vector<int>> &moveTo,
                 const CaptureKey &key, int start, uint32_t c, std::vector<char> *visited, PikeStep *step)
{
    bool cut = false;
    for (size_t i = 0; i < key.Threads.size() && !cut; ++i) {
        const auto &to = moveTo[key.Threads[i]];
        if (!to.empty() && to[c] >= 0) {
            cut = !FollowInOrder(states, visited, to[c], static_cast<int>(i + 1), false, step);
        }
    }
    if (!cut && !key.Matched) {
        FollowInOrder(states, visited, start, 0, false, step);
    }
    std::fill(visited->begin(), visited->end(), 0);
}

// The first waiting `$` thread (each has a way to the match, its boundaries
// recorded) beats the match held in set 0: every thread left outranks it.
// Its capture set, or -1.
int32_t FirstWaitingEnd(const std::vector<PikeState> &states, const CaptureKey &key)
{
    for (size_t i = 0; i < key.Threads.size(); ++i) {
        if (states[key.Threads[i]].K == PikeState::End) {
            return static_cast<int32_t>(i + 1);
        }
    }
    return -1;
}

// Each list's first word in the edge table, and the words in all.
std::vector<uint32_t> FirstWords(const std::vector<std::vector<CaptureWord>> &lists, uint64_t *words)
{
    std::vector<uint32_t> firstWord(lists.size());
    *words = 0;
    for (size_t ns = 0; ns < lists.size(); ++ns) {
        firstWord[ns] = static_cast<uint32_t>(*words);
        *words += lists[ns].size();
    }
    return firstWord;
}

} // namespace

bool CompileRegexCaptureBlob(const std::string &pattern, const RegexBlobOptions &options, std::vector<uint8_t> *blob,
                             RegexBlobReport *report, std::string *error)
{
    *report = {};
    const RegexAlphabet alphabet = options.Alphabet;
    std::unique_ptr<Node> root;
    uint32_t captures = 0;
    if (!ParseCapturePattern(pattern, alphabet, &root, &captures, error)) {
        return false;
    }
    const std::string name = "\"" + pattern + "\": ";
    PikeBuilder nfa(alphabet);
    const int match = nfa.Add(PikeState::Match);
    const int start = nfa.Build(*root, match);
    if (start < 0) {
        *error = name + "pattern too large";
        return false;
    }
    const std::vector<PikeState> &states = nfa.States;
    const uint32_t allBoundaries = (uint32_t{1} << (2 * captures)) - 1;
    const std::vector<uint32_t> written = BoundariesBeforeMatch(states, allBoundaries);

    // Classes: pieces of the alphabet that every move takes alike.
    const AlphabetSplit units = SplitAlphabet(states, UnitTop(alphabet));
    const uint32_t preClasses = units.PreClasses;
    const std::vector<std::vector<int>> moveTo = MovesByClass(states, units);

    std::vector<char> visited(states.size(), 0);
    auto follow = [&](int from, int source, bool atBegin, PikeStep *step) {
        return FollowInOrder(states, &visited, from, source, atBegin, step);
    };

    std::map<CaptureKey, int32_t> ids;
    std::vector<CaptureKey> keys;
    auto intern = [&](const PikeStep &step, bool matchedBefore) {
        return InternStep(step, matchedBefore, &ids, &keys);
    };

    bool usesScratch = false;
    size_t maxThreads = 0;
    OperationLists operations;
    const std::vector<std::vector<DfaSourceInstruction>> &opLists = operations.Lists();
    auto opId = [&](std::vector<DfaSourceInstruction> ops) { return operations.Intern(std::move(ops)); };

    PikeStep first;
    follow(start, 0, true, &first);
    std::fill(visited.begin(), visited.end(), 0);
    maxThreads = first.Threads.size();
    const std::vector<DfaSourceInstruction> initialOps =
        StepOperations(first, true, written, allBoundaries, &usesScratch);
    if (intern(first, false) < 0) {
        keys.push_back({{}, false}); // nothing can match: a start that dies
    }
    std::vector<std::vector<CaptureMove>> next;
    std::vector<int32_t> finalSource; // capture set the final list copies to set 0 (-1: none)
    const uint32_t limit = std::min(options.StateBudget, RegexMaxStates);
    for (size_t d = 0; d < keys.size(); ++d) {
        if (keys.size() > limit) {
            *error = name + "the automaton needs more than " + std::to_string(limit) + " states";
            return false;
        }
        const CaptureKey key = keys[d];
        std::vector<CaptureMove> row(preClasses);
        for (uint32_t c = 0; c < preClasses; ++c) {
            PikeStep step;
            StepOnClass(states, moveTo, key, start, c, &visited, &step);
            maxThreads = std::max(maxThreads, step.Threads.size());
            if (maxThreads > 62) {
                *error = name + "the captures need more than 64 capture sets";
                return false;
            }
            const int32_t target = intern(step, key.Matched);
            row[c] = {target,
                      target < 0 ? -1 : opId(StepOperations(step, false, written, allBoundaries, &usesScratch))};
        }
        next.push_back(std::move(row));
        finalSource.push_back(FirstWaitingEnd(states, key));
    }
    const size_t n = keys.size();

    // Moore refinement over outputs and (target block, operations) per
    // class; blocks numbered from the start's in breadth-first order.
    std::vector<char> accepting(n);
    for (size_t st = 0; st < n; ++st) {
        accepting[st] = keys[st].Matched || finalSource[st] >= 0 ? 1 : 0;
    }
    const std::vector<int32_t> block = RefineCaptureStates(next, accepting, finalSource);
    std::vector<int32_t> number;
    std::vector<size_t> order; // representative per new state
    NumberBlocks(next, block, &number, &order);
    const size_t count = order.size();

    // Final classes: pre-classes whose columns agree everywhere.
    std::vector<uint32_t> finalPre; // a pre-class of each final class
    uint32_t classes = 0;
    std::vector<RegexUnitRange> ranges;
    if (!NumberCaptureClasses(units, next, order, number, &finalPre, &classes, &ranges)) {
        *error = name + "the automaton needs more than 256 symbol classes";
        return false;
    }

    const size_t sets = 1 + maxThreads + (usesScratch ? 1 : 0);
    if (captures * sets > DfaMaxCaptureSets) {
        *error = name + "the captures need " + std::to_string(sets) + " capture sets of " + std::to_string(captures) +
                 " records, more than " + std::to_string(DfaMaxCaptureSets) + " records";
        return false;
    }
    const auto scratch = static_cast<uint8_t>(sets - 1);

    DfaSource s;
    if (!WriteUnitRanges(ranges, alphabet, options.Version, &s, error)) {
        return false;
    }
    s.CaptureCount = static_cast<uint8_t>(captures);
    s.CaptureSetCount = static_cast<uint8_t>(sets);
    // Edge lists: accept marker, one word per class off the default.
    std::vector<char> acceptingRep(count);
    std::vector<int32_t> finalSourceRep(count);
    for (size_t ns = 0; ns < count; ++ns) {
        acceptingRep[ns] = accepting[order[ns]];
        finalSourceRep[ns] = finalSource[order[ns]];
    }
    const std::vector<std::vector<CaptureWord>> lists =
        BuildEdgeLists(next, order, number, finalPre, classes, acceptingRep, finalSourceRep);
    uint64_t words = 0;
    const std::vector<uint32_t> firstWord = FirstWords(lists, &words);
    const bool large = words > 0xFFFF;
    if (large && options.Version < 3) {
        *error = name + "the edge table needs the redirect table of versions 3 to 7";
        return false;
    }
    if (large) {
        s.Flags |= 0x0004;
    }
    if (!EmitCaptureStates(lists, opLists, initialOps, scratch, large, firstWord, &s)) {
        *error = name + "too many instruction records";
        return false;
    }
    if (!Assemble(s, blob, error, static_cast<uint8_t>(captures))) {
        return false;
    }
    report->AutomatonCount = 1;
    report->StateCount = static_cast<uint32_t>(count);
    report->ClassCount = classes;
    report->CaptureCount = captures;
    report->CaptureSetCount = static_cast<uint32_t>(sets);
    return true;
}

namespace {

// A large set of plain literals: one automaton when the budget allows and
// it is asked for, else the prefilter's literal matcher reporting each
// literal's value.
bool CompileLiteralSet(const std::vector<std::string> &patterns, const RegexBlobOptions &options,
                       const RegexCompileOptions &compile, std::vector<uint8_t> *blob, RegexBlobReport *report,
                       std::string *error)
{
    if (options.LiteralsByBudget) {
        RegexDfa dfa;
        std::string why;
        DfaSource source;
        std::vector<uint8_t> one;
        if (CompileRegexDfa(patterns, compile, &dfa, &why) && WriteRegexSource(dfa, options.Version, &source, &why) &&
            Assemble(source, &one, &why)) {
            *blob = std::move(one);
            report->AutomatonCount = 1;
            report->StateCount = static_cast<uint32_t>(dfa.Next.size());
            report->ClassCount = dfa.ClassCount;
            return true;
        }
    }
    std::vector<PrefilterLiteral> list;
    for (size_t k = 0; k < patterns.size(); ++k) {
        list.push_back({patterns[k], {}, options.AnyMatch ? 1 : uint64_t{1} << k});
    }
    PrefilterOptions prefilter;
    prefilter.Version = options.Version;
    if (!BuildPrefilter(list, prefilter, blob, error)) {
        return false;
    }
    const NTSTATUS status = DfaValidateConfig(reinterpret_cast<const DfaHeader *>(blob->data()), blob->size(), 0, 0);
    if (blob->size() > RegexMaxBlobSize || status != 0) {
        *error = "the prefilter blob is too large or fails validation";
        return false;
    }
    report->Prefilter = true;
    return true;
}

// Whether every match of `n` ends at the end of the input (atEnd) or
// starts at its start; false where that cannot be read off the tree.
bool Anchored(const Node &n, bool atEnd)
{
    switch (n.K) {
    case Node::Begin:
        return !atEnd;
    case Node::End:
        return atEnd;
    case Node::Group:
        return Anchored(*n.Kids[0], atEnd);
    case Node::Cat:
        return !n.Kids.empty() && Anchored(atEnd ? *n.Kids.back() : *n.Kids.front(), atEnd);
    case Node::Alt:
        return !n.Kids.empty() &&
               std::all_of(n.Kids.begin(), n.Kids.end(), [atEnd](const auto &kid) { return Anchored(*kid, atEnd); });
    case Node::Repeat:
        return n.Min >= 1 && Anchored(*n.Kids[0], atEnd); // the last round ends it
    default:
        return false;
    }
}

// RegexDirection::Auto's choice for one automaton of these patterns.
bool ReadsFromEnd(const std::vector<std::string> &patterns, RegexAlphabet alphabet)
{
    bool allAtStart = true;
    for (const std::string &pattern : patterns) {
        Parser parser(pattern, alphabet);
        std::string error;
        const std::unique_ptr<Node> root = parser.Parse(&error);
        if (!root || !Anchored(*root, true)) {
            return false; // a refusal is the compile's to give
        }
        allAtStart = allAtStart && Anchored(*root, false);
    }
    return !patterns.empty() && !allAtStart;
}

bool Backward(RegexDirection direction, const std::vector<std::string> &patterns, RegexAlphabet alphabet)
{
    return direction == RegexDirection::Backward ||
           (direction == RegexDirection::Auto && ReadsFromEnd(patterns, alphabet));
}

// The container's next group from pattern `at`: grown until it no longer
// fits, keeping the last that did (*take patterns, at least one).
bool FitGroup(const std::vector<std::string> &patterns, size_t at, const RegexBlobOptions &options,
              const RegexCompileOptions &compile, RegexDfa *fitted, size_t *take, std::string *error)
{
    size_t count = 1;
    for (;;) {
        std::vector<std::string> trial;
        RegexCompileOptions each = compile;
        if (!options.AnyMatch) {
            // Patterns as padding so bit k stays pattern k's: empty
            // classes never match and add no state.
            trial.assign(at, "[^\\x00-\\x{10FFFF}]");
            if (options.Alphabet == RegexAlphabet::Bytes) {
                trial.assign(at, "[^\\x00-\\xFF]");
            }
        }
        trial.insert(trial.end(), patterns.begin() + at, patterns.begin() + at + count);
        RegexDfa candidate;
        std::string why;
        if (!CompileRegexDfa(trial, each, &candidate, &why)) {
            if (count == 1) {
                *error = why;
                return false;
            }
            break;
        }
        *fitted = std::move(candidate);
        if (at + count == patterns.size()) {
            ++count;
            break;
        }
        ++count;
    }
    *take = count - 1;
    return true;
}

} // namespace

bool CompileRegexBlob(const std::vector<std::string> &patterns, const RegexBlobOptions &options,
                      std::vector<uint8_t> *blob, RegexBlobReport *report, std::string *error)
{
    if (options.Captures) {
        if (patterns.size() != 1 || options.AnyMatch || options.FirstMatch || !options.Gates.empty()) {
            *error = "captures take one pattern and a single automaton";
            return false;
        }
        Parser parser(patterns[0], options.Alphabet);
        if (!parser.Parse(error)) {
            return false;
        }
        if (parser.CaptureCount() != 0) {
            return CompileRegexCaptureBlob(patterns[0], options, blob, report, error);
        }
    }
    RegexCompileOptions compile;
    compile.Alphabet = options.Alphabet;
    compile.AnyMatch = options.AnyMatch;
    compile.StateLimit = std::min(options.StateBudget, RegexMaxStates);
    compile.Backward = Backward(options.Direction, patterns, options.Alphabet);
    *report = {};
    const bool gated = !options.Gates.empty();
    // Large sets of plain literals (bytes, versions 6 and 7): the
    // prefilter's literal matcher reporting each literal's value.
    const bool literals = std::all_of(patterns.begin(), patterns.end(), [](const std::string &p) {
        return !p.empty() && p.find_first_of("\\.^$|?*+()[]{}") == std::string::npos;
    });
    if (literals && patterns.size() >= RegexPrefilterMinimum && options.Alphabet == RegexAlphabet::Bytes &&
        (options.Version == 6 || options.Version == 7) && !gated && !options.FirstMatch &&
        (options.AnyMatch || patterns.size() <= 64)) {
        return CompileLiteralSet(patterns, options, compile, blob, report, error);
    }
    RegexDfa dfa;
    std::string whole;
    const bool fits = CompileRegexDfa(patterns, compile, &dfa, &whole);
    if (fits && !gated && !options.FirstMatch) {
        DfaSource source;
        if (!WriteRegexSource(dfa, options.Version, &source, error) || !Assemble(source, blob, error)) {
            return false;
        }
        report->AutomatonCount = 1;
        report->StateCount = static_cast<uint32_t>(dfa.Next.size());
        report->ClassCount = dfa.ClassCount;
        return true;
    }
    if (!fits && (whole.find("states") == std::string::npos || patterns.size() == 1)) {
        *error = whole;
        return false;
    }
    if (options.Version < (gated ? 4 : 3) || options.Version > 5) {
        *error = (fits ? std::string() : whole + "; ") +
                 (gated ? "a gate group needs version 4 or 5" : "a container of automata needs version 3 to 5");
        return false;
    }
    // A container: groups of consecutive patterns, each as large as the
    // budget allows, whose masks are OR-ed (or the first matching one's
    // taken). Pattern k keeps its bit k in whichever automaton holds it.
    // Gates come first; the main automata run only when one matches.
    const uint16_t alphabetFlags = options.Alphabet == RegexAlphabet::Bytes
                                       ? 0x0080
                                       : (options.Alphabet == RegexAlphabet::CodePoints ? 0x0040 : 0);
    DfaSource container;
    container.Kind = DfaSourceKind::Container;
    container.Version = options.Version;
    container.Flags =
        static_cast<uint16_t>(0x0008 | alphabetFlags | (options.FirstMatch ? 0 : 0x0200) | (gated ? 0x0010 : 0));
    for (const std::string &gate : options.Gates) {
        RegexCompileOptions any = compile;
        any.AnyMatch = true;
        any.Backward = Backward(options.Direction, {gate}, options.Alphabet);
        RegexDfa g;
        DfaSource sub;
        if (!CompileRegexDfa({gate}, any, &g, error) || !WriteRegexSource(g, options.Version, &sub, error)) {
            return false;
        }
        container.Gates.push_back(std::move(sub));
        report->StateCount += static_cast<uint32_t>(g.Next.size());
    }
    size_t at = 0;
    while (at < patterns.size()) {
        size_t take = 0;
        RegexDfa fitted;
        if (!FitGroup(patterns, at, options, compile, &fitted, &take, error)) {
            return false;
        }
        DfaSource sub;
        if (!WriteRegexSource(fitted, options.Version, &sub, error)) {
            return false;
        }
        container.Mains.push_back(std::move(sub));
        report->StateCount += static_cast<uint32_t>(fitted.Next.size());
        report->ClassCount = std::max(report->ClassCount, fitted.ClassCount);
        at += take;
    }
    if (!Assemble(container, blob, error)) {
        return false;
    }
    report->Container = true;
    report->GateCount = static_cast<uint32_t>(container.Gates.size());
    report->AutomatonCount = static_cast<uint32_t>(container.Mains.size());
    return true;
}

std::string MatchingSample(const std::string &pattern, std::mt19937 *random)
{
    RegexDfa dfa;
    std::string error;
    if (!CompileRegexDfa({pattern}, RegexCompileOptions{}, &dfa, &error)) {
        return "";
    }
    std::vector<uint32_t> distance(dfa.Next.size(), UINT32_MAX);
    for (size_t s = 0; s < distance.size(); ++s) {
        distance[s] = dfa.Output[s] != 0 ? 0 : UINT32_MAX;
    }
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t s = 0; s < distance.size(); ++s) {
            for (unsigned b = 0x20; b < 0x7F; ++b) {
                const int32_t t = dfa.Next[s][dfa.ClassOf(b)];
                if (t >= 0 && distance[t] != UINT32_MAX && distance[t] + 1 < distance[s]) {
                    distance[s] = distance[t] + 1;
                    changed = true;
                }
            }
        }
    }
    std::string out;
    for (int32_t s = 0; distance[s] != 0 && distance[s] != UINT32_MAX;) {
        std::vector<uint8_t> closer;
        for (unsigned b = 0x20; b < 0x7F; ++b) {
            const int32_t t = dfa.Next[s][dfa.ClassOf(b)];
            if (t >= 0 && distance[t] < distance[s]) {
                closer.push_back(static_cast<uint8_t>(b));
            }
        }
        const uint8_t b = closer[(*random)() % closer.size()];
        out.push_back(static_cast<char>(b));
        s = dfa.Next[s][dfa.ClassOf(b)];
    }
    return out;
}

} // namespace qvsim
