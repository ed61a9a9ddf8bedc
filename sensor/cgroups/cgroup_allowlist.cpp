#define QV_TRACE_FACILITY 7
// The network allowlist of a sandbox cgroup: the six sandbox programs on its
// v2 directory, and one inner hash map per address family installed in
// cgroup_ipv4_policy_map / cgroup_ipv6_policy_map under the directory's inode
// (the cgroup id the programs look up). The programs refuse everything for a
// cgroup without its IPv4 entry, so that entry is removed on every failure
// once it may have been written.
//
// The inner maps are made with the bpf system call itself: the cgroup code is
// shared with the kernel-module build and needs nothing of libbpf.

#include <linux/bpf.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/component_manager.h"
#include "core/ibpf_loader.h"
#include "core/ibpf_maps.h"
#include "runtime/base/trace.h"
#include "sensor/cgroups/sensor_cgroup.h"

namespace {

constexpr const char kIpv4PolicyMap[] = "cgroup_ipv4_policy_map";
constexpr const char kIpv6PolicyMap[] = "cgroup_ipv6_policy_map";
constexpr ULONG kIpv4KeySize = 4;
constexpr ULONG kIpv6KeySize = 16;

long BpfCall(int command, union bpf_attr *attr)
{
    return syscall(__NR_bpf, command, attr, sizeof(*attr));
}

// A hash map of the allowlist's shape (the inner-map template of the policy
// maps: no flags); its descriptor or -1 with errno.
int CreateInnerMap(ULONG keySize, ULONG maxEntries, const char *name)
{
    union bpf_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.map_type = BPF_MAP_TYPE_HASH;
    attr.key_size = keySize;
    attr.value_size = sizeof(ULONG);
    attr.max_entries = maxEntries;
    strncpy(attr.map_name, name, sizeof(attr.map_name) - 1);
    attr.map_flags = 0;
    return static_cast<int>(BpfCall(BPF_MAP_CREATE, &attr));
}

// 0 or the errno of the insertion.
int InsertNew(int fd, const void *key, ULONG value)
{
    union bpf_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.map_fd = static_cast<__u32>(fd);
    attr.key = reinterpret_cast<__u64>(key);
    attr.value = reinterpret_cast<__u64>(&value);
    attr.flags = BPF_NOEXIST;
    return BpfCall(BPF_MAP_UPDATE_ELEM, &attr) == 0 ? 0 : errno;
}

// One family: the inner map with every entry, stored under the cgroup's key.
template <typename Entry, typename KeyOf>
NTSTATUS InstallFamily(IBpfMaps *maps, ULONG64 cgroupKey, const Entry *entries, ULONG count, ULONG keySize,
                       const char *outerName, const char *innerName, KeyOf keyOf)
{
    const int inner = CreateInnerMap(keySize, std::max<ULONG>(count, 1), innerName);
    if (inner < 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create ip allowlist bpf map: %!ERRNO!", error);
        return CgroupErrnoToStatus(error);
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        const void *key = keyOf(entries[i]);
        if (key == nullptr) {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        const int error = InsertNew(inner, key, entries[i].Value);
        if (error != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add entry to ip allowlist bpf map: %!ERRNO!", error);
            status = CgroupErrnoToStatus(error);
        }
    }
    ULONG64 outerId = 0;
    if (NT_SUCCESS(status)) {
        status = maps->GetMapIdByName(outerName, &outerId);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get map id: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        const ULONG innerFd = static_cast<ULONG>(inner);
        status = maps->UpdateElement(outerId, &cgroupKey, sizeof(cgroupKey), &innerFd, sizeof(innerFd), BPF_ANY);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set ip allowlist map for cgroup: %!STATUS!", status);
        }
    }
    // The policy map holds its own reference to the inner map.
    close(inner);
    return status;
}

// Deletes the cgroup's entry of one policy map; a missing entry is fine.
NTSTATUS DeletePolicyEntry(IBpfMaps *maps, const char *outerName, ULONG64 cgroupKey, bool removing)
{
    ULONG64 id = 0;
    NTSTATUS status = maps->GetMapIdByName(outerName, &id);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get id for map %s: %!STATUS!", outerName, status);
        return status;
    }
    status = maps->DeleteElement(id, &cgroupKey, sizeof(cgroupKey));
    if (status == STATUS_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        if (removing) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to cleanup ip allowlist map entry: %!STATUS!", status);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clean up ipv4 allowlist: %!STATUS!", status);
        }
    }
    return status;
}

} // namespace

