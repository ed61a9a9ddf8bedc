#include "network/containment/bpf_netcontain_mgr.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "network/containment/tc_filters.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

std::mutex g_ManagerLock;
BpfNetContainMgr *g_Manager = nullptr;
const NetSysfs *g_Sysfs = nullptr;

constexpr BpfNetContainMgr::ObjectEntry kObjectTable[BpfNetContainMgr::kObjectCount] = {
    {"nc_egress_v1", NETCONTAIN_OBJECT_PROGRAM, TC_ATTACH_EGRESS, NetContainVariant::V1, -1, 0, false},
    {"nc_ingress_v1", NETCONTAIN_OBJECT_PROGRAM, TC_ATTACH_INGRESS, NetContainVariant::V1, -1, 0, false},
    {"nc_egress_v2", NETCONTAIN_OBJECT_PROGRAM, TC_ATTACH_EGRESS, NetContainVariant::V2, -1, 0, false},
    {"nc_ingress_v2", NETCONTAIN_OBJECT_PROGRAM, TC_ATTACH_INGRESS, NetContainVariant::V2, -1, 0, false},
    {"ipv4_map_0", NETCONTAIN_OBJECT_MAP, 0, NetContainVariant::V1, -1, 0, false},
    {"ipv4_map_1", NETCONTAIN_OBJECT_MAP, 0, NetContainVariant::V1, -1, 0, false},
    {"ipv6_map_0", NETCONTAIN_OBJECT_MAP, 0, NetContainVariant::V1, -1, 0, false},
    {"ipv6_map_1", NETCONTAIN_OBJECT_MAP, 0, NetContainVariant::V1, -1, 0, false},
    {NETCONTAIN_CONTROL_MAP_NAME, NETCONTAIN_OBJECT_MAP, 0, NetContainVariant::V1, -1, 0, false},
    {NETCONTAIN_GRACE_MAP_NAME, NETCONTAIN_OBJECT_MAP, 0, NetContainVariant::V1, -1, 0, false},
};

class Guard {
public:
    explicit Guard(Mutex &mutex) : m_Mutex(mutex) { m_Mutex.Acquire(); }
    ~Guard() { m_Mutex.Release(); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

private:
    Mutex &m_Mutex;
};

int Duplicate(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 5); }

bool SameMap(const bpf_map_info &a, const bpf_map_info &b)
{
    return a.type == b.type && a.key_size == b.key_size && a.value_size == b.value_size &&
           a.max_entries == b.max_entries && a.map_flags == b.map_flags;
}

} // namespace

void BpfNetContainMgr::SetSysfsForTest(const NetSysfs *sysfs) { g_Sysfs = sysfs; }

BpfNetContainMgr::BpfNetContainMgr()
    : m_Sysfs(g_Sysfs != nullptr ? *g_Sysfs : HostNetSysfs()), m_Variant(PreferredNetContainVariant())
{
    std::memcpy(m_Objects, kObjectTable, sizeof(m_Objects));
}

BpfNetContainMgr::~BpfNetContainMgr()
{
    // Never detaches: attached classifiers stay in the kernel.
    CloseObjects();
    if (m_Object != nullptr) {
        m_Object->~NetContainObject();
        ExFreePoolWithTag(m_Object, QV_TAG_NETCONTAIN_MGR);
    }
    m_NetworkInterface.Close();
    if (m_Initialized) {
        m_ExternalLock.Destroy();
        m_SerializeLock.Destroy();
        m_InterfaceLock.Destroy();
    }
}

NTSTATUS BpfNetContainMgr::Get(BpfNetContainMgr **manager)
{
    *manager = nullptr;
    std::lock_guard lock(g_ManagerLock);
    if (g_Manager != nullptr) {
        g_Manager->AddRef();
        *manager = g_Manager;
        return STATUS_SUCCESS;
    }
    void *block = ExAllocatePoolWithTag(PagedPool, sizeof(BpfNetContainMgr), QV_TAG_NETCONTAIN_MGR);
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *instance = new (block) BpfNetContainMgr();
    if (!NT_SUCCESS(instance->Initialize())) {
        instance->~BpfNetContainMgr();
        ExFreePoolWithTag(block, QV_TAG_NETCONTAIN_MGR);
        return STATUS_UNSUCCESSFUL;
    }
    g_Manager = instance;
    *manager = instance;
    return STATUS_SUCCESS;
}

