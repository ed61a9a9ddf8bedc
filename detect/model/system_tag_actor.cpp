// SystemTagActor and the registrant's SystemTagNotification.

#define QV_TRACE_FACILITY 9

#include "detect/model/system_tag_actor.h"

#include <cstring>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/event.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/sync/locks.h"

void ISystemTagReceiver::OnInitialSystemTags(ITagCollection *) {}

class SystemTagActor : public Actor, public ISystemTagNotification, public ISystemTagState {
public:
    explicit SystemTagActor(ComponentContext *context) : Actor(context) {}
    ~SystemTagActor() override
    {
        Element *element = m_Head;
        while (element != nullptr) {
            Element *next = element->Next;
            element->Filter->Release();
            delete element;
            element = next;
        }
        if (m_Current != nullptr) {
            m_Current->Release();
        }
        m_StateLock.Destroy();
        m_RegistrationLock.Destroy();
    }

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_ISystemTagNotification) {
            return GiveInterface(static_cast<ISystemTagNotification *>(this), object);
        }
        if (interfaceId == IID_ISystemTagState) {
            return GiveInterface(static_cast<ISystemTagState *>(this), object);
        }
        return Actor::QueryInterface(interfaceId, object);
    }

    NTSTATUS Initialize()
    {
        NTSTATUS status = m_StateLock.Initialize();
        if (NT_SUCCESS(status)) {
            status = m_RegistrationLock.Initialize();
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        ITagSet *set = nullptr;
        status = ComponentContextOps.CreateInstance(GetContext(), CLID_TagSet, IID_ITagSet,
                                                    reinterpret_cast<void **>(&set));
        if (!NT_SUCCESS(status) || set == nullptr) {
            status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
            QV_TRACE(TRACE_LEVEL_CRITICAL, "Failed CreateInstance for ITagSet: %!STATUS!", status);
            return status;
        }
        status = set->ProduceTagCollection(false, &m_Current);
        set->Release();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_CRITICAL, "Failed to create initial TagCollection: %!STATUS!", status);
            m_Current = nullptr;
        }
        return status;
    }

    void HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG) override
    {
        const auto *field = static_cast<ITagCollection *const *>(event->GetFieldData(FIELD_TAGS));
        if (field == nullptr || *field == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Incoming event type: %u had no Tags field", event->GetEventId() & 0xFFFF);
            return;
        }
        ITagCollection *tags = *field;
        m_StateLock.AcquireExclusive();
        m_RegistrationLock.AcquireShared();
        for (Element *element = m_Head; element != nullptr; element = element->Next) {
            if (!element->InitialDelivered) {
                if (element->Receiver->WantsInitialSystemTags()) {
                    element->Receiver->OnInitialSystemTags(tags);
                }
                element->InitialDelivered = true;
            }
            if (WatchedTagsChanged(element->Filter, m_Current, tags)) {
                element->Receiver->OnSystemTagsChanged(tags);
            }
        }
        m_RegistrationLock.ReleaseShared();
        ITagCollection *copy = nullptr;
        const NTSTATUS status = tags->Duplicate(&copy);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to dupe incoming tag collection: %!STATUS!", status);
        } else {
            if (m_Current != nullptr) {
                m_Current->Release();
            }
            m_Current = copy;
            m_Received = true;
        }
        m_StateLock.ReleaseExclusive();
    }

    NTSTATUS Register(ITagCollection *filter, ISystemTagReceiver *receiver, SYSTEM_TAG_REGISTRATION *handle) override
    {
        *handle = nullptr;
        auto *element = new (QvNonPaged, QV_TAG_SYSTEM_TAG_NOTIFY) Element();
        if (element == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate tag notify element");
            QV_TRACE(TRACE_LEVEL_ERROR, "SysTagAllocNotifyElement failed: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        element->Receiver = receiver;
        NTSTATUS status = filter->Duplicate(&element->Filter);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to duplicate ITagCollection: %!STATUS!", status);
            QV_TRACE(TRACE_LEVEL_ERROR, "SysTagAllocNotifyElement failed: %!STATUS!", status);
            delete element;
            return status;
        }
        m_RegistrationLock.AcquireExclusive();
        element->Previous = m_Tail;
        if (m_Tail != nullptr) {
            m_Tail->Next = element;
        } else {
            m_Head = element;
        }
        m_Tail = element;
        m_RegistrationLock.ReleaseExclusive();
        ITagCollection *initial = nullptr;
        m_StateLock.AcquireExclusive();
        if (m_Received && m_Current != nullptr) {
            m_Current->AddRef();
            initial = m_Current;
            element->InitialDelivered = true;
        }
        m_StateLock.ReleaseExclusive();
        if (initial != nullptr) {
            if (receiver->WantsInitialSystemTags()) {
                receiver->OnInitialSystemTags(initial);
            }
            initial->Release();
        }
        *handle = element;
        return STATUS_SUCCESS;
    }

    void Unregister(SYSTEM_TAG_REGISTRATION handle) override
    {
        auto *element = static_cast<Element *>(handle);
        if (element == nullptr) {
            return;
        }
        m_RegistrationLock.AcquireExclusive();
        (element->Previous != nullptr ? element->Previous->Next : m_Head) = element->Next;
        (element->Next != nullptr ? element->Next->Previous : m_Tail) = element->Previous;
        m_RegistrationLock.ReleaseExclusive();
        element->Filter->Release();
        delete element;
    }

    bool ContainsTag(const ULONG64 *tag) override
    {
        m_StateLock.AcquireShared();
        const bool set = m_Received && m_Current != nullptr && m_Current->ContainsTag(tag);
        m_StateLock.ReleaseShared();
        return set;
    }

private:
    struct Element {
        Element *Next = nullptr;
        Element *Previous = nullptr;
        ISystemTagReceiver *Receiver = nullptr;
        ITagCollection *Filter = nullptr;
        bool InitialDelivered = false;
    };

    // An empty filter never changes; an enumeration error counts as no change.
    static bool WatchedTagsChanged(ITagCollection *filter, ITagCollection *before, ITagCollection *after)
    {
        TagEnumerationContext cursor{};
        ULONG size = sizeof(ULONG64);
        ULONG64 tag = 0;
        NTSTATUS status = filter->GetFirstTag(0, &cursor, &size, &tag);
        if (!NT_SUCCESS(status)) {
            if (status != STATUS_NO_MORE_FILES) {
                QV_TRACE(TRACE_LEVEL_ERROR, "GetFirstTag failed: %!STATUS!", status);
            }
            return false;
        }
        while (NT_SUCCESS(status)) {
            const bool was = before != nullptr && before->ContainsTag(&tag);
            if (was != after->ContainsTag(&tag)) {
                return true;
            }
            size = sizeof(ULONG64);
            status = filter->GetNextTag(&cursor, &size, &tag);
        }
        if (status != STATUS_NO_MORE_FILES) {
            QV_TRACE(TRACE_LEVEL_ERROR, "GetNextTag failed: %!STATUS!", status);
        }
        return false;
    }

    RwLock m_StateLock;
    RwLock m_RegistrationLock;
    Element *m_Head = nullptr;
    Element *m_Tail = nullptr;
    ITagCollection *m_Current = nullptr;
    bool m_Received = false;
};

