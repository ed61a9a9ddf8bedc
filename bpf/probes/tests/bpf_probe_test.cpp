// The probe record's loader state over a fixture object: loader types, the
// load type and auto-attach flag each probe gives its program, which probes
// want loading, and the loader and attacher objects.

#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "bpf/probes/testing/probe_test_support.h"
#include "bpf/programs/dynamic_programs.h"
#include "bpf/programs/program_loaders.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::ProbeObject;
using qv::testing::TraceCapture;

// One probe record over one program of the tags fixture.
class ProbeRecord {
public:
    ProbeRecord(const ProbeObject &Object, const char *Name)
    {
        bpf_program *program = Object.Program(Name);
        m_Status = program != nullptr ? m_Probe.Initialize(Object.Get(), program) : STATUS_NOT_FOUND;
    }
    NTSTATUS Status() const { return m_Status; }
    BpfProbe *operator->() { return &m_Probe; }
    BpfProbe &Get() { return m_Probe; }

    // A "loader_settings" tag given to the probe.
    void Settings(const char *Text)
    {
        ProbeTag tag;
        ASSERT_EQ(tag.Parse(Text), STATUS_SUCCESS);
        LoaderSettings settings;
        ASSERT_EQ(ParseLoaderSettings(tag, &settings), STATUS_SUCCESS);
        m_Probe.SetLoaderSettings(&settings);
        EXPECT_EQ(settings.m_Features.Count(), 0u);
    }

private:
    BpfProbe m_Probe;
    NTSTATUS m_Status;
};

TEST(BpfProbeTest, LoaderTypeIsSetOnce)
{
    ProbeObject object(QV_PROBES_FIXTURE_TAGS);
    ASSERT_NE(object.Get(), nullptr);
    TraceCapture trace(TRACE_LEVEL_ERROR);
    {
        // Without loader settings only the autoload type is allowed.
        ProbeRecord probe(object, "tags_raw_tp");
        ASSERT_EQ(probe.Status(), STATUS_SUCCESS);
        EXPECT_EQ(probe->SetLoaderType(ProbeLoaderTypeDynamic), STATUS_INVALID_PARAMETER_2);
        EXPECT_TRUE(trace.Contains("An attempt to set a loader type for a probe tags_raw_tp with missing loader settings"));
        EXPECT_EQ(probe->SetLoaderType(ProbeLoaderTypeAutoload), STATUS_SUCCESS);
        EXPECT_EQ(probe->SetLoaderType(ProbeLoaderTypeAutoload), STATUS_SUCCESS);
        EXPECT_EQ(probe->SetLoaderType(ProbeLoaderTypeDynamic), STATUS_INVALID_PARAMETER_1);
        EXPECT_TRUE(trace.Contains("An attempt to overwrite the loader type for a probe tags_raw_tp"));
        EXPECT_EQ(probe->GetLoaderType(), static_cast<ULONG>(ProbeLoaderTypeAutoload));
        EXPECT_FALSE(probe->IsDynamic());
    }
    {
        ProbeRecord probe(object, "tags_raw_tracepoint");
        ASSERT_EQ(probe.Status(), STATUS_SUCCESS);
        probe.Settings("loader_settings:any_feature:net");
        EXPECT_EQ(probe->SetLoaderType(ProbeLoaderTypeDynamic), STATUS_SUCCESS);
        EXPECT_TRUE(probe->IsDynamic());
        EXPECT_EQ(probe->SetLoaderType(ProbeLoaderTypeAutoload), STATUS_INVALID_PARAMETER_1);
    }
    {
        // A probe that already has its objects refuses a type.
        ProbeRecord probe(object, "tags_fentry");
        ASSERT_EQ(probe.Status(), STATUS_SUCCESS);
        ASSERT_EQ(probe->SetLoaderType(ProbeLoaderTypeAutoload), STATUS_SUCCESS);
        BpfProgramLoader *loader = nullptr;
        BpfProgramAttacher *attacher = nullptr;
        ASSERT_EQ(probe->MakeLoaderAndAttacher(&loader, &attacher), STATUS_SUCCESS);
        loader->Release();
        attacher->Release();
    }
}

struct LoadTypeCase {
    const char *Name;
    const char *Settings; // null: none
    ULONG LoaderType;
    bool Disable;
    bool DisableAttach;
    int LoadType;
    bool AutoAttach;
};

