#define QV_TRACE_FACILITY 3
#include "sensor/migration/sensor_update_actor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/error_manager.h"
#include "core/event.h"
#include "core/event_components.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "runtime/files/plain_hash.h"
#include "runtime/host/os_release.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"
#include "sensor/migration/host_migration_actor.h"
#include "sensor/migration/host_migration_request.h"
#include "sensor/state/state_records.h"

namespace {

constexpr NTSTATUS STATUS_RECORD_SKIPPED = static_cast<NTSTATUS>(0x60000006);
constexpr NTSTATUS STATUS_UPDATE_REPORT = static_cast<NTSTATUS>(0xE0120008);
constexpr NTSTATUS STATUS_PACKAGE_REPORT = static_cast<NTSTATUS>(0xE0120009);
constexpr ULONG kKindIndex = 0;
constexpr ULONG kEtxtbsyRetries = 5;

NTSTATUS NoManifest(PCUNICODE_STRING, void *, NTSTATUS (*)(void *, const UpdateManifestRecord &, ULONG), void **)
{
    return STATUS_NOT_SUPPORTED;
}
NTSTATUS NoDownload(IEventBus *, void *, ULONG, ULONG) { return STATUS_NOT_SUPPORTED; }
void NoFree(void *) {}
NTSTATUS NoCommand(const char *, const char *const *, const std::vector<UCHAR> *, ULONG, const char *, std::string *,
                   int *)
{
    return STATUS_NOT_SUPPORTED;
}
NTSTATUS NoRestart() { return STATUS_NOT_SUPPORTED; }
NTSTATUS NoRpm(std::string *) { return STATUS_NOT_SUPPORTED; }
void SleepSeconds(ULONG seconds) { sleep(seconds); }

bool SystemIsDebianFamily()
{
    OsRelease release{};
    const NTSTATUS status = ReadSystemOsRelease(&release);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get OS release info: %!STATUS!", status);
        return false;
    }
    return IsDebianFamilyRelease(release.Id, release.IdFound, release.IdLike, release.IdLikeFound);
}

const SensorUpdateHost kBuiltInHost = {NoManifest, NoDownload,           NoFree, NoCommand,
                                       NoRestart,  SystemIsDebianFamily, NoRpm,  SleepSeconds};
std::atomic<const SensorUpdateHost *> g_Host{&kBuiltInHost};

// Process exit waits for a running switch, at most the installer's limit;
// the state lives for the process, so no attempt waits on a destroyed one.
struct SwitchGate {
    std::mutex Lock;
    std::condition_variable Done;
    ULONG Running = 0;
    ULONG LimitMs = 0;
};
SwitchGate &Gate()
{
    static SwitchGate *gate = new SwitchGate();
    return *gate;
}
void WaitForUpdateComplete()
{
    SwitchGate &gate = Gate();
    std::unique_lock<std::mutex> lock(gate.Lock);
    if (!gate.Done.wait_for(lock, std::chrono::milliseconds(gate.LimitMs), [&] { return gate.Running == 0; })) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error waiting for update complete: %!STATUS!", STATUS_IO_TIMEOUT);
    }
}
struct SwitchScope {
    explicit SwitchScope(ULONG limitMs)
    {
        static std::once_flag registered;
        std::call_once(registered, [] { atexit(WaitForUpdateComplete); });
        SwitchGate &gate = Gate();
        std::lock_guard<std::mutex> lock(gate.Lock);
        ++gate.Running;
        gate.LimitMs = std::max(gate.LimitMs, limitMs);
    }
    ~SwitchScope()
    {
        SwitchGate &gate = Gate();
        std::lock_guard<std::mutex> lock(gate.Lock);
        --gate.Running;
        gate.Done.notify_all();
    }
};

struct WriteGuard {
    explicit WriteGuard(RwLock &lock) : m_Lock(lock) { m_Lock.AcquireExclusive(); }
    ~WriteGuard() { m_Lock.ReleaseExclusive(); }
    RwLock &m_Lock;
};

