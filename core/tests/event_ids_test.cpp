// The generated header of named ids: its values are the built-in
// configurations' manifest, and the generator's naming rule and refusals.

#include "core/config/event_ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/confc/config_compiler.h"
#include "core/config_blob.h"
#include "core/event_manifest.h"
#include "runtime/base/pool.h"

namespace {

// The ids the sensor really loads: the embedded stream, decoded and fixed up.
struct EmbeddedManifest {
    std::vector<ULONG> Events; // the event table, in its order
    std::set<ULONG> Fields;    // the declared rows of the field table
};

EmbeddedManifest ReadEmbedded(ULONG index)
{
    EmbeddedManifest out;
    const UCHAR *data = nullptr;
    ULONG length = 0;
    EXPECT_EQ(ReadEmbeddedConfiguration(index, &data, &length), STATUS_SUCCESS);
    void *blob = nullptr;
    EXPECT_EQ(PrepareConfiguration(data, length, &blob), STATUS_SUCCESS);
    if (blob == nullptr) {
        return out;
    }
    const EventInfoManifest &manifest = GetSubConfig(blob)->Manifest;
    for (ULONG i = 0; i < manifest.EventCount; ++i) {
        out.Events.push_back(manifest.Events[i].EventId);
    }
    // Undeclared rows are all zero; every declared field has a type.
    for (ULONG id = 1; id < manifest.FieldCount; ++id) {
        const MANIFEST_FIELD_ENTRY &row = manifest.Fields[id];
        if (row.Type != 0 || row.WireType != 0 || row.Reserved != 0) {
            out.Fields.insert(id);
        }
    }
    ExFreePoolWithTag(blob, QV_TAG_CONFIG);
    return out;
}

TEST(EventIdsTest, HeaderHoldsExactlyTheBuiltInManifestsIds)
{
    std::vector<ULONG> events;
    for (const QV_MANIFEST_ID &entry : QvManifestEventIds) {
        events.push_back(entry.Id);
    }
    std::set<ULONG> fields;
    for (const QV_MANIFEST_ID &entry : QvManifestFieldIds) {
        EXPECT_LE(entry.Id, 0xFFFFu) << entry.Name;
        EXPECT_TRUE(fields.insert(entry.Id).second) << entry.Name;
    }
    for (const ULONG index : {1u, 4u}) {
        SCOPED_TRACE("configuration index " + std::to_string(index));
        const EmbeddedManifest embedded = ReadEmbedded(index);
        // Both ascending: the same list means the same ids, none more.
        EXPECT_EQ(events, embedded.Events);
        EXPECT_EQ(fields, embedded.Fields);
    }
}

// A few names against their literal values, as a second witness that the
// generated constants are the manifest's and not a renumbering.
TEST(EventIdsTest, NamesGiveTheManifestsValues)
{
    static_assert(EVENT_PROCESS_EXECUTED == 0x3A000001);
    static_assert(EVENT_AGENT_CONNECT == 0x33000139);
    static_assert(FIELD_CONTEXT_TIME_STAMP == 1);
    static_assert(FIELD_SHA256_DIGEST == 46);
    static_assert(FIELD_LOCAL_ADDRESS_IP6 == 4159);
    static_assert(QvEventNumber(EVENT_AGENT_CONNECT) == 0x139);
    // Ids code defined itself before the manifest declared them.
    static_assert(EVENT_CHANNEL_DIFF_DOWNLOAD_COMPLETE == 0x3080064E);
    static_assert(EVENT_HOST_MIGRATION_START == 0x30800D06 && EVENT_HOST_MIGRATION_END == 0x30800D07);
    static_assert(EVENT_HASH_TAGS_SHA256 == 0x308001A2 && EVENT_HASH_TAGS_SHA256_OBSOLETE == 0x308001D3);
    static_assert(EVENT_HASH_TAGS_MD5 == 0x308001A6 && EVENT_HASH_TAGS_MD5_OBSOLETE == 0x308001A7);
    static_assert(EVENT_LOCAL_UPROBE_ATTACH_PROCESS_RUNDOWN == 0x30800F36);
    static_assert(EVENT_SENSOR_METADATA_UPDATE == 0x31000A98);
    static_assert(FIELD_MD5_DIGEST == 51 && FIELD_TAGS_KIND == 434 && FIELD_HOST_MIGRATION_ID == 5787);
    static_assert(FIELD_SYMMETRIC_KEY == 68 && FIELD_INITIALIZATION_VECTOR == 69 && FIELD_ENCRYPTED_SHA256 == 70);
    static_assert(FIELD_UPROBE_TYPE == 6471 && FIELD_MAP_FILES_PATH == 6823);
    static_assert(FIELD_MAP_ITERATION_SUPPORTED == 6848);
    static_assert(FIELD_SENSOR_BACKEND == 0x12E2 && FIELD_RFM_REASON == 0x12E1 && FIELD_RFM_STATE == 0x03E5 &&
                  FIELD_SFM_ACTIVE == 0x1B7F);
    for (const QV_MANIFEST_ID &entry : QvManifestEventIds) {
        EXPECT_NE(entry.Id, 0u) << entry.Name;
    }
}

TEST(EventIdsTest, NamingRule)
{
    const std::pair<const char *, const char *> cases[] = {
        {"ProcessExecuted", "EVENT_PROCESS_EXECUTED"},
        {"LocalAddressIP4", "EVENT_LOCAL_ADDRESS_IP4"},
        {"Sha256Digest", "EVENT_SHA256_DIGEST"},
        {"DNSQuery", "EVENT_DNS_QUERY"},
        {"Pop3CommandCode", "EVENT_POP3_COMMAND_CODE"},
        {"ErrorParameter1", "EVENT_ERROR_PARAMETER1"},
        {"Tags", "EVENT_TAGS"},
        {"ID", "EVENT_ID"},
        {"snake_name", "EVENT_SNAKE_NAME"},
    };
    for (const auto &[name, expected] : cases) {
        EXPECT_EQ(QvManifestIdName("EVENT_", name), expected) << name;
    }
}

constexpr const char kBase[] = R"(
    module "m" version "" kind 1 flags 0 { class 0x11 }
    receiver r 0x11
    filter f 0x11
    field 1 Alpha type 1 wire 0
    field 9 BetaIP4 type 3 wire 0
    event 0x30800001 FirstEvent { Alpha }
    route FirstEvent { node f { yes { now r } } }
)";

