#include "sim/content/ruleset_source.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

namespace qvsim {
namespace {

struct OpcodeRow {
    uint16_t Opcode;
    const char *Name;
    const char *Operands; // b u8, w u16, d u32, q u64, j u32 forward jump
};

constexpr OpcodeRow kOpcodes[] = {
    {1, "BeginDirectSearch", "w"},
    {2, "CollectDirectSearch", "d"},
    {3, "SetDirectSearchParameter", "wd"},
    {4, "PushDirectSearchLevel", ""},
    {5, "PopDirectSearchLevel", ""},
    {6, "DirectSearchByName", "wd"},
    {7, "DirectSearchByPattern", "wdb"},
    {8, "DirectSearchByVariable", "wd"},
    {9, "DirectSearchAllFolders", "wb"},
    {10, "SetDirectSearchOption", "wb"},
    {11, "ReadObjectProperty", "dwwd"},
    {12, "ClearObject", "d"},
    {13, "FilterObject", "ddd"},
    {14, "CombineObjects", "bddd"},
    {15, "StartEntity", "qw"},
    {16, "BeginEntityRecords", "d"},
    {17, "SetEntityField", "wd"},
    {18, "FinishEntity", ""},
    {19, "SkipEntityOperands", "qwd"},
    {20, "AddEmptyEntity", "q"},
    {21, "ClearVariable", "d"},
    {22, "FilterVariable", "ddd"},
    {23, "CombineVariables", "bddd"},
    {24, "RegexIsMatch", "ddd"},
    {25, "RegexExtract", "ddd"},
    {26, "SplitString", "ddd"},
    {27, "AppendString", "ddd"},
    {28, "PrependString", "ddd"},
    {29, "AddStringValue", "dd"},
    {30, "ConcatenateStrings", "ddd"},
    {31, "CompareString", "dbdd"},
    {32, "BooleanAnd", "ddd"},
    {33, "BooleanOr", "ddd"},
    {34, "BooleanNot", "dd"},
    {35, "CompareVersion", "dbdd"},
    {36, "CompareSignedInteger", "dbqd"},
    {37, "CompareUnsignedInteger", "dbqd"},
    {38, "Jump", "j"},
    {39, "JumpIfLevel", "bdj"},
    {40, "BinaryRegexExtractMatch", "ddwdwdd"},
    {41, "BinaryRegexIsMatch", "ddwdd"},
    {43, "DecodeBinary", "dwd"},
    {44, "ParseVersion", "dd"},
    {48, "CreateProbe", "w"},
    {49, "CollectProbe", "d"},
    {50, "SetProbeStringParameter", "wd"},
    {51, "SetProbeIntegerParameter", "wq"},
    {53, "GetTableColumn", "ddwd"},
    {54, "GetTableColumnByName", "ddwd"},
    {55, "SelectTableRows", "ddd"},
    {56, "SetProbePatternParameter", "wd"},
    {57, "SetProbeVariableParameter", "wd"},
    {59, "IsNotSet", "dd"},
    {61, "BinaryRegexExtractMatchEx", "dddddbwb"},
    {62, "BinaryRegexIsMatchEx", "ddddbw"},
    {63, "DecodeBinaryList", "dwd"},
    {64, "ParseVersionList", "dd"},
    {65, "FlattenList", "dd"},
    {66, "JumpIfVariable", "bdj"},
    {0xFFFD, "Sleep", "d"},
    {0xFFFE, "Nop", ""},
};

const OpcodeRow *FindByName(const std::string &name)
{
    for (const OpcodeRow &row : kOpcodes) {
        if (name == row.Name) {
            return &row;
        }
    }
    return nullptr;
}

const OpcodeRow *FindByOpcode(uint16_t opcode)
{
    for (const OpcodeRow &row : kOpcodes) {
        if (row.Opcode == opcode) {
            return &row;
        }
    }
    return nullptr;
}

size_t Width(char kind) { return kind == 'b' ? 1 : kind == 'w' ? 2 : kind == 'q' ? 8 : 4; }

void Put(std::vector<uint8_t> &out, uint64_t value, size_t width)
{
    for (size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

void Put32(std::vector<uint8_t> &out, uint32_t value) { Put(out, value, 4); }

void Set32(std::vector<uint8_t> &out, size_t at, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i) {
        out[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t Get(const std::vector<uint8_t> &in, size_t at, size_t width)
{
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value |= uint64_t{in[at + i]} << (8 * i);
    }
    return value;
}

std::optional<uint64_t> ParseNumber(const std::string &text, size_t width = 8)
{
    if (text.empty()) {
        return std::nullopt;
    }
    bool negative = text[0] == '-';
    std::string digits = negative ? text.substr(1) : text;
    if (digits.empty()) {
        return std::nullopt;
    }
    size_t used = 0;
    uint64_t value = 0;
    try {
        value = std::stoull(digits, &used, 0);
    } catch (...) {
        return std::nullopt;
    }
    if (used != digits.size()) {
        return std::nullopt;
    }
    if (negative) {
        value = 0 - value;
    }
    if (width < 8) {
        uint64_t mask = (uint64_t{1} << (8 * width)) - 1;
        if (!negative && value > mask) {
            return std::nullopt;
        }
        value &= mask;
    }
    return value;
}

bool ParseHex(const std::string &text, std::vector<uint8_t> *bytes)
{
    bytes->clear();
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits.push_back(c);
        }
    }
    if (digits == "-") {
        return true;
    }
    if (digits.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        char pair[3] = {digits[i], digits[i + 1], 0};
        char *end = nullptr;
        unsigned long value = strtoul(pair, &end, 16);
        if (end != pair + 2) {
            return false;
        }
        bytes->push_back(static_cast<uint8_t>(value));
    }
    return true;
}

std::string Hex(const std::vector<uint8_t> &bytes, size_t begin = 0, size_t end = SIZE_MAX)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    end = std::min(end, bytes.size());
    for (size_t i = begin; i < end; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 15]);
    }
    return text.empty() ? "-" : text;
}

