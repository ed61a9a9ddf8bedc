// PelmCollectionActor against a recording bus: request checks, the
// collector's download under its throttle, preparation against the
// package's digest, internal actions and upload answers; as root, whole
// collections with the fake collector in its sandbox.

#include "response/collection/collection_actor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/component_manager.h"
#include "core/testing/bus_test_fixture.h"
#include "response/collection/query_actor.h"
#include "response/collection/testing/collection_test_support.h"
#include "response/collection/upload_file.h"
#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/services.h"
#include "runtime/testing/cgroup_v1.h"
#include "runtime/testing/fake_hash_services.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/test_paths.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/testing/wide.h"

namespace {

using namespace qv::testing;

const UCHAR kId[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
const UCHAR kOtherId[16] = {0xaa, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const char kPackage[] = "PELM_Collector";

std::atomic<ULONG64> g_Now{1000000};
ULONG64 TestClock() { return g_Now; }
// The sweep reads the runs' clock once per pass.
std::atomic<ULONG> g_ClockReads{0};
ULONG64 CountingClock()
{
    ++g_ClockReads;
    return g_Now;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Sha256(const std::string &data)
{
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char *>(digest), 32);
}

struct Request {
    const UCHAR *Id = kId;
    std::string Command = "--stderr 10";
    const char *Package = kPackage;
    UCHAR Cpu = 100;
    ULONG64 Memory = 0;
    ULONG Timeout = 0;
};

class CollectionActorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        ActiveCollectionBus() = &m_Bus;
        SetActiveEventBusRoutine(ActiveCollectionBusRoutine);
        CollectionProcessorCountForTest() = 8;
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) PelmCollectionActor(m_Program.Context());
        m_Actor->SetClockForTest(TestClock);
        ASSERT_EQ(m_Actor->Initialize(), STATUS_SUCCESS);
        ASSERT_TRUE(m_Actor->IsEnabled());
    }

    void TearDown() override
    {
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
        SetActiveEventBusRoutine(nullptr);
        ActiveCollectionBus() = nullptr;
        CollectionProcessorCountForTest() = 0;
        m_Bus.Clear();
    }

    void Handle(IEvent *event)
    {
        ASSERT_NE(event, nullptr);
        m_Actor->HandleEvent(nullptr, event, 0);
        event->Release();
    }

    void Send(const Request &r)
    {
        const SIZED_BUFFER id{16, const_cast<PUCHAR>(r.Id)};
        Wide command(r.Command);
        Wide package(r.Package != nullptr ? r.Package : "");
        Handle(BuildEvent(m_Program, &m_Bus, kEventPelmRequest,
                          {{2497, r.Id != nullptr ? &id : nullptr},
                           {5398, r.Package != nullptr ? &package.String : nullptr},
                           {6534, &command.String},
                           {6267, &r.Cpu},
                           {6268, r.Memory != 0 ? &r.Memory : nullptr},
                           {6269, r.Timeout != 0 ? &r.Timeout : nullptr}}));
    }

    void Package(const char *id, NTSTATUS status, const std::string *hash = nullptr)
    {
        Wide package(id);
        const ULONG value = static_cast<ULONG>(status);
        const SIZED_BUFFER buffer{hash != nullptr ? static_cast<ULONG>(hash->size()) : 0,
                                  hash != nullptr ? reinterpret_cast<PUCHAR>(const_cast<char *>(hash->data()))
                                                  : nullptr};
        Handle(BuildEvent(m_Program, &m_Bus, kEventPackageStatus,
                          {{5398, &package.String}, {4, &value}, {5420, hash != nullptr ? &buffer : nullptr}}));
    }

    void Action(UCHAR action, const UCHAR *id = kId)
    {
        const SIZED_BUFFER buffer{16, const_cast<PUCHAR>(id)};
        Handle(BuildEvent(m_Program, &m_Bus, kEventPelmAction, {{2497, &buffer}, {6533, &action}}));
    }

    void Upload(ULONG eventId, const std::string &path, ULONG service = PELM_UPLOAD_SERVICE_ID, ULONG64 result = 77)
    {
        Wide file(path);
        Handle(BuildEvent(
            m_Program, &m_Bus, eventId,
            {{16, &file.String}, {1028, &service}, {125, eventId != kEventUploadFailed ? &result : nullptr}}));
    }

