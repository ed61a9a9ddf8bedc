#pragma once
// SystemdServiceActor (class 0x40010B3): systemd service and timer units for
// the cloud. The visibility tag makes it report every unit once (baseline)
// and then, at each state request, the units created and deleted since; the
// signal tag adds a bus monitor that follows systemd's signals as they come
// and reports modified units too. Off on a host whose process 1 is not
// systemd. Enumerations, the monitor's receive loop and the signal jobs run
// on the global passive work queue.

#include <pthread.h>

#include <atomic>

#include "core/object.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "core/work_queue_components.h"
#include "dbus/dbus_connection.h"
#include "dbus/systemd/systemd_unit.h"
#include "runtime/sync/locks.h"
#include "runtime/work/work_queue.h"

inline constexpr ULONG CLID_SystemdServiceActor = 0x40010B3;
inline constexpr ULONG64 SYSTEMD_VISIBILITY_TAG = 0x0000180000000923ull;
inline constexpr ULONG64 SYSTEMD_SIGNAL_TAG = 0x0000180000000B29ull;
inline constexpr const char *kSystemdMonitorRule = "type='signal',sender='org.freedesktop.systemd1'";

// What the actor waits for and where it looks, as constexpr defaults that
// tests scale or point elsewhere; the product reads no setting for them.
struct SystemdActorTimings {
    ULONG m_OpenMs = kDbusOpenTimeoutMs;
    DbusCallTimings m_Call = kDbusCallTimings;
    ULONG m_MonitorReceiveMs = 5000;
    // A reload older than this (100-ns units) is ended by force.
    LONG64 m_ReloadExpiry = 1199999999;
    ULONG64 m_MaxUnits = 60000;
    LONG m_MaxPendingSignals = 9;
};
inline constexpr SystemdActorTimings kSystemdActorTimings{};

class SystemdServiceActor final : public Actor {
public:
    explicit SystemdServiceActor(ComponentContext *context);
    ~SystemdServiceActor() override;

    NTSTATUS Initialize();
    // Tests: their thrower and queue (references are not taken; both must
    // outlive the actor), a folder standing for "/" for "/proc/1/comm", the
    // bus's parameters, timings and the clock of reload ages.
    struct TestSetup {
        IThrowEvent *m_Thrower;
        IWorkQueue *m_Queue;
        const char *m_Root;
        const char *m_BusParameters;
        SystemdActorTimings m_Timings;
        LONG64 (*m_Clock)(void *context);
        void *m_ClockContext;
    };
    NTSTATUS InitializeForTest(const TestSetup &setup);

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    void OnTagsEvent(ITagCollection *tags);
    NTSTATUS OnStateRequest();

    void EnableVisibility(bool visibility, bool signals);
    void DisableVisibility(bool visibility, bool signals);
    void ClearUnitSet();
    void ProcessSystemdState();
    NTSTATUS GetSystemdUnitState(const char *name, const char *objectPath, SystemdUnit **unit);

    // The signal monitor.
    static void BecomeMonitor(void *context);
    NTSTATUS PostSystemdSignal(const DbusMessage &message);
    // True when the signal is throttled.
    bool AdmitSignal(const char *member);
    void OnReloading(bool active);
    void OnUnitNew(const char *objectPath, const char *name);
    void OnUnitRemoved(const char *objectPath, const char *name);
    void OnPropertiesChanged(const char *objectPath);
    static void PostDBusSignalEventCallback(void *context);

    bool IsInitSystemd() const { return m_InitIsSystemd; }
    bool IsVisible() const { return m_VisibilityEnabled.load(); }
    bool IsMonitoring() const { return m_Monitoring.load(); }
    bool IsMonitorRunning() const { return m_MonitorRunning.load(); }
    bool IsReloading() const { return m_Reloading.load(); }
    LONG PendingSignals() const { return m_PendingSignals.load(); }
    ULONG64 UnitCount();
    // Enumerations that ran to their end (tests wait on it).
    ULONG EnumerationCount() const { return m_Enumerations.load(); }
    // Signals from systemd that were queued or refused, and those throttled.
    ULONG SignalsSeen() const { return m_SignalsSeen.load(); }
    ULONG ThrottledCount() const { return m_Throttled.load(); }

private:
    struct CallSlot {
        pthread_t m_Owner;
        DbusConnection *m_Connection;
    };
    static constexpr ULONG kCallSlots = 16;

    NTSTATUS CommonInitialize();
    void ReadInitComm(const char *root);
    LONG64 Now();
    // The calling worker's connection for calls (opened when it has none);
    // a temporary one when every slot is taken.
    DbusConnection *AcquireCallConnection(NTSTATUS *status, bool *temporary);
    void ReturnCallConnection(DbusConnection *connection, bool temporary, NTSTATUS callStatus);
    DbusMessageResult CallSystemdMethod1(DbusConnection *connection, const char *objectPath, const char *interfaceName,
                                         const char *member, DbusValue *&value);
    // Enumerates unless one is pending; true when it ran.
    bool EnumerateNowUnlessPending();
    NTSTATUS Enumerate(SystemdUnitSet &fresh);
    NTSTATUS QueueSignalJob(void (*routine)(void *), void (*cleanup)(void *), void *context);
    void SignalJobDone();
    bool IsSystemdSender(const DbusMessage &message);
    void RefreshSystemdOwner();
    static void ProcessSystemdStateRequest(void *context);
    static void SystemdSignalCallback(void *context);
    static void ReleaseSignalContext(void *context);
    static void NoRelease(void *context);

    std::atomic<bool> m_VisibilityEnabled{false};
    bool m_InitIsSystemd = false;
    std::atomic<bool> m_Monitoring{false};
    SystemdUnitSet m_Units;
    Mutex m_UnitLock;
    IWorkQueue *m_StateQueue = nullptr;
    Mutex m_QueueLock;
    bool m_RequestPending = false;
    bool m_BaselinePending = true;
    std::atomic<bool> m_Reloading{false};
    LONG64 m_ReloadStart = 0;
    std::atomic<bool> m_MonitorRunning{false};
    IWorkQueue *m_SignalQueue = nullptr;
    std::atomic<LONG> m_PendingSignals{0};

    // Set when a signal was throttled: once the signal jobs drain, one
    // enumeration repairs what the dropped signals missed.
    std::atomic<bool> m_Stale{false};
    std::atomic<ULONG> m_Enumerations{0};
    std::atomic<ULONG> m_SignalsSeen{0};
    std::atomic<ULONG> m_Throttled{0};
    IWorkQueueObject *m_QueueObject = nullptr;
    IThrowEvent *m_Thrower = nullptr;
    bool m_OwnsThrower = false;
    bool m_LocksReady = false;
    SystemdActorTimings m_Timings = kSystemdActorTimings;
    char m_BusParameters[160] = {};
    LONG64 (*m_Clock)(void *context) = nullptr;
    void *m_ClockContext = nullptr;
    Mutex m_CallLock;
    CallSlot m_CallSlots[kCallSlots] = {};
    // The unique name that owns org.freedesktop.systemd1; signals from any
    // other sender are ignored. Under m_CallLock.
    DbusStringStorage m_SystemdOwner;
};
