// SPDX-License-Identifier: GPL-2.0
/* Network containment: four traffic-control classifiers that drop what the
 * active rule set denies. The _v1 pair walks the rule arrays with a bounded
 * index loop, the _v2 pair with bpf_for_each_map_elem; only one pair is
 * loaded, and both decide alike.
 *
 * A frame is judged on what can be read of it: up to two VLAN tags are
 * walked, and IPv6 extension headers up to the transport. What still cannot
 * be read is held only against rules that need none of what is missing
 * (non-first fragments and cut transports against rules without ports; an
 * IPv6 chain too long or cut against rules without ports or protocol; other
 * non-IP frames against the catch-all rule), so a final deny-everything
 * rule drops them while an empty set passes them. ARP always passes. */

#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_endian.h>

#include "netcontain.h"

char LICENSE[] SEC("license") = "GPL";

#define NC_TC_ACT_UNSPEC (-1)
#define NC_TC_ACT_SHOT 2

#define NC_ETH_HLEN 14
#define NC_ETH_P_IP 0x0800
#define NC_ETH_P_ARP 0x0806
#define NC_ETH_P_8021Q 0x8100
#define NC_ETH_P_8021AD 0x88A8
#define NC_ETH_P_IPV6 0x86DD
#define NC_MAX_VLAN_TAGS 2
#define NC_MAX_IPV6_EXT_HEADERS 6

#define NC_IPPROTO_HOPOPTS 0
#define NC_IPPROTO_TCP 6
#define NC_IPPROTO_UDP 17
#define NC_IPPROTO_ROUTING 43
#define NC_IPPROTO_FRAGMENT 44
#define NC_IPPROTO_AH 51
#define NC_IPPROTO_DSTOPTS 60

#define NC_TCP_HLEN 20
#define NC_UDP_HLEN 8

const volatile struct netcontain_const_config g_const_config = {};
struct netcontain_telemetry g_telemetry = {};

#define NC_DEBUG(fmt, ...)                                                                                             \
    do {                                                                                                               \
        if (g_const_config.log_level >= BPF_LOG_LEVEL_DEBUG)                                                           \
            bpf_printk(fmt, ##__VA_ARGS__);                                                                            \
    } while (0)

/* Sized by user space before load (380 and 64 slots); 0 in the object. */
#define NC_RULE_ARRAY(map_name)                                                                                        \
    struct {                                                                                                           \
        __uint(type, BPF_MAP_TYPE_ARRAY);                                                                              \
        __uint(map_flags, BPF_F_MMAPABLE);                                                                             \
        __type(key, __u32);                                                                                            \
        __type(value, struct pkt_info_rule);                                                                           \
        __uint(max_entries, 0);                                                                                        \
    } map_name SEC(".maps")

NC_RULE_ARRAY(ipv4_map_0);
NC_RULE_ARRAY(ipv4_map_1);
NC_RULE_ARRAY(ipv6_map_0);
NC_RULE_ARRAY(ipv6_map_1);

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_RDONLY_PROG);
    __type(key, __u32);
    __type(value, struct control_value);
    __uint(max_entries, 1);
} nc_control SEC(".maps");

/* Never read by the programs: user space updates its one slot after a set
 * flip, and the kernel returns from such an update only once every program
 * run that began before it has ended, so no packet walks the former set any
 * more when it is rewritten. */
struct nc_grace_inner {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __type(key, __u32);
    __type(value, __u32);
    __uint(max_entries, 1);
};
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY_OF_MAPS);
    __type(key, __u32);
    __uint(max_entries, 1);
    __array(values, struct nc_grace_inner);
} nc_grace SEC(".maps");

/* What a frame lacks, in growing order: each class also lacks what the
 * ones before it lack. */
#define NC_LACKS_NOTHING 0
#define NC_LACKS_PORTS 1
#define NC_LACKS_PROTOCOL 2
#define NC_LACKS_ADDRESSES 3

