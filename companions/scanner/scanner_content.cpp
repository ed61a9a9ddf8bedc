// Scanner content: the channel file, the script metadata and its hash, the
// signature block, the script list and the archive on disk.

#include "companions/scanner/scanner_content.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <set>

#include "files/hash_context.h"
#include "runtime/base/pool.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/formats/fixup.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

template <typename T>
T ReadLe(const UCHAR *bytes)
{
    T value;
    memcpy(&value, bytes, sizeof(value));
    return value;
}

// The slot offsets on the chain that starts at first, walked before the
// fix-up turns them into pointers.
std::set<ULONG> ChainSlots(const UCHAR *buffer, SIZE_T size, ULONG first)
{
    std::set<ULONG> slots;
    ULONG64 at = first;
    while (at + sizeof(FIXUP_SLOT) <= size && slots.insert(static_cast<ULONG>(at)).second) {
        const ULONG next = ReadLe<ULONG>(buffer + at + 4);
        if (next == 0) {
            break;
        }
        at += next;
    }
    return slots;
}

// The range a slot names after the fix-up: absent, inside the buffer, or a
// range error.
enum class SlotRange { Absent, Inside, Outside };

SlotRange ResolveSlot(const std::vector<UCHAR> &buffer, const std::set<ULONG> &chain, const UCHAR *raw, ULONG slot,
                      ULONG size, SIZE_T *offset)
{
    const ULONG64 value = ReadLe<ULONG64>(buffer.data() + slot);
    if (chain.count(slot) == 0) {
        // Never fixed up: only an all-zero slot means absent.
        return ReadLe<ULONG64>(raw + slot) == 0 ? SlotRange::Absent : SlotRange::Outside;
    }
    if (value == 0) {
        return SlotRange::Absent;
    }
    const ULONG64 base = reinterpret_cast<ULONG_PTR>(buffer.data());
    if (value < base || value - base > buffer.size() || buffer.size() - (value - base) < size) {
        return SlotRange::Outside;
    }
    *offset = static_cast<SIZE_T>(value - base);
    return SlotRange::Inside;
}

// Copies from the bytes as received: a range may overlap fixed-up slots.
NTSTATUS CopyRange(const UCHAR *raw, SlotRange range, SIZE_T offset, ULONG size, std::vector<UCHAR> *out,
                   const char *rangeMessage)
{
    out->clear();
    if (range == SlotRange::Absent) {
        return STATUS_SUCCESS;
    }
    if (range == SlotRange::Outside) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s", rangeMessage);
        return STATUS_INVALID_LOCAL_PORT;
    }
    try {
        out->assign(raw + offset, raw + offset + size);
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Vector Resize failed: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS PrepareHashFromBuffer(const UCHAR *buffer, SIZE_T length, UCHAR digest[SCANNER_HASH_SIZE])
{
    HashContext context{};
    NTSTATUS status = InitHashContext(&context, HASH_ALGORITHM_SHA256);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PlainHash initialize failed: %!STATUS!", status);
        return status;
    }
    const SIZED_BUFFER input{static_cast<ULONG>(length), const_cast<PUCHAR>(buffer)};
    PSIZED_BUFFER result = nullptr;
    status = UpdateAndFinalizeHashContext(&context, &input, &result);
    if (NT_SUCCESS(status) && (result == nullptr || result->Size != SCANNER_HASH_SIZE)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PlainHash calculate failed: %!STATUS!", status);
    } else {
        memcpy(digest, result->Data, SCANNER_HASH_SIZE);
    }
    if (result != nullptr) {
        ExFreePoolWithTag(result, QV_TAG_INLINE_SIZED);
    }
    ResetHashContext(&context);
    return status;
}

