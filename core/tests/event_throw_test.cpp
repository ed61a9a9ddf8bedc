// One-call event throwing against the sensor's own component manager, and the
// encoded text of string lists.

#include "core/event_throw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/populate_event.h"
#include "core/testing/recording_bus.h"
#include "core/tests/event_test_manifest.h"
#include "runtime/base/pool.h"
#include "runtime/text/strings.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace event_test;
using qv::testing::PoolCounters;
using qv::testing::ProgramContext;
using qv::testing::RecordingBus;
using qv::testing::RecordingErrorManager;
using qv::testing::TraceCapture;

// Tags whose blocks an event and its fields own.
constexpr ULONG kEventTags[] = {QV_TAG_OBJECT, QV_TAG_EVENT_SLOTS, QV_TAG_STRING, QV_TAG_SIZED_DATA,
                                QV_TAG_LINEAGE_STATE};

// Values for every field kind of kEvent.
struct FieldValues {
    ULONG Count = 7;
    std::u16string NameText = u"name|x";
    UNICODE_STRING Name = Text(u"name|x");
    UCHAR BlobBytes[3] = {1, 2, 3};
    SIZED_BUFFER Blob{3, BlobBytes};
    FakeTags TagObject;
    ITagCollection *Tags = &TagObject;
    FakeCollection CollectionObject{0x42, kRequirement};
    IContextCollection *Collection = &CollectionObject;
    FakeCollection Unfulfilling{0x43};
    IContextCollection *Other = &Unfulfilling;
    USHORT Port = 443;
    ULONG64 Time = 0x0102030405060708ull;
    ULONG64 Identity = 0x1122334455667788ull;
};

class EventThrowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Manifest.Ok()) << m_Manifest.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        PopulateEvent::ResetOnceReportsForTest();
        for (ULONG tag : kEventTags) {
            m_Baseline.push_back(m_Pool.Objects(tag));
        }
    }
    void TearDown() override
    {
        m_Bus.ReleaseThrown();
        for (size_t i = 0; i < std::size(kEventTags); ++i) {
            EXPECT_EQ(m_Pool.Objects(kEventTags[i]), m_Baseline[i]) << "tag " << kEventTags[i];
        }
        EXPECT_EQ(m_Values.TagObject.GetRefCount(), 1u);
        EXPECT_EQ(m_Values.CollectionObject.GetRefCount(), 1u);
        EXPECT_EQ(m_Values.Unfulfilling.GetRefCount(), 1u);
    }

    // Every field kind the call accepts; the optional Zero without a value.
    NTSTATUS ThrowAllKinds(LONG mode)
    {
        FieldValues &v = m_Values;
        return FastPopulateAndThrowEvent(mode, kEvent, &m_Bus, ULONG{kCount}, &v.Count, ULONG{kName}, &v.Name,
                                         ULONG{kBlob}, &v.Blob, ULONG{kTags}, &v.Tags, ULONG{kContext},
                                         &v.Collection, ULONG{kPort}, &v.Port, ULONG{kTime}, &v.Time,
                                         ULONG{kIdentity}, &v.Identity, ULONG{kZero}, nullptr, ULONG{0});
    }

    PoolCounters m_Pool;
    std::vector<LONG64> m_Baseline;
    FieldValues m_Values;
    TestManifest m_Manifest;
    ProgramContext m_Program{{CLID_PopulateEvent}};
    RecordingBus m_Bus{m_Manifest.Manifest()};
    RecordingErrorManager m_Errors;
    TraceCapture m_Trace;
};

template <typename T>
T Read(IEvent *event, USHORT field)
{
    T value;
    std::memcpy(&value, event->GetFieldData(field), sizeof(value));
    return value;
}

// ---- Modes -------------------------------------------------------------------

struct ModeCase {
    const char *Name;
    LONG Mode;
    RecordingBus::Kind How;
};
void PrintTo(const ModeCase &c, std::ostream *out) { *out << c.Name; }

class EventThrowModeTest : public EventThrowTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(EventThrowModeTest, BuildsEveryFieldKindAndHandsTheOnlyReferenceToTheBus)
{
    const ModeCase &c = GetParam();
    ASSERT_EQ(ThrowAllKinds(c.Mode), STATUS_SUCCESS);
    ASSERT_EQ(m_Bus.Throws().size(), 1u);
    const RecordingBus::Throw &thrown = m_Bus.Throws()[0];
    EXPECT_EQ(thrown.How, c.How);
    IEvent *event = thrown.Event;
    // Created in the bus's context; the creation reference is gone.
    EXPECT_EQ(event->GetContext(), m_Program.Context());
    EXPECT_EQ(event->GetRefCount(), 1u);
    EXPECT_EQ(event->GetEventId(), kEvent);

