// The container information actor against a recording bus and the fake
// Docker engine: queuing and its refusals, retries per engine type, the
// give-up notices, the information events and the name translations.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/core_classes.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"
#include "core/work_queue_components.h"
#include "runtime/base/pool.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/state/backend.h"
#include "visibility/containers/oci_container_info_actor.h"
#include "visibility/containers/testing/fake_engine.h"
#include "visibility/containers/tests/fake_tool.h"
#include "visibility/containers/tests/test_strings.h"

// The classes the test creates, not the programs' whole table.
constexpr CLASS_TABLE_ENTRY kOciTestClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
};
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kOciTestClasses; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::FakeEngine;
using qv::testing::ProgramContext;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x400044B class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver oci 0x400044B
    field 1    ContextTimeStamp   type 1 wire 0
    field 6    F6                 type 1 wire 0
    field 14   F14                type 1 wire 0
    field 107  UserId             type 3 wire 0
    field 108  GroupId            type 3 wire 0
    field 1753 OciContainerName   type 0x2006 wire 2
    field 1754 OciContainerId     type 0x400F wire 2
    field 1759 OciContainerImageId type 0x400F wire 2
    field 1760 OOMKilled          type 12 wire 0
    field 1761 Pid                type 3 wire 0
    field 1762 Name               type 0x2006 wire 2
    field 1763 CgroupPath         type 0x2006 wire 2
    field 1764 Links              type 0x2006 wire 2
    field 1765 PublishAllPorts    type 12 wire 0
    field 1766 Privileged         type 12 wire 0
    field 1767 ReadonlyRootfs     type 12 wire 0
    field 1768 Devices            type 0x2006 wire 2
    field 1769 OomKillDisable     type 12 wire 0
    field 1770 User               type 0x2006 wire 2
    field 1771 Tty                type 12 wire 0
    field 1772 Env                type 0x2006 wire 2
    field 1773 OciImageName       type 0x2006 wire 2
    field 1774 Labels             type 0x2006 wire 2
    field 1775 IPv4               type 3 wire 0
    field 1776 Mounts             type 0x2006 wire 2
    field 1777 OciImageId         type 0x400F wire 2
    field 1778 RepoTags           type 0x2006 wire 2
    field 1779 RepoDigests        type 0x2006 wire 2
    field 1780 ImageLabels        type 0x2006 wire 2
    field 1781 OciEngineType      type 3 wire 0
    field 1782 EngineVersion      type 0x2006 wire 2
    field 1783 EngineIndexServerAddress type 0x2006 wire 2
    field 4923 F4923              type 1 wire 0
    field 5421 ComplianceResult   type 3 wire 0
    field 5559 GatheringStatus    type 11 wire 0
    field 6817 IsImage            type 12 wire 0
    field 6818 FailureReason      type 11 wire 0
    field 6874 CompletionFlag     type 12 wire 0
    field 6943 StateLocation      type 0x2006 wire 2
    event 0x3080051E OciContainerNameEvent { F6 optional F14 optional ContextTimeStamp optional OciEngineType optional UserId optional GroupId optional OciContainerName optional }
    event 0x30800A85 OciContainerNameEvent2 { F14 optional ContextTimeStamp optional F4923 optional OciContainerName optional }
    event 0x3080052A OciContainerInfoRequest { OciContainerId optional OciContainerName optional OciEngineType optional StateLocation optional UserId optional GroupId optional }
    event 0x3080052E OciImageInfoRequest { OciContainerId optional OciImageId optional OciEngineType optional UserId optional GroupId optional OciImageName optional StateLocation optional }
    event 0x30800531 OciContainerEngineInfoRequest { OciEngineType optional UserId optional GroupId optional }
    event 0x3500052B OciContainerInfo { OciContainerId OciContainerImageId OciEngineType OOMKilled Pid Name optional CgroupPath optional Links optional PublishAllPorts Privileged ReadonlyRootfs Devices optional OomKillDisable User optional Tty OciImageName optional Labels optional Env optional IPv4 Mounts optional GatheringStatus ComplianceResult optional }
    event 0x3100052F OciImageInfoEvent { OciImageId RepoTags optional RepoDigests optional ImageLabels optional OciEngineType }
    event 0x30800532 OciContainerEngineInfoEvent { OciEngineType UserId GroupId EngineVersion optional EngineIndexServerAddress optional }
    event 0x31000F5E OciContainerInformationGatheringCompleted { OciContainerId optional IsImage CompletionFlag FailureReason OciEngineType }
    event 0x3200051F OciContainerIdEvent { F6 optional F14 optional OciContainerId ContextTimeStamp optional OciEngineType optional UserId optional GroupId optional OciContainerName optional }
    event 0x30800A86 OciContainerIdEvent2 { F14 optional ContextTimeStamp optional F4923 optional OciContainerId OciContainerName optional }
    event 0x30800126 BusInitialization { }
    route OciContainerInfoRequest { node never { no { now oci } } }
)";

