// The channel manager with test subscribers on a temporary install root and
// registry store: activation, delivery, refusal, restarts, rundown and the
// clean-up of day-old files; its events are read back from a recording bus.

#include "cloud/channels/channel_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/channels/channel_file.h"
#include "cloud/channels/tests/channel_bus.h"
#include "cloud/channels/tests/channel_test_support.h"
#include "companions/packages/package_manager.h"
#include "companions/scanner/network_scan_actor.h"
#include "companions/scanner/scanner_content.h"
#include "detect/bounding/bounding.h"
#include "detect/bounding/bounding_manager.h"
#include "detect/filters/message_filter.h"
#include "detect/filters/module_policy_manager.h"
#include "detect/rules/allowlisting_enhancer.h"
#include "files/exclusions/file_path_exclusions.h"
#include "files/hash_context.h"
#include "kmod/module_manager.h"
#include "network/containment/ip_whitelist.h"
#include "network/policy/network_policy.h"
#include "response/tasks/sandbox_provider.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::Bytes;
using qv::testing::ChannelFileBuilder;
using qv::testing::VersionReport;

class TestSink final : public IChannelNotificationSink {
public:
    enum class Mode { Default, Accept, Refuse };
    explicit TestSink(Mode mode) : m_Mode(mode) {}

    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    NTSTATUS QueryInterface(ULONG, void **object) override { return RefuseInterface(object); }
    ComponentContext *GetContext() override { return nullptr; }

    NTSTATUS OnChannelData(IEventBus *, ULONG channel, const void *content, ULONG64 size) override
    {
        Calls.push_back("data " + Describe(channel, content, size));
        return DataVerdict;
    }
    NTSTATUS OnChannelFile(IEventBus *bus, ULONG channel, const void *content, ULONG64 size) override
    {
        if (OnFile) {
            OnFile();
        }
        switch (m_Mode) {
        case Mode::Default: return IChannelNotificationSink::OnChannelFile(bus, channel, content, size);
        case Mode::Accept: Calls.push_back("file " + Describe(channel, content, size)); return STATUS_SUCCESS;
        case Mode::Refuse: Calls.push_back("refused " + Describe(channel, content, size)); return STATUS_ACCESS_DENIED;
        }
        return STATUS_SUCCESS;
    }
    void OnChannelNotification(IEventBus *, ULONG channel, ULONG version) override
    {
        Calls.push_back("version " + std::to_string(channel) + " " + std::to_string(version));
    }

    std::vector<std::string> Calls;
    std::function<void()> OnFile;
    NTSTATUS DataVerdict = STATUS_SUCCESS;

private:
    static std::string Describe(ULONG channel, const void *content, ULONG64 size)
    {
        CHANNEL_FILE_HEADER header;
        ReadChannelFileHeader(content, &header);
        return std::to_string(channel) + " " + std::to_string(header.FirstVersion) + "-" +
               std::to_string(header.LastVersion) + " " + std::to_string(size);
    }
    Mode m_Mode;
};

class ChannelManagerTest : public ::testing::Test {
protected:
    explicit ChannelManagerTest(std::vector<ULONG> classes = {}) : m_Fixture(std::move(classes)) {}

    void SetUp() override
    {
        if (!m_Root.Ready()) {
            GTEST_SKIP() << "libcrypto could not be bound or the registry store not loaded";
        }
        ASSERT_TRUE(m_Fixture.Ok()) << m_Fixture.Error();
        IObject *object = nullptr;
        ASSERT_EQ(m_Fixture.Program().Create(CLID_ChannelManager, IID_IObject, reinterpret_cast<void **>(&object)),
                  STATUS_SUCCESS);
        m_Object = object;
        m_Manager = dynamic_cast<ChannelManager *>(object);
        ASSERT_NE(m_Manager, nullptr);
    }
    void TearDown() override
    {
        for (CHANNEL_REGISTRATION *handle : m_Registrations) {
            m_Manager->UnregisterChannelNotification(handle);
        }
        if (m_Object != nullptr) {
            m_Fixture.Bus().ReleaseThrown();
            m_Object->Release();
        }
    }

