// The HTTP response reader over a header of 60 KiB (near its limit) and a
// short body, sent in 64-byte reads beside the same bytes in reads of the
// socket's full 16 KiB buffer. The reader keeps the text in place and
// resumes its searches, so the small reads cost about what their count of
// calls costs: the goal is the 64-byte run within 4 times the 16 KiB run.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cloud/net/http_response.h"
#include "cloud/testing/feeding_socket.h"
#include "runtime/base/pool.h"

namespace {

std::string Response(size_t headerSize)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
    const std::string tail = "\r\n\r\n";
    return head + std::string(headerSize - head.size() - tail.size(), 'p') + tail + "ok";
}

void ReadInPieces(benchmark::State &state)
{
    const size_t step = static_cast<size_t>(state.range(0));
    const std::string text = Response(60 * 1024);
    std::vector<std::string> pieces;
    for (size_t at = 0; at < text.size(); at += step) {
        pieces.push_back(text.substr(at, step));
    }
    for (auto _ : state) {
        qv::testing::FeedingSocket feeder(pieces);
        ISocket *socket = &feeder;
        UCHAR *body = nullptr;
        ULONG length = 0;
        ULONG code = 0;
        if (!NT_SUCCESS(RecvHTTPResponse(&socket, nullptr, &body, &length, &code))) {
            state.SkipWithError("the response was refused");
            break;
        }
        ExFreePoolWithTag(body, QV_TAG_HTTP_RESPONSE);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

} // namespace

BENCHMARK(ReadInPieces)->Arg(16384)->Arg(64)->Unit(benchmark::kMicrosecond);
