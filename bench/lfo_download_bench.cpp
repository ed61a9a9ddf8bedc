// Large-file downloads: the per-chunk header rewrite beside plain writes of
// the same 16 KiB chunks, and a whole SUCCESS response handled into a
// temporary file (receive, write, header per chunk, CRC, final rewrite)
// beside writing the same bytes to a file once. Sizes: 16 MiB and 256 MiB.
//
// End to end: LFODownloadActor fetching a 256 MiB file from the stand-in's
// download server over TLS pinned to the build's CA (request, temporary
// file with its header per chunk, CRC, final rewrite, SHA-256, rename, the
// completion event), beside a bare SslSocket on the same listener sending
// the same request and reading the same response bytes into memory. The
// stand-in reads, hashes and sends the file for both, so the pair shows what
// the actor adds to the TLS transfer; the ratio is the second's time over
// the first's.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/lfo/lfo_download.h"
#include "cloud/lfo/lfo_download_actor.h"
#include "cloud/net/ssl_socket.h"
#include "cloud/testing/comms_record_builder.h"
#include "cloud/testing/download_neighbours.h"
#include "cloud/testing/feeding_socket.h"
#include "cloud/testing/net_components.h"
#include "cloud/testing/stand_in_cloud.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/work_queue_components.h"
#include "detect/model/system_tag_actor.h"
#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/services.h"
#include "runtime/files/file.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/wide.h"
#include "sensor/state/tls_library.h"

namespace {

constexpr size_t kChunk = 16384;

std::string Payload(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>(i * 131 + (i >> 12));
    }
    return data;
}

