// /proc/cgroups. The input's first line is the controller asked for, the
// rest the file.

#include <cerrno>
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
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t newline = input.find('\n');
    const std::string controller = input.substr(0, newline == std::string::npos ? input.size() : newline);
    const std::string text = newline == std::string::npos ? std::string() : input.substr(newline + 1);
    errno = 0;
    const int hierarchy = ParseV1HierarchyId(text.c_str(), controller.c_str());
    if (hierarchy == -1) {
        // A line of hierarchy -1 also answers -1; then errno is left alone.
        QV_FUZZ_CHECK(errno == 0 || errno == ESRCH || errno == ERANGE || errno == ENODATA || errno == ENAMETOOLONG);
        return 0;
    }
    // An answer comes from a line naming the controller.
    QV_FUZZ_CHECK(strstr(text.c_str(), (controller.c_str() + std::string("\t")).c_str()) != nullptr);
    return 0;
}
