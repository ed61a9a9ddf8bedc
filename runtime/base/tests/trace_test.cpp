#include "runtime/base/trace.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/testing/temp_root.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::TraceCapture;

std::string Suffix(int value = 0)
{
    return "\t(" + std::to_string(syscall(SYS_gettid)) + ") [" + std::to_string(value) + "]\n";
}

std::string TimeNow()
{
    char text[64];
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
    strftime(text, sizeof(text), "%c", &local);
#pragma GCC diagnostic pop
    return text;
}

// The message part of the only line in the capture, checked for its frame.
std::string MessageOf(const TraceCapture &cap, int value = 0)
{
    std::string text = cap.Text();
    std::string suffix = Suffix(value);
    EXPECT_GE(text.size(), suffix.size());
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << text;
    size_t blank = TimeNow().size();
    EXPECT_GT(text.size(), blank);
    EXPECT_EQ(text[blank], ' ') << text;
    return text.substr(blank + 1, text.size() - suffix.size() - blank - 1);
}

struct SyslogRecord {
    int Priority;
    std::string Message;
};
std::vector<SyslogRecord> g_Syslog;
void CaptureSyslog(int priority, const char *message) { g_Syslog.push_back({priority, message}); }

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_Syslog.clear();
        QvSetSyslogSink(CaptureSyslog);
    }
    void TearDown() override
    {
        QvSetSyslogSink(nullptr);
        QvInstallSettingsReader(nullptr);
        QvSetTraceLevel(TRACE_LEVEL_ERROR);
    }
};

