// File typing over arbitrary bytes: the first 8 bytes choose the file size
// (so refinements that weigh it see every relation to the buffer), the rest
// is the buffer, copied to its own block so a read past it is caught.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/type/file_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint64_t fileSize = 0;
    if (size >= sizeof(fileSize)) {
        memcpy(&fileSize, data, sizeof(fileSize));
        data += sizeof(fileSize);
        size -= sizeof(fileSize);
    }
    if (size > 65536) {
        return 0;
    }
    std::vector<UCHAR> buffer(data, data + size);
    const ULONG length = static_cast<ULONG>(buffer.size());
    USHORT subtype = 0xFFFF;
    const UCHAR type = DetermineFileType(buffer.data(), length, fileSize, &subtype);
    UCHAR hash = 0;
    ULONG category = 0;
    FileTypeEventId(type, &hash, nullptr, nullptr, nullptr, nullptr, &category);
    if (hash > 1 || category > 9) {
        abort();
    }
    for (UCHAR mode : {FILE_TYPE_MODE_PACKER, FILE_TYPE_MODE_SERVER_PAGE, FILE_TYPE_MODE_BINARY}) {
        DetermineFileTypeForMode(buffer.data(), length, fileSize, mode, &subtype);
    }
    ULONG level = 0;
    ValidatePeImage(buffer.data(), length, &level);
    if (level > 4) {
        abort();
    }
    return 0;
}
