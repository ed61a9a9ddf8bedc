// The communications log: four volatile queues, one per priority, under one
// aggregated log that loads frames into a bounded in-flight list and releases
// them in order once acknowledged.
//
// Lock order: the frame lock, then a queue's own lock. The queue lock guards
// the priority slots while Initialize fills them; the log is handed out only
// after that, so its other users read the slots without it.

#define QV_TRACE_FACILITY 13

#include "cloud/link/communications_log.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "runtime/base/holders.h"
#include "runtime/base/list.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/sync/locks.h"

namespace Communications {

namespace {

// One block per added frame: the header {1, total size, record count 1}, the
// queue's list links in the header's spare bytes, then the one record
// {transaction id, frame length} and the frame bytes at offset 48.
struct LOG_BLOCK {
    ULONG Version;
    ULONG TotalSize;
    ULONG RecordCount;
    ULONG Reserved;
    LIST_ENTRY Links;
    ULONG64 TransactionId;
    ULONG FrameLength;
    ULONG Reserved2;

    UCHAR *Frame() { return reinterpret_cast<UCHAR *>(this + 1); }
};
static_assert(sizeof(LOG_BLOCK) == COMMS_LOG_BLOCK_OVERHEAD);

struct PRIORITY_DESCRIPTOR {
    ULONG Priority;
    BOOLEAN Urgent;
    BOOLEAN Present;
};

constexpr PRIORITY_DESCRIPTOR kPriorities[COMMS_LOG_PRIORITY_COUNT] = {
    {0, FALSE, TRUE},
    {1, FALSE, TRUE},
    {2, TRUE, TRUE},
    {3, TRUE, TRUE},
};

template <typename T, typename... A>
T *NewObject(ULONG tag, A &&...arguments)
{
    return new (QvNonPaged, tag) T(static_cast<A &&>(arguments)...);
}

} // namespace

// ---- VolatileLog --------------------------------------------------------------

// One queue of blocks, oldest first. Blocks handed out stay in the queue (and
// in its count) until they are released.
class VolatileLog final : public ObjectBase {
public:
    VolatileLog() : ObjectBase(nullptr) { InitializeListHead(&m_Blocks); }
    ~VolatileLog() override
    {
        while (!IsListEmpty(&m_Blocks)) {
            LIST_ENTRY *entry = RemoveHeadList(&m_Blocks);
            ExFreePoolWithTag(CONTAINING_RECORD(entry, LOG_BLOCK, Links), QV_TAG_COMMS_LOG_BLOCK);
        }
        if (m_DataEventReady) {
            DestroyWaitTable(&m_DataEvent.Table);
        }
    }

    NTSTATUS Initialize()
    {
        NTSTATUS status = m_Lock.Initialize();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = InitializeWaitTable(QV_WAIT_TABLE_LEVEL, 2, &m_DataEvent.Table);
        m_DataEventReady = NT_SUCCESS(status);
        return status;
    }

    NTSTATUS GetBlock(LOG_BLOCK **block)
    {
        *block = nullptr;
        // A quiet queue has nothing to hand out and no signal to reset: the
        // loader asks the higher priorities' queues before each frame, and
        // only a producer (which makes the queue busy) changes that.
        if (m_Quiet.load(std::memory_order_acquire)) {
            return STATUS_END_OF_FILE;
        }
        m_Lock.AcquireExclusive();
        if (m_ReadPosition == nullptr) {
            ResetWaiters(&m_DataEvent.Table);
            m_Signalled = false;
            UpdateHints();
            m_Lock.ReleaseExclusive();
            return STATUS_END_OF_FILE;
        }
        LIST_ENTRY *entry = m_ReadPosition;
        m_ReadPosition = entry->Flink == &m_Blocks ? nullptr : entry->Flink;
        UpdateHints();
        m_Lock.ReleaseExclusive();
        *block = CONTAINING_RECORD(entry, LOG_BLOCK, Links);
        return STATUS_SUCCESS;
    }

    // Without release the block stays where it is, already handed out.
    void ReleaseBlock(LOG_BLOCK *block, bool release)
    {
        if (!release) {
            return;
        }
        m_Lock.AcquireExclusive();
        if (m_ReadPosition == &block->Links) {
            m_ReadPosition = block->Links.Flink == &m_Blocks ? nullptr : block->Links.Flink;
            UpdateHints();
        }
        RemoveEntryList(&block->Links);
        m_Count -= 1;
        m_Lock.ReleaseExclusive();
        ExFreePoolWithTag(block, QV_TAG_COMMS_LOG_BLOCK);
    }

    // ReleaseBlock for blocks handed out, all under one lock.
    void ReleaseBlocks(LOG_BLOCK *const *blocks, ULONG count)
    {
        m_Lock.AcquireExclusive();
        for (ULONG i = 0; i < count; ++i) {
            LOG_BLOCK *block = blocks[i];
            if (m_ReadPosition == &block->Links) {
                m_ReadPosition = block->Links.Flink == &m_Blocks ? nullptr : block->Links.Flink;
                UpdateHints();
            }
            RemoveEntryList(&block->Links);
        }
        m_Count -= count;
        m_Lock.ReleaseExclusive();
        for (ULONG i = 0; i < count; ++i) {
            ExFreePoolWithTag(blocks[i], QV_TAG_COMMS_LOG_BLOCK);
        }
    }

