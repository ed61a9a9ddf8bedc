// Copy and metadata formats of quarantined files. Every read checks the
// lengths it is given against what the file holds before it allocates.

#define QV_TRACE_FACILITY 13

#include "response/quarantine/quarantine_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/base/pool.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"
#include "runtime/tables/checksums.h"
#include "runtime/text/utf.h"

namespace {

constexpr UCHAR kCopyMagic[4] = {'Q', 'V', 'Q', 'D'};
constexpr UCHAR kMetadataMagic[4] = {'Q', 'V', 'Q', 'F'};
// Header length of each version, 1 to 6.
constexpr ULONG kHeaderLength[7] = {0, 72, 80, 84, 85, 92, 96};
constexpr ULONG kV1HeaderPrefix = 12;

void PutU16(UCHAR *p, USHORT v) { memcpy(p, &v, 2); }
void PutU32(UCHAR *p, ULONG v) { memcpy(p, &v, 4); }
void PutU64(UCHAR *p, ULONG64 v) { memcpy(p, &v, 8); }
USHORT GetU16(const UCHAR *p)
{
    USHORT v;
    memcpy(&v, p, 2);
    return v;
}
ULONG GetU32(const UCHAR *p)
{
    ULONG v;
    memcpy(&v, p, 4);
    return v;
}
ULONG64 GetU64(const UCHAR *p)
{
    ULONG64 v;
    memcpy(&v, p, 8);
    return v;
}

size_t AlignUp(size_t v) { return (v + 7) & ~static_cast<size_t>(7); }

NTSTATUS ErrnoStatus() { return QvErrnoToStatus(errno); }

// pread until length bytes or the end; *count what arrived.
NTSTATUS ReadAt(int fd, void *buffer, ULONG length, ULONG64 offset, ULONG *count)
{
    *count = 0;
    while (*count < length) {
        const ssize_t n =
            pread(fd, static_cast<UCHAR *>(buffer) + *count, length - *count, static_cast<off_t>(offset + *count));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ErrnoStatus();
        }
        if (n == 0) {
            break;
        }
        *count += static_cast<ULONG>(n);
    }
    return STATUS_SUCCESS;
}

} // namespace

ULONG64 QuarantineSystemTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return QvUnixTimeToSystemTime(now.tv_sec, now.tv_nsec);
}

