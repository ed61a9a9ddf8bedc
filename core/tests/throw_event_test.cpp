// IThrowEvent over a recording bus made the active one.

#include "core/throw_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/component_manager.h"
#include "core/event_components.h"
#include "core/event_throw.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::PoolCounters;
using qv::testing::ProgramContext;
using qv::testing::RecordingBus;

constexpr ULONG kEvent = 0x00800001;
constexpr ULONG kLooseEvent = 0x00800002;
constexpr USHORT kCount = 10;
constexpr USHORT kPort = 17;
constexpr ULONG kTexts = 0x00800003;
constexpr USHORT kName = 20;
constexpr USHORT kBlob = 21;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "1" kind 1 flags 0 { class 0x3F9 }
    filter Pass 0x3F9
    receiver Sink 0x3F9
    field 1 Time type 1 wire 1
    field 10 Count type 3 wire 0
    field 17 Port type 11 wire 0
    field 20 Name type 0x2000 wire 2
    field 21 Blob type 0x4000 wire 2
    event 0x00800001 Sample flags 2 { Count Port optional }
    event 0x00800002 Loose flags 2 { Count optional Port optional }
    event 0x00800003 Texts flags 2 { Name optional Blob optional Count optional }
    route Sample { node Pass { yes { now Sink } no { } } }
)";

IEventBus *g_ActiveBus = nullptr;

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    if (g_ActiveBus == nullptr) {
        *object = nullptr;
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    g_ActiveBus->AddRef();
    *object = g_ActiveBus;
    return STATUS_SUCCESS;
}

class ThrowEventTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        m_Objects = m_Pool.Objects(QV_TAG_OBJECT);
        g_ActiveBus = &m_Bus;
        SetActiveEventBusRoutine(ActiveBus);
        void *object = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_ThrowEvent, IID_IThrowEvent, &object), STATUS_SUCCESS);
        m_Throw = static_cast<IThrowEvent *>(object);
    }
    void TearDown() override
    {
        SetActiveEventBusRoutine(nullptr);
        g_ActiveBus = nullptr;
        m_Bus.ReleaseThrown();
        if (m_Throw != nullptr) {
            m_Throw->Release();
        }
        EXPECT_EQ(m_Pool.Objects(QV_TAG_OBJECT), m_Objects);
    }

    CompiledConfiguration m_Config{kSource};
    ProgramContext m_Program{{CLID_PopulateEvent, CLID_ThrowEvent}};
    RecordingBus m_Bus{m_Config.Manifest()};
    PoolCounters m_Pool;
    ULONG64 m_Objects = 0;
    IThrowEvent *m_Throw = nullptr;
};

TEST_F(ThrowEventTest, PopulateAndThrowByMode)
{
    const ULONG count = 42;
    const USHORT port = 443;
    const THROW_EVENT_FIELD fields[] = {{kCount, &count}, {kPort, nullptr}};
    const THROW_EVENT_FIELD_LIST list{fields, 2};
    ASSERT_EQ(m_Throw->PopulateAndThrowEvent(THROW_EVENT_NOW, kEvent, &list), STATUS_SUCCESS);
    const THROW_EVENT_FIELD both[] = {{kCount, &count}, {kPort, &port}};
    const THROW_EVENT_FIELD_LIST bothList{both, 2};
    ASSERT_EQ(m_Throw->PopulateAndThrowEvent(THROW_EVENT_QUEUED, kEvent, &bothList), STATUS_SUCCESS);

    ASSERT_EQ(m_Bus.Throws().size(), 2u);
    EXPECT_EQ(m_Bus.Throws()[0].How, RecordingBus::Kind::Now);
    EXPECT_EQ(m_Bus.Throws()[1].How, RecordingBus::Kind::Queued);
    IEvent *first = m_Bus.Throws()[0].Event;
    EXPECT_EQ(first->GetEventId(), kEvent);
    EXPECT_EQ(*static_cast<const ULONG *>(first->GetFieldData(kCount)), count);
    EXPECT_EQ(first->GetFieldData(kPort), nullptr); // a null value leaves the field out
    EXPECT_EQ(*static_cast<const USHORT *>(m_Bus.Throws()[1].Event->GetFieldData(kPort)), port);
}

