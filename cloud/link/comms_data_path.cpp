// The data path of Comms: events into frames of the communications log, the
// send thread that packs acknowledgements and due frames into one buffer per
// send, the receive thread, and the retransmit time-out that doubles while
// the cloud stays silent and halves back with each acknowledgement.

#define QV_TRACE_FACILITY 4

#include <algorithm>
#include <atomic>
#include <cstring>

#include "cloud/link/comms.h"
#include "core/component_manager.h"
#include "core/event_codec.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

// One iteration of the process-wide log at a time.
std::mutex g_LogIterationLock;

// The most acknowledgements handled together (a cloud's batch of them
// arrives in one read).
constexpr ULONG kAckBatch = 64;

// The most frames one call of the log hands the send thread.
constexpr ULONG kFrameBatch = 64;

// The most frames the stream interval holds for one send.
constexpr ULONG kStreamHeldFrames = COMMS_LOG_WINDOW_NOT_URGENT / 2;

// The capacity an event frame's block is reserved with, from the size the
// codec demanded for the last frame of an event id with the same hash: an
// eighth more, so that a slightly longer one still goes in on the first
// walk. One a block does not hold is encoded once more into a block of its
// size. Hints only: ids that share a slot cost a second walk now and then.
constexpr ULONG kFrameHintSlots = 256;
constexpr ULONG kFirstFrameCapacity = 1024;
std::atomic<USHORT> g_FrameSizeHints[kFrameHintSlots];

std::atomic<USHORT> &FrameSizeHint(ULONG eventId) { return g_FrameSizeHints[(eventId * 0x9E3779B1u) >> 24]; }

ULONG FrameCapacityFor(ULONG eventId)
{
    const ULONG hint = FrameSizeHint(eventId).load(std::memory_order_relaxed);
    if (hint == 0) {
        return kFirstFrameCapacity;
    }
    return std::min(hint + hint / 8, CLOUD_FRAME_MAX_SIZE);
}

// An event frame written straight into the block of the communications log
// that keeps it: the header, then the event's message.
struct EVENT_FRAME_WRITE {
    IEventBus *Bus;
    IEvent *Event;
    ULONG EventId;
    NTSTATUS Encoding; // the encoder's refusal; success while it has none
};

// What the codec demanded for this frame is the next one's hint.
void KeepFrameSizeHint(ULONG eventId, ULONG size)
{
    std::atomic<USHORT> &hint = FrameSizeHint(eventId);
    const auto demanded = static_cast<USHORT>(size + CLOUD_EVENT_HEADER_SIZE);
    if (hint.load(std::memory_order_relaxed) != demanded) {
        hint.store(demanded, std::memory_order_relaxed);
    }
}

NTSTATUS WriteEventFrame(void *context, UCHAR *frame, ULONG capacity, ULONG *length)
{
    auto *write = static_cast<EVENT_FRAME_WRITE *>(context);
    ULONG written = 0;
    ULONG size = 0;
    const NTSTATUS status = SerializeEventSized(write->Bus, write->Event, frame + CLOUD_EVENT_HEADER_SIZE,
                                                capacity - CLOUD_EVENT_HEADER_SIZE, EVENT_FORMAT_CLOUD, &written,
                                                &size);
    if (status == STATUS_BUFFER_TOO_SMALL) {
        if (size > CLOUD_EVENT_MAX_PAYLOAD) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Tried to send an event that was too large");
            write->Encoding = STATUS_BUFFER_OVERFLOW;
            return STATUS_BUFFER_OVERFLOW;
        }
        KeepFrameSizeHint(write->EventId, size);
        *length = size + CLOUD_EVENT_HEADER_SIZE;
        return status;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed with something other than Buffer too small with zero length buffer: %!STATUS!", status);
        write->Encoding = status;
        return status;
    }
    KeepFrameSizeHint(write->EventId, size);
    memset(frame, 0, CLOUD_EVENT_HEADER_SIZE);
    *length = written + CLOUD_EVENT_HEADER_SIZE;
    CloudWriteEventHeader(frame, *length, write->EventId);
    return STATUS_SUCCESS;
}

