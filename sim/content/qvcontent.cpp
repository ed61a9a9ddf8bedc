// qvcontent: content channel files from readable source.
//   qvcontent sandbox SOURCE OUT   the sandbox channel file (sim/content/sandbox_source.h)
//   qvcontent packages ...         package manifests (sim/content/package_source.h)
//   qvcontent inventory-manifest ... / inventory-policy ...
//                                  the inventory channel files (sim/content/inventory_source.h)
//   qvcontent whitelist SOURCE OUT the IP whitelist channel file (sim/content/whitelist_source.h)
//   qvcontent fpm-rules SOURCE OUT an FPM rules package (sim/content/fpm_rules_command.cpp)
//   qvcontent hbfw SOURCE OUT      the host-firewall channel file (sim/content/hbfw_source.h)
//   qvcontent bounding SOURCE OUT [CHANNEL FIRST LAST]
//                                  a bounding channel file from JSON, or qvconf data blocks for an OUT
//                                  ending in .qvconf (sim/content/bounding_source.h); CHANNEL FIRST LAST
//                                  go into the file's header, as its drop-folder name gives them
//   qvcontent logcollector SOURCE OUT  the log collector channel file (sim/content/logcollector_source.h)
//   qvcontent scanner SOURCE KEY CERTIFICATE OUT
//                                  the scanner content channel file (channel 1070): script archive,
//                                  metadata and signature block (sim/content/scanner_source.h)
//   qvcontent template-matcher RECORDS DFA OUT CHANNEL FIRST LAST
//                                  a template matcher channel file (content type 10) of one entry: the
//                                  automaton DFA (qvdfac) and the records of RECORDS, one `record FIRST
//                                  [FIRST-U16 [SECOND [SECOND-U16]]]` a line, record k for match bit k
//   qvcontent dynamic-patterns SOURCE OUT FIRST LAST
//                                  the dynamic-pattern channel file (channel 21) of SOURCE's
//                                  `pattern ID TAG...` lines (tags: 64-bit numbers)
//   qvcontent sigma RULES... --out DIR [--versions FIRST LAST] [--patterns BASE]
//                                  Sigma rules (YAML files, or folders of *.yml) compiled into the
//                                  template matcher files of channels 1725-1730 and channel 21's
//                                  dynamic patterns (sim/content/sigma_compiler.h)
//   qvcontent substitution REPLACEMENTS DFA OUT CHANNEL FIRST LAST
//                                  a substitution channel file (content type 12) of one entry: the
//                                  capture automaton DFA (qvdfac --captures) and one `replace TEXT`
//                                  line of REPLACEMENTS per capture group, in group order
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sim/content/bounding_source.h"
#include "sim/content/correlator_source.h"
#include "sim/content/enhancer_content.h"
#include "sim/content/fim_policy_writer.h"
#include "sim/content/inventory_source.h"
#include "sim/content/logcollector_source.h"
#include "sim/content/package_source.h"
#include "sim/content/sandbox_source.h"
#include "sim/content/scanner_source.h"
#include "sim/content/sigma_compiler.h"

int QvContentWhitelist(const char *sourcePath, const char *outPath);
int QvContentFpmRules(const char *sourcePath, const char *outPath);
int QvContentHbfw(const char *sourcePath, const char *outPath);

// A bounding channel file (channels 50-53) from its JSON description; the
// header's channel id and version range when given (the channel manager
// refuses a range that does not move forward).
static int QvContentBounding(const char *source, const char *target, const unsigned long *header = nullptr)
{
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        fprintf(stderr, "qvcontent: cannot read %s\n", source);
        return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    qv::content::BmConfigSpec config;
    std::string error;
    if (!qv::content::ParseBoundingJson(text, &config, &error)) {
        fprintf(stderr, "qvcontent: %s: %s\n", source, error.c_str());
        return 1;
    }
    // A target ending in ".qvconf" gets data blocks named after its stem.
    const std::string path = target;
    const size_t dot = path.rfind(".qvconf");
    std::vector<uint8_t> file;
    if (dot != std::string::npos && dot + 7 == path.size()) {
        const size_t slash = path.rfind('/');
        const std::string stem =
            path.substr(slash == std::string::npos ? 0 : slash + 1, dot - (slash == std::string::npos ? 0 : slash + 1));
        const std::string blocks = qv::content::WriteBoundingQvconf(config, stem);
        file.assign(blocks.begin(), blocks.end());
    } else {
        file = qv::content::WriteBoundingChannelFile(config);
        if (header != nullptr) {
            const size_t offsets[] = {6, 12, 16}; // channel id, first and last version
            for (size_t i = 0; i < 3; ++i) {
                for (size_t b = 0; b < 4; ++b) {
                    file[offsets[i] + b] = static_cast<uint8_t>(header[i] >> (8 * b));
                }
            }
        }
    }
    std::ofstream out(target, std::ios::binary);
    if (!out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()))) {
        fprintf(stderr, "qvcontent: cannot write %s\n", target);
        return 1;
    }
    return 0;
}

