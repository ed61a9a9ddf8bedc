#include "network/containment/netcontain_maps.h"

#include <bpf/bpf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/trace.h"

namespace {

constexpr int kFirstPrivateFd = 5;

struct ControlFd {
    int Fd = -1;
    ~ControlFd()
    {
        if (Fd >= 0) {
            close(Fd);
        }
    }
};

} // namespace

NTSTATUS NetContainGetMapFd(INetContainMaps &Maps, const char *Name, int *Fd)
{
    *Fd = -1;
    int fd = -1;
    NTSTATUS status = Maps.FindMap(Name, &fd);
    if (NT_SUCCESS(status) && fd < 0) {
        status = STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (NT_SUCCESS(status)) {
        *Fd = fcntl(fd, F_DUPFD_CLOEXEC, kFirstPrivateFd);
        if (*Fd < 0) {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get fd for %s of type %d, %!STATUS!", Name, 2, status);
    }
    return status;
}

NTSTATUS PushRulesToMap(INetContainMaps &Maps, const char *Name, const PktInfoRuleList &Rules, ULONG MaxEntries)
{
    int fd = -1;
    NTSTATUS status = Maps.FindMap(Name, &fd);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BPF map object is null: map name=\"%s\"", Name);
        return status;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find BPF map name=\"%s\"", Name);
        return status;
    }
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BPF map fd uninitialized: map name=\"%s\"", Name);
        return STATUS_INTERNAL_ERROR;
    }
    bpf_map_info info{};
    __u32 length = sizeof(info);
    if (bpf_obj_get_info_by_fd(fd, &info, &length) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get map info for map %!ERRNO!", errno);
        return STATUS_INTERNAL_ERROR;
    }
    const bool mmapable = (info.map_flags & BPF_F_MMAPABLE) != 0;
    if (!mmapable) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Map \"%s\" not MMapable: %!STATUS!, isMmapable=%d", Name, STATUS_INTERNAL_ERROR,
                 mmapable ? 1 : 0);
        return STATUS_INTERNAL_ERROR;
    }
    // The whole map is zeroed, so no slot beyond the new rules survives, and
    // the rules must fit both the map and the slots the caller names.
    if (info.value_size != sizeof(pkt_info_rule) || info.max_entries < MaxEntries || Rules.Count() > MaxEntries) {
        QV_TRACE(TRACE_LEVEL_ERROR, "mmapped size for %s is not enough %lu/%lu", Name,
                 static_cast<unsigned long>(info.max_entries), static_cast<unsigned long>(MaxEntries));
        return STATUS_INTERNAL_ERROR;
    }
    const size_t size = size_t{info.max_entries} * sizeof(pkt_info_rule);
    void *view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        QV_TRACE(TRACE_LEVEL_ERROR, "mmap failed, %!ERRNO!", errno);
        return STATUS_INTERNAL_ERROR;
    }
    memset(view, 0, size);
    if (Rules.Count() > 0) {
        memcpy(view, Rules.Data(), size_t{Rules.Count()} * sizeof(pkt_info_rule));
    }
    if (munmap(view, size) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "munmmap failed, %!ERRNO!", errno);
        return STATUS_INTERNAL_ERROR;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PushRulesToMapSet(INetContainMaps &Maps, ULONG Set, const PktInfoRuleList &Ipv4, const PktInfoRuleList &Ipv6)
{
    if (Set > 1) {
        return STATUS_INTERNAL_ERROR;
    }
    NTSTATUS result = STATUS_SUCCESS;
    NTSTATUS status = PushRulesToMap(Maps, Set == 0 ? "ipv4_map_0" : "ipv4_map_1", Ipv4, NETCONTAIN_IPV4_SLOTS);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to push IPv4 rules to map set %u: %!STATUS!", Set, status);
        result = STATUS_UNSUCCESSFUL;
    }
    status = PushRulesToMap(Maps, Set == 0 ? "ipv6_map_0" : "ipv6_map_1", Ipv6, NETCONTAIN_IPV6_SLOTS);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to push IPv6 rules to map set %u: %!STATUS!", Set, status);
        result = STATUS_UNSUCCESSFUL;
    }
    return result;
}

