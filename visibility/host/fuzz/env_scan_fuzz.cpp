// The critical-environment scanner over arbitrary environment blocks: the
// input is copied into a block of exactly its size, so reading past it is
// caught, and every reported value must lie inside it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "visibility/host/critical_environment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<UCHAR> block(data, data + size);
    CRITICAL_ENVIRONMENT_MATCH matches[CRITICAL_ENVIRONMENT_NAME_COUNT];
    ScanCriticalEnvironment(block.data(), block.size(), matches);
    for (const CRITICAL_ENVIRONMENT_MATCH &match : matches) {
        if (!match.Found || match.Length == 0) {
            continue;
        }
        if (match.Value < block.data() || match.Value + match.Length > block.data() + block.size()) {
            abort();
        }
    }
    return 0;
}
