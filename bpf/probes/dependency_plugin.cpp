// The "Dependency" plugin: alias classes, probe groups, selection groups and
// the check that every required probe can load.

#include "bpf/probes/dependency_plugin.h"

#include <cstring>
#include <new>

#include "bpf/probes/bpf_probe.h"
#include "bpf/probes/plugin_holder.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"

struct AliasGroup {
    AliasGroup() : m_Name{}, m_ChosenProbe(nullptr), m_Linked(QV_TAG_BPF_DEPENDENCY), m_Probes(QV_TAG_BPF_DEPENDENCY),
                   m_InProbeGroup(0)
    {
    }

    GroupName m_Name;
    BpfProbe *m_ChosenProbe;
    PoolArray<AliasGroup *> m_Linked; // by identity
    PoolArray<BpfProbe *> m_Probes;   // by identity
    UCHAR m_InProbeGroup;
};

struct ProbeGroup {
    ProbeGroup() : m_Name{}, m_AliasClasses(QV_TAG_BPF_DEPENDENCY), m_Probes(QV_TAG_BPF_DEPENDENCY) {}

    GroupName m_Name;
    PoolArray<AliasGroup *> m_AliasClasses; // by identity
    PoolArray<BpfProbe *> m_Probes;         // plain probes, by identity
};

struct SelectionAlternate {
    GroupName Key;
    ProbeGroup *Group;
};

struct SelectionGroup {
    SelectionGroup() : m_File{}, m_Hook{}, m_Chosen(nullptr), m_Alternates(QV_TAG_BPF_DEPENDENCY) {}

    GroupName m_File;
    GroupName m_Hook;
    ProbeGroup *m_Chosen;
    PoolArray<SelectionAlternate> m_Alternates; // by key text
};

namespace {

template <typename T>
T *NewRecord()
{
    void *block = ExAllocatePoolWithTag(1, sizeof(T), QV_TAG_BPF_DEPENDENCY);
    return block != nullptr ? new (block) T() : nullptr;
}

template <typename T>
void DeleteRecord(T *Record)
{
    if (Record != nullptr) {
        Record->~T();
        ExFreePoolWithTag(Record, QV_TAG_BPF_DEPENDENCY);
    }
}

template <typename T>
int ByIdentity(T *const &A, T *const &B)
{
    return QvCompareIdentity(A, B);
}

int AliasByName(AliasGroup *const &A, const GroupName &Name) { return A->m_Name.Compare(Name); }
int ProbeGroupByName(ProbeGroup *const &A, const GroupName &Name) { return A->m_Name.Compare(Name); }
int AlternateByKey(const SelectionAlternate &A, const SelectionAlternate &B) { return A.Key.Compare(B.Key); }

// The group of that name in an array kept by name; a new one is made and
// inserted at its place.
template <typename Group, typename ByName>
NTSTATUS FindOrAddGroup(PoolArray<Group *> *Groups, const GroupName &Name, ByName Compare, Group **Found)
{
    size_t index = 0;
    if (Groups->Find(Name, Compare, &index)) {
        *Found = (*Groups)[index];
        return STATUS_SUCCESS;
    }
    Group *group = NewRecord<Group>();
    if (group == nullptr) {
        return STATUS_NO_MEMORY;
    }
    group->m_Name = Name;
    const NTSTATUS status = Groups->InsertAt(index, group);
    if (!NT_SUCCESS(status)) {
        DeleteRecord(group);
        return status;
    }
    *Found = group;
    return STATUS_SUCCESS;
}

const char *ProbeStatus(const BpfProbe *Probe)
{
    if (!Probe->IsLoadable()) {
        return Probe->GetNotLoadableReason();
    }
    return Probe->IsEnabled() ? "Loadable" : Probe->GetDisableReason();
}

bool DefaultKernelConfigQuery(const char *Line, void *)
{
    const char *lines[] = {Line};
    return KernelConfigHasAny(lines, 1, nullptr) == 1;
}

// Whole members of a probe group, plain probes first, then each class's.
template <typename F>
void ForEachMember(const ProbeGroup *Group, F Visit)
{
    for (BpfProbe *probe : Group->m_Probes) {
        Visit(probe);
    }
    for (AliasGroup *alias : Group->m_AliasClasses) {
        for (BpfProbe *probe : alias->m_Probes) {
            Visit(probe);
        }
    }
}

bool IsGroupLoadable(const ProbeGroup *Group)
{
    bool anyLoadable = false;
    for (BpfProbe *probe : Group->m_Probes) {
        if (!probe->IsLoadable() && !probe->IsOptional()) {
            return false;
        }
        anyLoadable = anyLoadable || probe->IsLoadable();
    }
    for (AliasGroup *alias : Group->m_AliasClasses) {
        if (alias->m_ChosenProbe != nullptr) {
            anyLoadable = true;
            continue;
        }
        for (BpfProbe *probe : alias->m_Probes) {
            if (!probe->IsOptional()) {
                return false;
            }
        }
    }
    return anyLoadable;
}

bool HasRequiredMember(const ProbeGroup *Group)
{
    bool required = false;
    ForEachMember(Group, [&](BpfProbe *Probe) { required = required || !Probe->IsOptional(); });
    return required;
}

} // namespace

