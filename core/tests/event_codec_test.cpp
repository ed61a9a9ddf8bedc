// The event wire codec: the documented messages byte for byte, the size
// pass against the write pass, format flags and field references, round
// trips of every field kind, refusals of malformed and unexpected input, and
// an independent decoder (protoc --decode_raw) reading our bytes, and events
// built in one call from the bus's plan against the same steps through
// IPopulateEvent.

#include "core/event_codec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/collections/cc_construct.h"
#include "core/collections/cc_decode.h"
#include "core/collections/tests/cc_test_support.h"
#include "core/planned_event.h"
#include "core/tests/event_codec_harness.h"
#include "core/wire/protobuf.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/testing/wide.h"

namespace {

using Bytes = std::vector<UCHAR>;
using codec_test::CodecHarness;
using qv::testing::Wide;

enum : USHORT {
    kCount = 1,      // u32, wire 0
    kName = 2,       // UTF-16 string
    kTags = 3,       // tag collection, wire 1
    kBig = 4,        // u64, wire 0
    kWide = 5,       // u64, wire 1
    kWord = 6,       // u32, wire 5
    kSmall = 7,      // u8, wire 0
    kShort = 8,      // u16, wire 0
    kBlob = 9,       // buffer
    kText = 10,      // large string
    kNested = 11,    // context collection
    kOpt = 12,       // u64, wire 0
    kOptWord = 13,   // u32, wire 5
    kOnRequest = 14, // u32
    kDroppable = 15, // u32
    kOptTags = 16,   // tag collection
    kOptName = 17,   // string
    kOptCount = 20,  // u32
    kSpecial = 72,   // u64: an optional zero stays out
    kBadTags = 18,   // tag collection of wire type 2
    kBadString = 19, // string of wire type 0
};

enum : ULONG {
    kExample = 0x31000001,    // Count Name Tags
    kEverything = 0x31000002, // every kind
    kOptional = 0x31000003,   // Count, then optional scalars
    kFlagged = 0x31000004,    // Count, a field on request and a droppable one
    kSpecialOpt = 0x31000005, // Special optional
    kSpecialReq = 0x31000006, // Special
    kBadTagsEvent = 0x31000007,
    kBadStringEvent = 0x31000008,
    kReferences = 0x31000009, // Count Name Reference
    kLargeText = 0x3100000A,  // Count Text: Text has Example's Name tag
    kTagsOnly = 0x3100000B,   // Tags, OptTags optional
    kMixed = 0x3100000C,      // the plain kinds, then optional fields of every kind
};

constexpr ULONG64 kNestedFormat = 0x70; // string, number, tags

const char *const kSource = R"(
    module "sarnel-sensor" version "1" kind 1 flags 0 {
        class 0x3F9 class 0x40D class 0x448 class 0x44B class 0x487
    }
    filter Pass 0x3F9
    receiver Sink 0x3F9

    field 1 Count type 3 wire 0
    field 2 Name type 0x2006 wire 2
    field 3 Tags type 0x8817 wire 1
    field 4 Big type 1 wire 0
    field 5 Wide type 1 wire 1
    field 6 Word type 3 wire 5
    field 7 Small type 12 wire 0
    field 8 Short type 11 wire 0
    field 9 Blob type 0x400F wire 2
    field 10 Text type 0xC02A wire 2
    field 11 Nested type 0x0429 wire 2
    field 12 Opt type 1 wire 0
    field 13 OptWord type 3 wire 5
    field 14 OnRequest type 3 wire 0
    field 15 Droppable type 3 wire 0
    field 16 OptTags type 0x8817 wire 1
    field 17 OptName type 0x2006 wire 2
    field 18 BadTags type 0x8817 wire 2
    field 19 BadString type 0x2006 wire 0
    field 20 OptCount type 3 wire 0
    field 72 Special type 1 wire 0
    field 3504 Reference type 63 wire 1

    event 0x31000001 Example { Count Name Tags }
    event 0x31000002 Everything {
        Count Name Tags Big Wide Word Small Short Blob Text Nested
        OptTags optional OptName optional
    }
    event 0x31000003 Optional { Count Opt optional OptWord optional OptCount optional }
    event 0x31000004 Flagged { Count OnRequest optional flags 2 Droppable optional flags 4 }
    event 0x31000005 SpecialOpt { Special optional }
    event 0x31000006 SpecialReq { Special }
    event 0x31000007 BadTagsEvent { BadTags }
    event 0x31000008 BadStringEvent { BadString }
    event 0x31000009 References { Count Name optional Reference optional tag 3504 }
    event 0x3100000A LargeText { Count Text }
    event 0x3100000B TagsOnly { Tags OptTags optional }
    event 0x3100000C Mixed {
        Count Name Tags Big Wide Word Small Short Blob
        Opt optional OptWord optional OptName optional OptTags optional Special optional
        OnRequest optional flags 2 Droppable optional flags 4 Text optional Nested optional
    }

    route Example { node Pass { yes { now Sink } no { } } }
)";

Bytes Fixed64(ULONG64 value)
{
    Bytes out(8);
    memcpy(out.data(), &value, 8);
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

class EventCodecTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Harness.Ok()) << m_Harness.Error();
        m_Formats.Format(kNestedFormat, {cc_test::Label(17, CcCardinalityZeroOrOne),
                                         cc_test::Label(5, CcCardinalityZeroOrOne),
                                         cc_test::Label(13, CcCardinalityZeroOrOne)});
        ASSERT_EQ(m_Harness.Factory()->Initialize(m_Formats.Get()), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        EXPECT_EQ(m_Counters.Objects(QV_TAG_PB_DESERIALIZED), 0);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_PB_COLLECTION_LIST), 0);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_EVENT_SLOTS), 0);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_CC_DECODED_VALUE), 0);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_CC_LABEL_BUFFERS), 0);
        EXPECT_EQ(m_Counters.InvalidFrees(), 0);
    }

    IEventBus *Bus() { return m_Harness.Bus(); }

    // The message of an event; the size pass must cover what is written.
    Bytes Serialize(IEvent *event, ULONG flags = EVENT_FORMAT_CLOUD)
    {
        ULONG size = 0;
        const NTSTATUS asked = SerializeEvent(Bus(), event, nullptr, 0, flags, &size);
        EXPECT_EQ(asked, size == 0 ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL);
        ULONG computed = 0;
        EXPECT_EQ(ComputeEventSerializedSize(Bus(), event, flags, &computed), STATUS_SUCCESS);
        EXPECT_EQ(computed, size);
        if (computed == 0) {
            return {};
        }
        Bytes bytes(computed + 8, 0xEE);
        ULONG length = 0;
        EXPECT_EQ(SerializeEvent(Bus(), event, bytes.data(), computed, flags, &length), STATUS_SUCCESS);
        EXPECT_LE(length, computed);
        for (size_t i = length; i < bytes.size(); ++i) {
            EXPECT_EQ(bytes[i], 0xEE) << "written past the message at " << i;
        }
        bytes.resize(length);
        return bytes;
    }

    NTSTATUS Deserialize(ULONG eventId, const Bytes &bytes, IEvent **event, ULONG mode = COMPLETE_EVENT_REPORT)
    {
        return DeserializeEvent(Bus(), eventId, bytes.data(), bytes.size(), event, mode);
    }

    NTSTATUS DeserializeStatus(ULONG eventId, const Bytes &bytes, ULONG mode = COMPLETE_EVENT_REPORT)
    {
        IEvent *event = nullptr;
        const NTSTATUS status = Deserialize(eventId, bytes, &event, mode);
        if (NT_SUCCESS(status)) {
            event->Release();
        } else {
            EXPECT_EQ(event, nullptr);
        }
        return status;
    }

    // The example event: Count 150, Name "abc", Tags {1, 2}.
    IEvent *Example()
    {
        IPopulateEvent *populate = m_Harness.NewEvent(kExample);
        const ULONG count = 150;
        Wide name(std::string("abc"));
        ITagCollection *tags = codec_test::MakeTags({1, 2});
        EXPECT_EQ(populate->SetFieldData(kCount, &count), STATUS_SUCCESS);
        EXPECT_EQ(populate->SetFieldData(kName, &name.String), STATUS_SUCCESS);
        EXPECT_EQ(populate->SetFieldData(kTags, &tags), STATUS_SUCCESS);
        tags->Release();
        return CodecHarness::Complete(populate, COMPLETE_EVENT_REPORT);
    }

    // A completed collection of the nested format.
    IContextCollection *Nested(const std::u16string &text, ULONG number)
    {
        IPopulateCollection *populate = nullptr;
        EXPECT_EQ(CreateContextCollectionWithFormat(m_Harness.Context(), kNestedFormat, &populate), STATUS_SUCCESS);
        UNICODE_STRING s{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                         const_cast<char16_t *>(text.data())};
        EXPECT_EQ(populate->AppendElementValue(m_Harness.Context(), 0, &s), STATUS_SUCCESS);
        EXPECT_EQ(populate->AppendElementValue(m_Harness.Context(), 1, &number), STATUS_SUCCESS);
        ITagCollection *tags = codec_test::MakeTags({7});
        EXPECT_EQ(populate->AppendElementValue(m_Harness.Context(), 2, &tags), STATUS_SUCCESS);
        tags->Release();
        IContextCollection *done = nullptr;
        EXPECT_EQ(populate->CollectionCompleted(&done), STATUS_SUCCESS);
        populate->Release();
        return done;
    }

    // An event of every kind.
    IEvent *Everything(IContextCollection *nested)
    {
        IPopulateEvent *populate = m_Harness.NewEvent(kEverything);
        const LONG count = -1;
        Wide name(std::u16string(u"na\u00EFve \U0001F600"));
        ITagCollection *tags = codec_test::MakeTags({5, MakeTag(0x1800, 0x21), MakeTag(0xFFFF, 0xFFFFFFFF)});
        const ULONG64 big = ~0ull;
        const ULONG64 wide = 0x0123456789ABCDEFull;
        const ULONG word = 0xDEADBEEF;
        const UCHAR small = 0xFF;
        const USHORT shortValue = 0x8001;
        UCHAR blobBytes[] = {0x00, 0x01, 0xFF, 0x80};
        SIZED_BUFFER blob{sizeof(blobBytes), blobBytes};
        std::u16string text = u"large \u00E9t\u00E9";
        SIZED_BUFFER large{static_cast<ULONG>(text.size() * 2), reinterpret_cast<PUCHAR>(text.data())};
        EXPECT_EQ(populate->FastPopulateField(kCount, &count, ULONG{kName}, &name.String, ULONG{kTags}, &tags,
                                              ULONG{kBig}, &big, ULONG{kWide}, &wide, ULONG{kWord}, &word,
                                              ULONG{kSmall}, &small, ULONG{kShort}, &shortValue, ULONG{kBlob}, &blob,
                                              ULONG{kText}, &large, ULONG{kNested}, &nested, ULONG{0}),
                  STATUS_SUCCESS);
        tags->Release();
        return CodecHarness::Complete(populate, COMPLETE_EVENT_REPORT);
    }

    qv::testing::PoolCounters m_Counters;
    CodecHarness m_Harness{kSource};
    cc_test::FactoryConfig m_Formats;
};

// ---- The documented messages -----------------------------------------------------

TEST_F(EventCodecTest, DocumentedExampleByteForByte)
{
    IEvent *event = Example();
    ASSERT_NE(event, nullptr);
    const Bytes expected = Concat({{0x08, 0x96, 0x01, 0x12, 0x03, 'a', 'b', 'c'},
                                   {0x19},
                                   Fixed64(1),
                                   {0x19},
                                   Fixed64(2)});
    EXPECT_EQ(Serialize(event), expected);
    // Every format flag set gives the same bytes for this layout.
    EXPECT_EQ(Serialize(event, EVENT_FORMAT_RECORDER), expected);

    IEvent *back = nullptr;
    ASSERT_EQ(Deserialize(kExample, expected, &back), STATUS_SUCCESS);
    EXPECT_EQ(back->GetEventId(), kExample);
    EXPECT_EQ(Serialize(back), expected);
    back->Release();
    event->Release();
}

