// Channel file contents as the reader sees them once read whole: the header
// checks and the fix-up chain, then, for tag files, the tag validation over
// both hash widths. Whatever the bytes, a refused file leaves a step code,
// and a tag file that validates can be walked entry by entry without
// leaving the buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cloud/channels/channel_file.h"
#include "cloud/channels/tag_channel.h"
#include "runtime/formats/fixup.h"
#include "runtime/testing/fuzz_support.h"

namespace {

template <typename T>
T Load(const UCHAR *at)
{
    T value;
    memcpy(&value, at, sizeof(value));
    return value;
}

const UCHAR *Pointer(const UCHAR *at) { return reinterpret_cast<const UCHAR *>(Load<ULONG_PTR>(at)); }

// Reads every byte a consumer of the events would read.
ULONG64 Walk(const UCHAR *object)
{
    ULONG64 sum = 0;
    for (size_t listOffset : {offsetof(FIXED_UP_OBJECT, ListA), offsetof(FIXED_UP_OBJECT, ListB)}) {
        const UCHAR *list = Pointer(object + listOffset);
        if (list == nullptr) {
            continue;
        }
        const ULONG count = Load<ULONG>(list);
        const UCHAR *entries = count == 0 ? nullptr : Pointer(list + 4);
        for (ULONG i = 0; i < count; ++i) {
            const UCHAR *entry = entries + static_cast<size_t>(i) * sizeof(FIXED_UP_ENTRY);
            const USHORT items = Load<USHORT>(entry);
            const UCHAR *item = Pointer(entry + 2);
            for (USHORT t = 0; t < items; ++t) {
                sum += Load<ULONG64>(Pointer(item + static_cast<size_t>(t) * sizeof(FIXED_UP_ITEM) + 4));
            }
            const USHORT length = Load<USHORT>(entry + 10);
            const UCHAR *hash = Pointer(entry + 12);
            for (USHORT b = 0; b < length; ++b) {
                sum += hash[b];
            }
        }
    }
    return sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    // An exact-size heap copy, so reads past the end are caught.
    std::vector<UCHAR> content(data, data + size);
    USHORT code = 0;
    const NTSTATUS status = ValidateAndFixupChannelContent(content.data(), content.size(), &code);
    QV_FUZZ_CHECK(NT_SUCCESS(status) == (code == LFO_ERROR_SUCCESS));
    QV_FUZZ_CHECK(NT_SUCCESS(status) || (code >= LFO_ERROR_CONTENT_SIZE && code <= LFO_ERROR_LINK_OUTSIDE));
    if (!NT_SUCCESS(status) || size < CHANNEL_HEADER_SIZE) {
        return 0;
    }
    CHANNEL_FILE_HEADER header;
    ReadChannelFileHeader(content.data(), &header);
    if (header.DataFormat != CHANNEL_DATA_FORMAT_TAGS || header.LastVersion < header.FirstVersion) {
        return 0;
    }
    // Both widths: a SHA-256 channel and an MD5 channel.
    for (ULONG channel : {1u, 5u}) {
        if (NT_SUCCESS(ValidateTagChannelFile(channel, content.data(), content.size()))) {
            volatile ULONG64 sum = Walk(content.data());
            (void)sum;
        }
    }
    return 0;
}
