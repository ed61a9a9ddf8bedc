// The log collector manager: the evaluation of its inputs, the periodic and
// immediate checks on the "logcol" worker, the reports and the persisted
// state.

#include "companions/logcollector/logcollector_manager.h"

#include <time.h>

#include <cstring>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "core/work_queue_components.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "sensor/stores/settings_store.h"

namespace {

constexpr UNICODE_STRING kInstalledBySensorKey = RTL_CONSTANT_STRING(u"SRN:IBS");
constexpr UNICODE_STRING kInstallFailuresKey = RTL_CONSTANT_STRING(u"SRN:NOIF");
constexpr UNICODE_STRING kFailedVersionKey = RTL_CONSTANT_STRING(u"SRN:CFV");
constexpr UNICODE_STRING kLastReportKey = RTL_CONSTANT_STRING(u"SRN:LMRT");
constexpr ULONG64 kInstallTag = LOG_COLLECTOR_INSTALL_TAG;
constexpr ULONG64 kBlockTag = LOG_COLLECTOR_BLOCK_TAG;
constexpr char16_t kPackageId[] = u"TALLYRUN";

bool IsTallyrun(PCUNICODE_STRING id)
{
    UNICODE_STRING expected{};
    RtlInitUnicodeString(&expected, reinterpret_cast<PCWSTR>(kPackageId));
    return id != nullptr && RtlEqualUnicodeString(id, &expected, TRUE);
}

const char *Text(const ANSI_STRING *text) { return text != nullptr ? text->Buffer : nullptr; }

} // namespace

// One piece of work for the "logcol" worker: a check, or the copy of a
// delivered update (with the event's directory and hash).
struct LogCollectorManager::CheckEntry {
    QUEUE_LIST_ENTRY Link;
    bool Install;
    UNICODE_STRING Directory;
    PSIZED_BUFFER Hash;
};

ULONG64 LogCollectorRealTime(void *)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return ULONG64(now.tv_sec) * 10000000ull + ULONG64(now.tv_nsec) / 100 + 116444736000000000ull;
}

LogCollectorManager::LogCollectorManager(ComponentContext *context) : SharedObjectBase(context) {}

LogCollectorManager::~LogCollectorManager()
{
    if (m_LockReady) {
        RecursiveMutexGuard lock(&m_Lock);
        m_Stopping = true;
    }
    m_TagRegistration.Release();
    if (m_ChannelManager != nullptr) {
        if (m_ChannelHandle != nullptr) {
            m_ChannelManager->UnregisterChannelNotification(m_ChannelHandle);
        }
        ReleaseInterface(m_ChannelManager);
    }
    // A running periodic check ends first (it sees the stop and queues
    // nothing), then the worker finishes its entry and the rest is discarded.
    if (m_WorkQueue != nullptr && m_PeriodicItem != nullptr) {
        m_WorkQueue->DeleteWorkItem(m_PeriodicItem);
        m_PeriodicItem = nullptr;
    }
    delete m_LaunchQueue;
    m_LaunchQueue = nullptr;
    ReleaseInterface(m_WorkQueueObject);
    ReleaseInterface(m_Utils);
    ReleaseLogCollectorConfiguration(m_Configuration);
    if (m_LockReady) {
        m_Lock.Destroy();
    }
}

NTSTATUS LogCollectorManager::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IChannelNotificationSink:
        return GiveInterface(static_cast<IChannelNotificationSink *>(this), object);
    case IID_ISystemTagReceiver:
        return GiveInterface(static_cast<ISystemTagReceiver *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS LogCollectorManager::CommonInitialize(ILogCollectorLauncher *launcher)
{
    m_Utils = launcher;
    NTSTATUS status = LoadLogCollectorState();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to Initialize persistent state, %!STATUS!", status);
        m_State = {};
    }
    status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Lock init failed, %!STATUS!", status);
        return status;
    }
    m_LockReady = true;
    return STATUS_SUCCESS;
}

