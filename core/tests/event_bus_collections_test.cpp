// The event bus, one-call throwing, tag sets and context collections working
// together on a real bus built from a compiled configuration: the bus
// configures the EventFormatRegistrar, and a receiver turns the events it
// gets into their event context collections.

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/class_table.h"
#include "core/collections/cc_construct.h"
#include "core/collections/cc_event_formats.h"
#include "core/collections/cc_format_factory.h"
#include "core/collections/cc_interfaces.h"
#include "core/event_throw.h"
#include "core/tag_collection.h"
#include "core/testing/bus_test_fixture.h"

namespace {

using namespace qv::testing;

// Field ids.
enum : USHORT {
    kTime = 1,    // u64, the common field of every event here
    kCount = 10,  // u32: win type 9
    kName = 11,   // UTF-16 string of base type 6: win type 17
    kNested = 12, // context collection (base type 41): win type 4, label format kind 1
    kPort = 13,   // u16: win type 18
    kTags = 14,   // tag collection: win type 13
    kWide = 16,   // u64: win type 7
};

// Event ids.
enum : ULONG {
    kSample = 0x31000001,   // Count Name Tags, optional Nested (requires kInterface), Port, Wide
    kOther = 0x31000002,    // Count
    kEmpty = 0x31000003,    // no own fields, no common ones: no event format
    kDeferred = 0x31000004, // Count Tags, dispatched on the "evdefer" workers
};

// Formats and the interface of the factory configuration below.
enum : ULONG64 {
    kFormat = 0x200,      // u32 exactly one, string zero or more; fulfils kInterface
    kPlainFormat = 0x201, // u32 exactly one; fulfils nothing
    kInterface = 0x900,
};

// The factory configuration is the registrar's record, written as data
// blocks; the registrar is an early component.
std::string CollectionsSource(const std::string &more = "")
{
    return R"(
        module "sarnel-sensor" version "1" kind 1 flags 0 {
            class 0x3EC class 0x3F9 class 0x44B class 0x487 class 0x40D class 0x448 class 0x400044C
            class 0x7E000001 class 0x7E000004 class 0x7E000006 class 0x7E00000A
        }
        field 1 Time type 1 wire 1
        field 10 Count type 3 wire 0
        field 11 Name type 0x2006 wire 2
        field 12 Nested type 0x0429 wire 2
        field 13 Port type 11 wire 0
        field 14 Tags type 0x8817 wire 2
        field 16 Wide type 1 wire 0
        common Time optional tag 1

        event 0x31000001 Sample { Count Name Tags Nested optional requires 0x900 Port optional Wide optional }
        event 0x31000002 Other { Count }
        event 0x31000003 Empty flags 2 { }
        event 0x31000004 Deferred { Count Tags }

        data cc_labels {
            u16 0 u16 5  u16 0 u64 0 u16 0
            u16 3 u16 17 u16 0 u64 0 u16 0
        }
        data cc_formats {
            u64 0x200 u16 2 ptr cc_labels
            u64 0x201 u16 1 ptr cc_labels
        }
        data cc_interface_labels { u16 0 u16 17 u64 0 }
        data cc_interfaces { u64 0x900 u16 1 ptr cc_interface_labels }
        data cc_path { u16 1 }
        data cc_label_fulfilments { u16 1 ptr cc_path u16 0 ptr null }
        data cc_format_fulfilments { u64 0x200 u64 0 ptr cc_label_fulfilments }
        data cc_fulfilments { u64 0x900 u32 1 ptr cc_format_fulfilments }
        data cc_config {
            u32 0
            u32 2 ptr cc_formats
            u32 1 ptr cc_interfaces
            u32 1 ptr cc_fulfilments
        }
        early 0x400044C config cc_config
    )" + Filter("Pass") +
           Receiver("Sink") + Receiver("Txn", CLID_TestTransacted) + more + R"(
        route Sample { node Pass { yes { now Sink } no { } } }
        route Other { node Pass { yes { now Sink } no { } } }
        route Deferred { node Pass { yes { deferred Sink } no { } } }
    )";
}

