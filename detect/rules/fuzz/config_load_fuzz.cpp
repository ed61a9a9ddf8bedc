// Whole rule-program channel files through the loader, for engine versions
// 4, 6 and 7 (picked by the first byte). The file is copied into a block of
// its exact size; whatever loads is looked up and must lie in its copy.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "detect/rules/darozazozu_config.h"
#include "runtime/base/ntstatus.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    static constexpr ULONG kEngines[] = {4, 6, 7};
    const ULONG engine = kEngines[data[0] % 3];
    std::vector<uint8_t> file(data + 1, data + size);
    DarozazozuConfigObject *object = nullptr;
    const NTSTATUS status = LoadDarozazozuChannelFile(file.data(), file.size(), engine, &object);
    QV_FUZZ_CHECK(NT_SUCCESS(status) == (object != nullptr));
    if (object == nullptr) {
        return 0;
    }
    const auto start = reinterpret_cast<uintptr_t>(object->FileCopy());
    const auto chosen = reinterpret_cast<uintptr_t>(object->ChosenEngineConfig());
    QV_FUZZ_CHECK(chosen >= start && chosen + sizeof(DarozazozuEngineConfig) <= start + file.size());
    QV_FUZZ_CHECK(object->GetEncodedConfig()->Version <= engine);
    DarozazozuBehaviorKey key{};
    if (file.size() >= sizeof(key)) {
        memcpy(&key, file.data() + file.size() - sizeof(key), sizeof(key));
    }
    ULONG id = 0;
    (void)object->FindBehavior(&key, &id);
    object->ReleaseConfig();
    return 0;
}
