#pragma once
// The containment object opened from the embedded bytes and loaded with one
// variant of its classifiers: the _v2 pair when the kernel offers
// bpf_for_each_map_elem, else the _v1 pair. Its maps are reached by name.

#include "network/containment/netcontain_maps.h"
#include "network/containment/netcontain_skeleton.h"
#include "runtime/base/ntstatus.h"

enum class NetContainVariant : UCHAR {
    V1 = 0, // bounded index loop
    V2 = 1, // bpf_for_each_map_elem
};

// The variant this kernel takes, from its BTF.
NetContainVariant PreferredNetContainVariant();

class NetContainObject final : public INetContainMaps {
public:
    NetContainObject() = default;
    ~NetContainObject() override;
    NetContainObject(const NetContainObject &) = delete;
    NetContainObject &operator=(const NetContainObject &) = delete;

    // Opens the object, gives every program the classifier type, keeps
    // only Variant's pair for loading, sizes the rule arrays (380 and 64
    // slots) and loads. A second call on a loaded object succeeds at once.
    NTSTATUS Load(NetContainVariant Variant);
    void Destroy();

    NetContainVariant Variant() const { return m_Variant; }
    // The loaded egress or ingress program of the variant, -1 when none.
    int EgressFd() const;
    int IngressFd() const;
    sarnel_netcontain_bpf &Skeleton() { return m_Skeleton; }

    NTSTATUS FindMap(const char *Name, int *Fd) override;

private:
    sarnel_netcontain_bpf m_Skeleton{};
    NetContainVariant m_Variant = NetContainVariant::V1;
    bool m_Loaded = false;
};
