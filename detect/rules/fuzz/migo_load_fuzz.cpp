// Whole template channel files through the loader. The file is copied into
// a block of its exact size; whatever loads is looked up in every scope
// (configurations, behaviour keys, trigger events), and every pointer a
// lookup hands out must lie in the object's copy.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "detect/rules/migo_config.h"
#include "runtime/base/ntstatus.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    const std::vector<uint8_t> file(data, data + size);
    MigoConfigObject *object = nullptr;
    if (!NT_SUCCESS(LoadMigoChannelFile(file.data(), file.size(), &object))) {
        QV_FUZZ_CHECK(object == nullptr);
        return 0;
    }
    const UCHAR *start = object->FileCopy();
    const UCHAR *end = start + size;
    for (ULONG i = 0; i <= object->ScopeCount(); ++i) {
        const auto *config = reinterpret_cast<const UCHAR *>(object->GetEncodedConfig(i));
        QV_FUZZ_CHECK(config == nullptr || (config >= start && config < end));
        ULONG id = 0;
        for (const MigoBehaviorKey key : {MigoBehaviorKey{0, 0}, MigoBehaviorKey{0, 7}, MigoBehaviorKey{1, 7}}) {
            (void)object->FindBehavior(&key, i, &id);
        }
        for (const ULONG64 wanted : {0x10005ull, 0x30005ull, 0xFFFFFFFFFFFFull}) {
            const MigoTriggerRecord record{0, wanted};
            MigoTriggerRecord found{};
            (void)FindTriggerEvent(object, &record, i, &found);
        }
    }
    ReleaseMigoConfig(object);
    return 0;
}
