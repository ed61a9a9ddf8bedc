// SituationalModel: per-context registry, configuration sets, handle table,
// record counters, record reads, result sets and the query engine.

#include "detect/model/situational_model.h"

#include <atomic>
#include <cstring>
#include <memory_resource>
#include <mutex>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/tag_set.h"
#include "detect/model/sm_event_values.h"
#include "detect/model/uid_state.h"
#include "runtime/base/pool.h"
#include "runtime/base/stack_arena.h"
#include "runtime/base/telemetry_services.h"
#include "runtime/base/trace.h"
#include "runtime/text/text.h"
#include "sensor/stores/record_descriptor.h"

namespace {

// ---- Registry and record counters ------------------------------------------

struct RegistryEntry {
    ComponentContext *Context;
    SituationalModel *Model;
};

std::mutex &RegistryLock()
{
    static auto *lock = new std::mutex;
    return *lock;
}
std::vector<RegistryEntry> &Registry()
{
    static auto *registry = new std::vector<RegistryEntry>;
    return *registry;
}

struct RecordCounter {
    GUID Collection;
    bool Used;
    std::atomic<LONG64> Value;
    std::atomic<ULONG> Column; // in the published array, SM_COUNTER_NONE without one
};
RecordCounter g_Counters[SM_RECORD_COUNTER_COLUMNS];
std::mutex g_CounterLock;
// The counters as telemetry: one array for the process, published by every
// model's controller. Made with the first live model's controller or the
// first counter, and released with the last live model (the counters keep
// their values and get a new array's counters with the next model).
std::atomic<ITelemetryCounterArray *> g_CounterArray{nullptr};
ULONG g_LiveModels = 0; // under the counter lock

// Under the counter lock: the array, made when absent (null without the
// telemetry services or memory; the counters work without it).
ITelemetryCounterArray *CounterArray()
{
    if (ITelemetryCounterArray *made = g_CounterArray.load()) {
        return made;
    }
    const UNICODE_STRING name = RTL_CONSTANT_STRING(u"Record Counters");
    ITelemetryCounterArray *array = nullptr;
    NTSTATUS status = QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_GROWABLE, QV_TAG_SM_COUNTERS, &name, 1,
                                                          SM_RECORD_COUNTER_COLUMNS, &array);
    if (!NT_SUCCESS(status) || array == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create SM record counters: %!STATUS!", status);
        return nullptr;
    }
    status = array->SetClass(SM_RECORD_COUNTER_CLASS);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set class on SM record counters: %!STATUS!", status);
        array->Release();
        return nullptr;
    }
    g_CounterArray.store(array);
    return array;
}

// Under the counter lock: the array's counter named by the collection's
// GUID text, SM_COUNTER_NONE when it cannot be made.
ULONG CounterColumn(const GUID &collection)
{
    ITelemetryCounterArray *array = CounterArray();
    if (array == nullptr) {
        return SM_COUNTER_NONE;
    }
    WCHAR text[40] = {};
    UNICODE_STRING view{0, sizeof(text), text};
    ReferencedUnicodeString *key = nullptr;
    NTSTATUS status = TranslateGuidToUnicodeString(&collection, &view);
    if (NT_SUCCESS(status)) {
        status = ReferencedUnicodeString::CreateVariant(&view, NonPagedPool, QV_TAG_SM_COUNTERS, &key);
    }
    ULONG column = SM_COUNTER_NONE;
    if (NT_SUCCESS(status)) {
        const ReferencedValue context = ReferencedValueString(key);
        status = array->AddCounter(&context, &column);
        ReferencedUnicodeString::Release(key);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create SM record counter for %!GUID!: %!STATUS!", &collection, status);
        return SM_COUNTER_NONE;
    }
    return column;
}

// The counter named by the collection, made when absent; SM_COUNTER_NONE
// once every column is taken.
ULONG CounterFor(const GUID &collection)
{
    std::lock_guard<std::mutex> guard(g_CounterLock);
    for (ULONG i = 0; i < SM_RECORD_COUNTER_COLUMNS; ++i) {
        if (g_Counters[i].Used && SmSameGuid(g_Counters[i].Collection, collection)) {
            if (g_Counters[i].Column == SM_COUNTER_NONE) {
                // Its array went with the last model: a new one's counter.
                const ULONG column = CounterColumn(collection);
                ITelemetryCounterArray *array = g_CounterArray.load();
                if (column != SM_COUNTER_NONE && array != nullptr) {
                    (void)array->Set(column, g_Counters[i].Value.load());
                }
                g_Counters[i].Column = column;
            }
            return i;
        }
    }
    for (ULONG i = 0; i < SM_RECORD_COUNTER_COLUMNS; ++i) {
        if (!g_Counters[i].Used) {
            g_Counters[i].Used = true;
            g_Counters[i].Collection = collection;
            g_Counters[i].Value.store(0);
            g_Counters[i].Column = CounterColumn(collection);
            return i;
        }
    }
    return SM_COUNTER_NONE;
}

// ---- Result set ----------------------------------------------------------------

// Values up to this length are kept in their cell.
constexpr ULONG kSmallValueBytes = 16;

struct Cell {
    UCHAR *Value; // Small, a pool block, or none
    ULONG Length;
    GUID Attribute;
    ITagCollection *Tags;
    UCHAR Small[kSmallValueBytes];
};

// A row's cells: as many as the result set had columns when it was added.
struct RowCells {
    Cell *Cells;
    ULONG Count;
};

// The first row of up to this many columns (the usual point lookup) lives
// in the result set itself: such a query allocates nothing here.
constexpr ULONG kInlineColumns = 4;

