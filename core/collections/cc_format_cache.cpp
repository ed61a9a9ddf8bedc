// CcFormatCache: a context's format factory, its formats and populate
// objects without a component-manager call per collection.

#include "core/collections/cc_format_cache.h"

#include "core/cc_model.h"
#include "core/class_table.h"
#include "core/collections/cc_construct.h"
#include "core/collections/cc_populate.h"
#include "core/component_manager.h"
#include "core/event.h"
#include "runtime/base/hot_path.h"
#include "runtime/base/trace.h"

CcFormatCache::~CcFormatCache()
{
    if (CcPopulateCollection *spare = m_Spare.exchange(nullptr, std::memory_order_acq_rel)) {
        static_cast<IPopulateCollection *>(spare)->Release();
    }
    for (Slot &slot : m_Slots) {
        if (IContextCollectionFormat *format = slot.Format.load(std::memory_order_acquire)) {
            format->Release();
        }
    }
    if (IContextCollectionFormatFactory *factory = m_Factory.load(std::memory_order_acquire)) {
        factory->Release();
    }
}

NTSTATUS CcFormatCache::Factory(IContextCollectionFormatFactory **factory)
{
    IContextCollectionFormatFactory *known = m_Factory.load(std::memory_order_acquire);
    if (known == nullptr) {
        const NTSTATUS status = GetContextCollectionFormatFactory(m_Context, &known);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        IContextCollectionFormatFactory *expected = nullptr;
        if (!m_Factory.compare_exchange_strong(expected, known, std::memory_order_acq_rel)) {
            // Another thread was first: the context has one factory, so it is the same one.
            known->Release();
            known = expected;
        }
    }
    *factory = known;
    return STATUS_SUCCESS;
}

QV_HOT_PATH IContextCollectionFormat *CcFormatCache::Cached(ULONG64 formatId) const
{
    const ULONG start = static_cast<ULONG>((formatId * 0x9E3779B97F4A7C15ull) >> 59) % kSlotCount;
    for (ULONG i = 0; i < kSlotCount; ++i) {
        const Slot &slot = m_Slots[(start + i) % kSlotCount];
        const ULONG64 id = slot.Id.load(std::memory_order_acquire);
        if (id == formatId) {
            return slot.Format.load(std::memory_order_acquire); // null while its keeper publishes it
        }
        if (id == 0) {
            return nullptr;
        }
    }
    return nullptr;
}

IContextCollectionFormat *CcFormatCache::Lookup(ULONG64 formatId) const
{
    IContextCollectionFormat *cached = formatId != 0 ? Cached(formatId) : nullptr;
    if (cached != nullptr) {
        cached->AddRef();
    }
    return cached;
}

void CcFormatCache::Keep(ULONG64 formatId, IContextCollectionFormat *format)
{
    if (formatId == 0 || format == nullptr) {
        return;
    }
    const ULONG start = static_cast<ULONG>((formatId * 0x9E3779B97F4A7C15ull) >> 59) % kSlotCount;
    for (ULONG i = 0; i < kSlotCount; ++i) {
        Slot &slot = m_Slots[(start + i) % kSlotCount];
        ULONG64 id = slot.Id.load(std::memory_order_acquire);
        if (id == 0 && slot.Id.compare_exchange_strong(id, formatId, std::memory_order_acq_rel)) {
            format->AddRef();
            slot.Format.store(format, std::memory_order_release);
            return;
        }
        if (id == formatId) {
            return; // kept, or being kept, by another thread
        }
    }
}

NTSTATUS CcFormatCache::FindFormat(ULONG64 formatId, IContextCollectionFormatFactory **factory,
                                   IContextCollectionFormat **format)
{
    NTSTATUS status = Factory(factory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IContextCollectionFormatFactory: %!STATUS!", status);
        return status;
    }
    if (IContextCollectionFormat *cached = Lookup(formatId)) {
        *format = cached;
        return STATUS_SUCCESS;
    }
    status = (*factory)->GetFormat(formatId, format);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IContextCollectionFormat: %!STATUS!", status);
        return status;
    }
    Keep(formatId, *format);
    return STATUS_SUCCESS;
}

NTSTATUS CcFormatCache::CreatePopulate(IPopulateCollection **populate)
{
    bool made = false;
    return CreatePopulate(populate, &made);
}

