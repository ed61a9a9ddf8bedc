#pragma once
// LogonFileWatcher (class 0x1000438, a singleton of the class table): an event source that
// throws LogonRecordModified for every inotify modification of the login
// record file, from its "userwatcher" thread. The watch is added from a work
// item that retries every 5 s while the file is missing and again after the
// file was deleted or replaced (IN_IGNORED).

#include <atomic>

#include "core/event_components.h"
#include "core/object.h"
#include "core/throw_event.h"
#include "runtime/sync/locks.h"
#include "runtime/sync/thread.h"
#include "runtime/work/work_queue.h"

inline constexpr ULONG CLID_LogonFileWatcher = 0x1000438;
inline constexpr ULONG QV_TAG_INOTIFY_WATCHES = 1535;
inline constexpr ULONG QV_TAG_LOGON_WATCH_CALLBACK = 1536;
inline constexpr ULONG LOGON_WATCH_RETRY_MS = 5000;

// One watched file: its index (what LogonFile carries) and path.
struct LogonFileRow {
    USHORT Index;
    const char *Path;
};
inline constexpr ULONG LOGON_FILE_ROWS = 1;

// Tests: another table of LOGON_FILE_ROWS rows (null restores "/var/run/utmp");
// the rows must outlive the watchers that read them.
const LogonFileRow *InstallLogonFileTableForTest(const LogonFileRow *rows);

// One inotify record as the walker hands it out.
struct InotifyRecordView {
    LONG WatchDescriptor;
    ULONG Mask;
    ULONG Cookie;
    const char *Name; // the name bytes after the record (empty for a file watch)
    ULONG NameLength;
};
using INOTIFY_RECORD_ROUTINE = void (*)(const InotifyRecordView *record, void *context);

// Walks the records of one read() of an inotify descriptor; a record whose
// name runs past the bytes ends the walk. Returns the bytes consumed.
ULONG WalkInotifyRecords(const UCHAR *bytes, ULONG length, INOTIFY_RECORD_ROUTINE routine, void *context);

class LogonFileWatcher;

// A counted callback of one watch.
class LogonWatchCallback {
public:
    static LogonWatchCallback *Create(USHORT index, LogonFileWatcher *owner);
    ULONG AddRef();
    ULONG Release();
    ULONG GetRefCount() const { return static_cast<ULONG>(m_RefCount.load()); }
    void OnWatchEvent(ULONG mask, ULONG cookie, const char *name);
    USHORT Index() const { return m_Index; }

private:
    LogonWatchCallback(USHORT index, LogonFileWatcher *owner) : m_Index(index), m_Owner(owner) {}

    ULONG m_TagIndex = QV_TAG_LOGON_WATCH_CALLBACK;
    std::atomic<LONG> m_RefCount{1};
    USHORT m_Index;
    LogonFileWatcher *m_Owner;
};

// inotify with a wake eventfd. The watch list is guarded by one lock; the
// poll loop calls callbacks on a snapshot of it.
class InotifyWatcher {
public:
    InotifyWatcher() = default;
    ~InotifyWatcher() { Close(); }
    InotifyWatcher(const InotifyWatcher &) = delete;
    InotifyWatcher &operator=(const InotifyWatcher &) = delete;

    NTSTATUS Open();
    // Takes over the callback's reference.
    NTSTATUS AddWatch(const char *path, ULONG mask, LogonWatchCallback *callback);
    void RemoveWatch(LONG watchDescriptor);
    // STATUS_SUCCESS, STATUS_CANCELLED (woken), STATUS_UNSUCCESSFUL or
    // STATUS_INSUFFICIENT_RESOURCES.
    NTSTATUS Poll(LONG timeoutMs);
    void Wake();
    void RemoveAllWatches();
    void Close();
    ULONG WatchCount();
    bool IsOpen() const { return m_Inotify >= 0 && m_Wake >= 0; }

private:
    struct Entry {
        LONG WatchDescriptor;
        LogonWatchCallback *Callback;
    };
    static void OnRecord(const InotifyRecordView *record, void *context);
    void RemoveWatchLocked(LONG watchDescriptor);

    int m_Inotify = -1;
    int m_Wake = -1;
    std::atomic<bool> m_LockReady{false};
    Mutex m_ListLock;
    ULONG m_Count = 0;
    ULONG m_Capacity = 0;
    Entry *m_Entries = nullptr;
};

class LogonFileWatcher : public ObjectBase, public EventSource, public IInterfaceReceiver, public ISingletonComponent {
public:
    explicit LogonFileWatcher(ComponentContext *context);
    ~LogonFileWatcher() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS PushInterface(ULONG, ULONG, void *) override { return STATUS_SUCCESS; }
    void OnConfigurationCommitted(ComponentContext *context) override { m_Context = context; }

    NTSTATUS Initialize();
    // Tests: a given queue and thrower (references are not taken; both must
    // outlive the watcher).
    NTSTATUS InitializeForTest(IWorkQueue *queue, IThrowEvent *thrower);

    NTSTATUS OnStart() override { return StartWatching(); }
    NTSTATUS OnStop() override
    {
        StopWatching();
        return STATUS_SUCCESS;
    }
    NTSTATUS StartWatching();
    void StopWatching();

    bool IsWatching(USHORT index) const { return m_Watched[index].load(); }
    bool IsRunning() const { return m_Running.load(); }
    // Watches added since construction (tests).
    ULONG WatchesAdded() const { return m_WatchesAdded.load(); }

    // From the watch callbacks, on the watch thread.
    void OnWatchEvent(USHORT index, ULONG mask);

private:
    static void AddLogonWatches(WORK_ITEM_HANDLE handle, void *context);
    static void WatchThread(void *context);
    NTSTATUS CreateWatch(USHORT index, ULONG mask);
    void ThrowLogonRecordModified(USHORT index);

    QV_THREAD_MANAGER m_ThreadManager = nullptr;
    QV_THREAD m_Thread{};
    bool m_ThreadStarted = false;
    IWorkQueue *m_Queue = nullptr;
    IObject *m_QueueObject = nullptr; // the reference behind m_Queue when created here
    WORK_ITEM_HANDLE m_WorkItem = nullptr;
    InotifyWatcher m_Watcher;
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_Watched[2] = {false, false};
    std::atomic<ULONG> m_WatchesAdded{0};
    const LogonFileRow *m_Table = nullptr;
    IThrowEvent *m_Thrower = nullptr;
    bool m_OwnsThrower = false;
};