// The program's classes (the bus, populate events, the collection library,
// the tag set) and the bus test components.
std::span<const CLASS_TABLE_ENTRY> IntegrationClassTable()
{
    static const std::vector<CLASS_TABLE_ENTRY> table = [] {
        std::vector<CLASS_TABLE_ENTRY> rows(GetClassTable().begin(), GetClassTable().end());
        for (const CLASS_TABLE_ENTRY &row : kBusTestClassTable) {
            if (row.ClassId != CLID_EventBus) {
                rows.push_back(row);
            }
        }
        return rows;
    }();
    return table;
}

UNICODE_STRING Text(const char16_t *text)
{
    const auto bytes = static_cast<USHORT>(std::char_traits<char16_t>::length(text) * 2);
    return UNICODE_STRING{bytes, bytes, const_cast<char16_t *>(text)};
}

std::u16string Read(const ReferencedUnicodeString *string)
{
    return std::u16string(string->m_String.Buffer, string->m_String.Length / sizeof(char16_t));
}

// Every tag of a collection in its walk order.
std::vector<ULONG64> TagsOf(ITagCollection *tags)
{
    std::vector<ULONG64> out;
    TagEnumerationContext walk{};
    ULONG size = sizeof(ULONG64);
    ULONG64 tag = 0;
    for (NTSTATUS status = tags->GetFirstTag(0, &walk, &size, &tag); status == STATUS_SUCCESS;
         status = tags->GetNextTag(&walk, &size, &tag)) {
        out.push_back(tag);
        size = sizeof(ULONG64);
    }
    return out;
}

// What the receiver read back from the event context collection of an event
// while it handled it.
struct Observed {
    int Calls = 0;
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    ULONG EventId = 0;
    ULONG64 FormatId = 0;
    bool EventFormat = false;
    ULONG Count = 0;
    std::u16string Name;
    bool NameCopied = false; // the collection's string is its own block
    ITagCollection *Tags = nullptr;
    std::vector<ULONG64> TagValues;
    IContextCollection *Nested = nullptr;
    ULONG NestedValue = 0;
    std::u16string NestedText;
    bool NestedFulfils = false;
    ULONG PortCount = 99;
    ULONG64 Wide = 0;
    ULONG64 Time = 0;
};

class EventBusCollectionsTest : public BusTest {
protected:
    void SetUp() override
    {
        InitializeContextCollections();
        BusTest::SetUp();
    }

    BusHarness &MakeBus(const std::string &source)
    {
        m_Harness = std::make_unique<BusHarness>(source, IntegrationClassTable());
        EXPECT_TRUE(m_Harness->Ok()) << m_Harness->Error();
        return *m_Harness;
    }

    // A snapshot tag collection of a real tag set; one reference.
    static ITagCollection *MakeTags(ComponentContext *context, std::initializer_list<ULONG64> values)
    {
        IObject *object = nullptr;
        EXPECT_EQ(CreateTagSetInstance(context, &object), STATUS_SUCCESS);
        if (object == nullptr) {
            return nullptr;
        }
        void *view = nullptr;
        EXPECT_EQ(object->QueryInterface(IID_ITagSet, &view), STATUS_SUCCESS);
        object->Release();
        auto *set = static_cast<ITagSet *>(view);
        std::vector<const ULONG64 *> refs;
        for (const ULONG64 &value : values) {
            refs.push_back(MakeTagRef(&value));
        }
        EXPECT_EQ(set->PopulateByArray(refs.data(), static_cast<ULONG>(refs.size())), STATUS_SUCCESS);
        ITagCollection *tags = nullptr;
        EXPECT_EQ(set->ProduceTagCollection(false, &tags), STATUS_SUCCESS);
        set->Release();
        return tags;
    }

