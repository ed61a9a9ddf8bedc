// Helper runs per second, as the static-analysis job runner makes them (task
// runner, sandbox root of the bind list, no capabilities, the helper filter,
// the records' descriptors, pipes read as data arrives), as the actor makes
// them from requests to responses (helper folder as the install root), or as
// a bare loop that posix_spawns the same helper with the same descriptors and
// waits.
//   static_analysis_run job|actor|bare HELPER_DIR TARGET SECONDS
// n - 1 workers (n online processors, at least one) run jobs back to back
// (the actor: its n - 1 job threads, kept fed with requests); prints
// "jobs_per_second=<rate> workers=<n>".

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "response/analysis/analysis_helper.h"
#include "response/analysis/analysis_job.h"
#include "response/analysis/job_outputs.h"
#include "response/analysis/static_analysis_actor.h"
#include "runtime/base/product_roots.h"

namespace {

std::string g_Dir;
std::string g_Target;
std::string g_Program;

bool RunJob(AnalysisJobOutputs *outputs, const AnalysisHelperPaths &paths, const SeccompFilter &filter)
{
    char logLevel[] = "--log-level";
    char level[] = "2";
    char *argv[] = {g_Program.data(), logLevel, level, nullptr};
    AnalysisJobSpec spec{};
    spec.Path = g_Target.c_str();
    AnalysisTarget target;
    if (OpenAnalysisTarget(g_Target.c_str(), -1, false, &target) != STATUS_SUCCESS) {
        return false;
    }
    spec.TargetFd = target.Fd;
    spec.RulesFd = -1;
    spec.Flags = SA_FLAG_PREDICTION | SA_FLAG_STATIC_INDICATORS;
    spec.Argv = argv;
    spec.WorkingDirectory = g_Dir.c_str();
    spec.BindPaths = paths.Paths;
    spec.KeepCapabilities = true;
    spec.SeccompProgram = filter.GetInstructions();
    spec.SeccompCount = filter.GetCount();
    spec.MountNamespaceFd = -1;
    spec.TraceLogFd = -1;
    AnalysisJob job;
    memset(outputs->Total, 0, sizeof(outputs->Total));
    memset(outputs->Kept, 0, sizeof(outputs->Kept));
    return job.Start(spec) == STATUS_SUCCESS && job.Collect(10000, -1, outputs) == STATUS_SUCCESS &&
           outputs->Total[ANALYSIS_PIPE_PREDICTION] == sizeof(PredictionRecord);
}

bool RunBare()
{
    int target = open(g_Target.c_str(), O_RDONLY | O_CLOEXEC);
    int pipes[4][2];
    for (auto &p : pipes) {
        if (pipe2(p, O_CLOEXEC) != 0) {
            return false;
        }
    }
    // Sources above the helper's numbers, so no dup2 overwrites another's.
    auto high = [](int fd) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 64);
        close(fd);
        return moved;
    };
    target = high(target);
    for (auto &p : pipes) {
        p[1] = high(p[1]);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, target, 0);
    posix_spawn_file_actions_adddup2(&actions, pipes[3][1], 2);
    posix_spawn_file_actions_adddup2(&actions, pipes[0][1], 5);
    posix_spawn_file_actions_adddup2(&actions, pipes[1][1], 6);
    posix_spawn_file_actions_adddup2(&actions, pipes[2][1], 7);
    char logLevel[] = "--log-level";
    char level[] = "2";
    char *argv[] = {g_Program.data(), logLevel, level, nullptr};
    char *envp[] = {nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, g_Program.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    close(target);
    for (auto &p : pipes) {
        close(p[1]);
    }
    size_t record = 0;
    static thread_local char buffer[65536];
    for (int i = 0; i < 4; ++i) {
        ssize_t n;
        while ((n = read(pipes[i][0], buffer, sizeof(buffer))) > 0) {
            if (i == 0) {
                record += static_cast<size_t>(n);
            }
        }
        close(pipes[i][0]);
    }
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid) {
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && record == sizeof(PredictionRecord);
}

constexpr const char *kActorSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x4000428 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver sa 0x4000428
    field 46   Sha256Digest                  type 0x400F wire 2
    field 2448 RawImageFileName              type 0x400F wire 2
    field 2211 StaticAnalysisFlags           type 3      wire 0
    field 738  PredictionFeatures            type 0x400F wire 2
    field 739  PredictionVerdict             type 12     wire 0
    field 733  PredictionModelVersion        type 3      wire 0
    field 749  PredictionDecision            type 1      wire 0
    field 1832 PredictionSizeAndStatus       type 1      wire 0
    field 2339 PredictionSecondClass         type 12     wire 0
    field 2340 PredictionSecondDecision      type 1      wire 0
    field 4299 StaticIndicatorTags           type 0x8817 wire 1
    field 4301 StaticIndicatorVersion        type 11     wire 0
    event 0x3080067F StaticAnalysisRequest { RawImageFileName optional StaticAnalysisFlags optional Sha256Digest optional }
    event 0x34800680 StaticAnalysisResponse {
        Sha256Digest optional StaticAnalysisFlags PredictionVerdict optional PredictionSizeAndStatus optional
        PredictionFeatures optional PredictionModelVersion optional PredictionDecision optional
        PredictionSecondClass optional PredictionSecondDecision optional StaticIndicatorTags optional
        StaticIndicatorVersion optional
    }
    route StaticAnalysisRequest { node never { no { now sa } } }
)";

// Counts the answers (full ones apart) and drops them.
class CountingBus : public qv::testing::RecordingBus {
public:
    using RecordingBus::RecordingBus;
    void ThrowEvent(IEvent *event) override { Count(event); }
    void ThrowEventNow(IEvent *event) override { Count(event); }
    std::atomic<unsigned long> Answers{0};
    std::atomic<unsigned long> Full{0};

