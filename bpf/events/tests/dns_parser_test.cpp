// The DNS request and response parsers on crafted messages: names,
// compression, pointer loops, truncation and the answer formats.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bpf/events/dns_parser.h"
#include "runtime/testing/trace_capture.h"

namespace {

using Bytes = std::vector<UCHAR>;

void Put16(Bytes &out, ULONG value)
{
    out.push_back(static_cast<UCHAR>(value >> 8));
    out.push_back(static_cast<UCHAR>(value));
}

Bytes Header(bool response, ULONG rcode, ULONG qd, ULONG an, ULONG ns = 0)
{
    Bytes out = {0xAB, 0xCD, static_cast<UCHAR>(response ? 0x81 : 0x01), static_cast<UCHAR>(0x80 | rcode)};
    Put16(out, qd);
    Put16(out, an);
    Put16(out, ns);
    Put16(out, 0);
    return out;
}

void Name(Bytes &out, const std::string &dotted)
{
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) {
            dot = dotted.size();
        }
        out.push_back(static_cast<UCHAR>(dot - start));
        out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
}

void Question(Bytes &out, const std::string &name, ULONG type)
{
    Name(out, name);
    Put16(out, type);
    Put16(out, 1);
}

// An answer whose owner is the first question (pointer to 12).
void Answer(Bytes &out, ULONG type, const Bytes &rdata, ULONG dnsClass = 1)
{
    out.push_back(0xC0);
    out.push_back(12);
    Put16(out, type);
    Put16(out, dnsClass);
    out.insert(out.end(), {0, 0, 0, 60});
    Put16(out, static_cast<ULONG>(rdata.size()));
    out.insert(out.end(), rdata.begin(), rdata.end());
}

Bytes NameBytes(const std::string &dotted)
{
    Bytes out;
    Name(out, dotted);
    return out;
}

std::string Narrow(const UNICODE_STRING &text)
{
    std::string out;
    for (ULONG i = 0; i < text.Length / 2; ++i) {
        out.push_back(static_cast<char>(text.Buffer[i]));
    }
    return out;
}

struct Questions {
    NTSTATUS Status = 0;
    std::vector<std::pair<std::string, USHORT>> Names;
};

Questions ParseAll(const Bytes &message)
{
    const SIZED_BUFFER buffer{static_cast<ULONG>(message.size()), const_cast<PUCHAR>(message.data())};
    DnsRequestParser parser(&buffer);
    Questions out;
    ULONG offset = 0;
    ULONG count = 0;
    for (int guard = 0; guard < 100; ++guard) {
        USHORT type = 0;
        USHORT dnsClass = 0;
        char name[DNS_NAME_BUFFER];
        ULONG length = 0;
        out.Status = parser.ParseRequest(&offset, &count, &type, &dnsClass, name, &length);
        if (!NT_SUCCESS(out.Status)) {
            return out;
        }
        out.Names.emplace_back(std::string(name, length), type);
        if (out.Status != STATUS_MORE_ENTRIES) {
            return out;
        }
    }
    return out;
}

