// Uprobes on libssl (needs root): attaching one program with the symbol
// offset resolved from the file (cold) and with the offset already known
// (cached, the inode cache's path); and the cost of SSL_write plus the
// peer's SSL_read over an in-memory BIO pair, without the OpenSSL probes
// and with the eight of them attached and "flow" on, as a pair of runs.
// Likewise a PHP script that evaluates and decodes in a loop, run by the
// interpreter without and with its PHP probes.

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bpf/loader/bpf_loader.h"
#include "bpf/uprobes/elf_file.h"
#include "bpf/uprobes/testing/fake_uprobe_backend.h"
#include "core/testing/bus_harness.h"
#include "runtime/testing/temp_root.h"
#include "sensor/state/sfm_manager.h"

namespace {

using namespace qv::testing;

constexpr const char *kLibssl = "/usr/lib/x86_64-linux-gnu/libssl.so.3";

class QuietSfm final : public SfmManager {
public:
    void RequestSfmForTrampolines() override {}
    void RequestSfmForLoaderState() override {}
};

constexpr CLASS_TABLE_ENTRY kClasses[] = {
    {CLID_EventBus, CreateEventBus},
    {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
    {CLID_BpfLoader, CreateSingleton<BpfLoader, CLID_BpfLoader, BPF_LOADER_PERIODIC_PERIOD_MS>},
    {CLID_TestReceiver, CreatePlain<TestBusComponent, CLID_TestReceiver>},
    {CLID_TestFilter, CreatePlain<TestBusComponent, CLID_TestFilter>},
};

std::atomic<ULONG64> g_Records{0};

int CountRecords(ULONG, void *, const void *, ULONG64)
{
    g_Records.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// The loaded object, made once for the whole run.
struct LoadedObject {
    TempRoot Root;
    QuietSfm Sfm;
    std::unique_ptr<BusHarness> Harness;
    IBpfLoader *Loader = nullptr;
    std::string Error;

    LoadedObject()
    {
        if (geteuid() != 0) {
            Error = "needs root";
            return;
        }
        BpfLoader::SetSfmManagerOverride(&Sfm);
        Harness = std::make_unique<BusHarness>(
            "module \"sarnel-sensor\" version \"\" kind 1 flags 0 { class 0x3EC class 0x431 class 0x47A class 0x7E000001 class 0x7E000004 }\n"
            "field 7 Count type 3 wire 0\nevent 0x101 A { Count optional }\n" + Filter("F") + Receiver("R") +
                "route A { node F { yes { now R } } }\n",
            std::span<const CLASS_TABLE_ENTRY>(kClasses));
        void *object = nullptr;
        if (!Harness->Ok() ||
            !NT_SUCCESS(ComponentContextOps.CreateInstance(Harness->Context(), CLID_BpfLoader, IID_IBpfLoader, &object))) {
            Error = "no loader";
            return;
        }
        Loader = static_cast<IBpfLoader *>(object);
        if (!NT_SUCCESS(Loader->PrepareForLoad()) || !NT_SUCCESS(Loader->Load()) ||
            !NT_SUCCESS(Loader->PrepareForAttach()) || !NT_SUCCESS(Loader->Attach()) ||
            !NT_SUCCESS(Loader->StartRingBuffers(CountRecords, nullptr))) {
            Error = "the object did not load";
        } else if (!NT_SUCCESS(Loader->SetUprobeCoreFeatureState(true))) {
            // The inode info program comes with the uprobe core feature.
            Error = "the uprobe core feature did not switch on";
        }
    }
};

LoadedObject &Object()
{
    static LoadedObject object;
    return object;
}

void AttachOnce(benchmark::State &state, bool cached)
{
    LoadedObject &object = Object();
    if (!object.Error.empty()) {
        state.SkipWithError(object.Error.c_str());
        return;
    }
    const char *program = "cdp_openssl_write_uprobe";
    (void)object.Loader->LoadProgram(program);
    ElfFile elf(kLibssl);
    uint64_t known = 0;
    if (!NT_SUCCESS(elf.Open()) || !NT_SUCCESS(elf.FindFunctionOffset("SSL_write", false, &known))) {
        state.SkipWithError("SSL_write not found in libssl");
        return;
    }
    elf.Close();
    // The identity as the programs report it.
    UprobeIdentity identity{};
    const int fd = open(kLibssl, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !NT_SUCCESS(object.Loader->GetUprobeInodeInfo(fd, &identity.Inode, &identity.DeviceId,
                                                                  &identity.CtimeNs))) {
        state.SkipWithError("no inode information");
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    close(fd);
    IBpfMaps *maps = nullptr;
    object.Loader->QueryInterface(IID_IBpfMaps, reinterpret_cast<void **>(&maps));
    MountNamespaceFileHandler handler;
    if (maps == nullptr || !NT_SUCCESS(handler.Initialize(object.Loader, maps))) {
        state.SkipWithError("no file handler");
        return;
    }
    for (auto _ : state) {
        LONG64 offset = cached ? static_cast<LONG64>(known) : -1;
        bpf_link *link = nullptr;
        if (cached) {
            // The offset cache's path: no symbol walk.
            if (!NT_SUCCESS(object.Loader->AttachUprobe(kLibssl, nullptr, known, program, false, &link))) {
                state.SkipWithError("attach failed");
                break;
            }
        } else if (!NT_SUCCESS(handler.AttachUprobeInNamespace(&identity, 0, 0, kLibssl, "SSL_write", &offset,
                                                               program, false, false, &link))) {
            state.SkipWithError("attach failed");
            break;
        }
        object.Loader->DetachUprobe(link);
    }
    (void)object.Loader->UnloadProgram(program);
    maps->Release();
}

void BM_UprobeAttachColdOffset(benchmark::State &state) { AttachOnce(state, false); }
void BM_UprobeAttachCachedOffset(benchmark::State &state) { AttachOnce(state, true); }
BENCHMARK(BM_UprobeAttachColdOffset)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UprobeAttachCachedOffset)->Unit(benchmark::kMicrosecond);

// A client and a server SSL joined by a BIO pair, handshaken.
struct TlsPair {
    SSL_CTX *ServerContext = nullptr;
    SSL_CTX *ClientContext = nullptr;
    SSL *Server = nullptr;
    SSL *Client = nullptr;
    bool Ok = false;

    TlsPair()
    {
        TempRoot root;
        const std::string cert = (root.Path() / "cert.pem").string();
        const std::string key = (root.Path() / "key.pem").string();
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                                    key + " -out " + cert + " >/dev/null 2>&1";
        if (system(command.c_str()) != 0) {
            return;
        }
        ServerContext = SSL_CTX_new(TLS_server_method());
        ClientContext = SSL_CTX_new(TLS_client_method());
        if (SSL_CTX_use_certificate_file(ServerContext, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ServerContext, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            return;
        }
        Server = SSL_new(ServerContext);
        Client = SSL_new(ClientContext);
        BIO *serverBio = nullptr;
        BIO *clientBio = nullptr;
        BIO_new_bio_pair(&serverBio, 1 << 20, &clientBio, 1 << 20);
        SSL_set_bio(Server, serverBio, serverBio);
        SSL_set_bio(Client, clientBio, clientBio);
        SSL_set_accept_state(Server);
        SSL_set_connect_state(Client);
        for (int round = 0; round < 100; ++round) {
            const int c = SSL_do_handshake(Client);
            const int s = SSL_do_handshake(Server);
            if (c == 1 && s == 1) {
                Ok = true;
                return;
            }
        }
    }
    ~TlsPair()
    {
        SSL_free(Client);
        SSL_free(Server);
        SSL_CTX_free(ClientContext);
        SSL_CTX_free(ServerContext);
    }
};

struct ProbeSet {
    std::vector<bpf_link *> Links;
    std::vector<const char *> Programs;
};

bool AttachSslProbes(IBpfLoader *loader, ProbeSet *set)
{
    const struct {
        const char *Symbol;
        const char *Uprobe;
        const char *Uretprobe;
    } probes[] = {
        {"SSL_write", "cdp_openssl_write_uprobe", "cdp_openssl_write_uretprobe"},
        {"SSL_write_ex", "cdp_openssl_write_ex_uprobe", "cdp_openssl_write_ex_uretprobe"},
        {"SSL_read", "cdp_openssl_read_uprobe", "cdp_openssl_read_uretprobe"},
        {"SSL_read_ex", "cdp_openssl_read_ex_uprobe", "cdp_openssl_read_ex_uretprobe"},
    };
    for (const auto &probe : probes) {
        ElfFile elf(kLibssl);
        uint64_t offset = 0;
        if (!NT_SUCCESS(elf.Open()) || !NT_SUCCESS(elf.FindFunctionOffset(probe.Symbol, false, &offset))) {
            return false;
        }
        for (const char *program : {probe.Uprobe, probe.Uretprobe}) {
            (void)loader->LoadProgram(program);
            bpf_link *link = nullptr;
            if (!NT_SUCCESS(loader->AttachUprobe(kLibssl, nullptr, offset, program, program == probe.Uretprobe, &link))) {
                return false;
            }
            set->Links.push_back(link);
            set->Programs.push_back(program);
        }
    }
    return true;
}

void BM_SslWriteAndRead(benchmark::State &state)
{
    const bool probed = state.range(0) != 0;
    const size_t size = static_cast<size_t>(state.range(1));
    LoadedObject &object = Object();
    if (probed && !object.Error.empty()) {
        state.SkipWithError(object.Error.c_str());
        return;
    }
    TlsPair pair;
    if (!pair.Ok) {
        state.SkipWithError("no TLS pair");
        return;
    }
    ProbeSet probes;
    if (probed) {
        object.Loader->UpdateFeatureState(BPF_FEATURE_FLOW, "flow", 1);
        if (!AttachSslProbes(object.Loader, &probes)) {
            state.SkipWithError("probes did not attach");
        }
    }
    std::vector<char> data(size, 'x');
    std::vector<char> back(size);
    const ULONG64 before = g_Records.load();
    for (auto _ : state) {
        if (SSL_write(pair.Client, data.data(), static_cast<int>(size)) != static_cast<int>(size) ||
            SSL_read(pair.Server, back.data(), static_cast<int>(size)) <= 0) {
            state.SkipWithError("TLS transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    for (bpf_link *link : probes.Links) {
        object.Loader->DetachUprobe(link);
    }
    for (const char *program : probes.Programs) {
        (void)object.Loader->UnloadProgram(program);
    }
    if (probed) {
        object.Loader->UpdateFeatureState(BPF_FEATURE_FLOW, "flow", 0);
        // Records still in the ring reach the consumer first; what the ring
        // had no room for is lost, so this counts what arrived.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        state.counters["records"] = static_cast<double>(g_Records.load() - before);
    }
}
// Paired: each size without (0) and with (1) the probes, one after the other.
BENCHMARK(BM_SslWriteAndRead)->ArgsProduct({{0, 1}, {64, 4096}})->Unit(benchmark::kMicrosecond);

constexpr int kPhpLoopCalls = 2000;

// The interpreter's probes that this php exports, attached to its file.
bool AttachPhpProbes(IBpfLoader *loader, const std::string &php, ProbeSet *set)
{
    const struct {
        const char *Symbol;
        const char *Program;
        bool Return;
    } probes[] = {
        {"php_execute_script", "php_visibility_php_execute_script_uprobe", false},
        {"compile_file", "php_visibility_compile_compile_file_uprobe", false},
        {"zend_prepare_string_for_scanning", "php_visibility_extended_zend_prepare_string_uprobe", false},
        {"php_base64_decode_ex_avx2", "php_visibility_extended_base64_decode_uretprobe", true},
        {"php_base64_decode_ex_ssse3", "php_visibility_extended_base64_decode_uretprobe", true},
    };
    for (const auto &probe : probes) {
        ElfFile elf(php.c_str());
        uint64_t offset = 0;
        if (!NT_SUCCESS(elf.Open()) || !NT_SUCCESS(elf.FindFunctionOffset(probe.Symbol, false, &offset))) {
            continue;
        }
        (void)loader->LoadProgram(probe.Program);
        bpf_link *link = nullptr;
        if (!NT_SUCCESS(loader->AttachUprobe(php.c_str(), nullptr, offset, probe.Program, probe.Return, &link))) {
            return false;
        }
        set->Links.push_back(link);
        set->Programs.push_back(probe.Program);
    }
    return !set->Links.empty();
}

// One run of php on a script that evaluates a string and decodes base64
// kPhpLoopCalls times each: every call is a probe hit and, probed, a record.
void BM_PhpEvalAndDecodeLoop(benchmark::State &state)
{
    const bool probed = state.range(0) != 0;
    std::error_code error;
    const std::string php = std::filesystem::canonical("/usr/bin/php", error).string();
    if (error) {
        state.SkipWithError("no php interpreter (php-cli)");
        return;
    }
    // Loaded for both runs: the programs of the object watch php's own
    // system calls either way, so the pair differs in the PHP probes alone.
    LoadedObject &object = Object();
    if (!object.Error.empty()) {
        state.SkipWithError(object.Error.c_str());
        return;
    }
    TempRoot root;
    const std::string script = (root.Path() / "loop.php").string();
    std::ofstream(script) << "<?php\nfor ($i = 0; $i < " << kPhpLoopCalls
                          << "; $i++) {\n  eval('$x = ' . $i . ';');\n  base64_decode('c2FybmVsLWJlbmNo');\n}\n";
    ProbeSet probes;
    if (probed && !AttachPhpProbes(object.Loader, php, &probes)) {
        state.SkipWithError("probes did not attach");
    }
    const ULONG64 before = g_Records.load();
    for (auto _ : state) {
        const pid_t child = fork();
        if (child == 0) {
            execl(php.c_str(), php.c_str(), script.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("php did not run the script");
            break;
        }
    }
    state.counters["calls"] = 2 * kPhpLoopCalls;
    for (bpf_link *link : probes.Links) {
        object.Loader->DetachUprobe(link);
    }
    for (const char *program : probes.Programs) {
        (void)object.Loader->UnloadProgram(program);
    }
    if (probed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        state.counters["records"] = static_cast<double>(g_Records.load() - before);
    }
}
// Paired: without (0) and with (1) the probes, one after the other.
BENCHMARK(BM_PhpEvalAndDecodeLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
