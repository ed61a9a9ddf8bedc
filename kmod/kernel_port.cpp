#define QV_TRACE_FACILITY 24
#include "kmod/kernel_port.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "kmod/kernel_port_ops.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"

namespace {

// libnl's attribute policy record (struct nla_policy) and its type numbers.
struct NlaPolicy {
    USHORT Type;
    USHORT MinLength;
    USHORT MaxLength;
};
enum : USHORT {
    NLA_TYPE_UNSPEC = 0,
    NLA_TYPE_U32 = 3,
    NLA_TYPE_U64 = 4,
    NLA_TYPE_STRING = 5,
};

using GenlmsgAttrlenFn = int (*)(const genlmsghdr *, int);
using GenlmsgAttrdataFn = nlattr *(*)(const genlmsghdr *, int);
using NlaParseFn = int (*)(nlattr **, int, nlattr *, int, const NlaPolicy *);
using NlaGetU64Fn = uint64_t (*)(const nlattr *);
using NlaGetU32Fn = uint32_t (*)(const nlattr *);
using NlaDataFn = void *(*)(const nlattr *);

// Written at start-up only, read afterwards without a lock.
struct NetlinkLibrary {
    void *Core = nullptr;
    void *Genl = nullptr;
    GenlmsgAttrlenFn GenlmsgAttrlen = nullptr;
    GenlmsgAttrdataFn GenlmsgAttrdata = nullptr;
    NlaParseFn NlaParse = nullptr;
    NlaGetU64Fn NlaGetU64 = nullptr;
    NlaGetU32Fn NlaGetU32 = nullptr;
    NlaDataFn NlaData = nullptr;
};
NetlinkLibrary g_Netlink;

const NlaPolicy kPortPolicy[KERNEL_PORT_ATTR_MAX + 1] = {
    {},
    {NLA_TYPE_U64, 0, 0},
    {NLA_TYPE_STRING, 0, 0},
    {NLA_TYPE_U64, 0, 0},
    {NLA_TYPE_U32, 0, 0},
    {NLA_TYPE_UNSPEC, 0, 0},
};

constexpr ULONG kNetlinkHeader = 16;
constexpr ULONG kGenericHeader = 4;
constexpr ULONG kAttributeHeader = 4;

constexpr ULONG Align4(ULONG value) { return (value + 3u) & ~3u; }

USHORT ReadU16(const UCHAR *at)
{
    USHORT value;
    memcpy(&value, at, sizeof(value));
    return value;
}
ULONG ReadU32(const UCHAR *at)
{
    ULONG value;
    memcpy(&value, at, sizeof(value));
    return value;
}

template <typename T>
bool Resolve(void *handle, const char *name, T *entry)
{
    dlerror();
    void *symbol = dlsym(handle, name);
    const char *error = dlerror();
    if (error != nullptr || symbol == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "dlsym #symbol failed: %s", error != nullptr ? error : name);
        return false;
    }
    *entry = reinterpret_cast<T>(symbol);
    return true;
}

sockaddr_nl KernelAddress()
{
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    return address;
}

bool SendWhole(int descriptor, const UCHAR *message, ULONG length, const char *stage)
{
    const sockaddr_nl address = KernelAddress();
    const ssize_t sent = GetKernelPortOps()->SendTo(descriptor, message, length, 0,
                                                    reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    if (sent < 0 || static_cast<size_t>(sent) < length) {
        QV_TRACE(TRACE_LEVEL_ERROR, "netlink sendto() returned %d during %s: %!ERRNO!", static_cast<int>(sent), stage,
                 sent < 0 ? errno : 0);
        return false;
    }
    return true;
}

// Receives one answer of the registration exchange and applies the length
// and type checks; the received length, or -1.
ssize_t ReceiveAnswer(int descriptor, UCHAR *buffer, const char *stage)
{
    memset(buffer, 0, KERNEL_PORT_RECEIVE_SIZE);
    const ssize_t received = GetKernelPortOps()->Recv(descriptor, buffer, KERNEL_PORT_RECEIVE_SIZE, 0);
    if (received < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "netlink recv() failed during %s: %!ERRNO!", stage, errno);
        return -1;
    }
    const ULONG declared = received >= static_cast<ssize_t>(kNetlinkHeader) ? ReadU32(buffer) : 0;
    if (received < static_cast<ssize_t>(kNetlinkHeader) || declared < kNetlinkHeader ||
        declared > static_cast<size_t>(received)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "invalid message during %s", stage);
        return -1;
    }
    if (ReadU16(buffer + 4) == NLMSG_ERROR) {
        QV_TRACE(TRACE_LEVEL_ERROR, "receive error during %s", stage);
        return -1;
    }
    return static_cast<ssize_t>(declared);
}