// ---- GroupName --------------------------------------------------------------------

NTSTATUS GroupName::Set(const char *Text, size_t Length)
{
    if (Length >= GROUP_NAME_SIZE) {
        return STATUS_NAME_TOO_LONG;
    }
    memset(m_Text, 0, sizeof(m_Text));
    memcpy(m_Text, Text, Length);
    m_Length = Length;
    return STATUS_SUCCESS;
}

int GroupName::Compare(const GroupName &Other) const { return strncmp(m_Text, Other.m_Text, GROUP_NAME_SIZE); }

// ---- The plugin ----------------------------------------------------------------------

DependencyPlugin::DependencyPlugin()
    : ProbePlugin(ProbePluginOperationsOf<DependencyPlugin>()), m_AliasGroups(QV_TAG_BPF_DEPENDENCY),
      m_ProbeToAlias(QV_TAG_BPF_DEPENDENCY), m_ProbeGroups(QV_TAG_BPF_DEPENDENCY),
      m_SelectionGroups(QV_TAG_BPF_DEPENDENCY), m_LastConfigAnswer(0), m_ConfigQuery(DefaultKernelConfigQuery),
      m_ConfigContext(nullptr), m_KernelConfigReads(0)
{
}

DependencyPlugin::~DependencyPlugin() { DropGroups(); }

void DependencyPlugin::SetKernelConfigQuery(KernelConfigQuery Query, void *Context)
{
    m_ConfigQuery = Query != nullptr ? Query : DefaultKernelConfigQuery;
    m_ConfigContext = Context;
}

void DependencyPlugin::DropGroups()
{
    for (AliasGroup *group : m_AliasGroups) {
        DeleteRecord(group);
    }
    m_AliasGroups.Free();
    m_ProbeToAlias.Free();
    for (ProbeGroup *group : m_ProbeGroups) {
        DeleteRecord(group);
    }
    m_ProbeGroups.Free();
    for (SelectionGroup *group : m_SelectionGroups) {
        DeleteRecord(group);
    }
    m_SelectionGroups.Free();
}

void DependencyPlugin::Reset() { DropGroups(); }

NTSTATUS DependencyPlugin::HandleTaggedProbe(PluginHolder *, const ProbeTag &Tag, BpfProbe *Probe)
{
    if (Tag.KeyIs(PROBE_TAG_OPTIONAL)) {
        // Any value, "no" included, makes the probe optional.
        Probe->SetOptional();
        return STATUS_SUCCESS;
    }
    if (Tag.KeyIs(PROBE_TAG_ALIAS)) {
        return AddToAliasGroup(Tag.m_Value, Probe);
    }
    if (Tag.KeyIs(PROBE_TAG_GROUP)) {
        return AddToProbeGroup(Tag.m_Value, Probe);
    }
    if (Tag.KeyIs(PROBE_TAG_OPTIONAL_WITHOUT_CONFIG)) {
        ApplyOptionalWithoutConfig(Tag, Probe);
    }
    return STATUS_SUCCESS;
}

AliasGroup *DependencyPlugin::FindProbeAlias(BpfProbe *Probe) const
{
    size_t index = 0;
    ProbeAliasEntry key{Probe, nullptr};
    if (m_ProbeToAlias.Find(
            key, [](const ProbeAliasEntry &A, const ProbeAliasEntry &B) { return QvCompareIdentity(A.Probe, B.Probe); },
            &index)) {
        return m_ProbeToAlias[index].Group;
    }
    return nullptr;
}

