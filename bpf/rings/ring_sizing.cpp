#include "bpf/rings/ring_sizing.h"

#include <bpf/libbpf.h>
#include <sys/sysinfo.h>

#include <algorithm>

namespace {

// The highest power of two not above value (value > 0).
ULONG RoundDownToPowerOfTwo(ULONG value)
{
    return 1u << (31 - __builtin_clz(value));
}

} // namespace

ULONG RingCountForCpus(ULONG64 cpusPresent)
{
    return static_cast<ULONG>(std::clamp<ULONG64>(cpusPresent, 1, RING_MAX_COUNT));
}

ULONG ComputeRingbufSize(ULONG ringCount, ULONG64 totalMemory, const CgroupMemoryLimits &limits)
{
    const ULONG64 n = std::max<ULONG>(ringCount, 1);
    // Rounded divisions written so that an unlimited (all ones) value
    // cannot overflow.
    const ULONG64 n3 = 3 * n;
    const ULONG64 hardShare = limits.Max / n3 + (limits.Max % n3 + n3 / 2) / n3;
    const ULONG64 n5 = 5 * n;
    const ULONG64 softShare = 2 * (limits.High / n5) + (2 * (limits.High % n5) + n5 / 2) / n5;
    const ULONG64 protectedShare = std::max(limits.Low / n, limits.Min / n);
    const ULONG64 cgroupBound = std::max(std::min(hardShare, softShare), protectedShare);
    const ULONG64 memoryBound = std::min<ULONG64>(totalMemory / (100 * n), RING_MAX_SIZE);
    const ULONG64 size = std::max<ULONG64>(std::min(memoryBound, cgroupBound), RING_MIN_SIZE);
    return RoundDownToPowerOfTwo(static_cast<ULONG>(size));
}

WriteContextCapacities ComputeWriteContextCapacities(ULONG64 totalMemory, ULONG64 writtenEntryBytes,
                                                     ULONG64 handledEntryBytes)
{
    const ULONG64 share = totalMemory / 1000;
    WriteContextCapacities result{};
    if (writtenEntryBytes != 0) {
        result.WrittenContext = static_cast<ULONG>(std::min(share / writtenEntryBytes, 0xB00000 / writtenEntryBytes));
    }
    if (handledEntryBytes != 0) {
        result.HandledWrite = static_cast<ULONG>(std::min(share / handledEntryBytes, 0x400000 / handledEntryBytes));
    }
    return result;
}

WriteContextCapacities ComputeObjectWriteContextCapacities(const bpf_object *object, ULONG64 totalMemory)
{
    const auto entryBytes = [object](const char *name) -> ULONG64 {
        const bpf_map *map = bpf_object__find_map_by_name(object, name);
        return map == nullptr ? 0 : ULONG64{bpf_map__key_size(map)} + bpf_map__value_size(map);
    };
    return ComputeWriteContextCapacities(totalMemory, entryBytes("file_written_context"),
                                         entryBytes("handled_upid_write"));
}

ULONG64 ReadTotalMemory()
{
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        return 0;
    }
    return static_cast<ULONG64>(info.totalram) * info.mem_unit;
}

ULONG ComputeHostRingbufSize(ULONG ringCount, ULONG64 totalMemory)
{
    return ComputeRingbufSize(ringCount, totalMemory, GetSensorCgroupStats());
}
