// The telemetry tree. Every operation on a controller holds its node's
// rundown; walks hold a child's rundown and a reference to its controller
// while they call back or descend, never the parent's lock, so callbacks may
// make, attach, publish and find controllers.

#include "health/telemetry.h"

#include <mutex>
#include <new>

#include "health/system_controllers.h"
#include "runtime/text/strings.h"
#include "runtime/base/trace.h"

namespace {

constexpr USHORT kPathBytes = 512; // 256 UTF-16 units

// The process-wide telemetry context (tag "Te10").
struct TELEMETRY_CONTEXT {
    TelemetryNamespace *Namespace; // counted
};

std::atomic<TELEMETRY_CONTEXT *> g_TelemetryContext{nullptr};
// Serialises set-up and tear-down of the root.
std::mutex g_RootLock;
// Guards the context pointer where lookups take their reference to the
// namespace and where shutdown takes it away. Separate from g_RootLock: the
// system controllers look the root up while it is being set up.
std::mutex g_ContextLock;

NamingContextNode *NodeOfSibling(LIST_ENTRY *link) { return CONTAINING_RECORD(link, NamingContextNode, m_SiblingLink); }
COUNTER_ARRAY_ENTRY *EntryOfLink(LIST_ENTRY *link) { return CONTAINING_RECORD(link, COUNTER_ARRAY_ENTRY, Link); }

PCUNICODE_STRING NameOf(const NamingContextNode *node)
{
    return ReferencedUnicodeString::GetString(static_cast<const ReferencedUnicodeString *>(node->m_Name));
}

void TraceDeactivated() { QV_TRACE(TRACE_LEVEL_ERROR, "Controller is already deactivated"); }

// Unlinks the node from its parent and drops the parent reference; whoever
// takes the parent pointer out does the unlink.
void DetachFromParent(NamingContextNode *node)
{
    TelemetryController *parent = node->m_Parent.exchange(nullptr, std::memory_order_acq_rel);
    if (parent == nullptr) {
        return;
    }
    NamingContextNode *parentNode = parent->m_Node;
    parentNode->m_Lock.AcquireExclusive();
    RemoveEntryList(&node->m_SiblingLink);
    parentNode->m_Lock.ReleaseExclusive();
    parent->Release();
}

// Moves the published list out under the lock and releases it outside.
void UnpublishAll(NamingContextNode *node)
{
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    node->m_Lock.AcquireExclusive();
    AppendTailList(&taken, &node->m_Published);
    node->m_Lock.ReleaseExclusive();
    while (LIST_ENTRY *link = RemoveHeadList(&taken)) {
        COUNTER_ARRAY_ENTRY *entry = EntryOfLink(link);
        entry->Array->Release();
        ExFreePoolWithTag(entry, QV_TAG_TELEMETRY_LIST);
    }
}

// ASCII-only case folding for path and array-name comparisons.
WCHAR FoldAscii(WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c - u'A' + u'a') : c; }

NTSTATUS MakeController(PCUNICODE_STRING name, ULONG tagIndex, bool system, TelemetryController **slot)
{
    TelemetryController *controller = TelemetryController::Allocate(tagIndex);
    if (controller == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create telemetry controller");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = CreateNamingContextNode(controller, name);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize naming-context: %!STATUS!", status);
        controller->Release();
        return status;
    }
    if (system) {
        controller->m_Node->m_Generation.store(TELEMETRY_SYSTEM_GENERATION, std::memory_order_relaxed);
    }
    if (*slot != nullptr) {
        (*slot)->Release();
    }
    *slot = controller;
    return STATUS_SUCCESS;
}

// ---- walks -----------------------------------------------------------------

// Under the parent's lock: the first child from link on that can be visited
// for the generation, with its rundown acquired and a reference taken.
NamingContextNode *AcquireNextChild(NamingContextNode *parent, LIST_ENTRY *link, ULONG generation)
{
    for (; link != &parent->m_Children; link = link->Flink) {
        NamingContextNode *child = NodeOfSibling(link);
        if (!child->m_Rundown.Acquire()) {
            continue;
        }
        // An older generation is skipped with its whole subtree.
        if (child->m_Generation.load(std::memory_order_relaxed) < generation || !child->m_Owner->TryAddRef()) {
            child->m_Rundown.Release();
            continue;
        }
        return child;
    }
    return nullptr;
}

