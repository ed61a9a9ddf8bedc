// Routing and dispatch of the event bus: route checks at set-up, throw
// contexts and their per-thread chains, the route interpreter, and deferred
// and asynchronous delivery through the bus's queues.

#include "core/event_router.h"

#include <cstring>
#include <new>
#include <optional>

#include "core/event_bus.h"
#include "core/filter_graph.h"
#include "runtime/base/holders.h"
#include "runtime/base/hot_path.h"
#include "runtime/base/pool.h"
#include "runtime/base/telemetry_services.h"
#include "runtime/base/trace.h"
#include "runtime/tables/checksums.h"

namespace {

// The event counter table covers event indexes 0 to 4313; a throw of a
// higher index counts to the counter the array ignores.
constexpr ULONG kCounterTableSize = 4314;
constexpr USHORT kNoCounter = 0xFFFF;
constexpr ULONG kThreadTableBuckets = 32;

// Route data lies in the blob as it was stored; lists of plain integers are
// read without assuming their alignment.
inline USHORT ReadU16(const USHORT *list, ULONG index)
{
    USHORT value;
    memcpy(&value, reinterpret_cast<const UCHAR *>(list) + size_t{index} * sizeof(USHORT), sizeof(value));
    return value;
}

inline ULONG ReadU32(const ULONG *list, ULONG index)
{
    ULONG value;
    memcpy(&value, reinterpret_cast<const UCHAR *>(list) + size_t{index} * sizeof(ULONG), sizeof(value));
    return value;
}

constexpr ULONG BitmapBytes(ULONG bits) { return (bits + 31) / 32 * sizeof(ULONG); }

// RtlTestBit and RtlSetBit in line: the interpreter tests and sets a few
// bits per op. Indexes at or beyond the size are ignored as there.
inline bool TestBit(const RTL_BITMAP &bitmap, ULONG bit)
{
    return bit < bitmap.SizeOfBitMap && (bitmap.Buffer[bit / 32] & (1u << (bit % 32))) != 0;
}

inline void SetBit(RTL_BITMAP &bitmap, ULONG bit)
{
    if (bit < bitmap.SizeOfBitMap) {
        bitmap.Buffer[bit / 32] |= 1u << (bit % 32);
    }
}
constexpr ULONG64 AlignUp(ULONG64 value) { return (value + 7) & ~ULONG64{7}; }

// The roots of the calling thread, innermost first, one per bus it is
// dispatching on (a receiver of one bus may throw on another). Only the
// thread itself reads or changes its list, so a throw finds its root
// without a lock and without writing a line another thread reads.
thread_local THROW_CONTEXT *t_ThreadRoots = nullptr;

// The checks SetRoutes makes: what the interpreter follows must stay inside
// the tables, the loop arrays and the frame stack of a context.
class RouteChecker {
public:
    explicit RouteChecker(const EventBusSection *section) : m_Section(section) {}
    RouteChecker(const RouteChecker &) = delete;
    RouteChecker &operator=(const RouteChecker &) = delete;

    NTSTATUS Check(USHORT *largestDepth);

private:
    bool Dispatches();
    bool Branch(ULONG node, const char *which, const FilterBranch &branch);
    bool NodeGraph();
    bool Routes(USHORT *largestDepth);

    const EventBusSection *m_Section;
    PoolHolder<UCHAR> m_Scratch;
    std::optional<FilterGraph> m_Graph; // heights and loop needs of the filter nodes, in m_Scratch
};

bool RouteChecker::Dispatches()
{
    if (m_Section->Dispatches == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad route configuration: %u dispatches without a table",
                 static_cast<ULONG>(m_Section->DispatchCount));
        return false;
    }
    return true;
}

// Dispatch arguments and loop structure of one branch: every dispatch an op
// names exists and names an existing receiver; every loop end closes the
// innermost loop begun in the same branch and no loop stays open, so the
// interpreter's jump back lands inside the branch.
bool RouteChecker::Branch(ULONG node, const char *which, const FilterBranch &branch)
{
    if (branch.OpCount == 0) {
        return true;
    }
    if (branch.Ops == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad route configuration: filter node %u %s branch has %u ops without a list",
                 node, which, static_cast<ULONG>(branch.OpCount));
        return false;
    }
    ULONG open[EVENT_LOOP_LEVELS];
    ULONG level = 0;
    for (ULONG i = 0; i < branch.OpCount; ++i) {
        const DispatchOp op = branch.Ops[i];
        switch (op.Opcode) {
        case DISPATCH_OP_NOW:
        case DISPATCH_OP_DEFERRED:
            if (op.Argument >= m_Section->DispatchCount) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "Bad route configuration: filter node %u %s op %u names dispatch %u of %u", node, which, i,
                         static_cast<ULONG>(op.Argument), static_cast<ULONG>(m_Section->DispatchCount));
                return false;
            }
            if (m_Section->Dispatches[op.Argument].ReceiverIndex >= m_Section->ReceiverCount) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Bad route configuration: dispatch %u names receiver %u of %u",
                         static_cast<ULONG>(op.Argument),
                         static_cast<ULONG>(m_Section->Dispatches[op.Argument].ReceiverIndex),
                         static_cast<ULONG>(m_Section->ReceiverCount));
                return false;
            }
            break;
        case DISPATCH_OP_LOOP_BEGIN:
            if (level == EVENT_LOOP_LEVELS) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Bad route configuration: filter node %u %s op %u nests loops deeper than %u",
                         node, which, i, EVENT_LOOP_LEVELS);
                return false;
            }
            open[level++] = i;
            break;
        case DISPATCH_OP_LOOP_END:
            if (level == 0 || open[level - 1] + ULONG{op.Argument} + 1 != i) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "Bad route configuration: filter node %u %s op %u ends a loop of %u ops that it does not close",
                         node, which, i, static_cast<ULONG>(op.Argument));
                return false;
            }
            --level;
            break;
        default:
            // Run-node arguments out of range and unknown opcodes are skipped
            // by the interpreter.
            break;
        }
    }
    if (level != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad route configuration: filter node %u %s op %u begins a loop that never ends",
                 node, which, open[level - 1]);
        return false;
    }
    return true;
}