ULONG64 WallClockNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec)) / 100 +
           116444736000000000ull;
}

} // namespace

LONG64 Comms::GetRetransmitTimeout() { return m_RetransmitTimeout.load(); }

NTSTATUS Comms::SendEventToCloud(IEventBus *bus, IEvent *event, ULONG deliveryFlags)
{
    if (bus == nullptr || event == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG eventId = event->GetEventId();
    const USHORT type = static_cast<USHORT>(eventId & 0xFFFF);
    if (type == EVENT_TYPE_CONFIGURATION_LOADED) {
        const NTSTATUS status = ProcessConfigurationLoadedEvent(bus, event);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessConfigurationLoadedEvent failed: %!STATUS!", status);
        }
        return status;
    }
    if (type == EVENT_TYPE_ALLOW_LOCAL_PORT || type == EVENT_TYPE_REVERT_LOCAL_PORT) {
        // The connection lock is held through reconnects and their waits: the
        // send thread applies the request on its connection, the bus thread
        // only leaves it there and wakes it.
        m_PortRequest.store(type == EVENT_TYPE_ALLOW_LOCAL_PORT ? 1 : 2);
        if (m_WaitTablesReady) {
            SignalWaiters(&m_AckPending.Table);
        }
    }
    // The event is encoded once, into the log's own block: no size query
    // first and no frame of its own to copy from.
    ICommunicationsLog *log = GetCommunicationsLog();
    EVENT_FRAME_WRITE write{bus, event, eventId, STATUS_SUCCESS};
    const NTSTATUS status = log != nullptr ? log->AddFrameInPlace(FrameCapacityFor(eventId),
                                                                  static_cast<LONG>(deliveryFlags & 0xFFFF0000u),
                                                                  WriteEventFrame, &write)
                                           : STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status) && NT_SUCCESS(write.Encoding)) {
        // Counted each time, logged once per interval: a full log refuses
        // every event of a burst.
        CountDroppedEvent(CommsLogPriorityOfFlags(deliveryFlags), status);
    }
    return status;
}

void Comms::ApplyLocalPortRequest(ISocket *socket)
{
    // A request that finds the connection gone waits for the next one.
    if (m_PortRequest.load() == 0 || socket == nullptr || !socket->IsConnected()) {
        return;
    }
    const ULONG request = m_PortRequest.exchange(0);
    if (request == 1) {
        socket->AllowLocalPort();
    } else if (request == 2) {
        socket->RevertLocalPort();
    }
}

ULONG Comms::FillWithAcks(ULONG fill)
{
    std::lock_guard lock(m_AckLock);
    while (m_AckHead != nullptr && CLOUD_FRAME_MAX_SIZE - fill >= CLOUD_ACK_SIZE) {
        const PoolHolder<ACK_NODE> node(m_AckHead, QV_TAG_COMMS_ACK); // off the queue, freed under the lock
        m_AckHead = node->Next;
        if (m_AckHead == nullptr) {
            m_AckTail = nullptr;
        }
        memcpy(m_SendBuffer.get() + fill, node->Frame, CLOUD_ACK_SIZE);
        fill += CLOUD_ACK_SIZE;
    }
    return fill;
}

void Comms::FreeAckQueue()
{
    std::lock_guard lock(m_AckLock);
    while (m_AckHead != nullptr) {
        const PoolHolder<ACK_NODE> node(m_AckHead, QV_TAG_COMMS_ACK);
        m_AckHead = node->Next;
    }
    m_AckTail = nullptr;
}

