#pragma once
// Utils::DiskInfoHelper: the fixed PCI disks below sysfs "block" and the
// storage of the mounts that live on them. Every absolute path is taken
// below a root ("" for the host).

#include <cstdio>

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

namespace Utils::DiskInfoHelper {

inline constexpr ULONG MAJOR_MINOR_SIZE = 25;
inline constexpr ULONG MOUNT_PATH_SIZE = 4096;
inline constexpr ULONG STORAGE_USAGE_BYTES = 61440;

// The next mountinfo line's major:minor (field 2) and mount point (field 4,
// octal escapes undone). 0xC0000011 at the end of the file, 0xC0000023 for a
// field too long (the line is consumed, both outputs empty), 0xC000090B for a
// line of fewer than five fields or a bad escape, 0xC00000E5 on a read error.
NTSTATUS GetNextMajorMinorAndMountPath(FILE *file, char *majorMinor, char *mountPath);
// Undoes "\ooo" escapes in place (first digit 0-3); any other backslash is
// refused with 0xC000090B.
NTSTATUS UnescapeOctal(char *path);
// ',' to "%2c", '|' to "%7c", '%' to "%25"; 0xC0000023 when it does not fit.
NTSTATUS EscapeMountPath(const char *path, char *escaped, size_t size);
// Whether every leaf below the block device is a non-removable PCI disk; a
// device sysfs does not know (tmpfs, network) is false.
NTSTATUS IsNonRemovablePCIBlockDevice(const char *root, const char *majorMinor, BOOLEAN *qualifies);

// The disks' count, the total in whole GiB (rounded up) and the individual
// disk text "1,<name>|<GiB>,..." in a new buffer (pool tag QV_TAG_SYSTEM_INFO,
// terminated).
NTSTATUS CollectDisks(const char *root, ULONG *totalGiB, ULONG *diskCount, char **individual);
// The storage usage text of the mounts on such disks; a new terminated buffer.
NTSTATUS CollectStorageUsage(const char *root, UNICODE_STRING *usage);

} // namespace Utils::DiskInfoHelper
