// The application-protocol decoders on crafted payloads and on a real
// ClientHello, through a throw service that records each event's fields.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bpf/protocols/protocol_decoders.h"
#include "core/throw_event.h"
#include "runtime/base/services.h"
#include "runtime/testing/fake_hash_services.h"
#include "runtime/testing/trace_capture.h"

namespace {

enum class Kind { U8, U16, U32, U64, Text, Bytes };

// How each field the decoders set is stored.
Kind KindOf(USHORT id)
{
    static const std::map<USHORT, Kind> kinds = {
        {1, Kind::U64},     {2, Kind::U64},     {166, Kind::U32},   {167, Kind::U8},    {168, Kind::U16},
        {169, Kind::U16},   {170, Kind::U8},    {171, Kind::U32},   {172, Kind::U32},   {173, Kind::Bytes},
        {174, Kind::Bytes}, {194, Kind::U8},    {195, Kind::U8},    {297, Kind::Text},  {918, Kind::U32},
        {1136, Kind::Text}, {1137, Kind::Text}, {1613, Kind::U32},  {1614, Kind::U32},  {2851, Kind::U16},
        {3426, Kind::U32},  {4138, Kind::Text}, {4311, Kind::Text}, {4312, Kind::Text}, {4339, Kind::Bytes},
        {4931, Kind::U32},  {4940, Kind::U32},  {4947, Kind::U32},  {5016, Kind::Text}, {5371, Kind::Text},
        {6430, Kind::Text}, {6431, Kind::U8},   {6432, Kind::Text}, {6433, Kind::Text}, {6434, Kind::Text},
        {6435, Kind::Text}, {6436, Kind::U32},  {6437, Kind::Text}, {6438, Kind::Text}, {6439, Kind::Text},
        {6440, Kind::U32},  {6443, Kind::U32},  {7060, Kind::Bytes}, {7061, Kind::U32}};
    const auto found = kinds.find(id);
    return found != kinds.end() ? found->second : Kind::U64;
}

struct Seen {
    ULONG Id = 0;
    LONG Mode = -1;
    std::map<USHORT, ULONG64> Numbers;
    std::map<USHORT, std::string> Texts;
    std::map<USHORT, std::vector<UCHAR>> Bytes;

    bool Has(USHORT id) const { return Numbers.count(id) + Texts.count(id) + Bytes.count(id) != 0; }
    ULONG64 Number(USHORT id) const { return Numbers.count(id) ? Numbers.at(id) : ~0ull; }
    std::string Text(USHORT id) const { return Texts.count(id) ? Texts.at(id) : "<absent>"; }
};

class RecordingThrower final : public IThrowEvent {
public:
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS ThrowEvent(LONG, IEventBus *, IEvent *) override { return STATUS_SUCCESS; }
    NTSTATUS PopulateAndThrowEvent(LONG mode, ULONG eventId, const THROW_EVENT_FIELD_LIST *fields) override
    {
        Seen seen;
        seen.Id = eventId;
        seen.Mode = mode;
        for (ULONG i = 0; i < fields->Count; ++i) {
            const THROW_EVENT_FIELD &field = fields->Fields[i];
            if (field.Value == nullptr) {
                continue;
            }
            ULONG64 number = 0;
            switch (KindOf(field.FieldId)) {
            case Kind::U8: memcpy(&number, field.Value, 1); break;
            case Kind::U16: memcpy(&number, field.Value, 2); break;
            case Kind::U32: memcpy(&number, field.Value, 4); break;
            case Kind::U64: memcpy(&number, field.Value, 8); break;
            case Kind::Text: {
                const auto *text = static_cast<const UNICODE_STRING *>(field.Value);
                std::string narrow;
                for (ULONG c = 0; c < text->Length / 2; ++c) {
                    narrow.push_back(text->Buffer[c] < 0x80 ? static_cast<char>(text->Buffer[c]) : '?');
                }
                seen.Texts[field.FieldId] = narrow;
                continue;
            }
            case Kind::Bytes: {
                const auto *buffer = static_cast<const SIZED_BUFFER *>(field.Value);
                seen.Bytes[field.FieldId] = std::vector<UCHAR>(buffer->Data, buffer->Data + buffer->Size);
                continue;
            }
            }
            seen.Numbers[field.FieldId] = number;
        }
        Events.push_back(seen);
        return Result;
    }

