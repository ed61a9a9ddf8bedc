// The first-line parser of /proc/stat over input text, and the busy percent
// between the sample it gives and a few fixed ones.

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/testing/fuzz_support.h"
#include "visibility/host/system_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        qv::fuzzing::QuietTrace();
        return true;
    }();
    (void)quiet;
    const std::string line(reinterpret_cast<const char *>(data), size);
    CPU_TIMES_SAMPLE sample{};
    if (!NT_SUCCESS(ParseProcStatCpuLine(line.c_str(), &sample))) {
        return 0;
    }
    const CPU_TIMES_SAMPLE others[] = {{0, 0, 0}, {1, 1, 1}, {~0ull, ~0ull, ~0ull}, {sample.Idle, 0, sample.User}};
    for (const CPU_TIMES_SAMPLE &other : others) {
        ULONG percent = 0;
        if (NT_SUCCESS(ComputeCpuUsage(other, sample, &percent))) {
            QV_FUZZ_CHECK(percent <= 100);
        }
        if (NT_SUCCESS(ComputeCpuUsage(sample, other, &percent))) {
            QV_FUZZ_CHECK(percent <= 100);
        }
    }
    return 0;
}
