#include "bpf/rings/ring_poller.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/base/trace.h"

// --- RingPositions -----------------------------------------------------------

NTSTATUS RingPositions::Map(int ringFd)
{
    Unmap();
    const long page = sysconf(_SC_PAGESIZE);
    // Page 0 holds the consumer position, page 1 the producer position.
    void *pages = mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ, MAP_SHARED, ringFd, 0);
    if (pages == MAP_FAILED) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to map the ring buffer positions: %!ERRNO!", errno);
        return STATUS_INTERNAL_ERROR;
    }
    m_Pages = pages;
    m_Length = static_cast<ULONG64>(2 * page);
    return STATUS_SUCCESS;
}

void RingPositions::Unmap()
{
    if (m_Pages != nullptr) {
        munmap(m_Pages, m_Length);
        m_Pages = nullptr;
        m_Length = 0;
    }
}

ULONG64 RingPositions::ConsumerPosition() const
{
    return m_Pages == nullptr ? 0 : __atomic_load_n(static_cast<const ULONG64 *>(m_Pages), __ATOMIC_ACQUIRE);
}

ULONG64 RingPositions::ProducerPosition() const
{
    if (m_Pages == nullptr) {
        return 0;
    }
    const auto *producer = reinterpret_cast<const ULONG64 *>(static_cast<const char *>(m_Pages) + m_Length / 2);
    return __atomic_load_n(producer, __ATOMIC_ACQUIRE);
}

ULONG64 RingPositions::UnreadBytes() const
{
    const ULONG64 consumed = ConsumerPosition();
    const ULONG64 produced = ProducerPosition();
    return produced > consumed ? produced - consumed : 0;
}

// --- RingPoller --------------------------------------------------------------

void RingPoller::SetIdentity(ULONG ringIndex, const char *name)
{
    m_RingIndex = ringIndex;
    snprintf(m_ThreadName, sizeof(m_ThreadName), "%s", name);
}

NTSTATUS RingPoller::Setup(int ringFd, RingRecordHandler handler, void *context)
{
    if (IsStarted()) {
        return STATUS_HEAP_NODE_IN_HEAP;
    }
    m_Handler = handler;
    m_HandlerContext = context;
    m_Self = this;
    m_RingBuffer = ring_buffer__new(ringFd, Deliver, m_Self, nullptr);
    if (m_RingBuffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create bpf ring buffer: %!ERRNO!", errno);
        return STATUS_INTERNAL_ERROR;
    }
    NTSTATUS status = m_Ring.Map(ringFd);
    bpf_map_info info{};
    __u32 infoLength = sizeof(info);
    m_RingBytes = bpf_obj_get_info_by_fd(ringFd, &info, &infoLength) == 0 ? info.max_entries : 0;
    if (NT_SUCCESS(status)) {
        m_StopEvent = eventfd(0, EFD_CLOEXEC);
        if (m_StopEvent < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ring buffer poll stop eventfd() create failed: %!ERRNO!", errno);
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(status)) {
        status = QvCreateThread(&m_Thread, m_ThreadName, nullptr, PollLoop, this);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create ring buffer thread: %!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        if (m_StopEvent >= 0) {
            close(m_StopEvent);
            m_StopEvent = -1;
        }
        m_Ring.Unmap();
        ring_buffer__free(m_RingBuffer);
        m_RingBuffer = nullptr;
        return status;
    }
    m_Started.store(1);
    return STATUS_SUCCESS;
}

void RingPoller::Stop()
{
    if (!IsStarted()) {
        return;
    }
    const ULONG64 one = 1;
    if (write(m_StopEvent, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to signal the ring buffer poll thread: %!ERRNO!", errno);
    }
    QvWaitForThread(&m_Thread, nullptr);
    ring_buffer__free(m_RingBuffer);
    m_RingBuffer = nullptr;
    m_Ring.Unmap();
    close(m_StopEvent);
    m_StopEvent = -1;
    m_Started.store(0);
}

int RingPoller::Deliver(void *context, void *record, size_t size)
{
    auto *poller = static_cast<RingPoller *>(context);
    poller->m_Delivered.fetch_add(1, std::memory_order_relaxed);
    return poller->m_Handler(poller->m_RingIndex, poller->m_HandlerContext, record, size);
}

bool RingPollPacer::GatherNext(ULONG records, ULONG64 nowNs)
{
    if (m_Busy) {
        if (records >= RING_POLL_BUSY_RECORDS) {
            return true;
        }
        // Quiet again: the next record wakes the thread.
        m_Busy = false;
        m_QuickConsumes = 0;
        return false;
    }
    if (records == 0) {
        return false;
    }
    if (m_QuickConsumes == 0 || nowNs - m_WindowStart >= RING_POLL_QUICK_WINDOW_NS) {
        m_WindowStart = nowNs;
        m_QuickConsumes = 0;
    }
    m_QuickConsumes += 1;
    m_Busy = m_QuickConsumes >= RING_POLL_QUICK_CONSUMES || records >= RING_POLL_BUSY_RECORDS;
    return m_Busy;
}

bool RingPoller::WaitForStop(int stopEvent, ULONG64 delayNs)
{
    pollfd stop{};
    stop.fd = stopEvent;
    stop.events = POLLIN;
    timespec delay{};
    delay.tv_sec = static_cast<time_t>(delayNs / 1000000000ull);
    delay.tv_nsec = static_cast<long>(delayNs % 1000000000ull);
    return ppoll(&stop, 1, &delay, nullptr) > 0 && (stop.revents & POLLIN) != 0;
}

void RingPoller::PollLoop(void *context)
{
    auto *poller = static_cast<RingPoller *>(context);
    const int epollFd = ring_buffer__epoll_fd(poller->m_RingBuffer);
    if (epollFd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid ring buffer epoll fd: %d", epollFd);
        return;
    }
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.fd = poller->m_StopEvent;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, poller->m_StopEvent, &stop) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "epoll_ctl failed: %!ERRNO!", errno);
        return;
    }
    RingPollPacer pacer;
    for (;;) {
        epoll_event events[2];
        const int count = epoll_wait(epollFd, events, 2, -1);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "epoll_wait failed: %!ERRNO!", errno);
            return;
        }
        for (int i = 0; i < count; ++i) {
            if ((events[i].events & EPOLLIN) == 0) {
                if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0) {
                    QV_TRACE(TRACE_LEVEL_WARNING, "Got epoll event error / hangup: %x, stopping thread",
                             events[i].events);
                }
                return;
            }
            if (events[i].data.fd == poller->m_StopEvent) {
                return;
            }
            // While a busy ring's records gather, they raise no wakeup: the
            // kernel wakes the consumer only for a record written where it
            // stands. A stop ends the wait.
            int result = ring_buffer__consume(poller->m_RingBuffer);
            while (result >= 0 && pacer.GatherNext(static_cast<ULONG>(result), QvQueryRawMonotonicTime() * 100)) {
                if (poller->Gather()) {
                    return;
                }
                result = ring_buffer__consume(poller->m_RingBuffer);
            }
            if (result == RING_HANDLER_SHUTDOWN) {
                return;
            }
            if (result < 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Ring buffer consume failed: %d", result);
            }
        }
    }
}

