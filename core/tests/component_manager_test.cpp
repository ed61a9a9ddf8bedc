#include "core/component_manager.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/text/strings.h"

namespace {

constexpr ULONG kIidProbe = 52100;

std::atomic<int> g_Alive{0};
NTSTATUS g_InitializeResult = STATUS_SUCCESS;

class IProbe : public virtual IObject {
public:
    virtual ULONG Tag() = 0;

protected:
    ~IProbe() = default;
};

// Answers IObject and IProbe; counts live instances.
class Probe : public ObjectBase, public IProbe {
public:
    explicit Probe(ComponentContext *context) : ObjectBase(context) { ++g_Alive; }
    ~Probe() override { --g_Alive; }
    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject) {
            return GiveInterface(static_cast<IObject *>(this), object);
        }
        if (interfaceId == kIidProbe) {
            return GiveInterface(static_cast<IProbe *>(this), object);
        }
        return RefuseInterface(object);
    }
    ULONG Tag() override { return 1; }
};

class InitializedProbe : public Probe {
public:
    using Probe::Probe;
    NTSTATUS Initialize() { return g_InitializeResult; }
};

NTSTATUS SuccessWithoutObject(ComponentContext *, IObject **object)
{
    *object = nullptr;
    return STATUS_SUCCESS;
}

// The test module's class table.
constexpr ULONG kPlain = 0x10;
constexpr ULONG kInitialized = 0x4000011;
constexpr ULONG kPrivate = 0x80000012;
constexpr ULONG kBroken = 0x13;
const CLASS_TABLE_ENTRY kTestTable[] = {
    {kPlain, CreatePlain<Probe>},
    {kInitialized, CreateInitialized<InitializedProbe>},
    {kPrivate, CreatePlain<Probe>},
    {kBroken, SuccessWithoutObject},
};

ANSI_STRING Ansi(const char *text)
{
    ANSI_STRING s;
    RtlInitString(&s, text);
    return s;
}

// A configuration's module part, built in memory.
class Configuration {
public:
    Configuration &Module(std::string name, std::string version, std::vector<ULONG> classes, USHORT kind = 0,
                          USHORT flags = 0)
    {
        m_Names.push_back(std::move(name));
        m_Versions.push_back(std::move(version));
        m_Classes.push_back(std::move(classes));
        m_Kinds.push_back({kind, flags});
        return *this;
    }

    const SubConfig *Build()
    {
        m_Entries.clear();
        for (size_t i = 0; i < m_Names.size(); ++i) {
            COMPONENT_MODULE_ENTRY entry{};
            entry.NameSize = static_cast<USHORT>(m_Names[i].size() + 1);
            entry.Name = m_Names[i].c_str();
            entry.VersionSize = static_cast<USHORT>(m_Versions[i].size() + 1);
            entry.Version = m_Versions[i].c_str();
            entry.Kind = m_Kinds[i].first;
            entry.Flags = m_Kinds[i].second;
            entry.ClassCount = static_cast<USHORT>(m_Classes[i].size());
            entry.ClassIds = m_Classes[i].empty() ? nullptr : m_Classes[i].data();
            m_Entries.push_back(entry);
        }
        m_Head = SUB_CONFIG_MODULES{0, static_cast<USHORT>(m_Entries.size()),
                                    m_Entries.empty() ? nullptr : m_Entries.data()};
        return reinterpret_cast<const SubConfig *>(&m_Head);
    }

private:
    std::vector<std::string> m_Names, m_Versions;
    std::vector<std::vector<ULONG>> m_Classes;
    std::vector<std::pair<USHORT, USHORT>> m_Kinds;
    std::vector<COMPONENT_MODULE_ENTRY> m_Entries;
    SUB_CONFIG_MODULES m_Head{};
};

class ComponentManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_Alive = 0;
        g_InitializeResult = STATUS_SUCCESS;
        m_Description.EcbModuleName = Ansi("sarnel-sensor");
        m_Description.ModulePath = Ansi("");
        m_Description.MaxModuleNameLength = 64;
        m_Description.ClassTable = Table();
        ASSERT_EQ(ComponentManager::Create(&m_Description, &m_Manager, &m_Handle), STATUS_SUCCESS);
        ASSERT_NE(m_Manager, nullptr);
        m_Concrete = static_cast<ComponentManager *>(m_Manager);
    }

    virtual std::span<const CLASS_TABLE_ENTRY> Table() const { return kTestTable; }

    void TearDown() override
    {
        if (m_Manager != nullptr) {
            EXPECT_EQ(m_Manager->Release(), 0u);
        }
        EXPECT_EQ(g_Alive, 0);
    }

    const MODULE_RECORD *Ecb()
    {
        ANSI_STRING name = Ansi("sarnel-sensor");
        return m_Concrete->FindModule(&name);
    }

    ModuleDescription m_Description{};
    IComponentManager *m_Manager = nullptr;
    ComponentManager *m_Concrete = nullptr;
    ModuleHandle m_Handle = nullptr;
};

TEST_F(ComponentManagerTest, CreatePublishesOneManagerWithItsHandle)
{
    EXPECT_EQ(reinterpret_cast<void *>(m_Handle), static_cast<void *>(m_Concrete));
    EXPECT_EQ(m_Manager->GetContext(), nullptr);
    EXPECT_EQ(m_Concrete->ModuleTreeCount(), 1u);
    const MODULE_RECORD *ecb = Ecb();
    ASSERT_NE(ecb, nullptr);
    EXPECT_EQ(ecb->UseCount, 1u);
    EXPECT_TRUE(ecb->Loaded);
    ASSERT_EQ(ecb->ClassCount, 4u);
    EXPECT_EQ(ecb->ClassIds[2], kPrivate);

    void *view = nullptr;
    ASSERT_EQ(m_Manager->QueryInterface(IID_IComponentManager, &view), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<IComponentManager *>(view), m_Manager);
    static_cast<IComponentManager *>(view)->Release();
    ASSERT_EQ(m_Manager->QueryInterface(IID_IObject, &view), STATUS_SUCCESS);
    static_cast<IObject *>(view)->Release();
    EXPECT_EQ(m_Manager->QueryInterface(kIidProbe, &view), STATUS_NOINTERFACE);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(m_Manager->GetRefCount(), 1u);

    // A second manager is refused and the first one stays in place.
    qv::testing::TraceCapture capture;
    IComponentManager *second = m_Manager;
    ModuleHandle secondHandle = m_Handle;
    EXPECT_EQ(ComponentManager::Create(&m_Description, &second, &secondHandle), STATUS_ADDRESS_ALREADY_EXISTS);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(secondHandle, nullptr);
    EXPECT_TRUE(capture.Contains("Component Manager already exists."));

    Configuration config;
    config.Module("sarnel-sensor", "", {kPlain});
    ComponentContext *context = nullptr;
    ASSERT_EQ(m_Manager->InitializeComponents(config.Build(), &context), STATUS_SUCCESS);
    void *probe = nullptr;
    ASSERT_EQ(ComponentContextOps.CreateInstance(context, kPlain, kIidProbe, &probe), STATUS_SUCCESS);
    static_cast<IProbe *>(probe)->Release();
    m_Manager->UninitializeComponents(context);
}

