// PopulateEvent: declared fields only, each once, owned copies, the hook
// header, completion modes, origins and the once-per-process reports.

#include "core/populate_event.h"

#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/class_table.h"
#include "core/event_codec.h"
#include "core/event_codec_internal.h"
#include "core/tests/event_test_manifest.h"
#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/text/marshal.h"

namespace {

using namespace event_test;
using qv::testing::ManifestBus;
using qv::testing::PoolCounters;
using qv::testing::RecordingErrorManager;
using qv::testing::TraceCapture;

class FakeIdentity : public qv::testing::TestObject<IIdentitySource> {
public:
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS GetIdentity(ULONG kind, ULONG eventId, ULONG processId, ULONG64 *identity) override
    {
        m_Kind = kind;
        m_EventId = eventId;
        m_ProcessId = processId;
        if (!NT_SUCCESS(m_Status)) {
            return m_Status;
        }
        *identity = m_Identity;
        return STATUS_SUCCESS;
    }

    NTSTATUS m_Status = STATUS_SUCCESS;
    ULONG64 m_Identity = 0x1122334455667788ull;
    ULONG m_Kind = 0;
    ULONG m_EventId = 0;
    ULONG m_ProcessId = 0;
};

class PopulateEventTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Manifest.Ok()) << m_Manifest.Error();
        PopulateEvent::ResetOnceReportsForTest();
        m_Event = NewEvent();
        ASSERT_NE(m_Event, nullptr);
    }
    void TearDown() override
    {
        if (m_Event != nullptr) {
            m_Event->Release();
        }
        for (ULONG tag : {ULONG{QV_TAG_OBJECT}, QV_TAG_EVENT_SLOTS, ULONG{QV_TAG_STRING}, ULONG{QV_TAG_SIZED_DATA}, QV_TAG_LINEAGE_STATE}) {
            EXPECT_EQ(m_Pool.Objects(tag), 0) << "tag " << tag;
        }
    }

    static IPopulateEvent *NewEvent()
    {
        IObject *object = nullptr;
        if (!NT_SUCCESS(CreatePopulateEvent(nullptr, &object))) {
            return nullptr;
        }
        void *view = nullptr;
        const NTSTATUS status = object->QueryInterface(IID_IPopulateEvent, &view);
        object->Release();
        return NT_SUCCESS(status) ? static_cast<IPopulateEvent *>(view) : nullptr;
    }
    template <typename Interface>
    Interface *View(ULONG interfaceId)
    {
        void *view = nullptr;
        EXPECT_EQ(m_Event->QueryInterface(interfaceId, &view), STATUS_SUCCESS);
        m_Event->Release(); // the test's own reference keeps the event
        return static_cast<Interface *>(view);
    }
    NTSTATUS Initialize(ULONG eventId = kEvent) { return m_Event->InitializeEvent(eventId, &m_Bus); }
    // Every mandatory field of kEvent.
    void SetMandatory()
    {
        const ULONG count = 3;
        const ULONG64 time = 1;
        const UNICODE_STRING name = Text(u"n");
        ASSERT_EQ(m_Event->FastPopulateField(kCount, &count, ULONG{kName}, &name, ULONG{kTime}, &time,
                                             ULONG{kIdentity}, &time, ULONG{0}),
                  STATUS_SUCCESS);
    }
    ULONG64 U64(USHORT field)
    {
        ULONG64 value;
        std::memcpy(&value, m_Event->GetFieldData(field), sizeof(value));
        return value;
    }

    PoolCounters m_Pool;
    TestManifest m_Manifest;
    ManifestBus m_Bus{m_Manifest.Manifest()};
    RecordingErrorManager m_Errors;
    TraceCapture m_Trace;
    IPopulateEvent *m_Event = nullptr;
};

TEST_F(PopulateEventTest, ClassTableRowAndInterfaces)
{
    bool found = false;
    for (const CLASS_TABLE_ENTRY &row : GetClassTable()) {
        found = found || (row.ClassId == CLID_PopulateEvent && row.Factory == CreatePopulateEvent);
    }
    EXPECT_TRUE(found);

    for (ULONG id : {IID_IObject, IID_IPopulateEvent, IID_IEnhanceEvent, IID_IEventLineage, IID_IEventFieldOrigin}) {
        void *view = nullptr;
        ASSERT_EQ(m_Event->QueryInterface(id, &view), STATUS_SUCCESS) << id;
        EXPECT_EQ(m_Event->GetRefCount(), 2u);
        m_Event->Release();
    }
    // The IEvent view comes from CompleteEvent only.
    void *view = &view;
    EXPECT_EQ(m_Event->QueryInterface(IID_IEvent, &view), STATUS_NOINTERFACE);
    EXPECT_EQ(view, nullptr);
}

TEST_F(PopulateEventTest, InitializationSizesTheSlotsFromTheDescriptor)
{
    EXPECT_EQ(m_Event->InitializeEvent(0x00800000, &m_Bus), STATUS_NOT_FOUND);
    EXPECT_TRUE(m_Trace.Contains("Couldn't get event type data:"));
    EXPECT_EQ(m_Event->GetEventId(), 0u);

    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    auto *event = static_cast<PopulateEvent *>(m_Event);
    EXPECT_EQ(event->GetCapacity(), 11);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_EVENT_SLOTS), 1);
    EXPECT_EQ(View<IEventLineage>(IID_IEventLineage)->GetFlags(), 1u);
    // Initialising twice would orphan the slots.
    EXPECT_EQ(Initialize(kNoCommon), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_Event->GetEventId(), kEvent);

    ULONG header[2];
    std::memcpy(header, m_Event->GetFieldData(FIELD_ID_EVENT_HEADER), sizeof(header));
    EXPECT_EQ(header[0], kEvent);
    EXPECT_EQ(header[1], 0u);
    const ULONG count = 1;
    ASSERT_EQ(m_Event->SetFieldData(kCount, &count), STATUS_SUCCESS);
    std::memcpy(header, m_Event->GetFieldData(FIELD_ID_EVENT_HEADER), sizeof(header));
    EXPECT_EQ(header[1], 1u);

    IPopulateEvent *wide = NewEvent();
    ASSERT_EQ(wide->InitializeEvent(kWide, &m_Bus), STATUS_SUCCESS);
    void *lineage = nullptr;
    ASSERT_EQ(wide->QueryInterface(IID_IEventLineage, &lineage), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<IEventLineage *>(lineage)->GetFlags(), 7u);
    static_cast<IEventLineage *>(lineage)->Release();
    wide->Release();
}

