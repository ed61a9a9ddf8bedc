// The log collector channel: a table of files from the channel writer with
// the status each gets and the line it logs, and the configuration records
// the good ones give.

#include <gtest/gtest.h>

#include <string>

#include "companions/logcollector/logcollector_channel.h"
#include "core/testing/manifest_bus.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/logcollector_source.h"

namespace {

using qvsim::LogCollectorChannelLayout;
using qvsim::LogCollectorRecordLayout;

struct Kept : ILogCollectorConfigurationSink {
    ~Kept() { ReleaseLogCollectorConfiguration(Configuration); }
    void TakeConfiguration(LogCollectorConfiguration *configuration) override
    {
        ReferenceLogCollectorConfiguration(configuration);
        ReleaseLogCollectorConfiguration(Configuration);
        Configuration = configuration;
        ++Calls;
    }
    LogCollectorConfiguration *Configuration = nullptr;
    int Calls = 0;
};

std::string Text(const ANSI_STRING *text)
{
    return text == nullptr ? "<none>" : std::string(text->Buffer, text->Length);
}

LogCollectorChannelLayout Good() { return qvsim::LogCollectorConfigurationLayout(true, "https://u", "tok", "bear", 7); }

struct Case {
    const char *Name;
    std::vector<uint8_t> File;
    NTSTATUS Status;
    const char *Logged;
};

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    auto bytes = qvsim::BuildLogCollectorChannel(Good());
    bytes.resize(39);
    cases.push_back({"39 bytes", bytes, STATUS_BAD_CONFIGURATION, "1053 channel file is too small. 39 < 40."});
    LogCollectorChannelLayout layout = Good();
    layout.FileSizeDelta = 1;
    cases.push_back({"size one over", qvsim::BuildLogCollectorChannel(layout), STATUS_INVALID_LOCAL_PORT,
                     "Log Collector ChannelFileSize and received ContentSize mismatch"});
    layout = Good();
    layout.Format = 61;
    cases.push_back({"format 61", qvsim::BuildLogCollectorChannel(layout), STATUS_INVALID_PARAMETER_1,
                     "Received unexpected channel. Version:1, Id:1053, Format:61"});
    layout = Good();
    layout.FormatVersion = 2;
    cases.push_back({"format version 2", qvsim::BuildLogCollectorChannel(layout), STATUS_INVALID_LOCAL_PORT,
                     "Expected version: 1, version received: 2"});
    layout = Good();
    LogCollectorRecordLayout wide;
    wide.Key = 77;
    wide.Type = 4;
    wide.Bytes = {1, 2, 3, 4};
    wide.Count = 0x40000000;
    layout.Records.push_back(wide);
    cases.push_back({"count 0x40000000", qvsim::BuildLogCollectorChannel(layout), STATUS_BAD_CONFIGURATION,
                     "Values count times size is over 32bit type: 4, count: 1073741824"});
    layout = Good();
    wide.Count = 2; // 8 bytes claimed, 4 present at the end of the file
    layout.Records.push_back(wide);
    cases.push_back({"values past the end", qvsim::BuildLogCollectorChannel(layout), STATUS_BAD_CONFIGURATION,
                     "Pointer out of range, type: 4"});
    layout = Good();
    layout.Records[1].DeclaredLengths = {400};
    cases.push_back({"string past the end", qvsim::BuildLogCollectorChannel(layout), STATUS_BAD_CONFIGURATION,
                     "Value provider pointer with index 0 is out of range"});
    layout = Good();
    layout.Records[2].Count = 0;
    cases.push_back({"no values", qvsim::BuildLogCollectorChannel(layout), STATUS_BAD_CONFIGURATION,
                     "ValuesCount is 0, at least one value is a must!"});
    layout = Good();
    layout.EntryCount = 9;
    cases.push_back({"entries past the end", qvsim::BuildLogCollectorChannel(layout), STATUS_BAD_CONFIGURATION,
                     "Failed to validate Log collector configuration at index 4."});
    layout = Good();
    layout.Records[1].Texts = {"one", "two"};
    cases.push_back({"two URLs", qvsim::BuildLogCollectorChannel(layout), STATUS_BAD_CONFIGURATION,
                     "Unexpected ValueCount 2 for Key a"});
    layout = Good();
    layout.Records.pop_back();
    cases.push_back({"enabled without a bearer value", qvsim::BuildLogCollectorChannel(layout),
                     STATUS_INVALID_PARAMETER, "Invalid installation configurations"});
    layout = Good();
    layout.Records[1].Texts = {std::string("\0ab", 3)};
    cases.push_back(
        {"URL starting with NUL", qvsim::BuildLogCollectorChannel(layout), STATUS_PB_MALFORMED, "Failed to set Url"});
    layout = Good();
    layout.Records[0].Type = 999; // the wanted key's values were never checked
    cases.push_back({"wanted key of an unknown type", qvsim::BuildLogCollectorChannel(layout), STATUS_BAD_CONFIGURATION,
                     "Unexpected value provider type 3e7 for Key 5"});
    return cases;
}

