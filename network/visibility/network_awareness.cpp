// The network awareness actor: local addresses, removals and neighbours.

#define QV_TRACE_FACILITY 12

#include "network/visibility/network_awareness.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "core/work_queue_components.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG kKindAdded = 1;
constexpr ULONG kKindRemoved = 2;
constexpr USHORT kEventTypeMask = 0xFFFF;
constexpr ULONG64 kUnixEpochIn100ns = 116444736000000000ULL;
constexpr UCHAR kMainTable = RT_TABLE_MAIN;
constexpr size_t kKindCharacters = 15;

std::atomic<int> g_RundownGate{-1};

void WaitForGate()
{
    const int gate = g_RundownGate.load();
    if (gate >= 0) {
        pollfd fd{gate, POLLIN, 0};
        while (poll(&fd, 1, -1) < 0 && errno == EINTR) {
        }
    }
}

template <typename T>
int CompareBytes(const T &left, const T &right)
{
    return memcmp(&left, &right, sizeof(T));
}

// Attributes of a message whose fixed body is BodySize bytes, copied out of
// the message (which may not be aligned for rtattr) into Table.
NTSTATUS MessageAttributes(const nlmsghdr *message, ULONG length, ULONG bodySize, const rtattr **table, USHORT maximum)
{
    const ULONG offset = NLMSG_LENGTH(bodySize);
    if (length < offset || message->nlmsg_len < offset) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto *attributes =
        reinterpret_cast<const rtattr *>(reinterpret_cast<const UCHAR *>(message) + NLMSG_ALIGN(offset));
    const int attributesLength = static_cast<int>(message->nlmsg_len) - static_cast<int>(NLMSG_ALIGN(offset));
    memset(table, 0, sizeof(*table) * (maximum + 1));
    if (attributesLength <= 0) {
        return STATUS_SUCCESS;
    }
    return GetRtnetlinkAttributes(table, maximum, attributes, attributesLength);
}

ULONG64 WallClock100ns()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<ULONG64>(now.tv_sec) * 10000000ULL + static_cast<ULONG64>(now.tv_nsec) / 100 + kUnixEpochIn100ns;
}

// ASCII text as a UTF-16 string in Storage (Characters units at most).
void Widen(const char *text, WCHAR *storage, size_t characters, UNICODE_STRING *out)
{
    size_t count = 0;
    for (; text != nullptr && text[count] != '\0' && count < characters; ++count) {
        storage[count] = static_cast<WCHAR>(static_cast<UCHAR>(text[count]));
    }
    out->Buffer = storage;
    out->Length = static_cast<USHORT>(count * sizeof(WCHAR));
    out->MaximumLength = static_cast<USHORT>(characters * sizeof(WCHAR));
}

struct NeighborDump {
    UCHAR Family;
    ULONG Limit;
    std::vector<NeighborEntry> *Set;
};

NTSTATUS OnNeighborMessage(void *context, const nlmsghdr *message, USHORT type, ULONG length)
{
    auto *dump = static_cast<NeighborDump *>(context);
    if (type != RTM_NEWNEIGH) {
        return STATUS_INVALID_PARAMETER;
    }
    if (length < NLMSG_LENGTH(sizeof(ndmsg))) {
        return STATUS_INVALID_PARAMETER;
    }
    ndmsg header;
    memcpy(&header, NLMSG_DATA(message), sizeof(header));
    if (header.ndm_family != AF_INET && header.ndm_family != AF_INET6) {
        return STATUS_INVALID_PARAMETER;
    }
    if (header.ndm_family != dump->Family || (header.ndm_state & (NUD_REACHABLE | NUD_STALE)) == 0) {
        return STATUS_SUCCESS;
    }
    const rtattr *table[NDA_MAX + 1];
    const NTSTATUS status = MessageAttributes(message, length, sizeof(ndmsg), table, NDA_MAX);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Call to GetRtnetlinkAttributes for Neighbor message failed: %!STATUS!", status);
        return status;
    }
    const rtattr *destination = table[NDA_DST];
    const rtattr *link = table[NDA_LLADDR];
    const ULONG addressLength = header.ndm_family == AF_INET ? 4 : 16;
    if (destination == nullptr || link == nullptr || RTA_PAYLOAD(destination) != addressLength ||
        RTA_PAYLOAD(link) != 6) {
        return STATUS_SUCCESS;
    }
    NeighborEntry entry;
    entry.InterfaceIndex = static_cast<ULONG>(header.ndm_ifindex);
    entry.AddressLength = addressLength;
    memcpy(entry.Address, RTA_DATA(destination), addressLength);
    memcpy(entry.HardwareAddress, RTA_DATA(link), 6);
    entry.Router = (header.ndm_flags & NTF_ROUTER) != 0 ? 1 : 0;
    dump->Set->push_back(entry);
    return dump->Set->size() >= dump->Limit ? STATUS_ALREADY_COMPLETE : STATUS_SUCCESS;
}

