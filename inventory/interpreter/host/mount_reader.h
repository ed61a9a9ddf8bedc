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

// 0 with the item filled, 0xC0000001 when the line gives no item (the
// pattern is one that ValidatePattern accepted). An
// option that is not UTF-8 raises std::bad_optional_access; a failing
// listing of the UUID folder raises std::filesystem::filesystem_error.
NTSTATUS CollectMount(const PartitionProbeSettings &settings, const std::string &line,
                      const std::optional<VciWString> &exact, const std::optional<ByteVector> &pattern,
                      PartitionItem &item);

} // namespace VCI