    FieldValues &v = m_Values;
    EXPECT_EQ(Read<ULONG>(event, kCount), v.Count);
    const auto *name = static_cast<const UNICODE_STRING *>(event->GetFieldData(kName));
    ASSERT_NE(name, nullptr);
    EXPECT_NE(name->Buffer, v.Name.Buffer); // an owned copy
    EXPECT_EQ(std::u16string(name->Buffer, name->Length / 2), v.NameText);
    const auto *blob = static_cast<const SIZED_BUFFER *>(event->GetFieldData(kBlob));
    ASSERT_NE(blob, nullptr);
    ASSERT_EQ(blob->Size, 3u);
    EXPECT_EQ(std::memcmp(blob->Data, v.BlobBytes, 3), 0);
    EXPECT_EQ(Read<ITagCollection *>(event, kTags), v.Tags);
    EXPECT_EQ(Read<IContextCollection *>(event, kContext), v.Collection);
    EXPECT_EQ(v.TagObject.GetRefCount(), 2u);
    EXPECT_EQ(v.CollectionObject.GetRefCount(), 2u);
    EXPECT_EQ(Read<USHORT>(event, kPort), v.Port);
    EXPECT_EQ(Read<ULONG64>(event, kTime), v.Time);
    EXPECT_EQ(Read<ULONG64>(event, kIdentity), v.Identity);
    EXPECT_EQ(event->GetFieldData(kZero), nullptr);
    EXPECT_FALSE(m_Trace.Contains("failed"));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EventThrowModeTest,
    ::testing::Values(ModeCase{"Queued", THROW_EVENT_QUEUED, RecordingBus::Kind::Queued},
                      ModeCase{"Now", THROW_EVENT_NOW, RecordingBus::Kind::Now},
                      ModeCase{"Two", 2, RecordingBus::Kind::Queued},
                      ModeCase{"Negative", -1, RecordingBus::Kind::Queued}),
    [](const ::testing::TestParamInfo<ModeCase> &param) { return std::string(param.param.Name); });

// The event, its slots and the copies of its string and buffer are one
// block: while the bus holds it, only one object more is allocated.
TEST_F(EventThrowTest, ValuesLieInTheEventsOwnBlock)
{
    const LONG64 objects = m_Pool.Objects(QV_TAG_OBJECT);
    ASSERT_EQ(ThrowAllKinds(THROW_EVENT_QUEUED), STATUS_SUCCESS);
    ASSERT_EQ(m_Bus.Throws().size(), 1u);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_OBJECT), objects + 1);
    // kEventTags after QV_TAG_OBJECT: the slots', strings' and buffers' tags.
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(m_Pool.Objects(kEventTags[i]), m_Baseline[i]) << "tag " << kEventTags[i];
    }
}

TEST_F(EventThrowTest, EventWithoutFieldsNeedsOnlyTheTerminator)
{
    ASSERT_EQ(FastPopulateAndThrowEvent(THROW_EVENT_NOW, kEmpty, &m_Bus, ULONG{0}), STATUS_SUCCESS);
    ASSERT_EQ(m_Bus.Throws().size(), 1u);
    EXPECT_EQ(m_Bus.Throws()[0].Event->GetEventId(), kEmpty);
}

// ---- Failures ----------------------------------------------------------------

TEST_F(EventThrowTest, NullBusCreatesNothing)
{
    const LONG64 maxObjects = m_Pool.MaxObjects(QV_TAG_OBJECT);
    EXPECT_EQ(FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, kEvent, nullptr, ULONG{kCount}, &m_Values.Count,
                                        ULONG{0}),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Pool.MaxObjects(QV_TAG_OBJECT), maxObjects);
}

TEST_F(EventThrowTest, CreationFailureIsTracedAndGivenBack)
{
    // Outside any context the class is not enabled.
    m_Bus.SetContext(nullptr);
    EXPECT_EQ(ThrowAllKinds(THROW_EVENT_QUEUED), STATUS_NOINTERFACE);
    EXPECT_TRUE(m_Bus.Throws().empty());
    EXPECT_TRUE(m_Trace.Contains("Could not create PopulateEvent: ")) << m_Trace.Text();
    EXPECT_FALSE(m_Trace.Contains("FastPopulateList failed"));
}

