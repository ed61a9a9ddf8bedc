#pragma once
// IBpfMaps over maps the test creates in the kernel by name, with the types
// and sizes of the programs' own: lookups in a trie are real longest-prefix
// matches. Creating them needs CAP_BPF; Ok() says whether it worked.

#include <bpf/bpf.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "bpf/maps/bpf_maps.h"

namespace qv::testing {

class KernelMapSet final : public IBpfMaps {
public:
    struct Spec {
        const char *Name;
        bpf_map_type Type;
        ULONG KeySize;
        ULONG ValueSize;
        ULONG Entries;
    };
    explicit KernelMapSet(const std::vector<Spec> &specs)
    {
        for (const Spec &spec : specs) {
            LIBBPF_OPTS(bpf_map_create_opts, options);
            if (spec.Type == BPF_MAP_TYPE_LPM_TRIE) {
                options.map_flags = BPF_F_NO_PREALLOC;
            }
            const int fd = bpf_map_create(spec.Type, spec.Name, spec.KeySize, spec.ValueSize, spec.Entries, &options);
            if (fd < 0) {
                m_Error = std::string("bpf_map_create ") + spec.Name + ": " + strerror(errno);
                return;
            }
            m_Maps.push_back({spec, fd});
        }
        m_Ok = true;
    }
    ~KernelMapSet()
    {
        for (const Map &map : m_Maps) {
            close(map.Fd);
        }
    }
    bool Ok() const { return m_Ok; }
    const std::string &Error() const { return m_Error; }
    int Fd(const char *name) const
    {
        for (const Map &map : m_Maps) {
            if (name == std::string(map.Spec.Name)) {
                return map.Fd;
            }
        }
        return -1;
    }
    // Every key of a map (walks with get_next_key).
    std::vector<std::vector<UCHAR>> Keys(const char *name) const
    {
        std::vector<std::vector<UCHAR>> keys;
        const Map *map = Find(name);
        if (map == nullptr) {
            return keys;
        }
        std::vector<UCHAR> key(map->Spec.KeySize);
        std::vector<UCHAR> next(map->Spec.KeySize);
        const void *previous = nullptr;
        while (bpf_map_get_next_key(map->Fd, previous, next.data()) == 0) {
            keys.push_back(next);
            key = next;
            previous = key.data();
        }
        return keys;
    }

    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS GetUpidOfPid(LONG, ULONG64 *) override { return STATUS_NOT_FOUND; }
    NTSTATUS GetPidsOfUpid(ULONG64, BpfPidVector *) override { return STATUS_NOT_FOUND; }
    NTSTATUS AddExcludedUpid(ULONG64, LONG) override { return STATUS_SUCCESS; }
    NTSTATUS UploadDfa(const char *, const void *, LONG, ULONG64) override { return STATUS_SUCCESS; }
    NTSTATUS Reserved() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetMapIdByName(const char *name, ULONG64 *id) override
    {
        for (size_t i = 0; i < m_Maps.size(); ++i) {
            if (name == std::string(m_Maps[i].Spec.Name)) {
                *id = 8 * i;
                return STATUS_SUCCESS;
            }
        }
        return STATUS_NOT_FOUND;
    }
    NTSTATUS WriteMmapableMap(ULONG64, const void *, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ClearMap(ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS LookupElement(ULONG64 id, const void *key, ULONG64 keySize, void *value, ULONG64 valueSize) override
    {
        const Map *map = OfId(id, keySize, valueSize);
        if (map == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        return bpf_map_lookup_elem(map->Fd, key, value) == 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    }
    NTSTATUS UpdateElement(ULONG64 id, const void *key, ULONG64 keySize, const void *value, ULONG64 valueSize,
                           ULONG64 flags) override
    {
        const Map *map = OfId(id, keySize, valueSize);
        if (map == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        return bpf_map_update_elem(map->Fd, key, value, flags) == 0 ? STATUS_SUCCESS : STATUS_INTERNAL_ERROR;
    }
    NTSTATUS BatchLookup(ULONG64 id, ULONG64 keySize, ULONG64 valueSize, void *keys, void *values, ULONG64 capacity,
                         ULONG *count, void *position, bool first) override
    {
        const Map *map = OfId(id, keySize, valueSize);
        if (map == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        __u32 n = static_cast<__u32>(capacity);
        const int err = bpf_map_lookup_batch(map->Fd, first ? nullptr : position, position, keys, values, &n, nullptr);
        *count = n;
        if (err == 0) {
            return STATUS_MORE_ENTRIES;
        }
        return errno == ENOENT ? STATUS_SUCCESS : STATUS_INTERNAL_ERROR;
    }
    NTSTATUS DeleteBatch(ULONG64 id, ULONG64 keySize, const void *keys, ULONG count, ULONG *deleted) override
    {
        const Map *map = OfId(id, keySize, 0);
        *deleted = 0;
        if (map == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        for (ULONG i = 0; i < count; ++i) {
            if (bpf_map_delete_elem(map->Fd, static_cast<const UCHAR *>(keys) + i * keySize) == 0) {
                ++*deleted;
            }
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS ForEachKey(ULONG64, ULONG64, void *, BpfMapKeyCallback) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS DeleteElement(ULONG64 id, const void *key, ULONG64 keySize) override
    {
        const Map *map = OfId(id, keySize, 0);
        return map != nullptr && bpf_map_delete_elem(map->Fd, key) == 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    }

private:
    struct Map {
        KernelMapSet::Spec Spec;
        int Fd;
    };
    const Map *Find(const char *name) const
    {
        for (const Map &map : m_Maps) {
            if (name == std::string(map.Spec.Name)) {
                return &map;
            }
        }
        return nullptr;
    }
    // The map of an id whose sizes match (a value size of 0 is not checked).
    const Map *OfId(ULONG64 id, ULONG64 keySize, ULONG64 valueSize) const
    {
        const size_t index = id / 8;
        if (id % 8 != 0 || index >= m_Maps.size() || m_Maps[index].Spec.KeySize != keySize ||
            (valueSize != 0 && m_Maps[index].Spec.ValueSize != valueSize)) {
            return nullptr;
        }
        return &m_Maps[index];
    }
    bool m_Ok = false;
    std::string m_Error;
    std::vector<Map> m_Maps;
};

} // namespace qv::testing
