// Connect, TLS handshake and pin check of SslSocket against one listener of
// the stand-in cloud (tls_connect_compare.sh runs it beside
// `openssl s_time -new` on the same listener). --port=N names the listener;
// without it the program starts a stand-in of its own.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cloud/net/ssl_socket.h"
#include "cloud/testing/comms_record_builder.h"
#include "cloud/testing/net_components.h"
#include "cloud/testing/stand_in_cloud.h"
#include "runtime/base/services.h"
#include "runtime/testing/fake_settings_reader.h"

namespace {

unsigned short g_Port = 0;

struct Setup {
    qv::testing::FakeSettingsReader Settings;
    qv::testing::CommsRecordBuilder Builder;
    CommsConfigurations Comms;
    std::unique_ptr<qv::testing::NetComponents> Components;
    std::unique_ptr<qv::testing::StandInCloud> Cloud;
    bool Ok = false;

    Setup()
    {
        if (g_Port == 0) {
            Cloud = std::make_unique<qv::testing::StandInCloud>(
                std::vector<std::string>{"--listener", "name=a,chain=leaf1+ca1"});
            if (!Cloud->Ready()) {
                return;
            }
            g_Port = Cloud->Port("a");
        }
        Settings.Set(u"DP", {1, 0, 0, 0});
        QvInstallSettingsReader(&Settings);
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
};

Setup &Shared()
{
    static Setup setup;
    return setup;
}

void BM_SslConnectHandshakePin(benchmark::State &state)
{
    Setup &setup = Shared();
    if (!setup.Ok) {
        state.SkipWithError("no stand-in listener (python3, openssl or the PKI missing)");
        return;
    }
    UNICODE_STRING host{18, 20, const_cast<PWSTR>(u"localhost")};
    for (auto _ : state) {
        auto *socket = new (QvNonPaged, QV_TAG_OBJECT) SslSocket(setup.Components->Context());
        socket->SetVerbose(false);
        if (!NT_SUCCESS(socket->SSLInit())) {
            state.SkipWithError("SSLInit failed");
            socket->Release();
            return;
        }
        ULONG route = 0;
        const NTSTATUS status = socket->Connect(&host, g_Port, nullptr, nullptr, 0, &route, nullptr);
        if (!NT_SUCCESS(status)) {
            state.SkipWithError("connect failed");
            socket->Release();
            return;
        }
        socket->Disconnect();
        socket->Release();
    }
    state.counters["connections/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SslConnectHandshakePin)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--port=", 7) == 0) {
            g_Port = static_cast<unsigned short>(atoi(argv[i] + 7));
            argv[i][0] = '\0';
        }
    }
    int kept = 0;
    for (int i = 0; i < argc; ++i) {
        if (argv[i][0] != '\0') {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
