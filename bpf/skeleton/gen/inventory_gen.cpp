// Build-time generator: reads the program inventory (inventory.tsv) and writes
//   inventory.bpf.c     the declared-only programs and the forwarding functions
//   program_tags.h      section and declaration tags of each real program
//   sarnel_bpf_programs.h  the skeleton record's program and link handles
//   program_table.cpp   the inventory as a C++ table
// into the output folder. A malformed row stops the build with its line number.
//
// Row: name, section, kind, group, load (real | declared | - for a forwarding
// function), hooked function, prototype of the hooked function as a pointer
// named "(*hooked)" (or -), tags joined by ';'. Lines starting with '#' are
// comments.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Row {
    int line = 0;
    std::string name, section, kind, group, load, function, prototype;
    std::vector<std::string> tags;
    bool Forward() const { return kind == "fwd"; }
    bool Real() const { return load == "real"; }
};

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) {
        parts.push_back(part);
    }
    if (!text.empty() && text.back() == sep) {
        parts.emplace_back();
    }
    return parts;
}

[[noreturn]] void Fail(const std::string& file, int line, const std::string& what) {
    std::cerr << file << ":" << line << ": " << what << "\n";
    std::exit(1);
}

// A C string literal of a tag; tags hold no quote or backslash (checked).
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string DeclTags(const std::vector<std::string>& tags, const char* indent) {
    std::string out;
    for (const std::string& tag : tags) {
        out += indent;
        out += "__attribute__((btf_decl_tag(" + Quoted(tag) + ")))";
    }
    return out;
}

const std::set<std::string> kKernelFunctionKinds = {"kprobe", "kretprobe", "fentry", "fexit", "fmod_ret"};
const std::set<std::string> kRealKinds = {"raw_tp", "iter", "uprobe", "uretprobe", "cgroup", "cgroup_skb", "classifier"};

