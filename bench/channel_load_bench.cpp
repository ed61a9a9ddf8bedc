// Loading channel files of 5 MiB and 64 MiB as the channel manager does
// (read whole, SHA-256 against the stored hash, fix-up chain applied),
// paired with sha256sum over the same page-cached file: what the read and
// the chain cost on top of the digest.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "cloud/channels/channel_file.h"
#include "cloud/channels/tests/channel_fixtures.h"
#include "files/hash_context.h"
#include "runtime/base/pool.h"
#include "runtime/testing/temp_root.h"
#include "sensor/state/tls_library.h"

namespace {

// A format-24 file of Size bytes: random content with a link every 4 KiB.
struct BenchChannel {
    std::string Name;
    std::filesystem::path Path;
    UCHAR Sha256[32];
};

qv::testing::TempRoot &Root()
{
    static auto *root = new qv::testing::TempRoot();
    return *root;
}

const BenchChannel &Channel(size_t size)
{
    // The channel reader checks digests through the installed hash services.
    static const bool installed = (QvInstallHashServices(GetFileHashServices()), true);
    (void)installed;
    static std::map<size_t, BenchChannel> files;
    auto found = files.find(size);
    if (found != files.end()) {
        return found->second;
    }
    const ULONG last = static_cast<ULONG>(size >> 20);
    qv::testing::ChannelFileBuilder builder(7, 24, 0, last);
    std::mt19937_64 random(size);
    while (builder.Size() + 4096 + 8 <= size) {
        builder.PutReference(static_cast<uint32_t>(random() % builder.Size()));
        for (size_t i = 0; i < 4096 - 8; i += 8) {
            builder.Put64(random());
        }
    }
    qv::testing::Bytes bytes = builder.Finish();
    bytes.resize(size, 0x5A);
    BenchChannel channel;
    char name[64];
    snprintf(name, sizeof(name), "C-00000007-00000000-%08u.sys", last);
    channel.Name = name;
    channel.Path = Root().Path() / "opt" / name;
    std::ofstream(channel.Path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    HashContext context{};
    InitHashContext(&context, HASH_ALGORITHM_SHA256);
    const SIZED_BUFFER input{static_cast<ULONG>(bytes.size()), bytes.data()};
    UpdateHashContext(&context, &input);
    FinalizeHashContextInto(&context, channel.Sha256, 32);
    return files.emplace(size, channel).first->second;
}

void BM_OpenAndGetChannelSize(benchmark::State &state)
{
    if (!NT_SUCCESS(LoadTlsLibrary())) {
        state.SkipWithError("libcrypto could not be bound");
        return;
    }
    const BenchChannel &channel = Channel(static_cast<size_t>(state.range(0)) << 20);
    std::u16string wide(channel.Name.begin(), channel.Name.end());
    UNICODE_STRING name{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2), wide.data()};
    for (auto _ : state) {
        PUCHAR content = nullptr;
        ULONG64 size = 0;
        USHORT code = 0;
        if (!NT_SUCCESS(OpenAndGetChannelSize(&name, channel.Sha256, &content, &size, &code))) {
            state.SkipWithError("the channel file did not load");
            return;
        }
        benchmark::DoNotOptimize(content);
        ExFreePoolWithTag(content, QV_TAG_CHANNEL_DATA);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (state.range(0) << 20));
}

void BM_Sha256sum(benchmark::State &state)
{
    const BenchChannel &channel = Channel(static_cast<size_t>(state.range(0)) << 20);
    const std::string command = "sha256sum " + channel.Path.string();
    for (auto _ : state) {
        std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
        char line[256];
        if (pipe == nullptr || fgets(line, sizeof(line), pipe.get()) == nullptr) {
            state.SkipWithError("sha256sum did not run");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (state.range(0) << 20));
}

BENCHMARK(BM_OpenAndGetChannelSize)->Arg(5)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256sum)->Arg(5)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
