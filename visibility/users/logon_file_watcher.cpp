// The logon file watcher and its inotify wrapper.

#define QV_TRACE_FACILITY 15

#include "visibility/users/logon_file_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/work_queue_components.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr LogonFileRow kDefaultTable[LOGON_FILE_ROWS] = {{0, "/var/run/utmp"}};
std::atomic<const LogonFileRow *> g_Table{kDefaultTable};

constexpr ULONG kReadBuffer = 272;
constexpr ULONG kRecordHeader = 16;

} // namespace

const LogonFileRow *InstallLogonFileTableForTest(const LogonFileRow *rows)
{
    return g_Table.exchange(rows != nullptr ? rows : kDefaultTable);
}

ULONG WalkInotifyRecords(const UCHAR *bytes, ULONG length, INOTIFY_RECORD_ROUTINE routine, void *context)
{
    ULONG offset = 0;
    while (length - offset >= kRecordHeader) {
        LONG wd;
        ULONG mask;
        ULONG cookie;
        ULONG nameLength;
        std::memcpy(&wd, bytes + offset, 4);
        std::memcpy(&mask, bytes + offset + 4, 4);
        std::memcpy(&cookie, bytes + offset + 8, 4);
        std::memcpy(&nameLength, bytes + offset + 12, 4);
        if (nameLength > length - offset - kRecordHeader) {
            break;
        }
        const char *name = reinterpret_cast<const char *>(bytes + offset + kRecordHeader);
        const InotifyRecordView record{wd, mask, cookie, name, static_cast<ULONG>(strnlen(name, nameLength))};
        routine(&record, context);
        offset += kRecordHeader + nameLength;
    }
    return offset;
}

// ---- LogonWatchCallback ------------------------------------------------------

LogonWatchCallback *LogonWatchCallback::Create(USHORT index, LogonFileWatcher *owner)
{
    void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(LogonWatchCallback), QV_TAG_LOGON_WATCH_CALLBACK);
    return block == nullptr ? nullptr : new (block) LogonWatchCallback(index, owner);
}

ULONG LogonWatchCallback::AddRef() { return static_cast<ULONG>(m_RefCount.fetch_add(1) + 1); }

ULONG LogonWatchCallback::Release()
{
    const LONG left = m_RefCount.fetch_sub(1) - 1;
    if (left == 0) {
        const ULONG tag = m_TagIndex;
        this->~LogonWatchCallback();
        ExFreePoolWithTag(this, tag);
    }
    return static_cast<ULONG>(left);
}

void LogonWatchCallback::OnWatchEvent(ULONG mask, ULONG, const char *) { m_Owner->OnWatchEvent(m_Index, mask); }

// ---- InotifyWatcher ----------------------------------------------------------

