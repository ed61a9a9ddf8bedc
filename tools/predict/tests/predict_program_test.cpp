// sarnel-fqpredict run as a real process with prepared descriptors: the mode
// chosen from its name and the open descriptors, option errors, the records
// of the full, predict-only and rules-only runs over the stand-in layer, and
// what its hardening does to calls made from inside it.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "response/analysis/prediction_records.h"
#include "tools/predict/predict_helper.h"
#include "tools/predict/standin/fpm_package.h"
#include "tools/predict/standin/standin_model.h"

namespace {

namespace fs = std::filesystem;

// What a descriptor of the helper is.
enum class Fd { Closed, Pipe, File, Null };

struct HelperRun {
    int ExitCode = -1; // -1 when a signal ended it
    int Signal = 0;
    std::string Outputs[PREDICT_FD_COUNT]; // what the helper wrote to each pipe
    std::string Log;
};

class Helper {
public:
    Helper()
    {
        char pattern[] = "/tmp/fqpredict-test.XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        m_Dir = pattern;
    }
    ~Helper()
    {
        std::error_code ec;
        fs::remove_all(m_Dir, ec);
    }

    std::string WriteFile(const std::string &name, const std::string &bytes) const
    {
        std::string path = (m_Dir / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Runs the helper under name with descriptors 0-7 as given (2 and 3 are
    // always a pipe and a log file); target and rules name the files of 0
    // and 4; preload is an LD_PRELOAD value or empty.
    HelperRun Start(const std::string &name, std::vector<std::string> args, const Fd (&fds)[PREDICT_FD_COUNT],
                    const std::string &target, const std::string &rules = "", const std::string &preload = "") const
    {
        std::string logPath = (m_Dir / "trace.log").string();
        unlink(logPath.c_str());
        int source[PREDICT_FD_COUNT];
        int readEnd[PREDICT_FD_COUNT];
        for (int i = 0; i < PREDICT_FD_COUNT; ++i) {
            source[i] = -1;
            readEnd[i] = -1;
            Fd kind = i == PREDICT_FD_STDERR ? Fd::Pipe : (i == PREDICT_FD_TRACE_LOG ? Fd::File : fds[i]);
            if (kind == Fd::Pipe) {
                int p[2];
                EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
                // Descriptor 0 as a pipe is an empty input.
                if (i == PREDICT_FD_TARGET) {
                    source[i] = p[0];
                    close(p[1]);
                } else {
                    readEnd[i] = p[0];
                    source[i] = p[1];
                }
            } else if (kind == Fd::File) {
                const std::string &path = i == PREDICT_FD_TRACE_LOG ? logPath
                                                                    : (i == PREDICT_FD_RULES ? rules : target);
                int flags = i == PREDICT_FD_TRACE_LOG ? O_WRONLY | O_CREAT | O_APPEND : O_RDONLY;
                source[i] = open(path.c_str(), flags | O_CLOEXEC, 0600);
                EXPECT_GE(source[i], 0) << path;
            } else if (kind == Fd::Null) {
                source[i] = open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
        }
        std::string program = std::string(QV_FQPREDICT_DIR) + "/" + name;
        std::vector<char *> argv;
        argv.push_back(program.data());
        for (std::string &arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        std::string preloadVariable = "LD_PRELOAD=" + preload;
        std::vector<char *> envp;
        if (!preload.empty()) {
            envp.push_back(preloadVariable.data());
        }
        // Under the sanitizers the leak check at exit reads /proc, which the
        // filter forbids: a hardened helper is checked without it.
        std::string noLeakCheck = "ASAN_OPTIONS=detect_leaks=0";
        if (std::find(args.begin(), args.end(), "--no-seccomp") == args.end()) {
            envp.push_back(noLeakCheck.data());
        }
        envp.push_back(nullptr);

        pid_t pid = fork();
        if (pid == 0) {
            // Sources first above the map, then into place.
            int moved[PREDICT_FD_COUNT];
            for (int i = 0; i < PREDICT_FD_COUNT; ++i) {
                moved[i] = source[i] < 0 ? -1 : fcntl(source[i], F_DUPFD, 100 + i);
            }
            for (int i = 0; i < PREDICT_FD_COUNT; ++i) {
                if (moved[i] < 0) {
                    close(i);
                } else {
                    dup2(moved[i], i);
                }
            }
            closefrom(PREDICT_FD_COUNT);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        HelperRun run;
        for (int i = 0; i < PREDICT_FD_COUNT; ++i) {
            if (source[i] >= 0) {
                close(source[i]);
            }
        }
        // Read every pipe to its end while the helper runs (none blocks the
        // others for long: the outputs here are small or read in turn).
        for (int i = 0; i < PREDICT_FD_COUNT; ++i) {
            if (readEnd[i] < 0) {
                continue;
            }
            char buffer[65536];
            ssize_t n;
            while ((n = read(readEnd[i], buffer, sizeof(buffer))) > 0) {
                run.Outputs[i].append(buffer, static_cast<size_t>(n));
            }
            close(readEnd[i]);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        if (WIFEXITED(status)) {
            run.ExitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            run.Signal = WTERMSIG(status);
        }
        std::ifstream log(logPath);
        run.Log.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
        return run;
    }

private:
    fs::path m_Dir;
};

constexpr Fd C = Fd::Closed;
constexpr Fd P = Fd::Pipe;
constexpr Fd F = Fd::File;
constexpr Fd N = Fd::Null;

PredictionRecord RecordOf(const HelperRun &run)
{
    PredictionRecord record{};
    EXPECT_EQ(run.Outputs[PREDICT_FD_PREDICTION].size(), sizeof(record));
    if (run.Outputs[PREDICT_FD_PREDICTION].size() == sizeof(record)) {
        memcpy(&record, run.Outputs[PREDICT_FD_PREDICTION].data(), sizeof(record));
    }
    return record;
}

std::string Sha256(const std::string &bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
    return std::string(reinterpret_cast<char *>(digest), length);
}

int32_t ClassOf(const std::string &bytes)
{
    uint64_t sum = 0;
    for (unsigned char c : bytes) {
        sum += c;
    }
    return static_cast<int32_t>(sum % 7);
}

// A target of the stand-in's verdict class wanted (its bytes sum to it mod 7).
std::string TargetOfClass(int32_t wanted)
{
    std::string bytes = "#!/bin/sh\necho target\n";
    while (ClassOf(bytes) != wanted) {
        bytes.push_back('\x01');
    }
    return bytes;
}

std::string Package(uint32_t version, const std::vector<FpmRule> &rules)
{
    std::vector<uint8_t> bytes = BuildFpmPackage(version, rules);
    return std::string(bytes.begin(), bytes.end());
}

// ---- mode and options ----------------------------------------------------------

struct ModeCase {
    const char *Name;
    const char *Program;
    Fd Fds[PREDICT_FD_COUNT];
    unsigned Mode;
};

void PrintTo(const ModeCase &test, std::ostream *out) { *out << test.Name; }

class PredictModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(PredictModeTest, ModeFollowsNameAndOpenDescriptors)
{
    const ModeCase &test = GetParam();
    Helper helper;
    std::string target = helper.WriteFile("target", TargetOfClass(4));
    std::string rules = helper.WriteFile("rules.pkg", Package(5, {}));
    HelperRun run = helper.Start(test.Program, {"--debug", "--no-seccomp"}, test.Fds, target, rules);
    char expected[64];
    snprintf(expected, sizeof(expected), "fqpredict running in mode: %x\t", test.Mode);
    EXPECT_NE(run.Log.find(expected), std::string::npos) << run.Log;
    if (test.Mode == 0) {
        EXPECT_EQ(run.ExitCode, PREDICT_EXIT_FAILURE);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PredictModeTest,
                         ::testing::Values(
                             //           name                 program             0  1  2  3  4  5  6  7    mode
                             ModeCase{"PredictionAndIndicators", "sarnel-fqpredict", {F, C, P, F, C, P, P, P}, 0x7},
                             ModeCase{"WithRules", "sarnel-fqpredict", {F, C, P, F, F, P, P, P}, 0xF},
                             ModeCase{"FeaturesOnly", "sarnel-fqpredict", {F, C, P, F, C, C, P, C}, 0x1},
                             ModeCase{"FeaturesWinOverRules", "sarnel-fqpredict", {F, C, P, F, F, C, P, P}, 0x1},
                             ModeCase{"RulesVersionQuery", "sarnel-fqpredict", {P, C, P, F, F, P, C, C}, 0x10},
                             ModeCase{"RulesVersionQueryOnNull", "sarnel-fqpredict", {N, C, P, F, F, P, C, C}, 0x10},
                             ModeCase{
                                 "RegularTargetRulesNoFeatures", "sarnel-fqpredict", {F, C, P, F, F, P, C, C}, 0xC},
                             ModeCase{"IndicatorsOnly", "sarnel-fqpredict", {F, C, P, F, C, C, C, P}, 0x2},
                             ModeCase{"RulesWithoutRecordRefused", "sarnel-fqpredict", {F, C, P, F, F, C, C, P}, 0x0},
                             ModeCase{"NoTarget", "sarnel-fqpredict", {C, C, P, F, F, P, P, P}, 0x0},
                             ModeCase{"FqAlwaysFeatures", "sarnel-fq", {F, C, P, F, F, P, P, P}, 0x1},
                             ModeCase{"PredictOnly", "sarnel-predict", {P, C, P, F, C, P, P, C}, 0x4},
                             ModeCase{"PredictWithIndicators", "sarnel-predict", {F, C, P, F, C, P, P, P}, 0x6},
                             ModeCase{"PredictWithRules", "sarnel-predict", {F, C, P, F, F, P, P, C}, 0xC}));

struct OptionCase {
    const char *Name;
    std::vector<std::string> Args;
    const char *Message;
};

void PrintTo(const OptionCase &test, std::ostream *out) { *out << test.Name; }

class PredictOptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(PredictOptionTest, OptionErrorsExit255)
{
    const OptionCase &test = GetParam();
    if (std::string(test.Name) == "FsuidOutOfRange" && geteuid() != 0) {
        GTEST_SKIP() << "setfsuid needs root";
    }
    Helper helper;
    std::string target = helper.WriteFile("target", TargetOfClass(1));
    HelperRun run = helper.Start("sarnel-fqpredict", test.Args, {F, C, P, F, C, P, P, C}, target);
    EXPECT_EQ(run.ExitCode, PREDICT_EXIT_FAILURE);
    EXPECT_NE(run.Log.find(test.Message), std::string::npos) << run.Log;
    EXPECT_TRUE(run.Outputs[PREDICT_FD_PREDICTION].empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PredictOptionTest,
    ::testing::Values(OptionCase{"Unknown", {"--bogus"}, "unrecognized option '--bogus'"},
                      OptionCase{"Positional", {"-x"}, "unrecognized option '-x'"},
                      OptionCase{"MissingArgument", {"--log-level"}, "option '--log-level' requires an argument"},
                      OptionCase{"EmptyArgument", {"--fsgid="}, "missing arg for option `fsgid'"},
                      OptionCase{"FsuidOutOfRange", {"--fsuid=4294967296"}, "cannot set fsuid to 4294967295"}));

TEST(PredictOptionLevelTest, LogLevelIsClampedToZeroThroughFive)
{
    Helper helper;
    std::string target = helper.WriteFile("target", TargetOfClass(0));
    std::string rules = helper.WriteFile("rules.pkg", Package(5, {}));
    struct Case {
        std::vector<std::string> Args;
        const char *Text;
        bool Logged;
    };
    const Case cases[] = {
        // -3 gives 0: not even the option error is logged.
        {{"--log-level=-3", "--bogus"}, "unrecognized option", false},
        {{"--log-level=2", "--bogus"}, "unrecognized option", true},
        // 9 gives 5: information lines are logged, as they are not at 2.
        {{"--log-level=9"}, "Not eligible for FPM", true},
        {{}, "Not eligible for FPM", false},
    };
    for (const Case &test : cases) {
        HelperRun run = helper.Start("sarnel-fqpredict", test.Args, {F, C, P, F, F, P, P, C}, target, rules);
        EXPECT_EQ(run.Log.find(test.Text) != std::string::npos, test.Logged) << test.Args.size() << run.Log;
    }
}

// ---- runs -----------------------------------------------------------------------

TEST(PredictRunTest, EmptyTargetExits3WithoutRecord)
{
    Helper helper;
    std::string target = helper.WriteFile("empty", "");
    HelperRun run = helper.Start("sarnel-fqpredict", {}, {F, C, P, F, C, P, P, P}, target);
    EXPECT_EQ(run.ExitCode, PREDICT_EXIT_EMPTY_TARGET);
    EXPECT_TRUE(run.Outputs[PREDICT_FD_PREDICTION].empty());
    EXPECT_NE(run.Log.find("target file is empty"), std::string::npos);
}

TEST(PredictRunTest, TooLargeTargetExits4)
{
    Helper helper;
    std::string target = helper.WriteFile("large", "x");
    ASSERT_EQ(truncate(target.c_str(), static_cast<off_t>(STANDIN_MAX_BUFFER_LENGTH + 1)), 0);
    HelperRun run = helper.Start("sarnel-fqpredict", {}, {F, C, P, F, C, P, P, C}, target);
    EXPECT_EQ(run.ExitCode, PREDICT_EXIT_TOO_LARGE);
    EXPECT_NE(run.Log.find("file too large: 33554433"), std::string::npos) << run.Log;
}

TEST(PredictRunTest, FullRunWritesIndicatorsRecordAndFeatures)
{
    Helper helper;
    std::ifstream in("/usr/bin/true", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    std::string target = helper.WriteFile("true", bytes);
    // The filter is on (the default): an ordinary run passes it.
    HelperRun run = helper.Start("sarnel-fqpredict", {}, {F, C, P, F, C, P, P, P}, target);
    ASSERT_EQ(run.ExitCode, 0) << run.Log << run.Outputs[PREDICT_FD_STDERR];

    PredictionRecord record = RecordOf(run);
    EXPECT_EQ(record.Status, 0);
    EXPECT_EQ(record.Verdict.Class, ClassOf(bytes));
    EXPECT_EQ(record.Pup.Class, static_cast<int32_t>(bytes.size() % 7));
    EXPECT_EQ(record.ModelVersion, STANDIN_MODEL_VERSION);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(record.Sha256), 32), Sha256(bytes));
    EXPECT_EQ(record.FpmStatus, PREDICT_FPM_NOT_EVALUATED);

    // Features alone after a prediction: the histogram and the length.
    const std::string &features = run.Outputs[PREDICT_FD_FEATURES];
    ASSERT_EQ(features.size(), sizeof(StandinFeatures));
    StandinFeatures histogram;
    memcpy(&histogram, features.data(), sizeof(histogram));
    EXPECT_EQ(histogram.Length, bytes.size());

    const std::string &si = run.Outputs[PREDICT_FD_STATIC_INDICATORS];
    ASSERT_GE(si.size(), sizeof(StaticIndicatorsHeader));
    StaticIndicatorsHeader header;
    memcpy(&header, si.data(), sizeof(header));
    EXPECT_EQ(header.Status, 0u);
    EXPECT_EQ(header.Version, STANDIN_SI_VERSION);
    ASSERT_EQ(si.size(), sizeof(header) + 2 * header.Count);
    std::vector<uint16_t> indicators(header.Count);
    memcpy(indicators.data(), si.data() + sizeof(header), 2 * header.Count);
    EXPECT_EQ(indicators,
              (std::vector<uint16_t>{STANDIN_SI_ELF, STANDIN_SI_ELF64, STANDIN_SI_X86_64, STANDIN_SI_SHARED_OBJECT}));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(header.Sha256), 32), Sha256(bytes));
}

TEST(PredictRunTest, NoHashLeavesDigestsZero)
{
    Helper helper;
    std::string target = helper.WriteFile("target", TargetOfClass(2));
    HelperRun run = helper.Start("sarnel-fqpredict", {"--no-hash"}, {F, C, P, F, C, P, P, P}, target);
    ASSERT_EQ(run.ExitCode, 0);
    PredictionRecord record = RecordOf(run);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(record.Sha256), 32), std::string(32, '\0'));
    EXPECT_EQ(run.Outputs[PREDICT_FD_STATIC_INDICATORS].size(), sizeof(StaticIndicatorsHeader) + 2);
}

TEST(PredictRunTest, FeaturesOnlyRunPrecedesFeaturesWithDigest)
{
    Helper helper;
    std::string bytes = TargetOfClass(3);
    std::string target = helper.WriteFile("target", bytes);
    HelperRun run = helper.Start("sarnel-fqpredict", {}, {F, C, P, F, C, C, P, C}, target);
    ASSERT_EQ(run.ExitCode, 0);
    const std::string &out = run.Outputs[PREDICT_FD_FEATURES];
    ASSERT_EQ(out.size(), 32 + sizeof(StandinFeatures));
    EXPECT_EQ(out.substr(0, 32), Sha256(bytes));
}

TEST(PredictRunTest, PredictOnlyRoundTripMatchesFullRun)
{
    Helper helper;
    std::string bytes = TargetOfClass(5);
    std::string target = helper.WriteFile("target", bytes);
    HelperRun features = helper.Start("sarnel-fq", {}, {F, C, P, F, C, C, P, C}, target);
    ASSERT_EQ(features.ExitCode, 0);
    std::string input = helper.WriteFile("digest-and-features", features.Outputs[PREDICT_FD_FEATURES]);

    HelperRun predicted = helper.Start("sarnel-predict", {}, {F, C, P, F, C, P, P, C}, input);
    ASSERT_EQ(predicted.ExitCode, 0) << predicted.Log;
    PredictionRecord record = RecordOf(predicted);
    EXPECT_EQ(record.Verdict.Class, 5);
    EXPECT_EQ(record.FpmStatus, PREDICT_FPM_NOT_EVALUATED);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(record.Sha256), 32), Sha256(bytes));
    EXPECT_EQ(predicted.Outputs[PREDICT_FD_FEATURES], features.Outputs[PREDICT_FD_FEATURES].substr(32));
}

TEST(PredictRunTest, PredictOnlyRefusesFullFeatureBuffer)
{
    Helper helper;
    std::string input = helper.WriteFile("input", std::string(32 + PREDICT_MAX_FEATURE_BYTES, '\0'));
    HelperRun run = helper.Start("sarnel-predict", {}, {F, C, P, F, C, P, P, C}, input);
    EXPECT_EQ(run.ExitCode, PREDICT_EXIT_FAILURE);
    EXPECT_TRUE(run.Outputs[PREDICT_FD_PREDICTION].empty());
}

TEST(PredictRunTest, LibraryInternalErrorExits2WithExplanation)
{
    Helper helper;
    std::string target = helper.WriteFile("target", std::string(64, static_cast<char>(STANDIN_FAILING_BYTE)));
    HelperRun run = helper.Start("sarnel-fqpredict", {}, {F, C, P, F, C, P, P, C}, target);
    EXPECT_EQ(run.ExitCode, NRVA_INTERNAL_ERROR);
    EXPECT_TRUE(run.Outputs[PREDICT_FD_PREDICTION].empty());
    EXPECT_NE(run.Outputs[PREDICT_FD_STDERR].find("internal error"), std::string::npos);
    EXPECT_NE(run.Log.find("nrva_predict: 2"), std::string::npos) << run.Log;
}

TEST(PredictRunTest, RulesOnlyRecordCarriesLoadedVersion)
{
    Helper helper;
    std::string rules =
        helper.WriteFile("rules.pkg", Package(0x1234, {{FPM_STAGE_PRODUCTION, FPM_RULE_ALWAYS, 0, 0, 2}}));
    HelperRun run = helper.Start("sarnel-fqpredict", {}, {N, C, P, F, F, P, C, C}, "", rules);
    ASSERT_EQ(run.ExitCode, 0) << run.Log;
    PredictionRecord record = RecordOf(run);
    PredictionRecord expected{};
    expected.Status = PREDICT_STATUS_RULES_VERSION;
    expected.FpmStatus = PREDICT_FPM_RULES_VERSION;
    expected.Fpm.RulesVersion = 0x1234;
    EXPECT_EQ(memcmp(&record, &expected, sizeof(record)), 0);
}

TEST(PredictRunTest, CorruptRulesPackageWritesNoRecord)
{
    Helper helper;
    std::string package = Package(3, {{FPM_STAGE_PRODUCTION, FPM_RULE_ALWAYS, 0, 0, 2}});
    std::string rules = helper.WriteFile("rules.pkg", package.substr(0, package.size() - 1));
    HelperRun run = helper.Start("sarnel-fqpredict", {}, {N, C, P, F, F, P, C, C}, "", rules);
    EXPECT_EQ(run.ExitCode, NRVA_CORRUPT_DATA);
    EXPECT_TRUE(run.Outputs[PREDICT_FD_PREDICTION].empty());
    EXPECT_NE(run.Log.find("Unable to load FPM rules file: status: 8"), std::string::npos) << run.Log;
}

TEST(PredictRunTest, QvcontentPackageEvaluatesInTheLayer)
{
    Helper helper;
    std::string source = helper.WriteFile("rules.txt", "# test package\nversion 42\n"
                                                       "rule production class 4 7\n"
                                                       "rule staging always 0 2\n");
    std::string rules = (fs::path(source).parent_path() / "rules.pkg").string();
    std::string command = std::string(QV_QVCONTENT) + " fpm-rules " + source + " " + rules;
    ASSERT_EQ(system(command.c_str()), 0);
    std::string target = helper.WriteFile("target", TargetOfClass(4));
    HelperRun run = helper.Start("sarnel-fqpredict", {}, {F, C, P, F, F, P, P, C}, target, rules);
    ASSERT_EQ(run.ExitCode, 0) << run.Log;
    PredictionRecord record = RecordOf(run);
    EXPECT_EQ(record.FpmStatus, PREDICT_FPM_EVALUATED);
    EXPECT_EQ(record.Fpm.RulesVersion, 42u);
    EXPECT_EQ(record.Fpm.ProductionRuleIndex, 0u);
    EXPECT_EQ(record.Fpm.ProductionDisposition, 7u);
    EXPECT_EQ(record.Fpm.StagingRuleIndex, 1u);
    EXPECT_EQ(record.Fpm.StagingDisposition, 2u);

    // A line it cannot read makes no package.
    std::string bad = helper.WriteFile("bad.txt", "rule production nothing 1 2\n");
    command = std::string(QV_QVCONTENT) + " fpm-rules " + bad + " " + rules + ".bad 2>/dev/null";
    EXPECT_NE(system(command.c_str()), 0);
}

struct FpmCase {
    const char *Name;
    int32_t Class;
    int32_t Status;
    uint32_t ProductionIndex;
    uint32_t ProductionDisposition;
    uint32_t StagingIndex;
    uint32_t StagingDisposition;
};

void PrintTo(const FpmCase &test, std::ostream *out) { *out << test.Name; }

class PredictFpmTest : public ::testing::TestWithParam<FpmCase> {};

TEST_P(PredictFpmTest, RulesEvaluateOnlyForEligibleClasses)
{
    const FpmCase &test = GetParam();
    Helper helper;
    std::string target = helper.WriteFile("target", TargetOfClass(test.Class));
    std::string rules =
        helper.WriteFile("rules.pkg", Package(77, {{FPM_STAGE_PRODUCTION, FPM_RULE_CLASS_EQUALS, 0, 5, 6},
                                                   {FPM_STAGE_STAGING, FPM_RULE_HAS_BYTE, 0, '#', 3},
                                                   {FPM_STAGE_PRODUCTION, FPM_RULE_SIZE_AT_LEAST, 0, 1, 8}}));
    HelperRun run = helper.Start("sarnel-fqpredict", {}, {F, C, P, F, F, P, P, C}, target, rules);
    ASSERT_EQ(run.ExitCode, 0) << run.Log;
    PredictionRecord record = RecordOf(run);
    EXPECT_EQ(record.Verdict.Class, test.Class);
    EXPECT_EQ(record.FpmStatus, test.Status);
    // After ineligibility the version is the loaded one, which no package
    // was yet in this run.
    EXPECT_EQ(record.Fpm.RulesVersion, test.Status == 0 ? 77u : PREDICT_NO_RULE);
    EXPECT_EQ(record.Fpm.ProductionRuleIndex, test.ProductionIndex);
    EXPECT_EQ(record.Fpm.ProductionDisposition, test.ProductionDisposition);
    EXPECT_EQ(record.Fpm.StagingRuleIndex, test.StagingIndex);
    EXPECT_EQ(record.Fpm.StagingDisposition, test.StagingDisposition);
}

INSTANTIATE_TEST_SUITE_P(Table, PredictFpmTest,
                         ::testing::Values(FpmCase{"Class0NotEligible", 0, -2, PREDICT_NO_RULE, 0, PREDICT_NO_RULE, 0},
                                           FpmCase{"Class2NotEligible", 2, -2, PREDICT_NO_RULE, 0, PREDICT_NO_RULE, 0},
                                           FpmCase{"Class3FallsToSizeRule", 3, 0, 2, 8, 1, 3},
                                           FpmCase{"Class5MatchesFirstRule", 5, 0, 0, 6, 1, 3},
                                           FpmCase{"Class6", 6, 0, 2, 8, 1, 3}));

// ---- hardening ----------------------------------------------------------------------

constexpr int kProbeSurvived = 42;

TEST(PredictHardeningTest, SocketFromInsideFailsWithEnotsup)
{
    Helper helper;
    std::string target = helper.WriteFile("target", "socket-libc");
    HelperRun run =
        helper.Start("sarnel-fqpredict", {"--no-seccomp"}, {F, C, P, F, C, P, P, C}, target, "", QV_PROBE_LAYER);
    EXPECT_EQ(run.ExitCode, ENOTSUP) << run.Log;
}

TEST(PredictHardeningTest, FilterProgramChecksArchitectureFirst)
{
    sock_filter program[PREDICT_FILTER_CAPACITY];
    size_t count = BuildPredictHelperFilter(program, PREDICT_FILTER_CAPACITY);
    ASSERT_GT(count, 6u);
    EXPECT_EQ(program[0].code, BPF_LD | BPF_W | BPF_ABS);
    EXPECT_EQ(program[0].k, 4u);
    // An allow-list: what it does not name is killed.
    EXPECT_EQ(program[count - 1].k, 0x80000000u);
    // The Part's seven calls stay first, in their order.
    const uint32_t first[] = {2, 257, 157, 59, 322, 122, 123};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(program[6 + 2 * i].k, first[i]);
        EXPECT_EQ(program[7 + 2 * i].k, 0x80000000u);
    }
    EXPECT_EQ(BuildPredictHelperFilter(program, 10), 0u);
}

struct KillCase {
    const char *Name;
    const char *Action;
    int Signal; // 0: the call returned and the probe reported it
    std::vector<std::string> Args = {};
    int ExitCode = kProbeSurvived; // without a signal: the probe's report
};

void PrintTo(const KillCase &test, std::ostream *out) { *out << test.Name; }

class PredictFilterKernelTest : public ::testing::TestWithParam<KillCase> {};

TEST_P(PredictFilterKernelTest, FilterKillsForbiddenCalls)
{
    const KillCase &test = GetParam();
    Helper helper;
    std::string target = helper.WriteFile("target", test.Action);
    HelperRun run = helper.Start("sarnel-fqpredict", test.Args, {F, C, P, F, C, P, P, C}, target, "", QV_PROBE_LAYER);
    if (run.Log.find("seccomp not available in kernel") != std::string::npos) {
        GTEST_SKIP() << "the kernel has no seccomp filters";
    }
    if (test.Signal == 0) {
        EXPECT_EQ(run.ExitCode, test.ExitCode) << run.Log;
    } else {
        EXPECT_EQ(run.Signal, test.Signal) << "exit " << run.ExitCode << run.Log;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PredictFilterKernelTest,
                         ::testing::Values(KillCase{"Openat2", "openat2", SIGSYS}, KillCase{"Creat", "creat", SIGSYS},
                                           KillCase{"RawSocket", "socket-raw", SIGSYS},
                                           KillCase{"Int80", "int80", SIGSYS}, KillCase{"X32", "x32", SIGSYS},
                                           KillCase{"Setuid", "setuid", SIGSYS}, KillCase{"GetpidAllowed", "getpid", 0},
                                           // Calls no list names: killed by the allow-list.
                                           KillCase{"Kill", "kill", SIGSYS}, KillCase{"Fork", "fork", SIGSYS},
                                           KillCase{"Uname", "uname", SIGSYS},
                                           // A thread starts (clone, rseq, robust list) and is joined.
                                           KillCase{"ThreadAllowed", "thread", 0},
                                           KillCase{"IoctlNoTerminal", "ioctl", 0, {}, ENOTTY},
                                           // Without the filter the same call returns.
                                           KillCase{"Openat2WithoutFilter", "openat2", 0, {"--no-seccomp"}}));

} // namespace
