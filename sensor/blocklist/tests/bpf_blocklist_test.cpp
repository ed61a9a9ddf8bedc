// The BPF blocklist over faked kernels: a uname record the rules see, kernel
// files below a temporary host-facts root, and a real settings store on a
// temporary product root.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/host/host_facts.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/blocklist/bpf_blocklist.h"
#include "sensor/blocklist/rule_file_writer.h"
#include "sensor/stores/settings_store.h"

namespace {

namespace fs = std::filesystem;
using qv::testing::TempRoot;
using qv::testing::TraceCapture;

void WriteFile(const fs::path &path, const std::string &text)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void WriteBytes(const fs::path &path, const std::vector<UCHAR> &bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One kernel as the rules see it.
struct FakeKernel {
    const char *Release;
    const char *Machine = "x86_64";
    std::vector<std::string> Config = {};   // lines of /boot/config-<release>; none: no file
    const char *SchedPreempt = nullptr;     // /sys/kernel/debug/sched/preempt
    const char *CommandLine = "quiet";      // /proc/cmdline; null: no file
};

class BlocklistTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Facts = m_Root.Path() / "host";
        fs::create_directories(m_Facts);
        QvSetHostFactsRoot(m_Facts.c_str());
        ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        BpfBlocklistUninitialize();
        SimpleStoreClose();
        BpfBlocklistSetUnameForTest(nullptr);
        BpfBlocklistSetSensorVersionForTest(nullptr);
        QvSetHostFactsRoot(nullptr);
    }

    void Use(const FakeKernel &kernel)
    {
        struct utsname uts {};
        snprintf(uts.sysname, sizeof(uts.sysname), "Linux");
        snprintf(uts.release, sizeof(uts.release), "%s", kernel.Release);
        snprintf(uts.version, sizeof(uts.version), "#1 SMP");
        snprintf(uts.machine, sizeof(uts.machine), "%s", kernel.Machine);
        m_Uname = uts;
        BpfBlocklistSetUnameForTest(&uts);
        std::error_code ec;
        fs::remove_all(m_Facts, ec);
        fs::create_directories(m_Facts);
        if (!kernel.Config.empty()) {
            std::string text;
            for (const std::string &line : kernel.Config) {
                text += line + "\n";
            }
            WriteFile(m_Facts / "boot" / (std::string("config-") + kernel.Release), text);
        }
        if (kernel.SchedPreempt != nullptr) {
            WriteFile(m_Facts / "sys/kernel/debug/sched/preempt", kernel.SchedPreempt);
        }
        if (kernel.CommandLine != nullptr) {
            WriteFile(m_Facts / "proc/cmdline", std::string(kernel.CommandLine) + "\n");
        }
        // Drops the cached command line.
        QvSetHostFactsRoot(m_Facts.c_str());
    }

    // Validates a copy of the file and evaluates it on the kernel in use.
    NTSTATUS Evaluate(const std::vector<UCHAR> &file, UCHAR *result)
    {
        m_Copy = file;
        BPF_BLOCKLIST_RULES rules{};
        NTSTATUS status = BpfBlocklistFixupAndValidate(m_Copy.data(), m_Copy.size(), &rules);
        if (NT_SUCCESS(status)) {
            KernelVersion kernel;
            kernel.Parse(m_Uname.release);
            *result = BpfBlocklistEvaluate(&rules, &m_Uname, kernel);
        }
        return status;
    }

    TempRoot m_Root;
    TraceCapture m_Trace;
    fs::path m_Facts;
    struct utsname m_Uname {};
    std::vector<UCHAR> m_Copy;
};

using ConditionBuilder = std::function<SIZE_T(BlocklistRuleWriter &)>;

// A rule file of one sensor block holding one base block.
std::vector<UCHAR> OneRule(const ConditionBuilder &condition, USHORT version = 2, UCHAR result = BPF_RULE_BLOCK,
                           UCHAR architectures = BPF_ARCH_ALL, UCHAR sensorKind = BPF_SENSOR_BLOCK_EQUAL,
                           BPF_RULE_VERSION v1 = {0, 0, 0}, BPF_RULE_VERSION v2 = {0, 0, 0})
{
    BlocklistRuleWriter writer(version, 5, 7);
    SIZE_T sensorBlocks = writer.SensorBlocks(1);
    SIZE_T baseBlocks = writer.BaseBlocks(1);
    writer.SetSensorBlock(sensorBlocks, 0, sensorKind, v1, v2, 1, baseBlocks);
    writer.SetBaseBlock(baseBlocks, 0, result, architectures, condition(writer));
    const UCHAR pad = 0;
    writer.Bytes(&pad, 1);
    return writer.Finish();
}

// ---- The built-in rules ------------------------------------------------------------

TEST_F(BlocklistTest, BuiltInRulesAreOneSensorBlockOfNineteenRules)
{
    const std::vector<UCHAR> &rules = BpfBlocklistBuiltInRules();
    ASSERT_EQ(rules.size(), 1844u);
    BPF_BLOCKLIST_HEADER header;
    memcpy(&header, rules.data(), sizeof(header));
    EXPECT_EQ(+header.Magic, BPF_BLOCKLIST_MAGIC);
    EXPECT_EQ(+header.Format, 1);
    EXPECT_EQ(+header.ChannelId, 1039u);
    EXPECT_EQ(+header.FileKind, 57);
    EXPECT_EQ(+header.NameNumber2, 0u);
    EXPECT_EQ(+header.NameNumber3, 1u);
    EXPECT_EQ(+header.Version, 1);
    EXPECT_EQ(+header.SensorBlockCount, 1);
    BPF_SENSOR_BLOCK block;
    memcpy(&block, rules.data() + sizeof(header), sizeof(block));
    EXPECT_EQ(+block.Kind, BPF_SENSOR_BLOCK_EQUAL);
    EXPECT_EQ(+block.BaseBlockCount, 19);

    std::vector<UCHAR> copy = rules;
    BPF_BLOCKLIST_RULES view{};
    ASSERT_EQ(BpfBlocklistFixupAndValidate(copy.data(), copy.size(), &view), STATUS_SUCCESS);
    EXPECT_EQ(view.SensorBlockCount, 1);
}

