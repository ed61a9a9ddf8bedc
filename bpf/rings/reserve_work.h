#pragma once
// Every 5000 ms: how much of each ring the programs keep free for process
// start and exit messages (g_config cell 1), from how the totals of sent,
// consumed and dropped records moved since the previous run.

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"
#include "runtime/work/work_queue.h"

struct telemetry;

inline constexpr ULONG RESERVE_PERIOD_MS = 5000;
// Bytes one exec or exit message takes.
inline constexpr ULONG64 EXEC_EXIT_MESSAGE_BYTES = 2859;

struct RingTotals {
    ULONG64 Sent;
    ULONG64 Consumed;
    ULONG64 Dropped;
    ULONG64 ExecExitSent;
    ULONG64 ExecExitDropped;
};
using RingTotalsFunction = NTSTATUS (*)(void *context, RingTotals *totals);

// The programs' counters summed as the work reads them; consumed comes from
// the poll threads. A null counter block: STATUS_INVALID_HANDLE.
NTSTATUS ReadRingTotals(const telemetry *counters, ULONG64 consumed, RingTotals *totals);

class RingPollerList;
// The totals the loader's work reads: the object's mapped counters and the
// pollers' delivered records. No counters (no object): STATUS_INVALID_HANDLE.
struct RingTotalsSource {
    const telemetry *Counters;
    RingPollerList *Pollers;
    static NTSTATUS Read(void *source, RingTotals *totals);
};

// The reserve for one run, at most ringSize.
ULONG64 ComputeExecExitReserve(const RingTotals &previous, const RingTotals &current, ULONG ringCount,
                               ULONG ringSize);

class ReserveRingWork {
public:
    ReserveRingWork() = default;
    ~ReserveRingWork() { Stop(); }
    ReserveRingWork(const ReserveRingWork &) = delete;
    ReserveRingWork &operator=(const ReserveRingWork &) = delete;

    // cell: g_config cell 1 in the object's mapped .bss.
    NTSTATUS Start(IWorkQueue *queue, ULONG64 *cell, RingTotalsFunction totals, void *context, ULONG ringCount,
                   ULONG ringSize, ULONG periodMs = RESERVE_PERIOD_MS);
    void Stop();
    // One run; a failed read writes 0 and keeps the previous totals.
    ULONG64 RunOnce();

private:
    static void Run(WORK_ITEM_HANDLE handle, void *context);

    IWorkQueue *m_Queue = nullptr;
    WORK_ITEM_HANDLE m_Item = nullptr;
    ULONG m_PeriodMs = RESERVE_PERIOD_MS;
    ULONG64 *m_Cell = nullptr;
    RingTotals m_Previous{};
    RingTotalsFunction m_Totals = nullptr;
    void *m_TotalsContext = nullptr;
    ULONG m_RingCount = 0;
    ULONG m_RingSize = 0;
};
