// RecvHTTPResponse over bytes from the fuzzer. The first byte chooses how
// the rest is cut into reads, so splits between header, size lines and chunk
// data are explored too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/net/http_response.h"
#include "cloud/testing/feeding_socket.h"
#include "runtime/base/pool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const size_t step = 1 + data[0] % 64;
    std::vector<std::string> pieces;
    for (size_t at = 1; at < size; at += step) {
        const size_t count = size - at < step ? size - at : step;
        pieces.emplace_back(reinterpret_cast<const char *>(data + at), count);
    }
    qv::testing::FeedingSocket feeder(std::move(pieces));
    ISocket *socket = &feeder;
    UCHAR *body = nullptr;
    ULONG length = 0;
    ULONG code = 0;
    const LONG64 timeout = -10000000;
    if (NT_SUCCESS(RecvHTTPResponse(&socket, &timeout, &body, &length, &code))) {
        // The body and its terminator must be readable.
        volatile UCHAR sink = 0;
        for (ULONG i = 0; body != nullptr && i <= length; ++i) {
            sink = sink ^ body[i];
        }
        ExFreePoolWithTag(body, QV_TAG_HTTP_RESPONSE);
    }
    return 0;
}