TEST_F(EventCodecTest, CapacityZeroAsksForTheSizeWithoutATrace)
{
    IEvent *event = Example();
    qv::testing::TraceCapture trace;
    ULONG size = 0;
    EXPECT_EQ(SerializeEvent(Bus(), event, nullptr, 0, 0, &size), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 26u);
    Bytes small(size - 1);
    EXPECT_EQ(SerializeEvent(Bus(), event, small.data(), size - 1, 0, &size), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 26u);
    EXPECT_EQ(trace.Text(), "");
    EXPECT_EQ(SerializeEvent(Bus(), nullptr, nullptr, 0, 0, &size), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SerializeEvent(Bus(), event, nullptr, 0, 0, nullptr), STATUS_INVALID_PARAMETER);
    event->Release();
}

TEST_F(EventCodecTest, AbsentOptionalScalarsReserveRoomUnlessAskedNotTo)
{
    IPopulateEvent *populate = m_Harness.NewEvent(kOptional);
    const ULONG count = 3;
    ASSERT_EQ(populate->SetFieldData(kCount, &count), STATUS_SUCCESS);
    IEvent *event = CodecHarness::Complete(populate);
    ULONG reserved = 0;
    ULONG exact = 0;
    ASSERT_EQ(ComputeEventSerializedSize(Bus(), event, 0, &reserved), STATUS_SUCCESS);
    ASSERT_EQ(ComputeEventSerializedSize(Bus(), event, EVENT_FORMAT_NO_OPTIONAL_RESERVE, &exact), STATUS_SUCCESS);
    const Bytes bytes = Serialize(event);
    EXPECT_EQ(bytes, Bytes({0x08, 0x03}));
    // Three absent optional scalars with one-byte tags.
    EXPECT_EQ(reserved, bytes.size() + 3 * (1 + 10));
    EXPECT_EQ(exact, bytes.size());
    event->Release();
}

TEST_F(EventCodecTest, PresentValuesAreWrittenEvenWhenZeroOrEmpty)
{
    IPopulateEvent *populate = m_Harness.NewEvent(kOptional);
    const ULONG zero = 0;
    const ULONG64 zero64 = 0;
    ASSERT_EQ(populate->SetFieldData(kOpt, &zero64), STATUS_SUCCESS);
    ASSERT_EQ(populate->SetFieldData(kOptWord, &zero), STATUS_SUCCESS);
    IEvent *event = CodecHarness::Complete(populate);
    // Count is missing but non-optional: the size pass refuses.
    ULONG size = 0;
    EXPECT_EQ(SerializeEvent(Bus(), event, nullptr, 0, 0, &size), STATUS_PB_MALFORMED);
    event->Release();

    populate = m_Harness.NewEvent(kExample);
    ASSERT_EQ(populate->SetFieldData(kCount, &zero), STATUS_SUCCESS);
    ITagCollection *none = codec_test::MakeTags({});
    ASSERT_EQ(populate->SetFieldData(kTags, &none), STATUS_SUCCESS);
    none->Release();
    event = CodecHarness::Complete(populate);
    // Name absent but non-optional: an empty string; an empty tag collection writes nothing.
    EXPECT_EQ(Serialize(event), Bytes({0x08, 0x00, 0x12, 0x00}));
    event->Release();
}

TEST_F(EventCodecTest, OptionalZeroOfField0x48StaysOut)
{
    for (const ULONG64 value : {ULONG64{0}, ULONG64{5}}) {
        for (const ULONG eventId : {ULONG{kSpecialOpt}, ULONG{kSpecialReq}}) {
            IPopulateEvent *populate = m_Harness.NewEvent(eventId);
            ASSERT_EQ(populate->SetFieldData(kSpecial, &value), STATUS_SUCCESS);
            IEvent *event = CodecHarness::Complete(populate);
            const Bytes bytes = Serialize(event);
            if (value == 0 && eventId == kSpecialOpt) {
                EXPECT_TRUE(bytes.empty());
            } else {
                EXPECT_EQ(bytes, Bytes({0x08, static_cast<UCHAR>(value)}));
            }
            event->Release();
        }
    }
}

TEST_F(EventCodecTest, SignedValuesAreNotSignExtended)
{
    IPopulateEvent *populate = m_Harness.NewEvent(kOptional);
    const LONG minusOne = -1;
    ASSERT_EQ(populate->SetFieldData(kCount, &minusOne), STATUS_SUCCESS);
    IEvent *event = CodecHarness::Complete(populate);
    EXPECT_EQ(Serialize(event), Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
    event->Release();
}

// ---- Format flags and field references ---------------------------------------------

TEST_F(EventCodecTest, FieldsOnRequestAndDroppableFieldsFollowTheFlags)
{
    IPopulateEvent *populate = m_Harness.NewEvent(kFlagged);
    const ULONG one = 1;
    const ULONG two = 2;
    const ULONG three = 3;
    ASSERT_EQ(populate->FastPopulateField(kCount, &one, ULONG{kOnRequest}, &two, ULONG{kDroppable}, &three, ULONG{0}),
              STATUS_SUCCESS);
    IEvent *event = CodecHarness::Complete(populate);
    EXPECT_EQ(Serialize(event, EVENT_FORMAT_CLOUD), Bytes({0x08, 0x01, 0x18, 0x03}));
    EXPECT_EQ(Serialize(event, EVENT_FORMAT_INCLUDE_ON_REQUEST), Bytes({0x08, 0x01, 0x10, 0x02, 0x18, 0x03}));
    EXPECT_EQ(Serialize(event, EVENT_FORMAT_DROP_DROPPABLE), Bytes({0x08, 0x01}));
    EXPECT_EQ(Serialize(event, EVENT_FORMAT_RECORDER), Bytes({0x08, 0x01, 0x10, 0x02}));
    event->Release();
}

TEST_F(EventCodecTest, TakenOverValuesBecomeFieldReferences)
{
    IPopulateEvent *populate = m_Harness.NewEvent(kReferences);
    const ULONG count = 9;
    Wide name(std::string("from elsewhere"));
    // The name came from field 17 of the event with sequence 5; the count too,
    // but a varint scalar is never replaced.
    const ULONG64 nameOrigin = ULONG64{kOptName} << 32 | 5;
    const ULONG64 countOrigin = ULONG64{kCount} << 32 | 5;
    ASSERT_EQ(populate->SetFieldDataWithOrigin(kCount, &countOrigin, &count), STATUS_SUCCESS);
    ASSERT_EQ(populate->SetFieldDataWithOrigin(kName, &nameOrigin, &name.String), STATUS_SUCCESS);
    IEvent *event = CodecHarness::Complete(populate);
    // Reference field 0xDB0 (tag bytes 0x81 0xDB 0x01), fixed64: sequence 5,
    // own id 2, source id 17.
    const Bytes referenced = Concat({{0x08, 0x09, 0x81, 0xDB, 0x01}, Fixed64(5ull << 32 | 2ull << 16 | 17)});
    EXPECT_EQ(Serialize(event, EVENT_FORMAT_FIELD_REFERENCES), referenced);
    const Bytes plain = Serialize(event);
    EXPECT_EQ(plain, Concat({{0x08, 0x09, 0x12, 14}, Bytes(name.Text.begin(), name.Text.end())}));
    // The reader knows no references.
    EXPECT_EQ(DeserializeStatus(kReferences, referenced), STATUS_NOT_IMPLEMENTED);
    IEvent *back = nullptr;
    ASSERT_EQ(Deserialize(kReferences, plain, &back), STATUS_SUCCESS);
    back->Release();
    event->Release();
}

// ---- Round trips -----------------------------------------------------------------

TEST_F(EventCodecTest, EveryKindRoundTrips)
{
    IContextCollection *nested = Nested(u"inner \u00E4", 42);
    IEvent *event = Everything(nested);
    ASSERT_NE(event, nullptr);
    const Bytes bytes = Serialize(event);
    IEvent *back = nullptr;
    ASSERT_EQ(Deserialize(kEverything, bytes, &back), STATUS_SUCCESS);
    EXPECT_EQ(Serialize(back), bytes);

    EXPECT_EQ(*static_cast<const ULONG *>(back->GetFieldData(kCount)), 0xFFFFFFFFu);
    EXPECT_EQ(*static_cast<const UCHAR *>(back->GetFieldData(kSmall)), 0xFF);
    EXPECT_EQ(*static_cast<const USHORT *>(back->GetFieldData(kShort)), 0x8001);
    EXPECT_EQ(*static_cast<const ULONG64 *>(back->GetFieldData(kBig)), ~0ull);
    EXPECT_EQ(*static_cast<const ULONG64 *>(back->GetFieldData(kWide)), 0x0123456789ABCDEFull);
    EXPECT_EQ(*static_cast<const ULONG *>(back->GetFieldData(kWord)), 0xDEADBEEF);
    const auto *name = static_cast<const UNICODE_STRING *>(back->GetFieldData(kName));
    EXPECT_EQ(std::u16string(name->Buffer, name->Length / 2), u"na\u00EFve \U0001F600");
    const auto *text = static_cast<const SIZED_BUFFER *>(back->GetFieldData(kText));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(text->Data), text->Size / 2), u"large \u00E9t\u00E9");
    const auto *blob = static_cast<const SIZED_BUFFER *>(back->GetFieldData(kBlob));
    EXPECT_EQ(Bytes(blob->Data, blob->Data + blob->Size), Bytes({0x00, 0x01, 0xFF, 0x80}));
    ITagCollection *tags = *static_cast<ITagCollection *const *>(back->GetFieldData(kTags));
    ULONG tagCount = 0;
    ASSERT_EQ(tags->GetTagCount(&tagCount), STATUS_SUCCESS);
    EXPECT_EQ(tagCount, 3u);
    IContextCollection *decoded = *static_cast<IContextCollection *const *>(back->GetFieldData(kNested));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->GetFormatId(), kNestedFormat);
    CC_ELEMENT element{};
    ASSERT_EQ(decoded->GetElement(1, 0, &element), STATUS_SUCCESS);
    EXPECT_EQ(element.UInt32, 42u);
    // Optional fields that were absent stay absent.
    EXPECT_EQ(back->GetFieldData(kOptTags), nullptr);
    EXPECT_EQ(back->GetFieldData(kOptName), nullptr);
    back->Release();
    event->Release();
    nested->Release();
}

// An event seen only through IEvent, as events of other classes are.
class ForwardingEvent : public qv::testing::TestObject<IEvent> {
public:
    explicit ForwardingEvent(IEvent *inner) : m_Inner(inner) {}
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        return m_Inner->QueryInterface(interfaceId, object);
    }
    ULONG GetEventId() override { return m_Inner->GetEventId(); }
    const void *GetFieldData(USHORT fieldId) override { return m_Inner->GetFieldData(fieldId); }
    NTSTATUS Marshal() override { return STATUS_SUCCESS; }
    LONG GetEventKind() override { return 0; }

private:
    IEvent *m_Inner;
};

