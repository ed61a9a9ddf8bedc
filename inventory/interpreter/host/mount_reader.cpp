#define QV_TRACE_FACILITY 3
#include "inventory/interpreter/host/mount_reader.h"

#include <errno.h>

#include <filesystem>
#include <sstream>

#include "inventory/interpreter/host/file_text.h"
#include "inventory/interpreter/path_utils.h"
#include "runtime/base/trace.h"

namespace VCI {

std::string DecodeMountEscapes(const std::string &field)
{
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() + 1) {
            const std::string code = field.substr(i + 1, 3);
            char decoded = code == "040" ? ' ' : code == "011" ? '\t' : code == "012" ? '\n' : code == "134" ? '\\' : 0;
            if (decoded != 0) {
                out.push_back(decoded);
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

namespace {

constexpr NTSTATUS kNoItem = STATUS_UNSUCCESSFUL;

std::optional<VciWString> Wide(const std::string &text) { return Utf8ToOptionalWString(text.size(), text.data()); }

std::optional<std::string> FindUuid(const PartitionProbeSettings &settings, const std::string &device)
{
    struct stat deviceStatus {};
    errno = 0;
    if (settings.StatFunc(device.c_str(), &deviceStatus) == -1) {
        QV_TRACE(TRACE_LEVEL_WARNING, "stat() system call failed for file: %s, '%d'", device.c_str(), errno);
        return std::nullopt;
    }
    const std::filesystem::path folder(settings.UuidDirectory);
    if (!std::filesystem::exists(std::filesystem::status(folder))) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Uuid path not found: %s", settings.UuidDirectory.c_str());
        return std::nullopt;
    }
    ULONG counter = 0;
    // A folder that cannot be listed leaves the UUID unknown.
    std::error_code listing;
    for (std::filesystem::directory_iterator it(folder, listing), end; !listing && it != end; it.increment(listing)) {
        const std::filesystem::directory_entry &entry = *it;
        if (++counter > settings.EntryLimit) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Uuid search limit for: %s, '%d'", device.c_str(), counter);
            return std::nullopt;
        }
        const std::string path = entry.path().string();
        struct stat status {};
        errno = 0;
        if (settings.StatFunc(path.c_str(), &status) == -1) {
            QV_TRACE(TRACE_LEVEL_WARNING, "stat call failed for file: %s, '%d'", path.c_str(), errno);
            return std::nullopt;
        }
        if (status.st_ino == deviceStatus.st_ino) {
            return entry.path().filename().string();
        }
    }
    return std::nullopt;
}

} // namespace

NTSTATUS CollectMount(const PartitionProbeSettings &settings, const std::string &rawLine,
                      const std::optional<VciWString> &exact, const std::optional<ByteVector> &pattern,
                      PartitionItem &item)
{
    const std::string line = rawLine.substr(0, rawLine.find('\0'));
    std::istringstream split(line);
    std::string device, mountPoint, fsType, options;
    std::getline(split, device, ' ');
    std::getline(split, mountPoint, ' ');
    std::getline(split, fsType, ' ');
    std::getline(split, options, ' ');

    std::optional<VciWString> point = Wide(mountPoint);
    if (!point) {
        return kNoItem;
    }
    if (exact) {
        // The given mount point is a real path: it is compared with the
        // table's text decoded, while the item keeps the text as written.
        const std::string decoded = DecodeMountEscapes(mountPoint);
        if (Wide(decoded) != *exact) {
            return kNoItem;
        }
    } else if (pattern) {
        bool matched = false;
        if (!NT_SUCCESS(RegexMatch(*point, *pattern, &matched)) || !matched) {
            return kNoItem;
        }
    } else {
        return kNoItem;
    }

    StringList list{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)};
    std::istringstream segments(options);
    std::string segment;
    while (std::getline(segments, segment, ',')) {
        std::optional<VciWString> wide = Wide(segment);
        if (!wide) {
            return kNoItem;
        }
        list.push_back(std::move(*wide));
    }
    if (list.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error %!STATUS! Mount Options not created!", kNoItem);
        return kNoItem;
    }

    // The table escapes blanks and a few others; the file system is asked
    // about the decoded path, while the item keeps the text as written.
    struct statvfs64 stats {};
    if (mountPoint.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error %!STATUS! MountPount not set!'", kNoItem);
        QV_TRACE(TRACE_LEVEL_ERROR, "Error %!STATUS! MountPoint Stats Query failed!", kNoItem);
        return kNoItem;
    }
    const std::string decodedPoint = DecodeMountEscapes(mountPoint);
    errno = 0;
    if (settings.StatFsFunc(decodedPoint.c_str(), &stats) == -1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error %!STATUS! StatFsFunc call for '%s' failed! '%d'", kNoItem,
                 mountPoint.c_str(), errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Error %!STATUS! MountPoint Stats Query failed!", kNoItem);
        return kNoItem;
    }

    std::optional<VciWString> uuid;
    if (device.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error %!STATUS! Device not set!'", kNoItem);
    } else if (std::optional<std::string> found = FindUuid(settings, DecodeMountEscapes(device))) {
        uuid = Wide(*found);
    }

    item.MountPoint = std::move(point);
    item.Device = Wide(device);
    item.FsType = Wide(fsType);
    item.Uuid = std::move(uuid);
    item.MountOptions = std::move(list);
    item.TotalSpace = stats.f_blocks;
    item.SpaceUsed = stats.f_bfree < stats.f_blocks ? stats.f_blocks - stats.f_bfree : 0;
    item.SpaceLeft = stats.f_bfree;
    item.SpaceLeftUnprivilegedUsers = stats.f_bavail;
    item.BlockSize = stats.f_bsize;
    return STATUS_SUCCESS;
}

} // namespace VCI