// Heights and loop needs of every node; a node that reaches itself is
// refused, since its route would have no depth.
bool RouteChecker::NodeGraph()
{
    const ULONG count = m_Section->FilterNodeCount;
    if (count == 0) {
        return true;
    }
    if (m_Section->FilterNodes == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad route configuration: %u filter nodes without a table", count);
        return false;
    }
    for (ULONG n = 0; n < count; ++n) {
        const FilterNode &node = m_Section->FilterNodes[n];
        if (!Branch(n, "yes", node.Yes) || !Branch(n, "no", node.No)) {
            return false;
        }
    }

    m_Scratch = PoolHolder<UCHAR>::Allocate(FilterGraph::ScratchBytes(count), QV_TAG_EVENT_BUS, PagedPool);
    if (!m_Scratch) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate the route check (%u filter nodes)", count);
        return false;
    }
    m_Graph.emplace(count, m_Scratch.get());
    auto branchOf = [this](USHORT node, UCHAR branch) -> const FilterBranch & {
        const FilterNode &record = m_Section->FilterNodes[node];
        return branch == 0 ? record.Yes : record.No;
    };
    const FilterGraphResult result = m_Graph->Walk(
        EVENT_LOOP_LEVELS, [&](USHORT node, UCHAR branch) { return ULONG{branchOf(node, branch).OpCount}; },
        [&](USHORT node, UCHAR branch, USHORT op) { return branchOf(node, branch).Ops[op]; });
    switch (result.Fault) {
    case FilterGraphFault::None:
        return true;
    case FilterGraphFault::RunsItself:
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad route configuration: filter node %u runs itself through node %u",
                 static_cast<ULONG>(result.Child), static_cast<ULONG>(result.Node));
        return false;
    case FilterGraphFault::LoopsTooDeep:
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad route configuration: filter node %u nests loops deeper than %u through node %u",
                 static_cast<ULONG>(result.Node), EVENT_LOOP_LEVELS, static_cast<ULONG>(result.Child));
        return false;
    }
    return false;
}

bool RouteChecker::Routes(USHORT *largestDepth)
{
    const ULONG count = m_Section->RoutedEventCount;
    if (count == 0) {
        return true;
    }
    if (m_Section->RoutedEventIds == nullptr || m_Section->Routes == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad route configuration: %u routed events without their tables", count);
        return false;
    }
    for (ULONG i = 0; i < count; ++i) {
        const ULONG eventId = ReadU32(m_Section->RoutedEventIds, i);
        if (i > 0 && ReadU32(m_Section->RoutedEventIds, i - 1) >= eventId) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Bad route configuration: routed event %08x at %u is not in ascending order",
                     eventId, i);
            return false;
        }
        const EventRoute &route = m_Section->Routes[i];
        if (route.RootCount == 0) {
            continue;
        }
        if (route.Roots == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Bad route configuration: route of %08x has %u roots without a list", eventId,
                     static_cast<ULONG>(route.RootCount));
            return false;
        }
        for (ULONG r = 0; r < route.RootCount; ++r) {
            const USHORT root = ReadU16(route.Roots, r);
            if (root >= m_Section->FilterNodeCount) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Bad route configuration: route of %08x starts at filter node %u of %u",
                         eventId, static_cast<ULONG>(root), static_cast<ULONG>(m_Section->FilterNodeCount));
                return false;
            }
            if (m_Graph->Height(root) > route.Depth) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "Bad route configuration: route of %08x nests %u filter nodes, more than its depth %u",
                         eventId, static_cast<ULONG>(m_Graph->Height(root)), static_cast<ULONG>(route.Depth));
                return false;
            }
            if (m_Graph->LoopNeed(root) > EVENT_LOOP_LEVELS) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Bad route configuration: route of %08x nests loops deeper than %u",
                         eventId, EVENT_LOOP_LEVELS);
                return false;
            }
        }
        if (route.Depth > *largestDepth) {
            *largestDepth = route.Depth;
        }
    }
    return true;
}

NTSTATUS RouteChecker::Check(USHORT *largestDepth)
{
    *largestDepth = 0;
    if (!Dispatches() || !NodeGraph() || !Routes(largestDepth)) {
        return STATUS_BAD_CONFIGURATION;
    }
    return STATUS_SUCCESS;
}

} // namespace