struct FailCase {
    const char *Name;
    NTSTATUS Status;
    const char *Trace; // what PopulateEvent says about it
    std::function<NTSTATUS(FieldValues &, IEventBus *)> Throw;
};
void PrintTo(const FailCase &c, std::ostream *out) { *out << c.Name; }

class EventThrowFailureTest : public EventThrowTest, public ::testing::WithParamInterface<FailCase> {};

// Fields set before the failure hold references; the discarded event gives
// them back (TearDown checks the counts and the pool).
TEST_P(EventThrowFailureTest, DiscardsTheEventAndThrowsNothing)
{
    const FailCase &c = GetParam();
    EXPECT_EQ(c.Throw(m_Values, &m_Bus), c.Status);
    EXPECT_TRUE(m_Bus.Throws().empty());
    EXPECT_TRUE(m_Trace.Contains("FastPopulateList failed: ")) << m_Trace.Text();
    EXPECT_TRUE(m_Trace.Contains(c.Trace)) << m_Trace.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventThrowFailureTest,
    ::testing::Values(
        FailCase{"MandatoryFieldMissing", STATUS_NOT_FOUND, "FieldIdIsSet failed for fieldID:11",
                 [](FieldValues &v, IEventBus *bus) {
                     return FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, kEvent, bus, ULONG{kCount}, &v.Count,
                                                      ULONG{kTags}, &v.Tags, ULONG{kContext}, &v.Collection,
                                                      ULONG{kTime}, &v.Time, ULONG{kIdentity}, &v.Identity,
                                                      ULONG{0});
                 }},
        FailCase{"UndeclaredField", STATUS_NOT_FOUND, "ValidFieldId for 79 failed",
                 [](FieldValues &v, IEventBus *bus) {
                     return FastPopulateAndThrowEvent(THROW_EVENT_NOW, kEvent, bus, ULONG{kTags}, &v.Tags,
                                                      ULONG{kUnknown}, &v.Count, ULONG{0});
                 }},
        FailCase{"FieldSetTwice", STATUS_FIELD_ALREADY_SET, "Fast-population of field 0xa failed",
                 [](FieldValues &v, IEventBus *bus) {
                     return FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, kEvent, bus, ULONG{kCount}, &v.Count,
                                                      ULONG{kTags}, &v.Tags, ULONG{kCount}, &v.Count, ULONG{0});
                 }},
        FailCase{"MandatoryValueNull", STATUS_INVALID_PARAMETER, "No Data for Event b!",
                 [](FieldValues &v, IEventBus *bus) {
                     return FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, kEvent, bus, ULONG{kContext},
                                                      &v.Collection, ULONG{kName}, nullptr, ULONG{0});
                 }},
        FailCase{"TypeWithoutSize", STATUS_BAD_FIELD_TYPE, "Invalid field data length for type:6.",
                 [](FieldValues &v, IEventBus *bus) {
                     return FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, kEvent, bus, ULONG{kTags}, &v.Tags,
                                                      ULONG{kNoSize}, &v.Count, ULONG{0});
                 }},
        FailCase{"UnfulfilledRequirement", STATUS_CC_INTERFACE_NOT_FULFILLED, "does not fulfill Interface",
                 [](FieldValues &v, IEventBus *bus) {
                     return FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, kWide, bus, ULONG{kContext},
                                                      &v.Collection, ULONG{kRequired}, &v.Other, ULONG{0});
                 }},
        FailCase{"UnknownEvent", STATUS_NOT_FOUND, "Couldn't get event type data:",
                 [](FieldValues &v, IEventBus *bus) {
                     return FastPopulateAndThrowEvent(THROW_EVENT_NOW, 0x00800077, bus, ULONG{kCount}, &v.Count,
                                                      ULONG{0});
                 }}),
    [](const ::testing::TestParamInfo<FailCase> &param) { return std::string(param.param.Name); });

// ---- Encoded string lists ----------------------------------------------------

using Entry = std::optional<std::u16string>;