NTSTATUS InotifyWatcher::Open()
{
    Close();
    if (!m_LockReady.load()) {
        const NTSTATUS status = m_ListLock.Initialize();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_LockReady.store(true);
    }
    m_Inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_Inotify < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create inotify fd, errno : %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    m_Wake = eventfd(0, EFD_CLOEXEC);
    if (m_Wake < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create eventfd for inotify poll: %!ERRNO!", errno);
        close(m_Inotify);
        m_Inotify = -1;
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS InotifyWatcher::AddWatch(const char *path, ULONG mask, LogonWatchCallback *callback)
{
    const int wd = inotify_add_watch(m_Inotify, path, mask);
    if (wd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot add inotify watch for %s, errno : %!ERRNO!", path, errno);
        callback->Release();
        return STATUS_UNSUCCESSFUL;
    }
    m_ListLock.Acquire();
    if (m_Count == m_Capacity) {
        const ULONG capacity = m_Capacity == 0 ? 1 : m_Capacity * 2;
        auto *entries = static_cast<Entry *>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(Entry) * static_cast<size_t>(capacity), QV_TAG_INOTIFY_WATCHES));
        if (entries == nullptr) {
            m_ListLock.Release();
            callback->Release();
            inotify_rm_watch(m_Inotify, wd);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (m_Count != 0) {
            std::memcpy(entries, m_Entries, sizeof(Entry) * m_Count);
        }
        ExFreePoolWithTag(m_Entries, QV_TAG_INOTIFY_WATCHES);
        m_Entries = entries;
        m_Capacity = capacity;
    }
    m_Entries[m_Count++] = Entry{wd, callback};
    m_ListLock.Release();
    return STATUS_SUCCESS;
}

void InotifyWatcher::RemoveWatchLocked(LONG watchDescriptor)
{
    for (ULONG index = 0; index < m_Count; ++index) {
        if (m_Entries[index].WatchDescriptor != watchDescriptor) {
            continue;
        }
        if (watchDescriptor != -1) {
            inotify_rm_watch(m_Inotify, watchDescriptor);
        }
        m_Entries[index].Callback->Release();
        std::memmove(&m_Entries[index], &m_Entries[index + 1], sizeof(Entry) * (m_Count - index - 1));
        --m_Count;
        return;
    }
}

void InotifyWatcher::RemoveWatch(LONG watchDescriptor)
{
    if (!m_LockReady.load()) {
        return;
    }
    m_ListLock.Acquire();
    RemoveWatchLocked(watchDescriptor);
    m_ListLock.Release();
}

void InotifyWatcher::RemoveAllWatches()
{
    if (!m_LockReady.load()) {
        return;
    }
    m_ListLock.Acquire();
    for (ULONG index = 0; index < m_Count; ++index) {
        if (m_Entries[index].WatchDescriptor != -1) {
            inotify_rm_watch(m_Inotify, m_Entries[index].WatchDescriptor);
        }
        m_Entries[index].Callback->Release();
    }
    m_Count = 0;
    m_ListLock.Release();
}

ULONG InotifyWatcher::WatchCount()
{
    m_ListLock.Acquire();
    const ULONG count = m_Count;
    m_ListLock.Release();
    return count;
}

void InotifyWatcher::Wake()
{
    if (m_Wake >= 0) {
        const uint64_t one = 1;
        (void)!write(m_Wake, &one, sizeof(one));
    }
}

void InotifyWatcher::Close()
{
    Wake();
    RemoveAllWatches();
    ExFreePoolWithTag(m_Entries, QV_TAG_INOTIFY_WATCHES);
    m_Entries = nullptr;
    m_Capacity = 0;
    if (m_Wake >= 0) {
        close(m_Wake);
        m_Wake = -1;
    }
    if (m_Inotify >= 0) {
        close(m_Inotify);
        m_Inotify = -1;
    }
}

void InotifyWatcher::OnRecord(const InotifyRecordView *record, void *context)
{
    auto *watcher = static_cast<InotifyWatcher *>(context);
    // The callback runs without the lock on a reference of its own, so a
    // removal on another thread cannot free it under the call.
    LogonWatchCallback *callback = nullptr;
    watcher->m_ListLock.Acquire();
    for (ULONG index = 0; index < watcher->m_Count; ++index) {
        if (watcher->m_Entries[index].WatchDescriptor == record->WatchDescriptor) {
            callback = watcher->m_Entries[index].Callback;
            callback->AddRef();
            break;
        }
    }
    if (callback != nullptr && (record->Mask & IN_IGNORED) != 0) {
        // The kernel removed the watch already; only the entry goes.
        for (ULONG index = 0; index < watcher->m_Count; ++index) {
            if (watcher->m_Entries[index].WatchDescriptor == record->WatchDescriptor) {
                watcher->m_Entries[index].WatchDescriptor = -1;
                watcher->RemoveWatchLocked(-1);
                break;
            }
        }
    }
    watcher->m_ListLock.Release();
    if (callback != nullptr) {
        callback->OnWatchEvent(record->Mask, record->Cookie, record->Name);
        callback->Release();
    }
}

NTSTATUS InotifyWatcher::Poll(LONG timeoutMs)
{
    pollfd fds[2] = {{m_Wake, POLLIN, 0}, {m_Inotify, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, timeoutMs) >= 0) {
            break;
        }
        if (errno == ENOMEM) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if ((fds[0].revents & POLLIN) != 0) {
        return STATUS_CANCELLED;
    }
    if ((fds[1].revents & POLLERR) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if ((fds[1].revents & POLLIN) == 0) {
        return STATUS_SUCCESS;
    }
    // Large enough for one record with a full name, so a read never fails
    // with EINVAL.
    alignas(struct inotify_event) UCHAR buffer[sizeof(struct inotify_event) + NAME_MAX + 1 + kReadBuffer];
    for (;;) {
        const ssize_t read = ::read(m_Inotify, buffer, sizeof(buffer));
        if (read < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        }
        if (read == 0) {
            return STATUS_SUCCESS;
        }
        WalkInotifyRecords(buffer, static_cast<ULONG>(read), OnRecord, this);
    }
}

// ---- LogonFileWatcher --------------------------------------------------------

LogonFileWatcher::LogonFileWatcher(ComponentContext *context) : ObjectBase(context), m_Table(g_Table.load()) {}

LogonFileWatcher::~LogonFileWatcher()
{
    StopWatching();
    m_Watcher.Close();
    if (m_OwnsThrower) {
        ReleaseInterface(m_Thrower);
    }
    ReleaseInterface(m_QueueObject);
}

NTSTATUS LogonFileWatcher::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<EventSource *>(this)), object);
    case IID_IEventSource:
        return GiveInterface(static_cast<EventSource *>(this), object);
    case IID_IInterfaceReceiver:
        return GiveInterface(static_cast<IInterfaceReceiver *>(this), object);
    case IID_ISingletonComponent:
        return GiveInterface(static_cast<ISingletonComponent *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS LogonFileWatcher::Initialize()
{
    NTSTATUS status = m_Watcher.Open();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize the file watcher: %!STATUS!", status);
        return status;
    }
    IWorkQueueObject *queue = nullptr;
    status = ComponentContextOps.CreateInstance(GetContext(), CLID_WorkQueuePassive, IID_IWorkQueue,
                                                reinterpret_cast<void **>(&queue));
    if (!NT_SUCCESS(status) || queue == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create work queue for Add logon watches: %!STATUS!", status);
        return status;
    }
    m_Queue = queue;
    m_QueueObject = queue;
    status = ComponentContextOps.CreateInstance(GetContext(), CLID_ThrowEvent, IID_IThrowEvent,
                                                reinterpret_cast<void **>(&m_Thrower));
    if (!NT_SUCCESS(status) || m_Thrower == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
        return status;
    }
    m_OwnsThrower = true;
    return STATUS_SUCCESS;
}

