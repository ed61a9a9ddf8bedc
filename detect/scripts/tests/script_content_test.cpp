// The script content actor over real files: its cache and marks, the
// reading limits, the size rule of its events and, as root, files read in
// another mount namespace and under the process's ids.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/event_codec.h"
#include "detect/enhancers/tests/enhancer_test_support.h"
#include "detect/scripts/script_content_actor.h"
#include "detect/scripts/script_fields.h"
#include "detect/scripts/tests/script_test_support.h"
#include "files/hash_context.h"
#include "runtime/base/services.h"
#include "sensor/state/tls_library.h"

namespace {

using qv::testing::EnhancerWorld;
using qv::testing::Narrow;
using qv::testing::TextOf;
using qv::testing::Wide;

std::string Hex(const UCHAR *bytes, size_t size)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xF];
    }
    return out;
}

std::string Command(const std::string &command)
{
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
            out += buffer;
        }
        pclose(pipe);
    }
    return out;
}

// The recording bus with a lock and the thread of each throw: the reading
// thread throws beside the test's own.
class ThreadRecordingBus : public qv::testing::RecordingBus {
public:
    using RecordingBus::RecordingBus;

    void ThrowEvent(IEvent *event) override
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Threads.push_back(std::this_thread::get_id());
        RecordingBus::ThrowEvent(event);
    }
    std::vector<IEvent *> Events()
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        std::vector<IEvent *> events;
        for (const auto &thrown : Throws()) {
            events.push_back(thrown.Event);
        }
        return events;
    }
    std::vector<std::thread::id> Threads()
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Threads;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        ReleaseThrown();
        m_Threads.clear();
    }

private:
    std::mutex m_Lock;
    std::vector<std::thread::id> m_Threads;
};

