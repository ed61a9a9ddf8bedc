// The module policy manager over written channel files, fixed up as the
// channel manager delivers them: tag events per hash, empty-tag events for
// dropped hashes, the processed event, and the refusals.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cloud/channels/channel_file.h"
#include "core/class_table.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "detect/filters/module_policy_manager.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/correlator_source.h"

namespace {

using namespace qv::testing;
using qv::content::ModuleHashSpec;

constexpr const char *kManifest = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 }
    field 4   Status         type 3      wire 0
    field 46  Sha256Digest   type 0x400F wire 2
    field 51  Md5Digest      type 0x400F wire 2
    field 352 ChannelId      type 3      wire 0
    field 353 ChannelVersion type 3      wire 0
    field 435 SetSystemTags  type 0x8817 wire 1
    event 0x308006D4 ModuleSha256Tags { Sha256Digest SetSystemTags }
    event 0x308006D6 ModuleMd5Tags { Md5Digest SetSystemTags }
    event 0x308006EB ModulePolicyProcessed { ChannelId ChannelVersion Status }
    data never_config { u32 0 }
    filter never 0x3F9 config never_config
    receiver sink 0x3F9
    route ModulePolicyProcessed { node never { no { now sink } } }
)";

std::vector<uint8_t> Hash(uint8_t seed, size_t size = 32) { return std::vector<uint8_t>(size, seed); }

class ModulePolicyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        m_Manager = new (QvNonPaged, QV_TAG_OBJECT) ModulePolicyManager(m_Program.Context());
        ASSERT_EQ(m_Manager->InitializeLocksForTest(), STATUS_SUCCESS);
    }
    void TearDown() override { static_cast<IEventReceiver *>(m_Manager)->Release(); }

    NTSTATUS Deliver(ULONG channel, std::vector<uint8_t> file)
    {
        USHORT code = 0;
        const NTSTATUS fixed = ValidateAndFixupChannelContent(file.data(), file.size(), &code);
        EXPECT_EQ(fixed, STATUS_SUCCESS);
        return m_Manager->ProcessChannelFile(&m_Bus, channel, file.data(), file.size());
    }
    NTSTATUS DeliverRaw(ULONG channel, const std::vector<uint8_t> &file)
    {
        return m_Manager->ProcessChannelFile(&m_Bus, channel, file.data(), file.size());
    }

    // Thrown events as {event id, first hash byte, tag count}.
    struct Seen {
        ULONG Id;
        int Hash;
        ULONG Tags;
        bool operator==(const Seen &) const = default;
    };
    std::vector<Seen> Thrown()
    {
        std::vector<Seen> seen;
        for (const auto &thrown : m_Bus.Throws()) {
            IEvent *event = thrown.Event;
            Seen s{event->GetEventId(), -1, 0};
            const auto *hash =
                static_cast<const SIZED_BUFFER *>(event->GetFieldData(s.Id == MODULE_POLICY_EVENT_MD5 ? 51 : 46));
            if (hash != nullptr && hash->Size != 0) {
                s.Hash = hash->Data[0];
            }
            if (const void *field = event->GetFieldData(435)) {
                ITagCollection *tags = nullptr;
                memcpy(&tags, field, sizeof(tags));
                if (tags != nullptr) {
                    (void)tags->GetTagCount(&s.Tags);
                }
            }
            seen.push_back(s);
        }
        m_Bus.ReleaseThrown();
        return seen;
    }

    CompiledConfiguration m_Config{kManifest};
    ProgramContext m_Program{{CLID_PopulateEvent, CLID_TagSet}};
    RecordingBus m_Bus{m_Config.Manifest()};
    ModulePolicyManager *m_Manager = nullptr;
};

constexpr ULONG kSha = MODULE_POLICY_EVENT_SHA256;
constexpr ULONG kMd5 = MODULE_POLICY_EVENT_MD5;
constexpr ULONG kDone = MODULE_POLICY_EVENT_PROCESSED;

