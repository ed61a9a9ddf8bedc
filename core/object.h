#pragma once
// The root interface of every component, the reference-counted object base in
// its two arrangements, and the actor base shared by event-handling components.

#include <atomic>

#include "runtime/base/ntstatus.h"

struct ComponentContext;
class IEvent;

// Interface ids owned by the object model.
inline constexpr ULONG IID_IObject = 1000;
inline constexpr ULONG IID_IEventReceiver = 1004;

// Every interface derives virtually from IObject, so an object has exactly one
// IObject and its count is reached through any of its interfaces. These five
// operations come first, in this order, in every interface.
class IObject {
public:
    virtual ULONG AddRef() = 0;
    // Destroys the object before returning when the count reaches 0.
    virtual ULONG Release() = 0;
    virtual ULONG GetRefCount() = 0;
    // Success hands out one reference (the caller releases it through the same
    // pointer); an unknown id gives a null pointer and STATUS_NOINTERFACE.
    // The pointer must be read back as the interface that was asked for.
    virtual NTSTATUS QueryInterface(ULONG interfaceId, void **object) = 0;
    virtual ComponentContext *GetContext() = 0;

protected:
    ~IObject() = default;
};

// The count and the creating context of a component object, as a plain base
// that the class forwards its IObject operations to (the arrangement of the
// actors and most components). The creator owns the first reference.
class ObjectBase {
public:
    explicit ObjectBase(ComponentContext *context);
    virtual ~ObjectBase();
    ObjectBase(const ObjectBase &) = delete;
    ObjectBase &operator=(const ObjectBase &) = delete;

    ULONG AddRef();
    // The release that reaches 0 runs the most derived deleting destructor.
    ULONG Release();
    ULONG GetRefCount() const;
    ComponentContext *GetContext() const { return m_Context; }

    // Takes a reference only while the count is not 0: an object whose last
    // release is under way is never revived.
    bool TryAddRef();

    // Objects live in pool blocks (tag index QV_TAG_OBJECT); the block is freed
    // by address, without a tag check.
    static void operator delete(void *block) noexcept;

protected:
    ComponentContext *m_Context;
    std::atomic<LONG> m_RefCount;
};

// ObjectBase as a shared virtual base that itself implements IObject (the
// arrangement of the component manager and the other service classes):
//     class Service : public virtual SharedObjectBase, public IService { ... };
// The class's interfaces derive virtually from IObject and share the one
// inside; the class writes only QueryInterface (and its destructor).
class SharedObjectBase : public virtual IObject, public ObjectBase {
public:
    explicit SharedObjectBase(ComponentContext *context) : ObjectBase(context) {}

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }

    // The IObject view, with a reference taken through the object's own table.
    IObject *QueryObjectInterface();
};

// Helpers for QueryInterface bodies: hand out a view after AddRef through the
// object's own table, or refuse the id.
template <typename Interface>
inline NTSTATUS GiveInterface(Interface *view, void **object)
{
    view->AddRef();
    *object = view;
    return STATUS_SUCCESS;
}

inline NTSTATUS RefuseInterface(void **object)
{
    *object = nullptr;
    return STATUS_NOINTERFACE;
}

// Empties an interface slot: releases what it holds and stores null.
template <typename Interface>
inline void ReleaseInterface(Interface *&slot)
{
    if (slot != nullptr) {
        slot->Release();
        slot = nullptr;
    }
}

// What the bus passes to a receiver with each event; defined with the bus.
struct EVENT_DISPATCH_INFO;

// The event-receiver interface of the actors.
class IEventReceiver : public virtual IObject {
public:
    virtual void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) = 0;

protected:
    ~IEventReceiver() = default;
};

// The actor base: ObjectBase in its plain arrangement plus IEventReceiver.
// Interface ids 1000 and 1004 both give the receiver view. A concrete actor
// writes HandleEvent and, when it answers more ids, its own QueryInterface
// that falls back to Actor::QueryInterface.
class Actor : public ObjectBase, public IEventReceiver {
public:
    explicit Actor(ComponentContext *context) : ObjectBase(context) {}
    ~Actor() override = default;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
};
