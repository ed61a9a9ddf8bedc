// The logon record monitor.

#define QV_TRACE_FACILITY 15

#include "visibility/users/logon_record_monitor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <new>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr ULONG kTypeTags = EVENT_CURRENT_SYSTEM_TAGS & 0xFFFF;
constexpr ULONG kTypeModified = EVENT_LOGON_RECORD_MODIFIED & 0xFFFF;
constexpr ULONG kTypeBtmpCheck = EVENT_BTMP_RECORD_CHECK & 0xFFFF;
constexpr ULONG64 kEnableTag = LOGON_MONITOR_ENABLE_TAG;
constexpr ULONG64 kDisableTag = LOGON_MONITOR_DISABLE_TAG;
constexpr ULONG kUtmpChunk = 8192;
constexpr ULONG kBtmpChunk = 4096;
constexpr LogonRecordPaths kDefaultPaths{"/var/run/utmp", "/var/log/btmp"};

struct InsertContext {
    AvlSet *Set;
    bool BtmpTypes;
};

NTSTATUS InsertRecord(const LogonRecord *record, void *context)
{
    auto *insert = static_cast<InsertContext *>(context);
    const SHORT type = LogonRecordType(record);
    if (type == LOGON_USER_PROCESS || (insert->BtmpTypes && type == LOGON_LOGIN_PROCESS)) {
        return insert->Set->Insert(record);
    }
    return STATUS_SUCCESS;
}

// Reads up to limit records from the descriptor's position into the set
// (emptied first); a failure empties it again.
NTSTATUS ReadRecordsInto(int fd, ULONG chunk, ULONG limit, bool btmpTypes, AvlSet *set)
{
    set->Clear();
    InsertContext context{set, btmpTypes};
    ULONG count = 0;
    const NTSTATUS status = ReadLogonRecords(fd, chunk, limit, InsertRecord, &context, &count);
    if (!NT_SUCCESS(status)) {
        set->Clear();
    }
    return status;
}

ULONG64 RealTimeNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return QvUnixTimeToSystemTime(now.tv_sec, now.tv_nsec);
}

} // namespace

LogonRecordMonitor::LogonRecordMonitor(ComponentContext *context) : Actor(context), m_Paths(kDefaultPaths) {}

LogonRecordMonitor::~LogonRecordMonitor()
{
    m_EnablementLock.Destroy();
    m_UtmpLock.Destroy();
    m_Utmp.reset();
    m_BtmpLock.Destroy();
    m_Btmp.reset();
    ReleaseInterface(m_Resolver);
    ReleaseInterface(m_Thrower);
}

NTSTATUS LogonRecordMonitor::CommonInitialize()
{
    m_Btmp.reset(new (std::nothrow) BtmpxAvlSet());
    if (!m_Btmp) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize BtmpxAvlSet (%!STATUS!)", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = m_BtmpLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize lock for BtmpxAvlSet (%!STATUS!)", status);
        return status;
    }
    m_Utmp.reset(new (std::nothrow) UtmpxAvlSet());
    if (!m_Utmp) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize UtmpxAvlSet (%!STATUS!)", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = m_UtmpLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize lock for UtmpxAvlSet (%!STATUS!)", status);
        return status;
    }
    status = m_EnablementLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize lock for enablement flag (%!STATUS!)", status);
        return status;
    }
    m_Initialized = true;
    return STATUS_SUCCESS;
}

NTSTATUS LogonRecordMonitor::Initialize()
{
    NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_UserInfoResolver, IID_IUserInfoResolver,
                                                         reinterpret_cast<void **>(&m_Resolver));
    if (!NT_SUCCESS(status) || m_Resolver == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create instance of CLID_UserInfoResolver: %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    status = m_Resolver->GetInitStatus();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Initialization of UserInfoResolver failed: %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    status = ComponentContextOps.CreateInstance(GetContext(), CLID_ThrowEvent, IID_IThrowEvent,
                                                reinterpret_cast<void **>(&m_Thrower));
    if (!NT_SUCCESS(status) || m_Thrower == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance(PopulateEvent) failed (%!STATUS!)", status);
        return STATUS_SUCCESS;
    }
    (void)CommonInitialize();
    return STATUS_SUCCESS;
}

