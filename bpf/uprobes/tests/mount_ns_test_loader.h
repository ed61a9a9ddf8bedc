#pragma once
// A loader and map-access object for the mount-namespace handler's kernel
// tests. The two maps user space may not write (mnt_ns_info,
// dev_to_mnt_ctr) are created read-only for user space, as the main object
// has them, and filled by the fixture's programs, which reuse their
// descriptors. Uprobes are attached with the fixture's counting program;
// the file identity comes from fstat, in the device encoding of the kernel.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>

#include "bpf/maps/bpf_maps.h"
#include "bpf/uprobes/mount_ns_file_handler.h"
#include "core/ibpf_loader.h"

namespace qv::testing {

class MountNsTestLoader final : public IBpfLoader, public IBpfMaps {
public:
    MountNsTestLoader() = default;
    ~MountNsTestLoader()
    {
        if (m_Object != nullptr) {
            bpf_object__close(m_Object);
        }
        for (int fd : {m_MountNamespaces, m_DeviceCounters}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    // 0 or minus an error number.
    int Setup(const char *objectPath)
    {
        LIBBPF_OPTS(bpf_map_create_opts, readOnly, .map_flags = BPF_F_RDONLY);
        m_MountNamespaces = bpf_map_create(BPF_MAP_TYPE_HASH, "mnt_ns_info", 8, 24, 64, &readOnly);
        m_DeviceCounters = bpf_map_create(BPF_MAP_TYPE_HASH, "dev_to_mnt_ctr", 4, 4, 64, &readOnly);
        if (m_MountNamespaces < 0 || m_DeviceCounters < 0) {
            return -errno;
        }
        m_Object = bpf_object__open_file(objectPath, nullptr);
        if (m_Object == nullptr) {
            return -errno;
        }
        int err = bpf_map__reuse_fd(bpf_object__find_map_by_name(m_Object, "mnt_ns_info"), m_MountNamespaces);
        if (err == 0) {
            err = bpf_map__reuse_fd(bpf_object__find_map_by_name(m_Object, "dev_to_mnt_ctr"), m_DeviceCounters);
        }
        return err != 0 ? err : bpf_object__load(m_Object);
    }

    int MountNamespaceMapFd() const { return m_MountNamespaces; }

    int FillMountNamespace(ULONG64 ns, std::initializer_list<int> tgids)
    {
        struct {
            ULONG64 Ns;
            int Tgids[4];
            ULONG64 Inum;
        } args{ns, {0, 0, 0, 0}, ns};
        int slot = 0;
        for (int tgid : tgids) {
            args.Tgids[slot++] = tgid;
        }
        return Run("fill_mnt_ns_info", &args, sizeof(args));
    }

    int FillDeviceCounter(ULONG device, ULONG counter)
    {
        struct {
            ULONG Device;
            ULONG Counter;
        } args{device, counter};
        return Run("fill_dev_to_mnt_ctr", &args, sizeof(args));
    }

    ULONG64 Hits()
    {
        ULONG key = 0;
        ULONG64 hits = 0;
        bpf_map_lookup_elem(bpf_map__fd(bpf_object__find_map_by_name(m_Object, "uprobe_hits")), &key, &hits);
        return hits;
    }

    // The identity of an open file as the eBPF side reports it.
    static void IdentityOf(const struct stat &st, ULONG mountCounter, UprobeIdentity *identity)
    {
        identity->Inode = st.st_ino;
        identity->CtimeNs = static_cast<ULONG64>(st.st_ctim.tv_sec) * 1000000000ULL + st.st_ctim.tv_nsec;
        identity->DeviceId = (major(st.st_dev) << 20) | minor(st.st_dev);
        identity->MountCounter = mountCounter;
    }

    std::atomic<int> Attaches{0};
    std::atomic<int> Detaches{0};

    // ---- IObject: stack-owned by the test ----
    ULONG AddRef() override { return ++m_Refs; }
    ULONG Release() override { return --m_Refs; }
    ULONG GetRefCount() override { return m_Refs.load(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IBpfMaps) {
            AddRef();
            *object = static_cast<IBpfMaps *>(this);
            return STATUS_SUCCESS;
        }
        if (interfaceId == IID_IBpfLoader || interfaceId == IID_IObject) {
            AddRef();
            *object = static_cast<IBpfLoader *>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }

    // ---- IBpfLoader: the uprobe operations work, the rest is not used ----
    NTSTATUS AttachUprobe(const char *binaryPath, const char *, ULONG64 functionOffset, const char *programName,
                          bool retprobe, bpf_link **link) override
    {
        *link = nullptr;
        bpf_program *program = bpf_object__find_program_by_name(m_Object, programName);
        if (program == nullptr) {
            return STATUS_NOT_FOUND;
        }
        LIBBPF_OPTS(bpf_uprobe_opts, options, .retprobe = retprobe);
        bpf_link *made = bpf_program__attach_uprobe_opts(program, -1, binaryPath, functionOffset, &options);
        if (made == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        ++Attaches;
        *link = made;
        return STATUS_SUCCESS;
    }
    int DetachUprobe(bpf_link *link) override
    {
        ++Detaches;
        return bpf_link__destroy(link);
    }
    NTSTATUS GetUprobeInodeInfo(int fd, ULONG64 *inode, ULONG *deviceId, ULONG64 *ctimeNs) override
    {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            return STATUS_UNSUCCESSFUL;
        }
        UprobeIdentity identity{};
        IdentityOf(st, 0, &identity);
        *inode = identity.Inode;
        *deviceId = identity.DeviceId;
        *ctimeNs = identity.CtimeNs;
        return STATUS_SUCCESS;
    }
    NTSTATUS PrepareForLoad() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Load() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS PrepareForAttach() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Attach() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS StartRingBuffers(RingRecordHandler, void *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS CheckRingbufSeqno(ULONG, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    void CountUmMessageDropped(ULONG) override {}
    void StopRingBuffers() override {}
    NTSTATUS RegisterDroppedExitHandler(DroppedExitHandler, void *) override { return STATUS_NOT_IMPLEMENTED; }
    void UnregisterDroppedExitHandler() override {}
    NTSTATUS TriggerRundown(void *, BpfRundownCallback) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS UpdateFeatureState(ULONG, const char *, UCHAR) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS UpdateFeatureStates(const FeatureUpdateList *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetProgramFd(const char *, int *fd) override
    {
        *fd = -1;
        return STATUS_NOT_FOUND;
    }
    NTSTATUS RunUprobeRundown() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS UnloadProgram(const char *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS LoadProgram(const char *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetUprobeCoreFeatureState(bool) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetUprobeRundownInode(int, ULONG64 *, ULONG *, ULONG64 *, ULONG *, ULONG64 *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS LoadAndAttachAllBpfPrograms() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SyncBpfProgramsWithFeatures() override { return STATUS_NOT_IMPLEMENTED; }
    void SetKeepAllProgramsLoaded() override {}
    void ClearKeepAllProgramsLoaded() override {}
    bool IsKeepAllProgramsLoaded() override { return false; }
    NTSTATUS SetBpfConfigValue(ULONG, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS AttachSandboxCgroupPrograms(int, BpfLinkList *) override { return STATUS_NOT_IMPLEMENTED; }
    bool IsFeatureEnabled(ULONG) override { return false; }
    NTSTATUS RunConntrackRundown() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS RunSocketRundown() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS AttachSockCreateToCgroupRoot(BpfLinkList *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS RegisterDroppedContainerStopHandler(DroppedContainerStopHandler, void *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    void UnregisterDroppedContainerStopHandler() override {}
    NTSTATUS EndRundownDeferral() override { return STATUS_SUCCESS; }

    // ---- IBpfMaps: lookups in the two maps, the rest is not used ----
    NTSTATUS LookupElement(ULONG64 mapId, const void *key, ULONG64 keySize, void *value, ULONG64 valueSize) override
    {
        int fd = -1;
        if (mapId == 256 && keySize == 8 && valueSize == 24) {
            fd = m_MountNamespaces;
        } else if (mapId == 240 && keySize == 4 && valueSize == 4) {
            fd = m_DeviceCounters;
        } else {
            return STATUS_INVALID_PARAMETER;
        }
        if (bpf_map_lookup_elem(fd, key, value) != 0) {
            return errno == ENOENT ? STATUS_NOT_FOUND : STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS GetUpidOfPid(LONG, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetPidsOfUpid(ULONG64, BpfPidVector *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS AddExcludedUpid(ULONG64, LONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS UploadDfa(const char *, const void *, LONG, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Reserved() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetMapIdByName(const char *, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS WriteMmapableMap(ULONG64, const void *, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ClearMap(ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS UpdateElement(ULONG64, const void *, ULONG64, const void *, ULONG64, ULONG64) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS BatchLookup(ULONG64, ULONG64, ULONG64, void *, void *, ULONG64, ULONG *, void *, bool) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS DeleteBatch(ULONG64, ULONG64, const void *, ULONG, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ForEachKey(ULONG64, ULONG64, void *, BpfMapKeyCallback) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS DeleteElement(ULONG64, const void *, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }

private:
    int Run(const char *programName, void *args, size_t size)
    {
        bpf_program *program = bpf_object__find_program_by_name(m_Object, programName);
        if (program == nullptr) {
            return -ENOENT;
        }
        LIBBPF_OPTS(bpf_test_run_opts, options, .ctx_in = args, .ctx_size_in = static_cast<__u32>(size));
        const int err = bpf_prog_test_run_opts(bpf_program__fd(program), &options);
        return err != 0 ? err : static_cast<int>(options.retval);
    }

    std::atomic<ULONG> m_Refs{1};
    bpf_object *m_Object = nullptr;
    int m_MountNamespaces = -1;
    int m_DeviceCounters = -1;
};

} // namespace qv::testing