void ForgetNeighbors(void *context) { static_cast<NeighborDump *>(context)->Set->clear(); }

struct GatewayDump {
    std::vector<GatewayEntry> *Set;
};

NTSTATUS OnGatewayRoute(void *context, const nlmsghdr *message, USHORT type, ULONG length)
{
    auto *dump = static_cast<GatewayDump *>(context);
    if (type != RTM_NEWROUTE || length < NLMSG_LENGTH(sizeof(rtmsg))) {
        return STATUS_INVALID_PARAMETER;
    }
    rtmsg header;
    memcpy(&header, NLMSG_DATA(message), sizeof(header));
    if ((header.rtm_family != AF_INET && header.rtm_family != AF_INET6) || header.rtm_type != RTN_UNICAST) {
        return STATUS_SUCCESS;
    }
    const rtattr *table[RTA_MAX + 1];
    const NTSTATUS status = MessageAttributes(message, length, sizeof(rtmsg), table, RTA_MAX);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Call to GetRtnetlinkAttributes for route message failed: %!STATUS!", status);
        return status;
    }
    const ULONG addressLength = header.rtm_family == AF_INET ? 4 : 16;
    const rtattr *oif = table[RTA_OIF];
    const rtattr *gateway = table[RTA_GATEWAY];
    if (oif == nullptr || gateway == nullptr || RTA_PAYLOAD(oif) != 4 || RTA_PAYLOAD(gateway) != addressLength) {
        return STATUS_SUCCESS;
    }
    GatewayEntry entry;
    memcpy(&entry.InterfaceIndex, RTA_DATA(oif), 4);
    entry.AddressLength = addressLength;
    memcpy(entry.Address, RTA_DATA(gateway), addressLength);
    dump->Set->push_back(entry);
    return STATUS_SUCCESS;
}

void ForgetGateways(void *context) { static_cast<GatewayDump *>(context)->Set->clear(); }

// The default route of the main table through one interface.
struct DefaultGatewayLookup {
    ULONG InterfaceIndex;
    UCHAR Family;
    bool Found = false;
    GatewayEntry Gateway;
};

NTSTATUS OnDefaultRoute(void *context, const nlmsghdr *message, USHORT type, ULONG length)
{
    auto *lookup = static_cast<DefaultGatewayLookup *>(context);
    if (type != RTM_NEWROUTE || length < NLMSG_LENGTH(sizeof(rtmsg))) {
        return STATUS_SUCCESS;
    }
    rtmsg header;
    memcpy(&header, NLMSG_DATA(message), sizeof(header));
    if (header.rtm_family != lookup->Family || header.rtm_dst_len != 0) {
        return STATUS_SUCCESS;
    }
    const rtattr *table[RTA_MAX + 1];
    if (!NT_SUCCESS(MessageAttributes(message, length, sizeof(rtmsg), table, RTA_MAX))) {
        return STATUS_SUCCESS;
    }
    ULONG routeTable = header.rtm_table;
    if (table[RTA_TABLE] != nullptr && RTA_PAYLOAD(table[RTA_TABLE]) == 4) {
        memcpy(&routeTable, RTA_DATA(table[RTA_TABLE]), 4);
    }
    const ULONG addressLength = header.rtm_family == AF_INET ? 4 : 16;
    const rtattr *oif = table[RTA_OIF];
    const rtattr *gateway = table[RTA_GATEWAY];
    if (routeTable != kMainTable || table[RTA_DST] != nullptr || gateway == nullptr || oif == nullptr ||
        RTA_PAYLOAD(oif) != 4 || RTA_PAYLOAD(gateway) != addressLength) {
        return STATUS_SUCCESS;
    }
    ULONG index = 0;
    memcpy(&index, RTA_DATA(oif), 4);
    if (index != lookup->InterfaceIndex) {
        return STATUS_SUCCESS;
    }
    lookup->Found = true;
    lookup->Gateway.InterfaceIndex = index;
    lookup->Gateway.AddressLength = addressLength;
    memcpy(lookup->Gateway.Address, RTA_DATA(gateway), addressLength);
    return STATUS_ALREADY_COMPLETE;
}

struct LinkKindLookup {
    ULONG InterfaceIndex;
    char Kind[kKindCharacters + 1] = "unknown";
};

