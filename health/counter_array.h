#pragma once
// Counter arrays: named, reference-counted sets of 64-bit counters keyed by a
// small typed context, counted lock-free through stable 64-byte slots.

#include <atomic>
#include <cstddef>

#include "core/object.h"
#include "runtime/tables/avl_table.h"
#include "runtime/sync/locks.h"
#include "runtime/base/telemetry_services.h"

// One counter: the lookup table's links, its index and context, and its value
// in the last 8 bytes. One slot per cache line.
struct COUNTER_SLOT_DATA {
    ULONG Index;
    ULONG Reserved;
    ReferencedValue Context;
    LONG64 Value;
};
struct alignas(64) COUNTER_SLOT {
    RTL_BALANCED_LINKS Links;
    COUNTER_SLOT_DATA Data;
};
static_assert(sizeof(COUNTER_SLOT) == TELEMETRY_COUNTER_STRIDE);
static_assert(offsetof(COUNTER_SLOT, Data) + offsetof(COUNTER_SLOT_DATA, Value) == 56);

struct COUNTER_CHUNK {
    ULONG64 m_Used;
    ULONG64 m_Capacity;
    COUNTER_SLOT *m_Slots;
};

// Chunks of one directory: rows chunks of columns slots each.
struct COUNTER_DIRECTORY {
    ULONG64 m_ChunkCount;
    ULONG64 m_ChunkCapacity;
    COUNTER_CHUNK **m_Chunks;
    ULONG m_Rows;
    ULONG m_Columns;
    ULONG m_Capacity;
    std::atomic<ULONG> m_Used;
    std::atomic<COUNTER_DIRECTORY *> m_Next;
};

class CounterArray : public ObjectBase, public ITelemetryCounterArray {
public:
    ~CounterArray() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ReferencedUnicodeString *GetName() override { return m_Name; }
    ULONG GetCapacity() override;
    ULONG GetCounterCount() override { return m_CounterCount.load(std::memory_order_acquire); }
    NTSTATUS AddCounter(const ReferencedValue *context, ULONG *index) override;
    NTSTATUS Add(ULONG index, LONG64 delta) override;
    NTSTATUS Reset(ULONG index) override { return Set(index, 0); }
    NTSTATUS Set(ULONG index, LONG64 value) override;
    NTSTATUS GetCounter(ULONG index, LONG64 *value, ReferencedValue *context) override;
    ULONG_PTR GetDirectCounters() override;
    NTSTATUS SetClass(USHORT arrayClass) override;
    USHORT GetClass() override { return m_Class.load(std::memory_order_relaxed); }
    LONG64 *GetCounterCell(ULONG index) override;

    UCHAR GetKind() const { return m_Kind; }
    ULONG GetPoolTagIndex() const { return m_TagIndex; }

    // 0 with the only reference in the slot (an array it held is released);
    // on failure the slot is unchanged. The array takes its own name reference.
    static NTSTATUS CreateCounterArray(UCHAR kind, ULONG tagIndex, ReferencedUnicodeString *name, ULONG rows,
                                       ULONG columns, CounterArray **slot);

private:
    CounterArray(UCHAR kind, ULONG tagIndex, ReferencedUnicodeString *name, ULONG rows, ULONG columns);

    NTSTATUS Setup();
    static NTSTATUS InitializeDirectory(COUNTER_DIRECTORY *directory, ULONG rows, ULONG columns);
    static NTSTATUS AllocateChunk(COUNTER_DIRECTORY *directory);
    static void DestroyDirectory(COUNTER_DIRECTORY *directory);
    NTSTATUS FindSlot(ULONG index, COUNTER_SLOT **slot);

    static RTL_GENERIC_COMPARE_RESULTS CompareSlots(RTL_GENERIC_TABLE *table, PVOID first, PVOID second);
    static PVOID AllocateNode(RTL_GENERIC_TABLE *table, ULONG byteSize);
    static void FreeNode(RTL_GENERIC_TABLE *table, PVOID buffer);

    ULONG m_TagIndex;
    ReferencedUnicodeString *m_Name;
    UCHAR m_Kind;
    ULONG m_Rows;
    ULONG m_Columns;
    ULONG m_DirectoryCapacity;
    RTL_GENERIC_TABLE m_Table;
    RwLock m_Lock;
    COUNTER_SLOT *m_LastSlot;
    std::atomic<USHORT> m_Class;
    std::atomic<ULONG> m_CounterCount;
    COUNTER_DIRECTORY m_FirstDirectory;
};

// Copies the name under the tag, creates the array and drops the copy.
NTSTATUS CreateCounterArrayByUnicodeString(UCHAR kind, ULONG tagIndex, PCUNICODE_STRING name, ULONG rows,
                                           ULONG columns, CounterArray **slot);
