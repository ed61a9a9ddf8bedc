// The crictl text readers over arbitrary output: FindKeyValue at every line
// start never reads past the text and its values lie inside it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/testing/fuzz_support.h"
#include "visibility/containers/crio_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    std::vector<char> text(data, data + size);
    const ULONG length = static_cast<ULONG>(text.size());
    static const char *const keys[] = {"ID", "RuntimeName", "RuntimeVersion"};
    for (ULONG at = 0; at < length; ++at) {
        if (at != 0 && text[at - 1] != '\n') {
            continue;
        }
        for (const char *key : keys) {
            ULONG position = at;
            const char *value = nullptr;
            ULONG valueLength = 0;
            if (NT_SUCCESS(FindKeyValue(text.data(), length, &position, key, static_cast<ULONG>(strlen(key)), &value,
                                        &valueLength))) {
                QV_FUZZ_CHECK(value >= text.data() && value + valueLength <= text.data() + length);
                QV_FUZZ_CHECK(position <= length);
            }
        }
    }
    return 0;
}
