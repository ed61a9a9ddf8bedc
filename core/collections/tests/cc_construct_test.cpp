#include "core/collections/cc_construct.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/collections/cc_event_formats.h"
#include "core/collections/cc_format_cache.h"
#include "core/collections/tests/cc_event_config.h"
#include "core/collections/tests/cc_test_support.h"
#include "core/event.h"
#include "core/testing/manifest_bus.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace cc_test;

UNICODE_STRING Text(const char16_t *text)
{
    const auto bytes = static_cast<USHORT>(std::char_traits<char16_t>::length(text) * 2);
    return UNICODE_STRING{bytes, bytes, const_cast<char16_t *>(text)};
}

// The configuration's event formats registered in one context.
class CcConstructTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Configuration.Ok()) << m_Configuration.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Context = m_Program.NewContext();
        ASSERT_NE(m_Context, nullptr);
        const ComponentEntry *entry = RegistrarEntry(m_Configuration);
        ASSERT_NE(entry, nullptr);
        void *object = nullptr;
        ASSERT_EQ(ComponentContextOps.CreateInstance(m_Context, CLID_EventFormatRegistrar,
                                                     IID_IConfigurableTransacted, &object),
                  STATUS_SUCCESS);
        m_Registrar = static_cast<IConfigurableTransacted *>(object);
        ASSERT_EQ(m_Registrar->PrepareSetConfiguration(entry->Configuration, entry->ConfigurationSize, m_Context,
                                                       &m_Bus),
                  STATUS_SUCCESS);
    }
    void TearDown() override
    {
        ReleaseInterface(m_Registrar);
        ExpectBaseline(m_Counters);
    }

    EventFieldList *NewEvent(ULONG eventId)
    {
        return new (QvNonPaged, QV_TAG_OBJECT) EventFieldList(m_Context, eventId);
    }

    qv::testing::PoolCounters m_Counters;
    qv::testing::CompiledConfiguration m_Configuration{kEventConfigSource};
    qv::testing::ManifestBus m_Bus{m_Configuration.Manifest()};
    cc_test::Program m_Program;
    ComponentContext *m_Context = nullptr;
    IConfigurableTransacted *m_Registrar = nullptr;
};

TEST_F(CcConstructTest, EventBecomesItsEventContextCollection)
{
    EventFieldList *event = NewEvent(kSample);
    const ULONG count = 42;
    const UNICODE_STRING name = Text(u"proc");
    const USHORT port = 443;
    const ULONG64 wide = 0x8000000000000001ull;
    ITagCollection *tagObject = MakeTagCollection(MakeTag(0x1800, 7));
    ASSERT_EQ(event->SetFieldDataInFieldList(&m_Bus, kCount, &count), STATUS_SUCCESS);
    ASSERT_EQ(event->SetFieldDataInFieldList(&m_Bus, kName, &name), STATUS_SUCCESS);
    ASSERT_EQ(event->SetFieldDataInFieldList(&m_Bus, kPort, &port), STATUS_SUCCESS);
    ASSERT_EQ(event->SetFieldDataInFieldList(&m_Bus, kTags, &tagObject), STATUS_SUCCESS);
    ASSERT_EQ(event->SetFieldDataInFieldList(&m_Bus, kWide, &wide), STATUS_SUCCESS);
    const ULONG tagsHeld = tagObject->GetRefCount();

    IContextCollection *ecc = nullptr;
    ASSERT_EQ(EventToContextCollection(static_cast<IObject *>(static_cast<IEvent *>(event)), event, &ecc),
              STATUS_SUCCESS);
    ASSERT_NE(ecc, nullptr);
    EXPECT_EQ(ecc->GetFormatId(), CcEventFormatId(kSample));
    CC_ELEMENT element{};
    ASSERT_EQ(ecc->GetFieldElementAt(kCount, 0, &element), STATUS_SUCCESS);
    EXPECT_EQ(element.Kind, CcElementUInt32);
    EXPECT_EQ(element.UInt32, 42u);
    ASSERT_EQ(ecc->GetElementByLabelOrFieldId(kName, 0, &element), STATUS_SUCCESS);
    ASSERT_EQ(element.Kind, CcElementUnicodeString);
    EXPECT_EQ(std::u16string(element.String->m_String.Buffer, 4), u"proc");
    EXPECT_NE(element.String->m_String.Buffer, name.Buffer);
    ASSERT_EQ(ecc->GetFieldElementAt(kPort, 0, &element), STATUS_SUCCESS);
    EXPECT_EQ(element.Kind, CcElementUInt16);
    EXPECT_EQ(element.UInt16, 443);
    ASSERT_EQ(ecc->GetFieldElementAt(kTags, 0, &element), STATUS_SUCCESS);
    EXPECT_EQ(element.Kind, CcElementTagCollection);
    EXPECT_EQ(element.Tags, tagObject);
    EXPECT_EQ(tagObject->GetRefCount(), tagsHeld + 1);
    ASSERT_EQ(ecc->GetFieldElementAt(kWide, 0, &element), STATUS_SUCCESS);
    EXPECT_EQ(element.Kind, CcElementInt64);
    EXPECT_EQ(element.UInt64, wide);
    ULONG nested = 9;
    ASSERT_EQ(ecc->GetElementCountByLabelOrFieldId(kNested, &nested), STATUS_SUCCESS);
    EXPECT_EQ(nested, 0u); // optional and not set

    ecc->Release();
    EXPECT_EQ(tagObject->GetRefCount(), tagsHeld);
    static_cast<IEvent *>(event)->Release();
    tagObject->Release();
}

