// Configuration source to blob. The source grammar is described in README.md
// beside this file; the blob layout in core/config_blob.h.

#include "core/confc/config_compiler.h"

#include "core/confc/build_values.h"

#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/class_table.h"
#include "core/config_blob.h"
#include "core/event.h"
#include "core/event_manifest.h"
#include "runtime/text/field_types.h"

namespace {

constexpr ULONG64 kMaxCount = 0xFFFF;

// Internal: unwinds the compiler to its entry with a located message.
struct CompileError {
    int Line;
    std::string Message;
};

std::string Hex(ULONG64 value)
{
    char text[24];
    snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// ---- Tokens ----------------------------------------------------------------

struct Token {
    enum Kind { Word, String, Open, Close, End } Kind;
    std::string Text;
    int Line;
};

std::vector<Token> Tokenize(std::string_view source)
{
    std::vector<Token> tokens;
    int line = 1;
    size_t i = 0;
    while (i < source.size()) {
        const char c = source[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            while (i < source.size() && source[i] != '\n') {
                ++i;
            }
        } else if (c == '{' || c == '}') {
            tokens.push_back({c == '{' ? Token::Open : Token::Close, std::string(1, c), line});
            ++i;
        } else if (c == '"') {
            const int start = line;
            std::string text;
            ++i;
            for (;;) {
                if (i >= source.size() || source[i] == '\n') {
                    throw CompileError{start, "unterminated string"};
                }
                char d = source[i++];
                if (d == '"') {
                    break;
                }
                if (d == '\\') {
                    if (i >= source.size()) {
                        throw CompileError{start, "unterminated string"};
                    }
                    const char e = source[i++];
                    switch (e) {
                    case 'n': d = '\n'; break;
                    case 't': d = '\t'; break;
                    case '0': d = '\0'; break;
                    case '\\': d = '\\'; break;
                    case '"': d = '"'; break;
                    default: throw CompileError{start, std::string("unknown escape \\") + e + " in string"};
                    }
                }
                text.push_back(d);
            }
            tokens.push_back({Token::String, std::move(text), start});
        } else {
            const size_t start = i;
            while (i < source.size() && source[i] != ' ' && source[i] != '\t' && source[i] != '\r' &&
                   source[i] != '\n' && source[i] != '{' && source[i] != '}' && source[i] != '"' && source[i] != '#') {
                ++i;
            }
            tokens.push_back({Token::Word, std::string(source.substr(start, i - start)), line});
        }
    }
    tokens.push_back({Token::End, "end of file", line});
    return tokens;
}

bool ParseNumber(const std::string &text, ULONG64 *value)
{
    if (text.empty()) {
        return false;
    }
    size_t i = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    ULONG64 result = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        if (result > (~0ull - static_cast<ULONG64>(digit)) / static_cast<ULONG64>(base)) {
            return false;
        }
        result = result * static_cast<ULONG64>(base) + static_cast<ULONG64>(digit);
    }
    *value = result;
    return true;
}

// UTF-8 text to UTF-16LE bytes; malformed text is refused.
bool Utf8ToUtf16(const std::string &text, std::vector<UCHAR> *out)
{
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<UCHAR>(text[i]);
        ULONG cp;
        size_t extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            if (i + k >= text.size() || (static_cast<UCHAR>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (static_cast<UCHAR>(text[i + k]) & 0x3F);
        }
        static constexpr ULONG kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        auto unit = [out](ULONG u) {
            out->push_back(static_cast<UCHAR>(u));
            out->push_back(static_cast<UCHAR>(u >> 8));
        };
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 | (cp >> 10));
            unit(0xDC00 | (cp & 0x3FF));
        } else {
            unit(cp);
        }
        i += extra + 1;
    }
    return true;
}

// ---- Model -----------------------------------------------------------------

struct Module {
    std::string Name;
    std::string Version;
    USHORT Kind = 0;
    USHORT Flags = 0;
    std::vector<ULONG> Classes;
};

struct DataBlock {
    std::string Name;
    int Line = 0;
    std::vector<UCHAR> Bytes;
    std::vector<std::pair<ULONG, std::string>> Pointers; // offset in the block, target ("" null)
    std::vector<int> PointerLines;
};

struct Component {
    std::string Name;
    ULONG ClassId = 0;
    std::vector<USHORT> Push;
    int Data = -1; // index of the configuration data block
};

struct Field {
    USHORT Id;
    std::string Name;
    USHORT Type;
    USHORT Wire;
};

struct EventField {
    USHORT FieldId;
    USHORT Tag;
    USHORT Flags;
    USHORT Index; // index table index, 0 none
};

struct Event {
    ULONG Id;
    std::string Name;
    UCHAR Attribute = 0;
    UCHAR Flags = 0;
    std::vector<EventField> Fields;
};

struct Op {
    USHORT Code;
    USHORT Argument;
};

struct Node {
    USHORT Filter = 0;
    std::vector<Op> Yes;
    std::vector<Op> No;
};

struct Route {
    USHORT Flags = 0;
    USHORT Depth = 0;
    std::vector<USHORT> Roots;
};

// ---- Parser ----------------------------------------------------------------

const char *const kReserved[] = {"optional", "tag", "flags", "requires", "push", "config", "cookie", "yes", "no",
                                 "node", "now", "deferred", "end", "nop", "loop", "null", "class", "type", "wire",
                                 "attribute", "minimum", "version", "kind"};

class Image;

class Compiler {
public:
    explicit Compiler(std::string_view source) : m_Tokens(Tokenize(source)) {}

    void Parse();
    std::vector<UCHAR> Emit();
    std::string ManifestJson() const;
    const std::vector<Field> &Fields() const { return m_Fields; }
    const std::vector<Event> &Events() const { return m_Events; }

private:
    // The blob's parts in their order; each returns where its array starts.
    ULONG EmitModules(Image &image) const;
    std::vector<ULONG> EmitDataBlocks(Image &image) const;
    void EmitComponents(Image &image, const std::vector<ULONG> &dataAt, ULONG groupAt[4]) const;
    ULONG EmitDispatchNodes(Image &image) const;
    std::vector<const Event *> EventsById() const;
    void EmitRoutes(Image &image, const std::vector<const Event *> &events, ULONG *idsAt, ULONG *routesAt) const;
    ULONG EmitFieldTable(Image &image, ULONG *fieldCount) const;
    ULONG EmitEventTable(Image &image, const std::vector<const Event *> &events) const;