bool EqualsIgnoringCase(const std::u16string &a, const std::u16string &b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i] >= u'A' && a[i] <= u'Z' ? a[i] + 32 : a[i];
        char16_t y = b[i] >= u'A' && b[i] <= u'Z' ? b[i] + 32 : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

void Report(NTSTATUS reportStatus, ULONG line, ULONG64 a, ULONG64 b, ULONG64 c, const std::string *text)
{
    IErrorManager *manager = GetErrorManager(IID_IErrorManager);
    if (manager == nullptr) {
        return;
    }
    SIZED_BUFFER buffer{};
    if (text != nullptr) {
        buffer.Size = static_cast<ULONG>(text->size() + 1);
        buffer.Data = reinterpret_cast<PUCHAR>(const_cast<char *>(text->c_str()));
    }
    (void)manager->ReportError(CLID_SensorUpdateActor, reportStatus, 0, line, a, b, c,
                               text != nullptr ? &buffer : nullptr);
}

// A file name the cloud gave, made a path beneath the install root.
bool RelativeName(PCUNICODE_STRING name, std::string *relative)
{
    if (name == nullptr || name->Buffer == nullptr || name->Length == 0 || name->Length > UPDATE_MAX_NAME_BYTES) {
        return false;
    }
    std::string utf8;
    if (!MigrationUtf16ToUtf8(std::u16string(name->Buffer, name->Length / 2), &utf8)) {
        return false;
    }
    // Names may come absolute under the install root.
    const std::string &root = QvInstallRoot();
    if (utf8.rfind(root, 0) == 0) {
        utf8 = utf8.substr(root.size());
    }
    if (utf8.empty() || utf8.front() == '/' || utf8.find('\0') != std::string::npos) {
        return false;
    }
    size_t start = 0;
    for (;;) {
        const size_t end = utf8.find('/', start);
        if (utf8.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) {
            return false;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    *relative = std::move(utf8);
    return true;
}

std::string BuildName(const char *base, ULONG number) { return std::string(base) + std::to_string(number); }

} // namespace

const SensorUpdateHost *InstallSensorUpdateHost(const SensorUpdateHost *host)
{
    return g_Host.exchange(host != nullptr ? host : &kBuiltInHost);
}

ULONG SensorBuildNumber() { return GetSensorVersion().Build; }

ULONG SensorUpdateTimeLimitMs(ULONG64 size)
{
    const ULONG64 blocks = (size + 49999) / 50000;
    const ULONG64 limit = 600000 + 1000 * blocks;
    return static_cast<ULONG>(std::min<ULONG64>(limit, 2400000));
}

bool IsDebianFamilyRelease(const char *id, bool idFound, const char *idLike, bool idLikeFound)
{
    if (idLikeFound && idLike != nullptr &&
        (strstr(idLike, "debian") != nullptr || strstr(idLike, "ubuntu") != nullptr)) {
        return true;
    }
    return idFound && id != nullptr && (strcmp(id, "debian") == 0 || strcmp(id, "ubuntu") == 0);
}

SensorUpdateActor::SensorUpdateActor(ComponentContext *context) : Actor(context) {}

SensorUpdateActor::~SensorUpdateActor()
{
    if (m_Initialized) {
        m_SlotLock.AcquireExclusive();
        delete m_State;
        m_State = nullptr;
        m_SlotLock.ReleaseExclusive();
    }
}

NTSTATUS SensorUpdateActor::Initialize()
{
    const NTSTATUS status = m_SlotLock.Initialize();
    m_Initialized = NT_SUCCESS(status);
    return status;
}

ULONG SensorUpdateActor::GenerationForTest()
{
    WriteGuard guard(m_SlotLock);
    return m_Generation;
}

bool SensorUpdateActor::DownloadingForTest()
{
    WriteGuard guard(m_SlotLock);
    return m_State != nullptr;
}

bool SensorUpdateActor::IsPackageForThisHost(const std::u16string &packageId)
{
    if (m_PackageTag.empty()) {
        const SensorUpdateHost *host = g_Host.load();
        if ((host->IsDebianFamily != nullptr ? host->IsDebianFamily : SystemIsDebianFamily)()) {
            m_PackageTag = u"deb";
        } else {
            std::string release;
            const NTSTATUS status = host->RpmRelease(&release);
            const size_t dot = release.rfind('.');
            if (!NT_SUCCESS(status) || dot == std::string::npos) {
                if (NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Unrecognized rpm RELEASE tag: %s", release.c_str());
                }
                Report(STATUS_PACKAGE_REPORT, 880, static_cast<ULONG>(status), 0, 0, nullptr);
                return false;
            }
            m_PackageTag.assign(release.begin() + static_cast<long>(dot) + 1, release.end());
        }
    }
    return EqualsIgnoringCase(packageId, m_PackageTag);
}

NTSTATUS SensorUpdateActor::FilterRecord(const UpdateManifestRecord &record)
{
    switch (record.CompletionEvent & 0xFFFF) {
    case UPDATE_EVENT_MANIFEST:
    case UPDATE_EVENT_SENSOR:
    case UPDATE_EVENT_LAUNCHER:
    case UPDATE_EVENT_CONTROL_TOOL:
    case UPDATE_EVENT_MODULE_ARCHIVE:
    case UPDATE_EVENT_INSTALLER:
        break;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Manifest file record contains an unsupported CompletionEvent: %lu",
                 static_cast<unsigned long>(record.CompletionEvent));
        return STATUS_NOT_SUPPORTED;
    }
    if (!record.ModuleConfigData.empty() && m_HasConfigBuild && record.ModuleConfigData == m_ConfigBuild) {
        return STATUS_RECORD_SKIPPED;
    }
    if (!record.PackageId.empty() && !IsPackageForThisHost(record.PackageId)) {
        return STATUS_RECORD_SKIPPED;
    }
    return STATUS_SUCCESS;
}

