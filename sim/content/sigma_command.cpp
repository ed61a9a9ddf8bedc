// qvcontent sigma RULES... --out DIR [--versions FIRST LAST] [--patterns BASE]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "sim/content/sigma_compiler.h"

namespace qvsim {

bool ParseDynamicPatternSource(const std::string &text, std::vector<qv::content::DynamicPatternEntrySpec> *entries,
                               std::string *error)
{
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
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
        bool good = word == "pattern" && !operands.empty() && operands.size() <= 0x10000;
        qv::content::DynamicPatternEntrySpec entry;
        for (size_t i = 0; good && i < operands.size(); ++i) {
            char *end = nullptr;
            const unsigned long long value = strtoull(operands[i].c_str(), &end, 0);
            good = end != operands[i].c_str() && *end == '\0' && (i != 0 || value <= 0xFFFFFFFFull);
            if (i == 0) {
                entry.PatternId = static_cast<uint32_t>(value);
            } else {
                entry.Tags.push_back({3, 8, value});
            }
        }
        if (!good) {
            *error = "line " + std::to_string(number) + ": expected `pattern ID TAG...`";
            return false;
        }
        entries->push_back(std::move(entry));
    }
    return true;
}

namespace {

bool ReadFile(const std::string &path, std::string *text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool WriteFile(const std::filesystem::path &path, const void *data, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

std::string ChannelFileName(uint32_t channel, uint32_t first, uint32_t last)
{
    char name[48];
    snprintf(name, sizeof(name), "C-%08u-%08u-%08u.sys", channel, first, last);
    return name;
}

int Usage()
{
    fprintf(stderr, "usage: qvcontent sigma RULES... --out DIR [--versions FIRST LAST] [--patterns BASE]\n");
    return 2;
}

} // namespace

int SigmaCommand(int argc, char **argv)
{
    std::vector<std::string> inputs;
    std::string out, patterns;
    unsigned long first = 0, last = 1;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (arg == "--patterns" && i + 1 < argc) {
            patterns = argv[++i];
        } else if (arg == "--versions" && i + 2 < argc) {
            char *end1 = nullptr, *end2 = nullptr;
            first = strtoul(argv[i + 1], &end1, 10);
            last = strtoul(argv[i + 2], &end2, 10);
            if (*end1 != '\0' || *end2 != '\0' || end1 == argv[i + 1] || end2 == argv[i + 2] || first > 0xFFFFFFFFul ||
                last > 0xFFFFFFFFul || last <= first) {
                fprintf(stderr, "qvcontent: sigma: versions %s-%s: two numbers, the last above the first\n",
                        argv[i + 1], argv[i + 2]);
                return 2;
            }
            i += 2;
        } else if (arg.rfind("--", 0) == 0) {
            return Usage();
        } else {
            inputs.push_back(arg);
        }
    }
    if (inputs.empty() || out.empty()) {
        return Usage();
    }
    const auto started = std::chrono::steady_clock::now();
    // Files as given, folders for their *.yml files, in name order.
    std::vector<SigmaSource> sources;
    for (const std::string &input : inputs) {
        std::error_code code;
        std::vector<std::string> files;
        if (std::filesystem::is_directory(input, code)) {
            for (auto it = std::filesystem::recursive_directory_iterator(input, code);
                 !code && it != std::filesystem::recursive_directory_iterator(); it.increment(code)) {
                if (it->is_regular_file() && it->path().extension() == ".yml") {
                    files.push_back(it->path().string());
                }
            }
            if (code) {
                fprintf(stderr, "qvcontent: sigma: cannot read %s: %s\n", input.c_str(), code.message().c_str());
                return 1;
            }
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(input);
        }
        for (const std::string &file : files) {
            SigmaSource source;
            source.File = file;
            if (!ReadFile(file, &source.Text)) {
                fprintf(stderr, "qvcontent: sigma: cannot read %s\n", file.c_str());
                return 1;
            }
            sources.push_back(std::move(source));
        }
    }
    std::vector<qv::content::DynamicPatternEntrySpec> base;
    if (!patterns.empty()) {
        std::string text, error;
        if (!ReadFile(patterns, &text)) {
            fprintf(stderr, "qvcontent: sigma: cannot read %s\n", patterns.c_str());
            return 1;
        }
        if (!ParseDynamicPatternSource(text, &base, &error)) {
            fprintf(stderr, "qvcontent: sigma: %s: %s\n", patterns.c_str(), error.c_str());
            return 1;
        }
    }
    SigmaOptions options;
    SigmaOutput output;
    std::string error;
    if (!CompileSigma(sources, options, &output, &error)) {
        fprintf(stderr, "qvcontent: sigma: %s\n", error.c_str());
        return 1;
    }
    std::error_code code;
    std::filesystem::create_directories(out, code);
    const std::filesystem::path dir(out);
    for (const auto &[channel, entries] : output.Entries) {
        std::vector<uint8_t> file;
        if (!WriteSigmaMatcherFile(entries, channel, static_cast<uint32_t>(first), static_cast<uint32_t>(last), &file,
                                   &error)) {
            fprintf(stderr, "qvcontent: sigma: %s\n", error.c_str());
            return 1;
        }
        const std::filesystem::path path = dir / ChannelFileName(channel, first, last);
        if (!WriteFile(path, file.data(), file.size())) {
            fprintf(stderr, "qvcontent: sigma: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    const std::vector<uint8_t> dynp =
        WriteSigmaDynamicPatterns(base, output.Rules, static_cast<uint32_t>(first), static_cast<uint32_t>(last));
    const std::string rules = SigmaRulesJson(output.Rules);
    const std::string refused = SigmaRefusedJson(output.Refusals);
    const std::filesystem::path dynpPath = dir / ChannelFileName(SigmaDynamicPatternChannel, first, last);
    if (!WriteFile(dynpPath, dynp.data(), dynp.size()) ||
        !WriteFile(dir / "sigma-rules.json", rules.data(), rules.size()) ||
        !WriteFile(dir / "sigma-refused.json", refused.data(), refused.size())) {
        fprintf(stderr, "qvcontent: sigma: cannot write into %s\n", out.c_str());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // The report: counts by category, refusals by reason, the automata.
    std::map<std::string, std::pair<size_t, size_t>> byCategory; // compiled, refused
    for (const SigmaRule &rule : output.Rules) {
        ++byCategory[rule.Category].first;
    }
    std::map<std::string, size_t> byReason;
    for (const SigmaRefusal &r : output.Refusals) {
        ++byReason[r.Reason];
        ++byCategory[r.Category.empty() ? "(none)" : r.Category].second;
    }
    printf("qvcontent sigma: %zu rules compiled, %zu refused, %.2f s\n", output.Rules.size(), output.Refusals.size(),
           seconds);
    for (const auto &[category, counts] : byCategory) {
        printf("  %-20s %zu compiled, %zu refused\n", category.c_str(), counts.first, counts.second);
    }
    if (!byReason.empty()) {
        printf("refusals by reason:\n");
        for (const auto &[reason, count] : byReason) {
            printf("  %-24s %zu\n", reason.c_str(), count);
        }
        printf("refused rules:\n");
        for (const SigmaRefusal &r : output.Refusals) {
            printf("  %s (%s): %s%s%s\n", r.Id.empty() ? "-" : r.Id.c_str(), r.File.c_str(), r.Reason.c_str(),
                   r.Detail.empty() ? "" : ": ", r.Detail.c_str());
        }
    }
    printf("automata:\n");
    for (const auto &[channel, entries] : output.Entries) {
        size_t states = 0, bytes = 0;
        for (const SigmaEntry &e : entries) {
            states += e.Automaton.Next.size();
            bytes += e.Blob.size();
        }
        printf("  channel %u: %zu automata, %zu states, %zu bytes", channel, entries.size(), states, bytes);
        for (const SigmaEntry &e : entries) {
            printf(" [%zu rules: %zu states, %u classes, %zu bytes]", e.Patterns.size(), e.Automaton.Next.size(),
                   e.Automaton.ClassCount, e.Blob.size());
        }
        printf("\n");
    }
    return 0;
}

} // namespace qvsim
