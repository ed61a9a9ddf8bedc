// Costs on the hot paths of every component: a filtered and a written trace
// line, and a pool allocation against the bare allocator.

#include <cstdlib>

#include <benchmark/benchmark.h>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

void BM_TraceFiltered(benchmark::State &state)
{
    QvSetTraceLevel(TRACE_LEVEL_ERROR);
    for (auto _ : state) {
        benchmark::DoNotOptimize(QV_TRACE(TRACE_LEVEL_VERBOSE, "dropped %d %!STATUS!", 1, STATUS_UNSUCCESSFUL));
    }
}
BENCHMARK(BM_TraceFiltered);

void BM_TraceWritten(benchmark::State &state)
{
    InitializeTraceLog("/dev/null", nullptr);
    QvSetTraceLevel(TRACE_LEVEL_VERBOSE);
    UNICODE_STRING path = RTL_CONSTANT_STRING(u"/usr/lib/x86_64-linux-gnu/libc.so.6");
    for (auto _ : state) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open %wZ: %!STATUS! after %I64u tries (%s)", &path,
                 STATUS_OBJECT_NAME_NOT_FOUND, 3ULL, "reason");
    }
    CloseTraceLog();
    QvSetTraceLevel(TRACE_LEVEL_ERROR);
}
BENCHMARK(BM_TraceWritten);

void BM_PoolAllocateFree(benchmark::State &state)
{
    size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG_STRING);
        benchmark::DoNotOptimize(p);
        ExFreePoolWithTag(p, QV_TAG_STRING);
    }
}
BENCHMARK(BM_PoolAllocateFree)->Arg(32)->Arg(4096);

void BM_MallocFree(benchmark::State &state)
{
    size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = malloc(size);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_MallocFree)->Arg(32)->Arg(4096);

} // namespace