namespace {

struct Collect {
    SensorUpdateActor *Actor;
    std::vector<std::pair<ULONG, UpdateManifestRecord>> Kept;
};

NTSTATUS CollectUpdateManifestRecord(void *context, const UpdateManifestRecord &record, ULONG index)
{
    auto *collect = static_cast<Collect *>(context);
    const NTSTATUS status = collect->Actor->FilterRecord(record);
    if (status == STATUS_SUCCESS) {
        collect->Kept.emplace_back(index, record);
    }
    return status == STATUS_RECORD_SKIPPED ? STATUS_SUCCESS : status;
}

} // namespace

NTSTATUS SensorUpdateActor::ProcessUpdateManifest(IEventBus *bus, IEvent *event)
{
    const auto *name = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_CONFIGURATION_NAME));
    const auto *status = static_cast<const ULONG *>(event->GetFieldData(FIELD_STATUS));
    if (name == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "TargetFileName field missing in manifest download complete event");
        return STATUS_UNSUCCESSFUL;
    }
    if (name->Length > UPDATE_MAX_NAME_BYTES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FileName is too long: %d, in manifest download complete event",
                 static_cast<int>(name->Length));
        return STATUS_UNSUCCESSFUL;
    }
    if (status == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Manifest download complete event does not have status field!");
        return STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(static_cast<NTSTATUS>(*status))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error from event status: %!STATUS!", static_cast<NTSTATUS>(*status));
        return STATUS_UNSUCCESSFUL;
    }
    const SensorUpdateHost *host = g_Host.load();
    Collect collect{this, {}};
    void *manifest = nullptr;
    m_SlotLock.AcquireExclusive();
    delete m_State;
    m_State = nullptr;
    m_SlotLock.ReleaseExclusive();
    NTSTATUS result = host->ReadManifest(name, &collect, CollectUpdateManifestRecord, &manifest);
    if (!NT_SUCCESS(result)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error reading manifest from file: %!STATUS!", result);
        host->FreeManifest(manifest);
        return result;
    }
    if (collect.Kept.size() > UPDATE_MAX_FILES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Found too many file records: %zu", collect.Kept.size());
        host->FreeManifest(manifest);
        return STATUS_SUCCESS;
    }
    if (collect.Kept.empty()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "No appropriate files are in this manifest!");
        host->FreeManifest(manifest);
        return STATUS_SUCCESS;
    }
    auto *state = new (std::nothrow) DownloadState();
    if (state == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate DownloadState");
        host->FreeManifest(manifest);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (const auto &[index, record] : collect.Kept) {
        FileState file;
        file.CompletionEvent = record.CompletionEvent & 0xFFFF;
        file.Sha256 = record.Sha256;
        state->Files.push_back(std::move(file));
    }
    m_SlotLock.AcquireExclusive();
    ULONG counter = ((m_Generation & 0xFF) + 1) & 0xFF;
    ULONG generation = (kKindIndex << 8) | counter;
    if (generation == 0) {
        generation = 1;
    }
    m_Generation = generation;
    delete m_State;
    m_State = state;
    for (size_t i = 0; i < collect.Kept.size(); ++i) {
        m_SlotLock.ReleaseExclusive();
        result =
            host->RequestDownload(bus, manifest, collect.Kept[i].first, (generation << 16) | static_cast<ULONG>(i));
        m_SlotLock.AcquireExclusive();
        if (m_State != state || m_Generation != generation) {
            QV_TRACE(TRACE_LEVEL_WARNING,
                     "A new manifest is being processed before issuing all download requests.  Skipping the rest.");
            result = STATUS_SUCCESS;
            break;
        }
        if (!NT_SUCCESS(result)) {
            break;
        }
    }
    m_SlotLock.ReleaseExclusive();
    host->FreeManifest(manifest);
    return result;
}

