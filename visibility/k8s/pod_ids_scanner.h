#pragma once
// PodIdsScanner: reads the eBPF side's map of the pods seen on the host. When
// the start-up rundown is complete it reports the pods the rundown found and
// the removals deferred while it ran (deleting those entries); every 15
// minutes it sends a heartbeat for every pod still in the map. It keeps the
// map's size for telemetry. A member of the Kubernetes resource watcher.

#include <atomic>

#include "core/config/event_ids.h"
#include "core/ibpf_maps.h"
#include "core/object.h"
#include "runtime/sync/locks.h"
#include "runtime/work/work_queue.h"

class IWorkQueueObject;

inline constexpr ULONG PODIDS_BATCH = 50;
inline constexpr ULONG PODIDS_KEY_SIZE = 8;
inline constexpr ULONG PODIDS_VALUE_SIZE = 44;
inline constexpr ULONG PODIDS_ID_BYTES = 37;
inline constexpr ULONG PODIDS_PERIOD_MS = 900000;
inline constexpr const char *PODIDS_MAP_NAME = "pod_ids_map";

class PodIdsScanner {
public:
    using Handler = void (PodIdsScanner::*)(const void *key, const UCHAR *value);

    explicit PodIdsScanner(ComponentContext *context) : m_Context(context) {}
    ~PodIdsScanner();
    PodIdsScanner(const PodIdsScanner &) = delete;
    PodIdsScanner &operator=(const PodIdsScanner &) = delete;

    NTSTATUS Initialize();
    void Start();
    void Schedule();
    NTSTATUS Stop();
    void RundownComplete();

    ULONG GetCurrentMapEntryCount() const { return m_CurrentMapEntryCount.load(); }
    ULONG GetMaxMapEntryCount() const { return m_MaxMapEntryCount.load(); }

    // Tests: one heartbeat scan now, as the timer would run it.
    void RunPeriodicForTest() { Periodic(nullptr, this); }

private:
    static void Periodic(WORK_ITEM_HANDLE handle, void *context);
    void Scan(Handler handler);
    void OnRundownEntry(const void *key, const UCHAR *value);
    void OnHeartbeatEntry(const void *key, const UCHAR *value);
    void ThrowPodEvent(ULONG eventId, const UCHAR *value);
    void RaiseMax(ULONG total);

    ComponentContext *m_Context;
    Mutex m_Lock;
    bool m_LockReady = false;
    bool m_Stopped = false;
    bool m_Initialized = false;
    WORK_ITEM_HANDLE m_Item = nullptr;
    IBpfMaps *m_Maps = nullptr;
    IWorkQueueObject *m_Queue = nullptr;
    ULONG64 m_MapId = 0;
    std::atomic<ULONG> m_CurrentMapEntryCount{0};
    std::atomic<ULONG> m_MaxMapEntryCount{0};
};
