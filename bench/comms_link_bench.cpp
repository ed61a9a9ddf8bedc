// Events through the cloud link (Comms with its product time constants, its
// communications log and its TLS socket) to a loopback peer that acknowledges
// each event after 0, 10 or 100 ms, beside a bare TLS writer that sends the
// same frames, one SSL_write each, to the same peer. Each iteration hands a
// batch of events over and ends when the peer has read them all; the
// counters give events per second, the TCP bytes the peer received per
// event (TLS records included) and the process's CPU time per event.
// Streamed runs keep a backlog handed over, so they measure the rate of a
// loaded link; the bare writer's runs report the streamed link's share of
// their rate (link_share), the link's runs with an ack delay their share of
// the window's bound (window_share).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/link/comms.h"
#include "cloud/net/ssl_socket.h"
#include "cloud/testing/comms_record_builder.h"
#include "cloud/testing/loopback_cloud.h"
#include "cloud/testing/memory_link_settings.h"
#include "core/component_manager.h"
#include "core/event_codec.h"
#include "core/populate_event.h"
#include "core/testing/bus_harness.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"
#include "files/hash_context.h"
#include "runtime/base/services.h"
#include "runtime/testing/fake_settings_reader.h"
#include "sensor/state/tls_library.h"
#include "visibility/host/hw_feature_manager.h"

namespace {

using namespace std::chrono_literals;
using qv::testing::LoopbackCloud;
using Bytes = std::vector<unsigned char>;

constexpr ULONG kConfigurationLoaded = 0x348000AA;
constexpr ULONG kBenchEvent = 0x30800102;
constexpr int kBatch = 2000;
// A process event's worth of data: a few numbers and some text.
constexpr size_t kPayloadBytes = 160;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3EE class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver comms 0x3EE
    field 1    ContextTimeStamp           type 1      wire 0
    field 2    ContextProcessId           type 1      wire 0
    field 7    Count                      type 3      wire 0
    field 49   ConfigurationFormatVersion type 3      wire 0
    field 127  ConfigurationHeaderValue   type 11     wire 0
    field 128  ConfigurationBuild         type 3      wire 0
    field 129  ConfigurationHeaderValue2  type 3      wire 0
    field 477  ConnectTime                type 1      wire 0
    field 478  PreviousConnectTime        type 1      wire 0
    field 479  FailedConnectAttempts      type 3      wire 0
    field 480  ConnectionRoute            type 3      wire 0
    field 601  ContainmentState           type 3      wire 0
    field 2267 CertificateDigest          type 0x400F wire 2
    field 4158 LocalAddressV4             type 3      wire 0
    field 4159 LocalAddressV6             type 0x400F wire 2
    field 9000 Payload                    type 0x400F wire 2
    event 0x348000AA ConfigurationLoaded {
        ConfigurationFormatVersion ConfigurationHeaderValue ConfigurationBuild ConfigurationHeaderValue2
    }
    event 0x33000139 AgentConnect {
        ConfigurationFormatVersion ConfigurationHeaderValue ConfigurationBuild ConfigurationHeaderValue2
        ConnectTime PreviousConnectTime FailedConnectAttempts ConnectionRoute ContainmentState
        CertificateDigest optional LocalAddressV4 optional LocalAddressV6 optional
    }
    event 0x3080021F ConnectionLost {
        ConfigurationFormatVersion ConfigurationHeaderValue ConfigurationBuild ConfigurationHeaderValue2
    }
    event 0x30800102 BenchEvent { ContextTimeStamp ContextProcessId Count Payload }
    route BenchEvent { node never { no { now comms } } }
)";

class NoRestart final : public ISensorRestart {
public:
    NTSTATUS RequestRestart() override { return STATUS_SUCCESS; }
};

// What the link throws (connection state) is released at once.
class DiscardingBus final : public qv::testing::ManifestBus {
public:
    explicit DiscardingBus(const EventInfoManifest *manifest) : ManifestBus(manifest) {}
    void ThrowEvent(IEvent *event) override { event->Release(); }
    void ThrowEventNow(IEvent *event) override { event->Release(); }
};

