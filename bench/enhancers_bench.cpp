// StringDfaEnhancer per event (one 32-256 character field, two captures
// written as fields) beside RE2::PartialMatch extracting the same two groups
// into strings; the entropy value of 4 KiB blocks beside a bare 256-bin
// histogram loop over the same bytes.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "detect/enhancers/string_dfa_enhancer.h"
#include "detect/enhancers/testing/enhancer_world.h"
#include "runtime/formats/entropy.h"
#include "sim/content/enhancer_content.h"
#include "sim/content/regex_compiler.h"

#ifdef QV_HAVE_RE2
#include <re2/re2.h>
#endif

namespace {

constexpr const char *kPattern = "user=([a-z]+) id=([0-9]+)";
constexpr size_t kBatch = 256;

std::string Line(size_t length)
{
    std::string line = "login from host ";
    while (line.size() + 24 < length) {
        line += 'x';
    }
    line += " user=alice id=4711";
    line.resize(length, ' ');
    return line;
}

struct DfaWorld {
    qv::testing::EnhancerWorld World{R"(module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x472 }
        field 100 Text type 0x2006 wire 2
        field 110 Match type 1 wire 0
        field 111 User type 0x2006 wire 2
        field 112 Id type 0x2006 wire 2
        event 0x101 E { Text optional Match optional User optional Id optional }
        data never_config { u32 0 }
        filter never 0x472 config never_config
        receiver none 0x3F9
        route E { node never { no { now none } } }
    )",
                                     {}};
    qv::content::ResolvedRecord Record;
    StringDfaEnhancer *Enhancer = nullptr;

    DfaWorld()
    {
        qvsim::RegexBlobOptions options;
        options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
        options.Captures = true;
        std::vector<uint8_t> blob;
        qvsim::RegexBlobReport report;
        std::string error;
        if (!World.Ok() || !qvsim::CompileRegexCaptureBlob(kPattern, options, &blob, &report, &error)) {
            return;
        }
        Record = qv::content::WriteStringDfaRecord({100}, {110, 111, 112}, blob);
        Enhancer = new (QvPoolMarker{}, 0) StringDfaEnhancer(nullptr);
        if (!NT_SUCCESS(Enhancer->PrepareSetConfiguration(Record.Data(), Record.Size(), nullptr, &World.Bus()))) {
            Enhancer->Release();
            Enhancer = nullptr;
        }
    }
};

// The text of string field `field` of `event`, narrowed (the lines are ASCII).
std::string FieldText(IEvent *event, USHORT field)
{
    const auto *value = static_cast<const UNICODE_STRING *>(event->GetFieldData(field));
    if (value == nullptr || value->Buffer == nullptr) {
        return {};
    }
    return std::string(value->Buffer, value->Buffer + value->Length / sizeof(WCHAR));
}

void BM_StringDfaEnhancer(benchmark::State &state)
{
    static DfaWorld world;
    if (world.Enhancer == nullptr) {
        state.SkipWithError("no enhancer");
        return;
    }
    const std::string line = Line(static_cast<size_t>(state.range(0)));
    const std::u16string wide(line.begin(), line.end());
    const UNICODE_STRING text{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2),
                              const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(wide.data()))};
#ifdef QV_HAVE_RE2
    // Both sides extract the same groups: a figure beside RE2 means nothing
    // otherwise.
    {
        std::string user;
        std::string id;
        if (!RE2::PartialMatch(line, RE2(kPattern), &user, &id)) {
            state.SkipWithError("RE2 finds no match");
            return;
        }
        IEvent *event = world.World.Event(0x101, USHORT{100}, &text);
        world.Enhancer->HandleEvent(world.World.Dispatch(), event, 0);
        const bool same = FieldText(event, 111) == user && FieldText(event, 112) == id;
        event->Release();
        if (!same) {
            state.SkipWithError("the enhancer's captures differ from RE2's groups");
            return;
        }
    }
#endif
    std::vector<IEvent *> events(kBatch);
    for (auto _ : state) {
        state.PauseTiming();
        for (IEvent *&event : events) {
            event = world.World.Event(0x101, USHORT{100}, &text);
        }
        state.ResumeTiming();
        for (IEvent *event : events) {
            world.Enhancer->HandleEvent(world.World.Dispatch(), event, 0);
        }
        state.PauseTiming();
        for (IEvent *event : events) {
            event->Release();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_StringDfaEnhancer)->Arg(32)->Arg(64)->Arg(128)->Arg(256);

#ifdef QV_HAVE_RE2
void BM_Re2TwoGroups(benchmark::State &state)
{
    static const RE2 re(kPattern);
    const std::string line = Line(static_cast<size_t>(state.range(0)));
    std::string user;
    std::string id;
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) {
            benchmark::DoNotOptimize(RE2::PartialMatch(line, re, &user, &id));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_Re2TwoGroups)->Arg(32)->Arg(64)->Arg(128)->Arg(256);
#endif

std::vector<UCHAR> Block()
{
    std::vector<UCHAR> bytes(4096);
    ULONG x = 12345;
    for (UCHAR &b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<UCHAR>(x >> 16);
    }
    return bytes;
}

void BM_EntropyValue(benchmark::State &state)
{
    const std::vector<UCHAR> bytes = Block();
    for (auto _ : state) {
        ULONG64 entropy = 0;
        benchmark::DoNotOptimize(
            ComputeShannonEntropy(bytes.data(), static_cast<ULONG>(bytes.size()), &entropy, nullptr));
        benchmark::DoNotOptimize(entropy);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_EntropyValue);

void BM_BareHistogram(benchmark::State &state)
{
    const std::vector<UCHAR> bytes = Block();
    for (auto _ : state) {
        ULONG counts[256] = {};
        for (UCHAR b : bytes) {
            ++counts[b];
        }
        benchmark::DoNotOptimize(counts);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BareHistogram);

} // namespace
