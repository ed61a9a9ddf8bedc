// Sigma rules to template matcher files. See sigma_compiler.h.
#include "sim/content/sigma_compiler.h"

#include <arpa/inet.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>

#include "detect/dfa/dfa_channel_file.h"
#include "sim/content/sigma_automaton.h"

namespace qvsim {

const std::vector<SigmaCategory> &SigmaCategories()
{
    static const std::vector<SigmaCategory> categories = {
        {"process_creation",
         1725,
         {"Image", "CommandLine", "ParentImage", "ParentCommandLine", "CurrentDirectory", "User", "ProcessId",
          "ParentProcessId"}},
        {"file_event", 1726, {"TargetFilename", "Image"}},
        {"file_delete", 1727, {"TargetFilename", "Image"}},
        {"file_rename", 1728, {"TargetFilename", "Image", "SourceFilename"}},
        {"network_connection",
         1729,
         {"Image", "DestinationIp", "DestinationPort", "SourceIp", "SourcePort", "Initiated"}},
        {"network_connection", 1730, {"Image", "DestinationHostname", "DestinationIp", "DestinationPort", "Initiated"}},
    };
    return categories;
}

namespace {

// Why a rule is left out: a reason of the fixed list (counted in the
// report) and what in the rule gave it.
struct Refusal {
    std::string Reason;
    std::string Detail;
};

bool Refuse(Refusal *r, const std::string &reason, const std::string &detail = "")
{
    r->Reason = reason;
    r->Detail = detail;
    return false;
}

// User names the matcher's User input (a uid) can be compared with.
const std::map<std::string, std::string> &UserTable()
{
    static const std::map<std::string, std::string> table = {{"root", "0"}};
    return table;
}

// ---- Field-level patterns --------------------------------------------------------------------

// A literal character of a pattern: regex metacharacters escaped.
void AppendLiteral(std::string *out, char c)
{
    if (strchr("\\.+*?()|[]{}^$", c) != nullptr && c != '\0') {
        out->push_back('\\');
    }
    out->push_back(c);
}

std::string Literal(const std::string &text)
{
    std::string out;
    for (char c : text) {
        AppendLiteral(&out, c);
    }
    return out;
}

// "-" or "/" leading a word, and its Windows-dash variants.
constexpr const char *kWindashClass = "[\\-/\u2013\u2014\u2015]";

// A plain value's body: `*` any run, `?` one character, `\*` `\?` `\\`
// the characters themselves, any other `\` itself.
std::string WildcardBody(const std::string &value, bool windash)
{
    std::string body;
    bool wordStart = true;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        bool literal = true;
        char ch = c;
        if (c == '\\' && i + 1 < value.size() && (value[i + 1] == '*' || value[i + 1] == '?' || value[i + 1] == '\\')) {
            ch = value[++i];
        } else if (c == '*') {
            body += ".*";
            literal = false;
        } else if (c == '?') {
            body += ".";
            literal = false;
        }
        if (literal) {
            if (windash && wordStart && (ch == '-' || ch == '/')) {
                body += kWindashClass;
            } else {
                AppendLiteral(&body, ch);
            }
        }
        wordStart = literal && (ch == ' ' || ch == '\t');
    }
    return body;
}

// The value with its escapes taken as the characters; false when it holds
// a wildcard.
bool Unescape(const std::string &value, std::string *plain)
{
    plain->clear();
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\' && i + 1 < value.size() && (value[i + 1] == '*' || value[i + 1] == '?' || value[i + 1] == '\\')) {
            plain->push_back(value[++i]);
        } else if (c == '*' || c == '?') {
            return false;
        } else {
            plain->push_back(c);
        }
    }
    return true;
}

std::string Base64(const std::string &bytes)
{
    static const char *kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
        for (int k = 3; k >= 0; --k) {
            out.push_back(kAlphabet[(v >> (6 * k)) & 0x3F]);
        }
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2) {
            v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        }
        out.push_back(kAlphabet[(v >> 18) & 0x3F]);
        out.push_back(kAlphabet[(v >> 12) & 0x3F]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

// The three texts of a value that lies somewhere inside base64: encoded
// after 0, 1 and 2 leading bytes, less the characters the neighbours of the
// value decide.
std::vector<std::string> Base64Offsets(const std::string &value)
{
    static const size_t kStart[] = {0, 2, 3};
    static const size_t kEndCut[] = {0, 3, 2};
    std::vector<std::string> out;
    for (size_t i = 0; i < 3; ++i) {
        const std::string encoded = Base64(std::string(i, ' ') + value);
        const size_t cut = kEndCut[(value.size() + i) % 3];
        if (encoded.size() < kStart[i] + cut) {
            continue;
        }
        out.push_back(encoded.substr(kStart[i], encoded.size() - kStart[i] - cut));
    }
    return out;
}

// A digit class of `base` (10 or 16, lower-case letters) from a to b.
std::string DigitClass(int a, int b, int base)
{
    auto digit = [](int d) { return static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10); };
    if (a == b) {
        return std::string(1, digit(a));
    }
    if (a == 0 && b == base - 1) {
        return base == 10 ? "[0-9]" : "[0-9a-f]";
    }
    std::string out = "[";
    if (a <= 9) {
        out += digit(a);
        if (std::min(b, 9) > a) {
            out += '-';
            out += digit(std::min(b, 9));
        }
    }
    if (b >= 10) {
        const int from = std::max(a, 10);
        out += digit(from);
        if (b > from) {
            out += '-';
            out += digit(b);
        }
    }
    return out + "]";
}

