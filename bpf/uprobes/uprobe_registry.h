#pragma once
// The uprobe manager's two companions, used only under its lock: the program
// registry (which functions of which kind of file are probed, by which
// programs, under which feature) and the inode cache (per file identity, its
// kind and the symbol offsets already resolved), least recently used out
// past 1024 identities.

#include "runtime/base/list.h"
#include "runtime/base/ntstatus.h"
#include "runtime/sync/locks.h"
#include "runtime/tables/hash_table.h"

class MountNamespaceFileHandler;
struct InodeCacheEntry;

inline constexpr ULONG QV_TAG_UPROBE = 1496; // the manager's indexes, registry and inode cache
// The manager is not active (or the cache not initialised).
inline constexpr NTSTATUS STATUS_UPROBE_NOT_ACTIVE = STATUS_DEVICE_NOT_READY;

// Program indexes; UPROBE_PROGRAM_NONE means none.
enum UprobeProgramIndex : ULONG {
    UPROBE_PROGRAM_ENV_CLEARENV = 0,
    UPROBE_PROGRAM_ENV_PUTENV,
    UPROBE_PROGRAM_ENV_SETENV,
    UPROBE_PROGRAM_GO_TLS_WRITE,
    UPROBE_PROGRAM_GO_TLS_READ,
    UPROBE_PROGRAM_SSL_WRITE,
    UPROBE_PROGRAM_SSL_WRITE_RET,
    UPROBE_PROGRAM_SSL_WRITE_EX,
    UPROBE_PROGRAM_SSL_WRITE_EX_RET,
    UPROBE_PROGRAM_SSL_READ,
    UPROBE_PROGRAM_SSL_READ_RET,
    UPROBE_PROGRAM_SSL_READ_EX,
    UPROBE_PROGRAM_SSL_READ_EX_RET,
    UPROBE_PROGRAM_PHP_EXECUTE_SCRIPT,
    UPROBE_PROGRAM_PHP_HASH_ADD_EMPTY,
    UPROBE_PROGRAM_PHP_COMPILE_FILE,
    UPROBE_PROGRAM_PHP_PREPARE_STRING,
    UPROBE_PROGRAM_PHP_BASE64_DECODE_RET,
    UPROBE_PROGRAM_NONE = 18,
};
inline constexpr ULONG UPROBE_PROGRAM_COUNT = UPROBE_PROGRAM_NONE;

// The program's name, "ProgCount" for UPROBE_PROGRAM_NONE, "" past it.
const char *UprobeProgramName(ULONG index);

// Kinds of mapped file.
enum UprobeType : ULONG {
    UPROBE_TYPE_GO_TLS = 0,
    UPROBE_TYPE_LIBC_ENV = 2,
    UPROBE_TYPE_PHP = 4,
    UPROBE_TYPE_OPENSSL = 8,
};

// How a file was mapped: as the process's main executable or as a library.
enum uprobe_mmap_type_t : ULONG {
    MMAP_BINARY = 0,
    MMAP_SHARED_LIBRARY = 1,
};

using UprobeValidationHook = LONG (*)(MountNamespaceFileHandler *handler, const char *path, ULONG64 namespaceId,
                                      LONG pid, bool fromRundown, InodeCacheEntry *entry);

struct UprobeProgramEntry {
    ULONG FeatureId;
    UprobeValidationHook Validate; // null: none
    const char *Symbol;
    UCHAR SymbolPrefix;            // 1: Symbol is matched as a prefix
    ULONG UprobeIndex;
    ULONG UretprobeIndex;
    const char *UprobeProgram;     // null when UprobeIndex is none
    const char *UretprobeProgram;  // null when UretprobeIndex is none
};

class UprobeProgramRegistry {
public:
    UprobeProgramRegistry() = default;
    ~UprobeProgramRegistry();
    UprobeProgramRegistry(const UprobeProgramRegistry &) = delete;
    UprobeProgramRegistry &operator=(const UprobeProgramRegistry &) = delete;