// One per-call buffer of the receive size, zeroed.
struct ReceiveBuffer {
    ReceiveBuffer()
        : Bytes(static_cast<UCHAR *>(ExAllocatePoolWithTag(1, KERNEL_PORT_RECEIVE_SIZE, QV_TAG_KERNEL_PORT_MESSAGE)))
    {
    }
    ~ReceiveBuffer()
    {
        if (Bytes != nullptr) {
            ExFreePoolWithTag(Bytes, QV_TAG_KERNEL_PORT_MESSAGE);
        }
    }
    ReceiveBuffer(const ReceiveBuffer &) = delete;
    ReceiveBuffer &operator=(const ReceiveBuffer &) = delete;
    UCHAR *Bytes;
};

bool SetReceiveBuffer(int descriptor, ULONG size)
{
    const int value = static_cast<int>(size);
    return GetKernelPortOps()->SetSockOpt(descriptor, SOL_SOCKET, SO_RCVBUFFORCE, &value, sizeof(value)) == 0;
}

// Bumped when a port is opened or closed on its descriptor, so that messages
// a thread holds from a port closed meanwhile (by any thread) are dropped, as
// the socket's own queue would be, rather than handed out for the next port
// that gets the same descriptor number. Descriptors beyond the table are read
// one message at a time.
constexpr int kTrackedPorts = 4096;
std::atomic<ULONG> g_PortGeneration[kTrackedPorts];

void RetirePort(int descriptor)
{
    if (descriptor >= 0 && descriptor < kTrackedPorts) {
        g_PortGeneration[descriptor].fetch_add(1, std::memory_order_acq_rel);
    }
}

} // namespace

NTSTATUS LoadNetlinkLibraries()
{
    const NetlinkLibraryNames *names = GetNetlinkLibraryNames();
    void *core = dlopen(names->Core, RTLD_LAZY);
    void *genl = core != nullptr ? dlopen(names->Genl, RTLD_LAZY) : nullptr;
    if (core == nullptr || genl == nullptr) {
        if (core != nullptr) {
            dlclose(core);
        }
        core = dlopen(names->Fallback, RTLD_LAZY);
        genl = core;
        if (core == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to open netlink libraries");
            g_Netlink = NetlinkLibrary{};
            return STATUS_UNSUCCESSFUL;
        }
    }
    g_Netlink = NetlinkLibrary{};
    g_Netlink.Core = core;
    g_Netlink.Genl = genl;
    if (!Resolve(genl, "genlmsg_attrlen", &g_Netlink.GenlmsgAttrlen) ||
        !Resolve(genl, "genlmsg_attrdata", &g_Netlink.GenlmsgAttrdata) ||
        !Resolve(core, "nla_parse", &g_Netlink.NlaParse) || !Resolve(core, "nla_get_u64", &g_Netlink.NlaGetU64) ||
        !Resolve(core, "nla_get_u32", &g_Netlink.NlaGetU32) || !Resolve(core, "nla_data", &g_Netlink.NlaData)) {
        // The handles stay recorded for the unload; no entry point is used.
        g_Netlink.NlaParse = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void UnloadNetlinkLibraries()
{
    if (g_Netlink.Genl != nullptr) {
        dlclose(g_Netlink.Genl);
    }
    if (g_Netlink.Core != nullptr && g_Netlink.Core != g_Netlink.Genl) {
        dlclose(g_Netlink.Core);
    }
    g_Netlink = NetlinkLibrary{};
}

bool AreNetlinkLibrariesLoaded() { return g_Netlink.NlaParse != nullptr && g_Netlink.NlaData != nullptr; }

ULONG KernelPortReceiveBufferSize(ULONG processors)
{
    const ULONG64 count = processors == 0 ? 1 : processors;
    ULONG64 size = count * 0x200000ull;
    if (size > KERNEL_PORT_RCVBUF_MAX) {
        size = KERNEL_PORT_RCVBUF_MAX;
    }
    if (size < KERNEL_PORT_RCVBUF_MIN) {
        size = KERNEL_PORT_RCVBUF_MIN;
    }
    return static_cast<ULONG>(size);
}

int OpenGenericNetlinkSocket()
{
    const KernelPortOps *ops = GetKernelPortOps();
    const int descriptor = ops->Socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (descriptor < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "netlink socket() failed: %!ERRNO!", errno);
        return -1;
    }
    const sockaddr_nl address = KernelAddress();
    if (ops->Bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "netlink bind() failed: %!ERRNO!", errno);
        close(descriptor);
        return -1;
    }
    return descriptor;
}