void ReleaseVisitedChild(NamingContextNode *child)
{
    TelemetryController *owner = child->m_Owner;
    child->m_Rundown.Release();
    owner->Release();
}

NTSTATUS WalkNode(NamingContextNode *node, ULONG generation, TelemetryControllerCallback callback, void *context)
{
    node->m_Lock.AcquireExclusive();
    NamingContextNode *child = AcquireNextChild(node, node->m_Children.Flink, generation);
    node->m_Lock.ReleaseExclusive();

    NTSTATUS last = STATUS_SUCCESS;
    while (child != nullptr) {
        NTSTATUS status = callback(child->m_Owner, context);
        if (!NT_SUCCESS(status)) {
            ReleaseVisitedChild(child);
            return status;
        }
        NTSTATUS walked = WalkNode(child, generation, callback, context);
        // The held child cannot be unlinked meanwhile (its rundown is held),
        // so its sibling link is a valid place to continue from.
        node->m_Lock.AcquireExclusive();
        NamingContextNode *next = AcquireNextChild(node, child->m_SiblingLink.Flink, generation);
        node->m_Lock.ReleaseExclusive();
        ReleaseVisitedChild(child);
        if (!NT_SUCCESS(walked)) {
            if (next != nullptr) {
                ReleaseVisitedChild(next);
            }
            return walked;
        }
        last = status;
        child = next;
    }
    return last;
}

// Detaches every controller below the node from its parent, children first.
void DetachSubtree(NamingContextNode *node)
{
    for (;;) {
        node->m_Lock.AcquireExclusive();
        NamingContextNode *child = nullptr;
        for (LIST_ENTRY *link = node->m_Children.Flink; link != &node->m_Children; link = link->Flink) {
            // A child whose last release is under way unlinks itself.
            if (NodeOfSibling(link)->m_Owner->TryAddRef()) {
                child = NodeOfSibling(link);
                break;
            }
        }
        node->m_Lock.ReleaseExclusive();
        if (child == nullptr) {
            return;
        }
        DetachSubtree(child);
        DetachFromParent(child);
        child->m_Owner->Release();
    }
}

struct FIND_CONTEXT {
    PCUNICODE_STRING Path;
    TelemetryController *Found;
};

NTSTATUS FindCallback(ITelemetryController *controller, void *context)
{
    auto *find = static_cast<FIND_CONTEXT *>(context);
    if (find->Found != nullptr) {
        return STATUS_SUCCESS;
    }
    auto *candidate = static_cast<TelemetryController *>(controller);
    ReferencedUnicodeString *path = nullptr;
    NTSTATUS status = BuildControllerPath(candidate, &path);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to build path: %!STATUS!", status);
        return status;
    }
    if (TelemetryEqualPaths(ReferencedUnicodeString::GetString(path), find->Path)) {
        candidate->AddRef();
        find->Found = candidate;
    }
    ReferencedUnicodeString::Release(path);
    return STATUS_SUCCESS;
}

struct NOTIFY_CONTEXT {
    bool Hosting;
    USHORT Verbosity;
};

NTSTATUS NotifyCallback(ITelemetryController *controller, void *context)
{
    auto *notify = static_cast<NOTIFY_CONTEXT *>(context);
    NamingContextNode *node = static_cast<TelemetryController *>(controller)->m_Node;
    node->m_Lock.AcquireShared();
    TelemetryNotificationCallback callback = notify->Hosting ? node->m_HostingCallback : node->m_ConsumingCallback;
    void *callbackContext = notify->Hosting ? node->m_HostingContext : node->m_ConsumingContext;
    USHORT previous = notify->Hosting ? node->m_HostingLast : node->m_ConsumingLast;
    node->m_Lock.ReleaseShared();
    if (callback == nullptr) {
        return STATUS_SUCCESS;
    }
    callback(controller, previous, notify->Verbosity, callbackContext);
    node->m_Lock.AcquireExclusive();
    (notify->Hosting ? node->m_HostingLast : node->m_ConsumingLast) = notify->Verbosity;
    node->m_Lock.ReleaseExclusive();
    return STATUS_SUCCESS;
}

