#pragma once
// Writing the containment object's maps: a rule array through a shared
// mapping, a whole map set, the control record, and the replacement of the
// active rules (the inactive set written, then one flip, then a grace period
// before that former set may be written again).

#include "bpf/gpl/netcontain.h"
#include "network/containment/netcontain_rules.h"
#include "runtime/base/ntstatus.h"

inline constexpr char NETCONTAIN_CONTROL_MAP_NAME[] = "nc_control";
inline constexpr char NETCONTAIN_GRACE_MAP_NAME[] = "nc_grace";

// Where the writers find the object's maps: the loaded object, or the
// containment manager's table of adopted descriptors.
class INetContainMaps {
public:
    virtual ~INetContainMaps() = default;
    // The named map's descriptor, still owned by the table: STATUS_NOT_FOUND
    // when no entry has the name, STATUS_OBJECT_NAME_NOT_FOUND when the entry
    // holds no map; *Fd is -1 when the entry's descriptor is not set.
    virtual NTSTATUS FindMap(const char *Name, int *Fd) = 0;
};

// A private duplicate (close-on-exec, at least 5) of the named map's
// descriptor, which the caller closes.
NTSTATUS NetContainGetMapFd(INetContainMaps &Maps, const char *Name, int *Fd);

// Zeroes the whole named array through a shared mapping and copies Rules to
// its start. The map must be BPF_F_MMAPABLE with at least MaxEntries slots,
// and Rules no more than MaxEntries.
NTSTATUS PushRulesToMap(INetContainMaps &Maps, const char *Name, const PktInfoRuleList &Rules, ULONG MaxEntries);

// Writes set 0 or 1 (ipv4_map_<set> with 380 slots, ipv6_map_<set> with 64).
// A failed IPv4 write still writes the IPv6 map; either failure gives
// 0xC0000001.
NTSTATUS PushRulesToMapSet(INetContainMaps &Maps, ULONG Set, const PktInfoRuleList &Ipv4, const PktInfoRuleList &Ipv6);

NTSTATUS GetControlMapContent(int Fd, control_value *Value);
NTSTATUS SetControlMapContent(int Fd, const control_value &Value);
// A duplicate of nc_control's descriptor (the caller closes it) and its
// record; a missing or uninitialised record is replaced by the initial one.
NTSTATUS GetControlMapFdAndContent(INetContainMaps &Maps, int *Fd, control_value *Value);
// Sets lookup_allowed, keeping the active set.
NTSTATUS SetNCState(INetContainMaps &Maps, UCHAR State);

// Returns once every program run that could still see the set active before
// the last flip has ended: an update of nc_grace's slot, which the kernel
// completes only after an RCU grace period.
NTSTATUS WaitForNetContainGrace(INetContainMaps &Maps);

// Replaces the enforced rules: writes them into the inactive set, flips
// active_map_set to it and waits for the grace period. Any failure before
// the flip leaves the active set and the control record as they were.
NTSTATUS ReplaceNetContainRules(INetContainMaps &Maps, const NfreIpRule *Rules, ULONG Count);