    // A completed collection of a configured format: label 0 the number,
    // label 1 the text when the format has it.
    static IContextCollection *MakeCollection(ComponentContext *context, ULONG64 formatId, ULONG value,
                                              const char16_t *text)
    {
        IPopulateCollection *populate = nullptr;
        EXPECT_EQ(CreateContextCollectionWithFormat(context, formatId, &populate), STATUS_SUCCESS);
        if (populate == nullptr) {
            return nullptr;
        }
        EXPECT_EQ(populate->AppendElementValue(context, 0, &value), STATUS_SUCCESS);
        if (text != nullptr) {
            const UNICODE_STRING string = Text(text);
            EXPECT_EQ(populate->AppendElementValue(context, 1, &string), STATUS_SUCCESS);
        }
        IContextCollection *done = nullptr;
        EXPECT_EQ(populate->CollectionCompleted(&done), STATUS_SUCCESS);
        populate->Release();
        return done;
    }

    // Sink turns every event it gets into its event context collection and
    // reads the fields back through the field-id operations.
    void ObserveAtSink(Observed *observed)
    {
        State().OnEvent("Sink", [observed](const std::string &, const EVENT_DISPATCH_INFO *, IEvent *event, ULONG64) {
            ++observed->Calls;
            observed->EventId = event->GetEventId();
            IContextCollection *ecc = nullptr;
            observed->Status = EventToContextCollection(static_cast<IObject *>(event), event, &ecc);
            if (!NT_SUCCESS(observed->Status) || ecc == nullptr) {
                return;
            }
            observed->FormatId = ecc->GetFormatId();
            IContextCollectionFormat *format = ecc->GetFormat();
            observed->EventFormat = format != nullptr && format->IsEventFormat();
            CC_ELEMENT element{};
            if (ecc->GetFieldElementAt(kCount, 0, &element) == STATUS_SUCCESS && element.Kind == CcElementUInt32) {
                observed->Count = element.UInt32;
            }
            if (ecc->GetElementByLabelOrFieldId(kName, 0, &element) == STATUS_SUCCESS &&
                element.Kind == CcElementUnicodeString) {
                observed->Name = Read(element.String);
                const auto *original = static_cast<const UNICODE_STRING *>(event->GetFieldData(kName));
                observed->NameCopied = original != nullptr && original->Buffer != element.String->m_String.Buffer;
            }
            if (ecc->GetFieldElementAt(kTags, 0, &element) == STATUS_SUCCESS &&
                element.Kind == CcElementTagCollection) {
                observed->Tags = element.Tags;
                observed->TagValues = TagsOf(element.Tags);
            }
            if (ecc->GetFieldElementAt(kNested, 0, &element) == STATUS_SUCCESS && element.Kind == CcElementCollection) {
                IContextCollection *nested = element.Collection;
                observed->Nested = nested;
                observed->NestedFulfils = nested->FulfillsInterface(event->GetContext(), kInterface);
                if (nested->GetElement(0, 0, &element) == STATUS_SUCCESS && element.Kind == CcElementUInt32) {
                    observed->NestedValue = element.UInt32;
                }
                if (nested->GetElement(1, 0, &element) == STATUS_SUCCESS && element.Kind == CcElementUnicodeString) {
                    observed->NestedText = Read(element.String);
                }
            }
            ecc->GetElementCountByLabelOrFieldId(kPort, &observed->PortCount);
            if (ecc->GetFieldElementAt(kWide, 0, &element) == STATUS_SUCCESS && element.Kind == CcElementInt64) {
                observed->Wide = element.UInt64;
            }
            if (ecc->GetFieldElementAt(kTime, 0, &element) == STATUS_SUCCESS && element.Kind == CcElementInt64) {
                observed->Time = element.UInt64;
            }
            ecc->Release();
        });
    }

