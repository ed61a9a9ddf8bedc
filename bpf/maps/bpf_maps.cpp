// Kernel answers become NTSTATUS values per operation; libbpf 1.x returns
// minus the error number.

#include "bpf/maps/bpf_maps.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bpf/dfa/dfa_table_compiler.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG64 kMapIdStride = 8;
constexpr size_t kMapNameBuffer = 256;

struct UpidEntry {
    ULONG64 Upid;
    ULONG64 Leader;
    ULONG64 Info;
};
static_assert(sizeof(UpidEntry) == 24);

bool KeySizeMatches(bpf_map *map, ULONG64 keySize)
{
    const size_t mapKey = bpf_map__key_size(map);
    if (keySize != mapKey) {
        QV_TRACE(TRACE_LEVEL_ERROR, "The key size (%zu) does not match the size of the map (%zu)",
                 static_cast<size_t>(keySize), mapKey);
        return false;
    }
    return true;
}

bool SizesMatch(bpf_map *map, ULONG64 keySize, ULONG64 valueSize)
{
    const size_t mapKey = bpf_map__key_size(map);
    const size_t mapValue = bpf_map__value_size(map);
    if (keySize != mapKey || valueSize != mapValue) {
        QV_TRACE(TRACE_LEVEL_ERROR, "The key/value sizes (%zu %zu) do not match the sizes of the map (%zu %zu)",
                 static_cast<size_t>(keySize), static_cast<size_t>(valueSize), mapKey, mapValue);
        return false;
    }
    return true;
}

// The length of a memory-mappable map's memory, logged on failure.
NTSTATUS MappableLength(bpf_map *map, int fd, ULONG64 *length)
{
    bpf_map_info info;
    memset(&info, 0, sizeof(info));
    __u32 infoLength = sizeof(info);
    const int err = bpf_obj_get_info_by_fd(fd, &info, &infoLength);
    if (err != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get map info for map %s. Error %d", bpf_map__name(map), err);
        return STATUS_INTERNAL_ERROR;
    }
    if ((info.map_flags & BPF_F_MMAPABLE) == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Map %s not MMapable", bpf_map__name(map));
        return STATUS_INTERNAL_ERROR;
    }
    const ULONG bytes = info.value_size * info.max_entries;
    const ULONG64 page = static_cast<ULONG64>(sysconf(_SC_PAGESIZE));
    *length = (ULONG64{bytes} + page - 1) / page * page;
    return STATUS_SUCCESS;
}

NTSTATUS MapShared(bpf_map *map, int fd, ULONG64 length, int protection, void **address)
{
    void *mapped = mmap(nullptr, length, protection, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to mmap bpf map %s: %!ERRNO!", bpf_map__name(map), errno);
        return STATUS_INTERNAL_ERROR;
    }
    *address = mapped;
    return STATUS_SUCCESS;
}

// Steps shared by WriteMmapableMap and CopyIntoMmapableMap once the map has
// a descriptor: map, check the length, copy, unmap. With previous, the bytes
// about to be overwritten are first copied into a new block of the DFA
// tables' tag (left null when that block cannot be had).
NTSTATUS CopyThroughMapping(bpf_map *map, int fd, const void *data, ULONG64 size, bool *tooSmall, ULONG64 *mapped,
                            UCHAR **previous = nullptr)
{
    *tooSmall = false;
    ULONG64 length = 0;
    NTSTATUS status = MappableLength(map, fd, &length);
    void *address = nullptr;
    if (NT_SUCCESS(status)) {
        status = MapShared(map, fd, length, PROT_READ | PROT_WRITE, &address);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *mapped = length;
    if (length < size) {
        *tooSmall = true;
        munmap(address, length);
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (previous != nullptr) {
        *previous = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, size != 0 ? size : 1, QV_TAG_DFA_TABLES));
        if (*previous != nullptr && size != 0) {
            memcpy(*previous, address, size);
        }
    }
    if (size != 0) {
        memcpy(address, data, size);
    }
    munmap(address, length);
    return STATUS_SUCCESS;
}

