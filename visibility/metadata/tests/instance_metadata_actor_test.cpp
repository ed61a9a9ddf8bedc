// The instance metadata actor against the stand-in metadata service on the
// clouds' link-local address. The test process moves into a network
// namespace of its own before any test runs (as root), puts the address on
// a link there and runs the service and the actor in it; without root or
// the links every networked case skips with the reason.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/net/tcp_socket.h"
#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/hardware_property.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"
#include "core/work_queue_components.h"
#include "runtime/base/services.h"
#include "runtime/formats/json_tokenizer.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/trace_capture.h"
#include "visibility/host/hw_feature_manager.h"
#include "visibility/metadata/instance_metadata_actor.h"
#include "visibility/metadata/testing/fake_metadata_service.h"

namespace {

using qv::testing::FakeMetadataService;

constexpr const char *kAddress = "169.254.169.254";
std::string g_NetworkSkip = "not set up";

// Runs before the first test, while the process has one thread.
class LinkLocalNamespace : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (geteuid() != 0) {
            g_NetworkSkip = "needs root for a network namespace";
            return;
        }
        if (unshare(CLONE_NEWNET) != 0) {
            g_NetworkSkip = "unshare(CLONE_NEWNET) failed";
            return;
        }
        if (system("ip link set lo up 2>/dev/null") != 0) {
            g_NetworkSkip = "needs ip (iproute2) to set up the namespace's links";
            return;
        }
        // A dummy link where the kernel has them, else one end of a veth pair.
        const bool link = system("ip link add qvmd0 type dummy 2>/dev/null && ip link set qvmd0 up") == 0 ||
                          system("ip link add qvmd0 type veth peer name qvmd1 2>/dev/null && ip link set qvmd0 up && "
                                 "ip link set qvmd1 up") == 0;
        if (!link || system("ip addr add 169.254.169.254/32 dev qvmd0") != 0) {
            g_NetworkSkip = "cannot put the link-local address on a dummy or veth link";
            return;
        }
        g_NetworkSkip.clear();
    }
};
const auto *g_Environment = ::testing::AddGlobalTestEnvironment(new LinkLocalNamespace);

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x400043E class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver metadata 0x400043E
    field 1172 InstanceMetadataProvider type 3 wire 0
    field 1173 InstanceMetadataSourceUrl type 0x2006 wire 2
    field 1174 InstanceMetadataDocument type 0x2006 wire 2
    field 1190 InstanceMetadataSignature type 0x2006 wire 2
    field 1626 TotalPhysicalMemory type 1 wire 0
    field 1794 BillingType type 3 wire 0
    field 1795 BillingTypeValue type 3 wire 0
    field 1835 ProcessorCount type 3 wire 0
    field 6008 InstanceTags type 0x2006 wire 2
    field 6468 InstanceNetworkInterfaces type 0x2006 wire 2
    field 6469 InstanceNetworkInterfacesSourceUrl type 0x2006 wire 2
    field 6529 CollectNetworkInterfaces type 12 wire 0
    event 0x30800E98 InstanceMetadataRequest { CollectNetworkInterfaces optional }
    event 0x30800E62 InstanceMetadata {
        InstanceMetadataProvider InstanceMetadataSourceUrl InstanceMetadataDocument InstanceMetadataSignature optional
        InstanceTags optional InstanceNetworkInterfacesSourceUrl optional InstanceNetworkInterfaces optional
    }
    event 0x3080059A InvalidInstanceMetadata { }
    event 0x3080053E BillingUpdated { BillingType BillingTypeValue optional }
    event 0x3080055F BillingMetrics { ProcessorCount TotalPhysicalMemory }
    event 0x33000139 AgentConnect { }
    route InstanceMetadataRequest { node never { no { now metadata } } }
)";

// The bus's stop state, set by the test.
class StopState final : public qv::testing::TestObject<IEventBusStopState> {
public:
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    void GetStopEvent(QV_EVENT **event) override { *event = nullptr; }
    BOOLEAN IsStopSignalled() override { return Stopping.load() ? TRUE : FALSE; }
    std::atomic<bool> Stopping{false};
};

