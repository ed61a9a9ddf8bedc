#pragma once
// One mount-table line to a partition item: the mount-point filter, the
// options, the file system's block counts and the UUID of its device.

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <optional>
#include <string>

#include "inventory/interpreter/object.h"

namespace VCI {

struct PartitionProbeSettings {
    std::string MountTablePath = "/etc/mtab";
    std::string UuidDirectory = "/dev/disk/by-uuid/";
    int (*StatFunc)(const char *, struct stat *) = stat;
    int (*StatFsFunc)(const char *, struct statvfs64 *) = statvfs64;
    ULONG ReadMaximum = 1048576;
    ULONG EntryLimit = 2000;
};

// The table's octal escapes of blank, tab, line feed and backslash decoded.
std::string DecodeMountEscapes(const std::string &field);

// 0 with the item filled, 0xC0000001 when the line gives no item (an
// option that is not UTF-8 among them; the pattern is one that
// ValidatePattern accepted). An exact mount point is compared with the
// decoded table text. A failing listing of the UUID folder leaves the UUID
// unset.
NTSTATUS CollectMount(const PartitionProbeSettings &settings, const std::string &line,
                      const std::optional<VciWString> &exact, const std::optional<ByteVector> &pattern,
                      PartitionItem &item);

} // namespace VCI
