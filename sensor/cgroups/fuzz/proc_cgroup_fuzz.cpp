// /proc/<pid>/cgroup lines. The first byte is the hierarchy asked for (0-15),
// the second the size of the output buffer, the rest the file.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/testing/fuzz_support.h"
#include "sensor/cgroups/cgroup_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    if (size < 2) {
        return 0;
    }
    const int hierarchy = data[0] % 16;
    const size_t bufferSize = static_cast<size_t>(data[1]) + 1;
    const std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    std::vector<char> buffer(bufferSize, 'x');
    errno = 0;
    const int length = ParseProcessCgroupPath(text.c_str(), hierarchy, buffer.data(), buffer.size());
    if (length < 0) {
        QV_FUZZ_CHECK(errno == ESRCH || errno == EINVAL || errno == ENAMETOOLONG);
        return 0;
    }
    // A terminated "." + path that fits, taken from one line of the text.
    QV_FUZZ_CHECK(static_cast<size_t>(length) < buffer.size());
    QV_FUZZ_CHECK(buffer[0] == '.');
    QV_FUZZ_CHECK(strlen(buffer.data()) == static_cast<size_t>(length));
    QV_FUZZ_CHECK(strchr(buffer.data(), '\n') == nullptr);
    QV_FUZZ_CHECK(strstr(text.c_str(), buffer.data() + 1) != nullptr);
    return 0;
}
