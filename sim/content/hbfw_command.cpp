// qvcontent hbfw SOURCE OUT: the host-firewall channel file (channel 161)
// (sim/content/hbfw_source.h).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/content/hbfw_source.h"

int QvContentHbfw(const char *sourcePath, const char *outPath)
{
    std::ifstream in(sourcePath, std::ios::binary);
    if (!in) {
        fprintf(stderr, "qvcontent: cannot read %s\n", sourcePath);
        return 1;
    }
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> bytes;
    std::string error;
    if (!qvsim::BuildHbfwChannel(source, &bytes, &error)) {
        fprintf(stderr, "qvcontent: %s: %s\n", sourcePath, error.c_str());
        return 1;
    }
    std::ofstream out(outPath, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        fprintf(stderr, "qvcontent: cannot write %s\n", outPath);
        return 1;
    }
    return 0;
}
