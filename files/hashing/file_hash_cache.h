#pragma once
// FileHashCache: SHA-256 and MD5 of the file an event names, kept per
// (device, inode) with the change time and device mount counter they were
// taken at, in a bounded LRU table. A file is opened as the event's process
// sees it and accepted only when a stat of the opened file still matches the
// event, so a file replaced in between is never cached under the old
// identity.
//
// Class 0x4B5 (ProcessFileHashCache) is the process-wide instance and opens
// a process image through procfs when its path cannot be reached; 0x4B6 is a
// private instance that opens only the path.
//
// Hashing runs outside every table lock: a miss marks the file in flight,
// hashes, then re-checks the bucket and inserts; a second asker of the same
// file version waits for that one result instead of hashing again.

#include <sys/stat.h>

#include "bpf/uprobes/mount_ns_file_handler.h"
#include "core/object.h"
#include "files/hashing/file_hasher.h"
#include "runtime/base/list.h"
#include "runtime/sync/locks.h"
#include "runtime/tables/hash_table.h"

class IBpfLoader;
class IBpfMaps;

inline constexpr ULONG CLID_ProcessFileHashCache = 0x4B5;
inline constexpr ULONG CLID_FileHashCache = 0x4B6;
inline constexpr ULONG IID_IFileHashCache = 52002;

inline constexpr ULONG QV_TAG_FILE_HASH_CACHE_ENTRY = 923;
inline constexpr ULONG64 FILE_HASH_CACHE_MIN_ENTRIES = 16384;
inline constexpr ULONG64 FILE_HASH_CACHE_MAX_ENTRIES = 131072;
inline constexpr ULONG FILE_HASH_CACHE_BUCKETS = 128;
inline constexpr ULONG64 OVERLAYFS_MAGIC_NUMBER = 0x794C7630;
// The file opened is not the file the event described.
inline constexpr NTSTATUS STATUS_FILE_IDENTITY_MISMATCH = STATUS_NAMESPACE_NOT_FOUND;

// The file as the kernel reported it in the event.
struct FileMetaData {
    ULONG64 Inode;
    ULONG64 CtimeNs;    // nanoseconds since 1970
    ULONG DeviceId;     // in st_dev's encoding
    ULONG MountCounter; // dev_to_mnt_ctr of the device at the event
    ULONG64 MountNamespaceId;
    ULONG64 FsMagic;
    ULONG Pid;
    ULONG Uid; // file-system ids for the forked helper
    ULONG Gid;
};

// A counted narrow path: Size includes the terminating zero.
struct FILE_PATH_STRING {
    ULONG Size;
    const char *Text;
};

class IFileHashCache : public virtual IObject {
public:
    // Blobs (tag 34, the caller's) of the configured algorithms and the size.
    virtual NTSTATUS GetHashes(const FILE_PATH_STRING *path, const FileMetaData *metadata, PSIZED_BUFFER *sha256,
                               PSIZED_BUFFER *md5, ULONG64 *fileSize) = 0;
    virtual ULONG64 GetEntryCount() = 0;
    virtual NTSTATUS Initialize() = 0;
    virtual NTSTATUS AddHashAlgorithm(ULONG hashType) = 0;

protected:
    ~IFileHashCache() = default;
};

// RAM / 2.4 MB within 16384 .. 131072.
ULONG64 FileHashCacheCapacityForRam(ULONG64 totalRamBytes);

struct FileHashCacheKey {
    ULONG64 DeviceId;
    ULONG64 Inode;
};
static_assert(sizeof(FileHashCacheKey) == 16);

// Rotate-xor over the 16 key bytes.
ULONG64 FileHashCacheKeyHash(const FileHashCacheKey &key);

struct FileHashCacheEntry {
    HASH_ENTRY_LINKS BucketLinks;
    FileHashCacheKey Key;
    ULONG64 CtimeNs;
    ULONG MountCounter;
    UCHAR Sha256[32];
    UCHAR Md5[16];
    ULONG64 FileSize;
    LIST_ENTRY LruLinks;
};

class FileHashCache : public ObjectBase, public IFileHashCache {
public:
    // capacity 0: from the host's RAM.
    FileHashCache(ComponentContext *context, ULONG classId, ULONG64 capacity = 0);
    ~FileHashCache() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS GetHashes(const FILE_PATH_STRING *path, const FileMetaData *metadata, PSIZED_BUFFER *sha256,
                       PSIZED_BUFFER *md5, ULONG64 *fileSize) override;
    ULONG64 GetEntryCount() override;
    // Through the component model: FileHasher (0x4B1) and the maps (0x47A).
    NTSTATUS Initialize() override;
    NTSTATUS AddHashAlgorithm(ULONG hashType) override;

    // The same with the parts given (the cache takes its own references).
    NTSTATUS Initialize(IFileHasher *hasher, IBpfLoader *loader, IBpfMaps *maps);

    ULONG64 GetCapacity() const { return m_Capacity; }

protected:
    // Descriptor or -1 with errno.
    virtual int OpenImageFile(const char *path, const FileMetaData *metadata, int *helperPid, bool *openedByHelper,
                              ULONG64 *size);

private:
    struct InFlight;
    struct HashResult {
        NTSTATUS Status;
        UCHAR Sha256[32];
        UCHAR Md5[16];
        ULONG64 FileSize;
    };
    class Traits final : public IHashTableTraits {
    public:
        ULONG64 HashEntry(const HASH_ENTRY_LINKS *entry) override;
        ULONG64 HashKey(const void *key) override;
    };
    class Locator;

    NTSTATUS InitializeTable();
    NTSTATUS FinishInitialize();
    void HashImageFile(const char *path, const FileMetaData *metadata, HashResult *result);
    bool CheckImageMetadata(const char *path, const FileMetaData *metadata, const struct stat &st);
    // Under the bucket lock; the evicted entry of another bucket comes back.
    FileHashCacheEntry *Insert(ULONG bucket, Locator *locator, FileHashCacheEntry *entry);
    void MoveToFront(FileHashCacheEntry *entry);
    void RemoveEntry(ULONG bucket, FileHashCacheEntry *entry);
    void Store(FileHashCacheEntry *entry, const FileMetaData *metadata, const HashResult &result);
    NTSTATUS HandOut(const UCHAR *sha256, const UCHAR *md5, PSIZED_BUFFER *sha256Out, PSIZED_BUFFER *md5Out);
    // The table part of a miss: re-check, then update, insert or remove.
    void Record(const FileHashCacheKey &key, const FILE_PATH_STRING *path, const FileMetaData *metadata,
                const HashResult &result);

    ULONG m_ClassId;
    ULONG64 m_Capacity;
    ULONG64 m_Count = 0;
    Traits m_Traits;
    HashTable m_Table;
    bool m_TableReady = false;
    LIST_ENTRY m_Lru;
    Mutex m_LruLock;
    Mutex m_InFlightLock;
    LIST_ENTRY m_InFlight;
    IFileHasher *m_Hasher = nullptr;
    IBpfMaps *m_Maps = nullptr;
    HashTypeSlots m_Slots;
    MountNamespaceFileHandler m_FileHandler;
};