NTSTATUS ParseMultiString(const UCHAR *bytes, SIZE_T length, std::vector<std::u16string> *list)
{
    list->clear();
    if (bytes == nullptr) {
        return STATUS_INVALID_PARAMETER_1;
    }
    if (length == 0) {
        return STATUS_INVALID_PARAMETER_2;
    }
    if (bytes[length - 1] != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid NULL termination");
        return STATUS_INVALID_LOCAL_PORT;
    }
    SIZE_T start = 0;
    for (SIZE_T i = 0; i + 1 < length; ++i) {
        if (bytes[i] != 0) {
            continue;
        }
        UNICODE_STRING piece{};
        const NTSTATUS status =
            Utf8ToUnicodeStringBuffer(&piece, reinterpret_cast<PCSTR>(bytes + start), static_cast<ULONG>(i - start));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ConvertUTF8ToUnicodeString failed: %!STATUS!", status);
            list->clear();
            return status;
        }
        try {
            list->emplace_back(reinterpret_cast<const char16_t *>(piece.Buffer), piece.Length / sizeof(WCHAR));
        } catch (const std::bad_alloc &) {
            RtlFreeUnicodeString(&piece);
            QV_TRACE(TRACE_LEVEL_ERROR, "Vector EmplaceBack failed: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
            list->clear();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlFreeUnicodeString(&piece);
        start = i + 1;
    }
    if (start + 1 < length) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unprocessed trailing block detected");
        list->clear();
        return STATUS_DATA_ERROR;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ScriptMetadata::Parse(const UCHAR *buffer, SIZE_T length)
{
    m_Valid = false;
    m_ContentScriptsList.clear();
    m_NMapScriptAllowList.clear();
    if (length < SCANNER_METADATA_MIN_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Script Metadata Parse failure, input buffer too small %lld",
                 static_cast<long long>(length));
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::vector<UCHAR> copy;
    try {
        copy.assign(buffer, buffer + length);
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to resize buffer: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The hash covers the bytes as received, slots included.
    NTSTATUS status = PrepareHashFromBuffer(copy.data(), copy.size(), m_MetadataHash);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PrepareHashFromBuffer failed: %!STATUS!", status);
        return status;
    }
    const std::set<ULONG> chain = ChainSlots(buffer, length, SCANNER_METADATA_SCRIPTS_SLOT);
    status = ValidateFixupObject(copy.data(), copy.size(), SCANNER_METADATA_SCRIPTS_SLOT);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FixUpSerializedBuffer failed: %!STATUS!", status);
        return status;
    }
    const USHORT version = ReadLe<USHORT>(buffer);
    if (version == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Format Version not supported: %d", static_cast<int>(version));
        return STATUS_INVALID_LOCAL_PORT;
    }
    memcpy(m_Value, buffer + SCANNER_METADATA_VALUE, sizeof(m_Value));
    const struct {
        ULONG sizeAt;
        ULONG slot;
        const char *nullMessage;
        const char *rangeMessage;
        const char *parseMessage;
        std::vector<std::u16string> *list;
    } lists[] = {
        {SCANNER_METADATA_SCRIPTS_SIZE, SCANNER_METADATA_SCRIPTS_SLOT, "ContentArchiveScriptListSZ ptr is null",
         "Range error detected in ContentArchiveScriptListSZ offsets",
         "ContentArchiveScriptList MultiSZ deserialization failed: %!STATUS!", &m_ContentScriptsList},
        {SCANNER_METADATA_ALLOW_SIZE, SCANNER_METADATA_ALLOW_SLOT, "NMapDefaultScriptAllowListSZ ptr is null",
         "Range error detected in NMapDefaultScriptAllowListSZ offsets",
         "NMapDefaultScriptAllowList MultiSZ deserialization failed: %!STATUS!", &m_NMapScriptAllowList},
    };
    for (const auto &list : lists) {
        const ULONG size = ReadLe<ULONG>(buffer + list.sizeAt);
        SIZE_T offset = 0;
        const SlotRange range = ResolveSlot(copy, chain, buffer, list.slot, size, &offset);
        if (range != SlotRange::Inside) {
            QV_TRACE(TRACE_LEVEL_ERROR, "%s", range == SlotRange::Absent ? list.nullMessage : list.rangeMessage);
            m_ContentScriptsList.clear();
            m_NMapScriptAllowList.clear();
            return STATUS_INVALID_LOCAL_PORT;
        }
        status = ParseMultiString(buffer + offset, size, list.list);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, list.parseMessage, status);
            m_ContentScriptsList.clear();
            m_NMapScriptAllowList.clear();
            return status;
        }
    }
    m_Valid = true;
    return STATUS_SUCCESS;
}

XvbChannelFile *XvbChannelFile::Create() { return new (std::nothrow) XvbChannelFile(); }

