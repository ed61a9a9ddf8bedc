#pragma once
// SystemTagActor (class 0x400044D, one per process): keeps the host's latest
// system tags from the tags events (field 337), answers whether a tag is set
// (ISystemTagState) and tells registered components when a tag they watch
// is set or cleared (ISystemTagNotification, with the registrant's
// ISystemTagReceiver). SystemTagNotification is the registrant's side.

#include "core/config/event_ids.h"
#include "core/object.h"
#include "core/system_tag_state.h"
#include "core/tag_collection.h"
#include "runtime/base/ntstatus.h"

inline constexpr ULONG IID_ISystemTagReceiver = 37600;
inline constexpr ULONG IID_ISystemTagNotification = 37601;
inline constexpr ULONG QV_TAG_SYSTEM_TAG_NOTIFY = 1721; // "STA0": registrations

// What a registrant supplies. The collection passed is valid during the call
// only; a callee that keeps it duplicates it. Callbacks run under the actor's
// locks and must not call back into it.
class ISystemTagReceiver : public virtual IObject {
public:
    // Some watched tag was set or cleared.
    virtual void OnSystemTagsChanged(ITagCollection *tags) = 0;
    // The first known system tags for this registration; the base form does
    // nothing, and a receiver that keeps it is not called.
    virtual void OnInitialSystemTags(ITagCollection *tags);
    virtual bool WantsInitialSystemTags() { return false; }

protected:
    ~ISystemTagReceiver() = default;
};

using SYSTEM_TAG_REGISTRATION = void *;

class ISystemTagNotification : public virtual IObject {
public:
    // filter: the tags watched (duplicated); *handle names the registration.
    virtual NTSTATUS Register(ITagCollection *filter, ISystemTagReceiver *receiver,
                              SYSTEM_TAG_REGISTRATION *handle) = 0;
    virtual void Unregister(SYSTEM_TAG_REGISTRATION handle) = 0;

protected:
    ~ISystemTagNotification() = default;
};

// The registrant's side: one registration at a time, the newer replacing
// the older; Release unregisters.
class SystemTagNotification {
public:
    SystemTagNotification() = default;
    ~SystemTagNotification() { Release(); }
    SystemTagNotification(const SystemTagNotification &) = delete;
    SystemTagNotification &operator=(const SystemTagNotification &) = delete;

    NTSTATUS RegisterSystemTagNotification(IObject *owner, ISystemTagReceiver *receiver, ITagCollection *filter);
    NTSTATUS ProduceTagCollectionFromTagSet(IObject *owner, ISystemTagReceiver *receiver,
                                            const ULONG64 *const *tags, ULONG count);
    void Release();

private:
    ISystemTagNotification *m_Notification = nullptr;
    SYSTEM_TAG_REGISTRATION m_Handle = nullptr;
};

class SystemTagActor;
NTSTATUS CreateSystemTagActor(ComponentContext *context, IObject **object);
