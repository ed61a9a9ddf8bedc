// SMEnhancer: records it refuses, a parent's attribute copied from the
// model, fields already present, tag parameters, tree-id translation and
// context collections built from fields and constants; ConfigZero's
// behaviour-route enhancer over ConfigZero's own model.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/collections/cc_construct.h"
#include "core/config/event_ids.h"
#include "core/tag_collection.h"
#include "core/testing/compiled_configuration.h"
#include "detect/bounding/bounding_manager.h"
#include "detect/model/tag_filter.h"
#include "detect/model/tests/sm_test_support.h"
#include "runtime/base/holders.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/bounding_source.h"

namespace {

using namespace qv::testing;
using qv::content::SmEnhancerSpec;

class SmEnhancerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_World.Ready);
        qv::content::SmConfigSpec config = TestSchema();
        config.EventDispositions.resize(3);
        config.EventDispositions[1].Records.push_back(ByUpid(1, {{kImage, kFieldImage, 0, false, 0, {}, {}}}));
        // Disposition 2: the event's tags into the record's.
        config.EventDispositions[2].Records.push_back(
            ByUpid(1, {{qv::content::SmTagCollectionGuid(), kFieldTags, 6, false, 0, {}, {}}}));
        // The translation below asks the tree map, which needs the pair known.
        config.Identities.push_back({0x3A000001, {{kFieldTreeId, 0}}});
        ASSERT_EQ(m_World.Configure(config), STATUS_SUCCESS);
        TestEvent parent;
        parent.Set<ULONG64>(kFieldUpid, 10);
        parent.SetBuffer(kFieldImage, {'/', 'b', 'i', 'n', '/', 's', 'h'});
        ASSERT_EQ(m_World.Actor()->Apply(&m_World.Bus, &parent, 1), STATUS_SUCCESS);
        ASSERT_EQ(m_World.Program().Create(CLID_SMEnhancer, IID_IEventReceiver, reinterpret_cast<void **>(&m_Receiver)),
                  STATUS_SUCCESS);
    }
    void TearDown() override { ReleaseInterface(m_Receiver); }

    SMEnhancer *Enhancer() { return static_cast<SMEnhancer *>(static_cast<EnhancerBase *>(m_Receiver)); }

    NTSTATUS Configure(const SmEnhancerSpec &spec)
    {
        m_Records.push_back(qv::content::WriteSmEnhancerRecord(spec));
        qv::content::SmLinkedRecord &record = m_Records.back();
        if (record.ChainStart != 0) {
            EXPECT_TRUE(qv::content::ResolveLinkedBlob(&record.Bytes, record.ChainStart));
        }
        const SmBounds bounds{record.Bytes.data(), record.Bytes.data() + record.Bytes.size()};
        return Enhancer()->SetConfigurationBounded(record.Bytes.data(), record.Bytes.size(), bounds);
    }

    // The parent's image by the event's parent UPID.
    static SmEnhancerSpec ParentImage()
    {
        SmEnhancerSpec spec;
        spec.Attributes.push_back(
            {{{kProcesses, 2, kFieldParent, {}, {}}}, {kImage}, {kFieldParentImage}, {kTypeBuffer}});
        return spec;
    }

    SmWorld m_World;
    IEventReceiver *m_Receiver = nullptr;
    std::list<qv::content::SmLinkedRecord> m_Records;
};

TEST_F(SmEnhancerTest, ShortOrOtherVersionRecordsLeaveItUnconfigured)
{
    const UCHAR nine[9] = {3};
    EXPECT_EQ(Enhancer()->SetConfiguration(nine, sizeof(nine)), STATUS_BAD_CONFIGURATION);
    SmEnhancerSpec versionTwo = ParentImage();
    versionTwo.Version = 2;
    EXPECT_EQ(Configure(versionTwo), STATUS_BAD_CONFIGURATION);
    EXPECT_FALSE(Enhancer()->IsConfigured());
    TestEvent event;
    event.Set<ULONG64>(kFieldParent, 10);
    EXPECT_EQ(Enhancer()->Enhance(&m_World.Bus, &event), STATUS_INSTANCE_NOT_AVAILABLE);
    EXPECT_TRUE(event.Buffer(kFieldParentImage).empty());
}

TEST_F(SmEnhancerTest, AttributeQueriesFillFieldsFromTheModel)
{
    ASSERT_EQ(Configure(ParentImage()), STATUS_SUCCESS);
    struct Case {
        const char *Label;
        ULONG64 Parent;
        bool Preset;
        std::string Expected;
    };
    const Case cases[] = {
        {"the parent's image", 10, false, "/bin/sh"},
        {"a parent without record", 11, false, ""},
        {"a field already present stays", 10, true, "kept"},
    };
    for (const Case &c : cases) {
        TestEvent event;
        event.Set<ULONG64>(kFieldParent, c.Parent);
        if (c.Preset) {
            event.SetBuffer(kFieldParentImage, {'k', 'e', 'p', 't'});
        }
        EXPECT_EQ(Enhancer()->Enhance(&m_World.Bus, &event), STATUS_SUCCESS) << c.Label;
        const std::vector<UCHAR> image = event.Buffer(kFieldParentImage);
        EXPECT_EQ(std::string(image.begin(), image.end()), c.Expected) << c.Label;
    }
    // An event without the key field fails the query, not the event.
    TestEvent noParent;
    EXPECT_EQ(Enhancer()->Enhance(&m_World.Bus, &noParent), STATUS_SUCCESS);
}

// A record's tags (a result cell holding a reference the result set owns)
// go into a tag-collection field, which keeps them after the query's result
// set is gone; into a field of another type they would be an address.
TEST_F(SmEnhancerTest, QueriedTagsGoOnlyIntoTagCollectionFields)
{
    constexpr ULONG64 kTagged = 20;
    const ULONG64 stored[] = {0x1005, 0x10A000001007ull};
    ITagCollection *tags = nullptr;
    ASSERT_EQ(CreateTagCollectionFromTags(nullptr, stored, 2, &tags), STATUS_SUCCESS);
    TestEvent tagging;
    tagging.Set<ULONG64>(kFieldUpid, kTagged);
    tagging.SetTags(kFieldTags, tags);
    tags->Release();
    ASSERT_EQ(m_World.Actor()->Apply(&m_World.Bus, &tagging, 2), STATUS_SUCCESS);
    struct Case {
        const char *Label;
        USHORT Destination;
        bool Copied;
    };
    const Case cases[] = {
        {"a tag-collection field", kFieldTagsOut, true},
        {"an 8-byte number field", kFieldTreeId, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Label);
        SmEnhancerSpec spec;
        spec.Attributes.push_back({{{kProcesses, 2, kFieldUpid, {}, {}}},
                                   {qv::content::SmTagCollectionGuid()},
                                   {c.Destination},
                                   {kTypeTags}});
        ASSERT_EQ(Configure(spec), STATUS_SUCCESS);
        TestEvent event;
        event.Set<ULONG64>(kFieldUpid, kTagged);
        EXPECT_EQ(Enhancer()->Enhance(&m_World.Bus, &event), STATUS_SUCCESS);
        const void *field = event.GetFieldData(c.Destination);
        ASSERT_EQ(field != nullptr, c.Copied);
        if (field != nullptr) {
            ITagCollection *copied = nullptr;
            memcpy(&copied, field, sizeof(copied));
            ULONG64 values[4] = {};
            ULONG count = 0;
            ASSERT_EQ(copied->GetTags(values, 4, &count), STATUS_SUCCESS);
            EXPECT_EQ(std::vector<ULONG64>(values, values + count), std::vector<ULONG64>(stored, stored + 2));
        }
    }
}