NTSTATUS CcFormatCache::CreatePopulate(IPopulateCollection **populate, bool *madeHere, USHORT labels, USHORT blocks)
{
    if (!m_PopulateEnabled.load(std::memory_order_acquire)) {
        return CreatePopulate(populate, madeHere);
    }
    *madeHere = false;
    CcPopulateCollection *made = CcPopulateCollection::CreateWithRoom(m_Context, labels, blocks);
    if (made == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *populate = static_cast<IPopulateCollection *>(made);
    *madeHere = true;
    return STATUS_SUCCESS;
}

QV_HOT_PATH NTSTATUS CcFormatCache::CreatePopulate(IPopulateCollection **populate, bool *madeHere)
{
    *madeHere = false;
    if (m_PopulateEnabled.load(std::memory_order_acquire)) {
        // What the class table's row of the class builds (CreatePlain).
        auto *made = new (QvNonPaged, QV_TAG_OBJECT) CcPopulateCollection(m_Context);
        if (made == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        *populate = static_cast<IPopulateCollection *>(made);
        *madeHere = true;
        return STATUS_SUCCESS;
    }
    void *object = nullptr;
    const NTSTATUS status =
        ComponentContextOps.CreateInstance(m_Context, CLID_CcPopulateCollection, IID_IPopulateCollection, &object);
    if (NT_SUCCESS(status)) {
        *populate = static_cast<IPopulateCollection *>(object);
        m_PopulateEnabled.store(true, std::memory_order_release);
    }
    return status;
}

QV_HOT_PATH void CcFormatCache::Recycle(IContextCollection *collection)
{
    // Ours, made by EventToCollection: its IContextCollection is a direct base.
    auto *own = static_cast<CcPopulateCollection *>(collection);
    // The caller's reference the only one: nobody can take another.
    if (collection->GetRefCount() != 1 || !own->EmptyForReuse()) {
        collection->Release();
        return;
    }
    if (CcPopulateCollection *previous = m_Spare.exchange(own, std::memory_order_acq_rel)) {
        static_cast<IPopulateCollection *>(previous)->Release();
    }
}

QV_HOT_PATH NTSTATUS CcFormatCache::CreateCollection(ULONG64 formatId, IPopulateCollection **collection,
                                                     IContextCollectionFormat **lent)
{
    if (lent != nullptr) {
        *lent = nullptr;
    }
    if (IContextCollectionFormat *kept = formatId != 0 ? Cached(formatId) : nullptr) {
        // The cache's reference covers the call: the collection takes its own.
        IPopulateCollection *created = nullptr;
        bool made = false;
        NTSTATUS status = CreatePopulate(&created, &made);
        status = CcSetCreatedFormat(formatId, kept, status, created, collection);
        // Our own populate object keeps the format it was given.
        if (lent != nullptr && made && NT_SUCCESS(status)) {
            *lent = kept;
        }
        return status;
    }
    IContextCollectionFormatFactory *factory = nullptr;
    IContextCollectionFormat *format = nullptr;
    NTSTATUS status = FindFormat(formatId, &factory, &format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IPopulateCollection *created = nullptr;
    status = CreatePopulate(&created);
    status = CcSetCreatedFormat(formatId, format, status, created, collection);
    format->Release();
    return status;
}

NTSTATUS CcFormatCache::EventToCollection(IEvent *fields, IContextCollection **collection)
{
    bool recyclable = false;
    return EventToCollection(fields, collection, &recyclable);
}

QV_HOT_PATH NTSTATUS CcFormatCache::EventToCollection(IEvent *fields, IContextCollection **collection, bool *recyclable)
{
    *collection = nullptr;
    *recyclable = false;
    const ULONG64 formatId = CcEventFormatId(fields->GetEventId());
    if (IContextCollectionFormat *kept = Cached(formatId)) {
        CcPopulateCollection *spare = m_Spare.load(std::memory_order_relaxed) != nullptr
                                          ? m_Spare.exchange(nullptr, std::memory_order_acq_rel)
                                          : nullptr;
        if (spare != nullptr && spare->GetFormat() != kept) {
            static_cast<IPopulateCollection *>(spare)->Release();
            spare = nullptr;
        }
        if (spare != nullptr) {
            const NTSTATUS status =
                CcCompleteEventCollection(m_Context, fields, kept, STATUS_SUCCESS, spare, collection, spare, true);
            *recyclable = NT_SUCCESS(status);
            return status;
        }
        IPopulateCollection *populate = nullptr;
        bool made = false;
        const NTSTATUS status = CreatePopulate(&populate, &made);
        const bool own = NT_SUCCESS(status) && made;
        const NTSTATUS completed =
            CcCompleteEventCollection(m_Context, fields, kept, status, populate, collection,
                                      own ? static_cast<CcPopulateCollection *>(populate) : nullptr);
        *recyclable = own && NT_SUCCESS(completed);
        return completed;
    }
    IContextCollectionFormatFactory *factory = nullptr;
    IContextCollectionFormat *format = nullptr;
    NTSTATUS status = FindFormat(formatId, &factory, &format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IPopulateCollection *populate = nullptr;
    status = CreatePopulate(&populate);
    status = CcCompleteEventCollection(m_Context, fields, format, status, populate, collection);
    format->Release();
    return status;
}