    const Token &Peek() const { return m_Tokens[m_Pos]; }
    const Token &Next()
    {
        const Token &token = m_Tokens[m_Pos];
        if (token.Kind != Token::End) {
            ++m_Pos;
        }
        return token;
    }
    [[noreturn]] void Fail(int line, const std::string &message) { throw CompileError{line, message}; }
    bool AtWord(const char *word) const { return Peek().Kind == Token::Word && Peek().Text == word; }
    bool AtNumber() const
    {
        ULONG64 ignored;
        return Peek().Kind == Token::Word && ParseNumber(Peek().Text, &ignored);
    }
    const Token &ExpectWord(const char *what)
    {
        if (Peek().Kind != Token::Word) {
            Fail(Peek().Line, std::string("expected ") + what + ", found '" + Peek().Text + "'");
        }
        return Next();
    }
    void ExpectKeyword(const char *keyword)
    {
        if (!AtWord(keyword)) {
            Fail(Peek().Line, std::string("expected '") + keyword + "', found '" + Peek().Text + "'");
        }
        Next();
    }
    std::string ExpectString(const char *what)
    {
        if (Peek().Kind != Token::String) {
            Fail(Peek().Line, std::string("expected ") + what + " (a quoted string), found '" + Peek().Text + "'");
        }
        return Next().Text;
    }
    void ExpectOpen(const char *after)
    {
        if (Peek().Kind != Token::Open) {
            Fail(Peek().Line, std::string("expected '{' after ") + after + ", found '" + Peek().Text + "'");
        }
        Next();
    }
    ULONG64 ExpectNumber(const char *what, ULONG64 maximum)
    {
        const Token &token = ExpectWord(what);
        ULONG64 value;
        if (token.Text[0] == '$' && !QvConfigBuildNumber(token.Text.substr(1), &value)) {
            Fail(token.Line, "unknown build value '" + token.Text + "'");
        }
        if (token.Text[0] != '$' && !ParseNumber(token.Text, &value)) {
            Fail(token.Line, std::string("expected ") + what + " (a number), found '" + token.Text + "'");
        }
        if (value > maximum) {
            Fail(token.Line, std::string(what) + " " + token.Text + " is above " + std::to_string(maximum));
        }
        return value;
    }
    std::string ExpectName(const char *what)
    {
        const Token &token = ExpectWord(what);
        const char c = token.Text[0];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_')) {
            Fail(token.Line, std::string("expected ") + what + " (a name), found '" + token.Text + "'");
        }
        for (const char *reserved : kReserved) {
            if (token.Text == reserved) {
                Fail(token.Line, std::string("'") + token.Text + "' is a keyword, not a name");
            }
        }
        return token.Text;
    }
    void CheckRoom(size_t count, int line, const char *what)
    {
        if (count >= kMaxCount) {
            Fail(line, std::string("more than 65535 ") + what);
        }
    }
    void Once(bool *seen, int line, const char *what)
    {
        if (*seen) {
            Fail(line, std::string("duplicate ") + what);
        }
        *seen = true;
    }

    ULONG CatalogueClass(const Token &token);
    ULONG ModuleClass();
    int DataByName();
    void ComponentOptions(Component *component, bool allowPush, bool allowConfig);
    USHORT FieldByName(const Token &token);
    const Field &FieldById(USHORT id);

    void ParseModule();
    void ParseData();
    void ParseField();
    void ParseCommon();
    void ParseEvent();
    void ParseRoute();
    // A filter node (the 'node' keyword already taken); its index and height.
    std::pair<USHORT, USHORT> ParseNode(int line, ULONG loopLevel);
    // Ops until the closing brace; returns the largest height of the nodes run.
    USHORT ParseOps(std::vector<Op> *ops, ULONG loopLevel);
    USHORT Dispatch(USHORT receiver, ULONG64 cookie);

    std::vector<Token> m_Tokens;
    size_t m_Pos = 0;

    bool m_SeenId = false, m_SeenBuild = false, m_Seen127 = false, m_Seen129 = false, m_SeenSubValue = false;
    USHORT m_ConfigurationId = 0;
    ULONG m_Build = 0;
    USHORT m_Value127 = 0;
    ULONG m_Value129 = 0;
    USHORT m_SubValue = 0;

    std::vector<Module> m_Modules;
    std::vector<std::pair<ULONG, ULONG>> m_Channels;
    std::set<ULONG> m_ChannelNumbers; // the numbers seen, for the duplicate check
    std::vector<std::pair<ULONG, ULONG>> m_Restricted;
    std::vector<DataBlock> m_Data;
    std::vector<Component> m_Early, m_Sources, m_Receivers, m_Filters;
    std::vector<Field> m_Fields;
    std::vector<EventField> m_Common;
    std::vector<Event> m_Events;
    std::vector<ULONG64> m_IndexTable{0};
    std::vector<Node> m_Nodes;
    std::vector<std::pair<USHORT, ULONG64>> m_Dispatches;
    std::map<std::pair<USHORT, ULONG64>, USHORT> m_DispatchIndex;
    std::map<ULONG, Route> m_Routes; // by event id
    std::map<ULONG, int> m_RouteLines;
};

ULONG Compiler::CatalogueClass(const Token &token)
{
    ULONG64 value;
    if (ParseNumber(token.Text, &value)) {
        if (value > 0xFFFFFFFF) {
            Fail(token.Line, "class id " + token.Text + " is above 32 bits");
        }
        return static_cast<ULONG>(value);
    }
    const CLASS_CATALOGUE_ENTRY *found = nullptr;
    for (const auto &entry : ClassCatalogue) {
        if (token.Text == entry.Name) {
            if (found != nullptr) {
                Fail(token.Line, "class name '" + token.Text + "' names several classes; write its id");
            }
            found = &entry;
        }
    }
    if (found == nullptr) {
        Fail(token.Line, "unknown class '" + token.Text + "'");
    }
    return found->ClassId;
}

// A class reference outside the module lists: it must be one of their classes.
ULONG Compiler::ModuleClass()
{
    const Token &token = ExpectWord("a class");
    const ULONG classId = CatalogueClass(token);
    for (const auto &module : m_Modules) {
        if (std::find(module.Classes.begin(), module.Classes.end(), classId) != module.Classes.end()) {
            return classId;
        }
    }
    Fail(token.Line, "class " + Hex(classId) + " ('" + token.Text + "') is not in a module");
}

int Compiler::DataByName()
{
    const Token &token = ExpectWord("a data block name");
    for (size_t i = 0; i < m_Data.size(); ++i) {
        if (m_Data[i].Name == token.Text) {
            return static_cast<int>(i);
        }
    }
    Fail(token.Line, "unknown data block '" + token.Text + "'");
}

void Compiler::ComponentOptions(Component *component, bool allowPush, bool allowConfig)
{
    bool seenPush = false, seenConfig = false;
    for (;;) {
        const int line = Peek().Line;
        if (allowPush && AtWord("push")) {
            Once(&seenPush, line, "push list");
            Next();
            if (!AtNumber()) {
                Fail(Peek().Line, "expected a restricted interface index after 'push'");
            }
            while (AtNumber()) {
                const int at = Peek().Line;
                const auto index = static_cast<USHORT>(ExpectNumber("a push index", kMaxCount));
                if (index >= m_Restricted.size()) {
                    Fail(at, "push index " + std::to_string(index) + ": only " + std::to_string(m_Restricted.size()) +
                                 " restricted interfaces are declared");
                }
                CheckRoom(component->Push.size(), at, "push indexes");
                component->Push.push_back(index);
            }
        } else if (allowConfig && AtWord("config")) {
            Once(&seenConfig, line, "config");
            Next();
            component->Data = DataByName();
        } else {
            return;
        }
    }
}

