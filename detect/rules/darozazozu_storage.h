#pragma once
// The composition storage: rally points filed in a trie of rally-key
// columns, each leaf mapping composition ids to vectors of stored entries;
// compose retries by composition id; the LIFO deferred-work queue; and the
// periodic expiry sweep on the passive work queue. Every structural change
// happens under the storage lock held exclusively; the queue has a lock of
// its own, taken after the storage lock, never before it.

#include <atomic>
#include <unordered_map>
#include <vector>

#include "detect/rules/darozazozu_context.h"
#include "runtime/sync/locks.h"
#include "runtime/work/work_queue.h"

class IWorkQueueObject;

inline constexpr ULONG QV_TAG_DZ_STORAGE = 317;       // "BR3A"
inline constexpr ULONG QV_TAG_DZ_RALLY_KEY = 289;     // "BR1E"
inline constexpr ULONG QV_TAG_DZ_WORK_RESULT = 304;   // composer results
inline constexpr ULONG QV_TAG_DZ_WORK_EXPIRY = 302;   // expired entries
inline constexpr ULONG QV_TAG_DZ_WORK_RETRY = 301;    // triggered retries
inline constexpr ULONG QV_TAG_DZ_WORK_BEHAVIOR = 303; // RunBehavior

inline constexpr ULONG DZ_RALLY_KEY_MAX_COLUMNS = 50;
inline constexpr ULONG DZ_MAX_DELETE_COMPIDS = 50;
inline constexpr ULONG64 DZ_DEFERRED_WORK_PAGE = 56;

// Compose actions and modes.
enum : USHORT {
    DzActionKeep = 0,
    DzActionDrop = 1,
    DzActionUpdate = 2,
    DzActionQueue = 3,
    DzActionQueueToo = 4,
};
enum : USHORT {
    DzComposeDropComposed = 0,
    DzComposeKeep = 1,
    DzComposeDropAboveMaximum = 2,
};

// Element order of rally-key columns: 0 less, 1 greater, 2 equal. Kinds 12
// and 13 have no equality and compare less.
ULONG CompareCcElementValues(const CC_ELEMENT *left, const CC_ELEMENT *right);
ULONG64 HashCcElementValue(const CC_ELEMENT *element);
ULONG CompareCompIds(const ReferencedSizedBuffer *left, const ReferencedSizedBuffer *right);
ULONG64 HashCompId(const ReferencedSizedBuffer *id);

// The two fixed composers: the stored collection queued (0) or the
// request's incoming one (1); expired entries are dropped.
NTSTATUS ComposeStoredCollection(const DzComposerInput *input, ULONG64 *expiry, USHORT *expiryBehavior,
                                 IContextCollection **stored, IContextCollection **queued, USHORT *action);
NTSTATUS ComposeIncomingCollection(const DzComposerInput *input, ULONG64 *expiry, USHORT *expiryBehavior,
                                   IContextCollection **stored, IContextCollection **queued, USHORT *action);

class DarozazozuStorage final : public IDzCompositionStorage {
public:
    // Reference count 1.
    static NTSTATUS Create(DarozazozuStorage **storage);

    void AddRef() override;
    void Release() override;
    LONG GetRefCount() const { return m_RefCount.load(); }

    // With a period the sweep runs at once and then every period on the
    // passive work queue of the component context.
    NTSTATUS Initialize(ComponentContext *context, ULONG64 limit, ULONG periodMs, DzTimeSource timeSource,
                        void *timeSourceContext);
    // The same on a queue the caller gives (and keeps alive longer).
    NTSTATUS InitializeOnQueue(IWorkQueue *queue, ULONG64 limit, ULONG periodMs, DzTimeSource timeSource,
                               void *timeSourceContext);
    NTSTATUS InitializeStorage();
    NTSTATUS Clean();
    // One sweep on demand; refused when the storage sweeps by itself.
    NTSTATUS Cleanup();

    bool IsCompositionEnabled() override;
    NTSTATUS PushDeferredWork(DzWorkItem *item) override;
    NTSTATUS PopDeferredWork(ULONG64 owner, DzWorkItem *item) override;
    void DiscardDeferredWork(ULONG64 owner) override;
    ULONG64 GetDeferredWorkCapacity() override;
    NTSTATUS Insert(DzRallyKey *key, ReferencedSizedBuffer *compId, ULONG64 expiry, USHORT expiryBehavior,
                    IContextCollection *collection, ULONG composeCount, USHORT mode, ULONG64 owner) override;
    NTSTATUS Delete(DzRallyKey *key, USHORT wildcardColumns, ReferencedSizedBuffer *const *compIds,
                    ULONG count) override;
    NTSTATUS Compose(const DzComposeRequest *request, bool *didCompose,
                     std::vector<IContextCollection *> *results) override;

    // Lookups that create nothing.
    bool Contains(DzRallyKey *key, ReferencedSizedBuffer *compId);
    // A copy of the id's entries, each collection with a reference of its
    // own (ReleaseEntries); STATUS_NOT_FOUND when the key or id is absent.
    NTSTATUS GetData(DzRallyKey *key, ReferencedSizedBuffer *compId, std::vector<DzCompositionData> *entries);
    static void ReleaseEntries(std::vector<DzCompositionData> *entries);
    ULONG64 StoredEntryCount() const { return m_StoredCount.load(); }
    ULONG64 DeferredWorkCount() const { return m_WorkCount.load(); }
    ULONG64 TrieNodeCount();
    ULONG64 LeafCount();
    ULONG64 RetryCount(ReferencedSizedBuffer *compId);
    // How long the last compose held the storage lock, in ns, once timing
    // is on (it costs two clock reads a compose).
    void TimeComposeLock(bool on) { m_TimeCompose = on; }
    ULONG64 LastComposeLockNanoseconds() const { return m_LastComposeHoldNs.load(); }