TEST_F(PopulateEventTest, FieldIsSetOnceAndKeepsItsFirstValue)
{
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    const ULONG first = 5;
    const ULONG second = 6;
    ASSERT_EQ(m_Event->SetFieldData(kCount, &first), STATUS_SUCCESS);
    m_Trace.Clear();
    EXPECT_EQ(m_Event->SetFieldData(kCount, &second), STATUS_FIELD_ALREADY_SET);
    EXPECT_EQ(m_Trace.Text(), "");
    EXPECT_EQ(*static_cast<const ULONG *>(m_Event->GetFieldData(kCount)), first);

    // The raw private setter gives it back without a trace too.
    auto *enhance = View<IEnhanceEvent>(IID_IEnhanceEvent);
    EXPECT_EQ(enhance->SetFieldDataInFieldListRaw(nullptr, kCount, &second, sizeof(second)),
              STATUS_FIELD_ALREADY_SET);
    EXPECT_FALSE(m_Trace.Contains("SetFieldDataRawPrivate failed"));
    EXPECT_EQ(enhance->SetFieldDataInFieldListRaw(nullptr, kNoSize, &second, sizeof(second)), STATUS_BAD_FIELD_TYPE);
    EXPECT_TRUE(m_Trace.Contains("SetFieldDataRawPrivate failed:"));
}

TEST_F(PopulateEventTest, SecondSetOfAFullEventIsAlreadySet)
{
    ASSERT_EQ(Initialize(kNoCommon), STATUS_SUCCESS); // one declared field
    const ULONG value = 5;
    ASSERT_EQ(m_Event->SetFieldData(kCount, &value), STATUS_SUCCESS);
    EXPECT_EQ(m_Event->SetFieldData(kCount, &value), STATUS_FIELD_ALREADY_SET);
    EXPECT_FALSE(m_Trace.Contains("Event field count limit"));
}

TEST_F(PopulateEventTest, UndeclaredFieldIsReportedOncePerProcess)
{
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    const ULONG value = 1;
    // Field 72 is traced but never reported.
    EXPECT_EQ(m_Event->SetFieldData(kExpected, &value), STATUS_NOT_FOUND);
    EXPECT_TRUE(m_Trace.Contains("ValidFieldId for 72 failed: "));
    EXPECT_EQ(m_Errors.Reports().size(), 0u);

    EXPECT_EQ(m_Event->SetFieldData(kUnknown, &value), STATUS_NOT_FOUND);
    ASSERT_EQ(m_Errors.Reports().size(), 1u);
    const RecordingErrorManager::Report &report = m_Errors.Reports()[0];
    EXPECT_EQ(report.Facility, 1017u);
    EXPECT_EQ(static_cast<ULONG>(report.Status), 0xE012003Cu);
    EXPECT_EQ(report.File, 0u);
    EXPECT_EQ(report.Line, 1334u);
    EXPECT_EQ(report.Parameters[0], kEvent);
    EXPECT_EQ(report.Parameters[1], kUnknown);
    EXPECT_EQ(report.Parameters[2], 0u);

    // Any later undeclared field, on any event, is only traced.
    m_Trace.Clear();
    IPopulateEvent *other = NewEvent();
    ASSERT_EQ(other->InitializeEvent(kNoCommon, &m_Bus), STATUS_SUCCESS);
    EXPECT_EQ(other->SetFieldData(kName, &value), STATUS_NOT_FOUND);
    EXPECT_TRUE(m_Trace.Contains("ValidFieldId for 11 failed: "));
    EXPECT_EQ(m_Errors.Reports().size(), 1u);
    other->Release();
}

TEST_F(PopulateEventTest, NullValues)
{
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(m_Event->SetFieldData(kPort, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(m_Event->GetFieldData(kPort), nullptr);
    EXPECT_EQ(m_Event->SetFieldData(kCount, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("No Data for Event a!"));
    EXPECT_EQ(m_Event->GetFieldData(kCount), nullptr);
}

TEST_F(PopulateEventTest, StringsAndBuffersAreCopied)
{
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    static std::u16string text(0x8000, u'z');
    EXPECT_EQ(m_Event->SetFieldDataRaw(kName, text.data(), 0x10000), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("Field data too long to be represented by UNICODE"));

    ASSERT_EQ(m_Event->SetFieldDataRaw(kName, text.data(), 0), STATUS_SUCCESS);
    const auto *name = static_cast<const UNICODE_STRING *>(m_Event->GetFieldData(kName));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->Length, 0);

    IPopulateEvent *other = NewEvent();
    ASSERT_EQ(other->InitializeEvent(kEvent, &m_Bus), STATUS_SUCCESS);
    std::u16string lent = u"lent";
    const UNICODE_STRING lentString = Text(lent.c_str());
    ASSERT_EQ(other->SetFieldData(kName, &lentString), STATUS_SUCCESS);
    UCHAR bytes[] = {9, 8, 7};
    const SIZED_BUFFER buffer{sizeof(bytes), bytes};
    ASSERT_EQ(other->SetFieldData(kBlob, &buffer), STATUS_SUCCESS);
    lent[0] = u'X';
    bytes[0] = 0;
    const auto *copy = static_cast<const UNICODE_STRING *>(other->GetFieldData(kName));
    EXPECT_EQ(std::u16string(copy->Buffer, copy->Length / 2), u"lent");
    EXPECT_EQ(copy->Buffer[4], u'\0');
    const auto *blob = static_cast<const SIZED_BUFFER *>(other->GetFieldData(kBlob));
    ASSERT_EQ(blob->Size, 3u);
    EXPECT_EQ(blob->Data[0], 9);
    EXPECT_GT(m_Pool.Objects(QV_TAG_STRING), 0);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_SIZED_DATA), 1);
    other->Release();

    // An empty buffer stores no data.
    IPopulateEvent *empty = NewEvent();
    ASSERT_EQ(empty->InitializeEvent(kEvent, &m_Bus), STATUS_SUCCESS);
    ASSERT_EQ(empty->SetFieldDataRaw(kBlob, bytes, 0), STATUS_SUCCESS);
    const auto *none = static_cast<const SIZED_BUFFER *>(empty->GetFieldData(kBlob));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->Size, 0u);
    EXPECT_EQ(none->Data, nullptr);
    empty->Release();
}

