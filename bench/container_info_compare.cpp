// Container engine clients beside bare references in the same run:
//  - Docker container requests through DockerHelper against a fake engine
//    on a Unix socket, beside a bare connect/send/recv loop doing the same
//    exchange (goal: at least 0.8 of its rate);
//  - path extraction from a recorded inspection reply through the path
//    search, beside json-c parsing the same bytes and reading the same paths
//    (goal: at least twice its rate);
//  - engine tool runs through RunEngineCommand, beside posix_spawn and
//    waitpid of the same stand-in tool reading its output (goal: at least
//    0.7 of its rate; needs root for the task's credentials);
//  - containerd version lookups through ContainerdHelper (ctr under its
//    filter, the output read), beside posix_spawn and waitpid of the same
//    stand-in ctr with the same arguments (same goal, also needs root).
// Each pair shares one fake engine and one machine whose load drifts; run
// one after the other, the member measured first came out slower. Figures
// come from --benchmark_repetitions=5 --benchmark_enable_random_interleaving
// (medians), pinned as the other benchmarks are.

#include <json-c/json.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/base/pool.h"
#include "runtime/formats/json_search.h"
#include "visibility/containers/containerd_helper.h"
#include "visibility/containers/docker_helper.h"
#include "visibility/containers/engine_command.h"
#include "visibility/containers/testing/fake_engine.h"
#include "visibility/containers/testing/nginx_container_json.h"

extern char **environ;

namespace {

const std::string kSocket = "/tmp/qvbench.docker." + std::to_string(getpid());

std::string Reply() { return qv::testing::NginxContainerJson(); }

const char *const kPaths[] = {"/Name",
                              "/Image",
                              "/State/Pid",
                              "/State/OOMKilled",
                              "/HostConfig/Privileged",
                              "/HostConfig/Cgroup",
                              "/Config/User",
                              "/Config/Image",
                              "/Config/Tty",
                              "/NetworkSettings/IPAddress",
                              nullptr};

qv::testing::FakeEngine &Engine()
{
    static qv::testing::FakeEngine engine(kSocket);
    static bool added = (engine.Add({"GET /containers/", qv::testing::FakeEngine::Ok200(Reply()), 0}), true);
    (void)added;
    return engine;
}

void BM_DockerHelperRequest(benchmark::State &state)
{
    Engine();
    DockerHelper docker(nullptr, kSocket.c_str());
    UCHAR id[OCI_ID_SIZE] = {1};
    for (auto _ : state) {
        ContainerInfo *info = nullptr;
        USHORT reason = 0;
        if (!NT_SUCCESS(docker.GetContainerInfo(id, false, &info, &reason))) {
            state.SkipWithError("request failed");
            return;
        }
        FreeContainerInfo(info);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DockerHelperRequest)->UseRealTime();

void BM_BareSocketExchange(benchmark::State &state)
{
    Engine();
    const std::string request =
        "GET /containers/0100000000000000000000000000000000000000000000000000000000000000/json HTTP/1.1\r\n"
        "Host: sarnel-sensor\r\n\r\n";
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, kSocket.c_str(), sizeof(address.sun_path) - 1);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            close(fd);
            state.SkipWithError("exchange failed");
            return;
        }
        // Read the header, then exactly the Content-Length body, as the
        // client does.
        size_t total = 0;
        size_t wanted = 0;
        ssize_t n;
        while ((wanted == 0 || total < wanted) && (n = recv(fd, buffer.data() + total, buffer.size() - total, 0)) > 0) {
            total += static_cast<size_t>(n);
            if (wanted == 0) {
                const std::string_view text(buffer.data(), total);
                const size_t end = text.find("\r\n\r\n");
                const size_t field = text.find("Content-Length: ");
                if (end != std::string_view::npos && field != std::string_view::npos) {
                    wanted = end + 4 + strtoul(buffer.data() + field + 16, nullptr, 10);
                }
            }
        }
        benchmark::DoNotOptimize(total);
        close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSocketExchange)->UseRealTime();

void BM_PathSearchExtraction(benchmark::State &state)
{
    const std::string reply = Reply();
    JsonSearch search;
    search.Initialize(0, QV_TAG_UTF8_TEMP, 1024);
    (void)search.AddPaths(kPaths);
    for (auto _ : state) {
        search.ResetResults();
        if (!NT_SUCCESS(search.Parse(reply.data(), static_cast<ULONG>(reply.size())))) {
            state.SkipWithError("parse failed");
            return;
        }
        ULONG64 sum = 0;
        for (ULONG i = 0; kPaths[i] != nullptr; ++i) {
            JSON_VALUE value = {};
            if (NT_SUCCESS(search.GetValue(kPaths[i], static_cast<ULONG>(strlen(kPaths[i])), &value))) {
                sum += value.Second - value.First + value.Type;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    search.Reset();
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply.size()));
}
BENCHMARK(BM_PathSearchExtraction);

void BM_JsonCExtraction(benchmark::State &state)
{
    const std::string reply = Reply();
    for (auto _ : state) {
        json_object *root = json_tokener_parse(reply.c_str());
        if (root == nullptr) {
            state.SkipWithError("parse failed");
            return;
        }
        ULONG64 sum = 0;
        for (ULONG i = 0; kPaths[i] != nullptr; ++i) {
            json_object *at = root;
            std::string path = kPaths[i] + 1;
            size_t start = 0;
            while (at != nullptr) {
                const size_t slash = path.find('/', start);
                const std::string key =
                    path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
                json_object *next = nullptr;
                at = json_object_object_get_ex(at, key.c_str(), &next) ? next : nullptr;
                if (slash == std::string::npos) {
                    break;
                }
                start = slash + 1;
            }
            if (at != nullptr) {
                sum += json_object_get_string_len(at) + json_object_get_type(at);
            }
        }
        benchmark::DoNotOptimize(sum);
        json_object_put(root);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply.size()));
}
BENCHMARK(BM_JsonCExtraction);

