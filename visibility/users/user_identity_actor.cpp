// The user identity actor.

#define QV_TRACE_FACILITY 15

#include "visibility/users/user_identity_actor.h"

#include <dirent.h>
#include <search.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/tag_collection.h"
#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"
#include "runtime/sync/thread.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr ULONG kTypeEnablement = 172;
constexpr ULONG kTypeScan = EVENT_USER_IDENTITY_SCAN_REQUEST & 0xFFFF;
constexpr ULONG kTypeResolve = EVENT_USER_IDENTITY_RESOLVE_REQUEST & 0xFFFF;
constexpr ULONG kQueueFull = 0xE0120069;
constexpr ULONG kManyIds = 0x60120003;
constexpr ULONG64 kFirstTag = USER_IDENTITY_FIRST_TAG;
constexpr ULONG64 kSecondTag = USER_IDENTITY_SECOND_TAG;

// Reads one decimal id (at most 10 digits, within 32 bits).
bool ReadId(const char *&cursor, const char *end, ULONG *value)
{
    ULONG64 number = 0;
    const char *start = cursor;
    while (cursor < end && *cursor >= '0' && *cursor <= '9' && cursor - start < 10) {
        number = number * 10 + static_cast<ULONG64>(*cursor - '0');
        ++cursor;
    }
    if (cursor == start || number > 0xFFFFFFFFull || (cursor < end && *cursor >= '0' && *cursor <= '9')) {
        return false;
    }
    *value = static_cast<ULONG>(number);
    return true;
}

int PidFolderFilter(const struct dirent *entry)
{
    if (entry == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid dirent passed to PidFolderFilter");
        return 0;
    }
    if (entry->d_type != DT_DIR || entry->d_name[0] == '\0') {
        return 0;
    }
    for (const char *c = entry->d_name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return 0;
        }
    }
    return 1;
}

int SortByName(const struct dirent **a, const struct dirent **b) { return strcmp((*a)->d_name, (*b)->d_name); }

} // namespace

NTSTATUS ParseUidLine(const char *line, size_t length, ULONG *real, ULONG *effective)
{
    const char *cursor = line;
    const char *end = line + length;
    if (length < 4 || std::memcmp(line, "Uid:", 4) != 0) {
        return STATUS_NOT_FOUND;
    }
    cursor += 4;
    ULONG ids[4];
    for (ULONG &id : ids) {
        if (cursor >= end || (*cursor != '\t' && *cursor != ' ')) {
            return STATUS_NOT_FOUND;
        }
        while (cursor < end && (*cursor == '\t' || *cursor == ' ')) {
            ++cursor;
        }
        if (!ReadId(cursor, end, &id)) {
            return STATUS_NOT_FOUND;
        }
    }
    if (cursor < end && *cursor != '\n') {
        return STATUS_NOT_FOUND;
    }
    *real = ids[0];
    *effective = ids[1];
    return STATUS_SUCCESS;
}

