// Route-netlink replies over arbitrary bytes: the walk over one received
// buffer, attribute indexing of link and address messages, and the address
// message parser. The first message's port id and sequence number stand for
// the socket's and the request's, so later messages can match or not.

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/host/route_netlink.h"
#include "runtime/testing/fuzz_support.h"

namespace {

struct Walk {
    const UCHAR *Begin;
    size_t Size;
    const UCHAR *Last; // the previous message handed out
    ULONG Calls;
};

// Indexes the attributes behind a fixed body; every entry lies in the message.
void CheckAttributes(const nlmsghdr *message, ULONG length, size_t bodySize, USHORT maximumType)
{
    const ULONG offset = NLMSG_LENGTH(bodySize);
    if (length <= offset) {
        return;
    }
    std::vector<const rtattr *> table(maximumType + 1u, nullptr);
    const auto *begin = reinterpret_cast<const UCHAR *>(message);
    const auto *attributes = reinterpret_cast<const rtattr *>(begin + offset);
    const NTSTATUS status = GetRtnetlinkAttributes(table.data(), maximumType, attributes, int(length - offset));
    QV_FUZZ_CHECK(NT_SUCCESS(status));
    for (USHORT type = 0; type <= maximumType; ++type) {
        const rtattr *entry = table[type];
        if (entry == nullptr) {
            continue;
        }
        const auto *at = reinterpret_cast<const UCHAR *>(entry);
        QV_FUZZ_CHECK(at >= begin + offset && at + sizeof(rtattr) <= begin + length);
        QV_FUZZ_CHECK(entry->rta_type == type && entry->rta_len >= sizeof(rtattr));
        QV_FUZZ_CHECK(at + entry->rta_len <= begin + length);
        // Touch the payload: a read past the message shows here.
        volatile UCHAR sink = 0;
        for (ULONG i = sizeof(rtattr); i < entry->rta_len; ++i) {
            sink = sink ^ at[i];
        }
    }
}

NTSTATUS OnMessage(void *context, const nlmsghdr *message, USHORT type, ULONG length)
{
    auto &walk = *static_cast<Walk *>(context);
    const auto *at = reinterpret_cast<const UCHAR *>(message);
    QV_FUZZ_CHECK(at >= walk.Begin && at + length <= walk.Begin + walk.Size);
    QV_FUZZ_CHECK((at - walk.Begin) % NLMSG_ALIGNTO == 0);
    QV_FUZZ_CHECK(walk.Last == nullptr || at > walk.Last);
    QV_FUZZ_CHECK(length == message->nlmsg_len && type == message->nlmsg_type && length >= sizeof(nlmsghdr));
    walk.Last = at;
    ++walk.Calls;

    if (type == RTM_NEWLINK || type == RTM_DELLINK) {
        CheckAttributes(message, length, sizeof(ifinfomsg), IFLA_MAX);
    }
    if (type == RTM_NEWADDR || type == RTM_DELADDR) {
        CheckAttributes(message, length, sizeof(ifaddrmsg), IFA_MAX);
    }
    if (type == RTM_NEWROUTE || type == RTM_DELROUTE) {
        CheckAttributes(message, length, sizeof(rtmsg), RTA_MAX);
    }
    UCHAR address[16];
    ULONG addressLength = 0xFFFF;
    UCHAR family = 0xFF;
    ULONG index = 0;
    UCHAR prefix = 0;
    BOOLEAN unusable = 2;
    const NTSTATUS status =
        ParseAddressMessage(message, sizeof(address), address, &addressLength, &family, &index, &prefix, &unusable);
    if (NT_SUCCESS(status)) {
        QV_FUZZ_CHECK(type == RTM_NEWADDR || type == RTM_DELADDR);
        QV_FUZZ_CHECK((family == AF_INET && addressLength == 4) || (family == AF_INET6 && addressLength == 16));
        QV_FUZZ_CHECK(family == AF_INET6 || !unusable);
    } else {
        QV_FUZZ_CHECK(addressLength == 0 && family == 0);
    }

    // The message's own flags pick the callback's answer, so stopping and
    // failing dumps are walked too.
    switch (message->nlmsg_flags & 0x3000) {
    case 0x1000:
        return STATUS_ALREADY_COMPLETE;
    case 0x2000:
        return STATUS_UNSUCCESSFUL;
    default:
        return STATUS_SUCCESS;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exactly as long as the input (a read past it shows) and, coming from
    // the allocator, aligned like a receive buffer.
    std::vector<UCHAR> exact(data, data + size);
    if (exact.empty()) {
        exact.push_back(0);
    }
    const UCHAR *buffer = exact.data();

    ULONG portId = 0x1234;
    ULONG sequence = 1;
    if (size >= sizeof(nlmsghdr)) {
        memcpy(&sequence, buffer + offsetof(nlmsghdr, nlmsg_seq), sizeof(sequence));
        memcpy(&portId, buffer + offsetof(nlmsghdr, nlmsg_pid), sizeof(portId));
    }
    for (bool truncated : {false, true}) {
        Walk walk = {exact.data(), size, nullptr, 0};
        bool done = false;
        const NTSTATUS status = ProcessRtnetlinkMessages(exact.data(), static_cast<ULONG>(size), truncated, portId,
                                                         sequence, OnMessage, &walk, &done);
        if (!done) {
            QV_FUZZ_CHECK(NT_SUCCESS(status));
        }
        if (!NT_SUCCESS(status)) {
            QV_FUZZ_CHECK(done);
        }
    }

    // Attribute indexing over the whole input as if it were attributes.
    if (size >= sizeof(rtattr)) {
        const rtattr *table[IFLA_MAX + 1];
        QV_FUZZ_CHECK(NT_SUCCESS(GetRtnetlinkAttributes(table, IFLA_MAX, reinterpret_cast<const rtattr *>(exact.data()),
                                                        static_cast<int>(size))));
    }
    return 0;
}
