// The local firewall log: the line of each match (words, escapes, the
// dashes and "Unknown" of missing fields), the cut of an over-long line,
// rotation at 5 MiB, the bounded queue and the thread that drains it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/config/event_ids.h"
#include "network/firewall/firewall_logger.h"
#include "runtime/base/pool.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

namespace {

// An event with the fields the test sets.
class FakeEvent final : public IEvent {
public:
    explicit FakeEvent(ULONG id) : m_Id(id) {}
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ULONG GetEventId() override { return m_Id; }
    const void *GetFieldData(USHORT fieldId) override
    {
        auto it = m_Fields.find(fieldId);
        return it == m_Fields.end() ? nullptr : it->second;
    }
    NTSTATUS Marshal() override { return STATUS_SUCCESS; }
    LONG GetEventKind() override { return 0; }

    void Set(USHORT id, const void *value) { m_Fields[id] = value; }
    void Clear(USHORT id) { m_Fields.erase(id); }

private:
    ULONG m_Id;
    std::map<USHORT, const void *> m_Fields;
};

UNICODE_STRING Text(const std::u16string &text)
{
    return UNICODE_STRING{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                          reinterpret_cast<PWSTR>(const_cast<char16_t *>(text.data()))};
}

// A full IPv4 TCP match: allowed, outbound, 2024-03-05 06:07:08 UTC.
struct Ip4Match {
    ULONG64 RuleId = 77;
    ULONG64 Stamp = (1709618828ull + 11644473600ull) * 10000000ull + 1234567;
    ULONG Action = 1;
    UCHAR Direction = 0;
    UCHAR Protocol = 6;
    ULONG Local = 0x0A000001;  // 10.0.0.1
    ULONG Remote = 0xC0A80102; // 192.168.1.2
    USHORT LocalPort = 40000;
    USHORT RemotePort = 443;
    ULONG64 Upid = 1234;
    ULONG64 Raw = 99;
    std::u16string ImageText = u"/usr/bin/curl";
    std::u16string UserText = u"alice";
    UNICODE_STRING Image{};
    UNICODE_STRING User{};
    FakeEvent Event{EVENT_FIREWALL_RULE_IP4_MATCHED};

    Ip4Match()
    {
        Event.Set(FIELD_HBFW_RULE_ID, &RuleId);
        Event.Set(FIELD_CONTEXT_TIME_STAMP, &Stamp);
        Event.Set(FIELD_RULE_ACTION, &Action);
        Event.Set(FIELD_NET_CONNECTION_DIRECTION, &Direction);
        Event.Set(FIELD_NET_PROTOCOL, &Protocol);
        Event.Set(FIELD_NET_LOCAL_ADDRESS_IP4, &Local);
        Event.Set(FIELD_NET_REMOTE_ADDRESS_IP4, &Remote);
        Event.Set(FIELD_NET_LOCAL_PORT, &LocalPort);
        Event.Set(FIELD_NET_REMOTE_PORT, &RemotePort);
        Event.Set(FIELD_CONTEXT_PROCESS_ID, &Upid);
        Event.Set(FIELD_RAW_PROCESS_ID, &Raw);
        Refresh();
    }
    void Refresh()
    {
        Image = Text(ImageText);
        User = Text(UserText);
        Event.Set(FIELD_IMAGE_FILE_NAME, &Image);
        Event.Set(FIELD_USER_NAME, &User);
    }
};

std::string Render(IEvent *event, NTSTATUS *status = nullptr)
{
    HbfwLogEntry entry;
    EXPECT_EQ(BuildLogEntry(event, &entry), STATUS_SUCCESS);
    std::string buffer(HBFW_LOG_LINE_BUFFER, '\0');
    SIZE_T length = 0;
    const NTSTATUS result = FormatRuleMatchedLine(entry, buffer.data(), buffer.size(), &length);
    if (status != nullptr) {
        *status = result;
    }
    buffer.resize(length);
    return buffer;
}

TEST(FirewallLogger, Lines)
{
    Ip4Match match;
    EXPECT_EQ(Render(&match.Event), "2024-03-05 06:07:08.000,77,Allow,Outbound,TCP (6),10.0.0.1,40000,192.168.1.2,443,"
                                    "/usr/bin/curl,1234,99,alice\n");

    // Commas and line breaks of both outside strings are escaped; a quote is not.
    match.ImageText = u"/opt/a,b\n\"c\r";
    match.UserText = u"eve,x\ny";
    match.Refresh();
    EXPECT_EQ(Render(&match.Event), "2024-03-05 06:07:08.000,77,Allow,Outbound,TCP (6),10.0.0.1,40000,192.168.1.2,443,"
                                    "/opt/a\\,b\\n\"c\\r,1234,99,eve\\,x\\ny\n");

    // Without image and user: "Unknown" for TCP, "-" for ICMP; no process ids.
    match.Event.Clear(FIELD_IMAGE_FILE_NAME);
    match.Event.Clear(FIELD_USER_NAME);
    match.Event.Clear(FIELD_CONTEXT_PROCESS_ID);
    match.Event.Clear(FIELD_RAW_PROCESS_ID);
    EXPECT_NE(Render(&match.Event).find(",443,Unknown,-,-,Unknown\n"), std::string::npos);
    match.Protocol = 1;
    match.Event.Clear(FIELD_NET_LOCAL_PORT);
    match.Event.Clear(FIELD_NET_REMOTE_PORT);
    EXPECT_NE(Render(&match.Event).find("ICMP (1),10.0.0.1,0,192.168.1.2,0,-,-,-,-\n"), std::string::npos);

    qv::testing::TraceCapture trace;
    match.Direction = 7;
    match.Action = 9;
    match.Protocol = 200;
    EXPECT_NE(Render(&match.Event).find(",77,Invalid,Invalid,Invalid (200),"), std::string::npos);
    EXPECT_TRUE(trace.Contains("Unsupported direction: 7; using 'Invalid'"));
    EXPECT_TRUE(trace.Contains("Unsupported action: 9; using 'Invalid'"));

    struct Missing {
        USHORT Field;
        const char *Message;
    };
    for (const Missing &m : {Missing{FIELD_HBFW_RULE_ID, "missing field HbfwRuleId"},
                             Missing{FIELD_RULE_ACTION, "missing field RuleAction"},
                             Missing{FIELD_NET_REMOTE_ADDRESS_IP4, "missing field RemoteAddressIP4"}}) {
        Ip4Match partial;
        partial.Event.Clear(m.Field);
        HbfwLogEntry entry;
        EXPECT_EQ(BuildLogEntry(&partial.Event, &entry), STATUS_FIELD_DATA_NOT_FOUND) << m.Message;
        EXPECT_TRUE(trace.Contains(m.Message)) << m.Message;
    }
}

TEST(FirewallLogger, Ip6AndBadAddress)
{
    Ip4Match base;
    FakeEvent event(EVENT_FIREWALL_RULE_IP6_MATCHED);
    UCHAR local[16] = {0xFE, 0x80};
    local[15] = 1;
    UCHAR remote[16] = {0x20, 0x01, 0x0D, 0xB8};
    remote[15] = 2;
    SIZED_BUFFER localBuffer{16, local};
    SIZED_BUFFER remoteBuffer{16, remote};
    for (USHORT id : {FIELD_HBFW_RULE_ID, FIELD_CONTEXT_TIME_STAMP, FIELD_RULE_ACTION, FIELD_NET_CONNECTION_DIRECTION,
                      FIELD_NET_PROTOCOL}) {
        event.Set(id, base.Event.GetFieldData(id));
    }
    event.Set(FIELD_NET_LOCAL_ADDRESS_IP6, &localBuffer);
    event.Set(FIELD_NET_REMOTE_ADDRESS_IP6, &remoteBuffer);
    EXPECT_NE(Render(&event).find(",TCP (6),fe80::1,0,2001:db8::2,0,Unknown,-,-,Unknown\n"), std::string::npos);
    SIZED_BUFFER shortBuffer{4, remote};
    event.Set(FIELD_NET_REMOTE_ADDRESS_IP6, &shortBuffer);
    HbfwLogEntry entry;
    EXPECT_EQ(BuildLogEntry(&event, &entry), STATUS_INVALID_LOCAL_PORT);
}

TEST(FirewallLogger, LongLineIsCut)
{
    Ip4Match match;
    match.ImageText = std::u16string(9000, u'a');
    match.Refresh();
    NTSTATUS status = STATUS_SUCCESS;
    const std::string line = Render(&match.Event, &status);
    EXPECT_EQ(status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(line.size(), 8745u);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), 8744u);
}

class FirewallLoggerFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Path = (m_Root.Path() / "log" / "sarnel-hbfw.log").string();
        m_Logger = new (QvNonPaged, QV_TAG_OBJECT) FirewallLogger(nullptr);
        ASSERT_EQ(m_Logger->Initialize(m_Path.c_str()), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        m_Logger->Release();
        FirewallLogger::SetQueueLimitsForTest(HBFW_LOG_QUEUE_ENTRIES, HBFW_LOG_QUEUE_BYTES);
    }
    std::string Read(const std::string &path) const
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    qv::testing::TempRoot m_Root;
    std::string m_Path;
    FirewallLogger *m_Logger = nullptr;
};

TEST_F(FirewallLoggerFile, QueueDrainsIntoTheFile)
{
    Ip4Match match;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m_Logger->QueueEvent(&match.Event), STATUS_SUCCESS);
    }
    ASSERT_TRUE(m_Logger->WaitIdle(10000));
    const std::string text = Read(m_Path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_EQ(text.rfind("2024-03-05 06:07:08.000,77,Allow", 0), 0u);
    EXPECT_EQ(m_Logger->Dropped(), 0u);
}

TEST_F(FirewallLoggerFile, BoundedQueueDropsAndCounts)
{
    Ip4Match match;
    qv::testing::TraceCapture trace;
    FirewallLogger::SetQueueLimitsForTest(0, HBFW_LOG_QUEUE_BYTES);
    EXPECT_EQ(m_Logger->QueueEvent(&match.Event), STATUS_BUFFER_TOO_SMALL);
    FirewallLogger::SetQueueLimitsForTest(HBFW_LOG_QUEUE_ENTRIES, 100);
    EXPECT_EQ(m_Logger->QueueEvent(&match.Event), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(m_Logger->Dropped(), 2u);
    EXPECT_TRUE(trace.Contains("Firewall Local Log Queue is full, event will not be logged"));
}

TEST_F(FirewallLoggerFile, RotatesAtFiveMebibytes)
{
    Ip4Match match;
    match.ImageText = std::u16string(9000, u'b');
    match.Refresh();
    HbfwLogEntry entry;
    ASSERT_EQ(BuildLogEntry(&match.Event, &entry), STATUS_SUCCESS);
    // 8745-byte lines: 599 fit in 5 MiB, the 600th rotates.
    for (int i = 0; i < 600; ++i) {
        ASSERT_TRUE(NT_SUCCESS(m_Logger->WriteRuleMatchedLogEntry(entry)));
    }
    EXPECT_EQ(std::filesystem::file_size(m_Path + ".1"), 599u * 8745u);
    EXPECT_EQ(std::filesystem::file_size(m_Path), 8745u);
}

} // namespace
