// The log collector launcher: the package request, the supported check, the
// updater's copy and check, and the sandboxed installer run.

#include "companions/logcollector/logcollector_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "response/tasks/seccomp_filter.h"
#include "response/tasks/task.h"
#include "runtime/base/hash_services.h"
#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "runtime/files/directory.h"
#include "runtime/files/file.h"
#include "runtime/host/namespace_context.h"
#include "runtime/sync/thread.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr const char *kDeliveryDirectory = "tallyrun-collector"; // under the install root
constexpr const char *kUpdaterName = "tallyrun-collector-update";
constexpr const char *kInstallDirectory = "/usr/local/tallyrun-collector";
constexpr const char *kInstalledUpdater = "/usr/local/tallyrun-collector/tallyrun-collector-update";
constexpr const char *kInstallPrefix = "/usr/local/";
constexpr const char *kDataPrefix = "/var/local/";
constexpr const char16_t kPackageId[] = u"TALLYRUN";
// The installer's descriptors 3 and 4 (the descriptor map below).
constexpr const char *kTokenFile = "/dev/fd/3";
constexpr const char *kBearerFile = "/dev/fd/4";

const char *const kReadOnlyPaths[] = {"/boot",   "/cdrom", "/dev",  "/home", "/lost+found", "/lib32",
                                      "/libx32", "/media", "/mnt",  "/opt",  "/root",       "/run",
                                      "/proc",   "/sbin",  "/snap", "/srv",  "/sys",        nullptr};
const char *const kWritablePaths[] = {"/bin", "/etc", "/lib", "/lib64", "/tmp", "/usr", "/var", nullptr};

// Everything but CAP_CHOWN, DAC_OVERRIDE, DAC_READ_SEARCH, FOWNER, FSETID,
// SETGID and SETUID: the installer writes system paths and sets owners.
constexpr ULONG kDroppedCapabilities[] = {5,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                                          24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};
static_assert(sizeof(kDroppedCapabilities) / sizeof(ULONG) == 34);

struct SyscallRange {
    ULONG First;
    ULONG Last;
};
// The installer's x86-64 system calls; 322 (execveat) because the task
// runner executes the digest-checked descriptor with it.
constexpr SyscallRange kAllowedSyscalls[] = {
    {0, 4},     {6, 37},    {39, 89},   {96, 100},  {102, 104}, {107, 108}, {110, 112}, {115, 115}, {118, 118},
    {120, 125}, {127, 132}, {136, 138}, {140, 140}, {142, 154}, {157, 159}, {161, 162}, {178, 179}, {181, 187},
    {189, 226}, {228, 236}, {239, 245}, {247, 247}, {251, 258}, {261, 267}, {269, 271}, {273, 278}, {280, 297},
    {299, 303}, {306, 307}, {309, 309}, {314, 319}, {322, 322}, {324, 334},
};

LONG64 MonotonicMs() { return static_cast<LONG64>(QvQueryRawMonotonicTime() / 10000); }

// A new UTF-16 string with room for capacity characters (the text cut to it).
PUNICODE_STRING WideCopy(const std::string &text, USHORT capacity, NTSTATUS *status)
{
    PUNICODE_STRING wide = AllocateUnicodeString(capacity, NonPagedPool);
    if (wide == nullptr) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    ULONG bytes = 0;
    const size_t length = text.size() < capacity ? text.size() : capacity;
    *status = RtlUTF8ToUnicodeNReplace(wide->Buffer, ULONG{capacity} * 2, &bytes, text.data(), ULONG(length), nullptr);
    if (!NT_SUCCESS(*status)) {
        FreeUnicodeString(wide);
        return nullptr;
    }
    wide->Length = static_cast<USHORT>(bytes);
    return wide;
}

// One secret for the installer: an anonymous, sealed file the installer
// reads through its descriptor, so the value never shows in its argument
// vector (/proc/PID/cmdline is readable by every user). Closed on scope exit.
class SecretFile {
public:
    SecretFile() = default;
    SecretFile(const SecretFile &) = delete;
    SecretFile &operator=(const SecretFile &) = delete;
    ~SecretFile()
    {
        if (m_Fd >= 0) {
            close(m_Fd);
        }
    }