    std::vector<Seen> Events;
    NTSTATUS Result = STATUS_SUCCESS;
};

class ProtocolDecoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetProtocolThrower(&m_Thrower);
        QvInstallHashServices(&m_Hash);
    }
    void TearDown() override
    {
        SetProtocolThrower(nullptr);
        QvInstallHashServices(nullptr);
        SetDbusParser(nullptr);
        SetTlsExclusionList(nullptr);
    }
    // A TCP capture from 10.0.0.2:40000 to 192.0.2.7:port.
    NetworkDataRecord Record(const std::string &payload, UCHAR protocol = 6, USHORT port = 80, ULONG family = 2)
    {
        m_Payload = payload;
        NetworkDataRecord record{};
        record.Timestamp = 133000000000000000ull;
        record.Payload = reinterpret_cast<const UCHAR *>(m_Payload.data());
        record.PayloadLength = m_Payload.size();
        record.Family = family;
        record.Protocol = protocol;
        record.SourcePort = htons(40000);
        record.DestinationPort = htons(port);
        const ULONG local = htonl(0x0A000002);
        const ULONG remote = htonl(0xC0000207);
        memcpy(record.SourceAddress, &local, 4);
        memcpy(record.DestinationAddress, &remote, 4);
        return record;
    }

    RecordingThrower m_Thrower;
    qv::testing::FakeHashServices m_Hash;
    std::string m_Payload;
};

constexpr ULONG64 kUpid = 0x4200000042ull;

