// The registry loader over arbitrary file contents: the input is the
// registry file. Whatever it holds loads without a fault, and once loaded
// and written back the file is stable: loading and closing it again leaves
// the same bytes. The tree is then read, dumped, its system tags walked and
// the persistent store deleted, and the file written after that loads too.
// Last the input is another writer's file, found at a flush: the flush takes
// it in, succeeds, and the file it writes loads with this process's own
// change.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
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

constexpr GUID kOwnStore = {0x0f0f0f0f, 0x1234, 0x5678, {1, 1, 2, 3, 5, 8, 13, 21}};

UNICODE_STRING Text(const char16_t *text, size_t units)
{
    return {static_cast<USHORT>(units * 2), static_cast<USHORT>(units * 2), const_cast<PWSTR>(text)};
}

// Opens (creating) the own store's record "own"; the handles are closed by
// CloseOwn.
struct OwnRecord {
    STM_HANDLE Store = nullptr;
    STM_HANDLE Collection = nullptr;
    STM_HANDLE Record = nullptr;
    bool Open()
    {
        const StmCallbacks *table = GetRegistryInterface();
        UNICODE_STRING name = Text(u"own", 3);
        return table->OpenStore(&kOwnStore, nullptr, &Store) == STATUS_SUCCESS &&
               table->OpenCollection(Store, FALSE, &kOwnStore, &Collection) == STATUS_SUCCESS &&
               table->CreateRecord(Collection, &name, FALSE, &Record, nullptr) == STATUS_SUCCESS;
    }
    void Close()
    {
        const StmCallbacks *table = GetRegistryInterface();
        table->CloseRecord(Record);
        table->CloseCollection(Collection);
        table->CloseStore(Store);
    }
};

// What another writer's flush does to the lock file: its write count goes up.
void CountOtherWrite()
{
    const int fd = open((g_RegistryPath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        return;
    }
    uint8_t count[8] = {};
    (void)!pread(fd, count, sizeof(count), 0);
    ++count[0];
    (void)!pwrite(fd, count, sizeof(count), 0);
    close(fd);
}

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

    // Another writer's file in between this process's change and its flush.
    const StmCallbacks *table = GetRegistryInterface();
    UNICODE_STRING valueName = Text(u"v", 1);
    UCHAR own[3] = {1, 2, 3};
    QV_FUZZ_CHECK(QvRegistryInitialize() == STATUS_SUCCESS);
    OwnRecord record;
    QV_FUZZ_CHECK(record.Open());
    ValueBuffer written = {own, sizeof(own), 0, 0, 0};
    QV_FUZZ_CHECK(table->WriteValue(record.Record, &valueName, &written) == STATUS_SUCCESS);
    qv::fuzzing::WriteWholeFile(g_RegistryPath, data, size);
    CountOtherWrite();
    QV_FUZZ_CHECK(QvRegistryFlushStore(nullptr) == STATUS_SUCCESS);
    record.Close();
    QvRegistryUninitialize();
    QV_FUZZ_CHECK(QvRegistryInitialize() == STATUS_SUCCESS);
    OwnRecord again;
    QV_FUZZ_CHECK(again.Open());
    UCHAR read[8] = {};
    ValueBuffer back = {read, sizeof(read), 0, 0, 0};
    QV_FUZZ_CHECK(table->ReadValue(again.Record, &valueName, &back) == STATUS_SUCCESS);
    QV_FUZZ_CHECK(back.ReturnedLength == sizeof(own) && memcmp(read, own, sizeof(own)) == 0);
    again.Close();
    QvRegistryUninitialize();
    return 0;
}