NTSTATUS LogonRecordMonitor::InitializeForTest(IUserInfoResolver *resolver, IThrowEvent *thrower,
                                               const LogonRecordPaths &paths)
{
    resolver->AddRef();
    m_Resolver = resolver;
    thrower->AddRef();
    m_Thrower = thrower;
    m_Paths = paths;
    return CommonInitialize();
}

bool LogonRecordMonitor::IsEnabled()
{
    m_EnablementLock.AcquireShared();
    const bool enabled = m_Enabled;
    m_EnablementLock.ReleaseShared();
    return enabled;
}

void LogonRecordMonitor::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    if (!m_Initialized) {
        return;
    }
    const ULONG type = event->GetEventId() & 0xFFFF;
    if (type == kTypeTags) {
        const auto *field = static_cast<ITagCollection *const *>(event->GetFieldData(FIELD_TAGS));
        if (field == nullptr || *field == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve tag collection");
            return;
        }
        OnTags(*field);
    } else if (type == kTypeModified) {
        OnLogonRecordModified(static_cast<const USHORT *>(event->GetFieldData(FIELD_LOGON_FILE)));
    } else if (type == kTypeBtmpCheck) {
        OnBtmpRecordCheck(static_cast<const USHORT *>(event->GetFieldData(FIELD_LOGON_FILE)));
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received unexpected event: %u", type);
    }
}

void LogonRecordMonitor::OnTags(ITagCollection *tags)
{
    if (!m_Initialized) {
        return;
    }
    m_EnablementLock.AcquireExclusive();
    const bool on = tags->ContainsTag(&kEnableTag) && !tags->ContainsTag(&kDisableTag);
    if (on) {
        if (!m_Enabled) {
            m_Enabled = true;
            RefreshBtmp();
            RefreshUtmp();
        }
    } else if (m_Enabled) {
        m_Enabled = false;
        m_BtmpLock.Acquire();
        m_Btmp->Clear();
        m_BtmpBaseline = false;
        m_BtmpLock.Release();
        m_UtmpLock.Acquire();
        m_Utmp->Clear();
        m_UtmpLock.Release();
    }
    m_EnablementLock.ReleaseExclusive();
}

void LogonRecordMonitor::OnLogonRecordModified(const USHORT *logonFile)
{
    if (!m_Initialized || !IsEnabled()) {
        return;
    }
    if (logonFile == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received LogonRecordModified event with a null LogonFile field");
    } else if (*logonFile != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received LogonRecordModified event with an invalid LogonFile field");
    } else {
        RefreshUtmp();
    }
}

void LogonRecordMonitor::OnBtmpRecordCheck(const USHORT *logonFile)
{
    if (!m_Initialized || !IsEnabled()) {
        return;
    }
    if (logonFile == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received LogonRecordModified event with a null LogonFile field");
    } else if (*logonFile != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received LogonRecordModified event with an invalid LogonFile field");
    } else {
        RefreshBtmp();
    }
}

void LogonRecordMonitor::RefreshUtmp()
{
    std::unique_ptr<UtmpxAvlSet> fresh(new (std::nothrow) UtmpxAvlSet());
    if (!fresh) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize AvlSet for utmp entries (%!STATUS!)",
                 STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    RecordList added(QV_TAG_UTMP_SET);
    RecordList removed(QV_TAG_UTMP_SET);
    m_UtmpLock.Acquire();
    int fd = -1;
    NTSTATUS status = QvOpenFileAnsi(m_Paths.Utmp, 1, QV_FILE_QUIET_NOT_FOUND, &fd);
    if (NT_SUCCESS(status)) {
        status = ReadRecordsInto(fd, kUtmpChunk, LOGON_UTMP_LIMIT, false, fresh.get());
        QvCloseFile(fd);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to ingest utmp entries (%!STATUS!)", status);
    } else if (!NT_SUCCESS(status = AvlSet::Difference(fresh.get(), m_Utmp.get(), &added))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to identify new utmp entries (%!STATUS!)", status);
    } else if (!NT_SUCCESS(status = AvlSet::Difference(m_Utmp.get(), fresh.get(), &removed))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to identify removed utmp entries (%!STATUS!)", status);
    } else {
        m_Utmp.swap(fresh);
    }
    m_UtmpLock.Release();
    if (!NT_SUCCESS(status)) {
        return;
    }
    for (ULONG index = 0; index < added.Count(); ++index) {
        (void)ThrowLogonEvent(EVENT_USER_LOGON, added.At(index));
    }
    for (ULONG index = 0; index < removed.Count(); ++index) {
        (void)ThrowLogonEvent(EVENT_USER_LOGOFF, removed.At(index));
    }
}

