#pragma once
// The firewall manager over the real main object: sarnel_bpf loaded by
// SarnelObject with its ring read into a list of match records, the map
// access over its skeleton, a loader that hands out its programs and
// configuration words, and a work queue that only records what is armed.
// Free of GoogleTest, so the benchmark can use it.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bpf/events/testing/fake_bpf_loader.h"
#include "bpf/gpl/testing/sarnel_object.h"
#include "bpf/maps/bpf_maps.h"
#include "core/work_queue_components.h"
#include "network/firewall/firewall_manager.h"
#include "runtime/base/pool.h"

namespace qv::hbfw_testing {

class ObjectMaps final : public BpfMapAccess {
public:
    explicit ObjectMaps(const bpf_object_skeleton *skeleton) { SetSkeleton(skeleton); }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
};

class ObjectLoader final : public qv::testing::FakeBpfLoader {
public:
    explicit ObjectLoader(qv::bpf_records::SarnelObject &object) : m_Object(object) {}
    NTSTATUS GetProgramFd(const char *name, int *fd) override
    {
        bpf_program *program = m_Object.Program(name);
        *fd = program != nullptr ? bpf_program__fd(program) : -1;
        return *fd >= 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    }
    NTSTATUS SetBpfConfigValue(ULONG index, ULONG64 value) override
    {
        if (index >= SARNEL_BPF_CONFIG_CELLS) {
            return STATUS_INVALID_PARAMETER;
        }
        m_Object.Record().bss->g_config.cells[index] = value;
        return STATUS_SUCCESS;
    }
    // The socket-creation program on the unified hierarchy's root.
    NTSTATUS AttachSockCreateToCgroupRoot(BpfLinkList *links) override
    {
        const int root = open(UnifiedRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root < 0 || links->Capacity < 1) {
            if (root >= 0) {
                close(root);
            }
            return STATUS_UNSUCCESSFUL;
        }
        const int link = bpf_link_create(bpf_program__fd(m_Object.Program("def_sock_create")), root,
                                         BPF_CGROUP_INET_SOCK_CREATE, nullptr);
        close(root);
        if (link < 0) {
            return STATUS_UNSUCCESSFUL;
        }
        links->Fds[0] = link;
        links->Count = 1;
        return STATUS_SUCCESS;
    }

    // Where the unified hierarchy is mounted.
    static std::string UnifiedRoot()
    {
        std::ifstream mounts("/proc/self/mounts");
        std::string device, point, type, rest;
        while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
            if (type == "cgroup2") {
                return point;
            }
        }
        return "/sys/fs/cgroup";
    }

private:
    qv::bpf_records::SarnelObject &m_Object;
};

