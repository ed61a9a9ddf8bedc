// The xz reader over arbitrary file contents: chunked reads of several sizes
// through a borrowed descriptor, then the same content opened by path with a
// forward seek, which must produce the same bytes.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/formats/xz_reader.h"
#include "runtime/testing/fuzz_support.h"

namespace {

// Bounds what one input may decompress to and the dictionary it may ask for,
// so a small bomb costs milliseconds, not seconds.
constexpr size_t kMaxOutput = 1 << 20;
constexpr ULONG64 kMemoryLimit = 32ull << 20;

int g_File = -1;
char g_Path[64];

void Load(const uint8_t *data, size_t size)
{
    QV_FUZZ_CHECK(ftruncate(g_File, 0) == 0);
    QV_FUZZ_CHECK(pwrite(g_File, data, size, 0) == static_cast<ssize_t>(size));
    QV_FUZZ_CHECK(lseek(g_File, 0, SEEK_SET) == 0);
}

// Reads to the end (or the first failure, or the output bound) in chunks of
// the given sizes, in turn. True when the content ended cleanly.
bool ReadAll(XzFileReader &reader, std::vector<uint8_t> *content)
{
    static constexpr ULONG kChunks[] = {1, 7, 64, 4096, 9000, 3};
    std::vector<uint8_t> chunk(9000);
    for (size_t turn = 0; content->size() < kMaxOutput; ++turn) {
        const ULONG length = kChunks[turn % (sizeof(kChunks) / sizeof(kChunks[0]))];
        ULONG produced = 0xFFFFFFFF;
        const ULONG64 before = reader.GetOffset();
        NTSTATUS status = reader.Read(chunk.data(), length, &produced);
        if (!NT_SUCCESS(status)) {
            return false;
        }
        QV_FUZZ_CHECK(produced <= length);
        QV_FUZZ_CHECK(reader.GetOffset() == before + produced);
        content->insert(content->end(), chunk.data(), chunk.data() + produced);
        if (produced < length) {
            // The end of the content: later reads produce nothing.
            ULONG again = 0xFFFFFFFF;
            QV_FUZZ_CHECK(NT_SUCCESS(reader.Read(chunk.data(), 64, &again)));
            QV_FUZZ_CHECK(again == 0);
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    g_File = memfd_create("qv-xz-fuzz", MFD_CLOEXEC);
    QV_FUZZ_CHECK(g_File >= 0);
    snprintf(g_Path, sizeof(g_Path), "/proc/self/fd/%d", g_File);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= 6) {
        const UCHAR magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
        QV_FUZZ_CHECK(IsXzMagic(data) == (memcmp(data, magic, 6) == 0));
    }
    Load(data, size);

    std::vector<uint8_t> content;
    bool complete = false;
    {
        XzFileReader reader;
        reader.SetMemoryLimit(kMemoryLimit);
        QV_FUZZ_CHECK(NT_SUCCESS(reader.OpenDescriptor(g_File)));
        complete = ReadAll(reader, &content);
        reader.Close();
    }
    // The descriptor was borrowed: still open.
    QV_FUZZ_CHECK(fcntl(g_File, F_GETFD) >= 0);

    // By path, seeking over half of what the first pass produced.
    XzFileReader reader;
    reader.SetMemoryLimit(kMemoryLimit);
    QV_FUZZ_CHECK(NT_SUCCESS(reader.Open(g_Path)));
    const ULONG64 middle = content.size() / 2;
    NTSTATUS status = reader.Seek(middle);
    if (NT_SUCCESS(status)) {
        QV_FUZZ_CHECK(reader.GetOffset() == middle);
        if (middle != 0) {
            QV_FUZZ_CHECK(reader.Seek(middle - 1) == STATUS_INVALID_PARAMETER);
        }
        std::vector<uint8_t> rest;
        const bool restComplete = ReadAll(reader, &rest);
        if (complete) {
            QV_FUZZ_CHECK(restComplete);
            QV_FUZZ_CHECK(rest.size() == content.size() - middle);
            QV_FUZZ_CHECK(rest.empty() || memcmp(rest.data(), content.data() + middle, rest.size()) == 0);
            // Past the end there is nothing to seek to.
            QV_FUZZ_CHECK(reader.Seek(content.size() + 1) == STATUS_UNSUCCESSFUL);
        }
    } else {
        // Only a content that failed before the middle cannot be seeked into.
        QV_FUZZ_CHECK(!complete);
    }
    // Opening again over an open reader closes the first stream.
    QV_FUZZ_CHECK(NT_SUCCESS(reader.Open(g_Path)));
    reader.Close();
    return 0;
}
