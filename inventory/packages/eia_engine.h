#pragma once
// The package enumeration engine behind the application inventory: the
// providers run one after the other on the single "pkg" worker, a watcher
// thread polls the databases' modification times, and the diff remembers the
// last records of each provider so that a change enumeration reports what
// was removed and what was added.
//
// Locks: the engine's lock guards the provider flags and the quiet countdown;
// the enumerator's lock orders requests. Each public operation takes each
// lock at most once, always the engine's before the enumerator's, and no
// routine of the caller runs under either.

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "inventory/packages/package_providers.h"
#include "runtime/sync/event.h"

namespace VCI {

inline constexpr ULONG EIA_POLL_INTERVAL_MS = 30000;
inline constexpr ULONG EIA_MAXIMUM_RECORDS = 90000;
// Polls without change after the last one that saw a change, before the
// change is enumerated (the third quiet poll).
inline constexpr USHORT EIA_QUIET_POLLS = 2;

using EiaCompletionRoutine = void (*)(NTSTATUS status, EnumerationResult &result, void *context);
using EiaChangeRoutine = void (*)(NTSTATUS status, EnumerationResult &added, EnumerationResult &removed, void *context);
using EiaFailureReporter = void (*)(NTSTATUS status, const EnumerationResult *result);

using EiaProviderFactory = std::function<std::vector<std::unique_ptr<PackageProvider>>(ISandboxRulesSource *rules)>;
// The watcher's wait after each poll: false once the shutdown descriptor is
// readable (the watcher then ends).
using EiaPollWait = std::function<bool(int shutdownFd, ULONG milliseconds)>;

struct EiaEngineSettings {
    ULONG PollIntervalMs = EIA_POLL_INTERVAL_MS;
    ULONG MaximumRecords = EIA_MAXIMUM_RECORDS;
    // Providers in creation order; each is put at the head of the list. None:
    // rpm, then dpkg, on the host's databases.
    EiaProviderFactory CreateProviders;
    // None: poll(2) on the shutdown descriptor for the interval.
    EiaPollWait WaitBetweenPolls;
};

// The last records of every provider and what an enumeration changed.
class PackageDiff {
public:
    // Starts from nothing and takes the complete lists of the result.
    NTSTATUS Ingest(const EnumerationResult &result);
    // Compares each complete list with its provider's previous records.
    NTSTATUS Update(const EnumerationResult &result, EnumerationResult &added, EnumerationResult &removed);
    void Clear() { m_States.clear(); }
    size_t RecordCount(ULONG providerId) const;

private:
    enum : ULONG { kNotSeen = 0, kSeen = 1, kNew = 2 };
    struct Entry {
        EiaEntry Record;
        ULONG State;
    };
    using Table = std::map<VciWString, std::list<Entry>>;
    struct State {
        ULONG ProviderId;
        Table Names;
    };
    State &StateOf(ULONG providerId);
    static void Insert(State &state, const EiaEntry &record);
    static void Collect(const State &state, ULONG wanted, EnumerationResult &target);
    static void Purge(State &state);

    std::vector<State> m_States;
};

class EiaEngine {
public:
    explicit EiaEngine(ISandboxRulesSource *rules, EiaEngineSettings settings = {});
    ~EiaEngine();
    EiaEngine(const EiaEngine &) = delete;
    EiaEngine &operator=(const EiaEngine &) = delete;

    NTSTATUS Initialize(EiaFailureReporter reporter);
    // Declares the providers' watches and starts the watcher thread.
    NTSTATUS Subscribe(EiaChangeRoutine routine, void *context);
    // Cancels what runs, then enumerates every available provider; the
    // routine runs on the worker and the result is freed after it.
    NTSTATUS ScheduleFullEnumeration(EiaCompletionRoutine routine, void *context);
    void StopWatcher();
    // One poll of the watched databases and its tick, on the calling thread
    // (what the watcher thread does every interval).
    void PollDatabases() { Poll(); }
    // Stops the watcher, then the worker (a request still waiting completes
    // here with STATUS_CANCELLED and an empty result); no routine runs after.
    void Destroy();

    // Read-outs for tests.
    bool BaselineReady() const { return m_BaselineReady.load(); }
    size_t WatchCount();
    bool IsAvailable(ULONG providerId);
    bool IsBlocked(ULONG providerId);

private:
    struct ProviderEntry {
        std::unique_ptr<PackageProvider> Provider;
        bool Available = false;
        bool Dirty = false;
        bool Blocked = false;
    };
    struct Request {
        std::vector<PackageProvider *> Providers;
        std::function<void(NTSTATUS, EnumerationResult &)> Completion;
    };
    struct Watch {
        ULONG ProviderId;
        std::string Path;
        ULONG64 LastValue;
        bool IsFile;
    };
    class Registration;

    NTSTATUS QueueRequest(Request &&request, bool replace);
    void WorkerLoop();
    NTSTATUS EnumerateAll(const Request &request, EnumerationResult &result);
    NTSTATUS EnumerateProvider(ProviderEntryList &list, PackageProvider &provider, ULONG earlierTotal);
    void WatcherLoop();
    void Poll();
    void OnWatchTick(const std::vector<ULONG> &changed);
    void UpdateSeccompFlags(const EnumerationResult &result);
    void FullCompletion(NTSTATUS status, EnumerationResult &result, EiaCompletionRoutine routine, void *context);
    void ChangeCompletion(NTSTATUS status, EnumerationResult &result);
    void StopWorker();

    ISandboxRulesSource *m_Rules;
    EiaEngineSettings m_Settings;
    EiaFailureReporter m_Reporter = nullptr;
    EiaChangeRoutine m_ChangeRoutine = nullptr;
    void *m_ChangeContext = nullptr;
    std::atomic<bool> m_BaselineReady{false};

    std::mutex m_Lock; // providers' flags, the countdown, the watch list
    std::vector<ProviderEntry> m_Providers;
    USHORT m_QuietCountdown = 0;
    std::vector<Watch> m_Watches;

    PackageDiff m_Diff; // the worker's alone (and the stopping thread's)

    std::mutex m_QueueLock; // the request, its count and the worker's state
    std::condition_variable m_QueueChanged;
    std::optional<Request> m_Queued;
    USHORT m_RequestCount = 0;
    bool m_WorkerStopping = false;
    QV_EVENT_EX m_Cancel;
    std::thread m_Worker;

    QV_EVENT_EX m_Shutdown;
    std::thread m_Watcher;
    bool m_Initialized = false;
};

} // namespace VCI
