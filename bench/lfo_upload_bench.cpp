// Upload throughput: LFOUploadActor sending a 256 MiB file to the stand-in's
// upload service (open, SHA-256, CRC-32, 64 KiB chunks, answers between
// chunks), beside the same payload written by a bare SslSocket on the same
// listener (no file, no digests on the sensor's side: what the TLS link and
// the stand-in alone cost). Both report bytes per second.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "cloud/lfo/lfo_upload_actor.h"
#include "cloud/net/ssl_socket.h"
#include "cloud/testing/comms_record_builder.h"
#include "cloud/testing/net_components.h"
#include "cloud/testing/stand_in_cloud.h"
#include "files/hash_context.h"
#include "runtime/base/pool.h"
#include "runtime/base/services.h"
#include "runtime/tables/checksums.h"
#include "runtime/testing/fake_settings_reader.h"

namespace {

constexpr size_t kSize = 256u << 20;

struct Setup {
    qv::testing::FakeSettingsReader Settings;
    qv::testing::CommsRecordBuilder Builder;
    CommsConfigurations Comms;
    std::unique_ptr<qv::testing::NetComponents> Components;
    std::unique_ptr<qv::testing::StandInCloud> Cloud;
    std::filesystem::path Folder;
    bool Ok = false;

    Setup()
    {
        char pattern[] = "/tmp/lfobench.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return;
        }
        Folder = pattern;
        Cloud = std::make_unique<qv::testing::StandInCloud>(std::vector<std::string>{
            "--listener", "name=a,chain=leaf1+ca1", "--uploads", (Folder / "uploads").string()});
        if (!Cloud->Ready()) {
            return;
        }
        Settings.Set(u"DP", {1, 0, 0, 0});
        QvInstallSettingsReader(&Settings);
        QvInstallHashServices(GetFileHashServices());
        if (!NT_SUCCESS(LoadTlsLibrary()) || !NT_SUCCESS(SslSocket::SslGlobalInitialize())) {
            return;
        }
        qv::testing::CommsRecordBuilder::Endpoint endpoint;
        endpoint.Pins.push_back(
            qv::testing::CommsRecordBuilder::PinFromDer(qv::testing::StandInCloud::Der("ca1"), 1));
        Builder.Add(endpoint);
        Builder.Build();
        Ok = NT_SUCCESS(Comms.Parse(Builder.Data(), Builder.Size())) && NT_SUCCESS(Comms.SetActiveConfig(1));
        Components = std::make_unique<qv::testing::NetComponents>(&Comms);
        Ok = Ok && NT_SUCCESS(Components->Status());
    }
    ~Setup()
    {
        Cloud.reset();
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
    }
    // A file of kSize bytes whose first 8 bytes are the round, so each round
    // is new to the cloud.
    std::string Source(ULONG64 round)
    {
        const std::string path = (Folder / "source").string();
        std::string data(kSize, '\0');
        for (size_t i = 0; i < data.size(); i += 4096) {
            data[i] = static_cast<char>(i >> 12);
        }
        memcpy(data.data(), &round, sizeof(round));
        std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
        return path;
    }
    void ClearUploads()
    {
        std::error_code ignored;
        for (const auto &entry : std::filesystem::directory_iterator(Folder / "uploads", ignored)) {
            std::filesystem::remove(entry.path(), ignored);
        }
    }
};

Setup &Shared()
{
    static Setup setup;
    return setup;
}

class Link final : public ILfoUploadLink {
public:
    Link(qv::testing::NetComponents *components, USHORT port) : m_Components(components), m_Port(port) {}
    NTSTATUS ReadIds(UCHAR customer[LFO_ID_SIZE], UCHAR agent[LFO_ID_SIZE]) override
    {
        memset(customer, 1, LFO_ID_SIZE);
        memset(agent, 2, LFO_ID_SIZE);
        return STATUS_SUCCESS;
    }
    NTSTATUS CreateSocket(ISocket **socket) override
    {
        return m_Components->Create(CLID_SslSocket, IID_ISocket, reinterpret_cast<void **>(socket));
    }
    NTSTATUS GetEndpoint(std::u16string *host, USHORT *port, USHORT *) override
    {
        *host = u"localhost";
        *port = m_Port;
        return STATUS_SUCCESS;
    }

private:
    qv::testing::NetComponents *m_Components;
    USHORT m_Port;
};

class Opener final : public ILfoUploadSourceOpener {
public:
    int Open(const char *path, const LfoUploadIdentity &, ULONG64 *size) override
    {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            *size = static_cast<ULONG64>(lseek(fd, 0, SEEK_END));
            lseek(fd, 0, SEEK_SET);
        }
        return fd;
    }
};