NTSTATUS ParseStatusUids(const char *text, size_t length, ULONG *real, ULONG *effective)
{
    size_t offset = 0;
    while (offset < length) {
        const void *newline = memchr(text + offset, '\n', length - offset);
        const size_t lineEnd = newline != nullptr ? static_cast<size_t>(static_cast<const char *>(newline) - text)
                                                  : length;
        if (lineEnd - offset >= 4 && std::memcmp(text + offset, "Uid:", 4) == 0 &&
            NT_SUCCESS(ParseUidLine(text + offset, lineEnd - offset, real, effective))) {
            return STATUS_SUCCESS;
        }
        offset = lineEnd + 1;
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS ReadStatusUids(const char *path, ULONG *real, ULONG *effective)
{
    FILE *file = fopen(path, "re");
    if (file == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t read;
    while ((read = getdelim(&line, &capacity, '\n', file)) > 0) {
        if (read >= 4 && std::memcmp(line, "Uid:", 4) == 0 &&
            NT_SUCCESS(ParseUidLine(line, static_cast<size_t>(read), real, effective))) {
            status = STATUS_SUCCESS;
            break;
        }
    }
    free(line);
    fclose(file);
    return status;
}

// ---- ActiveIdSet -------------------------------------------------------------

ActiveIdSet::ActiveIdSet() { RtlInitializeGenericTableAvl(&m_Table, Compare, Allocate, Free, nullptr); }

PVOID ActiveIdSet::Allocate(RTL_GENERIC_TABLE *, ULONG size)
{
    return ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG_USER_IDENTITY);
}

void ActiveIdSet::Free(RTL_GENERIC_TABLE *, PVOID buffer) { ExFreePoolWithTag(buffer, QV_TAG_USER_IDENTITY); }

RTL_GENERIC_COMPARE_RESULTS ActiveIdSet::Compare(RTL_GENERIC_TABLE *, PVOID first, PVOID second)
{
    const ULONG64 a = *static_cast<const ULONG *>(first);
    const ULONG64 b = *static_cast<const ULONG *>(second);
    return a < b ? GenericLessThan : a > b ? GenericGreaterThan : GenericEqual;
}

NTSTATUS ActiveIdSet::Insert(ULONG id)
{
    BOOLEAN added = FALSE;
    return RtlInsertElementGenericTableAvl(&m_Table, &id, sizeof(id), &added) == nullptr ? STATUS_INSUFFICIENT_RESOURCES
                                                                                         : STATUS_SUCCESS;
}

bool ActiveIdSet::Contains(ULONG id) { return RtlLookupElementGenericTableAvl(&m_Table, &id) != nullptr; }

ULONG ActiveIdSet::Count() { return RtlNumberGenericTableElementsAvl(&m_Table); }

void ActiveIdSet::Clear()
{
    for (;;) {
        PVOID restart = nullptr;
        PVOID element = RtlEnumerateGenericTableWithoutSplayingAvl(&m_Table, &restart);
        if (element == nullptr) {
            break;
        }
        RtlDeleteElementGenericTableAvl(&m_Table, element);
    }
}

const ULONG *ActiveIdSet::Next(void **restart)
{
    return static_cast<const ULONG *>(RtlEnumerateGenericTableWithoutSplayingAvl(&m_Table, restart));
}

NTSTATUS EnumerateActiveIds(const char *procRoot, ActiveIdSet *set)
{
    set->Clear();
    struct dirent **entries = nullptr;
    const int count = scandir(procRoot, &entries, PidFolderFilter, SortByName);
    if (count < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to scan proc directory for active uids - skipping update");
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    char path[4096];
    for (int index = 0; index < count; ++index) {
        const int length = snprintf(path, sizeof(path), "%s%s/status", procRoot, entries[index]->d_name);
        if (length < 14 || length > 4095 || !NT_SUCCESS(status)) {
            continue;
        }
        ULONG real = 0;
        ULONG effective = 0;
        if (!NT_SUCCESS(ReadStatusUids(path, &real, &effective))) {
            continue; // exited meanwhile
        }
        status = set->Insert(real);
        if (NT_SUCCESS(status)) {
            status = set->Insert(effective);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add uid and/or euid to set of active uids: %!STATUS!", status);
            QV_TRACE(TRACE_LEVEL_ERROR, "Enumeration of active uids failed: %!STATUS!", status);
        }
    }
    for (int index = 0; index < count; ++index) {
        free(entries[index]);
    }
    free(entries);
    return status;
}

// ---- UserIdentityActor -------------------------------------------------------

struct UserIdentityActor::Entry {
    QUEUE_LIST_ENTRY Links;
    ULONG Uid;
    UCHAR Kind; // 0 scan all, 1 resolve one uid
};

struct UserIdentityActor::Node {
    ULONG Uid;
    ULONG Gid;
    LONG State; // 1 unseen in the scan under way, 0 seen
    ANSI_STRING Name;
};

namespace {

int CompareNodes(const void *a, const void *b)
{
    const ULONG left = *static_cast<const ULONG *>(a);
    const ULONG right = *static_cast<const ULONG *>(b);
    return left < right ? -1 : left > right ? 1 : 0;
}

void NoFree(void *) {}

} // namespace

UserIdentityActor::UserIdentityActor(ComponentContext *context) : Actor(context) {}

UserIdentityActor::~UserIdentityActor()
{
    m_Registration.Release();
    m_Stopping.store(true);
    delete m_Queue; // the worker ends; queued entries are discarded
    m_Queue = nullptr;
    ReleaseInterface(m_Resolver);
    ReleaseInterface(m_Thrower);
    FreeTree();
    m_ScannerLock.Destroy();
    m_EnablementLock.Destroy();
}

NTSTATUS UserIdentityActor::QueryInterface(ULONG interfaceId, void **object)
{
    if (interfaceId == IID_ISystemTagReceiver) {
        return GiveInterface(static_cast<ISystemTagReceiver *>(this), object);
    }
    return Actor::QueryInterface(interfaceId, object);
}

ULONG64 UserIdentityActor::Now() const { return m_Clock != nullptr ? m_Clock() : QvQueryRawMonotonicTime(); }

NTSTATUS UserIdentityActor::StartQueue()
{
    NTSTATUS status = m_ScannerLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize mutex: %!STATUS!", status);
        return status;
    }
    status = Queue::Create("usridnt", ScanRoutine, 1, 0, 0, this, &m_Queue);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create worker for UserIdentity enumeration %!STATUS!", status);
        return status;
    }
    m_Started = true;
    return STATUS_SUCCESS;
}

NTSTATUS UserIdentityActor::Initialize()
{
    NTSTATUS status = m_EnablementLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize lock: %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    m_LockReady = true;
    status = ComponentContextOps.CreateInstance(GetContext(), CLID_UserInfoResolver, IID_IUserInfoResolver,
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
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize thread scanner: %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status = StartQueue())) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize thread scanner: %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    ISystemTagState *state = nullptr;
    status = ComponentContextOps.CreateInstance(GetContext(), CLID_SystemTagActor, IID_ISystemTagState,
                                                reinterpret_cast<void **>(&state));
    if (!NT_SUCCESS(status) || state == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create instance of ISystemTagState: %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    const ULONG64 *tags[] = {MakeTagRef(&kFirstTag), MakeTagRef(&kSecondTag)};
    status = m_Registration.ProduceTagCollectionFromTagSet(static_cast<Actor *>(this), this, tags, 2);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to register for system tag change notifications: %!STATUS!", status);
    } else {
        m_Registered = true;
        m_FirstTag = state->ContainsTag(&kFirstTag);
        m_SecondTag = state->ContainsTag(&kSecondTag);
    }
    state->Release();
    return STATUS_SUCCESS;
}