class ResultSet final : public SharedObjectBase, public IResultSet, public IPopulateResultSet {
public:
    explicit ResultSet(ComponentContext *context) : SharedObjectBase(context) {}
    ~ResultSet() override { ClearResultSet(); }

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        switch (interfaceId) {
        case IID_IObject:
            return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
        case IID_IResultSet:
            return GiveInterface(static_cast<IResultSet *>(this), object);
        case IID_IPopulateResultSet:
            return GiveInterface(static_cast<IPopulateResultSet *>(this), object);
        default:
            return RefuseInterface(object);
        }
    }

    ULONG GetRowCount() override { return m_RowCount; }
    ULONG GetColumnCount() override { return m_Columns; }
    NTSTATUS SetCurrentRow(ULONG row) override
    {
        if (row >= m_RowCount) {
            return STATUS_INVALID_PARAMETER;
        }
        m_Current = static_cast<LONG>(row);
        return STATUS_SUCCESS;
    }
    NTSTATUS GetAttribute(ULONG column, const void **value, ULONG *length) override
    {
        *value = nullptr;
        *length = 0;
        const Cell *cell = m_Current >= 0 ? CellAt(static_cast<ULONG>(m_Current), column) : nullptr;
        if (cell == nullptr || column >= m_Columns) {
            return STATUS_INVALID_PARAMETER;
        }
        *value = cell->Value;
        *length = cell->Length;
        return STATUS_SUCCESS;
    }

    void SetColumnCount(ULONG count) override { m_Columns = count; }
    NTSTATUS AddRow(ULONG *row) override
    {
        *row = 0;
        if (m_Columns == 0) {
            return STATUS_INVALID_PARAMETER;
        }
        if (m_Columns > 0x7FFFFFF) {
            QV_TRACE(TRACE_LEVEL_ERROR, "RtlULongMult failed:%!STATUS!", STATUS_INTEGER_OVERFLOW);
            return STATUS_INTEGER_OVERFLOW;
        }
        Cell *cells = m_RowCount == 0 && m_Columns <= kInlineColumns ? m_InlineCells : nullptr;
        if (cells == nullptr) {
            cells = static_cast<Cell *>(
                ExAllocatePoolWithTag(NonPagedPool, SIZE_T{m_Columns} * sizeof(Cell), QV_TAG_SM_RESULT_SET));
            if (cells == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        if (m_RowCount != 0) {
            // The list keeps its capacity across clears, as a row block's
            // pointer is all it holds.
            m_MoreRows.push_back({cells, m_Columns});
        } else {
            m_FirstRow = {cells, m_Columns};
        }
        memset(static_cast<void *>(cells), 0, SIZE_T{m_Columns} * sizeof(Cell));
        ++m_RowCount;
        return STATUS_SUCCESS;
    }
    // The copy is made before the old value goes: a value may come from the
    // cell itself.
    NTSTATUS SetAttribute(ULONG row, ULONG column, const GUID &attribute, const void *value, ULONG length) override
    {
        Cell *cell = CellAt(row, column);
        if (cell == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        const bool holds = value != nullptr && length != 0;
        UCHAR small[kSmallValueBytes];
        UCHAR *copy = nullptr;
        if (holds && length <= kSmallValueBytes) {
            memcpy(small, value, length);
        } else if (holds) {
            copy = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, length, QV_TAG_SM_RESULT_SET));
            if (copy == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            memcpy(copy, value, length);
        }
        ClearCell(cell);
        cell->Attribute = attribute;
        if (holds) {
            if (copy == nullptr) {
                memcpy(cell->Small, small, length);
                copy = cell->Small;
            }
            cell->Value = copy;
            cell->Length = length;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS SetTagAttribute(ULONG row, ULONG column, ITagCollection *tags) override
    {
        const ULONG64 reference = reinterpret_cast<ULONG64>(tags);
        NTSTATUS status = SetAttribute(row, column, SM_TAG_COLLECTION_ATTRIBUTE, &reference, sizeof(reference));
        if (NT_SUCCESS(status)) {
            tags->AddRef();
            CellAt(row, column)->Tags = tags;
        }
        return status;
    }
    bool IsTagCell(ULONG column) override
    {
        const Cell *cell = m_Current >= 0 ? CellAt(static_cast<ULONG>(m_Current), column) : nullptr;
        return cell != nullptr && column < m_Columns && cell->Tags != nullptr;
    }
    void ClearResultSet() override
    {
        for (ULONG row = 0; row < m_RowCount; ++row) {
            RowCells &cells = RowAt(row);
            for (ULONG column = 0; column < cells.Count; ++column) {
                ClearCell(&cells.Cells[column]);
            }
            if (cells.Cells != m_InlineCells) {
                ExFreePoolWithTag(cells.Cells, QV_TAG_SM_RESULT_SET);
            }
        }
        m_MoreRows.clear();
        m_FirstRow = {};
        m_RowCount = 0;
        m_Columns = 0;
        m_Current = -1;
    }

private:
    // Row 0 is the row added last.
    RowCells &RowAt(ULONG row)
    {
        const ULONG added = m_RowCount - 1 - row; // 0 for the first row added
        return added == 0 ? m_FirstRow : m_MoreRows[added - 1];
    }
    // The cell, or none when the row or its column does not exist.
    Cell *CellAt(ULONG row, ULONG column)
    {
        if (row >= m_RowCount) {
            return nullptr;
        }
        RowCells &cells = RowAt(row);
        return column < cells.Count ? &cells.Cells[column] : nullptr;
    }
    static void ClearCell(Cell *cell)
    {
        if (cell->Tags != nullptr) {
            cell->Tags->Release();
            cell->Tags = nullptr;
        }
        if (cell->Value != nullptr && cell->Value != cell->Small) {
            ExFreePoolWithTag(cell->Value, QV_TAG_SM_RESULT_SET);
        }
        cell->Value = nullptr;
        cell->Length = 0;
    }

    RowCells m_FirstRow{};
    std::vector<RowCells> m_MoreRows; // the rows after the first, in the order added
    ULONG m_RowCount = 0;
    ULONG m_Columns = 0;
    LONG m_Current = -1;
    Cell m_InlineCells[kInlineColumns];
};

IPopulateResultSet *PopulateViewOf(IResultSet *resultSet)
{
    IPopulateResultSet *populate = nullptr;
    if (!NT_SUCCESS(resultSet->QueryInterface(IID_IPopulateResultSet, reinterpret_cast<void **>(&populate)))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QueryInterface failed");
        return nullptr;
    }
    return populate;
}

NTSTATUS NewResultSet(ComponentContext *context, IResultSet **resultSet)
{
    *resultSet = nullptr;
    return ComponentContextOps.CreateInstance(context, CLID_ResultSet, IID_IResultSet,
                                              reinterpret_cast<void **>(resultSet));
}

// The record of a key, read at the positions, under the key's partition lock.
NTSTATUS ReadRecordByKey(IStorageCollection *collection, const RecordDefinition *definition, const void *key,
                         ULONG keyLength, const ULONG *positions, ULONG positionCount, SmRecordBuffer *buffer)
{
    const StorageKey storageKey{key, keyLength};
    StorageLocation location{};
    NTSTATUS status = collection->LockShared(&storageKey, &location);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    BOOLEAN opened = FALSE;
    status = buffer->Read(collection, &storageKey, definition, positions, positionCount, &opened);
    if (opened && !NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not obtain a read descriptor for record.");
    }
    collection->Unlock(&location);
    return status;
}

} // namespace

LONG64 SmReadRecordCounter(ULONG index)
{
    return index < SM_RECORD_COUNTER_COLUMNS ? g_Counters[index].Value.load(std::memory_order_relaxed) : 0;
}

void SmAddRecordCounter(ULONG index, LONG64 delta)
{
    if (index < SM_RECORD_COUNTER_COLUMNS) {
        g_Counters[index].Value.fetch_add(delta, std::memory_order_relaxed);
        ITelemetryCounterArray *array = g_CounterArray.load(std::memory_order_acquire);
        const ULONG column = g_Counters[index].Column;
        if (array != nullptr && column != SM_COUNTER_NONE) {
            (void)array->Add(column, delta);
        }
    }
}

ITelemetryCounterArray *SmRecordCounterArray()
{
    std::lock_guard<std::mutex> guard(g_CounterLock);
    return CounterArray();
}

namespace {

// A model that publishes the counters: the array (made when absent) with a
// reference for it to publish, or null.
ITelemetryCounterArray *AddLiveModel()
{
    std::lock_guard<std::mutex> guard(g_CounterLock);
    ++g_LiveModels;
    return CounterArray();
}

// The last live model gone: the array goes, its counters with it.
void RemoveLiveModel()
{
    ITelemetryCounterArray *array = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_CounterLock);
        if (g_LiveModels == 0 || --g_LiveModels != 0) {
            return;
        }
        array = g_CounterArray.exchange(nullptr);
        for (RecordCounter &counter : g_Counters) {
            counter.Column = SM_COUNTER_NONE;
        }
    }
    if (array != nullptr) {
        array->Release();
    }
}

} // namespace

// ---- Configuration sets -----------------------------------------------------------