struct KernelCase {
    const char *Name;
    FakeKernel Kernel;
    bool Allowed;
};

void PrintTo(const KernelCase &c, std::ostream *os) { *os << c.Name; }

class BuiltInRulesTest : public BlocklistTest, public ::testing::WithParamInterface<KernelCase> {};

TEST_P(BuiltInRulesTest, DecideTheKernel)
{
    ASSERT_EQ(BpfBlocklistInitialize(), STATUS_SUCCESS);
    EXPECT_EQ(BpfBlocklistCurrentVersion(), 1);
    Use(GetParam().Kernel);
    EXPECT_EQ(IsBpfAllowedOnKernel(), GetParam().Allowed);
}

const std::vector<std::string> kDynamic = {"CONFIG_PREEMPT_DYNAMIC=y", "CONFIG_PREEMPT_VOLUNTARY=y"};

INSTANTIATE_TEST_SUITE_P(
    Kernels, BuiltInRulesTest,
    ::testing::Values(
        KernelCase{"Rhel8OnX86IsAllowed", {"4.18.0-372.el8.x86_64"}, true},
        KernelCase{"Rhel8_6OnArmIsBlocked", {"4.18.0-372.el8.aarch64", "aarch64"}, false},
        KernelCase{"Rhel8_8OnArmIsAllowed", {"4.18.0-477.10.1.el8_8.aarch64", "aarch64"}, true},
        KernelCase{"Rhel8_4IsBlocked", {"4.18.0-305.el8.x86_64"}, false},
        KernelCase{"OldKernelIsBlocked", {"5.4.0-100-generic"}, false},
        KernelCase{"OldKernelOnS390IsBlocked", {"5.4.0", "s390x"}, false},
        KernelCase{"OtherArchitectureHasNoRules", {"5.4.0", "riscv64"}, true},
        KernelCase{"FiveEightIsAllowed", {"5.8.0"}, true},
        KernelCase{"SixFiveTwelveIsBlocked", {"6.5.12"}, false},
        KernelCase{"SixFiveThirteenIsAllowed", {"6.5.13"}, true},
        KernelCase{"SixSixTwoIsBlocked", {"6.6.2"}, false},
        KernelCase{"SixSixThreeIsAllowed", {"6.6.3"}, true},
        KernelCase{"Rhel9_4EarlyIsBlocked", {"5.14.0-427.13.1.el9_4.x86_64"}, false},
        KernelCase{"Rhel9_4UpperEndIsBlocked", {"5.14.0-427.16.1.el9_4.x86_64"}, false},
        KernelCase{"Rhel9_4LaterIsAllowed", {"5.14.0-427.18.1.el9_4.x86_64"}, true},
        KernelCase{"Rhel9PreviewWithoutBuildIsBlocked", {"5.14.0-400.el9.x86_64"}, false},
        KernelCase{"Rhel9PreviewWithBuildIsAllowed", {"5.14.0-400.2.1.el9.x86_64"}, true},
        KernelCase{"Sles15Sp6AzureEarlyIsBlocked", {"6.4.0-150600.5-azure"}, false},
        KernelCase{"Sles15Sp6AzureLaterIsAllowed", {"6.4.0-150600.10-azure"}, true},
        KernelCase{"Sles15Sp6DefaultIsBlocked", {"6.4.0-150600.10-default"}, false},
        KernelCase{"Sles15Sp6DefaultFixedIsAllowed", {"6.4.0-150600.23-default"}, true},
        KernelCase{"UekExactOnX86IsBlocked", {"5.15.0-100.43.el8uek.x86_64"}, false},
        KernelCase{"UekExactOnArmIsAllowed", {"5.15.0-100.43.el8uek.aarch64", "aarch64"}, true},
        KernelCase{"UekNeighbourIsAllowed", {"5.15.0-100.44.el8uek.x86_64"}, true},
        KernelCase{"UekPreviewIsBlocked", {"5.15.0-0.30.20.el8uek.x86_64"}, false},
        KernelCase{"Sles15Sp4ExactIsBlocked", {"5.14.21-150400.22-default"}, false},
        KernelCase{"Sles15Sp4FullyPreemptibleIsBlocked",
                   {"5.14.21-150400.24-default", "x86_64", {"CONFIG_PREEMPT=y"}}, false},
        KernelCase{"Sles15Sp4VoluntaryIsAllowed",
                   {"5.14.21-150400.24-default", "x86_64", {"CONFIG_PREEMPT_VOLUNTARY=y"}}, true},
        KernelCase{"DynamicFullIsBlocked", {"5.15.60", "x86_64", kDynamic, "none voluntary (full)\n"}, false},
        KernelCase{"DynamicVoluntaryIsAllowed", {"5.15.60", "x86_64", kDynamic, "none (voluntary) full\n"}, true},
        KernelCase{"DynamicCommandLineFullIsBlocked",
                   {"5.15.60", "x86_64", kDynamic, nullptr, "quiet preempt=full"}, false},
        KernelCase{"DynamicCommandLineWordOnly",
                   {"5.15.60", "x86_64", kDynamic, nullptr, "quiet xpreempt=full preempt=full"}, true},
        KernelCase{"DynamicWithoutCommandLineUsesTheStaticRule",
                   {"5.15.60", "x86_64", {"CONFIG_PREEMPT_DYNAMIC=y", "CONFIG_PREEMPT_RT=y"}, nullptr, nullptr},
                   false},
        KernelCase{"StaticNoneWinsOverPreempt",
                   {"5.15.60", "x86_64", {"CONFIG_PREEMPT_NONE=y", "CONFIG_PREEMPT=y"}}, true},
        KernelCase{"Five19_16PreemptIsBlocked", {"5.19.16", "x86_64", {"CONFIG_PREEMPT=y"}}, false},
        KernelCase{"Five19_17PreemptIsAllowed", {"5.19.17", "x86_64", {"CONFIG_PREEMPT=y"}}, true},
        KernelCase{"Six0_2PreemptIsBlocked", {"6.0.2", "x86_64", {"CONFIG_PREEMPT=y"}}, false},
        KernelCase{"ThisMachinesKindIsAllowed",
                   {"6.18.44-fc-v2771", "x86_64", {"CONFIG_PREEMPT_DYNAMIC=y", "CONFIG_PREEMPT_VOLUNTARY=y"}},
                   true}),
    [](const ::testing::TestParamInfo<KernelCase> &param) { return std::string(param.param.Name); });