    NTSTATUS Create(const char *name, const char *value)
    {
        m_Fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (m_Fd < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create the installer's %s file: %!ERRNO!", name, errno);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        const size_t length = value != nullptr ? strlen(value) : 0;
        for (size_t done = 0; done < length;) {
            const ssize_t wrote = write(m_Fd, value + done, length - done);
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write the installer's %s file: %!ERRNO!", name, errno);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            done += static_cast<size_t>(wrote);
        }
        // The installer reads it, nobody changes it.
        if (fcntl(m_Fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
            lseek(m_Fd, 0, SEEK_SET) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to seal the installer's %s file: %!ERRNO!", name, errno);
            return STATUS_INTERNAL_ERROR;
        }
        return STATUS_SUCCESS;
    }
    int Get() const { return m_Fd; }

private:
    int m_Fd = -1;
};

void ReplaceString(PUNICODE_STRING &slot, PUNICODE_STRING value)
{
    if (slot != nullptr) {
        FreeUnicodeString(slot);
    }
    slot = value;
}

void ReplaceDigest(PSIZED_BUFFER &slot, PSIZED_BUFFER value)
{
    if (slot != nullptr) {
        ExFreePoolWithTag(slot, QV_TAG_INLINE_SIZED);
    }
    slot = value;
}

} // namespace

void FreeCollectorUnitState(CollectorUnitState *state)
{
    ReplaceString(state->CollectorPath, nullptr);
    ReplaceString(state->UpdaterPath, nullptr);
    ReplaceDigest(state->CollectorDigest, nullptr);
    ReplaceDigest(state->UpdaterDigest, nullptr);
}

void FreeCollectorInstallerResult(CollectorInstallerResult *result)
{
    ReplaceString(result->ErrorText, nullptr);
    ReplaceString(result->ProgramPath, nullptr);
    ReplaceDigest(result->ProgramDigest, nullptr);
}

std::string MaskCollectorSecrets(std::string text, const char *token, const char *bearer, bool cut)
{
    for (const char *secret : {token, bearer}) {
        const size_t length = secret != nullptr ? strlen(secret) : 0;
        if (length == 0) {
            continue;
        }
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
            text.replace(at, length, "***");
        }
        // A text cut inside a secret still ends with its beginning.
        for (size_t keep = length - 1; cut && keep >= 3; --keep) {
            if (text.size() >= keep && text.compare(text.size() - keep, keep, secret, keep) == 0) {
                text.replace(text.size() - keep, keep, "***");
                break;
            }
        }
    }
    return text;
}

LogCollectorLauncher::LogCollectorLauncher(ComponentContext *context) : SharedObjectBase(context) {}

LogCollectorLauncher::~LogCollectorLauncher() { ReplaceDigest(m_PackageHash, nullptr); }

NTSTATUS LogCollectorLauncher::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    case IID_ILogCollectorLauncher:
        return GiveInterface(static_cast<ILogCollectorLauncher *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS LogCollectorLauncher::Initialize()
{
    m_PackageHash = AllocateSizedBuffer(LOG_COLLECTOR_DIGEST_SIZE, NonPagedPool);
    if (m_PackageHash == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate sized buffer for PackageHash");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(m_PackageHash->Data, 0, m_PackageHash->Size);
    return STATUS_SUCCESS;
}

NTSTATUS LogCollectorLauncher::InitializeForTest(const LogCollectorLauncherSetup &setup)
{
    m_Setup = setup;
    return Initialize();
}

NTSTATUS LogCollectorLauncher::RequestCollectorPackage()
{
    const std::string delivery = QvInstallPath(kDeliveryDirectory);
    UNICODE_STRING path{};
    NTSTATUS status = RtlUTF8StringToUnicodeString(&path, delivery.c_str(), ULONG(delivery.size()));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize install path: %!STATUS!", status);
        return status;
    }
    status = QvCreateDirectoryTreeAnsi(delivery.c_str(), FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create directory path: %!STATUS!", status);
    } else {
        void *bus = nullptr;
        status = ComponentContextOps.GetActiveEventBus(nullptr, IID_IEventBus, &bus);
        if (NT_SUCCESS(status) && bus != nullptr) {
            UNICODE_STRING id{};
            RtlInitUnicodeString(&id, reinterpret_cast<PCWSTR>(kPackageId));
            status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_PACKAGE_REQUIRED,
                                               static_cast<IEventBus *>(bus), ULONG{FIELD_DIRECTORY_PATH}, &path,
                                               ULONG{FIELD_PACKAGE_IDENTIFIER}, &id, ULONG{0});
            static_cast<IEventBus *>(bus)->Release();
        } else if (NT_SUCCESS(status)) {
            status = STATUS_EVENT_BUS_NOT_ACTIVE;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw event, %!STATUS!", status);
        }
    }
    FreeUnicodeStringBuffer(&path);
    return status;
}