void BpfNetContainMgr::Release()
{
    std::lock_guard lock(g_ManagerLock);
    if (m_RefCount.fetch_sub(1) != 1) {
        return;
    }
    if (g_Manager == this) {
        g_Manager = nullptr;
    }
    this->~BpfNetContainMgr();
    ExFreePoolWithTag(this, QV_TAG_NETCONTAIN_MGR);
}

NTSTATUS BpfNetContainMgr::Initialize()
{
    if (m_Initialized) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = m_SerializeLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to init the serialize lock: %!STATUS!", status);
        return status;
    }
    status = m_ExternalLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to init the external lock: %!STATUS!", status);
        return status;
    }
    status = m_InterfaceLock.Initialize();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_Initialized = true;
    status = m_NetworkInterface.Open();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize BpfNetworkInterface: %!STATUS!", status);
        return status;
    }
    InterfaceIndexList physical;
    status = ListPhysicalInterfaces(&physical, m_Sysfs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Interface rundown failed: %!STATUS!", status);
        return status;
    }
    for (ULONG i = 0; i < physical.Count(); ++i) {
        m_Interfaces[physical[i]].Up = true;
    }
    (void)Adopt();
    return STATUS_SUCCESS;
}

BpfNetContainMgr::ObjectEntry *BpfNetContainMgr::FindEntry(const char *name, ULONG kind)
{
    for (ObjectEntry &entry : m_Objects) {
        if (entry.Kind == kind && std::strcmp(entry.Name, name) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

// What an adopted object must equal: the embedded object's programs (tag,
// type) and maps (type, key, value, entries, flags), learnt from a copy
// loaded for the comparison alone and never attached.
struct BpfNetContainMgr::AdoptExpected {
    bool Known[kObjectCount] = {};
    bpf_prog_info Program[kObjectCount] = {};
    bpf_map_info Map[kObjectCount] = {};
};

NTSTATUS BpfNetContainMgr::Adopt()
{
    AdoptExpected expected;
    if (!NT_SUCCESS(LearnExpected(&expected))) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Cannot load the containment object to compare; nothing adopted");
        return STATUS_UNSUCCESSFUL;
    }
    if (!AdoptPrograms(expected)) {
        return STATUS_NOT_FOUND;
    }
    // Maps: those the adopted egress program uses, by name and shape.
    ObjectEntry *egress = nullptr;
    for (ObjectEntry &entry : m_Objects) {
        if (entry.Kind == NETCONTAIN_OBJECT_PROGRAM && entry.Valid && entry.AttachPoint == TC_ATTACH_EGRESS) {
            egress = &entry;
        }
    }
    if (egress != nullptr) {
        AdoptEgressMaps(*egress, expected);
        // The grace map is used by no program, so it went with the former
        // process; any map of maps waits the same way.
        ObjectEntry *grace = FindEntry(NETCONTAIN_GRACE_MAP_NAME, NETCONTAIN_OBJECT_MAP);
        if (grace != nullptr && !grace->Valid) {
            CreateGraceMap(grace);
        }
    }
    ReadFilterHandles();
    const NTSTATUS status = VerifyAdopted();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Verification for bpf object failed: %!STATUS!", status);
        CloseObjects();
        for (auto &[index, iface] : m_Interfaces) {
            iface.Handle[0] = iface.Handle[1] = 0;
            iface.Program[0] = iface.Program[1] = -1;
        }
        return status;
    }
    m_Loaded = true;
    m_Adopted = true;
    m_Contained.store(true);
    return STATUS_SUCCESS;
}

NTSTATUS BpfNetContainMgr::LearnExpected(AdoptExpected *expected)
{
    NetContainObject probe;
    if (!NT_SUCCESS(probe.Load(m_Variant))) {
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG i = 0; i < kObjectCount; ++i) {
        const ObjectEntry &entry = m_Objects[i];
        int fd = -1;
        if (entry.Kind == NETCONTAIN_OBJECT_PROGRAM) {
            if (entry.Variant != m_Variant) {
                continue;
            }
            fd = entry.AttachPoint == TC_ATTACH_INGRESS ? probe.IngressFd() : probe.EgressFd();
            __u32 length = sizeof(expected->Program[i]);
            expected->Known[i] = fd >= 0 && bpf_obj_get_info_by_fd(fd, &expected->Program[i], &length) == 0;
        } else if (NT_SUCCESS(probe.FindMap(entry.Name, &fd)) && fd >= 0) {
            __u32 length = sizeof(expected->Map[i]);
            expected->Known[i] = bpf_obj_get_info_by_fd(fd, &expected->Map[i], &length) == 0;
        }
    }
    return STATUS_SUCCESS;
}

// Programs: the kernel's, by name, equal to the embedded ones and attached
// to one of this host's interfaces. True when any was adopted.
bool BpfNetContainMgr::AdoptPrograms(const AdoptExpected &expected)
{
    bool anyProgram = false;
    for (__u32 id = 0; bpf_prog_get_next_id(id, &id) == 0;) {
        const int fd = bpf_prog_get_fd_by_id(id);
        if (fd < 0) {
            if (errno != ENOENT) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Failed to get program fd for id %d: %!ERRNO!", id, errno);
            }
            continue;
        }
        bpf_prog_info info{};
        __u32 length = sizeof(info);
        if (bpf_obj_get_info_by_fd(fd, &info, &length) != 0) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to get program info for fd %d: %!ERRNO!", fd, errno);
            close(fd);
            continue;
        }
        ObjectEntry *entry = FindEntry(info.name, NETCONTAIN_OBJECT_PROGRAM);
        if (entry == nullptr || entry->Variant != m_Variant) {
            close(fd);
            continue;
        }
        const ULONG slot = static_cast<ULONG>(entry - m_Objects);
        if (!expected.Known[slot] || info.type != expected.Program[slot].type ||
            std::memcmp(info.tag, expected.Program[slot].tag, sizeof(info.tag)) != 0) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Program %s (id %u) is not this sensor's; left alone", entry->Name, id);
            close(fd);
            continue;
        }
        bool attached = false;
        for (auto &[index, iface] : m_Interfaces) {
            ULONG handle = 0;
            if (NT_SUCCESS(QueryTcFilterHandle(index, entry->AttachPoint, id, &handle)) && handle != 0) {
                attached = true;
            }
        }
        if (!attached) {
            close(fd);
            continue;
        }
        if (entry->Fd >= 0) {
            close(entry->Fd);
        }
        entry->Fd = fd;
        entry->ProgramId = id;
        entry->Valid = true;
        anyProgram = true;
    }
    return anyProgram;
}

