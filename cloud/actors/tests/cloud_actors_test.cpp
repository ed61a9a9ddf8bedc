// The host-name, tags-configuration and linked-AID actors against a bus that
// records what they throw, and GetHostname with a 64-character name in a UTS
// namespace.

#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/actors/actors_classes.h"
#include "cloud/actors/cloud_actors.h"
#include "core/component_manager.h"
#include "core/configurable.h"
#include "core/core_classes.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"
#include "runtime/testing/temp_root.h"
#include "sensor/stores/settings_store.h"

// This program's class table: core's own and the cloud actors' rows.
constexpr auto kTestClassRows = JoinClassRows(CoreClassRows, CloudActorsClassRows);
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kTestClassRows; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::ManifestBus;
using qv::testing::ProgramContext;

constexpr ULONG kHostnameTrigger = 0x3080034C; // type 844
constexpr ULONG kAgentConnect = 0x33000139;    // type 313
constexpr ULONG kActivation = 0x30800126;      // type 294

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x400042E class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver hostname 0x400042E
    field 7    Count     type 3      wire 0
    field 56   Hostname  type 0x2006 wire 2
    field 6961 LinkedAid type 0x400F wire 2
    field 74   EntryValue type 3     wire 0
    field 337  Tags       type 0x8817 wire 1
    field 497  EntryId    type 11    wire 0
    event 0x3080034C HostnameTrigger { Count optional }
    event 0x33000139 AgentConnect { Count optional }
    event 0x3080034D HostnameReport { Hostname }
    event 0x30800FAB LinkedAidReport { LinkedAid }
    event 0x30800126 Activation { }
    event 0x3080023D ConfiguredTags { EntryId EntryValue Tags }
    route HostnameTrigger { node never { no { now hostname } } }
)";

class CloudActorsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
    }

    IEvent *Trigger(ULONG eventId)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        EXPECT_EQ(populate->FastPopulate(eventId, &m_Bus, &event, ULONG{0}), STATUS_SUCCESS);
        populate->Release();
        return event;
    }

    // config: handed to the actor's IConfigurable first, when not null.
    void Deliver(ULONG classId, ULONG eventId, int times = 1, const void *config = nullptr, SIZE_T size = 0)
    {
        IEventReceiver *actor = nullptr;
        ASSERT_EQ(m_Program.Create(classId, IID_IEventReceiver, reinterpret_cast<void **>(&actor)), STATUS_SUCCESS);
        if (config != nullptr) {
            IConfigurable *configurable = nullptr;
            ASSERT_EQ(actor->QueryInterface(IID_IConfigurable, reinterpret_cast<void **>(&configurable)),
                      STATUS_SUCCESS);
            EXPECT_EQ(configurable->SetConfiguration(config, size), STATUS_SUCCESS);
            configurable->Release();
        }
        EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
        for (int i = 0; i < times; ++i) {
            IEvent *event = Trigger(eventId);
            actor->HandleEvent(&info, event, 0);
            event->Release();
        }
        actor->Release();
    }

    CompiledConfiguration m_Config{kSource};
    ManifestBus m_Bus{&m_Config.Sub()->Manifest};
    ProgramContext m_Program{
        {CLID_PopulateEvent, CLID_HostnameActor, CLID_LinkedAidActor, CLID_TagSet, CLID_TagsConfigurationProcessor}};
};

TEST_F(CloudActorsTest, HostnameIsReportedOncePerChange)
{
    Deliver(CLID_HostnameActor, kHostnameTrigger, 2);
    ASSERT_EQ(m_Bus.Thrown().size(), 1u);
    IEvent *report = m_Bus.Thrown()[0];
    EXPECT_EQ(report->GetEventId(), 0x3080034Du);
    const auto *name = static_cast<const UNICODE_STRING *>(report->GetFieldData(FIELD_HOSTNAME));
    ASSERT_NE(name, nullptr);
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(host, sizeof(host)), 0);
    EXPECT_EQ(std::u16string(name->Buffer, name->Length / 2), std::u16string(host, host + strlen(host)));
}

