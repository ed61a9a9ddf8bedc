// Event classes, type descriptors, manifest queries, the event field list,
// lineage and the error manager pointer.

#include "core/event.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/event_test_manifest.h"
#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace event_test;
using qv::testing::ManifestBus;
using qv::testing::PoolCounters;
using qv::testing::TraceCapture;

TEST(EventClassTest, ComputedFromTheEventId)
{
    struct Case {
        ULONG EventId;
        ULONG Class;
    } cases[] = {
        {0x00010000, 0},    // bit 16 set, bits 17-24 zero
        {0x00800000, 1},    // bit 16 clear: bits 23-27
        {0x00030000, 1},    // bit 16 set, bit 17
        {0x01FF0000, 0xFF}, // bits 17-24 all set
        {0x0F800000, 0x1F}, // bits 23-27 all set
        {0x10000000, 0},    // bit 28 lies outside both forms
        {0x0000FFFF, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(GetEventClass(c.EventId), c.Class) << std::hex << c.EventId;
    }
}

class DescriptorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_Manifest.Ok()) << m_Manifest.Error(); }
    EventTypeDescriptor Descriptor(ULONG eventId)
    {
        EventTypeDescriptor descriptor;
        EXPECT_EQ(ManifestGetEventFieldData(m_Manifest.Manifest(), eventId, &descriptor), STATUS_SUCCESS);
        return descriptor;
    }
    TestManifest m_Manifest;
};

TEST_F(DescriptorTest, CommonFieldsFollowTheOwnOnes)
{
    const EventTypeDescriptor descriptor = Descriptor(kEvent);
    EXPECT_EQ(descriptor.GetEventId(), kEvent);
    EXPECT_EQ(descriptor.GetFlags(), EVENT_FLAG_ATTRIBUTE);
    EXPECT_EQ(descriptor.GetCommonFieldCount(), 3);
    ASSERT_EQ(descriptor.GetFieldCount(), 11);

    FieldDescriptor field{};
    ASSERT_EQ(descriptor.GetFieldDescriptorAt(7, &field), STATUS_SUCCESS);
    EXPECT_EQ(field.FieldId, kPort);
    // Index = own count gives the first common field.
    ASSERT_EQ(descriptor.GetFieldDescriptorAt(8, &field), STATUS_SUCCESS);
    EXPECT_EQ(field.FieldId, kTime);
    EXPECT_EQ(field.WireTag, 1);
    ASSERT_EQ(descriptor.GetFieldDescriptorAt(10, &field), STATUS_SUCCESS);
    EXPECT_EQ(field.FieldId, kZero);
    EXPECT_EQ(field.Flags, EVENT_FIELD_OPTIONAL);
    // Index = own + common is past the end.
    EXPECT_EQ(descriptor.GetFieldDescriptorAt(11, &field), STATUS_INVALID_PARAMETER);

    ASSERT_EQ(descriptor.FindFieldDescriptor(kIdentity, &field), STATUS_SUCCESS);
    EXPECT_EQ(field.WireTag, 2);
    EXPECT_EQ(field.Requirement, 0u);
    EXPECT_EQ(descriptor.FindFieldDescriptor(kUnknown, &field), STATUS_NOT_FOUND);
    EXPECT_TRUE(descriptor.IsFieldOptional(kPort));
    EXPECT_FALSE(descriptor.IsFieldOptional(kCount));
    EXPECT_FALSE(descriptor.IsFieldOptional(kUnknown));
}

TEST_F(DescriptorTest, ClassZeroAndTheFlagTakeNoCommonFields)
{
    for (ULONG eventId : {ULONG{kClassZero}, ULONG{kNoCommon}}) {
        const EventTypeDescriptor descriptor = Descriptor(eventId);
        EXPECT_EQ(descriptor.GetCommonFieldCount(), 0) << std::hex << eventId;
        EXPECT_EQ(descriptor.CommonFields, nullptr);
        EXPECT_EQ(descriptor.GetFieldCount(), 1);
        FieldDescriptor field{};
        EXPECT_EQ(descriptor.FindFieldDescriptor(kTime, &field), STATUS_NOT_FOUND);
        EXPECT_EQ(descriptor.GetFieldDescriptorAt(1, &field), STATUS_INVALID_PARAMETER);
    }
}

