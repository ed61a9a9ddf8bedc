// LFOUploadActor: the work items, the worker thread's loop over the one
// upload connection, the request and payload steps and the resets.

#define QV_TRACE_FACILITY 4

#include "cloud/lfo/lfo_upload_actor.h"

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/event.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/files/plain_hash.h"
#include "runtime/tables/checksums.h"
#include "runtime/text/utf.h"

namespace {

// Pending event kinds of the connection.
enum : ULONG {
    PENDING_NONE = 0,
    PENDING_UNNEEDED = 1,
    PENDING_RETRY = 2,
    PENDING_COMPLETE = 3,
    PENDING_FAILED = 4,
    PENDING_START = 5,
};

// Work item states.
enum : ULONG {
    ITEM_NEW = 1,
    ITEM_REQUEST_SENT = 2,
    ITEM_ACCEPTED = 3,
    ITEM_PAYLOAD_SENT = 4,
};

constexpr ULONG64 kAllOnes64 = ~0ULL;
constexpr ULONG kAllOnes32 = ~0U;
constexpr ULONG kDefaultRetryDelay = 10;

// The SHA-256 of no bytes.
constexpr UCHAR kEmptySha256[LFO_DIGEST_SIZE] = {
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};

// 100-ns units since 1601-01-01 (UTC).
LONG64 SystemTimeNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<LONG64>(now.tv_sec) * 10000000 + now.tv_nsec / 100 + 116444736000000000LL;
}

void SeedRandomFromUrandom()
{
    ULONG64 seed = 0;
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open /dev/urandom: %!ERRNO!", errno);
        seed = __builtin_ia32_rdtsc();
    } else {
        if (read(fd, &seed, sizeof(seed)) != static_cast<ssize_t>(sizeof(seed))) {
            seed = __builtin_ia32_rdtsc();
        }
        close(fd);
    }
    srandom(static_cast<unsigned>(seed & 0xFFFFFFFF));
}

std::string ToUtf8(const std::u16string &text, NTSTATUS *status)
{
    ULONG bytes = 0;
    const auto *source = reinterpret_cast<PCWSTR>(text.data());
    const ULONG sourceBytes = static_cast<ULONG>(text.size() * sizeof(char16_t));
    *status = RtlUnicodeToUTF8N(nullptr, 0, &bytes, source, sourceBytes);
    if (!NT_SUCCESS(*status)) {
        return {};
    }
    std::string out(bytes, '\0');
    *status = RtlUnicodeToUTF8N(out.data(), bytes, &bytes, source, sourceBytes);
    out.resize(bytes);
    return out;
}

// For the log: a UTF-16 text as UNICODE_STRING.
UNICODE_STRING View(const std::u16string &text)
{
    UNICODE_STRING view;
    view.Buffer = const_cast<PWSTR>(reinterpret_cast<PCWSTR>(text.data()));
    view.Length = static_cast<USHORT>(std::min<size_t>(text.size() * 2, 0xFFFE));
    view.MaximumLength = view.Length;
    return view;
}

bool EqualsIgnoringCase(const std::u16string &a, const std::u16string &b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i];
        char16_t y = b[i];
        if (x >= u'A' && x <= u'Z') {
            x = static_cast<char16_t>(x + 32);
        }
        if (y >= u'A' && y <= u'Z') {
            y = static_cast<char16_t>(y + 32);
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// Writes the whole buffer or fails.
NTSTATUS SendAll(ISocket *socket, const UCHAR *data, ULONG length, const int *cancel, LONG64 timeout)
{
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    LONG64 remaining = timeout;
    return socket->Send(data, static_cast<LONG>(length), cancel, &remaining);
}

} // namespace

struct LFOUploadActor::UploadWorkItem {
    ULONG State = ITEM_NEW;
    UCHAR Digest[LFO_DIGEST_SIZE]{};
    std::u16string Path;
    ULONG64 UploadId = kAllOnes64;
    ULONG Reason = 0;
    ULONG Kept = 0;
    ULONG StreamId = kAllOnes32;
    ULONG FileSize = 0;
    LfoUploadFlags Flags = 0;
    USHORT Attempt = 1;
    UCHAR Checksum = 0;
    UCHAR DigestKnown = 0;
    std::string QuarantinePath;
    LONG64 Deadline = 0;
    UCHAR RequestIdLength = 0;
    UCHAR RequestId[16]{};
    LfoUploadIdentity Identity;
    bool InPending = false;
    bool InActive = false;

    static void *operator new(size_t size) noexcept { return ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG_LFO_UPLOAD); }
    static void operator delete(void *block) { ExFreePoolWithTag(block, QV_TAG_LFO_UPLOAD); }
};

struct LFOUploadActor::UploadConnection {
    ISocket *Socket = nullptr;
    LfoUploadMessage Message{};
    UploadWorkItem *Current = nullptr;
    ULONG PendingKind = PENDING_NONE;
    ULONG RetryDelay = 0;
    USHORT LfoStatus = 0;
    LONG TimeoutMs = -1;
    bool Close = false;
    bool ReleaseItem = false;
    bool PutBack = false;
    bool ResetCurrent = false; // the item goes back to the pending list as a new attempt
};

// ---- paths and requests ---------------------------------------------------

std::u16string PrependRootPath(const std::u16string &root, const std::u16string &path)
{
    std::u16string joined = root;
    if (!joined.empty() && joined.back() == u'/' && !path.empty() && path.front() == u'/') {
        joined.pop_back();
    }
    joined += path;
    return joined;
}

