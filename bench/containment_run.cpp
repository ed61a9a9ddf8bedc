// The containment classifiers' runner for containment_compare.sh:
//   containment_run testrun [REPEAT]    ns per packet through BPF_PROG_TEST_RUN
//   containment_run attach IFNAME RULES [v1|v2]
//                                        the classifier on IFNAME's ingress,
//                                        RULES IPv4 rules no test packet matches
//   containment_run rules RULES          the same rules as nft rule text
//   containment_run send ADDRESS PORT COUNT
//   containment_run receive PORT         counts until 1 s without packets
// Output lines are "key value".
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "network/containment/netcontain_maps.h"
#include "network/containment/netcontain_object.h"
#include "network/containment/tc_filters.h"
#include "network/containment/testing/netcontain_frames.h"
#include "runtime/host/btf_probe.h"

using namespace netcontain_testing;

namespace {

// Rules that a packet from 10.250.0.1 to 10.250.0.2:9 never matches: each
// names another remote address, so every slot is compared (the worst miss).
std::vector<NfreIpRule> MissRules(unsigned count, UCHAR direction)
{
    std::vector<NfreIpRule> rules;
    for (unsigned i = 0; i < count; ++i) {
        rules.push_back(Rule4(NFRE_ACTION_DENY, direction, 17, 0, 0, Ip4(10, 251, (i >> 8) & 0xFF, i & 0xFF), 0, 0, 9));
    }
    return rules;
}

double Now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

__attribute__((format(printf, 2, 0))) int Quiet(libbpf_print_level level, const char *format, va_list args)
{
    return level == LIBBPF_WARN ? vfprintf(stderr, format, args) : 0;
}

double NsPerPacket(int program, const Bytes &frame, unsigned repeat)
{
    Bytes out(frame.size() + 64);
    LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = frame.data(), .data_out = out.data(),
                .data_size_in = static_cast<__u32>(frame.size()), .data_size_out = static_cast<__u32>(out.size()),
                .repeat = static_cast<int>(repeat));
    if (bpf_prog_test_run_opts(program, &opts) != 0) {
        perror("BPF_PROG_TEST_RUN");
        exit(1);
    }
    return opts.duration; // the kernel's mean per run, ns
}

int TestRunVerdict(int program, const Bytes &frame)
{
    Bytes out(frame.size() + 64);
    LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = frame.data(), .data_out = out.data(),
                .data_size_in = static_cast<__u32>(frame.size()), .data_size_out = static_cast<__u32>(out.size()),
                .repeat = 1);
    return bpf_prog_test_run_opts(program, &opts) == 0 ? static_cast<int>(opts.retval) : -1000;
}

int TestRun(unsigned repeat)
{
    const Bytes frame = Ipv4Frame(17, Ip4(10, 250, 0, 1), Ip4(10, 250, 0, 2), 40000, 9);
    // r0 = TC_ACT_UNSPEC; exit
    const bpf_insn insns[] = {{BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, -1}, {BPF_JMP | BPF_EXIT, 0, 0, 0, 0}};
    int bare = bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, "nc_bare", "GPL", insns, 2, nullptr);
    if (bare < 0) {
        perror("bpf_prog_load");
        return 1;
    }
    printf("bare_ns %.1f\n", NsPerPacket(bare, frame, repeat));
    close(bare);
    std::vector<NetContainVariant> variants = {NetContainVariant::V1};
    if (IsForEachMapElemSupported()) {
        variants.push_back(NetContainVariant::V2);
    }
    for (NetContainVariant variant : variants) {
        NetContainObject object;
        if (object.Load(variant) != STATUS_SUCCESS || SetNCState(object, NC_ENABLED) != STATUS_SUCCESS) {
            return 1;
        }
        for (unsigned count : {0u, 64u, 380u}) {
            auto rules = MissRules(count, NFRE_DIRECTION_OUTBOUND);
            if (ReplaceNetContainRules(object, rules.data(), count) != STATUS_SUCCESS) {
                return 1;
            }
            if (TestRunVerdict(object.EgressFd(), frame) != -1) {
                fprintf(stderr, "the worst-miss packet was not passed\n");
                return 1;
            }
            printf("v%d_%u_ns %.1f\n", variant == NetContainVariant::V2 ? 2 : 1, count,
                   NsPerPacket(object.EgressFd(), frame, repeat));
        }
    }
    return 0;
}