    void Register(ULONG channel, IChannelNotificationSink &sink)
    {
        CHANNEL_REGISTRATION *handle = nullptr;
        ASSERT_EQ(m_Manager->RegisterChannelNotification(channel, &sink, &handle), STATUS_SUCCESS);
        m_Registrations.push_back(handle);
    }

    // Writes the file under its name and its record into the store.
    void Store(ULONG channel, ULONG first, ULONG last, const Bytes &bytes)
    {
        m_Root.Write(qv::testing::ChannelFileName(channel, first, last), bytes);
        CHANNEL_RECORD record{channel, first, last, {}};
        const auto hash = qv::testing::Sha256Of(bytes);
        memcpy(record.Sha256, hash.data(), 32);
        ASSERT_EQ(m_Manager->Store().WriteRecord(&record), STATUS_SUCCESS);
    }
    void StorePlain(ULONG channel, ULONG first, ULONG last, size_t padding = 12)
    {
        Bytes bytes = ChannelFileBuilder(channel, 5, first, last).Finish();
        bytes.resize(bytes.size() + padding, 0x33);
        Store(channel, first, last, bytes);
    }

    NTSTATUS Activate(ULONG channel, ULONG *version) { return m_Manager->ActivateChannel(&m_Fixture.Bus(), channel, version); }

    std::vector<VersionReport> Reports()
    {
        std::vector<VersionReport> reports;
        for (IEvent *event : m_Fixture.Bus().Of(EVENT_CHANNEL_VERSION_REQUIRED)) {
            reports.push_back(qv::testing::ReadVersionReport(event));
        }
        return reports;
    }

    qv::testing::InstalledService<IHashServices> m_InstalledHash{QvInstallHashServices, GetFileHashServices()};
    qv::testing::ChannelRoot m_Root;
    qv::testing::ChannelBusFixture m_Fixture;
    IObject *m_Object = nullptr;
    ChannelManager *m_Manager = nullptr;
    std::vector<CHANNEL_REGISTRATION *> m_Registrations;
};