TEST_F(ComponentManagerTest, ReleasedManagerIsUnpublished)
{
    EXPECT_EQ(m_Manager->Release(), 0u);
    m_Manager = nullptr;

    qv::testing::TraceCapture capture;
    void *object = nullptr;
    EXPECT_EQ(ComponentContextOps.CreateInstance(nullptr, kPlain, IID_IObject, &object), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(object, nullptr);

    ASSERT_EQ(ComponentManager::Create(&m_Description, &m_Manager, &m_Handle), STATUS_SUCCESS);
    m_Concrete = static_cast<ComponentManager *>(m_Manager);
}

TEST_F(ComponentManagerTest, EcbNameInAnyCaseMapsToTheClassTable)
{
    Configuration config;
    config.Module("SARNEL-Sensor", "2.0", {kPrivate, kPlain});
    ComponentContext *context = nullptr;
    ASSERT_EQ(m_Manager->InitializeComponents(config.Build(), &context), STATUS_SUCCESS);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->ModuleCount, 1u);
    EXPECT_EQ(Ecb()->UseCount, 2u);
    EXPECT_EQ(m_Concrete->ModuleTreeCount(), 1u);

    // Ordered by class id, each with its row in the class table.
    std::vector<std::pair<ULONG, ULONG>> classes;
    PVOID position = nullptr;
    for (PVOID data = RtlEnumerateGenericTableWithoutSplayingAvl(&context->Classes, &position); data != nullptr;
         data = RtlEnumerateGenericTableWithoutSplayingAvl(&context->Classes, &position)) {
        auto *entry = static_cast<COMPONENT_CLASS_ENTRY *>(data);
        EXPECT_EQ(entry->Module, Ecb());
        classes.emplace_back(entry->ClassId, entry->ClassIndex);
    }
    EXPECT_EQ(classes, (std::vector<std::pair<ULONG, ULONG>>{{kPlain, 0}, {kPrivate, 2}}));

    m_Manager->UninitializeComponents(context);
    EXPECT_EQ(Ecb()->UseCount, 1u);
}