// CopyIntoMmapableMap that also hands back the bytes it replaced.
NTSTATUS CopyIntoMmapableMapSaving(bpf_map *map, const void *data, ULONG64 size, UCHAR **previous)
{
    *previous = nullptr;
    const int fd = bpf_map__fd(map);
    if (fd < 0) {
        return STATUS_INVALID_HANDLE;
    }
    bool tooSmall = false;
    ULONG64 mapped = 0;
    return CopyThroughMapping(map, fd, data, size, &tooSmall, &mapped, previous);
}

bool PidVectorAppend(BpfPidVector *vector, LONG pid)
{
    if (vector->Count == vector->Capacity) {
        ULONG64 capacity = vector->Capacity == 0 ? 1 : vector->Capacity * 2;
        if (capacity < vector->Count + 1) {
            capacity = vector->Count + 1;
        }
        auto *storage =
            static_cast<LONG *>(ExAllocatePoolWithTag(NonPagedPool, capacity * sizeof(LONG), QV_TAG_BPF_PID_VECTOR));
        if (storage == nullptr) {
            return false;
        }
        if (vector->Pids != nullptr) {
            memcpy(storage, vector->Pids, vector->Count * sizeof(LONG));
            ExFreePoolWithTag(vector->Pids, QV_TAG_BPF_PID_VECTOR);
        }
        vector->Pids = storage;
        vector->Capacity = capacity;
    }
    vector->Pids[vector->Count++] = pid;
    return true;
}

} // namespace

void BpfPidVectorFree(BpfPidVector *vector)
{
    if (vector->Pids != nullptr) {
        ExFreePoolWithTag(vector->Pids, QV_TAG_BPF_PID_VECTOR);
    }
    vector->Pids = nullptr;
    vector->Count = 0;
    vector->Capacity = 0;
}

bpf_object *BpfMapAccess::Object() const
{
    const bpf_object_skeleton *skeleton = m_Skeleton.load(std::memory_order_acquire);
    return skeleton != nullptr && skeleton->obj != nullptr ? *skeleton->obj : nullptr;
}

bpf_map *BpfMapAccess::MapOfId(ULONG64 mapId) const
{
    const bpf_object_skeleton *skeleton = m_Skeleton.load(std::memory_order_acquire);
    if (skeleton == nullptr || skeleton->obj == nullptr || *skeleton->obj == nullptr || mapId % kMapIdStride != 0) {
        return nullptr;
    }
    // The whole index is compared: a large id never aliases a small index.
    const ULONG64 index = mapId / kMapIdStride;
    if (index >= static_cast<ULONG64>(skeleton->map_cnt) || skeleton->maps == nullptr) {
        return nullptr;
    }
    const auto *descriptor = reinterpret_cast<const bpf_map_skeleton *>(
        reinterpret_cast<const char *>(skeleton->maps) + index * static_cast<ULONG64>(skeleton->map_skel_sz));
    return descriptor->map != nullptr ? *descriptor->map : nullptr;
}