// ---- ThreadTableTraits ---------------------------------------------------------

ULONG64 ThreadTableTraits::HashEntry(const HASH_ENTRY_LINKS *entry)
{
    const THROW_CONTEXT *context = CONTAINING_RECORD(const_cast<HASH_ENTRY_LINKS *>(entry), THROW_CONTEXT, TableLink);
    return HashKey(&context->Thread);
}

QV_HOT_PATH ULONG64 ThreadTableTraits::HashKey(const void *key) { return RtlComputeCrc32(0, key, 4); }

// ---- EventRouter -----------------------------------------------------------------

EventRouter::EventRouter() noexcept
    : m_Bus(nullptr), m_DispatchCount(0), m_Dispatches(nullptr), m_FilterNodeCount(0), m_FilterNodes(nullptr),
      m_RoutedEventCount(0), m_RoutedEventIds(nullptr), m_EventFilterList(nullptr), m_ConfiguredReceiverCount(0),
      m_ConfiguredFilterCount(0), m_Receivers(nullptr), m_ReceiverCount(0), m_Filters(nullptr), m_FilterCount(0),
      m_EventCounters(nullptr), m_CounterTable(nullptr), m_ContextLookaside(), m_ContextSize(0),
      m_ContextsInitialized(FALSE), m_LargestDepth(0), m_DispatchedOffset(0), m_DeferredOffset(0),
      m_EvaluatedOffset(0), m_ResultsOffset(0), m_FramesOffset(0), m_ThreadTable(nullptr),
      m_ThreadTableTraits(nullptr), m_DeferredLookaside(), m_DeferredInitialized(FALSE), m_DeferQueue(nullptr),
      m_ReapQueue(nullptr), m_NetQueue(nullptr)
{
}

EventRouter::~EventRouter()
{
    DestroyQueues();
    DestroyContexts();
    Reset();
}

NTSTATUS EventRouter::SetRoutes(const EventBusSection *section)
{
    USHORT largestDepth = 0;
    RouteChecker checker(section);
    const NTSTATUS status = checker.Check(&largestDepth);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_DispatchCount = section->DispatchCount;
    m_Dispatches = section->Dispatches;
    m_FilterNodeCount = section->FilterNodeCount;
    m_FilterNodes = section->FilterNodes;
    m_RoutedEventCount = section->RoutedEventCount;
    m_RoutedEventIds = section->RoutedEventIds;
    m_EventFilterList = section->RoutedEventCount != 0 ? section->Routes : nullptr;
    m_ConfiguredReceiverCount = section->ReceiverCount;
    m_ConfiguredFilterCount = section->FilterCount;
    m_LargestDepth = largestDepth;
    return STATUS_SUCCESS;
}