std::vector<std::string> Tokens(const std::string &line)
{
    std::vector<std::string> tokens;
    std::istringstream in(line);
    std::string token;
    while (in >> token) {
        tokens.push_back(token);
    }
    return tokens;
}

// "text" with \\ \" \uXXXX escapes, as UTF-16 units.
bool ParseQuoted(const std::string &rest, std::u16string *units)
{
    size_t start = rest.find('"');
    size_t end = rest.rfind('"');
    if (start == std::string::npos || end == start) {
        return false;
    }
    units->clear();
    for (size_t i = start + 1; i < end; ++i) {
        char c = rest[i];
        if (c == '\\' && i + 1 < end) {
            char next = rest[++i];
            if (next == 'u' && i + 4 < end) {
                units->push_back(static_cast<char16_t>(strtoul(rest.substr(i + 1, 4).c_str(), nullptr, 16)));
                i += 4;
            } else {
                units->push_back(static_cast<unsigned char>(next));
            }
        } else {
            units->push_back(static_cast<unsigned char>(c));
        }
    }
    return true;
}

std::string Quote(const std::u16string &units)
{
    std::string text = "\"";
    for (char16_t unit : units) {
        if (unit == u'"' || unit == u'\\') {
            text.push_back('\\');
            text.push_back(static_cast<char>(unit));
        } else if (unit >= 0x20 && unit < 0x7F) {
            text.push_back(static_cast<char>(unit));
        } else {
            char buffer[8];
            snprintf(buffer, sizeof(buffer), "\\u%04x", unsigned{unit});
            text += buffer;
        }
    }
    return text + "\"";
}

struct Entry {
    std::vector<uint8_t> Bytes; // the entry after its length word
    std::optional<uint32_t> Length;
    std::optional<size_t> SameAs; // shares the bytes of an earlier entry
};

struct TableSpec {
    bool Present = false;
    std::vector<Entry> Entries;
    std::optional<uint32_t> Offset, Size, Version, Type, Count;
};