NTSTATUS AppendControllerPath(TelemetryController *controller, PUNICODE_STRING path)
{
    NamingContextNode *node = controller->m_Node;
    if (node == nullptr || !node->m_Rundown.Acquire()) {
        TraceDeactivated();
        return STATUS_TOO_LATE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // Stable while the rundown is held: only Deactivate clears it, after
    // waiting for the rundown.
    TelemetryController *parent = node->m_Parent.load(std::memory_order_acquire);
    if (parent != nullptr) {
        parent->AddRef();
        status = AppendControllerPath(parent, path);
        parent->Release();
    }
    if (NT_SUCCESS(status)) {
        status = RtlAppendUnicodeStringToString(path, NameOf(node));
    }
    if (NT_SUCCESS(status)) {
        status = RtlAppendUnicodeToString(path, u"/");
    }
    node->m_Rundown.Release();
    return status;
}

// ---- the runtime's view ------------------------------------------------------

class TelemetryServices final : public ITelemetryServices {
public:
    NTSTATUS FindTelemetryController(PCUNICODE_STRING path, ITelemetryController **controller) override
    {
        return FindTelemetryControllerByGeneration(TELEMETRY_SYSTEM_GENERATION, path, controller);
    }

    NTSTATUS FindTelemetryControllerByGeneration(ULONG generation, PCUNICODE_STRING path,
                                                 ITelemetryController **controller) override
    {
        TelemetryController *found = nullptr;
        NTSTATUS status = ::FindTelemetryControllerByGeneration(generation, path, &found);
        return Hand(status, found, controller);
    }

    NTSTATUS MakeTelemetryController(PCUNICODE_STRING name, ITelemetryController **controller) override
    {
        TelemetryController *made = nullptr;
        NTSTATUS status = Telemetry::MakeTelemetryController(name, &made);
        return Hand(status, made, controller);
    }

    NTSTATUS CreateCounterArrayByUnicodeString(UCHAR kind, ULONG tagIndex, PCUNICODE_STRING name, ULONG rows,
                                               ULONG columns, ITelemetryCounterArray **array) override
    {
        CounterArray *made = nullptr;
        NTSTATUS status = ::CreateCounterArrayByUnicodeString(kind, tagIndex, name, rows, columns, &made);
        return Hand(status, made, array);
    }

    NTSTATUS GetTelemetryRootNamespace(ITelemetryNamespace **root) override
    {
        // The caller gets the reference taken here and releases it.
        TelemetryNamespace *found = nullptr;
        NTSTATUS status = ::GetTelemetryRootNamespace(&found);
        *root = found;
        return status;
    }

private:
    template <typename Made, typename Slot>
    static NTSTATUS Hand(NTSTATUS status, Made *made, Slot **slot)
    {
        if (NT_SUCCESS(status)) {
            if (*slot != nullptr) {
                (*slot)->Release();
            }
            *slot = made;
        }
        return status;
    }
};

constinit TelemetryServices g_Services;

} // namespace

// ---- NamingContextNode ---------------------------------------------------------

NTSTATUS NamingContextNode::Initialize(PCUNICODE_STRING name, TelemetryController *owner, NamingContextNode **node)
{
    *node = nullptr;
    if (name == nullptr || name->Length < 2 || name->Buffer == nullptr || name->Buffer[0] == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid name for naming-context.");
        return STATUS_INVALID_PARAMETER;
    }
    void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(NamingContextNode), QV_TAG_TELEMETRY_NODE);
    if (block == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate naming-context node.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *made = ::new (block) NamingContextNode{};
    InitializeListHead(&made->m_SiblingLink);
    InitializeListHead(&made->m_Children);
    InitializeListHead(&made->m_Published);
    made->m_Owner = owner;
    NTSTATUS status = ReferencedUnicodeString::CreateVariant(name, NonPagedPool, QV_TAG_TELEMETRY_NAME, &made->m_Name);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate referenced unicode string: %!STATUS!", status);
        Destroy(made);
        return status;
    }
    status = made->m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize lock: %!STATUS!", status);
        Destroy(made);
        return status;
    }
    *node = made;
    return STATUS_SUCCESS;
}