int Attach(const char *name, unsigned count, NetContainVariant variant)
{
    ULONG index = if_nametoindex(name);
    NetContainObject object;
    if (index == 0 || object.Load(variant) != STATUS_SUCCESS) {
        return 1;
    }
    // Inbound rules: the ingress hook compares every one of them.
    std::vector<NfreIpRule> rules = MissRules(count, NFRE_DIRECTION_INBOUND);
    if (ReplaceNetContainRules(object, rules.data(), count) != STATUS_SUCCESS ||
        SetNCState(object, NC_ENABLED) != STATUS_SUCCESS) {
        return 1;
    }
    NTSTATUS status = CreateClsactQdisc(index);
    if (!NT_SUCCESS(status)) {
        return 1;
    }
    LIBBPF_OPTS(bpf_tc_hook, ingress, .ifindex = static_cast<int>(index), .attach_point = BPF_TC_INGRESS);
    LIBBPF_OPTS(bpf_tc_opts, in, .prog_fd = object.IngressFd(), .priority = 1);
    if (bpf_tc_attach(&ingress, &in) != 0) {
        perror("bpf_tc_attach");
        return 1;
    }
    printf("attached_variant v%d\n", object.Variant() == NetContainVariant::V2 ? 2 : 1);
    return 0; // the filter keeps the programs and maps alive
}

// The nftables equal of MissRules on ingress: one rule per remote address.
int NftRules(unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        printf("add rule netdev nc ingress ip saddr 10.251.%u.%u udp sport 9 drop\n", (i >> 8) & 0xFF, i & 0xFF);
    }
    return 0;
}

int Send(const char *address, unsigned port, unsigned long count)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || inet_pton(AF_INET, address, &to.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
        perror("send socket");
        return 1;
    }
    char payload[18] = {};
    unsigned long sent = 0, failed = 0;
    double start = Now();
    while (sent + failed < count) {
        if (send(fd, payload, sizeof(payload), 0) == static_cast<ssize_t>(sizeof(payload))) {
            ++sent;
        } else {
            ++failed;
        }
    }
    double seconds = Now() - start;
    printf("sent %lu\nsend_failed %lu\nsend_seconds %.3f\nsend_pps %.0f\n", sent, failed, seconds, sent / seconds);
    close(fd);
    return 0;
}

int Receive(unsigned port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 32 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof(at)) != 0) {
        perror("receive socket");
        return 1;
    }
    printf("ready 1\n");
    fflush(stdout);
    unsigned long received = 0;
    double first = 0, last = 0;
    char buffer[64];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, received == 0 ? 30000 : 1000);
        if (ready <= 0) {
            break;
        }
        while (recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
            if (received++ == 0) {
                first = Now();
            }
            last = Now();
        }
    }
    printf("received %lu\nreceive_pps %.0f\n", received, last > first ? received / (last - first) : 0.0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    libbpf_set_print(Quiet);
    if (argc >= 2 && strcmp(argv[1], "testrun") == 0) {
        return TestRun(argc >= 3 ? static_cast<unsigned>(atoi(argv[2])) : 100000);
    }
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "attach") == 0) {
        NetContainVariant variant = PreferredNetContainVariant();
        if (argc == 5) {
            variant = strcmp(argv[4], "v2") == 0 ? NetContainVariant::V2 : NetContainVariant::V1;
        }
        return Attach(argv[2], static_cast<unsigned>(atoi(argv[3])), variant);
    }
    if (argc == 3 && strcmp(argv[1], "rules") == 0) {
        return NftRules(static_cast<unsigned>(atoi(argv[2])));
    }
    if (argc == 5 && strcmp(argv[1], "send") == 0) {
        return Send(argv[2], static_cast<unsigned>(atoi(argv[3])), strtoul(argv[4], nullptr, 10));
    }
    if (argc == 3 && strcmp(argv[1], "receive") == 0) {
        return Receive(static_cast<unsigned>(atoi(argv[2])));
    }
    fprintf(stderr,
            "usage: %s testrun [REPEAT] | attach IFNAME RULES [v1|v2] | rules RULES | send ADDRESS PORT COUNT | "
            "receive PORT\n",
            argv[0]);
    return 2;
}
