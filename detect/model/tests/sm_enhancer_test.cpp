// SMEnhancer: records it refuses, a parent's attribute copied from the
// model, fields already present, tag parameters and tree-id translation.

#include <gtest/gtest.h>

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

} // namespace