void Compiler::ParseModule()
{
    Module module;
    module.Name = ExpectString("the module name");
    ExpectKeyword("version");
    module.Version = ExpectString("the module version");
    ExpectKeyword("kind");
    module.Kind = static_cast<USHORT>(ExpectNumber("the module kind", 0xFFFF));
    ExpectKeyword("flags");
    module.Flags = static_cast<USHORT>(ExpectNumber("the module flags", 0xFFFF));
    if (module.Name.size() + 1 > kMaxCount || module.Version.size() + 1 > kMaxCount) {
        Fail(Peek().Line, "module name or version longer than 65534 bytes");
    }
    ExpectOpen("the module");
    while (Peek().Kind != Token::Close) {
        ExpectKeyword("class");
        const Token &token = ExpectWord("a class");
        const ULONG classId = CatalogueClass(token);
        for (const auto &other : m_Modules) {
            if (std::find(other.Classes.begin(), other.Classes.end(), classId) != other.Classes.end()) {
                Fail(token.Line, "class " + Hex(classId) + " is already in module '" + other.Name + "'");
            }
        }
        if (std::find(module.Classes.begin(), module.Classes.end(), classId) != module.Classes.end()) {
            Fail(token.Line, "duplicate class " + Hex(classId) + " in the module");
        }
        CheckRoom(module.Classes.size(), token.Line, "classes in a module");
        module.Classes.push_back(classId);
    }
    Next();
    m_Modules.push_back(std::move(module));
}

void Compiler::ParseData()
{
    DataBlock block;
    block.Line = Peek().Line;
    block.Name = ExpectName("the data block name");
    for (const auto &other : m_Data) {
        if (other.Name == block.Name) {
            Fail(block.Line, "duplicate data block '" + block.Name + "'");
        }
    }
    ExpectOpen("the data block name");
    auto put = [&block](ULONG64 value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            block.Bytes.push_back(static_cast<UCHAR>(value >> (8 * i)));
        }
    };
    while (Peek().Kind != Token::Close) {
        const Token &item = ExpectWord("a data item (u8, u16, u32, u64, hex, utf8, utf16, der-size, der-sha256, ptr)");
        if (item.Text == "u8") {
            put(ExpectNumber("a u8 value", 0xFF), 1);
        } else if (item.Text == "u16") {
            put(ExpectNumber("a u16 value", 0xFFFF), 2);
        } else if (item.Text == "u32") {
            put(ExpectNumber("a u32 value", 0xFFFFFFFF), 4);
        } else if (item.Text == "u64") {
            put(ExpectNumber("a u64 value", ~0ull), 8);
        } else if (item.Text == "hex") {
            const std::string text = ExpectString("hex digits");
            std::string digits;
            for (const char c : text) {
                if (c != ' ') {
                    digits.push_back(c);
                }
            }
            if (digits.size() % 2 != 0) {
                Fail(item.Line, "odd number of hex digits");
            }
            for (size_t i = 0; i < digits.size(); i += 2) {
                ULONG64 value;
                if (!ParseNumber("0x" + digits.substr(i, 2), &value)) {
                    Fail(item.Line, "bad hex digits '" + digits.substr(i, 2) + "'");
                }
                put(value, 1);
            }
        } else if (item.Text == "utf8") {
            for (const char c : ExpectString("text")) {
                block.Bytes.push_back(static_cast<UCHAR>(c));
            }
        } else if (item.Text == "utf16") {
            if (!Utf8ToUtf16(ExpectString("text"), &block.Bytes)) {
                Fail(item.Line, "text is not valid UTF-8");
            }
        } else if (item.Text == "der-size" || item.Text == "der-sha256") {
            std::vector<UCHAR> der;
            std::string reason;
            if (!QvConfigCertificateDer(ExpectString("a certificate name"), &der, &reason)) {
                Fail(item.Line, reason);
            }
            if (item.Text == "der-size") {
                put(der.size(), 2);
            } else {
                const std::vector<UCHAR> digest = QvConfigSha256(der);
                block.Bytes.insert(block.Bytes.end(), digest.begin(), digest.end());
            }
        } else if (item.Text == "ptr") {
            const Token &target = ExpectWord("a data block name or null");
            block.Pointers.emplace_back(static_cast<ULONG>(block.Bytes.size()), target.Text == "null" ? "" : target.Text);
            block.PointerLines.push_back(target.Line);
            put(0, 8);
        } else {
            Fail(item.Line, "unknown data item '" + item.Text + "'");
        }
        if (block.Bytes.size() > kMaxCount) {
            Fail(item.Line, "data block '" + block.Name + "' is larger than 65535 bytes");
        }
    }
    Next();
    m_Data.push_back(std::move(block));
}

USHORT Compiler::FieldByName(const Token &token)
{
    ULONG64 id;
    const bool numeric = ParseNumber(token.Text, &id);
    for (const auto &field : m_Fields) {
        if ((numeric && field.Id == id) || (!numeric && field.Name == token.Text)) {
            return field.Id;
        }
    }
    Fail(token.Line, "field '" + token.Text + "' is not declared");
}

void Compiler::ParseField()
{
    const int line = Peek().Line;
    const auto id = static_cast<USHORT>(ExpectNumber("the field id", kMaxCount - 1));
    if (id == 0) {
        Fail(line, "field id 0 is reserved (it ends field lists)");
    }
    const std::string name = ExpectName("the field name");
    ExpectKeyword("type");
    const auto type = static_cast<USHORT>(ExpectNumber("the field type", 0xFFFF));
    ExpectKeyword("wire");
    const int wireLine = Peek().Line;
    const auto wire = static_cast<USHORT>(ExpectNumber("the wire type", 5));
    if (wire != 0 && wire != 1 && wire != 2 && wire != 5) {
        Fail(wireLine, "wire type must be 0, 1, 2 or 5");
    }
    for (const auto &field : m_Fields) {
        if (field.Id == id) {
            Fail(line, "duplicate field id " + std::to_string(id) + " (also '" + field.Name + "')");
        }
        if (field.Name == name) {
            Fail(line, "duplicate field name '" + name + "'");
        }
    }
    m_Fields.push_back({id, name, type, wire});
}

void Compiler::ParseCommon()
{
    const Token &token = ExpectWord("a field");
    EventField entry{FieldByName(token), 0, 0, 0};
    for (const auto &other : m_Common) {
        if (other.FieldId == entry.FieldId) {
            Fail(token.Line, "duplicate common field '" + token.Text + "'");
        }
    }
    bool seenTag = false, seenFlags = false, seenOptional = false;
    for (;;) {
        const int line = Peek().Line;
        if (AtWord("optional")) {
            Once(&seenOptional, line, "optional");
            Next();
            entry.Flags |= EVENT_FIELD_OPTIONAL;
        } else if (AtWord("tag")) {
            Once(&seenTag, line, "tag");
            Next();
            entry.Tag = static_cast<USHORT>(ExpectNumber("the wire tag", 0xFFFF));
        } else if (AtWord("flags")) {
            Once(&seenFlags, line, "flags");
            Next();
            entry.Flags |= static_cast<USHORT>(ExpectNumber("the field flags", 0xFFFF));
        } else {
            break;
        }
    }
    if (!seenTag) {
        Fail(token.Line, "common field '" + token.Text + "' needs a tag");
    }
    CheckRoom(m_Common.size(), token.Line, "common fields");
    m_Common.push_back(entry);
}