class OciBus : public qv::testing::ManifestBus {
public:
    using ManifestBus::ManifestBus;
    ~OciBus()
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
    std::vector<IEvent *> Events()
    {
        std::lock_guard lock(m_Lock);
        return m_Events;
    }

private:
    std::mutex m_Lock;
    std::vector<IEvent *> m_Events;
};

OciBus *g_Bus = nullptr;
const char *const kNoPodman[] = {"/nonexistent/podman", nullptr};
const char *const kNoCrictl[] = {"/nonexistent/crictl", nullptr};
const char *const kNoCtr[] = {"/nonexistent/ctr", nullptr};
const char *const kNoContainerd[] = {"/nonexistent/containerd.sock", nullptr};

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    g_Bus->AddRef();
    *object = static_cast<IEventBus *>(g_Bus);
    return STATUS_SUCCESS;
}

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

class OciActorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        g_Bus = &m_Bus;
        SetActiveEventBusRoutine(&ActiveBus);
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) OciContainerInfoActor(m_Program.Context());
        ASSERT_EQ(m_Actor->Initialize(), STATUS_SUCCESS);
        m_Actor->SetDockerSocketForTest(m_SocketPath.c_str());
        m_Actor->SetPodmanCandidatesForTest(kNoPodman);
        m_Actor->SetCrioForTest(kNoCrictl, m_CrioSocket.c_str());
        m_Actor->SetContainerdForTest(kNoCtr, kNoContainerd);
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
        SetActiveEventBusRoutine(nullptr);
        g_Bus = nullptr;
    }

    // A request event with the given fields (null pointers leave them out).
    IEvent *Request(ULONG eventId, const SIZED_BUFFER *containerId, const UNICODE_STRING *name, ULONG engine,
                    const SIZED_BUFFER *imageId = nullptr, const UNICODE_STRING *imageName = nullptr)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        NTSTATUS status;
        if ((eventId & 0xFFFF) == OCI_EVENT_CONTAINER_REQUEST) {
            status = populate->FastPopulate(eventId, &m_Bus, &event, ULONG{1754}, containerId, ULONG{1753}, name,
                                            ULONG{1781}, &engine, ULONG{0});
        } else if ((eventId & 0xFFFF) == OCI_EVENT_IMAGE_REQUEST) {
            status = populate->FastPopulate(eventId, &m_Bus, &event, ULONG{1754}, containerId, ULONG{1777}, imageId,
                                            ULONG{1781}, &engine, ULONG{1773}, imageName, ULONG{0});
        } else {
            status = populate->FastPopulate(eventId, &m_Bus, &event, ULONG{1781}, &engine, ULONG{0});
        }
        EXPECT_EQ(status, STATUS_SUCCESS);
        populate->Release();
        m_Requests.push_back(event);
        return event;
    }
    IEvent *NameEvent(ULONG eventId, const UNICODE_STRING *name, ULONG engine)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        const ULONG64 stamp = 77;
        const NTSTATUS status =
            (eventId & 0xFFFF) == OCI_EVENT_NAME
                ? populate->FastPopulate(eventId, &m_Bus, &event, ULONG{1}, &stamp, ULONG{1781}, &engine, ULONG{1753},
                                         name, ULONG{0})
                : populate->FastPopulate(eventId, &m_Bus, &event, ULONG{1}, &stamp, ULONG{1753}, name, ULONG{0});
        EXPECT_EQ(status, STATUS_SUCCESS);
        populate->Release();
        m_Requests.push_back(event);
        return event;
    }
    ~OciActorTest() override
    {
        for (IEvent *event : m_Requests) {
            event->Release();
        }
    }
    std::vector<IEvent *> Thrown(ULONG eventId)
    {
        std::vector<IEvent *> out;
        for (IEvent *event : m_Bus.Events()) {
            if (event->GetEventId() == eventId) {
                out.push_back(event);
            }
        }
        return out;
    }

    qv::testing::TempRoot m_Root;
    std::string m_SocketPath = (m_Root.Path() / "docker.sock").string();
    std::string m_CrioSocket = (m_Root.Path() / "crio.sock").string();
    CompiledConfiguration m_Config{kSource};
    OciBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    ProgramContext m_Program{{CLID_PopulateEvent}};
    OciContainerInfoActor *m_Actor = nullptr;
    std::vector<IEvent *> m_Requests;
    UCHAR m_IdBytes[OCI_ID_SIZE] = {0xC0, 0xFF, 0xEE};
    SIZED_BUFFER m_Id{OCI_ID_SIZE, m_IdBytes};
};