NTSTATUS LfoReadUploadRequest(IEvent *event, LfoUploadRequest *request)
{
    const auto *flags = static_cast<const ULONG *>(event->GetFieldData(FIELD_LFO_UPLOAD_FLAGS));
    const auto *path = static_cast<const UNICODE_STRING *>(event->GetFieldData(FIELD_CONFIGURATION_NAME));
    const auto *attempt = static_cast<const USHORT *>(event->GetFieldData(FIELD_UPLOAD_ATTEMPT));
    if (flags == nullptr || path == nullptr || attempt == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Missing required fields: %u, %u, %u.", FIELD_LFO_UPLOAD_FLAGS,
                 FIELD_CONFIGURATION_NAME, FIELD_UPLOAD_ATTEMPT);
        return STATUS_INVALID_PARAMETER;
    }
    request->Flags = *flags;
    request->Attempt = *attempt;
    request->Path.assign(reinterpret_cast<const char16_t *>(path->Buffer), path->Length / sizeof(WCHAR));
    if (const auto *root = static_cast<const UNICODE_STRING *>(event->GetFieldData(FIELD_ROOT_DIRECTORY))) {
        request->RootPath.assign(reinterpret_cast<const char16_t *>(root->Buffer), root->Length / sizeof(WCHAR));
    }
    if (const auto *id = static_cast<const ULONG64 *>(event->GetFieldData(FIELD_UPLOAD_ID))) {
        request->HasUploadId = true;
        request->UploadId = *id;
    }
    if (const auto *hash = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_SHA256_DIGEST))) {
        if (hash->Size == LFO_DIGEST_SIZE && hash->Data != nullptr) {
            memcpy(request->Digest, hash->Data, LFO_DIGEST_SIZE);
            request->DigestKnown = true;
        } else {
            QV_TRACE(TRACE_LEVEL_WARNING, "Provided fileHash sized buffer invalid or corrupted.");
        }
    }
    if (const auto *id = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_REQUEST_ID))) {
        if (id->Data != nullptr) {
            request->RequestIdLength = static_cast<UCHAR>(std::min<ULONG>(id->Size, sizeof(request->RequestId)));
            memcpy(request->RequestId, id->Data, request->RequestIdLength);
        }
    }
    if (const auto *pid = static_cast<const ULONG64 *>(event->GetFieldData(FIELD_RAW_PROCESS_ID))) {
        request->Identity.HasProcessId = true;
        request->Identity.ProcessId = static_cast<ULONG>(*pid);
    }
    if (const auto *uid = static_cast<const ULONG *>(event->GetFieldData(FIELD_REAL_USER_ID))) {
        request->Identity.HasUserId = true;
        request->Identity.UserId = *uid;
    }
    if (const auto *gid = static_cast<const ULONG *>(event->GetFieldData(FIELD_REAL_GROUP_ID))) {
        request->Identity.HasGroupId = true;
        request->Identity.GroupId = *gid;
    }
    if (const auto *ns = static_cast<const ULONG64 *>(event->GetFieldData(FIELD_IMAGE_MOUNT_NAMESPACE))) {
        request->Identity.HasNamespace = true;
        request->Identity.NamespaceId = *ns;
    }
    return STATUS_SUCCESS;
}

// ---- the actor --------------------------------------------------------------

LFOUploadActor::LFOUploadActor(ComponentContext *context, const LfoTimings &timings, ILfoUploadLink *link,
                               ILfoUploadSourceOpener *opener, ILfoQuarantine *quarantine, ILfoUploadEvents *events)
    : Actor(context), m_Timings(timings), m_Link(link), m_Opener(opener), m_Quarantine(quarantine), m_Events(events),
      m_BackoffMs(timings.UploadBackoffInitialMs)
{
    SeedRandomFromUrandom();
}

LFOUploadActor::~LFOUploadActor()
{
    if (m_Work.Fd >= 0) {
        QvSetEventEx(&m_Stop);
        QvSetEventEx(&m_Work);
    }
    if (m_Thread != 0) {
        QvWaitForThread(&m_Thread, nullptr);
    }
    QvCloseEventEx(&m_Work);
    QvCloseEventEx(&m_Stop);
    for (UploadWorkItem *item : m_Pending) {
        item->InPending = false;
        if (item->InActive) {
            continue; // freed with the active list
        }
        delete item;
    }
    for (UploadWorkItem *item : m_Active) {
        delete item;
    }
    m_Pending.clear();
    m_Active.clear();
    if (m_LockReady) {
        m_Lock.Destroy();
    }
    delete m_Connection;
    delete m_Link;
    delete m_Opener;
    delete m_Quarantine;
    delete m_Events;
}

NTSTATUS LFOUploadActor::Initialize()
{
    NTSTATUS status = QvInitializeEventEx(&m_Work, QV_EVENT_EX_MANUAL_RESET, FALSE);
    if (NT_SUCCESS(status)) {
        status = QvInitializeEventEx(&m_Stop, QV_EVENT_EX_MANUAL_RESET, FALSE);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvInitializeEvent failed: %!STATUS!", status);
        return status;
    }
    status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_LockReady = true;
    m_Connection = new (QvNonPaged, QV_TAG_LFO_UPLOAD) UploadConnection();
    if (m_Connection == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = QvCreateThread(&m_Thread, "LfoUpload", nullptr, &WorkerEntry, this);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ThreadCreate failed: %!STATUS!", status);
    }
    return status;
}

void LFOUploadActor::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    if (event->GetEventId() != EVENT_LFO_UPLOAD_REQUEST) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected event type: 0x%x.", event->GetEventId());
        return;
    }
    LfoUploadRequest request;
    NTSTATUS status = LfoReadUploadRequest(event, &request);
    if (NT_SUCCESS(status)) {
        status = Submit(request);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateWorkItem failed: %!STATUS!", status);
    }
}

