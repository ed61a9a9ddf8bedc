#pragma once
// Facts of the host's cgroup v1 memory hierarchy that tests of limits need.
// Newer kernels accept a write to a v1 cgroup's memory.soft_limit_in_bytes
// and keep nothing (the file reads back as unlimited), so a test can only
// expect the value it set where the kernel still keeps it.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::testing {

// The v1 memory hierarchy's mount point, or empty when there is none.
inline std::filesystem::path CgroupV1MemoryMount()
{
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string source, target, type, options;
        fields >> source >> target >> type >> options;
        if (type == "cgroup" && ("," + options + ",").find(",memory,") != std::string::npos) {
            return target;
        }
    }
    return {};
}

// Whether a soft limit written to a v1 memory cgroup reads back as written,
// tried once on a scratch cgroup of the hierarchy's root (needs root).
inline bool CgroupV1KeepsMemorySoftLimit()
{
    static const bool kept = [] {
        const std::filesystem::path mount = CgroupV1MemoryMount();
        if (mount.empty()) {
            return false;
        }
        const std::filesystem::path scratch = mount / ("qvtest-soft-limit-" + std::to_string(getpid()));
        std::error_code error;
        std::filesystem::create_directory(scratch, error);
        if (error) {
            return false;
        }
        {
            std::ofstream(scratch / "memory.soft_limit_in_bytes") << "1048576";
        }
        std::string value;
        std::ifstream(scratch / "memory.soft_limit_in_bytes") >> value;
        rmdir(scratch.c_str());
        return value == "1048576";
    }();
    return kept;
}

} // namespace qv::testing