TEST_F(DescriptorTest, WideEntriesCarryTheirRequirement)
{
    const EventTypeDescriptor descriptor = Descriptor(kWide);
    FieldDescriptor field{};
    ASSERT_EQ(descriptor.GetFieldDescriptorAt(0, &field), STATUS_SUCCESS);
    EXPECT_EQ(field.FieldId, kRequired);
    EXPECT_EQ(field.Requirement, kRequirement);
    ASSERT_EQ(descriptor.GetFieldDescriptorAt(1, &field), STATUS_SUCCESS);
    EXPECT_EQ(field.FieldId, kContext);
    EXPECT_EQ(field.Requirement, 0u);
    ASSERT_EQ(descriptor.FindFieldDescriptor(kRequired, &field), STATUS_SUCCESS);
    EXPECT_EQ(field.Requirement, kRequirement);
    // The common fields of a wide event keep the 6-byte form.
    ASSERT_EQ(descriptor.GetFieldDescriptorAt(2, &field), STATUS_SUCCESS);
    EXPECT_EQ(field.FieldId, kTime);
}

TEST_F(DescriptorTest, IndexPastTheIndexTableIsRefused)
{
    // A manifest whose wide entry names index 7 of a table of 2.
    const EVENT_FIELD_ENTRY_WIDE wide[] = {{kRequired, 18, 0, 7}};
    const MANIFEST_EVENT_ENTRY entry{kWide, 0, EVENT_FLAG_WIDE_FIELD_ENTRIES | EVENT_FLAG_NO_COMMON_FIELDS, 1, wide};
    EventTypeDescriptor descriptor;
    BuildEventTypeDescriptor(&descriptor, &entry, m_Manifest.Manifest());
    FieldDescriptor field{};
    EXPECT_EQ(descriptor.GetFieldDescriptorAt(0, &field), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(descriptor.FindFieldDescriptor(kRequired, &field), STATUS_INVALID_PARAMETER);
}

TEST_F(DescriptorTest, ResetEmptiesEverything)
{
    EventTypeDescriptor descriptor = Descriptor(kEvent);
    descriptor.Reset();
    EXPECT_EQ(descriptor.GetEventId(), 0u);
    EXPECT_EQ(descriptor.GetFlags(), 0);
    EXPECT_EQ(descriptor.GetFieldCount(), 0);
    EXPECT_EQ(descriptor.OwnFields, nullptr);
    EXPECT_EQ(descriptor.CommonFields, nullptr);
    EXPECT_EQ(descriptor.IndexTable, nullptr);
}

TEST(ManifestQueryTest, EventsByIdAndPosition)
{
    TestManifest manifest;
    ASSERT_TRUE(manifest.Ok()) << manifest.Error();
    const EventInfoManifest *m = manifest.Manifest();
    for (ULONG id : {ULONG{kClassZero}, ULONG{kEvent}, ULONG{kNoCommon}, ULONG{kWide}, ULONG{kEmpty}}) {
        const MANIFEST_EVENT_ENTRY *entry = ManifestFindEvent(m, id);
        ASSERT_NE(entry, nullptr) << std::hex << id;
        EXPECT_EQ(entry->EventId, id);
    }
    for (ULONG id : {0u, 0x00010001u, 0x00800000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(ManifestFindEvent(m, id), nullptr) << std::hex << id;
    }
    EXPECT_EQ(ManifestFindEvent(nullptr, kEvent), nullptr);

    EXPECT_EQ(ManifestEventCount(m), 5);
    EventTypeDescriptor descriptor;
    ASSERT_EQ(ManifestGetEventFieldDataByIndex(m, 4, &descriptor), STATUS_SUCCESS);
    EXPECT_EQ(descriptor.GetEventId(), kEmpty);
    EXPECT_EQ(ManifestGetEventFieldDataByIndex(m, 5, &descriptor), STATUS_EVENT_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(ManifestGetEventFieldData(m, 0x00800000, &descriptor), STATUS_NOT_FOUND);

    UCHAR attribute = 0;
    UCHAR flag = 0;
    ASSERT_EQ(ManifestGetEventAttributes(m, kEvent, &attribute, &flag), STATUS_SUCCESS);
    EXPECT_EQ(attribute, 7);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(ManifestGetEventAttributes(m, kWide, &attribute, &flag), STATUS_SUCCESS);
    EXPECT_EQ(flag, 0); // only bit 0 of the flags byte
    EXPECT_EQ(ManifestGetEventAttributes(m, 0x00800000, &attribute, &flag), STATUS_NOT_FOUND);
}

TEST(ManifestQueryTest, FieldEntriesOutOfRangeAreTraced)
{
    TestManifest manifest;
    ASSERT_TRUE(manifest.Ok()) << manifest.Error();
    TraceCapture trace;
    const MANIFEST_FIELD_ENTRY *entry = ManifestFieldEntry(manifest.Manifest(), kName);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Type, FIELD_TYPE_STRING);
    EXPECT_NE(ManifestFieldEntry(manifest.Manifest(), kFieldTableSize - 1), nullptr);
    EXPECT_FALSE(trace.Contains("Bad field ID"));

    EXPECT_EQ(ManifestFieldEntry(manifest.Manifest(), 0), nullptr);
    EXPECT_TRUE(trace.Contains("Bad field ID in GetFieldData: 0"));
    EXPECT_EQ(ManifestFieldEntry(manifest.Manifest(), kFieldTableSize), nullptr);
    EXPECT_TRUE(trace.Contains("Bad field ID in GetFieldData: 80"));
}

// ---- EventFieldList ----------------------------------------------------------

class EventFieldListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Manifest.Ok()) << m_Manifest.Error();
        m_Event = new (QvNonPaged, QV_TAG_OBJECT) EventFieldList(nullptr, kEvent);
        ASSERT_NE(m_Event, nullptr);
    }
    void TearDown() override
    {
        if (m_Event != nullptr) {
            static_cast<IObject *>(m_Event)->Release();
        }
        EXPECT_EQ(m_Pool.Objects(QV_TAG_EVENT_FIELD), 0);
        EXPECT_EQ(m_Pool.Objects(QV_TAG_LINEAGE_STATE), 0);
    }
    NTSTATUS Set(USHORT field, const void *value) { return m_Event->SetFieldDataInFieldList(&m_Bus, field, value); }
    const UNICODE_STRING *String(USHORT field)
    {
        return static_cast<const UNICODE_STRING *>(m_Event->GetFieldData(field));
    }

    PoolCounters m_Pool;
    TestManifest m_Manifest;
    ManifestBus m_Bus{m_Manifest.Manifest()};
    TraceCapture m_Trace;
    EventFieldList *m_Event = nullptr;
};

