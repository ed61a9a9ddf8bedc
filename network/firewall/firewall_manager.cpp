#include "network/firewall/firewall_manager.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/component_manager.h"
#include "core/throw_event.h"
#include "core/work_queue_components.h"
#include "network/containment/tc_filters.h"
#include "network/firewall/hbfw_policy.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/host/btf_probe.h"
#include "sensor/stores/settings_store.h"

namespace {

class MutexGuard {
public:
    explicit MutexGuard(Mutex &mutex) : m_Mutex(mutex) { m_Mutex.Acquire(); }
    ~MutexGuard() { m_Mutex.Release(); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

private:
    Mutex &m_Mutex;
};

// One instance per process; the pointer holds no reference and the
// destructor clears it.
FirewallManager *g_FirewallManager = nullptr;

struct ProgramRow {
    const char *Name;
    ULONG AttachPoint;
};
constexpr ProgramRow kPrograms[] = {{"hbfw_ingress", TC_ATTACH_INGRESS}, {"hbfw_egress", TC_ATTACH_EGRESS}};

NTSTATUS WriteSettingsState(ULONG value)
{
    return SimpleStoreWrite(&SettingsKey::HostFirewallState, &value, sizeof value);
}

const char *AttachPointName(ULONG attachPoint) { return attachPoint == TC_ATTACH_INGRESS ? "ingress" : "egress"; }

bpf_tc_attach_point TcPoint(ULONG attachPoint)
{
    return attachPoint == TC_ATTACH_INGRESS ? BPF_TC_INGRESS : BPF_TC_EGRESS;
}

// The inner array of one tuple-merge bucket, filled with its rules.
NTSTATUS CreateBucketMap(void *, const char *name, const CompiledFirewallRule *rules, ULONG count, int *fd)
{
    *fd = -1;
    const int created =
        bpf_map_create(BPF_MAP_TYPE_ARRAY, name, sizeof(ULONG), sizeof(hbfw_rule_t), HBFW_TM_BUCKET_RULES, nullptr);
    if (created < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create bucket map %s: %!ERRNO!", name, errno);
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG i = 0; i < count && i < HBFW_TM_BUCKET_RULES; ++i) {
        if (bpf_map_update_elem(created, &i, &rules[i].Rule, BPF_ANY) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to fill bucket map %s: %!ERRNO!", name, errno);
            close(created);
            return STATUS_UNSUCCESSFUL;
        }
    }
    *fd = created;
    return STATUS_SUCCESS;
}

void CloseBucketMap(void *, int fd) { close(fd); }

void SetConfigWord(void *context, ULONG index, ULONG64 value)
{
    (void)static_cast<IBpfLoader *>(context)->SetBpfConfigValue(index, value);
}

void ReportRule(void *context, NTSTATUS status, ULONG64 ruleId, const UCHAR policyId[16])
{
    ThrowRuleApplicationFailed(static_cast<IThrowEvent *>(context), status, ruleId, policyId);
}

// Connection time-outs in seconds: established, otherwise.
constexpr ULONG64 kSecond = 1000000000ull;

ULONG64 ConnectionTimeout(const net_tuple_t &tuple, const ct_entry_t &entry)
{
    const bool established = entry.state == CT_ST_ESTABLISHED;
    if (tuple.protocol == 6) {
        if (entry.tcp_bits & (CT_ENTRY_TCP_FIN_MASK | CT_ENTRY_TCP_RST)) {
            return 60 * kSecond;
        }
        return (established ? 7200 : 60) * kSecond;
    }
    if (tuple.protocol == 1 || tuple.protocol == 58) {
        return (established ? 30 : 20) * kSecond;
    }
    return (established ? 120 : 30) * kSecond;
}

bool ConnectionExpired(const net_tuple_t &tuple, const ct_entry_t &entry, ULONG64 now)
{
    const ULONG64 last = std::max(entry.last_seen[0], entry.last_seen[1]);
    return now > last && now - last > ConnectionTimeout(tuple, entry);
}

// A datagram is judged by its first fragment for a bounded time only.
bool FragmentExpired(const frag_key_t &, const frag_value_t &entry, ULONG64 now)
{
    return now > entry.first_seen + HBFW_FRAG_TIMEOUT_NS;
}

ULONG64 MonotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ULONG64>(now.tv_sec) * kSecond + static_cast<ULONG64>(now.tv_nsec);
}

template <typename Key, typename Value>
struct SweepContext {
    IBpfMaps *Maps;
    ULONG64 Now;
    bool (*IsExpired)(const Key &, const Value &, ULONG64 now);
    std::vector<Key> Expired;
};

template <typename Key, typename Value>
NTSTATUS CollectExpired(void *context, ULONG64 mapId, const void *key)
{
    auto *c = static_cast<SweepContext<Key, Value> *>(context);
    Key copy;
    std::memcpy(&copy, key, sizeof copy);
    Value entry{};
    const NTSTATUS status = c->Maps->LookupElement(mapId, key, sizeof copy, &entry, sizeof entry);
    if (!NT_SUCCESS(status)) {
        return status == STATUS_NOT_FOUND ? STATUS_SUCCESS : status;
    }
    if (c->IsExpired(copy, entry, c->Now)) {
        c->Expired.push_back(copy);
    }
    return STATUS_SUCCESS;
}

// Collects first and deletes after, with one timestamp for the whole run.
template <typename Key, typename Value>
NTSTATUS SweepMap(IBpfMaps *maps, ULONG64 mapId, bool (*isExpired)(const Key &, const Value &, ULONG64))
{
    SweepContext<Key, Value> context{maps, MonotonicNow(), isExpired, {}};
    NTSTATUS status = maps->ForEachKey(mapId, sizeof(Key), &context, CollectExpired<Key, Value>);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (const Key &key : context.Expired) {
        const NTSTATUS deleted = maps->DeleteElement(mapId, &key, sizeof key);
        if (!NT_SUCCESS(deleted) && deleted != STATUS_NOT_FOUND) {
            status = deleted;
        }
    }
    return status;
}

} // namespace

