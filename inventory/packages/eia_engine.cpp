#define QV_TRACE_FACILITY 3
#include "inventory/packages/eia_engine.h"

#include <dirent.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "runtime/base/trace.h"
#include "runtime/files/file.h"

namespace VCI {
namespace {

// The watcher's messages go with the file services'.
constexpr ULONG kWatcherFacility = 7;

bool PollShutdown(int shutdownFd, ULONG milliseconds)
{
    pollfd entry{shutdownFd, POLLIN, 0};
    int result;
    do {
        result = poll(&entry, 1, static_cast<int>(milliseconds));
    } while (result < 0 && errno == EINTR);
    return result == 0;
}

std::vector<std::unique_ptr<PackageProvider>> HostProviders(ISandboxRulesSource *rules)
{
    std::vector<std::unique_ptr<PackageProvider>> providers;
    providers.push_back(CreateRpmPackageProvider(rules));
    providers.push_back(CreateDpkgPackageProvider(rules));
    return providers;
}

ULONG64 ModificationTime(const std::string &path, bool *ok)
{
    ULONG64 modified = 0;
    const NTSTATUS status = QvGetFileTimesAnsi(path.c_str(), nullptr, &modified, nullptr);
    *ok = NT_SUCCESS(status);
    if (!*ok) {
        QvTrace(TRACE_LEVEL_ERROR, kWatcherFacility, nullptr, nullptr, 0,
                "Could not get file times: %s errno: %!STATUS!", path.c_str(), status);
    }
    return modified;
}

} // namespace

// ---- Diff --------------------------------------------------------------------

PackageDiff::State &PackageDiff::StateOf(ULONG providerId)
{
    for (State &state : m_States) {
        if (state.ProviderId == providerId) {
            return state;
        }
    }
    m_States.push_back(State{providerId, {}});
    return m_States.back();
}

void PackageDiff::Insert(State &state, const EiaEntry &record)
{
    std::list<Entry> &entries = state.Names[record.Name];
    for (Entry &entry : entries) {
        if (entry.Record == record) {
            entry.State = kSeen;
            return;
        }
    }
    entries.push_front(Entry{record, kNew});
}

void PackageDiff::Collect(const State &state, ULONG wanted, EnumerationResult &target)
{
    ProviderEntryList list;
    list.ProviderId = state.ProviderId;
    for (const auto &[name, entries] : state.Names) {
        for (const Entry &entry : entries) {
            if (entry.State == wanted) {
                list.Records.push_back(entry.Record);
            }
        }
    }
    list.Status = STATUS_EIA_COMPLETE;
    target.InsertAtHead(std::move(list));
}

void PackageDiff::Purge(State &state)
{
    for (auto name = state.Names.begin(); name != state.Names.end();) {
        name->second.remove_if([](const Entry &entry) { return entry.State == kNotSeen; });
        name = name->second.empty() ? state.Names.erase(name) : std::next(name);
    }
}

NTSTATUS PackageDiff::Ingest(const EnumerationResult &result)
{
    m_States.clear();
    try {
        for (const ProviderEntryList &list : result.Lists) {
            if (list.Status != STATUS_EIA_COMPLETE) {
                continue;
            }
            State &state = StateOf(list.ProviderId);
            for (const EiaEntry &record : list.Records) {
                Insert(state, record);
            }
        }
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't Allocate Memory for diff data entry");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PackageDiff::Update(const EnumerationResult &result, EnumerationResult &added, EnumerationResult &removed)
{
    try {
        for (const ProviderEntryList &list : result.Lists) {
            if (list.Status != STATUS_EIA_COMPLETE) {
                continue;
            }
            State &state = StateOf(list.ProviderId);
            for (auto &[name, entries] : state.Names) {
                for (Entry &entry : entries) {
                    entry.State = kNotSeen;
                }
            }
            for (const EiaEntry &record : list.Records) {
                Insert(state, record);
            }
            Collect(state, kNotSeen, removed);
            Collect(state, kNew, added);
            Purge(state);
        }
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to ingest entries: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

size_t PackageDiff::RecordCount(ULONG providerId) const
{
    size_t count = 0;
    for (const State &state : m_States) {
        if (state.ProviderId == providerId) {
            for (const auto &[name, entries] : state.Names) {
                count += entries.size();
            }
        }
    }
    return count;
}

// ---- Engine ------------------------------------------------------------------

class EiaEngine::Registration final : public WatchRegistration {
public:
    Registration(std::vector<Watch> &watches, ULONG providerId) : m_Watches(watches), m_ProviderId(providerId) {}
    NTSTATUS AddFileWatch(const std::string &path) override { return Add(path, true); }
    NTSTATUS AddDirectoryWatch(const std::string &path) override { return Add(path, false); }

private:
    NTSTATUS Add(const std::string &path, bool isFile)
    {
        try {
            m_Watches.push_back(Watch{m_ProviderId, path, 0, isFile});
        } catch (const std::bad_alloc &) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate Memory for watch Entry");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        return STATUS_SUCCESS;
    }
    std::vector<Watch> &m_Watches;
    ULONG m_ProviderId;
};

EiaEngine::EiaEngine(ISandboxRulesSource *rules, EiaEngineSettings settings)
    : m_Rules(rules), m_Settings(std::move(settings))
{
    if (!m_Settings.CreateProviders) {
        m_Settings.CreateProviders = HostProviders;
    }
    if (!m_Settings.WaitBetweenPolls) {
        m_Settings.WaitBetweenPolls = PollShutdown;
    }
}

EiaEngine::~EiaEngine() { Destroy(); }

NTSTATUS EiaEngine::Initialize(EiaFailureReporter reporter)
{
    try {
        std::vector<std::unique_ptr<PackageProvider>> created = m_Settings.CreateProviders(m_Rules);
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Reporter = reporter;
        m_Providers.clear();
        for (std::unique_ptr<PackageProvider> &provider : created) {
            if (provider == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate memory for provider");
                m_Providers.clear();
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't load providers: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            m_Providers.insert(m_Providers.begin(), ProviderEntry{std::move(provider)});
        }
        for (ProviderEntry &entry : m_Providers) {
            entry.Available = NT_SUCCESS(entry.Provider->IsAvailable());
        }
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't load providers: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_Diff.Clear();
    NTSTATUS status = QvInitializeEventEx(&m_Cancel, QV_EVENT_EX_MANUAL_RESET, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to initialize cancel event %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to initialize package enumeration: %!STATUS!", status);
        return status;
    }
    try {
        m_WorkerStopping = false;
        m_Worker = std::thread([this] { WorkerLoop(); });
        pthread_setname_np(m_Worker.native_handle(), "pkg");
    } catch (const std::system_error &) {
        QvCloseEventEx(&m_Cancel);
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create worker for enumeration %!STATUS!", STATUS_UNSUCCESSFUL);
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to initialize package enumeration: %!STATUS!", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    m_Initialized = true;
    return STATUS_SUCCESS;
}

NTSTATUS EiaEngine::Subscribe(EiaChangeRoutine routine, void *context)
{
    if (!m_Initialized || m_Watcher.joinable()) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = QvInitializeEventEx(&m_Shutdown, QV_EVENT_EX_MANUAL_RESET, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to initialize shutdown event %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to initialize watcher: %!STATUS!", status);
        return status;
    }
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_ChangeRoutine = routine;
        m_ChangeContext = context;
        m_Watches.clear();
        for (ProviderEntry &entry : m_Providers) {
            if (!entry.Available) {
                continue;
            }
            Registration registration(m_Watches, entry.Provider->GetId());
            status = entry.Provider->Subscribe(registration);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to subscribe to provider: %d, %!STATUS!",
                         static_cast<int>(entry.Provider->GetId()), status);
                m_Watches.clear();
                break;
            }
        }
    }
    if (NT_SUCCESS(status)) {
        try {
            m_Watcher = std::thread([this] { WatcherLoop(); });
            pthread_setname_np(m_Watcher.native_handle(), "pkgwatch");
        } catch (const std::system_error &failure) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create worker thread: %x", failure.code().value());
            status = STATUS_UNSUCCESSFUL;
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to start watcher: %!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        QvCloseEventEx(&m_Shutdown);
    }
    return status;
}

NTSTATUS EiaEngine::ScheduleFullEnumeration(EiaCompletionRoutine routine, void *context)
{
    if (!m_Initialized) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    m_BaselineReady.store(false);
    Request request;
    try {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            for (ProviderEntry &entry : m_Providers) {
                if (entry.Available) {
                    request.Providers.push_back(entry.Provider.get());
                }
            }
        }
        request.Completion = [this, routine, context](NTSTATUS status, EnumerationResult &result) {
            FullCompletion(status, result, routine, context);
        };
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate callback holder");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = QueueRequest(std::move(request), true);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to schedule enumeration: %!STATUS!", status);
    }
    return status;
}

NTSTATUS EiaEngine::QueueRequest(Request &&request, bool replace)
{
    std::unique_lock<std::mutex> lock(m_QueueLock);
    if (m_WorkerStopping) {
        return STATUS_CANCELLED;
    }
    if (replace) {
        QvSetEventEx(&m_Cancel);
        m_QueueChanged.wait(lock, [this] { return m_RequestCount == 0 || m_WorkerStopping; });
        QvResetEventEx(&m_Cancel);
        if (m_WorkerStopping) {
            return STATUS_CANCELLED;
        }
    } else if (m_RequestCount != 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    try {
        m_Queued.emplace(std::move(request));
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create work entry %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ++m_RequestCount;
    m_QueueChanged.notify_all();
    return STATUS_SUCCESS;
}

void EiaEngine::WorkerLoop()
{
    for (;;) {
        Request request;
        {
            std::unique_lock<std::mutex> lock(m_QueueLock);
            m_QueueChanged.wait(lock, [this] { return m_Queued.has_value() || m_WorkerStopping; });
            if (m_WorkerStopping) {
                return; // a request still queued is completed by the stopping thread
            }
            request = std::move(*m_Queued);
            m_Queued.reset();
        }
        EnumerationResult result;
        NTSTATUS status;
        try {
            status = EnumerateAll(request, result);
        } catch (const std::bad_alloc &) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } catch (const std::system_error &) {
            status = STATUS_UNSUCCESSFUL;
        } catch (...) {
            status = STATUS_INTERNAL_ERROR;
        }
        {
            std::lock_guard<std::mutex> lock(m_QueueLock);
            --m_RequestCount;
            m_QueueChanged.notify_all();
        }
        request.Completion(status, result);
    }
}

NTSTATUS EiaEngine::EnumerateAll(const Request &request, EnumerationResult &result)
{
    NTSTATUS overall = STATUS_SUCCESS;
    for (PackageProvider *provider : request.Providers) {
        if (QvIsEventExSet(&m_Cancel)) {
            return STATUS_CANCELLED;
        }
        ProviderEntryList list;
        list.ProviderId = provider->GetId();
        list.Status = EnumerateProvider(list, *provider, result.Total);
        if (list.Status != STATUS_EIA_COMPLETE) {
            list.Records.clear();
            overall = STATUS_UNSUCCESSFUL;
        }
        result.InsertAtHead(std::move(list));
    }
    return overall;
}

NTSTATUS EiaEngine::EnumerateProvider(ProviderEntryList &list, PackageProvider &provider, ULONG earlierTotal)
{
    const int id = static_cast<int>(provider.GetId());
    std::unique_ptr<PackageIterator> iterator;
    NTSTATUS status = provider.CreateIterator(iterator);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create iterator for %d", id);
        return status;
    }
    status = iterator->Start();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to initialize iterator for %d", id);
        return status;
    }
    const ULONG maximum = m_Settings.MaximumRecords;
    const PackageRecordSink sink = [&](EiaEntry &&record) -> NTSTATUS {
        if (record.InstallTimePresent) {
            record.InstallTime = record.InstallTime * 10000000ll + EIA_EPOCH_DIFFERENCE_100NS;
        }
        list.Records.push_back(std::move(record));
        if (QvIsEventExSet(&m_Cancel)) {
            return STATUS_CANCELLED;
        }
        if (static_cast<ULONG64>(earlierTotal) + list.Records.size() > maximum) {
            return STATUS_EIA_TOO_MANY_RECORDS;
        }
        return STATUS_SUCCESS;
    };
    status = iterator->Run(sink, m_Cancel.Fd, &list.ExitCode, &list.CompletionStatus);
    iterator.reset();
    if (status != STATUS_EIA_COMPLETE) {
        list.Records.clear();
    }
    return status;
}

void EiaEngine::UpdateSeccompFlags(const EnumerationResult &result)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    for (ProviderEntry &entry : m_Providers) {
        for (const ProviderEntryList &list : result.Lists) {
            if (list.ProviderId != entry.Provider->GetId() || list.Status == STATUS_CANCELLED) {
                continue;
            }
            entry.Blocked = list.Status == STATUS_ACCESS_VIOLATION;
        }
    }
}

void EiaEngine::FullCompletion(NTSTATUS status, EnumerationResult &result, EiaCompletionRoutine routine, void *context)
{
    UpdateSeccompFlags(result);
    const NTSTATUS ingested = m_Diff.Ingest(result);
    if (NT_SUCCESS(ingested)) {
        m_BaselineReady.store(true);
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to ingest data into diff object: %!STATUS!", ingested);
    }
    if (routine != nullptr) {
        routine(status, result, context);
    }
}

void EiaEngine::ChangeCompletion(NTSTATUS status, EnumerationResult &result)
{
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Enumeration failed: %!STATUS!", status);
        if (m_Reporter != nullptr) {
            m_Reporter(status, &result);
        }
        UpdateSeccompFlags(result);
    }
    EnumerationResult added;
    EnumerationResult removed;
    const NTSTATUS updated = m_Diff.Update(result, added, removed);
    if (!NT_SUCCESS(updated)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to ingest data into diff object: %!STATUS!", updated);
        return;
    }
    if (m_ChangeRoutine != nullptr) {
        m_ChangeRoutine(STATUS_SUCCESS, added, removed, m_ChangeContext);
    }
}