NTSTATUS SensorUpdateActor::HandleFileDownloadComplete(IEventBus *, IEvent *event)
{
    const auto *id = static_cast<const ULONG *>(event->GetFieldData(FIELD_REQUESTOR_ID));
    if (id == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get download id from event");
        return STATUS_UNSUCCESSFUL;
    }
    if ((*id >> 24) != kKindIndex) {
        return STATUS_UNSUCCESSFUL;
    }
    m_SlotLock.AcquireExclusive();
    if (m_State == nullptr || (*id >> 16) != m_Generation) {
        m_SlotLock.ReleaseExclusive();
        QV_TRACE(TRACE_LEVEL_ERROR, "Got content download complete at unexpected time");
        return STATUS_UNSUCCESSFUL;
    }
    const auto *status = static_cast<const ULONG *>(event->GetFieldData(FIELD_STATUS));
    const ULONG index = *id & 0xFFFF;
    const ULONG count = static_cast<ULONG>(m_State->Files.size());
    if (status == nullptr) {
        m_SlotLock.ReleaseExclusive();
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get status from event");
        return STATUS_UNSUCCESSFUL;
    }
    if (index >= count) {
        m_SlotLock.ReleaseExclusive();
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad file index: %d / %d", static_cast<int>(index), static_cast<int>(count));
        return STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(static_cast<NTSTATUS>(*status))) {
        // The update is abandoned, and that is a failure worth reporting.
        delete m_State;
        m_State = nullptr;
        m_SlotLock.ReleaseExclusive();
        QV_TRACE(TRACE_LEVEL_ERROR, "LFODownload failed in some way, status = %!STATUS!",
                 static_cast<NTSTATUS>(*status));
        Report(STATUS_UPDATE_REPORT, 0, *status, index, 0, nullptr);
        return static_cast<NTSTATUS>(*status);
    }
    FileState &file = m_State->Files[index];
    if (file.Done) {
        m_SlotLock.ReleaseExclusive();
        QV_TRACE(TRACE_LEVEL_WARNING, "Got double completion for file %d / %d, ignoring", static_cast<int>(index),
                 static_cast<int>(count));
        return STATUS_SUCCESS;
    }
    if ((event->GetEventId() & 0xFFFF) != file.CompletionEvent) {
        m_SlotLock.ReleaseExclusive();
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad completion event for file %d / %d, ignoring", static_cast<int>(index),
                 static_cast<int>(count));
        return STATUS_SUCCESS;
    }
    std::string relative;
    if (!RelativeName(static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_CONFIGURATION_NAME)), &relative)) {
        m_SlotLock.ReleaseExclusive();
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad filename in download completion event");
        return STATUS_UNSUCCESSFUL;
    }
    file.Done = true;
    file.Name = std::move(relative);
    bool all = true;
    for (const FileState &f : m_State->Files) {
        all = all && f.Done;
    }
    if (!all) {
        m_SlotLock.ReleaseExclusive();
        return STATUS_SUCCESS;
    }
    DownloadState *state = m_State;
    m_State = nullptr;
    m_SlotLock.ReleaseExclusive();
    const NTSTATUS processed = ProcessSensorUpdateFiles(state);
    if (!NT_SUCCESS(processed)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failure processing DLed manifest contents: %!STATUS!", processed);
    }
    delete state;
    return processed;
}

