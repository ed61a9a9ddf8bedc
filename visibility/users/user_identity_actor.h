#pragma once
// UserIdentityActor (class 0x40003FF): reports the user identities active on
// the host. A scan request reads the real and effective uid of every process
// from its status file, resolves each distinct uid and throws
// UserIdentityEvent for identities that are new or renamed; every 72 hours a
// scan reports them all again, and an identity no longer active is reported
// once without a time stamp and forgotten. A single-uid request reports one
// uid. The work runs on the actor's own "usridnt" queue.

#include <atomic>

#include "core/object.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "detect/model/system_tag_actor.h"
#include "runtime/sync/locks.h"
#include "runtime/tables/avl_table.h"
#include "runtime/work/queue.h"
#include "visibility/users/user_info.h"

inline constexpr ULONG CLID_UserIdentityActor = 0x40003FF;
inline constexpr ULONG64 USER_IDENTITY_FIRST_TAG = 0x0000180000000881ull;
inline constexpr ULONG64 USER_IDENTITY_SECOND_TAG = 0x0000180000000884ull;
// Set at run time while the actor is enabled, cleared while it is not.
inline constexpr ULONG64 USER_IDENTITY_RUNTIME_TAG = 0x000014000000090Dull;
inline constexpr ULONG USER_IDENTITY_QUEUE_LIMIT = 1000;
inline constexpr ULONG USER_IDENTITY_ACTIVE_WARNING = 100;
inline constexpr ULONG64 USER_IDENTITY_REPORT_INTERVAL = 2592000000000ull; // 72 h in 100 ns
inline constexpr ULONG QV_TAG_USER_IDENTITY = 1458;

// One "Uid:" line of a status file as the kernel writes it ("Uid:" then
// four decimal ids separated by tabs): the real and effective uid.
// STATUS_NOT_FOUND for any other line.
NTSTATUS ParseUidLine(const char *line, size_t length, ULONG *real, ULONG *effective);
// The first Uid line of a status file's text; STATUS_UNSUCCESSFUL without one.
NTSTATUS ParseStatusUids(const char *text, size_t length, ULONG *real, ULONG *effective);
// The same from a file; a file that cannot be opened gives its status.
NTSTATUS ReadStatusUids(const char *path, ULONG *real, ULONG *effective);

// The distinct ids of one scan, in ascending order.
class ActiveIdSet {
public:
    ActiveIdSet();
    ~ActiveIdSet() { Clear(); }
    ActiveIdSet(const ActiveIdSet &) = delete;
    ActiveIdSet &operator=(const ActiveIdSet &) = delete;

    NTSTATUS Insert(ULONG id);
    bool Contains(ULONG id);
    ULONG Count();
    void Clear();
    // Ascending; restart is null for the first call.
    const ULONG *Next(void **restart);

private:
    static PVOID Allocate(RTL_GENERIC_TABLE *table, ULONG size);
    static void Free(RTL_GENERIC_TABLE *table, PVOID buffer);
    static RTL_GENERIC_COMPARE_RESULTS Compare(RTL_GENERIC_TABLE *table, PVOID first, PVOID second);
    RTL_GENERIC_TABLE m_Table;
};

// Every process directory under procRoot ("/proc/"): its real and effective
// uid. Processes that exit meanwhile are skipped.
NTSTATUS EnumerateActiveIds(const char *procRoot, ActiveIdSet *set);

class UserIdentityActor : public Actor, public ISystemTagReceiver {
public:
    explicit UserIdentityActor(ComponentContext *context);
    ~UserIdentityActor() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    // Always success; a failed step leaves the actor disabled.
    NTSTATUS Initialize();
    // Tests: the resolver and thrower given (references taken), another
    // process root, both tags present.
    NTSTATUS InitializeForTest(IUserInfoResolver *resolver, IThrowEvent *thrower, const char *procRoot);

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    void OnSystemTagsChanged(ITagCollection *tags) override;

    void ScanAll();
    void ResolveUid(ULONG uid);
    bool IsEnabled() const { return m_Enabled.load(); }

    // Tests: a clock for the 72-hour interval (null: CLOCK_MONOTONIC_RAW);
    // a hook the worker runs before each entry; the queue's depth.
    void SetClockForTest(ULONG64 (*clock)()) { m_Clock = clock; }
    void SetWorkerHookForTest(void (*hook)(void *), void *context)
    {
        m_WorkerHookContext = context;
        m_WorkerHook.store(hook);
    }
    LONG64 QueueDepth() const { return m_Queue != nullptr ? m_Queue->GetDepth() : 0; }
    // Scans finished (tests wait on it).
    ULONG ScansDone() const { return m_ScansDone.load(); }
    ULONG SinglesDone() const { return m_SinglesDone.load(); }

private:
    struct Entry;
    struct Node;
    static void ScanRoutine(QUEUE_LIST_ENTRY *item, BOOLEAN discarding, void *context);
    NTSTATUS StartQueue();
    NTSTATUS UpdateEnablement();
    void ReportIdentities(ActiveIdSet *set);
    NTSTATUS ResolveAndRecord(ULONG uid, bool single, bool force);
    NTSTATUS RecordIdentity(ULONG uid, ULONG gid, PCANSI_STRING name, bool single, bool force);
    NTSTATUS ThrowIdentity(ULONG uid, ULONG gid, PCANSI_STRING name, bool withTime, bool periodic);
    void ThrowTelemetry(ULONG code, ULONG location, ULONG64 value);
    void FreeTree();
    ULONG64 Now() const;

    // Thread scanner.
    Mutex m_ScannerLock;
    void *m_Tree = nullptr;
    ULONG64 m_LastFullReport = 0;
    Queue *m_Queue = nullptr;
    bool m_Started = false;
    std::atomic<bool> m_ScanPending{false};
    std::atomic<bool> m_Stopping{false};
    IUserInfoResolver *m_Resolver = nullptr;
    const char *m_ProcRoot = "/proc/";

    SystemTagNotification m_Registration;
    Mutex m_EnablementLock;
    bool m_LockReady = false;
    bool m_Registered = false;
    bool m_FirstTag = false;
    bool m_SecondTag = false;
    std::atomic<bool> m_Enabled{false};
    IThrowEvent *m_Thrower = nullptr;

    ULONG64 (*m_Clock)() = nullptr;
    std::atomic<void (*)(void *)> m_WorkerHook{nullptr};
    void *m_WorkerHookContext = nullptr;
    std::atomic<ULONG> m_ScansDone{0};
    std::atomic<ULONG> m_SinglesDone{0};
};