NTSTATUS LogCollectorManager::Initialize()
{
    ILogCollectorLauncher *launcher = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(
        GetContext(), CLID_LogCollectorLauncher, IID_ILogCollectorLauncher, reinterpret_cast<void **>(&launcher));
    if (!NT_SUCCESS(status) || launcher == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create m_Utils, %!STATUS!", status);
        return status;
    }
    status = CommonInitialize(launcher);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IWorkQueueObject *queue = nullptr;
    status = ComponentContextOps.CreateInstance(GetContext(), CLID_WorkQueuePassive, IID_IWorkQueue,
                                                reinterpret_cast<void **>(&queue));
    if (!NT_SUCCESS(status) || queue == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create queue, %!STATUS!", status);
        return status;
    }
    m_WorkQueue = queue;
    m_WorkQueueObject = queue;
    if (!m_Utils->IsCollectorSupported()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Not supported");
        return STATUS_SUCCESS;
    }
    m_Supported = true;
    const ULONG64 *tags[] = {&kInstallTag, &kBlockTag};
    status = m_TagRegistration.ProduceTagCollectionFromTagSet(static_cast<SharedObjectBase *>(this), this, tags, 2);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to register to tags notification system tag, %!STATUS!", status);
        return status;
    }
    status = ComponentContextOps.CreateInstance(GetContext(), CLID_ChannelManager, IID_IChannelNotificationRegistration,
                                                reinterpret_cast<void **>(&m_ChannelManager));
    if (!NT_SUCCESS(status) || m_ChannelManager == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        m_ChannelManager = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to instantiate ChannelProcessor. status: %!STATUS!", status);
        return status;
    }
    status = m_ChannelManager->RegisterChannelNotification(LOG_COLLECTOR_CHANNEL_ID, this, &m_ChannelHandle);
    if (!NT_SUCCESS(status)) {
        m_ChannelHandle = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to register for Log collector channel notification. status: %!STATUS!",
                 status);
    }
    return status;
}

NTSTATUS LogCollectorManager::InitializeForTest(const LogCollectorManagerSetup &setup)
{
    setup.Launcher->AddRef();
    NTSTATUS status = CommonInitialize(setup.Launcher);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_WorkQueue = setup.WorkQueue;
    m_Clock = setup.Clock;
    m_ClockContext = setup.ClockContext;
    m_Supported = m_Utils->IsCollectorSupported();
    if (!m_Supported) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Not supported");
    }
    return STATUS_SUCCESS;
}

LogCollectorState LogCollectorManager::StateForTest()
{
    RecursiveMutexGuard lock(&m_Lock);
    return m_State;
}

// ---- Persistent state -----------------------------------------------------------------------

NTSTATUS LogCollectorManager::LoadLogCollectorState()
{
    LogCollectorState loaded{};
    struct Value {
        PCUNICODE_STRING Key;
        void *Data;
        ULONG Size;
    };
    const Value values[] = {
        {&kInstalledBySensorKey, &loaded.InstalledBySensor, 1},
        {&kInstallFailuresKey, &loaded.InstallFailures, 4},
        {&kFailedVersionKey, &loaded.FailedConfigurationVersion, 4},
        {&kLastReportKey, &loaded.LastReportTime, 8},
    };
    for (const Value &value : values) {
        ULONG length = value.Size;
        const NTSTATUS status = SimpleStoreRead(value.Key, value.Data, &length);
        if (status == STATUS_NOT_FOUND && value.Key == &kInstalledBySensorKey) {
            m_State = {};
            return STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status) || length != value.Size) {
            return NT_SUCCESS(status) ? STATUS_DATA_ERROR : status;
        }
    }
    m_State.InstalledBySensor = loaded.InstalledBySensor;
    m_State.InstallFailures = loaded.InstallFailures;
    m_State.FailedConfigurationVersion = loaded.FailedConfigurationVersion;
    m_State.LastReportTime = loaded.LastReportTime;
    return STATUS_SUCCESS;
}

