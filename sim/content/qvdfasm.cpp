// qvdfasm: automaton blobs from readable source, and back.
//   qvdfasm SOURCE OUT           assemble
//   qvdfasm --dump BLOB          print a blob as source
//   qvdfasm --dense SOURCE OUT   next[state][byte] as little-endian u16
//   qvdfasm prefilter LIST OUT   prefilter blob from a list of literals
//   qvdfasm channel [--channel N] [--versions FIRST LAST] TYPE OUT BLOB...
//                                     automaton channel file (types 3, 4, 5, 10, 12)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/content/dfa_source.h"
#include "sim/content/prefilter_builder.h"

namespace {

bool ReadFile(const char *path, std::string *text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool WriteFile(const char *path, const void *data, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

int Usage()
{
    fprintf(
        stderr,
        "usage: qvdfasm SOURCE OUT | --dump BLOB | --dense SOURCE OUT | prefilter LIST OUT | channel [--channel N] [--versions FIRST LAST] TYPE OUT BLOB...\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string text;
    std::string error;
    if (argc == 3 && strcmp(argv[1], "--dump") == 0) {
        if (!ReadFile(argv[2], &text)) {
            fprintf(stderr, "qvdfasm: cannot read %s\n", argv[2]);
            return 1;
        }
        const std::vector<uint8_t> bytes(text.begin(), text.end());
        std::string source;
        if (bytes.size() >= 4 && bytes[0] == 0xAA && bytes[1] == 0xAA && bytes[2] == 0xAA && bytes[3] == 0xAA) {
            source = qvsim::DumpDfaChannelFile(bytes);
        } else {
            source = qvsim::DumpDfa(bytes);
            if (bytes.size() >= 4 && (bytes[3] & 0x04) != 0) { // the prefilter flag 0x0400
                source += qvsim::DumpPrefilter(bytes);
            }
        }
        fwrite(source.data(), 1, source.size(), stdout);
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "channel") == 0) {
        // The header's channel id (offset 6) and versions (12, 16), for a
        // file the channel manager stores under its name; 0 unless given.
        uint32_t channel = 0;
        uint32_t first = 0;
        uint32_t last = 0;
        int at = 2;
        for (;;) {
            if (at + 1 < argc && strcmp(argv[at], "--channel") == 0) {
                channel = static_cast<uint32_t>(strtoul(argv[at + 1], nullptr, 0));
                at += 2;
            } else if (at + 2 < argc && strcmp(argv[at], "--versions") == 0) {
                first = static_cast<uint32_t>(strtoul(argv[at + 1], nullptr, 0));
                last = static_cast<uint32_t>(strtoul(argv[at + 2], nullptr, 0));
                at += 3;
            } else {
                break;
            }
        }
        if (argc - at < 2) {
            return Usage();
        }
        std::vector<qvsim::DfaListEntry> entries;
        for (int i = at + 2; i < argc; ++i) {
            if (!ReadFile(argv[i], &text)) {
                fprintf(stderr, "qvdfasm: cannot read %s\n", argv[i]);
                return 1;
            }
            qvsim::DfaListEntry e;
            e.Blob.assign(text.begin(), text.end());
            // A record of the readers' smallest size; replacements one per capture.
            e.Record.assign(12, 0);
            e.ReplacementCount = e.Blob.size() > 10 && e.Blob[0] >= 6 ? e.Blob[10]
                                                                      : (e.Blob.size() > 6 ? e.Blob[6] : 0);
            entries.push_back(std::move(e));
        }
        std::vector<uint8_t> file =
            qvsim::BuildDfaChannelFile(static_cast<uint16_t>(strtoul(argv[at], nullptr, 0)), entries);
        for (const auto &[offset, value] : {std::pair<size_t, uint32_t>{6, channel}, {12, first}, {16, last}}) {
            for (size_t b = 0; b < 4; ++b) {
                file[offset + b] = static_cast<uint8_t>(value >> (8 * b));
            }
        }
        return WriteFile(argv[at + 1], file.data(), file.size()) ? 0 : 1;
    }
    if (argc == 4 && strcmp(argv[1], "prefilter") == 0) {
        std::vector<qvsim::PrefilterLiteral> literals;
        qvsim::PrefilterOptions options;
        std::vector<uint8_t> blob;
        if (!ReadFile(argv[2], &text) || !qvsim::ParsePrefilterList(text, &literals, &options, &error) ||
            !qvsim::BuildPrefilter(literals, options, &blob, &error)) {
            fprintf(stderr, "qvdfasm: %s: %s\n", argv[2], error.empty() ? "cannot read" : error.c_str());
            return 1;
        }
        return WriteFile(argv[3], blob.data(), blob.size()) ? 0 : 1;
    }
    bool dense = argc == 4 && strcmp(argv[1], "--dense") == 0;
    if (argc != 3 && !dense) {
        return Usage();
    }
    const char *in = argv[dense ? 2 : 1];
    const char *out = argv[dense ? 3 : 2];
    if (!ReadFile(in, &text)) {
        fprintf(stderr, "qvdfasm: cannot read %s\n", in);
        return 1;
    }
    qvsim::DfaSource source;
    if (!qvsim::ParseDfaSource(text, &source, &error)) {
        fprintf(stderr, "qvdfasm: %s: %s\n", in, error.c_str());
        return 1;
    }
    if (dense) {
        std::vector<uint16_t> table;
        if (!qvsim::WriteDenseTable(source, &table, &error)) {
            fprintf(stderr, "qvdfasm: %s: %s\n", in, error.c_str());
            return 1;
        }
        std::vector<uint8_t> bytes;
        for (uint16_t v : table) {
            bytes.push_back(static_cast<uint8_t>(v));
            bytes.push_back(static_cast<uint8_t>(v >> 8));
        }
        return WriteFile(out, bytes.data(), bytes.size()) ? 0 : 1;
    }
    std::vector<uint8_t> blob;
    if (!qvsim::AssembleDfa(source, &blob, &error)) {
        fprintf(stderr, "qvdfasm: %s: %s\n", in, error.c_str());
        return 1;
    }
    return WriteFile(out, blob.data(), blob.size()) ? 0 : 1;
}
