// The automaton channel-file operations on whole channel contents: the
// first byte picks the operation, the rest is the file, copied into a
// block of its exact size (fix-up rewrites it in place). A chosen string
// DFA entry must lie inside the file with its blob.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "detect/dfa/dfa_channel_file.h"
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
    std::vector<uint8_t> file(data + 1, data + size);
    void *content = file.data();
    static constexpr ULONG kPreference[] = {6, 5, 4, 3};
    switch (data[0] % 5) {
    case 0:
    case 1: {
        const USHORT type = data[0] % 5 == 0 ? DfaChannelStringDfa : DfaChannelStringDfaAlternate;
        const UCHAR *entry = FixupAndValidateStringDfaBlob(file.size(), content, 4, kPreference, type);
        if (entry != nullptr) {
            const auto start = reinterpret_cast<uintptr_t>(file.data());
            const auto at = reinterpret_cast<uintptr_t>(entry);
            QV_FUZZ_CHECK(at >= start && at + 12 <= start + file.size());
            ULONG blobSize = 0;
            ULONG64 blob = 0;
            memcpy(&blobSize, entry, 4);
            memcpy(&blob, entry + 4, 8);
            QV_FUZZ_CHECK(blob >= start && blob + blobSize <= start + file.size());
        }
        break;
    }
    case 2:
        FixupDynpChannelFile(file.size(), content);
        break;
    case 3:
        FixupAndValidateTemplateDfaList(file.size(), content);
        break;
    default:
        FixupAndValidateSubstitutionDfaList(file.size(), content);
        break;
    }
    return 0;
}
