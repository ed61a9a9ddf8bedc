// libFuzzer program of the behaviour records from outside: the shell
// reconstructor's configuration and the process and session composition
// enhancers' records. Byte 0 picks the record; the rest is the record, whose
// reference slot (offset 6) holds an offset into the record and is turned
// into an address there, then checked against the record's own bounds. A
// taken process-enhancer record has its pairs read as the enhancer reads
// them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "detect/behaviour/composition_enhancers.h"
#include "detect/behaviour/shell_reconstructor.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        qv::fuzzing::QuietTrace();
        return true;
    }();
    (void)quiet;
    if (size < 1) {
        return 0;
    }
    std::vector<uint8_t> record(data + 1, data + size);
    const UCHAR *base = record.data();
    // The slot's offset becomes an address inside (or just past) the record.
    if (record.size() >= 14) {
        uint64_t offset = 0;
        memcpy(&offset, record.data() + 6, sizeof(offset));
        const uintptr_t address = reinterpret_cast<uintptr_t>(base) + offset % (record.size() + 8);
        memcpy(record.data() + 6, &address, sizeof(address));
    }
    switch (data[0] % 3) {
    case 0: {
        USHORT queryId = 0;
        (void)ParseShellReconstructorConfig(record.data(), record.size(), &queryId, base, record.size());
        break;
    }
    case 1: {
        PROCESS_ENHANCER_CONFIG parsed{};
        if (NT_SUCCESS(ParseProcessEnhancerConfig(record.data(), record.size(), &parsed, base, record.size()))) {
            QV_FUZZ_CHECK(parsed.Count <= PROCESS_ENHANCER_MAX_PAIRS);
            ULONG templates = 0;
            for (ULONG i = 0; i < parsed.Count; ++i) {
                PROCESS_ENHANCER_PAIR pair;
                memcpy(&pair, parsed.Pairs + i, sizeof(pair));
                if (RouteProcessOutput(pair.OutputFieldId, 0) == CompositionOutput::TemplateText) {
                    ++templates;
                }
            }
            QV_FUZZ_CHECK(templates <= parsed.Count);
        }
        break;
    }
    default: {
        SESSION_ENHANCER_CONFIG parsed{};
        if (NT_SUCCESS(ParseSessionEnhancerConfig(record.data(), record.size(), &parsed))) {
            QV_FUZZ_CHECK(parsed.Version == SESSION_ENHANCER_CONFIG_VERSION);
        }
        break;
    }
    }
    return 0;
}
