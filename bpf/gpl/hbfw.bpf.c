// SPDX-License-Identifier: GPL-2.0
/* Host firewall classifiers: every packet of a host interface is reduced to
 * its connection tuple (local and remote side by hook), tracked in
 * conntracks with a verdict cached per direction, and classified against the
 * local rules first and then the active rule set, linear or tuple-merge.
 * A fragment after the first, of either family, takes its datagram's ports
 * from the entry its first fragment left in hbfw_frag.
 * Matches of rules that ask for it go to a ring as HBFW_MATCH records. */

#include "sarnel.h"
#include "program_tags.h"
#include "common/ringbuf.h"
#include "common/process.h"
#include <bpf/bpf_endian.h>

#define HBFW_TC_UNSPEC (-1)
#define HBFW_TC_SHOT 2
#define HBFW_TC_PIPE 3

#define HBFW_ETH_HLEN 14
#define HBFW_ETH_P_IP 0x0800
#define HBFW_ETH_P_IPV6 0x86DD

#define HBFW_PROTO_ICMP 1
#define HBFW_PROTO_TCP 6
#define HBFW_PROTO_UDP 17
#define HBFW_PROTO_ICMPV6 58
#define HBFW_PROTO_ANY 0xFF

#define HBFW_V6_HOPOPTS 0
#define HBFW_V6_ROUTING 43
#define HBFW_V6_FRAGMENT 44
#define HBFW_V6_AH 51
#define HBFW_V6_DSTOPTS 60
#define HBFW_V6_MAX_EXT_HEADERS 6

#define HBFW_TCP_FIN 0x01
#define HBFW_TCP_SYN 0x02
#define HBFW_TCP_RST 0x04
#define HBFW_TCP_ACK 0x10

/* A full preallocated hash refuses a new key with -E2BIG. */
#define HBFW_E2BIG 7

#define HBFW_DIR_BIT_INBOUND 1
#define HBFW_DIR_BIT_OUTBOUND 2

#define HBFW_LINEAR_SLOTS 128
#define HBFW_BUCKET_SLOTS 8
#define HBFW_MAX_TABLES 128

/* A walk over a hash map visits every bucket, full or not: with no local
 * rules (the usual case) the count spares the walk. */
extern __s64 bpf_map_sum_elem_count(const struct bpf_map *map) __weak __ksym;
#define HBFW_KSYM_EXISTS(sym) (!!(sym))

/* Rule sources whose ring and rate-limit identity derive from the rule id:
 * a rule keeps one ring, and the rule maps stay read-only for the programs
 * (user space rewrites the linear arrays through their memory mapping). */
#define HBFW_RATELIMIT_ID_BIT (1ull << 63)

enum hbfw_fragment {
    HBFW_NOT_FRAGMENTED = 0,
    HBFW_FIRST_FRAGMENT = 1,
    HBFW_MIDDLE_FRAGMENT = 2,
    HBFW_LAST_FRAGMENT = 3,
};

/* One packet and its classification; the callbacks' context. */
struct hbfw_packet {
    net_tuple_t tuple;
    __u64 best_id;
    __u64 best_policy[2];
    __s32 best_priority;
    __s32 best_action;
    __u32 best_flags;
    __u32 set;
    __u32 ip_id;        /* as read: IPv4's 16 bits, IPv6's 32 */
    __u8 frag_protocol; /* the protocol the fragments carry (frag_key_t) */
    __u8 fragment;
    __u8 tcp_flags;
    __u8 dir_bit;
    __u8 found;
};

/* ---------------------------------------------------------------------- */
/* Packet parsing                                                          */
/* ---------------------------------------------------------------------- */

static __always_inline int hbfw_icmp_keeps_id(__u8 family, __u8 type)
{
    if (family == 2)
        return type == 0 || type == 8 || (type >= 13 && type <= 18);
    return type == 128 || type == 129 || type == 160 || type == 161;
}

/* The request type of a reply message; 0 when the type is none. Kept free
 * of switch statements, whose jump tables would land in .rodata. */
static __always_inline int hbfw_icmp_request_of(__u8 family, __u8 type, __u8 *request)
{
    if (family == 2) {
        if (type == 0)
            *request = 8;
        else if (type == 14 || type == 16 || type == 18)
            *request = type - 1;
        else
            return 0;
        return 1;
    }
    if (type == 129 || type == 131 || type == 134 || type == 136 || type == 140 || type == 145 || type == 147 ||
        type == 161)
        *request = type - 1;
    else if (type == 151)
        *request = 152;
    else
        return 0;
    return 1;
}

