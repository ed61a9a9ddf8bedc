// libFuzzer: the framing step over received bytes. The input, after an
// accepted SASL exchange, is the stream a socketpair delivers; every call
// either returns a message whose bytes match its frame length, skips a
// whole frame past the parser's bounds, or returns a status, and a refused
// frame closes the transport with nothing left buffered.

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "dbus/dbus_transport.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    if (size > 65536) {
        return 0;
    }
    ULONG64 length = 0;
    NTSTATUS framed = DbusFrameLength(data, size, &length);
    QV_FUZZ_CHECK(framed != STATUS_SUCCESS || (length >= 16 && length <= kDbusMaxMessageBytes));
    QV_FUZZ_CHECK(size >= 16 || framed == STATUS_NO_DATA_DETECTED);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return 0;
    }
    static const char kAccept[] = "OK 0123456789abcdef\r\nAGREE_UNIX_FD\r\n";
    send(pair[1], kAccept, sizeof(kAccept) - 1, 0);
    DbusTransportResult adopted = DbusTransport::Adopt(DbusFileDescriptor(pair[0]));
    QV_FUZZ_CHECK(adopted.m_Transport.Authenticate(1000) == STATUS_SUCCESS);
    if (size != 0 && send(pair[1], data, size, 0) != static_cast<ssize_t>(size)) {
        close(pair[1]);
        return 0;
    }
    shutdown(pair[1], SHUT_WR);
    ULONG64 consumed = 0;
    for (int messages = 0; messages < 256; ++messages) {
        DbusMessageResult got = adopted.m_Transport.ReceiveMessage(1000);
        if (DbusSkippedMessage(got.m_Status)) {
            // A whole frame past the parser's bounds: skipped, the stream open.
            QV_FUZZ_CHECK(adopted.m_Transport.GetState() == DbusTransportAuthenticated);
        } else if (got.m_Status != STATUS_SUCCESS) {
            if (adopted.m_Transport.GetState() == DbusTransportClosed) {
                QV_FUZZ_CHECK(adopted.m_Transport.BufferedBytes() == 0);
            } else {
                // Only the end of the stream stops a transport that stays open.
                QV_FUZZ_CHECK(got.m_Status == STATUS_REMOTE_DISCONNECT);
            }
            break;
        }
        QV_FUZZ_CHECK(consumed < size);
        ULONG64 frame = 0;
        QV_FUZZ_CHECK(DbusFrameLength(data + consumed, size - consumed, &frame) == STATUS_SUCCESS);
        consumed += frame;
        QV_FUZZ_CHECK(consumed <= size);
    }
    close(pair[1]);
    return 0;
}