NTSTATUS OnLink(void *context, const nlmsghdr *message, USHORT type, ULONG length)
{
    auto *lookup = static_cast<LinkKindLookup *>(context);
    if (type != RTM_NEWLINK || length < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        return STATUS_SUCCESS;
    }
    ifinfomsg header;
    memcpy(&header, NLMSG_DATA(message), sizeof(header));
    if (static_cast<ULONG>(header.ifi_index) != lookup->InterfaceIndex) {
        return STATUS_SUCCESS;
    }
    const rtattr *table[IFLA_MAX + 1];
    if (NT_SUCCESS(MessageAttributes(message, length, sizeof(ifinfomsg), table, IFLA_MAX)) &&
        table[IFLA_LINKINFO] != nullptr) {
        const rtattr *info[IFLA_INFO_MAX + 1];
        memset(info, 0, sizeof(info));
        if (NT_SUCCESS(GetRtnetlinkAttributes(info, IFLA_INFO_MAX,
                                              static_cast<const rtattr *>(RTA_DATA(table[IFLA_LINKINFO])),
                                              static_cast<int>(RTA_PAYLOAD(table[IFLA_LINKINFO])))) &&
            info[IFLA_INFO_KIND] != nullptr) {
            const auto *kind = static_cast<const char *>(RTA_DATA(info[IFLA_INFO_KIND]));
            const size_t available = RTA_PAYLOAD(info[IFLA_INFO_KIND]);
            size_t count = 0;
            while (count < available && count < kKindCharacters && kind[count] != '\0') {
                lookup->Kind[count] = kind[count];
                ++count;
            }
            lookup->Kind[count] = '\0';
        }
    }
    return STATUS_ALREADY_COMPLETE;
}

} // namespace

bool operator<(const NeighborEntry &left, const NeighborEntry &right)
{
    if (left.InterfaceIndex != right.InterfaceIndex) {
        return left.InterfaceIndex < right.InterfaceIndex;
    }
    if (left.AddressLength != right.AddressLength) {
        return left.AddressLength < right.AddressLength;
    }
    if (const int byAddress = memcmp(left.Address, right.Address, sizeof(left.Address)); byAddress != 0) {
        return byAddress < 0;
    }
    if (const int byHardware = memcmp(left.HardwareAddress, right.HardwareAddress, 6); byHardware != 0) {
        return byHardware < 0;
    }
    return left.Router < right.Router;
}

bool operator<(const GatewayEntry &left, const GatewayEntry &right)
{
    if (left.InterfaceIndex != right.InterfaceIndex) {
        return left.InterfaceIndex < right.InterfaceIndex;
    }
    if (left.AddressLength != right.AddressLength) {
        return left.AddressLength < right.AddressLength;
    }
    return memcmp(left.Address, right.Address, sizeof(left.Address)) < 0;
}

NTSTATUS ReadNeighbors(RtnetlinkRequester &requester, UCHAR family, ULONG limit, std::vector<NeighborEntry> *set)
{
    NeighborDump dump{family, limit, set};
    const NTSTATUS status =
        requester.Run(RtnetlinkRequest(RTM_GETNEIGH, family), OnNeighborMessage, &dump, ForgetNeighbors);
    std::sort(set->begin(), set->end());
    set->erase(std::unique(set->begin(), set->end(),
                           [](const NeighborEntry &a, const NeighborEntry &b) { return !(a < b) && !(b < a); }),
               set->end());
    return status;
}

NTSTATUS FormatNeighborEntry(UCHAR family, const NeighborEntry &entry, bool gateway, char *text, size_t size)
{
    char address[INET6_ADDRSTRLEN];
    if (inet_ntop(family, entry.Address, address, sizeof(address)) == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IP conversion failed for family %u", static_cast<unsigned>(family));
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR *mac = entry.HardwareAddress;
    const int written = snprintf(text, size, "%02X-%02X-%02X-%02X-%02X-%02X|%s|%s|", mac[0], mac[1], mac[2], mac[3],
                                 mac[4], mac[5], address, gateway ? "1" : "0");
    return written > 0 && static_cast<size_t>(written) < size ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
}

// ---- The actor ------------------------------------------------------------------

void NetworkAwarenessActor::SetRundownGateForTest(int eventFd) { g_RundownGate.store(eventFd); }

NetworkAwarenessActor::~NetworkAwarenessActor()
{
    if (m_WorkQueue != nullptr) {
        m_WorkQueue->ReleaseWorkItem(this);
        m_WorkQueue->Release();
    }
    m_AddressClient.Close();
    m_NeighborClient.Close();
    if (m_IoctlSocket >= 0) {
        close(m_IoctlSocket);
    }
}

NTSTATUS NetworkAwarenessActor::Initialize()
{
    NTSTATUS status = m_AddressClient.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize RtnetlinkClient: %!STATUS!", status);
    } else {
        m_AddressClientReady.store(true);
    }
    m_IoctlSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = true;
    if (m_IoctlSocket < 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to open ioctl socket: %!ERRNO!", errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize IpAddressReporter: %!STATUS!", STATUS_UNSUCCESSFUL);
        ok = false;
    }
    status = m_NeighborClient.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize RtnetlinkClient: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize NeighborReporter: %!STATUS!", STATUS_UNSUCCESSFUL);
        ok = false;
    } else {
        m_NeighborReporterReady.store(true);
    }
    status = ComponentContextOps.CreateInstance(GetContext(), CLID_WorkQueuePassive, IID_IWorkQueue,
                                                reinterpret_cast<void **>(&m_WorkQueue));
    if (!NT_SUCCESS(status) || m_WorkQueue == nullptr) {
        m_WorkQueue = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance(CLID_WorkQueuePassive) failed: %!STATUS!", status);
        ok = false;
    }
    m_Initialized.store(ok);
    return STATUS_SUCCESS;
}

