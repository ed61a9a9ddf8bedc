#pragma once
// What the sensor and an extension process exchange: two AF_UNIX
// sequenced-packet socket pairs (control and data), every datagram a 12-byte
// header and its payload in one sendmsg; and the bounded queues of event
// pointers that carry events between the task's threads and its owner,
// signalled through eventfds so that a thread waits on a queue and a socket
// in one poll.

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

#include "runtime/base/ntstatus.h"

class IEvent;
struct ComponentContext;

inline constexpr ULONG EXTENSION_CONTROL_TAG = 0x7B3EC001;
inline constexpr ULONG EXTENSION_DATA_TAG = 0x7B3ED001;
inline constexpr UCHAR EXTENSION_IPC_VERSION = 1;
inline constexpr ULONG EXTENSION_IPC_HEADER_SIZE = 12;
inline constexpr ULONG EXTENSION_IPC_MAX_PAYLOAD = 65515;
inline constexpr ULONG EXTENSION_IPC_MAX_ANCILLARY = 1024;
// The encode and receive buffers of the task's threads.
inline constexpr ULONG EXTENSION_IPC_BUFFER_SIZE = 65536;
// Send-buffer value that the kernel doubles into room for the largest datagram.
inline constexpr int EXTENSION_IPC_SNDBUF = 32780;
inline constexpr ULONG EXTENSION_QUEUE_CAPACITY = 1000;

// Pool tags of the extension tasks.
inline constexpr ULONG QV_TAG_EXTENSION_QUEUE = 2130;
inline constexpr ULONG QV_TAG_EXTENSION_TASK = 2131;

// The first 12 bytes of every datagram, in host byte order.
struct ExtensionIpcHeader {
    ULONG ChannelTag;
    UCHAR Version;
    UCHAR HeaderLength;
    USHORT PayloadLength;
    ULONG MessageType; // a control message type, or the event id on the data channel
};
static_assert(sizeof(ExtensionIpcHeader) == EXTENSION_IPC_HEADER_SIZE);

enum ExtensionControlMessageType : ULONG {
    Heartbeat = 0,   // u64 timestamp in ns, extension to sensor
    Watchdog = 1,    // u64 timestamp in ns, extension to sensor
    DataSocket = 2,  // i32 0 with the extension's data end as SCM_RIGHTS
    SocketAck = 3,   // i32 0 or an errno
    LogLevel = 4,    // u32 trace level
    LogLevelAck = 5, // u32 trace level applied
};

// One control message at level SOL_SOCKET. On receive, Length is the room
// in Data on entry and the data length that arrived on return.
struct ExtensionIpcAncillary {
    int Type;
    void *Data;
    ULONG Length;
};

// One end of a socket pair. One thread sends and one receives at a time; the
// counters are read by telemetry from another thread.
class ExtensionIpcChannel {
public:
    ExtensionIpcChannel() = default;
    ~ExtensionIpcChannel() { Close(); }
    ExtensionIpcChannel(const ExtensionIpcChannel &) = delete;
    ExtensionIpcChannel &operator=(const ExtensionIpcChannel &) = delete;

    // Adopts the socket (closing an earlier one): 0, or -1 with errno
    // (ESOCKTNOSUPPORT for a socket that is not SOCK_SEQPACKET, which is
    // then not kept).
    int Open(int socket, ULONG tag);
    // Payload bytes sent, or -1 with errno.
    ssize_t Send(ULONG type, const void *payload, size_t length, const ExtensionIpcAncillary *ancillary, int flags);
    ssize_t SendNonBlocking(ULONG type, const void *payload, size_t length, const ExtensionIpcAncillary *ancillary);
    // Payload length, or -1 with errno. A datagram whose header does not
    // check out is never handed on; descriptors it carried are closed.
    ssize_t Receive(ULONG *type, void *buffer, size_t size, ExtensionIpcAncillary *ancillary, int flags);
    ssize_t ReceiveNonBlocking(ULONG *type, void *buffer, size_t size, ExtensionIpcAncillary *ancillary);
    // MSG_PEEK with MSG_TRUNC: the full payload length of the next datagram.
    ssize_t Peek(ULONG *type, void *buffer, size_t size, ExtensionIpcAncillary *ancillary, bool wait);
    // 1 readable, 0 time-out, -1 with errno. Null or a negative time: no limit.
    int WaitReadable(const struct timespec *timeout);
    int WaitReadable(LONG timeoutMs);
    void Shutdown();
    void Close();
    // Exchanges every member with the other channel.
    void Swap(ExtensionIpcChannel &other);