TEST(EventIdsTest, HeaderNamesEveryIdAscending)
{
    std::string header;
    std::string error;
    ASSERT_EQ(QvConfigurationIdsHeader({{"a.qvconf", kBase}}, &header, &error), STATUS_SUCCESS) << error;
    EXPECT_NE(header.find("inline constexpr ULONG EVENT_FIRST_EVENT = 0x30800001;\n"), std::string::npos) << header;
    const size_t alpha = header.find("inline constexpr USHORT FIELD_ALPHA = 1;\n");
    const size_t beta = header.find("inline constexpr USHORT FIELD_BETA_IP4 = 9;\n");
    ASSERT_NE(alpha, std::string::npos) << header;
    ASSERT_NE(beta, std::string::npos) << header;
    EXPECT_LT(alpha, beta);
    EXPECT_NE(header.find("{\"BetaIP4\", FIELD_BETA_IP4},"), std::string::npos) << header;
}

TEST(EventIdsTest, RefusesSourcesThatDisagreeOrNamesThatCollide)
{
    const std::string renamed = std::string(kBase).replace(std::string(kBase).find("BetaIP4"), 7, "Gamma");
    const std::string extra = std::string(kBase) + "field 10 Delta type 1 wire 0\n";
    const std::string colliding = std::string(kBase) + "field 11 BetaIp4 type 1 wire 0\n";
    const std::string broken = std::string(kBase) + "field 12\n";
    struct Case {
        const char *Label;
        std::vector<std::pair<std::string, std::string>> Sources;
        NTSTATUS Status;
        const char *Message;
    } cases[] = {
        {"None", {}, STATUS_INVALID_PARAMETER, "no configuration source"},
        {"FieldRenamed",
         {{"a.qvconf", kBase}, {"b.qvconf", renamed}},
         STATUS_BAD_CONFIGURATION,
         "b.qvconf: its event manifest differs from a.qvconf's"},
        {"FieldAdded",
         {{"a.qvconf", kBase}, {"b.qvconf", extra}},
         STATUS_BAD_CONFIGURATION,
         "b.qvconf: its event manifest differs from a.qvconf's"},
        {"SameCppName",
         {{"a.qvconf", colliding}},
         STATUS_BAD_CONFIGURATION,
         "'BetaIp4' and 'BetaIP4' both give FIELD_BETA_IP4"},
        {"CompileError", {{"a.qvconf", broken}}, STATUS_BAD_CONFIGURATION, "a.qvconf: line "},
    };
    for (const Case &c : cases) {
        std::string header = "stale";
        std::string error;
        EXPECT_EQ(QvConfigurationIdsHeader(c.Sources, &header, &error), c.Status) << c.Label;
        EXPECT_EQ(error.rfind(c.Message, 0), 0u) << c.Label << ": " << error;
        EXPECT_TRUE(header.empty()) << c.Label;
    }
}

} // namespace
