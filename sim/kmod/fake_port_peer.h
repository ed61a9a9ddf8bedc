#pragma once
// A stand-in for the kernel modules' end of a kernel port. This kernel has no
// module support and user space cannot register a generic-netlink family, so
// the port's socket calls are pointed (through kmod/testing/kmod_seams.h) at
// one end of an AF_UNIX SOCK_SEQPACKET pair whose other end the peer holds.
// The peer answers the controller's family request and the registration as
// a module does, and sends messages built with the real libnl (attributes 3,
// 4 and 5 around a KernelEventFrame).

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kmod/kernel_port_ops.h"
#include "runtime/base/types.h"

namespace qv::sim {

using Bytes = std::vector<UCHAR>;

// Family ids the peer hands out.
inline constexpr USHORT kFakeFamilyComms = 0x20;
inline constexpr USHORT kFakeFamilyBridge = 0x21;

struct FakePortScript {
    // The controller's answer carries another attribute in the family id's
    // place.
    bool WrongSecondAttribute = false;
    // The registration is answered with an acknowledgement (NLMSG_ERROR, 0).
    bool AcknowledgeRegistration = false;
    // errno of each SO_RCVBUFFORCE call in turn (0 accepts); calls past the
    // list are accepted.
    std::vector<int> ReceiveBufferErrors;
    ULONG Processors = 4;
};

// libnl-built kernel messages: nlmsghdr and genlmsghdr of the family, then
// attribute 3 (u64) when id is set, 4 (u32) when length is set, 5 when data
// is set.
Bytes BuildKernelMessage(USHORT family, std::optional<ULONG64> id, std::optional<ULONG> length, const Bytes *data);
// The data of a type-3 message around a frame.
Bytes EventMessageData(const Bytes &frame);

// What a request to the peer was: a family look-up (the name asked for) or a
// registration (the family and the sender's process id).
struct FakePortRequest {
    std::string FamilyName;
    USHORT RegisteredFamily = 0;
    ULONG Pid = 0;
};
// The module's answer to a family look-up or a registration as the script
// says; none for anything else (or an unknown family).
std::optional<Bytes> AnswerPortRequest(const Bytes &message, const FakePortScript &script, FakePortRequest *request);

class FakePortPeer {
public:
    explicit FakePortPeer(FakePortScript script = {});
    ~FakePortPeer();
    FakePortPeer(const FakePortPeer &) = delete;
    FakePortPeer &operator=(const FakePortPeer &) = delete;

    // The call table to install; it leads to this peer while it lives.
    const KernelPortOps *Ops() const;

    // Sends one message on the last opened port (false when none is open or
    // the send failed); Deliver wraps a frame's message data for the family.
    bool Send(const Bytes &message);
    bool Deliver(const Bytes &data, std::optional<ULONG64> id = 1);
    // Closes the peer's end of the last opened port.
    void Hangup();
    // The sensor's end of the last port, -1 before any.
    int PortDescriptor() const;

    struct Seen {
        std::vector<std::string> FamilyRequests; // names asked for, in order
        std::vector<Bytes> Requests;             // every message sent to the peer
        std::vector<ULONG> RegisteredPids;
        std::vector<int> ReceiveBufferSizes;
        int Sockets = 0;
    };
    Seen Observed() const;

    // The calls of the table.
    int OnSocket(int domain, int type, int protocol);
    ssize_t OnSendTo(int fd, const void *buffer, size_t length);
    int OnSetSockOpt(int level, int name, const void *value, socklen_t length);

private:
    bool Answer(const Bytes &message);

    FakePortScript m_Script;
    mutable std::mutex m_Lock;
    Seen m_Seen;
    int m_Port = -1;
    int m_Peer = -1;
    std::vector<int> m_Closed;
    size_t m_RcvbufCall = 0;
};

} // namespace qv::sim