// Items are created and armed, never run: the test runs the work itself.
class RecordingQueue final : public IWorkQueueObject {
public:
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS CreateWorkItem(WORK_ROUTINE_WITH_HANDLE, WORK_ITEM_DELETE_ROUTINE, void *,
                            WORK_ITEM_HANDLE *handle) override
    {
        *handle = reinterpret_cast<WORK_ITEM_HANDLE>(this);
        return STATUS_SUCCESS;
    }
    NTSTATUS ActivateWorkItem(WORK_ITEM_HANDLE, ULONG delayMs) override
    {
        Armed = true;
        LastDelay = delayMs;
        return STATUS_SUCCESS;
    }
    NTSTATUS CancelWorkItem(WORK_ITEM_HANDLE) override
    {
        Armed = false;
        return STATUS_SUCCESS;
    }
    void DeleteWorkItem(WORK_ITEM_HANDLE) override { Armed = false; }
    NTSTATUS CreateAndActivateWorkItem(WORK_ROUTINE, WORK_ITEM_CLEANUP_ROUTINE, void *, void *, ULONG) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    void ReleaseWorkItem(void *) override {}
    void GetStatistics(ULONG *, ULONG *, ULONG *, ULONG *, ULONG *) override {}
    NTSTATUS SetWorkerLimits(ULONG, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS NotImplemented() override { return STATUS_NOT_IMPLEMENTED; }
    LONG64 GetCurrentTime() override { return 0; }
    ULONG GetLength() override { return 0; }

    bool Armed = false;
    ULONG LastDelay = 0;
};

// The object, its match records and a manager over it.
class FirewallObject {
public:
    bool Load(std::string &error, const NetSysfs *sysfs = nullptr)
    {
        qv::bpf_records::SarnelObjectOptions options;
        options.handler = OnRecord;
        options.context = this;
        if (!m_Object.Load(options, error)) {
            return false;
        }
        m_Maps = std::make_unique<ObjectMaps>(m_Object.Record().skeleton);
        m_Loader = std::make_unique<ObjectLoader>(m_Object);
        m_Manager = new (QvNonPaged, QV_TAG_OBJECT) FirewallManager(nullptr);
        FirewallServices services;
        services.Loader = m_Loader.get();
        services.Maps = m_Maps.get();
        services.Queue = &m_Queue;
        services.WriteState = WriteState;
        services.Supported = [] { return true; };
        services.Sysfs = sysfs;
        const NTSTATUS status = m_Manager->Initialize(services);
        if (!NT_SUCCESS(status)) {
            error = "the manager did not initialise: " + std::to_string(status);
            return false;
        }
        return true;
    }

    ~FirewallObject()
    {
        m_Object.StopPolling();
        if (m_Manager != nullptr) {
            m_Manager->Release();
        }
    }

    FirewallManager &Manager() { return *m_Manager; }
    qv::bpf_records::SarnelObject &Object() { return m_Object; }
    RecordingQueue &Queue() { return m_Queue; }
    int MapFd(const char *name) { return bpf_object__find_map_fd_by_name(m_Object.Record().obj, name); }
    int ProgramFd(const char *name) { return bpf_program__fd(m_Object.Program(name)); }
    ULONG64 Stat(ULONG counter) { return m_Object.Record().bss->g_telemetry.stats[counter]; }

    std::vector<sarnel_msg_hbfw_match_t> Matches()
    {
        std::lock_guard lock(m_Lock);
        return m_Matches;
    }
    void ClearMatches()
    {
        std::lock_guard lock(m_Lock);
        m_Matches.clear();
    }
    // Waits for the count of match records, at most timeoutMs.
    bool WaitMatches(size_t count, int timeoutMs)
    {
        std::unique_lock lock(m_Lock);
        return m_Arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_Matches.size() >= count; });
    }

    static ULONG LastState;

private:
    static NTSTATUS WriteState(ULONG value)
    {
        LastState = value;
        return STATUS_SUCCESS;
    }
    static int OnRecord(ULONG, void *context, const void *record, ULONG64 size)
    {
        auto *self = static_cast<FirewallObject *>(context);
        sarnel_msg_header_t header;
        if (size < sizeof header) {
            return 0;
        }
        std::memcpy(&header, record, sizeof header);
        if (header.kind == SARNEL_MSG_HBFW_MATCH && size >= sizeof(sarnel_msg_hbfw_match_t)) {
            sarnel_msg_hbfw_match_t match;
            std::memcpy(&match, record, sizeof match);
            std::lock_guard lock(self->m_Lock);
            self->m_Matches.push_back(match);
            self->m_Arrived.notify_all();
        }
        return 0;
    }

    qv::bpf_records::SarnelObject m_Object;
    std::unique_ptr<ObjectMaps> m_Maps;
    std::unique_ptr<ObjectLoader> m_Loader;
    RecordingQueue m_Queue;
    FirewallManager *m_Manager = nullptr;
    std::mutex m_Lock;
    std::condition_variable m_Arrived;
    std::vector<sarnel_msg_hbfw_match_t> m_Matches;
};

inline ULONG FirewallObject::LastState = HBFW_STATE_UNSET;

} // namespace qv::hbfw_testing
