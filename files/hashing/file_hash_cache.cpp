#include "files/hashing/file_hash_cache.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/component_manager.h"
#include "core/ibpf_maps.h"
#include "files/hashing/fs_id_scope.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/sync/event.h"
#include "runtime/text/strings.h"

namespace {

constexpr int kPool = 1;
constexpr ULONG CLID_BpfLoaderMaps = 0x47A;
constexpr ULONG64 kDevToMountCounterMap = 240; // dev_to_mnt_ctr: u32 device id -> u32 mount counter

bool IsProcPath(const FILE_PATH_STRING *path) { return path->Size > 6 && strncmp(path->Text, "/proc/", 6) == 0; }

} // namespace

// One miss being hashed; askers of the same file version wait on it.
struct FileHashCache::InFlight {
    LIST_ENTRY Links;
    FileHashCacheKey Key;
    ULONG64 CtimeNs;
    ULONG MountCounter;
    ULONG References; // the hasher and each waiter, under m_InFlightLock
    QV_EVENT Done;
    HashResult Result;
};

ULONG64 FileHashCacheCapacityForRam(ULONG64 totalRamBytes)
{
    ULONG64 capacity = totalRamBytes / 2400000;
    if (capacity < FILE_HASH_CACHE_MIN_ENTRIES) {
        capacity = FILE_HASH_CACHE_MIN_ENTRIES;
    }
    if (capacity > FILE_HASH_CACHE_MAX_ENTRIES) {
        capacity = FILE_HASH_CACHE_MAX_ENTRIES;
    }
    return capacity;
}

ULONG64 FileHashCacheKeyHash(const FileHashCacheKey &key)
{
    unsigned char bytes[sizeof(FileHashCacheKey)];
    memcpy(bytes, &key, sizeof(bytes));
    ULONG64 h = 0;
    for (unsigned char b : bytes) {
        h ^= ((h << 10) | (h >> 54)) + b;
    }
    return h;
}

ULONG64 FileHashCache::Traits::HashEntry(const HASH_ENTRY_LINKS *links)
{
    return FileHashCacheKeyHash(
        CONTAINING_RECORD(const_cast<HASH_ENTRY_LINKS *>(links), FileHashCacheEntry, BucketLinks)->Key);
}

ULONG64 FileHashCache::Traits::HashKey(const void *key)
{
    return FileHashCacheKeyHash(*static_cast<const FileHashCacheKey *>(key));
}

// Buckets are kept in descending key order: the walk stops at the first
// smaller key, where a new entry goes.
class FileHashCache::Locator final : public HashTableLocator {
protected:
    ULONG CompareEntry(HASH_ENTRY_LINKS *links, const void *key) override
    {
        const auto *entry = CONTAINING_RECORD(links, FileHashCacheEntry, BucketLinks);
        const int order = memcmp(&entry->Key, key, sizeof(FileHashCacheKey));
        if (order == 0) {
            return HASH_LOCATE_EQUAL;
        }
        return order < 0 ? HASH_LOCATE_BEFORE : HASH_LOCATE_CONTINUE;
    }
};

FileHashCache::FileHashCache(ComponentContext *context, ULONG classId, ULONG64 capacity)
    : ObjectBase(context), m_ClassId(classId), m_Capacity(capacity)
{
    if (m_Capacity == 0) {
        struct sysinfo info {};
        const ULONG64 ram = sysinfo(&info) == 0 ? static_cast<ULONG64>(info.totalram) * info.mem_unit : 0;
        m_Capacity = FileHashCacheCapacityForRam(ram);
    }
    InitializeListHead(&m_Lru);
    InitializeListHead(&m_InFlight);
}

FileHashCache::~FileHashCache()
{
    if (m_TableReady) {
        m_Table.AcquireShared();
        for (ULONG bucket = 0; bucket < m_Table.GetBucketCount(); ++bucket) {
            m_Table.LockBucketExclusive(bucket);
            HASH_ENTRY_LINKS *head = m_Table.GetBucketHead(bucket);
            while (head->Flink != head) {
                HASH_ENTRY_LINKS *links = head->Flink;
                m_Table.RemoveFromBucket(bucket, links);
                ExFreePoolWithTag(CONTAINING_RECORD(links, FileHashCacheEntry, BucketLinks),
                                  QV_TAG_FILE_HASH_CACHE_ENTRY);
            }
            m_Table.UnlockBucket(bucket);
        }
        InitializeListHead(&m_Lru);
        m_Count = 0;
        m_Table.ReleaseShared();
    }
    ReleaseInterface(m_Hasher);
    ReleaseInterface(m_Maps);
    m_LruLock.Destroy();
    m_InFlightLock.Destroy();
}