TEST(LogCollectorChannelTest, RefusedFilesGiveTheirStatusAndReachNoSink)
{
    qv::testing::PoolCounters pool;
    for (const Case &c : Cases()) {
        SCOPED_TRACE(c.Name);
        qv::testing::TraceCapture trace;
        Kept kept;
        EXPECT_EQ(ProcessLogCollectorChannelFile(&kept, c.File.data(), c.File.size()), c.Status);
        EXPECT_EQ(kept.Calls, 0);
        EXPECT_TRUE(trace.Contains(c.Logged)) << trace.Text();
    }
    EXPECT_EQ(pool.Objects(QV_TAG_LOG_COLLECTOR), 0);
}

TEST(LogCollectorChannelTest, RangeFailuresAreReportedWithTheirSite)
{
    qv::testing::RecordingErrorManager errors;
    LogCollectorChannelLayout layout = Good();
    LogCollectorRecordLayout wide;
    wide.Key = 77;
    wide.Type = 4;
    wide.Bytes = {1, 2, 3, 4};
    wide.Count = 0x40000000;
    layout.Records.push_back(wide);
    const auto file = qvsim::BuildLogCollectorChannel(layout);
    Kept kept;
    ProcessLogCollectorChannelFile(&kept, file.data(), file.size());
    ASSERT_EQ(errors.Reports().size(), 1u);
    const auto &report = errors.Reports()[0];
    EXPECT_EQ(report.Facility, CLID_LogCollectorManager);
    EXPECT_EQ(report.Status, STATUS_REPORT_CONTENT_SIZE);
    EXPECT_EQ(report.Line, 498u);
    EXPECT_EQ(report.Parameters[0], 1053u);
    EXPECT_EQ(report.Parameters[1], 7u);
    EXPECT_EQ(report.Parameters[2], 2u);
}

TEST(LogCollectorChannelTest, GoodFilesGiveTheirConfiguration)
{
    struct Good {
        const char *Name;
        LogCollectorChannelLayout Layout;
        bool Enabled;
        const char *Url;
        const char *Token;
        const char *Bearer;
    };
    std::vector<Good> cases;
    cases.push_back({"enabled", ::Good(), true, "https://u", "tok", "bear"});
    cases.push_back({"disabled, no secrets", qvsim::LogCollectorConfigurationLayout(false, "", "", ""), false, "<none>",
                     "<none>", "<none>"});
    LogCollectorChannelLayout wanted2 = ::Good();
    wanted2.Records[0] = qvsim::LogCollectorWanted(2);
    cases.push_back({"wanted byte 2", wanted2, false, "https://u", "tok", "bear"});
    LogCollectorChannelLayout cut = ::Good();
    cut.Records[1].Texts = {std::string("abc\0d", 5)};
    cases.push_back({"URL cut at its NUL", cut, true, "abc", "tok", "bear"});
    LogCollectorChannelLayout extras = ::Good();
    LogCollectorRecordLayout unknown;
    unknown.Key = 99;
    unknown.Type = 0x1234;
    unknown.Count = 0x7FFFFFFF;
    unknown.NullValues = true;
    extras.Records.push_back(unknown);
    LogCollectorRecordLayout blobs;
    blobs.Key = 100;
    blobs.Type = 4097;
    blobs.Texts = {"xy", "", "zzz"};
    extras.Records.push_back(blobs);
    LogCollectorRecordLayout wide;
    wide.Key = 101;
    wide.Type = 7;
    wide.Texts = {std::string("a\0b\0", 4)};
    extras.Records.push_back(wide);
    LogCollectorRecordLayout none;
    none.Key = 102;
    none.Type = 1;
    extras.Records.push_back(none);
    cases.push_back({"other keys and types", extras, true, "https://u", "tok", "bear"});

    qv::testing::PoolCounters pool;
    for (const Good &c : cases) {
        SCOPED_TRACE(c.Name);
        qv::testing::TraceCapture trace;
        const auto file = qvsim::BuildLogCollectorChannel(c.Layout);
        {
            Kept kept;
            ASSERT_EQ(ProcessLogCollectorChannelFile(&kept, file.data(), file.size()), STATUS_SUCCESS) << trace.Text();
            ASSERT_EQ(kept.Calls, 1);
            EXPECT_EQ(kept.Configuration->Enabled, c.Enabled);
            EXPECT_EQ(Text(kept.Configuration->Url), c.Url);
            EXPECT_EQ(Text(kept.Configuration->Token), c.Token);
            EXPECT_EQ(Text(kept.Configuration->BearerToken), c.Bearer);
            EXPECT_EQ(kept.Configuration->ConfigurationVersion, c.Layout.ConfigurationVersion);
            EXPECT_EQ(kept.Configuration->ReferenceCount, 1);
        }
        if (std::string(c.Name) == "other keys and types") {
            EXPECT_TRUE(trace.Contains("Unknown value provider type: 1234")) << trace.Text();
        }
        // Secrets never reach the log.
        EXPECT_FALSE(trace.Contains("tok")) << trace.Text();
        EXPECT_FALSE(trace.Contains("bear")) << trace.Text();
    }
    EXPECT_EQ(pool.Objects(QV_TAG_LOG_COLLECTOR), 0);
}

} // namespace
