#pragma once
// Reading what one helper run wrote: the prediction record, the feature
// vector, the static-indicator reply and stderr, checked byte for byte
// against the record layouts and the job's expectations. Every check logs its
// message and gives its status; nothing reads past the bytes given.

#include <cstddef>

#include "response/analysis/prediction_records.h"
#include "runtime/base/ntstatus.h"

// Analysis flags of a request and result flags of a response.
inline constexpr ULONG SA_FLAG_PREDICTION = 0x1;        // "FQML"
inline constexpr ULONG SA_FLAG_STATIC_INDICATORS = 0x8; // "SI"
inline constexpr ULONG SA_FLAG_FPM = 0x40;              // "RULES_ENGINE_FPM"

// What the reader needs of the job.
struct JobExpectations {
    const char *Path;
    ULONG Flags;
    bool RulesVersionJob;
    UCHAR ExpectedDigest[PREDICT_DIGEST_LENGTH];
    ULONG64 TargetSize;
    LONG ForcedVerdictClass; // -1: none
    UCHAR ForcedDisposition; // 255: none
};

struct JobOutputs {
    ULONG ResultFlags;
    bool RulesVersionReported;
    ULONG ReportedRulesVersion;
    // Low half the target size's low 32 bits, high half the record's status.
    ULONG64 SizeAndStatus;
    ULONG FeatureLength;
    UCHAR Features[PREDICT_MAX_FEATURE_BYTES];
    UCHAR Digest[PREDICT_DIGEST_LENGTH];
    UCHAR VerdictValue;
    ULONG64 DecisionValue;
    UCHAR SecondClassValue;
    ULONG64 SecondDecisionValue;
    ULONG ModelVersion;
    USHORT SiVersion;
    ULONG SiCount;
    ULONG SiLength;
    UCHAR SiReply[PREDICT_MAX_INDICATOR_REPLY];
    LONG FpmStatus;
    PredictionFpmResult Fpm;
    ULONG StderrLength; // the terminator included; 0 without text
    char Stderr[PREDICT_STDERR_BUFFER];
    bool HasStderr;
};

// Prediction status words of the library and what the sensor makes of them.
NTSTATUS MapPredictionStatus(LONG status);
// Verdict classes 0-6 and their response values.
UCHAR ResponseValueOfClass(LONG verdictClass);
// A decision value as an unsigned 64-bit fraction (value x 2^64, truncated;
// held to the range).
ULONG64 DecisionFraction(float value);

// The record on descriptor 5 (length bytes, as read), checked for the job:
// its length, digest, status, classes, FPM block and the test-sample
// override. Stderr is read first: the library's internal error logs it.
NTSTATUS ReadPredictionOutput(const JobExpectations &job, const void *bytes, size_t length, JobOutputs *out);
// The feature vector; at most PREDICT_MAX_FEATURE_BYTES are kept.
void ReadFeatureOutput(const void *bytes, size_t length, JobOutputs *out);
// The static-indicator reply on descriptor 7.
NTSTATUS ReadStaticIndicatorOutput(const JobExpectations &job, const void *bytes, size_t length, JobOutputs *out);
// Stderr text: at most 8,191 bytes are kept and terminated.
void ReadStderrOutput(const void *bytes, size_t length, JobOutputs *out);

// The tag of a static-indicator index (0-1023; 0 for 83 and up), and of an
// FPM disposition (false: disposition 1, no tag).
ULONG64 StaticIndicatorTagId(ULONG index);
bool DispositionTagId(ULONG disposition, ULONG64 *tag);
