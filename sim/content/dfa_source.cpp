#include "sim/content/dfa_source.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

namespace qvsim {

namespace {

struct FlagName {
    const char *Name;
    uint16_t Bit;
};
// The alphabet "utf16" is the absence of both alphabet bits.
const FlagName kFlagNames[] = {
    {"backwards", 0x0001}, {"initial", 0x0002},   {"large", 0x0004},      {"multi", 0x0008},
    {"gate", 0x0010},      {"separator", 0x0020}, {"codepoints", 0x0040}, {"bytes", 0x0080},
    {"endian", 0x0100},    {"combine", 0x0200},   {"prefilter", 0x0400},  {"wide", 0x1000},
};

struct EdgeFlagName {
    const char *Name;
    uint8_t Bit;
};
const EdgeFlagName kEdgeFlags[] = {{"last", 0x01}, {"accept", 0x02}, {"default", 0x04}, {"instr", 0x08}};

const char *const kOperations[31] = {
    "CopyCaptureSet",
    "CaptureStart",
    "CaptureEnd",
    "EndList",
    "SetStateWord1",
    "SetStateWord2",
    "SetStateWord3",
    "MatchInterpolantToBitSet",
    "MatchInterpolantToBitSetNoCase",
    "ShiftBitSet",
    "TestBitSetBit0",
    "MatchInterpolantToRegister",
    "MatchInterpolantToRegisterNoCase",
    "DecrementRegister",
    "TestRegisterZero",
    "NotFlag",
    "OrFlags",
    "AndFlags",
    "ClearBitSet",
    "RegisterToBitSet",
    "RegistersToBitSet",
    "AddRegisterToBitSet",
    "NotBitSet",
    "OrBitSets",
    "AndBitSets",
    "CopyTyped",
    "CopyFlagIf",
    "CopyBitSetIf",
    "CopyRegisterIf",
    "SetFlag",
    "SetRegister",
};
// Operations whose first two operands form a 16-bit immediate.
bool HasImmediate(uint8_t op) { return (op >= 3 && op <= 6) || op == 30; }

struct Field {
    const char *Name;
    uint32_t Offset;
    uint32_t Width;
};

// Header field positions, from the layout tables.
std::vector<Field> HeaderFields(const DfaSource &s)
{
    std::vector<Field> f = {{"Version", 0, 2}, {"Flags", 2, 2}};
    switch (s.Kind) {
    case DfaSourceKind::Automaton:
        if (s.Version == 2) {
            f.insert(f.end(), {{"NodeCount", 4, 2},
                               {"CaptureCount", 6, 1},
                               {"CaptureSetCount", 7, 1},
                               {"BtreeOffset", 8, 4},
                               {"ReplacementMapOffset", 12, 4},
                               {"EdgesOffset", 16, 4},
                               {"InstructionsOffset", 20, 4}});
        } else if (s.Version <= 5) {
            f.insert(f.end(), {{"NodeCount", 4, 2},
                               {"CaptureCount", 6, 1},
                               {"CaptureSetCount", 7, 1},
                               {"BtreeOffset", 8, 4},
                               {"ReplacementMapOffset", 12, 4},
                               {"LargeDfaRedirectOffset", 16, 4},
                               {"EdgesOffset", 20, 4},
                               {"InstructionsOffset", 24, 4}});
        } else {
            f.insert(f.end(), {{"BlobSize", 4, 4},
                               {"NodeCount", 8, 2},
                               {"CaptureCount", 10, 1},
                               {"CaptureSetCount", 11, 1},
                               {"BtreeOffset", 12, 4},
                               {"ReplacementMapOffset", 16, 4},
                               {"LargeDfaRedirectOffset", 20, 4},
                               {"EdgesOffset", 24, 4},
                               {"InstructionsOffset", 28, 4}});
            if (s.Version == 7) {
                f.insert(f.end(), {{"InterpolantCount", 32, 1},
                                   {"FlagCount", 33, 1},
                                   {"RegisterCount", 34, 1},
                                   {"BitSetCount", 35, 1},
                                   {"BitSetMapOffset", 36, 4},
                                   {"BitSetMapCount", 40, 1}});
            }
        }
        break;
    case DfaSourceKind::Container:
        if (s.Flags & 0x0010) {
            f.insert(f.end(), {{"GateCount", 4, 4}, {"SubDfaCount", 8, 4}});
        } else {
            f.push_back({"SubDfaCount", 4, 4});
        }
        break;
    case DfaSourceKind::Prefilter:
        f.insert(f.end(), {{"BlobSize", 4, 4}, {"PrefilterFlags", 8, 4}, {"DescriptorOffset", 12, 4}});
        if (s.PrefilterFlags & 0x8) {
            f.insert(
                f.end(),
                {{"Utf16DescriptorOffset", 16, 4}, {"PrefilterTableCount", 20, 4}, {"PrefilterTableOffset", 24, 4}});
        } else {
            f.insert(f.end(), {{"PrefilterTableCount", 16, 4}, {"PrefilterTableOffset", 20, 4}});
        }
        break;
    case DfaSourceKind::Raw:
        f.clear();
        break;
    }
    return f;
}

uint32_t HeaderSize(const DfaSource &s)
{
    switch (s.Kind) {
    case DfaSourceKind::Automaton:
        return s.Version == 2 ? 24 : s.Version <= 5 ? 28 : s.Version == 6 ? 32 : 41;
    case DfaSourceKind::Container: {
        uint32_t n = static_cast<uint32_t>(s.Gates.size() + s.Mains.size());
        uint32_t base = (s.Flags & 0x0010) ? 16 : 12;
        return n <= 1 ? base : base + 4 * (n - 1);
    }
    case DfaSourceKind::Prefilter:
        return (s.PrefilterFlags & 0x8) ? 28 : 24;
    case DfaSourceKind::Raw:
        return 0;
    }
    return 0;
}

void Put(std::vector<uint8_t> *b, uint32_t offset, uint32_t width, uint64_t value)
{
    if (b->size() < offset + width) {
        b->resize(offset + width);
    }
    for (uint32_t i = 0; i < width; ++i) {
        (*b)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t Get(const std::vector<uint8_t> &b, uint32_t offset, uint32_t width)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < width && offset + i < b.size(); ++i) {
        v |= static_cast<uint64_t>(b[offset + i]) << (8 * i);
    }
    return v;
}

void SetField(const DfaSource &s, std::vector<uint8_t> *b, const char *name, uint64_t value)
{
    for (const Field &f : HeaderFields(s)) {
        if (std::string(f.Name) == name) {
            Put(b, f.Offset, f.Width, value);
        }
    }
}

// In-order position k of an implicit tree of n nodes (children 2i+1, 2i+2)
// to array index: the k-th unit range in order sits at order[k].
std::vector<uint32_t> InOrder(uint32_t n)
{
    std::vector<uint32_t> order;
    std::function<void(uint32_t)> walk = [&](uint32_t i) {
        if (i >= n) {
            return;
        }
        walk(2 * i + 1);
        order.push_back(i);
        walk(2 * i + 2);
    };
    walk(0);
    return order;
}

bool AssembleAutomaton(const DfaSource &s, std::vector<uint8_t> *b, std::string *error)
{
    if (s.Version < 2 || s.Version > 7) {
        *error = "automaton version must be 2 to 7";
        return false;
    }
    bool wideNodes = (s.Flags & 0x0040) != 0;
    uint32_t nodeSize = wideNodes ? 10 : 6;
    uint32_t pos = HeaderSize(s);
    b->assign(pos, 0);
    Put(b, 0, 2, s.Version);
    Put(b, 2, 2, s.Flags);
    SetField(s, b, "NodeCount", s.Ranges.size());
    SetField(s, b, "CaptureCount", s.CaptureCount);
    SetField(s, b, "CaptureSetCount", s.CaptureSetCount);

    SetField(s, b, "BtreeOffset", pos);
    std::vector<uint32_t> order = InOrder(static_cast<uint32_t>(s.Ranges.size()));
    b->resize(pos + nodeSize * s.Ranges.size());
    for (size_t k = 0; k < s.Ranges.size(); ++k) {
        const DfaSourceRange &r = s.Ranges[k];
        uint32_t at = pos + nodeSize * order[k];
        if (wideNodes) {
            Put(b, at, 4, r.Low);
            Put(b, at + 4, 4, r.High);
            Put(b, at + 8, 2, r.Value);
        } else {
            Put(b, at, 2, r.Low);
            Put(b, at + 2, 2, r.High);
            Put(b, at + 4, 2, r.Value);
        }
    }
    pos = static_cast<uint32_t>(b->size());

    SetField(s, b, "ReplacementMapOffset", pos);
    b->insert(b->end(), s.ReplacementMap.begin(), s.ReplacementMap.end());
    pos = static_cast<uint32_t>(b->size());

    std::vector<uint32_t> redirect = s.Redirect;
    // Version 2 has no redirect offset whatever its flags say.
    if (!s.ExplicitRedirect && (s.Flags & 0x0004) && s.Version >= 3) {
        uint32_t first = 0;
        for (const auto &state : s.States) {
            redirect.push_back(first);
            first += static_cast<uint32_t>(state.size());
        }
    }
    if (s.Version >= 3 && ((s.Flags & 0x0004) || !redirect.empty())) {
        SetField(s, b, "LargeDfaRedirectOffset", pos);
        for (uint32_t entry : redirect) {
            Put(b, pos, 4, entry);
            pos += 4;
        }
    } else if (!redirect.empty()) {
        *error = "a version 2 automaton has no redirect table";
        return false;
    }

    SetField(s, b, "EdgesOffset", pos);
    for (const auto &state : s.States) {
        for (const DfaSourceEdge &e : state) {
            Put(b, pos, 1, e.Flags);
            Put(b, pos + 1, 1, e.Class);
            Put(b, pos + 2, 2, e.Target);
            pos += 4;
        }
    }

    SetField(s, b, "InstructionsOffset", pos);
    bool wide = (s.Flags & 0x1000) != 0;
    for (const DfaSourceInstruction &i : s.Instructions) {
        Put(b, pos++, 1, i.Operation);
        Put(b, pos++, 1, i.Operands[0]);
        Put(b, pos++, 1, i.Operands[1]);
        if (wide) {
            Put(b, pos++, 1, i.Operands[2]);
        } else if (i.Operands[2] != 0) {
            *error = "a narrow instruction has two operands";
            return false;
        }
    }

    if (s.Version == 7) {
        SetField(s, b, "InterpolantCount", s.InterpolantCount);
        SetField(s, b, "FlagCount", s.FlagCount);
        SetField(s, b, "RegisterCount", s.RegisterCount);
        SetField(s, b, "BitSetCount", s.BitSetCount);
        if (!s.BitSetMap.empty()) {
            SetField(s, b, "BitSetMapOffset", pos);
            SetField(s, b, "BitSetMapCount", s.BitSetMap.size());
            for (const auto &entry : s.BitSetMap) {
                Put(b, pos++, 1, entry.first);
                Put(b, pos++, 1, entry.second);
            }
        }
    } else if (s.InterpolantCount || s.FlagCount || s.RegisterCount || s.BitSetCount || !s.BitSetMap.empty()) {
        *error = "interpolants, flags, registers and bit sets need version 7";
        return false;
    }
    SetField(s, b, "BlobSize", b->size());
    return true;
}

bool AssembleOne(const DfaSource &s, std::vector<uint8_t> *b, std::string *error);

bool AssembleContainer(const DfaSource &s, std::vector<uint8_t> *b, std::string *error)
{
    if (!s.Gates.empty() && !(s.Flags & 0x0010)) {
        *error = "gate sub-automata need the gate flag";
        return false;
    }
    b->assign(HeaderSize(s), 0);
    Put(b, 0, 2, s.Version);
    Put(b, 2, 2, s.Flags);
    SetField(s, b, "GateCount", s.Gates.size());
    SetField(s, b, "SubDfaCount", s.Mains.size());
    uint32_t slot = (s.Flags & 0x0010) ? 12 : 8;
    for (const auto *list : {&s.Gates, &s.Mains}) {
        for (const DfaSource &sub : *list) {
            std::vector<uint8_t> bytes;
            if (!AssembleOne(sub, &bytes, error)) {
                return false;
            }
            Put(b, slot, 4, b->size());
            slot += 4;
            b->insert(b->end(), bytes.begin(), bytes.end());
        }
    }
    return true;
}

bool AssemblePrefilter(const DfaSource &s, std::vector<uint8_t> *b, std::string *error)
{
    bool two = (s.PrefilterFlags & 0x8) != 0;
    if (s.PrefilterTable.size() % 8 != 0) {
        *error = "prefilter table entries are 8 bytes";
        return false;
    }
    b->assign(HeaderSize(s), 0);
    Put(b, 0, 2, s.Version);
    Put(b, 2, 2, s.Flags);
    SetField(s, b, "PrefilterFlags", s.PrefilterFlags);
    SetField(s, b, "DescriptorOffset", b->size());
    b->insert(b->end(), s.Descriptor.begin(), s.Descriptor.end());
    if (two) {
        SetField(s, b, "Utf16DescriptorOffset", b->size());
        b->insert(b->end(), s.Utf16Descriptor.begin(), s.Utf16Descriptor.end());
    }
    SetField(s, b, "PrefilterTableCount", s.PrefilterTable.size() / 8);
    SetField(s, b, "PrefilterTableOffset", s.PrefilterTable.empty() ? 0 : b->size());
    b->insert(b->end(), s.PrefilterTable.begin(), s.PrefilterTable.end());
    SetField(s, b, "BlobSize", b->size());
    return true;
}

bool AssembleOne(const DfaSource &s, std::vector<uint8_t> *b, std::string *error)
{
    bool ok = false;
    switch (s.Kind) {
    case DfaSourceKind::Automaton:
        ok = AssembleAutomaton(s, b, error);
        break;
    case DfaSourceKind::Container:
        ok = AssembleContainer(s, b, error);
        break;
    case DfaSourceKind::Prefilter:
        ok = AssemblePrefilter(s, b, error);
        break;
    case DfaSourceKind::Raw:
        *b = s.Bytes;
        ok = true;
        break;
    }
    if (!ok) {
        return false;
    }
    std::vector<Field> fields = HeaderFields(s);
    for (const auto &o : s.Overrides) {
        bool known = false;
        for (const Field &f : fields) {
            if (o.first == f.Name) {
                Put(b, f.Offset, f.Width, o.second);
                known = true;
            }
        }
        if (!known) {
            *error = "no header field " + o.first + " in this kind and version";
            return false;
        }
    }
    return true;
}

// --- parsing -------------------------------------------------------------

struct Parser {
    std::vector<std::vector<std::string>> Lines;
    std::vector<int> Numbers;
    size_t At = 0;
    std::string *Error;