NTSTATUS EventRouter::InitializeContexts()
{
    // Members, then the dispatched, deferred, evaluated and result bitmaps,
    // then one frame per level of the deepest route.
    ULONG64 size = AlignUp(sizeof(THROW_CONTEXT));
    m_DispatchedOffset = static_cast<ULONG>(size);
    size += BitmapBytes(m_DispatchCount);
    m_DeferredOffset = static_cast<ULONG>(size);
    size += BitmapBytes(m_DispatchCount);
    m_EvaluatedOffset = static_cast<ULONG>(size);
    size += BitmapBytes(m_ConfiguredFilterCount);
    m_ResultsOffset = static_cast<ULONG>(size);
    size += BitmapBytes(m_ConfiguredFilterCount);
    size = AlignUp(size);
    m_FramesOffset = static_cast<ULONG>(size);
    size += ULONG64{m_LargestDepth} * sizeof(THROW_FRAME);
    if (size > 0xFFFFFFFFull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Context size overflow 5: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    m_ContextSize = static_cast<ULONG>(size);

    void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(HashTable), QV_TAG_THREAD_TABLE);
    if (block == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate hash table");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_ThreadTable = new (block) HashTable();
    block = ExAllocatePoolWithTag(NonPagedPool, sizeof(ThreadTableTraits), QV_TAG_THREAD_TABLE_TRAITS);
    if (block == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate context hash value");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_ThreadTableTraits = new (block) ThreadTableTraits();
    // Set up as ever, failures included, though roots are now kept in their
    // thread's own list (see FindOrRegisterRoot). The table never grows (no
    // threshold).
    NTSTATUS status = m_ThreadTable->Initialize(m_ThreadTableTraits, kThreadTableBuckets, TRUE, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't initialize hash table: %!STATUS!", status);
        return status;
    }
    m_ThreadTable->SetGrowThreshold(0);
    status = InitializeLookasideList(&m_ContextLookaside, nullptr, nullptr, NonPagedPool, 0, m_ContextSize,
                                     QV_TAG_THROW_CONTEXT, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't init context heap lookaside: %!STATUS!", status);
        return status;
    }
    m_ContextsInitialized = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS EventRouter::InitializeDeferredRecords()
{
    const NTSTATUS status = InitializeLookasideList(&m_DeferredLookaside, nullptr, nullptr, NonPagedPool, 0,
                                                    sizeof(DEFERRED_DISPATCH), QV_TAG_DEFERRED_DISPATCH, 0);
    if (NT_SUCCESS(status)) {
        m_DeferredInitialized = TRUE;
    }
    return status;
}

NTSTATUS EventRouter::CreateQueues(ULONG deferWorkers)
{
    NTSTATUS status = Queue::Create("evdefer", DeferredRoutine, deferWorkers, 0, 0, this, &m_DeferQueue);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create Queue: %!STATUS!", status);
        return status;
    }
    status = Queue::Create("evreap", AsynchronousRoutine, 1, 0, 0, this, &m_ReapQueue);
    if (NT_SUCCESS(status)) {
        status = Queue::Create("evnet", AsynchronousRoutine, 1, 0, 0, this, &m_NetQueue);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create async event queue: %!STATUS!", status);
    }
    return status;
}

void EventRouter::AttachReceivers(const EVENT_RECEIVER_ENTRY *receivers, ULONG count)
{
    m_Receivers = receivers;
    m_ReceiverCount = count;
}

void EventRouter::AttachFilters(const EVENT_FILTER_ENTRY *filters, ULONG count)
{
    m_Filters = filters;
    m_FilterCount = count;
}

void EventRouter::SetEventCounters(ITelemetryCounterArray *counters, const USHORT *counterTable)
{
    m_EventCounters = counters;
    m_CounterTable = counterTable;
}

void EventRouter::DestroyQueues()
{
    // The asynchronous queues first: what their workers still throw may
    // defer dispatches, which "evdefer" then discards.
    for (Queue **queue : {&m_ReapQueue, &m_NetQueue, &m_DeferQueue}) {
        if (*queue != nullptr) {
            delete *queue;
            *queue = nullptr;
        }
    }
    if (m_DeferredInitialized) {
        DeleteLookasideList(&m_DeferredLookaside);
        m_DeferredInitialized = FALSE;
    }
}

void EventRouter::DestroyContexts()
{
    if (m_ContextsInitialized) {
        DeleteLookasideList(&m_ContextLookaside);
        m_ContextsInitialized = FALSE;
    }
    if (m_ThreadTable != nullptr) {
        m_ThreadTable->~HashTable();
        ExFreePoolWithTag(m_ThreadTable, QV_TAG_THREAD_TABLE);
        m_ThreadTable = nullptr;
    }
    if (m_ThreadTableTraits != nullptr) {
        m_ThreadTableTraits->~ThreadTableTraits();
        ExFreePoolWithTag(m_ThreadTableTraits, QV_TAG_THREAD_TABLE_TRAITS);
        m_ThreadTableTraits = nullptr;
    }
}

void EventRouter::Reset()
{
    m_DispatchCount = 0;
    m_Dispatches = nullptr;
    m_FilterNodeCount = 0;
    m_FilterNodes = nullptr;
    m_RoutedEventCount = 0;
    m_RoutedEventIds = nullptr;
    m_EventFilterList = nullptr;
    m_ConfiguredReceiverCount = 0;
    m_ConfiguredFilterCount = 0;
    m_LargestDepth = 0;
    m_Receivers = nullptr;
    m_ReceiverCount = 0;
    m_Filters = nullptr;
    m_FilterCount = 0;
    m_EventCounters = nullptr;
    m_CounterTable = nullptr;
}

// ---- Lookups ----------------------------------------------------------------------

QV_HOT_PATH void EventRouter::CountThrow(ULONG eventId)
{
    if (m_EventCounters == nullptr) {
        return;
    }
    const ULONG index = eventId & 0xFFFF;
    const USHORT counter = index < kCounterTableSize ? m_CounterTable[index] : kNoCounter;
    if (counter != kNoCounter) {
        m_EventCounters->Add(counter, 1);
    }
}

QV_HOT_PATH const EventRoute *EventRouter::FindRoute(ULONG eventId, LONG *index)
{
    LONG low = 0;
    LONG high = static_cast<LONG>(m_RoutedEventCount) - 1;
    while (low <= high) {
        const LONG middle = low + (high - low) / 2;
        const ULONG id = ReadU32(m_RoutedEventIds, static_cast<ULONG>(middle));
        if (id == eventId) {
            *index = middle;
            return &m_EventFilterList[middle];
        }
        if (id < eventId) {
            low = middle + 1;
        } else {
            high = middle - 1;
        }
    }
    *index = -1;
    return nullptr;
}

NTSTATUS EventRouter::IsEventNeeded(ULONG eventId)
{
    if (m_EventFilterList == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IsEventNeeded called when m_EventFilterList is NULL");
        return STATUS_EVENT_NOT_NEEDED;
    }
    LONG index;
    const EventRoute *route = FindRoute(eventId, &index);
    if (route == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "EventId not found in event list for QVThrow: 0x%08x", eventId);
        return STATUS_EVENT_NOT_NEEDED;
    }
    return route->RootCount != 0 ? STATUS_EVENT_NEEDED : STATUS_EVENT_NOT_NEEDED;
}

THROW_CONTEXT *EventRouter::LookupThread()
{
    for (THROW_CONTEXT *root = t_ThreadRoots; root != nullptr; root = root->OuterRoot) {
        if (root->Router == this) {
            return root;
        }
    }
    return nullptr;
}

// The thread's root context, or, when it has none, the context registered
// as its new root (null then). The thread table is still made with the
// contexts (its blocks are in the pool accounting as before), but a root
// is kept in its thread's own list: four threads throwing at once then
// share no lock word.
QV_HOT_PATH THROW_CONTEXT *EventRouter::FindOrRegisterRoot(THROW_CONTEXT *context)
{
    if (THROW_CONTEXT *root = LookupThread()) {
        return root;
    }
    context->Router = this;
    context->OuterRoot = t_ThreadRoots;
    t_ThreadRoots = context;
    return nullptr;
}

// Roots end in the reverse order of their registration (a nested dispatch
// returns before the one that called it), so this is the list's head; the
// walk only guards against a list left out of that order.
QV_HOT_PATH void EventRouter::UnregisterRoot(THROW_CONTEXT *context)
{
    for (THROW_CONTEXT **link = &t_ThreadRoots; *link != nullptr; link = &(*link)->OuterRoot) {
        if (*link == context) {
            *link = context->OuterRoot;
            return;
        }
    }
}

BOOLEAN EventRouter::IsDispatching() { return LookupThread() != nullptr ? TRUE : FALSE; }

bool EventRouter::IsQueueThread()
{
    for (Queue *queue : {m_DeferQueue, m_ReapQueue, m_NetQueue}) {
        if (queue != nullptr && queue->IsQueueThread()) {
            return true;
        }
    }
    return false;
}

ULONG EventRouter::GetQueueDepth(ULONG index)
{
    Queue *queue = nullptr;
    switch (index) {
    case EVENT_BUS_QUEUE_DEFER: queue = m_DeferQueue; break;
    case EVENT_BUS_QUEUE_REAP: queue = m_ReapQueue; break;
    case EVENT_BUS_QUEUE_NET: queue = m_NetQueue; break;
    default: break;
    }
    return queue != nullptr ? static_cast<ULONG>(queue->GetDepth()) : 0;
}

// ---- Throw contexts -------------------------------------------------------------------

// The route is found before the block is taken, so that events nobody
// routes cost no allocation.
QV_HOT_PATH NTSTATUS EventRouter::CreateContext(IEvent *event, ULONG eventId, const void *owner,
                                                THROW_CONTEXT **created)
{
    *created = nullptr;
    if (eventId == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    LONG index;
    const EventRoute *route = FindRoute(eventId, &index);
    if (route == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unexpected event, not routed: %08x", eventId);
        return STATUS_EVENT_NOT_NEEDED;
    }
    if (route->RootCount == 0 || !m_ContextsInitialized) {
        return STATUS_EVENT_NOT_NEEDED;
    }
    auto *block = static_cast<UCHAR *>(AllocateFromLookasideList(&m_ContextLookaside));
    if (block == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate context!");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *context = reinterpret_cast<THROW_CONTEXT *>(block);
    memset(context, 0, sizeof(*context));
    InitializeListHead(&context->TableLink);
    InitializeListHead(&context->ChainLink);
    InitializeListHead(&context->Children);
    context->Thread = pthread_self();
    context->Owner = owner;
    context->Event = event;
    context->Route = route;
    context->EventId = eventId;
    context->State = THROW_STATE_NEXT_ROOT;
    context->CancelOverlap = (route->Flags & ROUTE_FLAG_CANCEL_OVERLAP) != 0 ? 1 : 0;
    memset(block + m_DispatchedOffset, 0, m_FramesOffset - m_DispatchedOffset);
    RtlInitializeBitMap(&context->Dispatched, reinterpret_cast<PULONG>(block + m_DispatchedOffset), m_DispatchCount);
    RtlInitializeBitMap(&context->Deferred, reinterpret_cast<PULONG>(block + m_DeferredOffset), m_DispatchCount);
    RtlInitializeBitMap(&context->Evaluated, reinterpret_cast<PULONG>(block + m_EvaluatedOffset),
                        m_ConfiguredFilterCount);
    RtlInitializeBitMap(&context->Results, reinterpret_cast<PULONG>(block + m_ResultsOffset), m_ConfiguredFilterCount);
    context->Frames = reinterpret_cast<THROW_FRAME *>(block + m_FramesOffset);
    context->Frame = context->Frames;
    *context->Frame = THROW_FRAME{};
    *created = context;
    return STATUS_SUCCESS;
}

void EventRouter::FreeContext(THROW_CONTEXT *context) { FreeToLookasideList(&m_ContextLookaside, context); }

// A done context: its event reference, unless a posted deferred chain took
// it over, and its block.
QV_HOT_PATH void EventRouter::EndContext(THROW_CONTEXT *context)
{
    if (!context->DeferredPosted) {
        context->Event->Release();
    }
    FreeContext(context);
}

// ---- Throws -------------------------------------------------------------------------

QV_HOT_PATH void EventRouter::ThrowEventNow(IEvent *event)
{
    // The reference handed in, until a context carries it.
    RefHolder<IEvent> owned(event);
    const ULONG eventId = event->GetEventId();
    CountThrow(eventId);
    // The address of this call's token identifies the loop that runs the
    // contexts it owns.
    const UCHAR token = 0;
    THROW_CONTEXT *context = nullptr;
    const NTSTATUS status = CreateContext(event, eventId, &token, &context);
    if (status != STATUS_SUCCESS) {
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate new context: %!STATUS!", status);
        }
        return;
    }
    context->Event = owned.release();
    // A thread that is already dispatching (this throw comes from one of
    // its receivers or filters) runs the event in its chain; otherwise the
    // new context becomes the thread's root.
    THROW_CONTEXT *root = FindOrRegisterRoot(context);
    if (root != nullptr) {
        InsertTailList(&root->ChainLink, &context->ChainLink);
    } else {
        root = context;
    }

    THROW_CONTEXT *current = context;
    for (;;) {
        if (!IsListEmpty(&current->Children)) {
            // Queued events run before their parent's next step, first
            // queued first.
            LIST_ENTRY *link = RemoveHeadList(&current->Children);
            InsertTailList(&root->ChainLink, link);
            current = CONTAINING_RECORD(link, THROW_CONTEXT, ChainLink);
            continue;
        }
        Run(current);
        if (current->State != THROW_STATE_DONE) {
            continue;
        }
        if (current == root) {
            UnregisterRoot(root);
            EndContext(root);
            return;
        }
        RemoveEntryList(&current->ChainLink);
        EndContext(current);
        current = CONTAINING_RECORD(root->ChainLink.Blink, THROW_CONTEXT, ChainLink);
        if (current->Owner != &token) {
            // An outer call's context: it continues once the receiver or
            // filter that called us returns.
            return;
        }
    }
}

void EventRouter::ThrowEvent(IEvent *event)
{
    THROW_CONTEXT *root = LookupThread();
    if (root == nullptr) {
        m_Bus->ThrowEventNow(event);
        return;
    }
    const THROW_CONTEXT *running = CONTAINING_RECORD(root->ChainLink.Blink, THROW_CONTEXT, ChainLink);
    // The reference handed in, until a context carries it.
    RefHolder<IEvent> owned(event);
    NTSTATUS status = event->Marshal();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't marshal event: %!STATUS!", status);
        return;
    }
    THROW_CONTEXT *context = nullptr;
    status = CreateContext(event, event->GetEventId(), running->Owner, &context);
    if (status != STATUS_SUCCESS) {
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create new QVThrow context: %!STATUS!", status);
        }
        return;
    }
    context->Event = owned.release();
    context->Marshalled = 1;
    InsertTailList(&const_cast<THROW_CONTEXT *>(running)->Children, &context->ChainLink);
    CountThrow(context->EventId);
}

