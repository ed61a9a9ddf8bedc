#include "health/telemetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "health/system_controllers.h"
#include "runtime/text/strings.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/trace_capture.h"

namespace {

constexpr ULONG kTag = 1991;

UNICODE_STRING Text(const char16_t *text)
{
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, text);
    return string;
}

// Holds one reference for a test.
template <typename T>
struct Ref {
    T *p = nullptr;
    Ref() = default;
    explicit Ref(T *object) : p(object) {}
    ~Ref() { Reset(); }
    Ref(Ref &&other) noexcept : p(other.p) { other.p = nullptr; }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    void Reset()
    {
        if (p != nullptr) {
            p->Release();
            p = nullptr;
        }
    }
    T *operator->() const { return p; }
    T **Slot() { return &p; }
};

Ref<TelemetryController> Make(const char16_t *name)
{
    Ref<TelemetryController> controller;
    UNICODE_STRING text = Text(name);
    EXPECT_EQ(Telemetry::MakeTelemetryController(&text, controller.Slot()), STATUS_SUCCESS);
    return controller;
}

Ref<CounterArray> MakeArray(const char16_t *name)
{
    Ref<CounterArray> array;
    UNICODE_STRING text = Text(name);
    EXPECT_EQ(CreateCounterArrayByUnicodeString(COUNTER_ARRAY_GROWABLE, kTag, &text, 1, 4, array.Slot()),
              STATUS_SUCCESS);
    return array;
}

std::u16string PathOf(TelemetryController *controller, NTSTATUS *status = nullptr)
{
    ReferencedUnicodeString *path = nullptr;
    NTSTATUS result = BuildControllerPath(controller, &path);
    if (status != nullptr) {
        *status = result;
    }
    if (!NT_SUCCESS(result)) {
        return {};
    }
    PCUNICODE_STRING string = ReferencedUnicodeString::GetString(path);
    std::u16string text(string->Buffer, string->Length / 2);
    EXPECT_EQ(path->m_TagIndex, QV_TAG_TELEMETRY_PATH);
    ReferencedUnicodeString::Release(path);
    return text;
}

std::u16string NameOf(ITelemetryController *controller)
{
    PCUNICODE_STRING name = ReferencedUnicodeString::GetString(controller->GetNamingContext()->m_Name);
    return std::u16string(name->Buffer, name->Length / 2);
}

NTSTATUS Find(const char16_t *path, Ref<TelemetryController> &slot)
{
    UNICODE_STRING text = Text(path);
    return FindTelemetryController(&text, slot.Slot());
}

NTSTATUS FindIn(ULONG generation, const char16_t *path, Ref<TelemetryController> &slot)
{
    UNICODE_STRING text = Text(path);
    return FindTelemetryControllerByGeneration(generation, &text, slot.Slot());
}

std::vector<ITelemetryCounterArray *> Published(TelemetryController *controller)
{
    CounterArrayList list;
    EXPECT_EQ(EnumerateCounterArrays(controller, &list), STATUS_SUCCESS);
    std::vector<ITelemetryCounterArray *> arrays;
    ITelemetryCounterArray *array = nullptr;
    while (list.Next(&array)) {
        arrays.push_back(array);
    }
    if (array != nullptr) {
        array->Release();
    }
    return arrays;
}

// A bus stand-in that answers its telemetry generation.
class FakeBus : public SharedObjectBase, public IEventBusTelemetry {
public:
    explicit FakeBus(ULONG generation, bool answers = true)
        : SharedObjectBase(nullptr), m_Generation(generation), m_Answers(answers)
    {
    }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (m_Answers && interfaceId == IID_IEventBusTelemetry) {
            return GiveInterface(static_cast<IEventBusTelemetry *>(this), object);
        }
        return RefuseInterface(object);
    }
    ULONG GetTelemetryGeneration() override { return m_Generation; }
    IObject *AsObject() { return static_cast<IEventBusTelemetry *>(this); }

private:
    ULONG m_Generation;
    bool m_Answers;
};

class TelemetryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QvInstallTelemetryServices(GetTelemetryServices());
        ASSERT_EQ(InitializeTelemetryRoot(), STATUS_SUCCESS);
        ASSERT_EQ(GetTelemetryRootNamespace(&m_Root), STATUS_SUCCESS);
        ASSERT_NE(m_Root, nullptr);
    }
    void TearDown() override
    {
        DropRoot();
        ShutdownTelemetry();
    }
    // Lets a shutdown tear the tree down at once.
    void DropRoot()
    {
        if (m_Root != nullptr) {
            m_Root->Release();
            m_Root = nullptr;
        }
    }

    TelemetryController *Root() const { return m_Root->GetRoot(); }

    TelemetryNamespace *m_Root = nullptr; // counted
};

