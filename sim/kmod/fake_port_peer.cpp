#include "sim/kmod/fake_port_peer.h"

#include <fcntl.h>
#include <linux/genetlink.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace qv::sim {

namespace {

std::atomic<FakePortPeer *> g_Peer{nullptr};

Bytes TakeMessage(nl_msg *message)
{
    const nlmsghdr *header = nlmsg_hdr(message);
    const auto *bytes = reinterpret_cast<const UCHAR *>(header);
    Bytes out(bytes, bytes + header->nlmsg_len);
    nlmsg_free(message);
    return out;
}

int FakeSocket(int domain, int type, int protocol) { return g_Peer.load()->OnSocket(domain, type, protocol); }
int FakeBind(int, const sockaddr *, socklen_t) { return 0; }
ssize_t FakeSendTo(int fd, const void *buffer, size_t length, int, const sockaddr *, socklen_t)
{
    return g_Peer.load()->OnSendTo(fd, buffer, length);
}
ssize_t FakeRecv(int fd, void *buffer, size_t length, int flags) { return recv(fd, buffer, length, flags); }
int FakePoll(pollfd *fds, nfds_t count, int timeoutMs) { return poll(fds, count, timeoutMs); }
int FakeSetSockOpt(int, int level, int name, const void *value, socklen_t length)
{
    return g_Peer.load()->OnSetSockOpt(level, name, value, length);
}
int FakeFcntl(int fd, int command, int argument) { return fcntl(fd, command, argument); }
ULONG g_Processors = 4;
ULONG FakeProcessors() { return g_Processors; }

const KernelPortOps kFakeOps = {
    FakeSocket, FakeBind, FakeSendTo, FakeRecv, FakePoll, FakeSetSockOpt, FakeFcntl, FakeProcessors, recvmmsg,
};

} // namespace

Bytes BuildKernelMessage(USHORT family, std::optional<ULONG64> id, std::optional<ULONG> length, const Bytes *data)
{
    nl_msg *message = nlmsg_alloc_size(70 * 1024);
    genlmsg_put(message, 0, 0, family, 0, 0, 1, 1);
    if (id) {
        nla_put_u64(message, 3, *id);
    }
    if (length) {
        nla_put_u32(message, 4, *length);
    }
    if (data != nullptr) {
        nla_put(message, 5, static_cast<int>(data->size()), data->data());
    }
    return TakeMessage(message);
}

std::optional<Bytes> AnswerPortRequest(const Bytes &message, const FakePortScript &script, FakePortRequest *request)
{
    *request = {};
    if (message.size() < NLMSG_HDRLEN + GENL_HDRLEN) {
        return std::nullopt;
    }
    nlmsghdr header;
    memcpy(&header, message.data(), sizeof(header));
    const UCHAR command = message[NLMSG_HDRLEN];
    if (header.nlmsg_type == GENL_ID_CTRL && command == CTRL_CMD_GETFAMILY) {
        // The name attribute follows the generic header.
        const size_t at = NLMSG_HDRLEN + GENL_HDRLEN;
        USHORT attributeLength = 0;
        if (message.size() < at + NLA_HDRLEN) {
            return std::nullopt;
        }
        memcpy(&attributeLength, message.data() + at, sizeof(attributeLength));
        if (attributeLength < NLA_HDRLEN || at + attributeLength > message.size()) {
            return std::nullopt;
        }
        std::string name(
            reinterpret_cast<const char *>(message.data() + at + NLA_HDRLEN),
            strnlen(reinterpret_cast<const char *>(message.data() + at + NLA_HDRLEN), attributeLength - NLA_HDRLEN));
        USHORT family = 0;
        if (name == "VELMONQUIST_NL1") {
            family = kFakeFamilyComms;
        } else if (name == "VELMONQUIST_NL2") {
            family = kFakeFamilyBridge;
        }
        request->FamilyName = name;
        if (family == 0) {
            return std::nullopt;
        }
        nl_msg *answer = nlmsg_alloc();
        genlmsg_put(answer, 0, 0, GENL_ID_CTRL, 0, 0, CTRL_CMD_NEWFAMILY, 2);
        nla_put_string(answer, CTRL_ATTR_FAMILY_NAME, name.c_str());
        if (script.WrongSecondAttribute) {
            nla_put_u32(answer, CTRL_ATTR_VERSION, 1);
        } else {
            nla_put_u16(answer, CTRL_ATTR_FAMILY_ID, family);
        }
        nla_put_u32(answer, CTRL_ATTR_HDRSIZE, 0);
        return TakeMessage(answer);
    }
    if ((header.nlmsg_type == kFakeFamilyComms || header.nlmsg_type == kFakeFamilyBridge) && command == 1) {
        request->RegisteredFamily = header.nlmsg_type;
        request->Pid = header.nlmsg_pid;
        nl_msg *answer = nlmsg_alloc();
        if (script.AcknowledgeRegistration) {
            nlmsghdr *put = nlmsg_put(answer, header.nlmsg_pid, header.nlmsg_seq, NLMSG_ERROR, sizeof(nlmsgerr), 0);
            nlmsgerr acknowledgement{};
            acknowledgement.msg = header;
            memcpy(nlmsg_data(put), &acknowledgement, sizeof(acknowledgement));
        } else {
            genlmsg_put(answer, header.nlmsg_pid, header.nlmsg_seq, header.nlmsg_type, 0, 0, 1, 1);
        }
        return TakeMessage(answer);
    }
    return std::nullopt;
}

