// PlainHash over a page-cached file against the bare library call it rests
// on: what the read loop and the services table cost on top of OpenSSL.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "files/hash_context.h"
#include "runtime/files/plain_hash.h"
#include "sensor/state/tls_library.h"

namespace {

constexpr size_t kFileSize = 64u << 20;

// One 64 MiB file for the whole run, removed at exit.
class BenchFile {
public:
    BenchFile()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvhashbench.XXXXXX").string();
        int fd = mkstemp(pattern.data());
        if (fd < 0) {
            std::abort();
        }
        std::mt19937_64 random(1);
        std::string chunk(1 << 20, '\0');
        for (size_t written = 0; written < kFileSize; written += chunk.size()) {
            for (size_t i = 0; i < chunk.size(); i += 8) {
                uint64_t v = random();
                memcpy(&chunk[i], &v, 8);
            }
            if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
                std::abort();
            }
        }
        close(fd);
        m_Path = pattern;
        m_Wide.assign(m_Path.begin(), m_Path.end());
        m_String = {static_cast<USHORT>(m_Wide.size() * 2), static_cast<USHORT>(m_Wide.size() * 2), m_Wide.data()};
        if (!NT_SUCCESS(LoadTlsLibrary())) {
            std::abort();
        }
        QvInstallHashServices(GetFileHashServices());
    }
    ~BenchFile() { unlink(m_Path.c_str()); }

    std::string m_Path;
    std::u16string m_Wide;
    UNICODE_STRING m_String;
};

BenchFile &File()
{
    static BenchFile file;
    return file;
}

void HashWith(benchmark::State &state, std::initializer_list<ULONG> algorithms)
{
    BenchFile &file = File();
    PlainHash hasher;
    for (ULONG id : algorithms) {
        hasher.AddAlgorithm(id);
    }
    for (auto _ : state) {
        if (hasher.HashFile(&file.m_String, PLAIN_HASH_TYPE_CONTENT, nullptr) != STATUS_SUCCESS) {
            state.SkipWithError("HashFile failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

void BM_PlainHashSha256(benchmark::State &state) { HashWith(state, {HASH_ALGORITHM_SHA256}); }
BENCHMARK(BM_PlainHashSha256)->Unit(benchmark::kMillisecond);

void BM_PlainHashSha1(benchmark::State &state) { HashWith(state, {HASH_ALGORITHM_SHA1}); }
BENCHMARK(BM_PlainHashSha1)->Unit(benchmark::kMillisecond);

void BM_PlainHashAllThree(benchmark::State &state)
{
    HashWith(state, {HASH_ALGORITHM_MD5, HASH_ALGORITHM_SHA1, HASH_ALGORITHM_SHA256});
}
BENCHMARK(BM_PlainHashAllThree)->Unit(benchmark::kMillisecond);

// The ceiling: the same file read in chunks of the given size straight into
// the bound SHA256 entry points.
void BM_BareSha256Read(benchmark::State &state)
{
    BenchFile &file = File();
    size_t chunk = static_cast<size_t>(state.range(0));
    std::string buffer(chunk, '\0');
    alignas(8) unsigned char ctx[112];
    unsigned char digest[32];
    for (auto _ : state) {
        int fd = open(file.m_Path.c_str(), O_RDONLY | O_CLOEXEC);
        g_TlsFunctions.SHA256_Init(ctx);
        ssize_t n;
        while ((n = read(fd, buffer.data(), chunk)) > 0) {
            g_TlsFunctions.SHA256_Update(ctx, buffer.data(), static_cast<size_t>(n));
        }
        g_TlsFunctions.SHA256_Final(digest, ctx);
        close(fd);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_BareSha256Read)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

} // namespace
