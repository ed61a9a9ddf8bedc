#pragma once
// The frames of the cloud link's TLS stream and the handshake that opens each
// connection. Every frame starts with an 8-byte big-endian header: magic 0x8F,
// type, version, total length. The sensor sends one ConnectV3 and reads one
// answer (ESTABLISHED or REDIRECT); after that both sides send only event and
// acknowledgement frames.

#include "cloud/link/link_settings.h"
#include "cloud/link/redirect_protocol.h"
#include "cloud/net/socket.h"
#include "runtime/base/holders.h"

inline constexpr ULONG CLOUD_FRAME_HEADER_SIZE = 8;
inline constexpr ULONG CLOUD_FRAME_MAX_SIZE = 65535;
inline constexpr ULONG CLOUD_EVENT_HEADER_SIZE = 20;
inline constexpr ULONG CLOUD_EVENT_MAX_PAYLOAD = CLOUD_FRAME_MAX_SIZE - CLOUD_EVENT_HEADER_SIZE;
inline constexpr ULONG CLOUD_ACK_SIZE = 16;
inline constexpr ULONG CLOUD_ESTABLISHED_SIZE = 25;
inline constexpr ULONG CLOUD_IDENTITY_SIZE = 16;

// The magic-and-type words (bytes 0 and 1 read as one big-endian word).
inline constexpr USHORT CLOUD_WORD_CONNECT = 0x8F01;
inline constexpr USHORT CLOUD_WORD_ESTABLISHED = 0x8F02;
inline constexpr USHORT CLOUD_WORD_EVENT = 0x8F03;
inline constexpr USHORT CLOUD_WORD_ACK = 0x8F04;
inline constexpr USHORT CLOUD_WORD_REDIRECT = 0x8F08;

// Offsets in ConnectV3 besides the redirect fields of redirect_protocol.h.
enum : ULONG {
    CONNECT_CUSTOMER_ID = 8,
    CONNECT_HARDWARE_ID = 24,
    CONNECT_AGENT_ID = 40,
    CONNECT_BOOT_ID = 56,
    CONNECT_PROVISIONING_TOKEN = 72,
    CONNECT_CAPABILITIES = 96,
    CONNECT_TRAILER = 107,
};
inline constexpr ULONG CONNECT_CAPABILITY_BITS = 7;

// ESTABLISHED byte 8.
inline constexpr UCHAR ESTABLISHED_AGENT_ID_UNCHANGED = 1;
inline constexpr UCHAR ESTABLISHED_AGENT_ID_CHANGED = 2;

inline USHORT CloudReadBe16(const UCHAR *at) { return static_cast<USHORT>(at[0] << 8 | at[1]); }
inline ULONG CloudReadBe32(const UCHAR *at)
{
    return static_cast<ULONG>(at[0]) << 24 | static_cast<ULONG>(at[1]) << 16 | static_cast<ULONG>(at[2]) << 8 | at[3];
}
inline ULONG64 CloudReadBe64(const UCHAR *at)
{
    return static_cast<ULONG64>(CloudReadBe32(at)) << 32 | CloudReadBe32(at + 4);
}
inline void CloudWriteBe16(UCHAR *at, USHORT value)
{
    at[0] = static_cast<UCHAR>(value >> 8);
    at[1] = static_cast<UCHAR>(value);
}
inline void CloudWriteBe32(UCHAR *at, ULONG value)
{
    for (int i = 3; i >= 0; --i) {
        at[i] = static_cast<UCHAR>(value);
        value >>= 8;
    }
}
inline void CloudWriteBe64(UCHAR *at, ULONG64 value)
{
    CloudWriteBe32(at, static_cast<ULONG>(value >> 32));
    CloudWriteBe32(at + 4, static_cast<ULONG>(value));
}

// What the sensor tells the cloud about itself in ConnectV3.
struct CONNECT_IDENTITY {
    UCHAR CustomerId[CLOUD_IDENTITY_SIZE];
    UCHAR HardwareId[CLOUD_IDENTITY_SIZE];
    UCHAR AgentId[CLOUD_IDENTITY_SIZE];
    UCHAR BootId[CLOUD_IDENTITY_SIZE];
    ULONG64 ProvisioningToken;
};

// The 111 bytes of ConnectV3: identity, the redirect protocol's fields, the
// capability word and the trailer. Nothing is written on failure.
NTSTATUS CloudBuildConnectMessage(const CONNECT_IDENTITY *identity, RedirectProtocol *redirect,
                                  UCHAR (&message)[CONNECT_MESSAGE_SIZE]);

// The handshake's receive buffer: the header at the start, the payload right
// after it.
struct CLOUD_SOCKET_BUFFER {
    UCHAR *Data;
    ULONG ReadPosition;
    ULONG Capacity;
    ULONG Fill;
};
NTSTATUS CloudAllocateSocketBuffer(CLOUD_SOCKET_BUFFER *buffer);
void CloudFreeSocketBuffer(CLOUD_SOCKET_BUFFER *buffer);

// Receives one whole message into the buffer; on failure the buffer is empty.
NTSTATUS CloudReceiveProtocolMessage(ISocket *socket, CLOUD_SOCKET_BUFFER *buffer, const int *cancel,
                                     LONG64 *timeout);

// What the handshake's answer changes: the agent id (kept in AG) and the
// redirect protocol.
struct CLOUD_HANDSHAKE_TARGET {
    UCHAR *AgentId;
    ICloudLinkSettings *Settings;
    RedirectProtocol *Redirect;
};
// The answer to ConnectV3, length bytes as received. STATUS_CLOUD_REDIRECTED
// when the cloud named another endpoint.
NTSTATUS CloudHandleProtocolMessage(const UCHAR *message, ULONG length, const CLOUD_HANDSHAKE_TARGET &target);

// The steady-state checks of a received header (type, version, length
// bounds); *total is the frame's length.
NTSTATUS CloudCheckFrameHeader(const UCHAR *header, ULONG *total);
// The check of the whole frame's length against its type.
NTSTATUS CloudCheckFrameLength(const UCHAR *header, ULONG total);

// The 20-byte header of an event frame; the transaction id (bytes 8..15) is
// left for the send thread.
void CloudWriteEventHeader(UCHAR *frame, ULONG total, ULONG eventId);
void CloudWriteAck(UCHAR (&frame)[CLOUD_ACK_SIZE], ULONG64 transactionId);

// The steady state's frames out of the connection's byte stream, read as
// much at a time as the socket holds: a batch of acknowledgements in one TLS
// record takes one read, not two per frame.
class CloudFrameReader {
public:
    NTSTATUS Allocate();
    // A new connection: nothing of the last one's stream is kept.
    void Reset() { m_Start = m_End = 0; }
    // The next whole frame, its header and length checked, valid until the
    // next call. *malformed tells a frame that failed the checks (each traces
    // itself) from a failed receive, whose status is returned.
    NTSTATUS Next(ISocket *socket, const int *cancel, const UCHAR **frame, ULONG *total, bool *malformed);
    // Whether the buffer holds a whole, well-formed acknowledgement next, so
    // that Next returns it without receiving.
    bool HoldsAck() const;

private:
    PoolHolder<UCHAR> m_Buffer;
    ULONG m_Start = 0;
    ULONG m_End = 0;
};
