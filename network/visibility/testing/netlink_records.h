#pragma once
// Byte-exact route-netlink messages for the tests and the fuzzer seeds:
// a link, qdisc or address message with its attributes, and datagrams of
// several messages.

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

namespace netlink_records {

using Bytes = std::vector<uint8_t>;

inline void AppendAttribute(Bytes &message, uint16_t type, const void *data, size_t length)
{
    rtattr attribute{};
    attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    attribute.rta_type = type;
    const size_t start = message.size();
    message.resize(start + RTA_SPACE(length), 0);
    memcpy(message.data() + start, &attribute, sizeof(attribute));
    memcpy(message.data() + start + RTA_LENGTH(0), data, length);
}

// A message of Type with the body and attributes given; the length is set.
inline Bytes Message(uint16_t type, const void *body, size_t bodyLength, const Bytes &attributes = {},
                     uint32_t sequence = 0)
{
    Bytes message(NLMSG_HDRLEN, 0);
    message.insert(message.end(), static_cast<const uint8_t *>(body), static_cast<const uint8_t *>(body) + bodyLength);
    message.resize(NLMSG_ALIGN(message.size()), 0);
    message.insert(message.end(), attributes.begin(), attributes.end());
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(message.size());
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    memcpy(message.data(), &header, sizeof(header));
    return message;
}

inline Bytes Link(uint16_t type, int index, unsigned flags)
{
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = index;
    info.ifi_flags = flags;
    return Message(type, &info, sizeof(info));
}

inline Bytes Qdisc(uint16_t type, int index, const std::string &kind)
{
    tcmsg tc{};
    tc.tcm_family = AF_UNSPEC;
    tc.tcm_ifindex = index;
    Bytes attributes;
    AppendAttribute(attributes, TCA_KIND, kind.c_str(), kind.size() + 1);
    return Message(type, &tc, sizeof(tc), attributes);
}

// An address message; Local (when not empty) is IFA_LOCAL, Address IFA_ADDRESS.
inline Bytes Address(uint16_t type, uint8_t family, int index, uint8_t prefix, uint8_t flags, const Bytes &address,
                     const Bytes &local = {})
{
    ifaddrmsg header{};
    header.ifa_family = family;
    header.ifa_prefixlen = prefix;
    header.ifa_flags = flags;
    header.ifa_index = static_cast<uint32_t>(index);
    Bytes attributes;
    if (!address.empty()) {
        AppendAttribute(attributes, IFA_ADDRESS, address.data(), address.size());
    }
    if (!local.empty()) {
        AppendAttribute(attributes, IFA_LOCAL, local.data(), local.size());
    }
    return Message(type, &header, sizeof(header), attributes);
}

inline Bytes Done(uint32_t sequence)
{
    const int32_t zero = 0;
    return Message(NLMSG_DONE, &zero, sizeof(zero), {}, sequence);
}

inline Bytes Join(const std::vector<Bytes> &messages)
{
    Bytes datagram;
    for (const Bytes &message : messages) {
        datagram.insert(datagram.end(), message.begin(), message.end());
    }
    return datagram;
}

} // namespace netlink_records