// Module policy files from lines "channel N", "first N", "version N" and
// "hash HEX [tag T]..." (tags as numbers).
int QvContentModulePolicy(const char *sourcePath, const char *outPath)
{
    std::ifstream source(sourcePath);
    if (!source) {
        fprintf(stderr, "qvcontent: %s: cannot read\n", sourcePath);
        return 1;
    }
    uint32_t channel = 100;
    uint32_t first = 0;
    uint32_t version = 1;
    std::vector<qv::content::ModuleHashSpec> modules;
    std::string line;
    while (std::getline(source, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word[0] == '#') {
            continue;
        }
        if (word == "channel") {
            words >> channel;
        } else if (word == "first") {
            words >> first;
        } else if (word == "version") {
            words >> version;
        } else if (word == "hash") {
            std::string hex;
            words >> hex;
            qv::content::ModuleHashSpec module;
            for (size_t i = 0; i + 1 < hex.size(); i += 2) {
                module.Hash.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
            }
            std::string tag;
            while (words >> tag) {
                if (tag != "tag") {
                    module.Tags.push_back(std::stoull(tag, nullptr, 0));
                }
            }
            modules.push_back(std::move(module));
        } else {
            fprintf(stderr, "qvcontent: %s: unknown line: %s\n", sourcePath, line.c_str());
            return 1;
        }
    }
    const std::vector<uint8_t> file = qv::content::WriteModulePolicyFile(channel, version, modules, 24, first);
    std::ofstream(outPath, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), file.size());
    return 0;
}

// Reads COUNT 32-bit numbers of a command's words (a channel and two
// versions, or the two versions), the last version above the first; false
// after saying what is wrong.
static bool ReadChannelNumbers(const char *command, char **words, int count, int base, unsigned long *out)
{
    for (int i = 0; i < count; ++i) {
        char *end = nullptr;
        out[i] = strtoul(words[i], &end, base);
        if (end == words[i] || *end != '\0' || out[i] > 0xFFFFFFFFul) {
            fprintf(stderr, "qvcontent: %s: %s is no 32-bit number\n", command, words[i]);
            return false;
        }
    }
    if (out[count - 1] <= out[count - 2]) {
        fprintf(stderr, "qvcontent: %s: versions %lu-%lu, the last must be above the first\n", command, out[count - 2],
                out[count - 1]);
        return false;
    }
    return true;
}

// A channel file with its first version in the header (bytes 12-15).
static void WriteChannelFile(const char *path, std::vector<uint8_t> file, unsigned long first)
{
    for (size_t b = 0; b < 4; ++b) {
        file[12 + b] = static_cast<uint8_t>(first >> (8 * b));
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), file.size());
}

// The template matcher file: one entry, its automaton and its records.
static int QvContentTemplateMatcher(char **argv)
{
    std::ifstream recordsIn(argv[2], std::ios::binary);
    std::ifstream dfaIn(argv[3], std::ios::binary);
    if (!recordsIn || !dfaIn) {
        fprintf(stderr, "qvcontent: template-matcher: cannot read %s\n", recordsIn ? argv[3] : argv[2]);
        return 1;
    }
    unsigned long header[3];
    if (!ReadChannelNumbers("template-matcher", argv + 5, 3, 0, header)) {
        return 2;
    }
    qv::content::MatcherEntrySpec entry;
    entry.Automaton.assign(std::istreambuf_iterator<char>(dfaIn), std::istreambuf_iterator<char>());
    std::string line;
    for (int number = 1; std::getline(recordsIn, line); ++number) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string word;
        if (!(words >> word)) {
            continue;
        }
        std::vector<std::string> operands;
        for (std::string operand; words >> operand;) {
            operands.push_back(operand);
        }
        unsigned long values[4] = {0, 0, 0, 0};
        bool good = word == "record" && !operands.empty() && operands.size() <= 4;
        for (size_t i = 0; good && i < operands.size(); ++i) {
            char *end = nullptr;
            values[i] = strtoul(operands[i].c_str(), &end, 0);
            good = end != operands[i].c_str() && *end == '\0' && values[i] <= (i % 2 == 0 ? 0xFFFFFFFFul : 0xFFFFul);
        }
        if (!good) {
            fprintf(stderr, "qvcontent: %s: line %d: expected `record FIRST [FIRST-U16 [SECOND [SECOND-U16]]]`\n",
                    argv[2], number);
            return 1;
        }
        entry.Records.push_back({static_cast<uint32_t>(values[0]), static_cast<uint16_t>(values[1]),
                                 static_cast<uint32_t>(values[2]), static_cast<uint16_t>(values[3])});
    }
    if (entry.Records.empty() || entry.Records.size() > 64 || entry.Automaton.empty()) {
        fprintf(stderr, "qvcontent: template-matcher: 1 to 64 records and an automaton are needed\n");
        return 1;
    }
    std::vector<uint8_t> file = qv::content::WriteTemplateMatcherChannelFile({entry}, static_cast<uint32_t>(header[2]),
                                                                             static_cast<uint32_t>(header[0]));
    WriteChannelFile(argv[4], std::move(file), header[1]);
    return 0;
}