bool RingPoller::Gather() const
{
    for (ULONG64 waited = 0; waited < RING_POLL_BATCH_DELAY_NS; waited += RING_POLL_GATHER_SLICE_NS) {
        if (WaitForStop(m_StopEvent, RING_POLL_GATHER_SLICE_NS)) {
            return true;
        }
        if (RingPollPacer::RingFilling(m_Ring.UnreadBytes(), m_RingBytes)) {
            break;
        }
    }
    return false;
}

// --- RingPollerList ----------------------------------------------------------

RingPollerList::RingPollerList()
{
    m_Lock.Initialize();
}

RingPollerList::~RingPollerList()
{
    Stop();
    m_Lock.Destroy();
}

NTSTATUS RingPollerList::CreateRingPollThread(ULONG ringIndex, int fd, const char *name, RingRecordHandler handler,
                                              void *context)
{
    auto *poller = new (std::nothrow) RingPoller;
    if (poller == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate ringbuffer with thread name '%s'", name);
        return STATUS_NO_MEMORY;
    }
    poller->SetIdentity(ringIndex, name);
    const NTSTATUS status = poller->Setup(fd, handler, context);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to setup the ringbuffer %u with thread '%s': %!STATUS!", ringIndex, name,
                 status);
        delete poller;
        return status;
    }
    if (m_Head == nullptr) {
        poller->m_Next = poller->m_Previous = poller;
        m_Head = poller;
    } else {
        poller->m_Next = m_Head;
        poller->m_Previous = m_Head->m_Previous;
        m_Head->m_Previous->m_Next = poller;
        m_Head->m_Previous = poller;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RingPollerList::Start(int errorRingFd, const int *ringFds, ULONG ringCount, RingRecordHandler handler,
                               void *context)
{
    m_Lock.AcquireExclusive();
    m_Writer = pthread_self();
    NTSTATUS status = STATUS_SUCCESS;
    if (errorRingFd < 0 || (ringCount != 0 && ringFds == nullptr) || handler == nullptr) {
        status = STATUS_INVALID_HANDLE;
    } else if (m_Head != nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Ring buffers already initialized");
        m_Writer = 0;
        m_Lock.ReleaseExclusive();
        return STATUS_PROCESS_OBJECT_EXISTS;
    } else {
        status = CreateRingPollThread(0, errorRingFd, "bpfrberror", handler, context);
        for (ULONG i = 0; i < ringCount && NT_SUCCESS(status); ++i) {
            char name[32]; // the thread keeps 11 characters
            snprintf(name, sizeof(name), "bpfrb/%u", i);
            status = CreateRingPollThread(i, ringFds[i], name, handler, context);
        }
    }
    m_Writer = 0;
    m_Lock.ReleaseExclusive();
    if (!NT_SUCCESS(status)) {
        Stop();
    }
    return status;
}

void RingPollerList::StopLocked()
{
    while (m_Head != nullptr) {
        RingPoller *poller = m_Head;
        if (poller->m_Next == poller) {
            m_Head = nullptr;
        } else {
            m_Head = poller->m_Next;
            poller->m_Previous->m_Next = poller->m_Next;
            poller->m_Next->m_Previous = poller->m_Previous;
        }
        poller->Stop();
        delete poller;
    }
}

void RingPollerList::Stop()
{
    m_Lock.AcquireExclusive();
    m_Writer = pthread_self();
    StopLocked();
    m_Writer = 0;
    m_Lock.ReleaseExclusive();
}

NTSTATUS RingPollerList::CollectUsage(RingUsageItem *items, ULONG capacity, ULONG *count)
{
    NTSTATUS status = STATUS_SUCCESS;
    ULONG k = 0;
    m_Lock.AcquireShared();
    if (m_Head != nullptr) {
        for (RingPoller *poller = m_Head->m_Next; poller != m_Head; poller = poller->m_Next) {
            if (k >= capacity) {
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            items[k] = {k, poller->UnreadBytes()};
            ++k;
        }
    }
    m_Lock.ReleaseShared();
    *count = k;
    return status;
}

NTSTATUS RingPollerList::CollectUsage(void *list, RingUsageItem *items, ULONG capacity, ULONG *count)
{
    return static_cast<RingPollerList *>(list)->CollectUsage(items, capacity, count);
}

ULONG64 RingPollerList::IdleRings()
{
    ULONG64 idle = 0;
    ULONG k = 0;
    m_Lock.AcquireShared();
    if (m_Head != nullptr) {
        for (RingPoller *poller = m_Head->m_Next; poller != m_Head && k < 64; poller = poller->m_Next, ++k) {
            if (poller->IsStarted() && poller->UnreadBytes() == 0) {
                idle |= 1ull << k;
            }
        }
    }
    m_Lock.ReleaseShared();
    return idle;
}

ULONG64 RingPollerList::IdleRings(void *list) { return static_cast<RingPollerList *>(list)->IdleRings(); }

ULONG64 RingPollerList::Delivered()
{
    ULONG64 total = 0;
    m_Lock.AcquireShared();
    if (m_Head != nullptr) {
        RingPoller *poller = m_Head;
        do {
            total += poller->Delivered();
            poller = poller->m_Next;
        } while (poller != m_Head);
    }
    m_Lock.ReleaseShared();
    return total;
}

void RingPollerList::ForEachUsage(void (*fn)(void *context, ULONG ringIndex, ULONG64 unreadBytes), void *context)
{
    m_Lock.AcquireShared();
    if (m_Head != nullptr) {
        RingPoller *poller = m_Head;
        do {
            fn(context, poller->RingIndex(), poller->UnreadBytes());
            poller = poller->m_Next;
        } while (poller != m_Head);
    }
    m_Lock.ReleaseShared();
}

ULONG RingPollerList::Count()
{
    ULONG count = 0;
    m_Lock.AcquireShared();
    if (m_Head != nullptr) {
        RingPoller *poller = m_Head;
        do {
            ++count;
            poller = poller->m_Next;
        } while (poller != m_Head);
    }
    m_Lock.ReleaseShared();
    return count;
}

NTSTATUS CheckRingbufSeqno(ULONG64 *consumerSeqnos, ULONG ringCount, ULONG ringIndex, ULONG64 value)
{
    if (consumerSeqnos == nullptr || ringIndex >= ringCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RingbufSeqno for ring %u of %u refused", ringIndex, ringCount);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG64 *entry = &consumerSeqnos[ringIndex];
    const ULONG64 prior = __atomic_load_n(entry, __ATOMIC_RELAXED);
    if (prior >= value) {
        QV_TRACE(TRACE_LEVEL_WARNING, "RingbufSeqno %lu <= priorValue %lu", value, prior);
        return STATUS_SUCCESS;
    }
    __atomic_store_n(entry, value, __ATOMIC_RELAXED);
    return STATUS_SUCCESS;
}