static __always_inline int hbfw_icmp_is_query(__u8 family, __u8 type)
{
    if (family == 2)
        return type == 8 || type == 13 || type == 15 || type == 17;
    return type == 128 || type == 130 || type == 133 || type == 135 || type == 139 || type == 144 || type == 146 ||
           type == 152 || type == 160;
}

static __always_inline int hbfw_is_icmp(__u8 protocol)
{
    return protocol == HBFW_PROTO_ICMP || protocol == HBFW_PROTO_ICMPV6;
}

/* The transport header at off: 0 read (or not needed), -1 too short. Only
 * unfragmented packets and first fragments take their fields from it. */
static __always_inline int hbfw_parse_transport(struct __sk_buff *skb, __u32 off, int ingress, struct hbfw_packet *p)
{
    __u8 protocol = p->tuple.protocol;
    int take = p->fragment == HBFW_NOT_FRAGMENTED || p->fragment == HBFW_FIRST_FRAGMENT;

    if (protocol == HBFW_PROTO_TCP) {
        struct tcphdr tcp;

        if (bpf_skb_load_bytes(skb, off, &tcp, sizeof(tcp)))
            return -1;
        if (take) {
            p->tuple.proto.l4.lport = bpf_ntohs(ingress ? tcp.dest : tcp.source);
            p->tuple.proto.l4.rport = bpf_ntohs(ingress ? tcp.source : tcp.dest);
            p->tcp_flags = ((__u8 *)&tcp)[13];
        }
    } else if (protocol == HBFW_PROTO_UDP) {
        __u16 ports[2];

        if (bpf_skb_load_bytes(skb, off, ports, sizeof(ports)))
            return -1;
        if (take) {
            p->tuple.proto.l4.lport = bpf_ntohs(ingress ? ports[1] : ports[0]);
            p->tuple.proto.l4.rport = bpf_ntohs(ingress ? ports[0] : ports[1]);
        }
    } else if (hbfw_is_icmp(protocol)) {
        struct {
            __u8 type;
            __u8 code;
            __u16 checksum;
            __u16 id;
            __u16 sequence;
        } icmp;

        if (bpf_skb_load_bytes(skb, off, &icmp, sizeof(icmp)))
            return -1;
        if (take) {
            p->tuple.proto.icmp.type = icmp.type;
            p->tuple.proto.icmp.code = icmp.code;
            if (hbfw_icmp_keeps_id(p->tuple.family, icmp.type))
                p->tuple.proto.icmp.id = icmp.id;
        }
    }
    return 0;
}

static __always_inline int hbfw_is_v6_ext(__u8 next)
{
    return next == HBFW_V6_HOPOPTS || next == HBFW_V6_ROUTING || next == HBFW_V6_FRAGMENT || next == HBFW_V6_AH ||
           next == HBFW_V6_DSTOPTS;
}

/* 0 classify, 1 pass unclassified, -1 drop. Global, so the verifier checks
 * the header walk once, apart from the connection path. */