TEST(TelemetryRootTest, WithoutRootEverythingAnswersNotInitialized)
{
    ShutdownTelemetry(); // also a no-op when nothing exists
    TelemetryNamespace *root = reinterpret_cast<TelemetryNamespace *>(1);
    EXPECT_EQ(GetTelemetryRootNamespace(&root), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(root, nullptr);
    Ref<TelemetryController> found;
    EXPECT_EQ(Find(u"QVT/System/", found), STATUS_NOT_SUPPORTED);

    // The runtime's view answers the same with and without the services.
    ITelemetryServices *previous = QvInstallTelemetryServices(GetTelemetryServices());
    UNICODE_STRING path = Text(u"QVT/System/Queue/");
    ITelemetryController *controller = nullptr;
    EXPECT_EQ(QvFindTelemetryController(&path, &controller), STATUS_NOT_SUPPORTED);
    QvInstallTelemetryServices(nullptr);
    EXPECT_EQ(QvFindTelemetryController(&path, &controller), STATUS_NOT_SUPPORTED);
    ITelemetryNamespace *ns = nullptr;
    EXPECT_EQ(QvGetTelemetryRootNamespace(&ns), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(controller, nullptr);
    QvInstallTelemetryServices(previous);
}

// Runs lookup on threads over and over while the tree is built and torn
// down cycles times (each thread at least 50 times, also after the last
// cycle). Start-up installs the services before the tree: the system
// controllers publish the pool-tag counters through them.
void RaceInitializeAndShutdown(int threads, int cycles, const std::function<void()> &lookup)
{
    qv::testing::InstalledService<ITelemetryServices> services(QvInstallTelemetryServices, GetTelemetryServices());
    // The lookups that find no telemetry trace errors; only critical ones are kept.
    qv::testing::TraceCapture quiet(TRACE_LEVEL_CRITICAL);
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int rounds = 0; !done.load() || rounds < 50; ++rounds) {
                lookup();
            }
        });
    }
    for (int cycle = 0; cycle < cycles; ++cycle) {
        EXPECT_EQ(InitializeTelemetryRoot(), STATUS_SUCCESS);
        std::this_thread::yield();
        ShutdownTelemetry();
    }
    done.store(true);
    for (std::thread &worker : workers) {
        worker.join();
    }
}

// Lookups by path race the tear-down and rebuilding of the tree. A lookup
// holds the root for its walk: it either walks a whole tree or finds no
// telemetry, never one being freed.
TEST(TelemetryRootTest, LookupsRacingShutdownSeeATreeOrNone)
{
    std::atomic<int> notInitialized{0};
    const auto lookup = [&] {
        Ref<TelemetryController> controller;
        const NTSTATUS status = Find(u"QVT/System/WorkQueue/", controller);
        if (status == STATUS_SUCCESS) {
            EXPECT_EQ(NameOf(controller.p), u"WorkQueue");
        } else if (status == STATUS_NOT_SUPPORTED) {
            ++notInitialized;
        } else {
            // A walk under way while the system controllers are taken
            // down misses them, or meets one whose parent is gone.
            EXPECT_TRUE(status == STATUS_NOT_FOUND || status == STATUS_TOO_LATE) << std::hex << status;
        }
    };
    RaceInitializeAndShutdown(4, 300, lookup);
    // Whether a racing lookup met no tree is up to the scheduler; once the
    // tree is down every lookup finds none.
    const int before = notInitialized.load();
    {
        qv::testing::TraceCapture quiet(TRACE_LEVEL_CRITICAL);
        lookup();
    }
    EXPECT_EQ(notInitialized.load(), before + 1);
    // Leaves the root in place as the other tests expect it.
    qv::testing::InstalledService<ITelemetryServices> services(QvInstallTelemetryServices, GetTelemetryServices());
    ASSERT_EQ(InitializeTelemetryRoot(), STATUS_SUCCESS);
    Ref<TelemetryController> controller;
    EXPECT_EQ(Find(u"QVT/System/WorkQueue/", controller), STATUS_SUCCESS);
    ShutdownTelemetry();
}

// The same race through the runtime's view: the root it hands out is a
// counted reference, so a user that got it before a shutdown walks a whole
// tree (kept alive until it releases the root), never a freed one.
TEST(TelemetryRootTest, RuntimeLookupsRacingShutdownSeeATreeOrNone)
{
    std::atomic<int> notInitialized{0};
    const auto lookup = [&] {
        ITelemetryNamespace *root = nullptr;
        const NTSTATUS status = QvGetTelemetryRootNamespace(&root);
        if (status != STATUS_SUCCESS) {
            EXPECT_EQ(status, STATUS_NOT_SUPPORTED) << std::hex << status;
            EXPECT_EQ(root, nullptr);
            ++notInitialized;
            return;
        }
        ASSERT_NE(root, nullptr);
        // Gives a shutdown the chance to run before the root is used.
        std::this_thread::yield();
        EXPECT_EQ(NameOf(root->GetRootController()), u"QVT");
        EXPECT_EQ(root->GetVerbosity(), 1);
        int visited = 0;
        EXPECT_EQ(root->EnumerateControllers(
                      TELEMETRY_SYSTEM_GENERATION,
                      [](ITelemetryController *controller, void *context) -> NTSTATUS {
                          EXPECT_FALSE(NameOf(controller).empty());
                          ++*static_cast<int *>(context);
                          return STATUS_SUCCESS;
                      },
                      &visited),
                  STATUS_SUCCESS);
        root->Release();
    };
    RaceInitializeAndShutdown(4, 500, lookup);
    // Whether a racing lookup met no tree is up to the scheduler; once the
    // tree is down every lookup gets none.
    const int before = notInitialized.load();
    {
        qv::testing::TraceCapture quiet(TRACE_LEVEL_CRITICAL);
        lookup();
    }
    EXPECT_EQ(notInitialized.load(), before + 1);
}

