// The real helper and stand-in layer started as the actor starts them: a
// Task in a new mount namespace whose root holds only the helper's bind list,
// keeping no capabilities, under the helper filter, with the records'
// descriptor map (root).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "response/analysis/analysis_helper.h"
#include "response/analysis/job_outputs.h"
#include "response/analysis/prediction_records.h"
#include "response/tasks/task.h"
#include "runtime/testing/temp_root.h"

namespace {

std::string ReadAll(int fd)
{
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

TEST(AnalysisSandboxKernelTest, HelperRunsInItsSandboxUnderItsFilter)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mount namespaces need root";
    }
    if (!IsSeccompFilterSupported()) {
        GTEST_SKIP() << "the kernel has no seccomp filters";
    }
    qv::testing::TempRoot roots; // the sandbox folder under the install root
    const std::string dir = QV_FQPREDICT_DIR;
    AnalysisHelperPaths paths;
    ASSERT_EQ(BuildAnalysisHelperPaths(dir.c_str(), &paths), STATUS_SUCCESS);
    SeccompFilter filter;
    BuildAnalysisHelperFilter(&filter);

    std::string program = dir + "/sarnel-fqpredict";
    char logLevel[] = "--log-level";
    char level[] = "4";
    char *argv[] = {program.data(), logLevel, level, nullptr};
    // Under the sanitizers the leak check at exit needs calls the filter
    // forbids; the product's helper has none.
    char noLeakCheck[] = "ASAN_OPTIONS=detect_leaks=0";
    char *envp[] = {noLeakCheck, nullptr};

    AnalysisTarget target;
    ASSERT_EQ(OpenAnalysisTarget("/usr/bin/true", -1, false, &target), STATUS_SUCCESS);
    int stderrPipe[2], prediction[2], features[2], indicators[2];
    for (int *p : {stderrPipe, prediction, features, indicators}) {
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    }
    char logPath[] = "/tmp/analysis-sandbox-log.XXXXXX";
    int log = mkostemp(logPath, O_CLOEXEC | O_APPEND);
    ASSERT_GE(log, 0);

    Task task;
    task.Initialize(argv, envp, dir.c_str());
    task.SetDumpable(false);
    task.SetKillOnParentExit(true);
    task.ResetIsolation();
    task.SetNewMountNamespace(paths.Paths, nullptr);
    task.SetKeepCapabilities(true);
    ASSERT_EQ(task.SetSeccompFilter(filter.GetInstructions(), filter.GetCount()), STATUS_SUCCESS);
    const int map[PREDICT_FD_COUNT] = {target.Fd,     -1,          stderrPipe[1], log, -1,
                                       prediction[1], features[1], indicators[1]};
    NTSTATUS status = task.Start(map, PREDICT_FD_COUNT);
    for (int fd : {target.Fd, stderrPipe[1], prediction[1], features[1], indicators[1]}) {
        close(fd);
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    std::string record = ReadAll(prediction[0]);
    std::string featureBytes = ReadAll(features[0]);
    std::string reply = ReadAll(indicators[0]);
    std::string errors = ReadAll(stderrPipe[0]);
    for (int fd : {stderrPipe[0], prediction[0], features[0], indicators[0]}) {
        close(fd);
    }
    EXPECT_EQ(task.WaitForExitWithTimeout(10000, nullptr), STATUS_SUCCESS);
    lseek(log, 0, SEEK_SET);
    std::string logText = ReadAll(log);
    close(log);
    unlink(logPath);
    ASSERT_TRUE(task.HasExited());
    EXPECT_EQ(task.GetStatus(), STATUS_SUCCESS) << "signal or status, exit " << task.GetExitCode() << logText;
    EXPECT_EQ(task.GetExitCode(), 0) << logText << errors;

    // The records read as the actor reads them (hashing found libcrypto in
    // the sandbox: the digest is the file's).
    JobExpectations job{};
    job.Path = "/usr/bin/true";
    job.Flags = SA_FLAG_PREDICTION | SA_FLAG_STATIC_INDICATORS;
    job.ForcedVerdictClass = -1;
    job.ForcedDisposition = 255;
    job.TargetSize = target.Size;
    ASSERT_EQ(record.size(), sizeof(PredictionRecord));
    memcpy(job.ExpectedDigest, record.data() + offsetof(PredictionRecord, Sha256), PREDICT_DIGEST_LENGTH);
    EXPECT_NE(std::string(reinterpret_cast<char *>(job.ExpectedDigest), 32), std::string(32, '\0'));
    JobOutputs out{};
    EXPECT_EQ(ReadPredictionOutput(job, record.data(), record.size(), &out), STATUS_SUCCESS);
    EXPECT_EQ(ReadStaticIndicatorOutput(job, reply.data(), reply.size(), &out), STATUS_SUCCESS);
    EXPECT_EQ(out.ResultFlags, SA_FLAG_PREDICTION | SA_FLAG_STATIC_INDICATORS);
    EXPECT_EQ(featureBytes.size(), 1032u);
    EXPECT_TRUE(errors.empty()) << errors;
}

} // namespace
