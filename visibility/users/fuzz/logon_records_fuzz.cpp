// The login record reader over arbitrary file bytes: the first byte picks the
// chunk size and the limit, the rest is the file. Every record handed out is
// a whole record at its file offset, a partial tail is never handed out, and
// the record sets and their comparison agree with the records read.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/testing/fuzz_support.h"
#include "runtime/text/strings.h"
#include "visibility/users/logon_records.h"

namespace {

struct Collected {
    std::vector<LogonRecord> Records;
};

NTSTATUS Collect(const LogonRecord *record, void *context)
{
    static_cast<Collected *>(context)->Records.push_back(*record);
    return STATUS_SUCCESS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    const ULONG chunk = LOGON_RECORD_SIZE + (data[0] & 0x0F) * 517u;
    const ULONG limit = (data[0] >> 4) == 0 ? 1000 : (data[0] >> 4);
    const uint8_t *file = data + 1;
    const size_t fileSize = size - 1;
    const int fd = memfd_create("records", MFD_CLOEXEC);
    if (fd < 0 || (fileSize != 0 && write(fd, file, fileSize) != static_cast<ssize_t>(fileSize))) {
        if (fd >= 0) {
            close(fd);
        }
        return 0;
    }
    lseek(fd, 0, SEEK_SET);
    Collected collected;
    ULONG count = 0;
    const NTSTATUS status = ReadLogonRecords(fd, chunk, limit, Collect, &collected, &count);
    QV_FUZZ_CHECK(NT_SUCCESS(status));
    const size_t whole = fileSize / LOGON_RECORD_SIZE;
    QV_FUZZ_CHECK(count == (whole < limit ? whole : limit));
    QV_FUZZ_CHECK(collected.Records.size() == count);

    UtmpxAvlSet utmp;
    BtmpxAvlSet btmp;
    for (size_t index = 0; index < collected.Records.size(); ++index) {
        const LogonRecord &record = collected.Records[index];
        QV_FUZZ_CHECK(std::memcmp(record.Bytes, file + index * LOGON_RECORD_SIZE, LOGON_RECORD_SIZE) == 0);
        ULONG length = 0;
        (void)LogonRecordUser(&record, &length);
        QV_FUZZ_CHECK(length <= LOGON_USER_BYTES);
        ULONG host4 = 0;
        UCHAR ip6[16];
        (void)GetRecordRemoteAddress(&record, &host4, ip6);
        // Every record has a time from 1970 on and a name whatever its bytes.
        QV_FUZZ_CHECK(GetRecordLogonTime(&record) >= 116444736000000000ull);
        UNICODE_STRING name{};
        QV_FUZZ_CHECK(NT_SUCCESS(LogonRecordUserName(&record, &name)));
        QV_FUZZ_CHECK(name.Length <= length * sizeof(WCHAR) && name.Buffer[name.Length / sizeof(WCHAR)] == 0);
        RtlFreeUnicodeString(&name);
        QV_FUZZ_CHECK(NT_SUCCESS(utmp.Insert(&record)));
        QV_FUZZ_CHECK(NT_SUCCESS(btmp.Insert(&record)));
        QV_FUZZ_CHECK(utmp.Contains(&record) && btmp.Contains(&record));
    }
    RecordList none(QV_TAG_UTMP_SET);
    QV_FUZZ_CHECK(NT_SUCCESS(AvlSet::Difference(&utmp, &utmp, &none)) && none.Count() == 0);
    UtmpxAvlSet empty;
    RecordList all(QV_TAG_UTMP_SET);
    QV_FUZZ_CHECK(NT_SUCCESS(AvlSet::Difference(&utmp, &empty, &all)) && all.Count() == utmp.Count());

    // The tail of the same file holds at most the last limit whole records.
    ULONG64 fileLength = 0;
    QV_FUZZ_CHECK(NT_SUCCESS(OpenRecordFileAtTail(fd, LOGON_RECORD_SIZE, limit, &fileLength)));
    QV_FUZZ_CHECK(fileLength == fileSize);
    Collected tail;
    QV_FUZZ_CHECK(NT_SUCCESS(ReadLogonRecords(fd, chunk, limit, Collect, &tail, &count)));
    QV_FUZZ_CHECK(tail.Records.size() == (whole < limit ? whole : limit));
    close(fd);
    return 0;
}
