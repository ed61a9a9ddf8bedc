#pragma once
// Traffic-control operations of the classifier users: the clsact qdisc of an
// interface, and the filters of a hook found by their BPF program id through
// a route-netlink filter dump.

#include <linux/rtnetlink.h>

#include "runtime/base/ntstatus.h"

enum : ULONG {
    TC_ATTACH_INGRESS = 1,
    TC_ATTACH_EGRESS = 2, // any value but 1 names the egress hook
};
inline constexpr ULONG TC_PARENT_INGRESS = 0xFFFFFFF2;
inline constexpr ULONG TC_PARENT_EGRESS = 0xFFFFFFF3;
inline constexpr USHORT TCA_OPTIONS_TYPE = 2;
inline constexpr USHORT TCA_BPF_ID_TYPE = 11;
inline constexpr LONG64 TC_RTNETLINK_TIMEOUT_SECONDS = 10;

// Gives the interface a clsact qdisc (both hooks): 0 when created,
// 0x40000000 when it was there already.
NTSTATUS CreateClsactQdisc(ULONG InterfaceIndex);

// Looks through one RTM_NEWTFILTER reply: Message is its tcmsg, Length the
// bytes behind the netlink header (the tcmsg included). 0 when a
// TCA_BPF_ID inside TCA_OPTIONS equals *ProgramId (any id when null),
// 0xC0000034 when none does; nothing outside Length is read.
NTSTATUS ParseTcmsgNetlinkMsg(const tcmsg *Message, ULONG Length, const ULONG *ProgramId);

// The handle of the hook's filter that runs ProgramId; *Handle is left as
// it was when there is none (still success).
NTSTATUS QueryTcFilterHandle(ULONG InterfaceIndex, ULONG AttachPoint, ULONG ProgramId, ULONG *Handle);

// Whether the hook has a BPF filter running *ProgramId (any BPF filter when
// null).
NTSTATUS HasTcFilter(ULONG InterfaceIndex, ULONG AttachPoint, const ULONG *ProgramId, BOOLEAN *Found);
