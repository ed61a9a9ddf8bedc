// Group selection over the selection fixture: one table of cases, each making
// some probes unloadable (as the kernel facts would) and checking what stays
// enabled, what is disabled with which reason, and whether the pass fails.

#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "bpf/probes/testing/probe_test_support.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::ProbeObject;
using qv::testing::ScriptedFactsPlugin;
using qv::testing::TraceCapture;

constexpr char kEnabled[] = "enabled";

struct Expect {
    const char *Probe;
    const char *State; // kEnabled, or the disable reason
};

struct SelectionCase {
    const char *What;
    std::map<std::string, std::string> NotLoadable;
    std::set<std::string> Disabled;
    bool HooksUsable;
    bool NoKernelFunctionHooks;
    bool ConfigAnswer;
    NTSTATUS Status;
    std::vector<Expect> Expects;
    std::vector<std::string> Messages;
};

struct ConfigQueries {
    bool Answer = true;
    std::vector<std::string> Lines;
};

bool AnswerConfig(const char *Line, void *Context)
{
    auto *queries = static_cast<ConfigQueries *>(Context);
    queries->Lines.push_back(Line);
    return queries->Answer;
}

// A holder of the Dependency plugin and a facts plugin over the fixture.
class Selection {
public:
    explicit Selection(const char *Path = QV_PROBES_FIXTURE_SELECT)
        : m_Object(Path), m_Holder(qv::testing::EmptyKernelBtf())
    {
        m_Dependency = new DependencyPlugin();
        m_Facts = new ScriptedFactsPlugin();
        EXPECT_EQ(m_Holder.AddPlugin(m_Dependency), STATUS_SUCCESS);
        EXPECT_EQ(m_Holder.AddPlugin(m_Facts), STATUS_SUCCESS);
        EXPECT_EQ(m_Holder.Initialize(), STATUS_SUCCESS);
        m_Dependency->SetKernelConfigQuery(AnswerConfig, &m_Config);
    }

    NTSTATUS Run() { return m_Holder.ProcessObject(m_Object.Get()); }
    BpfProbe *Probe(const char *Name) const { return m_Holder.FindProbeByName(Name); }
    // The state of a probe as the table writes it.
    std::string State(const char *Name) const
    {
        BpfProbe *probe = Probe(Name);
        if (probe == nullptr) {
            return "missing";
        }
        return probe->IsEnabled() ? kEnabled : probe->GetDisableReason();
    }
    // Of two probes the one later in identity order (the order of class sets).
    const char *Later(const char *A, const char *B) const { return Probe(A) > Probe(B) ? A : B; }

    ProbeObject m_Object;
    PluginHolder m_Holder;
    DependencyPlugin *m_Dependency;
    ScriptedFactsPlugin *m_Facts;
    ConfigQueries m_Config;
};

const char kGone[] = "gone";

