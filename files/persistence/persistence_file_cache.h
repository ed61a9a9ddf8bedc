#pragma once
// PersistenceFileCache (class 0x40010B4): keeps the first bytes of the files
// software usually makes itself persistent through (cron and anacron tables,
// fcron, PAM, the preload list, sysctl, root's shell start-up and SSH keys)
// and throws PersistenceFileDiff, a line diff between the cached and the new
// contents, when one is modified, deleted or renamed. A system tag switches
// it on (with a scan of the watched paths); its memory stays within 1 MiB.
//
// Files are opened through the mount-namespace file handler as regular files
// only, so a FIFO or device placed at a watched path never blocks a reader,
// and an event naming a file outside the watched ones is not read at all.

#include <string>

#include "bpf/uprobes/mount_ns_file_handler.h"
#include "core/object.h"
#include "core/tag_collection.h"
#include "runtime/sync/locks.h"

class IEventBus;

inline constexpr ULONG CLID_PersistenceFileCache = 0x40010B4;
inline constexpr ULONG64 PERSISTENCE_CACHE_ENABLE_TAG = 0x0000180000000A15ull;
inline constexpr ULONG PERSISTENCE_FILE_READ_LIMIT = 8192;
inline constexpr ULONG64 PERSISTENCE_CACHE_LIMIT = 0x100000;
inline constexpr ULONG PERSISTENCE_DIFF_LIMIT = 16384;
inline constexpr ULONG PERSISTENCE_DIFF_STEPS = 50;
// Fixed cost of an entry beside its content and path buffer.
inline constexpr ULONG64 PERSISTENCE_ENTRY_OVERHEAD = 80 + 16;
inline constexpr ULONG PERSISTENCE_WATCHED_COUNT = 24;

// In scan order; a name ending in "/" is a directory whose regular files are
// cached (not recursively).
extern const char *const PersistenceWatchedPaths[PERSISTENCE_WATCHED_COUNT];

// Whether a path is one of the watched files or a file directly inside a
// watched directory (no "." or ".." name); only these are ever read for an
// event.
bool IsPersistenceWatchedPath(const char *path);

// The line diff from old to new into out (capacity bytes, not terminated):
// " ", "+" or "-" and the line with a line feed, at most 50 steps, a look-ahead
// of 4 lines each way. *length is the text's size. A diff that does not fit is
// abandoned: STATUS_BUFFER_OVERFLOW.
NTSTATUS ComputeLineDiff(const UCHAR *oldText, ULONG oldSize, const UCHAR *newText, ULONG newSize, char *out,
                         ULONG capacity, ULONG *length);

class PersistenceFileCache final : public Actor {
public:
    explicit PersistenceFileCache(ComponentContext *context);
    ~PersistenceFileCache() override;

    NTSTATUS Initialize();
    // Tests: every file is read under root (a directory, no trailing "/")
    // while paths in the cache and in events stay as given; diffs are thrown
    // on bus (the caller keeps it alive) rather than the active bus.
    NTSTATUS InitializeForTest(const char *root, IEventBus *bus);

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    // Inspection for tests and telemetry.
    bool IsEnabled();
    ULONG64 AccountedBytes();
    ULONG EntryCount();
    // The cached content and timestamp of a path (UTF-8); false when absent.
    bool GetCached(const char *path, std::string *content, ULONG64 *timestamp);

private:
    struct Entry {
        UNICODE_STRING Path;
        ULONG64 Timestamp;
        ULONG64 Capacity;
        ULONG64 Size;
        UCHAR *Content;
    };
    struct FileData {
        UCHAR Bytes[PERSISTENCE_FILE_READ_LIMIT];
        ULONG Size;
        ULONG64 Timestamp;
    };

    NTSTATUS CommonInitialize();
    void OnTags(ITagCollection *tags);
    void EnableAndScan();
    void DisableAndClear();
    void ScanOne(const char *path);
    void InsertFile(const char *path);
    NTSTATUS ReadPersistenceFile(const char *path, FileData *data);
    // Under the exclusive lock.
    NTSTATUS InsertOrUpdate(PCUNICODE_STRING path, const UCHAR *content, ULONG size, ULONG64 timestamp);
    void FreeEntries();
    // The entry's index, or where it belongs with *found false.
    ULONG Find(PCUNICODE_STRING path, bool *found) const;
    static ULONG64 EntryCost(const Entry &entry);

    void OnFileModified(PCUNICODE_STRING path, ULONG64 upid, ULONG64 timestamp);
    void OnFileDeleted(PCUNICODE_STRING path, ULONG64 upid, ULONG64 timestamp);
    void ThrowDiff(PCUNICODE_STRING path, ULONG64 upid, ULONG64 timestamp, const UCHAR *oldText, ULONG oldSize,
                   const UCHAR *newText, ULONG newSize);

    MountNamespaceFileHandler m_FileHandler;
    RwLock m_Lock;
    bool m_LockReady = false;
    bool m_Enabled = false;
    Entry *m_Entries = nullptr;
    ULONG m_Count = 0;
    ULONG m_Capacity = 0;
    ULONG64 m_Accounted = 0;
    std::string m_Root;
    IEventBus *m_TestBus = nullptr;
};