ULONG SmConfigSet::FindHandleIndex(const GUID &collection) const
{
    for (ULONG i = 0; i < Handles.size(); ++i) {
        if (SmSameGuid(*Handles[i].Id, collection)) {
            return i;
        }
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to locate handle for requested collection %!GUID!", &collection);
    return 0xFFFFFFFF;
}

void SmConfigSet::Release()
{
    if (m_References.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

SmConfigSet::~SmConfigSet()
{
    // Handle table, then storage, then schema.
    for (SmHandle &handle : Handles) {
        handle.Collection->Release();
    }
    Handles.clear();
    ReleaseInterface(Storage);
    Schema.reset();
}

// ---- Record buffers ------------------------------------------------------------------

SmRecordBuffer::~SmRecordBuffer() { FreeBuffers(); }

void SmRecordBuffer::FreeBuffers()
{
    if (m_Descriptor == nullptr) {
        return;
    }
    // The usual read has all its buffers in the frame: nothing to walk.
    for (ULONG i = 0; m_PoolBuffers != 0 && i < m_Descriptor->Count; ++i) {
        void *data = m_Descriptor->Values[i].Data;
        if (data != nullptr && !IsInline(data)) {
            ExFreePoolWithTag(data, 0);
            --m_PoolBuffers;
        }
        m_Descriptor->Values[i].Data = nullptr;
    }
    if (reinterpret_cast<UCHAR *>(m_Descriptor) != m_InlineDescriptor) {
        FreeRecordDescriptor(m_Descriptor);
    }
    m_Descriptor = nullptr;
    m_DataUsed = 0;
}

void *SmRecordBuffer::TakeBuffer(ULONG capacity)
{
    const size_t at = (m_DataUsed + 15) & ~size_t{15};
    if (at + capacity <= sizeof(m_Data)) {
        m_DataUsed = at + capacity;
        return m_Data + at;
    }
    void *data = ExAllocatePoolWithTag(NonPagedPool, capacity, QV_TAG_SM_DESCRIPTOR);
    m_PoolBuffers += data != nullptr ? 1 : 0;
    return data;
}

bool SmRecordBuffer::Holds(ULONG position) const
{
    if (m_Descriptor == nullptr || position >= m_Descriptor->Count) {
        return false;
    }
    const ValueBuffer &value = m_Descriptor->Values[position];
    return value.Data != nullptr && value.Status >= 0 && value.ReturnedLength != 0;
}

NTSTATUS SmRecordBuffer::Prepare(const RecordDefinition *definition, const ULONG *positions, ULONG positionCount)
{
    FreeBuffers();
    if (definition->AttributeCount != 0 && definition->AttributeCount <= kInlineEntries) {
        m_Descriptor = reinterpret_cast<RecordDescriptor *>(m_InlineDescriptor);
        memset(m_InlineDescriptor, 0,
               RECORD_DESCRIPTOR_HEADER_BYTES + definition->AttributeCount * sizeof(ValueBuffer));
    } else {
        m_Descriptor = AllocateRecordDescriptor(definition->AttributeCount);
    }
    if (m_Descriptor == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate record descriptor with %lu attributes",
                 static_cast<unsigned long>(definition->AttributeCount));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_Descriptor->Count = definition->AttributeCount;
    const ULONG count = positions != nullptr ? positionCount : definition->AttributeCount;
    for (ULONG i = 0; i < count; ++i) {
        const ULONG position = positions != nullptr ? positions[i] : i;
        if (position >= definition->AttributeCount || m_Descriptor->Values[position].Data != nullptr) {
            continue;
        }
        const AttributeDefinition &attribute = definition->Attributes[position];
        ULONG capacity = 64;
        if (attribute.ValueType == ATTRIBUTE_TYPE_FIXED || attribute.ValueType == ATTRIBUTE_TYPE_GUID) {
            capacity = attribute.MaximumLength;
        } else if (attribute.MaximumLength < capacity) {
            capacity = attribute.MaximumLength;
        }
        if (capacity == 0) {
            capacity = 1;
        }
        ValueBuffer &value = m_Descriptor->Values[position];
        value.Data = TakeBuffer(capacity);
        if (value.Data == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Allocating data descriptor failed: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        value.Length = capacity;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SmRecordBuffer::Read(IStorageRecord *record, const RecordDefinition *definition, const ULONG *positions,
                              ULONG positionCount)
{
    return ReadGrowing([record](RecordDescriptor *descriptor) { return record->Read(descriptor); }, definition,
                       positions, positionCount);
}

NTSTATUS SmRecordBuffer::Read(HeldStorageRecord *record, const RecordDefinition *definition, const ULONG *positions,
                              ULONG positionCount)
{
    return ReadGrowing([record](RecordDescriptor *descriptor) { return record->Read(descriptor); }, definition,
                       positions, positionCount);
}

NTSTATUS SmRecordBuffer::Read(IStorageCollection *collection, const StorageKey *key, const RecordDefinition *definition,
                              const ULONG *positions, ULONG positionCount, BOOLEAN *opened)
{
    *opened = FALSE;
    return ReadGrowing([collection, key, opened](
                           RecordDescriptor *descriptor) { return collection->ReadRecord(key, descriptor, opened); },
                       definition, positions, positionCount);
}

template <typename ReadOnce>
NTSTATUS SmRecordBuffer::ReadGrowing(ReadOnce readOnce, const RecordDefinition *definition, const ULONG *positions,
                                     ULONG positionCount)
{
    NTSTATUS status = Prepare(definition, positions, positionCount);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (;;) {
        status = readOnce(m_Descriptor);
        if (status != STATUS_BUFFER_TOO_SMALL) {
            break;
        }
        bool grown = false;
        for (ULONG i = 0; i < m_Descriptor->Count; ++i) {
            ValueBuffer &value = m_Descriptor->Values[i];
            if (value.Data == nullptr || value.ReturnedLength <= value.Length) {
                continue;
            }
            void *bigger = ExAllocatePoolWithTag(NonPagedPool, value.ReturnedLength, QV_TAG_SM_DESCRIPTOR);
            if (bigger == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Allocating data descriptor failed: %!STATUS!",
                         STATUS_INSUFFICIENT_RESOURCES);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            if (!IsInline(value.Data)) {
                ExFreePoolWithTag(value.Data, 0);
            } else {
                ++m_PoolBuffers;
            }
            value.Data = bigger;
            value.Length = value.ReturnedLength;
            value.ReturnedLength = 0;
            grown = true;
        }
        for (ULONG i = 0; i < m_Descriptor->Count; ++i) {
            m_Descriptor->Values[i].ReturnedLength = 0;
            m_Descriptor->Values[i].Status = STATUS_SUCCESS;
        }
        if (!grown) {
            break; // a store that reports short without a larger length would loop for ever
        }
    }
    // An attribute the record does not hold is reported in its entry, and
    // as the read's status when it is the worst one.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    // A key without a record is an answer (no row), not a failure: the
    // queries of every file operation and connect ask for processes the
    // model may never have seen.
    if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read record:  0x%x", static_cast<unsigned>(status));
    }
    return status;
}

// ---- Result population ---------------------------------------------------------------

namespace {

// A simple query's attributes as record positions, and the record read at
// them. A tag collection's position is ~0u; its bitmap and array are read
// after the others.
class SimpleRecordRead {
public:
    SimpleRecordRead() = default;
    SimpleRecordRead(const SimpleRecordRead &) = delete;
    SimpleRecordRead &operator=(const SimpleRecordRead &) = delete;

    NTSTATUS Map(const RecordDefinition *record, ULONG attributeCount, const GUID *attributes);
    // ReadRecordByKey at the positions mapped.
    NTSTATUS Read(IStorageCollection *collection, const RecordDefinition *record, const void *key, ULONG keyLength)
    {
        return ReadRecordByKey(collection, record, key, keyLength, m_Positions, m_ReadCount, &m_Buffer);
    }
    // Map, then Read; a key without a record is success with *found false
    // (an attribute Map does not know stays a failure).
    NTSTATUS MapAndRead(IStorageCollection *collection, const RecordDefinition *record, ULONG attributeCount,
                        const GUID *attributes, const void *key, ULONG keyLength, bool *found)
    {
        *found = false;
        NTSTATUS status = Map(record, attributeCount, attributes);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = Read(collection, record, key, keyLength);
        if (status == STATUS_NOT_FOUND || status == STATUS_OBJECT_NAME_NOT_FOUND) {
            return STATUS_SUCCESS;
        }
        *found = NT_SUCCESS(status);
        return status;
    }
    ULONG Position(ULONG i) const { return m_Positions[i]; }
    SmRecordBuffer &Buffer() { return m_Buffer; }

private:
    // A few attributes (the usual query) map in the frame.
    ULONG m_InlinePositions[16];
    std::vector<ULONG> m_MorePositions;
    ULONG *m_Positions = m_InlinePositions;
    ULONG m_ReadCount = 0;
    SmRecordBuffer m_Buffer;
};

NTSTATUS SimpleRecordRead::Map(const RecordDefinition *record, ULONG attributeCount, const GUID *attributes)
{
    if (attributeCount > sizeof(m_InlinePositions) / sizeof(m_InlinePositions[0]) - 2) {
        m_MorePositions.resize(SIZE_T{attributeCount} + 2);
        m_Positions = m_MorePositions.data();
    }
    bool wantsTags = false;
    for (ULONG i = 0; i < attributeCount; ++i) {
        if (SmSameGuid(attributes[i], SM_TAG_COLLECTION_ATTRIBUTE)) {
            wantsTags = true;
            m_Positions[i] = ~0u;
            continue;
        }
        m_Positions[i] = SmFindAttribute(record, attributes[i]);
        if (m_Positions[i] == ~0u) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Attribute ID does not exist in the record definition!");
            return STATUS_NOT_FOUND;
        }
    }
    m_ReadCount = attributeCount;
    if (wantsTags) {
        const ULONG bitmap = SmFindAttribute(record, TagBitmapAttribute);
        const ULONG array = SmFindAttribute(record, TagArrayAttribute);
        if (bitmap == ~0u || array == ~0u) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Inconsistent config.");
            return STATUS_BAD_CONFIGURATION;
        }
        m_Positions[m_ReadCount++] = bitmap;
        m_Positions[m_ReadCount++] = array;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS SmCopySimpleValues(IStorageCollection *collection, const CollectionDefinition *definition,
                            ULONG attributeCount, const GUID *attributes, const void *key, ULONG keyLength,
                            SM_VALUE_COPY *values, ULONG *rows, ULONG *columns)
{
    *rows = 0;
    *columns = 0;
    for (ULONG i = 0; i < attributeCount; ++i) {
        if (SmSameGuid(attributes[i], SM_TAG_COLLECTION_ATTRIBUTE)) {
            return STATUS_NOT_SUPPORTED;
        }
    }
    SimpleRecordRead read;
    bool found = false;
    NTSTATUS status =
        read.MapAndRead(collection, definition->Record, attributeCount, attributes, key, keyLength, &found);
    if (!found) {
        return status;
    }
    // A result set with no column takes no row.
    if (attributeCount == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate a new row in the result set");
        return STATUS_INVALID_PARAMETER;
    }
    *columns = attributeCount;
    *rows = 1;
    for (ULONG i = 0; i < attributeCount; ++i) {
        const ULONG position = read.Position(i);
        const ValueBuffer &value = read.Buffer().Value(position);
        SM_VALUE_COPY &copy = values[i];
        copy.Length = read.Buffer().Holds(position) ? value.ReturnedLength : 0;
        if (copy.Length != 0) {
            memcpy(copy.Buffer, value.Data, copy.Length < copy.Capacity ? copy.Length : copy.Capacity);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS SmPopulateResultSet(const SmConfigSet *, IStorageCollection *collection,
                             const CollectionDefinition *definition, ULONG attributeCount, const GUID *attributes,
                             const void *key, ULONG keyLength, IResultSet *resultSet)
{
    const RecordDefinition *record = definition->Record;
    SimpleRecordRead read;
    bool found = false;
    NTSTATUS status = read.MapAndRead(collection, record, attributeCount, attributes, key, keyLength, &found);
    if (!found) {
        return status;
    }
    IPopulateResultSet *populate = PopulateViewOf(resultSet);
    if (populate == nullptr) {
        return STATUS_NOINTERFACE;
    }
    populate->SetColumnCount(attributeCount);
    ULONG row = 0;
    status = populate->AddRow(&row);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate a new row in the result set");
    }
    for (ULONG i = 0; NT_SUCCESS(status) && i < attributeCount; ++i) {
        if (read.Position(i) == ~0u) {
            ITagSet *tags = nullptr;
            status = ComponentContextOps.CreateInstance(resultSet->GetContext(), CLID_TagSet, IID_ITagSet,
                                                        reinterpret_cast<void **>(&tags));
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "TagSet creation failed :%!STATUS!", status);
                break;
            }
            status = tags->ReadTags(record, read.Buffer().Descriptor()->Values);
            ITagCollection *collectionView = nullptr;
            if (NT_SUCCESS(status)) {
                status = tags->ProduceTagCollection(false, &collectionView);
            }
            if (NT_SUCCESS(status)) {
                status = populate->SetTagAttribute(row, i, collectionView);
                collectionView->Release();
            } else {
                QV_TRACE(TRACE_LEVEL_ERROR, "PopulateTagCollection failed :%!STATUS!", status);
            }
            tags->Release();
            continue;
        }
        const ValueBuffer &value = read.Buffer().Value(read.Position(i));
        const bool holds = read.Buffer().Holds(read.Position(i));
        status = populate->SetAttribute(row, i, attributes[i], holds ? value.Data : nullptr,
                                        holds ? value.ReturnedLength : 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate a new attribute in the result set");
        }
    }
    populate->Release();
    return status;
}

// ---- The model ---------------------------------------------------------------------------

SituationalModel::SituationalModel(ComponentContext *context) : SharedObjectBase(context) {}

SituationalModel::~SituationalModel()
{
    UidStateForgetModel(this);
    {
        std::lock_guard<std::mutex> guard(RegistryLock());
        auto &registry = Registry();
        for (auto it = registry.begin(); it != registry.end(); ++it) {
            if (it->Model == this) {
                registry.erase(it);
                break;
            }
        }
    }
    if (m_Active != nullptr) {
        m_Active->Release();
    }
    if (m_Pending != nullptr) {
        m_Pending->Release();
    }
    if (m_Telemetry != nullptr) {
        if (ITelemetryCounterArray *array = g_CounterArray.load()) {
            (void)m_Telemetry->Unpublish(array);
        }
        m_Telemetry->Release();
        RemoveLiveModel();
    }
}

NTSTATUS SituationalModel::Initialize()
{
    const NTSTATUS status = m_ConfigLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SM Initialized failed with status:%!STATUS!", status);
        return status;
    }
    // The record counters go out under this model's controller "SM"; the
    // model works without them.
    const UNICODE_STRING name = RTL_CONSTANT_STRING(u"SM");
    NTSTATUS telemetry = QvMakeTelemetryController(&name, &m_Telemetry);
    if (!NT_SUCCESS(telemetry)) {
        m_Telemetry = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "MakeTelemetryController failed: %!STATUS!", telemetry);
    } else if (ITelemetryCounterArray *array = AddLiveModel()) {
        telemetry = m_Telemetry->Publish(array);
        if (!NT_SUCCESS(telemetry) && telemetry != STATUS_INVALID_PARAMETER) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to publish SM record counters: %!STATUS!", telemetry);
        }
    }
    return status;
}

NTSTATUS SituationalModel::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    case IID_IConfigurableTransacted:
        return GiveInterface(static_cast<IConfigurableTransacted *>(this), object);
    case IID_ISituationalModel:
        return GiveInterface(static_cast<ISituationalModel *>(this), object);
    case IID_ISmQuery:
        return GiveInterface(static_cast<ISmQuery *>(this), object);
    case IID_IIndexRetrievalEngine:
        return GiveInterface(static_cast<IIndexRetrievalEngine *>(this), object);
    case IID_SituationalModelObject:
        AddRef();
        *object = this;
        return STATUS_SUCCESS;
    case IID_ITelemetryController:
        // The bus hangs the model's controller under its own.
        if (m_Telemetry != nullptr) {
            m_Telemetry->AddRef();
            *object = static_cast<ITelemetryComponent *>(m_Telemetry);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    default:
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS SituationalModel::BuildConfigSet(const void *config, SIZE_T size, const SmBounds &bounds, IEventBus *bus,
                                          SmConfigSet **out)
{
    *out = nullptr;
    SmConfigView view;
    NTSTATUS status = VerifySmConfiguration(config, size, bounds, &view);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to verify configuration:  %x", static_cast<unsigned>(status));
        return status;
    }
    auto *set = new SmConfigSet;
    set->View = view;
    status = TranslateSmConfiguration(view, bus, &set->Schema);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to translate SM configuration:%!STATUS!", status);
    }
    if (NT_SUCCESS(status)) {
        status = StorageManager(set->Schema->Storage(), &set->Storage);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create Storage Manager: %!STATUS!.", status);
        }
    }
    // The handle table: every top-level collection of every handled store.
    for (ULONG s = 0; NT_SUCCESS(status) && s < set->Schema->StoreCount(); ++s) {
        const StoreDefinition &store = set->Schema->Store(s);
        if ((set->Schema->StoreFlags(s) & SM_STORE_HANDLED) == 0) {
            continue;
        }
        if (store.CollectionCount > 0x0FFFFFFF) {
            status = STATUS_INTEGER_OVERFLOW;
            QV_TRACE(TRACE_LEVEL_ERROR, "Bad size calculation: %08x %!STATUS!", store.CollectionCount, status);
            break;
        }
        IStore *opened = nullptr;
        status = set->Storage->OpenStore(store.Id, &opened);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "OpenStore failed with status %08x", static_cast<unsigned>(status));
            break;
        }
        for (ULONG c = 0; c < store.CollectionCount; ++c) {
            IStorageCollection *collection = nullptr;
            status = opened->OpenCollection(store.Collections[c].Id, &collection);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open collection id %!GUID!: %!STATUS!", store.Collections[c].Id,
                         status);
                break;
            }
            set->Handles.push_back({collection, store.Collections[c].Id, &store.Collections[c]});
        }
        opened->Release();
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize SM state:  %!STATUS!", status);
        set->Release();
        return status;
    }
    // Record counters in schema order; once the columns are used up the
    // collection and all later ones have none.
    bool full = false;
    for (ULONG s = 0; s < set->Schema->StoreCount(); ++s) {
        for (ULONG c = 0; c < set->Schema->Store(s).CollectionCount; ++c) {
            CollectionDefinition *collection = set->Schema->MutableCollection(s, c);
            collection->Reserved = full ? SM_COUNTER_NONE : CounterFor(*collection->Id);
            if (collection->Reserved == SM_COUNTER_NONE && !full) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create SM record counter for %!GUID!: %!STATUS!", collection->Id,
                         STATUS_INSUFFICIENT_RESOURCES);
                full = true;
            }
        }
    }
    *out = set;
    return STATUS_SUCCESS;
}