// A string field holds what a MarshalString capture of the value makes
// (status, lengths, terminated text in a block of its own), whether the copy
// lies in the event's storage or in a pool block, for every kind of source.
TEST_F(PopulateEventTest, StringCopiesAreWhatACaptureMakes)
{
    static std::u16string text(0x8000, u'k');
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(u'a' + i % 26);
    }
    PWSTR chars = reinterpret_cast<PWSTR>(text.data());
    struct Case {
        const char *Name;
        UNICODE_STRING Source;
    };
    const Case cases[] = {
        {"one character", {2, 2, chars}},
        {"room beyond the text", {6, 40, chars}},
        {"empty with a buffer", {0, 8, chars}},
        {"empty without a buffer", {0, 0, nullptr}},
        {"odd length", {5, 6, chars}},
        {"odd room", {4, 7, chars}},
        {"room below the length", {8, 4, chars}},
        {"length without a buffer", {4, 4, nullptr}},
        {"longest with a terminator", {0xFFFC, 0xFFFC, chars}},
        {"too long for a terminator", {0xFFFE, 0xFFFE, chars}},
    };
    for (ULONG storage : {0u, 0x20000u}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (storage != 0 ? " in storage" : " in the pool"));
            MarshalString capture;
            capture.Initialize(&c.Source);
            const NTSTATUS expected = capture.Capture();
            UNICODE_STRING reference = capture.Detach();

            IPopulateEvent *event = NewEvent();
            ASSERT_EQ(PopulateEvent::FromPopulate(event)->InitializeEventWithStorage(kEvent, &m_Bus, storage),
                      STATUS_SUCCESS);
            const LONG64 before = m_Pool.Objects(QV_TAG_STRING);
            EXPECT_EQ(event->SetFieldData(kName, &c.Source), expected);
            const auto *held = static_cast<const UNICODE_STRING *>(event->GetFieldData(kName));
            if (!NT_SUCCESS(expected)) {
                EXPECT_EQ(held, nullptr);
            } else {
                ASSERT_NE(held, nullptr);
                EXPECT_EQ(held->Length, reference.Length);
                EXPECT_EQ(held->MaximumLength, reference.MaximumLength);
                EXPECT_EQ(held->Buffer == nullptr, reference.Buffer == nullptr);
                if (held->Buffer != nullptr) {
                    EXPECT_NE(held->Buffer, c.Source.Buffer);
                    EXPECT_EQ(std::memcmp(held->Buffer, reference.Buffer, held->Length + sizeof(WCHAR)), 0);
                    EXPECT_EQ(m_Pool.Objects(QV_TAG_STRING) - before, storage != 0 ? 0 : 1);
                }
            }
            RtlFreeUnicodeString(&reference);
            event->Release();
        }
    }
}

TEST_F(PopulateEventTest, CollectionTypeChecks)
{
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    FakeTags tags;
    ITagCollection *held = &tags;
    EXPECT_EQ(m_Event->SetFieldData(kBadTags, &held), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("Unknown collection type:2051"));
    EXPECT_EQ(tags.GetRefCount(), 1u);
    ASSERT_EQ(m_Event->SetFieldData(kTags, &held), STATUS_SUCCESS);
    EXPECT_EQ(tags.GetRefCount(), 2u);
    EXPECT_EQ(m_Event->SetFieldData(kNoSize, &held), STATUS_BAD_FIELD_TYPE);
    EXPECT_TRUE(m_Trace.Contains("Invalid field data length for type:6."));

    FakeCollection collection(0x77);
    IContextCollection *context = &collection;
    ASSERT_EQ(m_Event->SetFieldData(kContext, &context), STATUS_SUCCESS);
    EXPECT_EQ(collection.m_AskedInterface, 0u); // no requirement, nothing asked
    EXPECT_EQ(collection.GetRefCount(), 2u);

    m_Event->Release();
    m_Event = nullptr;
    EXPECT_EQ(tags.GetRefCount(), 1u);
    EXPECT_EQ(collection.GetRefCount(), 1u);
}

TEST_F(PopulateEventTest, ContextCollectionMustFulfilTheRequirement)
{
    ComponentContext *busContext = reinterpret_cast<ComponentContext *>(0x1000);
    m_Bus.SetContext(busContext);
    ASSERT_EQ(Initialize(kWide), STATUS_SUCCESS);

    FakeCollection refusing(0xABCDEF0123456789ull);
    IContextCollection *value = &refusing;
    EXPECT_EQ(m_Event->SetFieldData(kRequired, &value), STATUS_CC_INTERFACE_NOT_FULFILLED);
    EXPECT_TRUE(m_Trace.Contains("CC field data format (id:abcdef0123456789) does not fulfill Interface "
                                 "(id:91a2b3c4d5e6f708)"));
    EXPECT_EQ(refusing.m_AskedContext, busContext);
    EXPECT_EQ(refusing.GetRefCount(), 1u);
    EXPECT_EQ(m_Event->GetFieldData(kRequired), nullptr);

    FakeCollection fulfilling(0x80, kRequirement);
    value = &fulfilling;
    ASSERT_EQ(m_Event->SetFieldData(kRequired, &value), STATUS_SUCCESS);
    EXPECT_EQ(fulfilling.GetRefCount(), 2u);

    // A null collection is stored as null without asking.
    IPopulateEvent *other = NewEvent();
    ASSERT_EQ(other->InitializeEvent(kWide, &m_Bus), STATUS_SUCCESS);
    IContextCollection *none = nullptr;
    ASSERT_EQ(other->SetFieldData(kRequired, &none), STATUS_SUCCESS);
    ASSERT_NE(other->GetFieldData(kRequired), nullptr);
    EXPECT_EQ(*static_cast<IContextCollection *const *>(other->GetFieldData(kRequired)), nullptr);
    other->Release();

    m_Event->Release();
    m_Event = nullptr;
    EXPECT_EQ(fulfilling.GetRefCount(), 1u);
}

