// The stand-in prediction layer: small, deterministic rules of our own in
// place of the outside library, so that the helper and the sensor run end to
// end here. Nothing of the sensor depends on these rules; tests use them to
// choose files for each verdict class.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/predict/standin/fpm_package.h"
#include "tools/predict/standin/nrva.h"
#include "tools/predict/standin/standin_model.h"

namespace {

// The loaded rules package (the helper loads at most one per run).
struct LoadedPackage {
    bool Present = false;
    uint32_t Version = 0;
    std::vector<FpmRule> Rules;
};
LoadedPackage g_Package;

void ComputeHistogram(const uint8_t *target, uint64_t size, StandinFeatures *features)
{
    memset(features, 0, sizeof(*features));
    for (uint64_t i = 0; i < size; ++i) {
        ++features->Counts[target[i]];
    }
    features->Length = size;
}

bool RangeHas(const uint8_t *target, uint64_t size, uint64_t offset, const void *bytes, uint64_t length)
{
    return offset <= size && length <= size - offset && memcmp(target + offset, bytes, length) == 0;
}

std::vector<uint16_t> Indicators(const uint8_t *target, uint64_t size)
{
    std::vector<uint16_t> out;
    static const uint8_t elf[] = {0x7F, 'E', 'L', 'F'};
    if (RangeHas(target, size, 0, elf, sizeof(elf))) {
        out.push_back(STANDIN_SI_ELF);
        if (size > 4) {
            if (target[4] == 2) {
                out.push_back(STANDIN_SI_ELF64);
            } else if (target[4] == 1) {
                out.push_back(STANDIN_SI_ELF32);
            }
        }
        if (size >= 20) {
            uint16_t type = 0;
            uint16_t machine = 0;
            memcpy(&type, target + 16, sizeof(type));
            memcpy(&machine, target + 18, sizeof(machine));
            if (machine == 62) {
                out.push_back(STANDIN_SI_X86_64);
            }
            if (type == 2) {
                out.push_back(STANDIN_SI_EXECUTABLE);
            } else if (type == 3) {
                out.push_back(STANDIN_SI_SHARED_OBJECT);
            }
        }
    } else if (RangeHas(target, size, 0, "#!", 2)) {
        out.push_back(STANDIN_SI_SCRIPT);
    }
    if (size > STANDIN_LARGE_FILE) {
        out.push_back(STANDIN_SI_LARGE);
    }
    return out;
}

bool RuleMatches(const FpmRule &rule, const uint8_t *target, uint64_t size, int32_t verdictClass)
{
    switch (rule.Kind) {
    case FPM_RULE_ALWAYS:
        return true;
    case FPM_RULE_CLASS_EQUALS:
        return verdictClass >= 0 && static_cast<uint32_t>(verdictClass) == rule.Operand;
    case FPM_RULE_SIZE_AT_LEAST:
        return size >= rule.Operand;
    case FPM_RULE_HAS_BYTE:
        return rule.Operand <= 0xFF && memchr(target, static_cast<int>(rule.Operand), size) != nullptr;
    default:
        return false;
    }
}

} // namespace