NTSTATUS SensorUpdateActor::ProcessSensorUpdateFiles(DownloadState *state)
{
    void *object = nullptr;
    NTSTATUS status =
        ComponentContextOps.CreateInstance(GetContext(), CLID_HostMigrationActor, IID_IHostMigrationControl, &object);
    if (!NT_SUCCESS(status) || object == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create Host Migration Actor: %!STATUS!", status);
        return ApplySensorUpdate(state);
    }
    auto *control = static_cast<IHostMigrationControl *>(object);
    if (!NT_SUCCESS(control->BeginSensorUpdate())) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to set Host state to SensorUpdate");
        control->Release();
        return STATUS_TOO_LATE;
    }
    status = ApplySensorUpdate(state);
    control->EndSensorUpdate();
    control->Release();
    return status;
}

NTSTATUS SensorUpdateActor::ApplySensorUpdate(DownloadState *state)
{
    const FileState *sensor = nullptr;
    const FileState *launcher = nullptr;
    const FileState *control = nullptr;
    const FileState *archive = nullptr;
    const FileState *installer = nullptr;
    for (const FileState &file : state->Files) {
        switch (file.CompletionEvent) {
        case UPDATE_EVENT_SENSOR:
            sensor = &file;
            break;
        case UPDATE_EVENT_LAUNCHER:
            launcher = &file;
            break;
        case UPDATE_EVENT_CONTROL_TOOL:
            control = &file;
            break;
        case UPDATE_EVENT_MODULE_ARCHIVE:
            archive = &file;
            break;
        case UPDATE_EVENT_INSTALLER:
            if (installer != nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Selected multiple files for install");
                return STATUS_INTERNAL_ERROR;
            }
            installer = &file;
            break;
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Bad event identity: %x", static_cast<unsigned>(file.CompletionEvent));
            break;
        }
    }
    NTSTATUS status = STATUS_SUCCESS;
    const auto start = std::chrono::steady_clock::now();
    if (installer != nullptr) {
        const std::string path = QvInstallRoot() + installer->Name;
        if (path.size() < 16) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Downloaded unrecognized file: %s", path.c_str());
            return STATUS_SUCCESS;
        }
        errno = 0;
        std::string output;
        status = path.find("/sarnel-update-") != std::string::npos
                     ? InstallSensorUpdatePackage(installer->Name, installer->Sha256, &output)
                     : STATUS_NOT_IMPLEMENTED;
        if (!NT_SUCCESS(status)) {
            const int error = errno;
            const auto elapsed = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count());
            Report(STATUS_UPDATE_REPORT, 337, static_cast<ULONG>(status), static_cast<ULONG>(error),
                   static_cast<ULONG>(elapsed), &output);
            QV_TRACE(TRACE_LEVEL_ERROR, "Error switching to new Sensor: %!STATUS!, %d ms", status, elapsed);
            ErrorManagerPrintMessage(TRACE_LEVEL_ERROR, CLID_SensorUpdateActor,
                                     "Error switching to new Sensor: %x, %d ms", static_cast<unsigned>(status),
                                     elapsed);
        }
        return status;
    }
    const struct {
        const FileState *File;
        const char *Missing;
    } needed[] = {{sensor, "Could not build ECB path"},
                  {control, "Could not build sarnelctl path"},
                  {archive, "Could not build KMA path"},
                  {launcher, "Could not build sarneld path"}};
    for (const auto &item : needed) {
        if (item.File == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "%s", item.Missing);
            return STATUS_UNSUCCESSFUL;
        }
    }
    const FileState *files[4] = {sensor, control, archive, launcher};
    {
        // Exit waits for the switch, at most as long as a clean-up may run.
        const SwitchScope scope(300000);
        status = SwitchSensorFiles(files);
    }
    if (!NT_SUCCESS(status)) {
        Report(STATUS_UPDATE_REPORT, 396, static_cast<ULONG>(status), static_cast<ULONG>(errno), 0, nullptr);
        QV_TRACE(TRACE_LEVEL_ERROR, "Error switching to new ECB or config: %!STATUS!", status);
        ErrorManagerPrintMessage(TRACE_LEVEL_ERROR, CLID_SensorUpdateActor, "Error switching to new ECB or config: %x",
                                 static_cast<unsigned>(status));
        return status;
    }
    if (sensor->Name != BuildName("sarnel-sensor", SensorBuildNumber())) {
        (void)CleanupOldSensorFiles(SensorBuildNumber());
        (void)CleanupOldSensorSymlinks();
    }
    return status;
}