TEST_F(ModulePolicyTest, TagEventsDroppedHashesAndTheProcessedEvent)
{
    const std::vector<ModuleHashSpec> first = {{Hash(1), {0x10, 0x11}}, {Hash(2), {0x12}}};
    ASSERT_EQ(Deliver(100, qv::content::WriteModulePolicyFile(100, 4, first)), STATUS_SUCCESS);
    EXPECT_EQ(Thrown(), (std::vector<Seen>{{kSha, 1, 2}, {kSha, 2, 1}, {kDone, -1, 0}}));
    EXPECT_EQ(m_Manager->HashCountForTest(100), 2u);

    // The same file again: the same tag events, no empty ones, same set.
    ASSERT_EQ(Deliver(100, qv::content::WriteModulePolicyFile(100, 4, first)), STATUS_SUCCESS);
    EXPECT_EQ(Thrown(), (std::vector<Seen>{{kSha, 1, 2}, {kSha, 2, 1}, {kDone, -1, 0}}));

    // Hash 2 dropped, hash 3 new: its removal warning once, 2's empty tags.
    TraceCapture trace;
    ASSERT_EQ(Deliver(100, qv::content::WriteModulePolicyFile(100, 5, {{Hash(1), {0x10}}, {Hash(3), {0x13}}})),
              STATUS_SUCCESS);
    EXPECT_EQ(Thrown(), (std::vector<Seen>{{kSha, 1, 1}, {kSha, 3, 1}, {kSha, 2, 0}, {kDone, -1, 0}}));
    const std::string text = trace.Text();
    EXPECT_EQ(text.find("Failed to remove element from internal state."),
              text.rfind("Failed to remove element from internal state."));
    EXPECT_NE(text.find("Failed to remove element from internal state."), std::string::npos) << text;

    // Count 0: every remembered hash gets empty tags; the set empties.
    ASSERT_EQ(Deliver(100, qv::content::WriteModulePolicyFile(100, 6, {})), STATUS_SUCCESS);
    EXPECT_EQ(Thrown(), (std::vector<Seen>{{kSha, 1, 0}, {kSha, 3, 0}, {kDone, -1, 0}}));
    EXPECT_EQ(m_Manager->HashCountForTest(100), 0u);

    // Channel 103 keeps its own set and events.
    ASSERT_EQ(Deliver(103, qv::content::WriteModulePolicyFile(103, 1, {{Hash(9, 16), {0x1}}})), STATUS_SUCCESS);
    EXPECT_EQ(Thrown(), (std::vector<Seen>{{kMd5, 9, 1}, {kDone, -1, 0}}));
}

TEST_F(ModulePolicyTest, ProcessedEventCarriesHeaderAndVersion)
{
    ASSERT_EQ(Deliver(100, qv::content::WriteModulePolicyFile(100, 17, {{Hash(1), {}}})), STATUS_SUCCESS);
    ASSERT_EQ(m_Bus.Throws().size(), 2u);
    IEvent *done = m_Bus.Throws()[1].Event;
    ULONG header = 0;
    ULONG version = 0;
    ULONG status = 1;
    memcpy(&header, done->GetFieldData(352), 4);
    memcpy(&version, done->GetFieldData(353), 4);
    memcpy(&status, done->GetFieldData(4), 4);
    EXPECT_EQ(header, 100u);
    EXPECT_EQ(version, 17u);
    EXPECT_EQ(status, 0u);
}

TEST_F(ModulePolicyTest, RefusedFilesThrowNothingAndKeepTheSet)
{
    ASSERT_EQ(Deliver(100, qv::content::WriteModulePolicyFile(100, 1, {{Hash(1), {0x1}}})), STATUS_SUCCESS);
    (void)Thrown();
    TraceCapture trace;
    // Count 0x0CCCCCCD overflows before any event.
    std::vector<uint8_t> huge = qv::content::WriteModulePolicyFile(100, 2, {{Hash(5), {0x1}}});
    USHORT code = 0;
    ASSERT_EQ(ValidateAndFixupChannelContent(huge.data(), huge.size(), &code), STATUS_SUCCESS);
    UCHAR *data = nullptr;
    memcpy(&data, huge.data() + 20, 8);
    const ULONG count = 0x0CCCCCCD;
    memcpy(data, &count, 4);
    EXPECT_EQ(DeliverRaw(100, huge), STATUS_INTEGER_OVERFLOW);
    EXPECT_TRUE(trace.Contains("Channel file hash tags count caused integer overflow")) << trace.Text();

    // Channel 101 is not one of the manager's.
    EXPECT_EQ(Deliver(101, qv::content::WriteModulePolicyFile(101, 1, {{Hash(5), {0x1}}})), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("unexpected channel id received by ModulePolicyManager: 101")) << trace.Text();

    // Too short, and a data reference outside the file.
    EXPECT_EQ(DeliverRaw(100, std::vector<uint8_t>(27, 0)), STATUS_BAD_CONFIGURATION);
    std::vector<uint8_t> outside = qv::content::WriteModulePolicyFile(100, 3, {});
    const ULONG64 far = 0x10;
    memcpy(outside.data() + 20, &far, 8);
    EXPECT_EQ(DeliverRaw(100, outside), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(Thrown().empty());
    EXPECT_EQ(m_Manager->HashCountForTest(100), 1u);
}

} // namespace
