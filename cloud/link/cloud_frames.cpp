// Frames of the cloud link and the handshake's messages.

#define QV_TRACE_FACILITY 4

#include "cloud/link/cloud_frames.h"

#include <cstring>

#include "cloud/link/operator_message.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "sensor/stores/settings_store.h"

namespace {

inline constexpr ULONG QV_TAG_CLOUD_SOCKET_BUFFER = 1479;
// Room for the longest frame's unread part beside one whole receive.
inline constexpr ULONG kReaderCapacity = CLOUD_FRAME_MAX_SIZE + SOCKET_RECEIVE_BUFFER_SIZE;

void ResetBuffer(CLOUD_SOCKET_BUFFER *buffer)
{
    buffer->ReadPosition = 0;
    buffer->Fill = 0;
}

NTSTATUS HandleEstablished(const UCHAR *message, ULONG total, const CLOUD_HANDSHAKE_TARGET &target)
{
    // The version word as it arrives, read in host byte order, for the
    // operator message; the check itself is on the big-endian value.
    USHORT rawVersion = 0;
    memcpy(&rawVersion, message + 2, sizeof(rawVersion));
    const USHORT version = CloudReadBe16(message + 2);
    if (version != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Wrong protocol version: %hu expected: %hu", version, static_cast<USHORT>(1));
        CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Wrong protocol version from cloud: %04x expected: %04x",
                                 static_cast<unsigned>(rawVersion), 1u);
        return STATUS_SUCCESS;
    }
    if (total != CLOUD_ESTABLISHED_SIZE) {
        CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Bad size from cloud: %08x", static_cast<unsigned>(total));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const UCHAR state = message[8];
    if (state == ESTABLISHED_AGENT_ID_UNCHANGED) {
        CloudLinkOperatorMessage(TRACE_LEVEL_INFORMATION, "CLOUDPROTO_ESTABLISHED. AgentId unchanged.");
    } else if (state == ESTABLISHED_AGENT_ID_CHANGED) {
        memcpy(target.AgentId, message + 9, CLOUD_IDENTITY_SIZE);
        CloudLinkOperatorMessage(TRACE_LEVEL_INFORMATION, "CLOUDPROTO_ESTABLISHED. AgentId has changed.");
        const NTSTATUS status = target.Settings->Write(&SettingsKey::AgentId, target.AgentId, CLOUD_IDENTITY_SIZE);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not persist AgentId: %!STATUS!", status);
            CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Could not persist AgentId: %x",
                                     static_cast<unsigned>(status));
            return status;
        }
    } else {
        CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Invalid type from CLOUDPROTO_ESTABLISHED: %d",
                                 static_cast<int>(state));
        return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS status = target.Redirect->HandleMessageEstablished();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Redirect Protocol failed to handle message Established: %!STATUS!", status);
        CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Redirect Protocol failed to handle message Established: %x",
                                 static_cast<unsigned>(status));
        return status;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS CloudBuildConnectMessage(const CONNECT_IDENTITY *identity, RedirectProtocol *redirect,
                                  UCHAR (&message)[CONNECT_MESSAGE_SIZE])
{
    UCHAR built[CONNECT_MESSAGE_SIZE] = {0x8F, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, CONNECT_MESSAGE_SIZE};
    memcpy(built + CONNECT_CUSTOMER_ID, identity->CustomerId, CLOUD_IDENTITY_SIZE);
    memcpy(built + CONNECT_HARDWARE_ID, identity->HardwareId, CLOUD_IDENTITY_SIZE);
    memcpy(built + CONNECT_AGENT_ID, identity->AgentId, CLOUD_IDENTITY_SIZE);
    memcpy(built + CONNECT_BOOT_ID, identity->BootId, CLOUD_IDENTITY_SIZE);
    CloudWriteBe64(built + CONNECT_PROVISIONING_TOKEN, identity->ProvisioningToken);

    const NTSTATUS status = redirect->FillConnectRedirectFields(built, sizeof(built));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to fill redirect fields in ConnectV3: %!STATUS!", status);
        return status;
    }
    const ULONG reason = built[CONNECT_REDIRECT_REASON];
    CloudWriteBe32(built + CONNECT_CAPABILITIES, CONNECT_CAPABILITY_BITS | reason << 24);
    CloudWriteBe32(built + CONNECT_TRAILER, 3);
    memcpy(message, built, sizeof(built));
    return STATUS_SUCCESS;
}