// A list's strings and buffers are copied into the event's own block up to
// its bound; a longer value gets a block of its own. Either way the event
// holds its own copy of every value.
TEST_F(ThrowEventTest, ListValuesAreCopiedIntoTheEventsBlockUpToItsBound)
{
    struct Case {
        const char *Name;
        size_t NameUnits;
        size_t BlobBytes;
        LONG64 OwnStrings; // string blocks beside the event's
    };
    const Case cases[] = {
        {"short values", 12, 40, 0},
        {"empty string", 0, 1, -1},
        {"string past the bound", 9000, 16, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        m_Bus.ReleaseThrown();
        std::u16string text(c.NameUnits, u'n');
        const UNICODE_STRING name{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                                  text.data()};
        std::vector<UCHAR> bytes(c.BlobBytes, 0x5A);
        const SIZED_BUFFER blob{static_cast<ULONG>(bytes.size()), bytes.data()};
        const ULONG count = 3;
        const THROW_EVENT_FIELD fields[] = {{kName, &name}, {kBlob, &blob}, {kCount, &count}};
        const THROW_EVENT_FIELD_LIST list{fields, 3};
        const LONG64 strings = m_Pool.Objects(QV_TAG_STRING);
        const LONG64 buffers = m_Pool.Objects(QV_TAG_SIZED_DATA);
        const LONG64 slots = m_Pool.Objects(QV_TAG_EVENT_SLOTS);
        ASSERT_EQ(m_Throw->PopulateAndThrowEvent(THROW_EVENT_NOW, kTexts, &list), STATUS_SUCCESS);
        ASSERT_EQ(m_Bus.Throws().size(), 1u);
        IEvent *event = m_Bus.Throws()[0].Event;
        const auto *held = static_cast<const UNICODE_STRING *>(event->GetFieldData(kName));
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(std::u16string(held->Buffer, held->Length / 2), text);
        const auto *heldBlob = static_cast<const SIZED_BUFFER *>(event->GetFieldData(kBlob));
        ASSERT_NE(heldBlob, nullptr);
        ASSERT_EQ(heldBlob->Size, bytes.size());
        EXPECT_NE(heldBlob->Data, bytes.data());
        EXPECT_EQ(std::vector<UCHAR>(heldBlob->Data, heldBlob->Data + heldBlob->Size), bytes);
        EXPECT_EQ(m_Pool.Objects(QV_TAG_EVENT_SLOTS), slots);
        EXPECT_EQ(m_Pool.Objects(QV_TAG_SIZED_DATA), buffers);
        if (c.OwnStrings >= 0) {
            EXPECT_EQ(m_Pool.Objects(QV_TAG_STRING), strings + c.OwnStrings);
        }
    }
}

TEST_F(ThrowEventTest, FailuresThrowNothing)
{
    // The mandatory field missing, an undeclared field, an unknown event,
    // and no active bus.
    const ULONG count = 1;
    const THROW_EVENT_FIELD undeclared[] = {{kCount, &count}, {1, &count}};
    const THROW_EVENT_FIELD_LIST undeclaredList{undeclared, 2};
    const THROW_EVENT_FIELD_LIST empty{nullptr, 0};
    EXPECT_FALSE(NT_SUCCESS(m_Throw->PopulateAndThrowEvent(THROW_EVENT_NOW, kEvent, &empty)));
    EXPECT_FALSE(NT_SUCCESS(m_Throw->PopulateAndThrowEvent(THROW_EVENT_NOW, kEvent, &undeclaredList)));
    EXPECT_FALSE(NT_SUCCESS(m_Throw->PopulateAndThrowEvent(THROW_EVENT_NOW, 0x00800777, &empty)));
    g_ActiveBus = nullptr;
    EXPECT_EQ(m_Throw->PopulateAndThrowEvent(THROW_EVENT_NOW, kEvent, &empty), STATUS_EVENT_BUS_NOT_ACTIVE);
    EXPECT_TRUE(m_Bus.Throws().empty());
}

TEST_F(ThrowEventTest, ThrowTakesTheReference)
{
    void *object = nullptr;
    ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, &object), STATUS_SUCCESS);
    auto *populate = static_cast<IPopulateEvent *>(object);
    const ULONG count = 3;
    IEvent *event = nullptr;
    ASSERT_EQ(populate->FastPopulate(kEvent, &m_Bus, &event, ULONG{kCount}, &count, 0), STATUS_SUCCESS);
    populate->Release();
    EXPECT_EQ(m_Throw->ThrowEvent(THROW_EVENT_NOW, &m_Bus, event), STATUS_SUCCESS);
    ASSERT_EQ(m_Bus.Throws().size(), 1u);
    EXPECT_EQ(m_Bus.Throws()[0].Event, event);
    // Without a bus the event is released, and the call still succeeds.
    ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, &object), STATUS_SUCCESS);
    populate = static_cast<IPopulateEvent *>(object);
    ASSERT_EQ(populate->FastPopulate(kEvent, &m_Bus, &event, ULONG{kCount}, &count, 0), STATUS_SUCCESS);
    populate->Release();
    EXPECT_EQ(m_Throw->ThrowEvent(THROW_EVENT_QUEUED, nullptr, event), STATUS_SUCCESS);
    EXPECT_EQ(m_Bus.Throws().size(), 1u);
}