FirewallManager::FirewallManager(ComponentContext *context) : ObjectBase(context) {}

FirewallManager::~FirewallManager()
{
    if (g_FirewallManager == this) {
        g_FirewallManager = nullptr;
    }
    if (m_Supported && m_TcLockReady) {
        if (m_NetworkInterfaceOpen) {
            m_NetworkInterface.Close();
            m_NetworkInterfaceOpen = false;
        }
        const NTSTATUS status = Disable();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to disable Firewall Manager: %!STATUS!", status);
        }
    }
    if (m_WorkItem != nullptr && m_Services.Queue != nullptr) {
        m_Services.Queue->DeleteWorkItem(m_WorkItem);
        m_WorkItem = nullptr;
        m_WorkActive.store(false);
    }
    CloseCgroupLinks();
    delete m_RuleSets;
    if (m_Services.Queue != nullptr) {
        m_Services.Queue->Release();
    }
    ReleaseInterface(m_Services.Thrower);
    ReleaseInterface(m_Services.Maps);
    ReleaseInterface(m_Services.Loader);
}

NTSTATUS FirewallManager::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
    case IID_IFirewallManager:
        return GiveInterface(static_cast<IFirewallManager *>(this), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_ISingletonComponent:
        return GiveInterface(static_cast<ISingletonComponent *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS FirewallManager::Initialize()
{
    FirewallServices services;
    void *view = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_BpfLoader, IID_IBpfLoader, &view);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create a IBpfLoader instance: %!STATUS!", status);
        return status;
    }
    services.Loader = static_cast<IBpfLoader *>(view);
    const bool supported = IsForEachMapElemSupported();
    if (supported) {
        status = ComponentContextOps.CreateInstance(GetContext(), CLID_BpfLoader, IID_IBpfMaps, &view);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create a IBpfMaps instance: %!STATUS!", status);
            services.Loader->Release();
            return status;
        }
        services.Maps = static_cast<IBpfMaps *>(view);
        status = ComponentContextOps.CreateInstance(GetContext(), CLID_WorkQueuePassive, IID_IWorkQueue, &view);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create work queue: %!STATUS!", status);
            services.Maps->Release();
            services.Loader->Release();
            return status;
        }
        services.Queue = static_cast<IWorkQueueObject *>(view);
        status = ComponentContextOps.CreateInstance(GetContext(), CLID_ThrowEvent, IID_IThrowEvent, &view);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create IThrowEvent instance: %!STATUS!", status);
            services.Queue->Release();
            services.Maps->Release();
            services.Loader->Release();
            return status;
        }
        services.Thrower = static_cast<IThrowEvent *>(view);
    }
    status = Initialize(services);
    // Initialize took its own references.
    ReleaseInterface(services.Thrower);
    if (services.Queue != nullptr) {
        services.Queue->Release();
    }
    ReleaseInterface(services.Maps);
    ReleaseInterface(services.Loader);
    return status;
}