/* The frame's kind after parsing. */
#define NC_FRAME_PASS 0 /* ARP: never judged */
#define NC_FRAME_IPV4 1
#define NC_FRAME_IPV6 2
#define NC_FRAME_OTHER 3 /* judged against the catch-all rule of both families */

/* The packet, its sides already turned to the rules' local and remote. */
struct nc_packet {
    struct pkt_info info;
    __u32 local6[4];
    __u32 remote6[4];
    __u32 local4;
    __u32 remote4;
    __u16 local_port;
    __u16 remote_port;
    __u8 lacks;
    /* For the branch-free match, each 0 or 1: the protocol is known; the
     * ports are not compared, compared, or must be absent from the rule. */
    __u8 protocol_known;
    __u8 ports_ignored;
    __u8 ports_compared;
    __u8 ports_absent;
};

struct nc_walk {
    struct nc_packet pkt;
    __u8 matched;
    __u8 action;
};

struct nc_vlan_tag {
    __be16 tci;
    __be16 proto;
};

struct nc_ipv6_opt {
    __u8 nexthdr;
    __u8 hdrlen;
};

struct nc_ipv6_frag {
    __u8 nexthdr;
    __u8 reserved;
    __be16 frag_off;
    __be32 identification;
};

static __always_inline int nc_is_ipv6_ext(__u8 nexthdr)
{
    return nexthdr == NC_IPPROTO_HOPOPTS || nexthdr == NC_IPPROTO_ROUTING || nexthdr == NC_IPPROTO_FRAGMENT ||
           nexthdr == NC_IPPROTO_AH || nexthdr == NC_IPPROTO_DSTOPTS;
}

/* Ports of a TCP or UDP header that is present in full; otherwise the
 * packet lacks its ports. */
static __always_inline void nc_read_ports(struct __sk_buff *skb, __u32 off, struct nc_packet *p)
{
    __be16 ports[NC_TCP_HLEN / 2];

    p->info.ip_proto_udp_or_tcp = 1;
    if (p->info.ip_protocol == NC_IPPROTO_TCP) {
        if (bpf_skb_load_bytes(skb, off, ports, NC_TCP_HLEN)) {
            p->lacks = NC_LACKS_PORTS;
            return;
        }
    } else if (bpf_skb_load_bytes(skb, off, ports, NC_UDP_HLEN)) {
        p->lacks = NC_LACKS_PORTS;
        return;
    }
    p->info.ip4.sport = ports[0];
    p->info.ip4.dport = ports[1];
}

static __always_inline int nc_parse_ipv4(struct __sk_buff *skb, __u32 off, struct nc_packet *p)
{
    struct iphdr ip;

    if (bpf_skb_load_bytes(skb, off, &ip, sizeof(ip)) || ip.version != 4 || ip.ihl < 5) {
        NC_DEBUG("Error populating packet");
        return NC_FRAME_OTHER;
    }
    p->info.family = 2;
    p->info.eth_protocol = NC_ETH_P_IP;
    p->info.ip_protocol = ip.protocol;
    p->info.ip4.saddr = ip.saddr;
    p->info.ip4.daddr = ip.daddr;
    if (ip.frag_off & bpf_htons(0x1FFF)) {
        p->lacks = NC_LACKS_PORTS; /* a later fragment: no transport header */
    } else if (ip.protocol == NC_IPPROTO_TCP || ip.protocol == NC_IPPROTO_UDP) {
        nc_read_ports(skb, off + ip.ihl * 4, p);
    }
    return NC_FRAME_IPV4;
}

