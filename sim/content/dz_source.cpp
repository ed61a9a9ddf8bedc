#include "sim/content/dz_source.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "detect/rules/darozazozu_format.h"
#include "runtime/formats/fixup.h"

namespace qvsim {
namespace {

using Bytes = std::vector<uint8_t>;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string &message) { throw Failure(message); }

std::vector<std::string> Split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    if (!text.empty() && text.back() == separator) {
        parts.emplace_back();
    }
    return parts;
}

uint64_t Number(const std::string &token)
{
    if (token.empty()) {
        Fail("missing number");
    }
    size_t used = 0;
    uint64_t value = 0;
    try {
        value = std::stoull(token, &used, 0);
    } catch (const std::exception &) {
        Fail("bad number '" + token + "'");
    }
    if (used != token.size()) {
        Fail("bad number '" + token + "'");
    }
    return value;
}

int64_t Signed(const std::string &token)
{
    try {
        size_t used = 0;
        const int64_t value = std::stoll(token, &used, 0);
        if (used == token.size()) {
            return value;
        }
    } catch (const std::exception &) {
    }
    Fail("bad number '" + token + "'");
}

Bytes Hex(const std::string &token)
{
    if (token.empty() || token[0] != 'x' || token.size() % 2 == 0) {
        Fail("bad hex '" + token + "'");
    }
    Bytes out;
    for (size_t i = 1; i < token.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(token.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string ToHex(const uint8_t *data, size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out = "x";
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

// The items of "[a,b,c]".
std::vector<std::string> List(const std::string &token)
{
    if (token.size() < 2 || token.front() != '[' || token.back() != ']') {
        Fail("bad list '" + token + "'");
    }
    const std::string inner = token.substr(1, token.size() - 2);
    return inner.empty() ? std::vector<std::string>{} : Split(inner, ',');
}

// "-" or "a,b,c".
std::vector<std::string> Items(const std::string &token)
{
    return token == "-" ? std::vector<std::string>{} : Split(token, ',');
}

int Lookup(const std::string &name, const char *(*names)(ULONG), ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        const char *candidate = names(i);
        if (candidate != nullptr && name == candidate) {
            return static_cast<int>(i);
        }
    }
    if (name.size() > 1 && name[0] == '#') {
        return static_cast<int>(Number(name.substr(1)));
    }
    Fail("unknown name '" + name + "'");
}

std::string NameOf(ULONG code, const char *(*names)(ULONG), ULONG count)
{
    const char *name = code < count ? names(code) : nullptr;
    return name != nullptr ? name : "#" + std::to_string(code);
}

const char *InstructionName(ULONG kind) { return DarozazozuInstructionName(kind); }
const char *OperatorName(ULONG code)
{
    return code <= DzLastExpressionOperator ? DarozazozuOperatorName(code) : nullptr;
}
const char *ExtendedName(ULONG code)
{
    return code <= DzLastExtendedOperator ? DarozazozuExtendedOperatorName(code) : nullptr;
}

// ---------------- layout ----------------

// One fix-up chain's blob: bytes, and the slots to link.
class Blob {
public:
    size_t Size() const { return m_Bytes.size(); }
    size_t Reserve(size_t n)
    {
        const size_t at = m_Bytes.size();
        m_Bytes.resize(at + n);
        return at;
    }
    size_t Append(const Bytes &data)
    {
        const size_t at = Reserve(data.size());
        std::copy(data.begin(), data.end(), m_Bytes.begin() + static_cast<long>(at));
        return at;
    }
    void U16(size_t at, uint64_t v) { Put(at, v, 2); }
    void U32(size_t at, uint64_t v) { Put(at, v, 4); }
    void U64(size_t at, uint64_t v) { Put(at, v, 8); }
    // A pointer slot at `at` naming offset `target` (0: null).
    void Slot(size_t at, size_t target)
    {
        U32(at, target);
        m_Slots.push_back(at);
    }
    // Links the slots in address order; the first must be at `start`.
    Bytes Link(size_t start)
    {
        std::sort(m_Slots.begin(), m_Slots.end());
        if (m_Slots.empty() || m_Slots.front() != start) {
            Fail("fix-up chain does not start at its slot");
        }
        for (size_t i = 0; i < m_Slots.size(); ++i) {
            U32(m_Slots[i] + 4, i + 1 < m_Slots.size() ? m_Slots[i + 1] - m_Slots[i] : 0);
        }
        return m_Bytes;
    }

private:
    void Put(size_t at, uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i) {
            m_Bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    }
    Bytes m_Bytes;
    std::vector<size_t> m_Slots;
};

struct Config {
    ULONG Version = 0;
    ULONG Registers = 0, Stack = 1, LoopStack = 0, MutateStack = 0;
    struct Behavior {
        ULONG Id, List;
        ULONG Budget;
        uint64_t Interface;
    };
    std::vector<Behavior> Behaviors;
    // Table lines by kind, tokens after the keyword.
    std::map<std::string, std::vector<std::vector<std::string>>> Tables;
};

struct MapEntry {
    ULONG First;
    uint64_t Second;
    ULONG Third, Id;
};

struct Engine {
    ULONG Version, Config;
    std::vector<MapEntry> Forward, Backward;
};

struct Source {
    ULONG Channel = 0;
    std::map<std::string, Bytes> Dfas;
    std::vector<Engine> Engines;
    std::vector<Config> Configs;
};

class ConfigWriter {
public:
    ConfigWriter(const Source &source, const Config &config) : m_Source(source), m_Config(config) {}

    Bytes Write()
    {
        const Config &c = m_Config;
        const ULONG headerSize = DarozazozuHeaderSize(c.Version);
        m_Blob.Reserve(headerSize);
        m_Blob.U32(0, c.Version);
        m_Blob.U16(8, c.Registers);
        m_Blob.U16(10, c.Stack);
        m_Blob.U16(12, c.Behaviors.size());
        const size_t count = c.Behaviors.size();
        const size_t ids = m_Blob.Reserve(4 * count);
        const size_t handlers = m_Blob.Reserve(2 * count);
        for (size_t i = 0; i < count; ++i) {
            m_Blob.U32(ids + 4 * i, c.Behaviors[i].Id);
            m_Blob.U16(handlers + 2 * i, c.Behaviors[i].List);
        }
        m_Blob.Slot(offsetof(DarozazozuConfig, BehaviorIds), ids);
        m_Blob.Slot(offsetof(DarozazozuConfig, BehaviorHandlers), handlers);
        if (headerSize >= DAROZAZOZU_HEADER_SIZE_V6) {
            const size_t budgets = m_Blob.Reserve(4 * count);
            for (size_t i = 0; i < count; ++i) {
                m_Blob.U32(budgets + 4 * i, c.Behaviors[i].Budget);
            }
            m_Blob.Slot(offsetof(DarozazozuConfig, MaximumInstructionCountPerBehavior), budgets);
        }
        if (headerSize >= DAROZAZOZU_HEADER_SIZE_V7) {
            const size_t interfaces = m_Blob.Reserve(8 * count);
            for (size_t i = 0; i < count; ++i) {
                m_Blob.U64(interfaces + 8 * i, c.Behaviors[i].Interface);
            }
            m_Blob.Slot(offsetof(DarozazozuConfig, BehaviorInterfaceIds), interfaces);
            m_Blob.U16(offsetof(DarozazozuConfig, LoopStackSize), c.LoopStack);
            m_Blob.U16(offsetof(DarozazozuConfig, MutateCcStackSize), c.MutateStack);
        }
        Table("list", offsetof(DarozazozuConfig, InstructionLists), 10, &ConfigWriter::InstructionList);
        Table("ifelse", offsetof(DarozazozuConfig, IfElses), 6, &ConfigWriter::Branch);
        Table("construct", offsetof(DarozazozuConfig, Constructors), 20, &ConfigWriter::Constructor);
        Table("runbehavior", offsetof(DarozazozuConfig, RunBehaviors), 12, &ConfigWriter::BehaviorOperand);
        Table("publish", offsetof(DarozazozuConfig, Publishers), 12, &ConfigWriter::BehaviorOperand);
        Table("condition", offsetof(DarozazozuConfig, Conditions), 22, &ConfigWriter::Condition);
        Table("expression", offsetof(DarozazozuConfig, Expressions), 24, &ConfigWriter::Expression);
        if (headerSize >= DAROZAZOZU_HEADER_SIZE_V4) {
            Table("inserter", offsetof(DarozazozuConfig, Inserters), 52, &ConfigWriter::Inserter);
            Table("deleter", offsetof(DarozazozuConfig, Deleters), 22, &ConfigWriter::Deleter);
            Table("composer", offsetof(DarozazozuConfig, Composers), 46, &ConfigWriter::Composer);
        }
        if (headerSize >= DAROZAZOZU_HEADER_SIZE_V6) {
            Table("cjump", offsetof(DarozazozuConfig, ConditionalJumps), 6, &ConfigWriter::Branch);
        }
        if (headerSize >= DAROZAZOZU_HEADER_SIZE_V7) {
            Table("loopinit", offsetof(DarozazozuConfig, LoopInits), 14, &ConfigWriter::LoopInit);
            Table("loopstep", offsetof(DarozazozuConfig, LoopSteps), 8, &ConfigWriter::LoopStep);
            Table("external", offsetof(DarozazozuConfig, ExternalFunctions), 28, &ConfigWriter::External);
            Table("extended", offsetof(DarozazozuConfig, ExtendedExpressions), 22, &ConfigWriter::Extended);
            Table("mutate", offsetof(DarozazozuConfig, MutateCcInits), 24, &ConfigWriter::Mutate);
        }
        for (const auto &[name, lines] : c.Tables) {
            if (m_Used.count(name) == 0) {
                Fail("'" + name + "' records need a later configuration version");
            }
        }
        m_Blob.U32(4, m_Blob.Size());
        return m_Blob.Link(DAROZAZOZU_CONFIG_CHAIN_OFFSET);
    }

private:
    using RecordWriter = void (ConfigWriter::*)(size_t at, const std::vector<std::string> &tokens);

    void Need(const std::vector<std::string> &tokens, size_t n)
    {
        if (tokens.size() < n) {
            Fail("record needs " + std::to_string(n) + " fields");
        }
    }

    // An empty table still points inside the configuration (at its own field).
    void Table(const std::string &name, size_t field, size_t recordSize, RecordWriter writer)
    {
        m_Used.insert(name);
        auto it = m_Config.Tables.find(name);
        const size_t count = it == m_Config.Tables.end() ? 0 : it->second.size();
        m_Blob.U16(field, count);
        if (count == 0) {
            m_Blob.Slot(field + 2, field);
            return;
        }
        const size_t array = m_Blob.Reserve(recordSize * count);
        m_Blob.Slot(field + 2, array);
        for (size_t i = 0; i < count; ++i) {
            (this->*writer)(array + recordSize * i, it->second[i]);
        }
    }

    // {u16 count, pointer} at `at` to `count` elements of `size` bytes;
    // an empty run points at the pair itself unless it must be null.
    size_t Run(size_t at, size_t count, size_t size, bool nullWhenEmpty = false)
    {
        m_Blob.U16(at, count);
        if (count == 0) {
            m_Blob.Slot(at + 2, nullWhenEmpty ? 0 : at);
            return 0;
        }
        const size_t items = m_Blob.Reserve(count * size);
        m_Blob.Slot(at + 2, items);
        return items;
    }

    // {u32 count, pointer} to a copy of the bytes.
    void LongBytes(size_t at, const Bytes &data)
    {
        m_Blob.U32(at, data.size());
        m_Blob.Slot(at + 4, data.empty() ? at : m_Blob.Append(data));
    }

    void Utf16(size_t at, const std::string &text, bool characters)
    {
        Bytes wide;
        for (char ch : text) {
            wide.push_back(static_cast<uint8_t>(ch));
            wide.push_back(0);
        }
        m_Blob.U16(at, characters ? text.size() : wide.size());
        m_Blob.Slot(at + 2, wide.empty() ? at : m_Blob.Append(wide));
    }

    void Labels(size_t at, const std::vector<std::string> &labels)
    {
        const size_t items = Run(at, labels.size(), 2);
        for (size_t i = 0; i < labels.size(); ++i) {
            m_Blob.U16(items + 2 * i, Number(labels[i]));
        }
    }

    void Path(size_t at, const std::string &hex)
    {
        const Bytes path = Hex(hex);
        if (path.size() % 6 != 0) {
            Fail("a path is made of 6-byte elements");
        }
        m_Blob.U16(at, path.size() / 6);
        m_Blob.Slot(at + 2, path.empty() ? at : m_Blob.Append(path));
    }

    size_t Record(size_t size) { return m_Blob.Reserve(size); }

    void Operand(size_t at, const std::string &token)
    {
        const size_t colon = token.find(':');
        if (colon == std::string::npos) {
            Fail("bad operand '" + token + "'");
        }
        const uint64_t type = Number(token.substr(0, colon));
        const std::string value = token.substr(colon + 1);
        m_Blob.U16(at, type);
        switch (type) {
        case DzValueString: {
            const size_t r = Record(10);
            Utf16(r, value, false);
            m_Blob.Slot(at + 2, r);
            return;
        }
        case DzValueStringVector: {
            const auto texts = List(value);
            const size_t r = Record(10);
            const size_t items = Run(r, texts.size(), 10);
            for (size_t i = 0; i < texts.size(); ++i) {
                Utf16(items + 10 * i, texts[i], false);
            }
            m_Blob.Slot(at + 2, r);
            return;
        }
        case DzValueBuffer:
        case DzValueBuffer15: {
            const size_t r = Record(12);
            LongBytes(r, Hex(value));
            m_Blob.Slot(at + 2, r);
            return;
        }
        case DzValueDfa: {
            if (value.empty() || value[0] != '@' || m_Source.Dfas.count(value.substr(1)) == 0) {
                Fail("unknown automaton '" + value + "'");
            }
            auto known = m_DfaRecords.find(value);
            if (known == m_DfaRecords.end()) {
                const size_t r = Record(12);
                LongBytes(r, m_Source.Dfas.at(value.substr(1)));
                known = m_DfaRecords.emplace(value, r).first;
            }
            m_Blob.Slot(at + 2, known->second);
            return;
        }
        case DzValueContextSelector: {
            const size_t r = Record(10);
            Path(r, value);
            m_Blob.Slot(at + 2, r);
            return;
        }
        case DzValueRegSelector:
        case DzValueRegCcSelectorV7:
        case DzValueRegCcSelectorV7b: {
            const size_t slash = value.find('/');
            if (slash == std::string::npos) {
                Fail("bad selector '" + token + "'");
            }
            const size_t r = Record(10);
            const size_t selector = Record(10);
            m_Blob.U16(r, Number(value.substr(0, slash)));
            m_Blob.Slot(r + 2, selector);
            if (type == DzValueRegSelector) {
                Path(selector, value.substr(slash + 1));
            } else {
                Labels(selector, List(value.substr(slash + 1)));
            }
            m_Blob.Slot(at + 2, r);
            return;
        }
        case DzValueTagValueBuffer: {
            const auto tags = List(value);
            const size_t r = Record(10);
            const size_t items = Run(r, tags.size(), 12);
            for (size_t i = 0; i < tags.size(); ++i) {
                const auto parts = Split(tags[i], '/');
                if (parts.size() != 2) {
                    Fail("bad tag value '" + tags[i] + "'");
                }
                const Bytes data = Hex(parts[1]);
                m_Blob.U16(items + 12 * i, Number(parts[0]));
                m_Blob.U16(items + 12 * i + 2, data.size());
                m_Blob.Slot(items + 12 * i + 4, m_Blob.Append(data));
            }
            m_Blob.Slot(at + 2, r);
            return;
        }
        case DzValueBufferVector:
        case DzValueBufferVector17: {
            const auto buffers = List(value);
            const size_t r = Record(10);
            const size_t items = Run(r, buffers.size(), 12);
            for (size_t i = 0; i < buffers.size(); ++i) {
                LongBytes(items + 12 * i, Hex(buffers[i]));
            }
            m_Blob.Slot(at + 2, r);
            return;
        }
        case DzValueContextSelectorV7:
        case DzValueContextSelectorV7b: {
            const size_t r = Record(10);
            Labels(r, List(value));
            m_Blob.Slot(at + 2, r);
            return;
        }
        default:
            if (type >= DzValueTypeCount) {
                Fail("bad operand type in '" + token + "'");
            }
            m_Blob.U64(at + 2, Number(value));
        }
    }

    void RallyKey(size_t countAt, size_t pointerAt, const std::vector<std::string> &tokens, size_t first)
    {
        const size_t count = tokens.size() - first;
        m_Blob.U16(countAt, count);
        if (count == 0) {
            m_Blob.Slot(pointerAt, 0);
            return;
        }
        const size_t keys = m_Blob.Reserve(10 * count);
        m_Blob.Slot(pointerAt, keys);
        for (size_t i = 0; i < count; ++i) {
            Operand(keys + 10 * i, tokens[first + i]);
        }
    }

    void CompositionId(size_t at, const std::string &hex)
    {
        const Bytes id = Hex(hex);
        m_Blob.U16(at, id.size());
        m_Blob.Slot(at + 2, id.empty() ? 0 : m_Blob.Append(id));
    }

    void InstructionList(size_t at, const std::vector<std::string> &tokens)
    {
        const size_t items = Run(at, tokens.size(), 4);
        for (size_t i = 0; i < tokens.size(); ++i) {
            const size_t colon = tokens[i].find(':');
            if (colon == std::string::npos) {
                Fail("bad instruction '" + tokens[i] + "'");
            }
            m_Blob.U16(items + 4 * i, Lookup(tokens[i].substr(0, colon), InstructionName, DzInstructionKindCount));
            m_Blob.U16(items + 4 * i + 2, Number(tokens[i].substr(colon + 1)));
        }
    }

    void Branch(size_t at, const std::vector<std::string> &t)
    {
        Need(t, 3);
        m_Blob.U16(at, Number(t[0]));
        m_Blob.U16(at + 2, Number(t[1]));
        m_Blob.U16(at + 4, Number(t[2]));
    }

    void Constructor(size_t at, const std::vector<std::string> &t)
    {
        Need(t, 2);
        m_Blob.U64(at, Number(t[0]));
        m_Blob.U16(at + 18, Number(t[1]));
        const size_t entries = Run(at + 8, t.size() - 2, 18, true);
        for (size_t i = 2; i < t.size(); ++i) {
            const size_t eq = t[i].find('=');
            if (eq == std::string::npos) {
                Fail("bad map entry '" + t[i] + "'");
            }
            const size_t e = entries + 18 * (i - 2);
            Operand(e, t[i].substr(eq + 1));
            m_Blob.U16(e + 12, Number(t[i].substr(0, eq)));
        }
    }

    void BehaviorOperand(size_t at, const std::vector<std::string> &t)
    {
        Need(t, 2);
        m_Blob.U16(at, Number(t[0]));
        Operand(at + 2, t[1]);
    }

    void Condition(size_t at, const std::vector<std::string> &t)
    {
        Need(t, 3);
        m_Blob.U16(at, Number(t[0]));
        Operand(at + 2, t[1]);
        Operand(at + 12, t[2]);
    }

    void Expression(size_t at, const std::vector<std::string> &t)
    {
        Need(t, 4);
        m_Blob.U16(at, Lookup(t[0], OperatorName, DzLastExpressionOperator + 1));
        Operand(at + 2, t[1]);
        Operand(at + 12, t[2]);
        m_Blob.U16(at + 22, Number(t[3]));
    }

    void Inserter(size_t at, const std::vector<std::string> &t)
    {
        Need(t, 6);
        CompositionId(at, t[0]);
        m_Blob.U16(at + 10, Number(t[1]));
        m_Blob.U64(at + 12, static_cast<uint64_t>(Signed(t[2])));
        Operand(at + 20, t[3]);
        Operand(at + 30, t[4]);
        m_Blob.U16(at + 50, Number(t[5]));
        RallyKey(at + 40, at + 42, t, 6);
    }

    void Deleter(size_t at, const std::vector<std::string> &t)
    {
        Need(t, 2);
        m_Blob.U16(at + 20, Number(t[0]));
        const auto ids = Items(t[1]);
        const size_t items = Run(at, ids.size(), 10, true);
        for (size_t i = 0; i < ids.size(); ++i) {
            CompositionId(items + 10 * i, ids[i]);
        }
        RallyKey(at + 10, at + 12, t, 2);
    }

    void Composer(size_t at, const std::vector<std::string> &t)
    {
        Need(t, 8);
        CompositionId(at, t[0]);
        m_Blob.U16(at + 22, Number(t[1]));
        m_Blob.U16(at + 32, Number(t[2]));
        m_Blob.U16(at + 34, Number(t[3]));
        m_Blob.U16(at + 36, Number(t[4]));
        m_Blob.U64(at + 38, static_cast<uint64_t>(Signed(t[5])));
        m_Blob.U16(at + 20, Number(t[6]));
        const auto fields = Items(t[7]);
        if (fields.empty()) {
            m_Blob.Slot(at + 24, 0);
        } else {
            const size_t size = m_Config.Version >= 6 ? 20 : 16;
            if (fields.size() != size / 2 - (size == 20 ? 1 : 0)) {
                Fail("a compose operation has " + std::to_string(size == 20 ? 9 : 8) + " fields");
            }
            const size_t op = Record(size);
            for (size_t i = 0; i < 8; ++i) {
                m_Blob.U16(op + 2 * i, Number(fields[i]));
            }
            if (size == 20) {
                m_Blob.U32(op + 16, Number(fields[8]));
            }
            m_Blob.Slot(at + 24, op);
        }
        RallyKey(at + 10, at + 12, t, 8);
    }

    void LoopInit(size_t at, const std::vector<std::string> &t)
    {
        Need(t, 3);
        m_Blob.U16(at, Number(t[0]));
        m_Blob.U16(at + 2, Number(t[1]));
        Operand(at + 4, t[2]);
    }

    void LoopStep(size_t at, const std::vector<std::string> &t)
    {
        Need(t, 4);
        for (size_t i = 0; i < 4; ++i) {
            m_Blob.U16(at + 2 * i, Number(t[i]));
        }
    }

    void Parameters(size_t countAt, size_t pointerAt, const std::string &token)
    {
        const auto params = Items(token);
        m_Blob.U16(countAt, params.size());
        if (params.empty()) {
            m_Blob.Slot(pointerAt, 0);
            return;
        }
        const size_t items = m_Blob.Reserve(12 * params.size());
        m_Blob.Slot(pointerAt, items);
        for (size_t i = 0; i < params.size(); ++i) {
            const auto parts = Split(params[i], '/');
            if (parts.size() != 2) {
                Fail("bad parameter '" + params[i] + "'");
            }
            m_Blob.U16(items + 12 * i, Number(parts[0]));
            m_Blob.U16(items + 12 * i + 2, Number(parts[1]));
        }
    }

    void External(size_t at, const std::vector<std::string> &t)
    {
        Need(t, 3);
        const size_t name = Record(10);
        Utf16(name, t[0], true);
        m_Blob.Slot(at, name);
        Parameters(at + 8, at + 10, t[1]);
        Parameters(at + 18, at + 20, t[2]);
    }

    void Extended(size_t at, const std::vector<std::string> &t)
    {
        Need(t, 2);
        m_Blob.U16(at, Lookup(t[0], ExtendedName, DzLastExtendedOperator + 1));
        const auto destinations = Items(t[1]);
        const size_t operands = Run(at + 2, t.size() - 2, 10, true);
        for (size_t i = 2; i < t.size(); ++i) {
            Operand(operands + 10 * (i - 2), t[i]);
        }
        const size_t items = Run(at + 12, destinations.size(), 2, true);
        for (size_t i = 0; i < destinations.size(); ++i) {
            m_Blob.U16(items + 2 * i, Number(destinations[i]));
        }
    }

    void Mutate(size_t at, const std::vector<std::string> &t)
    {
        Need(t, 3);
        m_Blob.U16(at + 12, Number(t[0]));
        m_Blob.U16(at + 10, Number(t[1]));
        Operand(at + 14, t[2]);
        const size_t labels = Run(at, t.size() - 3, 14, true);
        for (size_t i = 3; i < t.size(); ++i) {
            const auto parts = Split(t[i], '/');
            if (parts.size() != 4) {
                Fail("bad mutate label '" + t[i] + "'");
            }
            const size_t l = labels + 14 * (i - 3);
            m_Blob.U16(l, Number(parts[0]));
            m_Blob.U16(l + 2, Number(parts[1]));
            m_Blob.U16(l + 4, Number(parts[2]));
            const size_t path = Record(10);
            Labels(path, parts[3].empty() ? std::vector<std::string>{} : Split(parts[3], '.'));
            m_Blob.Slot(l + 6, path);
        }
    }

    const Source &m_Source;
    const Config &m_Config;
    Blob m_Blob;
    std::map<std::string, size_t> m_DfaRecords;
    std::set<std::string> m_Used;
};

bool KeyLess(const MapEntry &a, const MapEntry &b)
{
    return std::tie(a.First, a.Second, a.Third) < std::tie(b.First, b.Second, b.Third);
}

Source Parse(const std::string &text)
{
    Source source;
    Config *config = nullptr;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        try {
            std::istringstream words(line);
            std::vector<std::string> t;
            for (std::string w; words >> w;) {
                t.push_back(w);
            }
            if (t.empty() || t[0][0] == '#') {
                continue;
            }
            const std::string key = t[0];
            t.erase(t.begin());
            auto need = [&](size_t n) {
                if (t.size() < n) {
                    Fail("'" + key + "' needs " + std::to_string(n) + " fields");
                }
            };
            if (key == "channel") {
                need(1);
                source.Channel = Number(t[0]);
            } else if (key == "dfa") {
                need(2);
                source.Dfas[t[0]] = Hex(t[1]);
            } else if (key == "engine") {
                need(2);
                source.Engines.push_back({static_cast<ULONG>(Number(t[0])), static_cast<ULONG>(Number(t[1])), {}, {}});
            } else if (key == "fmap" || key == "bmap") {
                need(4);
                if (source.Engines.empty()) {
                    Fail("a map entry belongs to an engine record");
                }
                Engine &e = source.Engines.back();
                (key == "fmap" ? e.Forward : e.Backward)
                    .push_back({static_cast<ULONG>(Number(t[0])), Number(t[1]), static_cast<ULONG>(Number(t[2])),
                                static_cast<ULONG>(Number(t[3]))});
            } else if (key == "config") {
                need(1);
                source.Configs.emplace_back();
                config = &source.Configs.back();
                config->Version = Number(t[0]);
            } else if (config == nullptr) {
                Fail("'" + key + "' outside a configuration");
            } else if (key == "registers" || key == "stack" || key == "loopstack" || key == "mutatestack") {
                need(1);
                const ULONG v = Number(t[0]);
                (key == "registers"   ? config->Registers
                 : key == "stack"     ? config->Stack
                 : key == "loopstack" ? config->LoopStack
                                      : config->MutateStack) = v;
            } else if (key == "behavior") {
                need(2);
                config->Behaviors.push_back({static_cast<ULONG>(Number(t[0])), static_cast<ULONG>(Number(t[1])),
                                             t.size() > 2 ? static_cast<ULONG>(Number(t[2])) : 0,
                                             t.size() > 3 ? Number(t[3]) : 0});
            } else {
                static const std::set<std::string> kTables = {"list",     "ifelse",    "construct",  "runbehavior",
                                                              "publish",  "condition", "expression", "inserter",
                                                              "deleter",  "composer",  "cjump",      "loopinit",
                                                              "loopstep", "external",  "extended",   "mutate"};
                if (kTables.count(key) == 0) {
                    Fail("unknown record '" + key + "'");
                }
                config->Tables[key].push_back(t);
            }
        } catch (const Failure &failure) {
            Fail("line " + std::to_string(number) + ": " + failure.what());
        }
    }
    return source;
}

// ---------------- disassembly ----------------

// Reads the fixed-up copy; every range is checked against it.
class Reader {
public:
    Reader(const uint8_t *start, size_t size) : m_Start(reinterpret_cast<uintptr_t>(start)), m_Size(size) {}
    const uint8_t *At(uint64_t address, uint64_t length) const
    {
        if (address < m_Start || address > m_Start + m_Size || m_Start + m_Size - address < length) {
            Fail("reference outside the file");
        }
        return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
    }
    uint64_t U(uint64_t address, int n) const
    {
        const uint8_t *p = At(address, n);
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) {
            v = v << 8 | p[i];
        }
        return v;
    }
    uint64_t U16(uint64_t a) const { return U(a, 2); }
    uint64_t U32(uint64_t a) const { return U(a, 4); }
    uint64_t U64(uint64_t a) const { return U(a, 8); }

private:
    uintptr_t m_Start;
    size_t m_Size;
};

class Printer {
public:
    explicit Printer(const Reader &r) : m_R(r) {}

    std::string Text(uint64_t record, bool characters) const
    {
        const uint64_t count = m_R.U16(record);
        const uint64_t bytes = characters ? 2 * count : count;
        const uint8_t *p = m_R.At(m_R.U64(record + 2), bytes);
        std::string out;
        for (uint64_t i = 0; i < bytes; i += 2) {
            out += static_cast<char>(p[i]);
        }
        return out;
    }
    std::string LongHex(uint64_t record) const
    {
        const uint64_t count = m_R.U32(record);
        return ToHex(m_R.At(m_R.U64(record + 4), count), count);
    }
    std::string Labels(uint64_t record, const char *separator, bool brackets) const
    {
        const uint64_t count = m_R.U16(record);
        const uint64_t items = m_R.U64(record + 2);
        std::string out = brackets ? "[" : "";
        for (uint64_t i = 0; i < count; ++i) {
            out += (i ? separator : "") + std::to_string(m_R.U16(items + 2 * i));
        }
        return out + (brackets ? "]" : "");
    }
    std::string PathHex(uint64_t record) const
    {
        const uint64_t count = m_R.U16(record);
        return ToHex(m_R.At(m_R.U64(record + 2), 6 * count), 6 * count);
    }

    std::string Dfa(uint64_t record)
    {
        const uint64_t count = m_R.U32(record);
        const uint8_t *p = m_R.At(m_R.U64(record + 4), count);
        const std::string hex = ToHex(p, count);
        for (size_t i = 0; i < m_Dfas.size(); ++i) {
            if (m_Dfas[i] == hex) {
                return "@d" + std::to_string(i);
            }
        }
        m_Dfas.push_back(hex);
        return "@d" + std::to_string(m_Dfas.size() - 1);
    }

    std::string Operand(uint64_t at)
    {
        const uint64_t type = m_R.U16(at);
        const uint64_t payload = m_R.U64(at + 2);
        std::string out = std::to_string(type) + ":";
        switch (type) {
        case DzValueString:
            return out + Text(payload, false);
        case DzValueStringVector: {
            const uint64_t count = m_R.U16(payload);
            const uint64_t items = m_R.U64(payload + 2);
            out += "[";
            for (uint64_t i = 0; i < count; ++i) {
                out += (i ? "," : "") + Text(items + 10 * i, false);
            }
            return out + "]";
        }
        case DzValueBuffer:
        case DzValueBuffer15:
            return out + LongHex(payload);
        case DzValueDfa:
            return out + Dfa(payload);
        case DzValueContextSelector:
            return out + PathHex(payload);
        case DzValueRegSelector:
            return out + std::to_string(m_R.U16(payload)) + "/" + PathHex(m_R.U64(payload + 2));
        case DzValueRegCcSelectorV7:
        case DzValueRegCcSelectorV7b:
            return out + std::to_string(m_R.U16(payload)) + "/" + Labels(m_R.U64(payload + 2), ",", true);
        case DzValueTagValueBuffer: {
            const uint64_t count = m_R.U16(payload);
            const uint64_t items = m_R.U64(payload + 2);
            out += "[";
            for (uint64_t i = 0; i < count; ++i) {
                const uint64_t v = items + 12 * i;
                const uint64_t size = m_R.U16(v + 2);
                out += (i ? "," : "") + std::to_string(m_R.U16(v)) + "/" + ToHex(m_R.At(m_R.U64(v + 4), size), size);
            }
            return out + "]";
        }
        case DzValueBufferVector:
        case DzValueBufferVector17: {
            const uint64_t count = m_R.U16(payload);
            const uint64_t items = m_R.U64(payload + 2);
            out += "[";
            for (uint64_t i = 0; i < count; ++i) {
                out += (i ? "," : "") + LongHex(items + 12 * i);
            }
            return out + "]";
        }
        case DzValueContextSelectorV7:
        case DzValueContextSelectorV7b:
            return out + Labels(payload, ",", true);
        default:
            if (type >= DzValueTypeCount) {
                Fail("operand type " + std::to_string(type));
            }
            return out + std::to_string(payload);
        }
    }

    std::string Key(uint64_t countAt, uint64_t pointerAt)
    {
        std::string out;
        const uint64_t count = m_R.U16(countAt);
        const uint64_t keys = m_R.U64(pointerAt);
        for (uint64_t i = 0; i < count; ++i) {
            out += " " + Operand(keys + 10 * i);
        }
        return out;
    }

    std::string CompositionId(uint64_t at) const
    {
        const uint64_t count = m_R.U16(at);
        return ToHex(m_R.At(m_R.U64(at + 2), count), count);
    }

    std::string Parameters(uint64_t countAt, uint64_t pointerAt) const
    {
        const uint64_t count = m_R.U16(countAt);
        if (count == 0) {
            return "-";
        }
        const uint64_t items = m_R.U64(pointerAt);
        std::string out;
        for (uint64_t i = 0; i < count; ++i) {
            out += (i ? "," : "") + std::to_string(m_R.U16(items + 12 * i)) + "/" +
                   std::to_string(m_R.U16(items + 12 * i + 2));
        }
        return out;
    }

    // One configuration's lines.
    std::string Config(uint64_t c)
    {
        std::ostringstream out;
        const uint64_t version = m_R.U32(c);
        const ULONG headerSize = DarozazozuHeaderSize(version);
        m_R.At(c, headerSize);
        const uint64_t behaviors = m_R.U16(c + 12);
        out << "config " << version << "\n";
        out << "registers " << m_R.U16(c + 8) << "\nstack " << m_R.U16(c + 10) << "\n";
        if (headerSize >= DAROZAZOZU_HEADER_SIZE_V7) {
            out << "loopstack " << m_R.U16(c + 148) << "\nmutatestack " << m_R.U16(c + 198) << "\n";
        }
        for (uint64_t i = 0; i < behaviors; ++i) {
            out << "behavior " << m_R.U32(m_R.U64(c + 14) + 4 * i) << " " << m_R.U16(m_R.U64(c + 22) + 2 * i);
            if (headerSize >= DAROZAZOZU_HEADER_SIZE_V6) {
                out << " " << m_R.U32(m_R.U64(c + 140) + 4 * i);
            }
            if (headerSize >= DAROZAZOZU_HEADER_SIZE_V7) {
                out << " " << m_R.U64(m_R.U64(c + 190) + 8 * i);
            }
            out << "\n";
        }
        auto table = [&](size_t field, size_t size, auto &&print) {
            if (field + 10 > headerSize) {
                return;
            }
            const uint64_t count = m_R.U16(c + field);
            const uint64_t items = m_R.U64(c + field + 2);
            for (uint64_t i = 0; i < count; ++i) {
                out << print(items + size * i) << "\n";
            }
        };
        table(30, 10, [&](uint64_t l) {
            std::string s = "list";
            const uint64_t count = m_R.U16(l);
            const uint64_t items = m_R.U64(l + 2);
            for (uint64_t i = 0; i < count; ++i) {
                s += " " + NameOf(m_R.U16(items + 4 * i), InstructionName, DzInstructionKindCount) + ":" +
                     std::to_string(m_R.U16(items + 4 * i + 2));
            }
            return s;
        });
        auto branch = [&](const char *name) {
            return [&, name](uint64_t r) {
                return std::string(name) + " " + std::to_string(m_R.U16(r)) + " " + std::to_string(m_R.U16(r + 2)) +
                       " " + std::to_string(m_R.U16(r + 4));
            };
        };
        table(40, 6, branch("ifelse"));
        table(50, 20, [&](uint64_t r) {
            std::string s = "construct " + std::to_string(m_R.U64(r)) + " " + std::to_string(m_R.U16(r + 18));
            const uint64_t count = m_R.U16(r + 8);
            const uint64_t items = m_R.U64(r + 10);
            for (uint64_t i = 0; i < count; ++i) {
                s += " " + std::to_string(m_R.U16(items + 18 * i + 12)) + "=" + Operand(items + 18 * i);
            }
            return s;
        });
        auto behaviorOperand = [&](const char *name) {
            return [&, name](uint64_t r) {
                return std::string(name) + " " + std::to_string(m_R.U16(r)) + " " + Operand(r + 2);
            };
        };
        table(60, 12, behaviorOperand("runbehavior"));
        table(70, 12, behaviorOperand("publish"));
        table(80, 22, [&](uint64_t r) {
            return "condition " + std::to_string(m_R.U16(r)) + " " + Operand(r + 2) + " " + Operand(r + 12);
        });
        table(90, 24, [&](uint64_t r) {
            return "expression " + NameOf(m_R.U16(r), OperatorName, DzLastExpressionOperator + 1) + " " +
                   Operand(r + 2) + " " + Operand(r + 12) + " " + std::to_string(m_R.U16(r + 22));
        });
        table(100, 52, [&](uint64_t r) {
            return "inserter " + CompositionId(r) + " " + std::to_string(m_R.U16(r + 10)) + " " +
                   std::to_string(static_cast<int64_t>(m_R.U64(r + 12))) + " " + Operand(r + 20) + " " +
                   Operand(r + 30) + " " + std::to_string(m_R.U16(r + 50)) + Key(r + 40, r + 42);
        });
        table(110, 22, [&](uint64_t r) {
            std::string ids;
            const uint64_t count = m_R.U16(r);
            for (uint64_t i = 0; i < count; ++i) {
                ids += (i ? "," : "") + CompositionId(m_R.U64(r + 2) + 10 * i);
            }
            return "deleter " + std::to_string(m_R.U16(r + 20)) + " " + (count ? ids : "-") + Key(r + 10, r + 12);
        });
        table(120, 46, [&](uint64_t r) {
            std::string op = "-";
            const uint64_t p = m_R.U64(r + 24);
            if (p != 0) {
                op.clear();
                for (int i = 0; i < 8; ++i) {
                    op += (i ? "," : "") + std::to_string(m_R.U16(p + 2 * i));
                }
                if (version >= 6) {
                    op += "," + std::to_string(m_R.U32(p + 16));
                }
            }
            return "composer " + CompositionId(r) + " " + std::to_string(m_R.U16(r + 22)) + " " +
                   std::to_string(m_R.U16(r + 32)) + " " + std::to_string(m_R.U16(r + 34)) + " " +
                   std::to_string(m_R.U16(r + 36)) + " " + std::to_string(static_cast<int64_t>(m_R.U64(r + 38))) + " " +
                   std::to_string(m_R.U16(r + 20)) + " " + op + Key(r + 10, r + 12);
        });
        table(130, 6, branch("cjump"));
        table(150, 14, [&](uint64_t r) {
            return "loopinit " + std::to_string(m_R.U16(r)) + " " + std::to_string(m_R.U16(r + 2)) + " " +
                   Operand(r + 4);
        });
        table(160, 8, [&](uint64_t r) {
            return "loopstep " + std::to_string(m_R.U16(r)) + " " + std::to_string(m_R.U16(r + 2)) + " " +
                   std::to_string(m_R.U16(r + 4)) + " " + std::to_string(m_R.U16(r + 6));
        });
        table(170, 28, [&](uint64_t r) {
            return "external " + Text(m_R.U64(r), true) + " " + Parameters(r + 8, r + 10) + " " +
                   Parameters(r + 18, r + 20);
        });
        table(180, 22, [&](uint64_t r) {
            std::string destinations;
            const uint64_t count = m_R.U16(r + 12);
            for (uint64_t i = 0; i < count; ++i) {
                destinations += (i ? "," : "") + std::to_string(m_R.U16(m_R.U64(r + 14) + 2 * i));
            }
            std::string s = "extended " + NameOf(m_R.U16(r), ExtendedName, DzLastExtendedOperator + 1) + " " +
                            (count ? destinations : "-");
            const uint64_t operands = m_R.U16(r + 2);
            for (uint64_t i = 0; i < operands; ++i) {
                s += " " + Operand(m_R.U64(r + 4) + 10 * i);
            }
            return s;
        });
        table(200, 24, [&](uint64_t r) {
            std::string s = "mutate " + std::to_string(m_R.U16(r + 12)) + " " + std::to_string(m_R.U16(r + 10)) + " " +
                            Operand(r + 14);
            const uint64_t count = m_R.U16(r);
            for (uint64_t i = 0; i < count; ++i) {
                const uint64_t l = m_R.U64(r + 2) + 14 * i;
                s += " " + std::to_string(m_R.U16(l)) + "/" + std::to_string(m_R.U16(l + 2)) + "/" +
                     std::to_string(m_R.U16(l + 4)) + "/" + Labels(m_R.U64(l + 6), ".", false);
            }
            return s;
        });
        return out.str();
    }

    const std::vector<std::string> &Dfas() const { return m_Dfas; }

private:
    const Reader &m_R;
    std::vector<std::string> m_Dfas;
};

} // namespace