    std::string Image() const { return QvInstallPath("PELM/bin/collector_linux64"); }
    std::string UploadPath(const UCHAR *id = kId) const
    {
        return QvInstallPath("PELM/results/") + FormatCollectionRequestId(id) + ".upload";
    }

    void Place(const std::string &bytes, mode_t mode = 0600)
    {
        std::ofstream(Image(), std::ios::binary) << bytes;
        ASSERT_EQ(chmod(Image().c_str(), mode), 0);
    }

    // The fake collector placed and announced as the package manager would.
    void PlaceFake()
    {
        const std::string fake = ReadFile(QV_FAKE_COLLECTOR);
        ASSERT_FALSE(fake.empty());
        Place(fake, 0755);
        // The first request teaches the actor its package id.
        Send(Request{});
        const std::string hash = Sha256(fake);
        Package(kPackage, 0, &hash);
        m_Bus.Clear();
    }

    std::vector<IEvent *> Statuses(const UCHAR *id = kId)
    {
        std::vector<IEvent *> out;
        for (IEvent *event : m_Bus.Of(kEventPelmStatus)) {
            if (HasRequestId(event, id)) {
                out.push_back(event);
            }
        }
        return out;
    }

    IEvent *WaitStatus(UCHAR state, const UCHAR *id = kId)
    {
        return m_Bus.WaitFor(kEventPelmStatus, [&](IEvent *event) {
            return HasRequestId(event, id) && FieldValue<UCHAR>(event, 6536, 0xFF) == state;
        });
    }

    void ExpectFailed(NTSTATUS error, ULONG reason, const UCHAR *id = kId)
    {
        IEvent *failed = WaitStatus(PELM_STATUS_FAILED, id);
        ASSERT_NE(failed, nullptr) << "no failed status; the log:\n" << m_Trace.Text();
        EXPECT_EQ(FieldValue<ULONG>(failed, 1787, 0xDEAD), static_cast<ULONG>(error)) << std::hex << error;
        EXPECT_EQ(FieldValue<ULONG>(failed, 6537, 0xDEAD), reason);
    }

    TraceCapture m_Trace{TRACE_LEVEL_INFORMATION};
    FakeHashServices m_HashServices;
    InstalledService<IHashServices> m_Hash{QvInstallHashServices, &m_HashServices};
    TempRoot m_Root;
    CompiledConfiguration m_Config{kCollectionSource};
    CollectionBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    ProgramContext m_Program{{CLID_PopulateEvent}};
    PelmCollectionActor *m_Actor = nullptr;
};

TEST_F(CollectionActorTest, FoldersAreMadeAndEmptied)
{
    for (const char *folder : {"PELM", "PELM/bin", "PELM/results", "PELM/tmp"}) {
        struct stat info {};
        ASSERT_EQ(stat(QvInstallPath(folder).c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 0777, 0750u) << folder;
    }
    // A later start empties the results folder.
    std::ofstream(QvInstallPath("PELM/results/left.log")) << "x";
    auto *second = new (QvNonPaged, QV_TAG_OBJECT) PelmCollectionActor(m_Program.Context());
    ASSERT_EQ(second->Initialize(), STATUS_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(QvInstallPath("PELM/results/left.log")));
    second->Release();
}

// The class table wraps each actor in one more class, whose destructor
// rewrites the object's virtual table before the actor's own destructor
// runs: by then the sweep's thread must be out of the actor for good
// (ThreadSanitizer reports the sweep's last call into it otherwise).
TEST_F(CollectionActorTest, TheLastReleaseStopsTheSweepBeforeAnyDestructor)
{
    class Wrapped final : public PelmCollectionActor {
    public:
        using PelmCollectionActor::PelmCollectionActor;
    };
    CollectionFirstSweepDelayForTest() = 1;
    g_ClockReads = 0;
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) Wrapped(m_Program.Context());
    actor->SetClockForTest(CountingClock);
    ASSERT_EQ(actor->Initialize(), STATUS_SUCCESS);
    CollectionFirstSweepDelayForTest() = 0;
    ASSERT_TRUE(actor->IsEnabled());
    EXPECT_TRUE(WaitUntil([] { return g_ClockReads > 0; })) << "the sweep never ran on its thread";
    EXPECT_EQ(actor->Release(), 0u);
}

