// Condition-variable events, eventfd events and the poll wait.

#include "runtime/sync/event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#define QV_TRACE_FACILITY 7
#include "runtime/base/trace.h"

namespace {

constexpr long NANOSECONDS_PER_SECOND = 1000000000L;

timespec AddMilliseconds(timespec time, LONG milliseconds)
{
    time.tv_sec += milliseconds / 1000;
    time.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (time.tv_nsec >= NANOSECONDS_PER_SECOND) {
        time.tv_sec += 1;
        time.tv_nsec -= NANOSECONDS_PER_SECOND;
    }
    return time;
}

timespec Now(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return now;
}

// Time left until the deadline, or false when it has passed.
bool TimeLeft(const timespec &deadline, timespec *left)
{
    const timespec now = Now(CLOCK_MONOTONIC);
    time_t seconds = deadline.tv_sec - now.tv_sec;
    long nanoseconds = deadline.tv_nsec - now.tv_nsec;
    if (nanoseconds < 0) {
        seconds -= 1;
        nanoseconds += NANOSECONDS_PER_SECOND;
    }
    if (seconds < 0 || (seconds == 0 && nanoseconds == 0)) {
        return false;
    }
    left->tv_sec = seconds;
    left->tv_nsec = nanoseconds;
    return true;
}

} // namespace

// ---- QV_EVENT ----

NTSTATUS QvInitializeEvent(QV_EVENT *event, BOOLEAN manualReset, BOOLEAN initiallySignalled)
{
    pthread_mutex_init(&event->Mutex, nullptr);
    pthread_cond_init(&event->Condition, nullptr);
    event->ManualReset = manualReset ? 1 : 0;
    event->Signalled.store(initiallySignalled ? 1 : 0, std::memory_order_relaxed);
    event->State = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

void QvDestroyEvent(QV_EVENT *event)
{
    if (event->State < 0) {
        return;
    }
    pthread_cond_destroy(&event->Condition);
    pthread_mutex_destroy(&event->Mutex);
    event->State = STATUS_LOCK_NOT_INITIALIZED;
}

void QvSetEvent(QV_EVENT *event)
{
    // The wake-up is sent before the mutex is released: a waiter may free the
    // event as soon as its wait returns (rundown wait blocks live on the
    // waiter's stack), so the setter must not touch it after unlocking.
    pthread_mutex_lock(&event->Mutex);
    event->Signalled.store(1, std::memory_order_relaxed);
    if (event->ManualReset) {
        pthread_cond_broadcast(&event->Condition);
    } else {
        pthread_cond_signal(&event->Condition);
    }
    pthread_mutex_unlock(&event->Mutex);
}

void QvResetEvent(QV_EVENT *event)
{
    pthread_mutex_lock(&event->Mutex);
    event->Signalled.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&event->Mutex);
}

BOOLEAN QvIsEventSet(QV_EVENT *event)
{
    return event->Signalled.load(std::memory_order_acquire);
}

NTSTATUS QvWaitForEvent(QV_EVENT *event, LONG milliseconds)
{
    if (milliseconds == -1) {
        pthread_mutex_lock(&event->Mutex);
        while (!event->Signalled.load(std::memory_order_relaxed)) {
            pthread_cond_wait(&event->Condition, &event->Mutex);
        }
    } else {
        if (milliseconds < 0) {
            milliseconds = 0;
        }
        // The condition wait runs against the monotonic clock so that a change
        // of the system time neither stretches nor cuts the wait.
        const timespec lockDeadline = AddMilliseconds(Now(CLOCK_REALTIME), milliseconds);
        const timespec deadline = AddMilliseconds(Now(CLOCK_MONOTONIC), milliseconds);
        int error = pthread_mutex_timedlock(&event->Mutex, &lockDeadline);
        if (error == ETIMEDOUT) {
            return STATUS_TIMEOUT;
        }
        if (error != 0) {
            return STATUS_UNSUCCESSFUL;
        }
        while (!event->Signalled.load(std::memory_order_relaxed)) {
            error = pthread_cond_clockwait(&event->Condition, &event->Mutex, CLOCK_MONOTONIC, &deadline);
            if (error == ETIMEDOUT) {
                // A wake-up meant for this waiter may coincide with the time-out;
                // taking the signal then keeps other waiters from missing it.
                if (event->Signalled.load(std::memory_order_relaxed)) {
                    break;
                }
                pthread_mutex_unlock(&event->Mutex);
                return STATUS_TIMEOUT;
            }
            if (error != 0) {
                pthread_mutex_unlock(&event->Mutex);
                return STATUS_UNSUCCESSFUL;
            }
        }
    }
    if (!event->ManualReset) {
        event->Signalled.store(0, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&event->Mutex);
    return STATUS_SUCCESS;
}

// ---- QV_EVENT_EX ----

NTSTATUS QvInitializeEventEx(QV_EVENT_EX *event, ULONG eventType, BOOLEAN initiallySignalled)
{
    event->ManualReset = eventType == QV_EVENT_EX_MANUAL_RESET ? 1 : 0;
    const int fd = eventfd(initiallySignalled ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "QvInitializeEventEx failed: %!ERRNO!", error);
        event->Fd = -1;
        if (error == ENOMEM) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (error == ENFILE || error == EMFILE) {
            return STATUS_TOO_MANY_OPENED_FILES;
        }
        return STATUS_UNSUCCESSFUL;
    }
    event->Fd = fd;
    return STATUS_SUCCESS;
}