// Digit strings of one width between a and b (digit values, a <= b).
std::string FixedRange(const std::vector<int> &a, const std::vector<int> &b, size_t at, int base)
{
    if (at == a.size()) {
        return "";
    }
    const size_t rest = a.size() - at - 1;
    const std::string any = rest == 0 ? "" : DigitClass(0, base - 1, base) + "{" + std::to_string(rest) + "}";
    const bool aLow = std::all_of(a.begin() + at + 1, a.end(), [](int d) { return d == 0; });
    const bool bHigh = std::all_of(b.begin() + at + 1, b.end(), [&](int d) { return d == base - 1; });
    if (a[at] == b[at]) {
        return DigitClass(a[at], a[at], base) + FixedRange(a, b, at + 1, base);
    }
    if (aLow && bHigh) {
        return DigitClass(a[at], b[at], base) + any;
    }
    std::vector<int> high(a), low(b);
    std::fill(high.begin() + at + 1, high.end(), base - 1);
    std::fill(low.begin() + at + 1, low.end(), 0);
    std::vector<std::string> parts;
    parts.push_back(DigitClass(a[at], a[at], base) + FixedRange(a, high, at + 1, base));
    if (b[at] - a[at] > 1) {
        parts.push_back(DigitClass(a[at] + 1, b[at] - 1, base) + any);
    }
    parts.push_back(DigitClass(b[at], b[at], base) + FixedRange(low, b, at + 1, base));
    std::string out = "(?:";
    for (size_t i = 0; i < parts.size(); ++i) {
        out += (i != 0 ? "|" : "") + parts[i];
    }
    return out + ")";
}

std::vector<int> Digits(uint64_t value, size_t width, int base)
{
    std::vector<int> out(width, 0);
    for (size_t i = width; i-- > 0;) {
        out[i] = static_cast<int>(value % base);
        value /= base;
    }
    return out;
}

size_t DecimalWidth(uint64_t v) { return std::to_string(v).size(); }

// Decimal numbers without leading zeros from lo to hi (hi: UINT64_MAX for
// no bound), as an alternation; empty when none.
std::string DecimalRange(uint64_t lo, uint64_t hi)
{
    if (lo > hi) {
        return "";
    }
    const bool open = hi == UINT64_MAX;
    std::vector<std::string> parts;
    const size_t lastWidth = open ? DecimalWidth(lo) : DecimalWidth(hi);
    uint64_t power = 1; // 10^(width-1)
    for (size_t width = 1; width <= lastWidth; ++width, power *= 10) {
        if (width < DecimalWidth(lo)) {
            continue;
        }
        const uint64_t first = std::max(lo, width == 1 ? 0 : power);
        const uint64_t top = width >= 20 ? UINT64_MAX : power * 10 - 1;
        const uint64_t last = std::min(open ? top : hi, top);
        if (first > last) {
            continue;
        }
        parts.push_back(FixedRange(Digits(first, width, 10), Digits(last, width, 10), 0, 10));
    }
    if (open) {
        parts.push_back("[1-9][0-9]{" + std::to_string(DecimalWidth(lo)) + ",}");
    }
    std::string out = "(?:";
    for (size_t i = 0; i < parts.size(); ++i) {
        out += (i != 0 ? "|" : "") + parts[i];
    }
    return out + ")";
}

// A network as the pattern of the address texts inside it: IPv4 dotted
// decimal, IPv6 as eight groups of four hex digits.
bool CidrPattern(const std::string &value, std::string *pattern)
{
    const size_t slash = value.find('/');
    const std::string address = value.substr(0, slash);
    unsigned char bytes[16] = {};
    const bool v4 = inet_pton(AF_INET, address.c_str(), bytes) == 1;
    if (!v4 && inet_pton(AF_INET6, address.c_str(), bytes) != 1) {
        return false;
    }
    const int bits = v4 ? 32 : 128;
    int prefix = bits;
    if (slash != std::string::npos) {
        const std::string text = value.substr(slash + 1);
        if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), ::isdigit)) {
            return false;
        }
        prefix = std::stoi(text);
        if (prefix > bits) {
            return false;
        }
    }
    const int width = v4 ? 8 : 16;
    std::string out = v4 ? "^" : "(?i)^";
    for (int part = 0; part < bits / width; ++part) {
        uint32_t v = v4 ? bytes[part] : (static_cast<uint32_t>(bytes[2 * part]) << 8 | bytes[2 * part + 1]);
        const int fixed = std::clamp(prefix - part * width, 0, width);
        const uint32_t span = fixed == width ? 0 : ((1u << (width - fixed)) - 1);
        const uint32_t lo = v & ~span;
        const uint32_t hi = lo | span;
        if (part != 0) {
            out += v4 ? "\\." : ":";
        }
        if (v4) {
            out += DecimalRange(lo, hi);
        } else {
            out += FixedRange(Digits(lo, 4, 16), Digits(hi, 4, 16), 0, 16);
        }
    }
    *pattern = out + "$";
    return true;
}

// ---- Modifiers and values ---------------------------------------------------------------------

struct Modifiers {
    enum Place { Whole, Contains, Starts, Ends } Where = Whole;
    enum Compare { None, Lt, Lte, Gt, Gte } Cmp = None;
    bool All = false, Re = false, ReI = false, ReS = false, Windash = false, Base64 = false, Base64Offset = false,
         Cidr = false, Exists = false, Cased = false;
};

bool ParseModifiers(const std::vector<std::string> &names, Modifiers *m, Refusal *refusal)
{
    int places = 0, kinds = 0;
    for (const std::string &name : names) {
        if (name == "contains" || name == "startswith" || name == "endswith") {
            m->Where = name == "contains" ? Modifiers::Contains
                                          : (name == "startswith" ? Modifiers::Starts : Modifiers::Ends);
            ++places;
        } else if (name == "all") {
            m->All = true;
        } else if (name == "re") {
            m->Re = true;
            ++kinds;
        } else if (name == "i" || name == "s") {
            (name == "i" ? m->ReI : m->ReS) = true;
        } else if (name == "m") {
            return Refuse(refusal, "modifier m");
        } else if (name == "windash") {
            m->Windash = true;
        } else if (name == "base64" || name == "base64offset") {
            (name == "base64" ? m->Base64 : m->Base64Offset) = true;
            ++kinds;
        } else if (name == "cidr") {
            m->Cidr = true;
            ++kinds;
        } else if (name == "exists") {
            m->Exists = true;
            ++kinds;
        } else if (name == "cased") {
            m->Cased = true;
        } else if (name == "lt" || name == "lte" || name == "gt" || name == "gte") {
            m->Cmp = name == "lt"    ? Modifiers::Lt
                     : name == "lte" ? Modifiers::Lte
                     : name == "gt"  ? Modifiers::Gt
                                     : Modifiers::Gte;
            ++kinds;
        } else if (name == "fieldref") {
            return Refuse(refusal, "fieldref");
        } else {
            return Refuse(refusal, "modifier " + name);
        }
    }
    const bool stringOnly = m->Re || m->Cidr || m->Exists || m->Cmp != Modifiers::None;
    if (places > 1 || kinds > 1 || ((m->ReI || m->ReS) && !m->Re) || (stringOnly && (places != 0 || m->Windash)) ||
        ((m->Base64 || m->Base64Offset) && m->Windash)) {
        std::string all;
        for (const std::string &name : names) {
            all += "|" + name;
        }
        return Refuse(refusal, "modifier combination", all);
    }
    return true;
}

