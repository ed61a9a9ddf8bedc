// The raw LZMA2 chunk-stream decoder. The first input byte times 64 is the
// length of the preset taken from the bytes after it (at most all of them);
// the rest is the chunk stream. The size-only pass, a direct decode, a decode
// into too little room and the patch operations must agree.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/compression.h"
#include "runtime/base/pool.h"
#include "runtime/testing/fuzz_support.h"

namespace {

// Bounds the output one input may ask for, so a small bomb stays cheap.
constexpr ULONG kMaxOutput = 4u << 20;
constexpr ULONG kTag = QV_TAG_CONFIG;

CompressObject *g_Object = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    QV_FUZZ_CHECK(NT_SUCCESS(CreateCompressObject(&g_Object)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const size_t rest = size - 1;
    const ULONG preset = static_cast<ULONG>(size_t{data[0]} * 64 < rest ? size_t{data[0]} * 64 : rest);
    const UCHAR *base = data + 1;
    const UCHAR *stream = base + preset;
    const ULONG streamLength = static_cast<ULONG>(rest - preset);

    ULONG total = 0xFFFFFFFF;
    const bool walked = LzDecode(stream, streamLength, preset, nullptr, &total);

    // Through the patch operations (which take a zero-length stream too);
    // a failed walk allocates nothing.
    PATCH_DATA *record = nullptr;
    void *area = nullptr;
    if (!walked) {
        QV_FUZZ_CHECK(BuildPatchData(g_Object, QV_COMPRESSION_LZMA2, stream, streamLength, preset, kTag, &record,
                                     &area) == STATUS_UNSUCCESSFUL);
        return 0;
    }
    if (total > kMaxOutput) {
        return 0;
    }
    QV_FUZZ_CHECK(NT_SUCCESS(
        BuildPatchData(g_Object, QV_COMPRESSION_LZMA2, stream, streamLength, preset, kTag, &record, &area)));
    QV_FUZZ_CHECK(record->DecodedLength == total && record->BaseLength == preset);
    memcpy(area, base, preset);
    const void *patched = nullptr;
    ULONG patchedLength = 0;
    const NTSTATUS applied = ApplyPatch(g_Object, record, &patched, &patchedLength);
    QV_FUZZ_CHECK(NT_SUCCESS(applied) || applied == STATUS_UNSUCCESSFUL);

    // Directly, with room for exactly the walked size and a guard byte after.
    std::vector<UCHAR> out(size_t{preset} + total + 1, 0xA5);
    memcpy(out.data(), base, preset);
    ULONG count = total;
    const bool decoded = LzDecode(stream, streamLength, preset, out.data(), &count);
    QV_FUZZ_CHECK(decoded == NT_SUCCESS(applied));
    QV_FUZZ_CHECK(out.back() == 0xA5);
    QV_FUZZ_CHECK(memcmp(out.data(), base, preset) == 0); // the preset is never written
    if (decoded) {
        QV_FUZZ_CHECK(count == total && patchedLength == total);
        QV_FUZZ_CHECK(memcmp(out.data() + preset, patched, total) == 0);
        if (total != 0) {
            // One byte too little room fails.
            ULONG smaller = total - 1;
            QV_FUZZ_CHECK(!LzDecode(stream, streamLength, preset, out.data(), &smaller));
        }
    }
    FreePatchData(g_Object, record);
    return 0;
}