TEST_F(BlocklistTest, OldSched_preemptFileIsReadWhenTheNewOneIsMissing)
{
    ASSERT_EQ(BpfBlocklistInitialize(), STATUS_SUCCESS);
    Use({"5.15.60", "x86_64", kDynamic});
    WriteFile(m_Facts / "sys/kernel/debug/sched_preempt", "none voluntary (full)\n");
    EXPECT_FALSE(IsBpfAllowedOnKernel());
}

TEST_F(BlocklistTest, ChildPidNamespaceIsNeverAllowed)
{
    ASSERT_EQ(BpfBlocklistInitialize(), STATUS_SUCCESS);
    Use({"6.18.0"});
    EXPECT_TRUE(IsBpfAllowedOnKernel());
    // Any inode other than the initial namespace's.
    WriteFile(m_Facts / "proc/self/ns/pid", "");
    EXPECT_FALSE(IsInInitialPidNamespace());
    EXPECT_FALSE(IsBpfAllowedOnKernel());
}

TEST_F(BlocklistTest, UnparsableKernelAndMissingRulesAllow)
{
    Use({"garbage"});
    ASSERT_EQ(BpfBlocklistInitialize(), STATUS_SUCCESS);
    EXPECT_TRUE(IsBpfAllowedOnKernel());
    EXPECT_TRUE(m_Trace.Contains("kernel-version doesn't correctly parse - no BPF blocking rules checked"));
    BpfBlocklistUninitialize();
    Use({"5.4.0"});
    EXPECT_TRUE(IsBpfAllowedOnKernel());
    EXPECT_TRUE(m_Trace.Contains("No Bpf Blocklist data"));
}

TEST_F(BlocklistTest, VersionSignatureFileDecidesTheVersion)
{
    ASSERT_EQ(BpfBlocklistInitialize(), STATUS_SUCCESS);
    Use({"6.18.0"});
    WriteFile(m_Facts / "proc/version_signature", "Ubuntu 5.4.0-100.113-generic 5.4.0\n");
    EXPECT_FALSE(IsBpfAllowedOnKernel());
}

// ---- Each condition -------------------------------------------------------------------

struct ConditionCase {
    const char *Name;
    FakeKernel Kernel;
    ConditionBuilder Condition;
    bool True;
};

void PrintTo(const ConditionCase &c, std::ostream *os) { *os << c.Name; }

class ConditionTest : public BlocklistTest, public ::testing::WithParamInterface<ConditionCase> {};

TEST_P(ConditionTest, Evaluates)
{
    Use(GetParam().Kernel);
    WriteFile(m_Facts / "etc/marker", "id=one\nflag=two\n");
    UCHAR result = 0xFF;
    ASSERT_EQ(Evaluate(OneRule(GetParam().Condition), &result), STATUS_SUCCESS);
    EXPECT_EQ(result, GetParam().True ? BPF_RULE_BLOCK : BPF_RULE_ALLOW);
}

// Conditions whose texts follow them: the length is patched in by offset.
ConditionBuilder WithText(UCHAR kind, const char *first, const char *second = nullptr)
{
    return [=](BlocklistRuleWriter &w) {
        SIZE_T c = 0;
        USHORT l1 = static_cast<USHORT>(strlen(first) + 1);
        USHORT l2 = second != nullptr ? static_cast<USHORT>(strlen(second) + 1) : 0;
        if (kind == BPF_CONDITION_KCONFIG) {
            c = w.KernelConfig(0, l1);
            w.Reference(c + offsetof(BPF_KCONFIG_CONDITION, Text), w.Text(first));
        } else if (kind == BPF_CONDITION_FILE) {
            c = w.FileContent(0, l1, 0, l2);
            w.Reference(c + offsetof(BPF_FILE_CONDITION, Path), w.Text(first));
            w.Reference(c + offsetof(BPF_FILE_CONDITION, Text), w.Text(second));
        } else {
            c = w.VersionRange(KernelVersion(0, 0, 0), KernelVersion(99, 0, 0), true, true, 0, l1);
            w.Reference(c + offsetof(BPF_VERSION_RANGE_CONDITION, Flavours), w.Text(first));
        }
        return c;
    };
}