// One value of a key as field patterns (their OR); none: never matches.
bool ValuePatterns(const YAML::Node &node, const Modifiers &m, bool user, std::vector<std::string> *patterns,
                   Refusal *refusal)
{
    if (node.IsNull()) {
        if (m.Exists || m.Re || m.Cidr || m.Cmp != Modifiers::None || m.Base64 || m.Base64Offset) {
            return Refuse(refusal, "value", "null with a modifier");
        }
        patterns->push_back("^$");
        return true;
    }
    if (!node.IsScalar()) {
        return Refuse(refusal, "value", "a value that is no scalar");
    }
    std::string text = node.Scalar();
    if (m.Exists) {
        if (text != "true" && text != "false") {
            return Refuse(refusal, "value", "exists takes true or false");
        }
        patterns->push_back(text == "true" ? "(?s)." : "^$");
        return true;
    }
    // A decimal User value is the uid itself; a name goes through the table.
    const bool uid = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (user && !uid) {
        auto it = UserTable().find(text);
        if (it == UserTable().end()) {
            return Refuse(refusal, "user name", text);
        }
        text = it->second;
    }
    if (m.Re) {
        std::string flags = std::string(m.ReI ? "i" : "") + (m.ReS ? "s" : "");
        const std::string pattern = flags.empty() ? text : "(?" + flags + ")" + text;
        std::string error;
        if (!CheckRegex(pattern, RegexAlphabet::Utf16Units, &error)) {
            return Refuse(refusal, "regex", error);
        }
        patterns->push_back(pattern);
        return true;
    }
    if (m.Cidr) {
        std::string pattern;
        if (!CidrPattern(text, &pattern)) {
            return Refuse(refusal, "value", "no network: " + text);
        }
        patterns->push_back(pattern);
        return true;
    }
    if (m.Cmp != Modifiers::None) {
        if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), ::isdigit)) {
            return Refuse(refusal, "value", "no non-negative integer: " + text);
        }
        const uint64_t v = std::stoull(text);
        uint64_t lo = 0, hi = UINT64_MAX;
        switch (m.Cmp) {
        case Modifiers::Lt:
            if (v == 0) {
                return true; // no number is below 0
            }
            hi = v - 1;
            break;
        case Modifiers::Lte:
            hi = v;
            break;
        case Modifiers::Gt:
            lo = v + 1;
            break;
        default:
            lo = v;
            break;
        }
        // Leading zeros still spell the number.
        patterns->push_back("^0*" + DecimalRange(lo, hi) + "$");
        if (lo == 0) {
            patterns->push_back("^0+$");
        }
        return true;
    }
    std::vector<std::string> bodies;
    if (m.Base64 || m.Base64Offset) {
        std::string plain;
        if (!Unescape(text, &plain)) {
            return Refuse(refusal, "value", "a wildcard under base64");
        }
        if (m.Base64) {
            bodies.push_back(Literal(Base64(plain)));
        } else {
            for (const std::string &variant : Base64Offsets(plain)) {
                bodies.push_back(Literal(variant));
            }
        }
    } else {
        bodies.push_back(WildcardBody(text, m.Windash));
    }
    const std::string flags = m.Cased ? "(?s)" : "(?si)";
    for (const std::string &body : bodies) {
        const char *head = m.Where == Modifiers::Whole || m.Where == Modifiers::Starts ? "^" : "";
        const char *tail = m.Where == Modifiers::Whole || m.Where == Modifiers::Ends ? "$" : "";
        patterns->push_back(flags + head + body + tail);
    }
    return true;
}

// ---- Rules ------------------------------------------------------------------------------------

RegexDfa NeverDfa()
{
    RegexDfa dfa;
    dfa.Alphabet = RegexAlphabet::Utf16Units;
    dfa.ClassCount = 1;
    dfa.Ranges = {{0, 0xFFFF, 0}};
    dfa.Next = {{-1}};
    dfa.Output = {0};
    return dfa;
}

class RuleCompiler {
public:
    RuleCompiler(const SigmaCategory &category, const SigmaOptions &options)
        : m_Category(category), m_Fields(static_cast<uint32_t>(category.Inputs.size())), m_Options(options)
    {
    }

    // The automaton of field patterns (their OR) on input `index`.
    bool Atom(const std::vector<std::string> &patterns, uint32_t index, RegexDfa *out, Refusal *refusal)
    {
        if (patterns.empty()) {
            *out = NeverDfa();
            return true;
        }
        RegexCompileOptions options;
        options.Alphabet = RegexAlphabet::Utf16Units;
        options.AnyMatch = true;
        options.StateLimit = m_Options.FieldStateLimit;
        options.NfaLimit = m_Options.NfaLimit;
        RegexDfa field;
        std::string error;
        if (!CompileRegexDfa(patterns, options, &field, &error)) {
            // A pattern the subset accepts may still be too large here.
            std::string parse;
            for (const std::string &pattern : patterns) {
                if (!CheckRegex(pattern, RegexAlphabet::Utf16Units, &parse)) {
                    return Refuse(refusal, "regex", error);
                }
            }
            return Refuse(refusal, "automaton size", error);
        }
        *out = SigmaFieldAtom(field, index, m_Fields);
        return true;
    }

    bool Combine(bool conjunction, const RegexDfa &a, const RegexDfa &b, RegexDfa *out, Refusal *refusal)
    {
        std::string error;
        const bool ok = conjunction ? SigmaAnd(a, b, m_Options.ProductLimit, out, &error)
                                    : SigmaOr(a, b, m_Options.ProductLimit, out, &error);
        return ok || Refuse(refusal, "automaton size", error);
    }

