#pragma once
// Shared pieces of the fuzz programs: quiet tracing, a scratch folder per
// process, small file helpers, and a check that aborts (so libFuzzer records
// the input) when a property of the code under test does not hold.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/base/trace.h"

// A property of the code under test that must hold for every input.
#define QV_FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                        \
        if (!(condition)) {                                                                                     \
            fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition);                  \
            abort();                                                                                            \
        }                                                                                                       \
    } while (0)

namespace qv::fuzzing {

// Every trace line is formatted, so the formatting of what the parsers log
// is exercised too, but no log is open and syslog goes nowhere.
inline void QuietTrace()
{
    CloseTraceLog();
    QvSetSyslogSink([](int, const char *) {});
    QvSetTraceLevel(static_cast<LONG>(TRACE_LEVEL_VERBOSE));
}

// A folder of this process, removed at exit. Memory-backed when possible:
// some harnesses rewrite (and sync) files on every input.
inline const std::filesystem::path &ScratchDirectory()
{
    static const std::filesystem::path path = [] {
        std::error_code ec;
        std::filesystem::path base = "/dev/shm";
        if (access(base.c_str(), W_OK) != 0) {
            base = std::filesystem::temp_directory_path(ec);
        }
        std::string pattern = (base / "qvfuzz.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            abort();
        }
        static std::string removeAtExit = pattern;
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removeAtExit, ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return path;
}

// Replaces the file with exactly these bytes (parent folders created).
inline void WriteWholeFile(const std::filesystem::path &path, const void *data, size_t size)
{
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        abort();
    }
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n <= 0) {
            abort();
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

inline void WriteWholeFile(const std::filesystem::path &path, std::string_view text)
{
    WriteWholeFile(path, text.data(), text.size());
}

// Splits an input at each occurrence of Separator (pieces may be empty).
template <typename F>
void ForEachPiece(std::string_view input, std::string_view separator, F &&onPiece)
{
    size_t start = 0;
    for (;;) {
        size_t end = input.find(separator, start);
        if (end == std::string_view::npos) {
            onPiece(input.substr(start));
            return;
        }
        onPiece(input.substr(start, end - start));
        start = end + separator.size();
    }
}

} // namespace qv::fuzzing
