// One helper run through the task runner: stand-in helpers (shell scripts)
// that write more than a pipe holds, too little, or hang before or after
// their outputs, and the real helper's rules-version query.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "response/analysis/analysis_job.h"
#include "response/analysis/job_outputs.h"
#include "tools/predict/standin/fpm_package.h"

namespace {

namespace fs = std::filesystem;

class AnalysisJobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/analysis-job.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Dir = pattern;
        PredictionRecord record{};
        record.Verdict.Class = 4;
        WriteFile("record", std::string(reinterpret_cast<char *>(&record), sizeof(record)));
        WriteFile("target", "target bytes");
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_Dir, ec);
    }

    std::string WriteFile(const std::string &name, const std::string &bytes)
    {
        std::string path = (m_Dir / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // A stand-in helper: a shell script given the record's path as $1.
    NTSTATUS RunScript(const std::string &body, ULONG flags, ULONG timeoutMs, AnalysisJobOutputs *outputs)
    {
        m_Script = WriteFile("helper.sh", "#!/bin/sh\n" + body + "\n");
        fs::permissions(m_Script, fs::perms::owner_all);
        m_Record = (m_Dir / "record").string();
        m_Argv[0] = m_Script.data();
        m_Argv[1] = m_Record.data();
        m_Argv[2] = nullptr;
        AnalysisJobSpec spec{};
        spec.Path = "target";
        spec.TargetFd = open((m_Dir / "target").c_str(), O_RDONLY | O_CLOEXEC);
        spec.RulesFd = -1;
        spec.Flags = flags;
        spec.Argv = m_Argv;
        spec.WorkingDirectory = m_Dir.c_str();
        spec.MountNamespaceFd = -1;
        spec.TraceLogFd = -1;
        NTSTATUS status = m_Job.Start(spec);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        return m_Job.Collect(timeoutMs, -1, outputs);
    }

    fs::path m_Dir;
    std::string m_Script;
    std::string m_Record;
    char *m_Argv[3] = {};
    AnalysisJob m_Job;
};

std::unique_ptr<AnalysisJobOutputs> Outputs()
{
    auto outputs = std::make_unique<AnalysisJobOutputs>();
    memset(outputs.get(), 0, sizeof(*outputs));
    return outputs;
}

TEST_F(AnalysisJobTest, MegabyteFeatureOutputDoesNotStall)
{
    auto outputs = Outputs();
    // Far more than a pipe holds on descriptor 6 before the record.
    NTSTATUS status = RunScript("head -c 1048576 /dev/zero >&6 && cat \"$1\" >&5", 0x1 | 0x8, 10000, outputs.get());
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(outputs->Total[ANALYSIS_PIPE_FEATURES], 1048576u);
    EXPECT_EQ(outputs->Kept[ANALYSIS_PIPE_FEATURES], PREDICT_MAX_FEATURE_BYTES);
    EXPECT_EQ(outputs->Total[ANALYSIS_PIPE_PREDICTION], sizeof(PredictionRecord));
    EXPECT_EQ(m_Job.GetTask().GetExitCode(), 0);
}

TEST_F(AnalysisJobTest, OverLongRecordIsCountedWhole)
{
    auto outputs = Outputs();
    ASSERT_EQ(RunScript("cat \"$1\" \"$1\" >&5", 0x1, 10000, outputs.get()), STATUS_SUCCESS);
    EXPECT_EQ(outputs->Total[ANALYSIS_PIPE_PREDICTION], 240u);
    EXPECT_EQ(outputs->Kept[ANALYSIS_PIPE_PREDICTION], 120u);
    JobExpectations job{};
    job.Path = "target";
    job.Flags = 0x1;
    JobOutputs parsed{};
    EXPECT_EQ(ReadPredictionOutput(job, outputs->Prediction, outputs->Total[ANALYSIS_PIPE_PREDICTION], &parsed),
              STATUS_INVALID_BUFFER_SIZE);

    outputs = Outputs();
    ASSERT_EQ(RunScript("head -c 119 \"$1\" >&5; echo 'bad things' >&2", 0x1, 10000, outputs.get()), STATUS_SUCCESS);
    EXPECT_EQ(outputs->Total[ANALYSIS_PIPE_PREDICTION], 119u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(outputs->Stderr), outputs->Kept[ANALYSIS_PIPE_STDERR]),
              "bad things\n");
}

TEST_F(AnalysisJobTest, HangBeforeClosingTimesOutWithOutputsPending)
{
    auto outputs = Outputs();
    EXPECT_EQ(RunScript("cat \"$1\" >&5; sleep 30", 0x1, 300, outputs.get()), STATUS_IO_TIMEOUT);
    EXPECT_TRUE(m_Job.GetTask().HasExited());
}

TEST_F(AnalysisJobTest, HangAfterOutputsIsKilledAtTheTimeOut)
{
    auto outputs = Outputs();
    NTSTATUS status =
        RunScript("cat \"$1\" >&5; exec 2>&- 5>&- 6>&- 7>&- 1>&-; exec sleep 30", 0x1 | 0x8, 300, outputs.get());
    EXPECT_EQ(status, STATUS_TIMEOUT);
    EXPECT_EQ(outputs->Total[ANALYSIS_PIPE_PREDICTION], sizeof(PredictionRecord));
    EXPECT_TRUE(m_Job.GetTask().HasExited());
}

TEST_F(AnalysisJobTest, RealHelperAnswersTheRulesVersionQuery)
{
    std::vector<uint8_t> package = BuildFpmPackage(0x2A, {{FPM_STAGE_PRODUCTION, FPM_RULE_ALWAYS, 0, 0, 2}});
    std::string rules = WriteFile("rules.pkg", std::string(package.begin(), package.end()));
    std::string program = std::string(QV_FQPREDICT_DIR) + "/sarnel-fqpredict";
    char logLevel[] = "--log-level";
    char level[] = "2";
    char *argv[] = {program.data(), logLevel, level, nullptr};
    AnalysisJobSpec spec{};
    spec.Path = "/dev/null";
    spec.TargetFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    spec.RulesFd = open(rules.c_str(), O_RDONLY | O_CLOEXEC);
    spec.RulesVersionJob = true;
    spec.Argv = argv;
    spec.WorkingDirectory = m_Dir.c_str();
    spec.MountNamespaceFd = -1;
    spec.TraceLogFd = -1;
    AnalysisJob job;
    ASSERT_EQ(job.Start(spec), STATUS_SUCCESS);
    auto outputs = Outputs();
    ASSERT_EQ(job.Collect(10000, -1, outputs.get()), STATUS_SUCCESS);
    JobExpectations expectations{};
    expectations.Path = "/dev/null";
    expectations.RulesVersionJob = true;
    JobOutputs parsed{};
    ASSERT_EQ(
        ReadPredictionOutput(expectations, outputs->Prediction, outputs->Total[ANALYSIS_PIPE_PREDICTION], &parsed),
        STATUS_SUCCESS);
    EXPECT_TRUE(parsed.RulesVersionReported);
    EXPECT_EQ(parsed.ReportedRulesVersion, 0x2Au);
    EXPECT_EQ(outputs->Total[ANALYSIS_PIPE_FEATURES], 0u);
}

} // namespace
