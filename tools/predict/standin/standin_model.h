#pragma once
// The stand-in layer's rules, shared with the tests that choose files for
// each outcome. Features are a byte histogram and the length; the verdict
// class is the sum of the target's bytes modulo 7, the second class its length
// modulo 7. A target made only of bytes 0xE2 makes the model fail with its
// internal error (explained on stderr).

#include <cstdint>

#include "tools/predict/standin/nrva.h"

inline constexpr uint32_t STANDIN_FQ_VERSION = 3;
inline constexpr uint32_t STANDIN_SI_VERSION = 0x10002;
inline constexpr uint32_t STANDIN_MODEL_VERSION = 7;
inline constexpr uint64_t STANDIN_MAX_BUFFER_LENGTH = 32ull << 20;
inline constexpr uint64_t STANDIN_LARGE_FILE = 1ull << 20;
inline constexpr uint8_t STANDIN_FAILING_BYTE = 0xE2;

// Static indicators of group 0.
inline constexpr uint16_t STANDIN_SI_ELF = 1;
inline constexpr uint16_t STANDIN_SI_ELF64 = 2;
inline constexpr uint16_t STANDIN_SI_ELF32 = 3;
inline constexpr uint16_t STANDIN_SI_X86_64 = 4;
inline constexpr uint16_t STANDIN_SI_EXECUTABLE = 5;
inline constexpr uint16_t STANDIN_SI_SHARED_OBJECT = 6;
inline constexpr uint16_t STANDIN_SI_SCRIPT = 7;
inline constexpr uint16_t STANDIN_SI_LARGE = 8;

struct StandinFeatures {
    uint32_t Counts[256];
    uint64_t Length;
};
static_assert(sizeof(StandinFeatures) == 1032);

struct StandinResultBlock {
    uint8_t Opaque[16];
    int32_t Class;
    float Value;
};
static_assert(sizeof(StandinResultBlock) == 24);

struct StandinVerdict {
    int32_t VerdictClass;
    float VerdictValue;
    int32_t PupClass;
    float PupValue;
};

inline int StandinClassify(const StandinFeatures &features, StandinVerdict *out)
{
    uint64_t total = 0;
    uint64_t sum = 0;
    for (uint32_t b = 0; b < 256; ++b) {
        total += features.Counts[b];
        sum += static_cast<uint64_t>(b) * features.Counts[b];
    }
    if (total != features.Length) {
        return NRVA_INVALID_INPUT;
    }
    if (total != 0 && features.Counts[STANDIN_FAILING_BYTE] == total) {
        return NRVA_INTERNAL_ERROR;
    }
    out->VerdictClass = static_cast<int32_t>(sum % 7);
    out->VerdictValue = static_cast<float>(out->VerdictClass + 1) / 8.0f;
    out->PupClass = static_cast<int32_t>(total % 7);
    out->PupValue = 0.25f;
    return NRVA_OK;
}