bool AssembleDzText(const std::string &text, const DzAssembleOptions &options, DzAssembly *out, std::string *error)
{
    try {
        const Source source = Parse(text);
        std::vector<Bytes> configs;
        for (const Config &config : source.Configs) {
            if (config.Version == 0) {
                Fail("configuration version 0");
            }
            for (size_t i = 1; !options.KeepOrder && i < config.Behaviors.size(); ++i) {
                if (config.Behaviors[i].Id < config.Behaviors[i - 1].Id) {
                    Fail("behaviour ids must ascend");
                }
            }
            configs.push_back(ConfigWriter(source, config).Write());
        }
        Blob file;
        file.Reserve(sizeof(DAROZAZOZU_CHANNEL_FILE_HEADER));
        file.U32(0, DAROZAZOZU_MAGIC);
        file.U16(4, DAROZAZOZU_HEADER_VERSION);
        file.U32(6, source.Channel);
        file.U16(10, DAROZAZOZU_CONTENT_TYPE);
        file.U16(20, source.Engines.size());
        const size_t pointers = file.Reserve(8 * source.Engines.size());
        file.Slot(DAROZAZOZU_FILE_CHAIN_OFFSET, source.Engines.empty() ? 0 : pointers);
        std::vector<size_t> records;
        for (size_t i = 0; i < source.Engines.size(); ++i) {
            records.push_back(file.Reserve(sizeof(DarozazozuEngineConfig)));
            file.Slot(pointers + 8 * i, records.back());
        }
        for (size_t i = 0; i < source.Engines.size(); ++i) {
            const Engine &engine = source.Engines[i];
            if (engine.Config >= configs.size()) {
                Fail("engine record names configuration " + std::to_string(engine.Config));
            }
            file.U32(records[i], engine.Version);
            file.U32(records[i] + 4, configs[engine.Config].size());
            for (int backward = 0; backward < 2; ++backward) {
                std::vector<MapEntry> entries = backward ? engine.Backward : engine.Forward;
                if (!options.KeepOrder) {
                    std::stable_sort(entries.begin(), entries.end(), KeyLess);
                }
                const size_t map = file.Reserve(sizeof(DarozazozuBehaviorMap));
                file.U32(map, entries.size());
                const size_t items = file.Reserve(20 * entries.size());
                for (size_t j = 0; j < entries.size(); ++j) {
                    file.U32(items + 20 * j, entries[j].First);
                    file.U64(items + 20 * j + 4, entries[j].Second);
                    file.U32(items + 20 * j + 12, entries[j].Third);
                    file.U32(items + 20 * j + 16, entries[j].Id);
                }
                file.Slot(map + 4, entries.empty() ? map : items);
                file.Slot(records[i] + (backward ? 24 : 16), map);
            }
        }
        out->ConfigOffsets.clear();
        for (const Bytes &config : configs) {
            out->ConfigOffsets.push_back(static_cast<uint32_t>(file.Append(config)));
        }
        out->EngineRecordOffsets.assign(records.begin(), records.end());
        // Each record's EncodedConfig slot is in the file's chain; the
        // configurations' own slots are in theirs, already linked.
        for (size_t i = 0; i < source.Engines.size(); ++i) {
            file.Slot(records[i] + 8, out->ConfigOffsets[source.Engines[i].Config]);
        }
        out->Bytes = file.Link(DAROZAZOZU_FILE_CHAIN_OFFSET);
        return true;
    } catch (const Failure &failure) {
        *error = failure.what();
        return false;
    }
}

