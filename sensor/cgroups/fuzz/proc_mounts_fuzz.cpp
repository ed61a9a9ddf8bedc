// /proc/mounts. The first byte picks the search (the unified hierarchy, or
// a v1 hierarchy of one of the controllers), the rest is the file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/testing/fuzz_support.h"
#include "sensor/cgroups/cgroup_text.h"

namespace {

struct Search {
    const char *Type;
    const char *Controller;
};

constexpr Search kSearches[] = {
    {"cgroup2", nullptr}, {"cgroup", "cpu"}, {"cgroup", "memory"}, {"cgroup", "cpuacct"}, {"tmpfs", nullptr},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    if (size < 1) {
        return 0;
    }
    const Search &search = kSearches[data[0] % (sizeof(kSearches) / sizeof(kSearches[0]))];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    if (text.empty()) {
        return 0; // fmemopen refuses an empty buffer
    }
    FILE *mounts = fmemopen(text.data(), text.size(), "r");
    if (mounts == nullptr) {
        return 0;
    }
    std::string mountPoint;
    const int result = FindMountIn(mounts, search.Type, search.Controller, &mountPoint);
    fclose(mounts);
    QV_FUZZ_CHECK(result == 0 || result == ESRCH);
    QV_FUZZ_CHECK(result != 0 || mountPoint.size() < 4096);
    return 0;
}
