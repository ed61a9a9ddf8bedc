// Manifest files: validation, conversion of format 1, the record reader and
// the download requests built from records.

#define QV_TRACE_FACILITY 6

#include "cloud/lfo/manifest.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cloud/channels/channel_file.h"
#include "cloud/lfo/lfo_paths.h"
#include "core/config/event_ids.h"
#include "core/event_throw.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

template <typename T>
T Load(const UCHAR *at)
{
    T value;
    memcpy(&value, at, sizeof(value)); // little-endian host
    return value;
}

// A described field: u16 length at `at`, u32 offset at `at + 2`.
struct FieldRef {
    USHORT Length;
    ULONG Offset;
};

FieldRef LoadField(const UCHAR *at) { return FieldRef{Load<USHORT>(at), Load<ULONG>(at + 2)}; }

// Inside the manifest and at or after the end of its own record.
bool FieldPlaced(FieldRef field, ULONG size, ULONG recordEnd)
{
    ULONG64 end = static_cast<ULONG64>(field.Offset) + field.Length;
    return end <= 0xFFFFFFFFull && end <= size && field.Offset >= recordEnd;
}

// The field offsets of a record, in the order of the layouts: downloadServer,
// downloadPath, targetPath, encryptedSha256, plaintextSha256, symmetricKey,
// initializationVector, moduleConfigData (and packageId for minor 1).
constexpr ULONG kMinor0Fields[] = {8, 20, 30, 40, 50, 60, 70, 80};
constexpr ULONG kMinor1Fields[] = {12, 24, 34, 44, 54, 64, 74, 84, 102};

