// libFuzzer program of the channel-801 policy reader of qvcontent: any text
// is refused with a message or gives a policy that is written with a
// channel-801 header whose versions move forward, or refused as such.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/testing/fuzz_support.h"
#include "sim/content/fim_policy_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    qvsim::FimPolicySpec spec;
    std::string error;
    if (!qvsim::ParseFimPolicyJson(text, &spec, &error)) {
        QV_FUZZ_CHECK(!error.empty());
        return 0;
    }
    QV_FUZZ_CHECK(spec.FirstVersion < spec.LastVersion);
    // The automata are compiled per rule: a few rules keep each run short.
    if (spec.Rules.size() > 8) {
        return 0;
    }
    std::vector<uint8_t> file;
    if (!qvsim::WriteFimPolicy(spec, &file, &error)) {
        QV_FUZZ_CHECK(!error.empty());
        return 0;
    }
    QV_FUZZ_CHECK(file.size() >= 20);
    uint32_t channel = 0, first = 0, last = 0;
    memcpy(&channel, file.data() + 6, 4);
    memcpy(&first, file.data() + 12, 4);
    memcpy(&last, file.data() + 16, 4);
    QV_FUZZ_CHECK(channel == 801 && first == spec.FirstVersion && last == spec.LastVersion);
    return 0;
}