    NTSTATUS AddBlock(LOG_BLOCK *block)
    {
        m_Lock.AcquireExclusive();
        if (m_Count >= m_Limit) {
            m_Lock.ReleaseExclusive();
            return STATUS_LOG_FULL;
        }
        InsertTailList(&m_Blocks, &block->Links);
        if (m_ReadPosition == nullptr) {
            m_ReadPosition = &block->Links;
        }
        const ULONG before = m_Count;
        m_Count += 1;
        SignalWaiters(&m_DataEvent.Table);
        m_Signalled = true;
        UpdateHints();
        m_Lock.ReleaseExclusive();
        return before < COMMS_LOG_QUEUE_HALF ? STATUS_SUCCESS : STATUS_COMMS_LOG_HALF_FULL;
    }

    WAIT_TABLE *GetDataEvent() { return &m_DataEvent.Table; }

    // What the lock would show at the moment of the read.
    bool HasPending() { return m_Pending.load(std::memory_order_acquire); }

    // Raises the data event again when blocks wait to be handed out (a waiter
    // registered anew has not seen the earlier signal).
    void SignalIfPending()
    {
        m_Lock.AcquireExclusive();
        if (m_ReadPosition != nullptr) {
            SignalWaiters(&m_DataEvent.Table);
            m_Signalled = true;
            UpdateHints();
        }
        m_Lock.ReleaseExclusive();
    }

private:
    // Lock held.
    void UpdateHints()
    {
        m_Pending.store(m_ReadPosition != nullptr, std::memory_order_release);
        m_Quiet.store(m_ReadPosition == nullptr && !m_Signalled, std::memory_order_release);
    }

    LIST_ENTRY m_Blocks;
    LIST_ENTRY *m_ReadPosition = nullptr;
    // Whether the data event may hold a signal the next empty read resets
    // (only SignalWaiters sets one), and the lock's state for readers
    // without it: blocks to hand out, and neither blocks nor a signal.
    bool m_Signalled = false;
    std::atomic<bool> m_Pending{false};
    std::atomic<bool> m_Quiet{true};
    ULONG m_Count = 0;
    ULONG m_Limit = COMMS_LOG_QUEUE_LIMIT;
    WAIT_TABLE_WITH_SLOTS<2> m_DataEvent;
    BOOLEAN m_DataEventReady = FALSE;
    RwLock m_Lock;
};

// ---- Frames -------------------------------------------------------------------

class LogFrame;

// One element of the in-flight list; it holds a reference on its frame.
struct FRAME_ENTRY {
    LIST_ENTRY Links;
    LogFrame *Frame;
};

// A loaded block's frame (blocks of this log carry one record each): the
// block goes back to its queue when the frame object is destroyed, so a
// sender still holding a frame never reads freed bytes. The frame carries
// its in-flight list element, so that loading a frame takes one block.
class LogFrame final : public virtual SharedObjectBase, public ICommsFrame {
public:
    LogFrame(LOG_BLOCK *block, VolatileLog *queue, const UCHAR *data, ULONG length, ULONG64 transactionId)
        : SharedObjectBase(nullptr), m_Block(block), m_Queue(queue), m_Data(data), m_Length(length),
          m_TransactionId(transactionId)
    {
        m_Entry.Frame = this;
    }
    ~LogFrame() override
    {
        if (m_Queue != nullptr) {
            m_Queue->ReleaseBlock(m_Block, true);
            m_Queue->Release();
        }
    }

    NTSTATUS QueryInterface(ULONG, void **object) override { return RefuseInterface(object); }

    ULONG64 GetTransactionId() override { return m_TransactionId; }
    LONG64 GetLastSentTime() override { return m_LastSent.load(std::memory_order_relaxed); }
    void SetLastSentTime(LONG64 time) override
    {
        if (m_Sends.fetch_add(1, std::memory_order_relaxed) == 0) {
            m_FirstSent.store(time, std::memory_order_relaxed);
        }
        m_LastSent.store(time, std::memory_order_relaxed);
    }
    ULONG GetSendCount() override { return m_Sends.load(std::memory_order_relaxed); }
    LONG64 GetFirstSentTime() override { return m_FirstSent.load(std::memory_order_relaxed); }
    const UCHAR *GetData() override { return m_Data; }
    ULONG GetLength() override { return m_Length; }
    BOOLEAN IsAcknowledged() override { return m_Acknowledged.load(std::memory_order_acquire); }

