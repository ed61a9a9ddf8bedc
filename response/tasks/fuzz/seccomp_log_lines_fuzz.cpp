// Kernel and audit log text as FindSeccompViolations reads it. The input's
// first line is the pattern, the rest the log; the kept lines are checked
// against a plain line split.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "response/tasks/seccomp_filter.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t newline = input.find('\n');
    const std::string pattern(input.substr(0, newline == std::string::npos ? input.size() : newline).c_str());
    const std::string text = newline == std::string::npos ? std::string() : input.substr(newline + 1);
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    const size_t kept = KeepSeccompViolationLines(buffer.data(), text.size(), pattern.c_str());
    QV_FUZZ_CHECK(kept <= text.size());
    QV_FUZZ_CHECK(buffer[kept] == '\0');
    std::string expected;
    for (size_t at = 0; at <= text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find('\0') == std::string::npos && line.find(pattern) != std::string::npos &&
            line.find(" sig=31 ") != std::string::npos && line.find(" syscall=") != std::string::npos) {
            expected += line;
            if (end != std::string::npos) {
                expected += '\n';
            }
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    QV_FUZZ_CHECK(std::string(buffer.data(), kept) == expected);
    return 0;
}