NTSTATUS FileHashCache::QueryInterface(ULONG interfaceId, void **object)
{
    IFileHashCache *view = this;
    if (interfaceId == IID_IObject) {
        // The IObject inside the view, not the view itself.
        return GiveInterface(static_cast<IObject *>(view), object);
    }
    if (interfaceId == IID_IFileHashCache) {
        return GiveInterface(view, object);
    }
    return RefuseInterface(object);
}

NTSTATUS FileHashCache::InitializeTable()
{
    NTSTATUS status = m_Table.Initialize(&m_Traits, FILE_HASH_CACHE_BUCKETS, TRUE, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HashTable::Initialize failed: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to init device hash table");
        return status;
    }
    m_TableReady = true;
    m_Table.SetGrowThreshold(8);
    return STATUS_SUCCESS;
}

NTSTATUS FileHashCache::FinishInitialize()
{
    NTSTATUS status = m_LruLock.Initialize();
    if (NT_SUCCESS(status)) {
        status = m_InFlightLock.Initialize();
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize lock for the LRU list: %!STATUS!", status);
    }
    return status;
}

NTSTATUS FileHashCache::Initialize()
{
    NTSTATUS status = InitializeTable();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    void *object = nullptr;
    status = ComponentContextOps.CreateInstance(m_Context, CLID_FileHasher, IID_IFileHasher, &object);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get an FileHasher instance: %!STATUS!", status);
        return status;
    }
    m_Hasher = static_cast<IFileHasher *>(object);
    object = nullptr;
    status = ComponentContextOps.CreateInstance(m_Context, CLID_BpfLoaderMaps, IID_IBpfMaps, &object);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create a IBpfMaps instance: %!STATUS!", status);
        return status;
    }
    m_Maps = static_cast<IBpfMaps *>(object);
    status = m_FileHandler.Initialize(m_Context);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize MountNamespaceFileHandler: %!STATUS!", status);
        return status;
    }
    return FinishInitialize();
}

NTSTATUS FileHashCache::Initialize(IFileHasher *hasher, IBpfLoader *loader, IBpfMaps *maps)
{
    NTSTATUS status = InitializeTable();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    hasher->AddRef();
    m_Hasher = hasher;
    maps->AddRef();
    m_Maps = maps;
    status = m_FileHandler.Initialize(loader, maps);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize MountNamespaceFileHandler: %!STATUS!", status);
        return status;
    }
    return FinishInitialize();
}

NTSTATUS FileHashCache::AddHashAlgorithm(ULONG hashType)
{
    if (m_Hasher == nullptr || !NT_SUCCESS(m_Hasher->AddHashAlgorithm(hashType)) ||
        (hashType != HASH_ALGORITHM_MD5 && hashType != HASH_ALGORITHM_SHA256)) {
        return STATUS_UNSUCCESSFUL;
    }
    return m_Slots.Add(hashType);
}

ULONG64 FileHashCache::GetEntryCount()
{
    m_LruLock.Acquire();
    const ULONG64 count = m_Count;
    m_LruLock.Release();
    return count;
}

int FileHashCache::OpenImageFile(const char *path, const FileMetaData *metadata, int *helperPid, bool *openedByHelper,
                                 ULONG64 *size)
{
    // Only regular files: a FIFO or device named by an event must not block
    // or be read.
    if (m_ClassId == CLID_ProcessFileHashCache) {
        return m_FileHandler.OpenFileOrProcfs(path, metadata->MountNamespaceId, static_cast<int>(metadata->Pid),
                                              metadata->Uid, metadata->Gid, S_IFREG, size, helperPid, openedByHelper);
    }
    return m_FileHandler.OpenFile(path, metadata->MountNamespaceId, static_cast<int>(metadata->Pid), metadata->Uid,
                                  metadata->Gid, S_IFREG, size, helperPid, openedByHelper);
}