TEST_F(PopulateEventTest, EnhanceFieldDataSecondPairFailing)
{
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    auto *enhance = View<IEnhanceEvent>(IID_IEnhanceEvent);
    const ULONG count = 4;
    const USHORT port = 22;
    EXPECT_EQ(enhance->EnhanceFieldData(nullptr, kCount, &count, ULONG{kUnknown}, &count, ULONG{kPort}, &port,
                                        ULONG{0}),
              STATUS_NOT_FOUND);
    EXPECT_TRUE(m_Trace.Contains("Fast-population of field 0x4f failed: "));
    EXPECT_NE(m_Event->GetFieldData(kCount), nullptr);
    EXPECT_EQ(m_Event->GetFieldData(kPort), nullptr);

    EXPECT_EQ(enhance->SetFieldDataInFieldList(nullptr, kCount, &count), STATUS_FIELD_ALREADY_SET);
    EXPECT_TRUE(m_Trace.Contains("SetFieldDataPrivate failed:"));
}

TEST_F(PopulateEventTest, CompleteEventBeforeInitialization)
{
    IEvent *out = reinterpret_cast<IEvent *>(0x1);
    EXPECT_EQ(m_Event->CompleteEvent(&out, COMPLETE_EVENT_REPORT), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("Event not initialized"));
    EXPECT_EQ(out, reinterpret_cast<IEvent *>(0x1));
}

TEST_F(PopulateEventTest, CompleteEventModes)
{
    struct Case {
        ULONG Mode;
        NTSTATUS Status;
        bool Traced;
    } cases[] = {
        {COMPLETE_EVENT_REPORT, STATUS_NOT_FOUND, true},
        {COMPLETE_EVENT_SILENT, STATUS_NOT_FOUND, false},
        {COMPLETE_EVENT_ALLOW_MISSING, STATUS_SUCCESS, false},
        {7, STATUS_NOT_FOUND, true}, // any other mode reports
    };
    for (const Case &c : cases) {
        m_Trace.Clear();
        IPopulateEvent *event = NewEvent();
        ASSERT_EQ(event->InitializeEvent(kEvent, &m_Bus), STATUS_SUCCESS);
        const ULONG count = 1;
        ASSERT_EQ(event->SetFieldData(kCount, &count), STATUS_SUCCESS); // kName stays missing
        IEvent *out = nullptr;
        EXPECT_EQ(event->CompleteEvent(&out, c.Mode), c.Status) << c.Mode;
        EXPECT_EQ(m_Trace.Contains("FieldIdIsSet failed for fieldID:11 ("), c.Traced) << c.Mode;
        if (c.Status == STATUS_SUCCESS) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(out->GetEventId(), kEvent);
            EXPECT_EQ(out->GetRefCount(), 2u);
            EXPECT_TRUE(static_cast<PopulateEvent *>(event)->IsCompleted());
            out->Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
        event->Release();
    }
    // Reported once, with the first missing field, whatever the later events.
    ASSERT_EQ(m_Errors.Reports().size(), 1u);
    const RecordingErrorManager::Report &report = m_Errors.Reports()[0];
    EXPECT_EQ(report.Facility, 1017u);
    EXPECT_EQ(static_cast<ULONG>(report.Status), 0xE012003Bu);
    EXPECT_EQ(report.Line, 1998u);
    EXPECT_EQ(report.Parameters[0], kEvent);
    EXPECT_EQ(report.Parameters[1], kName);
}

TEST_F(PopulateEventTest, CompletedEventIsTheIEventView)
{
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    SetMandatory();
    IEvent *out = nullptr;
    ASSERT_EQ(m_Event->CompleteEvent(&out, COMPLETE_EVENT_REPORT), STATUS_SUCCESS);
    EXPECT_EQ(out->GetFieldData(kCount), m_Event->GetFieldData(kCount));
    EXPECT_EQ(out->GetEventKind(), 1);
    EXPECT_EQ(out->Marshal(), STATUS_SUCCESS);
    EXPECT_FALSE(m_Bus.IsFieldOptional(out, kCount));
    EXPECT_TRUE(m_Bus.IsFieldOptional(out, kPort));
    EXPECT_FALSE(m_Bus.IsFieldOptional(out, kUnknown));
    // Enhancers may still add fields after completion.
    const USHORT port = 1;
    EXPECT_EQ(m_Event->SetFieldData(kPort, &port), STATUS_SUCCESS);
    out->Release();
    EXPECT_EQ(m_Errors.Reports().size(), 0u);
}

TEST_F(PopulateEventTest, FieldOriginDefaultsToTheLineageSequence)
{
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    auto *origins = View<IEventFieldOrigin>(IID_IEventFieldOrigin);
    ULONG64 origin = 0;
    EXPECT_EQ(origins->GetFieldOrigin(kCount, &origin), STATUS_INVALID_PARAMETER); // nothing set

    auto *lineage = View<IEventLineage>(IID_IEventLineage);
    LineageState *state = nullptr;
    ASSERT_EQ(lineage->AttachLineage(&state), STATUS_SUCCESS);
    EXPECT_EQ(lineage->NextSequence(2), 1u);
    EXPECT_EQ(lineage->NextSequence(2), 2u);

    const ULONG count = 1;
    ASSERT_EQ(m_Event->SetFieldData(kCount, &count), STATUS_SUCCESS);
    const ULONG64 given = 0xAAAA000700000033ull; // field-id part 7
    ASSERT_EQ(m_Event->SetFieldDataWithOrigin(kPort, &given, &count), STATUS_SUCCESS);
    const ULONG64 reserved = 0x5555000000000009ull; // field-id part 0
    ASSERT_EQ(m_Event->SetFieldDataRawWithOrigin(kIdentity, &reserved, &given, sizeof(given)), STATUS_SUCCESS);

    ASSERT_EQ(origins->GetFieldOrigin(kCount, &origin), STATUS_SUCCESS);
    EXPECT_EQ(origin, (ULONG64{kCount} << 32) | 2);
    ASSERT_EQ(origins->GetFieldOrigin(kPort, &origin), STATUS_SUCCESS);
    EXPECT_EQ(origin, given);
    ASSERT_EQ(origins->GetFieldOrigin(kIdentity, &origin), STATUS_SUCCESS);
    EXPECT_EQ(origin, 0x5555000000000002ull | (ULONG64{kIdentity} << 32));
    EXPECT_EQ(origins->GetFieldOrigin(kName, &origin), STATUS_INVALID_PARAMETER);
    ReleaseLineage(state);
}