// Referenced copies of the entries (null for an absent one), released with
// the holder.
class StringList {
public:
    explicit StringList(const std::vector<Entry> &entries)
    {
        for (const Entry &entry : entries) {
            ReferencedUnicodeString *block = nullptr;
            if (entry.has_value()) {
                const UNICODE_STRING text{static_cast<USHORT>(entry->size() * 2),
                                          static_cast<USHORT>(entry->size() * 2),
                                          const_cast<char16_t *>(entry->data())};
                EXPECT_EQ(ReferencedUnicodeString::CreateVariant(&text, PagedPool, kTag, &block), STATUS_SUCCESS);
            }
            m_Items.push_back(block);
        }
    }
    ~StringList()
    {
        for (ReferencedUnicodeString *block : m_Items) {
            if (block != nullptr) {
                ReferencedUnicodeString::Release(block);
            }
        }
    }
    StringList(const StringList &) = delete;
    StringList &operator=(const StringList &) = delete;

    const REFERENCED_STRING_LIST *List()
    {
        m_List = {m_Items.size(), m_Items.data()};
        return &m_List;
    }
    ReferencedUnicodeString *At(size_t i) const { return m_Items[i]; }

    static constexpr ULONG kTag = QV_TAG_STRING_LIST;

private:
    std::vector<ReferencedUnicodeString *> m_Items;
    REFERENCED_STRING_LIST m_List{};
};

class EncodedListTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        EXPECT_EQ(m_Pool.Objects(QV_TAG_INLINE_STRING), 0);
        EXPECT_EQ(m_Pool.Objects(StringList::kTag), 0);
    }

    // The encoded text, or the failure with a null result checked.
    std::u16string Encode(StringList &list, UCHAR lowerCase, NTSTATUS expected = STATUS_SUCCESS)
    {
        PUNICODE_STRING result = reinterpret_cast<PUNICODE_STRING>(&result);
        EXPECT_EQ(ToStringEncodedListFieldValue(list.List(), &result, lowerCase), expected);
        if (result == nullptr) {
            EXPECT_NE(expected, STATUS_SUCCESS);
            return {};
        }
        EXPECT_EQ(expected, STATUS_SUCCESS);
        EXPECT_LE(result->Length, result->MaximumLength);
        std::u16string text(result->Buffer, result->Length / 2);
        FreeUnicodeString(result);
        return text;
    }

    PoolCounters m_Pool;
    TraceCapture m_Trace;
};

struct EncodeCase {
    const char *Name;
    std::vector<Entry> Entries;
    UCHAR LowerCase;
    std::u16string Expected;
};
void PrintTo(const EncodeCase &c, std::ostream *out) { *out << c.Name; }

class EncodedListCaseTest : public EncodedListTest, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(EncodedListCaseTest, Encodes)
{
    const EncodeCase &c = GetParam();
    StringList list(c.Entries);
    EXPECT_EQ(Encode(list, c.LowerCase), c.Expected);
}

std::vector<Entry> Repeat(const Entry &entry, size_t count) { return std::vector<Entry>(count, entry); }

std::u16string Times(const std::u16string &part, size_t count)
{
    std::u16string text;
    for (size_t i = 0; i < count; ++i) {
        text += part;
    }
    return text;
}

std::u16string Joined(const std::u16string &part, size_t count)
{
    std::u16string text;
    for (size_t i = 0; i < count; ++i) {
        text += (i == 0 ? u"" : u"|") + part;
    }
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodedListCaseTest,
    ::testing::Values(
        EncodeCase{"EscapesAndJoins", {u"a|b", u"50%"}, 0, u"a%7cb|50%25"},
        EncodeCase{"LowerCase", {u"AB"}, 1, u"ab"},
        EncodeCase{"CaseKeptWithoutFlag", {u"AB"}, 0, u"AB"},
        EncodeCase{"LowerCaseIsAsciiOnly", {u"\u00C4B|%"}, 1, u"\u00C4b%7c%25"},
        EncodeCase{"EmptyList", {}, 0, u""},
        EncodeCase{"OnlyEntryEmpty", {u""}, 0, u""},
        EncodeCase{"OnlyEntryNull", {std::nullopt}, 0, u""},
        EncodeCase{"LeadingNullKeepsItsSeparator", {std::nullopt, u"x"}, 0, u"|x"},
        EncodeCase{"InnerNullAddsNothing", {u"x", std::nullopt, u"y"}, 0, u"x|y"},
        EncodeCase{"EmptyEntriesKeepTheirSeparators", {u"", u"", u""}, 0, u"||"},
        // Separators take two bytes each: lists of short escaped entries fit.
        EncodeCase{"ManyEscapedEntries", Repeat(u"%", 7), 0, Joined(u"%25", 7)},
        EncodeCase{"ManySeparators", Repeat(u"", 1000), 0, std::u16string(999, u'|')},
        EncodeCase{"LongestEntry", {std::u16string(10921, u'a')}, 0, std::u16string(10921, u'a')},
        EncodeCase{"LongestEscapedEntry", {std::u16string(10921, u'|')}, 0, Times(u"%7c", 10921)}),
    [](const ::testing::TestParamInfo<EncodeCase> &param) { return std::string(param.param.Name); });

