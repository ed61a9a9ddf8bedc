// The correlator's lock arrays: the buckets of every key a pass touches,
// locked in one global order (table, then bucket) so that passes on
// different threads never wait on each other in a circle.
#include "detect/correlator/correlator_manager.h"

#include "detect/correlator/correlator_internal.h"
#include "runtime/base/trace.h"

namespace {

void BubbleSort(CmLockEntry *entries, ULONG count)
{
    if (count < 2) {
        return;
    }
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (ULONG i = 1; i < count; ++i) {
            if (entries[i - 1].Key > entries[i].Key) {
                const CmLockEntry held = entries[i - 1];
                entries[i - 1] = entries[i];
                entries[i] = held;
                swapped = true;
            }
        }
    }
}

} // namespace

void CmLockAll(CmLockArray *array, bool exclusiveAll)
{
    if (array->Count == 1) {
        // Nothing to order: the table shared, then its bucket.
        CmLockEntry &entry = array->Entries[0];
        CmTable &table = array->Tables[entry.Key >> 32];
        table.Lock.AcquireShared();
        entry.Key = (entry.Key & 0xFFFFFFFF00000000ull) | (entry.Hash % table.BucketCount);
        entry.Exclusive = exclusiveAll || entry.Primary;
        CmBucket &bucket = table.Buckets[entry.Key & 0xFFFFFFFF];
        if (entry.Exclusive) {
            bucket.Lock.AcquireExclusive();
        } else {
            bucket.Lock.AcquireShared();
        }
        array->Locked = true;
        return;
    }
    for (ULONG i = 0; i < array->Count; ++i) {
        array->Entries[i].Key = (array->Entries[i].Key & 0xFFFFFFFF00000000ull) | 0xFFFFFFFFull;
    }
    BubbleSort(array->Entries, array->Count);
    for (ULONG i = 0; i < array->Count; ++i) {
        const ULONG table = static_cast<ULONG>(array->Entries[i].Key >> 32);
        if (i == 0 || (array->Entries[i - 1].Key >> 32) != table) {
            array->Tables[table].Lock.AcquireShared();
        }
    }
    for (ULONG i = 0; i < array->Count; ++i) {
        CmLockEntry &entry = array->Entries[i];
        const ULONG table = static_cast<ULONG>(entry.Key >> 32);
        entry.Key = (ULONG64{table} << 32) | (entry.Hash % array->Tables[table].BucketCount);
    }
    BubbleSort(array->Entries, array->Count);
    for (ULONG i = 0; i < array->Count;) {
        ULONG end = i + 1;
        bool exclusive = exclusiveAll || array->Entries[i].Primary;
        while (end < array->Count && array->Entries[end].Key == array->Entries[i].Key) {
            exclusive = exclusive || array->Entries[end].Primary;
            ++end;
        }
        const CmLockEntry &entry = array->Entries[i];
        CmBucket &bucket = array->Tables[entry.Key >> 32].Buckets[entry.Key & 0xFFFFFFFF];
        if (exclusive) {
            bucket.Lock.AcquireExclusive();
        } else {
            bucket.Lock.AcquireShared();
        }
        for (ULONG j = i; j < end; ++j) {
            array->Entries[j].Exclusive = exclusive;
        }
        i = end;
    }
    array->Locked = true;
}

void CmUnlockAll(CmLockArray *array)
{
    if (!array->Locked) {
        return;
    }
    if (array->Count == 1) {
        const CmLockEntry &entry = array->Entries[0];
        CmTable &table = array->Tables[entry.Key >> 32];
        CmBucket &bucket = table.Buckets[entry.Key & 0xFFFFFFFF];
        if (entry.Exclusive) {
            bucket.Lock.ReleaseExclusive();
        } else {
            bucket.Lock.ReleaseShared();
        }
        table.Lock.ReleaseShared();
        array->Locked = false;
        return;
    }
    for (ULONG i = array->Count; i-- > 0;) {
        if (i + 1 < array->Count && array->Entries[i + 1].Key == array->Entries[i].Key) {
            continue;
        }
        const CmLockEntry &entry = array->Entries[i];
        CmBucket &bucket = array->Tables[entry.Key >> 32].Buckets[entry.Key & 0xFFFFFFFF];
        if (entry.Exclusive) {
            bucket.Lock.ReleaseExclusive();
        } else {
            bucket.Lock.ReleaseShared();
        }
    }
    for (ULONG i = array->Count; i-- > 0;) {
        const ULONG table = static_cast<ULONG>(array->Entries[i].Key >> 32);
        if (i == 0 || (array->Entries[i - 1].Key >> 32) != table) {
            array->Tables[table].Lock.ReleaseShared();
        }
    }
    array->Locked = false;
}