NTSTATUS EventRouter::MarshalEvent(IEvent *event, USHORT queueIndex)
{
    // The reference handed in, until the record carries it.
    RefHolder<IEvent> owned(event);
    const ULONG eventId = event->GetEventId();
    if (eventId == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event has invalid ID (0)");
        return STATUS_EVENT_INDEX_OUT_OF_RANGE;
    }
    // Only the two asynchronous queues exist; another index must not reach
    // past them.
    Queue *queue = queueIndex == 0 ? m_ReapQueue : queueIndex == 1 ? m_NetQueue : nullptr;
    if (queue == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No asynchronous queue %u for event %d", static_cast<ULONG>(queueIndex), eventId);
        return STATUS_INVALID_PARAMETER;
    }
    auto *record = static_cast<DEFERRED_DISPATCH *>(AllocateFromLookasideList(&m_DeferredLookaside));
    if (record == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Allocation failed %d: %!STATUS!", eventId, STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = event->Marshal();
    if (!NT_SUCCESS(status)) {
        FreeToLookasideList(&m_DeferredLookaside, record);
        QV_TRACE(TRACE_LEVEL_ERROR, "Error marshaling event %d: %!STATUS!", eventId, status);
        return status;
    }
    memset(record, 0, sizeof(*record));
    record->Event = owned.release();
    m_Bus->AddRef();
    queue->Enqueue(&record->QueueLink);
    return STATUS_SUCCESS;
}

// ---- The interpreter --------------------------------------------------------------

// Runs the context's states until a filter or receiver has been called (a
// throw made during that call may have queued a child, which must run
// next) or the context is done.
QV_HOT_PATH void EventRouter::Run(THROW_CONTEXT *context)
{
    for (;;) {
        THROW_FRAME *frame = context->Frame;
        switch (context->State) {
        case THROW_STATE_NEXT_ROOT:
            if (context->RootIndex < context->Route->RootCount) {
                context->FrameDepth = 0;
                context->Frame = context->Frames;
                *context->Frame = THROW_FRAME{ReadU16(context->Route->Roots, context->RootIndex), 0, 0, 0, 0};
                context->State = THROW_STATE_EVALUATE_NODE;
            } else {
                context->State = THROW_STATE_FINISH;
            }
            break;

        case THROW_STATE_EVALUATE_NODE: {
            const FilterNode *node = &m_FilterNodes[frame->Node];
            const ULONG filterIndex = node->FilterIndex;
            if (filterIndex >= m_FilterCount) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Bad FilterInstance: %0x / %0x", filterIndex, m_FilterCount);
                context->State = THROW_STATE_FINISH;
                break;
            }
            bool called = false;
            bool result;
            if (!context->InLoop && TestBit(context->Evaluated, filterIndex)) {
                result = TestBit(context->Results, filterIndex);
                frame->FromMemo = 1;
            } else {
                const EVENT_DISPATCH_INFO info{m_Bus, 0, context->InLoop ? context->LoopIndexes : nullptr};
                result = m_Filters[filterIndex].Filter->Filter(&info, context->Event) != 0;
                SetBit(context->Evaluated, filterIndex);
                if (result) {
                    SetBit(context->Results, filterIndex);
                }
                frame->FromMemo = 0;
                called = true;
            }
            frame->Result = result ? 1 : 0;
            context->Node = node;
            context->Branch = result ? &node->Yes : &node->No;
            frame->Op = 0;
            context->State = context->Branch->OpCount != 0 ? THROW_STATE_RUN_OP : THROW_STATE_ADVANCE;
            if (called) {
                return;
            }
            break;
        }

        case THROW_STATE_ADVANCE:
            // Past a receiver's call: the next op runs here, without another
            // turn through the switch.
            ++frame->Op;
            if (frame->Op >= context->Branch->OpCount) {
                EndBranch(context);
                break;
            }
            [[fallthrough]];

        case THROW_STATE_RUN_OP:
            // The ops of the branch one after the other, until one calls a
            // receiver, runs a node or ends the event.
            for (;;) {
                context->State = THROW_STATE_ADVANCE;
                if (RunOp(context)) {
                    return;
                }
                if (context->State != THROW_STATE_ADVANCE) {
                    break;
                }
                if (++context->Frame->Op >= context->Branch->OpCount) {
                    EndBranch(context);
                    break;
                }
            }
            break;

        case THROW_STATE_FINISH:
            Finish(context);
            return;

        default:
            context->State = THROW_STATE_DONE;
            return;
        }
    }
}

