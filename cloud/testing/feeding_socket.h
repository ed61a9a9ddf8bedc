#pragma once
// An ISocket that hands out prepared pieces of bytes, one per Receive, for
// the HTTP reader's tests and fuzzer. An empty piece stands for "nothing
// available yet" (0x103, then a successful wait); after the last piece the
// peer has closed (0 bytes), or, with TimeOutAtEnd, the waits time out.
// ReceiveExact reads the pieces as one stream (the cloud frames' tests).

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/net/socket.h"

namespace qv::testing {

class FeedingSocket final : public ISocket {
public:
    explicit FeedingSocket(std::vector<std::string> pieces, bool timeOutAtEnd = false)
        : m_Pieces(std::move(pieces)), m_TimeOutAtEnd(timeOutAtEnd)
    {
    }

    ULONG AddRef() override { return ++m_References; }
    ULONG Release() override { return --m_References; }
    ULONG GetRefCount() override { return m_References; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }

    NTSTATUS Connect(PCUNICODE_STRING, USHORT, const int *, LONG64 *, ULONG, ULONG *, PSIZED_BUFFER *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Connect(const char *, const char *, const int *, LONG64 *, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Disconnect() override { return STATUS_SUCCESS; }
    bool IsConnected() override { return m_Next < m_Pieces.size(); }
    NTSTATUS Send(const UCHAR *, LONG, const int *, LONG64 *) override { return STATUS_SUCCESS; }
    NTSTATUS Receive(UCHAR **data, ULONG *length) override
    {
        ++m_Receives;
        *data = m_Buffer;
        *length = 0;
        if (m_Next >= m_Pieces.size()) {
            return m_TimeOutAtEnd ? STATUS_PENDING : STATUS_SUCCESS;
        }
        const std::string &piece = m_Pieces[m_Next++];
        if (piece.empty()) {
            return STATUS_PENDING;
        }
        const size_t count = piece.size() < sizeof(m_Buffer) ? piece.size() : sizeof(m_Buffer);
        memcpy(m_Buffer, piece.data(), count);
        *length = static_cast<ULONG>(count);
        return STATUS_SUCCESS;
    }
    // The pieces read as one stream; past their end the peer has closed.
    NTSTATUS ReceiveExact(UCHAR *buffer, LONG length, const int *, LONG64 *) override
    {
        LONG done = 0;
        while (done < length) {
            if (m_Next >= m_Pieces.size()) {
                return STATUS_CONNECTION_DISCONNECTED;
            }
            const std::string &piece = m_Pieces[m_Next];
            const size_t count = std::min(piece.size() - m_Offset, static_cast<size_t>(length - done));
            memcpy(buffer + done, piece.data() + m_Offset, count);
            done += static_cast<LONG>(count);
            m_Offset += count;
            if (m_Offset == piece.size()) {
                ++m_Next;
                m_Offset = 0;
            }
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS WaitForReceive(const int *, LONG64 *timeout) override
    {
        ++m_Waits;
        if (m_Next >= m_Pieces.size() && m_TimeOutAtEnd) {
            if (timeout != nullptr) {
                *timeout = 0;
            }
            return STATUS_TIMEOUT;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS WaitForReceiveRemaining(const int *cancel, LONG64 *timeout) override
    {
        return WaitForReceive(cancel, timeout);
    }
    bool IsVerbose() override { return false; }
    void SetVerbose(bool) override {}
    void AllowLocalPort() override {}
    void RevertLocalPort() override {}
    NTSTATUS GetLocalAddress(void *) override { return STATUS_NOT_IMPLEMENTED; }

    int Receives() const { return m_Receives; }
    int Waits() const { return m_Waits; }

private:
    std::vector<std::string> m_Pieces;
    bool m_TimeOutAtEnd;
    size_t m_Next = 0;
    size_t m_Offset = 0; // within the next piece, for ReceiveExact
    UCHAR m_Buffer[SOCKET_RECEIVE_BUFFER_SIZE];
    ULONG m_References = 1;
    int m_Receives = 0;
    int m_Waits = 0;
};

} // namespace qv::testing
