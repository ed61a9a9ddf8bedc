#pragma once
// NetworkPolicyManager: the one owner of containment policy. It carries out
// the cloud's contain and uncontain requests with the containment base rules
// and the IP whitelist (channel 12), and opens narrow allowances for the
// sensor's own traffic, all as rule containers committed through the NFI.
// The host-firewall calls go through the NFI to the firewall manager; while
// none exists they are skipped.

#include "cloud/net/net_policy.h"
#include "core/content_channels.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "core/uid_state.h"
#include "network/containment/ip_whitelist.h"
#include "network/firewall/hbfw_policy.h"
#include "runtime/sync/locks.h"

inline constexpr ULONG CLID_NetworkPolicyManager = CLID_NetPolicyManager; // 0x417
inline constexpr ULONG IID_INetworkPolicyManager = IID_INetPolicyManager; // 23000
inline constexpr ULONG QV_TAG_NETWORK_POLICY = 913;

// Replies to the contain (657) and uncontain (658) requests carry the
// request id, the time and the status.
class NetworkPolicyManager final : public Actor,
                                   public INetPolicyManager,
                                   public IChannelNotificationSink,
                                   public IInterfaceReceiver,
                                   public EventSource {
public:
    explicit NetworkPolicyManager(ComponentContext *context);
    ~NetworkPolicyManager() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS RegisterChannelNotifications();
    // Creates the NFI once and re-contains a host found contained. A rule
    // store found damaged keeps the NFI, contains the host and is reported.
    NTSTATUS EnsureNfiReady();
    // Start tries the NFI (and so re-containment) once; its failure is only
    // logged, every later operation tries again.
    NTSTATUS OnStart() override;
    NTSTATUS OnStop() override;

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    NTSTATUS Contain();
    NTSTATUS Uncontain();

    // Allowances and local host-firewall rules (allowances.cpp).
    bool IsContained() override;
    NTSTATUS AllowDns(NET_ALLOWANCE_HANDLE *token);
    NTSTATUS AllowLocalTcpPort(USHORT port, USHORT family, NET_ALLOWANCE_HANDLE *token);
    NTSTATUS AllowRemoteTcpPort(USHORT port, USHORT family, NET_ALLOWANCE_HANDLE *token);
    NTSTATUS ReleaseAllowance(NET_ALLOWANCE_HANDLE token) override;
    NTSTATUS AddLocalDnsRules();
    NTSTATUS DeleteLocalDnsRules();
    NTSTATUS AddLocalTcpRule(USHORT port, USHORT family);
    NTSTATUS DeleteLocalTcpRule(USHORT port, USHORT family);

    // The cloud link's names for the same operations.
    NTSTATUS AllowDnsInContainment(NET_ALLOWANCE_HANDLE *handle) override { return AllowDns(handle); }
    NTSTATUS AllowLocalPortInContainment(USHORT port, USHORT family, NET_ALLOWANCE_HANDLE *handle) override
    {
        return AllowLocalTcpPort(port, family, handle);
    }
    NTSTATUS AllowLocalDnsInHbfw() override { return AddLocalDnsRules(); }
    NTSTATUS RevertLocalDnsInHbfw() override { return DeleteLocalDnsRules(); }
    NTSTATUS AllowLocalPortInHbfw(USHORT port, USHORT family) override { return AddLocalTcpRule(port, family); }
    NTSTATUS RevertLocalPortInHbfw(USHORT port, USHORT family) override { return DeleteLocalTcpRule(port, family); }

    // Channel 12 (ip_whitelist.cpp).
    NTSTATUS OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size) override;
    void OnChannelNotification(IEventBus *bus, ULONG channel, ULONG version) override;
    NTSTATUS LoadIpWhitelist(const void *content, size_t size);

    NTSTATUS PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer) override;

    // Channel 161, the disabling tag and link changes (network_policy_hbfw.cpp).
    NTSTATUS ApplyHbfwRules();
    NTSTATUS OnHbfwChannelData(const void *content, ULONG64 size);
    void OnHbfwChannelNotification();
    void OnTagsChanged(IEvent *event);
    void OnInterfaceStatus(IEvent *event);

    // The name servers the DNS allowance is narrowed to come from this file.
    static void SetResolvConfPathForTest(const char *path);

private:
    bool IsNfiReady();
    NTSTATUS ContainLocked();
    NTSTATUS ApplyWhitelistLocked();
    NTSTATUS CommitAllowance(RuleContainer *container, NET_ALLOWANCE_HANDLE *token);
    // A TCP port on the local (true) or remote side, allowed while contained.
    NTSTATUS AllowTcpPort(USHORT port, USHORT family, bool local, NET_ALLOWANCE_HANDLE *token);
    NTSTATUS SetLocalDnsRules(bool add);
    NTSTATUS SetLocalTcpRule(USHORT port, USHORT family, bool add);
    void SendContainmentReply(IEventBus *bus, IEvent *request, NTSTATUS status);

    RwLock m_NfiLock;
    INfi *m_Nfi = nullptr;
    RwLock m_StateLock;
    RuleContainerSet m_Containers;
    RuleContainer *m_Whitelist = nullptr;
    UCHAR *m_WhitelistCopy = nullptr;
    size_t m_WhitelistSize = 0;
    IChannelNotificationRegistration *m_Registration = nullptr;
    CHANNEL_REGISTRATION *m_WhitelistHandle = nullptr;
    IObject *m_UidState = nullptr;
    std::atomic<LONG> m_Started{0};
    // Host firewall: the firewall manager's support (asked through the NFI),
    // the kept policy and its application.
    bool IsHbfwSupported();
    NTSTATUS ApplyHbfwPolicy();
    HbfwPolicy m_Hbfw;
    CHANNEL_REGISTRATION *m_HbfwHandle = nullptr;
};

// The class-table factory of 0x417: one instance per process.
NTSTATUS CreateNetworkPolicyManagerInstance(ComponentContext *context, IObject **object);
