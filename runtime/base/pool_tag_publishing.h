#pragma once
// Publishes the allocator's per-tag counters as telemetry counter arrays, and
// the helper with which components publish a one-row array of named counters.

#include "runtime/base/telemetry_services.h"

// Creates and publishes "Current Objects", "Max Objects", "Current Bytes",
// "Max Bytes" (one counter per tag index) and "Invalid Counts" under the
// controller, then installs the allocator's counter record.
NTSTATUS PublishPoolTagCounters(ITelemetryController *controller);
// Withdraws the counter record; nothing is counted afterwards.
void DestroyPoolTagCounters();

// One named counter of PublishCounterArray: *Value receives the address of the
// counter's 64-bit cell, valid while the array stays published.
struct COUNTER_ARRAY_PUBLISH_ENTRY {
    UNICODE_STRING Name;
    LONG64 **Value;
};

// Makes the controller when the slot is empty, creates a one-row array of the
// entries' counters and publishes it. On failure the controller in the slot
// (made here or given) is deactivated and released and the slot cleared.
NTSTATUS PublishCounterArray(PCUNICODE_STRING controllerName, PCUNICODE_STRING arrayName,
                             const COUNTER_ARRAY_PUBLISH_ENTRY *entries, ULONG count, ULONG tagIndex,
                             ITelemetryController **controllerSlot);
