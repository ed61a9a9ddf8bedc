#include "bpf/uprobes/uprobe_registry.h"

#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr int kPool = 1;

const char *const kProgramNames[UPROBE_PROGRAM_COUNT + 1] = {
    "env_variable_clearenv_uprobe",
    "env_variable_putenv_uprobe",
    "env_variable_setenv_uprobe",
    "cdp_golang_tls_write_uprobe",
    "cdp_golang_tls_read_uprobe",
    "cdp_openssl_write_uprobe",
    "cdp_openssl_write_uretprobe",
    "cdp_openssl_write_ex_uprobe",
    "cdp_openssl_write_ex_uretprobe",
    "cdp_openssl_read_uprobe",
    "cdp_openssl_read_uretprobe",
    "cdp_openssl_read_ex_uprobe",
    "cdp_openssl_read_ex_uretprobe",
    "php_visibility_php_execute_script_uprobe",
    "php_visibility_exec_zend_hash_add_empty_element_uprobe",
    "php_visibility_compile_compile_file_uprobe",
    "php_visibility_extended_zend_prepare_string_uprobe",
    "php_visibility_extended_base64_decode_uretprobe",
    "ProgCount",
};

constexpr const char *Name(ULONG index) { return index < UPROBE_PROGRAM_NONE ? kProgramNames[index] : nullptr; }

constexpr UprobeProgramEntry Entry(ULONG feature, const char *symbol, ULONG uprobe, ULONG uretprobe, UCHAR prefix = 0)
{
    return UprobeProgramEntry{feature, nullptr, symbol, prefix, uprobe, uretprobe, Name(uprobe), Name(uretprobe)};
}

constexpr ULONG kNone = UPROBE_PROGRAM_NONE;

const UprobeProgramEntry kGoTls[] = {
    Entry(0, "crypto/tls.(*Conn).Write", UPROBE_PROGRAM_GO_TLS_WRITE, kNone),
    Entry(0, "crypto/tls.(*Conn).Read.deferwrap1", UPROBE_PROGRAM_GO_TLS_READ, kNone),
    Entry(0, "crypto/tls.(*Conn).Read.func1", UPROBE_PROGRAM_GO_TLS_READ, kNone),
    Entry(0, "crypto/tls.(*Conn).Read.dwrap.", UPROBE_PROGRAM_GO_TLS_READ, kNone, 1),
};
const UprobeProgramEntry kOpenSsl[] = {
    Entry(1, "SSL_write", UPROBE_PROGRAM_SSL_WRITE, UPROBE_PROGRAM_SSL_WRITE_RET),
    Entry(1, "SSL_write_ex", UPROBE_PROGRAM_SSL_WRITE_EX, UPROBE_PROGRAM_SSL_WRITE_EX_RET),
    Entry(1, "SSL_read", UPROBE_PROGRAM_SSL_READ, UPROBE_PROGRAM_SSL_READ_RET),
    Entry(1, "SSL_read_ex", UPROBE_PROGRAM_SSL_READ_EX, UPROBE_PROGRAM_SSL_READ_EX_RET),
};
const UprobeProgramEntry kLibcEnv[] = {
    Entry(2, "clearenv", UPROBE_PROGRAM_ENV_CLEARENV, kNone),
    Entry(2, "putenv", UPROBE_PROGRAM_ENV_PUTENV, kNone),
    Entry(2, "setenv", UPROBE_PROGRAM_ENV_SETENV, kNone),
};
// No record is defined for zend_hash_add_empty_element (the exec feature's
// hook), so the object does not declare its program and the exec feature
// attaches nothing; its index keeps its counters.
const UprobeProgramEntry kPhp[] = {
    Entry(3, "php_execute_script", UPROBE_PROGRAM_PHP_EXECUTE_SCRIPT, kNone),
    Entry(4, "compile_file", UPROBE_PROGRAM_PHP_COMPILE_FILE, kNone),
    Entry(6, "zend_prepare_string_for_scanning", UPROBE_PROGRAM_PHP_PREPARE_STRING, kNone),
    Entry(6, "php_base64_decode_ex", kNone, UPROBE_PROGRAM_PHP_BASE64_DECODE_RET),
    Entry(6, "php_base64_decode_ex_default", kNone, UPROBE_PROGRAM_PHP_BASE64_DECODE_RET),
    Entry(6, "php_base64_decode_ex_avx2", kNone, UPROBE_PROGRAM_PHP_BASE64_DECODE_RET),
    Entry(6, "php_base64_decode_ex_avx512", kNone, UPROBE_PROGRAM_PHP_BASE64_DECODE_RET),
    Entry(6, "php_base64_decode_ex_avx512_vbmi", kNone, UPROBE_PROGRAM_PHP_BASE64_DECODE_RET),
    Entry(6, "php_base64_decode_ex_ssse3", kNone, UPROBE_PROGRAM_PHP_BASE64_DECODE_RET),
};

