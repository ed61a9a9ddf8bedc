// The process-wide error manager: configured actions for error reports
// (trace, syslog line, error event, debugger break) and de-duplicated
// operator messages to syslog.

#define QV_TRACE_FACILITY 20

#include "core/error_manager.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "core/component_manager.h"
#include "core/configurable.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "runtime/base/list.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"
#include "runtime/sync/locks.h"
#include "runtime/work/queue.h"

namespace {

std::atomic<IErrorManager *> g_ErrorManager{nullptr};
std::atomic<const char *> g_SyslogPath{nullptr};
std::atomic<ERROR_MANAGER_CLOCK> g_Clock{nullptr};

constexpr const char kDefaultSyslogPath[] = "/dev/log";
// The facility number of the manager's own lines.
constexpr int kSyslogSelf = 20;
// "AFLAGS" bit: write every message, remember none.
constexpr ULONG kAgentFlagDisableLogBuffer = 2;
constexpr size_t kMessageTextSize = 1048;
// Distinct messages remembered; the least recently seen goes first.
constexpr ULONG kMaxRememberedMessages = 50;
// A remembered message is written again once this much newer (300 s).
constexpr LONG64 kRepeatWindow = 2999999999;
constexpr LONG64 kUnixEpochIn1601Units = 116444736000000000;

LONG64 RealTimeNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<LONG64>(now.tv_sec) * 1000000000 + now.tv_nsec) / 100 + kUnixEpochIn1601Units;
}

LONG64 Now()
{
    const ERROR_MANAGER_CLOCK clock = g_Clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : RealTimeNow();
}

// How long one line may wait for room in a full syslog socket queue. The
// daemon reads in bursts; a daemon that stopped reading must not hold up the
// thread (and, through the message-list lock, every other logging thread).
constexpr int kSyslogRoomWaitMs = 1000;

std::atomic<ULONG64> g_DroppedSyslogLines{0};
// Set by a dropped line, cleared by a sent one: while the daemon is not
// reading, further lines are dropped without waiting.
std::atomic<bool> g_SyslogStalled{false};

enum class SendResult { Sent, QueueFull, Failed };

// Sends one datagram without blocking; a full queue gets one bounded wait
// for room unless the previous line already found it full.
SendResult SendDatagram(int fd, const char *datagram, size_t size)
{
    for (int attempt = 0;; ++attempt) {
        if (send(fd, datagram, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            return SendResult::Sent;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return SendResult::Failed;
        }
        if (attempt > 0 || g_SyslogStalled.load(std::memory_order_relaxed)) {
            return SendResult::QueueFull;
        }
        pollfd entry{fd, POLLOUT, 0};
        if (poll(&entry, 1, kSyslogRoomWaitMs) <= 0) {
            return SendResult::QueueFull;
        }
    }
}

// One syslog datagram in the form syslog(3) sends, from the daemon facility
// with the program's name and process id, to the configured socket. Lost
// lines are not reported to the caller (syslog gives no feedback either);
// lines that found the daemon's queue full are counted.
void SendSyslogLine(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void SendSyslogLine(int priority, const char *format, ...)
{
    char message[kMessageTextSize + 64];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);

    const char *path = g_SyslogPath.load(std::memory_order_acquire);
    if (path == nullptr) {
        path = kDefaultSyslogPath;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t pathLength = strlen(path);
    if (pathLength >= sizeof(address.sun_path)) {
        return;
    }
    memcpy(address.sun_path, path, pathLength + 1);

    char stamp[32] = {};
    const time_t seconds = time(nullptr);
    tm local{};
    if (localtime_r(&seconds, &local) != nullptr) {
        strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &local);
    }
    char datagram[sizeof(message) + 128];
    const int length = snprintf(datagram, sizeof(datagram), "<%d>%s %s[%d]: %s", LOG_DAEMON | priority, stamp,
                                program_invocation_short_name, static_cast<int>(getpid()), message);
    if (length <= 0) {
        return;
    }
    const size_t size = static_cast<size_t>(length) < sizeof(datagram) ? static_cast<size_t>(length)
                                                                        : sizeof(datagram) - 1;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    // Connected, so that a wait for room watches the daemon's queue.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathLength + 1)) == 0) {
        const SendResult result = SendDatagram(fd, datagram, size);
        if (result == SendResult::Sent) {
            g_SyslogStalled.store(false, std::memory_order_relaxed);
        } else if (result == SendResult::QueueFull) {
            g_DroppedSyslogLines.fetch_add(1, std::memory_order_relaxed);
            if (!g_SyslogStalled.exchange(true, std::memory_order_relaxed)) {
                QV_TRACE(TRACE_LEVEL_WARNING, "The syslog daemon is not reading; dropping lines until it does");
            }
        }
    }
    close(fd);
}

