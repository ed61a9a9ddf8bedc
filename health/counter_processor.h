#pragma once
// The top-N counter processor: picks the N largest counters of one array,
// largest first, from one read of each counter while adds go on.

#include "runtime/base/telemetry_services.h"

// Pool tags of the processor, its items and its heap ("Te16", "Te07", "Te08").
enum : ULONG {
    QV_TAG_TELEMETRY_ITEMS = 1637,
    QV_TAG_TELEMETRY_HEAP = 1638,
    QV_TAG_TELEMETRY_PROCESSOR = 1646,
};

inline constexpr ULONG TOP_N_MAX = 255;

class ICounterProcessor {
public:
    virtual ~ICounterProcessor() = default;
    // 0 once the array could be read; the results replace the previous ones.
    virtual NTSTATUS Process(ITelemetryCounterArray *array) = 0;
    virtual ULONG GetResultCount() = 0;
    // Result 0 is the largest. A context receives a copy of the counter's key
    // (what it held is released).
    virtual NTSTATUS GetResult(ULONG index, LONG64 *value, ReferencedValue *context) = 0;
};

// N must be 1 to 255 (else 0xC000000D). On success the slot's previous
// processor is destroyed; on failure the slot is unchanged.
NTSTATUS MakeTopNCounterProcessor(ULONG n, ICounterProcessor **slot);
void DestroyCounterProcessor(ICounterProcessor *processor);
