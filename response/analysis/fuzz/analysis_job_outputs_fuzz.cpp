// libFuzzer program of the readers of a helper run's outputs. The first byte
// chooses the job's flags, override and expected digest; the rest is cut in three: the
// prediction output, the static-indicator reply and stderr.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "response/analysis/job_outputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    JobExpectations job{};
    job.Path = "/fuzz/target";
    job.Flags = ((data[0] & 1) ? SA_FLAG_PREDICTION : 0) | ((data[0] & 2) ? SA_FLAG_STATIC_INDICATORS : 0) |
                ((data[0] & 4) ? SA_FLAG_FPM : 0);
    job.RulesVersionJob = (data[0] & 8) != 0;
    job.ForcedVerdictClass = (data[0] & 0x10) ? 5 : -1;
    job.ForcedDisposition = (data[0] & 0x20) ? 1 : 255;
    job.TargetSize = size;
    const size_t split1 = 1 + (data[1] % (size - 1));
    const size_t split2 = split1 + (size > split1 ? data[2] % (size - split1 + 1) : 0);
    // 0x40: the job expects the digest the record holds, so the checks past
    // the digest are reached.
    if ((data[0] & 0x40) != 0 && split1 >= 3 + offsetof(PredictionRecord, Sha256) + PREDICT_DIGEST_LENGTH) {
        memcpy(job.ExpectedDigest, data + 3 + offsetof(PredictionRecord, Sha256), PREDICT_DIGEST_LENGTH);
    }
    auto out = std::make_unique<JobOutputs>();
    memset(out.get(), 0, sizeof(*out));
    ReadStderrOutput(data + split2, size - split2, out.get());
    ReadFeatureOutput(data + split2, size - split2, out.get());
    // The record alone: it may be exactly 120 bytes long.
    ReadPredictionOutput(job, data + 3, split1 > 3 ? split1 - 3 : 0, out.get());
    ReadStaticIndicatorOutput(job, data + split1, split2 - split1, out.get());
    if (out->HasStderr && out->Stderr[out->StderrLength - 1] != 0) {
        __builtin_trap();
    }
    for (ULONG i = 0; i < out->SiCount; ++i) {
        uint16_t indicator;
        memcpy(&indicator, out->SiReply + sizeof(StaticIndicatorsHeader) + 2 * i, sizeof(indicator));
        (void)StaticIndicatorTagId(StaticIndicatorIndex(indicator));
    }
    ULONG64 tag = 0;
    (void)DispositionTagId(out->Fpm.ProductionDisposition, &tag);
    return 0;
}