ConditionBuilder CompositeOf(UCHAR op, std::vector<ConditionBuilder> children)
{
    return [=](BlocklistRuleWriter &w) {
        SIZE_T c = w.Composite(op, static_cast<USHORT>(children.size()));
        for (USHORT i = 0; i < children.size(); ++i) {
            w.SetChild(c, i, children[i](w));
        }
        return c;
    };
}

ConditionBuilder Always() { return [](BlocklistRuleWriter &w) { return w.Always(); }; }
ConditionBuilder Never() { return [](BlocklistRuleWriter &w) { return w.VersionComponent(8, 0); }; }
ConditionBuilder Component(UCHAR index, ULONG64 value)
{
    return [=](BlocklistRuleWriter &w) { return w.VersionComponent(index, value); };
}
ConditionBuilder RangeOf(KernelVersion min, bool minInclusive, KernelVersion max, bool maxInclusive)
{
    return [=](BlocklistRuleWriter &w) { return w.VersionRange(min, max, minInclusive, maxInclusive); };
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ConditionTest,
    ::testing::Values(
        ConditionCase{"KconfigLinePresent", {"6.1.0", "x86_64", {"CONFIG_A=y", "CONFIG_B=m"}},
                      WithText(BPF_CONDITION_KCONFIG, "CONFIG_B=m"), true},
        ConditionCase{"KconfigOnlyWholeLines", {"6.1.0", "x86_64", {"CONFIG_B=mm"}},
                      WithText(BPF_CONDITION_KCONFIG, "CONFIG_B=m"), false},
        ConditionCase{"KconfigWithoutFile", {"6.1.0"}, WithText(BPF_CONDITION_KCONFIG, "CONFIG_B=m"), false},
        ConditionCase{"FileContainsText", {"6.1.0"}, WithText(BPF_CONDITION_FILE, "/etc/marker", "flag=two"), true},
        ConditionCase{"FileLacksText", {"6.1.0"}, WithText(BPF_CONDITION_FILE, "/etc/marker", "flag=three"), false},
        ConditionCase{"MissingFileIsFalse", {"6.1.0"}, WithText(BPF_CONDITION_FILE, "/etc/none", "x"), false},
        ConditionCase{"DirectoryIsFalse", {"6.1.0"}, WithText(BPF_CONDITION_FILE, "/etc", ""), false},
        ConditionCase{"AnyOfNoneIsFalse", {"6.1.0"}, CompositeOf(BPF_COMPOSITE_ANY, {}), false},
        ConditionCase{"AllOfNoneIsTrue", {"6.1.0"}, CompositeOf(BPF_COMPOSITE_ALL, {}), true},
        ConditionCase{"AnyOfOneTrue", {"6.1.0"}, CompositeOf(BPF_COMPOSITE_ANY, {Never(), Always()}), true},
        ConditionCase{"AllOfOneFalse", {"6.1.0"}, CompositeOf(BPF_COMPOSITE_ALL, {Always(), Never()}), false},
        ConditionCase{"OtherOperatorIsTrue", {"6.1.0"}, CompositeOf(2, {Never(), Never()}), true},
        ConditionCase{"ComponentMatches", {"4.18.0-348.el8"}, Component(3, 348), true},
        ConditionCase{"ComponentDiffers", {"4.18.0-348.el8"}, Component(3, 349), false},
        ConditionCase{"ComponentIndexEightIsFalse", {"4.18.0-348.el8"}, Component(8, 0), false},
        ConditionCase{"ComponentWideValueIsCompared", {"4.18.0"}, Component(0, 0x100000004ull), false},
        ConditionCase{"Always", {"6.1.0"}, Always(), true},
        ConditionCase{"PointRangeMatchesItsVersion", {"5.10.3"},
                      RangeOf(KernelVersion(5, 10, 3), true, KernelVersion(5, 10, 3), true), true},
        ConditionCase{"PointRangeMissesTheNext", {"5.10.4"},
                      RangeOf(KernelVersion(5, 10, 3), true, KernelVersion(5, 10, 3), true), false},
        ConditionCase{"PointRangeWithExclusiveMinimumIsEmpty", {"5.10.3"},
                      RangeOf(KernelVersion(5, 10, 3), false, KernelVersion(5, 10, 3), true), false},
        ConditionCase{"PointRangeWithExclusiveMaximumIsEmpty", {"5.10.3"},
                      RangeOf(KernelVersion(5, 10, 3), true, KernelVersion(5, 10, 3), false), false},
        ConditionCase{"NotAzureAcceptsDefault", {"5.14.21-150500.55-default"},
                      WithText(BPF_CONDITION_VERSION_RANGE, "!azure"), true},
        ConditionCase{"NotAzureRejectsAzure", {"5.14.21-150500.55-azure"},
                      WithText(BPF_CONDITION_VERSION_RANGE, "!azure"), false},
        ConditionCase{"PlainTokensRejectDefault", {"5.14.21-150500.55-default"},
                      WithText(BPF_CONDITION_VERSION_RANGE, "azure,aws"), false},
        ConditionCase{"PlainTokenAcceptsAws", {"5.10.0-1.aws"}, WithText(BPF_CONDITION_VERSION_RANGE, "azure,aws"),
                      true},
        ConditionCase{"NegationDecidesAtOnce", {"5.10.0-1-azure"},
                      WithText(BPF_CONDITION_VERSION_RANGE, "aws,!azure,azure"), false},
        ConditionCase{"UnknownFlavour", {"5.10.0-1-generic"}, WithText(BPF_CONDITION_VERSION_RANGE, "unknown"),
                      true}),
    [](const ::testing::TestParamInfo<ConditionCase> &param) { return std::string(param.param.Name); });

