// The tag-collection union enhancer on events of a compiled manifest.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/tag_collection.h"
#include "detect/enhancers/tag_union_enhancer.h"
#include "detect/enhancers/tests/enhancer_test_support.h"

namespace {

constexpr USHORT kFirst = 337;
constexpr USHORT kSecond = 338;
constexpr USHORT kUnion = 339;

class TagUnionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_World.Ok()) << m_World.Error();
        m_Enhancer = new (QvPoolMarker{}, 0) TagCollectionUnionEnhancer(m_World.Program().Context());
        const TAG_UNION_CONFIG record{1, kFirst, kSecond, kUnion};
        ASSERT_EQ(m_Enhancer->SetConfiguration(&record, sizeof(record)), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (m_Enhancer != nullptr) {
            m_Enhancer->Release();
        }
        for (ITagCollection *tags : m_Owned) {
            tags->Release();
        }
    }
    ITagCollection *Tags(const std::vector<ULONG64> &tags)
    {
        ITagCollection *collection = nullptr;
        EXPECT_EQ(CreateTagCollectionFromTags(nullptr, tags.data(), static_cast<ULONG>(tags.size()), &collection),
                  STATUS_SUCCESS);
        m_Owned.push_back(collection);
        return collection;
    }
    static std::vector<ULONG64> Read(IEvent *event, USHORT id)
    {
        std::vector<ULONG64> out;
        const void *value = event->GetFieldData(id);
        if (value == nullptr) {
            return {~0ull};
        }
        ITagCollection *tags = *static_cast<ITagCollection *const *>(value);
        ULONG count = 0;
        EXPECT_EQ(tags->GetTagCount(&count), STATUS_SUCCESS);
        out.resize(count);
        EXPECT_EQ(tags->GetTags(out.data(), count, &count), STATUS_SUCCESS);
        return out;
    }

    qv::testing::EnhancerWorld m_World{R"(module "sarnel-sensor" version "" kind 1 flags 0 {
            class 0x3F9 class 0x472 class 0x40D
        }
        field 337 First  type 0x8817 wire 1
        field 338 Second type 0x8817 wire 1
        field 339 Union  type 0x8817 wire 1
        event 0x101 E { First optional Second optional Union optional }
        data never_config { u32 0 }
        filter never 0x472 config never_config
        receiver none 0x3F9
        route E { node never { no { now none } } }
    )",
                                       {CLID_TagSet}};
    TagCollectionUnionEnhancer *m_Enhancer = nullptr;
    std::vector<ITagCollection *> m_Owned;
};

TEST_F(TagUnionTest, RecordChecks)
{
    auto *enhancer = new (QvPoolMarker{}, 0) TagCollectionUnionEnhancer(nullptr);
    const TAG_UNION_CONFIG version2{2, kFirst, kSecond, kUnion};
    EXPECT_EQ(enhancer->SetConfiguration(&version2, 8), STATUS_BAD_CONFIGURATION);
    const TAG_UNION_CONFIG good{1, kFirst, kSecond, kUnion};
    EXPECT_EQ(enhancer->SetConfiguration(&good, 7), STATUS_BAD_CONFIGURATION);
    enhancer->Release();
}

TEST_F(TagUnionTest, UnionInTagOrder)
{
    // Group in bits 32-47, id below: ordered by group, then id.
    const ULONG64 a = (1ull << 32) | 5;
    const ULONG64 b = (1ull << 32) | 9;
    const ULONG64 c = (2ull << 32) | 1;
    ITagCollection *first = Tags({b, a});
    ITagCollection *second = Tags({c, b});
    struct Case {
        const char *Name;
        ITagCollection *First;
        ITagCollection *Second;
        std::vector<ULONG64> Expected;
    };
    const Case cases[] = {
        {"both", first, second, {a, b, c}},
        {"second missing", first, nullptr, {a, b}},
        {"both missing", nullptr, nullptr, {}},
    };
    for (const Case &c2 : cases) {
        SCOPED_TRACE(c2.Name);
        IEvent *event = m_World.Event(0x101, kFirst, c2.First != nullptr ? &c2.First : nullptr, kSecond,
                                      c2.Second != nullptr ? &c2.Second : nullptr);
        ASSERT_NE(event, nullptr);
        m_Enhancer->HandleEvent(m_World.Dispatch(), event, 0);
        EXPECT_EQ(Read(event, kUnion), c2.Expected);
        event->Release();
    }
    // An output already there is left as it is.
    IEvent *event = m_World.Event(0x101, kFirst, &first, kUnion, &second);
    m_Enhancer->HandleEvent(m_World.Dispatch(), event, 0);
    EXPECT_EQ(Read(event, kUnion), (std::vector<ULONG64>{b, c})); // the second collection, not a with it
    event->Release();
}

