#pragma once
// DnsEventActor (class 0x400041E): parses the DNS messages of the DNS data
// events and throws DnsQueryInfo for the names asked and, for responses,
// the answers found. System tags switch either side off (IBpfSystemTag of
// the eBPF event source).

#include "core/config/event_ids.h"
#include "core/object.h"
#include "runtime/base/ntstatus.h"

class IEvent;
class IEventBus;
class IBpfSystemTag;

inline constexpr ULONG CLID_DnsEventActor = 0x400041E;

class DnsEventActor final : public Actor {
public:
    explicit DnsEventActor(ComponentContext *context) : Actor(context) {}
    ~DnsEventActor() override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    NTSTATUS ProcessDnsData(IEvent *event, IEventBus *bus);
    NTSTATUS ProcessDnsRequest(IEvent *event, IEventBus *bus);
    NTSTATUS ProcessDnsResponse(IEvent *event, IEventBus *bus);

private:
    bool m_Initialized = false;
    IBpfSystemTag *m_BpfSystemTag = nullptr;
};

NTSTATUS CreateDnsEventActor(ComponentContext *context, IObject **object);
