#pragma once
// KillProcessActor: ends the process a cloud request (2521) or a local
// detection (521) names by its UPID, and answers with a reply event.

#include "core/event_components.h"
#include "core/ibpf_maps.h"
#include "core/object.h"
#include "core/uid_state.h"

inline constexpr ULONG CLID_KillProcessActor = 0x4000414;

class KillProcessActor final : public Actor, public IInterfaceReceiver {
public:
    // maps: taken over (one reference) when given; else Initialize creates it.
    explicit KillProcessActor(ComponentContext *context, IBpfMaps *maps = nullptr);
    ~KillProcessActor() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize();
    // The identity service (class 0x3FD, interface 2000), once.
    NTSTATUS PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer) override;
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

private:
    NTSTATUS Reply(IEventBus *bus, IEvent *request, bool local, ULONG64 upid, NTSTATUS result, UCHAR noKill);

    IBpfMaps *m_Maps = nullptr;
    IUidState *m_UidState = nullptr;
};

// The class-table factory.
NTSTATUS CreateKillProcessActor(ComponentContext *context, IObject **object);
