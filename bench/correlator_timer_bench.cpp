// The correlator timer's add and removal of its earliest entry with many
// pending of one duration (the storm's shape: ~10,000 windows of one length),
// against the AVL-ordered timer it replaced, in one run.
//
// Each iteration removes the oldest entry (as its expiry or the instance's
// end does) and adds one for the same owner at a slightly later time: the
// pending count stays at the argument. The clock never reaches a due time, so
// the worker thread sleeps throughout.
//
// BM_DurationQueues: CorrelatorTimer::Delete and ::Add.
// BM_TreeReference: the same bookkeeping on the RTL_AVL_TABLE ordered by due
// time and sequence, as the timer kept it before: the staged node copied in
// by RtlInsertElementGenericTableAvl, the cached first entry, the owner
// lists, the lock and the key's references.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "detect/correlator/correlator_timer.h"
#include "detect/correlator/correlator_tuple.h"
#include "runtime/base/pool.h"

namespace {

constexpr ULONG kDurationMs = 6000;

// Time moves only when the bench says; the worker waits for its event alone.
class StepClock : public IWorkQueueClock {
public:
    LONG64 Now() override { return m_Now.load(std::memory_order_relaxed); }
    NTSTATUS WaitForTimerEvent(QV_EVENT *event, LONG) override { return QvWaitForEvent(event, -1); }
    void Step() { m_Now.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<LONG64> m_Now{1000000 * TIMER_UNITS_PER_MS};
};

std::vector<UCHAR> Key()
{
    const ULONG64 upid = 0x123456789;
    const ULONG pid = 4242;
    const QV_TUPLE_FIELD fields[] = {{8, &upid, 1, false}, {4, &pid, 3, false}};
    ULONG length = 0;
    (void)QvTupleGetLength(2, fields, &length);
    std::vector<UCHAR> key(length);
    QvTupleBuild(key.data(), length, 2, 0, fields);
    return key;
}

class TreeReference {
public:
    explicit TreeReference(IWorkQueueClock *clock) : m_Clock(clock)
    {
        (void)m_Lock.Initialize();
        RtlInitializeGenericTableAvl(&m_Table, Compare, Allocate, Free, this);
    }
    ~TreeReference()
    {
        PVOID restart = nullptr;
        while (auto *entry = static_cast<Entry *>(RtlEnumerateGenericTableWithoutSplayingAvl(&m_Table, &restart))) {
            RemoveEntryList(&entry->OwnerLinks);
            QvTupleReleaseObjects(entry->Key);
            RtlDeleteNodeGenericTableAvl(&m_Table, RtlGenericTableDataNode(entry));
            restart = nullptr;
        }
        m_Lock.Destroy();
    }

    NTSTATUS Add(CORRELATOR_TIMER_OWNER *owner, ULONG64 instanceId, USHORT timerId, ULONG durationMs,
                 ULONG64 routingValue, const void *key)
    {
        const ULONG keyLength = QvTupleLength(key);
        const ULONG size = sizeof(Entry) + keyLength;
        alignas(Entry) UCHAR staged[sizeof(Entry) + 256];
        memcpy(staged + sizeof(Entry), key, keyLength);
        m_Lock.AcquireExclusive();
        Entry entry{};
        entry.RoutingValue = routingValue;
        entry.DueTime = static_cast<ULONG64>(m_Clock->Now()) + ULONG64{durationMs} * TIMER_UNITS_PER_MS;
        entry.Owner = owner;
        entry.InstanceId = instanceId;
        entry.Sequence = ++m_Sequence;
        entry.TimerId = timerId;
        memcpy(staged, &entry, sizeof(entry));
        BOOLEAN added = FALSE;
        auto *stored = static_cast<Entry *>(RtlInsertElementGenericTableAvl(&m_Table, staged, size, &added));
        if (stored != nullptr) {
            stored->Key = reinterpret_cast<UCHAR *>(stored) + sizeof(Entry);
            QvTupleReferenceObjects(stored->Key);
            InsertTailList(&owner->Entries, &stored->OwnerLinks);
            if (m_First == nullptr || Compare(&m_Table, stored, m_First) == GenericLessThan) {
                m_First = stored;
            }
        }
        m_Lock.ReleaseExclusive();
        return stored != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }

    NTSTATUS Delete(CORRELATOR_TIMER_OWNER *owner, USHORT timerId)
    {
        m_Lock.AcquireExclusive();
        for (LIST_ENTRY *link = owner->Entries.Flink; link != &owner->Entries; link = link->Flink) {
            Entry *entry = CONTAINING_RECORD(link, Entry, OwnerLinks);
            if (entry->TimerId == timerId) {
                RemoveEntryList(&entry->OwnerLinks);
                QvTupleReleaseObjects(entry->Key);
                const bool wasFirst = entry == m_First;
                RtlDeleteNodeGenericTableAvl(&m_Table, RtlGenericTableDataNode(entry));
                if (wasFirst) {
                    PVOID restart = nullptr;
                    m_First = static_cast<Entry *>(RtlEnumerateGenericTableWithoutSplayingAvl(&m_Table, &restart));
                }
                break;
            }
        }
        m_Lock.ReleaseExclusive();
        return STATUS_SUCCESS;
    }

private:
    struct Entry {
        LIST_ENTRY OwnerLinks;
        ULONG64 RoutingValue;
        ULONG64 DueTime;
        CORRELATOR_TIMER_OWNER *Owner;
        ULONG64 InstanceId;
        ULONG Sequence;
        USHORT TimerId;
        void *Key;
    };

    static RTL_GENERIC_COMPARE_RESULTS Compare(RTL_GENERIC_TABLE *, PVOID first, PVOID second)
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
    static PVOID Allocate(RTL_GENERIC_TABLE *, ULONG size)
    {
        return ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG_CORRELATOR_TIMER);
    }
    static void Free(RTL_GENERIC_TABLE *, PVOID buffer) { ExFreePoolWithTag(buffer, QV_TAG_CORRELATOR_TIMER); }

    RTL_AVL_TABLE m_Table{};
    Entry *m_First = nullptr;
    RwLock m_Lock;
    ULONG m_Sequence = 0;
    IWorkQueueClock *m_Clock;
};

void NoExpiry(void *, const CORRELATOR_EXPIRY *) {}

// Fills `pending` entries, one per owner, then per iteration removes the
// oldest and adds its owner's next.
template <typename Timer>
void Churn(benchmark::State &state, Timer &timer, StepClock &clock)
{
    const size_t pending = static_cast<size_t>(state.range(0));
    const std::vector<UCHAR> key = Key();
    std::vector<CORRELATOR_TIMER_OWNER> owners(pending);
    for (size_t i = 0; i < pending; ++i) {
        InitializeListHead(&owners[i].Entries);
        clock.Step();
        (void)timer.Add(&owners[i], i, 1, kDurationMs, 0x61, key.data());
    }
    size_t oldest = 0;
    for (auto _ : state) {
        CORRELATOR_TIMER_OWNER *owner = &owners[oldest];
        (void)timer.Delete(owner, 1);
        clock.Step();
        benchmark::DoNotOptimize(timer.Add(owner, oldest, 1, kDurationMs, 0x61, key.data()));
        oldest = oldest + 1 == pending ? 0 : oldest + 1;
    }
    for (CORRELATOR_TIMER_OWNER &owner : owners) {
        (void)timer.Delete(&owner, 1);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DurationQueues(benchmark::State &state)
{
    StepClock clock;
    CorrelatorTimer timer;
    if (!NT_SUCCESS(timer.Initialize(NoExpiry, nullptr, &clock))) {
        state.SkipWithError("Initialize failed");
        return;
    }
    Churn(state, timer, clock);
    if (timer.PendingCount() != 0) {
        state.SkipWithError("entries left");
    }
}

void BM_TreeReference(benchmark::State &state)
{
    StepClock clock;
    TreeReference timer(&clock);
    Churn(state, timer, clock);
}

BENCHMARK(BM_DurationQueues)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_TreeReference)->Arg(1000)->Arg(10000)->Arg(100000);

} // namespace