void SituationalModel::Mirror(SmConfigSet *config)
{
    if (!StorageManagerTryLock()) {
        return;
    }
    for (const SmHandle &handle : config->Handles) {
        const GUID *targetId = handle.Definition->SecondaryId;
        if (targetId == nullptr) {
            continue;
        }
        const ULONG target = config->FindHandleIndex(*targetId);
        if (target == 0xFFFFFFFF) {
            continue;
        }
        IStorageCollection *targetCollection = config->Handles[target].Collection;
        IStorageEnumeration *probe = nullptr;
        NTSTATUS status = targetCollection->CreateEnumeration(&probe);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "EnumerationOpen failed (%!STATUS!) for %!GUID!", status, targetId);
            continue;
        }
        IStorageRecord *first = nullptr;
        status = probe->First(&first);
        probe->Release();
        if (NT_SUCCESS(status)) {
            first->Release();
            continue; // the target already holds records
        }
        if (status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_LEVEL_ERROR, "First failed (%!STATUS!) for %!GUID!", status, targetId);
            continue;
        }
        IStorageEnumeration *source = nullptr;
        if (!NT_SUCCESS(handle.Collection->CreateEnumeration(&source))) {
            continue;
        }
        LONG64 seen = 0;
        LONG64 written = 0;
        IStorageRecord *record = nullptr;
        for (status = source->First(&record); NT_SUCCESS(status); status = source->Next(&record)) {
            ++seen;
            SmRecordBuffer buffer;
            const NTSTATUS read = buffer.Read(record, handle.Definition->Record, nullptr, 0);
            record->Release();
            if (!NT_SUCCESS(read)) {
                if (read != STATUS_OBJECT_NAME_NOT_FOUND) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "GetReadDescriptorForRecord failed: %!STATUS!", read);
                }
                continue;
            }
            RecordDescriptor *descriptor = buffer.Descriptor();
            for (ULONG i = 0; i < descriptor->Count; ++i) {
                ValueBuffer &value = descriptor->Values[i];
                value.Length = buffer.Holds(i) ? value.ReturnedLength : 0;
            }
            const NTSTATUS write = targetCollection->Insert(descriptor, nullptr);
            if (NT_SUCCESS(write)) {
                ++written;
            } else {
                QV_TRACE(TRACE_LEVEL_ERROR, "PopulateTable failed (%!STATUS!) for src:%!GUID! to dst:%!GUID!", write,
                         handle.Id, targetId);
            }
        }
        source->Release();
        const ULONG sourceCounter = handle.Definition->Reserved;
        const ULONG targetCounter = config->Handles[target].Definition->Reserved;
        SmAddRecordCounter(sourceCounter, seen - SmReadRecordCounter(sourceCounter));
        SmAddRecordCounter(targetCounter, written - SmReadRecordCounter(targetCounter));
    }
    StorageManagerMarkDone();
}

