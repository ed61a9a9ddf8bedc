#pragma once
// The calls of the prediction library libsarnelfqp.so.3 that the helper
// makes. The library outside this system has these signatures and statuses;
// the layer in this folder takes its place here (README.md).

#include <cstdint>

extern "C" {

// Statuses the helper and the sensor tell apart.
inline constexpr int NRVA_OK = 0;
inline constexpr int NRVA_INVALID_INPUT = 1;
inline constexpr int NRVA_INTERNAL_ERROR = 2;
inline constexpr int NRVA_BAD_BUFFER_SIZE = 7;
inline constexpr int NRVA_CORRUPT_DATA = 8;

struct nrva_fq_result {
    uint8_t *features;
    uint64_t length;
};

struct nrva_si_result {
    uint16_t *indicators;
    uint32_t count;
};

// The largest target accepted, in bytes.
extern const uint64_t NRVA_FQ_MAX_BUFFER_LENGTH;

int nrva_fq(const uint8_t *target, uint64_t size, nrva_fq_result *result, nrva_si_result *indicators);
uint32_t nrva_fq_version(void);
int nrva_si(const uint8_t *target, uint64_t size, nrva_si_result *indicators);
uint32_t nrva_si_version(void);
// Fills the verdict and the second-class blocks (24 bytes each).
int nrva_predict(const uint8_t *features, uint64_t length, void *verdict, void *pup);
uint32_t nrva_predict_version(void);
int nrva_fpm_load_rules_package(const uint8_t *rules, uint64_t size, uint32_t *version);
// Writes the processed version and the four rule results (20 bytes) to out.
int nrva_fpm_evaluate_rules(const uint8_t *target, uint64_t size, const nrva_fq_result *features, const void *verdict,
                            uint32_t reserved, void *out);
int nrva_fpm_loaded_rules_version(uint32_t *version);
void nrva_si_free(nrva_si_result *indicators);
void nrva_fq_free(nrva_fq_result *result);
}