TEST_F(CcConstructTest, NestedCollectionFieldIsShared)
{
    IPopulateCollection *inner = nullptr;
    ASSERT_EQ(CreateContextCollectionWithFormat(m_Context, kConfigFormat, &inner), STATUS_SUCCESS);
    const ULONG value = 5;
    ASSERT_EQ(inner->AppendElementValue(m_Context, 0, &value), STATUS_SUCCESS);
    IContextCollection *done = nullptr;
    ASSERT_EQ(inner->CollectionCompleted(&done), STATUS_SUCCESS);
    inner->Release();

    EventFieldList *event = NewEvent(kSample);
    const ULONG count = 1;
    ASSERT_EQ(event->SetFieldDataInFieldList(&m_Bus, kCount, &count), STATUS_SUCCESS);
    ASSERT_EQ(event->SetFieldDataInFieldList(&m_Bus, kNested, &done), STATUS_SUCCESS);
    IContextCollection *ecc = nullptr;
    ASSERT_EQ(EventToContextCollection(static_cast<IEvent *>(event), event, &ecc), STATUS_SUCCESS);
    static_cast<IEvent *>(event)->Release();
    CC_ELEMENT element{};
    ASSERT_EQ(ecc->GetFieldElementAt(kNested, 0, &element), STATUS_SUCCESS);
    EXPECT_EQ(element.Kind, CcElementCollection);
    EXPECT_EQ(element.Collection, done);
    EXPECT_EQ(done->GetRefCount(), 2u);

    // A writable copy of the event collection shares the nested one too.
    IPopulateCollection *copy = nullptr;
    ASSERT_EQ(CreatePopulateCollectionFromCollection(m_Context, ecc, &copy), STATUS_SUCCESS);
    EXPECT_EQ(done->GetRefCount(), 3u);
    ecc->Release();
    copy->Release();
    EXPECT_EQ(done->GetRefCount(), 1u);
    done->Release();
}

struct EventFailure {
    const char *Name;
    ULONG EventId;
    bool SetCount;
    bool SetPlain;
    NTSTATUS Expected;
    const char *Message;
};

void PrintTo(const EventFailure &c, std::ostream *os)
{
    *os << c.Name;
}

class CcEventFailureTest : public CcConstructTest, public ::testing::WithParamInterface<EventFailure> {
protected:
    // The case's event through convert: its status, no collection and its message.
    template <typename Convert>
    void ExpectNoCollection(const char *what, Convert convert)
    {
        const EventFailure &c = GetParam();
        qv::testing::TraceCapture trace;
        EventFieldList *event = NewEvent(c.EventId);
        const ULONG count = 3;
        if (c.SetCount) {
            ASSERT_EQ(event->SetFieldDataInFieldList(&m_Bus, kCount, &count), STATUS_SUCCESS);
        }
        const UNICODE_STRING plain = Text(u"p");
        if (c.SetPlain) {
            ASSERT_EQ(event->SetFieldDataInFieldList(&m_Bus, kPlain, &plain), STATUS_SUCCESS);
        }
        IContextCollection *ecc = reinterpret_cast<IContextCollection *>(1);
        EXPECT_EQ(convert(event, &ecc), c.Expected) << what;
        EXPECT_EQ(ecc, nullptr) << what;
        EXPECT_TRUE(trace.Contains(c.Message)) << what << ": " << trace.Text();
        static_cast<IEvent *>(event)->Release();
    }
};