TEST(BpfProbeTest, LoadTypeFollowsMarksFlagsAndLoaderType)
{
    ProbeObject object(QV_PROBES_FIXTURE_TAGS);
    ASSERT_NE(object.Get(), nullptr);
    const char *any = "loader_settings:any_feature:fs";
    const std::vector<LoadTypeCase> cases = {
        {"tags_fentry", nullptr, ProbeLoaderTypeAutoload, false, false, BPF_PROG_LOAD_TYPE_AUTO, true},
        {"tags_raw_tp", any, ProbeLoaderTypeDynamic, false, false, BPF_PROG_LOAD_TYPE_DYNAMIC, false},
        // A disabled dynamic probe is DISABLED, not DYNAMIC.
        {"tags_raw_tracepoint", any, ProbeLoaderTypeDynamic, true, false, BPF_PROG_LOAD_TYPE_DISABLED, false},
        {"tags_iter", nullptr, ProbeLoaderTypeAutoload, false, false, BPF_PROG_LOAD_TYPE_AUTO, false},
        {"tags_tc", nullptr, ProbeLoaderTypeAutoload, false, false, BPF_PROG_LOAD_TYPE_AUTO, false},
        {"tags_uprobe", nullptr, ProbeLoaderTypeAutoload, false, false, BPF_PROG_LOAD_TYPE_AUTO, false},
        {"tags_cgroup_skb", nullptr, ProbeLoaderTypeAutoload, false, false, BPF_PROG_LOAD_TYPE_AUTO, false},
        {"tags_kretprobe", nullptr, ProbeLoaderTypeAutoload, false, true, BPF_PROG_LOAD_TYPE_AUTO, false},
        {"tags_fexit", nullptr, ProbeLoaderTypeAutoload, true, false, BPF_PROG_LOAD_TYPE_DISABLED, false},
    };
    for (const LoadTypeCase &c : cases) {
        ProbeRecord probe(object, c.Name);
        ASSERT_EQ(probe.Status(), STATUS_SUCCESS) << c.Name;
        if (c.Settings != nullptr) {
            probe.Settings(c.Settings);
        }
        ASSERT_EQ(probe->SetLoaderType(c.LoaderType), STATUS_SUCCESS) << c.Name;
        if (c.DisableAttach) {
            probe->SetDisableAttach();
        }
        if (c.Disable) {
            probe->Disable("Disabled for case %s", c.Name);
            EXPECT_EQ(std::string(probe->GetDisableReason()), std::string("Disabled for case ") + c.Name);
        } else {
            probe->ApplyLoadType();
        }
        EXPECT_EQ(BpfProgramGetLoadType(probe->GetProgram()), c.LoadType) << c.Name;
        EXPECT_EQ(bpf_program__autoattach(probe->GetProgram()), c.AutoAttach) << c.Name;
    }

    // "?" sections start disabled; enabling gives them their load type.
    ProbeRecord kprobe(object, "tags_kprobe");
    ASSERT_EQ(kprobe.Status(), STATUS_SUCCESS);
    EXPECT_STREQ(kprobe->GetDisableReason(), "Disabled by default");
    EXPECT_EQ(BpfProgramGetLoadType(kprobe->GetProgram()), BPF_PROG_LOAD_TYPE_DISABLED);
    kprobe->SetOptional();
    kprobe->Enable();
    EXPECT_TRUE(kprobe->IsEnabled());
    EXPECT_FALSE(kprobe->IsOptional());
    EXPECT_EQ(BpfProgramGetLoadType(kprobe->GetProgram()), BPF_PROG_LOAD_TYPE_AUTO);
    EXPECT_TRUE(bpf_program__autoattach(kprobe->GetProgram()));
}

TEST(BpfProbeTest, ARefusedLoadTypeIsOnlyLogged)
{
    ProbeObject object(QV_PROBES_FIXTURE_TAGS);
    ASSERT_NE(object.Get(), nullptr);
    // A tracepoint section with a second "/" and an iterator are fine; a "tc"
    // section has no "/", so the library refuses the dynamic type.
    ProbeRecord probe(object, "tags_tc");
    ASSERT_EQ(probe.Status(), STATUS_SUCCESS);
    probe.Settings("loader_settings:no_feature:");
    ASSERT_EQ(probe->SetLoaderType(ProbeLoaderTypeDynamic), STATUS_SUCCESS);
    TraceCapture trace(TRACE_LEVEL_ERROR);
    probe->ApplyLoadType();
    EXPECT_TRUE(trace.Contains("BPF program tags_tc set loadtype BPF_PROG_LOAD_TYPE_DYNAMIC failed"));
    EXPECT_EQ(BpfProgramGetLoadType(probe->GetProgram()), BPF_PROG_LOAD_TYPE_AUTO);
}

bool WantsFeature(ULONG Feature, void *Context)
{
    auto *wanted = static_cast<std::vector<ULONG> *>(Context);
    for (ULONG w : *wanted) {
        if (w == Feature) {
            return true;
        }
    }
    return false;
}

