#pragma once
// sarnel-fqpredict: judges one file for the static-analysis actor through the
// prediction layer and writes the records of response/analysis/
// prediction_records.h to the descriptors the sensor gave. It opens nothing
// itself; once its work starts a seccomp filter kills any call that opens a
// file, reaches the network, executes or changes identity.

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>

// PredictionMode bits; 16 and 0 stand alone.
inline constexpr uint32_t PREDICT_MODE_NONE = 0;
inline constexpr uint32_t PREDICT_MODE_FEATURES = 1;
inline constexpr uint32_t PREDICT_MODE_STATIC_INDICATORS = 2;
inline constexpr uint32_t PREDICT_MODE_PREDICT = 4;
inline constexpr uint32_t PREDICT_MODE_FPM = 8;
inline constexpr uint32_t PREDICT_MODE_RULES_ONLY = 16;

inline constexpr int PREDICT_EXIT_FAILURE = 255;
inline constexpr int PREDICT_EXIT_EMPTY_TARGET = 3;
inline constexpr int PREDICT_EXIT_TOO_LARGE = 4;

struct PredictHelperOptions {
    long LogLevel = 2;
    bool NoRoot = false;
    bool Seccomp = true;
    bool Hash = true;
    bool Debug = false;
};

// The options, then the mode from the program's name and the descriptors
// that are open; 0 when the options are wrong or no mode fits.
uint32_t ParsePredictHelperOptions(int argc, char **argv, PredictHelperOptions *options);
int PredictHelperMain(int argc, char **argv);

// The helper's seccomp program: the architecture check (x32 numbers too),
// the calls that open files, execute or change identity killed, then an
// allow-list of what it uses (threads only with CLONE_THREAD); every other
// call kills. 0 when capacity is too small.
inline constexpr size_t PREDICT_FILTER_CAPACITY = 128;
size_t BuildPredictHelperFilter(sock_filter *program, size_t capacity);

// libcrypto's SHA-256, loaded before the filter goes on.
bool LoadCryptoLibrary();
bool ComputeSha256(const uint8_t *bytes, size_t length, uint8_t digest[32]);
void UnloadCryptoLibrary();
