// The error manager: configured actions for reports, the syslog lines (read
// back from a private datagram socket), the error event on the current bus,
// and the de-duplicated operator messages under an injected clock.

#include "core/error_manager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/component_manager.h"
#include "core/configurable.h"
#include "core/testing/bus_test_fixture.h"
#include "core/testing/recording_bus.h"
#include "runtime/host/host_facts.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::FakeSettingsReader;
using qv::testing::PoolCounters;
using qv::testing::RecordingBus;
using qv::testing::TraceCapture;

// 100-ns units.
constexpr LONG64 kSecond = 10000000;
constexpr LONG64 kStart = 134000000000000000; // a day in 2025

std::atomic<LONG64> g_Now{kStart};
LONG64 TestClock() { return g_Now.load(); }

// The manager's syslog socket for one test: a datagram socket bound in a
// temporary folder. A thread drains it as the lines come, as a syslog daemon
// does (a full socket queue holds the sender up).
class SyslogListener {
public:
    struct Line {
        int Priority;
        std::string Message; // what follows "ident[pid]: "
    };

    SyslogListener()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvsyslog.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        m_Folder = pattern;
        m_Path = m_Folder + "/log";
        m_Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (m_Fd < 0 || m_Path.size() >= sizeof(address.sun_path)) {
            return;
        }
        memcpy(address.sun_path, m_Path.c_str(), m_Path.size() + 1);
        if (bind(m_Fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
            close(m_Fd);
            m_Fd = -1;
            return;
        }
        SetErrorManagerSyslogPath(m_Path.c_str());
        m_Drain = std::thread([this] {
            while (!m_Stop.load()) {
                pollfd entry{m_Fd, POLLIN, 0};
                if (poll(&entry, 1, 20) > 0) {
                    std::lock_guard lock(m_Mutex);
                    ReceiveLocked();
                }
            }
        });
    }
    ~SyslogListener()
    {
        SetErrorManagerSyslogPath(nullptr);
        m_Stop = true;
        if (m_Drain.joinable()) {
            m_Drain.join();
        }
        if (m_Fd >= 0) {
            close(m_Fd);
        }
        if (!m_Folder.empty()) {
            std::filesystem::remove_all(m_Folder);
        }
    }
    SyslogListener(const SyslogListener &) = delete;
    SyslogListener &operator=(const SyslogListener &) = delete;

    bool Ok() const { return m_Fd >= 0; }

    // Every line received so far, in order (the sender's sendto has
    // returned, so nothing is in flight).
    std::vector<Line> Take()
    {
        std::lock_guard lock(m_Mutex);
        ReceiveLocked();
        std::vector<Line> lines;
        lines.swap(m_Lines);
        return lines;
    }
    std::vector<std::string> TakeMessages()
    {
        std::vector<std::string> out;
        for (const Line &line : Take()) {
            out.push_back(line.Message);
        }
        return out;
    }

private:
    void ReceiveLocked()
    {
        static const std::regex kForm(R"(^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \S+\[\d+\]: ([\s\S]*)$)");
        char buffer[4096];
        for (;;) {
            const ssize_t n = recv(m_Fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n < 0) {
                return;
            }
            const std::string datagram(buffer, static_cast<size_t>(n));
            std::smatch match;
            if (std::regex_match(datagram, match, kForm)) {
                m_Lines.push_back({std::stoi(match[1].str()), match[2].str()});
            } else {
                m_Lines.push_back({-1, datagram});
            }
        }
    }

    std::string m_Folder;
    std::string m_Path;
    int m_Fd = -1;
    std::mutex m_Mutex;
    std::vector<Line> m_Lines;
    std::atomic<bool> m_Stop{false};
    std::thread m_Drain;
};

std::vector<UCHAR> Config(const std::vector<ERROR_MANAGER_CONFIG_ENTRY> &entries, ULONG version = 1)
{
    std::vector<UCHAR> bytes(sizeof(ERROR_MANAGER_CONFIG) + entries.size() * sizeof(ERROR_MANAGER_CONFIG_ENTRY));
    const ERROR_MANAGER_CONFIG header{version, static_cast<ULONG>(entries.size())};
    memcpy(bytes.data(), &header, sizeof(header));
    if (!entries.empty()) {
        memcpy(bytes.data() + sizeof(header), entries.data(), entries.size() * sizeof(entries[0]));
    }
    return bytes;
}