NTSTATUS SituationalModel::PrepareBounded(const void *config, SIZE_T size, const SmBounds &bounds, IEventBus *bus)
{
    SmConfigSet *set = nullptr;
    const NTSTATUS status = BuildConfigSet(config, size, bounds, bus, &set);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A second prepare replaces the pending set; the earlier one is let go.
    SmConfigSet *earlier = m_Pending;
    m_Pending = set;
    if (earlier != nullptr) {
        earlier->Release();
    }
    Mirror(set);
    return STATUS_SUCCESS;
}

NTSTATUS SituationalModel::PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *, IEventBus *bus)
{
    return PrepareBounded(config, size, SmBounds{}, bus);
}

void SituationalModel::CommitSetConfiguration(const void *, SIZE_T, ComponentContext *)
{
    if (m_Pending == nullptr) {
        return;
    }
    m_ConfigLock.AcquireExclusive();
    SmConfigSet *previous = m_Active;
    m_Active = m_Pending;
    m_Pending = nullptr;
    m_ConfigLock.ReleaseExclusive();
    // Identity operations read this model's configuration from now on.
    UidStateSetModel(this);
    if (previous != nullptr) {
        previous->Release();
    }
}

void SituationalModel::AbortSetConfiguration()
{
    if (m_Pending != nullptr) {
        m_Pending->Release();
        m_Pending = nullptr;
    }
}