    bool Negate(const RegexDfa &a, RegexDfa *out, Refusal *refusal)
    {
        std::string error;
        return SigmaNot(a, m_Fields, m_Options.ProductLimit, out, &error) || Refuse(refusal, "automaton size", error);
    }

    // The AND (or OR) of a list of automata; an empty AND is every input.
    bool Fold(bool conjunction, std::vector<RegexDfa> parts, RegexDfa *out, Refusal *refusal)
    {
        if (parts.empty()) {
            *out = conjunction ? SigmaWellFormed(m_Fields) : NeverDfa();
            return true;
        }
        // Smaller ones first keep the products small.
        std::sort(parts.begin(), parts.end(),
                  [](const RegexDfa &x, const RegexDfa &y) { return x.Next.size() < y.Next.size(); });
        RegexDfa acc = std::move(parts[0]);
        for (size_t i = 1; i < parts.size(); ++i) {
            RegexDfa next;
            if (!Combine(conjunction, acc, parts[i], &next, refusal)) {
                return false;
            }
            acc = std::move(next);
        }
        *out = std::move(acc);
        return true;
    }

    int FieldIndex(const std::string &name) const
    {
        for (size_t i = 0; i < m_Category.Inputs.size(); ++i) {
            if (name == m_Category.Inputs[i]) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // `Field|modifier...: value or list` of a selection map.
    bool Key(const std::string &key, const YAML::Node &value, RegexDfa *out, Refusal *refusal)
    {
        std::vector<std::string> parts;
        std::stringstream split(key);
        for (std::string part; std::getline(split, part, '|');) {
            parts.push_back(part);
        }
        if (parts.empty()) {
            parts.push_back("");
        }
        Modifiers m;
        if (!ParseModifiers(std::vector<std::string>(parts.begin() + 1, parts.end()), &m, refusal)) {
            return false;
        }
        std::vector<YAML::Node> values;
        if (value.IsSequence()) {
            for (const YAML::Node &v : value) {
                values.push_back(v);
            }
            if (values.empty()) {
                return Refuse(refusal, "value", "an empty list under " + key);
            }
        } else {
            values.push_back(value);
        }
        // A key without a field searches every input (keywords).
        std::vector<uint32_t> fields;
        if (parts[0].empty()) {
            for (uint32_t i = 0; i < m_Fields; ++i) {
                fields.push_back(i);
            }
            if (m.Where == Modifiers::Whole && !m.Re && !m.Cidr && !m.Exists && m.Cmp == Modifiers::None) {
                m.Where = Modifiers::Contains;
            }
        } else {
            const int index = FieldIndex(parts[0]);
            if (index < 0) {
                return Refuse(refusal, "field " + parts[0]);
            }
            fields.push_back(static_cast<uint32_t>(index));
        }
        const bool user = parts[0] == "User";
        std::vector<std::vector<std::string>> groups; // OR inside, AND across (all)
        for (const YAML::Node &v : values) {
            std::vector<std::string> patterns;
            if (!ValuePatterns(v, m, user, &patterns, refusal)) {
                return false;
            }
            if (m.All || groups.empty()) {
                groups.push_back(std::move(patterns));
            } else {
                groups[0].insert(groups[0].end(), patterns.begin(), patterns.end());
            }
        }
        std::vector<RegexDfa> conjuncts;
        for (const auto &patterns : groups) {
            std::vector<RegexDfa> perField;
            for (uint32_t f : fields) {
                RegexDfa atom;
                if (!Atom(patterns, f, &atom, refusal)) {
                    return false;
                }
                perField.push_back(std::move(atom));
            }
            RegexDfa any;
            if (!Fold(false, std::move(perField), &any, refusal)) {
                return false;
            }
            conjuncts.push_back(std::move(any));
        }
        return Fold(true, std::move(conjuncts), out, refusal);
    }

    bool Selection(const YAML::Node &node, RegexDfa *out, Refusal *refusal)
    {
        if (node.IsMap()) {
            std::vector<RegexDfa> keys;
            for (auto it = node.begin(); it != node.end(); ++it) {
                RegexDfa key;
                if (!it->first.IsScalar() || !Key(it->first.Scalar(), it->second, &key, refusal)) {
                    return refusal->Reason.empty() ? Refuse(refusal, "selection", "a key that is no text") : false;
                }
                keys.push_back(std::move(key));
            }
            return Fold(true, std::move(keys), out, refusal);
        }
        if (node.IsSequence()) {
            bool maps = false, scalars = false;
            for (const YAML::Node &item : node) {
                (item.IsMap() ? maps : scalars) = true;
            }
            if (maps && scalars) {
                return Refuse(refusal, "selection", "a list of maps and values");
            }
            if (scalars) {
                // Keywords: any input contains one of them.
                return Key("", node, out, refusal);
            }
            std::vector<RegexDfa> alternatives;
            for (const YAML::Node &item : node) {
                RegexDfa one;
                if (!Selection(item, &one, refusal)) {
                    return false;
                }
                alternatives.push_back(std::move(one));
            }
            return Fold(false, std::move(alternatives), out, refusal);
        }
        if (node.IsScalar()) {
            return Key("", node, out, refusal);
        }
        return Refuse(refusal, "selection", "an empty selection");
    }

private:
    const SigmaCategory &m_Category;
    uint32_t m_Fields;
    const SigmaOptions &m_Options;
};

// ---- Conditions -------------------------------------------------------------------------------

// `*` any run, `?` one character, as in the selection patterns of `of`:
// the name prefixes each pattern prefix can match, one row at a time.
bool WildcardNameMatch(const std::string &pattern, const std::string &name)
{
    std::vector<char> row(name.size() + 1, 0);
    row[0] = 1;
    for (char p : pattern) {
        std::vector<char> next(name.size() + 1, 0);
        for (size_t n = 0; n <= name.size(); ++n) {
            if (p == '*') {
                next[n] = row[n] != 0 || (n > 0 && next[n - 1] != 0);
            } else if (n > 0 && row[n - 1] != 0 && (p == '?' || p == name[n - 1])) {
                next[n] = 1;
            }
        }
        row = std::move(next);
    }
    return row[name.size()] != 0;
}

class ConditionCompiler {
public:
    ConditionCompiler(RuleCompiler *rules, const std::vector<std::pair<std::string, YAML::Node>> &selections)
        : m_Rules(rules), m_Selections(selections)
    {
    }

    bool Compile(const std::string &text, RegexDfa *out, Refusal *refusal)
    {
        m_Tokens.clear();
        m_Pos = 0;
        m_Depth = 0;
        for (size_t i = 0; i < text.size();) {
            const char c = text[i];
            if (isspace(static_cast<unsigned char>(c))) {
                ++i;
            } else if (c == '(' || c == ')') {
                m_Tokens.push_back(std::string(1, c));
                ++i;
            } else if (c == '|') {
                return Refuse(refusal, "aggregation", text);
            } else {
                size_t j = i;
                while (j < text.size() && !isspace(static_cast<unsigned char>(text[j])) && text[j] != '(' &&
                       text[j] != ')' && text[j] != '|') {
                    ++j;
                }
                m_Tokens.push_back(text.substr(i, j - i));
                i = j;
            }
        }
        for (const std::string &t : m_Tokens) {
            if (t == "near" || t == "count") {
                return Refuse(refusal, "aggregation", text);
            }
        }
        if (!Or(out, refusal)) {
            return false;
        }
        if (m_Pos != m_Tokens.size()) {
            return Refuse(refusal, "condition", "unexpected " + m_Tokens[m_Pos] + " in " + text);
        }
        return true;
    }

private:
    bool Peek(const char *word) const { return m_Pos < m_Tokens.size() && m_Tokens[m_Pos] == word; }

    bool Or(RegexDfa *out, Refusal *refusal)
    {
        if (!And(out, refusal)) {
            return false;
        }
        while (Peek("or")) {
            ++m_Pos;
            RegexDfa right, both;
            if (!And(&right, refusal) || !m_Rules->Combine(false, *out, right, &both, refusal)) {
                return false;
            }
            *out = std::move(both);
        }
        return true;
    }

    bool And(RegexDfa *out, Refusal *refusal)
    {
        if (!Not(out, refusal)) {
            return false;
        }
        while (Peek("and")) {
            ++m_Pos;
            RegexDfa right, both;
            if (!Not(&right, refusal) || !m_Rules->Combine(true, *out, right, &both, refusal)) {
                return false;
            }
            *out = std::move(both);
        }
        return true;
    }

    bool Not(RegexDfa *out, Refusal *refusal)
    {
        if (++m_Depth > kMaxDepth) {
            return Refuse(refusal, "condition", "nested too deeply");
        }
        const bool ok = NotBody(out, refusal);
        --m_Depth;
        return ok;
    }

    bool NotBody(RegexDfa *out, Refusal *refusal)
    {
        if (Peek("not")) {
            ++m_Pos;
            RegexDfa inner;
            return Not(&inner, refusal) && m_Rules->Negate(inner, out, refusal);
        }
        return Primary(out, refusal);
    }

    bool Primary(RegexDfa *out, Refusal *refusal)
    {
        if (m_Pos >= m_Tokens.size()) {
            return Refuse(refusal, "condition", "the condition ends early");
        }
        const std::string token = m_Tokens[m_Pos++];
        if (token == "(") {
            if (!Or(out, refusal)) {
                return false;
            }
            if (!Peek(")")) {
                return Refuse(refusal, "condition", "missing )");
            }
            ++m_Pos;
            return true;
        }
        if ((token == "1" || token == "all" || token == "any") && Peek("of")) {
            ++m_Pos;
            if (m_Pos >= m_Tokens.size()) {
                return Refuse(refusal, "condition", "of without selections");
            }
            const std::string target = m_Tokens[m_Pos++];
            std::vector<RegexDfa> parts;
            for (const auto &[name, node] : m_Selections) {
                const bool chosen = target == "them" ? name[0] != '_' : WildcardNameMatch(target, name);
                if (chosen) {
                    RegexDfa one;
                    if (!SelectionDfa(name, &one, refusal)) {
                        return false;
                    }
                    parts.push_back(std::move(one));
                }
            }
            if (parts.empty()) {
                return Refuse(refusal, "condition", "no selection matches " + target);
            }
            return m_Rules->Fold(token == "all", std::move(parts), out, refusal);
        }
        if (token == ")" || token == "and" || token == "or" || token == "not" || token == "of") {
            return Refuse(refusal, "condition", "unexpected " + token);
        }
        return SelectionDfa(token, out, refusal);
    }

    bool SelectionDfa(const std::string &name, RegexDfa *out, Refusal *refusal)
    {
        auto cached = m_Cache.find(name);
        if (cached != m_Cache.end()) {
            *out = cached->second;
            return true;
        }
        for (const auto &[selection, node] : m_Selections) {
            if (selection == name) {
                if (!m_Rules->Selection(node, out, refusal)) {
                    return false;
                }
                m_Cache.emplace(name, *out);
                return true;
            }
        }
        return Refuse(refusal, "condition", "no selection " + name);
    }

    RuleCompiler *m_Rules;
    const std::vector<std::pair<std::string, YAML::Node>> &m_Selections;
    std::map<std::string, RegexDfa> m_Cache;
    std::vector<std::string> m_Tokens;
    size_t m_Pos = 0;
    // Parentheses and negations nest through Not.
    static constexpr int kMaxDepth = 100;
    int m_Depth = 0;
};

// Whether any key of the detection names the field.
bool NamesField(const YAML::Node &node, const std::string &field)
{
    if (node.IsMap()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            if (it->first.IsScalar()) {
                const std::string key = it->first.Scalar();
                if (key.substr(0, key.find('|')) == field) {
                    return true;
                }
            }
            if (NamesField(it->second, field)) {
                return true;
            }
        }
    } else if (node.IsSequence()) {
        for (const YAML::Node &item : node) {
            if (NamesField(item, field)) {
                return true;
            }
        }
    }
    return false;
}

// The inputs a selection names: bit i for input i, all of them for keywords.
uint32_t NamedInputs(const YAML::Node &node, const SigmaCategory &category, bool top)
{
    const uint32_t all = (1u << category.Inputs.size()) - 1;
    uint32_t mask = 0;
    if (node.IsMap()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            if (!it->first.IsScalar()) {
                continue;
            }
            const std::string key = it->first.Scalar();
            const std::string field = key.substr(0, key.find('|'));
            if (top) {
                if (key != "condition") {
                    mask |= NamedInputs(it->second, category, false);
                }
                continue;
            }
            if (field.empty()) {
                return all;
            }
            for (size_t i = 0; i < category.Inputs.size(); ++i) {
                if (field == category.Inputs[i]) {
                    mask |= 1u << i;
                }
            }
        }
    } else if (node.IsSequence()) {
        for (const YAML::Node &item : node) {
            mask |= item.IsMap() ? NamedInputs(item, category, false) : all;
        }
    } else if (node.IsScalar() && !top) {
        mask = all;
    }
    return mask;
}