TEST_F(CloudActorsTest, OtherTriggersAreRefused)
{
    Deliver(CLID_HostnameActor, kAgentConnect);
    Deliver(CLID_LinkedAidActor, kHostnameTrigger);
    EXPECT_TRUE(m_Bus.Thrown().empty());
}

TEST_F(CloudActorsTest, LinkedAidOnlyWhenStored)
{
    qv::testing::TempRoot root;
    ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
    Deliver(CLID_LinkedAidActor, kAgentConnect);
    EXPECT_TRUE(m_Bus.Thrown().empty());

    UCHAR linked[16];
    for (int i = 0; i < 16; ++i) {
        linked[i] = static_cast<UCHAR>(0x60 + i);
    }
    ASSERT_EQ(SimpleStoreWrite(&SettingsKey::LinkedAgentId, linked, sizeof(linked)), STATUS_SUCCESS);
    Deliver(CLID_LinkedAidActor, kAgentConnect);
    ASSERT_EQ(m_Bus.Thrown().size(), 1u);
    const auto *value = static_cast<const SIZED_BUFFER *>(m_Bus.Thrown()[0]->GetFieldData(FIELD_LINKED_AGENT_ID));
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(value->Size, 16u);
    EXPECT_EQ(memcmp(value->Data, linked, 16), 0);
    SimpleStoreClose();
}

// The tags configuration as the configuration manager hands it over: entries
// with their own tag descriptors, every pointer already resolved.
struct TagsConfigurationBlock {
    struct Entry {
        USHORT Identifier;
        ULONG Value;
        std::vector<USHORT> Types; // one descriptor per tag, normally 3
        std::vector<ULONG64> Tags;
    };

    explicit TagsConfigurationBlock(std::vector<Entry> entries) : m_Entries(std::move(entries))
    {
        m_Descriptors.resize(m_Entries.size());
        for (size_t i = 0; i < m_Entries.size(); ++i) {
            for (size_t t = 0; t < m_Entries[i].Tags.size(); ++t) {
                m_Descriptors[i].push_back(TypedValue{m_Entries[i].Types[t], 8, &m_Entries[i].Tags[t]});
            }
            m_Packed.push_back(TAGS_CONFIGURATION_ENTRY{
                m_Entries[i].Identifier, m_Entries[i].Value,
                TypedValueList{static_cast<USHORT>(m_Descriptors[i].size()), m_Descriptors[i].data()}});
        }
        m_Header = TAGS_CONFIGURATION{0, static_cast<ULONG>(m_Packed.size()), m_Packed.data()};
    }

    const void *Data() const { return &m_Header; }

    std::vector<Entry> m_Entries;
    std::vector<std::vector<TypedValue>> m_Descriptors;
    std::vector<TAGS_CONFIGURATION_ENTRY> m_Packed;
    TAGS_CONFIGURATION m_Header{};
};

std::vector<ULONG64> TagsOf(IEvent *event)
{
    const auto *slot = static_cast<ITagCollection *const *>(event->GetFieldData(FIELD_TAGS));
    if (slot == nullptr || *slot == nullptr) {
        return {};
    }
    ULONG64 tags[16];
    ULONG count = 0;
    EXPECT_EQ((*slot)->GetTags(tags, 16, &count), STATUS_SUCCESS);
    return std::vector<ULONG64>(tags, tags + count);
}

