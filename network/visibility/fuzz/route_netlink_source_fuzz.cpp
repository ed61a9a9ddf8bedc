// Route-netlink notification datagrams through the source's message walk:
// the input is one datagram, copied into a block of its own size so that a
// read past it is caught; what the walk hands on must be well formed.
#include <cstdint>
#include <cstring>
#include <memory>

#include <sys/socket.h>

#include "network/visibility/route_netlink_source.h"
#include "runtime/testing/fuzz_support.h"

namespace {

class CheckingSink final : public IRouteNetlinkEventSink {
public:
    NTSTATUS OnNewLink(ULONG, ULONG linkStatus) override
    {
        QV_FUZZ_CHECK(linkStatus <= LINK_STATUS_RUNNING);
        return STATUS_SUCCESS;
    }
    NTSTATUS OnClsactDeleted(ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS OnAddress(ULONG change, UCHAR family, const UCHAR *address, ULONG addressLength, ULONG, UCHAR) override
    {
        QV_FUZZ_CHECK(change == IP_CHANGE_ADDED || change == IP_CHANGE_REMOVED);
        QV_FUZZ_CHECK((family == AF_INET && addressLength == 4) || (family == AF_INET6 && addressLength == 16));
        QV_FUZZ_CHECK(address != nullptr);
        return (address[0] & 1) != 0 ? STATUS_CANCELLED : STATUS_SUCCESS;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    if (size > SECURITY_MODULE_RECEIVE_BUFFER) {
        return 0;
    }
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) {
        memcpy(copy.get(), data, size);
    }
    CheckingSink sink;
    for (const bool truncated : {false, true}) {
        NetlinkDatagramOutcome outcome;
        const NTSTATUS status = ProcessNetlinkMessage(copy.get(), static_cast<ULONG>(size), truncated, &sink, &outcome);
        QV_FUZZ_CHECK(status == STATUS_SUCCESS || status == STATUS_INVALID_PARAMETER ||
                      (truncated && status == STATUS_NETLINK_TRUNCATED));
        QV_FUZZ_CHECK(!outcome.Done || outcome.Failed == 0);
    }
    return 0;
}