// ConfigZero's union of a static-analysis response's FPM tag sets: its
// record and fields as ConfigZero has them.
TEST(ConfigZeroTagUnionTest, ResponsesCarryBothFpmTagSetsAsOne)
{
    std::ifstream in(QV_CONFIGZERO_SOURCE);
    const std::string zero((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(zero.empty()) << QV_CONFIGZERO_SOURCE;
    const auto line = [&](const std::string &start) {
        const size_t at = zero.find("\n" + start);
        return at == std::string::npos ? std::string() : zero.substr(at + 1, zero.find('\n', at + 1) - at);
    };
    std::string source = "module \"sarnel-sensor\" version \"\" kind 1 flags 0 {\n"
                         "    class 0x3F9 class 0x472 class 0x40D class TagCollectionUnionEnhancer\n}\n";
    for (const char *wanted : {"field 5580 ", "field 5581 ", "field 7453 ", "data fpmtags_config ",
                               "receiver fpmtags TagCollectionUnionEnhancer config fpmtags_config"}) {
        const std::string text = line(wanted);
        ASSERT_FALSE(text.empty()) << "ConfigZero lacks " << wanted;
        source += text;
    }
    source += R"(
        event 0x34800680 StaticAnalysisResponse { FpmProductionTags optional FpmStagingTags optional FpmTags optional }
        data never_config { u32 0 }
        filter never 0x472 config never_config
        route StaticAnalysisResponse { node never { no { now fpmtags } } }
    )";
    qv::testing::EnhancerWorld world(source, {CLID_TagSet});
    ASSERT_TRUE(world.Ok()) << world.Error();
    qv::testing::CompiledConfiguration config(source);
    ASSERT_TRUE(config.Ok()) << config.Error();
    const ComponentEntry *entry = config.Receiver(CLID_TagCollectionUnionEnhancer);
    ASSERT_NE(entry, nullptr);
    auto *enhancer = new (QvPoolMarker{}, 0) TagCollectionUnionEnhancer(world.Program().Context());
    ASSERT_EQ(enhancer->SetConfiguration(entry->Configuration, entry->ConfigurationSize), STATUS_SUCCESS);
    const auto *record = static_cast<const TAG_UNION_CONFIG *>(entry->Configuration);
    std::vector<ITagCollection *> owned;
    const auto tags = [&](const std::vector<ULONG64> &values) {
        ITagCollection *collection = nullptr;
        EXPECT_EQ(CreateTagCollectionFromTags(nullptr, values.data(), static_cast<ULONG>(values.size()), &collection),
                  STATUS_SUCCESS);
        owned.push_back(collection);
        return collection;
    };
    ITagCollection *production = tags({0x100000007ull, 0x100000003ull});
    ITagCollection *staging = tags({0x100000003ull, 0x200000001ull});
    const struct {
        const char *Name;
        ITagCollection *Production;
        ITagCollection *Staging;
        std::vector<ULONG64> Expected;
    } cases[] = {
        {"both rule sets", production, staging, {0x100000003ull, 0x100000007ull, 0x200000001ull}},
        {"production only", production, nullptr, {0x100000003ull, 0x100000007ull}},
        {"no FPM", nullptr, nullptr, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        IEvent *event = world.Event(0x34800680, record->Input1, c.Production != nullptr ? &c.Production : nullptr,
                                    record->Input2, c.Staging != nullptr ? &c.Staging : nullptr);
        ASSERT_NE(event, nullptr);
        enhancer->HandleEvent(world.Dispatch(), event, 0);
        const void *value = event->GetFieldData(record->Output);
        ASSERT_NE(value, nullptr);
        ITagCollection *joined = *static_cast<ITagCollection *const *>(value);
        ULONG count = 0;
        ASSERT_EQ(joined->GetTagCount(&count), STATUS_SUCCESS);
        std::vector<ULONG64> got(count);
        ASSERT_EQ(joined->GetTags(got.data(), count, &count), STATUS_SUCCESS);
        EXPECT_EQ(got, c.Expected);
        event->Release();
    }
    enhancer->Release();
    for (ITagCollection *collection : owned) {
        collection->Release();
    }
}

} // namespace