NTSTATUS NetworkAwarenessActor::QueueRundown(void (*routine)(void *))
{
    // The destructor withdraws the items of this group and waits for a run.
    return m_WorkQueue->CreateAndActivateWorkItem(routine, ItemDone, this, this, 0);
}

void NetworkAwarenessActor::ItemDone(void *) {}

void NetworkAwarenessActor::AddressRundownItem(void *context)
{
    auto *actor = static_cast<NetworkAwarenessActor *>(context);
    if (actor->m_AddressRundownRunning.exchange(true)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Local interface address rundown already in progress");
        return;
    }
    WaitForGate();
    const NTSTATUS status = actor->RunAddressRundown();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to obtain local interface address information: %!STATUS!", status);
    }
    actor->m_AddressRundownRunning.store(false);
}

void NetworkAwarenessActor::NeighborRundownItem(void *context)
{
    auto *actor = static_cast<NetworkAwarenessActor *>(context);
    if (actor->m_NeighborRundownRunning.exchange(true)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Neighbor information rundown already in progress");
        return;
    }
    WaitForGate();
    const NTSTATUS status = actor->RunNeighborRundown();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to obtain neighbor information: %!STATUS!", status);
    }
    actor->m_NeighborRundownRunning.store(false);
}

void NetworkAwarenessActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie)
{
    if (!m_Initialized.load()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "NetworkAwarenessActor was not successfully initialized");
        return;
    }
    const USHORT type = static_cast<USHORT>(event->GetEventId() & kEventTypeMask);
    if (type == (EVENT_NETWORK_IP_CHANGE & kEventTypeMask)) {
        const auto *change = static_cast<const ULONG *>(event->GetFieldData(FIELD_IP_CHANGE));
        const auto *family = static_cast<const USHORT *>(event->GetFieldData(FIELD_SOCKET_FAMILY));
        const auto *address = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_IP_CHANGE_ADDRESS));
        const auto *index = static_cast<const ULONG *>(event->GetFieldData(FIELD_INTERFACE_INDEX));
        const auto *prefix = static_cast<const UCHAR *>(event->GetFieldData(FIELD_PREFIX_LENGTH));
        NTSTATUS status = STATUS_INVALID_PARAMETER;
        if (change != nullptr && family != nullptr && address != nullptr && index != nullptr && prefix != nullptr &&
            address->Data != nullptr && address->Size == (*family == AF_INET ? 4u : 16u)) {
            status = ProcessAddress(AWARENESS_OPERATION_CHANGE, dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr,
                                    *change, static_cast<UCHAR>(*family), *index, address->Data, *prefix);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process NetworkIpChange event: %!STATUS!", status);
        }
        return;
    }
    if (type == (EVENT_NETWORK_AWARENESS_RUNDOWN_INTERNAL & kEventTypeMask)) {
        const auto *addresses = static_cast<const UCHAR *>(event->GetFieldData(FIELD_RUNDOWN_ADDRESSES));
        const auto *neighbors = static_cast<const UCHAR *>(event->GetFieldData(FIELD_RUNDOWN_NEIGHBORS));
        NTSTATUS result = STATUS_SUCCESS;
        if (addresses != nullptr && *addresses != 0) {
            const NTSTATUS status = QueueRundown(AddressRundownItem);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to perform IP address rundown: %!STATUS!", status);
                result = STATUS_UNSUCCESSFUL;
            }
        }
        if (neighbors != nullptr && *neighbors != 0 && cookie == 1) {
            const NTSTATUS status = QueueRundown(NeighborRundownItem);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to perform network neighbors rundown: %!STATUS!", status);
                result = STATUS_UNSUCCESSFUL;
            }
        }
        if (!NT_SUCCESS(result)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process NetworkAwarenessRundownInternal event: %!STATUS!", result);
        }
        return;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Received unexpected event type %i", static_cast<int>(type));
}