std::string ScalarOf(const YAML::Node &node, const char *key)
{
    const YAML::Node value = node[key];
    return value && value.IsScalar() ? value.Scalar() : "";
}

// A rule's document as the compiler reads it, aliases expanded: nodes,
// nesting and scalar text. Anchors make the document a graph (yaml-cpp
// registers an anchor before its node's content, so `&a [*a]` is a cycle,
// and each alias of a doubling chain doubles the walk), which every walk
// of the detection below would follow without end. Published rules are a
// few hundred nodes at most, five levels deep, a few kilobytes of text.
constexpr size_t kMaxRuleNodes = 100000;
constexpr size_t kMaxRuleDepth = 64;
constexpr size_t kMaxRuleText = size_t{1} << 20;

bool CheckRuleSize(const YAML::Node &doc, Refusal *refusal)
{
    std::vector<std::pair<YAML::Node, size_t>> pending{{doc, 1}};
    size_t nodes = 0, text = 0;
    while (!pending.empty()) {
        const auto [node, depth] = std::move(pending.back());
        pending.pop_back();
        if (++nodes > kMaxRuleNodes) {
            return Refuse(refusal, "rule size",
                          "more than " + std::to_string(kMaxRuleNodes) + " nodes with its aliases expanded");
        }
        if (depth > kMaxRuleDepth) {
            return Refuse(refusal, "rule size", "nested deeper than " + std::to_string(kMaxRuleDepth) + " levels");
        }
        if (node.IsScalar()) {
            text += node.Scalar().size();
            if (text > kMaxRuleText) {
                return Refuse(refusal, "rule size",
                              "more than " + std::to_string(kMaxRuleText) + " bytes of text with its aliases expanded");
            }
        } else if (node.IsMap()) {
            for (auto it = node.begin(); it != node.end(); ++it) {
                pending.push_back({it->first, depth + 1});
                pending.push_back({it->second, depth + 1});
            }
        } else if (node.IsSequence()) {
            for (auto it = node.begin(); it != node.end(); ++it) {
                pending.push_back({*it, depth + 1});
            }
        }
    }
    return true;
}