    // Set under the log's frame lock.
    void MarkAcknowledged() { m_Acknowledged.store(TRUE, std::memory_order_release); }
    FRAME_ENTRY *Entry() { return &m_Entry; }
    // Hands the block and the queue's reference over to the caller, who
    // returns the block itself; the frame then goes without touching either.
    // Only for a frame whose last reference the caller holds.
    VolatileLog *DetachBlock(LOG_BLOCK **block)
    {
        *block = m_Block;
        return std::exchange(m_Queue, nullptr);
    }

private:
    LOG_BLOCK *m_Block;
    VolatileLog *m_Queue; // referenced
    const UCHAR *m_Data;
    ULONG m_Length;
    ULONG64 m_TransactionId;
    std::atomic<LONG64> m_LastSent{-1};
    std::atomic<LONG64> m_FirstSent{-1};
    std::atomic<ULONG> m_Sends{0};
    std::atomic<BOOLEAN> m_Acknowledged{FALSE};
    FRAME_ENTRY m_Entry{};
};

FRAME_ENTRY *EntryOf(LIST_ENTRY *links) { return CONTAINING_RECORD(links, FRAME_ENTRY, Links); }
LogFrame *FrameOf(LIST_ENTRY *links) { return EntryOf(links)->Frame; }

// The element off its list: the list's reference on the frame goes.
void FreeFrameEntry(FRAME_ENTRY *entry) { entry->Frame->Release(); }

// The most blocks returned to their queue under one of its locks.
constexpr ULONG kReleaseRun = 64;

// Frees the frames taken off the in-flight list, after the frame lock. The
// blocks of frames no caller holds go back to their queue in runs, one queue
// lock per run of the same queue; a frame a caller still holds returns its
// block when the caller lets it go.
void FreeReleasedFrames(LIST_ENTRY *released)
{
    LOG_BLOCK *blocks[kReleaseRun];
    ULONG count = 0;
    VolatileLog *queue = nullptr;
    const auto flush = [&] {
        if (count == 0) {
            return;
        }
        queue->ReleaseBlocks(blocks, count);
        for (ULONG i = 0; i < count; ++i) {
            queue->Release(); // each frame's reference
        }
        count = 0;
    };
    while (!IsListEmpty(released)) {
        LogFrame *frame = FrameOf(RemoveHeadList(released));
        // Off the list, the frame can gain no reference: one is the list's alone.
        if (frame->GetRefCount() == 1) {
            LOG_BLOCK *block = nullptr;
            VolatileLog *owner = frame->DetachBlock(&block);
            if (owner != nullptr) {
                if (owner != queue || count == kReleaseRun) {
                    flush();
                    queue = owner;
                }
                blocks[count++] = block;
            }
        }
        FreeFrameEntry(frame->Entry());
    }
    flush();
}

// ---- AggregatedLog --------------------------------------------------------------

class AggregatedLog final : public virtual SharedObjectBase, public ICommunicationsLog {
public:
    AggregatedLog() : SharedObjectBase(nullptr) { InitializeListHead(&m_InFlight); }
    ~AggregatedLog() override;

    NTSTATUS Initialize();

    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    }

    NTSTATUS GetFirstFrame(ICommsFrame **frame) override { return GetFrame(frame, false); }
    NTSTATUS GetNextFrame(ICommsFrame **frame) override { return GetFrame(frame, true); }
    NTSTATUS GetFrames(BOOLEAN next, ULONG room, ICommsFrame **frames, ULONG capacity, ULONG *count) override;
    NTSTATUS EndIteration() override;
    NTSTATUS AddFrame(const void *bytes, ULONG length, LONG flags) override;
    NTSTATUS AddFrameInPlace(ULONG capacity, LONG flags, COMMS_FRAME_WRITER write, void *context) override;
    NTSTATUS AcknowledgeFrame(const ULONG64 *transactionId) override { return MarkDone(transactionId, true); }
    NTSTATUS AcknowledgeFrames(const ULONG64 *transactionIds, ULONG count, NTSTATUS *statuses) override;
    NTSTATUS AbandonFrame(const ULONG64 *transactionId) override { return MarkDone(transactionId, false); }
    NTSTATUS WaitForFrames(WAIT_TABLE *cancel, const LONG64 *timeout) override
    {
        return Wait(&m_Waiters[0], cancel, timeout);
    }
    NTSTATUS WaitForFramesOrEnd(WAIT_TABLE *cancel, const LONG64 *timeout, BOOLEAN (*ended)(void *context),
                                void *context) override
    {
        return Wait(&m_Waiters[0], cancel, timeout, 0, 0, ended, context);
    }
    NTSTATUS WaitForUrgentFrames(WAIT_TABLE *cancel, const LONG64 *timeout) override
    {
        return Wait(&m_Waiters[1], cancel, timeout);
    }
    NTSTATUS WaitForUrgentFramesOrBytes(WAIT_TABLE *cancel, ULONG queuedBytes, ULONG queuedFrames,
                                        const LONG64 *timeout, BOOLEAN (*ended)(void *context), void *context) override;
    ULONG GetUrgentFrameCount() override { return m_UrgentInFlight.load(std::memory_order_relaxed); }
    BOOLEAN HasQueuedFrames() override;
    ULONG64 GetQueuedBytes() override
    {
        const LONG64 bytes = m_QueuedBytes.load();
        return bytes > 0 ? static_cast<ULONG64>(bytes) : 0;
    }
    ULONG GetQueuedFrameCount() override
    {
        const LONG64 frames = m_QueuedFrames.load();
        return frames > 0 ? static_cast<ULONG>(frames) : 0;
    }

private:
    struct PRIORITY_SLOT {
        BOOLEAN Urgent;
        VolatileLog *Primary;
        UCHAR PrimarySlot;
        VolatileLog *Secondary;
        UCHAR SecondarySlot;
    };

    NTSTATUS AddLog(const PRIORITY_DESCRIPTOR *descriptor, bool secondary, VolatileLog *queue);
    NTSTATUS Offer(ULONG priority, LOG_BLOCK *block);
    // Puts a built block into the queue its flags choose; frees it when none takes it.
    NTSTATUS QueueBlock(PoolHolder<LOG_BLOCK> block, LONG flags);
    NTSTATUS GetFrame(ICommsFrame **frame, bool next);
    // Where a walk goes on; false (and STATUS_INVALID_PARAMETER) for a next
    // frame outside an iteration. Frame lock held.
    bool StartWalk(bool next, NTSTATUS *status);
    // The frame at the walk's position, referenced; the walk moves past it.
    // Frame lock held.
    LogFrame *TakeAtPosition();
    // What loads took off the queued counts, given back in one go.
    struct QUEUED_TAKEN {
        LONG64 Bytes;
        LONG64 Frames;
    };
    // With taken, the queued counts are left to the caller.
    NTSTATUS LoadFramesFromLogs(LIST_ENTRY **first, QUEUED_TAKEN *taken = nullptr);
    NTSTATUS LoadBlock(ULONG priority, VolatileLog *queue, LOG_BLOCK *block, LIST_ENTRY **first);
    NTSTATUS MarkDone(const ULONG64 *transactionId, bool acknowledged);
    // MarkDone's work, frame lock held; the frames it releases go to released.
    NTSTATUS MarkFrame(ULONG64 id, bool acknowledged, LIST_ENTRY *released);
    // Takes the acknowledged frames at the head off the list into released,
    // to be freed once the frame lock is let go. Frame lock held.
    void ReleaseAcknowledged(LIST_ENTRY *released);
    bool IsUrgent(ULONG priority) const { return priority < COMMS_LOG_PRIORITY_COUNT && m_Slots[priority].Urgent; }
    // Whether the window lets the priority load with this many in flight.
    bool IsLoadable(ULONG priority) const;
    // Watches the data events of exactly the queues the window lets load, so
    // that a held-back queue's pending data does not keep the waits returning.
    // Frame lock held.
    void UpdateWindowWaits();
    NTSTATUS Wait(WAIT_ENTRY *waiter, WAIT_TABLE *cancel, const LONG64 *timeout, ULONG queuedBytes = 0,
                  ULONG queuedFrames = 0, BOOLEAN (*ended)(void *context) = nullptr, void *context = nullptr);