void XvbChannelFile::Release()
{
    if (m_References.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

NTSTATUS XvbChannelFile::Parse(const void *data, SIZE_T length)
{
    m_Valid = false;
    if (data == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Buffer is null");
        return STATUS_INVALID_PARAMETER_1;
    }
    if (length < SCANNER_CHANNEL_MIN_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BufferSize is invalid: 0x%I64x", static_cast<ULONG64>(length));
        return STATUS_BUFFER_TOO_SMALL;
    }
    const auto *raw = static_cast<const UCHAR *>(data);
    std::vector<UCHAR> buffer;
    try {
        buffer.assign(raw, raw + length);
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Vector resize failed: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const std::set<ULONG> chain = ChainSlots(raw, length, SCANNER_FILE_ARCHIVE_SLOT);
    NTSTATUS status = ValidateFixupObject(buffer.data(), buffer.size(), SCANNER_FILE_ARCHIVE_SLOT);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FixUpSerializedBuffer failed: %!STATUS!", status);
        return status;
    }
    const USHORT version = ReadLe<USHORT>(raw + SCANNER_FILE_VERSION);
    if (version == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Format Version not supported: %d", static_cast<int>(version));
        return STATUS_INVALID_LOCAL_PORT;
    }
    // Nothing is kept unless the whole file passes.
    std::vector<UCHAR> archive;
    std::vector<UCHAR> signature;
    std::vector<UCHAR> metadata;
    const struct {
        ULONG sizeAt;
        ULONG slot;
        const char *rangeMessage;
        std::vector<UCHAR> *out;
    } members[] = {
        {SCANNER_FILE_ARCHIVE_SIZE, SCANNER_FILE_ARCHIVE_SLOT, "Range error detected in ContentArchive offsets",
         &archive},
        {SCANNER_FILE_SIGNATURE_SIZE, SCANNER_FILE_SIGNATURE_SLOT, "Range error detected in MetadataSignature offsets",
         &signature},
        {SCANNER_FILE_METADATA_SIZE, SCANNER_FILE_METADATA_SLOT, "Range error detected in ScriptMetadata offsets",
         &metadata},
    };
    bool metadataPresent = false;
    for (const auto &member : members) {
        const ULONG size = ReadLe<ULONG>(raw + member.sizeAt);
        SIZE_T offset = 0;
        const SlotRange range = ResolveSlot(buffer, chain, raw, member.slot, size, &offset);
        status = CopyRange(raw, range, offset, size, member.out, member.rangeMessage);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (member.out == &metadata) {
            metadataPresent = range == SlotRange::Inside;
        }
    }
    ScriptMetadata parsed;
    if (metadataPresent) {
        status = parsed.Parse(metadata.data(), metadata.size());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ScriptMetadata parse failed: %!STATUS!", status);
            return status;
        }
    }
    m_ContentVersion = ReadLe<ULONG64>(raw + SCANNER_FILE_CONTENT_VERSION);
    m_ContentArchive = std::move(archive);
    m_MetadataSignature = std::move(signature);
    m_RawMetadata = std::move(metadata);
    m_Metadata = std::move(parsed);
    m_Valid = true;
    return STATUS_SUCCESS;
}

NTSTATUS XvbChannelFile::CopyFrom(const XvbChannelFile &other)
{
    try {
        m_Valid = other.m_Valid;
        m_ContentVersion = other.m_ContentVersion;
        m_ContentArchive = other.m_ContentArchive;
        m_MetadataSignature = other.m_MetadataSignature;
        m_RawMetadata = other.m_RawMetadata;
        m_Metadata = other.m_Metadata;
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DuplicateUnicodeString failed: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        m_Valid = false;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SignatureBlock::GetValidationData(const char **signature, USHORT *signatureLength, const char **certificate,
                                           USHORT *certificateLength, const char **rootCaIndex)
{
    NTSTATUS status = STATUS_SUCCESS;
    const SIZE_T size = m_Block.size();
    ULONG certificateSize = 0;
    ULONG signatureSize = 0;
    if (size < SCANNER_SIGNATURE_MIN_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Sigblock too small: Size=%lld", static_cast<long long>(size));
        status = STATUS_BUFFER_TOO_SMALL;
    } else if (ReadLe<ULONG>(m_Block.data() + 2) != SCANNER_SIGNATURE_MAGIC) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid sig magic");
        status = STATUS_INVALID_LOCAL_PORT;
    } else {
        certificateSize = ReadLe<ULONG>(m_Block.data() + 10);
        signatureSize = ReadLe<ULONG>(m_Block.data() + 14);
        if (certificateSize == 0 || signatureSize == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected sig sizes");
            status = STATUS_INVALID_LOCAL_PORT;
        } else if (size - 18 < certificateSize) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Range error detected in sigblock offsets for leaf cert");
            status = STATUS_INVALID_LOCAL_PORT;
        } else if (size - 18 - certificateSize < signatureSize) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Range error detected in sigblock offsets for signature");
            status = STATUS_INVALID_LOCAL_PORT;
        } else if (certificateSize > 0xFFFF || signatureSize > 0xFFFF) {
            // A 16-bit length would cut the bytes short; the scanner would
            // be handed a different signature than the block holds.
            QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected sig sizes");
            status = STATUS_INVALID_LOCAL_PORT;
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to validate sig block %!STATUS!", status);
        return status;
    }
    ULONG count = 0;
    status = QvSnprintf(&count, m_RootCaIndex, sizeof(m_RootCaIndex), "%u", ReadLe<ULONG>(m_Block.data() + 6));
    if (status != STATUS_SUCCESS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert root version to string %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    *certificate = reinterpret_cast<const char *>(m_Block.data() + 18);
    *certificateLength = static_cast<USHORT>(certificateSize);
    *signature = reinterpret_cast<const char *>(m_Block.data() + 18 + certificateSize);
    *signatureLength = static_cast<USHORT>(signatureSize);
    *rootCaIndex = m_RootCaIndex;
    return STATUS_SUCCESS;
}

namespace {

// A name the scanner resolves below its scripts folder, and a text the
// command line carries unchanged.
bool IsPlainScriptName(const std::string &name)
{
    if (name.empty() || name[0] == '/') {
        return false;
    }
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return false;
        }
    }
    size_t start = 0;
    while (start <= name.size()) {
        const size_t end = name.find('/', start);
        const std::string piece = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (piece == "..") {
            return false;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return true;
}

} // namespace

NTSTATUS BuildScriptList(const XvbChannelFile *content, std::vector<std::string> *list)
{
    list->clear();
    if (content == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!content->m_Metadata.m_Valid) {
        return STATUS_INSTANCE_NOT_AVAILABLE;
    }
    for (const auto *names : {&content->m_Metadata.m_ContentScriptsList, &content->m_Metadata.m_NMapScriptAllowList}) {
        for (const std::u16string &name : *names) {
            UNICODE_STRING wide{static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                                static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                                reinterpret_cast<PWSTR>(const_cast<char16_t *>(name.data()))};
            PSTR text = nullptr;
            ULONG length = 0;
            NTSTATUS status = name.size() > 0x7FFF ? STATUS_NAME_TOO_LONG
                                                   : UnicodeStringToUTF8String(&text, &length, &wide);
            std::string utf8;
            if (NT_SUCCESS(status) && text != nullptr) {
                utf8.assign(text, length);
            }
            if (text != nullptr) {
                ExFreePoolWithTag(text, 424);
            }
            if (NT_SUCCESS(status) && !IsPlainScriptName(utf8)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Script name refused: %s", utf8.c_str());
                status = STATUS_OBJECT_NAME_INVALID;
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to concatenate directory path and scripts: %!STATUS!", status);
                list->clear();
                return status;
            }
            list->push_back("scripts/" + utf8);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS WriteContentArchive(const char *path, const UCHAR *bytes, SIZE_T length)
{
    if (path == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid file path for zip content");
        return STATUS_INVALID_PARAMETER;
    }
    // The folder is the scanner's to write: a link it left there is not
    // followed.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        const NTSTATUS status = QvErrnoToStatus(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open file: %!STATUS!, path=%s", status, path);
        return status;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (length == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Encountered empty content file: path=%s", path);
    } else {
        SIZE_T written = 0;
        while (written < length) {
            const ssize_t count = write(fd, bytes + written, length - written);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0) {
                status = QvErrnoToStatus(errno);
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write data to output file: %!STATUS!", status);
                break;
            }
            if (count == 0) {
                break;
            }
            written += static_cast<SIZE_T>(count);
        }
        if (NT_SUCCESS(status) && written != length) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write all bytes %zd of %zu, path=%s", static_cast<ssize_t>(written),
                     static_cast<size_t>(length), path);
            status = STATUS_UNSUCCESSFUL;
        }
    }
    close(fd);
    return status;
}
