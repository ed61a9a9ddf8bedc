#pragma once
// The event bus's routing: the route tables read in place from the
// configuration, the throw contexts that run an event's route program on the
// throwing thread, the per-thread list of roots that finds a thread's
// running dispatch, and the "evdefer", "evreap" and "evnet" queues of
// deferred and asynchronous delivery.

#include <pthread.h>

#include <atomic>

#include "core/config_blob.h"
#include "core/event_components.h"
#include "runtime/base/list.h"
#include "runtime/base/lookaside.h"
#include "runtime/tables/bitmap.h"
#include "runtime/tables/hash_table.h"
#include "runtime/work/queue.h"

class IEventBus;
class ITelemetryCounterArray;

#pragma pack(push, 1)
// The part of a configuration's directory the bus is handed: the SubConfig
// from its restricted-interface count on.
struct EventBusSection {
    USHORT RestrictedInterfaceCount;
    const RestrictedInterface *RestrictedInterfaces;
    USHORT SourceCount;
    const SourceEntry *Sources;
    USHORT ReceiverCount;
    const ComponentEntry *Receivers;
    USHORT FilterCount;
    const ComponentEntry *Filters;
    USHORT DispatchCount;
    const DispatchEntry *Dispatches;
    USHORT FilterNodeCount;
    const FilterNode *FilterNodes;
    USHORT RoutedEventCount;
    const ULONG *RoutedEventIds;
    const EventRoute *Routes;
    EventInfoManifest Manifest;
};
#pragma pack(pop)

inline constexpr size_t EVENT_BUS_SECTION_OFFSET = offsetof(SubConfig, RestrictedInterfaceCount);
static_assert(EVENT_BUS_SECTION_OFFSET == 32);
static_assert(sizeof(EventBusSection) == sizeof(SubConfig) - EVENT_BUS_SECTION_OFFSET);
static_assert(offsetof(EventBusSection, SourceCount) == offsetof(SubConfig, SourceCount) - 32);
static_assert(offsetof(EventBusSection, ReceiverCount) == offsetof(SubConfig, ReceiverCount) - 32);
static_assert(offsetof(EventBusSection, FilterCount) == offsetof(SubConfig, FilterCount) - 32);
static_assert(offsetof(EventBusSection, DispatchCount) == offsetof(SubConfig, DispatchCount) - 32);
static_assert(offsetof(EventBusSection, FilterNodeCount) == offsetof(SubConfig, FilterNodeCount) - 32);
static_assert(offsetof(EventBusSection, RoutedEventCount) == offsetof(SubConfig, RoutedEventCount) - 32);
static_assert(offsetof(EventBusSection, Routes) == offsetof(SubConfig, Routes) - 32);
static_assert(offsetof(EventBusSection, Manifest) == offsetof(SubConfig, Manifest) - 32);

// The bus section of a fixed-up blob's directory.
inline const EventBusSection *GetEventBusSection(const SubConfig *sub)
{
    return reinterpret_cast<const EventBusSection *>(reinterpret_cast<const UCHAR *>(sub) + EVENT_BUS_SECTION_OFFSET);
}

// A created receiver: exactly one of the two views is set.
struct EVENT_RECEIVER_ENTRY {
    IEventReceiver *Receiver;
    IEventReceiverEx *ReceiverEx;
    ULONG ClassId;
};

struct EVENT_FILTER_ENTRY {
    IEventFilter *Filter;
    ULONG ClassId;
};

// A deferred dispatch, or an event handed to "evreap" or "evnet" (then only
// the links and the event are used). The first record of a chain is the
// queued item.
struct DEFERRED_DISPATCH {
    QUEUE_LIST_ENTRY QueueLink;
    DEFERRED_DISPATCH *Next;
    IEvent *Event;
    const EVENT_RECEIVER_ENTRY *Receiver;
    ULONG64 Cookie;
    ULONG DispatchIndex;
    UCHAR Cancelled;
};

// States of a throw context.
enum : UCHAR {
    THROW_STATE_NEXT_ROOT = 1,
    THROW_STATE_EVALUATE_NODE = 2,
    THROW_STATE_RUN_OP = 3,
    THROW_STATE_ADVANCE = 4,
    THROW_STATE_FINISH = 5,
    THROW_STATE_DONE = 6,
};

// One level of filter node nesting.
struct THROW_FRAME {
    USHORT Node;
    USHORT Op;        // within the branch the result chose
    USHORT LoopLevel; // 0 outside loops
    UCHAR Result;     // 1: the yes branch
    UCHAR FromMemo;
};
static_assert(sizeof(THROW_FRAME) == 8);

// One event being dispatched. The four bitmaps' words and the frame stack
// follow the record in the same block; every context of a bus has the size
// computed at set-up for its largest route.
struct THROW_CONTEXT {
    HASH_ENTRY_LINKS TableLink; // the thread table's link (see EventRouter::FindOrRegisterRoot)
    LIST_ENTRY ChainLink;       // in the thread's chain, or in a parent's children
    LIST_ENTRY Children;        // queued behind this context by ThrowEvent
    pthread_t Thread;
    // While the context is its thread's root: the router it runs on, and
    // the root the thread had registered before it (on another bus).
    const class EventRouter *Router;
    THROW_CONTEXT *OuterRoot;
    const void *Owner;          // the ThrowEventNow call whose loop runs this context
    IEvent *Event;              // holds the reference given to the throw, until a deferred chain takes it
    const EventRoute *Route;
    const FilterNode *Node;
    const FilterBranch *Branch;
    DEFERRED_DISPATCH *DeferredFirst;
    DEFERRED_DISPATCH *DeferredLast;
    RTL_BITMAP Dispatched;
    RTL_BITMAP Deferred;
    RTL_BITMAP Evaluated;
    RTL_BITMAP Results;
    THROW_FRAME *Frames;
    THROW_FRAME *Frame;
    ULONG64 Cookie;
    ULONG ReceiverIndex;
    ULONG DispatchIndex;
    ULONG RootIndex;
    ULONG EventId;
    UCHAR CancelOverlap;
    UCHAR State;
    USHORT FrameDepth;
    UCHAR Marshalled;
    UCHAR DeferredPosted;
    UCHAR InLoop;
    USHORT LoopLimits[EVENT_LOOP_LEVELS];
    USHORT LoopIndexes[EVENT_LOOP_LEVELS];
};