template <typename T>
T *Grow(T *items, size_t count, size_t capacity)
{
    auto *larger = static_cast<T *>(ExAllocatePoolWithTag(kPool, sizeof(T) * capacity, QV_TAG_UPROBE));
    if (larger == nullptr) {
        return nullptr;
    }
    if (count > 0) {
        memcpy(static_cast<void *>(larger), items, sizeof(T) * count);
    }
    ExFreePoolWithTag(items, QV_TAG_UPROBE);
    return larger;
}

} // namespace

namespace {

bool StartsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// "", or a version: digits and dots only.
bool IsVersion(const char *text)
{
    for (; *text != 0; ++text) {
        if ((*text < '0' || *text > '9') && *text != '.') {
            return false;
        }
    }
    return true;
}

} // namespace

bool ClassifyUprobeCandidate(const char *path, ULONG *type)
{
    if (path == nullptr) {
        return false;
    }
    const char *slash = strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    const size_t length = strlen(name);
    const bool sharedObject = length > 3 && strcmp(name + length - 3, ".so") == 0;
    if (StartsWith(name, "libc.so") || (StartsWith(name, "libc-") && sharedObject)) {
        *type = UPROBE_TYPE_LIBC_ENV;
        return true;
    }
    if (StartsWith(name, "libssl.so")) {
        *type = UPROBE_TYPE_OPENSSL;
        return true;
    }
    const char *version = nullptr;
    if (StartsWith(name, "php-fpm") || StartsWith(name, "php-cgi")) {
        version = name + 7;
    } else if (StartsWith(name, "php")) {
        version = name + 3;
    }
    char versionText[64];
    if (version == nullptr && StartsWith(name, "libphp") && sharedObject && length - 9 < sizeof(versionText)) {
        memcpy(versionText, name + 6, length - 9);
        versionText[length - 9] = 0;
        version = versionText;
    }
    if (version != nullptr && IsVersion(version)) {
        *type = UPROBE_TYPE_PHP;
        return true;
    }
    return false;
}

bool ClassifyUprobeMapping(const char *path, ULONG mappingType, bool goTlsEnabled, ULONG *type)
{
    if (ClassifyUprobeCandidate(path, type)) {
        return true;
    }
    if (path == nullptr || mappingType != MMAP_BINARY || !goTlsEnabled) {
        return false;
    }
    *type = UPROBE_TYPE_GO_TLS;
    return true;
}

const char *UprobeProgramName(ULONG index) { return index <= UPROBE_PROGRAM_NONE ? kProgramNames[index] : ""; }

// ---- Registry ------------------------------------------------------------------------

UprobeProgramRegistry::~UprobeProgramRegistry() { Free(); }

void UprobeProgramRegistry::Free()
{
    for (size_t i = 0; i < m_TypeCount; ++i) {
        ExFreePoolWithTag(m_Types[i].Entries, QV_TAG_UPROBE);
    }
    ExFreePoolWithTag(m_Types, QV_TAG_UPROBE);
    m_Types = nullptr;
    m_TypeCount = 0;
    m_TypeCapacity = 0;
}