NTSTATUS SensorUpdateActor::InstallSensorUpdatePackage(const std::string &relative, const std::vector<UCHAR> &digest,
                                                       std::string *output)
{
    const std::string path = QvInstallRoot() + relative;
    NTSTATUS status = STATUS_SUCCESS;
    struct stat st {};
    if (chmod(path.c_str(), 0750) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "chmod() failed for sensor update: %!ERRNO!", errno);
        status = STATUS_UNSUCCESSFUL;
    } else if (lstat(path.c_str(), &st) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't stat file %s: %!ERRNO!", path.c_str(), errno);
        status = STATUS_FILE_NOT_AVAILABLE;
    } else if (!S_ISREG(st.st_mode)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Not a regular file: %s", path.c_str());
        status = STATUS_FILE_NOT_EXPECTED_TYPE;
    }
    if (NT_SUCCESS(status) && digest.empty()) {
        // Only a file its download checked is ever run.
        status = STATUS_DIGEST_MISMATCH;
    }
    if (NT_SUCCESS(status)) {
        const ULONG limit = SensorUpdateTimeLimitMs(static_cast<ULONG64>(st.st_size));
        const SwitchScope scope(limit);
        const SensorUpdateHost *host = g_Host.load();
        const char *argv[] = {path.c_str(), nullptr};
        for (ULONG attempt = 0;; ++attempt) {
            int error = 0;
            output->clear();
            status = host->RunCommand("sensor update", argv, &digest, limit, "Success!\n", output, &error);
            if (status != STATUS_APP_INIT_FAILURE || error != ETXTBSY || attempt == kEtxtbsyRetries) {
                errno = error;
                break;
            }
            QV_TRACE(TRACE_LEVEL_WARNING, "sensor update failed: %!ERRNO!, retrying . . .", ETXTBSY);
            host->Sleep(attempt + 1);
        }
        if (NT_SUCCESS(status)) {
            status = host->RestartForCloudUpdate();
            if (NT_SUCCESS(status) && relative != BuildName("sarnel-update-", SensorBuildNumber())) {
                (void)CleanupOldSensorFiles(SensorBuildNumber());
            }
        }
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "unlink() sensor update failed: %!ERRNO!", errno);
    }
    return status;
}