// The bytes do not depend on how the event's fields are reached: from the
// slots of a PopulateEvent of this bus, of a PopulateEvent built on another
// bus over the same manifest, or through IEvent alone.
TEST_F(EventCodecTest, EveryWayOfReachingTheFieldsGivesTheSameBytes)
{
    IContextCollection *nested = Nested(u"inner", 7);
    IEvent *event = Everything(nested);
    ASSERT_NE(event, nullptr);
    ForwardingEvent forwarded(event);
    qv::testing::ManifestBus other(static_cast<qv::testing::ManifestBus *>(Bus())->Manifest());
    other.SetContext(m_Harness.Context());
    for (ULONG flags : {EVENT_FORMAT_CLOUD, EVENT_FORMAT_EXTENSION_TASK, EVENT_FORMAT_RECORDER}) {
        const Bytes bytes = Serialize(event, flags);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(Serialize(&forwarded, flags), bytes) << flags;
        for (ULONG capacity : {ULONG{0}, static_cast<ULONG>(bytes.size()), static_cast<ULONG>(bytes.size() + 40)}) {
            Bytes theirs(capacity + 1, 0xEE);
            ULONG length = 0;
            const NTSTATUS status = SerializeEvent(&other, event, theirs.data(), capacity, flags, &length);
            if (capacity < bytes.size()) {
                EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);
                continue;
            }
            ASSERT_EQ(status, STATUS_SUCCESS) << flags;
            theirs.resize(length);
            EXPECT_EQ(theirs, bytes) << flags;
        }
    }
    event->Release();
    nested->Release();
}

TEST_F(EventCodecTest, TheShortWayFromTheSlotsGivesTheGenericWalksBytes)
{
    // Same bus: the slots are encoded directly; another bus over the same
    // manifest and a forwarding event take the generic walk.
    qv::testing::ManifestBus other(static_cast<qv::testing::ManifestBus *>(Bus())->Manifest());
    other.SetContext(m_Harness.Context());
    IPopulateEvent *populate = m_Harness.NewEvent(kFlagged);
    const ULONG one = 1;
    const ULONG two = 0x12345;
    const ULONG three = 0;
    ASSERT_EQ(populate->FastPopulateField(kCount, &one, ULONG{kOnRequest}, &two, ULONG{kDroppable}, &three, ULONG{0}),
              STATUS_SUCCESS);
    IEvent *events[] = {Example(), CodecHarness::Complete(populate)};
    for (IEvent *event : events) {
        ASSERT_NE(event, nullptr);
        ForwardingEvent forwarded(event);
        for (ULONG flags = 0; flags < 16; ++flags) {
            const Bytes bytes = Serialize(event, flags);
            EXPECT_EQ(Serialize(&forwarded, flags), bytes) << flags;
            ULONG size = 0;
            ASSERT_EQ(SerializeEvent(&other, event, nullptr, 0, flags, &size), STATUS_BUFFER_TOO_SMALL);
            Bytes theirs(size);
            ULONG length = 0;
            ASSERT_EQ(SerializeEvent(&other, event, theirs.data(), size, flags, &length), STATUS_SUCCESS);
            theirs.resize(length);
            EXPECT_EQ(theirs, bytes) << flags;
            // One byte short of the computed size is refused on every way.
            Bytes shortBuffer(size);
            EXPECT_EQ(SerializeEvent(Bus(), event, shortBuffer.data(), size - 1, flags, &length),
                      STATUS_BUFFER_TOO_SMALL);
            EXPECT_EQ(length, size);
        }
        event->Release();
    }
}

// The direct pass over a PopulateEvent's slots against the generic walk
// (another bus over the same manifest), on every shape it takes and on the
// ones it hands back: absent optional fields, present zeros and empties,
// ASCII and other text, field 0x48, and decoded events whose values lie in
// the event's own storage.
TEST_F(EventCodecTest, TheDirectPassAgreesWithTheGenericWalkOnEveryShape)
{
    qv::testing::ManifestBus other(static_cast<qv::testing::ManifestBus *>(Bus())->Manifest());
    other.SetContext(m_Harness.Context());
    const ULONG zero = 0;
    const ULONG64 zero64 = 0;
    const ULONG64 seven = 7;
    UNICODE_STRING empty{};
    Wide ascii(std::string("plain ascii text that runs past sixteen units"));
    Wide accented(std::u16string(u"caf\u00E9"));
    auto build = [&](ULONG eventId, auto fill) {
        IPopulateEvent *populate = m_Harness.NewEvent(eventId);
        fill(populate);
        return CodecHarness::Complete(populate);
    };
    std::vector<IEvent *> events = {
        build(kOptional, [&](IPopulateEvent *e) { e->SetFieldData(kCount, &seven); }),
        build(kOptional,
              [&](IPopulateEvent *e) {
                  e->SetFieldData(kCount, &zero);
                  e->SetFieldData(kOpt, &zero64);
                  e->SetFieldData(kOptWord, &zero);
              }),
        build(kExample,
              [&](IPopulateEvent *e) {
                  e->SetFieldData(kCount, &zero);
                  e->SetFieldData(kName, &empty);
                  ITagCollection *none = codec_test::MakeTags({});
                  e->SetFieldData(kTags, &none);
                  none->Release();
              }),
        build(kExample, [&](IPopulateEvent *e) { e->SetFieldData(kName, &ascii.String); }),
        build(kExample, [&](IPopulateEvent *e) { e->SetFieldData(kName, &accented.String); }),
        build(kSpecialOpt, [&](IPopulateEvent *e) { e->SetFieldData(kSpecial, &zero64); }),
        build(kSpecialOpt, [&](IPopulateEvent *e) { e->SetFieldData(kSpecial, &seven); }),
        build(kSpecialReq, [&](IPopulateEvent *e) { e->SetFieldData(kSpecial, &zero64); }),
        Example(),
    };
    IContextCollection *nested = Nested(u"inner", 3);
    events.push_back(Everything(nested));
    // Decoded copies: their strings and buffers sit in the event's storage.
    for (size_t i = 0, n = events.size(); i < n; ++i) {
        ASSERT_NE(events[i], nullptr) << i;
        Bytes bytes(4096);
        ULONG length = 0;
        if (!NT_SUCCESS(SerializeEvent(Bus(), events[i], bytes.data(), static_cast<ULONG>(bytes.size()),
                                       EVENT_FORMAT_NO_OPTIONAL_RESERVE, &length))) {
            continue; // a mandatory field is missing
        }
        bytes.resize(length);
        IEvent *back = nullptr;
        if (NT_SUCCESS(Deserialize(events[i]->GetEventId(), bytes, &back, COMPLETE_EVENT_ALLOW_MISSING))) {
            events.push_back(back);
        }
    }
    for (size_t i = 0; i < events.size(); ++i) {
        IEvent *event = events[i];
        for (ULONG flags = 0; flags < 16; ++flags) {
            ULONG ours = 0;
            ULONG theirs = 0;
            const NTSTATUS oursStatus = SerializeEvent(Bus(), event, nullptr, 0, flags, &ours);
            ASSERT_EQ(SerializeEvent(&other, event, nullptr, 0, flags, &theirs), oursStatus) << i << " " << flags;
            if (oursStatus != STATUS_BUFFER_TOO_SMALL) {
                continue; // refused alike (a missing mandatory field)
            }
            ASSERT_EQ(ours, theirs) << i << " " << flags;
            Bytes a(ours, 0xEE);
            Bytes b(ours, 0xDD);
            ULONG aLength = 0;
            ULONG bLength = 0;
            ASSERT_EQ(SerializeEvent(Bus(), event, a.data(), ours, flags, &aLength), STATUS_SUCCESS);
            ASSERT_EQ(SerializeEvent(&other, event, b.data(), ours, flags, &bLength), STATUS_SUCCESS);
            a.resize(aLength);
            b.resize(bLength);
            EXPECT_EQ(a, b) << i << " " << flags;
            EXPECT_EQ(SerializeEvent(Bus(), event, a.data(), ours - 1, flags, &aLength), STATUS_BUFFER_TOO_SMALL);
            EXPECT_EQ(aLength, ours);
        }
    }
    for (IEvent *event : events) {
        event->Release();
    }
    nested->Release();
}