// One rule document: its table row and automaton, or why not.
bool CompileRule(const YAML::Node &doc, const SigmaOptions &options, SigmaRule *rule, Refusal *refusal)
{
    if (!doc.IsMap()) {
        return Refuse(refusal, "no rule", "a document that is no map");
    }
    rule->Id = ScalarOf(doc, "id");
    rule->Title = ScalarOf(doc, "title");
    rule->Level = ScalarOf(doc, "level");
    const YAML::Node tags = doc["tags"];
    if (tags && tags.IsSequence()) {
        for (const YAML::Node &t : tags) {
            if (t.IsScalar()) {
                rule->Tags.push_back(t.Scalar());
            }
        }
    }
    if (rule->Id.empty()) {
        return Refuse(refusal, "id", "no id");
    }
    if (!CheckRuleSize(doc, refusal)) {
        return false;
    }
    const YAML::Node logsource = doc["logsource"];
    const YAML::Node detection = doc["detection"];
    if (logsource && logsource.IsMap()) {
        rule->Category = ScalarOf(logsource, "category");
    }
    if (!logsource || !logsource.IsMap() || ScalarOf(logsource, "product") != "linux" || logsource["service"]) {
        return Refuse(refusal, "logsource");
    }
    if (!detection || !detection.IsMap()) {
        return Refuse(refusal, "detection", "no detection map");
    }
    if (detection["timeframe"]) {
        return Refuse(refusal, "timeframe");
    }
    const bool hostname = NamesField(detection, "DestinationHostname");
    const SigmaCategory *category = nullptr;
    for (const SigmaCategory &c : SigmaCategories()) {
        if (rule->Category == c.Name && (c.Channel != 1729 || !hostname) && (c.Channel != 1730 || hostname)) {
            category = &c;
            break;
        }
    }
    if (category == nullptr) {
        return Refuse(refusal, "logsource", rule->Category);
    }
    rule->Channel = category->Channel;
    rule->Inputs = NamedInputs(detection, *category, true);
    std::vector<std::pair<std::string, YAML::Node>> selections;
    YAML::Node condition;
    for (auto it = detection.begin(); it != detection.end(); ++it) {
        const std::string name = it->first.IsScalar() ? it->first.Scalar() : "";
        if (name == "condition") {
            condition = it->second;
        } else if (!name.empty()) {
            selections.push_back({name, it->second});
        }
    }
    std::vector<std::string> conditions;
    if (condition && condition.IsScalar()) {
        conditions.push_back(condition.Scalar());
    } else if (condition && condition.IsSequence()) {
        for (const YAML::Node &c : condition) {
            if (!c.IsScalar()) {
                return Refuse(refusal, "condition", "a condition that is no text");
            }
            conditions.push_back(c.Scalar());
        }
    }
    if (conditions.empty()) {
        return Refuse(refusal, "condition", "no condition");
    }
    RuleCompiler compiler(*category, options);
    ConditionCompiler conditionCompiler(&compiler, selections);
    // A list of conditions is their OR.
    std::vector<RegexDfa> parts;
    for (const std::string &text : conditions) {
        RegexDfa one;
        if (!conditionCompiler.Compile(text, &one, refusal)) {
            return false;
        }
        parts.push_back(std::move(one));
    }
    if (!compiler.Fold(false, std::move(parts), &rule->Automaton, refusal)) {
        return false;
    }
    if (rule->Automaton.Next.size() > RegexMaxStates) {
        return Refuse(refusal, "automaton size",
                      "the rule needs " + std::to_string(rule->Automaton.Next.size()) + " states");
    }
    return true;
}

