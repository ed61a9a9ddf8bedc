#pragma once
// What the sensor health reporter and the telemetry reporter share: the
// worker queue and the timer queue they set up alike, a timer's activation,
// and the system tag each is switched on by.

#include "runtime/base/ntstatus.h"
#include "runtime/work/queue.h"
#include "runtime/work/work_queue.h"

class IEvent;
class IObject;
struct ComponentContext;

// The most seconds a timer can wait: their milliseconds fit in a ULONG.
inline constexpr ULONG HEALTH_LARGEST_TIMER_S = 4294967;

// The reporter's one-worker queue (null on failure) and its timers' queue:
// the caller's when one was given, otherwise the passive work queue, whose
// reference goes to *createdTimers. Failures are traced.
NTSTATUS OpenReporterQueues(ComponentContext *context, const char *workerName, QUEUE_PROCESS_ROUTINE routine,
                            void *routineContext, Queue **worker, IWorkQueue **timers, IObject **createdTimers);

// A timer on the queue, not scheduled yet; null, traced with the failure
// text, when it cannot be made.
NTSTATUS CreateTimer(IWorkQueue *queue, WORK_ROUTINE_WITH_HANDLE routine, void *context, WORK_ITEM_HANDLE *item,
                     const char *failure);

// Schedules the item; traced on failure.
NTSTATUS ActivateTimer(IWorkQueue *queue, WORK_ITEM_HANDLE item, ULONG delayMs);

// Whether the event's tag collection holds the tag; false, after tracing,
// when the event carries no collection.
bool ReadSystemTag(IEvent *event, ULONG64 tag, bool *present);