TEST_F(CollectionActorTest, RequestsWithoutAnIdAreIgnored)
{
    Request r;
    r.Id = nullptr;
    Send(r);
    const UCHAR shortId[15] = {};
    const SIZED_BUFFER buffer{15, const_cast<PUCHAR>(shortId)};
    Handle(BuildEvent(m_Program, &m_Bus, kEventPelmRequest, {{2497, &buffer}}));
    EXPECT_TRUE(m_Bus.All().empty());
}

TEST_F(CollectionActorTest, MissingBinaryIsAskedForUnderTheThrottle)
{
    Send(Request{});
    ExpectFailed(static_cast<NTSTATUS>(0xC000000F), 2);
    auto required = m_Bus.Of(kEventPackageRequired);
    ASSERT_EQ(required.size(), 1u);
    EXPECT_EQ(FieldText(required[0], 104), QvInstallPath("PELM/bin"));
    EXPECT_EQ(FieldText(required[0], 5398), kPackage);
    // Unanswered: asked again only once 14.4 s have passed.
    g_Now += 14400;
    Send(Request{});
    EXPECT_EQ(m_Bus.Of(kEventPackageRequired).size(), 1u);
    g_Now += 1;
    Send(Request{});
    EXPECT_EQ(m_Bus.Of(kEventPackageRequired).size(), 2u);
    EXPECT_EQ(Statuses().size(), 3u);
}