const std::string kImageDigits(64, 'b');

TEST_F(OciActorTest, DockerAnswersContainerRequestsOfTypes1And256)
{
    FakeEngine engine(m_SocketPath);
    ASSERT_TRUE(engine.Ok());
    // Type 256 passes CRI-O's endpoint check and asks crictl (missing) and
    // Podman (missing) before Docker.
    FakeEngine crio(m_CrioSocket);
    ASSERT_TRUE(crio.Ok());
    const std::string env = "[\"E=" + std::string(8995, 'x') + "\"]";
    engine.Add({"GET /containers/",
                FakeEngine::Ok200(R"({"Id":"c","Name":"/web","Image":"sha256:)" + kImageDigits +
                                  R"(","State":{"Pid":17},"Config":{"Env":)" + env + "}}"),
                0});
    for (ULONG type : {ULONG{OCI_ENGINE_DOCKER}, ULONG{OCI_ENGINE_ALL}}) {
        EXPECT_EQ(m_Actor->HandleEventStatus(&m_Bus, Request(0x3080052A, &m_Id, nullptr, type)), STATUS_SUCCESS);
    }
    ASSERT_TRUE(WaitFor([&] { return m_Actor->EntriesDone() == 2; }));
    const auto events = Thrown(OCI_EVENT_CONTAINER_INFO);
    ASSERT_EQ(events.size(), 2u);
    for (IEvent *event : events) {
        EXPECT_EQ(*static_cast<const ULONG *>(event->GetFieldData(1781)), ULONG{OCI_ENGINE_DOCKER});
        EXPECT_EQ(*static_cast<const ULONG *>(event->GetFieldData(1761)), 17u);
        const auto *image = static_cast<const SIZED_BUFFER *>(event->GetFieldData(1759));
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(image->Size, OCI_ID_SIZE);
        EXPECT_EQ(image->Data[0], 0xBB);
        const auto *sentEnv = static_cast<const UNICODE_STRING *>(event->GetFieldData(1772));
        ASSERT_NE(sentEnv, nullptr);
        EXPECT_EQ(sentEnv->Length, OCI_MAX_SENT_LIST_BYTES); // 9000 bytes cut to 8192
        EXPECT_EQ(event->GetFieldData(5421), nullptr);       // compliance off
    }
}