TEST(ScriptTextTest, CutAtACharacterBoundary)
{
    struct Case {
        const char *Name;
        std::vector<UCHAR> Bytes;
        ULONG Expected;
    };
    const Case cases[] = {
        {"ASCII last", {'a', 'b'}, 2},
        {"lead byte last", {'a', 0xC3}, 1},
        {"two-byte character complete", {'a', 0xC3, 0xA9}, 1},
        {"three-byte character cut", {'a', 0xE2, 0x82}, 1},
        {"four-byte character", {'a', 0xF0, 0x9F, 0x98, 0x80}, 1},
        {"continuations without a lead", {0x80, 0x80, 0x80, 0x80, 0x80}, 5},
        {"empty", {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(CutAtUtf8Boundary(c.Bytes.data(), static_cast<ULONG>(c.Bytes.size())), c.Expected);
    }
    std::u16string text;
    std::u16string alternate;
    bool hex = false;
    bool invalid = false;
    const UCHAR bad[] = {'o', 'k', 0xFF};
    ConvertScriptText(bad, sizeof(bad), &text, &alternate, &hex, &invalid);
    EXPECT_TRUE(hex);
    EXPECT_TRUE(invalid);
    EXPECT_EQ(Narrow(text), "6F6BFF");
    EXPECT_EQ(alternate.substr(0, 2), u"ok");
    const UCHAR good[] = {'h', 0xC3, 0xA9};
    ConvertScriptText(good, sizeof(good), &text, &alternate, &hex, &invalid);
    EXPECT_FALSE(hex);
    EXPECT_EQ(text, u"h\u00e9");
}

class ScriptContentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
        QvInstallHashServices(GetFileHashServices());
    }

    void SetUp() override
    {
        ASSERT_TRUE(m_World.Ok()) << m_World.Error();
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        m_Bus.SetContext(m_World.Program().Context());
        char pattern[] = "/tmp/qvcontent.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        char real[PATH_MAX];
        ASSERT_NE(realpath(pattern, real), nullptr);
        m_Dir = real;
        chmod(m_Dir.c_str(), 0755);
        m_Actor = new (QvPoolMarker{}, 0) ScriptContentActor(nullptr);
        ASSERT_EQ(m_Actor->InitializeDetached(nullptr, nullptr), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
        m_Bus.Clear();
        if (!m_Dir.empty()) {
            (void)!system(("rm -rf " + m_Dir).c_str());
        }
    }
    std::string Write(const std::string &name, const std::string &bytes, mode_t mode = 0644)
    {
        const std::string path = m_Dir + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        chmod(path.c_str(), mode);
        return path;
    }
    // Sends one scan event for the path and waits for the reads it queued;
    // the events thrown since.
    std::vector<IEvent *> Scan(const std::string &path, ULONG kind = SCRIPT_SOURCE_SCANNED, ULONG uid = 0,
                               ULONG gid = 0, ULONG64 pid = 0, ULONG64 ns = 0, NTSTATUS *status = nullptr)
    {
        m_Bus.Clear();
        const NTSTATUS result = Send(path, kind, uid, gid, pid, ns);
        if (status != nullptr) {
            *status = result;
        }
        EXPECT_TRUE(m_Actor->WaitForReadsForTest(60000));
        return m_Bus.Events();
    }
    // One scan event for the path, without waiting; the handler's status.
    NTSTATUS Send(const std::string &path, ULONG kind = SCRIPT_SOURCE_SCANNED, ULONG uid = 0, ULONG gid = 0,
                  ULONG64 pid = 0, ULONG64 ns = 0)
    {
        std::string raw = path;
        raw.push_back('\0');
        const SIZED_BUFFER buffer{static_cast<ULONG>(raw.size()), reinterpret_cast<PUCHAR>(raw.data())};
        const ULONG64 process = pid != 0 ? pid : static_cast<ULONG64>(getpid());
        const std::u16string wide(path.begin(), path.end());
        UNICODE_STRING name = Wide(wide);
        IEvent *event = m_World.Event(SCRIPT_SCAN_EVENT, SCRIPT_FIELD_EXECUTABLE, &buffer, SCRIPT_FIELD_FILE_NAME,
                                      &name, SCRIPT_FIELD_SOURCE_KIND, &kind, SCRIPT_FIELD_PROCESS_ID, &process,
                                      SCRIPT_FIELD_FS_UID, &uid, SCRIPT_FIELD_FS_GID, &gid,
                                      SCRIPT_FIELD_MOUNT_NAMESPACE, &ns, SCRIPT_FIELD_CONTEXT_PROCESS, &m_Upid);
        const NTSTATUS result = m_Actor->Dispatch(&m_Bus, event);
        event->Release();
        return result;
    }
    std::string WriteSized(const std::string &name, size_t size)
    {
        std::string bytes;
        bytes.reserve(size);
        while (bytes.size() < size) {
            bytes += "print('" + std::to_string(bytes.size()) + "')\n";
        }
        bytes.resize(size);
        return Write(name, bytes);
    }
    static size_t CountOf(const std::vector<IEvent *> &events, ULONG id)
    {
        size_t count = 0;
        for (IEvent *event : events) {
            count += event->GetEventId() == id ? 1 : 0;
        }
        return count;
    }
    static ULONG CacheStatus(IEvent *event)
    {
        return *static_cast<const ULONG *>(event->GetFieldData(SCRIPT_FIELD_CACHE_STATUS));
    }
    static std::string Sha(IEvent *event)
    {
        const auto *sha = static_cast<const SIZED_BUFFER *>(event->GetFieldData(SCRIPT_FIELD_SHA256));
        return sha != nullptr ? Hex(sha->Data, sha->Size) : "";
    }
    ULONG SerializedSize(IEvent *event)
    {
        ULONG size = 0;
        EXPECT_EQ(ComputeEventSerializedSize(&m_World.Bus(), event, EVENT_FORMAT_CLOUD, &size), STATUS_SUCCESS);
        return size;
    }
    void Mark(const std::string &path, ULONG value)
    {
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        const ULONG64 inode = st.st_ino;
        const ULONG64 ctime = static_cast<ULONG64>(st.st_ctim.tv_sec) * 1000000000ull + st.st_ctim.tv_nsec;
        const ULONG device = static_cast<ULONG>(st.st_dev);
        IEvent *event = m_World.Event(0x30000946, SCRIPT_FIELD_INODE, &inode, SCRIPT_FIELD_CHANGE_TIME_NS, &ctime,
                                      SCRIPT_FIELD_DEVICE, &device, SCRIPT_FIELD_MARK_VALUE, &value);
        EXPECT_EQ(m_Actor->Dispatch(&m_World.Bus(), event), STATUS_SUCCESS);
        event->Release();
    }

    EnhancerWorld m_World{qv::testing::kScriptSource, {}};
    qv::testing::CompiledConfiguration m_Config{qv::testing::kScriptSource};
    ThreadRecordingBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    ScriptContentActor *m_Actor = nullptr;
    std::string m_Dir;
    ULONG64 m_Upid = 0x77700001ull;
};

TEST_F(ScriptContentTest, FirstSightThenReportsWithTheCacheStatus)
{
    const std::string path = Write("s.py", "print('hi')\n");
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::vector<IEvent *> thrown = Scan(path, SCRIPT_SOURCE_SCANNED, 0, 0, 0, 0, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(thrown.size(), 2u);
    EXPECT_EQ(thrown[0]->GetEventId(), SCRIPT_CONTROL_SCAN_INFO_EVENT);
    EXPECT_EQ(Narrow(TextOf(thrown[0]->GetFieldData(SCRIPT_FIELD_CONTENT))), "print('hi')\n");
    EXPECT_EQ(Sha(thrown[0]), Command("sha256sum " + path).substr(0, 64));
    EXPECT_EQ(thrown[1]->GetEventId(), SCRIPT_CONTENT_REPORT_EVENT);
    EXPECT_EQ(CacheStatus(thrown[1]), SCRIPT_CACHE_FIRST_OR_UNMARKED);
    EXPECT_EQ(Narrow(TextOf(thrown[1]->GetFieldData(SCRIPT_FIELD_CONTENT_NAME))), path);

    thrown = Scan(path);
    ASSERT_EQ(thrown.size(), 1u);
    EXPECT_EQ(CacheStatus(thrown[0]), SCRIPT_CACHE_FIRST_OR_UNMARKED);

    // A mark of value 0, then the channel's update clears it.
    Mark(path, 0);
    thrown = Scan(path);
    ASSERT_EQ(thrown.size(), 1u);
    EXPECT_EQ(CacheStatus(thrown[0]), SCRIPT_CACHE_MARKED);
    EXPECT_EQ(*static_cast<const ULONG *>(thrown[0]->GetFieldData(SCRIPT_FIELD_MARK_ZERO)), 1u);
    m_Actor->OnChannelNotification(&m_World.Bus(), SCRIPT_CONTROL_CHANNEL, 2);
    thrown = Scan(path);
    ASSERT_EQ(thrown.size(), 1u);
    EXPECT_EQ(CacheStatus(thrown[0]), SCRIPT_CACHE_FIRST_OR_UNMARKED);

    // Changed in place: a new change time, a new key, read again.
    std::ofstream(path, std::ios::app) << "print(2)\n";
    thrown = Scan(path);
    EXPECT_EQ(thrown.size(), 2u);
}

TEST_F(ScriptContentTest, SourceKindSevenTakesPlainTextOnly)
{
    struct Case {
        const char *Name;
        std::string Bytes;
        size_t Thrown;
    };
    const Case cases[] = {
        {"shebang", "#!/bin/sh\necho\n", 0},
        {"ELF",
         std::string("\x7f"
                     "ELF\x02\x01",
                     6),
         0},
        {"NUL before the newline", std::string("ab\0c\n", 5), 0},
        {"NUL after the newline", std::string("ab\n\0c", 5), 2},
        {"plain text", "echo hi\n", 2},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Scan(Write("k" + std::to_string(index++), c.Bytes), SCRIPT_SOURCE_PLAIN_TEXT_ONLY).size(), c.Thrown);
    }
}

TEST_F(ScriptContentTest, LargeFilesAreReadToTheLimitAndEventsStayWithinTheirSize)
{
    // 600 KiB of two-byte characters with one ASCII byte in front: the
    // 512 KiB limit falls inside a character.
    std::string big = "x";
    while (big.size() < 600 * 1024) {
        big += "\xC3\xA9";
    }
    const std::string path = Write("big.txt", big);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::vector<IEvent *> thrown = Scan(path, SCRIPT_SOURCE_SCANNED, 0, 0, 0, 0, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(thrown.size(), 2u);
    for (IEvent *event : thrown) {
        EXPECT_LE(SerializedSize(event) + 20, SCRIPT_EVENT_LIMIT);
    }
    EXPECT_EQ(*static_cast<const ULONG64 *>(thrown[0]->GetFieldData(SCRIPT_FIELD_FILE_SIZE)), big.size());
    const std::u16string text = TextOf(thrown[0]->GetFieldData(SCRIPT_FIELD_CONTENT));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text[0], u'x');
    EXPECT_EQ(text.back(), u'\u00e9');
    EXPECT_EQ(Sha(thrown[0]), Command("sha256sum " + path).substr(0, 64));
}

TEST_F(ScriptContentTest, TheOldestEntryIsEvictedPastTheCapacity)
{
    std::vector<std::string> paths;
    for (int i = 0; i < 258; ++i) {
        paths.push_back(Write("f" + std::to_string(i), "echo " + std::to_string(i) + "\n"));
        ASSERT_EQ(Scan(paths.back()).size(), 2u) << i;
    }
    EXPECT_EQ(m_Actor->CachedCount(), 257u);
    // The first is read again (first sight), the second is still cached.
    EXPECT_EQ(Scan(paths[1]).size(), 1u);
    EXPECT_EQ(Scan(paths[0]).size(), 2u);
}

// Up to the inline limit a missed file is read on the event's thread; above
// it on the reading thread, and a hit is reported on the event's thread.
TEST_F(ScriptContentTest, LargeFilesAreReadOnTheReadingThread)
{
    struct Case {
        const char *Name;
        size_t Size;
        bool OnReadingThread;
    };
    const Case cases[] = {
        {"at the inline limit", SCRIPT_INLINE_READ_LIMIT, false},
        {"one byte more", SCRIPT_INLINE_READ_LIMIT + 1, true},
        {"1 MiB", 1 << 20, true},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = WriteSized("sized" + std::to_string(index++), c.Size);
        std::vector<IEvent *> thrown = Scan(path);
        ASSERT_EQ(thrown.size(), 2u);
        EXPECT_EQ(thrown[0]->GetEventId(), SCRIPT_CONTROL_SCAN_INFO_EVENT);
        EXPECT_EQ(thrown[1]->GetEventId(), SCRIPT_CONTENT_REPORT_EVENT);
        EXPECT_EQ(Sha(thrown[0]), Command("sha256sum " + path).substr(0, 64));
        EXPECT_EQ(*static_cast<const ULONG64 *>(thrown[0]->GetFieldData(SCRIPT_FIELD_FILE_SIZE)), c.Size);
        // What the report takes from the scan event survives it.
        EXPECT_EQ(*static_cast<const ULONG64 *>(thrown[1]->GetFieldData(SCRIPT_FIELD_CONTEXT_PROCESS)), m_Upid);
        for (const std::thread::id thread : m_Bus.Threads()) {
            EXPECT_EQ(thread != std::this_thread::get_id(), c.OnReadingThread);
        }
        // The second run: a hit, reported at once.
        thrown = Scan(path);
        ASSERT_EQ(thrown.size(), 1u);
        EXPECT_EQ(CacheStatus(thrown[0]), SCRIPT_CACHE_FIRST_OR_UNMARKED);
        EXPECT_EQ(m_Bus.Threads()[0], std::this_thread::get_id());
        // Changed in place: a new key, read again.
        std::ofstream(path, std::ios::app) << "print(2)\n";
        thrown = Scan(path);
        EXPECT_EQ(CountOf(thrown, SCRIPT_CONTROL_SCAN_INFO_EVENT), 1u);
    }
    EXPECT_EQ(m_Actor->DroppedReads(), 0u);
}

// Threads that miss one file together read it once: one scan info, and a
// report from each thread that found it cached, none from the others.
TEST_F(ScriptContentTest, ConcurrentMissesOfOneFileReportItOnce)
{
    struct Case {
        const char *Name;
        size_t Size;
    };
    const Case cases[] = {{"read on the event threads", 4096}, {"read on the reading thread", 4 << 20}};
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        m_Bus.Clear();
        const std::string path = WriteSized("shared" + std::to_string(index++), c.Size);
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                EXPECT_EQ(Send(path), STATUS_SUCCESS);
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        ASSERT_TRUE(m_Actor->WaitForReadsForTest(60000));
        const std::vector<IEvent *> thrown = m_Bus.Events();
        EXPECT_EQ(CountOf(thrown, SCRIPT_CONTROL_SCAN_INFO_EVENT), 1u);
        EXPECT_GE(CountOf(thrown, SCRIPT_CONTENT_REPORT_EVENT), 1u);
        EXPECT_LE(CountOf(thrown, SCRIPT_CONTENT_REPORT_EVENT), size_t{kThreads});
    }
    EXPECT_EQ(m_Actor->CachedCount(), 2u);
}

