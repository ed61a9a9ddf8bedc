// libFuzzer: the DNS event actor's request and response parsers and the
// route-netlink walk (the first byte picks one).

#include <vector>

#include "bpf/events/dns_parser.h"
#include "bpf/events/network_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    std::vector<UCHAR> bytes(data + 1, data + size);
    const SIZED_BUFFER message{static_cast<ULONG>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
    switch (data[0] % 3) {
    case 0: {
        DnsParseResult result = ParseDnsResponse(";", &message);
        FreeDnsParseResult(&result);
        break;
    }
    case 1: {
        if (message.Data == nullptr) {
            break;
        }
        DnsRequestParser parser(&message);
        ULONG offset = 0;
        ULONG count = 0;
        for (int i = 0; i < 64; ++i) {
            USHORT type = 0;
            USHORT dnsClass = 0;
            char name[DNS_NAME_BUFFER];
            ULONG length = 0;
            if (parser.ParseRequest(&offset, &count, &type, &dnsClass, name, &length) != STATUS_MORE_ENTRIES) {
                break;
            }
        }
        break;
    }
    default:
        (void)WalkRouteMessages(nullptr, 1, 1, 24, bytes.data(), bytes.size());
        break;
    }
    return 0;
}
