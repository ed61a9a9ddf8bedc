#pragma once
// "ForwardTags": the object writes tags once, on a function that is no
// program, and names with "forward_tags:<function>" the programs they apply
// to. Every tag is recorded on its way past; once all tags were seen, the
// recorded tags of each carrier are dispatched again as if they were on the
// named program.

#include "bpf/probes/probe_plugin.h"
#include "bpf/probes/probe_tag.h"
#include "runtime/base/pool_array.h"

inline constexpr ULONG FORWARD_TAG_NAME_SIZE = 64;

struct ForwardInfo {
    ULONG SourceTypeId;
    char TypeName[FORWARD_TAG_NAME_SIZE];
    ULONG64 NameLength;
};

class ForwardTagsPlugin final : public ProbePlugin {
public:
    ForwardTagsPlugin();

    const char *GetName() const override { return "ForwardTags"; }
    void Reset() override;
    NTSTATUS HandleTaggedTypeId(PluginHolder *Holder, struct bpf_object *Object, const ProbeTag &Tag,
                                ULONG TypeId) override;
    NTSTATUS HandleNoMoreTags(PluginHolder *Holder, struct bpf_object *Object) override;

    size_t GetForwardCount() const { return m_Forwards.Count(); }

private:
    struct RecordedTags {
        ULONG TypeId;
        PoolArray<ProbeTag> Tags;
    };

    const RecordedTags *FindRecorded(ULONG TypeId) const;

    UCHAR m_Forwarding;
    PoolArray<ForwardInfo> m_Forwards;     // arrival order
    PoolArray<RecordedTags> m_Recorded;    // by type id, tags in arrival order
};

NTSTATUS CreateForwardTagsPlugin(ProbePlugin **Plugin);