NTSTATUS NetworkAwarenessActor::ProcessAddress(ULONG operation, IEventBus *bus, ULONG kind, UCHAR family,
                                               ULONG interfaceIndex, const UCHAR *address, UCHAR prefixLength)
{
    if ((operation != AWARENESS_OPERATION_RUNDOWN && operation != AWARENESS_OPERATION_CHANGE) ||
        (kind != kKindAdded && kind != kKindRemoved) || (family != AF_INET && family != AF_INET6) ||
        interfaceIndex == 0 || address == nullptr || bus == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_IoctlSocket < 0) {
        return STATUS_UNSUCCESSFUL;
    }
    ifreq request{};
    request.ifr_ifindex = static_cast<int>(interfaceIndex);
    if (ioctl(m_IoctlSocket, SIOCGIFNAME, &request) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get interface %u name: %!ERRNO!", interfaceIndex, errno);
        return STATUS_UNSUCCESSFUL;
    }
    char name[IFNAMSIZ + 1] = {};
    memcpy(name, request.ifr_name, IFNAMSIZ);
    if (ioctl(m_IoctlSocket, SIOCGIFHWADDR, &request) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get interface %u hardware address: %!ERRNO!", interfaceIndex, errno);
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG hardwareType = request.ifr_hwaddr.sa_family;
    if (hardwareType == ARPHRD_LOOPBACK) {
        return STATUS_SUCCESS;
    }
    if (hardwareType != ARPHRD_ETHER) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Skipping hardware device type %d != ARPHRD_ETHER",
                 static_cast<int>(hardwareType));
        return STATUS_SUCCESS;
    }
    UCHAR hardwareAddress[6];
    memcpy(hardwareAddress, request.ifr_hwaddr.sa_data, sizeof(hardwareAddress));
    if (kind == kKindRemoved) {
        return ThrowLocalIpAddressRemoved(bus, operation, family, interfaceIndex, address);
    }
    return ThrowLocalIpAddress(bus, operation, family, interfaceIndex, address, prefixLength, hardwareType,
                               hardwareAddress, name);
}