// The manifest of the error event, for the recording bus.
constexpr const char kErrorManifest[] = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3FC }
    filter Pass 0x3FC
    receiver Sink 0x3FC
    field 140  ErrorStatus     type 3      wire 0
    field 141  ErrorFacility   type 3      wire 0
    field 142  ErrorFile       type 3      wire 0
    field 143  ErrorLine       type 3      wire 0
    field 144  ErrorParameter1 type 1      wire 0
    field 145  ErrorParameter2 type 1      wire 0
    field 146  ErrorParameter3 type 1      wire 0
    field 1791 ErrorBuffer     type 0x400F wire 2
    event 0x310000EF ErrorEvent {
        ErrorFacility ErrorStatus ErrorFile ErrorLine ErrorParameter1 ErrorParameter2 ErrorParameter3
        ErrorBuffer optional
    }
    route ErrorEvent { node Pass { yes { now Sink } } }
)";

// The bus GetActiveEventBus hands out while a test installs it.
std::atomic<IEventBus *> g_ActiveBus{nullptr};
NTSTATUS ActiveBus(ComponentContext *, ULONG interfaceId, void **object)
{
    IEventBus *bus = g_ActiveBus.load();
    if (bus == nullptr || interfaceId != IID_IEventBus) {
        *object = nullptr;
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    bus->AddRef();
    *object = bus;
    return STATUS_SUCCESS;
}

class ErrorManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Syslog.Ok()) << "cannot bind a datagram socket in the temporary folder";
        g_Now = kStart;
        SetErrorManagerClock(TestClock);
        ASSERT_EQ(CreateErrorManager(&m_Manager), STATUS_SUCCESS);
        ASSERT_NE(m_Manager, nullptr);
    }
    void TearDown() override
    {
        DestroyErrorManager();
        SetActiveEventBusRoutine(nullptr);
        g_ActiveBus = nullptr;
        SetErrorManagerClock(nullptr);
        for (ULONG tag : {ULONG{QV_TAG_OBJECT}, QV_TAG_ERROR_MANAGER, QV_TAG_ERROR_LOG_ENTRY, ULONG{QV_TAG_SIZED_DATA}}) {
            EXPECT_EQ(m_Counters.Objects(tag), 0) << "pool tag " << tag;
        }
    }

    NTSTATUS Configure(const std::vector<ERROR_MANAGER_CONFIG_ENTRY> &entries)
    {
        const std::vector<UCHAR> bytes = Config(entries);
        return m_Manager->SetConfiguration(bytes.data(), bytes.size());
    }
    // The thrown events go to a recording bus.
    void UseRecordingBus()
    {
        ASSERT_TRUE(m_Manifest.Ok()) << m_Manifest.Error();
        g_ActiveBus = &m_Bus;
        SetActiveEventBusRoutine(ActiveBus);
    }

    PoolCounters m_Counters;
    TraceCapture m_Trace;
    SyslogListener m_Syslog;
    IErrorManager *m_Manager = nullptr;
    CompiledConfiguration m_Manifest{kErrorManifest};
    RecordingBus m_Bus{m_Manifest.Manifest()};
};

// ---- Reports -----------------------------------------------------------------

TEST_F(ErrorManagerTest, ReportBeforeAnyConfigurationOnlyTraces)
{
    UseRecordingBus();
    EXPECT_EQ(m_Manager->ReportError(0x3EC, static_cast<NTSTATUS>(0xE0120001), 0, 321, 1, 2, 3, nullptr), 0u);
    EXPECT_TRUE(m_Trace.Contains("ErrorMgr: Facility: 1004\nStatus: 0xe0120001\nFile: 0\nLine: 321\nParameters: "))
        << m_Trace.Text();
    EXPECT_TRUE(m_Syslog.Take().empty());
    EXPECT_TRUE(m_Bus.Throws().empty());
}

struct RejectionCase {
    const char *Label;
    std::vector<UCHAR> Bytes;
    bool NullPointer;
    SIZE_T SizeOverride; // 0: the bytes' size
    const char *Trace;
};