std::string QuarantineBaseName(const UCHAR digest[SHA256_DIGEST_SIZE], PCUNICODE_STRING fileName)
{
    char text[SHA256_DIGEST_SIZE * 2 + 1];
    for (ULONG i = 0; i < SHA256_DIGEST_SIZE; ++i) {
        snprintf(text + i * 2, 3, "%02x", digest[i]);
    }
    const ULONG crc = RtlComputeCrc32(0, reinterpret_cast<const UCHAR *>(fileName->Buffer), fileName->Length);
    UCHAR bytes[4];
    PutU32(bytes, crc);
    char crcText[9];
    snprintf(crcText, sizeof(crcText), "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    return std::string(text) + "_" + crcText + "_quarantine";
}

QuarantinedFileRecord *CreateQuarantinedFileRecord(std::string_view folder, PCUNICODE_STRING fileName,
                                                   const UCHAR digest[SHA256_DIGEST_SIZE],
                                                   const SIZED_BUFFER *attributes, const SIZED_BUFFER *digestList,
                                                   const SIZED_BUFFER *security)
{
    const ULONG listLength = digestList != nullptr ? digestList->Size : 0;
    if (listLength % SHA256_DIGEST_SIZE != 0 || listLength > QUARANTINE_DIGEST_LIST_MAX) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Illegal AssociatedSha256sLength == %u", listLength);
        return nullptr;
    }
    if (fileName == nullptr || fileName->Length == 0 || fileName->Length % 2 != 0 ||
        fileName->Length > QUARANTINE_NAME_MAX_BYTES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate metadata path");
        return nullptr;
    }
    const std::string copy = std::string(folder) + "/" + QuarantineBaseName(digest, fileName);
    const std::string metadata = copy + QUARANTINE_METADATA_SUFFIX;
    // The copy path in UTF-16 keeps room for the suffix; the copy's own name
    // part is ASCII, so its UTF-16 form is the folder's plus the base name.
    ULONG folderUnits = 0;
    NTSTATUS status = RtlUTF8ToUnicodeN(nullptr, 0, &folderUnits, copy.data(), static_cast<ULONG>(copy.size()));
    if (!NT_SUCCESS(status) || folderUnits + 8 > 0xFFF0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate metadata path");
        return nullptr;
    }
    const ULONG attributesLength = attributes != nullptr ? attributes->Size : 0;
    const ULONG securityLength = security != nullptr ? security->Size : 0;
    const size_t size = AlignUp(sizeof(QuarantinedFileRecord)) + AlignUp(SHA256_DIGEST_SIZE) +
                        AlignUp(fileName->Length + 2u) + AlignUp(folderUnits + 10u) + AlignUp(copy.size() + 1) +
                        AlignUp(metadata.size() + 1) + AlignUp(attributesLength) + AlignUp(QUARANTINE_DIGEST_LIST_MAX) +
                        AlignUp(securityLength);
    auto *block = static_cast<UCHAR *>(ExAllocatePoolWithTag(0, size, QV_TAG_QUARANTINE_RECORD));
    if (block == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate quarantine info");
        return nullptr;
    }
    memset(block, 0, size);
    auto *record = reinterpret_cast<QuarantinedFileRecord *>(block);
    UCHAR *p = block + AlignUp(sizeof(QuarantinedFileRecord));
    InitializeListHead(&record->Links);
    record->Sha256.Size = SHA256_DIGEST_SIZE;
    record->Sha256.Data = p;
    memcpy(p, digest, SHA256_DIGEST_SIZE);
    p += AlignUp(SHA256_DIGEST_SIZE);
    record->FileName.Buffer = reinterpret_cast<PWSTR>(p);
    record->FileName.Length = fileName->Length;
    record->FileName.MaximumLength = static_cast<USHORT>(fileName->Length + 2);
    memcpy(p, fileName->Buffer, fileName->Length);
    p += AlignUp(fileName->Length + 2u);
    record->CopyPath.Buffer = reinterpret_cast<PWSTR>(p);
    ULONG written = 0;
    status =
        RtlUTF8ToUnicodeN(record->CopyPath.Buffer, folderUnits, &written, copy.data(), static_cast<ULONG>(copy.size()));
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(block, QV_TAG_QUARANTINE_RECORD);
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate metadata path");
        return nullptr;
    }
    for (ULONG i = 0; i < 4; ++i) {
        record->CopyPath.Buffer[written / 2 + i] = static_cast<WCHAR>(QUARANTINE_METADATA_SUFFIX[i]);
    }
    record->CopyPath.Length = static_cast<USHORT>(written);
    record->CopyPath.MaximumLength = static_cast<USHORT>(written + 8);
    p += AlignUp(folderUnits + 10u);
    memcpy(p, copy.c_str(), copy.size() + 1);
    record->CopyPathUtf8 = reinterpret_cast<const char *>(p);
    p += AlignUp(copy.size() + 1);
    memcpy(p, metadata.c_str(), metadata.size() + 1);
    record->MetadataPathUtf8 = reinterpret_cast<const char *>(p);
    p += AlignUp(metadata.size() + 1);
    record->Attributes = p;
    record->AttributesLength = attributesLength;
    if (attributesLength != 0) {
        memcpy(p, attributes->Data, attributesLength);
    }
    p += AlignUp(attributesLength);
    record->DigestList = p;
    record->DigestListLength = listLength;
    if (listLength != 0) {
        memcpy(p, digestList->Data, listLength);
    }
    p += AlignUp(QUARANTINE_DIGEST_LIST_MAX);
    record->Security = p;
    record->SecurityLength = securityLength;
    if (securityLength != 0) {
        memcpy(p, security->Data, securityLength);
    }
    record->State = QUARANTINE_STATE_PENDING;
    return record;
}

