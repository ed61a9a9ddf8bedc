// RecvHTTPResponse over a socket that feeds prepared pieces, and once over a
// real loopback connection.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/net/http_response.h"
#include "cloud/net/tcp_socket.h"
#include "cloud/net/tests/loopback_server.h"
#include "cloud/testing/feeding_socket.h"
#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::FeedingSocket;
using qv::testing::TraceCapture;

struct ResponseCase {
    const char *Name;
    std::vector<std::string> Pieces;
    NTSTATUS Expected;
    ULONG Code;                      // on success
    std::optional<std::string> Body; // nullopt: no buffer
    const char *Trace;               // a line the call writes, or ""
    bool TimeOutAtEnd = false;
};
void PrintTo(const ResponseCase &c, std::ostream *os) { *os << c.Name; }

class RecvHttpResponseTest : public ::testing::TestWithParam<ResponseCase> {
protected:
    qv::testing::PoolCounters m_Pool;
};

TEST_P(RecvHttpResponseTest, ReadsOrRefusesTheResponse)
{
    const ResponseCase &c = GetParam();
    FeedingSocket feeder(c.Pieces, c.TimeOutAtEnd);
    ISocket *socket = &feeder;
    TraceCapture trace;
    UCHAR *body = reinterpret_cast<UCHAR *>(1);
    ULONG length = 99;
    ULONG code = 99;
    const LONG64 timeout = SOCKET_ONE_SECOND;
    EXPECT_EQ(RecvHTTPResponse(&socket, &timeout, &body, &length, &code), c.Expected) << trace.Text();
    EXPECT_EQ(timeout, SOCKET_ONE_SECOND);
    if (c.Trace[0] != '\0') {
        EXPECT_TRUE(trace.Contains(c.Trace)) << trace.Text();
    }
    if (NT_SUCCESS(c.Expected)) {
        EXPECT_EQ(code, c.Code);
        if (c.Body) {
            ASSERT_NE(body, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(body), length), *c.Body);
            EXPECT_EQ(body[length], 0) << "a terminator follows the body";
        } else {
            EXPECT_EQ(body, nullptr);
            EXPECT_EQ(length, 0u);
        }
        ExFreePoolWithTag(body, QV_TAG_HTTP_RESPONSE);
    } else {
        EXPECT_EQ(body, nullptr);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(code, 0u);
    }
    EXPECT_EQ(m_Pool.Objects(QV_TAG_HTTP_RESPONSE), 0);
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";
using namespace std::string_literals;

// A response whose header, blank line included, is exactly size bytes.
std::string HeaderOfSize(size_t size)
{
    const std::string head = kOk + "Content-Length: 2\r\nX-Pad: ";
    const std::string tail = "\r\n\r\n";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}
// The text cut into pieces of step bytes.
std::vector<std::string> Pieces(const std::string &text, size_t step)
{
    std::vector<std::string> pieces;
    for (size_t at = 0; at < text.size(); at += step) {
        pieces.push_back(text.substr(at, step));
    }
    return pieces;
}