TEST_F(ErrorManagerTest, RejectedConfigurationsLeaveThePreviousInForce)
{
    ASSERT_EQ(Configure({{0, 0, 0, ERROR_ACTION_SYSLOG}}), STATUS_SUCCESS);
    std::vector<UCHAR> tooMany = Config(std::vector<ERROR_MANAGER_CONFIG_ENTRY>(10001));
    std::vector<UCHAR> wrongSize = Config({{0, 0, 0, 1}});
    wrongSize.push_back(0);
    const std::vector<RejectionCase> cases = {
        {"Null", {}, true, 8, "Invalid parameter: ConfigPointer = "},
        {"SevenBytes", {1, 0, 0, 0, 0, 0, 0}, false, 0, "ConfigSize = 7."},
        {"VersionTwo", Config({}, 2), false, 0, "Invalid config version: 2, required 1."},
        {"TenThousandAndOneEntriesWithAgreeingSize", tooMany, false, 0, "Too many entries: 10001."},
        {"SizeDisagrees", wrongSize, false, 0, "Invalid config size: 25, required 24."},
    };
    for (const RejectionCase &c : cases) {
        m_Trace.Clear();
        const SIZE_T size = c.SizeOverride != 0 ? c.SizeOverride : c.Bytes.size();
        EXPECT_EQ(m_Manager->SetConfiguration(c.NullPointer ? nullptr : c.Bytes.data(), size),
                  STATUS_INVALID_PARAMETER)
            << c.Label;
        EXPECT_TRUE(m_Trace.Contains(c.Trace)) << c.Label << ": " << m_Trace.Text();
    }
    EXPECT_EQ(m_Manager->ReportError(1, STATUS_UNSUCCESSFUL, 0, 1, 0, 0, 0, nullptr), ERROR_ACTION_SYSLOG);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_ERROR_MANAGER), 1);
}

TEST_F(ErrorManagerTest, EmptyAndLargestConfigurationsAreAccepted)
{
    ASSERT_EQ(Configure({}), STATUS_SUCCESS);
    EXPECT_EQ(m_Manager->ReportError(1, STATUS_UNSUCCESSFUL, 0, 1, 0, 0, 0, nullptr), 0u);

    std::vector<ERROR_MANAGER_CONFIG_ENTRY> entries(10000, ERROR_MANAGER_CONFIG_ENTRY{1, 1, 0, 0x40});
    entries.back() = {0, 0, 0, 0x80};
    ASSERT_EQ(Configure(entries), STATUS_SUCCESS);
    EXPECT_EQ(m_Manager->ReportError(2, STATUS_UNSUCCESSFUL, 0, 1, 0, 0, 0, nullptr), 0x80u);
    // Only the kept copy of the last configuration remains.
    EXPECT_EQ(m_Counters.Objects(QV_TAG_ERROR_MANAGER), 1);
}

struct MatchCase {
    const char *Label;
    std::vector<ERROR_MANAGER_CONFIG_ENTRY> Entries;
    ULONG Facility;
    ULONG Status;
    ULONG Expected;
};
void PrintTo(const MatchCase &c, std::ostream *out) { *out << c.Label; }

class ErrorManagerMatchTest : public ErrorManagerTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(ErrorManagerMatchTest, FirstMatchingEntryGivesTheActions)
{
    const MatchCase &c = GetParam();
    ASSERT_EQ(Configure(c.Entries), STATUS_SUCCESS);
    EXPECT_EQ(m_Manager->ReportError(c.Facility, static_cast<NTSTATUS>(c.Status), 0, 10, 0, 0, 0, nullptr),
              c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ErrorManagerMatchTest,
    ::testing::Values(
        MatchCase{"ErrorStatusSeverity0", {{0, 0, 0, 0x100}}, 5, 0xE0120056, 0x100},
        MatchCase{"ErrorStatusSeverity3", {{0, 0, 3, 0x100}}, 5, 0xE0120056, 0x100},
        MatchCase{"InformationalSeverity1", {{0, 0, 1, 0x100}}, 5, 0x40000000, 0x100},
        MatchCase{"InformationalNotSeverity2", {{0, 0, 2, 0x100}}, 5, 0x40000000, 0},
        MatchCase{"InformationalNotSeverity3", {{0, 0, 3, 0x100}}, 5, 0x40000000, 0},
        MatchCase{"OnlyTheLowByteOfTheSeverity", {{0, 0, 0x302, 0x100}}, 5, 0x80000001, 0x100},
        MatchCase{"StatusMustEqual", {{0xE0120002, 0, 0, 0x1}, {0xE0120001, 0, 0, 0x2}}, 5, 0xE0120001, 0x2},
        MatchCase{"FacilityMustEqual", {{0, 6, 0, 0x1}, {0, 5, 0, 0x2}}, 5, 0xE0120001, 0x2},
        MatchCase{"GeneralEntryFirstHidesLaterOnes", {{0, 0, 0, 0x1}, {0xE0120001, 5, 0, 0x2}}, 5, 0xE0120001, 0x1},
        MatchCase{"NoEntryMatches", {{0xE0120002, 0, 0, 0x1}, {0, 9, 0, 0x2}}, 5, 0xE0120001, 0},
        MatchCase{"OtherBitsAreHandedBack", {{0, 0, 0, 0xFFFF0001}}, 5, 0xC0000001, 0xFFFF0001}),
    [](const ::testing::TestParamInfo<MatchCase> &entry) { return std::string(entry.param.Label); });

TEST_F(ErrorManagerTest, MatchAllEntryWritesSyslogAndThrowsTheEvent)
{
    UseRecordingBus();
    ASSERT_EQ(Configure({{0, 0, 0, 0x12}}), STATUS_SUCCESS);
    UCHAR bytes[] = {9, 8, 7, 6, 5};
    const SIZED_BUFFER buffer{sizeof(bytes), bytes};
    EXPECT_EQ(m_Manager->ReportError(77, static_cast<NTSTATUS>(0xE0120056), 0, 123, 0x11, 0x22, 0x33, &buffer),
              0x12u);

    const auto lines = m_Syslog.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Priority, LOG_DAEMON | LOG_ERR);
    EXPECT_EQ(lines[0].Message, "Velmonquist(20): Error Manager reported error in 77: 0:123 - 0xe0120056\n");

