// The format factory of a component context, formats and interfaces.

#include "core/collections/cc_format_factory.h"

#include <cstring>
#include <typeinfo>

#include "core/collections/cc_elements.h"
#include "core/collections/cc_populate.h"
#include "core/component_manager.h"
#include "runtime/base/hot_path.h"
#include "runtime/base/list.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/sync/locks.h"
#include "runtime/tables/avl_table.h"

namespace {

// A component object in a pool block of its own tag; ObjectBase frees it by
// address at the last Release.
template <typename T, typename... A>
T *NewObject(ULONG tagIndex, A... arguments)
{
    void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(T), tagIndex);
    return block != nullptr ? new (block) T(arguments...) : nullptr;
}

// ---- Ordered tables of {object, id} ------------------------------------------------

template <typename Object>
struct IdEntry {
    Object *Reference; // the table's reference (fulfilments: owned)
    ULONG64 Id;
};
static_assert(sizeof(IdEntry<void>) == 16);

RTL_GENERIC_COMPARE_RESULTS CompareIds(RTL_GENERIC_TABLE *, PVOID first, PVOID second)
{
    ULONG64 a = 0;
    ULONG64 b = 0;
    memcpy(&a, static_cast<const UCHAR *>(first) + offsetof(IdEntry<void>, Id), sizeof(a));
    memcpy(&b, static_cast<const UCHAR *>(second) + offsetof(IdEntry<void>, Id), sizeof(b));
    if (a > b) {
        return GenericGreaterThan;
    }
    return a == b ? GenericEqual : GenericLessThan;
}

// The node's pool tag index travels in the table context.
PVOID AllocateEntry(RTL_GENERIC_TABLE *table, ULONG size)
{
    const auto tag = static_cast<ULONG>(reinterpret_cast<uintptr_t>(table->TableContext));
    void *node = ExAllocatePoolWithTag(PagedPool, size, tag);
    if (node == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate format entry");
    }
    return node;
}

void FreeEntry(RTL_GENERIC_TABLE *table, PVOID node)
{
    ExFreePoolWithTag(node, static_cast<ULONG>(reinterpret_cast<uintptr_t>(table->TableContext)));
}

void InitializeIdTable(RTL_GENERIC_TABLE *table, ULONG nodeTag)
{
    RtlInitializeGenericTableAvl(table, CompareIds, AllocateEntry, FreeEntry,
                                 reinterpret_cast<PVOID>(static_cast<uintptr_t>(nodeTag)));
}

