// The single-block xz reader through UncompressBuffer: with the size-only
// pass (expected size 0) and with expected sizes equal to and off by one from
// the decoded size. Where liblzma's own stream decoder accepts the input and
// the block holds LZMA2 alone, the content must be a prefix of liblzma's
// (that decoder goes on to further blocks).

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/compression.h"
#include "runtime/base/pool.h"
#include "runtime/testing/fuzz_support.h"

namespace {

constexpr ULONG kMaxOutput = 4u << 20;
constexpr ULONG kTag = QV_TAG_CONFIG;

CompressObject *g_Object = nullptr;

// UncompressBuffer with an expected size; the content on success.
NTSTATUS Uncompress(const uint8_t *data, size_t size, ULONG expected, std::vector<UCHAR> *content)
{
    void *buffer = reinterpret_cast<void *>(1);
    ULONG length = expected;
    const NTSTATUS status =
        UncompressBuffer(g_Object, QV_COMPRESSION_LZMA2, data, static_cast<ULONG>(size), &buffer, &length, kTag);
    if (!NT_SUCCESS(status)) {
        QV_FUZZ_CHECK(status == STATUS_UNSUCCESSFUL || status == STATUS_INSUFFICIENT_RESOURCES);
        QV_FUZZ_CHECK(buffer == reinterpret_cast<void *>(1) && length == expected);
        return status;
    }
    QV_FUZZ_CHECK(expected == 0 || length == expected);
    content->assign(static_cast<UCHAR *>(buffer), static_cast<UCHAR *>(buffer) + length);
    ExFreePoolWithTag(buffer, kTag);
    return status;
}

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
    ULONG total = 0xFFFFFFFF;
    const bool walked = LzDecodeXzStream(data, static_cast<ULONG>(size), nullptr, &total);
    std::vector<UCHAR> content;
    if (!walked) {
        QV_FUZZ_CHECK(Uncompress(data, size, 0, &content) == STATUS_UNSUCCESSFUL);
        QV_FUZZ_CHECK(Uncompress(data, size, 4096, &content) == STATUS_UNSUCCESSFUL);
        return 0;
    }
    if (total > kMaxOutput) {
        return 0;
    }
    const NTSTATUS status = Uncompress(data, size, 0, &content);
    if (!NT_SUCCESS(status)) {
        if (total != 0) {
            QV_FUZZ_CHECK(!NT_SUCCESS(Uncompress(data, size, total, &content)));
        }
        return 0;
    }
    QV_FUZZ_CHECK(content.size() == total);
    std::vector<UCHAR> again;
    if (total != 0) {
        QV_FUZZ_CHECK(NT_SUCCESS(Uncompress(data, size, total, &again)));
        QV_FUZZ_CHECK(again == content);
        if (total > 1) { // an expected size of 0 would ask for the size-only pass
            QV_FUZZ_CHECK(Uncompress(data, size, total - 1, &again) == STATUS_UNSUCCESSFUL);
        }
    }
    QV_FUZZ_CHECK(Uncompress(data, size, total + 1, &again) == STATUS_UNSUCCESSFUL);

    // liblzma's verdict on a block whose only filter is LZMA2 (block header
    // 02 00 21 01 ..).
    if (total != 0 && size > 16 && data[13] == 0x00 && data[14] == 0x21) {
        std::vector<UCHAR> reference(size_t{kMaxOutput} + 1);
        uint64_t memlimit = 64ull << 20;
        size_t inPos = 0;
        size_t outPos = 0;
        const lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, data, &inPos, size, reference.data(),
                                                       &outPos, reference.size());
        if (ret == LZMA_OK) {
            QV_FUZZ_CHECK(outPos >= content.size());
            QV_FUZZ_CHECK(memcmp(reference.data(), content.data(), content.size()) == 0);
        }
    }
    return 0;
}