TEST_F(ProtocolDecoderTest, HttpRequestLines)
{
    struct Case {
        const char *Payload;
        NTSTATUS Status;
        ULONG Method;
        const char *Host;
        const char *Path;
    };
    const Case cases[] = {
        {"GET /index.html HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n\r\n", 0, 1, "example.test", "/index.html"},
        {"POST /a http/1.0\r\nUser-Agent: x\r\nhOsT:  spaced.test \r\n", 0, 3, "spaced.test", "/a"},
        {"PATCH /p HTTP/1.1\r\nAccept: x\r\nnot a header\r\nHost: late.test\r\n", 0, 9, "", "/p"},
        {"get /lower HTTP/1.1", 0, 0, "", "/lower"},
        {"GET /last HTTP/1.1\r\nHost: nocrlf.test", 0, 1, "nocrlf.test", "/last"},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", STATUS_NOT_THIS_PROTOCOL, 0, nullptr, nullptr},
        {"GET /old HTTP/0.9\r\n", STATUS_NOT_THIS_PROTOCOL, 0, nullptr, nullptr},
        {"GET /\r\n", STATUS_NOT_THIS_PROTOCOL, 0, nullptr, nullptr},
        {"\r\nGET / HTTP/1.1\r\n", STATUS_NOT_THIS_PROTOCOL, 0, nullptr, nullptr},
        {"", STATUS_NOT_THIS_PROTOCOL, 0, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        m_Thrower.Events.clear();
        const NetworkDataRecord record = Record(c.Payload);
        EXPECT_EQ(DecodeHttpRequest(&record, kUpid), c.Status) << c.Payload;
        if (c.Status != 0) {
            EXPECT_TRUE(m_Thrower.Events.empty()) << c.Payload;
            continue;
        }
        ASSERT_EQ(m_Thrower.Events.size(), 1u) << c.Payload;
        const Seen &e = m_Thrower.Events[0];
        EXPECT_EQ(e.Id, 0x318009F5u);
        EXPECT_EQ(e.Mode, 1);
        EXPECT_EQ(e.Number(2), kUpid);
        EXPECT_EQ(e.Number(169), 80u);
        EXPECT_EQ(e.Number(172), 0xC0000207u);
        EXPECT_EQ(e.Number(1613), c.Method) << c.Payload;
        EXPECT_EQ(e.Text(4138), c.Host) << c.Payload;
        EXPECT_EQ(e.Text(4311), c.Path) << c.Payload;
    }
    const NetworkDataRecord udp = Record("GET / HTTP/1.1\r\n", 17);
    EXPECT_EQ(DecodeHttpRequest(&udp, kUpid), STATUS_WRONG_TRANSPORT);
    EXPECT_EQ(DecodeHttpResponse(&udp, kUpid), STATUS_WRONG_TRANSPORT);
    const NetworkDataRecord unix = Record("GET / HTTP/1.1\r\n", 6, 80, 1);
    EXPECT_EQ(DecodeHttpRequest(&unix, kUpid), STATUS_FAMILY_NOT_REPORTED);
}

TEST_F(ProtocolDecoderTest, HttpStatusLines)
{
    struct Case {
        const char *Payload;
        NTSTATUS Status;
        ULONG Code;
        const char *Reason;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, 200, "OK"},
        {"HTTP/1.0 404 Not Found", 0, 404, "Not Found"},
        {"HTTP/1.1 599 x", 0, 599, "x"},
        {"HTTP/1.1 100 ", 0, 100, ""},
        {"HTTP/1.1 099 Low\r\n", STATUS_NOT_THIS_PROTOCOL, 0, nullptr},
        {"HTTP/1.1 600 High\r\n", STATUS_NOT_THIS_PROTOCOL, 0, nullptr},
        {"HTTP/1.1 200\r\n", STATUS_NOT_THIS_PROTOCOL, 0, nullptr},
        {"HTTP/1.1 2x0 Odd\r\n", STATUS_NOT_THIS_PROTOCOL, 0, nullptr},
        {"HTTP/1.1 999999999999999999999 Big\r\n", STATUS_NOT_THIS_PROTOCOL, 0, nullptr},
    };
    for (const Case &c : cases) {
        m_Thrower.Events.clear();
        const NetworkDataRecord record = Record(c.Payload);
        EXPECT_EQ(DecodeHttpResponse(&record, kUpid), c.Status) << c.Payload;
        if (c.Status != 0) {
            EXPECT_TRUE(m_Thrower.Events.empty()) << c.Payload;
            continue;
        }
        ASSERT_EQ(m_Thrower.Events.size(), 1u);
        EXPECT_EQ(m_Thrower.Events[0].Id, 0x30800B86u);
        EXPECT_EQ(m_Thrower.Events[0].Number(1614), c.Code);
        EXPECT_EQ(m_Thrower.Events[0].Number(168), 40000u);
        EXPECT_EQ(m_Thrower.Events[0].Text(5371), c.Reason);
    }
}

TEST_F(ProtocolDecoderTest, FtpStopsAtTheFirstOtherCommand)
{
    const NetworkDataRecord record = Record("USER alice\r\nPASS x\r\nSTOR f\r\n", 6, 21);
    EXPECT_EQ(DecodeFtp(&record, kUpid), STATUS_SUCCESS);
    ASSERT_EQ(m_Thrower.Events.size(), 1u);
    EXPECT_EQ(m_Thrower.Events[0].Id, 0x318009F6u);
    EXPECT_EQ(m_Thrower.Events[0].Number(3426), 101u);
    EXPECT_EQ(m_Thrower.Events[0].Text(4312), "alice");

    struct Case {
        const char *Command;
        ULONG Code;
    };
    for (const Case &c : {Case{"stor f", 102}, Case{"STORX f", 102}, Case{"STOU", 103}, Case{"appe g", 104},
                          Case{"STO f", 0}, Case{"RETR f", 0}}) {
        const std::string command = c.Command;
        TextView head;
        TextView tail;
        SplitAtBlank(TextView{command.data(), static_cast<ULONG>(command.size())}, &head, &tail);
        EXPECT_EQ(FtpCommandCode(head), c.Code) << c.Command;
    }
    const NetworkDataRecord udp = Record("USER a", 17, 21);
    EXPECT_EQ(DecodeFtp(&udp, kUpid), STATUS_WRONG_TRANSPORT);
}