__noinline int hbfw_parse(struct __sk_buff *skb, int ingress, struct hbfw_packet *p)
{
    struct ethhdr eth;
    __u32 off = HBFW_ETH_HLEN;

    if (!p)
        return -1;

    if (bpf_skb_load_bytes(skb, 0, &eth, sizeof(eth)))
        return -1;
    if (eth.h_proto == bpf_htons(HBFW_ETH_P_IP)) {
        struct iphdr ip;
        __u16 frag;

        if (bpf_skb_load_bytes(skb, off, &ip, sizeof(ip)) || ip.ihl < 5)
            return -1;
        p->tuple.family = 2;
        p->tuple.protocol = ip.protocol;
        p->tuple.laddr.v4 = ingress ? ip.daddr : ip.saddr;
        p->tuple.raddr.v4 = ingress ? ip.saddr : ip.daddr;
        p->ip_id = ip.id;
        p->frag_protocol = ip.protocol;
        frag = bpf_ntohs(ip.frag_off);
        if ((frag & 0x1FFF) == 0)
            p->fragment = (frag & 0x2000) ? HBFW_FIRST_FRAGMENT : HBFW_NOT_FRAGMENTED;
        else
            p->fragment = (frag & 0x2000) ? HBFW_MIDDLE_FRAGMENT : HBFW_LAST_FRAGMENT;
        if (ip.protocol == HBFW_PROTO_ICMPV6)
            return -1;
        off += (__u32)ip.ihl * 4;
        return hbfw_parse_transport(skb, off, ingress, p);
    }
    if (eth.h_proto == bpf_htons(HBFW_ETH_P_IPV6)) {
        struct ipv6hdr ip6;
        int fragment_header = 0;
        __u8 next;

        if (bpf_skb_load_bytes(skb, off, &ip6, sizeof(ip6)))
            return -1;
        p->tuple.family = 10;
        __builtin_memcpy(&p->tuple.laddr, ingress ? &ip6.daddr : &ip6.saddr, 16);
        __builtin_memcpy(&p->tuple.raddr, ingress ? &ip6.saddr : &ip6.daddr, 16);
        next = ip6.nexthdr;
        off += sizeof(ip6);
        /* Extension headers up to the transport: without the walk a header in
         * front would hide the ports from the port rules. A fragment after
         * the first ends the walk: what follows its fragment header is the
         * middle of the datagram, judged by the first fragment's entry. */
        for (int i = 0; i < HBFW_V6_MAX_EXT_HEADERS; i++) {
            if (!hbfw_is_v6_ext(next))
                break;
            if (next == HBFW_V6_FRAGMENT) {
                struct {
                    __u8 next;
                    __u8 reserved;
                    __u16 frag_off;
                    __u32 id;
                } fh;
                __u16 frag;

                /* A second fragment header names a datagram inside the
                 * datagram: no entry could judge both. */
                if (fragment_header || bpf_skb_load_bytes(skb, off, &fh, sizeof(fh)))
                    return -1;
                fragment_header = 1;
                frag = bpf_ntohs(fh.frag_off);
                p->ip_id = fh.id;
                p->frag_protocol = fh.next;
                next = fh.next;
                off += sizeof(fh);
                if (frag & 0xFFF8) {
                    p->fragment = (frag & 1) ? HBFW_MIDDLE_FRAGMENT : HBFW_LAST_FRAGMENT;
                    p->tuple.protocol = next;
                    return 0;
                }
                /* Offset 0 without more fragments is an atomic fragment: the
                 * whole datagram, judged as unfragmented. */
                if (frag & 1)
                    p->fragment = HBFW_FIRST_FRAGMENT;
            } else {
                __u8 opt[2];

                if (bpf_skb_load_bytes(skb, off, opt, sizeof(opt)))
                    return -1;
                off += next == HBFW_V6_AH ? ((__u32)opt[1] + 2) * 4 : ((__u32)opt[1] + 1) * 8;
                next = opt[0];
            }
        }
        /* More headers than are walked: the transport is unknown, and a
         * packet built to hide it is not let past the port rules. */
        if (hbfw_is_v6_ext(next))
            return -1;
        p->tuple.protocol = next;
        if (next == HBFW_PROTO_ICMP)
            return -1;
        return hbfw_parse_transport(skb, off, ingress, p);
    }
    return 1;
}

/* ---------------------------------------------------------------------- */
/* Rule matching                                                           */
/* ---------------------------------------------------------------------- */

static __always_inline int hbfw_addr_matches(const hbfw_addr_t *addr, const hbfw_addr_t *mask,
                                             const hbfw_addr_t *prefix)
{
    return (addr->val[0] & mask->val[0]) == prefix->val[0] && (addr->val[1] & mask->val[1]) == prefix->val[1];
}

static __always_inline int hbfw_rule_matches(const hbfw_rule_t *rule, const net_tuple_t *t, __u8 dir_bit)
{
    if (!(rule->direction & dir_bit))
        return 0;
    if (rule->family != 0) {
        if (rule->family != t->family)
            return 0;
        if (!hbfw_addr_matches(&t->laddr, &rule->laddr_mask, &rule->laddr_prefix) ||
            !hbfw_addr_matches(&t->raddr, &rule->raddr_mask, &rule->raddr_prefix))
            return 0;
    }
    if (rule->protocol == HBFW_PROTO_ANY)
        return 1;
    if (rule->protocol != t->protocol)
        return 0;
    if (t->protocol == HBFW_PROTO_TCP || t->protocol == HBFW_PROTO_UDP)
        return t->proto.l4.lport >= rule->proto.l4.lport_min && t->proto.l4.lport <= rule->proto.l4.lport_max &&
               t->proto.l4.rport >= rule->proto.l4.rport_min && t->proto.l4.rport <= rule->proto.l4.rport_max;
    if (hbfw_is_icmp(t->protocol))
        return (rule->proto.icmp.type == 0xFF || rule->proto.icmp.type == t->proto.icmp.type) &&
               (rule->proto.icmp.code == 0xFF || rule->proto.icmp.code == t->proto.icmp.code);
    return 1;
}