void BpfNetContainMgr::AdoptEgressMaps(const ObjectEntry &egress, const AdoptExpected &expected)
{
    __u32 mapIds[32] = {};
    bpf_prog_info info{};
    info.nr_map_ids = 32;
    info.map_ids = reinterpret_cast<__u64>(mapIds);
    __u32 length = sizeof(info);
    if (bpf_obj_get_info_by_fd(egress.Fd, &info, &length) != 0) {
        return;
    }
    for (__u32 i = 0; i < info.nr_map_ids && i < 32; ++i) {
        const int fd = bpf_map_get_fd_by_id(mapIds[i]);
        if (fd < 0) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to get map fd for id %d: %!ERRNO!", mapIds[i], errno);
            continue;
        }
        bpf_map_info map{};
        __u32 mapLength = sizeof(map);
        ObjectEntry *entry = nullptr;
        if (bpf_obj_get_info_by_fd(fd, &map, &mapLength) == 0) {
            entry = FindEntry(map.name, NETCONTAIN_OBJECT_MAP);
        } else {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to get map info for fd %d: %!ERRNO!", fd, errno);
        }
        const ULONG slot = entry != nullptr ? static_cast<ULONG>(entry - m_Objects) : 0;
        if (entry == nullptr || !expected.Known[slot] || !SameMap(map, expected.Map[slot])) {
            close(fd);
            continue;
        }
        if (entry->Fd >= 0) {
            close(entry->Fd);
        }
        entry->Fd = fd;
        entry->Valid = true;
    }
}

