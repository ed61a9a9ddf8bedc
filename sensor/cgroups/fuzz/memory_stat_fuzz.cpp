// memory.stat (the inactive file pages of either hierarchy) and
// memory.events.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/testing/fuzz_support.h"
#include "sensor/cgroups/cgroup_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (const char *key : {"inactive_file", "total_inactive_file"}) {
        ULONG64 value = 7;
        const bool found = ParseMemoryStatValue(text.c_str(), key, &value);
        QV_FUZZ_CHECK(found || value == 7);
        QV_FUZZ_CHECK(!found || strstr(text.c_str(), key) != nullptr);
    }
    CgroupMemoryEvents events{1, 1, 1, 1, 1};
    const int got = ParseMemoryEvents(text.c_str(), &events);
    QV_FUZZ_CHECK(got >= -1 && got <= 5);
    // Counters not read are zero.
    const ULONG64 values[] = {events.Low, events.High, events.Max, events.Oom, events.OomKill};
    for (int i = got < 0 ? 0 : got; i < 5; ++i) {
        QV_FUZZ_CHECK(values[i] == 0);
    }
    return 0;
}
