#pragma once
// The pod id scanner's map as the tests hold it: maps by name with a batch
// lookup that hands out at most the asked-for count and keeps its place in
// the caller's position bytes, or, when given, a map set of the kernel's that
// it forwards to. The BPF loader's class row of the tests hands this out.

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/ibpf_maps.h"

namespace qv::testing {

class PodMapFake final : public IBpfMaps {
public:
    using Bytes = std::vector<UCHAR>;

    // Forward everything to a kernel map set (null: the in-memory maps).
    void ForwardTo(IBpfMaps *inner) { m_Inner = inner; }
    void Put(const Bytes &key, const Bytes &value)
    {
        std::lock_guard lock(m_Lock);
        m_Maps[8][key] = value;
    }
    size_t Size()
    {
        std::lock_guard lock(m_Lock);
        return m_Maps[8].size();
    }
    ULONG Lookups() const { return m_Lookups; }
    std::vector<ULONG> BatchCounts() const { return m_BatchCounts; }
    void ClearCounts()
    {
        m_Lookups = 0;
        m_BatchCounts.clear();
    }

    ULONG AddRef() override { return ++m_Refs; }
    ULONG Release() override { return --m_Refs; }
    ULONG GetRefCount() override { return m_Refs; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IBpfMaps || interfaceId == IID_IObject) {
            AddRef();
            *object = static_cast<IBpfMaps *>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }

    NTSTATUS GetUpidOfPid(LONG, ULONG64 *) override { return STATUS_NOT_FOUND; }
    NTSTATUS GetPidsOfUpid(ULONG64, BpfPidVector *) override { return STATUS_NOT_FOUND; }
    NTSTATUS AddExcludedUpid(ULONG64, LONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS UploadDfa(const char *, const void *, LONG, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Reserved() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetMapIdByName(const char *name, ULONG64 *id) override
    {
        if (m_Inner != nullptr) {
            return m_Inner->GetMapIdByName(name, id);
        }
        if (std::string(name) != "pod_ids_map") {
            return STATUS_NOT_FOUND;
        }
        *id = 8;
        return STATUS_SUCCESS;
    }
    NTSTATUS WriteMmapableMap(ULONG64, const void *, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ClearMap(ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS LookupElement(ULONG64 id, const void *key, ULONG64 keySize, void *value, ULONG64 valueSize) override
    {
        if (m_Inner != nullptr) {
            return m_Inner->LookupElement(id, key, keySize, value, valueSize);
        }
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS UpdateElement(ULONG64 id, const void *key, ULONG64 keySize, const void *value, ULONG64 valueSize,
                           ULONG64 flags) override
    {
        if (m_Inner != nullptr) {
            return m_Inner->UpdateElement(id, key, keySize, value, valueSize, flags);
        }
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS BatchLookup(ULONG64 id, ULONG64 keySize, ULONG64 valueSize, void *keys, void *values, ULONG64 capacity,
                         ULONG *count, void *position, bool first) override
    {
        ++m_Lookups;
        NTSTATUS status;
        if (m_Inner != nullptr) {
            status = m_Inner->BatchLookup(id, keySize, valueSize, keys, values, capacity, count, position, first);
        } else {
            status = Batch(id, keySize, valueSize, keys, values, capacity, count, position, first);
        }
        m_BatchCounts.push_back(*count);
        return status;
    }
    NTSTATUS DeleteBatch(ULONG64, ULONG64, const void *, ULONG, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ForEachKey(ULONG64, ULONG64, void *, BpfMapKeyCallback) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS DeleteElement(ULONG64 id, const void *key, ULONG64 keySize) override
    {
        if (m_Inner != nullptr) {
            return m_Inner->DeleteElement(id, key, keySize);
        }
        std::lock_guard lock(m_Lock);
        const auto *bytes = static_cast<const UCHAR *>(key);
        return m_Maps[id].erase(Bytes(bytes, bytes + keySize)) == 1 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    }

private:
    // The position holds the index of the next element, as the kernel's
    // cursor would hold the next key.
    NTSTATUS Batch(ULONG64 id, ULONG64 keySize, ULONG64 valueSize, void *keys, void *values, ULONG64 capacity,
                   ULONG *count, void *position, bool first)
    {
        std::lock_guard lock(m_Lock);
        ULONG start = 0;
        if (!first) {
            memcpy(&start, position, sizeof(start));
        }
        *count = 0;
        ULONG index = 0;
        for (const auto &[key, value] : m_Maps[id]) {
            if (index++ < start) {
                continue;
            }
            if (*count == capacity || key.size() != keySize || value.size() != valueSize) {
                break;
            }
            memcpy(static_cast<UCHAR *>(keys) + *count * keySize, key.data(), keySize);
            memcpy(static_cast<UCHAR *>(values) + *count * valueSize, value.data(), valueSize);
            ++*count;
        }
        const ULONG next = start + *count;
        memcpy(position, &next, sizeof(next));
        return next < m_Maps[id].size() ? STATUS_MORE_ENTRIES : STATUS_SUCCESS;
    }

    std::mutex m_Lock;
    std::map<ULONG64, std::map<Bytes, Bytes>> m_Maps;
    IBpfMaps *m_Inner = nullptr;
    ULONG m_Refs = 1;
    ULONG m_Lookups = 0;
    std::vector<ULONG> m_BatchCounts;
};

} // namespace qv::testing
