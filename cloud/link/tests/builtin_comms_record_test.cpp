// The cloud link's record in the built-in configurations: one endpoint, this
// host at the build's port, pinned to the build's own CA and nothing else.

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cloud/link/comms_configurations.h"
#include "cloud/testing/stand_in_cloud.h"
#include "core/config_blob.h"
#include "files/hash_context.h"
#include "runtime/base/pool.h"
#include "runtime/testing/installed_service.h"
#include "sensor/state/tls_library.h"

#ifndef QV_TEST_CLOUD_PORT
#define QV_TEST_CLOUD_PORT 28443
#endif

namespace {

using qv::testing::StandInCloud;

struct BuiltIn {
    ULONG Index;
    const char *Name;
};

class BuiltInCommsRecordTest : public ::testing::TestWithParam<BuiltIn> {
protected:
    qv::testing::InstalledService<IHashServices> m_InstalledHash{QvInstallHashServices, GetFileHashServices()};
};

std::u16string Text(PCUNICODE_STRING text) { return std::u16string(text->Buffer, text->Length / sizeof(WCHAR)); }

TEST_P(BuiltInCommsRecordTest, OneLocalEndpointPinnedToTheBuildsCa)
{
    if (!std::filesystem::exists(StandInCloud::PkiDir() + "/ca1.crt")) {
        GTEST_SKIP() << StandInCloud::Missing();
    }
    // The pin check hashes through the bound libcrypto.
    ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
    const UCHAR *data = nullptr;
    ULONG length = 0;
    ASSERT_EQ(ReadEmbeddedConfiguration(GetParam().Index, &data, &length), STATUS_SUCCESS);
    void *blob = nullptr;
    ASSERT_EQ(PrepareConfiguration(data, length, &blob), STATUS_SUCCESS);
    const SubConfig *sub = GetSubConfig(blob);
    ASSERT_NE(sub, nullptr);

    const ComponentEntry *record = nullptr;
    for (USHORT i = 0; i < sub->ReceiverCount; ++i) {
        if (sub->Receivers[i].ClassId == 0x3EE) {
            ASSERT_EQ(record, nullptr) << "one Comms receiver";
            record = &sub->Receivers[i];
        }
    }
    ASSERT_NE(record, nullptr);
    bool source = false;
    for (USHORT i = 0; i < sub->SourceCount; ++i) {
        source |= sub->Sources[i].ClassId == 0x3EE;
    }
    EXPECT_TRUE(source) << "Comms is started with the bus";

    CommsConfigurations comms;
    ASSERT_EQ(comms.Parse(record->Configuration, record->ConfigurationSize), STATUS_SUCCESS);
    EXPECT_FALSE(comms.IsDontConnect());
    ASSERT_EQ(comms.GetCount(), 1u);
    ASSERT_EQ(comms.SetActiveConfig(1), STATUS_SUCCESS);
    CloudEndpointConfig *entry = nullptr;
    ASSERT_EQ(comms.GetActiveConfig(&entry), STATUS_SUCCESS);
    EXPECT_EQ(Text(entry->GetTerminationServerName()), u"localhost");
    EXPECT_EQ(entry->GetPort(), QV_TEST_CLOUD_PORT);
    EXPECT_EQ(Text(entry->GetLfoDownloadServerName()), u"localhost");
    EXPECT_EQ(entry->GetLfoDownloadPort(), QV_TEST_CLOUD_PORT);
    EXPECT_EQ(entry->GetCloudId(), 1);
    EXPECT_EQ(Text(entry->GetCloudName()), u"local");
    EXPECT_EQ(entry->GetDnsFallbackCount(), 0u);

    // The pin is ca1's, as the build made it, at chain position 1.
    const auto der = StandInCloud::Der("ca1");
    ASSERT_EQ(entry->GetCertificateCount(), 1u);
    const COMMS_CERTIFICATE_PIN *pin = entry->GetCertificate(0);
    EXPECT_EQ(pin->CertificateLength, der.size());
    EXPECT_EQ(pin->ChainPosition, 1);
    SIZED_BUFFER certificate{static_cast<ULONG>(der.size()), const_cast<PUCHAR>(der.data())};
    PSIZED_BUFFER digest = nullptr;
    EXPECT_EQ(comms.CheckCertificate(&certificate, 1, &digest), STATUS_SUCCESS);
    ASSERT_NE(digest, nullptr);
    ASSERT_EQ(pin->Digest.Size, digest->Size);
    EXPECT_EQ(memcmp(pin->Digest.Data, digest->Data, digest->Size), 0);
    ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
    // Nothing else is trusted: the other CA, or ca1 at another position.
    const auto other = StandInCloud::Der("ca2");
    SIZED_BUFFER ca2{static_cast<ULONG>(other.size()), const_cast<PUCHAR>(other.data())};
    EXPECT_FALSE(NT_SUCCESS(comms.CheckCertificate(&ca2, 1, nullptr)));
    EXPECT_FALSE(NT_SUCCESS(comms.CheckCertificate(&certificate, 0, nullptr)));
    entry->Release();
    ExFreePoolWithTag(blob, QV_TAG_CONFIG);
}

INSTANTIATE_TEST_SUITE_P(BuiltIns, BuiltInCommsRecordTest,
                         ::testing::Values(BuiltIn{1, "ConfigZero"}, BuiltIn{4, "Safemode"}),
                         [](const ::testing::TestParamInfo<BuiltIn> &param) { return std::string(param.param.Name); });

} // namespace