// A root the runtime got before a shutdown stays a whole tree until released.
TEST(TelemetryRootTest, RuntimeRootHeldAcrossShutdownStaysUsable)
{
    qv::testing::InstalledService<ITelemetryServices> services(QvInstallTelemetryServices, GetTelemetryServices());
    ASSERT_EQ(InitializeTelemetryRoot(), STATUS_SUCCESS);
    ITelemetryNamespace *root = nullptr;
    ASSERT_EQ(QvGetTelemetryRootNamespace(&root), STATUS_SUCCESS);
    ShutdownTelemetry();
    ITelemetryNamespace *none = nullptr;
    EXPECT_EQ(QvGetTelemetryRootNamespace(&none), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(NameOf(root->GetRootController()), u"QVT");
    EXPECT_EQ(root->GetVerbosity(), 1);
    // The system controllers left with the shutdown.
    int visited = 0;
    EXPECT_EQ(root->EnumerateControllers(
                  0,
                  [](ITelemetryController *, void *context) -> NTSTATUS {
                      ++*static_cast<int *>(context);
                      return STATUS_SUCCESS;
                  },
                  &visited),
              STATUS_SUCCESS);
    EXPECT_EQ(visited, 0);
    EXPECT_EQ(root->Release(), 0u);
}

TEST_F(TelemetryTest, SecondInitializationKeepsTheTree)
{
    qv::testing::TraceCapture cap;
    EXPECT_EQ(InitializeTelemetryRoot(), STATUS_SUCCESS);
    EXPECT_TRUE(cap.Contains("Telemetry is already initialized."));
    TelemetryNamespace *again = nullptr;
    ASSERT_EQ(GetTelemetryRootNamespace(&again), STATUS_SUCCESS);
    EXPECT_EQ(again, m_Root);
    EXPECT_EQ(again->m_RefCount.load(), 3); // the context's, the fixture's and this one
    again->Release();
    EXPECT_EQ(PathOf(Root()), u"QVT/");
    EXPECT_EQ(m_Root->GetVerbosity(), 1);
    EXPECT_EQ(QvGetPoolHeader(m_Root)->TagIndex, QV_TAG_TELEMETRY_NAMESPACE);
    EXPECT_EQ(QvGetPoolHeader(Root())->TagIndex, QV_TAG_TELEMETRY_CONTROLLER);
}

TEST_F(TelemetryTest, NamesMustHaveAFirstCharacter)
{
    const WCHAR one[] = {u'A'};
    const WCHAR nul[] = {0, u'B'};
    struct Case {
        USHORT length;
        const WCHAR *buffer;
    };
    const Case cases[] = {{0, one}, {1, one}, {4, nul}};
    for (const Case &c : cases) {
        qv::testing::TraceCapture cap;
        UNICODE_STRING name{c.length, c.length, const_cast<PWSTR>(c.buffer)};
        Ref<TelemetryController> slot = Make(u"Kept");
        TelemetryController *kept = slot.p;
        EXPECT_EQ(Telemetry::MakeTelemetryController(&name, slot.Slot()), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(slot.p, kept);
        EXPECT_TRUE(cap.Contains("Invalid name for naming-context."));
        EXPECT_TRUE(cap.Contains("Failed to initialize naming-context: "));
    }
    // A one-character name is enough; making into a full slot releases it.
    Ref<TelemetryController> slot = Make(u"X");
    TelemetryController *old = slot.p;
    old->AddRef();
    UNICODE_STRING name = Text(u"Y");
    ASSERT_EQ(Telemetry::MakeTelemetryController(&name, slot.Slot()), STATUS_SUCCESS);
    EXPECT_EQ(old->GetRefCount(), 1u);
    old->Release();
    EXPECT_EQ(NameOf(slot.p), u"Y");
}

TEST_F(TelemetryTest, PublishingHoldsOneReferencePerController)
{
    Ref<TelemetryController> a = Make(u"A");
    Ref<TelemetryController> b = Make(u"B");
    Ref<CounterArray> first = MakeArray(u"First");
    Ref<CounterArray> second = MakeArray(u"Second");

    ASSERT_EQ(a->Publish(first.p), STATUS_SUCCESS);
    EXPECT_EQ(a->Publish(first.p), STATUS_OBJECT_NAME_COLLISION);
    ASSERT_EQ(b->Publish(first.p), STATUS_SUCCESS);
    ASSERT_EQ(a->Publish(second.p), STATUS_SUCCESS);
    EXPECT_EQ(first->GetRefCount(), 3u);

    // A snapshot lists in publishing order and holds its own references.
    {
        CounterArrayList list;
        ASSERT_EQ(EnumerateCounterArrays(a.p, &list), STATUS_SUCCESS);
        EXPECT_EQ(list.GetCount(), 2u);
        EXPECT_EQ(first->GetRefCount(), 4u);
        ITelemetryCounterArray *cursor = nullptr;
        ASSERT_TRUE(list.Next(&cursor));
        EXPECT_EQ(cursor, first.p);
        EXPECT_EQ(first->GetRefCount(), 5u);
        ASSERT_TRUE(list.Next(&cursor));
        EXPECT_EQ(cursor, second.p);
        EXPECT_EQ(first->GetRefCount(), 4u); // the slot's old array was released
        EXPECT_FALSE(list.Next(&cursor));
        EXPECT_EQ(cursor, second.p);
        cursor->Release();
    }
    EXPECT_EQ(first->GetRefCount(), 3u);

    EXPECT_EQ(a->Unpublish(first.p), STATUS_SUCCESS);
    EXPECT_EQ(a->Unpublish(first.p), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(first->GetRefCount(), 2u);
    EXPECT_EQ(Published(a.p), std::vector<ITelemetryCounterArray *>{second.p});
    EXPECT_EQ(a->Publish(nullptr), STATUS_INVALID_PARAMETER);

    // Deactivation drops the published arrays.
    a->Deactivate();
    b->Deactivate();
    EXPECT_EQ(first->GetRefCount(), 1u);
    EXPECT_EQ(second->GetRefCount(), 1u);
}

TEST_F(TelemetryTest, DeactivatedControllerRefusesEveryOperation)
{
    Ref<TelemetryController> child = Make(u"Child");
    Ref<TelemetryController> other = Make(u"Other");
    Ref<CounterArray> array = MakeArray(u"Array");
    ASSERT_EQ(Root()->AttachChild(child.p), STATUS_SUCCESS);
    EXPECT_EQ(PathOf(child.p), u"QVT/Child/");
    EXPECT_EQ(Root()->GetRefCount(), 3u); // the namespace, System and the child

    child->Deactivate();
    child->Deactivate(); // the second time does nothing
    EXPECT_EQ(Root()->GetRefCount(), 2u);
    Ref<TelemetryController> found;
    EXPECT_EQ(FindIn(0, u"QVT/Child/", found), STATUS_NOT_FOUND);

    qv::testing::TraceCapture cap;
    EXPECT_EQ(child->Publish(array.p), STATUS_TOO_LATE);
    EXPECT_EQ(child->Unpublish(array.p), STATUS_TOO_LATE);
    EXPECT_EQ(RegisterHostingNotification(child.p, nullptr, nullptr), STATUS_TOO_LATE);
    EXPECT_EQ(RegisterConsumingNotification(child.p, nullptr, nullptr), STATUS_TOO_LATE);
    NTSTATUS status = 0;
    PathOf(child.p, &status);
    EXPECT_EQ(status, STATUS_TOO_LATE);
    EXPECT_TRUE(cap.Contains("Controller is already deactivated"));
    CounterArrayList list;
    EXPECT_EQ(EnumerateCounterArrays(child.p, &list), STATUS_TOO_LATE);
    EXPECT_EQ(list.GetCount(), 0u);

    EXPECT_EQ(child->AttachChild(other.p), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(cap.Contains("Parent(\"Child\", 0) or child(\"Other\", 1) is already deactivated"));
    EXPECT_EQ(other->AttachChild(child.p), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(cap.Contains("Parent(\"Other\", 1) or child(\"Child\", 0) is already deactivated"));
    EXPECT_EQ(PathOf(other.p), u"Other/");
}

TEST_F(TelemetryTest, AttachKeepsTheFirstParentButTakesTheNewGeneration)
{
    Ref<TelemetryController> first = Make(u"First");
    Ref<TelemetryController> second = Make(u"Second");
    Ref<TelemetryController> child = Make(u"Child");
    ASSERT_EQ(Root()->AttachChild(first.p), STATUS_SUCCESS);
    m_Root->IncrementGeneration();
    ASSERT_EQ(Root()->AttachChild(second.p), STATUS_SUCCESS);
    EXPECT_EQ(first->GetNamingContext()->m_Generation.load(), 0u);
    EXPECT_EQ(second->GetNamingContext()->m_Generation.load(), 1u);

    ASSERT_EQ(first->AttachChild(child.p), STATUS_SUCCESS);
    EXPECT_EQ(child->GetNamingContext()->m_Generation.load(), 0u);
    EXPECT_EQ(second->AttachChild(child.p), STATUS_SUCCESS);
    EXPECT_EQ(PathOf(child.p), u"QVT/First/Child/");
    EXPECT_EQ(child->GetNamingContext()->m_Generation.load(), 1u);
    EXPECT_EQ(second->GetRefCount(), 1u); // no reference taken for the refused link

    // A system controller keeps its generation wherever it is attached.
    Ref<TelemetryController> system;
    UNICODE_STRING name = Text(u"Sys");
    ASSERT_EQ(MakeSystemTelemetryController(&name, system.Slot()), STATUS_SUCCESS);
    EXPECT_EQ(QvGetPoolHeader(system.p)->TagIndex, QV_TAG_TELEMETRY_SYSTEM);
    ASSERT_EQ(second->AttachChild(system.p), STATUS_SUCCESS);
    EXPECT_EQ(system->GetNamingContext()->m_Generation.load(), TELEMETRY_SYSTEM_GENERATION);

    m_Root->DecrementGeneration();
    EXPECT_EQ(m_Root->GetGeneration(), 0u);
    for (TelemetryController *c : {system.p, child.p, second.p, first.p}) {
        c->Deactivate();
    }
}

TEST_F(TelemetryTest, FindComparesPathsIgnoringAsciiCaseOnly)
{
    Ref<TelemetryController> system;
    ASSERT_EQ(Find(u"QVT/System/", system), STATUS_SUCCESS);
    Ref<TelemetryController> umlaut;
    UNICODE_STRING name = Text(u"\u00C4b");
    ASSERT_EQ(MakeSystemTelemetryController(&name, umlaut.Slot()), STATUS_SUCCESS);
    ASSERT_EQ(system->AttachChild(umlaut.p), STATUS_SUCCESS);

    struct Case {
        const char16_t *path;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {u"QVT/System/WorkQueue/", STATUS_SUCCESS}, {u"qvt/SYSTEM/workqueue/", STATUS_SUCCESS},
        {u"QVT/System/WorkQueue", STATUS_NOT_FOUND}, {u"QVT/System/WorkQueue//", STATUS_NOT_FOUND},
        {u"QVT/", STATUS_NOT_FOUND}, // the root itself is never visited
        {u"QVT/SYSTEM/\u00C4B/", STATUS_SUCCESS},    {u"QVT/System/\u00E4b/", STATUS_NOT_FOUND},
    };
    for (const Case &c : cases) {
        Ref<TelemetryController> found;
        EXPECT_EQ(Find(c.path, found), c.expected) << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
        EXPECT_EQ(found.p != nullptr, c.expected == STATUS_SUCCESS);
    }
    Ref<TelemetryController> found;
    ASSERT_EQ(Find(u"QVT/System/WorkQueue/", found), STATUS_SUCCESS);
    EXPECT_EQ(PathOf(found.p), u"QVT/System/WorkQueue/");
    // A find into a full slot replaces (releases) what it held.
    TelemetryController *held = found.p;
    held->AddRef();
    ASSERT_EQ(Find(u"QVT/System/Queue/", found), STATUS_SUCCESS);
    EXPECT_NE(found.p, held);
    held->Release();
    umlaut->Deactivate();
}

TEST_F(TelemetryTest, GenerationsSeparateEventBusSubtrees)
{
    // Two buses in a row, each attaching "EventBus" with its own generation.
    Ref<TelemetryController> oldBus = Make(u"EventBus");
    m_Root->IncrementGeneration();
    ASSERT_EQ(Root()->AttachChild(oldBus.p), STATUS_SUCCESS);
    Ref<TelemetryController> oldComponent = Make(u"Component");
    ASSERT_EQ(oldBus->AttachChild(oldComponent.p), STATUS_SUCCESS);

    Ref<TelemetryController> newBus = Make(u"EventBus");
    m_Root->IncrementGeneration();
    ASSERT_EQ(Root()->AttachChild(newBus.p), STATUS_SUCCESS);
    Ref<TelemetryController> newComponent = Make(u"Component");
    ASSERT_EQ(newBus->AttachChild(newComponent.p), STATUS_SUCCESS);
    const ULONG generation = m_Root->GetGeneration();
    EXPECT_EQ(generation, 2u);

    Ref<TelemetryController> found;
    EXPECT_EQ(Find(u"QVT/EventBus/", found), STATUS_NOT_FOUND);
    ASSERT_EQ(FindIn(1, u"QVT/EventBus/Component/", found), STATUS_SUCCESS);
    EXPECT_EQ(found.p, oldComponent.p); // older first in a walk of both
    ASSERT_EQ(FindIn(generation, u"QVT/EventBus/Component/", found), STATUS_SUCCESS);
    EXPECT_EQ(found.p, newComponent.p);
    // System controllers are visible in every generation.
    ASSERT_EQ(FindIn(generation, u"QVT/System/Queue/", found), STATUS_SUCCESS);

    FakeBus *bus = new (QvNonPaged, QV_TAG_OBJECT) FakeBus(generation);
    UNICODE_STRING path = Text(u"QVT/EventBus/");
    ASSERT_EQ(FindEventBusTelemetryController(bus->AsObject(), &path, found.Slot()), STATUS_SUCCESS);
    EXPECT_EQ(found.p, newBus.p);
    ULONG read = 0;
    ASSERT_EQ(GetEventBusTelemetryGeneration(bus->AsObject(), &read), STATUS_SUCCESS);
    EXPECT_EQ(read, generation);
    EXPECT_EQ(bus->GetRefCount(), 1u);

    struct Seen {
        std::vector<std::u16string> names;
    } seen;
    auto collect = [](ITelemetryController *controller, void *context) -> NTSTATUS {
        static_cast<Seen *>(context)->names.push_back(NameOf(controller));
        return STATUS_SUCCESS;
    };
    ASSERT_EQ(EnumerateEventBusControllers(bus->AsObject(), collect, &seen), STATUS_SUCCESS);
    EXPECT_EQ(seen.names, (std::vector<std::u16string>{u"System", u"Queue", u"WorkQueue", u"Extensibility",
                                                       u"Extensions", u"EventBus", u"Component"}));
    bus->Release();

    qv::testing::TraceCapture cap;
    EXPECT_EQ(GetEventBusTelemetryGeneration(nullptr, &read), STATUS_INVALID_PARAMETER_1);
    FakeBus *mute = new (QvNonPaged, QV_TAG_OBJECT) FakeBus(generation, false);
    EXPECT_EQ(FindEventBusTelemetryController(mute->AsObject(), &path, found.Slot()), STATUS_NOINTERFACE);
    EXPECT_TRUE(cap.Contains("Failed to get IEventBusTelemetry interface: "));
    EXPECT_TRUE(cap.Contains("Failed to find the generation of the event bus: "));
    EXPECT_EQ(EnumerateEventBusControllers(mute->AsObject(), collect, &seen), STATUS_NOINTERFACE);
    EXPECT_TRUE(cap.Contains("Failed to find EventBus generation: "));
    mute->Release();

    for (TelemetryController *c : {newComponent.p, newBus.p, oldComponent.p, oldBus.p}) {
        c->Deactivate();
    }
}

TEST_F(TelemetryTest, WalkIsDepthFirstAndStopsAtAFailingCallback)
{
    Ref<TelemetryController> a = Make(u"A");
    Ref<TelemetryController> a1 = Make(u"A1");
    Ref<TelemetryController> a2 = Make(u"A2");
    Ref<TelemetryController> b = Make(u"B");
    ASSERT_EQ(Root()->AttachChild(a.p), STATUS_SUCCESS);
    ASSERT_EQ(a->AttachChild(a1.p), STATUS_SUCCESS);
    ASSERT_EQ(Root()->AttachChild(b.p), STATUS_SUCCESS);
    ASSERT_EQ(a->AttachChild(a2.p), STATUS_SUCCESS);

    struct Walk {
        std::vector<std::u16string> names;
        std::u16string failAt;
        NTSTATUS last;
    };
    auto visit = [](ITelemetryController *controller, void *context) -> NTSTATUS {
        auto *walk = static_cast<Walk *>(context);
        walk->names.push_back(NameOf(controller));
        if (walk->names.back() == walk->failAt) {
            return STATUS_UNSUCCESSFUL;
        }
        return walk->last;
    };
    Walk all{{}, u"", QV_NTSTATUS(0x40000000)};
    EXPECT_EQ(m_Root->EnumerateControllers(0, visit, &all), QV_NTSTATUS(0x40000000)); // the last callback's status
    EXPECT_EQ(all.names, (std::vector<std::u16string>{u"System", u"Queue", u"WorkQueue", u"Extensibility",
                                                      u"Extensions", u"A", u"A1", u"A2", u"B"}));
    Walk stopped{{}, u"A1", STATUS_SUCCESS};
    EXPECT_EQ(m_Root->EnumerateControllers(0, visit, &stopped), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stopped.names.back(), u"A1");
    Walk system{{}, u"", STATUS_SUCCESS};
    EXPECT_EQ(m_Root->EnumerateControllers(TELEMETRY_SYSTEM_GENERATION, visit, &system), STATUS_SUCCESS);
    EXPECT_EQ(system.names.size(), 5u);

    // A deactivated controller drops out of walks with its subtree.
    a->Deactivate();
    Walk after{{}, u"", STATUS_SUCCESS};
    EXPECT_EQ(m_Root->EnumerateControllers(0, visit, &after), STATUS_SUCCESS);
    EXPECT_EQ(after.names.back(), u"B");
    EXPECT_EQ(after.names.size(), 6u);
    for (TelemetryController *c : {a1.p, a2.p, b.p}) {
        c->Deactivate();
    }
}

TEST_F(TelemetryTest, OverlongPathStopsTheFind)
{
    Ref<TelemetryController> system;
    ASSERT_EQ(Find(u"QVT/System/", system), STATUS_SUCCESS);
    std::u16string longName(250, u'n');
    Ref<TelemetryController> deep;
    UNICODE_STRING name = Text(longName.c_str());
    ASSERT_EQ(MakeSystemTelemetryController(&name, deep.Slot()), STATUS_SUCCESS);
    ASSERT_EQ(system->AttachChild(deep.p), STATUS_SUCCESS);

    NTSTATUS status = 0;
    PathOf(deep.p, &status);
    EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);
    qv::testing::TraceCapture cap;
    Ref<TelemetryController> found;
    EXPECT_EQ(Find(u"QVT/System/Nothing/", found), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(cap.Contains("Failed to build path: "));
    EXPECT_TRUE(cap.Contains("Failed to enumerate controllers: "));
    // A match before the long path ends the search without building it.
    EXPECT_EQ(Find(u"QVT/System/Queue/", found), STATUS_SUCCESS);

    // 256 units fit: "QVT/System/", 244 characters and "/".
    std::u16string fitting(244, u'f');
    Ref<TelemetryController> fits;
    name = Text(fitting.c_str());
    ASSERT_EQ(MakeSystemTelemetryController(&name, fits.Slot()), STATUS_SUCCESS);
    ASSERT_EQ(system->AttachChild(fits.p), STATUS_SUCCESS);
    EXPECT_EQ(PathOf(fits.p).size(), 256u);
    deep->Deactivate();
    fits->Deactivate();
}

TEST_F(TelemetryTest, VerbosityReachesEveryRegisteredCallback)
{
    Ref<TelemetryController> a = Make(u"A");
    Ref<TelemetryController> b = Make(u"B");
    ASSERT_EQ(Root()->AttachChild(a.p), STATUS_SUCCESS);
    ASSERT_EQ(a->AttachChild(b.p), STATUS_SUCCESS);

    struct Call {
        std::u16string name;
        char kind;
        USHORT previous;
        USHORT current;
    };
    struct Log {
        std::vector<Call> calls;
        TelemetryNamespace *root;
        NTSTATUS nested;
    } log{{}, m_Root, STATUS_SUCCESS};
    auto hosting = [](ITelemetryController *controller, USHORT previous, USHORT current, void *context) {
        auto *l = static_cast<Log *>(context);
        l->calls.push_back({NameOf(controller), 'h', previous, current});
        l->nested = l->root->SetVerbosity(9);
    };
    auto consuming = [](ITelemetryController *controller, USHORT previous, USHORT current, void *context) {
        static_cast<Log *>(context)->calls.push_back({NameOf(controller), 'c', previous, current});
    };
    ASSERT_EQ(RegisterHostingNotification(b.p, hosting, &log), STATUS_SUCCESS);
    ASSERT_EQ(RegisterConsumingNotification(a.p, consuming, &log), STATUS_SUCCESS);
    ASSERT_EQ(RegisterConsumingNotification(b.p, consuming, &log), STATUS_SUCCESS);

    qv::testing::TraceCapture cap;
    ASSERT_EQ(m_Root->SetVerbosity(3), STATUS_SUCCESS);
    EXPECT_EQ(m_Root->GetVerbosity(), 3);
    // A second SetVerbosity while one runs returns at once.
    EXPECT_EQ(log.nested, QV_NTSTATUS(0x103));
    EXPECT_TRUE(cap.Contains("Verbosity notification in progress"));
    ASSERT_EQ(log.calls.size(), 3u);
    EXPECT_EQ(log.calls[0].name, u"B");
    EXPECT_EQ(log.calls[0].kind, 'h');
    EXPECT_EQ(log.calls[0].previous, 0);
    EXPECT_EQ(log.calls[0].current, 3);
    EXPECT_EQ(log.calls[1].name, u"A");
    EXPECT_EQ(log.calls[1].kind, 'c');
    EXPECT_EQ(log.calls[2].name, u"B");

    // Each callback learns the value it was told last time.
    log.calls.clear();
    ASSERT_EQ(m_Root->SetVerbosity(m_Root->GetVerbosity()), STATUS_SUCCESS);
    ASSERT_EQ(log.calls.size(), 3u);
    EXPECT_EQ(log.calls[0].previous, 3);
    EXPECT_EQ(log.calls[0].current, 3);

    // Deactivation clears the callbacks.
    b->Deactivate();
    log.calls.clear();
    ASSERT_EQ(m_Root->SetVerbosity(4), STATUS_SUCCESS);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].name, u"A");
    a->Deactivate();
}

TEST_F(TelemetryTest, ReleasingAnAttachedControllerReportsItDirty)
{
    qv::testing::TraceCapture cap;
    {
        Ref<TelemetryController> child = Make(u"Loose");
        Ref<CounterArray> array = MakeArray(u"Kept");
        ASSERT_EQ(Root()->AttachChild(child.p), STATUS_SUCCESS);
        ASSERT_EQ(child->Publish(array.p), STATUS_SUCCESS);
        child.Reset();
        EXPECT_TRUE(cap.Contains("Controller \"Loose\" is still dirty (deactivated:0)"));
        // It left the tree and its arrays behind.
        EXPECT_EQ(array->GetRefCount(), 1u);
        Ref<TelemetryController> found;
        EXPECT_EQ(FindIn(0, u"QVT/Loose/", found), STATUS_NOT_FOUND);
    }
    cap.Clear();
    {
        Ref<TelemetryController> clean = Make(u"Clean");
        ASSERT_EQ(Root()->AttachChild(clean.p), STATUS_SUCCESS);
        clean->Deactivate();
    }
    EXPECT_FALSE(cap.Contains("still dirty"));
}

TEST_F(TelemetryTest, FindCounterArrayByNameIgnoresAsciiCase)
{
    Ref<TelemetryController> queue;
    ASSERT_EQ(Find(u"QVT/System/Queue/", queue), STATUS_SUCCESS);
    Ref<CounterArray> first = MakeArray(u"Evdefer");
    Ref<CounterArray> second = MakeArray(u"Evreap");
    ASSERT_EQ(queue->Publish(first.p), STATUS_SUCCESS);
    ASSERT_EQ(queue->Publish(second.p), STATUS_SUCCESS);

    UNICODE_STRING path = Text(u"QVT/System/Queue/");
    UNICODE_STRING name = Text(u"EVREAP");
    Ref<ITelemetryCounterArray> found;
    ASSERT_EQ(FindCounterArrayByName(&path, &name, found.Slot()), STATUS_SUCCESS);
    EXPECT_EQ(found.p, second.p);
    EXPECT_EQ(second->GetRefCount(), 3u);
    name = Text(u"evnet");
    EXPECT_EQ(FindCounterArrayByName(&path, &name, found.Slot()), STATUS_NOT_FOUND);
    EXPECT_EQ(found.p, second.p);
    EXPECT_EQ(first->GetRefCount(), 2u); // the snapshot's references are gone

    qv::testing::TraceCapture cap;
    path = Text(u"QVT/System/Missing/");
    EXPECT_EQ(FindCounterArrayByName(&path, &name, found.Slot()), STATUS_NOT_FOUND);
    EXPECT_TRUE(cap.Contains("Failed to find a controller: "));
    ASSERT_EQ(queue->Unpublish(first.p), STATUS_SUCCESS);
    ASSERT_EQ(queue->Unpublish(second.p), STATUS_SUCCESS);
}

TEST_F(TelemetryTest, RuntimeViewServesFindCreateAndPublish)
{
    ITelemetryServices *services = QvTelemetryServices();
    ASSERT_EQ(services, GetTelemetryServices());
    UNICODE_STRING path = Text(u"QVT/System/WorkQueue/");
    Ref<ITelemetryController> controller;
    ASSERT_EQ(QvFindTelemetryController(&path, controller.Slot()), STATUS_SUCCESS);
    UNICODE_STRING name = Text(u"wq");
    Ref<ITelemetryCounterArray> array;
    ASSERT_EQ(QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_GROWABLE, kTag, &name, 1, 4, array.Slot()),
              STATUS_SUCCESS);
    EXPECT_EQ(QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_FIXED, kTag, &name, 2, 4, array.Slot()),
              STATUS_INVALID_PARAMETER);
    ASSERT_NE(array.p, nullptr);
    ASSERT_EQ(controller->Publish(array.p), STATUS_SUCCESS);
    Ref<ITelemetryNamespace> root;
    ASSERT_EQ(QvGetTelemetryRootNamespace(root.Slot()), STATUS_SUCCESS);
    EXPECT_EQ(root.p, static_cast<ITelemetryNamespace *>(m_Root));
    EXPECT_EQ(m_Root->m_RefCount.load(), 3); // the context's, the fixture's and the runtime's
    Ref<ITelemetryController> made;
    UNICODE_STRING busName = Text(u"EventBus");
    ASSERT_EQ(QvMakeTelemetryController(&busName, made.Slot()), STATUS_SUCCESS);
    ASSERT_EQ(root->GetRootController()->AttachChild(made.p), STATUS_SUCCESS);
    made->Deactivate();
    ASSERT_EQ(controller->Unpublish(array.p), STATUS_SUCCESS);
    EXPECT_EQ(array->GetRefCount(), 1u);
}

TEST_F(TelemetryTest, ShutdownDetachesControllersStillHeld)
{
    Ref<TelemetryController> held = Make(u"Held");
    Ref<TelemetryController> child = Make(u"Child");
    ASSERT_EQ(Root()->AttachChild(held.p), STATUS_SUCCESS);
    ASSERT_EQ(held->AttachChild(child.p), STATUS_SUCCESS);
    DropRoot();
    ShutdownTelemetry();
    EXPECT_EQ(PathOf(child.p), u"Child/");
    EXPECT_EQ(held->GetRefCount(), 1u);
    ASSERT_EQ(InitializeTelemetryRoot(), STATUS_SUCCESS);
    held->Deactivate();
    child->Deactivate();
}

// Counting threads add to one array while another thread publishes and
// unpublishes it and a third walks the tree and reads the published arrays.
TEST_F(TelemetryTest, ConcurrentCountingPublishingAndReading)
{
    Ref<TelemetryController> queue;
    ASSERT_EQ(Find(u"QVT/System/Queue/", queue), STATUS_SUCCESS);
    Ref<CounterArray> array;
    UNICODE_STRING name = Text(u"Shared");
    ASSERT_EQ(CreateCounterArrayByUnicodeString(COUNTER_ARRAY_FIXED, kTag, &name, 1, 3, array.Slot()), STATUS_SUCCESS);
    for (ULONG i = 0; i < 3; ++i) {
        ReferencedValue key = ReferencedValueInteger(i);
        ULONG index = 0;
        ASSERT_EQ(array->AddCounter(&key, &index), STATUS_SUCCESS);
    }
    LONG64 *cell = array->GetCounterCell(2);

    constexpr int kCounters = 3;
    constexpr int kRounds = 4000;
    std::atomic<bool> done{false};
    std::vector<std::thread> counters;
    for (int t = 0; t < kCounters; ++t) {
        counters.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                EXPECT_EQ(array->Add(0, 1), STATUS_SUCCESS);
                EXPECT_EQ(array->Set(1, r), STATUS_SUCCESS);
                __atomic_add_fetch(cell, 2, __ATOMIC_RELAXED);
            }
        });
    }
    std::thread publisher([&] {
        int rounds = 0;
        while (!done.load() || rounds < 50) {
            EXPECT_EQ(queue->Publish(array.p), STATUS_SUCCESS);
            EXPECT_EQ(queue->Unpublish(array.p), STATUS_SUCCESS);
            ++rounds;
        }
    });
    std::thread reader([&] {
        int rounds = 0;
        UNICODE_STRING path = Text(u"QVT/System/Queue/");
        while (!done.load() || rounds < 50) {
            Ref<ITelemetryCounterArray> found;
            NTSTATUS status = FindCounterArrayByName(&path, &name, found.Slot());
            EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_NOT_FOUND);
            if (found.p != nullptr) {
                LONG64 value = -1;
                EXPECT_EQ(found->GetCounter(0, &value, nullptr), STATUS_SUCCESS);
                EXPECT_GE(value, 0);
            }
            Ref<TelemetryController> controller;
            EXPECT_EQ(Find(u"QVT/System/WorkQueue/", controller), STATUS_SUCCESS);
            ++rounds;
        }
    });
    // Controllers come and go under the system controller meanwhile.
    std::thread churner([&] {
        Ref<TelemetryController> system;
        EXPECT_EQ(Find(u"QVT/System/", system), STATUS_SUCCESS);
        for (int r = 0; r < 100; ++r) {
            Ref<TelemetryController> c;
            UNICODE_STRING n = Text(u"Churn");
            ASSERT_EQ(MakeSystemTelemetryController(&n, c.Slot()), STATUS_SUCCESS);
            EXPECT_EQ(system->AttachChild(c.p), STATUS_SUCCESS);
            if (r % 2 == 0) {
                c->Deactivate();
            } // odd ones are released attached
        }
    });
    for (std::thread &t : counters) {
        t.join();
    }
    churner.join();
    done.store(true);
    publisher.join();
    reader.join();

    LONG64 value = 0;
    ASSERT_EQ(array->GetCounter(0, &value, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(value, LONG64{kCounters} * kRounds);
    ASSERT_EQ(array->GetCounter(2, &value, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(value, LONG64{kCounters} * kRounds * 2);
    EXPECT_EQ(array->GetRefCount(), 1u);
}

} // namespace
