// The resource utilisation actor against the real host and process: poll
// types 0 and 1, requests it ignores, and the sensor event's fields.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "health/resource_utilization_actor.h"
#include "health/telemetry.h"
#include "runtime/base/services.h"
#include "visibility/host/system_info.h"

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::ProgramContext;
using qv::testing::RecordingBus;

// The manifest entries as ConfigZero declares them.
constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x4000459 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver resource 0x4000459
    field 1    ContextTimeStamp              type 1      wire 0
    field 2467 ResourcePollType              type 11     wire 0
    field 2462 AverageHostMemory             type 3      wire 0
    field 2463 MaxHostMemory                 type 3      wire 0
    field 2464 AverageHostCpu                type 3      wire 0
    field 2465 MaxHostCpu                    type 3      wire 0
    field 5668 AverageSensorPss              type 1      wire 0
    field 5669 MaxSensorPss                  type 1      wire 0
    field 5670 CurrentSensorPss              type 1      wire 0
    field 5671 AverageSensorCpu              type 11     wire 0
    field 5672 MaxSensorCpu                  type 11     wire 0
    field 5673 CurrentSensorCpu              type 11     wire 0
    field 6944 AverageCgroupCpu              type 11     wire 0
    field 6945 CurrentCgroupCpu              type 11     wire 0
    field 6946 MaxCgroupCpu                  type 11     wire 0
    field 6947 AverageCgroupMemory           type 1      wire 0
    field 6948 CurrentCgroupMemory           type 1      wire 0
    field 6949 MaxCgroupMemory               type 1      wire 0
    field 6950 AverageCgroupWorkingSet       type 1      wire 0
    field 6951 CurrentCgroupWorkingSet       type 1      wire 0
    field 6952 MaxCgroupWorkingSet           type 1      wire 0
    field 2438 SystemUptime                  type 1      wire 0
    field 5780 SensorUptime                  type 1      wire 0
    field 5781 SensorAbnormallyTerminated    type 12     wire 0
    field 7197 SensorOpenFiles               type 3      wire 0
    field 7285 SensorReadBytes               type 1      wire 0
    field 7286 SensorWriteBytes              type 1      wire 0
    field 7287 SensorCancelledWriteBytes     type 1      wire 0
    common ContextTimeStamp optional tag 1001
    event 0x31000683 ResourceUtilizationRequest { ResourcePollType optional }
    event 0x31000684 OtherRequest { ResourcePollType optional }
    event 0x31000682 ResourceUtilization { AverageHostMemory MaxHostMemory AverageHostCpu MaxHostCpu }
    event 0x33000C5D SensorProcessResourceUtilization {
        AverageSensorPss MaxSensorPss CurrentSensorPss AverageSensorCpu MaxSensorCpu CurrentSensorCpu
        AverageCgroupMemory optional MaxCgroupMemory optional CurrentCgroupMemory optional
        AverageCgroupWorkingSet optional MaxCgroupWorkingSet optional CurrentCgroupWorkingSet optional
        AverageCgroupCpu optional MaxCgroupCpu optional CurrentCgroupCpu optional
        SensorAbnormallyTerminated SystemUptime SensorUptime SensorOpenFiles SensorReadBytes SensorWriteBytes
        SensorCancelledWriteBytes
    }
    route ResourceUtilizationRequest { node never { no { now resource } } }
)";

std::string CpuLine()
{
    std::ifstream in("/proc/stat");
    std::string line;
    std::getline(in, line);
    return line;
}

// Waits (up to 10 s) until the "cpu" line of /proc/stat changes.
bool WaitForCpuTick()
{
    const std::string first = CpuLine();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
        if (CpuLine() != first) {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

// A request-shaped event of type 1668.
constexpr ULONG kOtherRequest = 0x31000684;

class ResourceUtilizationActorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        m_Previous = QvInstallTelemetryServices(GetTelemetryServices());
        ASSERT_EQ(InitializeTelemetryRoot(), STATUS_SUCCESS);
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        void *view = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_ResourceUtilizationActor, IID_IEventReceiver, &view), STATUS_SUCCESS);
        m_Actor = static_cast<IEventReceiver *>(view);
    }
    void TearDown() override
    {
        m_Bus.ReleaseThrown();
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
        ShutdownTelemetry();
        QvInstallTelemetryServices(m_Previous);
    }

    // Hands the actor one request and returns the ids of what it threw.
    std::vector<ULONG> Request(ULONG eventId, const USHORT *pollType)
    {
        m_Bus.ReleaseThrown();
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        EXPECT_EQ(populate->FastPopulate(eventId, &m_Bus, &event, ULONG{FIELD_RESOURCE_POLL_TYPE}, pollType, ULONG{0}),
                  STATUS_SUCCESS);
        populate->Release();
        EVENT_DISPATCH_INFO info{};
        info.Bus = &m_Bus;
        m_Actor->HandleEvent(&info, event, 0);
        event->Release();
        std::vector<ULONG> ids;
        for (const RecordingBus::Throw &thrown : m_Bus.Throws()) {
            ids.push_back(thrown.Event->GetEventId());
        }
        return ids;
    }

    IEvent *Thrown(ULONG eventId)
    {
        for (const RecordingBus::Throw &thrown : m_Bus.Throws()) {
            if (thrown.Event->GetEventId() == eventId) {
                return thrown.Event;
            }
        }
        return nullptr;
    }

    CompiledConfiguration m_Config{kSource};
    ITelemetryServices *m_Previous = nullptr;
    ProgramContext m_Program{
        {CLID_PopulateEvent, CLID_SystemInfo, CLID_SensorProcessInfo, CLID_ResourceUtilizationActor}};
    RecordingBus m_Bus{&m_Config.Sub()->Manifest};
    IEventReceiver *m_Actor = nullptr;
};