// Inserts {object, id}. STATUS_SUCCESS with inserted FALSE when the id is
// already there; STATUS_INSUFFICIENT_RESOURCES when no node could be made.
template <typename Object>
NTSTATUS InsertIdEntry(RTL_GENERIC_TABLE *table, Object *object, ULONG64 id, BOOLEAN *inserted)
{
    IdEntry<Object> entry{object, id};
    *inserted = FALSE;
    if (RtlInsertElementGenericTableAvl(table, &entry, sizeof(entry), inserted) == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

template <typename Object>
Object *LookupIdEntry(RTL_GENERIC_TABLE *table, ULONG64 id)
{
    IdEntry<Object> key{nullptr, id};
    auto *found = static_cast<IdEntry<Object> *>(RtlLookupElementGenericTableAvl(table, &key));
    return found != nullptr ? found->Reference : nullptr;
}

// Empties a table, handing each object to drop.
template <typename Object, typename Drop>
void DrainIdTable(RTL_GENERIC_TABLE *table, Drop drop)
{
    while (!RtlIsGenericTableEmptyAvl(table)) {
        PVOID position = nullptr;
        auto *first = static_cast<IdEntry<Object> *>(RtlEnumerateGenericTableWithoutSplayingAvl(table, &position));
        IdEntry<Object> entry = *first;
        RtlDeleteElementGenericTableAvl(table, &entry);
        drop(entry.Reference);
    }
}

// ---- CcFormat -----------------------------------------------------------------------

class CcFormat final : public virtual SharedObjectBase, public IContextCollectionFormat {
public:
    CcFormat() : SharedObjectBase(nullptr) {}
    ~CcFormat() override
    {
        if (m_Labels != nullptr) {
            ExFreePoolWithTag(m_Labels, QV_TAG_CC_FORMAT_LABELS);
        }
    }

    NTSTATUS Initialize(const CcFormatConfig *config)
    {
        const CcFormatConfig record = *config;
        if (record.FormatId == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CC format ID is invalid.");
            return STATUS_BAD_CONFIGURATION;
        }
        if (record.LabelCount == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CC format (id:%I64x) has 0 label count.", record.FormatId);
            return STATUS_BAD_CONFIGURATION;
        }
        if (record.Labels == nullptr) {
            // A count without its array is refused rather than read through null.
            QV_TRACE(TRACE_LEVEL_ERROR, "CC format (id:%I64x) has no label array.", record.FormatId);
            return STATUS_BAD_CONFIGURATION;
        }
        // One block: the labels, then what their getters answer.
        const size_t bytes = size_t{record.LabelCount} * sizeof(CcLabelConfig);
        const size_t keptAt = (bytes + alignof(CcKeptLabel) - 1) / alignof(CcKeptLabel) * alignof(CcKeptLabel);
        m_Labels = static_cast<CcLabelConfig *>(ExAllocatePoolWithTag(
            PagedPool, keptAt + size_t{record.LabelCount} * sizeof(CcKeptLabel), QV_TAG_CC_FORMAT_LABELS));
        if (m_Labels == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate format config.");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(m_Labels, record.Labels, bytes);
        m_Id = record.FormatId;
        m_LabelCount = record.LabelCount;
        // The getters' answers, once: every collection of the format reads
        // them instead of asking per label.
        m_Kept = reinterpret_cast<CcKeptLabel *>(reinterpret_cast<UCHAR *>(m_Labels) + keptAt);
        for (USHORT i = 0; i < m_LabelCount; ++i) {
            CcKeptLabel &label = m_Kept[i];
            label.Cardinality = 0;
            label.Attribute = 0;
            CcFormat::GetLabelCardinality(i, &label.Cardinality);
            CcFormat::GetLabelAttribute(i, &label.Attribute);
            label.WinTypeStatus = CcFormat::GetLabelWinType(i, &label.WinType);
            CC_LABEL_FORMAT labelFormat{};
            label.FormatStatus = CcFormat::GetLabelFormat(i, &labelFormat);
            label.FormatKind = labelFormat.Kind;
            label.FormatValue = labelFormat.Value;
        }
        return STATUS_SUCCESS;
    }

    const CcKeptLabel *Kept() const { return m_Kept; }
    const CcLabelConfig *Labels() const { return m_Labels; }

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject) {
            return GiveInterface(static_cast<IObject *>(this), object);
        }
        if (interfaceId == IID_IContextCollectionFormat) {
            return GiveInterface(static_cast<IContextCollectionFormat *>(this), object);
        }
        return RefuseInterface(object);
    }

    ULONG64 GetId() override { return m_Id; }
    BOOLEAN IsEventFormat() override { return CcIsEventFormatId(m_Id) ? TRUE : FALSE; }
    USHORT GetLabelCount() override { return m_LabelCount; }

    NTSTATUS GetLabelWinType(USHORT label, USHORT *winType) override
    {
        *winType = 0;
        if (label >= m_LabelCount) {
            return STATUS_CC_INVALID_LABEL_INDEX;
        }
        *winType = m_Labels[label].WinType;
        return STATUS_SUCCESS;
    }

    NTSTATUS GetLabelFormat(USHORT label, CC_LABEL_FORMAT *format) override
    {
        if (label >= m_LabelCount) {
            return STATUS_CC_INVALID_LABEL_INDEX;
        }
        const CcLabelConfig &config = m_Labels[label];
        format->Kind = config.FormatKind;
        switch (config.FormatKind) {
        case CcLabelFormatPlain:
            format->Value = (format->Value & ~0xFFFFull) | (config.FormatValue & 0xFFFF);
            return STATUS_SUCCESS;
        case CcLabelFormatCollection:
        case CcLabelFormatInterface:
            format->Value = config.FormatValue;
            return STATUS_SUCCESS;
        default:
            return STATUS_BAD_CONFIGURATION;
        }
    }

    NTSTATUS GetLabelInterfaceId(USHORT label, ULONG64 *interfaceId) override
    {
        *interfaceId = 0;
        if (label >= m_LabelCount) {
            return STATUS_CC_INVALID_LABEL_INDEX;
        }
        if (m_Labels[label].FormatKind != CcLabelFormatInterface) {
            return STATUS_CC_INVALID_LABEL_TYPE;
        }
        *interfaceId = m_Labels[label].FormatValue;
        return STATUS_SUCCESS;
    }

    NTSTATUS GetLabelCardinality(USHORT label, USHORT *cardinality) override
    {
        if (label >= m_LabelCount) {
            return STATUS_CC_INVALID_LABEL_INDEX;
        }
        *cardinality = m_Labels[label].Flags & CC_LABEL_FLAG_CARDINALITY;
        return STATUS_SUCCESS;
    }

    NTSTATUS GetLabelAttribute(USHORT label, USHORT *attribute) override
    {
        if (label >= m_LabelCount) {
            return STATUS_CC_INVALID_LABEL_INDEX;
        }
        *attribute = (m_Labels[label].Flags & CC_LABEL_FLAG_ATTRIBUTE) != 0 ? 1 : 0;
        return STATUS_SUCCESS;
    }

    NTSTATUS GetLabelFieldId(USHORT label, USHORT *fieldId) override
    {
        if (label >= m_LabelCount) {
            return STATUS_CC_INVALID_LABEL_INDEX;
        }
        *fieldId = m_Labels[label].FieldId;
        return STATUS_SUCCESS;
    }

    NTSTATUS GetLabelIndexByFieldId(USHORT fieldId, USHORT *label) override
    {
        for (USHORT i = 0; i < m_LabelCount; ++i) {
            if (m_Labels[i].FieldId == fieldId) {
                *label = i;
                return STATUS_SUCCESS;
            }
        }
        return STATUS_CC_ELEMENT_NOT_FOUND;
    }

private:
    ULONG64 m_Id = 0;
    CcLabelConfig *m_Labels = nullptr;
    CcKeptLabel *m_Kept = nullptr; // m_LabelCount records, in m_Labels's block
    USHORT m_LabelCount = 0;
};

// ---- CcInterface --------------------------------------------------------------------

class CcInterface final : public virtual SharedObjectBase, public ICcInterface {
public:
    CcInterface() : SharedObjectBase(nullptr) { InitializeIdTable(&m_Fulfillments, QV_TAG_CC_FULFILLMENT_NODE); }
    ~CcInterface() override
    {
        DrainIdTable<CcFulfillment>(&m_Fulfillments, [](CcFulfillment *fulfillment) {
            DestroyCcFulfillment(fulfillment);
        });
        if (m_Labels != nullptr) {
            ExFreePoolWithTag(m_Labels, QV_TAG_CC_INTERFACE_LABELS);
        }
        m_Lock.Destroy();
    }

    NTSTATUS Initialize(const CcInterfaceConfig *config)
    {
        const CcInterfaceConfig record = *config;
        if (record.InterfaceId == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CC Interface Id is invalid (0)");
            return STATUS_CC_INTERFACE_NOT_FOUND;
        }
        if (record.LabelCount != 0 && record.Labels == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CC interface (id:%I64x) has no label array.", record.InterfaceId);
            return STATUS_BAD_CONFIGURATION;
        }
        for (USHORT i = 0; i < record.LabelCount; ++i) {
            if (record.Labels[i].Kind == 1) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Interface (id:%I64x) label id:%d contains invalid label type format",
                         record.InterfaceId, static_cast<int>(i));
                return STATUS_CC_INVALID_LABEL_TYPE;
            }
        }
        if (record.LabelCount != 0) {
            const size_t bytes = size_t{record.LabelCount} * sizeof(CcInterfaceLabelConfig);
            m_Labels = static_cast<CcInterfaceLabelConfig *>(
                ExAllocatePoolWithTag(PagedPool, bytes, QV_TAG_CC_INTERFACE_LABELS));
            if (m_Labels == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate CC interface config.");
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            memcpy(m_Labels, record.Labels, bytes);
        }
        m_Id = record.InterfaceId;
        m_LabelCount = record.LabelCount;
        return m_Lock.Initialize();
    }

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject) {
            return GiveInterface(static_cast<IObject *>(this), object);
        }
        if (interfaceId == IID_ICcInterface) {
            return GiveInterface(static_cast<ICcInterface *>(this), object);
        }
        return RefuseInterface(object);
    }

    NTSTATUS AddFulfillments(const CcInterfaceFulfillmentConfig *config) override
    {
        const CcInterfaceFulfillmentConfig record = *config;
        if (record.FormatCount == 0) {
            return STATUS_SUCCESS;
        }
        if (record.Formats == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CC interface (id:%I64x) fulfillments have no format array.", m_Id);
            return STATUS_BAD_CONFIGURATION;
        }
        for (ULONG i = 0; i < record.FormatCount; ++i) {
            const CcFormatFulfillmentConfig *format = &record.Formats[i];
            CcFulfillment *fulfillment = nullptr;
            NTSTATUS status = CreateCcFulfillment(format, m_Labels, m_LabelCount, &fulfillment);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "CcInterface::AddFulfillments failed: %!STATUS!", status);
                return status;
            }
            BOOLEAN inserted = FALSE;
            m_Lock.AcquireExclusive();
            status = InsertIdEntry(&m_Fulfillments, fulfillment, fulfillment->FormatId, &inserted);
            m_Lock.ReleaseExclusive();
            if (!NT_SUCCESS(status)) {
                DestroyCcFulfillment(fulfillment);
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not insert a new CC fulfillment entry: %!STATUS!", status);
                return status;
            }
            if (!inserted) {
                DestroyCcFulfillment(fulfillment); // the first fulfilment of a format stays
            }
        }
        return STATUS_SUCCESS;
    }

    ULONG64 GetId() override { return m_Id; }
    USHORT GetLabelCount() override { return m_LabelCount; }

    NTSTATUS GetLabelKind(USHORT label, USHORT *kind) override
    {
        if (label >= m_LabelCount) {
            return STATUS_CC_INVALID_LABEL_INDEX;
        }
        *kind = m_Labels[label].Kind;
        return STATUS_SUCCESS;
    }

    NTSTATUS GetLabelWinType(USHORT label, USHORT *winType) override
    {
        *winType = 0;
        if (label >= m_LabelCount) {
            return STATUS_CC_INVALID_LABEL_INDEX;
        }
        *winType = m_Labels[label].WinType;
        return STATUS_SUCCESS;
    }

    NTSTATUS GetLabelInterfaceId(USHORT label, ULONG64 *interfaceId) override
    {
        *interfaceId = 0;
        if (label >= m_LabelCount) {
            return STATUS_CC_INVALID_LABEL_INDEX;
        }
        if (m_Labels[label].Kind != CcInterfaceLabelInterface) {
            return STATUS_CC_INVALID_LABEL_TYPE;
        }
        *interfaceId = m_Labels[label].InterfaceId;
        return STATUS_SUCCESS;
    }

    NTSTATUS GetFulfillment(ULONG64 formatId, const CcLabelFulfillment **labels) override
    {
        if (labels != nullptr) {
            *labels = nullptr;
        }
        if (m_Id == CC_INTERFACE_ID_ANY_FORMAT) {
            return STATUS_SUCCESS;
        }
        m_Lock.AcquireShared();
        const CcFulfillment *fulfillment = LookupIdEntry<CcFulfillment>(&m_Fulfillments, formatId);
        m_Lock.ReleaseShared();
        if (fulfillment == nullptr) {
            return STATUS_CC_INTERFACE_NOT_FULFILLED;
        }
        if (labels != nullptr) {
            *labels = fulfillment->Labels;
        }
        return STATUS_SUCCESS;
    }

