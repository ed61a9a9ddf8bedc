// File images and the path-to-image-pair table.

#define QV_TRACE_FACILITY 11
#include "files/tracking/file_image_table.h"

#include <time.h>

#include <cstring>
#include <new>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"
#include "runtime/host/host_facts.h"
#include "runtime/tables/checksums.h"
#include "runtime/text/strings.h"

namespace {

constexpr ULONG kKeySeed = 0x12345678;

ULONG64 HashPath(PCUNICODE_STRING path)
{
    ULONG64 out[2] = {};
    MurmurHash3_x64_128(path->Buffer, path->Length, kKeySeed, out);
    return out[0];
}

// Used only once a bucket is known to lack the key: every entry is passed,
// so the new one goes last.
class AppendLocator final : public HashTableLocator {
protected:
    ULONG CompareEntry(HASH_ENTRY_LINKS *, const void *) override { return HASH_LOCATE_CONTINUE; }
};

} // namespace

// ---- images ----------------------------------------------------------------

ULONG64 FileImageTimeNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return QvUnixTimeToSystemTime(now.tv_sec, now.tv_nsec);
}

void FileImageMetaData::SetTimeToNow() { Time = FileImageTimeNow(); }

NTSTATUS FileImageMetaData::Initialize(FileImageMetaData *image)
{
    GUID id{};
    const NTSTATUS status = QvCreateUuid(&id);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FileImageMetaData failed to initialize, %!STATUS!", status);
        return status;
    }
    static_assert(sizeof(id) == FILE_IMAGE_ID_SIZE);
    memcpy(image->Id, &id, sizeof(id));
    image->SetTimeToNow();
    return STATUS_SUCCESS;
}

NTSTATUS FileImageMetaData::Reset(FileImageMetaData *image)
{
    FileImageMetaData fresh{};
    const NTSTATUS status = Initialize(&fresh);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FileImageMetaData failed to reset, %!STATUS!", status);
        return status;
    }
    fresh.Status1 = FILE_IMAGE_FRESH_STATUS;
    fresh.Status2 = FILE_IMAGE_FRESH_KIND;
    *image = fresh;
    return STATUS_SUCCESS;
}

NTSTATUS FileImagePair::Initialize()
{
    HandedOut = 0;
    NTSTATUS status = FileImageMetaData::Reset(&Previous);
    if (NT_SUCCESS(status)) {
        status = FileImageMetaData::Reset(&Current);
    }
    return status;
}

NTSTATUS FileImagePair::Advance(ULONG status1, ULONG status2)
{
    memcpy(Previous.Id, Current.Id, FILE_IMAGE_ID_SIZE);
    Previous.SetTimeToNow();
    Previous.Status1 = status1;
    Previous.Status2 = status2;
    HandedOut = 0;
    return FileImageMetaData::Reset(&Current);
}

// ---- table -------------------------------------------------------------------

ULONG64 HashTableWrapper::Traits::HashEntry(const HASH_ENTRY_LINKS *links)
{
    const Entry *entry = CONTAINING_RECORD(const_cast<HASH_ENTRY_LINKS *>(links), Entry, Links);
    return HashPath(&entry->Key);
}

ULONG64 HashTableWrapper::Traits::HashKey(const void *key) { return HashPath(static_cast<PCUNICODE_STRING>(key)); }

HashTableWrapper::~HashTableWrapper()
{
    if (m_Initialized) {
        m_Lock.AcquireExclusive();
        RemoveAll();
        m_Lock.ReleaseExclusive();
    }
}

NTSTATUS HashTableWrapper::Initialize(ULONG maximumEntries)
{
    if (m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HashTableWrapper Initialization Failed. Don't Proceed.");
        return STATUS_FILE_IMAGE_TABLE_INITIALIZED;
    }
    NTSTATUS status = m_Table.Initialize(&m_Traits, maximumEntries == 0 ? 1 : maximumEntries, FALSE, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize HashTableWrapper: %!STATUS!", status);
        return status;
    }
    status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize lock: %!STATUS!", status);
        return status;
    }
    m_Maximum = maximumEntries;
    m_Initialized = true;
    return STATUS_SUCCESS;
}

