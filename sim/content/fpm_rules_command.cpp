// qvcontent fpm-rules SOURCE OUT: an FPM rules package of the stand-in
// prediction layer's format (tools/predict/standin/fpm_package.h) from text:
//   version 42
//   rule production class 5 6      stage, kind, operand, disposition
//   rule staging byte 35 3         kinds: always, class, size, byte
// '#' starts a comment line.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/predict/standin/fpm_package.h"

namespace {

bool ParseRule(std::istringstream &words, FpmRule *rule)
{
    std::string stage;
    std::string kind;
    unsigned long operand = 0;
    unsigned long disposition = 0;
    if (!(words >> stage >> kind >> operand >> disposition)) {
        return false;
    }
    *rule = {};
    if (stage == "production") {
        rule->Stage = FPM_STAGE_PRODUCTION;
    } else if (stage == "staging") {
        rule->Stage = FPM_STAGE_STAGING;
    } else {
        return false;
    }
    static const char *const kinds[] = {"always", "class", "size", "byte"};
    bool known = false;
    for (uint8_t i = 0; i < 4; ++i) {
        if (kind == kinds[i]) {
            rule->Kind = i;
            known = true;
        }
    }
    rule->Operand = static_cast<uint32_t>(operand);
    rule->Disposition = static_cast<uint32_t>(disposition);
    return known;
}

} // namespace

int QvContentFpmRules(const char *sourcePath, const char *outPath)
{
    std::ifstream in(sourcePath);
    if (!in) {
        fprintf(stderr, "qvcontent: cannot read %s\n", sourcePath);
        return 1;
    }
    uint32_t version = 0;
    std::vector<FpmRule> rules;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::istringstream words(line);
        std::string keyword;
        if (!(words >> keyword) || keyword[0] == '#') {
            continue;
        }
        FpmRule rule;
        if (keyword == "version" && (words >> version)) {
            continue;
        }
        if (keyword == "rule" && ParseRule(words, &rule)) {
            rules.push_back(rule);
            continue;
        }
        fprintf(stderr, "qvcontent: %s:%d: cannot read '%s'\n", sourcePath, number, line.c_str());
        return 1;
    }
    std::vector<uint8_t> bytes = BuildFpmPackage(version, rules);
    std::ofstream out(outPath, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        fprintf(stderr, "qvcontent: cannot write %s\n", outPath);
        return 1;
    }
    return 0;
}