Bytes EventMessageData(const Bytes &frame)
{
    Bytes data(4 + frame.size());
    const ULONG type = 3;
    memcpy(data.data(), &type, sizeof(type));
    if (!frame.empty()) {
        memcpy(data.data() + 4, frame.data(), frame.size());
    }
    return data;
}

FakePortPeer::FakePortPeer(FakePortScript script) : m_Script(std::move(script))
{
    g_Processors = m_Script.Processors;
    g_Peer.store(this);
}

FakePortPeer::~FakePortPeer()
{
    FakePortPeer *self = this;
    g_Peer.compare_exchange_strong(self, nullptr);
    std::lock_guard<std::mutex> hold(m_Lock);
    if (m_Peer >= 0) {
        close(m_Peer);
    }
    for (int fd : m_Closed) {
        close(fd);
    }
}

const KernelPortOps *FakePortPeer::Ops() const { return &kFakeOps; }

int FakePortPeer::OnSocket(int, int, int)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return -1;
    }
    // A large enough send buffer for a whole burst of 64 KiB messages.
    const int size = 8 << 20;
    (void)setsockopt(pair[1], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size));
    (void)setsockopt(pair[0], SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    std::lock_guard<std::mutex> hold(m_Lock);
    if (m_Peer >= 0) {
        m_Closed.push_back(m_Peer);
    }
    m_Port = pair[0];
    m_Peer = pair[1];
    ++m_Seen.Sockets;
    return pair[0];
}

int FakePortPeer::OnSetSockOpt(int level, int name, const void *value, socklen_t length)
{
    if (level != SOL_SOCKET || name != SO_RCVBUFFORCE || length != sizeof(int)) {
        errno = EINVAL;
        return -1;
    }
    int size = 0;
    memcpy(&size, value, sizeof(size));
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Seen.ReceiveBufferSizes.push_back(size);
    const size_t call = m_RcvbufCall++;
    if (call < m_Script.ReceiveBufferErrors.size() && m_Script.ReceiveBufferErrors[call] != 0) {
        errno = m_Script.ReceiveBufferErrors[call];
        return -1;
    }
    return 0;
}

ssize_t FakePortPeer::OnSendTo(int, const void *buffer, size_t length)
{
    const auto *bytes = static_cast<const UCHAR *>(buffer);
    Bytes message(bytes, bytes + length);
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Seen.Requests.push_back(message);
    }
    if (!Answer(message)) {
        errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(length);
}

bool FakePortPeer::Answer(const Bytes &message)
{
    FakePortRequest request;
    const std::optional<Bytes> answer = AnswerPortRequest(message, m_Script, &request);
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        if (!request.FamilyName.empty()) {
            m_Seen.FamilyRequests.push_back(request.FamilyName);
        }
        if (request.RegisteredFamily != 0) {
            m_Seen.RegisteredPids.push_back(request.Pid);
        }
    }
    return answer && Send(*answer);
}

bool FakePortPeer::Send(const Bytes &message)
{
    int peer;
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        peer = m_Peer;
    }
    return peer >= 0 &&
           send(peer, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

bool FakePortPeer::Deliver(const Bytes &data, std::optional<ULONG64> id)
{
    return Send(BuildKernelMessage(kFakeFamilyBridge, id, static_cast<ULONG>(data.size()), &data));
}

void FakePortPeer::Hangup()
{
    std::lock_guard<std::mutex> hold(m_Lock);
    if (m_Peer >= 0) {
        close(m_Peer);
        m_Peer = -1;
    }
}

int FakePortPeer::PortDescriptor() const
{
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Port;
}

FakePortPeer::Seen FakePortPeer::Observed() const
{
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Seen;
}

} // namespace qv::sim
