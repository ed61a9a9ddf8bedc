// The Kubernetes resource watcher actor over a recording extension manager:
// the tags that start, stop and restart the watcher, its launch (environment,
// limits, network mode and allow list), the receive checks, the IPv4 events
// derived from resource information and the metrics in its telemetry. As
// root, the API service name is resolved in a mount namespace of the test's
// own whose hosts file gives it two IPv4 and one IPv6 address.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bpf/events/testing/fake_tags_event.h"
#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/event.h"
#include "core/ibpf_loader.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"
#include "core/work_queue_components.h"
#include "health/telemetry.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/referenced.h"
#include "runtime/base/services.h"
#include "runtime/host/namespace_context.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/trace_capture.h"
#include "visibility/k8s/k8s_resource_watcher_actor.h"
#include "visibility/k8s/testing/pod_map_fakes.h"
#include "visibility/k8s/testing/watcher_fakes.h"

namespace {

using qv::testing::FakeExtensionManager;
using qv::testing::FieldEvent;
using qv::testing::LabelCollection;

FakeExtensionManager *g_Manager = nullptr;
qv::testing::PodMapFake *g_Maps = nullptr;

NTSTATUS CreateFakeManager(ComponentContext *, IObject **object)
{
    g_Manager->AddRef();
    *object = static_cast<ISarnelExtensionManager *>(g_Manager);
    return STATUS_SUCCESS;
}

NTSTATUS CreateFakeMaps(ComponentContext *, IObject **object)
{
    g_Maps->AddRef();
    *object = static_cast<IBpfMaps *>(g_Maps);
    return STATUS_SUCCESS;
}

class LockedBus : public qv::testing::ManifestBus {
public:
    using ManifestBus::ManifestBus;
    ~LockedBus()
    {
        for (IEvent *event : m_Events) {
            event->Release();
        }
    }
    void ThrowEvent(IEvent *event) override
    {
        std::lock_guard lock(m_Lock);
        m_Events.push_back(event);
    }
    void ThrowEventNow(IEvent *event) override { ThrowEvent(event); }
    ULONG GetTelemetryGeneration() override { return m_Generation; }
    void SetGeneration(ULONG generation) { m_Generation = generation; }
    std::vector<IEvent *> Events()
    {
        std::lock_guard lock(m_Lock);
        return m_Events;
    }

private:
    std::mutex m_Lock;
    std::vector<IEvent *> m_Events;
    ULONG m_Generation = 0;
};

LockedBus *g_Bus = nullptr;

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    g_Bus->AddRef();
    *object = static_cast<IEventBus *>(g_Bus);
    return STATUS_SUCCESS;
}

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver sink 0x3F9
    field 4787 K8SResourceUid type 0x2006 wire 2
    field 7389 K8SResourceIpv4Address type 3 wire 0
    event 0x308010BB LocalK8SResourceIpv4Address { K8SResourceIpv4Address K8SResourceUid }
    route LocalK8SResourceIpv4Address { node never { no { now sink } } }
)";

