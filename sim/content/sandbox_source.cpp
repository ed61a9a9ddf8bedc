#include "sim/content/sandbox_source.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "cloud/channels/tests/channel_fixtures.h"

namespace qvsim {

namespace {

struct Instruction {
    uint16_t Code;
    uint8_t Jt, Jf;
    uint32_t K;
};

struct Record {
    std::string Name;
    uint16_t Priority = 0;
    std::string Filter; // empty: the empty filter
    uint16_t Kind = 0;
    std::vector<Instruction> Program;
    std::vector<std::string> Paths;
    std::map<std::string, uint32_t> Overrides;
};

bool ParseNumber(const std::string &text, uint32_t *value)
{
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    const unsigned long long parsed = strtoull(text.c_str(), &end, 0);
    if (*end != '\0' || parsed > 0xFFFFFFFFull) {
        return false;
    }
    *value = static_cast<uint32_t>(parsed);
    return true;
}

template <typename T>
T Override(const std::map<std::string, uint32_t> &overrides, const char *field, T computed)
{
    const auto it = overrides.find(field);
    return it == overrides.end() ? computed : static_cast<T>(it->second);
}

// One instruction line of a seccomp record.
bool ParseInstruction(const std::vector<std::string> &w, std::vector<Instruction> *program, std::string *why)
{
    uint32_t a = 0, b = 0, c = 0, d = 0;
    const std::string &op = w[0];
    if (op == "ld" && w.size() >= 2) {
        if (w[1] == "arch") {
            program->push_back({0x20, 0, 0, 4});
        } else if (w[1] == "nr") {
            program->push_back({0x20, 0, 0, 0});
        } else if (w[1] == "arg" && w.size() == 3 && ParseNumber(w[2], &a)) {
            program->push_back({0x20, 0, 0, 16 + 8 * a});
        } else if (w.size() == 2 && ParseNumber(w[1], &a)) {
            program->push_back({0x20, 0, 0, a});
        } else {
            *why = "ld arch|nr|arg N|K";
            return false;
        }
        return true;
    }
    static const std::map<std::string, uint16_t> jumps = {{"jeq", 0x15}, {"jgt", 0x25}, {"jge", 0x35}, {"jset", 0x45}};
    if (const auto jump = jumps.find(op); jump != jumps.end()) {
        if (w.size() != 4 || !ParseNumber(w[1], &a) || !ParseNumber(w[2], &b) || !ParseNumber(w[3], &c) || b > 255 ||
            c > 255) {
            *why = op + " K JT JF";
            return false;
        }
        program->push_back({jump->second, static_cast<uint8_t>(b), static_cast<uint8_t>(c), a});
        return true;
    }
    if (op == "ja" && w.size() == 2 && ParseNumber(w[1], &a)) {
        program->push_back({0x05, 0, 0, a});
        return true;
    }
    if (op == "ret" && w.size() >= 2) {
        if (w[1] == "allow") {
            a = 0x7FFF0000;
        } else if (w[1] == "kill") {
            a = 0x80000000;
        } else if (w[1] == "errno" && w.size() == 3 && ParseNumber(w[2], &b)) {
            a = 0x00050000 | (b & 0xFFFF);
        } else if (w.size() != 2 || !ParseNumber(w[1], &a)) {
            *why = "ret allow|kill|errno N|K";
            return false;
        }
        program->push_back({0x06, 0, 0, a});
        return true;
    }
    if (op == "archcheck" && (w.size() == 1 || (w.size() == 2 && w[1] == "x32"))) {
        program->push_back({0x20, 0, 0, 4});
        program->push_back({0x15, 1, 0, 0xC000003E});
        program->push_back({0x06, 0, 0, 0x80000000});
        if (w.size() == 2) {
            program->push_back({0x20, 0, 0, 0});
            program->push_back({0x45, 0, 1, 0x40000000});
            program->push_back({0x06, 0, 0, 0x80000000});
        }
        return true;
    }
    if (op == "insn" && w.size() == 5 && ParseNumber(w[1], &a) && ParseNumber(w[2], &b) && ParseNumber(w[3], &c) &&
        ParseNumber(w[4], &d) && a <= 0xFFFF && b <= 255 && c <= 255) {
        program->push_back({static_cast<uint16_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), d});
        return true;
    }
    *why = "unknown instruction " + op;
    return false;
}

std::vector<uint8_t> Text(const std::string &text)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

std::vector<uint8_t> Layout(const std::map<std::string, uint32_t> &header, const std::vector<Record> &records)
{
    using qv::testing::ChannelFileBuilder;
    ChannelFileBuilder file(Override<uint32_t>(header, "channel", 700), Override<uint16_t>(header, "kind", 21),
                            Override<uint32_t>(header, "first", 0), Override<uint32_t>(header, "last", 1),
                            Override<uint32_t>(header, "signature", 0xAAAAAAAA));
    file.Put32(Override<uint32_t>(header, "magic", 0x53424943));
    file.Put32(Override<uint32_t>(header, "count", static_cast<uint32_t>(records.size())));
    const size_t recordsRef = file.PutReference(0);
    struct Refs {
        size_t Name, Filter, Info;
    };
    std::vector<Refs> refs;
    const size_t array = file.Size();
    for (const Record &r : records) {
        Refs ref{};
        file.Put16(Override<uint16_t>(r.Overrides, "namelength", static_cast<uint16_t>(r.Name.size() + 1)));
        ref.Name = file.PutReference(0);
        file.Put16(r.Priority);
        file.Put16(Override<uint16_t>(r.Overrides, "filterlength", static_cast<uint16_t>(r.Filter.size() + 1)));
        ref.Filter = file.PutReference(0);
        file.Put16(Override<uint16_t>(r.Overrides, "kind", r.Kind));
        ref.Info = file.PutReference(0);
        refs.push_back(ref);
    }
    file.SetReference(recordsRef, records.empty() ? 0 : static_cast<uint32_t>(array));
    for (size_t i = 0; i < records.size(); ++i) {
        const Record &r = records[i];
        file.SetReference(refs[i].Name, static_cast<uint32_t>(file.PutBytes(Text(r.Name))));
        file.SetReference(refs[i].Filter, static_cast<uint32_t>(file.PutBytes(Text(r.Filter))));
        const size_t info = file.Size();
        file.SetReference(refs[i].Info, static_cast<uint32_t>(info));
        if (r.Kind == 1) {
            file.Put16(Override<uint16_t>(r.Overrides, "length", static_cast<uint16_t>(r.Program.size() * 8)));
            const size_t dataRef = file.PutReference(0);
            const size_t data = file.Size();
            for (const Instruction &insn : r.Program) {
                file.Put16(insn.Code);
                file.PutBytes({insn.Jt, insn.Jf});
                file.Put32(insn.K);
            }
            file.SetReference(dataRef, r.Program.empty() ? 0 : static_cast<uint32_t>(data));
        } else {
            file.Put16(Override<uint16_t>(r.Overrides, "length", static_cast<uint16_t>(r.Paths.size())));
            const size_t dataRef = file.PutReference(0);
            const size_t data = file.Size();
            std::vector<size_t> pathRefs;
            for (const std::string &path : r.Paths) {
                file.Put16(static_cast<uint16_t>(path.size() + 1));
                pathRefs.push_back(file.PutReference(0));
            }
            for (size_t p = 0; p < r.Paths.size(); ++p) {
                file.SetReference(pathRefs[p], static_cast<uint32_t>(file.PutBytes(Text(r.Paths[p]))));
            }
            file.SetReference(dataRef, r.Paths.empty() ? 0 : static_cast<uint32_t>(data));
        }
    }
    std::vector<uint8_t> out = file.Finish();
    // The common header's second field is this file's header version.
    const uint16_t version = Override<uint16_t>(header, "version", 1);
    out[4] = static_cast<uint8_t>(version);
    out[5] = static_cast<uint8_t>(version >> 8);
    return out;
}

} // namespace