void LogCollectorManager::SaveLogCollectorState()
{
    struct Value {
        PCUNICODE_STRING Key;
        const void *Data;
        ULONG Size;
    };
    const Value values[] = {
        {&kInstalledBySensorKey, &m_State.InstalledBySensor, 1},
        {&kInstallFailuresKey, &m_State.InstallFailures, 4},
        {&kFailedVersionKey, &m_State.FailedConfigurationVersion, 4},
        {&kLastReportKey, &m_State.LastReportTime, 8},
    };
    for (const Value &value : values) {
        const NTSTATUS status = SimpleStoreWrite(value.Key, value.Data, value.Size);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to set %wZ, %!STATUS!", value.Key, status);
        }
    }
}

// ---- Evaluation -------------------------------------------------------------------------------

bool LogCollectorManager::IsEligible() const
{
    return m_Configuration != nullptr && m_Configuration->Enabled && m_InstallTagPresent && !m_BlockTagPresent &&
           m_State.InstallFailures <= LOG_COLLECTOR_MAX_INSTALL_FAILURES;
}

NTSTATUS LogCollectorManager::EnsureLaunchQueue()
{
    if (m_Stopping) {
        return STATUS_SHUTDOWN_IN_PROGRESS;
    }
    if (m_LaunchQueue != nullptr) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = Queue::Create("logcol", ProcessEntry, 1, 0, 0, this, &m_LaunchQueue);
    if (!NT_SUCCESS(status)) {
        m_LaunchQueue = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create queue: %!STATUS!", status);
    }
    return status;
}

NTSTATUS LogCollectorManager::QueueEntry(CheckEntry *entry)
{
    const NTSTATUS status = m_LaunchQueue->Enqueue(&entry->Link);
    if (!NT_SUCCESS(status)) {
        ProcessEntry(&entry->Link, TRUE, this);
    }
    return status;
}

NTSTATUS LogCollectorManager::QueueLaunchCheck()
{
    if (m_Stopping) {
        return STATUS_SHUTDOWN_IN_PROGRESS;
    }
    if (m_LaunchQueue == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "m_LaunchQueue is null");
        return STATUS_INTERNAL_ERROR;
    }
    auto *entry = new (QvNonPaged, QV_TAG_LOG_COLLECTOR) CheckEntry{};
    if (entry == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate an entry");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return QueueEntry(entry);
}

NTSTATUS LogCollectorManager::EvaluateLogCollector()
{
    if (m_Stopping || !m_ConfigurationReceived || !m_TagsKnown || !m_ConfigurationLoaded ||
        m_Configuration == nullptr) {
        return STATUS_SUCCESS;
    }
    const bool eligible = IsEligible();
    if (eligible && !m_State.UpdatePrepared) {
        const NTSTATUS status = m_Utils->RequestCollectorPackage();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw package required event, %!STATUS!", status);
        }
        return status;
    }
    if (!eligible && !m_State.InstalledBySensor) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = EnsureLaunchQueue();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (m_PeriodicItem == nullptr) {
        status = m_WorkQueue->CreateWorkItem(MonitorLaunch, nullptr, this, &m_PeriodicItem);
        if (!NT_SUCCESS(status)) {
            m_PeriodicItem = nullptr;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create WorkItem, %!STATUS!", status);
            return status;
        }
    } else {
        status = QueueLaunchCheck();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enqueue monitorLaunch work, %!STATUS!", status);
            return status;
        }
    }
    m_PeriodicWanted = true;
    if (!m_PeriodicScheduled) {
        status = m_WorkQueue->ActivateWorkItem(m_PeriodicItem, 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to activate WorkItem, %!STATUS!", status);
            return status;
        }
        m_PeriodicScheduled = true;
    }
    return STATUS_SUCCESS;
}