int SyslogPriority(ULONG level)
{
    switch (level) {
    case TRACE_LEVEL_CRITICAL:
        return LOG_CRIT;
    case TRACE_LEVEL_ERROR:
        return LOG_ERR;
    case TRACE_LEVEL_WARNING:
        return LOG_WARNING;
    case TRACE_LEVEL_INFORMATION:
        return LOG_INFO;
    case TRACE_LEVEL_VERBOSE:
        return LOG_DEBUG;
    default:
        return LOG_NOTICE;
    }
}

bool IsDebuggerAttached()
{
    FILE *status = fopen("/proc/self/status", "re");
    if (status == nullptr) {
        return false;
    }
    char line[256];
    long tracer = 0;
    while (fgets(line, sizeof(line), status) != nullptr) {
        if (sscanf(line, "TracerPid: %ld", &tracer) == 1) {
            break;
        }
    }
    fclose(status);
    return tracer != 0;
}

// A remembered operator message; one zero-filled pool block.
struct ErrorLogEntry {
    LIST_ENTRY Links;
    LONG64 TimeStamp; // 100-ns units since 1601-01-01 UTC
    ULONG RepeatCount;
    LONG Level;
    LONG Facility;
    char Text[kMessageTextSize];
};

// A report queued for the "errman" worker.
struct ERROR_REPORT_RECORD {
    QUEUE_LIST_ENTRY Links;
    ULONG Facility;
    ULONG Status;
    ULONG File;
    ULONG Line;
    ULONG64 Parameters[3];
};

// The event a report becomes: fixed members for its fields, served before the
// field list.
class ErrorEvent final : public EventFieldList {
public:
    ErrorEvent(ULONG facility, NTSTATUS status, ULONG file, ULONG line, ULONG64 parameter1, ULONG64 parameter2,
               ULONG64 parameter3)
        : SharedObjectBase(nullptr), EventFieldList(nullptr, EVENT_ERROR_EVENT), m_Facility(facility),
          m_Status(static_cast<ULONG>(status)), m_File(file),
          m_Line(line), m_Parameters{parameter1, parameter2, parameter3}
    {
    }
    ~ErrorEvent() override
    {
        if (m_Buffer.Data != nullptr) {
            ExFreePoolWithTag(m_Buffer.Data, QV_TAG_SIZED_DATA);
        }
    }

    // Copies the bytes; without memory the event goes without them.
    void CopyBuffer(const SIZED_BUFFER *buffer)
    {
        if (buffer == nullptr || buffer->Size == 0 || buffer->Data == nullptr) {
            return;
        }
        auto *copy = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, buffer->Size, QV_TAG_SIZED_DATA));
        if (copy == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate sized buffer");
            return;
        }
        memcpy(copy, buffer->Data, buffer->Size);
        m_Buffer.Size = buffer->Size;
        m_Buffer.Data = copy;
    }

    const void *GetFieldData(USHORT fieldId) override
    {
        switch (fieldId) {
        case FIELD_ERROR_STATUS:
            return &m_Status;
        case FIELD_ERROR_FACILITY:
            return &m_Facility;
        case FIELD_ERROR_FILE:
            return &m_File;
        case FIELD_ERROR_LINE:
            return &m_Line;
        case FIELD_ERROR_PARAMETER1:
            return &m_Parameters[0];
        case FIELD_ERROR_PARAMETER2:
            return &m_Parameters[1];
        case FIELD_ERROR_PARAMETER3:
            return &m_Parameters[2];
        case FIELD_ERROR_BUFFER:
            return m_Buffer.Size != 0 ? &m_Buffer : nullptr;
        default:
            return EventFieldList::GetFieldData(fieldId);
        }
    }
    NTSTATUS Marshal() override { return STATUS_SUCCESS; }
    LONG GetEventKind() override { return 0; }

