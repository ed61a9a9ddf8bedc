// Route tables as a configuration could hold them, handed to the bus's
// router without the blob validation in front: whatever SetRoutes accepts
// is then run for every routed event, with filters answering from the input
// and receivers breaking loops from it. ASan reports any index the checks
// let through past a table, a bitmap, the loop arrays or the frame stack.
//
// Input: counts of receivers, filters, dispatches, filter nodes and routes
// (one byte each); a receiver index per dispatch; per node a filter index,
// the op counts of its two branches and their ops (opcode, argument); per
// route its id, flags, depth, root count and roots; the rest answers filters.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "core/event_router.h"
#include "core/testing/bus_components.h"
#include "core/testing/manifest_bus.h"
#include "runtime/testing/fuzz_support.h"

namespace {

class Input {
public:
    Input(const uint8_t *data, size_t size) : m_Data(data), m_Size(size) {}
    uint8_t Byte() { return m_Position < m_Size ? m_Data[m_Position++] : 0; }
    bool Bit()
    {
        if (m_Bit == 8) {
            m_Current = Byte();
            m_Bit = 0;
        }
        return ((m_Current >> m_Bit++) & 1) != 0;
    }

private:
    const uint8_t *m_Data;
    size_t m_Size;
    size_t m_Position = 0;
    uint8_t m_Current = 0;
    int m_Bit = 8;
};

Input *g_Input = nullptr;

// Filters and synchronous receivers read the input; deferred receivers run
// on other threads and only look at what they are given.
class FuzzComponent final : public IEventFilter, public IEventReceiver {
public:
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    NTSTATUS QueryInterface(ULONG, void **object) override { return RefuseInterface(object); }
    ComponentContext *GetContext() override { return nullptr; }

    UCHAR Filter(const EVENT_DISPATCH_INFO *info, IEvent *) override
    {
        if (info->LoopIndexes != nullptr && g_Input->Bit()) {
            info->LoopIndexes[g_Input->Byte() % EVENT_LOOP_LEVELS] = EVENT_LOOP_BREAK;
        }
        return g_Input->Bit() ? 1 : 0;
    }
    void HandleEvent(const EVENT_DISPATCH_INFO *info, IEvent *event, ULONG) override
    {
        QV_FUZZ_CHECK(event->GetEventId() != 0);
        if (info->LoopIndexes != nullptr && g_Input->Bit()) {
            info->LoopIndexes[g_Input->Byte() % EVENT_LOOP_LEVELS] = EVENT_LOOP_BREAK;
        }
    }
};

FuzzComponent g_Component;

// One router for the process: its queues and their worker outlive the inputs.
struct Shared {
    EventRouter Router;
    qv::testing::ManifestBus Bus{nullptr};

    Shared()
    {
        qv::fuzzing::QuietTrace();
        Router.SetBus(&Bus);
        if (!NT_SUCCESS(Router.InitializeDeferredRecords()) || !NT_SUCCESS(Router.CreateQueues(1))) {
            abort();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Shared *shared = new Shared;
    Input input(data, size);
    g_Input = &input;

    const USHORT receiverCount = input.Byte() % 8;
    const USHORT filterCount = input.Byte() % 8;
    const USHORT dispatchCount = input.Byte() % 16;
    const USHORT nodeCount = input.Byte() % 16;
    const USHORT routeCount = input.Byte() % 8;

    std::vector<DispatchEntry> dispatches(dispatchCount);
    for (DispatchEntry &dispatch : dispatches) {
        dispatch = DispatchEntry{input.Byte(), input.Byte()};
    }
    std::vector<FilterNode> nodes(nodeCount);
    std::vector<std::vector<DispatchOp>> ops(2 * size_t{nodeCount});
    for (USHORT n = 0; n < nodeCount; ++n) {
        nodes[n].FilterIndex = input.Byte();
        for (int branch = 0; branch < 2; ++branch) {
            std::vector<DispatchOp> &list = ops[2 * size_t{n} + branch];
            list.resize(input.Byte() % 8);
            for (DispatchOp &op : list) {
                op.Opcode = input.Byte() % 8;
                op.Argument = input.Byte();
                if (op.Opcode == DISPATCH_OP_LOOP_BEGIN) {
                    op.Argument %= 4; // keeps four nested loops short
                }
            }
            FilterBranch &target = branch == 0 ? nodes[n].Yes : nodes[n].No;
            target = FilterBranch{static_cast<USHORT>(list.size()), static_cast<USHORT>(4 * list.size()),
                                  list.empty() ? nullptr : list.data()};
        }
    }
    std::vector<ULONG> ids(routeCount);
    std::vector<EventRoute> routes(routeCount);
    std::vector<std::vector<USHORT>> roots(routeCount);
    for (USHORT r = 0; r < routeCount; ++r) {
        ids[r] = input.Byte();
        routes[r].Flags = input.Byte();
        routes[r].Depth = input.Byte() % 8;
        roots[r].resize(input.Byte() % 4);
        for (USHORT &root : roots[r]) {
            root = input.Byte();
        }
        routes[r].RootCount = static_cast<USHORT>(roots[r].size());
        routes[r].Roots = roots[r].empty() ? nullptr : roots[r].data();
    }

    EventBusSection section{};
    section.ReceiverCount = receiverCount;
    section.FilterCount = filterCount;
    section.DispatchCount = dispatchCount;
    section.Dispatches = dispatches.empty() ? reinterpret_cast<const DispatchEntry *>(&section) : dispatches.data();
    section.FilterNodeCount = nodeCount;
    section.FilterNodes = nodes.empty() ? nullptr : nodes.data();
    section.RoutedEventCount = routeCount;
    section.RoutedEventIds = ids.empty() ? nullptr : ids.data();
    section.Routes = routes.empty() ? nullptr : routes.data();

    EventRouter &router = shared->Router;
    if (NT_SUCCESS(router.SetRoutes(&section)) && NT_SUCCESS(router.InitializeContexts())) {
        std::vector<EVENT_RECEIVER_ENTRY> receivers(receiverCount, EVENT_RECEIVER_ENTRY{&g_Component, nullptr, 0});
        std::vector<EVENT_FILTER_ENTRY> filters(filterCount, EVENT_FILTER_ENTRY{&g_Component, 0});
        router.AttachReceivers(receivers.data(), receiverCount);
        router.AttachFilters(filters.data(), filterCount);
        for (USHORT r = 0; r < routeCount; ++r) {
            if (ids[r] != 0) {
                router.ThrowEventNow(qv::testing::MakeTestEvent(ids[r]));
            }
        }
        // Deferred chains hold the bus while they run; they end before the
        // tables they point into go.
        while (shared->Bus.GetRefCount() != 1) {
            std::this_thread::yield();
        }
        QV_FUZZ_CHECK(router.GetQueueDepth(EVENT_BUS_QUEUE_DEFER) == 0);
    }
    router.DestroyContexts();
    router.Reset();
    g_Input = nullptr;
    return 0;
}