NTSTATUS FirewallManager::Initialize(const FirewallServices &services)
{
    m_Services = services;
    if (m_Services.WriteState == nullptr) {
        m_Services.WriteState = WriteSettingsState;
    }
    m_Sysfs = services.Sysfs != nullptr ? services.Sysfs : &HostNetSysfs();
    for (IObject *held : {static_cast<IObject *>(m_Services.Loader), static_cast<IObject *>(m_Services.Maps),
                          static_cast<IObject *>(m_Services.Thrower), static_cast<IObject *>(m_Services.Queue)}) {
        if (held != nullptr) {
            held->AddRef();
        }
    }
    if (m_Services.Loader == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create a IBpfLoader instance: %!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    m_Supported = services.Supported != nullptr ? services.Supported() : IsForEachMapElemSupported();
    if (!m_Supported) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Kernel doesn't provide the required helper functions to run firewall");
        if (!NT_SUCCESS(SetHbfwState(HBFW_STATE_UNAVAILABLE))) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to update simple store");
        }
        return STATUS_SUCCESS;
    }
    if (m_Services.Maps == nullptr || m_Services.Queue == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create a IBpfMaps instance: %!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = m_NetworkInterface.Open();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize BPF network interfaces %!STATUS!", status);
        return status;
    }
    m_NetworkInterfaceOpen = true;
    status = m_TcLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize TC qdisc lock %!STATUS!", status);
        return status;
    }
    m_TcLockReady = true;
    // The transaction and bounding locks live with the rule sets.
    const HbfwRuleSetHooks hooks{CreateBucketMap, CloseBucketMap, SetConfigWord, m_Services.Loader, true};
    m_RuleSets = new (std::nothrow) HbfwRuleSets(m_Services.Maps, hooks, services.Clock);
    if (m_RuleSets == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = m_RuleSets->Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize transaction lock %!STATUS!", status);
        return status;
    }
    for (auto [name, id] : {std::pair{"conntracks", &m_ConntrackMap}, std::pair{"hbfw_frag", &m_FragMap}}) {
        status = m_Services.Maps->GetMapIdByName(name, id);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot find map %s: %!STATUS!", name, status);
            return status;
        }
    }
    status = m_Services.Queue->CreateWorkItem(ConntrackRundownWork, nullptr, this, &m_WorkItem);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create work item for BPF periodic work: %!STATUS!", status);
        return status;
    }
    status = CleanUpStaleFirewallPrograms();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clean up stale FW programs: %!STATUS!", status);
        return status;
    }
    if (!NT_SUCCESS(SetHbfwState(HBFW_STATE_DISABLED))) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to update simple store");
    }
    return STATUS_SUCCESS;
}

NTSTATUS FirewallManager::SetHbfwState(ULONG value)
{
    const NTSTATUS status = m_Services.WriteState(value);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update HBFW simple store to %u: %!STATUS!", value, status);
        return status;
    }
    m_HbfwState = value;
    return STATUS_SUCCESS;
}