INSTANTIATE_TEST_SUITE_P(
    Responses, RecvHttpResponseTest,
    ::testing::Values(
        ResponseCase{"one_read", {kOk + "Content-Length: 5\r\n\r\nhello"}, STATUS_SUCCESS, 200, "hello", ""},
        ResponseCase{"many_small_reads",
                     {"HTTP/1.1 2", "", "00 OK\r\nContent-Len", "gth: 5\r\n", "\r\nhe", "", "llo"},
                     STATUS_SUCCESS,
                     200,
                     "hello",
                     ""},
        ResponseCase{"surplus_bytes_dropped", {kOk + "Content-Length: 3\r\n\r\nabcdef"}, STATUS_SUCCESS, 200, "abc",
                     ""},
        ResponseCase{"gzip_and_chunked_is_compressed",
                     {kOk + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
                     STATUS_UNSUPPORTED_COMPRESSION, 0, std::nullopt, "Unhandled compressed HTTP payload"},
        ResponseCase{"deflate", {kOk + "transfer-encoding: Deflate\r\nContent-Length: 1\r\n\r\nx"},
                     STATUS_UNSUPPORTED_COMPRESSION, 0, std::nullopt, ""},
        ResponseCase{"identity_with_length_10",
                     {kOk + "Transfer-Encoding: identity\r\nContent-Length: 10\r\n\r\n0123456789"}, STATUS_SUCCESS, 200,
                     "0123456789", ""},
        ResponseCase{"length_0", {kOk + "Content-Length: 0\r\n\r\n"}, STATUS_INVALID_BUFFER_SIZE, 0, std::nullopt,
                     "Unsupported Content-Length value: 0"},
        ResponseCase{"length_32769", {kOk + "Content-Length: 32769\r\n\r\n"}, STATUS_INVALID_BUFFER_SIZE, 0,
                     std::nullopt, "Unsupported Content-Length value: 32769"},
        ResponseCase{"length_not_a_number", {kOk + "Content-Length: -5\r\n\r\n"}, STATUS_INVALID_BUFFER_SIZE, 0,
                     std::nullopt, "Unsupported Content-Length value"},
        ResponseCase{"no_content_length_204", {"HTTP/1.1 204 No Content\r\n\r\n"}, STATUS_INVALID_BUFFER_SIZE, 0,
                     std::nullopt, "No Content-Length HTTP header"},
        ResponseCase{"coding_after_the_blank_line_is_body", {kOk + "\r\nTransfer-Encoding: chunked"},
                     STATUS_INVALID_BUFFER_SIZE, 0, std::nullopt, "No Content-Length HTTP header"},
        // Framing comes only from field lines of the header, wherever the
        // reads split it.
        ResponseCase{"length_in_the_reason_phrase",
                     {"HTTP/1.1 200 Content-Length: 2\r\nContent-Length: 11\r\n\r\nhello world"}, STATUS_SUCCESS, 200,
                     "hello world", ""},
        ResponseCase{"coding_inside_another_value",
                     {kOk + "X-Note: Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello"}, STATUS_SUCCESS, 200,
                     "hello", ""},
        ResponseCase{"length_inside_another_value",
                     {kOk + "X-Note: a, Content-Length: 1\r\nContent-Length: 3\r\n\r\nabc"}, STATUS_SUCCESS, 200,
                     "abc", ""},
        ResponseCase{"coding_in_body_bytes_of_the_first_read",
                     {kOk + "Content-Length: 25\r\n\r\nTransfer-Encoding: gzip\r\n"}, STATUS_SUCCESS, 200,
                     "Transfer-Encoding: gzip\r\n", ""},
        ResponseCase{"length_only_in_body_bytes", {kOk + "X-A: b\r\n\r\nContent-Length: 3\r\n"},
                     STATUS_INVALID_BUFFER_SIZE, 0, std::nullopt, "No Content-Length HTTP header"},
        ResponseCase{"length_name_in_any_case", {kOk + "content-LENGTH:3\r\n\r\nabc"}, STATUS_SUCCESS, 200, "abc", ""},
        ResponseCase{"length_with_blanks_around", {kOk + "Content-Length: \t3 \r\n\r\nabc"}, STATUS_SUCCESS, 200,
                     "abc", ""},
        ResponseCase{"repeated_equal_lengths", {kOk + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc"},
                     STATUS_INVALID_BUFFER_SIZE, 0, std::nullopt, "Repeated Content-Length HTTP header"},
        ResponseCase{"conflicting_lengths", {kOk + "Content-Length: 3\r\ncontent-length: 5\r\n\r\nabcde"},
                     STATUS_INVALID_BUFFER_SIZE, 0, std::nullopt, "Repeated Content-Length HTTP header"},
        ResponseCase{"length_list", {kOk + "Content-Length: 3, 3\r\n\r\nabc"}, STATUS_INVALID_BUFFER_SIZE, 0,
                     std::nullopt, "Unsupported Content-Length value"},
        ResponseCase{"length_with_trailing_text", {kOk + "Content-Length: 3abc\r\n\r\nabc"},
                     STATUS_INVALID_BUFFER_SIZE, 0, std::nullopt, "Unsupported Content-Length value"},
        ResponseCase{"length_beside_chunked",
                     {kOk + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
                     STATUS_INVALID_BUFFER_SIZE, 0, std::nullopt, "Content-Length HTTP header with chunked coding"},
        ResponseCase{"chunked_on_a_second_coding_line",
                     {kOk + "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
                     STATUS_SUCCESS, 200, "abc", ""},
        ResponseCase{"zero_byte_inside_the_header", {kOk + "X-A: a\0b\r\nContent-Length: 1\r\n\r\nx"s},
                     STATUS_SUCCESS, 200, "x", ""},
        ResponseCase{"blank_line_split_across_reads", {kOk + "Content-Length: 1\r", "\n\r", "\nx"}, STATUS_SUCCESS,
                     200, "x", ""},
        // The header's size is capped, whatever the pieces.
        ResponseCase{"header_at_its_limit", Pieces(HeaderOfSize(HTTP_MAX_HEADER) + "ok", 64), STATUS_SUCCESS, 200,
                     "ok", ""},
        ResponseCase{"header_past_its_limit", Pieces(HeaderOfSize(HTTP_MAX_HEADER + 1) + "ok", 64),
                     STATUS_BUFFER_OVERFLOW, 0, std::nullopt, "HTTP header longer than 65536 bytes"},
        ResponseCase{"header_without_end", Pieces(std::string(HTTP_MAX_HEADER * 2, 'h'), 4096), STATUS_BUFFER_OVERFLOW,
                     0, std::nullopt, "HTTP header longer than"},
        ResponseCase{"status_404_with_body", {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"},
                     STATUS_SUCCESS, 404, "nope", ""},
        ResponseCase{"status_600", {"HTTP/1.1 600 Odd\r\nContent-Length: 1\r\n\r\nx"}, STATUS_INVALID_BUFFER_SIZE, 0,
                     std::nullopt, "Unsupported status code value: 600"},
        ResponseCase{"status_line_without_reason", {"HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx"}, STATUS_SUCCESS,
                     200, "x", ""},
        ResponseCase{"no_http", {"XYZ 200 OK\r\nContent-Length: 1\r\n\r\nx"}, STATUS_INVALID_BUFFER_SIZE, 0,
                     std::nullopt, "No HTTP in headers"},
        ResponseCase{"chunk_extension", {kOk + "Transfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n0\r\n\r\n"},
                     STATUS_INVALID_USER_BUFFER, 0, std::nullopt, "Invalid Chunk Buffer Size"},
        ResponseCase{"one_chunk_of_5", {kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
                     STATUS_SUCCESS, 200, "hello", ""},
        ResponseCase{"chunks_across_reads",
                     {kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", "lo\r", "\nA\r\n0123456789\r\n0", "\r\n\r\n"},
                     STATUS_SUCCESS, 200, "hello0123456789", ""},
        ResponseCase{"only_the_last_chunk", {kOk + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}, STATUS_SUCCESS, 200,
                     std::nullopt, ""},
        ResponseCase{"chunk_above_1_mib", {kOk + "Transfer-Encoding: chunked\r\n\r\n100001\r\n"},
                     STATUS_BUFFER_TOO_SMALL, 0, std::nullopt, "Buffer size is too large"},
        ResponseCase{"chunk_size_far_above_32_bits",
                     {kOk + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n"}, STATUS_BUFFER_TOO_SMALL, 0,
                     std::nullopt, ""},
        ResponseCase{"closed_before_the_blank_line", {kOk + "Content-Length: 5\r\n"}, STATUS_UNSUCCESSFUL, 0,
                     std::nullopt, "but 0 bytes were read"},
        ResponseCase{"closed_inside_the_body", {kOk + "Content-Length: 5\r\n\r\nhe"}, STATUS_UNSUCCESSFUL, 0,
                     std::nullopt, "but 0 bytes were read"},
        ResponseCase{"silent_peer_times_out", {kOk}, STATUS_IO_TIMEOUT, 0, std::nullopt, "", true}),
    [](const auto &entry) { return std::string(entry.param.Name); });

// A CR without its LF belongs to its line, and the searches go on past it;
// case is ignored for letters only (a CR is not a hyphen, though the two
// differ in the case bit alone).
INSTANTIATE_TEST_SUITE_P(
    CarriageReturns, RecvHttpResponseTest,
    ::testing::Values(ResponseCase{"inside_header_lines",
                                   {kOk + "X-A: a\rb\r\r\nContent-Length: 1\r\r\r\n\r\nx"},
                                   STATUS_INVALID_BUFFER_SIZE,
                                   0,
                                   std::nullopt,
                                   "Unsupported Content-Length value"},
                      ResponseCase{"before_the_blank_line",
                                   {kOk + "X-A: \r\r\r\nContent-Length: 1\r\n\r\r\n\r\nx"},
                                   STATUS_SUCCESS,
                                   200,
                                   "x",
                                   ""},
                      ResponseCase{
                          "where_a_field_name_has_its_hyphen",
                          {kOk + "Content\rLength: 3\r\nTransfer\rEncoding: chunked\r\nContent-Length: 1\r\n\r\nx"},
                          STATUS_SUCCESS,
                          200,
                          "x",
                          ""}),
    [](const auto &entry) { return std::string(entry.param.Name); });

TEST(RecvHttpResponseWaits, AResponseInOneReadNeedsNoWait)
{
    FeedingSocket feeder({"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    ISocket *socket = &feeder;
    UCHAR *body = nullptr;
    ULONG length = 0;
    ULONG code = 0;
    ASSERT_EQ(RecvHTTPResponse(&socket, nullptr, &body, &length, &code), STATUS_SUCCESS);
    EXPECT_EQ(feeder.Receives(), 1);
    EXPECT_EQ(feeder.Waits(), 0);
    ExFreePoolWithTag(body, QV_TAG_HTTP_RESPONSE);
}

TEST(AppendToBufferTest, GrowsKeepsTheTerminatorAndRefusesOverflow)
{
    qv::testing::PoolCounters pool;
    UCHAR *buffer = nullptr;
    ULONG length = 0;
    ASSERT_EQ(AppendToBuffer(&buffer, &length, reinterpret_cast<const UCHAR *>("ab"), 2), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    ASSERT_EQ(AppendToBuffer(&buffer, &length, reinterpret_cast<const UCHAR *>("cde"), 3), STATUS_SUCCESS);
    EXPECT_EQ(length, 6u);
    EXPECT_STREQ(reinterpret_cast<char *>(buffer), "abcde");
    ULONG huge = 0xFFFFFFF0;
    EXPECT_EQ(AppendToBuffer(&buffer, &huge, buffer, 0x20), STATUS_INTEGER_OVERFLOW);
    std::vector<UCHAR> big(HTTP_MAX_BUFFER);
    EXPECT_EQ(AppendToBuffer(&buffer, &length, big.data(), static_cast<ULONG>(big.size())), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(reinterpret_cast<char *>(buffer), "abcde") << "a refused append leaves the buffer";
    ExFreePoolWithTag(buffer, QV_TAG_HTTP_RESPONSE);
    EXPECT_EQ(pool.Objects(QV_TAG_HTTP_RESPONSE), 0);
}

TEST(FindTextNoCaseTest, IgnoresCaseAndStopsStartingAtTheEnd)
{
    const char *text = "Header: Chunked\r\n";
    EXPECT_EQ(FindTextNoCase(text, "CHUNKED", nullptr), text + 8);
    EXPECT_EQ(FindTextNoCase(text, "chunked", text + 8), nullptr) << "no start at or after the end";
    EXPECT_EQ(FindTextNoCase(text, "chunked", text + 9), text + 8) << "a match may run past the end";
    EXPECT_EQ(FindTextNoCase(text, "missing", nullptr), nullptr);
}

TEST(RecvHttpResponseSocket, ReadsFromARealConnection)
{
    qv::testing::LoopbackServer server(AF_INET, [](int fd) {
        const std::string response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
        // One byte at a time. The reader may stop at the last chunk and close
        // before the final CRLF arrives, so a write into a closed socket ends
        // the loop instead of raising SIGPIPE.
        for (char c : response) {
            if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
                break;
            }
        }
        close(fd);
    });
    auto *tcp = new (QvNonPaged, QV_TAG_OBJECT) TcpSocket(nullptr);
    ASSERT_EQ(tcp->Initialize(), STATUS_SUCCESS);
    ISocket *socket = tcp;
    ASSERT_EQ(socket->Connect("127.0.0.1", std::to_string(server.Port()).c_str(), nullptr, nullptr, 0),
              STATUS_SUCCESS);
    UCHAR *body = nullptr;
    ULONG length = 0;
    ULONG code = 0;
    const LONG64 timeout = SOCKET_ONE_SECOND * 5;
    ASSERT_EQ(RecvHTTPResponse(&socket, &timeout, &body, &length, &code), STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(body), length), "abc");
    ExFreePoolWithTag(body, QV_TAG_HTTP_RESPONSE);
    socket->Release();
}

// The parts of a connected socket the response reader never uses; the
// peers below give only their receives and waits.
class ReceivingSocket : public ISocket {
public:
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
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
    bool IsConnected() override { return true; }
    NTSTATUS Send(const UCHAR *, LONG, const int *, LONG64 *) override { return STATUS_SUCCESS; }
    NTSTATUS ReceiveExact(UCHAR *, LONG, const int *, LONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    bool IsVerbose() override { return false; }
    void SetVerbose(bool) override {}
    void AllowLocalPort() override {}
    void RevertLocalPort() override {}
    NTSTATUS GetLocalAddress(void *) override { return STATUS_NOT_IMPLEMENTED; }
};

// A peer whose data is always there yet comes slowly: after the header,
// every Receive returns one more 1-byte chunk and takes 100 us, so no wait
// ever runs.
class TricklingSocket final : public ReceivingSocket {
public:
    NTSTATUS Receive(UCHAR **data, ULONG *length) override
    {
        const LONG64 until = QvSocketNow() + 1000;
        while (QvSocketNow() < until) {
        }
        const std::string &piece = m_Receives++ == 0 ? m_Header : m_Chunk;
        m_Piece.assign(piece.begin(), piece.end());
        *data = m_Piece.data();
        *length = static_cast<ULONG>(m_Piece.size());
        return STATUS_SUCCESS;
    }
    NTSTATUS WaitForReceive(const int *, LONG64 *) override
    {
        ++m_Waits;
        return STATUS_SUCCESS;
    }
    NTSTATUS WaitForReceiveRemaining(const int *, LONG64 *) override
    {
        ++m_Waits;
        return STATUS_SUCCESS;
    }

    int Receives() const { return m_Receives; }
    int Waits() const { return m_Waits; }

private:
    const std::string m_Header = kOk + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string m_Chunk = "1\r\nx\r\n";
    std::vector<UCHAR> m_Piece;
    int m_Receives = 0;
    int m_Waits = 0;
};

TEST(RecvHttpResponseWaits, TheTimeOutBoundsTheWholeResponseNotOnlyItsWaits)
{
    qv::testing::PoolCounters pool;
    TricklingSocket trickle;
    ISocket *socket = &trickle;
    UCHAR *body = nullptr;
    ULONG length = 0;
    ULONG code = 0;
    const LONG64 timeout = SOCKET_ONE_SECOND / 5;
    EXPECT_EQ(RecvHTTPResponse(&socket, &timeout, &body, &length, &code), STATUS_IO_TIMEOUT);
    EXPECT_EQ(trickle.Waits(), 0);
    // 200 ms at 100 us a read; the 1 MiB text limit would take 170,000.
    EXPECT_LT(trickle.Receives(), 20000);
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(pool.Objects(QV_TAG_HTTP_RESPONSE), 0);
}

// A peer whose Receive itself takes 150 ms before it finds nothing (a lock
// held elsewhere, a read that waits inside itself), then waits as told.
class SlowEmptySocket final : public ReceivingSocket {
public:
    NTSTATUS Receive(UCHAR **data, ULONG *length) override
    {
        *data = nullptr;
        *length = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return STATUS_PENDING;
    }
    NTSTATUS WaitForReceive(const int *, LONG64 *timeout) override
    {
        m_Given.push_back(timeout != nullptr ? *timeout : 1);
        return STATUS_TIMEOUT;
    }
    NTSTATUS WaitForReceiveRemaining(const int *cancel, LONG64 *timeout) override
    {
        return WaitForReceive(cancel, timeout);
    }

    // The time-out each wait was given (1: none).
    const std::vector<LONG64> &Given() const { return m_Given; }

private:
    std::vector<LONG64> m_Given;
};

// The time a Receive takes counts against the budget as a wait does: after
// 150 ms of a 200-ms budget the wait gets what is left, not the whole budget
// again.
TEST(RecvHttpResponseWaits, TimeInsideAReceiveCountsAgainstTheBudget)
{
    SlowEmptySocket slow;
    ISocket *socket = &slow;
    UCHAR *body = nullptr;
    ULONG length = 0;
    ULONG code = 0;
    const LONG64 timeout = SOCKET_ONE_SECOND / 5;
    EXPECT_EQ(RecvHTTPResponse(&socket, &timeout, &body, &length, &code), STATUS_IO_TIMEOUT);
    EXPECT_EQ(body, nullptr);
    ASSERT_EQ(slow.Given().size(), 1u);
    EXPECT_LE(slow.Given()[0], 0);
    // 1 ms for the clocks of the sleep and of the budget to run apart.
    EXPECT_GE(slow.Given()[0], SOCKET_ONE_SECOND / 20 + SOCKET_ONE_SECOND / 1000) << "at most the 50 ms left";
}

// Headers sent over loopback in 64-byte writes: one within the limit is read,
// one past it refused once the limit is reached.
TEST(RecvHttpResponseSocket, ReadsAHeaderSentInSmallWritesUpToItsLimit)
{
    struct Case {
        size_t HeaderSize;
        NTSTATUS Expected;
    };
    for (const Case &c : {Case{60000, STATUS_SUCCESS}, Case{200000, STATUS_BUFFER_OVERFLOW}}) {
        SCOPED_TRACE(c.HeaderSize);
        const std::string response = HeaderOfSize(c.HeaderSize) + "ok";
        qv::testing::LoopbackServer server(AF_INET, [&response](int fd) {
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            for (size_t at = 0; at < response.size(); at += 64) {
                const size_t count = std::min<size_t>(64, response.size() - at);
                if (send(fd, response.data() + at, count, MSG_NOSIGNAL) != static_cast<ssize_t>(count)) {
                    break; // the reader gave up and closed
                }
            }
            close(fd);
        });
        ASSERT_TRUE(server.Ok());
        auto *tcp = new (QvNonPaged, QV_TAG_OBJECT) TcpSocket(nullptr);
        ASSERT_EQ(tcp->Initialize(), STATUS_SUCCESS);
        ISocket *socket = tcp;
        ASSERT_EQ(socket->Connect("127.0.0.1", std::to_string(server.Port()).c_str(), nullptr, nullptr, 0),
                  STATUS_SUCCESS);
        UCHAR *body = nullptr;
        ULONG length = 0;
        ULONG code = 0;
        const LONG64 timeout = SOCKET_ONE_SECOND * 20;
        EXPECT_EQ(RecvHTTPResponse(&socket, &timeout, &body, &length, &code), c.Expected);
        if (NT_SUCCESS(c.Expected)) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(body), length), "ok");
            ExFreePoolWithTag(body, QV_TAG_HTTP_RESPONSE);
        }
        socket->Release();
    }
}

} // namespace
