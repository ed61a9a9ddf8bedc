#pragma once
// IBpfMaps: the BPF map operations that the BpfLoader (class 0x47a,
// bpf/loader) hands out; here so that the sensor's cgroups reach them by
// class id.

#include "core/object.h"

inline constexpr ULONG IID_IBpfMaps = 50001;

// A caller's growable array of process ids; Pids is a pool block of
// QV_TAG_BPF_PID_VECTOR (bpf/maps/bpf_maps.h), freed with BpfPidVectorFree.
struct BpfPidVector {
    ULONG64 Count;
    ULONG64 Capacity;
    LONG *Pids;
};

// Called for each key of a walk; a negative result stops it.
using BpfMapKeyCallback = NTSTATUS (*)(void *context, ULONG64 mapId, const void *key);

class IBpfMaps : public virtual IObject {
public:
    virtual NTSTATUS GetUpidOfPid(LONG pid, ULONG64 *upid) = 0;
    virtual NTSTATUS GetPidsOfUpid(ULONG64 upid, BpfPidVector *pids) = 0;
    virtual NTSTATUS AddExcludedUpid(ULONG64 upid, LONG pid) = 0;
    virtual NTSTATUS UploadDfa(const char *name, const void *dfa, LONG dfaSize, ULONG64 metaSize) = 0;
    // Keeps its place in the table; nothing calls it.
    virtual NTSTATUS Reserved() = 0;
    virtual NTSTATUS GetMapIdByName(const char *name, ULONG64 *id) = 0;
    virtual NTSTATUS WriteMmapableMap(ULONG64 mapId, const void *data, ULONG64 size) = 0;
    virtual NTSTATUS ClearMap(ULONG64 mapId) = 0;
    virtual NTSTATUS LookupElement(ULONG64 mapId, const void *key, ULONG64 keySize, void *value, ULONG64 valueSize) = 0;
    virtual NTSTATUS UpdateElement(ULONG64 mapId, const void *key, ULONG64 keySize, const void *value,
                                   ULONG64 valueSize, ULONG64 flags) = 0;
    // position: at least four bytes and at least one key, kept by the caller
    // between calls. 0x105 when more elements may follow, 0 at the end.
    virtual NTSTATUS BatchLookup(ULONG64 mapId, ULONG64 keySize, ULONG64 valueSize, void *keys, void *values,
                                 ULONG64 capacity, ULONG *count, void *position, bool first) = 0;
    virtual NTSTATUS DeleteBatch(ULONG64 mapId, ULONG64 keySize, const void *keys, ULONG count, ULONG *deleted) = 0;
    virtual NTSTATUS ForEachKey(ULONG64 mapId, ULONG64 keySize, void *context, BpfMapKeyCallback callback) = 0;
    virtual NTSTATUS DeleteElement(ULONG64 mapId, const void *key, ULONG64 keySize) = 0;

protected:
    ~IBpfMaps() = default;
};

// The operations over the map table of a libbpf skeleton. The loader derives
// from it (beside its object base) and points it at its skeleton once opened;
// before that, and after SetSkeleton(nullptr) ahead of destroying the
// skeleton, every operation answers as for an invalid map id. No locks: every
// kernel call is atomic on its own.