TEST_F(SmEnhancerTest, TagParametersAndTreeTranslation)
{
    struct Case {
        const char *Label;
        std::vector<std::vector<uint8_t>> Tags;
        NTSTATUS Status;
        ULONG Count;
    };
    const Case cases[] = {
        {"1, 2 and 8 bytes", {{0x01}, {0x02, 0x01}, {1, 0, 0, 0, 0x10, 0, 0, 0}}, STATUS_SUCCESS, 3},
        {"a 9-byte value", {{1, 2, 3, 4, 5, 6, 7, 8, 9}}, STATUS_VERSION_MISMATCH, 0},
    };
    for (const Case &c : cases) {
        SmEnhancerSpec spec;
        spec.Parameters.push_back({kFieldTagsOut, kTypeTags, c.Tags});
        // A UPID without a tree id: the copy is skipped.
        spec.Fields.push_back({kFieldUpid, kFieldTreeId, true});
        ASSERT_EQ(Configure(spec), STATUS_SUCCESS) << c.Label;
        TestEvent event;
        event.Set<ULONG64>(kFieldUpid, 12345);
        EXPECT_EQ(Enhancer()->Enhance(&m_World.Bus, &event), c.Status) << c.Label;
        EXPECT_EQ(event.GetFieldData(kFieldTreeId), nullptr) << c.Label;
        const void *field = event.GetFieldData(kFieldTagsOut);
        ULONG count = 0;
        if (field != nullptr) {
            ITagCollection *tags = nullptr;
            memcpy(&tags, field, sizeof(tags));
            ASSERT_EQ(tags->GetTagCount(&count), STATUS_SUCCESS);
        }
        EXPECT_EQ(count, c.Count) << c.Label;
    }
}

TEST_F(SmEnhancerTest, CopiesBetweenFieldsOfOtherTypesAreRefused)
{
    struct Case {
        const char *Label;
        qv::content::SmFieldCopySpec Copy;
    };
    const Case cases[] = {
        {"u64 into a buffer", {kFieldUpid, kFieldParentImage, false}},
        {"translated into a buffer", {kFieldUpid, kFieldParentImage, true}},
        {"translated from a u32", {kFieldCount, kFieldTreeId, true}},
    };
    for (const Case &c : cases) {
        SmEnhancerSpec spec;
        spec.Fields.push_back(c.Copy);
        ASSERT_EQ(Configure(spec), STATUS_SUCCESS) << c.Label;
        TestEvent event;
        event.Set<ULONG64>(kFieldUpid, 10);
        event.Set<ULONG>(kFieldCount, 3);
        EXPECT_EQ(Enhancer()->Enhance(&m_World.Bus, &event), STATUS_BAD_FIELD_TYPE) << c.Label;
        EXPECT_EQ(event.GetFieldData(c.Copy.Destination), nullptr) << c.Label;
    }
}

constexpr ULONG64 kBuiltFormat = 0x931;
constexpr CcLabelConfig kBuiltLabels[] = {
    {CcCardinalityZeroOrOne, eWTUNICODE_STRING, 0, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrOne, 5, 0, 0, CcLabelFormatPlain},   // u32
    {CcCardinalityZeroOrMore, 16, 0, 0, CcLabelFormatPlain}, // u64
    {CcCardinalityZeroOrOne, 11, 0, 0, CcLabelFormatPlain},  // sized buffer
};
// A collection holding a u32, nested collections of kBuiltFormat and a
// sized buffer.
constexpr ULONG64 kOuterFormat = 0x932;
constexpr CcLabelConfig kOuterLabels[] = {
    {CcCardinalityZeroOrOne, 5, 0, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, kBuiltFormat, CcLabelFormatCollection},
    {CcCardinalityZeroOrOne, 11, 0, 0, CcLabelFormatPlain},
};
const CcFormatConfig kBuiltFormats[] = {{kBuiltFormat, 4, kBuiltLabels}, {kOuterFormat, 3, kOuterLabels}};
const CcFactoryConfig kBuiltConfig = {0, 2, kBuiltFormats, 0, nullptr, 0, nullptr};