const UCHAR *FirewallManager::PolicyId() const
{
    static const UCHAR kNone[16] = {};
    return m_RuleSets != nullptr ? m_RuleSets->PolicyId() : kNone;
}

std::vector<ULONG> FirewallManager::CreatedQdiscs()
{
    MutexGuard guard(m_TcLock);
    return m_CreatedQdiscs;
}

size_t FirewallManager::AttachmentCount()
{
    MutexGuard guard(m_TcLock);
    return m_Attachments.size();
}

// ---- Traffic-control primitives --------------------------------------------

NTSTATUS FirewallManager::CreateClsactIfNeeded(ULONG interfaceIndex)
{
    auto at = std::lower_bound(m_CreatedQdiscs.begin(), m_CreatedQdiscs.end(), interfaceIndex);
    if (at != m_CreatedQdiscs.end() && *at == interfaceIndex) {
        return HBFW_STATUS_ALREADY_DONE;
    }
    LIBBPF_OPTS(bpf_tc_hook, hook, .ifindex = static_cast<int>(interfaceIndex),
                .attach_point = static_cast<bpf_tc_attach_point>(BPF_TC_INGRESS | BPF_TC_EGRESS));
    const int err = bpf_tc_hook_create(&hook);
    if (err == -EEXIST) {
        // Another component's qdisc: never this manager's to remove.
        return STATUS_OBJECT_NAME_EXISTS;
    }
    if (err != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create clsact qdisc %d %!ERRNO!", static_cast<int>(interfaceIndex),
                 -err);
        return STATUS_UNSUCCESSFUL;
    }
    m_CreatedQdiscs.insert(at, interfaceIndex);
    return STATUS_SUCCESS;
}

NTSTATUS FirewallManager::AttachTcProgram(ULONG interfaceIndex, int programFd, ULONG attachPoint)
{
    auto order = [](const Attachment &a, std::pair<ULONG, ULONG> key) {
        return std::pair{a.InterfaceIndex, a.AttachPoint} < key;
    };
    auto at =
        std::lower_bound(m_Attachments.begin(), m_Attachments.end(), std::pair{interfaceIndex, attachPoint}, order);
    if (at != m_Attachments.end() && at->InterfaceIndex == interfaceIndex && at->AttachPoint == attachPoint) {
        return HBFW_STATUS_ALREADY_DONE;
    }
    LIBBPF_OPTS(bpf_tc_hook, hook, .ifindex = static_cast<int>(interfaceIndex), .attach_point = TcPoint(attachPoint));
    LIBBPF_OPTS(bpf_tc_opts, options, .prog_fd = programFd, .flags = 0, .handle = 0, .priority = 1);
    const int err = bpf_tc_attach(&hook, &options);
    if (err != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to attach BPF program on interface %d %!ERRNO!",
                 static_cast<int>(interfaceIndex), -err);
        return STATUS_UNSUCCESSFUL;
    }
    m_Attachments.insert(at, Attachment{interfaceIndex, attachPoint, options.handle});
    return STATUS_SUCCESS;
}

NTSTATUS FirewallManager::DetachTcProgram(ULONG interfaceIndex, ULONG attachPoint, ULONG handle)
{
    LIBBPF_OPTS(bpf_tc_hook, hook, .ifindex = static_cast<int>(interfaceIndex), .attach_point = TcPoint(attachPoint));
    LIBBPF_OPTS(bpf_tc_opts, options, .handle = handle, .priority = 1);
    const int err = bpf_tc_detach(&hook, &options);
    if (err != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to detach BPF program from interface %d %d %!ERRNO!",
                 static_cast<int>(interfaceIndex), static_cast<int>(attachPoint), -err);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS FirewallManager::DetachTcProgramById(ULONG interfaceIndex, ULONG attachPoint, ULONG programId)
{
    ULONG handle = 0;
    NTSTATUS status = QueryTcFilterHandle(interfaceIndex, attachPoint, programId, &handle);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get tc handle for program on interface %u: %!STATUS!", interfaceIndex,
                 status);
        return status;
    }
    status = DetachTcProgram(interfaceIndex, attachPoint, handle);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to detach program ID on interface: %u: %!STATUS!", interfaceIndex, status);
    }
    return status;
}

