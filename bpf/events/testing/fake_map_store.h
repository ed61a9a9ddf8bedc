#pragma once
// Maps by name for the fake loaders: each name gets an id (index x 8, in
// order of asking), each map holds exact-match elements as bytes. Enough for
// the load steps that fill maps; lookups are exact, not longest-prefix.

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

namespace qv::testing {

class FakeMapStore {
public:
    using Bytes = std::vector<UCHAR>;

    NTSTATUS IdOf(const char *name, ULONG64 *id)
    {
        std::lock_guard lock(m_Lock);
        auto found = m_Ids.find(name);
        if (found == m_Ids.end()) {
            found = m_Ids.emplace(name, 8 * (m_Ids.size() + 1)).first;
        }
        *id = found->second;
        return STATUS_SUCCESS;
    }
    NTSTATUS Lookup(ULONG64 id, const void *key, ULONG64 keySize, void *value, ULONG64 valueSize)
    {
        std::lock_guard lock(m_Lock);
        const auto map = m_Maps.find(id);
        if (map == m_Maps.end()) {
            return STATUS_NOT_FOUND;
        }
        const auto found = map->second.find(Of(key, keySize));
        if (found == map->second.end() || found->second.size() != valueSize) {
            return STATUS_NOT_FOUND;
        }
        memcpy(value, found->second.data(), valueSize);
        return STATUS_SUCCESS;
    }
    NTSTATUS Update(ULONG64 id, const void *key, ULONG64 keySize, const void *value, ULONG64 valueSize)
    {
        std::lock_guard lock(m_Lock);
        m_Maps[id][Of(key, keySize)] = Of(value, valueSize);
        return STATUS_SUCCESS;
    }
    // Everything at once (the fill's maps are small).
    NTSTATUS Batch(ULONG64 id, ULONG64 keySize, ULONG64 valueSize, void *keys, void *values, ULONG64 capacity,
                   ULONG *count)
    {
        std::lock_guard lock(m_Lock);
        *count = 0;
        for (const auto &[key, value] : m_Maps[id]) {
            if (*count == capacity || key.size() != keySize || value.size() != valueSize) {
                break;
            }
            memcpy(static_cast<UCHAR *>(keys) + *count * keySize, key.data(), keySize);
            memcpy(static_cast<UCHAR *>(values) + *count * valueSize, value.data(), valueSize);
            ++*count;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS Delete(ULONG64 id, ULONG64 keySize, const void *keys, ULONG count, ULONG *deleted)
    {
        std::lock_guard lock(m_Lock);
        *deleted = 0;
        for (ULONG i = 0; i < count; ++i) {
            *deleted += static_cast<ULONG>(m_Maps[id].erase(Of(static_cast<const UCHAR *>(keys) + i * keySize, keySize)));
        }
        return STATUS_SUCCESS;
    }
    size_t Size(const char *name)
    {
        ULONG64 id = 0;
        IdOf(name, &id);
        std::lock_guard lock(m_Lock);
        return m_Maps[id].size();
    }

private:
    static Bytes Of(const void *data, ULONG64 size)
    {
        const auto *bytes = static_cast<const UCHAR *>(data);
        return Bytes(bytes, bytes + size);
    }
    std::mutex m_Lock;
    std::map<std::string, ULONG64> m_Ids;
    std::map<ULONG64, std::map<Bytes, Bytes>> m_Maps;
};

} // namespace qv::testing