struct Instruction {
    uint16_t Opcode = 0;
    uint16_t Flags = 0;
    const OpcodeRow *Row = nullptr;
    std::vector<uint64_t> Operands;
    std::string Target; // label of the jump operand
    std::vector<uint8_t> Raw;
    size_t Line = 0;
};

struct Program {
    uint32_t Magic = 0x05A1C5EF;
    uint32_t HeaderSize = 20;
    uint32_t Reserved = 0;
    std::optional<uint32_t> InstructionsOffset, TablesOffset, InstructionsCount, TablesSize;
    uint32_t InstructionsVersion = 1;
    uint32_t TablesVersion = 1;
    bool Tables = false;
    TableSpec Kinds[3]; // string, dfa, version
    std::vector<Instruction> Code;
    std::map<std::string, size_t> Labels; // label -> instruction index it precedes
    std::optional<size_t> Truncate;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> Patches;
    std::optional<std::vector<uint8_t>> Raw;
};

int KindIndex(const std::string &name) { return name == "string" ? 0 : name == "dfa" ? 1 : name == "version" ? 2 : -1; }

std::vector<uint8_t> LayOut(const Program &program, const std::vector<uint8_t> &code)
{
    std::vector<uint8_t> out;
    Put32(out, program.Magic);
    Put32(out, program.HeaderSize);
    Put32(out, program.Reserved);
    Put32(out, 0);
    Put32(out, 0);
    uint32_t instructions = static_cast<uint32_t>(out.size());
    Put32(out, 8);
    Put32(out, program.InstructionsVersion);
    Put32(out, program.InstructionsCount.value_or(static_cast<uint32_t>(code.size())));
    out.insert(out.end(), code.begin(), code.end());
    uint32_t tables = 0;
    if (program.Tables) {
        tables = static_cast<uint32_t>(out.size());
        Put32(out, program.TablesSize.value_or(20));
        Put32(out, program.TablesVersion);
        size_t offsetsAt = out.size();
        Put32(out, 0);
        Put32(out, 0);
        Put32(out, 0);
        const int order[3] = {0, 1, 2}; // string, dfa, version: the order of the offset words
        for (int kind : order) {
            const TableSpec &table = program.Kinds[kind];
            if (!table.Present) {
                continue;
            }
            uint32_t x = static_cast<uint32_t>(out.size());
            uint32_t count = static_cast<uint32_t>(table.Entries.size());
            uint32_t size = table.Size.value_or(20 + 4 * count);
            Set32(out, offsetsAt + 4 * kind, table.Offset.value_or(x - tables));
            Put32(out, size);
            Put32(out, table.Version.value_or(1));
            Put32(out, table.Type.value_or(static_cast<uint32_t>(kind)));
            Put32(out, 0);
            Put32(out, table.Count.value_or(count));
            size_t offsetArray = out.size();
            for (uint32_t i = 0; i < count; ++i) {
                Put32(out, 0);
            }
            // Entries sit after the offsets, relative to X + size.
            uint32_t base = x + size;
            while (out.size() < base) {
                out.push_back(0);
            }
            std::vector<uint32_t> placed;
            for (uint32_t i = 0; i < count; ++i) {
                const Entry &entry = table.Entries[i];
                uint32_t at = entry.SameAs ? placed[*entry.SameAs] : static_cast<uint32_t>(out.size());
                if (!entry.SameAs) {
                    Put32(out, entry.Length.value_or(static_cast<uint32_t>(entry.Bytes.size())));
                    out.insert(out.end(), entry.Bytes.begin(), entry.Bytes.end());
                }
                placed.push_back(at);
                Set32(out, offsetArray + 4 * i, at - base);
            }
        }
    }
    Set32(out, 12, program.TablesOffset.value_or(tables));
    Set32(out, 16, program.InstructionsOffset.value_or(instructions));
    for (const auto &[at, bytes] : program.Patches) {
        if (out.size() < at + bytes.size()) {
            out.resize(at + bytes.size());
        }
        memcpy(out.data() + at, bytes.data(), bytes.size());
    }
    if (program.Truncate && *program.Truncate < out.size()) {
        out.resize(*program.Truncate);
    }
    return out;
}