NTSTATUS LFOUploadActor::Submit(const LfoUploadRequest &request)
{
    auto *item = new UploadWorkItem();
    if (item == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PoolAlloc(%u) failed.", static_cast<ULONG>(sizeof(UploadWorkItem)));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    item->Flags = request.Flags;
    item->Attempt = request.Attempt;
    if (request.HasUploadId) {
        item->UploadId = request.UploadId;
    }
    if (request.DigestKnown) {
        memcpy(item->Digest, request.Digest, LFO_DIGEST_SIZE);
        item->DigestKnown = 1;
    }
    item->RequestIdLength = request.RequestIdLength;
    memcpy(item->RequestId, request.RequestId, sizeof(item->RequestId));
    item->Identity = request.Identity;
    item->Path = request.RootPath.empty() ? request.Path : PrependRootPath(request.RootPath, request.Path);
    AppendPending(item);
    QvSetEventEx(&m_Work);
    return STATUS_SUCCESS;
}

// ---- lists ------------------------------------------------------------------

void LFOUploadActor::AppendPending(UploadWorkItem *item)
{
    m_Lock.AcquireExclusive();
    if (!item->InPending) {
        item->InPending = true;
        m_Pending.push_back(item);
    }
    m_Lock.ReleaseExclusive();
}

void LFOUploadActor::AppendActive(UploadWorkItem *item)
{
    m_Lock.AcquireExclusive();
    if (!item->InActive) {
        item->InActive = true;
        m_Active.push_back(item);
    }
    m_Lock.ReleaseExclusive();
}

void LFOUploadActor::RemoveFromLists(UploadWorkItem *item)
{
    m_Lock.AcquireExclusive();
    if (item->InPending) {
        m_Pending.remove(item);
        item->InPending = false;
    }
    if (item->InActive) {
        m_Active.remove(item);
        item->InActive = false;
    }
    m_Lock.ReleaseExclusive();
}

bool LFOUploadActor::HasActive()
{
    m_Lock.AcquireShared();
    const bool any = !m_Active.empty();
    m_Lock.ReleaseShared();
    return any;
}

void LFOUploadActor::SetResponseDeadline(UploadWorkItem *item)
{
    const LONG64 jitter = m_Timings.UploadResponseJitter > 0 ? random() % m_Timings.UploadResponseJitter : 0;
    item->Deadline = SystemTimeNow() + m_Timings.UploadResponseDeadline + m_Timings.UploadResponseJitterBase + jitter;
}

LONG64 LFOUploadActor::ComputeNextWait()
{
    LONG64 earliest = 0;
    m_Lock.AcquireShared();
    for (UploadWorkItem *item : m_Active) {
        if (item->Deadline != 0 && (earliest == 0 || item->Deadline < earliest)) {
            earliest = item->Deadline;
        }
    }
    m_Lock.ReleaseShared();
    if (earliest == 0) {
        const LONG64 jitter = m_Timings.UploadResponseJitter > 0 ? random() % m_Timings.UploadResponseJitter : 0;
        return m_Timings.UploadIdleWait + m_Timings.UploadResponseJitterBase + jitter;
    }
    const LONG64 now = SystemTimeNow();
    return earliest <= now ? 0 : earliest - now;
}

// ---- resets -----------------------------------------------------------------

void LFOUploadActor::ResetItem(UploadWorkItem *item, std::vector<UploadWorkItem *> *failed)
{
    RemoveFromLists(item);
    if (item->State != ITEM_NEW) {
        item->State = ITEM_NEW;
        item->StreamId = kAllOnes32;
        item->UploadId = kAllOnes64;
        ++item->Attempt;
    }
    item->Deadline = 0;
    if (item->Attempt > LFO_UPLOAD_MAX_ATTEMPTS) {
        failed->push_back(item);
    } else {
        AppendPending(item);
    }
}

void LFOUploadActor::ThrowFailures(std::vector<UploadWorkItem *> *failed)
{
    for (UploadWorkItem *item : *failed) {
        ThrowUploadEvent(item, PENDING_FAILED);
        delete item;
    }
    failed->clear();
}

void LFOUploadActor::ResetAllSessions(std::vector<UploadWorkItem *> *handedIn)
{
    std::vector<UploadWorkItem *> all;
    m_Lock.AcquireShared();
    all.insert(all.end(), m_Pending.begin(), m_Pending.end());
    for (UploadWorkItem *item : m_Active) {
        if (std::find(all.begin(), all.end(), item) == all.end()) {
            all.push_back(item);
        }
    }
    m_Lock.ReleaseShared();
    if (handedIn != nullptr) {
        for (UploadWorkItem *item : *handedIn) {
            if (std::find(all.begin(), all.end(), item) == all.end()) {
                all.push_back(item);
            }
        }
    }
    std::vector<UploadWorkItem *> failed;
    for (UploadWorkItem *item : all) {
        // An item whose outcome event was thrown is released, not retried.
        if (item == m_Connection->Current && m_Connection->ReleaseItem) {
            continue;
        }
        ResetItem(item, &failed);
    }
    m_Lock.AcquireShared();
    const bool empty = m_Pending.empty();
    m_Lock.ReleaseShared();
    if (empty) {
        m_Connection->TimeoutMs = -1;
    }
    ThrowFailures(&failed);
}

// A connection that cannot be made is an attempt of every upload waiting for
// it: one that never gets a connection fails after its last attempt, with the
// connect's LFO status, instead of waiting without an outcome for ever.
void LFOUploadActor::CountFailedConnect()
{
    std::vector<UploadWorkItem *> failed;
    m_Lock.AcquireExclusive();
    for (auto at = m_Pending.begin(); at != m_Pending.end();) {
        UploadWorkItem *item = *at;
        if (++item->Attempt > LFO_UPLOAD_MAX_ATTEMPTS) {
            item->InPending = false;
            at = m_Pending.erase(at);
            failed.push_back(item);
        } else {
            ++at;
        }
    }
    m_Lock.ReleaseExclusive();
    ThrowFailures(&failed);
}

ULONG LFOUploadActor::ResetTimedOutSessions()
{
    const LONG64 now = SystemTimeNow();
    std::vector<UploadWorkItem *> due;
    m_Lock.AcquireShared();
    for (UploadWorkItem *item : m_Active) {
        if (item->Deadline != 0 && item->Deadline <= now) {
            due.push_back(item);
        }
    }
    m_Lock.ReleaseShared();
    if (due.empty()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "There were no timed out sessions to reset. This is unexpected.");
        return 0;
    }
    std::vector<UploadWorkItem *> failed;
    for (UploadWorkItem *item : due) {
        ResetItem(item, &failed);
    }
    ThrowFailures(&failed);
    return static_cast<ULONG>(due.size());
}

// ---- events -----------------------------------------------------------------