private:
    ULONG64 m_Id = 0;
    CcInterfaceLabelConfig *m_Labels = nullptr;
    USHORT m_LabelCount = 0;
    RwLock m_Lock;
    RTL_GENERIC_TABLE m_Fulfillments;
};

// ---- The factory and the process-wide list --------------------------------------------

class ContextCollectionFormatFactory;

struct FactoryListEntry {
    LIST_ENTRY Links;
    ComponentContext *Context;
    ContextCollectionFormatFactory *Factory;
};

struct FactoryList {
    LIST_ENTRY Head;
    RwLock Lock; // exclusive holders are recorded as its owner
    bool Initialized = false;
};

FactoryList g_Factories;

class ContextCollectionFormatFactory final : public virtual SharedObjectBase, public IContextCollectionFormatFactory {
public:
    explicit ContextCollectionFormatFactory(ComponentContext *context) : SharedObjectBase(context)
    {
        InitializeListHead(&m_Entry.Links);
        m_Entry.Context = context;
        m_Entry.Factory = this;
        InitializeIdTable(&m_Formats, QV_TAG_CC_FORMAT_NODE);
        InitializeIdTable(&m_EventFormats, QV_TAG_CC_FORMAT_NODE);
        InitializeIdTable(&m_Interfaces, QV_TAG_CC_INTERFACE_NODE);
    }