TEST_F(CollectionActorTest, PackageStatusPreparesTheBinary)
{
    Send(Request{});
    Place("#!/bin/true\n");
    // Another package leaves the request pending; the same id in another
    // letter case is the same package.
    Package("OtherPackage", 0);
    EXPECT_TRUE(m_Actor->DownloadPending());
    Package("pelm_COLLECTOR", 0);
    EXPECT_FALSE(m_Actor->DownloadPending());
    struct stat info {};
    ASSERT_EQ(stat(Image().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0740u);
}

TEST_F(CollectionActorTest, PreparationRefusals)
{
    struct Case {
        const char *name;
        std::string bytes;
        std::string hash;
        bool withHash;
    };
    const std::string bytes = "#!/bin/true\n";
    const Case cases[] = {
        {"an empty file", "", "", false},
        {"a digest that differs", bytes, Sha256("other"), true},
        {"a digest of 31 bytes", bytes, Sha256(bytes).substr(0, 31), true},
    };
    for (const Case &c : cases) {
        m_Bus.Clear();
        Place(c.bytes);
        Send(Request{});
        Package(kPackage, 0, c.withHash ? &c.hash : nullptr);
        m_Bus.Clear();
        // Without a prepared binary a request fails with reason 2.
        Send(Request{});
        ExpectFailed(static_cast<NTSTATUS>(0xC000000F), 2);
        EXPECT_TRUE(m_Bus.Of(kEventPelmStatus).size() == 1u) << c.name;
    }
    // A failed download is only reported.
    m_Bus.Clear();
    Package(kPackage, static_cast<NTSTATUS>(0xC0000001));
    EXPECT_TRUE(m_Bus.All().empty());
}

TEST_F(CollectionActorTest, InternalActions)
{
    EXPECT_TRUE(m_Actor->CustomLimits());
    EXPECT_EQ(m_Actor->TimeoutPeriod(), 10000u);
    Action(8);
    EXPECT_FALSE(m_Actor->CustomLimits());
    EXPECT_EQ(m_Actor->TimeoutPeriod(), 600000u);
    Action(8);
    EXPECT_EQ(m_Actor->TimeoutPeriod(), 600000u);
    Action(7);
    Action(7);
    EXPECT_TRUE(m_Actor->CustomLimits());
    EXPECT_EQ(m_Actor->TimeoutPeriod(), 10000u);
    // Removal: the binary goes, action 9 follows, and a freshly placed
    // binary is removed instead of prepared.
    Place("#!/bin/true\n");
    Action(5);
    EXPECT_TRUE(m_Actor->RemovalMode());
    EXPECT_FALSE(std::filesystem::exists(Image()));
    auto actions = m_Bus.Of(kEventPelmAction);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(FieldValue<UCHAR>(actions[0], 6533, 0), 9);
    EXPECT_EQ(FieldBytes(actions[0], 2497), std::string(16, '\0'));
    Send(Request{});
    EXPECT_TRUE(m_Bus.Of(kEventPackageRequired).empty());
    Place("#!/bin/true\n");
    Package(kPackage, 0);
    EXPECT_FALSE(std::filesystem::exists(Image()));
    Action(6);
    EXPECT_FALSE(m_Actor->RemovalMode());
    TraceCapture trace(TRACE_LEVEL_ERROR);
    Action(42);
    EXPECT_TRUE(trace.Contains("Unhandled internal action request received: 42."));
}

TEST_F(CollectionActorTest, FailuresReachTheErrorManager)
{
    RecordingErrorManager errors;
    // An event the actor does not handle, and a failed download.
    const SIZED_BUFFER id{16, const_cast<PUCHAR>(kId)};
    const UCHAR state = 0;
    Handle(BuildEvent(m_Program, &m_Bus, kEventPelmStatus, {{2497, &id}, {6536, &state}}));
    Send(Request{});
    Package(kPackage, static_cast<NTSTATUS>(0xC0000034));
    auto *lfo = new (QvNonPaged, QV_TAG_OBJECT) PelmCollectionLfoRequestActor(m_Program.Context());
    IEvent *event = BuildEvent(m_Program, &m_Bus, kEventPelmStatus, {{2497, &id}, {6536, &state}});
    lfo->HandleEvent(nullptr, event, 0);
    event->Release();
    lfo->Release();
    ASSERT_EQ(errors.Reports().size(), 3u);
    const struct {
        ULONG facility;
        ULONG line;
        ULONG64 status;
    } expected[] = {{CLID_PelmCollectionActor, 316, 0xC000000D},
                    {CLID_PelmCollectionActor, 775, 0xC0000034},
                    {CLID_PelmCollectionLfoRequestActor, 136, 0xC000000D}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(errors.Reports()[i].Facility, expected[i].facility) << i;
        EXPECT_EQ(errors.Reports()[i].Status, static_cast<NTSTATUS>(0xE0120059)) << i;
        EXPECT_EQ(errors.Reports()[i].Line, expected[i].line) << i;
        EXPECT_EQ(errors.Reports()[i].Parameters[0], expected[i].status) << i;
    }
}

TEST_F(CollectionActorTest, UploadAnswersForOthersAreOnlyLogged)
{
    Upload(kEventUploadComplete, UploadPath(), 0x8000);
    Upload(kEventUploadComplete, UploadPath());
    Upload(kEventUploadFailed, UploadPath(kOtherId));
    EXPECT_TRUE(m_Bus.All().empty());
}

TEST_F(CollectionActorTest, LfoRequestsAreRefused)
{
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) PelmCollectionLfoRequestActor(m_Program.Context());
    ASSERT_EQ(actor->Initialize(), STATUS_SUCCESS);
    const UCHAR shortId[15] = {};
    const SIZED_BUFFER shortBuffer{15, const_cast<PUCHAR>(shortId)};
    IEvent *event = BuildEvent(m_Program, &m_Bus, kEventPelmLfoRequest, {{2497, &shortBuffer}});
    actor->HandleEvent(nullptr, event, 0);
    event->Release();
    EXPECT_TRUE(m_Bus.All().empty());
    const SIZED_BUFFER buffer{16, const_cast<PUCHAR>(kId)};
    for (int i = 0; i < 2; ++i) {
        event = BuildEvent(m_Program, &m_Bus, kEventPelmLfoRequest, {{2497, &buffer}});
        actor->HandleEvent(nullptr, event, 0);
        event->Release();
    }
    const auto answers = m_Bus.Of(kEventPelmStatus);
    ASSERT_EQ(answers.size(), 2u);
    for (IEvent *answer : answers) {
        EXPECT_TRUE(HasRequestId(answer, kId));
        EXPECT_EQ(FieldValue<UCHAR>(answer, 6536, 0xFF), 0);
        EXPECT_EQ(FieldValue<ULONG>(answer, 1787, 0), 0xC0000002u);
        EXPECT_EQ(FieldValue<ULONG>(answer, 6537, 0), 17u);
    }
    actor->Release();
}

// ---- whole collections (root) ---------------------------------------------------