NTSTATUS LFOUploadActor::ThrowUploadEvent(UploadWorkItem *item, ULONG pendingKind)
{
    static constexpr ULONG kIds[] = {0,
                                     EVENT_LFO_UPLOAD_DATA_UNNEEDED,
                                     EVENT_LFO_UPLOAD_DATA_RETRY,
                                     EVENT_LFO_UPLOAD_DATA_COMPLETE,
                                     EVENT_LFO_UPLOAD_DATA_FAILED,
                                     EVENT_LFO_UPLOAD_START};
    LfoUploadEventData data;
    data.EventId = kIds[pendingKind];
    data.Path = item->Path;
    data.DigestKnown = item->DigestKnown != 0;
    memcpy(data.Digest, item->Digest, LFO_DIGEST_SIZE);
    data.Attempt = item->Attempt;
    data.Flags = item->Flags;
    data.Reason = item->Reason;
    data.RetryDelay = m_Connection->RetryDelay;
    data.LfoStatus = m_Connection->LfoStatus;
    data.UploadIdKnown = item->UploadId != kAllOnes64;
    data.UploadId = item->UploadId;
    data.FileSize = item->FileSize;
    data.RequestIdLength = item->RequestIdLength;
    memcpy(data.RequestId, item->RequestId, sizeof(data.RequestId));
    const NTSTATUS status = m_Events->Throw(data);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to build or send event: %!STATUS!", status);
    }
    return status;
}

void LFOUploadActor::Retry(ULONG delay, USHORT lfoStatus)
{
    m_Connection->PendingKind = PENDING_RETRY;
    m_Connection->RetryDelay = delay;
    m_Connection->LfoStatus = lfoStatus;
}

void LFOUploadActor::Fail(USHORT lfoStatus)
{
    m_Connection->PendingKind = PENDING_FAILED;
    m_Connection->LfoStatus = lfoStatus;
}

void LFOUploadActor::CloseSocket()
{
    if (m_Connection->Socket != nullptr) {
        m_Connection->Socket->Disconnect();
        m_Connection->Socket->Release();
        m_Connection->Socket = nullptr;
    }
    m_Connection->Message = LfoUploadMessage{};
}

void LFOUploadActor::FinishWorkItem(std::vector<UploadWorkItem *> *handedIn)
{
    UploadConnection *connection = m_Connection;
    UploadWorkItem *item = connection->Current;
    if (connection->PendingKind != PENDING_NONE && item != nullptr) {
        if (connection->PendingKind == PENDING_RETRY) {
            ++item->Attempt;
            connection->RetryDelay += static_cast<ULONG>(random() % 5 + 1);
        }
        ThrowUploadEvent(item, connection->PendingKind);
        connection->ReleaseItem = true;
    }
    connection->PendingKind = PENDING_NONE;
    if (connection->Close) {
        CloseSocket();
        std::vector<UploadWorkItem *> current;
        if (handedIn == nullptr && item != nullptr && !item->InActive && !item->InPending) {
            current.push_back(item); // the item of a broken step is not in any list
            handedIn = &current;
        }
        ResetAllSessions(handedIn);
        if (connection->TimeoutMs != -1) {
            connection->TimeoutMs += static_cast<LONG>(m_Timings.UploadCloseJitterBaseMs +
                                                       random() % std::max<ULONG>(m_Timings.UploadCloseJitterSpanMs, 1));
        }
        QvResetEventEx(&m_Work);
    } else if (connection->ResetCurrent && item != nullptr && !connection->ReleaseItem) {
        std::vector<UploadWorkItem *> failed;
        ResetItem(item, &failed);
        ThrowFailures(&failed);
        QvSetEventEx(&m_Work);
    }
    if (connection->PutBack && item != nullptr && !connection->ReleaseItem && item->Attempt <= LFO_UPLOAD_MAX_ATTEMPTS) {
        AppendPending(item);
        QvSetEventEx(&m_Work);
    }
    if (connection->ReleaseItem && item != nullptr) {
        RemoveFromLists(item);
        delete item;
    }
    connection->Current = nullptr;
    connection->LfoStatus = 0;
    connection->Close = false;
    connection->ReleaseItem = false;
    connection->PutBack = false;
    connection->ResetCurrent = false;
}

// ---- the connection -----------------------------------------------------------

NTSTATUS LFOUploadActor::StartNewConnection()
{
    UploadConnection *connection = m_Connection;
    if (!m_HelloBuilt) {
        UCHAR customer[LFO_ID_SIZE];
        UCHAR agent[LFO_ID_SIZE];
        const NTSTATUS status = m_Link->ReadIds(customer, agent);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SocketCreate failed: %!STATUS!", status);
            connection->LfoStatus = LFO_STATUS_IDS_UNREADABLE;
            return status;
        }
        LfoBuildHello(customer, agent, m_Hello);
        memset(customer, 0, sizeof(customer));
        memset(agent, 0, sizeof(agent));
        m_HelloBuilt = true;
    }
    ISocket *socket = nullptr;
    NTSTATUS status = m_Link->CreateSocket(&socket);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SocketCreate failed: %!STATUS!", status);
        connection->LfoStatus = LFO_STATUS_SOCKET_CREATE;
        return status;
    }
    std::u16string host;
    USHORT port = 0;
    USHORT lfoStatus = 0;
    status = m_Link->GetEndpoint(&host, &port, &lfoStatus);
    if (!NT_SUCCESS(status)) {
        connection->LfoStatus = lfoStatus;
        socket->Release();
        return status;
    }
    UNICODE_STRING hostView = View(host);
    ULONG route = 0;
    status = socket->Connect(&hostView, port, &m_Stop.Fd, nullptr, 0, &route, nullptr);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "socket->Connect(%wZ:%d) failed: %!STATUS!", &hostView, port, status);
        connection->LfoStatus = LFO_STATUS_CONNECT;
        socket->Release();
        return status;
    }
    status = LfoExchangeHello(socket, m_Hello, &m_Stop.Fd, m_Timings.UploadSendTimeout, m_Timings.UploadHelloTimeout,
                              &lfoStatus);
    if (!NT_SUCCESS(status)) {
        connection->LfoStatus = lfoStatus;
        socket->Disconnect();
        socket->Release();
        return status;
    }
    connection->Socket = socket;
    connection->Message = LfoUploadMessage{};
    ++m_ConnectionsOpened;
    return STATUS_SUCCESS;
}