    // Runs under the list lock (held for writing) when reached through Release.
    ~ContextCollectionFormatFactory() override
    {
        RemoveEntryList(&m_Entry.Links);
        const auto drop = [](IObject *object) { object->Release(); };
        DrainIdTable<IContextCollectionFormat>(&m_Formats, drop);
        DrainIdTable<IContextCollectionFormat>(&m_EventFormats, drop);
        DrainIdTable<ICcInterface>(&m_Interfaces, drop);
        m_FormatLock.Destroy();
        m_InterfaceLock.Destroy();
    }

    NTSTATUS InitializeLocks()
    {
        NTSTATUS status = m_FormatLock.Initialize();
        if (NT_SUCCESS(status)) {
            status = m_InterfaceLock.Initialize();
        }
        return status;
    }

    FactoryListEntry *Entry() { return &m_Entry; }

    // The list lock is held around the last decrement, so that the
    // destructor (which unlinks the factory) runs under it and a lookup never
    // finds a factory whose count has reached 0. Any other reference drops
    // without the lock: the count stays above 0, so lookups are unaffected.
    ULONG Release() override
    {
        LONG current = m_RefCount.load(std::memory_order_relaxed);
        while (current > 1) {
            if (m_RefCount.compare_exchange_weak(current, current - 1, std::memory_order_seq_cst)) {
                return static_cast<ULONG>(current - 1);
            }
        }
        const bool locked = g_Factories.Initialized;
        if (locked) {
            g_Factories.Lock.AcquireExclusive();
        }
        const LONG count = m_RefCount.fetch_sub(1, std::memory_order_seq_cst) - 1;
        if (count == 0) {
            delete this;
        }
        if (locked) {
            g_Factories.Lock.ReleaseExclusive();
        }
        return static_cast<ULONG>(count);
    }

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject) {
            return GiveInterface(static_cast<IObject *>(this), object);
        }
        if (interfaceId == IID_IContextCollectionFormatFactory) {
            return GiveInterface(static_cast<IContextCollectionFormatFactory *>(this), object);
        }
        return RefuseInterface(object);
    }

    NTSTATUS Initialize(const CcFactoryConfig *config) override
    {
        const CcFactoryConfig record = *config;
        NTSTATUS status = InitializeFormats(record.FormatCount, record.Formats);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CcFormat::InitializeFormats failed: %!STATUS!", status);
            return status;
        }
        status = InitializeInterfaces(record.InterfaceCount, record.Interfaces);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CcFormat::InitializeInterfaces failed: %!STATUS!", status);
            return status;
        }
        status = InitializeFulfillments(record.FulfillmentCount, record.Fulfillments);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CcFormat::InitializeFulfillments failed: %!STATUS!", status);
            return status;
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS AddEventFormat(const CcFormatConfig *config) override
    {
        IContextCollectionFormat *format = nullptr;
        NTSTATUS status = CcFormatCreateInstance(config, &format);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CcFormat::CreateInstance failed: %!STATUS!", status);
            return status;
        }
        return InsertFormat(&m_EventFormats, format);
    }

    NTSTATUS GetFormat(ULONG64 formatId, IContextCollectionFormat **format) override
    {
        *format = nullptr;
        RTL_GENERIC_TABLE *table = CcIsEventFormatId(formatId) ? &m_EventFormats : &m_Formats;
        m_FormatLock.AcquireShared();
        IContextCollectionFormat *found = LookupIdEntry<IContextCollectionFormat>(table, formatId);
        if (found != nullptr) {
            found->AddRef();
        }
        m_FormatLock.ReleaseShared();
        if (found == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Requested format (id:%I64x)doesn't exist: %!STATUS!", formatId,
                     STATUS_CC_FORMAT_NOT_FOUND);
            return STATUS_CC_FORMAT_NOT_FOUND;
        }
        *format = found;
        return STATUS_SUCCESS;
    }

    NTSTATUS GetInterface(ULONG64 interfaceId, ICcInterface **iface) override
    {
        *iface = nullptr;
        m_InterfaceLock.AcquireShared();
        ICcInterface *found = LookupIdEntry<ICcInterface>(&m_Interfaces, interfaceId);
        if (found != nullptr) {
            found->AddRef();
        }
        m_InterfaceLock.ReleaseShared();
        if (found == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Requested interface (id:%I64x)doesn't exist: %!STATUS!", interfaceId,
                     STATUS_CC_INTERFACE_NOT_FOUND);
            return STATUS_CC_INTERFACE_NOT_FOUND;
        }
        *iface = found;
        return STATUS_SUCCESS;
    }

