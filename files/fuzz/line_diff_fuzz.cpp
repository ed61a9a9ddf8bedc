// The line diff builder over two texts of any bytes: the first two bytes
// split the input into the old and the new side, the third chooses the
// output capacity. Each side and the output get blocks of their own, so a
// read or write past one is caught; the result must be a well-formed diff.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/persistence/persistence_file_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > 2 * PERSISTENCE_FILE_READ_LIMIT + 3) {
        return 0;
    }
    const size_t split = (static_cast<size_t>(data[0]) << 8 | data[1]) % (size - 2);
    const ULONG capacity = data[2] == 0 ? PERSISTENCE_DIFF_LIMIT : static_cast<ULONG>(data[2]) * 64;
    data += 3;
    size -= 3;
    std::vector<UCHAR> oldText(data, data + split);
    std::vector<UCHAR> newText(data + split, data + size);
    std::vector<char> out(capacity);
    ULONG length = 0;
    const NTSTATUS status = ComputeLineDiff(oldText.data(), static_cast<ULONG>(oldText.size()), newText.data(),
                                            static_cast<ULONG>(newText.size()), out.data(), capacity, &length);
    if (status != STATUS_SUCCESS) {
        if (status != STATUS_BUFFER_OVERFLOW || length != 0) {
            abort();
        }
        return 0;
    }
    if (length > capacity) {
        abort();
    }
    // Every line of the diff starts with one of the three marks and ends
    // with a line feed; there are at most 50 steps' worth of unchanged lines.
    size_t at = 0;
    ULONG unchanged = 0;
    bool changed = false;
    while (at < length) {
        const char mark = out[at];
        if (mark != ' ' && mark != '+' && mark != '-') {
            abort();
        }
        unchanged += mark == ' ';
        changed = changed || mark != ' ';
        const void *feed = memchr(out.data() + at, '\n', length - at);
        if (feed == nullptr) {
            abort();
        }
        at = static_cast<size_t>(static_cast<const char *>(feed) - out.data()) + 1;
    }
    if (unchanged > PERSISTENCE_DIFF_STEPS) {
        abort();
    }
    // Identical sides give only unchanged lines.
    if (oldText == newText && changed) {
        abort();
    }
    return 0;
}
