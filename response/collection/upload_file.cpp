// The upload file: header, then the results compressed in one call from a
// read-only mapping.

#define QV_TRACE_FACILITY 13

#include "response/collection/upload_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/compression.h"
#include "runtime/base/pool.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG kTagUpload = 1978;
constexpr NTSTATUS kStatusTooLarge = static_cast<NTSTATUS>(0xC0000904);
// Seconds between 1601-01-01 and 1970-01-01.
constexpr ULONG64 kEpochDifference = 11644473600ull;

void Put16(UCHAR *at, USHORT value)
{
    at[0] = static_cast<UCHAR>(value);
    at[1] = static_cast<UCHAR>(value >> 8);
}
void Put32(UCHAR *at, ULONG value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<UCHAR>(value >> (8 * i));
    }
}
void Put64(UCHAR *at, ULONG64 value)
{
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<UCHAR>(value >> (8 * i));
    }
}
ULONG64 Get(const UCHAR *at, int bytes)
{
    ULONG64 value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return value;
}

ULONG64 NowSince1601()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<ULONG64>(now.tv_sec) + kEpochDifference) * 10000000ull +
           static_cast<ULONG64>(now.tv_nsec) / 100;
}

// Writes all of it at the current offset; a short write is its own failure.
NTSTATUS WriteAll(int fd, const void *data, size_t size, ULONG failure, ULONG shortWrite, ULONG *location)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, static_cast<const char *>(data) + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const NTSTATUS status = QvErrnoToStatus(errno);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write data to output file: %!STATUS!", status);
            *location = failure;
            return status;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (done < size) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write all data to output file: %!STATUS!", STATUS_UNSUCCESSFUL);
        *location = shortWrite;
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WriteUploadFileSteps(const UCHAR requestId[16], int resultsFd, int uploadFd, const UploadFileOptions &options,
                              UploadFileOutcome *outcome)
{
    ULONG &location = outcome->Location;
    if (resultsFd < 0 || uploadFd < 0) {
        location = UPLOAD_LOCATION_ARGUMENTS;
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR header[UPLOAD_FILE_HEADER_SIZE] = {};
    Put32(header, options.Magic);
    Put16(header + 4, UPLOAD_FILE_VERSION);
    Put16(header + 6, UPLOAD_FILE_HEADER_SIZE);
    Put64(header + 8, options.Kind);
    memcpy(header + 16, requestId, 16);
    Put64(header + 32, NowSince1601());
    if (lseek(uploadFd, 0, SEEK_SET) < 0) {
        const NTSTATUS status = QvErrnoToStatus(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set file pointer: %!STATUS!", status);
        location = UPLOAD_LOCATION_HEADER_SEEK;
        return status;
    }
    NTSTATUS status = WriteAll(uploadFd, header, sizeof(header), UPLOAD_LOCATION_HEADER_WRITE,
                               UPLOAD_LOCATION_HEADER_SHORT, &location);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    struct stat info {};
    if (fstat(resultsFd, &info) != 0) {
        status = QvErrnoToStatus(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get input file size: %!STATUS!", status);
        location = UPLOAD_LOCATION_RESULTS_SIZE;
        return status;
    }
    const auto size = static_cast<long long>(info.st_size);
    if (size <= 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid upload size: %lld", size);
        location = UPLOAD_LOCATION_EMPTY;
        return STATUS_UNSUCCESSFUL;
    }
    if (options.MaximumResults != 0 && static_cast<ULONG64>(size) > options.MaximumResults) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Process wrote too much data: %lld", size);
        location = UPLOAD_LOCATION_TOO_LARGE;
        return kStatusTooLarge;
    }
    if (static_cast<ULONG64>(size) > 0xFFFFFFFFull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid upload size: %lld", size);
        location = UPLOAD_LOCATION_TOO_LARGE;
        return kStatusTooLarge;
    }
    void *mapping = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, resultsFd, 0);
    if (mapping == MAP_FAILED) {
        QV_TRACE(TRACE_LEVEL_ERROR, "mmap failed: %d", errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to MapFile for input file.");
        location = UPLOAD_LOCATION_MAPPING;
        return STATUS_UNSUCCESSFUL;
    }
    void *compressed = nullptr;
    auto cleanUp = [&] {
        munmap(mapping, static_cast<size_t>(size));
        if (compressed != nullptr) {
            ExFreePoolWithTag(compressed, kTagUpload);
        }
    };
    ULONG bound = 0;
    status = QvCompressIntoBuffer(QV_COMPRESSION_ZLIB, mapping, static_cast<ULONG>(size), nullptr, &bound);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvCompressIntoBuffer failed: %!STATUS!", status);
        location = UPLOAD_LOCATION_BOUND;
        cleanUp();
        return STATUS_UNSUCCESSFUL;
    }
    if (ftruncate(uploadFd, static_cast<off_t>(bound) + UPLOAD_FILE_HEADER_SIZE) != 0) {
        status = QvErrnoToStatus(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set output file size: %!STATUS!", status);
        location = UPLOAD_LOCATION_UPLOAD_SIZE;
        cleanUp();
        return status;
    }
    compressed = ExAllocatePoolWithTag(0, bound, kTagUpload);
    ULONG compressedLength = bound;
    status = compressed != nullptr ? QvCompressIntoBuffer(QV_COMPRESSION_ZLIB, mapping, static_cast<ULONG>(size),
                                                          compressed, &compressedLength)
                                   : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvCompressBuffer failed: %!STATUS!", status);
        location = UPLOAD_LOCATION_COMPRESSION;
        cleanUp();
        return STATUS_UNSUCCESSFUL;
    }
    if (lseek(uploadFd, UPLOAD_FILE_HEADER_SIZE, SEEK_SET) < 0) {
        status = QvErrnoToStatus(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set seek file: %!STATUS!", status);
        location = UPLOAD_LOCATION_PAYLOAD_SEEK;
        cleanUp();
        return status;
    }
    status = WriteAll(uploadFd, compressed, compressedLength, UPLOAD_LOCATION_PAYLOAD_WRITE,
                      UPLOAD_LOCATION_PAYLOAD_SHORT, &location);
    if (NT_SUCCESS(status) &&
        ftruncate(uploadFd, static_cast<off_t>(compressedLength) + UPLOAD_FILE_HEADER_SIZE) != 0) {
        status = QvErrnoToStatus(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set output file size: %!STATUS!", status);
        location = UPLOAD_LOCATION_FINAL_SIZE;
    }
    if (NT_SUCCESS(status)) {
        outcome->CompressedSize = compressedLength;
    }
    cleanUp();
    return status;
}

} // namespace

NTSTATUS WriteUploadFile(const UCHAR requestId[16], int resultsFd, int uploadFd, const UploadFileOptions &options,
                         UploadFileOutcome *outcome)
{
    UploadFileOutcome local;
    UploadFileOutcome &out = outcome != nullptr ? *outcome : local;
    out = UploadFileOutcome{};
    const NTSTATUS status = WriteUploadFileSteps(requestId, resultsFd, uploadFd, options, &out);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write data to upload file: %!STATUS!", status);
    }
    return status;
}

NTSTATUS ReadUploadFile(const void *data, size_t size, size_t maximumOutput, UploadFileHeader *header,
                        std::string *payload)
{
    payload->clear();
    if (data == nullptr || size < UPLOAD_FILE_HEADER_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto *bytes = static_cast<const UCHAR *>(data);
    header->Magic = static_cast<ULONG>(Get(bytes, 4));
    header->Version = static_cast<USHORT>(Get(bytes + 4, 2));
    header->HeaderSize = static_cast<USHORT>(Get(bytes + 6, 2));
    header->Kind = Get(bytes + 8, 8);
    memcpy(header->RequestId, bytes + 16, 16);
    header->CreationTime = Get(bytes + 32, 8);
    const bool collector = header->Magic == UPLOAD_MAGIC_COLLECTOR && header->Kind == UPLOAD_KIND_COLLECTOR;
    const bool query = header->Magic == UPLOAD_MAGIC_QUERY && header->Kind == UPLOAD_KIND_QUERY;
    if ((!collector && !query) || header->Version != UPLOAD_FILE_VERSION ||
        header->HeaderSize != UPLOAD_FILE_HEADER_SIZE || size - UPLOAD_FILE_HEADER_SIZE > 0xFFFFFFFFu) {
        return STATUS_INVALID_PARAMETER;
    }
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    stream.next_in = const_cast<Bytef *>(bytes + UPLOAD_FILE_HEADER_SIZE);
    stream.avail_in = static_cast<uInt>(size - UPLOAD_FILE_HEADER_SIZE);
    char piece[16384];
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(piece);
        stream.avail_out = sizeof(piece);
        result = inflate(&stream, Z_NO_FLUSH);
        const size_t produced = sizeof(piece) - stream.avail_out;
        if (payload->size() + produced > maximumOutput) {
            result = Z_DATA_ERROR;
            break;
        }
        payload->append(piece, produced);
        if (result == Z_BUF_ERROR && stream.avail_in == 0) {
            break; // the input ended inside the stream
        }
    }
    const bool complete = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!complete) {
        payload->clear();
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}
