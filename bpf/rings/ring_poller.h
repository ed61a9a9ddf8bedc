#pragma once
// The poll threads: one RingPoller per ring plus one for the error ring,
// each blocking in epoll on its libbpf ring buffer and a stop event, handing
// every record in place to the one record handler. RingPollerList keeps them
// in creation order (the error ring's first) under a read-write lock and
// gives the works what they read: unread bytes per ring, records delivered.

#include <atomic>

#include "core/bpf_ring_types.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"
#include "runtime/sync/locks.h"
#include "runtime/sync/thread.h"

struct ring_buffer;


struct RingUsageItem {
    ULONG RingIndex;
    ULONG64 UnreadBytes;
};

// The consumer and producer positions of one ring, mapped read-only: libbpf
// 1.1 has no call that tells a ring's unread bytes.
class RingPositions {
public:
    RingPositions() = default;
    ~RingPositions() { Unmap(); }
    RingPositions(const RingPositions &) = delete;
    RingPositions &operator=(const RingPositions &) = delete;

    NTSTATUS Map(int ringFd);
    void Unmap();
    // Producer minus consumer position; 0 while unmapped.
    ULONG64 UnreadBytes() const;
    // The ring's byte positions (0 while unmapped): the producer's is the
    // number the ring's last record took.
    ULONG64 ConsumerPosition() const;
    ULONG64 ProducerPosition() const;

private:
    void *m_Pages = nullptr;
    ULONG64 m_Length = 0;
};

// When a poll thread consumes. A quiet ring's records are consumed as they
// wake the thread. A busy ring's gather between consumes: each wakeup is an
// interrupt on the producer's CPU (on a virtual machine a trap to the
// hypervisor) and each consume starts with the handlers' code and tables out
// of the caches, so a storm's records are handled many to a consume. A ring
// is busy once RING_POLL_QUICK_CONSUMES consumes came within
// RING_POLL_QUICK_WINDOW_NS, or one consume found RING_POLL_BUSY_RECORDS
// records; it stays busy while each gathering of RING_POLL_BATCH_DELAY_NS
// brings that many. Both are above what a single process at rest gives (its
// start, end and what comes beside them): a busy spell it started would hold
// the next process's records for a gathering. A gathering looks at the ring every
// RING_POLL_GATHER_SLICE_NS and ends once a quarter of it waits, so that a
// burst the gathering would hold is never what fills the ring.
inline constexpr ULONG64 RING_POLL_BATCH_DELAY_NS = 60000000;  // 60 ms: the most a busy ring's record waits
inline constexpr ULONG64 RING_POLL_GATHER_SLICE_NS = 20000000; // 20 ms
inline constexpr ULONG64 RING_POLL_QUICK_WINDOW_NS = 10000000; // 10 ms
inline constexpr ULONG RING_POLL_QUICK_CONSUMES = 8;
inline constexpr ULONG RING_POLL_BUSY_RECORDS = 16;

class RingPollPacer {
public:
    // After a consume that handed over `records` at `nowNs` (a monotonic
    // clock): true to gather and consume again, false to wait for a wakeup.
    bool GatherNext(ULONG records, ULONG64 nowNs);
    bool IsBusy() const { return m_Busy; }
    // Whether a gathering ends before its time: a quarter of the ring (of
    // ringBytes, 0 when unknown) waits.
    static bool RingFilling(ULONG64 unreadBytes, ULONG64 ringBytes)
    {
        return ringBytes != 0 && unreadBytes >= ringBytes / 4;
    }

private:
    bool m_Busy = false;
    ULONG64 m_WindowStart = 0;
    ULONG m_QuickConsumes = 0;
};

class RingPoller {
public:
    RingPoller() = default;
    ~RingPoller() { Stop(); }
    RingPoller(const RingPoller &) = delete;
    RingPoller &operator=(const RingPoller &) = delete;