static __always_inline int nc_parse_ipv6(struct __sk_buff *skb, __u32 off, struct nc_packet *p)
{
    struct ipv6hdr ip6;
    __u8 nexthdr;
    int later_fragment = 0;

    if (bpf_skb_load_bytes(skb, off, &ip6, sizeof(ip6)) || ip6.version != 6) {
        NC_DEBUG("Error populating packet");
        return NC_FRAME_OTHER;
    }
    p->info.family = 10;
    p->info.eth_protocol = NC_ETH_P_IPV6;
    __builtin_memcpy(p->info.ip6.saddr, &ip6.saddr, 16);
    __builtin_memcpy(p->info.ip6.daddr, &ip6.daddr, 16);
    nexthdr = ip6.nexthdr;
    off += sizeof(ip6);

    for (int i = 0; i < NC_MAX_IPV6_EXT_HEADERS; i++) {
        if (!nc_is_ipv6_ext(nexthdr) || later_fragment)
            break;
        if (nexthdr == NC_IPPROTO_FRAGMENT) {
            struct nc_ipv6_frag frag;

            if (bpf_skb_load_bytes(skb, off, &frag, sizeof(frag))) {
                p->lacks = NC_LACKS_PROTOCOL;
                return NC_FRAME_IPV6;
            }
            later_fragment = (frag.frag_off & bpf_htons(0xFFF8)) != 0;
            nexthdr = frag.nexthdr;
            off += sizeof(frag);
        } else {
            struct nc_ipv6_opt opt;

            if (bpf_skb_load_bytes(skb, off, &opt, sizeof(opt))) {
                p->lacks = NC_LACKS_PROTOCOL;
                return NC_FRAME_IPV6;
            }
            off += nexthdr == NC_IPPROTO_AH ? ((__u32)opt.hdrlen + 2) * 4 : ((__u32)opt.hdrlen + 1) * 8;
            nexthdr = opt.nexthdr;
        }
    }
    if (nc_is_ipv6_ext(nexthdr)) {
        /* More headers than are walked, or a later fragment whose next
         * header is one: the transport protocol is not known. */
        p->lacks = NC_LACKS_PROTOCOL;
        return NC_FRAME_IPV6;
    }
    p->info.ip_protocol = nexthdr;
    if (later_fragment)
        p->lacks = NC_LACKS_PORTS;
    else if (nexthdr == NC_IPPROTO_TCP || nexthdr == NC_IPPROTO_UDP)
        nc_read_ports(skb, off, p);
    return NC_FRAME_IPV6;
}

static __always_inline int nc_parse(struct __sk_buff *skb, struct nc_packet *p)
{
    struct ethhdr eth;
    __u32 off = NC_ETH_HLEN;
    __u32 tags = skb->vlan_present ? 1 : 0; /* a tag the device took off */
    __be16 type;
    int kind;

    if (bpf_skb_load_bytes(skb, 0, &eth, sizeof(eth))) {
        NC_DEBUG("Error populating packet");
        kind = NC_FRAME_OTHER;
        goto unknown;
    }
    type = eth.h_proto;
    for (int i = 0; i < NC_MAX_VLAN_TAGS; i++) {
        struct nc_vlan_tag tag;

        if (type != bpf_htons(NC_ETH_P_8021Q) && type != bpf_htons(NC_ETH_P_8021AD))
            break;
        if (tags >= NC_MAX_VLAN_TAGS || bpf_skb_load_bytes(skb, off, &tag, sizeof(tag)))
            break;
        type = tag.proto;
        off += sizeof(tag);
        tags++;
    }

    if (type == bpf_htons(NC_ETH_P_ARP))
        return NC_FRAME_PASS;
    /* An untagged IPv4 frame must also be IPv4 to the stack. */
    if (type == bpf_htons(NC_ETH_P_IP) && (tags > 0 || skb->protocol == bpf_htons(NC_ETH_P_IP)))
        return nc_parse_ipv4(skb, off, p);
    if (type == bpf_htons(NC_ETH_P_IPV6))
        return nc_parse_ipv6(skb, off, p);
    kind = NC_FRAME_OTHER;
unknown:
    p->lacks = NC_LACKS_ADDRESSES;
    return kind;
}

