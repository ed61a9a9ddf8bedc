#pragma once
// The records of the package catalogue and of the outstanding requests, the
// keyed dictionary that holds them, and the package hash. Nothing here
// locks: every caller holds the package manager's channel-file lock; only
// the reference counts are atomic.

#include <atomic>
#include <cstring>
#include <new>

#include "runtime/base/hash_services.h"
#include "runtime/base/pool.h"
#include "runtime/base/pool_array.h"
#include "runtime/base/referenced.h"
#include "runtime/tables/avl_table.h"

class ManifestRecord;

// Pool tag indexes of the package manager.
inline constexpr ULONG QV_TAG_PKG_FILE_NAME = 2070;   // "Pkg1": normalised file names, listed paths
inline constexpr ULONG QV_TAG_PKG_ID = 2072;          // "Pkg3": normalised package ids
inline constexpr ULONG QV_TAG_PKG_KNOWN = 2073;       // "Pkg4": KnownPackages, PackageData
inline constexpr ULONG QV_TAG_PKG_REQUESTS = 2074;    // "Pkg5": request and file dictionaries, PackageRequest
inline constexpr ULONG QV_TAG_PKG_OUTSTANDING = 2076; // "Pkg7": outstanding completion ids
inline constexpr ULONG QV_TAG_PKG_DIRECTORY = 2077;   // "Pkg8": target directories
inline constexpr ULONG QV_TAG_PKG_FILE = 2078;        // "Pkg9": PackageFile
inline constexpr ULONG QV_TAG_PKG_REMOVE_IDS = 2079;  // "Pkga": package ids to remove
inline constexpr ULONG QV_TAG_PKG_REMOVE_REQS = 2080; // "Pkgb": completion ids to remove
inline constexpr ULONG QV_TAG_PKG_HASH_INPUT = 2081;  // "Pkgc": digests of the package hash
inline constexpr ULONG QV_TAG_PKG_FILE_LIST = 2082;   // "Pkgd": handed-out file lists

inline constexpr ULONG PACKAGE_KEY_HASH_SEED = 0x12345678;
inline constexpr ULONG PACKAGE_BUCKET_SLOTS = 5;
inline constexpr USHORT PACKAGE_NO_SERVER_PORT = 0xFFFF;
inline constexpr ULONG PACKAGE_DIGEST_HEX_CHARS = 64;

// The head of every counted package record: the tag it was allocated with
// and its count. The release that reaches 0 destroys and frees it.
class PackageRecord {
public:
    ULONG AddRef() { return static_cast<ULONG>(++m_RefCount); }
    ULONG Release()
    {
        const LONG left = --m_RefCount;
        if (left == 0) {
            const ULONG tag = m_TagIndex;
            this->~PackageRecord();
            ExFreePoolWithTag(this, tag);
        }
        return static_cast<ULONG>(left);
    }
    LONG RefCount() const { return m_RefCount.load(); }

protected:
    explicit PackageRecord(ULONG tag) : m_TagIndex(tag) {}
    virtual ~PackageRecord() = default;

    template <typename T, typename... A>
    static T *Allocate(ULONG tag, A... arguments)
    {
        void *block = ExAllocatePoolWithTag(0, sizeof(T), tag);
        if (block == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "MakeIntrusivePtr failed");
            return nullptr;
        }
        return new (block) T(tag, arguments...);
    }

private:
    ULONG m_TagIndex;
    std::atomic<LONG> m_RefCount{1};
};

// A key of a dictionary: a referenced string (null: the absent key) or a u32.
struct PackageKey {
    ReferencedUnicodeString *String = nullptr;
    ULONG Value = 0;
};

using PACKAGE_KEY_HASH_ROUTINE = ULONG64 (*)(PCUNICODE_STRING key);
// The first half of MurmurHash3_x64_128 over the key's UTF-16 bytes; 0 for
// an absent or empty key.
ULONG64 PackageStringKeyHash(PCUNICODE_STRING key);

// An AVL table of buckets ordered by key hash; a bucket holds up to five
// entries whose keys share the hash. Entries hold their own references to
// key and value.
class AvlDictionary {
public:
    struct Entry {
        ULONG64 KeyHash;
        PackageKey Key;
        PackageRecord *Value;
    };
    struct Bucket {
        ULONG64 KeyHash;
        UCHAR KeyHashSet;
        Entry *Slots[PACKAGE_BUCKET_SLOTS];
    };

    AvlDictionary(bool stringKeys, ULONG tag);
    ~AvlDictionary();
    AvlDictionary(const AvlDictionary &) = delete;
    AvlDictionary &operator=(const AvlDictionary &) = delete;

    // The value under an equal key with a new reference (the previous one in
    // *value is released); 0xC0000225 when there is none.
    NTSTATUS GetValue(const PackageKey &key, PackageRecord **value);
    // 0 new, 0x40000000 replaced, 0xC000009A for a full bucket or no memory.
    NTSTATUS Add(const PackageKey &key, PackageRecord *value);
    NTSTATUS Remove(const PackageKey &key);
    ULONG64 Count() const { return m_Count; }

    // Buckets in ascending key-hash order, slots in order; the visitor
    // returns false to stop. The dictionary must not change during the walk.
    template <typename Visitor>
    void Walk(Visitor &&visit)
    {
        PVOID restart = nullptr;
        for (PVOID data = RtlEnumerateGenericTableWithoutSplayingAvl(&m_Table, &restart); data != nullptr;
             data = RtlEnumerateGenericTableWithoutSplayingAvl(&m_Table, &restart)) {
            auto *bucket = static_cast<Bucket *>(data);
            for (Entry *entry : bucket->Slots) {
                if (entry != nullptr && !visit(*entry)) {
                    return;
                }
            }
        }
    }