void FreeQuarantinedFileRecord(QuarantinedFileRecord *record)
{
    if (record != nullptr) {
        ExFreePoolWithTag(record, QV_TAG_QUARANTINE_RECORD);
    }
}

void FreeQuarantinedFileList(QuarantinedFileRecord *list)
{
    if (list == nullptr) {
        return;
    }
    LIST_ENTRY *entry = list->Links.Flink;
    while (entry != &list->Links) {
        LIST_ENTRY *next = entry->Flink;
        FreeQuarantinedFileRecord(CONTAINING_RECORD(entry, QuarantinedFileRecord, Links));
        entry = next;
    }
    FreeQuarantinedFileRecord(list);
}

void AppendQuarantinedFileRecord(QuarantinedFileRecord **list, QuarantinedFileRecord *record)
{
    if (*list == nullptr) {
        *list = record;
        return;
    }
    // Splices the ring of record before the head, i.e. at the tail.
    LIST_ENTRY *head = &(*list)->Links;
    LIST_ENTRY *first = &record->Links;
    LIST_ENTRY *last = first->Blink;
    LIST_ENTRY *tail = head->Blink;
    tail->Flink = first;
    first->Blink = tail;
    last->Flink = head;
    head->Blink = last;
}

QuarantinedFileRecord *NextQuarantinedFileRecord(QuarantinedFileRecord *list, QuarantinedFileRecord *record)
{
    if (list == nullptr) {
        return nullptr;
    }
    if (record == nullptr) {
        return list;
    }
    LIST_ENTRY *next = record->Links.Flink;
    return next == &list->Links ? nullptr : CONTAINING_RECORD(next, QuarantinedFileRecord, Links);
}

NTSTATUS WriteQuarantineMetadata(const QuarantinedFileRecord *record)
{
    const int fd = open(record->MetadataPathUtf8, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        const NTSTATUS status = ErrnoStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create quarantine metadata file: %!STATUS!", status);
        return status;
    }
    UCHAR header[QUARANTINE_METADATA_HEADER_SIZE] = {};
    memcpy(header, kMetadataMagic, 4);
    PutU32(header + 4, QUARANTINE_METADATA_VERSION);
    PutU32(header + 8, QUARANTINE_METADATA_HEADER_SIZE + record->FileName.Length + record->AttributesLength +
                           record->DigestListLength + record->SecurityLength);
    PutU32(header + 12, record->State);
    memcpy(header + 16, record->Sha256.Data, SHA256_DIGEST_SIZE);
    PutU32(header + 48, QUARANTINE_METADATA_HEADER_SIZE);
    PutU32(header + 52, record->FileName.Length);
    PutU64(header + 56, record->QuarantineTime);
    PutU64(header + 64, record->StateTime);
    PutU16(header + 72, record->ResultCode);
    PutU32(header + 76, static_cast<ULONG>(record->Status));
    PutU32(header + 80, record->AttributesLength);
    header[84] = 0;
    PutU32(header + 88, record->DigestListLength);
    PutU32(header + 92, record->SecurityLength);
    struct Part {
        const void *Data;
        ULONG Length;
        const char *Message;
    };
    const Part parts[] = {
        {header, sizeof(header), "Couldn't write header to file: %!STATUS!"},
        {record->FileName.Buffer, record->FileName.Length, "Couldn't write filename to file: %!STATUS!"},
        {record->Attributes, record->AttributesLength, "Couldn't write file attributes to file: %!STATUS!"},
        {record->DigestList, record->DigestListLength, "Couldn't write associated sha256s to file: %!STATUS!"},
        {record->Security, record->SecurityLength, "Couldn't write security descriptor to file: %!STATUS!"},
    };
    for (const Part &part : parts) {
        if (part.Length == 0) {
            continue;
        }
        const NTSTATUS status = QvWriteFile(fd, part.Data, part.Length, nullptr);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, part.Message, status);
            close(fd);
            if (unlink(record->MetadataPathUtf8) != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't delete file after error: %!STATUS!", ErrnoStatus());
            }
            return status;
        }
    }
    close(fd);
    return STATUS_SUCCESS;
}

