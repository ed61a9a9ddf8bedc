// The upload file of a scan, 100 MiB of result and log (90 MiB and 10 MiB)
// assembled section by section through memory maps with a synchronous flush,
// paired in one run with cat of the same two files into one file followed
// by an fsync (cat writes through the page cache; the fsync makes both reach
// the same state). Goal: our time no longer than cat's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "companions/scanner/scanner_results.h"
#include "runtime/base/trace.h"

extern char **environ;

namespace {

const UCHAR kId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct Files {
    Files()
    {
        dir = std::filesystem::temp_directory_path() / ("qvxvbbench." + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        params = ResultFilesParams::Create();
        (void)params->PrepareResultFilePaths(dir.string() + "/", kId);
        std::string block(1 << 20, 'r');
        std::ofstream result(params->m_Results.m_FilePath, std::ios::binary);
        for (int i = 0; i < 90; ++i) {
            result.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        std::ofstream log(params->m_ScanLog.m_FilePath, std::ios::binary);
        for (int i = 0; i < 10; ++i) {
            log.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    ~Files()
    {
        params->Release();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    ResultFilesParams *params;
};

Files &Shared()
{
    static Files files;
    return files;
}

void BM_BuildUploadFile(benchmark::State &state)
{
    QvSetTraceLevel(0);
    Files &files = Shared();
    const std::string upload = (files.dir / "out.upload").string();
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildUploadFile(kId, upload, *files.params));
    }
    state.SetBytesProcessed(state.iterations() * (100ll << 20));
}
BENCHMARK(BM_BuildUploadFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatFiles(benchmark::State &state)
{
    Files &files = Shared();
    const std::string out = (files.dir / "out.cat").string();
    for (auto _ : state) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fd, 1);
        char cat[] = "cat";
        std::string result = files.params->m_Results.m_FilePath;
        std::string log = files.params->m_ScanLog.m_FilePath;
        char *argv[] = {cat, result.data(), log.data(), nullptr};
        pid_t pid = -1;
        if (posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
        posix_spawn_file_actions_destroy(&actions);
        fsync(fd);
        close(fd);
    }
    state.SetBytesProcessed(state.iterations() * (100ll << 20));
}
BENCHMARK(BM_CatFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