NTSTATUS LFOUploadActor::CheckAndHandleResponseData()
{
    UploadConnection *connection = m_Connection;
    connection->TimeoutMs = static_cast<LONG>(m_Timings.UploadErrorWaitMs);
    if (connection->Socket == nullptr) {
        const NTSTATUS status = StartNewConnection();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "StartNewConnection failed: %!STATUS!", status);
            connection->TimeoutMs = static_cast<LONG>(m_BackoffMs);
            m_BackoffMs = std::min(m_BackoffMs * 2, m_Timings.UploadBackoffMaximumMs);
            CountFailedConnect();
            FinishWorkItem();
            return status;
        }
        m_BackoffMs = m_Timings.UploadBackoffInitialMs;
    }
    for (;;) {
        UCHAR *data = nullptr;
        ULONG length = 0;
        NTSTATUS status = connection->Socket->Receive(&data, &length);
        if (status == STATUS_PENDING) {
            connection->TimeoutMs = -1;
            connection->LfoStatus = 0;
            return STATUS_SUCCESS;
        }
        if (NT_SUCCESS(status) && length == 0) {
            // The cloud closed the connection; reading on would spin.
            status = STATUS_CONNECTION_DISCONNECTED;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Socket->Receive() error: %!STATUS!", status);
            connection->Close = true;
            connection->LfoStatus = LFO_STATUS_RECEIVE;
            FinishWorkItem();
            return status;
        }
        ULONG offset = 0;
        while (offset < length) {
            ULONG consumed = 0;
            USHORT lfoStatus = 0;
            status = ParseUploadMessage(&connection->Message, data + offset, length - offset, &consumed, &lfoStatus);
            offset += consumed;
            if (status == STATUS_PENDING) {
                break;
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Problem reading message from socket retrieved buffer.");
                connection->Close = true;
                connection->LfoStatus = lfoStatus;
                FinishWorkItem();
                return status;
            }
            LfoUploadAnswer answer{};
            status = LfoDecodeAnswer(&connection->Message, &answer, &lfoStatus);
            connection->Message = LfoUploadMessage{};
            if (NT_SUCCESS(status)) {
                status = HandleMessage(answer);
            } else {
                connection->Close = true;
                connection->LfoStatus = lfoStatus;
            }
            const bool closing = connection->Close;
            FinishWorkItem();
            if (closing) {
                return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
            }
        }
    }
}

NTSTATUS LFOUploadActor::HandleMessage(const LfoUploadAnswer &answer)
{
    UploadConnection *connection = m_Connection;
    UploadWorkItem *item = nullptr;
    m_Lock.AcquireShared();
    for (UploadWorkItem *candidate : m_Active) {
        if (candidate->StreamId == answer.StreamId) {
            item = candidate;
            break;
        }
    }
    m_Lock.ReleaseShared();
    if (item == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No active stream with StreamId(%u) found.", answer.StreamId);
        connection->Close = true;
        connection->LfoStatus = LFO_STATUS_NO_STREAM;
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG need = answer.Kind == MsgLfoPayloadResult ? ITEM_PAYLOAD_SENT : ITEM_REQUEST_SENT;
    if (item->State != need) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Item with StreamId(%u) in invalid state. Need: %u, have: %u.", answer.StreamId,
                 need, item->State);
        connection->Close = true;
        connection->LfoStatus = LFO_STATUS_STREAM_STATE;
        return STATUS_UNSUCCESSFUL;
    }
    item->Deadline = 0;
    connection->Current = item;
    switch (answer.Kind) {
    case MsgLfoUploadUnneeded:
        item->Reason = answer.Value;
        RemoveFromLists(item);
        connection->PendingKind = PENDING_UNNEEDED;
        return STATUS_SUCCESS;
    case MsgLfoUploadRetry:
        RemoveFromLists(item);
        connection->PendingKind = PENDING_RETRY;
        connection->RetryDelay = answer.Value;
        return STATUS_SUCCESS;
    case MsgLfoPayloadResult:
        item->Reason = answer.Value;
        RemoveFromLists(item);
        if (answer.Value == 0) {
            connection->PendingKind = PENDING_COMPLETE;
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Payload upload StreamId(%u) failed: %u", answer.StreamId, answer.Value);
            Retry(kDefaultRetryDelay, LFO_STATUS_PAYLOAD_REFUSED);
        }
        return STATUS_SUCCESS;
    default: // accepted
        if (((answer.Flags ^ item->Flags) & LFO_UPLOAD_REASON_BITS) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "LfoUploadFlags reason bits are not consistent accross original request and cloud reponse. "
                     "Request flags: 0x%08x. Cloud flags: 0x%08x",
                     item->Flags, answer.Flags);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed handling response with magic %x: %!STATUS!", answer.Kind,
                     STATUS_INVALID_FRAME_LENGTH);
            connection->Close = true;
            connection->TimeoutMs = static_cast<LONG>(m_Timings.UploadErrorWaitMs);
            connection->LfoStatus = LFO_STATUS_REASON_BITS;
            return STATUS_INVALID_FRAME_LENGTH;
        }
        item->UploadId = answer.UploadId;
        item->Flags = answer.Flags;
        item->Kept = answer.Kept;
        item->State = ITEM_ACCEPTED;
        item->Checksum = 1;
        connection->PutBack = true;
        return STATUS_SUCCESS;
    }
}