// The thread table's hashing: CRC-32 of the handle's first four bytes.
class ThreadTableTraits final : public IHashTableTraits {
public:
    ULONG64 HashEntry(const HASH_ENTRY_LINKS *entry) override;
    ULONG64 HashKey(const void *key) override; // key: const pthread_t *
};

class EventRouter {
public:
    EventRouter() noexcept;
    ~EventRouter();
    EventRouter(const EventRouter &) = delete;
    EventRouter &operator=(const EventRouter &) = delete;

    // Takes the route tables of the section (read in place) and checks that
    // every index and depth the interpreter will follow stays inside them;
    // a malformed table is traced and refused with STATUS_BAD_CONFIGURATION.
    NTSTATUS SetRoutes(const EventBusSection *section);
    // The context lookaside, sized for the largest route, and the thread table.
    NTSTATUS InitializeContexts();
    NTSTATUS InitializeDeferredRecords();
    // "evdefer" with deferWorkers workers, then "evreap" and "evnet".
    NTSTATUS CreateQueues(ULONG deferWorkers);

    // The components the routes dispatch to, once created; Finalize detaches
    // them before releasing them.
    void AttachReceivers(const EVENT_RECEIVER_ENTRY *receivers, ULONG count);
    void AttachFilters(const EVENT_FILTER_ENTRY *filters, ULONG count);
    void SetEventCounters(ITelemetryCounterArray *counters, const USHORT *counterTable);

    // Teardown, in the order the bus runs it; each step skips what is absent.
    void DestroyQueues();
    void DestroyContexts();
    void Reset();

    void ThrowEvent(IEvent *event);
    void ThrowEventNow(IEvent *event);
    NTSTATUS MarshalEvent(IEvent *event, USHORT queueIndex);
    ULONG GetQueueDepth(ULONG index);
    BOOLEAN IsDispatching();
    NTSTATUS IsEventNeeded(ULONG eventId);
    // Whether the calling thread is a worker of one of the three queues.
    bool IsQueueThread();

    // The bus whose dispatch info and reference count the router uses.
    void SetBus(IEventBus *bus) { m_Bus = bus; }

    ULONG GetContextSize() const { return m_ContextSize; }
    USHORT GetLargestDepth() const { return m_LargestDepth; }

private:
    // Per-throw counting of the event's index in the "Event Counters" array.
    void CountThrow(ULONG eventId);
    // The route of a routed id, or null.
    const EventRoute *FindRoute(ULONG eventId, LONG *index);
    NTSTATUS CreateContext(IEvent *event, ULONG eventId, const void *owner, THROW_CONTEXT **context);
    void FreeContext(THROW_CONTEXT *context);
    void EndContext(THROW_CONTEXT *context);
    // The calling thread's root on this router, or null.
    THROW_CONTEXT *LookupThread();
    THROW_CONTEXT *FindOrRegisterRoot(THROW_CONTEXT *context);
    void UnregisterRoot(THROW_CONTEXT *context);
    void Run(THROW_CONTEXT *context);
    bool RunOp(THROW_CONTEXT *context);
    void EndBranch(THROW_CONTEXT *context);
    void DeferDispatch(THROW_CONTEXT *context, ULONG dispatchIndex);
    void Finish(THROW_CONTEXT *context);

    static void DeferredRoutine(QUEUE_LIST_ENTRY *item, BOOLEAN discarding, void *routerContext);
    static void AsynchronousRoutine(QUEUE_LIST_ENTRY *item, BOOLEAN discarding, void *routerContext);

    IEventBus *m_Bus;

    // Route tables, in the blob.
    ULONG m_DispatchCount;
    const DispatchEntry *m_Dispatches;
    ULONG m_FilterNodeCount;
    const FilterNode *m_FilterNodes;
    ULONG m_RoutedEventCount;
    const ULONG *m_RoutedEventIds;
    const EventRoute *m_EventFilterList;
    ULONG m_ConfiguredReceiverCount;
    ULONG m_ConfiguredFilterCount;

    const EVENT_RECEIVER_ENTRY *m_Receivers;
    ULONG m_ReceiverCount;
    const EVENT_FILTER_ENTRY *m_Filters;
    ULONG m_FilterCount;

    ITelemetryCounterArray *m_EventCounters;
    const USHORT *m_CounterTable;

    // Throw-context storage.
    LOOKASIDE_LIST m_ContextLookaside;
    ULONG m_ContextSize;
    BOOLEAN m_ContextsInitialized;
    USHORT m_LargestDepth;
    ULONG m_DispatchedOffset;
    ULONG m_DeferredOffset;
    ULONG m_EvaluatedOffset;
    ULONG m_ResultsOffset;
    ULONG m_FramesOffset;
    HashTable *m_ThreadTable;
    ThreadTableTraits *m_ThreadTableTraits;

    LOOKASIDE_LIST m_DeferredLookaside;
    BOOLEAN m_DeferredInitialized;
    Queue *m_DeferQueue;
    Queue *m_ReapQueue;
    Queue *m_NetQueue;
};