TEST_F(EventFieldListTest, HeaderIsTheEventId)
{
    const void *header = m_Event->GetFieldData(FIELD_ID_EVENT_HEADER);
    ASSERT_NE(header, nullptr);
    ULONG id;
    std::memcpy(&id, header, sizeof(id));
    EXPECT_EQ(id, m_Event->GetEventId());
    EXPECT_EQ(id, kEvent);
    EXPECT_EQ(m_Event->GetFieldData(kCount), nullptr);
    EXPECT_EQ(m_Event->GetEventKind(), 0);
    EXPECT_EQ(m_Event->Marshal(), STATUS_SUCCESS);
}

TEST_F(EventFieldListTest, FieldIsSetOnce)
{
    const ULONG first = 5;
    const ULONG second = 6;
    ASSERT_EQ(Set(kCount, &first), STATUS_SUCCESS);
    EXPECT_EQ(Set(kCount, &second), STATUS_FIELD_ALREADY_SET);
    EXPECT_TRUE(m_Trace.Contains("Field already set: 10"));
    EXPECT_TRUE(m_Trace.Contains("SetFieldDataInFieldList failed: "));
    EXPECT_EQ(*static_cast<const ULONG *>(m_Event->GetFieldData(kCount)), first);
}

TEST_F(EventFieldListTest, StringLimits)
{
    static std::u16string long_text(0x7FFF, u'x');
    struct Case {
        USHORT Field;
        USHORT Length;
        NTSTATUS Status;
        const char *Trace;
    } cases[] = {
        {kName, 0, STATUS_SUCCESS, nullptr},
        {kName, 3, STATUS_INVALID_PARAMETER, "Bad string length: 3"},
        {kName, 0xFFFE, STATUS_INVALID_PARAMETER, "String too long to add NULL: 65534"},
        {kName, 0xFFFC, STATUS_SUCCESS, nullptr},
    };
    for (const Case &c : cases) {
        EventFieldList *event = new (QvNonPaged, QV_TAG_OBJECT) EventFieldList(nullptr, kEvent);
        const UNICODE_STRING text{c.Length, c.Length, long_text.data()};
        EXPECT_EQ(event->SetFieldDataInFieldList(&m_Bus, c.Field, &text), c.Status) << c.Length;
        const auto *stored = static_cast<const UNICODE_STRING *>(event->GetFieldData(c.Field));
        if (c.Status == STATUS_SUCCESS) {
            ASSERT_NE(stored, nullptr);
            EXPECT_EQ(stored->Length, c.Length);
            EXPECT_EQ(stored->MaximumLength, c.Length + 2);
            EXPECT_EQ(stored->Buffer[c.Length / 2], u'\0');
            EXPECT_NE(stored->Buffer, text.Buffer);
            EXPECT_EQ(std::memcmp(stored->Buffer, text.Buffer, c.Length), 0);
        } else {
            EXPECT_EQ(stored, nullptr);
            EXPECT_TRUE(m_Trace.Contains(c.Trace)) << c.Trace;
        }
        static_cast<IObject *>(event)->Release();
    }
}