NTSTATUS LogonFileWatcher::InitializeForTest(IWorkQueue *queue, IThrowEvent *thrower)
{
    const NTSTATUS status = m_Watcher.Open();
    m_Queue = queue;
    m_Thrower = thrower;
    return status;
}

NTSTATUS LogonFileWatcher::StartWatching()
{
    // Without descriptors the thread would block in poll for good.
    if (!m_Watcher.IsOpen()) {
        const NTSTATUS opened = m_Watcher.Open();
        if (!NT_SUCCESS(opened)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize the file watcher: %!STATUS!", opened);
            return opened;
        }
    }
    NTSTATUS status = m_Queue->CreateWorkItem(AddLogonWatches, nullptr, this, &m_WorkItem);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create Add logon watches work item: %!STATUS!", status);
        m_WorkItem = nullptr;
        return status;
    }
    // A restart watches afresh: Stop removed every watch.
    for (auto &watched : m_Watched) {
        watched.exchange(false);
    }
    status = m_Queue->ActivateWorkItem(m_WorkItem, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot activate Add logon watches work item in start: %!STATUS!", status);
    } else {
        status = QvCreateThreadManager(&m_ThreadManager);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not create thread manager: %!STATUS!", status);
        } else {
            m_Running.exchange(true);
            status = QvCreateThread(&m_Thread, "userwatcher", m_ThreadManager, WatchThread, this);
            m_ThreadStarted = NT_SUCCESS(status);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "QvCreateThread failed: %!STATUS!", status);
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        if (m_Running.exchange(false)) {
            m_Watcher.Wake();
        }
        QvDestroyThreadManager(m_ThreadManager);
        m_ThreadManager = nullptr;
        m_Queue->DeleteWorkItem(m_WorkItem);
        m_WorkItem = nullptr;
    }
    return status;
}