NTSTATUS Comms::QueueAck(ULONG64 transactionId)
{
    auto held = PoolHolder<ACK_NODE>::Allocate(sizeof(ACK_NODE), QV_TAG_COMMS_ACK, NonPagedPool);
    if (!held) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate pool");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    held->Next = nullptr;
    CloudWriteAck(held->Frame, transactionId);
    bool wasEmpty;
    {
        std::lock_guard lock(m_AckLock);
        ACK_NODE *node = held.release(); // the queue owns it from here
        wasEmpty = m_AckHead == nullptr;
        if (m_AckTail != nullptr) {
            m_AckTail->Next = node;
        } else {
            m_AckHead = node;
        }
        m_AckTail = node;
    }
    if (wasEmpty) {
        SignalWaiters(&m_AckPending.Table);
        SignalWaiters(&m_CoalescingCut.Table);
    }
    return STATUS_SUCCESS;
}

bool Comms::AcksQueued()
{
    std::lock_guard lock(m_AckLock);
    return m_AckHead != nullptr;
}

NTSTATUS Comms::FillWithFrames(ULONG *fill)
{
    ICommunicationsLog *log = GetCommunicationsLog();
    if (log == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    std::lock_guard iteration(g_LogIterationLock);
    m_FillPending = false;
    const ULONG start = *fill;
    const LONG64 now = QvSocketNow();
    const LONG64 retransmit = -m_RetransmitTimeout.load();
    const ULONG resendLimit = m_Tunables.ResendLimit;
    const LONG64 resendAge = static_cast<LONG64>(
        m_Tunables.ResendAgeSeconds > 0x7FFFFFFFull ? 0x7FFFFFFFull : m_Tunables.ResendAgeSeconds) *
                             COMMS_UNITS_PER_SECOND;
    CommsFrameBatch<kFrameBatch> frames;
    NTSTATUS status = frames.Get(log, FALSE, CLOUD_FRAME_MAX_SIZE - *fill);
    if (status == STATUS_END_OF_FILE) {
        log->EndIteration();
        return status;
    }
    if (!NT_SUCCESS(status) && frames.size() == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error during initial steps: %!STATUS!", status);
        log->EndIteration();
        return status;
    }
    for (;;) {
        bool full = false;
        for (ULONG i = 0; i < frames.size() && !full; ++i) {
            ICommsFrame *frame = frames[i];
            if (frame->IsAcknowledged()) {
                continue;
            }
            const LONG64 last = frame->GetLastSentTime();
            const bool due = last == -1 || now < last || now - last >= retransmit;
            const ULONG sends = frame->GetSendCount();
            const LONG64 first = frame->GetFirstSentTime();
            if (due && sends >= resendLimit && first >= 0 && now - first >= resendAge) {
                // Released in order, one frame the cloud never takes would
                // hold the window shut for good: give it up.
                const ULONG64 id = frame->GetTransactionId();
                QV_TRACE(TRACE_LEVEL_ERROR, "Frame TxID %I64x not acknowledged after %lu sendings, dropped as lost",
                         id, sends);
                if (NT_SUCCESS(log->AbandonFrame(&id))) {
                    CountLostFrame();
                    FramesOffWire(1);
                }
            } else if (due) {
                const ULONG length = frame->GetLength();
                if (length > CLOUD_FRAME_MAX_SIZE - *fill) {
                    m_FillPending = true;
                    full = true;
                    continue;
                }
                const ULONG64 id = frame->GetTransactionId();
                if (sends == 0) {
                    m_FramesAwaitingAck.fetch_add(1);
                    m_FramesInBuffer.fetch_add(1);
                }
                frame->SetLastSentTime(now);
                if (CommsTransactionPriority(id) >= COMMS_LOG_FIRST_URGENT_PRIORITY) {
                    m_FillUrgent = true;
                }
                memcpy(m_SendBuffer.get() + *fill, frame->GetData(), length);
                // Every sending of a frame carries the id the log gave it.
                CloudWriteBe64(m_SendBuffer.get() + *fill + 8, id);
                *fill += length;
            }
        }
        if (full) {
            break;
        }
        if (!NT_SUCCESS(status)) {
            // A load failed behind the frames it came with.
            QV_TRACE(TRACE_LEVEL_ERROR, "Error getting next frame: %!STATUS!", status);
            break;
        }
        status = frames.Get(log, TRUE, CLOUD_FRAME_MAX_SIZE - *fill); // gives the batch back first
        if (status == STATUS_END_OF_FILE) {
            status = STATUS_SUCCESS;
            break;
        }
        if (!NT_SUCCESS(status) && frames.size() == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error getting next frame: %!STATUS!", status);
            break;
        }
    }
    frames.reset(); // given back before the iteration ends
    const NTSTATUS ended = log->EndIteration();
    if (!NT_SUCCESS(ended)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error closing iteration: %!STATUS!", ended);
    }
    if (*fill != start) {
        return STATUS_SUCCESS;
    }
    return NT_SUCCESS(status) ? STATUS_END_OF_FILE : status;
}

void Comms::FramesOffWire(ULONG frames)
{
    if (frames == 0) {
        return;
    }
    // Never below zero: acknowledgements of frames sent on an earlier
    // connection arrive after the count started afresh.
    LONG64 count = m_FramesAwaitingAck.load();
    while (count > 0 &&
           !m_FramesAwaitingAck.compare_exchange_weak(count, count > frames ? count - frames : LONG64{0})) {
    }
    // What the last of them one by one would have found: the fewest left.
    const LONG64 left = count >= frames ? count - frames : -1;
    if (left <= m_FramesInBuffer.load() && m_WaitTablesReady && m_CoalescingForWire.load()) {
        SignalWaiters(&m_CoalescingCut.Table);
    }
}

bool Comms::FramesOnWire() { return m_FramesAwaitingAck.load() > m_FramesInBuffer.load(); }

bool Comms::CoalesceSend(ICommunicationsLog *log, ULONG fill, LONG64 lastFramesSent)
{
    const LONG64 zero = 0;
    const LONG64 start = QvSocketNow();
    const LONG64 deadline = start - m_Timings.CoalescingWait;
    LONG64 intervalEnd = lastFramesSent >= 0 ? lastFramesSent - m_Timings.StreamSendInterval : start;
    const ULONG room = CLOUD_FRAME_MAX_SIZE - fill;
    if (room == 0) {
        return true;
    }
    // The interval holds no more frames than half the window: held longer,
    // they would leave as a burst the window cuts into pieces, each sent as
    // an acknowledgement lets one more load, and the link would send more
    // often and carry less than without the interval.
    const LONG64 inBuffer = m_FramesInBuffer.load();
    const ULONG intervalFrames = inBuffer >= kStreamHeldFrames ? 0 : kStreamHeldFrames - static_cast<ULONG>(inBuffer);
    if (intervalFrames == 0) {
        intervalEnd = start;
    }
    // What ends the wait, asked again once it watches the signals: an
    // acknowledgement to send, Stop and, past the interval, the frames on
    // the wire all acknowledged.
    struct CUT_CHECK {
        Comms *Link;
        bool InInterval;
    } check{this, false};
    const auto ended = [](void *context) -> BOOLEAN {
        const auto *cut = static_cast<CUT_CHECK *>(context);
        const LONG64 none = 0;
        const bool ends = cut->Link->AcksQueued() || (!cut->InInterval && !cut->Link->FramesOnWire()) ||
                          cut->Link->WaitForStop(-1, &none) == STATUS_CANCELLED;
        return ends ? TRUE : FALSE;
    };
    for (;;) {
        const LONG64 now = QvSocketNow();
        check.InInterval = now < intervalEnd;
        if ((!check.InInterval && !FramesOnWire()) || now >= deadline) {
            return true;
        }
        // Whole milliseconds, rounded up: the wait counts in them, and a
        // shorter one would only spin.
        const LONG64 left = (check.InInterval ? std::min(intervalEnd, deadline) : deadline) - now;
        const LONG64 timeout = -((left + 9999) / 10000 * 10000);
        // Within the interval an acknowledgement of the frames on the wire
        // would only wake the wait to resume it.
        m_CoalescingForWire.store(!check.InInterval);
        const NTSTATUS status = log->WaitForUrgentFramesOrBytes(
            &m_CoalescingCut.Table, room, check.InInterval ? intervalFrames : 0, &timeout, ended, &check);
        m_CoalescingForWire.store(false);
        if (status == STATUS_TIMEOUT) {
            continue;
        }
        if (status != STATUS_CANCELLED) {
            // Only this thread loads frames, so the counts it woke for still hold.
            if (check.InInterval && log->GetQueuedBytes() < room && log->GetQueuedFrameCount() >= intervalFrames) {
                intervalEnd = now; // half a window held: the frames on the wire may still hold the send
                continue;
            }
            return true; // an urgent frame or a buffer's worth queued (or a failed wait): the send goes now
        }
        if (WaitForStop(-1, &zero) == STATUS_CANCELLED) {
            return false;
        }
        if (AcksQueued()) {
            return true;
        }
        // The frames on the wire are acknowledged: the interval may still hold the send.
    }
}

void Comms::SendWorkerThread()
{
    ICommunicationsLog *log = GetCommunicationsLog();
    const LONG64 zero = 0;
    LONG64 lastFramesSent = -1; // none yet
    for (;;) {
        RefHolder<ISocket> socket;
        NTSTATUS status = GetCloudConnection(socket.put());
        if (status == STATUS_CANCELLED) {
            return;
        }
        if (!NT_SUCCESS(status)) {
            continue;
        }
        ULONG fill = 0;
        m_FramesInBuffer.store(0); // a buffer left unsent counts as sent: its frames await their resend
        for (;;) {
            ApplyLocalPortRequest(socket.get());
            // Refusals left unreported by a burst that ended are reported
            // here, the send thread waking at least once per idle wait.
            ReportDroppedEvents(m_LastDropStatus.load(), false);
            fill = FillWithAcks(fill);
            if (fill == 0 && !m_FillPending) {
                // What the ack-pending object is signalled for, asked again
                // once the wait watches it: a signal given between the fill
                // above and the wait's start reaches no one, and the
                // acknowledgement, Stop or port request would wait for the
                // next frame or the idle wait.
                const auto pending = [](void *context) -> BOOLEAN {
                    auto *link = static_cast<Comms *>(context);
                    const LONG64 none = 0;
                    const bool ends = link->AcksQueued() || link->m_PortRequest.load() != 0 ||
                                      link->WaitForStop(-1, &none) == STATUS_CANCELLED;
                    return ends ? TRUE : FALSE;
                };
                const LONG64 idle = m_Timings.IdleWait;
                status = log->WaitForFramesOrEnd(&m_AckPending.Table, &idle, pending, this);
                if (status == STATUS_CANCELLED) {
                    ResetWaiters(&m_AckPending.Table);
                    if (WaitForStop(-1, &zero) == STATUS_CANCELLED) {
                        DropConnection(socket);
                        return;
                    }
                    ApplyLocalPortRequest(socket.get());
                }
                fill = FillWithAcks(fill); // what woke the wait goes first
            }
            const ULONG ackFill = fill;
            m_FillUrgent = false;
            status = FillWithFrames(&fill);
            if ((!NT_SUCCESS(status) && status != STATUS_END_OF_FILE) || fill == 0) {
                break; // back to the connection check
            }
            // The coalescing wait gathers more frames into a send that is not
            // yet worth making: non-urgent frames alone, every queued one
            // taken, room left, while they stream (earlier frames still on
            // the wire, or a send of frames less than the stream interval
            // ago). It lasts until those earlier frames are all acknowledged
            // and the interval since the last send has passed, and ends early
            // at the first urgent frame, an acknowledgement to send, a
            // buffer's worth of frames queued, or after the coalescing wait;
            // the interval also ends once half a window of frames is held.
            // A full buffer, frames still queued (more than fit, or held back
            // by the window), an urgent frame or acknowledgements go at once,
            // and so does a send on an idle link: a lone event leaves at once,
            // a stream of them goes once per round trip or interval.
            if (ackFill == 0 && !m_FillPending && !m_FillUrgent && !log->HasQueuedFrames() &&
                (FramesOnWire() ||
                 (lastFramesSent >= 0 && QvSocketNow() - lastFramesSent < -m_Timings.StreamSendInterval))) {
                if (!CoalesceSend(log, fill, lastFramesSent)) {
                    DropConnection(socket);
                    return;
                }
                status = FillWithFrames(&fill);
                if (!NT_SUCCESS(status) && status != STATUS_END_OF_FILE) {
                    break;
                }
            }
            // Only frames that await an acknowledgement take part in the
            // back-off: a send of acknowledgements alone expects no answer, so
            // it neither doubles the time-out nor counts as the last send.
            const bool awaitsAck = fill > ackFill;
            if (awaitsAck) {
                std::lock_guard lock(m_ConnectionLock);
                const LONG64 timeout = m_RetransmitTimeout.load();
                if (m_LastAckTime < m_LastSendTime + timeout) {
                    const LONG64 doubled = timeout * 2;
                    if (doubled < m_Timings.RetransmitMaximumTimeout) {
                        QV_TRACE(TRACE_LEVEL_ERROR, "Send backoff at maximum limit, resetting connection");
                        DropConnection(socket);
                        break;
                    }
                    m_RetransmitTimeout.store(doubled);
                    QV_TRACE(TRACE_LEVEL_WARNING, "Backing off send");
                }
            }
            LONG64 timeout = m_RetransmitTimeout.load();
            status = socket->Send(m_SendBuffer.get(), static_cast<LONG>(fill), &m_StopEvent, &timeout);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Send failed, result = %!STATUS!", status);
                DropConnection(socket);
                if (status == STATUS_CANCELLED) {
                    return;
                }
                break;
            }
            fill = 0;
            m_FramesInBuffer.store(0);
            if (awaitsAck) {
                lastFramesSent = QvSocketNow();
                std::lock_guard lock(m_ConnectionLock);
                m_LastSendTime = lastFramesSent;
            }
        }
    }
}