void BpfNetContainMgr::CreateGraceMap(ObjectEntry *grace)
{
    const int inner = bpf_map_create(BPF_MAP_TYPE_ARRAY, "nc_grace_inner", sizeof(__u32), sizeof(__u32), 1, nullptr);
    if (inner >= 0) {
        LIBBPF_OPTS(bpf_map_create_opts, options, .inner_map_fd = static_cast<__u32>(inner));
        const int fd = bpf_map_create(BPF_MAP_TYPE_ARRAY_OF_MAPS, NETCONTAIN_GRACE_MAP_NAME, sizeof(__u32),
                                      sizeof(__u32), 1, &options);
        close(inner);
        if (fd >= 0) {
            grace->Fd = fd;
            grace->Valid = true;
        }
    }
    if (!grace->Valid) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to create the grace map: %!ERRNO!", errno);
    }
}

// The filter handles of every interface.
void BpfNetContainMgr::ReadFilterHandles()
{
    for (auto &[index, iface] : m_Interfaces) {
        for (const ObjectEntry &entry : m_Objects) {
            if (entry.Kind != NETCONTAIN_OBJECT_PROGRAM || entry.Variant != m_Variant || !entry.Valid) {
                continue;
            }
            const int side = entry.AttachPoint == TC_ATTACH_INGRESS ? 0 : 1;
            ULONG handle = 0;
            const NTSTATUS status = QueryTcFilterHandle(index, entry.AttachPoint, entry.ProgramId, &handle);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "Failed to query TC attach handle for program %s on interface %d: %!STATUS!", entry.Name,
                         index, status);
            } else if (handle != 0) {
                iface.Handle[side] = handle;
                iface.Program[side] = static_cast<int>(&entry - m_Objects);
            }
        }
    }
}

// Every entry of the variant and every interface complete.
NTSTATUS BpfNetContainMgr::VerifyAdopted()
{
    for (const ObjectEntry &entry : m_Objects) {
        if (entry.Kind == NETCONTAIN_OBJECT_PROGRAM && entry.Variant != m_Variant) {
            continue;
        }
        if (entry.Fd < 0 || !entry.Valid) {
            QV_TRACE(TRACE_LEVEL_ERROR, "BPF object '%s' verification failed: Fd=%d, IsLoaded=%d", entry.Name, entry.Fd,
                     entry.Valid ? 1 : 0);
            return STATUS_UNSUCCESSFUL;
        }
    }
    for (auto &[index, iface] : m_Interfaces) {
        if (iface.Program[0] < 0 || iface.Program[1] < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "BPF netcontain program not attached to interface %d: ingress=%s, egress=%s",
                     index, iface.Program[0] >= 0 ? "attached" : "null", iface.Program[1] >= 0 ? "attached" : "null");
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

void BpfNetContainMgr::CloseObjects()
{
    for (ObjectEntry &entry : m_Objects) {
        if (entry.Fd >= 0) {
            close(entry.Fd);
        }
        entry.Fd = -1;
        entry.Valid = false;
        entry.ProgramId = 0;
    }
}

NTSTATUS BpfNetContainMgr::OpenAndLoadBpfObjects()
{
    void *block = ExAllocatePoolWithTag(PagedPool, sizeof(NetContainObject), QV_TAG_NETCONTAIN_MGR);
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *object = new (block) NetContainObject();
    NTSTATUS status = object->Load(m_Variant);
    for (ULONG i = 0; NT_SUCCESS(status) && i < kObjectCount; ++i) {
        ObjectEntry &entry = m_Objects[i];
        int fd = -1;
        if (entry.Kind == NETCONTAIN_OBJECT_PROGRAM) {
            if (entry.Variant != m_Variant) {
                continue;
            }
            fd = entry.AttachPoint == TC_ATTACH_INGRESS ? object->IngressFd() : object->EgressFd();
        } else {
            status = object->FindMap(entry.Name, &fd);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "BPF map not found: %s", entry.Name);
                status = STATUS_INVALID_PARAMETER;
                break;
            }
        }
        const int copy = fd >= 0 ? Duplicate(fd) : -1;
        if (copy < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to duplicate BPF object '%s' fd %d: %!ERRNO!", entry.Name, fd, errno);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        entry.Fd = copy;
        entry.Valid = true;
        if (entry.Kind == NETCONTAIN_OBJECT_PROGRAM) {
            bpf_prog_info info{};
            __u32 length = sizeof(info);
            entry.ProgramId = bpf_obj_get_info_by_fd(copy, &info, &length) == 0 ? info.id : 0;
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "OpenAndLoadBpfObjects failed with %!STATUS!, cleaning up resources", status);
        CloseObjects();
        object->~NetContainObject();
        ExFreePoolWithTag(block, QV_TAG_NETCONTAIN_MGR);
        return status;
    }
    m_Object = object;
    return STATUS_SUCCESS;
}

NTSTATUS BpfNetContainMgr::Load()
{
    Guard lock(m_SerializeLock);
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot load BPF network containment: not initialized");
        return STATUS_UNSUCCESSFUL;
    }
    if (m_Loaded) {
        return STATUS_SUCCESS;
    }
    if (m_Disabled.load()) {
        return STATUS_NOT_SUPPORTED;
    }
    if (m_LoadFailed) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Already failed to load the network containment skeleton, do not try again");
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS status = OpenAndLoadBpfObjects();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load BPF objects. Setting flag to prevent future attempts: %!STATUS!",
                 status);
        m_LoadFailed = true;
        return status;
    }
    m_Loaded = true;
    return STATUS_SUCCESS;
}

