/* SPDX-License-Identifier: (GPL-2.0-only OR BSD-2-Clause) */
/*
 * The records that the containment classifiers of sarnel_netcontain_bpf and
 * the sensor's user space share: the control record, the packet as the
 * programs see it and the rule slot of the rule arrays.
 *
 * Plain C, included by netcontain.bpf.c (after vmlinux.h) and by C++. Fixed
 * widths, padding spelled out, no bool or enum members; every size and
 * offset is asserted here.
 */
#ifndef SARNEL_NETCONTAIN_H
#define SARNEL_NETCONTAIN_H

#if !defined(__bpf__)
#include <linux/types.h>
#endif

#ifdef __cplusplus
#define NETCONTAIN_ASSERT(cond, text) static_assert(cond, text)
#else
#define NETCONTAIN_ASSERT(cond, text) _Static_assert(cond, text)
#endif
#define NETCONTAIN_ASSERT_SIZE(type, size) NETCONTAIN_ASSERT(sizeof(type) == (size), "size of " #type)
#define NETCONTAIN_ASSERT_OFFSET(type, member, offset)                                                                 \
    NETCONTAIN_ASSERT(__builtin_offsetof(type, member) == (offset), "offset of " #type "." #member)

#define NETCONTAIN_VERSION 1
#define NETCONTAIN_CONTROL_KEY 1
#define NETCONTAIN_IPV4_SLOTS 380
#define NETCONTAIN_IPV6_SLOTS 64
#define NETCONTAIN_SLOT_IN_USE 1

/* netcontain_state_t */
#define NC_DISABLED 0
#define NC_ENABLED 1

/* connection_dir_t */
#define CONN_DIR_OUTBOUND 0
#define CONN_DIR_INBOUND 1
#define CONN_DIR_NEITHER 2

/* rule_action_t */
#define ACTION_ALLOW 0
#define ACTION_DENY 1

/* g_const_config.log_level */
#define BPF_LOG_LEVEL_ERROR 0
#define BPF_LOG_LEVEL_DEBUG 1

/* The value of nc_control's only key. */
struct control_value {
    __u32 netcontain_version;
    __u8 lookup_allowed; /* netcontain_state_t */
    __u8 initialized;
    __u8 active_map_set; /* 0 or 1 */
    __u8 pad;
};
NETCONTAIN_ASSERT_SIZE(struct control_value, 8);
NETCONTAIN_ASSERT_OFFSET(struct control_value, lookup_allowed, 4);
NETCONTAIN_ASSERT_OFFSET(struct control_value, initialized, 5);
NETCONTAIN_ASSERT_OFFSET(struct control_value, active_map_set, 6);

/* Addresses and ports in network order. */
struct connection_tuple_v4 {
    __u16 sport;
    __u16 dport;
    __u32 saddr;
    __u32 daddr;
};
struct connection_tuple_v6 {
    __u16 sport;
    __u16 dport;
    __u32 pad;
    __u32 saddr[4];
    __u32 daddr[4];
};
NETCONTAIN_ASSERT_SIZE(struct connection_tuple_v4, 12);
NETCONTAIN_ASSERT_SIZE(struct connection_tuple_v6, 40);
NETCONTAIN_ASSERT_OFFSET(struct connection_tuple_v6, saddr, 8);
NETCONTAIN_ASSERT_OFFSET(struct connection_tuple_v6, daddr, 24);

/* A packet, or the match part of a rule: s-fields are the rule's local side,
 * d-fields its remote side. */
struct pkt_info {
    union {
        struct connection_tuple_v4 ip4;
        struct connection_tuple_v6 ip6;
    };
    __u16 family;      /* 2 or 10 */
    __u16 ip_protocol; /* 0: any, in a rule */
    __u16 eth_protocol;
    __u8 direction; /* connection_dir_t */
    __u8 action;    /* rule_action_t */
    __u8 ip_proto_udp_or_tcp;
    __u8 pad[7];
};
NETCONTAIN_ASSERT_SIZE(struct pkt_info, 56);
NETCONTAIN_ASSERT_OFFSET(struct pkt_info, family, 40);
NETCONTAIN_ASSERT_OFFSET(struct pkt_info, ip_protocol, 42);
NETCONTAIN_ASSERT_OFFSET(struct pkt_info, eth_protocol, 44);
NETCONTAIN_ASSERT_OFFSET(struct pkt_info, direction, 46);
NETCONTAIN_ASSERT_OFFSET(struct pkt_info, action, 47);
NETCONTAIN_ASSERT_OFFSET(struct pkt_info, ip_proto_udp_or_tcp, 48);

/* One slot of ipv4_map_0/1 and ipv6_map_0/1. The masks use the tuple's
 * layout; their port masks stay 0. */
struct pkt_info_rule {
    struct pkt_info info;
    __u32 controls; /* NETCONTAIN_SLOT_IN_USE, or the walk ends here */
    __u32 pad;
    union {
        struct connection_tuple_v4 ip4_mask;
        struct connection_tuple_v6 ip6_mask;
    };
};
NETCONTAIN_ASSERT_SIZE(struct pkt_info_rule, 104);
NETCONTAIN_ASSERT_OFFSET(struct pkt_info_rule, controls, 56);
NETCONTAIN_ASSERT_OFFSET(struct pkt_info_rule, ip4_mask, 64);

/* .rodata: all zero as the sensor loads the object. */
struct netcontain_const_config {
    __u32 log_level;
    __u32 ringbuf_count;
    __u64 host_mnt_ns_inum;
    __s32 tgid_excluded;
    __s32 diag_tid;
};
NETCONTAIN_ASSERT_SIZE(struct netcontain_const_config, 24);

/* .bss: carried for the object's layout; the classifiers never touch it. */
struct netcontain_telemetry {
    __u64 drops[60];
    __u64 ratelimited[60];
    __u64 sent[60];
    __u64 errors[101];
    __u64 stats[49];
};
NETCONTAIN_ASSERT_SIZE(struct netcontain_telemetry, 2640);

#endif