int RegisterNetlinkFamily(int descriptor, const char *family)
{
    ReceiveBuffer request;
    ReceiveBuffer answer;
    if (request.Bytes == nullptr || answer.Bytes == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "netlink buffers could not be allocated");
        return -1;
    }
    // The family request to the controller.
    const size_t nameLength = strnlen(family, 15);
    const USHORT attributeLength = static_cast<USHORT>(nameLength + 5);
    const ULONG requestLength = kNetlinkHeader + kGenericHeader + Align4(attributeLength);
    UCHAR *out = request.Bytes;
    memset(out, 0, requestLength);
    nlmsghdr header{};
    header.nlmsg_len = requestLength;
    header.nlmsg_type = GENL_ID_CTRL;
    header.nlmsg_flags = NLM_F_REQUEST;
    memcpy(out, &header, sizeof(header));
    out[16] = CTRL_CMD_GETFAMILY;
    out[17] = 1;
    const USHORT nameType = CTRL_ATTR_FAMILY_NAME;
    memcpy(out + 20, &attributeLength, 2);
    memcpy(out + 22, &nameType, 2);
    memcpy(out + 24, family, nameLength);
    if (!SendWhole(descriptor, out, requestLength, "family request")) {
        return -1;
    }
    const ssize_t length = ReceiveAnswer(descriptor, request.Bytes, "family request");
    if (length < 0) {
        return -1;
    }
    // Skip the generic header and the first attribute (the name); the second
    // one must be the family id.
    const UCHAR *answerBytes = request.Bytes;
    const size_t first = kNetlinkHeader + kGenericHeader;
    size_t second = SIZE_MAX;
    if (first + kAttributeHeader <= static_cast<size_t>(length)) {
        const USHORT firstLength = ReadU16(answerBytes + first);
        if (firstLength >= kAttributeHeader) {
            second = first + Align4(firstLength);
        }
    }
    if (second == SIZE_MAX || second + kAttributeHeader + 2 > static_cast<size_t>(length) ||
        ReadU16(answerBytes + second + 2) != CTRL_ATTR_FAMILY_ID) {
        QV_TRACE(TRACE_LEVEL_ERROR, "response is not CTRL_ATTR_FAMILY_ID");
        return -1;
    }
    const USHORT familyId = ReadU16(answerBytes + second + kAttributeHeader);

    // The registration: which process listens.
    UCHAR registration[20] = {};
    header = nlmsghdr{};
    header.nlmsg_len = sizeof(registration);
    header.nlmsg_type = familyId;
    header.nlmsg_flags = NLM_F_REQUEST;
    header.nlmsg_seq = KERNEL_PORT_REGISTER_SEQUENCE;
    header.nlmsg_pid = static_cast<__u32>(getpid());
    memcpy(registration, &header, sizeof(header));
    registration[16] = KERNEL_PORT_REGISTER_COMMAND;
    if (!SendWhole(descriptor, registration, sizeof(registration), "registration")) {
        return -1;
    }
    if (ReceiveAnswer(descriptor, answer.Bytes, "registration") < 0) {
        return -1;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "registered with netlink family %s", family);
    return 0;
}

int RegisterNl1Family(int descriptor) { return RegisterNetlinkFamily(descriptor, KERNEL_PORT_FAMILY_COMMS); }
int RegisterNl2Family(int descriptor) { return RegisterNetlinkFamily(descriptor, KERNEL_PORT_FAMILY_BRIDGE); }