void Comms::HandleAcks(const ULONG64 *transactionIds, ULONG count)
{
    {
        std::lock_guard lock(m_ConnectionLock);
        // Each acknowledgement halves a backed-off time-out, as one by one.
        for (ULONG i = 0; i < count; ++i) {
            const LONG64 half = m_RetransmitTimeout.load() / 2;
            if (half <= m_Timings.RetransmitInitialTimeout) {
                m_RetransmitTimeout.store(half);
                QV_TRACE(TRACE_LEVEL_WARNING, "Ramping up send");
            } else {
                m_RetransmitTimeout.store(m_Timings.RetransmitInitialTimeout);
            }
        }
        m_LastAckTime = QvSocketNow();
    }
    ICommunicationsLog *log = GetCommunicationsLog();
    NTSTATUS statuses[kAckBatch];
    for (ULONG done = 0; done < count;) {
        const ULONG slice = std::min(count - done, kAckBatch);
        const NTSTATUS status = log != nullptr ? log->AcknowledgeFrames(transactionIds + done, slice, statuses)
                                               : STATUS_UNSUCCESSFUL;
        ULONG offWire = 0;
        for (ULONG i = 0; i < slice; ++i) {
            const NTSTATUS acknowledged = NT_SUCCESS(status) ? statuses[i] : status;
            if (acknowledged == STATUS_ALREADY_COMMITTED) {
                QV_TRACE(TRACE_LEVEL_WARNING, "ACK TxID %I64x already seen, ignoring", transactionIds[done + i]);
            } else if (NT_SUCCESS(acknowledged)) {
                offWire += 1;
            } else {
                QV_TRACE(acknowledged == STATUS_NOT_FOUND ? TRACE_LEVEL_VERBOSE : TRACE_LEVEL_ERROR,
                         "Unable to process ACK: %!STATUS!", acknowledged);
            }
        }
        FramesOffWire(offWire);
        done += slice;
    }
}