// The encoder that the bus's plan of a layout drives, against the generic
// walk (another bus over the same manifest), at every capacity from none to
// past the message's size and under every format flag: the same status,
// size and bytes, nothing written at or past the capacity and, once the
// message fits, nothing past its end. The fills take every shape the plan
// writes (numbers of each varint length, fixed values, short, empty and
// long ASCII text, bytes on both sides of a one-byte length, tags, field
// 0x48 with its two-byte tag), unset optional fields of every kind, and
// what it leaves to the generic walk (non-ASCII text, a large string, a
// context collection).
TEST_F(EventCodecTest, ThePlanAgreesWithTheGenericWalkAtEveryCapacity)
{
    qv::testing::ManifestBus other(static_cast<qv::testing::ManifestBus *>(Bus())->Manifest());
    other.SetContext(m_Harness.Context());
    Wide shortText(std::string("abc"));
    Wide longText(std::string(300, 'L'));
    Wide accented(std::u16string(u"caf\u00E9"));
    UNICODE_STRING empty{};
    UCHAR blobBytes[300];
    for (size_t i = 0; i < sizeof(blobBytes); ++i) {
        blobBytes[i] = static_cast<UCHAR>(i * 7 + 1);
    }
    SIZED_BUFFER blob{40, blobBytes};
    SIZED_BUFFER shortBlob{3, blobBytes};
    SIZED_BUFFER noBytes{};
    std::u16string largeText = u"large";
    SIZED_BUFFER large{static_cast<ULONG>(largeText.size() * 2), reinterpret_cast<PUCHAR>(largeText.data())};
    IContextCollection *nested = Nested(u"inner", 3);
    ITagCollection *tags = codec_test::MakeTags({5, MakeTag(0x1800, 0x21)});
    ITagCollection *noTags = codec_test::MakeTags({});
    // The mandatory plain fields, with Big as given.
    auto plain = [&](IPopulateEvent *e, ULONG64 big, const UNICODE_STRING *name, const SIZED_BUFFER *bytes) {
        const ULONG count = 0xFFFFFFFF;
        const ULONG64 wide = 0x0123456789ABCDEFull;
        const ULONG word = 0xDEADBEEF;
        const UCHAR small = 0x7F;
        const USHORT shortValue = 0x80;
        EXPECT_EQ(e->FastPopulateField(kCount, &count, ULONG{kName}, name, ULONG{kTags}, &tags, ULONG{kBig}, &big,
                                       ULONG{kWide}, &wide, ULONG{kWord}, &word, ULONG{kSmall}, &small,
                                       ULONG{kShort}, &shortValue, ULONG{kBlob}, bytes, ULONG{0}),
                  STATUS_SUCCESS);
    };
    std::vector<IEvent *> events;
    auto build = [&](auto fill) {
        IPopulateEvent *populate = m_Harness.NewEvent(kMixed);
        ASSERT_NE(populate, nullptr);
        fill(populate);
        events.push_back(CodecHarness::Complete(populate));
    };
    // Big at both ends of every varint length.
    for (ULONG bits = 0; bits <= 63; bits += 7) {
        for (const ULONG64 big : {(1ull << bits) - 1, 1ull << bits}) {
            build([&](IPopulateEvent *e) { plain(e, big, &shortText.String, &blob); });
        }
    }
    build([&](IPopulateEvent *e) { plain(e, ~0ull, &longText.String, &shortBlob); });
    for (const ULONG size : {127u, 128u, 300u}) {
        SIZED_BUFFER longer{size, blobBytes};
        build([&](IPopulateEvent *e) { plain(e, 1, &shortText.String, &longer); });
    }
    build([&](IPopulateEvent *e) { plain(e, 0, &empty, &noBytes); });
    build([&](IPopulateEvent *e) { plain(e, 1, &accented.String, &blob); });
    // Every optional field set, zeros among them; then the ones only the generic walk writes.
    auto optionals = [&](IPopulateEvent *e, ULONG64 special) {
        const ULONG64 opt = 0;
        const ULONG optWord = 7;
        const ULONG onRequest = 300;
        const ULONG droppable = 0;
        EXPECT_EQ(e->FastPopulateField(kOpt, &opt, ULONG{kOptWord}, &optWord, ULONG{kOptName}, &longText.String,
                                       ULONG{kOptTags}, &noTags, ULONG{kSpecial}, &special, ULONG{kOnRequest},
                                       &onRequest, ULONG{kDroppable}, &droppable, ULONG{0}),
                  STATUS_SUCCESS);
    };
    for (const ULONG64 special : {0ull, 0x1234ull}) {
        build([&](IPopulateEvent *e) {
            plain(e, 150, &shortText.String, &blob);
            optionals(e, special);
        });
    }
    build([&](IPopulateEvent *e) {
        plain(e, 150, &shortText.String, &blob);
        optionals(e, 1);
        EXPECT_EQ(e->SetFieldData(kText, &large), STATUS_SUCCESS);
    });
    build([&](IPopulateEvent *e) {
        plain(e, 150, &shortText.String, &blob);
        EXPECT_EQ(e->SetFieldData(kNested, &nested), STATUS_SUCCESS);
    });
    // A mandatory field missing: refused alike.
    build([&](IPopulateEvent *e) {
        const ULONG count = 1;
        EXPECT_EQ(e->SetFieldData(kCount, &count), STATUS_SUCCESS);
    });
    tags->Release();
    noTags->Release();

    for (size_t i = 0; i < events.size(); ++i) {
        IEvent *event = events[i];
        ASSERT_NE(event, nullptr) << i;
        for (ULONG flags = 0; flags < 16; ++flags) {
            ULONG size = 0;
            ULONG theirSize = 0;
            const NTSTATUS asked = SerializeEvent(Bus(), event, nullptr, 0, flags, &size);
            ASSERT_EQ(SerializeEvent(&other, event, nullptr, 0, flags, &theirSize), asked) << i << " " << flags;
            if (asked != STATUS_BUFFER_TOO_SMALL) {
                // The sized entry fails alike, with no size, on a buffer too.
                Bytes room(64);
                ULONG length = 0;
                ULONG demanded = 1;
                EXPECT_EQ(SerializeEventSized(Bus(), event, room.data(), 64, flags, &length, &demanded), asked);
                EXPECT_EQ(demanded, 0u) << i << " " << flags;
                continue;
            }
            ASSERT_EQ(size, theirSize) << i << " " << flags;
            for (ULONG capacity = 0; capacity <= size + 20; ++capacity) {
                Bytes ours(capacity + 16, 0xEE);
                Bytes theirs(capacity + 16, 0xDD);
                ULONG length = 0;
                ULONG theirLength = 0;
                const NTSTATUS status = SerializeEvent(Bus(), event, ours.data(), capacity, flags, &length);
                ASSERT_EQ(SerializeEvent(&other, event, theirs.data(), capacity, flags, &theirLength), status)
                    << i << " " << flags << " " << capacity;
                ASSERT_EQ(length, theirLength) << i << " " << flags << " " << capacity;
                // The sized entry, by the plan and by the generic walk: the
                // same status, length and bytes, and the size the query gives
                // whether the buffer held it or not.
                for (IEventBus *bus : {Bus(), static_cast<IEventBus *>(&other)}) {
                    Bytes sized(capacity + 16, 0xCC);
                    ULONG sizedLength = 0;
                    ULONG demanded = 0;
                    ASSERT_EQ(SerializeEventSized(bus, event, sized.data(), capacity, flags, &sizedLength, &demanded),
                              status)
                        << i << " " << flags << " " << capacity;
                    ASSERT_EQ(sizedLength, length) << i << " " << flags << " " << capacity;
                    ASSERT_EQ(demanded, size) << i << " " << flags << " " << capacity;
                    if (status == STATUS_SUCCESS) {
                        ASSERT_TRUE(std::equal(sized.begin(), sized.begin() + length, ours.begin()))
                            << i << " " << flags << " " << capacity;
                    }
                }
                const size_t untouched = status == STATUS_SUCCESS ? length : capacity;
                for (size_t at = untouched; at < ours.size(); ++at) {
                    ASSERT_EQ(ours[at], 0xEE) << "written past " << untouched << " at " << at << ": " << i << " "
                                              << flags << " " << capacity;
                }
                if (status == STATUS_SUCCESS) {
                    ours.resize(length);
                    theirs.resize(length);
                    ASSERT_EQ(ours, theirs) << i << " " << flags << " " << capacity;
                } else {
                    ASSERT_EQ(status, STATUS_BUFFER_TOO_SMALL);
                    ASSERT_EQ(length, size);
                }
            }
        }
    }
    for (IEvent *event : events) {
        event->Release();
    }
    nested->Release();
}

// A tag collection of a class other than the tag set's: the encoder reads it
// through the interface. GetTags can be made to fail.
class ListedTags final : public ITagCollection {
public:
    ListedTags(std::vector<ULONG64> tags, bool failGetTags) : m_Tags(std::move(tags)), m_FailGetTags(failGetTags) {}

    ULONG AddRef() override { return ++m_Refs; }
    ULONG Release() override { return --m_Refs; }
    ULONG GetRefCount() override { return m_Refs; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }
    ULONG GetElementSize() override { return sizeof(ULONG64); }
    NTSTATUS GetTagCount(ULONG *count) override
    {
        *count = static_cast<ULONG>(m_Tags.size());
        return STATUS_SUCCESS;
    }
    NTSTATUS GetFirstTag(ULONG, TagEnumerationContext *context, ULONG *size, ULONG64 *tag) override
    {
        context->Position = 0;
        return GetNextTag(context, size, tag);
    }
    NTSTATUS GetNextTag(TagEnumerationContext *context, ULONG *size, ULONG64 *tag) override
    {
        if (context->Position >= m_Tags.size()) {
            return STATUS_NO_MORE_FILES;
        }
        *size = sizeof(ULONG64);
        *tag = m_Tags[context->Position++];
        return STATUS_SUCCESS;
    }
    NTSTATUS GetTags(ULONG64 *tags, ULONG capacity, ULONG *count) override
    {
        if (m_FailGetTags) {
            return STATUS_NOT_IMPLEMENTED;
        }
        *count = static_cast<ULONG>(m_Tags.size());
        std::copy_n(m_Tags.begin(), std::min<size_t>(capacity, m_Tags.size()), tags);
        return m_Tags.size() > capacity ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
    }
    NTSTATUS GetStartAndEndTags(ULONG64 *, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    bool IsTagRange() override { return false; }
    bool ContainsTag(const ULONG64 *tag) override { return std::find(m_Tags.begin(), m_Tags.end(), *tag) != m_Tags.end(); }
    NTSTATUS Duplicate(ITagCollection **) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS IsSubsetOf(ITagCollection *, bool *) override { return STATUS_NOT_IMPLEMENTED; }
    TagState *GetTagState() override { return nullptr; }

private:
    std::vector<ULONG64> m_Tags;
    bool m_FailGetTags;
    ULONG m_Refs = 1;
};

// Tags of the tag set's own collections (read from their state) and of
// another class (through GetTags; refused alike when that fails), few and
// more than the encoder keeps on its stack, system and long ones: at
// every capacity the plan gives the generic walk's status, size and bytes,
// writes nothing at or past the capacity, and the own and the other class
// give the same message.
TEST_F(EventCodecTest, TagsOfEveryCollectionClassAgreeWithTheGenericWalkAtEveryCapacity)
{
    qv::testing::ManifestBus other(static_cast<qv::testing::ManifestBus *>(Bus())->Manifest());
    other.SetContext(m_Harness.Context());
    std::vector<ULONG64> many;
    for (ULONG i = 0; i < 70; ++i) {
        many.push_back(i % 2 == 0 ? i * 7 : MakeTag(0x1800, i));
    }
    struct Case {
        const char *Name;
        std::vector<ULONG64> Tags; // ascending, as a set holds them
        bool Foreign;
        bool FailGetTags;
    };
    const Case cases[] = {
        {"own, system and long", {5, 511, MakeTag(0x1800, 0x21)}, false, false},
        {"other class", {5, 511, MakeTag(0x1800, 0x21)}, true, false},
        {"other class, GetTags fails", {5, 511, MakeTag(0x1800, 0x21)}, true, true},
        {"own, past the stack", many, false, false},
        {"other class, past the stack", many, true, false},
        {"own, empty", {}, false, false},
        {"other class, empty", {}, true, false},
    };
    std::vector<ULONG64> sorted = many;
    std::sort(sorted.begin(), sorted.end(), [](ULONG64 a, ULONG64 b) { return TagKey(a) < TagKey(b); });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<ULONG64> tags = c.Tags.size() == many.size() ? sorted : c.Tags;
        ListedTags listed(tags, c.FailGetTags);
        ITagCollection *collection = &listed;
        if (!c.Foreign) {
            IObject *object = nullptr;
            ASSERT_EQ(CreateTagSetInstance(nullptr, &object), STATUS_SUCCESS);
            void *view = nullptr;
            ASSERT_EQ(object->QueryInterface(IID_ITagSet, &view), STATUS_SUCCESS);
            object->Release();
            auto *set = static_cast<ITagSet *>(view);
            for (const ULONG64 &tag : tags) {
                const ULONG64 *refs[] = {&tag};
                ASSERT_EQ(set->PopulateByArray(refs, 1), STATUS_SUCCESS);
            }
            collection = nullptr;
            ASSERT_EQ(set->ProduceTagCollection(false, &collection), STATUS_SUCCESS);
            set->Release();
        }
        IPopulateEvent *populate = m_Harness.NewEvent(kExample);
        const ULONG count = 150;
        Wide name(std::string("abc"));
        ASSERT_EQ(populate->SetFieldData(kCount, &count), STATUS_SUCCESS);
        ASSERT_EQ(populate->SetFieldData(kName, &name.String), STATUS_SUCCESS);
        ASSERT_EQ(populate->SetFieldData(kTags, &collection), STATUS_SUCCESS);
        if (!c.Foreign) {
            collection->Release();
        }
        IEvent *event = CodecHarness::Complete(populate);
        ASSERT_NE(event, nullptr);
        ULONG size = 0;
        ULONG theirSize = 0;
        const NTSTATUS asked = SerializeEvent(Bus(), event, nullptr, 0, EVENT_FORMAT_CLOUD, &size);
        EXPECT_EQ(SerializeEvent(&other, event, nullptr, 0, EVENT_FORMAT_CLOUD, &theirSize), asked);
        // A collection that fails GetTags is refused alike.
        EXPECT_EQ(asked, c.FailGetTags ? STATUS_NOT_IMPLEMENTED : STATUS_BUFFER_TOO_SMALL);
        if (asked == STATUS_BUFFER_TOO_SMALL) {
            EXPECT_EQ(size, theirSize);
            EXPECT_EQ(size, 8 + tags.size() * 9);
        }
        for (ULONG capacity = 0; asked == STATUS_BUFFER_TOO_SMALL && capacity <= size + 2; ++capacity) {
            Bytes ours(capacity + 16, 0xEE);
            Bytes theirs(capacity + 16, 0xDD);
            ULONG length = 0;
            ULONG theirLength = 0;
            const NTSTATUS status = SerializeEvent(Bus(), event, ours.data(), capacity, EVENT_FORMAT_CLOUD, &length);
            ASSERT_EQ(SerializeEvent(&other, event, theirs.data(), capacity, EVENT_FORMAT_CLOUD, &theirLength),
                      status)
                << capacity;
            ASSERT_EQ(status, capacity < size ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS) << capacity;
            ASSERT_EQ(length, theirLength) << capacity;
            const size_t untouched = status == STATUS_SUCCESS ? length : capacity;
            for (size_t at = untouched; at < ours.size(); ++at) {
                ASSERT_EQ(ours[at], 0xEE) << "written past " << untouched << " at " << at << ": " << capacity;
            }
            if (status == STATUS_SUCCESS) {
                ours.resize(length);
                theirs.resize(length);
                ASSERT_EQ(ours, theirs) << capacity;
                if (capacity == size) {
                    // Each tag a 0x19 tag byte and the tag as a fixed64, in ascending order.
                    Bytes expected = {0x08, 0x96, 0x01, 0x12, 0x03, 'a', 'b', 'c'};
                    for (const ULONG64 tag : tags) {
                        expected = Concat({expected, {0x19}, Fixed64(tag)});
                    }
                    EXPECT_EQ(ours, expected);
                }
            }
        }
        event->Release();
        EXPECT_EQ(listed.GetRefCount(), 1u);
    }
}