SmConfigSet *SituationalModel::AcquireActive()
{
    m_ConfigLock.AcquireShared();
    SmConfigSet *active = m_Active;
    if (active != nullptr) {
        active->AddRef();
    }
    m_ConfigLock.ReleaseShared();
    return active;
}

// ---- Queries ---------------------------------------------------------------------------------

NTSTATUS SituationalModel::RunQuery(SmConfigSet *config, IEvent *event, IEventBus *bus, const UCHAR *links,
                                    const SmBounds &linkBounds, USHORT linkCount, ULONG parameterCount,
                                    const SM_PARAMETER *parameters, const GUID *attributes, ULONG attributeCount,
                                    bool allowEventFields, IResultSet *resultSet)
{
    const SmBounds &bounds = linkBounds;
    // A chain is a link or two: its working lists fit the frame.
    StackArena<1024> arena;
    std::pmr::vector<SmChainLink> chain(linkCount, arena.Resource());
    // Validation before any lookup.
    ULONG nextParameter = 0;
    for (ULONG i = 0; i < linkCount; ++i) {
        if (!NT_SUCCESS(SmReadChainLink(links + i * SM_CHAIN_LINK_SIZE, bounds, &chain[i]))) {
            return STATUS_INVALID_PARAMETER_2;
        }
        const SmChainLink &link = chain[i];
        if (link.Kind == SM_VALUE_CHAINED) {
            if (i == 0) {
                return STATUS_INVALID_PARAMETER_2;
            }
            continue;
        }
        const CollectionDefinition *definition = config->Schema->FindCollection(link.Collection);
        if (link.Kind == SM_VALUE_CONSTANT) {
            if (definition == nullptr && allowEventFields) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Collection definition for collection id %!GUID! not found",
                         &link.Collection);
                return STATUS_INVALID_PARAMETER_2;
            }
            continue;
        }
        if (link.Kind == SM_VALUE_EVENT_FIELD && !allowEventFields) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ValueValidation failed for collection id %!GUID!", &link.Collection);
            return STATUS_INVALID_PARAMETER_2;
        }
        if (link.Kind != SM_VALUE_PARAMETER && link.Kind != SM_VALUE_EVENT_FIELD) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ValidateQueryValue failed for collection id %!GUID!", &link.Collection);
            return STATUS_INVALID_PARAMETER_2;
        }
        if (definition == nullptr || definition->Record == nullptr || definition->Record->AttributeCount == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Collection definition for collection id %!GUID! not found", &link.Collection);
            return STATUS_INVALID_PARAMETER_2;
        }
        const AttributeDefinition &index = definition->Record->Attributes[0];
        if (link.Kind == SM_VALUE_PARAMETER) {
            if (nextParameter >= parameterCount) {
                return STATUS_INVALID_PARAMETER_2;
            }
            if (index.ValueType == ATTRIBUTE_TYPE_FIXED && parameters[nextParameter].Length != index.MaximumLength) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Attribute length mismatch for collection id %!GUID!", &link.Collection);
                return STATUS_INVALID_PARAMETER_2;
            }
            ++nextParameter;
        }
    }
    // Values of the links.
    std::pmr::vector<LinkValue> values(linkCount, arena.Resource());
    for (ULONG i = 0; i < linkCount; ++i) {
        const SmChainLink &link = chain[i];
        LinkValue &value = values[i];
        value = LinkValue{nullptr, 0, false, {}};
        switch (link.Kind) {
        case SM_VALUE_PARAMETER:
            if (link.Index >= parameterCount) {
                return STATUS_INVALID_PARAMETER;
            }
            value.Data = parameters[link.Index].Data;
            value.Length = parameters[link.Index].Length;
            break;
        case SM_VALUE_EVENT_FIELD: {
            SM_EVENT_VALUE field{};
            if (event == nullptr || !NT_SUCCESS(SmGetEventValue(bus, event, link.Index, &field)) || field.Length == 0) {
                return STATUS_INVALID_PARAMETER;
            }
            value.Data = field.Data;
            value.Length = field.Length;
            break;
        }
        case SM_VALUE_CHAINED:
            value.Chained = true;
            memcpy(&value.Carried, link.Value, sizeof(GUID));
            break;
        default:
            value.Data = link.Value;
            value.Length = link.ValueLength;
            break;
        }
    }
    // The chain: each link's record gives the next chained link its key.
    std::pmr::vector<IResultSet *> temporaries(arena.Resource());
    NTSTATUS status = STATUS_SUCCESS;
    std::pmr::vector<UCHAR> carried(arena.Resource());
    for (ULONG i = 0; i < linkCount && NT_SUCCESS(status); ++i) {
        const SmChainLink &link = chain[i];
        const GUID &collectionId = link.Kind == SM_VALUE_CHAINED ? chain[i].Collection : link.Collection;
        const ULONG handleIndex = config->FindHandleIndex(collectionId);
        IStorageCollection *collection = config->GetHandle(handleIndex);
        if (collection == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "OpenCollection for collection id %!GUID! failed:%!STATUS!", &collectionId,
                     STATUS_UNSUCCESSFUL);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        const CollectionDefinition *definition = config->Handles[handleIndex].Definition;
        const void *key = values[i].Data;
        ULONG keyLength = values[i].Length;
        if (values[i].Chained) {
            key = carried.data();
            keyLength = static_cast<ULONG>(carried.size());
        }
        if (i + 1 == linkCount) {
            status = SmPopulateResultSet(config, collection, definition, attributeCount, attributes, key, keyLength,
                                         resultSet);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "PopulateResultSet failed for collection id %p:%x",
                         static_cast<const void *>(&collectionId), static_cast<unsigned>(status));
            }
            break;
        }
        if (!values[i + 1].Chained) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Query chaining with records not used");
            continue;
        }
        IResultSet *temporary = nullptr;
        status = NewResultSet(resultSet->GetContext(), &temporary);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Result set creation failed for collection id %!GUID!:%!STATUS!", &collectionId,
                     status);
            break;
        }
        temporaries.push_back(temporary);
        status =
            SmPopulateResultSet(config, collection, definition, 1, &values[i + 1].Carried, key, keyLength, temporary);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PopulateResultSet failed for collection id %p!:%x!",
                     static_cast<const void *>(&collectionId), static_cast<unsigned>(status));
            break;
        }
        const void *next = nullptr;
        ULONG nextLength = 0;
        if (temporary->GetRowCount() == 0 || !NT_SUCCESS(temporary->SetCurrentRow(0)) ||
            !NT_SUCCESS(temporary->GetAttribute(0, &next, &nextLength)) || next == nullptr || nextLength == 0) {
            break; // no record or no carried value: success without rows
        }
        carried.assign(static_cast<const UCHAR *>(next), static_cast<const UCHAR *>(next) + nextLength);
    }
    for (auto it = temporaries.rbegin(); it != temporaries.rend(); ++it) {
        (*it)->Release();
    }
    return status;
}

