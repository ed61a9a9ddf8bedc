// A TLV area walked the way a decoder walks one: the first byte picks, per
// step, the type asked for and whether the item is read or skipped. Every
// value handed out must lie inside the area, the cursor never moves past
// its end, and a failed step leaves cursor and remaining as they were.
// ASan reports any read outside the area.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bpf/rings/tlv_reader.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    if (size < 1) {
        return 0;
    }
    const uint8_t plan = data[0];
    // An exact-size copy, so a read past the area's end is caught.
    const std::vector<UCHAR> area(data + 1, data + size);
    const UCHAR *start = area.data();
    const UCHAR *end = start + area.size();
    const UCHAR *cursor = start;
    ULONG64 remaining = area.size();
    for (int step = 0; step < 64 && remaining > 0; ++step) {
        // Mostly the type that is there, sometimes another one.
        USHORT type = static_cast<USHORT>(remaining >= 2 ? cursor[0] | cursor[1] << 8 : 0);
        if ((plan >> (step % 8)) & 1) {
            type = static_cast<USHORT>(type + 1);
        }
        const UCHAR *before = cursor;
        const ULONG64 remainingBefore = remaining;
        NTSTATUS status;
        if (step % 3 == 2) {
            status = SkipExpectedTlv(type, &cursor, &remaining);
        } else {
            ULONG64 length = 0;
            const void *value = nullptr;
            status = ReadExpectedTlv(type, &cursor, &length, &value, &remaining);
            if (NT_SUCCESS(status)) {
                const auto *bytes = static_cast<const UCHAR *>(value);
                QV_FUZZ_CHECK(bytes >= start && bytes + length <= end);
                volatile UCHAR sink = 0;
                for (ULONG64 i = 0; i < length; ++i) {
                    sink = sink ^ bytes[i];
                }
                if (length >= 12) {
                    USHORT family = 0, protocol = 0;
                    ULONG source = 0, destination = 0;
                    QV_FUZZ_CHECK(NT_SUCCESS(ReadTupleV4(value, length, &family, &protocol, &source, &destination)));
                }
                if (length >= 40) {
                    USHORT family = 0, protocol = 0;
                    TupleAddress from{}, to{};
                    QV_FUZZ_CHECK(NT_SUCCESS(ReadTupleV6(value, length, &family, &protocol, &from, &to)));
                    QV_FUZZ_CHECK(from.Address + from.Length <= end && to.Address + to.Length <= end);
                }
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_FUZZ_CHECK(cursor == before && remaining == remainingBefore);
            break;
        }
        QV_FUZZ_CHECK(cursor > before && cursor <= end);
        QV_FUZZ_CHECK(static_cast<ULONG64>(end - cursor) == remaining);
    }
    return 0;
}
