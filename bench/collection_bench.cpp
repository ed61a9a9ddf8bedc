// The collection's upload file beside the bare zlib call on the same bytes
// (the writer adds the header, the mapping and two writes; goal: within 1.1x
// of the reference), and the command-line tokenizer beside a plain split on
// blanks of the same line into strings (goal: within 2x).

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "response/collection/command_line.h"
#include "response/collection/upload_file.h"

namespace {

// Collector-like output: repeated records with varying numbers.
std::string Results(size_t size)
{
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) {
        text += "{\"pid\":" + std::to_string(1000 + i * 7919 % 50000) + ",\"path\":\"/usr/lib/app/module" +
                std::to_string(i % 97) + ".so\",\"state\":\"loaded\"}\n";
    }
    text.resize(size);
    return text;
}

const std::string kCommandLine =
    "--json --config_path=/opt/Velmonquist/Morvikon/bin/osquery.conf \"select name, pid, path from processes "
    "where name like '%ssh%';\" --logger_min_status=1 --disable_events 'a b c' x\\ y";

void BM_WriteUploadFile(benchmark::State &state)
{
    const std::string results = Results(static_cast<size_t>(state.range(0)));
    const int in = memfd_create("results", MFD_CLOEXEC);
    const int out = memfd_create("upload", MFD_CLOEXEC);
    if (in < 0 || out < 0 || write(in, results.data(), results.size()) != static_cast<ssize_t>(results.size())) {
        state.SkipWithError("memfd");
        return;
    }
    const UCHAR id[16] = {};
    for (auto _ : state) {
        UploadFileOutcome outcome;
        benchmark::DoNotOptimize(WriteUploadFile(id, in, out, UploadFileOptions{}, &outcome));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    close(in);
    close(out);
}
BENCHMARK(BM_WriteUploadFile)->Arg(64 << 10)->Arg(1 << 20);

void BM_ZlibCompressReference(benchmark::State &state)
{
    const std::string results = Results(static_cast<size_t>(state.range(0)));
    std::string buffer(compressBound(static_cast<uLong>(results.size())), '\0');
    for (auto _ : state) {
        uLongf length = static_cast<uLongf>(buffer.size());
        benchmark::DoNotOptimize(compress(reinterpret_cast<Bytef *>(buffer.data()), &length,
                                          reinterpret_cast<const Bytef *>(results.data()),
                                          static_cast<uLong>(results.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ZlibCompressReference)->Arg(64 << 10)->Arg(1 << 20);

void BM_ParseCommandLine(benchmark::State &state)
{
    for (auto _ : state) {
        char *data = nullptr;
        char **argv = nullptr;
        USHORT count = 0;
        benchmark::DoNotOptimize(
            ParseCommandLine(kCommandLine.data(), static_cast<ULONG>(kCommandLine.size()), &data, &argv, &count));
        FreeCommandLine(data, argv);
    }
}
BENCHMARK(BM_ParseCommandLine);

void BM_SplitOnBlanksReference(benchmark::State &state)
{
    for (auto _ : state) {
        std::vector<std::string> words;
        std::string word;
        for (char c : kCommandLine) {
            if (c == ' ') {
                if (!word.empty()) {
                    words.push_back(word);
                    word.clear();
                }
            } else {
                word += c;
            }
        }
        if (!word.empty()) {
            words.push_back(word);
        }
        benchmark::DoNotOptimize(words.data());
    }
}
BENCHMARK(BM_SplitOnBlanksReference);

} // namespace
