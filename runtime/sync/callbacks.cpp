// Process-wide callback lists and the wait table.

#include "runtime/sync/callbacks.h"

#include <new>

#include "runtime/base/list.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

static_assert(offsetof(WAIT_TABLE_WITH_SLOTS<1>, SlotStorage) == sizeof(WAIT_TABLE));

namespace {

template <typename T>
T *Containing(LIST_ENTRY *links)
{
    return CONTAINING_RECORD(links, T, Links);
}

struct CALLBACK_KEY_NODE {
    LIST_ENTRY Links;
    ULONG Key;
    LIST_ENTRY Notifications; // NOTIFICATION_FRAMEs of threads inside this key
    LIST_ENTRY Registrations;
};

// On the notifying thread's stack while it runs the callbacks of a key.
struct NOTIFICATION_FRAME {
    LIST_ENTRY Links;
    pthread_t Thread;
};

} // namespace

struct QV_CALLBACK_REGISTRATION {
    LIST_ENTRY Links;
    CALLBACK_KEY_NODE *Node;
    void *Context;
    pthread_t UnregisteringThread; // 0 while registered; under the list lock
    QV_RUNDOWN_REF Rundown;
    QV_CALLBACK_FUNCTION Callback;
};

namespace {

// The process-wide lists. The lock lives in raw storage so that no exit-time
// destructor can pull it away from threads that still run.
struct CALLBACK_LISTS {
    RwLock Lock;
    LIST_ENTRY Keys;
};
alignas(CALLBACK_LISTS) unsigned char g_CallbackStorage[sizeof(CALLBACK_LISTS)];
CALLBACK_LISTS *g_Callbacks;

bool CallbacksReady()
{
    return g_Callbacks != nullptr && g_Callbacks->Lock.m_State >= 0;
}

void LockLists()
{
    g_Callbacks->Lock.AcquireExclusive();
}

void UnlockLists()
{
    g_Callbacks->Lock.ReleaseExclusive();
}

CALLBACK_KEY_NODE *FindKeyNode(ULONG key)
{
    for (LIST_ENTRY *p = g_Callbacks->Keys.Flink; p != &g_Callbacks->Keys; p = p->Flink) {
        auto *node = Containing<CALLBACK_KEY_NODE>(p);
        if (node->Key == key) {
            return node;
        }
    }
    return nullptr;
}

// Whether this thread is inside a notification of the node, other than the
// given frame.
bool ThreadIsNotifying(CALLBACK_KEY_NODE *node, pthread_t self, const NOTIFICATION_FRAME *except)
{
    for (LIST_ENTRY *p = node->Notifications.Flink; p != &node->Notifications; p = p->Flink) {
        auto *frame = Containing<NOTIFICATION_FRAME>(p);
        if (frame != except && pthread_equal(frame->Thread, self)) {
            return true;
        }
    }
    return false;
}

// A node goes when it has neither registrations nor notifications in it.
void FreeNodeIfUnused(CALLBACK_KEY_NODE *node)
{
    if (IsListEmpty(&node->Registrations) && IsListEmpty(&node->Notifications)) {
        RemoveEntryList(&node->Links);
        ExFreePoolWithTag(node, QV_TAG_CALLBACK_KEY);
    }
}

// Called and returned with the lock held; drops it while calls drain. Only
// the thread that marked the registration removes it, so it stays linked and
// valid across the wait. Returns the registration that followed it.
LIST_ENTRY *RemoveRegistration(QV_CALLBACK_REGISTRATION *registration)
{
    UnlockLists();
    QvWaitForRundown(&registration->Rundown);
    LockLists();
    LIST_ENTRY *const next = registration->Links.Flink;
    CALLBACK_KEY_NODE *const node = registration->Node;
    RemoveEntryList(&registration->Links);
    ExFreePoolWithTag(registration, QV_TAG_CALLBACK_REGISTRATION);
    FreeNodeIfUnused(node);
    return next;
}

} // namespace

NTSTATUS QvInitializeCallbacks()
{
    auto *lists = new (g_CallbackStorage) CALLBACK_LISTS();
    InitializeListHead(&lists->Keys);
    const NTSTATUS status = lists->Lock.Initialize();
    if (status < 0) {
        return status;
    }
    g_Callbacks = lists;
    return STATUS_SUCCESS;
}

