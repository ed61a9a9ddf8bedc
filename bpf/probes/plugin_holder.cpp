// The plugin holder and its object pass.

#include "bpf/probes/plugin_holder.h"

#include <bpf/btf.h>
#include <bpf/libbpf.h>

#include <cstring>
#include <new>

#include "runtime/base/trace.h"

namespace {

// A plugin's result: below 0 is a failure, except "not implemented".
bool Failed(NTSTATUS Status) { return !NT_SUCCESS(Status) && Status != STATUS_NOT_IMPLEMENTED; }

} // namespace

PluginHolder::PluginHolder(struct btf *KernelBtf, const ProbePluginFactoryRow *Factories, ULONG FactoryCount)
    : m_KernelBtf(KernelBtf), m_Factories(Factories), m_FactoryCount(Factories != nullptr ? FactoryCount : 0),
      m_Initialized(false), m_KernelFunctionHooksUsable(true), m_Plugins(QV_TAG_BPF_PLUGIN),
      m_Probes(QV_TAG_BPF_PROBE), m_TypeIdIndex(QV_TAG_BPF_PROBE), m_NameIndex(QV_TAG_BPF_PROBE)
{
}

PluginHolder::~PluginHolder()
{
    for (ProbePlugin *plugin : m_Plugins) {
        delete plugin;
    }
    m_Plugins.Free();
    DestroyProbes();
    if (m_KernelBtf != nullptr) {
        btf__free(m_KernelBtf);
    }
}

void PluginHolder::SetKernelFunctionHooksUsable(bool Usable) { m_KernelFunctionHooksUsable = Usable; }

bool PluginHolder::AreKernelFunctionHooksUsable() const { return m_KernelFunctionHooksUsable; }

