// The full plugin pass over the fixture objects, for every pair of the two
// attach facts, without root: the objects are opened, never loaded.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "bpf/probes/probe_pool_tags.h"
#include "bpf/probes/plugins/dynamic_load.h"
#include "bpf/probes/plugins/system_dependency.h"
#include "bpf/probes/plugins/testing/selection_pass.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::FakeHostFacts;
using qv::testing::HostFactsSetup;
using qv::testing::ScopedFactOverrides;
using qv::testing::SelectionPass;

const HostFactsSetup kFixtureHost = {
    {"security_file_open", "vfs_open", "security_file_permission", "security_bprm_check", "security_inode_rmdir",
     "qv_fixture_kallsyms_only", "security_inode_unlink"},
    false,
    {"CONFIG_BPF=y"},
};

const std::string kDyn = "load dynamic";
const std::string kAuto = "load autoload";
const std::string TK = kReasonTrampolineKernel;
const std::string TS = kReasonTrampolineSfm;
const std::string KK = kReasonKprobeKernel;

std::string With(const std::string &Reason, const std::string &NotLoadable)
{
    return NotLoadable.empty() ? Reason : Reason + " [" + NotLoadable + "]";
}
std::string Eq(const char *Chosen, const std::string &NotLoadable = "")
{
    return With(std::string("Using equivalent probe <") + Chosen + ">", NotLoadable);
}
std::string Alt(const std::string &NotLoadable = "") { return With("Using alternate group", NotLoadable); }
std::string Opt(const std::string &NotLoadable) { return With("Not loadable but probe is optional", NotLoadable); }
std::string Default(const std::string &NotLoadable = "") { return With("Disabled by default", NotLoadable); }

// The fact pairs, in column order: trampoline support, kprobe support.
struct FactPair {
    LONG Trampoline;
    LONG Kprobe;
};
constexpr FactPair kPairs[6] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}};

struct ProbeRow {
    const char *Probe;
    const char *Why; // the class or group and what decides it
    std::string Outcome[6];
};

// What each probe of the fixture keeps for each pair of facts, and why.
// Columns: T0/K0, T0/K1, T1/K0, T1/K1, T2/K0, T2/K1 (trampolines 0 working,
// 1 refused by the kernel, 2 off through SfmManager; kprobes 0 or 1).
// Kernel-function hooks are unusable only at T1/K0 and T2/K0: there the
// hook probes become optional and drop out quietly, and the fallback loads.
const ProbeRow kFixtureTable[] = {
    {"fx_file_open_fentry",
     "alternate 1, alias class: the trampoline twin wins where it loads",
     {kDyn, kDyn, Alt(TK), Eq("fx_file_open_kprobe", TK), Alt(TS), Eq("fx_file_open_kprobe", TS)}},
    {"fx_file_open_kprobe",
     "alternate 1, alias class: kprobe twin, chosen without trampolines",
     {Eq("fx_file_open_fentry", KK), Eq("fx_file_open_fentry"), Alt(KK), kDyn, Alt(KK), kDyn}},
    {"fx_file_open_vfs_fentry",
     "alternate 10: tried after 1 (keys compare as text), never reached",
     {Alt(), Alt(), Alt(TK), Alt(TK), Alt(TS), Alt(TS)}},
    {"fx_file_open_perm_kprobe", "alternate 2: tried last", {Alt(KK), Alt(), Alt(KK), Alt(), Alt(KK), Alt()}},
    {"fx_bprm_fentry",
     "required alias class outside groups",
     {kDyn, kDyn, Opt(TK), Eq("fx_bprm_kprobe", TK), Opt(TS), Eq("fx_bprm_kprobe", TS)}},
    {"fx_bprm_kprobe",
     "required alias class outside groups",
     {Eq("fx_bprm_fentry", KK), Eq("fx_bprm_fentry"), Opt(KK), kDyn, Opt(KK), kDyn}},
    {"fx_sys_enter_fallback",
     "tracepoint fallback: only while no kernel-function hook works",
     {Opt(kReasonFallbackUnused), Opt(kReasonFallbackUnused), kAuto, Opt(kReasonFallbackUnused), kAuto,
      Opt(kReasonFallbackUnused)}},
    // T0/K0 is the regression of the signature check skipping refused probes:
    // without it "btf_optional" made this gated kprobe loadable again.
    {"fx_kallsyms_only_kprobe",
     "optional kprobe missing in BTF, in kallsyms, btf_optional",
     {Opt(KK), kDyn, Opt(KK), kDyn, Opt(KK), kDyn}},
    {"fx_rmdir_kprobe",
     "optional through a configuration line the kernel lacks",
     {Opt(KK), kDyn, Opt(KK), kDyn, Opt(KK), kDyn}},
    {"fx_ipv6_raw",
     "enable_with_ipv6 on a host without IPv6",
     {kReasonNoIpv6, kReasonNoIpv6, kReasonNoIpv6, kReasonNoIpv6, kReasonNoIpv6, kReasonNoIpv6}},
    {"fx_exec_raw", "native raw tracepoint, autoload", {kAuto, kAuto, kAuto, kAuto, kAuto, kAuto}},
    {"fx_declared_fentry",
     "declared-only section",
     {Default(), Default(), Default(TK), Default(TK), Default(TS), Default(TS)}},
};

