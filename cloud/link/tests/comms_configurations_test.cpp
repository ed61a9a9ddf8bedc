#include "cloud/link/comms_configurations.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cloud/testing/comms_record_builder.h"
#include "files/hash_context.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/text/strings.h"
#include "sensor/state/tls_library.h"

namespace {

using qv::testing::CommsRecordBuilder;
using qv::testing::PoolCounters;
using Endpoint = CommsRecordBuilder::Endpoint;
using Bytes = CommsRecordBuilder::Bytes;

class FixedRandom final : public ICommsRandom {
public:
    ULONG64 Random64() override { return m_Value; }
    ULONG64 m_Value = 0;
};

std::u16string Text(PCUNICODE_STRING string)
{
    return std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

UNICODE_STRING View(const std::u16string &text)
{
    return UNICODE_STRING{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                          const_cast<PWSTR>(text.data())};
}

Endpoint MakeEndpoint(USHORT cloudId, std::u16string server)
{
    Endpoint endpoint;
    endpoint.CloudId = cloudId;
    endpoint.Server = std::move(server);
    endpoint.CloudName = u"cloud" + std::u16string(1, static_cast<char16_t>(u'0' + cloudId % 10));
    return endpoint;
}

class CommsConfigurationsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        delete m_Configs;
        m_Configs = nullptr;
        EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_CONFIG), 0);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_CONFIG_STRING), 0);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_STRING), 0);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_INLINE_SIZED), 0);
    }

    NTSTATUS Parse(CommsRecordBuilder &builder)
    {
        const Bytes &record = builder.Build();
        return m_Configs->Parse(record.data(), static_cast<ULONG>(record.size()));
    }

    USHORT ActiveCloudId()
    {
        CloudEndpointConfig *entry = nullptr;
        if (!NT_SUCCESS(m_Configs->GetActiveConfig(&entry))) {
            return 0xFFFF;
        }
        const USHORT id = entry->GetCloudId();
        entry->Release();
        return id;
    }

    qv::testing::InstalledService<IHashServices> m_InstalledHash{QvInstallHashServices, GetFileHashServices()};
    PoolCounters m_Counters;
    FixedRandom m_Random;
    CommsConfigurations *m_Configs = new CommsConfigurations(&m_Random);
};

struct ParseCase {
    const char *Name;
    std::function<void(CommsRecordBuilder &)> Shape;
    // Bytes cut from the end of the built record (0: none).
    size_t Cut;
    NTSTATUS Status;
    const char *Trace;
};

void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.Name; }

class CommsConfigurationsParseTest : public CommsConfigurationsTest, public ::testing::WithParamInterface<ParseCase> {};