private:
    ULONG m_Facility;
    ULONG m_Status;
    ULONG m_File;
    ULONG m_Line;
    ULONG64 m_Parameters[3];
    SIZED_BUFFER m_Buffer{0, nullptr};
};

void ThrowErrorEvent(ULONG facility, NTSTATUS status, ULONG file, ULONG line, ULONG64 parameter1,
                     ULONG64 parameter2, ULONG64 parameter3, const SIZED_BUFFER *buffer)
{
    auto *event = new (QvPaged, QV_TAG_OBJECT)
        ErrorEvent(facility, status, file, line, parameter1, parameter2, parameter3);
    if (event == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create error event.");
        return;
    }
    event->CopyBuffer(buffer);
    IEventBus *bus = nullptr;
    const NTSTATUS busStatus =
        ComponentContextOps.GetActiveEventBus(nullptr, IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (!NT_SUCCESS(busStatus) || bus == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot get current event bus: %!STATUS!",
                 NT_SUCCESS(busStatus) ? STATUS_UNSUCCESSFUL : busStatus);
        static_cast<IEvent *>(event)->Release();
        return;
    }
    bus->ThrowEvent(static_cast<IEvent *>(event));
    bus->Release();
}

// The kept configuration: a copy of the record whose version word counts
// the references to it.
ULONG *TakeConfigurationReference(ULONG *copy)
{
    __atomic_add_fetch(copy, 1, __ATOMIC_RELAXED);
    return copy;
}

void ReleaseConfiguration(ULONG *copy)
{
    if (copy != nullptr && __atomic_sub_fetch(copy, 1, __ATOMIC_ACQ_REL) == 0) {
        ExFreePoolWithTag(copy, QV_TAG_ERROR_MANAGER);
    }
}

class ErrorManager final : public virtual SharedObjectBase, public IErrorManager, public IConfigurable {
public:
    ErrorManager() : SharedObjectBase(nullptr) { InitializeListHead(&m_Messages); }
    ~ErrorManager() override
    {
        while (!IsListEmpty(&m_Messages)) {
            ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&m_Messages), ErrorLogEntry, Links),
                              QV_TAG_ERROR_LOG_ENTRY);
        }
        m_MessageCount = 0;
        ReleaseConfiguration(m_Configuration);
        m_Configuration = nullptr;
    }

    NTSTATUS InitializeLocks()
    {
        NTSTATUS status = m_ConfigurationLock.Initialize();
        if (NT_SUCCESS(status)) {
            status = m_MessageLock.Initialize();
        }
        return status;
    }

    NTSTATUS StartQueue()
    {
        return Queue::Create("errman", DeferredReport, 1, 0, 0, this, &m_Queue);
    }
    void StopQueue()
    {
        if (m_Queue != nullptr) {
            delete m_Queue;
            m_Queue = nullptr;
        }
    }

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        switch (interfaceId) {
        case IID_IObject:
            return GiveInterface(static_cast<IObject *>(this), object);
        case IID_IConfigurable:
            return GiveInterface(static_cast<IConfigurable *>(this), object);
        case IID_IErrorManager:
            return GiveInterface(static_cast<IErrorManager *>(this), object);
        default:
            *object = nullptr;
            return STATUS_NOT_SUPPORTED;
        }
    }

    ULONG ReportError(ULONG facility, NTSTATUS status, ULONG file, ULONG line, ULONG64 parameter1,
                      ULONG64 parameter2, ULONG64 parameter3, const SIZED_BUFFER *buffer) override;
    void LogMessage(ULONG level, ULONG facility, const char *format, ...) override
        __attribute__((format(printf, 4, 5)))
    {
        va_list args;
        va_start(args, format);
        LogMessageV(level, facility, format, args);
        va_end(args);
    }
    void LogMessageV(ULONG level, ULONG facility, const char *format, va_list args) override
        __attribute__((format(printf, 4, 0)));
    NTSTATUS SetConfiguration(const void *configuration, SIZE_T size) override;