NTSTATUS BpfNetContainMgr::Unload()
{
    Guard lock(m_SerializeLock);
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot unload BPF network containment: manager not initialized");
        return STATUS_UNSUCCESSFUL;
    }
    if (!m_Loaded) {
        QV_TRACE(TRACE_LEVEL_WARNING, "BPF network containment programs already unloaded");
        return STATUS_SUCCESS;
    }
    CloseObjects();
    if (m_Object != nullptr) {
        m_Object->~NetContainObject();
        ExFreePoolWithTag(m_Object, QV_TAG_NETCONTAIN_MGR);
        m_Object = nullptr;
    }
    m_Loaded = false;
    m_Adopted = false;
    return STATUS_SUCCESS;
}

NTSTATUS BpfNetContainMgr::AttachInterface(ULONG index, InterfaceEntry &entry)
{
    if (!entry.Up) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = CreateClsactQdisc(index);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create Clsact qdisc for %d: %!STATUS!", index, status);
        return status;
    }
    for (ULONG i = 0; i < kObjectCount; ++i) {
        const ObjectEntry &object = m_Objects[i];
        if (object.Kind != NETCONTAIN_OBJECT_PROGRAM || object.Variant != m_Variant) {
            continue;
        }
        if (!object.Valid) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Prefered NetContain BPF program (%s) not loaded", object.Name);
            continue;
        }
        const int side = object.AttachPoint == TC_ATTACH_INGRESS ? 0 : 1;
        if (entry.Program[side] >= 0 && entry.Handle[side] != 0) {
            continue;
        }
        LIBBPF_OPTS(bpf_tc_hook, hook, .ifindex = static_cast<int>(index),
                    .attach_point = side == 0 ? BPF_TC_INGRESS : BPF_TC_EGRESS);
        LIBBPF_OPTS(bpf_tc_opts, opts, .prog_fd = object.Fd, .priority = 1);
        const int err = bpf_tc_attach(&hook, &opts);
        if (err != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to attach %s prog fd %d attach point %u index %d: %d", object.Name,
                     object.Fd, object.AttachPoint, index, err);
            // Half a pair protects nothing: both sides go, and the interface
            // is reported unprotected.
            DetachInterface(index, entry);
            return STATUS_UNSUCCESSFUL;
        }
        entry.Handle[side] = opts.handle;
        entry.Program[side] = static_cast<int>(i);
    }
    return STATUS_SUCCESS;
}

