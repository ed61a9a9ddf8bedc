// libFuzzer program of the Sigma reader and compiler of qvcontent: any text
// is a YAML error with its file and line, or gives rules and refusals with
// a reason; every compiled rule has its bit in exactly one entry, and every
// channel's matcher file passes the sensor's list validation.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "runtime/testing/fuzz_support.h"
#include "sim/content/sigma_compiler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Long texts only make longer compiles, not other paths.
    if (size > 8192) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char *>(data), size);
    qvsim::SigmaOptions options;
    options.StateBudget = 2000;
    options.ProductLimit = 20000;
    options.TrialLimit = 20000;
    options.NfaLimit = 2000;
    options.FieldStateLimit = 5000;
    qvsim::SigmaOutput output;
    std::string error;
    if (!qvsim::CompileSigma({{"f.yml", text}}, options, &output, &error)) {
        QV_FUZZ_CHECK(error.rfind("f.yml:", 0) == 0);
        return 0;
    }
    for (const qvsim::SigmaRefusal &refusal : output.Refusals) {
        QV_FUZZ_CHECK(!refusal.Reason.empty() && refusal.File == "f.yml");
    }
    std::set<uint32_t> patterns;
    for (const auto &[channel, entries] : output.Entries) {
        for (const qvsim::SigmaEntry &entry : entries) {
            QV_FUZZ_CHECK(!entry.Patterns.empty() && entry.Patterns.size() <= 64);
            for (uint32_t pattern : entry.Patterns) {
                QV_FUZZ_CHECK(patterns.insert(pattern).second);
            }
        }
        std::vector<uint8_t> file;
        QV_FUZZ_CHECK(qvsim::WriteSigmaMatcherFile(entries, channel, 0, 1, &file, &error));
    }
    QV_FUZZ_CHECK(patterns.size() == output.Rules.size());
    for (size_t i = 0; i < output.Rules.size(); ++i) {
        QV_FUZZ_CHECK(output.Rules[i].Pattern == qvsim::SigmaFirstPatternId + i);
    }
    (void)qvsim::SigmaRulesJson(output.Rules);
    (void)qvsim::SigmaRefusedJson(output.Refusals);
    return 0;
}
