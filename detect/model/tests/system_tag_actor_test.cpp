// SystemTagActor: membership answers, initial and change notifications by
// registration order, unwatched changes, events without tags, and the
// registrant's replacement of its registration.

#include <vector>

#include <gtest/gtest.h>

#include "core/event.h"
#include "core/tag_set.h"
#include "core/testing/recording_bus.h"
#include "detect/model/system_tag_actor.h"

namespace {

using qv::testing::ProgramContext;

constexpr ULONG64 kWatched = 0x0000181000000981ull;
constexpr ULONG64 kOther = 0x0000180000000042ull;

// An event that only carries field 0x151.
class TagsEvent final : public IEvent {
public:
    explicit TagsEvent(ITagCollection *tags) : m_Tags(tags) {}
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ULONG GetEventId() override { return 0x30800208; }
    const void *GetFieldData(USHORT fieldId) override
    {
        return fieldId == FIELD_TAGS && m_Tags != nullptr ? &m_Tags : nullptr;
    }
    NTSTATUS Marshal() override { return STATUS_SUCCESS; }
    LONG GetEventKind() override { return 0; }

private:
    ITagCollection *m_Tags;
};

class Receiver final : public ISystemTagReceiver {
public:
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    void OnSystemTagsChanged(ITagCollection *tags) override { Changed.push_back(tags->ContainsTag(&kWatched)); }
    void OnInitialSystemTags(ITagCollection *tags) override { Initial.push_back(tags->ContainsTag(&kWatched)); }
    bool WantsInitialSystemTags() override { return true; }
    std::vector<bool> Changed;
    std::vector<bool> Initial;
};

class SystemTagActorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        ASSERT_EQ(m_Program.Create(CLID_SystemTagActor, IID_ISystemTagState, reinterpret_cast<void **>(&m_State)),
                  STATUS_SUCCESS);
        ASSERT_EQ(m_Program.Create(CLID_SystemTagActor, IID_IEventReceiver, reinterpret_cast<void **>(&m_Actor)),
                  STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
        if (m_State != nullptr) {
            m_State->Release();
        }
    }
    ITagCollection *Collection(std::vector<ULONG64> tags)
    {
        ITagSet *set = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set)), STATUS_SUCCESS);
        std::vector<const ULONG64 *> refs;
        for (const ULONG64 &tag : tags) {
            refs.push_back(&tag);
        }
        EXPECT_EQ(set->PopulateByArray(refs.data(), static_cast<ULONG>(refs.size())), STATUS_SUCCESS);
        ITagCollection *collection = nullptr;
        EXPECT_EQ(set->ProduceTagCollection(false, &collection), STATUS_SUCCESS);
        set->Release();
        m_Collections.push_back(collection);
        return collection;
    }
    void Send(ITagCollection *tags)
    {
        TagsEvent event(tags);
        m_Actor->HandleEvent(nullptr, &event, 0);
    }
    void TearDownCollections()
    {
        for (ITagCollection *collection : m_Collections) {
            collection->Release();
        }
        m_Collections.clear();
    }
    ~SystemTagActorTest() override { TearDownCollections(); }

    ProgramContext m_Program{{CLID_TagSet, CLID_SystemTagActor}};
    ISystemTagState *m_State = nullptr;
    IEventReceiver *m_Actor = nullptr;
    std::vector<ITagCollection *> m_Collections;
};

TEST_F(SystemTagActorTest, MembershipAndNotifications)
{
    EXPECT_FALSE(m_State->ContainsTag(&kWatched)); // no event yet
    SystemTagNotification early;
    Receiver before;
    const ULONG64 *watched[] = {&kWatched};
    ASSERT_EQ(early.ProduceTagCollectionFromTagSet(m_State, &before, watched, 1), STATUS_SUCCESS);
    EXPECT_TRUE(before.Initial.empty());

    Send(Collection({kWatched, kOther}));
    EXPECT_TRUE(m_State->ContainsTag(&kWatched));
    EXPECT_EQ(before.Initial, (std::vector<bool>{true}));
    EXPECT_EQ(before.Changed, (std::vector<bool>{true})); // against the empty start

    Send(Collection({kWatched})); // only an unwatched tag went
    EXPECT_EQ(before.Changed.size(), 1u);
    EXPECT_FALSE(m_State->ContainsTag(&kOther));

    Send(nullptr); // no field 0x151: nothing changes
    EXPECT_TRUE(m_State->ContainsTag(&kWatched));

    SystemTagNotification late;
    Receiver after;
    ASSERT_EQ(late.ProduceTagCollectionFromTagSet(m_State, &after, watched, 1), STATUS_SUCCESS);
    EXPECT_EQ(after.Initial, (std::vector<bool>{true})); // during Register

    Send(Collection({}));
    EXPECT_EQ(before.Changed, (std::vector<bool>{true, false}));
    EXPECT_EQ(after.Changed, (std::vector<bool>{false}));
    EXPECT_FALSE(m_State->ContainsTag(&kWatched));
}

TEST_F(SystemTagActorTest, RegisteringAgainKeepsOnlyTheNewer)
{
    SystemTagNotification notification;
    Receiver first;
    Receiver second;
    const ULONG64 *watched[] = {&kWatched};
    ASSERT_EQ(notification.ProduceTagCollectionFromTagSet(m_State, &first, watched, 1), STATUS_SUCCESS);
    ASSERT_EQ(notification.ProduceTagCollectionFromTagSet(m_State, &second, watched, 1), STATUS_SUCCESS);
    Send(Collection({kWatched}));
    EXPECT_TRUE(first.Changed.empty());
    EXPECT_EQ(second.Changed, (std::vector<bool>{true}));
    notification.Release();
    Send(Collection({}));
    EXPECT_EQ(second.Changed.size(), 1u);
}

} // namespace
