#pragma once
// Named threads: every thread of the system is started through QvCreateThread,
// which gives it a kernel name; and the stopwatch on the raw monotonic clock.

#include <pthread.h>

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

// Pool tag of the thread start block.
inline constexpr ULONG QV_TAG_THREAD_START = 414; // "CT00"

// The most characters of a thread name that are kept.
inline constexpr ULONG QV_THREAD_NAME_CHARACTERS = 12;

// A POSIX thread id, 0 when there is no thread.
using QV_THREAD = pthread_t;
// Kept for the callers' sake; no manager object exists.
using QV_THREAD_MANAGER = void *;
using QV_THREAD_ROUTINE = void (*)(void *context);

NTSTATUS QvCreateThreadManager(QV_THREAD_MANAGER *manager);
void QvDestroyThreadManager(QV_THREAD_MANAGER manager);

// Starts routine(context) on a new thread named after the first 12 characters
// of name. The handle is 0 on failure (STATUS_INSUFFICIENT_RESOURCES without
// memory, STATUS_UNSUCCESSFUL when the thread cannot be created).
NTSTATUS QvCreateThread(QV_THREAD *thread, const char *name, QV_THREAD_MANAGER manager, QV_THREAD_ROUTINE routine,
                        void *context);
// Joins the thread (when the address is not null and holds one) and clears
// the handle; the thread's result is discarded.
void QvWaitForThread(QV_THREAD *thread, QV_THREAD_MANAGER manager);

// Current CLOCK_MONOTONIC_RAW time in 100-ns units.
ULONG64 QvQueryRawMonotonicTime();

// Accumulates elapsed time over Start/Stop pairs, in 100-ns units.
struct Stopwatch {
    ULONG64 m_StartTime = 0;
    ULONG64 m_AccumulatedTime = 0;

    static void Start(Stopwatch *stopwatch);
    // Adds the time since Start and returns the new accumulated time.
    static ULONG64 Stop(Stopwatch *stopwatch);
};