NTSTATUS CloudAllocateSocketBuffer(CLOUD_SOCKET_BUFFER *buffer)
{
    buffer->Data = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, CLOUD_FRAME_MAX_SIZE,
                                                              QV_TAG_CLOUD_SOCKET_BUFFER));
    buffer->Capacity = buffer->Data != nullptr ? CLOUD_FRAME_MAX_SIZE : 0;
    ResetBuffer(buffer);
    return buffer->Data != nullptr ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

void CloudFreeSocketBuffer(CLOUD_SOCKET_BUFFER *buffer)
{
    if (buffer->Data != nullptr) {
        ExFreePoolWithTag(buffer->Data, QV_TAG_CLOUD_SOCKET_BUFFER);
    }
    buffer->Data = nullptr;
    buffer->Capacity = 0;
    ResetBuffer(buffer);
}

NTSTATUS CloudReceiveProtocolMessage(ISocket *socket, CLOUD_SOCKET_BUFFER *buffer, const int *cancel,
                                     LONG64 *timeout)
{
    ResetBuffer(buffer);
    if (buffer->Capacity < CLOUD_FRAME_MAX_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Not enough room for message required size:%lu tailroom size:%lu",
                 static_cast<unsigned long>(CLOUD_FRAME_MAX_SIZE), static_cast<unsigned long>(buffer->Capacity));
        return STATUS_BUFFER_TOO_SMALL;
    }
    NTSTATUS status = socket->ReceiveExact(buffer->Data, CLOUD_FRAME_HEADER_SIZE, cancel, timeout);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to receive protocol header status: %!STATUS!", status);
        ResetBuffer(buffer);
        return status;
    }
    buffer->Fill = CLOUD_FRAME_HEADER_SIZE;
    const ULONG total = CloudReadBe32(buffer->Data + 4);
    if (total <= CLOUD_FRAME_HEADER_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Header contains invalid size:%lu expected:%lu", static_cast<unsigned long>(total),
                 static_cast<unsigned long>(CLOUD_FRAME_HEADER_SIZE));
        ResetBuffer(buffer);
        return STATUS_INVALID_FRAME_LENGTH;
    }
    const ULONG payload = total - CLOUD_FRAME_HEADER_SIZE;
    if (payload > buffer->Capacity - CLOUD_FRAME_HEADER_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Not enough room to receive the payload size:%lu tail room: %lu",
                 static_cast<unsigned long>(payload),
                 static_cast<unsigned long>(buffer->Capacity - CLOUD_FRAME_HEADER_SIZE));
        ResetBuffer(buffer);
        return STATUS_BUFFER_TOO_SMALL;
    }
    status = socket->ReceiveExact(buffer->Data + CLOUD_FRAME_HEADER_SIZE, static_cast<LONG>(payload), cancel, timeout);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to receive message payload status: %!STATUS!", status);
        ResetBuffer(buffer);
        return status;
    }
    buffer->Fill = total;
    return STATUS_SUCCESS;
}

NTSTATUS CloudHandleProtocolMessage(const UCHAR *message, ULONG length, const CLOUD_HANDSHAKE_TARGET &target)
{
    if (length < CLOUD_FRAME_HEADER_SIZE) {
        CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Bad size from cloud: %08x", static_cast<unsigned>(length));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    // The header's length, never more than what was received.
    ULONG total = CloudReadBe32(message + 4);
    if (total > length) {
        CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Bad size from cloud: %08x", static_cast<unsigned>(total));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const USHORT word = CloudReadBe16(message);
    switch (word) {
    case CLOUD_WORD_ESTABLISHED:
        return HandleEstablished(message, total, target);
    case CLOUD_WORD_REDIRECT:
        return target.Redirect->HandleRedirectMessage(message, total);
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad magic from cloud: %04x,", static_cast<unsigned>(word));
        CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Bad magic from cloud: %04x", static_cast<unsigned>(word));
        return STATUS_EVENT_INDEX_OUT_OF_RANGE;
    }
}

NTSTATUS CloudCheckFrameHeader(const UCHAR *header, ULONG *total)
{
    const USHORT word = CloudReadBe16(header);
    if (word != CLOUD_WORD_EVENT && word != CLOUD_WORD_ACK) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad packet type: %04x", static_cast<unsigned>(word));
        return STATUS_DATA_ERROR;
    }
    const USHORT version = CloudReadBe16(header + 2);
    if (version != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Protocol version mismatch: %04x", static_cast<unsigned>(version));
        return STATUS_DATA_ERROR;
    }
    *total = CloudReadBe32(header + 4);
    if (*total < CLOUD_ACK_SIZE || *total > CLOUD_FRAME_MAX_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Packet size is bad: %08x", static_cast<unsigned>(*total));
        return STATUS_DATA_ERROR;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CloudCheckFrameLength(const UCHAR *header, ULONG total)
{
    if (CloudReadBe16(header) == CLOUD_WORD_ACK) {
        if (total != CLOUD_ACK_SIZE) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Bad ACK packet size: %08x (wanted %08x)", static_cast<unsigned>(total),
                     static_cast<unsigned>(CLOUD_ACK_SIZE));
            return STATUS_DATA_ERROR;
        }
    } else if (total < CLOUD_EVENT_HEADER_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad event packet size: %08x (wanted %08x)", static_cast<unsigned>(total),
                 static_cast<unsigned>(CLOUD_EVENT_HEADER_SIZE));
        return STATUS_DATA_ERROR;
    }
    return STATUS_SUCCESS;
}