NTSTATUS PluginHolder::AddPlugin(ProbePlugin *Plugin)
{
    if (Plugin == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = m_Plugins.Append(Plugin);
    if (!NT_SUCCESS(status)) {
        delete Plugin;
    }
    return status;
}

NTSTATUS PluginHolder::Initialize()
{
    if (m_KernelBtf == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create kernel BTF object");
        return STATUS_UNSUCCESSFUL;
    }
    if (!m_Initialized) {
        m_Initialized = true;
        for (ULONG i = 0; i < m_FactoryCount; ++i) {
            ProbePlugin *plugin = nullptr;
            NTSTATUS status = m_Factories[i].Create(&plugin);
            if (NT_SUCCESS(status) && plugin == nullptr) {
                status = STATUS_NO_MEMORY;
            }
            if (NT_SUCCESS(status)) {
                status = AddPlugin(plugin);
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize plugin holder");
                return status;
            }
        }
    }
    for (ProbePlugin *plugin : m_Plugins) {
        NTSTATUS status = plugin->Initialize(m_KernelBtf);
        if (Failed(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize the %s plugin", plugin->GetName());
            return status;
        }
    }
    return STATUS_SUCCESS;
}

void PluginHolder::DestroyProbes()
{
    for (BpfProbe *probe : m_Probes) {
        delete probe;
    }
    m_Probes.Free();
    m_TypeIdIndex.Free();
    m_NameIndex.Free();
}

void PluginHolder::Reset()
{
    for (ProbePlugin *plugin : m_Plugins) {
        if (plugin->Implements(PROBE_PLUGIN_RESET)) {
            plugin->Reset();
        }
    }
    DestroyProbes();
}

NTSTATUS PluginHolder::CreateProbe(struct bpf_object *Object, struct bpf_program *Program)
{
    BpfProbe *probe = new (std::nothrow) BpfProbe();
    if (probe == nullptr) {
        return STATUS_NO_MEMORY;
    }
    if (!NT_SUCCESS(probe->Initialize(Object, Program))) {
        delete probe;
        return STATUS_UNSUCCESSFUL;
    }

    // An id or name seen before keeps the earlier probe in the index.
    TypeIdEntry idEntry{static_cast<ULONG>(probe->GetFunctionTypeId()), probe};
    bool idInserted = false;
    NTSTATUS status = m_TypeIdIndex.InsertSortedUnique(
        idEntry, [](const TypeIdEntry &A, const TypeIdEntry &B) { return A.TypeId < B.TypeId ? -1 : (A.TypeId > B.TypeId ? 1 : 0); },
        &idInserted);
    if (!NT_SUCCESS(status)) {
        delete probe;
        return STATUS_UNSUCCESSFUL;
    }
    NameEntry nameEntry{probe->GetName(), probe};
    bool nameInserted = false;
    auto byName = [](const NameEntry &A, const NameEntry &B) { return strcmp(A.Name, B.Name); };
    status = m_NameIndex.InsertSortedUnique(nameEntry, byName, &nameInserted);
    if (NT_SUCCESS(status)) {
        status = m_Probes.Append(probe);
        if (!NT_SUCCESS(status)) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    } else {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        size_t index = 0;
        if (nameInserted && m_NameIndex.Find(nameEntry, byName, &index)) {
            m_NameIndex.RemoveAt(index);
        }
        if (idInserted) {
            for (size_t i = 0; i < m_TypeIdIndex.Count(); ++i) {
                if (m_TypeIdIndex[i].Probe == probe) {
                    m_TypeIdIndex.RemoveAt(i);
                    break;
                }
            }
        }
        delete probe;
    }
    return status;
}

NTSTATUS PluginHolder::ProcessObject(struct bpf_object *Object)
{
    Reset();
    struct bpf_program *program = nullptr;
    bpf_object__for_each_program(program, Object)
    {
        NTSTATUS status = CreateProbe(Object, program);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create probe: %08x", static_cast<ULONG>(status));
            return status;
        }
        BpfProbe *probe = m_Probes[m_Probes.Count() - 1];
        for (ProbePlugin *plugin : m_Plugins) {
            if (!plugin->Implements(PROBE_PLUGIN_HANDLE_PROBE)) {
                continue;
            }
            status = plugin->HandleProbe(this, probe);
            if (Failed(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "%s plugin call to HandleProbe failed", plugin->GetName());
                return status;
            }
        }
    }
    NTSTATUS status = ProcessTags(Object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ProbePlugin *plugin : m_Plugins) {
        if (!plugin->Implements(PROBE_PLUGIN_HANDLE_FINALIZE_OBJECT)) {
            continue;
        }
        status = plugin->HandleFinalizeObject(this, Object);
        if (Failed(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "%s plugin call to HandleFinalizeObject failed", plugin->GetName());
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS PluginHolder::ProcessTags(struct bpf_object *Object)
{
    struct btf *btf = bpf_object__btf(Object);
    if (btf == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Object doesn't have BTF information.");
        return STATUS_NO_DATA_DETECTED;
    }
    for (ULONG id = 0;; ++id) {
        const struct btf_type *type = btf__type_by_id(btf, id);
        if (type == nullptr) {
            break;
        }
        if (btf_kind(type) != BTF_KIND_DECL_TAG) {
            continue;
        }
        // The component index is not consulted: a tag on a parameter or
        // member counts as a tag on the whole type.
        const char *text = btf__name_by_offset(btf, type->name_off);
        ProbeTag tag;
        if (!NT_SUCCESS(tag.Parse(text))) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Encountered an invalid tag: %s", text != nullptr ? text : "");
            continue;
        }
        NTSTATUS status = DispatchTaggedTypeId(Object, tag, type->type);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    for (ProbePlugin *plugin : m_Plugins) {
        if (!plugin->Implements(PROBE_PLUGIN_HANDLE_NO_MORE_TAGS)) {
            continue;
        }
        NTSTATUS status = plugin->HandleNoMoreTags(this, Object);
        if (Failed(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "%s plugin call to HandleNoMoreTags failed", plugin->GetName());
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS PluginHolder::DispatchTaggedTypeId(struct bpf_object *Object, const ProbeTag &Tag, ULONG TypeId)
{
    for (ProbePlugin *plugin : m_Plugins) {
        if (!plugin->Implements(PROBE_PLUGIN_HANDLE_TAGGED_TYPE_ID)) {
            continue;
        }
        NTSTATUS status = plugin->HandleTaggedTypeId(this, Object, Tag, TypeId);
        if (Failed(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "%s plugin call to HandleTaggedTypeId failed", plugin->GetName());
            return status;
        }
    }
    BpfProbe *probe = FindProbeByTypeId(TypeId);
    if (probe == nullptr) {
        return STATUS_SUCCESS;
    }
    for (ProbePlugin *plugin : m_Plugins) {
        if (!plugin->Implements(PROBE_PLUGIN_HANDLE_TAGGED_PROBE)) {
            continue;
        }
        NTSTATUS status = plugin->HandleTaggedProbe(this, Tag, probe);
        if (Failed(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "%s plugin call to HandleTaggedProbe failed", plugin->GetName());
            return status;
        }
    }
    return STATUS_SUCCESS;
}

BpfProbe *PluginHolder::FindProbeByTypeId(ULONG TypeId) const
{
    size_t index = 0;
    TypeIdEntry key{TypeId, nullptr};
    if (m_TypeIdIndex.Find(
            key, [](const TypeIdEntry &A, const TypeIdEntry &B) { return A.TypeId < B.TypeId ? -1 : (A.TypeId > B.TypeId ? 1 : 0); },
            &index)) {
        return m_TypeIdIndex[index].Probe;
    }
    return nullptr;
}

BpfProbe *PluginHolder::FindProbeByName(const char *Name) const
{
    if (Name == nullptr) {
        return nullptr;
    }
    size_t index = 0;
    NameEntry key{Name, nullptr};
    if (m_NameIndex.Find(key, [](const NameEntry &A, const NameEntry &B) { return strcmp(A.Name, B.Name); }, &index)) {
        return m_NameIndex[index].Probe;
    }
    return nullptr;
}

BpfProbeList PluginHolder::GetProbes() const { return BpfProbeList{m_Probes.Count(), m_Probes.Data()}; }