NTSTATUS RecordOutside(ULONG index)
{
    QV_TRACE(TRACE_LEVEL_ERROR, "Record would extend past end of manifest: %d", index);
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS ValidateMinor0Fields(const UCHAR *manifest, ULONG size, ULONG record, ULONG index, bool strictOptional)
{
    const ULONG recordEnd = record + MANIFEST_RECORD_SIZE;
    for (ULONG i = 0; i < 8; ++i) {
        FieldRef field = LoadField(manifest + record + kMinor0Fields[i]);
        // Format 2 checks the server (optional there) and moduleConfigData
        // only when present; format 1 checks all but moduleConfigData always.
        bool optional = (i == 7) || (!strictOptional && i == 0);
        if (optional && field.Length == 0) {
            continue;
        }
        if (!FieldPlaced(field, size, recordEnd)) {
            return RecordOutside(index);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS FieldToString(const UCHAR *manifest, FieldRef field, PUNICODE_STRING string, const char *name)
{
    NTSTATUS status = Utf8ToUnicodeStringBuffer(string, reinterpret_cast<PCSTR>(manifest + field.Offset),
                                                field.Length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't convert %s: %!STATUS!", name, status);
    }
    return status;
}

SIZED_BUFFER FieldToBuffer(const UCHAR *manifest, FieldRef field)
{
    return SIZED_BUFFER{field.Length, field.Length == 0 ? nullptr : const_cast<PUCHAR>(manifest + field.Offset)};
}

void FreeString(UNICODE_STRING *string)
{
    if (string->Buffer != nullptr) {
        RtlFreeUnicodeString(string);
    }
    *string = UNICODE_STRING{};
}

} // namespace

// ---- ManifestRecord ---------------------------------------------------------

ManifestRecord::~ManifestRecord() { Release(); }

void ManifestRecord::Release()
{
    FreeString(&m_DownloadServer);
    FreeString(&m_DownloadPath);
    FreeString(&m_TargetPath);
    FreeString(&m_PackageId);
    FreeString(&m_ModuleConfigData);
}

void ManifestRecord::Swap(ManifestRecord &other) noexcept
{
    std::swap(m_Manifest, other.m_Manifest);
    std::swap(m_Record, other.m_Record);
    std::swap(m_RecordVersion, other.m_RecordVersion);
    std::swap(m_Port, other.m_Port);
    std::swap(m_CompletionEvent, other.m_CompletionEvent);
    std::swap(m_EncryptedSha256, other.m_EncryptedSha256);
    std::swap(m_PlaintextSha256, other.m_PlaintextSha256);
    std::swap(m_SymmetricKey, other.m_SymmetricKey);
    std::swap(m_InitializationVector, other.m_InitializationVector);
    std::swap(m_DownloadServer, other.m_DownloadServer);
    std::swap(m_DownloadPath, other.m_DownloadPath);
    std::swap(m_TargetPath, other.m_TargetPath);
    std::swap(m_PackageId, other.m_PackageId);
    std::swap(m_ModuleConfigData, other.m_ModuleConfigData);
    std::swap(m_ValueA, other.m_ValueA);
    std::swap(m_ValueB, other.m_ValueB);
    std::swap(m_ValueC, other.m_ValueC);
    std::swap(m_ValueD, other.m_ValueD);
    std::swap(m_TypeFlags, other.m_TypeFlags);
}

ULONG ManifestRecord::CompletionEvent() const
{
    return m_CompletionEvent == nullptr ? 0 : Load<ULONG>(m_CompletionEvent);
}

NTSTATUS ManifestRecord::Parse(const UCHAR *manifest, ULONG size, ULONG record, USHORT minor)
{
    (void)size;
    Release();
    m_Manifest = manifest;
    m_Record = manifest + record;
    const UCHAR *r = m_Record;
    const ULONG *fields = minor == 0 ? kMinor0Fields : kMinor1Fields;
    if (minor == 0) {
        m_RecordVersion = 0;
        m_TypeFlags = Load<ULONG>(r);
        m_CompletionEvent = r + 4;
        m_Port = Load<USHORT>(r + 18);
        m_ValueA = m_ValueB = m_ValueC = m_ValueD = 0;
    } else {
        m_RecordVersion = Load<USHORT>(r);
        m_TypeFlags = Load<ULONG>(r + 4);
        m_CompletionEvent = r + 8;
        m_Port = Load<USHORT>(r + 22);
        m_ValueA = Load<ULONG>(r + 94);
        m_ValueB = Load<ULONG>(r + 98);
        m_ValueC = m_RecordVersion > 1 ? Load<ULONG>(r + 112) : 0;
        m_ValueD = m_RecordVersion > 1 ? Load<ULONG>(r + 116) : 0;
    }
    m_EncryptedSha256 = FieldToBuffer(manifest, LoadField(r + fields[3]));
    m_PlaintextSha256 = FieldToBuffer(manifest, LoadField(r + fields[4]));
    m_SymmetricKey = FieldToBuffer(manifest, LoadField(r + fields[5]));
    m_InitializationVector = FieldToBuffer(manifest, LoadField(r + fields[6]));
    NTSTATUS status = FieldToString(manifest, LoadField(r + fields[0]), &m_DownloadServer, "downloadServer");
    if (NT_SUCCESS(status)) {
        status = FieldToString(manifest, LoadField(r + fields[1]), &m_DownloadPath, "downloadPath");
    }
    if (NT_SUCCESS(status)) {
        status = FieldToString(manifest, LoadField(r + fields[2]), &m_TargetPath, "targetPath");
    }
    if (NT_SUCCESS(status)) {
        status = FieldToString(manifest, LoadField(r + fields[7]), &m_ModuleConfigData, "moduleConfigData");
    }
    if (NT_SUCCESS(status) && minor == 1) {
        status = FieldToString(manifest, LoadField(r + fields[8]), &m_PackageId, "packageId");
    }
    if (!NT_SUCCESS(status)) {
        Release();
    }
    return status;
}

// ---- Validation ---------------------------------------------------------------

NTSTATUS ValidateManifest(const UCHAR *manifest, ULONG size)
{
    if (manifest == nullptr || size < MANIFEST_HEADER_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Manifest file too small: %08x", size);
        return STATUS_MANIFEST_INVALID;
    }
    const USHORT format = Load<USHORT>(manifest + 2);
    if (format != 2) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Manifest format version not expected: %d", format);
        return STATUS_MANIFEST_INVALID;
    }
    const ULONG magic = Load<ULONG>(manifest + 6);
    if (magic != MANIFEST_MAGIC) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Manifest magic number incorrect: %08x", magic);
        return STATUS_MANIFEST_INVALID;
    }
    const USHORT reserved = Load<USHORT>(manifest);
    if (reserved != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Empty field not empty: %04x", reserved);
        return STATUS_MANIFEST_INVALID;
    }
    const USHORT minor = Load<USHORT>(manifest + 4);
    if (minor > 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Manifest minor version not expected: %d", minor);
        return STATUS_MANIFEST_INVALID;
    }
    const USHORT fileCount = Load<USHORT>(manifest + 10);
    const USHORT channelCount = Load<USHORT>(manifest + 12);
    const ULONG fileOffset = Load<ULONG>(manifest + 14);
    const ULONG channelOffset = Load<ULONG>(manifest + 18);
    if (channelOffset > size) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel records start past EOF: %08x / %08x", channelOffset, size);
        return STATUS_UNSUCCESSFUL;
    }
    if (channelCount != 0) {
        if (channelOffset < MANIFEST_HEADER_SIZE) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Channel data starts before header end: %08x", channelOffset);
            return STATUS_UNSUCCESSFUL;
        }
        ULONG64 end = static_cast<ULONG64>(channelOffset) + static_cast<ULONG64>(channelCount) * 8;
        if (end > 0xFFFFFFFFull) {
            QV_TRACE(TRACE_LEVEL_ERROR, "currentIndex int overflow: %08x", channelOffset);
            return STATUS_INTEGER_OVERFLOW;
        }
        if (end > size) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Channel records extend past EOF: %08x / %08x", static_cast<ULONG>(end),
                     size);
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (fileCount == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Manifest file count == 0");
        return STATUS_UNSUCCESSFUL;
    }
    if (fileOffset > size) {
        QV_TRACE(TRACE_LEVEL_ERROR, "File records start past EOF: %08x / %08x", fileOffset, size);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG64 record = fileOffset;
    for (ULONG index = 0; index < fileCount; ++index) {
        if (minor == 0) {
            if (record + MANIFEST_RECORD_SIZE > size) {
                return RecordOutside(index);
            }
            NTSTATUS status = ValidateMinor0Fields(manifest, size, static_cast<ULONG>(record), index, false);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            record += MANIFEST_RECORD_SIZE;
            continue;
        }
        if (record + MANIFEST_RECORD_V1_MINIMUM > size) {
            return RecordOutside(index);
        }
        const UCHAR *r = manifest + record;
        const USHORT next = Load<USHORT>(r + 2);
        if (next < MANIFEST_RECORD_V1_MINIMUM) {
            QV_TRACE(TRACE_LEVEL_ERROR, "offsetToNext is too small: %d", next);
            return STATUS_UNSUCCESSFUL;
        }
        const ULONG64 recordEnd = record + next;
        if (recordEnd > 0xFFFFFFFFull) {
            QV_TRACE(TRACE_LEVEL_ERROR, "currentIndex experienced int overflow: %08x", static_cast<ULONG>(record));
            return STATUS_INTEGER_OVERFLOW;
        }
        if (recordEnd > size) {
            return RecordOutside(index);
        }
        const USHORT version = Load<USHORT>(r);
        if (version == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Manifest record version not expected: %d", version);
            return STATUS_MANIFEST_INVALID;
        }
        for (ULONG i = 0; i < 9; ++i) {
            FieldRef field = LoadField(r + kMinor1Fields[i]);
            bool optional = i == 0 || i == 7 || i == 8;
            if (optional && field.Length == 0) {
                continue;
            }
            if (!FieldPlaced(field, size, static_cast<ULONG>(recordEnd))) {
                return RecordOutside(index);
            }
        }
        record = recordEnd;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ValidateLegacyManifest(const UCHAR *manifest, ULONG size)
{
    if (manifest == nullptr || size < MANIFEST_FILE_MINIMUM) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Manifest file too small: %08x", size);
        return STATUS_MANIFEST_INVALID;
    }
    const ULONG format = Load<ULONG>(manifest + 2);
    if (format != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Manifest format version not expected: %d", format);
        return STATUS_MANIFEST_INVALID;
    }
    const ULONG magic = Load<ULONG>(manifest + 6);
    if (magic != MANIFEST_MAGIC) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Manifest magic number incorrect: %08x", magic);
        return STATUS_MANIFEST_INVALID;
    }
    const USHORT reserved = Load<USHORT>(manifest);
    if (reserved != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Empty field not empty: %04x", reserved);
        return STATUS_MANIFEST_INVALID;
    }
    const USHORT count = Load<USHORT>(manifest + 10);
    if (count == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Manifest file count == 0");
        return STATUS_UNSUCCESSFUL;
    }
    ULONG64 record = MANIFEST_LEGACY_HEADER_SIZE;
    for (ULONG index = 0; index < count; ++index, record += MANIFEST_RECORD_SIZE) {
        if (record + MANIFEST_RECORD_SIZE > size) {
            return RecordOutside(index);
        }
        NTSTATUS status = ValidateMinor0Fields(manifest, size, static_cast<ULONG>(record), index, true);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ConvertLegacyManifest(const UCHAR *legacy, ULONG size, PUCHAR *converted, ULONG *convertedSize)
{
    *converted = nullptr;
    *convertedSize = 0;
    if (size > 0xFFFFFFFFu - 10) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Manifest size overflow: %08x", size);
        return STATUS_INTEGER_OVERFLOW;
    }
    const ULONG newSize = size + 10;
    auto *out = static_cast<PUCHAR>(ExAllocatePoolWithTag(0, newSize, QV_TAG_MANIFEST));
    if (out == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const USHORT count = Load<USHORT>(legacy + 10);
    const USHORT zero = 0;
    const USHORT two = 2;
    const ULONG magic = MANIFEST_MAGIC;
    const ULONG fileOffset = MANIFEST_HEADER_SIZE;
    const ULONG zero32 = 0;
    memcpy(out, &zero, 2);
    memcpy(out + 2, &two, 2);
    memcpy(out + 4, &zero, 2);
    memcpy(out + 6, &magic, 4);
    memcpy(out + 10, &count, 2);
    memcpy(out + 12, &zero, 2);
    memcpy(out + 14, &fileOffset, 4);
    memcpy(out + 18, &zero32, 4);
    memcpy(out + MANIFEST_HEADER_SIZE, legacy + MANIFEST_LEGACY_HEADER_SIZE, size - MANIFEST_LEGACY_HEADER_SIZE);
    // The records keep their positions relative to each other; every field
    // offset moves with the 10 bytes the longer header adds.
    for (ULONG index = 0; index < count; ++index) {
        UCHAR *r = out + MANIFEST_HEADER_SIZE + index * MANIFEST_RECORD_SIZE;
        for (ULONG at : kMinor0Fields) {
            ULONG offset = Load<ULONG>(r + at + 2);
            if (offset != 0) {
                offset += 10;
                memcpy(r + at + 2, &offset, 4);
            }
        }
    }
    *converted = out;
    *convertedSize = newSize;
    return STATUS_SUCCESS;
}

// ---- Walking ------------------------------------------------------------------

NTSTATUS ParseManifest(const UCHAR *manifest, ULONG size, void *context, MANIFEST_RECORD_CALLBACK callback,
                       ULONG typeMask)
{
    NTSTATUS status = ValidateManifest(manifest, size);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Manifest is invalid: %!STATUS!", status);
        return status;
    }
    const USHORT minor = Load<USHORT>(manifest + 4);
    if (minor > 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Manifest minor version is invalid: %d", minor);
        return STATUS_NOT_SUPPORTED;
    }
    const USHORT count = Load<USHORT>(manifest + 10);
    ULONG64 record = Load<ULONG>(manifest + 14);
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG index = 0; index < count; ++index) {
        ULONG need = MANIFEST_RECORD_SIZE;
        ULONG step = MANIFEST_RECORD_SIZE;
        if (minor == 1) {
            if (record + 2 > size) {
                return RecordOutside(index);
            }
            need = Load<USHORT>(manifest + record) > 1 ? MANIFEST_RECORD_V2_MINIMUM : MANIFEST_RECORD_V1_MINIMUM;
            step = record + 4 <= size ? Load<USHORT>(manifest + record + 2) : 0;
        }
        if (record + need > size) {
            return RecordOutside(index);
        }
        const ULONG flags = Load<ULONG>(manifest + record + (minor == 0 ? 0 : 4));
        if ((flags & typeMask) != 0) {
            ManifestRecord parsed;
            status = parsed.Parse(manifest, size, static_cast<ULONG>(record), minor);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "ManifestRecord could not be parsed at index %d, status %!STATUS!", index,
                         status);
                return status;
            }
            result = callback(context, parsed);
            if (!NT_SUCCESS(result)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Callback for record failed at index %d, status %!STATUS!", index,
                         result);
                return result;
            }
        }
        record += step;
    }
    return result;
}