// The field-list edge cases: an empty list, a refused second entry, and the
// modes (only 1 throws at once).
TEST_F(ThrowEventTest, FieldListAndModeTable)
{
    const ULONG count = 7;
    const UCHAR wrongWidth = 1;
    const THROW_EVENT_FIELD good[] = {{kCount, &count}};
    const THROW_EVENT_FIELD badSecond[] = {{kCount, &count}, {1, &wrongWidth}};
    struct Case {
        const char *Name;
        ULONG EventId;
        LONG Mode;
        THROW_EVENT_FIELD_LIST Fields;
        bool Thrown;
        RecordingBus::Kind How;
    };
    const Case cases[] = {
        {"empty list", kLooseEvent, THROW_EVENT_QUEUED, {nullptr, 0}, true, RecordingBus::Kind::Queued},
        {"bad second field", kLooseEvent, THROW_EVENT_NOW, {badSecond, 2}, false, RecordingBus::Kind::Now},
        {"mode 0", kEvent, 0, {good, 1}, true, RecordingBus::Kind::Queued},
        {"mode 1", kEvent, 1, {good, 1}, true, RecordingBus::Kind::Now},
        {"mode 2", kEvent, 2, {good, 1}, true, RecordingBus::Kind::Queued},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        m_Bus.ReleaseThrown();
        const NTSTATUS status = m_Throw->PopulateAndThrowEvent(c.Mode, c.EventId, &c.Fields);
        ASSERT_EQ(NT_SUCCESS(status), c.Thrown) << std::hex << status;
        ASSERT_EQ(m_Bus.Throws().size(), c.Thrown ? 1u : 0u);
        if (c.Thrown) {
            EXPECT_EQ(m_Bus.Throws()[0].How, c.How);
            EXPECT_EQ(m_Bus.Throws()[0].Event->GetEventId(), c.EventId);
        }
    }
    // An empty list leaves every own field out.
    m_Bus.ReleaseThrown();
    const THROW_EVENT_FIELD_LIST empty{nullptr, 0};
    ASSERT_EQ(m_Throw->PopulateAndThrowEvent(THROW_EVENT_NOW, kLooseEvent, &empty), STATUS_SUCCESS);
    ASSERT_EQ(m_Bus.Throws().size(), 1u);
    EXPECT_EQ(m_Bus.Throws()[0].Event->GetFieldData(kCount), nullptr);
    EXPECT_EQ(m_Bus.Throws()[0].Event->GetFieldData(kPort), nullptr);
}

// Both ways to a populator give the table's PopulateEvent with the caller's
// one reference, and its event throws like any other.
TEST_F(ThrowEventTest, DirectPopulatorIsTheTablesClass)
{
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "through the component manager");
        IPopulateEvent *populate = nullptr;
        const NTSTATUS created = direct ? CreateEventPopulatorDirect(m_Program.Context(), &populate)
                                        : CreateEventPopulator(m_Program.Context(), &populate);
        ASSERT_EQ(created, STATUS_SUCCESS);
        ASSERT_NE(PopulateEvent::FromPopulate(populate), nullptr);
        const ULONG count = direct ? 2 : 1;
        ASSERT_EQ(populate->InitializeEvent(kEvent, &m_Bus), STATUS_SUCCESS);
        ASSERT_EQ(populate->SetFieldData(kCount, &count), STATUS_SUCCESS);
        IEvent *event = nullptr;
        ASSERT_EQ(populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT), STATUS_SUCCESS);
        EXPECT_EQ(populate->Release(), 1u); // the completed event's own is left
        ThrowCompletedEvent(THROW_EVENT_QUEUED, &m_Bus, event);
    }
    ASSERT_EQ(m_Bus.Throws().size(), 2u);
    for (ULONG i = 0; i < 2; ++i) {
        EXPECT_EQ(m_Bus.Throws()[i].How, RecordingBus::Kind::Queued);
        EXPECT_EQ(*static_cast<const ULONG *>(m_Bus.Throws()[i].Event->GetFieldData(kCount)), i + 1);
    }
}

// The attach hook (interface 1011) is answered and changes nothing.
TEST_F(ThrowEventTest, AttachHookIsKeptAndUnused)
{
    void *object = nullptr;
    ASSERT_EQ(m_Throw->QueryInterface(IID_ISingletonComponent, &object), STATUS_SUCCESS);
    auto *hook = static_cast<ISingletonComponent *>(object);
    hook->OnConfigurationCommitted(m_Program.Context());
    hook->Release();
    const ULONG count = 1;
    const THROW_EVENT_FIELD fields[] = {{kCount, &count}};
    const THROW_EVENT_FIELD_LIST list{fields, 1};
    EXPECT_EQ(m_Throw->PopulateAndThrowEvent(THROW_EVENT_NOW, kEvent, &list), STATUS_SUCCESS);
    EXPECT_EQ(m_Bus.Throws().size(), 1u);
}

} // namespace