// More large misses than the reading thread may hold: each one is either
// read or dropped with a failure and counted; reads still queued when the
// actor goes are withdrawn with their descriptors.
TEST_F(ScriptContentTest, ReadsBeyondTheQueueAreDroppedAndCounted)
{
    constexpr int kFiles = 40;
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
        paths.push_back(WriteSized("many" + std::to_string(i), 2 << 20));
    }
    m_Bus.Clear();
    int failed = 0;
    for (const std::string &path : paths) {
        const NTSTATUS status = Send(path);
        if (status == STATUS_INSUFFICIENT_RESOURCES) {
            ++failed;
        } else {
            EXPECT_EQ(status, STATUS_SUCCESS);
        }
    }
    ASSERT_TRUE(m_Actor->WaitForReadsForTest(120000));
    const std::vector<IEvent *> thrown = m_Bus.Events();
    EXPECT_GT(m_Actor->DroppedReads(), 0u) << "the reading thread kept up with " << kFiles << " files of 2 MiB";
    EXPECT_EQ(m_Actor->DroppedReads(), static_cast<ULONG64>(failed));
    EXPECT_EQ(CountOf(thrown, SCRIPT_CONTROL_SCAN_INFO_EVENT) + static_cast<size_t>(failed), size_t{kFiles});
    EXPECT_EQ(m_Actor->CachedCount() + static_cast<ULONG>(failed), static_cast<ULONG>(kFiles));
    // New keys for all of them, left queued for the actor's release.
    for (const std::string &path : paths) {
        std::ofstream(path, std::ios::app) << "\n";
        (void)Send(path);
    }
}