void Compiler::ParseEvent()
{
    Event event;
    const int line = Peek().Line;
    event.Id = static_cast<ULONG>(ExpectNumber("the event id", 0xFFFFFFFF));
    if (event.Id == 0) {
        Fail(line, "event id 0 is invalid");
    }
    event.Name = ExpectName("the event name");
    for (const auto &other : m_Events) {
        if (other.Id == event.Id) {
            Fail(line, "duplicate event id " + Hex(event.Id) + " (also '" + other.Name + "')");
        }
        if (other.Name == event.Name) {
            Fail(line, "duplicate event name '" + event.Name + "'");
        }
    }
    bool seenAttribute = false, seenFlags = false;
    for (;;) {
        const int at = Peek().Line;
        if (AtWord("attribute")) {
            Once(&seenAttribute, at, "attribute");
            Next();
            event.Attribute = static_cast<UCHAR>(ExpectNumber("the event attribute", 0xFF));
        } else if (AtWord("flags")) {
            Once(&seenFlags, at, "flags");
            Next();
            event.Flags = static_cast<UCHAR>(ExpectNumber("the event flags", 0xFF));
        } else {
            break;
        }
    }
    ExpectOpen("the event");
    while (Peek().Kind != Token::Close) {
        const Token &token = ExpectWord("a field");
        EventField entry{FieldByName(token), static_cast<USHORT>(event.Fields.size() + 1), 0, 0};
        for (const auto &other : event.Fields) {
            if (other.FieldId == entry.FieldId) {
                Fail(token.Line, "field '" + token.Text + "' listed twice in event '" + event.Name + "'");
            }
        }
        bool seenOptional = false, seenTag = false, seenFieldFlags = false, seenRequires = false;
        for (;;) {
            const int at = Peek().Line;
            if (AtWord("optional")) {
                Once(&seenOptional, at, "optional");
                Next();
                entry.Flags |= EVENT_FIELD_OPTIONAL;
            } else if (AtWord("tag")) {
                Once(&seenTag, at, "tag");
                Next();
                entry.Tag = static_cast<USHORT>(ExpectNumber("the wire tag", 0xFFFF));
            } else if (AtWord("flags")) {
                Once(&seenFieldFlags, at, "flags");
                Next();
                entry.Flags |= static_cast<USHORT>(ExpectNumber("the field flags", 0xFFFF));
            } else if (AtWord("requires")) {
                Once(&seenRequires, at, "requires");
                Next();
                const ULONG64 interfaceId = ExpectNumber("the required interface id", ~0ull);
                if (interfaceId == 0) {
                    Fail(at, "required interface id 0 means none");
                }
                auto found = std::find(m_IndexTable.begin(), m_IndexTable.end(), interfaceId);
                if (found == m_IndexTable.end()) {
                    CheckRoom(m_IndexTable.size(), at, "required interface ids");
                    m_IndexTable.push_back(interfaceId);
                    found = m_IndexTable.end() - 1;
                }
                entry.Index = static_cast<USHORT>(found - m_IndexTable.begin());
                event.Flags |= EVENT_FLAG_WIDE_FIELD_ENTRIES;
            } else {
                break;
            }
        }
        CheckRoom(event.Fields.size(), token.Line, "fields in an event");
        event.Fields.push_back(entry);
    }
    Next();
    CheckRoom(m_Events.size(), line, "events");
    m_Events.push_back(std::move(event));
}

USHORT Compiler::Dispatch(USHORT receiver, ULONG64 cookie)
{
    const auto key = std::make_pair(receiver, cookie);
    const auto found = m_DispatchIndex.find(key);
    if (found != m_DispatchIndex.end()) {
        return found->second;
    }
    CheckRoom(m_Dispatches.size(), Peek().Line, "dispatches");
    const auto index = static_cast<USHORT>(m_Dispatches.size());
    m_Dispatches.push_back(key);
    m_DispatchIndex.emplace(key, index);
    return index;
}

USHORT Compiler::ParseOps(std::vector<Op> *ops, ULONG loopLevel)
{
    USHORT height = 0;
    while (Peek().Kind != Token::Close) {
        const Token &token = ExpectWord("an op (now, deferred, node, end, nop, loop)");
        const int line = token.Line;
        const std::string op = token.Text;
        if (op == "now" || op == "deferred") {
            const Token &name = ExpectWord("a receiver name");
            auto found = std::find_if(m_Receivers.begin(), m_Receivers.end(),
                                      [&name](const Component &c) { return c.Name == name.Text; });
            if (found == m_Receivers.end()) {
                Fail(name.Line, "unknown receiver '" + name.Text + "'");
            }
            ULONG64 cookie = 0;
            if (AtWord("cookie")) {
                Next();
                cookie = ExpectNumber("the cookie", ~0ull);
            }
            const USHORT dispatch = Dispatch(static_cast<USHORT>(found - m_Receivers.begin()), cookie);
            ops->push_back({op == "now" ? DISPATCH_OP_NOW : DISPATCH_OP_DEFERRED, dispatch});
        } else if (op == "node") {
            const auto [index, childHeight] = ParseNode(line, loopLevel);
            height = std::max(height, childHeight);
            ops->push_back({DISPATCH_OP_RUN_NODE, index});
        } else if (op == "end") {
            ops->push_back({DISPATCH_OP_END, 0});
        } else if (op == "nop") {
            ops->push_back({DISPATCH_OP_NOP, 0});
        } else if (op == "loop") {
            const auto limit = static_cast<USHORT>(ExpectNumber("the iteration limit", 0xFFFF));
            if (loopLevel + 1 > DISPATCH_MAX_LOOP_LEVEL) {
                Fail(line, "loops nested deeper than 4 levels");
            }
            ExpectOpen("the loop limit");
            ops->push_back({DISPATCH_OP_LOOP_BEGIN, limit});
            const size_t begin = ops->size();
            height = std::max(height, ParseOps(ops, loopLevel + 1));
            Next();
            const size_t body = ops->size() - begin;
            if (body > kMaxCount) {
                Fail(line, "loop body longer than 65535 ops");
            }
            ops->push_back({DISPATCH_OP_LOOP_END, static_cast<USHORT>(body)});
        } else {
            Fail(line, "unknown op '" + op + "'");
        }
        if (ops->size() > kMaxCount) {
            Fail(line, "branch longer than 65535 ops");
        }
    }
    return height;
}

std::pair<USHORT, USHORT> Compiler::ParseNode(int line, ULONG loopLevel)
{
    const Token &name = ExpectWord("a filter name");
    auto found = std::find_if(m_Filters.begin(), m_Filters.end(),
                              [&name](const Component &c) { return c.Name == name.Text; });
    if (found == m_Filters.end()) {
        Fail(name.Line, "unknown filter '" + name.Text + "'");
    }
    CheckRoom(m_Nodes.size(), line, "filter nodes");
    const auto index = static_cast<USHORT>(m_Nodes.size());
    m_Nodes.push_back(Node{static_cast<USHORT>(found - m_Filters.begin()), {}, {}});
    ExpectOpen("the node's filter");
    bool seenYes = false, seenNo = false;
    USHORT height = 0;
    while (Peek().Kind != Token::Close) {
        const int at = Peek().Line;
        const bool yes = AtWord("yes");
        if (!yes && !AtWord("no")) {
            Fail(at, "expected 'yes' or 'no' in a node, found '" + Peek().Text + "'");
        }
        Once(yes ? &seenYes : &seenNo, at, yes ? "yes branch" : "no branch");
        Next();
        ExpectOpen(yes ? "'yes'" : "'no'");
        std::vector<Op> ops;
        height = std::max(height, ParseOps(&ops, loopLevel));
        Next();
        (yes ? m_Nodes[index].Yes : m_Nodes[index].No) = std::move(ops);
    }
    Next();
    if (ULONG64{height} + 1 > kMaxCount) {
        Fail(line, "filter nodes nested deeper than 65535");
    }
    return {index, static_cast<USHORT>(height + 1)};
}