TEST_F(ResourceUtilizationActorTest, PollTypesSampleAndReport)
{
    const USHORT sample = 0;
    const USHORT report = 1;
    const USHORT unknown = 7;
    struct Case {
        const char *name;
        ULONG eventId;
        const USHORT *pollType;
        std::vector<ULONG> expected;
    };
    const Case cases[] = {
        {"sample only", EVENT_RESOURCE_UTILIZATION_REQUEST, &sample, {}},
        {"no poll type", EVENT_RESOURCE_UTILIZATION_REQUEST, nullptr, {}},
        {"unknown poll type", EVENT_RESOURCE_UTILIZATION_REQUEST, &unknown, {}},
        {"another event type", kOtherRequest, &report, {}},
        {"report",
         EVENT_RESOURCE_UTILIZATION_REQUEST,
         &report,
         {EVENT_RESOURCE_UTILIZATION, EVENT_SENSOR_PROCESS_RESOURCE_UTILIZATION}},
    };
    for (const Case &c : cases) {
        if (c.pollType == &report && c.eventId == EVENT_RESOURCE_UTILIZATION_REQUEST) {
            // The host's CPU figure needs the counters of /proc/stat to move
            // between the two samples (they count in clock ticks).
            ASSERT_TRUE(WaitForCpuTick());
        }
        EXPECT_EQ(Request(c.eventId, c.pollType), c.expected) << c.name;
    }

    IEvent *host = Thrown(EVENT_RESOURCE_UTILIZATION);
    ASSERT_NE(host, nullptr);
    const auto *maxMemory = static_cast<const ULONG *>(host->GetFieldData(FIELD_MAX_HOST_MEMORY));
    ASSERT_NE(maxMemory, nullptr);
    EXPECT_GT(*maxMemory, 0u);
    EXPECT_NE(host->GetFieldData(FIELD_CONTEXT_TIME_STAMP), nullptr);

    IEvent *sensor = Thrown(EVENT_SENSOR_PROCESS_RESOURCE_UTILIZATION);
    ASSERT_NE(sensor, nullptr);
    // The report covers the sample of its own request: Pss is there.
    const auto *pss = static_cast<const ULONG64 *>(sensor->GetFieldData(FIELD_CURRENT_SENSOR_PSS));
    ASSERT_NE(pss, nullptr);
    EXPECT_GT(*pss, 0u);
    const auto *files = static_cast<const ULONG *>(sensor->GetFieldData(FIELD_SENSOR_OPEN_FILES));
    ASSERT_NE(files, nullptr);
    EXPECT_GT(*files, 2u);
    // Outside namespaced mode there are no cgroup statistics.
    for (USHORT field = 6944; field <= 6952; ++field) {
        EXPECT_EQ(sensor->GetFieldData(field), nullptr) << field;
    }
}

TEST_F(ResourceUtilizationActorTest, SensorReportGoesOutWhenTheHostReportCannot)
{
    // A first report has one CPU sample of the host only: no host average.
    const USHORT report = 1;
    EXPECT_EQ(Request(EVENT_RESOURCE_UTILIZATION_REQUEST, &report),
              std::vector<ULONG>{EVENT_SENSOR_PROCESS_RESOURCE_UTILIZATION});
}

} // namespace

namespace {

// The bus attaches the actor's telemetry view, which is the process
// figures' controller, so their arrays sit under "QVT/EventBus/SensorProcess/".
TEST_F(ResourceUtilizationActorTest, TelemetryViewIsTheSensorProcessController)
{
    void *view = nullptr;
    ASSERT_EQ(m_Actor->QueryInterface(IID_ITelemetryController, &view), STATUS_SUCCESS);
    auto *component = static_cast<ITelemetryComponent *>(view);
    PCUNICODE_STRING name = ReferencedUnicodeString::GetString(component->GetNamingContext()->m_Name);
    EXPECT_EQ(std::u16string(name->Buffer, name->Length / 2), u"SensorProcess");
    component->Release();
}

} // namespace
