#pragma once
// Interface facts for the traffic-control users (containment, host
// firewall): which interfaces are physical, read from sysfs's class/net
// tree, and the record each user embeds.

#include <net/if.h>

#include "runtime/base/ntstatus.h"

inline constexpr char NET_SYSFS_CLASS_NET[] = "/sys/class/net";
inline constexpr ULONG QV_TAG_INTERFACE_LIST = 1652;
// "flags" and "master/ifindex" are read up to this many bytes.
inline constexpr ULONG NET_SYSFS_ATTRIBUTE_MAX = 11;

// The event descriptor (available to interrupt an rtnetlink exchange) and
// the exchanges' time-out.
class BpfNetworkInterface {
public:
    // Negative parts are taken as 0, nanoseconds of a second or more as
    // 999,999,999.
    BpfNetworkInterface(LONG64 TimeoutSeconds, LONG64 TimeoutNanoseconds);
    ~BpfNetworkInterface() = default;
    BpfNetworkInterface(const BpfNetworkInterface &) = delete;
    BpfNetworkInterface &operator=(const BpfNetworkInterface &) = delete;

    NTSTATUS Open();
    // Signals the event once and closes it.
    void Close();

    int EventFd() const { return m_EventFd; }
    LONG64 TimeoutSeconds() const { return m_TimeoutSeconds; }
    LONG64 TimeoutNanoseconds() const { return m_TimeoutNanoseconds; }

private:
    int m_EventFd = -1;
    LONG64 m_TimeoutSeconds = 0;
    LONG64 m_TimeoutNanoseconds = 0;
};

// The class/net tree and the name/index mapping the facts are read with;
// tests give a fixture tree and its own mapping.
class NetSysfs {
public:
    explicit NetSysfs(const char *Root = NET_SYSFS_CLASS_NET) : m_Root(Root) {}
    virtual ~NetSysfs() = default;

    const char *Root() const { return m_Root; }
    // if_nametoindex: 0 with errno set when unknown.
    virtual unsigned NameToIndex(const char *Name) const;
    // if_indextoname into IF_NAMESIZE bytes: false with errno set.
    virtual bool IndexToName(unsigned Index, char *Name) const;

private:
    const char *m_Root;
};

// The machine's own tree.
const NetSysfs &HostNetSysfs();

// A growable list of interface indexes (capacity doubling from 1).
class InterfaceIndexList {
public:
    InterfaceIndexList() = default;
    ~InterfaceIndexList();
    InterfaceIndexList(const InterfaceIndexList &) = delete;
    InterfaceIndexList &operator=(const InterfaceIndexList &) = delete;

    NTSTATUS Append(ULONG Index);
    ULONG Count() const { return m_Count; }
    ULONG operator[](ULONG I) const { return m_Indexes[I]; }

private:
    ULONG *m_Indexes = nullptr;
    ULONG m_Count = 0;
    ULONG m_Capacity = 0;
};

// One entry of the class/net directory: its index and whether its link
// points below "/virtual/". Anything but a symbolic link gives 0xC0000098.
NTSTATUS ResolveInterfaceEntry(const NetSysfs &Sysfs, const char *EntryName, ULONG *Index, BOOLEAN *Virtual);

// An index no entry has is reported virtual.
NTSTATUS IsVirtInterface(ULONG Index, BOOLEAN *Virtual, const NetSysfs &Sysfs = HostNetSysfs());

// The attribute file's text (at most 11 bytes, NUL-terminated; more gives
// 0xC0000904). Text holds NET_SYSFS_ATTRIBUTE_MAX + 1 bytes.
NTSTATUS ReadInterfaceAttribute(ULONG Index, const char *Attribute, char *Text, ULONG *Length,
                                const NetSysfs &Sysfs = HostNetSysfs());

// IFF_SLAVE (0x800) in the interface's "flags".
NTSTATUS IsSlaveInterface(ULONG Index, BOOLEAN *Slave, const NetSysfs &Sysfs = HostNetSysfs());

// Whether the master named by "master/ifindex" is virtual.
NTSTATUS IsMasterVirtual(ULONG Index, BOOLEAN *Virtual, const NetSysfs &Sysfs = HostNetSysfs());

// Appends, in directory order, every interface that is not virtual, whose
// flags can be read, and that is no slave or a slave of a virtual master
// (a bond's ports). Entries failing a step are left out.
NTSTATUS ListPhysicalInterfaces(InterfaceIndexList *Interfaces, const NetSysfs &Sysfs = HostNetSysfs());