    // name: at most 11 characters are kept.
    void SetIdentity(ULONG ringIndex, const char *name);
    // Creates the libbpf ring buffer over the ring's descriptor and the stop
    // event, and starts the thread. STATUS_HEAP_NODE_IN_HEAP when started.
    NTSTATUS Setup(int ringFd, RingRecordHandler handler, void *context);
    // Wakes the thread through the stop event, joins it, frees the ring
    // buffer. Harmless when not started.
    void Stop();

    bool IsStarted() const { return m_Started.load() != 0; }
    ULONG RingIndex() const { return m_RingIndex; }
    const char *ThreadName() const { return m_ThreadName; }
    ULONG64 UnreadBytes() const { return m_Ring.UnreadBytes(); }
    ULONG64 Delivered() const { return m_Delivered.load(std::memory_order_relaxed); }

    // List links of RingPollerList.
    RingPoller *m_Next = nullptr;
    RingPoller *m_Previous = nullptr;

private:
    static void PollLoop(void *context);
    // Waits delayNs on the stop event; true when it is set.
    static bool WaitForStop(int stopEvent, ULONG64 delayNs);
    // A busy ring's gathering before its next consume; true on a stop.
    bool Gather() const;
    static int Deliver(void *context, void *record, size_t size);

    char m_ThreadName[12] = {};
    ULONG m_RingIndex = 0;
    std::atomic<UCHAR> m_Started{0};
    ring_buffer *m_RingBuffer = nullptr;
    RingPositions m_Ring;
    ULONG64 m_RingBytes = 0; // the ring's data size, 0 when its map could not tell
    RingRecordHandler m_Handler = nullptr;
    RingPoller *m_Self = nullptr;
    void *m_HandlerContext = nullptr;
    int m_StopEvent = -1;
    QV_THREAD m_Thread = 0;
    std::atomic<ULONG64> m_Delivered{0};
};

class RingPollerList {
public:
    RingPollerList();
    ~RingPollerList();
    RingPollerList(const RingPollerList &) = delete;
    RingPollerList &operator=(const RingPollerList &) = delete;

    // Starts the error ring's poller ("bpfrberror", index 0), then one per
    // ring ("bpfrb/%u"). errorRingFd < 0: STATUS_INVALID_HANDLE (no object);
    // pollers already running: STATUS_PROCESS_OBJECT_EXISTS and nothing
    // changes. A failure stops every poller made so far.
    NTSTATUS Start(int errorRingFd, const int *ringFds, ULONG ringCount, RingRecordHandler handler, void *context);
    void Stop();

    // Under the read lock, skipping the error ring: item k = {k, unread
    // bytes of ring k}. STATUS_UNSUCCESSFUL when there are more rings than
    // capacity.
    NTSTATUS CollectUsage(RingUsageItem *items, ULONG capacity, ULONG *count);
    static NTSTATUS CollectUsage(void *list, RingUsageItem *items, ULONG capacity, ULONG *count);
    // Under the read lock, skipping the error ring: bit k set when ring k's
    // poller runs and every record reserved on the ring has been handed to
    // the handler and returned from it (libbpf moves the consumer position
    // after the handler returns).
    ULONG64 IdleRings();
    static ULONG64 IdleRings(void *list);
    // Records delivered over all pollers, under the read lock.
    ULONG64 Delivered();
    // For the counter refresh: fn(context, ring index, unread bytes) for
    // each poller in order, under the read lock.
    void ForEachUsage(void (*fn)(void *context, ULONG ringIndex, ULONG64 unreadBytes), void *context);
    ULONG Count();

private:
    NTSTATUS CreateRingPollThread(ULONG ringIndex, int fd, const char *name, RingRecordHandler handler, void *context);
    void StopLocked();

    RwLock m_Lock;
    pthread_t m_Writer = 0;
    RingPoller *m_Head = nullptr;
};

// Stores value as the consumed sequence number of ring ringIndex in the
// mapped consumer_seqnos, unless it is not above the stored one (warning
// "RingbufSeqno %lu <= priorValue %lu", entry kept). An index outside the
// ring count is refused with STATUS_INVALID_PARAMETER.
NTSTATUS CheckRingbufSeqno(ULONG64 *consumerSeqnos, ULONG ringCount, ULONG ringIndex, ULONG64 value);
