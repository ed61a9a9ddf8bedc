// The generic enhancers on a real bus built from inline configuration source,
// and their configuration records against a manifest.

#include "core/enhancers/generic_enhancers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/class_table.h"
#include "core/config/event_ids.h"
#include "core/enhancers/tests/fake_sensor_state.h"
#include "core/testing/bus_test_fixture.h"
#include "core/testing/manifest_bus.h"
#include "runtime/host/host_facts.h"

namespace {

using qv::testing::BusHarness;
using qv::testing::CLID_TestFilter;
using qv::testing::CLID_TestReceiver;
using qv::testing::CompiledConfiguration;
using qv::testing::FakeSensorState;
using qv::testing::ManifestBus;
using qv::testing::MakeTestEvent;
using qv::testing::TestBusComponent;

constexpr USHORT kSequenceField = 2824;
constexpr USHORT kSequenceField2 = 2283;
constexpr USHORT kUuidField = 5452;
constexpr ULONG kEvent = 0x00000101;

const CLASS_TABLE_ENTRY kClasses[] = {
    {CLID_EventBus, CreateEventBus},
    {CLID_ConstantEnhancer, CreateConstantEnhancer},
    {CLID_EventSequenceEnhancer, CreatePlain<EventSequenceEnhancer>},
    {CLID_ConfigurationStateMapEnhancer, CreateInitialized<ConfigurationStateMapEnhancer>},
    {CLID_EventUuidEnhancer, CreateEventUuidEnhancer},
    {CLID_TestReceiver, CreatePlain<TestBusComponent, CLID_TestReceiver>},
    {CLID_TestFilter, CreatePlain<TestBusComponent, CLID_TestFilter>},
};

constexpr const char kFields[] = R"(
    field 7    Count        type 3      wire 0
    field 503  Version      type 0xA006 wire 2
    field 2283 Sequence2    type 1      wire 0
    field 2824 Sequence     type 1      wire 0
    field 5452 Uuid         type 0x400F wire 2
    field 6848 MapIteration type 3      wire 0
    field 7118 StateFlags   type 1      wire 0
    event 0x101 A { Version optional Sequence optional Sequence2 optional Uuid optional MapIteration optional
                    StateFlags optional }
)";

// All four enhancers in front of the receiver "sink".
std::string AllEnhancersSource()
{
    return std::string(R"(
        module "sarnel-sensor" version "" kind 1 flags 0 {
            class 0x3EC class 0x80003EA class 0x8000407 class 0x8000441 class 0x80003EC class 0x7E000001
            class 0x7E000004
        }
    )") + kFields +
           R"(
        data version_text { utf16 "1007.8.0018909.15" }
        data constant_config { u16 1 u16 503 u16 34 ptr version_text }
        data seq1 { u16 1 u16 2824 }
        data seq2 { u16 1 u16 2283 }
        data uuid_config { u16 1 u16 5452 }
        data state_config { u16 1 u16 6848 u16 7118 }
        receiver constant 0x80003EA config constant_config
        receiver seq1 0x8000407 config seq1
        receiver seq2 0x8000407 config seq2
        receiver uuid 0x80003EC config uuid_config
        receiver state 0x8000441 config state_config
        data sink { utf8 "sink" }
        receiver sink 0x7E000001 config sink
        data pass { utf8 "pass" }
        filter pass 0x7E000004 config pass
        route A { node pass { yes { now constant now seq1 now seq2 now uuid now state now sink } } }
    )";
}

// What the receiver behind the enhancers saw of one event.
struct Seen {
    std::optional<std::u16string> Version;
    std::optional<ULONG64> Sequence;
    std::optional<ULONG64> Sequence2;
    std::optional<std::vector<UCHAR>> Uuid;
    std::optional<ULONG> MapIteration;
    std::optional<ULONG64> StateFlags;
};

Seen Read(IEvent *event)
{
    Seen seen;
    if (const auto *text = static_cast<const UNICODE_STRING *>(event->GetFieldData(FIELD_CONFIG_BUILD))) {
        seen.Version = std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
    }
    if (const auto *value = static_cast<const ULONG64 *>(event->GetFieldData(kSequenceField))) {
        seen.Sequence = *value;
    }
    if (const auto *value = static_cast<const ULONG64 *>(event->GetFieldData(kSequenceField2))) {
        seen.Sequence2 = *value;
    }
    if (const auto *buffer = static_cast<const SIZED_BUFFER *>(event->GetFieldData(kUuidField))) {
        seen.Uuid = std::vector<UCHAR>(buffer->Data, buffer->Data + buffer->Size);
    }
    if (const auto *value = static_cast<const ULONG *>(event->GetFieldData(FIELD_MAP_ITERATION_SUPPORTED))) {
        seen.MapIteration = *value;
    }
    if (const auto *value = static_cast<const ULONG64 *>(event->GetFieldData(FIELD_CONFIG_STATE_FLAGS))) {
        seen.StateFlags = *value;
    }
    return seen;
}