bool FileHashCache::CheckImageMetadata(const char *path, const FileMetaData *metadata, const struct stat &st)
{
    const ULONG64 ctime =
        static_cast<ULONG64>(st.st_ctim.tv_sec) * 1000000000ull + static_cast<ULONG64>(st.st_ctim.tv_nsec);
    const ULONG statDevice = static_cast<ULONG>(st.st_dev);
    bool identical = ctime == metadata->CtimeNs && st.st_ino == metadata->Inode;
    if (identical && statDevice != metadata->DeviceId) {
        identical = false;
        // On overlayfs the file's device is the upper or lower layer's; the
        // directory still reports the overlay's own.
        if (metadata->FsMagic == OVERLAYFS_MAGIC_NUMBER && path != nullptr && path[0] != '\0') {
            const size_t length = strlen(path);
            auto *copy = static_cast<char *>(ExAllocatePoolWithTag(kPool, length + 1, QV_TAG_FILE_HASH_CACHE_ENTRY));
            if (copy != nullptr) {
                memcpy(copy, path, length + 1);
            }
            if (copy == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "parent directory buffer allocation failed");
                return false;
            }
            const char *directory = dirname(copy);
            int helperPid = -1;
            bool byHelper = false;
            const int fd = m_FileHandler.OpenFile(directory, metadata->MountNamespaceId,
                                                  static_cast<int>(metadata->Pid), metadata->Uid, metadata->Gid,
                                                  S_IFDIR, nullptr, &helperPid, &byHelper);
            if (fd < 0) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Cannot open overlayfs file parent folder %s: %!ERRNO!", directory,
                         errno);
            } else {
                struct stat parent {};
                const int result =
                    m_FileHandler.StatFileInNamespace(fd, byHelper, metadata->Uid, metadata->Gid, helperPid, &parent);
                if (result != 0) {
                    QV_TRACE(TRACE_LEVEL_WARNING, "Overlayfs Metadata check failed stat error: %d, %!ERRNO!", result,
                             errno);
                } else if (static_cast<ULONG>(parent.st_dev) != metadata->DeviceId) {
                    QV_TRACE(TRACE_LEVEL_WARNING,
                             "Overlayfs metadata check failed [bpf msg - overlay device ID %u] vs [after hash - "
                             "directory device ID %u]",
                             metadata->DeviceId, static_cast<ULONG>(parent.st_dev));
                } else {
                    identical = true;
                }
                close(fd);
            }
            ExFreePoolWithTag(copy, QV_TAG_FILE_HASH_CACHE_ENTRY);
        }
    }
    if (!identical) {
        QV_TRACE(TRACE_LEVEL_WARNING,
                 "Metadata check failed: file %s fsmagic 0x%lx [bpf msg - device ID %u, inode %lu, ctime %lu] vs "
                 "[after hash - device ID %u, inode %lu, ctime %lu]",
                 path != nullptr ? path : "null", static_cast<unsigned long>(metadata->FsMagic), metadata->DeviceId,
                 static_cast<unsigned long>(metadata->Inode), static_cast<unsigned long>(metadata->CtimeNs), statDevice,
                 static_cast<unsigned long>(st.st_ino), static_cast<unsigned long>(ctime));
        return false;
    }
    ULONG device = metadata->DeviceId;
    ULONG counter = 0;
    const NTSTATUS status =
        m_Maps->LookupElement(kDevToMountCounterMap, &device, sizeof(device), &counter, sizeof(counter));
    if (status == STATUS_NOT_FOUND) {
        counter = 0;
    } else if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BPF map lookup failed: %!STATUS!", status);
        return false;
    }
    if (counter != metadata->MountCounter) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Device mount counter mismatch: file %s, bpf map: %u vs. image metadata: %u",
                 path != nullptr ? path : "null", counter, metadata->MountCounter);
        return false;
    }
    return true;
}