static __always_inline void nc_orient(struct nc_packet *p)
{
    int out = p->info.direction == CONN_DIR_OUTBOUND;

    p->protocol_known = p->lacks < NC_LACKS_PROTOCOL;
    p->ports_absent = p->lacks >= NC_LACKS_PORTS;
    p->ports_compared = !p->ports_absent && p->info.ip_proto_udp_or_tcp;
    p->ports_ignored = !p->ports_absent && !p->ports_compared;
    if (p->lacks < NC_LACKS_PORTS) {
        p->local_port = out ? p->info.ip4.sport : p->info.ip4.dport;
        p->remote_port = out ? p->info.ip4.dport : p->info.ip4.sport;
    }
    if (p->info.family == 2) {
        p->local4 = out ? p->info.ip4.saddr : p->info.ip4.daddr;
        p->remote4 = out ? p->info.ip4.daddr : p->info.ip4.saddr;
    } else if (p->info.family == 10) {
        __builtin_memcpy(p->local6, out ? p->info.ip6.saddr : p->info.ip6.daddr, 16);
        __builtin_memcpy(p->remote6, out ? p->info.ip6.daddr : p->info.ip6.saddr, 16);
    }
}

/* Direction, protocol and ports: the same for both families. */
static __always_inline int nc_common_matches(const struct pkt_info_rule *r, const struct nc_packet *p)
{
    if (r->info.direction != p->info.direction)
        return 0;
    if (p->lacks >= NC_LACKS_PROTOCOL) {
        if (r->info.ip_protocol)
            return 0;
    } else if (r->info.ip_protocol && r->info.ip_protocol != p->info.ip_protocol) {
        return 0;
    }
    if (p->lacks >= NC_LACKS_PORTS)
        return !r->info.ip4.sport && !r->info.ip4.dport;
    if (p->info.ip_proto_udp_or_tcp) {
        if (r->info.ip4.sport && r->info.ip4.sport != p->local_port)
            return 0;
        if (r->info.ip4.dport && r->info.ip4.dport != p->remote_port)
            return 0;
    }
    return 1;
}

static __always_inline int nc_addr4_matches(__u32 rule, __u32 pkt, __u32 mask)
{
    if (!rule || !pkt)
        return 1;
    if (!mask)
        return rule == pkt;
    return ((pkt ^ rule) & mask) == 0;
}

static __always_inline int nc_addr6_matches(const __u32 *rule, const __u32 *pkt, const __u32 *mask)
{
    if (!(rule[0] | rule[1] | rule[2] | rule[3]) || !(pkt[0] | pkt[1] | pkt[2] | pkt[3]))
        return 1;
    if (!(mask[0] | mask[1] | mask[2] | mask[3]))
        return rule[0] == pkt[0] && rule[1] == pkt[1] && rule[2] == pkt[2] && rule[3] == pkt[3];
    return !(((pkt[0] ^ rule[0]) & mask[0]) | ((pkt[1] ^ rule[1]) & mask[1]) | ((pkt[2] ^ rule[2]) & mask[2]) |
             ((pkt[3] ^ rule[3]) & mask[3]));
}

static __always_inline int nc_rule4_matches(const struct pkt_info_rule *r, const struct nc_packet *p)
{
    return nc_common_matches(r, p) && nc_addr4_matches(r->info.ip4.saddr, p->local4, r->ip4_mask.saddr) &&
           nc_addr4_matches(r->info.ip4.daddr, p->remote4, r->ip4_mask.daddr);
}

static __always_inline int nc_rule6_matches(const struct pkt_info_rule *r, const struct nc_packet *p)
{
    return nc_common_matches(r, p) && nc_addr6_matches(r->info.ip6.saddr, p->local6, r->ip6_mask.saddr) &&
           nc_addr6_matches(r->info.ip6.daddr, p->remote6, r->ip6_mask.daddr);
}

/* The catch-all rule: no addresses, ports or protocol, in either family. */
static __always_inline int nc_catchall_matches(const struct pkt_info_rule *r, const struct nc_packet *p)
{
    const __u64 *tuple = (const __u64 *)&r->info.ip6;

    return r->info.direction == p->info.direction && !r->info.ip_protocol &&
           !(tuple[0] | tuple[1] | tuple[2] | tuple[3] | tuple[4]);
}