void EiaEngine::OnWatchTick(const std::vector<ULONG> &changed)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!changed.empty()) {
        for (ProviderEntry &entry : m_Providers) {
            if (std::find(changed.begin(), changed.end(), entry.Provider->GetId()) != changed.end()) {
                entry.Dirty = true;
            }
        }
        m_QuietCountdown = EIA_QUIET_POLLS;
        return;
    }
    if (m_QuietCountdown > 0) {
        --m_QuietCountdown;
        return;
    }
    if (!m_BaselineReady.load()) {
        return;
    }
    Request request;
    try {
        for (ProviderEntry &entry : m_Providers) {
            if (entry.Dirty && !entry.Blocked) {
                request.Providers.push_back(entry.Provider.get());
            }
        }
        if (request.Providers.empty()) {
            return;
        }
        request.Completion = [this](NTSTATUS status, EnumerationResult &result) { ChangeCompletion(status, result); };
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to schedule enumeration: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    // The engine's lock before the enumerator's; a change request never
    // waits, so the worker is never held up by it.
    const NTSTATUS status = QueueRequest(std::move(request), false);
    if (NT_SUCCESS(status)) {
        for (ProviderEntry &entry : m_Providers) {
            entry.Dirty = false;
        }
    } else if (status != STATUS_INSUFFICIENT_RESOURCES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to schedule enumeration: %!STATUS!", status);
    }
}

