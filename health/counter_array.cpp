// Counter arrays. Slots live in chunks that never move once made, so counting
// and reading need no lock; AddCounter is serialised by the array's lock and
// raises the counter count only after the new slot is fully set up.

#include "health/counter_array.h"

#include <cstring>
#include <new>

#include "runtime/base/hot_path.h"
#include "runtime/text/strings.h"

namespace {

int CompareBuffers(const SIZED_BUFFER *a, const SIZED_BUFFER *b)
{
    if (a->Size != b->Size) {
        return a->Size < b->Size ? -1 : 1;
    }
    if (a->Size == 0) {
        return 0;
    }
    return memcmp(a->Data, b->Data, a->Size);
}

// Orders by type, then by value (types 1 and 2), by the case-sensitive string
// comparison (type 4) or by length and bytes (type 3).
int CompareContexts(const ReferencedValue *a, const ReferencedValue *b)
{
    if (a->m_Type != b->m_Type) {
        return a->m_Type < b->m_Type ? -1 : 1;
    }
    switch (a->m_Type) {
    case REFERENCED_VALUE_INTEGER:
    case REFERENCED_VALUE_TEXT:
        return a->m_Value == b->m_Value ? 0 : (a->m_Value < b->m_Value ? -1 : 1);
    case REFERENCED_VALUE_BUFFER:
        return CompareBuffers(ReferencedSizedBuffer::GetBuffer(ReferencedValueGetBuffer(a)),
                              ReferencedSizedBuffer::GetBuffer(ReferencedValueGetBuffer(b)));
    case REFERENCED_VALUE_STRING:
        return RtlCompareUnicodeString(ReferencedUnicodeString::GetString(ReferencedValueGetString(a)),
                                       ReferencedUnicodeString::GetString(ReferencedValueGetString(b)), FALSE);
    default:
        return 0;
    }
}

inline std::atomic_ref<LONG64> ValueOf(COUNTER_SLOT *slot) { return std::atomic_ref<LONG64>(slot->Data.Value); }

} // namespace

CounterArray::CounterArray(UCHAR kind, ULONG tagIndex, ReferencedUnicodeString *name, ULONG rows, ULONG columns)
    : ObjectBase(nullptr),
      m_TagIndex(tagIndex),
      m_Name(name),
      m_Kind(kind),
      m_Rows(rows),
      m_Columns(columns),
      m_DirectoryCapacity(rows * columns),
      m_Table{},
      m_LastSlot(nullptr),
      m_Class(0),
      m_CounterCount(0),
      m_FirstDirectory{}
{
    ReferencedUnicodeString::AddRef(m_Name);
    RtlInitializeGenericTableAvl(&m_Table, CompareSlots, AllocateNode, FreeNode, this);
}

CounterArray::~CounterArray()
{
    DestroyDirectory(&m_FirstDirectory);
    COUNTER_DIRECTORY *next = m_FirstDirectory.m_Next.load(std::memory_order_relaxed);
    while (next != nullptr) {
        COUNTER_DIRECTORY *directory = next;
        next = directory->m_Next.load(std::memory_order_relaxed);
        DestroyDirectory(directory);
        directory->~COUNTER_DIRECTORY();
        ExFreePoolWithTag(directory, QV_TAG_TELEMETRY_DIRECTORY);
    }
    ReferencedUnicodeString::Release(m_Name);
    m_Lock.Destroy();
}

NTSTATUS CounterArray::CreateCounterArray(UCHAR kind, ULONG tagIndex, ReferencedUnicodeString *name, ULONG rows,
                                          ULONG columns, CounterArray **slot)
{
    if ((kind != COUNTER_ARRAY_GROWABLE && kind != COUNTER_ARRAY_FIXED) ||
        (kind == COUNTER_ARRAY_FIXED && rows != 1) || rows == 0 || columns == 0 || name == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG64 limit = 0xFFFFFFFFull;
    if (ULONG64{rows} * sizeof(COUNTER_CHUNK *) > limit || ULONG64{columns} * sizeof(COUNTER_SLOT) > limit ||
        ULONG64{rows} * columns > limit) {
        return STATUS_INTEGER_OVERFLOW;
    }
    void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(CounterArray), tagIndex);
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *array = ::new (block) CounterArray(kind, tagIndex, name, rows, columns);
    NTSTATUS status = array->Setup();
    if (!NT_SUCCESS(status)) {
        array->Release();
        return status;
    }
    if (*slot != nullptr) {
        (*slot)->Release();
    }
    *slot = array;
    return STATUS_SUCCESS;
}

