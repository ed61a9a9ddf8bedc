// Verify-and-link of a downloaded package file (the package manager reads it
// by descriptor, compares its SHA-256 with the record's and hard-links it
// into the requester's directory) beside `sha256sum` followed by `ln -f` on
// the same page-cached file, in one run, for 1, 16 and 256 MiB. The counter
// "ratio" is the reference's time over ours; the goal is at least 1.0.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include "companions/packages/package_manager.h"
#include "files/hash_context.h"
#include "runtime/base/services.h"
#include "sensor/state/tls_library.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

int Run(std::vector<std::string> arguments)
{
    std::vector<char *> argv;
    for (std::string &argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    return status;
}

struct Fixture {
    Fixture(size_t size)
    {
        char pattern[] = "/tmp/qvpkgbench.XXXXXX";
        root = mkdtemp(pattern);
        fs::create_directories(root / "dl");
        fs::create_directories(root / "ours");
        fs::create_directories(root / "ref");
        file = root / "dl" / "package.bin";
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            data[i] = static_cast<char>((i * 2654435761u) >> 13);
        }
        std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
        digest.resize(32);
        SHA256(reinterpret_cast<const unsigned char *>(data.data()), size,
               reinterpret_cast<unsigned char *>(digest.data()));
        std::ifstream(file, std::ios::binary).ignore(static_cast<std::streamsize>(size)); // page-cached
    }
    ~Fixture() { fs::remove_all(root); }
    fs::path root;
    fs::path file;
    std::string digest;
};

std::u16string Wide(const std::string &text) { return std::u16string(text.begin(), text.end()); }

void BM_VerifyAndLink(benchmark::State &state)
{
    static const bool ready = [] {
        QvInstallHashServices(GetFileHashServices());
        return NT_SUCCESS(LoadTlsLibrary());
    }();
    if (!ready || getuid() != 0) {
        state.SkipWithError("needs root and libcrypto");
        return;
    }
    Fixture fixture(static_cast<size_t>(state.range(0)) << 20);
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) PackageManagerActor(nullptr);
    (void)actor->InitializeForTest(PACKAGE_SENSOR_BUILD_NUMBER, nullptr, 0);
    std::u16string source = Wide(fixture.file.string());
    std::u16string directory = Wide((fixture.root / "ours").string() + "/");
    UNICODE_STRING sourceString{static_cast<USHORT>(source.size() * 2), static_cast<USHORT>(source.size() * 2),
                                reinterpret_cast<PWSTR>(source.data())};
    UNICODE_STRING directoryString{static_cast<USHORT>(directory.size() * 2), static_cast<USHORT>(directory.size() * 2),
                                   reinterpret_cast<PWSTR>(directory.data())};
    const SIZED_BUFFER digest{32, reinterpret_cast<PUCHAR>(fixture.digest.data())};
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!NT_SUCCESS(actor->LinkPackageFile(&sourceString, &directoryString, digest))) {
            state.SkipWithError("LinkPackageFile failed");
            break;
        }
        auto middle = std::chrono::steady_clock::now();
        Run({"sha256sum", fixture.file.string()});
        Run({"ln", "-f", fixture.file.string(), (fixture.root / "ref" / "package.bin").string()});
        auto end = std::chrono::steady_clock::now();
        const double o = std::chrono::duration<double>(middle - start).count();
        ours += o;
        reference += std::chrono::duration<double>(end - middle).count();
        state.SetIterationTime(o);
    }
    state.counters["ours_ms"] = benchmark::Counter(ours * 1e3 / static_cast<double>(state.iterations()));
    state.counters["ref_ms"] = benchmark::Counter(reference * 1e3 / static_cast<double>(state.iterations()));
    state.counters["ratio"] = benchmark::Counter(ours > 0 ? reference / ours : 0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (state.range(0) << 20));
    static_cast<IObject *>(static_cast<SharedObjectBase *>(actor))->Release();
}
BENCHMARK(BM_VerifyAndLink)->Arg(1)->Arg(16)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