TEST_F(ScriptContentTest, CaptureCopiesKeepTheirSizeLimit)
{
    const std::u16string name = u"/tmp/x.sh";
    UNICODE_STRING nameText = Wide(name);
    struct Case {
        const char *Name;
        std::u16string Text;
        bool Cut;
    };
    const Case cases[] = {
        {"small", u"echo small", false},
        {"two-byte characters past the limit", std::u16string(32766, u'\u00e9'), true},
        {"three-byte characters past the limit", std::u16string(22000, u'\u20ac'), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        m_World.Bus().ReleaseThrown();
        UNICODE_STRING text = Wide(c.Text);
        IEvent *event = m_World.Event(0x30000395, SCRIPT_FIELD_CONTENT_NAME, &nameText, SCRIPT_FIELD_CONTENT, &text);
        const ULONG original = SerializedSize(event);
        EXPECT_EQ(m_Actor->Dispatch(&m_World.Bus(), event), STATUS_SUCCESS);
        event->Release();
        ASSERT_EQ(m_World.Bus().Throws().size(), 1u);
        IEvent *copy = m_World.Bus().Throws()[0].Event;
        EXPECT_EQ(copy->GetEventId(), 0x33000345u);
        EXPECT_EQ(Narrow(TextOf(copy->GetFieldData(SCRIPT_FIELD_CONTENT_NAME))), "/tmp/x.sh");
        const ULONG size = SerializedSize(copy);
        EXPECT_LE(size + 20, SCRIPT_EVENT_LIMIT);
        if (c.Cut) {
            EXPECT_GE(original - size, 100u);
        } else {
            EXPECT_EQ(TextOf(copy->GetFieldData(SCRIPT_FIELD_CONTENT)), c.Text);
        }
    }
    // Other event types are not this actor's.
    IEvent *other = m_World.Event(0x30000946, SCRIPT_FIELD_INODE, &m_Upid, SCRIPT_FIELD_CHANGE_TIME_NS, &m_Upid,
                                  SCRIPT_FIELD_DEVICE, &m_Upid);
    EXPECT_EQ(m_Actor->Dispatch(&m_World.Bus(), other), STATUS_NOT_FOUND);
    other->Release();
}

TEST_F(ScriptContentTest, FifoFailsAtOnce)
{
    const std::string fifo = m_Dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    auto pending = std::async(std::launch::async, [&] {
        NTSTATUS status = STATUS_SUCCESS;
        const size_t count = Scan(fifo, SCRIPT_SOURCE_SCANNED, 0, 0, 0, 0, &status).size();
        return std::make_pair(count, status);
    });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "blocked on a FIFO";
    const auto [count, status] = pending.get();
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(NT_SUCCESS(status));
}

// ---- As root: other users' ids and other mount namespaces -----------------------

class ScriptContentKernelTest : public ScriptContentTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "switching file-system ids and entering mount namespaces need root";
        }
        ScriptContentTest::SetUp();
    }
};

