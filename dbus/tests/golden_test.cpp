// Messages of the reference library, captured from a private dbus-daemon
// with dbus-monitor --binary, against ours: each parses to the values the
// driver sent and encodes back to the same bytes; ours, sent through the
// daemon in both byte orders, read back in the reference library to the
// same values.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dbus/dbus_message.h"

namespace {

using Bytes = std::vector<UCHAR>;

std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Text(const DbusValue *v)
{
    if (v == nullptr) {
        return "";
    }
    if (v->GetTypeCode() == 's') {
        return static_cast<const DbusString *>(v)->Text().CStr();
    }
    if (v->GetTypeCode() == 'o') {
        return static_cast<const DbusObjectPath *>(v)->Text().CStr();
    }
    return "";
}

class DbusGolden : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *tool : {"/usr/bin/python3", "/usr/bin/dbus-daemon", "/usr/bin/dbus-monitor"}) {
            if (access(tool, X_OK) != 0) {
                GTEST_SKIP() << tool << " is not installed (Debian dbus-daemon, dbus-bin, python3)";
            }
        }
        if (system("/usr/bin/python3 -c 'import dbus' 2>/dev/null") != 0) {
            GTEST_SKIP() << "python3-dbus is not installed";
        }
        char folder[] = "/tmp/qv-dbus-golden-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_Work = folder;
    }
    void TearDown() override
    {
        if (!m_Work.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_Work, ignored);
        }
    }
    // The driver under a time-out of its own; its exit status.
    int Driver(const char *mode)
    {
        std::string command =
            std::string("timeout 100 /usr/bin/python3 ") + DBUS_GOLDEN_DRIVER + " " + mode + " " + m_Work;
        return system(command.c_str());
    }
    std::string m_Work;
};