private:
    ULONG FindActions(ULONG facility, NTSTATUS status);
    static void DeferredReport(QUEUE_LIST_ENTRY *item, BOOLEAN discarding, void *context);

    Queue *m_Queue = nullptr;
    RwLock m_ConfigurationLock; // always taken exclusively
    ULONG *m_Configuration = nullptr;
    LIST_ENTRY m_Messages; // most recently seen first
    ULONG m_MessageCount = 0;
    RecursiveMutex m_MessageLock;
};

ULONG ErrorManager::FindActions(ULONG facility, NTSTATUS status)
{
    m_ConfigurationLock.AcquireExclusive();
    ULONG *copy = m_Configuration != nullptr ? TakeConfigurationReference(m_Configuration) : nullptr;
    m_ConfigurationLock.ReleaseExclusive();
    if (copy == nullptr) {
        return 0;
    }
    const auto *header = reinterpret_cast<const ERROR_MANAGER_CONFIG *>(copy);
    const auto *entries = reinterpret_cast<const ERROR_MANAGER_CONFIG_ENTRY *>(header + 1);
    const ULONG severity = static_cast<ULONG>(status) >> 30;
    ULONG actions = 0;
    for (ULONG i = 0; i < header->Count; ++i) {
        const ERROR_MANAGER_CONFIG_ENTRY &entry = entries[i];
        if ((entry.Status == 0 || entry.Status == static_cast<ULONG>(status)) &&
            (entry.Facility == 0 || entry.Facility == facility) && severity >= (entry.MinimumSeverity & 0xFF)) {
            actions = entry.Actions;
            break;
        }
    }
    ReleaseConfiguration(copy);
    return actions;
}

ULONG ErrorManager::ReportError(ULONG facility, NTSTATUS status, ULONG file, ULONG line, ULONG64 parameter1,
                                ULONG64 parameter2, ULONG64 parameter3, const SIZED_BUFFER *buffer)
{
    QV_TRACE(TRACE_LEVEL_ERROR, "ErrorMgr: Facility: %d\nStatus: 0x%x\nFile: %d\nLine: %d\nParameters: 0x%p\t0x%p\t0x%p\n",
             static_cast<int>(facility), static_cast<unsigned>(status), static_cast<int>(file),
             static_cast<int>(line), reinterpret_cast<void *>(parameter1), reinterpret_cast<void *>(parameter2),
             reinterpret_cast<void *>(parameter3));
    const ULONG actions = FindActions(facility, status);
    if ((actions & ERROR_ACTION_SYSLOG) != 0) {
        SendSyslogLine(LOG_ERR, "Velmonquist(%d): Error Manager reported error in %d: %d:%d - 0x%x\n", kSyslogSelf,
                       static_cast<int>(facility), static_cast<int>(file), static_cast<int>(line),
                       static_cast<unsigned>(status));
    }
    if ((actions & ERROR_ACTION_THROW_EVENT) != 0) {
        ThrowErrorEvent(facility, status, file, line, parameter1, parameter2, parameter3, buffer);
    }
    if ((actions & ERROR_ACTION_DEBUG_BREAK) != 0) {
        // Stops in an attached debugger; without one the process goes on.
        if (IsDebuggerAttached()) {
            raise(SIGTRAP);
        } else {
            QV_TRACE(TRACE_LEVEL_WARNING, "ErrorMgr: debugger break for status 0x%x skipped, no debugger attached",
                     static_cast<unsigned>(status));
        }
    }
    return actions;
}