// Refused records leave the list empty and without an active entry.
TEST_P(CommsConfigurationsParseTest, RefusedRecords)
{
    qv::testing::TraceCapture trace;
    const ParseCase &c = GetParam();
    CommsRecordBuilder builder;
    builder.Add(MakeEndpoint(1, u"one.example")).Add(MakeEndpoint(2, u"two.example"));
    c.Shape(builder);
    Bytes record = builder.Build();
    record.resize(record.size() - c.Cut);
    EXPECT_EQ(m_Configs->Parse(record.data(), static_cast<ULONG>(record.size())), c.Status);
    EXPECT_FALSE(m_Configs->IsInitialized());
    EXPECT_EQ(m_Configs->GetCount(), 0u);
    EXPECT_EQ(m_Configs->SetNextConfigAsActive(), STATUS_NO_DATA_DETECTED);
    CloudEndpointConfig *entry = nullptr;
    EXPECT_EQ(m_Configs->GetActiveConfig(&entry), STATUS_NOT_FOUND);
    EXPECT_TRUE(trace.Contains(c.Trace)) << trace.Text();
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_CONFIG), 0);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_COMMS_CONFIG_STRING), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Parse, CommsConfigurationsParseTest,
    ::testing::Values(
        ParseCase{"Version7", [](CommsRecordBuilder &b) { b.Version(7); }, 0, STATUS_VERSION_MISMATCH,
                  "Received CommsConfigurations version:7 which is incompatiblewith Current version:8"},
        ParseCase{"OddCloudName",
                  [](CommsRecordBuilder &b) {
                      Endpoint odd = MakeEndpoint(3, u"three.example");
                      odd.CloudNameLength = 5;
                      b.Add(odd);
                  },
                  0, STATUS_BAD_CONFIGURATION, "Config wide string invalid value Length:5"},
        ParseCase{"EmptyServerName",
                  [](CommsRecordBuilder &b) { b.Add(MakeEndpoint(3, u"")); }, 0, STATUS_BAD_CONFIGURATION,
                  "Cannot convert TerminationServerName"},
        ParseCase{"EntryMarkedDontConnect",
                  [](CommsRecordBuilder &b) {
                      Endpoint marked = MakeEndpoint(3, u"three.example");
                      marked.Flags = COMMS_FLAG_DONT_CONNECT;
                      b.Add(marked);
                  },
                  0, STATUS_INVALID_PARAMETER, "Can't parse entry marked withCOMMS_FLAG_DONT_CONNECT"},
        // The endpoint records are outside data: a count the record cannot
        // hold is refused before any record is read.
        ParseCase{"OneByteShort", [](CommsRecordBuilder &) {}, 1, STATUS_BAD_CONFIGURATION,
                  "CommsConfigurations record of 139 bytes is too short for 2 endpoints (140 bytes)"},
        ParseCase{"CountBeyondRecord", [](CommsRecordBuilder &b) { b.Count(3); }, 0, STATUS_BAD_CONFIGURATION,
                  "is too short for 3 endpoints"},
        // 64 x 0x04000002 wraps to 128 in 32 bits, which the 140-byte record
        // would seem to hold.
        ParseCase{"CountOverflowingThirtyTwoBits", [](CommsRecordBuilder &b) { b.Count(0x04000002); }, 0,
                  STATUS_BAD_CONFIGURATION, "is too short for 67108866 endpoints"},
        ParseCase{"ShorterThanTheHead", [](CommsRecordBuilder &) {}, 140 - 11, STATUS_BAD_CONFIGURATION,
                  "record of 11 bytes is shorter than its 12-byte head"}),
    [](const auto &param) { return std::string(param.param.Name); });

// Counts whose reference is missing are refused, not followed.
TEST_F(CommsConfigurationsTest, CountsWithoutReferences)
{
    for (ULONG countOffset : {ULONG{COMMS_ENDPOINT_CERTIFICATE_COUNT}, ULONG{COMMS_ENDPOINT_DNS_FALLBACK_COUNT}}) {
        CommsRecordBuilder builder;
        builder.Add(MakeEndpoint(1, u"one.example"));
        Bytes record = builder.Build();
        record[COMMS_RECORD_HEAD_SIZE + countOffset] = 2;
        CommsConfigurations configs(&m_Random);
        EXPECT_EQ(configs.Parse(record.data(), static_cast<ULONG>(record.size())), STATUS_BAD_CONFIGURATION)
            << countOffset;
        EXPECT_EQ(configs.GetCount(), 0u);
    }
}

