// A process folder whose stat, status, maps, cmdline and loginuid files
// hold parts of the input, read through every process reader.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "inventory/interpreter/host/process_reader.h"
#include "runtime/testing/fuzz_support.h"

namespace {

int Folder()
{
    static const int fd = [] {
        char pattern[] = "/tmp/qv-proc-fuzz.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            abort();
        }
        static std::string made = pattern;
        atexit([] { std::filesystem::remove_all(made); });
        return open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }();
    return fd;
}

void Put(const char *name, const std::string &bytes)
{
    int fd = openat(Folder(), name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!write(fd, bytes.data(), bytes.size());
        close(fd);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    // Parts split at 0xFF bytes: stat, status, maps, cmdline, loginuid.
    std::string input(reinterpret_cast<const char *>(data), size);
    const char *names[] = {"stat", "status", "maps", "cmdline", "loginuid"};
    size_t at = 0;
    for (const char *name : names) {
        size_t end = input.find('\xFF', at);
        std::string part = input.substr(at, end == std::string::npos ? std::string::npos : end - at);
        Put(name, part);
        at = end == std::string::npos ? input.size() : end + 1;
    }
    VCI::RawStatInfo stat = VCI::ParseRawStatInfo(input);
    QV_FUZZ_CHECK(stat.ParentPid.has_value() == stat.Policy.has_value());
    VCI::TimeBase base{1700000000, 100};
    VCI::ProcessItem item = VCI::ReadProcessItem(Folder(), 1, base);
    VCI::RawStatInfo fromFile = VCI::ExtractRawStatInfo(Folder());
    QV_FUZZ_CHECK(item.ParentPid == fromFile.ParentPid);
    QV_FUZZ_CHECK(!item.SchedulingClass || fromFile.Policy.value_or(99) <= 6);
    return 0;
}