TEST_F(EventFieldListTest, RawFormsBuildTheValueOfTheType)
{
    static std::u16string text(0x8000, u'y');
    EXPECT_EQ(m_Event->SetFieldDataInFieldListRaw(&m_Bus, kName, text.data(), 0x10000), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("Buffer too large: 65536"));
    EXPECT_TRUE(m_Trace.Contains("SetFieldDataInFieldListRaw failed: "));
    EXPECT_EQ(m_Event->GetFieldData(kName), nullptr);

    ASSERT_EQ(m_Event->SetFieldDataInFieldListRaw(&m_Bus, kName, u"abc", 6), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(String(kName)->Buffer), u"abc");

    const UCHAR bytes[] = {1, 2, 3};
    ASSERT_EQ(m_Event->SetFieldDataInFieldListRaw(&m_Bus, kBlob, bytes, sizeof(bytes)), STATUS_SUCCESS);
    const auto *blob = static_cast<const SIZED_BUFFER *>(m_Event->GetFieldData(kBlob));
    ASSERT_EQ(blob->Size, 3u);
    EXPECT_NE(blob->Data, bytes);
    EXPECT_EQ(std::memcmp(blob->Data, bytes, 3), 0);

    const USHORT port = 443;
    ASSERT_EQ(m_Event->SetFieldDataInFieldListRaw(&m_Bus, kPort, &port, sizeof(port)), STATUS_SUCCESS);
    EXPECT_EQ(*static_cast<const USHORT *>(m_Event->GetFieldData(kPort)), 443);

    EXPECT_EQ(m_Event->SetFieldDataInFieldListRaw(&m_Bus, 0, &port, sizeof(port)), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("Couldn't get field data."));
}