void QvSetEventEx(QV_EVENT_EX *event)
{
    // The largest addend the counter takes: a second write would overflow it
    // and fails with EAGAIN, so setting a set event changes nothing.
    const uint64_t value = 0xFFFFFFFFFFFFFFFEull;
    ssize_t written = write(event->Fd, &value, sizeof(value));
    (void)written;
}

void QvResetEventEx(QV_EVENT_EX *event)
{
    uint64_t value = 0;
    ssize_t read_ = read(event->Fd, &value, sizeof(value));
    (void)read_;
}

BOOLEAN QvIsEventExSet(QV_EVENT_EX *event)
{
    pollfd entry{event->Fd, POLLIN, 0};
    const timespec zero{0, 0};
    sigset_t all;
    sigfillset(&all);
    int result;
    do {
        result = ppoll(&entry, 1, &zero, &all);
    } while (result < 0 && errno == EINTR);
    return result > 0 && (entry.revents & POLLIN) != 0;
}

void QvCloseEventEx(QV_EVENT_EX *event)
{
    if (event->Fd >= 0) {
        close(event->Fd);
    }
    event->Fd = -1;
}

void QvPreparePollEntry(QV_EVENT_EX *event, pollfd *entry)
{
    entry->fd = event->Fd;
    entry->events = static_cast<short>(POLLIN | (event->ManualReset ? 0 : QV_POLL_CONSUME));
    entry->revents = 0;
}

NTSTATUS QvWaitForEventEx(QV_EVENT_EX *event, LONG milliseconds)
{
    pollfd entry;
    QvPreparePollEntry(event, &entry);
    return QvPollWait(&entry, 1, milliseconds);
}

NTSTATUS QvWaitForMultipleEventsEx(QV_EVENT_EX *const *events, ULONG count, LONG milliseconds)
{
    if (events == nullptr || count == 0 || count > QV_MAXIMUM_WAIT_EVENTS) {
        return STATUS_INVALID_PARAMETER;
    }
    pollfd entries[QV_MAXIMUM_WAIT_EVENTS];
    for (ULONG i = 0; i < count; ++i) {
        QvPreparePollEntry(events[i], &entries[i]);
    }
    return QvPollWait(entries, count, milliseconds);
}

NTSTATUS QvPollWait(pollfd *entries, ULONG count, LONG milliseconds)
{
    // An index must never read as STATUS_TIMEOUT.
    if (count >= static_cast<ULONG>(STATUS_TIMEOUT) || (entries == nullptr && count != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    const bool limited = milliseconds != -1;
    if (limited && milliseconds < 0) {
        milliseconds = 0;
    }
    timespec timeout{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    timespec deadline{};
    if (limited) {
        deadline = AddMilliseconds(Now(CLOCK_MONOTONIC), milliseconds);
    }
    sigset_t all;
    sigfillset(&all);

    for (;;) {
        const int result = ppoll(entries, count, limited ? &timeout : nullptr, &all);
        if (result < 0) {
            const int error = errno;
            if (error == EINTR) {
                if (limited && !TimeLeft(deadline, &timeout)) {
                    return STATUS_TIMEOUT;
                }
                continue;
            }
            if (error == ENOMEM || error == EINVAL) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            return STATUS_UNSUCCESSFUL;
        }
        if (result == 0) {
            return STATUS_TIMEOUT;
        }

        // Report the lowest signalled entry and consume only that one, so the
        // signals of the others stay for the next wait.
        for (ULONG i = 0; i < count; ++i) {
            const short returned = entries[i].revents;
            if (returned == 0) {
                continue;
            }
            if (returned & POLLNVAL) {
                return STATUS_INVALID_HANDLE;
            }
            if (entries[i].events & QV_POLL_CONSUME) {
                if (!(returned & POLLIN)) {
                    continue;
                }
                uint64_t value = 0;
                if (read(entries[i].fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) {
                    return static_cast<NTSTATUS>(i);
                }
                // Another waiter took the signal first.
                continue;
            }
            if (returned & (entries[i].events | POLLERR | POLLHUP)) {
                return static_cast<NTSTATUS>(i);
            }
        }

        if (limited && !TimeLeft(deadline, &timeout)) {
            return STATUS_TIMEOUT;
        }
    }
}
