// One telemetry period over 10,000 counters in 100 arrays: the top-N pick,
// the serialized report and the file log, each beside the bare work on the
// same values (std::partial_sort_copy, and snprintf of the same lines into
// a file); and the rate of Add from 8 threads, idle and while periods run.
// Goals: top-N at least the bare sort's rate, the period at most twice the
// bare one's time, Add during periods at least 0.95 of its idle rate.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/cc_model.h"
#include "core/collections/cc_format_factory.h"
#include "core/testing/recording_bus.h"
#include "health/counter_array.h"
#include "health/counter_processor.h"
#include "health/telemetry_file_logger.h"
#include "health/telemetry_serializer.h"
#include "runtime/text/strings.h"

namespace {

constexpr ULONG kArrays = 100;
constexpr ULONG kCounters = 100;
constexpr ULONG kLogTop = 128;
constexpr ULONG kCloudTop = 255;

struct Fixture {
    Fixture()
    {
        InitializeContextCollections();
        char templ[] = "/tmp/qvtelbench-XXXXXX";
        directory = mkdtemp(templ);
        logPath = directory + "/sarnel-qvtel_um.log";
        barePath = directory + "/bare.log";
        unsigned seed = 12345;
        for (ULONG a = 0; a < kArrays; ++a) {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"Bench Counters");
            CounterArray *array = nullptr;
            CreateCounterArrayByUnicodeString(COUNTER_ARRAY_GROWABLE, 1990, &name, 1, 128, &array);
            for (ULONG c = 0; c < kCounters; ++c) {
                ReferencedValue key = ReferencedValueInteger(c);
                ULONG index = 0;
                array->AddCounter(&key, &index);
                seed = seed * 1103515245 + 12345;
                array->Set(index, static_cast<LONG64>(seed >> 8) - (1 << 22));
            }
            arrays.push_back(array);
        }
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, u"QVT/EventBus/Bench/");
        ReferencedUnicodeString::CreateVariant(&text, NonPagedPool, 1990, &path);
        MakeTopNCounterProcessor(kLogTop, &logProcessor);
        MakeTopNCounterProcessor(kCloudTop, &cloudProcessor);
    }
    ~Fixture()
    {
        for (CounterArray *array : arrays) {
            array->Release();
        }
        ReferencedUnicodeString::Release(path);
        DestroyCounterProcessor(logProcessor);
        DestroyCounterProcessor(cloudProcessor);
        std::string command = "rm -rf '" + directory + "'";
        if (system(command.c_str()) != 0) {
            fprintf(stderr, "could not remove %s\n", directory.c_str());
        }
    }

    std::vector<CounterArray *> arrays;
    ReferencedUnicodeString *path = nullptr;
    ICounterProcessor *logProcessor = nullptr;
    ICounterProcessor *cloudProcessor = nullptr;
    std::string directory;
    std::string logPath;
    std::string barePath;
    qv::testing::ProgramContext program{{CLID_ContextCollectionFormatFactory, CLID_CcPopulateCollection}};
};

Fixture &Shared()
{
    static Fixture fixture;
    return fixture;
}

// The top counters of every array through the processor.
void TopN(Fixture &f)
{
    for (CounterArray *array : f.arrays) {
        f.logProcessor->Process(array);
        benchmark::DoNotOptimize(f.logProcessor->GetResultCount());
    }
}

// The same values read once each and partially sorted.
void BareTopN(Fixture &f, std::vector<LONG64> &values, std::vector<LONG64> &top)
{
    for (CounterArray *array : f.arrays) {
        values.clear();
        for (ULONG i = 0; i < array->GetCounterCount(); ++i) {
            LONG64 value = 0;
            array->GetCounter(i, &value, nullptr);
            values.push_back(value);
        }
        top.resize(std::min<size_t>(kLogTop, values.size()));
        std::partial_sort_copy(values.begin(), values.end(), top.begin(), top.end(), std::greater<>());
        benchmark::DoNotOptimize(top.data());
    }
}

// A whole period: the cloud report cut at 32767 bytes and one log cycle.
void Period(Fixture &f)
{
    TelemetrySerializer *serializer = nullptr;
    MakeTelemetrySerializer(f.program.Context(), &serializer);
    serializer->SetCutoffSize(32767);
    std::vector<IContextCollection *> reports;
    for (CounterArray *array : f.arrays) {
        serializer->AddCounters(array, f.cloudProcessor, f.path);
        bool reached = false;
        serializer->IsCutoffReached(&reached);
        if (reached) {
            IContextCollection *report = nullptr;
            if (NT_SUCCESS(serializer->TakeContextCollection(&report))) {
                reports.push_back(report);
            }
        }
    }
    IContextCollection *rest = nullptr;
    if (NT_SUCCESS(serializer->TakeContextCollection(&rest))) {
        reports.push_back(rest);
    }
    for (IContextCollection *report : reports) {
        report->Release();
    }
    TelemetrySerializer::Destroy(serializer);

    TelemetryFileLogger *logger = nullptr;
    MakeTelemetryFileLogger(f.logPath.c_str(), &logger);
    PCUNICODE_STRING path = ReferencedUnicodeString::GetString(f.path);
    for (CounterArray *array : f.arrays) {
        logger->WriteCounterArray(path, array, f.logProcessor);
    }
    TelemetryFileLogger::Destroy(logger);
}