    RwLock m_QueueLock;
    RwLock m_FrameLock;
    BOOLEAN m_Iterating = FALSE;
    LIST_ENTRY *m_Position = nullptr;
    std::atomic<ULONG64> m_Sequence{1};
    LIST_ENTRY m_InFlight;
    ULONG m_InFlightCount = 0;
    // The frame the last acknowledgement marked, while it is in the list:
    // the cloud answers in sending order, so the next one is nearly always
    // right behind it and a search from the head would pass every frame
    // marked during an iteration.
    LIST_ENTRY *m_LastMarked = nullptr;
    std::atomic<ULONG> m_UrgentInFlight{0};
    PRIORITY_SLOT m_Slots[COMMS_LOG_PRIORITY_COUNT]{};
    // Whether the priority's queues are registered with the waiters now, and
    // the window's stage they were registered for (0: below the first bound,
    // where every priority loads, as AddLog registers them).
    bool m_Watched[COMMS_LOG_PRIORITY_COUNT]{};
    ULONG m_WatchedStage = 0;
    // [0] watches every queue's data event, [1] only the urgent queues'.
    WAIT_ENTRY *m_Waiters = nullptr;
    // Bytes and number of the frames added and not loaded yet (briefly
    // counted before the queue takes a frame, so never below zero), and the
    // counts a wait wants signalled through the table (0: none).
    std::atomic<LONG64> m_QueuedBytes{0};
    std::atomic<LONG64> m_QueuedFrames{0};
    std::atomic<LONG64> m_QueuedBytesWanted{0};
    std::atomic<LONG64> m_QueuedFramesWanted{0};
    WAIT_TABLE_WITH_SLOTS<1> m_QueuedBytesReached{};
    bool m_QueuedBytesReady = false;
};

AggregatedLog::~AggregatedLog()
{
    // Every frame goes, acknowledged or not; the blocks return to their queues.
    while (!IsListEmpty(&m_InFlight)) {
        FreeFrameEntry(EntryOf(RemoveHeadList(&m_InFlight)));
    }
    for (PRIORITY_SLOT &slot : m_Slots) {
        for (VolatileLog *queue : {slot.Primary, slot.Secondary}) {
            if (queue == nullptr) {
                continue;
            }
            if (m_Waiters != nullptr) {
                UnregisterWaiter(queue->GetDataEvent(), &m_Waiters[0]);
                UnregisterWaiter(queue->GetDataEvent(), &m_Waiters[1]);
            }
            queue->Release();
        }
    }
    if (m_QueuedBytesReady) {
        DestroyWaitTable(&m_QueuedBytesReached.Table);
    }
    if (m_Waiters != nullptr) {
        for (int i = 0; i < 2; ++i) {
            DestroyWaitEntryEvent(&m_Waiters[i]);
            m_Waiters[i].~WAIT_ENTRY();
        }
        ExFreePoolWithTag(m_Waiters, QV_TAG_COMMS_LOG);
    }
}