NTSTATUS ParseManifestBuffer(const UCHAR *content, ULONG64 size, void *context, MANIFEST_RECORD_CALLBACK callback,
                             ULONG typeMask)
{
    if (size <= CHANNEL_HEADER_SIZE) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (size > 0xFFFFFFFFull) {
        return STATUS_BUFFER_OVERFLOW;
    }
    return ParseManifest(content + CHANNEL_HEADER_SIZE, static_cast<ULONG>(size - CHANNEL_HEADER_SIZE), context,
                         callback, typeMask);
}

// ---- Manifest files -----------------------------------------------------------

void FreeManifestBuffer(PUCHAR buffer)
{
    if (buffer != nullptr) {
        ExFreePoolWithTag(buffer, QV_TAG_MANIFEST);
    }
}

NTSTATUS ReadManifestFile(PCUNICODE_STRING name, ULONG type, PUCHAR *buffer, ULONG *size)
{
    *buffer = nullptr;
    *size = 0;
    std::string relative;
    NTSTATUS status = LfoPathToUtf8(name, &relative);
    if (NT_SUCCESS(status)) {
        status = LfoCheckRelativePath(relative);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't build manifest path");
        return status;
    }
    int fd = -1;
    status = LfoOpenBeneath(relative, O_RDONLY | O_NOFOLLOW, 0, &fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open manifest file for read: %!STATUS!", status);
        return status;
    }
    PUCHAR content = nullptr;
    ULONG64 fileSize = 0;
    ULONG64 read = 0;
    status = QvGetFileSize(fd, &fileSize);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get size of manifest file: %!STATUS!", status);
    } else if (fileSize > MANIFEST_FILE_MAXIMUM) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Manifest file is too large: %I64x", fileSize);
        status = STATUS_MANIFEST_INVALID;
    } else if (fileSize < MANIFEST_FILE_MINIMUM) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Manifest file is too small: %I64x", fileSize);
        status = STATUS_MANIFEST_INVALID;
    } else if ((content = static_cast<PUCHAR>(ExAllocatePoolWithTag(0, fileSize, QV_TAG_MANIFEST))) == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate space for manifest!");
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        // One read may return less than asked: read on until the size.
        status = QvReadFileFully(fd, content, fileSize, &read);
        if (NT_SUCCESS(status) && read != fileSize) {
            status = STATUS_END_OF_FILE;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read manifest file: %!STATUS!", status);
        }
    }
    QvCloseFile(fd);
    // A manifest is read once: delete it whatever the outcome, so a bad one
    // is never read again.
    NTSTATUS deleted = LfoDeleteBeneath(relative);
    if (!NT_SUCCESS(deleted)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't delete manifest after reading: %!STATUS!", deleted);
    }
    if (!NT_SUCCESS(status)) {
        FreeManifestBuffer(content);
        return status;
    }
    const ULONG length = static_cast<ULONG>(read);
    if (type == MANIFEST_TYPE_LEGACY) {
        status = ValidateLegacyManifest(content, length);
    } else if (type == MANIFEST_TYPE_CURRENT) {
        status = ValidateManifest(content, length);
        if (!NT_SUCCESS(status)) {
            status = ValidateLegacyManifest(content, length);
            if (NT_SUCCESS(status)) {
                PUCHAR converted = nullptr;
                ULONG convertedSize = 0;
                status = ConvertLegacyManifest(content, length, &converted, &convertedSize);
                if (NT_SUCCESS(status)) {
                    FreeManifestBuffer(content);
                    *buffer = converted;
                    *size = convertedSize;
                    return STATUS_SUCCESS;
                }
            }
        }
    } else {
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        FreeManifestBuffer(content);
        return status;
    }
    *buffer = content;
    *size = length;
    return STATUS_SUCCESS;
}