NTSTATUS QvPortOpen(int *descriptor, int kind)
{
    *descriptor = -1;
    const int socket = OpenGenericNetlinkSocket();
    if (socket < 0) {
        return STATUS_UNSUCCESSFUL;
    }
    const int registered = kind == KERNEL_PORT_KIND_COMMS ? RegisterNl1Family(socket) : RegisterNl2Family(socket);
    if (registered != 0) {
        close(socket);
        return STATUS_UNSUCCESSFUL;
    }
    const KernelPortOps *ops = GetKernelPortOps();
    const int flags = ops->Fcntl(socket, F_GETFL, 0);
    if (flags < 0 || ops->Fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "netlink fcntl() failed: %!ERRNO!", errno);
        close(socket);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG processors = ops->ProcessorCount();
    if (processors == 0) {
        processors = 1;
    }
    const ULONG size = KernelPortReceiveBufferSize(processors);
    if (!SetReceiveBuffer(socket, size)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to set SO_RCVBUF to scaled %u nproc size of %d. Err %d\n", processors,
                 static_cast<int>(size), errno);
        bool set = false;
        if (size > KERNEL_PORT_RCVBUF_MIN) {
            set = SetReceiveBuffer(socket, KERNEL_PORT_RCVBUF_MIN);
            if (!set) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set SO_RCVBUF to fallback size of %d. Err %d\n",
                         static_cast<int>(KERNEL_PORT_RCVBUF_MIN), errno);
            }
        }
        if (!set) {
            close(socket);
            return STATUS_UNSUCCESSFUL;
        }
    }
    RetirePort(socket);
    *descriptor = socket;
    return STATUS_SUCCESS;
}

namespace {

// The checks and the parse; *payload points into the buffer (null when the
// message has no data attribute) and *length is checked against it.
int ParseNetlinkAttributes(const UCHAR *buffer, size_t received, ULONG64 *messageId, const UCHAR **payloadData,
                           ULONG *length)
{
    const ULONG declared = received >= kNetlinkHeader ? ReadU32(buffer) : 0;
    if (received >= kNetlinkHeader && ReadU16(buffer + 4) == NLMSG_ERROR) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error while receiving reply from kernel: NACK Received");
        return -1;
    }
    if (received < kNetlinkHeader || declared < kNetlinkHeader || declared > received ||
        received > KERNEL_PORT_RECEIVE_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Error while receiving reply from kernel: Invalid Message: received=%ld, nl_response_msg.n=%d",
                 static_cast<long>(received), static_cast<int>(declared));
        return -1;
    }
    if (!AreNetlinkLibrariesLoaded()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error while parsing reply from kernel: netlink libraries not loaded");
        return -1;
    }
    // libnl reads the attribute area's length from the netlink header in
    // front of the generic header; below a whole generic header there is no
    // attribute area to hand it.
    nlattr *attributes[KERNEL_PORT_ATTR_MAX + 1] = {};
    if (declared >= kNetlinkHeader + kGenericHeader) {
        const auto *generic = reinterpret_cast<const genlmsghdr *>(buffer + kNetlinkHeader);
        const int areaLength = g_Netlink.GenlmsgAttrlen(generic, 0);
        nlattr *area = g_Netlink.GenlmsgAttrdata(generic, 0);
        const int parsed = g_Netlink.NlaParse(attributes, KERNEL_PORT_ATTR_MAX, area, areaLength, kPortPolicy);
        if (parsed != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error while parsing reply from kernel: %!ERRNO!", -parsed);
            return -1;
        }
    }
    if (attributes[KERNEL_PORT_ATTR_MESSAGE_ID] != nullptr) {
        *messageId = g_Netlink.NlaGetU64(attributes[KERNEL_PORT_ATTR_MESSAGE_ID]);
    }
    if (attributes[KERNEL_PORT_ATTR_LENGTH] == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Missing Kelptu message length");
        return -1;
    }
    const ULONG dataLength = g_Netlink.NlaGetU32(attributes[KERNEL_PORT_ATTR_LENGTH]);
    // The length must fit the data buffer and the data attribute's payload:
    // a message that claims more is refused rather than read past either.
    ULONG payload = 0;
    const nlattr *dataAttribute = attributes[KERNEL_PORT_ATTR_DATA];
    if (dataAttribute != nullptr) {
        payload = dataAttribute->nla_len >= kAttributeHeader ? dataAttribute->nla_len - kAttributeHeader : 0;
    }
    if (dataLength > KERNEL_PORT_DATA_SIZE || (dataAttribute != nullptr && dataLength > payload)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error while receiving reply from kernel: length %u beyond the data (%u)",
                 dataLength, payload);
        return -1;
    }
    *length = dataLength;
    *payloadData = dataAttribute != nullptr ? static_cast<const UCHAR *>(g_Netlink.NlaData(dataAttribute)) : nullptr;
    return 0;
}

} // namespace