NTSTATUS AggregatedLog::Initialize()
{
    NTSTATUS status = m_QueueLock.Initialize();
    if (NT_SUCCESS(status)) {
        status = m_FrameLock.Initialize();
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = InitializeWaitTable(QV_WAIT_TABLE_LEVEL, 1, &m_QueuedBytesReached.Table);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_QueuedBytesReady = true;

    void *buffer = ExAllocatePoolWithTag(NonPagedPool, 2 * sizeof(WAIT_ENTRY), QV_TAG_COMMS_LOG);
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate consumer buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_Waiters = static_cast<WAIT_ENTRY *>(buffer);
    for (int i = 0; i < 2; ++i) {
        new (&m_Waiters[i]) WAIT_ENTRY();
    }
    for (int i = 0; i < 2; ++i) {
        InitializeWaitEntry(&m_Waiters[i], FALSE);
        if (m_Waiters[i].Event.State != STATUS_SUCCESS) {
            status = m_Waiters[i].Event.State;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create log: %!STATUS!", status);
            return status;
        }
    }

    for (const PRIORITY_DESCRIPTOR &descriptor : kPriorities) {
        if (!descriptor.Present) {
            continue;
        }
        RefHolder<VolatileLog> queue(NewObject<VolatileLog>(QV_TAG_COMMS_LOG_QUEUE));
        if (!queue) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            QV_TRACE(TRACE_LEVEL_ERROR, "Communications::VolatileLog failed:%!STATUS!", status);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create log: %!STATUS!", status);
            return status;
        }
        status = queue->Initialize();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create log: %!STATUS!", status);
            return status;
        }
        status = AddLog(&descriptor, false, queue.get()); // AddLog keeps its own reference
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add log: %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS AggregatedLog::AddLog(const PRIORITY_DESCRIPTOR *descriptor, bool secondary, VolatileLog *queue)
{
    if (descriptor->Priority >= COMMS_LOG_PRIORITY_COUNT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Log priority too large: %d", static_cast<int>(descriptor->Priority));
        return STATUS_INVALID_PARAMETER;
    }
    m_QueueLock.AcquireExclusive();
    PRIORITY_SLOT &slot = m_Slots[descriptor->Priority];
    slot.Urgent = descriptor->Urgent;
    VolatileLog *&place = secondary ? slot.Secondary : slot.Primary;
    if (place != nullptr) {
        m_QueueLock.ReleaseExclusive();
        QV_TRACE(TRACE_LEVEL_ERROR, "Log already present: %d", static_cast<int>(descriptor->Priority));
        return STATUS_INVALID_PARAMETER;
    }
    queue->AddRef();
    place = queue;
    const UCHAR slotByte = static_cast<UCHAR>(descriptor->Priority << 4 | (secondary ? 1 : 0));
    (secondary ? slot.SecondarySlot : slot.PrimarySlot) = slotByte;
    RegisterWaiter(queue->GetDataEvent(), &m_Waiters[0]);
    if (descriptor->Urgent) {
        RegisterWaiter(queue->GetDataEvent(), &m_Waiters[1]);
    }
    m_Watched[descriptor->Priority] = true; // the window starts open
    m_QueueLock.ReleaseExclusive();
    return STATUS_SUCCESS;
}

// ---- Adding -----------------------------------------------------------------------

NTSTATUS AggregatedLog::Offer(ULONG priority, LOG_BLOCK *block)
{
    const PRIORITY_SLOT &slot = m_Slots[priority];
    const struct {
        VolatileLog *Queue;
        UCHAR SlotByte;
    } places[] = {{slot.Primary, slot.PrimarySlot}, {slot.Secondary, slot.SecondarySlot}};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (const auto &place : places) {
        if (place.Queue == nullptr) {
            continue;
        }
        const ULONG64 sequence = m_Sequence.fetch_add(1, std::memory_order_relaxed) + 1;
        block->TransactionId = sequence << 8 | place.SlotByte;
        status = place.Queue->AddBlock(block);
        if (NT_SUCCESS(status)) {
            return status;
        }
    }
    return status;
}

namespace {

// A block with room for a frame of length bytes; empty, traced, when the
// length would wrap the block's u32 total size or there is no memory.
NTSTATUS AllocateBlock(ULONG length, PoolHolder<LOG_BLOCK> *block)
{
    if (length >= 0xFFFFFFFFu - COMMS_LOG_BLOCK_OVERHEAD) { // the u32 total size would wrap
        QvTrace(TRACE_LEVEL_ERROR, 4, nullptr, nullptr, 0, "blockLength overflow detected: %!STATUS!",
                STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    *block = PoolHolder<LOG_BLOCK>::Allocate(size_t{length} + COMMS_LOG_BLOCK_OVERHEAD, QV_TAG_COMMS_LOG_BLOCK,
                                             NonPagedPool);
    if (!*block) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate log block");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// The header and record head of a block holding a frame of length bytes.
void SetBlockHead(LOG_BLOCK *block, ULONG length)
{
    memset(block, 0, sizeof(*block));
    block->Version = 1;
    block->TotalSize = length + COMMS_LOG_BLOCK_OVERHEAD;
    block->RecordCount = 1;
    block->FrameLength = length;
}

} // namespace

NTSTATUS AggregatedLog::AddFrame(const void *bytes, ULONG length, LONG flags)
{
    if (bytes == nullptr && length != 0 && length < 0xFFFFFFFFu - COMMS_LOG_BLOCK_OVERHEAD) {
        return STATUS_INVALID_PARAMETER;
    }
    PoolHolder<LOG_BLOCK> block;
    const NTSTATUS status = AllocateBlock(length, &block);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    SetBlockHead(block.get(), length);
    if (length != 0) {
        memcpy(block->Frame(), bytes, length);
    }
    return QueueBlock(std::move(block), flags);
}

NTSTATUS AggregatedLog::AddFrameInPlace(ULONG capacity, LONG flags, COMMS_FRAME_WRITER write, void *context)
{
    if (write == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PoolHolder<LOG_BLOCK> block;
    NTSTATUS status = AllocateBlock(capacity, &block);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG length = 0;
    status = write(context, block->Frame(), capacity, &length);
    if (status == STATUS_BUFFER_TOO_SMALL && length > capacity) {
        // What the first try wrote is of no use: a block of the size asked for, and the frame anew.
        capacity = length;
        block.reset();
        status = AllocateBlock(capacity, &block);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = write(context, block->Frame(), capacity, &length);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (length > capacity) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // The head once the length is known.
    SetBlockHead(block.get(), length);
    return QueueBlock(std::move(block), flags);
}

NTSTATUS AggregatedLog::QueueBlock(PoolHolder<LOG_BLOCK> block, LONG flags)
{
    const ULONG bits = static_cast<ULONG>(flags);
    const LONG64 length = block->FrameLength;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    bool accepted = false;
    // Counted before a queue takes it: the sender may load it at once.
    const LONG64 queued = m_QueuedBytes.fetch_add(length) + length;
    const LONG64 frames = m_QueuedFrames.fetch_add(1) + 1;
    if ((bits & COMMS_LOG_FLAG_PRIORITY_3) != 0) {
        for (LONG priority = 3; priority >= 0 && !accepted; --priority) {
            status = Offer(static_cast<ULONG>(priority), block.get());
            accepted = NT_SUCCESS(status);
        }
    } else {
        const ULONG priority = (bits & COMMS_LOG_FLAG_PRIORITY_2) != 0   ? 2
                               : (bits & COMMS_LOG_FLAG_PRIORITY_0) != 0 ? 0
                                                                         : 1;
        status = Offer(priority, block.get());
        accepted = NT_SUCCESS(status);
    }
    if (accepted) {
        (void)block.release(); // the queue's block now
    }
    if (!accepted) {
        m_QueuedBytes.fetch_sub(length);
        m_QueuedFrames.fetch_sub(1);
    } else {
        const LONG64 wantedBytes = m_QueuedBytesWanted.load();
        const LONG64 wantedFrames = m_QueuedFramesWanted.load();
        if ((wantedBytes != 0 && queued >= wantedBytes) || (wantedFrames != 0 && frames >= wantedFrames)) {
            SignalWaiters(&m_QueuedBytesReached.Table);
        }
    }
    // Refused, the block is freed on the way out; the last queue's answer is
    // STATUS_LOG_FULL when the queues were full.
    return status;
}

// ---- Loading and iterating --------------------------------------------------------

NTSTATUS AggregatedLog::LoadBlock(ULONG priority, VolatileLog *queue, LOG_BLOCK *block, LIST_ENTRY **first)
{
    LogFrame *frame = NewObject<LogFrame>(QV_TAG_COMMS_LOG_FRAME, block, queue, block->Frame(), block->FrameLength,
                                          block->TransactionId);
    if (frame == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate frame");
        queue->ReleaseBlock(block, false);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The frame returns the block; its creation reference is the list's.
    queue->AddRef();
    FRAME_ENTRY *entry = frame->Entry();
    InsertTailList(&m_InFlight, &entry->Links);
    m_InFlightCount += 1;
    if (IsUrgent(priority)) {
        m_UrgentInFlight.fetch_add(1, std::memory_order_relaxed);
    }
    UpdateWindowWaits();
    *first = &entry->Links;
    return STATUS_SUCCESS;
}

bool AggregatedLog::IsLoadable(ULONG priority) const
{
    const PRIORITY_SLOT &slot = m_Slots[priority];
    if (m_InFlightCount >= COMMS_LOG_WINDOW_CLOSED) {
        return false;
    }
    if (m_InFlightCount >= COMMS_LOG_WINDOW_URGENT && !(priority == 3 && slot.Urgent)) {
        return false;
    }
    return m_InFlightCount < COMMS_LOG_WINDOW_NOT_URGENT || slot.Urgent;
}

void AggregatedLog::UpdateWindowWaits()
{
    if (m_Waiters == nullptr) {
        return;
    }
    // What each priority may load changes only where the count crosses a
    // window bound.
    const ULONG stage = m_InFlightCount < COMMS_LOG_WINDOW_NOT_URGENT ? 0
                        : m_InFlightCount < COMMS_LOG_WINDOW_URGENT   ? 1
                        : m_InFlightCount < COMMS_LOG_WINDOW_CLOSED   ? 2
                                                                      : 3;
    if (stage == m_WatchedStage) {
        return;
    }
    m_WatchedStage = stage;
    for (ULONG priority = 0; priority < COMMS_LOG_PRIORITY_COUNT; ++priority) {
        const bool loadable = IsLoadable(priority);
        if (loadable == m_Watched[priority]) {
            continue;
        }
        m_Watched[priority] = loadable;
        const PRIORITY_SLOT &slot = m_Slots[priority];
        for (VolatileLog *queue : {slot.Secondary, slot.Primary}) {
            if (queue == nullptr) {
                continue;
            }
            if (!loadable) {
                UnregisterWaiter(queue->GetDataEvent(), &m_Waiters[0]);
                UnregisterWaiter(queue->GetDataEvent(), &m_Waiters[1]);
                continue;
            }
            RegisterWaiter(queue->GetDataEvent(), &m_Waiters[0]);
            if (slot.Urgent) {
                RegisterWaiter(queue->GetDataEvent(), &m_Waiters[1]);
            }
            queue->SignalIfPending();
        }
    }
}

NTSTATUS AggregatedLog::LoadFramesFromLogs(LIST_ENTRY **first, QUEUED_TAKEN *taken)
{
    for (LONG p = 3; p >= 0; --p) {
        const ULONG priority = static_cast<ULONG>(p);
        const PRIORITY_SLOT &slot = m_Slots[priority];
        if (!IsLoadable(priority)) {
            continue;
        }
        for (VolatileLog *queue : {slot.Secondary, slot.Primary}) {
            if (queue == nullptr) {
                continue;
            }
            LOG_BLOCK *block = nullptr;
            const NTSTATUS status = queue->GetBlock(&block);
            if (status == STATUS_END_OF_FILE) {
                continue;
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get frame from log: %!STATUS!", status);
                continue;
            }
            // Handed out, even when it cannot be loaded: it is not given out again.
            if (taken != nullptr) {
                taken->Bytes += block->FrameLength;
                taken->Frames += 1;
            } else {
                m_QueuedBytes.fetch_sub(block->FrameLength);
                m_QueuedFrames.fetch_sub(1);
            }
            return LoadBlock(priority, queue, block, first);
        }
    }
    return STATUS_END_OF_FILE;
}

bool AggregatedLog::StartWalk(bool next, NTSTATUS *status)
{
    if (next && !m_Iterating) {
        *status = STATUS_INVALID_PARAMETER;
        return false;
    }
    if (!m_Iterating && !IsListEmpty(&m_InFlight)) {
        m_Position = m_InFlight.Flink;
    }
    *status = STATUS_SUCCESS;
    return true;
}

LogFrame *AggregatedLog::TakeAtPosition()
{
    LogFrame *found = FrameOf(m_Position);
    found->AddRef();
    m_Position = m_Position->Flink == &m_InFlight ? nullptr : m_Position->Flink;
    m_Iterating = TRUE;
    return found;
}

NTSTATUS AggregatedLog::GetFrame(ICommsFrame **frame, bool next)
{
    if (frame == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *frame = nullptr;
    m_FrameLock.AcquireExclusive();

    NTSTATUS status = STATUS_SUCCESS;
    if (StartWalk(next, &status)) {
        if (m_Position == nullptr) {
            if (m_InFlightCount < COMMS_LOG_WINDOW_CLOSED) {
                status = LoadFramesFromLogs(&m_Position);
            } else {
                status = STATUS_END_OF_FILE;
            }
        }
        if (NT_SUCCESS(status)) {
            *frame = TakeAtPosition();
        }
    }

    m_FrameLock.ReleaseExclusive();
    return status;
}

NTSTATUS AggregatedLog::GetFrames(BOOLEAN next, ULONG room, ICommsFrame **frames, ULONG capacity, ULONG *count)
{
    if (count == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = 0;
    if (frames == nullptr || capacity == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    m_FrameLock.AcquireExclusive();

    NTSTATUS status = STATUS_SUCCESS;
    ULONG taken = 0;
    if (StartWalk(next != FALSE, &status)) {
        if (m_Position != nullptr) {
            // The frames in flight, up to the end of the list: loads wait for
            // the next call, which knows the room these leave.
            while (taken < capacity && m_Position != nullptr) {
                frames[taken++] = TakeAtPosition();
            }
        } else {
            // One load per frame, as GetNextFrame would: each sees the window
            // the one before left. The queued counts go down once for the
            // batch: only this thread's coalescing waits compare producers'
            // counts with a bound, and never while it loads.
            QUEUED_TAKEN queued{};
            while (taken < capacity) {
                status = m_InFlightCount < COMMS_LOG_WINDOW_CLOSED ? LoadFramesFromLogs(&m_Position, &queued)
                                                                   : STATUS_END_OF_FILE;
                if (!NT_SUCCESS(status)) {
                    break;
                }
                LogFrame *loaded = TakeAtPosition();
                frames[taken++] = loaded;
                if (loaded->GetLength() > room) {
                    break; // the walk stops at it
                }
                room -= loaded->GetLength();
            }
            if (queued.Frames != 0) {
                m_QueuedBytes.fetch_sub(queued.Bytes);
                m_QueuedFrames.fetch_sub(queued.Frames);
            }
            // The end of the queues ends only an empty batch.
            if (status == STATUS_END_OF_FILE && taken != 0) {
                status = STATUS_SUCCESS;
            }
        }
    }

    m_FrameLock.ReleaseExclusive();
    *count = taken;
    return status;
}

void AggregatedLog::ReleaseAcknowledged(LIST_ENTRY *released)
{
    const ULONG before = m_InFlightCount;
    while (!IsListEmpty(&m_InFlight)) {
        LogFrame *frame = FrameOf(m_InFlight.Flink);
        if (!frame->IsAcknowledged()) {
            break;
        }
        LIST_ENTRY *links = RemoveHeadList(&m_InFlight);
        if (links == m_LastMarked) {
            m_LastMarked = nullptr;
        }
        m_InFlightCount -= 1;
        InsertTailList(released, links);
    }
    if (m_InFlightCount != before) {
        UpdateWindowWaits();
    }
}

NTSTATUS AggregatedLog::EndIteration()
{
    LIST_ENTRY released;
    InitializeListHead(&released);
    m_FrameLock.AcquireExclusive();
    m_Iterating = FALSE;
    m_Position = nullptr;
    ReleaseAcknowledged(&released);
    m_FrameLock.ReleaseExclusive();
    FreeReleasedFrames(&released);
    return STATUS_SUCCESS;
}

NTSTATUS AggregatedLog::MarkDone(const ULONG64 *transactionId, bool acknowledged)
{
    if (transactionId == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    LIST_ENTRY released;
    InitializeListHead(&released);
    m_FrameLock.AcquireExclusive();
    const NTSTATUS status = MarkFrame(*transactionId, acknowledged, &released);
    m_FrameLock.ReleaseExclusive();
    FreeReleasedFrames(&released);
    return status;
}

NTSTATUS AggregatedLog::AcknowledgeFrames(const ULONG64 *transactionIds, ULONG count, NTSTATUS *statuses)
{
    if (count != 0 && (transactionIds == nullptr || statuses == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    LIST_ENTRY released;
    InitializeListHead(&released);
    m_FrameLock.AcquireExclusive();
    for (ULONG i = 0; i < count; ++i) {
        statuses[i] = MarkFrame(transactionIds[i], true, &released);
    }
    m_FrameLock.ReleaseExclusive();
    FreeReleasedFrames(&released);
    return STATUS_SUCCESS;
}

NTSTATUS AggregatedLog::MarkFrame(ULONG64 id, bool acknowledged, LIST_ENTRY *released)
{
    NTSTATUS status = STATUS_NOT_FOUND;
    // From behind the last marked frame to the tail, then from the head up
    // to it: every frame once, as a search from the head (ids are unique).
    LIST_ENTRY *const from = m_LastMarked != nullptr ? m_LastMarked->Flink : m_InFlight.Flink;
    LIST_ENTRY *found = nullptr;
    for (LIST_ENTRY *entry = from; found == nullptr && entry != &m_InFlight; entry = entry->Flink) {
        found = FrameOf(entry)->GetTransactionId() == id ? entry : nullptr;
    }
    for (LIST_ENTRY *entry = m_InFlight.Flink; found == nullptr && entry != from; entry = entry->Flink) {
        found = FrameOf(entry)->GetTransactionId() == id ? entry : nullptr;
    }
    if (found != nullptr) {
        LogFrame *frame = FrameOf(found);
        // A resent frame is acknowledged again; only the first counts.
        if (frame->IsAcknowledged()) {
            status = acknowledged ? STATUS_ALREADY_COMMITTED : STATUS_SUCCESS;
        } else {
            frame->MarkAcknowledged();
            m_LastMarked = found;
            if (IsUrgent(CommsTransactionPriority(id))) {
                m_UrgentInFlight.fetch_sub(1, std::memory_order_relaxed);
            }
            if (!m_Iterating) {
                ReleaseAcknowledged(released);
            }
            status = STATUS_SUCCESS;
        }
    }
    return status;
}

BOOLEAN AggregatedLog::HasQueuedFrames()
{
    bool pending = false;
    for (const PRIORITY_SLOT &slot : m_Slots) {
        for (VolatileLog *queue : {slot.Secondary, slot.Primary}) {
            pending = pending || (queue != nullptr && queue->HasPending());
        }
    }
    return pending ? TRUE : FALSE;
}

// ---- Waiting ----------------------------------------------------------------------

NTSTATUS AggregatedLog::WaitForUrgentFramesOrBytes(WAIT_TABLE *cancel, ULONG queuedBytes, ULONG queuedFrames,
                                                   const LONG64 *timeout, BOOLEAN (*ended)(void *context),
                                                   void *context)
{
    return Wait(&m_Waiters[1], cancel, timeout, queuedBytes, queuedFrames, ended, context);
}

NTSTATUS AggregatedLog::Wait(WAIT_ENTRY *waiter, WAIT_TABLE *cancel, const LONG64 *timeout, ULONG queuedBytes,
                             ULONG queuedFrames, BOOLEAN (*ended)(void *context), void *context)
{
    LONG milliseconds = -1;
    if (timeout != nullptr) {
        const ULONG64 magnitude = *timeout < 0 ? 0 - static_cast<ULONG64>(*timeout) : static_cast<ULONG64>(*timeout);
        const ULONG64 ms = magnitude / 10000;
        milliseconds = ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<LONG>(ms);
    }

    // A signal left from an earlier wait must not end this one: the queues'
    // pending data is counted in the waiter, not in its event.
    QvResetEvent(&waiter->Event);
    ULONG64 cancelSequence = 0;
    if (cancel != nullptr) {
        cancelSequence = RegisterWaiter(cancel, waiter);
        if (cancelSequence == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot register the cancel object: every slot is taken");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // The counts are wanted before they are read, and read before the wait:
    // an adder that reaches one after the read finds it wanted and signals.
    const bool counts = queuedBytes != 0 || queuedFrames != 0;
    ULONG64 bytesSequence = 0;
    if (counts) {
        bytesSequence = RegisterWaiter(&m_QueuedBytesReached.Table, waiter);
        m_QueuedBytesWanted.store(queuedBytes);
        m_QueuedFramesWanted.store(queuedFrames);
    }
    ULONG64 result = 0;
    bool endedEarly = false;
    if (counts && bytesSequence == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot watch the queued bytes: every slot is taken");
        result = QV_WAIT_SIGNAL_FAILED;
    } else if ((queuedBytes != 0 && m_QueuedBytes.load() >= static_cast<LONG64>(queuedBytes)) ||
               (queuedFrames != 0 && m_QueuedFrames.load() >= static_cast<LONG64>(queuedFrames))) {
        result = bytesSequence;
    } else if (ended != nullptr && ended(context)) {
        endedEarly = true;
    } else {
        result = WaitForWaiterSignal(waiter, milliseconds);
    }
    if (counts) {
        m_QueuedBytesWanted.store(0);
        m_QueuedFramesWanted.store(0);
        UnregisterWaiter(&m_QueuedBytesReached.Table, waiter);
    }
    if (cancel != nullptr) {
        UnregisterWaiter(cancel, waiter);
    }

    if (endedEarly) {
        return STATUS_CANCELLED;
    }

    if (result == QV_WAIT_SIGNAL_TIMEOUT) {
        return STATUS_TIMEOUT;
    }
    if (result == QV_WAIT_SIGNAL_FAILED) {
        return STATUS_UNSUCCESSFUL;
    }
    if (static_cast<LONG64>(result) < 0) {
        return static_cast<NTSTATUS>(static_cast<LONG64>(result));
    }
    if (cancel != nullptr && result == cancelSequence) {
        return STATUS_CANCELLED;
    }
    return STATUS_SUCCESS;
}

} // namespace Communications

NTSTATUS CreateCommunicationsLog(ICommunicationsLog **log)
{
    if (log == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *log = nullptr;
    auto *object = Communications::NewObject<Communications::AggregatedLog>(QV_TAG_COMMS_LOG);
    if (object == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Communications::AggregatedLog failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RefHolder<ICommunicationsLog> created(object);
    const NTSTATUS status = object->Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Communications::AggregatedLog::Initialize failed:%!STATUS!", status);
        return status;
    }
    *log = created.release();
    return STATUS_SUCCESS;
}
