// Top-N selection: a min-heap of at most N items keyed by value, then an
// in-place heap sort so the results run from the largest down; an array of
// at most N counters is simply sorted.

#include "health/counter_processor.h"

#include <algorithm>
#include <new>
#include <utility>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

struct TopNItem {
    LONG64 Value;
    ReferencedValue Context;
};

// A heap entry keeps its item's value beside the pointer, so comparisons
// never chase the pointer.
struct HeapEntry {
    LONG64 Value;
    TopNItem *Item;
};

class TopNCounterProcessor final : public ICounterProcessor {
public:
    explicit TopNCounterProcessor(ULONG n) : m_Capacity(n) {}

    ~TopNCounterProcessor() override
    {
        if (m_Items != nullptr) {
            for (ULONG64 i = 0; i < m_ItemCount; ++i) {
                ReferencedValueClear(&m_Items[i].Context);
            }
            ExFreePoolWithTag(m_Items, QV_TAG_TELEMETRY_ITEMS);
        }
        if (m_Heap != nullptr) {
            ExFreePoolWithTag(m_Heap, QV_TAG_TELEMETRY_HEAP);
        }
    }

    NTSTATUS Initialize()
    {
        m_Items = static_cast<TopNItem *>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(TopNItem) * size_t{m_Capacity}, QV_TAG_TELEMETRY_ITEMS));
        m_Heap = static_cast<HeapEntry *>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(HeapEntry) * size_t{m_Capacity}, QV_TAG_TELEMETRY_HEAP));
        if (m_Items == nullptr || m_Heap == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (ULONG i = 0; i < m_Capacity; ++i) {
            m_Items[i] = TopNItem{0, {0, REFERENCED_VALUE_NONE}};
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS Process(ITelemetryCounterArray *array) override
    {
        m_ResultCount = 0;
        m_HeapCount = 0;
        const ULONG n = array->GetCounterCount();
        ReferencedValue context{0, REFERENCED_VALUE_NONE};
        if (n <= m_Capacity) {
            // Every counter is kept: one sort instead of a heap built and
            // taken apart (the order of equal values is free either way).
            for (ULONG index = 0; index < n; ++index) {
                LONG64 value = 0;
                if (NT_SUCCESS(array->GetCounter(index, &value, &context))) {
                    Keep(value, &context);
                }
            }
            ReferencedValueClear(&context);
            std::sort(m_Heap, m_Heap + m_HeapCount,
                      [](const HeapEntry &a, const HeapEntry &b) { return a.Value > b.Value; });
            m_ResultCount = static_cast<ULONG>(m_HeapCount);
            return STATUS_SUCCESS;
        }
        for (ULONG index = 0; index < n; ++index) {
            LONG64 value = 0;
            if (!NT_SUCCESS(array->GetCounter(index, &value, &context))) {
                continue;
            }
            Insert(value, &context);
        }
        ReferencedValueClear(&context);
        for (ULONG64 i = m_HeapCount; i > 1; --i) {
            std::swap(m_Heap[0], m_Heap[i - 1]);
            SiftDown(0, i - 1);
        }
        // Each step moves the smallest left to the end: largest first now.
        m_ResultCount = static_cast<ULONG>(m_HeapCount);
        return STATUS_SUCCESS;
    }

    ULONG GetResultCount() override { return m_ResultCount; }

    NTSTATUS GetResult(ULONG index, LONG64 *value, ReferencedValue *context) override
    {
        if (index >= m_ResultCount) {
            return STATUS_INVALID_PARAMETER;
        }
        *value = m_Heap[index].Value;
        if (context != nullptr) {
            ReferencedValueCopy(context, &m_Heap[index].Item->Context);
        }
        return STATUS_SUCCESS;
    }

private:
    // The next free item, while fewer than N are kept.
    void Keep(LONG64 value, const ReferencedValue *context)
    {
        TopNItem *item = &m_Items[m_HeapCount];
        if (m_HeapCount >= m_ItemCount) {
            m_ItemCount = m_HeapCount + 1;
        }
        item->Value = value;
        ReferencedValueCopy(&item->Context, context);
        m_Heap[m_HeapCount++] = HeapEntry{value, item};
    }

    void Insert(LONG64 value, const ReferencedValue *context)
    {
        TopNItem *item;
        if (m_HeapCount < m_Capacity) {
            // Items are reused in order, so the first HeapCount items are the live ones.
            item = &m_Items[m_HeapCount];
            if (m_HeapCount >= m_ItemCount) {
                m_ItemCount = m_HeapCount + 1;
            }
        } else {
            // Equal to the smallest kept value: not taken.
            if (m_Heap[0].Value >= value) {
                return;
            }
            item = m_Heap[0].Item;
            m_Heap[0] = m_Heap[m_HeapCount - 1];
            --m_HeapCount;
            SiftDown(0, m_HeapCount);
        }
        item->Value = value;
        ReferencedValueCopy(&item->Context, context);
        m_Heap[m_HeapCount] = HeapEntry{value, item};
        SiftUp(m_HeapCount);
        ++m_HeapCount;
    }

    void SiftUp(ULONG64 i)
    {
        while (i > 0) {
            const ULONG64 parent = (i - 1) / 2;
            if (!(m_Heap[i].Value < m_Heap[parent].Value)) {
                break;
            }
            std::swap(m_Heap[i], m_Heap[parent]);
            i = parent;
        }
    }

    void SiftDown(ULONG64 i, ULONG64 count)
    {
        for (;;) {
            const ULONG64 left = 2 * i + 1;
            if (left >= count) {
                return;
            }
            ULONG64 child = left;
            if (left + 1 < count && m_Heap[left + 1].Value < m_Heap[left].Value) {
                child = left + 1;
            }
            if (!(m_Heap[child].Value < m_Heap[i].Value)) {
                return;
            }
            std::swap(m_Heap[i], m_Heap[child]);
            i = child;
        }
    }

    ULONG m_Capacity;
    ULONG m_ResultCount = 0;
    TopNItem *m_Items = nullptr;
    ULONG64 m_ItemCount = 0; // items that ever held a context
    HeapEntry *m_Heap = nullptr;
    ULONG64 m_HeapCount = 0;
};

} // namespace

void DestroyCounterProcessor(ICounterProcessor *processor)
{
    if (processor != nullptr) {
        processor->~ICounterProcessor();
        ExFreePoolWithTag(processor, QV_TAG_TELEMETRY_PROCESSOR);
    }
}

NTSTATUS MakeTopNCounterProcessor(ULONG n, ICounterProcessor **slot)
{
    if (n == 0 || n > TOP_N_MAX) {
        return STATUS_INVALID_PARAMETER;
    }
    void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(TopNCounterProcessor), QV_TAG_TELEMETRY_PROCESSOR);
    if (block == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create top-N counter processor");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *made = ::new (block) TopNCounterProcessor(n);
    const NTSTATUS status = made->Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize top-N counter processor: %!STATUS!", status);
        DestroyCounterProcessor(made);
        return status;
    }
    DestroyCounterProcessor(*slot);
    *slot = made;
    return STATUS_SUCCESS;
}