NTSTATUS LFOUploadActor::CheckAndHandleRequestData()
{
    UploadConnection *connection = m_Connection;
    std::list<UploadWorkItem *> work;
    m_Lock.AcquireExclusive();
    work.swap(m_Pending);
    for (UploadWorkItem *item : work) {
        item->InPending = false;
    }
    m_Lock.ReleaseExclusive();
    while (!work.empty()) {
        UploadWorkItem *item = work.front();
        work.pop_front();
        item->Deadline = 0;
        connection->Current = item;
        const ULONG state = item->State;
        NTSTATUS status;
        if (state == ITEM_NEW) {
            status = SendUploadRequest(item);
        } else if (state == ITEM_ACCEPTED) {
            status = SendUploadPayload(item);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "WorkItem->State (%u) invalid for work queue.", state);
            connection->ReleaseItem = true;
            FinishWorkItem();
            // The rest of the pass waits for the next one instead of being lost.
            for (UploadWorkItem *rest : work) {
                AppendPending(rest);
            }
            if (!work.empty()) {
                QvSetEventEx(&m_Work);
            }
            return STATUS_UNSUCCESSFUL;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to handle request in State (%u), LFO_STATUS: %x, status: %!STATUS!",
                     state, connection->LfoStatus, status);
        }
        if (connection->Close) {
            std::vector<UploadWorkItem *> handedIn;
            handedIn.push_back(item);
            handedIn.insert(handedIn.end(), work.begin(), work.end());
            connection->Current = item;
            FinishWorkItem(&handedIn);
            return status;
        }
        connection->Current = item;
        FinishWorkItem();
    }
    return STATUS_SUCCESS;
}

// ---- sources ------------------------------------------------------------------

NTSTATUS LFOUploadActor::OpenQuarantinedSource(UploadWorkItem *item, int *fd, ULONG64 *size)
{
    *fd = -1;
    if (m_Quarantine == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Quarantine API not initialized");
        m_Connection->LfoStatus = LFO_STATUS_QUARANTINE_LIST;
        return STATUS_UNSUCCESSFUL;
    }
    if (item->QuarantinePath.empty()) {
        std::vector<LfoQuarantinedFile> files;
        NTSTATUS status = m_Quarantine->GetQuarantinedFiles(item->DigestKnown ? item->Digest : nullptr, &files);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "GetQuarantinedFiles failed: %!STATUS!.", status);
            m_Connection->LfoStatus = LFO_STATUS_QUARANTINE_LIST;
            return status;
        }
        if (files.empty()) {
            QV_TRACE(TRACE_LEVEL_ERROR, "GetQuarantinedFiles returned an empty list of files.");
            m_Connection->LfoStatus = LFO_STATUS_QUARANTINE_EMPTY;
            return STATUS_FILE_NOT_AVAILABLE;
        }
        const LfoQuarantinedFile *found = nullptr;
        for (const LfoQuarantinedFile &file : files) {
            if (EqualsIgnoringCase(file.OriginalPath, item->Path)) {
                found = &file;
                break;
            }
        }
        if (found == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not find the quarantined file.");
            m_Connection->LfoStatus = LFO_STATUS_QUARANTINE_MISSING;
            return STATUS_NOT_FOUND;
        }
        item->QuarantinePath = found->CopyPath;
        if (!item->DigestKnown) {
            memcpy(item->Digest, found->Digest, LFO_DIGEST_SIZE);
            item->DigestKnown = 1;
        }
    }
    *fd = open(item->QuarantinePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (*fd < 0) {
        const NTSTATUS status = errno == ENOENT ? STATUS_NO_SUCH_FILE : STATUS_UNSUCCESSFUL;
        QV_TRACE(TRACE_LEVEL_ERROR, "QvOpenFile('%s') failed on quarantined file path: %!STATUS!.",
                 item->QuarantinePath.c_str(), status);
        m_Connection->LfoStatus = LFO_STATUS_QUARANTINE_OPEN;
        return status;
    }
    USHORT extended = 0;
    const NTSTATUS status = m_Quarantine->ReadQuarantinedFileHeader(*fd, size, &extended);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DecodeQuarantineFileMetadata('%s') failed: %!STATUS!. Extended status 0x%hx",
                 item->QuarantinePath.c_str(), status, extended);
        m_Connection->LfoStatus = LFO_STATUS_QUARANTINE_HEADER;
        close(*fd);
        *fd = -1;
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS LFOUploadActor::OpenUploadSource(UploadWorkItem *item, bool forPayload, int *fd, ULONG64 *size,
                                          bool *quarantined)
{
    *quarantined = item->Flags == LFO_UPLOAD_FLAGS_QUARANTINE;
    if (*quarantined) {
        const NTSTATUS status = OpenQuarantinedSource(item, fd, size);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Problem opening quarantine file: %!STATUS!.", status);
            Retry(kDefaultRetryDelay, m_Connection->LfoStatus);
        }
        return status;
    }
    NTSTATUS status = STATUS_SUCCESS;
    const std::string path = ToUtf8(item->Path, &status);
    UNICODE_STRING view = View(item->Path);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Problem opening file: %wZ, %!STATUS!.", &view, status);
        Retry(kDefaultRetryDelay, forPayload ? LFO_STATUS_PAYLOAD_OPEN : LFO_STATUS_REQUEST_OPEN);
        return status;
    }
    *fd = m_Opener->Open(path.c_str(), item->Identity, size);
    if (*fd < 0) {
        status = STATUS_NO_SUCH_FILE;
        QV_TRACE(TRACE_LEVEL_ERROR, "Attempt to open file: '%wZ' failed: %!STATUS!.", &view, status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Problem opening file: %wZ, %!STATUS!.", &view, status);
        const bool missing = errno == ENOENT;
        Retry(kDefaultRetryDelay, forPayload ? (missing ? LFO_STATUS_PAYLOAD_NOT_FOUND : LFO_STATUS_PAYLOAD_OPEN)
                                             : (missing ? LFO_STATUS_REQUEST_NOT_FOUND : LFO_STATUS_REQUEST_OPEN));
        return status;
    }
    return STATUS_SUCCESS;
}

// ---- steps --------------------------------------------------------------------