    // Whether the context's factory has a format; the factory is the one
    // the context has now (a new, empty one when nobody holds one).
    static bool HasFormat(ComponentContext *context, ULONG64 formatId, ULONG *factoryRefs = nullptr)
    {
        IContextCollectionFormatFactory *factory = nullptr;
        EXPECT_EQ(GetContextCollectionFormatFactory(context, &factory), STATUS_SUCCESS);
        if (factory == nullptr) {
            return false;
        }
        IContextCollectionFormat *format = nullptr;
        const NTSTATUS status = factory->GetFormat(formatId, &format);
        if (format != nullptr) {
            format->Release();
        }
        if (factoryRefs != nullptr) {
            *factoryRefs = factory->GetRefCount();
        }
        factory->Release();
        return NT_SUCCESS(status);
    }
};

// A component throws an event with a real tag collection and a nested
// collection of a configured format; the receiver reads every field back
// from the event's context collection inside HandleEvent.
TEST_F(EventBusCollectionsTest, ReceiverReadsTheThrownFieldsFromTheEventContextCollection)
{
    BusHarness &harness = MakeBus(CollectionsSource());
    ASSERT_TRUE(harness.Ok());
    ASSERT_EQ(harness.Start(), STATUS_SUCCESS) << Trace().Text();
    IEventBus *bus = harness.Bus();
    ComponentContext *context = harness.Context();
    // Set up as the configuration manager does it: the transacted receiver
    // beside the registrar was prepared with the bus and committed, and the
    // registrar's event formats are in place.
    EXPECT_EQ(State().Steps(), (std::vector<std::string>{"Txn:prepare:bus", "Txn:commit:Txn", "Txn:committed"}));
    EXPECT_TRUE(HasFormat(context, CcEventFormatId(kSample)));
    EXPECT_TRUE(HasFormat(context, CcEventFormatId(kOther)));
    EXPECT_FALSE(HasFormat(context, CcEventFormatId(kEmpty)));

    Observed observed;
    ObserveAtSink(&observed);

    const ULONG64 systemTag = MakeTag(0, 5);
    const ULONG64 longTag = MakeTag(0x1800, 7);
    const ULONG64 otherLongTag = MakeTag(0x1800, 0x21);
    ITagCollection *tags = MakeTags(context, {otherLongTag, systemTag, longTag});
    ASSERT_NE(tags, nullptr);
    IContextCollection *nested = MakeCollection(context, kFormat, 77, u"inner");
    ASSERT_NE(nested, nullptr);

    const ULONG count = 42;
    const UNICODE_STRING name = Text(u"proc");
    const ULONG64 wide = 0x8000000000000001ull;
    const ULONG64 time = 0x01DC000012345678ull;
    ASSERT_EQ(FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, kSample, bus, ULONG{kCount}, &count, ULONG{kName}, &name,
                                        ULONG{kTags}, &tags, ULONG{kNested}, &nested, ULONG{kWide}, &wide,
                                        ULONG{kTime}, &time, ULONG{0}),
              STATUS_SUCCESS)
        << Trace().Text();

    ASSERT_EQ(observed.Calls, 1);
    ASSERT_EQ(observed.Status, STATUS_SUCCESS) << Trace().Text();
    EXPECT_EQ(observed.EventId, kSample);
    EXPECT_EQ(observed.FormatId, CcEventFormatId(kSample));
    EXPECT_TRUE(observed.EventFormat);
    EXPECT_EQ(observed.Count, 42u);
    EXPECT_EQ(observed.Name, u"proc");
    EXPECT_TRUE(observed.NameCopied);
    EXPECT_EQ(observed.Tags, tags); // shared by reference, not copied
    EXPECT_EQ(observed.TagValues, (std::vector<ULONG64>{systemTag, longTag, otherLongTag}));
    EXPECT_EQ(observed.Nested, nested);
    EXPECT_EQ(observed.NestedValue, 77u);
    EXPECT_EQ(observed.NestedText, u"inner");
    EXPECT_TRUE(observed.NestedFulfils);
    EXPECT_EQ(observed.PortCount, 0u); // optional and not thrown
    EXPECT_EQ(observed.Wide, wide);
    EXPECT_EQ(observed.Time, time); // the common field follows the own ones
    // The event, its collection and their references are gone again.
    EXPECT_EQ(tags->GetRefCount(), 1u);
    EXPECT_EQ(nested->GetRefCount(), 1u);

    // A second event of another format through the same receiver.
    observed = Observed{};
    const ULONG otherCount = 9;
    ASSERT_EQ(FastPopulateAndThrowEvent(THROW_EVENT_NOW, kOther, bus, ULONG{kCount}, &otherCount, ULONG{0}),
              STATUS_SUCCESS);
    ASSERT_EQ(observed.Calls, 1);
    EXPECT_EQ(observed.Status, STATUS_SUCCESS);
    EXPECT_EQ(observed.FormatId, CcEventFormatId(kOther));
    EXPECT_EQ(observed.Count, 9u);

    // The field's interface requirement is checked against the formats that
    // the registrar loaded: a collection whose format does not fulfil it is
    // refused and nothing is thrown.
    observed = Observed{};
    IContextCollection *plain = MakeCollection(context, kPlainFormat, 1, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, kSample, bus, ULONG{kCount}, &count, ULONG{kName}, &name,
                                        ULONG{kTags}, &tags, ULONG{kNested}, &plain, ULONG{0}),
              STATUS_CC_INTERFACE_NOT_FULFILLED);
    EXPECT_EQ(observed.Calls, 0);
    EXPECT_EQ(tags->GetRefCount(), 1u);
    EXPECT_EQ(plain->GetRefCount(), 1u);

    plain->Release();
    nested->Release();
    tags->Release();
    // Finalize and the last release of the bus, its context and manager:
    // every pool tag returns to its baseline (checked at tear-down too).
    harness.Bus()->Finalize();
    EXPECT_FALSE(HasFormat(context, CcEventFormatId(kSample)));
    m_Harness.reset();
    EXPECT_EQ(LeakedTags(), "");
}