TEST_F(ProtocolDecoderTest, SmtpCommandsAttachmentsAndMaskedAuth)
{
    const NetworkDataRecord record = Record("EHLO client.test\r\n"
                                            "AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n"
                                            "AUTH LOGIN\r\n"
                                            "RCPT TO:<bob@example.test>\r\n"
                                            "DATA\r\n"
                                            "\r\n"
                                            "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
                                            "QUIT",
                                            6, 25);
    EXPECT_EQ(DecodeSmtp(&record, kUpid), STATUS_SUCCESS);
    ASSERT_EQ(m_Thrower.Events.size(), 6u);
    const std::vector<std::pair<ULONG, std::string>> commands = {
        {2, "client.test"}, {10, "PLAIN ****"}, {10, "LOGIN"}, {5, "TO:<bob@example.test>"}};
    for (size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(m_Thrower.Events[i].Id, 0x31800AC6u);
        EXPECT_EQ(m_Thrower.Events[i].Number(4931), commands[i].first);
        EXPECT_EQ(m_Thrower.Events[i].Text(1136), commands[i].second);
        EXPECT_EQ(m_Thrower.Events[i].Number(169), 25u);
    }
    EXPECT_EQ(m_Thrower.Events[4].Id, 0x31800AE2u);
    EXPECT_EQ(m_Thrower.Events[4].Text(5016), "report.pdf");
    EXPECT_EQ(m_Thrower.Events[5].Number(4931), 14u);
    // The credential never reaches an event.
    for (const Seen &e : m_Thrower.Events) {
        EXPECT_EQ(e.Text(1136).find("AGFsaWNl"), std::string::npos);
    }
}

TEST_F(ProtocolDecoderTest, ImapTaggedCommandsWithCredentialsMasked)
{
    const NetworkDataRecord record = Record("a001 login alice secret\r\n"
                                            "a002 LOGIN \"al ice\" \"pa ss\"\r\n"
                                            "a-3 SELECT INBOX\r\n"
                                            "a004 NOOP\r\n"
                                            "a005 AUTH PLAIN\r\n"
                                            "a006 AUTHENTICATE PLAIN AGFsaWNl\r\n"
                                            "a007 select INBOX\r\n"
                                            "untagged\r\n"
                                            "a008 CAPABILITY",
                                            6, 143);
    EXPECT_EQ(DecodeImap(&record, kUpid), STATUS_SUCCESS);
    struct Expected {
        ULONG Code;
        const char *Tag;
        const char *Arguments;
    };
    const Expected expected[] = {{4, "a001", "alice ****"},
                                 {4, "a002", "\"al ice\" ****"},
                                 {3, "a006", "PLAIN ****"},
                                 {5, "a007", "INBOX"},
                                 {1, "a008", ""}};
    ASSERT_EQ(m_Thrower.Events.size(), sizeof(expected) / sizeof(expected[0]));
    for (size_t i = 0; i < m_Thrower.Events.size(); ++i) {
        EXPECT_EQ(m_Thrower.Events[i].Id, 0x31800AC7u);
        EXPECT_EQ(m_Thrower.Events[i].Number(4940), expected[i].Code);
        EXPECT_EQ(m_Thrower.Events[i].Text(1136), expected[i].Tag);
        EXPECT_EQ(m_Thrower.Events[i].Text(1137), expected[i].Arguments);
    }
}

TEST_F(ProtocolDecoderTest, Pop3Commands)
{
    const NetworkDataRecord record = Record("USER alice\r\nPASS secret\r\nTOP 1 10\r\n\r\nRETR 3\r\nqu", 6, 110);
    EXPECT_EQ(DecodePop3(&record, kUpid), STATUS_SUCCESS);
    ASSERT_EQ(m_Thrower.Events.size(), 2u);
    EXPECT_EQ(m_Thrower.Events[0].Number(4947), 2u);
    EXPECT_EQ(m_Thrower.Events[1].Number(4947), 5u);
    EXPECT_EQ(m_Thrower.Events[1].Text(1136), "3");
}