bool LogCollectorLauncher::IsCollectorSupported()
{
    const std::string comm = m_Setup.ProcRoot + "/1/comm";
    bool systemd = false;
    const int fd = open(comm.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to open file %s: %!ERRNO!", comm.c_str(), errno);
    } else {
        char name[255] = {};
        const ssize_t got = read(fd, name, 254);
        if (got < 0) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to read %s: %!STATUS!", comm.c_str(), STATUS_UNSUCCESSFUL);
        } else {
            systemd = got >= 7 && memcmp(name, "systemd", 7) == 0;
        }
        close(fd);
    }
    if (!systemd) {
        QV_TRACE(TRACE_LEVEL_WARNING, "LogCollector is not supported.");
        return false;
    }
    const bool namespaced = m_Setup.Namespaced >= 0 ? m_Setup.Namespaced == 1 : IsNamespacedSensor();
    if (namespaced) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Disable LogCollector on the Daemonset Sensor.");
        return false;
    }
    return true;
}

NTSTATUS LogCollectorLauncher::InstallCollectorUpdate(PCUNICODE_STRING, const SIZED_BUFFER *packageVersionHash)
{
    const std::string installDirectory = Host(kInstallDirectory);
    const std::string installed = Host(kInstalledUpdater);
    const std::string deliveryDirectory = QvInstallPath(kDeliveryDirectory);
    const std::string delivered = deliveryDirectory + "/" + kUpdaterName;
    NTSTATUS status = QvCreateDirectoryTreeAnsi(installDirectory.c_str(), FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create directory path: %!STATUS!", status);
        return status;
    }
    // The delivered file is read without following a link at its end.
    int source = open(delivered.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (source < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open %s: %!ERRNO!", delivered.c_str(), errno);
        status = STATUS_FILE_INVALID;
    } else {
        // The install directory is checked before anything is written in it,
        // and the updater's own name is never followed.
        struct stat directory {};
        int target = -1;
        if (lstat(installDirectory.c_str(), &directory) != 0 || !S_ISDIR(directory.st_mode)) {
            errno = ENOTDIR;
        } else {
            target = open(installed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        }
        if (target < 0) {
            const int error = errno;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open %s: %!ERRNO!", installed.c_str(), error);
            status = error == ETXTBSY || error == EEXIST ? STATUS_CANCELLED : STATUS_FILE_INVALID;
        } else {
            status = QvCopyFileData(source, target);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failure copying log file: errno=%!ERRNO!, status=%!STATUS!, %s, %s", errno,
                         status, delivered.c_str(), installed.c_str());
            }
            close(target);
        }
        close(source);
    }
    const NTSTATUS removed = QvRemoveDirectoryAnsi(deliveryDirectory.c_str());
    if (!NT_SUCCESS(removed)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to delete sensor update binary: %!STATUS!", removed);
    }
    if (!NT_SUCCESS(status)) {
        if (status == STATUS_CANCELLED) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Binary is already present and running");
            return STATUS_SUCCESS;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to copy update package to install path: %!STATUS!", status);
        return status;
    }
    const int file = open(installed.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (file < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not open file '%s': %!STATUS!", installed.c_str(), STATUS_NO_SUCH_FILE);
        return STATUS_NO_SUCH_FILE;
    }
    struct stat info {};
    if (fstat(file, &info) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "fstat failed for %s: %!ERRNO!", installed.c_str(), errno);
        status = STATUS_FILE_INVALID;
    } else if (!S_ISREG(info.st_mode)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s is not a regular file: %o", installed.c_str(), unsigned(info.st_mode));
        status = STATUS_FILE_NOT_EXPECTED_TYPE;
    } else if (info.st_size == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s is empty file", installed.c_str());
        status = STATUS_FILE_INVALID;
    } else if ((info.st_mode & S_IXUSR) == 0 && fchmod(file, 0500) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "could not chmod %s: %!ERRNO!", installed.c_str(), errno);
        status = STATUS_FILE_INVALID;
    } else if (packageVersionHash == nullptr || m_PackageHash == nullptr ||
               packageVersionHash->Size != m_PackageHash->Size) {
        status = STATUS_INTERNAL_ERROR;
    } else {
        PSIZED_BUFFER digest = nullptr;
        status = ReadFileDigest(file, &digest);
        PSIZED_BUFFER packageHash = nullptr;
        if (NT_SUCCESS(status) && digest != nullptr) {
            // A one-file package's version hash is the SHA-256 of the file's
            // own SHA-256: the copied bytes must be the package's.
            HashContext context{};
            status = QvInitHashContext(&context, HASH_ALGORITHM_SHA256);
            if (NT_SUCCESS(status)) {
                status = QvUpdateAndFinalizeHashContext(&context, digest, &packageHash);
            }
        }
        if (!NT_SUCCESS(status) || digest == nullptr || packageHash == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not calculate binary hash %!STATUS!", status);
            status = STATUS_INVALID_IMAGE_HASH;
        } else if (packageHash->Size != packageVersionHash->Size ||
                   memcmp(packageHash->Data, packageVersionHash->Data, packageHash->Size) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "%s does not match the package version hash", installed.c_str());
            status = STATUS_INTERNAL_ERROR;
        } else {
            ReplaceDigest(m_PackageHash, digest);
            digest = nullptr;
        }
        ReplaceDigest(digest, nullptr);
        ReplaceDigest(packageHash, nullptr);
    }
    close(file);
    return status;
}

