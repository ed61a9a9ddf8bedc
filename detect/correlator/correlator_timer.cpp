// The correlator timer: duration queues and an AVL table of expirations, and
// its worker thread.

#include "detect/correlator/correlator_timer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "detect/correlator/correlator_tuple.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

struct CorrelatorTimer::Entry {
    LIST_ENTRY OwnerLinks;
    ULONG64 RoutingValue;
    ULONG64 DueTime;
    CORRELATOR_TIMER_OWNER *Owner;
    ULONG64 InstanceId;
    ULONG Sequence;
    USHORT TimerId;
    UCHAR Queued; // in a duration queue's node, else in the table's
    void *Key;    // the copy of the instance's key that follows the entry in its node
};
static_assert(sizeof(void *) == 8);

// A queued entry's node: the queue's links where a table node has the tree's,
// so that the tag's counters (telemetry) see the same blocks either way.
struct CorrelatorTimer::QueuedNode {
    LIST_ENTRY QueueLinks;
    UCHAR Unused[sizeof(RTL_BALANCED_LINKS) - sizeof(LIST_ENTRY)];
    Entry Data; // the key's copy follows
};

namespace {
// Keys up to this length are staged on the stack on their way into a node.
constexpr ULONG kStagedKeyLength = 256;
// The worker sleeps at least this long between looks (unless woken): the
// entries due meanwhile fire together, at most this late. One wake per
// expiry was a thread switch per process under a storm of short ones, and
// each look starts with the passes' code and tables out of the caches.
constexpr LONG kCoalesceMs = 30;
// Unlinks a fired entry from its owner. The last store is the one that
// empties the owner's head when the entry was its last: published, so that
// CancelAll may see an owner with nothing pending without the lock.
void UnlinkFired(LIST_ENTRY *links)
{
    LIST_ENTRY *next = links->Flink;
    LIST_ENTRY *previous = links->Blink;
    previous->Flink = next;
    __atomic_store_n(&next->Blink, previous, __ATOMIC_RELEASE);
    links->Flink = links;
    links->Blink = links;
}
} // namespace

RTL_GENERIC_COMPARE_RESULTS CorrelatorTimer::Compare(RTL_GENERIC_TABLE *, PVOID first, PVOID second)
{
    const auto *a = static_cast<const Entry *>(first);
    const auto *b = static_cast<const Entry *>(second);
    if (a->DueTime != b->DueTime) {
        return a->DueTime < b->DueTime ? GenericLessThan : GenericGreaterThan;
    }
    if (a->Sequence != b->Sequence) {
        return a->Sequence < b->Sequence ? GenericLessThan : GenericGreaterThan;
    }
    return GenericEqual;
}

PVOID CorrelatorTimer::Allocate(RTL_GENERIC_TABLE *, ULONG size)
{
    void *block = ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG_CORRELATOR_TIMER);
    if (block == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate for an expiration");
    }
    return block;
}

void CorrelatorTimer::Free(RTL_GENERIC_TABLE *, PVOID buffer) { ExFreePoolWithTag(buffer, QV_TAG_CORRELATOR_TIMER); }

