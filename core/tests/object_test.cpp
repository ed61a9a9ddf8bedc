#include "core/object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "core/component_manager.h"
#include "runtime/sync/event.h"
#include "runtime/base/pool.h"
#include "runtime/sync/thread.h"

namespace {

constexpr ULONG kIidWidget = 51001;
constexpr ULONG kIidGadget = 51002;
constexpr ULONG kIidUnknown = 51999;

std::atomic<int> g_Destroyed{0};

class IWidget : public virtual IObject {
public:
    virtual int Value() = 0;

protected:
    ~IWidget() = default;
};

class IGadget : public virtual IObject {
public:
    virtual int Twice() = 0;

protected:
    ~IGadget() = default;
};

// The plain arrangement: ObjectBase first, the class forwards to it.
class PlainWidget : public ObjectBase, public IWidget {
public:
    explicit PlainWidget(ComponentContext *context) : ObjectBase(context) {}
    ~PlainWidget() override { ++g_Destroyed; }
    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject) {
            return GiveInterface(static_cast<IObject *>(this), object);
        }
        if (interfaceId == kIidWidget) {
            return GiveInterface(static_cast<IWidget *>(this), object);
        }
        return RefuseInterface(object);
    }
    int Value() override { return 7; }
};

// The shared arrangement: two interfaces share the IObject of the base.
class SharedService : public virtual SharedObjectBase, public IWidget, public IGadget {
public:
    explicit SharedService(ComponentContext *context) : SharedObjectBase(context) {}
    ~SharedService() override { ++g_Destroyed; }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        switch (interfaceId) {
        case IID_IObject:
            *object = QueryObjectInterface();
            return STATUS_SUCCESS;
        case kIidWidget:
            return GiveInterface(static_cast<IWidget *>(this), object);
        case kIidGadget:
            return GiveInterface(static_cast<IGadget *>(this), object);
        default:
            return RefuseInterface(object);
        }
    }
    int Value() override { return 11; }
    int Twice() override { return 22; }
};

class TestActor : public Actor {
public:
    explicit TestActor(ComponentContext *context) : Actor(context) {}
    ~TestActor() override { ++g_Destroyed; }
    void HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *, ULONG cookie) override { m_LastCookie = cookie; }
    ULONG m_LastCookie = 0;
};

struct ObjectKind {
    const char *Name;
    std::function<IObject *(ComponentContext *)> Make;
};

void PrintTo(const ObjectKind &kind, std::ostream *os) { *os << kind.Name; }

class ObjectKindTest : public ::testing::TestWithParam<ObjectKind> {
protected:
    void SetUp() override { g_Destroyed = 0; }
};

template <typename T>
IObject *Make(ComponentContext *context)
{
    T *object = new (QvNonPaged, QV_TAG_OBJECT) T(context);
    return object == nullptr ? nullptr : static_cast<IObject *>(object);
}

TEST_P(ObjectKindTest, CountsAndDestroysAtZero)
{
    IObject *object = GetParam().Make(nullptr);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(QvGetPoolHeader(dynamic_cast<void *>(object))->TagIndex, QV_TAG_OBJECT);
    EXPECT_EQ(object->GetRefCount(), 1u);
    EXPECT_EQ(object->GetContext(), nullptr);
    EXPECT_EQ(object->AddRef(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(g_Destroyed, 0);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(g_Destroyed, 1);
}

TEST_P(ObjectKindTest, QueryInterfaceCountsAndRefusesUnknownIds)
{
    IObject *object = GetParam().Make(nullptr);
    void *view = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IObject, &view), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<IObject *>(view), object);
    EXPECT_EQ(object->GetRefCount(), 2u);

    void *refused = &view; // not null beforehand: the refusal must clear it
    EXPECT_EQ(object->QueryInterface(kIidUnknown, &refused), STATUS_NOINTERFACE);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(object->GetRefCount(), 2u);

    static_cast<IObject *>(view)->Release();
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(g_Destroyed, 1);
}

TEST_P(ObjectKindTest, KeepsTheCreatingContext)
{
    alignas(ComponentContext) unsigned char storage[sizeof(ComponentContext)] = {};
    auto *context = reinterpret_cast<ComponentContext *>(storage);
    IObject *object = GetParam().Make(context);
    EXPECT_EQ(object->GetContext(), context);
    object->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Arrangements, ObjectKindTest,
    ::testing::Values(
        ObjectKind{"Plain", [](ComponentContext *c) { return Make<PlainWidget>(c); }},
        ObjectKind{"Shared", [](ComponentContext *c) { return Make<SharedService>(c); }},
        ObjectKind{"Actor", [](ComponentContext *c) { return Make<TestActor>(c); }}),
    [](const ::testing::TestParamInfo<ObjectKind> &param) { return std::string(param.param.Name); });

