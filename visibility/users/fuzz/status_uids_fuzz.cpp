// The status-file uid reader over arbitrary text: an accepted Uid line
// yields ids that are really written in it, and the reader never reads past
// the text.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/testing/fuzz_support.h"
#include "visibility/users/user_identity_actor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    // An exact-size copy, so that a read past the end is caught.
    std::vector<char> text(data, data + size);
    ULONG real = 0;
    ULONG effective = 0;
    if (NT_SUCCESS(ParseStatusUids(text.data(), text.size(), &real, &effective))) {
        const std::string whole(text.begin(), text.end());
        QV_FUZZ_CHECK(whole.find("Uid:") != std::string::npos);
        QV_FUZZ_CHECK(whole.find(std::to_string(real)) != std::string::npos);
        QV_FUZZ_CHECK(whole.find(std::to_string(effective)) != std::string::npos);
    }
    ULONG lineReal = 0;
    ULONG lineEffective = 0;
    if (NT_SUCCESS(ParseUidLine(text.data(), text.size(), &lineReal, &lineEffective))) {
        QV_FUZZ_CHECK(size >= 4 && std::memcmp(text.data(), "Uid:", 4) == 0);
    }
    return 0;
}