// Text of every length from none to past the blocks the encoder narrows at
// once, all ASCII or with one unit above 0x7F at the start, the middle or the
// end (where the overlapping last block reads it): the same bytes as the
// generic walk, and the right UTF-8 on the wire.
TEST_F(EventCodecTest, TextOfEveryLengthAgreesWithTheGenericWalk)
{
    qv::testing::ManifestBus other(static_cast<qv::testing::ManifestBus *>(Bus())->Manifest());
    other.SetContext(m_Harness.Context());
    for (size_t units = 0; units <= 140; ++units) {
        for (const int wideAt : {-1, 0, 1, 2}) {
            std::u16string text(units, u'a');
            for (size_t i = 0; i < units; ++i) {
                text[i] = static_cast<char16_t>(u'!' + i % 90);
            }
            if (wideAt >= 0) {
                if (units == 0) {
                    continue;
                }
                const size_t at = wideAt == 0 ? 0 : wideAt == 1 ? units / 2 : units - 1;
                text[at] = u'\u00E9';
            }
            Wide name(text);
            IPopulateEvent *populate = m_Harness.NewEvent(kExample);
            const ULONG count = 1;
            ASSERT_EQ(populate->SetFieldData(kCount, &count), STATUS_SUCCESS);
            ASSERT_EQ(populate->SetFieldData(kName, &name.String), STATUS_SUCCESS);
            ITagCollection *none = codec_test::MakeTags({});
            ASSERT_EQ(populate->SetFieldData(kTags, &none), STATUS_SUCCESS);
            none->Release();
            IEvent *event = CodecHarness::Complete(populate);
            ASSERT_NE(event, nullptr);
            const Bytes ours = Serialize(event);
            ULONG size = 0;
            ASSERT_EQ(SerializeEvent(&other, event, nullptr, 0, 0, &size), STATUS_BUFFER_TOO_SMALL);
            Bytes theirs(size);
            ULONG length = 0;
            ASSERT_EQ(SerializeEvent(&other, event, theirs.data(), size, 0, &length), STATUS_SUCCESS);
            theirs.resize(length);
            EXPECT_EQ(ours, theirs) << units << " " << wideAt;
            std::string utf8;
            for (const char16_t unit : text) {
                if (unit < 0x80) {
                    utf8 += static_cast<char>(unit);
                } else {
                    utf8 += static_cast<char>(0xC0 | unit >> 6);
                    utf8 += static_cast<char>(0x80 | (unit & 0x3F));
                }
            }
            Bytes expected = {0x08, 0x01, 0x12};
            for (ULONG n = static_cast<ULONG>(utf8.size()); n >= 0x80; n >>= 7) {
                expected.push_back(static_cast<UCHAR>(n | 0x80));
            }
            expected.push_back(static_cast<UCHAR>(utf8.size() >= 0x80 ? utf8.size() >> 7 : utf8.size()));
            expected.insert(expected.end(), utf8.begin(), utf8.end());
            EXPECT_EQ(ours, expected) << units << " " << wideAt;
            // And back: the decoder widens the text into the new event at every length.
            IEvent *back = nullptr;
            ASSERT_EQ(Deserialize(kExample, ours, &back), STATUS_SUCCESS) << units << " " << wideAt;
            const auto *decoded = static_cast<const UNICODE_STRING *>(back->GetFieldData(kName));
            ASSERT_NE(decoded, nullptr);
            EXPECT_EQ(std::u16string(decoded->Buffer, decoded->Length / 2), text) << units << " " << wideAt;
            back->Release();
            event->Release();
        }
    }
}

// Plans live with each bus's manifest: two buses whose manifests give one
// event id different layouts each decode and encode by their own, message
// after message, once both keep plans of it and in either order.
TEST_F(EventCodecTest, TwoBusesKeepTheirOwnLayoutsOfOneEventId)
{
    const char *const otherSource = R"(
        module "sarnel-sensor" version "1" kind 1 flags 0 {
            class 0x3F9 class 0x40D class 0x448 class 0x44B class 0x487
        }
        filter Pass 0x3F9
        receiver Sink 0x3F9
        field 1 Count type 3 wire 0
        field 4 Big type 1 wire 1
        event 0x31000001 Example { Big tag 4 Count tag 1 }
        route Example { node Pass { yes { now Sink } no { } } }
    )";
    qv::testing::CompiledConfiguration configuration(otherSource);
    ASSERT_TRUE(configuration.Ok()) << configuration.Error();
    qv::testing::ManifestBus other(configuration.Manifest());
    other.SetContext(m_Harness.Context());
    // Example here: Count 150, Name "abc", Tags {1, 2}; there: Big (fixed64 at tag 4), Count.
    const Bytes ours = Concat({{0x08, 0x96, 0x01, 0x12, 0x03, 'a', 'b', 'c'}, {0x19}, Fixed64(1), {0x19}, Fixed64(2)});
    const Bytes theirs = Concat({{0x21}, Fixed64(0x0123456789ABCDEFull), {0x08, 0x2A}});
    for (int round = 0; round < 3; ++round) {
        for (const bool otherFirst : {false, true}) {
            for (int step = 0; step < 2; ++step) {
                const bool onOther = otherFirst == (step == 0);
                IEventBus *bus = onOther ? static_cast<IEventBus *>(&other) : Bus();
                const Bytes &own = onOther ? theirs : ours;
                const Bytes &foreign = onOther ? ours : theirs;
                IEvent *event = nullptr;
                ASSERT_EQ(DeserializeEvent(bus, kExample, own.data(), own.size(), &event, COMPLETE_EVENT_REPORT),
                          STATUS_SUCCESS)
                    << round << " " << onOther;
                if (onOther) {
                    EXPECT_EQ(*static_cast<const ULONG64 *>(event->GetFieldData(kBig)), 0x0123456789ABCDEFull);
                    EXPECT_EQ(*static_cast<const ULONG *>(event->GetFieldData(kCount)), 42u);
                    EXPECT_EQ(event->GetFieldData(kName), nullptr);
                } else {
                    EXPECT_EQ(*static_cast<const ULONG *>(event->GetFieldData(kCount)), 150u);
                    EXPECT_EQ(event->GetFieldData(kBig), nullptr);
                }
                // Encoded on its own bus by that bus's layout, byte for byte.
                Bytes again(own.size() + 32);
                ULONG length = 0;
                ASSERT_EQ(SerializeEvent(bus, event, again.data(), static_cast<ULONG>(again.size()), 0, &length),
                          STATUS_SUCCESS);
                again.resize(length);
                EXPECT_EQ(again, own) << round << " " << onOther;
                event->Release();
                // The other layout's message is refused: a field this layout lacks.
                IEvent *refused = nullptr;
                EXPECT_EQ(DeserializeEvent(bus, kExample, foreign.data(), foreign.size(), &refused,
                                           COMPLETE_EVENT_REPORT),
                          STATUS_DATA_ERROR)
                    << round << " " << onOther;
                EXPECT_EQ(refused, nullptr);
            }
        }
    }
}

// A decoded number keeps its field's width of what the message holds, the
// slot's bytes beyond it zero, for every width and wire type, however wide
// the number on the wire.
TEST_F(EventCodecTest, DecodedNumbersKeepTheirFieldsWidth)
{
    const auto varint = [](USHORT field, ULONG64 value) {
        Bytes bytes = {static_cast<UCHAR>(field << 3)};
        for (; value >= 0x80; value >>= 7) {
            bytes.push_back(static_cast<UCHAR>(value | 0x80));
        }
        bytes.push_back(static_cast<UCHAR>(value));
        return bytes;
    };
    const auto fixed = [](USHORT field, ULONG wireType, ULONG64 value, size_t size) {
        Bytes bytes = {static_cast<UCHAR>(field << 3 | wireType)};
        for (size_t i = 0; i < size; ++i) {
            bytes.push_back(static_cast<UCHAR>(value >> (8 * i)));
        }
        return bytes;
    };
    struct Case {
        USHORT Field;
        Bytes Message;
        ULONG64 Expected;
    };
    const Case cases[] = {
        {kSmall, varint(kSmall, 0x7F), 0x7F},
        {kSmall, varint(kSmall, 0x1234567890ABCDEFull), 0xEF},
        {kShort, varint(kShort, 0x18001), 0x8001},
        {kShort, varint(kShort, ~0ull), 0xFFFF},
        {kCount, varint(kCount, 150), 150},
        {kCount, varint(kCount, 0x123456789ull), 0x23456789},
        {kBig, varint(kBig, ~0ull), ~0ull},
        {kBig, varint(kBig, 0), 0},
        {kWide, fixed(kWide, 1, 0x0123456789ABCDEFull, 8), 0x0123456789ABCDEFull},
        {kWord, fixed(kWord, 5, 0xDEADBEEF, 4), 0xDEADBEEF},
    };
    for (const Case &c : cases) {
        IEvent *event = nullptr;
        ASSERT_EQ(Deserialize(kEverything, c.Message, &event, COMPLETE_EVENT_ALLOW_MISSING), STATUS_SUCCESS)
            << c.Field << " " << c.Expected;
        // A scalar slot's value is 8 bytes whatever the field's width.
        const void *stored = event->GetFieldData(c.Field);
        ASSERT_NE(stored, nullptr);
        ULONG64 value = 0;
        std::memcpy(&value, stored, sizeof(value));
        EXPECT_EQ(value, c.Expected) << c.Field;
        event->Release();
    }
}