    bool Fail(const std::string &what)
    {
        int line = At < Numbers.size() ? Numbers[At] : (Numbers.empty() ? 0 : Numbers.back());
        *Error = "line " + std::to_string(line) + ": " + what;
        return false;
    }

    static bool Number(const std::string &t, uint64_t *v)
    {
        if (t.empty()) {
            return false;
        }
        char *end = nullptr;
        *v = strtoull(t.c_str(), &end, 0);
        return *end == '\0';
    }

    bool Num(const std::vector<std::string> &l, size_t i, uint64_t max, uint64_t *v)
    {
        if (i >= l.size() || !Number(l[i], v) || *v > max) {
            return Fail("expected a number up to " + std::to_string(max) + " as word " + std::to_string(i + 1));
        }
        return true;
    }

    bool Hex(const std::vector<std::string> &l, std::vector<uint8_t> *out)
    {
        for (size_t i = 1; i < l.size(); ++i) {
            const std::string &t = l[i];
            if (t.size() % 2 != 0) {
                return Fail("hex bytes come in pairs");
            }
            for (size_t k = 0; k < t.size(); k += 2) {
                uint64_t v = 0;
                if (!Number("0x" + t.substr(k, 2), &v)) {
                    return Fail("bad hex byte");
                }
                out->push_back(static_cast<uint8_t>(v));
            }
        }
        return true;
    }

