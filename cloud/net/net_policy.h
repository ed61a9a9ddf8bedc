#pragma once
// What the sockets ask of the network policy component: letting the sensor's
// own DNS lookups and local TCP ports through containment and the host
// firewall while a connection lives.

#include "core/object.h"

inline constexpr ULONG CLID_NetPolicyManager = 0x417;
inline constexpr ULONG IID_INetPolicyManager = 23000;

// An allowance handle; 1 stands for "nothing to release" (not contained).
using NET_ALLOWANCE_HANDLE = ULONG_PTR;

class INetPolicyManager : public virtual IObject {
public:
    virtual bool IsContained() = 0;
    virtual NTSTATUS AllowDnsInContainment(NET_ALLOWANCE_HANDLE *handle) = 0;
    virtual NTSTATUS AllowLocalPortInContainment(USHORT localPort, USHORT family, NET_ALLOWANCE_HANDLE *handle) = 0;
    virtual NTSTATUS ReleaseAllowance(NET_ALLOWANCE_HANDLE handle) = 0;
    virtual NTSTATUS AllowLocalDnsInHbfw() = 0;
    virtual NTSTATUS RevertLocalDnsInHbfw() = 0;
    virtual NTSTATUS AllowLocalPortInHbfw(USHORT localPort, USHORT family) = 0;
    virtual NTSTATUS RevertLocalPortInHbfw(USHORT localPort, USHORT family) = 0;

protected:
    ~INetPolicyManager() = default;
};

// A transient reference to the policy component of the active configuration.
// 0xC0000001 (silently) while no bus is active; 0xC00002B9 (silently) when the
// configuration has no such component.
NTSTATUS GetNpm(INetPolicyManager **npm);