TEST_F(OciActorTest, MissingSocketRunsThreeTimesThenReports13)
{
    EXPECT_EQ(m_Actor->HandleEventStatus(&m_Bus, Request(0x3080052A, &m_Id, nullptr, OCI_ENGINE_DOCKER)),
              STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return m_Actor->EntriesDone() == 1; }));
    EXPECT_EQ(m_Actor->RunsDone(), 3u);
    const auto events = Thrown(OCI_EVENT_GATHERING_COMPLETED);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*static_cast<const USHORT *>(events[0]->GetFieldData(6818)), USHORT{OCI_REASON_DOCKER_FAILED});
    EXPECT_EQ(*static_cast<const ULONG *>(events[0]->GetFieldData(1781)), ULONG{OCI_ENGINE_DOCKER});
    EXPECT_EQ(*static_cast<const UCHAR *>(events[0]->GetFieldData(6817)), 0);
}

// Without a CRI-O socket the chain ends at its endpoint check (reason 10).
TEST_F(OciActorTest, NobodyAnswering256KeepsTheTypeAfterFourRuns)
{
    EXPECT_EQ(m_Actor->HandleEventStatus(&m_Bus, Request(0x3080052A, &m_Id, nullptr, OCI_ENGINE_ALL)), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return m_Actor->EntriesDone() == 1; }));
    EXPECT_EQ(m_Actor->RunsDone(), 4u);
    const auto events = Thrown(OCI_EVENT_GATHERING_COMPLETED);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*static_cast<const ULONG *>(events[0]->GetFieldData(1781)), ULONG{OCI_ENGINE_ALL});
    EXPECT_EQ(*static_cast<const USHORT *>(events[0]->GetFieldData(6818)), USHORT{OCI_REASON_NO_CRIO_ENDPOINT});
}

TEST_F(OciActorTest, ContainerdAnswers256AsType4AndWithoutCtrReports3)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "ctr runs with set credentials, which needs root";
    }
    FakeTool ctr("ctr");
    const std::string dir = fs::path(ctr.Candidates()[0]).parent_path().string();
    const std::string socket = dir + "/containerd.sock";
    FakeEngine listener(socket);
    ASSERT_TRUE(listener.Ok());
    const char *sockets[] = {socket.c_str(), "/nonexistent/k3s.sock", "/nonexistent/garden.sock", nullptr};
    const std::string hex = "c0ffee" + std::string(58, '0');
    const std::string words = "-a " + socket + " -n k8s.io ";
    ctr.Reply(words + "c info " + hex, R"({"ID":")" + hex + R"(","Labels":{"io.kubernetes.container.name":"web"}})");
    ctr.Reply(words + "snapshot info " + hex, R"({"Parent":"sha256:p1"})");
    ctr.Reply(words + "content ls", "DIGEST\nsha256:" + kImageDigits + " 1kB overlayfs=sha256:p1\n");
    ctr.Reply(words + "t ls", "TASK PID STATUS\n" + hex + " 808 RUNNING\n");
    m_Actor->SetContainerdForTest(ctr.Candidates(), sockets);
    EXPECT_EQ(m_Actor->HandleEventStatus(&m_Bus, Request(0x3080052A, &m_Id, nullptr, OCI_ENGINE_ALL)), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return m_Actor->EntriesDone() == 1; }));
    const auto events = Thrown(OCI_EVENT_CONTAINER_INFO);
    ASSERT_EQ(events.size(), 1u) << ctr.Log();
    EXPECT_EQ(*static_cast<const ULONG *>(events[0]->GetFieldData(1781)), ULONG{OCI_ENGINE_CONTAINERD});
    EXPECT_EQ(*static_cast<const ULONG *>(events[0]->GetFieldData(1761)), 808u);
    const auto *image = static_cast<const SIZED_BUFFER *>(events[0]->GetFieldData(1759));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->Data[0], 0xBB);

    // No trusted ctr: seven runs, then reason 3.
    m_Actor->SetContainerdForTest(kNoCtr, sockets);
    EXPECT_EQ(m_Actor->HandleEventStatus(&m_Bus, Request(0x3080052A, &m_Id, nullptr, OCI_ENGINE_CONTAINERD)),
              STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return m_Actor->EntriesDone() == 2; }));
    EXPECT_EQ(m_Actor->RunsDone(), 8u);
    const auto failed = Thrown(OCI_EVENT_GATHERING_COMPLETED);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(*static_cast<const USHORT *>(failed[0]->GetFieldData(6818)), USHORT{OCI_REASON_NO_CTR});
    EXPECT_EQ(*static_cast<const ULONG *>(failed[0]->GetFieldData(1781)), ULONG{OCI_ENGINE_CONTAINERD});
}

