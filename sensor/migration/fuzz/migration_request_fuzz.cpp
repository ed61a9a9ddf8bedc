// The stored migration request over arbitrary settings values: the input is
// the seven values, each a length byte (0xFF: absent) and that many bytes. A
// record that loads saves and loads back the same, with the hash it stored.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/base/product_roots.h"
#include "runtime/testing/fuzz_support.h"
#include "sensor/migration/host_migration_request.h"
#include "sensor/stores/settings_store.h"

namespace {

const UNICODE_STRING *const kKeys[] = {
    &SettingsKey::MigrationId,    &SettingsKey::MigrationCustomerId, &SettingsKey::MigrationAgentId,
    &SettingsKey::MigrationState, &SettingsKey::MigrationRequestId,  &SettingsKey::MigrationResult,
    &SettingsKey::MigrationHash,
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    const auto &root = qv::fuzzing::ScratchDirectory();
    std::filesystem::create_directories(root / "opt");
    std::filesystem::create_directories(root / "log");
    std::filesystem::create_directories(root / "run");
    QvSetProductRoots((root / "opt").string(), (root / "log").string(), (root / "run").string());
    QV_FUZZ_CHECK(NT_SUCCESS(SimpleStoreInitialize()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t offset = 0;
    for (const UNICODE_STRING *key : kKeys) {
        const size_t length = offset < size ? data[offset] : 0xFF;
        offset += 1;
        if (length == 0xFF || offset + length > size) {
            (void)SimpleStoreDelete(key);
            continue;
        }
        QV_FUZZ_CHECK(NT_SUCCESS(SimpleStoreWrite(key, data + offset, static_cast<ULONG>(length))));
        offset += length;
    }

    HostMigrationRequest *request = nullptr;
    const NTSTATUS status = LoadHostMigrationRequest(&request);
    QV_FUZZ_CHECK(NT_SUCCESS(status) == (request != nullptr));
    if (request == nullptr) {
        return 0;
    }
    std::string utf8;
    QV_FUZZ_CHECK(NT_SUCCESS(ValidateHostMigrationId(request->MigrationId().data(),
                                                     static_cast<ULONG>(request->MigrationId().size() * 2), &utf8)));
    QV_FUZZ_CHECK(utf8.find('/') == std::string::npos && utf8.find("..") == std::string::npos);
    QV_FUZZ_CHECK(request->Hash() == ComputeHostMigrationHash(*request));
    QV_FUZZ_CHECK(NT_SUCCESS(SaveHostMigrationRequest(*request, false)));
    HostMigrationRequest *again = nullptr;
    QV_FUZZ_CHECK(NT_SUCCESS(LoadHostMigrationRequest(&again)));
    QV_FUZZ_CHECK(again->MigrationId() == request->MigrationId() && again->Hash() == request->Hash() &&
                  again->State() == request->State() && again->HasResult() == request->HasResult() &&
                  again->CloudRequestId() == request->CloudRequestId());
    again->Release();
    request->Release();
    return 0;
}