TEST_F(CommsConfigurationsTest, FieldsOfEachEntry)
{
    Endpoint first = MakeEndpoint(7, u"ts01.example.net");
    first.Port = 8443;
    first.DownloadServer = u"lfo.example.net";
    first.DownloadPort = 9443;
    first.CloudName = u"us-1";
    first.Flags2 = 0xA5A50001;
    first.Pins.push_back(CommsRecordBuilder::PinFromDer(Bytes(300, 0x30), 1));
    first.Pins.push_back(CommsRecordBuilder::PinFromDer(Bytes(200, 0x31), 0));
    first.Fallbacks.push_back(
        {u"ts01.example.net", {u"192.0.2.1", u"2001:db8::1", u"192.0.2.2", u"2001:db8::2", u"2001:db8::3"}});
    first.Fallbacks.push_back({u"lfo.example.net", {}});
    CommsRecordBuilder builder;
    builder.Add(first).Add(MakeEndpoint(8, u"ts02.example.net"));
    ASSERT_EQ(Parse(builder), STATUS_SUCCESS);
    EXPECT_TRUE(m_Configs->IsInitialized());
    EXPECT_FALSE(m_Configs->IsDontConnect());
    ASSERT_EQ(m_Configs->GetCount(), 2u);

    ASSERT_EQ(m_Configs->SetActiveConfig(7), STATUS_SUCCESS);
    CloudEndpointConfig *entry = nullptr;
    ASSERT_EQ(m_Configs->GetActiveConfig(&entry), STATUS_SUCCESS);
    EXPECT_EQ(Text(entry->GetTerminationServerName()), u"ts01.example.net");
    EXPECT_EQ(entry->GetTerminationServerName()->Buffer[16], 0) << "NUL-terminated copy";
    EXPECT_EQ(entry->GetPort(), 8443);
    EXPECT_EQ(Text(entry->GetLfoDownloadServerName()), u"lfo.example.net");
    EXPECT_EQ(entry->GetLfoDownloadPort(), 9443);
    EXPECT_EQ(Text(entry->GetCloudName()), u"us-1");
    EXPECT_EQ(entry->GetFlags2(), 0xA5A50001u);
    ASSERT_EQ(entry->GetCertificateCount(), 2u);
    EXPECT_EQ(entry->GetCertificate(0)->CertificateLength, 300);
    EXPECT_EQ(entry->GetCertificate(0)->ChainPosition, 1);
    EXPECT_EQ(entry->GetCertificate(0)->Digest.Size, 32u);
    ASSERT_EQ(entry->GetDnsFallbackCount(), 2u);
    const COMMS_DNS_FALLBACK *fallback = entry->GetDnsFallback(0);
    ASSERT_EQ(fallback->Ipv4.Count(), 2u);
    ASSERT_EQ(fallback->Ipv6.Count(), 3u);
    EXPECT_EQ(Text(&fallback->Ipv4[1]), u"192.0.2.2");
    EXPECT_EQ(Text(&fallback->Ipv6[2]), u"2001:db8::3");
    EXPECT_EQ(entry->GetDnsFallback(1)->Ipv4.Count() + entry->GetDnsFallback(1)->Ipv6.Count(), 0u);
    entry->Release();
}

TEST_F(CommsConfigurationsTest, DontConnectRecordParsesToAnEmptyList)
{
    CommsRecordBuilder builder;
    builder.Flags(COMMS_FLAG_DONT_CONNECT).Add(MakeEndpoint(1, u"one.example"));
    ASSERT_EQ(Parse(builder), STATUS_SUCCESS);
    EXPECT_TRUE(m_Configs->IsInitialized());
    EXPECT_TRUE(m_Configs->IsDontConnect());
    EXPECT_EQ(m_Configs->GetCount(), 0u);
    CloudEndpointConfig *entry = nullptr;
    EXPECT_EQ(m_Configs->GetActiveConfig(&entry), STATUS_NOT_FOUND);
    EXPECT_EQ(m_Configs->SetActiveConfig(1), STATUS_NO_DATA_DETECTED);
    EXPECT_EQ(m_Configs->SetRandomConfigAsActive(), STATUS_NO_DATA_DETECTED);
}

TEST_F(CommsConfigurationsTest, ParsedOnlyOnce)
{
    CommsRecordBuilder builder;
    builder.Add(MakeEndpoint(1, u"one.example"));
    ASSERT_EQ(Parse(builder), STATUS_SUCCESS);
    EXPECT_EQ(Parse(builder), STATUS_PROCESS_OBJECT_EXISTS);
    EXPECT_EQ(m_Configs->GetCount(), 1u);
}

