#pragma once
// SecurityModuleEventSource (class 0x1000401, one per process): the kernel's
// route-netlink notifications as events, from a worker thread of its own.
// A link appearing or changing state (NetworkLinkChanged), a clsact qdisc
// being deleted (ClsactQdiscDeleted), an IPv4 or usable IPv6 address added or
// removed (NetworkIpChange, only while a receiver wants it). Lost
// notifications are answered with one address dump; link state is not
// resynchronised. Once listening it asks for the address rundown
// (NetworkAwarenessRundownInternal), so addresses that predate it are
// reported too.

#include <linux/netlink.h>

#include <atomic>

#include "core/event_components.h"
#include "core/object.h"
#include "runtime/sync/thread.h"

inline constexpr ULONG CLID_SecurityModuleEventSource = 0x1000401;
inline constexpr ULONG QV_TAG_SECURITY_MODULE_SOURCE = 51;
// RTMGRP_LINK | RTMGRP_TC | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR.
inline constexpr ULONG SECURITY_MODULE_NETLINK_GROUPS = 0x119;
inline constexpr ULONG SECURITY_MODULE_RECEIVE_BUFFER = 8192;

// Link status of NetworkLinkChanged.
inline constexpr ULONG LINK_STATUS_DOWN = 0;
inline constexpr ULONG LINK_STATUS_UP = 1;
inline constexpr ULONG LINK_STATUS_RUNNING = 2;
// Change of NetworkIpChange.
inline constexpr ULONG IP_CHANGE_ADDED = 1;
inline constexpr ULONG IP_CHANGE_REMOVED = 2;

// What the message walk hands on; the source throws events, tests and the
// fuzzer record or drop them.
class IRouteNetlinkEventSink {
public:
    virtual NTSTATUS OnNewLink(ULONG interfaceIndex, ULONG linkStatus) = 0;
    virtual NTSTATUS OnClsactDeleted(ULONG interfaceIndex) = 0;
    // Address holds 4 or 16 bytes: IFA_LOCAL when present, else IFA_ADDRESS.
    virtual NTSTATUS OnAddress(ULONG change, UCHAR family, const UCHAR *address, ULONG addressLength,
                               ULONG interfaceIndex, UCHAR prefixLength) = 0;

protected:
    ~IRouteNetlinkEventSink() = default;
};

// One message of a notification datagram by type; other types are ignored.
// Available is the number of bytes from Message to the end of the datagram.
NTSTATUS ProcessRtNetlinkMessage(const nlmsghdr *Message, ULONG Available, IRouteNetlinkEventSink *Sink);

struct NetlinkDatagramOutcome {
    bool Done = false;      // the first header was NLMSG_DONE
    ULONG DoneSequence = 0; // its sequence number
    ULONG Failed = 0;       // messages whose handling failed (dropped)
};

// One received datagram: header checks, NLMSG_ERROR and NLMSG_DONE, then
// every message in turn. A malformed datagram gives STATUS_INVALID_PARAMETER
// (leftover bytes of a truncated one STATUS_NETLINK_TRUNCATED).
NTSTATUS ProcessNetlinkMessage(const void *Buffer, ULONG Length, bool Truncated, IRouteNetlinkEventSink *Sink,
                               NetlinkDatagramOutcome *Outcome);

class SecurityModuleEventSource : public ObjectBase,
                                  public EventSource,
                                  public IInterfaceReceiver,
                                  public ISingletonComponent,
                                  private IRouteNetlinkEventSink {
public:
    explicit SecurityModuleEventSource(ComponentContext *context) : ObjectBase(context) {}
    ~SecurityModuleEventSource() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize() { return STATUS_SUCCESS; }
    // Takes only the identity service (class 0x3FD, interface 2000), which is
    // held, not used.
    NTSTATUS PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer) override;
    void OnConfigurationCommitted(ComponentContext *) override {}

    NTSTATUS OnStart() override;
    NTSTATUS OnStop() override;

    // Datagrams and messages dropped as malformed, foreign or failed.
    ULONG64 DroppedMessages() const { return m_Dropped.load(); }
    // Address dumps sent after lost notifications.
    ULONG AddressDumps() const { return m_AddressDumps.load(); }
    bool IsWorkerRunning() const { return m_WorkerRunning.load(); }
    // Tests: the receive buffer the socket asks the kernel for (0 keeps the
    // default), so that an overflow is easy to provoke.
    static void SetReceiveBufferSizeForTest(int bytes);
    // Tests: a worker started later first reads this eventfd once (blocking),
    // so notifications can pile up before it receives; -1 turns it off.
    static void SetStartGateForTest(int eventFd);

private:
    static void WorkerThread(void *context);
    void Work();
    NTSTATUS OnNewLink(ULONG interfaceIndex, ULONG linkStatus) override;
    NTSTATUS OnClsactDeleted(ULONG interfaceIndex) override;
    NTSTATUS OnAddress(ULONG change, UCHAR family, const UCHAR *address, ULONG addressLength, ULONG interfaceIndex,
                       UCHAR prefixLength) override;
    void CloseDescriptors();

    QV_THREAD_MANAGER m_ThreadManager = nullptr;
    QV_THREAD m_Thread{};
    bool m_ThreadStarted = false;
    int m_StopEvent = -1;
    int m_Socket = -1;
    ULONG m_PortId = 0;
    IObject *m_UidState = nullptr;
    class IThrowEvent *m_Thrower = nullptr;
    int m_StartGate = -1;
    std::atomic<bool> m_WorkerRunning{false};
    std::atomic<ULONG64> m_Dropped{0};
    std::atomic<ULONG> m_AddressDumps{0};
};

NTSTATUS CreateSecurityModuleEventSourceInstance(ComponentContext *context, IObject **object);
