// SPDX-License-Identifier: GPL-2.0
/* Network: the sandbox cgroups' socket and packet hooks, which hold a
 * sandboxed task to its allowlist, socket creation, and the host-firewall
 * classifiers. Until their handlers arrive socket creation is allowed and
 * the classifiers pass. */

#include "sarnel.h"
#include "program_tags.h"
#include <bpf/bpf_endian.h>

#define CGROUP_ALLOW 1
#define CGROUP_DENY 0
#define TC_PASS 0

#define SANDBOX_ETH_P_IP 0x0800
#define SANDBOX_ETH_P_IPV6 0x86DD

/* Sandbox cgroups: the six programs are attached only to the v2 directory of
 * a cgroup whose allowlist the sensor builds, and they key the allowlist by
 * a cgroup id (the inode of that directory). A cgroup without its IPv4
 * entry (the build failed or has not finished, or a process moved on to a
 * child cgroup of its own) reaches nothing: the IPv4 entry is installed
 * first and removed again on any later failure, so it stands for a complete
 * build, and IPv6 traffic needs it too. */

static __always_inline int sandbox_allows_ipv4(__u64 cgroup_id, __u32 address)
{
    void *inner = bpf_map_lookup_elem(&cgroup_ipv4_policy_map, &cgroup_id);

    if (!inner)
        return CGROUP_DENY;
    return bpf_map_lookup_elem(inner, &address) ? CGROUP_ALLOW : CGROUP_DENY;
}

static __always_inline int sandbox_allows_ipv6(__u64 cgroup_id, struct sarnel_ipv6_key *address)
{
    void *inner;

    /* An IPv4-mapped address reaches an IPv4 peer: the IPv4 list decides. */
    if (address->addr[0] == 0 && address->addr[1] == 0 && address->addr[2] == bpf_htonl(0xffff))
        return sandbox_allows_ipv4(cgroup_id, address->addr[3]);
    if (!bpf_map_lookup_elem(&cgroup_ipv4_policy_map, &cgroup_id))
        return CGROUP_DENY;
    inner = bpf_map_lookup_elem(&cgroup_ipv6_policy_map, &cgroup_id);
    if (!inner)
        return CGROUP_DENY;
    return bpf_map_lookup_elem(inner, address) ? CGROUP_ALLOW : CGROUP_DENY;
}

/* Never called: a global sub-program is kept whole, so the IPv6 key is a
 * complete type in this unit's BTF, as the linker needs it for the extern
 * cgroup_ipv6_policy_map's inner map. */
struct sarnel_sandbox_btf_types {
    struct sarnel_ipv6_key ipv6_key;
};

__noinline int sarnel_sandbox_anchor(struct sarnel_sandbox_btf_types *types)
{
    return types ? (int)types->ipv6_key.addr[0] : 0;
}

/* Packets: the peer is the source on ingress and the destination on egress.
 * Anything that is neither IPv4 nor IPv6 is dropped. */
static __always_inline int sandbox_packet(struct __sk_buff *skb, int ingress)
{
    __u64 cgroup_id = bpf_skb_cgroup_id(skb);

    if (skb->protocol == bpf_htons(SANDBOX_ETH_P_IP)) {
        struct iphdr ip;

        if (bpf_skb_load_bytes(skb, 0, &ip, sizeof(ip)))
            return CGROUP_DENY;
        return sandbox_allows_ipv4(cgroup_id, ingress ? ip.saddr : ip.daddr);
    }
    if (skb->protocol == bpf_htons(SANDBOX_ETH_P_IPV6)) {
        struct ipv6hdr ip6;
        struct sarnel_ipv6_key peer;

        if (bpf_skb_load_bytes(skb, 0, &ip6, sizeof(ip6)))
            return CGROUP_DENY;
        __builtin_memcpy(&peer, ingress ? &ip6.saddr : &ip6.daddr, sizeof(peer));
        return sandbox_allows_ipv6(cgroup_id, &peer);
    }
    return CGROUP_DENY;
}

/* Socket addresses: the calling task's cgroup (these hooks run in its
 * context and cannot ask for the socket's). A sandboxed socket used from
 * outside is refused, as that cgroup has no entry. The context's user fields
 * are read in 4-byte loads, the only width the verifier takes for them. */
static __always_inline int sandbox_address4(struct bpf_sock_addr *ctx)
{
    return sandbox_allows_ipv4(bpf_get_current_cgroup_id(), ctx->user_ip4);
}

static __always_inline int sandbox_address6(struct bpf_sock_addr *ctx)
{
    struct sarnel_ipv6_key peer;

    peer.addr[0] = ctx->user_ip6[0];
    peer.addr[1] = ctx->user_ip6[1];
    peer.addr[2] = ctx->user_ip6[2];
    peer.addr[3] = ctx->user_ip6[3];
    return sandbox_allows_ipv6(bpf_get_current_cgroup_id(), &peer);
}

SARNEL_PROGRAM(def_cgroup_sandbox_ingress, struct __sk_buff *skb)
{
    return sandbox_packet(skb, 1);
}

SARNEL_PROGRAM(def_cgroup_sandbox_egress, struct __sk_buff *skb)
{
    return sandbox_packet(skb, 0);
}

SARNEL_PROGRAM(def_cgroup_sandbox_connect, struct bpf_sock_addr *ctx)
{
    return sandbox_address4(ctx);
}

SARNEL_PROGRAM(def_cgroup_sandbox_connect6, struct bpf_sock_addr *ctx)
{
    return sandbox_address6(ctx);
}

SARNEL_PROGRAM(def_cgroup_sandbox_sendmsg, struct bpf_sock_addr *ctx)
{
    return sandbox_address4(ctx);
}

SARNEL_PROGRAM(def_cgroup_sandbox_sendmsg6, struct bpf_sock_addr *ctx)
{
    return sandbox_address6(ctx);
}

SARNEL_PROGRAM(def_sock_create, struct bpf_sock *sk)
{
    return CGROUP_ALLOW;
}

SARNEL_PROGRAM(hbfw_ingress, struct __sk_buff *skb) { return TC_PASS; }

SARNEL_PROGRAM(hbfw_egress, struct __sk_buff *skb) { return TC_PASS; }