TEST_F(EventFieldListTest, CollectionFields)
{
    FakeTags tags;
    ITagCollection *none = nullptr;
    ITagCollection *held = &tags;
    FakeCollection collection(0x42);
    IContextCollection *context = &collection;

    ASSERT_EQ(Set(kTags, &none), STATUS_SUCCESS);
    const void *stored = m_Event->GetFieldData(kTags);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(*static_cast<ITagCollection *const *>(stored), nullptr);

    EXPECT_EQ(Set(kBadTags, &held), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Unexpected collection field type: 2051"));
    EXPECT_EQ(tags.GetRefCount(), 1u);

    ASSERT_EQ(Set(kContext, &context), STATUS_SUCCESS);
    EXPECT_EQ(collection.GetRefCount(), 2u);
    EXPECT_EQ(*static_cast<IContextCollection *const *>(m_Event->GetFieldData(kContext)), context);

    EventFieldList *other = new (QvNonPaged, QV_TAG_OBJECT) EventFieldList(nullptr, kEvent);
    ASSERT_EQ(other->SetFieldDataInFieldList(&m_Bus, kTags, &held), STATUS_SUCCESS);
    EXPECT_EQ(tags.GetRefCount(), 2u);
    static_cast<IObject *>(other)->Release();
    EXPECT_EQ(tags.GetRefCount(), 1u);

    static_cast<IObject *>(m_Event)->Release();
    m_Event = nullptr;
    EXPECT_EQ(collection.GetRefCount(), 1u);
}

TEST_F(EventFieldListTest, FieldsTheManifestCannotStore)
{
    const ULONG value = 1;
    struct Case {
        USHORT Field;
        const void *Value;
        NTSTATUS Status;
        const char *Trace;
    } cases[] = {
        {0, &value, STATUS_UNSUCCESSFUL, "Couldn't get field data."},
        {kFieldTableSize, &value, STATUS_UNSUCCESSFUL, "Bad field ID in GetFieldData: 80"},
        {kNoSize, &value, STATUS_BAD_FIELD_TYPE, "Invalid field data length 0 for type 16:6"},
        // Every kind reads through the value pointer.
        {kCount, nullptr, STATUS_INVALID_PARAMETER, "No value for field 10"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Set(c.Field, c.Value), c.Status) << c.Field;
        EXPECT_TRUE(m_Trace.Contains(c.Trace)) << c.Trace;
        EXPECT_EQ(m_Event->GetFieldData(c.Field), nullptr);
    }
}

TEST_F(EventFieldListTest, EnhanceStopsAtTheFirstFailingPair)
{
    const ULONG count = 9;
    const USHORT port = 80;
    const NTSTATUS status = m_Event->EnhanceFieldData(&m_Bus, kCount, &count, ULONG{kNoSize}, &count,
                                                      ULONG{kPort}, &port, ULONG{0});
    EXPECT_EQ(status, STATUS_BAD_FIELD_TYPE);
    EXPECT_TRUE(m_Trace.Contains("EnhanceFieldData failed: "));
    EXPECT_NE(m_Event->GetFieldData(kCount), nullptr);
    EXPECT_EQ(m_Event->GetFieldData(kPort), nullptr);

    // The pairs' ids are cut to 16 bits.
    const ULONG64 identity = 77;
    EXPECT_EQ(m_Event->EnhanceFieldData(&m_Bus, kPort, &port, ULONG{0x10000 | kIdentity}, &identity, ULONG{0}),
              STATUS_SUCCESS);
    EXPECT_NE(m_Event->GetFieldData(kIdentity), nullptr);

    // A failing first field fails at once.
    EXPECT_EQ(m_Event->EnhanceFieldData(&m_Bus, kCount, &count, ULONG{kZero}, &identity, ULONG{0}),
              STATUS_FIELD_ALREADY_SET);
    EXPECT_EQ(m_Event->GetFieldData(kZero), nullptr);
}

TEST_F(EventFieldListTest, InterfacesOfTheList)
{
    for (ULONG id : {IID_IObject, IID_IEvent, IID_IEnhanceEvent, IID_IEventLineage}) {
        void *view = nullptr;
        ASSERT_EQ(m_Event->QueryInterface(id, &view), STATUS_SUCCESS) << id;
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(m_Event->GetRefCount(), 2u);
        static_cast<IObject *>(m_Event)->Release();
    }
    void *view = &view;
    EXPECT_EQ(m_Event->QueryInterface(IID_IEventFieldOrigin, &view), STATUS_NOINTERFACE);
    EXPECT_EQ(view, nullptr);
}

// ---- Lineage -----------------------------------------------------------------

TEST(LineageTest, EventsOfOneLineageShareItsSequence)
{
    PoolCounters pool;
    auto *first = new (QvNonPaged, QV_TAG_OBJECT) EventFieldList(nullptr, kEvent);
    auto *second = new (QvNonPaged, QV_TAG_OBJECT) EventFieldList(nullptr, kEvent);
    IEventLineage *a = first;
    IEventLineage *b = second;

    // Without a lineage there is no sequence to draw from.
    EXPECT_EQ(a->NextSequence(3), 0u);

    LineageState *slot = nullptr;
    ASSERT_EQ(a->AttachLineage(&slot), STATUS_SUCCESS);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->TagIndex, QV_TAG_LINEAGE_STATE);
    EXPECT_EQ(slot->RefCount.load(), 2u); // the slot's and the event's
    EXPECT_EQ(pool.Objects(QV_TAG_LINEAGE_STATE), 1);
    ASSERT_EQ(b->AttachLineage(&slot), STATUS_SUCCESS);
    EXPECT_EQ(slot->RefCount.load(), 3u);

    EXPECT_EQ(a->NextSequence(5), 1u);
    EXPECT_EQ(b->NextSequence(6), 2u);
    EXPECT_EQ(a->NextSequence(7), 3u);
    EXPECT_EQ(a->GetSequence(), 3u);
    EXPECT_EQ(a->GetSequenceKind(), 7u);
    EXPECT_EQ(b->GetSequence(), 2u);
    EXPECT_EQ(b->GetSequenceKind(), 6u);

    // A new lineage gets a later id and takes the event off the old one.
    LineageState *other = nullptr;
    ASSERT_EQ(b->AttachLineage(&other), STATUS_SUCCESS);
    EXPECT_GT(other->LineageId, slot->LineageId);
    EXPECT_EQ(slot->RefCount.load(), 2u);

    // GetLineage swaps the caller's reference for the event's state.
    LineageState *read = nullptr;
    a->GetLineage(&read);
    EXPECT_EQ(read, slot);
    EXPECT_EQ(slot->RefCount.load(), 3u);
    a->GetLineage(&read); // the same state: nothing changes
    EXPECT_EQ(slot->RefCount.load(), 3u);
    b->GetLineage(&read);
    EXPECT_EQ(read, other);
    EXPECT_EQ(slot->RefCount.load(), 2u);
    ReleaseLineage(read);

    static_cast<IObject *>(first)->Release();
    static_cast<IObject *>(second)->Release();
    EXPECT_EQ(slot->RefCount.load(), 1u);
    ReleaseLineage(slot);
    ReleaseLineage(other);
    EXPECT_EQ(pool.Objects(QV_TAG_LINEAGE_STATE), 0);
}