    ASSERT_EQ(m_Bus.Throws().size(), 1u);
    EXPECT_EQ(m_Bus.Throws()[0].How, RecordingBus::Kind::Queued);
    IEvent *event = m_Bus.Throws()[0].Event;
    EXPECT_EQ(event->GetEventId(), EVENT_ERROR_EVENT);
    auto u32 = [&](USHORT id) { return *static_cast<const ULONG *>(event->GetFieldData(id)); };
    auto u64 = [&](USHORT id) { return *static_cast<const ULONG64 *>(event->GetFieldData(id)); };
    EXPECT_EQ(u32(FIELD_ERROR_FACILITY), 77u);
    EXPECT_EQ(u32(FIELD_ERROR_STATUS), 0xE0120056u);
    EXPECT_EQ(u32(FIELD_ERROR_FILE), 0u);
    EXPECT_EQ(u32(FIELD_ERROR_LINE), 123u);
    EXPECT_EQ(u64(FIELD_ERROR_PARAMETER1), 0x11u);
    EXPECT_EQ(u64(FIELD_ERROR_PARAMETER2), 0x22u);
    EXPECT_EQ(u64(FIELD_ERROR_PARAMETER3), 0x33u);
    const auto *copy = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_ERROR_BUFFER));
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->Size, sizeof(bytes));
    EXPECT_NE(copy->Data, bytes);
    // The event owns its copy: the reporter's bytes may go.
    memset(bytes, 0, sizeof(bytes));
    EXPECT_EQ(copy->Data[0], 9);
    EXPECT_EQ(copy->Data[4], 5);
    EXPECT_EQ(event->GetFieldData(FIELD_ID_EVENT_HEADER) != nullptr, true);
    EXPECT_EQ(event->Marshal(), STATUS_SUCCESS);
    EXPECT_EQ(event->GetEventKind(), 0);
    m_Bus.ReleaseThrown();
}

TEST_F(ErrorManagerTest, EmptyOrMissingBufferAnswersNullForTheBufferField)
{
    UseRecordingBus();
    ASSERT_EQ(Configure({{0, 0, 0, ERROR_ACTION_THROW_EVENT}}), STATUS_SUCCESS);
    const SIZED_BUFFER empty{0, nullptr};
    m_Manager->ReportError(1, STATUS_UNSUCCESSFUL, 0, 1, 0, 0, 0, &empty);
    m_Manager->ReportError(1, STATUS_UNSUCCESSFUL, 0, 2, 0, 0, 0, nullptr);
    ASSERT_EQ(m_Bus.Throws().size(), 2u);
    for (const RecordingBus::Throw &thrown : m_Bus.Throws()) {
        EXPECT_EQ(thrown.Event->GetFieldData(FIELD_ERROR_BUFFER), nullptr);
        EXPECT_NE(thrown.Event->GetFieldData(FIELD_ERROR_LINE), nullptr);
    }
    EXPECT_TRUE(m_Syslog.Take().empty());
    m_Bus.ReleaseThrown();
}