DiscardingBus *g_Bus = nullptr;

NTSTATUS ActiveBusRoutine(ComponentContext *, ULONG interfaceId, void **object)
{
    if (g_Bus == nullptr) {
        *object = nullptr;
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    return g_Bus->QueryInterface(interfaceId, object);
}

bool WaitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// One Comms connected to one peer for the whole run.
struct LinkSetup {
    qv::testing::FakeSettingsReader Reader;
    qv::testing::CompiledConfiguration Config{kSource};
    std::unique_ptr<DiscardingBus> Bus;
    std::unique_ptr<qv::testing::ProgramContext> Program;
    qv::testing::LockedLinkSettings Settings;
    NoRestart Restart;
    qv::testing::CommsRecordBuilder Builder;
    LoopbackCloud Cloud;
    Comms *Link = nullptr;
    Bytes Payload = Bytes(kPayloadBytes, 0x5A);
    std::string Error;
    bool LinkStopped = false; // the bare writer took the peer over

    LinkSetup()
    {
        // A peer that closes turns a write into an error, not the end of the run.
        signal(SIGPIPE, SIG_IGN);
        if (!Cloud.Missing().empty()) {
            Error = Cloud.Missing();
            return;
        }
        Cloud.SetRecordFrames(false);
        if (!NT_SUCCESS(LoadTlsLibrary()) || !NT_SUCCESS(SslSocket::SslGlobalInitialize())) {
            Error = "no TLS library";
            return;
        }
        qv::testing::InstallBusTelemetry();
        IHardwareProperty *hardware = nullptr;
        if (!Config.Ok() || !NT_SUCCESS(CreateHwFeatureManager(&hardware))) {
            Error = "configuration or hardware features: " + Config.Error();
            return;
        }
        Program = std::make_unique<qv::testing::ProgramContext>(
            std::vector<ULONG>{CLID_Comms, CLID_SslSocket, CLID_TcpSocket, CLID_PopulateEvent, CLID_HwFeatureManager});
        if (!NT_SUCCESS(Program->Status())) {
            Error = "no component context";
            return;
        }
        Bus = std::make_unique<DiscardingBus>(&Config.Sub()->Manifest);
        Bus->SetContext(Program->Context());
        g_Bus = Bus.get();
        SetActiveEventBusRoutine(ActiveBusRoutine);
        Reader.Set(u"DP", {1, 0, 0, 0}); // no proxy
        QvInstallSettingsReader(&Reader);
        // The pin check hashes the peer's certificates.
        QvInstallHashServices(GetFileHashServices());

        qv::testing::CommsRecordBuilder::Endpoint endpoint;
        endpoint.Port = Cloud.Port();
        endpoint.DownloadPort = Cloud.Port();
        endpoint.CloudId = 1;
        endpoint.Pins.push_back(
            qv::testing::CommsRecordBuilder::PinFromDer(qv::testing::StandInCloud::Der("ca1"), 1));
        Builder.Add(endpoint);
        Builder.Build();
        if (!NT_SUCCESS(Comms::CreateWith(Program->Context(), kCommsTimings, &Settings, &Link, &Restart)) ||
            !NT_SUCCESS(Link->SetConfiguration(Builder.Data(), Builder.Size())) || !NT_SUCCESS(Link->Start())) {
            Error = "Comms did not start";
            return;
        }
        Deliver(MakeEvent(kConfigurationLoaded));
        if (!WaitUntil([&] { return Cloud.Connections() >= 1; }, 15s)) {
            Error = "Comms did not connect";
        }
    }
    ~LinkSetup()
    {
        if (Link != nullptr) {
            Link->Stop();
            Link->Release();
        }
        SetActiveEventBusRoutine(nullptr);
        g_Bus = nullptr;
        Bus.reset();
        Program.reset();
        QvInstallSettingsReader(nullptr);
        DestroyHwFeatureManager();
    }

    IEvent *MakeEvent(ULONG eventId, ULONG count = 0)
    {
        IPopulateEvent *populate = nullptr;
        if (!NT_SUCCESS(Program->Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)))) {
            return nullptr;
        }
        IEvent *event = nullptr;
        NTSTATUS status;
        if (eventId == kConfigurationLoaded) {
            const ULONG values[4] = {7, 15, 18909, 8};
            const USHORT header = 15;
            status = populate->FastPopulate(eventId, Bus.get(), &event, ULONG{49}, &values[0], ULONG{127}, &header,
                                            ULONG{128}, &values[2], ULONG{129}, &values[3], ULONG{0});
        } else {
            const ULONG64 stamp = 134000000000000000ull + count;
            const ULONG64 process = 0x0001000200030004ull + count;
            const SIZED_BUFFER payload{static_cast<ULONG>(Payload.size()), Payload.data()};
            status = populate->FastPopulate(eventId, Bus.get(), &event, ULONG{1}, &stamp, ULONG{2}, &process,
                                            ULONG{7}, &count, ULONG{9000}, &payload, ULONG{0});
        }
        populate->Release();
        return NT_SUCCESS(status) ? event : nullptr;
    }

    void Deliver(IEvent *event, ULONG deliveryFlags = 0)
    {
        if (event == nullptr) {
            return;
        }
        EVENT_DISPATCH_INFO info{Bus.get(), 0, nullptr};
        Link->HandleEvent(&info, event, deliveryFlags);
        event->Release();
    }
};

