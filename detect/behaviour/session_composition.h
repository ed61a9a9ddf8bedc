#pragma once
// SessionBehaviorComposition (class 0x452, one per process): every pattern id
// and template-instance id seen on any process of a session, kept on the
// session process's entry (field 0x579). Each behaviour event, and a tag
// event that brings new ids, throws the session helper event 0x308005ED with
// the session's texts. Readers use ISessionBehaviorComposition (37900).
//
// ContainerBehaviorComposition (class 0x48E, one per process): the same per
// container, keyed by the first 8 bytes of the OCI container id; every
// behaviour event in a container throws 0x30800A8F with its texts.

#include "core/event.h"
#include "core/event_components.h"
#include "core/object.h"
#include "detect/behaviour/composition_core.h"

class IContextCollection;
class IEventBus;

inline constexpr ULONG CLID_SessionBehaviorComposition = 0x452;
inline constexpr ULONG IID_ISessionBehaviorComposition = 37900;
inline constexpr ULONG CLID_ContainerBehaviorComposition = 0x48E;

class ISessionBehaviorComposition : public virtual IObject {
public:
    // Both texts as new copies (RtlFreeUnicodeString); STATUS_UNSUCCESSFUL
    // before a successful initialisation.
    virtual NTSTATUS GetSessionPatternListStrings(ULONG64 sessionId, PUNICODE_STRING patterns,
                                                  PUNICODE_STRING templateInstances) = 0;
    // The collection forms (0xC8, 0x5E, 0x6C) in the bus's context; a
    // collection already in *collection is released and replaced.
    virtual NTSTATUS GetBehavioralContext(IEventBus *bus, ULONG64 sessionId, IContextCollection **collection) = 0;
    virtual NTSTATUS GetPatternIdListContextCollectionData(IEventBus *bus, ULONG64 sessionId,
                                                           IContextCollection **collection) = 0;
    virtual NTSTATUS GetSessionInstanceIdListContextCollectionData(IEventBus *bus, ULONG64 sessionId,
                                                                   IContextCollection **collection) = 0;

protected:
    ~ISessionBehaviorComposition() = default;
};

class SessionBehaviorComposition : public Actor, public ISessionBehaviorComposition {
public:
    explicit SessionBehaviorComposition(ComponentContext *context) : Actor(context) {}

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize();
    bool IsInitialized() const { return m_Initialized; }
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS ProcessEvent(IEventBus *bus, IEvent *event);
    NTSTATUS GetSessionPatternListStrings(ULONG64 sessionId, PUNICODE_STRING patterns,
                                          PUNICODE_STRING templateInstances) override;
    NTSTATUS GetBehavioralContext(IEventBus *bus, ULONG64 sessionId, IContextCollection **collection) override;
    NTSTATUS GetPatternIdListContextCollectionData(IEventBus *bus, ULONG64 sessionId,
                                                   IContextCollection **collection) override;
    NTSTATUS GetSessionInstanceIdListContextCollectionData(IEventBus *bus, ULONG64 sessionId,
                                                           IContextCollection **collection) override;

private:
    NTSTATUS HandleBehavior(IEventBus *bus, IEvent *event, ULONG64 sessionId);
    NTSTATUS HandleTags(IEventBus *bus, IEvent *event, ULONG64 sessionId);
    NTSTATUS ThrowHelper(IEventBus *bus, ULONG64 processId, ULONG64 sessionId, const IdListStrings &strings,
                         ULONG patternId, UCHAR isNew);

    bool m_Initialized = false;
    CompositionCore m_Core;
    TagPatternMap m_TagMap;
};

class ContainerBehaviorComposition : public Actor {
public:
    explicit ContainerBehaviorComposition(ComponentContext *context) : Actor(context) {}

    NTSTATUS Initialize();
    bool IsInitialized() const { return m_Initialized; }
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS ProcessEvent(IEventBus *bus, IEvent *event);

private:
    bool m_Initialized = false;
    CompositionCore m_Core;
};

NTSTATUS CreateSessionBehaviorComposition(ComponentContext *context, IObject **object);
NTSTATUS CreateContainerBehaviorComposition(ComponentContext *context, IObject **object);