NTSTATUS CreateSystemTagActor(ComponentContext *context, IObject **object)
{
    return CreateSingleton<SystemTagActor, CLID_SystemTagActor>(context, object);
}

// ---- SystemTagNotification ---------------------------------------------------

NTSTATUS SystemTagNotification::RegisterSystemTagNotification(IObject *owner, ISystemTagReceiver *receiver,
                                                              ITagCollection *filter)
{
    if (m_Notification == nullptr) {
        const NTSTATUS status = ComponentContextOps.CreateInstance(
            owner->GetContext(), CLID_SystemTagActor, IID_ISystemTagNotification,
            reinterpret_cast<void **>(&m_Notification));
        if (!NT_SUCCESS(status) || m_Notification == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance for SystemTagActor failed: %!STATUS!", status);
            m_Notification = nullptr;
            return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        }
    }
    SYSTEM_TAG_REGISTRATION handle = nullptr;
    const NTSTATUS status = m_Notification->Register(filter, receiver, &handle);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RegisterSystemTagNotification failed: %!STATUS!", status);
        return status;
    }
    if (m_Handle != nullptr) {
        m_Notification->Unregister(m_Handle);
    }
    m_Handle = handle;
    return STATUS_SUCCESS;
}

NTSTATUS SystemTagNotification::ProduceTagCollectionFromTagSet(IObject *owner, ISystemTagReceiver *receiver,
                                                               const ULONG64 *const *tags, ULONG count)
{
    ITagSet *set = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(owner->GetContext(), CLID_TagSet, IID_ITagSet,
                                                         reinterpret_cast<void **>(&set));
    if (!NT_SUCCESS(status) || set == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance for TagSet failed: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    status = set->PopulateByArray(tags, count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateByArray failed: %!STATUS!", status);
        set->Release();
        return status;
    }
    ITagCollection *collection = nullptr;
    status = set->ProduceTagCollection(false, &collection);
    set->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ProduceTagCollection failed: %!STATUS!", status);
        return status;
    }
    status = RegisterSystemTagNotification(owner, receiver, collection);
    collection->Release();
    return status;
}

void SystemTagNotification::Release()
{
    if (m_Notification != nullptr) {
        if (m_Handle != nullptr) {
            m_Notification->Unregister(m_Handle);
            m_Handle = nullptr;
        }
        m_Notification->Release();
        m_Notification = nullptr;
    }
}