TEST_F(PopulateEventTest, HookHeader)
{
    EXPECT_EQ(PopulateEvent::HookTimeStamp(0, 0), 116444736000000000ull);
    EXPECT_EQ(PopulateEvent::HookTimeStamp(1, 250), 116444736010000002ull);

    FakeIdentity identity;
    timespec before{};
    clock_gettime(CLOCK_REALTIME, &before);
    ASSERT_EQ(m_Event->SetEventType(kEvent, &m_Bus, &identity), STATUS_SUCCESS);
    timespec after{};
    clock_gettime(CLOCK_REALTIME, &after);

    EXPECT_EQ(identity.m_Kind, IDENTITY_KIND_HOOK);
    EXPECT_EQ(identity.m_EventId, kEvent);
    EXPECT_EQ(identity.m_ProcessId, static_cast<ULONG>(getpid()));
    const ULONG64 time = U64(FIELD_CONTEXT_TIME_STAMP);
    EXPECT_GE(time, PopulateEvent::HookTimeStamp(before.tv_sec, before.tv_nsec));
    EXPECT_LE(time, PopulateEvent::HookTimeStamp(after.tv_sec, after.tv_nsec));
    EXPECT_EQ(U64(FIELD_CONTEXT_PROCESS_ID), identity.m_Identity);
    EXPECT_EQ(U64(FIELD_CONTEXT_RESERVED), 0u);

    // A failing identity source leaves identity 0.
    identity.m_Status = STATUS_NOT_FOUND;
    IPopulateEvent *other = NewEvent();
    ASSERT_EQ(other->SetEventTypeEx(kEvent, &m_Bus, &identity, 4321, pthread_self()), STATUS_SUCCESS);
    EXPECT_EQ(identity.m_ProcessId, 4321u);
    EXPECT_TRUE(m_Trace.Contains("Couldn't get UID for 800001:2:"));
    ULONG64 uid = 1;
    std::memcpy(&uid, other->GetFieldData(FIELD_CONTEXT_PROCESS_ID), sizeof(uid));
    EXPECT_EQ(uid, 0u);
    other->Release();

    // An event type without the hook fields cannot take the header.
    IPopulateEvent *plain = NewEvent();
    EXPECT_EQ(plain->SetEventType(kNoCommon, &m_Bus, &identity), STATUS_NOT_FOUND);
    EXPECT_TRUE(m_Trace.Contains("Fast-population of hook fields failed: "));
    plain->Release();
}

TEST_F(PopulateEventTest, FastPopulateBuildsAndCompletes)
{
    const ULONG count = 8;
    const ULONG64 time = 5;
    const UNICODE_STRING name = Text(u"fast");
    IEvent *out = nullptr;
    ASSERT_EQ(m_Event->FastPopulate(kEvent, &m_Bus, &out, ULONG{kCount}, &count, ULONG{kName}, &name,
                                    ULONG{kTime}, &time, ULONG{kIdentity}, &time, ULONG{0}),
              STATUS_SUCCESS);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(*static_cast<const ULONG *>(out->GetFieldData(kCount)), 8u);
    out->Release();

    // A failing pair stops there; the fields before it stay set.
    IPopulateEvent *failing = NewEvent();
    out = nullptr;
    EXPECT_EQ(failing->FastPopulate(kEvent, &m_Bus, &out, ULONG{kCount}, &count, ULONG{kNoSize}, &count,
                                    ULONG{kName}, &name, ULONG{0}),
              STATUS_BAD_FIELD_TYPE);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(m_Trace.Contains("Fast-population of field 0x10 failed: "));
    EXPECT_TRUE(m_Trace.Contains("Fast-population of fields failed: "));
    EXPECT_NE(failing->GetFieldData(kCount), nullptr);
    EXPECT_EQ(failing->GetFieldData(kName), nullptr);
    failing->Release();

    // Missing mandatory fields fail the completion.
    IPopulateEvent *incomplete = NewEvent();
    EXPECT_EQ(incomplete->FastPopulate(kEvent, &m_Bus, &out, ULONG{kCount}, &count, ULONG{0}), STATUS_NOT_FOUND);
    EXPECT_TRUE(m_Trace.Contains("Event completion failed: "));
    incomplete->Release();

    FakeIdentity identity;
    IPopulateEvent *hook = NewEvent();
    ASSERT_EQ(hook->FastPopulateHookEvent(kEvent, &m_Bus, &identity, &out, ULONG{kCount}, &count, ULONG{kName},
                                          &name, ULONG{0}),
              STATUS_SUCCESS);
    EXPECT_EQ(*static_cast<const ULONG64 *>(out->GetFieldData(FIELD_CONTEXT_PROCESS_ID)), identity.m_Identity);
    out->Release();
    hook->Release();

    IPopulateEvent *unknown = NewEvent();
    EXPECT_EQ(unknown->FastPopulateHookEventEx(0x00800000, &m_Bus, &identity, 1, pthread_self(), &out, ULONG{0}),
              STATUS_NOT_FOUND);
    EXPECT_TRUE(m_Trace.Contains("Couldn't set event type and HookEvent header: "));
    unknown->Release();
}

// The layouts of the lookup cases: one with a field listed twice (own and
// common), one with every field listed once.
constexpr char kLookupLayouts[] = R"(
    module "sarnel-sensor" version "1" kind 1 flags 0 { class 0x3F9 }
    filter Pass 0x3F9
    receiver Sink 0x3F9
    field 1 Time type 1 wire 1
    field 10 Count type 3 wire 0
    field 11 Name type 0x2000 wire 2
    field 12 Other type 3 wire 0
    field 13 Spare type 3 wire 0
    common Time tag 1
    common Name optional tag 3
    event 0x00800001 Twice { Name optional tag 11 Time tag 20 Count tag 10 }
    event 0x00000002 Once { Count tag 10 Name optional tag 11 Other optional tag 12 Time tag 20 }
    route Twice { node Pass { yes { now Sink } no { } } }
    route Once { node Pass { yes { now Sink } no { } } }
)";

// Field ids of those layouts besides the shared manifest's: one the second
// layout lists, one neither lists.
constexpr USHORT kOther = 12;
constexpr USHORT kUndeclared = 13;

