// libFuzzer program of the script text conversion: any bytes become UTF-16
// text or its hexadecimal form, and the cut at a character boundary drops
// at most the four bytes of one character.

#include <cstddef>
#include <cstdint>
#include <string>

#include "detect/scripts/script_content_actor.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qv::fuzzing::QuietTrace();
    if (size > 0x100000) {
        return 0;
    }
    const auto length = static_cast<ULONG>(size);
    const ULONG cut = CutAtUtf8Boundary(data, length);
    QV_FUZZ_CHECK(cut <= length);
    QV_FUZZ_CHECK(length - cut <= 4);
    std::u16string text;
    std::u16string alternate;
    bool hex = false;
    bool invalid = false;
    ConvertScriptText(data, cut, &text, &alternate, &hex, &invalid);
    QV_FUZZ_CHECK(!hex || text.size() == size_t{cut} * 2);
    QV_FUZZ_CHECK(hex || !invalid);
    QV_FUZZ_CHECK(text.size() <= size_t{cut} * 2);
    return 0;
}
