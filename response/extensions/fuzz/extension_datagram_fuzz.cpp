// libFuzzer program of the datagram reader: the input, after one byte of
// choices, is written raw as one datagram into a real sequenced-packet socket
// pair (optionally with a descriptor attached) and read back through the
// channel's Receive with a chosen buffer and ancillary room.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "response/extensions/extension_ipc.h"

namespace {

struct Pair {
    Pair()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
            Peer = fds[1];
            Channel.Open(fds[0], EXTENSION_CONTROL_TAG);
        }
        DevNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    ExtensionIpcChannel Channel;
    int Peer = -1;
    int DevNull = -1;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Pair pair;
    if (size < 1 || pair.Peer < 0) {
        return 0;
    }
    const uint8_t choices = data[0];
    const size_t length = size - 1 > EXTENSION_IPC_HEADER_SIZE + EXTENSION_IPC_MAX_PAYLOAD
                              ? EXTENSION_IPC_HEADER_SIZE + EXTENSION_IPC_MAX_PAYLOAD
                              : size - 1;
    struct iovec part = {const_cast<uint8_t *>(data + 1), length};
    struct msghdr msg {};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(2 * sizeof(int))] = {};
    if ((choices & 0x1) != 0 && pair.DevNull >= 0) {
        const int count = (choices & 0x2) != 0 ? 2 : 1;
        const int fds[2] = {pair.DevNull, pair.DevNull};
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
        struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(count * sizeof(int));
        memcpy(CMSG_DATA(cmsg), fds, count * sizeof(int));
    }
    if (sendmsg(pair.Peer, &msg, MSG_DONTWAIT) < 0) {
        return 0;
    }
    static std::vector<unsigned char> buffer(EXTENSION_IPC_BUFFER_SIZE);
    const size_t room = (choices & 0x4) != 0 ? 16 : buffer.size();
    int received[4] = {-1, -1, -1, -1};
    const ULONG ancillaryRoom[4] = {0, sizeof(int), 2 * sizeof(int), sizeof(received)};
    ExtensionIpcAncillary ancillary = {0, received, ancillaryRoom[(choices >> 3) & 0x3]};
    ULONG type = 0;
    const int flags = (choices & 0x20) != 0 ? MSG_PEEK | MSG_TRUNC : 0;
    const ssize_t got = pair.Channel.Receive(&type, buffer.data(), room, ancillary.Length != 0 ? &ancillary : nullptr,
                                             flags | MSG_DONTWAIT);
    if (got >= 0 && ancillary.Length != 0 && ancillary.Type == SCM_RIGHTS) {
        const ULONG kept = ancillary.Length < ancillaryRoom[(choices >> 3) & 0x3] ? ancillary.Length
                                                                                  : ancillaryRoom[(choices >> 3) & 0x3];
        for (ULONG i = 0; i < kept / sizeof(int); ++i) {
            close(received[i]);
        }
    }
    // A peeked datagram is read and dropped, so the next input starts empty.
    unsigned char drain[EXTENSION_IPC_HEADER_SIZE + EXTENSION_IPC_MAX_PAYLOAD];
    alignas(struct cmsghdr) unsigned char rest[CMSG_SPACE(4 * sizeof(int))];
    for (;;) {
        struct iovec whole = {drain, sizeof(drain)};
        struct msghdr left {};
        left.msg_iov = &whole;
        left.msg_iovlen = 1;
        left.msg_control = rest;
        left.msg_controllen = sizeof(rest);
        if (recvmsg(pair.Channel.Socket(), &left, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) < 0) {
            break;
        }
        for (struct cmsghdr *cmsg = CMSG_FIRSTHDR(&left); cmsg != nullptr; cmsg = CMSG_NXTHDR(&left, cmsg)) {
            if (cmsg->cmsg_type == SCM_RIGHTS) {
                for (size_t offset = 0; offset + sizeof(int) <= cmsg->cmsg_len - CMSG_LEN(0); offset += sizeof(int)) {
                    int fd;
                    memcpy(&fd, CMSG_DATA(cmsg) + offset, sizeof(fd));
                    close(fd);
                }
            }
        }
    }
    return 0;
}
