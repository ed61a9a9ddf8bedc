// qvdzasm: rule-program channel files from readable source and back.
//   qvdzasm [--keep-order] <source> <output>   assemble
//   qvdzasm --disasm <file>                    print a file as source
// A "dfa <name> file <path>" line takes the blob from a file written by
// qvdfac or qvdfasm.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/content/dz_source.h"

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
    if (!args.empty() && args[0] == "--keep-order") {
        options.KeepOrder = true;
        args.erase(args.begin());
    }
    if (args.size() != 2) {
        std::cerr << "usage: qvdzasm [--keep-order] <source> <output> | qvdzasm --disasm <file>\n";
        return 2;
    }
    std::string source, text;
    if (!ReadFile(args[0], &source) || !InlineBlobs(source, &text)) {
        std::cerr << "qvdzasm: cannot read " << args[0] << "\n";
        return 1;
    }
    qvsim::DzAssembly assembly;
    if (!qvsim::AssembleDzText(text, options, &assembly, &error)) {
        std::cerr << "qvdzasm: " << error << "\n";
        return 1;
    }
    std::ofstream out(args[1], std::ios::binary);
    out.write(reinterpret_cast<const char *>(assembly.Bytes.data()),
              static_cast<std::streamsize>(assembly.Bytes.size()));
    return out ? 0 : 1;
}