TEST(DnsRequestParserTest, Questions)
{
    qv::testing::TraceCapture trace;
    Bytes one = Header(false, 0, 1, 0);
    Question(one, "www.example.test", 1);
    Bytes two = Header(false, 0, 2, 0);
    Question(two, "a.test", 1);
    Question(two, "mail.test", 15);
    Bytes trailing = one;
    trailing.insert(trailing.end(), {1, 2, 3});
    Bytes missingSecond = Header(false, 0, 2, 0);
    Question(missingSecond, "a.test", 1);
    Bytes compressedFirst = Header(false, 0, 1, 0);
    compressedFirst.insert(compressedFirst.end(), {0xC0, 12, 0, 1, 0, 1});
    Bytes compressedSecond = Header(false, 0, 2, 0);
    Question(compressedSecond, "a.test", 1);
    compressedSecond.insert(compressedSecond.end(), {0xC0, 12, 0, 28, 0, 1});
    Bytes response = Header(true, 0, 1, 0);
    Question(response, "a.test", 1);
    Bytes noQuestions = Header(false, 0, 0, 0);
    noQuestions.push_back(0);
    Bytes badLabel = Header(false, 0, 1, 0);
    badLabel.insert(badLabel.end(), {1, 'a', 0x50, 0, 0, 1, 0, 1});
    Bytes cutLabel = Header(false, 0, 1, 0);
    cutLabel.insert(cutLabel.end(), {9, 'a', 'b'});
    Bytes cutType = Header(false, 0, 1, 0);
    cutType.insert(cutType.end(), {1, 'a', 0, 0, 1});
    // Ten pointers, each to the next, the last back to the first.
    Bytes loop = Header(false, 0, 2, 0);
    Question(loop, "a.test", 1);
    const size_t chain = loop.size();
    for (int i = 0; i < 10; ++i) {
        const size_t next = chain + static_cast<size_t>(2 * (i + 1));
        loop.push_back(static_cast<UCHAR>(0xC0 | (next >> 8)));
        loop.push_back(static_cast<UCHAR>(next & 0xFF));
    }
    loop.insert(loop.end(), {0xC0, static_cast<UCHAR>(chain), 0, 1, 0, 1});
    Bytes longName = Header(false, 0, 1, 0);
    for (int i = 0; i < 5; ++i) {
        longName.push_back(63);
        longName.insert(longName.end(), 63, 'x');
    }
    longName.insert(longName.end(), {0, 0, 1, 0, 1});

    struct Case {
        const char *Name;
        const Bytes &Message;
        NTSTATUS Status;
        size_t Count;
        const char *Log;
    };
    const Case cases[] = {
        {"one A question", one, 0, 1, nullptr},
        {"A then MX", two, 0, 2, nullptr},
        {"trailing bytes", trailing, 0, 1, nullptr},
        {"second pointing back", compressedSecond, 0, 2, nullptr},
        {"second question missing", missingSecond, STATUS_INVALID_PARAMETER, 0, "Number of queries and entries don't match"},
        {"compressed first", compressedFirst, STATUS_INVALID_PARAMETER, 0,
         "Count c0 indicates compressed entry as first entry, not valid"},
        {"a response", response, STATUS_INVALID_PARAMETER, 0, "Response fields indicate not a request"},
        {"no questions", noQuestions, STATUS_INVALID_PARAMETER, 0, "Query count zero invalid for requests"},
        {"bad label", badLabel, STATUS_INVALID_PARAMETER, 0, "Invalid field 0x50, not length or pointer"},
        {"label past the end", cutLabel, STATUS_INVALID_PARAMETER_2, 0, "Insufficient length to copy name"},
        {"type cut", cutType, STATUS_INVALID_PARAMETER_2, 0, "Insufficient length get type/class"},
        {"pointer loop", loop, STATUS_INVALID_PARAMETER, 1, "Maximum compression depth reached"},
        {"name over 255", longName, STATUS_INVALID_PARAMETER, 0, "Parsing DNS request exceeds maximum"},
        {"header only", Header(false, 0, 1, 0), STATUS_INVALID_PARAMETER_2, 0, "Insufficient length c to parse"},
    };
    for (const Case &c : cases) {
        const Questions parsed = ParseAll(c.Message);
        EXPECT_EQ(NT_SUCCESS(parsed.Status) ? 0 : parsed.Status, c.Status) << c.Name;
        EXPECT_EQ(parsed.Names.size(), c.Count) << c.Name;
        if (c.Log != nullptr) {
            EXPECT_NE(trace.Text().find(c.Log), std::string::npos) << c.Name;
        }
    }
    const Questions parsed = ParseAll(two);
    ASSERT_EQ(parsed.Names.size(), 2u);
    EXPECT_EQ(parsed.Names[0], (std::pair<std::string, USHORT>{"a.test", 1}));
    EXPECT_EQ(parsed.Names[1], (std::pair<std::string, USHORT>{"mail.test", 15}));
    const Questions pointed = ParseAll(compressedSecond);
    EXPECT_EQ(pointed.Names[1], (std::pair<std::string, USHORT>{"a.test", 28}));
}

struct Parsed {
    ULONG Code;
    std::vector<std::string> Strings;
    USHORT QType;
    ULONG RCode;
};

Parsed Response(const Bytes &message)
{
    const SIZED_BUFFER buffer{static_cast<ULONG>(message.size()), const_cast<PUCHAR>(message.data())};
    DnsParseResult result = ParseDnsResponse(";", &buffer);
    Parsed out{result.Code, {}, result.QType, result.RCode};
    for (const UNICODE_STRING &text : result.Strings) {
        out.Strings.push_back(Narrow(text));
    }
    FreeDnsParseResult(&result);
    return out;
}

TEST(DnsResponseParserTest, AnswersByType)
{
    Bytes message = Header(true, 0, 1, 8);
    Question(message, "www.example.test", 1);
    Answer(message, 1, {192, 0, 2, 7});
    Answer(message, 1, {192, 0, 2, 8});
    Answer(message, 5, NameBytes("edge.cdn.test"));
    Bytes mx = {0, 10};
    const Bytes mxName = NameBytes("mx.example.test");
    mx.insert(mx.end(), mxName.begin(), mxName.end());
    Answer(message, 15, mx);
    Answer(message, 2, NameBytes("ns1.example.test"));
    Bytes txt = {9};
    const std::string text = "  v=spf1 ";
    txt.insert(txt.end(), text.begin(), text.end());
    Answer(message, 16, txt);
    Bytes v6(16, 0);
    v6[0] = 0x20;
    v6[1] = 0x01;
    v6[2] = 0x0d;
    v6[3] = 0xb8;
    v6[15] = 1;
    Answer(message, 28, v6);
    Answer(message, 1, {10, 0, 0, 1}, 3); // class CH: ignored
    const Parsed parsed = Response(message);
    EXPECT_EQ(parsed.Code, DNS_PARSE_OK);
    EXPECT_EQ(parsed.QType, 1u);
    EXPECT_EQ(parsed.Strings[DNS_STRING_QUESTION], "www.example.test");
    EXPECT_EQ(parsed.Strings[DNS_STRING_A], "192.0.2.7;192.0.2.8");
    EXPECT_EQ(parsed.Strings[DNS_STRING_CNAME], "edge.cdn.test");
    EXPECT_EQ(parsed.Strings[DNS_STRING_MX], "10 mx.example.test.");
    EXPECT_EQ(parsed.Strings[DNS_STRING_NS], "ns1.example.test.");
    EXPECT_EQ(parsed.Strings[DNS_STRING_TXT], "\"v=spf1 \"");
    EXPECT_EQ(parsed.Strings[DNS_STRING_AAAA], "2001:db8::1");
    EXPECT_EQ(parsed.Strings[DNS_STRING_PTR], "");
}