extern "C" {

const uint64_t NRVA_FQ_MAX_BUFFER_LENGTH = STANDIN_MAX_BUFFER_LENGTH;

int nrva_fq(const uint8_t *target, uint64_t size, nrva_fq_result *result, nrva_si_result *indicators)
{
    if (target == nullptr || size == 0 || result == nullptr) {
        return NRVA_INVALID_INPUT;
    }
    auto *features = static_cast<StandinFeatures *>(malloc(sizeof(StandinFeatures)));
    if (features == nullptr) {
        return NRVA_INTERNAL_ERROR;
    }
    ComputeHistogram(target, size, features);
    if (indicators != nullptr) {
        int status = nrva_si(target, size, indicators);
        if (status != NRVA_OK) {
            free(features);
            return status;
        }
    }
    result->features = reinterpret_cast<uint8_t *>(features);
    result->length = sizeof(StandinFeatures);
    return NRVA_OK;
}

uint32_t nrva_fq_version(void) { return STANDIN_FQ_VERSION; }

int nrva_si(const uint8_t *target, uint64_t size, nrva_si_result *indicators)
{
    if (target == nullptr || indicators == nullptr) {
        return NRVA_INVALID_INPUT;
    }
    std::vector<uint16_t> found = Indicators(target, size);
    indicators->indicators = nullptr;
    indicators->count = 0;
    if (!found.empty()) {
        indicators->indicators = static_cast<uint16_t *>(malloc(found.size() * sizeof(uint16_t)));
        if (indicators->indicators == nullptr) {
            return NRVA_INTERNAL_ERROR;
        }
        memcpy(indicators->indicators, found.data(), found.size() * sizeof(uint16_t));
        indicators->count = static_cast<uint32_t>(found.size());
    }
    return NRVA_OK;
}

uint32_t nrva_si_version(void) { return STANDIN_SI_VERSION; }

int nrva_predict(const uint8_t *featureBytes, uint64_t length, void *verdict, void *pup)
{
    if (featureBytes == nullptr || verdict == nullptr || pup == nullptr) {
        return NRVA_INVALID_INPUT;
    }
    if (length != sizeof(StandinFeatures)) {
        return NRVA_BAD_BUFFER_SIZE;
    }
    StandinFeatures features;
    memcpy(&features, featureBytes, sizeof(features));
    StandinVerdict outcome{};
    int status = StandinClassify(features, &outcome);
    if (status == NRVA_INTERNAL_ERROR) {
        fprintf(stderr, "nrva: internal error: model table unavailable\n");
    }
    if (status != NRVA_OK) {
        return status;
    }
    StandinResultBlock block{};
    block.Class = outcome.VerdictClass;
    block.Value = outcome.VerdictValue;
    memcpy(verdict, &block, sizeof(block));
    block.Class = outcome.PupClass;
    block.Value = outcome.PupValue;
    memcpy(pup, &block, sizeof(block));
    return NRVA_OK;
}

uint32_t nrva_predict_version(void) { return STANDIN_MODEL_VERSION; }

int nrva_fpm_load_rules_package(const uint8_t *rules, uint64_t size, uint32_t *version)
{
    if (version == nullptr || (rules == nullptr && size != 0)) {
        return NRVA_INVALID_INPUT;
    }
    FpmPackageHeader header;
    if (size < sizeof(header)) {
        return NRVA_CORRUPT_DATA;
    }
    memcpy(&header, rules, sizeof(header));
    if (memcmp(header.Magic, FPM_PACKAGE_MAGIC, sizeof(header.Magic)) != 0 || header.Count > FPM_MAX_RULES ||
        size - sizeof(header) != static_cast<uint64_t>(header.Count) * sizeof(FpmRule)) {
        return NRVA_CORRUPT_DATA;
    }
    std::vector<FpmRule> loaded(header.Count);
    for (uint32_t i = 0; i < header.Count; ++i) {
        memcpy(&loaded[i], rules + sizeof(header) + static_cast<uint64_t>(i) * sizeof(FpmRule), sizeof(FpmRule));
        if (loaded[i].Stage > FPM_STAGE_STAGING || loaded[i].Kind > FPM_RULE_HAS_BYTE) {
            return NRVA_CORRUPT_DATA;
        }
    }
    g_Package.Rules = std::move(loaded);
    g_Package.Version = header.Version;
    g_Package.Present = true;
    *version = header.Version;
    return NRVA_OK;
}

int nrva_fpm_evaluate_rules(const uint8_t *target, uint64_t size, const nrva_fq_result *features, const void *verdict,
                            uint32_t reserved, void *out)
{
    (void)features;
    (void)reserved;
    if (!g_Package.Present) {
        return NRVA_INVALID_INPUT;
    }
    if ((target == nullptr && size != 0) || verdict == nullptr || out == nullptr) {
        return NRVA_INVALID_INPUT;
    }
    StandinResultBlock block;
    memcpy(&block, verdict, sizeof(block));
    uint32_t result[5] = {g_Package.Version, 0xFFFFFFFF, FPM_NO_MATCH_DISPOSITION, 0xFFFFFFFF,
                          FPM_NO_MATCH_DISPOSITION};
    bool found[2] = {false, false};
    for (uint32_t i = 0; i < g_Package.Rules.size(); ++i) {
        const FpmRule &rule = g_Package.Rules[i];
        if (found[rule.Stage] || !RuleMatches(rule, target, size, block.Class)) {
            continue;
        }
        found[rule.Stage] = true;
        result[1 + 2 * rule.Stage] = i;
        result[2 + 2 * rule.Stage] = rule.Disposition;
    }
    memcpy(out, result, sizeof(result));
    return NRVA_OK;
}

int nrva_fpm_loaded_rules_version(uint32_t *version)
{
    if (version == nullptr || !g_Package.Present) {
        return NRVA_INVALID_INPUT;
    }
    *version = g_Package.Version;
    return NRVA_OK;
}

void nrva_si_free(nrva_si_result *indicators)
{
    if (indicators != nullptr) {
        free(indicators->indicators);
        indicators->indicators = nullptr;
        indicators->count = 0;
    }
}

void nrva_fq_free(nrva_fq_result *result)
{
    if (result != nullptr) {
        free(result->features);
        result->features = nullptr;
        result->length = 0;
    }
}
}