// ---- TLS ------------------------------------------------------------------------

struct HelloSpec {
    USHORT Version = 0x0303;
    std::vector<USHORT> Suites = {0x1301, 0x1302};
    std::string ServerName = "example.test";
    std::vector<USHORT> Groups = {29, 23};
    std::vector<UCHAR> Formats = {0};
    std::vector<USHORT> Versions = {0x0304, 0x0303};
    bool Extensions = true;
};

void Put16(std::vector<UCHAR> &out, ULONG value)
{
    out.push_back(static_cast<UCHAR>(value >> 8));
    out.push_back(static_cast<UCHAR>(value));
}

std::vector<UCHAR> BuildHello(const HelloSpec &spec, UCHAR contentType = 22, UCHAR handshakeType = 1)
{
    std::vector<UCHAR> body;
    Put16(body, spec.Version);
    body.insert(body.end(), 32, 0x11);
    body.push_back(0);
    Put16(body, static_cast<ULONG>(spec.Suites.size() * 2));
    for (USHORT suite : spec.Suites) {
        Put16(body, suite);
    }
    body.push_back(1);
    body.push_back(0);
    if (spec.Extensions) {
        std::vector<UCHAR> ext;
        auto add = [&](USHORT type, const std::vector<UCHAR> &data) {
            Put16(ext, type);
            Put16(ext, static_cast<ULONG>(data.size()));
            ext.insert(ext.end(), data.begin(), data.end());
        };
        std::vector<UCHAR> sni;
        if (!spec.ServerName.empty()) {
            Put16(sni, static_cast<ULONG>(spec.ServerName.size() + 3));
            sni.push_back(0);
            Put16(sni, static_cast<ULONG>(spec.ServerName.size()));
            sni.insert(sni.end(), spec.ServerName.begin(), spec.ServerName.end());
            add(0, sni);
        }
        std::vector<UCHAR> groups;
        Put16(groups, static_cast<ULONG>(spec.Groups.size() * 2));
        for (USHORT group : spec.Groups) {
            Put16(groups, group);
        }
        add(10, groups);
        std::vector<UCHAR> formats{static_cast<UCHAR>(spec.Formats.size())};
        formats.insert(formats.end(), spec.Formats.begin(), spec.Formats.end());
        add(11, formats);
        std::vector<UCHAR> versions{static_cast<UCHAR>(spec.Versions.size() * 2)};
        for (USHORT version : spec.Versions) {
            Put16(versions, version);
        }
        add(43, versions);
        Put16(body, static_cast<ULONG>(ext.size()));
        body.insert(body.end(), ext.begin(), ext.end());
    }
    std::vector<UCHAR> handshake{handshakeType, static_cast<UCHAR>(body.size() >> 16),
                                 static_cast<UCHAR>(body.size() >> 8), static_cast<UCHAR>(body.size())};
    handshake.insert(handshake.end(), body.begin(), body.end());
    std::vector<UCHAR> record{contentType, 0x03, 0x01};
    Put16(record, static_cast<ULONG>(handshake.size()));
    record.insert(record.end(), handshake.begin(), handshake.end());
    return record;
}

std::string Fingerprint(const std::vector<UCHAR> &record)
{
    TlsClientHelloInfo hello;
    ULONG missing = 0;
    if (ParseTlsRecord(ByteView{record.data(), static_cast<ULONG>(record.size())}, &hello, &missing) != 0) {
        return "<invalid>";
    }
    char text[TLS_FINGERPRINT_CAPACITY];
    ULONG length = 0;
    return BuildTlsFingerprint(&hello, text, &length) == 0 ? std::string(text, length) : "<too long>";
}