// The line after its first word (the directive's own text, unsplit).
std::string RestOfLine(const std::string &line, const std::string &word)
{
    size_t at = line.find(word) + word.size();
    return line.substr(at);
}

// A 32-bit number token; false when absent or not a number.
bool Number32(const std::vector<std::string> &tokens, size_t index, uint32_t *out)
{
    if (index >= tokens.size()) {
        return false;
    }
    std::optional<uint64_t> value = ParseNumber(tokens[index], 4);
    if (!value) {
        return false;
    }
    *out = static_cast<uint32_t>(*value);
    return true;
}

// A line of the code section: a label, raw bytes or an instruction with its
// operands (a jump may name a later label).
bool ParseCodeLine(const std::vector<std::string> &tokens, const std::string &line, size_t number, Program *program,
                   std::string *why)
{
    const std::string &word = tokens[0];
    if (word.back() == ':' && tokens.size() == 1) {
        std::string label = word.substr(0, word.size() - 1);
        if (program->Labels.count(label) != 0) {
            *why = "label defined twice: " + label;
            return false;
        }
        program->Labels[label] = program->Code.size();
        return true;
    }
    Instruction insn;
    insn.Line = number;
    if (word == "bytes") {
        if (!ParseHex(RestOfLine(line, word), &insn.Raw)) {
            *why = "bad hex";
            return false;
        }
        program->Code.push_back(insn);
        return true;
    }
    std::string name = word;
    size_t slash = name.find('/');
    if (slash != std::string::npos) {
        std::optional<uint64_t> flags = ParseNumber(name.substr(slash + 1), 2);
        if (!flags) {
            *why = "bad flags";
            return false;
        }
        insn.Flags = static_cast<uint16_t>(*flags);
        name.resize(slash);
    }
    insn.Row = FindByName(name);
    if (insn.Row == nullptr) {
        *why = "unknown mnemonic: " + name;
        return false;
    }
    insn.Opcode = insn.Row->Opcode;
    size_t count = strlen(insn.Row->Operands);
    if (tokens.size() != count + 1) {
        *why = name + " takes " + std::to_string(count) + " operands";
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        char kind = insn.Row->Operands[i];
        const std::string &operand = tokens[i + 1];
        if (kind == 'j' && operand[0] == '@') {
            insn.Target = operand.substr(1);
            insn.Operands.push_back(0);
            continue;
        }
        std::string digits = kind == 'j' && operand[0] == '+' ? operand.substr(1) : operand;
        std::optional<uint64_t> value = ParseNumber(digits, Width(kind));
        if (!value) {
            *why = "bad operand: " + operand;
            return false;
        }
        insn.Operands.push_back(*value);
    }
    program->Code.push_back(insn);
    return true;
}