bool AssembleDzText(const std::string &text, std::vector<uint8_t> *bytes, std::string *error)
{
    DzAssembly assembly;
    if (!AssembleDzText(text, DzAssembleOptions{}, &assembly, error)) {
        return false;
    }
    *bytes = std::move(assembly.Bytes);
    return true;
}

bool DisassembleDz(const std::vector<uint8_t> &bytes, std::string *text, std::string *error)
{
    try {
        if (bytes.size() < sizeof(DAROZAZOZU_CHANNEL_FILE_HEADER)) {
            Fail("shorter than the channel-file header");
        }
        std::vector<uint8_t> copy = bytes;
        if (!NT_SUCCESS(ValidateFixupObject(copy.data(), copy.size(), DAROZAZOZU_FILE_CHAIN_OFFSET))) {
            Fail("the file's fix-up chain does not walk");
        }
        const Reader r(copy.data(), copy.size());
        const auto base = reinterpret_cast<uintptr_t>(copy.data());
        Printer printer(r);
        std::ostringstream head;
        std::ostringstream body;
        head << "channel " << r.U32(base + 6) << "\n";
        const uint64_t engines = r.U16(base + 20);
        std::vector<uint64_t> configs;
        for (uint64_t i = 0; i < engines; ++i) {
            const uint64_t record = r.U64(r.U64(base + 22) + 8 * i);
            const uint64_t config = r.U64(record + 8);
            const uint64_t size = r.U32(record + 4);
            r.At(config, size);
            size_t index = std::find(configs.begin(), configs.end(), config) - configs.begin();
            if (index == configs.size()) {
                configs.push_back(config);
                if (!NT_SUCCESS(ValidateFixupObject(reinterpret_cast<void *>(static_cast<uintptr_t>(config)), size,
                                                    DAROZAZOZU_CONFIG_CHAIN_OFFSET))) {
                    Fail("a configuration's fix-up chain does not walk");
                }
            }
            body << "engine " << r.U32(record) << " " << index << "\n";
            for (int backward = 0; backward < 2; ++backward) {
                const uint64_t map = r.U64(record + (backward ? 24 : 16));
                const uint64_t count = r.U32(map);
                const uint64_t items = r.U64(map + 4);
                for (uint64_t j = 0; j < count; ++j) {
                    const uint64_t e = items + 20 * j;
                    body << (backward ? "bmap " : "fmap ") << r.U32(e) << " " << r.U64(e + 4) << " " << r.U32(e + 12)
                         << " " << r.U32(e + 16) << "\n";
                }
            }
        }
        for (uint64_t config : configs) {
            body << printer.Config(config);
        }
        for (size_t i = 0; i < printer.Dfas().size(); ++i) {
            head << "dfa d" << i << " " << printer.Dfas()[i] << "\n";
        }
        *text = head.str() + body.str();
        return true;
    } catch (const Failure &failure) {
        *error = failure.what();
        return false;
    }
}

} // namespace qvsim