template <typename Predicate>
bool WaitFor(Predicate done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool Has(const std::vector<std::string> &list, const std::string &entry)
{
    return std::find(list.begin(), list.end(), entry) != list.end();
}

bool HasPrefix(const std::vector<std::string> &list, const std::string &prefix)
{
    for (const std::string &entry : list) {
        if (entry.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// A string element; the test keeps the string alive.
struct Text {
    explicit Text(const char16_t *text)
    {
        UNICODE_STRING source{};
        source.Buffer = const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(text));
        source.Length = static_cast<USHORT>(std::char_traits<char16_t>::length(text) * 2);
        source.MaximumLength = source.Length;
        (void)ReferencedUnicodeString::CreateVariant(&source, 0, 0, &String);
        Plain = *ReferencedUnicodeString::GetString(String);
    }
    ~Text() { ReferencedUnicodeString::Release(String); }
    CC_ELEMENT Element() const { return CcMakePointerElement(CcElementUnicodeString, String); }
    ReferencedUnicodeString *String = nullptr;
    UNICODE_STRING Plain{};
};

} // namespace

constexpr CLASS_TABLE_ENTRY kWatcherClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
    {CLID_SarnelExtensionManager, CreateFakeManager},
    {CLID_BpfLoader, CreateFakeMaps},
    {CLID_K8sResourceWatcherActor, CreateK8sResourceWatcherActor},
};
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kWatcherClasses; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_PreviousTelemetry = QvInstallTelemetryServices(GetTelemetryServices());
        m_Bus.SetGeneration(qv::testing::MakeBusTelemetry(&m_BusTelemetry));
        g_Manager = &m_Manager;
        g_Maps = &m_Maps;
        g_Bus = &m_Bus;
        m_Bus.SetContext(m_Program.Context());
        SetActiveEventBusRoutine(&ActiveBus);
        SetHostJoinedForTest(true, open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
        setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1", 1);
        setenv("KUBERNETES_SERVICE_PORT", "6443", 1);
        setenv("POD_NODE_NAME", "node-a", 1);
        unsetenv("SARNEL_CLUSTER_NAME");
        m_Settings.SetText(u"K8SCLUSTRID", "2f6c1d10-4c8a-4d1e-9a55-0f8e5e1c1a21");
        IObject *object = nullptr;
        ASSERT_EQ(CreateK8sResourceWatcherActor(m_Program.Context(), &object), STATUS_SUCCESS);
        m_Actor = dynamic_cast<K8sResourceWatcherActor *>(object);
        ASSERT_NE(m_Actor, nullptr);
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            (void)m_Actor->Stop();
            m_Actor->Release();
        }
        SetActiveEventBusRoutine(nullptr);
        SetHostJoinedForTest(false, -1);
        g_Bus = nullptr;
        if (m_BusTelemetry != nullptr) {
            m_BusTelemetry->Deactivate();
            m_BusTelemetry->Release();
        }
        QvInstallTelemetryServices(m_PreviousTelemetry);
    }
    void Tags(std::vector<ULONG64> tags)
    {
        qv::testing::FakeTagCollection collection(std::move(tags));
        qv::testing::FakeTagsEvent event(0x30800208, &collection);
        m_Actor->HandleEvent(nullptr, &event, 0);
    }
    std::vector<IEvent *> Thrown(ULONG type)
    {
        std::vector<IEvent *> out;
        for (IEvent *event : m_Bus.Events()) {
            if ((event->GetEventId() & 0xFFFF) == type) {
                out.push_back(event);
            }
        }
        return out;
    }

    // Watcher events outlive the bus and the manager, which release them.
    FieldEvent *Make(ULONG eventId) { return &m_Owned.emplace_back(eventId); }
    std::deque<FieldEvent> m_Owned;
    qv::testing::FakeSettingsReader m_Settings;
    qv::testing::InstalledService<ISettingsReader> m_InstalledSettings{QvInstallSettingsReader, &m_Settings};
    qv::testing::CompiledConfiguration m_Config{kSource};
    LockedBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    qv::testing::ProgramContext m_Program{
        {CLID_PopulateEvent, CLID_WorkQueuePassive, CLID_SarnelExtensionManager, CLID_BpfLoader}};
    FakeExtensionManager m_Manager;
    qv::testing::PodMapFake m_Maps;
    K8sResourceWatcherActor *m_Actor = nullptr;
    ITelemetryServices *m_PreviousTelemetry = nullptr;
    ITelemetryController *m_BusTelemetry = nullptr;
};

TEST_F(WatcherTest, NothingRunsWithoutTheHostJoin)
{
    SetHostJoinedForTest(false, -1);
    ASSERT_EQ(m_Actor->Start(), STATUS_SUCCESS);
    Tags({K8S_WATCHER_ENABLE_TAG});
    EXPECT_TRUE(m_Manager.Launches().empty());
}

