// The plugin holder's object pass over fixture objects and the embedded main
// object: probe records, call order, the skipping of operations a plugin does
// not override, and how failures end the pass.

#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bpf/probes/testing/probe_test_support.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::IdlePlugin;
using qv::testing::ProbeObject;
using qv::testing::RecordingPlugin;
using qv::testing::ScriptedFactsPlugin;
using qv::testing::TraceCapture;

struct ProbeCase {
    const char *Name;
    const char *Hook;
    bool Trampoline, RawTracepoint, Iterator, Tc, Uprobe, Cgroup, Kprobe;
    bool Enabled;
    bool AutoAttach;
};

TEST(PluginHolderTest, ProbeRecordsDescribeEachProgram)
{
    ProbeObject object(QV_PROBES_FIXTURE_TAGS);
    ASSERT_NE(object.Get(), nullptr);
    PluginHolder holder(qv::testing::EmptyKernelBtf());
    ASSERT_EQ(holder.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(holder.ProcessObject(object.Get()), STATUS_SUCCESS);

    const std::vector<ProbeCase> cases = {
        // name                hook                         tramp  raw   iter   tc     uprobe cgroup kprobe enabled attach
        {"tags_fentry", "security_file_open", true, false, false, false, false, false, false, true, true},
        {"tags_fexit", "security_file_open", true, false, false, false, false, false, false, true, true},
        {"tags_fmod_ret", "security_file_open", true, false, false, false, false, false, false, true, true},
        {"tags_kprobe", "security_file_open", false, false, false, false, false, false, true, false, false},
        {"tags_kretprobe", "security_file_open", false, false, false, false, false, false, true, true, true},
        {"tags_raw_tp", "sys_enter", false, true, false, false, false, false, false, true, true},
        {"tags_raw_tracepoint", "sched_switch", false, true, false, false, false, false, false, true, true},
        {"tags_tracepoint", "syscalls/sys_enter_openat", false, false, false, false, false, false, false, true, true},
        {"tags_iter", "bpf_iter_task", false, false, true, false, false, false, false, true, false},
        {"tags_tc", "", false, false, false, true, false, false, false, true, false},
        {"tags_uprobe", "", false, false, false, false, true, false, false, true, false},
        {"tags_uretprobe", "", false, false, false, false, true, false, false, true, false},
        {"tags_cgroup_skb", "", false, false, false, false, false, true, false, true, false},
        {"tags_cgroup_sock", "", false, false, false, false, false, true, false, true, false},
        {"tags_param", "sys_exit", false, true, false, false, false, false, false, true, true},
    };
    EXPECT_EQ(holder.GetProbes().Count, cases.size());
    struct btf *btf = bpf_object__btf(object.Get());
    for (const ProbeCase &c : cases) {
        BpfProbe *probe = holder.FindProbeByName(c.Name);
        ASSERT_NE(probe, nullptr) << c.Name;
        EXPECT_STREQ(probe->GetHookName(), c.Hook) << c.Name;
        EXPECT_EQ(probe->IsTrampoline(), c.Trampoline) << c.Name;
        EXPECT_EQ(probe->IsRawTracepoint(), c.RawTracepoint) << c.Name;
        EXPECT_EQ(probe->IsIterator(), c.Iterator) << c.Name;
        EXPECT_EQ(probe->IsTc(), c.Tc) << c.Name;
        EXPECT_EQ(probe->IsUprobe(), c.Uprobe) << c.Name;
        EXPECT_EQ(probe->IsCgroup(), c.Cgroup) << c.Name;
        EXPECT_EQ(probe->IsKprobe(), c.Kprobe) << c.Name;
        EXPECT_EQ(probe->IsEnabled(), c.Enabled) << c.Name;
        EXPECT_EQ(bpf_program__autoload(probe->GetProgram()), c.Enabled) << c.Name;
        EXPECT_EQ(bpf_program__autoattach(probe->GetProgram()), c.AutoAttach) << c.Name;
        EXPECT_TRUE(probe->IsLoadable()) << c.Name;
        EXPECT_FALSE(probe->IsOptional()) << c.Name;
        EXPECT_EQ(probe->GetTypeInfo().GetKind(), BTF_TYPE_INFO_FUNCTION) << c.Name;
        EXPECT_EQ(probe->GetFunctionTypeId(), btf__find_by_name_kind(btf, c.Name, BTF_KIND_FUNC)) << c.Name;
        EXPECT_EQ(holder.FindProbeByTypeId(static_cast<ULONG>(probe->GetFunctionTypeId())), probe) << c.Name;
        EXPECT_EQ(probe->GetLoaderType(), static_cast<ULONG>(ProbeLoaderTypeNone)) << c.Name;
    }
    EXPECT_STREQ(holder.FindProbeByName("tags_kprobe")->GetDisableReason(), "Disabled by default");
    EXPECT_EQ(holder.FindProbeByName("tags_fentry")->GetDisableReason(), nullptr);
    EXPECT_EQ(holder.FindProbeByName("tags_carrier_fwd"), nullptr);
    EXPECT_EQ(holder.FindProbeByName("missing"), nullptr);
    EXPECT_EQ(holder.FindProbeByTypeId(1), nullptr);

    // Kernel helpers 14, 164 and 211 are recorded; 212 and the call of a BPF
    // function are not.
    BpfProbe *fentry = holder.FindProbeByName("tags_fentry");
    for (ULONG helper = 0; helper < BPF_PROBE_HELPER_COUNT; ++helper) {
        bool expected = helper == 14 || helper == BPF_HELPER_FOR_EACH_MAP_ELEM || helper == 211;
        EXPECT_EQ(fentry->UsesHelper(helper), expected) << helper;
    }
    EXPECT_FALSE(fentry->UsesHelper(212));
    EXPECT_FALSE(holder.FindProbeByName("tags_fexit")->UsesHelper(14));
}

TEST(PluginHolderTest, SectionKindsIgnoreTheOptionalMark)
{
    EXPECT_TRUE(BpfProbe::IsKprobeSection("kprobe/f"));
    EXPECT_TRUE(BpfProbe::IsKprobeSection("?kretprobe/f"));
    EXPECT_FALSE(BpfProbe::IsKprobeSection("kprobe.multi/f"));
    EXPECT_FALSE(BpfProbe::IsKprobeSection("uprobe/f"));
    EXPECT_FALSE(BpfProbe::IsKprobeSection(nullptr));
    EXPECT_TRUE(BpfProbe::IsUprobeSection("uretprobe/lib:f"));
    EXPECT_TRUE(BpfProbe::IsUprobeSection("?uprobe/lib:f"));
    EXPECT_FALSE(BpfProbe::IsUprobeSection("kprobe/f"));
    EXPECT_FALSE(BpfProbe::IsUprobeSection(nullptr));
}

// Position of the first call that starts with Prefix, or -1.
long Find(const std::vector<std::string> &Calls, const std::string &Prefix)
{
    for (size_t i = 0; i < Calls.size(); ++i) {
        if (Calls[i].rfind(Prefix, 0) == 0) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

TEST(PluginHolderTest, CallsEveryPluginInOrder)
{
    ProbeObject object(QV_PROBES_FIXTURE_TAGS);
    ASSERT_NE(object.Get(), nullptr);
    std::vector<std::string> calls;
    TraceCapture trace(TRACE_LEVEL_WARNING);
    PluginHolder holder(qv::testing::EmptyKernelBtf());
    ASSERT_EQ(holder.AddPlugin(new RecordingPlugin(&calls, "A")), STATUS_SUCCESS);
    ASSERT_EQ(holder.AddPlugin(new RecordingPlugin(&calls, "B")), STATUS_SUCCESS);
    ASSERT_EQ(holder.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(holder.ProcessObject(object.Get()), STATUS_SUCCESS);

    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(calls[0], "A Initialize");
    EXPECT_EQ(calls[1], "B Initialize");
    EXPECT_EQ(calls[2], "A Reset");
    EXPECT_EQ(calls[3], "B Reset");
    EXPECT_EQ(calls[calls.size() - 4], "A HandleNoMoreTags");
    EXPECT_EQ(calls[calls.size() - 3], "B HandleNoMoreTags");
    EXPECT_EQ(calls[calls.size() - 2], "A HandleFinalizeObject");
    EXPECT_EQ(calls[calls.size() - 1], "B HandleFinalizeObject");

    // Every probe before the first tag; each probe's calls A then B.
    long lastProbe = -1;
    long firstTag = -1;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].find("HandleProbe") != std::string::npos) {
            lastProbe = static_cast<long>(i);
            if (calls[i].rfind("A ", 0) == 0) {
                EXPECT_EQ(calls[i + 1], "B" + calls[i].substr(1));
            }
        } else if (firstTag < 0 && calls[i].find("HandleTagged") != std::string::npos) {
            firstTag = static_cast<long>(i);
        }
    }
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string &c) { return c.rfind("A HandleProbe ", 0) == 0; }),
              15);
    ASSERT_GT(firstTag, lastProbe);

    // Tags in ascending type id order; a tag on a probe's function also
    // reaches HandleTaggedProbe, after every plugin's HandleTaggedTypeId.
    ULONG previous = 0;
    for (const std::string &call : calls) {
        if (call.rfind("A HandleTaggedTypeId ", 0) == 0) {
            ULONG id = std::stoul(call.substr(strlen("A HandleTaggedTypeId ")));
            EXPECT_GE(id, previous);
            previous = id;
        }
    }
    long typeId = Find(calls, "A HandleTaggedTypeId " +
                                  std::to_string(holder.FindProbeByName("tags_fentry")->GetFunctionTypeId()) +
                                  " no_colon:");
    ASSERT_GE(typeId, 0);
    EXPECT_EQ(calls[typeId + 1].rfind("B HandleTaggedTypeId", 0), 0u);
    EXPECT_EQ(calls[typeId + 2], "A HandleTaggedProbe tags_fentry no_colon:");
    EXPECT_EQ(calls[typeId + 3], "B HandleTaggedProbe tags_fentry no_colon:");

    // The forms of the grammar as they arrive; invalid tags arrive nowhere.
    EXPECT_GE(Find(calls, "A HandleTaggedProbe tags_fentry " + std::string(63, 'k') + ":accepted"), 0);
    EXPECT_GE(Find(calls, "A HandleTaggedProbe tags_fentry value_255:" + std::string(255, 'v')), 0);
    EXPECT_GE(Find(calls, "A HandleTaggedProbe tags_fentry tracepoint_fallback:yes"), 0);
    EXPECT_GE(Find(calls, "A HandleTaggedProbe tags_fentry colons:a:b:c"), 0);
    EXPECT_GE(Find(calls, "A HandleTaggedProbe tags_fentry empty_value:"), 0);
    EXPECT_GE(Find(calls, "A HandleTaggedProbe tags_param param_tag:on_ctx"), 0);
    EXPECT_LT(Find(calls, "A HandleTaggedTypeId " + std::to_string(holder.FindProbeByName("tags_fentry")->GetFunctionTypeId()) + " " + std::string(64, 'k')), 0);
    EXPECT_LT(Find(calls, "A HandleTaggedProbe tags_fentry value_256"), 0);
    EXPECT_TRUE(trace.Contains("Encountered an invalid tag: " + std::string(64, 'k') + ":refused"));
    EXPECT_TRUE(trace.Contains("Encountered an invalid tag: value_256:"));

    // A tag on a function that is no program's reaches the type-id calls only.
    int carrier = btf__find_by_name_kind(bpf_object__btf(object.Get()), "tags_carrier_fwd", BTF_KIND_FUNC);
    ASSERT_GT(carrier, 0);
    EXPECT_GE(Find(calls, "A HandleTaggedTypeId " + std::to_string(carrier) + " carried:one"), 0);
    EXPECT_GE(Find(calls, "B HandleTaggedTypeId " + std::to_string(carrier) + " carried:two"), 0);
    EXPECT_LT(Find(calls, "A HandleTaggedProbe tags_carrier_fwd"), 0);
}

