#pragma once
// LogCollectorManager (class 0x400049A): whether the log collector belongs
// on the host, from the configuration channel (1053), the install and block
// tags, the loaded configuration (event 170) and the collector package
// (PackageStatus for "TALLYRUN"). It asks for the package, has the launcher
// copy the updater and run its installer, checks the collector's units at
// once and every 20 minutes, reports them daily, removes the collector when
// it is no longer wanted, and stops after three failed installer runs of one
// configuration version. Durable facts: "SRN:IBS", "SRN:NOIF", "SRN:CFV",
// "SRN:LMRT" in the settings store.
//
// Every launcher call runs on the single "logcol" worker, the updater's copy
// too, so the launcher's calls never overlap; the lock guards the fields and
// is never held across a launcher call.

#include "companions/logcollector/logcollector_channel.h"
#include "companions/logcollector/logcollector_launcher.h"
#include "core/content_channels.h"
#include "core/object.h"
#include "detect/model/system_tag_actor.h"
#include "runtime/sync/locks.h"
#include "runtime/work/queue.h"
#include "runtime/work/work_queue.h"

inline constexpr ULONG64 LOG_COLLECTOR_INSTALL_TAG = 0x181000000B6Cull;
inline constexpr ULONG64 LOG_COLLECTOR_BLOCK_TAG = 0x180000000B6Dull;
inline constexpr ULONG LOG_COLLECTOR_CHECK_PERIOD_MS = 1200000;
inline constexpr ULONG64 LOG_COLLECTOR_REPORT_PERIOD = 864000000000ull; // 24 hours in 100 ns
inline constexpr ULONG LOG_COLLECTOR_MAX_INSTALL_FAILURES = 2;
inline constexpr ULONG LOG_COLLECTOR_LAUNCH_FLAGS = 0x100;
inline constexpr ULONG LOG_COLLECTOR_REMOVAL_FLAGS = 0x200;
inline constexpr ULONG LOG_COLLECTOR_RUNNING_FLAG = 0x40;
inline constexpr ULONG LOG_COLLECTOR_BY_SENSOR_FLAG = 0x80;

// The persisted part of the state block and the rest, in order.
struct LogCollectorState {
    UCHAR UpdatePrepared;
    UCHAR InstalledBySensor;
    ULONG InstallFailures;
    ULONG CheckFailures;
    ULONG FailedConfigurationVersion;
    ULONG64 LastReportTime;
};

// Times are 100-ns units since 1601 from the real-time clock.
using LogCollectorClock = ULONG64 (*)(void *context);
ULONG64 LogCollectorRealTime(void *context);

// Tests: the launcher, the work queue and the clock to use, without the
// channel and tag registrations.
struct LogCollectorManagerSetup {
    ILogCollectorLauncher *Launcher = nullptr;
    IWorkQueue *WorkQueue = nullptr;
    LogCollectorClock Clock = LogCollectorRealTime;
    void *ClockContext = nullptr;
};

class LogCollectorManager : public SharedObjectBase,
                            public IEventReceiver,
                            public IChannelNotificationSink,
                            public ISystemTagReceiver,
                            public ILogCollectorConfigurationSink {
public:
    explicit LogCollectorManager(ComponentContext *context);
    ~LogCollectorManager() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    NTSTATUS Initialize();
    NTSTATUS InitializeForTest(const LogCollectorManagerSetup &setup);

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size) override;
    NTSTATUS OnChannelFile(IEventBus *, ULONG, const void *, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    void OnChannelNotification(IEventBus *, ULONG, ULONG) override {}
    void OnSystemTagsChanged(ITagCollection *tags) override;
    void OnInitialSystemTags(ITagCollection *tags) override;
    bool WantsInitialSystemTags() override { return true; }
    void TakeConfiguration(LogCollectorConfiguration *configuration) override;

    // Tests: the state block as it stands, and whether the manager is idle
    // for good (collector not supported).
    LogCollectorState StateForTest();
    bool IsSupportedForTest() const { return m_Supported; }

private:
    struct CheckEntry;

    NTSTATUS CommonInitialize(ILogCollectorLauncher *launcher);
    NTSTATUS LoadLogCollectorState();
    void SaveLogCollectorState();
    bool IsEligible() const;
    NTSTATUS EvaluateLogCollector();
    NTSTATUS QueueEntry(CheckEntry *entry);
    NTSTATUS QueueLaunchCheck();
    NTSTATUS EnsureLaunchQueue();
    void HandlePackageStatus(IEvent *event);
    void InstallUpdate(CheckEntry *entry);
    void CheckAndLaunch();
    ULONG64 Now() { return m_Clock(m_ClockContext); }
    void ThrowStatus(ULONG flags, const CollectorUnitState *units, const CollectorInstallerResult *installer,
                     ULONG64 duration, NTSTATUS status);

    static void MonitorLaunch(WORK_ITEM_HANDLE handle, void *context);
    static void ProcessEntry(QUEUE_LIST_ENTRY *item, BOOLEAN discarding, void *context);

    IChannelNotificationRegistration *m_ChannelManager = nullptr;
    CHANNEL_REGISTRATION *m_ChannelHandle = nullptr;
    SystemTagNotification m_TagRegistration;
    ILogCollectorLauncher *m_Utils = nullptr;
    Queue *m_LaunchQueue = nullptr;
    IWorkQueue *m_WorkQueue = nullptr;
    IObject *m_WorkQueueObject = nullptr;
    RecursiveMutex m_Lock;
    bool m_LockReady = false;
    WORK_ITEM_HANDLE m_PeriodicItem = nullptr;
    bool m_PeriodicWanted = false;
    bool m_PeriodicScheduled = false;
    bool m_TagsKnown = false;
    bool m_InstallTagPresent = false;
    bool m_BlockTagPresent = false;
    bool m_ConfigurationReceived = false;
    LogCollectorState m_State{};
    LogCollectorConfiguration *m_Configuration = nullptr;
    bool m_ConfigurationLoaded = false;
    bool m_Supported = false;
    // Set by the destructor: nothing new is queued or scheduled.
    bool m_Stopping = false;
    LogCollectorClock m_Clock = LogCollectorRealTime;
    void *m_ClockContext = nullptr;
};