void BpfNetContainMgr::DetachInterface(ULONG index, InterfaceEntry &entry)
{
    for (int side = 0; side < 2; ++side) {
        if (entry.Program[side] < 0) {
            continue;
        }
        LIBBPF_OPTS(bpf_tc_hook, hook, .ifindex = static_cast<int>(index),
                    .attach_point = side == 0 ? BPF_TC_INGRESS : BPF_TC_EGRESS);
        LIBBPF_OPTS(bpf_tc_opts, opts, .handle = entry.Handle[side], .priority = 1);
        const int err = bpf_tc_detach(&hook, &opts);
        if (err != 0) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to detach program %s: %d", m_Objects[entry.Program[side]].Name, err);
        }
        entry.Program[side] = -1;
        entry.Handle[side] = 0;
    }
}

NTSTATUS BpfNetContainMgr::Contain()
{
    NTSTATUS status = Load();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load BPF network containment in Contain(): %!STATUS!", status);
        return status;
    }
    if (m_Contained.load()) {
        return STATUS_SUCCESS;
    }
    Guard lock(m_InterfaceLock);
    status = STATUS_SUCCESS;
    for (auto &[index, entry] : m_Interfaces) {
        const NTSTATUS attached = AttachInterface(index, entry);
        if (!NT_SUCCESS(attached)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to attach program to interface %d. Continuing: %!STATUS!", index,
                     attached);
            status = attached;
        }
    }
    bool attached = false;
    for (auto &[index, entry] : m_Interfaces) {
        attached = attached || entry.Program[0] >= 0 || entry.Program[1] >= 0;
    }
    // Partly attached counts as contained, so that Uncontain detaches what
    // was attached; the unprotected interfaces are the failure.
    m_Contained.store(attached || NT_SUCCESS(status));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to attach BPF programs to interfaces in Contain(): %!STATUS!", status);
    }
    return status;
}

NTSTATUS BpfNetContainMgr::Uncontain()
{
    if (!m_Contained.load() || !m_Loaded) {
        return STATUS_SUCCESS;
    }
    {
        Guard lock(m_InterfaceLock);
        for (auto &[index, entry] : m_Interfaces) {
            DetachInterface(index, entry);
        }
    }
    m_Contained.store(false);
    const NTSTATUS status = Unload();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to fully unload the BPF NC programs and maps: %!STATUS!", status);
    }
    return status;
}

NTSTATUS BpfNetContainMgr::SetInterfaceState(ULONG index, bool up)
{
    Guard lock(m_InterfaceLock);
    m_Interfaces[index].Up = up;
    return STATUS_SUCCESS;
}

NTSTATUS BpfNetContainMgr::InterfaceUp(ULONG index)
{
    (void)SetInterfaceState(index, true);
    if (!m_Contained.load()) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = Load();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error loading network containment BPF programs or maps: %!STATUS!", status);
        return status;
    }
    Guard lock(m_InterfaceLock);
    status = AttachInterface(index, m_Interfaces[index]);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to attach program to interface %d: %!STATUS!", index, status);
    }
    return status;
}

NTSTATUS BpfNetContainMgr::InterfaceDown(ULONG index)
{
    (void)SetInterfaceState(index, false);
    if (!m_Contained.load()) {
        return STATUS_SUCCESS;
    }
    Guard lock(m_InterfaceLock);
    DetachInterface(index, m_Interfaces[index]);
    return STATUS_SUCCESS;
}

bool BpfNetContainMgr::InterfaceHandles(ULONG index, ULONG *ingress, ULONG *egress)
{
    Guard lock(m_InterfaceLock);
    auto found = m_Interfaces.find(index);
    if (found == m_Interfaces.end()) {
        return false;
    }
    *ingress = found->second.Handle[0];
    *egress = found->second.Handle[1];
    return true;
}

NTSTATUS BpfNetContainMgr::FindMap(const char *Name, int *Fd)
{
    *Fd = -1;
    ObjectEntry *entry = FindEntry(Name, NETCONTAIN_OBJECT_MAP);
    if (entry == nullptr) {
        return STATUS_NOT_FOUND;
    }
    *Fd = entry->Valid ? entry->Fd : -1;
    return STATUS_SUCCESS;
}

NTSTATUS BpfNetContainMgr::GetMapFd(const char *name, int *fd)
{
    *fd = -1;
    if (name == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetMapFd called with null map name");
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS status = NetContainGetMapFd(*this, name, fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get fd for %s of type %d, %!STATUS!", name, 2, status);
    }
    return status;
}