TEST_F(ErrorManagerTest, NoCurrentBusDropsTheEventAndStillAnswersTheActions)
{
    ASSERT_EQ(Configure({{0, 0, 0, ERROR_ACTION_THROW_EVENT}}), STATUS_SUCCESS);
    UCHAR bytes[] = {1, 2, 3};
    const SIZED_BUFFER buffer{sizeof(bytes), bytes};
    EXPECT_EQ(m_Manager->ReportError(1, STATUS_UNSUCCESSFUL, 0, 1, 0, 0, 0, &buffer), ERROR_ACTION_THROW_EVENT);
    EXPECT_TRUE(m_Trace.Contains("Cannot get current event bus: ")) << m_Trace.Text();
    // The event and its copy are gone (checked again at teardown).
    EXPECT_EQ(m_Counters.Objects(QV_TAG_SIZED_DATA), 0);
}

TEST_F(ErrorManagerTest, DebuggerBreakWithoutADebuggerGoesOn)
{
    ASSERT_EQ(Configure({{0, 0, 0, ERROR_ACTION_DEBUG_BREAK}}), STATUS_SUCCESS);
    if (access("/proc/self/status", R_OK) != 0) {
        GTEST_SKIP() << "no /proc/self/status to tell whether a debugger is attached";
    }
    EXPECT_EQ(m_Manager->ReportError(1, STATUS_UNSUCCESSFUL, 0, 1, 0, 0, 0, nullptr), ERROR_ACTION_DEBUG_BREAK);
}

// ---- Messages ----------------------------------------------------------------

TEST_F(ErrorManagerTest, MessageLevelsChooseTheSyslogPriority)
{
    const struct {
        ULONG Level;
        int Priority;
    } cases[] = {{1, LOG_CRIT}, {2, LOG_ERR}, {3, LOG_WARNING}, {4, LOG_INFO}, {5, LOG_DEBUG}, {0, LOG_NOTICE},
                 {9, LOG_NOTICE}};
    for (const auto &c : cases) {
        m_Manager->LogMessage(c.Level, 7, "level %u says %s", c.Level, "hello");
        const auto lines = m_Syslog.Take();
        ASSERT_EQ(lines.size(), 1u) << c.Level;
        EXPECT_EQ(lines[0].Priority, LOG_DAEMON | c.Priority) << c.Level;
        EXPECT_EQ(lines[0].Message, "Velmonquist(7): level " + std::to_string(c.Level) + " says hello\n");
    }
}

TEST_F(ErrorManagerTest, RepeatsWithinFiveMinutesOfTheLastWrittenLineAreSuppressed)
{
    m_Manager->LogMessage(3, 9, "disk %s is full", "sda");
    g_Now += 200 * kSecond;
    m_Manager->LogMessage(3, 9, "disk %s is full", "sda"); // suppressed, does not move the window
    g_Now += 100 * kSecond - 1;                             // 300 s - 1 unit after the written one
    m_Manager->LogMessage(3, 9, "disk %s is full", "sda");
    EXPECT_EQ(m_Syslog.TakeMessages(), std::vector<std::string>{"Velmonquist(9): disk sda is full\n"});

    g_Now += 1; // exactly 300 s after the written one
    m_Manager->LogMessage(3, 9, "disk %s is full", "sda");
    EXPECT_EQ(m_Syslog.TakeMessages().size(), 1u);
    g_Now += 299 * kSecond;
    m_Manager->LogMessage(3, 9, "disk %s is full", "sda");
    EXPECT_TRUE(m_Syslog.TakeMessages().empty());
    EXPECT_EQ(m_Counters.Objects(QV_TAG_ERROR_LOG_ENTRY), 1);
}

TEST_F(ErrorManagerTest, AnotherLevelOrFacilityIsAnotherMessage)
{
    ErrorManagerPrintMessage(2, 9, "same text");
    ErrorManagerPrintMessage(3, 9, "same text");
    ErrorManagerPrintMessage(2, 10, "same text");
    ErrorManagerPrintMessage(2, 9, "same text");
    ErrorManagerPrintMessage(2, 9, "same text!");
    EXPECT_EQ(m_Syslog.TakeMessages(),
              (std::vector<std::string>{"Velmonquist(9): same text\n", "Velmonquist(9): same text\n",
                                        "Velmonquist(10): same text\n", "Velmonquist(9): same text!\n"}));
    EXPECT_EQ(m_Counters.Objects(QV_TAG_ERROR_LOG_ENTRY), 4);
}

