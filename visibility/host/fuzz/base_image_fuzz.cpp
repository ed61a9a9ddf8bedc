// The base-image file reader over input text.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/testing/fuzz_support.h"
#include "runtime/text/strings.h"
#include "visibility/host/system_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        qv::fuzzing::QuietTrace();
        return true;
    }();
    (void)quiet;
    // An exactly sized copy, so that a read past the text is seen.
    std::vector<char> text(data, data + size);
    UNICODE_STRING image{};
    if (NT_SUCCESS(ParseBaseImage(text.data(), text.size(), &image))) {
        QV_FUZZ_CHECK(static_cast<size_t>(image.Length / 2) + 8 <= size);
    }
    RtlFreeUnicodeString(&image);
    return 0;
}