// An event that offers no IEnhanceEvent.
class BareEvent final : public virtual SharedObjectBase, public IEvent {
public:
    explicit BareEvent(ULONG eventId) : SharedObjectBase(nullptr), m_EventId(eventId) {}
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject || interfaceId == IID_IEvent) {
            return GiveInterface(static_cast<IEvent *>(this), object);
        }
        return RefuseInterface(object);
    }
    ULONG GetEventId() override { return m_EventId; }
    const void *GetFieldData(USHORT) override { return nullptr; }
    NTSTATUS Marshal() override { return STATUS_SUCCESS; }
    LONG GetEventKind() override { return 0; }

private:
    ULONG m_EventId;
};

size_t Occurrences(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

class GenericEnhancersBusTest : public qv::testing::BusTest {
protected:
    // Starts the bus of AllEnhancersSource; the sink's sightings land in m_Seen.
    IEventBus *StartAll()
    {
        m_Harness = std::make_unique<BusHarness>(AllEnhancersSource(), std::span<const CLASS_TABLE_ENTRY>(kClasses));
        EXPECT_TRUE(m_Harness->Ok()) << m_Harness->Error();
        if (!m_Harness->Ok()) {
            return nullptr;
        }
        State().OnEvent("sink", [this](const std::string &, const EVENT_DISPATCH_INFO *, IEvent *event, ULONG64) {
            m_Seen.push_back(Read(event));
        });
        const NTSTATUS status = m_Harness->Start();
        EXPECT_EQ(status, STATUS_SUCCESS) << Trace().Text();
        return NT_SUCCESS(status) ? m_Harness->Bus() : nullptr;
    }

    FakeSensorState m_State;
    std::vector<Seen> m_Seen;
};

TEST_F(GenericEnhancersBusTest, EveryEnhancerSetsItsFieldsOnTheWayToTheReceiver)
{
    m_State.MapIterationSupported = true;
    m_State.GoldenProvisioned = true;
    IEventBus *bus = StartAll();
    ASSERT_NE(bus, nullptr);
    bus->ThrowEventNow(MakeTestEvent(kEvent));
    bus->ThrowEventNow(MakeTestEvent(kEvent));
    ASSERT_EQ(m_Seen.size(), 2u);
    for (const Seen &seen : m_Seen) {
        EXPECT_EQ(seen.Version, std::u16string(u"1007.8.0018909.15"));
        ASSERT_TRUE(seen.Sequence && seen.Sequence2);
        // seq2 runs right after seq1 on this thread: the next value.
        EXPECT_EQ(*seen.Sequence2, *seen.Sequence + 1);
        ASSERT_TRUE(seen.Uuid);
        EXPECT_EQ(seen.Uuid->size(), 16u);
        EXPECT_EQ(seen.MapIteration, 1u);
        EXPECT_EQ(seen.StateFlags, CONFIGURATION_STATE_GOLDEN_PROVISIONED);
    }
    // One sequence for both instances: increasing, not contiguous per instance.
    EXPECT_EQ(*m_Seen[1].Sequence, *m_Seen[0].Sequence2 + 1);
    EXPECT_NE(m_Seen[0].Uuid, m_Seen[1].Uuid);
}

TEST_F(GenericEnhancersBusTest, StateMapWithoutMapIterationStillSetsTheFlags)
{
    IEventBus *bus = StartAll();
    ASSERT_NE(bus, nullptr);
    // Decided at creation: a later answer changes nothing for this instance.
    m_State.MapIterationSupported = true;
    bus->ThrowEventNow(MakeTestEvent(kEvent));
    ASSERT_EQ(m_Seen.size(), 1u);
    EXPECT_EQ(m_Seen[0].MapIteration, 0u);
    EXPECT_EQ(m_Seen[0].StateFlags, 0u);
}

TEST_F(GenericEnhancersBusTest, EventWithoutEnhanceInterfacePassesThroughWithOneTracePerEnhancer)
{
    IEventBus *bus = StartAll();
    ASSERT_NE(bus, nullptr);
    Trace().Clear();
    bus->ThrowEventNow(static_cast<IEvent *>(new (QvNonPaged, QV_TAG_OBJECT) BareEvent(kEvent)));
    ASSERT_EQ(m_Seen.size(), 1u);
    EXPECT_FALSE(m_Seen[0].Version || m_Seen[0].Sequence || m_Seen[0].Uuid || m_Seen[0].StateFlags);
    const std::string text = Trace().Text();
    // Four name the id in hex; the state-map enhancer its low 16 bits in decimal.
    EXPECT_EQ(Occurrences(text, "IEnhanceEvent not implemented by event 101: "), 4u) << text;
    EXPECT_EQ(Occurrences(text, "IEnhanceEvent not implemented by event 257: "), 1u) << text;
}

TEST_F(GenericEnhancersBusTest, WithoutRandomBytesTheUuidIsLeftOutAndTheEventGoesOn)
{
    IEventBus *bus = StartAll();
    ASSERT_NE(bus, nullptr);
    // A host root without dev/urandom.
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("qvnorandom." + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    QvSetHostFactsRoot(root.c_str());
    bus->ThrowEventNow(MakeTestEvent(kEvent));
    QvSetHostFactsRoot(nullptr);
    std::filesystem::remove_all(root);
    ASSERT_EQ(m_Seen.size(), 1u);
    EXPECT_FALSE(m_Seen[0].Uuid);
    EXPECT_TRUE(m_Seen[0].Sequence && m_Seen[0].Version && m_Seen[0].StateFlags);
    EXPECT_TRUE(Trace().Contains("QvCreateUuid failed with ")) << Trace().Text();
}

// ---- Records -------------------------------------------------------------------

class EnhancerRecordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        m_Info.Bus = &m_Bus;
    }
    void TearDown() override
    {
        EXPECT_EQ(m_Counters.Objects(QV_TAG_OBJECT), 0);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_EVENT_FIELD), 0);
    }

    // The string the enhancer sets on a fresh event, or nothing.
    std::optional<std::u16string> Apply(IEventReceiver *receiver, USHORT fieldId)
    {
        IEvent *event = MakeTestEvent(kEvent);
        receiver->HandleEvent(&m_Info, event, 0);
        std::optional<std::u16string> out;
        if (const auto *text = static_cast<const UNICODE_STRING *>(event->GetFieldData(fieldId))) {
            out = std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
        }
        event->Release();
        return out;
    }

    qv::testing::PoolCounters m_Counters;
    qv::testing::TraceCapture m_Trace;
    CompiledConfiguration m_Config{std::string(R"(
        module "sarnel-sensor" version "" kind 1 flags 0 { class 0x7E000001 }
        filter f 0x7E000001
        receiver r 0x7E000001
    )") + kFields + "route A { node f { yes { now r } } }\n"};
    ManifestBus m_Bus{m_Config.Manifest()};
    EVENT_DISPATCH_INFO m_Info{};
};

