#pragma once
// Process-wide callback lists keyed by number (notify every function
// registered for a key; unregistration waits for running calls), and the wait
// table through which a producer signals a fixed set of waiting consumers.

#include <atomic>
#include <cstddef>

#include "runtime/sync/event.h"
#include "runtime/sync/locks.h"

// Pool tags of the callback lists.
enum : ULONG {
    QV_TAG_CALLBACK_KEY = 670,          // "CB01"
    QV_TAG_CALLBACK_REGISTRATION = 671, // "CB02"
};

using QV_CALLBACK_FUNCTION = void (*)(ULONG key, void *context, void *data);

// A registration; the caller holds it as its handle.
struct QV_CALLBACK_REGISTRATION;

// Start-up and shutdown of the process-wide lists. Registrations must all be
// gone before QvDestroyCallbacks.
NTSTATUS QvInitializeCallbacks();
void QvDestroyCallbacks();

// Appends callback(key, context, data) to the key's list. 0, or
// STATUS_INSUFFICIENT_RESOURCES (STATUS_LOCK_NOT_INITIALIZED before
// QvInitializeCallbacks).
NTSTATUS QvRegisterCallback(ULONG key, QV_CALLBACK_FUNCTION callback, void *context,
                            QV_CALLBACK_REGISTRATION **handle);
// No later notification calls the registration. Outside a notification of its
// key on this thread it returns once every running call has returned and the
// registration is freed. From inside such a notification (a callback removing
// itself or a sibling) it does not wait: the notification frees the
// registration once this thread has left its calls of the key.
void QvUnregisterCallback(QV_CALLBACK_REGISTRATION *handle);
// Calls every registration of the key in registration order on this thread,
// without the list lock held during a call.
void QvNotifyCallbacks(ULONG key, void *data);

// ---- Wait table ----

// Modes of a wait table.
enum : ULONG {
    QV_WAIT_TABLE_EDGE = 0,  // a signal sets the waiters' events
    QV_WAIT_TABLE_LEVEL = 1, // a signal also stays pending until reset
};

// Results of WaitForWaiterSignal besides a registration sequence.
inline constexpr ULONG64 QV_WAIT_SIGNAL_TIMEOUT = 0xD000000000000001ull;
inline constexpr ULONG64 QV_WAIT_SIGNAL_FAILED = 0xFFFFFFFFC0000001ull;

// Caller-owned; a waiter may be registered in several tables.
struct WAIT_ENTRY {
    std::atomic<ULONG64> Sequence{0};    // raised by every registration
    std::atomic<ULONG64> Value{0};       // sequence of the registration that signalled last
    std::atomic<LONG> SignalledCount{0}; // pending level signals
    QV_EVENT Event;
};

struct WAIT_SLOT {
    ULONG64 Value;     // the registration's sequence
    WAIT_ENTRY *Entry; // null: free
    LONG SignalMark;
};

// The header of a wait table; Capacity slots follow it in the same block
// (see WAIT_TABLE_WITH_SLOTS and QvWaitTableSize).
struct WAIT_TABLE {
    RwLock Lock;
    ULONG Capacity;
    ULONG Mode;

    WAIT_SLOT *Slots() { return reinterpret_cast<WAIT_SLOT *>(this + 1); }
};
static_assert(sizeof(WAIT_TABLE) % alignof(WAIT_SLOT) == 0);

constexpr size_t QvWaitTableSize(ULONG capacity)
{
    return sizeof(WAIT_TABLE) + static_cast<size_t>(capacity) * sizeof(WAIT_SLOT);
}

// A wait table with room for N slots.
template <ULONG N>
struct WAIT_TABLE_WITH_SLOTS {
    WAIT_TABLE Table;
    WAIT_SLOT SlotStorage[N];
};

void InitializeWaitEntry(WAIT_ENTRY *entry, BOOLEAN initiallySignalled);
void DestroyWaitEntryEvent(WAIT_ENTRY *entry);

// The table's memory must hold QvWaitTableSize(capacity) bytes.
NTSTATUS InitializeWaitTable(ULONG mode, ULONG capacity, WAIT_TABLE *table);
// The registration's sequence (at least 1), 0 when every slot is taken.
ULONG64 RegisterWaiter(WAIT_TABLE *table, WAIT_ENTRY *entry);
void SignalWaiters(WAIT_TABLE *table);
void ResetWaiters(WAIT_TABLE *table);
void UnregisterWaiter(WAIT_TABLE *table, WAIT_ENTRY *entry);
// The sequence of the registration that signalled the entry,
// QV_WAIT_SIGNAL_TIMEOUT, a failure status sign-extended, or
// QV_WAIT_SIGNAL_FAILED.
ULONG64 WaitForWaiterSignal(WAIT_ENTRY *entry, LONG milliseconds);
void DestroyWaitTable(WAIT_TABLE *table);
