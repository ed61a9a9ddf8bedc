#pragma once
// The volatile store: the in-memory storage back end for every store but the
// persistent one. Up to five roots (stores), each an ordered table of
// collections; a collection is split into a fixed number of partitions, each
// an ordered table of records; a record holds blocks of eight value slots,
// with values of up to 8 bytes kept in the slot and value names shared
// through a reference-counted name cache. Only volatile collections and
// records are accepted.
//
// Locking: the store guards its root slots and each root's collections table.
// Partitions, records and values are guarded by the caller's partition locks
// (shared to read and enumerate, exclusive to create, write and delete).
// Record references change atomically. A collection or store deleted while
// records of it are still referenced leaves those records readable through
// their handles; they are freed at their last close. Roots and collections
// count their handles (an enumeration holds its collection): a deleted one
// leaves its table at once and, while held, stays usable as a deleted one
// (new children refused with STATUS_KEY_DELETED, enumerations find nothing)
// until its last close. Enumerations keep their own position, so several may
// walk one partition at the same time.

#include "runtime/base/ntstatus.h"
#include "sensor/stores/store_callbacks.h"

// Pool tag indexes.
inline constexpr ULONG QV_TAG_STM_VALUE_BLOCK = 945;  // "ST00"
inline constexpr ULONG QV_TAG_STM_VALUE_DATA = 946;   // "ST01": value data over 8 bytes
inline constexpr ULONG QV_TAG_STM_NAME_CACHE = 947;   // "ST02"
inline constexpr ULONG QV_TAG_STM_NAME_ENTRY = 948;   // name cache table elements
inline constexpr ULONG QV_TAG_PTN_ROOT = 954;         // "SP00"
inline constexpr ULONG QV_TAG_PTN_COLLECTION = 955;   // "SP10": collections table elements
inline constexpr ULONG QV_TAG_PTN_PARTITIONS = 956;   // "SP20"
inline constexpr ULONG QV_TAG_PTN_RECORD = 957;       // "SP30": records table elements
inline constexpr ULONG QV_TAG_PTN_ENUMERATION = 958;  // "SP40"
inline constexpr ULONG QV_TAG_PTN_RECORD_NAME = 959;  // "SP50"
inline constexpr ULONG QV_TAG_PTN_RECORD_INDEX = 960; // "SP60": a partition's hash index of its records

inline constexpr ULONG VOLATILE_STORE_ROOT_SLOTS = 5;
inline constexpr ULONG VOLATILE_STORE_MAX_PARTITIONS = 35791394;
inline constexpr ULONG VOLATILE_STORE_MAX_RECORD_NAME_BYTES = 0xFFFD;
inline constexpr ULONG VOLATILE_STORE_SLOTS_PER_BLOCK = 8;
// Values up to this length live in their slot.
inline constexpr ULONG VOLATILE_STORE_INLINE_VALUE_BYTES = 8;

// The store's memory: allocate(pool flag, size, tag index) and free(block,
// tag index). By default ExAllocatePoolWithTag and ExFreePoolWithTag.
using STM_ALLOCATE_ROUTINE = PVOID (*)(ULONG PoolFlag, SIZE_T Size, ULONG Tag);
using STM_FREE_ROUTINE = void (*)(PVOID Block, ULONG Tag);

// Installs the routines that the next VolatileStoreInitialize keeps; when
// either is null at that point both defaults are installed.
void VolatileStoreSetAllocationRoutines(STM_ALLOCATE_ROUTINE Allocate, STM_FREE_ROUTINE Free);

// Called by the storage manager's creation and shutdown. Uninitialize frees
// everything, also roots, collections and records still held, and unsets the
// routines.
NTSTATUS VolatileStoreInitialize();
void VolatileStoreUninitialize();

// The operations table (revision 2.0).
const StmCallbacks *GetVolatileStoreInterface();

// Value names held from the store's name cache, so that a writer naming
// its values alike (a collection's attributes) does not find the name in
// the cache for each new value. Hold fails as a write's finding of the name
// would; every held name is released before VolatileStoreUninitialize.
NTSTATUS VolatileStoreHoldName(PCUNICODE_STRING Name, STM_HANDLE *Held);
void VolatileStoreReleaseHeldName(STM_HANDLE Held);
// The table's WriteValue of the value named by a held name.
NTSTATUS VolatileStoreWriteHeldValue(STM_HANDLE Record, STM_HANDLE Held, ValueBuffer *Value);

// A hint beside the table: starts fetching the part of the partition's
// record index where the name's record is looked up, so that the lookup
// that follows soon finds it in the cache. Needs no lock and changes
// nothing; the partition must stay open meanwhile.
void VolatileStorePrefetchRecord(STM_HANDLE Partition, PCUNICODE_STRING Name);
