// Path exclusions from channel files made by the content equipment: before
// any list, after one, after bad files that must leave it alone, the version
// preference, the two lists apart, and queries racing replacements.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "detect/dfa/dfa_channel_file.h"
#include "detect/dfa/dfa_pages.h"
#include "detect/dfa/testing/exhausted_cache_pool.h"
#include "files/exclusions/file_path_exclusions.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/prefilter_builder.h"
#include "sim/content/regex_compiler.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Automaton(const std::vector<std::string> &patterns, uint16_t version = 6)
{
    qvsim::RegexBlobOptions options;
    options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
    options.Version = version;
    Bytes blob;
    qvsim::RegexBlobReport report;
    std::string error;
    EXPECT_TRUE(qvsim::CompileRegexBlob(patterns, options, &blob, &report, &error)) << error;
    return blob;
}

Bytes ListFile(const std::vector<Bytes> &automata)
{
    std::vector<qvsim::DfaListEntry> entries;
    for (const Bytes &blob : automata) {
        entries.push_back({blob, {}, 0});
    }
    return qvsim::BuildDfaChannelFile(DfaChannelStringDfa, entries);
}

class FilePathExclusionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DfaInterpolationAllocatorInitialize();
        ASSERT_EQ(m_Exclusions.InitializeWithoutChannels(), STATUS_SUCCESS);
    }
    void Deliver(ULONG channel, const Bytes &file)
    {
        m_Exclusions.OnChannelData(nullptr, channel, file.data(), file.size());
    }
    bool File(const std::string &path)
    {
        bool excluded = true;
        EXPECT_EQ(m_Exclusions.IsPathExcludedUtf8(path.data(), static_cast<ULONG>(path.size()), &excluded),
                  STATUS_SUCCESS);
        return excluded;
    }
    bool FileUtf16(const std::string &path)
    {
        std::u16string wide(path.begin(), path.end());
        UNICODE_STRING text{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2),
                            reinterpret_cast<WCHAR *>(wide.data())};
        bool excluded = true;
        EXPECT_EQ(m_Exclusions.IsPathExcluded(&text, &excluded), STATUS_SUCCESS);
        return excluded;
    }
    bool Process(const std::string &path)
    {
        bool excluded = true;
        EXPECT_EQ(m_Exclusions.IsProcessPathExcludedUtf8(path.data(), static_cast<ULONG>(path.size()), &excluded),
                  STATUS_SUCCESS);
        return excluded;
    }

    FilePathExclusions m_Exclusions{nullptr};
};