NTSTATUS DependencyPlugin::SetProbeAlias(BpfProbe *Probe, AliasGroup *Group)
{
    auto byProbe = [](const ProbeAliasEntry &A, const ProbeAliasEntry &B) { return QvCompareIdentity(A.Probe, B.Probe); };
    ProbeAliasEntry entry{Probe, Group};
    size_t index = 0;
    if (m_ProbeToAlias.Find(entry, byProbe, &index)) {
        m_ProbeToAlias.RemoveAt(index);
    }
    return m_ProbeToAlias.InsertAt(index, entry);
}

NTSTATUS DependencyPlugin::AddToAliasGroup(const char *Value, BpfProbe *Probe)
{
    GroupName name;
    NTSTATUS status = name.Set(Value, strlen(Value));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create group name from tag \"%s\"", Value);
        return status;
    }
    AliasGroup *group = nullptr;
    status = FindOrAddGroup(&m_AliasGroups, name, AliasByName, &group);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create alias group");
        return status;
    }

    AliasGroup *other = FindProbeAlias(Probe);
    if (other != nullptr && other != group) {
        status = group->m_Linked.InsertSortedUnique(other, ByIdentity<AliasGroup>);
        if (NT_SUCCESS(status)) {
            status = other->m_Linked.InsertSortedUnique(group, ByIdentity<AliasGroup>);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to insert group into other groups");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    } else if (other == nullptr) {
        status = SetProbeAlias(Probe, group);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to insert probe into alias group");
            return status;
        }
    }
    status = group->m_Probes.InsertSortedUnique(Probe, ByIdentity<BpfProbe>);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to insert group into alias group");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DependencyPlugin::AddToProbeGroup(const char *Value, BpfProbe *Probe)
{
    GroupName name;
    NTSTATUS status = name.Set(Value, strlen(Value));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create group name from tag \"%s\"", Value);
        return status;
    }
    ProbeGroup *group = nullptr;
    status = FindOrAddGroup(&m_ProbeGroups, name, ProbeGroupByName, &group);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create probe group");
        return status;
    }
    status = group->m_Probes.InsertSortedUnique(Probe, ByIdentity<BpfProbe>);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to insert probe into probe group");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void DependencyPlugin::ApplyOptionalWithoutConfig(const ProbeTag &Tag, BpfProbe *Probe)
{
    // Runs of probes with the same line read the configuration once.
    if (!Tag.Equals(m_LastConfigTag)) {
        ++m_KernelConfigReads;
        m_LastConfigAnswer = m_ConfigQuery(Tag.m_Value, m_ConfigContext) ? 1 : 0;
        m_LastConfigTag = Tag;
    }
    if (m_LastConfigAnswer == 0) {
        Probe->SetOptional();
    }
}

// ---- Selection ------------------------------------------------------------------------

NTSTATUS DependencyPlugin::HandleFinalizeObject(PluginHolder *Holder, struct bpf_object *)
{
    // While no kernel-function hook can attach, the trampoline and kprobe
    // probes may stay unloaded: alternates of other kinds are chosen, and
    // those probes are disabled quietly instead of failing the load.
    if (!Holder->AreKernelFunctionHooksUsable()) {
        BpfProbeList probes = Holder->GetProbes();
        for (size_t i = 0; i < probes.Count; ++i) {
            if (probes.Probes[i]->NeedsKernelFunctionHooks()) {
                probes.Probes[i]->SetOptional();
            }
        }
    }
    NTSTATUS status = MergeAliasGroups();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ChooseAliasProbes();
    status = PlaceAliasClasses();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = BuildSelectionGroups();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ChooseAlternates();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CheckRequiredProbes(Holder);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return CheckLooseAliasClasses();
}