NTSTATUS ErrorManager::SetConfiguration(const void *configuration, SIZE_T size)
{
    if (configuration == nullptr || size <= 7) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid parameter: ConfigPointer = %p, ConfigSize = %Id.", configuration,
                 static_cast<LONG64>(size));
        return STATUS_INVALID_PARAMETER;
    }
    ERROR_MANAGER_CONFIG header;
    memcpy(&header, configuration, sizeof(header));
    if (header.Version != ERROR_MANAGER_CONFIG_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid config version: %ld, required %ld.", static_cast<long>(header.Version),
                 static_cast<long>(ERROR_MANAGER_CONFIG_VERSION));
        return STATUS_INVALID_PARAMETER;
    }
    if (header.Count > ERROR_MANAGER_MAX_ENTRIES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Too many entries: %lu.", static_cast<unsigned long>(header.Count));
        return STATUS_INVALID_PARAMETER;
    }
    const SIZE_T required = sizeof(ERROR_MANAGER_CONFIG) + sizeof(ERROR_MANAGER_CONFIG_ENTRY) * SIZE_T{header.Count};
    if (size != required) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid config size: %Iu, required %Iu.", static_cast<ULONG64>(size),
                 static_cast<ULONG64>(required));
        return STATUS_INVALID_PARAMETER;
    }
    auto *copy = static_cast<ULONG *>(ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG_ERROR_MANAGER));
    if (copy == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate a new configuration (size %Id).", static_cast<LONG64>(size));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(copy, configuration, size);
    copy[0] = 1;

    m_ConfigurationLock.AcquireExclusive();
    ULONG *previous = m_Configuration;
    m_Configuration = copy;
    m_ConfigurationLock.ReleaseExclusive();
    ReleaseConfiguration(previous);
    return STATUS_SUCCESS;
}

void ErrorManager::LogMessageV(ULONG level, ULONG facility, const char *format, va_list args)
{
    auto *entry = static_cast<ErrorLogEntry *>(
        ExAllocatePoolWithTag(PagedPool, sizeof(ErrorLogEntry), QV_TAG_ERROR_LOG_ENTRY));
    if (entry == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "OOM creating log entry");
        return;
    }
    memset(entry, 0, sizeof(*entry));
    entry->TimeStamp = Now();
    entry->Level = static_cast<LONG>(level);
    entry->Facility = static_cast<LONG>(facility);
    vsnprintf(entry->Text, sizeof(entry->Text), format, args);
    const int priority = SyslogPriority(level);

    if ((QvGetAgentFlags() & kAgentFlagDisableLogBuffer) != 0) {
        SendSyslogLine(priority, "Velmonquist(%d): %s\n", static_cast<int>(facility), entry->Text);
        ExFreePoolWithTag(entry, QV_TAG_ERROR_LOG_ENTRY);
        return;
    }

    m_MessageLock.Acquire();
    ErrorLogEntry *found = nullptr;
    for (LIST_ENTRY *link = m_Messages.Flink; link != &m_Messages; link = link->Flink) {
        ErrorLogEntry *candidate = CONTAINING_RECORD(link, ErrorLogEntry, Links);
        if (candidate->Level == entry->Level && candidate->Facility == entry->Facility &&
            memcmp(candidate->Text, entry->Text, sizeof(entry->Text)) == 0) {
            found = candidate;
            break;
        }
    }
    if (found != nullptr && entry->TimeStamp - found->TimeStamp <= kRepeatWindow) {
        // Seen within the window: remembered as the most recent, not written.
        found->RepeatCount += 1;
        RemoveEntryList(&found->Links);
        InsertHeadList(&m_Messages, &found->Links);
        ExFreePoolWithTag(entry, QV_TAG_ERROR_LOG_ENTRY);
    } else {
        if (found != nullptr) {
            RemoveEntryList(&found->Links);
            ExFreePoolWithTag(found, QV_TAG_ERROR_LOG_ENTRY);
        } else {
            m_MessageCount += 1;
        }
        InsertHeadList(&m_Messages, &entry->Links);
        SendSyslogLine(priority, "Velmonquist(%d): %s\n", static_cast<int>(facility), entry->Text);
    }
    if (m_MessageCount > kMaxRememberedMessages) {
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveTailList(&m_Messages), ErrorLogEntry, Links),
                          QV_TAG_ERROR_LOG_ENTRY);
        m_MessageCount -= 1;
    }
    m_MessageLock.Release();
}

