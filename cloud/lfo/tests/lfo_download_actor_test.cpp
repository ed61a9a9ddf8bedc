// LFODownloadActor against the stand-in's download server over TLS pinned to
// the build's CA, with scaled time constants: a table of single requests
// (success, failures up to and past the fifth attempt, a receive time-out,
// refused targets, the DCU policy, a target already in place), then
// requests held until AgentConnect, the preemption of a class-1 download, the
// idle close of the connection, a completion event nobody needs, and a
// table of redirects: followed to a second listener, given up for the origin
// when its endpoint refuses connections or when an entry's attempts there
// pass the limit, and abandoned for every entry after twenty give-ups. The
// download-server enhancer fills a request's server from the link's record.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/lfo/lfo_download_actor.h"
#include "cloud/lfo/tests/lfo_test_support.h"
#include "cloud/net/ssl_socket.h"
#include "cloud/testing/comms_record_builder.h"
#include "cloud/testing/download_neighbours.h"
#include "cloud/testing/net_components.h"
#include "cloud/testing/stand_in_cloud.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/work_queue_components.h"
#include "detect/model/system_tag_actor.h"
#include "files/hash_context.h"
#include "runtime/base/services.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/wide.h"
#include "sensor/state/tls_library.h"

namespace {

using namespace std::chrono_literals;
using namespace qv::testing;

// Idle 400 ms, receive waits 600 ms, pauses of 20, 40, 60 and 80 ms.
constexpr LfoTimings kTimings = kLfoTimings.Scaled(50);

constexpr ULONG kDone = 0x30800217;       // completion with LfoError ahead of the Id
constexpr ULONG kRefusedDone = 0x308000D8; // type 216: refused while DCU is set
constexpr ULONG kAllowedDone = 0x308000D9; // type 217
constexpr ULONG kUnneededDone = 0x30800218;
constexpr ULONG kAgentConnect = 0x33000139;
constexpr ULONG kChannelDone = 0x308001D2; // the channel manager's

// A manifest bus that keeps what is thrown (from the actor's worker) and
// answers the stop-state interface.
class CompletionBus final : public ManifestBus, public IEventBusStopState {
public:
    using ManifestBus::ManifestBus;
    ~CompletionBus()
    {
        for (IEvent *event : m_Events) {
            event->Release();
        }
    }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IEventBusStopState) {
            AddRef();
            *object = static_cast<IEventBusStopState *>(this);
            return STATUS_SUCCESS;
        }
        return ManifestBus::QueryInterface(interfaceId, object);
    }
    void ThrowEvent(IEvent *event) override { Keep(event); }
    void ThrowEventNow(IEvent *event) override { Keep(event); }
    NTSTATUS IsEventNeeded(ULONG eventId) override
    {
        return eventId == kUnneededDone ? STATUS_EVENT_NOT_NEEDED : STATUS_EVENT_NEEDED;
    }
    void GetStopEvent(QV_EVENT **event) override { *event = nullptr; }
    BOOLEAN IsStopSignalled() override { return FALSE; }

    // Waits until count events were thrown; all of them in order.
    std::vector<IEvent *> WaitFor(size_t count, std::chrono::milliseconds timeout = 30s)
    {
        std::unique_lock lock(m_Mutex);
        m_Changed.wait_for(lock, timeout, [&] { return m_Events.size() >= count; });
        return m_Events;
    }
    size_t Count()
    {
        std::lock_guard lock(m_Mutex);
        return m_Events.size();
    }

private:
    void Keep(IEvent *event)
    {
        std::lock_guard lock(m_Mutex);
        m_Events.push_back(event);
        m_Changed.notify_all();
    }
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<IEvent *> m_Events;
};

class FakeTagState final : public TestObject<ISystemTagState> {
public:
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        AddRef();
        *object = static_cast<ISystemTagState *>(this);
        return interfaceId == IID_ISystemTagState || interfaceId == IID_IObject ? STATUS_SUCCESS : STATUS_NOINTERFACE;
    }
    bool ContainsTag(const ULONG64 *tag) override { return *tag == LFO_NON_PREEMPTIBLE_SYSTEM_TAG && NotPreemptible; }
    std::atomic<bool> NotPreemptible{true};
};