    // Waits until fewer than window requests are unanswered.
    void WaitBelow(unsigned long sent, unsigned long window)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Answered.wait(lock, [&] { return sent - Answers < window; });
    }

private:
    void Count(IEvent *event)
    {
        const auto *flags = static_cast<const ULONG *>(event->GetFieldData(2211));
        if (flags != nullptr && *flags != 0) {
            ++Full;
        }
        event->Release();
        std::lock_guard<std::mutex> lock(m_Lock);
        ++Answers;
        m_Answered.notify_one();
    }
    std::mutex m_Lock;
    std::condition_variable m_Answered;
};

// Requests through the actor, at most its admission limit outstanding.
int RunActor(double seconds)
{
    QvSetProductRoots(g_Dir, "/tmp", "/tmp");
    qv::testing::CompiledConfiguration config{kActorSource};
    if (!config.Ok()) {
        fprintf(stderr, "static_analysis_run: %s\n", config.Error().c_str());
        return 1;
    }
    qv::testing::ProgramContext program{{CLID_PopulateEvent, CLID_StaticAnalysisActor}};
    CountingBus bus{&config.Sub()->Manifest};
    bus.SetContext(program.Context());
    IObject *object = nullptr;
    if (program.Status() != STATUS_SUCCESS) {
        fprintf(stderr, "static_analysis_run: no program context: 0x%x\n", static_cast<unsigned>(program.Status()));
        return 1;
    }
    NTSTATUS status = CreateStaticAnalysisActor(program.Context(), &object);
    if (status != STATUS_SUCCESS) {
        fprintf(stderr, "static_analysis_run: no actor: 0x%x\n", static_cast<unsigned>(status));
        return 1;
    }
    auto *actor = dynamic_cast<StaticAnalysisActor *>(object);
    std::string bytes;
    {
        int fd = open(g_Target.c_str(), O_RDONLY | O_CLOEXEC);
        char chunk[65536];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, chunk, sizeof(chunk))) > 0) {
            bytes.append(chunk, static_cast<size_t>(n));
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::string name = g_Target + std::string(1, '\0');
    SIZED_BUFFER file{static_cast<ULONG>(name.size()), reinterpret_cast<PUCHAR>(name.data())};
    SIZED_BUFFER hash{32, digest};
    ULONG flags = SA_FLAG_PREDICTION | SA_FLAG_STATIC_INDICATORS;
    const unsigned long window = actor->MaxRunning() * 4;
    unsigned long sent = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        bus.WaitBelow(sent, window);
        // A populator makes one event.
        IPopulateEvent *populate = nullptr;
        status = program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate));
        if (status != STATUS_SUCCESS) {
            fprintf(stderr, "static_analysis_run: no populator: 0x%x\n", static_cast<unsigned>(status));
            return 1;
        }
        IEvent *event = nullptr;
        status = populate->FastPopulate(0x3080067F, &bus, &event, ULONG{2448}, &file, ULONG{46}, &hash, ULONG{2211},
                                        &flags, ULONG{0});
        populate->Release();
        if (status != STATUS_SUCCESS) {
            fprintf(stderr, "static_analysis_run: no request: 0x%x\n", static_cast<unsigned>(status));
            return 1;
        }
        EVENT_DISPATCH_INFO info{&bus, 0, nullptr};
        static_cast<IEventReceiver *>(actor)->HandleEvent(&info, event, 0);
        event->Release();
        ++sent;
    }
    bus.WaitBelow(sent, 1);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const unsigned long full = bus.Full;
    const unsigned workers = actor->MaxRunning();
    object->Release();
    if (full != sent) {
        fprintf(stderr, "static_analysis_run: %lu of %lu answers were refusals\n", sent - full, sent);
        return 1;
    }
    printf("jobs_per_second=%.1f workers=%u\n", static_cast<double>(full) / elapsed, workers);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: static_analysis_run job|actor|bare HELPER_DIR TARGET SECONDS\n");
        return 2;
    }
    const bool bare = strcmp(argv[1], "bare") == 0;
    // The bind list holds absolute paths.
    char *absolute = realpath(argv[2], nullptr);
    if (absolute == nullptr) {
        fprintf(stderr, "static_analysis_run: no folder %s\n", argv[2]);
        return 2;
    }
    g_Dir = absolute;
    free(absolute);
    g_Program = g_Dir + "/sarnel-fqpredict";
    g_Target = argv[3];
    const double seconds = atof(argv[4]);
    if (strcmp(argv[1], "actor") == 0) {
        return RunActor(seconds);
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    const unsigned workers = online > 1 ? static_cast<unsigned>(online - 1) : 1;

    AnalysisHelperPaths paths;
    if (BuildAnalysisHelperPaths(g_Dir.c_str(), &paths) != STATUS_SUCCESS) {
        return 1;
    }
    SeccompFilter filter;
    BuildAnalysisHelperFilter(&filter);

    std::atomic<unsigned long> done{0};
    std::atomic<bool> failed{false};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            auto outputs = std::make_unique<AnalysisJobOutputs>();
            while (std::chrono::steady_clock::now() < end && !failed) {
                if (!(bare ? RunBare() : RunJob(outputs.get(), paths, filter))) {
                    failed = true;
                    break;
                }
                ++done;
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) {
        fprintf(stderr, "static_analysis_run: a %s run failed\n", argv[1]);
        return 1;
    }
    printf("jobs_per_second=%.1f workers=%u\n", static_cast<double>(done) / elapsed, workers);
    return 0;
}