static __always_inline void hbfw_take_rule(struct hbfw_packet *c, const hbfw_rule_t *rule)
{
    c->best_id = rule->id;
    c->best_policy[0] = rule->policy_id[0];
    c->best_policy[1] = rule->policy_id[1];
    c->best_priority = rule->priority;
    c->best_action = rule->action;
    c->best_flags = rule->flags;
    c->found = 1;
}

static __always_inline int hbfw_is_rule(const hbfw_rule_t *rule)
{
    return rule->action == HBFW_TC_UNSPEC || rule->action == HBFW_TC_SHOT;
}

/* One rule of a walk in priority order: 1 ends the walk (a match, an unused
 * slot, or a rule below the best so far). */
static __always_inline int hbfw_try_rule(const hbfw_rule_t *rule, struct hbfw_packet *c)
{
    if (!hbfw_is_rule(rule))
        return 1;
    if (c->found && rule->priority < c->best_priority)
        return 1;
    if (!hbfw_rule_matches(rule, &c->tuple, c->dir_bit))
        return 0;
    hbfw_take_rule(c, rule);
    return 1;
}

static long hbfw_iterate_rules(void *map, const void *key, void *value, void *ctx) { return hbfw_try_rule(value, ctx); }

/* A local rule decides whatever its priority. */
static long hbfw_iterate_local_rules(void *map, const void *key, void *value, void *ctx)
{
    struct hbfw_packet *c = ctx;
    const hbfw_rule_t *rule = value;

    if (!hbfw_is_rule(rule) || !hbfw_rule_matches(rule, &c->tuple, c->dir_bit))
        return 0;
    hbfw_take_rule(c, rule);
    return 1;
}

static __always_inline __u32 hbfw_rol32(__u32 word, __u32 shift) { return (word << shift) | (word >> (32 - shift)); }

/* The kernel's jhash2 over the twelve words of a masked tuple. */
static __always_inline __u32 hbfw_jhash_tuple(const __u32 *k, __u32 initval)
{
    __u32 a, b, c;

    a = b = c = 0xdeadbeef + (12 << 2) + initval;
#pragma unroll
    for (int i = 0; i < 9; i += 3) {
        a += k[i];
        b += k[i + 1];
        c += k[i + 2];
        a -= c;
        a ^= hbfw_rol32(c, 4);
        c += b;
        b -= a;
        b ^= hbfw_rol32(a, 6);
        a += c;
        c -= b;
        c ^= hbfw_rol32(b, 8);
        b += a;
        a -= c;
        a ^= hbfw_rol32(c, 16);
        c += b;
        b -= a;
        b ^= hbfw_rol32(a, 19);
        a += c;
        c -= b;
        c ^= hbfw_rol32(b, 4);
        b += a;
    }
    c += k[11];
    b += k[10];
    a += k[9];
    c ^= b;
    c -= hbfw_rol32(b, 14);
    a ^= c;
    a -= hbfw_rol32(c, 11);
    b ^= a;
    b -= hbfw_rol32(a, 25);
    c ^= b;
    c -= hbfw_rol32(b, 16);
    a ^= c;
    a -= hbfw_rol32(c, 4);
    b ^= a;
    b -= hbfw_rol32(a, 14);
    c ^= b;
    c -= hbfw_rol32(b, 24);
    return c;
}

/* One table: the masked tuple's bucket, whose rules are in priority order.
 * Every table is visited; a later table's rule replaces the best only at a
 * priority at least as high. The tables are keyed 0 to n - 1 and walked by
 * key, as a walk of the hash map would visit all its buckets: 1 at the
 * first key missing ends the loop. */
