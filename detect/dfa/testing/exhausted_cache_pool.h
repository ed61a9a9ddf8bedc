#pragma once
// For one scope, run caches get only `allocations` more blocks: the builds
// past them fail as with an exhausted pool, so callers' uncached runs can
// be checked.

#include "detect/dfa/dfa_run_cache.h"

namespace qv::testing {

class ExhaustedCachePool {
public:
    explicit ExhaustedCachePool(LONG allocations = 0) { DfaRunCacheFailAllocationsForTest(allocations); }
    ~ExhaustedCachePool() { DfaRunCacheFailAllocationsForTest(-1); }
    ExhaustedCachePool(const ExhaustedCachePool &) = delete;
    ExhaustedCachePool &operator=(const ExhaustedCachePool &) = delete;
};

} // namespace qv::testing
