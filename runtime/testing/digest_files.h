#pragma once
// Helpers of the digest tests: the digest a coreutils tool prints for a file,
// lower-case hex of a digest, UTF-16 paths and reproducible file contents.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/text/utf.h"

extern char **environ;

namespace qv::testing {

inline std::string Hex(const SIZED_BUFFER *b)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (ULONG i = 0; i < b->Size; ++i) {
        text += kDigits[b->Data[i] >> 4];
        text += kDigits[b->Data[i] & 0xF];
    }
    return text;
}

// The digest that a coreutils tool prints for path ("" when it fails).
inline std::string ToolDigest(const char *tool, const std::string &path)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char *> argv = {const_cast<char *>(tool), const_cast<char *>("--"), const_cast<char *>(path.c_str()),
                                nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, tool, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int wstatus = 0;
    if (rc != 0 || waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        return {};
    }
    if (!text.empty() && text[0] == '\\') {
        text.erase(0, 1); // names with special characters are marked
    }
    return text.substr(0, text.find(' '));
}

// A UTF-16 path that owns its text.
struct WidePath {
    explicit WidePath(const std::string &utf8)
    {
        m_Text.resize(utf8.size() + 1);
        ULONG bytes = 0;
        NTSTATUS status = RtlUTF8ToUnicodeN(m_Text.data(), static_cast<ULONG>(m_Text.size() * sizeof(WCHAR)), &bytes,
                                            utf8.data(), static_cast<ULONG>(utf8.size()));
        EXPECT_EQ(status, STATUS_SUCCESS);
        m_String = {static_cast<USHORT>(bytes), static_cast<USHORT>(bytes), m_Text.data()};
    }
    explicit WidePath(std::u16string text) : m_Text(std::move(text))
    {
        USHORT bytes = static_cast<USHORT>(m_Text.size() * sizeof(WCHAR));
        m_String = {bytes, bytes, m_Text.data()};
    }
    PCUNICODE_STRING get() const { return &m_String; }

    std::u16string m_Text;
    UNICODE_STRING m_String;
};

inline std::string Pattern(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char &c : data) {
        c = static_cast<char>(random());
    }
    return data;
}

} // namespace qv::testing
