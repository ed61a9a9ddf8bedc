#pragma once
// LogonRecordMonitor (class 0x40004BB): turns the login record files into
// logon events. A change of utmp (LogonRecordModified) re-reads it and throws
// UserLogon and UserLogoff for the logins that appeared and went; a
// BtmpRecordCheck reads what btmp gained since the last check (only when its
// size or time moved) and throws UserLogonFailed for each new record. Users
// are resolved through the user information resolver.

#include <atomic>
#include <memory>

#include "core/object.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "runtime/sync/locks.h"
#include "visibility/users/logon_records.h"
#include "visibility/users/user_info.h"

inline constexpr ULONG CLID_LogonRecordMonitor = 0x40004BB;
inline constexpr ULONG64 LOGON_MONITOR_ENABLE_TAG = 0x0000180000000883ull;
inline constexpr ULONG64 LOGON_MONITOR_DISABLE_TAG = 0x0000180000000319ull;
inline constexpr ULONG LOGON_UTMP_LIMIT = 1000;
inline constexpr ULONG LOGON_BTMP_TAIL = 100;
// Most records read from what btmp gained in one check; older ones beyond
// it are counted as skipped.
inline constexpr ULONG LOGON_BTMP_APPENDED_LIMIT = 10000;

struct LogonRecordPaths {
    const char *Utmp;
    const char *Btmp;
};

class LogonRecordMonitor final : public Actor {
public:
    explicit LogonRecordMonitor(ComponentContext *context);
    ~LogonRecordMonitor() override;

    NTSTATUS Initialize();
    // Tests: the resolver and thrower given (references taken) and other files.
    NTSTATUS InitializeForTest(IUserInfoResolver *resolver, IThrowEvent *thrower, const LogonRecordPaths &paths);

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    void OnTags(ITagCollection *tags);
    // The two triggers with their LogonFile value (null: the field is absent).
    void OnLogonRecordModified(const USHORT *logonFile);
    void OnBtmpRecordCheck(const USHORT *logonFile);

    bool IsEnabled();
    // btmp records that arrived faster than one check reads (tests, telemetry).
    ULONG64 SkippedBtmpRecords() const { return m_SkippedBtmp.load(); }

private:
    NTSTATUS CommonInitialize();
    void RefreshUtmp();
    void RefreshBtmp();
    NTSTATUS ThrowLogonEvent(ULONG eventId, const LogonRecord *record);

    IUserInfoResolver *m_Resolver = nullptr;
    IThrowEvent *m_Thrower = nullptr;
    LogonRecordPaths m_Paths;

    std::unique_ptr<BtmpxAvlSet> m_Btmp;
    Mutex m_BtmpLock;
    bool m_BtmpBaseline = false;
    LONG64 m_BtmpMtimeSeconds = 0;
    LONG64 m_BtmpMtimeNanoseconds = 0;
    LONG64 m_BtmpSize = 0;
    ULONG64 m_BtmpDevice = 0;
    ULONG64 m_BtmpInode = 0;
    ULONG64 m_BtmpConsumed = 0; // end of the last whole record read
    std::atomic<ULONG64> m_SkippedBtmp{0};

    std::unique_ptr<UtmpxAvlSet> m_Utmp;
    Mutex m_UtmpLock;
    RwLock m_EnablementLock;
    bool m_Enabled = false;
    bool m_Initialized = false;
};