// A refused record can be followed by a good one.
TEST_F(CommsConfigurationsTest, GoodRecordAfterARefusedOne)
{
    CommsRecordBuilder bad;
    bad.Add(MakeEndpoint(1, u"one.example")).Add(MakeEndpoint(2, u""));
    EXPECT_EQ(Parse(bad), STATUS_BAD_CONFIGURATION);
    CommsRecordBuilder good;
    good.Add(MakeEndpoint(1, u"one.example"));
    EXPECT_EQ(Parse(good), STATUS_SUCCESS);
    EXPECT_EQ(m_Configs->GetCount(), 1u);
}

TEST_F(CommsConfigurationsTest, Selection)
{
    CommsRecordBuilder builder;
    builder.Add(MakeEndpoint(10, u"a.example"))
        .Add(MakeEndpoint(20, u"b.example"))
        .Add(MakeEndpoint(20, u"c.example"))
        .Add(MakeEndpoint(40, u"d.example"));
    ASSERT_EQ(Parse(builder), STATUS_SUCCESS);

    // From no active entry the first step gives the first entry, then it wraps.
    EXPECT_EQ(ActiveCloudId(), 0xFFFF);
    std::vector<USHORT> walked;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(m_Configs->SetNextConfigAsActive(), STATUS_SUCCESS);
        walked.push_back(ActiveCloudId());
    }
    EXPECT_EQ(walked, (std::vector<USHORT>{10, 20, 20, 40, 10}));

    // Two entries with one CloudId: the first is chosen.
    ASSERT_EQ(m_Configs->SetActiveConfig(20), STATUS_SUCCESS);
    CloudEndpointConfig *entry = nullptr;
    ASSERT_EQ(m_Configs->GetActiveConfig(&entry), STATUS_SUCCESS);
    EXPECT_EQ(Text(entry->GetTerminationServerName()), u"b.example");
    entry->Release();
    EXPECT_EQ(m_Configs->SetActiveConfig(99), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ActiveCloudId(), 20) << "a failed choice leaves the active entry";

    // The low 32 bits of the random value modulo the count.
    m_Random.m_Value = 0xFFFFFFFF00000007ull;
    ASSERT_EQ(m_Configs->SetRandomConfigAsActive(), STATUS_SUCCESS);
    EXPECT_EQ(ActiveCloudId(), 40);
    m_Random.m_Value = 9;
    ASSERT_EQ(m_Configs->SetRandomConfigAsActive(), STATUS_SUCCESS);
    EXPECT_EQ(ActiveCloudId(), 20);
}

// The caller's reference keeps an entry when the active index moves and when
// the list itself is gone; a new one replaces and releases the old.
TEST_F(CommsConfigurationsTest, ActiveEntryReferences)
{
    CommsRecordBuilder builder;
    builder.Add(MakeEndpoint(1, u"one.example")).Add(MakeEndpoint(2, u"two.example"));
    ASSERT_EQ(Parse(builder), STATUS_SUCCESS);
    ASSERT_EQ(m_Configs->SetActiveConfig(1), STATUS_SUCCESS);
    CloudEndpointConfig *entry = nullptr;
    ASSERT_EQ(m_Configs->GetActiveConfig(&entry), STATUS_SUCCESS);
    CloudEndpointConfig *first = entry;
    EXPECT_EQ(first->GetRefCount(), 2u);
    ASSERT_EQ(m_Configs->SetActiveConfig(2), STATUS_SUCCESS);
    ASSERT_EQ(m_Configs->GetActiveConfig(&entry), STATUS_SUCCESS);
    EXPECT_EQ(entry->GetCloudId(), 2);
    EXPECT_EQ(first->GetRefCount(), 1u) << "the replaced reference was released";

    delete m_Configs;
    m_Configs = nullptr;
    EXPECT_EQ(entry->GetRefCount(), 1u);
    EXPECT_EQ(Text(entry->GetTerminationServerName()), u"two.example");
    entry->Release();
}

class CommsConfigurationsCertificateTest : public CommsConfigurationsTest {
protected:
    void SetUp() override
    {
        m_FipsPath = (m_Root.Path() / "fips_enabled").string();
        std::ofstream(m_FipsPath) << "0\n";
        QvSetFipsSwitchPath(m_FipsPath.c_str());
        if (!NT_SUCCESS(LoadTlsLibrary())) {
            GTEST_SKIP() << "no OpenSSL library to bind for SHA-256";
        }
    }
    void TearDown() override
    {
        CommsConfigurationsTest::TearDown();
        UnloadTlsLibrary();
        QvSetFipsSwitchPath(nullptr);
    }