private:
    // Takes over the creation reference: the table keeps it, or it is
    // released (a duplicate id keeps the earlier format).
    NTSTATUS InsertFormat(RTL_GENERIC_TABLE *table, IContextCollectionFormat *format)
    {
        BOOLEAN inserted = FALSE;
        m_FormatLock.AcquireExclusive();
        const NTSTATUS status = InsertIdEntry(table, format, format->GetId(), &inserted);
        m_FormatLock.ReleaseExclusive();
        if (!NT_SUCCESS(status)) {
            format->Release();
            if (table == &m_EventFormats) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not insert a new Event CC format entry: %!STATUS!", status);
            } else {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not insert a new CC format entry: %!STATUS!", status);
            }
            return status;
        }
        if (!inserted) {
            format->Release();
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS InitializeFormats(ULONG count, const CcFormatConfig *formats)
    {
        if (count != 0 && formats == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CC factory configuration lists %u formats without an array.", count);
            return STATUS_BAD_CONFIGURATION;
        }
        for (ULONG i = 0; i < count; ++i) {
            IContextCollectionFormat *format = nullptr;
            NTSTATUS status = CcFormatCreateInstance(&formats[i], &format);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "CcFormat::CreateInstance failed: %!STATUS!", status);
                return status;
            }
            status = InsertFormat(&m_Formats, format);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS InitializeInterfaces(ULONG count, const CcInterfaceConfig *interfaces)
    {
        if (count != 0 && interfaces == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CC factory configuration lists %u interfaces without an array.", count);
            return STATUS_BAD_CONFIGURATION;
        }
        for (ULONG i = 0; i < count; ++i) {
            ICcInterface *iface = nullptr;
            NTSTATUS status = CcInterfaceCreateInstance(&interfaces[i], &iface);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "CcInterface::CreateInstance failed: %!STATUS!", status);
                return status;
            }
            BOOLEAN inserted = FALSE;
            m_InterfaceLock.AcquireExclusive();
            status = InsertIdEntry(&m_Interfaces, iface, iface->GetId(), &inserted);
            m_InterfaceLock.ReleaseExclusive();
            if (!NT_SUCCESS(status)) {
                iface->Release();
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not insert a new CC interface entry: %!STATUS!", status);
                return status;
            }
            if (!inserted) {
                iface->Release();
            }
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS InitializeFulfillments(ULONG count, const CcInterfaceFulfillmentConfig *fulfillments)
    {
        if (count != 0 && fulfillments == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CC factory configuration lists %u fulfillments without an array.", count);
            return STATUS_BAD_CONFIGURATION;
        }
        for (ULONG i = 0; i < count; ++i) {
            const CcInterfaceFulfillmentConfig *record = &fulfillments[i];
            ICcInterface *iface = nullptr;
            NTSTATUS status = GetInterface(record->InterfaceId, &iface);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "GetCollectionInterface failed: %!STATUS!", status);
                return status;
            }
            status = iface->AddFulfillments(record);
            iface->Release();
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "AddFulfillments failed: %!STATUS!", status);
                return status;
            }
        }
        return STATUS_SUCCESS;
    }

    FactoryListEntry m_Entry;
    RwLock m_FormatLock;    // the format and event-format tables
    RwLock m_InterfaceLock; // the interface table
    RTL_GENERIC_TABLE m_Formats;
    RTL_GENERIC_TABLE m_EventFormats;
    RTL_GENERIC_TABLE m_Interfaces;
};