void LogonRecordMonitor::RefreshBtmp()
{
    std::unique_ptr<BtmpxAvlSet> fresh(new (std::nothrow) BtmpxAvlSet());
    if (!fresh) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize AvlSet for btmp entries (%!STATUS!)",
                 STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    RecordList failed(QV_TAG_BTMP_SET);
    m_BtmpLock.Acquire();
    struct stat info {};
    if (stat(m_Paths.Btmp, &info) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Call to stat() failed (%!ERRNO!)", errno);
        m_BtmpLock.Release();
        return;
    }
    if (m_BtmpBaseline && info.st_mtim.tv_sec == m_BtmpMtimeSeconds && info.st_mtim.tv_nsec == m_BtmpMtimeNanoseconds &&
        info.st_size == m_BtmpSize) {
        m_BtmpLock.Release();
        return;
    }
    int fd = -1;
    NTSTATUS status = QvOpenFileAnsi(m_Paths.Btmp, 1, QV_FILE_QUIET_NOT_FOUND, &fd);
    ULONG64 consumed = 0;
    if (NT_SUCCESS(status)) {
        // The same file grown since the last check: every appended record is
        // read (the newest LOGON_BTMP_APPENDED_LIMIT of them), so a burst
        // between checks is not cut to the tail. Otherwise only the tail.
        const bool appended = m_BtmpBaseline && static_cast<ULONG64>(info.st_dev) == m_BtmpDevice &&
                              static_cast<ULONG64>(info.st_ino) == m_BtmpInode &&
                              static_cast<ULONG64>(info.st_size) >= m_BtmpConsumed;
        ULONG64 size = 0;
        if (appended) {
            status = QvGetFileSize(fd, &size);
            if (NT_SUCCESS(status)) {
                const ULONG64 gained = (size - m_BtmpConsumed) / LOGON_RECORD_SIZE;
                ULONG64 start = m_BtmpConsumed;
                if (gained > LOGON_BTMP_APPENDED_LIMIT) {
                    const ULONG64 skipped = gained - LOGON_BTMP_APPENDED_LIMIT;
                    start += skipped * LOGON_RECORD_SIZE;
                    if (m_SkippedBtmp.fetch_add(skipped) == 0) {
                        QV_TRACE(TRACE_LEVEL_WARNING,
                                 "btmp grew by %llu records since the last check; reading the newest %u",
                                 static_cast<unsigned long long>(gained), LOGON_BTMP_APPENDED_LIMIT);
                    }
                }
                status = QvSetFilePointer(fd, static_cast<LONG64>(start), SEEK_SET);
                consumed = start + (size - start) / LOGON_RECORD_SIZE * LOGON_RECORD_SIZE;
            }
            if (NT_SUCCESS(status)) {
                status = ReadRecordsInto(fd, kBtmpChunk, LOGON_BTMP_APPENDED_LIMIT, true, fresh.get());
            }
        } else {
            status = OpenRecordFileAtTail(fd, LOGON_RECORD_SIZE, LOGON_BTMP_TAIL, &size);
            consumed = size / LOGON_RECORD_SIZE * LOGON_RECORD_SIZE;
            if (NT_SUCCESS(status)) {
                status = ReadRecordsInto(fd, kBtmpChunk, LOGON_BTMP_TAIL, true, fresh.get());
            }
        }
        QvCloseFile(fd);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to ingest btmp entries (%!STATUS!)", status);
        m_BtmpLock.Release();
        return;
    }
    if (m_BtmpBaseline) {
        status = AvlSet::Difference(fresh.get(), m_Btmp.get(), &failed);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to identify new btmp entries (%!STATUS!)", status);
            m_BtmpLock.Release();
            return;
        }
    }
    m_Btmp.swap(fresh);
    m_BtmpBaseline = true;
    m_BtmpMtimeSeconds = info.st_mtim.tv_sec;
    m_BtmpMtimeNanoseconds = info.st_mtim.tv_nsec;
    m_BtmpSize = info.st_size;
    m_BtmpDevice = info.st_dev;
    m_BtmpInode = info.st_ino;
    m_BtmpConsumed = consumed;
    m_BtmpLock.Release();
    for (ULONG index = 0; index < failed.Count(); ++index) {
        (void)ThrowLogonEvent(EVENT_USER_LOGON_FAILED, failed.At(index));
    }
}