TEST_F(EncodedListTest, OddLengthsDropTheirLastByte)
{
    StringList list({u"ab", u"cd"});
    list.At(0)->m_String.Length = 1;
    list.At(1)->m_String.Length = 3;
    EXPECT_EQ(Encode(list, 0), u"|c");
}

TEST_F(EncodedListTest, NullArgumentsAreRefused)
{
    StringList list({u"x"});
    EXPECT_EQ(ToStringEncodedListFieldValue(list.List(), nullptr, 0), STATUS_INVALID_PARAMETER);
    PUNICODE_STRING result = reinterpret_cast<PUNICODE_STRING>(&result);
    EXPECT_EQ(ToStringEncodedListFieldValue(nullptr, &result, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result, nullptr);
    const REFERENCED_STRING_LIST noItems{1, nullptr};
    result = reinterpret_cast<PUNICODE_STRING>(&result);
    EXPECT_EQ(ToStringEncodedListFieldValue(&noItems, &result, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result, nullptr);
}

TEST_F(EncodedListTest, CountBeyondTheLimitIsOverflowBeforeAnyItemIsRead)
{
    ReferencedUnicodeString *one = nullptr;
    const REFERENCED_STRING_LIST list{0xFFFFFFFCull, &one};
    PUNICODE_STRING result = reinterpret_cast<PUNICODE_STRING>(&result);
    EXPECT_EQ(ToStringEncodedListFieldValue(&list, &result, 0), STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(result, nullptr);
}

struct OverflowCase {
    const char *Name;
    std::vector<Entry> Entries;
    USHORT FirstLength; // 0: as built
    const char *Trace;
};
void PrintTo(const OverflowCase &c, std::ostream *out) { *out << c.Name; }

class EncodedListOverflowTest : public EncodedListTest, public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(EncodedListOverflowTest, IsRefusedWithoutAResult)
{
    const OverflowCase &c = GetParam();
    StringList list(c.Entries);
    if (c.FirstLength != 0) {
        list.At(0)->m_String.Length = c.FirstLength;
    }
    Encode(list, 0, STATUS_INTEGER_OVERFLOW);
    EXPECT_TRUE(m_Trace.Contains(c.Trace)) << m_Trace.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodedListOverflowTest,
    ::testing::Values(
        OverflowCase{"LengthSumWraps", Repeat(std::u16string(0x7FFF, u'a'), 2), 0, "Cannot size encoded list"},
        OverflowCase{"ThreeTimesSumTooLarge", {std::u16string(10923, u'a')}, 0, "Cannot size encoded list"},
        OverflowCase{"CapacityTooLarge", {std::u16string(10922, u'a')}, 0, "Cannot size encoded list"},
        // Every present entry brings a separator; together they cannot fit.
        OverflowCase{"SeparatorsTooMany", Repeat(u"", 40000), 0, "Cannot size encoded list"},
        // An odd 21843 bytes passes the text's limit but not the scratch's.
        OverflowCase{"ScratchTooLarge", {std::u16string(10922, u'a')}, 21843, "Cannot size encoded part"}),
    [](const ::testing::TestParamInfo<OverflowCase> &param) { return std::string(param.param.Name); });

TEST_F(EncodedListTest, LengthBeyondItsBufferIsRefused)
{
    StringList list({u"ok", u"bad"});
    // Claims more text than its block holds.
    list.At(1)->m_String.Length = static_cast<USHORT>(list.At(1)->m_String.MaximumLength + 2);
    Encode(list, 0, STATUS_INDEX_OUT_OF_BOUNDS);
    EXPECT_TRUE(m_Trace.Contains("Cannot encode string - ")) << m_Trace.Text();
}

} // namespace
