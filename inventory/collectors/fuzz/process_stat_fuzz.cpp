// A process's stat text through the stat reader the process probe builds
// its items from, beside the probe's own start-time reader that guards
// against a reused id: where the full reader gives a start time, the two
// agree; the derived times never come out negative.

#include <cstdint>
#include <string>

#include "inventory/collectors/process_probe.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const VCI::RawStatInfo stat = VCI::ParseRawStatInfo(text);
    const std::optional<ULONG64> start = VCI::ParseStartTicks(text);
    if (stat.StartTicks) {
        QV_FUZZ_CHECK(start == stat.StartTicks);
        QV_FUZZ_CHECK(stat.ParentPid && stat.SessionId && stat.Policy);
    } else {
        QV_FUZZ_CHECK(!stat.ParentPid && !stat.Policy);
    }
    for (const LONG64 ticks : {LONG64{1}, LONG64{100}, LONG64{0}}) {
        VCI::TimeBase base;
        base.BootTime = size % 2 == 0 ? ULONG64{1700000000} : ~ULONG64{0} - 3;
        base.TicksPerSecond = ticks;
        const VCI::ProcessItem item = VCI::MakeProcessItem(std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt,
                                                           std::nullopt, base, VCI::ProcessStatusInfo(), stat);
        QV_FUZZ_CHECK(!item.StartTime || *item.StartTime >= 0);
        QV_FUZZ_CHECK(!item.ExecTime || *item.ExecTime >= 0);
        QV_FUZZ_CHECK(ticks != 0 || (!item.StartTime && !item.ExecTime));
    }
    return 0;
}