void LogCollectorManager::MonitorLaunch(WORK_ITEM_HANDLE handle, void *context)
{
    if (handle == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Handle had null value");
        return;
    }
    auto *self = static_cast<LogCollectorManager *>(context);
    if (self == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Context had null value");
        return;
    }
    RecursiveMutexGuard lock(&self->m_Lock);
    if (self->m_Stopping || self->m_Configuration == nullptr ||
        (!self->IsEligible() && !self->m_State.InstalledBySensor)) {
        self->m_PeriodicWanted = false;
        self->m_PeriodicScheduled = false;
        return;
    }
    if (self->m_LaunchQueue == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "m_LaunchQueue is not initialized");
    } else if (const NTSTATUS status = self->QueueLaunchCheck(); !NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enqueue monitorLaunch work, %!STATUS!", status);
    }
    if (self->m_PeriodicWanted) {
        if (NT_SUCCESS(self->m_WorkQueue->ActivateWorkItem(handle, LOG_COLLECTOR_CHECK_PERIOD_MS))) {
            self->m_PeriodicScheduled = true;
            return;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to schedule periodic check");
    }
    self->m_PeriodicScheduled = false;
}

// ---- The worker -----------------------------------------------------------------------------

void LogCollectorManager::ProcessEntry(QUEUE_LIST_ENTRY *item, BOOLEAN discarding, void *context)
{
    auto *self = static_cast<LogCollectorManager *>(context);
    auto *entry = item != nullptr ? CONTAINING_RECORD(item, CheckEntry, Link) : nullptr;
    if (entry == nullptr || self == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid arg, Context %p, Item %p", context, static_cast<void *>(item));
    } else if (!discarding) {
        if (entry->Install) {
            self->InstallUpdate(entry);
        } else {
            self->CheckAndLaunch();
        }
    }
    if (entry != nullptr) {
        FreeUnicodeStringBuffer(&entry->Directory);
        if (entry->Hash != nullptr) {
            ExFreePoolWithTag(entry->Hash, QV_TAG_LOG_COLLECTOR);
        }
        entry->~CheckEntry();
        ExFreePoolWithTag(entry, QV_TAG_LOG_COLLECTOR);
    }
}

void LogCollectorManager::InstallUpdate(CheckEntry *entry)
{
    const NTSTATUS status = m_Utils->InstallCollectorUpdate(&entry->Directory, entry->Hash);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to prepare binary %!STATUS!", status);
        return;
    }
    RecursiveMutexGuard lock(&m_Lock);
    m_State.UpdatePrepared = 1;
    SaveLogCollectorState();
    const NTSTATUS evaluated = EvaluateLogCollector();
    if (!NT_SUCCESS(evaluated)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to handle configuration %!STATUS!", evaluated);
    }
}

namespace {

bool ShouldRelaunch(const CollectorUnitState &units)
{
    if ((units.Flags & COLLECTOR_UNIT_RUNS_WITHOUT_UPDATER) != 0) {
        return false;
    }
    const ULONG neither = COLLECTOR_UNIT_COLLECTOR_MISSING | COLLECTOR_UNIT_UPDATER_MISSING;
    if ((units.Flags & neither) == neither) {
        return true;
    }
    const ULONG both = COLLECTOR_UNIT_COLLECTOR_RUNNING | COLLECTOR_UNIT_UPDATER_RUNNING;
    if ((units.Flags & both) == both) {
        return false;
    }
    return units.InstalledAndRunning == 0;
}

} // namespace

