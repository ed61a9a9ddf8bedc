// Metadata files from the quarantine folder, whatever they hold: the reader
// either refuses with no record or gives one whose parts stay in bounds.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "response/quarantine/quarantine_format.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    const int fd = memfd_create("qvq", MFD_CLOEXEC);
    QV_FUZZ_CHECK(fd >= 0);
    QV_FUZZ_CHECK(size == 0 || write(fd, data, size) == static_cast<ssize_t>(size));
    QuarantinedFileRecord *record = nullptr;
    const NTSTATUS status = ReadQuarantineMetadataFd("/nonexistent/Quarantine", fd, &record);
    close(fd);
    if (!NT_SUCCESS(status)) {
        QV_FUZZ_CHECK(record == nullptr);
        return 0;
    }
    QV_FUZZ_CHECK(record != nullptr);
    QV_FUZZ_CHECK(record->FileName.Length >= 2 && record->FileName.Length <= QUARANTINE_NAME_MAX_BYTES);
    QV_FUZZ_CHECK(record->DigestListLength % 32 == 0 && record->DigestListLength <= QUARANTINE_DIGEST_LIST_MAX);
    const ULONG64 parts =
        72ULL + record->FileName.Length + record->AttributesLength + record->DigestListLength + record->SecurityLength;
    QV_FUZZ_CHECK(parts <= size);
    // Every byte of the record's parts is readable.
    volatile UCHAR sink = 0;
    for (ULONG i = 0; i < record->AttributesLength; ++i) {
        sink = sink ^ record->Attributes[i];
    }
    for (ULONG i = 0; i < record->SecurityLength; ++i) {
        sink = sink ^ record->Security[i];
    }
    FreeQuarantinedFileRecord(record);
    return 0;
}