NTSTATUS BpfMapAccess::Resolve(ULONG64 mapId, bpf_map **map, int *fd) const
{
    *map = MapOfId(mapId);
    if (*map == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    *fd = bpf_map__fd(*map);
    return *fd < 0 ? STATUS_INVALID_HANDLE : STATUS_SUCCESS;
}

NTSTATUS BpfMapAccess::GetUpidOfPid(LONG pid, ULONG64 *upid)
{
    UpidEntry entry{};
    const NTSTATUS status = LookupElement(BPF_MAP_ID_PID_TO_UPID, &pid, sizeof(pid), &entry, sizeof(entry));
    *upid = NT_SUCCESS(status) ? entry.Upid : 0;
    return status;
}

NTSTATUS BpfMapAccess::GetPidsOfUpid(ULONG64 upid, BpfPidVector *pids)
{
    LONG keys[BPF_MAP_BATCH_LIMIT];
    UpidEntry values[BPF_MAP_BATCH_LIMIT];
    ULONG64 position = 0;
    for (bool first = true;; first = false) {
        ULONG count = 0;
        const NTSTATUS status = BatchLookup(BPF_MAP_ID_PID_TO_UPID, sizeof(LONG), sizeof(UpidEntry), keys, values,
                                            BPF_MAP_BATCH_LIMIT, &count, &position, first);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to dump PIDs from map: %!STATUS!", status);
            return status;
        }
        for (ULONG i = 0; i < count; ++i) {
            // A pid the vector has no room for is left out.
            if (values[i].Upid == upid) {
                PidVectorAppend(pids, keys[i]);
            }
        }
        if (status == STATUS_SUCCESS || count == 0) {
            return status;
        }
    }
}

NTSTATUS BpfMapAccess::AddExcludedUpid(ULONG64 upid, LONG pid)
{
    const NTSTATUS status =
        UpdateElement(BPF_MAP_ID_EXCLUDED_UPIDS, &upid, sizeof(upid), &pid, sizeof(pid), BPF_NOEXIST);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "excluded upids bpf map update failed: %!STATUS!", status);
        return status;
    }
    // The dispatchers keep each task's verdict; this has them take it again.
    (void)AdvanceGeneration(BPF_GENERATION_EXCLUSION);
    return status;
}

NTSTATUS BpfMapAccess::AdvanceGeneration(ULONG cell)
{
    // Two callers racing may store the same value; either store still
    // follows both callers' changes, which is all a reader needs.
    ULONG64 generation = 0;
    NTSTATUS status = LookupElement(BPF_MAP_ID_TPFB_GENERATIONS, &cell, sizeof(cell), &generation, sizeof(generation));
    if (NT_SUCCESS(status)) {
        ++generation;
        status =
            UpdateElement(BPF_MAP_ID_TPFB_GENERATIONS, &cell, sizeof(cell), &generation, sizeof(generation), BPF_ANY);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "bpf generation %u advance failed: %!STATUS!", cell, status);
    }
    return status;
}