NTSTATUS LFOUploadActor::SendUploadRequest(UploadWorkItem *item)
{
    UploadConnection *connection = m_Connection;
    int fd = -1;
    ULONG64 size = 0;
    bool quarantined = false;
    NTSTATUS status = OpenUploadSource(item, false, &fd, &size, &quarantined);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING view = View(item->Path);
    if (!item->DigestKnown) {
        if (size == 0) {
            memcpy(item->Digest, kEmptySha256, LFO_DIGEST_SIZE);
            item->DigestKnown = 1;
        } else {
            PlainHash hash;
            PSIZED_BUFFER digest = nullptr;
            status = hash.AddAlgorithm(HASH_ALGORITHM_SHA256);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't add SHA256 to hash algorithms: %!STATUS!", status);
            } else {
                status = hash.HashFd(fd, size, PLAIN_HASH_TYPE_CONTENT, &digest);
            }
            if (NT_SUCCESS(status) && (digest == nullptr || digest->Size != LFO_DIGEST_SIZE)) {
                status = STATUS_UNSUCCESSFUL;
            }
            if (NT_SUCCESS(status)) {
                memcpy(item->Digest, digest->Data, LFO_DIGEST_SIZE);
                item->DigestKnown = 1;
            }
            if (digest != nullptr) {
                ExFreePoolWithTag(digest, 34);
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "ComputeFileSha256Hash('%wZ') failed: %!STATUS!.", &view, status);
                if (status == STATUS_SECTION_NOT_EXTENDED) {
                    Fail(LFO_STATUS_REQUEST_TOO_LARGE);
                    item->Reason = STATUS_FILE_TOO_LARGE;
                } else {
                    Retry(kDefaultRetryDelay, LFO_STATUS_REQUEST_HASH);
                }
                close(fd);
                return status;
            }
        }
    }
    close(fd);
    if (size > 0xFFFFFFFFULL) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FileSize of '%wZ' is too large: %lld.", &view, static_cast<long long>(size));
        Fail(LFO_STATUS_REQUEST_TOO_LARGE);
        return STATUS_FILE_TOO_LARGE;
    }
    item->FileSize = static_cast<ULONG>(size);
    const std::string path = ToUtf8(item->Path, &status);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlUnicodeToUTF8N('%wZ') failed: %!STATUS!.", &view, status);
        Retry(kDefaultRetryDelay, LFO_STATUS_REQUEST_UTF8);
        return status;
    }
    if (path.size() > 0xFFFFFFFFULL - LFO_REQUEST_FIXED_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Message size with utf8name length is too large.");
        Fail(LFO_STATUS_REQUEST_PATH_LONG);
        return STATUS_NAME_TOO_LONG;
    }
    const ULONG total = LFO_REQUEST_FIXED_SIZE + static_cast<ULONG>(path.size());
    auto *message = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, total, QV_TAG_LFO_UPLOAD));
    if (message == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Alloc(%u) bytes failed.", total);
        Retry(kDefaultRetryDelay, LFO_STATUS_REQUEST_ALLOC);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG streamId = m_NextStreamId++;
    LfoBuildUploadRequestHeader(item->Digest, streamId, item->Flags, item->FileSize, item->Attempt,
                                static_cast<ULONG>(path.size()), message);
    memcpy(message + LFO_REQUEST_FIXED_SIZE, path.data(), path.size());
    status = SendAll(connection->Socket, message, total, &m_Stop.Fd, m_Timings.UploadSendTimeout);
    ExFreePoolWithTag(message, QV_TAG_LFO_UPLOAD);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Send() failed: %!STATUS!.", status);
        connection->Close = true;
        connection->TimeoutMs = static_cast<LONG>(m_Timings.UploadErrorWaitMs);
        connection->LfoStatus = LFO_STATUS_REQUEST_SEND;
        return status;
    }
    item->StreamId = streamId;
    SetResponseDeadline(item);
    item->State = ITEM_REQUEST_SENT;
    AppendActive(item);
    connection->LfoStatus = 0;
    return STATUS_SUCCESS;
}