static __always_inline int nc_rule_matches(const struct pkt_info_rule *r, const struct nc_packet *p, int kind)
{
    if (kind == NC_FRAME_IPV4)
        return nc_rule4_matches(r, p);
    if (kind == NC_FRAME_IPV6)
        return nc_rule6_matches(r, p);
    return nc_catchall_matches(r, p);
}

/* The same decision as nc_rule4_matches and nc_rule6_matches for a frame
 * whose addresses are known, without a branch: 1 for a value of 0, else 0
 * (for values below 2^63), and the conditions combined with & and |. The
 * bounded loop compares every slot with it, so the verifier walks each slot
 * once and the processor takes no mispredicted jumps. */
#define NC_IS_ZERO(x) ((((__u64)(x)) - 1) >> 63)

static __always_inline __u64 nc_addr4_ok(__u32 rule, __u32 pkt, __u32 mask)
{
    __u64 effective = (__u64)mask | (0xFFFFFFFFull * NC_IS_ZERO(mask));

    return NC_IS_ZERO(rule) | NC_IS_ZERO(pkt) | NC_IS_ZERO(((__u64)(pkt ^ rule)) & effective);
}

static __always_inline __u64 nc_addr6_ok(const __u32 *rule, const __u32 *pkt, const __u32 *mask)
{
    __u64 r = (__u64)(rule[0] | rule[1] | rule[2] | rule[3]);
    __u64 pk = (__u64)(pkt[0] | pkt[1] | pkt[2] | pkt[3]);
    __u64 full = 0xFFFFFFFFull * NC_IS_ZERO(mask[0] | mask[1] | mask[2] | mask[3]);
    __u64 diff = (((__u64)(pkt[0] ^ rule[0])) & (mask[0] | full)) | (((__u64)(pkt[1] ^ rule[1])) & (mask[1] | full)) |
                 (((__u64)(pkt[2] ^ rule[2])) & (mask[2] | full)) | (((__u64)(pkt[3] ^ rule[3])) & (mask[3] | full));

    return NC_IS_ZERO(r) | NC_IS_ZERO(pk) | NC_IS_ZERO(diff);
}

static __always_inline __u64 nc_common_ok(const struct pkt_info_rule *r, const struct nc_packet *p)
{
    __u64 proto = r->info.ip_protocol;
    __u64 sport = r->info.ip4.sport;
    __u64 dport = r->info.ip4.dport;
    __u64 protocol_ok = NC_IS_ZERO(proto) | (p->protocol_known & NC_IS_ZERO(proto ^ p->info.ip_protocol));
    __u64 compared_ok = (NC_IS_ZERO(sport) | NC_IS_ZERO(sport ^ p->local_port)) &
                        (NC_IS_ZERO(dport) | NC_IS_ZERO(dport ^ p->remote_port));
    __u64 ports_ok = p->ports_ignored | (p->ports_compared & compared_ok) |
                     (p->ports_absent & NC_IS_ZERO(sport | dport));

    return NC_IS_ZERO(r->info.direction ^ p->info.direction) & protocol_ok & ports_ok;
}

/* The remote address tells most rules apart, so a slot that fails it is
 * left at once, as a chain of filter rules leaves at its first failing test;
 * the rest is compared without a branch. */
static __always_inline __u64 nc_fast4_matches(const struct pkt_info_rule *r, const struct nc_packet *p)
{
    if (!nc_addr4_ok(r->info.ip4.daddr, p->remote4, r->ip4_mask.daddr))
        return 0;
    return nc_common_ok(r, p) & nc_addr4_ok(r->info.ip4.saddr, p->local4, r->ip4_mask.saddr);
}

static __always_inline __u64 nc_fast6_matches(const struct pkt_info_rule *r, const struct nc_packet *p)
{
    if (!nc_addr6_ok(r->info.ip6.daddr, p->remote6, r->ip6_mask.daddr))
        return 0;
    return nc_common_ok(r, p) & nc_addr6_ok(r->info.ip6.saddr, p->local6, r->ip6_mask.saddr);
}

/* A global function, so the verifier checks the match once and not again
 * for every slot of the bounded loop. */