// An entry of the string, automaton or version table.
bool ParseTableEntry(const std::vector<std::string> &tokens, const std::string &line, const std::string &baseDirectory,
                     Program *program, std::string *why)
{
    const std::string &word = tokens[0];
    uint32_t value = 0;
    Entry entry;
    int kind = word.rfind("string", 0) == 0 ? 0 : word.rfind("dfa", 0) == 0 ? 1 : 2;
    TableSpec &table = program->Kinds[kind];
    table.Present = true;
    if (word == "string") {
        std::u16string units;
        if (!ParseQuoted(RestOfLine(line, word), &units)) {
            *why = "bad string";
            return false;
        }
        units.push_back(0);
        for (char16_t unit : units) {
            entry.Bytes.push_back(static_cast<uint8_t>(unit));
            entry.Bytes.push_back(static_cast<uint8_t>(unit >> 8));
        }
    } else if (word == "string-raw" || word == "dfa") {
        if (!ParseHex(RestOfLine(line, word), &entry.Bytes)) {
            *why = "bad hex";
            return false;
        }
    } else if (word == "string-ref") {
        if (!Number32(tokens, 1, &value) || value >= table.Entries.size()) {
            *why = "bad reference";
            return false;
        }
        entry.SameAs = value;
    } else if (word == "dfa-file") {
        std::ifstream in(baseDirectory + "/" + (tokens.size() > 1 ? tokens[1] : ""), std::ios::binary);
        if (!in) {
            *why = "cannot read " + (tokens.size() > 1 ? tokens[1] : "");
            return false;
        }
        entry.Bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (word == "dfa-length") {
        if (table.Entries.empty() || !Number32(tokens, 1, &value)) {
            *why = "dfa-length needs an entry before it";
            return false;
        }
        table.Entries.back().Length = value;
        return true;
    } else {
        if (tokens.size() != 2) {
            *why = "version takes one value";
            return false;
        }
        if (tokens[1] != "-") {
            std::istringstream parts(tokens[1]);
            std::string part;
            while (std::getline(parts, part, '.')) {
                std::optional<uint64_t> component = ParseNumber(part, 4);
                if (!component) {
                    *why = "bad version";
                    return false;
                }
                Put32(entry.Bytes, static_cast<uint32_t>(*component));
            }
        }
    }
    table.Entries.push_back(entry);
    return true;
}

// The KEY=VALUE fields of a table line.
bool ParseTableFields(const std::vector<std::string> &tokens, TableSpec *table, std::string *why)
{
    table->Present = true;
    for (size_t i = 2; i < tokens.size(); ++i) {
        size_t equals = tokens[i].find('=');
        std::optional<uint64_t> field = equals == std::string::npos ? std::nullopt
                                                                    : ParseNumber(tokens[i].substr(equals + 1), 4);
        std::string key = equals == std::string::npos ? tokens[i] : tokens[i].substr(0, equals);
        if (!field) {
            *why = "bad table field: " + tokens[i];
            return false;
        }
        auto set = static_cast<uint32_t>(*field);
        if (key == "offset") {
            table->Offset = set;
        } else if (key == "size") {
            table->Size = set;
        } else if (key == "version") {
            table->Version = set;
        } else if (key == "type") {
            table->Type = set;
        } else if (key == "count") {
            table->Count = set;
        } else {
            *why = "unknown table field: " + key;
            return false;
        }
    }
    return true;
}

// Instructions: first the offsets of each, then the jump distances. A bad
// jump gives its line in *line.
bool EncodeCode(const Program &program, std::vector<uint8_t> *code, size_t *line, std::string *why)
{
    std::vector<size_t> starts;
    for (const Instruction &insn : program.Code) {
        starts.push_back(code->size());
        if (insn.Row == nullptr) {
            code->insert(code->end(), insn.Raw.begin(), insn.Raw.end());
            continue;
        }
        Put(*code, insn.Opcode, 2);
        Put(*code, insn.Flags, 2);
        for (size_t i = 0; i < insn.Operands.size(); ++i) {
            Put(*code, insn.Operands[i], Width(insn.Row->Operands[i]));
        }
    }
    starts.push_back(code->size());
    for (size_t k = 0; k < program.Code.size(); ++k) {
        const Instruction &insn = program.Code[k];
        if (insn.Target.empty()) {
            continue;
        }
        auto label = program.Labels.find(insn.Target);
        *line = insn.Line;
        if (label == program.Labels.end()) {
            *why = "unknown label: " + insn.Target;
            return false;
        }
        if (label->second <= k) {
            *why = "backward jump to " + insn.Target + " cannot be expressed";
            return false;
        }
        size_t after = starts[k + 1];
        uint32_t distance = static_cast<uint32_t>(starts[label->second] - after);
        Set32(*code, after - 4, distance);
    }
    return true;
}

} // namespace