template <typename T>
T Field(IEvent *event, USHORT field)
{
    const void *data = event->GetFieldData(field);
    EXPECT_NE(data, nullptr) << "field " << field;
    return data == nullptr ? T{} : *static_cast<const T *>(data);
}

std::u16string Text(IEvent *event, USHORT field)
{
    const auto *text = static_cast<const UNICODE_STRING *>(event->GetFieldData(field));
    return text == nullptr ? u"<none>" : std::u16string(reinterpret_cast<const char16_t *>(text->Buffer), text->Length / 2);
}

class LfoDownloadActorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
        ASSERT_EQ(SslSocket::SslGlobalInitialize(), STATUS_SUCCESS);
    }

    void SetUp() override
    {
        const std::string missing = StandInCloud::Missing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        m_Settings.Set(u"DP", {1, 0, 0, 0});
        m_Settings.Set(u"LFOComp", {0, 0, 0, 0});
        m_Served = m_Root.Path() / "served";
        std::filesystem::create_directories(m_Served / "files");
        CommsRecordBuilder::Endpoint endpoint;
        endpoint.Pins.push_back(CommsRecordBuilder::PinFromDer(StandInCloud::Der("ca1"), 1));
        m_Builder.Add(endpoint);
        m_Builder.Build();
        ASSERT_EQ(m_Comms.Parse(m_Builder.Data(), m_Builder.Size()), STATUS_SUCCESS);
        ASSERT_EQ(m_Comms.SetActiveConfig(1), STATUS_SUCCESS);
        m_Components = std::make_unique<NetComponents>(&m_Comms, nullptr, true);
        ASSERT_EQ(m_Components->Status(), STATUS_SUCCESS);
        m_Bus = std::make_unique<CompletionBus>(&m_Config.Sub()->Manifest);
        m_Bus->SetContext(m_Components->Context());
        m_Queue = new (QvNonPaged, QV_TAG_OBJECT) GlobalPassiveQueue(m_Components->Context());
        ASSERT_EQ(m_Queue->Initialize(), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        if (m_Actor != nullptr) {
            m_Actor->Release();
            m_Actor = nullptr;
        }
        if (m_Queue != nullptr) {
            m_Queue->Release();
            m_Queue = nullptr;
        }
        m_Cloud.reset();
        m_Bus.reset();
        m_Components.reset();
    }

    void Start(const std::vector<std::string> &policies = {}, bool connect = true, const LfoTimings &timings = kTimings)
    {
        std::vector<std::string> arguments = {"--listener", "name=a,chain=leaf1+ca1", "--listener",
                                              "name=b,chain=leaf1+ca1", "--files", (m_Served / "files").string(),
                                              "--channels", (m_Served / "channels").string()};
        for (const auto &policy : policies) {
            arguments.push_back("--download-policy");
            arguments.push_back(policy);
        }
        m_Cloud = std::make_unique<StandInCloud>(arguments);
        ASSERT_TRUE(m_Cloud->Ready()) << m_Cloud->Reason();
        void *queue = nullptr;
        ASSERT_EQ(m_Queue->QueryInterface(IID_IWorkQueue, &queue), STATUS_SUCCESS);
        auto *neighbours = new FixedDownloadNeighbours(m_Components.get(), m_Bus.get(),
                                                       static_cast<IWorkQueueObject *>(queue), &m_Tags);
        static_cast<IWorkQueueObject *>(queue)->Release(); // the neighbours hand out their own references
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) LFODownloadActor(m_Components->Context(), timings, neighbours);
        ASSERT_EQ(m_Actor->Initialize(), STATUS_SUCCESS);
        if (connect) {
            Throw(kAgentConnect);
        }
    }

    template <typename... Fields>
    void Throw(ULONG eventId, Fields... fields)
    {
        IPopulateEvent *populate = nullptr;
        ASSERT_EQ(m_Components->Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        ASSERT_EQ(populate->FastPopulate(eventId, m_Bus.get(), &event, fields..., ULONG{0}), STATUS_SUCCESS);
        populate->Release();
        m_Actor->HandleEvent(nullptr, event, 0);
        event->Release();
    }

    // A request for the served file `path` (content gives the digest).
    void Request(const std::string &path, const std::string &target, const std::string &content,
                 ULONG completion = kDone, ULONG id = 7)
    {
        const std::string sha = Sha256Of(content);
        Wide host("localhost");
        Wide server(path);
        Wide name(target);
        USHORT port = m_Cloud->Port("a");
        SIZED_BUFFER digest{32, reinterpret_cast<PUCHAR>(const_cast<char *>(sha.data()))};
        UCHAR requestId[16];
        memset(requestId, 0x5C, sizeof(requestId));
        SIZED_BUFFER request{16, requestId};
        Throw(EVENT_LFO_DOWNLOAD_REQUEST, ULONG{57}, &host.String, ULONG{58}, &port, ULONG{59}, &server.String,
              ULONG{15}, &name.String, ULONG{64}, &completion, ULONG{71}, &digest, ULONG{47}, &id, ULONG{600},
              &request);
    }

    std::filesystem::path Installed(const std::string &relative) { return m_Root.Path() / "opt" / relative; }
    // The stand-in notes a request before it answers, but the note may reach
    // the test after the answer took effect: a command's result, which comes
    // after every earlier note, is waited for first.
    size_t Requests(const std::string &text = "")
    {
        (void)m_Cloud->Command(R"({"command": "set_policy"})");
        return m_Cloud->Count({"\"download_request\"", text});
    }

    qv::testing::InstalledService<IHashServices> m_InstalledHash{QvInstallHashServices, GetFileHashServices()};
    TempRoot m_Root;
    std::filesystem::path m_Served;
    FakeSettingsReader m_Settings;
    InstalledService<ISettingsReader> m_Installed{QvInstallSettingsReader, &m_Settings};
    CompiledConfiguration m_Config{kDownloadActorSource};
    CommsRecordBuilder m_Builder;
    CommsConfigurations m_Comms;
    std::unique_ptr<NetComponents> m_Components;
    std::unique_ptr<CompletionBus> m_Bus;
    GlobalPassiveQueue *m_Queue = nullptr;
    FakeTagState m_Tags;
    std::unique_ptr<StandInCloud> m_Cloud;
    LFODownloadActor *m_Actor = nullptr;
};

