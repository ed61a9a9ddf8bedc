// qvdfapat <patterns> <output.cpp> <symbol>: compiles a pattern list into a
// DFA blob and writes it as C++ data: `const UCHAR <symbol>[]` and
// `const ULONG64 <symbol>Size`.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "bpf/dfa/tools/dfa_patterns.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s <patterns> <output.cpp> <symbol>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    qv::dfa::PatternDfa dfa;
    std::vector<UCHAR> blob;
    std::string error;
    if (!qv::dfa::BuildPatternDfa(text, &dfa, &error) || !qv::dfa::EncodeDfaBlob(dfa, qv::dfa::ByteClasses::Merged, &blob, &error)) {
        fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], error.c_str());
        return 1;
    }
    std::ostringstream out;
    out << "// Generated from " << argv[1] << " by qvdfapat: " << dfa.Next.size() - 1 << " states.\n"
        << "#include \"runtime/base/types.h\"\n\n"
        << "extern const UCHAR " << argv[3] << "[];\n"
        << "extern const ULONG64 " << argv[3] << "Size;\n"
        << "alignas(8) const UCHAR " << argv[3] << "[] = {";
    for (size_t i = 0; i < blob.size(); ++i) {
        out << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(blob[i]) << ",";
    }
    out << "\n};\nconst ULONG64 " << argv[3] << "Size = " << blob.size() << ";\n";
    const std::string generated = out.str();
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << generated;
    if (!file) {
        fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
