// /proc/<pid>/stat: the parent field after a command name that may hold
// blanks and parentheses.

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
    pid_t parent = -12345;
    const bool found = ParseStatParent(text.c_str(), &parent);
    // Without an answer the output is left alone.
    QV_FUZZ_CHECK(found || parent == -12345);
    QV_FUZZ_CHECK(!found || strrchr(text.c_str(), ')') != nullptr);
    return 0;
}
