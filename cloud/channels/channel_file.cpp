// The channel file reader.

#define QV_TRACE_FACILITY 6

#include "cloud/channels/channel_file.h"

#include <cstdio>
#include <cstring>

#include "runtime/base/hash_services.h"
#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"
#include "runtime/text/string_ops.h"
#include "runtime/text/strings.h"
#include "runtime/text/text.h"

namespace {

template <typename T>
T LoadLe(const UCHAR *at)
{
    T value;
    memcpy(&value, at, sizeof(value)); // little-endian host
    return value;
}

NTSTATUS FormatName(PUNICODE_STRING name, const char *text, int length)
{
    if (length < 0 || static_cast<ULONG>(length + 1) * sizeof(WCHAR) > name->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    for (int i = 0; i <= length; ++i) {
        name->Buffer[i] = static_cast<WCHAR>(static_cast<UCHAR>(text[i]));
    }
    name->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS FixupFailed(USHORT *code, USHORT failure)
{
    *code = failure;
    QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't fixup channel file: %!STATUS!", STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
}

} // namespace

void ReadChannelFileHeader(const void *content, CHANNEL_FILE_HEADER *header)
{
    const auto *bytes = static_cast<const UCHAR *>(content);
    header->Magic = LoadLe<ULONG>(bytes);
    header->ChannelId = LoadLe<ULONG>(bytes + 6);
    header->DataFormat = LoadLe<USHORT>(bytes + 10);
    header->FirstVersion = LoadLe<ULONG>(bytes + 12);
    header->LastVersion = LoadLe<ULONG>(bytes + 16);
}

NTSTATUS BuildChannelBaseName(ULONG channel, ULONG firstVersion, ULONG lastVersion, PUNICODE_STRING name)
{
    name->Length = 0;
    return FormatChannelRecordToString(channel, firstVersion, lastVersion, name);
}

NTSTATUS BuildChannelPrefix(ULONG channel, PUNICODE_STRING prefix)
{
    char text[24];
    const int length = snprintf(text, sizeof(text), "C-%08u-", channel);
    return FormatName(prefix, text, length);
}

NTSTATUS OpenChannelFile(PCUNICODE_STRING name, int *fd, ULONG64 *size, USHORT *code)
{
    *fd = -1;
    *size = 0;
    PUNICODE_STRING path = BuildProductPath(nullptr, name);
    if (path == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate filename");
        *code = LFO_ERROR_PATH;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    int descriptor = -1;
    NTSTATUS status = QvOpenFile(path, QV_FILE_ACCESS_READ, 0, &descriptor);
    FreeUnicodeString(path);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open channel file for read: %!STATUS!", status);
        *code = LFO_ERROR_OPEN;
        return status;
    }
    ULONG64 length = 0;
    status = QvGetFileSize(descriptor, &length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get channel file size: %!STATUS!", status);
        *code = LFO_ERROR_SIZE;
    } else if (length > CHANNEL_FILE_MAXIMUM) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel file too large! (%lld)", static_cast<long long>(length));
        *code = LFO_ERROR_TOO_LARGE;
        status = STATUS_FILE_TOO_LARGE;
    } else if (length < CHANNEL_HEADER_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel file too small!");
        *code = LFO_ERROR_TOO_SMALL;
        status = STATUS_INVALID_PARAMETER;
    } else if (length > CHANNEL_FILE_SOFT_MAXIMUM) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel file larger than soft maximum! (%lld)", static_cast<long long>(length));
    }
    if (!NT_SUCCESS(status)) {
        QvCloseFile(descriptor);
        return status;
    }
    *fd = descriptor;
    *size = length;
    return STATUS_SUCCESS;
}

BOOLEAN ChannelContentMatchesSha256(const void *buffer, ULONG64 size, const UCHAR *expectedSha256)
{
    if (size > CHANNEL_FILE_MAXIMUM) {
        return FALSE;
    }
    HashContext context{};
    NTSTATUS status = QvInitHashContext(&context, HASH_ALGORITHM_SHA256);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't initialize SHA256 algorithm: %!STATUS!", status);
        return FALSE;
    }
    const SIZED_BUFFER input{static_cast<ULONG>(size), static_cast<PUCHAR>(const_cast<void *>(buffer))};
    PSIZED_BUFFER result = nullptr;
    status = QvUpdateAndFinalizeHashContext(&context, &input, &result);
    const PoolHolder<SIZED_BUFFER> digest(result, QV_TAG_INLINE_SIZED);
    if (!NT_SUCCESS(status) || !digest) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CalculateHash failed: %!STATUS!", status);
        return FALSE;
    }
    BOOLEAN same = FALSE;
    if (digest->Size != SHA256_DIGEST_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Hash size incorrect: %d != %d", static_cast<int>(digest->Size),
                 static_cast<int>(SHA256_DIGEST_SIZE));
    } else if (memcmp(digest->Data, expectedSha256, SHA256_DIGEST_SIZE) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Hashes mismatch! BufferSize: %u:", static_cast<unsigned>(size));
    } else {
        same = TRUE;
    }
    return same;
}