TEST(BpfProbeTest, WantsLoaded)
{
    ProbeObject object(QV_PROBES_FIXTURE_TAGS);
    ASSERT_NE(object.Get(), nullptr);
    std::vector<ULONG> wanted;
    ProbeRecord dynamic(object, "tags_raw_tp");
    ASSERT_EQ(dynamic.Status(), STATUS_SUCCESS);
    dynamic.Settings("loader_settings:any_feature:fs,net");
    ASSERT_EQ(dynamic->SetLoaderType(ProbeLoaderTypeDynamic), STATUS_SUCCESS);
    EXPECT_FALSE(dynamic->WantsLoaded(WantsFeature, &wanted));
    wanted = {22};
    EXPECT_TRUE(dynamic->WantsLoaded(WantsFeature, &wanted));
    dynamic->Disable("off");
    EXPECT_FALSE(dynamic->WantsLoaded(WantsFeature, &wanted));

    // "no_feature" has no feature that could want it.
    ProbeRecord none(object, "tags_raw_tracepoint");
    ASSERT_EQ(none.Status(), STATUS_SUCCESS);
    none.Settings("loader_settings:no_feature:");
    ASSERT_EQ(none->SetLoaderType(ProbeLoaderTypeDynamic), STATUS_SUCCESS);
    wanted = {0, 4, 7, 22, 47};
    EXPECT_FALSE(none->WantsLoaded(WantsFeature, &wanted));

    ProbeRecord autoload(object, "tags_fentry");
    ASSERT_EQ(autoload.Status(), STATUS_SUCCESS);
    ASSERT_EQ(autoload->SetLoaderType(ProbeLoaderTypeAutoload), STATUS_SUCCESS);
    wanted.clear();
    EXPECT_TRUE(autoload->WantsLoaded(WantsFeature, &wanted));
}

TEST(BpfProbeTest, LoaderAndAttacherObjects)
{
    qv::testing::PoolCounters counters;
    {
        ProbeObject object(QV_PROBES_FIXTURE_TAGS);
        ASSERT_NE(object.Get(), nullptr);
        ProbeRecord probe(object, "tags_fentry");
        ASSERT_EQ(probe.Status(), STATUS_SUCCESS);
        BpfProgramLoader *loader = nullptr;
        BpfProgramAttacher *attacher = nullptr;
        // No loader type yet: the factory refuses type 0.
        TraceCapture trace(TRACE_LEVEL_ERROR);
        EXPECT_EQ(probe->MakeLoaderAndAttacher(&loader, &attacher), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(trace.Contains("BpfProgramLoaderFactory::CreateObject failed for tags_fentry"));
        EXPECT_FALSE(probe->GetLoaderAndAttacher(&loader, &attacher));
        EXPECT_EQ(loader, nullptr);

        ASSERT_EQ(probe->SetLoaderType(ProbeLoaderTypeAutoload), STATUS_SUCCESS);
        ASSERT_EQ(probe->MakeLoaderAndAttacher(&loader, &attacher), STATUS_SUCCESS);
        ASSERT_NE(loader, nullptr);
        ASSERT_NE(attacher, nullptr);
        EXPECT_EQ(loader->GetRefCount(), 2u); // the probe's and ours
        BpfProgramLoader *again = nullptr;
        BpfProgramAttacher *againAttacher = nullptr;
        ASSERT_EQ(probe->MakeLoaderAndAttacher(&again, &againAttacher), STATUS_SUCCESS);
        EXPECT_EQ(again, loader);
        EXPECT_EQ(againAttacher, attacher);
        EXPECT_TRUE(probe->GetLoaderAndAttacher(&again, &againAttacher));
        EXPECT_EQ(loader->GetRefCount(), 3u); // the slots' old references were released
        again->Release();
        againAttacher->Release();
        EXPECT_FALSE(probe->IsLoaded()); // the object is not loaded
        EXPECT_FALSE(probe->IsAttached());
        // Slots hand their previous reference back: empty them after a release.
        loader->Release();
        attacher->Release();
        loader = nullptr;
        attacher = nullptr;

        // Dynamic probes of kinds that cannot attach alone get no pair.
        for (const char *name : {"tags_tracepoint", "tags_cgroup_skb"}) {
            ProbeRecord dynamic(object, name);
            ASSERT_EQ(dynamic.Status(), STATUS_SUCCESS) << name;
            dynamic.Settings("loader_settings:any_feature:fs");
            ASSERT_EQ(dynamic->SetLoaderType(ProbeLoaderTypeDynamic), STATUS_SUCCESS) << name;
            BpfProgramLoader *l = nullptr;
            BpfProgramAttacher *a = nullptr;
            EXPECT_EQ(dynamic->MakeLoaderAndAttacher(&l, &a), STATUS_BPF_NOT_USABLE) << name;
            EXPECT_TRUE(trace.Contains(std::string("Failed to initialize attacher for program '") + name)) << name;
            EXPECT_EQ(l, nullptr);
            EXPECT_EQ(a, nullptr);
        }
        ProbeRecord dynamic(object, "tags_raw_tp");
        ASSERT_EQ(dynamic.Status(), STATUS_SUCCESS);
        dynamic.Settings("loader_settings:any_feature:fs");
        ASSERT_EQ(dynamic->SetLoaderType(ProbeLoaderTypeDynamic), STATUS_SUCCESS);
        ASSERT_EQ(dynamic->MakeLoaderAndAttacher(&loader, &attacher), STATUS_SUCCESS);
        EXPECT_FALSE(loader->IsLoaded());
        EXPECT_FALSE(attacher->IsAttached());
        loader->Release();
        attacher->Release();
    }
    EXPECT_EQ(counters.Objects(QV_TAG_BPF_PROGRAM_LOADER), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_BPF_PROGRAM_ATTACHER), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_BPF_PROBE), 0);
}

