#pragma once
// The "Dependency" plugin: turns the "alias", "group", "optional" and
// "optional_without_config" tags into alias classes (equivalent probes, one
// of which stays enabled), probe groups and selection groups (alternative
// sets of probes for one monitored operation, one of which stays enabled),
// and fails the pass when a required probe cannot load.

#include "bpf/probes/probe_plugin.h"
#include "bpf/probes/probe_tag.h"
#include "runtime/base/pool_array.h"

inline constexpr ULONG GROUP_NAME_SIZE = 128; // at most 127 characters

struct GroupName {
    char m_Text[GROUP_NAME_SIZE];
    ULONG64 m_Length;

    // 0xC0000106 for a text of 128 characters or more.
    NTSTATUS Set(const char *Text, size_t Length);
    // Byte-wise over the first 128 bytes.
    int Compare(const GroupName &Other) const;
};

struct AliasGroup;
struct ProbeGroup;
struct SelectionGroup;

// Answers whether the kernel's build configuration holds Line exactly (the
// kernel configuration reader by default; tests give their own).
using KernelConfigQuery = bool (*)(const char *Line, void *Context);

class DependencyPlugin final : public ProbePlugin {
public:
    DependencyPlugin();
    ~DependencyPlugin() override;

    const char *GetName() const override { return "Dependency"; }
    void Reset() override;
    NTSTATUS HandleTaggedProbe(PluginHolder *Holder, const ProbeTag &Tag, BpfProbe *Probe) override;
    NTSTATUS HandleFinalizeObject(PluginHolder *Holder, struct bpf_object *Object) override;

    NTSTATUS AddToAliasGroup(const char *Value, BpfProbe *Probe);
    NTSTATUS AddToProbeGroup(const char *Value, BpfProbe *Probe);
    void ApplyOptionalWithoutConfig(const ProbeTag &Tag, BpfProbe *Probe);

    void SetKernelConfigQuery(KernelConfigQuery Query, void *Context);
    // Kernel configuration reads so far (each distinct tag in a row reads once).
    ULONG GetKernelConfigReads() const { return m_KernelConfigReads; }

private:
    struct ProbeAliasEntry {
        BpfProbe *Probe;
        AliasGroup *Group;
    };

    void DropGroups();
    NTSTATUS MergeAliasGroups();
    void ChooseAliasProbes();
    NTSTATUS PlaceAliasClasses();
    NTSTATUS BuildSelectionGroups();
    NTSTATUS ChooseAlternates();
    NTSTATUS CheckRequiredProbes(PluginHolder *Holder);
    NTSTATUS CheckLooseAliasClasses();
    AliasGroup *FindProbeAlias(BpfProbe *Probe) const;
    NTSTATUS SetProbeAlias(BpfProbe *Probe, AliasGroup *Group);

    PoolArray<AliasGroup *> m_AliasGroups;       // by name
    PoolArray<ProbeAliasEntry> m_ProbeToAlias;   // by probe identity
    PoolArray<ProbeGroup *> m_ProbeGroups;       // by name
    PoolArray<SelectionGroup *> m_SelectionGroups; // by (file, hook)
    ProbeTag m_LastConfigTag;
    UCHAR m_LastConfigAnswer;
    KernelConfigQuery m_ConfigQuery;
    void *m_ConfigContext;
    ULONG m_KernelConfigReads;
};

// The factory for the holder's plugin table.
NTSTATUS CreateDependencyPlugin(ProbePlugin **Plugin);