void NamingContextNode::Destroy(NamingContextNode *node)
{
    if (node->m_Name != nullptr) {
        ReferencedUnicodeString::Release(node->m_Name);
    }
    node->m_Lock.Destroy();
    if (TelemetryController *parent = node->m_Parent.exchange(nullptr)) {
        parent->Release();
    }
    node->~NamingContextNode();
    ExFreePoolWithTag(node, QV_TAG_TELEMETRY_NODE);
}

NTSTATUS CreateNamingContextNode(TelemetryController *controller, PCUNICODE_STRING name)
{
    NamingContextNode *node = nullptr;
    NTSTATUS status = NamingContextNode::Initialize(name, controller, &node);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create naming-context node: %!STATUS!", status);
        return status;
    }
    controller->m_Node = node;
    return STATUS_SUCCESS;
}

// ---- TelemetryController ---------------------------------------------------------

TelemetryController::TelemetryController(ULONG tagIndex) : m_TagIndex(tagIndex), m_RefCount(1), m_Node(nullptr) {}

TelemetryController *TelemetryController::Allocate(ULONG tagIndex)
{
    void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(TelemetryController), tagIndex);
    return block != nullptr ? ::new (block) TelemetryController(tagIndex) : nullptr;
}

TelemetryController::~TelemetryController()
{
    NamingContextNode *node = m_Node;
    if (node == nullptr) {
        return;
    }
    node->m_Lock.AcquireShared();
    const bool dirty = node->m_Parent.load(std::memory_order_acquire) != nullptr || !IsListEmpty(&node->m_Children) ||
                       !IsListEmpty(&node->m_Published);
    node->m_Lock.ReleaseShared();
    if (dirty) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Controller \"%wZ\" is still dirty (deactivated:%d)", NameOf(node),
                 node->m_Deactivated.load(std::memory_order_relaxed));
    }
    // A controller released while still attached must not stay linked in its
    // parent's child list, nor keep its arrays.
    DetachFromParent(node);
    UnpublishAll(node);
    NamingContextNode::Destroy(node);
    m_Node = nullptr;
}

ULONG TelemetryController::AddRef() { return static_cast<ULONG>(m_RefCount.fetch_add(1) + 1); }

ULONG TelemetryController::Release()
{
    const LONG count = m_RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) {
        const ULONG tagIndex = m_TagIndex;
        this->~TelemetryController();
        ExFreePoolWithTag(this, tagIndex);
    }
    return static_cast<ULONG>(count);
}

ULONG TelemetryController::GetRefCount() { return static_cast<ULONG>(m_RefCount.load(std::memory_order_relaxed)); }

