#pragma once
// One counter array of the BPF loader's telemetry: counters first..last of a
// BPF-side list (message kinds, BPF errors, BPF statistics) or of the ring
// buffers, published under the loader's controller. Index i of the slot is
// counter i - first of the array.

#include "runtime/base/telemetry_services.h"

// How the counter of index i is keyed.
struct BpfMessageKindNaming {};  // the UTF-16 name of message kind i
struct BpfErrorNaming {};        // the UTF-16 name of BPF error i
struct BpfStatisticNaming {};    // the UTF-16 name of BPF statistic i
struct BpfNumericNaming {};      // the number i

struct BpfCounterArraySlot {
    ULONG First = 0;
    ULONG Last = 0;
    ITelemetryCounterArray *Array = nullptr; // the slot's reference, or null
    // The array's direct counters (GetDirectCounters), 0 when it has none.
    ULONG_PTR Direct = 0;

    // A new array of last - first + 1 counters, published under the
    // controller, replaces the slot's array (the earlier one is released).
    // On failure the slot is left as it was.
    static NTSTATUS Create(BpfCounterArraySlot *slot, PCUNICODE_STRING name, ULONG first, ULONG last,
                           ITelemetryController *controller, BpfMessageKindNaming);
    static NTSTATUS Create(BpfCounterArraySlot *slot, PCUNICODE_STRING name, ULONG first, ULONG last,
                           ITelemetryController *controller, BpfErrorNaming);
    static NTSTATUS Create(BpfCounterArraySlot *slot, PCUNICODE_STRING name, ULONG first, ULONG last,
                           ITelemetryController *controller, BpfStatisticNaming);
    static NTSTATUS Create(BpfCounterArraySlot *slot, PCUNICODE_STRING name, ULONG first, ULONG last,
                           ITelemetryController *controller, BpfNumericNaming);

    // Drops the slot's array.
    void Release();

    // Counter i - First of the array, without a virtual call where the array
    // offers its cells directly. Indexes outside First..Last are ignored.
    void Add(ULONG index, LONG64 delta) const
    {
        if (Array == nullptr || index < First || index > Last) {
            return;
        }
        if (LONG64 *cell = Cell(index - First)) {
            __atomic_fetch_add(cell, delta, __ATOMIC_RELAXED);
        } else {
            Array->Add(index - First, delta);
        }
    }
    void Set(ULONG index, LONG64 value) const
    {
        if (Array == nullptr || index < First || index > Last) {
            return;
        }
        if (LONG64 *cell = Cell(index - First)) {
            __atomic_store_n(cell, value, __ATOMIC_RELAXED);
        } else {
            Array->Set(index - First, value);
        }
    }

private:
    // The value is the last 8 bytes of the counter's 64-byte slot.
    LONG64 *Cell(ULONG counter) const
    {
        if (Direct == 0) {
            return nullptr;
        }
        return reinterpret_cast<LONG64 *>(~Direct + static_cast<ULONG_PTR>(counter) * TELEMETRY_COUNTER_STRIDE +
                                          TELEMETRY_COUNTER_STRIDE - sizeof(LONG64));
    }
};