void CloudWriteEventHeader(UCHAR *frame, ULONG total, ULONG eventId)
{
    frame[0] = 0x8F;
    frame[1] = 0x03;
    CloudWriteBe16(frame + 2, 1);
    CloudWriteBe32(frame + 4, total);
    CloudWriteBe32(frame + 16, eventId);
}

void CloudWriteAck(UCHAR (&frame)[CLOUD_ACK_SIZE], ULONG64 transactionId)
{
    static constexpr UCHAR kHeader[CLOUD_FRAME_HEADER_SIZE] = {0x8F, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10};
    memcpy(frame, kHeader, sizeof(kHeader));
    CloudWriteBe64(frame + CLOUD_FRAME_HEADER_SIZE, transactionId);
}

NTSTATUS CloudFrameReader::Allocate()
{
    if (!m_Buffer) {
        m_Buffer = PoolHolder<UCHAR>::Allocate(kReaderCapacity, QV_TAG_CLOUD_SOCKET_BUFFER, NonPagedPool);
    }
    Reset();
    return m_Buffer ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

bool CloudFrameReader::HoldsAck() const
{
    if (m_End - m_Start < CLOUD_ACK_SIZE) {
        return false;
    }
    const UCHAR *head = m_Buffer.get() + m_Start;
    return CloudReadBe16(head) == CLOUD_WORD_ACK && CloudReadBe16(head + 2) == 1 &&
           CloudReadBe32(head + 4) == CLOUD_ACK_SIZE;
}

NTSTATUS CloudFrameReader::Next(ISocket *socket, const int *cancel, const UCHAR **frame, ULONG *total, bool *malformed)
{
    *frame = nullptr;
    *total = 0;
    *malformed = false;
    UCHAR *const buffer = m_Buffer.get();
    if (buffer == nullptr) {
        return STATUS_NO_MEMORY;
    }
    for (;;) {
        const ULONG held = m_End - m_Start;
        if (held >= CLOUD_FRAME_HEADER_SIZE) {
            const UCHAR *head = buffer + m_Start;
            ULONG length = 0;
            // A bad header ends the stream before its body is waited for.
            if (!NT_SUCCESS(CloudCheckFrameHeader(head, &length))) {
                *malformed = true;
                return STATUS_DATA_ERROR;
            }
            if (held >= length) {
                if (!NT_SUCCESS(CloudCheckFrameLength(head, length))) {
                    *malformed = true;
                    return STATUS_DATA_ERROR;
                }
                m_Start += length;
                *frame = head;
                *total = length;
                return STATUS_SUCCESS;
            }
        }
        // The unread part moves to the front once a whole receive no longer
        // fits behind it; it is shorter than the longest frame.
        if (held == 0) {
            m_Start = m_End = 0;
        } else if (kReaderCapacity - m_End < SOCKET_RECEIVE_BUFFER_SIZE) {
            memmove(buffer, buffer + m_Start, held);
            m_Start = 0;
            m_End = held;
        }
        UCHAR *data = nullptr;
        ULONG count = 0;
        NTSTATUS status = socket->Receive(&data, &count);
        if (status == STATUS_PENDING) {
            status = socket->WaitForReceive(cancel, nullptr);
            if (status != STATUS_SUCCESS && status != STATUS_PENDING) {
                return status;
            }
            continue;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (count == 0) {
            return STATUS_CONNECTION_DISCONNECTED; // the peer closed
        }
        if (count > kReaderCapacity - m_End) {
            return STATUS_BUFFER_OVERFLOW; // more than a socket's receive
        }
        memcpy(buffer + m_End, data, count);
        m_End += count;
    }
}
