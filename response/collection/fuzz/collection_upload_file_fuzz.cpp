// libFuzzer program of the upload-file reader (the format the stand-in's
// upload service decodes too), and of the writer over the same bytes: what
// the writer makes of them must read back unchanged.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "response/collection/upload_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    UploadFileHeader header{};
    std::string payload;
    (void)ReadUploadFile(data, size, 1 << 20, &header, &payload);

    if (size == 0 || size > (64 << 10)) {
        return 0;
    }
    static const UCHAR id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const int results = memfd_create("results", MFD_CLOEXEC);
    const int upload = memfd_create("upload", MFD_CLOEXEC);
    if (results < 0 || upload < 0 || write(results, data, size) != static_cast<ssize_t>(size)) {
        abort();
    }
    UploadFileOptions options;
    options.Magic = (data[0] & 1) != 0 ? UPLOAD_MAGIC_QUERY : UPLOAD_MAGIC_COLLECTOR;
    options.Kind = (data[0] & 1) != 0 ? UPLOAD_KIND_QUERY : UPLOAD_KIND_COLLECTOR;
    UploadFileOutcome outcome;
    if (!NT_SUCCESS(WriteUploadFile(id, results, upload, options, &outcome))) {
        abort();
    }
    std::string file(UPLOAD_FILE_HEADER_SIZE + outcome.CompressedSize, '\0');
    if (pread(upload, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size()) ||
        !NT_SUCCESS(ReadUploadFile(file.data(), file.size(), size, &header, &payload)) ||
        payload != std::string(reinterpret_cast<const char *>(data), size)) {
        abort();
    }
    close(results);
    close(upload);
    return 0;
}
