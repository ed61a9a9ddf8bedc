// The route-netlink source's walk of one notification datagram of 60
// address messages (the aligned copy per message and the family filter
// included), beside the reference: the runtime's dump walker handing each
// message straight to ParseAddressMessage. The goal is to stay within 1.5x
// of the reference.

#include <benchmark/benchmark.h>

#include "network/visibility/route_netlink_source.h"
#include "network/visibility/testing/netlink_records.h"
#include "runtime/host/route_netlink.h"
#include "runtime/testing/fuzz_support.h"

namespace {

using namespace netlink_records;

Bytes Datagram()
{
    std::vector<Bytes> messages;
    for (uint8_t i = 0; i < 60; ++i) {
        Bytes message = Address(RTM_NEWADDR, AF_INET, 2 + i % 3, 24, 0, Bytes{10, 0, 1, i}, Bytes{10, 0, 0, i});
        nlmsghdr header;
        memcpy(&header, message.data(), sizeof(header));
        header.nlmsg_seq = 5;
        memcpy(message.data(), &header, sizeof(header));
        messages.push_back(message);
    }
    return Join(messages);
}

class CountingSink final : public IRouteNetlinkEventSink {
public:
    NTSTATUS OnNewLink(ULONG, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS OnClsactDeleted(ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS OnAddress(ULONG, UCHAR, const UCHAR *address, ULONG, ULONG, UCHAR) override
    {
        Sum += address[3];
        return STATUS_SUCCESS;
    }
    ULONG64 Sum = 0;
};

void BM_SourceWalk(benchmark::State &state)
{
    qv::fuzzing::QuietTrace();
    const Bytes datagram = Datagram();
    CountingSink sink;
    for (auto _ : state) {
        NetlinkDatagramOutcome outcome;
        (void)ProcessNetlinkMessage(datagram.data(), static_cast<ULONG>(datagram.size()), false, &sink, &outcome);
    }
    benchmark::DoNotOptimize(sink.Sum);
    state.SetItemsProcessed(state.iterations() * 60);
}
BENCHMARK(BM_SourceWalk);

NTSTATUS ParseOne(void *context, const nlmsghdr *message, USHORT, ULONG)
{
    UCHAR address[16];
    ULONG length = 0;
    UCHAR family = 0;
    ULONG index = 0;
    UCHAR prefix = 0;
    BOOLEAN unusable = FALSE;
    if (NT_SUCCESS(
            ParseAddressMessage(message, sizeof(address), address, &length, &family, &index, &prefix, &unusable))) {
        *static_cast<ULONG64 *>(context) += address[3];
    }
    return STATUS_SUCCESS;
}

void BM_ReferenceDumpWalk(benchmark::State &state)
{
    qv::fuzzing::QuietTrace();
    const Bytes datagram = Datagram();
    ULONG64 sum = 0;
    for (auto _ : state) {
        bool done = false;
        (void)ProcessRtnetlinkMessages(datagram.data(), static_cast<ULONG>(datagram.size()), false, 0, 5, ParseOne,
                                       &sum, &done);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 60);
}
BENCHMARK(BM_ReferenceDumpWalk);

} // namespace