NTSTATUS UserIdentityActor::InitializeForTest(IUserInfoResolver *resolver, IThrowEvent *thrower, const char *procRoot)
{
    NTSTATUS status = m_EnablementLock.Initialize();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_LockReady = true;
    resolver->AddRef();
    m_Resolver = resolver;
    thrower->AddRef();
    m_Thrower = thrower;
    m_ProcRoot = procRoot;
    status = StartQueue();
    if (NT_SUCCESS(status)) {
        m_Registered = true;
        m_FirstTag = true;
        m_SecondTag = true;
        m_EnablementLock.Acquire();
        status = UpdateEnablement();
        m_EnablementLock.Release();
    }
    return status;
}

NTSTATUS UserIdentityActor::UpdateEnablement()
{
    const bool enabled = m_Registered && m_FirstTag && m_SecondTag;
    m_Enabled.store(enabled);
    if (m_Thrower == nullptr) {
        return STATUS_SUCCESS;
    }
    // The state goes out as the runtime tag, set or cleared, on every call.
    const ULONG64 tag = USER_IDENTITY_RUNTIME_TAG;
    RefHolder<ITagCollection> withTag;
    NTSTATUS status = CreateTagCollectionFromTags(GetContext(), &tag, 1, withTag.put());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to produce tag collection to set: %!STATUS!", status);
        return status;
    }
    RefHolder<ITagCollection> empty;
    status = CreateTagCollectionFromTags(GetContext(), nullptr, 0, empty.put());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to produce tag collection to clear: %!STATUS!", status);
        return status;
    }
    ITagCollection *set = enabled ? withTag.get() : empty.get();
    ITagCollection *clear = enabled ? empty.get() : withTag.get();
    // Field 434 (an empty text) is left out: the manifest has 434 as the
    // tags event's u32 kind, and an empty text says nothing.
    const THROW_EVENT_FIELD fields[] = {{FIELD_SET_SYSTEM_TAGS, &set}, {FIELD_CLEAR_SYSTEM_TAGS, &clear}};
    const THROW_EVENT_FIELD_LIST list{fields, 2};
    status = m_Thrower->PopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_SET_RUNTIME_SYSTEM_TAGS, &list);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not throw SetRuntimeSystemTags event: %!STATUS!", status);
    }
    return status;
}