// Rules of one channel into entries: the largest automata first, each rule
// into the entry whose product with it stays smallest within the budget
// (and the engine's classes), 64 rules at most, else into an entry of its
// own. A rule whose automaton cannot be written alone is left out.
bool GroupRules(const std::vector<const SigmaRule *> &rules, const SigmaOptions &options,
                std::vector<SigmaEntry> *entries, std::vector<const SigmaRule *> *unwritable, std::string *error)
{
    // Rules naming the same inputs next to each other: a rule's search of
    // one input repeats in the product for every outcome another rule's
    // other input can leave, so such mixes make the largest products.
    std::vector<const SigmaRule *> order(rules);
    std::stable_sort(order.begin(), order.end(), [](const SigmaRule *a, const SigmaRule *b) {
        if (a->Inputs != b->Inputs) {
            return a->Inputs < b->Inputs;
        }
        return a->Automaton.Next.size() > b->Automaton.Next.size();
    });
    std::vector<SigmaEntry> open;
    for (const SigmaRule *rule : order) {
        std::vector<uint8_t> blob;
        std::string why;
        if (!WriteRegexBlob(rule->Automaton, options.BlobVersion, &blob, &why)) {
            unwritable->push_back(rule);
            continue;
        }
        int best = -1;
        RegexDfa bestDfa;
        const size_t window = open.size() > options.OpenEntries ? open.size() - options.OpenEntries : 0;
        for (size_t g = window; g < open.size(); ++g) {
            SigmaEntry &entry = open[g];
            if (entry.Patterns.size() >= 64) {
                continue;
            }
            const uint64_t bit = 1ull << entry.Patterns.size();
            RegexDfa joined;
            if (SigmaProduct(
                    entry.Automaton, rule->Automaton, [bit](uint64_t x, uint64_t r) { return x | (r != 0 ? bit : 0); },
                    options.TrialLimit, &joined, &why) &&
                joined.Next.size() <= options.StateBudget && (best < 0 || joined.Next.size() < bestDfa.Next.size())) {
                best = static_cast<int>(g);
                bestDfa = std::move(joined);
            }
        }
        if (best >= 0) {
            open[best].Automaton = std::move(bestDfa);
            open[best].Patterns.push_back(rule->Pattern);
        } else {
            SigmaEntry entry;
            entry.Automaton = rule->Automaton;
            entry.Patterns = {rule->Pattern};
            open.push_back(std::move(entry));
        }
    }
    for (SigmaEntry &entry : open) {
        // Bits in pattern order, so the records (and the events) follow it.
        std::vector<size_t> byPattern(entry.Patterns.size());
        for (size_t k = 0; k < byPattern.size(); ++k) {
            byPattern[k] = k;
        }
        std::sort(byPattern.begin(), byPattern.end(),
                  [&](size_t x, size_t y) { return entry.Patterns[x] < entry.Patterns[y]; });
        std::vector<uint32_t> patterns(byPattern.size());
        std::vector<unsigned> bitOf(byPattern.size());
        for (size_t k = 0; k < byPattern.size(); ++k) {
            patterns[k] = entry.Patterns[byPattern[k]];
            bitOf[byPattern[k]] = static_cast<unsigned>(k);
        }
        for (uint64_t &value : entry.Automaton.Output) {
            uint64_t moved = 0;
            for (size_t k = 0; k < bitOf.size(); ++k) {
                if ((value >> k & 1) != 0) {
                    moved |= 1ull << bitOf[k];
                }
            }
            value = moved;
        }
        entry.Patterns = std::move(patterns);
        std::string why;
        if (!WriteRegexBlob(entry.Automaton, options.BlobVersion, &entry.Blob, &why)) {
            *error = why;
            return false;
        }
        entries->push_back(std::move(entry));
    }
    return true;
}

// yaml-cpp 0.7 neither takes nor refuses a token no node can start with
// at a document's top (a "," outside a flow collection): every document
// after it is the same empty one, and LoadAll gathers them until memory
// runs out. The documents' events go through this first, nodes not kept:
// a document that starts where the one before it started is that token.
class DocumentStarts : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark &mark) override { Start = mark; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark &, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark &, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark &, const std::string &, YAML::anchor_t, const std::string &) override {}
    void OnSequenceStart(const YAML::Mark &, const std::string &, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark &, const std::string &, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}

    YAML::Mark Start;
};

// False with the place where the documents stop advancing.
bool DocumentsAdvance(const std::string &text, YAML::Mark *stuck)
{
    std::istringstream in(text);
    YAML::Parser parser(in);
    DocumentStarts starts;
    int last = -1;
    while (parser.HandleNextDocument(starts)) {
        if (starts.Start.pos <= last) {
            *stuck = starts.Start;
            return false;
        }
        last = starts.Start.pos;
    }
    return true;
}

void AppendJsonString(std::string *out, const std::string &text)
{
    out->push_back('"');
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\u%04x", c);
            *out += escape;
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
    out->push_back('"');
}

} // namespace