    struct Node;

private:
    DarozazozuStorage();
    ~DarozazozuStorage();
    friend struct StorageAccess;

    struct WorkNode {
        DzWorkItem m_Item;
        WorkNode *m_Next;
    };
    struct Retry {
        USHORT m_ComposerIndex;
        ULONG64 m_Expiry;
        IContextCollection *m_Collection;
        IContextInterface *m_Interface;
    };
    struct IdHash {
        size_t operator()(const ReferencedSizedBuffer *id) const { return HashCompId(id); }
    };
    struct IdEqual {
        bool operator()(const ReferencedSizedBuffer *a, const ReferencedSizedBuffer *b) const
        {
            return CompareCompIds(a, b) == 2;
        }
    };
    using RetryMap = std::unordered_map<ReferencedSizedBuffer *, std::vector<Retry>, IdHash, IdEqual>;

    static NTSTATUS CheckKey(const DzRallyKey *key, ULONG64 wildcards);
    static void CleanupLoopCallback(WORK_ITEM_HANDLE handle, void *context);
    NTSTATUS Sweep();
    // The nodes of a walked key, the root first.
    struct TriePath {
        Node *m_Nodes[DZ_RALLY_KEY_MAX_COLUMNS + 1];
        size_t m_Depth = 0;
        void *m_DeepestSlot = nullptr; // the deepest node's slot in its parent's table
    };
    Node *Walk(const DzRallyKey *key, NTSTATUS *status, TriePath *path = nullptr);
    NTSTATUS Prune(DzRallyKey *key);
    // Removes the emptied nodes of a walked path from the deepest one up;
    // the key's columns find each node's slot in its parent. Returns the
    // deepest node's remembered key, for the caller to release.
    DzRallyKey *PrunePath(TriePath *path, const DzRallyKey *key);
    void DestroyNode(Node *node);
    // A node that holds neither children nor ids, never the root.
    void RecycleEmptyNode(Node *node);
    Node *NewNode();
    void ClearRetries();
    NTSTATUS StoreRetry(const DzComposeRequest *request);
    NTSTATUS TriggerRetries(ReferencedSizedBuffer *compId, ULONG64 owner);
    ULONG64 Now();
    // Every change of the stored entry count is made under the storage lock
    // held exclusively, so a plain atomic store suffices; the limit check
    // and the count's readers read it without the lock.
    void AdjustStoredCount(LONG64 delta)
    {
        SetStoredCount(m_StoredCount.load(std::memory_order_relaxed) + static_cast<ULONG64>(delta));
    }
    // Also keeps the full flag, which inserts read outside the lock from a
    // line no hold writes; it changes only when the count crosses the limit.
    void SetStoredCount(ULONG64 count)
    {
        m_StoredCount.store(count, std::memory_order_relaxed);
        const bool full = count >= m_Limit;
        if (m_Full.load(std::memory_order_relaxed) != full) {
            m_Full.store(full, std::memory_order_relaxed);
        }
    }
    void DrainDeferredWork();
    void PrefetchHoldLines();
    static void ReleaseItem(DzWorkItem *item);

    // Emptied nodes kept for the thread that emptied them, so that its next
    // insert reuses lines already in its cache; picked by a per-thread
    // index, touched only under the storage lock.
    struct alignas(64) FreeStripe {
        Node *m_Nodes[7];
        ULONG m_Count = 0;
    };
    static constexpr size_t kFreeStripes = 16;
    FreeStripe &ThreadStripe();
    // Frees a node that holds neither children nor ids.
    void FreeNode(Node *node);

    // The object is cache-line aligned and its fields are grouped by who
    // writes them, so that a thread reading one group does not miss on a
    // line another thread just wrote. First what every operation reads and
    // almost nothing writes; the storage lock follows at line offset 56, so
    // that its futex word and owner record share the next line.
    alignas(64) Node *m_Root = nullptr;
    struct LeafList;
    LeafList *m_Leaves = nullptr;
    RetryMap *m_Retries = nullptr;
    ULONG64 m_Limit = 0;
    DzTimeSource m_TimeSource = nullptr;
    void *m_TimeSourceContext = nullptr;
    std::atomic<bool> m_Enabled{true};
    std::atomic<bool> m_TimeCompose{false};
    std::atomic<bool> m_Full{true}; // the stored count has reached the limit
    bool m_Sweeping = false;        // under the lock: emptied nodes are kept, not freed
    RwLock m_Lock;
    // What a hold of the storage lock writes.
    alignas(64) std::atomic<ULONG64> m_StoredCount{0};
    std::vector<DzCompositionData> m_Remaining; // compose scratch, under the lock
    std::vector<Node *> m_FreeNodes;            // emptied nodes beyond the stripes
    std::atomic<ULONG64> m_LastComposeHoldNs{0};
    // The rest: the deferred-work queue, set-up and the object's count.
    alignas(64) std::atomic<LONG> m_RefCount{1};
    RwLock m_WorkLock;
    RwLock m_EnabledLock;
    WorkNode *m_DeferredWork = nullptr;
    std::atomic<ULONG64> m_WorkCount{0};
    IWorkQueue *m_CleanupThread = nullptr;
    IWorkQueueObject *m_QueueObject = nullptr; // the reference when the storage made the queue
    WORK_ITEM_HANDLE m_CleanupHandle = nullptr;
    ULONG m_PeriodMs = 0;
    FreeStripe m_Stripes[kFreeStripes];
};