NTSTATUS GetControlMapContent(int Fd, control_value *Value)
{
    __u32 key = NETCONTAIN_CONTROL_KEY;
    if (bpf_map_lookup_elem(Fd, &key, Value) != 0) {
        return STATUS_NOT_FOUND;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SetControlMapContent(int Fd, const control_value &Value)
{
    __u32 key = NETCONTAIN_CONTROL_KEY;
    if (bpf_map_update_elem(Fd, &key, &Value, 0) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "bpf_map_update_elem failed, err: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS GetControlMapFdAndContent(INetContainMaps &Maps, int *Fd, control_value *Value)
{
    *Fd = -1;
    int fd = -1;
    NTSTATUS status = NetContainGetMapFd(Maps, NETCONTAIN_CONTROL_MAP_NAME, &fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetMapFd(CONTROL_MAP_NAME) failed: %!STATUS!", status);
        return status;
    }
    memset(Value, 0, sizeof(*Value));
    status = GetControlMapContent(fd, Value);
    if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetControlMapContent failed: %!STATUS!", status);
        close(fd);
        return status;
    }
    if (status == STATUS_NOT_FOUND || Value->initialized == 0) {
        control_value initial{};
        initial.netcontain_version = NETCONTAIN_VERSION;
        initial.lookup_allowed = NC_DISABLED;
        initial.initialized = 1;
        initial.active_map_set = 0;
        status = SetControlMapContent(fd, initial);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SetInitialControlMapContent failed: %!STATUS!", status);
            close(fd);
            return status;
        }
        *Value = initial;
    } else if (Value->netcontain_version != NETCONTAIN_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ControlMap version 0x%x != 0x%x current!", Value->netcontain_version,
                 NETCONTAIN_VERSION);
    }
    *Fd = fd;
    return STATUS_SUCCESS;
}

NTSTATUS SetNCState(INetContainMaps &Maps, UCHAR State)
{
    ControlFd control;
    control_value value{};
    NTSTATUS status = GetControlMapFdAndContent(Maps, &control.Fd, &value);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to execute GetControlMapFdAndContent: %!STATUS!", status);
        return status;
    }
    value.lookup_allowed = State;
    value.netcontain_version = NETCONTAIN_VERSION;
    value.initialized = 1;
    status = SetControlMapContent(control.Fd, value);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetControlMapContent failed: %!STATUS!", status);
    }
    return status;
}

NTSTATUS WaitForNetContainGrace(INetContainMaps &Maps)
{
    int grace = -1;
    NTSTATUS status = Maps.FindMap(NETCONTAIN_GRACE_MAP_NAME, &grace);
    if (NT_SUCCESS(status) && grace < 0) {
        status = STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find BPF map name=\"%s\"", NETCONTAIN_GRACE_MAP_NAME);
        return status;
    }
    // A fresh map of the slot's inner kind each time: the update, not the
    // value, is what waits.
    int inner = bpf_map_create(BPF_MAP_TYPE_ARRAY, "nc_grace_inner", sizeof(__u32), sizeof(__u32), 1, nullptr);
    if (inner < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create the grace map's inner map: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    __u32 key = 0;
    __u32 value = static_cast<__u32>(inner);
    int err = bpf_map_update_elem(grace, &key, &value, 0);
    int error = errno;
    close(inner);
    if (err != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to wait for the rule set grace period: %!ERRNO!", error);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReplaceNetContainRules(INetContainMaps &Maps, const NfreIpRule *Rules, ULONG Count)
{
    ControlFd control;
    control_value value{};
    NTSTATUS status = GetControlMapFdAndContent(Maps, &control.Fd, &value);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetControlMapFdAndContent failed: %!STATUS!", status);
        return status;
    }
    PktInfoRuleList ipv4, ipv6;
    status = BpfNetContain::MapRules(Rules, Count, &ipv4, &ipv6);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BpfNetContain::MapRules failed: %!STATUS!", status);
        return status;
    }
    const UCHAR inactive = value.active_map_set == 0 ? 1 : 0;
    status = PushRulesToMapSet(Maps, inactive, ipv4, ipv6);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BpfNetContainMgr::PushRulesToMapSet failed : %!STATUS!", status);
        return status;
    }
    value.active_map_set = inactive;
    value.netcontain_version = NETCONTAIN_VERSION;
    value.initialized = 1;
    status = SetControlMapContent(control.Fd, value);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetControlMapContent failed: %!STATUS!", status);
        return status;
    }
    // The new rules are in force from here; until the grace period ends
    // packets may still walk the former set, which the next replacement
    // writes.
    status = WaitForNetContainGrace(Maps);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "The new rules are active, but the former set may still be in use: %!STATUS!",
                 status);
    }
    return status;
}