NTSTATUS NetworkAwarenessActor::ThrowLocalIpAddress(IEventBus *bus, ULONG operation, UCHAR family, ULONG interfaceIndex,
                                                    const UCHAR *address, UCHAR prefixLength, ULONG hardwareType,
                                                    const UCHAR *hardwareAddress, const char *name)
{
    // The context: neighbours (for the gateway's hardware address), the
    // default gateway through this interface and the link kind.
    std::vector<NeighborEntry> neighbors;
    NTSTATUS status = ReadNeighbors(m_AddressClient, family, NEIGHBOR_TABLE_LIMIT, &neighbors);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process all local interface neighbor messages: %!STATUS!", status);
    }
    DefaultGatewayLookup gateway{interfaceIndex, family};
    LinkKindLookup link{interfaceIndex};
    if (m_AddressClientReady.load()) {
        status = m_AddressClient.Run(RtnetlinkRequest(RTM_GETROUTE, family), OnDefaultRoute, &gateway);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process all local interface gateway addresses: %!STATUS!", status);
        }
        if (gateway.Found) {
            for (const NeighborEntry &neighbor : neighbors) {
                if (neighbor.InterfaceIndex == interfaceIndex &&
                    neighbor.AddressLength == gateway.Gateway.AddressLength &&
                    memcmp(neighbor.Address, gateway.Gateway.Address, neighbor.AddressLength) == 0) {
                    memcpy(gateway.Gateway.HardwareAddress, neighbor.HardwareAddress, 6);
                    break;
                }
            }
        }
        status = m_AddressClient.Run(RtnetlinkRequest(RTM_GETLINK, AF_UNSPEC), OnLink, &link);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process all local interface link: %!STATUS!", status);
        }
    }

    const ULONG64 now = WallClock100ns();
    const bool prefixValid = prefixLength <= (family == AF_INET ? 32 : 128);
    if (!prefixValid) {
        QV_TRACE(TRACE_LEVEL_WARNING,
                 family == AF_INET ? "Invalid PrefixLength of %u for IPv4 address"
                                   : "Invalid PrefixLength of %u for IPv6 address",
                 static_cast<unsigned>(prefixLength));
    }
    IPopulateEvent *populate = nullptr;
    status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status) || populate == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
        return status;
    }
    const ULONG eventId = family == AF_INET ? EVENT_LOCAL_IP_ADDRESS_IP4 : EVENT_LOCAL_IP_ADDRESS_IP6;
    status = populate->InitializeEvent(eventId, bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set event type: %!STATUS!", status);
        populate->Release();
        return status;
    }
    ULONG address4 = 0;
    SIZED_BUFFER address6{16, const_cast<PUCHAR>(address)};
    if (family == AF_INET) {
        memcpy(&address4, address, 4);
        address4 = ntohl(address4);
    }
    WCHAR nameText[IFNAMSIZ];
    UNICODE_STRING nameString{};
    Widen(name, nameText, IFNAMSIZ, &nameString);
    WCHAR kindText[kKindCharacters + 1];
    UNICODE_STRING kindString{};
    Widen(link.Kind, kindText, kKindCharacters, &kindString);
    SIZED_BUFFER hardware{6, const_cast<PUCHAR>(hardwareAddress)};
    status = populate->SetFieldData(FIELD_INTERFACE_INDEX, &interfaceIndex);
    if (NT_SUCCESS(status)) {
        status = populate->SetFieldData(FIELD_AWARENESS_OPERATION, &operation);
    }
    if (NT_SUCCESS(status)) {
        status = family == AF_INET ? populate->SetFieldData(FIELD_NET_LOCAL_ADDRESS_IP4, &address4)
                                   : populate->SetFieldData(FIELD_NET_LOCAL_ADDRESS_IP6, &address6);
    }
    if (NT_SUCCESS(status)) {
        status = populate->SetFieldData(FIELD_HARDWARE_TYPE, &hardwareType);
    }
    if (NT_SUCCESS(status)) {
        status = populate->SetFieldData(FIELD_INTERFACE_PHYSICAL_ADDRESS, &hardware);
    }
    if (NT_SUCCESS(status)) {
        status = populate->SetFieldData(FIELD_INTERFACE_MAC_ADDRESS, &hardware);
    }
    if (NT_SUCCESS(status)) {
        status = populate->SetFieldData(FIELD_INTERFACE_NAME, &nameString);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set event fields: %!STATUS! address family: %d", status,
                 static_cast<int>(family));
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set event fields: %!STATUS!", status);
        populate->Release();
        return status;
    }
    // The optional parts are left out on failure; the event still goes.
    if (NTSTATUS optional = populate->SetFieldData(FIELD_INTERFACE_KIND, &kindString); !NT_SUCCESS(optional)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set interface kind field for LocalIpAddress event: %!STATUS!", optional);
    }
    if (gateway.Found) {
        ULONG gateway4 = 0;
        SIZED_BUFFER gateway6{16, gateway.Gateway.Address};
        NTSTATUS optional;
        if (family == AF_INET) {
            memcpy(&gateway4, gateway.Gateway.Address, 4);
            gateway4 = ntohl(gateway4);
            optional = populate->SetFieldData(FIELD_GATEWAY_ADDRESS_IP4, &gateway4);
            if (!NT_SUCCESS(optional)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set ipv4 gateway field for LocalIpAddress event: %!STATUS!",
                         optional);
            }
        } else {
            optional = populate->SetFieldData(FIELD_GATEWAY_ADDRESS_IP6, &gateway6);
            if (!NT_SUCCESS(optional)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set ipv6 gateway field for LocalIpAddress event: %!STATUS!",
                         optional);
            }
        }
        static const UCHAR zero[6] = {};
        if (memcmp(gateway.Gateway.HardwareAddress, zero, 6) != 0) {
            SIZED_BUFFER gatewayHardware{6, gateway.Gateway.HardwareAddress};
            optional = populate->SetFieldData(FIELD_GATEWAY_PHYSICAL_ADDRESS, &gatewayHardware);
            if (!NT_SUCCESS(optional)) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "Couldn't set gateway physical address field for LocalIpAddress event: %!STATUS!", optional);
            }
        }
    }
    status = populate->SetFieldData(FIELD_ADDRESS_TIME, &now);
    if (NT_SUCCESS(status) && prefixValid) {
        status = populate->SetFieldData(FIELD_PREFIX_LENGTH, &prefixLength);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set event fields: %!STATUS!", status);
        populate->Release();
        return status;
    }
    IEvent *event = nullptr;
    status = populate->CompleteEvent(&event, 0);
    populate->Release();
    if (!NT_SUCCESS(status) || event == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't complete event: %!STATUS!", status);
        return status;
    }
    ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
    return STATUS_SUCCESS;
}