class Outcomes final : public ILfoUploadEvents {
public:
    NTSTATUS Throw(const LfoUploadEventData &event) override
    {
        std::lock_guard lock(m_Mutex);
        if (event.EventId != EVENT_LFO_UPLOAD_START) {
            m_Last = event.EventId;
            m_Changed.notify_all();
        }
        return STATUS_SUCCESS;
    }
    ULONG Wait()
    {
        std::unique_lock lock(m_Mutex);
        m_Changed.wait_for(lock, std::chrono::minutes(5), [this] { return m_Last != 0; });
        const ULONG last = m_Last;
        m_Last = 0;
        return last;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    ULONG m_Last = 0;
};

void BM_LfoUploadActor256MiB(benchmark::State &state)
{
    Setup &setup = Shared();
    if (!setup.Ok) {
        state.SkipWithError("no stand-in (python3, openssl or the PKI missing)");
        return;
    }
    auto *events = new Outcomes();
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) LFOUploadActor(
        setup.Components->Context(), kLfoTimings, new Link(setup.Components.get(), setup.Cloud->Port("a")),
        new Opener(), nullptr, events);
    if (!NT_SUCCESS(actor->Initialize())) {
        state.SkipWithError("the actor did not start");
        actor->Release();
        return;
    }
    ULONG64 round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        setup.ClearUploads();
        LfoUploadRequest request;
        request.Flags = 13;
        const std::string path = setup.Source(++round);
        request.Path.assign(path.begin(), path.end());
        state.ResumeTiming();
        actor->Submit(request);
        if (events->Wait() != EVENT_LFO_UPLOAD_DATA_COMPLETE) {
            state.SkipWithError("the upload did not complete");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    actor->Release();
}
BENCHMARK(BM_LfoUploadActor256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same messages from memory over a bare SslSocket: hello, request with
// the digest computed beforehand, the payload in 64 KiB sends, the result.
void BM_BareTlsPayload256MiB(benchmark::State &state)
{
    Setup &setup = Shared();
    if (!setup.Ok) {
        state.SkipWithError("no stand-in (python3, openssl or the PKI missing)");
        return;
    }
    std::string data(kSize, '\0');
    for (size_t i = 0; i < data.size(); i += 4096) {
        data[i] = static_cast<char>(i >> 12);
    }
    const auto *bytes = reinterpret_cast<const UCHAR *>(data.data());
    ULONG64 round = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        setup.ClearUploads();
        ++round;
        memcpy(data.data(), &round, sizeof(round));
        UCHAR digest[32];
        unsigned int length = 0;
        EVP_Digest(bytes, data.size(), digest, &length, EVP_sha256(), nullptr);
        const ULONG crc = RtlComputeCrc32(0, bytes, static_cast<ULONG>(data.size()));
        ISocket *socket = nullptr;
        setup.Components->Create(CLID_SslSocket, IID_ISocket, reinterpret_cast<void **>(&socket));
        state.ResumeTiming();
        UNICODE_STRING host{18, 20, const_cast<PWSTR>(u"localhost")};
        ULONG route = 0;
        LONG64 timeout = SOCKET_ONE_SECOND * 30;
        USHORT lfoStatus = 0;
        UCHAR ids[16]{};
        UCHAR hello[LFO_HELLO_SIZE];
        LfoBuildHello(ids, ids, hello);
        bool ok = NT_SUCCESS(socket->Connect(&host, setup.Cloud->Port("a"), nullptr, &timeout, 0, &route, nullptr)) &&
                  NT_SUCCESS(LfoExchangeHello(socket, hello, nullptr, SOCKET_ONE_SECOND * 30,
                                              SOCKET_ONE_SECOND * 30, &lfoStatus));
        const char path[] = "/bench";
        UCHAR request[LFO_REQUEST_FIXED_SIZE + sizeof(path) - 1];
        LfoBuildUploadRequestHeader(digest, 1, 13, static_cast<ULONG>(kSize), 1, sizeof(path) - 1, request);
        memcpy(request + LFO_REQUEST_FIXED_SIZE, path, sizeof(path) - 1);
        UCHAR answer[28];
        timeout = SOCKET_ONE_SECOND * 30;
        ok = ok && NT_SUCCESS(socket->Send(request, sizeof(request), nullptr, &timeout)) &&
             NT_SUCCESS(socket->ReceiveExact(answer, 28, nullptr, &timeout));
        ULONG64 uploadId = 0;
        for (int i = 8; i < 16; ++i) {
            uploadId = (uploadId << 8) | answer[i];
        }
        UCHAR header[LFO_PAYLOAD_HEADER_SIZE];
        LfoBuildPayloadHeader(uploadId, 1, 13, static_cast<ULONG>(kSize), true, header);
        ok = ok && NT_SUCCESS(socket->Send(header, sizeof(header), nullptr, &timeout));
        for (size_t sent = 0; ok && sent < kSize; sent += LFO_PAYLOAD_CHUNK_SIZE) {
            timeout = SOCKET_ONE_SECOND * 30;
            ok = NT_SUCCESS(socket->Send(bytes + sent, LFO_PAYLOAD_CHUNK_SIZE, nullptr, &timeout));
        }
        UCHAR trailer[4];
        LfoBuildPayloadTrailer(crc, trailer);
        timeout = SOCKET_ONE_SECOND * 60;
        ok = ok && NT_SUCCESS(socket->Send(trailer, 4, nullptr, &timeout)) &&
             NT_SUCCESS(socket->ReceiveExact(answer, 16, nullptr, &timeout)) && answer[15] == 0;
        socket->Release();
        if (!ok) {
            state.SkipWithError("the bare transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_BareTlsPayload256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