TEST_P(CcEventFailureTest, GivesNoCollection)
{
    ExpectNoCollection("uncached", [](EventFieldList *event, IContextCollection **ecc) {
        return EventToContextCollection(static_cast<IEvent *>(event), event, ecc);
    });
}

// The cache gives the same status, no collection and the same message; the
// second round finds the format kept, if any.
TEST_P(CcEventFailureTest, GivesNoCollectionThroughCache)
{
    CcFormatCache cache(m_Context);
    for (const char *round : {"cache, first round", "cache, second round"}) {
        ExpectNoCollection(round, [&](EventFieldList *event, IContextCollection **ecc) {
            return cache.EventToCollection(event, ecc);
        });
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CcEventFailureTest,
    ::testing::Values(EventFailure{"RequiredFieldMissing", kSample, false, false, STATUS_CC_LABEL_NOT_POPULATED,
                                   "Could not complete collection:"},
                      EventFailure{"NoEventFormat", kEmpty, false, false, STATUS_CC_FORMAT_NOT_FOUND,
                                   "Couldn't instantiate IContextCollectionFormat:"},
                      EventFailure{"NotInManifest", kNotInManifest, false, false, STATUS_CC_FORMAT_NOT_FOUND,
                                   "Couldn't instantiate IContextCollectionFormat:"},
                      EventFailure{"FieldOfWinTypeZero", kUnknown, false, true, STATUS_INVALID_PARAMETER,
                                   "Unknown win type 0"}),
    [](const ::testing::TestParamInfo<EventFailure> &param) { return std::string(param.param.Name); });

TEST_F(CcConstructTest, CreateWithFormat)
{
    IPopulateCollection *untouched = reinterpret_cast<IPopulateCollection *>(1);
    EXPECT_EQ(CreateContextCollectionWithFormat(m_Context, 0x2FF, &untouched), STATUS_CC_FORMAT_NOT_FOUND);
    EXPECT_EQ(untouched, reinterpret_cast<IPopulateCollection *>(1));
    IPopulateCollection *collection = nullptr;
    ASSERT_EQ(CreateContextCollectionWithFormat(m_Context, kConfigFormat, &collection), STATUS_SUCCESS);
    EXPECT_EQ(dynamic_cast<IContextCollection *>(collection)->GetFormatId(), kConfigFormat);
    collection->Release();
}

TEST_F(CcConstructTest, SetCollectionElementByLabel)
{
    IPopulateCollection *collection = nullptr;
    ASSERT_EQ(CreateContextCollectionWithFormat(m_Context, kConfigFormat, &collection), STATUS_SUCCESS);
    auto *reader = dynamic_cast<IContextCollection *>(collection);
    char16_t text[] = u"abc";
    const SIZED_BUFFER string{6, reinterpret_cast<PUCHAR>(text)};
    ASSERT_EQ(SetCollectionElementByLabel(&string, 1, collection, 17), STATUS_SUCCESS);
    CC_ELEMENT element{};
    ASSERT_EQ(reader->GetElement(1, 0, &element), STATUS_SUCCESS);
    ASSERT_EQ(element.Kind, CcElementUnicodeString);
    EXPECT_EQ(element.String->m_String.Length, 6);
    EXPECT_EQ(std::u16string(element.String->m_String.Buffer, 3), u"abc");
    EXPECT_EQ(RefCount(element.String), 1u);
    EXPECT_EQ(m_Counters.Objects(256), 1);

    ULONG number = 77;
    const SIZED_BUFFER raw{4, reinterpret_cast<PUCHAR>(&number)};
    ASSERT_EQ(SetCollectionElementByLabel(&raw, 0, collection, 5), STATUS_SUCCESS);
    ASSERT_EQ(reader->GetElement(0, 0, &element), STATUS_SUCCESS);
    EXPECT_EQ(element.UInt32, 77u);
    EXPECT_EQ(SetCollectionElementByLabel(&raw, 0, collection, eWTCONTEXT_COLLECTION), STATUS_INVALID_PARAMETER);
    // A string for a label of win type 5 is refused and dropped again.
    EXPECT_EQ(SetCollectionElementByLabel(&string, 0, collection, 17), STATUS_CC_ELEMENT_TYPE_MISMATCH);
    EXPECT_EQ(m_Counters.Objects(256), 1);
    collection->Release();
}

TEST(CcIndexSlotTest, PositionsAreOneBased)
{
    USHORT slots[3] = {10, 20, 30};
    EXPECT_EQ(GetIndexSlot(slots, 1), 10);
    EXPECT_EQ(GetIndexSlot(slots, 3), 30);
    SetIndexSlot(slots, 2, 99);
    EXPECT_EQ(slots[1], 99);
    EXPECT_EQ(slots[0], 10);
}

// ---- CcFormatCache against the uncached calls -------------------------------------

// The serialized bytes of a completed collection.
std::vector<UCHAR> Bytes(IContextCollection *collection)
{
    ULONG size = 0;
    EXPECT_TRUE(NT_SUCCESS(collection->Serialize(nullptr, 0, &size))); // the size only
    EXPECT_GT(size, 0u);
    std::vector<UCHAR> bytes(size);
    EXPECT_EQ(collection->Serialize(bytes.data(), size, &size), STATUS_SUCCESS);
    bytes.resize(size);
    return bytes;
}

TEST_F(CcConstructTest, CacheConvertsEventsAsTheUncachedCall)
{
    CcFormatCache cache(m_Context);
    ITagCollection *tagObject = MakeTagCollection(MakeTag(0x1800, 9));
    const ULONG tagsHeld = tagObject->GetRefCount();
    // Events with different fields set, each converted twice by both paths.
    for (ULONG count = 0; count < 6; ++count) {
        EventFieldList *event = NewEvent(kSample);
        ASSERT_EQ(event->SetFieldDataInFieldList(&m_Bus, kCount, &count), STATUS_SUCCESS);
        const UNICODE_STRING name = Text(count % 2 == 0 ? u"even" : u"odd");
        if (count % 3 != 0) {
            ASSERT_EQ(event->SetFieldDataInFieldList(&m_Bus, kName, &name), STATUS_SUCCESS);
        }
        const USHORT port = static_cast<USHORT>(count * 100);
        ASSERT_EQ(event->SetFieldDataInFieldList(&m_Bus, kPort, &port), STATUS_SUCCESS);
        ASSERT_EQ(event->SetFieldDataInFieldList(&m_Bus, kTags, &tagObject), STATUS_SUCCESS);
        for (int round = 0; round < 2; ++round) {
            IContextCollection *plain = nullptr;
            IContextCollection *cached = nullptr;
            ASSERT_EQ(EventToContextCollection(static_cast<IEvent *>(event), event, &plain), STATUS_SUCCESS);
            ASSERT_EQ(cache.EventToCollection(event, &cached), STATUS_SUCCESS);
            EXPECT_NE(plain, cached);
            EXPECT_EQ(cached->GetFormatId(), plain->GetFormatId());
            EXPECT_EQ(cached->GetFormat(), plain->GetFormat()); // the factory's one format object
            EXPECT_EQ(Bytes(cached), Bytes(plain)) << "count " << count;
            // One reference, as the uncached call gives.
            EXPECT_EQ(static_cast<IObject *>(cached)->GetRefCount(), static_cast<IObject *>(plain)->GetRefCount());
            plain->Release();
            cached->Release();
        }
        static_cast<IEvent *>(event)->Release();
    }
    EXPECT_EQ(tagObject->GetRefCount(), tagsHeld);
    tagObject->Release();
}

// Collections handed back through Recycle: each later event converts as the
// uncached call does (no element of an earlier one left, the string and
// tag references of every emptied one released), a collection somebody
// else still holds is left alone, and an event of another format is not
// given the kept one.
TEST_F(CcConstructTest, CacheRecyclesOnlyWhatNobodyElseHolds)
{
    ITagCollection *tagObject = MakeTagCollection(MakeTag(0x1800, 9));
    const ULONG tagsHeld = tagObject->GetRefCount();
    {
        CcFormatCache cache(m_Context);
        IContextCollection *held = nullptr;
        std::vector<UCHAR> heldBytes;
        IContextCollection *previous = nullptr; // the last recycled one, for its address
        for (ULONG count = 0; count < 8; ++count) {
            const bool other = count == 5;
            // The other format's event has none of its one optional field.
            EventFieldList *event = NewEvent(other ? kUnknown : kSample);
            if (!other) {
                ASSERT_EQ(event->SetFieldDataInFieldList(&m_Bus, kCount, &count), STATUS_SUCCESS);
            }
            const UNICODE_STRING name = Text(count % 2 == 0 ? u"even" : u"odd");
            if (!other && count % 3 != 0) {
                ASSERT_EQ(event->SetFieldDataInFieldList(&m_Bus, kName, &name), STATUS_SUCCESS);
            }
            if (!other && count % 2 == 0) {
                ASSERT_EQ(event->SetFieldDataInFieldList(&m_Bus, kTags, &tagObject), STATUS_SUCCESS);
            }
            IContextCollection *plain = nullptr;
            IContextCollection *cached = nullptr;
            bool recyclable = false;
            ASSERT_EQ(EventToContextCollection(static_cast<IEvent *>(event), event, &plain), STATUS_SUCCESS);
            ASSERT_EQ(cache.EventToCollection(event, &cached, &recyclable), STATUS_SUCCESS);
            SCOPED_TRACE(::testing::Message() << "count " << count);
            EXPECT_EQ(Bytes(cached), Bytes(plain));
            EXPECT_EQ(cached->GetFormat(), plain->GetFormat());
            EXPECT_EQ(static_cast<IObject *>(cached)->GetRefCount(), 1u);
            // The first event of each format finds its format the uncached way.
            EXPECT_EQ(recyclable, count != 0 && !other);
            if (count == 2 || count == 3 || count == 7) {
                EXPECT_EQ(cached, previous) << "the emptied collection again";
            }
            if (count == 4) {
                EXPECT_NE(cached, held);
            }
            if (count == 3) {
                // Somebody else's reference: recycling drops only ours.
                cached->AddRef();
                held = cached;
                heldBytes = Bytes(cached);
            }
            plain->Release();
            if (recyclable) {
                cache.Recycle(cached);
            } else {
                cached->Release();
            }
            previous = count == 3 ? nullptr : cached;
            static_cast<IEvent *>(event)->Release();
        }
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(static_cast<IObject *>(held)->GetRefCount(), 1u);
        EXPECT_EQ(Bytes(held), heldBytes);
        held->Release();
    }
    // The cache's kept collection went with it.
    EXPECT_EQ(tagObject->GetRefCount(), tagsHeld);
    tagObject->Release();
}

// A recycled collection writes a later event's text into the block of the
// earlier one's only where nobody else holds that block: a string a reader
// kept keeps its text, and each conversion reads as the uncached one,
// longer or shorter than the text before it.
TEST_F(CcConstructTest, RecycledCollectionsReuseOnlyTheirOwnValueBlocks)
{
    CcFormatCache cache(m_Context);
    ReferencedUnicodeString *kept = nullptr;
    const char16_t *names[] = {u"first-name", u"second-nom", u"tiny", u"a-much-longer-name", u"mid-length"};
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        EventFieldList *event = NewEvent(kSample);
        const ULONG count = static_cast<ULONG>(round);
        ASSERT_EQ(event->SetFieldDataInFieldList(&m_Bus, kCount, &count), STATUS_SUCCESS);
        const UNICODE_STRING name = Text(names[round]);
        ASSERT_EQ(event->SetFieldDataInFieldList(&m_Bus, kName, &name), STATUS_SUCCESS);
        IContextCollection *plain = nullptr;
        IContextCollection *cached = nullptr;
        bool recyclable = false;
        ASSERT_EQ(EventToContextCollection(static_cast<IEvent *>(event), event, &plain), STATUS_SUCCESS);
        ASSERT_EQ(cache.EventToCollection(event, &cached, &recyclable), STATUS_SUCCESS);
        EXPECT_EQ(Bytes(cached), Bytes(plain));
        CC_ELEMENT element{};
        ASSERT_EQ(cached->GetElementByLabelOrFieldId(kName, 0, &element), STATUS_SUCCESS);
        ASSERT_EQ(element.Kind, CcElementUnicodeString);
        EXPECT_EQ(element.String->m_String.MaximumLength, element.String->m_String.Length + 2);
        if (round == 1) {
            // A reader's own reference on the second event's text.
            ReferencedUnicodeString::AddRef(element.String);
            kept = element.String;
        }
        plain->Release();
        if (recyclable) {
            cache.Recycle(cached);
        } else {
            cached->Release();
        }
        static_cast<IEvent *>(event)->Release();
    }
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(std::u16string(kept->m_String.Buffer, kept->m_String.Length / 2), u"second-nom");
    EXPECT_EQ(ReferencedUnicodeString::Release(kept), 0u);
}