NTSTATUS CorrelatorTimer::Initialize(CORRELATOR_EXPIRY_ROUTINE routine, void *context, IWorkQueueClock *clock)
{
    m_Routine = routine;
    m_Context = context;
    m_Clock = clock != nullptr ? clock : QvGetDefaultWorkQueueClock();
    NTSTATUS status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RtlInitializeGenericTableAvl(&m_Table, Compare, Allocate, Free, this);
    m_TableReady = true;
    m_WakeEvent =
        static_cast<QV_EVENT *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(QV_EVENT), QV_TAG_CORRELATOR_TIMER));
    if (m_WakeEvent == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event allocation failed: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    new (m_WakeEvent) QV_EVENT();
    status = QvInitializeEvent(m_WakeEvent, FALSE, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvInitializeEvent failed: %!STATUS!", status);
        return status;
    }
    const int error = pthread_create(
        &m_Thread, nullptr,
        [](void *self) -> void * {
            WorkerRoutine(self);
            return nullptr;
        },
        this);
    if (error != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create worker thread: %x", static_cast<unsigned>(error));
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateWorkerThread failed: %!STATUS!", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    m_Started = true;
    return STATUS_SUCCESS;
}

CorrelatorTimer::~CorrelatorTimer()
{
    m_Stop.store(true);
    if (m_Started) {
        Wake();
        pthread_join(m_Thread, nullptr);
    }
    if (m_WakeEvent != nullptr) {
        QvDestroyEvent(m_WakeEvent);
        m_WakeEvent->~QV_EVENT();
        ExFreePoolWithTag(m_WakeEvent, QV_TAG_CORRELATOR_TIMER);
    }
    if (m_TableReady) {
        while (Entry *entry = m_First) {
            RemoveLocked(entry);
        }
    }
    m_Lock.Destroy();
}

void CorrelatorTimer::Wake()
{
    if (m_WakeEvent != nullptr) {
        m_Wakes.fetch_add(1);
        QvSetEvent(m_WakeEvent);
    }
}

CorrelatorTimer::Entry *CorrelatorTimer::First()
{
    PVOID restart = nullptr;
    return static_cast<Entry *>(RtlEnumerateGenericTableWithoutSplayingAvl(&m_Table, &restart));
}

// The earliest of the queue heads and the table's first entry.
CorrelatorTimer::Entry *CorrelatorTimer::EarliestLocked()
{
    Entry *earliest = RtlIsGenericTableEmptyAvl(&m_Table) ? nullptr : First();
    for (ULONG i = 0; i < m_QueuesUsed; ++i) {
        const LIST_ENTRY *head = &m_Queues[i].Entries;
        if (!IsListEmpty(head)) {
            Entry *entry = &CONTAINING_RECORD(head->Flink, QueuedNode, QueueLinks)->Data;
            if (earliest == nullptr || Compare(&m_Table, entry, earliest) == GenericLessThan) {
                earliest = entry;
            }
        }
    }
    return earliest;
}

// The queue of the duration, else one that is empty (it takes the duration),
// else null: the entry goes to the table.
CorrelatorTimer::DurationQueue *CorrelatorTimer::QueueForLocked(ULONG durationMs)
{
    DurationQueue *free = nullptr;
    for (ULONG i = 0; i < m_QueuesUsed; ++i) {
        DurationQueue *queue = &m_Queues[i];
        if (queue->DurationMs == durationMs) {
            return queue;
        }
        if (free == nullptr && IsListEmpty(&queue->Entries)) {
            free = queue;
        }
    }
    if (free == nullptr && m_QueuesUsed < kDurationQueues) {
        free = &m_Queues[m_QueuesUsed++];
        InitializeListHead(&free->Entries);
    }
    if (free != nullptr) {
        free->DurationMs = durationMs;
    }
    return free;
}

// Places the node by due time, then sequence: at the tail unless the clock
// went back since the queue's last add, then after the last entry not later.
void CorrelatorTimer::EnqueueLocked(DurationQueue *queue, QueuedNode *node)
{
    LIST_ENTRY *after = queue->Entries.Blink;
    while (after != &queue->Entries && Compare(nullptr, &CONTAINING_RECORD(after, QueuedNode, QueueLinks)->Data,
                                               &node->Data) == GenericGreaterThan) {
        after = after->Blink;
    }
    InsertAfterList(after, &node->QueueLinks);
}

// Unlinks the entry from its owner and its queue or the table and drops its
// key copy's references; the node goes without searching for it.
void CorrelatorTimer::RemoveLocked(Entry *entry)
{
    RemoveEntryList(&entry->OwnerLinks);
    QvTupleReleaseObjects(entry->Key);
    DeleteNodeLocked(entry);
}

// Frees the entry's node and keeps the first entry known.
void CorrelatorTimer::DeleteNodeLocked(Entry *entry)
{
    const bool wasFirst = entry == m_First;
    if (entry->Queued != 0) {
        QueuedNode *node = CONTAINING_RECORD(entry, QueuedNode, Data);
        RemoveEntryList(&node->QueueLinks);
        --m_Queued;
        Free(&m_Table, node);
    } else {
        RtlDeleteNodeGenericTableAvl(&m_Table, RtlGenericTableDataNode(entry));
    }
    if (wasFirst) {
        m_First = EarliestLocked();
    }
}

NTSTATUS CorrelatorTimer::Add(CORRELATOR_TIMER_OWNER *owner, ULONG64 instanceId, USHORT timerId, ULONG durationMs,
                              ULONG64 routingValue, const void *key)
{
    // The node holds the entry and the key's copy after it: one allocation
    // per timer. The key is staged first, on the stack when small; a table
    // node is a copy of the entry staged before it.
    static_assert(offsetof(QueuedNode, Data) == sizeof(RTL_BALANCED_LINKS));
    static_assert(sizeof(Entry) == 64, "the tag's byte counters count these blocks");
    const ULONG keyLength = QvTupleLength(key);
    const ULONG size = sizeof(Entry) + keyLength;
    alignas(Entry) UCHAR staged[sizeof(Entry) + kStagedKeyLength];
    UCHAR *buffer = staged;
    if (keyLength > kStagedKeyLength) {
        buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG_CORRELATOR_TIMER));
        if (buffer == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Index allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    memcpy(buffer + sizeof(Entry), key, keyLength);
    m_Lock.AcquireExclusive();
    const ULONG64 now = static_cast<ULONG64>(m_Clock->Now());
    const ULONG64 dueTime = now + ULONG64{durationMs} * TIMER_UNITS_PER_MS;
    const ULONG sequence = ++m_Sequence;
    // Written in place: an entry built aside and copied in stalled on the
    // copy's wide loads of its fresh narrow stores.
    const auto fill = [&](Entry *entry, UCHAR queued) {
        entry->RoutingValue = routingValue;
        entry->DueTime = dueTime;
        entry->Owner = owner;
        entry->InstanceId = instanceId;
        entry->Sequence = sequence;
        entry->TimerId = timerId;
        entry->Queued = queued;
    };
    // The worker sleeps until the earlier of the first entry and the time
    // it last chose: only an entry due before both needs it now.
    const ULONG64 firstDue = std::min<ULONG64>(m_First != nullptr ? m_First->DueTime : ~0ull, m_Scheduled);
    Entry *stored = nullptr;
    if (DurationQueue *queue = QueueForLocked(durationMs)) {
        // A block of a table node's length.
        auto *node = static_cast<QueuedNode *>(Allocate(&m_Table, sizeof(RTL_BALANCED_LINKS) + size));
        if (node != nullptr) {
            stored = &node->Data;
            fill(stored, 1);
            memcpy(stored + 1, buffer + sizeof(Entry), keyLength);
            EnqueueLocked(queue, node);
            ++m_Queued;
        }
    } else {
        fill(reinterpret_cast<Entry *>(buffer), 0);
        BOOLEAN added = FALSE;
        stored = static_cast<Entry *>(RtlInsertElementGenericTableAvl(&m_Table, buffer, size, &added));
    }
    if (stored != nullptr) {
        stored->Key = reinterpret_cast<UCHAR *>(stored) + sizeof(Entry);
        QvTupleReferenceObjects(stored->Key);
        InsertTailList(&owner->Entries, &stored->OwnerLinks);
        if (m_First == nullptr || Compare(&m_Table, stored, m_First) == GenericLessThan) {
            m_First = stored;
        }
    }
    m_Lock.ReleaseExclusive();
    if (buffer != staged) {
        ExFreePoolWithTag(buffer, QV_TAG_CORRELATOR_TIMER);
    }
    if (stored == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlInsertElementGenericTableAvl failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (dueTime < firstDue) {
        Wake();
    }
    return STATUS_SUCCESS;
}

// Removing entries wakes no one: the worker wakes at the time it chose, no
// later than the new first entry, and then sleeps until that one. (A wake
// for each removed first entry cost a thread switch per ended process.)
NTSTATUS CorrelatorTimer::Delete(CORRELATOR_TIMER_OWNER *owner, USHORT timerId)
{
    m_Lock.AcquireExclusive();
    for (LIST_ENTRY *link = owner->Entries.Flink; link != &owner->Entries; link = link->Flink) {
        Entry *entry = CONTAINING_RECORD(link, Entry, OwnerLinks);
        if (entry->TimerId == timerId) {
            RemoveLocked(entry);
            break;
        }
    }
    m_Lock.ReleaseExclusive();
    return STATUS_SUCCESS;
}

void CorrelatorTimer::CancelAll(CORRELATOR_TIMER_OWNER *owner)
{
    // An instance whose windows all fired is the common end: its head was
    // emptied by the worker, which published it, or under the lock by a
    // pass ordered before this one by the instance's bucket lock.
    if (__atomic_load_n(&owner->Entries.Blink, __ATOMIC_ACQUIRE) == &owner->Entries) {
        return;
    }
    m_Lock.AcquireExclusive();
    while (!IsListEmpty(&owner->Entries)) {
        RemoveLocked(CONTAINING_RECORD(owner->Entries.Flink, Entry, OwnerLinks));
    }
    m_Lock.ReleaseExclusive();
}

ULONG CorrelatorTimer::PendingCount()
{
    m_Lock.AcquireExclusive();
    const ULONG count = RtlNumberGenericTableElementsAvl(&m_Table) + m_Queued;
    m_Lock.ReleaseExclusive();
    return count;
}

void CorrelatorTimer::WorkerRoutine(void *context) { static_cast<CorrelatorTimer *>(context)->Worker(); }

void CorrelatorTimer::Worker()
{
    // The key of the entry being fired: its node is freed before the
    // callback runs, and its references move to this copy until it returns.
    alignas(8) UCHAR staged[kStagedKeyLength];
    ULONG64 next = ~0ull;
    for (;;) {
        LONG wait = -1;
        if (next != ~0ull) {
            const ULONG64 now = static_cast<ULONG64>(m_Clock->Now());
            const ULONG64 ms = next <= now ? 0 : (next - now) / TIMER_UNITS_PER_MS;
            wait = ms > 0x7FFFFFFF ? 0x7FFFFFFF : std::max(kCoalesceMs, static_cast<LONG>(ms));
        }
        (void)m_Clock->WaitForTimerEvent(m_WakeEvent, wait);
        if (m_Stop.load()) {
            return;
        }
        m_Lock.AcquireExclusive();
        next = ~0ull;
        m_Scheduled = 0; // awake: what is added meanwhile is seen by the loop below
        while (Entry *entry = m_First) {
            const ULONG64 now = static_cast<ULONG64>(m_Clock->Now());
            if (now < entry->DueTime) {
                next = entry->DueTime;
                break;
            }
            const ULONG length = QvTupleLength(entry->Key);
            UCHAR *key = staged;
            if (length > sizeof(staged)) {
                key = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, length, QV_TAG_CORRELATOR_TIMER));
                if (key == nullptr) {
                    // The entry stays and fires on a later look.
                    QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate for an expiration");
                    next = now + 10 * TIMER_UNITS_PER_MS;
                    break;
                }
            }
            memcpy(key, entry->Key, length);
            const CORRELATOR_EXPIRY expiry{entry->RoutingValue, entry->DueTime, entry->InstanceId, entry->TimerId, key};
            UnlinkFired(&entry->OwnerLinks);
            DeleteNodeLocked(entry);
            m_Lock.ReleaseExclusive();
            m_Routine(m_Context, &expiry);
            QvTupleReleaseObjects(key);
            if (key != staged) {
                ExFreePoolWithTag(key, QV_TAG_CORRELATOR_TIMER);
            }
            m_Lock.AcquireExclusive();
        }
        m_Scheduled = next;
        m_Lock.ReleaseExclusive();
    }
}
