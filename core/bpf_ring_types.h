#pragma once
// The record and handler types that the eBPF loader's interface (IBpfLoader)
// passes: a ring record, a dropped exit and a dropped container stop. The
// rings (bpf/rings) produce them.

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

// Called on the poll threads; a negative result ends the consumption round,
// RING_HANDLER_SHUTDOWN (-108) ends the poll thread.
using RingRecordHandler = int (*)(ULONG ringIndex, void *context, const void *record, ULONG64 size);
inline constexpr int RING_HANDLER_SHUTDOWN = -108;

struct DroppedExitRecord {
    LONG Pid;
    ULONG Flags;
    ULONG64 Upid;
    ULONG64 LeaderUpid;
    ULONG64 EndTimeRealNs; // real-time clock
};
using DroppedExitHandler = NTSTATUS (*)(const DroppedExitRecord *record, void *context);

// The handler gets a dropped_container_stop_entry (4192 bytes) as read.
using DroppedContainerStopHandler = NTSTATUS (*)(const void *entry, void *context);
