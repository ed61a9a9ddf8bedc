#pragma once
// A test child that execs a program is released when its close-on-exec pipe
// closes, once the new image's memory is in place; its argument and
// environment areas are laid out a moment later, and until then its process
// folder shows an empty command line and environment.

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace qv::testing {

// Waits (up to ten seconds) until the child's command line reads non-empty,
// or its process folder is gone.
inline void WaitForCommandLine(pid_t pid)
{
    const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    for (int tries = 0; pid > 0 && tries < 10000; ++tries) {
        std::ifstream file(cmdline, std::ios::binary);
        if (!file || file.peek() != std::ifstream::traits_type::eof()) {
            return;
        }
        usleep(1000);
    }
}

} // namespace qv::testing