bool TelemetryController::TryAddRef()
{
    LONG count = m_RefCount.load(std::memory_order_relaxed);
    while (count > 0) {
        if (m_RefCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

NTSTATUS TelemetryController::AttachChild(ITelemetryComponent *child)
{
    NamingContextNode *parentNode = m_Node;
    NamingContextNode *childNode = child != nullptr ? child->GetNamingContext() : nullptr;
    if (parentNode == nullptr || childNode == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const bool parentHeld = parentNode->m_Rundown.Acquire();
    const bool childHeld = childNode->m_Rundown.Acquire();
    if (parentHeld && childHeld) {
        parentNode->m_Lock.AcquireExclusive();
        // A child that already has a parent stays where it is.
        TelemetryController *expected = nullptr;
        AddRef();
        if (childNode->m_Parent.compare_exchange_strong(expected, this, std::memory_order_acq_rel)) {
            InsertTailList(&parentNode->m_Children, &childNode->m_SiblingLink);
        } else {
            Release(); // never the last: the caller holds one
        }
        if (childNode->m_Generation.load(std::memory_order_relaxed) != TELEMETRY_SYSTEM_GENERATION) {
            childNode->m_Generation.store(parentNode->m_Generation.load(std::memory_order_relaxed),
                                          std::memory_order_relaxed);
        }
        parentNode->m_Lock.ReleaseExclusive();
        childNode->m_Rundown.Release();
        parentNode->m_Rundown.Release();
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_WARNING, "Parent(\"%wZ\", %d) or child(\"%wZ\", %d) is already deactivated", NameOf(parentNode),
             parentHeld ? 1 : 0, NameOf(childNode), childHeld ? 1 : 0);
    if (childHeld) {
        childNode->m_Rundown.Release();
    }
    if (parentHeld) {
        parentNode->m_Rundown.Release();
    }
    return STATUS_NOT_SUPPORTED;
}

void TelemetryController::Deactivate()
{
    NamingContextNode *node = m_Node;
    LONG expected = 0;
    if (node == nullptr || !node->m_Deactivated.compare_exchange_strong(expected, 1)) {
        return;
    }
    node->m_Rundown.WaitForRundown();
    DetachFromParent(node);
    node->m_Lock.AcquireExclusive();
    node->m_HostingCallback = nullptr;
    node->m_HostingContext = nullptr;
    node->m_ConsumingCallback = nullptr;
    node->m_ConsumingContext = nullptr;
    node->m_Lock.ReleaseExclusive();
    UnpublishAll(node);
}

NTSTATUS TelemetryController::Publish(ITelemetryCounterArray *array)
{
    if (array == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NamingContextNode *node = m_Node;
    if (node == nullptr || !node->m_Rundown.Acquire()) {
        TraceDeactivated();
        return STATUS_TOO_LATE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    node->m_Lock.AcquireExclusive();
    for (LIST_ENTRY *link = node->m_Published.Flink; link != &node->m_Published; link = link->Flink) {
        if (EntryOfLink(link)->Array == array) {
            status = STATUS_OBJECT_NAME_COLLISION;
            break;
        }
    }
    if (NT_SUCCESS(status)) {
        auto *entry = static_cast<COUNTER_ARRAY_ENTRY *>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(COUNTER_ARRAY_ENTRY), QV_TAG_TELEMETRY_LIST));
        if (entry == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            array->AddRef();
            entry->Array = array;
            InsertTailList(&node->m_Published, &entry->Link);
        }
    }
    node->m_Lock.ReleaseExclusive();
    node->m_Rundown.Release();
    return status;
}

NTSTATUS TelemetryController::Unpublish(ITelemetryCounterArray *array)
{
    NamingContextNode *node = m_Node;
    if (node == nullptr || !node->m_Rundown.Acquire()) {
        TraceDeactivated();
        return STATUS_TOO_LATE;
    }
    COUNTER_ARRAY_ENTRY *found = nullptr;
    node->m_Lock.AcquireExclusive();
    for (LIST_ENTRY *link = node->m_Published.Flink; link != &node->m_Published; link = link->Flink) {
        if (EntryOfLink(link)->Array == array) {
            found = EntryOfLink(link);
            RemoveEntryList(&found->Link);
            break;
        }
    }
    node->m_Lock.ReleaseExclusive();
    node->m_Rundown.Release();
    if (found == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    found->Array->Release();
    ExFreePoolWithTag(found, QV_TAG_TELEMETRY_LIST);
    return STATUS_SUCCESS;
}

static NTSTATUS RegisterNotification(TelemetryController *controller, bool hosting,
                                     TelemetryNotificationCallback callback, void *context)
{
    NamingContextNode *node = controller != nullptr ? controller->m_Node : nullptr;
    if (node == nullptr || !node->m_Rundown.Acquire()) {
        TraceDeactivated();
        return STATUS_TOO_LATE;
    }
    node->m_Lock.AcquireExclusive();
    if (hosting) {
        node->m_HostingCallback = callback;
        node->m_HostingContext = context;
    } else {
        node->m_ConsumingCallback = callback;
        node->m_ConsumingContext = context;
    }
    node->m_Lock.ReleaseExclusive();
    node->m_Rundown.Release();
    return STATUS_SUCCESS;
}

NTSTATUS RegisterHostingNotification(TelemetryController *controller, TelemetryNotificationCallback callback,
                                     void *context)
{
    return RegisterNotification(controller, true, callback, context);
}

NTSTATUS RegisterConsumingNotification(TelemetryController *controller, TelemetryNotificationCallback callback,
                                       void *context)
{
    return RegisterNotification(controller, false, callback, context);
}

// ---- CounterArrayList -------------------------------------------------------------

CounterArrayList::CounterArrayList() : m_Cursor(nullptr), m_Count(0)
{
    InitializeListHead(&m_Entries);
    m_Cursor = &m_Entries;
}

void CounterArrayList::Clear()
{
    while (LIST_ENTRY *link = RemoveHeadList(&m_Entries)) {
        COUNTER_ARRAY_ENTRY *entry = EntryOfLink(link);
        entry->Array->Release();
        ExFreePoolWithTag(entry, QV_TAG_TELEMETRY_LIST);
    }
    m_Count = 0;
    m_Cursor = &m_Entries;
}

bool CounterArrayList::Append(ITelemetryCounterArray *array)
{
    auto *entry = static_cast<COUNTER_ARRAY_ENTRY *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(COUNTER_ARRAY_ENTRY), QV_TAG_TELEMETRY_LIST));
    if (entry == nullptr) {
        return false;
    }
    array->AddRef();
    entry->Array = array;
    InsertTailList(&m_Entries, &entry->Link);
    ++m_Count;
    return true;
}

bool CounterArrayList::Next(ITelemetryCounterArray **array)
{
    if (m_Cursor == &m_Entries) {
        return false;
    }
    ITelemetryCounterArray *next = EntryOfLink(m_Cursor)->Array;
    next->AddRef();
    if (*array != nullptr) {
        (*array)->Release();
    }
    *array = next;
    m_Cursor = m_Cursor->Flink;
    return true;
}

NTSTATUS EnumerateCounterArrays(TelemetryController *controller, CounterArrayList *list)
{
    list->Clear();
    NamingContextNode *node = controller->m_Node;
    if (node == nullptr || !node->m_Rundown.Acquire()) {
        return STATUS_TOO_LATE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    node->m_Lock.AcquireShared();
    for (LIST_ENTRY *link = node->m_Published.Flink; link != &node->m_Published; link = link->Flink) {
        if (!list->Append(EntryOfLink(link)->Array)) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
    }
    node->m_Lock.ReleaseShared();
    node->m_Rundown.Release();
    if (!NT_SUCCESS(status)) {
        list->Clear();
    }
    list->Rewind();
    return status;
}

NTSTATUS BuildControllerPath(TelemetryController *controller, ReferencedUnicodeString **path)
{
    *path = nullptr;
    WCHAR buffer[kPathBytes / sizeof(WCHAR)];
    UNICODE_STRING built{0, kPathBytes, buffer};
    NTSTATUS status = AppendControllerPath(controller, &built);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return ReferencedUnicodeString::CreateVariant(&built, NonPagedPool, QV_TAG_TELEMETRY_PATH, path);
}

// ---- TelemetryNamespace ------------------------------------------------------------

TelemetryNamespace::TelemetryNamespace()
    : m_TagIndex(QV_TAG_TELEMETRY_NAMESPACE), m_RefCount(1), m_Root(nullptr), m_Verbosity(1),
      m_NotificationInProgress(0)
{
}

TelemetryNamespace *TelemetryNamespace::Allocate()
{
    void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(TelemetryNamespace), QV_TAG_TELEMETRY_NAMESPACE);
    return block != nullptr ? ::new (block) TelemetryNamespace() : nullptr;
}

TelemetryNamespace::~TelemetryNamespace()
{
    if (m_Root == nullptr) {
        return;
    }
    m_Root->Deactivate();
    DetachSubtree(m_Root->m_Node);
    m_Root->Release();
    m_Root = nullptr;
}

ULONG TelemetryNamespace::AddRef() { return static_cast<ULONG>(m_RefCount.fetch_add(1) + 1); }

ULONG TelemetryNamespace::Release()
{
    const LONG count = m_RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) {
        const ULONG tagIndex = m_TagIndex;
        this->~TelemetryNamespace();
        ExFreePoolWithTag(this, tagIndex);
    }
    return static_cast<ULONG>(count);
}

NTSTATUS TelemetryNamespace::EnumerateControllers(ULONG generation, TelemetryControllerCallback callback,
                                                  void *context)
{
    NamingContextNode *root = m_Root != nullptr ? m_Root->m_Node : nullptr;
    if (root == nullptr || !root->m_Rundown.Acquire()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Root controller is already deactivated");
        return STATUS_TOO_LATE;
    }
    NTSTATUS status = WalkNode(root, generation, callback, context);
    root->m_Rundown.Release();
    return status;
}

NTSTATUS TelemetryNamespace::Notify(bool hosting, USHORT verbosity)
{
    NOTIFY_CONTEXT notify{hosting, verbosity};
    return EnumerateControllers(0, NotifyCallback, &notify);
}

NTSTATUS TelemetryNamespace::SetVerbosity(USHORT verbosity)
{
    NamingContextNode *root = m_Root != nullptr ? m_Root->m_Node : nullptr;
    if (root == nullptr || !root->m_Rundown.Acquire()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to acquire rundown");
        return STATUS_TOO_LATE;
    }
    LONG expected = 0;
    if (!m_NotificationInProgress.compare_exchange_strong(expected, 1)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Verbosity notification in progress");
        root->m_Rundown.Release();
        return STATUS_PENDING;
    }
    m_Verbosity.store(verbosity, std::memory_order_relaxed);
    NTSTATUS status = Notify(true, verbosity);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to notify hosting components");
    } else {
        status = Notify(false, verbosity);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to notify consuming components");
        }
    }
    m_NotificationInProgress.store(0);
    root->m_Rundown.Release();
    return status;
}

