// SMEnhancer: records it refuses, a parent's attribute copied from the
// model, fields already present, tag parameters, tree-id translation and
// context collections built from fields and constants.

#include <gtest/gtest.h>

#include "core/collections/cc_construct.h"
#include "core/tag_collection.h"
#include "detect/model/tests/sm_test_support.h"

namespace {

using namespace qv::testing;
using qv::content::SmEnhancerSpec;

class SmEnhancerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_World.Ready);
        qv::content::SmConfigSpec config = TestSchema();
        config.EventDispositions.resize(2);
        config.EventDispositions[1].Records.push_back(ByUpid(1, {{kImage, kFieldImage, 0, false, 0, {}, {}}}));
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

} // namespace