NTSTATUS FirewallManager::DestroyClsactQdisc(ULONG interfaceIndex)
{
    LIBBPF_OPTS(bpf_tc_hook, hook, .ifindex = static_cast<int>(interfaceIndex),
                .attach_point = static_cast<bpf_tc_attach_point>(BPF_TC_INGRESS | BPF_TC_EGRESS));
    const int err = bpf_tc_hook_destroy(&hook);
    if (err != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot destroy clsact qdisc %!ERRNO!", -err);
        return err == -EINVAL ? HBFW_STATUS_QDISC_GONE : STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

bool FirewallManager::HasAnyTcBpfFilter(ULONG interfaceIndex)
{
    for (ULONG attachPoint : {ULONG{TC_ATTACH_INGRESS}, ULONG{TC_ATTACH_EGRESS}}) {
        BOOLEAN found = FALSE;
        const NTSTATUS status = HasTcFilter(interfaceIndex, attachPoint, nullptr, &found);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot query TC filter %!STATUS!", status);
            continue;
        }
        if (found) {
            return true;
        }
    }
    return false;
}

// ---- Stale copies ------------------------------------------------------------

NTSTATUS FirewallManager::RemoveStaleProgram(const InterfaceIndexList &interfaces, ULONG programId, ULONG attachPoint)
{
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG i = 0; i < interfaces.Count(); ++i) {
        const ULONG index = interfaces[i];
        BOOLEAN found = FALSE;
        NTSTATUS status = HasTcFilter(index, attachPoint, &programId, &found);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot query BPF filters on interface %u %!STATUS!", index, status);
            continue;
        }
        if (!found) {
            continue;
        }
        status = DetachTcProgramById(index, attachPoint, programId);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to remove program %u (%s) on interface %d: %!STATUS!", programId,
                     AttachPointName(attachPoint), static_cast<int>(index), status);
            result = status;
        }
        if (!HasAnyTcBpfFilter(index)) {
            status = DestroyClsactQdisc(index);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Failed to remove qdisc on %d: %!STATUS!", static_cast<int>(index),
                         status);
                result = status;
            }
        }
    }
    return result;
}

NTSTATUS FirewallManager::CleanUpStaleFirewallPrograms()
{
    InterfaceIndexList interfaces;
    NTSTATUS status = ListPhysicalInterfaces(&interfaces, *m_Sysfs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get interface rundown: %!STATUS!", status);
        return status;
    }
    // The tags of this object's classifiers: a same-named program of another
    // product is not this manager's to remove.
    UCHAR tags[2][BPF_TAG_SIZE] = {};
    bool known[2] = {};
    for (int row = 0; row < 2; ++row) {
        int fd = -1;
        if (!NT_SUCCESS(m_Services.Loader->GetProgramFd(kPrograms[row].Name, &fd)) || fd < 0) {
            continue;
        }
        bpf_prog_info info{};
        __u32 length = sizeof info;
        if (bpf_obj_get_info_by_fd(fd, &info, &length) == 0) {
            std::memcpy(tags[row], info.tag, BPF_TAG_SIZE);
            known[row] = true;
        }
    }
    NTSTATUS result = STATUS_SUCCESS;
    __u32 id = 0;
    while (bpf_prog_get_next_id(id, &id) == 0) {
        const int fd = bpf_prog_get_fd_by_id(id);
        if (fd < 0) {
            if (errno != ENOENT) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Failed to get program fd for id %d: %!ERRNO!", static_cast<int>(id),
                         errno);
            }
            continue;
        }
        bpf_prog_info info{};
        __u32 length = sizeof info;
        if (bpf_obj_get_info_by_fd(fd, &info, &length) != 0) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to get program info for fd %d: %!ERRNO!", fd, errno);
            close(fd);
            continue;
        }
        for (int row = 0; row < 2; ++row) {
            if (std::strncmp(info.name, kPrograms[row].Name, sizeof info.name) != 0) {
                continue;
            }
            if (!known[row] || std::memcmp(info.tag, tags[row], BPF_TAG_SIZE) != 0) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Program %s (%u) is not this sensor's: left in place",
                         kPrograms[row].Name, info.id);
                break;
            }
            status = RemoveStaleProgram(interfaces, info.id, kPrograms[row].AttachPoint);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove %s program (%u) from all interfaces: %!STATUS!",
                         kPrograms[row].Name, info.id, status);
                result = status;
            }
            break;
        }
        close(fd);
    }
    return result;
}

