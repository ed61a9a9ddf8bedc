// Scrambled copies as the upload and the release read them: a decode that
// succeeds wrote exactly the size the header promised, and the chunk reader
// never reports more than it was asked for.

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "response/quarantine/quarantine_format.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    const int in = memfd_create("copy", MFD_CLOEXEC);
    const int out = memfd_create("out", MFD_CLOEXEC);
    QV_FUZZ_CHECK(in >= 0 && out >= 0);
    QV_FUZZ_CHECK(size == 0 || write(in, data, size) == static_cast<ssize_t>(size));
    lseek(in, 0, SEEK_SET);
    USHORT code = 0;
    const NTSTATUS status = DecodeQuarantinedFile(in, out, &code);
    struct stat st {};
    QV_FUZZ_CHECK(fstat(out, &st) == 0);
    if (NT_SUCCESS(status)) {
        ULONG64 promised = 0;
        QV_FUZZ_CHECK(size >= QUARANTINE_COPY_HEADER_SIZE);
        memcpy(&promised, data + 4, 8);
        QV_FUZZ_CHECK(code == QR_TRANSFORMED);
        QV_FUZZ_CHECK(static_cast<ULONG64>(st.st_size) == promised);
        QV_FUZZ_CHECK(promised <= size - QUARANTINE_COPY_HEADER_SIZE);
    } else {
        QV_FUZZ_CHECK(static_cast<ULONG64>(st.st_size) + QUARANTINE_COPY_HEADER_SIZE <= size + 0ULL || st.st_size == 0);
    }
    // The upload's way: header, then chunks of a size it chooses.
    lseek(in, 0, SEEK_SET);
    ULONG64 sourceSize = 0;
    if (NT_SUCCESS(ReadQuarantinedFileHeader(in, &sourceSize, &code))) {
        static UCHAR buffer[QUARANTINE_CHUNK_SIZE];
        ULONG64 left = sourceSize;
        while (left > 0) {
            ULONG want = left < 65536 ? static_cast<ULONG>(left) : 65536;
            const ULONG asked = want;
            const NTSTATUS read = ReadAndDecodeQuarantineChunk(in, buffer, &want, &code);
            QV_FUZZ_CHECK(want <= asked);
            if (!NT_SUCCESS(read)) {
                break;
            }
            left -= want;
        }
    }
    close(in);
    close(out);
    return 0;
}
