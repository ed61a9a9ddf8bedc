// The tag-collection union enhancer on events of a compiled manifest.

#include <gtest/gtest.h>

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

} // namespace