NTSTATUS LogCollectorLauncher::SetInstallerTaskSecurity(Task &task)
{
    NTSTATUS status = task.SetExpectedDigest(m_PackageHash);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to set binary hash on Task: %!STATUS!", status);
        return status;
    }
    task.ResetIsolation();
    task.SetNewMountNamespace(kReadOnlyPaths, kWritablePaths);
    task.AddDroppedCapabilities(kDroppedCapabilities, sizeof(kDroppedCapabilities) / sizeof(ULONG));
    SeccompFilter filter;
    filter.Reset();
    // Any other architecture (IA32 through int 0x80) and x32 numbers die
    // before the list is looked at.
    filter.CheckArchX86_64();
    for (const SyscallRange &range : kAllowedSyscalls) {
        for (ULONG nr = range.First; nr <= range.Last; ++nr) {
            filter.AllowSyscall(nr);
        }
    }
    filter.AppendKillProcess();
    status = task.SetSeccompFilter(filter.GetInstructions(), filter.GetCount());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to set seccomp filter on Task: %!STATUS!", status);
    }
    return status;
}

bool LogCollectorLauncher::WaitForInstallerExit(Task &task, LONG64 deadlineMs)
{
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, task.GetPid(), 0));
    for (;;) {
        task.UpdateStatus();
        if (task.HasExited()) {
            break;
        }
        const LONG64 left = deadlineMs - MonotonicMs();
        if (left <= 0) {
            break;
        }
        if (pidfd >= 0) {
            pollfd entry{pidfd, POLLIN, 0};
            poll(&entry, 1, static_cast<int>(left < 1000 ? left : 1000));
        } else {
            // Without pidfds (old kernels): short naps to the deadline.
            usleep(10000);
        }
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
    return task.HasExited();
}