void EiaEngine::Poll()
{
    std::vector<Watch> watches;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        watches = m_Watches;
    }
    std::vector<ULONG> changed;
    for (Watch &watch : watches) {
        if (std::find(changed.begin(), changed.end(), watch.ProviderId) != changed.end()) {
            continue;
        }
        bool ok = false;
        ULONG64 value = 0;
        if (watch.IsFile) {
            value = ModificationTime(watch.Path, &ok);
        } else {
            DIR *directory = opendir(watch.Path.c_str());
            if (directory == nullptr) {
                QvTrace(TRACE_LEVEL_ERROR, kWatcherFacility, nullptr, nullptr, 0,
                        "Could not open directory: %s errno: %!ERRNO!", watch.Path.c_str(), errno);
                continue;
            }
            ok = true;
            while (const dirent *entry = readdir(directory)) {
                if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
                    continue;
                }
                bool entryOk = false;
                const ULONG64 modified = ModificationTime(watch.Path + "/" + entry->d_name, &entryOk);
                if (!entryOk) {
                    ok = false; // this poll leaves the directory's value alone
                    break;
                }
                value = std::max(value, modified);
            }
            closedir(directory);
        }
        if (!ok) {
            continue;
        }
        const ULONG64 last = watch.LastValue;
        watch.LastValue = value;
        if (last != 0 && last != value) {
            changed.push_back(watch.ProviderId);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_Watches.size() == watches.size()) {
            for (size_t index = 0; index < watches.size(); ++index) {
                m_Watches[index].LastValue = watches[index].LastValue;
            }
        }
    }
    OnWatchTick(changed);
}

