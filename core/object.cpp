// Reference counting and interface queries of the object bases.

#include "core/object.h"

#include "core/component_manager.h"
#include "runtime/base/hot_path.h"
#include "runtime/base/pool.h"

ObjectBase::ObjectBase(ComponentContext *context) : m_Context(context), m_RefCount(1)
{
    ComponentContextOps.NotifyObjectCreated(context, 0);
}

ObjectBase::~ObjectBase()
{
    ComponentContextOps.NotifyObjectDestroyed(m_Context, 0);
}

QV_HOT_PATH ULONG ObjectBase::AddRef()
{
    return static_cast<ULONG>(m_RefCount.fetch_add(1, std::memory_order_seq_cst) + 1);
}

QV_HOT_PATH ULONG ObjectBase::Release()
{
    const LONG count = m_RefCount.fetch_sub(1, std::memory_order_seq_cst) - 1;
    if (count == 0) {
        delete this;
    }
    return static_cast<ULONG>(count);
}

ULONG ObjectBase::GetRefCount() const
{
    return static_cast<ULONG>(m_RefCount.load(std::memory_order_relaxed));
}

bool ObjectBase::TryAddRef()
{
    LONG count = m_RefCount.load(std::memory_order_relaxed);
    while (count > 0) {
        if (m_RefCount.compare_exchange_weak(count, count + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

QV_HOT_PATH void ObjectBase::operator delete(void *block) noexcept { ExFreePoolWithTag(block, 0); }

IObject *SharedObjectBase::QueryObjectInterface()
{
    AddRef();
    return this;
}

NTSTATUS Actor::QueryInterface(ULONG interfaceId, void **object)
{
    IEventReceiver *receiver = this;
    switch (interfaceId) {
    case IID_IObject:
        // The IObject inside the receiver view.
        return GiveInterface(static_cast<IObject *>(receiver), object);
    case IID_IEventReceiver:
        return GiveInterface(receiver, object);
    default:
        return RefuseInterface(object);
    }
}