NTSTATUS HashTableWrapper::CheckPath(PCUNICODE_STRING path)
{
    return path == nullptr || path->Length == 0 || path->Buffer == nullptr ? STATUS_FILE_IMAGE_BAD_PATH
                                                                           : STATUS_SUCCESS;
}

HashTableWrapper::Entry *HashTableWrapper::Find(ULONG bucket, PCUNICODE_STRING path)
{
    HASH_ENTRY_LINKS *head = m_Table.GetBucketHead(bucket);
    for (HASH_ENTRY_LINKS *at = head->Flink; at != head; at = at->Flink) {
        Entry *entry = CONTAINING_RECORD(at, Entry, Links);
        if (RtlCompareUnicodeString(&entry->Key, path, TRUE) == 0) {
            return entry;
        }
    }
    return nullptr;
}

template <typename Action>
NTSTATUS HashTableWrapper::WithEntry(PCUNICODE_STRING path, bool exclusive, Action &&action)
{
    NTSTATUS status = CheckPath(path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!m_Initialized) {
        return STATUS_UNSUCCESSFUL;
    }
    exclusive ? m_Lock.AcquireExclusive() : m_Lock.AcquireShared();
    m_Table.AcquireShared();
    ULONG bucket = 0;
    status = m_Table.GetBucketIndex(path, &bucket);
    if (NT_SUCCESS(status)) {
        exclusive ? m_Table.LockBucketExclusive(bucket) : m_Table.LockBucketShared(bucket);
        Entry *entry = Find(bucket, path);
        status = entry == nullptr ? STATUS_NOT_FOUND : action(&entry->Pair);
        m_Table.UnlockBucket(bucket);
    }
    m_Table.ReleaseShared();
    exclusive ? m_Lock.ReleaseExclusive() : m_Lock.ReleaseShared();
    return status;
}

NTSTATUS HashTableWrapper::GetOrCreateImageInfo(PCUNICODE_STRING path, UCHAR previousId[FILE_IMAGE_ID_SIZE],
                                                UCHAR currentId[FILE_IMAGE_ID_SIZE], ULONG *previousStatus1,
                                                ULONG *previousStatus2)
{
    auto copyOut = [&](FileImagePair *pair) {
        memcpy(previousId, pair->Previous.Id, FILE_IMAGE_ID_SIZE);
        memcpy(currentId, pair->Current.Id, FILE_IMAGE_ID_SIZE);
        *previousStatus1 = pair->Previous.Status1;
        *previousStatus2 = pair->Previous.Status2;
        return STATUS_SUCCESS;
    };
    NTSTATUS status = WithEntry(path, false, copyOut);
    if (status != STATUS_NOT_FOUND) {
        return status;
    }
    FileImagePair pair{};
    status = pair.Initialize();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto *entry =
        static_cast<Entry *>(ExAllocatePoolWithTag(PagedPool, sizeof(Entry) + path->Length, QV_TAG_FILE_IMAGE_TABLE));
    if (entry == nullptr) {
        return STATUS_NO_MEMORY;
    }
    entry->KeyBorrowed = 0;
    entry->Key.Buffer = reinterpret_cast<PWSTR>(entry + 1);
    entry->Key.Length = path->Length;
    entry->Key.MaximumLength = path->Length;
    memcpy(entry->Key.Buffer, path->Buffer, path->Length);
    entry->Pair = pair;

    // Another thread may have added the path since the shared look-up.
    m_Lock.AcquireExclusive();
    m_Table.AcquireShared();
    ULONG bucket = 0;
    status = m_Table.GetBucketIndex(path, &bucket);
    Entry *stored = nullptr;
    if (NT_SUCCESS(status)) {
        m_Table.LockBucketExclusive(bucket);
        stored = Find(bucket, path);
        if (stored != nullptr) {
            status = copyOut(&stored->Pair);
        } else if (m_Stored >= m_Maximum) {
            status = STATUS_FILE_IMAGE_TABLE_FULL;
        } else {
            AppendLocator locator;
            HASH_ENTRY_LINKS *found = nullptr;
            m_Table.FindInBucket(bucket, path, &locator, &found);
            status = m_Table.InsertInBucket(bucket, &locator, &entry->Links);
            if (NT_SUCCESS(status)) {
                m_Count.fetch_add(1, std::memory_order_relaxed);
                ++m_Stored;
                copyOut(&entry->Pair);
                entry = nullptr;
            }
        }
        m_Table.UnlockBucket(bucket);
    }
    m_Table.ReleaseShared();
    m_Lock.ReleaseExclusive();
    if (entry != nullptr) {
        ExFreePoolWithTag(entry, QV_TAG_FILE_IMAGE_TABLE);
    }
    return status;
}

