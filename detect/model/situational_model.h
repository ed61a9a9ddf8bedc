#pragma once
// SituationalModel: the sensor's in-process database of processes and other
// entities, one per component context. It owns the schema its configuration
// delivers, opens the schema's collections through the storage manager,
// answers queries over them into result sets, and lends its active
// configuration to the disposition actor, the enhancer and the identity
// state.
//
// The active configuration (record, translated schema, storage, handle
// table) is one reference-counted snapshot: a reader takes it for the length
// of its work (AcquireActive), a commit swaps in the pending one, and the
// last holder of the previous snapshot frees it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/configurable.h"
#include "core/object.h"
#include "core/sm_query.h"
#include "detect/model/sm_config.h"
#include "runtime/sync/locks.h"

class IEvent;
class IEventBus;

inline constexpr ULONG CLID_IndexRetrievalEngine = 0x48A;
inline constexpr ULONG IID_IPopulateResultSet = 2004;
inline constexpr ULONG IID_IIndexRetrievalEngine = 2006;
// The model object itself, for components of its own subsystem.
inline constexpr ULONG IID_SituationalModelObject = 2007;

// Pool tags of the model.
enum : ULONG {
    QV_TAG_SM_RESULT_SET = 1113, // result-set rows and values
    QV_TAG_SM_DESCRIPTOR = 1114, // read and write descriptor buffers
    QV_TAG_SM_COUNTERS = 1115,   // the record counters' array and names
};

// The record counters' telemetry class.
inline constexpr USHORT SM_RECORD_COUNTER_CLASS = 4;

// The most collections that get a record counter, process-wide.
inline constexpr ULONG SM_RECORD_COUNTER_COLUMNS = 30;

// The populate side of a result set.
class IPopulateResultSet : public virtual IObject {
public:
    virtual void SetColumnCount(ULONG count) = 0;
    // The new, empty row becomes row 0.
    virtual NTSTATUS AddRow(ULONG *row) = 0;
    // Copies length bytes of value (none when null) into the cell.
    virtual NTSTATUS SetAttribute(ULONG row, ULONG column, const GUID &attribute, const void *value, ULONG length) = 0;
    // Keeps the tag collection with one reference of its own.
    virtual NTSTATUS SetTagAttribute(ULONG row, ULONG column, class ITagCollection *tags) = 0;
    // Whether the current row's cell holds a tag collection (its 8 bytes are
    // then a reference, never to be taken from another cell).
    virtual bool IsTagCell(ULONG column) = 0;
    virtual void ClearResultSet() = 0;

protected:
    ~IPopulateResultSet() = default;
};

class IIndexRetrievalEngine : public virtual IObject {
public:
    virtual NTSTATUS GetRecordCount(const GUID &collection, ULONG64 *count) = 0;
    virtual NTSTATUS CountRecords(const GUID &collection, ULONG64 *count) = 0;
    virtual NTSTATUS RetrieveRandomIndexes(const GUID &collection, ULONG count, IResultSet *resultSet) = 0;

protected:
    ~IIndexRetrievalEngine() = default;
};

// One opened collection of the handle table.
struct SmHandle {
    IStorageCollection *Collection;
    const GUID *Id;
    const CollectionDefinition *Definition;
};

// A configuration set: the record, its translation, the storage made from it
// and the handle table. Held by reference.
class SmConfigSet {
public:
    SmConfigView View;
    std::unique_ptr<SmSchema> Schema;
    IStorage *Storage = nullptr;
    std::vector<SmHandle> Handles;

    ULONG FindHandleIndex(const GUID &collection) const;
    IStorageCollection *GetHandle(ULONG index) const
    {
        return index < Handles.size() ? Handles[index].Collection : nullptr;
    }

    void AddRef() { m_References.fetch_add(1, std::memory_order_relaxed); }
    void Release();
    ~SmConfigSet();

private:
    // Every query changes the count; on a cache line of its own it leaves
    // the handle table, which every query reads, shared between threads.
    alignas(64) std::atomic<LONG> m_References{1};
};