NTSTATUS SituationalModel::QueryById(const USHORT *queryId, ULONG parameterCount, const SM_PARAMETER *parameters, ULONG,
                                     IResultSet *resultSet)
{
    SmConfigSet *config = AcquireActive();
    if (config == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No SM config available");
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    SmQueryView query{};
    if (resultSet == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No result set");
        status = STATUS_INVALID_PARAMETER_3;
    } else if (queryId == nullptr || !NT_SUCCESS(SmFindQuery(config->View, *queryId, &query))) {
        status = STATUS_INVALID_PARAMETER_1;
    } else if (query.LinkCount == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Chain length is 0:%!STATUS!", STATUS_BAD_CONFIGURATION);
        status = STATUS_INVALID_PARAMETER_1;
    } else if (parameterCount == 0 || parameters == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No parameters provided for query id %u", static_cast<unsigned>(*queryId));
        status = STATUS_INVALID_PARAMETER_2;
    } else if (parameterCount != query.ParameterCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Parameter count doesn't match for query id %u", static_cast<unsigned>(*queryId));
        status = STATUS_INVALID_PARAMETER_2;
    } else {
        StackArena<256> arena;
        std::pmr::vector<GUID> attributes(query.AttributeCount, arena.Resource());
        if (query.AttributeCount != 0) {
            memcpy(attributes.data(), query.Attributes, query.AttributeCount * sizeof(GUID));
        }
        status = RunQuery(config, nullptr, nullptr, query.Links, config->View.Bounds, query.LinkCount, parameterCount,
                          parameters, attributes.data(), query.AttributeCount, false, resultSet);
    }
    config->Release();
    return status;
}

// SimpleQuery's checks of its collection and key, then the read by `read`
// (SmPopulateResultSet or SmCopySimpleValues) under the active configuration.
template <typename Read>
NTSTATUS SituationalModel::RunSimpleQuery(const SM_ID *collectionId, const void *key, ULONG keyLength, bool hasOutput,
                                          Read read)
{
    SmConfigSet *config = AcquireActive();
    if (config == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No SM config available");
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    GUID collection;
    memcpy(&collection, collectionId, sizeof(collection));
    const ULONG handleIndex = config->FindHandleIndex(collection);
    if (!hasOutput) {
        status = STATUS_INVALID_PARAMETER_3;
    } else if (handleIndex == 0xFFFFFFFF) {
        QV_TRACE(TRACE_LEVEL_ERROR, "OpenCollection for collection id %!GUID! failed:%!STATUS!", &collection,
                 STATUS_UNSUCCESSFUL);
        status = STATUS_UNSUCCESSFUL;
    } else {
        const SmHandle &handle = config->Handles[handleIndex];
        const AttributeDefinition &index = handle.Definition->Record->Attributes[0];
        if (key == nullptr || keyLength == 0 ||
            (index.ValueType == ATTRIBUTE_TYPE_FIXED && keyLength != index.MaximumLength)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Attribute length mismatch for collection id %!GUID!", &collection);
            status = STATUS_INVALID_PARAMETER_2;
        } else {
            // The record's index entry is fetched while the read is set up.
            const StorageKey storageKey{key, keyLength};
            handle.Collection->Prefetch(&storageKey);
            status = read(config, handle);
        }
    }
    config->Release();
    return status;
}

NTSTATUS SituationalModel::SimpleQuery(const SM_ID *collectionId, ULONG attributeCount, const SM_ID *attributeIds,
                                       const void *key, ULONG keyLength, IResultSet *resultSet)
{
    static_assert(sizeof(SM_ID) == sizeof(GUID));
    return RunSimpleQuery(
        collectionId, key, keyLength, resultSet != nullptr, [&](const SmConfigSet *config, const SmHandle &handle) {
            return SmPopulateResultSet(config, handle.Collection, handle.Definition, attributeCount,
                                       reinterpret_cast<const GUID *>(attributeIds), key, keyLength, resultSet);
        });
}

NTSTATUS SituationalModel::SimpleQueryValues(const SM_ID *collectionId, ULONG attributeCount, const SM_ID *attributeIds,
                                             const void *key, ULONG keyLength, SM_VALUE_COPY *values, ULONG *rows,
                                             ULONG *columns)
{
    *rows = 0;
    *columns = 0;
    return RunSimpleQuery(collectionId, key, keyLength, values != nullptr || attributeCount == 0,
                          [&](const SmConfigSet *, const SmHandle &handle) {
                              return SmCopySimpleValues(handle.Collection, handle.Definition, attributeCount,
                                                        reinterpret_cast<const GUID *>(attributeIds), key, keyLength,
                                                        values, rows, columns);
                          });
}

NTSTATUS SituationalModel::QueryByDefinition(IEvent *event, IEventBus *bus, USHORT linkCount, const UCHAR *links,
                                             const SmBounds &linkBounds, const GUID *attributes, ULONG attributeCount,
                                             IResultSet *resultSet)
{
    SmConfigSet *config = AcquireActive();
    if (config == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No SM config available");
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (resultSet == nullptr) {
        status = STATUS_INVALID_PARAMETER_3;
    } else if (linkCount == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Chain length is 0:%!STATUS!", STATUS_BAD_CONFIGURATION);
        status = STATUS_INVALID_PARAMETER_1;
    } else {
        status = RunQuery(config, event, bus, links, linkBounds, linkCount, 0, nullptr, attributes, attributeCount,
                          true, resultSet);
    }
    config->Release();
    return status;
}

// ---- Index retrieval -----------------------------------------------------------------------------

NTSTATUS SituationalModel::GetRecordCount(const GUID &collection, ULONG64 *count)
{
    *count = 0;
    // The pending configuration first: its counters are the ones in force
    // once it commits.
    m_ConfigLock.AcquireShared();
    SmConfigSet *config = m_Pending != nullptr ? m_Pending : m_Active;
    if (config != nullptr) {
        config->AddRef();
    }
    m_ConfigLock.ReleaseShared();
    if (config == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid use of GetRecordCount() %!GUID!: %!STATUS!", &collection,
                 STATUS_INSTANCE_NOT_AVAILABLE);
        return STATUS_INSTANCE_NOT_AVAILABLE;
    }
    const CollectionDefinition *definition = config->Schema->FindCollection(collection);
    NTSTATUS status = STATUS_SUCCESS;
    if (definition == nullptr || definition->Reserved == SM_COUNTER_NONE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid SM counter index collection id %!GUID!: %!STATUS!", &collection,
                 STATUS_UNSUCCESSFUL);
        status = STATUS_UNSUCCESSFUL;
    } else {
        const LONG64 value = SmReadRecordCounter(definition->Reserved);
        *count = value < 0 ? 0 : static_cast<ULONG64>(value);
    }
    config->Release();
    return status;
}

NTSTATUS SituationalModel::CountRecords(const GUID &collection, ULONG64 *count)
{
    *count = 0;
    SmConfigSet *config = AcquireActive();
    if (config == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid use of CountRecords() %!GUID!: %!STATUS!", &collection,
                 STATUS_INSTANCE_NOT_AVAILABLE);
        return STATUS_INSTANCE_NOT_AVAILABLE;
    }
    IStorageCollection *handle = config->GetHandle(config->FindHandleIndex(collection));
    NTSTATUS status = STATUS_SUCCESS;
    IStorageEnumeration *enumeration = nullptr;
    if (handle == nullptr) {
        status = STATUS_INVALID_PARAMETER;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open collection id %!GUID!: %!STATUS!", &collection, status);
    } else if (!NT_SUCCESS(status = handle->CreateEnumeration(&enumeration))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open enumeration for collection id %!GUID!: %!STATUS!", &collection,
                 status);
    } else {
        IStorageRecord *record = nullptr;
        for (status = enumeration->First(&record); NT_SUCCESS(status); status = enumeration->Next(&record)) {
            record->Release();
            ++*count;
        }
        if (status == STATUS_NOT_FOUND) {
            status = STATUS_SUCCESS;
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enumerate record from collection id %!GUID!: %!STATUS!", &collection,
                     status);
        }
        enumeration->Release();
    }
    config->Release();
    return status;
}

