#pragma once
// The extension process's side of the channel's datagrams, inline so that
// each program compiles it with its own flags (the helpers are static
// programs built without the tree's sanitizers): one header and payload in
// one sendmsg, and one datagram received with the descriptor it may carry.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "response/extensions/extension_ipc.h"

inline bool SendExtensionDatagram(int fd, uint32_t tag, uint32_t type, const void *payload, size_t length)
{
    if (length > EXTENSION_IPC_MAX_PAYLOAD) {
        return false;
    }
    ExtensionIpcHeader header{tag, EXTENSION_IPC_VERSION, EXTENSION_IPC_HEADER_SIZE, static_cast<uint16_t>(length),
                              type};
    struct iovec parts[2] = {{&header, sizeof(header)}, {const_cast<void *>(payload), length}};
    struct msghdr msg {};
    msg.msg_iov = parts;
    msg.msg_iovlen = length != 0 ? 2 : 1;
    return sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0;
}

// One datagram into *header and payload: recvmsg's count (0 when the peer
// closed, -1 on failure). A descriptor it carries goes to *passed when that
// is given and still -1; any other is closed, so none leaks.
inline ssize_t ReceiveExtensionDatagram(int fd, ExtensionIpcHeader *header, void *payload, size_t size, int *passed)
{
    struct iovec parts[2] = {{header, sizeof(*header)}, {payload, size}};
    alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    struct msghdr msg {};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t got;
    do {
        got = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return got;
    }
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int received = -1;
            memcpy(&received, CMSG_DATA(c), sizeof(received));
            if (passed != nullptr && *passed < 0) {
                *passed = received;
            } else {
                close(received);
            }
        }
    }
    return got;
}
