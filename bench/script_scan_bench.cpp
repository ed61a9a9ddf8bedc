// The event thread's time for one script scan that misses the content
// actor's cache, for a 1 MiB and a 1 GiB script: the file hashed and read on
// the event thread (every file inline, the reference) beside the file handed
// to the actor's reading thread. Each iteration gives the file a new change
// time, hence a new key; the wait for the reading thread is outside the
// timing.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "detect/enhancers/tests/enhancer_test_support.h"
#include "detect/scripts/script_content_actor.h"
#include "detect/scripts/script_fields.h"
#include "detect/scripts/tests/script_test_support.h"
#include "files/hash_context.h"
#include "runtime/base/services.h"
#include "sensor/state/tls_library.h"

namespace {

// A sparse file of the size with a line of text in front: hashing it costs
// what a cached file of that size costs.
std::string MakeScript(const std::string &dir, size_t size)
{
    const std::string path = dir + "/script-" + std::to_string(size);
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    const char line[] = "print('from a large file')\n";
    if (fd < 0 || write(fd, line, sizeof(line) - 1) < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        return {};
    }
    close(fd);
    return path;
}

void ScanMiss(benchmark::State &state, bool offloaded)
{
    static const bool ready = [] {
        QvInstallHashServices(GetFileHashServices());
        return NT_SUCCESS(LoadTlsLibrary());
    }();
    char pattern[] = "/tmp/qvscanbench.XXXXXX";
    if (!ready || mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no TLS library or no scratch folder");
        return;
    }
    const std::string dir = pattern;
    const std::string path = MakeScript(dir, static_cast<size_t>(state.range(0)));
    qv::testing::EnhancerWorld world{qv::testing::kScriptSource, {}};
    auto *actor = new (QvPoolMarker{}, 0) ScriptContentActor(nullptr);
    if (path.empty() || !world.Ok() || !NT_SUCCESS(actor->InitializeDetached(nullptr, nullptr))) {
        state.SkipWithError("no world");
        actor->Release();
        return;
    }
    if (!offloaded) {
        actor->SetInlineReadLimitForTest(~0ull);
    }
    std::string raw = path;
    raw.push_back('\0');
    const SIZED_BUFFER buffer{static_cast<ULONG>(raw.size()), reinterpret_cast<PUCHAR>(raw.data())};
    const std::u16string wide(path.begin(), path.end());
    UNICODE_STRING name = qv::testing::Wide(wide);
    const ULONG kind = SCRIPT_SOURCE_SCANNED;
    const ULONG64 pid = static_cast<ULONG64>(getpid());
    const ULONG zero = 0;
    const ULONG64 ns = 0;
    IEvent *event = world.Event(SCRIPT_SCAN_EVENT, SCRIPT_FIELD_EXECUTABLE, &buffer, SCRIPT_FIELD_FILE_NAME, &name,
                                SCRIPT_FIELD_SOURCE_KIND, &kind, SCRIPT_FIELD_PROCESS_ID, &pid, SCRIPT_FIELD_FS_UID,
                                &zero, SCRIPT_FIELD_FS_GID, &zero, SCRIPT_FIELD_MOUNT_NAMESPACE, &ns);
    ULONG mode = 0644;
    for (auto _ : state) {
        state.PauseTiming();
        mode ^= 0004; // a new change time: a new key, a miss
        chmod(path.c_str(), mode);
        world.Bus().ReleaseThrown();
        state.ResumeTiming();
        const NTSTATUS status = actor->Dispatch(&world.Bus(), event);
        state.PauseTiming();
        if (!NT_SUCCESS(status) || !actor->WaitForReadsForTest(600000)) {
            state.SkipWithError("the scan failed");
        }
        state.ResumeTiming();
    }
    state.SetLabel(offloaded ? "reading thread" : "event thread (reference)");
    event->Release();
    actor->Release();
    world.Bus().ReleaseThrown();
    (void)!system(("rm -rf " + dir).c_str());
}

void BM_ScriptScanMissInline(benchmark::State &state) { ScanMiss(state, false); }
void BM_ScriptScanMissOffloaded(benchmark::State &state) { ScanMiss(state, true); }

} // namespace

BENCHMARK(BM_ScriptScanMissInline)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ScriptScanMissOffloaded)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ScriptScanMissInline)->Arg(1 << 30)->Iterations(5)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ScriptScanMissOffloaded)->Arg(1 << 30)->Iterations(5)->Unit(benchmark::kMicrosecond)->UseRealTime();