TEST_F(BlocklistTest, FileConditionDoesNotWaitOnAFifo)
{
    Use({"6.1.0"});
    fs::create_directories(m_Facts / "run");
    ASSERT_EQ(mkfifo((m_Facts / "run/pipe").c_str(), 0600), 0);
    UCHAR result = 0xFF;
    ASSERT_EQ(Evaluate(OneRule(WithText(BPF_CONDITION_FILE, "/run/pipe", "x")), &result), STATUS_SUCCESS);
    EXPECT_EQ(result, BPF_RULE_ALLOW);
}

TEST_F(BlocklistTest, FileConditionReadsOnlyTheFirst4095Bytes)
{
    Use({"6.1.0"});
    WriteFile(m_Facts / "etc/big", std::string(4090, 'a') + "needle");
    UCHAR result = 0xFF;
    ASSERT_EQ(Evaluate(OneRule(WithText(BPF_CONDITION_FILE, "/etc/big", "aaneedle")), &result), STATUS_SUCCESS);
    EXPECT_EQ(result, BPF_RULE_ALLOW);
    ASSERT_EQ(Evaluate(OneRule(WithText(BPF_CONDITION_FILE, "/etc/big", "aaneedl")), &result), STATUS_SUCCESS);
    EXPECT_EQ(result, BPF_RULE_BLOCK);
}

// ---- Sensor blocks and base blocks ----------------------------------------------------

struct SensorCase {
    const char *Name;
    UCHAR Kind;
    BPF_RULE_VERSION V1;
    BPF_RULE_VERSION V2;
    bool Applies;
};

void PrintTo(const SensorCase &c, std::ostream *os) { *os << c.Name; }

class SensorBlockTest : public BlocklistTest, public ::testing::WithParamInterface<SensorCase> {};

TEST_P(SensorBlockTest, AppliesToTheSensorVersion)
{
    const BPF_RULE_VERSION sensor = {7, 10, 500};
    BpfBlocklistSetSensorVersionForTest(&sensor);
    Use({"6.1.0"});
    UCHAR result = 0xFF;
    const SensorCase &c = GetParam();
    ASSERT_EQ(Evaluate(OneRule(Always(), 2, BPF_RULE_BLOCK, BPF_ARCH_ALL, c.Kind, c.V1, c.V2), &result),
              STATUS_SUCCESS);
    EXPECT_EQ(result, c.Applies ? BPF_RULE_BLOCK : BPF_RULE_ALLOW);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SensorBlockTest,
    ::testing::Values(SensorCase{"EqualMatches", 1, {7, 10, 500}, {}, true},
                      SensorCase{"EqualOtherBuild", 1, {7, 10, 501}, {}, false},
                      SensorCase{"ZeroIsEverySensor", 1, {0, 0, 0}, {}, true},
                      SensorCase{"BelowSensor", 2, {7, 9, 900}, {}, true},
                      SensorCase{"BelowNotEqual", 2, {7, 10, 500}, {}, false},
                      SensorCase{"AboveSensor", 3, {8, 0, 0}, {}, true},
                      SensorCase{"AboveNotBelow", 3, {7, 10, 499}, {}, false},
                      SensorCase{"BetweenInclusive", 4, {7, 10, 500}, {7, 10, 500}, true},
                      SensorCase{"BetweenOutside", 4, {7, 10, 501}, {7, 11, 0}, false},
                      SensorCase{"UnknownKindNever", 5, {0, 0, 0}, {}, false}),
    [](const ::testing::TestParamInfo<SensorCase> &param) { return std::string(param.param.Name); });

TEST_F(BlocklistTest, BaseBlocksOfOtherArchitecturesAreSkipped)
{
    Use({"6.1.0", "aarch64"});
    UCHAR result = 0xFF;
    ASSERT_EQ(Evaluate(OneRule(Always(), 2, BPF_RULE_BLOCK, BPF_ARCH_X86_64 | BPF_ARCH_S390X), &result),
              STATUS_SUCCESS);
    EXPECT_EQ(result, BPF_RULE_ALLOW);
    ASSERT_EQ(Evaluate(OneRule(Always(), 2, BPF_RULE_BLOCK, BPF_ARCH_AARCH64), &result), STATUS_SUCCESS);
    EXPECT_EQ(result, BPF_RULE_BLOCK);
}

// ---- Validation -------------------------------------------------------------------------

// A chain of composites, each the only child of the one before, Depth long,
// ending in an always condition.
ConditionBuilder Nested(int depth)
{
    return [depth](BlocklistRuleWriter &w) {
        SIZE_T first = w.Composite(BPF_COMPOSITE_ALL, 1);
        SIZE_T parent = first;
        for (int i = 1; i < depth; ++i) {
            SIZE_T child = w.Composite(BPF_COMPOSITE_ALL, 1);
            w.SetChild(parent, 0, child);
            parent = child;
        }
        w.SetChild(parent, 0, w.Always());
        return first;
    };
}