void TelemetryNamespace::IncrementGeneration() { m_Root->m_Node->m_Generation.fetch_add(1, std::memory_order_relaxed); }
void TelemetryNamespace::DecrementGeneration() { m_Root->m_Node->m_Generation.fetch_sub(1, std::memory_order_relaxed); }
ULONG TelemetryNamespace::GetGeneration() { return m_Root->m_Node->m_Generation.load(std::memory_order_relaxed); }

// ---- process-wide functions ----------------------------------------------------------

NTSTATUS Telemetry::MakeTelemetryController(PCUNICODE_STRING name, TelemetryController **slot)
{
    return MakeController(name, QV_TAG_TELEMETRY_CONTROLLER, false, slot);
}

NTSTATUS MakeSystemTelemetryController(PCUNICODE_STRING name, TelemetryController **slot)
{
    return MakeController(name, QV_TAG_TELEMETRY_SYSTEM, true, slot);
}

NTSTATUS InitializeTelemetryRoot()
{
    std::lock_guard<std::mutex> guard(g_RootLock);
    if (g_TelemetryContext.load(std::memory_order_acquire) != nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Telemetry is already initialized.");
        return STATUS_SUCCESS;
    }
    auto *context = static_cast<TELEMETRY_CONTEXT *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(TELEMETRY_CONTEXT), QV_TAG_TELEMETRY_CONTEXT));
    if (context == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate telemetry context.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->Namespace = nullptr;
    TelemetryNamespace *root = TelemetryNamespace::Allocate();
    if (root == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create telemetry namespace.");
        ExFreePoolWithTag(context, QV_TAG_TELEMETRY_CONTEXT);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UNICODE_STRING rootName = RTL_CONSTANT_STRING(u"QVT");
    NTSTATUS status = Telemetry::MakeTelemetryController(&rootName, &root->m_Root);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create root controller: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize telemetry namespace: %!STATUS!", status);
        root->Release();
        ExFreePoolWithTag(context, QV_TAG_TELEMETRY_CONTEXT);
        return status;
    }
    context->Namespace = root;
    {
        std::lock_guard<std::mutex> published(g_ContextLock);
        g_TelemetryContext.store(context, std::memory_order_release);
    }
    (void)InitializeSystemTelemetryControllers();
    return STATUS_SUCCESS;
}