// ---- Interfaces --------------------------------------------------------------

NTSTATUS FirewallManager::AttachInterface(ULONG interfaceIndex, ULONG)
{
    if (!m_Supported || !m_TcLockReady) {
        return STATUS_NOT_SUPPORTED;
    }
    MutexGuard guard(m_TcLock);
    const NTSTATUS created = CreateClsactIfNeeded(interfaceIndex);
    if (!NT_SUCCESS(created)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create clsact qdisc on interface %d %!STATUS!",
                 static_cast<int>(interfaceIndex), created);
        return created;
    }
    for (const ProgramRow &row : kPrograms) {
        int fd = -1;
        NTSTATUS status = m_Services.Loader->GetProgramFd(row.Name, &fd);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot find the program %s's FD", row.Name);
            return status;
        }
        status = AttachTcProgram(interfaceIndex, fd, row.AttachPoint);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to attach BPF program %s to interface %d %!STATUS!", row.Name,
                     static_cast<int>(interfaceIndex), status);
            return status;
        }
    }
    return created;
}

NTSTATUS FirewallManager::DetachInterface(ULONG interfaceIndex)
{
    if (!m_Supported || !m_TcLockReady) {
        return STATUS_NOT_SUPPORTED;
    }
    MutexGuard guard(m_TcLock);
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG attachPoint : {ULONG{TC_ATTACH_INGRESS}, ULONG{TC_ATTACH_EGRESS}}) {
        auto at = std::find_if(m_Attachments.begin(), m_Attachments.end(), [&](const Attachment &a) {
            return a.InterfaceIndex == interfaceIndex && a.AttachPoint == attachPoint;
        });
        if (at == m_Attachments.end()) {
            continue;
        }
        const NTSTATUS status = DetachTcProgram(interfaceIndex, attachPoint, at->Handle);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to detach BPF program from %u (attachpoint=%u) %!STATUS!",
                     interfaceIndex, attachPoint, status);
            result = status;
            continue;
        }
        m_Attachments.erase(at);
    }
    auto own = std::lower_bound(m_CreatedQdiscs.begin(), m_CreatedQdiscs.end(), interfaceIndex);
    if (own != m_CreatedQdiscs.end() && *own == interfaceIndex) {
        if (!HasAnyTcBpfFilter(interfaceIndex)) {
            const NTSTATUS status = DestroyClsactQdisc(interfaceIndex);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete qdisc from %d %!STATUS!",
                         static_cast<int>(interfaceIndex), status);
                return status;
            }
        }
        m_CreatedQdiscs.erase(own);
    }
    return result;
}

bool FirewallManager::IsInterfaceEligible(ULONG interfaceIndex)
{
    BOOLEAN isVirtual = FALSE;
    NTSTATUS status = IsVirtInterface(interfaceIndex, &isVirtual, *m_Sysfs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to query if interface %d is virtual: %!STATUS!",
                 static_cast<int>(interfaceIndex), status);
        return false;
    }
    if (isVirtual) {
        return false;
    }
    BOOLEAN slave = FALSE;
    status = IsSlaveInterface(interfaceIndex, &slave, *m_Sysfs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to query if interface %d is a slave: %!STATUS!",
                 static_cast<int>(interfaceIndex), status);
        return false;
    }
    if (!slave) {
        return true;
    }
    BOOLEAN masterVirtual = FALSE;
    status = IsMasterVirtual(interfaceIndex, &masterVirtual, *m_Sysfs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to query if interface %d's master is virtual: %!STATUS!",
                 static_cast<int>(interfaceIndex), status);
        return false;
    }
    return masterVirtual;
}

