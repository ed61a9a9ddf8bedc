// The telemetry log: the line of each context type, a whole cycle against a
// golden text, links planted at the log's names, and readers during cycles.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "health/counter_array.h"
#include "health/telemetry_file_logger.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/text/strings.h"

namespace {

constexpr ULONG kTag = 1990;

std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

ReferencedUnicodeString *MakeString(const std::u16string &text)
{
    UNICODE_STRING source{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                          const_cast<PWSTR>(text.data())};
    ReferencedUnicodeString *string = nullptr;
    EXPECT_EQ(ReferencedUnicodeString::CreateVariant(&source, NonPagedPool, kTag, &string), STATUS_SUCCESS);
    return string;
}

ReferencedSizedBuffer *MakeBuffer(ULONG size, UCHAR first)
{
    ReferencedSizedBuffer *buffer = nullptr;
    EXPECT_EQ(ReferencedSizedBuffer::Create(size, NonPagedPool, kTag, &buffer), STATUS_SUCCESS);
    for (ULONG i = 0; i < size; ++i) {
        ReferencedSizedBuffer::GetBuffer(buffer)->Data[i] = static_cast<UCHAR>(first + i);
    }
    return buffer;
}

std::string Line(LONG64 value, const ReferencedValue &context)
{
    char buffer[TELEMETRY_LINE_SIZE];
    ULONG length = 0;
    EXPECT_EQ(FormatTelemetryCounterLine(buffer, sizeof(buffer), value, &context, &length), STATUS_SUCCESS);
    return std::string(buffer, length);
}

TEST(TelemetryFileLoggerTest, CounterLineOfEachContextType)
{
    ReferencedSizedBuffer *small = MakeBuffer(3, 0);
    const UCHAR bytes[] = {0x01, 0x02, 0xAB};
    memcpy(ReferencedSizedBuffer::GetBuffer(small)->Data, bytes, 3);
    ReferencedSizedBuffer *large = MakeBuffer(200, 0);
    ReferencedSizedBuffer *exact = MakeBuffer(128, 0);
    ReferencedUnicodeString *shortText = MakeString(u"QvSensor");
    ReferencedUnicodeString *longText = MakeString(std::u16string(300, u'x'));
    ReferencedUnicodeString *exactText = MakeString(std::u16string(128, u'y'));
    ReferencedUnicodeString *wide = MakeString(u"caf\u00e9");

    std::string bytes128;
    for (int i = 0; i < 128; ++i) {
        char hex[4];
        snprintf(hex, sizeof(hex), "%02X", i);
        bytes128 += (i == 0 ? "" : "-") + std::string(hex);
    }
    struct Case {
        const char *name;
        LONG64 value;
        ReferencedValue context;
        std::string expected;
    };
    const Case cases[] = {
        {"integer", -1, ReferencedValueInteger(255), "    0xff: -1\n"},
        {"text", 42, ReferencedValueText(0x6B6F6F62), "    book: 42\n"},
        {"text of eight", 1, ReferencedValueText(0x3837363534333231ull), "    12345678: 1\n"},
        {"buffer", 7, ReferencedValueBuffer(small), "    01-02-AB: 7\n"},
        {"buffer of 128", 3, ReferencedValueBuffer(exact), "    " + bytes128 + ": 3\n"},
        {"buffer of 200", 3, ReferencedValueBuffer(large), "    " + bytes128 + "...: 3\n"},
        {"string", 9, ReferencedValueString(shortText), "    QvSensor: 9\n"},
        {"string of 128", 9, ReferencedValueString(exactText), "    " + std::string(128, 'y') + ": 9\n"},
        {"string of 300", 9, ReferencedValueString(longText), "    " + std::string(128, 'x') + "...: 9\n"},
        {"non-ASCII string", 2, ReferencedValueString(wide), "    caf\xc3\xa9: 2\n"},
        {"no context", 5, ReferencedValue{0, REFERENCED_VALUE_NONE}, ""},
        {"unknown type", 5, ReferencedValue{1, 5}, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Line(c.value, c.context), c.expected) << c.name;
    }
    ReferencedSizedBuffer::Release(small);
    ReferencedSizedBuffer::Release(large);
    ReferencedSizedBuffer::Release(exact);
    for (ReferencedUnicodeString *s : {shortText, longText, exactText, wide}) {
        ReferencedUnicodeString::Release(s);
    }
}

class TelemetryLogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/qvtel-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_Dir = templ;
        m_Path = m_Dir + "/sarnel-qvtel_um.log";
        ASSERT_EQ(MakeTopNCounterProcessor(128, &m_Processor), STATUS_SUCCESS);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"Kinds");
        ASSERT_EQ(CreateCounterArrayByUnicodeString(COUNTER_ARRAY_GROWABLE, kTag, &name, 1, 8, &m_Array),
                  STATUS_SUCCESS);
        ReferencedSizedBuffer *buffer = MakeBuffer(2, 0xFE);
        ReferencedUnicodeString *text = MakeString(u"opens");
        const ReferencedValue keys[] = {ReferencedValueInteger(0x10), ReferencedValueText(0x6B6F6F62),
                                        ReferencedValueBuffer(buffer), ReferencedValueString(text),
                                        ReferencedValue{0, REFERENCED_VALUE_NONE}};
        for (int i = 0; i < 5; ++i) {
            ULONG index = 0;
            ASSERT_EQ(m_Array->AddCounter(&keys[i], &index), STATUS_SUCCESS);
            m_Array->Set(index, 40 - 10 * i);
        }
        ReferencedSizedBuffer::Release(buffer);
        ReferencedUnicodeString::Release(text);
    }
    void TearDown() override
    {
        DestroyCounterProcessor(m_Processor);
        if (m_Array != nullptr) {
            m_Array->Release();
        }
        std::string command = "rm -rf '" + m_Dir + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    // One whole cycle: a header and the array under two paths.
    void Cycle()
    {
        TelemetryFileLogger *logger = nullptr;
        ASSERT_EQ(MakeTelemetryFileLogger(m_Path.c_str(), &logger), STATUS_SUCCESS);
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, u"QVT/EventBus/Test/");
        EXPECT_EQ(logger->WriteCounterArray(&path, m_Array, m_Processor), STATUS_SUCCESS);
        RtlInitUnicodeString(&path, u"QVT/EventBus/Other/");
        EXPECT_EQ(logger->WriteCounterArray(&path, m_Array, m_Processor), STATUS_SUCCESS);
        TelemetryFileLogger::Destroy(logger);
    }

    static std::string Body(const std::string &path)
    {
        return "Path: " + path +
               "\nName: Kinds\nActive Count: 5\nProcessed Count: 5\n"
               "    0x10: 40\n"
               "    book: 30\n"
               "    FE-FF: 20\n"
               "    opens: 10\n"
               "\n";
    }

    std::string m_Dir;
    std::string m_Path;
    ICounterProcessor *m_Processor = nullptr;
    CounterArray *m_Array = nullptr;
};