void ShutdownTelemetry()
{
    std::lock_guard<std::mutex> guard(g_RootLock);
    TELEMETRY_CONTEXT *context = g_TelemetryContext.load(std::memory_order_acquire);
    if (context == nullptr) {
        return;
    }
    TelemetryNamespace *root = nullptr;
    {
        // From here on lookups find no telemetry, rather than a tree being
        // taken down; those under way keep it alive with their references.
        std::lock_guard<std::mutex> withdrawn(g_ContextLock);
        g_TelemetryContext.store(nullptr, std::memory_order_release);
        root = context->Namespace;
        context->Namespace = nullptr;
    }
    if (root != nullptr) {
        ShutdownSystemTelemetryControllers();
        root->Release();
    }
    ExFreePoolWithTag(context, QV_TAG_TELEMETRY_CONTEXT);
}

NTSTATUS GetTelemetryRootNamespace(TelemetryNamespace **root)
{
    std::lock_guard<std::mutex> guard(g_ContextLock);
    TELEMETRY_CONTEXT *context = g_TelemetryContext.load(std::memory_order_acquire);
    if (context == nullptr || context->Namespace == nullptr) {
        *root = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
    context->Namespace->AddRef();
    *root = context->Namespace;
    return STATUS_SUCCESS;
}

bool TelemetryEqualPaths(PCUNICODE_STRING a, PCUNICODE_STRING b)
{
    if (a->Length != b->Length) {
        return false;
    }
    for (USHORT i = 0; i < a->Length / sizeof(WCHAR); ++i) {
        if (FoldAscii(a->Buffer[i]) != FoldAscii(b->Buffer[i])) {
            return false;
        }
    }
    return true;
}

NTSTATUS FindTelemetryControllerByGeneration(ULONG generation, PCUNICODE_STRING path, TelemetryController **slot)
{
    TelemetryNamespace *root = nullptr;
    NTSTATUS status = GetTelemetryRootNamespace(&root);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve the root namespace: %!STATUS!", status);
        return status;
    }
    FIND_CONTEXT find{path, nullptr};
    status = root->EnumerateControllers(generation, FindCallback, &find);
    root->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enumerate controllers: %!STATUS!", status);
        if (find.Found != nullptr) {
            find.Found->Release();
        }
        return status;
    }
    if (find.Found == nullptr) {
        return STATUS_NOT_FOUND;
    }
    if (*slot != nullptr) {
        (*slot)->Release();
    }
    *slot = find.Found;
    return STATUS_SUCCESS;
}

