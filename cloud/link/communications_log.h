#pragma once
// The communications log: every frame the sensor wants the cloud to have, held
// in memory from the moment it is produced until the cloud acknowledges it.
// Producers add frames on any thread; the cloud link's send thread walks the
// frames in flight and its receive thread acknowledges them. The log has no
// thread of its own.

#include "core/object.h"
#include "runtime/sync/callbacks.h"

// Pool tags of the log.
inline constexpr ULONG QV_TAG_COMMS_LOG = 1470;        // the log and its waiting objects
inline constexpr ULONG QV_TAG_COMMS_LOG_QUEUE = 1471;  // the per-priority queues
inline constexpr ULONG QV_TAG_COMMS_LOG_BLOCK = 1472;  // one block per added frame
inline constexpr ULONG QV_TAG_COMMS_LOG_FRAME = 1474;  // frame objects, each with its in-flight element

// AddFrame flags: the highest set bit chooses the priority (none: 1).
inline constexpr ULONG COMMS_LOG_FLAG_PRIORITY_3 = 0x80000000; // 3, falling to 2, 1, 0 when full
inline constexpr ULONG COMMS_LOG_FLAG_PRIORITY_2 = 0x40000000;
inline constexpr ULONG COMMS_LOG_FLAG_PRIORITY_0 = 0x20000000;

inline constexpr ULONG COMMS_LOG_PRIORITY_COUNT = 4;
inline constexpr ULONG COMMS_LOG_QUEUE_LIMIT = 20000;     // blocks per queue
inline constexpr ULONG COMMS_LOG_QUEUE_HALF = 10000;      // from here AddBlock reports half full
inline constexpr ULONG COMMS_LOG_BLOCK_OVERHEAD = 48;     // block header and record head
inline constexpr ULONG COMMS_LOG_WINDOW_NOT_URGENT = 400; // in flight: from here urgent priorities only
inline constexpr ULONG COMMS_LOG_WINDOW_URGENT = 500;     // from here priority 3 only
inline constexpr ULONG COMMS_LOG_WINDOW_CLOSED = 600;     // from here nothing is loaded

// Transaction id = (sequence << 8) | (priority << 4) | slot bit.
inline constexpr ULONG CommsTransactionPriority(ULONG64 transactionId)
{
    return static_cast<ULONG>((transactionId >> 4) & 0xF);
}
// The priority AddFrame offers a frame with these flags to first.
inline constexpr ULONG CommsLogPriorityOfFlags(ULONG flags)
{
    return (flags & COMMS_LOG_FLAG_PRIORITY_3) != 0   ? 3
           : (flags & COMMS_LOG_FLAG_PRIORITY_2) != 0 ? 2
           : (flags & COMMS_LOG_FLAG_PRIORITY_0) != 0 ? 0
                                                      : 1;
}
// Priorities from this one up are urgent.
inline constexpr ULONG COMMS_LOG_FIRST_URGENT_PRIORITY = 2;
inline constexpr ULONG64 CommsTransactionSequence(ULONG64 transactionId) { return transactionId >> 8; }

// Writes a frame into capacity bytes at frame and gives its length. A
// frame that needs more answers STATUS_BUFFER_TOO_SMALL with the capacity it
// needs in length.
using COMMS_FRAME_WRITER = NTSTATUS (*)(void *context, UCHAR *frame, ULONG capacity, ULONG *length);

// A loaded frame as the sender sees it. Its bytes stay valid as long as the
// caller holds its reference.
class ICommsFrame : public virtual IObject {
public:
    virtual ULONG64 GetTransactionId() = 0;
    // -1 until the first send.
    virtual LONG64 GetLastSentTime() = 0;
    // Also counts the sending; the first one is kept as the first-sent time.
    virtual void SetLastSentTime(LONG64 time) = 0;
    // How often the frame went out, and when first (-1 before that).
    virtual ULONG GetSendCount() = 0;
    virtual LONG64 GetFirstSentTime() = 0;
    virtual const UCHAR *GetData() = 0;
    virtual ULONG GetLength() = 0;
    virtual BOOLEAN IsAcknowledged() = 0;

protected:
    ~ICommsFrame() = default;
};