NTSTATUS BpfMapAccess::UploadDfa(const char *name, const void *dfa, LONG dfaSize, ULONG64 metaSize)
{
    if (name == nullptr || dfaSize < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    bpf_object *object = Object();
    bpf_map *meta = FindMapByNameFormat(object, "%s_dfa_meta", name);
    if (meta == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    bpf_map *graph = FindMapByNameFormat(object, "%s_dfa_graph", name);
    if (graph == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    DfaTableCompiler compiler; // its tables are freed on every path
    NTSTATUS status = compiler.Compile(dfa, static_cast<ULONG64>(dfaSize), metaSize);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (compiler.Accept() == nullptr || compiler.Next() == nullptr) {
        return STATUS_INTERNAL_ERROR;
    }
    // The meta table goes first. Should the graph copy fail, the earlier meta
    // table is put back, so the programs never see the new acceptance beside
    // the old transitions.
    UCHAR *previousMeta = nullptr;
    status = CopyIntoMmapableMapSaving(meta, compiler.Accept(), metaSize, &previousMeta);
    if (NT_SUCCESS(status)) {
        status = CopyIntoMmapableMap(graph, compiler.Next(), metaSize * DFA_TABLE_ROW_BYTES);
        if (!NT_SUCCESS(status) && previousMeta != nullptr) {
            const NTSTATUS restored = CopyIntoMmapableMap(meta, previousMeta, metaSize);
            if (!NT_SUCCESS(restored)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to restore the %s_dfa_meta table: %!STATUS!", name, restored);
            }
        }
        if (status > 0) {
            status = STATUS_SUCCESS;
        }
    }
    if (previousMeta != nullptr) {
        ExFreePoolWithTag(previousMeta, QV_TAG_DFA_TABLES);
    }
    return status;
}

NTSTATUS BpfMapAccess::GetMapIdByName(const char *name, ULONG64 *id)
{
    if (id == nullptr || name == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const bpf_object_skeleton *skeleton = m_Skeleton.load(std::memory_order_acquire);
    if (Object() == nullptr) {
        return STATUS_INTERNAL_ERROR;
    }
    for (int i = 0; i < skeleton->map_cnt; ++i) {
        bpf_map *map = MapOfId(static_cast<ULONG64>(i) * kMapIdStride);
        const char *mapName = map != nullptr ? bpf_map__name(map) : nullptr;
        if (mapName != nullptr && strcmp(mapName, name) == 0) {
            *id = static_cast<ULONG64>(i) * kMapIdStride;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS BpfMapAccess::WriteMmapableMap(ULONG64 mapId, const void *data, ULONG64 size)
{
    bpf_map *map = MapOfId(mapId);
    if (map == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Get map by ID %d failed!", static_cast<int>(mapId));
        return STATUS_INVALID_HANDLE;
    }
    const int fd = bpf_map__fd(map);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "mmap BPF map %s failed: %!STATUS!", bpf_map__name(map), STATUS_INVALID_HANDLE);
        return STATUS_INVALID_HANDLE;
    }
    bool tooSmall = false;
    ULONG64 mapped = 0;
    const NTSTATUS status = CopyThroughMapping(map, fd, data, size, &tooSmall, &mapped);
    if (tooSmall) {
        QV_TRACE(TRACE_LEVEL_ERROR, "mmapped size for %s is not enough %lu/%lu", bpf_map__name(map),
                 static_cast<unsigned long>(mapped), static_cast<unsigned long>(size));
    } else if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "mmap BPF map %s failed: %!STATUS!", bpf_map__name(map), status);
    }
    return status;
}

NTSTATUS BpfMapAccess::ClearMap(ULONG64 mapId)
{
    bpf_map *map = MapOfId(mapId);
    return map != nullptr ? ClearBpfMap(map) : STATUS_NOT_FOUND;
}

NTSTATUS BpfMapAccess::LookupElement(ULONG64 mapId, const void *key, ULONG64 keySize, void *value,
                                     ULONG64 valueSize)
{
    bpf_map *map = nullptr;
    int fd = -1;
    NTSTATUS status = Resolve(mapId, &map, &fd);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!SizesMatch(map, keySize, valueSize)) {
        return STATUS_INVALID_PARAMETER;
    }
    const int err = bpf_map_lookup_elem(fd, key, value);
    if (err == 0) {
        return STATUS_SUCCESS;
    }
    if (err == -ENOENT) {
        return STATUS_NOT_FOUND;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "map lookup failed, err: %!ERRNO!", -err);
    return STATUS_INTERNAL_ERROR;
}

NTSTATUS BpfMapAccess::UpdateElement(ULONG64 mapId, const void *key, ULONG64 keySize, const void *value,
                                     ULONG64 valueSize, ULONG64 flags)
{
    bpf_map *map = nullptr;
    int fd = -1;
    NTSTATUS status = Resolve(mapId, &map, &fd);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!SizesMatch(map, keySize, valueSize)) {
        return STATUS_INVALID_PARAMETER;
    }
    const int err = bpf_map_update_elem(fd, key, value, flags);
    if (err == 0) {
        return STATUS_SUCCESS;
    }
    if (err == -EEXIST) {
        return STATUS_ALREADY_COMMITTED;
    }
    if (err == -ENOENT) {
        return STATUS_NOT_FOUND;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "map update failed, err: %!ERRNO!", -err);
    return STATUS_INTERNAL_ERROR;
}

NTSTATUS BpfMapAccess::BatchLookup(ULONG64 mapId, ULONG64 keySize, ULONG64 valueSize, void *keys, void *values,
                                   ULONG64 capacity, ULONG *count, void *position, bool first)
{
    *count = 0;
    bpf_map *map = nullptr;
    int fd = -1;
    NTSTATUS status = Resolve(mapId, &map, &fd);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!SizesMatch(map, keySize, valueSize)) {
        return STATUS_INVALID_PARAMETER;
    }
    __u32 wanted = static_cast<__u32>(capacity < BPF_MAP_BATCH_LIMIT ? capacity : BPF_MAP_BATCH_LIMIT);
    LIBBPF_OPTS(bpf_map_batch_opts, options, .elem_flags = 0, .flags = 0);
    const int err = bpf_map_lookup_batch(fd, first ? nullptr : position, position, keys, values, &wanted, &options);
    if (err == 0) {
        *count = wanted;
        return STATUS_MORE_ENTRIES;
    }
    if (err == -ENOENT) {
        *count = wanted;
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "map batch lookup failed, err: %!ERRNO!", -err);
    return STATUS_INTERNAL_ERROR;
}