void FileHashCache::HashImageFile(const char *path, const FileMetaData *metadata, HashResult *result)
{
    int helperPid = -1;
    bool byHelper = false;
    ULONG64 size = 0;
    const int fd = OpenImageFile(path != nullptr ? path : "", metadata, &helperPid, &byHelper, &size);
    if (fd < 0) {
        result->Status = errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_UNSUCCESSFUL;
        return;
    }
    PSIZED_BUFFER sha256 = nullptr;
    PSIZED_BUFFER md5 = nullptr;
    NTSTATUS status;
    {
        FsIdScope ids(byHelper, metadata->Uid, metadata->Gid);
        status = m_Hasher->ComputeHash(fd, &sha256, &md5, size);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to hash file: %!STATUS!", status);
    } else {
        struct stat st {};
        if (m_FileHandler.StatFileInNamespace(fd, byHelper, metadata->Uid, metadata->Gid, helperPid, &st) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get file status: %!ERRNO!", errno);
            status = STATUS_UNSUCCESSFUL;
        } else if (!CheckImageMetadata(path, metadata, st)) {
            status = STATUS_FILE_IDENTITY_MISMATCH;
        }
    }
    close(fd);
    if (NT_SUCCESS(status)) {
        if (sha256 != nullptr && sha256->Size == sizeof(result->Sha256)) {
            memcpy(result->Sha256, sha256->Data, sizeof(result->Sha256));
        }
        if (md5 != nullptr && md5->Size == sizeof(result->Md5)) {
            memcpy(result->Md5, md5->Data, sizeof(result->Md5));
        }
        result->FileSize = size;
    }
    if (sha256 != nullptr) {
        ExFreePoolWithTag(sha256, QV_TAG_INLINE_SIZED);
    }
    if (md5 != nullptr) {
        ExFreePoolWithTag(md5, QV_TAG_INLINE_SIZED);
    }
    result->Status = status;
}

void FileHashCache::MoveToFront(FileHashCacheEntry *entry)
{
    m_LruLock.Acquire();
    RemoveEntryList(&entry->LruLinks);
    InsertHeadList(&m_Lru, &entry->LruLinks);
    m_LruLock.Release();
}

void FileHashCache::RemoveEntry(ULONG bucket, FileHashCacheEntry *entry)
{
    m_Table.RemoveFromBucket(bucket, &entry->BucketLinks);
    m_LruLock.Acquire();
    RemoveEntryList(&entry->LruLinks);
    --m_Count;
    m_LruLock.Release();
    ExFreePoolWithTag(entry, QV_TAG_FILE_HASH_CACHE_ENTRY);
}

void FileHashCache::Store(FileHashCacheEntry *entry, const FileMetaData *metadata, const HashResult &result)
{
    entry->CtimeNs = metadata->CtimeNs;
    entry->MountCounter = metadata->MountCounter;
    if (m_Slots.Has(HASH_ALGORITHM_SHA256)) {
        memcpy(entry->Sha256, result.Sha256, sizeof(entry->Sha256));
    }
    if (m_Slots.Has(HASH_ALGORITHM_MD5)) {
        memcpy(entry->Md5, result.Md5, sizeof(entry->Md5));
    }
    entry->FileSize = result.FileSize;
}

FileHashCacheEntry *FileHashCache::Insert(ULONG bucket, Locator *locator, FileHashCacheEntry *entry)
{
    FileHashCacheEntry *victim = nullptr;
    m_LruLock.Acquire();
    if (m_Count >= m_Capacity && !IsListEmpty(&m_Lru)) {
        victim = CONTAINING_RECORD(m_Lru.Blink, FileHashCacheEntry, LruLinks);
        RemoveEntryList(&victim->LruLinks);
    } else {
        ++m_Count;
    }
    InsertHeadList(&m_Lru, &entry->LruLinks);
    m_LruLock.Release();
    m_Table.InsertInBucket(bucket, locator, &entry->BucketLinks);
    if (victim != nullptr) {
        ULONG victimBucket = 0;
        m_Table.GetBucketIndex(&victim->Key, &victimBucket);
        if (victimBucket == bucket) {
            m_Table.RemoveFromBucket(bucket, &victim->BucketLinks);
            ExFreePoolWithTag(victim, QV_TAG_FILE_HASH_CACHE_ENTRY);
            victim = nullptr;
        }
    }
    return victim;
}