int ParseNetlinkReply(const UCHAR *buffer, size_t received, ULONG64 *messageId, UCHAR *data, ULONG *length)
{
    const UCHAR *payload = nullptr;
    if (ParseNetlinkAttributes(buffer, received, messageId, &payload, length) != 0) {
        return -1;
    }
    if (payload != nullptr) {
        memcpy(data, payload, *length);
    } else {
        memset(data, 0, *length); // a length without data reads as zeros
    }
    return 0;
}

namespace {

// How many messages one receive takes from a port at most: a burst costs one
// system call per batch instead of one per message.
constexpr unsigned kReceiveBatch = 16;

// Messages received from a port and not handed out yet. The slots are
// KERNEL_PORT_RECEIVE_SIZE bytes each, so a batched message is bounded as a
// single one is; they stay valid until the thread's next batch.
struct ReceiveBatch {
    UCHAR *Bytes = nullptr; // kReceiveBatch slots, or null until first used
    mmsghdr Headers[kReceiveBatch] = {};
    iovec Vectors[kReceiveBatch] = {};
    int Descriptor = -1;
    ULONG Generation = 0; // the port's generation when the batch was read
    unsigned Count = 0;
    unsigned Next = 0;
};

// The receive buffer of one read thread, kept for the thread's life: a port
// belongs to the one thread that reads it, and a fresh 64 KiB block for every
// message would cost more than the message. Beside it the thread keeps the
// data block of the message it released last (tag QV_TAG_KERNEL_PORT_RECEIVE
// while kept): the read threads release each message before the next
// receive, so a stream of messages reuses one block and allocates none.
struct ThreadReceiveBuffer {
    ~ThreadReceiveBuffer()
    {
        if (Bytes != nullptr) {
            ExFreePoolWithTag(Bytes, QV_TAG_KERNEL_PORT_RECEIVE);
        }
        if (Spare != nullptr) {
            ExFreePoolWithTag(Spare, QV_TAG_KERNEL_PORT_RECEIVE);
        }
        if (Batch.Bytes != nullptr) {
            ExFreePoolWithTag(Batch.Bytes, QV_TAG_KERNEL_PORT_RECEIVE);
        }
    }
    UCHAR *Bytes = nullptr;
    UCHAR *Spare = nullptr; // a whole data block of KERNEL_PORT_DATA_SIZE bytes, or null
    ReceiveBatch Batch;
};

ThreadReceiveBuffer &ThreadBuffers()
{
    thread_local ThreadReceiveBuffer buffers;
    return buffers;
}

UCHAR *ThreadBuffer()
{
    ThreadReceiveBuffer &buffers = ThreadBuffers();
    if (buffers.Bytes == nullptr) {
        buffers.Bytes =
            static_cast<UCHAR *>(ExAllocatePoolWithTag(1, KERNEL_PORT_RECEIVE_SIZE, QV_TAG_KERNEL_PORT_RECEIVE));
    }
    return buffers.Bytes;
}

// A message's data block: the thread's kept one, else a new one, both of the
// whole data size and counted under the message tag while a caller holds it.
UCHAR *TakeDataBlock()
{
    ThreadReceiveBuffer &buffers = ThreadBuffers();
    if (UCHAR *kept = buffers.Spare) {
        buffers.Spare = nullptr;
        ExRetagPool(kept, QV_TAG_KERNEL_PORT_MESSAGE);
        return kept;
    }
    return static_cast<UCHAR *>(ExAllocatePoolWithTag(1, KERNEL_PORT_DATA_SIZE, QV_TAG_KERNEL_PORT_MESSAGE));
}

// A released data block: kept when the thread keeps none yet, else freed.
void GiveBackDataBlock(UCHAR *data)
{
    ThreadReceiveBuffer &buffers = ThreadBuffers();
    const POOL_HEADER *header = QvGetPoolHeader(data);
    if (buffers.Spare == nullptr && header->TagIndex == QV_TAG_KERNEL_PORT_MESSAGE &&
        (header->SizeWord >> 16) == KERNEL_PORT_DATA_SIZE) {
        ExRetagPool(data, QV_TAG_KERNEL_PORT_RECEIVE);
        buffers.Spare = data;
        return;
    }
    ExFreePoolWithTag(data, QV_TAG_KERNEL_PORT_MESSAGE);
}

// One receive into the buffer; -1 (logged) on failure, -2 at the end of a
// stream, -3 when a non-blocking receive found nothing (not logged).
ssize_t ReceiveInto(int descriptor, UCHAR *buffer, int flags)
{
    // Not zeroed first: nothing past the received bytes is read (every
    // length is checked against them), and clearing 64 KiB per message
    // would cost more than the receive itself.
    const ssize_t received = GetKernelPortOps()->Recv(descriptor, buffer, KERNEL_PORT_RECEIVE_SIZE, flags);
    if (received < 0) {
        if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return -3;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "netlink recv() failed while recv'ing reply: %!ERRNO!", errno);
        return -1;
    }
    if (received == 0) {
        // The end of a stream: only a peer that closed its end gives it.
        QV_TRACE(TRACE_LEVEL_ERROR, "netlink recv() found the port closed");
        return -2;
    }
    return received;
}