// A record read into owned buffers: one value buffer per attribute of the
// definition, only the asked positions with a buffer.
class SmRecordBuffer {
public:
    SmRecordBuffer() = default;
    ~SmRecordBuffer();
    SmRecordBuffer(const SmRecordBuffer &) = delete;
    SmRecordBuffer &operator=(const SmRecordBuffer &) = delete;

    // Reads the positions (all of them when positions is null), growing every
    // short buffer until the read no longer reports it short.
    NTSTATUS Read(IStorageRecord *record, const RecordDefinition *definition, const ULONG *positions,
                  ULONG positionCount);
    NTSTATUS Read(HeldStorageRecord *record, const RecordDefinition *definition, const ULONG *positions,
                  ULONG positionCount);
    // The same for the record of a key, found and read by the collection
    // (under the caller's partition lock); *opened as the collection's
    // ReadRecord gives it.
    NTSTATUS Read(IStorageCollection *collection, const StorageKey *key, const RecordDefinition *definition,
                  const ULONG *positions, ULONG positionCount, BOOLEAN *opened);
    RecordDescriptor *Descriptor() { return m_Descriptor; }
    // Whether the record holds a value at the position.
    bool Holds(ULONG position) const;
    const ValueBuffer &Value(ULONG position) const { return m_Descriptor->Values[position]; }

private:
    // A small read (a few attributes of a definition of up to 16) keeps its
    // descriptor and first buffers here, in the reader's frame, not in the
    // pool; larger ones and grown buffers take pool blocks.
    static constexpr ULONG kInlineEntries = 16;
    static constexpr size_t kInlineDataBytes = 512;

    NTSTATUS Prepare(const RecordDefinition *definition, const ULONG *positions, ULONG positionCount);
    template <typename ReadOnce>
    NTSTATUS ReadGrowing(ReadOnce readOnce, const RecordDefinition *definition, const ULONG *positions,
                         ULONG positionCount);
    void FreeBuffers();
    void *TakeBuffer(ULONG capacity);
    bool IsInline(const void *data) const
    {
        const auto at = reinterpret_cast<uintptr_t>(data);
        const auto start = reinterpret_cast<uintptr_t>(m_Data);
        return at >= start && at < start + sizeof(m_Data);
    }

    RecordDescriptor *m_Descriptor = nullptr;
    size_t m_DataUsed = 0;
    ULONG m_PoolBuffers = 0; // entries whose data is a pool block
    alignas(RecordDescriptor) UCHAR
        m_InlineDescriptor[RECORD_DESCRIPTOR_HEADER_BYTES + kInlineEntries * sizeof(ValueBuffer)];
    alignas(16) UCHAR m_Data[kInlineDataBytes];
};

// Process-wide record counters.
LONG64 SmReadRecordCounter(ULONG index);
void SmAddRecordCounter(ULONG index, LONG64 delta);
// The process's "Record Counters" array (one counter a collection, named by
// its GUID text) that every model publishes under its controller "SM"; no
// reference added. Null without the telemetry services.
class ITelemetryCounterArray *SmRecordCounterArray();