// One event per entry in entry order, each with only its own tags; an entry
// whose descriptor is not a tag fails alone.
TEST_F(CloudActorsTest, TagsConfigurationYieldsOneEventPerEntry)
{
    const ULONG64 a = MakeTag(0x10, 1);
    const ULONG64 b = MakeTag(0x10, 2);
    const ULONG64 c = 7; // a system tag
    const TagsConfigurationBlock block({
        {11, 0x1111, {3, 3}, {a, c}},
        {12, 0x2222, {3}, {b}},
        {13, 0x3333, {2}, {a}},
        {14, 0x4444, {}, {}},
    });
    Deliver(CLID_TagsConfigurationProcessor, kActivation, 1, block.Data(), sizeof(TAGS_CONFIGURATION));
    // Any other event is ignored.
    Deliver(CLID_TagsConfigurationProcessor, kAgentConnect, 1, block.Data(), sizeof(TAGS_CONFIGURATION));

    ASSERT_EQ(m_Bus.Thrown().size(), 3u);
    struct Expected {
        USHORT Identifier;
        ULONG Value;
        std::vector<ULONG64> Tags;
    };
    const Expected expected[] = {{11, 0x1111, {c, a}}, {12, 0x2222, {b}}, {14, 0x4444, {}}};
    for (size_t i = 0; i < 3; ++i) {
        IEvent *event = m_Bus.Thrown()[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(event->GetEventId(), EVENT_CONFIGURED_TAGS);
        const auto *identifier = static_cast<const USHORT *>(event->GetFieldData(FIELD_TAGS_ENTRY_ID));
        const auto *value = static_cast<const ULONG *>(event->GetFieldData(FIELD_TAGS_ENTRY_VALUE));
        ASSERT_NE(identifier, nullptr);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(*identifier, expected[i].Identifier);
        EXPECT_EQ(*value, expected[i].Value);
        EXPECT_EQ(TagsOf(event), expected[i].Tags);
    }
}

TEST_F(CloudActorsTest, TagsConfigurationRefusesAShortOrHollowBlock)
{
    IConfigurable *processor = nullptr;
    ASSERT_EQ(m_Program.Create(CLID_TagsConfigurationProcessor, IID_IConfigurable,
                               reinterpret_cast<void **>(&processor)),
              STATUS_SUCCESS);
    const TAGS_CONFIGURATION hollow{0, 2, nullptr};
    EXPECT_EQ(processor->SetConfiguration(nullptr, 16), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(processor->SetConfiguration(&hollow, 15), STATUS_BAD_CONFIGURATION);
    // Two entries and no pointer to them.
    EXPECT_EQ(processor->SetConfiguration(&hollow, sizeof(hollow)), STATUS_BAD_CONFIGURATION);

    // Still without a configuration: an activation only logs.
    IEventReceiver *receiver = nullptr;
    ASSERT_EQ(processor->QueryInterface(IID_IEventReceiver, reinterpret_cast<void **>(&receiver)), STATUS_SUCCESS);
    EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
    IEvent *event = Trigger(kActivation);
    receiver->HandleEvent(&info, event, 0);
    event->Release();
    receiver->Release();
    processor->Release();
    EXPECT_TRUE(m_Bus.Thrown().empty());
}

TEST(GetHostnameTest, SmallBufferIsRefused)
{
    WCHAR storage[64];
    UNICODE_STRING name{0, sizeof(storage), storage};
    EXPECT_EQ(GetHostname(&name), STATUS_BUFFER_TOO_SMALL);
}

// HOST_NAME_MAX characters, as the kernel allows them, come back whole.
TEST(GetHostnameTest, SixtyFourCharacterNameInAUtsNamespace)
{
    const std::string longName(64, 'h');
    std::string seen;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    bool entered = false;
    // The namespace is the thread's own, so the host keeps its name.
    std::thread worker([&] {
        if (unshare(CLONE_NEWUTS) != 0 || sethostname(longName.data(), longName.size()) != 0) {
            return;
        }
        entered = true;
        WCHAR storage[HOSTNAME_BUFFER_BYTES / sizeof(WCHAR)];
        UNICODE_STRING name{0, sizeof(storage), storage};
        status = GetHostname(&name);
        seen.assign(name.Buffer, name.Buffer + name.Length / 2);
    });
    worker.join();
    if (!entered) {
        GTEST_SKIP() << "no UTS namespace here (needs root and CLONE_NEWUTS)";
    }
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(seen, longName);
}

} // namespace