TEST_F(ChannelManagerTest, ActivationDeliversEveryFileAndReportsTheVersion)
{
    StorePlain(50, 0, 5);
    StorePlain(50, 5, 8);
    TestSink fallback(TestSink::Mode::Default);
    TestSink accepting(TestSink::Mode::Accept);
    TestSink other(TestSink::Mode::Accept);
    Register(50, fallback);
    Register(50, accepting);
    Register(51, other);
    ULONG version = 0;
    ASSERT_EQ(Activate(50, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 8u);
    const std::vector<std::string> fallbackCalls = {"data 50 0-5 32", "data 50 5-8 32", "version 50 8"};
    const std::vector<std::string> acceptingCalls = {"file 50 0-5 32", "file 50 5-8 32", "version 50 8"};
    EXPECT_EQ(fallback.Calls, fallbackCalls) << "STATUS_NOT_IMPLEMENTED falls back to OnChannelData";
    EXPECT_EQ(accepting.Calls, acceptingCalls);
    EXPECT_TRUE(other.Calls.empty());
    EXPECT_EQ(Reports(), (std::vector<VersionReport>{{50, 8, 0, 1, 1, 0, 8, CHANNEL_REASON_ACTIVATION}}));
    ULONG loaded = 0;
    EXPECT_EQ(m_Manager->GetChannelVersion(50, &loaded), STATUS_SUCCESS);
    EXPECT_EQ(loaded, 8u);

    // A new bus gets the content again from the complete file.
    fallback.Calls.clear();
    ASSERT_EQ(Activate(50, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 8u);
    EXPECT_EQ(fallback.Calls, fallbackCalls);
}

TEST_F(ChannelManagerTest, ARefusedFileStopsTheActivationWith770)
{
    StorePlain(60, 0, 5);
    StorePlain(60, 5, 8);
    TestSink refusing(TestSink::Mode::Refuse);
    int files = 0;
    TestSink accepting(TestSink::Mode::Accept);
    Register(60, accepting);
    Register(60, refusing);
    refusing.OnFile = [&] { ++files; };
    ULONG version = 0;
    qv::testing::TraceCapture trace;
    EXPECT_EQ(Activate(60, &version), STATUS_ACCESS_DENIED);
    EXPECT_EQ(version, 0u) << "the first file was refused: nothing was loaded";
    EXPECT_EQ(Reports(), (std::vector<VersionReport>{
                             {60, 0, 0, 1, LFO_ERROR_SUBSCRIBER_REFUSED, static_cast<ULONG>(STATUS_ACCESS_DENIED), 5,
                              CHANNEL_REASON_ACTIVATION}}));
    EXPECT_TRUE(trace.Contains("ProcessGenericChannelFile failed")) << trace.Text();
    EXPECT_EQ(files, 1);
    ULONG loaded = 7;
    EXPECT_EQ(m_Manager->GetChannelVersion(60, &loaded), STATUS_SUCCESS);
    EXPECT_EQ(loaded, 0u);
}

// However a sink says no (OnChannelFile or OnChannelData) and wherever it
// stands among the channel's sinks, the file is not loaded and the cloud is
// told of the refusal.
TEST_F(ChannelManagerTest, ARefusalByAnySinkIsReportedNotLoaded)
{
    struct SinkSpec {
        TestSink::Mode Mode;
        NTSTATUS DataVerdict;
    };
    struct Case {
        const char *Name;
        std::vector<SinkSpec> Sinks;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"OnChannelData takes it", {{TestSink::Mode::Default, STATUS_SUCCESS}}, STATUS_SUCCESS},
        {"OnChannelData refuses",
         {{TestSink::Mode::Default, STATUS_INVALID_IMAGE_FORMAT}},
         STATUS_INVALID_IMAGE_FORMAT},
        {"a refusal, then a sink that takes it",
         {{TestSink::Mode::Refuse, STATUS_SUCCESS}, {TestSink::Mode::Accept, STATUS_SUCCESS}},
         STATUS_ACCESS_DENIED},
        {"a sink that takes it, then OnChannelData refuses",
         {{TestSink::Mode::Accept, STATUS_SUCCESS}, {TestSink::Mode::Default, STATUS_DATA_ERROR}},
         STATUS_DATA_ERROR},
        {"OnChannelData refuses, then OnChannelData takes it",
         {{TestSink::Mode::Default, STATUS_BAD_CONFIGURATION}, {TestSink::Mode::Default, STATUS_SUCCESS}},
         STATUS_BAD_CONFIGURATION},
    };
    ULONG channel = 200;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ++channel;
        StorePlain(channel, 0, 5);
        std::vector<std::unique_ptr<TestSink>> sinks;
        for (const SinkSpec &spec : c.Sinks) {
            sinks.push_back(std::make_unique<TestSink>(spec.Mode));
            sinks.back()->DataVerdict = spec.DataVerdict;
            Register(channel, *sinks.back());
        }
        m_Fixture.Bus().ReleaseThrown();
        ULONG version = 9;
        EXPECT_EQ(Activate(channel, &version), c.Expected);
        const bool taken = NT_SUCCESS(c.Expected);
        EXPECT_EQ(version, taken ? 5u : 0u);
        for (const auto &sink : sinks) {
            EXPECT_EQ(sink->Calls.size(), 2u) << "every sink sees the file and the version";
        }
        EXPECT_EQ(Reports(),
                  (std::vector<VersionReport>{{channel, taken ? 5u : 0u, 0, 1,
                                               taken ? USHORT{1} : USHORT{LFO_ERROR_SUBSCRIBER_REFUSED},
                                               static_cast<ULONG>(c.Expected), 5, CHANNEL_REASON_ACTIVATION}}));
        ULONG loaded = 9;
        EXPECT_EQ(m_Manager->GetChannelVersion(channel, &loaded), STATUS_SUCCESS);
        EXPECT_EQ(loaded, taken ? 5u : 0u);
    }
}

