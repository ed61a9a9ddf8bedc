// Parser time per message for the captured-data decoders: DNS responses
// and queries (the DNS event actor's parsers), TLS ClientHello with its
// fingerprint text, and HTTP request and status lines.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bpf/events/dns_parser.h"
#include "bpf/protocols/protocol_decoders.h"

namespace {

std::vector<UCHAR> DnsResponse()
{
    const std::string bytes("\x12\x34\x81\x80\x00\x01\x00\x03\x00\x00\x00\x00"
                            "\x03www\x07" "example\x04test\x00\x00\x01\x00\x01"
                            "\xC0\x0C\x00\x05\x00\x01\x00\x00\x00\x3C\x00\x06\x03" "cdn\xC0\x10"
                            "\xC0\x2E\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\xC0\x00\x02\x07"
                            "\xC0\x2E\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\xC0\x00\x02\x08",
                            84);
    return std::vector<UCHAR>(bytes.begin(), bytes.end());
}

void BM_DnsResponse(benchmark::State &state)
{
    std::vector<UCHAR> message = DnsResponse();
    const SIZED_BUFFER buffer{static_cast<ULONG>(message.size()), message.data()};
    for (auto _ : state) {
        DnsParseResult result = ParseDnsResponse(";", &buffer);
        if (result.Code != DNS_PARSE_OK) {
            state.SkipWithError("the response does not parse");
            FreeDnsParseResult(&result);
            break;
        }
        benchmark::DoNotOptimize(result.Code);
        FreeDnsParseResult(&result);
    }
}
BENCHMARK(BM_DnsResponse);

void BM_DnsQuery(benchmark::State &state)
{
    std::vector<UCHAR> message = DnsResponse();
    message.resize(34);
    message[2] = 0x01;
    message[3] = 0x00;
    message[7] = 0;
    const SIZED_BUFFER buffer{static_cast<ULONG>(message.size()), message.data()};
    for (auto _ : state) {
        DnsRequestParser parser(&buffer);
        ULONG offset = 0;
        ULONG count = 0;
        USHORT type = 0;
        USHORT dnsClass = 0;
        char name[DNS_NAME_BUFFER];
        ULONG length = 0;
        if (parser.ParseRequest(&offset, &count, &type, &dnsClass, name, &length) != STATUS_SUCCESS) {
            state.SkipWithError("the query does not parse");
            break;
        }
        benchmark::DoNotOptimize(length);
    }
}
BENCHMARK(BM_DnsQuery);

// A TLS 1.3 hello of a common shape: 16 suites, 12 extensions, SNI.
std::vector<UCHAR> TlsHello()
{
    std::vector<UCHAR> body = {0x03, 0x03};
    body.insert(body.end(), 32, 0x5A);
    body.push_back(32);
    body.insert(body.end(), 32, 0x33);
    body.insert(body.end(), {0x00, 0x20});
    for (int i = 0; i < 16; ++i) {
        body.insert(body.end(), {0xC0, static_cast<UCHAR>(0x10 + i)});
    }
    body.insert(body.end(), {0x01, 0x00});
    std::vector<UCHAR> ext = {0x00, 0x00, 0x00, 0x12, 0x00, 0x10, 0x00, 0x00, 0x0D, 'w', 'w', 'w', '.', 'e', 'x',
                              'a',  'm',  'p',  'l',  'e',  '.',  't'};
    ext.insert(ext.end(), {0x00, 0x0A, 0x00, 0x08, 0x00, 0x06, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x18});
    ext.insert(ext.end(), {0x00, 0x0B, 0x00, 0x02, 0x01, 0x00});
    ext.insert(ext.end(), {0x00, 0x2B, 0x00, 0x05, 0x04, 0x03, 0x04, 0x03, 0x03});
    for (UCHAR type : {5, 13, 16, 18, 23, 35, 45, 51}) {
        ext.insert(ext.end(), {0x00, type, 0x00, 0x02, 0xAA, 0xBB});
    }
    body.push_back(static_cast<UCHAR>(ext.size() >> 8));
    body.push_back(static_cast<UCHAR>(ext.size()));
    body.insert(body.end(), ext.begin(), ext.end());
    std::vector<UCHAR> record = {0x16, 0x03, 0x01, 0, 0, 0x01, 0, 0, 0};
    const size_t handshake = body.size() + 4;
    record[3] = static_cast<UCHAR>(handshake >> 8);
    record[4] = static_cast<UCHAR>(handshake);
    record[7] = static_cast<UCHAR>(body.size() >> 8);
    record[8] = static_cast<UCHAR>(body.size());
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

void BM_TlsClientHello(benchmark::State &state)
{
    const std::vector<UCHAR> record = TlsHello();
    for (auto _ : state) {
        TlsClientHelloInfo hello;
        ULONG missing = 0;
        const NTSTATUS status = ParseTlsRecord(ByteView{record.data(), static_cast<ULONG>(record.size())}, &hello,
                                               &missing);
        char text[TLS_FINGERPRINT_CAPACITY];
        ULONG length = 0;
        if (!NT_SUCCESS(status) || !NT_SUCCESS(BuildTlsFingerprint(&hello, text, &length))) {
            state.SkipWithError("the hello does not parse");
            break;
        }
        benchmark::DoNotOptimize(length);
    }
}
BENCHMARK(BM_TlsClientHello);

void BM_HttpRequest(benchmark::State &state)
{
    const std::string request = "GET /api/v1/items?id=42 HTTP/1.1\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n"
                                "Host: service.example.test\r\n\r\n";
    for (auto _ : state) {
        HttpRequestLine line;
        benchmark::DoNotOptimize(ParseHttpRequest(reinterpret_cast<const UCHAR *>(request.data()),
                                                  static_cast<ULONG>(request.size()), &line));
    }
}
BENCHMARK(BM_HttpRequest);

void BM_HttpResponse(benchmark::State &state)
{
    const std::string response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    for (auto _ : state) {
        HttpStatusLine line;
        benchmark::DoNotOptimize(ParseHttpResponse(reinterpret_cast<const UCHAR *>(response.data()),
                                                   static_cast<ULONG>(response.size()), &line));
    }
}
BENCHMARK(BM_HttpResponse);

} // namespace
