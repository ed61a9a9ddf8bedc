// Connections against a private dbus-daemon started by the test, with the
// stand-in systemd on it for the calls it answers, delays or never answers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dbus/dbus_connection.h"
#include "dbus/tests/private_bus.h"

namespace {

constexpr DbusObjectAddress kManager{"/org/freedesktop/systemd1", "org.freedesktop.systemd1",
                                     "org.freedesktop.systemd1.Manager"};

class DbusConnectionBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char *missing = qv::testing::MissingDbusTool()) {
            GTEST_SKIP() << missing << " is not installed (Debian dbus-daemon, python3-dbus, python3-gi)";
        }
        ASSERT_TRUE(m_Bus.Start());
    }
    void StartStandin() { ASSERT_TRUE(m_Standin.Start(m_Bus, SYSTEMD_STANDIN, 3)) << m_Standin.Ready(); }
    DbusConnection Open(DbusCallTimings timings = kDbusCallTimings)
    {
        DbusConnectionResult opened =
            DbusConnection::Open("unix", m_Bus.Parameters().c_str(), kDbusOpenTimeoutMs, timings);
        EXPECT_EQ(opened.m_Status, STATUS_SUCCESS);
        return std::move(opened.m_Connection);
    }
    qv::testing::PrivateBus m_Bus;
    qv::testing::SystemdStandin m_Standin;
};

TEST_F(DbusConnectionBus, HelloGivesTheUniqueNameAndSerialTwoIsNext)
{
    DbusConnection connection = Open();
    std::string name = connection.GetUniqueName().CStr();
    EXPECT_EQ(name.rfind(":1.", 0), 0u) << name;
    EXPECT_EQ(connection.GetNextSerial(), 2u);

    // The bus's NameAcquired signal arrives before this reply and is dropped.
    DbusMessageResult id = connection.CallMethod0(kDbusBusAddress, "GetId");
    ASSERT_EQ(id.m_Status, STATUS_SUCCESS);
    EXPECT_EQ(id.m_Message.GetType(), DbusMessageMethodReturn);
    ASSERT_EQ(id.m_Message.Body().Count(), 1u);
    EXPECT_EQ(id.m_Message.Body()[0]->GetTypeCode(), 's');
    EXPECT_EQ(connection.GetNextSerial(), 3u);
}

TEST_F(DbusConnectionBus, CallsErrorRepliesAndEarlierSerials)
{
    StartStandin();
    DbusConnection connection = Open();

    DbusMessageResult units = connection.CallMethod0(kManager, "ListUnits");
    ASSERT_EQ(units.m_Status, STATUS_SUCCESS);
    ASSERT_EQ(units.m_Message.GetType(), DbusMessageMethodReturn);
    ASSERT_EQ(units.m_Message.Body().Count(), 1u);
    const DbusValue *array = units.m_Message.Body()[0];
    ASSERT_EQ(array->GetTypeCode(), 'a');
    EXPECT_EQ(static_cast<const DbusArray *>(array)->ElementCount(), 3u);

    DbusValue *name = CreateDbusString("missing.service");
    DbusMessageResult missing = connection.CallMethod1(kManager, "GetUnit", name);
    EXPECT_EQ(name, nullptr);
    ASSERT_EQ(missing.m_Status, STATUS_SUCCESS);
    EXPECT_EQ(missing.m_Message.GetType(), DbusMessageError);
    EXPECT_STREQ(DbusErrorName(missing.m_Message), "org.freedesktop.systemd1.NoSuchUnit");
    EXPECT_EQ(DbusReplyStatus(missing.m_Message), STATUS_UNSUCCESSFUL);

    // A call of serial 1000 sent behind the connection's back: its reply
    // comes first and is discarded by the next call.
    DbusMessageResult stray = DbusMessage::BuildMethodCall(0, 1000, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                           "org.freedesktop.DBus", "GetId");
    ASSERT_EQ(stray.m_Message.SetEmptyBody(), STATUS_SUCCESS);
    ASSERT_EQ(connection.GetTransport().SendMessage(stray.m_Message, 1000), STATUS_SUCCESS);
    ULONG serial = connection.GetNextSerial();
    DbusValue *unit = CreateDbusString("unit1.service");
    DbusMessageResult found = connection.CallMethod1(kManager, "GetUnit", unit);
    ASSERT_EQ(found.m_Status, STATUS_SUCCESS);
    const DbusValue *reply = found.m_Message.GetHeaderField(DbusFieldReplySerial);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(static_cast<const DbusUInt32 *>(reply)->m_Value, serial);
    ASSERT_EQ(found.m_Message.Body().Count(), 1u);
    EXPECT_EQ(found.m_Message.Body()[0]->GetTypeCode(), 'o');
}