// Under the list lock: a new reference to the context's factory, or null.
ContextCollectionFormatFactory *FindFactory(ComponentContext *context)
{
    for (LIST_ENTRY *link = g_Factories.Head.Flink; link != &g_Factories.Head; link = link->Flink) {
        auto *entry = reinterpret_cast<FactoryListEntry *>(link);
        if (entry->Context == context) {
            entry->Factory->AddRef();
            return entry->Factory;
        }
    }
    return nullptr;
}

} // namespace

static_assert(offsetof(FactoryListEntry, Links) == 0);

QV_HOT_PATH const CcKeptLabel *CcKeptFormatLabels(IContextCollectionFormat *format, USHORT count)
{
    // The type check reads the object's type record only; formats of tests
    // and other implementations take their own getters.
    if (format == nullptr || typeid(*format) != typeid(CcFormat)) {
        return nullptr;
    }
    auto *own = static_cast<CcFormat *>(format);
    return own->CcFormat::GetLabelCount() == count ? own->Kept() : nullptr;
}

QV_HOT_PATH const CcKeptLabel *CcKeptFormatLabels(IContextCollectionFormat *format, USHORT count,
                                                  const CcLabelConfig **configs)
{
    *configs = nullptr;
    if (format == nullptr || typeid(*format) != typeid(CcFormat)) {
        return nullptr;
    }
    auto *own = static_cast<CcFormat *>(format);
    if (own->CcFormat::GetLabelCount() != count) {
        return nullptr;
    }
    *configs = own->Labels();
    return own->Kept();
}