void Compiler::ParseRoute()
{
    const Token &token = ExpectWord("an event name or id");
    ULONG64 id;
    const bool numeric = ParseNumber(token.Text, &id);
    auto event = std::find_if(m_Events.begin(), m_Events.end(), [&](const Event &e) {
        return numeric ? e.Id == id : e.Name == token.Text;
    });
    if (event == m_Events.end()) {
        Fail(token.Line, "route for an undeclared event '" + token.Text + "'");
    }
    if (m_Routes.count(event->Id) != 0) {
        Fail(token.Line, "second route for event '" + event->Name + "' (first at line " +
                             std::to_string(m_RouteLines[event->Id]) + ")");
    }
    Route route;
    if (AtWord("flags")) {
        Next();
        route.Flags = static_cast<USHORT>(ExpectNumber("the route flags", 0xFFFF));
    }
    ExpectOpen("the route's event");
    while (Peek().Kind != Token::Close) {
        const int line = Peek().Line;
        ExpectKeyword("node");
        const auto [index, height] = ParseNode(line, 0);
        CheckRoom(route.Roots.size(), line, "roots in a route");
        route.Roots.push_back(index);
        route.Depth = std::max(route.Depth, height);
    }
    Next();
    m_Routes.emplace(event->Id, std::move(route));
    m_RouteLines[event->Id] = token.Line;
}

void Compiler::Parse()
{
    while (Peek().Kind != Token::End) {
        const Token &keyword = ExpectWord("a statement");
        const int line = keyword.Line;
        const std::string &word = keyword.Text;
        if (word == "configuration-id") {
            Once(&m_SeenId, line, "configuration-id");
            m_ConfigurationId = static_cast<USHORT>(ExpectNumber("the configuration id", 0xFFFF));
        } else if (word == "build") {
            Once(&m_SeenBuild, line, "build");
            m_Build = static_cast<ULONG>(ExpectNumber("the build number", 0xFFFFFFFF));
        } else if (word == "header-value-127") {
            Once(&m_Seen127, line, "header-value-127");
            m_Value127 = static_cast<USHORT>(ExpectNumber("the header value", 0xFFFF));
        } else if (word == "header-value-129") {
            Once(&m_Seen129, line, "header-value-129");
            m_Value129 = static_cast<ULONG>(ExpectNumber("the header value", 0xFFFFFFFF));
        } else if (word == "subconfig-value") {
            Once(&m_SeenSubValue, line, "subconfig-value");
            m_SubValue = static_cast<USHORT>(ExpectNumber("the subconfig value", 0xFFFF));
        } else if (word == "module") {
            CheckRoom(m_Modules.size(), line, "modules");
            ParseModule();
        } else if (word == "channel") {
            const auto channel = static_cast<ULONG>(ExpectNumber("the channel number", 0xFFFFFFFF));
            ULONG minimum = 0;
            if (AtWord("minimum")) {
                Next();
                minimum = static_cast<ULONG>(ExpectNumber("the minimum version", 0xFFFFFFFF));
            }
            if (!m_ChannelNumbers.insert(channel).second) {
                Fail(line, "duplicate channel " + std::to_string(channel));
            }
            CheckRoom(m_Channels.size(), line, "channels");
            m_Channels.emplace_back(channel, minimum);
        } else if (word == "restricted") {
            const ULONG classId = ModuleClass();
            const auto interfaceId = static_cast<ULONG>(ExpectNumber("the interface id", 0xFFFFFFFF));
            CheckRoom(m_Restricted.size(), line, "restricted interfaces");
            m_Restricted.emplace_back(classId, interfaceId);
        } else if (word == "data") {
            ParseData();
        } else if (word == "early" || word == "source") {
            Component component;
            component.ClassId = ModuleClass();
            const bool early = word == "early";
            ComponentOptions(&component, !early, early);
            auto &list = early ? m_Early : m_Sources;
            CheckRoom(list.size(), line, early ? "early components" : "event sources");
            list.push_back(std::move(component));
        } else if (word == "receiver" || word == "filter") {
            Component component;
            component.Name = ExpectName(word == "receiver" ? "the receiver name" : "the filter name");
            auto &list = word == "receiver" ? m_Receivers : m_Filters;
            for (const auto &other : list) {
                if (other.Name == component.Name) {
                    Fail(line, "duplicate " + word + " '" + component.Name + "'");
                }
            }
            component.ClassId = ModuleClass();
            ComponentOptions(&component, true, true);
            CheckRoom(list.size(), line, word == "receiver" ? "receivers" : "filters");
            list.push_back(std::move(component));
        } else if (word == "field") {
            ParseField();
        } else if (word == "common") {
            ParseCommon();
        } else if (word == "event") {
            ParseEvent();
        } else if (word == "route") {
            ParseRoute();
        } else {
            Fail(line, "unknown statement '" + word + "'");
        }
    }
    if (m_Dispatches.empty()) {
        Fail(Peek().Line, "no dispatches: the event bus refuses a configuration whose routes dispatch to nothing");
    }
    for (const auto &block : m_Data) {
        for (size_t i = 0; i < block.Pointers.size(); ++i) {
            const std::string &target = block.Pointers[i].second;
            if (!target.empty() && std::none_of(m_Data.begin(), m_Data.end(),
                                                [&target](const DataBlock &b) { return b.Name == target; })) {
                Fail(block.PointerLines[i], "ptr to unknown data block '" + target + "'");
            }
        }
    }
}

// ---- Emitter ---------------------------------------------------------------

class Image {
public:
    ULONG Here() const { return static_cast<ULONG>(m_Bytes.size()); }
    void Align()
    {
        while (m_Bytes.size() % 8 != 0) {
            m_Bytes.push_back(0);
        }
    }
    void Put(ULONG64 value, int bytes)
    {
        for (int i = 0; i < bytes; ++i) {
            m_Bytes.push_back(static_cast<UCHAR>(value >> (8 * i)));
        }
    }
    void U8(ULONG64 value) { Put(value, 1); }
    void U16(ULONG64 value) { Put(value, 2); }
    void U32(ULONG64 value) { Put(value, 4); }
    void U64(ULONG64 value) { Put(value, 8); }
    // A pointer slot; target 0 is null.
    void Ptr(ULONG target)
    {
        m_Slots.push_back(Here());
        U32(target);
        U32(0);
    }
    void Slot(ULONG at) { m_Slots.push_back(at); }
    void Patch32(ULONG at, ULONG value)
    {
        for (int i = 0; i < 4; ++i) {
            m_Bytes[at + i] = static_cast<UCHAR>(value >> (8 * i));
        }
    }
    void Append(const std::vector<UCHAR> &bytes) { m_Bytes.insert(m_Bytes.end(), bytes.begin(), bytes.end()); }
    // Writes the distance from each slot to the next into its high half.
    void Chain()
    {
        std::sort(m_Slots.begin(), m_Slots.end());
        for (size_t i = 0; i < m_Slots.size(); ++i) {
            Patch32(m_Slots[i] + 4, i + 1 < m_Slots.size() ? m_Slots[i + 1] - m_Slots[i] : 0);
        }
    }
    std::vector<UCHAR> Take() { return std::move(m_Bytes); }

private:
    std::vector<UCHAR> m_Bytes;
    std::vector<ULONG> m_Slots;
};

