// Behaviour additions and shell command-line rendering, each paired with a
// reference measured in the same run:
// - CompositionCore::AddBehaviors over 10,000 processes on 1 and 8 threads,
//   against a bare loop: a std::unordered_map of std::vector ids under one
//   std::mutex (sorted insert, the same work per addition);
// - rendering a 5-member pipeline with redirections, against the plain
//   std::u16string appends of the same pieces.
//
// Goals: AddBehaviors >= 1x the bare loop at 8 threads; rendering <= 1.5x
// the appends.

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "detect/behaviour/composition_core.h"
#include "detect/behaviour/shell_render.h"

namespace {

constexpr ULONG64 kProcesses = 10000;
constexpr ULONG kIdsPerProcess = 16;

// Behaviour events name processes in no particular order: both loops walk
// the same scattered sequence of keys (a full-period step modulo 10,000).
constexpr ULONG64 kKeyStride = 7919;
inline ULONG64 KeyOf(ULONG64 i) { return (i * kKeyStride) % kProcesses; }

CompositionCore *SharedCore()
{
    static CompositionCore *core = [] {
        auto *c = new CompositionCore();
        (void)c->Initialize();
        for (ULONG64 key = 0; key < kProcesses; ++key) {
            (void)c->CreateEntry(key);
        }
        return c;
    }();
    return core;
}

struct BareTable {
    std::mutex Lock;
    std::unordered_map<ULONG64, std::vector<ULONG>> Ids;
    BareTable()
    {
        for (ULONG64 key = 0; key < kProcesses; ++key) {
            Ids[key];
        }
    }
};

BareTable *SharedBare()
{
    static BareTable *table = new BareTable();
    return table;
}

void BM_AddBehaviors(benchmark::State &state)
{
    CompositionCore *core = SharedCore();
    ULONG64 i = static_cast<ULONG64>(state.thread_index()) * 1237;
    for (auto _ : state) {
        const BehaviorItem item{static_cast<ULONG>(i % kIdsPerProcess) * 37 + 1, BEHAVIOR_TYPE_PATTERN};
        ULONG kind = 0;
        benchmark::DoNotOptimize(core->AddBehaviors(KeyOf(i), &item, 1, nullptr, true, &kind));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_AddBehaviorsBareLoop(benchmark::State &state)
{
    BareTable *table = SharedBare();
    ULONG64 i = static_cast<ULONG64>(state.thread_index()) * 1237;
    for (auto _ : state) {
        const ULONG id = static_cast<ULONG>(i % kIdsPerProcess) * 37 + 1;
        {
            std::lock_guard lock(table->Lock);
            auto &ids = table->Ids[KeyOf(i)];
            const auto it = std::lower_bound(ids.begin(), ids.end(), id);
            if (it == ids.end() || *it != id) {
                ids.insert(it, id);
            }
            benchmark::DoNotOptimize(ids.data());
        }
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AddBehaviors)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AddBehaviorsBareLoop)->Threads(1)->Threads(8)->UseRealTime();

std::vector<ShellMember> Pipeline()
{
    std::vector<ShellMember> members(5);
    const char16_t *lines[] = {u"cat /var/log/syslog", u"grep -v debug", u"sort -u", u"uniq -c", u"tail -n 20"};
    for (ULONG i = 0; i < 5; ++i) {
        members[i].TargetProcessId = i + 1;
        members[i].HasCommandLine = true;
        members[i].CommandLine = lines[i];
    }
    members[0].Path[SHELL_STDIN] = u"/etc/hosts";
    members[4].Path[SHELL_STDOUT] = u"/tmp/out";
    members[4].AppendFlags = SHELL_APPEND_STDOUT;
    return members;
}

void BM_RenderPipeline(benchmark::State &state)
{
    const auto members = Pipeline();
    const ShellMember *pointers[5];
    for (ULONG i = 0; i < 5; ++i) {
        pointers[i] = &members[i];
    }
    std::vector<WCHAR> buffer(SHELL_RENDER_CAPACITY);
    for (auto _ : state) {
        UNICODE_STRING out{0, static_cast<USHORT>(SHELL_RENDER_CAPACITY * sizeof(WCHAR)), buffer.data()};
        benchmark::DoNotOptimize(RenderShellPipeline(&out, pointers, 5, 0, false));
        benchmark::DoNotOptimize(out.Length);
    }
}

void BM_RenderPipelineAppends(benchmark::State &state)
{
    const auto members = Pipeline();
    std::u16string out;
    out.reserve(SHELL_RENDER_CAPACITY);
    for (auto _ : state) {
        out.clear();
        for (ULONG i = 0; i < 5; ++i) {
            out += members[i].CommandLine;
            if (!members[i].Path[SHELL_STDIN].empty()) {
                out += u" < ";
                out += members[i].Path[SHELL_STDIN];
            }
            if (!members[i].Path[SHELL_STDOUT].empty()) {
                out += u" >> ";
                out += members[i].Path[SHELL_STDOUT];
            }
            if (i != 4) {
                out += u" | ";
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
}

BENCHMARK(BM_RenderPipeline);
BENCHMARK(BM_RenderPipelineAppends);

} // namespace