NTSTATUS BpfMapAccess::DeleteBatch(ULONG64 mapId, ULONG64 keySize, const void *keys, ULONG count, ULONG *deleted)
{
    if (deleted != nullptr) {
        *deleted = 0;
    }
    bpf_map *map = nullptr;
    int fd = -1;
    NTSTATUS status = Resolve(mapId, &map, &fd);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!KeySizeMatches(map, keySize)) {
        return STATUS_INVALID_PARAMETER;
    }
    __u32 handled = count;
    LIBBPF_OPTS(bpf_map_batch_opts, options, .elem_flags = 0, .flags = 0);
    const int err = bpf_map_delete_batch(fd, keys, &handled, &options);
    if (deleted != nullptr) {
        *deleted = handled;
    }
    if (err == 0) {
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Map delete batch error: %!ERRNO!", -err);
    return err == -ENOENT ? STATUS_NOT_FOUND : STATUS_INTERNAL_ERROR;
}

NTSTATUS BpfMapAccess::ForEachKey(ULONG64 mapId, ULONG64 keySize, void *context, BpfMapKeyCallback callback)
{
    bpf_map *map = nullptr;
    int fd = -1;
    NTSTATUS status = Resolve(mapId, &map, &fd);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!KeySizeMatches(map, keySize)) {
        return STATUS_INVALID_PARAMETER;
    }
    void *key = ExAllocatePoolWithTag(NonPagedPool, keySize != 0 ? keySize : 1, QV_TAG_BPF_SCRATCH_KEY);
    if (key == nullptr) {
        return STATUS_NO_MEMORY;
    }
    memset(key, 0, keySize != 0 ? keySize : 1);
    for (bool first = true;; first = false) {
        const int err = bpf_map_get_next_key(fd, first ? nullptr : key, key);
        if (err == -ENOENT) {
            status = STATUS_SUCCESS;
            break;
        }
        if (err != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "map lookup failed, err: %!ERRNO!", -err);
            status = STATUS_INTERNAL_ERROR;
            break;
        }
        status = callback(context, mapId, key);
        if (status < 0) {
            break;
        }
    }
    ExFreePoolWithTag(key, QV_TAG_BPF_SCRATCH_KEY);
    return status;
}

NTSTATUS BpfMapAccess::DeleteElement(ULONG64 mapId, const void *key, ULONG64 keySize)
{
    bpf_map *map = nullptr;
    int fd = -1;
    NTSTATUS status = Resolve(mapId, &map, &fd);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!KeySizeMatches(map, keySize)) {
        return STATUS_INVALID_PARAMETER;
    }
    const int err = bpf_map_delete_elem(fd, key);
    switch (err) {
    case 0:
        return STATUS_SUCCESS;
    case -ENOENT:
        return STATUS_NOT_FOUND;
    case -EPERM:
        return STATUS_PRIVILEGE_NOT_HELD;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "map delete failed, err: %!ERRNO!", -err);
        return STATUS_INTERNAL_ERROR;
    }
}