// An array's place in the directory: none for an empty one.
ULONG ArrayAt(size_t count, ULONG offset) { return count == 0 ? 0 : offset; }

// Modules: texts and class lists first, then the records.
ULONG Compiler::EmitModules(Image &image) const
{
    struct ModuleOffsets {
        ULONG Name, Version, Classes;
    };
    std::vector<ModuleOffsets> moduleOffsets;
    for (const auto &module : m_Modules) {
        ModuleOffsets at{};
        image.Align();
        at.Name = image.Here();
        image.Append(std::vector<UCHAR>(module.Name.begin(), module.Name.end()));
        image.U8(0);
        at.Version = image.Here();
        image.Append(std::vector<UCHAR>(module.Version.begin(), module.Version.end()));
        image.U8(0);
        image.Align();
        at.Classes = image.Here();
        for (const ULONG classId : module.Classes) {
            image.U32(classId);
        }
        moduleOffsets.push_back(at);
    }
    image.Align();
    const ULONG modulesAt = image.Here();
    for (size_t i = 0; i < m_Modules.size(); ++i) {
        const auto &module = m_Modules[i];
        image.U16(module.Name.size() + 1);
        image.Ptr(moduleOffsets[i].Name);
        image.U16(module.Version.size() + 1);
        image.Ptr(moduleOffsets[i].Version);
        image.U16(module.Kind);
        image.U16(module.Flags);
        image.U16(module.Classes.size());
        image.Ptr(ArrayAt(module.Classes.size(), moduleOffsets[i].Classes));
    }
    return modulesAt;
}

// Component configuration records; their pointers may name later blocks.
std::vector<ULONG> Compiler::EmitDataBlocks(Image &image) const
{
    std::vector<ULONG> dataAt;
    for (const auto &block : m_Data) {
        image.Align();
        dataAt.push_back(image.Here());
        image.Append(block.Bytes);
        for (const auto &pointer : block.Pointers) {
            image.Slot(dataAt.back() + pointer.first);
        }
    }
    for (size_t b = 0; b < m_Data.size(); ++b) {
        for (const auto &[offset, target] : m_Data[b].Pointers) {
            ULONG targetAt = 0;
            for (size_t t = 0; t < m_Data.size() && !target.empty(); ++t) {
                if (m_Data[t].Name == target) {
                    targetAt = dataAt[t];
                }
            }
            image.Patch32(dataAt[b] + offset, targetAt);
        }
    }
    return dataAt;
}

// Push lists, then the four component arrays.
void Compiler::EmitComponents(Image &image, const std::vector<ULONG> &dataAt, ULONG groupAt[4]) const
{
    const std::vector<const std::vector<Component> *> groups = {&m_Early, &m_Sources, &m_Receivers, &m_Filters};
    std::map<const Component *, ULONG> pushAt;
    for (const auto *group : groups) {
        for (const auto &component : *group) {
            if (!component.Push.empty()) {
                image.Align();
                pushAt[&component] = image.Here();
                for (const USHORT index : component.Push) {
                    image.U16(index);
                }
            }
        }
    }
    for (size_t g = 0; g < groups.size(); ++g) {
        image.Align();
        groupAt[g] = image.Here();
        for (const auto &component : *groups[g]) {
            image.U32(component.ClassId);
            image.U16(component.Push.size());
            image.U16(component.Push.size() * 2);
            image.Ptr(component.Push.empty() ? 0 : pushAt[&component]);
            if (g != 1) { // event sources take no configuration
                const bool has = component.Data >= 0;
                image.U16(has ? m_Data[component.Data].Bytes.size() : 0);
                image.Ptr(has ? dataAt[component.Data] : 0);
            }
        }
    }
}

// Each node's yes and no operations, then the nodes.
ULONG Compiler::EmitDispatchNodes(Image &image) const
{
    std::vector<std::pair<ULONG, ULONG>> opsAt;
    for (const auto &node : m_Nodes) {
        std::pair<ULONG, ULONG> at{0, 0};
        for (int branch = 0; branch < 2; ++branch) {
            const auto &ops = branch == 0 ? node.Yes : node.No;
            if (ops.empty()) {
                continue;
            }
            image.Align();
            (branch == 0 ? at.first : at.second) = image.Here();
            for (const auto &op : ops) {
                image.U16(op.Code);
                image.U16(op.Argument);
            }
        }
        opsAt.push_back(at);
    }
    image.Align();
    const ULONG nodesAt = image.Here();
    for (size_t n = 0; n < m_Nodes.size(); ++n) {
        const auto &node = m_Nodes[n];
        image.U16(node.Filter);
        image.U16(node.Yes.size());
        image.U16(node.Yes.size() * sizeof(DispatchOp));
        image.Ptr(opsAt[n].first);
        image.U16(node.No.size());
        image.U16(node.No.size() * sizeof(DispatchOp));
        image.Ptr(opsAt[n].second);
    }
    return nodesAt;
}

std::vector<const Event *> Compiler::EventsById() const
{
    std::vector<const Event *> events;
    for (const auto &event : m_Events) {
        events.push_back(&event);
    }
    std::sort(events.begin(), events.end(), [](const Event *a, const Event *b) { return a->Id < b->Id; });
    return events;
}

// Every manifest event is routed; one without a route has no roots.
void Compiler::EmitRoutes(Image &image, const std::vector<const Event *> &events, ULONG *idsAt, ULONG *routesAt) const
{
    std::vector<ULONG> rootsAt;
    for (const Event *event : events) {
        const auto route = m_Routes.find(event->Id);
        if (route == m_Routes.end() || route->second.Roots.empty()) {
            rootsAt.push_back(0);
            continue;
        }
        image.Align();
        rootsAt.push_back(image.Here());
        for (const USHORT root : route->second.Roots) {
            image.U16(root);
        }
    }
    image.Align();
    *idsAt = image.Here();
    for (const Event *event : events) {
        image.U32(event->Id);
    }
    image.Align();
    *routesAt = image.Here();
    for (size_t i = 0; i < events.size(); ++i) {
        const auto found = m_Routes.find(events[i]->Id);
        const Route empty;
        const Route &route = found == m_Routes.end() ? empty : found->second;
        image.U16(route.Flags);
        image.U16(route.Depth);
        image.U16(route.Roots.size());
        image.U16(0);
        image.Ptr(rootsAt[i]);
    }
}

// The manifest's fields by id, up to the highest.
ULONG Compiler::EmitFieldTable(Image &image, ULONG *fieldCount) const
{
    USHORT maxField = 0;
    for (const auto &field : m_Fields) {
        maxField = std::max(maxField, field.Id);
    }
    *fieldCount = ULONG{maxField} + 1;
    std::vector<const Field *> byId(*fieldCount, nullptr);
    for (const auto &field : m_Fields) {
        byId[field.Id] = &field;
    }
    image.Align();
    const ULONG fieldsAt = image.Here();
    for (const Field *field : byId) {
        image.U16(field != nullptr ? field->Type : 0);
        image.U16(field != nullptr ? field->Wire : 0);
        image.U16(0);
    }
    return fieldsAt;
}

