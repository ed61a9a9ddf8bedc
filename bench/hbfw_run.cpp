// Host-firewall classifiers, the runner of bench/hbfw_compare.sh (root):
//   hbfw_run testrun [REPEAT]      ns per packet through BPF_PROG_TEST_RUN of
//                                  hbfw_ingress: a UDP packet that misses 1,
//                                  128, 1024 and 10240 inbound rules (each
//                                  packet classified again, as a miss caches
//                                  nothing), a packet answered from its
//                                  connection entry, a middle IPv6
//                                  fragment answered through its first
//                                  fragment's entry and the connection
//                                  entry, and a 2-instruction classifier
//                                  beside them
//   hbfw_run attach IFNAME RULES   the classifiers on IFNAME with RULES
//                                  inbound rules no test packet matches;
//                                  they stay attached when it exits
//   hbfw_run rules RULES           the same rules as nft rule text
// The senders and receivers are containment_run's.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "network/firewall/testing/firewall_object.h"
#include "network/firewall/testing/hbfw_frames.h"

namespace {

using namespace qv::hbfw_testing;

// Inbound UDP from 10.251.x.y: the test packets come from elsewhere.
std::vector<NetworkRule> MissRules(unsigned count)
{
    std::vector<NetworkRule> rules;
    for (unsigned i = 0; i < count; ++i) {
        NetworkRule rule = FirewallRule(i + 1, NPM_ACTION_DENY, NPM_DIRECTION_INBOUND, 17);
        rule.Endpoint1.Family = rule.Endpoint2.Family = NPM_FAMILY_IPV4;
        const UCHAR remote[4] = {10, 251, static_cast<UCHAR>(i >> 8), static_cast<UCHAR>(i)};
        memcpy(rule.Endpoint2.Ipv4Address, remote, 4);
        rule.PrefixLength2 = 32;
        rules.push_back(rule);
    }
    return rules;
}

NTSTATUS Apply(FirewallManager &manager, std::vector<NetworkRule> rules)
{
    std::vector<NetworkRule *> pointers;
    for (NetworkRule &rule : rules) {
        pointers.push_back(&rule);
    }
    const NetworkRuleList list{pointers.size(), pointers.size(), pointers.data()};
    const UCHAR policy[16] = {1};
    return manager.SetRules(policy, &list);
}

double RunNs(int fd, const Frame &frame, unsigned repeat)
{
    LIBBPF_OPTS(bpf_test_run_opts, options, .data_in = frame.data(), .data_size_in = static_cast<__u32>(frame.size()),
                .repeat = static_cast<int>(repeat));
    if (bpf_prog_test_run_opts(fd, &options) != 0) {
        perror("BPF_PROG_TEST_RUN");
        exit(1);
    }
    return options.duration;
}

void ClearConnections(FirewallObject &object)
{
    const int fd = object.MapFd("conntracks");
    net_tuple_t key;
    while (bpf_map_get_next_key(fd, nullptr, &key) == 0) {
        bpf_map_delete_elem(fd, &key);
    }
}

int TestRun(unsigned repeat)
{
    FirewallObject object;
    std::string error;
    if (!object.Load(error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const int ingress = object.ProgramFd("hbfw_ingress");
    const Frame packet = Ipv4(true, 17, Udp(40000, 9, 18));
    for (unsigned count : {1u, 128u, 1024u, 10240u}) {
        if (Apply(object.Manager(), MissRules(count)) != STATUS_SUCCESS) {
            fprintf(stderr, "rules not applied\n");
            return 1;
        }
        ClearConnections(object);
        printf("hbfw_%u_ns %.1f\n", count, RunNs(ingress, packet, repeat));
    }
    // One allow rule: the first packet is classified, the rest are answered
    // from the connection entry.
    if (Apply(object.Manager(), {FirewallRule(1, NPM_ACTION_ALLOW, NPM_DIRECTION_BOTH)}) != STATUS_SUCCESS) {
        return 1;
    }
    ClearConnections(object);
    RunNs(ingress, packet, 1);
    printf("hbfw_hit_ns %.1f\n", RunNs(ingress, packet, repeat));
    // A middle IPv6 fragment of an allowed datagram: its first fragment's
    // entry, then the connection entry (a middle piece forgets nothing).
    RunNs(ingress, Ipv6(true, 17, Udp(40000, 9, 24), Ipv6Fragment{7, 0, true}), 1);
    printf("hbfw_frag_ns %.1f\n", RunNs(ingress, Ipv6(true, 17, Frame(32, 0), Ipv6Fragment{7, 4, true}), repeat));

    const bpf_insn code[] = {{BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, -1}, {BPF_JMP | BPF_EXIT, 0, 0, 0, 0}};
    const int bare = bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, "bare", "GPL", code, 2, nullptr);
    if (bare < 0) {
        perror("bare classifier");
        return 1;
    }
    printf("bare_ns %.1f\n", RunNs(bare, packet, repeat));
    close(bare);
    return 0;
}

int Attach(const char *name, unsigned count)
{
    const unsigned index = if_nametoindex(name);
    auto *object = new FirewallObject();
    std::string error;
    if (index == 0 || !object->Load(error)) {
        fprintf(stderr, "%s %s\n", name, error.c_str());
        return 1;
    }
    const NTSTATUS attached = object->Manager().AttachInterface(index, 0);
    if (!NT_SUCCESS(attached) || Apply(object->Manager(), MissRules(count)) != STATUS_SUCCESS) {
        fprintf(stderr, "attach or rules failed\n");
        return 1;
    }
    printf("attached %s %u\n", name, count);
    fflush(stdout);
    // The filters hold the programs and their maps; the manager would take
    // them off on the way out.
    _exit(0);
}

void NftRules(unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        printf("add rule netdev hb ingress ip saddr 10.251.%u.%u meta l4proto udp drop\n", (i >> 8) & 0xFF, i & 0xFF);
    }
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 2 && strcmp(argv[1], "testrun") == 0) {
        return TestRun(argc >= 3 ? static_cast<unsigned>(atoi(argv[2])) : 100000);
    }
    if (argc == 4 && strcmp(argv[1], "attach") == 0) {
        return Attach(argv[2], static_cast<unsigned>(atoi(argv[3])));
    }
    if (argc == 3 && strcmp(argv[1], "rules") == 0) {
        NftRules(static_cast<unsigned>(atoi(argv[2])));
        return 0;
    }
    fprintf(stderr, "usage: %s testrun [REPEAT] | attach IFNAME RULES | rules RULES\n", argv[0]);
    return 2;
}