// A field listed twice (own and common) is one field: set once, found by
// both entries, released once; fields set out of descriptor order are found.
// Each case with no plan of the layout on the bus, and once more after an
// event of the layout was encoded and the bus keeps its plan (whose field
// index then serves the setters and GetFieldData).
TEST_F(PopulateEventTest, FieldsAreFoundByTheirEntries)
{
    qv::testing::CompiledConfiguration configuration(kLookupLayouts);
    ASSERT_TRUE(configuration.Ok()) << configuration.Error();
    // Entry 3 of both layouts is a Time entry: the common one of the first
    // (its second Time entry), the own one of the second.
    struct Case {
        const char *Name;
        ULONG EventId;
        USHORT Capacity;
        bool Planned;
        USHORT TimeTagAtEntry3;
    };
    const Case cases[] = {
        {"listed twice", 0x00800001, 5, false, 1},
        {"listed twice, planned", 0x00800001, 5, true, 1},
        {"listed once", 0x00000002, 4, false, 20},
        {"listed once, planned", 0x00000002, 4, true, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ManifestBus bus(configuration.Manifest());
        const ULONG count = 7;
        const ULONG64 time = 0x1122334455667788ull;
        const UNICODE_STRING name = Text(u"twice");
        const auto populate = [&](IEvent **out) {
            IPopulateEvent *event = NewEvent();
            ASSERT_EQ(event->InitializeEvent(c.EventId, &bus), STATUS_SUCCESS);
            EXPECT_EQ(static_cast<PopulateEvent *>(event)->GetCapacity(), c.Capacity);
            EXPECT_EQ(event->GetFieldData(kCount), nullptr);
            ASSERT_EQ(event->SetFieldData(kCount, &count), STATUS_SUCCESS);
            ASSERT_EQ(event->SetFieldData(kTime, &time), STATUS_SUCCESS);
            EXPECT_EQ(event->SetFieldData(kTime, &time), STATUS_FIELD_ALREADY_SET);
            EXPECT_EQ(event->GetFieldData(kName), nullptr);
            ASSERT_EQ(event->SetFieldData(kName, &name), STATUS_SUCCESS);
            EXPECT_EQ(event->SetFieldData(kName, &name), STATUS_FIELD_ALREADY_SET);
            EXPECT_EQ(event->SetFieldData(kUndeclared, &count), STATUS_NOT_FOUND);
            // Every mandatory entry is set, both Time entries of the first layout too.
            ASSERT_EQ(event->CompleteEvent(out, COMPLETE_EVENT_REPORT), STATUS_SUCCESS);
            event->Release();
        };
        if (c.Planned) {
            IEvent *first = nullptr;
            populate(&first);
            ASSERT_NE(first, nullptr);
            ULONG size = 0;
            EXPECT_EQ(SerializeEvent(&bus, first, nullptr, 0, 0, &size), STATUS_BUFFER_TOO_SMALL);
            std::string bytes(size, '\0');
            ULONG length = 0;
            EXPECT_EQ(SerializeEvent(&bus, first, reinterpret_cast<UCHAR *>(bytes.data()), size, 0, &length),
                      STATUS_SUCCESS);
            first->Release();
            ASSERT_NE(bus.GetCodecPlans()->FindEncode(c.EventId), nullptr);
        }
        IEvent *out = nullptr;
        populate(&out);
        ASSERT_NE(out, nullptr);
        ULONG64 stored = 0;
        std::memcpy(&stored, out->GetFieldData(kTime), sizeof(stored));
        EXPECT_EQ(stored, time);
        EXPECT_EQ(*static_cast<const ULONG *>(out->GetFieldData(kCount)), count);
        const auto *text = static_cast<const UNICODE_STRING *>(out->GetFieldData(kName));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->Length, name.Length);
        EXPECT_EQ(out->GetFieldData(kOther), nullptr);
        EXPECT_EQ(out->GetFieldData(kUndeclared), nullptr);
        EXPECT_EQ(out->GetFieldData(0), nullptr);
        EXPECT_EQ(static_cast<const ULONG *>(out->GetFieldData(FIELD_ID_EVENT_HEADER))[1], 3u);
        out->Release();

        // A setter that knows an entry's position fills that entry, a later
        // one than the field's first when it is listed twice: found there.
        IPopulateEvent *placed = NewEvent();
        ASSERT_EQ(placed->InitializeEvent(c.EventId, &bus), STATUS_SUCCESS);
        POPULATE_FIELD_SLOT prepared;
        PopulateEvent::PrepareSlot(&prepared, kTime, 0, c.TimeTagAtEntry3, 1, PB_WIRE_FIXED64, 8);
        ASSERT_EQ(static_cast<PopulateEvent *>(placed)->SetFieldPrepared(3, prepared, &time), STATUS_SUCCESS);
        const void *placedTime = placed->GetFieldData(kTime);
        ASSERT_NE(placedTime, nullptr);
        std::memcpy(&stored, placedTime, sizeof(stored));
        EXPECT_EQ(stored, time);
        EXPECT_EQ(placed->GetFieldData(kCount), nullptr);
        placed->Release();
    }
}

// A layout whose encode plan is direct: each kind of field the plan
// prepares a slot for, a wire tag past one byte, the zero-suppressed id and
// a type without a size.
constexpr char kPreparedLayout[] = R"(
    module "sarnel-sensor" version "1" kind 1 flags 0 { class 0x3F9 }
    filter Pass 0x3F9
    receiver Sink 0x3F9
    field 1 Time type 1 wire 1
    field 2 Identity type 1 wire 1
    field 10 Count type 3 wire 0
    field 11 Name type 0x2000 wire 2
    field 12 Blob type 0x4000 wire 2
    field 13 Tags type 0x8817 wire 1
    field 15 Context type 0x0400 wire 2
    field 16 NoSize type 6 wire 0
    field 17 Port type 11 wire 0
    field 19 Flag type 12 wire 0
    field 20 Fixed type 4 wire 5
    field 72 Tree type 1 wire 0
    field 79 Unknown type 3 wire 0
    common Time tag 1
    common Identity optional tag 2
    event 0x00800001 Prepared {
        Count tag 10
        Name tag 11
        Blob optional tag 12
        Tags optional tag 13
        Context optional tag 15
        NoSize optional tag 16
        Port optional tag 300
        Flag optional tag 19
        Fixed optional tag 20
        Tree optional tag 21
    }
    route Prepared { node Pass { yes { now Sink } no { } } }
)";