void UserIdentityActor::OnSystemTagsChanged(ITagCollection *tags)
{
    m_EnablementLock.Acquire();
    m_FirstTag = tags->ContainsTag(&kFirstTag);
    m_SecondTag = tags->ContainsTag(&kSecondTag);
    const NTSTATUS status = UpdateEnablement();
    m_EnablementLock.Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "UpdateEnablement() failed: %!STATUS!", status);
    }
}

void UserIdentityActor::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    const ULONG type = event->GetEventId() & 0xFFFF;
    if (type == kTypeEnablement) {
        if (!m_LockReady) {
            return;
        }
        m_EnablementLock.Acquire();
        const NTSTATUS status = UpdateEnablement();
        m_EnablementLock.Release();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "UpdateEnablement() failed: %!STATUS!", status);
        }
    } else if (type == kTypeScan) {
        if (m_Enabled.load()) {
            ScanAll();
        }
    } else if (type == kTypeResolve) {
        const auto *uid = static_cast<const ULONG *>(event->GetFieldData(FIELD_USER_ID));
        if (m_Enabled.load() && uid != nullptr) {
            ResolveUid(*uid);
        }
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported event type: %d (0x%08x)", static_cast<int>(type), type);
    }
}

void UserIdentityActor::ScanAll()
{
    if (!m_Started) {
        return;
    }
    auto *entry = static_cast<Entry *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Entry), QV_TAG_USER_IDENTITY));
    if (entry == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate UserIdentity queue entry");
        return;
    }
    entry->Uid = 0;
    entry->Kind = 0;
    const LONG64 depth = m_Queue->GetDepth();
    if (depth > USER_IDENTITY_QUEUE_LIMIT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "UserIdentity queue full - skiping UID scan");
        ThrowTelemetry(kQueueFull, 865, static_cast<ULONG64>(depth));
        ExFreePoolWithTag(entry, QV_TAG_USER_IDENTITY);
        return;
    }
    if (m_ScanPending.exchange(true)) {
        ExFreePoolWithTag(entry, QV_TAG_USER_IDENTITY); // one scan waits at most
        return;
    }
    (void)m_Queue->Enqueue(&entry->Links);
}

void UserIdentityActor::ResolveUid(ULONG uid)
{
    if (!m_Started) {
        return;
    }
    const LONG64 depth = m_Queue->GetDepth();
    if (depth > USER_IDENTITY_QUEUE_LIMIT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "UserIdentity queue full - skiping resolution for UID %d", static_cast<int>(uid));
        ThrowTelemetry(kQueueFull, 916, static_cast<ULONG64>(depth));
        return;
    }
    auto *entry = static_cast<Entry *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Entry), QV_TAG_USER_IDENTITY));
    if (entry == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate UserIdentity queue entry");
        return;
    }
    entry->Uid = uid;
    entry->Kind = 1;
    (void)m_Queue->Enqueue(&entry->Links);
}