struct SingleCase {
    const char *Name;
    std::vector<std::string> Policies;
    const char *Target;
    ULONG Completion;
    bool Dcu;
    bool TargetInPlace;
    NTSTATUS Status;
    USHORT LfoError;
    USHORT FailureCode;
    size_t Requests;    // seen by the stand-in
    bool LfoErrorField; // the completion event lists 6401 ahead of 47
};
void PrintTo(const SingleCase &c, std::ostream *out) { *out << c.Name; }

class LfoDownloadSingleTest : public LfoDownloadActorTest, public ::testing::WithParamInterface<SingleCase> {};

// One request, one completion event: what it says, how many requests the
// server saw, and that the file is in place exactly when it succeeded.
TEST_P(LfoDownloadSingleTest, CompletesOnce)
{
    const SingleCase &c = GetParam();
    if (c.Dcu) {
        m_Settings.Set(u"DCU", {1});
    }
    const std::string content = Pattern(200000, 3);
    WriteFile(m_Served / "files" / "pkg" / "f.bin", content);
    if (c.TargetInPlace) {
        WriteFile(Installed(c.Target), content);
    }
    std::filesystem::create_directories(m_Root.Path() / "outside");
    std::filesystem::create_directories(Installed(""));
    std::filesystem::create_directory_symlink(m_Root.Path() / "outside", Installed("escape"));
    Start(c.Policies);
    Request("/pkg/f.bin", c.Target, content, c.Completion);
    std::vector<IEvent *> events = m_Bus->WaitFor(1);
    ASSERT_EQ(events.size(), 1u);
    std::this_thread::sleep_for(200ms); // nothing else follows
    EXPECT_EQ(m_Bus->Count(), 1u);
    IEvent *done = events[0];
    EXPECT_EQ(done->GetEventId(), c.Completion);
    EXPECT_EQ(static_cast<NTSTATUS>(Field<ULONG>(done, 4)), c.Status);
    EXPECT_EQ(Field<USHORT>(done, 66), c.FailureCode);
    EXPECT_EQ(Text(done, 15), std::u16string(c.Target, c.Target + strlen(c.Target)));
    EXPECT_EQ(static_cast<const SIZED_BUFFER *>(done->GetFieldData(46))->Size, 32u);
    if (c.LfoErrorField) {
        EXPECT_EQ(Field<USHORT>(done, 6401), c.LfoError);
    } else {
        EXPECT_EQ(done->GetFieldData(6401), nullptr);
    }
    if (c.Completion == kDone) {
        EXPECT_EQ(Field<ULONG>(done, 47), 7u);
        EXPECT_EQ(static_cast<const SIZED_BUFFER *>(done->GetFieldData(600))->Size, 16u);
    }
    EXPECT_EQ(Requests(), c.Requests);
    const bool inPlace = std::filesystem::exists(Installed(c.Target)) && ReadFile(Installed(c.Target)) == content;
    EXPECT_EQ(inPlace, NT_SUCCESS(c.Status) && std::string(c.Target).find("..") == std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(m_Root.Path() / "outside"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LfoDownloadSingleTest,
    ::testing::Values(
        SingleCase{"Success", {}, "Data/f.bin", kDone, false, false, STATUS_SUCCESS, LFO_DL_OK, 0, 1, true},
        // Four failures, then the fifth attempt succeeds: one event.
        SingleCase{"FifthAttemptSucceeds", {R"({"fail": 4, "code": 9})"}, "Data/f.bin", kDone, false, false,
                   STATUS_SUCCESS, LFO_DL_OK, 0, 5, true},
        // Five failures: the fifth reports the server's code.
        SingleCase{"FiveFailuresReported", {R"({"fail": 5, "code": 9, "text": "busy"})"}, "Data/f.bin", kDone,
                   false, false, STATUS_LFO_SERVER_FAILURE, LFO_DL_SERVER_FAILURE, 9, 5, true},
        // The server stays silent past each receive wait.
        SingleCase{"ReceiveTimeout", {R"({"stall": 2, "times": 5})"}, "Data/f.bin", kDone, false, false,
                   STATUS_IO_TIMEOUT, LFO_DL_RESPONSE, 0, 5, true},
        SingleCase{"TargetInPlaceNoTraffic", {}, "Data/f.bin", kDone, false, true, STATUS_SUCCESS, LFO_DL_OK, 0, 0,
                   true},
        SingleCase{"DotDotRefused", {}, "../outside/f.bin", kDone, false, false, STATUS_OBJECT_PATH_SYNTAX_BAD,
                   LFO_DL_TEMP_PATH, 0, 0, true},
        SingleCase{"AbsoluteRefused", {}, "/tmp/sarnel-lfo-actor-absolute", kDone, false, false,
                   STATUS_OBJECT_PATH_SYNTAX_BAD, LFO_DL_TEMP_PATH, 0, 0, true},
        // A link out of the root: refused when the directory is made.
        SingleCase{"LinkOutRefused", {}, "escape/f.bin", kDone, false, false, STATUS_ACCESS_DENIED,
                   LFO_DL_TARGET_DIRECTORY, 0, 5, true},
        SingleCase{"DcuRefusesType216", {}, "Data/f.bin", kRefusedDone, true, false, STATUS_LFO_DOWNLOAD_PROHIBITED,
                   LFO_DL_POLICY, 0, 0, true},
        // 6401 listed after 47: not added.
        SingleCase{"DcuAllowsType217", {}, "Data/f.bin", kAllowedDone, true, false, STATUS_SUCCESS, LFO_DL_OK, 0, 1,
                   false}),
    [](const ::testing::TestParamInfo<SingleCase> &param) { return std::string(param.param.Name); });

TEST_F(LfoDownloadActorTest, RequestsWaitForAgentConnectAndRunNewestFirst)
{
    const std::string first = Pattern(5000, 1);
    const std::string second = Pattern(6000, 2);
    WriteFile(m_Served / "files" / "first.bin", first);
    WriteFile(m_Served / "files" / "second.bin", second);
    Start({}, false);
    Request("/first.bin", "Data/first.bin", first);
    Request("/second.bin", "Data/second.bin", second);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Requests(), 0u);
    EXPECT_EQ(m_Bus->Count(), 0u);
    Throw(kAgentConnect);
    std::vector<IEvent *> events = m_Bus->WaitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(Text(events[0], 15), u"Data/second.bin");
    EXPECT_EQ(Text(events[1], 15), u"Data/first.bin");
    EXPECT_EQ(ReadFile(Installed("Data/first.bin")), first);
    EXPECT_EQ(ReadFile(Installed("Data/second.bin")), second);
    EXPECT_EQ(m_Actor->ConnectionsOpened(), 1u); // one connection for both
}

TEST_F(LfoDownloadActorTest, ClassZeroRequestPreemptsARunningClassOneDownload)
{
    const std::string big = Pattern(4 << 20, 4);
    const std::string small = Pattern(4000, 5);
    WriteFile(m_Served / "files" / "big.bin", big);
    WriteFile(m_Served / "files" / "small.bin", small);
    // Preemption is looked at when the socket runs dry; the paced big file
    // leaves it dry between chunks however fast or loaded the machine is.
    // Receive waits of 3 s: the stand-in hashes the whole file before it answers.
    Start({R"({"pace": 0.05, "path": "/big.bin", "times": 2})"}, true, kLfoTimings.Scaled(10));
    m_Tags.NotPreemptible = false; // class 1
    Request("/big.bin", "Data/big.bin", big);
    ASSERT_TRUE(m_Cloud->WaitForText("\"path\": \"/big.bin\"", 20s));
    std::this_thread::sleep_for(50ms);
    m_Tags.NotPreemptible = true; // class 0
    Request("/small.bin", "Data/small.bin", small);
    std::vector<IEvent *> events = m_Bus->WaitFor(2, 90s);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(Text(events[0], 15), u"Data/small.bin");
    EXPECT_EQ(Text(events[1], 15), u"Data/big.bin");
    EXPECT_EQ(Field<ULONG>(events[1], 4), 0u);
    EXPECT_TRUE(ReadFile(Installed("Data/big.bin")) == big);
    // The big file was asked for twice: before it gave way, and after.
    EXPECT_EQ(Requests("\"path\": \"/big.bin\""), 2u);
    EXPECT_EQ(Requests("\"path\": \"/small.bin\""), 1u);
}

TEST_F(LfoDownloadActorTest, IdleConnectionIsClosedAfterTheIdleTime)
{
    const std::string a = Pattern(3000, 6);
    WriteFile(m_Served / "files" / "a.bin", a);
    Start();
    Request("/a.bin", "Data/a.bin", a);
    ASSERT_EQ(m_Bus->WaitFor(1).size(), 1u);
    EXPECT_TRUE(m_Cloud->WaitForText("\"event\": \"disconnect\"", 5s)); // closed by the idle timer
    std::filesystem::remove(Installed("Data/a.bin"));
    Request("/a.bin", "Data/a.bin", a);
    ASSERT_EQ(m_Bus->WaitFor(2).size(), 2u);
    EXPECT_EQ(m_Actor->ConnectionsOpened(), 2u);
}

TEST_F(LfoDownloadActorTest, UnneededCompletionDownloadsNothing)
{
    const std::string a = Pattern(3000, 7);
    WriteFile(m_Served / "files" / "a.bin", a);
    Start();
    Request("/a.bin", "Data/u.bin", a, kUnneededDone);
    Request("/a.bin", "Data/a.bin", a); // a marker behind it
    ASSERT_EQ(m_Bus->WaitFor(1).size(), 1u);
    EXPECT_EQ(m_Bus->Count(), 1u);
    EXPECT_TRUE(m_Cloud->WaitForText("\"download_served\"", 5s)); // the notifications are read by another thread
    EXPECT_EQ(Requests(), 1u);
    EXPECT_FALSE(std::filesystem::exists(Installed("Data/u.bin")));
}

struct RedirectCase {
    const char *Name;
    bool EndpointRefuses; // else the endpoint is listener b
    int Limit;            // the redirect's attempt limit
    int Drops;            // redirected requests that the endpoint drops unanswered
    size_t Entries;       // requests thrown at once
    size_t ConnectionsToB;
    size_t Requests;      // seen by the stand-in, origin and endpoint
    size_t Tokened;       // of them carrying the redirect's token
    ULONG Opened;         // connections the actor opened
};
void PrintTo(const RedirectCase &c, std::ostream *out) { *out << c.Name; }

class LfoDownloadRedirectTest : public LfoDownloadActorTest, public ::testing::WithParamInterface<RedirectCase> {};

// The origin redirects once. A working endpoint serves the file; one that
// refuses connections is tried until its connection attempts pass the limit;
// one that drops requests is used until an entry's attempts pass the limit,
// and after twenty such give-ups every entry goes to the origin while the
// redirect lasts. Requests after the redirect carry its token, also to the
// origin, and every entry completes once with success.
TEST_P(LfoDownloadRedirectTest, RedirectEndsInSuccessForEveryEntry)
{
    const RedirectCase &c = GetParam();
    const std::string content = Pattern(70000, 8);
    WriteFile(m_Served / "files" / "r.bin", content);
    // The idle timer would end the redirect between entries on a slow machine.
    LfoTimings timings = kTimings;
    timings.DownloadIdleMs = 20000;
    Start({}, true, timings);
    // A bound port that does not listen refuses connections.
    const int refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(refusing, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(refusing, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(getsockname(refusing, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const unsigned port = c.EndpointRefuses ? ntohs(address.sin_port) : m_Cloud->Port("b");
    ASSERT_TRUE(m_Cloud->Command(R"({"command": "download_policy", "policy": {"redirect": [["127.0.0.1", )" +
                                 std::to_string(port) + R"(]], "times": 1, "limit": )" + std::to_string(c.Limit) +
                                 R"(, "token": "66666666666666666666666666666666"}})"));
    if (c.Drops != 0) {
        // Redirected requests carry the token and pass the redirect policy;
        // the first ones are answered by closing the connection.
        ASSERT_TRUE(m_Cloud->Command(R"({"command": "download_policy", "policy": {"stall": 0, "times": )" +
                                     std::to_string(c.Drops) + "}}"));
    }
    for (size_t i = 0; i < c.Entries; ++i) {
        Request("/r.bin", "Data/r" + std::to_string(i) + ".bin", content);
    }
    std::vector<IEvent *> events = m_Bus->WaitFor(c.Entries, 60s);
    close(refusing);
    ASSERT_EQ(events.size(), c.Entries);
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(Field<ULONG>(events[i], 4), 0u) << "completion " << i;
    }
    for (size_t i = 0; i < c.Entries; ++i) {
        EXPECT_EQ(ReadFile(Installed("Data/r" + std::to_string(i) + ".bin")), content);
    }
    // The stand-in's notifications are read by another thread; the last
    // served file's comes after every request's.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (m_Cloud->Count({"\"download_served\""}) < c.Entries && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(m_Cloud->Count({"\"download_served\""}), c.Entries);
    EXPECT_EQ(Requests(), c.Requests);
    EXPECT_EQ(Requests("\"token\": \"66666666666666666666666666666666\""), c.Tokened);
    EXPECT_EQ(m_Cloud->Count({"\"service\"", "\"listener\": \"b\""}), c.ConnectionsToB);
    EXPECT_EQ(m_Actor->ConnectionsOpened(), c.Opened); // refused connects are not opened
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_Bus->Count(), c.Entries);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LfoDownloadRedirectTest,
    ::testing::Values(
        RedirectCase{"FollowedToTheEndpoint", false, 2, 0, 1, 1, 2, 1, 2},
        // Connection attempts 1 and 2 are refused; the third passes the limit
        // of 2 and the entry goes back to the origin.
        RedirectCase{"RefusingEndpointFallsBackToTheOrigin", true, 2, 0, 1, 0, 2, 1, 2},
        // Attempts 1 and 2 on the endpoint are dropped; the third passes the
        // limit and the entry gives up the redirect for the origin.
        RedirectCase{"EntryGivesUpAfterTheLimit", false, 2, 2, 1, 2, 4, 3, 4},
        // Limit 1: each entry gives up after one dropped attempt. The
        // twentieth give-up sends everything to the origin: the entry that
        // was redirected first never tries the endpoint.
        RedirectCase{"TwentyGiveUpsFallBackToTheOrigin", false, 1, 20, 21, 20, 42, 41, 22}),
    [](const ::testing::TestParamInfo<RedirectCase> &param) { return std::string(param.param.Name); });

// What the stand-in offers for a file dropped into its channel folder: the
// path "/channels/<name>", the name as target and the channel manager's
// completion event, which carries the LfoError and the requester's Id.
TEST_F(LfoDownloadActorTest, DroppedChannelFileArrivesUnderItsName)
{
    const std::string name = "C-00001039-00000000-00000003.sys";
    const std::string content = Pattern(9000, 9);
    WriteFile(m_Served / "channels" / name, content);
    Start();
    const ULONG requester = (1u << 23) | 1;
    Request("/channels/" + name, name, content, kChannelDone, requester);
    std::vector<IEvent *> events = m_Bus->WaitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->GetEventId(), kChannelDone);
    EXPECT_EQ(Field<ULONG>(events[0], 4), 0u);
    EXPECT_EQ(Text(events[0], 15), std::u16string(name.begin(), name.end()));
    EXPECT_EQ(Field<USHORT>(events[0], 6401), LFO_DL_OK);
    EXPECT_EQ(Field<ULONG>(events[0], 47), requester);
    EXPECT_EQ(ReadFile(Installed(name)), content);
    EXPECT_EQ(Requests("\"path\": \"/channels/" + name + "\""), 1u);
}

TEST_F(LfoDownloadActorTest, EnhancerFillsTheLinksDownloadServerOnce)
{
    auto *enhancer = new (QvNonPaged, QV_TAG_OBJECT) LFODownloadServerInfoEnhancer(m_Components->Context());
    // Held as the receiver from the start: gcc warns on a null-checked cast
    // through the virtual base at the release.
    IEventReceiver *receiver = enhancer;
    ASSERT_EQ(enhancer->Initialize(), STATUS_SUCCESS);
    IPopulateEvent *populate = nullptr;
    ASSERT_EQ(m_Components->Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
              STATUS_SUCCESS);
    Wide path("/p");
    Wide name("Data/p");
    ULONG completion = kDone;
    ULONG id = 1;
    UCHAR sha[32]{};
    SIZED_BUFFER digest{32, sha};
    IEvent *bare = nullptr;
    ASSERT_EQ(populate->FastPopulate(EVENT_LFO_DOWNLOAD_REQUEST, m_Bus.get(), &bare, ULONG{59}, &path.String, ULONG{15},
                                     &name.String, ULONG{64}, &completion, ULONG{71}, &digest, ULONG{47}, &id,
                                     ULONG{0}),
              STATUS_SUCCESS);
    populate->Release();
    ASSERT_EQ(m_Components->Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
              STATUS_SUCCESS);
    Wide other("elsewhere");
    IEvent *served = nullptr;
    ASSERT_EQ(populate->FastPopulate(EVENT_LFO_DOWNLOAD_REQUEST, m_Bus.get(), &served, ULONG{57}, &other.String,
                                     ULONG{59}, &path.String, ULONG{15}, &name.String, ULONG{64}, &completion,
                                     ULONG{71}, &digest, ULONG{47}, &id, ULONG{0}),
              STATUS_SUCCESS);
    populate->Release();
    EVENT_DISPATCH_INFO info{};
    info.Bus = m_Bus.get();
    enhancer->HandleEvent(&info, bare, 0);
    enhancer->HandleEvent(&info, served, 0);
    EXPECT_EQ(Text(bare, 57), u"localhost");
    EXPECT_NE(bare->GetFieldData(58), nullptr);
    EXPECT_EQ(Text(served, 57), u"elsewhere"); // left as it was
    EXPECT_EQ(served->GetFieldData(58), nullptr);
    bare->Release();
    served->Release();
    receiver->Release();
}

} // namespace