NTSTATUS HashTableWrapper::MarkImageInfoHandedOut(PCUNICODE_STRING path)
{
    return WithEntry(path, true, [](FileImagePair *pair) {
        pair->SetHandedOut();
        return STATUS_SUCCESS;
    });
}

NTSTATUS HashTableWrapper::AdvanceImage(PCUNICODE_STRING path, ULONG status1, ULONG status2, FileImageAdvance *advance)
{
    return WithEntry(path, true, [&](FileImagePair *pair) {
        if (advance != nullptr) {
            memcpy(advance->MovedId, pair->Current.Id, FILE_IMAGE_ID_SIZE);
        }
        const NTSTATUS status = pair->Advance(status1, status2);
        if (advance != nullptr) {
            advance->PreviousTime = pair->Previous.Time;
        }
        return status;
    });
}

NTSTATUS HashTableWrapper::GetPreviousImageTime(PCUNICODE_STRING path, ULONG64 *time)
{
    return WithEntry(path, false, [&](FileImagePair *pair) {
        *time = pair->Previous.GetTime();
        return STATUS_SUCCESS;
    });
}

NTSTATUS HashTableWrapper::AgePreviousImage(PCUNICODE_STRING path, ULONG64 units)
{
    return WithEntry(path, true, [&](FileImagePair *pair) {
        pair->Previous.SubtractTime(units);
        return STATUS_SUCCESS;
    });
}

NTSTATUS HashTableWrapper::RemoveAll()
{
    NTSTATUS status = STATUS_SUCCESS;
    m_Table.AcquireShared();
    const ULONG buckets = m_Table.GetBucketCount();
    for (ULONG bucket = 0; bucket < buckets; ++bucket) {
        m_Table.LockBucketExclusive(bucket);
        HASH_ENTRY_LINKS *head = m_Table.GetBucketHead(bucket);
        while (head->Flink != head) {
            HASH_ENTRY_LINKS *links = head->Flink;
            m_Table.RemoveFromBucket(bucket, links);
            m_Count.fetch_sub(1, std::memory_order_relaxed);
            ExFreePoolWithTag(CONTAINING_RECORD(links, Entry, Links), QV_TAG_FILE_IMAGE_TABLE);
        }
        m_Table.UnlockBucket(bucket);
    }
    m_Table.ReleaseShared();
    if (m_Count.load(std::memory_order_relaxed) != 0) {
        status = STATUS_UNSUCCESSFUL;
    }
    m_Stored = 0;
    return status;
}

NTSTATUS HashTableWrapper::Clear()
{
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HashTableWrapper is UnInitialized.");
        return STATUS_UNSUCCESSFUL;
    }
    m_Lock.AcquireExclusive();
    const NTSTATUS status = RemoveAll();
    m_Lock.ReleaseExclusive();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HashTable failed to clear, %!STATUS!", status);
    }
    return status;
}