TEST(LineageTest, SequenceNumbersAreUniqueAcrossThreads)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    LineageState *slot = nullptr;
    std::vector<EventFieldList *> events;
    for (int i = 0; i < kThreads; ++i) {
        events.push_back(new (QvNonPaged, QV_TAG_OBJECT) EventFieldList(nullptr, kEvent));
        ASSERT_EQ(static_cast<IEventLineage *>(events.back())->AttachLineage(&slot), STATUS_SUCCESS);
    }
    std::vector<std::vector<ULONG>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < kPerThread; ++n) {
                drawn[i].push_back(static_cast<IEventLineage *>(events[i])->NextSequence(1));
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    std::vector<bool> seen(kThreads * kPerThread + 1, false);
    for (const auto &numbers : drawn) {
        for (ULONG number : numbers) {
            ASSERT_GE(number, 1u);
            ASSERT_LE(number, ULONG{kThreads * kPerThread});
            EXPECT_FALSE(seen[number]) << number;
            seen[number] = true;
        }
    }
    for (EventFieldList *event : events) {
        static_cast<IObject *>(event)->Release();
    }
    ReleaseLineage(slot);
}

TEST(LineageTest, FlagsParentAndExtraFlags)
{
    auto *event = new (QvNonPaged, QV_TAG_OBJECT) EventFieldList(nullptr, kEvent);
    IEventLineage *lineage = event;
    lineage->AddFlags(1);
    lineage->AddFlags(4);
    lineage->AddExtraFlags(0x100);
    EXPECT_EQ(lineage->GetFlags(), 5u);
    EXPECT_EQ(lineage->GetExtraFlags(), 0x100u);
    int parent = 0;
    lineage->SetParent(&parent);
    EXPECT_EQ(lineage->GetParent(), &parent);
    static_cast<IObject *>(event)->Release();
}

// ---- Error manager pointer ---------------------------------------------------

TEST(ErrorManagerPointerTest, OnlyInterface12000WhileInstalled)
{
    TraceCapture trace;
    IErrorManager *previous = SetErrorManagerInstance(nullptr);
    EXPECT_EQ(GetErrorManager(IID_IErrorManager), nullptr);
    EXPECT_TRUE(trace.Contains("GetErrorManager is not initialized yet."));
    trace.Clear();
    {
        qv::testing::RecordingErrorManager manager;
        EXPECT_EQ(GetErrorManager(IID_IErrorManager), &manager);
        EXPECT_EQ(GetErrorManager(IID_IObject), nullptr);
        EXPECT_EQ(manager.GetRefCount(), 1u); // no reference is added
    }
    EXPECT_FALSE(trace.Contains("GetErrorManager"));
    EXPECT_EQ(GetErrorManager(IID_IErrorManager), nullptr);
    SetErrorManagerInstance(previous);
}

} // namespace