// Past the last op of a branch: back in the parent frame, which then
// advances past its run-node op, or on to the next root.
void EventRouter::EndBranch(THROW_CONTEXT *context)
{
    if (context->FrameDepth > 0) {
        --context->FrameDepth;
        --context->Frame;
        context->Node = &m_FilterNodes[context->Frame->Node];
        context->Branch = context->Frame->Result ? &context->Node->Yes : &context->Node->No;
        context->State = THROW_STATE_ADVANCE;
    } else {
        ++context->RootIndex;
        context->State = THROW_STATE_NEXT_ROOT;
    }
}

// One op of the current branch; true when it called a receiver.
QV_HOT_PATH bool EventRouter::RunOp(THROW_CONTEXT *context)
{
    THROW_FRAME *frame = context->Frame;
    const DispatchOp op = context->Branch->Ops[frame->Op];
    switch (op.Opcode) {
    case DISPATCH_OP_END:
        context->State = THROW_STATE_FINISH;
        return false;

    case DISPATCH_OP_NOW: {
        const ULONG dispatchIndex = op.Argument;
        const DispatchEntry &entry = m_Dispatches[dispatchIndex];
        context->Cookie = entry.Cookie;
        context->ReceiverIndex = entry.ReceiverIndex;
        context->DispatchIndex = dispatchIndex;
        if (!context->InLoop && TestBit(context->Dispatched, dispatchIndex)) {
            return false;
        }
        SetBit(context->Dispatched, dispatchIndex);
        if (context->ReceiverIndex >= m_ReceiverCount) {
            return false; // the receivers are not attached (yet, or any longer)
        }
        const EVENT_RECEIVER_ENTRY &receiver = m_Receivers[context->ReceiverIndex];
        const EVENT_DISPATCH_INFO info{m_Bus, 0, context->LoopIndexes};
        if (receiver.Receiver != nullptr) {
            receiver.Receiver->HandleEvent(&info, context->Event, static_cast<ULONG>(context->Cookie));
        } else {
            receiver.ReceiverEx->HandleEvent(&info, context->Event, context->Cookie);
        }
        return true;
    }

    case DISPATCH_OP_DEFERRED:
        DeferDispatch(context, op.Argument);
        return false;

    case DISPATCH_OP_RUN_NODE: {
        if (op.Argument >= m_FilterNodeCount) {
            return false;
        }
        // The set-up checks keep every route's nesting within the frames.
        THROW_FRAME *child = frame + 1;
        *child = THROW_FRAME{op.Argument, 0, frame->LoopLevel, 0, 0};
        ++context->FrameDepth;
        context->Frame = child;
        context->State = THROW_STATE_EVALUATE_NODE;
        return false;
    }

    case DISPATCH_OP_LOOP_BEGIN: {
        const USHORT level = static_cast<USHORT>(frame->LoopLevel + 1);
        context->LoopIndexes[level - 1] = 0;
        context->LoopLimits[level - 1] = op.Argument;
        frame->LoopLevel = level;
        context->InLoop = 1;
        return false;
    }

    case DISPATCH_OP_LOOP_END: {
        const USHORT level = frame->LoopLevel;
        const USHORT index = context->LoopIndexes[level - 1];
        const LONG limit = context->LoopLimits[level - 1];
        if (index != EVENT_LOOP_BREAK) {
            if (LONG{index} < limit - 1) {
                // Back to the loop begin; the advance lands on the first body op.
                context->InLoop = 1;
                frame->Op = static_cast<USHORT>(frame->Op - (op.Argument + 1));
                context->LoopIndexes[level - 1] = static_cast<USHORT>(index + 1);
                return false;
            }
            QV_TRACE(TRACE_LEVEL_WARNING,
                     "An iteration at 0x%px stopped at index %d, limit of iterations reached, it was set to %d",
                     static_cast<void *>(frame), static_cast<int>(index), static_cast<int>(limit));
        }
        context->LoopIndexes[level - 1] = 0;
        frame->LoopLevel = static_cast<USHORT>(level - 1);
        if (frame->LoopLevel == 0) {
            context->InLoop = 0;
        }
        return false;
    }

    default:
        // No operation, and opcodes no configuration uses.
        return false;
    }
}