NTSTATUS UprobeProgramRegistry::Build()
{
    struct {
        ULONG Type;
        const UprobeProgramEntry *Entries;
        size_t Count;
    } const types[] = {
        {UPROBE_TYPE_GO_TLS, kGoTls, std::size(kGoTls)},
        {UPROBE_TYPE_OPENSSL, kOpenSsl, std::size(kOpenSsl)},
        {UPROBE_TYPE_LIBC_ENV, kLibcEnv, std::size(kLibcEnv)},
        {UPROBE_TYPE_PHP, kPhp, std::size(kPhp)},
    };
    for (const auto &type : types) {
        const NTSTATUS status = Emplace(type.Type, type.Entries, type.Count);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add programs for uprobe_type %u: %!STATUS!", type.Type, status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS UprobeProgramRegistry::Emplace(ULONG type, const UprobeProgramEntry *entries, size_t count)
{
    size_t position = 0;
    while (position < m_TypeCount && m_Types[position].Type < type) {
        ++position;
    }
    if (position == m_TypeCount || m_Types[position].Type != type) {
        if (m_TypeCount == m_TypeCapacity) {
            const size_t capacity = m_TypeCapacity == 0 ? 1 : m_TypeCapacity * 2;
            TypeEntries *grown = Grow(m_Types, m_TypeCount, capacity);
            if (grown == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to emplace UprobeType %u in registry: %!STATUS!", type,
                         STATUS_INSUFFICIENT_RESOURCES);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            m_Types = grown;
            m_TypeCapacity = capacity;
        }
        memmove(&m_Types[position + 1], &m_Types[position], sizeof(TypeEntries) * (m_TypeCount - position));
        m_Types[position] = TypeEntries{type, nullptr, 0, 0};
        ++m_TypeCount;
    }
    TypeEntries &slot = m_Types[position];
    for (size_t i = 0; i < count; ++i) {
        if (slot.Count == slot.Capacity) {
            if (slot.Capacity > SIZE_MAX / 2 / sizeof(UprobeProgramEntry)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add program entry for UprobeType %u at index %zu: %!STATUS!",
                         type, i, STATUS_INTEGER_OVERFLOW);
                return STATUS_INTEGER_OVERFLOW;
            }
            const size_t capacity = slot.Capacity == 0 ? 1 : slot.Capacity * 2;
            UprobeProgramEntry *grown = Grow(slot.Entries, slot.Count, capacity);
            if (grown == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add program entry for UprobeType %u at index %zu: %!STATUS!",
                         type, i, STATUS_INSUFFICIENT_RESOURCES);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            slot.Entries = grown;
            slot.Capacity = capacity;
        }
        slot.Entries[slot.Count++] = entries[i];
    }
    return STATUS_SUCCESS;
}

const UprobeProgramEntry *UprobeProgramRegistry::Lookup(ULONG type, size_t *count) const
{
    size_t low = 0;
    size_t high = m_TypeCount;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (m_Types[middle].Type <= type) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low > 0 && m_Types[low - 1].Type == type && m_Types[low - 1].Count > 0) {
        *count = m_Types[low - 1].Count;
        return m_Types[low - 1].Entries;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Invalid UprobeType = %u", type);
    *count = 0;
    return nullptr;
}

// ---- Offset cache of an entry ------------------------------------------------------------

bool InodeCacheEntry::FindOffset(const char *symbol, LONG64 *offset) const
{
    ULONG low = 0;
    ULONG high = OffsetCount;
    while (low < high) {
        const ULONG middle = low + (high - low) / 2;
        const int order = strcmp(Offsets[middle].Symbol, symbol);
        if (order == 0) {
            *offset = Offsets[middle].Offset;
            return true;
        }
        if (order < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return false;
}

bool InodeCacheEntry::InsertOffset(const char *symbol, LONG64 offset)
{
    if (OffsetCount == OffsetCapacity) {
        const ULONG capacity = OffsetCapacity == 0 ? 1 : OffsetCapacity * 2;
        UprobeOffsetCacheItem *grown = Grow(Offsets, OffsetCount, capacity);
        if (grown == nullptr) {
            return false;
        }
        Offsets = grown;
        OffsetCapacity = capacity;
    }
    ULONG position = 0;
    while (position < OffsetCount && strcmp(Offsets[position].Symbol, symbol) < 0) {
        ++position;
    }
    memmove(&Offsets[position + 1], &Offsets[position], sizeof(UprobeOffsetCacheItem) * (OffsetCount - position));
    Offsets[position] = UprobeOffsetCacheItem{symbol, offset};
    ++OffsetCount;
    return true;
}

// ---- Inode cache ------------------------------------------------------------------------

ULONG64 InodeCacheHash(const InodeCacheKey &key)
{
    unsigned char bytes[sizeof(InodeCacheKey)];
    memcpy(bytes, &key, sizeof(bytes));
    ULONG64 h = 0;
    for (unsigned char b : bytes) {
        h ^= ((h << 10) | (h >> 54)) + b;
    }
    return h;
}

ULONG64 InodeHashTable::Traits::HashEntry(const HASH_ENTRY_LINKS *links)
{
    return InodeCacheHash(CONTAINING_RECORD(const_cast<HASH_ENTRY_LINKS *>(links), InodeCacheEntry, HashLinks)->Key);
}

ULONG64 InodeHashTable::Traits::HashKey(const void *key) { return InodeCacheHash(*static_cast<const InodeCacheKey *>(key)); }

class InodeHashTable::Locator final : public HashTableLocator {
protected:
    ULONG CompareEntry(HASH_ENTRY_LINKS *links, const void *key) override
    {
        const auto *entry = CONTAINING_RECORD(links, InodeCacheEntry, HashLinks);
        return memcmp(&entry->Key, key, sizeof(InodeCacheKey)) == 0 ? HASH_LOCATE_EQUAL : HASH_LOCATE_CONTINUE;
    }
};

InodeHashTable::~InodeHashTable() { Destroy(); }

NTSTATUS InodeHashTable::Initialize()
{
    if (m_Initialized) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = HashTable::Initialize(&m_Traits, INODE_CACHE_BUCKETS, TRUE, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HashTable::Initialize failed: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize the hash table: %!STATUS!", status);
    }
    SetGrowThreshold(8);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = m_LruLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize lock for the LRU list: %!STATUS!", status);
        return status;
    }
    m_Initialized = true;
    return STATUS_SUCCESS;
}

void InodeHashTable::FreeEntry(InodeCacheEntry *entry)
{
    ExFreePoolWithTag(entry->Offsets, QV_TAG_UPROBE);
    ExFreePoolWithTag(entry, QV_TAG_UPROBE);
}

NTSTATUS InodeHashTable::LookupOrInsert(ULONG64 inode, ULONG64 ctimeNs, ULONG mountCounter, ULONG deviceId,
                                        ULONG type, InodeCacheEntry **entry)
{
    *entry = nullptr;
    if (!m_Initialized) {
        return STATUS_UPROBE_NOT_ACTIVE;
    }
    const InodeCacheKey key{inode, ctimeNs, deviceId, mountCounter};
    AcquireShared();
    ULONG bucket = 0;
    GetBucketIndex(&key, &bucket);
    LockBucketExclusive(bucket);
    Locator locator;
    HASH_ENTRY_LINKS *found = nullptr;
    if (NT_SUCCESS(FindInBucket(bucket, &key, &locator, &found))) {
        InodeCacheEntry *hit = CONTAINING_RECORD(found, InodeCacheEntry, HashLinks);
        m_LruLock.Acquire();
        RemoveEntryList(&hit->LruLinks);
        InsertTailList(&m_Lru, &hit->LruLinks);
        m_LruLock.Release();
        UnlockBucket(bucket);
        ReleaseShared();
        *entry = hit;
        return STATUS_SUCCESS;
    }
    auto *made = static_cast<InodeCacheEntry *>(ExAllocatePoolWithTag(kPool, sizeof(InodeCacheEntry), QV_TAG_UPROBE));
    if (made == nullptr) {
        UnlockBucket(bucket);
        ReleaseShared();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(made, 0, sizeof(*made));
    made->Key = key;
    made->BucketIndex = bucket;
    made->Type = type;

    InodeCacheEntry *evicted = nullptr;
    m_LruLock.Acquire();
    if (m_Count >= m_Capacity && !IsListEmpty(&m_Lru)) {
        evicted = CONTAINING_RECORD(m_Lru.Flink, InodeCacheEntry, LruLinks);
        RemoveEntryList(&evicted->LruLinks);
        --m_Count;
    }
    m_LruLock.Release();
    InsertInBucket(bucket, &locator, &made->HashLinks);
    m_LruLock.Acquire();
    InsertTailList(&m_Lru, &made->LruLinks);
    ++m_Count;
    m_LruLock.Release();
    if (evicted != nullptr) {
        if (evicted->BucketIndex != bucket) {
            UnlockBucket(bucket);
            LockBucketExclusive(evicted->BucketIndex);
            RemoveFromBucket(evicted->BucketIndex, &evicted->HashLinks);
            UnlockBucket(evicted->BucketIndex);
        } else {
            RemoveFromBucket(bucket, &evicted->HashLinks);
            UnlockBucket(bucket);
        }
        FreeEntry(evicted);
    } else {
        UnlockBucket(bucket);
    }
    ReleaseShared();
    *entry = made;
    return STATUS_SUCCESS;
}

void InodeHashTable::Remove(InodeCacheEntry *entry)
{
    if (entry == nullptr || !m_Initialized) {
        return;
    }
    AcquireShared();
    LockBucketExclusive(entry->BucketIndex);
    RemoveFromBucket(entry->BucketIndex, &entry->HashLinks);
    RemoveEntryList(&entry->LruLinks);
    --m_Count;
    UnlockBucket(entry->BucketIndex);
    ReleaseShared();
    FreeEntry(entry);
}

InodeCacheEntry *InodeHashTable::Oldest() const
{
    return IsListEmpty(&m_Lru) ? nullptr : CONTAINING_RECORD(m_Lru.Flink, InodeCacheEntry, LruLinks);
}

void InodeHashTable::Destroy()
{
    if (!m_Initialized) {
        return;
    }
    while (!IsListEmpty(&m_Lru)) {
        InodeCacheEntry *entry = CONTAINING_RECORD(m_Lru.Flink, InodeCacheEntry, LruLinks);
        RemoveEntryList(&entry->LruLinks);
        RemoveFromBucket(entry->BucketIndex, &entry->HashLinks);
        FreeEntry(entry);
    }
    m_Count = 0;
    m_LruLock.Destroy();
    m_Initialized = false;
}
