#pragma once
// The probe plugin holder: owns the kernel's BTF, the plugins in their fixed
// order and one probe record per program of the eBPF object, and drives the
// plugins through one object pass before the object is loaded: every
// program, then every declaration tag of the object's BTF, then the two
// closing calls.

#include "bpf/probes/bpf_probe.h"
#include "bpf/probes/probe_plugin.h"
#include "bpf/probes/probe_tag.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/pool_array.h"

struct btf;
struct bpf_object;

// The probes of the last pass, in the object's program order.
struct BpfProbeList {
    size_t Count;
    BpfProbe *const *Probes;
};

class PluginHolder {
public:
    // KernelBtf (owned, freed with btf__free; may be null) is the running
    // kernel's BTF. Factories (null: none) is the plugin table Initialize
    // creates the plugins from, in order; the caller keeps it alive.
    explicit PluginHolder(struct btf *KernelBtf, const ProbePluginFactoryRow *Factories = nullptr,
                          ULONG FactoryCount = 0);
    virtual ~PluginHolder();
    PluginHolder(const PluginHolder &) = delete;
    PluginHolder &operator=(const PluginHolder &) = delete;

    // ---- What plugins call ---------------------------------------------------------
    // HandleTaggedTypeId on every plugin, then HandleTaggedProbe on every
    // plugin when TypeId is a probe's function.
    virtual NTSTATUS DispatchTaggedTypeId(struct bpf_object *Object, const ProbeTag &Tag, ULONG TypeId);
    // The probe whose program function has this BTF type id, or null.
    virtual BpfProbe *FindProbeByTypeId(ULONG TypeId) const;
    // The probe of that program, or null.
    virtual BpfProbe *FindProbeByName(const char *Name) const;
    virtual BpfProbeList GetProbes() const;
    // Whether kernel-function hooks (trampolines or kprobes) can be attached
    // on this kernel; true until a plugin says otherwise. While they cannot,
    // every trampoline and kprobe probe counts as optional in the group
    // selection. Set it before the pass closes (from Initialize's facts, in
    // HandleProbe or a tag call); it stays across passes.
    virtual void SetKernelFunctionHooksUsable(bool Usable);
    virtual bool AreKernelFunctionHooksUsable() const;

    // ---- What the loader calls -----------------------------------------------------
    // Creates the plugins from the factory table and initialises them with
    // the kernel BTF. 0xC0000001 without kernel BTF.
    NTSTATUS Initialize();
    // Appends a plugin made elsewhere (taken over, also on failure); for
    // callers that assemble their own list. Initialize still runs
    // ProbePlugin::Initialize on it.
    NTSTATUS AddPlugin(ProbePlugin *Plugin);
    // One object pass over Object (opened, not loaded).
    NTSTATUS ProcessObject(struct bpf_object *Object);
    // Resets the plugins and destroys the probe records.
    void Reset();
    struct btf *GetKernelBtf() const { return m_KernelBtf; }
    size_t GetPluginCount() const { return m_Plugins.Count(); }
    ProbePlugin *GetPlugin(size_t Index) const { return Index < m_Plugins.Count() ? m_Plugins[Index] : nullptr; }

private:
    struct TypeIdEntry {
        ULONG TypeId;
        BpfProbe *Probe;
    };
    struct NameEntry {
        const char *Name;
        BpfProbe *Probe;
    };

    NTSTATUS CreateProbe(struct bpf_object *Object, struct bpf_program *Program);
    NTSTATUS ProcessTags(struct bpf_object *Object);
    void DestroyProbes();

    struct btf *m_KernelBtf;
    const ProbePluginFactoryRow *m_Factories;
    ULONG m_FactoryCount;
    bool m_Initialized;
    bool m_KernelFunctionHooksUsable;
    PoolArray<ProbePlugin *> m_Plugins;
    PoolArray<BpfProbe *> m_Probes;
    PoolArray<TypeIdEntry> m_TypeIdIndex;
    PoolArray<NameEntry> m_NameIndex;
};