void LogCollectorManager::CheckAndLaunch()
{
    LogCollectorConfiguration *configuration = nullptr;
    LogCollectorState state{};
    bool remove = false;
    {
        RecursiveMutexGuard lock(&m_Lock);
        const bool eligible = IsEligible();
        if (m_Configuration == nullptr || (!eligible && !m_State.InstalledBySensor)) {
            return;
        }
        remove = !eligible;
        configuration = m_Configuration;
        ReferenceLogCollectorConfiguration(configuration);
        state = m_State;
    }
    bool removed = false;
    const ULONG64 now = Now();
    const ULONG64 elapsed = now - state.LastReportTime;
    const bool report = elapsed > LOG_COLLECTOR_REPORT_PERIOD;
    CollectorUnitState units{};
    ULONG64 started = Now();
    NTSTATUS status = m_Utils->QueryCollectorUnits(report, &units);
    ULONG64 ended = Now();
    bool query = true;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to check is is installed, %!STATUS!", status);
        state.CheckFailures += 1;
    } else {
        state.CheckFailures = 0;
        units.ManagerValue = state.InstalledBySensor;
        if (report) {
            state.LastReportTime = ended;
            ThrowStatus(units.Flags, &units, nullptr, ended - started, status);
        }
        if (remove) {
            started = Now();
            status = m_Utils->RemoveCollector(&units);
            ended = Now();
            ThrowStatus(LOG_COLLECTOR_REMOVAL_FLAGS, &units, nullptr, ended - started, status);
            state.UpdatePrepared = 0;
            state.InstalledBySensor = 0;
            removed = true;
        } else if (!ShouldRelaunch(units)) {
            query = false;
        } else if (Text(configuration->Url) == nullptr || Text(configuration->Token) == nullptr ||
                   Text(configuration->BearerToken) == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid installation configurations");
            query = false;
        } else {
            CollectorInstallerResult installer{};
            started = Now();
            status = m_Utils->RunCollectorInstaller(Text(configuration->Url), Text(configuration->Token),
                                                    Text(configuration->BearerToken), &installer);
            ended = Now();
            ThrowStatus(LOG_COLLECTOR_LAUNCH_FLAGS, nullptr, &installer, ended - started, status);
            FreeCollectorInstallerResult(&installer);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to launch binary, %!STATUS!", status);
                state.FailedConfigurationVersion = configuration->ConfigurationVersion;
                state.InstallFailures += 1;
                if (state.InstallFailures <= LOG_COLLECTOR_MAX_INSTALL_FAILURES &&
                    status == STATUS_OBJECT_PATH_NOT_FOUND) {
                    QV_TRACE(TRACE_LEVEL_WARNING, "Tallyrun binary updater file is missing, requesting package");
                    const NTSTATUS requested = m_Utils->RequestCollectorPackage();
                    if (!NT_SUCCESS(requested)) {
                        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw package required event, %!STATUS!", requested);
                    }
                }
                query = false;
            } else {
                state.InstallFailures = 0;
                state.InstalledBySensor = 1;
            }
        }
        if (query) {
            started = Now();
            status = m_Utils->QueryCollectorUnits(true, &units);
            ended = Now();
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to check if installed");
                state.CheckFailures += 1;
            } else {
                state.CheckFailures = 0;
                units.ManagerValue = state.InstalledBySensor;
                ThrowStatus(units.Flags, &units, nullptr, ended - started, status);
            }
        }
    }
    {
        RecursiveMutexGuard lock(&m_Lock);
        m_State.InstalledBySensor = state.InstalledBySensor;
        m_State.CheckFailures = state.CheckFailures;
        m_State.LastReportTime = state.LastReportTime;
        // A configuration of another version that arrived during the check
        // has reset the failure count; this check's count belongs to the old one.
        if (m_Configuration != nullptr &&
            m_Configuration->ConfigurationVersion == configuration->ConfigurationVersion) {
            m_State.InstallFailures = state.InstallFailures;
            m_State.FailedConfigurationVersion = state.FailedConfigurationVersion;
        }
        if (removed) {
            m_State.UpdatePrepared = state.UpdatePrepared;
        }
        SaveLogCollectorState();
    }
    FreeCollectorUnitState(&units);
    ReleaseLogCollectorConfiguration(configuration);
}