LinkSetup &Link()
{
    static LinkSetup setup;
    return setup;
}

// The CPU time of the whole process (link, peer and the events' making), in
// microseconds: runs of one build compared with another's show the link's share.
double ProcessCpuMicroseconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

void Report(benchmark::State &state, unsigned long long events, unsigned long long wireBytes, double cpuMicroseconds)
{
    state.counters["process_cpu_us_per_event"] = events != 0 ? cpuMicroseconds / static_cast<double>(events) : 0.0;
    state.SetItemsProcessed(static_cast<int64_t>(events));
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.counters["wire_bytes_per_event"] =
        events != 0 ? static_cast<double>(wireBytes) / static_cast<double>(events) : 0.0;
}

// Events per second of the runs so far, for the shares the later runs report.
struct Shares {
    std::mutex Lock;
    std::map<std::pair<long, long>, double> Link; // (ack delay, urgent) of the streamed runs
};
Shares &RunShares()
{
    static Shares shares;
    return shares;
}

// Frames a loaded link keeps in flight: the log's window for its priority.
constexpr double kWindowOrdinary = COMMS_LOG_WINDOW_NOT_URGENT;
constexpr double kWindowUrgent = COMMS_LOG_WINDOW_CLOSED;
// Streamed runs keep this many events handed over and not yet read: more
// than the window, well below a queue's limit.
constexpr unsigned long long kBacklog = 4000;

