#pragma once
// Images of files and the table that keeps two of them per path.
//
// A FileImageMetaData names one observed version of a file by a random id
// and a time; an image pair holds the previous and the current image of a
// path. HashTableWrapper is a bounded table from path to image pair: paths
// are hashed over their UTF-16 bytes and compared ignoring case, so two
// paths differing only in case meet only when they hash alike (in practice
// they are two entries). It never forgets a path on its own: only Clear
// and destruction empty it.

#include <atomic>

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"
#include "runtime/sync/locks.h"
#include "runtime/tables/hash_table.h"

inline constexpr ULONG FILE_IMAGE_ID_SIZE = 16;
// Status words of a fresh image.
inline constexpr ULONG FILE_IMAGE_FRESH_STATUS = 3;
inline constexpr ULONG FILE_IMAGE_FRESH_KIND = 2;
inline constexpr NTSTATUS STATUS_FILE_IMAGE_TABLE_FULL = static_cast<NTSTATUS>(0x8000001A);
inline constexpr NTSTATUS STATUS_FILE_IMAGE_BAD_PATH = static_cast<NTSTATUS>(0xC000090B);
inline constexpr NTSTATUS STATUS_FILE_IMAGE_TABLE_INITIALIZED = STATUS_PROCESS_OBJECT_EXISTS; // 0xC0000510
inline constexpr ULONG QV_TAG_FILE_IMAGE_TABLE = 1342;

// The realtime clock in 100-ns units since 1601, as images keep time.
ULONG64 FileImageTimeNow();

struct FileImageMetaData {
    UCHAR Id[FILE_IMAGE_ID_SIZE];
    ULONG64 Time; // 100-ns units since 1601, realtime clock
    ULONG Status1;
    ULONG Status2;

    // A new id and the current time.
    static NTSTATUS Initialize(FileImageMetaData *image);
    // A fresh image (status words 3 and 2) over image; unchanged on failure.
    static NTSTATUS Reset(FileImageMetaData *image);

    void SetTimeToNow();
    void SubtractTime(ULONG64 units) { Time -= units < Time ? units : Time; }
    ULONG64 GetTime() const { return Time; }
    void SetStatus1(ULONG value) { Status1 = value; }
    void SetStatus2(ULONG value) { Status2 = value; }
    ULONG GetStatus1() const { return Status1; }
    ULONG GetStatus2() const { return Status2; }
    const UCHAR *GetId() const { return Id; }
};
static_assert(sizeof(FileImageMetaData) == 32);

struct FileImagePair {
    FileImageMetaData Previous;
    FileImageMetaData Current;
    UCHAR HandedOut;

    // Both images fresh.
    NTSTATUS Initialize();
    void SetHandedOut() { HandedOut = 1; }
    bool IsHandedOut() const { return HandedOut != 0; }
    void ClearHandedOut() { HandedOut = 0; }
    // The previous image takes the current id, the time now and the two
    // status words; the current one is reset. A failed reset keeps the
    // current image, whose id has then moved to the previous one too.
    NTSTATUS Advance(ULONG status1, ULONG status2);
};

// What one advance moved: the id that had been current, and the previous
// image's time afterwards.
struct FileImageAdvance {
    UCHAR MovedId[FILE_IMAGE_ID_SIZE];
    ULONG64 PreviousTime;
};

class HashTableWrapper {
public:
    HashTableWrapper() = default;
    ~HashTableWrapper();
    HashTableWrapper(const HashTableWrapper &) = delete;
    HashTableWrapper &operator=(const HashTableWrapper &) = delete;

    // Once: a second call gives 0xC0000510.
    NTSTATUS Initialize(ULONG maximumEntries);
    // The two ids and the previous image's status words; an absent path gets
    // an entry of two fresh images, or 0x8000001A once the table is full.
    NTSTATUS GetOrCreateImageInfo(PCUNICODE_STRING path, UCHAR previousId[FILE_IMAGE_ID_SIZE],
                                  UCHAR currentId[FILE_IMAGE_ID_SIZE], ULONG *previousStatus1, ULONG *previousStatus2);
    NTSTATUS MarkImageInfoHandedOut(PCUNICODE_STRING path);
    // Advances the path's pair; advance (optional) gets what moved, read in
    // the same hold.
    NTSTATUS AdvanceImage(PCUNICODE_STRING path, ULONG status1, ULONG status2, FileImageAdvance *advance = nullptr);
    NTSTATUS GetPreviousImageTime(PCUNICODE_STRING path, ULONG64 *time);
    NTSTATUS Clear();

    // Visits every entry, bucket by bucket in order, each under its bucket's
    // exclusive lock: visitor(path, pair) may change the pair, not the table,
    // and must not call back into it. The first failure a visitor returns
    // ends the walk and is returned.
    template <typename Visitor>
    NTSTATUS VisitEntries(Visitor &&visitor);

    // Tests: moves the previous image's time back.
    NTSTATUS AgePreviousImage(PCUNICODE_STRING path, ULONG64 units);
    ULONG GetStoredEntryCount() const { return m_Stored; }

private:
    // One pool block: the links, the key (its buffer follows the entry) and
    // the pair.
    struct Entry {
        HASH_ENTRY_LINKS Links;
        UCHAR KeyBorrowed;
        UNICODE_STRING Key;
        FileImagePair Pair;
    };
    class Traits final : public IHashTableTraits {
    public:
        ULONG64 HashEntry(const HASH_ENTRY_LINKS *entry) override;
        ULONG64 HashKey(const void *key) override;
    };

    static NTSTATUS CheckPath(PCUNICODE_STRING path);
    // Under the table's shared hold and the bucket's lock.
    Entry *Find(ULONG bucket, PCUNICODE_STRING path);
    // Runs action on the path's pair under the wrapper lock (exclusive when
    // asked) and the bucket lock; STATUS_NOT_FOUND without an entry.
    template <typename Action>
    NTSTATUS WithEntry(PCUNICODE_STRING path, bool exclusive, Action &&action);
    NTSTATUS RemoveAll();

    Traits m_Traits;
    HashTable m_Table;
    std::atomic<LONG> m_Count{0};
    ULONG m_Stored = 0;
    ULONG m_Maximum = 0;
    RwLock m_Lock;
    bool m_Initialized = false;
};

template <typename Visitor>
NTSTATUS HashTableWrapper::VisitEntries(Visitor &&visitor)
{
    if (!m_Initialized) {
        return STATUS_UNSUCCESSFUL;
    }
    m_Lock.AcquireShared();
    m_Table.AcquireShared();
    NTSTATUS status = STATUS_SUCCESS;
    const ULONG buckets = m_Table.GetBucketCount();
    for (ULONG bucket = 0; bucket < buckets && NT_SUCCESS(status); ++bucket) {
        m_Table.LockBucketExclusive(bucket);
        HASH_ENTRY_LINKS *head = m_Table.GetBucketHead(bucket);
        for (HASH_ENTRY_LINKS *at = head->Flink; at != head && NT_SUCCESS(status); at = at->Flink) {
            Entry *entry = CONTAINING_RECORD(at, Entry, Links);
            status = visitor(static_cast<PCUNICODE_STRING>(&entry->Key), &entry->Pair);
        }
        m_Table.UnlockBucket(bucket);
    }
    m_Table.ReleaseShared();
    m_Lock.ReleaseShared();
    return status;
}
