#pragma once
// Process exits whose message could not be sent wait in dropped_exits until
// the consumer has passed the place the message would have had on its ring;
// then they go to the dropped-exit handler and leave the map. The consumed
// numbers move only with the records that carry one (EXEC, SETID), so a ring
// that has gone quiet would hold its entries for ever: a ring whose poller
// has read everything by the time the entries were read counts as passed.

#include <atomic>

#include "core/bpf_ring_types.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"
#include "runtime/work/work_queue.h"


inline constexpr ULONG DROPPED_EXIT_BATCH = 1000;
inline constexpr ULONG DROPPED_EXIT_MAX_DELAY_MS = 5000;
inline constexpr ULONG DROPPED_EXIT_MIN_DELAY_MS = 100;

struct DroppedExitPass {
    ULONG64 Seen;      // entries looked at
    ULONG64 Recovered; // handed to the handler with success
    bool Pending;      // some entry stays
    ULONG64 MinDistance;
};

// The delay before the next pass: 5000 / entries seen, plus the smallest
// pending distance (its low 32 bits) when some entry stayed, within
// 100..5000 ms; 5000 when nothing was seen.
ULONG ComputeDroppedExitDelay(const DroppedExitPass &pass);

// How far a ring's consumed number falls short of seqno, an entry's 38-bit
// number (the low bits of a ring position): 0 once the consumer has reached
// it. Compared modulo 2^38, as the programs compare, so the order holds
// after a ring has carried 2^38 bytes; a number more than half that range
// behind counts as reached.
ULONG64 RingNumberShortfall(ULONG64 consumed, ULONG64 seqno);

// Rings whose poller runs and has nothing unread: bit k for ring k.
using IdleRingsQuery = ULONG64 (*)(void *context);

struct DroppedExitRings {
    const ULONG64 *ConsumerSeqnos;
    ULONG RingCount;
    IdleRingsQuery IdleRings; // may be null: only the consumed numbers count
    void *IdleContext;
};

// One pass over the dropped_exits map (key upid, value dropped_exit_entry).
// An entry whose ring index is outside the ring count cannot be compared: it
// is settled at once rather than kept for ever. The idle rings are asked
// after each batch is read: every record reserved before an entry was
// written has then been handed to the record handler. handler may be null.
NTSTATUS ProcessDroppedExits(int mapFd, const DroppedExitRings &rings, DroppedExitHandler handler, void *context,
                             DroppedExitPass *pass);

// The periodic work that runs the passes on a work queue.
class DroppedExitWork {
public:
    DroppedExitWork() = default;
    ~DroppedExitWork() { Unregister(); }
    DroppedExitWork(const DroppedExitWork &) = delete;
    DroppedExitWork &operator=(const DroppedExitWork &) = delete;

    // STATUS_PROCESS_OBJECT_EXISTS when a handler is set; a null handler or
    // context: STATUS_INVALID_PARAMETER. The first pass runs after 5000 ms.
    NTSTATUS Register(IWorkQueue *queue, int mapFd, const DroppedExitRings &rings, DroppedExitHandler handler,
                      void *context);
    void Unregister();
    // Exits recovered since creation ("Dropped Messages Recovered", kind 5).
    ULONG64 Recovered() const { return m_Recovered.load(); }
    // One pass and its delay, as the work item runs it.
    ULONG RunOnce();

private:
    static void Run(WORK_ITEM_HANDLE handle, void *context);

    IWorkQueue *m_Queue = nullptr;
    WORK_ITEM_HANDLE m_Item = nullptr;
    int m_MapFd = -1;
    DroppedExitRings m_Rings{};
    DroppedExitHandler m_Handler = nullptr;
    void *m_Context = nullptr;
    std::atomic<ULONG64> m_Recovered{0};
};
