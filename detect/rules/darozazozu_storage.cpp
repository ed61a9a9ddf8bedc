// The composition storage: the object, its nodes' life, insert, delete and
// compose under the storage lock. The trie is in darozazozu_trie.h, keys in
// darozazozu_storage_keys.cpp, retries and deferred work in
// darozazozu_storage_work.cpp, the sweep and lookups in
// darozazozu_storage_sweep.cpp.

#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_storage.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "core/component_manager.h"
#include "core/tag_collection.h"
#include "core/work_queue_components.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/tables/checksums.h"

#include "detect/rules/darozazozu_storage_internal.h"
#include "detect/rules/darozazozu_trie.h"

namespace {

// References that drop once the storage lock is released, so that the lock
// is not held over counters other threads share; a full list releases at
// once.
class LaterReleases {
public:
    LaterReleases() = default;
    LaterReleases(const LaterReleases &) = delete;
    LaterReleases &operator=(const LaterReleases &) = delete;
    ~LaterReleases()
    {
        for (size_t i = 0; i < m_Count; ++i) {
            m_Items[i]->Release();
        }
    }
    void Add(IContextCollection *collection)
    {
        if (collection == nullptr) {
            return;
        }
        if (m_Count == kSize) {
            collection->Release();
            return;
        }
        m_Items[m_Count++] = collection;
    }
    void AddAll(std::vector<DzCompositionData> *entries)
    {
        for (const DzCompositionData &d : *entries) {
            Add(d.m_Collection);
        }
        entries->clear();
    }

private:
    static constexpr size_t kSize = 16;
    IContextCollection *m_Items[kSize];
    size_t m_Count = 0;
};

} // namespace

// ---- The storage object ------------------------------------------------------------------------

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
void DarozazozuStorage::Node::CheckLayout()
{
    static_assert(offsetof(Node, m_Children) + offsetof(DzChildTable<Node>, m_Mask) < 64 &&
                  offsetof(Node, m_Children) + offsetof(DzChildTable<Node>, m_Count) == 64);
    static_assert(sizeof(Node) == 128);
}
#pragma GCC diagnostic pop

DarozazozuStorage::FreeStripe &DarozazozuStorage::ThreadStripe()
{
    static std::atomic<ULONG> next{0};
    static thread_local ULONG index = ~0u;
    if (index == ~0u) {
        index = next.fetch_add(1, std::memory_order_relaxed) % kFreeStripes;
    }
    return m_Stripes[index];
}

DarozazozuStorage::Node *DarozazozuStorage::NewNode()
{
    FreeStripe &stripe = ThreadStripe();
    if (stripe.m_Count != 0) {
        return stripe.m_Nodes[--stripe.m_Count];
    }
    if (!m_FreeNodes.empty()) {
        Node *node = m_FreeNodes.back();
        m_FreeNodes.pop_back();
        return node;
    }
    return new (std::nothrow) Node();
}

DarozazozuStorage::DarozazozuStorage()
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    static_assert(offsetof(DarozazozuStorage, m_Lock) % 64 == 56 && sizeof(RwLock) == 72,
                  "the lock's word and owner record share a line");
#pragma GCC diagnostic pop
    Node::CheckLayout();
}