NTSTATUS SituationalModel::RetrieveRandomIndexes(const GUID &collection, ULONG count, IResultSet *resultSet)
{
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    SmConfigSet *config = AcquireActive();
    if (config == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid use of RetrieveRandomIndexes() %!GUID!: %!STATUS!", &collection,
                 STATUS_INSTANCE_NOT_AVAILABLE);
        return STATUS_INSTANCE_NOT_AVAILABLE;
    }
    const ULONG handleIndex = config->FindHandleIndex(collection);
    IStorageCollection *handle = config->GetHandle(handleIndex);
    IPopulateResultSet *populate = resultSet != nullptr ? PopulateViewOf(resultSet) : nullptr;
    IStorageEnumeration *enumeration = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (handle == nullptr || populate == nullptr) {
        status = STATUS_INVALID_PARAMETER;
    } else if (NT_SUCCESS(status = handle->CreateEnumeration(&enumeration))) {
        const RecordDefinition *definition = config->Handles[handleIndex].Definition->Record;
        const ULONG indexPosition = 0;
        populate->SetColumnCount(1);
        ULONG rows = 0;
        IStorageRecord *record = nullptr;
        NTSTATUS walk = enumeration->First(&record);
        while (NT_SUCCESS(walk) && rows < count) {
            SmRecordBuffer buffer;
            const NTSTATUS read = buffer.Read(record, definition, &indexPosition, 1);
            record->Release();
            if (!NT_SUCCESS(read)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not obtain a read descriptor for record: %!STATUS!", read);
                break;
            }
            if (!buffer.Holds(0)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Record index value is unpopulated");
            } else {
                ULONG row = 0;
                status = populate->AddRow(&row);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate a new row in the result set");
                    break;
                }
                status = populate->SetAttribute(row, 0, *definition->Attributes[0].Id, buffer.Value(0).Data,
                                                buffer.Value(0).ReturnedLength);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate a new attribute in the result set");
                    break;
                }
                ++rows;
            }
            walk = enumeration->Next(&record);
        }
        if (NT_SUCCESS(walk) && record != nullptr && rows >= count) {
            record->Release();
        }
        enumeration->Release();
    }
    if (populate != nullptr) {
        populate->Release();
    }
    config->Release();
    return status;
}

// ---- Factories and registry --------------------------------------------------------------------------

NTSTATUS GetSituationalModel(ComponentContext *context, SituationalModel **model)
{
    *model = nullptr;
    std::lock_guard<std::mutex> guard(RegistryLock());
    for (const RegistryEntry &entry : Registry()) {
        if (entry.Context == context) {
            *model = entry.Model;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

namespace {

// The registered model with a new reference, or null.
SituationalModel *ReferenceRegistered(ComponentContext *context)
{
    for (const RegistryEntry &entry : Registry()) {
        if (entry.Context == context && entry.Model->TryAddRef()) {
            return entry.Model;
        }
    }
    return nullptr;
}

} // namespace

NTSTATUS CreateSituationalModelInstance(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    std::lock_guard<std::mutex> guard(RegistryLock());
    if (SituationalModel *existing = ReferenceRegistered(context)) {
        *object = static_cast<IObject *>(static_cast<SharedObjectBase *>(existing));
        return STATUS_SUCCESS;
    }
    auto *model = new (QvNonPaged, QV_TAG_OBJECT) SituationalModel(context);
    if (model == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed allocation of SituationalModel");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = model->Initialize();
    if (!NT_SUCCESS(status)) {
        model->Release();
        return status;
    }
    Registry().push_back({context, model});
    *object = static_cast<IObject *>(static_cast<SharedObjectBase *>(model));
    return STATUS_SUCCESS;
}

NTSTATUS CreateSmQueryInstance(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    std::lock_guard<std::mutex> guard(RegistryLock());
    SituationalModel *existing = ReferenceRegistered(context);
    if (existing == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *object = static_cast<IObject *>(static_cast<SharedObjectBase *>(existing));
    return STATUS_SUCCESS;
}

NTSTATUS CreateIndexRetrievalEngineInstance(ComponentContext *context, IObject **object)
{
    return CreateSmQueryInstance(context, object);
}

NTSTATUS CreateResultSetInstance(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    auto *resultSet = new (QvNonPaged, QV_TAG_OBJECT) ResultSet(context);
    if (resultSet == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed allocation of result set");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *object = static_cast<IObject *>(static_cast<SharedObjectBase *>(resultSet));
    return STATUS_SUCCESS;
}

// ---- Helpers ---------------------------------------------------------------------------------------------

bool IsTagCellOf(IResultSet *resultSet, ULONG column)
{
    IPopulateResultSet *populate = PopulateViewOf(resultSet);
    if (populate == nullptr) {
        return false;
    }
    const bool tags = populate->IsTagCell(column);
    populate->Release();
    return tags;
}

NTSTATUS QuerySingleValue(ISituationalModel *model, USHORT queryId, const SM_PARAMETER &parameter,
                          IResultSet **resultSet, const void **value, ULONG *length)
{
    *resultSet = nullptr;
    *value = nullptr;
    *length = 0;
    IResultSet *result = nullptr;
    NTSTATUS status = NewResultSet(model->GetContext(), &result);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve IResultSet interface instance: %!STATUS!", status);
        return status;
    }
    status = model->QueryById(&queryId, 1, &parameter, 0, result);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Query failed: %!STATUS!", status);
    } else if (result->GetRowCount() == 0) {
        status = STATUS_NOT_FOUND;
    } else if (result->GetColumnCount() != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Column count is not 1 (%lu)",
                 static_cast<unsigned long>(result->GetColumnCount()));
        status = STATUS_VERSION_MISMATCH;
    } else if (result->GetRowCount() != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Row count is not 1 (%lu)", static_cast<unsigned long>(result->GetRowCount()));
        status = STATUS_VERSION_MISMATCH;
    } else if (!NT_SUCCESS(status = result->SetCurrentRow(0))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set current row:  %!STATUS!", status);
    } else if (!NT_SUCCESS(status = result->GetAttribute(0, value, length))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get attribute at column 0:  %!STATUS!", status);
    } else if (*value == nullptr) {
        status = STATUS_SM_VALUE_ABSENT;
    }
    if (!NT_SUCCESS(status)) {
        *value = nullptr;
        *length = 0;
        result->Release();
        return status;
    }
    *resultSet = result;
    return STATUS_SUCCESS;
}

NTSTATUS RetrieveTagSetByQuery(ISituationalModel *model, USHORT queryId, const SM_PARAMETER &parameter,
                               ITagSet **tagSet)
{
    *tagSet = nullptr;
    IResultSet *result = nullptr;
    const void *value = nullptr;
    ULONG length = 0;
    NTSTATUS status = QuerySingleValue(model, queryId, parameter, &result, &value, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (length != sizeof(ULONG64) || !IsTagCellOf(result)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Incorrect size, expected pointer");
        result->Release();
        return STATUS_DATA_ERROR;
    }
    ULONG64 reference = 0;
    memcpy(&reference, value, sizeof(reference));
    ITagSet *tags = nullptr;
    status = ComponentContextOps.CreateInstance(model->GetContext(), CLID_TagSet, IID_ITagSet,
                                                reinterpret_cast<void **>(&tags));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create TagSet: %!STATUS!", status);
    } else if (!NT_SUCCESS(status = tags->PopulateByCollection(reinterpret_cast<ITagCollection *>(reference), true))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate by collection: %!STATUS!", status);
        tags->Release();
        tags = nullptr;
    }
    result->Release();
    *tagSet = tags;
    return status;
}