void QvDestroyCallbacks()
{
    if (g_Callbacks == nullptr) {
        return;
    }
    g_Callbacks->Lock.Destroy();
    g_Callbacks = nullptr;
}

NTSTATUS QvRegisterCallback(ULONG key, QV_CALLBACK_FUNCTION callback, void *context,
                            QV_CALLBACK_REGISTRATION **handle)
{
    if (!CallbacksReady()) {
        return STATUS_LOCK_NOT_INITIALIZED;
    }
    LockLists();
    CALLBACK_KEY_NODE *node = FindKeyNode(key);
    CALLBACK_KEY_NODE *created = nullptr;
    if (node == nullptr) {
        created = static_cast<CALLBACK_KEY_NODE *>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(CALLBACK_KEY_NODE), QV_TAG_CALLBACK_KEY));
        if (created == nullptr) {
            UnlockLists();
            QV_TRACE(TRACE_LEVEL_ERROR, "Callback list allocation failed");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        created->Key = key;
        InitializeListHead(&created->Links);
        InitializeListHead(&created->Notifications);
        InitializeListHead(&created->Registrations);
        node = created;
    }
    auto *registration = static_cast<QV_CALLBACK_REGISTRATION *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(QV_CALLBACK_REGISTRATION), QV_TAG_CALLBACK_REGISTRATION));
    if (registration == nullptr) {
        UnlockLists();
        QV_TRACE(TRACE_LEVEL_ERROR, "Callback allocation failed");
        if (created != nullptr) {
            ExFreePoolWithTag(created, QV_TAG_CALLBACK_KEY);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    new (registration) QV_CALLBACK_REGISTRATION();
    registration->Node = node;
    registration->Context = context;
    registration->UnregisteringThread = 0;
    QvInitializeRundown(&registration->Rundown);
    registration->Callback = callback;
    InsertTailList(&node->Registrations, &registration->Links);
    if (created != nullptr) {
        InsertTailList(&g_Callbacks->Keys, &created->Links);
    }
    *handle = registration;
    UnlockLists();
    return STATUS_SUCCESS;
}

void QvNotifyCallbacks(ULONG key, void *data)
{
    if (!CallbacksReady()) {
        return;
    }
    const pthread_t self = pthread_self();
    LockLists();
    CALLBACK_KEY_NODE *const node = FindKeyNode(key);
    if (node == nullptr) {
        UnlockLists();
        return;
    }
    NOTIFICATION_FRAME frame;
    frame.Thread = self;
    InsertTailList(&node->Notifications, &frame.Links);

    // Registrations this thread unregisters from inside the notification are
    // removed only by its outermost frame of the key, after its own calls of
    // them have returned (waiting on them here would wait on itself).
    LIST_ENTRY *p = node->Registrations.Flink;
    while (p != &node->Registrations) {
        auto *registration = Containing<QV_CALLBACK_REGISTRATION>(p);
        if (!QvAcquireRundown(&registration->Rundown)) {
            p = p->Flink; // another thread is removing it
            continue;
        }
        if (registration->UnregisteringThread == 0) {
            UnlockLists();
            registration->Callback(key, registration->Context, data);
            LockLists();
        }
        QvReleaseRundown(&registration->Rundown);
        if (pthread_equal(registration->UnregisteringThread, self) && !ThreadIsNotifying(node, self, &frame)) {
            p = RemoveRegistration(registration);
        } else {
            p = p->Flink;
        }
    }

    // Registrations this thread unregistered after the loop had passed them.
    if (!ThreadIsNotifying(node, self, &frame)) {
        p = node->Registrations.Flink;
        while (p != &node->Registrations) {
            auto *registration = Containing<QV_CALLBACK_REGISTRATION>(p);
            if (pthread_equal(registration->UnregisteringThread, self)) {
                p = RemoveRegistration(registration);
            } else {
                p = p->Flink;
            }
        }
    }

    RemoveEntryList(&frame.Links);
    FreeNodeIfUnused(node);
    UnlockLists();
}

void QvUnregisterCallback(QV_CALLBACK_REGISTRATION *handle)
{
    if (handle == nullptr || !CallbacksReady()) {
        return;
    }
    const pthread_t self = pthread_self();
    LockLists();
    handle->UnregisteringThread = self;
    if (!ThreadIsNotifying(handle->Node, self, nullptr)) {
        RemoveRegistration(handle);
    }
    UnlockLists();
}

// ---- Wait table ----

void InitializeWaitEntry(WAIT_ENTRY *entry, BOOLEAN initiallySignalled)
{
    entry->Sequence.store(0);
    entry->Value.store(0);
    entry->SignalledCount.store(0);
    QvInitializeEvent(&entry->Event, FALSE, initiallySignalled);
}

void DestroyWaitEntryEvent(WAIT_ENTRY *entry)
{
    QvDestroyEvent(&entry->Event);
}

NTSTATUS InitializeWaitTable(ULONG mode, ULONG capacity, WAIT_TABLE *table)
{
    new (&table->Lock) RwLock();
    table->Capacity = capacity;
    table->Mode = mode;
    WAIT_SLOT *const slots = table->Slots();
    for (ULONG i = 0; i < capacity; ++i) {
        slots[i] = WAIT_SLOT{0, nullptr, 0};
    }
    return table->Lock.Initialize();
}

ULONG64 RegisterWaiter(WAIT_TABLE *table, WAIT_ENTRY *entry)
{
    ULONG64 sequence = 0;
    table->Lock.AcquireExclusive();
    WAIT_SLOT *const slots = table->Slots();
    for (ULONG i = 0; i < table->Capacity; ++i) {
        if (slots[i].Entry == nullptr) {
            sequence = entry->Sequence.fetch_add(1) + 1;
            slots[i].Entry = entry;
            slots[i].Value = sequence;
            slots[i].SignalMark = 0;
            break;
        }
    }
    table->Lock.ReleaseExclusive();
    return sequence;
}

void SignalWaiters(WAIT_TABLE *table)
{
    table->Lock.AcquireExclusive();
    WAIT_SLOT *const slots = table->Slots();
    for (ULONG i = 0; i < table->Capacity; ++i) {
        WAIT_ENTRY *const entry = slots[i].Entry;
        if (entry == nullptr) {
            continue;
        }
        entry->Value.store(slots[i].Value);
        // A slot counts once towards the entry's pending signals however often
        // it is signalled, so that reset and removal undo exactly that.
        if (table->Mode == QV_WAIT_TABLE_LEVEL && slots[i].SignalMark == 0) {
            entry->SignalledCount.fetch_add(1);
            slots[i].SignalMark = 1;
        }
        QvSetEvent(&entry->Event);
    }
    table->Lock.ReleaseExclusive();
}

void ResetWaiters(WAIT_TABLE *table)
{
    table->Lock.AcquireExclusive();
    WAIT_SLOT *const slots = table->Slots();
    for (ULONG i = 0; i < table->Capacity; ++i) {
        if (slots[i].Entry != nullptr && slots[i].SignalMark > 0) {
            slots[i].Entry->SignalledCount.fetch_sub(1);
            slots[i].SignalMark = 0;
        }
    }
    table->Lock.ReleaseExclusive();
}

void UnregisterWaiter(WAIT_TABLE *table, WAIT_ENTRY *entry)
{
    table->Lock.AcquireExclusive();
    WAIT_SLOT *const slots = table->Slots();
    for (ULONG i = 0; i < table->Capacity; ++i) {
        if (slots[i].Entry == entry) {
            if (slots[i].SignalMark > 0) {
                entry->SignalledCount.fetch_sub(1);
            }
            slots[i] = WAIT_SLOT{0, nullptr, 0};
            break;
        }
    }
    table->Lock.ReleaseExclusive();
}

ULONG64 WaitForWaiterSignal(WAIT_ENTRY *entry, LONG milliseconds)
{
    if (entry->SignalledCount.load() < 1) {
        const NTSTATUS status = QvWaitForEvent(&entry->Event, milliseconds);
        if (status == STATUS_TIMEOUT) {
            return QV_WAIT_SIGNAL_TIMEOUT;
        }
        if (status < 0) {
            return static_cast<ULONG64>(static_cast<LONG64>(status));
        }
        if (status != STATUS_SUCCESS) {
            return QV_WAIT_SIGNAL_FAILED;
        }
    }
    return entry->Value.load();
}

void DestroyWaitTable(WAIT_TABLE *table)
{
    table->Lock.Destroy();
    WAIT_SLOT *const slots = table->Slots();
    for (ULONG i = 0; i < table->Capacity; ++i) {
        if (slots[i].Entry != nullptr && slots[i].SignalMark > 0) {
            slots[i].Entry->SignalledCount.fetch_sub(1);
        }
    }
}
