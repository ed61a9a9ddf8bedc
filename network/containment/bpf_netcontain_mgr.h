#pragma once
// BpfNetContainMgr: the process-wide owner of the containment object. It
// loads the object on first need (once: a failed load is not retried),
// keeps one descriptor per program and map, keeps the physical interfaces
// with the classifiers attached to each, and contains or uncontains the host
// as a whole. Attached classifiers outlive the process, so at start the
// manager adopts a previous run's programs and maps from the kernel, but
// only those equal to the embedded object's (program tag and type, map type
// and sizes); a same-named foreign one is left alone.

#include <atomic>
#include <map>

#include "network/containment/bpf_network_interface.h"
#include "network/containment/netcontain_maps.h"
#include "network/containment/netcontain_object.h"
#include "runtime/sync/locks.h"

inline constexpr ULONG QV_TAG_NETCONTAIN_MGR = 664;

enum : ULONG {
    NETCONTAIN_OBJECT_PROGRAM = 1,
    NETCONTAIN_OBJECT_MAP = 2,
};

class BpfNetContainMgr final : public INetContainMaps {
public:
    // One entry of the object table.
    struct ObjectEntry {
        const char *Name;
        ULONG Kind;
        ULONG AttachPoint; // programs: TC_ATTACH_INGRESS or TC_ATTACH_EGRESS
        NetContainVariant Variant;
        int Fd;
        ULONG ProgramId; // set on adoption and after a load
        bool Valid;
    };
    static constexpr ULONG kObjectCount = 10;

    // The instance with a new reference, created and initialised on the
    // first call; a failed initialisation leaves none (0xC0000001).
    static NTSTATUS Get(BpfNetContainMgr **manager);
    // The tree the physical interfaces are read from, for the next creation.
    static void SetSysfsForTest(const NetSysfs *sysfs);

    void AddRef() { m_RefCount.fetch_add(1); }
    void Release();

    NTSTATUS Load();
    NTSTATUS Unload();
    // A failure names the interfaces left unprotected; the others stay
    // attached.
    NTSTATUS Contain();
    NTSTATUS Uncontain();
    NTSTATUS InterfaceUp(ULONG index);
    NTSTATUS InterfaceDown(ULONG index);
    NTSTATUS GetMapFd(const char *name, int *fd);
    NTSTATUS FindMap(const char *Name, int *Fd) override;

    bool IsContained() const { return m_Contained.load(); }
    void SetContained(bool contained) { m_Contained.store(contained); }
    bool IsLoaded() const { return m_Loaded; }
    bool HasLoadFailed() const { return m_LoadFailed; }
    bool WasAdopted() const { return m_Adopted; }
    void SetDisabled(bool disabled) { m_Disabled.store(disabled); }
    Mutex &ExternalLock() { return m_ExternalLock; }
    const ObjectEntry &Object(ULONG i) const { return m_Objects[i]; }
    const NetSysfs &Sysfs() const { return m_Sysfs; }
    // The attached handles of an interface (0 when none); false when unknown.
    bool InterfaceHandles(ULONG index, ULONG *ingress, ULONG *egress);

private:
    struct InterfaceEntry {
        bool Up = false;
        ULONG Handle[2] = {0, 0}; // ingress, egress
        int Program[2] = {-1, -1};
    };

    BpfNetContainMgr();
    ~BpfNetContainMgr();
    NTSTATUS Initialize();
    // Takes over the programs and maps a former process left attached,
    // when they equal this build's.
    struct AdoptExpected;
    NTSTATUS Adopt();
    NTSTATUS LearnExpected(AdoptExpected *expected);
    bool AdoptPrograms(const AdoptExpected &expected);
    void AdoptEgressMaps(const ObjectEntry &egress, const AdoptExpected &expected);
    void CreateGraceMap(ObjectEntry *grace);
    void ReadFilterHandles();
    NTSTATUS VerifyAdopted();
    NTSTATUS OpenAndLoadBpfObjects();
    NTSTATUS AttachInterface(ULONG index, InterfaceEntry &entry);
    void DetachInterface(ULONG index, InterfaceEntry &entry);
    NTSTATUS SetInterfaceState(ULONG index, bool up);
    void CloseObjects();
    ObjectEntry *FindEntry(const char *name, ULONG kind);

    NetSysfs m_Sysfs;
    BpfNetworkInterface m_NetworkInterface{10, 0};
    Mutex m_ExternalLock;
    Mutex m_SerializeLock;
    Mutex m_InterfaceLock;
    NetContainVariant m_Variant;
    NetContainObject *m_Object = nullptr; // when this process loaded it
    ObjectEntry m_Objects[kObjectCount];
    std::map<ULONG, InterfaceEntry> m_Interfaces;
    bool m_Initialized = false;
    bool m_Loaded = false;
    bool m_LoadFailed = false;
    bool m_Adopted = false;
    std::atomic<bool> m_Contained{false};
    std::atomic<bool> m_Disabled{false};
    std::atomic<LONG> m_RefCount{1};
};