// Deferred receivers convert the events on the "evdefer" workers, several
// at once, while other threads go on throwing: every collection comes out
// whole and every reference the events held is given back.
TEST_F(EventBusCollectionsTest, DeferredReceiversConvertOnTheQueueWorkers)
{
    BusHarness &harness = MakeBus(CollectionsSource());
    ASSERT_TRUE(harness.Ok());
    ASSERT_EQ(harness.Start(), STATUS_SUCCESS) << Trace().Text();
    IEventBus *bus = harness.Bus();
    const ULONG64 tag = MakeTag(0x1800, 7);
    ITagCollection *tags = MakeTags(harness.Context(), {tag});
    ASSERT_NE(tags, nullptr);

    std::atomic<ULONG> converted{0};
    std::atomic<ULONG> wrong{0};
    std::atomic<ULONG64> sum{0};
    State().OnEvent("Sink", [&](const std::string &, const EVENT_DISPATCH_INFO *, IEvent *event, ULONG64) {
        IContextCollection *ecc = nullptr;
        bool whole = CurrentThreadName().rfind("evdefer", 0) == 0 &&
                     EventToContextCollection(static_cast<IObject *>(event), event, &ecc) == STATUS_SUCCESS;
        CC_ELEMENT element{};
        if (whole && ecc->GetFieldElementAt(kCount, 0, &element) == STATUS_SUCCESS &&
            element.Kind == CcElementUInt32) {
            sum.fetch_add(element.UInt32);
        } else {
            whole = false;
        }
        whole = whole && ecc->GetFieldElementAt(kTags, 0, &element) == STATUS_SUCCESS &&
                element.Kind == CcElementTagCollection && element.Tags == tags && element.Tags->ContainsTag(&tag);
        if (ecc != nullptr) {
            ecc->Release();
        }
        (whole ? converted : wrong).fetch_add(1);
    });

    constexpr ULONG kThreads = 3;
    constexpr ULONG kPerThread = 200;
    std::atomic<ULONG> refused{0};
    std::vector<std::thread> throwers;
    for (ULONG t = 0; t < kThreads; ++t) {
        throwers.emplace_back([&, t] {
            for (ULONG i = 0; i < kPerThread; ++i) {
                const ULONG count = t * kPerThread + i;
                if (FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, kDeferred, bus, ULONG{kCount}, &count, ULONG{kTags},
                                              &tags, ULONG{0}) != STATUS_SUCCESS) {
                    refused.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &thrower : throwers) {
        thrower.join();
    }
    constexpr ULONG kTotal = kThreads * kPerThread;
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_TRUE(WaitUntil([&] { return converted.load() + wrong.load() == kTotal; }));
    EXPECT_EQ(converted.load(), kTotal);
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(sum.load(), ULONG64{kTotal} * (kTotal - 1) / 2);
    // A deferred event goes once its dispatch record is done with it.
    EXPECT_TRUE(WaitUntil([&] { return tags->GetRefCount() == 1; })) << tags->GetRefCount();
    tags->Release();
}

// An aborted set-up, by CommitConfiguration(0) or by a failure later in
// InitializeEventBus, leaves no event formats or factory references behind
// once the bus is finalised.
struct AbortCase {
    const char *Name;
    const char *More;    // further configuration lines
    NTSTATUS Initialize; // what InitializeEventBus gives
    bool CommitAbort;    // CommitConfiguration(0) after a successful set-up
};
void PrintTo(const AbortCase &c, std::ostream *out) { *out << c.Name; }

class EventBusCollectionsAbortTest : public EventBusCollectionsTest,
                                     public ::testing::WithParamInterface<AbortCase> {};

TEST_P(EventBusCollectionsAbortTest, LeavesNoFormatsBehind)
{
    const AbortCase &c = GetParam();
    BusHarness &harness = MakeBus(CollectionsSource(c.More));
    ASSERT_TRUE(harness.Ok());
    ComponentContext *context = harness.Context();
    ASSERT_EQ(harness.Initialize(), c.Initialize) << Trace().Text();
    if (c.CommitAbort) {
        // Prepared and pending: the registrar holds the factory, which
        // holds the event formats and the configured ones.
        ULONG refs = 0;
        EXPECT_TRUE(HasFormat(context, CcEventFormatId(kSample), &refs));
        EXPECT_EQ(refs, 2u); // the registrar's and this look-up's
        EXPECT_TRUE(HasFormat(context, kFormat));
        harness.Bus()->CommitConfiguration(0);
        harness.Bus()->Finalize();
    }
    EXPECT_EQ(State().Steps(), (std::vector<std::string>{"Txn:prepare:bus", "Txn:abort"}));

    ULONG refs = 0;
    EXPECT_FALSE(HasFormat(context, CcEventFormatId(kSample), &refs));
    EXPECT_EQ(refs, 1u); // a new factory that only the look-up holds
    EXPECT_FALSE(HasFormat(context, CcEventFormatId(kOther)));
    EXPECT_FALSE(HasFormat(context, kFormat));

    m_Harness.reset();
    EXPECT_EQ(LeakedTags(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventBusCollectionsAbortTest,
    ::testing::Values(AbortCase{"CommitAbort", "", STATUS_SUCCESS, true},
                      AbortCase{"LaterReceiverFails", "data Broken { utf8 \"Broken\" }\n"
                                                      "receiver Broken 0x7E00000A config Broken\n",
                                STATUS_INSUFFICIENT_RESOURCES, false}),
    [](const ::testing::TestParamInfo<AbortCase> &param) { return std::string(param.param.Name); });

} // namespace