bool AssembleRuleset(const std::string &source, std::vector<uint8_t> *file, std::string *error,
                     const std::string &baseDirectory)
{
    Program program;
    std::istringstream lines(source);
    std::string line;
    size_t number = 0;
    bool inCode = false;
    auto fail = [&](const std::string &message) {
        *error = "line " + std::to_string(number) + ": " + message;
        return false;
    };
    while (std::getline(lines, line)) {
        ++number;
        size_t hash = line.find('#');
        if (hash != std::string::npos && line.find('"') == std::string::npos) {
            line.resize(hash);
        }
        std::vector<std::string> tokens = Tokens(line);
        if (tokens.empty()) {
            continue;
        }
        const std::string &word = tokens[0];
        auto number32 = [&](size_t index, uint32_t *out) { return Number32(tokens, index, out); };
        auto rest = [&]() { return RestOfLine(line, word); };
        if (inCode) {
            std::string why;
            if (!ParseCodeLine(tokens, line, number, &program, &why)) {
                return fail(why);
            }
            continue;
        }
        uint32_t value = 0;
        if (word == "code") {
            inCode = true;
        } else if (word == "raw") {
            std::vector<uint8_t> bytes;
            if (!ParseHex(rest(), &bytes)) {
                return fail("bad hex");
            }
            program.Raw = bytes;
        } else if (word == "magic" && number32(1, &value)) {
            program.Magic = value;
        } else if (word == "header-size" && number32(1, &value)) {
            program.HeaderSize = value;
        } else if (word == "reserved" && number32(1, &value)) {
            program.Reserved = value;
        } else if (word == "instructions-offset" && number32(1, &value)) {
            program.InstructionsOffset = value;
        } else if (word == "instructions-version" && number32(1, &value)) {
            program.InstructionsVersion = value;
        } else if (word == "instructions-count" && number32(1, &value)) {
            program.InstructionsCount = value;
        } else if (word == "tables-offset" && number32(1, &value)) {
            program.TablesOffset = value;
        } else if (word == "tables") {
            program.Tables = true;
        } else if (word == "tables-version" && number32(1, &value)) {
            program.Tables = true;
            program.TablesVersion = value;
        } else if (word == "tables-size" && number32(1, &value)) {
            program.Tables = true;
            program.TablesSize = value;
        } else if (word == "string" || word == "string-raw" || word == "string-ref" || word == "dfa" ||
                   word == "dfa-file" || word == "dfa-length" || word == "version") {
            program.Tables = true;
            std::string why;
            if (!ParseTableEntry(tokens, line, baseDirectory, &program, &why)) {
                return fail(why);
            }
        } else if (word == "table" && tokens.size() >= 2 && KindIndex(tokens[1]) >= 0) {
            program.Tables = true;
            std::string why;
            if (!ParseTableFields(tokens, &program.Kinds[KindIndex(tokens[1])], &why)) {
                return fail(why);
            }
        } else if (word == "truncate" && number32(1, &value)) {
            program.Truncate = value;
        } else if (word == "patch" && number32(1, &value)) {
            std::vector<uint8_t> bytes;
            std::string hex = rest();
            hex = hex.substr(hex.find(tokens[1]) + tokens[1].size());
            if (!ParseHex(hex, &bytes)) {
                return fail("bad hex");
            }
            program.Patches.emplace_back(value, bytes);
        } else {
            return fail("unknown directive: " + line);
        }
    }
    if (program.Raw) {
        *file = *program.Raw;
        return true;
    }
    std::vector<uint8_t> code;
    std::string why;
    if (!EncodeCode(program, &code, &number, &why)) {
        return fail(why);
    }
    *file = LayOut(program, code);
    return true;
}

