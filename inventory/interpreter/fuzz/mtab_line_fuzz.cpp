// One mount-table line through the partition reader: the filter takes the
// line's own mount point so every line reaches the options, the statistics
// (a stand-in answer) and the UUID search over a small folder of links.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "inventory/interpreter/host/mount_reader.h"
#include "inventory/interpreter/path_utils.h"
#include "runtime/testing/fuzz_support.h"

namespace {

int FakeStatFs(const char *path, struct statvfs64 *stats)
{
    if (path[0] == 0 || strchr(path, '!') != nullptr) {
        return -1;
    }
    memset(stats, 0, sizeof(*stats));
    stats->f_blocks = 100;
    stats->f_bfree = strlen(path);
    stats->f_bavail = 7;
    stats->f_bsize = 4096;
    return 0;
}

const std::string &UuidFolder()
{
    static const std::string folder = [] {
        char pattern[] = "/tmp/qv-mtab-fuzz.XXXXXX";
        std::string made = mkdtemp(pattern) != nullptr ? pattern : "/nonexistent";
        static std::string removed = made;
        atexit([] { std::filesystem::remove_all(removed); });
        (void)!symlink("/dev/null", (made + "/0000-NULL").c_str());
        (void)!symlink("/dev/zero", (made + "/1111-ZERO").c_str());
        (void)!symlink("missing", (made + "/2222-GONE").c_str());
        return made + "/";
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    std::string line(reinterpret_cast<const char *>(data), size);
    VCI::PartitionProbeSettings settings;
    settings.UuidDirectory = UuidFolder();
    settings.StatFsFunc = FakeStatFs;
    settings.EntryLimit = 2;
    size_t first = line.find(' ');
    size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    std::string point = first == std::string::npos ? std::string() : line.substr(first + 1, second - first - 1);
    std::optional<VCI::VciWString> exact = VCI::Utf8ToWide(point.data(), point.size());
    VCI::PartitionItem item;
    try {
        NTSTATUS status = VCI::CollectMount(settings, line, exact, std::nullopt, item);
        if (NT_SUCCESS(status)) {
            QV_FUZZ_CHECK(item.MountPoint && item.MountOptions && !item.MountOptions->empty());
            QV_FUZZ_CHECK(*item.SpaceUsed <= *item.TotalSpace);
        } else {
            QV_FUZZ_CHECK(!item.MountPoint && !item.TotalSpace);
        }
    } catch (const std::bad_optional_access &) {
        // an option that is not UTF-8
    }
    std::string decoded = VCI::DecodeMountEscapes(line);
    QV_FUZZ_CHECK(decoded.size() <= line.size());
    return 0;
}
