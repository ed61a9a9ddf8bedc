#pragma once
// NetworkAwarenessActor (class 0x400042C, one per factory call): the host's
// network surroundings as events. On NetworkIpChange it reports the local
// Ethernet address with its interface name, link kind, hardware address,
// prefix and default gateway (LocalIpAddress) or its removal; on
// NetworkAwarenessRundownInternal it reports every address, and (for the
// registration with dispatch value 1) the IPv4 and IPv6 neighbour tables with
// a gateway mark (NeighborInformation). Every answer is read afresh from the
// kernel; rundowns run on the passive work queue, one of each kind at a time.

#include <linux/netlink.h>

#include <atomic>
#include <vector>

#include "core/object.h"
#include "runtime/host/route_netlink.h"

class IEventBus;
class IWorkQueueObject;

inline constexpr ULONG CLID_NetworkAwarenessActor = 0x400042C;
inline constexpr ULONG AWARENESS_OPERATION_RUNDOWN = 5;
inline constexpr ULONG AWARENESS_OPERATION_CHANGE = 6;
inline constexpr ULONG NEIGHBOR_TABLE_LIMIT = 4096;
inline constexpr ULONG NEIGHBOR_EVENT_ENTRIES_IP4 = 910;
inline constexpr ULONG NEIGHBOR_EVENT_ENTRIES_IP6 = 496;
inline constexpr ULONG NEIGHBOR_TEXT_BYTES = 0xFFFE;

struct NeighborEntry {
    ULONG InterfaceIndex = 0;
    ULONG64 AddressLength = 0;
    UCHAR Address[16] = {};
    UCHAR HardwareAddress[6] = {};
    UCHAR Router = 0;
};
bool operator<(const NeighborEntry &left, const NeighborEntry &right);

struct GatewayEntry {
    ULONG InterfaceIndex = 0;
    ULONG64 AddressLength = 0;
    UCHAR Address[16] = {};
    UCHAR HardwareAddress[6] = {};
};
bool operator<(const GatewayEntry &left, const GatewayEntry &right);

// The neighbour table's entries of the family (reachable or stale, with a
// destination and a link-layer address), ordered; at most Limit entries.
NTSTATUS ReadNeighbors(RtnetlinkRequester &requester, UCHAR family, ULONG limit, std::vector<NeighborEntry> *set);
// One neighbour's text: "MAC|address|gateway|".
NTSTATUS FormatNeighborEntry(UCHAR family, const NeighborEntry &entry, bool gateway, char *text, size_t size);

class NetworkAwarenessActor final : public Actor {
public:
    explicit NetworkAwarenessActor(ComponentContext *context) : Actor(context) {}
    ~NetworkAwarenessActor() override;

    // Always STATUS_SUCCESS: an actor whose parts failed stays uninitialised
    // and only logs on each event.
    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    // operation 5 or 6, kind 1 (added) or 2 (removed).
    NTSTATUS ProcessAddress(ULONG operation, IEventBus *bus, ULONG kind, UCHAR family, ULONG interfaceIndex,
                            const UCHAR *address, UCHAR prefixLength);
    NTSTATUS RunAddressRundown();
    NTSTATUS RunNeighborRundown();

    bool IsInitialized() const { return m_Initialized.load(); }
    // Tests: rundowns started from now on first wait until this eventfd is
    // readable (-1: no wait); it lets a test hold one rundown while it asks
    // for a second.
    static void SetRundownGateForTest(int eventFd);

private:
    static void AddressRundownItem(void *context);
    static void NeighborRundownItem(void *context);
    static void ItemDone(void *context);
    NTSTATUS QueueRundown(void (*routine)(void *));
    NTSTATUS ThrowLocalIpAddress(IEventBus *bus, ULONG operation, UCHAR family, ULONG interfaceIndex,
                                 const UCHAR *address, UCHAR prefixLength, ULONG hardwareType,
                                 const UCHAR *hardwareAddress, const char *name);
    NTSTATUS ThrowLocalIpAddressRemoved(IEventBus *bus, ULONG operation, UCHAR family, ULONG interfaceIndex,
                                        const UCHAR *address);
    NTSTATUS ThrowNeighborEvents(UCHAR family, const std::vector<NeighborEntry> &neighbors,
                                 const std::vector<GatewayEntry> &gateways);

    int m_IoctlSocket = -1;
    RtnetlinkRequester m_AddressClient{10, 0};
    std::atomic<bool> m_AddressClientReady{false};
    RtnetlinkRequester m_NeighborClient{10, 0};
    std::atomic<bool> m_NeighborReporterReady{false};
    IWorkQueueObject *m_WorkQueue = nullptr;
    std::atomic<bool> m_Initialized{false};
    std::atomic<bool> m_AddressRundownRunning{false};
    std::atomic<bool> m_NeighborRundownRunning{false};
};

NTSTATUS CreateNetworkAwarenessActorInstance(ComponentContext *context, IObject **object);
