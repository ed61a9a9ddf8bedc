#pragma once
// The records the sensor and the prediction helper exchange on numbered
// descriptors. Both programs include this header; each output is written once,
// completely, and its descriptor closes when the helper exits. All integers
// are little-endian (the only build is x86-64).

#include <cstddef>
#include <cstdint>

// Descriptors as the helper sees them.
inline constexpr int PREDICT_FD_TARGET = 0;
inline constexpr int PREDICT_FD_STDERR = 2;
inline constexpr int PREDICT_FD_TRACE_LOG = 3;
inline constexpr int PREDICT_FD_RULES = 4;
inline constexpr int PREDICT_FD_PREDICTION = 5;
inline constexpr int PREDICT_FD_FEATURES = 6;
inline constexpr int PREDICT_FD_STATIC_INDICATORS = 7;
inline constexpr int PREDICT_FD_COUNT = 8;

inline constexpr size_t PREDICT_DIGEST_LENGTH = 32;
// Largest feature vector and static-indicator reply the sensor reads, and its
// stderr buffer (one byte of it is the terminator).
inline constexpr size_t PREDICT_MAX_FEATURE_BYTES = 65536;
inline constexpr size_t PREDICT_MAX_INDICATOR_REPLY = 65536;
inline constexpr size_t PREDICT_STDERR_BUFFER = 8192;

// Prediction status of a rules-version record.
inline constexpr int32_t PREDICT_STATUS_RULES_VERSION = -1;
// FPM status values.
inline constexpr int32_t PREDICT_FPM_EVALUATED = 0;
inline constexpr int32_t PREDICT_FPM_NOT_EVALUATED = -1;
inline constexpr int32_t PREDICT_FPM_NOT_ELIGIBLE = -2;
inline constexpr int32_t PREDICT_FPM_RULES_VERSION = -3;
inline constexpr uint32_t PREDICT_NO_RULE = 0xFFFFFFFF;

// Verdict classes run 0 to 6; FPM is asked for only from 3 up.
inline constexpr int32_t PREDICT_MAX_CLASS = 6;
inline constexpr int32_t PREDICT_MIN_FPM_CLASS = 3;
// Production dispositions the sensor knows.
inline constexpr uint32_t PREDICT_MAX_DISPOSITION = 8;

// One result block of the prediction library: 16 opaque bytes, then the class
// and its decision value.
struct PredictionResultBlock {
    uint8_t Opaque[16];
    int32_t Class;
    float Value;
};
static_assert(sizeof(PredictionResultBlock) == 24);

// What the rules evaluation fills at offset 96 of the record.
struct PredictionFpmResult {
    uint32_t RulesVersion;
    uint32_t ProductionRuleIndex;
    uint32_t ProductionDisposition;
    uint32_t StagingRuleIndex;
    uint32_t StagingDisposition;
};
static_assert(sizeof(PredictionFpmResult) == 20);

// Descriptor 5: exactly 120 bytes, zero where not set.
struct PredictionRecord {
    int32_t Status;
    uint32_t Reserved0;
    PredictionResultBlock Verdict;
    PredictionResultBlock Pup;
    uint32_t ModelVersion;
    uint8_t Sha256[PREDICT_DIGEST_LENGTH];
    int32_t FpmStatus;
    PredictionFpmResult Fpm;
    uint32_t Reserved1;
};
static_assert(sizeof(PredictionRecord) == 120);
static_assert(offsetof(PredictionRecord, Status) == 0);
static_assert(offsetof(PredictionRecord, Verdict) == 8);
static_assert(offsetof(PredictionRecord, Verdict) + offsetof(PredictionResultBlock, Class) == 24);
static_assert(offsetof(PredictionRecord, Verdict) + offsetof(PredictionResultBlock, Value) == 28);
static_assert(offsetof(PredictionRecord, Pup) == 32);
static_assert(offsetof(PredictionRecord, Pup) + offsetof(PredictionResultBlock, Class) == 48);
static_assert(offsetof(PredictionRecord, Pup) + offsetof(PredictionResultBlock, Value) == 52);
static_assert(offsetof(PredictionRecord, ModelVersion) == 56);
static_assert(offsetof(PredictionRecord, Sha256) == 60);
static_assert(offsetof(PredictionRecord, FpmStatus) == 92);
static_assert(offsetof(PredictionRecord, Fpm) == 96);
static_assert(offsetof(PredictionRecord, Fpm) + offsetof(PredictionFpmResult, ProductionRuleIndex) == 100);
static_assert(offsetof(PredictionRecord, Fpm) + offsetof(PredictionFpmResult, ProductionDisposition) == 104);
static_assert(offsetof(PredictionRecord, Fpm) + offsetof(PredictionFpmResult, StagingRuleIndex) == 108);
static_assert(offsetof(PredictionRecord, Fpm) + offsetof(PredictionFpmResult, StagingDisposition) == 112);
static_assert(offsetof(PredictionRecord, Reserved1) == 116);

// Descriptor 7: this header, then Count 16-bit indicators; the whole reply is
// exactly 48 + 2 x Count bytes.
struct StaticIndicatorsHeader {
    uint32_t Status;
    uint32_t Version;
    uint32_t Count;
    uint32_t Reserved;
    uint8_t Sha256[PREDICT_DIGEST_LENGTH];
};
static_assert(sizeof(StaticIndicatorsHeader) == 48);
static_assert(offsetof(StaticIndicatorsHeader, Status) == 0);
static_assert(offsetof(StaticIndicatorsHeader, Version) == 4);
static_assert(offsetof(StaticIndicatorsHeader, Count) == 8);
static_assert(offsetof(StaticIndicatorsHeader, Reserved) == 12);
static_assert(offsetof(StaticIndicatorsHeader, Sha256) == 16);

// An indicator: bits 10-15 the group, bits 0-9 the index.
inline constexpr unsigned StaticIndicatorGroup(uint16_t indicator) { return indicator >> 10; }
inline constexpr unsigned StaticIndicatorIndex(uint16_t indicator) { return indicator & 0x3FFu; }
inline constexpr uint16_t MakeStaticIndicator(unsigned group, unsigned index)
{
    return static_cast<uint16_t>((group << 10) | (index & 0x3FFu));
}