NTSTATUS LogonRecordMonitor::ThrowLogonEvent(ULONG eventId, const LogonRecord *record)
{
    NTSTATUS status = STATUS_SUCCESS;
    ULONG length = 0;
    const char *user = LogonRecordUser(record, &length);
    ULONG64 logonTime = 0;
    ULONG host4 = 0;
    UCHAR ip6[16] = {};
    UNICODE_STRING name{};
    IntrusivePtr<UserInfo> info;
    if ((eventId != EVENT_USER_LOGON && eventId != EVENT_USER_LOGOFF && eventId != EVENT_USER_LOGON_FAILED) ||
        length == 0) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        const ANSI_STRING lookup{static_cast<USHORT>(length), static_cast<USHORT>(length), const_cast<char *>(user)};
        const NTSTATUS lookupStatus = m_Resolver->LookupByUserName(&lookup, &info);
        if (!NT_SUCCESS(lookupStatus)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve user identity information for user %Z: %!STATUS!", &lookup,
                     lookupStatus);
        }
        logonTime = GetRecordLogonTime(record);
        status = LogonRecordUserName(record, &name);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert username to unicode string (%!STATUS!)", status);
        }
    }
    if (NT_SUCCESS(status)) {
        const LogonAddressKind kind = GetRecordRemoteAddress(record, &host4, ip6);
        const ULONG logonType = kind == LogonAddressKind::None ? 2 : 10;
        const ULONG64 now = RealTimeNow();
        SIZED_BUFFER ip6Buffer{16, ip6};
        const UserInfo *resolved = info.Get();
        const THROW_EVENT_FIELD fields[] = {
            {FIELD_CONTEXT_TIME_STAMP, &now},
            {FIELD_USER_NAME, &name},
            {FIELD_LOGON_TIME, &logonTime},
            {FIELD_LOGOFF_TIME, eventId == EVENT_USER_LOGOFF ? &now : nullptr},
            {FIELD_LOGON_TYPE, &logonType},
            {FIELD_USER_ID, resolved != nullptr ? resolved->GetUid() : nullptr},
            {FIELD_USER_IS_ADMIN, resolved != nullptr ? resolved->GetAdminFlag() : nullptr},
            {FIELD_PASSWORD_LAST_SET, resolved != nullptr ? resolved->GetPasswordLastSetTime() : nullptr},
            {FIELD_NET_REMOTE_ADDRESS_IP4, kind == LogonAddressKind::Ip4 ? &host4 : nullptr},
            {FIELD_NET_REMOTE_ADDRESS_IP6, kind == LogonAddressKind::Ip6 ? &ip6Buffer : nullptr},
        };
        const THROW_EVENT_FIELD_LIST list{fields, sizeof(fields) / sizeof(fields[0])};
        status = m_Thrower->PopulateAndThrowEvent(THROW_EVENT_QUEUED, eventId, &list);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate event (%!STATUS!)", status);
        }
    }
    RtlFreeUnicodeString(&name);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw event %u: %!STATUS!", eventId, status);
    }
    return status;
}
