// Composing and parsing scanner commands and answers, paired in one run
// with hiredis's command formatter and reply reader on the same texts: a
// run-scan command of three pairs beside redisFormatCommand of the same six
// strings, and the answer "+OK run-scan\r\n" (one status line, as hiredis
// reads it) beside redisReaderFeed and redisReaderGetReply. Each loop
// handles 1,000,000 items; the goal is our time no longer than hiredis's.

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <cstdlib>
#include <vector>

#include "companions/scanner/scanner_protocol.h"
#include "runtime/base/trace.h"

namespace {

constexpr int kItems = 1000000;
const char kOutPath[] = "/opt/Velmonquist/SarnelXVB/results/{00112233-4455-6677-8899-aabbccddeeff}.xml";
const char kArgLine[] = "-sT -p 22,80,443 192.0.2.10";
const char kAnswer[] = "+OK run-scan\r\n";

void BM_ComposeRunScan(benchmark::State &state)
{
    QvSetTraceLevel(0);
    std::vector<char> buffer(SCANNER_MESSAGE_BUFFER_SIZE);
    for (auto _ : state) {
        for (int i = 0; i < kItems; ++i) {
            SIZE_T length = 0;
            const RunScanCommand command(kOutPath, kArgLine);
            benchmark::DoNotOptimize(command.Compose(buffer.size(), buffer.data(), &length));
            benchmark::DoNotOptimize(length);
        }
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ComposeRunScan)->Unit(benchmark::kMillisecond);

void BM_HiredisFormatCommand(benchmark::State &state)
{
    for (auto _ : state) {
        for (int i = 0; i < kItems; ++i) {
            char *command = nullptr;
            const int length = redisFormatCommand(&command, "%s %s %s %s %s %s", "name", "run-scan", "out-path",
                                                  kOutPath, "arg-line", kArgLine);
            benchmark::DoNotOptimize(length);
            redisFreeCommand(command);
        }
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_HiredisFormatCommand)->Unit(benchmark::kMillisecond);

void BM_ParseAnswer(benchmark::State &state)
{
    QvSetTraceLevel(0);
    ScannerResponse response;
    for (auto _ : state) {
        for (int i = 0; i < kItems; ++i) {
            benchmark::DoNotOptimize(ParseResponse(&response, kAnswer, sizeof(kAnswer) - 1));
            benchmark::DoNotOptimize(response.Name.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ParseAnswer)->Unit(benchmark::kMillisecond);

void BM_HiredisReadReply(benchmark::State &state)
{
    redisReader *reader = redisReaderCreate();
    for (auto _ : state) {
        for (int i = 0; i < kItems; ++i) {
            redisReaderFeed(reader, kAnswer, sizeof(kAnswer) - 1);
            void *reply = nullptr;
            benchmark::DoNotOptimize(redisReaderGetReply(reader, &reply));
            freeReplyObject(reply);
        }
    }
    redisReaderFree(reader);
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_HiredisReadReply)->Unit(benchmark::kMillisecond);

} // namespace