// ---- Enable and disable ------------------------------------------------------

NTSTATUS FirewallManager::Enable()
{
    if (!m_Supported || !m_TcLockReady) {
        return STATUS_NOT_SUPPORTED;
    }
    InterfaceIndexList interfaces;
    NTSTATUS status = ListPhysicalInterfaces(&interfaces, *m_Sysfs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get physical interface rundown %!STATUS!", status);
        return status;
    }
    if (m_CgroupLinks.Count == 0) {
        status = m_Services.Loader->AttachSockCreateToCgroupRoot(&m_CgroupLinks);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to attach cgroup programs: %!STATUS!", status);
            return status;
        }
        (void)m_Services.Loader->RunSocketRundown();
    }
    for (ULONG i = 0; i < interfaces.Count(); ++i) {
        status = AttachInterface(interfaces[i], 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed enable interface %d %!STATUS!", static_cast<int>(interfaces[i]),
                     status);
            const NTSTATUS undone = Disable();
            if (!NT_SUCCESS(undone)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to disable %d when Enable failed %!STATUS!",
                         static_cast<int>(interfaces[i]), undone);
            }
            return status;
        }
    }
    if (!m_WorkActive.load()) {
        status = m_Services.Queue->ActivateWorkItem(m_WorkItem, HBFW_RUNDOWN_PERIOD_MS);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to activate work item: %!STATUS!", status);
            return status;
        }
        m_WorkActive.exchange(true);
    }
    status = SetHbfwState(HBFW_STATE_ENABLED);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enable HBFW state in simple store: %!STATUS!", status);
    }
    return status;
}

NTSTATUS FirewallManager::Disable()
{
    if (!m_TcLockReady) {
        return STATUS_SUCCESS;
    }
    MutexGuard guard(m_TcLock);
    return DisableLocked();
}

NTSTATUS FirewallManager::DisableLocked()
{
    NTSTATUS result = STATUS_SUCCESS;
    for (auto at = m_Attachments.begin(); at != m_Attachments.end();) {
        const NTSTATUS status = DetachTcProgram(at->InterfaceIndex, at->AttachPoint, at->Handle);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to detach BPF program from %d %!STATUS!",
                     static_cast<int>(at->InterfaceIndex), status);
            result = status;
            ++at;
            continue;
        }
        at = m_Attachments.erase(at);
    }
    for (auto at = m_CreatedQdiscs.begin(); at != m_CreatedQdiscs.end();) {
        if (!HasAnyTcBpfFilter(*at)) {
            const NTSTATUS status = DestroyClsactQdisc(*at);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete qdisc from %d %!STATUS!", static_cast<int>(*at), status);
                result = status;
                ++at;
                continue;
            }
        }
        at = m_CreatedQdiscs.erase(at);
    }
    if (m_RuleSets != nullptr) {
        m_RuleSets->ForgetPolicyId();
    }
    if (m_WorkItem != nullptr) {
        const NTSTATUS status = m_Services.Queue->CancelWorkItem(m_WorkItem);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to cancel work item: %!STATUS!", status);
            return status;
        }
        m_WorkActive.exchange(false);
    }
    if (m_Services.Maps != nullptr) {
        NTSTATUS status = m_Services.Maps->ClearMap(m_ConntrackMap);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clear conntrack map %!STATUS!", status);
            result = status;
        }
        status = m_Services.Maps->ClearMap(m_FragMap);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clear hbfw_frag map %!STATUS!", status);
            result = status;
        }
    }
    if (m_RuleSets != nullptr) {
        const NTSTATUS status = m_RuleSets->ClearDynamicMaps();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clear dynamic maps: %!STATUS!", status);
            result = status;
        }
    }
    CloseCgroupLinks();
    const NTSTATUS status = SetHbfwState(HBFW_STATE_DISABLED);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to disable HBFW state in simple store: %!STATUS!", status);
    }
    return result;
}

