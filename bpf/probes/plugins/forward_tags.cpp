#include "bpf/probes/plugins/forward_tags.h"

#include <bpf/btf.h>
#include <bpf/libbpf.h>

#include <cstring>

#include "bpf/probes/plugin_holder.h"
#include "runtime/base/trace.h"

namespace {

int CompareRecorded(const auto &Entry, ULONG TypeId)
{
    return Entry.TypeId < TypeId ? -1 : (Entry.TypeId > TypeId ? 1 : 0);
}

} // namespace

ForwardTagsPlugin::ForwardTagsPlugin()
    : ProbePlugin(ProbePluginOperationsOf<ForwardTagsPlugin>()), m_Forwarding(0), m_Forwards(QV_TAG_BPF_PLUGIN),
      m_Recorded(QV_TAG_BPF_PLUGIN)
{
}

void ForwardTagsPlugin::Reset()
{
    m_Forwarding = 0;
    m_Forwards.Free();
    m_Recorded.Free();
}

NTSTATUS ForwardTagsPlugin::HandleTaggedTypeId(PluginHolder *, struct bpf_object *, const ProbeTag &Tag, ULONG TypeId)
{
    // Re-dispatched tags are not recorded again: forwarding does not chain.
    if (m_Forwarding != 0) {
        return STATUS_SUCCESS;
    }
    if (Tag.KeyIs(PROBE_TAG_FORWARD_TAGS)) {
        if (Tag.m_ValueLength >= FORWARD_TAG_NAME_SIZE) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize type name identifier.");
            return STATUS_NAME_TOO_LONG;
        }
        ForwardInfo info{};
        info.SourceTypeId = TypeId;
        memcpy(info.TypeName, Tag.GetValue(), Tag.m_ValueLength);
        info.TypeName[Tag.m_ValueLength] = 0;
        info.NameLength = Tag.m_ValueLength;
        if (!NT_SUCCESS(m_Forwards.Append(info))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create new forward info entry.");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        return STATUS_SUCCESS;
    }
    size_t index = 0;
    if (!m_Recorded.Find(TypeId, CompareRecorded<RecordedTags>, &index)) {
        RecordedTags entry{TypeId, PoolArray<ProbeTag>(QV_TAG_BPF_PLUGIN)};
        if (!NT_SUCCESS(m_Recorded.InsertAt(index, std::move(entry)))) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (!NT_SUCCESS(m_Recorded[index].Tags.Append(Tag))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

const ForwardTagsPlugin::RecordedTags *ForwardTagsPlugin::FindRecorded(ULONG TypeId) const
{
    size_t index = 0;
    return m_Recorded.Find(TypeId, CompareRecorded<RecordedTags>, &index) ? &m_Recorded[index] : nullptr;
}

NTSTATUS ForwardTagsPlugin::HandleNoMoreTags(PluginHolder *Holder, struct bpf_object *Object)
{
    struct btf *btf = bpf_object__btf(Object);
    if (btf == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Object has no BTF information.");
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    m_Forwarding = 1;
    for (const ForwardInfo &info : m_Forwards) {
        const int target = btf__find_by_name(btf, info.TypeName);
        if (target < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Forward tag refers to unknown type \"%s\".", info.TypeName);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        const RecordedTags *recorded = FindRecorded(info.SourceTypeId);
        if (recorded == nullptr) {
            continue;
        }
        for (const ProbeTag &tag : recorded->Tags) {
            status = Holder->DispatchTaggedTypeId(Object, tag, static_cast<ULONG>(target));
            if (!NT_SUCCESS(status)) {
                break;
            }
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    m_Forwarding = 0;
    return status;
}

NTSTATUS CreateForwardTagsPlugin(ProbePlugin **Plugin) { return CreateProbePlugin<ForwardTagsPlugin>(Plugin); }
