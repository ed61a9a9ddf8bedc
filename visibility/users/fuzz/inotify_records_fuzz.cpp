// The inotify record walker over arbitrary read() bytes: it consumes only
// whole records, every name lies inside the bytes, and what it consumed
// walks again to the same records.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/testing/fuzz_support.h"
#include "visibility/users/logon_file_watcher.h"

namespace {

struct Walk {
    const UCHAR *Start;
    ULONG Length;
    ULONG Records;
};

void Visit(const InotifyRecordView *record, void *context)
{
    auto *walk = static_cast<Walk *>(context);
    const auto *name = reinterpret_cast<const UCHAR *>(record->Name);
    QV_FUZZ_CHECK(name >= walk->Start + 16 && name + record->NameLength <= walk->Start + walk->Length);
    ++walk->Records;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    if (size > 0x100000) {
        return 0;
    }
    Walk first{data, static_cast<ULONG>(size), 0};
    const ULONG consumed = WalkInotifyRecords(data, static_cast<ULONG>(size), Visit, &first);
    QV_FUZZ_CHECK(consumed <= size);
    QV_FUZZ_CHECK(size - consumed < 16 || first.Records * 16 <= consumed);
    Walk again{data, consumed, 0};
    QV_FUZZ_CHECK(WalkInotifyRecords(data, consumed, Visit, &again) == consumed);
    QV_FUZZ_CHECK(again.Records == first.Records);
    return 0;
}
