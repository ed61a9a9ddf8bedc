#include "response/extensions/extension_clock.h"

#include <time.h>

#include <atomic>

namespace {

std::atomic<ULONG> g_Scale{1};
std::atomic<ULONG64> g_RealBase{0};
std::atomic<ULONG64> g_ClockBase{0};

ULONG64 RawNs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec);
}

} // namespace

ULONG64 ExtensionClockNowNs()
{
    const ULONG scale = g_Scale.load();
    const ULONG64 raw = RawNs();
    if (scale <= 1) {
        return raw;
    }
    return g_ClockBase.load() + (raw - g_RealBase.load()) * scale;
}

ULONG64 ExtensionClockToRealNs(ULONG64 clockNs)
{
    const ULONG scale = g_Scale.load();
    return scale <= 1 ? clockNs : (clockNs + scale - 1) / scale;
}

LONG ExtensionClockToRealMs(LONG clockMs)
{
    const ULONG scale = g_Scale.load();
    if (clockMs <= 0 || scale <= 1) {
        return clockMs;
    }
    return static_cast<LONG>((static_cast<ULONG64>(clockMs) + scale - 1) / scale);
}

void SetExtensionClockScaleForTest(ULONG scale)
{
    const ULONG64 now = ExtensionClockNowNs();
    g_RealBase = RawNs();
    g_ClockBase = now;
    g_Scale = scale == 0 ? 1 : scale;
}