TEST_F(TelemetryLogFileTest, CycleMatchesTheGoldenText)
{
    Cycle();
    const std::string text = ReadAll(m_Path);
    const std::string head = "Velmonquist Sensor Telemetry Log\n"
                             "Copyright (c) Velmonquist. All rights reserved.\n"
                             "Logfile Version: 0.1\n"
                             "Sensor Version: ";
    ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
    const size_t platform = text.find("\nPlatform: Linux\nTimestamp: ");
    ASSERT_NE(platform, std::string::npos);
    const size_t blank = text.find("\n\n", platform);
    ASSERT_NE(blank, std::string::npos);
    const std::string stamp = text.substr(platform + 28, blank - platform - 28);
    // 100-ns units since 1601: past 2020 (132223104000000000).
    EXPECT_GT(std::stoull(stamp), 132223104000000000ull);
    EXPECT_EQ(text.substr(blank + 2), Body("QVT/EventBus/Test/") + Body("QVT/EventBus/Other/"));

    struct stat info {};
    ASSERT_EQ(stat(m_Path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    // Nothing but the log is left in the folder after one cycle.
    EXPECT_NE(access((m_Path + ".1").c_str(), F_OK), 0);

    Cycle();
    EXPECT_EQ(ReadAll(m_Path + ".1"), text);
}

TEST_F(TelemetryLogFileTest, PlantedLinksAreNeverFollowed)
{
    const std::string victim = m_Dir + "/victim";
    const std::string other = m_Dir + "/other";
    for (const std::string &file : {victim, other}) {
        std::ofstream(file) << "keep";
    }
    ASSERT_EQ(symlink(victim.c_str(), m_Path.c_str()), 0);
    ASSERT_EQ(symlink(other.c_str(), (m_Path + ".1").c_str()), 0);

    Cycle();
    Cycle();
    EXPECT_EQ(ReadAll(victim), "keep");
    EXPECT_EQ(ReadAll(other), "keep");
    struct stat info {};
    ASSERT_EQ(lstat(m_Path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    ASSERT_EQ(lstat((m_Path + ".1").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_NE(ReadAll(m_Path).find(Body("QVT/EventBus/Other/")), std::string::npos);
}

TEST_F(TelemetryLogFileTest, FailedOpenLeavesNothingBehind)
{
    const std::string missing = m_Dir + "/no/such/dir/log";
    TelemetryFileLogger *logger = nullptr;
    qv::testing::PoolCounters pool;
    EXPECT_FALSE(NT_SUCCESS(MakeTelemetryFileLogger(missing.c_str(), &logger)));
    EXPECT_EQ(logger, nullptr);
    for (const ULONG tag : {QV_TAG_TELEMETRY_LOGGER, QV_TAG_TELEMETRY_LINE, QV_TAG_TELEMETRY_PATH_UTF8}) {
        EXPECT_EQ(pool.Objects(tag), 0) << tag;
    }
}

TEST_F(TelemetryLogFileTest, ReadersDuringCyclesSeeWholeFilesOnly)
{
    Cycle();
    const std::string whole = Body("QVT/EventBus/Test/") + Body("QVT/EventBus/Other/");
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const std::string text = ReadAll(m_Path);
            const size_t blank = text.find("\n\n");
            if (blank == std::string::npos || text.substr(blank + 2) != whole) {
                if (torn.fetch_add(1) == 0) {
                    ADD_FAILURE() << "torn read: [" << text << "]";
                }
            }
            reads.fetch_add(1);
        }
    });
    // Enough cycles that the reader lands in the middle of many of them.
    for (int i = 0; i < 300 || reads.load() < 50; ++i) {
        Cycle();
    }
    stop.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

} // namespace