// The manifest's events with their field lists.
ULONG Compiler::EmitEventTable(Image &image, const std::vector<const Event *> &events) const
{
    std::vector<ULONG> listsAt;
    for (const Event *event : events) {
        if (event->Fields.empty()) {
            listsAt.push_back(0);
            continue;
        }
        const bool wide = (event->Flags & EVENT_FLAG_WIDE_FIELD_ENTRIES) != 0;
        image.Align();
        listsAt.push_back(image.Here());
        for (const auto &entry : event->Fields) {
            image.U16(entry.FieldId);
            image.U16(entry.Tag);
            image.U16(entry.Flags);
            if (wide) {
                image.U16(entry.Index);
            }
        }
    }
    image.Align();
    const ULONG eventsAt = image.Here();
    for (size_t i = 0; i < events.size(); ++i) {
        image.U32(events[i]->Id);
        image.U8(events[i]->Attribute);
        image.U8(events[i]->Flags);
        image.U16(events[i]->Fields.size());
        image.Ptr(listsAt[i]);
    }
    return eventsAt;
}

std::vector<UCHAR> Compiler::Emit()
{
    Image image;
    image.U32(CONFIG_BLOB_MAGIC);
    image.U32(CONFIG_BLOB_VERSION);
    image.U16(m_Value127);
    image.U16(m_ConfigurationId);
    image.U32(m_Build);
    image.U32(m_Value129);
    image.U32(0); // size, patched below
    image.U16(1);
    image.Ptr(0); // SubConfig, patched below

    const ULONG modulesAt = EmitModules(image);
    image.Align();
    const ULONG channelsAt = image.Here();
    for (const auto &[channel, minimum] : m_Channels) {
        image.U32(channel);
        image.U32(minimum);
    }
    image.Align();
    const ULONG restrictedAt = image.Here();
    for (const auto &[classId, interfaceId] : m_Restricted) {
        image.U32(classId);
        image.U32(interfaceId);
    }
    const std::vector<ULONG> dataAt = EmitDataBlocks(image);
    ULONG groupAt[4];
    EmitComponents(image, dataAt, groupAt);
    image.Align();
    const ULONG dispatchesAt = image.Here();
    for (const auto &[receiver, cookie] : m_Dispatches) {
        image.U16(receiver);
        image.U64(cookie);
    }
    const ULONG nodesAt = EmitDispatchNodes(image);
    const std::vector<const Event *> events = EventsById();
    ULONG idsAt = 0;
    ULONG routesAt = 0;
    EmitRoutes(image, events, &idsAt, &routesAt);

    // The manifest.
    ULONG fieldCount = 0;
    const ULONG fieldsAt = EmitFieldTable(image, &fieldCount);
    const ULONG eventsAt = EmitEventTable(image, events);
    image.Align();
    const ULONG commonAt = image.Here();
    for (const auto &entry : m_Common) {
        image.U16(entry.FieldId);
        image.U16(entry.Tag);
        image.U16(entry.Flags);
    }
    image.Align();
    const ULONG indexAt = image.Here();
    for (const ULONG64 value : m_IndexTable) {
        image.U64(value);
    }

    // The directory, last.
    image.Align();
    const ULONG subAt = image.Here();
    image.U16(m_SubValue);
    image.U16(m_Modules.size());
    image.Ptr(ArrayAt(m_Modules.size(), modulesAt));
    image.U16(m_Channels.size());
    image.Ptr(ArrayAt(m_Channels.size(), channelsAt));
    image.U16(m_Early.size());
    image.Ptr(ArrayAt(m_Early.size(), groupAt[0]));
    image.U16(m_Restricted.size());
    image.Ptr(ArrayAt(m_Restricted.size(), restrictedAt));
    image.U16(m_Sources.size());
    image.Ptr(ArrayAt(m_Sources.size(), groupAt[1]));
    image.U16(m_Receivers.size());
    image.Ptr(ArrayAt(m_Receivers.size(), groupAt[2]));
    image.U16(m_Filters.size());
    image.Ptr(ArrayAt(m_Filters.size(), groupAt[3]));
    image.U16(m_Dispatches.size());
    image.Ptr(ArrayAt(m_Dispatches.size(), dispatchesAt));
    image.U16(m_Nodes.size());
    image.Ptr(ArrayAt(m_Nodes.size(), nodesAt));
    image.U16(events.size());
    image.Ptr(ArrayAt(events.size(), idsAt));
    image.Ptr(ArrayAt(events.size(), routesAt));
    image.U16(fieldCount);
    image.Ptr(fieldsAt);
    image.U16(events.size());
    image.Ptr(ArrayAt(events.size(), eventsAt));
    image.U16(m_Common.size());
    image.Ptr(ArrayAt(m_Common.size(), commonAt));
    image.U16(m_IndexTable.size());
    image.Ptr(indexAt);

    image.Patch32(20, image.Here());
    image.Patch32(CONFIG_FIRST_SLOT_OFFSET, subAt);
    image.Chain();
    return image.Take();
}

// ---- Manifest JSON ---------------------------------------------------------
// The event manifest for readers outside the sensor (the stand-in cloud's
// codec): every field with its type, wire type and scalar width, and every
// event with its layout as the bus resolves it (own fields, then the common
// fields when the event's class takes them). Names are the source's.

std::string JsonString(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<UCHAR>(c) < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(static_cast<UCHAR>(c)));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Compiler::ManifestJson() const
{
    auto entry = [](const EventField &field) {
        return "{\"field\": " + std::to_string(field.FieldId) + ", \"tag\": " + std::to_string(field.Tag) +
               ", \"flags\": " + std::to_string(field.Flags) + "}";
    };
    std::vector<Field> fields = m_Fields;
    std::sort(fields.begin(), fields.end(), [](const Field &a, const Field &b) { return a.Id < b.Id; });
    std::string json = "{\n  \"configuration_id\": " + std::to_string(m_ConfigurationId) + ",\n  \"fields\": [";
    const char *separator = "\n";
    for (const auto &field : fields) {
        // Only scalars have a width; strings, buffers and collections are 0.
        constexpr USHORT kNotScalar = FIELD_TYPE_BY_REFERENCE | FIELD_TYPE_BUFFER | FIELD_TYPE_STRING |
                                      FIELD_TYPE_COLLECTION | FIELD_TYPE_CONTEXT_COLLECTION;
        const ULONG size = (field.Type & kNotScalar) != 0 ? 0 : GetBaseFieldTypeSize(field.Type);
        json += separator;
        json += "    {\"id\": " + std::to_string(field.Id) + ", \"name\": " + JsonString(field.Name) +
                ", \"type\": " + std::to_string(field.Type) + ", \"wire\": " + std::to_string(field.Wire) +
                ", \"size\": " + std::to_string(size) + "}";
        separator = ",\n";
    }
    json += "\n  ],\n  \"common\": [";
    separator = "";
    for (const auto &field : m_Common) {
        json += separator + entry(field);
        separator = ", ";
    }
    json += "],\n  \"events\": [";
    std::vector<const Event *> events;
    for (const auto &event : m_Events) {
        events.push_back(&event);
    }
    std::sort(events.begin(), events.end(), [](const Event *a, const Event *b) { return a->Id < b->Id; });
    separator = "\n";
    for (const Event *event : events) {
        json += separator;
        json += "    {\"id\": " + std::to_string(event->Id) + ", \"name\": " + JsonString(event->Name) +
                ", \"flags\": " + std::to_string(event->Flags) + ", \"layout\": [";
        const char *inner = "";
        for (const auto &field : event->Fields) {
            json += inner + entry(field);
            inner = ", ";
        }
        if (GetEventClass(event->Id) != 0 && (event->Flags & EVENT_FLAG_NO_COMMON_FIELDS) == 0) {
            for (const auto &field : m_Common) {
                json += inner + entry(field);
                inner = ", ";
            }
        }
        json += "]}";
        separator = ",\n";
    }
    return json + "\n  ]\n}\n";
}

} // namespace

