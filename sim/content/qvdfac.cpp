// qvdfac: regular expressions (one a line) to an automaton blob.
//   qvdfac [--alphabet bytes|utf16|codepoints] [--version N] [--budget STATES]
//          [--any] [--first-match] [--gate PATTERN]... [--captures] [--literals-by-budget]
//          [--explain] PATTERNS OUT
// One automaton whose match value has pattern k's bit k when the set fits
// the state budget, else a container of automata whose masks are OR-ed
// (versions 3 to 5); --any makes the value 1 for any match; --first-match
// writes a container whose first matching automaton decides; --gate adds a
// gate automaton (versions 4 and 5) that must match before the main ones
// run. --captures compiles one pattern whose groups become the blob's
// captures (RE2's submatches). --literals-by-budget makes a large literal
// set one automaton when it fits the budget, a prefilter only past it. --explain
// prints the blob as qvdfasm --dump does: classes, states and edges.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/content/dfa_source.h"
#include "sim/content/regex_compiler.h"

namespace {

int Usage()
{
    fprintf(stderr, "usage: qvdfac [--alphabet bytes|utf16|codepoints] [--version N] [--budget STATES] [--any] "
                    "[--first-match] [--gate PATTERN]... [--captures] [--literals-by-budget] [--explain] "
                    "PATTERNS OUT\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    qvsim::RegexBlobOptions options;
    bool explain = false;
    std::vector<const char *> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--alphabet" && i + 1 < argc) {
            const std::string v = argv[++i];
            if (v == "bytes") {
                options.Alphabet = qvsim::RegexAlphabet::Bytes;
            } else if (v == "utf16") {
                options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
            } else if (v == "codepoints") {
                options.Alphabet = qvsim::RegexAlphabet::CodePoints;
            } else {
                return Usage();
            }
        } else if (a == "--version" && i + 1 < argc) {
            options.Version = static_cast<uint16_t>(strtoul(argv[++i], nullptr, 0));
        } else if (a == "--budget" && i + 1 < argc) {
            options.StateBudget = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 0));
        } else if (a == "--any") {
            options.AnyMatch = true;
        } else if (a == "--first-match") {
            options.FirstMatch = true;
        } else if (a == "--gate" && i + 1 < argc) {
            options.Gates.push_back(argv[++i]);
        } else if (a == "--captures") {
            options.Captures = true;
        } else if (a == "--literals-by-budget") {
            options.LiteralsByBudget = true;
        } else if (a == "--explain") {
            explain = true;
        } else if (!a.empty() && a[0] == '-') {
            return Usage();
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.size() != 2) {
        return Usage();
    }
    std::ifstream in(files[0], std::ios::binary);
    if (!in) {
        fprintf(stderr, "qvdfac: cannot read %s\n", files[0]);
        return 1;
    }
    std::vector<std::string> patterns;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            patterns.push_back(line);
        }
    }
    std::vector<uint8_t> blob;
    qvsim::RegexBlobReport report;
    std::string error;
    if (!qvsim::CompileRegexBlob(patterns, options, &blob, &report, &error)) {
        fprintf(stderr, "qvdfac: %s: %s\n", files[0], error.c_str());
        return 1;
    }
    std::ofstream out(files[1], std::ios::binary);
    out.write(reinterpret_cast<const char *>(blob.data()), static_cast<std::streamsize>(blob.size()));
    if (!out) {
        fprintf(stderr, "qvdfac: cannot write %s\n", files[1]);
        return 1;
    }
    if (report.Prefilter) {
        fprintf(stderr, "qvdfac: wrote a prefilter blob of %zu literals, %zu bytes\n", patterns.size(), blob.size());
    } else if (report.Container) {
        fprintf(stderr, "qvdfac: wrote a container of %u gate and %u main automata (%s), %u states in all, %zu bytes\n",
                report.GateCount, report.AutomatonCount, options.FirstMatch ? "first match" : "OR masks",
                report.StateCount, blob.size());
    } else if (report.CaptureCount != 0) {
        fprintf(stderr,
                "qvdfac: wrote one automaton with %u captures in %u capture sets, %u states, %u classes, %zu bytes\n",
                report.CaptureCount, report.CaptureSetCount, report.StateCount, report.ClassCount, blob.size());
    } else {
        fprintf(stderr, "qvdfac: wrote one automaton%s, %u states, %u classes, %zu bytes\n",
                (blob[2] & 0x01) != 0 ? " read from the end" : "", report.StateCount, report.ClassCount, blob.size());
    }
    if (explain) {
        const std::string dump = qvsim::DumpDfa(blob);
        fwrite(dump.data(), 1, dump.size(), stdout);
    }
    return 0;
}