void UserIdentityActor::ScanRoutine(QUEUE_LIST_ENTRY *item, BOOLEAN discarding, void *context)
{
    auto *entry = reinterpret_cast<Entry *>(item);
    auto *actor = static_cast<UserIdentityActor *>(context);
    if (actor == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ScanRoutine did not receive a valid Context");
    } else if (!discarding) {
        if (void (*hook)(void *) = actor->m_WorkerHook.load()) {
            hook(actor->m_WorkerHookContext);
        }
        if (entry->Kind == 1) {
            const NTSTATUS status = actor->ResolveAndRecord(entry->Uid, true, false);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add UID %d to map: %!STATUS!", static_cast<int>(entry->Uid),
                         status);
            }
            actor->m_SinglesDone.fetch_add(1);
        } else {
            ActiveIdSet set;
            const NTSTATUS status = EnumerateActiveIds(actor->m_ProcRoot, &set);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve active uids: %!STATUS!", status);
            } else {
                if (set.Count() > USER_IDENTITY_ACTIVE_WARNING) {
                    actor->ThrowTelemetry(kManyIds, 786, set.Count());
                }
                actor->ReportIdentities(&set);
            }
            actor->m_ScanPending.exchange(false);
            actor->m_ScansDone.fetch_add(1);
        }
    } else if (entry->Kind == 0) {
        actor->m_ScanPending.exchange(false);
    }
    ExFreePoolWithTag(entry, QV_TAG_USER_IDENTITY);
}

void UserIdentityActor::ReportIdentities(ActiveIdSet *set)
{
    bool force = false;
    m_ScannerLock.Acquire();
    twalk(m_Tree, [](const void *node, VISIT visit, int) {
        if (visit == postorder || visit == leaf) {
            (*static_cast<Node *const *>(node))->State = 1;
        }
    });
    const ULONG64 now = Now();
    if (m_LastFullReport == 0 || now - m_LastFullReport > USER_IDENTITY_REPORT_INTERVAL) {
        m_LastFullReport = now;
        force = true;
    }
    m_ScannerLock.Release();

    void *restart = nullptr;
    for (const ULONG *id = set->Next(&restart); id != nullptr && !m_Stopping.load(); id = set->Next(&restart)) {
        (void)ResolveAndRecord(*id, false, force);
    }
    if (m_Stopping.load()) {
        return;
    }
    m_ScannerLock.Acquire();
    std::vector<Node *> nodes;
    thread_local std::vector<Node *> *collecting = nullptr;
    collecting = &nodes;
    twalk(m_Tree, [](const void *node, VISIT visit, int) {
        if (visit == postorder || visit == leaf) {
            collecting->push_back(*static_cast<Node *const *>(node));
        }
    });
    collecting = nullptr;
    tdestroy(m_Tree, NoFree);
    m_Tree = nullptr;
    for (Node *node : nodes) {
        if (node->State == 1) {
            (void)ThrowIdentity(node->Uid, node->Gid, &node->Name, false, false);
            ExFreePoolWithTag(node->Name.Buffer, QV_TAG_USER_IDENTITY);
            ExFreePoolWithTag(node, QV_TAG_USER_IDENTITY);
        } else {
            (void)tsearch(node, &m_Tree, CompareNodes);
        }
    }
    m_ScannerLock.Release();
}

NTSTATUS UserIdentityActor::ResolveAndRecord(ULONG uid, bool single, bool force)
{
    IntrusivePtr<UserInfo> info;
    const NTSTATUS status = m_Resolver->LookupByUid(uid, &info);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (info->GetGid() == nullptr || info->PeekUserName() == nullptr) {
        return STATUS_SUCCESS;
    }
    m_ScannerLock.Acquire();
    const NTSTATUS recorded = RecordIdentity(uid, *info->GetGid(), info->PeekUserName(), single, force);
    m_ScannerLock.Release();
    return recorded;
}

