#pragma once
// The process-wide telemetry tree: the root namespace, controllers with their
// naming-context nodes, generations, publishing of counter arrays and walks.

#include <atomic>

#include "core/event_bus.h"
#include "core/object.h"
#include "health/counter_array.h"
#include "runtime/base/list.h"
#include "runtime/sync/locks.h"
#include "runtime/base/telemetry_services.h"

class TelemetryController;

// An entry of a controller's published list or of a snapshot.
struct COUNTER_ARRAY_ENTRY {
    LIST_ENTRY Link;
    ITelemetryCounterArray *Array; // counted
};

// Called with the controller, the previous and the current verbosity.
using TelemetryNotificationCallback = void (*)(ITelemetryController *controller, USHORT previous, USHORT current,
                                               void *context);

struct NamingContextNode {
    LIST_ENTRY m_SiblingLink; // in the parent's child list, guarded by the parent's lock; self-linked without one
    LIST_ENTRY m_Children;
    ReferencedUnicodeString *m_Name;
    TelemetryController *m_Owner;
    std::atomic<TelemetryController *> m_Parent; // counted
    RwLock m_Lock;
    RundownProtection m_Rundown;
    std::atomic<LONG> m_Deactivated;
    USHORT m_HostingLast;
    TelemetryNotificationCallback m_HostingCallback;
    void *m_HostingContext;
    USHORT m_ConsumingLast;
    TelemetryNotificationCallback m_ConsumingCallback;
    void *m_ConsumingContext;
    LIST_ENTRY m_Published; // of COUNTER_ARRAY_ENTRY
    std::atomic<ULONG> m_Generation;

    // The name must be at least one character with a non-zero first one.
    static NTSTATUS Initialize(PCUNICODE_STRING name, TelemetryController *owner, NamingContextNode **node);
    static void Destroy(NamingContextNode *node);
};

class TelemetryController final : public ITelemetryController {
public:
    ULONG AddRef() override;
    ULONG Release() override;
    ULONG GetRefCount() override;
    NamingContextNode *GetNamingContext() override { return m_Node; }
    NTSTATUS AttachChild(ITelemetryComponent *child) override;
    void Deactivate() override;
    NTSTATUS Publish(ITelemetryCounterArray *array) override;
    NTSTATUS Unpublish(ITelemetryCounterArray *array) override;

    // A reference only while the count is not 0 (walks never revive a
    // controller whose last release is under way).
    bool TryAddRef();
    ULONG GetPoolTagIndex() const { return m_TagIndex; }

    // Allocates a controller with the pool tag, without a node.
    static TelemetryController *Allocate(ULONG tagIndex);

    ULONG m_TagIndex;
    std::atomic<LONG> m_RefCount;
    NamingContextNode *m_Node;

private:
    explicit TelemetryController(ULONG tagIndex);
    ~TelemetryController();
};

NTSTATUS CreateNamingContextNode(TelemetryController *controller, PCUNICODE_STRING name);
NTSTATUS RegisterHostingNotification(TelemetryController *controller, TelemetryNotificationCallback callback,
                                     void *context);
NTSTATUS RegisterConsumingNotification(TelemetryController *controller, TelemetryNotificationCallback callback,
                                       void *context);

// A caller-owned snapshot of the arrays published under one controller.
class CounterArrayList {
public:
    CounterArrayList();
    ~CounterArrayList() { Clear(); }
    CounterArrayList(const CounterArrayList &) = delete;
    CounterArrayList &operator=(const CounterArrayList &) = delete;

    void Clear();
    ULONG GetCount() const { return m_Count; }
    // False at the end; else the next array replaces the one in the slot
    // (the new one gains a reference, the old one is released).
    bool Next(ITelemetryCounterArray **array);
    // Appends with a new reference; false when the entry cannot be allocated.
    bool Append(ITelemetryCounterArray *array);
    void Rewind() { m_Cursor = m_Entries.Flink; }

private:
    LIST_ENTRY m_Entries; // of COUNTER_ARRAY_ENTRY
    LIST_ENTRY *m_Cursor;
    ULONG m_Count;
};

NTSTATUS EnumerateCounterArrays(TelemetryController *controller, CounterArrayList *list);

// The controller's path ("QVT/System/WorkQueue/") as a new string.
NTSTATUS BuildControllerPath(TelemetryController *controller, ReferencedUnicodeString **path);

class TelemetryNamespace : public ITelemetryNamespace {
public:
    ITelemetryController *GetRootController() override { return m_Root; }
    NTSTATUS EnumerateControllers(ULONG generation, TelemetryControllerCallback callback, void *context) override;
    USHORT GetVerbosity() override { return m_Verbosity.load(std::memory_order_relaxed); }
    NTSTATUS SetVerbosity(USHORT verbosity) override;
    void IncrementGeneration() override;
    void DecrementGeneration() override;
    ULONG GetGeneration() override;

    ULONG Release() override;
    ULONG AddRef();
    TelemetryController *GetRoot() const { return m_Root; }

    static TelemetryNamespace *Allocate();

    ULONG m_TagIndex;
    std::atomic<LONG> m_RefCount;
    TelemetryController *m_Root;
    std::atomic<USHORT> m_Verbosity;
    std::atomic<LONG> m_NotificationInProgress;

private:
    TelemetryNamespace();
    virtual ~TelemetryNamespace();
    NTSTATUS Notify(bool hosting, USHORT verbosity);
};

namespace Telemetry {
// A new controller named by the string in the slot; the slot's earlier
// controller is released. The slot is unchanged on failure.
NTSTATUS MakeTelemetryController(PCUNICODE_STRING name, TelemetryController **slot);
} // namespace Telemetry

// The same with the system controllers' tag and generation 0xFFFFFFFF.
NTSTATUS MakeSystemTelemetryController(PCUNICODE_STRING name, TelemetryController **slot);

NTSTATUS InitializeTelemetryRoot();
void ShutdownTelemetry();
// The root namespace with a reference the caller releases when done, or null
// and 0xC00000BB. Held, it keeps the tree alive across ShutdownTelemetry.
NTSTATUS GetTelemetryRootNamespace(TelemetryNamespace **root);

// Path comparisons ignore the case of ASCII letters only.
bool TelemetryEqualPaths(PCUNICODE_STRING a, PCUNICODE_STRING b);

NTSTATUS FindTelemetryControllerByGeneration(ULONG generation, PCUNICODE_STRING path, TelemetryController **slot);
NTSTATUS FindTelemetryController(PCUNICODE_STRING path, TelemetryController **slot);

NTSTATUS GetEventBusTelemetryGeneration(IObject *eventBus, ULONG *generation);
NTSTATUS FindEventBusTelemetryController(IObject *eventBus, PCUNICODE_STRING path, TelemetryController **slot);
NTSTATUS EnumerateEventBusControllers(IObject *eventBus, TelemetryControllerCallback callback, void *context);

NTSTATUS FindCounterArrayByName(PCUNICODE_STRING controllerPath, PCUNICODE_STRING arrayName,
                                ITelemetryCounterArray **slot);

// This library as the runtime's telemetry services, for start-up to install
// (QvInstallTelemetryServices(GetTelemetryServices())) before
// InitializeTelemetryRoot, whose system controllers publish through them.
ITelemetryServices *GetTelemetryServices();
