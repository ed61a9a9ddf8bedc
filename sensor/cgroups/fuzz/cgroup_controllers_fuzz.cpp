// cgroup.controllers. The input's first line is the controller asked for,
// the rest the file; the answer is checked against a plain word split.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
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
    const bool found = ControllerListHas(text.c_str(), controller.c_str());
    // Words are separated by blanks and line ends only.
    bool expected = false;
    const std::string terminated(text.c_str());
    for (size_t at = 0; at < terminated.size();) {
        const size_t start = terminated.find_first_not_of(" \n", at);
        if (start == std::string::npos) {
            break;
        }
        const size_t end = std::min(terminated.find_first_of(" \n", start), terminated.size());
        if (terminated.compare(start, end - start, controller.c_str()) == 0) {
            expected = true;
        }
        at = end;
    }
    QV_FUZZ_CHECK(found == expected);
    return 0;
}