static long hbfw_iterate_tables(__u32 index, void *ctx)
{
    struct hbfw_packet *c = ctx;
    const tm_table_t *table = c->set ? bpf_map_lookup_elem(&tm_tables1, &index)
                                     : bpf_map_lookup_elem(&tm_tables0, &index);

    if (!table)
        return 1;
    const __u32 *tuple = (const __u32 *)&c->tuple;
    const __u32 *mask = (const __u32 *)&table->bitmask;
    __u32 words[12];
    tm_table_hash_t bucket_key;
    void *bucket;

#pragma unroll
    for (int i = 0; i < 12; i++)
        words[i] = tuple[i] & mask[i];
    bucket_key.tid = table->tid;
    bucket_key.hash = hbfw_jhash_tuple(words, table->rndseed);
    bucket = c->set ? bpf_map_lookup_elem(&tm_buckets1, &bucket_key) : bpf_map_lookup_elem(&tm_buckets0, &bucket_key);
    if (!bucket)
        return 0;
#pragma unroll
    for (int i = 0; i < HBFW_BUCKET_SLOTS; i++) {
        __u32 slot = i;
        const hbfw_rule_t *rule = bpf_map_lookup_elem(bucket, &slot);

        if (!rule || !hbfw_is_rule(rule))
            break;
        if (c->found && rule->priority < c->best_priority)
            break;
        if (hbfw_rule_matches(rule, &c->tuple, c->dir_bit)) {
            hbfw_take_rule(c, rule);
            break;
        }
    }
    return 0;
}

/* 1 a rule matched (the best_ fields), 0 none, -1 no usable classifier.
 * Global for the same reason as the parser. */
__noinline int hbfw_classify(struct hbfw_packet *packet)
{
    /* The walks' context has to be on this frame's stack. */
    struct hbfw_packet c;
    __u64 layout;
    int found;

    if (!packet)
        return -1;
    __builtin_memcpy(&c, packet, sizeof(c));
    if (!HBFW_KSYM_EXISTS(bpf_map_sum_elem_count) ||
        bpf_map_sum_elem_count((const struct bpf_map *)&hbfw_local_rules) > 0)
        bpf_for_each_map_elem(&hbfw_local_rules, hbfw_iterate_local_rules, &c, 0);
    if (!c.found) {
        c.best_priority = -1;
        layout = c.set ? g_config.cells[5] >> 32 : g_config.cells[5] & 0xFFFFFFFFull;
        if (layout == 0) {
            if (c.set)
                bpf_for_each_map_elem(&hbfw_rules1, hbfw_iterate_rules, &c, 0);
            else
                bpf_for_each_map_elem(&hbfw_rules0, hbfw_iterate_rules, &c, 0);
        } else if (layout == 1) {
            bpf_loop(HBFW_MAX_TABLES, hbfw_iterate_tables, &c, 0);
        } else {
            sarnel_count_stat(BPF_STATS_HBFW_NO_CLASSIFIER);
            return -1;
        }
    }
    found = c.found;
    __builtin_memcpy(packet, &c, sizeof(c));
    return found;
}

/* ---------------------------------------------------------------------- */
/* Sockets and match records                                               */
/* ---------------------------------------------------------------------- */

/* The packet's own socket, else one found by a lookup on the tuple (seen as
 * arriving: the remote side is the source). *looked_up: the caller releases
 * it. */
static __always_inline struct bpf_sock *hbfw_socket(struct __sk_buff *skb, const net_tuple_t *t, int *looked_up)
{
    struct bpf_sock_tuple lookup = {};
    struct bpf_sock *sk = skb->sk;
    __u32 size;

    *looked_up = 0;
    if (sk) {
        sk = bpf_sk_fullsock(sk);
        if (sk)
            return sk;
    }
    if (t->family == 2) {
        lookup.ipv4.saddr = t->raddr.v4;
        lookup.ipv4.daddr = t->laddr.v4;
        lookup.ipv4.sport = bpf_htons(t->proto.l4.rport);
        lookup.ipv4.dport = bpf_htons(t->proto.l4.lport);
        size = sizeof(lookup.ipv4);
    } else {
        __builtin_memcpy(lookup.ipv6.saddr, &t->raddr, 16);
        __builtin_memcpy(lookup.ipv6.daddr, &t->laddr, 16);
        lookup.ipv6.sport = bpf_htons(t->proto.l4.rport);
        lookup.ipv6.dport = bpf_htons(t->proto.l4.lport);
        size = sizeof(lookup.ipv6);
    }
    if (t->protocol == HBFW_PROTO_TCP) {
        struct bpf_sock *found = bpf_skc_lookup_tcp(skb, &lookup, size, BPF_F_CURRENT_NETNS, 0);

        if (!found)
            return 0;
        sk = bpf_sk_fullsock(found);
        if (!sk) {
            bpf_sk_release(found);
            return 0;
        }
        *looked_up = 1;
        return sk;
    }
    sk = bpf_sk_lookup_udp(skb, &lookup, size, BPF_F_CURRENT_NETNS, 0);
    *looked_up = sk != 0;
    return sk;
}

