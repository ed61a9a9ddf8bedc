#pragma once
// Events in the Windows manner: QV_EVENT on a mutex and condition variable for
// threads of this process, QV_EVENT_EX on an eventfd that can be polled
// together with other descriptors, and the poll wait behind it.

#include <poll.h>
#include <pthread.h>

#include <atomic>

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

// Manual-reset events stay signalled until reset; auto-reset (synchronisation)
// events release one waiter and reset themselves. Construction leaves the
// event uninitialised; QvDestroyEvent of an uninitialised (or destroyed) event
// does nothing.
struct QV_EVENT {
    NTSTATUS State = STATUS_LOCK_NOT_INITIALIZED;
    pthread_mutex_t Mutex{};
    pthread_cond_t Condition{};
    BOOLEAN ManualReset = 0;
    std::atomic<BOOLEAN> Signalled{0}; // written under Mutex
};

NTSTATUS QvInitializeEvent(QV_EVENT *event, BOOLEAN manualReset, BOOLEAN initiallySignalled);
void QvDestroyEvent(QV_EVENT *event);
void QvSetEvent(QV_EVENT *event);
void QvResetEvent(QV_EVENT *event);
BOOLEAN QvIsEventSet(QV_EVENT *event);
// 0 when signalled (an auto-reset event is consumed), STATUS_TIMEOUT after the
// milliseconds passed (-1: no limit), STATUS_UNSUCCESSFUL on a lock error.
NTSTATUS QvWaitForEvent(QV_EVENT *event, LONG milliseconds);

// Event types of QvInitializeEventEx.
enum : ULONG {
    QV_EVENT_EX_MANUAL_RESET = 0,
    QV_EVENT_EX_AUTO_RESET = 1,
};

// An event on a non-blocking, close-on-exec eventfd, signalled while its
// counter is non-zero. The descriptor is -1 when there is none.
struct QV_EVENT_EX {
    BOOLEAN ManualReset = 0;
    int Fd = -1;
};

// Marks a poll entry whose eventfd counter the waiter consumes; poll itself
// ignores the bit as a request (it is POLLHUP, always reported).
inline constexpr short QV_POLL_CONSUME = 0x10;
// The most events one QvWaitForMultipleEventsEx takes.
inline constexpr ULONG QV_MAXIMUM_WAIT_EVENTS = 31;

// eventType 0 is manual reset, any other value auto reset. Fails with
// STATUS_INSUFFICIENT_RESOURCES (ENOMEM), STATUS_TOO_MANY_OPENED_FILES
// (ENFILE, EMFILE) or STATUS_UNSUCCESSFUL.
NTSTATUS QvInitializeEventEx(QV_EVENT_EX *event, ULONG eventType, BOOLEAN initiallySignalled);
void QvSetEventEx(QV_EVENT_EX *event);
void QvResetEventEx(QV_EVENT_EX *event);
BOOLEAN QvIsEventExSet(QV_EVENT_EX *event);
void QvCloseEventEx(QV_EVENT_EX *event);
// 0 when signalled, STATUS_TIMEOUT after the milliseconds passed (-1: no limit).
NTSTATUS QvWaitForEventEx(QV_EVENT_EX *event, LONG milliseconds);
// The index of the lowest signalled event (only that one is consumed),
// STATUS_TIMEOUT, or STATUS_INVALID_PARAMETER for 0 or more than 31 events.
NTSTATUS QvWaitForMultipleEventsEx(QV_EVENT_EX *const *events, ULONG count, LONG milliseconds);

// Fills a poll entry for an event: POLLIN, plus QV_POLL_CONSUME when auto reset.
void QvPreparePollEntry(QV_EVENT_EX *event, struct pollfd *entry);

// Waits with every signal blocked until an entry is signalled and returns the
// lowest index among the signalled ones; STATUS_TIMEOUT when the time passed.
// An entry counts when poll reports a requested event or an error condition
// for it; an entry marked QV_POLL_CONSUME counts only when this waiter read
// its counter (so a signal taken by another waiter is not reported), and only
// the reported entry is consumed. STATUS_INVALID_HANDLE when a descriptor is
// not open, STATUS_INSUFFICIENT_RESOURCES for ENOMEM or EINVAL,
// STATUS_UNSUCCESSFUL for other errors.
NTSTATUS QvPollWait(struct pollfd *entries, ULONG count, LONG milliseconds);