TEST(SelectionPassTest, FixtureForEveryFactPair)
{
    FakeHostFacts host(kFixtureHost);
    qv::testing::PoolCounters pool;
    for (size_t column = 0; column < 6; ++column) {
        const FactPair pair = kPairs[column];
        SCOPED_TRACE(testing::Message() << "trampolines " << pair.Trampoline << ", kprobes " << pair.Kprobe);
        qv::testing::TraceCapture trace;
        ScopedFactOverrides overrides(pair.Trampoline, pair.Kprobe);
        SelectionPass pass;
        ASSERT_EQ(pass.Initialize(), STATUS_SUCCESS) << trace.Text();
        ASSERT_EQ(pass.Run(QV_SELECTION_FIXTURE_OBJECT), STATUS_SUCCESS) << trace.Text();
        const std::map<std::string, std::string> outcomes = pass.Outcomes();
        EXPECT_EQ(outcomes.size(), sizeof(kFixtureTable) / sizeof(kFixtureTable[0]));
        for (const ProbeRow &row : kFixtureTable) {
            auto found = outcomes.find(row.Probe);
            ASSERT_NE(found, outcomes.end()) << row.Probe;
            EXPECT_EQ(found->second, row.Outcome[column]) << row.Probe << ": " << row.Why;
        }
        EXPECT_EQ(pass.Holder().AreKernelFunctionHooksUsable(), pair.Trampoline == 0 || pair.Kprobe == 1);
    }
    // The plugins' state and the probe records went back to the pool.
    for (ULONG tag : {QV_TAG_BPF_PROBE, QV_TAG_BPF_PLUGIN, QV_TAG_BTF_TYPE_INFO, QV_TAG_BPF_DEPENDENCY}) {
        EXPECT_EQ(pool.Objects(tag), 0) << tag;
    }
    EXPECT_GT(pool.MaxObjects(QV_TAG_BPF_PLUGIN), 0);
}

// A configuration line the kernel has keeps the kprobe required: with
// trampolines working and no kprobes it fails the pass; with no hook at all
// it is optional like every hook probe.
TEST(SelectionPassTest, ConfigurationTagAgainstTheFacts)
{
    HostFactsSetup setup = kFixtureHost;
    setup.ConfigLines.push_back("CONFIG_QV_FIXTURE_OPTION=y");
    FakeHostFacts host(setup);
    struct {
        LONG Trampoline;
        LONG Kprobe;
        NTSTATUS Status;
        const char *Message;
    } cases[] = {
        {0, 0, STATUS_UNSUCCESSFUL,
         "Loading failed, <fx_rmdir_kprobe> is required but can't be loaded: Probe requires kprobes but kernel "
         "does not support them"},
        {0, 1, STATUS_SUCCESS, nullptr},
        {1, 0, STATUS_SUCCESS, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "trampolines " << c.Trampoline << ", kprobes " << c.Kprobe);
        qv::testing::TraceCapture trace;
        ScopedFactOverrides overrides(c.Trampoline, c.Kprobe);
        SelectionPass pass;
        ASSERT_EQ(pass.Initialize(), STATUS_SUCCESS);
        EXPECT_EQ(pass.Run(QV_SELECTION_FIXTURE_OBJECT), c.Status) << trace.Text();
        if (c.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
        }
    }
}

