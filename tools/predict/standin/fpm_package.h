#pragma once
// The stand-in layer's FPM rules package: a 16-byte header, then Count
// 12-byte rules. The first matching rule of each stage gives that stage's
// rule index (its position in the package) and disposition; no match gives
// index 0xFFFFFFFF and disposition 1 (no tag).

#include <cstdint>
#include <cstring>
#include <vector>

inline constexpr char FPM_PACKAGE_MAGIC[8] = {'Q', 'V', 'F', 'P', 'M', 'R', '1', 0};

struct FpmPackageHeader {
    char Magic[8];
    uint32_t Version;
    uint32_t Count;
};
static_assert(sizeof(FpmPackageHeader) == 16);

enum FpmRuleStage : uint8_t { FPM_STAGE_PRODUCTION = 0, FPM_STAGE_STAGING = 1 };

enum FpmRuleKind : uint8_t {
    FPM_RULE_ALWAYS = 0,
    FPM_RULE_CLASS_EQUALS = 1,  // the verdict class equals Operand
    FPM_RULE_SIZE_AT_LEAST = 2, // the target holds at least Operand bytes
    FPM_RULE_HAS_BYTE = 3,      // the target holds the byte value Operand
};

struct FpmRule {
    uint8_t Stage;
    uint8_t Kind;
    uint16_t Reserved;
    uint32_t Operand;
    uint32_t Disposition;
};
static_assert(sizeof(FpmRule) == 12);

inline constexpr uint32_t FPM_NO_MATCH_DISPOSITION = 1;
// More rules than this make a package corrupt.
inline constexpr uint32_t FPM_MAX_RULES = 4096;

// The package bytes for a version and rules (test equipment and qvcontent).
inline std::vector<uint8_t> BuildFpmPackage(uint32_t version, const std::vector<FpmRule> &rules)
{
    FpmPackageHeader header{};
    memcpy(header.Magic, FPM_PACKAGE_MAGIC, sizeof(header.Magic));
    header.Version = version;
    header.Count = static_cast<uint32_t>(rules.size());
    std::vector<uint8_t> bytes(sizeof(header) + rules.size() * sizeof(FpmRule));
    memcpy(bytes.data(), &header, sizeof(header));
    if (!rules.empty()) {
        memcpy(bytes.data() + sizeof(header), rules.data(), rules.size() * sizeof(FpmRule));
    }
    return bytes;
}