bool CompileSigma(const std::vector<SigmaSource> &sources, const SigmaOptions &options, SigmaOutput *output,
                  std::string *error)
{
    *output = SigmaOutput();
    std::vector<SigmaRule> compiled;
    std::set<std::string> ids;
    for (const SigmaSource &source : sources) {
        std::vector<YAML::Node> docs;
        try {
            YAML::Mark stuck;
            if (!DocumentsAdvance(source.Text, &stuck)) {
                const char at = stuck.pos >= 0 && static_cast<size_t>(stuck.pos) < source.Text.size()
                                    ? source.Text[stuck.pos]
                                    : ' ';
                *error = source.File + ":" + std::to_string(stuck.line + 1) + ": unexpected '" + at + "'";
                return false;
            }
            docs = YAML::LoadAll(source.Text);
        } catch (const YAML::Exception &e) {
            *error = source.File + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg;
            return false;
        }
        for (const YAML::Node &doc : docs) {
            if (!doc || doc.IsNull()) {
                continue;
            }
            SigmaRule rule;
            rule.File = source.File;
            Refusal refusal;
            bool ok = false;
            try {
                ok = CompileRule(doc, options, &rule, &refusal);
            } catch (const YAML::Exception &e) {
                refusal = {"yaml", e.what()};
            }
            if (ok && !ids.insert(rule.Id).second) {
                ok = false;
                refusal = {"duplicate id", ""};
            }
            if (!ok) {
                output->Refusals.push_back({rule.Id, rule.File, refusal.Reason, refusal.Detail, rule.Category});
                continue;
            }
            compiled.push_back(std::move(rule));
        }
    }
    std::sort(compiled.begin(), compiled.end(), [](const SigmaRule &a, const SigmaRule &b) { return a.Id < b.Id; });
    for (const SigmaCategory &category : SigmaCategories()) {
        output->Entries[category.Channel];
    }
    // Pattern ids only for the rules that are written.
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t pattern = SigmaFirstPatternId;
        for (SigmaRule &rule : compiled) {
            rule.Pattern = pattern++;
        }
        std::vector<const SigmaRule *> unwritable;
        for (auto &[channel, entries] : output->Entries) {
            entries.clear();
            std::vector<const SigmaRule *> rules;
            for (const SigmaRule &rule : compiled) {
                if (rule.Channel == channel) {
                    rules.push_back(&rule);
                }
            }
            if (!GroupRules(rules, options, &entries, &unwritable, error)) {
                return false;
            }
        }
        if (unwritable.empty()) {
            break;
        }
        std::set<std::string> dropped;
        for (const SigmaRule *rule : unwritable) {
            output->Refusals.push_back(
                {rule->Id, rule->File, "automaton size", "the blob is beyond the limits", rule->Category});
            dropped.insert(rule->Id);
        }
        compiled.erase(std::remove_if(compiled.begin(), compiled.end(),
                                      [&](const SigmaRule &r) { return dropped.count(r.Id) != 0; }),
                       compiled.end());
    }
    output->Rules = std::move(compiled);
    return true;
}

bool WriteSigmaMatcherFile(const std::vector<SigmaEntry> &entries, uint32_t channel, uint32_t first, uint32_t last,
                           std::vector<uint8_t> *file, std::string *error)
{
    std::vector<qv::content::MatcherEntrySpec> specs;
    for (const SigmaEntry &entry : entries) {
        qv::content::MatcherEntrySpec spec;
        spec.Automaton = entry.Blob;
        for (uint32_t pattern : entry.Patterns) {
            spec.Records.push_back({pattern, 0, pattern, 0});
        }
        specs.push_back(std::move(spec));
    }
    *file = qv::content::WriteTemplateMatcherChannelFile(specs, last, channel);
    for (size_t b = 0; b < 4; ++b) {
        (*file)[12 + b] = static_cast<uint8_t>(first >> (8 * b));
    }
    // The matcher's own check, on a copy (it resolves the slots in place).
    std::vector<uint8_t> copy(*file);
    const NTSTATUS status = FixupAndValidateTemplateDfaList(copy.size(), copy.data());
    if (status != 0) {
        char text[80];
        snprintf(text, sizeof(text), "channel %u: the file fails validation: 0x%08X", channel,
                 static_cast<unsigned>(status));
        *error = text;
        return false;
    }
    return true;
}

std::vector<uint8_t> WriteSigmaDynamicPatterns(const std::vector<qv::content::DynamicPatternEntrySpec> &base,
                                               const std::vector<SigmaRule> &rules, uint32_t first, uint32_t last)
{
    std::vector<qv::content::DynamicPatternEntrySpec> entries(base);
    for (const SigmaRule &rule : rules) {
        qv::content::DynamicPatternEntrySpec entry;
        entry.PatternId = rule.Pattern;
        entry.Tags.push_back({3, 8, SigmaTagBase | rule.Pattern});
        entries.push_back(std::move(entry));
    }
    std::vector<uint8_t> file = qv::content::WriteDynamicPatternChannelFile(entries, last);
    for (size_t b = 0; b < 4; ++b) {
        file[12 + b] = static_cast<uint8_t>(first >> (8 * b));
    }
    return file;
}

std::string SigmaRulesJson(const std::vector<SigmaRule> &rules)
{
    std::string out = "[";
    for (size_t i = 0; i < rules.size(); ++i) {
        const SigmaRule &r = rules[i];
        out += i == 0 ? "\n  {" : ",\n  {";
        out += "\"id\": ";
        AppendJsonString(&out, r.Id);
        out += ", \"title\": ";
        AppendJsonString(&out, r.Title);
        out += ", \"level\": ";
        AppendJsonString(&out, r.Level);
        out += ", \"tags\": [";
        for (size_t t = 0; t < r.Tags.size(); ++t) {
            out += t == 0 ? "" : ", ";
            AppendJsonString(&out, r.Tags[t]);
        }
        out += "], \"pattern\": " + std::to_string(r.Pattern) + ", \"category\": ";
        AppendJsonString(&out, r.Category);
        out += ", \"channel\": " + std::to_string(r.Channel) + ", \"file\": ";
        AppendJsonString(&out, r.File);
        out += "}";
    }
    return out + (rules.empty() ? "]\n" : "\n]\n");
}

std::string SigmaRefusedJson(const std::vector<SigmaRefusal> &refusals)
{
    std::string out = "[";
    for (size_t i = 0; i < refusals.size(); ++i) {
        out += i == 0 ? "\n  {" : ",\n  {";
        out += "\"id\": ";
        AppendJsonString(&out, refusals[i].Id);
        out += ", \"file\": ";
        AppendJsonString(&out, refusals[i].File);
        out += ", \"reason\": ";
        AppendJsonString(&out, refusals[i].Reason);
        out += "}";
    }
    return out + (refusals.empty() ? "]\n" : "\n]\n");
}

} // namespace qvsim
