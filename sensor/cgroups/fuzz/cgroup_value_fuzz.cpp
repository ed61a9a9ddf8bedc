// The value files of the memory and cpu controllers (memory.max,
// memory.limit_in_bytes, memory.current, ...) and cpu.stat.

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
    ULONG64 value = 7;
    const bool parsed = ParseCgroupValue(text.c_str(), &value);
    QV_FUZZ_CHECK(parsed || value == 7);
    QV_FUZZ_CHECK(!parsed || strncmp(text.c_str(), "max", 3) != 0 || value == ~0ull);
    ULONG64 nanoseconds = 7;
    const bool usage = ParseCpuStatUsage(text.c_str(), &nanoseconds);
    QV_FUZZ_CHECK(usage || nanoseconds == 7);
    return 0;
}
