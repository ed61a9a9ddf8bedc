// As root, the loaded eBPF sensor on a test bus answers a diagnostic run
// with the real events of its trigger thread: the sensor's own process is
// excluded from the programs, all but that one thread. This bus carries the
// network events, so the listen and connect kinds must succeed; the kinds
// whose events this bus does not carry are left out of the run's triggers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/testing/fake_hash_services.h" // first: it allows the one-shot digests

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bpf/events/dns_event_actor.h"
#include "bpf/events/testing/network_test_support.h"
#include "bpf/events/testing/sensor_kernel_harness.h"
#include "bpf/loader/bpf_loader.h"
#include "core/class_table.h"
#include "core/collections/cc_format_factory.h"
#include "core/collections/cc_populate.h"
#include "core/event_throw.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "detect/model/system_tag_actor.h"
#include "health/diagnostics/diagnostic_trigger_runner.h"
#include "health/diagnostics/event_source_diagnostic.h"
#include "health/diagnostics/self_diagnostic_handler.h"
#include "runtime/base/services.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

constexpr ULONG kRunRequest = 0x30800BA9;
constexpr ULONG kResult = 0x30800BAA;
constexpr ULONG kSystemTags = 0x30800208;

const std::vector<CLASS_TABLE_ENTRY> &DiagnosticKernelClassTable()
{
    static const std::vector<CLASS_TABLE_ENTRY> table = RealSensorClasses({
        {CLID_ThrowEvent, CreateThrowEventInstance},
        {CLID_DnsEventActor, CreateDnsEventActor},
        {CLID_TagSet, CreateTagSetInstance},
        {CLID_SystemTagActor, CreateSystemTagActor},
        {CLID_ContextCollectionFormatFactory, CreateContextCollectionFormatFactory},
        {CLID_CcPopulateCollection, CreatePlain<CcPopulateCollection>},
        {CLID_SelfDiagnosticHandler, CreateSelfDiagnosticHandlerInstance},
        {CLID_EventSourceDiagnostic, CreateEventSourceDiagnosticInstance},
        {CLID_DiagnosticTriggerRunner, CreateDiagnosticTriggerRunnerInstance},
    });
    return table;
}

// The network bus with the self-diagnostics: their events, the handler and
// the source as receivers, the listen and connect events also to the source.
std::string DiagnosticBusSource()
{
    std::string source = NetworkBusSource();
    source.replace(source.find("class 0x47A"), 11,
                   "class 0x47A class 0x431 class 0x40D class 0x400044D class 0x448 class 0x44B class 0x40004EB "
                   "class 0x4F4 class 0x4F5");
    const std::string all = ConfigZeroText();
    const std::string block = Between(all, "# ---- Sensor health and self-diagnostics", "route OSVersionInfo");
    // The network source holds every field of ConfigZero already: only the events.
    std::string extra = "event 0x30800208 CurrentSystemTags { Tags }\n";
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("field ", 0) != 0) {
            extra += line + "\n";
        }
    }
    source += ConfigZeroFieldsMissingFrom(source + extra);
    source += extra;
    source.insert(source.find("\nroute ") + 1,
                  "receiver selfdiag 0x40004EB\nreceiver esdiag 0x4F4\nreceiver systemtags 0x400044D\n");
    source += "route CurrentSystemTags { node F { yes { now systemtags } } }\n";
    source += "route DiagnosticRunRequest { node F { yes { now selfdiag } } }\n";
    source += "route DiagnosticResult { node F { yes { now selfdiag now R } } }\n";
    source += "route DiagnosticRunSummary { node F { yes { now R } } }\n";
    for (const char *name : {"NetworkListenIP4", "NetworkConnectIP4"}) {
        const std::string route = std::string("route ") + name + " { node F { yes { now R";
        const size_t at = source.find(route);
        if (at != std::string::npos) {
            source.insert(at + route.size(), " now esdiag");
        }
    }
    return source;
}