TEST_F(ErrorManagerTest, TheLeastRecentlySeenOfFiftyOneMessagesIsForgotten)
{
    auto say = [&](int n) { m_Manager->LogMessage(4, 1, "message %d", n); };
    for (int n = 0; n < 50; ++n) {
        say(n);
    }
    EXPECT_EQ(m_Syslog.Take().size(), 50u);
    say(0); // seen again: now the most recent, not written
    EXPECT_TRUE(m_Syslog.Take().empty());
    say(50); // the 51st distinct message pushes out message 1
    EXPECT_EQ(m_Counters.Objects(QV_TAG_ERROR_LOG_ENTRY), 50);
    EXPECT_EQ(m_Syslog.TakeMessages(), std::vector<std::string>{"Velmonquist(1): message 50\n"});
    say(0);
    say(2);
    EXPECT_TRUE(m_Syslog.Take().empty());
    say(1);
    EXPECT_EQ(m_Syslog.TakeMessages(), std::vector<std::string>{"Velmonquist(1): message 1\n"});
    EXPECT_EQ(m_Counters.Objects(QV_TAG_ERROR_LOG_ENTRY), 50);
}

TEST_F(ErrorManagerTest, LongMessagesAreCutAndStillRecognised)
{
    const std::string longText(3000, 'x');
    m_Manager->LogMessage(2, 1, "%s", longText.c_str());
    m_Manager->LogMessage(2, 1, "%s", longText.c_str());
    const auto messages = m_Syslog.TakeMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Velmonquist(1): " + std::string(1047, 'x') + "\n");
}

// A syslog daemon that stops reading costs the sender one bounded wait, not a
// hang: the lines that find its queue full are dropped and counted, and lines
// flow again once it reads.
TEST_F(ErrorManagerTest, AFullSyslogQueueDropsLinesInsteadOfBlocking)
{
    int queueLength = 0;
    std::ifstream("/proc/sys/net/unix/max_dgram_qlen") >> queueLength;
    constexpr int kLines = 40;
    if (queueLength <= 0 || queueLength >= kLines) {
        GTEST_SKIP() << "the datagram queue length (" << queueLength << ") leaves no line to drop";
    }
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("qvsyslog-stalled." + std::to_string(getpid()))).string();
    std::filesystem::remove(path);
    const int daemon = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(daemon, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(daemon, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    SetErrorManagerSyslogPath(path.c_str());

    const ULONG64 before = GetErrorManagerDroppedSyslogLines();
    auto flood = std::async(std::launch::async, [&] {
        for (int n = 0; n < kLines; ++n) {
            m_Manager->LogMessage(4, 1, "flood %d", n);
        }
    });
    const bool finished = flood.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!finished) {
        // Closing the daemon's end releases a sender blocked on its queue.
        close(daemon);
        flood.wait();
        SetErrorManagerSyslogPath(nullptr);
        std::filesystem::remove(path);
        FAIL() << "the sender blocked on the full syslog queue";
    }
    const ULONG64 dropped = GetErrorManagerDroppedSyslogLines() - before;

    // The daemon reads again: what its queue held (about its length; the
    // kernel lets one more in) and what was dropped make up every line.
    char buffer[2048];
    int queued = 0;
    while (recv(daemon, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
        ++queued;
    }
    EXPECT_GE(queued, queueLength);
    EXPECT_LE(queued, queueLength + 1);
    EXPECT_EQ(dropped + static_cast<ULONG64>(queued), static_cast<ULONG64>(kLines));
    // The next line goes through and nothing more is dropped.
    m_Manager->LogMessage(4, 1, "after the flood");
    const ssize_t size = recv(daemon, buffer, sizeof(buffer) - 1, MSG_DONTWAIT);
    ASSERT_GT(size, 0);
    buffer[size] = '\0';
    EXPECT_NE(strstr(buffer, "Velmonquist(1): after the flood"), nullptr) << buffer;
    EXPECT_EQ(GetErrorManagerDroppedSyslogLines() - before, dropped);

    SetErrorManagerSyslogPath(nullptr);
    close(daemon);
    std::filesystem::remove(path);
}

TEST_F(ErrorManagerTest, WithTheLogBufferDisabledEveryMessageIsWrittenAndNoneKept)
{
    FakeSettingsReader store;
    store.Set(u"AFLAGS", {2, 0, 0, 0});
    ReadAgentFlagsFrom(&store, nullptr);
    for (int i = 0; i < 3; ++i) {
        m_Manager->LogMessage(2, 1, "again");
    }
    EXPECT_EQ(m_Syslog.Take().size(), 3u);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_ERROR_LOG_ENTRY), 0);
    ReadAgentFlagsFrom(nullptr, nullptr);
    EXPECT_EQ(QvGetAgentFlags(), 0u);
}

// ---- The instance ------------------------------------------------------------

