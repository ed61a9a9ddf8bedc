#include "cloud/net/resolver.h"

#include <netdb.h>

#include <atomic>

#include "runtime/host/namespaces.h"

namespace {

const SocketResolver kForkSafeResolver = {SafeGetAddrInfo, freeaddrinfo};
std::atomic<const SocketResolver *> g_Resolver{&kForkSafeResolver};

} // namespace

int QvSocketGetAddrInfo(const char *host, const char *service, const struct addrinfo *hints,
                        struct addrinfo **result)
{
    *result = nullptr;
    return g_Resolver.load(std::memory_order_acquire)->GetAddrInfo(host, service, hints, result);
}

void QvSocketFreeAddrInfo(struct addrinfo *result)
{
    if (result != nullptr) {
        g_Resolver.load(std::memory_order_acquire)->FreeAddrInfo(result);
    }
}

void QvSetSocketResolver(const SocketResolver *resolver)
{
    g_Resolver.store(resolver != nullptr ? resolver : &kForkSafeResolver, std::memory_order_release);
}