NTSTATUS ReadQuarantineMetadataFd(std::string_view folder, int fd, QuarantinedFileRecord **record)
{
    *record = nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const NTSTATUS status = ErrnoStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read magic from file: %!STATUS!", status);
        return status;
    }
    const ULONG64 fileSize = static_cast<ULONG64>(st.st_size);
    UCHAR header[QUARANTINE_METADATA_HEADER_SIZE] = {};
    ULONG count = 0;
    NTSTATUS status = ReadAt(fd, header, kV1HeaderPrefix, 0, &count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read magic from file: %!STATUS!", status);
        return status;
    }
    if (count < kV1HeaderPrefix) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read entire v1 header from file (bytesRead=%u)", count);
        return STATUS_XZ_FILE_CORRUPT;
    }
    if (memcmp(header, kCopyMagic, 4) == 0) {
        return STATUS_INVALID_PARAMETER_1;
    }
    if (memcmp(header, kMetadataMagic, 4) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Quarantine file magic seems invalid");
        return STATUS_XZ_FILE_CORRUPT;
    }
    const ULONG version = GetU32(header + 4);
    if (version > QUARANTINE_METADATA_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Quarantine file magic seems invalid");
        return STATUS_XZ_FILE_CORRUPT;
    }
    if (version == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Quarantine file version unknown");
        return STATUS_XZ_FILE_CORRUPT;
    }
    const ULONG headerLength = kHeaderLength[version];
    const ULONG bodyLength = headerLength - kV1HeaderPrefix;
    status = ReadAt(fd, header + kV1HeaderPrefix, bodyLength, kV1HeaderPrefix, &count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read header body from file: %!STATUS!", status);
        return status;
    }
    if (count < bodyLength) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read entire header body from file: bytesRead=%u, bodyLength=%u", count,
                 bodyLength);
        return STATUS_XZ_FILE_CORRUPT;
    }
    const ULONG attributesLength = version >= 3 ? GetU32(header + 80) : 0;
    const ULONG listLength = version >= 5 ? GetU32(header + 88) : 0;
    const ULONG securityLength = version >= 6 ? GetU32(header + 92) : 0;
    if (listLength % SHA256_DIGEST_SIZE != 0 || listLength > QUARANTINE_DIGEST_LIST_MAX) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Illegal AssociatedSha256sLength == %u", listLength);
        return STATUS_XZ_FILE_CORRUPT;
    }
    const ULONG nameLength = GetU32(header + 52);
    if (nameLength % 2 != 0 || nameLength < 2 || nameLength > QUARANTINE_NAME_MAX_BYTES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Quarantine file seems invalid");
        return STATUS_XZ_FILE_CORRUPT;
    }
    // The name follows the header of the version read; the offset field is
    // not trusted to point anywhere else.
    ULONG64 offset = headerLength;
    WCHAR name[QUARANTINE_NAME_MAX_BYTES / 2];
    status = ReadAt(fd, name, nameLength, offset, &count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read filename: %!STATUS!", status);
        return status;
    }
    if (count < nameLength) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read entire header path from file: bytesRead=%u, header.PathSize=%u",
                 count, nameLength);
        return STATUS_XZ_FILE_CORRUPT;
    }
    offset += nameLength;
    struct Blob {
        ULONG Length;
        const char *Message;
        PUCHAR Data = nullptr;
    };
    Blob blobs[3] = {{attributesLength, "Couldn't read attribute blob: %!STATUS!"},
                     {listLength, "Couldn't read associated sha256s blob: %!STATUS!"},
                     {securityLength, "Couldn't read security descriptors blob: %!STATUS!"}};
    auto freeBlobs = [&blobs]() {
        for (Blob &blob : blobs) {
            if (blob.Data != nullptr) {
                ExFreePoolWithTag(blob.Data, QV_TAG_QUARANTINE_BUFFER);
            }
        }
    };
    for (Blob &blob : blobs) {
        if (blob.Length == 0) {
            continue;
        }
        // A length the file cannot hold is a short read, found before any
        // memory is asked for.
        if (offset > fileSize || blob.Length > fileSize - offset) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read entire daat from file: %!STATUS!", STATUS_XZ_FILE_CORRUPT);
            freeBlobs();
            return STATUS_XZ_FILE_CORRUPT;
        }
        blob.Data = static_cast<PUCHAR>(ExAllocatePoolWithTag(0, blob.Length, QV_TAG_QUARANTINE_BUFFER));
        if (blob.Data == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate memory");
            freeBlobs();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        status = ReadAt(fd, blob.Data, blob.Length, offset, &count);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, blob.Message, status);
            freeBlobs();
            return status;
        }
        if (count < blob.Length) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read entire daat from file: %!STATUS!", STATUS_XZ_FILE_CORRUPT);
            freeBlobs();
            return STATUS_XZ_FILE_CORRUPT;
        }
        offset += blob.Length;
    }
    const UNICODE_STRING fileName{static_cast<USHORT>(nameLength), static_cast<USHORT>(nameLength), name};
    const SIZED_BUFFER attributes{blobs[0].Length, blobs[0].Data};
    const SIZED_BUFFER list{blobs[1].Length, blobs[1].Data};
    const SIZED_BUFFER security{blobs[2].Length, blobs[2].Data};
    QuarantinedFileRecord *result =
        CreateQuarantinedFileRecord(folder, &fileName, header + 16, &attributes, &list, &security);
    freeBlobs();
    if (result == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate quarantine info");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    result->State = GetU32(header + 12);
    result->QuarantineTime = GetU64(header + 56);
    result->StateTime = GetU64(header + 64);
    if (version >= 2) {
        result->ResultCode = GetU16(header + 72);
        result->Status = static_cast<NTSTATUS>(GetU32(header + 76));
    }
    result->Flag = version >= 4 ? header[84] : 0;
    *record = result;
    return STATUS_SUCCESS;
}