// Levels of composites each referring Fan times to the next level: the tree
// they unfold to is Fan^Levels conditions, from a few hundred bytes.
ConditionBuilder Exploding(int levels, USHORT fan)
{
    return [=](BlocklistRuleWriter &w) {
        SIZE_T first = w.Composite(2, fan);
        SIZE_T parent = first;
        for (int i = 1; i < levels; ++i) {
            SIZE_T child = w.Composite(2, fan);
            for (USHORT j = 0; j < fan; ++j) {
                w.SetChild(parent, j, child);
            }
            parent = child;
        }
        SIZE_T leaf = w.Always();
        for (USHORT j = 0; j < fan; ++j) {
            w.SetChild(parent, j, leaf);
        }
        return first;
    };
}

struct InvalidCase {
    const char *Name;
    std::function<std::vector<UCHAR>()> File;
    NTSTATUS Status;
    const char *Message;
};

void PrintTo(const InvalidCase &c, std::ostream *os) { *os << c.Name; }

class InvalidFileTest : public BlocklistTest, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(InvalidFileTest, IsRefused)
{
    UCHAR result = 0;
    EXPECT_EQ(Evaluate(GetParam().File(), &result), GetParam().Status);
    EXPECT_TRUE(m_Trace.Contains(GetParam().Message)) << m_Trace.Text();
}

std::vector<UCHAR> Patched(std::vector<UCHAR> file, SIZE_T offset, std::vector<UCHAR> bytes)
{
    memcpy(file.data() + offset, bytes.data(), bytes.size());
    return file;
}

// Offsets in a OneRule file: header 24, sensor block 23, base block 10, then
// the condition at 57.
constexpr SIZE_T kCondition = 57;

INSTANTIATE_TEST_SUITE_P(
    Files, InvalidFileTest,
    ::testing::Values(
        InvalidCase{"BadMagic", [] { return Patched(OneRule(Always()), 0, {0xAB}); }, STATUS_BAD_CONFIGURATION,
                    "Invalid BpfBlocklist Channel header"},
        InvalidCase{"BadFileKind", [] { return Patched(OneRule(Always()), 10, {58}); }, STATUS_BAD_CONFIGURATION,
                    "Invalid BpfBlocklist Channel header"},
        InvalidCase{"ChainOutsideTheFile",
                    [] { return Patched(OneRule(Always()), 39, {0xFF, 0xFF, 0, 0}); }, STATUS_UNSUCCESSFUL,
                    "Could not fixup channel file blob"},
        InvalidCase{"SensorBlocksPastTheEnd", [] { return Patched(OneRule(Always()), 22, {40, 0}); },
                    STATUS_BAD_CONFIGURATION, "SensorBlocks array out of range"},
        InvalidCase{"BaseBlocksPastTheEnd", [] { return Patched(OneRule(Always()), 37, {0xFF, 0}); },
                    STATUS_BAD_CONFIGURATION, "BaseBlocks array out of range in SensorBlock 0"},
        InvalidCase{"NullCondition", [] { return Patched(OneRule(Always()), 49, {0, 0, 0, 0}); },
                    STATUS_BAD_CONFIGURATION, "Condition pointer out of range"},
        InvalidCase{"UnknownKind", [] { return Patched(OneRule(Always()), kCondition, {8}); },
                    STATUS_BAD_CONFIGURATION, "Unknown condition type: 8"},
        InvalidCase{"KindZero", [] { return Patched(OneRule(Always()), kCondition, {0}); },
                    STATUS_BAD_CONFIGURATION, "Unknown condition type: 0"},
        InvalidCase{"TruncatedCondition", [] {
                        std::vector<UCHAR> file = OneRule(Always());
                        file[kCondition] = BPF_CONDITION_VERSION_RANGE;
                        return file;
                    },
                    STATUS_BAD_CONFIGURATION, "Complete condition structure out of range"},
        InvalidCase{"KconfigTextTooLong",
                    [] { return Patched(OneRule(WithText(BPF_CONDITION_KCONFIG, "CONFIG_X=y")), kCondition + 1,
                                        {0xF0, 0}); },
                    STATUS_BAD_CONFIGURATION, "KConfig condition key out of range"},
        InvalidCase{"KconfigTextWithoutNul",
                    [] { return Patched(OneRule(WithText(BPF_CONDITION_KCONFIG, "CONFIG_X=y")), kCondition + 1,
                                        {10, 0}); },
                    STATUS_BAD_CONFIGURATION, "KConfig condition key is not null-terminated"},
        InvalidCase{"FilePathWithoutNul",
                    [] { return Patched(OneRule(WithText(BPF_CONDITION_FILE, "/etc/a", "b")), kCondition + 1,
                                        {3, 0}); },
                    STATUS_BAD_CONFIGURATION, "File condition strings are not null-terminated"},
        InvalidCase{"FileTextOutOfRange",
                    [] { return Patched(OneRule(WithText(BPF_CONDITION_FILE, "/etc/a", "b")), kCondition + 11,
                                        {0xFF, 0xFF}); },
                    STATUS_BAD_CONFIGURATION, "File condition strings out of range"},
        InvalidCase{"FlavourWithoutNul",
                    [] { return Patched(OneRule(WithText(BPF_CONDITION_VERSION_RANGE, "azure")), kCondition + 67,
                                        {5, 0}); },
                    STATUS_BAD_CONFIGURATION, "Version range condition release string is not null-terminated"},
        InvalidCase{"CompositeChildrenPastTheEnd",
                    [] { return Patched(OneRule(CompositeOf(BPF_COMPOSITE_ALL, {Always()})), kCondition + 2,
                                        {0x40, 0}); },
                    STATUS_BAD_CONFIGURATION, "Composite condition subconditions array out of range"},
        InvalidCase{"BadSubCondition",
                    [] { return OneRule(CompositeOf(BPF_COMPOSITE_ALL, {Always(), Never(), [](BlocklistRuleWriter &w) {
                                                                             UCHAR bad = 9;
                                                                             return w.Bytes(&bad, 1);
                                                                         }})); },
                    STATUS_BAD_CONFIGURATION, "Invalid sub-condition: 2"},
        InvalidCase{"CompositeReachingItself",
                    [] { return OneRule([](BlocklistRuleWriter &w) {
                        SIZE_T c = w.Composite(BPF_COMPOSITE_ANY, 1);
                        w.SetChild(c, 0, c);
                        return c;
                    }); },
                    STATUS_BAD_CONFIGURATION, "Composite condition refers to itself"},
        InvalidCase{"CycleThroughAnother",
                    [] { return OneRule([](BlocklistRuleWriter &w) {
                        SIZE_T a = w.Composite(BPF_COMPOSITE_ANY, 1);
                        SIZE_T b = w.Composite(BPF_COMPOSITE_ANY, 2);
                        w.SetChild(a, 0, b);
                        w.SetChild(b, 0, w.Always());
                        w.SetChild(b, 1, a);
                        return a;
                    }); },
                    STATUS_BAD_CONFIGURATION, "Composite condition refers to itself"},
        InvalidCase{"NestedSeventeenDeep", [] { return OneRule(Nested(17)); }, STATUS_BAD_CONFIGURATION,
                    "Composite conditions nested deeper than 16"},
        InvalidCase{"SharedConditionsUnfoldingTooFar", [] { return OneRule(Exploding(12, 8)); },
                    STATUS_BAD_CONFIGURATION, "Rule file reaches too many conditions"}),
    [](const ::testing::TestParamInfo<InvalidCase> &param) { return std::string(param.param.Name); });