NTSTATUS NetworkAwarenessActor::ThrowLocalIpAddressRemoved(IEventBus *bus, ULONG operation, UCHAR family,
                                                           ULONG interfaceIndex, const UCHAR *address)
{
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status) || populate == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
        return status;
    }
    ULONG address4 = 0;
    SIZED_BUFFER address6{16, const_cast<PUCHAR>(address)};
    if (family == AF_INET) {
        memcpy(&address4, address, 4);
        address4 = ntohl(address4);
    }
    const ULONG eventId = family == AF_INET ? EVENT_LOCAL_IP_ADDRESS_REMOVED_IP4 : EVENT_LOCAL_IP_ADDRESS_REMOVED_IP6;
    IEvent *event = nullptr;
    status = family == AF_INET ? populate->FastPopulate(eventId, bus, &event, ULONG{FIELD_INTERFACE_INDEX},
                                                        &interfaceIndex, ULONG{FIELD_AWARENESS_OPERATION}, &operation,
                                                        ULONG{FIELD_NET_LOCAL_ADDRESS_IP4}, &address4, ULONG{0})
                               : populate->FastPopulate(eventId, bus, &event, ULONG{FIELD_INTERFACE_INDEX},
                                                        &interfaceIndex, ULONG{FIELD_AWARENESS_OPERATION}, &operation,
                                                        ULONG{FIELD_NET_LOCAL_ADDRESS_IP6}, &address6, ULONG{0});
    populate->Release();
    if (!NT_SUCCESS(status) || event == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't complete event: %!STATUS!", status);
        return status;
    }
    ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
    return STATUS_SUCCESS;
}

