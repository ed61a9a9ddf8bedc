// The rundown's mount-table reader over arbitrary text: every line is split
// into its words, each of which is read whole, and their option and network
// flags are taken.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "runtime/testing/fuzz_support.h"
#include "visibility/host/synthetic_mounts.h"

namespace {

NTSTATUS CheckLine(void *, const MOUNT_LINE &line)
{
    // Touch every byte of every word: a span past the line shows under ASan.
    unsigned sum = 0;
    for (const MOUNT_WORD &word : {line.Device, line.MountPoint, line.Type, line.Options}) {
        if (word.Length == 0) {
            abort();
        }
        for (size_t i = 0; i < word.Length; ++i) {
            sum += static_cast<unsigned char>(word.Text[i]);
        }
    }
    volatile unsigned sink = sum + MountOptionFlags(line.Options.Text, line.Options.Length) +
                             (IsNetworkFileSystemType(line.Type.Text, line.Type.Length) ? 1u : 0u);
    (void)sink;
    return STATUS_SUCCESS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        qv::fuzzing::QuietTrace();
        return true;
    }();
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    std::vector<char> text(data, data + size);
    FILE *file = fmemopen(text.data(), text.size(), "r");
    if (file == nullptr) {
        return 0;
    }
    (void)ReadMountTable(file, nullptr, &CheckLine);
    fclose(file);
    // The option splitter on the raw bytes as one option string.
    volatile ULONG flags = MountOptionFlags(text.data(), text.size());
    (void)flags;
    return 0;
}