    qv::testing::TempRoot m_Root;
    std::string m_FipsPath;
};

TEST_F(CommsConfigurationsCertificateTest, PinnedCertificates)
{
    const Bytes leaf(400, 0x11);
    const Bytes intermediate(350, 0x22);
    Endpoint pinned = MakeEndpoint(1, u"one.example");
    pinned.Pins.push_back(CommsRecordBuilder::PinFromDer(intermediate, 1));
    // The leaf's digest with another length: never a match.
    CommsRecordBuilder::Pin wrongLength = CommsRecordBuilder::PinFromDer(leaf, 0);
    wrongLength.CertificateLength = 399;
    pinned.Pins.push_back(wrongLength);
    CommsRecordBuilder builder;
    builder.Add(pinned).Add(MakeEndpoint(2, u"two.example"));
    ASSERT_EQ(Parse(builder), STATUS_SUCCESS);

    SIZED_BUFFER certificate{static_cast<ULONG>(intermediate.size()), const_cast<PUCHAR>(intermediate.data())};
    PSIZED_BUFFER digest = nullptr;
    EXPECT_EQ(m_Configs->CheckCertificate(&certificate, 1, &digest), STATUS_NOT_FOUND) << "no active entry";

    ASSERT_EQ(m_Configs->SetActiveConfig(1), STATUS_SUCCESS);
    ASSERT_EQ(m_Configs->CheckCertificate(&certificate, 1, &digest), STATUS_SUCCESS);
    ASSERT_NE(digest, nullptr);
    EXPECT_EQ(Bytes(digest->Data, digest->Data + digest->Size), CommsRecordBuilder::Sha256(intermediate));
    ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
    EXPECT_EQ(m_Configs->CheckCertificate(&certificate, 1, nullptr), STATUS_SUCCESS);

    // The digest matches, but at another chain position.
    digest = nullptr;
    EXPECT_EQ(m_Configs->CheckCertificate(&certificate, 0, &digest), STATUS_CERTIFICATE_NOT_PINNED);
    EXPECT_EQ(digest, nullptr);
    SIZED_BUFFER leafCertificate{static_cast<ULONG>(leaf.size()), const_cast<PUCHAR>(leaf.data())};
    EXPECT_EQ(m_Configs->CheckCertificate(&leafCertificate, 0, &digest), STATUS_CERTIFICATE_NOT_PINNED);

    qv::testing::TraceCapture trace;
    ASSERT_EQ(m_Configs->SetActiveConfig(2), STATUS_SUCCESS);
    EXPECT_EQ(m_Configs->CheckCertificate(&certificate, 1, &digest), STATUS_CERTIFICATE_NOT_PINNED);
    EXPECT_TRUE(trace.Contains("Attempting to check certificate and none are present in config"));
}