NTSTATUS Comms::AckCloudRequest(IEventBus *bus, const SIZED_BUFFER *requestId)
{
    if (requestId->Size == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad CloudRequestId (zero length)");
        return STATUS_UNSUCCESSFUL;
    }
    RefHolder<IPopulateEvent> populate;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), populate.put());
    if (!NT_SUCCESS(status) || !populate) {
        if (NT_SUCCESS(status)) {
            status = STATUS_UNSUCCESSFUL;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create PopulateEvent %!STATUS!", status);
        return status;
    }
    const ULONG64 now = WallClockNow();
    // The event goes before its populator.
    RefHolder<IEvent> event;
    status = populate->FastPopulate(EVENT_CLOUD_REQUEST_RECEIVED, bus, event.put(), ULONG{FIELD_REQUEST_ID}, requestId,
                                    ULONG{FIELD_CONTEXT_TIME_STAMP}, &now, ULONG{0});
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate CloudRequestReceived: %!STATUS!", status);
    } else {
        status = SendEventToCloud(bus, event.get(), COMMS_LOG_FLAG_PRIORITY_3);
    }
    return status;
}

void Comms::RecvWorkerThread()
{
    CloudFrameReader reader;
    if (!NT_SUCCESS(reader.Allocate())) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate receive buffer");
        return;
    }
    for (;;) {
        RefHolder<ISocket> socket;
        NTSTATUS status = GetCloudConnection(socket.put());
        if (status == STATUS_CANCELLED) {
            break;
        }
        if (!NT_SUCCESS(status)) {
            continue;
        }
        reader.Reset();
        bool stopped = false;
        for (;;) {
            const UCHAR *frame = nullptr;
            ULONG total = 0;
            bool malformed = false;
            status = reader.Next(socket.get(), &m_StopEvent, &frame, &total, &malformed);
            if (malformed) {
                DropConnection(socket);
                break;
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Receive failed, result = %!STATUS!", status);
                DropConnection(socket);
                stopped = status == STATUS_CANCELLED;
                break;
            }
            const ULONG64 transactionId = CloudReadBe64(frame + 8);
            if (CloudReadBe16(frame) == CLOUD_WORD_ACK) {
                // The cloud acknowledges a batch in one write: what of it
                // has already arrived is handled together.
                ULONG64 acks[kAckBatch];
                ULONG count = 0;
                acks[count++] = transactionId;
                while (count < kAckBatch && reader.HoldsAck() &&
                       NT_SUCCESS(reader.Next(socket.get(), &m_StopEvent, &frame, &total, &malformed))) {
                    acks[count++] = CloudReadBe64(frame + 8);
                }
                HandleAcks(acks, count);
                continue;
            }
            RefHolder<IEventBus> bus;
            status = ComponentContextOps.GetActiveEventBus(GetContext(), IID_IEventBus, bus.put_void());
            if (!NT_SUCCESS(status) || !bus) {
                DropConnection(socket);
                break;
            }
            RefHolder<IEvent> event;
            status = DeserializeEvent(bus.get(), CloudReadBe32(frame + 16), frame + CLOUD_EVENT_HEADER_SIZE,
                                      total - CLOUD_EVENT_HEADER_SIZE, event.put(), 0);
            if (!NT_SUCCESS(status)) {
                // Not acknowledged: the cloud sends it again.
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not deserialize event: %!STATUS!", status);
                continue;
            }
            const auto *requestId = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_REQUEST_ID));
            if (requestId != nullptr) {
                status = AckCloudRequest(bus.get(), requestId);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't ack cloud request: %!STATUS!", status);
                }
            }
            bus->ThrowEvent(event.release());
            status = QueueAck(transactionId);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not send ack: %!STATUS!", status);
            }
        }
        if (stopped) {
            break;
        }
    }
}