class SmEnhancerCollectionTest : public SmEnhancerTest {
protected:
    void SetUp() override
    {
        SmEnhancerTest::SetUp();
        // The factory keeps its formats while someone holds it.
        ASSERT_EQ(GetContextCollectionFormatFactory(Enhancer()->GetContext(), &m_Factory), STATUS_SUCCESS);
        ASSERT_EQ(m_Factory->Initialize(&kBuiltConfig), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        ReleaseInterface(m_Factory);
        SmEnhancerTest::TearDown();
    }

    static std::vector<ULONG64> Numbers(IContextCollection *collection, USHORT label)
    {
        std::vector<ULONG64> out;
        CC_ELEMENT element{};
        for (ULONG i = 0; NT_SUCCESS(collection->GetElement(label, i, &element)); ++i) {
            out.push_back(element.Value);
        }
        return out;
    }
    static std::u16string Text(IContextCollection *collection, USHORT label)
    {
        CC_ELEMENT element{};
        if (!NT_SUCCESS(collection->GetElement(label, 0, &element)) || element.Kind != CcElementUnicodeString) {
            return u"<none>";
        }
        const UNICODE_STRING *text = ReferencedUnicodeString::GetString(element.String);
        return std::u16string(reinterpret_cast<const char16_t *>(text->Buffer), text->Length / 2);
    }

    IContextCollectionFormatFactory *m_Factory = nullptr;
};

// Field copies under their labels (text, u64, a buffer), constants under
// theirs (every value of a parameter), and the key fields set beside.
TEST_F(SmEnhancerCollectionTest, BuildsTheCollectionFromFieldsAndConstants)
{
    SmEnhancerSpec spec;
    spec.Parameters.push_back({kFieldCount, kTypeU32, {{7, 0, 0, 0}}});
    qv::content::SmCollectionBuildSpec collection{kFieldCollection, kBuiltFormat, {}, {}};
    // The u32 field and the 1-byte constant are widened under the u64 label.
    collection.Fields = {
        {kFieldText, 0, false}, {kFieldUpid, 2, false}, {kFieldCount, 2, false}, {kFieldImage, 3, false}};
    collection.Parameters = {{1, 0, {{9, 0, 0, 0}}}, {2, 0, {{1}, {2, 0, 0, 0, 0, 0, 0, 0}}}};
    spec.Collections.push_back(collection);
    ASSERT_EQ(Configure(spec), STATUS_SUCCESS);

    struct Case {
        const char *Label;
        bool WithText;
        bool Preset;
        std::u16string Text;
        std::vector<ULONG64> Numbers;
    };
    const Case cases[] = {
        {"every source present", true, false, u"/tmp/a b", {12345, 7, 1, 2}},
        {"an absent source leaves its label empty", false, false, u"<none>", {12345, 7, 1, 2}},
        {"a collection already present stays", true, true, u"<none>", {}},
    };
    for (const Case &c : cases) {
        TestEvent event;
        event.Set<ULONG64>(kFieldUpid, 12345);
        event.SetBuffer(kFieldImage, {'i', 'm', 'g'});
        if (c.WithText) {
            event.SetText(kFieldText, u"/tmp/a b");
        }
        IPopulateCollection *preset = nullptr;
        if (c.Preset) {
            ASSERT_EQ(CreateContextCollectionWithFormat(Enhancer()->GetContext(), kBuiltFormat, &preset),
                      STATUS_SUCCESS);
            IContextCollection *done = nullptr;
            ASSERT_EQ(preset->CollectionCompleted(&done), STATUS_SUCCESS);
            ASSERT_EQ(event.EnhanceFieldData(&m_World.Bus, kFieldCollection, &done), STATUS_SUCCESS);
            done->Release();
            preset->Release();
        }
        EXPECT_EQ(Enhancer()->Enhance(&m_World.Bus, &event), STATUS_SUCCESS) << c.Label;
        IContextCollection *built = event.Collection(kFieldCollection);
        ASSERT_NE(built, nullptr) << c.Label;
        EXPECT_EQ(built->GetFormatId(), kBuiltFormat) << c.Label;
        EXPECT_EQ(Text(built, 0), c.Text) << c.Label;
        EXPECT_EQ(Numbers(built, 2), c.Numbers) << c.Label;
        EXPECT_EQ(Numbers(built, 1), c.Preset ? std::vector<ULONG64>{} : std::vector<ULONG64>{9}) << c.Label;
        const void *count = event.GetFieldData(kFieldCount);
        ASSERT_NE(count, nullptr) << c.Label;
        EXPECT_EQ(*static_cast<const ULONG *>(count), 7u) << c.Label;
        CC_ELEMENT buffer{};
        EXPECT_EQ(NT_SUCCESS(built->GetElement(3, 0, &buffer)), !c.Preset) << c.Label;
    }
}

// The model's attributes under their labels, and nested collections under
// theirs: one that cannot be built is left out, the others stay.
TEST_F(SmEnhancerCollectionTest, BuildsAttributesAndNestedCollections)
{
    const qv::content::SmAttributeQuerySpec parentImage{
        {{kProcesses, 2, kFieldParent, {}, {}}}, {kImage}, {3}, {kTypeBuffer}};
    qv::content::SmCollectionBuildSpec inner{1, kBuiltFormat, {}, {{kFieldText, 0, false}}, {parentImage}, {}};
    qv::content::SmCollectionBuildSpec unknown{1, 0x999, {}, {}, {}, {}};
    qv::content::SmCollectionBuildSpec outer{kFieldCollection, kOuterFormat, {{0, 0, {{5, 0, 0, 0}}}}, {}, {}, {}};
    qv::content::SmAttributeQuerySpec outerImage = parentImage;
    outerImage.Destinations = {2};
    outer.Attributes = {outerImage};
    outer.Nested = {inner, unknown, inner};
    SmEnhancerSpec spec;
    spec.Collections.push_back(outer);
    ASSERT_EQ(Configure(spec), STATUS_SUCCESS);

    TestEvent event;
    event.Set<ULONG64>(kFieldUpid, 11);
    event.Set<ULONG64>(kFieldParent, 10);
    event.SetText(kFieldText, u"/tmp/a b");
    ASSERT_EQ(Enhancer()->Enhance(&m_World.Bus, &event), STATUS_SUCCESS);
    IContextCollection *built = event.Collection(kFieldCollection);
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(Numbers(built, 0), std::vector<ULONG64>{5});
    const std::vector<UCHAR> image = {'/', 'b', 'i', 'n', '/', 's', 'h'};
    auto bufferOf = [](IContextCollection *collection, USHORT label) {
        CC_ELEMENT element{};
        if (!NT_SUCCESS(collection->GetElement(label, 0, &element)) || element.Kind != CcElementSizedBuffer) {
            return std::vector<UCHAR>{};
        }
        const SIZED_BUFFER &bytes = element.Buffer->m_Buffer;
        return std::vector<UCHAR>(bytes.Data, bytes.Data + bytes.Size);
    };
    EXPECT_EQ(bufferOf(built, 2), image);
    std::vector<IContextCollection *> nested;
    CC_ELEMENT element{};
    for (ULONG i = 0; NT_SUCCESS(built->GetElement(1, i, &element)); ++i) {
        ASSERT_EQ(element.Kind, CcElementCollection);
        nested.push_back(element.Collection);
    }
    ASSERT_EQ(nested.size(), 2u);
    for (IContextCollection *collection : nested) {
        EXPECT_EQ(collection->GetFormatId(), kBuiltFormat);
        EXPECT_EQ(Text(collection, 0), u"/tmp/a b");
        EXPECT_EQ(bufferOf(collection, 3), image);
    }
}

// What ends the building: an unknown format, a source of a type no label
// takes, a label the format lacks, a value wider than its scalar label. The
// event then has no collection.
TEST_F(SmEnhancerCollectionTest, FailuresLeaveNoCollection)
{
    struct Case {
        const char *Label;
        ULONG64 Format;
        qv::content::SmFieldCopySpec Field;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"an unknown format", 0x9999, {kFieldUpid, 2, false}, STATUS_CC_FORMAT_NOT_FOUND},
        {"a tag-collection source", kBuiltFormat, {kFieldTags, 2, false}, STATUS_BAD_FIELD_TYPE},
        {"a label outside the format", kBuiltFormat, {kFieldUpid, 9, false}, STATUS_CC_INVALID_LABEL_INDEX},
        {"a u64 into a u32 label", kBuiltFormat, {kFieldUpid, 1, false}, STATUS_BAD_FIELD_TYPE},
    };
    for (const Case &c : cases) {
        SmEnhancerSpec spec;
        spec.Collections.push_back({kFieldCollection, c.Format, {}, {c.Field}});
        ASSERT_EQ(Configure(spec), STATUS_SUCCESS) << c.Label;
        TestEvent event;
        event.Set<ULONG64>(kFieldUpid, 1);
        ITagCollection *tags = nullptr;
        const ULONG64 tag = 5;
        ASSERT_EQ(CreateTagCollectionFromTags(nullptr, &tag, 1, &tags), STATUS_SUCCESS);
        event.SetTags(kFieldTags, tags);
        tags->Release();
        EXPECT_EQ(Enhancer()->Enhance(&m_World.Bus, &event), c.Status) << c.Label;
        EXPECT_EQ(event.Collection(kFieldCollection), nullptr) << c.Label;
    }
    // A destination that is no collection field: the event would read the
    // collection's pointer as a text, a number or tags.
    for (const USHORT destination : {kFieldText, kFieldCount, kFieldTags}) {
        SmEnhancerSpec wrong;
        wrong.Collections.push_back({destination, kBuiltFormat, {}, {{kFieldUpid, 2, false}}});
        ASSERT_EQ(Configure(wrong), STATUS_SUCCESS) << destination;
        TestEvent event;
        event.Set<ULONG64>(kFieldUpid, 1);
        EXPECT_EQ(Enhancer()->Enhance(&m_World.Bus, &event), STATUS_UNKNOWN_FIELD) << destination;
        EXPECT_EQ(event.GetFieldData(destination), nullptr) << destination;
    }
    // A constant longer than its scalar label.
    SmEnhancerSpec spec;
    spec.Collections.push_back({kFieldCollection, kBuiltFormat, {{1, 0, {{1, 2, 3, 4, 5}}}}, {}});
    ASSERT_EQ(Configure(spec), STATUS_SUCCESS);
    TestEvent event;
    EXPECT_EQ(Enhancer()->Enhance(&m_World.Bus, &event), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(event.Collection(kFieldCollection), nullptr);
}

// Element entries: the values that element selectors (id lists of the
// bounding manager's configurations) pick in the event's collection.
class SmEnhancerElementTest : public SmEnhancerCollectionTest {
protected:
    // The selectors, in slot 1 (channel 51): id i is (1 << 14) | i.
    enum : USHORT {
        kNotAPath = 0x4000,  // an event-id list
        kNumber = 0x4001,    // label 0, u32
        kText = 0x4002,      // the second nested collection's text
        kBytes = 0x4003,     // label 2, a sized buffer
        kNested = 0x4004,    // the first nested collection
        kNestedU64 = 0x4005, // its second u64
        kAbsent = 0x4006,    // label 0's sixth element
        kEmptySlot = 0x0001, // slot 0 has no configuration
        kBeyond = 0x4007,    // past the id list
    };

    void SetUp() override
    {
        SmEnhancerCollectionTest::SetUp();
        IBoundingManager *view = nullptr;
        ASSERT_EQ(
            m_World.Program().Create(CLID_BoundingManager, IID_IBoundingManager, reinterpret_cast<void **>(&view)),
            STATUS_SUCCESS);
        m_Manager.reset(view);
        using namespace qv::content;
        auto path = [](std::vector<std::pair<uint16_t, uint32_t>> steps, uint16_t onto) {
            BmArgSpec arg;
            arg.ArgType = 13;
            arg.OntoType = onto;
            arg.Path = std::move(steps);
            return arg;
        };
        BmConfigSpec bounding;
        bounding.IdList = {UShorts({0x10}),        path({{0, 0}}, 7),  path({{1, 1}, {0, 0}}, 0x2006),
                           path({{2, 0}}, 0x400F), path({{1, 0}}, 41), path({{1, 0}, {2, 1}}, 14),
                           path({{0, 5}}, 7)};
        const std::vector<uint8_t> file = WriteBoundingChannelFile(bounding);
        static_cast<BoundingManager *>(view)->OnChannelData(&m_World.Bus, 51, file.data(), file.size());
    }

    // An outer collection: 77 under label 0, nested collections {u64 5, 6}
    // and {text "/bin/x"} under label 1, "abc" under label 2.
    IContextCollection *Source()
    {
        ComponentContext *context = Enhancer()->GetContext();
        auto complete = [](IPopulateCollection *populate) {
            IContextCollection *done = nullptr;
            EXPECT_EQ(populate->CollectionCompleted(&done), STATUS_SUCCESS);
            populate->Release();
            return done;
        };
        IPopulateCollection *numbers = nullptr;
        EXPECT_EQ(CreateContextCollectionWithFormat(context, kBuiltFormat, &numbers), STATUS_SUCCESS);
        for (const ULONG64 n : {5ull, 6ull}) {
            EXPECT_EQ(numbers->AppendElementWinType(context, 16, 2, &n), STATUS_SUCCESS);
        }
        IContextCollection *first = complete(numbers);
        IPopulateCollection *text = nullptr;
        EXPECT_EQ(CreateContextCollectionWithFormat(context, kBuiltFormat, &text), STATUS_SUCCESS);
        std::u16string path = u"/bin/x";
        UNICODE_STRING string{12, 12, reinterpret_cast<PWSTR>(path.data())};
        EXPECT_EQ(text->AppendElementWinType(context, eWTUNICODE_STRING, 0, &string), STATUS_SUCCESS);
        IContextCollection *second = complete(text);
        IPopulateCollection *outer = nullptr;
        EXPECT_EQ(CreateContextCollectionWithFormat(context, kOuterFormat, &outer), STATUS_SUCCESS);
        const ULONG number = 77;
        EXPECT_EQ(outer->AppendElementWinType(context, 5, 0, &number), STATUS_SUCCESS);
        EXPECT_EQ(outer->AppendElementWinType(context, eWTCONTEXT_COLLECTION, 1, &first), STATUS_SUCCESS);
        EXPECT_EQ(outer->AppendElementWinType(context, eWTCONTEXT_COLLECTION, 1, &second), STATUS_SUCCESS);
        UCHAR abc[] = {'a', 'b', 'c'};
        const SIZED_BUFFER bytes{3, abc};
        EXPECT_EQ(outer->AppendElementWinType(context, 11, 2, &bytes), STATUS_SUCCESS);
        first->Release();
        second->Release();
        return complete(outer);
    }