class ICommunicationsLog : public virtual IObject {
public:
    // The next frame in flight, loading one from the queues when the walk has
    // reached the end and the window allows it; starts an iteration.
    // STATUS_END_OF_FILE when nothing is to be had.
    virtual NTSTATUS GetFirstFrame(ICommsFrame **frame) = 0;
    // As GetFirstFrame within a running iteration; STATUS_INVALID_PARAMETER
    // (and a null frame) without one.
    virtual NTSTATUS GetNextFrame(ICommsFrame **frame) = 0;
    // As GetFirstFrame (next false) or GetNextFrame, up to capacity frames
    // under one lock, in the walk's order, each referenced: the frames in
    // flight up to the end of the list or, from the end, frames loaded as
    // the window allows while their lengths fit in room bytes. The first
    // that does not fit is still loaded and handed out last, as a walk frame
    // by frame that stops at it would have loaded it. A load that fails
    // after some frames returns its failure with them (*count of them);
    // STATUS_END_OF_FILE when no frame is to be had.
    virtual NTSTATUS GetFrames(BOOLEAN next, ULONG room, ICommsFrame **frames, ULONG capacity, ULONG *count) = 0;
    // Ends the iteration and releases the acknowledged frames at the head.
    virtual NTSTATUS EndIteration() = 0;
    // Copies the frame into a new block of the queue its flags choose.
    // STATUS_COMMS_LOG_HALF_FULL is a success; when no queue takes it, the
    // refusal of the last queue offered (STATUS_LOG_FULL for a full one).
    virtual NTSTATUS AddFrame(const void *bytes, ULONG length, LONG flags) = 0;
    // As AddFrame for a frame that write builds in the new block itself, so
    // it is never copied: first in capacity bytes, and once more in the
    // capacity write asks for when it answers STATUS_BUFFER_TOO_SMALL. Any
    // other failure of write is returned as it is, and nothing is added.
    virtual NTSTATUS AddFrameInPlace(ULONG capacity, LONG flags, COMMS_FRAME_WRITER write, void *context) = 0;
    // STATUS_NOT_FOUND for an id not in flight, STATUS_ALREADY_COMMITTED for a
    // frame acknowledged before (the cloud acknowledges resent frames again).
    virtual NTSTATUS AcknowledgeFrame(const ULONG64 *transactionId) = 0;
    // AcknowledgeFrame for each of count ids in turn under one lock;
    // statuses[i] is its answer for transactionIds[i].
    virtual NTSTATUS AcknowledgeFrames(const ULONG64 *transactionIds, ULONG count, NTSTATUS *statuses) = 0;
    // Gives up on a frame the cloud never acknowledged: it is released in
    // order like an acknowledged one, so the window moves past it.
    // STATUS_NOT_FOUND for an id not in flight.
    virtual NTSTATUS AbandonFrame(const ULONG64 *transactionId) = 0;
    // Waits until some queue (an urgent queue) has data, the cancel table is
    // signalled (STATUS_CANCELLED) or |*timeout| 100-ns units have passed
    // (STATUS_TIMEOUT; a null time-out waits without limit). Only queues the
    // in-flight window lets load count: a queue it holds back wakes nobody
    // until releases open the window again.
    virtual NTSTATUS WaitForFrames(WAIT_TABLE *cancel, const LONG64 *timeout) = 0;
    // As WaitForFrames; ended, when given, is asked once the cancel table is
    // watched, as for WaitForUrgentFramesOrBytes.
    virtual NTSTATUS WaitForFramesOrEnd(WAIT_TABLE *cancel, const LONG64 *timeout, BOOLEAN (*ended)(void *context),
                                        void *context) = 0;
    virtual NTSTATUS WaitForUrgentFrames(WAIT_TABLE *cancel, const LONG64 *timeout) = 0;
    // As WaitForUrgentFrames, and the wait also ends (STATUS_SUCCESS) once
    // the frames queued and not loaded yet hold queuedBytes bytes or more,
    // or number queuedFrames or more (0: no such bound). ended, when given,
    // is asked once the cancel table is watched: true ends the wait at once
    // with STATUS_CANCELLED, so a condition its signaller set just before
    // the wait began is not missed.
    virtual NTSTATUS WaitForUrgentFramesOrBytes(WAIT_TABLE *cancel, ULONG queuedBytes, ULONG queuedFrames,
                                                const LONG64 *timeout, BOOLEAN (*ended)(void *context),
                                                void *context) = 0;
    // Frames of urgent priorities loaded and not yet acknowledged.
    virtual ULONG GetUrgentFrameCount() = 0;
    // Whether some queue holds frames not loaded yet: added since the last
    // load, or held back by the window.
    virtual BOOLEAN HasQueuedFrames() = 0;
    // The bytes, and the number, of the frames queued and not loaded yet.
    virtual ULONG64 GetQueuedBytes() = 0;
    virtual ULONG GetQueuedFrameCount() = 0;

protected:
    ~ICommunicationsLog() = default;
};

// The frames one GetFrames call hands out, each referenced until the batch
// is refilled, emptied or goes.
template <ULONG Capacity>
class CommsFrameBatch {
public:
    CommsFrameBatch() = default;
    CommsFrameBatch(const CommsFrameBatch &) = delete;
    CommsFrameBatch &operator=(const CommsFrameBatch &) = delete;
    ~CommsFrameBatch() { reset(); }

    NTSTATUS Get(ICommunicationsLog *log, BOOLEAN next, ULONG room)
    {
        reset();
        return log->GetFrames(next, room, m_Frames, Capacity, &m_Count);
    }
    ULONG size() const { return m_Count; }
    ICommsFrame *operator[](ULONG index) const { return m_Frames[index]; }
    void reset()
    {
        for (ULONG i = 0; i < m_Count; ++i) {
            m_Frames[i]->Release();
        }
        m_Count = 0;
    }

private:
    ICommsFrame *m_Frames[Capacity];
    ULONG m_Count = 0;
};

// A new empty log with its four queues; the caller owns the reference.
NTSTATUS CreateCommunicationsLog(ICommunicationsLog **log);