std::vector<UCHAR> ConstantRecord(USHORT version, USHORT fieldId, const std::u16string *text, size_t size = 14)
{
    CONSTANT_ENHANCER_CONFIG record{version, fieldId,
                                    static_cast<USHORT>(text != nullptr ? text->size() * sizeof(WCHAR) : 4),
                                    text != nullptr ? reinterpret_cast<const WCHAR *>(text->data()) : nullptr};
    std::vector<UCHAR> bytes(size, 0);
    memcpy(bytes.data(), &record, std::min(size, sizeof(record)));
    return bytes;
}

struct RecordCase {
    const char *Label;
    std::vector<UCHAR> Record;
    const char *Trace;
};

TEST_F(EnhancerRecordTest, ConstantRecordsAreCheckedBeforeTheyAreTaken)
{
    ConstantEnhancer *enhancer = new (QvNonPaged, QV_TAG_OBJECT) ConstantEnhancer(nullptr);
    const std::u16string first = u"first";
    const std::u16string other = u"other";
    const std::vector<UCHAR> good = ConstantRecord(1, FIELD_CONFIG_BUILD, &first);
    ASSERT_EQ(enhancer->PrepareSetConfiguration(good.data(), good.size(), nullptr, &m_Bus), STATUS_SUCCESS);
    enhancer->CommitSetConfiguration(good.data(), good.size(), nullptr);
    EXPECT_EQ(Apply(enhancer, FIELD_CONFIG_BUILD), first);

    const std::vector<RecordCase> cases = {
        {"ThirteenBytesBeforeTheVersion", ConstantRecord(7, FIELD_CONFIG_BUILD, &other, 13),
         "ConstantEnhancer config size too small"},
        {"VersionTwo", ConstantRecord(2, FIELD_CONFIG_BUILD, &other),
         "ConstantEnhancer config version unexpected: 2 != 1"},
        {"FieldNotInTheManifest", ConstantRecord(1, 9000, &other), "GetFieldData(2328) failed"},
        {"FieldOfAnotherType", ConstantRecord(1, 7, &other), "Current version doesn't support non-unicode fields."},
        {"NoCharacters", ConstantRecord(1, FIELD_CONFIG_BUILD, nullptr),
         "ConstantEnhancer config has no characters for a length of 4"},
    };
    for (const RecordCase &c : cases) {
        m_Trace.Clear();
        EXPECT_EQ(enhancer->PrepareSetConfiguration(c.Record.data(), c.Record.size(), nullptr, &m_Bus),
                  STATUS_BAD_CONFIGURATION)
            << c.Label;
        EXPECT_TRUE(m_Trace.Contains(c.Trace)) << c.Label << ": " << m_Trace.Text();
        EXPECT_EQ(Apply(enhancer, FIELD_CONFIG_BUILD), first) << c.Label;
    }

    // An empty string is a string.
    const std::u16string empty;
    const std::vector<UCHAR> emptyRecord = ConstantRecord(1, FIELD_CONFIG_BUILD, &empty);
    ASSERT_EQ(enhancer->PrepareSetConfiguration(emptyRecord.data(), emptyRecord.size(), nullptr, &m_Bus),
              STATUS_SUCCESS);
    EXPECT_EQ(Apply(enhancer, FIELD_CONFIG_BUILD), std::u16string());

    // Abort forgets it: field 0 cannot be set, the event goes on without it.
    enhancer->AbortSetConfiguration();
    m_Trace.Clear();
    EXPECT_EQ(Apply(enhancer, FIELD_CONFIG_BUILD), std::nullopt);
    EXPECT_TRUE(m_Trace.Contains("EnhanceFieldData for event 101 failed: ")) << m_Trace.Text();
    static_cast<IObject *>(enhancer)->Release();
}