NTSTATUS SensorUpdateActor::SwitchSensorFiles(const FileState *files[4])
{
    struct Role {
        const char *Link;
        mode_t Mode;
        const char *ChmodFailure;
        const char *UnlinkFailure;
        const char *SymlinkFailure;
        bool Fatal;
    };
    static const Role roles[4] = {
        {"sarnel-sensor", 0750, "chmod() failed for sensor: %!ERRNO!", "unlink() sensor failed: %!ERRNO!",
         "symlink() sensor failed: %!ERRNO!", true},
        {"sarnelctl", 0750, "chmod() failed for sarnelctl: %!ERRNO!", "unlink() sarnelctl failed: %!ERRNO!",
         "symlink() sarnelctl failed: %!ERRNO!", false},
        {"KernelModuleArchive", 0640, "chmod() failed for KernelModuleArchive: %!ERRNO!",
         "unlink() KernelModuleArchive failed: %!ERRNO!", "symlink() KernelModuleArchive failed: %!ERRNO!", true},
        {"sarneld", 0750, "chmod() failed for QVDaemon: %!ERRNO!", "unlink() QVDaemon failed: %!ERRNO!",
         "symlink() QVDaemon failed: %!ERRNO!", true},
    };
    const SensorUpdateHost *host = g_Host.load();
    // Links go only to files whose content is what their records named.
    for (int i = 0; i < 4; ++i) {
        const std::string path = QvInstallRoot() + files[i]->Name;
        struct stat st {};
        if (files[i]->Sha256.empty() || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Update file %s cannot be checked", files[i]->Name.c_str());
            return STATUS_DIGEST_MISMATCH;
        }
        if (chmod(path.c_str(), roles[i].Mode) != 0) {
            QvTrace(TRACE_LEVEL_ERROR, QV_TRACE_FACILITY, nullptr, nullptr, 0, roles[i].ChmodFailure, errno);
            return STATUS_UNSUCCESSFUL;
        }
    }
    for (int i = 0; i < 4; ++i) {
        const std::string path = QvInstallRoot() + files[i]->Name;
        UNICODE_STRING wide{};
        NTSTATUS verified = Utf8ToUnicodeStringBuffer(&wide, path.c_str(), static_cast<ULONG>(path.size()));
        if (NT_SUCCESS(verified)) {
            const SIZED_BUFFER expected{static_cast<ULONG>(files[i]->Sha256.size()),
                                        const_cast<PUCHAR>(files[i]->Sha256.data())};
            verified = VerifyFileSha256(&wide, &expected);
            RtlFreeUnicodeString(&wide);
        }
        if (!NT_SUCCESS(verified)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Update file %s does not match its record: %!STATUS!", files[i]->Name.c_str(),
                     verified);
            return STATUS_DIGEST_MISMATCH;
        }
    }
    for (const Role &role : roles) {
        const std::string link = QvInstallRoot() + role.Link;
        if (unlink(link.c_str()) != 0) {
            QvTrace(TRACE_LEVEL_ERROR, QV_TRACE_FACILITY, nullptr, nullptr, 0, role.UnlinkFailure, errno);
        }
    }
    for (int i = 0; i < 4; ++i) {
        const std::string link = QvInstallRoot() + roles[i].Link;
        if (symlink(files[i]->Name.c_str(), link.c_str()) != 0) {
            QvTrace(TRACE_LEVEL_ERROR, QV_TRACE_FACILITY, nullptr, nullptr, 0, roles[i].SymlinkFailure, errno);
            if (roles[i].Fatal) {
                return STATUS_UNSUCCESSFUL;
            }
        }
    }
    return host->RestartForCloudUpdate();
}