NTSTATUS ReadQuarantineMetadata(std::string_view folder, const char *path, QuarantinedFileRecord **record)
{
    *record = nullptr;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const NTSTATUS status = ErrnoStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open for read: %!STATUS!", status);
        return status;
    }
    const NTSTATUS status = ReadQuarantineMetadataFd(folder, fd, record);
    close(fd);
    return status;
}

NTSTATUS SetQuarantineState(QuarantinedFileRecord *record, ULONG state, USHORT resultCode, NTSTATUS status,
                            bool persist)
{
    record->State = state;
    record->ResultCode = resultCode;
    record->Status = status;
    record->Flag = 0;
    record->StateTime = QuarantineSystemTime();
    if (!persist) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS written = WriteQuarantineMetadata(record);
    if (!NT_SUCCESS(written)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't persist quarantine state: %!STATUS!", written);
    }
    return written;
}

NTSTATUS ReadQuarantinedFileHeader(int fd, ULONG64 *sourceSize, USHORT *resultCode)
{
    *sourceSize = 0;
    UCHAR magic[4];
    ULONG count = 0;
    NTSTATUS status = QvReadFileFully(fd, magic, static_cast<ULONG>(sizeof(magic)), &count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read magic: %!STATUS!", status);
        *resultCode = QR_MAGIC_NOT_READ;
        return status;
    }
    if (count < sizeof(magic) || memcmp(magic, kCopyMagic, 4) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Magic incomplete or invalid");
        *resultCode = QR_MAGIC_INVALID;
        return STATUS_XZ_FILE_CORRUPT;
    }
    UCHAR size[8];
    status = QvReadFileFully(fd, size, static_cast<ULONG>(sizeof(size)), &count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read file size: %!STATUS!", status);
        *resultCode = QR_SIZE_READ;
        return status;
    }
    if (count < sizeof(size)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "File size incomplete or invalid");
        *resultCode = QR_SIZE_INVALID;
        return STATUS_XZ_FILE_CORRUPT;
    }
    *sourceSize = GetU64(size);
    *resultCode = QR_TRANSFORMED;
    return STATUS_SUCCESS;
}