// A bus that keeps what the worker threads throw.
class LockedBus : public qv::testing::ManifestBus {
public:
    using ManifestBus::ManifestBus;
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IEventBusStopState) {
            Stop.AddRef();
            *object = static_cast<IEventBusStopState *>(&Stop);
            return STATUS_SUCCESS;
        }
        return ManifestBus::QueryInterface(interfaceId, object);
    }
    StopState Stop;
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
    std::vector<IEvent *> Of(ULONG eventId)
    {
        std::lock_guard lock(m_Lock);
        std::vector<IEvent *> out;
        for (IEvent *event : m_Events) {
            if (event->GetEventId() == eventId) {
                out.push_back(event);
            }
        }
        return out;
    }

private:
    std::mutex m_Lock;
    std::vector<IEvent *> m_Events;
};

LockedBus *g_Bus = nullptr;

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    g_Bus->AddRef();
    *object = static_cast<IEventBus *>(g_Bus);
    return STATUS_SUCCESS;
}

std::string Narrow(const void *field)
{
    const auto *text = static_cast<const UNICODE_STRING *>(field);
    std::string out;
    for (USHORT i = 0; text != nullptr && i < text->Length / 2; ++i) {
        out.push_back(static_cast<char>(text->Buffer[i]));
    }
    return out;
}

// The members of a JSON object in order, or why it does not parse.
struct JsonKeys {
    std::vector<std::string> Keys;
    std::vector<std::string> Values;
    int Depth = 0;
    static void Collect(void *context, ULONG type, const char *key, ULONG keyLength, const char *value,
                        ULONG valueLength, ULONG64)
    {
        auto *self = static_cast<JsonKeys *>(context);
        if (type == JSON_TOKEN_OBJECT_START || type == JSON_TOKEN_ARRAY_START) {
            ++self->Depth;
        } else if (type == JSON_TOKEN_OBJECT_END || type == JSON_TOKEN_ARRAY_END) {
            --self->Depth;
        } else if (type == JSON_TOKEN_STRING && self->Depth == 1) {
            self->Keys.emplace_back(key, keyLength);
            self->Values.emplace_back(value, valueLength);
        }
    }
};

bool ParsesAsJson(const std::string &text, JsonKeys *keys)
{
    for (unsigned char c : text) {
        if (c < 0x20) {
            return false;
        }
    }
    return JsonParse(text.data(), static_cast<ULONG>(text.size()), &JsonKeys::Collect, keys) == STATUS_SUCCESS;
}

} // namespace

constexpr CLASS_TABLE_ENTRY kMetadataTestClasses[] = {
    {CLID_HwFeatureManager, CreateHwFeatureManagerInstance},
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_TcpSocket, CreateInitialized<TcpSocket>},
    {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
    {CLID_CloudInstanceMetadataActor, CreateCloudInstanceMetadataActor},
};
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kMetadataTestClasses; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

const std::string kAwsDocument = R"({"instanceId":"i-0abc","region":"eu-west-1"})";
const std::string kMac = "0a:1b:2c:3d:4e:5f";

class MetadataActorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        IHardwareProperty *hardware = nullptr;
        ASSERT_EQ(CreateHwFeatureManager(&hardware), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        g_Bus = &m_Bus;
        SetActiveEventBusRoutine(&ActiveBus);
        IObject *object = nullptr;
        ASSERT_EQ(CreateCloudInstanceMetadataActor(m_Program.Context(), &object), STATUS_SUCCESS);
        m_Actor = dynamic_cast<CloudInstanceMetadataActor *>(object);
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
        m_Service.Stop();
        for (IEvent *event : m_Requests) {
            event->Release();
        }
        SetActiveEventBusRoutine(nullptr);
        g_Bus = nullptr;
        DestroyHwFeatureManager();
        InstallMetadataEndpointsForTest(nullptr);
    }
    // The stand-in on the link-local address; false skips.
    bool Network()
    {
        if (!g_NetworkSkip.empty()) {
            return false;
        }
        if (!m_Service.Start(kAddress, 80)) {
            g_NetworkSkip = m_Service.Error();
            return false;
        }
        InstallMetadataEndpointsForTest(&m_Endpoints);
        return true;
    }
    IEvent *Event(ULONG eventId, const UCHAR *interfaces)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        const NTSTATUS status = eventId == EVENT_INSTANCE_METADATA_REQUEST
                                    ? populate->FastPopulate(eventId, &m_Bus, &event,
                                                             ULONG{FIELD_COLLECT_NETWORK_INTERFACES}, interfaces,
                                                             ULONG{0})
                                    : populate->FastPopulate(eventId, &m_Bus, &event, ULONG{0});
        EXPECT_EQ(status, STATUS_SUCCESS);
        populate->Release();
        m_Requests.push_back(event);
        return event;
    }
    // One collection request, waited for.
    bool Collect(bool interfaces = false)
    {
        const UCHAR flag = interfaces ? 1 : 0;
        const ULONG before = m_Actor->CollectionsDone();
        m_Actor->HandleEvent(nullptr, Event(EVENT_INSTANCE_METADATA_REQUEST, interfaces ? &flag : nullptr), 0);
        return WaitFor([&] { return m_Actor->CollectionsDone() > before; });
    }
    template <typename Predicate>
    static bool WaitFor(Predicate done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    void SetFlags(ULONG flags) { m_Settings.Set(u"IMQF", {UCHAR(flags), 0, 0, 0}); }
    void AddAws(bool token)
    {
        if (token) {
            m_Service.Add({"PUT", "/latest/api/token", 200, "AQAEAtoken==", 0, false});
        }
        m_Service.Add({"GET", "/latest/dynamic/instance-identity/document", 200, kAwsDocument, 0, token});
        m_Service.Add({"GET", "/latest/dynamic/instance-identity/pkcs7", 200, "MIAGCSqGSIb3", 0, token});
    }
    void AddGoogle(const std::string &id = "4520031799277581759", int zoneStatus = 200)
    {
        const char *paths[][2] = {{"machine-type", "projects/1/machineTypes/e2"},
                                  {"id", nullptr},
                                  {"hostname", "vm.c.project.internal"},
                                  {"name", "vm"},
                                  {"zone", "projects/1/zones/europe-west1-b"}};
        for (const auto &path : paths) {
            const std::string name = path[0];
            m_Service.Add({"GET", "/computeMetadata/v1/instance/" + name, name == "zone" ? zoneStatus : 200,
                           path[1] != nullptr ? path[1] : id, 0, false});
        }
        m_Service.Add({"GET", "/computeMetadata/v1/project/numeric-project-id", 200, "1234", 0, false});
        m_Service.Add({"GET", "/computeMetadata/v1/project/project-id", 200, "project", 0, false});
    }
    std::vector<std::string> PathsAsked()
    {
        std::vector<std::string> paths;
        for (const std::string &line : m_Service.RequestLines()) {
            const size_t first = line.find(' ');
            paths.push_back(line.substr(first + 1, line.rfind(' ') - first - 1));
        }
        return paths;
    }
    bool Asked(const std::string &prefix)
    {
        for (const std::string &path : PathsAsked()) {
            if (path.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    qv::testing::FakeSettingsReader m_Settings;
    qv::testing::InstalledService<ISettingsReader> m_InstalledSettings{QvInstallSettingsReader, &m_Settings};
    qv::testing::CompiledConfiguration m_Config{kSource};
    LockedBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    qv::testing::ProgramContext m_Program{
        {CLID_HwFeatureManager, CLID_PopulateEvent, CLID_TcpSocket, CLID_WorkQueuePassive}};
    FakeMetadataService m_Service;
    METADATA_ENDPOINTS m_Endpoints{kAddress, kAddress, 80};
    CloudInstanceMetadataActor *m_Actor = nullptr;
    std::vector<IEvent *> m_Requests;
};

#define NEED_NETWORK()                                                                                                 \
    if (!Network()) {                                                                                                  \
        GTEST_SKIP() << g_NetworkSkip;                                                                                 \
    }

// Which provider answers, by the query flags and what the service offers.
TEST_F(MetadataActorTest, ProbeOrderFlagsAndTokenFallback)
{
    NEED_NETWORK();
    struct Case {
        const char *Name;
        ULONG Flags;
        bool AwsToken;
        bool Aws;
        bool Azure;
        ULONG Provider;
        const char *FirstPath;
    } cases[] = {
        {"AWS with its token", 0, true, true, true, METADATA_PROVIDER_AWS_TOKEN, "/latest/api/token"},
        {"AWS without token support falls to row 2", 0, false, true, true, METADATA_PROVIDER_AWS, "/latest/api/token"},
        {"IMQF 0x1 starts with Azure", 0x1, true, true, true, METADATA_PROVIDER_AZURE, "/metadata/instance"},
        {"IMQF 0x3 reaches Google Cloud", 0x3, true, true, true, METADATA_PROVIDER_GOOGLE, "/computeMetadata/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        m_Service.Clear();
        const size_t before = m_Bus.Of(EVENT_INSTANCE_METADATA).size();
        m_Actor->Release();
        IObject *object = nullptr;
        ASSERT_EQ(CreateCloudInstanceMetadataActor(m_Program.Context(), &object), STATUS_SUCCESS);
        m_Actor = dynamic_cast<CloudInstanceMetadataActor *>(object);
        SetFlags(c.Flags);
        if (c.Aws) {
            AddAws(c.AwsToken);
        }
        m_Service.Add(
            {"GET", "/metadata/instance?api-version=2019-08-15", 200, R"({"compute":{},"vmId":"v-1"})", 0, false});
        m_Service.Add(
            {"GET", "/metadata/attested/document?api-version=2019-08-15", 200, R"({"signature":"s"})", 0, false});
        m_Service.Add({"GET", "/latest/meta-data/tags/instance", 404, "none", 0, false});
        AddGoogle();
        ASSERT_TRUE(Collect());
        auto events = m_Bus.Of(EVENT_INSTANCE_METADATA);
        ASSERT_EQ(events.size(), before + 1);
        events.erase(events.begin(), events.begin() + static_cast<long>(before));
        EXPECT_EQ(*static_cast<const ULONG *>(events[0]->GetFieldData(FIELD_INSTANCE_METADATA_PROVIDER)), c.Provider);
        ASSERT_NE(m_Actor->CachedProvider(), nullptr);
        EXPECT_EQ(m_Actor->CachedProvider()->ProviderId, c.Provider);
        EXPECT_EQ(PathsAsked().front().rfind(c.FirstPath, 0), 0u) << PathsAsked().front();
        const bool signed_ = c.Provider != METADATA_PROVIDER_GOOGLE;
        EXPECT_EQ(events[0]->GetFieldData(FIELD_INSTANCE_METADATA_SIGNATURE) != nullptr, signed_);
        if (c.Provider == METADATA_PROVIDER_AWS || c.Provider == METADATA_PROVIDER_AWS_TOKEN) {
            EXPECT_EQ(Narrow(events[0]->GetFieldData(FIELD_INSTANCE_METADATA_DOCUMENT)), kAwsDocument);
            EXPECT_EQ(Narrow(events[0]->GetFieldData(FIELD_INSTANCE_METADATA_SOURCE_URL)),
                      "http://169.254.169.254/latest/dynamic/instance-identity/document");
        }
        if (c.Flags & 0x1) {
            EXPECT_FALSE(Asked("/latest/"));
        }
    }
}

TEST_F(MetadataActorTest, TokenRowSendsTheTokenHeaderOnEveryRequestAndLaterCollectionsAskOnlyItsProvider)
{
    NEED_NETWORK();
    AddAws(true);
    m_Service.Add({"GET", "/latest/meta-data/tags/instance", 404, "none", 0, true});
    ASSERT_TRUE(Collect());
    ASSERT_EQ(m_Bus.Of(EVENT_INSTANCE_METADATA).size(), 1u);
    const auto log = m_Service.Log();
    size_t puts = 0;
    size_t tokens = 0;
    size_t ttl = 0;
    for (const std::string &line : log) {
        puts += line.rfind("PUT /latest/api/token HTTP/1.1", 0) == 0 ? 1 : 0;
        tokens += line == "X-aws-ec2-metadata-token: AQAEAtoken==" ? 1 : 0;
        ttl += line == "X-aws-ec2-metadata-token-ttl-seconds: 5400" ? 1 : 0;
    }
    EXPECT_EQ(puts, 3u); // document, signature, tag listing: a token each
    EXPECT_EQ(tokens, 3u);
    EXPECT_EQ(ttl, 3u);

    m_Service.Clear();
    m_Service.Add({"GET", "/metadata/instance?api-version=2019-08-15", 200, R"({"vmId":"v-1"})", 0, false});
    ASSERT_TRUE(Collect());
    EXPECT_FALSE(Asked("/metadata/")); // the cached row only, which now fails
    EXPECT_EQ(m_Bus.Of(EVENT_INSTANCE_METADATA).size(), 1u);
}

TEST_F(MetadataActorTest, InvalidDocumentsStopTheProbe)
{
    NEED_NETWORK();
    struct Case {
        const char *Name;
        ULONG Flags;
        std::string AwsDocument;
        std::string GoogleId;
        const char *NotAsked;
    } cases[] = {
        {"AWS document without instanceId", 0, R"({"region":"eu-west-1","accountId":"1"})", "1", "/metadata/"},
        {"Google Cloud id of non-digits", 0x3, kAwsDocument, "12ab", "/opc/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        m_Service.Clear();
        SetFlags(c.Flags);
        m_Service.Add({"GET", "/latest/dynamic/instance-identity/document", 200, c.AwsDocument, 0, false});
        m_Service.Add({"GET", "/metadata/instance?api-version=2019-08-15", 200, R"({"vmId":"v-1"})", 0, false});
        AddGoogle(c.GoogleId);
        m_Service.Add({"GET", "/opc/v2/instance/shape", 200, "VM.Standard", 0, false});
        const size_t before = m_Bus.Of(EVENT_INVALID_INSTANCE_METADATA).size();
        ASSERT_TRUE(Collect());
        EXPECT_EQ(m_Bus.Of(EVENT_INVALID_INSTANCE_METADATA).size(), before + 1);
        EXPECT_TRUE(m_Bus.Of(EVENT_INSTANCE_METADATA).empty());
        EXPECT_FALSE(Asked(c.NotAsked));
        EXPECT_FALSE(Asked("/computeMetadata/v1/instance/hostname") && c.Flags == 0);
        EXPECT_EQ(m_Actor->CachedProvider(), nullptr);
    }
}

TEST_F(MetadataActorTest, GoogleObjectWithoutTheFailedZoneAndEscapedValues)
{
    NEED_NETWORK();
    SetFlags(0x3);
    // A value with a quote, a backslash and control bytes still makes JSON.
    const char *order[] = {"machine-type", "id", "hostname", "name", "zone"};
    const std::string tricky("v\"m\\1\x01\n\t", 8);
    for (const char *name : order) {
        const std::string path = std::string("/computeMetadata/v1/instance/") + name;
        const std::string body = std::string(name) == "id"     ? "4520031799277581759"
                                 : std::string(name) == "name" ? tricky
                                                               : std::string("value-") + name;
        m_Service.Add({"GET", path, std::string(name) == "zone" ? 404 : 200, body, 0, false});
    }
    m_Service.Add({"GET", "/computeMetadata/v1/project/numeric-project-id", 200, "1234", 0, false});
    m_Service.Add({"GET", "/computeMetadata/v1/project/project-id", 200, "project", 0, false});
    ASSERT_TRUE(Collect());
    const auto events = m_Bus.Of(EVENT_INSTANCE_METADATA);
    ASSERT_EQ(events.size(), 1u);
    const std::string document = Narrow(events[0]->GetFieldData(FIELD_INSTANCE_METADATA_DOCUMENT));
    JsonKeys keys;
    ASSERT_TRUE(ParsesAsJson(document, &keys)) << document;
    EXPECT_EQ(keys.Keys,
              (std::vector<std::string>{"machineType", "id", "hostname", "name", "numericProjectId", "projectId"}));
    EXPECT_EQ(keys.Values[3], "v\\\"m\\\\1\\u0001\\n\\t");
    EXPECT_EQ(Narrow(events[0]->GetFieldData(FIELD_INSTANCE_METADATA_SOURCE_URL)),
              "http://169.254.169.254/computeMetadata/v1/?recursive=true&json=true");
    bool flavour = false;
    for (const std::string &line : m_Service.Log()) {
        flavour = flavour || line == "Metadata-Flavor: Google";
    }
    EXPECT_TRUE(flavour);
}

TEST_F(MetadataActorTest, TagsSixtyKeysABlankKeyAndEscapedValues)
{
    NEED_NETWORK();
    AddAws(false);
    std::string listing = "bad key\n";
    for (int i = 0; i < 59; ++i) {
        listing += "k" + std::to_string(i) + "\n";
    }
    m_Service.Add({"GET", "/latest/meta-data/tags/instance", 200, listing, 0, false});
    m_Service.Add({"GET", "/latest/meta-data/tags/instance/bad%20key", 200, "spaced", 0, false});
    m_Service.Add({"GET", "/latest/meta-data/tags/instance/k0", 200, std::string("q\"\\\x02", 4), 0, false});
    m_Service.Add({"GET", "/latest/meta-data/tags/instance/k1", 200, std::string(300, 'v'), 0, false});
    for (int i = 2; i < 59; ++i) {
        m_Service.Add(
            {"GET", "/latest/meta-data/tags/instance/k" + std::to_string(i), 200, "v" + std::to_string(i), 0, false});
    }
    ASSERT_TRUE(Collect());
    const auto events = m_Bus.Of(EVENT_INSTANCE_METADATA);
    ASSERT_EQ(events.size(), 1u);
    const std::string tags = Narrow(events[0]->GetFieldData(FIELD_INSTANCE_TAGS));
    JsonKeys keys;
    ASSERT_TRUE(ParsesAsJson(tags, &keys)) << tags;
    ASSERT_EQ(keys.Keys.size(), 50u);
    EXPECT_EQ(keys.Keys[0], "INVALID KEY");
    EXPECT_EQ(keys.Values[0], "spaced");
    EXPECT_EQ(keys.Values[1], "q\\\"\\\\\\u0002");
    EXPECT_EQ(keys.Values[2].size(), 256u);
    EXPECT_EQ(keys.Keys[49], "k48");
    size_t tagRequests = 0;
    for (const std::string &line : m_Service.RequestLines()) {
        tagRequests += line.rfind("GET /latest/meta-data/tags/instance/", 0) == 0 ? 1 : 0;
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 2) << line;
    }
    EXPECT_EQ(tagRequests, 50u);
}

TEST_F(MetadataActorTest, NetworkInterfacesFirstFiveOfSix)
{
    NEED_NETWORK();
    AddAws(false);
    m_Service.Add({"GET", "/latest/meta-data/tags/instance", 404, "none", 0, false});
    std::string macs;
    for (int i = 0; i < 6; ++i) {
        const std::string mac = "0a:1b:2c:3d:4e:5" + std::to_string(i);
        macs += mac + "/\n";
        const std::string base = "/latest/meta-data/network/interfaces/macs/" + mac + "/";
        m_Service.Add({"GET", base + "vpc-id", 200, "vpc-0123456789ab", 0, false});
        m_Service.Add({"GET", base + "vpc-ipv4-cidr-block", 200, "10.0.0.0/16", 0, false});
        m_Service.Add({"GET", base + "subnet-id", 200, "subnet-0123456789", 0, false});
        m_Service.Add({"GET", base + "subnet-ipv4-cidr-block", 200, "10.0." + std::to_string(i) + ".0/24", 0, false});
    }
    m_Service.Add({"GET", "/latest/meta-data/network/interfaces/macs", 200, macs, 0, false});
    ASSERT_TRUE(Collect(true));
    const auto events = m_Bus.Of(EVENT_INSTANCE_METADATA);
    ASSERT_EQ(events.size(), 1u);
    const std::string array = Narrow(events[0]->GetFieldData(FIELD_INSTANCE_NETWORK_INTERFACES));
    JsonKeys parsed;
    ASSERT_TRUE(ParsesAsJson(array, &parsed)) << array;
    EXPECT_EQ(std::count(array.begin(), array.end(), '{'), 5);
    EXPECT_NE(array.find(R"({"mac":"0a:1b:2c:3d:4e:50","vpc-id":"vpc-0123456789ab","vpc-ipv4-cidr-block":)"),
              std::string::npos)
        << array;
    EXPECT_EQ(array.find("4e:55"), std::string::npos);
    EXPECT_EQ(Narrow(events[0]->GetFieldData(FIELD_INSTANCE_NETWORK_INTERFACES_SOURCE_URL)),
              "http://169.254.169.254/latest/meta-data/network/interfaces/macs");
    EXPECT_EQ(events[0]->GetFieldData(FIELD_INSTANCE_TAGS), nullptr);

    // A request without the flag leaves them out.
    ASSERT_TRUE(Collect(false));
    const auto again = m_Bus.Of(EVENT_INSTANCE_METADATA);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1]->GetFieldData(FIELD_INSTANCE_NETWORK_INTERFACES), nullptr);
}

TEST_F(MetadataActorTest, SecondRequestWhileOneRunsIsRefused)
{
    NEED_NETWORK();
    m_Service.Add({"PUT", "/latest/api/token", 200, "tok", 300, false});
    AddAws(false);
    qv::testing::TraceCapture trace;
    const ULONG before = m_Actor->CollectionsDone();
    m_Actor->HandleEvent(nullptr, Event(EVENT_INSTANCE_METADATA_REQUEST, nullptr), 0);
    m_Actor->HandleEvent(nullptr, Event(EVENT_INSTANCE_METADATA_REQUEST, nullptr), 0);
    ASSERT_TRUE(WaitFor([&] { return m_Actor->CollectionsDone() > before; }));
    EXPECT_TRUE(trace.Contains("Collecting instance metadata already in progress")) << trace.Text();
    EXPECT_EQ(m_Actor->CollectionsDone(), before + 1);
    // The gate opens again afterwards.
    ASSERT_TRUE(Collect());
}

TEST_F(MetadataActorTest, AStoppingBusCancelsTheExchanges)
{
    NEED_NETWORK();
    AddAws(false);
    m_Bus.Stop.Stopping.store(true);
    ASSERT_TRUE(Collect());
    EXPECT_EQ(m_Service.Requests(), 0u);
    EXPECT_TRUE(m_Bus.Of(EVENT_INSTANCE_METADATA).empty());
    EXPECT_TRUE(m_Bus.Of(EVENT_INVALID_INSTANCE_METADATA).empty());
    m_Bus.Stop.Stopping.store(false);
    ASSERT_TRUE(Collect());
    EXPECT_EQ(m_Bus.Of(EVENT_INSTANCE_METADATA).size(), 1u);
}

TEST_F(MetadataActorTest, NoServiceMeansNoEvent)
{
    NEED_NETWORK();
    ASSERT_TRUE(Collect());
    EXPECT_TRUE(m_Bus.Of(EVENT_INSTANCE_METADATA).empty());
    EXPECT_TRUE(m_Bus.Of(EVENT_INVALID_INSTANCE_METADATA).empty());
    EXPECT_EQ(m_Actor->CachedProvider(), nullptr);
}

TEST_F(MetadataActorTest, BillingEventsOnConnect)
{
    struct Case {
        const char *Name;
        std::vector<UCHAR> Stored;
        ULONG Type;
        bool Raw;
    } cases[] = {
        {"absent", {}, 0, false},
        {"one", {1, 0, 0, 0}, 1, false},
        {"two is unknown", {2, 0, 0, 0}, 0, true},
    };
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Stored.empty()) {
            m_Settings.Remove(u"BT");
        } else {
            m_Settings.Set(u"BT", c.Stored);
        }
        const size_t before = m_Bus.Of(EVENT_BILLING_UPDATED).size();
        m_Actor->HandleEvent(nullptr, Event(0x33000139, nullptr), 0);
        const auto updated = m_Bus.Of(EVENT_BILLING_UPDATED);
        ASSERT_EQ(updated.size(), before + 1);
        EXPECT_EQ(*static_cast<const ULONG *>(updated.back()->GetFieldData(FIELD_BILLING_TYPE)), c.Type);
        const auto *raw = static_cast<const ULONG *>(updated.back()->GetFieldData(FIELD_BILLING_TYPE_VALUE));
        EXPECT_EQ(raw != nullptr, c.Raw);
        if (raw != nullptr) {
            EXPECT_EQ(*raw, 2u);
        }
        const auto metrics = m_Bus.Of(EVENT_BILLING_METRICS);
        ASSERT_FALSE(metrics.empty());
        EXPECT_EQ(*static_cast<const ULONG *>(metrics.back()->GetFieldData(FIELD_PROCESSOR_COUNT)),
                  static_cast<ULONG>(sysconf(_SC_NPROCESSORS_ONLN)));
        const ULONG64 memory = *static_cast<const ULONG64 *>(metrics.back()->GetFieldData(FIELD_TOTAL_PHYSICAL_MEMORY));
        EXPECT_GT(memory, 0u);
        EXPECT_LE(memory, static_cast<ULONG64>(info.totalram) * info.mem_unit * 2);
    }
}

} // namespace