NTSTATUS SensorCgroup::BuildIpAllowlistMap(const CgroupIpAllowlist &allowlist, ComponentContext *context)
{
    const ControllerDir *unified = ForType(CGROUP_CONTROLLER_UNIFIED);
    if (unified == nullptr || unified->Hierarchy != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get cgroup v2 directory.");
        return STATUS_NOT_SUPPORTED;
    }
    if ((allowlist.Ipv4Count != 0 && allowlist.Ipv4 == nullptr) ||
        (allowlist.Ipv6Count != 0 && allowlist.Ipv6 == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS status = STATUS_SUCCESS;
    if (m_LinkCount == 0) {
        void *object = nullptr;
        status = ComponentContextOps.CreateInstance(context, CLID_BpfLoader, IID_IBpfLoader, &object);
        if (NT_SUCCESS(status) && object == nullptr) {
            status = STATUS_UNSUCCESSFUL;
        }
        if (NT_SUCCESS(status)) {
            auto *loader = static_cast<IBpfLoader *>(object);
            BpfLinkList links = {m_LinkFds, m_LinkCount, CGROUP_SANDBOX_LINK_CAPACITY};
            status = loader->AttachSandboxCgroupPrograms(unified->Fd, &links);
            if (NT_SUCCESS(status)) {
                m_LinkCount = links.Count;
            }
            loader->Release();
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to attach sandbox programs to cgroup: %!STATUS!", status);
            return status;
        }
    }

    struct stat info {};
    if (fstat(unified->Fd, &info) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to fstat() cgroup fd: %!ERRNO!", errno);
        return STATUS_INTERNAL_ERROR;
    }
    const ULONG64 cgroupKey = static_cast<ULONG64>(info.st_ino);

    void *object = nullptr;
    status = ComponentContextOps.CreateInstance(context, CLID_BpfLoader, IID_IBpfMaps, &object);
    if (NT_SUCCESS(status) && object == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get the bpf map interface: %!STATUS!", status);
        return status;
    }
    IBpfMaps *maps = static_cast<IBpfMaps *>(object);

    status = InstallFamily(maps, cgroupKey, allowlist.Ipv4, allowlist.Ipv4Count, kIpv4KeySize, kIpv4PolicyMap,
                           "sbx_allow_ipv4",
                           [](const CgroupIpv4AllowEntry &entry) -> const void * { return &entry.Address; });
    if (NT_SUCCESS(status)) {
        status = InstallFamily(maps, cgroupKey, allowlist.Ipv6, allowlist.Ipv6Count, kIpv6KeySize, kIpv6PolicyMap,
                               "sbx_allow_ipv6", [](const CgroupIpv6AllowEntry &entry) -> const void * {
                                   return entry.FlowInfo == 0 && entry.ScopeId == 0 ? entry.Address : nullptr;
                               });
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to build ip allowlist bpf map: %!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        // No IPv4 entry: the programs refuse everything for this cgroup. A
        // rebuild that failed in the IPv4 step would otherwise leave the
        // previous list in force.
        (void)DeletePolicyEntry(maps, kIpv4PolicyMap, cgroupKey, false);
        maps->Release();
        return status;
    }
    ReleaseInterface(m_AllowlistMaps);
    m_AllowlistMaps = maps;
    return STATUS_SUCCESS;
}

void SensorCgroup::CleanUpIpAllowlist(const ControllerDir &unified)
{
    if (m_AllowlistMaps == nullptr) {
        return; // no allowlist was ever installed
    }
    struct stat info {};
    if (fstat(unified.Fd, &info) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to fstat() cgroup v2 fd: %!ERRNO!", errno);
        return;
    }
    const ULONG64 cgroupKey = static_cast<ULONG64>(info.st_ino);
    for (const char *name : {kIpv4PolicyMap, kIpv6PolicyMap}) {
        (void)DeletePolicyEntry(m_AllowlistMaps, name, cgroupKey, true);
    }
}