TEST_F(ScriptContentKernelTest, FilesAreReadUnderTheProcessIds)
{
    const std::string secret = Write("secret", "token=1\n", 0600);
    EXPECT_TRUE(Scan(secret, SCRIPT_SOURCE_SCANNED, 65534, 65534).empty());
    const std::string own = Write("own.py", "print(3)\n", 0600);
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    EXPECT_EQ(Scan(own, SCRIPT_SOURCE_SCANNED, 65534, 65534).size(), 2u);
    // The reading thread is back to its own ids.
    EXPECT_EQ(Scan(secret).size(), 2u);
}

TEST_F(ScriptContentKernelTest, ScriptInAPrivateMountIsReadInItsNamespace)
{
    const std::string mountPoint = m_Dir + "/private";
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    const std::string path = mountPoint + "/only-here.sh";
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(toParent[0]);
        close(toChild[1]);
        std::string answer = "-";
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") == 0) {
            std::ofstream(path) << "echo only in here\n";
            answer = Command("sha256sum " + path).substr(0, 64);
        }
        answer.push_back('\n');
        (void)!write(toParent[1], answer.data(), answer.size());
        char done;
        (void)!read(toChild[0], &done, 1);
        _exit(0);
    }
    close(toParent[1]);
    close(toChild[0]);
    std::string answer;
    char c;
    while (read(toParent[0], &c, 1) == 1 && c != '\n') {
        answer.push_back(c);
    }
    struct stat ns {};
    const bool ready = answer != "-" && stat(("/proc/" + std::to_string(child) + "/ns/mnt").c_str(), &ns) == 0;
    std::vector<IEvent *> thrown;
    if (ready) {
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "the file must not exist on the host";
        thrown = Scan(path, SCRIPT_SOURCE_SCANNED, 0, 0, static_cast<ULONG64>(child), ns.st_ino);
    }
    (void)!write(toChild[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);
    close(toParent[0]);
    close(toChild[1]);
    if (!ready) {
        GTEST_SKIP() << "no private mount namespace with tmpfs here";
    }
    ASSERT_EQ(thrown.size(), 2u);
    EXPECT_EQ(Sha(thrown[0]), answer);
    EXPECT_EQ(Narrow(TextOf(thrown[0]->GetFieldData(SCRIPT_FIELD_CONTENT))), "echo only in here\n");
}

} // namespace
