// Records decoded per second: SSH_CONN (parse, HASSH and two key
// fingerprints) and PROG_LOAD's work on a 64-instruction program (copy out
// of the loading process, SHA-256, helper and signal lists), without the bus.

#include "runtime/testing/fake_hash_services.h" // first: it sets the OpenSSL API it needs

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "bpf/events/module_events.h"
#include "bpf/events/testing/fake_process_maps.h"
#include "bpf/protocols/ssh_conn.h"
#include "bpf/protocols/testing/ssh_record.h"
#include "runtime/base/services.h"
#include "runtime/testing/installed_service.h"
#include "runtime/text/strings.h"

namespace {

using namespace qv::testing;

int Encode(unsigned char *out, const unsigned char *in, int length) { return EVP_EncodeBlock(out, in, length); }

void BM_SshConnDecode(benchmark::State &state)
{
    FakeHashServices hashes;
    InstalledService<IHashServices> installed(QvInstallHashServices, &hashes);
    SshRecordSpec spec;
    spec.Keys = {SshKeyBlobOf("ssh-ed25519", 32), SshKeyBlobOf("ecdsa-sha2-nistp256", 72)};
    const auto record = BuildSshRecord(spec);
    for (auto _ : state) {
        SshConnRecord parsed{};
        std::u16string list;
        benchmark::DoNotOptimize(ParseSshConnRecord(record.data() + 8, record.size() - 8, &parsed));
        benchmark::DoNotOptimize(FormatSshFingerprints(parsed, Encode, &list));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SshConnDecode);

void BM_ProgLoadDecode(benchmark::State &state)
{
    FakeHashServices hashes;
    InstalledService<IHashServices> installed(QvInstallHashServices, &hashes);
    FakeProcessMaps maps;
    constexpr ULONG64 upid = 0x4000000000000004ull;
    maps.SetUpid(getpid(), upid);
    std::vector<uint64_t> program(64, 0x00000000000000b7ull);
    program[10] = 0x0000000100000085ull;  // call 1
    program[20] = 0x00000009000001b7ull;  // r1 = 9
    program[21] = 0x0000006d00000085ull;  // call 109
    program[63] = 0x0000000000000095ull;  // exit
    std::vector<uint64_t> copy(program.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReadProgramImage(copy.data(), copy.size() * 8, reinterpret_cast<ULONG64>(program.data()),
                                                  program[0], getpid(), upid, &maps));
        UCHAR digest[32];
        EVP_Digest(copy.data(), copy.size() * 8, digest, nullptr, EVP_sha256(), nullptr);
        std::u16string helpers;
        std::u16string signals;
        benchmark::DoNotOptimize(ListHelpersAndSignals(reinterpret_cast<const UCHAR *>(copy.data()),
                                                       static_cast<ULONG>(copy.size()), &helpers, &signals));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProgLoadDecode);

} // namespace