void ErrorManager::DeferredReport(QUEUE_LIST_ENTRY *item, BOOLEAN discarding, void *)
{
    auto *record = CONTAINING_RECORD(item, ERROR_REPORT_RECORD, Links);
    // Left over at teardown: no bus to throw on any more.
    if (!discarding) {
        ThrowErrorEvent(record->Facility, static_cast<NTSTATUS>(record->Status), record->File, record->Line,
                        record->Parameters[0], record->Parameters[1], record->Parameters[2], nullptr);
    }
    ExFreePoolWithTag(record, QV_TAG_ERROR_MANAGER);
}

// The instance CreateErrorManager made (not a test's stand-in).
std::atomic<ErrorManager *> g_OwnInstance{nullptr};

} // namespace

IErrorManager *GetErrorManager(ULONG interfaceId)
{
    IErrorManager *manager = g_ErrorManager.load(std::memory_order_acquire);
    if (manager == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetErrorManager is not initialized yet.");
        return nullptr;
    }
    if (interfaceId != IID_IErrorManager) {
        return nullptr;
    }
    return manager;
}

IErrorManager *SetErrorManagerInstance(IErrorManager *instance)
{
    return g_ErrorManager.exchange(instance, std::memory_order_acq_rel);
}

NTSTATUS CreateErrorManager(IErrorManager **manager)
{
    if (manager != nullptr) {
        *manager = nullptr;
    }
    if (g_ErrorManager.load(std::memory_order_acquire) != nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateErrorManager: an error manager already exists");
        return STATUS_UNSUCCESSFUL;
    }
    auto *instance = new (QvNonPaged, QV_TAG_OBJECT) ErrorManager();
    if (instance == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateErrorManager: no memory for the error manager");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = instance->InitializeLocks();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateErrorManager: locks failed: %!STATUS!", status);
        static_cast<IObject *>(instance)->Release();
        return status;
    }
    g_OwnInstance.store(instance, std::memory_order_release);
    SetErrorManagerInstance(static_cast<IErrorManager *>(instance));
    status = instance->StartQueue();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateErrorManager: the errman queue failed: %!STATUS!", status);
        DestroyErrorManager();
        return status;
    }
    if (manager != nullptr) {
        *manager = static_cast<IErrorManager *>(instance);
    }
    return STATUS_SUCCESS;
}

void DestroyErrorManager()
{
    ErrorManager *instance = g_OwnInstance.exchange(nullptr, std::memory_order_acq_rel);
    if (instance == nullptr) {
        return;
    }
    instance->StopQueue();
    // Withdrawn before the last reference goes, so no caller finds it dying.
    IErrorManager *expected = static_cast<IErrorManager *>(instance);
    g_ErrorManager.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    static_cast<IObject *>(instance)->Release();
}

NTSTATUS CreateErrorManagerInstance(ComponentContext *, IObject **object)
{
    *object = nullptr;
    IErrorManager *manager = g_ErrorManager.load(std::memory_order_acquire);
    if (manager == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetErrorManager is not initialized yet.");
        return STATUS_UNSUCCESSFUL;
    }
    manager->AddRef();
    *object = static_cast<IObject *>(manager);
    return STATUS_SUCCESS;
}

void ErrorManagerPrintMessage(ULONG level, ULONG facility, const char *format, ...)
{
    IErrorManager *manager = GetErrorManager(IID_IErrorManager);
    if (manager == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    manager->LogMessageV(level, facility, format, args);
    va_end(args);
}

void SetErrorManagerSyslogPath(const char *path) { g_SyslogPath.store(path, std::memory_order_release); }

ULONG64 GetErrorManagerDroppedSyslogLines() { return g_DroppedSyslogLines.load(std::memory_order_relaxed); }

void SetErrorManagerClock(ERROR_MANAGER_CLOCK clock) { g_Clock.store(clock, std::memory_order_release); }