namespace {

// Parses a file laid out the way the assembler lays it out; nullopt when it
// is not (the caller then prints it raw).
// Whether [at, at + count) lies in the file.
bool Has(const std::vector<uint8_t> &file, size_t at, size_t count)
{
    return at <= file.size() && count <= file.size() - at;
}

// The tables' lines ("tables" alone for tables without entries); nullopt
// when they are not laid out as the assembler lays them out.
std::optional<std::string> DumpTables(const std::vector<uint8_t> &file, uint32_t tables)
{
    if (!Has(file, tables, 20) || Get(file, tables, 4) != 20) {
        return std::nullopt;
    }
    uint32_t tablesVersion = static_cast<uint32_t>(Get(file, tables + 4, 4));
    std::ostringstream text;
    if (tablesVersion != 1) {
        text << "tables-version " << tablesVersion << "\n";
    }
    for (int kind = 0; kind < 3; ++kind) {
        uint32_t relative = static_cast<uint32_t>(Get(file, tables + 8 + 4 * kind, 4));
        if (relative == 0) {
            continue;
        }
        size_t x = size_t{tables} + relative;
        if (!Has(file, x, 20)) {
            return std::nullopt;
        }
        uint32_t size = static_cast<uint32_t>(Get(file, x, 4));
        uint32_t tableVersion = static_cast<uint32_t>(Get(file, x + 4, 4));
        uint32_t type = static_cast<uint32_t>(Get(file, x + 8, 4));
        uint32_t entries = static_cast<uint32_t>(Get(file, x + 16, 4));
        if (size != 20 + 4 * uint64_t{entries} || !Has(file, x + 20, 4 * size_t{entries}) || entries == 0) {
            return std::nullopt;
        }
        if (tableVersion != 1 || type != static_cast<uint32_t>(kind)) {
            text << "table " << (kind == 0 ? "string" : kind == 1 ? "dfa" : "version");
            if (tableVersion != 1) {
                text << " version=" << tableVersion;
            }
            if (type != static_cast<uint32_t>(kind)) {
                text << " type=" << type;
            }
            text << "\n";
        }
        std::vector<uint32_t> seen;
        for (uint32_t i = 0; i < entries; ++i) {
            uint32_t offset = static_cast<uint32_t>(Get(file, x + 20 + 4 * i, 4));
            size_t at = x + size + offset;
            size_t earlier = static_cast<size_t>(std::find(seen.begin(), seen.end(), offset) - seen.begin());
            seen.push_back(offset);
            if (earlier + 1 != seen.size() && kind == 0) {
                text << "string-ref " << earlier << "\n";
                continue;
            }
            if (!Has(file, at, 4)) {
                return std::nullopt;
            }
            uint32_t length = static_cast<uint32_t>(Get(file, at, 4));
            if (!Has(file, at + 4, length)) {
                return std::nullopt;
            }
            if (kind == 0) {
                std::u16string units;
                bool clean = length >= 2 && length % 2 == 0;
                for (uint32_t k = 0; clean && k < length; k += 2) {
                    units.push_back(static_cast<char16_t>(Get(file, at + 4 + k, 2)));
                }
                if (clean && units.back() == 0 && units.find(u'\0') == units.size() - 1) {
                    units.pop_back();
                    text << "string " << Quote(units) << "\n";
                } else {
                    text << "string-raw " << Hex(file, at + 4, at + 4 + length) << "\n";
                }
            } else if (kind == 1) {
                text << "dfa " << Hex(file, at + 4, at + 4 + length) << "\n";
            } else {
                if (length % 4 != 0) {
                    return std::nullopt;
                }
                text << "version ";
                if (length == 0) {
                    text << "-";
                }
                for (uint32_t k = 0; k < length; k += 4) {
                    text << (k == 0 ? "" : ".") << Get(file, at + 4 + k, 4);
                }
                text << "\n";
            }
        }
    }
    std::string tableText = text.str();
    if (tableText.empty()) {
        tableText = "tables\n";
    }
    return tableText;
}

// The code section: instructions by the table, unknown opcodes and cut ones
// as bytes, jumps to instruction starts as labels.
std::string DumpCode(const std::vector<uint8_t> &code)
{
    std::vector<std::string> lines;
    std::vector<size_t> starts;
    std::map<size_t, std::string> targets;
    size_t at = 0;
    struct Pending {
        size_t Line;
        size_t Target;
    };
    std::vector<Pending> jumps;
    while (at < code.size()) {
        const OpcodeRow *row = code.size() - at >= 4 ? FindByOpcode(static_cast<uint16_t>(Get(code, at, 2))) : nullptr;
        size_t width = 4;
        if (row != nullptr) {
            for (const char *kind = row->Operands; *kind != '\0'; ++kind) {
                width += Width(*kind);
            }
        }
        starts.push_back(at);
        if (row == nullptr || width > code.size() - at) {
            lines.push_back("bytes " + Hex(code, at));
            at = code.size();
            break;
        }
        std::string text = row->Name;
        uint16_t flags = static_cast<uint16_t>(Get(code, at + 2, 2));
        if (flags != 0) {
            text += "/" + std::to_string(flags);
        }
        size_t operand = at + 4;
        for (const char *kind = row->Operands; *kind != '\0'; ++kind) {
            uint64_t value = Get(code, operand, Width(*kind));
            operand += Width(*kind);
            if (*kind == 'j') {
                jumps.push_back({lines.size(), at + width + value});
                text += " \x01";
            } else {
                text += " " + std::to_string(value);
            }
        }
        lines.push_back(text);
        at += width;
    }
    starts.push_back(code.size());
    for (const Pending &jump : jumps) {
        std::string &text = lines[jump.Line];
        size_t mark = text.find('\x01');
        bool boundary = std::find(starts.begin(), starts.end(), jump.Target) != starts.end();
        if (boundary) {
            std::string label = "L" + std::to_string(jump.Target);
            targets[jump.Target] = label;
            text.replace(mark, 1, "@" + label);
        } else {
            size_t after = 0;
            for (size_t k = 0; k + 1 < starts.size(); ++k) {
                if (k == jump.Line) {
                    after = starts[k + 1];
                }
            }
            text.replace(mark, 1, "+" + std::to_string(jump.Target - after));
        }
    }
    std::ostringstream out;
    out << "code\n";
    for (size_t k = 0; k < lines.size(); ++k) {
        auto label = targets.find(starts[k]);
        if (label != targets.end()) {
            out << label->second << ":\n";
        }
        out << "  " << lines[k] << "\n";
    }
    auto last = targets.find(code.size());
    if (last != targets.end()) {
        out << last->second << ":\n";
    }
    return out.str();
}

std::optional<std::string> DumpCanonical(const std::vector<uint8_t> &file)
{
    if (!Has(file, 0, 20)) {
        return std::nullopt;
    }
    std::ostringstream out;
    uint32_t magic = static_cast<uint32_t>(Get(file, 0, 4));
    uint32_t headerSize = static_cast<uint32_t>(Get(file, 4, 4));
    uint32_t reserved = static_cast<uint32_t>(Get(file, 8, 4));
    uint32_t tables = static_cast<uint32_t>(Get(file, 12, 4));
    uint32_t instructions = static_cast<uint32_t>(Get(file, 16, 4));
    if (magic != 0x05A1C5EF) {
        char buffer[32];
        snprintf(buffer, sizeof(buffer), "magic 0x%08x\n", magic);
        out << buffer;
    }
    if (headerSize != 20) {
        out << "header-size " << headerSize << "\n";
    }
    if (reserved != 0) {
        out << "reserved " << reserved << "\n";
    }
    if (instructions != 20 || !Has(file, 20, 12)) {
        return std::nullopt;
    }
    uint32_t version = static_cast<uint32_t>(Get(file, 24, 4));
    uint32_t count = static_cast<uint32_t>(Get(file, 28, 4));
    if (Get(file, 20, 4) != 8 || !Has(file, 32, count)) {
        return std::nullopt;
    }
    if (version != 1) {
        out << "instructions-version " << version << "\n";
    }
    std::string tableText;
    if (tables != 0) {
        std::optional<std::string> text = DumpTables(file, tables);
        if (!text) {
            return std::nullopt;
        }
        tableText = *text;
    }
    out << tableText;
    // Instructions by the table; unknown opcodes and cut ones as bytes.
    const std::vector<uint8_t> code(file.begin() + 32, file.begin() + 32 + count);
    out << DumpCode(code);
    return out.str();
}

} // namespace

std::string DumpRuleset(const std::vector<uint8_t> &file)
{
    std::optional<std::string> text = DumpCanonical(file);
    if (text) {
        std::vector<uint8_t> again;
        std::string error;
        if (AssembleRuleset(*text, &again, &error) && again == file) {
            return *text;
        }
    }
    return "raw " + Hex(file) + "\n";
}

} // namespace qvsim
