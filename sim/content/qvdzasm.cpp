// qvdzasm: rule-program channel files from readable source and back.
//   qvdzasm [--keep-order] [--migo] [--versions <first> <last>] <source> <output>
//                                              assemble a rule-program file, or with
//                                              --migo a template file; an output that
//                                              is a directory gets the channel file
//                                              name C-<channel>-<first>-<last>.sys
//                                              (eight digits each)
//   qvdzasm --disasm <file>                    print a file as source
// A "dfa <name> file <path>" line takes the blob from a file written by
// qvdfac or qvdfasm.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <filesystem>

#include "sim/content/dz_source.h"
#include "sim/content/migo_source.h"

namespace {

bool ReadFile(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

std::string Hex(const std::string &bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out = "x";
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Replaces "dfa <name> file <path>" lines by their hex form.
bool InlineBlobs(const std::string &text, std::string *out)
{
    std::istringstream in(text);
    std::ostringstream result;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key, name, form, path;
        words >> key >> name >> form >> path;
        if (key == "dfa" && form == "file") {
            std::string blob;
            if (!ReadFile(path, &blob)) {
                std::cerr << "qvdzasm: cannot read " << path << "\n";
                return false;
            }
            line = "dfa " + name + " " + Hex(blob);
        }
        result << line << "\n";
    }
    *out = result.str();
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    if (args.size() == 2 && args[0] == "--disasm") {
        std::string bytes;
        if (!ReadFile(args[1], &bytes)) {
            std::cerr << "qvdzasm: cannot read " << args[1] << "\n";
            return 1;
        }
        std::string text;
        if (!qvsim::DisassembleDz(std::vector<uint8_t>(bytes.begin(), bytes.end()), &text, &error)) {
            std::cerr << "qvdzasm: " << error << "\n";
            return 1;
        }
        std::cout << text;
        return 0;
    }
    qvsim::DzAssembleOptions options;
    bool migo = false;
    bool versions = false;
    uint32_t first = 0, last = 0;
    while (!args.empty() && args[0].rfind("--", 0) == 0) {
        if (args[0] == "--keep-order") {
            options.KeepOrder = true;
        } else if (args[0] == "--migo") {
            migo = true;
        } else if (args[0] == "--versions" && args.size() > 2) {
            versions = true;
            first = static_cast<uint32_t>(std::stoul(args[1], nullptr, 0));
            last = static_cast<uint32_t>(std::stoul(args[2], nullptr, 0));
            args.erase(args.begin(), args.begin() + 2);
        } else {
            break;
        }
        args.erase(args.begin());
    }
    if (args.size() != 2) {
        std::cerr << "usage: qvdzasm [--keep-order] [--migo] [--versions <first> <last>] <source> <output> | "
                     "qvdzasm --disasm <file>\n";
        return 2;
    }
    std::string source, text;
    if (!ReadFile(args[0], &source) || !InlineBlobs(source, &text)) {
        std::cerr << "qvdzasm: cannot read " << args[0] << "\n";
        return 1;
    }
    std::vector<uint8_t> bytes;
    if (migo) {
        qvsim::MigoAssembly assembly;
        if (!qvsim::AssembleMigoText(text, qvsim::MigoAssembleOptions{options.KeepOrder}, &assembly, &error)) {
            std::cerr << "qvdzasm: " << error << "\n";
            return 1;
        }
        bytes = assembly.Bytes;
    } else {
        qvsim::DzAssembly assembly;
        if (!qvsim::AssembleDzText(text, options, &assembly, &error)) {
            std::cerr << "qvdzasm: " << error << "\n";
            return 1;
        }
        bytes = assembly.Bytes;
    }
    // The channel file header's versions, from the command line or the source.
    auto put = [&bytes](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    auto get = [&bytes](size_t at) {
        return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
               uint32_t{bytes[at + 3]} << 24;
    };
    if (versions) {
        put(12, first);
        put(16, last);
    }
    std::string output = args[1];
    if (std::filesystem::is_directory(output)) {
        char name[64];
        std::snprintf(name, sizeof(name), "/C-%08u-%08u-%08u.sys", get(6), get(12), get(16));
        output += name;
    }
    std::ofstream out(output, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return out ? 0 : 1;
}