#define HBFW_OWNER_ESTABLISHED (1ll << 32)

/* The tgid that created the packet's socket (-1 unknown), with
 * HBFW_OWNER_ESTABLISHED for an established TCP socket. Its own frame, as
 * the lookup tuple would crowd the packet path's stack. */
static __noinline __s64 hbfw_owner(struct __sk_buff *skb, const net_tuple_t *t)
{
    int looked_up = 0;
    struct bpf_sock *sk = hbfw_socket(skb, t, &looked_up);
    __s64 result = -1;

    if (!sk)
        return -1;
    sk_entry_t *entry = bpf_sk_storage_get(&hbfw_sock_info, sk, 0, 0);
    result = entry ? (__s64)(__u32)entry->tgid : (__s64)0xFFFFFFFF;
    if (sk->state == BPF_TCP_ESTABLISHED)
        result |= HBFW_OWNER_ESTABLISHED;
    if (looked_up)
        bpf_sk_release(sk);
    return result;
}

/* Its own frame: the record does not weigh on the packet path's stack. */
static __noinline int hbfw_send_match(const struct hbfw_packet *c, int ingress, __s32 owner)
{
    sarnel_msg_hbfw_match_t msg = {};
    __u64 rule_id = c->best_id;
    __u64 info = sarnel_rb_info_with(0, (__u32)(rule_id % sarnel_ring_count()), 0);

    msg.header.kind = SARNEL_MSG_HBFW_MATCH;
    msg.rule_id = rule_id;
    msg.time_ns = bpf_ktime_get_boot_ns() + g_config.cells[0];
    __builtin_memcpy(msg.policy_id, c->best_policy, 16);
    __builtin_memcpy(msg.laddr, &c->tuple.laddr, 16);
    __builtin_memcpy(msg.raddr, &c->tuple.raddr, 16);
    msg.direction = ingress ? CONN_DIR_INBOUND : CONN_DIR_OUTBOUND;
    msg.family = c->tuple.family;
    msg.protocol = c->tuple.protocol;
    msg.rule_flags = (__u8)c->best_flags;
    if (hbfw_is_icmp(c->tuple.protocol)) {
        msg.icmp.type = c->tuple.proto.icmp.type;
        msg.icmp.code = c->tuple.proto.icmp.code;
    } else {
        msg.lport = c->tuple.proto.l4.lport;
        msg.rport = c->tuple.proto.l4.rport;
    }
    msg.table_index = c->set;
    msg.action = c->best_action;
    msg.owner_pid = owner;
    msg.owner_upid = owner >= 0 ? sarnel_upid_of(owner) : 0;
    return sarnel_msg_send(rule_id | HBFW_RATELIMIT_ID_BIT, &info, &msg, sizeof(msg), SARNEL_NO_SEQNO_OFFSET);
}

/* ---------------------------------------------------------------------- */
/* The per-packet path                                                     */
/* ---------------------------------------------------------------------- */

static __always_inline int hbfw_tcp_pure_syn(__u8 flags)
{
    return (flags & (HBFW_TCP_SYN | HBFW_TCP_ACK | HBFW_TCP_RST | HBFW_TCP_FIN)) == HBFW_TCP_SYN;
}

/* A cached reply flow of an entry still tracked: 1 when this packet
 * establishes the connection (and passes), 0 when it is classified. */
static __always_inline int hbfw_establishes(ct_entry_t *ct, const struct hbfw_packet *p, __u8 my_dir)
{
    __u8 request;

    if (p->tuple.protocol == HBFW_PROTO_TCP) {
        int synack = (p->tcp_flags & (HBFW_TCP_SYN | HBFW_TCP_ACK | HBFW_TCP_RST | HBFW_TCP_FIN)) ==
                     (HBFW_TCP_SYN | HBFW_TCP_ACK);

        if (!(synack && (ct->tcp_bits & CT_ENTRY_TCP_SYN) && ct->dir != my_dir) &&
            !(ct->tcp_bits & CT_ENTRY_TCP_EXISTING))
            return 0;
        ct->tcp_bits &= ~(CT_ENTRY_TCP_SYN | CT_ENTRY_TCP_EXISTING);
    } else if (hbfw_is_icmp(p->tuple.protocol) &&
               !hbfw_icmp_request_of(p->tuple.family, p->tuple.proto.icmp.type, &request)) {
        return 0;
    }
    ct->state = CT_ST_ESTABLISHED;
    return 1;
}