// The bare period: both picks as partial sorts and the log's lines by
// snprintf into one file.
void BarePeriod(Fixture &f, std::vector<LONG64> &values, std::vector<LONG64> &top)
{
    for (CounterArray *array : f.arrays) {
        values.clear();
        for (ULONG i = 0; i < array->GetCounterCount(); ++i) {
            LONG64 value = 0;
            array->GetCounter(i, &value, nullptr);
            values.push_back(value);
        }
        top.resize(std::min<size_t>(kCloudTop, values.size()));
        std::partial_sort_copy(values.begin(), values.end(), top.begin(), top.end(), std::greater<>());
        benchmark::DoNotOptimize(top.data());
    }
    FILE *file = fopen(f.barePath.c_str(), "we");
    char line[1024];
    for (CounterArray *array : f.arrays) {
        values.clear();
        for (ULONG i = 0; i < array->GetCounterCount(); ++i) {
            LONG64 value = 0;
            array->GetCounter(i, &value, nullptr);
            values.push_back(value);
        }
        top.resize(std::min<size_t>(kLogTop, values.size()));
        std::partial_sort_copy(values.begin(), values.end(), top.begin(), top.end(), std::greater<>());
        int n = snprintf(line, sizeof(line), "Path: %s\nName: %s\nActive Count: %u\nProcessed Count: %u\n",
                         "QVT/EventBus/Bench/", "Bench Counters", kCounters, static_cast<unsigned>(top.size()));
        fwrite(line, 1, static_cast<size_t>(n), file);
        for (size_t i = 0; i < top.size(); ++i) {
            n = snprintf(line, sizeof(line), "    0x%llx: %lld\n", static_cast<unsigned long long>(i),
                         static_cast<long long>(top[i]));
            fwrite(line, 1, static_cast<size_t>(n), file);
        }
        fwrite("\n", 1, 1, file);
    }
    fclose(file);
}

void BM_TopN(benchmark::State &state)
{
    Fixture &f = Shared();
    for (auto _ : state) {
        TopN(f);
    }
    state.SetItemsProcessed(state.iterations() * kArrays * kCounters);
}
BENCHMARK(BM_TopN);

void BM_BareTopN(benchmark::State &state)
{
    Fixture &f = Shared();
    std::vector<LONG64> values;
    std::vector<LONG64> top;
    for (auto _ : state) {
        BareTopN(f, values, top);
    }
    state.SetItemsProcessed(state.iterations() * kArrays * kCounters);
}
BENCHMARK(BM_BareTopN);

void BM_Period(benchmark::State &state)
{
    Fixture &f = Shared();
    for (auto _ : state) {
        Period(f);
    }
}
BENCHMARK(BM_Period)->Unit(benchmark::kMillisecond);

void BM_BarePeriod(benchmark::State &state)
{
    Fixture &f = Shared();
    std::vector<LONG64> values;
    std::vector<LONG64> top;
    for (auto _ : state) {
        BarePeriod(f, values, top);
    }
}
BENCHMARK(BM_BarePeriod)->Unit(benchmark::kMillisecond);

// Add from 8 threads; with range(0) = 1 a further thread runs periods the
// whole time.
std::atomic<bool> g_PeriodsRun{false};
std::thread g_PeriodThread;

void BM_AddRate(benchmark::State &state)
{
    Fixture &f = Shared();
    if (state.thread_index() == 0 && state.range(0) == 1) {
        g_PeriodsRun.store(true);
        g_PeriodThread = std::thread([&f] {
            while (g_PeriodsRun.load()) {
                Period(f);
            }
        });
    }
    CounterArray *array = f.arrays[static_cast<size_t>(state.thread_index()) % kArrays];
    ULONG index = 0;
    for (auto _ : state) {
        array->Add(index, 1);
        index = (index + 1) % kCounters;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0 && state.range(0) == 1) {
        g_PeriodsRun.store(false);
        g_PeriodThread.join();
    }
}
BENCHMARK(BM_AddRate)->Arg(0)->Arg(1)->Threads(8)->UseRealTime();

} // namespace
