#pragma once
// Helpers for tests of the probe framework and its plugins: an opened eBPF
// object (a fixture file or the embedded main object), a holder with the
// plugins a test chooses, a plugin that plays the kernel's facts from a
// table, and a plugin that records every call it gets.

#include <bpf/btf.h>
#include <bpf/libbpf.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bpf/probes/bpf_probe.h"
#include "bpf/probes/dependency_plugin.h"
#include "bpf/probes/plugin_holder.h"
#include "bpf/probes/probe_plugin.h"
#include "bpf/probes/probe_tag.h"
#include "bpf/programs/dynamic_programs.h"
#include "bpf/skeleton/embedded_object.h"

namespace qv::testing {

// An opened (never loaded) eBPF object, its bytes registered so that its
// programs can be given the dynamic load type.
class ProbeObject {
public:
    // A fixture file; null object when it cannot be opened.
    explicit ProbeObject(const char *Path)
    {
        std::ifstream in(Path, std::ios::binary);
        m_Bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!m_Bytes.empty()) {
            Open(m_Bytes.data(), m_Bytes.size(), nullptr);
        }
    }
    // The embedded main object.
    ProbeObject() { Open(SarnelBpfObjectData(), SarnelBpfObjectSize(), kSarnelBpfObjectName); }
    ~ProbeObject()
    {
        if (m_Object != nullptr) {
            BpfObjectForgetSource(m_Object);
            bpf_object__close(m_Object);
        }
    }
    ProbeObject(const ProbeObject &) = delete;
    ProbeObject &operator=(const ProbeObject &) = delete;

    bpf_object *Get() const { return m_Object; }
    bpf_program *Program(const char *Name) const { return bpf_object__find_program_by_name(m_Object, Name); }

private:
    void Open(const void *Bytes, size_t Size, const char *Name)
    {
        LIBBPF_OPTS(bpf_object_open_opts, options, .object_name = Name);
        m_Object = bpf_object__open_mem(Bytes, Size, &options);
        if (libbpf_get_error(m_Object) != 0) {
            m_Object = nullptr;
            return;
        }
        if (BpfObjectRegisterSource(m_Object, Bytes, Size) != 0) {
            bpf_object__close(m_Object);
            m_Object = nullptr;
        }
    }

    std::vector<char> m_Bytes;
    bpf_object *m_Object = nullptr;
};

// A kernel BTF stand-in for holders whose plugins do not read it: empty but
// present, so that Initialize passes.
inline struct btf *EmptyKernelBtf() { return btf__new_empty(); }

// Plays the kernel's facts: marks the named probes not loadable (and the
// second list disabled) in HandleProbe, and tells the holder whether
// kernel-function hooks are usable, as the system-dependency plugin does.
class ScriptedFactsPlugin final : public ProbePlugin {
public:
    ScriptedFactsPlugin() : ProbePlugin(ProbePluginOperationsOf<ScriptedFactsPlugin>()) {}

    const char *GetName() const override { return "ScriptedFacts"; }
    NTSTATUS HandleProbe(PluginHolder *Holder, BpfProbe *Probe) override
    {
        Holder->SetKernelFunctionHooksUsable(m_HooksUsable);
        if (m_NoKernelFunctionHooks && Probe->NeedsKernelFunctionHooks()) {
            Probe->MarkNotLoadable("%s", "Probe requires kernel-function hooks");
        }
        if (m_NotLoadable.count(Probe->GetName()) != 0) {
            Probe->MarkNotLoadable("%s", m_NotLoadable[Probe->GetName()].c_str());
        }
        if (m_Disabled.count(Probe->GetName()) != 0) {
            Probe->Disable("%s", "Disabled by the test");
        }
        return STATUS_SUCCESS;
    }

    // Probe name to not-loadable reason.
    std::map<std::string, std::string> m_NotLoadable;
    std::set<std::string> m_Disabled;
    bool m_HooksUsable = true;
    // Every trampoline and kprobe probe is not loadable (as on a kernel
    // without either).
    bool m_NoKernelFunctionHooks = false;
};

// Records "HandleProbe <probe>", "HandleTaggedTypeId <id> <key>:<value>",
// "HandleTaggedProbe <probe> <key>:<value>", "HandleNoMoreTags",
// "HandleFinalizeObject", "Reset", "Initialize".
class RecordingPlugin final : public ProbePlugin {
public:
    explicit RecordingPlugin(std::vector<std::string> *Calls, const char *Name = "Recording",
                             NTSTATUS Result = STATUS_SUCCESS)
        : ProbePlugin(ProbePluginOperationsOf<RecordingPlugin>()), m_Calls(Calls), m_Name(Name), m_Result(Result)
    {
    }

    const char *GetName() const override { return m_Name; }
    NTSTATUS Initialize(struct btf *) override { return Record("Initialize"); }
    void Reset() override { Record("Reset"); }
    NTSTATUS HandleProbe(PluginHolder *, BpfProbe *Probe) override
    {
        return Record(std::string("HandleProbe ") + Probe->GetName());
    }
    NTSTATUS HandleTaggedProbe(PluginHolder *, const ProbeTag &Tag, BpfProbe *Probe) override
    {
        return Record(std::string("HandleTaggedProbe ") + Probe->GetName() + " " + Tag.m_Key + ":" + Tag.m_Value);
    }
    NTSTATUS HandleTaggedTypeId(PluginHolder *, struct bpf_object *, const ProbeTag &Tag, ULONG TypeId) override
    {
        return Record("HandleTaggedTypeId " + std::to_string(TypeId) + " " + Tag.m_Key + ":" + Tag.m_Value);
    }
    NTSTATUS HandleNoMoreTags(PluginHolder *, struct bpf_object *) override { return Record("HandleNoMoreTags"); }
    NTSTATUS HandleFinalizeObject(PluginHolder *, struct bpf_object *) override
    {
        return Record("HandleFinalizeObject");
    }

    // The operation whose call returns the failure given at construction
    // (prefix match); all others succeed.
    std::string m_FailOn;

private:
    NTSTATUS Record(const std::string &Call)
    {
        m_Calls->push_back(std::string(m_Name) + " " + Call);
        return !m_FailOn.empty() && Call.rfind(m_FailOn, 0) == 0 ? m_Result : STATUS_SUCCESS;
    }

    std::vector<std::string> *m_Calls;
    const char *m_Name;
    NTSTATUS m_Result;
};

// A plugin that overrides nothing but its name and Initialize.
class IdlePlugin final : public ProbePlugin {
public:
    IdlePlugin() : ProbePlugin(ProbePluginOperationsOf<IdlePlugin>()) {}
    const char *GetName() const override { return "Idle"; }
    NTSTATUS Initialize(struct btf *) override { return STATUS_SUCCESS; }
};

// Names of the probes of a holder whose disabled mark is clear.
inline std::set<std::string> EnabledProbes(const PluginHolder &Holder)
{
    std::set<std::string> names;
    BpfProbeList probes = Holder.GetProbes();
    for (size_t i = 0; i < probes.Count; ++i) {
        if (probes.Probes[i]->IsEnabled()) {
            names.insert(probes.Probes[i]->GetName());
        }
    }
    return names;
}

} // namespace qv::testing