TEST_F(OciActorTest, UnknownEngineTypeReportsToTheErrorManager)
{
    qv::testing::RecordingErrorManager errors;
    qv::testing::TraceCapture trace;
    EXPECT_EQ(m_Actor->HandleEventStatus(&m_Bus, Request(0x30800531, nullptr, nullptr, 7)), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return m_Actor->EntriesDone() == 1; }));
    EXPECT_EQ(m_Actor->RunsDone(), 2u);
    ASSERT_EQ(errors.Reports().size(), 1u);
    const auto &report = errors.Reports()[0];
    EXPECT_EQ(report.Facility, CLID_OciContainerInfoActor);
    EXPECT_EQ(report.Status, OCI_STATUS_ENGINE_REQUEST_FAILED);
    EXPECT_EQ(report.Line, 263u);
    EXPECT_EQ(report.Parameters[0], 0xC0000002u);
    EXPECT_TRUE(trace.Contains("After 1 attempts")) << trace.Text();
}

TEST_F(OciActorTest, TagsSwitchComplianceAndFailureNotices)
{
    class Tags : public qv::testing::TestObject<IEvent> {
    public:
        explicit Tags(ITagCollection *tags) : m_Tags(tags) {}
        NTSTATUS QueryInterface(ULONG, void **object) override
        {
            *object = nullptr;
            return STATUS_NOINTERFACE;
        }
        ULONG GetEventId() override { return 0x30800208; }
        const void *GetFieldData(USHORT field) override { return field == 337 ? &m_Tags : nullptr; }
        NTSTATUS Marshal() override { return STATUS_SUCCESS; }
        LONG GetEventKind() override { return 0; }

    private:
        ITagCollection *m_Tags;
    };
    const ULONG64 tags[] = {OCI_NO_FAILURE_NOTICES_TAG, OCI_COMPLIANCE_TAG};
    ITagCollection *quiet = nullptr;
    ASSERT_EQ(CreateTagCollectionFromTags(m_Program.Context(), tags, 2, &quiet), STATUS_SUCCESS);
    Tags event(quiet);
    EXPECT_EQ(m_Actor->HandleEventStatus(&m_Bus, &event), STATUS_SUCCESS);
    EXPECT_TRUE(m_Actor->ComplianceEnabled());
    EXPECT_FALSE(m_Actor->FailureNoticesEnabled());
    EXPECT_EQ(m_Actor->HandleEventStatus(&m_Bus, Request(0x3080052A, &m_Id, nullptr, OCI_ENGINE_DOCKER)),
              STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return m_Actor->EntriesDone() == 1; }));
    EXPECT_TRUE(Thrown(OCI_EVENT_GATHERING_COMPLETED).empty());
    Tags none(nullptr);
    EXPECT_EQ(m_Actor->HandleEventStatus(&m_Bus, &none), STATUS_UNSUCCESSFUL);
    quiet->Release();
}

TEST_F(OciActorTest, IdsAndNamesOfOtherLengthsAreRefusedBeforeQueuing)
{
    UCHAR shortBytes[31] = {};
    SIZED_BUFFER shortId{31, shortBytes};
    UCHAR longBytes[33] = {};
    SIZED_BUFFER longId{33, longBytes};
    std::wstring longName(65, L'a');
    std::u16string units(longName.begin(), longName.end());
    UNICODE_STRING name{static_cast<USHORT>(units.size() * 2), static_cast<USHORT>(units.size() * 2),
                        reinterpret_cast<PWSTR>(units.data())};
    EXPECT_EQ(m_Actor->HandleEventStatus(&m_Bus, Request(0x3080052A, &shortId, nullptr, OCI_ENGINE_DOCKER)),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Actor->HandleEventStatus(&m_Bus, Request(0x3080052A, &longId, nullptr, OCI_ENGINE_DOCKER)),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Actor->HandleEventStatus(&m_Bus, Request(0x3080052A, &m_Id, &name, OCI_ENGINE_DOCKER)),
              STATUS_INVALID_PARAMETER);
    // An image request for containerd needs the image name.
    EXPECT_EQ(m_Actor->HandleEventStatus(&m_Bus, Request(0x3080052E, &m_Id, nullptr, OCI_ENGINE_CONTAINERD, &m_Id)),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Actor->RunsDone(), 0u);
}