NTSTATUS DarozazozuStorage::Create(DarozazozuStorage **storage)
{
    void *block =
        QvAllocatePoolWithTagAligned(1, sizeof(DarozazozuStorage), QV_TAG_DZ_STORAGE, alignof(DarozazozuStorage));
    if (block == nullptr) {
        *storage = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Darozazozu storage allocation failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *storage = new (block) DarozazozuStorage();
    return STATUS_SUCCESS;
}

void DarozazozuStorage::AddRef() { m_RefCount.fetch_add(1, std::memory_order_relaxed); }

void DarozazozuStorage::Release()
{
    if (m_RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        this->~DarozazozuStorage();
        ExFreePoolWithTag(this, QV_TAG_DZ_STORAGE);
    }
}

DarozazozuStorage::~DarozazozuStorage()
{
    if (m_CleanupHandle != nullptr) {
        if (m_CleanupThread != nullptr) {
            // Cancels and waits for a sweep that runs now.
            m_CleanupThread->DeleteWorkItem(m_CleanupHandle);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Should never get here, m_CleanupHandle can't exist without m_CleanupThread");
        }
        m_CleanupHandle = nullptr;
    }
    DrainDeferredWork();
    if (m_QueueObject != nullptr) {
        m_QueueObject->Release();
    }
    m_CleanupThread = nullptr;
    ClearRetries();
    delete m_Retries;
    m_Retries = nullptr;
    if (m_Root != nullptr) {
        DestroyNode(m_Root);
        m_Root = nullptr;
    }
    delete m_Leaves;
    m_Leaves = nullptr;
    for (Node *node : m_FreeNodes) {
        delete node;
    }
    m_FreeNodes.clear();
    for (FreeStripe &stripe : m_Stripes) {
        while (stripe.m_Count != 0) {
            delete stripe.m_Nodes[--stripe.m_Count];
        }
    }
    m_EnabledLock.Destroy();
    m_WorkLock.Destroy();
    m_Lock.Destroy();
}

NTSTATUS DarozazozuStorage::Initialize(ComponentContext *context, ULONG64 limit, ULONG periodMs,
                                       DzTimeSource timeSource, void *timeSourceContext)
{
    IWorkQueue *queue = nullptr;
    if (periodMs != 0) {
        IWorkQueueObject *object = nullptr;
        const NTSTATUS status = ComponentContextOps.CreateInstance(context, CLID_WorkQueuePassive, IID_IWorkQueue,
                                                                   reinterpret_cast<void **>(&object));
        if (!NT_SUCCESS(status) || object == nullptr) {
            const NTSTATUS failure = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
            LogStatus("Failed to create m_CleanupThread Instance: %!STATUS!", failure);
            return failure;
        }
        m_QueueObject = object;
        queue = object;
    }
    return InitializeOnQueue(queue, limit, periodMs, timeSource, timeSourceContext);
}

NTSTATUS DarozazozuStorage::InitializeOnQueue(IWorkQueue *queue, ULONG64 limit, ULONG periodMs, DzTimeSource timeSource,
                                              void *timeSourceContext)
{
    NTSTATUS status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to initialize Darozazozu Storage lock: %!STATUS!", status);
        return status;
    }
    status = m_WorkLock.Initialize();
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to initialize deferred-work lock: %!STATUS!", status);
        return status;
    }
    status = m_EnabledLock.Initialize();
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to initialize composition enabled lock: %!STATUS!", status);
        return status;
    }
    status = InitializeStorage();
    if (!NT_SUCCESS(status)) {
        LogStatus("Could not initialize composition storage: %!STATUS!", status);
        return status;
    }
    m_Limit = limit;
    SetStoredCount(m_StoredCount.load());
    m_PeriodMs = periodMs;
    m_TimeSource = timeSource;
    m_TimeSourceContext = timeSourceContext;
    if (periodMs != 0) {
        if (queue == nullptr) {
            LogStatus("Failed to create m_CleanupThread Instance: %!STATUS!", STATUS_INVALID_PARAMETER);
            return STATUS_INVALID_PARAMETER;
        }
        m_CleanupThread = queue;
        status = queue->CreateWorkItem(CleanupLoopCallback, nullptr, this, &m_CleanupHandle);
        if (!NT_SUCCESS(status)) {
            m_CleanupHandle = nullptr;
            LogStatus("Failed to create WorkQueue item CleanupLoopCallback: %!STATUS!", status);
            return status;
        }
        status = queue->ActivateWorkItem(m_CleanupHandle, 0);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to activate WorkQueue item: %!STATUS!", status);
            return status;
        }
    }
    return IsCompositionEnabled() ? status : Disabled();
}