void EventRouter::DeferDispatch(THROW_CONTEXT *context, ULONG dispatchIndex)
{
    const DispatchEntry &entry = m_Dispatches[dispatchIndex];
    context->Cookie = entry.Cookie;
    context->ReceiverIndex = entry.ReceiverIndex;
    context->DispatchIndex = dispatchIndex;
    if (TestBit(context->Deferred, dispatchIndex) || TestBit(context->Dispatched, dispatchIndex) ||
        context->ReceiverIndex >= m_ReceiverCount) {
        return;
    }
    if (!context->Marshalled) {
        const NTSTATUS status = context->Event->Marshal();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't marshal event: %!STATUS!", status);
            return;
        }
        context->Marshalled = 1;
    }
    auto *record = static_cast<DEFERRED_DISPATCH *>(AllocateFromLookasideList(&m_DeferredLookaside));
    if (record == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate deferred dispatch!");
        return;
    }
    memset(record, 0, sizeof(*record));
    record->Event = context->Event;
    record->Receiver = &m_Receivers[context->ReceiverIndex];
    record->Cookie = context->Cookie;
    record->DispatchIndex = dispatchIndex;
    if (context->DeferredFirst == nullptr) {
        // The whole chain holds one reference on the bus, and the event's
        // once it is posted: the context hands over its own then.
        m_Bus->AddRef();
        context->DeferredFirst = record;
    } else {
        context->DeferredLast->Next = record;
    }
    context->DeferredLast = record;
    SetBit(context->Deferred, dispatchIndex);
}

