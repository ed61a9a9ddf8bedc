#include "inventory/tools/zip-inspect/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace qv::inventory::zip {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kDirectorySignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kDirectoryHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kMaxCommentLength = 0xFFFF;
// A data descriptor follows the data when flag bit 3 is set: at least the
// CRC and the two sizes.
constexpr uint64_t kMinDescriptorSize = 12;

constexpr uint16_t kFlagEncrypted = 1u << 0;
constexpr uint16_t kFlagDescriptor = 1u << 3;
constexpr uint16_t kFlagStrongEncryption = 1u << 6;
constexpr uint16_t kFlagMaskedDirectory = 1u << 13;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint16_t kMethodAes = 99;

uint16_t Read16(std::span<const uint8_t> bytes, uint64_t at)
{
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

uint32_t Read32(std::span<const uint8_t> bytes, uint64_t at)
{
    return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<uint32_t>(bytes[at + 2]) << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

// Control bytes never reach the listing: a line feed would cut a protocol
// line in two.
std::string Printable(std::string_view text)
{
    std::string shown;
    for (unsigned char c : text.substr(0, 256)) {
        if (c < 0x20 || c == 0x7F) {
            static const char kHex[] = "0123456789abcdef";
            shown += "\\x";
            shown += kHex[c >> 4];
            shown += kHex[c & 15];
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

NTSTATUS Refuse(ZipRefusal &why, NTSTATUS status, std::string text)
{
    why.Status = status;
    why.Text = std::move(text);
    return status;
}

NTSTATUS CheckName(std::string_view name, ZipRefusal &why)
{
    if (name.size() > kMaxNameLength) {
        return Refuse(why, STATUS_NAME_TOO_LONG, "entry name longer than 4096 bytes");
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            return Refuse(why, STATUS_OBJECT_NAME_INVALID, "entry name holds a control byte: " + Printable(name));
        }
    }
    bool drive = name.size() >= 2 && name[1] == ':' &&
                 ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
    if (!name.empty() && (name[0] == '/' || name[0] == '\\' || drive)) {
        return Refuse(why, STATUS_OBJECT_PATH_SYNTAX_BAD, "absolute entry name: " + Printable(name));
    }
    // Either separator: archives made elsewhere use the backslash.
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        if (name.substr(start, end - start) == "..") {
            return Refuse(why, STATUS_OBJECT_PATH_SYNTAX_BAD, "entry name climbs with \"..\": " + Printable(name));
        }
        start = end + 1;
    }
    return STATUS_SUCCESS;
}

// The end record: the last signature whose comment reaches exactly to the
// end of the input.
bool FindEnd(std::span<const uint8_t> archive, uint64_t &at)
{
    if (archive.size() < kEndSize) {
        return false;
    }
    uint64_t last = archive.size() - kEndSize;
    uint64_t first = last > kMaxCommentLength ? last - kMaxCommentLength : 0;
    for (uint64_t pos = last + 1; pos-- > first;) {
        if (Read32(archive, pos) == kEndSignature && pos + kEndSize + Read16(archive, pos + 20) == archive.size()) {
            at = pos;
            return true;
        }
    }
    return false;
}

struct Span {
    uint64_t Start;
    uint64_t End;
    size_t Index;
};

} // namespace

NTSTATUS ReadZipDirectory(std::span<const uint8_t> archive, std::vector<ZipEntryInfo> &entries, ZipRefusal &why)
{
    entries.clear();
    uint64_t end = 0;
    if (!FindEnd(archive, end)) {
        return Refuse(why, STATUS_FILE_INVALID, "no end of central directory record: not a zip archive, or truncated");
    }
    uint16_t disk = Read16(archive, end + 4);
    uint16_t directoryDisk = Read16(archive, end + 6);
    uint16_t onDisk = Read16(archive, end + 8);
    uint16_t total = Read16(archive, end + 10);
    uint64_t directorySize = Read32(archive, end + 12);
    uint64_t directoryOffset = Read32(archive, end + 16);
    if (disk != 0 || directoryDisk != 0 || onDisk != total) {
        return Refuse(why, STATUS_NOT_SUPPORTED, "archive spans several disks");
    }
    if (total > kMaxEntries) {
        return Refuse(why, STATUS_STRING_TOO_LONG, "more than 10000 entries (" + std::to_string(total) + ")");
    }
    if (directoryOffset > end || directorySize > end - directoryOffset) {
        return Refuse(why, STATUS_FILE_INVALID, "central directory lies outside the archive");
    }
    uint64_t directoryEnd = directoryOffset + directorySize;
    entries.reserve(total);
    uint64_t at = directoryOffset;
    uint64_t inflatedSum = 0;
    for (uint16_t index = 0; index < total; ++index) {
        if (directoryEnd - at < kDirectoryHeaderSize || Read32(archive, at) != kDirectorySignature) {
            return Refuse(why, STATUS_FILE_INVALID,
                          "central directory truncated or damaged at entry " + std::to_string(index));
        }
        ZipEntryInfo entry;
        entry.Flags = Read16(archive, at + 8);
        entry.Method = Read16(archive, at + 10);
        entry.Crc = Read32(archive, at + 16);
        entry.CompressedSize = Read32(archive, at + 20);
        entry.InflatedSize = Read32(archive, at + 24);
        uint64_t nameLength = Read16(archive, at + 28);
        uint64_t extraLength = Read16(archive, at + 30);
        uint64_t commentLength = Read16(archive, at + 32);
        uint16_t startDisk = Read16(archive, at + 34);
        entry.HeaderOffset = Read32(archive, at + 42);
        uint64_t next = at + kDirectoryHeaderSize + nameLength + extraLength + commentLength;
        if (next > directoryEnd) {
            return Refuse(why, STATUS_FILE_INVALID,
                          "central directory truncated or damaged at entry " + std::to_string(index));
        }
        entry.Name =
            std::string_view(reinterpret_cast<const char *>(archive.data() + at + kDirectoryHeaderSize), nameLength);
        if (NTSTATUS status = CheckName(entry.Name, why); !NT_SUCCESS(status)) {
            return status;
        }
        if ((entry.Flags & (kFlagEncrypted | kFlagStrongEncryption | kFlagMaskedDirectory)) != 0 ||
            entry.Method == kMethodAes) {
            return Refuse(why, STATUS_NOT_SUPPORTED, "encrypted entry: " + Printable(entry.Name));
        }
        if (startDisk != 0) {
            return Refuse(why, STATUS_NOT_SUPPORTED, "archive spans several disks");
        }
        if (entry.InflatedSize > kMaxEntryInflated) {
            return Refuse(why, STATUS_FILE_TOO_LARGE, "entry inflates above 64 MiB: " + Printable(entry.Name));
        }
        inflatedSum += entry.InflatedSize;
        if (inflatedSum > kMaxArchiveInflated) {
            return Refuse(why, STATUS_FILE_TOO_LARGE, "entries inflate above 256 MiB in all");
        }
        if (entry.InflatedSize > kMaxRatio * entry.CompressedSize) {
            return Refuse(why, STATUS_FILE_TOO_LARGE,
                          "entry inflates more than 100 times its size: " + Printable(entry.Name));
        }
        if (entry.Method == kMethodStored && entry.CompressedSize != entry.InflatedSize) {
            return Refuse(why, STATUS_FILE_INVALID, "stored entry with two sizes: " + Printable(entry.Name));
        }
        // The local header: inside the data area, the same name and flags.
        uint64_t local = entry.HeaderOffset;
        if (local > directoryOffset || directoryOffset - local < kLocalHeaderSize ||
            Read32(archive, local) != kLocalSignature) {
            return Refuse(why, STATUS_FILE_INVALID, "local header outside the archive: " + Printable(entry.Name));
        }
        uint64_t localNameLength = Read16(archive, local + 26);
        uint64_t localExtraLength = Read16(archive, local + 28);
        entry.DataOffset = local + kLocalHeaderSize + localNameLength + localExtraLength;
        if (entry.DataOffset > directoryOffset || entry.CompressedSize > directoryOffset - entry.DataOffset) {
            return Refuse(why, STATUS_FILE_INVALID, "entry data outside the archive: " + Printable(entry.Name));
        }
        uint16_t localFlags = Read16(archive, local + 6);
        if (localNameLength != nameLength ||
            memcmp(archive.data() + local + kLocalHeaderSize, entry.Name.data(), nameLength) != 0 ||
            (localFlags & (kFlagEncrypted | kFlagStrongEncryption)) != 0 ||
            Read16(archive, local + 8) != entry.Method) {
            return Refuse(why, STATUS_FILE_INVALID,
                          "local header differs from the directory: " + Printable(entry.Name));
        }
        entries.push_back(entry);
        at = next;
    }

    // Headers and data of different entries never share a byte: an archive
    // that points many entries at one stream is a bomb.
    std::vector<Span> spans;
    spans.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const ZipEntryInfo &entry = entries[i];
        uint64_t spanEnd = entry.DataOffset + entry.CompressedSize;
        if ((entry.Flags & kFlagDescriptor) != 0) {
            spanEnd += kMinDescriptorSize;
        }
        if (spanEnd > directoryOffset) {
            return Refuse(why, STATUS_FILE_INVALID, "entry data outside the archive: " + Printable(entry.Name));
        }
        spans.push_back(Span{entry.HeaderOffset, spanEnd, i});
    }
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.Start < b.Start; });
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].Start < spans[i - 1].End) {
            return Refuse(why, STATUS_CONFLICTING_ADDRESSES,
                          "overlapping entries: " + Printable(entries[spans[i - 1].Index].Name) + " and " +
                              Printable(entries[spans[i].Index].Name));
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReadZipEntryData(std::span<const uint8_t> archive, const ZipEntryInfo &entry, std::string &content,
                          ZipRefusal &why)
{
    content.clear();
    if (entry.DataOffset > archive.size() || entry.CompressedSize > archive.size() - entry.DataOffset) {
        return Refuse(why, STATUS_FILE_INVALID, "entry data outside the archive: " + Printable(entry.Name));
    }
    const uint8_t *data = archive.data() + entry.DataOffset;
    if (entry.Method == kMethodStored) {
        content.assign(reinterpret_cast<const char *>(data), entry.CompressedSize);
    } else if (entry.Method == kMethodDeflated) {
        // One byte of room beyond the stated size shows a stream that lies
        // about it.
        content.resize(entry.InflatedSize + 1);
        z_stream stream{};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
            return Refuse(why, STATUS_NO_MEMORY, "inflate could not start");
        }
        stream.next_in = const_cast<Bytef *>(data);
        stream.next_out = reinterpret_cast<Bytef *>(content.data());
        // Sizes are below 4 GiB: they are 32-bit fields within the limits.
        stream.avail_in = static_cast<uInt>(entry.CompressedSize);
        stream.avail_out = static_cast<uInt>(content.size());
        int result = inflate(&stream, Z_FINISH);
        uint64_t produced = stream.total_out;
        inflateEnd(&stream);
        if (result != Z_STREAM_END || produced != entry.InflatedSize) {
            content.clear();
            return Refuse(why, STATUS_DATA_ERROR,
                          "entry data does not inflate to its stated size: " + Printable(entry.Name));
        }
        content.resize(produced);
    } else {
        return Refuse(why, STATUS_UNSUPPORTED_COMPRESSION,
                      "compression method " + std::to_string(entry.Method) +
                          " not supported: " + Printable(entry.Name));
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32_z(crc, reinterpret_cast<const Bytef *>(content.data()), content.size());
    if (crc != entry.Crc) {
        content.clear();
        return Refuse(why, STATUS_CRC_ERROR, "entry CRC-32 mismatch: " + Printable(entry.Name));
    }
    return STATUS_SUCCESS;
}

} // namespace qv::inventory::zip