TEST(DependencyPluginTest, SelectionCases)
{
    const std::vector<SelectionCase> cases = {
        {"everything loadable", {}, {}, true, false, true, STATUS_SUCCESS,
         {{"alias_fentry", kEnabled},
          {"alias_kprobe_1", "Using equivalent probe <alias_fentry>"},
          {"alias_kprobe_2", "Using equivalent probe <alias_fentry>"},
          // A disabled probe that is loadable is chosen all the same.
          {"dflt_fentry", "Disabled by default"},
          {"dflt_kprobe", "Using equivalent probe <dflt_fentry>"},
          {"alt_1", kEnabled},
          {"alt_1_fentry", kEnabled},
          {"alt_1_kprobe", "Using equivalent probe <alt_1_fentry>"},
          {"alt_2", "Using alternate group"},
          {"alt_10", "Using alternate group"},
          {"opt_only", kEnabled},
          {"opt_no", kEnabled},
          {"plain_required", kEnabled},
          {"plain_optional", kEnabled},
          {"config_1", kEnabled},
          {"config_2", kEnabled},
          {"malformed_2", kEnabled},
          {"malformed_4", kEnabled},
          {"long_group", kEnabled},
          {"kfn_alt_fentry", kEnabled},
          {"kfn_alt_kprobe", "Using equivalent probe <kfn_alt_fentry>"},
          {"kfn_alt_raw", "Using alternate group"},
          {"kfn_loose_fentry", kEnabled},
          {"kfn_loose_kprobe", "Using equivalent probe <kfn_loose_fentry>"},
          {"kfn_declared_fentry", "Disabled by default"},
          {"kfn_declared_kprobe", "Using equivalent probe <kfn_declared_fentry>"},
          {"kfn_only_fentry", kEnabled},
          {"kfn_only_kprobe", "Using alternate group"},
          {"kfn_fallback", kEnabled}},
         {"Incorrectly formed group [two.bpf.c|fields]", "Incorrectly formed group [four.bpf.c|f|i|elds]"}},
        {"a class without loadable probes fails on its first required probe",
         {{"alias_fentry", kGone}, {"alias_kprobe_1", kGone}, {"alias_kprobe_2", kGone}}, {}, true, false, true,
         STATUS_UNSUCCESSFUL,
         {{"alias_fentry", kEnabled}, {"alias_kprobe_1", kEnabled}, {"alias_kprobe_2", kEnabled}},
         {"Loading failed, <alias_fentry> is required but can't be loaded: gone"}},
        {"a class outside groups whose probes are all disabled and unloadable",
         {{"alias_fentry", kGone}, {"alias_kprobe_1", kGone}, {"alias_kprobe_2", kGone}},
         {"alias_fentry", "alias_kprobe_1", "alias_kprobe_2"}, true, false, true, STATUS_UNSUCCESSFUL, {},
         {"[al_b] has no loadable probes, one of the following probes must be loadable", "<alias_fentry>: gone",
          "<alias_kprobe_1>: gone", "<alias_kprobe_2>: gone"}},
        {"alternates are tried in key text order: 1, 10, 2", {{"alt_1", kGone}}, {}, true, false, true,
         STATUS_SUCCESS,
         {{"alt_1", "Using alternate group"},
          {"alt_1_fentry", "Using alternate group"},
          {"alt_1_kprobe", "Using alternate group"},
          {"alt_10", kEnabled},
          {"alt_2", "Using alternate group"}},
         {}},
        {"the last alternate", {{"alt_1", kGone}, {"alt_10", kGone}}, {}, true, false, true, STATUS_SUCCESS,
         {{"alt_10", "Using alternate group"}, {"alt_2", kEnabled}}, {}},
        {"no loadable alternate with required members",
         {{"alt_1", kGone}, {"alt_10", "gone 10"}, {"alt_2", "gone 2"}}, {}, true, false, true, STATUS_UNSUCCESSFUL,
         {},
         {"No loadable group found for selection group [alt.bpf.c, hook_x]", "[1] <alt_1>: gone",
          "[1] <alt_1_fentry>: Loadable", "[1] <alt_1_kprobe>: Using equivalent probe <alt_1_fentry>",
          "[10] <alt_10>: gone 10", "[2] <alt_2>: gone 2"}},
        {"a class keeps its group loadable through its other probe", {{"alt_1_fentry", kGone}}, {}, true, false, true,
         STATUS_SUCCESS,
         {{"alt_1", kEnabled},
          {"alt_1_fentry", "Using equivalent probe <alt_1_kprobe>"},
          {"alt_1_kprobe", kEnabled},
          {"alt_10", "Using alternate group"}},
         {}},
        {"a group of optional members only may go unchosen", {{"opt_only", kGone}, {"opt_no", kGone}}, {}, true,
         false, true, STATUS_SUCCESS, {{"opt_only", "Using alternate group"}, {"opt_no", "Using alternate group"}}, {}},
        {"a required plain probe", {{"plain_required", "helper missing"}}, {}, true, false, true, STATUS_UNSUCCESSFUL,
         {}, {"Loading failed, <plain_required> is required but can't be loaded: helper missing"}},
        {"an optional plain probe", {{"plain_optional", kGone}}, {}, true, false, true, STATUS_SUCCESS,
         {{"plain_optional", "Not loadable but probe is optional"}, {"plain_required", kEnabled}}, {}},
        {"a configuration line the kernel lacks makes a probe optional", {{"config_1", kGone}}, {}, true, false, false,
         STATUS_SUCCESS, {{"config_1", "Not loadable but probe is optional"}, {"config_2", kEnabled}}, {}},
        {"a configuration line the kernel has keeps it required", {{"config_2", kGone}}, {}, true, false, true,
         STATUS_UNSUCCESSFUL, {}, {"Loading failed, <config_2> is required but can't be loaded: gone"}},
        {"without kernel-function hooks, and nobody says so",
         {}, {}, true, true, true, STATUS_UNSUCCESSFUL, {},
         {"No loadable group found for selection group [kfn_only.bpf.c, hook_o]"}},
        {"without kernel-function hooks: their probes go quietly", {}, {}, false, true, true, STATUS_SUCCESS,
         {{"alias_fentry", "Not loadable but probe is optional"},
          {"alias_kprobe_1", "Not loadable but probe is optional"},
          {"alias_kprobe_2", "Not loadable but probe is optional"},
          {"dflt_fentry", "Disabled by default"},
          {"dflt_kprobe", "Not loadable but probe is optional"},
          {"alt_1", kEnabled},
          {"alt_1_fentry", "Not loadable but probe is optional"},
          {"alt_1_kprobe", "Not loadable but probe is optional"},
          {"alt_2", "Using alternate group"},
          {"alt_10", "Using alternate group"},
          {"kfn_alt_fentry", "Using alternate group"},
          {"kfn_alt_kprobe", "Using alternate group"},
          {"kfn_alt_raw", kEnabled},
          {"kfn_loose_fentry", "Not loadable but probe is optional"},
          {"kfn_loose_kprobe", "Not loadable but probe is optional"},
          {"kfn_declared_fentry", "Disabled by default"},
          {"kfn_declared_kprobe", "Disabled by default"},
          {"kfn_only_fentry", "Using alternate group"},
          {"kfn_only_kprobe", "Using alternate group"},
          {"kfn_fallback", kEnabled},
          {"plain_required", kEnabled}},
         {}},
        {"hooks declared unusable while every probe loads: the same choice", {}, {}, false, false, true,
         STATUS_SUCCESS,
         {{"alias_fentry", kEnabled},
          {"alias_kprobe_1", "Using equivalent probe <alias_fentry>"},
          {"alt_1_fentry", kEnabled},
          {"kfn_alt_fentry", kEnabled},
          {"kfn_alt_raw", "Using alternate group"},
          {"kfn_only_fentry", kEnabled}},
         {}},
    };
    for (const SelectionCase &c : cases) {
        SCOPED_TRACE(c.What);
        Selection selection;
        ASSERT_NE(selection.m_Object.Get(), nullptr);
        selection.m_Facts->m_NotLoadable = c.NotLoadable;
        selection.m_Facts->m_Disabled = c.Disabled;
        selection.m_Facts->m_HooksUsable = c.HooksUsable;
        selection.m_Facts->m_NoKernelFunctionHooks = c.NoKernelFunctionHooks;
        selection.m_Config.Answer = c.ConfigAnswer;
        TraceCapture trace(TRACE_LEVEL_ERROR);
        EXPECT_EQ(selection.Run(), c.Status);
        for (const Expect &e : c.Expects) {
            EXPECT_EQ(selection.State(e.Probe), e.State) << e.Probe;
        }
        for (const std::string &message : c.Messages) {
            EXPECT_TRUE(trace.Contains(message)) << message << "\n" << trace.Text();
        }
        if (c.HooksUsable == false && c.NoKernelFunctionHooks && NT_SUCCESS(c.Status)) {
            // Nothing that needs a kernel-function hook stays enabled.
            BpfProbeList probes = selection.m_Holder.GetProbes();
            for (size_t i = 0; i < probes.Count; ++i) {
                EXPECT_FALSE(probes.Probes[i]->IsEnabled() && probes.Probes[i]->NeedsKernelFunctionHooks())
                    << probes.Probes[i]->GetName();
            }
        }
    }
}