void ScrambleQuarantineBytes(UCHAR *buffer, size_t length)
{
    // Eight bytes at a time; the compiler vectorises the loop further.
    constexpr ULONG64 wide = 0x0101010101010101ULL * QUARANTINE_SCRAMBLE_BYTE;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        ULONG64 v;
        memcpy(&v, buffer + i, 8);
        v ^= wide;
        memcpy(buffer + i, &v, 8);
    }
    for (; i < length; ++i) {
        buffer[i] ^= QUARANTINE_SCRAMBLE_BYTE;
    }
}

NTSTATUS TransformQuarantineChunk(int fd, UCHAR *buffer, ULONG *length, USHORT *resultCode)
{
    const ULONG want = *length;
    ULONG count = 0;
    const NTSTATUS status = QvReadFileFully(fd, buffer, want, &count);
    *length = count;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read chunk: %!STATUS!", status);
        *resultCode = QR_CHUNK_NOT_READ;
        return status;
    }
    if (count < want) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read entire chunk");
        *resultCode = QR_CHUNK_READ_SHORT;
        return STATUS_XZ_FILE_CORRUPT;
    }
    ScrambleQuarantineBytes(buffer, count);
    *resultCode = QR_TRANSFORMED;
    return STATUS_SUCCESS;
}

NTSTATUS ReadAndDecodeQuarantineChunk(int fd, UCHAR *buffer, ULONG *length, USHORT *resultCode)
{
    if (*length > QUARANTINE_CHUNK_SIZE) {
        *length = QUARANTINE_CHUNK_SIZE;
    }
    const NTSTATUS status = TransformQuarantineChunk(fd, buffer, length, resultCode);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Problem reading & decoding chunk: %!STATUS!", status);
    }
    return status;
}

