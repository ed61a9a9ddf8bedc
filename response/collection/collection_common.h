#pragma once
// What the collection and query actors share: a running request's context
// and the collection of them, the request-id text, field reading, limits,
// the folders' checks, binary preparation and the event throw.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/event.h"
#include "response/collection/collection_task.h"

class IEventBus;
struct ComponentContext;

inline constexpr ULONG QV_TAG_COMMAND_CONTEXT = 1977;
inline constexpr ULONG QV_TAG_QUERY_CONTEXT = 1874;

// The braced, lower-case, hyphenated text of a 16-byte request id.
std::string FormatCollectionRequestId(const UCHAR id[16]);

// Field readers: null when the field is absent (or of the wrong size).
const UCHAR *RequestIdField(IEvent *event, USHORT field);
bool StringField(IEvent *event, USHORT field, std::string *text);
bool Utf16EqualIgnoringCase(const std::string &a, const std::string &b);

// The processor count the concurrency limit is worked out from (0: the
// host's "present" count).
ULONG &CollectionProcessorCountForTest();
// The first sweep's delay in milliseconds (0: the actor's period).
ULONG &CollectionFirstSweepDelayForTest();
ULONG ConcurrencyLimitForProcessors(ULONG processors);

// Monotonic milliseconds, and 100-ns units since 1601 from the real-time clock.
ULONG64 MonotonicMilliseconds();
ULONG64 SystemTime1601();

// Whether each path is a directory that is not a symbolic link; the status
// of the first that is not (0xC0000103 not a directory, 0xC0000903 a link).
NTSTATUS CheckDirectories(const std::vector<std::string> &paths);
bool HasPrefixIgnoringCase(const std::string &text, const std::string &prefix);

// Regular, not empty; owner-execute set (0740) when clear. *fd is the open
// descriptor (read-only) on success.
bool PrepareExecutable(const std::string &path, int *fd);

// Throws an event on the component's active bus (queued); values as
// IPopulateEvent::SetFieldData takes them, a null value leaves the field out.
// A failure for the cloud through the error manager: the reporter's class
// id, its error code, the location and the status (nothing when no error
// manager is installed).
void ReportCollectionError(ULONG classId, NTSTATUS code, ULONG location, NTSTATUS status);

struct EventField {
    USHORT Id;
    const void *Value;
};
NTSTATUS ThrowOnActiveBus(ComponentContext *context, ULONG eventId, const EventField *fields, ULONG count);

// One running collection or query.
class RunContext {
public:
    RunContext() = default;
    ~RunContext();
    RunContext(const RunContext &) = delete;
    RunContext &operator=(const RunContext &) = delete;
    ULONG AddRef() { return ++m_References; }
    ULONG Release();

    // Opens (create, truncate, exclusive, 0640) one of the two files below
    // the results folder through a descriptor of that folder, never
    // following a link; -1 after logging.
    int OpenInFolder(const std::string &name, const char *failure);

    UCHAR m_RequestId[16] = {};
    ULONG m_TimeoutMs = 0;
    std::string m_CommandLine;
    std::string m_Folder;      // the results folder, with its slash
    std::string m_ResultsName; // file names in it
    std::string m_UploadName;
    std::string m_Executable;
    ULONG64 m_StartTime = 0; // monotonic ms (collections) or 100 ns since 1601 (queries)
    int m_ResultsFd = -1;
    int m_UploadFd = -1;
    CollectionLimits m_Limits{};
    bool m_CustomLimits = false;
    bool m_InlineResults = false;
    void *m_Owner = nullptr; // the actor
    OutputTaskBase *m_Task = nullptr;
    std::vector<UCHAR> m_Digest;

private:
    std::atomic<ULONG> m_References{1};
};

class RunContextCollection {
public:
    ~RunContextCollection() { Clear(); }
    // 0xC0000023 at the limit; 255 for a request id already present.
    NTSTATUS Add(RunContext *context, ULONG limit);
    // With a new reference; 0xC0000225 when none.
    NTSTATUS FindByUploadPath(const std::string &path, RunContext **context);
    void Remove(const UCHAR id[16]);
    void Clear();
    // New references to every context (for the sweep).
    std::vector<RunContext *> Snapshot();
    size_t Count();

private:
    std::shared_mutex m_Lock;
    std::vector<RunContext *> m_Items;
};
