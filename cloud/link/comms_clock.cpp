#include "cloud/link/comms_clock.h"

#include "runtime/sync/thread.h"

namespace {

class RawMonotonicCommsClock final : public ICommsClock {
public:
    LONG64 Now() override { return static_cast<LONG64>(QvQueryRawMonotonicTime()); }
};

RawMonotonicCommsClock g_RawMonotonicCommsClock;

} // namespace

ICommsClock *QvGetRawMonotonicCommsClock() { return &g_RawMonotonicCommsClock; }