void FirewallManager::CloseCgroupLinks()
{
    for (ULONG i = 0; i < m_CgroupLinks.Count; ++i) {
        if (m_CgroupLinks.Fds[i] >= 0) {
            close(m_CgroupLinks.Fds[i]);
        }
    }
    m_CgroupLinks.Count = 0;
}

// ---- Rules -------------------------------------------------------------------

NTSTATUS FirewallManager::SetRules(const UCHAR policyId[16], const NetworkRuleList *rules)
{
    if (m_RuleSets == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    return m_RuleSets->SetRules(policyId, rules, ReportRule, m_Services.Thrower);
}

NTSTATUS FirewallManager::WriteLocalRule(const NetworkRule *rule)
{
    return m_RuleSets != nullptr ? m_RuleSets->WriteLocalRule(rule) : STATUS_NOT_SUPPORTED;
}

NTSTATUS FirewallManager::RemoveLocalRule(const NetworkRule *rule)
{
    return m_RuleSets != nullptr ? m_RuleSets->RemoveLocalRule(rule) : STATUS_NOT_SUPPORTED;
}

NTSTATUS FirewallManager::CheckRuleBounding(ULONG64 ruleId, ULONG ruleSet, bool *report, ULONG *windowCount,
                                            ULONG *sinceLastReport)
{
    if (m_RuleSets == nullptr) {
        *report = false;
        return STATUS_NOT_SUPPORTED;
    }
    return m_RuleSets->CheckRuleBounding(ruleId, ruleSet, report, windowCount, sinceLastReport);
}

// ---- Periodic work -----------------------------------------------------------

// The iterator's sweep done from here, for an object whose map-element
// iterator is not loaded: the same time-outs, one timestamp per run.
NTSTATUS FirewallManager::SweepExpiredConnections()
{
    return SweepMap<net_tuple_t, ct_entry_t>(m_Services.Maps, m_ConntrackMap, ConnectionExpired);
}

// Datagrams whose last fragment never came leave their entries behind; the
// table refuses new datagrams once full, so those past their time go here.
NTSTATUS FirewallManager::SweepExpiredFragments()
{
    return SweepMap<frag_key_t, frag_value_t>(m_Services.Maps, m_FragMap, FragmentExpired);
}

NTSTATUS FirewallManager::RunConntrackRundown()
{
    NTSTATUS status = m_Services.Loader->RunConntrackRundown();
    if (status == STATUS_INVALID_HANDLE) {
        status = SweepExpiredConnections();
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to trigger conntrack rundown: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove stale conntracks: %!STATUS!", status);
    }
    const NTSTATUS fragments = SweepExpiredFragments();
    if (!NT_SUCCESS(fragments)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove stale fragment entries: %!STATUS!", fragments);
        if (NT_SUCCESS(status)) {
            status = fragments;
        }
    }
    return status;
}

void FirewallManager::ConntrackRundownWork(WORK_ITEM_HANDLE handle, void *context)
{
    auto *manager = static_cast<FirewallManager *>(context);
    (void)manager->RunConntrackRundown();
    const NTSTATUS status = manager->m_Services.Queue->ActivateWorkItem(handle, HBFW_RUNDOWN_PERIOD_MS);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to restart worker thread: %!STATUS!", status);
    }
}

// ---- Class factory -----------------------------------------------------------

NTSTATUS CreateFirewallManagerInstance(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    if (g_FirewallManager != nullptr && g_FirewallManager->TryAddRef()) {
        *object = static_cast<IFirewallManager *>(g_FirewallManager);
        return STATUS_SUCCESS;
    }
    auto *manager = new (QvNonPaged, QV_TAG_OBJECT) FirewallManager(context);
    if (manager == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    g_FirewallManager = manager;
    const NTSTATUS status = manager->Initialize();
    if (!NT_SUCCESS(status)) {
        manager->Release();
        return status;
    }
    *object = static_cast<IFirewallManager *>(manager);
    return STATUS_SUCCESS;
}