void EiaEngine::WatcherLoop()
{
    do {
        try {
            Poll();
        } catch (const std::exception &) {
            // Out of memory for this poll: the entries keep their values.
            QvTrace(TRACE_LEVEL_ERROR, kWatcherFacility, nullptr, nullptr, 0, "Package database poll failed: %!STATUS!",
                    STATUS_INSUFFICIENT_RESOURCES);
        }
    } while (m_Settings.WaitBetweenPolls(m_Shutdown.Fd, m_Settings.PollIntervalMs));
}

size_t EiaEngine::WatchCount()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Watches.size();
}

bool EiaEngine::IsAvailable(ULONG providerId)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    for (const ProviderEntry &entry : m_Providers) {
        if (entry.Provider->GetId() == providerId) {
            return entry.Available;
        }
    }
    return false;
}

bool EiaEngine::IsBlocked(ULONG providerId)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    for (const ProviderEntry &entry : m_Providers) {
        if (entry.Provider->GetId() == providerId) {
            return entry.Blocked;
        }
    }
    return false;
}

void EiaEngine::StopWatcher()
{
    if (m_Watcher.joinable()) {
        QvSetEventEx(&m_Shutdown);
        m_Watcher.join();
    }
    QvCloseEventEx(&m_Shutdown);
}

void EiaEngine::StopWorker()
{
    std::optional<Request> left;
    {
        std::lock_guard<std::mutex> lock(m_QueueLock);
        m_WorkerStopping = true;
        QvSetEventEx(&m_Cancel);
        m_QueueChanged.notify_all();
    }
    if (m_Worker.joinable()) {
        m_Worker.join();
    }
    {
        std::lock_guard<std::mutex> lock(m_QueueLock);
        left.swap(m_Queued);
        if (left.has_value()) {
            --m_RequestCount;
        }
    }
    if (left.has_value()) {
        EnumerationResult empty;
        left->Completion(STATUS_CANCELLED, empty);
    }
    QvCloseEventEx(&m_Cancel);
}

void EiaEngine::Destroy()
{
    StopWatcher();
    if (m_Initialized) {
        StopWorker();
        m_Initialized = false;
    }
    m_Diff.Clear();
    m_BaselineReady.store(false);
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Reporter = nullptr;
    m_ChangeRoutine = nullptr;
    m_ChangeContext = nullptr;
    m_Watches.clear();
    m_Providers.clear();
}

} // namespace VCI