    // An event holding the source collection.
    void Hold(TestEvent &event)
    {
        IContextCollection *source = Source();
        ASSERT_NE(source, nullptr);
        ASSERT_EQ(event.EnhanceFieldData(&m_World.Bus, kFieldSourceCollection, &source), STATUS_SUCCESS);
        source->Release();
    }

    RefHolder<IBoundingManager> m_Manager;
};

// Each found value in its destination field's form; what a field cannot
// take (a collection, a wider number, bytes of another size) and what no
// selector finds leave the field unset, and the event goes on.
TEST_F(SmEnhancerElementTest, FoundValuesGoIntoFieldsInTheirForm)
{
    const std::vector<UCHAR> none;
    const std::vector<UCHAR> seventySeven4 = {77, 0, 0, 0};
    const std::vector<UCHAR> seventySeven8 = {77, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<UCHAR> six8 = {6, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<UCHAR> text = {'/', 0, 'b', 0, 'i', 0, 'n', 0, '/', 0, 'x', 0};
    struct Case {
        const char *Label;
        USHORT Selector;
        USHORT Destination;
        bool Buffer; // read the destination as a buffer field
        std::vector<UCHAR> Expected;
    };
    const Case cases[] = {
        {"a u32 into a u32 field", kNumber, kFieldCount, false, seventySeven4},
        {"a u32 widened into a u64 field", kNumber, kFieldTreeId, false, seventySeven8},
        {"a u64 through two levels", kNestedU64, kFieldFlags64, false, six8},
        {"a text into a text field", kText, kFieldText, true, text},
        {"bytes into a buffer field", kBytes, kFieldImage, true, {'a', 'b', 'c'}},
        {"a u64 into a u32 field", kNestedU64, kFieldFlags32, false, none},
        {"three bytes into a u32 field", kBytes, kFieldCount, false, none},
        {"a collection into a field", kNested, kFieldFlags64, false, none},
        {"a u32 into a tag field", kNumber, kFieldTagsOut, false, none},
        {"an id list entry", kNotAPath, kFieldCount, false, none},
        {"an element not present", kAbsent, kFieldCount, false, none},
        {"a slot without configuration", kEmptySlot, kFieldCount, false, none},
        {"an id past the list", kBeyond, kFieldCount, false, none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Label);
        SmEnhancerSpec spec;
        spec.Elements.push_back({kFieldSourceCollection, {{c.Selector, c.Destination}}});
        ASSERT_EQ(Configure(spec), STATUS_SUCCESS);
        TestEvent event;
        Hold(event);
        EXPECT_EQ(Enhancer()->Enhance(&m_World.Bus, &event), STATUS_SUCCESS);
        if (c.Buffer) {
            EXPECT_EQ(event.Buffer(c.Destination), c.Expected);
            continue;
        }
        const auto *value = static_cast<const UCHAR *>(event.GetFieldData(c.Destination));
        const size_t size = c.Expected.size();
        EXPECT_EQ(value != nullptr ? std::vector<UCHAR>(value, value + size) : none, c.Expected);
    }
}

// An event without the source field passes unchanged; a source that is no
// collection field is a failure, as its value is no collection reference.
TEST_F(SmEnhancerElementTest, TheSourceMustBeACollectionField)
{
    SmEnhancerSpec spec;
    spec.Elements.push_back({kFieldSourceCollection, {{kNumber, kFieldCount}}});
    ASSERT_EQ(Configure(spec), STATUS_SUCCESS);
    TestEvent without;
    EXPECT_EQ(Enhancer()->Enhance(&m_World.Bus, &without), STATUS_SUCCESS);
    EXPECT_EQ(without.GetFieldData(kFieldCount), nullptr);
    SmEnhancerSpec wrong;
    wrong.Elements.push_back({kFieldUpid, {{kNumber, kFieldCount}}});
    ASSERT_EQ(Configure(wrong), STATUS_SUCCESS);
    TestEvent event;
    event.Set<ULONG64>(kFieldUpid, 0x1234);
    EXPECT_EQ(Enhancer()->Enhance(&m_World.Bus, &event), STATUS_UNKNOWN_FIELD);
    EXPECT_EQ(event.GetFieldData(kFieldCount), nullptr);
}

// Into a collection entry: values under their labels in the label's form,
// a found collection as its elements; a value its label does not take is
// left out and the collection is still built.
TEST_F(SmEnhancerElementTest, FoundValuesAndCollectionsGoUnderLabels)
{
    qv::content::SmCollectionBuildSpec collection{kFieldCollection, kBuiltFormat, {}, {}};
    collection.Elements.push_back(
        {kFieldSourceCollection, {{kText, 0}, {kNumber, 1}, {kNested, 2}, {kBytes, 3}, {kBytes, 1}}});
    SmEnhancerSpec spec;
    spec.Collections.push_back(collection);
    ASSERT_EQ(Configure(spec), STATUS_SUCCESS);
    TestEvent event;
    Hold(event);
    ASSERT_EQ(Enhancer()->Enhance(&m_World.Bus, &event), STATUS_SUCCESS);
    IContextCollection *built = event.Collection(kFieldCollection);
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(Text(built, 0), u"/bin/x");
    EXPECT_EQ(Numbers(built, 1), std::vector<ULONG64>{77});
    EXPECT_EQ(Numbers(built, 2), (std::vector<ULONG64>{5, 6}));
    CC_ELEMENT bytes{};
    ASSERT_EQ(built->GetElement(3, 0, &bytes), STATUS_SUCCESS);
    ASSERT_EQ(bytes.Kind, CcElementSizedBuffer);
    const SIZED_BUFFER &buffer = bytes.Buffer->m_Buffer;
    EXPECT_EQ(std::string(buffer.Data, buffer.Data + buffer.Size), "abc");
}

// ConfigZero's text from the line that starts with `from` to the end of the
// line that starts with `to`; empty when either is missing.
std::string ConfigZeroBetween(const std::string &from, const std::string &to)
{
    std::ifstream in(QV_CONFIGZERO_SOURCE);
    std::ostringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    const size_t begin = text.find("\n" + from);
    const size_t last = begin == std::string::npos ? begin : text.find("\n" + to, begin);
    const size_t end = last == std::string::npos ? last : text.find('\n', last + 1);
    return end == std::string::npos ? std::string() : text.substr(begin + 1, end - begin);
}

// An event's u64 field (all ones when absent) and its tag field's tags.
ULONG64 Number(IEvent &event, USHORT fieldId)
{
    const void *value = event.GetFieldData(fieldId);
    ULONG64 number = 0;
    if (value == nullptr) {
        return ~0ull;
    }
    memcpy(&number, value, sizeof(number));
    return number;
}

std::vector<ULONG64> Tags(IEvent &event, USHORT fieldId)
{
    const void *value = event.GetFieldData(fieldId);
    ITagCollection *tags = nullptr;
    if (value != nullptr) {
        memcpy(&tags, value, sizeof(tags));
    }
    std::vector<ULONG64> out(8);
    ULONG count = 0;
    if (tags == nullptr || !NT_SUCCESS(tags->GetTags(out.data(), static_cast<ULONG>(out.size()), &count))) {
        return {};
    }
    out.resize(count);
    return out;
}

// ConfigZero's model (its record writer's event disposition 1 of starts and
// rundowns) and the behaviour route's enhancer, as ConfigZero has them, on
// ConfigZero's manifest: a behaviour event that names its process by
// ContextProcessId alone (a file operation's, a connect's) gets the
// process, its parent and its session, as the compositions key on them.
class ConfigZeroBehaviourProcessTest : public ::testing::Test {
protected:
    static std::string Source()
    {
        const std::string model = ConfigZeroBetween("data sm_config {", "early SituationalModel config sm_config");
        const std::string enhancer =
            ConfigZeroBetween("data behaviourprocess_fields", "receiver behaviourprocess SMEnhancer");
        if (model.empty() || enhancer.empty()) {
            return std::string();
        }
        return "module \"sarnel-sensor\" version \"\" kind 1 flags 0 {\n"
               "    class 0x472 class SituationalModel class SMEnhancer\n}\n" +
               qv::testing::ManifestLinesOf(QV_CONFIGZERO_SOURCE) + model + enhancer +
               "data never_config { u32 0 }\nfilter never 0x472 config never_config\n"
               "route BehaviorDetected { node never { no { now behaviourprocess } } }\n";
    }

    void SetUp() override
    {
        ASSERT_FALSE(m_Source.empty()) << "ConfigZero's model or behaviourprocess blocks were not found";
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_TRUE(m_World.Ready);
        const SubConfig *sub = m_Config.Sub();
        ASSERT_EQ(m_World.ConfigureFrom(sub, &m_Bus), STATUS_SUCCESS);
        ASSERT_NE(m_World.Actor(), nullptr);
        const ComponentEntry *enhancer = m_Config.Receiver(CLID_SMEnhancer);
        ASSERT_NE(enhancer, nullptr);
        ASSERT_EQ(m_World.Program().Create(CLID_SMEnhancer, IID_IEventReceiver, reinterpret_cast<void **>(&m_Receiver)),
                  STATUS_SUCCESS);
        ASSERT_EQ(Enhancer()->SetConfiguration(enhancer->Configuration, enhancer->ConfigurationSize), STATUS_SUCCESS);
    }
    void TearDown() override { ReleaseInterface(m_Receiver); }

    SMEnhancer *Enhancer() { return static_cast<SMEnhancer *>(static_cast<EnhancerBase *>(m_Receiver)); }

    // A start (or a rundown's synthetic start) of the process, its parent
    // and its session, written into the model as ConfigZero's route does.
    NTSTATUS Record(ULONG eventId, ULONG64 upid, ULONG64 parent, ULONG64 session)
    {
        TestEvent start(eventId);
        start.Set<ULONG64>(FIELD_PROCESS_UPID, upid);
        start.Set<ULONG64>(FIELD_SOURCE_PROCESS_UPID, parent);
        start.Set<ULONG64>(FIELD_SESSION_UPID, session);
        start.Set<ULONG64>(FIELD_RAW_PROCESS_ID, upid & 0xFFFF);
        start.SetText(FIELD_IMAGE_FILE_NAME, u"/usr/bin/mv");
        start.SetText(FIELD_COMMAND_LINE, u"mv a b");
        return m_World.Actor()->Apply(&m_Bus, &start, 1);
    }

    std::string m_Source = Source();
    qv::testing::CompiledConfiguration m_Config{m_Source};
    SmWorld m_World;
    ManifestBus m_Bus{m_Config.Ok() ? m_Config.Manifest() : nullptr};
    IEventReceiver *m_Receiver = nullptr;
};

TEST_F(ConfigZeroBehaviourProcessTest, BehaviourEventsGetTheProcessParentAndSessionOfTheModel)
{
    constexpr ULONG64 kStarted = 0x100001;
    constexpr ULONG64 kRundown = 0x200002;
    constexpr ULONG64 kUnknown = 0x300003;
    ASSERT_EQ(Record(EVENT_PROCESS_EXECUTED, kStarted, 0x100000, 0x1000FF), STATUS_SUCCESS);
    ASSERT_EQ(Record(EVENT_SYNTHETIC_PROCESS, kRundown, 0x200000, 0x2000FF), STATUS_SUCCESS);
    constexpr ULONG64 kAbsent = ~0ull;
    struct Case {
        const char *Label;
        ULONG64 Process;
        bool Start; // a start's behaviour event carries its own three fields
        ULONG64 Parent;
        ULONG64 Session;
    };
    const Case cases[] = {
        {"a file operation of a started process", kStarted, false, 0x100000, 0x1000FF},
        {"a connect of a process older than the sensor", kRundown, false, 0x200000, 0x2000FF},
        {"a start's own fields stay", kStarted, true, 0x7, 0x8},
        {"a process the model has no record of", kUnknown, false, kAbsent, kAbsent},
    };
    for (const Case &c : cases) {
        TestEvent behaviour(EVENT_BEHAVIOR_DETECTED);
        behaviour.Set<ULONG64>(FIELD_CONTEXT_PROCESS_ID, c.Process);
        behaviour.Set<ULONG>(FIELD_TAGS_ENTRY_VALUE, 4322);
        if (c.Start) {
            behaviour.Set<ULONG64>(FIELD_PROCESS_UPID, c.Process);
            behaviour.Set<ULONG64>(FIELD_SOURCE_PROCESS_UPID, 0x7);
            behaviour.Set<ULONG64>(FIELD_SESSION_UPID, 0x8);
        }
        EXPECT_EQ(Enhancer()->Enhance(&m_Bus, &behaviour), STATUS_SUCCESS) << c.Label;
        EXPECT_EQ(Number(behaviour, FIELD_PROCESS_UPID), c.Process) << c.Label;
        EXPECT_EQ(Number(behaviour, FIELD_SOURCE_PROCESS_UPID), c.Parent) << c.Label;
        EXPECT_EQ(Number(behaviour, FIELD_SESSION_UPID), c.Session) << c.Label;
    }
}

// A pattern's tags of channel 21 tag its process whether ConfigZero names
// the pattern or not: ConfiguredTags keeps them in the model (event
// disposition 7), the behaviour route's enhancer puts them into the
// behaviour event, and event disposition 6 tags the process and throws
// ProcessTagged with them. A pattern without tags gets no field, so the
// route hands it to no disposition.
TEST_F(ConfigZeroBehaviourProcessTest, APatternsChannelTagsReachItsProcess)
{
    constexpr ULONG kConfiguredTags = 0x3080023D;
    constexpr ULONG kProcessTagged = 0x30800A23;
    constexpr USHORT kFieldTagsEntryId = 497;
    constexpr USHORT kFieldTags = 337;
    constexpr USHORT kFieldStaticIndicatorTags = 4299;
    constexpr ULONG64 kProcess = 0x100001;
    const struct Pattern {
        ULONG Id;
        ULONG64 Tag;
    } patterns[] = {{4101, 0x10A000001005ull}, {4102, 0x10A000001006ull}, {4103, 0x10A000001007ull}};
    for (const Pattern &pattern : patterns) {
        ITagCollection *tags = nullptr;
        ASSERT_EQ(CreateTagCollectionFromTags(nullptr, &pattern.Tag, 1, &tags), STATUS_SUCCESS);
        TestEvent configured(kConfiguredTags);
        configured.Set<USHORT>(kFieldTagsEntryId, 1);
        configured.Set<ULONG>(FIELD_TAGS_ENTRY_VALUE, pattern.Id);
        configured.SetTags(kFieldTags, tags);
        tags->Release();
        ASSERT_EQ(m_World.Actor()->Apply(&m_Bus, &configured, 7), STATUS_SUCCESS) << pattern.Id;
    }
    ASSERT_EQ(Record(EVENT_PROCESS_EXECUTED, kProcess, 0x100000, 0x1000FF), STATUS_SUCCESS);
    const struct Case {
        const char *Label;
        ULONG Pattern;
        std::vector<ULONG64> Tags; // none: no StaticIndicatorTags, no disposition
    } cases[] = {
        {"a pattern ConfigZero's comments name", 4101, {0x10A000001005ull}},
        {"a pattern only the content knows", 4103, {0x10A000001007ull}},
        {"a pattern without tags of channel 21", 4322, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Label);
        TestEvent behaviour(EVENT_BEHAVIOR_DETECTED);
        behaviour.Set<ULONG64>(FIELD_CONTEXT_PROCESS_ID, kProcess);
        behaviour.Set<ULONG>(FIELD_TAGS_ENTRY_VALUE, c.Pattern);
        ASSERT_EQ(Enhancer()->Enhance(&m_Bus, &behaviour), STATUS_SUCCESS);
        EXPECT_EQ(Tags(behaviour, kFieldStaticIndicatorTags), c.Tags);
        if (c.Tags.empty()) {
            EXPECT_EQ(behaviour.GetFieldData(kFieldStaticIndicatorTags), nullptr);
            continue;
        }
        const size_t before = m_Bus.Thrown().size();
        ASSERT_EQ(m_World.Actor()->Apply(&m_Bus, &behaviour, 6), STATUS_SUCCESS);
        ASSERT_EQ(m_Bus.Thrown().size(), before + 1);
        IEvent *tagged = m_Bus.Thrown().back();
        EXPECT_EQ(tagged->GetEventId(), kProcessTagged);
        ULONG64 process = 0;
        const void *upid = tagged->GetFieldData(FIELD_PROCESS_UPID);
        ASSERT_NE(upid, nullptr);
        memcpy(&process, upid, sizeof(process));
        EXPECT_EQ(process, kProcess);
        EXPECT_EQ(Tags(*tagged, kFieldStaticIndicatorTags), c.Tags);
    }
}

// ConfigZero's behaviour tag blocks as the content writer lays them out:
// event disposition 6 tags the process with the behaviour event's
// StaticIndicatorTags and rolls up ProcessTagged, event disposition 7 keeps a
// ConfiguredTags's Tags under its pattern id in the pattern collection, with
// the pattern's identity entry.
qv::content::SmConfigSpec ConfigZeroBehaviourTags()
{
    using namespace qv::content;
    constexpr uint16_t kTagsEntryValue = 74;
    constexpr uint16_t kTags = 337;
    constexpr uint16_t kStaticIndicatorTags = 4299;
    const SmGuid processes = MakeSmGuid(0, 0, 0, 1);
    const SmGuid patterns = MakeSmGuid(0, 0, 0, 2);
    SmConfigSpec config;
    SmStoreSpec store{MakeSmGuid(0x5ea1c0de, 0x0001, 0x4000, 0x8000000000000001ull), 1, {}};
    store.Collections.push_back(
        {patterns,
         {},
         0,
         {{MakeSmGuid(0, 0, 0, 0x000100000000004Aull), 3, 0x01}, {SmTagCollectionGuid(), 0x0817, 0}},
         {}});
    config.Stores.push_back(store);
    config.EventDispositions.resize(8);
    SmRecordSpec tagProcess;
    tagProcess.Key = {processes, 2, 6, {}, {}};
    tagProcess.Type = 4;
    tagProcess.Fields = {{SmTagCollectionGuid(), kStaticIndicatorTags, 6, false, 0, {}, {}}};
    SmRollupSpec tagged;
    tagged.Version = 0x30800A23;
    tagged.Fields = {{6, 6, false}, {10, 10, false}, {1401, 1401, false},
                     {1, 1, false}, {6, 0x48, true}, {kTagsEntryValue, kTagsEntryValue, false}};
    tagged.InlineOperations = {{0x8817, kStaticIndicatorTags, {{kStaticIndicatorTags, 6, {}}}}};
    config.EventDispositions[6] = {{tagProcess}, {tagged}};
    SmRecordSpec keepTags;
    keepTags.Key = {patterns, 2, kTagsEntryValue, {}, {}};
    keepTags.Type = 1;
    keepTags.Fields = {{SmTagCollectionGuid(), kTags, 0, false, 0, {}, {}}};
    config.EventDispositions[7] = {{keepTags}, {}};
    config.Identities.push_back({0x30800A23, {{kTagsEntryValue, 0x20}}});
    return config;
}

TEST(ConfigZeroBehaviourTagsTest, ConfigZeroHoldsTheWritersBlocks)
{
    std::ifstream in(QV_CONFIGZERO_SOURCE);
    std::ostringstream all;
    all << in.rdbuf();
    const std::string configZero = all.str();
    const std::string blocks = qv::content::WriteSmQvconf(ConfigZeroBehaviourTags(), "sm_tags");
    // The record, schema, store, collection, disposition and identity
    // tables are merged into ConfigZero's own; every other block is there
    // as written.
    EXPECT_EQ(qv::testing::ExpectWritersBlocksIn(configZero, blocks,
                                                 {"data sm_tags ", "data sm_tags_1 ", "data sm_tags_2 ",
                                                  "data sm_tags_3 ", "data sm_tags_5 ", "data sm_tags_18 "}),
              14u);
    // The merged entries: the pattern collection after the process
    // collection, dispositions 6 and 7 (the trees' 8 and 9 follow), the
    // identity entry.
    EXPECT_NE(configZero.find("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                              "00 00 00 00 00 02 00\" ptr sm_tags_4"),
              std::string::npos);
    EXPECT_NE(
        configZero.find("hex \"01 00\" ptr sm_tags_10 hex \"01 00\" ptr sm_tags_6 hex \"01 00\" ptr sm_tags_14 hex "
                        "\"00 00 00 00 00 00 00 00 00 00\" "),
        std::string::npos);
    EXPECT_NE(configZero.find("hex \"23 0a 80 30 01 00\" ptr sm_tags_19 }"), std::string::npos);
}

// ConfigZero's blocks for a tagged process's children as the content writer
// lays them out: query 8 reads a process record's tags by UPID, event
// disposition 10 rolls up ProcessTagged for a start with its parent's
// record's tags, event disposition 11 adds a ProcessTagged's tags to its
// process's record.
qv::content::SmConfigSpec ConfigZeroLineageTags()
{
    using namespace qv::content;
    constexpr uint16_t kStaticIndicatorTags = 4299;
    const SmGuid processes = MakeSmGuid(0, 0, 0, 1);
    SmConfigSpec config;
    config.EventDispositions.resize(12);
    SmRollupSpec inherited;
    inherited.Version = 0x30800A23;
    inherited.Fields = {{6, 6, false}, {10, 10, false}, {1401, 1401, false}, {1, 1, false}, {6, 0x48, true}};
    inherited.Attributes = {{{{processes, 2, 10, {}, {}}}, {SmTagCollectionGuid()}, {kStaticIndicatorTags}, {0x8817}}};
    config.EventDispositions[10] = {{}, {inherited}};
    SmRecordSpec keep;
    keep.Key = {processes, 2, 6, {}, {}};
    keep.Type = 4;
    keep.Fields = {{SmTagCollectionGuid(), kStaticIndicatorTags, 6, false, 0, {}, {}}};
    config.EventDispositions[11] = {{keep}, {}};
    config.Queries.push_back({8, 1, {{processes, 1, 0, {}, {}}}, {SmTagCollectionGuid()}});
    return config;
}

TEST(ConfigZeroLineageTagsTest, ConfigZeroHoldsTheWritersBlocks)
{
    std::ifstream in(QV_CONFIGZERO_SOURCE);
    std::ostringstream all;
    all << in.rdbuf();
    const std::string configZero = all.str();
    const std::string blocks = qv::content::WriteSmQvconf(ConfigZeroLineageTags(), "sm_lineage");
    // The record, schema, disposition and query tables are merged into
    // ConfigZero's own.
    EXPECT_EQ(qv::testing::ExpectWritersBlocksIn(
                  configZero, blocks,
                  {"data sm_lineage ", "data sm_lineage_1 ", "data sm_lineage_2 ", "data sm_lineage_15 "}),
              15u);
    // Twelve dispositions and eight queries; dispositions 10 and 11 after
    // the trees' 9 (the synthetic PR2 actor's), query 8 after their 7.
    EXPECT_NE(configZero.find("data sm_config { hex \"06 00 00 00\" ptr sm_config_1 hex \"0c 00\" ptr sm_config_5 hex "
                              "\"08 00\" ptr sm_config_26 "),
              std::string::npos);
    EXPECT_NE(configZero.find(
                  "ptr sm_trees_10 hex \"00 00 00 00 00 00 00 00 00 00\" hex \"00 00 00 00 00 00 00 00 00 00 "
                  "01 00\" ptr sm_lineage_3 hex \"01 00\" ptr sm_lineage_11 hex \"00 00 00 00 00 00 00 00 00 00\" }"),
              std::string::npos);
    EXPECT_NE(configZero.find("ptr sm_trees_19 hex \"00 00 00 00 00 00 00 00\" hex \"08 00 00 00 01 00 01 00\" ptr "
                              "sm_lineage_16 hex \"01 00\" ptr sm_lineage_18 hex \"00 00 00 00 00 00 00 00\" }"),
              std::string::npos);
}

// ConfigZero's tag filter of the starts (parenttagged, with the restricted
// interfaces it is pushed) over ConfigZero's model and its record writer's
// event dispositions 1 (a start's record), 6 (a behaviour event tags its
// process), 10 (the ProcessTagged of a tagged parent's child) and 11 (a
// ProcessTagged's tags onto its process's record), on ConfigZero's manifest.
class ConfigZeroLineageTagsFilterTest : public ::testing::Test {
protected:
    static constexpr USHORT kFieldStaticIndicatorTags = 4299;
    static constexpr ULONG kProcessTagged = 0x30800A23;
    static constexpr ULONG64 kPatternTag = 0x10A000001005ull; // pattern 4101's of channel 21
    static constexpr ULONG64 kOtherTag = 0x10A100000001ull;   // a tag of another group

    static std::string Source()
    {
        const std::string restricted =
            ConfigZeroBetween("restricted UidState 2000", "restricted SituationalModel 2001");
        const std::string model = ConfigZeroBetween("data sm_config {", "early SituationalModel config sm_config");
        const std::string filter = ConfigZeroBetween("# Tag filter parenttagged:", "filter parenttagged TagFilter");
        if (restricted.empty() || model.empty() || filter.empty()) {
            return std::string();
        }
        return "module \"sarnel-sensor\" version \"\" kind 1 flags 0 {\n"
               "    class 0x472 class UidState class SituationalModel class TagFilter class SmDispositionActor\n}\n" +
               qv::testing::ManifestLinesOf(QV_CONFIGZERO_SOURCE) + restricted + model + filter +
               "data never_config { u32 0 }\nfilter never 0x472 config never_config\n"
               "receiver smactor SmDispositionActor\n"
               "route ProcessExecuted { node never { no { node parenttagged { yes { now smactor cookie 10 } } } } }\n";
    }

    void SetUp() override
    {
        ASSERT_FALSE(m_Source.empty()) << "ConfigZero's restricted, model or parenttagged blocks were not found";
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_TRUE(m_World.Ready);
        const SubConfig *sub = m_Config.Sub();
        ASSERT_EQ(m_World.ConfigureFrom(sub, &m_Bus), STATUS_SUCCESS);
        ASSERT_NE(m_World.Actor(), nullptr);
        const ComponentEntry *filter = nullptr;
        for (USHORT i = 0; i < sub->FilterCount; ++i) {
            if (sub->Filters[i].ClassId == CLID_TagFilter) {
                filter = &sub->Filters[i];
            }
        }
        ASSERT_NE(filter, nullptr);
        // The bus pushes it the model's query interface, as the sensor's does.
        ASSERT_EQ(filter->PushCount, 1);
        const RestrictedInterface &pushed = sub->RestrictedInterfaces[filter->PushList[0]];
        EXPECT_EQ(pushed.ClassId, CLID_SituationalModel);
        EXPECT_EQ(pushed.InterfaceId, IID_ISituationalModel);
        ASSERT_EQ(m_World.Program().Create(CLID_TagFilter, IID_IEventFilter, reinterpret_cast<void **>(&m_View)),
                  STATUS_SUCCESS);
        m_Filter = static_cast<TagFilter *>(m_View);
        ASSERT_EQ(m_Filter->SetConfiguration(filter->Configuration, filter->ConfigurationSize), STATUS_SUCCESS);
        ASSERT_EQ(m_Filter->PushInterface(CLID_SituationalModel, IID_ISituationalModel,
                                          static_cast<ISituationalModel *>(m_World.Model)),
                  STATUS_SUCCESS);
        m_Bus.SetContext(m_World.Program().Context());
    }
    void TearDown() override { ReleaseInterface(m_View); }

    // A start of the process, written into the model as ConfigZero's route
    // does (event disposition 1); a parent of 0 leaves SourceProcessUpid out.
    static void Fill(TestEvent &start, ULONG64 upid, ULONG64 parent)
    {
        start.Set<ULONG64>(FIELD_PROCESS_UPID, upid);
        if (parent != 0) {
            start.Set<ULONG64>(FIELD_SOURCE_PROCESS_UPID, parent);
        }
        start.Set<ULONG64>(FIELD_SESSION_UPID, 0x9000FF);
        start.Set<ULONG64>(FIELD_RAW_PROCESS_ID, upid & 0xFFFF);
        start.SetText(FIELD_IMAGE_FILE_NAME, u"/usr/bin/sh");
        start.SetText(FIELD_COMMAND_LINE, u"sh -c x");
    }
    NTSTATUS Record(ULONG64 upid, ULONG64 parent)
    {
        TestEvent start(EVENT_PROCESS_EXECUTED);
        Fill(start, upid, parent);
        return m_World.Actor()->Apply(&m_Bus, &start, 1);
    }
    // A behaviour event of the process whose pattern has the tag: event
    // disposition 6 adds it to the process's record.
    NTSTATUS Tag(ULONG64 upid, ULONG64 tag)
    {
        ITagCollection *tags = nullptr;
        NTSTATUS status = CreateTagCollectionFromTags(nullptr, &tag, 1, &tags);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        TestEvent behaviour(EVENT_BEHAVIOR_DETECTED);
        behaviour.Set<ULONG64>(FIELD_PROCESS_UPID, upid);
        behaviour.Set<ULONG>(FIELD_TAGS_ENTRY_VALUE, 4101);
        behaviour.SetTags(kFieldStaticIndicatorTags, tags);
        tags->Release();
        return m_World.Actor()->Apply(&m_Bus, &behaviour, 6);
    }
    UCHAR Filter(IEvent &event)
    {
        const EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
        return m_View->Filter(&info, &event);
    }
    // The filter's answer on a start of a child of the parent.
    UCHAR ChildOf(ULONG64 parent)
    {
        TestEvent start(EVENT_PROCESS_EXECUTED);
        Fill(start, parent + 0x10, parent);
        return Filter(start);
    }

    std::string m_Source = Source();
    qv::testing::CompiledConfiguration m_Config{m_Source};
    SmWorld m_World;
    ManifestBus m_Bus{m_Config.Ok() ? m_Config.Manifest() : nullptr};
    IEventFilter *m_View = nullptr;
    TagFilter *m_Filter = nullptr;
};

TEST_F(ConfigZeroLineageTagsFilterTest, AStartPassesWhenItsParentCarriesAPatternTag)
{
    constexpr ULONG64 kTagged = 0x900100;
    constexpr ULONG64 kUntagged = 0x900200;
    constexpr ULONG64 kOtherGroup = 0x900300;
    constexpr ULONG64 kBoth = 0x900400;
    for (const ULONG64 upid : {kTagged, kUntagged, kOtherGroup, kBoth}) {
        ASSERT_EQ(Record(upid, 0x900000), STATUS_SUCCESS);
    }
    ASSERT_EQ(Tag(kTagged, kPatternTag), STATUS_SUCCESS);
    ASSERT_EQ(Tag(kOtherGroup, kOtherTag), STATUS_SUCCESS);
    ASSERT_EQ(Tag(kBoth, kOtherTag), STATUS_SUCCESS);
    ASSERT_EQ(Tag(kBoth, kPatternTag), STATUS_SUCCESS);
    const struct Case {
        const char *Label;
        ULONG64 Parent; // 0: the start has no SourceProcessUpid
        UCHAR Result;
    } cases[] = {
        {"a parent tagged by a pattern", kTagged, 1},
        {"a parent without tags", kUntagged, 0},
        {"a parent tagged only outside the pattern tags", kOtherGroup, 0},
        {"a parent with a pattern tag among others", kBoth, 1},
        {"a parent the model has no record of", 0x9FFF00, 0},
        {"a start without its parent's UPID: the result on failure", 0, 0},
    };
    for (const Case &c : cases) {
        TestEvent start(EVENT_PROCESS_EXECUTED);
        Fill(start, 0x900999, c.Parent);
        EXPECT_EQ(Filter(start), c.Result) << c.Label;
    }
}

// The filter's yes branch (event disposition 10) throws ProcessTagged for
// the child with its parent's tags and no pattern id of its own; the
// ProcessTagged route's disposition 11 puts them on the child's record, and
// then the child's own children pass the filter: the tree is followed down.
TEST_F(ConfigZeroLineageTagsFilterTest, ATaggedParentsTagsFollowItsTree)
{
    constexpr ULONG64 kParent = 0x910100;
    constexpr ULONG64 kChild = 0x910200;
    ASSERT_EQ(Record(kParent, 0x910000), STATUS_SUCCESS);
    ASSERT_EQ(Tag(kParent, kPatternTag), STATUS_SUCCESS);
    TestEvent start(EVENT_PROCESS_EXECUTED);
    Fill(start, kChild, kParent);
    ASSERT_EQ(m_World.Actor()->Apply(&m_Bus, &start, 1), STATUS_SUCCESS);
    ASSERT_EQ(Filter(start), 1);
    EXPECT_EQ(ChildOf(kChild), 0) << "the child's record has no tags of its own yet";
    const size_t before = m_Bus.Thrown().size();
    ASSERT_EQ(m_World.Actor()->Apply(&m_Bus, &start, 10), STATUS_SUCCESS);
    ASSERT_EQ(m_Bus.Thrown().size(), before + 1);
    IEvent *tagged = m_Bus.Thrown().back();
    EXPECT_EQ(tagged->GetEventId(), kProcessTagged);
    EXPECT_EQ(Number(*tagged, FIELD_PROCESS_UPID), kChild);
    EXPECT_EQ(Number(*tagged, FIELD_SOURCE_PROCESS_UPID), kParent);
    EXPECT_EQ(Number(*tagged, FIELD_SESSION_UPID), 0x9000FFull);
    EXPECT_EQ(Tags(*tagged, kFieldStaticIndicatorTags), std::vector<ULONG64>{kPatternTag});
    EXPECT_EQ(tagged->GetFieldData(FIELD_TAGS_ENTRY_VALUE), nullptr) << "the child matched no pattern itself";
    ASSERT_EQ(m_World.Actor()->Apply(&m_Bus, tagged, 11), STATUS_SUCCESS);
    EXPECT_EQ(ChildOf(kChild), 1) << "a grandchild of the tagged parent";
    // Disposition 11 only updates: a ProcessTagged of a process the model
    // has no record of creates none.
    TestEvent stray(kProcessTagged);
    stray.Set<ULONG64>(FIELD_PROCESS_UPID, 0x91FF00);
    ITagCollection *tags = nullptr;
    ASSERT_EQ(CreateTagCollectionFromTags(nullptr, &kPatternTag, 1, &tags), STATUS_SUCCESS);
    stray.SetTags(kFieldStaticIndicatorTags, tags);
    tags->Release();
    (void)m_World.Actor()->Apply(&m_Bus, &stray, 11);
    ULONG rows = 0;
    (void)m_World.Read(0x91FF00, qv::content::SmTagCollectionGuid(), &rows);
    EXPECT_EQ(rows, 0u);
}

// ConfigZero's bounding record over ConfigZero's model: its "ParentImage"
// selector asks the model (query 5) for the image of a start's parent, and
// bounds the start (kind 1) when that is the demonstration parent; a start
// of another parent, and any start while the manager has no model, keeps
// the "Starts" verdict (kind 2).
TEST(ConfigZeroBoundingQueryTest, AStartOfTheDemonstrationParentIsBoundedByTheModelsAnswer)
{
    const std::string model = ConfigZeroBetween("data sm_config {", "early SituationalModel config sm_config");
    const std::string bounding = ConfigZeroBetween("data bm_config {", "early BoundingManager config bm_config");
    ASSERT_FALSE(model.empty() || bounding.empty()) << "ConfigZero's model or bounding blocks were not found";
    const std::string source =
        "module \"sarnel-sensor\" version \"\" kind 1 flags 0 {\n"
        "    class 0x472 class SituationalModel class BoundingManager class SmDispositionActor\n}\n" +
        qv::testing::ManifestLinesOf(QV_CONFIGZERO_SOURCE) + model + bounding +
        "data never_config { u32 0 }\nfilter never 0x472 config never_config\n"
        "receiver smactor SmDispositionActor\n"
        "route ProcessExecuted { node never { no { now smactor cookie 1 } } }\n";
    qv::testing::CompiledConfiguration config{source};
    ASSERT_TRUE(config.Ok()) << config.Error();
    SmWorld world;
    ASSERT_TRUE(world.Ready);
    ManifestBus bus{config.Manifest()};
    bus.SetContext(world.Program().Context());
    const SubConfig *sub = config.Sub();
    const ComponentEntry *modelEntry = nullptr;
    const ComponentEntry *boundingEntry = nullptr;
    for (USHORT i = 0; i < sub->EarlyComponentCount; ++i) {
        if (sub->EarlyComponents[i].ClassId == CLID_SituationalModel) {
            modelEntry = &sub->EarlyComponents[i];
        } else if (sub->EarlyComponents[i].ClassId == CLID_BoundingManager) {
            boundingEntry = &sub->EarlyComponents[i];
        }
    }
    ASSERT_NE(modelEntry, nullptr);
    ASSERT_NE(boundingEntry, nullptr);
    ASSERT_EQ(
        world.Model->PrepareSetConfiguration(modelEntry->Configuration, modelEntry->ConfigurationSize, nullptr, &bus),
        STATUS_SUCCESS);
    world.Model->CommitSetConfiguration(nullptr, 0, nullptr);
    IBoundingManager *view = nullptr;
    ASSERT_EQ(world.Program().Create(CLID_BoundingManager, IID_IBoundingManager, reinterpret_cast<void **>(&view)),
              STATUS_SUCCESS);
    RefHolder<IBoundingManager> manager(view);
    auto *configurable = static_cast<BoundingManager *>(view);
    qv::testing::TraceCapture trace;
    (void)configurable->PrepareSetConfiguration(boundingEntry->Configuration, boundingEntry->ConfigurationSize,
                                                world.Program().Context(), &bus);
    configurable->CommitSetConfiguration(nullptr, 0, nullptr);
    ASSERT_NE(world.Actor(), nullptr);

    constexpr ULONG64 kParent = 0x500001;
    constexpr ULONG64 kOther = 0x500002;
    auto record = [&](ULONG64 upid, const std::u16string &image) {
        TestEvent start(EVENT_PROCESS_EXECUTED);
        start.Set<ULONG64>(FIELD_PROCESS_UPID, upid);
        start.Set<ULONG64>(FIELD_SOURCE_PROCESS_UPID, 0x500000);
        start.Set<ULONG64>(FIELD_SESSION_UPID, 0x5000FF);
        start.Set<ULONG64>(FIELD_RAW_PROCESS_ID, upid & 0xFFFF);
        start.SetText(FIELD_IMAGE_FILE_NAME, image);
        start.SetText(FIELD_COMMAND_LINE, image);
        return world.Actor()->Apply(&bus, &start, 1);
    };
    ASSERT_EQ(record(kParent, u"/var/tmp/sarnel-bounded/parent"), STATUS_SUCCESS);
    ASSERT_EQ(record(kOther, u"/usr/bin/sh"), STATUS_SUCCESS);
    auto kindOfChild = [&](ULONG64 parent) {
        TestEvent start(EVENT_PROCESS_EXECUTED);
        start.Set<ULONG64>(FIELD_PROCESS_UPID, parent + 0x100);
        start.Set<ULONG64>(FIELD_SOURCE_PROCESS_UPID, parent);
        start.SetText(FIELD_IMAGE_FILE_NAME, u"/var/tmp/sarnel-bounded/child");
        BoundingDecision decision{};
        decision.Kind = BOUNDING_KIND_EVALUATING;
        EXPECT_EQ(view->GetBoundingDecision(&bus, &start, 0, 1, 0, &decision), STATUS_SUCCESS) << trace.Text();
        return decision.Kind;
    };
    EXPECT_EQ(kindOfChild(kParent), BOUNDING_KIND_EVALUATING) << "without the model nothing is asked";
    ISituationalModel *query = nullptr;
    ASSERT_EQ(world.Model->QueryInterface(IID_ISituationalModel, reinterpret_cast<void **>(&query)), STATUS_SUCCESS);
    ASSERT_EQ(view->SetSituationalModel(CLID_SituationalModel, IID_ISituationalModel, query), STATUS_SUCCESS);
    query->Release();
    EXPECT_EQ(kindOfChild(kParent), BOUNDING_KIND_NOT_COVERED) << trace.Text();
    EXPECT_EQ(kindOfChild(kOther), BOUNDING_KIND_EVALUATING);
    EXPECT_EQ(kindOfChild(0x5FFFFF), BOUNDING_KIND_EVALUATING) << "a parent the model has no record of";
    // The manager lives on with the process: it lets the model go.
    EXPECT_EQ(view->SetSituationalModel(CLID_SituationalModel, IID_ISituationalModel, nullptr), STATUS_SUCCESS);
}

} // namespace
