#pragma once
// Map access of the main eBPF object: the IBpfMaps interface that components
// outside the loader use (declared in core/ibpf_maps.h), its implementation
// over the loader's skeleton, and the loader's helpers for clearing,
// memory-mapping and finding maps.
//
// A map id is eight times the map's index in the skeleton's map table.

#include <atomic>

#include "core/ibpf_maps.h"
#include "core/object.h"

struct bpf_map;
struct bpf_object;
struct bpf_object_skeleton;

// Pool tags of the map access: the PID vector's storage ("Tapk") and the
// walks' scratch keys ("BPsp").
inline constexpr ULONG QV_TAG_BPF_PID_VECTOR = 1480;
inline constexpr ULONG QV_TAG_BPF_SCRATCH_KEY = 1481;

// Batch reads ask the kernel for at most this many elements per call.
inline constexpr ULONG64 BPF_MAP_BATCH_LIMIT = 1000;

// Well-known map ids (index x 8) of the main object.
inline constexpr ULONG64 BPF_MAP_ID_EXCLUDED_UPIDS = 392;
inline constexpr ULONG64 BPF_MAP_ID_PID_TO_UPID = 416;
inline constexpr ULONG64 BPF_MAP_ID_TPFB_GENERATIONS = 592;

// Cells of tpfb_generations (the programs' TPFB_GEN_*): advanced when what
// the programs keep per task goes stale, so they take it again.
inline constexpr ULONG BPF_GENERATION_EXCLUSION = 0; // excluded_upids gained an entry
inline constexpr ULONG BPF_GENERATION_WRITTEN = 1;   // write tracking started over

// Frees a vector's Pids block.
void BpfPidVectorFree(BpfPidVector *vector);

class BpfMapAccess : public IBpfMaps {
public:
    void SetSkeleton(const bpf_object_skeleton *skeleton) { m_Skeleton.store(skeleton, std::memory_order_release); }

    NTSTATUS GetUpidOfPid(LONG pid, ULONG64 *upid) override;
    NTSTATUS GetPidsOfUpid(ULONG64 upid, BpfPidVector *pids) override;
    NTSTATUS AddExcludedUpid(ULONG64 upid, LONG pid) override;
    NTSTATUS UploadDfa(const char *name, const void *dfa, LONG dfaSize, ULONG64 metaSize) override;
    NTSTATUS Reserved() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetMapIdByName(const char *name, ULONG64 *id) override;
    NTSTATUS WriteMmapableMap(ULONG64 mapId, const void *data, ULONG64 size) override;
    NTSTATUS ClearMap(ULONG64 mapId) override;
    NTSTATUS LookupElement(ULONG64 mapId, const void *key, ULONG64 keySize, void *value,
                           ULONG64 valueSize) override;
    NTSTATUS UpdateElement(ULONG64 mapId, const void *key, ULONG64 keySize, const void *value, ULONG64 valueSize,
                           ULONG64 flags) override;
    NTSTATUS BatchLookup(ULONG64 mapId, ULONG64 keySize, ULONG64 valueSize, void *keys, void *values,
                         ULONG64 capacity, ULONG *count, void *position, bool first) override;
    NTSTATUS DeleteBatch(ULONG64 mapId, ULONG64 keySize, const void *keys, ULONG count, ULONG *deleted) override;
    NTSTATUS ForEachKey(ULONG64 mapId, ULONG64 keySize, void *context, BpfMapKeyCallback callback) override;
    NTSTATUS DeleteElement(ULONG64 mapId, const void *key, ULONG64 keySize) override;

    // Advances a BPF_GENERATION_* cell. Call it after the change it stands
    // for: the programs read the cell before the state it guards.
    NTSTATUS AdvanceGeneration(ULONG cell);

protected:
    BpfMapAccess() = default;
    ~BpfMapAccess() = default;

    // The object, or null when none is open.
    bpf_object *Object() const;
    // The handle of a map id, or null (no object, bad id, no handle).
    bpf_map *MapOfId(ULONG64 mapId) const;

private:
    // 0 with the handle and its descriptor; 0xC0000008 otherwise.
    NTSTATUS Resolve(ULONG64 mapId, bpf_map **map, int *fd) const;

    std::atomic<const bpf_object_skeleton *> m_Skeleton{nullptr};
};

// Helpers of the loader, over one map handle.

// Deletes every element; 0 for a map that is not created yet.
NTSTATUS ClearBpfMap(bpf_map *map);

struct BpfMapMapping {
    ULONG64 Length;
    void *Address;
};
// Maps the whole value area of a memory-mappable map, shared, with the
// protection; the caller releases it with munmap(Address, Length).
NTSTATUS MmapWholeMap(bpf_map *map, int protection, BpfMapMapping *result);

// The object's map of the formatted name (at most 255 characters), or null.
bpf_map *FindMapByNameFormat(bpf_object *object, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Copies size bytes to the start of a memory-mappable map's memory through a
// shared mapping; bytes beyond size keep their contents.
NTSTATUS CopyIntoMmapableMap(bpf_map *map, const void *data, ULONG64 size);