void InitializeContextCollections()
{
    // Once per process: a second call while factories live would lose them.
    if (g_Factories.Initialized) {
        return;
    }
    InitializeListHead(&g_Factories.Head);
    g_Factories.Lock.Initialize();
    g_Factories.Initialized = true;
}

void UninitializeContextCollections()
{
    if (!g_Factories.Initialized) {
        return;
    }
    g_Factories.Initialized = false;
    g_Factories.Lock.Destroy();
}

NTSTATUS CreateContextCollectionFormatFactory(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    if (!g_Factories.Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Context collections are not initialized.");
        return STATUS_UNSUCCESSFUL;
    }
    g_Factories.Lock.AcquireShared();
    ContextCollectionFormatFactory *existing = FindFactory(context);
    g_Factories.Lock.ReleaseShared();
    if (existing != nullptr) {
        *object = static_cast<IObject *>(existing);
        return STATUS_SUCCESS;
    }

    auto *created = NewObject<ContextCollectionFormatFactory>(QV_TAG_CC_FORMAT_FACTORY, context);
    if (created == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed allocation of a CC format factory");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = created->InitializeLocks();
    if (!NT_SUCCESS(status)) {
        created->Release();
        return status;
    }

    g_Factories.Lock.AcquireExclusive();
    existing = FindFactory(context);
    if (existing == nullptr) {
        InsertTailList(&g_Factories.Head, &created->Entry()->Links);
        *object = static_cast<IObject *>(created);
    } else {
        *object = static_cast<IObject *>(existing);
    }
    g_Factories.Lock.ReleaseExclusive();
    if (existing != nullptr) {
        // Another thread was first; ours was never linked.
        created->Release();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CcFormatCreateInstance(const CcFormatConfig *config, IContextCollectionFormat **format)
{
    *format = nullptr;
    auto *created = NewObject<CcFormat>(QV_TAG_CC_FORMAT);
    if (created == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate CC format instance.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = created->Initialize(config);
    if (!NT_SUCCESS(status)) {
        created->Release();
        QV_TRACE(TRACE_LEVEL_ERROR, "CC format's Initialize failed:%!STATUS!", status);
        return status;
    }
    *format = created;
    return STATUS_SUCCESS;
}

NTSTATUS CcInterfaceCreateInstance(const CcInterfaceConfig *config, ICcInterface **iface)
{
    *iface = nullptr;
    auto *created = NewObject<CcInterface>(QV_TAG_CC_INTERFACE);
    if (created == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate CC interface instance.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = created->Initialize(config);
    if (!NT_SUCCESS(status)) {
        created->Release();
        QV_TRACE(TRACE_LEVEL_ERROR, "CC interface's Initialize failed:%!STATUS!", status);
        return status;
    }
    *iface = created;
    return STATUS_SUCCESS;
}

NTSTATUS GetContextCollectionFormatFactory(ComponentContext *ctx, IContextCollectionFormatFactory **factory)
{
    *factory = nullptr;
    void *object = nullptr;
    const NTSTATUS status = ComponentContextOps.CreateInstance(ctx, CLID_ContextCollectionFormatFactory,
                                                               IID_IContextCollectionFormatFactory, &object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *factory = static_cast<IContextCollectionFormatFactory *>(object);
    return STATUS_SUCCESS;
}
