// sarnel-zip-inspect --entry-regex PATTERN [--capture-regex PATTERN]
// Reads one zip archive on standard input and lists, in the inventory
// probe's line protocol, the entries whose names match the entry pattern
// and, with a capture pattern, what it captured from each of their lines.
// It opens nothing and writes no file: a refusal is one line on standard
// error with its status, exit code 1; a usage error exits 2.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "inventory/tools/zip-inspect/zip_listing.h"

namespace {

using namespace qv::inventory::zip;

constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

int Fail(NTSTATUS status, const std::string &text)
{
    fprintf(stderr, "sarnel-zip-inspect: refused (0x%08X): %s\n", static_cast<unsigned>(status), text.c_str());
    return kExitRefused;
}

int Usage(const char *text)
{
    fprintf(stderr,
            "sarnel-zip-inspect: %s\nusage: sarnel-zip-inspect --entry-regex PATTERN [--capture-regex PATTERN]"
            " < archive.zip\n",
            text);
    return kExitUsage;
}

// Standard input whole, at most kMaxArchiveBytes: a regular file is read in
// one go to its size, anything else until its end.
NTSTATUS ReadInput(std::vector<uint8_t> &bytes, std::string &why)
{
    struct stat info {};
    size_t expected = 1 << 20;
    if (fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode)) {
        if (static_cast<uint64_t>(info.st_size) > kMaxArchiveBytes) {
            why = "archive larger than " + std::to_string(kMaxArchiveBytes >> 20) + " MiB";
            return STATUS_FILE_TOO_LARGE;
        }
        expected = static_cast<size_t>(info.st_size) + 1;
    }
    bytes.resize(expected);
    size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (bytes.size() > kMaxArchiveBytes) {
                why = "archive larger than " + std::to_string(kMaxArchiveBytes >> 20) + " MiB";
                return STATUS_FILE_TOO_LARGE;
            }
            bytes.resize(std::min<size_t>(bytes.size() * 2, kMaxArchiveBytes + 1));
        }
        ssize_t got = read(STDIN_FILENO, bytes.data() + used, bytes.size() - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            why = std::string("standard input: ") + strerror(errno);
            return STATUS_UNEXPECTED_IO_ERROR;
        }
        if (got == 0) {
            break;
        }
        used += static_cast<size_t>(got);
    }
    if (used > kMaxArchiveBytes) {
        why = "archive larger than " + std::to_string(kMaxArchiveBytes >> 20) + " MiB";
        return STATUS_FILE_TOO_LARGE;
    }
    bytes.resize(used);
    return STATUS_SUCCESS;
}

bool WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    ZipInspectOptions options;
    bool haveEntryPattern = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc || (arg != "--entry-regex" && arg != "--capture-regex")) {
            return Usage(("unexpected argument: " + arg).c_str());
        }
        std::string value = argv[++i];
        if (arg == "--entry-regex") {
            if (haveEntryPattern) {
                return Usage("--entry-regex given twice");
            }
            options.EntryPattern = value;
            haveEntryPattern = true;
        } else {
            if (options.CapturePattern) {
                return Usage("--capture-regex given twice");
            }
            options.CapturePattern = value;
        }
    }
    if (!haveEntryPattern) {
        return Usage("--entry-regex is required");
    }

    std::vector<uint8_t> archive;
    std::string why;
    if (NTSTATUS status = ReadInput(archive, why); !NT_SUCCESS(status)) {
        return Fail(status, why);
    }
    std::string listing;
    ZipRefusal refusal;
    if (NTSTATUS status = InspectZipArchive(archive, options, listing, refusal); !NT_SUCCESS(status)) {
        return Fail(status, refusal.Text);
    }
    if (!WriteAll(STDOUT_FILENO, listing)) {
        return Fail(STATUS_UNEXPECTED_IO_ERROR, std::string("standard output: ") + strerror(errno));
    }
    return 0;
}