TEST_F(DbusGolden, ReferenceMessagesParseToTheirValuesAndEncodeBack)
{
    ASSERT_EQ(Driver("capture"), 0);
    std::string capture = ReadAll(m_Work + "/capture.bin");
    std::string sender = ReadAll(m_Work + "/sender");
    ASSERT_FALSE(capture.empty());
    ASSERT_FALSE(sender.empty());

    std::ofstream ours(m_Work + "/ours.jsonl", std::ios::binary);
    ULONG offset = 0;
    int parsed = 0;
    int replayed = 0;
    int orders[2] = {0, 0};
    while (offset < capture.size()) {
        DbusReader reader = DbusReader::Over(capture.data(), static_cast<ULONG>(capture.size()));
        reader.m_Position = offset;
        DbusMessage message;
        ASSERT_EQ(message.Parse(reader), STATUS_SUCCESS) << "at " << offset;
        Bytes original(capture.begin() + offset, capture.begin() + reader.m_Position);
        DbusByteOrder order = original[0] == 'B' ? DbusBigEndian : DbusLittleEndian;
        ++orders[order];
        DbusByteBuffer encoded;
        ASSERT_EQ(message.Marshal(order, encoded), STATUS_SUCCESS);
        EXPECT_EQ(Bytes(encoded.Data(), encoded.Data() + encoded.Length()), original) << "at " << offset;
        // The same bytes from the values alone, and through the other order
        // and back.
        DbusByteBuffer fromValues;
        ASSERT_EQ(message.MarshalValues(order, fromValues), STATUS_SUCCESS);
        EXPECT_EQ(Bytes(fromValues.Data(), fromValues.Data() + fromValues.Length()), original) << "at " << offset;
        DbusByteBuffer swapped;
        ASSERT_EQ(message.Marshal(order == DbusLittleEndian ? DbusBigEndian : DbusLittleEndian, swapped),
                  STATUS_SUCCESS);
        DbusReader swappedReader = DbusReader::Over(swapped.Data(), static_cast<ULONG>(swapped.Length()));
        DbusMessage back;
        ASSERT_EQ(back.Parse(swappedReader), STATUS_SUCCESS) << "at " << offset;
        DbusByteBuffer again;
        ASSERT_EQ(back.Marshal(order, again), STATUS_SUCCESS);
        EXPECT_EQ(Bytes(again.Data(), again.Data() + again.Length()), original) << "at " << offset;
        offset = reader.m_Position;
        ++parsed;

        // Only what the driver sent from its table is compared.
        std::string member = Text(message.GetHeaderField(DbusFieldMember));
        std::string from = Text(message.GetHeaderField(DbusFieldSender));
        if (from.empty() || sender.find(from + "\n") == std::string::npos || member == "Hello" || member == "Ready" ||
            member == "Done" || member.rfind("Ask", 0) == 0) {
            continue;
        }
        // Keyed as the driver logs it: member, error name or reply serial.
        std::string key = !member.empty() ? member : Text(message.GetHeaderField(DbusFieldErrorName));
        const DbusValue *replySerial = message.GetHeaderField(DbusFieldReplySerial);
        if (key.empty() && replySerial != nullptr) {
            key = "return:" + std::to_string(static_cast<const DbusUInt32 *>(replySerial)->m_Value);
        }
        // A storage grows its block to the exact size at every append, and
        // reuses a block that Clear left: one block of ample size first keeps
        // the rendering of a large body from copying itself at every value
        // (under ASan each of those copies is a fresh mapping).
        DbusStringStorage text;
        ASSERT_EQ(text.Append(std::string(8 * original.size() + 4096, ' ').data(), 8 * original.size() + 4096),
                  STATUS_SUCCESS);
        text.Clear();
        ASSERT_EQ(text.AppendCStr((key + "\t[").c_str()), STATUS_SUCCESS);
        for (ULONG64 i = 0; i < message.Body().Count(); ++i) {
            ASSERT_EQ(text.AppendCStr(i == 0 ? "" : ", "), STATUS_SUCCESS);
            ASSERT_EQ(message.Body()[i]->ToText(text), STATUS_SUCCESS);
        }
        ASSERT_EQ(text.AppendCStr("]\n"), STATUS_SUCCESS);
        ours.write(text.CStr(), static_cast<std::streamsize>(text.Length()));

        // Signals go back through the daemon from us, in both orders.
        // (A raw socket passes no descriptors, so none that carries one.)
        if (message.GetType() == DbusMessageSignal && message.GetHeaderField(DbusFieldUnixFds) == nullptr &&
            replayed < 40) {
            for (DbusByteOrder replayOrder : {DbusLittleEndian, DbusBigEndian}) {
                DbusByteBuffer wire;
                ASSERT_EQ(message.Marshal(replayOrder, wire), STATUS_SUCCESS);
                char name[64];
                snprintf(name, sizeof(name), "/replay-%03d.bin", ++replayed);
                std::ofstream(m_Work + name, std::ios::binary)
                    .write(reinterpret_cast<const char *>(wire.Data()), static_cast<std::streamsize>(wire.Length()));
            }
        }
    }
    ours.close();
    EXPECT_GT(parsed, 80);
    EXPECT_GT(orders[DbusLittleEndian], 0);
    // The table's values, as our text form, through Python's json module.
    EXPECT_EQ(Driver("compare"), 0);

    // Ours through the daemon: our Hello first, then the signals in both
    // orders, read back by the reference library.
    DbusMessageResult hello = DbusMessage::BuildMethodCall(0, 1, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                           "org.freedesktop.DBus", "Hello");
    ASSERT_EQ(hello.m_Status, STATUS_SUCCESS);
    ASSERT_EQ(hello.m_Message.SetEmptyBody(), STATUS_SUCCESS);
    DbusByteBuffer helloWire;
    ASSERT_EQ(hello.m_Message.Marshal(DbusLittleEndian, helloWire), STATUS_SUCCESS);
    std::ofstream(m_Work + "/replay-000.bin", std::ios::binary)
        .write(reinterpret_cast<const char *>(helloWire.Data()), static_cast<std::streamsize>(helloWire.Length()));
    ASSERT_GT(replayed, 20);
    EXPECT_EQ(Driver("replay"), 0);
}

} // namespace