TEST(DnsResponseParserTest, FaultsAndShortAnswers)
{
    qv::testing::TraceCapture trace;
    Bytes nxdomain = Header(true, 3, 1, 0);
    Question(nxdomain, "missing.test", 1);
    Bytes noError = Header(true, 0, 1, 0);
    Question(noError, "empty.test", 28);
    Bytes cutThird = Header(true, 0, 1, 3);
    Question(cutThird, "a.test", 1);
    Answer(cutThird, 1, {1, 1, 1, 1});
    Answer(cutThird, 1, {2, 2, 2, 2});
    Answer(cutThird, 1, {3, 3, 3, 3});
    cutThird.resize(cutThird.size() - 2);
    Bytes cutFirst = Header(true, 0, 1, 1);
    Question(cutFirst, "a.test", 1);
    Answer(cutFirst, 1, {1, 1, 1, 1});
    cutFirst.resize(cutFirst.size() - 2);
    Bytes query = Header(false, 0, 1, 0);
    Question(query, "a.test", 1);
    Bytes noQuestion = Header(true, 0, 0, 1);
    noQuestion.push_back(0);
    Bytes tooLong = Header(true, 0, 1, 1);
    Question(tooLong, "a.test", 1);
    tooLong.resize(1233, 0);
    Bytes loop = Header(true, 0, 1, 1);
    loop.insert(loop.end(), {0xC0, 14, 0xC0, 12}); // 12 -> 14 -> 12 ...
    loop.insert(loop.end(), {0, 1, 0, 1});
    Bytes badPointer = Header(true, 0, 1, 1);
    badPointer.insert(badPointer.end(), {1, 'a', 0xC0, 5, 0, 1, 0, 1});
    Bytes zeroLabel = Header(true, 0, 1, 1);
    zeroLabel.insert(zeroLabel.end(), {0, 0, 1, 0, 1});
    Bytes labelPastEnd = Header(true, 0, 1, 1);
    labelPastEnd.insert(labelPastEnd.end(), {20, 'a', 'b'});
    struct Case {
        const char *Name;
        const Bytes &Message;
        ULONG Code;
        const char *A;
        const char *Question;
    };
    const Case cases[] = {
        {"rcode 3, no answers", nxdomain, DNS_PARSE_ERROR_RCODE, "", "missing.test"},
        {"no answers", noError, DNS_PARSE_NO_ANSWERS, "", "empty.test"},
        {"third answer cut", cutThird, DNS_PARSE_ANSWERS_CUT, "1.1.1.1;2.2.2.2", "a.test"},
        {"only answer cut", cutFirst, DNS_PARSE_BAD_LENGTH, "", ""},
        {"a query", query, DNS_PARSE_NOT_RESPONSE, "", ""},
        {"no question", noQuestion, DNS_PARSE_NO_QUESTION, "", ""},
        {"1233 bytes", tooLong, DNS_PARSE_BAD_LENGTH, "", ""},
        {"pointer loop", loop, DNS_PARSE_POINTER_DEPTH, "", ""},
        {"pointer into the header", badPointer, DNS_PARSE_BAD_POINTER, "", ""},
        {"zero first label", zeroLabel, DNS_PARSE_BAD_LABEL, "", ""},
        {"label past the end", labelPastEnd, DNS_PARSE_BAD_LABEL, "", ""},
        {"header only", Header(true, 0, 1, 0), DNS_PARSE_BAD_LENGTH, "", ""},
    };
    for (const Case &c : cases) {
        const Parsed parsed = Response(c.Message);
        EXPECT_EQ(parsed.Code, c.Code) << c.Name;
        EXPECT_EQ(parsed.Strings[DNS_STRING_A], c.A) << c.Name;
        EXPECT_EQ(parsed.Strings[DNS_STRING_QUESTION], c.Question) << c.Name;
    }
    EXPECT_EQ(Response(nxdomain).RCode, 3u);
    EXPECT_NE(trace.Text().find("Maximum compression depth reached"), std::string::npos);
    const SIZED_BUFFER empty{0, nullptr};
    DnsParseResult none = ParseDnsResponse(";", &empty);
    EXPECT_EQ(none.Code, DNS_PARSE_NO_DATA);
}

} // namespace