void AppendBe(std::string &out, ULONG64 value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

void BM_ChunkWithHeaderRewrite(benchmark::State &state)
{
    qv::testing::TempRoot root;
    const std::string chunk = Payload(kChunk);
    const size_t chunks = static_cast<size_t>(state.range(0)) / kChunk;
    const bool header = state.range(1) != 0;
    for (auto _ : state) {
        int fd = -1;
        QvOpenFileAnsi((root.Path() / "opt" / "f").c_str(), QV_FILE_ACCESS_READ_WRITE,
                       QV_FILE_CREATE | QV_FILE_TRUNCATE, &fd);
        LfoFileHeader fileHeader{LFO_FILE_MAGIC, 1, 0, 0, {}, 0, 1, 0};
        QvSetFilePointer(fd, LFO_FILE_HEADER_SIZE, 0);
        ULONG remaining = static_cast<ULONG>(chunks * kChunk);
        for (size_t i = 0; i < chunks; ++i) {
            if (header) {
                WriteChunkUpdateHeader(fd, reinterpret_cast<const UCHAR *>(chunk.data()), kChunk, &fileHeader,
                                       &remaining);
            } else {
                ULONG written = 0;
                QvWriteFile(fd, chunk.data(), kChunk, &written);
            }
        }
        QvCloseFile(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunks * kChunk));
}
BENCHMARK(BM_ChunkWithHeaderRewrite)->Args({16 << 20, 1})->Args({16 << 20, 0})->Unit(benchmark::kMillisecond);

void BM_HandleSuccessResponse(benchmark::State &state)
{
    LoadTlsLibrary();
    qv::testing::TempRoot root;
    std::filesystem::create_directories(root.Path() / "opt" / "Downloads");
    const std::string payload = Payload(static_cast<size_t>(state.range(0)));
    std::string message;
    AppendBe(message, LFOPROTO_SUCCESS, 2);
    AppendBe(message, 2, 2);
    AppendBe(message, 54 + payload.size(), 4);
    AppendBe(message, 0, 4);
    AppendBe(message, payload.size(), 4);
    message.append(32, '\0');
    AppendBe(message, 0, 2);
    message += payload;
    AppendBe(message, crc32(0, reinterpret_cast<const Bytef *>(payload.data()), static_cast<uInt>(payload.size())), 4);
    std::vector<std::string> pieces;
    for (size_t at = 0; at < message.size(); at += kChunk) {
        pieces.push_back(message.substr(at, kChunk));
    }
    const bool protocol = state.range(1) != 0;
    for (auto _ : state) {
        std::filesystem::remove(root.Path() / "opt" / "Downloads" / "F");
        if (protocol) {
            LfoDownloadState download;
            int fd = -1;
            USHORT error = 0;
            GetLfoFileHeader("Downloads/F", &download, &fd, &error);
            qv::testing::FeedingSocket socket(pieces);
            LfoConnection connection;
            connection.Socket = &socket;
            LfoRedirectState redirect;
            UNICODE_STRING text{};
            USHORT code = 0;
            if (!NT_SUCCESS(HandleLfoResponse(&connection, fd, &download, &redirect, &text, &code))) {
                state.SkipWithError("the response was refused");
            }
            QvCloseFile(fd);
        } else {
            int fd = -1;
            QvOpenFileAnsi((root.Path() / "opt" / "Downloads" / "F").c_str(), QV_FILE_ACCESS_READ_WRITE,
                           QV_FILE_CREATE | QV_FILE_TRUNCATE, &fd);
            for (const auto &piece : pieces) {
                ULONG written = 0;
                QvWriteFile(fd, piece.data(), static_cast<ULONG>(piece.size()), &written);
            }
            QvCloseFile(fd);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_HandleSuccessResponse)
    ->Args({16 << 20, 1})
    ->Args({16 << 20, 0})
    ->Args({256 << 20, 1})
    ->Args({256 << 20, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// ---- the actor beside a bare TLS read, against the stand-in ---------------

constexpr size_t kServedSize = 256u << 20;
constexpr ULONG kCompletion = 0x30800217;
constexpr ULONG kAgentConnect = 0x33000139;

// Hands each completion's status to the waiting iteration.
class CompletionBus final : public qv::testing::ManifestBus, public IEventBusStopState {
public:
    using ManifestBus::ManifestBus;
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
    NTSTATUS IsEventNeeded(ULONG) override { return STATUS_EVENT_NEEDED; }
    void GetStopEvent(QV_EVENT **event) override { *event = nullptr; }
    BOOLEAN IsStopSignalled() override { return FALSE; }

    // The next completion's status; STATUS_IO_TIMEOUT when none came.
    NTSTATUS Wait()
    {
        std::unique_lock lock(m_Mutex);
        if (!m_Changed.wait_for(lock, std::chrono::minutes(5), [this] { return m_Done; })) {
            return STATUS_IO_TIMEOUT;
        }
        m_Done = false;
        return m_Status;
    }

private:
    void Keep(IEvent *event)
    {
        const auto *status = static_cast<const ULONG *>(event->GetFieldData(FIELD_STATUS));
        std::lock_guard lock(m_Mutex);
        m_Status = status != nullptr ? static_cast<NTSTATUS>(*status) : STATUS_UNSUCCESSFUL;
        m_Done = true;
        m_Changed.notify_all();
        event->Release();
    }
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Done = false;
    NTSTATUS m_Status = STATUS_SUCCESS;
};

// Every download is of the class that is never preempted.
class NeverPreempted final : public qv::testing::TestObject<ISystemTagState> {
public:
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        AddRef();
        *object = static_cast<ISystemTagState *>(this);
        return interfaceId == IID_ISystemTagState || interfaceId == IID_IObject ? STATUS_SUCCESS : STATUS_NOINTERFACE;
    }
    bool ContainsTag(const ULONG64 *) override { return true; }
};

// One stand-in, one served file and the pinned components for both halves.
struct Served {
    qv::testing::TempRoot Root;
    qv::testing::FakeSettingsReader Settings;
    qv::testing::CommsRecordBuilder Builder;
    CommsConfigurations Comms;
    std::unique_ptr<qv::testing::NetComponents> Components;
    std::unique_ptr<qv::testing::StandInCloud> Cloud;
    UCHAR Sha256[32] = {};
    std::string Reason;

    Served()
    {
        Reason = qv::testing::StandInCloud::Missing();
        if (!Reason.empty()) {
            return;
        }
        const std::filesystem::path files = Root.Path() / "served";
        std::filesystem::create_directories(files);
        const std::string data = Payload(kServedSize);
        std::ofstream(files / "big.bin", std::ios::binary)
            .write(data.data(), static_cast<std::streamsize>(data.size()));
        unsigned int length = 0;
        EVP_Digest(data.data(), data.size(), Sha256, &length, EVP_sha256(), nullptr);
        Cloud = std::make_unique<qv::testing::StandInCloud>(
            std::vector<std::string>{"--listener", "name=a,chain=leaf1+ca1", "--files", files.string()});
        if (!Cloud->Ready()) {
            Reason = Cloud->Reason();
            return;
        }
        Settings.Set(u"DP", {1, 0, 0, 0});
        Settings.Set(u"LFOComp", {0, 0, 0, 0}); // plain: the payload is the file
        QvInstallSettingsReader(&Settings);
        if (!NT_SUCCESS(LoadTlsLibrary()) || !NT_SUCCESS(SslSocket::SslGlobalInitialize())) {
            Reason = "OpenSSL could not be loaded";
            return;
        }
        qv::testing::CommsRecordBuilder::Endpoint endpoint;
        endpoint.Pins.push_back(
            qv::testing::CommsRecordBuilder::PinFromDer(qv::testing::StandInCloud::Der("ca1"), 1));
        Builder.Add(endpoint);
        Builder.Build();
        if (!NT_SUCCESS(Comms.Parse(Builder.Data(), Builder.Size())) || !NT_SUCCESS(Comms.SetActiveConfig(1))) {
            Reason = "the endpoint record was refused";
            return;
        }
        Components = std::make_unique<qv::testing::NetComponents>(&Comms, nullptr, true);
        if (!NT_SUCCESS(Components->Status())) {
            Reason = "the socket components did not start";
        }
    }
    ~Served() { QvInstallSettingsReader(nullptr); }
    bool Ok() const { return Reason.empty(); }
    USHORT Port() const { return Cloud->Port("a"); }
};

Served &SharedServed()
{
    static Served served;
    return served;
}

void BM_LfoDownloadActor256MiB(benchmark::State &state)
{
    Served &served = SharedServed();
    if (!served.Ok()) {
        state.SkipWithError(served.Reason.c_str());
        return;
    }
    qv::testing::CompiledConfiguration config(qv::testing::kDownloadActorSource);
    if (!config.Ok()) {
        state.SkipWithError(config.Error().c_str());
        return;
    }
    CompletionBus bus(&config.Sub()->Manifest);
    bus.SetContext(served.Components->Context());
    NeverPreempted tags;
    auto *passive = new (QvNonPaged, QV_TAG_OBJECT) GlobalPassiveQueue(served.Components->Context());
    void *queue = nullptr;
    if (!NT_SUCCESS(passive->Initialize()) || !NT_SUCCESS(passive->QueryInterface(IID_IWorkQueue, &queue))) {
        state.SkipWithError("the passive work queue did not start");
        passive->Release();
        return;
    }
    auto *neighbours = new qv::testing::FixedDownloadNeighbours(served.Components.get(), &bus,
                                                                static_cast<IWorkQueueObject *>(queue), &tags);
    static_cast<IWorkQueueObject *>(queue)->Release();
    auto *actor =
        new (QvNonPaged, QV_TAG_OBJECT) LFODownloadActor(served.Components->Context(), kLfoTimings, neighbours);
    IPopulateEvent *populate = nullptr;
    auto thrown = [&](ULONG eventId, auto... fields) {
        IEvent *event = nullptr;
        if (!NT_SUCCESS(served.Components->Create(CLID_PopulateEvent, IID_IPopulateEvent,
                                                  reinterpret_cast<void **>(&populate)))) {
            return false;
        }
        const NTSTATUS status = populate->FastPopulate(eventId, &bus, &event, fields..., ULONG{0});
        populate->Release();
        if (!NT_SUCCESS(status)) {
            return false;
        }
        actor->HandleEvent(nullptr, event, 0);
        event->Release();
        return true;
    };
    if (!NT_SUCCESS(actor->Initialize()) || !thrown(kAgentConnect)) {
        state.SkipWithError("the actor did not start");
    } else {
        qv::testing::Wide host("localhost");
        qv::testing::Wide path("/big.bin");
        qv::testing::Wide target("Data/big.bin");
        USHORT port = served.Port();
        ULONG completion = kCompletion;
        ULONG id = 0;
        SIZED_BUFFER digest{32, served.Sha256};
        const std::filesystem::path placed = served.Root.Path() / "opt" / "Data" / "big.bin";
        for (auto _ : state) {
            state.PauseTiming();
            std::filesystem::remove(placed); // else the digest check finds it in place
            state.ResumeTiming();
            if (!thrown(EVENT_LFO_DOWNLOAD_REQUEST, ULONG{57}, &host.String, ULONG{58}, &port, ULONG{59}, &path.String,
                        ULONG{15}, &target.String, ULONG{64}, &completion, ULONG{71}, &digest, ULONG{47}, &id) ||
                bus.Wait() != STATUS_SUCCESS) {
                state.SkipWithError("the download did not complete");
                break;
            }
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kServedSize));
    }
    actor->Release();
    passive->Release();
}
BENCHMARK(BM_LfoDownloadActor256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same request over a bare SslSocket on one connection, the response
// read in the socket's own chunks and dropped: what TLS and the stand-in
// alone cost.
void BM_BareTlsRead256MiB(benchmark::State &state)
{
    Served &served = SharedServed();
    if (!served.Ok()) {
        state.SkipWithError(served.Reason.c_str());
        return;
    }
    ISocket *socket = nullptr;
    qv::testing::Wide host("localhost");
    qv::testing::Wide path("/big.bin");
    ULONG route = 0;
    LONG64 timeout = SOCKET_ONE_SECOND * 30;
    if (!NT_SUCCESS(served.Components->Create(CLID_SslSocket, IID_ISocket, reinterpret_cast<void **>(&socket))) ||
        !NT_SUCCESS(socket->Connect(&host.String, served.Port(), nullptr, &timeout, 0, &route, nullptr))) {
        state.SkipWithError("no connection to the stand-in");
        if (socket != nullptr) {
            socket->Release();
        }
        return;
    }
    const UCHAR ids[16] = {};
    std::string request;
    BuildLfoGetRequest(&path.String, LfoDownloadState{}, nullptr, nullptr, ids, ids, &request);
    const ULONG64 expected = 54 + kServedSize;
    for (auto _ : state) {
        timeout = SOCKET_ONE_SECOND * 30;
        NTSTATUS status = socket->Send(reinterpret_cast<const UCHAR *>(request.data()),
                                       static_cast<LONG>(request.size()), nullptr, &timeout);
        ULONG64 received = 0;
        while (NT_SUCCESS(status) && received < expected) {
            UCHAR *data = nullptr;
            ULONG count = 0;
            status = socket->Receive(&data, &count);
            if (status == STATUS_PENDING) {
                timeout = SOCKET_ONE_SECOND * 30;
                status = socket->WaitForReceive(nullptr, &timeout);
                status = status == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : status;
                continue;
            }
            if (NT_SUCCESS(status) && count == 0) {
                status = STATUS_CONNECTION_DISCONNECTED;
            }
            received += count;
        }
        if (!NT_SUCCESS(status) || received != expected) {
            state.SkipWithError("the bare read failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kServedSize));
    socket->Release();
}
BENCHMARK(BM_BareTlsRead256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