TEST_F(FilePathExclusionsTest, ListsDecideTheirOwnQueriesOnly)
{
    // No list yet: nothing is excluded, and every query succeeds.
    EXPECT_FALSE(File("/opt/skip/a"));
    EXPECT_FALSE(FileUtf16("/opt/skip/a"));
    EXPECT_FALSE(Process("/usr/bin/skipped"));
    ULONG64 value = 7;
    EXPECT_EQ(m_Exclusions.GetPathExclusionUtf8("/x", 2, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0u);

    Deliver(FILE_EXCLUSION_CHANNEL, ListFile({Automaton({"^/opt/skip/", "\\.swp$"})}));
    EXPECT_TRUE(File("/opt/skip/a"));
    EXPECT_TRUE(FileUtf16("/opt/skip/a"));
    EXPECT_TRUE(File("/home/u/.notes.swp"));
    EXPECT_FALSE(File("/opt/keep/a"));
    EXPECT_EQ(m_Exclusions.GetPathExclusionUtf8("/home/u/.notes.swp", 18, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 2u) << "the second pattern's bit";
    // The file list says nothing about processes.
    EXPECT_FALSE(Process("/opt/skip/a"));

    Deliver(PROCESS_EXCLUSION_CHANNEL, ListFile({Automaton({"^/usr/bin/skipped$"})}));
    EXPECT_TRUE(Process("/usr/bin/skipped"));
    EXPECT_FALSE(File("/usr/bin/skipped"));
    EXPECT_TRUE(File("/opt/skip/a"));
}

TEST_F(FilePathExclusionsTest, BadFilesKeepTheCurrentList)
{
    const Bytes good = ListFile({Automaton({"^/opt/skip/"})});
    Deliver(FILE_EXCLUSION_CHANNEL, good);
    Bytes otherFormat = ListFile({Automaton({"^/"})});
    otherFormat[10] = 2;
    Bytes brokenBlob = ListFile({Automaton({"^/"})});
    brokenBlob[brokenBlob.size() - 5] ^= 0xFF;
    brokenBlob.resize(brokenBlob.size() - 3);
    const struct {
        const char *Name;
        ULONG Channel;
        Bytes File;
        const char *Log;
    } cases[] = {
        {"27 bytes", FILE_EXCLUSION_CHANNEL, Bytes(good.begin(), good.begin() + 27),
         "ContentSize is out of boundaries 27"},
        {"format 2", FILE_EXCLUSION_CHANNEL, otherFormat, "Unsupported format id 2."},
        {"cut blob", FILE_EXCLUSION_CHANNEL, brokenBlob, "FixupAndValidateStringDfaBlob failed."},
        {"another channel", 85, ListFile({Automaton({"^/"})}), "Received unexpected channel file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        qv::testing::TraceCapture trace;
        Deliver(c.Channel, c.File);
        EXPECT_TRUE(trace.Contains(c.Log)) << trace.Text();
        EXPECT_TRUE(File("/opt/skip/a"));
        EXPECT_FALSE(File("/etc/passwd"));
    }
}

TEST_F(FilePathExclusionsTest, TheNewestVersionOfTheFileIsUsed)
{
    // Version 3 first, version 6 second: the version-6 automaton decides.
    Deliver(FILE_EXCLUSION_CHANNEL, ListFile({Automaton({"^/three/"}, 3), Automaton({"^/six/"}, 6)}));
    EXPECT_TRUE(File("/six/a"));
    EXPECT_FALSE(File("/three/a"));
}

TEST_F(FilePathExclusionsTest, QueriesRacingReplacementsSeeOneListOrNone)
{
    const Bytes a = ListFile({Automaton({"^/a/"})});
    const Bytes b = ListFile({Automaton({"^/b/"})});
    Deliver(FILE_EXCLUSION_CHANNEL, a);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<long> queries{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                bool inA = true;
                bool inC = true;
                if (m_Exclusions.IsPathExcludedUtf8("/a/x", 4, &inA) != STATUS_SUCCESS ||
                    m_Exclusions.IsPathExcludedUtf8("/c/x", 4, &inC) != STATUS_SUCCESS || inC) {
                    ++wrong;
                }
                // UTF-16 queries run through the list's cache, where it has one.
                std::u16string wide = u"/c/x";
                UNICODE_STRING text{8, 8, reinterpret_cast<WCHAR *>(wide.data())};
                inC = true;
                if (m_Exclusions.IsPathExcluded(&text, &inC) != STATUS_SUCCESS || inC) {
                    ++wrong;
                }
                (void)inA;
                ++queries;
            }
        });
    }
    // Until the readers have run well into the replacements; the last one
    // delivered is a.
    // Every third list comes without its cache.
    for (int i = 0; i < 300 || queries.load() < 20000 || i % 2 != 0; ++i) {
        if (i % 3 == 2) {
            const qv::testing::ExhaustedCachePool pool;
            Deliver(FILE_EXCLUSION_CHANNEL, i % 2 == 0 ? b : a);
        } else {
            Deliver(FILE_EXCLUSION_CHANNEL, i % 2 == 0 ? b : a);
        }
    }
    stop = true;
    for (std::thread &reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // a decides once the replacements end.
    EXPECT_TRUE(File("/a/x"));
    EXPECT_FALSE(File("/b/x"));
}

// UTF-16 and UTF-8 queries run through the list's run cache, and give the
// answers (and values) they give without one, the pool dry at each of the
// build's allocations in turn: paths of ASCII, of two- to four-byte
// sequences, one that a pattern names, of bytes UTF-8 refuses and of an
// overlong form (which decodes to the letter it stands for). The
// process list's cache is built and used the same way.
TEST_F(FilePathExclusionsTest, ListsAnswerAlikeWithAndWithoutTheirCache)
{
    const Bytes file =
        ListFile({Automaton({"^/opt/skip/", "\\.swp$", "/cache/[0-9]+/", "^/srv/caf\\x{E9}/", "\\x{1F600}$"})});
    const std::vector<std::pair<std::string, bool>> paths = {{"/opt/skip/a", true},
                                                             {"/opt/keep/a", false},
                                                             {"/home/u/.notes.swp", true},
                                                             {"/home/u/.notes.swpx", false},
                                                             {"/var/cache/12/x", true},
                                                             {"/var/cache/x/1/", false},
                                                             {"", false}};
    // UTF-8 only: these bytes are no UTF-16 text of the same units.
    const std::vector<std::pair<std::string, bool>> utf8Paths = {
        {"/srv/caf\xc3\xa9/x", true},           {"/srv/cafe/x", false},          {"/srv/caf\xc3/x", false},
        {"/home/\xe4\xb8\xad/.a.swp", true},    {"/tmp/\xf0\x9f\x98\x80", true}, {"/tmp/\xf0\x9f\x98\x80/", false},
        {"/opt/skip/\xff\xfe", true},           {"/var/cache/1\x80/", false},    {"/opt/sk\xc1\xa9p/", true},
        {"/var/cache/\xe4\xb8\xad/12/x", false}};
    Deliver(FILE_EXCLUSION_CHANNEL, file);
    Deliver(PROCESS_EXCLUSION_CHANNEL, file);
    EXPECT_TRUE(m_Exclusions.ListCachedForTest(FILE_EXCLUSION_CHANNEL));
    EXPECT_TRUE(m_Exclusions.ListCachedForTest(PROCESS_EXCLUSION_CHANNEL));
    std::vector<ULONG64> values; // the cached runs' match values, in the order asked
    auto value = [this](const std::string &path) {
        ULONG64 v = 0x5A5A;
        EXPECT_EQ(m_Exclusions.GetPathExclusionUtf8(path.data(), static_cast<ULONG>(path.size()), &v), STATUS_SUCCESS);
        return v;
    };
    for (LONG allocations = -1; allocations < 8; ++allocations) {
        SCOPED_TRACE(allocations);
        if (allocations >= 0) {
            const qv::testing::ExhaustedCachePool pool(allocations);
            Deliver(FILE_EXCLUSION_CHANNEL, file);
            Deliver(PROCESS_EXCLUSION_CHANNEL, file);
        }
        if (allocations == 0) {
            EXPECT_FALSE(m_Exclusions.ListCachedForTest(FILE_EXCLUSION_CHANNEL));
            EXPECT_FALSE(m_Exclusions.ListCachedForTest(PROCESS_EXCLUSION_CHANNEL));
        }
        size_t asked = 0;
        for (const auto &[path, excluded] : paths) {
            EXPECT_EQ(FileUtf16(path), excluded) << path;
            EXPECT_EQ(File(path), excluded) << path;
            EXPECT_EQ(Process(path), excluded) << path;
        }
        for (const auto &[path, excluded] : utf8Paths) {
            EXPECT_EQ(File(path), excluded) << ::testing::PrintToString(path);
            EXPECT_EQ(Process(path), excluded) << ::testing::PrintToString(path);
            const ULONG64 v = value(path);
            if (allocations < 0) {
                values.push_back(v);
            } else {
                EXPECT_EQ(v, values[asked]) << ::testing::PrintToString(path);
            }
            ++asked;
        }
    }
    Deliver(FILE_EXCLUSION_CHANNEL, file);
    EXPECT_TRUE(m_Exclusions.ListCachedForTest(FILE_EXCLUSION_CHANNEL));
}

} // namespace