namespace {

struct AddressRundown {
    NetworkAwarenessActor *Actor;
    IEventBus *Bus;
};

NTSTATUS OnRundownAddress(void *context, const nlmsghdr *message, USHORT type, ULONG length)
{
    auto *rundown = static_cast<AddressRundown *>(context);
    if (type != RTM_NEWADDR || length < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        return STATUS_SUCCESS;
    }
    ifaddrmsg header;
    memcpy(&header, NLMSG_DATA(message), sizeof(header));
    if (header.ifa_family != AF_INET && header.ifa_family != AF_INET6) {
        return STATUS_SUCCESS;
    }
    UCHAR address[16];
    ULONG addressLength = 0;
    UCHAR family = 0;
    ULONG index = 0;
    UCHAR prefix = 0;
    BOOLEAN unusable = FALSE;
    NTSTATUS status =
        ParseAddressMessage(message, sizeof(address), address, &addressLength, &family, &index, &prefix, &unusable);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Call to GetInterfaceAddressInfo() failed: %!STATUS!", status);
        return STATUS_UNSUCCESSFUL;
    }
    if (unusable) {
        return STATUS_SUCCESS;
    }
    status = rundown->Actor->ProcessAddress(AWARENESS_OPERATION_RUNDOWN, rundown->Bus, kKindAdded, family, index,
                                            address, prefix);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Call to ThrowLocalIpAddressEvent() failed: %!STATUS!", status);
        return status;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS NetworkAwarenessActor::RunAddressRundown()
{
    IEventBus *bus = nullptr;
    NTSTATUS status =
        ComponentContextOps.GetActiveEventBus(GetContext(), IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (!NT_SUCCESS(status) || bus == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_EVENT_BUS_NOT_ACTIVE : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "GetActiveEventBus failed: %!STATUS!", status);
        return status;
    }
    // The addresses are collected first: the per-address lookups run dumps
    // of their own on the same client.
    std::vector<std::vector<UCHAR>> messages;
    struct Collect {
        std::vector<std::vector<UCHAR>> *Messages;
    } collect{&messages};
    status = m_AddressClient.Run(
        RtnetlinkRequest(RTM_GETADDR, AF_UNSPEC),
        [](void *context, const nlmsghdr *message, USHORT, ULONG length) -> NTSTATUS {
            auto *bytes = reinterpret_cast<const UCHAR *>(message);
            static_cast<Collect *>(context)->Messages->emplace_back(bytes, bytes + length);
            return STATUS_SUCCESS;
        },
        &collect, [](void *context) { static_cast<Collect *>(context)->Messages->clear(); });
    if (NT_SUCCESS(status)) {
        AddressRundown rundown{this, bus};
        for (std::vector<UCHAR> &bytes : messages) {
            // Aligned copies for the parser.
            std::vector<nlmsghdr> aligned((bytes.size() + sizeof(nlmsghdr) - 1) / sizeof(nlmsghdr));
            memcpy(aligned.data(), bytes.data(), bytes.size());
            status = OnRundownAddress(&rundown, aligned.data(), aligned.data()->nlmsg_type,
                                      static_cast<ULONG>(bytes.size()));
            if (!NT_SUCCESS(status)) {
                break;
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process all local interface addresses: %!STATUS!", status);
    }
    bus->Release();
    return status;
}

NTSTATUS NetworkAwarenessActor::RunNeighborRundown()
{
    if (!m_NeighborReporterReady.load()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "NeighborReporter not initialized");
        return STATUS_REINITIALIZATION_NEEDED;
    }
    for (const UCHAR family : {static_cast<UCHAR>(AF_INET), static_cast<UCHAR>(AF_INET6)}) {
        std::vector<NeighborEntry> neighbors;
        NTSTATUS status = ReadNeighbors(m_NeighborClient, family, NEIGHBOR_TABLE_LIMIT, &neighbors);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process all neighbor messages for address family %u, %!STATUS!",
                     static_cast<unsigned>(family), status);
            return status;
        }
        if (neighbors.empty()) {
            continue;
        }
        std::vector<GatewayEntry> gateways;
        GatewayDump dump{&gateways};
        status = m_NeighborClient.Run(RtnetlinkRequest(RTM_GETROUTE, family), OnGatewayRoute, &dump, ForgetGateways);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process all route messages for address family %u, %!STATUS!",
                     static_cast<unsigned>(family), status);
            return status;
        }
        std::sort(gateways.begin(), gateways.end());
        status = ThrowNeighborEvents(family, neighbors, gateways);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw events for address family %u, %!STATUS!",
                     static_cast<unsigned>(family), status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS NetworkAwarenessActor::ThrowNeighborEvents(UCHAR family, const std::vector<NeighborEntry> &neighbors,
                                                    const std::vector<GatewayEntry> &gateways)
{
    IEventBus *bus = nullptr;
    NTSTATUS status =
        ComponentContextOps.GetActiveEventBus(GetContext(), IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (!NT_SUCCESS(status) || bus == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG maximum = family == AF_INET ? NEIGHBOR_EVENT_ENTRIES_IP4 : NEIGHBOR_EVENT_ENTRIES_IP6;
    const ULONG eventId = family == AF_INET ? EVENT_NEIGHBOR_INFORMATION_IP4 : EVENT_NEIGHBOR_INFORMATION_IP6;
    std::vector<WCHAR> text(NEIGHBOR_TEXT_BYTES / sizeof(WCHAR));
    size_t used = 0;
    ULONG count = 0;
    status = STATUS_SUCCESS;
    for (size_t i = 0; i < neighbors.size(); ++i) {
        const NeighborEntry &entry = neighbors[i];
        GatewayEntry key;
        key.InterfaceIndex = entry.InterfaceIndex;
        key.AddressLength = entry.AddressLength;
        memcpy(key.Address, entry.Address, sizeof(key.Address));
        const bool gateway = std::binary_search(gateways.begin(), gateways.end(), key);
        char line[134];
        if (NT_SUCCESS(FormatNeighborEntry(family, entry, gateway, line, family == AF_INET ? 74 : sizeof(line)))) {
            const size_t length = strlen(line);
            if (used + length > text.size()) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "RtlAppendUnicodeStringToString() failed to append substring to output string (%!STATUS!)",
                         STATUS_BUFFER_TOO_SMALL);
                status = STATUS_BUFFER_TOO_SMALL;
                break;
            }
            for (size_t c = 0; c < length; ++c) {
                text[used + c] = static_cast<WCHAR>(line[c]);
            }
            used += length;
            ++count;
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "CreateNeighborEntryString() failed (%!STATUS!)", STATUS_UNSUCCESSFUL);
        }
        const bool last = i + 1 == neighbors.size();
        if (count != 0 && (last || count == maximum || neighbors[i + 1].InterfaceIndex != entry.InterfaceIndex)) {
            UNICODE_STRING list{static_cast<USHORT>(used * sizeof(WCHAR)), static_cast<USHORT>(used * sizeof(WCHAR)),
                                text.data()};
            IPopulateEvent *populate = nullptr;
            status = CreateEventPopulator(bus->GetContext(), &populate);
            if (!NT_SUCCESS(status) || populate == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance(PopulateEvent) failed (%!STATUS!)", status);
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            ULONG index = entry.InterfaceIndex;
            IEvent *event = nullptr;
            status = populate->FastPopulate(eventId, bus, &event, ULONG{FIELD_INTERFACE_INDEX}, &index,
                                            ULONG{FIELD_NEIGHBOR_LIST}, &list, ULONG{0});
            populate->Release();
            if (!NT_SUCCESS(status) || event == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate event (%!STATUS!)", status);
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
            used = 0;
            count = 0;
        }
    }
    bus->Release();
    return status;
}

NTSTATUS CreateNetworkAwarenessActorInstance(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) NetworkAwarenessActor(context);
    if (actor == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate actor.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = actor->Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to Initialize: %!STATUS!", status);
        actor->Release();
        return status;
    }
    *object = static_cast<IObject *>(static_cast<IEventReceiver *>(actor));
    return STATUS_SUCCESS;
}
