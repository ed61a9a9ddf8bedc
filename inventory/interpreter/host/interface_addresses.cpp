#define QV_TRACE_FACILITY 3
#include "inventory/interpreter/host/interface_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "runtime/base/trace.h"

namespace VCI {

NTSTATUS GetInterfaceIpAddresses(VciVector<VciString> &addresses)
{
    addresses.clear();
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) == -1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get the interface information");
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS result = STATUS_SUCCESS;
    for (ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        const sockaddr *address = entry->ifa_addr;
        if (address == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get the interface information");
            continue;
        }
        socklen_t length = 0;
        if (address->sa_family == AF_INET) {
            const auto *v4 = reinterpret_cast<const sockaddr_in *>(address);
            if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127) {
                continue;
            }
            length = sizeof(sockaddr_in);
        } else if (address->sa_family == AF_INET6) {
            const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(address);
            if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
                continue;
            }
            length = sizeof(sockaddr_in6);
        } else {
            continue;
        }
        char host[NI_MAXHOST] = {};
        if (getnameinfo(address, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get the interface information");
            result = STATUS_UNSUCCESSFUL;
            break;
        }
        if (host[0] == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "IP address string is empty");
            result = STATUS_UNSUCCESSFUL;
            break;
        }
        addresses.emplace_back(host, PoolTagAllocator<char>(QV_TAG_VCI_NARROW));
    }
    freeifaddrs(list);
    return result;
}

bool IsValidIpAddress(const VciString &text)
{
    unsigned char scratch[sizeof(in6_addr)];
    if (text.find(':') == VciString::npos) {
        return inet_pton(AF_INET, text.c_str(), scratch) == 1;
    }
    // Only a link-local address names its interface; the zone is a name
    // or an index, and the address before it must parse on its own.
    size_t percent = text.find('%');
    if (percent == VciString::npos) {
        return inet_pton(AF_INET6, text.c_str(), scratch) == 1;
    }
    const std::string address(text.c_str(), percent);
    const std::string zone(text.c_str() + percent + 1);
    if (zone.empty() || zone.size() >= IF_NAMESIZE || zone.find_first_of("%/ ") != std::string::npos) {
        return false;
    }
    in6_addr parsed{};
    if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) {
        return false;
    }
    return IN6_IS_ADDR_LINKLOCAL(&parsed) || IN6_IS_ADDR_MC_LINKLOCAL(&parsed);
}

} // namespace VCI