void LogonFileWatcher::StopWatching()
{
    // The thread first (it may re-arm the item), then the item (waiting for
    // a run that adds a watch), then the watches.
    if (m_ThreadStarted) {
        m_Running.exchange(false);
        m_Watcher.Wake();
        QvWaitForThread(&m_Thread, m_ThreadManager);
        QvDestroyThreadManager(m_ThreadManager);
        m_ThreadManager = nullptr;
        m_ThreadStarted = false;
    }
    if (m_WorkItem != nullptr) {
        m_Queue->DeleteWorkItem(m_WorkItem);
        m_WorkItem = nullptr;
    }
    // Fresh descriptors: the wake value stays readable and the removed
    // watches' IN_IGNORED records would be queued for a later Start.
    (void)m_Watcher.Open();
    for (auto &watched : m_Watched) {
        watched.exchange(false);
    }
}

void LogonFileWatcher::AddLogonWatches(WORK_ITEM_HANDLE handle, void *context)
{
    auto *watcher = static_cast<LogonFileWatcher *>(context);
    if (watcher->m_Watched[0].load()) {
        return;
    }
    if (NT_SUCCESS(watcher->CreateWatch(0, IN_MODIFY | IN_IGNORED))) {
        watcher->m_Watched[0].exchange(true);
        watcher->m_WatchesAdded.fetch_add(1);
        return;
    }
    const NTSTATUS status = watcher->m_Queue->ActivateWorkItem(handle, LOGON_WATCH_RETRY_MS);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot activate Add logon watches work item in callback: %!STATUS!", status);
    }
}

NTSTATUS LogonFileWatcher::CreateWatch(USHORT index, ULONG mask)
{
    const char *path = m_Table[index].Path;
    if (access(path, F_OK) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    LogonWatchCallback *callback = LogonWatchCallback::Create(m_Table[index].Index, this);
    NTSTATUS status = callback == nullptr ? STATUS_INSUFFICIENT_RESOURCES : m_Watcher.AddWatch(path, mask, callback);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create watch for %s %!STATUS!", path, status);
    }
    return status;
}

void LogonFileWatcher::WatchThread(void *context)
{
    auto *watcher = static_cast<LogonFileWatcher *>(context);
    while (watcher->m_Running.load()) {
        const NTSTATUS status = watcher->m_Watcher.Poll(-1);
        if (!NT_SUCCESS(status)) {
            if (status != STATUS_CANCELLED) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Error in executing the watch %!STATUS!", status);
            }
            break;
        }
    }
    watcher->m_Running.exchange(false);
}

void LogonFileWatcher::OnWatchEvent(USHORT index, ULONG mask)
{
    if ((mask & IN_MODIFY) != 0) {
        ThrowLogonRecordModified(index);
        return;
    }
    if ((mask & IN_IGNORED) != 0) {
        m_Watched[index].exchange(false);
        WORK_ITEM_HANDLE item = m_WorkItem;
        const NTSTATUS status = item != nullptr ? m_Queue->ActivateWorkItem(item, 0) : STATUS_SUCCESS;
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot activate Add logon watches work item : %!STATUS!", status);
        }
    }
}

void LogonFileWatcher::ThrowLogonRecordModified(USHORT index)
{
    const THROW_EVENT_FIELD fields[] = {{FIELD_LOGON_FILE, &index}};
    const THROW_EVENT_FIELD_LIST list{fields, 1};
    const NTSTATUS status = m_Thrower->PopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_LOGON_RECORD_MODIFIED, &list);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not fast populate LogonRecordModified event: %!STATUS!", status);
    }
}