QV_HOT_PATH void EventRouter::Finish(THROW_CONTEXT *context)
{
    if (context->CancelOverlap) {
        for (DEFERRED_DISPATCH *record = context->DeferredFirst; record != nullptr; record = record->Next) {
            if (TestBit(context->Dispatched, record->DispatchIndex)) {
                record->Cancelled = 1;
            }
        }
    }
    if (context->DeferredFirst != nullptr) {
        // With the chain goes the context's event reference; the context
        // does not touch the event after this.
        context->DeferredPosted = 1;
        m_DeferQueue->Enqueue(&context->DeferredFirst->QueueLink);
    }
    context->State = THROW_STATE_DONE;
}

// ---- Queue routines -------------------------------------------------------------------

void EventRouter::DeferredRoutine(QUEUE_LIST_ENTRY *item, BOOLEAN discarding, void *routerContext)
{
    auto *router = static_cast<EventRouter *>(routerContext);
    // The bus's reference taken when the chain was posted; possibly its
    // last, so it goes after the event and nothing of the router is
    // touched after it.
    const RefHolder<IEventBus> bus(router->m_Bus);
    DEFERRED_DISPATCH *record = CONTAINING_RECORD(item, DEFERRED_DISPATCH, QueueLink);
    const RefHolder<IEvent> event(record->Event);
    const EVENT_DISPATCH_INFO info{bus.get(), 0, nullptr};
    while (record != nullptr) {
        DEFERRED_DISPATCH *next = record->Next;
        if (!record->Cancelled && !discarding) {
            const EVENT_RECEIVER_ENTRY *receiver = record->Receiver;
            if (receiver->Receiver != nullptr) {
                receiver->Receiver->HandleEvent(&info, event.get(), static_cast<ULONG>(record->Cookie));
            } else {
                receiver->ReceiverEx->HandleEvent(&info, event.get(), record->Cookie);
            }
        }
        FreeToLookasideList(&router->m_DeferredLookaside, record);
        record = next;
    }
}

void EventRouter::AsynchronousRoutine(QUEUE_LIST_ENTRY *item, BOOLEAN discarding, void *routerContext)
{
    auto *router = static_cast<EventRouter *>(routerContext);
    // The bus's reference taken when the event was queued.
    const RefHolder<IEventBus> bus(router->m_Bus);
    DEFERRED_DISPATCH *record = CONTAINING_RECORD(item, DEFERRED_DISPATCH, QueueLink);
    while (record != nullptr) {
        DEFERRED_DISPATCH *next = record->Next;
        {
            RefHolder<IEvent> event(record->Event);
            if (event->GetEventId() == 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Event has invalid ID (0)");
            } else if (!discarding) {
                bus->ThrowEvent(event.release());
            }
        }
        FreeToLookasideList(&router->m_DeferredLookaside, record);
        record = next;
    }
}
