// A chatty remote-response script's output through the actor (its task
// thread's portions of 16383 + 4095 bytes, UTF-16 conversion and one
// response event per portion) beside the same command's output read straight
// from its pipe into a buffer of the same size (the reference). Reported:
// bytes per second of each; the ratio is the cost of the responses.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/work_queue_components.h"
#include "response/remote/ktx_arguments.h"
#include "response/remote/remote_response_actor.h"
#include "response/remote/tests/remote_test_support.h"
#include "response/tasks/task.h"
#include "runtime/base/pool.h"
#include "runtime/testing/temp_root.h"

namespace {

using namespace qv::testing;

// Below the 20 MiB a script may send without guardrails.
constexpr ULONG kBytes = 16 * 1024 * 1024;
const std::string kCommand = "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' a";

// Counts the output of responses and drops them; wakes the waiter at the last.
class CountingBus final : public ManifestBus {
public:
    using ManifestBus::ManifestBus;
    ULONG AddRef() override { return ++m_Count; }
    ULONG Release() override { return --m_Count; }
    void ThrowEvent(IEvent *event) override { Take(event); }
    void ThrowEventNow(IEvent *event) override { Take(event); }

    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Output = 0;
        m_Done = false;
    }
    ULONG64 WaitDone()
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Changed.wait(lock, [this] { return m_Done; });
        return m_Output;
    }

private:
    void Take(IEvent *event)
    {
        if (event->GetEventId() == EVENT_REMOTE_RESPONSE) {
            const auto *out = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_REMOTE_RESPONSE_STDOUT));
            const auto *last = static_cast<const ULONG *>(event->GetFieldData(FIELD_TELEMETRY_EVENT_COUNT));
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Output += out != nullptr ? out->Length / sizeof(WCHAR) : 0;
            if (last != nullptr && *last != 0) {
                m_Done = true;
                m_Changed.notify_all();
            }
        }
        event->Release();
    }

    std::atomic<ULONG> m_Count{1};
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    ULONG64 m_Output = 0;
    bool m_Done = false;
};

void BM_ThroughTheActor(benchmark::State &state)
{
    TempRoot root;
    CompiledConfiguration config{kRemoteResponseSource};
    ProgramContext program{{CLID_PopulateEvent, CLID_WorkQueuePassive}};
    CountingBus bus{&config.Sub()->Manifest};
    bus.SetContext(program.Context());
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) RemoteResponseActor(program.Context());
    if (actor == nullptr || actor->Initialize() != STATUS_SUCCESS) {
        state.SkipWithError("actor");
        return;
    }
    RequestFields wanted;
    wanted.Script = kCommand;
    IEvent *request = BuildRequest(program, &bus, wanted);
    EVENT_DISPATCH_INFO info{};
    info.Bus = &bus;
    ActiveTestBus() = nullptr;
    // The task thread throws on the active bus.
    static CountingBus *active = nullptr;
    active = &bus;
    SetActiveEventBusRoutine(
        [](ComponentContext *, ULONG id, void **object) { return active->QueryInterface(id, object); });
    for (auto _ : state) {
        bus.Reset();
        actor->HandleEvent(&info, request, 0);
        if (bus.WaitDone() != kBytes) {
            state.SkipWithError("output lost");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
    request->Release();
    static_cast<IObject *>(static_cast<IEventReceiver *>(actor))->Release();
    SetActiveEventBusRoutine(nullptr);
}

void BM_ReferencePipeRead(benchmark::State &state)
{
    char *argv[] = {const_cast<char *>("/bin/bash"), const_cast<char *>("-c"), const_cast<char *>(kCommand.c_str()),
                    nullptr};
    char out[KTX_STDOUT_PORTION];
    char err[KTX_STDERR_PORTION];
    for (auto _ : state) {
        Task task;
        task.Initialize(argv, "/");
        task.ResetIsolation();
        if (task.Start() != STATUS_SUCCESS) {
            state.SkipWithError("start");
            break;
        }
        ULONG64 total = 0;
        for (;;) {
            bool outReady = false;
            bool errReady = false;
            const NTSTATUS waited = task.WaitForOutput(-1, 10000, &outReady, &errReady);
            if (waited != STATUS_PENDING) {
                break;
            }
            ULONG count = 0;
            if (outReady && NT_SUCCESS(task.ReadStdout(out, sizeof(out), &count))) {
                total += count;
            }
            if (errReady) {
                (void)task.ReadStderr(err, sizeof(err), &count);
            }
        }
        task.WaitForExit(0);
        benchmark::DoNotOptimize(total);
        if (total != kBytes) {
            state.SkipWithError("output lost");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

BENCHMARK(BM_ThroughTheActor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferencePipeRead)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
