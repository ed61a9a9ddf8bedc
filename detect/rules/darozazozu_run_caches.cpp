#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_run_caches.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "detect/dfa/dfa_entry.h"
#include "detect/rules/darozazozu_format.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

void DzAutomatonCaches::Collect(void *context, const DfaHeader *blob, ULONG size)
{
    auto *self = static_cast<DzAutomatonCaches *>(context);
    if (self->m_PendingFailed) {
        return;
    }
    if (self->m_PendingCount == self->m_PendingCapacity) {
        const ULONG capacity = self->m_PendingCapacity == 0 ? 16 : self->m_PendingCapacity * 2;
        auto grown = PoolHolder<Pending>::Allocate(sizeof(Pending) * size_t{capacity}, DAROZAZOZU_TAG_FILE, 1);
        if (!grown) {
            self->m_PendingFailed = true;
            return;
        }
        if (self->m_PendingCount != 0) {
            memcpy(grown.get(), self->m_Pending.get(), sizeof(Pending) * size_t{self->m_PendingCount});
        }
        self->m_Pending = std::move(grown);
        self->m_PendingCapacity = capacity;
    }
    self->m_Pending.get()[self->m_PendingCount++] = Pending{blob, size};
}

void DzAutomatonCaches::Build()
{
    m_Caches.Reset();
    m_Count = 0;
    Pending *pending = m_Pending.get();
    ULONG count = m_PendingFailed ? 0 : m_PendingCount;
    std::sort(pending, pending + count, [](const Pending &a, const Pending &b) { return a.Blob < b.Blob; });
    count = static_cast<ULONG>(
        std::unique(pending, pending + count, [](const Pending &a, const Pending &b) { return a.Blob == b.Blob; }) -
        pending);
    // Room for every constant; a constant whose cache could not be built
    // is left out, so the first m_Count entries are the caches, in order.
    m_Count = 0;
    if (count != 0 && m_Caches.Allocate(count)) {
        for (ULONG i = 0; i < count; ++i) {
            DfaRunCacheHolder cache = DfaRunCacheBuild(pending[i].Blob, pending[i].Size);
            if (cache != nullptr) {
                m_Caches.Set(m_Count++, std::move(cache));
            }
        }
    }
    QV_TRACE(4, "Run caches of %u of %u automaton constants", m_Count, count);
    m_Pending.reset();
    m_PendingCount = 0;
    m_PendingCapacity = 0;
    m_PendingFailed = false;
}

void DzAutomatonCaches::Reset()
{
    m_Pending.reset();
    m_PendingCount = 0;
    m_PendingCapacity = 0;
    m_PendingFailed = false;
    m_Caches.Reset();
    m_Count = 0;
}

const DfaRunCache *DzAutomatonCaches::Find(const void *blob) const
{
    ULONG low = 0;
    ULONG high = m_Count;
    while (low < high) {
        const ULONG middle = low + (high - low) / 2;
        const DfaRunCache *cache = m_Caches.At(middle);
        if (cache->Header == blob) {
            return cache;
        }
        if (reinterpret_cast<uintptr_t>(cache->Header) < reinterpret_cast<uintptr_t>(blob)) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return nullptr;
}

NTSTATUS DzRunAutomaton(const DzAutomatonCaches *caches, const void *blob, const DfaInputStrings *input,
                        DfaMatchResult *result, DzPlainEntry plain, DzCachedEntry cached)
{
    const DfaRunCache *cache = caches != nullptr ? caches->Find(blob) : nullptr;
    return cache != nullptr ? cached(input, cache, result) : plain(input, static_cast<const DfaHeader *>(blob), result);
}

NTSTATUS DzRunInterpolation(const DzAutomatonCaches *caches, const void *blob, const DfaInputStrings *input,
                            const DfaInputStrings *interpolants, DfaMatchResult *result,
                            DzPlainInterpolationEntry plain, DzCachedInterpolationEntry cached)
{
    const DfaRunCache *cache = caches != nullptr ? caches->Find(blob) : nullptr;
    return cache != nullptr ? cached(input, interpolants, cache, result)
                            : plain(input, interpolants, static_cast<const DfaHeader *>(blob), result);
}