// The substitution file: one entry, its capture automaton and a replacement
// text per capture group. Texts are ASCII: each byte is one UTF-16 unit.
static int QvContentSubstitution(char **argv)
{
    std::ifstream replacementsIn(argv[2], std::ios::binary);
    std::ifstream dfaIn(argv[3], std::ios::binary);
    if (!replacementsIn || !dfaIn) {
        fprintf(stderr, "qvcontent: substitution: cannot read %s\n", replacementsIn ? argv[3] : argv[2]);
        return 1;
    }
    unsigned long header[3];
    if (!ReadChannelNumbers("substitution", argv + 5, 3, 0, header)) {
        return 2;
    }
    qv::content::SubstitutionEntrySpec entry;
    entry.Automaton.assign(std::istreambuf_iterator<char>(dfaIn), std::istreambuf_iterator<char>());
    std::string line;
    for (int number = 1; std::getline(replacementsIn, line); ++number) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::string keyword = "replace ";
        bool good = line.rfind(keyword, 0) == 0;
        std::u16string text;
        for (size_t i = keyword.size(); good && i < line.size(); ++i) {
            const auto byte = static_cast<unsigned char>(line[i]);
            good = byte >= 0x20 && byte < 0x7F;
            text.push_back(static_cast<char16_t>(byte));
        }
        if (!good) {
            fprintf(stderr, "qvcontent: %s: line %d: expected `replace TEXT` (printable ASCII)\n", argv[2], number);
            return 1;
        }
        entry.Replacements.push_back(std::move(text));
    }
    // The automaton's capture count (its header's byte 10 from version 6 on, byte 6 before).
    const std::vector<uint8_t> &blob = entry.Automaton;
    const size_t captures = blob.size() > 10 && blob[0] >= 6 ? blob[10] : (blob.size() > 6 ? blob[6] : 0);
    if (entry.Replacements.empty() || entry.Replacements.size() != captures) {
        fprintf(stderr, "qvcontent: substitution: %zu replacements for an automaton of %zu captures\n",
                entry.Replacements.size(), captures);
        return 1;
    }
    std::vector<uint8_t> file = qv::content::WriteSubstitutionChannelFile({entry}, static_cast<uint32_t>(header[2]),
                                                                          static_cast<uint32_t>(header[0]));
    WriteChannelFile(argv[4], std::move(file), header[1]);
    return 0;
}