void BM_RunEngineCommand(benchmark::State &state)
{
    if (geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    static const EngineClientBase client = {"", 0, 0};
    std::string tool = QV_FAKE_ENGINE_CLI;
    char mode[] = "print";
    char count[] = "512";
    char *argv[] = {tool.data(), mode, count, nullptr};
    std::vector<char> buffer(4096);
    for (auto _ : state) {
        ULONG length = 0;
        if (!NT_SUCCESS(RunEngineCommand(&client, argv, nullptr, static_cast<ULONG>(buffer.size()), buffer.data(),
                                         &length, nullptr, nullptr))) {
            state.SkipWithError("run failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunEngineCommand)->UseRealTime();

void BM_PosixSpawnReference(benchmark::State &state)
{
    std::string tool = QV_FAKE_ENGINE_CLI;
    char mode[] = "print";
    char count[] = "512";
    char *argv[] = {tool.data(), mode, count, nullptr};
    char *envp[] = {nullptr};
    std::vector<char> buffer(4096);
    for (auto _ : state) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            state.SkipWithError("spawn failed");
            return;
        }
        size_t total = 0;
        ssize_t n;
        while ((n = read(out[0], buffer.data(), buffer.size())) > 0) {
            total += static_cast<size_t>(n);
        }
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PosixSpawnReference)->UseRealTime();

// A stand-in ctr in a root-owned folder with its version reply, and a
// listening socket for it to be pointed at.
struct CtrSetup {
    CtrSetup()
    {
        namespace fs = std::filesystem;
        fs::remove_all(Dir);
        fs::create_directories(Dir);
        chmod(Dir.c_str(), 0755);
        fs::copy_file(QV_FAKE_ENGINE_CLI, Tool);
        chmod(Tool.c_str(), 0755);
        std::ofstream(Dir + "/version.txt") << "Client:\n  Version:  v1.7.2\nServer:\n  Version:  v1.7.1\n";
        std::ofstream(Tool + ".replies") << "-a " << Socket << " -n k8s.io version\t" << Dir << "/version.txt\n";
        Listener = std::make_unique<qv::testing::FakeEngine>(Socket);
    }
    ~CtrSetup() { std::filesystem::remove_all(Dir); }
    std::string Dir = "/run/qvbench-ctr." + std::to_string(getpid());
    std::string Tool = Dir + "/ctr";
    std::string Socket = Dir + "/containerd.sock";
    std::unique_ptr<qv::testing::FakeEngine> Listener;
    const char *Candidates[2] = {Tool.c_str(), nullptr};
    const char *Sockets[4] = {Socket.c_str(), "/nonexistent/k3s.sock", "/nonexistent/garden.sock", nullptr};
};

CtrSetup &Ctr()
{
    static CtrSetup setup;
    return setup;
}

void BM_ContainerdVersionLookup(benchmark::State &state)
{
    if (geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    ContainerdHelper helper(Ctr().Candidates, Ctr().Sockets);
    for (auto _ : state) {
        EngineInfo *info = nullptr;
        if (!NT_SUCCESS(helper.GetEngineInfo(&info))) {
            state.SkipWithError("lookup failed");
            return;
        }
        FreeEngineInfo(info);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContainerdVersionLookup)->UseRealTime();

void BM_CtrSpawnReference(benchmark::State &state)
{
    if (geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    std::string tool = Ctr().Tool;
    std::string socket = Ctr().Socket;
    char a[] = "-a";
    char n[] = "-n";
    char ns[] = "k8s.io";
    char version[] = "version";
    char *argv[] = {tool.data(), a, socket.data(), n, ns, version, nullptr};
    char *envp[] = {nullptr};
    std::vector<char> buffer(4096);
    for (auto _ : state) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            state.SkipWithError("spawn failed");
            return;
        }
        size_t total = 0;
        ssize_t got;
        while ((got = read(out[0], buffer.data(), buffer.size())) > 0) {
            total += static_cast<size_t>(got);
        }
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CtrSpawnReference)->UseRealTime();

} // namespace