TEST_F(ErrorManagerTest, OneInstanceReachedByPointerFactoryAndInterfaces)
{
    IErrorManager *second = reinterpret_cast<IErrorManager *>(uintptr_t{1});
    EXPECT_EQ(CreateErrorManager(&second), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(GetErrorManager(IID_IErrorManager), m_Manager);
    m_Trace.Clear();
    EXPECT_EQ(GetErrorManager(IID_IObject), nullptr);
    EXPECT_FALSE(m_Trace.Contains("GetErrorManager"));

    const ULONG count = m_Manager->GetRefCount();
    IObject *object = nullptr;
    ASSERT_EQ(CreateErrorManagerInstance(nullptr, &object), STATUS_SUCCESS);
    EXPECT_EQ(object, static_cast<IObject *>(m_Manager));
    EXPECT_EQ(m_Manager->GetRefCount(), count + 1);

    void *view = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IConfigurable, &view), STATUS_SUCCESS);
    auto *configurable = static_cast<IConfigurable *>(view);
    const std::vector<UCHAR> bytes = Config({{0, 0, 0, 0x20}});
    EXPECT_EQ(configurable->SetConfiguration(bytes.data(), bytes.size()), STATUS_SUCCESS);
    EXPECT_EQ(m_Manager->ReportError(1, STATUS_UNSUCCESSFUL, 0, 1, 0, 0, 0, nullptr), 0x20u);
    configurable->Release();
    ASSERT_EQ(object->QueryInterface(IID_IErrorManager, &view), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<IErrorManager *>(view), m_Manager);
    static_cast<IErrorManager *>(view)->Release();
    ASSERT_EQ(object->QueryInterface(IID_IObject, &view), STATUS_SUCCESS);
    static_cast<IObject *>(view)->Release();
    view = &view;
    EXPECT_EQ(object->QueryInterface(IID_IEventReceiver, &view), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(view, nullptr);
    object->Release();
    EXPECT_EQ(m_Manager->GetRefCount(), count);
}

TEST(ErrorManagerLifeTest, WithoutAnInstanceNothingIsHandedOutOrWritten)
{
    PoolCounters counters;
    SyslogListener syslog;
    ASSERT_TRUE(syslog.Ok());
    IObject *object = reinterpret_cast<IObject *>(uintptr_t{1});
    EXPECT_EQ(CreateErrorManagerInstance(nullptr, &object), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(object, nullptr);
    ErrorManagerPrintMessage(2, 1, "nobody hears this");
    EXPECT_TRUE(syslog.Take().empty());

    // Made and destroyed again: each time a fresh instance with its queue.
    for (int i = 0; i < 2; ++i) {
        IErrorManager *manager = nullptr;
        ASSERT_EQ(CreateErrorManager(&manager), STATUS_SUCCESS);
        ErrorManagerPrintMessage(2, 1, "heard %d", i);
        DestroyErrorManager();
        EXPECT_EQ(GetErrorManager(IID_IErrorManager), nullptr);
    }
    EXPECT_EQ(syslog.TakeMessages(), (std::vector<std::string>{"Velmonquist(1): heard 0\n", "Velmonquist(1): heard 1\n"}));
    DestroyErrorManager(); // nothing to destroy
    for (ULONG tag : {ULONG{QV_TAG_OBJECT}, QV_TAG_ERROR_MANAGER, QV_TAG_ERROR_LOG_ENTRY, ULONG{QV_TAG_QUEUE}}) {
        EXPECT_EQ(counters.Objects(tag), 0) << "pool tag " << tag;
    }
}

TEST(ErrorManagerLifeTest, TheQueueWorkerIsNamedErrman)
{
    IErrorManager *manager = nullptr;
    ASSERT_EQ(CreateErrorManager(&manager), STATUS_SUCCESS);
    // The worker names itself once it runs.
    const bool found = qv::testing::WaitUntil([] {
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "errman") {
                return true;
            }
        }
        return false;
    });
    DestroyErrorManager();
    EXPECT_TRUE(found);
}

// ---- On a real bus -----------------------------------------------------------

class ErrorManagerBusTest : public qv::testing::BusTest {};

const CLASS_TABLE_ENTRY kErrorBusClasses[] = {
    {CLID_EventBus, CreateEventBus},
    {CLID_ErrorManager, CreateErrorManagerInstance},
    {qv::testing::CLID_TestReceiver, CreatePlain<qv::testing::TestBusComponent, qv::testing::CLID_TestReceiver>},
    {qv::testing::CLID_TestFilter, CreatePlain<qv::testing::TestBusComponent, qv::testing::CLID_TestFilter>},
};

