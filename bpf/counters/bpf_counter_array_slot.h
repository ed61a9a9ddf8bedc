#pragma once
// One counter array of the BPF loader's telemetry: counters first..last of a
// BPF-side list (message kinds, BPF errors, BPF statistics) or of the ring
// buffers, published under the loader's controller. Index i of the slot is
// counter i - first of the array.

#include "health/counter_array.h"
#include "health/telemetry.h"

// How the counter of index i is keyed.
struct BpfMessageKindNaming {};  // the UTF-16 name of message kind i
struct BpfErrorNaming {};        // the UTF-16 name of BPF error i
struct BpfStatisticNaming {};    // the UTF-16 name of BPF statistic i
struct BpfNumericNaming {};      // the number i

struct BpfCounterArraySlot {
    ULONG First = 0;
    ULONG Last = 0;
    CounterArray *Array = nullptr; // the slot's reference, or null

    // A new array of last - first + 1 counters, published under the
    // controller, replaces the slot's array (the earlier one is released).
    // On failure the slot is left as it was.
    static NTSTATUS Create(BpfCounterArraySlot *slot, PCUNICODE_STRING name, ULONG first, ULONG last,
                           TelemetryController *controller, BpfMessageKindNaming);
    static NTSTATUS Create(BpfCounterArraySlot *slot, PCUNICODE_STRING name, ULONG first, ULONG last,
                           TelemetryController *controller, BpfErrorNaming);
    static NTSTATUS Create(BpfCounterArraySlot *slot, PCUNICODE_STRING name, ULONG first, ULONG last,
                           TelemetryController *controller, BpfStatisticNaming);
    static NTSTATUS Create(BpfCounterArraySlot *slot, PCUNICODE_STRING name, ULONG first, ULONG last,
                           TelemetryController *controller, BpfNumericNaming);

    // Drops the slot's array.
    void Release();
};