NTSTATUS UserIdentityActor::RecordIdentity(ULONG uid, ULONG gid, PCANSI_STRING name, bool single, bool force)
{
    if (name->Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    auto *node = static_cast<Node *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Node), QV_TAG_USER_IDENTITY));
    char *copy = static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, name->Length + 1u, QV_TAG_USER_IDENTITY));
    if (node == nullptr || copy == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate UName memory");
        ExFreePoolWithTag(node, QV_TAG_USER_IDENTITY);
        ExFreePoolWithTag(copy, QV_TAG_USER_IDENTITY);
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(copy, name->Buffer, name->Length);
    copy[name->Length] = '\0';
    *node = Node{uid, gid, 0, ANSI_STRING{name->Length, static_cast<USHORT>(name->Length + 1), copy}};
    void *slot = tsearch(node, &m_Tree, CompareNodes);
    if (slot == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate memory in tsearch");
        ExFreePoolWithTag(copy, QV_TAG_USER_IDENTITY);
        ExFreePoolWithTag(node, QV_TAG_USER_IDENTITY);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Node *held = *static_cast<Node **>(slot);
    if (held == node) {
        return ThrowIdentity(uid, gid, name, true, force);
    }
    held->State = 0;
    const bool renamed = RtlEqualString(&held->Name, name, FALSE) == FALSE;
    if (renamed) {
        ExFreePoolWithTag(held->Name.Buffer, QV_TAG_USER_IDENTITY);
        held->Name = node->Name;
        held->Gid = gid;
    } else {
        ExFreePoolWithTag(copy, QV_TAG_USER_IDENTITY);
    }
    ExFreePoolWithTag(node, QV_TAG_USER_IDENTITY);
    return renamed || single || force ? ThrowIdentity(uid, held->Gid, &held->Name, true, force) : STATUS_SUCCESS;
}

NTSTATUS UserIdentityActor::ThrowIdentity(ULONG uid, ULONG gid, PCANSI_STRING name, bool withTime, bool periodic)
{
    UNICODE_STRING wide{};
    NTSTATUS status = RtlUTF8StringToUnicodeString(&wide, name->Buffer, name->Length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert username \"%s\" to unicode: %!STATUS!", name->Buffer, status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create UserIdentity event: %!STATUS!", status);
        return status;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const ULONG64 timestamp = QvUnixTimeToSystemTime(now.tv_sec, now.tv_nsec);
    const UCHAR periodicFlag = periodic ? 1 : 0;
    const THROW_EVENT_FIELD fields[] = {{FIELD_USER_ID, &uid},
                                        {FIELD_USER_NAME, &wide},
                                        {FIELD_GROUP_ID, &gid},
                                        {FIELD_CONTEXT_TIME_STAMP, withTime ? &timestamp : nullptr},
                                        {FIELD_IS_PERIODIC_REPORT, &periodicFlag}};
    const THROW_EVENT_FIELD_LIST list{fields, 5};
    status = m_Thrower->PopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_USER_IDENTITY_EVENT, &list);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not fast populate UserIdentityEvent: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create UserIdentity event: %!STATUS!", status);
    }
    RtlFreeUnicodeString(&wide);
    return status;
}

void UserIdentityActor::ThrowTelemetry(ULONG code, ULONG location, ULONG64 value)
{
    const THROW_EVENT_FIELD fields[] = {
        {FIELD_ERROR_STATUS, &code}, {FIELD_ERROR_LINE, &location}, {FIELD_ERROR_PARAMETER1, &value}};
    const THROW_EVENT_FIELD_LIST list{fields, 3};
    if (!NT_SUCCESS(m_Thrower->PopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_USER_IDENTITY_TELEMETRY_EVENT, &list))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Throwing UserIdentityTelemetryEvent failed!");
    }
}

void UserIdentityActor::FreeTree()
{
    tdestroy(m_Tree, [](void *node) {
        auto *held = static_cast<Node *>(node);
        ExFreePoolWithTag(held->Name.Buffer, QV_TAG_USER_IDENTITY);
        ExFreePoolWithTag(held, QV_TAG_USER_IDENTITY);
    });
    m_Tree = nullptr;
}