// What a slot holds, with its copies' contents in place of where they lie.
std::string DescribeSlot(const POPULATE_FIELD_SLOT &slot)
{
    POPULATE_FIELD_SLOT head = slot;
    std::memset(&head.Value, 0, sizeof(head.Value));
    std::string out(reinterpret_cast<const char *>(&head), sizeof(head));
    if (slot.FieldId == 0) {
        return out;
    }
    if ((slot.FieldType & FIELD_TYPE_STRING) != 0) {
        const UNICODE_STRING &text = slot.Value.String;
        out += std::to_string(text.Length) + "/" + std::to_string(text.MaximumLength) + ":";
        out.append(reinterpret_cast<const char *>(text.Buffer), text.MaximumLength);
    } else if ((slot.FieldType & FIELD_TYPE_BUFFER) != 0) {
        out += std::to_string(slot.Value.Buffer.Size) + ":";
        out.append(reinterpret_cast<const char *>(slot.Value.Buffer.Data), slot.Value.Buffer.Size);
    } else {
        out.append(reinterpret_cast<const char *>(&slot.Value), sizeof(slot.Value));
    }
    return out;
}

// Once the bus keeps the layout's plan, the setters take a field's slot
// from the plan and completion looks only at the mandatory entries: every
// status, trace, report, slot, origin and encoded byte is what the walk of
// the layout gives, on both kinds of slot block.
TEST_F(PopulateEventTest, PlannedSettersMatchTheLayoutWalk)
{
    qv::testing::CompiledConfiguration configuration(kPreparedLayout);
    ASSERT_TRUE(configuration.Ok()) << configuration.Error();
    constexpr ULONG kPrepared = 0x00800001;
    const ULONG count = 7;
    const ULONG64 time = 0x1122334455667788ull;
    const ULONG64 zero = 0;
    const ULONG64 origin = 0x0000000500000009ull;
    const USHORT port = 443;
    const UCHAR flag = 0x81;
    const ULONG fixed = 0xCAFEF00Du;
    const UNICODE_STRING name = Text(u"prepared");
    const UNICODE_STRING empty{};
    const UCHAR blobBytes[] = {1, 2, 3, 4, 5};
    const SIZED_BUFFER blob{sizeof(blobBytes), const_cast<UCHAR *>(blobBytes)};
    FakeTags tags;
    ITagCollection *tagsField = &tags;
    WCHAR odd[2] = {u'o', u'd'};
    const UNICODE_STRING invalid{3, 4, odd};        // an odd length: no capture takes it
    const ULONG64 identity = 0x0102030405060708ull; // a raw scalar is read at its type's width

    enum class Set { Value, WithOrigin, Raw };
    struct Step {
        const char *Name;
        Set How;
        USHORT FieldId;
        const void *Value;
        ULONG RawSize;
    };
    // After the steps of fields 10 and 12 the event is completed in each
    // mode, and after the last in the reporting one.
    const Step steps[] = {
        {"mandatory without a value", Set::Value, 1, nullptr, 0},
        {"optional without a value", Set::Value, 12, nullptr, 0},
        {"varint", Set::Value, 10, &count, 0},
        {"set twice", Set::Value, 10, &count, 0},
        {"declared by no event", Set::Value, 79, &count, 0},
        {"outside the field table", Set::Value, 113, &count, 0},
        {"type without a size", Set::Value, 16, &count, 0},
        {"text no capture takes", Set::Value, 11, &invalid, 0},
        {"empty text", Set::Value, 11, &empty, 0},
        {"text set twice", Set::Value, 11, &name, 0},
        {"buffer with an origin", Set::WithOrigin, 12, &blob, 0},
        {"tags", Set::Value, 13, &tagsField, 0},
        {"two-byte tag", Set::WithOrigin, 17, &port, 0},
        {"one byte", Set::Value, 19, &flag, 0},
        {"fixed32", Set::Value, 20, &fixed, 0},
        {"zero-suppressed zero", Set::Value, 72, &zero, 0},
        {"raw value of a common field", Set::Raw, 2, &identity, sizeof(identity)},
        {"common field", Set::Value, 1, &time, 0},
    };

    struct Run {
        std::vector<NTSTATUS> Statuses;
        std::vector<std::string> Traces;
        std::vector<std::string> Slots;
        std::vector<ULONG64> Origins;
        std::string Encoded;
        NTSTATUS EncodeStatus = STATUS_SUCCESS;
        size_t Reports = 0;
        bool Planned = false; // the bus kept the plan before the event was made
    };
    enum class Block { Heap, Own };
    const auto runSteps = [&](ManifestBus &bus, Block block, Run *run) {
        run->Planned = bus.GetCodecPlans()->FindEncode(kPrepared) != nullptr;
        PopulateEvent *event = nullptr;
        if (block == Block::Own) {
            EventTypeDescriptor descriptor;
            descriptor.Reset();
            ASSERT_EQ(bus.GetEventFieldData(kPrepared, &descriptor), STATUS_SUCCESS);
            ASSERT_EQ(PopulateEvent::CreateWithStorage(nullptr, kPrepared, &bus, descriptor, 64, &event),
                      STATUS_SUCCESS);
        } else {
            event = static_cast<PopulateEvent *>(NewEvent());
            ASSERT_NE(event, nullptr);
            ASSERT_EQ(event->InitializeEvent(kPrepared, &bus), STATUS_SUCCESS);
        }
        PopulateEvent::ResetOnceReportsForTest();
        const size_t reportsBefore = m_Errors.Reports().size();
        const auto complete = [&](ULONG mode) {
            m_Trace.Clear();
            IEvent *view = nullptr;
            run->Statuses.push_back(event->CompleteEvent(&view, mode));
            run->Traces.push_back(m_Trace.Messages());
            if (view != nullptr) {
                view->Release();
            }
        };
        for (const Step &step : steps) {
            m_Trace.Clear();
            NTSTATUS status = STATUS_SUCCESS;
            switch (step.How) {
            case Set::Value:
                status = event->SetFieldData(step.FieldId, step.Value);
                break;
            case Set::WithOrigin:
                status = event->SetFieldDataWithOrigin(step.FieldId, &origin, step.Value);
                break;
            case Set::Raw:
                status = event->SetFieldDataRaw(step.FieldId, step.Value, step.RawSize);
                break;
            }
            run->Statuses.push_back(status);
            run->Traces.push_back(m_Trace.Messages());
            if (step.FieldId == 10 || step.FieldId == 12) {
                for (ULONG mode : {COMPLETE_EVENT_SILENT, COMPLETE_EVENT_ALLOW_MISSING, COMPLETE_EVENT_REPORT}) {
                    complete(mode);
                }
            }
        }
        complete(COMPLETE_EVENT_REPORT);
        for (USHORT i = 0; i < event->GetCapacity(); ++i) {
            run->Slots.push_back(DescribeSlot(event->GetSlots()[i]));
        }
        for (USHORT field : {1, 2, 10, 11, 12, 17, 72}) {
            ULONG64 held = 0;
            run->Statuses.push_back(event->GetFieldOrigin(field, &held));
            run->Origins.push_back(held);
        }
        UCHAR bytes[256];
        ULONG length = 0;
        run->EncodeStatus = SerializeEvent(&bus, event, bytes, sizeof(bytes), 0, &length);
        run->Encoded.assign(reinterpret_cast<const char *>(bytes), NT_SUCCESS(run->EncodeStatus) ? length : 0);
        run->Reports = m_Errors.Reports().size() - reportsBefore;
        static_cast<IPopulateEvent *>(event)->Release();
    };

    for (Block block : {Block::Heap, Block::Own}) {
        SCOPED_TRACE(block == Block::Own ? "slots in the event's block" : "slots in a block of their own");
        Run walked;
        {
            ManifestBus bus(configuration.Manifest());
            runSteps(bus, block, &walked);
            ASSERT_FALSE(walked.Planned);
        }
        Run planned;
        ManifestBus bus(configuration.Manifest());
        {
            // The first event encoded leaves its plan with the bus.
            Run first;
            runSteps(bus, block, &first);
            const EncodePlan *plan = bus.GetCodecPlans()->FindEncode(kPrepared);
            ASSERT_NE(plan, nullptr);
            ASSERT_NE(plan->Prepared, nullptr) << "the layout's plan is not direct";
        }
        runSteps(bus, block, &planned);
        ASSERT_TRUE(planned.Planned);
        ASSERT_EQ(walked.Statuses.size(), planned.Statuses.size());
        for (size_t i = 0; i < walked.Statuses.size(); ++i) {
            EXPECT_EQ(planned.Statuses[i], walked.Statuses[i]) << "status " << i;
            if (i < walked.Traces.size()) {
                EXPECT_EQ(planned.Traces[i], walked.Traces[i]) << "trace " << i;
            }
        }
        ASSERT_EQ(walked.Slots.size(), planned.Slots.size());
        for (size_t i = 0; i < walked.Slots.size(); ++i) {
            EXPECT_EQ(planned.Slots[i], walked.Slots[i]) << "slot " << i;
        }
        EXPECT_EQ(planned.Origins, walked.Origins);
        EXPECT_EQ(walked.EncodeStatus, STATUS_SUCCESS);
        EXPECT_EQ(planned.EncodeStatus, walked.EncodeStatus);
        EXPECT_EQ(planned.Encoded, walked.Encoded);
        EXPECT_EQ(planned.Reports, walked.Reports);
        // The steps meet each kind of outcome, so the comparison covers them.
        for (NTSTATUS status : {STATUS_SUCCESS, STATUS_INVALID_PARAMETER, STATUS_FIELD_ALREADY_SET, STATUS_NOT_FOUND,
                                STATUS_BAD_FIELD_TYPE}) {
            EXPECT_NE(std::find(walked.Statuses.begin(), walked.Statuses.end(), status), walked.Statuses.end())
                << std::hex << static_cast<ULONG>(status);
        }
    }
    EXPECT_EQ(m_Pool.Objects(QV_TAG_EVENT_SLOTS), 0);
}