// The parse, then the message's data block (KERNEL_PORT_DATA_SIZE bytes)
// with the data copied in; nothing past the length is written.
NTSTATUS DeliverReceived(const UCHAR *buffer, size_t received, QvPortMessage *message, ULONG64 *messageId)
{
    const UCHAR *payload = nullptr;
    ULONG length = 0;
    if (ParseNetlinkAttributes(buffer, received, messageId, &payload, &length) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR *data = TakeDataBlock();
    if (data == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (payload != nullptr) {
        memcpy(data, payload, length);
    } else {
        memset(data, 0, length); // a length without data reads as zeros
    }
    message->Length = length;
    message->Data = data;
    return STATUS_SUCCESS;
}

} // namespace

int ReceiveNetlinkReply(int descriptor, ULONG64 *messageId, UCHAR *data, ULONG *length)
{
    UCHAR *buffer = ThreadBuffer();
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "netlink receive buffer could not be allocated");
        return -1;
    }
    const ssize_t received = ReceiveInto(descriptor, buffer, 0);
    if (received < 0) {
        return static_cast<int>(received);
    }
    return ParseNetlinkReply(buffer, static_cast<size_t>(received), messageId, data, length);
}

namespace {

// Waits for the port to become readable; STATUS_SUCCESS when it is.
NTSTATUS WaitReadable(int descriptor, LONG timeoutMs)
{
    pollfd entry{descriptor, POLLIN, 0};
    const int ready = GetKernelPortOps()->Poll(&entry, 1, timeoutMs);
    if (ready == 0) {
        return STATUS_TIMEOUT;
    }
    if (ready < 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if ((entry.revents & POLLIN) == 0 && (entry.revents & (POLLHUP | POLLNVAL | POLLERR)) != 0) {
        return STATUS_PORT_DISCONNECTED;
    }
    return STATUS_SUCCESS;
}

// One message per receive, for ports without a batch.
NTSTATUS ReceiveOne(int descriptor, LONG timeoutMs, QvPortMessage *message, ULONG64 *messageId)
{
    UCHAR *buffer = ThreadBuffer();
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A message already queued is taken at once; poll waits only for the
    // next one, so a burst costs one system call per message.
    ssize_t received = ReceiveInto(descriptor, buffer, MSG_DONTWAIT);
    if (received == -3) {
        const NTSTATUS ready = WaitReadable(descriptor, timeoutMs);
        if (ready != STATUS_SUCCESS) {
            return ready;
        }
        received = ReceiveInto(descriptor, buffer, MSG_DONTWAIT);
    }
    if (received == -2) {
        return STATUS_PORT_DISCONNECTED;
    }
    if (received < 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return DeliverReceived(buffer, static_cast<size_t>(received), message, messageId);
}

// The thread's batch for the descriptor: its held messages, or an empty one
// to fill; null when the port is read one message at a time (no batched
// receive, an untracked descriptor, no memory, or the batch holds another
// open port's messages, which stay for that port).
ReceiveBatch *BatchFor(int descriptor)
{
    if (GetKernelPortOps()->RecvMmsg == nullptr || descriptor >= kTrackedPorts) {
        return nullptr;
    }
    ReceiveBatch &batch = ThreadBuffers().Batch;
    if (batch.Next < batch.Count) {
        const ULONG current = g_PortGeneration[batch.Descriptor].load(std::memory_order_acquire);
        if (batch.Descriptor == descriptor && batch.Generation == current) {
            return &batch;
        }
        if (batch.Generation == current) {
            return nullptr;
        }
        batch.Count = batch.Next = 0; // the port was closed: its messages go with it
    }
    if (batch.Bytes == nullptr) {
        batch.Bytes = static_cast<UCHAR *>(
            ExAllocatePoolWithTag(1, size_t{kReceiveBatch} * KERNEL_PORT_RECEIVE_SIZE, QV_TAG_KERNEL_PORT_RECEIVE));
        if (batch.Bytes == nullptr) {
            return nullptr;
        }
        for (unsigned i = 0; i < kReceiveBatch; ++i) {
            batch.Vectors[i] = iovec{batch.Bytes + size_t{i} * KERNEL_PORT_RECEIVE_SIZE, KERNEL_PORT_RECEIVE_SIZE};
            batch.Headers[i].msg_hdr.msg_iov = &batch.Vectors[i];
            batch.Headers[i].msg_hdr.msg_iovlen = 1;
        }
    }
    return &batch;
}

// Reads what the port holds, up to a batch, without waiting: the count, -3
// when nothing was queued (not logged), -1 (logged) on failure.
int FillBatch(int descriptor, ReceiveBatch *batch)
{
    batch->Count = batch->Next = 0;
    const ULONG generation = g_PortGeneration[descriptor].load(std::memory_order_acquire);
    const int received = GetKernelPortOps()->RecvMmsg(descriptor, batch->Headers, kReceiveBatch, MSG_DONTWAIT, nullptr);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return -3;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "netlink recv() failed while recv'ing reply: %!ERRNO!", errno);
        return -1;
    }
    batch->Descriptor = descriptor;
    batch->Generation = generation;
    batch->Count = static_cast<unsigned>(received);
    return received;
}

} // namespace

