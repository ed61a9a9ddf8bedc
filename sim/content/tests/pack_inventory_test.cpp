// The pack's inventory content: the demonstration ruleset creates each
// fixed command probe and turns its object into that probe's entity kind,
// and the pack's sandbox rules hold, for the use case each of those probes
// fetches, both parts the sensor requires (a seccomp program and a path
// list). A probe without its use case would fail every scan before its
// program starts.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/content/ruleset_source.h"
#include "sim/content/sandbox_source.h"

namespace {

std::string ReadPackFile(const std::string &name)
{
    std::ifstream in(std::string(QV_CONTENT_PACK_SOURCE) + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct FixedProbe {
    int ObjectType;
    int EntityKind;
    const char *UseCase;
};

// The module probe runs in dry-run mode (run mode 1).
constexpr FixedProbe kFixedProbes[] = {
    {12, 14, "modprobe-n-v"},
    {14, 16, "sshd"},
    {15, 17, "systemctl"},
    {19, 21, "sarnel-zip-inspect"},
};

// The code lines of a dumped ruleset, without their indentation.
std::vector<std::string> CodeLines(const std::string &dump)
{
    std::vector<std::string> lines;
    std::istringstream in(dump);
    std::string line;
    while (std::getline(in, line)) {
        const size_t start = line.find_first_not_of(' ');
        if (start != std::string::npos && line[start] != '#') {
            lines.push_back(line.substr(start));
        }
    }
    return lines;
}

TEST(PackInventoryTest, DemonstrationRulesetCollectsEachFixedProbeIntoItsKind)
{
    std::vector<uint8_t> file;
    std::string error;
    ASSERT_TRUE(qvsim::AssembleRuleset(ReadPackFile("inventory-demo.rasm"), &file, &error, QV_CONTENT_PACK_SOURCE))
        << error;
    const std::vector<std::string> lines = CodeLines(qvsim::DumpRuleset(file));
    for (const FixedProbe &probe : kFixedProbes) {
        SCOPED_TRACE(probe.UseCase);
        // The probe's object slot, then the entity that reads that slot.
        std::string slot;
        for (size_t i = 0; i + 1 < lines.size() && slot.empty(); ++i) {
            if (lines[i] != "CreateProbe " + std::to_string(probe.ObjectType)) {
                continue;
            }
            for (size_t j = i + 1; j < lines.size(); ++j) {
                if (lines[j].rfind("CollectProbe ", 0) == 0) {
                    slot = lines[j].substr(13);
                    break;
                }
            }
        }
        ASSERT_FALSE(slot.empty()) << "no probe of object type " << probe.ObjectType;
        bool entity = false;
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            const std::string start = lines[i];
            if (start.rfind("StartEntity ", 0) == 0 &&
                start.substr(start.rfind(' ') + 1) == std::to_string(probe.EntityKind) &&
                lines[i + 1] == "BeginEntityRecords " + slot) {
                entity = true;
            }
        }
        EXPECT_TRUE(entity) << "no entity of kind " << probe.EntityKind << " over slot " << slot;
    }
}

TEST(PackInventoryTest, SandboxRulesHoldBothPartsOfEachFixedProbesUseCase)
{
    const std::string source = ReadPackFile("sandbox-700.txt");
    std::vector<uint8_t> channel;
    std::string error;
    ASSERT_TRUE(qvsim::BuildSandboxChannel(source, &channel, &error)) << error;

    std::set<std::pair<std::string, std::string>> records;
    std::istringstream in(source);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word, name, version, dash, kind;
        if (words >> word >> name >> version >> dash >> kind && word == "record") {
            records.emplace(name, kind);
        }
    }
    for (const FixedProbe &probe : kFixedProbes) {
        EXPECT_TRUE(records.count({probe.UseCase, "seccomp"})) << probe.UseCase;
        EXPECT_TRUE(records.count({probe.UseCase, "paths"})) << probe.UseCase;
    }
}

} // namespace
