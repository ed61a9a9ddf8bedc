#pragma once
// The BPF loader's telemetry: the controller "BPF" with its eight counter
// arrays and the "Ringbuffer Configuration" values.
//
// Arrays and their indexes:
//   "BPF Messages Dropped", "BPF Messages Ratelimited", "Messages Sent"
//       0..59 by message kind, copied from g_telemetry by Refresh
//   "Dropped Messages Recovered"  0..59 by message kind (exits: kind 5)
//   "UM Messages Dropped"          0..59 by message kind, counted in user
//                                  space (CountUmMessageDropped)
//   "Errors" 0..100, "Stats" 0..48 copied from g_telemetry by Refresh
//   "Ringbuffer Usage" 0..ring count - 1, unread bytes per ring
// An index outside an array's range is ignored by every operation.
//
// Add, Set, Refresh and CountUmMessageDropped take no lock and may be called
// from any thread at once; before Create they do nothing. Create and Dispose
// must not run while any other operation does (the loader makes the arrays
// at creation and drops them at teardown).

#include "bpf/counters/bpf_counter_array_slot.h"
#include "runtime/base/types.h"

struct telemetry;

inline constexpr ULONG QV_TAG_BPF_TELEMETRY_VALUES = 1488; // "BPFt": "Ringbuffer Configuration"

enum BpfLoaderCounter : ULONG {
    BPF_COUNTER_MESSAGES_DROPPED = 0,     // "BPF Messages Dropped"
    BPF_COUNTER_MESSAGES_RATELIMITED = 1, // "BPF Messages Ratelimited"
    BPF_COUNTER_MESSAGES_RECOVERED = 2,   // "Dropped Messages Recovered"
    BPF_COUNTER_UM_MESSAGES_DROPPED = 3,  // "UM Messages Dropped"
    BPF_COUNTER_MESSAGES_SENT = 4,        // "Messages Sent"
    BPF_COUNTER_ERRORS = 5,               // "Errors"
    BPF_COUNTER_STATS = 6,                // "Stats"
    BPF_COUNTER_RINGBUFFER_USAGE = 7,     // "Ringbuffer Usage"
    BPF_COUNTER_ARRAY_COUNT = 8,
};

class BpfLoaderTelemetry {
public:
    BpfLoaderTelemetry() = default;
    ~BpfLoaderTelemetry() { Dispose(); }
    BpfLoaderTelemetry(const BpfLoaderTelemetry &) = delete;
    BpfLoaderTelemetry &operator=(const BpfLoaderTelemetry &) = delete;

    // Makes the controller "BPF", creates and publishes the eight arrays and
    // publishes "Ringbuffer Configuration" ("Ringbuffer Count" = ringCount,
    // "Ringbuffer Size" = ringSize). Any failure disposes what was made and
    // returns the status.
    NTSTATUS Create(ULONG ringCount, ULONG ringSize);
    // Deactivates and releases the controller and drops the arrays.
    void Dispose();

    // The controller, without a reference; null before Create.
    ITelemetryController *Controller() const { return m_Controller; }

    void Add(BpfLoaderCounter array, ULONG index, LONG64 delta);
    void Set(BpfLoaderCounter array, ULONG index, LONG64 value);
    // "UM Messages Dropped" at kind plus one: a record of that kind that
    // user space received but could not pass on. Kinds above 59 are ignored.
    void CountUmMessageDropped(ULONG kind) { Add(BPF_COUNTER_UM_MESSAGES_DROPPED, kind, 1); }
    // Copies drops, ratelimited, sent, errors and stats of the object's
    // g_telemetry into their arrays.
    void Refresh(const struct telemetry *counters);
    // "Ringbuffer Usage" at ring = unread bytes.
    void SetRingUsage(ULONG ring, ULONG64 unreadBytes) { Set(BPF_COUNTER_RINGBUFFER_USAGE, ring, static_cast<LONG64>(unreadBytes)); }

    // The value at index (0 when the array or the index is absent).
    LONG64 Get(BpfLoaderCounter array, ULONG index) const;
    // The array of a slot, without a reference; null before Create.
    ITelemetryCounterArray *Array(BpfLoaderCounter array) const;

private:
    NTSTATUS PublishRingBufferConfiguration(ULONG ringCount, ULONG ringSize);

    ITelemetryController *m_Controller = nullptr;
    BpfCounterArraySlot m_Slots[BPF_COUNTER_ARRAY_COUNT];
    ITelemetryCounterArray *m_Configuration = nullptr;
};