TEST_F(DbusConnectionBus, ASilentServiceTimesOutAndAKilledDaemonDisconnects)
{
    StartStandin();
    EXPECT_NE(m_Standin.Command(R"({"op": "replies", "mode": "silent"})").find("\"ok\""), std::string::npos);
    DbusConnection quick = Open({1000, 200});
    auto start = std::chrono::steady_clock::now();
    DbusMessageResult silent = quick.CallMethod0(kManager, "ListUnits");
    EXPECT_EQ(silent.m_Status, STATUS_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_TRUE(m_Standin.WaitFor("\"called\""));

    DbusConnection waiting = Open({1000, 20000});
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::thread caller([&] { status = waiting.CallMethod0(kManager, "ListUnits").m_Status; });
    // The stand-in says when the call reached it; then the daemon dies.
    EXPECT_TRUE(m_Standin.WaitFor("\"called\""));
    m_Bus.Kill();
    caller.join();
    EXPECT_EQ(status.load(), STATUS_REMOTE_DISCONNECT);
}

TEST_F(DbusConnectionBus, MonitorReceivesTheStandinsSignals)
{
    StartStandin();
    DbusConnection monitor = Open();
    EXPECT_EQ(monitor.BecomeMonitor(nullptr), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(monitor.BecomeMonitor("type='signal',sender='org.freedesktop.systemd1'"), STATUS_SUCCESS);
    EXPECT_NE(m_Standin.Command(R"({"op": "add", "name": "fresh.service"})").find("\"ok\""), std::string::npos);

    bool seen = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        DbusMessageResult got = monitor.ReceiveMessage(1000);
        if (got.m_Status != STATUS_SUCCESS) {
            continue;
        }
        const DbusValue *member = got.m_Message.GetHeaderField(DbusFieldMember);
        if (got.m_Message.GetType() == DbusMessageSignal && member != nullptr &&
            std::string(static_cast<const DbusString *>(member)->Text().CStr()) == "UnitNew") {
            ASSERT_EQ(got.m_Message.Body().Count(), 2u);
            EXPECT_STREQ(static_cast<const DbusString *>(got.m_Message.Body()[0])->Text().CStr(), "fresh.service");
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
}

// Messages the reference library builds and a real dbus-daemon validates and
// relays to us: each parses, or (past the parser's memory bound for its
// size) is skipped while the connection stays.
class DbusRelayedMessages : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *tool : {"/usr/bin/dbus-daemon", "/usr/bin/python3"}) {
            if (access(tool, X_OK) != 0) {
                GTEST_SKIP() << tool << " is not installed (Debian dbus-daemon, python3)";
            }
        }
        if (system("/usr/bin/python3 -c 'import dbus' 2>/dev/null") != 0) {
            GTEST_SKIP() << "python3-dbus is not installed";
        }
        ASSERT_TRUE(m_Bus.Start());
    }
    qv::testing::PrivateBus m_Bus;
};

TEST_F(DbusRelayedMessages, ValidMessagesParseAndOneTooLargeIsSkipped)
{
    DbusConnectionResult opened = DbusConnection::Open("unix", m_Bus.Parameters().c_str(), kDbusOpenTimeoutMs);
    ASSERT_EQ(opened.m_Status, STATUS_SUCCESS);
    DbusConnection &connection = opened.m_Connection;
    const std::string command = std::string("timeout 120 /usr/bin/python3 ") + DBUS_RELAY_DRIVER + " '" +
                                m_Bus.Address() + "' '" + connection.GetUniqueName().CStr() + "'";
    ASSERT_EQ(system(command.c_str()), 0) << command;

    // What arrives, in order: member and element count, or the skip status.
    std::vector<std::string> seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && (seen.empty() || seen.back() != "Done")) {
        DbusMessageResult got = connection.ReceiveMessage(5000);
        if (DbusSkippedMessage(got.m_Status)) {
            seen.push_back("skipped");
            continue;
        }
        if (got.m_Status != STATUS_SUCCESS) {
            seen.push_back("status " + std::to_string(got.m_Status));
            break;
        }
        const DbusValue *member = got.m_Message.GetHeaderField(DbusFieldMember);
        if (got.m_Message.GetType() != DbusMessageSignal || member == nullptr ||
            std::string(static_cast<const DbusString *>(member)->Text().CStr()) == "NameAcquired") {
            continue;
        }
        std::string entry = static_cast<const DbusString *>(member)->Text().CStr();
        const DbusValueVector &body = got.m_Message.Body();
        if (body.Count() == 1 && body[0]->GetTypeCode() == 'a') {
            entry += " " + std::to_string(static_cast<const DbusArray *>(body[0])->ElementCount());
        }
        seen.push_back(entry);
    }
    const std::vector<std::string> expected = {
        "ManyByteVariants 30000",
        "ManyByteArrays 30000",
        "ManyVariantArrays 30000",
        "ManyByteStructs 30000",
        "StructsAroundDictEntries",
        "SixtyFourDeep",
        "skipped",
        "Done",
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(connection.GetTransport().GetState(), DbusTransportAuthenticated);
    DbusMessageResult id = connection.CallMethod0(kDbusBusAddress, "GetId");
    EXPECT_EQ(id.m_Status, STATUS_SUCCESS);
}

TEST(DbusConnectionTarget, CheckCallTargetTable)
{
    std::string longName(256, 'a');
    struct Case {
        const char *m_Path;
        const char *m_Interface;
        NTSTATUS m_Status;
    } cases[] = {
        {"/org/freedesktop/DBus", "org.freedesktop.DBus", STATUS_SUCCESS},
        {"/", "org.freedesktop.DBus", STATUS_SUCCESS},
        {"/org/freedesktop/DBus/", "org.freedesktop.DBus", STATUS_UNSUCCESSFUL},
        {"", "org.freedesktop.DBus", STATUS_UNSUCCESSFUL},
        {"/org//DBus", "org.freedesktop.DBus", STATUS_UNSUCCESSFUL},
        {"/org/free-desktop", "org.freedesktop.DBus", STATUS_UNSUCCESSFUL},
        {"/org/freedesktop/DBus", longName.c_str(), STATUS_UNSUCCESSFUL},
        {"/org/freedesktop/DBus", longName.c_str() + 1, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DbusConnection::CheckCallTarget(c.m_Path, "org.freedesktop.DBus", c.m_Interface), c.m_Status)
            << c.m_Path;
    }
    // The guarded call refuses before sending: a connection never opened
    // would otherwise answer with its state.
    DbusConnection unopened;
    DbusValue *array = CreateDbusString("x");
    DbusValue *number = new DbusUInt32(0);
    EXPECT_EQ(unopened.CallMethodArrayU32("/bad/", "a.b", "a.b", "M", array, number).m_Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(number, nullptr);
}

} // namespace