TEST(SelectionPassTest, Ipv6HostEnablesTheIpv6Probe)
{
    HostFactsSetup setup = kFixtureHost;
    setup.Ipv6 = true;
    FakeHostFacts host(setup);
    ScopedFactOverrides overrides(0, 1);
    SelectionPass pass;
    ASSERT_EQ(pass.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(pass.Run(QV_SELECTION_FIXTURE_OBJECT), STATUS_SUCCESS);
    EXPECT_EQ(pass.Outcomes()["fx_ipv6_raw"], kAuto);
}

// ---- Edge cases of the signature check and the tag forwarding --------------

struct EdgeRow {
    const char *Probe;
    bool Loadable;
    const char *NotLoadableReason; // when not loadable
};

TEST(SelectionPassTest, SignatureAndForwardingEdges)
{
    FakeHostFacts host(kFixtureHost);
    qv::testing::TraceCapture trace;
    ScopedFactOverrides overrides(0, 1);
    SelectionPass pass;
    ASSERT_EQ(pass.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(pass.Run(QV_EDGE_FIXTURE_OBJECT), STATUS_SUCCESS) << trace.Text();
    const EdgeRow rows[] = {
        {"e_noparam_kprobe", true, nullptr},
        {"e_noparam_missing", false, "Function \"qv_fixture_nowhere\" not found in kernel symbols"},
        {"e_params_missing", false, "Function \"qv_fixture_kallsyms_only\" not found in kernel BTF data"},
        {"e_params_optional_absent", false, "Function \"qv_fixture_nowhere\" not found in kernel BTF data"},
        {"e_params_optional_present", true, nullptr},
        {"e_fentry_btf_optional", false, "Function \"qv_fixture_kallsyms_only\" not found in kernel BTF data"},
        {"e_mismatch", false, "Incompatible type: param_index=0, kernel_type=struct file *, probe_type=struct inode *"},
        {"e_fewer", false, "Incompatible type: different #args, kernel_type=s32 (struct file *), probe_type=s32 "
                           "(struct file *, s64)"},
        {"e_notypeinfo", true, nullptr},
        {"e_fwd_end", true, nullptr},
        {"e_fwd_plain", true, nullptr},
    };
    for (const EdgeRow &row : rows) {
        SCOPED_TRACE(row.Probe);
        BpfProbe *probe = pass.Probe(row.Probe);
        ASSERT_NE(probe, nullptr);
        EXPECT_EQ(probe->IsLoadable(), row.Loadable) << (probe->IsLoadable() ? "" : probe->GetNotLoadableReason());
        if (!row.Loadable && !probe->IsLoadable()) {
            EXPECT_STREQ(probe->GetNotLoadableReason(), row.NotLoadableReason);
        }
    }
    EXPECT_TRUE(trace.Contains("Set <e_params_optional_present> to loadable without BTF information."));
    EXPECT_TRUE(trace.Contains("No BTF entry for <e_params_optional_absent> and no entry for \"qv_fixture_nowhere\" "
                               "in kallsyms."));
    EXPECT_TRUE(trace.Contains("Probe e_notypeinfo has no type info, it'll still be loaded but can't be type "
                               "checked."));
    // e_fwd_a's IPv6 tag stops at e_fwd_mid; e_fwd_mid's own tag reaches e_fwd_end.
    EXPECT_TRUE(pass.Probe("e_fwd_end")->IsEnabled());
    EXPECT_TRUE(pass.Probe("e_fwd_end")->IsLoadWithoutAttach());
    EXPECT_FALSE(pass.Probe("e_fwd_plain")->IsLoadWithoutAttach());
    EXPECT_EQ(pass.Probe("e_fwd_plain")->GetLoaderType(), ProbeLoaderTypeAutoload);
    EXPECT_EQ(pass.Probe("e_noparam_kprobe")->GetLoaderType(), ProbeLoaderTypeDynamic);

    // "autoload:yes" on a probe that already has the dynamic type fails.
    ProbeTag autoload;
    ASSERT_EQ(autoload.Parse("autoload:yes"), STATUS_SUCCESS);
    DynamicLoadPlugin dynamicLoad;
    EXPECT_EQ(dynamicLoad.HandleTaggedProbe(&pass.Holder(), autoload, pass.Probe("e_noparam_kprobe")),
              STATUS_INVALID_PARAMETER_1);
    EXPECT_TRUE(trace.Contains("Failed to process autoload settings for e_noparam_kprobe"));
}

TEST(SelectionPassTest, FailingObjects)
{
    FakeHostFacts host(kFixtureHost);
    ScopedFactOverrides overrides(0, 1);
    struct {
        const char *Object;
        NTSTATUS Status;
        const char *Messages[2];
    } cases[] = {
        {QV_EDGE_UNKNOWN_FORWARD_OBJECT, STATUS_UNSUCCESSFUL,
         {"Forward tag refers to unknown type \"qv_no_such_type\".", "ForwardTags plugin call to HandleNoMoreTags failed"}},
        {QV_EDGE_NO_LOADER_OBJECT, STATUS_INVALID_PARAMETER_2,
         {"Failed to set dynamic loader type for e_untagged", "DynamicLoad plugin call to HandleFinalizeObject failed"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Object);
        qv::testing::TraceCapture trace;
        SelectionPass pass;
        ASSERT_EQ(pass.Initialize(), STATUS_SUCCESS);
        EXPECT_EQ(pass.Run(c.Object), c.Status) << trace.Text();
        for (const char *message : c.Messages) {
            EXPECT_TRUE(trace.Contains(message)) << message << "\n" << trace.Text();
        }
    }
}

TEST(SelectionPassTest, MissingKallsymsFailsTheHolder)
{
    qv::testing::TempRoot root;
    QvSetHostFactsRoot(root.Path().c_str());
    ScopedFactOverrides overrides(0, 1);
    qv::testing::TraceCapture trace;
    SelectionPass pass;
    EXPECT_EQ(pass.Initialize(), STATUS_INTERNAL_ERROR);
    EXPECT_TRUE(trace.Contains("Failed to initialize the SignatureCheck plugin")) << trace.Text();
    QvSetHostFactsRoot(nullptr);
}

} // namespace
