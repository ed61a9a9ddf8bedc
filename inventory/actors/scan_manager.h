#pragma once
// The schedule of one inventory source's scans: the first 120 s after start,
// then one a fixed interval after each finished periodic scan while the
// owner is enabled, and extra scans at once on request. Every source's scans
// run on the single worker of the shared VCIWorkQueue, so no two overlap.

#include <atomic>

#include "inventory/actors/scan_owner.h"
#include "runtime/work/work_queue.h"

struct ComponentContext;

namespace VCI {

class ICollectorFactory;
class IEntityStateStores;
class ScanManager;
class SystemTagState;

inline constexpr ULONG CLID_VciScanWorkQueue = 0x4BF;
inline constexpr ULONG VCI_FIRST_SCAN_DELAY_MS = 120000;
inline constexpr ULONG VCI_RULESET_SCAN_INTERVAL_MS = 3600000;
inline constexpr ULONG VCI_CHANNEL_SCAN_INTERVAL_MS = 14400000;
inline constexpr NTSTATUS STATUS_VCI_SCHEDULE_FAILED = QV_NTSTATUS(0xE0120000);

// What a scan reaches outside its owner. Every member may stay null: the
// component context then gives the VCIWorkQueue, the bus, the sources'
// stores and the command probes with the sandbox provider's rules.
struct ScanServices {
    ComponentContext *Context = nullptr;
    IWorkQueue *Queue = nullptr;
    IEntityStateStores *Stores = nullptr;
    ICollectorFactory *Collectors = nullptr;
    // The scan itself; null runs RunInventoryScan.
    void (*Scan)(ScanManager &manager) = nullptr;
};

class ScanManager {
public:
    ScanManager(IScanOwner *owner, SystemTagState *ownerContext, ULONG source, ULONG intervalMs,
                const ScanServices &services);
    ~ScanManager();
    ScanManager(const ScanManager &) = delete;
    ScanManager &operator=(const ScanManager &) = delete;

    // Takes the work queue and queues the first scan 120 s from now.
    NTSTATUS Initialize();
    NTSTATUS ScheduleScan(ULONG delayMs);
    // Ignored until the first scan has started.
    void ScheduleScanNow();
    // Used from the next rescheduling on.
    void SetInterval(ULONG intervalMs) { m_Interval.store(intervalMs); }
    ULONG Interval() const { return m_Interval.load(); }
    // Drops queued scans, waits for a running one; nothing is queued again.
    void Stop();

    IScanOwner *Owner() const { return m_Owner; }
    SystemTagState *OwnerContext() const { return m_OwnerContext; }
    ULONG Source() const { return m_Source; }
    const ScanServices &Services() const { return m_Services; }

private:
    static void RunScanWorkItem(void *context);
    static void OnScanWorkItem(void *context);

    IScanOwner *m_Owner;
    SystemTagState *m_OwnerContext;
    ULONG m_Source;
    std::atomic<ULONG> m_Interval;
    ScanServices m_Services;
    IWorkQueue *m_WorkQueue = nullptr;
    IObject *m_WorkQueueObject = nullptr; // the reference behind m_WorkQueue when it came from the context
    std::atomic<UCHAR> m_StartupBlock{1};
    std::atomic<UCHAR> m_ChainPending{0};
    std::atomic<UCHAR> m_Stopped{0};
};

} // namespace VCI