class CollectionActorKernelTest : public CollectionActorTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the collector's sandbox needs root";
        }
        CollectionActorTest::SetUp();
        PlaceFake();
    }

    // The upload file's payload once the upload was asked for.
    std::string UploadedPayload(const UCHAR *id = kId)
    {
        IEvent *request = m_Bus.WaitFor(kEventUploadRequest, [&](IEvent *event) {
            return FieldBytes(event, 600) == std::string(reinterpret_cast<const char *>(id), 16);
        });
        if (request == nullptr) {
            ADD_FAILURE() << "no upload request";
            return "";
        }
        EXPECT_EQ(FieldValue<ULONG>(request, 1028, 0), 13u);
        EXPECT_EQ(FieldValue<USHORT>(request, 1029, 0), 1);
        EXPECT_EQ(FieldText(request, 15), UploadPath(id));
        const std::string file = ReadFile(UploadPath(id));
        UploadFileHeader header{};
        std::string payload;
        EXPECT_EQ(ReadUploadFile(file.data(), file.size(), 8 << 20, &header, &payload), STATUS_SUCCESS);
        EXPECT_EQ(header.Magic, UPLOAD_MAGIC_COLLECTOR);
        EXPECT_EQ(header.Kind, UPLOAD_KIND_COLLECTOR);
        EXPECT_EQ(memcmp(header.RequestId, id, 16), 0);
        return payload;
    }
};

TEST_F(CollectionActorKernelTest, OutputIsKeptUpToOneMebibyteAndUploaded)
{
    Request r;
    r.Command = "--stderr 1048577 --stdout 1048576";
    Send(r);
    ASSERT_NE(WaitStatus(PELM_STATUS_STARTED), nullptr);
    const std::string payload = UploadedPayload();
    ASSERT_EQ(payload.size(), 1048576u);
    for (size_t i = 0; i < payload.size(); i += 4093) {
        ASSERT_EQ(payload[i], static_cast<char>('a' + (i % 4096) % 26)) << i;
    }
    IEvent *finished = WaitStatus(PELM_STATUS_FINISHED);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->GetFieldData(1787), nullptr);
    EXPECT_NE(finished->GetFieldData(6535), nullptr);
    // The upload answer ends the collection and removes its files.
    Upload(kEventUploadUnneeded, UploadPath(), PELM_UPLOAD_SERVICE_ID, 99);
    IEvent *uploaded = WaitStatus(PELM_STATUS_UPLOADED);
    ASSERT_NE(uploaded, nullptr);
    EXPECT_EQ(FieldValue<ULONG64>(uploaded, 125, 0), 99u);
    EXPECT_EQ(m_Actor->RunningCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(UploadPath()));
}

TEST_F(CollectionActorKernelTest, EndingsGiveTheirStatuses)
{
    struct Case {
        const char *command;
        ULONG error; // 0: no error fields
        ULONG reason;
        const char *trace;
    };
    const Case cases[] = {
        {"--stderr 10", 0, 0, nullptr},
        {"--stderr 10 --exit 1", 1, 4, nullptr},
        {"--stderr 10 --exit 137", 137, 3, nullptr},
        {"--stderr 10 --forbidden --exit 3", 0xC0000001, 4, "Collector ended by signal 31"},
        {"--stderr 10 --int80-ptrace --exit 3", 0xC0000001, 4, "Collector ended by signal 31"},
    };
    UCHAR id[16] = {};
    for (const Case &c : cases) {
        TraceCapture trace(TRACE_LEVEL_ERROR);
        ++id[0];
        Request r;
        r.Id = id;
        r.Command = c.command;
        Send(r);
        IEvent *finished = WaitStatus(PELM_STATUS_FINISHED, id);
        ASSERT_NE(finished, nullptr) << c.command;
        EXPECT_EQ(FieldValue<ULONG>(finished, 1787, 0), c.error) << c.command;
        EXPECT_EQ(FieldValue<ULONG>(finished, 6537, 0), c.reason) << c.command;
        if (c.trace != nullptr) {
            EXPECT_TRUE(trace.Contains(c.trace)) << c.command << trace.Text();
        }
        EXPECT_EQ(UploadedPayload(id), std::string("abcdefghij")) << c.command;
        Upload(kEventUploadComplete, UploadPath(id));
        ASSERT_NE(WaitStatus(PELM_STATUS_UPLOADED, id), nullptr);
    }
}

