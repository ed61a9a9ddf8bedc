#include "network/containment/netcontain_object.h"

#include <bpf/libbpf.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/trace.h"
#include "runtime/host/btf_probe.h"

NetContainVariant PreferredNetContainVariant()
{
    return IsForEachMapElemSupported() ? NetContainVariant::V2 : NetContainVariant::V1;
}

NetContainObject::~NetContainObject() { Destroy(); }

void NetContainObject::Destroy()
{
    if (m_Skeleton.skeleton != nullptr) {
        bpf_object__destroy_skeleton(m_Skeleton.skeleton);
    }
    m_Skeleton = {};
    m_Loaded = false;
}

NTSTATUS NetContainObject::Load(NetContainVariant Variant)
{
    if (m_Loaded) {
        return STATUS_SUCCESS;
    }
    Destroy();
    m_Variant = Variant;
    int err = NetcontainSkeletonCreate(&m_Skeleton);
    if (err == 0) {
        err = bpf_object__open_skeleton(m_Skeleton.skeleton, nullptr);
    }
    if (err != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open net contain bpf object: %!ERRNO!", -err);
        Destroy();
        return STATUS_UNSUCCESSFUL;
    }
    const bool v2 = Variant == NetContainVariant::V2;
    bpf_program *programs[] = {m_Skeleton.progs.nc_egress_v1, m_Skeleton.progs.nc_ingress_v1,
                               m_Skeleton.progs.nc_egress_v2, m_Skeleton.progs.nc_ingress_v2};
    for (size_t i = 0; i < 4; ++i) {
        bpf_program__set_type(programs[i], BPF_PROG_TYPE_SCHED_CLS);
        bpf_program__set_autoload(programs[i], (i >= 2) == v2);
    }
    struct {
        bpf_map *Map;
        __u32 Slots;
    } arrays[] = {{m_Skeleton.maps.ipv4_map_0, NETCONTAIN_IPV4_SLOTS},
                  {m_Skeleton.maps.ipv4_map_1, NETCONTAIN_IPV4_SLOTS},
                  {m_Skeleton.maps.ipv6_map_0, NETCONTAIN_IPV6_SLOTS},
                  {m_Skeleton.maps.ipv6_map_1, NETCONTAIN_IPV6_SLOTS}};
    for (const auto &array : arrays) {
        if (bpf_map__set_max_entries(array.Map, array.Slots) != 0) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to locate map bpf object: %s", bpf_map__name(array.Map));
        }
    }
    err = bpf_object__load_skeleton(m_Skeleton.skeleton);
    if (err != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load net contain bpf object: %d", err);
        Destroy();
        return STATUS_UNSUCCESSFUL;
    }
    m_Loaded = true;
    return STATUS_SUCCESS;
}

int NetContainObject::EgressFd() const
{
    if (!m_Loaded) {
        return -1;
    }
    return bpf_program__fd(m_Variant == NetContainVariant::V2 ? m_Skeleton.progs.nc_egress_v2
                                                              : m_Skeleton.progs.nc_egress_v1);
}

int NetContainObject::IngressFd() const
{
    if (!m_Loaded) {
        return -1;
    }
    return bpf_program__fd(m_Variant == NetContainVariant::V2 ? m_Skeleton.progs.nc_ingress_v2
                                                              : m_Skeleton.progs.nc_ingress_v1);
}

NTSTATUS NetContainObject::FindMap(const char *Name, int *Fd)
{
    *Fd = -1;
    if (m_Skeleton.obj == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    bpf_map *map = bpf_object__find_map_by_name(m_Skeleton.obj, Name);
    if (map == nullptr) {
        return STATUS_NOT_FOUND;
    }
    *Fd = bpf_map__fd(map);
    return STATUS_SUCCESS;
}
