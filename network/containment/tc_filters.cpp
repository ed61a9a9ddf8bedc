#include "network/containment/tc_filters.h"

#include <bpf/libbpf.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/trace.h"
#include "runtime/host/route_netlink.h"

namespace {

constexpr ULONG kTcmsgSize = sizeof(tcmsg);
static_assert(kTcmsgSize == 20);
constexpr ULONG kAttributeHeader = sizeof(rtattr);

ULONG AlignAttribute(ULONG Length) { return (Length + 3u) & ~3u; }

// Walks attributes in Bytes[Offset, End); calls Visit(type, payload offset,
// payload length) until it returns true.
template <typename Visitor>
bool WalkAttributes(const UCHAR *Bytes, ULONG Offset, ULONG End, Visitor Visit)
{
    while (End - Offset >= kAttributeHeader) {
        rtattr attribute;
        memcpy(&attribute, Bytes + Offset, sizeof(attribute));
        const ULONG length = attribute.rta_len;
        if (length < kAttributeHeader || length > End - Offset) {
            return false;
        }
        if (Visit(static_cast<USHORT>(attribute.rta_type & 0x7FFF), Offset + kAttributeHeader,
                  length - kAttributeHeader)) {
            return true;
        }
        const ULONG step = AlignAttribute(length);
        if (step >= End - Offset) {
            return false;
        }
        Offset += step;
    }
    return false;
}

class FilterDumpRequest final : public RtnetlinkRequest {
public:
    FilterDumpRequest(ULONG InterfaceIndex, ULONG AttachPoint)
        : RtnetlinkRequest(RTM_GETTFILTER, AF_UNSPEC), m_InterfaceIndex(InterfaceIndex),
          m_Parent(AttachPoint == TC_ATTACH_INGRESS ? TC_PARENT_INGRESS : TC_PARENT_EGRESS)
    {
    }
    ULONG PayloadLength() const override { return kTcmsgSize; }
    void WritePayload(void *Payload) const override
    {
        tcmsg message{};
        message.tcm_family = AF_UNSPEC;
        message.tcm_ifindex = static_cast<int>(m_InterfaceIndex);
        message.tcm_handle = 0;
        message.tcm_parent = m_Parent;
        message.tcm_info = 0;
        memcpy(Payload, &message, sizeof(message));
    }

private:
    ULONG m_InterfaceIndex;
    ULONG m_Parent;
};

struct FilterSearch {
    const ULONG *ProgramId;
    bool StopAtFirst;
    bool Found = false;
    ULONG Handle = 0;
};

NTSTATUS OnFilter(void *Context, const nlmsghdr *Message, USHORT MessageType, ULONG Length)
{
    auto *search = static_cast<FilterSearch *>(Context);
    if (MessageType != RTM_NEWTFILTER || Length < NLMSG_HDRLEN) {
        return STATUS_SUCCESS;
    }
    const auto *message = reinterpret_cast<const tcmsg *>(reinterpret_cast<const UCHAR *>(Message) + NLMSG_HDRLEN);
    if (ParseTcmsgNetlinkMsg(message, Length - NLMSG_HDRLEN, search->ProgramId) != STATUS_SUCCESS) {
        return STATUS_SUCCESS;
    }
    tcmsg header;
    memcpy(&header, message, sizeof(header));
    search->Found = true;
    search->Handle = header.tcm_handle;
    return search->StopAtFirst ? STATUS_ALREADY_COMPLETE : STATUS_SUCCESS;
}

NTSTATUS RunFilterDump(ULONG InterfaceIndex, ULONG AttachPoint, FilterSearch *Search)
{
    RtnetlinkRequester requester(TC_RTNETLINK_TIMEOUT_SECONDS, 0);
    NTSTATUS status = requester.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error initializing RtnetlinkClient");
        return status;
    }
    FilterDumpRequest request(InterfaceIndex, AttachPoint);
    status = requester.Run(request, OnFilter, Search, [](void *Context) {
        auto *search = static_cast<FilterSearch *>(Context);
        search->Found = false;
        search->Handle = 0;
    });
    requester.Close();
    return status;
}

} // namespace

NTSTATUS CreateClsactQdisc(ULONG InterfaceIndex)
{
    LIBBPF_OPTS(bpf_tc_hook, hook, .ifindex = static_cast<int>(InterfaceIndex),
                .attach_point = static_cast<bpf_tc_attach_point>(BPF_TC_INGRESS | BPF_TC_EGRESS));
    int err = bpf_tc_hook_create(&hook);
    if (err == 0) {
        return STATUS_SUCCESS;
    }
    if (err == -EEXIST) {
        return STATUS_OBJECT_NAME_EXISTS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create clsact qdisc: %d", err);
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS ParseTcmsgNetlinkMsg(const tcmsg *Message, ULONG Length, const ULONG *ProgramId)
{
    if (Message == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ParseTcmsgNetlinkMsg called with null tcmsg parameter");
        return STATUS_INTERNAL_ERROR;
    }
    if (Length < kTcmsgSize) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const auto *bytes = reinterpret_cast<const UCHAR *>(Message);
    bool found = WalkAttributes(bytes, kTcmsgSize, Length, [&](USHORT Type, ULONG Offset, ULONG PayloadLength) {
        if (Type != TCA_OPTIONS_TYPE || PayloadLength <= 3) {
            return false;
        }
        return WalkAttributes(bytes, Offset, Offset + PayloadLength,
                              [&](USHORT NestedType, ULONG NestedOffset, ULONG NestedLength) {
                                  if (NestedType != TCA_BPF_ID_TYPE || NestedLength < sizeof(ULONG)) {
                                      return false;
                                  }
                                  ULONG id;
                                  memcpy(&id, bytes + NestedOffset, sizeof(id));
                                  return ProgramId == nullptr || id == *ProgramId;
                              });
    });
    return found ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS QueryTcFilterHandle(ULONG InterfaceIndex, ULONG AttachPoint, ULONG ProgramId, ULONG *Handle)
{
    FilterSearch search{&ProgramId, true};
    NTSTATUS status = RunFilterDump(InterfaceIndex, AttachPoint, &search);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error calling ForEachMessage()");
        return status;
    }
    if (search.Found) {
        *Handle = search.Handle;
    }
    return status;
}

NTSTATUS HasTcFilter(ULONG InterfaceIndex, ULONG AttachPoint, const ULONG *ProgramId, BOOLEAN *Found)
{
    *Found = FALSE;
    FilterSearch search{ProgramId, false};
    NTSTATUS status = RunFilterDump(InterfaceIndex, AttachPoint, &search);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error calling ForEachMessage()");
    }
    *Found = search.Found ? TRUE : FALSE;
    return status;
}