    int Socket() const { return m_Socket; }
    bool IsShutDown() const { return m_Shutdown.load(); }
    ULONG Tag() const { return m_Tag; }
    ULONG MaxPayload() const { return m_MaxPayload; }

    std::atomic<ULONG64> m_BytesReceived{0};
    std::atomic<ULONG64> m_MessagesReceived{0};
    std::atomic<ULONG64> m_ReceiveErrors{0};   // rejected datagrams
    std::atomic<ULONG64> m_ReceiveFailures{0}; // failed calls other than EAGAIN
    std::atomic<ULONG64> m_BytesSent{0};
    std::atomic<ULONG64> m_MessagesSent{0};
    std::atomic<ULONG64> m_SendErrors{0};   // refused or short datagrams
    std::atomic<ULONG64> m_SendFailures{0}; // failed calls other than EAGAIN

private:
    void ZeroCounters();

    int m_Socket = -1;
    ULONG m_MaxPayload = 0;
    ULONG m_Tag = 0;
    std::atomic<bool> m_Shutdown{false};
};

// Makes sure the socket's send buffer holds a whole datagram.
void SizeExtensionSendBuffer(int socket);

// The data channel's event codec: format 9 of the event wire codec on the
// active event bus.
class ExtensionEventCodec {
public:
    explicit ExtensionEventCodec(ComponentContext *context = nullptr) : m_Context(context) {}
    virtual ~ExtensionEventCodec() = default;
    virtual NTSTATUS Serialize(IEvent *event, UCHAR *buffer, ULONG size, ULONG *length);
    virtual NTSTATUS GetSerializedSize(IEvent *event, ULONG *size);
    // A new event with one reference for the caller.
    virtual NTSTATUS Deserialize(ULONG eventId, const UCHAR *data, ULONG length, IEvent **event);

private:
    ComponentContext *m_Context;
};

class ExtensionDataChannel {
public:
    int Open(int socket, ExtensionEventCodec *codec);
    NTSTATUS SendEvent(IEvent *event);
    // Waits until an event arrives; the caller owns it.
    NTSTATUS ReceiveEvent(IEvent **event);
    void SetCodec(ExtensionEventCodec *codec) { m_Codec = codec; }
    void Swap(ExtensionDataChannel &other);

    ExtensionEventCodec *m_Codec = nullptr;
    ExtensionIpcChannel m_Channel;
    std::atomic<ULONG64> m_DecodeFailures{0};
    std::atomic<ULONG64> m_EncodeFailures{0};
};

// The data channel's errno to status table.
NTSTATUS ExtensionChannelErrnoToStatus(int error);

// A bounded ring of counted event pointers. A push takes over the caller's
// reference on success and leaves it with the caller on failure; a pop hands
// one to the caller. Operations return 0, or -1 with errno.
class EventfdQueue {
public:
    EventfdQueue() = default;
    ~EventfdQueue() { Destroy(); }
    EventfdQueue(const EventfdQueue &) = delete;
    EventfdQueue &operator=(const EventfdQueue &) = delete;

    int Initialize(ULONG capacity, ULONG tag);
    int TryPush(IEvent *event);
    int PushWithTimeout(IEvent *event, const struct timespec *timeout);
    int PushWithTimeout(IEvent *event, LONG timeoutMs);
    int TryPop(IEvent **event);
    // Null (or a negative time) waits without limit.
    int PopWithTimeout(IEvent **event, const struct timespec *timeout);
    int PopWithTimeout(IEvent **event, LONG timeoutMs);
    void Cancel();
    int ResetCancel();
    bool IsEmpty();
    bool IsCancelled() const { return m_Cancelled.load(); }
    // Pops and releases every event.
    void Drain();
    void Close();
    // Drain, Close, frees the slots; the queue may be initialised again.
    void Destroy();
    void Swap(EventfdQueue &other);
    ULONG Capacity() const { return m_Capacity; }
    int ItemsFd() const { return m_ItemsFd; }

private:
    // Waits for one unit of the semaphore fd, or for cancel when honoured.
    int Take(int fd, const struct timespec *timeout, bool stopOnCancel);

    ULONG m_Capacity = 0;
    int m_ItemsFd = -1;
    int m_FreeFd = -1;
    int m_CancelFd = -1;
    std::atomic<bool> m_Cancelled{false};
    pthread_mutex_t m_ConsumerLock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t m_ProducerLock = PTHREAD_MUTEX_INITIALIZER;
    IEvent **m_Slots = nullptr;
    ULONG m_ReadIndex = 0;
    ULONG m_WriteIndex = 0;
    ULONG m_Tag = 0;
};
