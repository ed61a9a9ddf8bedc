// A file hash cache hit (GetHashes of a cached file version: bucket lookup,
// LRU move, two digest blobs) beside a bare fstat and std::unordered_map
// lookup of the same (device, inode) with the digests copied out.
// Goal: the hit at most twice the bare loop.
//
// And hashing that scales: 1 and 8 threads each rehash a changed version of
// a 16 MiB file through the one shared cache, on distinct files and all on
// the same file (one bucket, one result awaited by the others), beside 1 and
// 8 parallel sha256sum runs over the same distinct files. Goals: 8 threads
// on distinct files at least 6 times one thread's bytes/s, and the same
// file no slower than one thread.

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
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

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

constexpr int kScaleFiles = 8;
constexpr size_t kScaleFileSize = 16u << 20;

struct ScaleFiles {
    ScaleFiles()
    {
        std::vector<char> bytes(kScaleFileSize);
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i * 2654435761u >> 13);
        }
        for (int i = 0; i < kScaleFiles; ++i) {
            std::string pattern = (std::filesystem::temp_directory_path() / "qvscalebench.XXXXXX").string();
            const int fd = mkstemp(pattern.data());
            bytes[0] = static_cast<char>(i);
            if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
                std::abort();
            }
            close(fd);
            Paths.push_back(pattern);
        }
    }
    ~ScaleFiles()
    {
        for (const std::string &path : Paths) {
            unlink(path.c_str());
        }
    }
    std::vector<std::string> Paths;
};

ScaleFiles &Scale()
{
    static ScaleFiles files;
    return files;
}

// Touches the file (a new change time, so the cached version is stale) and
// asks the shared cache for it: one rehash of the whole file.
void RehashChanged(Fixture &f, const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || futimens(fd, nullptr) != 0 || fstat(fd, &st) != 0) {
        std::abort();
    }
    close(fd);
    const FileMetaData meta{static_cast<ULONG64>(st.st_ino),
                            static_cast<ULONG64>(st.st_ctim.tv_sec) * 1000000000ull +
                                static_cast<ULONG64>(st.st_ctim.tv_nsec),
                            static_cast<ULONG>(st.st_dev),
                            0,
                            0,
                            0,
                            static_cast<ULONG>(getpid()),
                            getuid(),
                            getgid()};
    const FILE_PATH_STRING text{static_cast<ULONG>(path.size() + 1), path.c_str()};
    PSIZED_BUFFER sha = nullptr, md5 = nullptr;
    ULONG64 size = 0;
    benchmark::DoNotOptimize(f.Cache->GetHashes(&text, &meta, &sha, &md5, &size));
    if (sha != nullptr) {
        ExFreePoolWithTag(sha, QV_TAG_INLINE_SIZED);
    }
    if (md5 != nullptr) {
        ExFreePoolWithTag(md5, QV_TAG_INLINE_SIZED);
    }
}

void BM_RehashDistinctFiles(benchmark::State &state)
{
    Fixture &f = Shared();
    const std::string &path = Scale().Paths[static_cast<size_t>(state.thread_index()) % kScaleFiles];
    for (auto _ : state) {
        RehashChanged(f, path);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kScaleFileSize));
}
BENCHMARK(BM_RehashDistinctFiles)->Threads(1)->Threads(8)->UseRealTime();

void BM_RehashOneFile(benchmark::State &state)
{
    Fixture &f = Shared();
    const std::string &path = Scale().Paths[0];
    for (auto _ : state) {
        RehashChanged(f, path);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kScaleFileSize));
}
BENCHMARK(BM_RehashOneFile)->Threads(1)->Threads(8)->UseRealTime();

// The reference: one sha256sum process per thread over its own file.
void BM_Sha256sumDistinctFiles(benchmark::State &state)
{
    const std::string &path = Scale().Paths[static_cast<size_t>(state.thread_index()) % kScaleFiles];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char program[] = "sha256sum";
    std::string argument = path;
    char *argv[] = {program, argument.data(), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawnp(&pid, program, &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("sha256sum did not start");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kScaleFileSize));
}
BENCHMARK(BM_Sha256sumDistinctFiles)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