TEST(DependencyPluginTest, AClassOfKprobesChoosesTheLastInItsOrder)
{
    Selection selection;
    ASSERT_NE(selection.m_Object.Get(), nullptr);
    selection.m_Facts->m_NotLoadable = {{"alias_fentry", kGone}};
    ASSERT_EQ(selection.Run(), STATUS_SUCCESS);
    const char *chosen = selection.Later("alias_kprobe_1", "alias_kprobe_2");
    const char *other = strcmp(chosen, "alias_kprobe_1") == 0 ? "alias_kprobe_2" : "alias_kprobe_1";
    std::string reason = std::string("Using equivalent probe <") + chosen + ">";
    EXPECT_EQ(selection.State(chosen), kEnabled);
    EXPECT_EQ(selection.State(other), reason);
    EXPECT_EQ(selection.State("alias_fentry"), reason);
}

TEST(DependencyPluginTest, EquivalentRawTracepointsAndAnOptionalMember)
{
    {
        Selection selection;
        ASSERT_NE(selection.m_Object.Get(), nullptr);
        ASSERT_EQ(selection.Run(), STATUS_SUCCESS);
        const char *chosen = selection.Later("cls_optional", "cls_required");
        const char *other = strcmp(chosen, "cls_optional") == 0 ? "cls_required" : "cls_optional";
        EXPECT_EQ(selection.State(chosen), kEnabled);
        EXPECT_EQ(selection.State(other), std::string("Using equivalent probe <") + chosen + ">");
    }
    {
        // No loadable probe: nothing is disabled for the class; the optional
        // one goes if it comes first, the required one fails the pass.
        Selection selection;
        ASSERT_NE(selection.m_Object.Get(), nullptr);
        selection.m_Facts->m_NotLoadable = {{"cls_optional", kGone}, {"cls_required", kGone}};
        TraceCapture trace(TRACE_LEVEL_ERROR);
        EXPECT_EQ(selection.Run(), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(trace.Contains("Loading failed, <cls_required> is required but can't be loaded: gone"));
        BpfProbeList probes = selection.m_Holder.GetProbes();
        bool optionalFirst = false;
        for (size_t i = 0; i < probes.Count; ++i) {
            if (strcmp(probes.Probes[i]->GetName(), "cls_optional") == 0) {
                optionalFirst = true;
                break;
            }
            if (strcmp(probes.Probes[i]->GetName(), "cls_required") == 0) {
                break;
            }
        }
        EXPECT_EQ(selection.State("cls_optional"), optionalFirst ? "Not loadable but probe is optional" : kEnabled);
        EXPECT_EQ(selection.State("cls_required"), kEnabled);
    }
}

TEST(DependencyPluginTest, TheSameConfigurationLineIsReadOnce)
{
    Selection selection;
    ASSERT_NE(selection.m_Object.Get(), nullptr);
    ASSERT_EQ(selection.Run(), STATUS_SUCCESS);
    EXPECT_EQ(selection.m_Config.Lines, std::vector<std::string>{"CONFIG_SARNEL_FIXTURE=y"});
    EXPECT_EQ(selection.m_Dependency->GetKernelConfigReads(), 1u);
    // The last line and its answer outlive the pass.
    ASSERT_EQ(selection.Run(), STATUS_SUCCESS);
    EXPECT_EQ(selection.m_Dependency->GetKernelConfigReads(), 1u);
}

TEST(DependencyPluginTest, GroupNamesOfAtMost127Characters)
{
    Selection selection(QV_PROBES_FIXTURE_LONG_GROUP);
    ASSERT_NE(selection.m_Object.Get(), nullptr);
    TraceCapture trace(TRACE_LEVEL_ERROR);
    EXPECT_EQ(selection.Run(), STATUS_NAME_TOO_LONG);
    EXPECT_TRUE(trace.Contains("Failed to create group name from tag \"g128.bpf.c|"));
    EXPECT_TRUE(trace.Contains("Dependency plugin call to HandleTaggedProbe failed"));

    DependencyPlugin plugin;
    BpfProbe probe;
    EXPECT_EQ(plugin.AddToAliasGroup(std::string(127, 'a').c_str(), &probe), STATUS_SUCCESS);
    EXPECT_EQ(plugin.AddToAliasGroup(std::string(128, 'a').c_str(), &probe), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(plugin.AddToProbeGroup(std::string(128, 'g').c_str(), &probe), STATUS_NAME_TOO_LONG);
}

// The embedded main object through the group selection, with every probe
// loadable, and with the facts of a kernel on which neither trampolines nor
// kprobes attach (the machines the sensor is built on).
TEST(DependencyPluginTest, EmbeddedObject)
{
    struct Case {
        const char *What;
        bool HooksUsable;
        bool NoKernelFunctionHooks;
        NTSTATUS Status;
    };
    const std::vector<Case> cases = {
        {"every probe loadable", true, false, STATUS_SUCCESS},
        {"no kernel-function hooks", false, true, STATUS_SUCCESS},
        {"no kernel-function hooks, and nobody says so", true, true, STATUS_UNSUCCESSFUL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        ProbeObject object;
        ASSERT_NE(object.Get(), nullptr);
        const ProbePluginFactoryRow table[] = {{"Dependency", CreateDependencyPlugin}};
        PluginHolder holder(qv::testing::EmptyKernelBtf(), table, 1);
        auto *facts = new ScriptedFactsPlugin();
        facts->m_HooksUsable = c.HooksUsable;
        facts->m_NoKernelFunctionHooks = c.NoKernelFunctionHooks;
        ASSERT_EQ(holder.AddPlugin(facts), STATUS_SUCCESS);
        ASSERT_EQ(holder.Initialize(), STATUS_SUCCESS);
        EXPECT_EQ(holder.ProcessObject(object.Get()), c.Status);
        BpfProbeList probes = holder.GetProbes();
        EXPECT_GT(probes.Count, 760u);
        if (!NT_SUCCESS(c.Status)) {
            continue;
        }
        size_t enabled = 0;
        for (size_t i = 0; i < probes.Count; ++i) {
            BpfProbe *probe = probes.Probes[i];
            enabled += probe->IsEnabled() ? 1 : 0;
            if (c.NoKernelFunctionHooks) {
                EXPECT_FALSE(probe->IsEnabled() && probe->NeedsKernelFunctionHooks()) << probe->GetName();
            }
        }
        EXPECT_GT(enabled, 0u);
    }
}

} // namespace