NTSTATUS QvPortReceiveMessage(int descriptor, LONG timeoutMs, QvPortMessage *message, ULONG64 *messageId)
{
    message->Data = nullptr;
    *messageId = ~0ull;
    if (descriptor < 0) {
        return STATUS_PORT_DISCONNECTED;
    }
    ReceiveBatch *batch = BatchFor(descriptor);
    if (batch == nullptr) {
        return ReceiveOne(descriptor, timeoutMs, message, messageId);
    }
    if (batch->Next == batch->Count) {
        int received = FillBatch(descriptor, batch);
        if (received == -3) {
            const NTSTATUS ready = WaitReadable(descriptor, timeoutMs);
            if (ready != STATUS_SUCCESS) {
                return ready;
            }
            received = FillBatch(descriptor, batch);
        }
        if (received <= 0) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    const unsigned at = batch->Next++;
    const size_t received = batch->Headers[at].msg_len;
    if (received == 0) {
        // The end of a stream: only a peer that closed its end gives it, and
        // every later slot of the batch reads the same.
        batch->Next = batch->Count;
        QV_TRACE(TRACE_LEVEL_ERROR, "netlink recv() found the port closed");
        return STATUS_PORT_DISCONNECTED;
    }
    return DeliverReceived(batch->Bytes + size_t{at} * KERNEL_PORT_RECEIVE_SIZE, received, message, messageId);
}

void QvPortReleaseMessage(int, QvPortMessage *message)
{
    if (message->Data != nullptr) {
        GiveBackDataBlock(message->Data);
        message->Data = nullptr;
    }
}

NTSTATUS QvPortClose(int descriptor)
{
    if (descriptor >= 0) {
        RetirePort(descriptor);
        close(descriptor);
    }
    return STATUS_SUCCESS;
}