namespace {

// Parses the source and hands the compiler to produce; a compile error becomes
// "line N: message" and STATUS_BAD_CONFIGURATION.
template <typename Produce>
NTSTATUS RunCompiler(std::string_view source, std::string *error, Produce produce)
{
    error->clear();
    try {
        Compiler compiler(source);
        compiler.Parse();
        produce(compiler);
        return STATUS_SUCCESS;
    } catch (const CompileError &failure) {
        *error = "line " + std::to_string(failure.Line) + ": " + failure.Message;
        return STATUS_BAD_CONFIGURATION;
    }
}

} // namespace

NTSTATUS QvCompileConfiguration(std::string_view source, std::vector<UCHAR> *blob, std::string *error)
{
    blob->clear();
    return RunCompiler(source, error, [blob](Compiler &compiler) { *blob = compiler.Emit(); });
}

NTSTATUS QvCompressConfiguration(const std::vector<UCHAR> &blob, std::vector<UCHAR> *xz, std::string *error)
{
    xz->clear();
    error->clear();
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 6) != 0) {
        *error = "LZMA2 preset 6 is not available";
        return STATUS_UNSUCCESSFUL;
    }
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_stream_encoder(&stream, filters, LZMA_CHECK_CRC64);
    if (ret != LZMA_OK) {
        *error = "lzma_stream_encoder failed: " + std::to_string(ret);
        return STATUS_UNSUCCESSFUL;
    }
    xz->resize(lzma_stream_buffer_bound(blob.size()));
    stream.next_in = blob.data();
    stream.avail_in = blob.size();
    stream.next_out = xz->data();
    stream.avail_out = xz->size();
    ret = lzma_code(&stream, LZMA_FINISH);
    const size_t written = xz->size() - stream.avail_out;
    lzma_end(&stream);
    if (ret != LZMA_STREAM_END) {
        xz->clear();
        *error = "lzma_code failed: " + std::to_string(ret);
        return STATUS_UNSUCCESSFUL;
    }
    xz->resize(written);
    return STATUS_SUCCESS;
}

NTSTATUS QvConfigurationManifestJson(std::string_view source, std::string *json, std::string *error)
{
    json->clear();
    return RunCompiler(source, error, [json](Compiler &compiler) { *json = compiler.ManifestJson(); });
}

std::string QvManifestIdName(const char *prefix, const std::string &name)
{
    // Upper snake case: a word starts at a capital after a small letter or a
    // digit, or at the last capital of a run followed by a small letter
    // ("LocalAddressIP4" -> LOCAL_ADDRESS_IP4, "Sha256Digest" -> SHA256_DIGEST).
    std::string out = prefix;
    auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto isLower = [](char c) { return c >= 'a' && c <= 'z'; };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (i > 0 && isUpper(c)) {
            const char before = name[i - 1];
            const bool nextLower = i + 1 < name.size() && isLower(name[i + 1]);
            if (isLower(before) || isDigit(before) || (isUpper(before) && nextLower)) {
                out += '_';
            }
        }
        out += isLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out;
}

NTSTATUS QvConfigurationIdsHeader(const std::vector<std::pair<std::string, std::string>> &sources, std::string *header,
                                  std::string *error)
{
    header->clear();
    error->clear();
    if (sources.empty()) {
        *error = "no configuration source";
        return STATUS_INVALID_PARAMETER;
    }
    // Every source must declare the same ids under the same names: the code
    // names one manifest whichever configuration is loaded.
    std::map<ULONG, std::string> events, fields;
    std::string names;
    for (size_t i = 0; i < sources.size(); ++i) {
        const auto &[sourceName, text] = sources[i];
        std::map<ULONG, std::string> ownEvents, ownFields;
        std::string failure;
        const NTSTATUS status = RunCompiler(text, &failure, [&](Compiler &compiler) {
            for (const auto &event : compiler.Events()) {
                ownEvents[event.Id] = event.Name;
            }
            for (const auto &field : compiler.Fields()) {
                ownFields[field.Id] = field.Name;
            }
        });
        if (!NT_SUCCESS(status)) {
            *error = sourceName + ": " + failure;
            return status;
        }
        if (i == 0) {
            events = std::move(ownEvents);
            fields = std::move(ownFields);
        } else if (ownEvents != events || ownFields != fields) {
            *error = sourceName + ": its event manifest differs from " + sources[0].first + "'s";
            return STATUS_BAD_CONFIGURATION;
        }
        names += (i == 0 ? "" : ", ") + sourceName;
    }
    std::map<std::string, std::string> symbols; // C++ name -> manifest name
    auto claim = [&](const std::string &symbol, const std::string &name) {
        const auto [at, inserted] = symbols.emplace(symbol, name);
        if (!inserted) {
            *error = "'" + name + "' and '" + at->second + "' both give " + symbol;
        }
        return inserted;
    };
    std::string text = "// Generated by qvconfc from " + names +
                       "; do not edit.\n"
                       "// The event ids and field ids of the event manifest, named after the\n"
                       "// manifest's names: EVENT_ or FIELD_ and the name in upper snake case.\n"
                       "#pragma once\n\n"
                       "#include \"runtime/base/types.h\"\n\n"
                       "// An event's number: the low 16 bits of its id, what receivers and\n"
                       "// actors are keyed by.\n"
                       "constexpr USHORT QvEventNumber(ULONG eventId)\n{\n"
                       "    return static_cast<USHORT>(eventId & 0xFFFF);\n}\n\n";
    char line[160];
    for (const auto &[id, name] : events) {
        const std::string symbol = QvManifestIdName("EVENT_", name);
        if (!claim(symbol, name)) {
            return STATUS_BAD_CONFIGURATION;
        }
        snprintf(line, sizeof(line), "inline constexpr ULONG %s = 0x%08X;\n", symbol.c_str(), id);
        text += line;
    }
    text += "\n";
    for (const auto &[id, name] : fields) {
        const std::string symbol = QvManifestIdName("FIELD_", name);
        if (!claim(symbol, name)) {
            return STATUS_BAD_CONFIGURATION;
        }
        snprintf(line, sizeof(line), "inline constexpr USHORT %s = %u;\n", symbol.c_str(), id);
        text += line;
    }
    // The same ids as tables, for the test that holds them against the
    // compiled configuration.
    text += "\nstruct QV_MANIFEST_ID {\n    const char *Name;\n    ULONG Id;\n};\n\n"
            "inline constexpr QV_MANIFEST_ID QvManifestEventIds[] = {\n";
    for (const auto &[id, name] : events) {
        text += "    {\"" + name + "\", " + QvManifestIdName("EVENT_", name) + "},\n";
    }
    text += "};\n\ninline constexpr QV_MANIFEST_ID QvManifestFieldIds[] = {\n";
    for (const auto &[id, name] : fields) {
        text += "    {\"" + name + "\", " + QvManifestIdName("FIELD_", name) + "},\n";
    }
    text += "};\n";
    *header = std::move(text);
    return STATUS_SUCCESS;
}