TEST_F(CcConstructTest, CacheCreatesAsTheUncachedCall)
{
    IContextCollectionFormatFactory *factory = Factory(m_Context);
    IContextCollectionFormat *format = GetFormat(factory, kConfigFormat);
    const ULONG formatHeld = format->GetRefCount();
    const ULONG factoryHeld = factory->GetRefCount();
    {
        CcFormatCache cache(m_Context);
        // A format not there yet: refused alike, the out value untouched, nothing kept.
        for (int round = 0; round < 2; ++round) {
            qv::testing::TraceCapture trace;
            IPopulateCollection *untouched = reinterpret_cast<IPopulateCollection *>(1);
            EXPECT_EQ(cache.CreateCollection(0x2FF, &untouched), STATUS_CC_FORMAT_NOT_FOUND);
            EXPECT_EQ(untouched, reinterpret_cast<IPopulateCollection *>(1));
            EXPECT_TRUE(trace.Contains("Couldn't instantiate IContextCollectionFormat:")) << trace.Text();
            EXPECT_EQ(cache.Lookup(0x2FF), nullptr);
        }
        EXPECT_EQ(cache.Lookup(0), nullptr);
        // Registered later, then found.
        FactoryConfig late;
        late.Format(0x2FF, {Label(5, CcCardinalityExactlyOne)});
        ASSERT_EQ(factory->Initialize(late.Get()), STATUS_SUCCESS);
        for (const ULONG64 id : {ULONG64{0x2FF}, ULONG64{kConfigFormat}, ULONG64{0x2FF}}) {
            IPopulateCollection *collection = nullptr;
            ASSERT_EQ(cache.CreateCollection(id, &collection), STATUS_SUCCESS);
            IContextCollectionFormat *seen = nullptr;
            ASSERT_EQ(collection->GetFormat(&seen), STATUS_SUCCESS);
            EXPECT_EQ(seen->GetId(), id);
            seen->Release();
            // A required label left empty refuses completion, as on the uncached path.
            IContextCollection *done = nullptr;
            EXPECT_EQ(collection->CollectionCompleted(&done), STATUS_CC_LABEL_NOT_POPULATED);
            collection->Release();
        }
        EXPECT_EQ(format->GetRefCount(), formatHeld + 1); // the cache's own
        EXPECT_EQ(factory->GetRefCount(), factoryHeld + 1);
    }
    EXPECT_EQ(format->GetRefCount(), formatHeld);
    EXPECT_EQ(factory->GetRefCount(), factoryHeld);
    format->Release();
    factory->Release();
}