class SituationalModel final : public SharedObjectBase,
                               public IConfigurableTransacted,
                               public ISituationalModel,
                               public ISmQuery,
                               public IIndexRetrievalEngine {
public:
    explicit SituationalModel(ComponentContext *context);
    ~SituationalModel() override;

    NTSTATUS Initialize();
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    // IConfigurableTransacted
    NTSTATUS PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *ctx, IEventBus *bus) override;
    void CommitSetConfiguration(const void *config, SIZE_T size, ComponentContext *ctx) override;
    void AbortSetConfiguration() override;

    // A prepare whose record lies in [start, end): references are checked
    // against those bounds (channel-delivered and fuzzed records).
    NTSTATUS PrepareBounded(const void *config, SIZE_T size, const SmBounds &bounds, IEventBus *bus);

    // ISituationalModel
    NTSTATUS QueryById(const USHORT *queryId, ULONG parameterCount, const SM_PARAMETER *parameters, ULONG reserved,
                       IResultSet *resultSet) override;
    // ISmQuery
    NTSTATUS SimpleQuery(const SM_ID *collectionId, ULONG attributeCount, const SM_ID *attributeIds, const void *key,
                         ULONG keyLength, IResultSet *resultSet) override;
    NTSTATUS SimpleQueryValues(const SM_ID *collectionId, ULONG attributeCount, const SM_ID *attributeIds,
                               const void *key, ULONG keyLength, SM_VALUE_COPY *values, ULONG *rows,
                               ULONG *columns) override;
    // The chain given inline, against an event; its links use kinds 2 to 4
    // and lie within the caller's bounds.
    NTSTATUS QueryByDefinition(IEvent *event, IEventBus *bus, USHORT linkCount, const UCHAR *links,
                               const SmBounds &linkBounds, const GUID *attributes, ULONG attributeCount,
                               IResultSet *resultSet);

    // IIndexRetrievalEngine
    NTSTATUS GetRecordCount(const GUID &collection, ULONG64 *count) override;
    NTSTATUS CountRecords(const GUID &collection, ULONG64 *count) override;
    NTSTATUS RetrieveRandomIndexes(const GUID &collection, ULONG count, IResultSet *resultSet) override;

    // The active configuration with one reference for the caller, or null.
    SmConfigSet *AcquireActive();
    bool HasPending() const { return m_Pending != nullptr; }

private:
    template <typename Read>
    NTSTATUS RunSimpleQuery(const SM_ID *collectionId, const void *key, ULONG keyLength, bool hasOutput, Read read);
    struct LinkValue {
        const void *Data;
        ULONG Length;
        bool Chained;
        GUID Carried;
    };
    NTSTATUS RunQuery(SmConfigSet *config, IEvent *event, IEventBus *bus, const UCHAR *links,
                      const SmBounds &linkBounds, USHORT linkCount, ULONG parameterCount,
                      const SM_PARAMETER *parameters, const GUID *attributes, ULONG attributeCount,
                      bool allowEventFields, IResultSet *resultSet);
    NTSTATUS BuildConfigSet(const void *config, SIZE_T size, const SmBounds &bounds, IEventBus *bus, SmConfigSet **out);
    void Mirror(SmConfigSet *config);

    RwLock m_ConfigLock; // guards m_Active's swap
    SmConfigSet *m_Active = nullptr;
    SmConfigSet *m_Pending = nullptr;
    class ITelemetryController *m_Telemetry = nullptr;
};

// Fills the result set with one row of the attributes of the record that the
// key finds in the collection (no row when none does).
NTSTATUS SmPopulateResultSet(const SmConfigSet *config, IStorageCollection *collection,
                             const CollectionDefinition *definition, ULONG attributeCount, const GUID *attributes,
                             const void *key, ULONG keyLength, IResultSet *resultSet);

// SmPopulateResultSet's row copied into the caller's values instead.
NTSTATUS SmCopySimpleValues(IStorageCollection *collection, const CollectionDefinition *definition,
                            ULONG attributeCount, const GUID *attributes, const void *key, ULONG keyLength,
                            SM_VALUE_COPY *values, ULONG *rows, ULONG *columns);

// The model registered for the context, without a reference;
// STATUS_NOT_FOUND when none.
NTSTATUS GetSituationalModel(ComponentContext *context, SituationalModel **model);

// Class-table factories.
NTSTATUS CreateSituationalModelInstance(ComponentContext *context, IObject **object);
NTSTATUS CreateSmQueryInstance(ComponentContext *context, IObject **object);
NTSTATUS CreateIndexRetrievalEngineInstance(ComponentContext *context, IObject **object);
NTSTATUS CreateResultSetInstance(ComponentContext *context, IObject **object);

// Helpers over ISituationalModel: a one-value query and its value.
NTSTATUS QuerySingleValue(ISituationalModel *model, USHORT queryId, const SM_PARAMETER &parameter,
                          IResultSet **resultSet, const void **value, ULONG *length);
// Whether the current row's cell of the result set holds a tag collection.
bool IsTagCellOf(IResultSet *resultSet, ULONG column = 0);
NTSTATUS RetrieveTagSetByQuery(ISituationalModel *model, USHORT queryId, const SM_PARAMETER &parameter,
                               class ITagSet **tagSet);
