// The crash-loop guard over arbitrary stored histories: the value read from
// the settings store is outside input. Input: u64 time stamp (kept to a
// plausible range), one byte choosing panic or crash, then the stored value.
// Whatever was stored, what the guard writes back is a valid history ending
// with the new time stamp, and a loop is only reported for six ends inside
// the window.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/crash_loop_guard.h"
#include "runtime/testing/fuzz_support.h"

namespace {

class Host final : public ICrashLoopGuardHost {
public:
    NTSTATUS SimpleStoreRead(PCUNICODE_STRING name, void *buffer, ULONG *length) override
    {
        const auto found = Values.find(Key(name));
        if (found == Values.end()) {
            return STATUS_NOT_FOUND;
        }
        const ULONG size = static_cast<ULONG>(found->second.size());
        if (size > *length) {
            memcpy(buffer, found->second.data(), *length);
            *length = size;
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (size != 0) {
            memcpy(buffer, found->second.data(), size);
        }
        *length = size;
        return STATUS_SUCCESS;
    }
    NTSTATUS SimpleStoreWrite(PCUNICODE_STRING name, const void *data, ULONG length) override
    {
        const auto *bytes = static_cast<const UCHAR *>(data);
        Values[Key(name)] = std::vector<UCHAR>(bytes, bytes + length);
        ++Writes;
        return STATUS_SUCCESS;
    }
    ULONG GetSensorCrashBootState() override { return CRASH_BOOT_STATE_UNKNOWN; }

    static std::u16string Key(PCUNICODE_STRING name) { return {name->Buffer, name->Length / sizeof(WCHAR)}; }

    std::map<std::u16string, std::vector<UCHAR>> Values;
    int Writes = 0;
};

Host g_Host;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    QvInstallCrashLoopGuardHost(&g_Host);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 9 || size > 9 + 256) {
        return -1;
    }
    ULONG64 raw;
    memcpy(&raw, data, sizeof(raw));
    const LONG64 timestamp = static_cast<LONG64>(raw & ((1ull << 40) - 1)) + 1;
    const bool panic = (data[8] & 1) != 0;
    PCUNICODE_STRING key = panic ? &CrashLoopKey::Panic : &CrashLoopKey::Crash;
    const LONG64 window = panic ? CRASH_LOOP_PANIC_WINDOW : CRASH_LOOP_CRASH_WINDOW;

    g_Host.Values.clear();
    g_Host.Writes = 0;
    const std::vector<UCHAR> stored(data + 9, data + size);
    g_Host.Values[Host::Key(key)] = stored;

    const bool loop = RecordEventAndDetectLoop(key, panic ? "panic" : "crash", CRASH_LOOP_HISTORY_LENGTH, window,
                                               timestamp);
    const std::vector<UCHAR> &after = g_Host.Values[Host::Key(key)];
    if (g_Host.Writes == 0) {
        // Only a valid history that already ends with this time stamp is left alone.
        QV_FUZZ_CHECK(!loop && after == stored && after.size() == CRASH_LOOP_HISTORY_LENGTH * sizeof(LONG64));
        LONG64 newest;
        memcpy(&newest, after.data() + after.size() - sizeof(newest), sizeof(newest));
        QV_FUZZ_CHECK(newest == timestamp);
        return 0;
    }
    QV_FUZZ_CHECK(after.size() == CRASH_LOOP_HISTORY_LENGTH * sizeof(LONG64));
    LONG64 entries[CRASH_LOOP_HISTORY_LENGTH];
    memcpy(entries, after.data(), sizeof(entries));
    QV_FUZZ_CHECK(entries[CRASH_LOOP_HISTORY_LENGTH - 1] == timestamp);
    ULONG inWindow = 0;
    for (ULONG i = 0; i < CRASH_LOOP_HISTORY_LENGTH; ++i) {
        QV_FUZZ_CHECK(entries[i] <= timestamp);
        QV_FUZZ_CHECK(entries[i] == 0 || entries[i] >= timestamp - window);
        if (i > 0) {
            QV_FUZZ_CHECK(entries[i] >= entries[i - 1]);
            QV_FUZZ_CHECK(entries[i] != entries[i - 1] || entries[i] == 0);
        }
        inWindow += entries[i] != 0 ? 1 : 0;
    }
    QV_FUZZ_CHECK(loop == (inWindow == CRASH_LOOP_HISTORY_LENGTH));
    return 0;
}