NTSTATUS PopulateEventFromManifestRecord(IEventBus *bus, const ManifestRecord &record, ULONG id)
{
    const USHORT port = record.Port();
    const ULONG completion = record.CompletionEvent();
    NTSTATUS status = FastPopulateAndThrowEvent(
        THROW_EVENT_QUEUED, EVENT_LFO_DOWNLOAD_REQUEST, bus, ULONG{FIELD_DOWNLOAD_SERVER}, record.DownloadServer(),
        ULONG{FIELD_DOWNLOAD_PORT}, &port, ULONG{FIELD_DOWNLOAD_PATH}, record.DownloadPath(),
        ULONG{FIELD_CONFIGURATION_NAME}, record.TargetPath(), ULONG{FIELD_COMPLETION_EVENT_ID}, &completion,
        ULONG{FIELD_ENCRYPTED_SHA256}, &record.EncryptedSha256(), ULONG{FIELD_PLAINTEXT_SHA256},
        &record.PlaintextSha256(), ULONG{FIELD_SYMMETRIC_KEY}, &record.SymmetricKey(),
        ULONG{FIELD_INITIALIZATION_VECTOR}, &record.InitializationVector(), ULONG{FIELD_REQUESTOR_ID}, &id, ULONG{0});
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not complete event: %!STATUS!", status);
    }
    return status;
}