NTSTATUS ReadChannelDataAndValidate(int fd, PUCHAR buffer, ULONG64 size, const UCHAR *expectedSha256, USHORT *code)
{
    // Read until the size: a single read(2) stops short of files near 2 GiB.
    ULONG64 count = 0;
    NTSTATUS status = QvReadFileFully(fd, buffer, size, &count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read channel file: %!STATUS!", status);
        *code = LFO_ERROR_READ;
        return status;
    }
    if (count != size) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad file size after reading. Want: %d, Got: %d", static_cast<int>(size),
                 static_cast<int>(count));
        *code = LFO_ERROR_SHORT_READ;
        return STATUS_INVALID_PARAMETER;
    }
    if (expectedSha256 != nullptr && !ChannelContentMatchesSha256(buffer, size, expectedSha256)) {
        *code = LFO_ERROR_HASH;
        return STATUS_DIGEST_MISMATCH;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ValidateAndFixupChannelContent(PUCHAR content, ULONG64 size, USHORT *code)
{
    if (size < CHANNEL_HEADER_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad file size");
        return FixupFailed(code, LFO_ERROR_CONTENT_SIZE);
    }
    CHANNEL_FILE_HEADER header;
    ReadChannelFileHeader(content, &header);
    if (header.Magic != CHANNEL_FILE_MAGIC) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad file magic");
        return FixupFailed(code, LFO_ERROR_MAGIC);
    }
    if (header.LastVersion < header.FirstVersion) {
        if (header.DataFormat != CHANNEL_DATA_FORMAT_DIFF) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Bad version numbers");
            return FixupFailed(code, LFO_ERROR_VERSIONS);
        }
        *code = LFO_ERROR_SUCCESS;
        return STATUS_SUCCESS;
    }
    if (header.DataFormat == CHANNEL_DATA_FORMAT_TAGS && size < CHANNEL_TAGS_MINIMUM_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad file size 2 (CHANNEL_DATA_FORMAT_TAGS)");
        return FixupFailed(code, LFO_ERROR_FORMAT_SIZE);
    }
    if (header.DataFormat == CHANNEL_DATA_FORMAT_TAGS_NONDIFF && size < CHANNEL_TAGS_NONDIFF_MINIMUM_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad file size 2 (CHANNEL_DATA_FORMAT_TAGS_NONDIFF)");
        return FixupFailed(code, LFO_ERROR_FORMAT_SIZE);
    }
    if (header.DataFormat != CHANNEL_DATA_FORMAT_TAGS && header.DataFormat != CHANNEL_DATA_FORMAT_TAGS_NONDIFF) {
        *code = LFO_ERROR_SUCCESS;
        return STATUS_SUCCESS;
    }
    // Each link's 8 bytes lie inside the file: the first by the minimum
    // sizes above, every later one by the check before moving to it.
    ULONG64 position = CHANNEL_FIXUP_OFFSET;
    for (;;) {
        const ULONG offset = LoadLe<ULONG>(content + position);
        const ULONG distance = LoadLe<ULONG>(content + position + 4);
        if (offset >= size) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Bad file offset 1");
            return FixupFailed(code, LFO_ERROR_LINK_OFFSET);
        }
        const ULONG_PTR pointer = offset == 0 ? 0 : reinterpret_cast<ULONG_PTR>(content) + offset;
        if (distance == 0) {
            memcpy(content + position, &pointer, sizeof(pointer));
            break;
        }
        if (distance <= 7 || distance >= size - 8) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Bad file offset 2");
            return FixupFailed(code, LFO_ERROR_LINK_DISTANCE);
        }
        const ULONG64 next = position + distance;
        if (next + 8 > size) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Bad file offset 3");
            return FixupFailed(code, LFO_ERROR_LINK_OUTSIDE);
        }
        memcpy(content + position, &pointer, sizeof(pointer));
        position = next;
    }
    *code = LFO_ERROR_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS OpenAndGetChannelSize(PCUNICODE_STRING name, const UCHAR *expectedSha256, PUCHAR *content, ULONG64 *size,
                               USHORT *code)
{
    *content = nullptr;
    *size = 0;
    int fd = -1;
    ULONG64 length = 0;
    NTSTATUS status = OpenChannelFile(name, &fd, &length, code);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto buffer = PoolHolder<UCHAR>::Allocate(length, QV_TAG_CHANNEL_DATA, NonPagedPool);
    if (!buffer) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate %d bytes for channel data", static_cast<int>(length));
        *code = LFO_ERROR_NO_MEMORY;
        QvCloseFile(fd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = ReadChannelDataAndValidate(fd, buffer.get(), length, expectedSha256, code);
    QvCloseFile(fd);
    if (NT_SUCCESS(status)) {
        status = ValidateAndFixupChannelContent(buffer.get(), length, code);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *content = buffer.release();
    *size = length;
    *code = LFO_ERROR_SUCCESS;
    return STATUS_SUCCESS;
}