TEST_F(EnhancerRecordTest, SequenceAndUuidTakeTheFieldIdAtOffsetTwoOnly)
{
    IObject *objects[2] = {};
    ASSERT_EQ(CreatePlain<EventSequenceEnhancer>(nullptr, &objects[0]), STATUS_SUCCESS);
    ASSERT_EQ(CreateEventUuidEnhancer(nullptr, &objects[1]), STATUS_SUCCESS);
    const USHORT fields[2] = {kSequenceField, kUuidField};
    for (int i = 0; i < 2; ++i) {
        void *view = nullptr;
        ASSERT_EQ(objects[i]->QueryInterface(IID_IConfigurable, &view), STATUS_SUCCESS);
        auto *configurable = static_cast<IConfigurable *>(view);
        ASSERT_EQ(objects[i]->QueryInterface(IID_IEventReceiver, &view), STATUS_SUCCESS);
        auto *receiver = static_cast<IEventReceiver *>(view);

        // Unconfigured: field 0 fails, traced.
        m_Trace.Clear();
        IEvent *event = MakeTestEvent(kEvent);
        receiver->HandleEvent(&m_Info, event, 0);
        EXPECT_EQ(event->GetFieldData(fields[i]), nullptr);
        EXPECT_TRUE(m_Trace.Contains("EnhanceFieldData for event 101 failed: ")) << m_Trace.Text();
        event->Release();

        // Version word and trailing bytes are not looked at.
        UCHAR record[6] = {0x77, 0x77, static_cast<UCHAR>(fields[i] & 0xFF), static_cast<UCHAR>(fields[i] >> 8),
                           0xEE, 0xEE};
        EXPECT_EQ(configurable->SetConfiguration(record, sizeof(record)), STATUS_SUCCESS);
        // Too short to hold a field id: kept as it was, never read past.
        const UCHAR shortRecord[2] = {1, 0};
        EXPECT_EQ(configurable->SetConfiguration(shortRecord, sizeof(shortRecord)), STATUS_SUCCESS);
        event = MakeTestEvent(kEvent);
        receiver->HandleEvent(&m_Info, event, 0);
        EXPECT_NE(event->GetFieldData(fields[i]), nullptr) << i;
        event->Release();
        configurable->Release();
        receiver->Release();
        objects[i]->Release();
    }
}

struct InterfaceCase {
    ULONG ClassId;
    ULONG InterfaceId;
    NTSTATUS Expected;
};
void PrintTo(const InterfaceCase &c, std::ostream *out)
{
    *out << std::hex << "class 0x" << c.ClassId << std::dec << " interface " << c.InterfaceId;
}

class EnhancerInterfaceTest : public ::testing::TestWithParam<InterfaceCase> {};

