// SPDX-License-Identifier: GPL-2.0
/* Network: the sandbox cgroup's socket and packet hooks, socket creation,
 * and the host-firewall classifiers. Until their
 * handlers arrive the cgroup hooks allow and the classifiers pass. */

#include "sarnel.h"
#include "program_tags.h"

#define CGROUP_ALLOW 1
#define TC_PASS 0

SARNEL_PROGRAM(def_cgroup_sandbox_ingress, struct __sk_buff *skb)
{
    return CGROUP_ALLOW;
}

SARNEL_PROGRAM(def_cgroup_sandbox_egress, struct __sk_buff *skb)
{
    return CGROUP_ALLOW;
}

SARNEL_PROGRAM(def_cgroup_sandbox_connect, struct bpf_sock_addr *ctx)
{
    return CGROUP_ALLOW;
}

SARNEL_PROGRAM(def_cgroup_sandbox_connect6, struct bpf_sock_addr *ctx)
{
    return CGROUP_ALLOW;
}

SARNEL_PROGRAM(def_cgroup_sandbox_sendmsg, struct bpf_sock_addr *ctx)
{
    return CGROUP_ALLOW;
}

SARNEL_PROGRAM(def_cgroup_sandbox_sendmsg6, struct bpf_sock_addr *ctx)
{
    return CGROUP_ALLOW;
}

SARNEL_PROGRAM(def_sock_create, struct bpf_sock *sk)
{
    return CGROUP_ALLOW;
}

SARNEL_PROGRAM(hbfw_ingress, struct __sk_buff *skb)
{
    return TC_PASS;
}

SARNEL_PROGRAM(hbfw_egress, struct __sk_buff *skb)
{
    return TC_PASS;
}
