#pragma once
// The checked reader of a zip archive held in memory: the end record, the
// central directory and each entry's local header, with the limits that keep
// a hostile archive small (entry count, inflated sizes, ratio, names that
// would climb out of a folder, overlapping or out-of-file headers,
// encryption). Every field is read by offset within the archive's bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/ntstatus.h"

namespace qv::inventory::zip {

inline constexpr uint64_t kMaxEntries = 10000;
inline constexpr uint64_t kMaxEntryInflated = 64ull << 20;
inline constexpr uint64_t kMaxArchiveInflated = 256ull << 20;
inline constexpr uint64_t kMaxRatio = 100;
// An entry name is one protocol line.
inline constexpr size_t kMaxNameLength = 4096;
// The most that is read from standard input: the inflated limit and room for
// headers, so no archive within the limits is cut off.
inline constexpr uint64_t kMaxArchiveBytes = kMaxArchiveInflated + (64ull << 20);

struct ZipEntryInfo {
    std::string_view Name; // into the archive's bytes
    uint16_t Flags = 0;
    uint16_t Method = 0;
    uint32_t Crc = 0;
    uint64_t CompressedSize = 0;
    uint64_t InflatedSize = 0;
    uint64_t HeaderOffset = 0;
    uint64_t DataOffset = 0;
};

// Why an archive was refused: the status and one line of text.
struct ZipRefusal {
    NTSTATUS Status = STATUS_SUCCESS;
    std::string Text;
};

// The directory's entries in directory order, or the first refusal.
NTSTATUS ReadZipDirectory(std::span<const uint8_t> archive, std::vector<ZipEntryInfo> &entries, ZipRefusal &why);

// One entry's inflated bytes (stored or deflated), checked against its size
// and CRC-32; content is replaced.
NTSTATUS ReadZipEntryData(std::span<const uint8_t> archive, const ZipEntryInfo &entry, std::string &content,
                          ZipRefusal &why);

} // namespace qv::inventory::zip
