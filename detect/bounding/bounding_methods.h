#pragma once
// The three bounding methods: at most N events per key within a group's
// life, N per key and window (with burst allowance and a random first
// window), and the windowed limit in which repeats of one de-duplication key
// are bounded without being counted.

#include <atomic>

#include "detect/bounding/bounding_state.h"
#include "runtime/sync/locks.h"

class IWorkQueueObject;

// Tests drive the rate-limit windows with their own queue: while set, new
// rate-limit methods use it instead of the passive queue (not referenced).
void SetBoundingWorkQueueOverride(IWorkQueue *queue);

NTSTATUS CreateMaxCountBounding(ComponentContext *context, IObject **object);
NTSTATUS CreateRateLimitBounding(ComponentContext *context, IObject **object);
NTSTATUS CreateRateLimitWithDeduplicationBounding(ComponentContext *context, IObject **object);

// The memory check period of the de-duplication method.
inline constexpr ULONG BM_MEMORY_CHECK_MS = 60000;

class BoundingMethodBase : public ObjectBase, public IBoundingMethod {
public:
    explicit BoundingMethodBase(ComponentContext *context) : ObjectBase(context) {}
    ~BoundingMethodBase() override = default;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    void NotifyFinalDecision(const BoundingRequest *, const BoundingDecision *) override {}
    NTSTATUS GetMemoryUsage(ULONG64 *bytes) override;
    const GroupTable &Groups() const { return m_Groups; }

protected:
    // A single number of row 0: an immediate, or the first element of the
    // id list an IdListIndex item names. False when absent.
    bool ReadNumber(USHORT id, bool allowFirstElement, ULONG64 *value) const;
    // The u16 array of the id list an IdListIndex item of row 0 names.
    bool ReadIds(USHORT id, const USHORT **ids, ULONG *count) const;
    NTSTATUS ReadTable(USHORT id, LookupKind kind, LookupTable *table, bool *built) const;
    bool IsCreation(ULONG eventId) const;
    // Creation, add-tags and remove-tags events act on the group; their
    // failures are only logged.
    void GroupBookkeeping(const BoundingRequest *request, BmKey *groupKey);
    void Terminate(BmKey *groupKey);
    bool GroupTagged(BmGroupEntry *group) const;

    const BmMethod *m_Method = nullptr;
    ULONG m_IdCount = 0;
    const BmTypedArg *m_IdList = nullptr;
    GroupTable m_Groups;
    BoundingKeyBuilder m_GroupKey;
    BoundingKeyBuilder m_BoundingKey;
    LookupTable m_CounterMap;
    LookupTable m_FieldMap;
    bool m_HasCounterMap = false;
    bool m_HasFieldMap = false;
    bool m_HasTermination = false;
    ULONG m_TerminationId = 0;
    bool m_HasAddTags = false;
    ULONG m_AddTagsId = 0;
    bool m_HasRemoveTags = false;
    ULONG m_RemoveTagsId = 0;
    const USHORT *m_CreationIds = nullptr;
    ULONG m_CreationCount = 0;
    bool m_ReportLimit = false;
    LONG m_KeepOrigin = 0;
    LONG m_Within = 2;
    LONG m_Over = 1;
};

class MaxCountBounding final : public BoundingMethodBase {
public:
    explicit MaxCountBounding(ComponentContext *context) : BoundingMethodBase(context) {}

    NTSTATUS SetMethodConfig(IEventBus *bus, const BmMethod *method, ULONG idCount, const BmTypedArg *idList) override;
    NTSTATUS GetBoundingDecision(BoundingRequest *request, BoundingDecision *decision) override;

private:
    LookupTable m_Limits;
    bool m_HasLimits = false;
};

class RateLimitMethodBase : public BoundingMethodBase {
public:
    explicit RateLimitMethodBase(ComponentContext *context, bool deduplicate);
    ~RateLimitMethodBase() override;

    NTSTATUS Initialize() { return STATUS_SUCCESS; }
    NTSTATUS SetMethodConfig(IEventBus *bus, const BmMethod *method, ULONG idCount, const BmTypedArg *idList) override;
    NTSTATUS GetBoundingDecision(BoundingRequest *request, BoundingDecision *decision) override;

    // Window end of one context (the work item's routine).
    void OnWindowEnd(RateLimitContext *context);
    void OnMemoryCheck();
    bool IsOverBudget() const { return m_OverBudget.load(std::memory_order_relaxed) != 0; }
    // Window ends and memory checks handled so far.
    ULONG64 WindowEnds() const { return m_WindowEnds.load(std::memory_order_acquire); }
    ULONG64 MemoryChecks() const { return m_MemoryChecks.load(std::memory_order_acquire); }

protected:
    // Counts the event under the locks; *newWindow when a window starts.
    NTSTATUS Count(const BoundingRequest *request, BmGroupEntry *group, ResizableHashTable *set, BmKey *key,
                   const RateLimitParams &row, BoundingDecision *decision, bool *newWindow);
    NTSTATUS CountDeduplicated(const BoundingRequest *request, BmGroupEntry *group, ResizableHashTable *set, BmKey *key,
                               const RateLimitParams &row, BoundingDecision *decision, bool *newWindow);
    bool InStartPhase(const RateLimitParams &row) const;
    ULONG64 ElapsedMs() const;
    NTSTATUS StartWindow(BmKey *groupKey, BmKey *key, const RateLimitParams &row, bool over);
    void FreeFinished();
    static void FreeGroupContexts(BmGroupEntry *group, void *owner);
    NTSTATUS AcquireQueue();
    NTSTATUS SetGroupKey(IEventBus *bus);
    NTSTATUS SetBoundingKey(IEventBus *bus, const BmMethod *method, ULONG idCount, const BmTypedArg *idList);
    NTSTATUS SetDeduplication(IEventBus *bus);

    bool m_Deduplicate;
    IWorkQueue *m_Queue = nullptr;
    IObject *m_QueueObject = nullptr;
    LONG64 m_ConfigTime = 0;
    LookupTable m_Rates;
    bool m_HasRates = false;
    bool m_IdleRelease = false;
    // Contexts whose windows ended for good; freed later on another thread.
    RateLimitContext *m_Finished = nullptr;
    Mutex m_FinishedLock;
    // De-duplication only.
    BoundingKeyBuilder m_DedupKey;
    ULONG64 m_Budget = 0;
    std::atomic<UCHAR> m_OverBudget{0};
    WORK_ITEM_HANDLE m_MemoryItem = nullptr;
    std::atomic<ULONG64> m_WindowEnds{0};
    std::atomic<ULONG64> m_MemoryChecks{0};
};

class RateLimitBounding final : public RateLimitMethodBase {
public:
    explicit RateLimitBounding(ComponentContext *context) : RateLimitMethodBase(context, false) {}
};

class RateLimitWithDeduplicationBounding final : public RateLimitMethodBase {
public:
    explicit RateLimitWithDeduplicationBounding(ComponentContext *context) : RateLimitMethodBase(context, true) {}
};
