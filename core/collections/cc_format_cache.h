#pragma once
// CcFormatCache: one component context's format factory and the formats
// found through it, kept for the life of their owner (an engine, a loaded
// configuration). Building collections per event then asks the component
// manager neither for the factory nor for each populate object, nor the
// factory for each format under its lock. Filled on first use without a
// lock; any number of threads may use one cache. Whatever is not cached
// takes the uncached path, with its results and traces.

#include <atomic>

#include "core/collections/cc_interfaces.h"

class IEvent;
class CcPopulateCollection;

class CcFormatCache {
public:
    explicit CcFormatCache(ComponentContext *context) : m_Context(context) {}
    ~CcFormatCache();
    CcFormatCache(const CcFormatCache &) = delete;
    CcFormatCache &operator=(const CcFormatCache &) = delete;

    ComponentContext *Context() const { return m_Context; }

    // As CreateContextCollectionWithFormat(Context(), ...). With lent, the
    // new collection's format when the cache knows it without asking the
    // collection (borrowed: the collection holds it), else null.
    NTSTATUS CreateCollection(ULONG64 formatId, IPopulateCollection **collection,
                              IContextCollectionFormat **lent = nullptr);
    // As EventToContextCollection for an event of Context().
    NTSTATUS EventToCollection(IEvent *fields, IContextCollection **collection);
    // The same; *recyclable says the collection is this library's own,
    // made here, which the caller may hand to Recycle instead of releasing.
    NTSTATUS EventToCollection(IEvent *fields, IContextCollection **collection, bool *recyclable);
    // Drops the caller's reference to a recyclable collection. Where it was
    // the only one, the collection is emptied and kept (one at a time) for
    // the next event of its format, saving its building and freeing.
    void Recycle(IContextCollection *collection);
    // The factory and a new reference to the format, as the two calls above
    // find them (failures traced alike). The factory is borrowed: it lives
    // as long as the cache.
    NTSTATUS FindFormat(ULONG64 formatId, IContextCollectionFormatFactory **factory, IContextCollectionFormat **format);

    // For callers with lookups of their own: a new reference to a kept
    // format or null, keeping one (the cache takes a reference of its own;
    // a full cache keeps nothing), and a populate object of the context as
    // the component manager makes it (its status when it refuses).
    IContextCollectionFormat *Lookup(ULONG64 formatId) const;
    void Keep(ULONG64 formatId, IContextCollectionFormat *format);
    NTSTATUS CreatePopulate(IPopulateCollection **populate);
    // As Lookup without a reference: the cache's own, valid as long as the cache.
    IContextCollectionFormat *Borrow(ULONG64 formatId) const { return formatId != 0 ? Cached(formatId) : nullptr; }
    // As CreatePopulate; madeHere says the object is this library's own
    // CcPopulateCollection, built here.
    NTSTATUS CreatePopulate(IPopulateCollection **populate, bool *madeHere);
    // As CreatePopulate(populate, madeHere), our own object made with room
    // for a format of labels labels and blocks element blocks
    // (CcPopulateCollection::CreateWithRoom).
    NTSTATUS CreatePopulate(IPopulateCollection **populate, bool *madeHere, USHORT labels, USHORT blocks);

    // Slots for formats; more distinct formats take the uncached path.
    static constexpr ULONG kSlotCount = 32;

private:
    struct Slot {
        std::atomic<ULONG64> Id{0};                              // 0: free (no format has id 0); set once
        std::atomic<IContextCollectionFormat *> Format{nullptr}; // the cache's reference, once published
    };

    NTSTATUS Factory(IContextCollectionFormatFactory **factory);
    IContextCollectionFormat *Cached(ULONG64 formatId) const; // borrowed

    ComponentContext *m_Context;
    std::atomic<IContextCollectionFormatFactory *> m_Factory{nullptr}; // one reference once set
    // The context enables the populate class: a creation through the
    // component manager succeeded once (a context's classes never change).
    std::atomic<bool> m_PopulateEnabled{false};
    // An emptied collection of ours for the next event (its format's reference held).
    std::atomic<CcPopulateCollection *> m_Spare{nullptr};
    Slot m_Slots[kSlotCount];
};
