// qvrasm: inventory ruleset files from readable source, and back.
//   qvrasm SOURCE OUT     assemble
//   qvrasm --dump FILE    print a file as source
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/content/ruleset_source.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: qvrasm SOURCE OUT | qvrasm --dump FILE\n");
        return 2;
    }
    std::ifstream in(argv[argc - (std::string(argv[1]) == "--dump" ? 1 : 2)], std::ios::binary);
    if (!in) {
        fprintf(stderr, "qvrasm: cannot read input\n");
        return 1;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (std::string(argv[1]) == "--dump") {
        std::cout << qvsim::DumpRuleset(std::vector<uint8_t>(text.begin(), text.end()));
        return 0;
    }
    std::string source = argv[1];
    size_t slash = source.rfind('/');
    std::vector<uint8_t> file;
    std::string error;
    if (!qvsim::AssembleRuleset(text, &file, &error, slash == std::string::npos ? "." : source.substr(0, slash))) {
        fprintf(stderr, "qvrasm: %s\n", error.c_str());
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    return out ? 0 : 1;
}