// The storage a thrower sizes an event's block by is the same whether the
// field types come from the kept plan or from the bus's field data, for
// fields the layout lists, fields only the field table has, ids outside it
// and values that are not there.
TEST_F(PopulateEventTest, StorageByThePlanIsTheFieldDatas)
{
    qv::testing::CompiledConfiguration configuration(kPreparedLayout);
    ASSERT_TRUE(configuration.Ok()) << configuration.Error();
    constexpr ULONG kPrepared = 0x00800001;
    ManifestBus bus(configuration.Manifest());
    ASSERT_EQ(PopulateEvent::KeptPlan(&bus, kPrepared), nullptr);
    {
        IPopulateEvent *event = NewEvent();
        ASSERT_EQ(event->InitializeEvent(kPrepared, &bus), STATUS_SUCCESS);
        UCHAR bytes[64];
        ULONG length = 0;
        (void)SerializeEvent(&bus, PopulateEvent::FromPopulate(event), bytes, sizeof(bytes), 0, &length);
        event->Release();
    }
    const EncodePlan *plan = PopulateEvent::KeptPlan(&bus, kPrepared);
    ASSERT_NE(plan, nullptr);
    ASSERT_NE(plan->Prepared, nullptr);

    const ULONG count = 7;
    const UNICODE_STRING name = Text(u"seven");
    const UCHAR blobBytes[13] = {};
    const SIZED_BUFFER blob{sizeof(blobBytes), const_cast<UCHAR *>(blobBytes)};
    struct Case {
        const char *Name;
        USHORT FieldId;
        const void *Value;
        ULONG64 Storage;
    };
    const Case cases[] = {
        {"scalar", 10, &count, 0},
        {"text and its terminator, rounded", 11, &name, 16},
        {"buffer, rounded", 12, &blob, 16},
        {"no value", 11, nullptr, 0},
        {"type without a size", 16, &count, 0},
        {"in no layout", 79, &count, 0},
        {"outside the field table", 113, &count, 0},
        {"id 0", 0, &count, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        m_Trace.Clear();
        EXPECT_EQ(PopulateEvent::StorageForValue(&bus, c.FieldId, c.Value), c.Storage);
        const std::string byFieldData = m_Trace.Messages();
        m_Trace.Clear();
        EXPECT_EQ(PopulateEvent::StorageForValue(plan, &bus, c.FieldId, c.Value), c.Storage);
        EXPECT_EQ(PopulateEvent::StorageForValue(nullptr, &bus, c.FieldId, c.Value), c.Storage);
        const std::string twice = byFieldData + byFieldData;
        EXPECT_EQ(m_Trace.Messages(), twice);
    }
}

TEST_F(PopulateEventTest, FactoryGivesTheObjectView)
{
    IObject *object = nullptr;
    ASSERT_EQ(CreatePopulateEvent(nullptr, &object), STATUS_SUCCESS);
    EXPECT_EQ(object->GetRefCount(), 1u);
    EXPECT_EQ(object->GetContext(), nullptr);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_OBJECT), 2);
    object->Release();
    EXPECT_EQ(m_Pool.Objects(QV_TAG_OBJECT), 1);
}

} // namespace