    bool Flags(const std::vector<std::string> &l, uint16_t *flags)
    {
        for (size_t i = 1; i < l.size(); ++i) {
            if (l[i] == "utf16") {
                continue;
            }
            bool found = false;
            for (const FlagName &f : kFlagNames) {
                if (l[i] == f.Name) {
                    *flags |= f.Bit;
                    found = true;
                }
            }
            uint64_t v = 0;
            if (!found && Number(l[i], &v) && v <= 0xFFFF) {
                *flags |= static_cast<uint16_t>(v);
                found = true;
            }
            if (!found) {
                return Fail("unknown flag " + l[i]);
            }
        }
        return true;
    }

    bool Block(DfaSource *s)
    {
        const std::vector<std::string> &head = Lines[At];
        uint64_t v = 0;
        if (head[0] == "automaton") {
            s->Kind = DfaSourceKind::Automaton;
        } else if (head[0] == "container") {
            s->Kind = DfaSourceKind::Container;
        } else if (head[0] == "prefilter") {
            s->Kind = DfaSourceKind::Prefilter;
        } else if (head[0] == "raw") {
            s->Kind = DfaSourceKind::Raw;
        } else {
            return Fail("expected automaton, container, prefilter or raw");
        }
        if (s->Kind != DfaSourceKind::Raw) {
            if (!Num(head, 1, 0xFFFF, &v)) {
                return false;
            }
            s->Version = static_cast<uint16_t>(v);
        }
        bool gates = false;
        for (++At; At < Lines.size(); ++At) {
            const std::vector<std::string> &l = Lines[At];
            const std::string &w = l[0];
            uint64_t a = 0, b = 0, c = 0;
            if (w == "end") {
                return true;
            } else if (w == "flags") {
                if (!Flags(l, &s->Flags)) {
                    return false;
                }
            } else if (w == "set") {
                if (l.size() != 3 || !Num(l, 2, UINT64_MAX, &a)) {
                    return Fail("set takes a field name and a value");
                }
                s->Overrides.emplace_back(l[1], a);
            } else if (s->Kind == DfaSourceKind::Raw && w == "bytes") {
                if (!Hex(l, &s->Bytes)) {
                    return false;
                }
            } else if (s->Kind == DfaSourceKind::Container && (w == "gate" || w == "main")) {
                gates = w == "gate";
            } else if (s->Kind == DfaSourceKind::Container &&
                       (w == "automaton" || w == "raw" || w == "container" || w == "prefilter")) {
                DfaSource sub;
                if (!Block(&sub)) {
                    return false;
                }
                (gates ? s->Gates : s->Mains).push_back(std::move(sub));
            } else if (s->Kind == DfaSourceKind::Prefilter && w == "prefilterflags") {
                if (!Num(l, 1, 0xFFFFFFFF, &a)) {
                    return false;
                }
                s->PrefilterFlags = static_cast<uint32_t>(a);
            } else if (s->Kind == DfaSourceKind::Prefilter && w == "descriptor") {
                if (!Hex(l, &s->Descriptor)) {
                    return false;
                }
            } else if (s->Kind == DfaSourceKind::Prefilter && w == "utf16descriptor") {
                if (!Hex(l, &s->Utf16Descriptor)) {
                    return false;
                }
            } else if (s->Kind == DfaSourceKind::Prefilter && w == "table") {
                if (!Hex(l, &s->PrefilterTable)) {
                    return false;
                }
            } else if (s->Kind != DfaSourceKind::Automaton) {
                return Fail("unexpected " + w);
            } else if (w == "captures") {
                if (!Num(l, 1, 255, &a) || !Num(l, 2, 255, &b)) {
                    return false;
                }
                s->CaptureCount = static_cast<uint8_t>(a);
                s->CaptureSetCount = static_cast<uint8_t>(b);
            } else if (w == "counts") {
                uint64_t d = 0;
                if (!Num(l, 1, 255, &a) || !Num(l, 2, 255, &b) || !Num(l, 3, 255, &c) || !Num(l, 4, 255, &d)) {
                    return false;
                }
                s->InterpolantCount = static_cast<uint8_t>(a);
                s->FlagCount = static_cast<uint8_t>(b);
                s->RegisterCount = static_cast<uint8_t>(c);
                s->BitSetCount = static_cast<uint8_t>(d);
            } else if (w == "range") {
                // range LOW HIGH class C | map BASE | value V
                if (l.size() != 5 || !Num(l, 1, 0xFFFFFFFF, &a) || !Num(l, 2, 0xFFFFFFFF, &b)) {
                    return Fail("range LOW HIGH class|map|value N");
                }
                uint64_t max = l[3] == "class" ? 0xFF : 0xFFFF;
                if ((l[3] != "class" && l[3] != "map" && l[3] != "value") || !Num(l, 4, max, &c)) {
                    return Fail("range LOW HIGH class|map|value N");
                }
                s->Ranges.push_back({static_cast<uint32_t>(a), static_cast<uint32_t>(b),
                                     static_cast<uint16_t>(l[3] == "class" ? 0xFF00 | c : c)});
            } else if (w == "map") {
                for (size_t i = 1; i < l.size(); ++i) {
                    if (!Num(l, i, 255, &a)) {
                        return false;
                    }
                    s->ReplacementMap.push_back(static_cast<uint8_t>(a));
                }
            } else if (w == "state") {
                s->States.emplace_back();
            } else if (w == "edge") {
                // edge [last] [accept] [default] [instr] class C -> T|none
                DfaSourceEdge e;
                size_t i = 1;
                for (; i < l.size() && l[i] != "class"; ++i) {
                    bool found = false;
                    for (const EdgeFlagName &f : kEdgeFlags) {
                        if (l[i] == f.Name) {
                            e.Flags |= f.Bit;
                            found = true;
                        }
                    }
                    if (!found && Number(l[i], &a) && a <= 0xFF) {
                        e.Flags |= static_cast<uint8_t>(a);
                        found = true;
                    }
                    if (!found) {
                        return Fail("unknown edge flag " + l[i]);
                    }
                }
                if (i + 4 != l.size() || l[i + 2] != "->" || !Num(l, i + 1, 255, &a)) {
                    return Fail("edge FLAGS... class C -> TARGET");
                }
                e.Class = static_cast<uint8_t>(a);
                const std::string &t = l[l.size() - 1];
                if (t == "none") {
                    e.Target = 0xFFFF;
                } else if (!Num(l, l.size() - 1, 0xFFFF, &b)) {
                    return false;
                } else {
                    e.Target = static_cast<uint16_t>(b);
                }
                if (s->States.empty()) {
                    s->States.emplace_back();
                }
                s->States.back().push_back(e);
            } else if (w == "redirect") {
                s->ExplicitRedirect = true;
                for (size_t i = 1; i < l.size(); ++i) {
                    if (!Num(l, i, 0xFFFFFFFF, &a)) {
                        return false;
                    }
                    s->Redirect.push_back(static_cast<uint32_t>(a));
                }
            } else if (w == "instr") {
                // instr OP A B [C]; OP by name or number; =IMM in place of A B
                DfaSourceInstruction ins;
                bool named = false;
                for (uint8_t op = 0; op < 31; ++op) {
                    if (l.size() > 1 && l[1] == kOperations[op]) {
                        ins.Operation = op;
                        named = true;
                    }
                }
                if (!named) {
                    if (!Num(l, 1, 255, &a)) {
                        return false;
                    }
                    ins.Operation = static_cast<uint8_t>(a);
                }
                std::vector<uint64_t> ops;
                for (size_t i = 2; i < l.size(); ++i) {
                    if (l[i][0] == '=') {
                        if (!Number(l[i].substr(1), &a) || a > 0xFFFF) {
                            return Fail("immediate up to 0xFFFF");
                        }
                        ops.push_back(a & 0xFF);
                        ops.push_back(a >> 8);
                    } else if (!Num(l, i, 255, &a)) {
                        return false;
                    } else {
                        ops.push_back(a);
                    }
                }
                if (ops.size() > 3) {
                    return Fail("at most three operands");
                }
                for (size_t i = 0; i < ops.size(); ++i) {
                    ins.Operands[i] = static_cast<uint8_t>(ops[i]);
                }
                s->Instructions.push_back(ins);
            } else if (w == "bitmap") {
                if (!Num(l, 1, 255, &a) || !Num(l, 2, 255, &b)) {
                    return false;
                }
                s->BitSetMap.emplace_back(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
            } else {
                return Fail("unknown directive " + w);
            }
        }
        return Fail("missing end");
    }
};

// --- dumping -------------------------------------------------------------

std::string Hex(uint64_t v)
{
    char text[24];
    snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

std::string HexBytes(const std::vector<uint8_t> &bytes, size_t from, size_t to)
{
    std::string out;
    char pair[3];
    for (size_t i = from; i < to && i < bytes.size(); ++i) {
        snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        out += pair;
    }
    return out;
}

std::string FlagWords(uint16_t flags)
{
    std::string out;
    if ((flags & 0x00C0) == 0) {
        out += " utf16";
    }
    for (const FlagName &f : kFlagNames) {
        if (flags & f.Bit) {
            out += std::string(" ") + f.Name;
            flags &= static_cast<uint16_t>(~f.Bit);
        }
    }
    if (flags) {
        out += " " + Hex(flags);
    }
    return out;
}

// Reads a blob back into a source; false when its layout is not the one
// the assembler makes (the caller then falls back to the raw form).
bool Structure(const std::vector<uint8_t> &b, DfaSource *s);

bool StructureAutomaton(const std::vector<uint8_t> &b, DfaSource *s)
{
    s->Kind = DfaSourceKind::Automaton;
    if (s->Version < 2 || s->Version > 7 || b.size() < HeaderSize(*s)) {
        return false;
    }
    auto field = [&](const char *name) -> uint64_t {
        for (const Field &f : HeaderFields(*s)) {
            if (std::string(f.Name) == name) {
                return Get(b, f.Offset, f.Width);
            }
        }
        return 0;
    };
    s->CaptureCount = static_cast<uint8_t>(field("CaptureCount"));
    s->CaptureSetCount = static_cast<uint8_t>(field("CaptureSetCount"));
    if (s->Version == 7) {
        s->InterpolantCount = static_cast<uint8_t>(field("InterpolantCount"));
        s->FlagCount = static_cast<uint8_t>(field("FlagCount"));
        s->RegisterCount = static_cast<uint8_t>(field("RegisterCount"));
        s->BitSetCount = static_cast<uint8_t>(field("BitSetCount"));
    }
    uint64_t end = b.size();
    uint64_t btree = field("BtreeOffset");
    uint64_t map = field("ReplacementMapOffset");
    bool hasRedirect = s->Version >= 3 && field("LargeDfaRedirectOffset") != 0;
    uint64_t redirect = hasRedirect ? field("LargeDfaRedirectOffset") : 0;
    uint64_t edges = field("EdgesOffset");
    uint64_t instructions = field("InstructionsOffset");
    uint64_t bitmap = s->Version == 7 ? field("BitSetMapOffset") : 0;
    uint64_t bitmapCount = s->Version == 7 ? field("BitSetMapCount") : 0;
    uint64_t afterInstructions = bitmap != 0 ? bitmap : end;
    uint64_t nodeSize = (s->Flags & 0x0040) ? 10 : 6;
    uint64_t nodes = field("NodeCount");
    uint64_t afterEdges = instructions;
    uint64_t afterMap = hasRedirect ? redirect : edges;
    if (btree > map || map > afterMap || afterMap > edges || edges > instructions || instructions > afterInstructions ||
        afterInstructions > end || btree + nodeSize * nodes != map || (edges - afterMap) % 4 != 0 ||
        (afterEdges - edges) % 4 != 0 || (bitmap != 0 && bitmap + 2 * bitmapCount != end)) {
        return false;
    }
    std::vector<uint32_t> order = InOrder(static_cast<uint32_t>(nodes));
    for (uint64_t k = 0; k < nodes; ++k) {
        uint32_t at = static_cast<uint32_t>(btree + nodeSize * order[k]);
        DfaSourceRange r;
        if (nodeSize == 10) {
            r = {static_cast<uint32_t>(Get(b, at, 4)), static_cast<uint32_t>(Get(b, at + 4, 4)),
                 static_cast<uint16_t>(Get(b, at + 8, 2))};
        } else {
            r = {static_cast<uint32_t>(Get(b, at, 2)), static_cast<uint32_t>(Get(b, at + 2, 2)),
                 static_cast<uint16_t>(Get(b, at + 4, 2))};
        }
        s->Ranges.push_back(r);
    }
    s->ReplacementMap.assign(b.begin() + static_cast<long>(map), b.begin() + static_cast<long>(afterMap));
    if (hasRedirect) {
        s->ExplicitRedirect = true;
        for (uint64_t at = redirect; at < edges; at += 4) {
            s->Redirect.push_back(static_cast<uint32_t>(Get(b, static_cast<uint32_t>(at), 4)));
        }
    }
    bool open = false;
    for (uint64_t at = edges; at < afterEdges; at += 4) {
        if (!open) {
            s->States.emplace_back();
            open = true;
        }
        DfaSourceEdge e{b[at], b[at + 1], static_cast<uint16_t>(Get(b, static_cast<uint32_t>(at + 2), 2))};
        s->States.back().push_back(e);
        open = (e.Flags & 0x01) == 0;
    }
    uint64_t width = (s->Flags & 0x1000) ? 4 : 3;
    if ((afterInstructions - instructions) % width != 0) {
        return false;
    }
    for (uint64_t at = instructions; at < afterInstructions; at += width) {
        DfaSourceInstruction i;
        i.Operation = b[at];
        i.Operands[0] = b[at + 1];
        i.Operands[1] = b[at + 2];
        i.Operands[2] = width == 4 ? b[at + 3] : 0;
        s->Instructions.push_back(i);
    }
    for (uint64_t k = 0; k < bitmapCount; ++k) {
        s->BitSetMap.emplace_back(b[bitmap + 2 * k], b[bitmap + 2 * k + 1]);
    }
    return true;
}

bool StructureContainer(const std::vector<uint8_t> &b, DfaSource *s)
{
    s->Kind = DfaSourceKind::Container;
    bool gate = (s->Flags & 0x0010) != 0;
    uint64_t gates = gate ? Get(b, 4, 4) : 0;
    uint64_t mains = Get(b, gate ? 8 : 4, 4);
    uint64_t n = gates + mains;
    uint32_t slot = gate ? 12 : 8;
    if (n > 4096 || b.size() < slot + 4 * n) {
        return false;
    }
    for (uint64_t k = 0; k < n; ++k) {
        uint64_t from = Get(b, static_cast<uint32_t>(slot + 4 * k), 4);
        uint64_t to = k + 1 < n ? Get(b, static_cast<uint32_t>(slot + 4 * (k + 1)), 4) : b.size();
        if (from > to || to > b.size()) {
            return false;
        }
        std::vector<uint8_t> bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
        DfaSource sub;
        if (!Structure(bytes, &sub)) {
            sub = DfaSource{};
            sub.Kind = DfaSourceKind::Raw;
            sub.Bytes = bytes;
        }
        (k < gates ? s->Gates : s->Mains).push_back(std::move(sub));
    }
    return true;
}

bool StructurePrefilter(const std::vector<uint8_t> &b, DfaSource *s)
{
    s->Kind = DfaSourceKind::Prefilter;
    s->PrefilterFlags = static_cast<uint32_t>(Get(b, 8, 4));
    bool two = (s->PrefilterFlags & 0x8) != 0;
    uint64_t first = Get(b, 12, 4);
    uint64_t second = two ? Get(b, 16, 4) : 0;
    uint64_t count = Get(b, two ? 20 : 16, 4);
    uint64_t table = Get(b, two ? 24 : 20, 4);
    uint64_t tableStart = count != 0 ? table : b.size();
    uint64_t firstEnd = two ? second : tableStart;
    if (first < HeaderSize(*s) || first > firstEnd || firstEnd > tableStart || tableStart > b.size() ||
        (count != 0 && tableStart + 8 * count != b.size()) || (count == 0 && table != 0)) {
        return false;
    }
    s->Descriptor.assign(b.begin() + static_cast<long>(first), b.begin() + static_cast<long>(firstEnd));
    if (two) {
        s->Utf16Descriptor.assign(b.begin() + static_cast<long>(second), b.begin() + static_cast<long>(tableStart));
    }
    s->PrefilterTable.assign(b.begin() + static_cast<long>(tableStart), b.end());
    return true;
}

bool Structure(const std::vector<uint8_t> &b, DfaSource *s)
{
    if (b.size() < 24) {
        return false;
    }
    s->Version = static_cast<uint16_t>(Get(b, 0, 2));
    s->Flags = static_cast<uint16_t>(Get(b, 2, 2));
    bool ok = (s->Flags & 0x0400)   ? StructurePrefilter(b, s)
              : (s->Flags & 0x0008) ? StructureContainer(b, s)
                                    : StructureAutomaton(b, s);
    if (!ok) {
        return false;
    }
    // Header fields the layout does not give become overrides.
    std::vector<uint8_t> again;
    std::string error;
    if (!AssembleOne(*s, &again, &error) || again.size() != b.size()) {
        return false;
    }
    for (const Field &f : HeaderFields(*s)) {
        if (Get(again, f.Offset, f.Width) != Get(b, f.Offset, f.Width)) {
            s->Overrides.emplace_back(f.Name, Get(b, f.Offset, f.Width));
        }
    }
    return AssembleOne(*s, &again, &error) && again == b;
}

void Print(const DfaSource &s, const std::string &indent, std::ostringstream &out)
{
    const std::string in = indent + "  ";
    switch (s.Kind) {
    case DfaSourceKind::Raw:
        out << indent << "raw\n";
        for (size_t i = 0; i < s.Bytes.size(); i += 32) {
            out << in << "bytes " << HexBytes(s.Bytes, i, i + 32) << "\n";
        }
        break;
    case DfaSourceKind::Container:
        out << indent << "container " << s.Version << "\n" << in << "flags" << FlagWords(s.Flags) << "\n";
        if (!s.Gates.empty()) {
            out << in << "gate\n";
            for (const DfaSource &g : s.Gates) {
                Print(g, in, out);
            }
            out << in << "main\n";
        }
        for (const DfaSource &m : s.Mains) {
            Print(m, in, out);
        }
        break;
    case DfaSourceKind::Prefilter:
        out << indent << "prefilter " << s.Version << "\n" << in << "flags" << FlagWords(s.Flags) << "\n";
        out << in << "prefilterflags " << Hex(s.PrefilterFlags) << "\n";
        out << in << "descriptor " << HexBytes(s.Descriptor, 0, s.Descriptor.size()) << "\n";
        if (s.PrefilterFlags & 0x8) {
            out << in << "utf16descriptor " << HexBytes(s.Utf16Descriptor, 0, s.Utf16Descriptor.size()) << "\n";
        }
        for (size_t i = 0; i < s.PrefilterTable.size(); i += 8) {
            out << in << "table " << HexBytes(s.PrefilterTable, i, i + 8) << "\n";
        }
        break;
    case DfaSourceKind::Automaton:
        out << indent << "automaton " << s.Version << "\n" << in << "flags" << FlagWords(s.Flags) << "\n";
        out << in << "captures " << unsigned(s.CaptureCount) << " " << unsigned(s.CaptureSetCount) << "\n";
        if (s.Version == 7) {
            out << in << "counts " << unsigned(s.InterpolantCount) << " " << unsigned(s.FlagCount) << " "
                << unsigned(s.RegisterCount) << " " << unsigned(s.BitSetCount) << "\n";
        }
        for (const DfaSourceRange &r : s.Ranges) {
            out << in << "range " << Hex(r.Low) << " " << Hex(r.High) << " ";
            if ((r.Value & 0xFF00) == 0xFF00) {
                out << "class " << (r.Value & 0xFF) << "\n";
            } else {
                out << "map " << Hex(r.Value) << "\n";
            }
        }
        for (size_t i = 0; i < s.ReplacementMap.size(); i += 16) {
            out << in << "map";
            for (size_t k = i; k < i + 16 && k < s.ReplacementMap.size(); ++k) {
                out << " " << unsigned(s.ReplacementMap[k]);
            }
            out << "\n";
        }
        if (s.ExplicitRedirect) {
            out << in << "redirect";
            for (uint32_t r : s.Redirect) {
                out << " " << r;
            }
            out << "\n";
        }
        {
            uint32_t word = 0;
            for (size_t k = 0; k < s.States.size(); ++k) {
                out << in << "state # " << k << ", first word " << word << "\n";
                for (const DfaSourceEdge &e : s.States[k]) {
                    out << in << "  edge";
                    for (const EdgeFlagName &f : kEdgeFlags) {
                        if (e.Flags & f.Bit) {
                            out << " " << f.Name;
                        }
                    }
                    if (e.Flags & 0xF0) {
                        out << " " << Hex(e.Flags & 0xF0);
                    }
                    out << " class " << unsigned(e.Class) << " -> ";
                    if (e.Target == 0xFFFF) {
                        out << "none\n";
                    } else {
                        out << e.Target << "\n";
                    }
                    ++word;
                }
            }
        }
        for (size_t k = 0; k < s.Instructions.size(); ++k) {
            const DfaSourceInstruction &i = s.Instructions[k];
            out << in << "instr ";
            if (i.Operation < 31) {
                out << kOperations[i.Operation];
            } else {
                out << unsigned(i.Operation);
            }
            if (HasImmediate(i.Operation)) {
                out << " =" << Hex(i.Operands[0] | (i.Operands[1] << 8));
            } else {
                out << " " << unsigned(i.Operands[0]) << " " << unsigned(i.Operands[1]);
            }
            if (s.Flags & 0x1000) {
                out << " " << unsigned(i.Operands[2]);
            }
            out << " # " << k << "\n";
        }
        for (const auto &e : s.BitSetMap) {
            out << in << "bitmap " << unsigned(e.first) << " " << unsigned(e.second) << "\n";
        }
        break;
    }
    for (const auto &o : s.Overrides) {
        out << in << "set " << o.first << " " << Hex(o.second) << "\n";
    }
    out << indent << "end\n";
}

} // namespace

bool ParseDfaSource(const std::string &text, DfaSource *source, std::string *error)
{
    Parser p;
    p.Error = error;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.resize(hash);
        }
        std::istringstream words(line);
        std::vector<std::string> l;
        for (std::string w; words >> w;) {
            l.push_back(w);
        }
        if (!l.empty()) {
            p.Lines.push_back(std::move(l));
            p.Numbers.push_back(number);
        }
    }
    if (p.Lines.empty()) {
        return p.Fail("no blob");
    }
    *source = DfaSource{};
    if (!p.Block(source)) {
        return false;
    }
    if (p.At + 1 != p.Lines.size()) {
        ++p.At;
        return p.Fail("text after the blob's end");
    }
    return true;
}

bool AssembleDfa(const DfaSource &source, std::vector<uint8_t> *blob, std::string *error)
{
    return AssembleOne(source, blob, error);
}

bool AssembleDfaText(const std::string &text, std::vector<uint8_t> *blob, std::string *error)
{
    DfaSource source;
    return ParseDfaSource(text, &source, error) && AssembleDfa(source, blob, error);
}

std::string DumpDfa(const std::vector<uint8_t> &blob)
{
    DfaSource s;
    if (!Structure(blob, &s)) {
        s = DfaSource{};
        s.Kind = DfaSourceKind::Raw;
        s.Bytes = blob;
    }
    std::ostringstream out;
    Print(s, "", out);
    return out.str();
}

bool WriteDenseTable(const DfaSource &s, std::vector<uint16_t> *table, std::string *error)
{
    if (s.Kind != DfaSourceKind::Automaton || (s.Flags & 0x00C0) != 0x0080) {
        *error = "the dense table is for bytes-alphabet automata";
        return false;
    }
    // Word index of each state's first edge, and the state number that
    // targets name: the redirect index, or the word index without one.
    std::vector<const DfaSourceEdge *> words;
    std::vector<size_t> firstWord;
    for (const auto &state : s.States) {
        firstWord.push_back(words.size());
        for (const DfaSourceEdge &e : state) {
            words.push_back(&e);
        }
    }
    std::vector<uint32_t> redirect = s.Redirect;
    if (!s.ExplicitRedirect && (s.Flags & 0x0004)) {
        for (size_t f : firstWord) {
            redirect.push_back(static_cast<uint32_t>(f));
        }
    }
    bool large = (s.Flags & 0x0004) != 0;
    auto classOf = [&](uint32_t u) -> uint8_t {
        std::vector<uint32_t> order = InOrder(static_cast<uint32_t>(s.Ranges.size()));
        std::vector<const DfaSourceRange *> node(s.Ranges.size());
        for (size_t k = 0; k < s.Ranges.size(); ++k) {
            node[order[k]] = &s.Ranges[k];
        }
        for (size_t k = 0; k < node.size();) {
            const DfaSourceRange &r = *node[k];
            if (u < r.Low) {
                k = 2 * k + 1;
            } else if (r.High == 0 || u < r.High) {
                if ((r.Value & 0xFF00) == 0xFF00) {
                    return static_cast<uint8_t>(r.Value & 0xFF);
                }
                size_t at = r.Value + (u - r.Low);
                return at < s.ReplacementMap.size() ? s.ReplacementMap[at] : 0;
            } else {
                k = 2 * k + 2;
            }
        }
        return static_cast<uint8_t>(u);
    };
    // Rows are states: redirect entries with the large flag, else edge
    // lists, whose number in a target is their first word's index.
    size_t rows = large ? redirect.size() : s.States.size();
    auto stateOf = [&](uint16_t target) -> uint16_t {
        if (large || target == 0xFFFF) {
            return target;
        }
        for (size_t k = 0; k < firstWord.size(); ++k) {
            if (firstWord[k] == target) {
                return static_cast<uint16_t>(k);
            }
        }
        return 0xFFFF;
    };
    table->clear();
    for (size_t k = 0; k < rows; ++k) {
        size_t first = large ? redirect[k] : firstWord[k];
        for (uint32_t u = 0; u < 256; ++u) {
            uint8_t c = classOf(u);
            uint16_t next = 0xFFFF;
            for (size_t w = first; w < words.size(); ++w) {
                const DfaSourceEdge &e = *words[w];
                if ((e.Flags & 0x02) == 0 && ((e.Flags & 0x04) || e.Class == c)) {
                    next = (e.Flags & 0x08) ? 0xFFFF : stateOf(e.Target);
                    break;
                }
                if (e.Flags & 0x01) {
                    break;
                }
            }
            table->push_back(next);
        }
    }
    return true;
}

} // namespace qvsim