NTSTATUS LogCollectorLauncher::RunCollectorInstaller(const char *url, const char *token, const char *bearer,
                                                     CollectorInstallerResult *result)
{
    const std::string installDirectory = Host(kInstallDirectory);
    const std::string program = Host(kInstalledUpdater);
    struct stat info {};
    NTSTATUS status = STATUS_SUCCESS;
    if (lstat(installDirectory.c_str(), &info) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not open stat path '%s' errno %!ERRNO!", installDirectory.c_str(), errno);
        status = STATUS_OBJECT_PATH_NOT_FOUND;
    } else if (!S_ISDIR(info.st_mode)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s is not a directory or is a link: %d", installDirectory.c_str(),
                 int(info.st_mode));
        status = STATUS_FILE_INVALID;
    } else if (lstat(program.c_str(), &info) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not open stat file '%s' errno %!ERRNO!", program.c_str(), errno);
        status = STATUS_OBJECT_PATH_NOT_FOUND;
    } else if (!S_ISREG(info.st_mode)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s is not a file or is a link: %d", program.c_str(), int(info.st_mode));
        status = STATUS_FILE_INVALID;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not open stat path '%s' errno %!ERRNO!", installDirectory.c_str(), errno);
        return status;
    }
    const std::string installPrefix = Host(kInstallPrefix);
    const std::string dataPrefix = Host(kDataPrefix);
    // The secrets reach the installer as descriptors 3 and 4 of its own; the
    // argument vector names only those descriptors' files.
    SecretFile tokenFile;
    SecretFile bearerFile;
    status = tokenFile.Create("token", token);
    if (NT_SUCCESS(status)) {
        status = bearerFile.Create("header-auth", bearer);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const char *argv[] = {program.c_str(),
                          "-url",
                          url,
                          "-token-file",
                          kTokenFile,
                          "-header-auth-file",
                          kBearerFile,
                          "-install-dir-prefix",
                          installPrefix.c_str(),
                          "-data-dir-prefix",
                          dataPrefix.c_str(),
                          "-disable-self-update",
                          "-enable-capabilities",
                          nullptr};
    char *const environment[] = {nullptr};
    Task task;
    task.Initialize(const_cast<char *const *>(argv), environment, installDirectory.c_str());
    status = SetInstallerTaskSecurity(task);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error setting security mitigations on task %s: %!STATUS!", program.c_str(),
                 status);
        return status;
    }
    const int map[] = {-1, -1, -1, tokenFile.Get(), bearerFile.Get()};
    const LONG64 started = MonotonicMs();
    status = task.Start(map, sizeof(map) / sizeof(map[0]));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to start %s: %!STATUS!", program.c_str(), status);
        return status;
    }
    result->ProcessId = static_cast<ULONG64>(task.GetPid());
    const LONG64 deadline = started + m_Setup.InstallerLimitMs;
    const NTSTATUS waited = task.WaitForStderr(-1, static_cast<LONG>(m_Setup.InstallerLimitMs));
    if (!NT_SUCCESS(waited)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to complete %s: %!STATUS!", program.c_str(), waited);
    }
    if (!WaitForInstallerExit(task, deadline)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Timed out waiting for %s to complete: %d ms", program.c_str(),
                 int(m_Setup.InstallerLimitMs));
        task.Terminate(SIGKILL);
        return STATUS_IO_TIMEOUT;
    }
    const int exitCode = task.GetExitCode();
    const NTSTATUS completion = task.GetStatus();
    std::string text(LOG_COLLECTOR_STDERR_READ, '\0');
    ULONG got = 0;
    if (!NT_SUCCESS(task.ReadStderr(text.data(), LOG_COLLECTOR_STDERR_READ, &got))) {
        got = 0;
    }
    text.resize(got);
    // The installer may echo its arguments: the secrets never leave here.
    text = MaskCollectorSecrets(text, token, bearer, got == LOG_COLLECTOR_STDERR_READ);
    QV_TRACE(TRACE_LEVEL_ERROR, "Stderr from %s: TerminateStatus %!STATUS! Exit=%d: %s", program.c_str(), completion,
             exitCode, text.c_str());
    NTSTATUS converted = STATUS_SUCCESS;
    PUNICODE_STRING errorText = WideCopy(text, LOG_COLLECTOR_ERROR_TEXT_CHARS, &converted);
    if (errorText == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize error msg: %!STATUS!", converted);
        return converted == STATUS_INSUFFICIENT_RESOURCES ? converted : STATUS_INTERNAL_ERROR;
    }
    ReplaceString(result->ErrorText, errorText);
    const USHORT pathChars = static_cast<USHORT>(
        program.size() + 1 > LOG_COLLECTOR_PROGRAM_PATH_CHARS ? program.size() + 1 : LOG_COLLECTOR_PROGRAM_PATH_CHARS);
    PUNICODE_STRING path = WideCopy(program, pathChars, &converted);
    if (path == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize install path: %!STATUS!", converted);
        return converted == STATUS_INSUFFICIENT_RESOURCES ? converted : STATUS_INTERNAL_ERROR;
    }
    ReplaceString(result->ProgramPath, path);
    const int file = open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    PSIZED_BUFFER digest = nullptr;
    status = file >= 0 ? ReadFileDigest(file, &digest) : STATUS_NO_SUCH_FILE;
    if (file < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not open file: %!STATUS!", status);
    } else {
        close(file);
    }
    if (!NT_SUCCESS(status) || digest == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not calculate binary hash %!STATUS!", status);
        ReplaceDigest(result->ProgramDigest, nullptr);
        ReplaceDigest(digest, nullptr);
        return NT_SUCCESS(status) ? STATUS_INVALID_IMAGE_HASH : status;
    }
    ReplaceDigest(result->ProgramDigest, digest);
    if (!NT_SUCCESS(completion) || exitCode != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Install process failed %!STATUS!, Exit=%d", completion, exitCode);
        return STATUS_PREDICTION_MODEL_FAILURE;
    }
    return STATUS_SUCCESS;
}