namespace {

constexpr const char kCleanupFiles[] = "#!/bin/bash\n"
                                       "old_sensor_files=(\n"
                                       "    sarnel-sensor$1\n"
                                       "    sarnel-sensor-bpf$1\n"
                                       "    sarneld$1\n"
                                       "    sarnelctl$1\n"
                                       "    sarnel-fqpredict$1\n"
                                       "    sarnel-kernel-check$1\n"
                                       "    sarnel-zip-inspect$1\n"
                                       "    sarnel-flow$1\n"
                                       "    sarnel-xvb-scanner$1\n"
                                       "    libelf-sourceware.so.1-$1\n"
                                       "    libsarnelfqp.so.3-$1\n"
                                       "    KernelModuleArchive$1\n"
                                       ")\n"
                                       "rm -f \"${old_sensor_files[@]}\"\n";
constexpr const char kCleanupLinks[] = "#!/bin/bash\n"
                                       "old_sensor_symlinks=(\n"
                                       "    sarnel-sensor-bpf\n"
                                       "    sarnel-fq\n"
                                       "    sarnel-fqpredict\n"
                                       "    sarnel-predict\n"
                                       "    sarnel-zip-inspect\n"
                                       "    sarnel-flow\n"
                                       "    sarnel-xvb-scanner\n"
                                       "    libelf-sourceware.so.1\n"
                                       "    libsarnelfqp.so.3\n"
                                       ")\n"
                                       "rm -f \"${old_sensor_symlinks[@]}\"\n";

} // namespace

NTSTATUS CleanupOldSensorFiles(ULONG buildNumber)
{
    const std::string number = std::to_string(buildNumber);
    const char *argv[] = {"/bin/bash", "-c", kCleanupFiles, "/bin/bash", number.c_str(), nullptr};
    return g_Host.load()->RunCommand("cleanup old sensor", argv, nullptr, 300000, nullptr, nullptr, nullptr);
}

NTSTATUS CleanupOldSensorSymlinks()
{
    const char *argv[] = {"/bin/bash", "-c", kCleanupLinks, "/bin/bash", nullptr};
    return g_Host.load()->RunCommand("cleanup old sensor symlinks", argv, nullptr, 300000, nullptr, nullptr, nullptr);
}

void SensorUpdateActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    IEventBus *bus = dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr;
    if (event == nullptr) {
        return;
    }
    const USHORT number = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    NTSTATUS status;
    if (number == 170) {
        const auto *build = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_CONFIG_BUILD));
        if (build == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Missing ConfigBuild in ConfigurationLoaded");
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't handle ConfigurationLoaded: %!STATUS!", STATUS_FIELD_DATA_NOT_FOUND);
            return;
        }
        WriteGuard guard(m_SlotLock);
        m_ConfigBuild.assign(build->Buffer, build->Length / 2);
        m_HasConfigBuild = true;
        return;
    }
    if (number == UPDATE_EVENT_MANIFEST) {
        status = ProcessUpdateManifest(bus, event);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't handle manifest event: %!STATUS!", status);
        }
        return;
    }
    status = HandleFileDownloadComplete(bus, event);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failure handling event %d: %!STATUS!", static_cast<int>(number), status);
    }
}

NTSTATUS CreateSensorUpdateActor(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) SensorUpdateActor(context);
    if (actor == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = actor->Initialize();
    if (!NT_SUCCESS(status)) {
        actor->Release();
        return status;
    }
    *object = static_cast<IObject *>(static_cast<IEventReceiver *>(actor));
    return STATUS_SUCCESS;
}