void LogCollectorManager::ThrowStatus(ULONG flags, const CollectorUnitState *units,
                                      const CollectorInstallerResult *installer, ULONG64 duration, NTSTATUS status)
{
    if (units != nullptr && flags != LOG_COLLECTOR_REMOVAL_FLAGS) {
        if (units->InstalledAndRunning) {
            flags |= LOG_COLLECTOR_RUNNING_FLAG;
            if (units->ManagerValue != 0) {
                flags |= LOG_COLLECTOR_BY_SENSOR_FLAG;
            }
        }
    }
    void *found = nullptr;
    NTSTATUS thrown = ComponentContextOps.GetActiveEventBus(nullptr, IID_IEventBus, &found);
    auto *bus = static_cast<IEventBus *>(found);
    IPopulateEvent *populate = nullptr;
    if (NT_SUCCESS(thrown) && bus != nullptr) {
        thrown = CreateEventPopulator(bus->GetContext(), &populate);
    } else if (NT_SUCCESS(thrown)) {
        thrown = STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    if (NT_SUCCESS(thrown) && populate != nullptr) {
        thrown = populate->InitializeEvent(EVENT_LOG_COLLECTOR_STATUS, bus);
        const ULONG code = static_cast<ULONG>(status);
        auto set = [&](USHORT field, const void *value) {
            if (NT_SUCCESS(thrown) && value != nullptr) {
                thrown = populate->SetFieldData(field, value);
            }
        };
        set(FIELD_COLLECTOR_STATUS_FLAGS, &flags);
        set(FIELD_OPERATION_DURATION, &duration);
        set(FIELD_CHANNEL_ERROR_CODE, &code);
        if (installer != nullptr) {
            set(FIELD_UPDATER_MAIN_PID, installer->ProcessId != 0 ? &installer->ProcessId : nullptr);
            set(FIELD_UPDATER_BINARY_PATH, installer->ProgramPath);
            set(FIELD_UPDATER_BINARY_HASH, installer->ProgramDigest);
            set(FIELD_COLLECTOR_ERROR_TEXT, installer->ErrorText);
        }
        if (units != nullptr) {
            set(FIELD_COLLECTOR_MAIN_PID, &units->CollectorMainPid);
            set(FIELD_COLLECTOR_BINARY_PATH, units->CollectorPath);
            set(FIELD_UPDATER_MAIN_PID, &units->UpdaterMainPid);
            set(FIELD_UPDATER_BINARY_PATH, units->UpdaterPath);
            if (flags != LOG_COLLECTOR_REMOVAL_FLAGS) {
                set(FIELD_COLLECTOR_BINARY_HASH, units->CollectorDigest);
                set(FIELD_UPDATER_BINARY_HASH, units->UpdaterDigest);
            }
        }
        IEvent *event = nullptr;
        if (NT_SUCCESS(thrown)) {
            thrown = populate->CompleteEvent(&event, 0);
        }
        populate->Release();
        if (NT_SUCCESS(thrown) && event != nullptr) {
            ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
        }
    } else if (NT_SUCCESS(thrown)) {
        thrown = STATUS_UNSUCCESSFUL;
    }
    if (bus != nullptr) {
        bus->Release();
    }
    if (!NT_SUCCESS(thrown)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send event, %!STATUS!", thrown);
    }
}

// ---- Inputs ----------------------------------------------------------------------------------

void LogCollectorManager::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    if (!m_Supported || event == nullptr) {
        return;
    }
    switch (QvEventNumber(event->GetEventId())) {
    case QvEventNumber(EVENT_CONFIGURATION_LOADED): {
        RecursiveMutexGuard lock(&m_Lock);
        m_ConfigurationLoaded = true;
        if (const NTSTATUS status = EvaluateLogCollector(); !NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to handle configuration, %!STATUS!", status);
        }
        break;
    }
    case QvEventNumber(EVENT_PACKAGE_STATUS):
        HandlePackageStatus(event);
        break;
    default:
        break;
    }
}