// Threads fill one cache at once with more formats than it has slots; each
// collection has its format and every reference is given back.
TEST_F(CcConstructTest, CacheFilledByManyThreads)
{
    constexpr ULONG kFormats = CcFormatCache::kSlotCount + 8;
    FactoryConfig config;
    for (ULONG i = 0; i < kFormats; ++i) {
        config.Format(0x1000 + i, {Label(5, CcCardinalityZeroOrOne)});
    }
    IContextCollectionFormatFactory *factory = Factory(m_Context);
    ASSERT_EQ(factory->Initialize(config.Get()), STATUS_SUCCESS);
    std::vector<ULONG> held;
    for (ULONG i = 0; i < kFormats; ++i) {
        IContextCollectionFormat *format = GetFormat(factory, 0x1000 + i);
        held.push_back(format->GetRefCount());
        format->Release();
    }
    {
        CcFormatCache cache(m_Context);
        std::vector<std::thread> threads;
        std::vector<int> wrong(8, 0);
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (ULONG n = 0; n < 400; ++n) {
                    const ULONG64 id = 0x1000 + (n * 7 + t) % kFormats;
                    IPopulateCollection *collection = nullptr;
                    if (!NT_SUCCESS(cache.CreateCollection(id, &collection))) {
                        ++wrong[t];
                        continue;
                    }
                    IContextCollection *done = nullptr;
                    if (!NT_SUCCESS(collection->CollectionCompleted(&done)) || done->GetFormatId() != id) {
                        ++wrong[t];
                    }
                    ReleaseInterface(done);
                    collection->Release();
                }
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        for (int t = 0; t < 8; ++t) {
            EXPECT_EQ(wrong[t], 0) << "thread " << t;
        }
    }
    for (ULONG i = 0; i < kFormats; ++i) {
        IContextCollectionFormat *format = GetFormat(factory, 0x1000 + i);
        EXPECT_EQ(format->GetRefCount(), held[i]) << i;
        format->Release();
    }
    factory->Release();
}

} // namespace