TEST_F(CommsConfigurationsTest, ResolveHostName)
{
    Endpoint endpoint = MakeEndpoint(1, u"ts01.example.net");
    endpoint.Fallbacks.push_back({u"other.example.net", {u"198.51.100.9"}});
    endpoint.Fallbacks.push_back(
        {u"TS01.Example.NET", {u"192.0.2.1", u"2001:db8::1", u"192.0.2.2", u"2001:db8::2", u"2001:db8::3"}});
    endpoint.Fallbacks.push_back({u"v6only.example.net", {u"2001:db8::99"}});
    endpoint.Fallbacks.push_back({u"empty.example.net", {}});
    CommsRecordBuilder builder;
    builder.Add(endpoint);
    ASSERT_EQ(Parse(builder), STATUS_SUCCESS);

    const std::u16string host = u"ts01.example.net";
    UNICODE_STRING name = View(host);
    UnicodeStringVector addresses(QV_TAG_COMMS_CONFIG);
    EXPECT_EQ(m_Configs->ResolveHostName(&name, &addresses), STATUS_NOT_FOUND) << "no active entry";
    ASSERT_EQ(m_Configs->SetNextConfigAsActive(), STATUS_SUCCESS);

    struct Draw {
        ULONG64 Random;
        std::u16string Ipv4;
        std::u16string Ipv6;
    };
    for (const Draw &draw : {Draw{0, u"192.0.2.1", u"2001:db8::1"}, Draw{4, u"192.0.2.1", u"2001:db8::2"},
                             Draw{5, u"192.0.2.2", u"2001:db8::3"}}) {
        m_Random.m_Value = draw.Random;
        ASSERT_EQ(m_Configs->ResolveHostName(&name, &addresses), STATUS_SUCCESS);
        ASSERT_EQ(addresses.Count(), 2u);
        EXPECT_EQ(Text(&addresses[0]), draw.Ipv4);
        EXPECT_EQ(Text(&addresses[1]), draw.Ipv6);
        EXPECT_EQ(addresses[0].Buffer[addresses[0].Length / 2], 0);
        FreeUnicodeStringVector(&addresses);
    }

    const std::u16string v6only = u"v6only.example.net";
    UNICODE_STRING v6name = View(v6only);
    ASSERT_EQ(m_Configs->ResolveHostName(&v6name, &addresses), STATUS_SUCCESS);
    ASSERT_EQ(addresses.Count(), 1u);
    EXPECT_EQ(Text(&addresses[0]), u"2001:db8::99");

    // A failure empties the caller's vector, earlier addresses included.
    const std::u16string empty = u"empty.example.net";
    UNICODE_STRING emptyName = View(empty);
    EXPECT_EQ(m_Configs->ResolveHostName(&emptyName, &addresses), STATUS_NETLINK_NO_ADDRESS);
    EXPECT_EQ(addresses.Count(), 0u);
    ASSERT_EQ(m_Configs->ResolveHostName(&v6name, &addresses), STATUS_SUCCESS);
    const std::u16string unknown = u"unknown.example.net";
    UNICODE_STRING unknownName = View(unknown);
    EXPECT_EQ(m_Configs->ResolveHostName(&unknownName, &addresses), STATUS_NAMESPACE_NOT_FOUND);
    EXPECT_EQ(addresses.Count(), 0u);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_STRING), 0);
}

TEST_F(CommsConfigurationsTest, EndpointAndDownloadServerInfo)
{
    Endpoint endpoint = MakeEndpoint(5, u"ts05.example.net");
    endpoint.Port = 443;
    endpoint.DownloadServer = u"lfo05.example.net";
    endpoint.DownloadPort = 8080;
    CommsRecordBuilder builder;
    builder.Add(endpoint);
    ASSERT_EQ(Parse(builder), STATUS_SUCCESS);

    UNICODE_STRING host{};
    USHORT port = 1;
    EXPECT_EQ(m_Configs->GetEndpointInfo(&host, &port), STATUS_NOT_FOUND);
    EXPECT_EQ(host.Buffer, nullptr);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(m_Configs->GetLfoDownloadServerInfo(&host, &port), STATUS_NOT_FOUND);

    ASSERT_EQ(m_Configs->SetActiveConfig(5), STATUS_SUCCESS);
    ASSERT_EQ(m_Configs->GetEndpointInfo(&host, &port), STATUS_SUCCESS);
    EXPECT_EQ(Text(&host), u"ts05.example.net");
    EXPECT_EQ(host.Buffer[host.Length / 2], 0);
    EXPECT_EQ(port, 443);

    // The previous string is the caller's and is freed by the call.
    ASSERT_EQ(m_Configs->GetLfoDownloadServerInfo(&host, &port), STATUS_SUCCESS);
    EXPECT_EQ(Text(&host), u"lfo05.example.net");
    EXPECT_EQ(port, 8080);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_STRING), 1);
    RtlFreeUnicodeString(&host);
}

} // namespace
