// The registry loader over arbitrary file contents: the input is the
// registry file. Whatever it holds loads without a fault, and once loaded
// and written back the file is stable: loading and closing it again leaves
// the same bytes. The tree is then read, dumped, its system tags walked and
// the persistent store deleted, and the file written after that loads too.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/base/product_roots.h"
#include "runtime/testing/fuzz_support.h"
#include "sensor/stores/registry_store.h"

namespace {

std::string g_RegistryPath;

std::vector<uint8_t> ReadWholeFile()
{
    std::ifstream in(g_RegistryPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int NoPrint(const char *, ...) { return 0; }

NTSTATUS CountTag(ULONG64, PVOID context)
{
    ++*static_cast<ULONG *>(context);
    return STATUS_SUCCESS;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    const auto &root = qv::fuzzing::ScratchDirectory();
    for (const char *folder : {"opt", "log", "run"}) {
        std::filesystem::create_directories(root / folder);
    }
    QvSetProductRoots((root / "opt").string(), (root / "log").string(), (root / "run").string());
    g_RegistryPath = QvInstallPath("Registry.bin");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qv::fuzzing::WriteWholeFile(g_RegistryPath, data, size);

    // A file read whole always loads, whatever it holds.
    QV_FUZZ_CHECK(QvRegistryInitialize() == STATUS_SUCCESS);
    QvRegistryUninitialize();
    const std::vector<uint8_t> first = ReadWholeFile();

    // What was loaded and written back loads and writes back unchanged.
    QV_FUZZ_CHECK(QvRegistryInitialize() == STATUS_SUCCESS);
    QvRegistryUninitialize();
    QV_FUZZ_CHECK(ReadWholeFile() == first);

    // Readers over whatever the file held, then a deletion that is written.
    QV_FUZZ_CHECK(QvRegistryInitialize() == STATUS_SUCCESS);
    QvRegistryDump(NoPrint);
    ULONG tags = 0;
    (void)EnumerateSystemTags(CountTag, &tags);
    const ULONG64 tag = 1;
    (void)IsSystemTagSet(&tag);
    (void)QvRegistryDeleteStore(&REGISTRY_PERSISTENT_STORE_ID);
    QvRegistryUninitialize();

    QV_FUZZ_CHECK(QvRegistryInitialize() == STATUS_SUCCESS);
    QvRegistryUninitialize();
    return 0;
}
