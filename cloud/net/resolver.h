#pragma once
// Name resolution of the sockets: the fork-safe getaddrinfo, behind a seam so
// that tests can hand out address lists of their own (both families for one
// name, or a name that never resolves) and count the attempts.

struct addrinfo;

struct SocketResolver {
    int (*GetAddrInfo)(const char *host, const char *service, const struct addrinfo *hints,
                       struct addrinfo **result);
    void (*FreeAddrInfo)(struct addrinfo *result);
};

int QvSocketGetAddrInfo(const char *host, const char *service, const struct addrinfo *hints,
                        struct addrinfo **result);
void QvSocketFreeAddrInfo(struct addrinfo *result);

// Null restores SafeGetAddrInfo and freeaddrinfo; the table must outlive its use.
void QvSetSocketResolver(const SocketResolver *resolver);