TEST_F(CollectionActorKernelTest, FilterAdditions)
{
    // clone3 fails with ENOSYS (the C library then uses clone); fstat runs.
    Request r;
    r.Command = "--probe-calls";
    Send(r);
    EXPECT_EQ(UploadedPayload(), "clone3=38 fstat=0\n");
}

TEST_F(CollectionActorKernelTest, NoOutputFailsThePackaging)
{
    Request r;
    r.Command = "--exit 0";
    Send(r);
    ExpectFailed(STATUS_UNSUCCESSFUL, 6);
    IEvent *finished = WaitStatus(PELM_STATUS_FINISHED);
    ASSERT_NE(finished, nullptr);
    EXPECT_TRUE(m_Bus.Of(kEventUploadRequest).empty());
    // The failure removes the collection through internal action 4.
    IEvent *remove = m_Bus.WaitFor(kEventPelmAction, [](IEvent *e) { return FieldValue<UCHAR>(e, 6533, 0) == 4; });
    ASSERT_NE(remove, nullptr);
    EXPECT_TRUE(HasRequestId(remove, kId));
}

TEST_F(CollectionActorKernelTest, ChangedBinaryIsRefusedBeforeItRuns)
{
    std::ofstream(Image(), std::ios::binary | std::ios::app) << "x";
    Send(Request{});
    // Refused at the start, on this thread: no started status follows.
    ExpectFailed(STATUS_UNSUCCESSFUL, 3);
    for (IEvent *status : Statuses()) {
        EXPECT_EQ(FieldValue<UCHAR>(status, 6536, 0xFF), PELM_STATUS_FAILED);
    }
}

TEST_F(CollectionActorKernelTest, LimitsAreClampedIntoTheCgroup)
{
    struct Case {
        ULONG64 memory;
        UCHAR cpu;
        std::string expected;
    };
    const Case cases[] = {
        {1, 50, "memory=31457280 cpu=50000\n"},
        {4ull << 30, 25, "memory=536870912 cpu=25000\n"},
    };
    UCHAR id[16] = {};
    for (const Case &c : cases) {
        ++id[0];
        Request r;
        r.Id = id;
        r.Command = "--report-cgroup";
        r.Memory = c.memory;
        r.Cpu = c.cpu;
        r.Timeout = 5;
        Send(r);
        const std::string payload = UploadedPayload(id);
        if (qv::testing::CgroupV1KeepsMemorySoftLimit()) {
            EXPECT_EQ(payload, c.expected);
        } else {
            // The soft limit was written but this kernel keeps none: only the quota shows.
            EXPECT_EQ(payload.substr(payload.find(' ')), c.expected.substr(c.expected.find(' '))) << payload;
        }
        Upload(kEventUploadComplete, UploadPath(id));
    }
}

TEST_F(CollectionActorKernelTest, OneAtATimeOnEightProcessors)
{
    Request first;
    first.Command = "--stderr 1 --sleep 20000";
    first.Timeout = 5; // becomes 10 s
    Send(first);
    ASSERT_NE(WaitStatus(PELM_STATUS_STARTED), nullptr);
    Request second;
    second.Id = kOtherId;
    Send(second);
    ExpectFailed(STATUS_BUFFER_TOO_SMALL, 10, kOtherId);
    // The sweep ends the first once its time-out (10 s at least) has passed.
    m_Bus.Clear();
    g_Now += 9999;
    m_Actor->SweepForTest();
    EXPECT_TRUE(Statuses().empty());
    g_Now += 1;
    m_Actor->SweepForTest();
    ExpectFailed(STATUS_UNSUCCESSFUL, 11);
    Action(4);
    EXPECT_EQ(m_Actor->RunningCount(), 0u);
}

TEST_F(CollectionActorKernelTest, ReusedIdsAreRefused)
{
    // Twenty processors allow two at a time.
    CollectionProcessorCountForTest() = 20;
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) PelmCollectionActor(m_Program.Context());
    ASSERT_EQ(actor->Initialize(), STATUS_SUCCESS);
    std::swap(actor, m_Actor);
    actor->Release();
    PlaceFake();
    Request first;
    first.Command = "--stderr 1 --sleep 20000";
    Send(first);
    ASSERT_NE(WaitStatus(PELM_STATUS_STARTED), nullptr);
    Send(first);
    ExpectFailed(static_cast<NTSTATUS>(255), 8);
    EXPECT_EQ(m_Actor->RunningCount(), 1u);
}

} // namespace