std::string Md5Hex(const std::string &text)
{
    UCHAR digest[16];
    MD5(reinterpret_cast<const UCHAR *>(text.data()), text.size(), digest);
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return hex;
}

TEST_F(ProtocolDecoderTest, TlsFingerprintOfTheDocumentedHello)
{
    HelloSpec spec;
    spec.Versions = {0x0303};
    const std::vector<UCHAR> record = BuildHello(spec);
    EXPECT_EQ(Fingerprint(record), "771,4865-4866,0-10-11-43,29-23,0");

    m_Payload.assign(record.begin(), record.end());
    NetworkDataRecord data = Record(m_Payload, 6, 443);
    EXPECT_EQ(DecodeTls(&data, kUpid), STATUS_SUCCESS);
    ASSERT_EQ(m_Thrower.Events.size(), 1u);
    const Seen &e = m_Thrower.Events[0];
    EXPECT_EQ(e.Id, 0x328009B1u);
    EXPECT_EQ(e.Number(918), 0u);
    EXPECT_EQ(e.Number(2851), 2u);
    EXPECT_EQ(e.Number(169), 443u);
    EXPECT_EQ(e.Text(297), "example.test");
    ASSERT_EQ(e.Bytes.count(4339), 1u);
    const std::vector<UCHAR> &digest = e.Bytes.at(4339);
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    EXPECT_EQ(std::string(hex), Md5Hex("771,4865-4866,0-10-11-43,29-23,0"));

    // The same digest on the exclusion list: no event.
    UCHAR excluded[1][16];
    memcpy(excluded[0], digest.data(), 16);
    const TlsExclusionList list{excluded, 1};
    SetTlsExclusionList(&list);
    m_Thrower.Events.clear();
    EXPECT_EQ(DecodeTls(&data, kUpid), STATUS_SUCCESS);
    EXPECT_TRUE(m_Thrower.Events.empty());
}

TEST_F(ProtocolDecoderTest, TlsHellosAndTheirFaults)
{
    HelloSpec tls13;
    tls13.Suites = {0x2A2A, 0x1301};
    tls13.Groups = {0x3A3A, 29};
    tls13.Versions = {0x4A4A, 0x0304, 0x0303};
    HelloSpec badVersion;
    badVersion.Versions = {0x0300};
    HelloSpec noSni;
    noSni.ServerName = "";
    HelloSpec noExtensions;
    noExtensions.Extensions = false;
    HelloSpec manySuites;
    manySuites.Suites.assign(600, 0xC02F);
    struct Case {
        const char *Name;
        std::vector<UCHAR> Record;
        NTSTATUS Status;
        ULONG VersionCode;
        const char *ServerName;
        bool Digest;
    };
    std::vector<UCHAR> cut = BuildHello(HelloSpec{});
    cut.resize(cut.size() - 7);
    std::vector<UCHAR> greaseRecord = BuildHello(HelloSpec{});
    greaseRecord[1] = 0x0A;
    greaseRecord[2] = 0x0A;
    const Case cases[] = {
        {"TLS 1.3 with GREASE", BuildHello(tls13), 0, 3, "example.test", true},
        {"no server name", BuildHello(noSni), 0, 3, "", true},
        {"fingerprint too long", BuildHello(manySuites), 0, 3, "example.test", false},
        {"record cut", cut, STATUS_MORE_PROCESSING_REQUIRED, 0, nullptr, false},
        {"application data", BuildHello(HelloSpec{}, 23), STATUS_NOT_SUPPORTED, 0, nullptr, false},
        {"server hello", BuildHello(HelloSpec{}, 22, 2), STATUS_NOT_SUPPORTED, 0, nullptr, false},
        {"SSL 3.0 offered", BuildHello(badVersion), STATUS_NOT_THIS_PROTOCOL, 0, nullptr, false},
        {"no extensions", BuildHello(noExtensions), STATUS_NOT_THIS_PROTOCOL, 0, nullptr, false},
        {"GREASE record version", greaseRecord, STATUS_NOT_THIS_PROTOCOL, 0, nullptr, false},
        {"four bytes", {22, 3, 1, 0}, STATUS_NOT_THIS_PROTOCOL, 0, nullptr, false},
    };
    for (const Case &c : cases) {
        m_Thrower.Events.clear();
        m_Payload.assign(c.Record.begin(), c.Record.end());
        NetworkDataRecord data = Record(m_Payload, 6, 443);
        EXPECT_EQ(DecodeTls(&data, kUpid), c.Status) << c.Name;
        if (c.Status != 0) {
            EXPECT_TRUE(m_Thrower.Events.empty()) << c.Name;
            continue;
        }
        ASSERT_EQ(m_Thrower.Events.size(), 1u) << c.Name;
        EXPECT_EQ(m_Thrower.Events[0].Number(2851), c.VersionCode) << c.Name;
        EXPECT_EQ(m_Thrower.Events[0].Text(297), c.ServerName) << c.Name;
        EXPECT_EQ(m_Thrower.Events[0].Bytes.count(4339), c.Digest ? 1u : 0u) << c.Name;
    }
    EXPECT_EQ(Fingerprint(BuildHello(tls13)), "771,10794-4865,0-10-11-43,14906-29,0");
    TlsClientHelloInfo hello;
    ULONG missing = 0;
    EXPECT_EQ(ParseTlsRecord(ByteView{cut.data(), static_cast<ULONG>(cut.size())}, &hello, &missing),
              STATUS_MORE_PROCESSING_REQUIRED);
    EXPECT_EQ(missing, 7u);
}