TEST(BpfProbeTest, ThreadsMakingThePairAtOnceShareTheFirstInstalled)
{
    qv::testing::PoolCounters counters;
    {
        ProbeObject object(QV_PROBES_FIXTURE_TAGS);
        ASSERT_NE(object.Get(), nullptr);
        ProbeRecord probe(object, "tags_raw_tp");
        ASSERT_EQ(probe.Status(), STATUS_SUCCESS);
        probe.Settings("loader_settings:any_feature:fs");
        ASSERT_EQ(probe->SetLoaderType(ProbeLoaderTypeDynamic), STATUS_SUCCESS);
        constexpr int kThreads = 8;
        BpfProgramLoader *loaders[kThreads] = {};
        BpfProgramAttacher *attachers[kThreads] = {};
        NTSTATUS results[kThreads] = {};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                results[i] = probe->MakeLoaderAndAttacher(&loaders[i], &attachers[i]);
                probe->IsLoaded();
                probe->IsAttached();
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        for (int i = 0; i < kThreads; ++i) {
            EXPECT_EQ(results[i], STATUS_SUCCESS);
            EXPECT_EQ(loaders[i], loaders[0]);
            EXPECT_EQ(attachers[i], attachers[0]);
        }
        EXPECT_EQ(loaders[0]->GetRefCount(), static_cast<ULONG>(kThreads + 1));
        EXPECT_EQ(counters.Objects(QV_TAG_BPF_PROGRAM_LOADER), 1);
        for (int i = 0; i < kThreads; ++i) {
            loaders[i]->Release();
            attachers[i]->Release();
        }
    }
    EXPECT_EQ(counters.Objects(QV_TAG_BPF_PROGRAM_LOADER), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_BPF_PROGRAM_ATTACHER), 0);
}

TEST(BpfProbeTest, RecordsRefuseWhatTheyCannotHold)
{
    struct Case {
        const char *Path;
        NTSTATUS Status;
    };
    for (const Case &c : {Case{QV_PROBES_FIXTURE_LONG_NAME, STATUS_BUFFER_TOO_SMALL},
                          Case{QV_PROBES_FIXTURE_NO_BTF_PROGRAM, STATUS_NO_DATA_DETECTED}}) {
        ProbeObject object(c.Path);
        ASSERT_NE(object.Get(), nullptr) << c.Path;
        BpfProbe probe;
        EXPECT_EQ(probe.Initialize(object.Get(), bpf_object__next_program(object.Get(), nullptr)), c.Status) << c.Path;
    }
}

TEST(BpfProbeTest, ReasonsTooLongKeepTheirMark)
{
    ProbeObject object(QV_PROBES_FIXTURE_TAGS);
    ASSERT_NE(object.Get(), nullptr);
    ProbeRecord probe(object, "tags_raw_tp");
    ASSERT_EQ(probe.Status(), STATUS_SUCCESS);
    std::string text(5000, 'r');
    TraceCapture trace(TRACE_LEVEL_ERROR);
    probe->Disable("%s", text.c_str());
    EXPECT_FALSE(probe->IsEnabled());
    EXPECT_TRUE(trace.Contains("Failed to write reason for disabling probe: 0x80000005"));
    EXPECT_EQ(strlen(probe->GetDisableReason()), BPF_PROBE_REASON_SIZE - 1);
    probe->MarkNotLoadable("%s", text.c_str());
    EXPECT_FALSE(probe->IsLoadable());
    probe->MarkNotLoadable("kernel says %d", 7);
    EXPECT_STREQ(probe->GetNotLoadableReason(), "kernel says 7");
    probe->MarkLoadable();
    EXPECT_TRUE(probe->IsLoadable());
    EXPECT_EQ(probe->GetNotLoadableReason(), nullptr);
    EXPECT_FALSE(probe->IsEnabled()); // the marks are independent
}

} // namespace