NTSTATUS FileHashCache::HandOut(const UCHAR *sha256, const UCHAR *md5, PSIZED_BUFFER *sha256Out, PSIZED_BUFFER *md5Out)
{
    PSIZED_BUFFER shaBlob = nullptr;
    if (m_Slots.Has(HASH_ALGORITHM_SHA256) && sha256Out != nullptr) {
        shaBlob = AllocateSizedBuffer(SHA256_DIGEST_SIZE, NonPagedPool);
        if (shaBlob == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate SHA256 hash buffer");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(shaBlob->Data, sha256, SHA256_DIGEST_SIZE);
    }
    if (m_Slots.Has(HASH_ALGORITHM_MD5) && md5Out != nullptr) {
        PSIZED_BUFFER md5Blob = AllocateSizedBuffer(MD5_DIGEST_SIZE, NonPagedPool);
        if (md5Blob == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate MD5 hash buffer!");
            if (shaBlob != nullptr) {
                ExFreePoolWithTag(shaBlob, QV_TAG_INLINE_SIZED);
            }
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(md5Blob->Data, md5, MD5_DIGEST_SIZE);
        *md5Out = md5Blob;
    }
    if (shaBlob != nullptr) {
        *sha256Out = shaBlob;
    }
    return STATUS_SUCCESS;
}

void FileHashCache::Record(const FileHashCacheKey &key, const FILE_PATH_STRING *path, const FileMetaData *metadata,
                           const HashResult &result)
{
    m_Table.AcquireShared();
    ULONG bucket = 0;
    m_Table.GetBucketIndex(&key, &bucket);
    m_Table.LockBucketExclusive(bucket);
    Locator locator;
    HASH_ENTRY_LINKS *found = nullptr;
    FileHashCacheEntry *victim = nullptr;
    if (NT_SUCCESS(m_Table.FindInBucket(bucket, &key, &locator, &found))) {
        auto *entry = CONTAINING_RECORD(found, FileHashCacheEntry, BucketLinks);
        if (NT_SUCCESS(result.Status)) {
            Store(entry, metadata, result);
            MoveToFront(entry);
        } else if (entry->CtimeNs != metadata->CtimeNs || entry->MountCounter != metadata->MountCounter) {
            // A version that can no longer be confirmed is not kept.
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to compute the hash: %!STATUS!", result.Status);
            RemoveEntry(bucket, entry);
        }
    } else if (NT_SUCCESS(result.Status) && path != nullptr && !IsProcPath(path)) {
        auto *entry = static_cast<FileHashCacheEntry *>(
            ExAllocatePoolWithTag(kPool, sizeof(FileHashCacheEntry), QV_TAG_FILE_HASH_CACHE_ENTRY));
        if (entry == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Allocate device-inode info failed");
        } else {
            memset(entry, 0, sizeof(*entry));
            entry->Key = key;
            Store(entry, metadata, result);
            victim = Insert(bucket, &locator, entry);
        }
    }
    m_Table.UnlockBucket(bucket);
    if (victim != nullptr) {
        ULONG victimBucket = 0;
        m_Table.GetBucketIndex(&victim->Key, &victimBucket);
        m_Table.LockBucketExclusive(victimBucket);
        m_Table.RemoveFromBucket(victimBucket, &victim->BucketLinks);
        m_Table.UnlockBucket(victimBucket);
        ExFreePoolWithTag(victim, QV_TAG_FILE_HASH_CACHE_ENTRY);
    }
    m_Table.ReleaseShared();
}

NTSTATUS FileHashCache::GetHashes(const FILE_PATH_STRING *path, const FileMetaData *metadata, PSIZED_BUFFER *sha256,
                                  PSIZED_BUFFER *md5, ULONG64 *fileSize)
{
    if (m_Slots.IsEmpty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FileHashCache not configured with HashAlgo. Skip GetHashes");
        return STATUS_UNSUCCESSFUL;
    }
    if (metadata == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (path != nullptr && (path->Text == nullptr || path->Size == 0 || path->Text[path->Size - 1] != '\0')) {
        return STATUS_INVALID_PARAMETER;
    }
    const FileHashCacheKey key{metadata->DeviceId, metadata->Inode};

    // A hit answers under the bucket lock.
    m_Table.AcquireShared();
    ULONG bucket = 0;
    m_Table.GetBucketIndex(&key, &bucket);
    m_Table.LockBucketExclusive(bucket);
    Locator locator;
    HASH_ENTRY_LINKS *found = nullptr;
    NTSTATUS status = m_Table.FindInBucket(bucket, &key, &locator, &found);
    if (NT_SUCCESS(status)) {
        auto *entry = CONTAINING_RECORD(found, FileHashCacheEntry, BucketLinks);
        if (entry->MountCounter == metadata->MountCounter && entry->CtimeNs == metadata->CtimeNs) {
            MoveToFront(entry);
            status = HandOut(entry->Sha256, entry->Md5, sha256, md5);
            const ULONG64 size = entry->FileSize;
            m_Table.UnlockBucket(bucket);
            m_Table.ReleaseShared();
            if (NT_SUCCESS(status) && fileSize != nullptr) {
                *fileSize = size;
            }
            return status;
        }
    } else if (status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error while looking for device inode %u-%lu in hash table: %!STATUS!",
                 metadata->DeviceId, static_cast<unsigned long>(metadata->Inode), status);
        m_Table.UnlockBucket(bucket);
        m_Table.ReleaseShared();
        return status;
    }
    m_Table.UnlockBucket(bucket);
    m_Table.ReleaseShared();

    // A miss or a changed version: join a hashing of the same version under
    // way, or start one.
    m_InFlightLock.Acquire();
    InFlight *flight = nullptr;
    for (LIST_ENTRY *link = m_InFlight.Flink; link != &m_InFlight; link = link->Flink) {
        auto *candidate = CONTAINING_RECORD(link, InFlight, Links);
        if (memcmp(&candidate->Key, &key, sizeof(key)) == 0 && candidate->CtimeNs == metadata->CtimeNs &&
            candidate->MountCounter == metadata->MountCounter) {
            flight = candidate;
            break;
        }
    }
    bool hasher = false;
    if (flight != nullptr) {
        ++flight->References;
    } else {
        flight = static_cast<InFlight *>(ExAllocatePoolWithTag(kPool, sizeof(InFlight), QV_TAG_FILE_HASH_CACHE_ENTRY));
        if (flight != nullptr) {
            new (flight) InFlight{};
            if (!NT_SUCCESS(QvInitializeEvent(&flight->Done, TRUE, FALSE))) {
                ExFreePoolWithTag(flight, QV_TAG_FILE_HASH_CACHE_ENTRY);
                flight = nullptr;
            }
        }
        if (flight == nullptr) {
            m_InFlightLock.Release();
            QV_TRACE(TRACE_LEVEL_ERROR, "Allocate device-inode info failed");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        flight->Key = key;
        flight->CtimeNs = metadata->CtimeNs;
        flight->MountCounter = metadata->MountCounter;
        flight->References = 1;
        InsertTailList(&m_InFlight, &flight->Links);
        hasher = true;
    }
    m_InFlightLock.Release();

    if (hasher) {
        HashImageFile(path != nullptr ? path->Text : nullptr, metadata, &flight->Result);
        if (!NT_SUCCESS(flight->Result.Status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to compute and add device-inode table entry: %!STATUS!",
                     flight->Result.Status);
        }
        Record(key, path, metadata, flight->Result);
        m_InFlightLock.Acquire();
        RemoveEntryList(&flight->Links);
        m_InFlightLock.Release();
        QvSetEvent(&flight->Done);
    } else {
        QvWaitForEvent(&flight->Done, -1);
    }

    status = flight->Result.Status;
    if (NT_SUCCESS(status)) {
        status = HandOut(flight->Result.Sha256, flight->Result.Md5, sha256, md5);
        if (NT_SUCCESS(status) && fileSize != nullptr) {
            *fileSize = flight->Result.FileSize;
        }
    }
    m_InFlightLock.Acquire();
    const bool last = --flight->References == 0;
    m_InFlightLock.Release();
    if (last) {
        QvDestroyEvent(&flight->Done);
        ExFreePoolWithTag(flight, QV_TAG_FILE_HASH_CACHE_ENTRY);
    }
    return status;
}