NTSTATUS ClearBpfMap(bpf_map *map)
{
    // Between open and load the map does not exist yet: nothing to delete.
    if (bpf_map__fd(map) < 0) {
        return STATUS_SUCCESS;
    }
    const size_t keySize = bpf_map__key_size(map);
    void *key = ExAllocatePoolWithTag(NonPagedPool, keySize != 0 ? keySize : 1, QV_TAG_BPF_SCRATCH_KEY);
    if (key == nullptr) {
        return STATUS_NO_MEMORY;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (bpf_map__type(map) == BPF_MAP_TYPE_HASH_OF_MAPS) {
        // Each single delete from a map of maps waits for an RCU grace
        // period; one batch waits once.
        std::vector<unsigned char> keys;
        for (bool first = true;; first = false) {
            if (bpf_map__get_next_key(map, first ? nullptr : key, key, keySize) != 0) {
                break;
            }
            keys.insert(keys.end(), static_cast<unsigned char *>(key), static_cast<unsigned char *>(key) + keySize);
        }
        __u32 count = static_cast<__u32>(keySize != 0 ? keys.size() / keySize : 0);
        if (count == 0 || bpf_map_delete_batch(bpf_map__fd(map), keys.data(), &count, nullptr) == 0) {
            ExFreePoolWithTag(key, QV_TAG_BPF_SCRATCH_KEY);
            return STATUS_SUCCESS;
        }
        // Left to the single deletes below.
    }
    // The key after a deleted one is the first remaining key, so the loop
    // empties the map.
    for (bool first = true;; first = false) {
        int err = bpf_map__get_next_key(map, first ? nullptr : key, key, keySize);
        if (err == -ENOENT) {
            break;
        }
        if (err != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Get next map key failed, error: %!ERRNO!", -err);
            status = err == -ENOMEM || err == -EBUSY ? STATUS_UNSUCCESSFUL : STATUS_INTERNAL_ERROR;
            break;
        }
        err = bpf_map__delete_elem(map, key, keySize, 0);
        if (err != 0 && err != -ENOENT) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Delete map elem by key failed, error: %!ERRNO!", -err);
            status = err == -EBUSY || err == -ENOMEM ? STATUS_UNSUCCESSFUL : STATUS_INTERNAL_ERROR;
            break;
        }
    }
    ExFreePoolWithTag(key, QV_TAG_BPF_SCRATCH_KEY);
    return status;
}

NTSTATUS MmapWholeMap(bpf_map *map, int protection, BpfMapMapping *result)
{
    const int fd = bpf_map__fd(map);
    if (fd < 0) {
        return STATUS_INVALID_HANDLE;
    }
    ULONG64 length = 0;
    NTSTATUS status = MappableLength(map, fd, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    result->Length = length;
    void *address = nullptr;
    status = MapShared(map, fd, length, protection, &address);
    if (NT_SUCCESS(status)) {
        result->Address = address;
    }
    return status;
}

bpf_map *FindMapByNameFormat(bpf_object *object, const char *format, ...)
{
    char name[kMapNameBuffer];
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(name, sizeof(name), format, arguments);
    va_end(arguments);
    if (length < 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to find map using name format \"%s\"", format);
        return nullptr;
    }
    if (static_cast<size_t>(length) >= sizeof(name)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Map name truncated with name format \"%s\"", format);
        return nullptr;
    }
    return object != nullptr ? bpf_object__find_map_by_name(object, name) : nullptr;
}

NTSTATUS CopyIntoMmapableMap(bpf_map *map, const void *data, ULONG64 size)
{
    const int fd = bpf_map__fd(map);
    if (fd < 0) {
        return STATUS_INVALID_HANDLE;
    }
    bool tooSmall = false;
    ULONG64 mapped = 0;
    return CopyThroughMapping(map, fd, data, size, &tooSmall, &mapped);
}