    // The built-in table: types 0, 8, 2 and 4.
    NTSTATUS Build();
    NTSTATUS Emplace(ULONG type, const UprobeProgramEntry *entries, size_t count);
    // The type's entries in insertion order, or null (logged) for an unknown
    // type.
    const UprobeProgramEntry *Lookup(ULONG type, size_t *count) const;
    void Free();

private:
    struct TypeEntries {
        ULONG Type;
        UprobeProgramEntry *Entries;
        size_t Count;
        size_t Capacity;
    };
    TypeEntries *m_Types = nullptr;
    size_t m_TypeCount = 0;
    size_t m_TypeCapacity = 0;
};

// The type of a mapped file by its name, for the mapping events that arrive
// without one (no delivered content classifies them here): the C library
// ("libc.so.6", "libc-2.31.so"), libssl ("libssl.so.3") and the PHP
// interpreter ("php", "php8.2", "php-fpm8.2", "php-cgi", "libphp8.2.so").
// False for any other file; Go programs are not told by their name.
bool ClassifyUprobeCandidate(const char *path, ULONG *type);

// The same for a file mapped with mappingType (`uprobe_mmap_type_t`): while
// the Go TLS feature is on, a main executable that no name tells is a Go TLS
// candidate. Whether it is a Go program shows in its symbols when the
// manager attaches, and a file without them is excluded after that one
// look, as every Go candidate is. While the feature is off such files stay
// none of the probes' and keep being reported; turning it on brings a
// rundown that offers them again.
bool ClassifyUprobeMapping(const char *path, ULONG mappingType, bool goTlsEnabled, ULONG *type);

// A resolved symbol of a cached file.
struct UprobeOffsetCacheItem {
    const char *Symbol; // the registry's static text
    LONG64 Offset;
};

struct InodeCacheKey {
    ULONG64 Inode;
    ULONG64 CtimeNs;
    ULONG64 DeviceId;
    ULONG64 MountCounter;
};
static_assert(sizeof(InodeCacheKey) == 32);

struct InodeCacheEntry {
    HASH_ENTRY_LINKS HashLinks;
    LIST_ENTRY LruLinks;
    InodeCacheKey Key;
    ULONG BucketIndex;
    UprobeOffsetCacheItem *Offsets; // sorted by strcmp of Symbol
    ULONG OffsetCount;
    ULONG OffsetCapacity;
    ULONG Type;

    // The cached offset of the symbol, or false.
    bool FindOffset(const char *symbol, LONG64 *offset) const;
    // Inserts in order; false (and no change) when memory is short.
    bool InsertOffset(const char *symbol, LONG64 offset);
};

inline constexpr ULONG INODE_CACHE_CAPACITY = 1024;
inline constexpr ULONG INODE_CACHE_BUCKETS = 128;

// The cache's hash of a key: h = h ^ (rotl(h, 10) + byte) over its 32 bytes.
ULONG64 InodeCacheHash(const InodeCacheKey &key);

class InodeHashTable : private HashTable {
public:
    explicit InodeHashTable(ULONG capacity = INODE_CACHE_CAPACITY) : m_Capacity(capacity) {}
    ~InodeHashTable() override;

    // The cache's own set-up (the table's four-argument one stays private).
    NTSTATUS Initialize();
    // The entry of the identity (moved to the most recent end), or a new
    // one of the type; the least recently used entry goes when the cache is
    // full. The entry stays owned by the cache.
    NTSTATUS LookupOrInsert(ULONG64 inode, ULONG64 ctimeNs, ULONG mountCounter, ULONG deviceId, ULONG type,
                            InodeCacheEntry **entry);
    void Remove(InodeCacheEntry *entry);
    ULONG Count() const { return m_Count; }
    // The least recently used entry, or null (for tests).
    InodeCacheEntry *Oldest() const;

private:
    using HashTable::Initialize;
    struct Traits final : IHashTableTraits {
        ULONG64 HashEntry(const HASH_ENTRY_LINKS *entry) override;
        ULONG64 HashKey(const void *key) override;
    };
    class Locator;
    void FreeEntry(InodeCacheEntry *entry);
    void Destroy();

    Traits m_Traits{};
    bool m_Initialized = false;
    LIST_ENTRY m_Lru{&m_Lru, &m_Lru}; // oldest first
    Mutex m_LruLock;
    ULONG m_Count = 0;
    ULONG m_Capacity;
};