TEST_F(ChannelManagerTest, WithoutSubscribersTheVersionStillAdvances)
{
    StorePlain(70, 0, 3);
    ULONG version = 0;
    ASSERT_EQ(Activate(70, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 3u);
    EXPECT_EQ(Reports(), (std::vector<VersionReport>{{70, 3, 0, 1, 1, 0, 3, CHANNEL_REASON_ACTIVATION}}));
    ULONG available = 0;
    EXPECT_EQ(m_Manager->GetAvailableChannelVersion(70, &available), STATUS_SUCCESS);
    EXPECT_EQ(available, 3u);
    ULONG64 count = 0;
    EXPECT_EQ(m_Manager->GetChannelRecordCount(70, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    // A channel without records activates to 0.
    ASSERT_EQ(m_Manager->SetRequestedChannelVersion(71, 4), STATUS_SUCCESS);
    ASSERT_EQ(Activate(71, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 0u);
}

TEST_F(ChannelManagerTest, ARestartSkipsTagFiles)
{
    const std::vector<qv::testing::TagEntry> entries = {{Bytes(32, 0xAB), {5, 0x100000000ull}}};
    Store(1, 0, 5, qv::testing::BuildTagFile(1, 0, 5, &entries, nullptr));
    Store(1, 5, 8, qv::testing::BuildTagFile(1, 5, 8, &entries, nullptr));
    ULONG version = 0;
    ASSERT_EQ(Activate(1, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 8u);
    EXPECT_EQ(m_Fixture.Bus().Of(0x308001A2).size(), 2u);
    m_Fixture.Bus().ReleaseThrown();
    ASSERT_EQ(Activate(1, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 8u);
    EXPECT_TRUE(m_Fixture.Bus().Of(0x308001A2).empty()) << "tag files are applied once";
    EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(ChannelManagerTest, SubscribersMayCallBackIntoTheManager)
{
    StorePlain(80, 0, 2);
    TestSink sink(TestSink::Mode::Accept);
    ULONG seen = 99;
    sink.OnFile = [&] { EXPECT_EQ(m_Manager->GetChannelVersion(80, &seen), STATUS_SUCCESS); };
    Register(80, sink);
    ULONG version = 0;
    ASSERT_EQ(Activate(80, &version), STATUS_SUCCESS);
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(version, 2u);
}

TEST_F(ChannelManagerTest, ABadFileKeepsTheLoadedVersion)
{
    StorePlain(81, 0, 2);
    // The stored hash no longer matches the file.
    Bytes changed = ChannelFileBuilder(81, 5, 2, 4).Finish();
    Store(81, 2, 4, changed);
    changed.push_back(0);
    m_Root.Write(qv::testing::ChannelFileName(81, 2, 4), changed);
    // A file whose header names another channel.
    Store(82, 0, 2, ChannelFileBuilder(83, 5, 0, 2).Finish());
    ULONG version = 0;
    EXPECT_EQ(Activate(81, &version), STATUS_DIGEST_MISMATCH);
    EXPECT_EQ(version, 2u);
    EXPECT_EQ(Activate(82, &version), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(version, 0u);
    EXPECT_EQ(Reports(), (std::vector<VersionReport>{
                             {81, 2, 0, 1, LFO_ERROR_HASH, static_cast<ULONG>(STATUS_DIGEST_MISMATCH), 4, 1},
                             {82, 0, 0, 1, 1, static_cast<ULONG>(STATUS_INVALID_PARAMETER), 2, 1}}));
}

TEST_F(ChannelManagerTest, Rundown)
{
    StorePlain(90, 0, 6);
    ULONG version = 0;
    ASSERT_EQ(Activate(90, &version), STATUS_SUCCESS);
    m_Fixture.Bus().ReleaseThrown();
    qv::testing::TraceCapture trace;
    EXPECT_EQ(m_Manager->RunDownChannels(&m_Fixture.Bus(), 1, 91), STATUS_NOT_FOUND);
    EXPECT_TRUE(m_Fixture.Bus().Throws().empty()) << "an unknown channel throws nothing";
    EXPECT_TRUE(trace.Contains("Channel ID 0000005b not known!"));

    // Through the event, scope 1 for the known channel, then every channel.
    const USHORT scope = 1;
    const ULONG channel = 90;
    IEvent *request = m_Fixture.Make(EVENT_CHANNEL_RUNDOWN_REQUEST, ULONG{FIELD_RUNDOWN_SCOPE}, &scope,
                                     ULONG{FIELD_CHANNEL_ID}, &channel);
    EVENT_DISPATCH_INFO info{&m_Fixture.Bus(), 0, nullptr};
    static_cast<IEventReceiver *>(m_Manager)->HandleEvent(&info, request, 0);
    request->Release();
    ASSERT_EQ(m_Manager->SetRequestedChannelVersion(92, 0), STATUS_SUCCESS); // known, at version 0
    EXPECT_EQ(m_Manager->RunDownChannels(&m_Fixture.Bus(), 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(Reports(), (std::vector<VersionReport>{{90, 6, 0, 1, 1, 0, 6, CHANNEL_REASON_RUNDOWN},
                                                     {90, 6, 0, 1, 1, 0, 6, CHANNEL_REASON_RUNDOWN},
                                                     {92, 0, 0, 1, 1, 0, 0, CHANNEL_REASON_RUNDOWN}}));
}

TEST_F(ChannelManagerTest, ACompleteFileCleansDayOldFilesOffTheKeepList)
{
    StorePlain(93, 0, 4);
    StorePlain(93, 4, 6);
    const std::vector<std::string> old = {qv::testing::ChannelFileName(93, 0, 2), qv::testing::ChannelFileName(27, 0, 9),
                                          qv::testing::ChannelFileName(28, 0, 9)};
    for (const std::string &name : old) {
        m_Root.Write(name, Bytes(4, 1));
        m_Root.Age(name, 2 * 86400);
    }
    const std::string fresh = qv::testing::ChannelFileName(93, 0, 3);
    m_Root.Write(fresh, Bytes(4, 1));
    // Files on the keep list stay however old they are.
    m_Root.Age(qv::testing::ChannelFileName(93, 0, 4), 2 * 86400);
    ULONG version = 0;
    ASSERT_EQ(Activate(93, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 6u);
    const auto exists = [&](const std::string &name) { return std::filesystem::exists(m_Root.Install() / name); };
    EXPECT_FALSE(exists(old[0]));
    EXPECT_FALSE(exists(old[1])) << "channel 93 also cleans channel 27";
    EXPECT_TRUE(exists(old[2]));
    EXPECT_TRUE(exists(fresh));
    EXPECT_TRUE(exists(qv::testing::ChannelFileName(93, 0, 4)));
    EXPECT_TRUE(exists(qv::testing::ChannelFileName(93, 4, 6)));
}

TEST_F(ChannelManagerTest, DestroyChannelForgetsIt)
{
    StorePlain(95, 0, 2);
    ULONG version = 0;
    ASSERT_EQ(Activate(95, &version), STATUS_SUCCESS);
    ASSERT_EQ(m_Manager->DestroyChannel(95), STATUS_SUCCESS);
    ULONG64 count = 0;
    EXPECT_EQ(m_Manager->GetChannelRecordCount(95, &count), STATUS_NOT_FOUND);
    qv::testing::TraceCapture trace;
    EXPECT_EQ(m_Manager->GetChannelVersion(95, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 0u);
    EXPECT_TRUE(trace.Contains("Error getting channel context, assuming v0"));
}

// Registered sinks, the singleton and the interfaces the class table offers.
TEST_F(ChannelManagerTest, OneInstancePerProcess)
{
    IZephrin *zephrin = nullptr;
    ASSERT_EQ(m_Fixture.Program().Create(CLID_ChannelManager, IID_IZephrin, reinterpret_cast<void **>(&zephrin)),
              STATUS_SUCCESS);
    EXPECT_EQ(static_cast<IZephrin *>(m_Manager), zephrin);
    IChannelNotificationRegistration *registration = nullptr;
    EXPECT_EQ(zephrin->QueryInterface(IID_IChannelNotificationRegistration, reinterpret_cast<void **>(&registration)),
              STATUS_SUCCESS);
    registration->Release();
    zephrin->Release();
}

// The content-driven components of the program's class table, each on one of
// its channels. Those that need more of a program to judge a file (the log
// collector's manager, the template engine, the channel scan managers, the
// eBPF sensor, FIM, the ruleset actor, the dynamic pattern actor, which takes
// only the active bus's files) are tried in their own folders' tests.
struct SinkCase {
    const char *Name;
    ULONG ClassId;
    ULONG Channel;
    // For a class of the kernel-module build's table only: its factory.
    NTSTATUS (*Create)(ComponentContext *, IObject **) = nullptr;
};
const SinkCase kSinks[] = {
    {"PackageManagerActor", CLID_PackageManagerActor, PACKAGE_CHANNEL_ID},
    {"NetworkScanActor", CLID_XvbScannerActor, SCANNER_CHANNEL_ID},
    {"BoundingManager", CLID_BoundingManager, BM_CHANNEL_IDS[1]},
    {"MessageFilter", CLID_MessageFilter, 300}, // its channel comes with its configuration
    {"ModulePolicyManager", CLID_ModulePolicyManager, MODULE_POLICY_SHA256_CHANNEL},
    {"AllowlistingEnhancer", CLID_AllowlistingEnhancer, ALLOWLISTING_CHANNELS[3]},
    {"SandboxProvider", CLID_SandboxProvider, SANDBOX_CHANNEL_ID},
    {"KernelModuleManager", CLID_KernelModuleManager, KMOD_BLOCKLIST_CHANNEL, CreateKernelModuleManager},
    {"NetworkPolicyManager", CLID_NetworkPolicyManager, IP_WHITELIST_CHANNEL},
    {"FilePathExclusions", CLID_FilePathExclusions, FILE_EXCLUSION_CHANNEL},
};

std::vector<ULONG> SinkClasses()
{
    std::vector<ULONG> classes;
    for (const SinkCase &c : kSinks) {
        if (c.Create == nullptr) {
            classes.push_back(c.ClassId);
        }
    }
    return classes;
}

class ChannelSinkVerdictTest : public ChannelManagerTest {
protected:
    ChannelSinkVerdictTest() : ChannelManagerTest(SinkClasses()) {}
};

// A channel file whose body is none of the components' formats reaches each
// of them through an activation: each refuses it, and the cloud hears of the
// refusal instead of the file's version.
TEST_F(ChannelSinkVerdictTest, EverySinkRefusesABadFileAndTheRefusalIsReported)
{
    for (const SinkCase &c : kSinks) {
        SCOPED_TRACE(c.Name);
        IChannelNotificationSink *sink = nullptr;
        if (c.Create != nullptr) {
            IObject *object = nullptr;
            ASSERT_EQ(c.Create(m_Fixture.Program().Context(), &object), STATUS_SUCCESS);
            EXPECT_EQ(object->QueryInterface(IID_IChannelNotificationSink, reinterpret_cast<void **>(&sink)),
                      STATUS_SUCCESS);
            object->Release();
            ASSERT_NE(sink, nullptr);
        } else {
            ASSERT_EQ(
                m_Fixture.Program().Create(c.ClassId, IID_IChannelNotificationSink, reinterpret_cast<void **>(&sink)),
                STATUS_SUCCESS);
        }
        CHANNEL_REGISTRATION *handle = nullptr;
        ASSERT_EQ(m_Manager->RegisterChannelNotification(c.Channel, sink, &handle), STATUS_SUCCESS);
        StorePlain(c.Channel, 0, 5, 64);
        m_Fixture.Bus().ReleaseThrown();
        ULONG version = 9;
        const NTSTATUS status = Activate(c.Channel, &version);
        EXPECT_FALSE(NT_SUCCESS(status)) << std::hex << status;
        EXPECT_EQ(version, 0u);
        const std::vector<VersionReport> reports = Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].Code, LFO_ERROR_SUBSCRIBER_REFUSED);
        EXPECT_EQ(reports[0].Error, static_cast<ULONG>(status));
        EXPECT_EQ(reports[0].Version, 0u);
        m_Manager->UnregisterChannelNotification(handle);
        sink->Release();
    }
}

} // namespace