// A decoded event's free slots are cleared by their keys alone; fields an
// enhancer sets on it later (part by part, through the generic setter) must
// still read as on an event built field by field, byte for byte, also when
// the decoded event's block held another event before.
TEST_F(EventCodecTest, FieldsSetLaterOnADecodedEventReadAsOnAnEventBuiltWholeAfterwards)
{
    const ULONG count = 5;
    const ULONG64 opt = 3;
    const ULONG word = 7;
    const ULONG64 ones = ~0ull;
    const ULONG high = 0xFFFFFFFF;
    IPopulateEvent *whole = m_Harness.NewEvent(kOptional);
    EXPECT_EQ(whole->FastPopulateField(kCount, &high, ULONG{kOpt}, &ones, ULONG{kOptWord}, &high, ULONG{kOptCount},
                                       &high, ULONG{0}),
              STATUS_SUCCESS);
    IEvent *wholeEvent = CodecHarness::Complete(whole, COMPLETE_EVENT_REPORT);
    ASSERT_NE(wholeEvent, nullptr);
    const Bytes full = Serialize(wholeEvent);
    wholeEvent->Release();
    const Bytes countOnly = {0x08, 0x05};
    for (int round = 0; round < 3; ++round) {
        IEvent *earlier = nullptr;
        ASSERT_EQ(Deserialize(kOptional, full, &earlier, COMPLETE_EVENT_ALLOW_MISSING), STATUS_SUCCESS);
        earlier->Release(); // its block is likely the next event's
        IEvent *decoded = nullptr;
        ASSERT_EQ(Deserialize(kOptional, countOnly, &decoded, COMPLETE_EVENT_ALLOW_MISSING), STATUS_SUCCESS);
        void *object = nullptr;
        ASSERT_EQ(decoded->QueryInterface(IID_IEnhanceEvent, &object), STATUS_SUCCESS);
        auto *enhance = static_cast<IEnhanceEvent *>(object);
        EXPECT_EQ(enhance->SetFieldDataInFieldList(Bus(), kOpt, &opt), STATUS_SUCCESS);
        EXPECT_EQ(enhance->SetFieldDataInFieldList(Bus(), kOptWord, &word), STATUS_SUCCESS);
        enhance->Release();

        IPopulateEvent *populate = m_Harness.NewEvent(kOptional);
        EXPECT_EQ(populate->SetFieldData(kCount, &count), STATUS_SUCCESS);
        EXPECT_EQ(populate->SetFieldData(kOpt, &opt), STATUS_SUCCESS);
        EXPECT_EQ(populate->SetFieldData(kOptWord, &word), STATUS_SUCCESS);
        IEvent *built = CodecHarness::Complete(populate, COMPLETE_EVENT_REPORT);
        ASSERT_NE(built, nullptr);

        PopulateEvent *a = PopulateEvent::FromEvent(decoded);
        PopulateEvent *b = PopulateEvent::FromEvent(built);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(a->GetCapacity(), b->GetCapacity());
        for (USHORT i = 0; i < a->GetCapacity(); ++i) {
            const POPULATE_FIELD_SLOT &x = a->GetSlots()[i];
            const POPULATE_FIELD_SLOT &y = b->GetSlots()[i];
            ASSERT_EQ(x.FieldId, y.FieldId) << i;
            if (y.FieldId == 0) {
                EXPECT_EQ(std::memcmp(&x, &y, POPULATE_SLOT_KEY_BYTES), 0) << i;
            } else {
                EXPECT_EQ(std::memcmp(&x, &y, sizeof(x)), 0) << "slot " << i << " field " << y.FieldId;
            }
        }
        EXPECT_EQ(decoded->GetFieldData(kOptCount), nullptr);
        EXPECT_EQ(Serialize(decoded), Serialize(built));
        decoded->Release();
        built->Release();
    }
}

// Decoded strings and buffers go into the storage beside the slots while it
// lasts; what no longer fits gets its own block, and both read back whole.
TEST_F(EventCodecTest, DecodedValuesBeyondTheStorageGetBlocksOfTheirOwn)
{
    const std::string longName(3000, 'n');
    const std::string longText(3000, 't');
    Bytes message = Concat({{0x08, 0x01, 0x12, 0xB8, 0x17}, Bytes(longName.begin(), longName.end())});
    message = Concat({message, {0x52, 0xB8, 0x17}, Bytes(longText.begin(), longText.end())});
    message = Concat({message, {0x4A, 0x03, 0x01, 0x02, 0x03}});
    const LONG64 strings = m_Counters.Objects(QV_TAG_STRING);
    const LONG64 buffers = m_Counters.Objects(QV_TAG_SIZED_DATA);
    for (const ULONG eventId : {kEverything}) {
        IEvent *event = nullptr;
        ASSERT_EQ(Deserialize(eventId, message, &event, COMPLETE_EVENT_ALLOW_MISSING), STATUS_SUCCESS);
        // The name (6 KB of UTF-16) fits the storage, the text then no longer does.
        EXPECT_EQ(m_Counters.Objects(QV_TAG_STRING), strings);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_SIZED_DATA), buffers + 1);
        const auto *name = static_cast<const UNICODE_STRING *>(event->GetFieldData(kName));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::u16string(name->Buffer, name->Length / 2), std::u16string(longName.begin(), longName.end()));
        EXPECT_EQ(name->MaximumLength, name->Length + 2);
        EXPECT_EQ(name->Buffer[name->Length / 2], 0);
        const auto *text = static_cast<const SIZED_BUFFER *>(event->GetFieldData(kText));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(text->Data), text->Size / 2),
                  std::u16string(longText.begin(), longText.end()));
        const auto *blob = static_cast<const SIZED_BUFFER *>(event->GetFieldData(kBlob));
        ASSERT_NE(blob, nullptr);
        EXPECT_EQ(Bytes(blob->Data, blob->Data + blob->Size), Bytes({0x01, 0x02, 0x03}));
        event->Release();
    }
    EXPECT_EQ(m_Counters.Objects(QV_TAG_STRING), strings);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_SIZED_DATA), buffers);
}

