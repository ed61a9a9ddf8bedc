#pragma once
// Helpers of the digest tests: the digest a coreutils tool prints for a file,
// lower-case hex of a digest, UTF-16 paths, reproducible file contents, and
// the check of PlainHash's three digests against the coreutils that runs over
// every set of hash services, and the check that a refused MD5 fails the run.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/files/plain_hash.h"
#include "runtime/testing/trace_capture.h"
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

struct ToolDigests {
    std::string Md5;
    std::string Sha1;
    std::string Sha256;
};

inline ToolDigests DigestsFromTools(const std::string &path)
{
    return {ToolDigest("md5sum", path), ToolDigest("sha1sum", path), ToolDigest("sha256sum", path)};
}

inline std::string WriteFile(const std::filesystem::path &folder, const std::string &name, const std::string &data)
{
    std::string path = (folder / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    return path;
}

// The hex text of one digest of the last run, or "status N" when there is none.
inline std::string DigestResult(PlainHash &hasher, ULONG id)
{
    PSIZED_BUFFER digest = nullptr;
    NTSTATUS status = hasher.GetResult(id, &digest);
    if (!NT_SUCCESS(status)) {
        return "status " + std::to_string(static_cast<ULONG>(status));
    }
    EXPECT_EQ(QvGetPoolHeader(digest)->TagIndex, QV_TAG_INLINE_SIZED);
    std::string text = Hex(digest);
    ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
    return text;
}

// Files around the read chunk's size and a real program (this test) hashed
// with all three algorithms in one pass, each compared with the coreutils.
inline void ExpectThreeDigestsEqualTheCoreutils(const std::filesystem::path &folder)
{
    struct File {
        const char *Name;
        size_t Size;
    };
    const File files[] = {
        {"empty", 0},          {"one", 1},           {"chunk-less-one", 4095}, {"chunk", 4096},
        {"chunk-plus-one", 4097}, {"odd", 3 * 4096 + 17}, {"mebibyte", 1 << 20},
    };
    std::vector<std::string> paths;
    for (const File &f : files) {
        paths.push_back(WriteFile(folder, f.Name, Pattern(f.Size, static_cast<unsigned>(f.Size))));
    }
    paths.push_back("/proc/self/exe");
    PlainHash hasher;
    ASSERT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_MD5), STATUS_SUCCESS);
    ASSERT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_SHA1), STATUS_SUCCESS);
    ASSERT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_SHA256), STATUS_SUCCESS);
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        std::string real = std::filesystem::canonical(path).string();
        ToolDigests expected = DigestsFromTools(real);
        ASSERT_EQ(expected.Sha256.size(), 64u);
        WidePath wide(real);
        ASSERT_EQ(hasher.HashFile(wide.get(), PLAIN_HASH_TYPE_CONTENT, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(DigestResult(hasher, HASH_ALGORITHM_MD5), expected.Md5);
        EXPECT_EQ(DigestResult(hasher, HASH_ALGORITHM_SHA1), expected.Sha1);
        EXPECT_EQ(DigestResult(hasher, HASH_ALGORITHM_SHA256), expected.Sha256);
    }
}

// The hash services refuse MD5 with 0xC00000BB: a run that wants MD5 fails,
// leaves no digest behind, and SHA-256 alone still works. The caller's trace
// capture sees the run.
inline void ExpectRefusedMd5FailsTheRun(const std::filesystem::path &folder, const TraceCapture &cap)
{
    PlainHash hasher;
    ASSERT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_SHA256), STATUS_SUCCESS);
    ASSERT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_MD5), STATUS_SUCCESS);
    std::string path = WriteFile(folder, "a", "abc");
    EXPECT_EQ(hasher.HashFile(WidePath(path).get(), PLAIN_HASH_TYPE_CONTENT, nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(cap.Contains("Couldn't initialize with hash alg 1: STATUS=0xC00000BB"));
    PSIZED_BUFFER digest = nullptr;
    EXPECT_EQ(hasher.GetResult(HASH_ALGORITHM_MD5, &digest), STATUS_NO_MORE_FILES);

    PlainHash sha;
    ASSERT_EQ(sha.AddAlgorithm(HASH_ALGORITHM_SHA256), STATUS_SUCCESS);
    ASSERT_EQ(sha.HashFile(WidePath(path).get(), PLAIN_HASH_TYPE_CONTENT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(DigestResult(sha, HASH_ALGORITHM_SHA256), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace qv::testing