NTSTATUS LFOUploadActor::SendUploadPayload(UploadWorkItem *item)
{
    UploadConnection *connection = m_Connection;
    int fd = -1;
    ULONG64 size = 0;
    bool quarantined = false;
    NTSTATUS status = OpenUploadSource(item, true, &fd, &size, &quarantined);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING view = View(item->Path);
    if (size != item->FileSize) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FileSize of '%wZ' wrong. Size: %u. Expected: %lld.", &view, item->FileSize,
                 static_cast<long long>(size));
        Fail(LFO_STATUS_PAYLOAD_SIZE_CHANGED);
        close(fd);
        return STATUS_FILE_TOO_LARGE;
    }
    if (static_cast<ULONG64>(size) + LFO_PAYLOAD_HEADER_SIZE + LFO_PAYLOAD_CRC_SIZE > 0xFFFFFFFFULL) {
        QV_TRACE(TRACE_LEVEL_ERROR, "File '%wZ' total message size %u too large.", &view, item->FileSize);
        Fail(LFO_STATUS_PAYLOAD_TOO_LARGE);
        close(fd);
        return STATUS_FILE_TOO_LARGE;
    }
    auto *chunk = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, LFO_PAYLOAD_CHUNK_SIZE, QV_TAG_LFO_UPLOAD));
    if (chunk == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate %u bytes for payload chunk.", LFO_PAYLOAD_CHUNK_SIZE);
        Retry(kDefaultRetryDelay, LFO_STATUS_PAYLOAD_ALLOC);
        close(fd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto done = [&](NTSTATUS result) {
        ExFreePoolWithTag(chunk, QV_TAG_LFO_UPLOAD);
        close(fd);
        return result;
    };
    if (!NT_SUCCESS(ThrowUploadEvent(item, PENDING_START))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create LfoUploadStart event: %!STATUS!", STATUS_UNSUCCESSFUL);
        // Back to the pending list as a new attempt rather than lost.
        connection->ResetCurrent = true;
        return done(STATUS_UNSUCCESSFUL);
    }
    UCHAR header[LFO_PAYLOAD_HEADER_SIZE];
    LfoBuildPayloadHeader(item->UploadId, item->StreamId, item->Flags, item->FileSize, item->Checksum != 0, header);
    status = SendAll(connection->Socket, header, sizeof(header), &m_Stop.Fd, m_Timings.UploadSendTimeout);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Send() MsgLfoPayload header failed: %!STATUS!.", status);
        connection->Close = true;
        connection->TimeoutMs = static_cast<LONG>(m_Timings.UploadErrorWaitMs);
        connection->LfoStatus = LFO_STATUS_PAYLOAD_HEADER_SEND;
        return done(status);
    }
    ULONG crc = 0;
    ULONG sent = 0;
    while (sent < item->FileSize) {
        const ULONG want = std::min(item->FileSize - sent, LFO_PAYLOAD_CHUNK_SIZE);
        ULONG got = 0;
        if (quarantined) {
            USHORT extended = 0;
            got = want;
            status = m_Quarantine->ReadAndDecodeQuarantineChunk(fd, chunk, &got, &extended);
        } else {
            const ssize_t n = read(fd, chunk, want);
            status = n < 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
            got = n < 0 ? 0 : static_cast<ULONG>(n);
        }
        if (NT_SUCCESS(status) && got == 0) {
            // The file is shorter than announced: the cloud would wait for
            // the rest, so the connection goes and the item starts over.
            QV_TRACE(TRACE_LEVEL_ERROR, "File '%wZ' ended at %u of %u bytes.", &view, sent, item->FileSize);
            status = STATUS_END_OF_FILE;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error reading/decoding file content: %!STATUS!", status);
            connection->Close = true;
            connection->TimeoutMs = static_cast<LONG>(m_Timings.UploadErrorWaitMs);
            connection->LfoStatus = LFO_STATUS_PAYLOAD_READ;
            return done(status);
        }
        got = std::min(got, want);
        status = SendAll(connection->Socket, chunk, got, &m_Stop.Fd, m_Timings.UploadSendTimeout);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Send() MsgLfoPayload data (%u bytes) failed: %!STATUS!.", got, status);
            connection->Close = true;
            connection->TimeoutMs = static_cast<LONG>(m_Timings.UploadErrorWaitMs);
            connection->LfoStatus = LFO_STATUS_PAYLOAD_DATA_SEND;
            return done(status);
        }
        crc = RtlComputeCrc32(crc, chunk, got);
        sent += got;
        // Answers for other streams are handled between chunks.
        connection->Current = nullptr;
        status = CheckAndHandleResponseData();
        connection->Current = item;
        if (!NT_SUCCESS(status) || connection->Socket == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CheckAndHandleResponseData in Send path failed: %!STATUS!", status);
            connection->Close = true;
            connection->TimeoutMs = static_cast<LONG>(m_Timings.UploadErrorWaitMs);
            return done(NT_SUCCESS(status) ? STATUS_CONNECTION_DISCONNECTED : status);
        }
    }
    UCHAR trailer[LFO_PAYLOAD_CRC_SIZE];
    LfoBuildPayloadTrailer(crc, trailer);
    status = SendAll(connection->Socket, trailer, sizeof(trailer), &m_Stop.Fd, m_Timings.UploadSendTimeout);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Send() MsgLfoPayload checksum (%u bytes) failed: %!STATUS!.",
                 LFO_PAYLOAD_CRC_SIZE, status);
        connection->Close = true;
        connection->TimeoutMs = static_cast<LONG>(m_Timings.UploadErrorWaitMs);
        connection->LfoStatus = LFO_STATUS_PAYLOAD_CRC_SEND;
        return done(status);
    }
    SetResponseDeadline(item);
    item->State = ITEM_PAYLOAD_SENT;
    AppendActive(item);
    connection->LfoStatus = 0;
    return done(STATUS_SUCCESS);
}

// ---- the worker -----------------------------------------------------------------

void LFOUploadActor::WorkerEntry(void *context) { static_cast<LFOUploadActor *>(context)->UploadWorkerThread(); }

void LFOUploadActor::UploadWorkerThread()
{
    UploadConnection *connection = m_Connection;
    const LONG64 firstJitter = m_Timings.UploadResponseJitter > 0 ? random() % m_Timings.UploadResponseJitter : 0;
    LONG64 waitTime = m_Timings.UploadIdleWait + m_Timings.UploadResponseJitterBase + firstJitter;
    LONG timeoutMs = -1;
    while (!QvIsEventExSet(&m_Stop)) {
        NTSTATUS status;
        const bool connected = connection->Socket != nullptr;
        if (connected) {
            LONG64 wait = -waitTime;
            status = connection->Socket->WaitForReceive(&m_Work.Fd, &wait);
        } else {
            status = QvWaitForEventEx(&m_Work, connection->TimeoutMs != -1 ? connection->TimeoutMs : timeoutMs);
        }
        if (QvIsEventExSet(&m_Stop)) {
            break;
        }
        connection->TimeoutMs = -1;
        timeoutMs = -1;
        waitTime = m_Timings.UploadIdleWait;
        bool handle = false;
        if (connected && status == STATUS_CANCELLED) {
            handle = true;
        } else if (status == STATUS_TIMEOUT) {
            if (!connected) {
                m_Lock.AcquireShared();
                handle = !m_Pending.empty();
                m_Lock.ReleaseShared();
            } else if (!HasActive()) {
                connection->Close = true;
                connection->LfoStatus = LFO_STATUS_IDLE_CLOSE;
                FinishWorkItem();
            } else {
                if (ResetTimedOutSessions() != 0) {
                    QvSetEventEx(&m_Work);
                }
                waitTime = ComputeNextWait();
                FinishWorkItem();
            }
        } else if (NT_SUCCESS(status)) {
            handle = true;
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected wait error: %!STATUS!", status);
            connection->Close = true;
            connection->TimeoutMs = static_cast<LONG>(m_Timings.UploadErrorWaitMs);
            connection->LfoStatus = LFO_STATUS_WAIT_FAILED;
            FinishWorkItem();
        }
        if (!handle) {
            continue;
        }
        QvResetEventEx(&m_Work);
        status = CheckAndHandleResponseData();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CheckAndHandleResponseData failed: %!STATUS!", status);
            continue;
        }
        status = CheckAndHandleRequestData();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CheckAndHandleRequestData failed: %!STATUS!", status);
            continue;
        }
        if (HasActive()) {
            waitTime = ComputeNextWait();
        }
    }
    CloseSocket();
}