TEST_F(EventCodecTest, FieldsInAnyOrderAndRepeatedTagsGather)
{
    const Bytes reordered = Concat({{0x19}, Fixed64(9), {0x12, 0x01, 'x', 0x19}, Fixed64(3), {0x08, 0x07, 0x19},
                                    Fixed64(MakeTag(2, 1))});
    IEvent *event = nullptr;
    ASSERT_EQ(Deserialize(kExample, reordered, &event), STATUS_SUCCESS);
    ITagCollection *tags = *static_cast<ITagCollection *const *>(event->GetFieldData(kTags));
    ULONG count = 0;
    ASSERT_EQ(tags->GetTagCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(Serialize(event), Concat({{0x08, 0x07, 0x12, 0x01, 'x', 0x19}, Fixed64(3), {0x19}, Fixed64(9), {0x19},
                                         Fixed64(MakeTag(2, 1))}));
    event->Release();
}

// More tags than the decoder keeps inline, two collections interleaved and
// one tag twice: each collection gets its own tags once. A reserved tag
// refuses the message.
TEST_F(EventCodecTest, ManyTagsOfTwoCollectionsInterleavedDecodeApart)
{
    Bytes message;
    for (ULONG i = 0; i < 40; ++i) {
        message = Concat({message, {0x09}, Fixed64(MakeTag(1, i)), {0x11}, Fixed64(MakeTag(2, i))});
    }
    message = Concat({message, {0x09}, Fixed64(MakeTag(1, 7))});
    IEvent *event = nullptr;
    ASSERT_EQ(Deserialize(kTagsOnly, message, &event), STATUS_SUCCESS);
    for (const auto &[field, group] : {std::pair{kTags, USHORT{1}}, std::pair{kOptTags, USHORT{2}}}) {
        ITagCollection *tags = *static_cast<ITagCollection *const *>(event->GetFieldData(field));
        ULONG count = 0;
        ASSERT_EQ(tags->GetTagCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(count, 40u);
        for (ULONG i = 0; i < 40; ++i) {
            const ULONG64 tag = MakeTag(group, i);
            EXPECT_TRUE(tags->ContainsTag(&tag)) << group << ":" << i;
        }
    }
    event->Release();

    const Bytes reserved = Concat({message, {0x11}, Fixed64(TAG_RESERVED_BIT | 5)});
    event = nullptr;
    EXPECT_EQ(Deserialize(kTagsOnly, reserved, &event), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(event, nullptr);
}

TEST_F(EventCodecTest, EmptyTagCollectionsDecodeByOptionality)
{
    // No tag fields at all: the mandatory one becomes an empty collection,
    // the optional one stays absent.
    IEvent *event = nullptr;
    ASSERT_EQ(Deserialize(kTagsOnly, {}, &event), STATUS_SUCCESS);
    const void *slot = event->GetFieldData(kTags);
    ASSERT_NE(slot, nullptr);
    ITagCollection *tags = *static_cast<ITagCollection *const *>(slot);
    ULONG count = 9;
    ASSERT_EQ(tags->GetTagCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(event->GetFieldData(kOptTags), nullptr);
    EXPECT_TRUE(Serialize(event).empty());
    event->Release();
}

TEST_F(EventCodecTest, LongTextFitsOnlyTheLargeString)
{
    // 0x8000 characters: 0x10000 UTF-16 bytes.
    Bytes message = {0x08, 0x01, 0x12, 0x80, 0x80, 0x02};
    message.insert(message.end(), 0x8000, 'x');
    EXPECT_EQ(DeserializeStatus(kExample, message, COMPLETE_EVENT_ALLOW_MISSING), STATUS_INTEGER_OVERFLOW);
    IEvent *event = nullptr;
    ASSERT_EQ(Deserialize(kLargeText, message, &event), STATUS_SUCCESS);
    const auto *text = static_cast<const SIZED_BUFFER *>(event->GetFieldData(kText));
    EXPECT_EQ(text->Size, 0x10000u);
    EXPECT_EQ(Serialize(event), message);
    event->Release();
}

// ---- Refusals --------------------------------------------------------------------

struct RefusedMessage {
    const char *Name;
    ULONG EventId;
    Bytes Message;
    NTSTATUS Status;
};

void PrintTo(const RefusedMessage &c, std::ostream *os) { *os << c.Name; }

class EventDecodeRefusalTest : public EventCodecTest, public ::testing::WithParamInterface<RefusedMessage> {};

TEST_P(EventDecodeRefusalTest, IsRefusedAndNothingLeaks)
{
    EXPECT_EQ(DeserializeStatus(GetParam().EventId, GetParam().Message), GetParam().Status);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, EventDecodeRefusalTest,
    ::testing::Values(
        RefusedMessage{"UnknownFieldNumber", kExample, {0x08, 0x01, 0x12, 0x00, 0x20, 0x01}, STATUS_DATA_ERROR},
        RefusedMessage{"WrongWireType", kExample, {0x0D, 0x01, 0x00, 0x00, 0x00}, STATUS_DATA_ERROR},
        RefusedMessage{"TagsAsVarint", kExample, {0x18, 0x01}, STATUS_DATA_ERROR},
        RefusedMessage{"GroupWireType", kExample, {0x0B}, STATUS_DATA_ERROR},
        RefusedMessage{"FieldTwice", kExample, {0x08, 0x01, 0x08, 0x02}, STATUS_FIELD_ALREADY_SET},
        // The second text is converted into the event's storage before its slot is found taken.
        RefusedMessage{"StringTwice", kExample, {0x08, 0x01, 0x12, 0x01, 'a', 0x12, 0x02, 0xC3, 0xA9},
                       STATUS_FIELD_ALREADY_SET},
        RefusedMessage{"TruncatedVarint", kExample, {0x08, 0x96}, STATUS_BUFFER_OVERFLOW},
        RefusedMessage{"TruncatedTag", kExample, {0x80}, STATUS_BUFFER_OVERFLOW},
        RefusedMessage{"MalformedVarint", kExample, {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
                       STATUS_PB_MALFORMED},
        RefusedMessage{"StringPastTheEnd", kExample, {0x12, 0x05, 'a'}, STATUS_BUFFER_OVERFLOW},
        RefusedMessage{"BadUtf8", kExample, {0x12, 0x01, 0xFF}, STATUS_UNSUCCESSFUL},
        RefusedMessage{"TagPastTheEnd", kExample, {0x19, 0x01, 0x02}, STATUS_BUFFER_OVERFLOW},
        RefusedMessage{"ReservedTag", kExample, Concat({{0x19}, Fixed64(1ull << 63)}), STATUS_BAD_CONFIGURATION},
        RefusedMessage{"MandatoryMissing", kExample, {0x08, 0x01}, STATUS_NOT_FOUND},
        RefusedMessage{"UnknownEvent", 0x31000FFF, {}, STATUS_NOT_FOUND},
        RefusedMessage{"CollectionPastTheEnd", kEverything, {0x5A, 0x05, 0x02, 0x08}, STATUS_INVALID_PARAMETER},
        RefusedMessage{"CollectionOfUnknownFormat", kEverything, {0x5A, 0x03, 0x02, 0x08, 0x7F},
                       STATUS_CC_FORMAT_NOT_FOUND},
        RefusedMessage{"CollectionWithoutVersion", kEverything, {0x5A, 0x02, 0x08, 0x70}, STATUS_VERSION_MISMATCH},
        // A string declared with wire type 0: the number is never handed to
        // the event as its string.
        RefusedMessage{"StringDeclaredAsVarint", kBadStringEvent, {0x08, 0x01}, STATUS_NOT_SUPPORTED}),
    [](const ::testing::TestParamInfo<RefusedMessage> &param) { return std::string(param.param.Name); });

TEST_F(EventCodecTest, EveryTruncationOfAValidMessageIsRefusedCleanly)
{
    IContextCollection *nested = Nested(u"cut", 1);
    IEvent *event = Everything(nested);
    const Bytes bytes = Serialize(event);
    event->Release();
    nested->Release();
    for (size_t length = 0; length < bytes.size(); ++length) {
        Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        IEvent *partial = nullptr;
        const NTSTATUS status = Deserialize(kEverything, cut, &partial, COMPLETE_EVENT_ALLOW_MISSING);
        // A cut between fields is a shorter valid message.
        if (NT_SUCCESS(status)) {
            partial->Release();
        } else {
            EXPECT_EQ(partial, nullptr);
        }
    }
    // A flipped byte anywhere is read or refused, never more.
    for (size_t at = 0; at < bytes.size(); ++at) {
        Bytes flipped = bytes;
        flipped[at] ^= 0xA5;
        IEvent *decoded = nullptr;
        if (NT_SUCCESS(Deserialize(kEverything, flipped, &decoded, COMPLETE_EVENT_ALLOW_MISSING))) {
            decoded->Release();
        }
    }
}

TEST_F(EventCodecTest, LengthBeyond32BitsIsRefused)
{
    IEvent *event = nullptr;
    const UCHAR byte = 0;
    EXPECT_EQ(DeserializeEvent(Bus(), kExample, &byte, size_t{1} << 32, &event, 0), STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(DeserializeEvent(Bus(), kExample, nullptr, 1, &event, 0), STATUS_INVALID_PARAMETER);
}

// ---- Layouts the writer refuses ------------------------------------------------------

TEST_F(EventCodecTest, TagCollectionsNeedFixed64AndStringsLengthDelimited)
{
    // A tag field of wire type 2 would put bare 8-byte tags in length-delimited
    // fields; a string of wire type 0 would put its pointer on the wire.
    IPopulateEvent *populate = m_Harness.NewEvent(kBadTagsEvent);
    ITagCollection *tags = codec_test::MakeTags({1});
    ASSERT_EQ(populate->SetFieldData(kBadTags, &tags), STATUS_SUCCESS);
    tags->Release();
    IEvent *event = CodecHarness::Complete(populate);
    ULONG size = 0;
    EXPECT_EQ(ContainsOnlyLegalFields(Bus(), event), STATUS_PB_BAD_WIRE_TYPE);
    EXPECT_EQ(SerializeEvent(Bus(), event, nullptr, 0, 0, &size), STATUS_PB_BAD_WIRE_TYPE);
    event->Release();

    populate = m_Harness.NewEvent(kBadStringEvent);
    Wide text(std::string("pointer"));
    ASSERT_EQ(populate->SetFieldData(kBadString, &text.String), STATUS_SUCCESS);
    event = CodecHarness::Complete(populate);
    EXPECT_EQ(SerializeEvent(Bus(), event, nullptr, 0, 0, &size), STATUS_PB_BAD_WIRE_TYPE);
    event->Release();
}

TEST_F(EventCodecTest, AnOptionalTagFieldHoldingNoCollectionIsLeftOut)
{
    // The size pass counts nothing for it; the write pass must agree.
    IPopulateEvent *populate = m_Harness.NewEvent(kTagsOnly);
    ITagCollection *tags = codec_test::MakeTags({4});
    ITagCollection *none = nullptr;
    ASSERT_EQ(populate->SetFieldData(kTags, &tags), STATUS_SUCCESS);
    ASSERT_EQ(populate->SetFieldData(kOptTags, &none), STATUS_SUCCESS);
    tags->Release();
    IEvent *event = CodecHarness::Complete(populate);
    ASSERT_NE(event->GetFieldData(kOptTags), nullptr);
    EXPECT_EQ(Serialize(event), Concat({{0x09}, Fixed64(4)}));
    event->Release();
}

// ---- An independent reader -------------------------------------------------------------

std::string FindProtoc()
{
    const char *path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/protoc";
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// protoc's escaping of bytes that do not form a message.
std::string CEscape(const Bytes &bytes)
{
    std::string out;
    for (const UCHAR c : bytes) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '"': out += "\\\""; break;
        case '\'': out += "\\'"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                out += static_cast<char>(c);
            } else {
                char octal[5];
                snprintf(octal, sizeof(octal), "\\%03o", c);
                out += octal;
            }
        }
    }
    return out;
}

std::string Hex(ULONG64 value, int digits)
{
    char text[24];
    snprintf(text, sizeof(text), "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

TEST_F(EventCodecTest, ProtocDecodeRawReadsOurFieldsWireTypesAndValues)
{
    const std::string protoc = FindProtoc();
    if (protoc.empty()) {
        GTEST_SKIP() << "protoc is not installed (Debian package protobuf-compiler)";
    }
    IContextCollection *nested = Nested(u"in", 42);
    IEvent *event = Everything(nested);
    const Bytes bytes = Serialize(event);
    event->Release();

    ULONG nestedSize = 0;
    ASSERT_EQ(nested->Serialize(nullptr, 0, &nestedSize), STATUS_SUCCESS);
    Bytes nestedBytes(nestedSize);
    ASSERT_EQ(nested->Serialize(nestedBytes.data(), nestedSize, &nestedSize), STATUS_SUCCESS);
    nested->Release();

    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("event_codec_" + std::to_string(getpid()) + ".bin");
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string command = protoc + " --decode_raw < " + file.string() + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[512];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        output.append(chunk, n);
    }
    const int rc = pclose(pipe);
    std::filesystem::remove(file);
    ASSERT_EQ(rc, 0) << output;

    // decode_raw prints varints in decimal, fixed64 and fixed32 as 0x with 16
    // and 8 digits, and length-delimited bytes that are no message quoted.
    const std::u16string name = u"na\u00EFve \U0001F600";
    const std::string utf8 = "na\xC3\xAFve \xF0\x9F\x98\x80";
    const std::string largeUtf8 = "large \xC3\xA9t\xC3\xA9";
    const std::string expected = "1: 4294967295\n"
                                 "2: \"" + CEscape(Bytes(utf8.begin(), utf8.end())) + "\"\n" +
                                 "3: " + Hex(5, 16) + "\n" +
                                 "3: " + Hex(MakeTag(0x1800, 0x21), 16) + "\n" +
                                 "3: " + Hex(MakeTag(0xFFFF, 0xFFFFFFFF), 16) + "\n" +
                                 "4: 18446744073709551615\n"
                                 "5: " + Hex(0x0123456789ABCDEFull, 16) + "\n" +
                                 "6: " + Hex(0xDEADBEEF, 8) + "\n" +
                                 "7: 255\n"
                                 "8: 32769\n"
                                 "9: \"" + CEscape({0x00, 0x01, 0xFF, 0x80}) + "\"\n" +
                                 "10: \"" + CEscape(Bytes(largeUtf8.begin(), largeUtf8.end())) + "\"\n" +
                                 "11: \"" + CEscape(nestedBytes) + "\"\n";
    EXPECT_EQ(output, expected);
}

// A bus that hides one field's data, as a manifest with a broken field list would.
class FieldHidingBus final : public qv::testing::ManifestBus {
public:
    FieldHidingBus(const EventInfoManifest *manifest, USHORT hidden) : ManifestBus(manifest), m_Hidden(hidden) {}
    const MANIFEST_FIELD_ENTRY *GetFieldData(USHORT fieldId) override
    {
        return fieldId == m_Hidden ? nullptr : ManifestBus::GetFieldData(fieldId);
    }

private:
    USHORT m_Hidden;
};

class PlannedEventTest : public EventCodecTest {
protected:
    struct Outcome {
        NTSTATUS Status = STATUS_SUCCESS;
        std::string Trace;
        NTSTATUS Encoded = STATUS_SUCCESS; // the codec's answer for the event
        Bytes Message;
        std::vector<POPULATE_FIELD_SLOT> Slots; // the set ones; free ones by their id alone
    };

    // The event's message, or the codec's refusal (a mandatory field missing).
    void Encode(IEvent *event, Outcome *outcome)
    {
        if (PopulateEvent *concrete = PopulateEvent::FromEvent(event)) {
            for (USHORT i = 0; i < concrete->GetCapacity(); ++i) {
                POPULATE_FIELD_SLOT slot{};
                std::memcpy(&slot, &concrete->GetSlots()[i], POPULATE_SLOT_KEY_BYTES);
                if (slot.FieldId != 0) {
                    slot = concrete->GetSlots()[i];
                }
                // Copied strings and buffers are compared by the message.
                if ((slot.FieldType & (FIELD_TYPE_STRING | FIELD_TYPE_BUFFER)) != 0) {
                    std::memset(&slot.Value, 0, sizeof(slot.Value));
                }
                outcome->Slots.push_back(slot);
            }
        }
        ULONG size = 0;
        outcome->Encoded = SerializeEvent(Bus(), event, nullptr, 0, EVENT_FORMAT_RECORDER, &size);
        if (outcome->Encoded == STATUS_BUFFER_TOO_SMALL) {
            outcome->Message.resize(size);
            outcome->Encoded =
                SerializeEvent(Bus(), event, outcome->Message.data(), size, EVENT_FORMAT_RECORDER, &size);
            outcome->Message.resize(size);
        }
        event->Release();
    }

    // The trace lines without what tells one call from another (time, thread).
    // The traced lines without their time stamps, from the codec's tag on where they carry it.
    static std::string Messages(const qv::testing::TraceCapture &trace)
    {
        std::string out;
        std::istringstream lines(trace.Messages());
        for (std::string line; std::getline(lines, line);) {
            const size_t at = line.find("populate_event");
            out += (at == std::string::npos ? line : line.substr(at)) + "\n";
        }
        return out;
    }

    // The event through IPopulateEvent, step by step.
    Outcome ByInterface(IEventBus *bus, ULONG eventId, const std::vector<PLANNED_FIELD> &fields, ULONG mode)
    {
        PopulateEvent::ResetOnceReportsForTest();
        qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
        Outcome outcome;
        void *view = nullptr;
        EXPECT_EQ(
            ComponentContextOps.CreateInstance(m_Harness.Context(), CLID_PopulateEvent, IID_IPopulateEvent, &view),
            STATUS_SUCCESS);
        auto *populate = static_cast<IPopulateEvent *>(view);
        NTSTATUS status = populate->InitializeEvent(eventId, bus);
        for (size_t i = 0; NT_SUCCESS(status) && i < fields.size(); ++i) {
            status = populate->SetFieldData(fields[i].FieldId, fields[i].Value);
        }
        IEvent *event = nullptr;
        if (NT_SUCCESS(status)) {
            status = populate->CompleteEvent(&event, mode);
        }
        populate->Release();
        outcome.Status = status;
        outcome.Trace = Messages(trace);
        if (event != nullptr) {
            Encode(event, &outcome);
        }
        return outcome;
    }

    // The plan's event against the step-by-step one: status, trace, encoding and every slot.
    static void ExpectSameOutcome(const Outcome &byPlan, const Outcome &byInterface)
    {
        EXPECT_EQ(byPlan.Status, byInterface.Status);
        EXPECT_EQ(byPlan.Trace, byInterface.Trace);
        EXPECT_EQ(byPlan.Encoded, byInterface.Encoded);
        EXPECT_EQ(byPlan.Message, byInterface.Message);
        ASSERT_EQ(byPlan.Slots.size(), byInterface.Slots.size());
        for (size_t i = 0; i < byPlan.Slots.size(); ++i) {
            EXPECT_EQ(std::memcmp(&byPlan.Slots[i], &byInterface.Slots[i], sizeof(POPULATE_FIELD_SLOT)), 0)
                << "slot " << i << " field " << byInterface.Slots[i].FieldId;
        }
    }

    Outcome ByPlan(IEventBus *bus, ULONG eventId, const std::vector<PLANNED_FIELD> &fields, ULONG mode, bool *planned)
    {
        PopulateEvent::ResetOnceReportsForTest();
        qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
        Outcome outcome;
        IEvent *event = nullptr;
        outcome.Status = PopulatePlannedEvent(m_Harness.Context(), bus, eventId, fields.data(),
                                              static_cast<ULONG>(fields.size()), mode, &event, planned);
        outcome.Trace = Messages(trace);
        if (NT_SUCCESS(outcome.Status) && *planned) {
            EXPECT_NE(event, nullptr);
            if (event != nullptr) {
                Encode(event, &outcome);
            }
        } else {
            EXPECT_EQ(event, nullptr);
        }
        return outcome;
    }
};

TEST_F(PlannedEventTest, EveryCaseGivesWhatTheStepsGive)
{
    const ULONG count = 7;
    const LONG negative = -1;
    const ULONG64 big = ~0ull, zero = 0;
    const ULONG word = 0xDEADBEEF;
    const UCHAR small = 0x80;
    const USHORT shortValue = 0x8001;
    Wide name(std::string("abc"));
    Wide empty(std::string(""));
    UCHAR blobBytes[] = {0x00, 0x01, 0xFF};
    SIZED_BUFFER blob{sizeof(blobBytes), blobBytes};
    std::u16string text = u"large";
    SIZED_BUFFER large{static_cast<ULONG>(text.size() * 2), reinterpret_cast<PUCHAR>(text.data())};
    ITagCollection *tags = codec_test::MakeTags({1, 2});
    ITagCollection *noTags = nullptr;
    IContextCollection *nested = Nested(u"in", 9);
    struct Row {
        const char *Name;
        ULONG EventId;
        std::vector<PLANNED_FIELD> Fields;
        ULONG Mode;
    };
    const Row rows[] = {
        {"every field", kExample, {{kCount, &count}, {kName, &name.String}, {kTags, &tags}}, COMPLETE_EVENT_REPORT},
        {"another order", kExample, {{kTags, &tags}, {kCount, &count}, {kName, &name.String}}, COMPLETE_EVENT_REPORT},
        {"a mandatory field missing", kExample, {{kCount, &count}, {kName, &name.String}}, COMPLETE_EVENT_REPORT},
        {"missing, silently", kExample, {{kCount, &count}}, COMPLETE_EVENT_SILENT},
        {"missing, allowed", kExample, {{kName, &name.String}}, COMPLETE_EVENT_ALLOW_MISSING},
        {"no fields at all", kExample, {}, COMPLETE_EVENT_ALLOW_MISSING},
        {"an undeclared field",
         kExample,
         {{kCount, &count}, {kBig, &big}, {kName, &name.String}},
         COMPLETE_EVENT_REPORT},
        {"a field set twice", kExample, {{kCount, &count}, {kCount, &count}}, COMPLETE_EVENT_ALLOW_MISSING},
        {"a mandatory field without a value", kExample, {{kCount, nullptr}}, COMPLETE_EVENT_ALLOW_MISSING},
        {"an optional field without a value", kOptional, {{kCount, &count}, {kOpt, nullptr}}, COMPLETE_EVENT_REPORT},
        {"optional scalars",
         kOptional,
         {{kOptWord, &word}, {kCount, &count}, {kOptCount, &count}},
         COMPLETE_EVENT_REPORT},
        {"an empty string and no tags",
         kExample,
         {{kCount, &count}, {kName, &empty.String}, {kTags, &noTags}},
         COMPLETE_EVENT_REPORT},
        {"every kind",
         kEverything,
         {{kCount, &negative},
          {kName, &name.String},
          {kTags, &tags},
          {kBig, &big},
          {kWide, &big},
          {kWord, &word},
          {kSmall, &small},
          {kShort, &shortValue},
          {kBlob, &blob},
          {kText, &large},
          {kNested, &nested},
          {kOptName, &name.String}},
         COMPLETE_EVENT_REPORT},
        {"an optional zero that stays out", kSpecialOpt, {{kSpecial, &zero}}, COMPLETE_EVENT_REPORT},
        {"a zero that must be written", kSpecialReq, {{kSpecial, &zero}}, COMPLETE_EVENT_REPORT},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        // Twice: the plan made on the first call, then the one kept.
        for (int call = 0; call < 2; ++call) {
            bool planned = false;
            const Outcome byPlan = ByPlan(Bus(), row.EventId, row.Fields, row.Mode, &planned);
            const Outcome byInterface = ByInterface(Bus(), row.EventId, row.Fields, row.Mode);
            EXPECT_TRUE(planned);
            ExpectSameOutcome(byPlan, byInterface);
            if (!NT_SUCCESS(byInterface.Status) && row.Mode == COMPLETE_EVENT_REPORT) {
                EXPECT_NE(byInterface.Trace, "") << "a refusal the steps trace";
            }
        }
    }
    tags->Release();
    nested->Release();
}

// A field handed over (Adopted) gives the event the steps give, and the
// caller's reference is the event's or released in every case: the
// collection is left with the references it had before it was handed over.
TEST_F(PlannedEventTest, AdoptedCollectionsAreTakenOverInEveryCase)
{
    const ULONG count = 7;
    Wide name(std::string("abc"));
    ITagCollection *tags = codec_test::MakeTags({1, 2});
    IContextCollection *nested = Nested(u"in", 9);
    IContextCollection *none = nullptr;
    struct Row {
        const char *Name;
        ULONG EventId;
        std::vector<PLANNED_FIELD> Fields; // nested's field last but where a row says
        ULONG Mode;
    };
    const Row rows[] = {
        {"kept by its slot",
         kEverything,
         {{kCount, &count}, {kName, &name.String}, {kTags, &tags}, {kNested, &nested}},
         COMPLETE_EVENT_ALLOW_MISSING},
        {"first of the fields", kEverything, {{kNested, &nested}, {kCount, &count}}, COMPLETE_EVENT_ALLOW_MISSING},
        {"completion refused", kEverything, {{kCount, &count}, {kNested, &nested}}, COMPLETE_EVENT_REPORT},
        {"a field before it refused",
         kEverything,
         {{kCount, &count}, {kCount, &count}, {kNested, &nested}},
         COMPLETE_EVENT_ALLOW_MISSING},
        {"a field after it refused",
         kEverything,
         {{kNested, &nested}, {kCount, nullptr}},
         COMPLETE_EVENT_ALLOW_MISSING},
        {"set twice", kEverything, {{kNested, &nested}, {kNested, &nested}}, COMPLETE_EVENT_ALLOW_MISSING},
        {"not of the layout", kExample, {{kCount, &count}, {kNested, &nested}}, COMPLETE_EVENT_ALLOW_MISSING},
        {"no collection", kEverything, {{kCount, &count}, {kNested, &none}}, COMPLETE_EVENT_ALLOW_MISSING},
    };
    const ULONG before = nested->GetRefCount();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        std::vector<PLANNED_FIELD> adopting = row.Fields;
        for (PLANNED_FIELD &field : adopting) {
            field.Adopted = field.FieldId == kNested;
        }
        // Twice: the plan made on the first call, then the one kept.
        for (int call = 0; call < 2; ++call) {
            for (const PLANNED_FIELD &field : adopting) {
                if (field.Adopted && *static_cast<IContextCollection *const *>(field.Value) != nullptr) {
                    nested->AddRef(); // the reference this field hands over
                }
            }
            bool planned = false;
            const Outcome byPlan = ByPlan(Bus(), row.EventId, adopting, row.Mode, &planned);
            const Outcome byInterface = ByInterface(Bus(), row.EventId, row.Fields, row.Mode);
            ASSERT_TRUE(planned);
            ExpectSameOutcome(byPlan, byInterface);
            // Both events are gone: every reference handed over went with them.
            EXPECT_EQ(nested->GetRefCount(), before) << "call " << call;
        }
    }
    tags->Release();
    nested->Release();
}

// Threads that meet an event without a plan at once make one each; one is
// kept, and every event is the same.
TEST_F(PlannedEventTest, ThreadsMakingTheFirstPlanAtOnceBuildTheSameEvents)
{
    auto *ours = dynamic_cast<qv::testing::ManifestBus *>(Bus());
    ASSERT_NE(ours, nullptr);
    const ULONG count = 150;
    Wide name(std::string("abc"));
    ITagCollection *tags = codec_test::MakeTags({1, 2});
    const std::vector<PLANNED_FIELD> fields = {{kCount, &count}, {kName, &name.String}, {kTags, &tags}};
    const Outcome expected = ByInterface(Bus(), kExample, fields, COMPLETE_EVENT_REPORT);
    ASSERT_EQ(expected.Status, STATUS_SUCCESS);
    constexpr int kThreads = 4;
    constexpr int kEvents = 50;
    for (int round = 0; round < 10; ++round) {
        qv::testing::ManifestBus fresh(ours->Manifest());
        fresh.SetContext(m_Harness.Context());
        std::atomic<int> ready{0};
        std::vector<std::vector<Bytes>> messages(kThreads);
        std::vector<int> unplanned(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                for (int i = 0; i < kEvents; ++i) {
                    IEvent *event = nullptr;
                    bool planned = false;
                    const NTSTATUS status = PopulatePlannedEvent(m_Harness.Context(), &fresh, kExample, fields.data(),
                                                                 static_cast<ULONG>(fields.size()),
                                                                 COMPLETE_EVENT_REPORT, &event, &planned);
                    if (!planned || !NT_SUCCESS(status)) {
                        ++unplanned[t];
                        continue;
                    }
                    Bytes message(256);
                    ULONG length = 0;
                    if (!NT_SUCCESS(SerializeEvent(&fresh, event, message.data(), static_cast<ULONG>(message.size()),
                                                   EVENT_FORMAT_RECORDER, &length))) {
                        length = 0;
                    }
                    message.resize(length);
                    messages[t].push_back(std::move(message));
                    event->Release();
                }
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(unplanned[t], 0) << "round " << round << " thread " << t;
            for (const Bytes &message : messages[t]) {
                EXPECT_EQ(message, expected.Message) << "round " << round << " thread " << t;
            }
        }
    }
    tags->Release();
}

TEST_F(PlannedEventTest, WithoutAPlanNothingIsDone)
{
    const ULONG count = 7;
    const std::vector<PLANNED_FIELD> fields = {{kCount, &count}};
    struct Case {
        const char *Name;
        IEventBus *Bus;
        ULONG EventId;
    };
    qv::testing::ManifestBus bare(nullptr); // keeps no plans
    bare.SetContext(m_Harness.Context());
    auto *ours = dynamic_cast<qv::testing::ManifestBus *>(Bus());
    ASSERT_NE(ours, nullptr);
    FieldHidingBus hiding(ours->Manifest(), kTags);
    hiding.SetContext(m_Harness.Context());
    const Case cases[] = {
        {"a bus without plans", &bare, kExample},
        {"an event the bus lacks", Bus(), 0x31000FFF},
        {"a layout field without field data", &hiding, kExample},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        bool planned = true;
        const Outcome outcome = ByPlan(c.Bus, c.EventId, fields, COMPLETE_EVENT_REPORT, &planned);
        EXPECT_FALSE(planned);
        EXPECT_EQ(outcome.Status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.Trace, "");
    }
    // The hiding bus's other events still get plans.
    bool planned = false;
    const Outcome other = ByPlan(&hiding, kOptional, fields, COMPLETE_EVENT_REPORT, &planned);
    EXPECT_TRUE(planned);
    EXPECT_EQ(other.Status, STATUS_SUCCESS);
}

} // namespace
