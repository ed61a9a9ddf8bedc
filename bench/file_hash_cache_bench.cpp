// A file hash cache hit (GetHashes of a cached file version: bucket lookup,
// LRU move, two digest blobs) beside a bare fstat and std::unordered_map
// lookup of the same (device, inode) with the digests copied out.
// Goal: the hit at most twice the bare loop.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>

#include "bpf/events/testing/fake_bpf_loader.h"
#include "files/hash_context.h"
#include "files/hashing/file_hash_cache.h"
#include "sensor/state/tls_library.h"

namespace {

struct Fixture {
    Fixture()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvcachebench.XXXXXX").string();
        const int fd = mkstemp(pattern.data());
        if (fd < 0 || write(fd, "cached content\n", 15) != 15) {
            std::abort();
        }
        close(fd);
        Path = pattern;
        if (LoadTlsLibrary() != STATUS_SUCCESS) {
            std::abort();
        }
        QvInstallHashServices(GetFileHashServices());
        Hasher = new (QvNonPaged, QV_TAG_OBJECT) FileHasher(nullptr);
        Cache = new (QvNonPaged, QV_TAG_OBJECT) FileHashCache(nullptr, CLID_FileHashCache, 0);
        if (Cache->Initialize(Hasher, &Maps, &Maps) != STATUS_SUCCESS ||
            Cache->AddHashAlgorithm(HASH_ALGORITHM_SHA256) != STATUS_SUCCESS ||
            Cache->AddHashAlgorithm(HASH_ALGORITHM_MD5) != STATUS_SUCCESS) {
            std::abort();
        }
        struct stat st {};
        stat(Path.c_str(), &st);
        Meta = FileMetaData{static_cast<ULONG64>(st.st_ino),
                            static_cast<ULONG64>(st.st_ctim.tv_sec) * 1000000000ull +
                                static_cast<ULONG64>(st.st_ctim.tv_nsec),
                            static_cast<ULONG>(st.st_dev),
                            0,
                            0,
                            0,
                            static_cast<ULONG>(getpid()),
                            getuid(),
                            getgid()};
        Text = FILE_PATH_STRING{static_cast<ULONG>(Path.size() + 1), Path.c_str()};
        PSIZED_BUFFER sha = nullptr, md5 = nullptr;
        ULONG64 size = 0;
        if (Cache->GetHashes(&Text, &Meta, &sha, &md5, &size) != STATUS_SUCCESS) {
            std::abort();
        }
        ExFreePoolWithTag(sha, QV_TAG_INLINE_SIZED);
        ExFreePoolWithTag(md5, QV_TAG_INLINE_SIZED);
    }
    ~Fixture() { unlink(Path.c_str()); }

    std::string Path;
    qv::testing::FakeBpfLoader Maps;
    FileHasher *Hasher = nullptr;
    FileHashCache *Cache = nullptr;
    FileMetaData Meta{};
    FILE_PATH_STRING Text{};
};

Fixture &Shared()
{
    static Fixture fixture;
    return fixture;
}

void BM_CacheHit(benchmark::State &state)
{
    Fixture &f = Shared();
    for (auto _ : state) {
        PSIZED_BUFFER sha = nullptr, md5 = nullptr;
        ULONG64 size = 0;
        benchmark::DoNotOptimize(f.Cache->GetHashes(&f.Text, &f.Meta, &sha, &md5, &size));
        ExFreePoolWithTag(sha, QV_TAG_INLINE_SIZED);
        ExFreePoolWithTag(md5, QV_TAG_INLINE_SIZED);
    }
}
BENCHMARK(BM_CacheHit);

struct BareKeyHash {
    size_t operator()(const std::pair<ULONG64, ULONG64> &key) const { return key.first * 31 + key.second; }
};

void BM_BareFstatMapLookup(benchmark::State &state)
{
    Fixture &f = Shared();
    const int fd = open(f.Path.c_str(), O_RDONLY | O_CLOEXEC);
    std::unordered_map<std::pair<ULONG64, ULONG64>, std::array<UCHAR, 48>, BareKeyHash> map;
    map[{f.Meta.DeviceId, f.Meta.Inode}] = {};
    for (auto _ : state) {
        struct stat st {};
        fstat(fd, &st);
        auto found = map.find({static_cast<ULONG>(st.st_dev), st.st_ino});
        if (found == map.end()) {
            state.SkipWithError("the bare map lost its entry");
            break;
        }
        auto *sha = static_cast<UCHAR *>(malloc(32));
        auto *md5 = static_cast<UCHAR *>(malloc(16));
        memcpy(sha, found->second.data(), 32);
        memcpy(md5, found->second.data() + 32, 16);
        benchmark::DoNotOptimize(sha);
        benchmark::DoNotOptimize(md5);
        free(sha);
        free(md5);
    }
    close(fd);
}
BENCHMARK(BM_BareFstatMapLookup);

} // namespace