TEST_F(TraceTest, PlaceholdersFormatAsDocumented)
{
    UNICODE_STRING wide = RTL_CONSTANT_STRING(u"\u00e9t\u00e9");
    char narrowText[] = "narrow-and-more";
    ANSI_STRING narrow{6, sizeof(narrowText), narrowText};
    GUID guid{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
    const WCHAR zeroTerminated[] = u"zt";

    struct Case {
        const char *Name;
        std::string Expected;
        void (*Call)(const void *);
        const void *Arg;
    };
    const Case cases[] = {
        {"percent", "100%", [](const void *) { QV_TRACE(2, "100%%"); }, nullptr},
        {"I64u max", "18446744073709551615", [](const void *) { QV_TRACE(2, "%I64u", ULLONG_MAX); }, nullptr},
        {"I32x", "ffffffff", [](const void *) { QV_TRACE(2, "%I32x", 0xFFFFFFFFu); }, nullptr},
        {"I consumes next char", "7fz", [](const void *) { QV_TRACE(2, "%Ixz", 0x7FULL); }, nullptr},
        {"i", "-5", [](const void *) { QV_TRACE(2, "%i", -5); }, nullptr},
        {"status", "STATUS=0xC000000D", [](const void *) { QV_TRACE(2, "%!STATUS!", STATUS_INVALID_PARAMETER); },
         nullptr},
        {"timestamp", "Time: 1f", [](const void *) { QV_TRACE(2, "%!TIMESTAMP!", 0x1FULL); }, nullptr},
        {"errno", std::string("ERRNO=2 (") + strerror(2) + ")", [](const void *) { QV_TRACE(2, "%!ERRNO!", 2); },
         nullptr},
        {"guid", "{00112233-4455-6677-8899-aabbccddeeff}",
         [](const void *g) { QV_TRACE(2, "%!GUID!", static_cast<const GUID *>(g)); }, &guid},
        {"wZ low bytes", "\xe9t\xe9",
         [](const void *s) { QV_TRACE(2, "%wZ", static_cast<const UNICODE_STRING *>(s)); }, &wide},
        {"lZ", "\xe9t\xe9", [](const void *s) { QV_TRACE(2, "%lZ", static_cast<const UNICODE_STRING *>(s)); }, &wide},
        {"Z counted", "narrow", [](const void *s) { QV_TRACE(2, "%Z", static_cast<const ANSI_STRING *>(s)); }, &narrow},
        {"ws", "zt", [](const void *s) { QV_TRACE(2, "%ws", static_cast<const WCHAR *>(s)); }, zeroTerminated},
        {"S", "zt", [](const void *s) { QV_TRACE(2, "%S", static_cast<const WCHAR *>(s)); }, zeroTerminated},
        {"C", "Q", [](const void *) { QV_TRACE(2, "%C", 'Q'); }, nullptr},
        {"null wZ", "(null)", [](const void *) { QV_TRACE(2, "%wZ", static_cast<const UNICODE_STRING *>(nullptr)); },
         nullptr},
        {"null guid", "[(null)]", [](const void *) { QV_TRACE(2, "[%!GUID!]", static_cast<const GUID *>(nullptr)); },
         nullptr},
        {"token keeps literal", "abc, next", [](const void *) { QV_TRACE(2, "%s, next", "abc"); }, nullptr},
        {"double token", "1.50", [](const void *) { QV_TRACE(2, "%.2f", 1.5); }, nullptr},
        {"double after literal", "x=2.5,", [](const void *) { QV_TRACE(2, "x=%.1f,", 2.5); }, nullptr},
        {"mixed", "a 7 b 9 c", [](const void *) { QV_TRACE(2, "a %d b %lu c", 7, 9UL); }, nullptr},
        {"lone percent eats one", "x  y", [](const void *) { QV_TRACE(2, "x % y", 123); }, nullptr},
        {"percent at end", "tail", [](const void *) { QV_TRACE(2, "tail%", 1); }, nullptr},
        {"width", "[   42]", [](const void *) { QV_TRACE(2, "[%5d]", 42); }, nullptr},
        {"64-bit plain", "-9000000000", [](const void *) { QV_TRACE(2, "%lld", -9000000000LL); }, nullptr},
    };
    for (const Case &c : cases) {
        TraceCapture cap;
        c.Call(c.Arg);
        EXPECT_EQ(MessageOf(cap), c.Expected) << c.Name;
    }
}

TEST_F(TraceTest, LineFrameAndValue)
{
    TraceCapture cap;
    EXPECT_EQ(QvTrace(TRACE_LEVEL_ERROR, 3, nullptr, nullptr, 42, "hello %s", "world"), 0);
    EXPECT_EQ(MessageOf(cap, 42), "hello world");
}

TEST_F(TraceTest, LongMessageIsCutButKeepsItsLineEnd)
{
    TraceCapture cap;
    std::string message(3000, 'm');
    QV_TRACE(TRACE_LEVEL_ERROR, "%s", message.c_str());
    std::string text = cap.Text();
    ASSERT_EQ(text.size(), QV_TRACE_MAX_LINE);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.substr(text.size() - Suffix().size()), Suffix());
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

TEST_F(TraceTest, LevelFilter)
{
    TraceCapture cap(TRACE_LEVEL_ERROR);
    EXPECT_TRUE(IsTraceEnabled(TRACE_LEVEL_ERROR, 1));
    EXPECT_FALSE(IsTraceEnabled(TRACE_LEVEL_WARNING, 1));
    EXPECT_EQ(QvTrace(TRACE_LEVEL_WARNING, 1, nullptr, nullptr, 0, "dropped"), TRACE_LEVEL_ERROR);
    EXPECT_EQ(QvTrace(TRACE_LEVEL_ERROR, 1, nullptr, nullptr, 0, "kept"), 0);
    EXPECT_FALSE(cap.Contains("dropped"));
    EXPECT_TRUE(cap.Contains("kept"));

    QvSetTraceLevel(0);
    cap.Clear();
    EXPECT_EQ(QvTrace(TRACE_LEVEL_CRITICAL, 1, nullptr, nullptr, 0, "none passes"), 0);
    EXPECT_EQ(cap.Text(), "");
}

TEST_F(TraceTest, ErrnoSurvivesFilteredAndWrittenCalls)
{
    TraceCapture cap(TRACE_LEVEL_ERROR);
    errno = 5;
    QV_TRACE(TRACE_LEVEL_VERBOSE, "filtered");
    EXPECT_EQ(errno, 5);
    QV_TRACE(TRACE_LEVEL_ERROR, "written %!ERRNO!", 9);
    EXPECT_EQ(errno, 5);
}

TEST_F(TraceTest, LevelUpdateFromStore)
{
    qv::testing::FakeSettingsReader store;
    QvInstallSettingsReader(&store);
    const struct {
        const char *Value;
        LONG Level;
    } known[] = {{"none", 0}, {"err", 2}, {"warn", 3}, {"info", 4}, {"debug", 5}};
    for (const auto &entry : known) {
        store.SetText(u"TRACE", entry.Value);
        g_Syslog.clear();
        LogLevelUpdate();
        EXPECT_EQ(QvGetTraceLevel(), entry.Level) << entry.Value;
        ASSERT_EQ(g_Syslog.size(), 1u);
        EXPECT_EQ(g_Syslog[0].Message, std::string("LogLevelUpdate: ") + entry.Value + " = trace level " +
                                           std::to_string(entry.Level) + ".");
    }

    store.SetText(u"TRACE", "Info");
    g_Syslog.clear();
    LogLevelUpdate();
    EXPECT_EQ(QvGetTraceLevel(), 0);
    ASSERT_EQ(g_Syslog.size(), 2u);
    EXPECT_EQ(g_Syslog[0].Priority, LOG_ERR);
    EXPECT_EQ(g_Syslog[0].Message, "Unknown log level Info (none|err|warn|info|debug). Defaulting to none");

    store.Remove(u"TRACE");
    QvSetTraceLevel(5);
    g_Syslog.clear();
    LogLevelUpdate();
    EXPECT_EQ(QvGetTraceLevel(), 0);
    ASSERT_EQ(g_Syslog.size(), 2u);
    EXPECT_EQ(g_Syslog[0].Priority, LOG_INFO);
    EXPECT_EQ(g_Syslog[0].Message, "No traceLevel set via sarnelctl defaulting to none");
    EXPECT_EQ(g_Syslog[1].Message, "LogLevelUpdate: none = trace level 0.");

    // A value longer than the 99-byte buffer counts as no value.
    store.SetText(u"TRACE", std::string(150, 'x'));
    QvSetTraceLevel(5);
    LogLevelUpdate();
    EXPECT_EQ(QvGetTraceLevel(), 0);
}

TEST_F(TraceTest, DefaultLevelBeforeUpdateIsError)
{
    // A fresh process starts at error.
    EXPECT_EXIT(
        {
            TraceCapture cap(QvGetTraceLevel());
            QV_TRACE(TRACE_LEVEL_ERROR, "two");
            QV_TRACE(TRACE_LEVEL_WARNING, "three");
            _exit(cap.Contains("two") && !cap.Contains("three") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Past the size limit the log moves to .1, the older ones up to .keep, and
// the oldest goes: the files never grow beyond keep + 1 of about the limit.
// The limit and the count come from the settings at a reopen.
TEST_F(TraceTest, LogRotatesBySizeAndKeepsOnlyTheSetCount)
{
    qv::testing::TempRoot root;
    QvSetTraceLevel(TRACE_LEVEL_ERROR);
    InitializeSensorTraceLog();
    const std::string path = QvLogPath("sarnel-sensor.log");
    const auto exists = [&](const std::string &name) { return access(name.c_str(), F_OK) == 0; };
    const auto size = [&](const std::string &name) {
        struct stat st {};
        return stat(name.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0ull;
    };
    const std::string line(200, 'x');

    struct Case {
        const char *Name;
        ULONG MaxMiB; // 0: not set
        ULONG Keep;
        bool SetKeep;
    };
    const Case cases[] = {{"1 MiB, keep 3 by default", 1, 0, false}, {"1 MiB, keep 1", 1, 1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        qv::testing::FakeSettingsReader store;
        store.SetText(u"TRACE", "err");
        store.Set(u"LogMaxMiB", {static_cast<UCHAR>(c.MaxMiB), 0, 0, 0});
        if (c.SetKeep) {
            store.Set(u"LogKeep", {static_cast<UCHAR>(c.Keep), 0, 0, 0});
        }
        QvInstallSettingsReader(&store);
        ReopenTraceLog();
        const unsigned keep = c.SetKeep ? c.Keep : 3;
        const unsigned long long limit = static_cast<unsigned long long>(c.MaxMiB) << 20;
        // Six times the limit: each file fills and moves on several times.
        for (unsigned long long written = 0; written < 6 * limit; written += line.size()) {
            QV_TRACE(TRACE_LEVEL_ERROR, "%s", line.c_str());
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "last line");
        for (unsigned i = 1; i <= keep; ++i) {
            const std::string name = path + "." + std::to_string(i);
            EXPECT_TRUE(exists(name)) << name;
            EXPECT_GE(size(name), limit) << name;
            EXPECT_LT(size(name), limit + 4096) << name;
        }
        for (unsigned i = keep + 1; i <= 4; ++i) {
            EXPECT_FALSE(exists(path + "." + std::to_string(i))) << i;
        }
        EXPECT_LT(size(path), limit);
        std::ifstream in(path);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("last line"), std::string::npos);
        QvInstallSettingsReader(nullptr);
        for (unsigned i = 1; i <= 4; ++i) {
            unlink((path + "." + std::to_string(i)).c_str());
        }
    }
    QvSetTraceLogRotation(0, 3);
    CloseTraceLog();
}

TEST_F(TraceTest, ReopenFollowsRotationAndSignalsEvent)
{
    qv::testing::TempRoot root;
    QvSetTraceLevel(TRACE_LEVEL_ERROR);
    InitializeSensorTraceLog();
    std::string path = QvLogPath("sarnel-sensor.log");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    QV_TRACE(TRACE_LEVEL_ERROR, "before rotation");
    std::string rotated = path + ".1";
    ASSERT_EQ(rename(path.c_str(), rotated.c_str()), 0);
    qv::testing::FakeSettingsReader store;
    store.SetText(u"TRACE", "err");
    QvInstallSettingsReader(&store);
    ReopenTraceLog();
    QV_TRACE(TRACE_LEVEL_ERROR, "after rotation");

    eventfd_t count = 0;
    ASSERT_GE(GetTraceEventFd(), 0);
    ASSERT_EQ(eventfd_read(GetTraceEventFd(), &count), 0);
    EXPECT_GE(count, 1u);

    auto read = [](const std::string &p) {
        FILE *f = fopen(p.c_str(), "r");
        std::string s;
        char buf[4096];
        size_t n;
        while (f != nullptr && (n = fread(buf, 1, sizeof(buf), f)) > 0) {
            s.append(buf, n);
        }
        if (f != nullptr) {
            fclose(f);
        }
        return s;
    };
    EXPECT_NE(read(rotated).find("before rotation"), std::string::npos);
    EXPECT_EQ(read(rotated).find("after rotation"), std::string::npos);
    EXPECT_NE(read(path).find("after rotation"), std::string::npos);
    CloseTraceLog();
    EXPECT_EQ(GetTraceLogFd(), -1);
}

TEST_F(TraceTest, OpenFailureGoesToSyslog)
{
    InitializeTraceLog("/nonexistent-dir/x.log", nullptr);
    EXPECT_EQ(GetTraceLogFd(), -1);
    ASSERT_FALSE(g_Syslog.empty());
    EXPECT_EQ(g_Syslog[0].Message, "sarnel: Unable to open log file /nonexistent-dir/x.log, errno = 2");
    QV_TRACE(TRACE_LEVEL_ERROR, "goes nowhere");
    CloseTraceLog();
}

TEST_F(TraceTest, OpenFdRefusesSocketsAndDirectories)
{
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    InitializeTraceLogOnOpenFd(sockets[0]);
    EXPECT_EQ(GetTraceLogFd(), -1);
    close(sockets[0]);
    close(sockets[1]);

    InitializeTraceLogOnOpenFd(1000); // not open
    EXPECT_EQ(GetTraceLogFd(), -1);

    TraceCapture cap; // leaves a log file open; a pipe is accepted
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    InitializeTraceLogOnOpenFd(pipeFds[1]);
    EXPECT_EQ(GetTraceLogFd(), pipeFds[1]);
    QV_TRACE(TRACE_LEVEL_ERROR, "via pipe");
    char buf[256] = {};
    ssize_t n = read(pipeFds[0], buf, sizeof(buf) - 1);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf).find("via pipe"), std::string::npos);
    // Reopening keeps a log that has no path.
    ReopenTraceLog();
    EXPECT_EQ(GetTraceLogFd(), pipeFds[1]);
    CloseTraceLog();
    close(pipeFds[0]);
}

} // namespace
