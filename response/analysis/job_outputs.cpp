// The readers of a helper run's outputs.

#define QV_TRACE_FACILITY 13

#include "response/analysis/job_outputs.h"

#include <cmath>
#include <cstring>

#include "runtime/base/trace.h"

namespace {

constexpr NTSTATUS STATUS_SA_OUTPUT_MISSING = STATUS_NO_DATA_DETECTED;

// Verdict class → response value.
constexpr UCHAR kClassValues[PREDICT_MAX_CLASS + 1] = {0, 5, 6, 4, 1, 2, 3};

bool ClassInRange(int32_t value) { return value >= 0 && value <= PREDICT_MAX_CLASS; }

NTSTATUS CheckPredictionRecord(const JobExpectations &job, const PredictionRecord &record, JobOutputs *out)
{
    memcpy(out->Digest, record.Sha256, sizeof(out->Digest));
    if (memcmp(record.Sha256, job.ExpectedDigest, sizeof(record.Sha256)) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Target digest from servlet doesn't match cached: %s", job.Path);
        return STATUS_DIGEST_MISMATCH;
    }
    if (record.Status != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "NRVA scan prediction failed: %d: %s", record.Status, job.Path);
        if (record.Status == 2) {
            QV_TRACE(TRACE_LEVEL_ERROR, "NRVA internal error: %s", out->HasStderr ? out->Stderr : "");
        }
        return MapPredictionStatus(record.Status);
    }
    if (!ClassInRange(record.Verdict.Class)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "NRVA confidence returned unknown value: %u",
                 static_cast<unsigned>(record.Verdict.Class));
        return STATUS_UNSUCCESSFUL;
    }
    if (!ClassInRange(record.Pup.Class)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "NRVA confidence returned unknown value: %u",
                 static_cast<unsigned>(record.Pup.Class));
        return STATUS_UNSUCCESSFUL;
    }
    out->VerdictValue = ResponseValueOfClass(record.Verdict.Class);
    out->DecisionValue = DecisionFraction(record.Verdict.Value);
    out->SecondClassValue = ResponseValueOfClass(record.Pup.Class);
    out->SecondDecisionValue = DecisionFraction(record.Pup.Value);
    out->ModelVersion = record.ModelVersion;
    out->ResultFlags |= SA_FLAG_PREDICTION;
    if (job.ForcedVerdictClass >= 0) {
        out->VerdictValue = ResponseValueOfClass(job.ForcedVerdictClass);
    }
    if ((job.Flags & SA_FLAG_FPM) != 0) {
        out->FpmStatus = record.FpmStatus;
        out->Fpm = record.Fpm;
        if (record.FpmStatus != PREDICT_FPM_EVALUATED && record.FpmStatus != PREDICT_FPM_NOT_ELIGIBLE) {
            QV_TRACE(TRACE_LEVEL_WARNING, "FPM rule evaluation failed: %d", record.FpmStatus);
        } else {
            out->ResultFlags |= SA_FLAG_FPM;
            if (job.ForcedDisposition != 255) {
                if (out->Fpm.RulesVersion == PREDICT_NO_RULE) {
                    out->Fpm.RulesVersion = 0;
                }
                out->Fpm.ProductionRuleIndex = 0;
                out->Fpm.ProductionDisposition = job.ForcedDisposition;
            }
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS MapPredictionStatus(LONG status)
{
    switch (status) {
    case 0:
        return STATUS_SUCCESS;
    case 1:
        return STATUS_INVALID_PARAMETER;
    case 2:
        return STATUS_INTERNAL_ERROR;
    case 7:
        return STATUS_INVALID_BUFFER_SIZE;
    case 8:
        return STATUS_CRC_ERROR;
    case 9:
        return STATUS_INVALID_LOCAL_PORT;
    case 10:
        return STATUS_INTEGER_OVERFLOW;
    case 11:
        return STATUS_PREDICTION_MODEL_FAILURE;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

UCHAR ResponseValueOfClass(LONG verdictClass) { return ClassInRange(verdictClass) ? kClassValues[verdictClass] : 0; }

ULONG64 DecisionFraction(float value)
{
    // Outside [0, 1) the product does not fit: hold it to the range.
    if (!(value > 0.0f)) {
        return 0;
    }
    if (value >= 1.0f) {
        return ~0ull;
    }
    return static_cast<ULONG64>(std::ldexp(static_cast<double>(value), 64));
}

NTSTATUS ReadPredictionOutput(const JobExpectations &job, const void *bytes, size_t length, JobOutputs *out)
{
    if (length == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No output data from job: %s", job.Path);
        return STATUS_SA_OUTPUT_MISSING;
    }
    if (length != sizeof(PredictionRecord)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SA job for %s produced %zu bytes, expected %zu", job.Path, length,
                 sizeof(PredictionRecord));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    PredictionRecord record;
    memcpy(&record, bytes, sizeof(record));
    out->SizeAndStatus = (static_cast<ULONG64>(static_cast<uint32_t>(record.Status)) << 32) |
                         static_cast<uint32_t>(job.TargetSize);
    if (job.RulesVersionJob) {
        if (record.FpmStatus == PREDICT_FPM_RULES_VERSION) {
            out->RulesVersionReported = true;
            out->ReportedRulesVersion = record.Fpm.RulesVersion;
        }
        return STATUS_SUCCESS;
    }
    if ((job.Flags & SA_FLAG_PREDICTION) != 0) {
        return CheckPredictionRecord(job, record, out);
    }
    return STATUS_SUCCESS;
}

void ReadFeatureOutput(const void *bytes, size_t length, JobOutputs *out)
{
    out->FeatureLength = static_cast<ULONG>(length < sizeof(out->Features) ? length : sizeof(out->Features));
    if (out->FeatureLength != 0) {
        memcpy(out->Features, bytes, out->FeatureLength);
    }
}

NTSTATUS ReadStaticIndicatorOutput(const JobExpectations &job, const void *bytes, size_t length, JobOutputs *out)
{
    StaticIndicatorsHeader header;
    if (length < sizeof(header)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Incomplete SI info from job: %s", job.Path);
        return STATUS_SA_OUTPUT_MISSING;
    }
    memcpy(&header, bytes, sizeof(header));
    if (header.Status != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SI query status from job: %s, failed with status:%u", job.Path, header.Status);
        return STATUS_UNSUCCESSFUL;
    }
    // Offsets 8-15 are one 64-bit count.
    ULONG64 count = static_cast<ULONG64>(header.Count) | (static_cast<ULONG64>(header.Reserved) << 32);
    if (length > sizeof(out->SiReply) || count > (length - sizeof(header)) / 2 ||
        length != sizeof(header) + 2 * count) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SI data is incomplete: %s", job.Path);
        return STATUS_UNSUCCESSFUL;
    }
    memcpy(out->SiReply, bytes, length);
    out->SiLength = static_cast<ULONG>(length);
    out->SiVersion = static_cast<USHORT>(header.Version & 0xFFFF);
    out->SiCount = static_cast<ULONG>(count);
    if (count != 0) {
        out->ResultFlags |= SA_FLAG_STATIC_INDICATORS;
    }
    return STATUS_SUCCESS;
}

void ReadStderrOutput(const void *bytes, size_t length, JobOutputs *out)
{
    size_t kept = length < sizeof(out->Stderr) - 1 ? length : sizeof(out->Stderr) - 1;
    if (kept != 0) {
        memcpy(out->Stderr, bytes, kept);
    }
    out->Stderr[kept] = 0;
    out->HasStderr = kept != 0;
    out->StderrLength = kept != 0 ? static_cast<ULONG>(kept + 1) : 0;
    if (out->HasStderr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "stderr reported: %s", out->Stderr);
    }
}

ULONG64 StaticIndicatorTagId(ULONG index)
{
    struct Range {
        ULONG First;
        ULONG Last;
        ULONG64 FirstTag;
    };
    static constexpr Range kRanges[] = {
        {0, 0, 0x44000006A4},   {1, 16, 0x44000006F0},  {17, 27, 0x4C00000718}, {28, 28, 0x4C0000074F},
        {29, 32, 0x4C00000746}, {33, 33, 0x4C0000077E}, {34, 35, 0x440000079C}, {36, 68, 0x440000079F},
        {69, 71, 0x4C00000848}, {72, 75, 0x440000084B}, {76, 81, 0x4D00000952}, {82, 82, 0x4400000958},
    };
    for (const Range &range : kRanges) {
        if (index >= range.First && index <= range.Last) {
            return range.FirstTag + (index - range.First);
        }
    }
    return 0;
}

bool DispositionTagId(ULONG disposition, ULONG64 *tag)
{
    static constexpr ULONG64 kTags[PREDICT_MAX_DISPOSITION + 1] = {
        0x00000A0000000590, 0,
        0x00000A0000000580, 0x0000C10000000587,
        0x0000C10000000586, 0x00000A0000000582,
        0x00000A0000000583, 0x00000A0000000584,
        0x00000A0000000585,
    };
    if (disposition == 1) {
        return false;
    }
    if (disposition > PREDICT_MAX_DISPOSITION) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unknown FPM result: 0x%x", disposition);
        disposition = 0;
    }
    *tag = kTags[disposition];
    return true;
}
