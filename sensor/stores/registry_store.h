#pragma once
// QvRegistry: the persistent four-level store (stores and collections named
// by GUID, records and values named by UTF-16 text) held in memory whole and
// written back whole to one file through a temporary file and a rename.

#include "runtime/base/ntstatus.h"
#include "sensor/stores/store_callbacks.h"

// The file, all integers little-endian, no header: a sequence of items, each
// a tag byte and its fields, nested by order (a store's collections follow
// it, a collection's records follow it, a record's values follow it).
inline constexpr UCHAR REGISTRY_TAG_STORE = 0x01;      // GUID
inline constexpr UCHAR REGISTRY_TAG_COLLECTION = 0x02; // GUID
inline constexpr UCHAR REGISTRY_TAG_RECORD = 0x03;     // u16 name bytes, name
inline constexpr UCHAR REGISTRY_TAG_VALUE = 0x04;      // u16 name bytes, name, u32 data bytes, data
// Record and value names are below this many bytes, in the file and in memory.
inline constexpr ULONG REGISTRY_MAX_NAME_BYTES = 0x8000;

// Pool tag indexes: root, nodes, value data, enumeration contexts and the
// file image are "Creg"; name copies taken from the file "Strg"; the second
// system-tag buffer "QVOb".
inline constexpr ULONG QV_TAG_REGISTRY = 905;
inline constexpr ULONG QV_TAG_REGISTRY_NAME = 2;
inline constexpr ULONG QV_TAG_REGISTRY_SYSTEM_TAGS = 3;

// File selection of QvRegistryReinitialize.
inline constexpr ULONG REGISTRY_MODE_DEFAULT = 0; // "Registry.bin"
inline constexpr ULONG REGISTRY_MODE_KM = 1;      // "Registry_km.bin": kernel-module build and control tool only
inline constexpr ULONG REGISTRY_MODE_TEST = 2;    // "TestRegistry.bin"

// Whether this build accepts REGISTRY_MODE_KM (the eBPF build does not).
#ifdef QV_KERNEL_MODULE_BUILD
inline constexpr bool REGISTRY_ACCEPTS_KM_MODE = true;
#else
inline constexpr bool REGISTRY_ACCEPTS_KM_MODE = false;
#endif

// The persistent store and its system-tag collection, record and values.
inline constexpr GUID REGISTRY_PERSISTENT_STORE_ID = {
    0x733c9a98, 0x7f6b, 0x4538, {0x9a, 0x35, 0x5c, 0x19, 0x5f, 0x22, 0x4c, 0x0d}};
inline constexpr GUID REGISTRY_SYSTEM_TAG_COLLECTION_ID = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x0b}};

// Loads the registry from the current file (created empty when missing); a
// loaded registry answers success at once. A file that cannot be read whole
// fails the load and stays as it is.
NTSTATUS QvRegistryInitialize();
// Flushes and frees the registry; nothing when none is loaded.
void QvRegistryUninitialize();
// Closes the registry, selects the mode's file and loads it. An unknown or
// refused mode gives STATUS_OBJECT_NAME_NOT_FOUND and leaves it closed.
NTSTATUS QvRegistryReinitialize(ULONG Mode);
// Writes the whole registry when it changed: the tree goes to the file with
// ".tmp" appended, is synced, and replaces the file by rename, and the folder
// is synced, before success is returned. When every attempt fails the last
// good file stays, the registry stays dirty and the failure is returned.
NTSTATUS QvRegistryFlushStore(STM_HANDLE Store);
// The replacement store takes the target's GUID after the target is deleted.
NTSTATUS QvRegistryReplaceStore(const GUID *Target, const GUID *Replacement);
// Deletes every collection of the store that Keep (Count pointers) lacks.
NTSTATUS QvRegistryDeleteCollectionsExcept(const GUID *Store, ULONG Count, const GUID *const *Keep);
NTSTATUS QvRegistryDeleteStore(const GUID *Store);
// Prints the tree, one line per node, through Print.
void QvRegistryDump(int (*Print)(const char *Format, ...));
// The operations table. A handle handed out by an open, a create or an
// enumeration step is counted until its close (the close slots also flush);
// an enumeration context counts the node it walks until it is closed. A
// deleted node leaves the tree at once and stays usable through the handles
// still open on it (a deleted store or collection takes no new children,
// STATUS_KEY_DELETED); it is freed at the last close, or when the registry
// closes.
const StmCallbacks *GetRegistryInterface();

// System tags: the bits of a 64-byte bitmap value and the u64 entries of a
// list value in the persistent store's system-tag record.
using SYSTEM_TAG_CALLBACK = NTSTATUS (*)(ULONG64 Tag, PVOID Context);
NTSTATUS EnumerateSystemTags(SYSTEM_TAG_CALLBACK Callback, PVOID Context);
bool IsSystemTagSet(const ULONG64 *Tag);
void PrintSystemTags();
