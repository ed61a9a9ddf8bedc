// The logon file watcher against real inotify on a temporary file.

#include "visibility/users/logon_file_watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/base/pool.h"
#include "runtime/testing/temp_root.h"
#include "runtime/work/work_queue.h"
#include "visibility/users/testing/recording_thrower.h"

namespace {

using qv::testing::RecordingThrower;

// Waits up to the deadline for the condition.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds deadline = std::chrono::milliseconds(15000))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void Append(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::app);
    out << text;
}

class LogonFileWatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Path = (m_Root.Path() / "utmp").string();
        m_Rows[0] = LogonFileRow{0, m_Path.c_str()};
        m_Previous = InstallLogonFileTableForTest(m_Rows);
        static constexpr UNICODE_STRING kName = RTL_CONSTANT_STRING(u"usertest");
        ASSERT_EQ(m_Queue.Initialize(&kName), STATUS_SUCCESS);
        m_Watcher = new (QvNonPaged, QV_TAG_OBJECT) LogonFileWatcher(nullptr);
        ASSERT_EQ(m_Watcher->InitializeForTest(&m_Queue, &m_Thrower), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        m_Watcher->Release();
        InstallLogonFileTableForTest(m_Previous);
    }

    // Writes once and waits for its event.
    void WriteAndExpect(size_t events)
    {
        Append(m_Path, "x");
        EXPECT_TRUE(WaitFor([&] { return m_Thrower.Count() >= events; })) << "expected " << events << " events";
    }

    qv::testing::TempRoot m_Root;
    std::string m_Path;
    LogonFileRow m_Rows[LOGON_FILE_ROWS]{};
    const LogonFileRow *m_Previous = nullptr;
    WorkQueue m_Queue{FALSE, 2};
    RecordingThrower m_Thrower;
    LogonFileWatcher *m_Watcher = nullptr;
};

TEST_F(LogonFileWatcherTest, MissingFileIsWatchedOnceCreated)
{
    ASSERT_EQ(m_Watcher->StartWatching(), STATUS_SUCCESS);
    EXPECT_FALSE(m_Watcher->IsWatching(0));
    Append(m_Path, "");
    // The retry runs every 5 s.
    ASSERT_TRUE(WaitFor([&] { return m_Watcher->IsWatching(0); }, std::chrono::milliseconds(8000)));
    EXPECT_EQ(m_Thrower.Count(), 0u);
    WriteAndExpect(1);
    WriteAndExpect(2);
    for (const auto &event : m_Thrower.Events()) {
        EXPECT_EQ(event.EventId, EVENT_LOGON_RECORD_MODIFIED);
        EXPECT_EQ(event.Number(FIELD_LOGON_FILE), 0u);
    }
    m_Watcher->StopWatching();
    EXPECT_FALSE(m_Watcher->IsRunning());
}

TEST_F(LogonFileWatcherTest, ReplacedFileIsWatchedAgain)
{
    Append(m_Path, "");
    ASSERT_EQ(m_Watcher->StartWatching(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return m_Watcher->IsWatching(0); }));
    const std::string replacement = m_Path + ".new";
    Append(replacement, "");
    ASSERT_EQ(std::rename(replacement.c_str(), m_Path.c_str()), 0);
    // IN_IGNORED clears the flag; the item re-adds the watch at once.
    ASSERT_TRUE(WaitFor([&] { return m_Watcher->WatchesAdded() == 2 && m_Watcher->IsWatching(0); },
                        std::chrono::milliseconds(4000)));
    WriteAndExpect(1);
    m_Watcher->StopWatching();
}

TEST_F(LogonFileWatcherTest, StopEndsTheBlockedPollAndStartWatchesAgain)
{
    Append(m_Path, "");
    ASSERT_EQ(m_Watcher->StartWatching(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return m_Watcher->IsWatching(0); }));
    m_Watcher->StopWatching(); // the thread is blocked in poll
    EXPECT_FALSE(m_Watcher->IsRunning());
    EXPECT_FALSE(m_Watcher->IsWatching(0));
    Append(m_Path, "x");

    ASSERT_EQ(m_Watcher->StartWatching(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return m_Watcher->IsWatching(0); }));
    WriteAndExpect(1);
    m_Watcher->StopWatching();
    EXPECT_EQ(m_Thrower.Count(), 1u);
}

struct Walked {
    std::vector<InotifyRecordView> Records;
    std::vector<std::string> Names;
};

void Collect(const InotifyRecordView *record, void *context)
{
    auto *walked = static_cast<Walked *>(context);
    walked->Records.push_back(*record);
    walked->Names.emplace_back(record->Name, record->NameLength);
}

std::string Record(int wd, ULONG mask, const std::string &name, ULONG padded)
{
    std::string bytes(16 + padded, '\0');
    const ULONG cookie = 7;
    std::memcpy(bytes.data(), &wd, 4);
    std::memcpy(bytes.data() + 4, &mask, 4);
    std::memcpy(bytes.data() + 8, &cookie, 4);
    std::memcpy(bytes.data() + 12, &padded, 4);
    std::memcpy(bytes.data() + 16, name.data(), name.size());
    return bytes;
}

TEST(InotifyRecordWalker, WholeRecordsOnly)
{
    const std::string bytes =
        Record(1, IN_MODIFY, "", 0) + Record(2, IN_IGNORED, "name", 16) + Record(3, IN_MODIFY, "", 0).substr(0, 10);
    Walked walked;
    EXPECT_EQ(WalkInotifyRecords(reinterpret_cast<const UCHAR *>(bytes.data()), static_cast<ULONG>(bytes.size()),
                                 Collect, &walked),
              48u);
    ASSERT_EQ(walked.Records.size(), 2u);
    EXPECT_EQ(walked.Records[1].WatchDescriptor, 2);
    EXPECT_EQ(walked.Records[1].Mask, static_cast<ULONG>(IN_IGNORED));
    EXPECT_EQ(walked.Names[1], "name");

    // A name length past the bytes ends the walk.
    const std::string lying = Record(4, IN_MODIFY, "", 0).substr(0, 12) + std::string("\xff\xff\xff\x7f", 4);
    Walked none;
    EXPECT_EQ(WalkInotifyRecords(reinterpret_cast<const UCHAR *>(lying.data()), static_cast<ULONG>(lying.size()),
                                 Collect, &none),
              0u);
    EXPECT_TRUE(none.Records.empty());
}

} // namespace