TEST(ObjectTest, SharedArrangementHasOneCountBehindEveryInterface)
{
    g_Destroyed = 0;
    auto *service = new (QvNonPaged, QV_TAG_OBJECT) SharedService(nullptr);
    IObject *object = service;

    void *widgetView = nullptr;
    void *gadgetView = nullptr;
    ASSERT_EQ(object->QueryInterface(kIidWidget, &widgetView), STATUS_SUCCESS);
    ASSERT_EQ(object->QueryInterface(kIidGadget, &gadgetView), STATUS_SUCCESS);
    auto *widget = static_cast<IWidget *>(widgetView);
    auto *gadget = static_cast<IGadget *>(gadgetView);
    EXPECT_EQ(widget->Value(), 11);
    EXPECT_EQ(gadget->Twice(), 22);
    EXPECT_EQ(gadget->GetRefCount(), 3u);

    // Every view reaches every other one and the same IObject.
    void *again = nullptr;
    ASSERT_EQ(gadget->QueryInterface(kIidWidget, &again), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<IWidget *>(again), widget);
    EXPECT_EQ(static_cast<IObject *>(widget), static_cast<IObject *>(gadget));

    EXPECT_EQ(static_cast<IWidget *>(again)->Release(), 3u);
    EXPECT_EQ(widget->Release(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(g_Destroyed, 0);
    EXPECT_EQ(gadget->Release(), 0u);
    EXPECT_EQ(g_Destroyed, 1);
}

TEST(ObjectTest, ActorGivesItsReceiverViewForBothIds)
{
    g_Destroyed = 0;
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) TestActor(nullptr);
    ASSERT_NE(actor, nullptr);
    IEventReceiver *receiverBase = actor;
    IObject *object = receiverBase;

    void *asObject = nullptr;
    void *asReceiver = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IObject, &asObject), STATUS_SUCCESS);
    ASSERT_EQ(object->QueryInterface(IID_IEventReceiver, &asReceiver), STATUS_SUCCESS);
    auto *receiver = static_cast<IEventReceiver *>(asReceiver);
    EXPECT_EQ(static_cast<IObject *>(asObject), static_cast<IObject *>(receiver));
    // The receiver view starts with its IObject, so both ids give one address.
    EXPECT_EQ(asObject, asReceiver);
    EXPECT_EQ(actor->GetRefCount(), 3u);

    void *refused = &asObject;
    EXPECT_EQ(receiver->QueryInterface(kIidWidget, &refused), STATUS_NOINTERFACE);
    EXPECT_EQ(refused, nullptr);

    receiver->HandleEvent(nullptr, nullptr, 42);
    EXPECT_EQ(actor->m_LastCookie, 42u);

    EXPECT_EQ(receiver->Release(), 2u);
    EXPECT_EQ(static_cast<IObject *>(asObject)->Release(), 1u);
    EXPECT_EQ(g_Destroyed, 0);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(g_Destroyed, 1);
}

// Asks for a reference while its last release is under way.
class LateReviver : public ObjectBase {
public:
    LateReviver() : ObjectBase(nullptr) {}
    ~LateReviver() override { s_Revived = TryAddRef(); }
    static inline bool s_Revived = true;
};

TEST(ObjectTest, TryAddRefRefusesACountThatReachedZero)
{
    auto *object = new (QvNonPaged, QV_TAG_OBJECT) LateReviver();
    EXPECT_TRUE(object->TryAddRef());
    EXPECT_EQ(object->GetRefCount(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_FALSE(LateReviver::s_Revived);
}

struct SharedCountRun {
    IObject *Object;
    QV_EVENT *Start;
    int Rounds;
};

void AddAndDropReferences(void *context)
{
    auto *run = static_cast<SharedCountRun *>(context);
    QvWaitForEvent(run->Start, -1);
    for (int i = 0; i < run->Rounds; ++i) {
        run->Object->AddRef();
        void *view = nullptr;
        if (run->Object->QueryInterface(kIidWidget, &view) == STATUS_SUCCESS) {
            static_cast<IWidget *>(view)->Release();
        }
        run->Object->Release();
    }
}

TEST(ObjectTest, ReferencesFromManyThreadsKeepOneExactCount)
{
    g_Destroyed = 0;
    auto *service = new (QvNonPaged, QV_TAG_OBJECT) SharedService(nullptr);
    QV_EVENT start;
    ASSERT_EQ(QvInitializeEvent(&start, TRUE, FALSE), STATUS_SUCCESS);
    SharedCountRun run{static_cast<IWidget *>(service), &start, 2000};

    std::vector<QV_THREAD> threads(6, 0);
    for (auto &thread : threads) {
        ASSERT_EQ(QvCreateThread(&thread, "objref", nullptr, AddAndDropReferences, &run), STATUS_SUCCESS);
    }
    QvSetEvent(&start);
    for (auto &thread : threads) {
        QvWaitForThread(&thread, nullptr);
    }
    QvDestroyEvent(&start);

    EXPECT_EQ(service->GetRefCount(), 1u);
    EXPECT_EQ(g_Destroyed, 0);
    EXPECT_EQ(run.Object->Release(), 0u);
    EXPECT_EQ(g_Destroyed, 1);
}

} // namespace