// The dynamic-pattern file of channel 21: a pattern id and its tags a line.
static int QvContentDynamicPatterns(char **argv)
{
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        fprintf(stderr, "qvcontent: dynamic-patterns: cannot read %s\n", argv[2]);
        return 1;
    }
    unsigned long versions[2];
    if (!ReadChannelNumbers("dynamic-patterns", argv + 4, 2, 0, versions)) {
        return 2;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<qv::content::DynamicPatternEntrySpec> entries;
    std::string error;
    if (!qvsim::ParseDynamicPatternSource(text, &entries, &error)) {
        fprintf(stderr, "qvcontent: %s: %s\n", argv[2], error.c_str());
        return 1;
    }
    std::vector<uint8_t> file =
        qv::content::WriteDynamicPatternChannelFile(entries, static_cast<uint32_t>(versions[1]));
    WriteChannelFile(argv[3], std::move(file), versions[0]);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "sigma") == 0) {
        return qvsim::SigmaCommand(argc, argv);
    }
    if (argc == 6 && strcmp(argv[1], "dynamic-patterns") == 0) {
        return QvContentDynamicPatterns(argv);
    }
    if (argc == 8 && strcmp(argv[1], "substitution") == 0) {
        return QvContentSubstitution(argv);
    }
    if (argc == 8 && strcmp(argv[1], "template-matcher") == 0) {
        return QvContentTemplateMatcher(argv);
    }
    if (argc == 4 && strcmp(argv[1], "modulepolicy") == 0) {
        return QvContentModulePolicy(argv[2], argv[3]);
    }
    if (argc > 1 && strcmp(argv[1], "packages") == 0) {
        return qvsim::PackagesCommand(argc, argv);
    }
    if (argc > 1 && (strcmp(argv[1], "inventory-manifest") == 0 || strcmp(argv[1], "inventory-policy") == 0)) {
        return qvsim::InventoryCommand(argc, argv);
    }
    if (argc == 4 && strcmp(argv[1], "whitelist") == 0) {
        return QvContentWhitelist(argv[2], argv[3]);
    }
    if (argc == 4 && strcmp(argv[1], "fpm-rules") == 0) {
        return QvContentFpmRules(argv[2], argv[3]);
    }
    if (argc == 4 && strcmp(argv[1], "hbfw") == 0) {
        return QvContentHbfw(argv[2], argv[3]);
    }
    if (argc == 4 && strcmp(argv[1], "bounding") == 0) {
        return QvContentBounding(argv[2], argv[3]);
    }
    if (argc == 7 && strcmp(argv[1], "bounding") == 0) {
        unsigned long header[3];
        if (!ReadChannelNumbers("bounding", argv + 4, 3, 10, header)) {
            return 2;
        }
        return QvContentBounding(argv[2], argv[3], header);
    }
    if (argc == 4 && strcmp(argv[1], "logcollector") == 0) {
        std::ifstream source(argv[2], std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
        std::vector<uint8_t> file;
        std::string error;
        if (!source || !qvsim::BuildLogCollectorChannelFromText(text, &file, &error)) {
            fprintf(stderr, "qvcontent: %s: %s\n", argv[2], source ? error.c_str() : "cannot read");
            return 1;
        }
        std::ofstream(argv[3], std::ios::binary).write(reinterpret_cast<const char *>(file.data()), file.size());
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "fim") == 0) {
        std::ifstream source(argv[2], std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
        qvsim::FimPolicySpec spec;
        std::vector<uint8_t> file;
        std::string error;
        if (!source || !qvsim::ParseFimPolicyJson(text, &spec, &error) || !qvsim::WriteFimPolicy(spec, &file, &error)) {
            fprintf(stderr, "qvcontent: %s: %s\n", argv[2], source ? error.c_str() : "cannot read");
            return 1;
        }
        std::ofstream(argv[3], std::ios::binary).write(reinterpret_cast<const char *>(file.data()), file.size());
        return 0;
    }
    if (argc == 6 && strcmp(argv[1], "scanner") == 0) {
        std::ifstream source(argv[2], std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
        const std::string folder = std::filesystem::path(argv[2]).parent_path().string();
        std::vector<uint8_t> file;
        std::string error;
        if (!source || !qvsim::BuildScannerChannelFromSource(text, folder.empty() ? "." : folder, argv[3], argv[4],
                                                             &file, &error)) {
            fprintf(stderr, "qvcontent: %s: %s\n", argv[2], source ? error.c_str() : "cannot read");
            return 1;
        }
        std::ofstream out(argv[5], std::ios::binary);
        out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
        if (!out) {
            fprintf(stderr, "qvcontent: cannot write %s\n", argv[5]);
            return 1;
        }
        return 0;
    }
    if (argc != 4 || strcmp(argv[1], "sandbox") != 0) {
        fprintf(
            stderr,
            "usage: qvcontent sandbox|modulepolicy|whitelist|fpm-rules|hbfw|bounding|logcollector|fim SOURCE OUT, "
            "qvcontent template-matcher RECORDS DFA OUT CHANNEL FIRST LAST, "
            "qvcontent dynamic-patterns SOURCE OUT FIRST LAST, qvcontent sigma RULES... --out DIR, qvcontent scanner SOURCE KEY CERTIFICATE OUT, "
            "or qvcontent packages ...\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        fprintf(stderr, "qvcontent: cannot read %s\n", argv[2]);
        return 1;
    }
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> bytes;
    std::string error;
    if (!qvsim::BuildSandboxChannel(source, &bytes, &error)) {
        fprintf(stderr, "qvcontent: %s: %s\n", argv[2], error.c_str());
        return 1;
    }
    std::ofstream out(argv[3], std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        fprintf(stderr, "qvcontent: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