TEST_P(EnhancerInterfaceTest, ClassTableRowsAnswerTheirViews)
{
    const InterfaceCase &c = GetParam();
    const auto table = GetClassTable();
    const auto row = std::find_if(table.begin(), table.end(), [&](const CLASS_TABLE_ENTRY &entry) {
        return entry.ClassId == c.ClassId;
    });
    ASSERT_NE(row, table.end());
    IObject *object = nullptr;
    ASSERT_EQ(row->Factory(nullptr, &object), STATUS_SUCCESS);
    void *view = reinterpret_cast<void *>(uintptr_t{1});
    EXPECT_EQ(object->QueryInterface(c.InterfaceId, &view), c.Expected);
    if (NT_SUCCESS(c.Expected)) {
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(object->GetRefCount(), 2u);
        object->Release(); // the view's reference: one count for the object
    } else {
        EXPECT_EQ(view, nullptr);
    }
    EXPECT_EQ(object->GetRefCount(), 1u);
    object->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Views, EnhancerInterfaceTest,
    ::testing::Values(InterfaceCase{CLID_ConstantEnhancer, IID_IObject, STATUS_SUCCESS},
                      InterfaceCase{CLID_ConstantEnhancer, IID_IEventReceiver, STATUS_SUCCESS},
                      InterfaceCase{CLID_ConstantEnhancer, IID_IConfigurableTransacted, STATUS_SUCCESS},
                      InterfaceCase{CLID_ConstantEnhancer, IID_IConfigurable, STATUS_NOT_SUPPORTED},
                      InterfaceCase{CLID_EventSequenceEnhancer, IID_IObject, STATUS_SUCCESS},
                      InterfaceCase{CLID_EventSequenceEnhancer, IID_IEventReceiver, STATUS_SUCCESS},
                      InterfaceCase{CLID_EventSequenceEnhancer, IID_IConfigurable, STATUS_SUCCESS},
                      InterfaceCase{CLID_EventSequenceEnhancer, IID_IConfigurableTransacted, STATUS_NOINTERFACE},
                      InterfaceCase{CLID_ConfigurationStateMapEnhancer, IID_IConfigurable, STATUS_SUCCESS},
                      InterfaceCase{CLID_ConfigurationStateMapEnhancer, IID_IEventFilter, STATUS_NOINTERFACE},
                      InterfaceCase{CLID_EventUuidEnhancer, IID_IObject, STATUS_SUCCESS},
                      InterfaceCase{CLID_EventUuidEnhancer, IID_IEventReceiver, STATUS_SUCCESS},
                      InterfaceCase{CLID_EventUuidEnhancer, IID_IConfigurable, STATUS_SUCCESS},
                      InterfaceCase{CLID_EventUuidEnhancer, IID_IConfigurableTransacted, STATUS_NOT_SUPPORTED}));

// ---- Concurrency ---------------------------------------------------------------

TEST_F(EnhancerRecordTest, SequenceValuesAreUniqueAcrossInstancesAndThreads)
{
    constexpr int kThreads = 4;
    constexpr int kEvents = 500;
    IObject *objects[2] = {};
    IEventReceiver *receivers[2] = {};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(CreatePlain<EventSequenceEnhancer>(nullptr, &objects[i]), STATUS_SUCCESS);
        void *view = nullptr;
        ASSERT_EQ(objects[i]->QueryInterface(IID_IConfigurable, &view), STATUS_SUCCESS);
        const UCHAR record[4] = {1, 0, static_cast<UCHAR>(kSequenceField & 0xFF),
                                 static_cast<UCHAR>(kSequenceField >> 8)};
        static_cast<IConfigurable *>(view)->SetConfiguration(record, sizeof(record));
        static_cast<IConfigurable *>(view)->Release();
        ASSERT_EQ(objects[i]->QueryInterface(IID_IEventReceiver, &view), STATUS_SUCCESS);
        receivers[i] = static_cast<IEventReceiver *>(view);
    }
    std::vector<std::vector<ULONG64>> values(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kEvents; ++n) {
                IEvent *event = MakeTestEvent(kEvent);
                receivers[(t + n) % 2]->HandleEvent(&m_Info, event, 0);
                if (const auto *value = static_cast<const ULONG64 *>(event->GetFieldData(kSequenceField))) {
                    values[static_cast<size_t>(t)].push_back(*value);
                }
                event->Release();
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    std::set<ULONG64> all;
    for (const auto &seen : values) {
        EXPECT_EQ(seen.size(), static_cast<size_t>(kEvents));
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
        all.insert(seen.begin(), seen.end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEvents));
    EXPECT_GE(*all.begin(), 1u);
    for (int i = 0; i < 2; ++i) {
        receivers[i]->Release();
        objects[i]->Release();
    }
}

} // namespace