TEST_F(WatcherTest, TagBeforeStartThenOneRestartPerFlowChange)
{
    Tags({K8S_WATCHER_ENABLE_TAG, K8S_FLOW_TAG});
    EXPECT_TRUE(m_Manager.Launches().empty()); // not started yet
    ASSERT_EQ(m_Actor->Start(), STATUS_SUCCESS);
    ASSERT_EQ(m_Manager.Launches().size(), 1u);
    EXPECT_TRUE(Has(m_Manager.Launches()[0].Environment, "FLOW_ENABLED=true"));

    Tags({K8S_WATCHER_ENABLE_TAG, K8S_FLOW_TAG}); // no change
    EXPECT_EQ(m_Manager.Stops(), 0);
    Tags({K8S_WATCHER_ENABLE_TAG}); // flow off: one stop, one start
    EXPECT_EQ(m_Manager.Stops(), 1);
    EXPECT_EQ(m_Manager.Starts(), 2);
    ASSERT_EQ(m_Manager.Launches().size(), 2u);
    EXPECT_TRUE(Has(m_Manager.Launches()[1].Environment, "FLOW_ENABLED=false"));

    Tags({}); // watcher off
    EXPECT_EQ(m_Manager.Stops(), 2);
    EXPECT_EQ(m_Manager.Starts(), 2);
    ASSERT_EQ(m_Actor->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(m_Manager.Stops(), 2); // not enabled: nothing to stop
}

TEST_F(WatcherTest, LaunchConfigurationAndEnvironment)
{
    ASSERT_EQ(m_Actor->Start(), STATUS_SUCCESS);
    Tags({K8S_WATCHER_ENABLE_TAG});
    ASSERT_EQ(m_Manager.Launches().size(), 1u);
    const auto launch = m_Manager.Launches()[0];
    EXPECT_EQ(launch.PolicyComponentId, 10003);
    EXPECT_EQ(launch.MemoryMax, 209715200u);
    EXPECT_EQ(launch.MemoryMin, 52428800u);
    EXPECT_GE(launch.CpuPercent, 40u);
    EXPECT_LE(launch.CpuPercent, 100u);
    EXPECT_EQ(launch.AllowedTypes, (std::vector<LONG>{4155, 4156, 4280, 4281, 4289, 4164, 4313}));
    EXPECT_EQ(launch.Argv, (std::vector<std::string>{QvInstallPath("sarnel-kubewatch")}));
    EXPECT_TRUE(Has(launch.ReadOnlyPaths, "/var/run/secrets/kubernetes.io/serviceaccount"));
    EXPECT_TRUE(launch.MountNamespace);
    EXPECT_EQ(launch.Environment,
              (std::vector<std::string>{"POD_NODE_NAME=node-a", "POD_CLUSTER_ID=2f6c1d10-4c8a-4d1e-9a55-0f8e5e1c1a21",
                                        "KUBERNETES_SERVICE_HOST=127.0.0.1", "KUBERNETES_SERVICE_PORT=6443",
                                        "FLOW_ENABLED=false", "RESOURCE_LIST_INTERVAL=15m"}));
    EXPECT_EQ(launch.NetworkMode, EXTENSION_NETWORK_ALLOWLIST);
    EXPECT_EQ(launch.Ipv4, (std::vector<std::string>{"127.0.0.1"}));
    EXPECT_EQ(m_Actor->StatForTest("unrestricted_network_access"), 0);
    EXPECT_EQ(m_Actor->StatForTest("current_map_entry_count"), 0);
}

// Without the port no allow list can be built: the watcher still starts,
// with no network at all rather than an unrestricted one.
TEST_F(WatcherTest, MissingPortIsolatesTheWatcherAndMissingClusterIdIsLeftOut)
{
    unsetenv("KUBERNETES_SERVICE_PORT");
    m_Settings.Remove(u"K8SCLUSTRID");
    qv::testing::TraceCapture trace;
    ASSERT_EQ(m_Actor->Start(), STATUS_SUCCESS);
    Tags({K8S_WATCHER_ENABLE_TAG});
    ASSERT_EQ(m_Manager.Launches().size(), 1u);
    const auto launch = m_Manager.Launches()[0];
    EXPECT_EQ(launch.NetworkMode, EXTENSION_NETWORK_ISOLATED);
    EXPECT_TRUE(launch.Ipv4.empty());
    EXPECT_FALSE(HasPrefix(launch.Environment, "POD_CLUSTER_ID="));
    EXPECT_FALSE(HasPrefix(launch.Environment, "KUBERNETES_SERVICE_PORT="));
    EXPECT_TRUE(Has(launch.Environment, "KUBERNETES_SERVICE_HOST=127.0.0.1"));
    EXPECT_EQ(m_Actor->StatForTest("unrestricted_network_access"), 0);
    EXPECT_TRUE(trace.Contains("Missing required KUBERNETES_SERVICE_HOST/PORT env variables")) << trace.Text();
    EXPECT_TRUE(trace.Contains("Failed to read K8s cluster ID from simplestore")) << trace.Text();
}

TEST_F(WatcherTest, ReceivedEventsAreCheckedAndThrown)
{
    ASSERT_EQ(m_Actor->Start(), STATUS_SUCCESS);
    Tags({K8S_WATCHER_ENABLE_TAG});
    Text pod(u"3f1b");
    Text empty(u"");
    Text uid(u"uid-7");
    const ULONG ours = 10003;
    const ULONG other = 10001;
    FieldEvent &status = *Make(0x30800E6D);
    status.Set(1826, &ours);
    FieldEvent &podEvent = *Make(0x3080103B);
    podEvent.Set(2398, &pod.Plain);
    FieldEvent &noPod = *Make(0x3080103C);
    noPod.Set(2398, &empty.Plain);
    FieldEvent &resource = *Make(0x308010B9);
    resource.Set(4787, &uid.Plain);
    FieldEvent &noUid = *Make(0x308010C1);
    FieldEvent &foreign = *Make(0x30800E6D);
    foreign.Set(1826, &other);
    FieldEvent &late = *Make(0x3080103B);
    late.Set(2398, &pod.Plain);
    qv::testing::TraceCapture trace;
    for (IEvent *event :
         std::initializer_list<IEvent *>{&status, &podEvent, &noPod, &resource, &noUid, &foreign, &late}) {
        m_Manager.Queue(event);
    }
    // The status of another component ends the loop: the last event stays.
    ASSERT_TRUE(WaitFor([&] { return m_Manager.Delivered() == 6; }));
    ASSERT_TRUE(WaitFor([&] { return Thrown(3693).size() == 1 && Thrown(4281).size() == 1; }));
    EXPECT_EQ(Thrown(4155).size(), 1u);
    EXPECT_TRUE(Thrown(4156).empty());
    EXPECT_TRUE(Thrown(4289).empty());
    EXPECT_TRUE(trace.Contains("Dropping Pod event (type 4156) with empty PodId")) << trace.Text();
    EXPECT_TRUE(trace.Contains("Dropping Resource event (type 4289) with empty K8SResourceUid")) << trace.Text();
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the ended loop takes nothing more
    EXPECT_EQ(m_Manager.Delivered(), 6u);
    EXPECT_EQ(m_Actor->Stop(), STATUS_SUCCESS);
}

TEST_F(WatcherTest, ResourceInfoGivesIpv4EventsAndMetricsFoldIntoStats)
{
    ASSERT_EQ(m_Actor->Start(), STATUS_SUCCESS);
    Tags({K8S_WATCHER_ENABLE_TAG});
    Text uid(u"uid-9");
    Text ipv4(u"IPv4");
    Text ipv6(u"IPv6");
    Text good(u"10.0.0.5");
    Text v6(u"fd00::5");
    Text bad(u"not-an-address");
    LabelCollection first(K8S_KEY_VALUE_FORMAT);
    first.Add(0, ipv4.Element())->Add(1, good.Element());
    LabelCollection second(K8S_KEY_VALUE_FORMAT);
    second.Add(0, ipv6.Element())->Add(1, v6.Element());
    LabelCollection third(K8S_KEY_VALUE_FORMAT);
    third.Add(0, ipv4.Element())->Add(1, bad.Element());
    LabelCollection entries(1001);
    for (LabelCollection *pair : {&first, &second, &third}) {
        entries.Add(0, CcMakePointerElement(CcElementCollection, static_cast<IContextCollection *>(pair)));
    }
    IContextCollection *entriesField = &entries;
    FieldEvent &info = *Make(0x308010B8);
    info.Set(4787, &uid.Plain)->Set(7388, &entriesField);

    Text counter(u"watch_events");
    auto metric = [&](bool accum, ULONG64 value) {
        auto *one = new LabelCollection(1002);
        one->Add(0, counter.Element())->Add(1, CcMakeElement(CcElementUInt8, accum ? 1 : 0));
        one->Add(2, CcMakeElement(CcElementUInt64, value));
        return one;
    };
    std::unique_ptr<LabelCollection> m1(metric(true, 3)), m2(metric(true, 3)), m3(metric(false, 3));
    LabelCollection twice(1003);
    twice.Add(0, CcMakePointerElement(CcElementCollection, static_cast<IContextCollection *>(m1.get())));
    twice.Add(0, CcMakePointerElement(CcElementCollection, static_cast<IContextCollection *>(m2.get())));
    LabelCollection once(1003);
    once.Add(0, CcMakePointerElement(CcElementCollection, static_cast<IContextCollection *>(m3.get())));
    IContextCollection *twiceField = &twice;
    IContextCollection *onceField = &once;
    FieldEvent &metricsTwice = *Make(0x308010D9);
    metricsTwice.Set(7425, &twiceField);
    FieldEvent &metricsOnce = *Make(0x308010D9);
    metricsOnce.Set(7425, &onceField);

    qv::testing::TraceCapture trace;
    m_Manager.Queue(&info);
    m_Manager.Queue(&metricsTwice);
    ASSERT_TRUE(WaitFor([&] { return m_Manager.Delivered() == 2 && m_Actor->StatForTest("watch_events") == 6; }));
    const auto derived = Thrown(0x10BB);
    ASSERT_EQ(derived.size(), 1u);
    EXPECT_EQ(*static_cast<const ULONG *>(derived[0]->GetFieldData(7389)), 10u * 16777216u + 5u);
    EXPECT_EQ(Thrown(4280).size(), 1u); // the resource event itself, after the derived one
    EXPECT_TRUE(trace.Contains("failed convert IP addr: not-an-address")) << trace.Text();
    EXPECT_TRUE(Thrown(4313).empty()); // metrics are never thrown
    m_Manager.Queue(&metricsOnce);
    ASSERT_TRUE(WaitFor([&] { return m_Actor->StatForTest("watch_events") == 3; }));
    EXPECT_EQ(m_Actor->Stop(), STATUS_SUCCESS);
}

// The API service name through the resolution thread, in a mount namespace
// whose hosts file the test wrote.
TEST_F(WatcherTest, ServiceNameResolvesInTheSensorMountNamespace)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace of the test's own";
    }
    char directory[] = "/tmp/qvk8shosts.XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string hosts = std::string(directory) + "/hosts";
    std::ofstream(hosts) << "10.0.0.1 k8s-api.test\n10.0.0.2 k8s-api.test\nfd00::1 k8s-api.test\n";
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        char ok = 0;
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0) {
            ok = 1;
        }
        (void)!write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    const int fd = open(("/proc/" + std::to_string(holder) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (ok == 1 && fd >= 0) {
        SetHostJoinedForTest(true, fd);
        setenv("KUBERNETES_SERVICE_HOST", "k8s-api.test", 1);
        ASSERT_EQ(m_Actor->Start(), STATUS_SUCCESS);
        Tags({K8S_WATCHER_ENABLE_TAG});
        ASSERT_EQ(m_Manager.Launches().size(), 1u);
        const auto launch = m_Manager.Launches()[0];
        EXPECT_EQ(launch.NetworkMode, EXTENSION_NETWORK_ALLOWLIST);
        std::vector<std::string> ipv4 = launch.Ipv4;
        std::sort(ipv4.begin(), ipv4.end());
        EXPECT_EQ(ipv4, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
        EXPECT_EQ(launch.Ipv6, (std::vector<std::string>{"fd00::1"}));
        // The host entry names the first address, which the allow list admits.
        bool rewritten = false;
        for (const std::string &entry : launch.Environment) {
            rewritten = rewritten || entry == "KUBERNETES_SERVICE_HOST=fd00::1" ||
                        entry == "KUBERNETES_SERVICE_HOST=10.0.0.1" || entry == "KUBERNETES_SERVICE_HOST=10.0.0.2";
        }
        EXPECT_TRUE(rewritten);
        // The sensor's other threads stay where they were.
        std::ifstream own("/etc/hosts");
        std::string line;
        std::getline(own, line);
        EXPECT_EQ(line.find("k8s-api.test"), std::string::npos);
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    unlink(hosts.c_str());
    rmdir(directory);
    if (ok != 1 || fd < 0) {
        GTEST_SKIP() << "cannot make a mount namespace with its own hosts file";
    }
}

} // namespace
