#pragma once
// One probe-selection pass for tests: a host-facts root with a chosen symbol
// table, IPv6 and kernel configuration; the trampoline and kprobe facts
// overridden; the holder with the product's plugin table over an opened (not
// loaded) object; and each probe's outcome as one line of text.

#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <sys/utsname.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bpf/probes/bpf_probe.h"
#include "bpf/probes/plugin_holder.h"
#include "bpf/probes/plugins/probe_plugins.h"
#include "bpf/probes/plugins/system_facts.h"
#include "bpf/programs/dynamic_programs.h"
#include "runtime/host/host_facts.h"
#include "runtime/testing/temp_root.h"

namespace qv::testing {

struct HostFactsSetup {
    std::vector<std::string> Symbols; // text symbols of /proc/kallsyms
    bool Ipv6 = false;
    std::vector<std::string> ConfigLines; // the kernel configuration of the running release
};

// Points the host facts at a temporary folder for the life of the object.
class FakeHostFacts {
public:
    explicit FakeHostFacts(const HostFactsSetup &Setup)
    {
        namespace fs = std::filesystem;
        fs::create_directories(m_Root.Path() / "proc");
        std::ofstream kallsyms(m_Root.Path() / "proc" / "kallsyms");
        unsigned long long address = 0xffffffff81000000ULL;
        for (const std::string &symbol : Setup.Symbols) {
            char line[600];
            snprintf(line, sizeof(line), "%llx T %s\n", address, symbol.c_str());
            kallsyms << line;
            address += 0x40;
        }
        if (Setup.Ipv6) {
            fs::create_directories(m_Root.Path() / "proc/sys/net/ipv6");
        }
        struct utsname name {};
        uname(&name);
        fs::create_directories(m_Root.Path() / "boot");
        std::ofstream config(m_Root.Path() / "boot" / (std::string("config-") + name.release));
        for (const std::string &line : Setup.ConfigLines) {
            config << line << "\n";
        }
        QvSetHostFactsRoot(m_Root.Path().c_str());
    }
    ~FakeHostFacts() { QvSetHostFactsRoot(nullptr); }
    FakeHostFacts(const FakeHostFacts &) = delete;
    FakeHostFacts &operator=(const FakeHostFacts &) = delete;

private:
    TempRoot m_Root;
};

class ScopedFactOverrides {
public:
    ScopedFactOverrides(LONG Trampoline, LONG Kprobe)
    {
        SystemFactOverrides overrides;
        overrides.TrampolineSupport = Trampoline;
        overrides.KprobeSupport = Kprobe;
        SetSystemFactOverrides(&overrides);
    }
    ~ScopedFactOverrides() { SetSystemFactOverrides(nullptr); }
    ScopedFactOverrides(const ScopedFactOverrides &) = delete;
    ScopedFactOverrides &operator=(const ScopedFactOverrides &) = delete;
};

inline const char *LoaderTypeText(ULONG Type)
{
    switch (Type) {
    case ProbeLoaderTypeAutoload:
        return "autoload";
    case ProbeLoaderTypeDynamic:
        return "dynamic";
    default:
        return "none";
    }
}

// The program's load type as the object library holds it: AUTO, DYNAMIC or
// DISABLED.
inline const char *LoadTypeText(const BpfProbe &Probe)
{
    static constexpr char kPrefix[] = "BPF_PROG_LOAD_TYPE_";
    const char *name = BpfProgLoadTypeName(BpfProgramGetLoadType(Probe.GetProgram()));
    return strncmp(name, kPrefix, sizeof(kPrefix) - 1) == 0 ? name + sizeof(kPrefix) - 1 : name;
}

// "load <loader type>" for an enabled probe; for a disabled one its reason,
// with the not-loadable reason in brackets when it has one.
inline std::string Outcome(const BpfProbe &Probe)
{
    if (Probe.IsEnabled()) {
        return std::string("load ") + LoaderTypeText(Probe.GetLoaderType());
    }
    std::string text = Probe.GetDisableReason();
    if (!Probe.IsLoadable()) {
        text += std::string(" [") + Probe.GetNotLoadableReason() + "]";
    }
    return text;
}

// name, loader type, load type, reason: one line per probe in program order.
inline std::string Dump(const PluginHolder &Holder)
{
    std::string out;
    const BpfProbeList probes = Holder.GetProbes();
    for (size_t i = 0; i < probes.Count; ++i) {
        const BpfProbe &probe = *probes.Probes[i];
        const char *reason = probe.GetDisableReason();
        if (reason == nullptr) {
            reason = probe.GetNotLoadableReason();
        }
        out += std::string(probe.GetName()) + "\t" + LoaderTypeText(probe.GetLoaderType()) + "\t" +
               LoadTypeText(probe) + "\t" + (reason != nullptr ? reason : "-") + "\n";
    }
    return out;
}

// The holder with the product's plugins over one object.
class SelectionPass {
public:
    SelectionPass() : m_Holder(new PluginHolder(btf__load_vmlinux_btf(), kSarnelProbePlugins, kSarnelProbePluginCount))
    {
    }
    ~SelectionPass()
    {
        m_Holder.reset();
        if (m_Object != nullptr) {
            bpf_object__close(m_Object);
        }
    }
    SelectionPass(const SelectionPass &) = delete;
    SelectionPass &operator=(const SelectionPass &) = delete;

    NTSTATUS Initialize() { return m_Holder->Initialize(); }
    // Opens the object file (never loads it) and runs the pass.
    NTSTATUS Run(const char *ObjectPath)
    {
        m_Object = bpf_object__open_file(ObjectPath, nullptr);
        if (m_Object == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        return m_Holder->ProcessObject(m_Object);
    }
    // Runs the pass over an object the caller opened and keeps.
    NTSTATUS Run(struct bpf_object *Object) { return m_Holder->ProcessObject(Object); }

    PluginHolder &Holder() { return *m_Holder; }
    BpfProbe *Probe(const char *Name) const { return m_Holder->FindProbeByName(Name); }
    std::map<std::string, std::string> Outcomes() const
    {
        std::map<std::string, std::string> outcomes;
        const BpfProbeList probes = m_Holder->GetProbes();
        for (size_t i = 0; i < probes.Count; ++i) {
            outcomes[probes.Probes[i]->GetName()] = Outcome(*probes.Probes[i]);
        }
        return outcomes;
    }

private:
    std::unique_ptr<PluginHolder> m_Holder;
    struct bpf_object *m_Object = nullptr;
};

} // namespace qv::testing