TEST_F(BlocklistTest, SixteenNestedCompositesAndSharedConditionsAreAccepted)
{
    Use({"6.1.0"});
    UCHAR result = 0xFF;
    ASSERT_EQ(Evaluate(OneRule(Nested(16)), &result), STATUS_SUCCESS);
    EXPECT_EQ(result, BPF_RULE_BLOCK);
    ASSERT_EQ(Evaluate(OneRule(Exploding(3, 4)), &result), STATUS_SUCCESS);
    EXPECT_EQ(result, BPF_RULE_BLOCK);
}

// ---- Start-up, updates and the saved name ---------------------------------------------

std::vector<UCHAR> BlockEverything(USHORT version) { return OneRule(Always(), version); }

TEST_F(BlocklistTest, UpdatesReplaceOnlyWithHigherVersions)
{
    Use({"6.1.0"});
    ASSERT_EQ(BpfBlocklistInitialize(), STATUS_SUCCESS);
    EXPECT_TRUE(IsBpfAllowedOnKernel());

    // Same version: ignored, success.
    std::vector<UCHAR> same = BlockEverything(1);
    EXPECT_EQ(BpfBlocklistUpdateChannelFile(same.data(), same.size()), STATUS_SUCCESS);
    EXPECT_EQ(BpfBlocklistCurrentVersion(), 1);
    EXPECT_TRUE(IsBpfAllowedOnKernel());

    std::vector<UCHAR> newer = BlockEverything(2);
    EXPECT_EQ(BpfBlocklistUpdateChannelFile(newer.data(), newer.size()), STATUS_SUCCESS);
    EXPECT_EQ(BpfBlocklistCurrentVersion(), 2);
    EXPECT_FALSE(IsBpfAllowedOnKernel());
    char name[64] = {};
    ULONG length = sizeof(name);
    ASSERT_EQ(SimpleStoreRead(&SettingsKey::BpfBlocklistFile, name, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 33u);
    EXPECT_STREQ(name, "C-00001039-00000005-00000007.sys");

    // Higher, but a bad magic: refused, the rules in force stay.
    std::vector<UCHAR> bad = Patched(BlockEverything(3), 0, {0});
    EXPECT_EQ(BpfBlocklistUpdateChannelFile(bad.data(), bad.size()), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(BpfBlocklistCurrentVersion(), 2);
    EXPECT_FALSE(IsBpfAllowedOnKernel());
    // Higher, but a structure fault after the fix-up.
    std::vector<UCHAR> broken = Patched(BlockEverything(3), kCondition, {0});
    EXPECT_EQ(BpfBlocklistUpdateChannelFile(broken.data(), broken.size()), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(BpfBlocklistCurrentVersion(), 2);

    std::vector<UCHAR> older = OneRule(Never(), 1);
    EXPECT_EQ(BpfBlocklistUpdateChannelFile(older.data(), older.size()), STATUS_SUCCESS);
    EXPECT_FALSE(IsBpfAllowedOnKernel());
}

TEST_F(BlocklistTest, UpdateArgumentsAreChecked)
{
    ASSERT_EQ(BpfBlocklistInitialize(), STATUS_SUCCESS);
    UCHAR small[23] = {};
    EXPECT_EQ(BpfBlocklistUpdateChannelFile(nullptr, 100), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("ChannelFile is null"));
    EXPECT_EQ(BpfBlocklistUpdateChannelFile(small, sizeof(small)), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("ChannelSize too small: 23"));
}

TEST_F(BlocklistTest, SavedRuleFileIsLoadedAtTheNextStart)
{
    Use({"6.1.0"});
    ASSERT_EQ(BpfBlocklistInitialize(), STATUS_SUCCESS);
    std::vector<UCHAR> newer = BlockEverything(4);
    ASSERT_EQ(BpfBlocklistUpdateChannelFile(newer.data(), newer.size()), STATUS_SUCCESS);
    BpfBlocklistUninitialize();
    // The channel manager keeps the file in the install folder.
    WriteBytes(m_Root.Path() / "opt/C-00001039-00000005-00000007.sys", newer);
    ASSERT_EQ(BpfBlocklistInitialize(), STATUS_SUCCESS);
    EXPECT_EQ(BpfBlocklistCurrentVersion(), 4);
    EXPECT_FALSE(IsBpfAllowedOnKernel());
}

TEST_F(BlocklistTest, UnreadableSavedFileFallsBackToTheBuiltInRules)
{
    const char name[] = "C-00001039-00000005-00000009.sys";
    ASSERT_EQ(SimpleStoreWrite(&SettingsKey::BpfBlocklistFile, name, sizeof(name)), STATUS_SUCCESS);
    ASSERT_EQ(BpfBlocklistInitialize(), STATUS_SUCCESS);
    EXPECT_EQ(BpfBlocklistCurrentVersion(), 1);
    EXPECT_TRUE(m_Trace.Contains("Couldn't open file - C-00001039-00000005-00000009.sys"));
}

TEST_F(BlocklistTest, NameWithoutTerminatorFallsBackToTheBuiltInRules)
{
    std::string name(64, 'C');
    ASSERT_EQ(SimpleStoreWrite(&SettingsKey::BpfBlocklistFile, name.data(), 64), STATUS_SUCCESS);
    ASSERT_EQ(BpfBlocklistInitialize(), STATUS_SUCCESS);
    EXPECT_EQ(BpfBlocklistCurrentVersion(), 1);
    EXPECT_TRUE(m_Trace.Contains("Channel file name is not null-terminated"));
}

TEST_F(BlocklistTest, SavedFileFailingValidationFailsTheStart)
{
    const char name[] = "C-00001039-00000005-00000007.sys";
    ASSERT_EQ(SimpleStoreWrite(&SettingsKey::BpfBlocklistFile, name, sizeof(name)), STATUS_SUCCESS);
    WriteBytes(m_Root.Path() / "opt" / name, Patched(BlockEverything(4), kCondition, {0}));
    EXPECT_EQ(BpfBlocklistInitialize(), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(BpfBlocklistCurrentVersion(), 0);
}

TEST_F(BlocklistTest, PoolReturnsToItsBaselineAfterUninitialize)
{
    qv::testing::PoolCounters counters;
    {
        Use({"6.1.0"});
        ASSERT_EQ(BpfBlocklistInitialize(), STATUS_SUCCESS);
        std::vector<UCHAR> newer = BlockEverything(2);
        ASSERT_EQ(BpfBlocklistUpdateChannelFile(newer.data(), newer.size()), STATUS_SUCCESS);
        EXPECT_GT(counters.Objects(QV_TAG_BPF_BLOCKLIST), 0);
        BpfBlocklistUninitialize();
    }
    EXPECT_EQ(counters.Objects(QV_TAG_BPF_BLOCKLIST), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_BPF_BLOCKLIST_LOCK), 0);
}

TEST_F(BlocklistTest, UpdatesNeverReplaceTheRulesUnderARunningEvaluation)
{
    Use({"6.1.0"});
    ASSERT_EQ(BpfBlocklistInitialize(), STATUS_SUCCESS);
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                (void)IsBpfAllowedOnKernel();
                answers.fetch_add(1);
            }
        });
    }
    for (USHORT version = 2; version < 60; ++version) {
        // Nested composites make each evaluation walk a while.
        std::vector<UCHAR> file = OneRule(version % 2 == 0 ? Nested(16) : Exploding(3, 4), version);
        // No ASSERT while the readers run: they must be joined first.
        EXPECT_EQ(BpfBlocklistUpdateChannelFile(file.data(), file.size()), STATUS_SUCCESS);
    }
    stop.store(true);
    for (std::thread &reader : readers) {
        reader.join();
    }
    EXPECT_GT(answers.load(), 0);
    EXPECT_EQ(BpfBlocklistCurrentVersion(), 59);
    EXPECT_FALSE(IsBpfAllowedOnKernel());
}

// ---- The real host ------------------------------------------------------------------------

TEST(BlocklistHostTest, ThisHostAllowsEbpf)
{
    TempRoot root;
    ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
    if (!IsInInitialPidNamespace()) {
        SimpleStoreClose();
        GTEST_SKIP() << "the test runs outside the initial pid namespace";
    }
    ASSERT_EQ(BpfBlocklistInitialize(), STATUS_SUCCESS);
    EXPECT_TRUE(IsBpfAllowedOnKernel());
    BpfBlocklistUninitialize();
    SimpleStoreClose();
}

// A process started into a new pid namespace sees another namespace inode.
TEST(BlocklistHostTest, ChildPidNamespaceIsNotInitial)
{
    ASSERT_TRUE(IsInInitialPidNamespace());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWPID) != 0) {
            _exit(2);
        }
        pid_t inner = fork();
        if (inner < 0) {
            _exit(3);
        }
        if (inner == 0) {
            _exit(IsInInitialPidNamespace() ? 1 : 0);
        }
        int innerStatus = 0;
        waitpid(inner, &innerStatus, 0);
        _exit(WIFEXITED(innerStatus) ? WEXITSTATUS(innerStatus) : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) {
        GTEST_SKIP() << "a new pid namespace cannot be created here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