__noinline int nc_slot_matches(const struct pkt_info_rule *r, const struct nc_packet *p, int kind)
{
    if (!r || !p)
        return 0;
    return nc_rule_matches(r, p, kind);
}

/* ---- _v1: a bounded index loop --------------------------------------- */

static __always_inline void nc_walk_v1(void *map, __u32 slots, struct nc_walk *w, int kind)
{
#pragma clang loop unroll(disable)
    for (__u32 i = 0; i < slots; i++) {
        __u32 key = i;
        struct pkt_info_rule *r = bpf_map_lookup_elem(map, &key);

        if (!r || r->controls != NETCONTAIN_SLOT_IN_USE)
            return;
        if (kind == NC_FRAME_IPV4   ? nc_fast4_matches(r, &w->pkt)
            : kind == NC_FRAME_IPV6 ? nc_fast6_matches(r, &w->pkt)
                                    : nc_slot_matches(r, &w->pkt, kind)) {
            w->matched = 1;
            w->action = r->info.action;
            return;
        }
    }
}

/* Each walk names its map as a constant, so that the verifier turns every
 * slot lookup into plain address arithmetic. */
/* Each walk is a global function over constant maps: the verifier checks
 * it once, apart from the rest of the program, and every slot lookup is
 * plain address arithmetic. They return 0. */
__noinline int nc_walk_v1_ipv4(struct nc_walk *w, __u32 set)
{
    if (!w)
        return 0;
    if (set)
        nc_walk_v1(&ipv4_map_1, NETCONTAIN_IPV4_SLOTS, w, NC_FRAME_IPV4);
    else
        nc_walk_v1(&ipv4_map_0, NETCONTAIN_IPV4_SLOTS, w, NC_FRAME_IPV4);
    return 0;
}

__noinline int nc_walk_v1_ipv6(struct nc_walk *w, __u32 set)
{
    if (!w)
        return 0;
    if (set)
        nc_walk_v1(&ipv6_map_1, NETCONTAIN_IPV6_SLOTS, w, NC_FRAME_IPV6);
    else
        nc_walk_v1(&ipv6_map_0, NETCONTAIN_IPV6_SLOTS, w, NC_FRAME_IPV6);
    return 0;
}

__noinline int nc_walk_v1_other_ipv4(struct nc_walk *w, __u32 set)
{
    if (!w)
        return 0;
    if (set)
        nc_walk_v1(&ipv4_map_1, NETCONTAIN_IPV4_SLOTS, w, NC_FRAME_OTHER);
    else
        nc_walk_v1(&ipv4_map_0, NETCONTAIN_IPV4_SLOTS, w, NC_FRAME_OTHER);
    return 0;
}

__noinline int nc_walk_v1_other_ipv6(struct nc_walk *w, __u32 set)
{
    if (!w)
        return 0;
    if (set)
        nc_walk_v1(&ipv6_map_1, NETCONTAIN_IPV6_SLOTS, w, NC_FRAME_OTHER);
    else
        nc_walk_v1(&ipv6_map_0, NETCONTAIN_IPV6_SLOTS, w, NC_FRAME_OTHER);
    return 0;
}

static __always_inline void nc_walk_set_v1(__u8 set, struct nc_walk *w, int kind)
{
    if (kind == NC_FRAME_IPV4) {
        nc_walk_v1_ipv4(w, set);
    } else if (kind == NC_FRAME_IPV6) {
        nc_walk_v1_ipv6(w, set);
    } else {
        nc_walk_v1_other_ipv4(w, set);
        if (!w->matched)
            nc_walk_v1_other_ipv6(w, set);
    }
}

/* ---- _v2: bpf_for_each_map_elem -------------------------------------- */

static __always_inline long nc_visit(const struct pkt_info_rule *r, struct nc_walk *w, int kind)
{
    if (r->controls != NETCONTAIN_SLOT_IN_USE)
        return 1;
    if (!nc_slot_matches(r, &w->pkt, kind))
        return 0;
    w->matched = 1;
    w->action = r->info.action;
    return 1;
}

