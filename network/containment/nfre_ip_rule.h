#pragma once
// The containment back end's rule record: one family and one direction per
// rule. It is also the record of the rule store file and of the kernel
// module's rules file, so its layout is fixed byte for byte.

#include <cstddef>

#include "runtime/base/types.h"

enum : UCHAR {
    NFRE_ACTION_ALLOW = 0,
    NFRE_ACTION_DENY = 1,
    NFRE_INVALID = 0xFF, // an action or direction the source could not name
};
enum : UCHAR {
    NFRE_DIRECTION_INBOUND = 0,
    NFRE_DIRECTION_OUTBOUND = 1,
    NFRE_DIRECTION_BOTH = 2,
};

// Addresses, masks and ports in network order; an IPv4 address or mask sits
// in the first 4 bytes of its field. A zero mask or port is "any".
struct NfreIpRule {
    UCHAR Reserved0[16];
    UCHAR Address1[16]; // local
    UCHAR Mask1[16];
    UCHAR Address2[16]; // remote
    UCHAR Mask2[16];
    UCHAR Action;
    UCHAR Reserved1[3];
    USHORT Port1;
    USHORT Port2;
    USHORT Family; // 2 or 10
    UCHAR Protocol; // 0 any
    UCHAR Direction;
    UCHAR Reserved2[4];
};
static_assert(sizeof(NfreIpRule) == 96);
static_assert(offsetof(NfreIpRule, Address1) == 16);
static_assert(offsetof(NfreIpRule, Mask1) == 32);
static_assert(offsetof(NfreIpRule, Address2) == 48);
static_assert(offsetof(NfreIpRule, Mask2) == 64);
static_assert(offsetof(NfreIpRule, Action) == 80);
static_assert(offsetof(NfreIpRule, Port1) == 84);
static_assert(offsetof(NfreIpRule, Port2) == 86);
static_assert(offsetof(NfreIpRule, Family) == 88);
static_assert(offsetof(NfreIpRule, Protocol) == 90);
static_assert(offsetof(NfreIpRule, Direction) == 91);