// Overrides nothing but declares every operation: its calls reach the base
// versions, whose "not implemented" counts as success.
class DeclaringPlugin final : public ProbePlugin {
public:
    const char *GetName() const override { return "Declaring"; }
};

TEST(PluginHolderTest, OperationsAPluginDoesNotOverrideAreNotCalled)
{
    ProbeObject object(QV_PROBES_FIXTURE_TAGS);
    ASSERT_NE(object.Get(), nullptr);
    auto *idle = new IdlePlugin();
    auto *declaring = new DeclaringPlugin();
    EXPECT_EQ(idle->GetOperations(), 0u);
    EXPECT_EQ(declaring->GetOperations(), static_cast<ULONG>(PROBE_PLUGIN_ALL_OPERATIONS));
    EXPECT_EQ(ProbePluginOperationsOf<DependencyPlugin>(),
              static_cast<ULONG>(PROBE_PLUGIN_RESET | PROBE_PLUGIN_HANDLE_TAGGED_PROBE |
                                 PROBE_PLUGIN_HANDLE_FINALIZE_OBJECT));
    EXPECT_EQ(ProbePluginOperationsOf<RecordingPlugin>(), static_cast<ULONG>(PROBE_PLUGIN_ALL_OPERATIONS));

    PluginHolder holder(qv::testing::EmptyKernelBtf());
    ASSERT_EQ(holder.AddPlugin(idle), STATUS_SUCCESS);
    ASSERT_EQ(holder.AddPlugin(declaring), STATUS_SUCCESS);
    ASSERT_EQ(holder.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(holder.ProcessObject(object.Get()), STATUS_SUCCESS);
    EXPECT_EQ(idle->GetBaseCalls(), 0u);
    EXPECT_GT(declaring->GetBaseCalls(), 15u);
}

TEST(PluginHolderTest, AFailingPluginEndsThePass)
{
    const NTSTATUS failure = STATUS_INSUFFICIENT_RESOURCES;
    struct Case {
        const char *Operation;
        const char *Message;
    };
    const std::vector<Case> cases = {
        {"HandleProbe", "Recording plugin call to HandleProbe failed"},
        {"HandleTaggedTypeId", "Recording plugin call to HandleTaggedTypeId failed"},
        {"HandleTaggedProbe", "Recording plugin call to HandleTaggedProbe failed"},
        {"HandleNoMoreTags", "Recording plugin call to HandleNoMoreTags failed"},
        {"HandleFinalizeObject", "Recording plugin call to HandleFinalizeObject failed"},
    };
    ProbeObject object(QV_PROBES_FIXTURE_TAGS);
    ASSERT_NE(object.Get(), nullptr);
    for (const Case &c : cases) {
        std::vector<std::string> calls;
        TraceCapture trace(TRACE_LEVEL_ERROR);
        PluginHolder holder(qv::testing::EmptyKernelBtf());
        auto *plugin = new RecordingPlugin(&calls, "Recording", failure);
        plugin->m_FailOn = c.Operation;
        ASSERT_EQ(holder.AddPlugin(plugin), STATUS_SUCCESS);
        auto *after = new RecordingPlugin(&calls, "After");
        ASSERT_EQ(holder.AddPlugin(after), STATUS_SUCCESS);
        ASSERT_EQ(holder.Initialize(), STATUS_SUCCESS);
        EXPECT_EQ(holder.ProcessObject(object.Get()), failure) << c.Operation;
        EXPECT_TRUE(trace.Contains(c.Message)) << c.Operation;
        // The plugin after the failing one never saw that call.
        EXPECT_EQ(calls.back().rfind("Recording " + std::string(c.Operation), 0), 0u) << c.Operation;
    }

    // "Not implemented" is never a failure, from any operation.
    std::vector<std::string> calls;
    PluginHolder holder(qv::testing::EmptyKernelBtf());
    auto *plugin = new RecordingPlugin(&calls, "Recording", STATUS_NOT_IMPLEMENTED);
    plugin->m_FailOn = "Handle";
    ASSERT_EQ(holder.AddPlugin(plugin), STATUS_SUCCESS);
    ASSERT_EQ(holder.Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(holder.ProcessObject(object.Get()), STATUS_SUCCESS);
}

NTSTATUS CreateNothing(ProbePlugin **) { return STATUS_NO_MEMORY; }
NTSTATUS CreateIdle(ProbePlugin **Plugin) { return CreateProbePlugin<IdlePlugin>(Plugin); }

TEST(PluginHolderTest, InitializationFailures)
{
    {
        TraceCapture trace(TRACE_LEVEL_ERROR);
        PluginHolder holder(nullptr);
        EXPECT_EQ(holder.Initialize(), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(trace.Contains("Failed to create kernel BTF object"));
    }
    {
        const ProbePluginFactoryRow table[] = {{"Idle", CreateIdle}, {"Nothing", CreateNothing}};
        TraceCapture trace(TRACE_LEVEL_ERROR);
        PluginHolder holder(qv::testing::EmptyKernelBtf(), table, 2);
        EXPECT_EQ(holder.Initialize(), STATUS_NO_MEMORY);
        EXPECT_TRUE(trace.Contains("Failed to initialize plugin holder"));
        EXPECT_EQ(holder.GetPluginCount(), 1u); // made so far, kept
    }
    {
        std::vector<std::string> calls;
        TraceCapture trace(TRACE_LEVEL_ERROR);
        PluginHolder holder(qv::testing::EmptyKernelBtf());
        auto *failing = new RecordingPlugin(&calls, "Failing", STATUS_NOT_FOUND);
        failing->m_FailOn = "Initialize";
        ASSERT_EQ(holder.AddPlugin(new RecordingPlugin(&calls, "First")), STATUS_SUCCESS);
        ASSERT_EQ(holder.AddPlugin(failing), STATUS_SUCCESS);
        ASSERT_EQ(holder.AddPlugin(new RecordingPlugin(&calls, "Later")), STATUS_SUCCESS);
        EXPECT_EQ(holder.Initialize(), STATUS_NOT_FOUND);
        EXPECT_TRUE(trace.Contains("Failed to initialize the Failing plugin"));
        EXPECT_EQ(calls, (std::vector<std::string>{"First Initialize", "Failing Initialize"}));
    }
    {
        // Dependency's Initialize is not implemented, which is no failure.
        const ProbePluginFactoryRow table[] = {{"Dependency", CreateDependencyPlugin}};
        PluginHolder holder(qv::testing::EmptyKernelBtf(), table, 1);
        EXPECT_EQ(holder.Initialize(), STATUS_SUCCESS);
        ASSERT_EQ(holder.GetPluginCount(), 1u);
        EXPECT_STREQ(holder.GetPlugin(0)->GetName(), "Dependency");
    }
}

TEST(PluginHolderTest, ObjectsThePassRefuses)
{
    struct Case {
        const char *Path;
        NTSTATUS Status;
        std::vector<std::string> Messages;
        size_t Probes;
    };
    const std::vector<Case> cases = {
        {QV_PROBES_FIXTURE_OFFSET, STATUS_UNSUCCESSFUL,
         {"Offsets are not supported", "Failed to get target kernel function for offset_kprobe",
          "Failed to create probe: c0000001"},
         1},
        {QV_PROBES_FIXTURE_LONG_NAME, STATUS_UNSUCCESSFUL,
         {"Program name is too long: long_nnn", "Failed to create probe: c0000001"},
         0},
        {QV_PROBES_FIXTURE_NO_BTF, STATUS_NO_DATA_DETECTED, {"Object doesn't have BTF information."}, 0},
        {QV_PROBES_FIXTURE_NO_BTF_PROGRAM, STATUS_UNSUCCESSFUL,
         {"Object has no BTF information", "Failed to create probe: c0000001"},
         0},
    };
    for (const Case &c : cases) {
        ProbeObject object(c.Path);
        ASSERT_NE(object.Get(), nullptr) << c.Path;
        TraceCapture trace(TRACE_LEVEL_ERROR);
        PluginHolder holder(qv::testing::EmptyKernelBtf());
        ASSERT_EQ(holder.Initialize(), STATUS_SUCCESS);
        EXPECT_EQ(holder.ProcessObject(object.Get()), c.Status) << c.Path;
        for (const std::string &message : c.Messages) {
            EXPECT_TRUE(trace.Contains(message)) << c.Path << ": " << message << "\n" << trace.Text();
        }
        EXPECT_EQ(holder.GetProbes().Count, c.Probes) << c.Path;
    }
}

TEST(PluginHolderTest, EachPassStartsAfreshAndMemoryIsReturned)
{
    qv::testing::PoolCounters counters;
    {
        ProbeObject object(QV_PROBES_FIXTURE_SELECT);
        ASSERT_NE(object.Get(), nullptr);
        const ProbePluginFactoryRow table[] = {{"Dependency", CreateDependencyPlugin}};
        PluginHolder holder(qv::testing::EmptyKernelBtf(), table, 1);
        ASSERT_EQ(holder.Initialize(), STATUS_SUCCESS);
        ASSERT_EQ(holder.ProcessObject(object.Get()), STATUS_SUCCESS);
        size_t count = holder.GetProbes().Count;
        BpfProbe *first = holder.GetProbes().Probes[0];
        EXPECT_STREQ(first->GetName(), bpf_program__name(bpf_object__next_program(object.Get(), nullptr)));
        ASSERT_EQ(holder.ProcessObject(object.Get()), STATUS_SUCCESS);
        EXPECT_EQ(holder.GetProbes().Count, count);
        EXPECT_GT(counters.Objects(QV_TAG_BPF_PROBE), 0);
        EXPECT_GT(counters.Objects(QV_TAG_BPF_DEPENDENCY), 0);
        holder.Reset();
        EXPECT_EQ(holder.GetProbes().Count, 0u);
        EXPECT_EQ(counters.Objects(QV_TAG_BPF_PROBE), 0);
        EXPECT_EQ(counters.Objects(QV_TAG_BPF_DEPENDENCY), 0);
    }
    EXPECT_EQ(counters.Objects(QV_TAG_BPF_PLUGIN), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_BTF_TYPE_INFO), 0);
}

} // namespace