// Comms: HandleEvent serialises each event into the communications log; the
// send thread packs frames into its send buffer and writes them out, at most
// the log's window of unacknowledged frames at a time. Second argument 0:
// events of the default priority; 1: urgent ones (priority 3). Third
// argument 0 (batch): each iteration waits until the peer has read its
// batch, so the last frames' wait for the coalescing interval counts; 1
// (stream): the next batch is handed over once the backlog is below
// kBacklog, and the rate counts the frames read while the link is loaded.
// window_share: that rate over the window's bound, window frames per ack
// delay.
void BM_CommsLink(benchmark::State &state)
{
    LinkSetup &setup = Link();
    if (!setup.Error.empty()) {
        state.SkipWithError(setup.Error.c_str());
        return;
    }
    if (setup.LinkStopped) {
        state.SkipWithError("the link runs before the bare writer, which stops it");
        return;
    }
    const long delay = static_cast<long>(state.range(0));
    const bool urgent = state.range(1) != 0;
    const bool stream = state.range(2) != 0;
    setup.Cloud.SetAckDelay(std::chrono::milliseconds(delay));
    // Whatever earlier runs left in flight is read first.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * delay + 50));
    const ULONG flags = urgent ? COMMS_LOG_FLAG_PRIORITY_3 : 0;
    const unsigned long long startEvents = setup.Cloud.EventFramesRead();
    const unsigned long long startBytes = setup.Cloud.WireBytesRead();
    unsigned long long handedOver = startEvents;
    static ULONG sequence = 0;
    const auto started = std::chrono::steady_clock::now();
    const double cpuStarted = ProcessCpuMicroseconds();
    for (auto _ : state) {
        handedOver += kBatch;
        for (int i = 0; i < kBatch; ++i) {
            setup.Deliver(setup.MakeEvent(kBenchEvent, sequence++), flags);
        }
        const unsigned long long target = !stream ? handedOver : handedOver > kBacklog ? handedOver - kBacklog : 0;
        if (!WaitUntil([&] { return setup.Cloud.EventFramesRead() >= target; }, 120s)) {
            state.SkipWithError("the peer did not read the batch");
            return;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const unsigned long long events = setup.Cloud.EventFramesRead() - startEvents;
    Report(state, events, setup.Cloud.WireBytesRead() - startBytes, ProcessCpuMicroseconds() - cpuStarted);
    const double rate = seconds > 0 ? static_cast<double>(events) / seconds : 0.0;
    if (stream) {
        std::lock_guard lock(RunShares().Lock);
        RunShares().Link[{delay, urgent ? 1 : 0}] = rate;
    }
    if (delay > 0) {
        const double bound = (urgent ? kWindowUrgent : kWindowOrdinary) * 1000.0 / static_cast<double>(delay);
        state.counters["window_share"] = rate / bound;
    }
    // The backlog drains untimed (the loop has ended), so the next run
    // starts empty.
    WaitUntil([&] { return setup.Cloud.EventFramesRead() >= handedOver; }, 120s);
}
BENCHMARK(BM_CommsLink)
    ->ArgsProduct({{0, 10, 100}, {0, 1}, {0, 1}})
    ->ArgNames({"ack_delay_ms", "urgent", "stream"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The bare writer: a TLS client of the same library on the same peer, which
// sends a connect message, reads the answer, then writes each frame with its
// own SSL_write and reads the acknowledgements as they come.
class BareWriter {
public:
    explicit BareWriter(unsigned short port)
    {
        m_Context = SSL_CTX_new(TLS_client_method());
        m_Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_Context == nullptr || m_Fd < 0 ||
            connect(m_Fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
            return;
        }
        m_Ssl = SSL_new(m_Context);
        SSL_set_fd(m_Ssl, m_Fd);
        if (SSL_connect(m_Ssl) != 1) {
            return;
        }
        fcntl(m_Fd, F_SETFL, fcntl(m_Fd, F_GETFL) | O_NONBLOCK);
        Bytes connectMessage(111, 0);
        connectMessage[0] = 0x8F;
        connectMessage[1] = 0x01;
        Bytes answer(25);
        m_Ok = Write(connectMessage) && ReadExactly(answer.data(), answer.size());
    }
    ~BareWriter()
    {
        if (m_Ssl != nullptr) {
            SSL_free(m_Ssl);
        }
        if (m_Fd >= 0) {
            close(m_Fd);
        }
        if (m_Context != nullptr) {
            SSL_CTX_free(m_Context);
        }
        ERR_clear_error();
    }
    bool Ok() const { return m_Ok; }

    bool Write(const Bytes &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const int n = SSL_write(m_Ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            const int error = SSL_get_error(m_Ssl, n);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                return false;
            }
            DrainAcks();
            pollfd entry{m_Fd, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            poll(&entry, 1, 10);
        }
        return true;
    }

    // Reads and drops whatever acknowledgements have arrived.
    void DrainAcks()
    {
        unsigned char buffer[16384];
        while (SSL_read(m_Ssl, buffer, sizeof(buffer)) > 0) {
        }
        ERR_clear_error();
    }

private:
    bool ReadExactly(unsigned char *out, size_t count)
    {
        size_t done = 0;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (done < count && std::chrono::steady_clock::now() < end) {
            const int n = SSL_read(m_Ssl, out + done, static_cast<int>(count - done));
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            pollfd entry{m_Fd, POLLIN, 0};
            poll(&entry, 1, 10);
        }
        return done == count;
    }

    SSL_CTX *m_Context = nullptr;
    SSL *m_Ssl = nullptr;
    int m_Fd = -1;
    bool m_Ok = false;
};

void BM_BareTlsWriter(benchmark::State &state)
{
    LinkSetup &setup = Link();
    if (!setup.Error.empty()) {
        state.SkipWithError(setup.Error.c_str());
        return;
    }
    // The frame Comms sends for one event: its header and serialised event.
    IEvent *event = setup.MakeEvent(kBenchEvent, 1);
    ULONG length = 0;
    SerializeEvent(setup.Bus.get(), event, nullptr, 0, EVENT_FORMAT_CLOUD, &length);
    Bytes serialised(length);
    ULONG written = 0;
    const NTSTATUS status =
        SerializeEvent(setup.Bus.get(), event, serialised.data(), length, EVENT_FORMAT_CLOUD, &written);
    event->Release();
    if (!NT_SUCCESS(status)) {
        state.SkipWithError("the event does not serialise");
        return;
    }
    serialised.resize(written);

    // The link's own connection gives way: the peer serves one at a time.
    setup.Link->Stop();
    setup.LinkStopped = true;
    setup.Cloud.SetAckDelay(std::chrono::milliseconds(state.range(0)));
    std::this_thread::sleep_for(200ms);
    BareWriter writer(setup.Cloud.Port());
    if (!writer.Ok()) {
        state.SkipWithError("the bare writer did not connect");
        return;
    }
    const unsigned long long startEvents = setup.Cloud.EventFramesRead();
    const unsigned long long startBytes = setup.Cloud.WireBytesRead();
    unsigned long long transaction = 1;
    const auto started = std::chrono::steady_clock::now();
    const double cpuStarted = ProcessCpuMicroseconds();
    unsigned long long sent = startEvents;
    for (auto _ : state) {
        sent += kBatch;
        const unsigned long long target = sent > kBacklog ? sent - kBacklog : 0;
        for (int i = 0; i < kBatch; ++i) {
            if (!writer.Write(LoopbackCloud::EventFrame(transaction++ << 8, kBenchEvent, serialised))) {
                state.SkipWithError("the bare writer's write failed");
                return;
            }
        }
        if (!WaitUntil(
                [&] {
                    writer.DrainAcks();
                    return setup.Cloud.EventFramesRead() >= target;
                },
                120s)) {
            state.SkipWithError("the peer did not read the batch");
            return;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const unsigned long long events = setup.Cloud.EventFramesRead() - startEvents;
    Report(state, events, setup.Cloud.WireBytesRead() - startBytes, ProcessCpuMicroseconds() - cpuStarted);
    const double rate = seconds > 0 ? static_cast<double>(events) / seconds : 0.0;
    {
        // The streamed link's rate of ordinary frames over this writer's, at the same ack delay.
        std::lock_guard lock(RunShares().Lock);
        const auto found = RunShares().Link.find({static_cast<long>(state.range(0)), 0});
        if (found != RunShares().Link.end() && rate > 0) {
            state.counters["link_share"] = found->second / rate;
        }
    }
    WaitUntil(
        [&] {
            writer.DrainAcks();
            return setup.Cloud.EventFramesRead() >= sent;
        },
        120s);
}
BENCHMARK(BM_BareTlsWriter)
    ->Arg(0)
    ->Arg(10)
    ->Arg(100)
    ->ArgName("ack_delay_ms")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