TEST(SelfDiagnosticsKernelTest, RunSeesTheTriggerThreadsNetworkActivity)
{
    if (const char *why = SensorKernelSkipReason()) {
        GTEST_SKIP() << why;
    }
    InitializeContextCollections();
    TraceCapture trace(TRACE_LEVEL_WARNING);
    FakeHashServices hash;
    QvInstallHashServices(&hash);
    SensorKernelHarness kernel;
    std::string why;
    ASSERT_EQ(kernel.Create(DiagnosticBusSource(), DiagnosticKernelClassTable(), &why), STATUS_SUCCESS) << why;
    NetEventLog log;
    log.Attach(kernel.Bus());
    ASSERT_EQ(kernel.Start(&why), STATUS_SUCCESS) << why << "\n" << trace.Text();
    const struct {
        ULONG Id;
        const char *Name;
    } features[] = {{4, "def"}, {22, "net"}};
    for (const auto &feature : features) {
        EXPECT_TRUE(NT_SUCCESS(kernel.Loader()->UpdateFeatureState(feature.Id, feature.Name, 1))) << feature.Name;
    }
    EXPECT_TRUE(NT_SUCCESS(kernel.Loader()->SyncBpfProgramsWithFeatures()));

    // The runner the loader asked for the thread id is the one the source drives.
    void *view = nullptr;
    ASSERT_EQ(ComponentContextOps.CreateInstance(kernel.Context(), CLID_DiagnosticTriggerRunner,
                                                 IID_IDiagnosticTriggerRunner, &view),
              STATUS_SUCCESS);
    auto *runner = dynamic_cast<DiagnosticTriggerRunner *>(static_cast<IDiagnosticTriggerRunner *>(view));
    ASSERT_NE(runner, nullptr);
    LONG threadId = 0;
    ASSERT_EQ(runner->GetDiagnosticThreadId(&threadId), STATUS_SUCCESS);
    EXPECT_EQ(kernel.Loader()->GetSkeleton()->rodata->g_const_config.diag_tid, threadId);
    DiagnosticTriggerHooks hooks;
    hooks.SkipMask = (1u << DIAGNOSTIC_TRIGGER_PROCESS) | (1u << DIAGNOSTIC_TRIGGER_FILE);
    runner->SetHooksForTest(hooks);

    const ULONG64 tag = 0x18000000067Dull;
    ITagCollection *tags = nullptr;
    ASSERT_EQ(CreateTagCollectionFromTags(nullptr, &tag, 1, &tags), STATUS_SUCCESS);
    ASSERT_EQ(
        FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, kSystemTags, kernel.Bus(), ULONG{FIELD_TAGS}, &tags, ULONG{0}),
        STATUS_SUCCESS);
    tags->Release();

    view = nullptr;
    ASSERT_EQ(
        ComponentContextOps.CreateInstance(kernel.Context(), CLID_EventSourceDiagnostic, IID_IEventReceiver, &view),
        STATUS_SUCCESS);
    auto *source = dynamic_cast<EventSourceDiagnostic *>(static_cast<IEventReceiver *>(view));
    ASSERT_NE(source, nullptr);
    source->SetWaitTimeForTest(5000); // the left-out kinds never settle

    // A listen of this process's other threads stays unseen.
    const int own = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(own, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ASSERT_EQ(bind(own, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(own, 1), 0);
    ASSERT_EQ(getsockname(own, reinterpret_cast<sockaddr *>(&address), &size), 0);
    const ULONG64 ownPort = ntohs(address.sin_port);
    close(own);

    UCHAR runId[DIAGNOSTIC_RUN_ID_SIZE] = {0x5A, 1, 2, 3};
    SIZED_BUFFER id{DIAGNOSTIC_RUN_ID_SIZE, runId};
    const ULONG type = 1;
    ASSERT_EQ(FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, kRunRequest, kernel.Bus(), ULONG{FIELD_DIAGNOSTIC_RUN_ID},
                                        &id, ULONG{FIELD_DIAGNOSTIC_RUN_TYPE}, &type, ULONG{0}),
              STATUS_SUCCESS);

    // The run ends at its wait (the kinds left out never settle).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<ReceivedEvent> finals;
    while (std::chrono::steady_clock::now() < limit) {
        finals.clear();
        for (const ReceivedEvent &seen : log.Of(kResult)) {
            if (seen.Number(FIELD_DIAGNOSTIC_RESULT_CODE) != DIAGNOSTIC_RESULT_PENDING) {
                finals.push_back(seen);
            }
        }
        if (finals.size() >= DIAGNOSTIC_KIND_COUNT) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(finals.size(), DIAGNOSTIC_KIND_COUNT) << trace.Text();
    for (const ReceivedEvent &seen : finals) {
        const ULONG64 diagnostic = seen.Number(FIELD_DIAGNOSTIC_ID);
        if (diagnostic == 21 || diagnostic == 22) {
            EXPECT_EQ(seen.Number(FIELD_DIAGNOSTIC_RESULT_CODE), DIAGNOSTIC_RESULT_SUCCEEDED)
                << diagnostic << " " << seen.Text(FIELD_DIAGNOSTIC_RESULT_TEXT) << "\n"
                << trace.Text();
        } else if (diagnostic >= 18 && diagnostic <= 20) {
            // The file kinds' tags are not set here.
            EXPECT_EQ(seen.Number(FIELD_DIAGNOSTIC_RESULT_CODE), DIAGNOSTIC_RESULT_FAILED) << diagnostic;
            EXPECT_EQ(seen.Text(FIELD_DIAGNOSTIC_RESULT_TEXT), "Feature disabled via tag") << diagnostic;
        } else {
            // The program run is left out: this bus has no process events.
            EXPECT_EQ(seen.Number(FIELD_DIAGNOSTIC_RESULT_CODE), DIAGNOSTIC_RESULT_NOT_OBSERVED) << diagnostic;
            EXPECT_EQ(seen.Text(FIELD_DIAGNOSTIC_RESULT_TEXT), "Trigger has not fired") << diagnostic;
        }
    }
    const std::vector<ReceivedEvent> listens = log.Of(EVENT_NETWORK_LISTEN_IP4);
    EXPECT_FALSE(listens.empty());
    for (const ReceivedEvent &seen : listens) {
        EXPECT_NE(seen.Number(168), ownPort) << "a listen of an excluded thread was reported";
    }
    runner->Release();
    static_cast<IEventReceiver *>(source)->Release();
    kernel.Stop();
    QvInstallHashServices(nullptr);
}

} // namespace