NTSTATUS EncodeQuarantineFile(int inFd, int outFd, USHORT *resultCode, HashContext *context, UCHAR *sha256)
{
    IHashServices *hashes = context != nullptr ? QvHashServices() : nullptr;
    if (context != nullptr && hashes == nullptr) {
        *resultCode = QR_BUFFER_ALLOCATION;
        return STATUS_UNSUCCESSFUL;
    }
    auto *buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(0, QUARANTINE_CHUNK_SIZE, QV_TAG_QUARANTINE_BUFFER));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate buffer.");
        *resultCode = QR_BUFFER_ALLOCATION;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto done = [buffer, resultCode](USHORT code, NTSTATUS status) {
        ExFreePoolWithTag(buffer, QV_TAG_QUARANTINE_BUFFER);
        *resultCode = code;
        return status;
    };
    struct stat st {};
    if (fstat(inFd, &st) != 0 || st.st_size < 0) {
        const NTSTATUS status = st.st_size < 0 ? STATUS_XZ_FILE_CORRUPT : ErrnoStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get file size: %!STATUS!", status);
        return done(QR_SIZE_NOT_READ, status);
    }
    const LONG64 size = st.st_size;
    NTSTATUS status = QvWriteFile(outFd, kCopyMagic, sizeof(kCopyMagic), nullptr);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't write magic: %!STATUS!", status);
        return done(QR_MAGIC_NOT_WRITTEN, status);
    }
    UCHAR sizeBytes[8];
    PutU64(sizeBytes, static_cast<ULONG64>(size));
    status = QvWriteFile(outFd, sizeBytes, sizeof(sizeBytes), nullptr);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't write file size: %!STATUS!", status);
        return done(QR_SIZE_NOT_WRITTEN, status);
    }
    if (context != nullptr) {
        status = hashes->InitHashContext(context, HASH_ALGORITHM_SHA256);
        if (!NT_SUCCESS(status)) {
            return done(QR_BUFFER_ALLOCATION, status);
        }
    }
    ULONG64 remaining = static_cast<ULONG64>(size);
    while (remaining > 0) {
        ULONG length = remaining < QUARANTINE_CHUNK_SIZE ? static_cast<ULONG>(remaining) : QUARANTINE_CHUNK_SIZE;
        // Read and hash before scrambling, so the digest is of the plain bytes.
        ULONG count = 0;
        status = QvReadFileFully(inFd, buffer, length, &count);
        USHORT chunkCode = QR_TRANSFORMED;
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read chunk: %!STATUS!", status);
            chunkCode = QR_CHUNK_NOT_READ;
        } else if (count < length) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read entire chunk");
            chunkCode = QR_CHUNK_READ_SHORT;
            status = STATUS_XZ_FILE_CORRUPT;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Problem reading & encoding chunk: %!STATUS!", status);
            return done(chunkCode, status);
        }
        if (context != nullptr) {
            const SIZED_BUFFER input{length, buffer};
            status = hashes->UpdateHashContext(context, &input);
            if (!NT_SUCCESS(status)) {
                return done(QR_CHUNK_NOT_READ, status);
            }
        }
        ScrambleQuarantineBytes(buffer, length);
        ULONG written = 0;
        status = QvWriteFile(outFd, buffer, length, &written);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't write to output file: %!STATUS!", status);
            return done(QR_CHUNK_NOT_WRITTEN, status);
        }
        if (written < length) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't write entire chunk");
            return done(QR_CHUNK_WRITTEN_SHORT, STATUS_XZ_FILE_CORRUPT);
        }
        remaining -= length;
    }
    if (context != nullptr) {
        status = hashes->FinalizeHashContextInto(context, sha256, SHA256_DIGEST_SIZE);
        if (!NT_SUCCESS(status)) {
            return done(QR_CHUNK_NOT_READ, status);
        }
    }
    return done(QR_QUARANTINED, STATUS_SUCCESS);
}

NTSTATUS DecodeQuarantinedFile(int inFd, int outFd, USHORT *resultCode)
{
    auto *buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(0, QUARANTINE_CHUNK_SIZE, QV_TAG_QUARANTINE_BUFFER));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate buffer.");
        *resultCode = QR_DECODE_BUFFER;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto done = [buffer, resultCode](USHORT code, NTSTATUS status) {
        ExFreePoolWithTag(buffer, QV_TAG_QUARANTINE_BUFFER);
        *resultCode = code;
        return status;
    };
    ULONG64 size = 0;
    USHORT code = 0;
    NTSTATUS status = ReadQuarantinedFileHeader(inFd, &size, &code);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't decode file meta-data: %!STATUS!", status);
        return done(code, status);
    }
    if (static_cast<LONG64>(size) < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "File size invalid");
        return done(QR_SIZE_INVALID, STATUS_XZ_FILE_CORRUPT);
    }
    while (size > 0) {
        ULONG length = size < QUARANTINE_CHUNK_SIZE ? static_cast<ULONG>(size) : QUARANTINE_CHUNK_SIZE;
        status = TransformQuarantineChunk(inFd, buffer, &length, &code);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read chunk: %!STATUS!", status);
            return done(code, status);
        }
        ULONG written = 0;
        status = QvWriteFile(outFd, buffer, length, &written);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't write to output file: %!STATUS!", status);
            return done(QR_DECODED_NOT_WRITTEN, status);
        }
        if (written < length) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't write entire chunk");
            return done(QR_DECODED_WRITTEN_SHORT, STATUS_XZ_FILE_CORRUPT);
        }
        size -= length;
    }
    return done(QR_TRANSFORMED, STATUS_SUCCESS);
}
