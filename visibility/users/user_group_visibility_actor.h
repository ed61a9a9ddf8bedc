#pragma once
// UserGroupVisibilityActor (class 0x4000492): reports accounts and groups
// created and deleted and membership changes. Switched on by a system tag it
// takes a baseline snapshot; each later critical-file event for
// "/etc/passwd" or "/etc/group" checks whether a file really changed, reads a
// new snapshot, throws one event per difference and keeps the new snapshot.
// Nothing is polled. Off for good on a platform that blocks
// "/etc/nsswitch.conf".

#include <atomic>

#include "core/object.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "runtime/sync/locks.h"
#include "visibility/users/user_changes.h"
#include "visibility/users/user_snapshot.h"

inline constexpr ULONG CLID_UserGroupVisibilityActor = 0x4000492;
inline constexpr ULONG64 USER_GROUP_VISIBILITY_TAG = 0x000018000000090Full;

class UserGroupVisibilityActor final : public Actor {
public:
    explicit UserGroupVisibilityActor(ComponentContext *context);
    ~UserGroupVisibilityActor() override;

    NTSTATUS Initialize();
    // Tests: a given thrower (a reference is taken) and other account files
    // for the change check.
    NTSTATUS InitializeForTest(IThrowEvent *thrower, const char *passwd, const char *group);

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    void OnTagsEvent(ITagCollection *tags);
    void OnCriticalFile(PCUNICODE_STRING path);

    bool IsEnabled() const { return m_Enabled.load(); }
    bool HasBaseline() const { return m_UsersValid && m_GroupsValid; }
    // Refreshes that got past the pending-refresh flag (tests).
    ULONG RefreshCount() const { return m_Refreshes.load(); }
    // Tests: runs inside each refresh after it took the lock.
    void SetRefreshHookForTest(void (*hook)(void *), void *context)
    {
        m_RefreshHook = hook;
        m_RefreshHookContext = context;
    }
    UserGroupReader *ReaderForTest() { return &m_Reader; }

private:
    NTSTATUS EnableUserGroupVisibility();
    void RefreshUserGroupData();
    void Reset();
    NTSTATUS CommonInitialize();

    UserGroupSnapshot m_Current;
    bool m_UsersValid = false;
    bool m_GroupsValid = false;
    AccountFileState m_Passwd;
    AccountFileState m_Group;
    Mutex m_Lock;
    std::atomic<bool> m_Enabled{false};
    IThrowEvent *m_Thrower = nullptr;
    bool m_Disabled = false;
    std::atomic<bool> m_PendingRefresh{false};
    std::atomic<bool> m_Cancel{false};
    UserGroupReader m_Reader{&m_Cancel};
    std::atomic<ULONG> m_Refreshes{0};
    void (*m_RefreshHook)(void *) = nullptr;
    void *m_RefreshHookContext = nullptr;
};