static __always_inline int hbfw_packet(struct __sk_buff *skb, int ingress)
{
    struct hbfw_packet p = {};
    net_tuple_t key;
    frag_key_t fkey = {};
    ct_entry_t fresh = {};
    ct_entry_t *ct = 0;
    __u32 zero = 0;
    __u32 *index;
    __u8 my_dir = ingress ? CONN_DIR_INBOUND : CONN_DIR_OUTBOUND;
    __u32 at = ingress ? 1 : 0;
    __u32 verdict_at = at;
    int reevaluate = 0;
    int created = 0;
    __s32 owner = -1;
    int result;
    __u64 now;

    result = hbfw_parse(skb, ingress, &p);
    if (result < 0)
        return HBFW_TC_SHOT;
    index = bpf_map_lookup_elem(&hbfw_map_index, &zero);
    if (!index) {
        sarnel_count_stat(BPF_STATS_HBFW_NO_MAP_INDEX);
        return HBFW_TC_UNSPEC;
    }
    if (result > 0)
        return HBFW_TC_UNSPEC;
    p.set = *index ? 1 : 0;

    now = bpf_ktime_get_ns();
    if (p.fragment != HBFW_NOT_FRAGMENTED) {
        const hbfw_addr_t *src = ingress ? &p.tuple.raddr : &p.tuple.laddr;
        const hbfw_addr_t *dst = ingress ? &p.tuple.laddr : &p.tuple.raddr;

        __builtin_memcpy(&fkey.saddr, src, sizeof(fkey.saddr));
        __builtin_memcpy(&fkey.daddr, dst, sizeof(fkey.daddr));
        fkey.id = p.ip_id;
        fkey.protocol = p.frag_protocol;
        fkey.family = p.tuple.family;
    }
    if (p.fragment == HBFW_FIRST_FRAGMENT) {
        /* Recorded before a cached verdict can decide the packet: the later
         * datagrams of a connection (and its answers) have later pieces too. */
        frag_value_t fv = {.map_index = p.set, .protocol = p.tuple.protocol, .first_seen = now};
        long err;

        __builtin_memcpy(&fv.proto, &p.tuple.proto, sizeof(fv.proto));
        err = bpf_map_update_elem(&hbfw_frag, &fkey, &fv, BPF_ANY);
        if (err) {
            sarnel_count_stat(BPF_STATS_HBFW_FRAG_MAP_UPDATE_FAILED);
            /* The table is full: the later fragments could not be judged,
             * so the datagram does not start. */
            if (err == -HBFW_E2BIG)
                return HBFW_TC_SHOT;
        }
    } else if (p.fragment != HBFW_NOT_FRAGMENTED) {
        frag_value_t *fv = bpf_map_lookup_elem(&hbfw_frag, &fkey);

        /* Without its first fragment, or past the time a receiver would wait
         * for the rest, a piece has nothing to be judged by. */
        if (!fv || now > fv->first_seen + HBFW_FRAG_TIMEOUT_NS) {
            sarnel_count_stat(BPF_STATS_HBFW_FRAG_DROP);
            return HBFW_TC_SHOT;
        }
        __builtin_memcpy(&p.tuple.proto, &fv->proto, sizeof(p.tuple.proto));
        p.tuple.protocol = fv->protocol;
        if (fv->map_index != p.set)
            fv->map_index = p.set;
        /* The last piece forgets the datagram whichever way it is decided: a
         * cached verdict would otherwise leave the entry to crowd the map. */
        if (p.fragment == HBFW_LAST_FRAGMENT && bpf_map_delete_elem(&hbfw_frag, &fkey))
            sarnel_count_stat(BPF_STATS_HBFW_MAP_DELETE_FAILED);
    }

    /* A reply message shares its request's entry. */
    key = p.tuple;
    if (hbfw_is_icmp(p.tuple.protocol)) {
        __u8 request;

        if (hbfw_icmp_request_of(p.tuple.family, p.tuple.proto.icmp.type, &request)) {
            key.proto.icmp.type = request;
            ct = bpf_map_lookup_elem(&conntracks, &key);
            if (!ct)
                key.proto.icmp.type = p.tuple.proto.icmp.type;
        }
    }
    if (!ct)
        ct = bpf_map_lookup_elem(&conntracks, &key);
    if (!ct) {
        fresh.dir = my_dir;
        fresh.last_seen[at & 1] = now;
        fresh.first_seen = now;
        fresh.map_index = p.set;
        if (p.tuple.protocol == HBFW_PROTO_TCP && hbfw_tcp_pure_syn(p.tcp_flags))
            fresh.tcp_bits = CT_ENTRY_TCP_SYN;
        bpf_map_update_elem(&conntracks, &key, &fresh, BPF_NOEXIST);
        ct = bpf_map_lookup_elem(&conntracks, &key);
        created = 1;
    } else {
        ct->last_seen[at & 1] = now;
        if (p.tuple.protocol == HBFW_PROTO_TCP) {
            if (hbfw_tcp_pure_syn(p.tcp_flags))
                ct->tcp_bits |= CT_ENTRY_TCP_SYN;
            if (p.tcp_flags & HBFW_TCP_FIN)
                ct->tcp_bits |= (1u << at) << CT_ENTRY_TCP_FIN_SHIFT;
            if (p.tcp_flags & HBFW_TCP_RST)
                ct->tcp_bits |= CT_ENTRY_TCP_RST;
        }
        if (ct->map_index != p.set) {
            ct->flows[0] = CT_FLOW_UNKNOWN;
            ct->flows[1] = CT_FLOW_UNKNOWN;
            reevaluate = ct->state == CT_ST_ESTABLISHED;
        } else {
            __u8 flow = ct->flows[at & 1];

            if (flow == CT_FLOW_DENY)
                return HBFW_TC_SHOT;
            if (flow == CT_FLOW_ALLOW)
                return HBFW_TC_UNSPEC;
            if (flow == CT_FLOW_REPLY && (ct->state != CT_ST_TRACKED || hbfw_establishes(ct, &p, my_dir)))
                return HBFW_TC_UNSPEC;
        }
    }

    /* The owner, and whether a connection was running before the firewall. */
    if (p.tuple.protocol == HBFW_PROTO_TCP || p.tuple.protocol == HBFW_PROTO_UDP) {
        __s64 found = hbfw_owner(skb, &p.tuple);

        owner = (__s32)found;
        if (created && ct && p.tuple.protocol == HBFW_PROTO_TCP && !hbfw_tcp_pure_syn(p.tcp_flags) &&
            (found & HBFW_OWNER_ESTABLISHED))
            ct->tcp_bits |= CT_ENTRY_TCP_EXISTING;
    }

    if (ct && reevaluate) {
        p.dir_bit = ct->dir == CONN_DIR_INBOUND ? HBFW_DIR_BIT_INBOUND : HBFW_DIR_BIT_OUTBOUND;
        verdict_at = ct->dir == CONN_DIR_INBOUND ? 1 : 0;
    } else {
        p.dir_bit = ingress ? HBFW_DIR_BIT_INBOUND : HBFW_DIR_BIT_OUTBOUND;
    }
    result = hbfw_classify(&p);
    if (result <= 0) {
        if (result == 0)
            sarnel_count_stat(BPF_STATS_HBFW_NO_MATCH);
        return ct ? HBFW_TC_UNSPEC : HBFW_TC_PIPE;
    }
    if (p.best_action != HBFW_TC_SHOT && p.best_action != HBFW_TC_UNSPEC) {
        SARNEL_ERROR(BPF_ERR_HBFW_UNKNOWN_ACTION, p.best_id, p.best_action, 0);
        return p.best_action;
    }
    /* Without an entry nothing is cached and nothing reported. */
    if (!ct)
        return p.best_action;
    if (p.best_action == HBFW_TC_SHOT) {
        ct->flows[verdict_at & 1] = CT_FLOW_DENY;
    } else {
        ct->flows[verdict_at & 1] = CT_FLOW_ALLOW;
        if (!hbfw_is_icmp(p.tuple.protocol) || hbfw_icmp_is_query(p.tuple.family, p.tuple.proto.icmp.type))
            ct->flows[(verdict_at ^ 1) & 1] = CT_FLOW_REPLY;
    }
    ct->map_index = p.set;
    if (p.best_flags & 3)
        hbfw_send_match(&p, ingress, owner);
    return p.best_action;
}

SARNEL_PROGRAM(hbfw_ingress, struct __sk_buff *skb) { return hbfw_packet(skb, 1); }

SARNEL_PROGRAM(hbfw_egress, struct __sk_buff *skb) { return hbfw_packet(skb, 0); }