NTSTATUS FindTelemetryController(PCUNICODE_STRING path, TelemetryController **slot)
{
    return FindTelemetryControllerByGeneration(TELEMETRY_SYSTEM_GENERATION, path, slot);
}

NTSTATUS GetEventBusTelemetryGeneration(IObject *eventBus, ULONG *generation)
{
    if (eventBus == nullptr) {
        return STATUS_INVALID_PARAMETER_1;
    }
    void *view = nullptr;
    NTSTATUS status = eventBus->QueryInterface(IID_IEventBusTelemetry, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        if (NT_SUCCESS(status)) {
            status = STATUS_NOINTERFACE;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get IEventBusTelemetry interface: %!STATUS!", status);
        return status;
    }
    auto *telemetry = static_cast<IEventBusTelemetry *>(view);
    *generation = telemetry->GetTelemetryGeneration();
    telemetry->Release();
    return STATUS_SUCCESS;
}

NTSTATUS FindEventBusTelemetryController(IObject *eventBus, PCUNICODE_STRING path, TelemetryController **slot)
{
    ULONG generation = 0;
    NTSTATUS status = GetEventBusTelemetryGeneration(eventBus, &generation);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find the generation of the event bus: %!STATUS!", status);
        return status;
    }
    return FindTelemetryControllerByGeneration(generation, path, slot);
}

NTSTATUS EnumerateEventBusControllers(IObject *eventBus, TelemetryControllerCallback callback, void *context)
{
    TelemetryNamespace *root = nullptr;
    NTSTATUS status = GetTelemetryRootNamespace(&root);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG generation = 0;
    status = GetEventBusTelemetryGeneration(eventBus, &generation);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find EventBus generation: %!STATUS!", status);
        root->Release();
        return status;
    }
    status = root->EnumerateControllers(generation, callback, context);
    root->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enumerate controllers: %!STATUS!", status);
    }
    return status;
}

NTSTATUS FindCounterArrayByName(PCUNICODE_STRING controllerPath, PCUNICODE_STRING arrayName,
                                ITelemetryCounterArray **slot)
{
    TelemetryController *controller = nullptr;
    NTSTATUS status = FindTelemetryController(controllerPath, &controller);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find a controller: %!STATUS!", status);
        return status;
    }
    CounterArrayList list;
    status = EnumerateCounterArrays(controller, &list);
    controller->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enumerate counters: %!STATUS!", status);
        return status;
    }
    ITelemetryCounterArray *array = nullptr;
    while (list.Next(&array)) {
        if (TelemetryEqualPaths(ReferencedUnicodeString::GetString(array->GetName()), arrayName)) {
            if (*slot != nullptr) {
                (*slot)->Release();
            }
            *slot = array;
            return STATUS_SUCCESS;
        }
    }
    if (array != nullptr) {
        array->Release();
    }
    return STATUS_NOT_FOUND;
}

ITelemetryServices *GetTelemetryServices() { return &g_Services; }