std::vector<Row> Read(const std::string& file) {
    std::ifstream in(file);
    if (!in) {
        Fail(file, 0, "cannot open");
    }
    std::vector<Row> rows;
    std::set<std::string> names;
    std::string text;
    int line = 0;
    const std::regex identifier("[A-Za-z_][A-Za-z0-9_]*");
    while (std::getline(in, text)) {
        ++line;
        if (text.empty() || text[0] == '#') {
            continue;
        }
        std::vector<std::string> cells = Split(text, '\t');
        if (cells.size() != 8) {
            Fail(file, line, "expected 8 tab-separated cells");
        }
        Row row;
        row.line = line;
        row.name = cells[0];
        row.section = cells[1];
        row.kind = cells[2];
        row.group = cells[3];
        row.load = cells[4];
        row.function = cells[5];
        row.prototype = cells[6];
        row.tags = Split(cells[7], ';');
        if (!std::regex_match(row.name, identifier) || !names.insert(row.name).second) {
            Fail(file, line, "name is not a unique identifier: " + row.name);
        }
        for (const std::string& tag : row.tags) {
            if (tag.empty() || tag.find_first_of("\"\\") != std::string::npos) {
                Fail(file, line, "bad tag '" + tag + "'");
            }
        }
        if (row.Forward()) {
            if (row.section != "-" || row.load != "-") {
                Fail(file, line, "a forwarding function has no section and no load kind");
            }
        } else if (kKernelFunctionKinds.count(row.kind) != 0) {
            // Kernel-function hooks cannot attach on the machines this object is
            // built for: declared, tagged and type-checked, never loaded.
            if (row.load != "declared" || row.section != "?" + row.kind + "/" + row.function ||
                row.prototype.find("(*hooked)") == std::string::npos) {
                Fail(file, line, "a kernel-function program is declared-only: ?kind/function and a (*hooked) prototype");
            }
        } else if (kRealKinds.count(row.kind) != 0) {
            // Real, unless this kernel refuses the program's target (then
            // declared-only, "?" first, like the kernel-function hooks).
            const std::string section = row.load == "declared" ? row.section.substr(1) : row.section;
            if ((row.load != "real" && !(row.load == "declared" && row.section[0] == '?')) || row.prototype != "-" ||
                (section != row.kind && section.rfind(row.kind + "/", 0) != 0)) {
                Fail(file, line, "a program of a loadable kind is real or declared-only, its section begins with its kind");
            }
        } else {
            Fail(file, line, "unknown kind " + row.kind);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Every "struct X" a prototype names, declared ahead so a header from an older
// kernel without that type still compiles (only pointers are used).
std::set<std::string> StructNames(const std::vector<Row>& rows) {
    std::set<std::string> names;
    const std::regex structName("\\b(struct|union) ([A-Za-z_][A-Za-z0-9_]*)");
    for (const Row& row : rows) {
        for (std::sregex_iterator it(row.prototype.begin(), row.prototype.end(), structName), end; it != end; ++it) {
            names.insert((*it)[1].str() + " " + (*it)[2].str());
        }
    }
    return names;
}

void Write(const std::string& path, const std::string& text) {
    // Rewrite only on change, so an unchanged inventory rebuilds nothing.
    std::ifstream old(path, std::ios::binary);
    std::stringstream current;
    current << old.rdbuf();
    if (old && current.str() == text) {
        return;
    }
    old.close();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        Fail(path, 0, "cannot write");
    }
}

constexpr char kGenerated[] = "Generated from bpf/skeleton/inventory.tsv; edit the inventory, not this file.";

std::string BpfSource(const std::vector<Row>& rows) {
    std::ostringstream out;
    out << "// SPDX-License-Identifier: GPL-2.0\n/* " << kGenerated << "\n"
        << " * The declared-only programs (their section starts with \"?\", so libbpf\n"
        << " * never loads them; the hooked function's prototype, the second\n"
        << " * parameter, keeps the signature check) and the forwarding functions\n"
        << " * whose tags reach the programs named in their forward_tags. */\n\n"
        << "#include \"sarnel.h\"\n\n";
    for (const std::string& name : StructNames(rows)) {
        out << name << ";\n";
    }
    out << "\n";
    for (const Row& row : rows) {
        if (row.Forward()) {
            out << "/* " << row.function << " */" << DeclTags(row.tags, "\n") << "\n__noinline int " << row.name << "(void *ctx)\n{\n    return 0;\n}\n\n";
        } else if (!row.Real()) {
            const std::string hooked = row.prototype == "-" ? "" : ", " + row.prototype;
            out << "SEC(" << Quoted(row.section) << ")" << DeclTags(row.tags, "\n") << "\nint " << row.name
                << "(void *ctx" << hooked << ")\n{\n    return 0;\n}\n\n";
        }
    }
    return out.str();
}

std::string ProgramTags(const std::vector<Row>& rows) {
    std::ostringstream out;
    out << "// SPDX-License-Identifier: GPL-2.0\n/* " << kGenerated << "\n"
        << " * Section and declaration tags of each real program, for SARNEL_PROGRAM(). */\n"
        << "#ifndef SARNEL_BPF_PROGRAM_TAGS_H\n#define SARNEL_BPF_PROGRAM_TAGS_H\n\n";
    for (const Row& row : rows) {
        if (row.Real()) {
            out << "#define SARNEL_PROGRAM_ATTRS_" << row.name << " SEC(" << Quoted(row.section) << ")"
                << DeclTags(row.tags, " \\\n    ") << "\n";
        }
    }
    out << "\n#endif\n";
    return out.str();
}

std::string ProgramsHeader(const std::vector<Row>& rows) {
    size_t count = 0;
    std::ostringstream progs, links;
    for (const Row& row : rows) {
        if (!row.Forward()) {
            progs << "    bpf_program* " << row.name << ";\n";
            links << "    bpf_link* " << row.name << ";\n";
            ++count;
        }
    }
    std::ostringstream out;
    out << "// " << kGenerated << "\n"
        << "// The program and link handles of the skeleton record, in program order.\n"
        << "#pragma once\n\n#include <cstddef>\n\nstruct bpf_program;\nstruct bpf_link;\n\n"
        << "inline constexpr size_t kSarnelBpfProgramCount = " << count << ";\n\n"
        << "struct sarnel_bpf_progs {\n" << progs.str() << "};\n\n"
        << "struct sarnel_bpf_links {\n" << links.str() << "};\n\n"
        << "static_assert(sizeof(sarnel_bpf_progs) == kSarnelBpfProgramCount * sizeof(bpf_program*));\n"
        << "static_assert(sizeof(sarnel_bpf_links) == kSarnelBpfProgramCount * sizeof(bpf_link*));\n";
    return out.str();
}

std::string ProgramTable(const std::vector<Row>& rows) {
    std::ostringstream programs, forwards;
    size_t programCount = 0, forwardCount = 0;
    for (const Row& row : rows) {
        std::string tags;
        for (const std::string& tag : row.tags) {
            tags += (tags.empty() ? "" : ";") + tag;
        }
        std::ostringstream entry;
        entry << "    {" << Quoted(row.name) << ", " << Quoted(row.Forward() ? "" : row.section) << ", "
              << Quoted(row.kind) << ", " << Quoted(row.group) << ", " << (row.Real() ? "true" : "false") << ", "
              << Quoted(row.function) << ", " << Quoted(tags) << "},\n";
        if (row.Forward()) {
            forwards << entry.str();
            ++forwardCount;
        } else {
            programs << entry.str();
            ++programCount;
        }
    }
    std::ostringstream out;
    out << "// " << kGenerated << "\n#include \"bpf/skeleton/program_table.h\"\n\n"
        << "const SarnelBpfInventoryRow kSarnelBpfPrograms[" << programCount << "] = {\n" << programs.str() << "};\n\n"
        << "const SarnelBpfInventoryRow kSarnelBpfForwardFunctions[" << forwardCount << "] = {\n" << forwards.str()
        << "};\n\nconst size_t kSarnelBpfForwardFunctionCount = " << forwardCount << ";\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " inventory.tsv output-folder\n";
        return 2;
    }
    const std::string dir = argv[2];
    std::vector<Row> rows = Read(argv[1]);
    Write(dir + "/inventory.bpf.c", BpfSource(rows));
    Write(dir + "/program_tags.h", ProgramTags(rows));
    Write(dir + "/bpf/skeleton/sarnel_bpf_programs.h", ProgramsHeader(rows));
    Write(dir + "/program_table.cpp", ProgramTable(rows));
    return 0;
}