void LogCollectorManager::HandlePackageStatus(IEvent *event)
{
    if (!IsTallyrun(static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_PACKAGE_IDENTIFIER)))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received PackageStatus event for unexpected package.");
        return;
    }
    const void *statusField = event->GetFieldData(FIELD_STATUS);
    if (statusField == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Tally run binary Package download failed");
        return;
    }
    NTSTATUS status;
    memcpy(&status, statusField, sizeof(status));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Tally run binary Package download failed. %!STATUS!", status);
        return;
    }
    const auto *directory = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_DIRECTORY_PATH));
    if (directory == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid event, missing target directory");
        return;
    }
    const auto *hash = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_PACKAGE_VERSION_HASH));
    if (hash == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Did not receive PackageVersionHash");
        return;
    }
    // The copy runs on the worker, after any installer run in progress.
    auto *entry = new (QvNonPaged, QV_TAG_LOG_COLLECTOR) CheckEntry{};
    if (entry == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate an entry");
        return;
    }
    entry->Install = true;
    entry->Hash = static_cast<PSIZED_BUFFER>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(SIZED_BUFFER) + hash->Size, QV_TAG_LOG_COLLECTOR));
    if (entry->Hash == nullptr || !NT_SUCCESS(CloneUnicodeString(&entry->Directory, directory, NonPagedPool))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to prepare binary %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        ProcessEntry(&entry->Link, TRUE, this);
        return;
    }
    entry->Hash->Size = hash->Size;
    entry->Hash->Data = reinterpret_cast<PUCHAR>(entry->Hash + 1);
    if (hash->Size != 0) {
        memcpy(entry->Hash->Data, hash->Data, hash->Size);
    }
    RecursiveMutexGuard lock(&m_Lock);
    if (!NT_SUCCESS(EnsureLaunchQueue())) {
        ProcessEntry(&entry->Link, TRUE, this);
        return;
    }
    QueueEntry(entry);
}

NTSTATUS LogCollectorManager::OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size)
{
    if (!m_Supported) {
        return STATUS_SUCCESS; // the host does not run the collector: its files are left alone
    }
    if (bus == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus is nullptr");
        return STATUS_INVALID_PARAMETER;
    }
    if (content == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Content is nullptr");
        return STATUS_INVALID_PARAMETER;
    }
    if (channel != LOG_COLLECTOR_CHANNEL_ID) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Got notification from unregistered channel. status: %!STATUS!, ChannelId: %lu",
                 STATUS_SUCCESS, static_cast<unsigned long>(channel));
        return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS status = ProcessLogCollectorChannelFile(this, content, size);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ProcessingChannelFile failed. status: %!STATUS!", status);
    }
    return status;
}

void LogCollectorManager::TakeConfiguration(LogCollectorConfiguration *configuration)
{
    RecursiveMutexGuard lock(&m_Lock);
    if (m_State.FailedConfigurationVersion != configuration->ConfigurationVersion) {
        m_State.InstallFailures = 0;
        m_State.FailedConfigurationVersion = 0;
        SaveLogCollectorState();
    }
    ReferenceLogCollectorConfiguration(configuration);
    ReleaseLogCollectorConfiguration(m_Configuration);
    m_Configuration = configuration;
    m_ConfigurationReceived = true;
    if (const NTSTATUS status = EvaluateLogCollector(); !NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to handle configuration, %!STATUS!", status);
    }
}

void LogCollectorManager::OnInitialSystemTags(ITagCollection *tags)
{
    if (!m_Supported) {
        return;
    }
    RecursiveMutexGuard lock(&m_Lock);
    m_InstallTagPresent = tags->ContainsTag(&kInstallTag);
    m_TagsKnown = true;
    m_BlockTagPresent = tags->ContainsTag(&kBlockTag);
    if (const NTSTATUS status = EvaluateLogCollector(); !NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to handle configuration, %!STATUS!", status);
    }
}

void LogCollectorManager::OnSystemTagsChanged(ITagCollection *tags)
{
    if (!m_Supported) {
        return;
    }
    const bool install = tags->ContainsTag(&kInstallTag);
    const bool block = tags->ContainsTag(&kBlockTag);
    RecursiveMutexGuard lock(&m_Lock);
    const bool changed = install != m_InstallTagPresent || block != m_BlockTagPresent;
    m_InstallTagPresent = install;
    m_BlockTagPresent = block;
    if (changed) {
        if (const NTSTATUS status = EvaluateLogCollector(); !NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to handle configuration, %!STATUS!", status);
        }
    }
}