NTSTATUS DependencyPlugin::MergeAliasGroups()
{
    PoolArray<AliasGroup *> merged(QV_TAG_BPF_DEPENDENCY);
    PoolArray<AliasGroup *> stack(QV_TAG_BPF_DEPENDENCY);
    PoolArray<AliasGroup *> visited(QV_TAG_BPF_DEPENDENCY);
    PoolArray<BpfProbe *> probes(QV_TAG_BPF_DEPENDENCY);
    NTSTATUS status = STATUS_SUCCESS;

    for (AliasGroup *start : m_AliasGroups) {
        stack.Clear();
        visited.Clear();
        probes.Clear();
        const GroupName *name = &start->m_Name;
        status = stack.Append(start);
        // Depth first from the group, each linked set in its order, each
        // group once.
        while (NT_SUCCESS(status) && !stack.IsEmpty()) {
            AliasGroup *group = stack[stack.Count() - 1];
            stack.RemoveAt(stack.Count() - 1);
            bool inserted = false;
            status = visited.InsertSortedUnique(group, ByIdentity<AliasGroup>, &inserted);
            if (!NT_SUCCESS(status) || !inserted) {
                continue;
            }
            // The shortest name names the class; of equally short names the
            // smallest, so every group of one class names the same class.
            if (group->m_Name.m_Length < name->m_Length ||
                (group->m_Name.m_Length == name->m_Length && group->m_Name.Compare(*name) < 0)) {
                name = &group->m_Name;
            }
            for (BpfProbe *probe : group->m_Probes) {
                status = probes.InsertSortedUnique(probe, ByIdentity<BpfProbe>);
                if (!NT_SUCCESS(status)) {
                    break;
                }
            }
            for (size_t i = group->m_Linked.Count(); NT_SUCCESS(status) && i > 0; --i) {
                status = stack.Append(group->m_Linked[i - 1]);
            }
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
        AliasGroup *target = nullptr;
        status = FindOrAddGroup(&merged, *name, AliasByName, &target);
        if (!NT_SUCCESS(status)) {
            break;
        }
        for (BpfProbe *probe : probes) {
            status = target->m_Probes.InsertSortedUnique(probe, ByIdentity<BpfProbe>);
            if (NT_SUCCESS(status)) {
                status = SetProbeAlias(probe, target);
            }
            if (!NT_SUCCESS(status)) {
                break;
            }
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    if (!NT_SUCCESS(status)) {
        // The probe entries may point into the discarded classes: drop them
        // all, the pass fails anyway.
        for (AliasGroup *group : merged) {
            DeleteRecord(group);
        }
        m_ProbeToAlias.Free();
        return status;
    }
    for (AliasGroup *group : m_AliasGroups) {
        DeleteRecord(group);
    }
    m_AliasGroups = std::move(merged);
    return STATUS_SUCCESS;
}

void DependencyPlugin::ChooseAliasProbes()
{
    for (AliasGroup *alias : m_AliasGroups) {
        BpfProbe *chosen = nullptr;
        for (BpfProbe *probe : alias->m_Probes) {
            if (!probe->IsLoadable()) {
                continue;
            }
            chosen = probe;
            if (probe->IsTrampoline()) {
                break;
            }
        }
        alias->m_ChosenProbe = chosen;
        if (chosen == nullptr) {
            continue;
        }
        for (BpfProbe *probe : alias->m_Probes) {
            if (probe != chosen) {
                probe->Disable("Using equivalent probe <%s>", chosen->GetName());
            }
        }
    }
}

NTSTATUS DependencyPlugin::PlaceAliasClasses()
{
    for (ProbeGroup *group : m_ProbeGroups) {
        for (size_t i = 0; i < group->m_Probes.Count();) {
            AliasGroup *alias = FindProbeAlias(group->m_Probes[i]);
            if (alias == nullptr) {
                ++i;
                continue;
            }
            alias->m_InProbeGroup = 1;
            if (!NT_SUCCESS(group->m_AliasClasses.InsertSortedUnique(alias, ByIdentity<AliasGroup>))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to insert alias group into probe group");
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            group->m_Probes.RemoveAt(i);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS DependencyPlugin::BuildSelectionGroups()
{
    for (ProbeGroup *group : m_ProbeGroups) {
        GroupName fields[3];
        size_t count = 0;
        const char *start = group->m_Name.m_Text;
        for (;;) {
            const char *bar = strchr(start, '|');
            size_t length = bar != nullptr ? static_cast<size_t>(bar - start) : strlen(start);
            if (count < 3 && !NT_SUCCESS(fields[count].Set(start, length))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to split probe group identifier.");
                return STATUS_NAME_TOO_LONG;
            }
            ++count;
            if (bar == nullptr) {
                break;
            }
            start = bar + 1;
        }
        if (count != 3) {
            // Its probes join no selection group; the checks of required
            // probes still hold for them.
            QV_TRACE(TRACE_LEVEL_ERROR, "Incorrectly formed group [%s]", group->m_Name.m_Text);
            continue;
        }
        auto byFileHook = [](SelectionGroup *const &A, const GroupName *const &Key) {
            int order = A->m_File.Compare(Key[0]);
            return order != 0 ? order : A->m_Hook.Compare(Key[1]);
        };
        const GroupName *key = fields;
        size_t index = 0;
        SelectionGroup *selection = nullptr;
        if (m_SelectionGroups.Find(key, byFileHook, &index)) {
            selection = m_SelectionGroups[index];
        } else {
            selection = NewRecord<SelectionGroup>();
            NTSTATUS status = selection != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            if (NT_SUCCESS(status)) {
                selection->m_File = fields[0];
                selection->m_Hook = fields[1];
                status = m_SelectionGroups.InsertAt(index, selection);
                if (!NT_SUCCESS(status)) {
                    DeleteRecord(selection);
                }
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create selection group");
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        SelectionAlternate alternate{fields[2], group};
        if (!NT_SUCCESS(selection->m_Alternates.InsertSortedUnique(alternate, AlternateByKey))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to insert selection group");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS DependencyPlugin::ChooseAlternates()
{
    for (SelectionGroup *selection : m_SelectionGroups) {
        selection->m_Chosen = nullptr;
        bool required = false;
        for (const SelectionAlternate &alternate : selection->m_Alternates) {
            if (IsGroupLoadable(alternate.Group)) {
                selection->m_Chosen = alternate.Group;
                break;
            }
            required = required || HasRequiredMember(alternate.Group);
        }
        if (selection->m_Chosen == nullptr && required) {
            QV_TRACE(TRACE_LEVEL_ERROR, "No loadable group found for selection group [%s, %s]",
                     selection->m_File.m_Text, selection->m_Hook.m_Text);
            for (const SelectionAlternate &alternate : selection->m_Alternates) {
                ForEachMember(alternate.Group, [&](BpfProbe *Probe) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "[%s] <%s>: %s", alternate.Key.m_Text, Probe->GetName(),
                             ProbeStatus(Probe));
                });
            }
            return STATUS_UNSUCCESSFUL;
        }
        for (const SelectionAlternate &alternate : selection->m_Alternates) {
            if (alternate.Group == selection->m_Chosen) {
                continue;
            }
            ForEachMember(alternate.Group, [](BpfProbe *Probe) { Probe->Disable("Using alternate group"); });
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS DependencyPlugin::CheckRequiredProbes(PluginHolder *Holder)
{
    BpfProbeList probes = Holder->GetProbes();
    for (size_t i = 0; i < probes.Count; ++i) {
        BpfProbe *probe = probes.Probes[i];
        if (probe->IsLoadable() || !probe->IsEnabled()) {
            continue;
        }
        if (probe->IsOptional()) {
            probe->Disable("Not loadable but probe is optional");
            continue;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Loading failed, <%s> is required but can't be loaded: %s", probe->GetName(),
                 probe->GetNotLoadableReason());
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DependencyPlugin::CheckLooseAliasClasses()
{
    for (AliasGroup *alias : m_AliasGroups) {
        if (alias->m_InProbeGroup != 0 || alias->m_ChosenProbe != nullptr) {
            continue;
        }
        bool required = false;
        for (BpfProbe *probe : alias->m_Probes) {
            required = required || !probe->IsOptional();
        }
        if (!required) {
            continue;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "[%s] has no loadable probes, one of the following probes must be loadable",
                 alias->m_Name.m_Text);
        for (BpfProbe *probe : alias->m_Probes) {
            QV_TRACE(TRACE_LEVEL_ERROR, "<%s>: %s", probe->GetName(),
                     probe->IsLoadable() ? "Loadable" : probe->GetNotLoadableReason());
        }
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreateDependencyPlugin(ProbePlugin **Plugin) { return CreateProbePlugin<DependencyPlugin>(Plugin); }