TEST_F(ComponentManagerTest, OtherModulesFailToLoadAndUndoTheContext)
{
    qv::testing::TraceCapture capture;
    Configuration config;
    config.Module("sarnel-sensor", "", {kPlain}).Module("other", "1", {kInitialized});
    ComponentContext *context = reinterpret_cast<ComponentContext *>(&config);
    EXPECT_EQ(m_Manager->InitializeComponents(config.Build(), &context), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(context, nullptr);
    EXPECT_TRUE(capture.Contains("Cannot load module 'other1': "));
    EXPECT_TRUE(capture.Contains("Failure initializing components: cannot load and bind module 'other1': "));
    EXPECT_TRUE(capture.Contains("Failed to initialize components configuration: "));
    EXPECT_EQ(m_Concrete->ModuleTreeCount(), 1u);
    EXPECT_EQ(Ecb()->UseCount, 1u);
}

struct NameCase {
    const char *Label;
    std::string Name;
    std::string Version;
    USHORT Kind;
    USHORT Flags;
    NTSTATUS Expected;
    const char *Trace;
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.Label; }

class ModuleNameTest : public ComponentManagerTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ModuleNameTest, FullNameSizeIsChecked)
{
    const NameCase &c = GetParam();
    qv::testing::TraceCapture capture;
    Configuration config;
    config.Module(c.Name, c.Version, {kPlain}, c.Kind, c.Flags);
    ComponentContext *context = nullptr;
    EXPECT_EQ(m_Manager->InitializeComponents(config.Build(), &context), c.Expected);
    if (c.Trace != nullptr) {
        EXPECT_TRUE(capture.Contains(c.Trace)) << capture.Text();
    }
    EXPECT_EQ(m_Concrete->ModuleTreeCount(), 1u);
    m_Manager->UninitializeComponents(context);
    EXPECT_EQ(Ecb()->UseCount, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ModuleNameTest,
    ::testing::Values(
        // 63 characters pass the size check and fail only to load.
        NameCase{"Name63", std::string(63, 'm'), "", 0, 0, STATUS_UNSUCCESSFUL, "Cannot load module"},
        NameCase{"Name64", std::string(64, 'm'), "", 0, 0, STATUS_NAME_TOO_LONG, "Module name too long (65 > 64)"},
        NameCase{"VersionCounts", std::string(60, 'm'), "1234", 0, 0, STATUS_NAME_TOO_LONG,
                 "Module name too long (65 > 64)"},
        NameCase{"VersionFits", std::string(60, 'm'), "123", 0, 0, STATUS_UNSUCCESSFUL, nullptr},
        // The ECB module and kind-2 entries go by their name alone.
        NameCase{"EcbIgnoresVersion", "sarnel-sensor", std::string(60, 'v'), 0, 0, STATUS_SUCCESS, nullptr},
        NameCase{"KindTwoIgnoresVersion", std::string(60, 'm'), "12345", 2, 1, STATUS_UNSUCCESSFUL,
                 "cannot load and bind module 'mmmm"},
        NameCase{"KindTwoWithoutFlagIsSkipped", "other", "1", 2, 0, STATUS_SUCCESS, nullptr}),
    [](const ::testing::TestParamInfo<NameCase> &param) { return std::string(param.param.Label); });

struct ListCase {
    const char *Label;
    std::vector<ULONG> Classes;
    NTSTATUS Expected;
    const char *Trace;
};

void PrintTo(const ListCase &c, std::ostream *os) { *os << c.Label; }

class ClassListTest : public ComponentManagerTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ClassListTest, BadClassListsFailAndLeaveNothingBehind)
{
    const ListCase &c = GetParam();
    qv::testing::TraceCapture capture;
    Configuration config;
    config.Module("sarnel-sensor", "", c.Classes);
    ComponentContext *context = nullptr;
    EXPECT_EQ(m_Manager->InitializeComponents(config.Build(), &context), c.Expected);
    EXPECT_EQ(context, nullptr);
    EXPECT_TRUE(capture.Contains(c.Trace)) << capture.Text();
    EXPECT_EQ(Ecb()->UseCount, 1u);
    EXPECT_EQ(m_Concrete->ModuleTreeCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ClassListTest,
    ::testing::Values(
        ListCase{"Twice", {kPlain, kInitialized, kPlain}, STATUS_INVALID_PARAMETER,
                 "Failure initializing components: class 0x10 is already implemented."},
        ListCase{"NotInTable", {0x12345}, STATUS_NOINTERFACE,
                 "configuration lists class Id 9029 (Unavailable: 0x12345) which is not implemented by the module. "
                 "Make sure that this CLID has its CLASS_ENTRY definition."},
        ListCase{"UnknownAfterKnown", {kPlain, 0x4000999}, STATUS_NOINTERFACE,
                 "class Id 2457 (Unavailable: 0x4000999)"},
        ListCase{"Empty", {}, STATUS_INVALID_PARAMETER,
                 "Failure initializing components: there are no classes in the module 'sarnel-sensor'."}),
    [](const ::testing::TestParamInfo<ListCase> &param) { return std::string(param.param.Label); });

TEST_F(ComponentManagerTest, ConfigurationWithoutModulesIsRefused)
{
    qv::testing::TraceCapture capture;
    Configuration config;
    ComponentContext *context = nullptr;
    EXPECT_EQ(m_Manager->InitializeComponents(config.Build(), &context), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(context, nullptr);
    EXPECT_TRUE(capture.Contains("Failure initializing components: there are no modules in the configuration."));
}

class ContextTest : public ComponentManagerTest {
protected:
    void SetUp() override
    {
        ComponentManagerTest::SetUp();
        m_Config.Module("sarnel-sensor", "", {kPlain, kInitialized, kPrivate, kBroken});
        ASSERT_EQ(m_Manager->InitializeComponents(m_Config.Build(), &m_Context), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        m_Manager->UninitializeComponents(m_Context);
        ComponentManagerTest::TearDown();
    }

    Configuration m_Config;
    ComponentContext *m_Context = nullptr;
};

TEST_F(ContextTest, CreatesByClassAndInterfaceInTheContext)
{
    void *view = nullptr;
    ASSERT_EQ(ComponentContextOps.CreateInstance(m_Context, kPlain, kIidProbe, &view), STATUS_SUCCESS);
    auto *probe = static_cast<IProbe *>(view);
    EXPECT_EQ(probe->GetRefCount(), 1u);
    EXPECT_EQ(probe->GetContext(), m_Context);
    EXPECT_EQ(QvGetPoolHeader(dynamic_cast<void *>(probe))->TagIndex, QV_TAG_OBJECT);

    // A component creates what it needs in its own context.
    void *sibling = nullptr;
    ASSERT_EQ(ComponentContextOps.CreateInstance(probe->GetContext(), kInitialized, IID_IObject, &sibling),
              STATUS_SUCCESS);
    EXPECT_EQ(g_Alive, 2);
    static_cast<IObject *>(sibling)->Release();
    probe->Release();
}

TEST_F(ContextTest, PrivateClassesNeedTheModuleHandle)
{
    qv::testing::TraceCapture capture;
    void *sentinel = &capture;
    void *view = sentinel;
    EXPECT_EQ(ComponentContextOps.CreateInstance(m_Context, kPrivate, IID_IObject, &view), STATUS_ACCESS_DENIED);
    EXPECT_EQ(view, sentinel);
    EXPECT_TRUE(capture.Contains("Request for interface 0x3e8 of the class 0x80000012: Access denied."));
    EXPECT_EQ(m_Manager->CreateInstance(reinterpret_cast<ModuleHandle>(&capture), m_Context, kPrivate, IID_IObject,
                                        &view),
              STATUS_ACCESS_DENIED);

    ASSERT_EQ(m_Manager->CreateInstance(m_Handle, m_Context, kPrivate, IID_IObject, &view), STATUS_SUCCESS);
    static_cast<IObject *>(view)->Release();
    // The handle is not needed for ordinary classes.
    ASSERT_EQ(m_Manager->CreateInstance(nullptr, m_Context, kPlain, IID_IObject, &view), STATUS_SUCCESS);
    static_cast<IObject *>(view)->Release();
}

TEST_F(ContextTest, RefusedRequestsLeaveTheOutPointerOrClearIt)
{
    qv::testing::TraceCapture capture;
    void *sentinel = &capture;

    // A class the configuration does not list: not written, no trace.
    void *view = sentinel;
    EXPECT_EQ(ComponentContextOps.CreateInstance(m_Context, 0x4000999, IID_IObject, &view), STATUS_NOINTERFACE);
    EXPECT_EQ(view, sentinel);
    EXPECT_EQ(ComponentContextOps.CreateInstance(nullptr, kPlain, IID_IObject, &view), STATUS_NOINTERFACE);
    EXPECT_EQ(view, sentinel);
    EXPECT_EQ(capture.Text(), "");

    // An interface the class lacks: the new object is destroyed again.
    EXPECT_EQ(ComponentContextOps.CreateInstance(m_Context, kPlain, 52199, &view), STATUS_NOINTERFACE);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(g_Alive, 0);
}

TEST_F(ContextTest, FactoryResultsReachTheCaller)
{
    qv::testing::TraceCapture capture;
    void *view = nullptr;

    g_InitializeResult = QV_NTSTATUS(0xC0000055);
    EXPECT_EQ(ComponentContextOps.CreateInstance(m_Context, kInitialized, IID_IObject, &view), QV_NTSTATUS(0xC0000055));
    EXPECT_TRUE(capture.Contains("Cannot create class 0x4000011: "));
    EXPECT_EQ(g_Alive, 0);

    // A positive Initialize result keeps the object; the request gives the
    // status of the interface query.
    g_InitializeResult = 1;
    ASSERT_EQ(ComponentContextOps.CreateInstance(m_Context, kInitialized, kIidProbe, &view), STATUS_SUCCESS);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(static_cast<IProbe *>(view)->GetRefCount(), 1u);
    static_cast<IProbe *>(view)->Release();

    // Success without an object is a failure of the request.
    capture.Clear();
    view = &capture;
    EXPECT_EQ(ComponentContextOps.CreateInstance(m_Context, kBroken, IID_IObject, &view), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(capture.Contains("Cannot create class 0x13: "));
}

// One request and what it gave: the status, whether the out pointer was
// left alone, the tag of the object made and the trace.
struct Answer {
    NTSTATUS Status;
    bool Untouched;
    ULONG Tag;
    std::string Trace;
    bool operator==(const Answer &) const = default;
};

void PrintTo(const Answer &a, std::ostream *os)
{
    *os << "status 0x" << std::hex << static_cast<ULONG>(a.Status) << std::dec << (a.Untouched ? " untouched" : "")
        << " tag " << a.Tag << " trace '" << a.Trace << "'";
}

Answer Ask(IComponentManager *manager, ModuleHandle requester, ComponentContext *context, ULONG classId,
           ULONG interfaceId)
{
    qv::testing::TraceCapture capture;
    int sentinel = 0;
    void *view = &sentinel;
    Answer answer{manager->CreateInstance(requester, context, classId, interfaceId, &view), view == &sentinel, 0, {}};
    if (NT_SUCCESS(answer.Status) && view != nullptr) {
        if (interfaceId == kIidProbe) {
            const RefHolder<IProbe> probe(static_cast<IProbe *>(view));
            answer.Tag = probe->Tag();
        } else {
            const RefHolder<IObject> object(static_cast<IObject *>(view));
        }
    }
    // Without the time stamps: the rounds may fall either side of a second's turn.
    answer.Trace = capture.Messages();
    return answer;
}

struct RequestCase {
    const char *Label;
    bool WithHandle;
    bool WithContext;
    ULONG ClassId;
    ULONG InterfaceId;
};

// Every kind of answer, a private class asked for by its holder before it is
// asked for without the handle.
const RequestCase kRequests[] = {
    {"Plain", false, true, kPlain, kIidProbe},
    {"PlainWithoutTheInterface", false, true, kPlain, 52199},
    {"Initialized", false, true, kInitialized, IID_IObject},
    {"PrivateByItsHolder", true, true, kPrivate, kIidProbe},
    {"PrivateWithoutTheHandle", false, true, kPrivate, kIidProbe},
    {"Broken", false, true, kBroken, IID_IObject},
    {"NotListed", false, true, 0x4000999, IID_IObject},
    {"PlainWithoutAContext", false, false, kPlain, IID_IObject},
    {"PrivateWithoutAContext", false, false, kPrivate, IID_IObject},
};

TEST_F(ContextTest, RepeatedRequestsAnswerAsTheFirst)
{
    // The first round finds every class in the tree, the later ones in the
    // cache the first filled.
    std::vector<Answer> first;
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < std::size(kRequests); ++i) {
            const RequestCase &c = kRequests[i];
            SCOPED_TRACE(testing::Message() << c.Label << ", round " << round);
            const Answer answer = Ask(m_Manager, c.WithHandle ? m_Handle : nullptr, c.WithContext ? m_Context : nullptr,
                                      c.ClassId, c.InterfaceId);
            if (round == 0) {
                first.push_back(answer);
            } else {
                EXPECT_EQ(answer, first[i]);
            }
            EXPECT_EQ(g_Alive, 0);
        }
    }
    // The answers themselves are those the cache must not change.
    EXPECT_EQ(first[0], (Answer{STATUS_SUCCESS, false, 1, ""}));
    EXPECT_EQ(first[1], (Answer{STATUS_NOINTERFACE, false, 0, ""}));
    EXPECT_EQ(first[3], (Answer{STATUS_SUCCESS, false, 1, ""}));
    EXPECT_EQ(first[4].Status, STATUS_ACCESS_DENIED);
    EXPECT_TRUE(first[4].Untouched);
    EXPECT_NE(first[4].Trace.find("Request for interface 0xcb84 of the class 0x80000012: Access denied."),
              std::string::npos)
        << first[4].Trace;
    EXPECT_EQ(first[6], (Answer{STATUS_NOINTERFACE, true, 0, ""}));
    EXPECT_EQ(first[7], (Answer{STATUS_NOINTERFACE, true, 0, ""}));
    EXPECT_EQ(first[8].Status, STATUS_ACCESS_DENIED);
}

// Ids of one cache slot: the first two are the classes of a context, the
// third is in the module but not in that context.
template <ULONG N>
class TaggedProbe : public Probe {
public:
    using Probe::Probe;
    ULONG Tag() override { return N; }
};

constexpr ULONG NextInSlot(ULONG after)
{
    ULONG id = after + 1;
    while (ComponentClassCacheSlot(id) != ComponentClassCacheSlot(after)) {
        ++id;
    }
    return id;
}
constexpr ULONG kSlotFirst = 0x4000500;
constexpr ULONG kSlotSecond = NextInSlot(kSlotFirst);
constexpr ULONG kSlotOutside = NextInSlot(kSlotSecond);
// A neighbour of the first in another slot.
constexpr ULONG kOtherSlot = kSlotFirst + 1;
static_assert(ComponentClassCacheSlot(kOtherSlot) != ComponentClassCacheSlot(kSlotFirst));
const CLASS_TABLE_ENTRY kSlotTable[] = {
    {kSlotFirst, CreatePlain<TaggedProbe<1>>},
    {kSlotSecond, CreatePlain<TaggedProbe<2>>},
    {kSlotOutside, CreatePlain<TaggedProbe<3>>},
    {kOtherSlot, CreatePlain<TaggedProbe<4>>},
};

class ClassCacheTest : public ComponentManagerTest {
protected:
    std::span<const CLASS_TABLE_ENTRY> Table() const override { return kSlotTable; }

    ComponentContext *MakeContext(std::vector<ULONG> classes)
    {
        m_Configs.emplace_back().Module("sarnel-sensor", "", std::move(classes));
        ComponentContext *context = nullptr;
        EXPECT_EQ(m_Manager->InitializeComponents(m_Configs.back().Build(), &context), STATUS_SUCCESS);
        return context;
    }

    // The tag of the object made, or 0 when the class is not enabled.
    ULONG TagOf(ComponentContext *context, ULONG classId)
    {
        const Answer answer = Ask(m_Manager, nullptr, context, classId, kIidProbe);
        EXPECT_EQ(answer.Status == STATUS_NOINTERFACE, answer.Tag == 0) << "class 0x" << std::hex << classId;
        return answer.Tag;
    }

    std::deque<Configuration> m_Configs;
};

TEST_F(ClassCacheTest, IdsOfOneSlotEachGetTheirOwnClass)
{
    ComponentContext *context = MakeContext({kSlotFirst, kSlotSecond, kOtherSlot});
    ASSERT_NE(context, nullptr);
    // Each request takes the slot from the one before; the id outside the
    // context must not be answered by the entry sitting in its slot.
    const std::pair<ULONG, ULONG> steps[] = {
        {kSlotFirst, 1}, {kSlotFirst, 1},   {kSlotSecond, 2}, {kSlotFirst, 1}, {kSlotOutside, 0},
        {kSlotFirst, 1}, {kSlotOutside, 0}, {kSlotSecond, 2}, {kOtherSlot, 4}, {kSlotSecond, 2},
    };
    for (const auto &[classId, tag] : steps) {
        EXPECT_EQ(TagOf(context, classId), tag) << "class 0x" << std::hex << classId;
    }
    m_Manager->UninitializeComponents(context);
}

TEST_F(ClassCacheTest, NextContextKnowsOnlyItsOwnClasses)
{
    // The second context often takes the first one's block: what the first
    // found must not answer for it.
    ComponentContext *first = MakeContext({kSlotFirst, kOtherSlot});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(TagOf(first, kSlotFirst), 1u);
    EXPECT_EQ(TagOf(first, kOtherSlot), 4u);
    m_Manager->UninitializeComponents(first);

    ComponentContext *second = MakeContext({kSlotSecond});
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(TagOf(second, kSlotFirst), 0u);
    EXPECT_EQ(TagOf(second, kOtherSlot), 0u);
    EXPECT_EQ(TagOf(second, kSlotSecond), 2u);

    // A context beside it has its own cache.
    ComponentContext *third = MakeContext({kSlotFirst});
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(TagOf(third, kSlotFirst), 1u);
    EXPECT_EQ(TagOf(second, kSlotFirst), 0u);
    EXPECT_EQ(TagOf(third, kSlotSecond), 0u);
    m_Manager->UninitializeComponents(third);
    m_Manager->UninitializeComponents(second);
    EXPECT_EQ(Ecb()->UseCount, 1u);
}

TEST_F(ClassCacheTest, ConcurrentRequestsOfOneSlotGetTheirOwnClasses)
{
    ComponentContext *context = MakeContext({kSlotFirst, kSlotSecond, kOtherSlot});
    ASSERT_NE(context, nullptr);
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    const std::pair<ULONG, ULONG> cycle[] = {{kSlotFirst, 1}, {kSlotSecond, 2}, {kSlotOutside, 0}, {kOtherSlot, 4}};
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kRounds; ++i) {
                const auto &[classId, tag] = cycle[(i + t) % std::size(cycle)];
                RefHolder<IProbe> probe;
                const NTSTATUS status =
                    m_Manager->CreateInstance(nullptr, context, classId, kIidProbe, probe.put_void());
                ULONG made = 0;
                if (NT_SUCCESS(status)) {
                    made = probe->Tag();
                } else if (status != STATUS_NOINTERFACE) {
                    made = ~0u;
                }
                if (made != tag) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    m_Manager->UninitializeComponents(context);
}

TEST_F(ComponentManagerTest, CreateClassInstanceRefusesABadIndex)
{
    qv::testing::TraceCapture capture;
    void *view = nullptr;
    EXPECT_EQ(CreateClassInstance(kTestTable, nullptr, 4, IID_IObject, &view), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(capture.Contains("Invalid class index 4."));
    ASSERT_EQ(CreateClassInstance(kTestTable, nullptr, 0, IID_IObject, &view), STATUS_SUCCESS);
    static_cast<IObject *>(view)->Release();
}

NTSTATUS FakeActiveBus(ComponentContext *, ULONG interfaceId, void **object)
{
    *object = reinterpret_cast<void *>(static_cast<uintptr_t>(interfaceId));
    return STATUS_SUCCESS;
}

TEST(ComponentContextOpsTest, ActiveEventBusNeedsTheConfigurationManager)
{
    void *bus = &bus;
    EXPECT_EQ(ComponentContextOps.GetActiveEventBus(nullptr, 1002, &bus), STATUS_EVENT_BUS_NOT_ACTIVE);
    EXPECT_EQ(bus, nullptr);

    SetActiveEventBusRoutine(FakeActiveBus);
    EXPECT_EQ(ComponentContextOps.GetActiveEventBus(nullptr, 1002, &bus), STATUS_SUCCESS);
    EXPECT_EQ(bus, reinterpret_cast<void *>(uintptr_t{1002}));
    SetActiveEventBusRoutine(nullptr);
    EXPECT_EQ(ComponentContextOps.GetActiveEventBus(nullptr, 1002, &bus), STATUS_EVENT_BUS_NOT_ACTIVE);

    // The object notifications do nothing.
    ComponentContextOps.NotifyObjectCreated(nullptr, 0);
    ComponentContextOps.NotifyObjectDestroyed(nullptr, 0);
}

TEST(ProgramManagerTest, ProgramTableBacksTheSensorModule)
{
    ComponentModelInitHook();
    IComponentManager *manager = nullptr;
    ModuleHandle handle = nullptr;
    ASSERT_EQ(CreateComponentManager(&manager, &handle), STATUS_SUCCESS);
    auto *concrete = static_cast<ComponentManager *>(manager);
    ANSI_STRING name = Ansi("sarnel-sensor");
    const MODULE_RECORD *ecb = concrete->FindModule(&name);
    ASSERT_NE(ecb, nullptr);
    EXPECT_EQ(ecb->ClassCount, GetClassTable().size());

    // A catalogue class whose subsystem is not built yet is not in the table.
    ULONG unbuilt = 0;
    for (const CLASS_CATALOGUE_ENTRY &entry : ClassCatalogue) {
        const auto table = GetClassTable();
        if (std::none_of(table.begin(), table.end(),
                         [&](const CLASS_TABLE_ENTRY &row) { return row.ClassId == entry.ClassId; })) {
            unbuilt = static_cast<ULONG>(entry.ClassId);
            break;
        }
    }
    ASSERT_NE(unbuilt, 0u) << "every catalogue class is built";
    qv::testing::TraceCapture capture;
    Configuration config;
    config.Module("sarnel-sensor", "", {unbuilt});
    ComponentContext *context = nullptr;
    EXPECT_EQ(manager->InitializeComponents(config.Build(), &context), STATUS_NOINTERFACE);
    char expected[64];
    snprintf(expected, sizeof(expected), "class Id %u (Unavailable: 0x%x)", unbuilt & 0xFFFF, unbuilt);
    EXPECT_TRUE(capture.Contains(expected)) << capture.Text();

    EXPECT_EQ(manager->Release(), 0u);
    ComponentModelUninitHook();
}

} // namespace