TEST_F(OciActorTest, NameEventsBecomeIdEvents)
{
    const std::u16string digits = u"0123456789abcdef0123456789ABCDEF";
    UNICODE_STRING plain{64, 64, reinterpret_cast<PWSTR>(const_cast<char16_t *>(digits.data()))};
    EXPECT_EQ(m_Actor->HandleEventStatus(&m_Bus, NameEvent(0x3080051E, &plain, OCI_ENGINE_DOCKER)), STATUS_SUCCESS);
    const std::u16string uuid = u"01234567-89ab-cdef-0123-456789abcdef";
    UNICODE_STRING dashed{72, 72, reinterpret_cast<PWSTR>(const_cast<char16_t *>(uuid.data()))};
    EXPECT_EQ(m_Actor->HandleEventStatus(&m_Bus, NameEvent(0x30800A85, &dashed, OCI_ENGINE_DOCKER)), STATUS_SUCCESS);
    auto ids = Thrown(OCI_EVENT_ID);
    ASSERT_EQ(ids.size(), 1u);
    const auto *id = static_cast<const SIZED_BUFFER *>(ids[0]->GetFieldData(1754));
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->Data[0], 0x01);
    EXPECT_EQ(id->Data[15], 0xEF);
    EXPECT_EQ(id->Data[16], 0x00);
    EXPECT_EQ(ids[0]->GetFieldData(1753), nullptr);
    EXPECT_EQ(*static_cast<const ULONG64 *>(ids[0]->GetFieldData(1)), 77u);
    auto ids2 = Thrown(OCI_EVENT_ID2);
    ASSERT_EQ(ids2.size(), 1u);
    EXPECT_NE(ids2[0]->GetFieldData(1753), nullptr);

    const std::u16string tiny = u"ab";
    UNICODE_STRING two{4, 4, reinterpret_cast<PWSTR>(const_cast<char16_t *>(tiny.data()))};
    EXPECT_EQ(m_Actor->HandleEventStatus(&m_Bus, NameEvent(0x3080051E, &two, OCI_ENGINE_DOCKER)),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Actor->HandleEventStatus(&m_Bus, NameEvent(0x3080051E, &plain, OCI_ENGINE_PODMAN)),
              STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(Thrown(OCI_EVENT_ID).size(), 1u);

    // The kernel-module build has no eBPF name events to translate.
    SetRunningSensorBuild(SENSOR_BUILD_KERNEL);
    const NTSTATUS kernel = m_Actor->HandleEventStatus(&m_Bus, NameEvent(0x3080051E, &plain, OCI_ENGINE_DOCKER));
    SetRunningSensorBuild(SENSOR_BUILD_BPF);
    EXPECT_EQ(kernel, STATUS_SUCCESS);
    EXPECT_EQ(Thrown(OCI_EVENT_ID).size(), 1u);
}

TEST(OciHexTest, OnlySixtyFourDigitsConvert)
{
    UCHAR id[OCI_ID_SIZE] = {};
    const std::u16string prefixed = u"sha256:" + std::u16string(64, u'a');
    UNICODE_STRING text{static_cast<USHORT>(prefixed.size() * 2), static_cast<USHORT>(prefixed.size() * 2),
                        reinterpret_cast<PWSTR>(const_cast<char16_t *>(prefixed.data()))};
    EXPECT_EQ(HexNameToBytes(&text, id), STATUS_INVALID_PARAMETER); // 71 units
    text.Buffer += 7;
    text.Length = text.MaximumLength = 128;
    EXPECT_EQ(HexNameToBytes(&text, id), STATUS_SUCCESS);
    EXPECT_EQ(id[31], 0xAA);
}

} // namespace