bool BuildSandboxChannel(const std::string &source, std::vector<uint8_t> *out, std::string *error)
{
    std::map<std::string, uint32_t> header;
    std::vector<Record> records;
    std::optional<Record> open;
    std::istringstream lines(source);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        line = line.substr(0, line.find('#'));
        std::istringstream in(line);
        std::vector<std::string> w;
        for (std::string word; in >> word;) {
            w.push_back(word);
        }
        if (w.empty()) {
            continue;
        }
        std::string why;
        uint32_t value = 0;
        if (w[0] == "set") {
            if (w.size() != 3 || !ParseNumber(w[2], &value)) {
                why = "set FIELD VALUE";
            } else {
                (open ? open->Overrides : header)[w[1]] = value;
            }
        } else if (w[0] == "record") {
            if (open || w.size() != 5 || !ParseNumber(w[2], &value) || value > 0xFFFF ||
                (w[4] != "seccomp" && w[4] != "paths")) {
                why = "record NAME PRIORITY FILTER seccomp|paths (records do not nest)";
            } else {
                open = Record{};
                open->Name = w[1];
                open->Priority = static_cast<uint16_t>(value);
                open->Filter = w[3] == "-" ? "" : w[3];
                open->Kind = w[4] == "seccomp" ? 1 : 2;
            }
        } else if (w[0] == "end") {
            if (!open) {
                why = "end outside a record";
            } else {
                records.push_back(*open);
                open.reset();
            }
        } else if (!open) {
            why = "outside a record: " + w[0];
        } else if (w[0] == "path") {
            if (open->Kind != 2 || w.size() != 2) {
                why = "path PATH in a paths record";
            } else {
                open->Paths.push_back(w[1]);
            }
        } else if (open->Kind != 1) {
            why = "instructions belong in a seccomp record";
        } else {
            ParseInstruction(w, &open->Program, &why);
        }
        if (!why.empty()) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
    }
    if (open) {
        *error = "record " + open->Name + " has no end";
        return false;
    }
    *out = Layout(header, records);
    return true;
}

} // namespace qvsim