NTSTATUS DarozazozuStorage::InitializeStorage()
{
    m_Lock.AcquireExclusive();
    if (m_Root != nullptr) {
        DestroyNode(m_Root);
    }
    m_Root = new (std::nothrow) Node();
    if (m_Root == nullptr) {
        m_Lock.ReleaseExclusive();
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate m_CompositionMap");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Many first columns differ, and the root's slots are written by
    // every thread: a roomy table puts fewer of them on one line.
    (void)m_Root->m_Children.Reserve(kRootSlots);
    SetStoredCount(0);
    if (m_Leaves != nullptr) {
        m_Leaves->clear(); // kept nodes may still be linked
    }
    delete m_Leaves;
    m_Leaves = new (std::nothrow) LeafList();
    ClearRetries();
    delete m_Retries;
    m_Retries = new (std::nothrow) RetryMap(32);
    m_Lock.ReleaseExclusive();
    if (m_Leaves == nullptr || m_Retries == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, m_Leaves == nullptr ? "Failed to allocate m_CompositionMapLeaves"
                                                        : "Failed to allocate m_ComposeRetries");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    DrainDeferredWork();
    return STATUS_SUCCESS;
}

bool DarozazozuStorage::IsCompositionEnabled()
{
    // Set at construction and never cleared: an atomic read is enough on
    // the hot path; the lock only orders the (absent) writers.
    return m_Enabled.load(std::memory_order_acquire);
}

ULONG64 DarozazozuStorage::Now()
{
    ULONG64 now = 0;
    if (m_TimeSource != nullptr) {
        m_TimeSource(m_TimeSourceContext, &now);
    }
    return now;
}

NTSTATUS DarozazozuStorage::CheckKey(const DzRallyKey *key, ULONG64 wildcards)
{
    if (key == nullptr || key->m_Count == 0) {
        LogStatus("No key specified: %!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    if (key->m_Count + wildcards > DZ_RALLY_KEY_MAX_COLUMNS) {
        LogStatus("Too many keys specified: %!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

void DarozazozuStorage::DestroyNode(Node *node)
{
    node->m_Children.ForEach([this](auto &slot) {
        DestroyNode(slot.Node);
        CC_ELEMENT column = slot.Element;
        ReleaseColumn(&column);
    });
    node->m_Children.Clear();
    for (auto &[id, entries] : node->m_Data) {
        const ULONG64 lost = entries.size();
        ReleaseData(&entries);
        AdjustStoredCount(-static_cast<LONG64>(lost));
        ReferencedSizedBuffer::Release(id);
    }
    node->m_Data.clear();
    DzRallyKey::Release(node->m_Key);
    node->m_Key = nullptr;
    if (m_Leaves != nullptr) {
        m_Leaves->erase(node);
    }
    if (node != m_Root && m_FreeNodes.size() < 256) {
        m_FreeNodes.push_back(node); // the maps keep their buckets
        return;
    }
    delete node;
}

void DarozazozuStorage::FreeNode(Node *node)
{
    if (m_Leaves != nullptr) {
        m_Leaves->erase(node);
    }
    delete node;
}

[[gnu::always_inline]] inline void DarozazozuStorage::RecycleEmptyNode(Node *node)
{
    // Without children or ids only the remembered key is left; the rest of
    // DestroyNode would find nothing to do. The node stays on the leaves
    // list, as its neighbours' links were last written by other threads.
    if (node->m_Key != nullptr) {
        DzRallyKey::Release(node->m_Key);
        node->m_Key = nullptr;
    }
    FreeStripe &stripe = ThreadStripe();
    if (stripe.m_Count < std::size(stripe.m_Nodes)) {
        stripe.m_Nodes[stripe.m_Count++] = node;
        return;
    }
    // The sweep frees nothing while it walks its emptied leaves: a leaf it
    // has yet to reach may be the node recycled here. It trims the list
    // when done.
    if (m_Sweeping || m_FreeNodes.size() < 256) {
        m_FreeNodes.push_back(node);
        return;
    }
    FreeNode(node);
}

NTSTATUS DarozazozuStorage::Prune(DzRallyKey *key)
{
    NTSTATUS status = CheckKey(key, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    TriePath path;
    path.m_Nodes[0] = m_Root;
    for (ULONG i = 0; i < key->m_Count; ++i) {
        auto *slot = path.m_Nodes[i]->m_Children.Find(key->m_Columns[i], key->m_Hashes[i]);
        if (slot == nullptr) {
            LogStatus("Key column not in trie, cant remove if not there: %!STATUS!", STATUS_NOT_FOUND);
            return STATUS_NOT_FOUND;
        }
        path.m_Nodes[i + 1] = slot->Node;
        path.m_DeepestSlot = slot;
    }
    path.m_Depth = key->m_Count;
    DzRallyKey::Release(PrunePath(&path, key));
    return STATUS_SUCCESS;
}

[[gnu::always_inline]] inline DzRallyKey *DarozazozuStorage::PrunePath(TriePath *path, const DzRallyKey *key)
{
    Node *deepest = path->m_Nodes[path->m_Depth];
    // The key may be the deepest node's own: keep it alive for the walk up.
    DzRallyKey *remembered = deepest->m_Key;
    deepest->m_Key = nullptr;
    for (size_t depth = path->m_Depth; depth >= 1; --depth) {
        Node *node = path->m_Nodes[depth];
        if (!node->m_Data.empty() || !node->m_Children.empty()) {
            break;
        }
        // Above the deepest node found again rather than remembered: a
        // removal below may have moved slots of this table.
        Node *parent = path->m_Nodes[depth - 1];
        auto *slot = depth == path->m_Depth && path->m_DeepestSlot != nullptr
                         ? static_cast<DzChildTable<Node>::Slot *>(path->m_DeepestSlot)
                         : parent->m_Children.Find(key->m_Columns[depth - 1], key->m_Hashes[depth - 1]);
        CC_ELEMENT column = slot->Element;
        parent->m_Children.Remove(slot);
        ReleaseColumn(&column);
        RecycleEmptyNode(node);
    }
    return remembered;
}

void DarozazozuStorage::PrefetchHoldLines()
{
    // Lines the last holder most likely wrote and this one writes too: asked
    // for at once, so that their misses overlap the walk's instead of
    // following it.
    __builtin_prefetch(&m_StoredCount, 1);
    __builtin_prefetch(m_Root->m_Children.CountLine(), 1);
}

// ---- Insert and delete -----------------------------------------------------------------------------

NTSTATUS DarozazozuStorage::Insert(DzRallyKey *key, ReferencedSizedBuffer *compId, ULONG64 expiry,
                                   USHORT expiryBehavior, IContextCollection *collection, ULONG composeCount,
                                   USHORT mode, ULONG64 owner)
{
    if (!IsCompositionEnabled()) {
        return Disabled();
    }
    NTSTATUS status = CheckKey(key, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Columns without equality could never be found again: refused before
    // any node is made for them.
    for (ULONG i = 0; i < key->m_Count; ++i) {
        const UCHAR kind = key->m_Columns[i].Kind;
        if (kind == CcElementCollection || kind == CcElementInterface || kind == CcElementEmpty ||
            kind >= CcElementKindCount) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Rally key column %u of kind %u cannot be compared: %!STATUS!", i,
                     unsigned{kind}, STATUS_INVALID_PARAMETER);
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (mode > DzComposeDropAboveMaximum) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid storage mode %d: %!STATUS!", int{mode}, STATUS_BAD_CONFIGURATION);
        return STATUS_BAD_CONFIGURATION;
    }
    // The flag spares a full storage the lock; the count is checked
    // exactly under it.
    if (m_Full.load(std::memory_order_relaxed)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Darozazozu storage has reached entry limit: %llu", static_cast<ULL>(m_Limit));
        return STATUS_SUCCESS;
    }
    // The references a new entry takes are taken before the lock; those
    // left unused drop after it, with what the insert replaced.
    if (collection != nullptr) {
        collection->AddRef();
    }
    if (compId != nullptr) {
        ReferencedSizedBuffer::AddRef(compId);
    }
    DzRallyKey::AddRef(key);
    IContextCollection *unusedCollection = collection;
    ReferencedSizedBuffer *unusedId = compId;
    DzRallyKey *unusedKey = key;
    LaterReleases later;
    auto releaseUnused = [&] {
        if (unusedCollection != nullptr) {
            unusedCollection->Release();
        }
        if (unusedId != nullptr) {
            ReferencedSizedBuffer::Release(unusedId);
        }
        if (unusedKey != nullptr) {
            DzRallyKey::Release(unusedKey);
        }
    };
    m_Lock.AcquireExclusive();
    PrefetchHoldLines();
    if (m_StoredCount.load(std::memory_order_relaxed) >= m_Limit) {
        m_Lock.ReleaseExclusive();
        releaseUnused();
        QV_TRACE(TRACE_LEVEL_WARNING, "Darozazozu storage has reached entry limit: %llu", static_cast<ULL>(m_Limit));
        return STATUS_SUCCESS;
    }
    Node *node = m_Root;
    for (ULONG i = 0; i < key->m_Count; ++i) {
        const CC_ELEMENT &column = key->m_Columns[i];
        auto *slot = node->m_Children.Find(column, key->m_Hashes[i]);
        if (slot == nullptr) {
            Node *child = NewNode();
            slot = child != nullptr ? node->m_Children.Add(column, key->m_Hashes[i], child) : nullptr;
            if (slot == nullptr) {
                if (child != nullptr) {
                    DestroyNode(child);
                }
                m_Lock.ReleaseExclusive();
                releaseUnused();
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate RallyKeyColumnMap");
                LogStatus("Could not add rallyKeyColumn to m_CompositionMap: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            AddRefColumn(&slot->Element);
        }
        node = slot->Node;
    }
    auto data = node->m_Data.find(compId);
    if (data == node->m_Data.end()) {
        data = node->m_Data.emplace(compId);
        unusedId = nullptr;
    }
    if (node->m_Key != key) {
        unusedKey = node->m_Key;
        node->m_Key = key;
    }
    m_Leaves->insert(node);
    std::vector<DzCompositionData> &entries = data->second;
    const DzCompositionData entry{collection, expiry, expiryBehavior, composeCount};
    LONG64 delta = 0;
    if (mode == 0) {
        delta = 1 - static_cast<LONG64>(entries.size());
        later.AddAll(&entries);
        entries.insert(entries.begin(), entry);
        unusedCollection = nullptr;
    } else if (mode == 1) {
        if (entries.empty()) {
            entries.insert(entries.begin(), entry);
            delta = 1;
            unusedCollection = nullptr;
        }
    } else {
        entries.push_back(entry);
        delta = 1;
        unusedCollection = nullptr;
    }
    AdjustStoredCount(delta);
    // Retries are rare: their map is looked at only when it holds some.
    status = m_Retries->empty() ? STATUS_SUCCESS : TriggerRetries(compId, owner);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failure checking composition retry map: %!STATUS!", status);
    }
    m_Lock.ReleaseExclusive();
    releaseUnused();
    return status == STATUS_QUOTA_EXCEEDED ? STATUS_SUCCESS : status;
}

NTSTATUS DarozazozuStorage::Delete(DzRallyKey *key, USHORT wildcardColumns, ReferencedSizedBuffer *const *compIds,
                                   ULONG count)
{
    if (!IsCompositionEnabled()) {
        return Disabled();
    }
    NTSTATUS status = CheckKey(key, wildcardColumns);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (count > DZ_MAX_DELETE_COMPIDS) {
        LogStatus("Too many CompIds specified: %!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    m_Lock.AcquireExclusive();
    Node *node = Walk(key, &status);
    if (node == nullptr) {
        m_Lock.ReleaseExclusive();
        return status;
    }
    if (node->m_Data.empty()) {
        m_Lock.ReleaseExclusive();
        return STATUS_NOT_FOUND;
    }
    NTSTATUS last = STATUS_SUCCESS;
    for (ULONG i = 0; i < count; ++i) {
        const auto found = node->m_Data.find(compIds[i]);
        if (found == node->m_Data.end()) {
            last = STATUS_NOT_FOUND;
            continue;
        }
        last = STATUS_SUCCESS;
        ReferencedSizedBuffer *id = found->first;
        const ULONG64 lost = found->second.size();
        ReleaseData(&found->second);
        node->m_Data.erase(found);
        ReferencedSizedBuffer::Release(id);
        AdjustStoredCount(-static_cast<LONG64>(lost));
    }
    if (node->m_Data.empty()) {
        m_Leaves->erase(node);
        DzRallyKey *remembered = node->m_Key;
        DzRallyKey::AddRef(remembered);
        last = Prune(remembered != nullptr ? remembered : key);
        DzRallyKey::Release(remembered);
        if (!NT_SUCCESS(last)) {
            LogStatus("Could not remove from top-level map: %!STATUS!", last);
        }
    }
    m_Lock.ReleaseExclusive();
    return last;
}

// ---- Compose ---------------------------------------------------------------------------------

namespace {

// The steps of a compose, inlined into it: it runs under the storage lock.

[[gnu::always_inline]] inline bool Expired(const DzComposeRequest *request, const DzCompositionData &e)
{
    return static_cast<LONG64>(request->m_Now) > static_cast<LONG64>(e.m_Expiry);
}

// Whether an entry composed `count` times leaves the storage under the
// request's compose mode.
[[gnu::always_inline]] inline bool DropsComposed(const DzComposeRequest *request, ULONG count)
{
    const USHORT mode = request->m_ComposeMode;
    if (mode > DzComposeDropAboveMaximum) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid compose mode %d: %!STATUS!", int{mode}, STATUS_BAD_CONFIGURATION);
    }
    return (mode == DzComposeDropComposed && count != 0) ||
           (mode == DzComposeDropAboveMaximum && count > request->m_MaximumComposeCount);
}

// A live entry through a fixed composer: the stored or the incoming
// collection queued, the entry kept (its reference counted one up) unless
// the compose mode drops it.
[[gnu::always_inline]] inline NTSTATUS ComposeFixed(const DzComposeRequest *request, const DzCompositionData &entry,
                                                    bool fromIncoming, std::vector<IContextCollection *> *composed,
                                                    std::vector<DzCompositionData> *remaining)
{
    IContextCollection *queued = fromIncoming ? request->m_Incoming : entry.m_Collection;
    if (queued == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Result CC was not set");
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG count = entry.m_ComposeCount + 1;
    const bool dropped = DropsComposed(request, count);
    if (!dropped && entry.m_Collection == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Lhs CC was not set");
        return STATUS_BAD_CONFIGURATION;
    }
    if (queued != entry.m_Collection) {
        queued->AddRef();
    }
    composed->push_back(queued);
    if (!dropped) {
        entry.m_Collection->AddRef();
        remaining->push_back(DzCompositionData{entry.m_Collection, entry.m_Expiry, entry.m_ExpiryBehavior, count});
    }
    return STATUS_SUCCESS;
}

// An entry through the request's composer, which decides whether it is
// kept, dropped, updated or queued (and updated).
[[gnu::always_inline]] inline NTSTATUS ComposeThrough(const DzComposeRequest *request, const DzCompositionData &entry,
                                                      LaterReleases *later, std::vector<IContextCollection *> *composed,
                                                      std::vector<DzCompositionData> *remaining, bool *changed)
{
    const DzComposerInput input{request->m_ComposerContext,  request->m_Now,     entry.m_Expiry,
                                entry.m_ExpiryBehavior,      entry.m_Collection, request->m_Incoming,
                                request->m_IncomingInterface};
    ULONG64 expiry = entry.m_Expiry;
    USHORT behavior = entry.m_ExpiryBehavior;
    IContextCollection *stored = nullptr;
    IContextCollection *queued = nullptr;
    USHORT action = 0;
    const NTSTATUS status = request->m_Composer(&input, &expiry, &behavior, &stored, &queued, &action);
    if (!NT_SUCCESS(status)) {
        LogStatus("Could not set Composer values: %!STATUS!", status);
        later->Add(stored);
        later->Add(queued);
        return status;
    }
    ULONG count = entry.m_ComposeCount;
    if (action == DzActionQueue || action == DzActionQueueToo) {
        if (queued == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Result CC was not set");
            later->Add(stored);
            return STATUS_BAD_CONFIGURATION;
        }
        composed->push_back(queued);
        queued = nullptr;
        ++count;
    }
    switch (action) {
    case DzActionKeep:
        if (entry.m_Collection != nullptr) {
            entry.m_Collection->AddRef();
        }
        remaining->push_back(entry);
        break;
    case DzActionDrop:
        *changed = true;
        break;
    case DzActionUpdate:
    case DzActionQueue:
    case DzActionQueueToo: {
        *changed = true;
        if (DropsComposed(request, count)) {
            break;
        }
        if (stored == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Lhs CC was not set");
            later->Add(queued);
            return STATUS_BAD_CONFIGURATION;
        }
        remaining->push_back(DzCompositionData{stored, expiry, behavior, count});
        stored = nullptr;
        break;
    }
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid storage action %d: %!STATUS!", int{action}, STATUS_BAD_CONFIGURATION);
        break;
    }
    later->Add(stored);
    later->Add(queued);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS DarozazozuStorage::Compose(const DzComposeRequest *request, bool *didCompose,
                                    std::vector<IContextCollection *> *results)
{
    *didCompose = false;
    if (!IsCompositionEnabled()) {
        return Disabled();
    }
    NTSTATUS status = CheckKey(request->m_Key, request->m_WildcardColumns);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Allocated before the lock is taken; a compose yields few results.
    std::vector<IContextCollection *> composed;
    composed.reserve(4);
    LaterReleases later; // after the lock, so declared before it is taken
    ReferencedSizedBuffer *removedId = nullptr;
    DzRallyKey *removedKey = nullptr;
    TriePath path;
    m_Lock.AcquireExclusive();
    PrefetchHoldLines();
    const bool timed = m_TimeCompose.load(std::memory_order_relaxed);
    const auto held = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    auto unlock = [&] {
        if (timed) {
            m_LastComposeHoldNs.store(static_cast<ULONG64>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - held).count()));
        }
        m_Lock.ReleaseExclusive();
    };
    Node *node = Walk(request->m_Key, &status, &path);
    auto data = node != nullptr ? node->m_Data.find(request->m_CompId) : decltype(node->m_Data.end()){};
    if (node == nullptr || data == node->m_Data.end()) {
        status = StoreRetry(request);
        unlock();
        return NT_SUCCESS(status) ? STATUS_NOT_FOUND : status;
    }
    std::vector<DzCompositionData> &remaining = m_Remaining;
    remaining.clear();
    // The fixed composers are followed inline, without their reference
    // hand-offs: a result that is the entry's own collection takes over the
    // entry's reference (borrowed until the compose succeeds), so only an
    // entry that stays counts one up. Which results borrowed follows from
    // the entries, so nothing is recorded on the way.
    const bool fixed = request->m_Composer == ComposeStoredCollection ||
                       request->m_Composer == ComposeIncomingCollection;
    const bool fromIncoming = request->m_Composer == ComposeIncomingCollection;
    auto takesEntryReference = [&](const DzCompositionData &e) {
        return fixed && !Expired(request, e) && e.m_Collection != nullptr &&
               (!fromIncoming || request->m_Incoming == e.m_Collection);
    };
    // Every failure after the walk leaves through "failed" below (a
    // closure here cost its captures' stores on every compose).
    NTSTATUS failure = STATUS_SUCCESS;
    bool changed = false;
    for (size_t index = 0; index < data->second.size(); ++index) {
        const DzCompositionData &entry = data->second[index];
        *didCompose = true;
        if (fixed) {
            changed = true;
            if (Expired(request, entry)) {
                continue; // dropped
            }
            failure = ComposeFixed(request, entry, fromIncoming, &composed, &remaining);
        } else {
            failure = ComposeThrough(request, entry, &later, &composed, &remaining, &changed);
        }
        if (!NT_SUCCESS(failure)) {
            goto failed;
        }
    }
    if (composed.size() > request->m_ResultCapacity) {
        LogStatus("Too many composed values for result capacity: %!STATUS!", STATUS_NO_MEMORY);
        failure = STATUS_NO_MEMORY;
        goto failed;
    }
    if (changed) {
        const ULONG64 before = data->second.size();
        for (const DzCompositionData &e : data->second) {
            if (!takesEntryReference(e)) {
                later.Add(e.m_Collection);
            }
        }
        data->second.clear();
        AdjustStoredCount(static_cast<LONG64>(remaining.size()) - static_cast<LONG64>(before));
        if (!remaining.empty()) {
            data->second.swap(remaining); // the emptied vector becomes the scratch
        } else {
            removedId = data->first;
            node->m_Data.erase(data);
            if (node->m_Data.empty()) {
                // A node that goes stays on the leaves list (RecycleEmptyNode).
                if (!node->m_Children.empty()) {
                    m_Leaves->erase(node);
                }
                removedKey = PrunePath(&path, request->m_Key);
            }
        }
    } else {
        later.AddAll(&remaining);
    }
    unlock();
    for (IContextCollection *c : *results) {
        c->Release();
    }
    *results = std::move(composed);
    if (removedId != nullptr) {
        ReferencedSizedBuffer::Release(removedId);
    }
    DzRallyKey::Release(removedKey);
    return STATUS_SUCCESS;

failed:
    later.AddAll(&remaining);
    // A fixed composer queued one result for each live entry, in order.
    size_t result = 0;
    for (size_t i = 0; fixed && i < data->second.size() && result < composed.size(); ++i) {
        const DzCompositionData &e = data->second[i];
        if (Expired(request, e)) {
            continue;
        }
        if (!takesEntryReference(e)) {
            later.Add(composed[result]);
        }
        ++result;
    }
    for (; result < composed.size(); ++result) {
        later.Add(composed[result]);
    }
    composed.clear();
    *didCompose = false;
    unlock();
    return failure;
}
