// libFuzzer: the SASL client against whatever the bus answers. The input is
// what the peer of a socketpair sends before closing; the line reader and
// the exchange must end with a status, never hang, and never accept an
// exchange the bus did not agree to.

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "dbus/dbus_transport.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    // What fits in the socket's buffer without a writer thread.
    if (size > 65536) {
        return 0;
    }
    for (int mode = 0; mode < 2; ++mode) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            return 0;
        }
        if (size != 0 && send(pair[1], data, size, 0) != static_cast<ssize_t>(size)) {
            close(pair[0]);
            close(pair[1]);
            return 0;
        }
        shutdown(pair[1], SHUT_WR);
        if (mode == 0) {
            DbusFileDescriptor socket(pair[0]);
            for (int lines = 0; lines < 64; ++lines) {
                DbusStringStorage line;
                NTSTATUS status = socket.ReadLine(line, 1000);
                if (status != STATUS_SUCCESS) {
                    break;
                }
                QV_FUZZ_CHECK(line.Length() <= kDbusMaxAuthLine + 1);
                QV_FUZZ_CHECK(strlen(line.CStr()) == line.Length());
            }
        } else {
            DbusTransportResult adopted = DbusTransport::Adopt(DbusFileDescriptor(pair[0]));
            QV_FUZZ_CHECK(adopted.m_Status == STATUS_SUCCESS);
            NTSTATUS status = adopted.m_Transport.Authenticate(1000);
            if (status == STATUS_SUCCESS) {
                // Only a bus that said OK and then AGREE_UNIX_FD gets here.
                QV_FUZZ_CHECK(size >= 2 && data[0] == 'O' && data[1] == 'K');
                QV_FUZZ_CHECK(memmem(data, size, "\r\nAGREE_UNIX_FD", 15) != nullptr);
            } else {
                QV_FUZZ_CHECK(adopted.m_Transport.GetState() == DbusTransportConnected);
            }
        }
        close(pair[1]);
    }
    return 0;
}