NTSTATUS CounterArray::Setup()
{
    NTSTATUS status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return InitializeDirectory(&m_FirstDirectory, m_Rows, m_Columns);
}

NTSTATUS CounterArray::InitializeDirectory(COUNTER_DIRECTORY *directory, ULONG rows, ULONG columns)
{
    directory->m_Rows = rows;
    directory->m_Columns = columns;
    directory->m_Capacity = rows * columns;
    // A directory never holds more than rows chunks, so the pointer array is
    // never reallocated under lock-free readers.
    directory->m_Chunks = static_cast<COUNTER_CHUNK **>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(COUNTER_CHUNK *) * size_t{rows}, QV_TAG_TELEMETRY_DIRECTORY));
    if (directory->m_Chunks == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(directory->m_Chunks, 0, sizeof(COUNTER_CHUNK *) * size_t{rows});
    directory->m_ChunkCapacity = rows;
    return AllocateChunk(directory);
}

NTSTATUS CounterArray::AllocateChunk(COUNTER_DIRECTORY *directory)
{
    if (directory->m_ChunkCount >= directory->m_ChunkCapacity) {
        return STATUS_INTERNAL_ERROR;
    }
    auto *chunk =
        static_cast<COUNTER_CHUNK *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(COUNTER_CHUNK), QV_TAG_TELEMETRY_CHUNK));
    if (chunk == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    chunk->m_Used = 0;
    chunk->m_Capacity = directory->m_Columns;
    chunk->m_Slots = static_cast<COUNTER_SLOT *>(QvAllocatePoolWithTagAligned(
        NonPagedPool, sizeof(COUNTER_SLOT) * size_t{directory->m_Columns}, QV_TAG_TELEMETRY_CHUNK,
        alignof(COUNTER_SLOT)));
    if (chunk->m_Slots == nullptr) {
        ExFreePoolWithTag(chunk, QV_TAG_TELEMETRY_CHUNK);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    directory->m_Chunks[directory->m_ChunkCount++] = chunk;
    return STATUS_SUCCESS;
}

void CounterArray::DestroyDirectory(COUNTER_DIRECTORY *directory)
{
    if (directory->m_Chunks == nullptr) {
        return;
    }
    for (ULONG64 c = 0; c < directory->m_ChunkCount; ++c) {
        COUNTER_CHUNK *chunk = directory->m_Chunks[c];
        for (ULONG64 s = 0; s < chunk->m_Used; ++s) {
            ReferencedValueClear(&chunk->m_Slots[s].Data.Context);
        }
        ExFreePoolWithTag(chunk->m_Slots, QV_TAG_TELEMETRY_CHUNK);
        ExFreePoolWithTag(chunk, QV_TAG_TELEMETRY_CHUNK);
    }
    ExFreePoolWithTag(directory->m_Chunks, QV_TAG_TELEMETRY_DIRECTORY);
    directory->m_Chunks = nullptr;
    directory->m_ChunkCount = 0;
}

ULONG CounterArray::GetCapacity()
{
    ULONG directories = 1;
    for (COUNTER_DIRECTORY *d = m_FirstDirectory.m_Next.load(std::memory_order_acquire); d != nullptr;
         d = d->m_Next.load(std::memory_order_acquire)) {
        ++directories;
    }
    return m_DirectoryCapacity * directories;
}

NTSTATUS CounterArray::AddCounter(const ReferencedValue *context, ULONG *index)
{
    m_Lock.AcquireExclusive();
    COUNTER_SLOT_DATA key{};
    ReferencedValueCopy(&key.Context, context);

    PVOID nodeOrParent = nullptr;
    TABLE_SEARCH_RESULT searchResult = TableEmptyTree;
    auto *found =
        static_cast<COUNTER_SLOT_DATA *>(RtlLookupElementGenericTableFullAvl(&m_Table, &key, &nodeOrParent, &searchResult));
    if (found != nullptr) {
        *index = found->Index;
        m_Lock.ReleaseExclusive();
        ReferencedValueClear(&key.Context);
        return STATUS_SUCCESS;
    }

    // Find room: the first directory with a free slot, chaining a new one for
    // a growable array.
    NTSTATUS status = STATUS_SUCCESS;
    COUNTER_DIRECTORY *directory = &m_FirstDirectory;
    while (directory->m_Used.load(std::memory_order_relaxed) == directory->m_Capacity) {
        if (m_Kind == COUNTER_ARRAY_FIXED) {
            status = STATUS_COUNTER_ARRAY_FULL;
            break;
        }
        COUNTER_DIRECTORY *next = directory->m_Next.load(std::memory_order_relaxed);
        if (next == nullptr) {
            void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(COUNTER_DIRECTORY), QV_TAG_TELEMETRY_DIRECTORY);
            if (block == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            next = ::new (block) COUNTER_DIRECTORY{};
            status = InitializeDirectory(next, m_FirstDirectory.m_Rows, m_FirstDirectory.m_Columns);
            if (!NT_SUCCESS(status)) {
                DestroyDirectory(next);
                next->~COUNTER_DIRECTORY();
                ExFreePoolWithTag(next, QV_TAG_TELEMETRY_DIRECTORY);
                break;
            }
            directory->m_Next.store(next, std::memory_order_release);
        }
        directory = next;
    }
    if (NT_SUCCESS(status)) {
        const ULONG used = directory->m_Used.load(std::memory_order_relaxed);
        const ULONG64 chunkIndex = used / directory->m_Columns;
        if (chunkIndex >= directory->m_ChunkCount) {
            status = AllocateChunk(directory);
        }
    }
    if (!NT_SUCCESS(status)) {
        m_Lock.ReleaseExclusive();
        ReferencedValueClear(&key.Context);
        return status;
    }

    const ULONG used = directory->m_Used.load(std::memory_order_relaxed);
    COUNTER_CHUNK *chunk = directory->m_Chunks[used / directory->m_Columns];
    COUNTER_SLOT *slot = &chunk->m_Slots[chunk->m_Used++];
    memset(slot, 0, sizeof(*slot));
    directory->m_Used.fetch_add(1, std::memory_order_release);

    // The table's allocation routine hands back this slot; the insertion
    // copies the key (index, context and zero value) into it.
    const ULONG newIndex = m_CounterCount.load(std::memory_order_relaxed);
    key.Index = newIndex;
    key.Value = 0;
    m_LastSlot = slot;
    BOOLEAN isNew = FALSE;
    PVOID inserted =
        RtlInsertElementGenericTableFullAvl(&m_Table, &key, sizeof(key), &isNew, nodeOrParent, searchResult);
    m_LastSlot = nullptr;
    if (inserted == nullptr) {
        // Give the slot back so that slot positions keep matching indices.
        --chunk->m_Used;
        directory->m_Used.fetch_sub(1, std::memory_order_relaxed);
        m_Lock.ReleaseExclusive();
        ReferencedValueClear(&key.Context);
        return STATUS_INTERNAL_ERROR;
    }
    // Published only now: readers that see the new count see a set-up slot.
    m_CounterCount.store(newIndex + 1, std::memory_order_release);
    *index = newIndex;
    m_Lock.ReleaseExclusive();
    return STATUS_SUCCESS;
}

QV_HOT_PATH NTSTATUS CounterArray::FindSlot(ULONG index, COUNTER_SLOT **slot)
{
    *slot = nullptr;
    if (index >= m_CounterCount.load(std::memory_order_acquire)) {
        return STATUS_INVALID_PARAMETER;
    }
    COUNTER_DIRECTORY *directory = &m_FirstDirectory;
    ULONG position = index;
    while (position >= directory->m_Capacity) {
        position -= directory->m_Capacity;
        directory = directory->m_Next.load(std::memory_order_acquire);
        if (directory == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (position >= directory->m_Used.load(std::memory_order_acquire)) {
        return STATUS_INVALID_PARAMETER;
    }
    COUNTER_CHUNK *chunk = directory->m_Chunks[position / directory->m_Columns];
    if (chunk == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *slot = &chunk->m_Slots[position % directory->m_Columns];
    return STATUS_SUCCESS;
}

QV_HOT_PATH NTSTATUS CounterArray::Add(ULONG index, LONG64 delta)
{
    COUNTER_SLOT *slot;
    NTSTATUS status = FindSlot(index, &slot);
    if (NT_SUCCESS(status)) {
        ValueOf(slot).fetch_add(delta, std::memory_order_relaxed);
    }
    return status;
}

NTSTATUS CounterArray::Set(ULONG index, LONG64 value)
{
    COUNTER_SLOT *slot;
    NTSTATUS status = FindSlot(index, &slot);
    if (NT_SUCCESS(status)) {
        ValueOf(slot).store(value, std::memory_order_relaxed);
    }
    return status;
}

NTSTATUS CounterArray::GetCounter(ULONG index, LONG64 *value, ReferencedValue *context)
{
    COUNTER_SLOT *slot;
    NTSTATUS status = FindSlot(index, &slot);
    if (NT_SUCCESS(status)) {
        *value = ValueOf(slot).load(std::memory_order_relaxed);
        if (context != nullptr) {
            ReferencedValueCopy(context, &slot->Data.Context);
        }
    }
    return status;
}

ULONG_PTR CounterArray::GetDirectCounters()
{
    if (m_Kind != COUNTER_ARRAY_FIXED) {
        return 0;
    }
    COUNTER_SLOT *slot;
    if (!NT_SUCCESS(FindSlot(0, &slot))) {
        return 0;
    }
    return ~reinterpret_cast<ULONG_PTR>(slot);
}

LONG64 *CounterArray::GetCounterCell(ULONG index)
{
    COUNTER_SLOT *slot;
    if (!NT_SUCCESS(FindSlot(index, &slot))) {
        return nullptr;
    }
    return &slot->Data.Value;
}

NTSTATUS CounterArray::SetClass(USHORT arrayClass)
{
    m_Class.store(arrayClass, std::memory_order_relaxed);
    return STATUS_SUCCESS;
}

RTL_GENERIC_COMPARE_RESULTS CounterArray::CompareSlots(RTL_GENERIC_TABLE *, PVOID first, PVOID second)
{
    int result = CompareContexts(&static_cast<COUNTER_SLOT_DATA *>(first)->Context,
                                 &static_cast<COUNTER_SLOT_DATA *>(second)->Context);
    return result < 0 ? GenericLessThan : (result > 0 ? GenericGreaterThan : GenericEqual);
}

PVOID CounterArray::AllocateNode(RTL_GENERIC_TABLE *table, ULONG byteSize)
{
    auto *array = static_cast<CounterArray *>(table->TableContext);
    return byteSize <= sizeof(COUNTER_SLOT) ? array->m_LastSlot : nullptr;
}

void CounterArray::FreeNode(RTL_GENERIC_TABLE *, PVOID)
{
    // The nodes are the slots, freed with their chunks.
}

NTSTATUS CreateCounterArrayByUnicodeString(UCHAR kind, ULONG tagIndex, PCUNICODE_STRING name, ULONG rows,
                                           ULONG columns, CounterArray **slot)
{
    if (name == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ReferencedUnicodeString *copy = nullptr;
    NTSTATUS status = ReferencedUnicodeString::CreateVariant(name, NonPagedPool, tagIndex, &copy);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CounterArray::CreateCounterArray(kind, tagIndex, copy, rows, columns, slot);
    ReferencedUnicodeString::Release(copy);
    return status;
}