// Python's own hello for a context, with the fingerprint a separate
// implementation computes from it.
TEST_F(ProtocolDecoderTest, TlsDigestMatchesThePythonReference)
{
    const std::string command =
        std::string("python3 ") + QV_PROTOCOL_TEST_DIR + "/tls_hello_reference.py --server-name ref.sarnel.test";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        GTEST_SKIP() << "python3 cannot be started";
    }
    char line[8192];
    std::vector<std::string> lines;
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        lines.push_back(text);
    }
    if (pclose(pipe) != 0 || lines.size() != 3) {
        GTEST_SKIP() << "the Python ssl module gave no hello here";
    }
    std::vector<UCHAR> record;
    for (size_t i = 0; i + 1 < lines[0].size(); i += 2) {
        record.push_back(static_cast<UCHAR>(std::stoul(lines[0].substr(i, 2), nullptr, 16)));
    }
    EXPECT_EQ(Fingerprint(record), lines[1]);
    m_Payload.assign(record.begin(), record.end());
    NetworkDataRecord data = Record(m_Payload, 6, 443);
    ASSERT_EQ(DecodeTls(&data, kUpid), STATUS_SUCCESS);
    ASSERT_EQ(m_Thrower.Events.size(), 1u);
    EXPECT_EQ(m_Thrower.Events[0].Text(297), "ref.sarnel.test");
    const std::vector<UCHAR> &digest = m_Thrower.Events[0].Bytes.at(4339);
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    EXPECT_EQ(std::string(hex), lines[2]);
}

// ---- D-Bus, DNS, ICMP -------------------------------------------------------------

NTSTATUS ParseSignal(const UCHAR *, ULONG length, DbusMessageInfo *message, void **state)
{
    *state = nullptr;
    if (length < 16) {
        return STATUS_INVALID_BUFFER_SIZE; // a truncated message
    }
    *message = DbusMessageInfo{};
    message->Type = 4;
    message->Flags = 1;
    message->Serial = 7;
    message->Path = TextView{"/org/test", 9};
    message->Interface = TextView{"org.test.Iface", 14};
    message->Member = TextView{"Changed", 7};
    message->Body = TextView{"[ \"on\", 3 ]", 11};
    return STATUS_SUCCESS;
}
void ReleaseSignal(void *) {}