    void SetKeyHashForTest(PACKAGE_KEY_HASH_ROUTINE routine) { m_Hash = routine; }

private:
    ULONG64 HashOf(const PackageKey &key) const;
    bool KeysEqual(const PackageKey &a, const PackageKey &b) const;
    void ReleaseEntry(Entry *entry);
    Bucket *FindBucket(ULONG64 hash);

    static RTL_GENERIC_COMPARE_RESULTS Compare(PRTL_GENERIC_TABLE table, PVOID first, PVOID second);
    static PVOID AllocateNode(PRTL_GENERIC_TABLE table, ULONG size);
    static void FreeNode(PRTL_GENERIC_TABLE table, PVOID buffer);

    RTL_AVL_TABLE m_Table{};
    bool m_StringKeys;
    ULONG m_Tag;
    ULONG64 m_Count = 0;
    PACKAGE_KEY_HASH_ROUTINE m_Hash = PackageStringKeyHash;
};

// An upper-case copy (ASCII letters only) as a referenced string of tag
// "Pkg3"; replaces the caller's string.
NTSTATUS NormalizePackageId(PCUNICODE_STRING packageId, ReferencedUnicodeString **normalized);
// A case-keeping copy of tag "Pkg1"; replaces the caller's string.
NTSTATUS CreateNormalizedFileName(PCUNICODE_STRING fileName, ReferencedUnicodeString **normalized);

// The file name of a target path: the text after its last '/', or the whole
// path without one. 0xC0000225 when the path ends in '/', 0xC000000D when empty.
NTSTATUS PackageFileNameOfTargetPath(PCUNICODE_STRING targetPath, PUNICODE_STRING fileName);
// Whether the target path is exactly "Packages/<name>/<hex of digest>/<name>"
// with a plain name (no '/', NUL, "." or "..") and a 32-byte digest.
bool IsPackageTargetPath(PCUNICODE_STRING targetPath, PCUNICODE_STRING fileName, const SIZED_BUFFER &digest);

class PackageFile final : public PackageRecord {
public:
    // From a manifest record and the normalised package id; null on failure.
    static PackageFile *Create(const ManifestRecord &record, ReferencedUnicodeString *packageId);

    USHORT m_DownloadPort = PACKAGE_NO_SERVER_PORT;
    ULONG m_LowestBuild = 0;
    ULONG m_HighestBuild = 0;
    ULONG m_LowestLevel = 0;
    ULONG m_HighestLevel = 0;
    ULONG m_CompletionEventId = 0;
    ReferencedUnicodeString *m_PackageId = nullptr;
    SIZED_BUFFER m_EncryptedSha256{};
    SIZED_BUFFER m_PlaintextSha256{};
    SIZED_BUFFER m_SymmetricKey{};
    SIZED_BUFFER m_InitializationVector{};
    UNICODE_STRING m_DownloadServer{};
    UNICODE_STRING m_DownloadPath{};
    UNICODE_STRING m_TargetPath{};
    UNICODE_STRING m_FileName{};

    PackageFile(ULONG tag) : PackageRecord(tag) {}
    ~PackageFile() override;

private:
    NTSTATUS Fill(const ManifestRecord &record, ReferencedUnicodeString *packageId);
};

// The plaintext digest as 64 lower-case hex digits into the caller's string;
// with a null *text one of 64 characters is allocated (free it with
// FreeUnicodeString). A capacity under 64 bytes gives 0xC0000023.
NTSTATUS FileShaAsHexString(const PackageFile *file, PUNICODE_STRING *text);

class PackageData final : public PackageRecord {
public:
    static PackageData *Create(ULONG channelId);

    NTSTATUS AddFile(PackageFile *file);
    // A new reference, or null.
    PackageFile *FindFile(PCUNICODE_STRING fileName);
    bool HasFile(PCUNICODE_STRING fileName);
    bool FileHashMatches(PCUNICODE_STRING fileName, PCUNICODE_STRING digestText);
    // Empties the list, then appends a reference to every file in dictionary
    // order; the caller releases them (ReleasePackageFiles).
    bool GetPackageFiles(PoolArray<PackageFile *> *files);
    // Computed on first use and kept; null when it cannot be computed.
    const SIZED_BUFFER *GetPackageHash();

    ULONG ChannelId() const { return m_ChannelId; }
    AvlDictionary &Files() { return m_PackageFiles; }

    PackageData(ULONG tag, ULONG channelId)
        : PackageRecord(tag), m_PackageFiles(true, QV_TAG_PKG_REQUESTS), m_ChannelId(channelId)
    {
    }
    ~PackageData() override;

private:
    AvlDictionary m_PackageFiles;
    PSIZED_BUFFER m_PackageHash = nullptr;
    ULONG m_ChannelId;
    bool m_HashValid = false;
};

void ReleasePackageFiles(PoolArray<PackageFile *> *files);

class PackageRequest final : public PackageRecord {
public:
    static PackageRequest *CreateInstance(PCUNICODE_STRING packageId, PCUNICODE_STRING targetDirectory);

    void RemoveOutstandingId(ULONG completionId);

    ReferencedUnicodeString *m_PackageId = nullptr;
    ReferencedUnicodeString *m_TargetDirectory = nullptr;
    PoolArray<ULONG> m_OutstandingIds{QV_TAG_PKG_OUTSTANDING};
    ULONG m_ChannelId = 0;

    PackageRequest(ULONG tag) : PackageRecord(tag) {}
    ~PackageRequest() override;
};

// Typed views of a dictionary's values.
template <typename T>
inline T *AsPackage(PackageRecord *record)
{
    return static_cast<T *>(record);
}