TEST_F(ErrorManagerBusTest, EarlyComponentConfigurationTurnsReportsIntoEventsOnTheCurrentBus)
{
    IErrorManager *manager = nullptr;
    ASSERT_EQ(CreateErrorManager(&manager), STATUS_SUCCESS);
    {
        // The built-in configuration's entries: every warning or error report
        // becomes an error event.
        qv::testing::BusHarness harness(R"(
            module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3EC class 0x3FC class 0x7E000001 class 0x7E000004 }
            data errman_config {
                u32 1  u32 8
                u32 0xE0120001 u32 0 u32 0 u32 0x02
                u32 0xE0120004 u32 0 u32 0 u32 0x02
                u32 0          u32 0 u32 2 u32 0x02
                u32 0          u32 0 u32 3 u32 0x02
                u32 0xE0120001 u32 0 u32 0 u32 0x02
                u32 0xE0120004 u32 0 u32 0 u32 0x02
                u32 0          u32 0 u32 2 u32 0x02
                u32 0          u32 0 u32 3 u32 0x02
            }
            early ErrorManager config errman_config
            field 140  ErrorStatus     type 3      wire 0
            field 141  ErrorFacility   type 3      wire 0
            field 142  ErrorFile       type 3      wire 0
            field 143  ErrorLine       type 3      wire 0
            field 144  ErrorParameter1 type 1      wire 0
            field 145  ErrorParameter2 type 1      wire 0
            field 146  ErrorParameter3 type 1      wire 0
            field 1791 ErrorBuffer     type 0x400F wire 2
            event 0x310000EF ErrorEvent {
                ErrorFacility ErrorStatus ErrorFile ErrorLine ErrorParameter1 ErrorParameter2 ErrorParameter3
                ErrorBuffer optional
            }
            data cloud { utf8 "cloud" }
            receiver cloud 0x7E000001 config cloud
            data pass { utf8 "pass" }
            filter pass 0x7E000004 config pass
            route ErrorEvent { node pass { yes { now cloud } } }
        )",
                                        {kErrorBusClasses, std::size(kErrorBusClasses)});
        ASSERT_TRUE(harness.Ok()) << harness.Error();
        ASSERT_EQ(harness.Start(), STATUS_SUCCESS) << Trace().Text();
        g_ActiveBus = harness.Bus();
        SetActiveEventBusRoutine(ActiveBus);

        std::vector<ULONG> lines;
        State().OnEvent("cloud", [&](const std::string &, const EVENT_DISPATCH_INFO *, IEvent *event, ULONG64) {
            lines.push_back(*static_cast<const ULONG *>(event->GetFieldData(FIELD_ERROR_LINE)));
        });
        EXPECT_EQ(manager->ReportError(0x40E, static_cast<NTSTATUS>(0xE0120004), 0, 11, 0, 0, 0, nullptr), 0x02u);
        EXPECT_EQ(manager->ReportError(0x40E, static_cast<NTSTATUS>(0x80000005), 0, 12, 0, 0, 0, nullptr), 0x02u);
        EXPECT_EQ(manager->ReportError(0x40E, static_cast<NTSTATUS>(0x40000000), 0, 13, 0, 0, 0, nullptr), 0u);
        EXPECT_EQ(lines, (std::vector<ULONG>{11, 12}));

        SetActiveEventBusRoutine(nullptr);
        g_ActiveBus = nullptr;
    }
    DestroyErrorManager();
}

// ---- Concurrency -------------------------------------------------------------

TEST_F(ErrorManagerTest, ReportsMessagesAndReconfigurationFromManyThreads)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::atomic<ULONG> unexpected{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const ULONG actions =
                    m_Manager->ReportError(100 + t, STATUS_UNSUCCESSFUL, 0, static_cast<ULONG>(i), 0, 0, 0, nullptr);
                if (actions != 0 && actions != 0x100 && actions != 0x200) {
                    unexpected.fetch_add(1);
                }
                m_Manager->LogMessage(2, static_cast<ULONG>(t), "thread message %d", i % 60);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            ASSERT_EQ(Configure({{0, 0, 0, (i % 2) != 0 ? 0x100u : 0x200u}}), STATUS_SUCCESS);
        }
    });
    for (int t = 0; t < 4; ++t) {
        threads[static_cast<size_t>(t)].join();
    }
    stop = true;
    threads.back().join();
    EXPECT_EQ(unexpected.load(), 0u);
    EXPECT_LE(m_Counters.Objects(QV_TAG_ERROR_LOG_ENTRY), 50);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_ERROR_MANAGER), 1);
    m_Syslog.Take();
}

} // namespace