TEST_F(ProtocolDecoderTest, DbusNeedsTheClientsParser)
{
    NetworkDataRecord data = Record(std::string(32, 'l'), 0, 0, 1);
    EXPECT_EQ(DecodeDbus(&data, kUpid), STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(m_Thrower.Events.empty());

    const DbusParser parser{ParseSignal, ReleaseSignal};
    SetDbusParser(&parser);
    ASSERT_EQ(DecodeDbus(&data, kUpid), STATUS_SUCCESS);
    ASSERT_EQ(m_Thrower.Events.size(), 1u);
    const Seen &e = m_Thrower.Events[0];
    EXPECT_EQ(e.Id, 0x30800E3Fu);
    EXPECT_EQ(e.Text(6430), "signal");
    EXPECT_EQ(e.Text(6437), "");
    EXPECT_EQ(e.Text(6432), "/org/test");
    EXPECT_EQ(e.Text(6439), "[ \"on\", 3 ]");
    EXPECT_EQ(e.Number(6436), 7u);

    m_Thrower.Events.clear();
    NetworkDataRecord cut = Record(std::string(8, 'l'), 0, 0, 1);
    EXPECT_EQ(DecodeDbus(&cut, kUpid), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_TRUE(m_Thrower.Events.empty());
    for (UCHAR type : {0, 1, 2, 3, 4, 5}) {
        EXPECT_STRNE(DbusMessageTypeText(type), "");
    }
    EXPECT_STREQ(DbusMessageTypeText(2), "method_return");
    EXPECT_STREQ(DbusMessageTypeText(9), "invalid");
}

TEST_F(ProtocolDecoderTest, IcmpDataBehindTheHeader)
{
    std::string echo("\x80\x00\x12\x34\x00\x01\x00\x02payload", 15);
    NetworkDataRecord data = Record(echo, 58, 0, 10);
    data.IcmpType = 128;
    data.IcmpCode = 0;
    data.IcmpHeaderSize = 8;
    data.RawSocket = 1;
    ASSERT_EQ(DecodeIcmp(&data, kUpid), STATUS_SUCCESS);
    ASSERT_EQ(m_Thrower.Events.size(), 1u);
    const Seen &e = m_Thrower.Events[0];
    EXPECT_EQ(e.Id, 0x30800FE9u);
    EXPECT_EQ(e.Mode, 0);
    EXPECT_EQ(e.Number(167), 58u);
    EXPECT_EQ(e.Number(194), 128u);
    EXPECT_EQ(e.Number(7061), 7u);
    EXPECT_EQ(std::string(e.Bytes.at(7060).begin(), e.Bytes.at(7060).end()), "payload");
    EXPECT_EQ(e.Bytes.at(173).size(), 16u);

    // A header size beyond the capture would underflow the data length.
    m_Thrower.Events.clear();
    data.IcmpHeaderSize = 16;
    EXPECT_EQ(DecodeIcmp(&data, kUpid), STATUS_NOT_THIS_PROTOCOL);
    EXPECT_TRUE(m_Thrower.Events.empty());
    data.Protocol = 6;
    EXPECT_EQ(DecodeIcmp(&data, kUpid), STATUS_WRONG_TRANSPORT);
    NetworkDataRecord tcp = Record("x", 6, 53);
    EXPECT_EQ(DecodeDns(&tcp, kUpid), STATUS_WRONG_TRANSPORT);
}

TEST_F(ProtocolDecoderTest, ProtocolTableFollowsTheProbeNumbers)
{
    const char *names[] = {"DNS", "FTP", "HTTPRequest", "HTTPResponse", "IMAP", "POP3", "SMTP", "TLS", "DBUS", "ICMP"};
    const ApplicationProtocol *table = GetApplicationProtocolTable();
    for (ULONG i = 0; i < APPLICATION_PROTOCOL_COUNT; ++i) {
        EXPECT_STREQ(table[i].Name, names[i]);
        EXPECT_NE(table[i].Decoder, nullptr);
    }
    EXPECT_EQ(table[7].Decoder, &DecodeTls);
}

} // namespace