static long match_ipv4_cb(struct bpf_map *map, __u32 *key, struct pkt_info_rule *rule, struct nc_walk *w)
{
    if (rule->controls != NETCONTAIN_SLOT_IN_USE)
        return 1;
    if (!nc_fast4_matches(rule, &w->pkt))
        return 0;
    w->matched = 1;
    w->action = rule->info.action;
    return 1;
}

static long match_ipv6_cb(struct bpf_map *map, __u32 *key, struct pkt_info_rule *rule, struct nc_walk *w)
{
    if (rule->controls != NETCONTAIN_SLOT_IN_USE)
        return 1;
    if (!nc_fast6_matches(rule, &w->pkt))
        return 0;
    w->matched = 1;
    w->action = rule->info.action;
    return 1;
}

static long match_catchall_cb(struct bpf_map *map, __u32 *key, struct pkt_info_rule *rule, struct nc_walk *w)
{
    return nc_visit(rule, w, NC_FRAME_OTHER);
}

/* A negative helper result, or 0 when every walk ran. */
static __always_inline long nc_walk_set_v2(__u8 set, struct nc_walk *w, int kind)
{
    long ret;

    if (kind == NC_FRAME_IPV4)
        return bpf_for_each_map_elem(set ? (void *)&ipv4_map_1 : (void *)&ipv4_map_0, match_ipv4_cb, w, 0);
    if (kind == NC_FRAME_IPV6)
        return bpf_for_each_map_elem(set ? (void *)&ipv6_map_1 : (void *)&ipv6_map_0, match_ipv6_cb, w, 0);
    ret = bpf_for_each_map_elem(set ? (void *)&ipv4_map_1 : (void *)&ipv4_map_0, match_catchall_cb, w, 0);
    if (ret < 0 || w->matched)
        return ret;
    return bpf_for_each_map_elem(set ? (void *)&ipv6_map_1 : (void *)&ipv6_map_0, match_catchall_cb, w, 0);
}

/* ---- The classifiers --------------------------------------------------- */

static __always_inline int nc_classify(struct __sk_buff *skb, __u8 direction, int v2)
{
    struct nc_walk w = {};
    __u32 key = NETCONTAIN_CONTROL_KEY;
    struct control_value *control;
    int kind;

    w.pkt.info.direction = direction;
    kind = nc_parse(skb, &w.pkt);
    if (kind == NC_FRAME_PASS)
        return NC_TC_ACT_UNSPEC;
    nc_orient(&w.pkt);

    control = bpf_map_lookup_elem(&nc_control, &key);
    if (!control) {
        NC_DEBUG("Failed to find control map record");
        return NC_TC_ACT_UNSPEC;
    }
    if (control->lookup_allowed == NC_DISABLED) {
        NC_DEBUG("Network containment disabled");
        return NC_TC_ACT_UNSPEC;
    }

    if (v2) {
        long ret = nc_walk_set_v2(control->active_map_set, &w, kind);

        if (ret < 0) {
            NC_DEBUG("Error iterating over the rules: %d", ret);
            return NC_TC_ACT_UNSPEC;
        }
    } else {
        nc_walk_set_v1(control->active_map_set, &w, kind);
    }
    if (w.matched && w.action == ACTION_DENY)
        return NC_TC_ACT_SHOT;
    return NC_TC_ACT_UNSPEC;
}

SEC("egress")
int nc_egress_v1(struct __sk_buff *skb) { return nc_classify(skb, CONN_DIR_OUTBOUND, 0); }

SEC("ingress")
int nc_ingress_v1(struct __sk_buff *skb) { return nc_classify(skb, CONN_DIR_INBOUND, 0); }

SEC("egress")
int nc_egress_v2(struct __sk_buff *skb) { return nc_classify(skb, CONN_DIR_OUTBOUND, 1); }

SEC("ingress")
int nc_ingress_v2(struct __sk_buff *skb) { return nc_classify(skb, CONN_DIR_INBOUND, 1); }
