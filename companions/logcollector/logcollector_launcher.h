#pragma once
// LogCollectorLauncher (class 0x467, ILogCollectorLauncher 55406): the host
// side of the log collector. It asks for the collector package, copies the
// delivered updater into the collector's install directory, checks it
// against the package's version hash and runs it once as a sandboxed
// installer; then it reads and removes the collector's systemd units over
// the D-Bus client. It keeps no lock: the manager serialises its calls.
//
// The installer gets the token and the bearer value as two sealed anonymous
// files on its descriptors 3 and 4 ("-token-file /dev/fd/3 -header-auth-file
// /dev/fd/4"): never in its argument vector, which every user of the host can
// read through /proc/PID/cmdline. They are never logged: every line, the echo
// of the installer's standard error and the result's text show "***" in their
// place.

#include <string>

#include "core/object.h"
#include "dbus/dbus_connection.h"
#include "dbus/dbus_transport.h"
#include "runtime/base/ntstatus.h"

class Task;

inline constexpr ULONG CLID_LogCollectorLauncher = 0x467;
inline constexpr ULONG IID_ILogCollectorLauncher = 55406;

inline constexpr ULONG LOG_COLLECTOR_INSTALLER_LIMIT_MS = 300000;
inline constexpr ULONG LOG_COLLECTOR_STDERR_READ = 4095;
inline constexpr USHORT LOG_COLLECTOR_ERROR_TEXT_CHARS = 256;
inline constexpr USHORT LOG_COLLECTOR_PROGRAM_PATH_CHARS = 56;
inline constexpr ULONG LOG_COLLECTOR_DIGEST_SIZE = 32;

// Unit flags.
inline constexpr ULONG COLLECTOR_UNIT_COLLECTOR_RUNNING = 0x1;
inline constexpr ULONG COLLECTOR_UNIT_COLLECTOR_MISSING = 0x2;
inline constexpr ULONG COLLECTOR_UNIT_UPDATER_RUNNING = 0x8;
inline constexpr ULONG COLLECTOR_UNIT_UPDATER_MISSING = 0x10;
inline constexpr ULONG COLLECTOR_UNIT_RUNS_WITHOUT_UPDATER = 0x1000;
inline constexpr ULONG COLLECTOR_UNIT_READ_ERROR = 0x80000000;

// What a unit query finds; the record and its buffers belong to the caller
// (FreeCollectorUnitState), a new path or digest replaces the old one.
struct CollectorUnitState {
    ULONG Flags;
    ULONG64 ManagerValue;
    ULONG64 CollectorMainPid;
    PUNICODE_STRING CollectorPath;
    PSIZED_BUFFER CollectorDigest;
    ULONG64 UpdaterMainPid;
    PUNICODE_STRING UpdaterPath;
    PSIZED_BUFFER UpdaterDigest;
    UCHAR InstalledAndRunning;
};
void FreeCollectorUnitState(CollectorUnitState *state);

// One installer run; owned by the caller (FreeCollectorInstallerResult).
struct CollectorInstallerResult {
    PUNICODE_STRING ErrorText;
    ULONG64 ProcessId;
    PUNICODE_STRING ProgramPath;
    PSIZED_BUFFER ProgramDigest;
};
void FreeCollectorInstallerResult(CollectorInstallerResult *result);

class ILogCollectorLauncher : public virtual IObject {
public:
    virtual NTSTATUS RequestCollectorPackage() = 0;
    virtual bool IsCollectorSupported() = 0;
    virtual NTSTATUS InstallCollectorUpdate(PCUNICODE_STRING targetDirectory,
                                            const SIZED_BUFFER *packageVersionHash) = 0;
    // 0xC000003A: the installed updater is missing.
    virtual NTSTATUS RunCollectorInstaller(const char *url, const char *token, const char *bearer,
                                           CollectorInstallerResult *result) = 0;
    virtual NTSTATUS QueryCollectorUnits(bool computeDigests, CollectorUnitState *state) = 0;
    virtual NTSTATUS RemoveCollector(CollectorUnitState *state) = 0;

protected:
    ~ILogCollectorLauncher() = default;
};

// The collector's units: name, program, unit file (host paths).
struct CollectorUnitRow {
    const char *UnitName;
    const char *ProgramPath;
    const char *UnitFilePath;
};
inline constexpr CollectorUnitRow CollectorUnitTable[] = {
    {"tallyrun-collector-update.service", "/usr/local/tallyrun-collector/tallyrun-collector-update",
     "/usr/lib/systemd/system/tallyrun-collector-update.service"},
    {"tallyrun-collector.service", "/usr/local/tallyrun-collector/tallyrun-collector",
     "/usr/lib/systemd/system/tallyrun-collector.service"},
    {"tallyrun-collector-fips.service", "/usr/local/tallyrun-collector/tallyrun-collector-fips",
     "/usr/lib/systemd/system/tallyrun-collector-fips.service"},
    {"vorda-log-collector.service", "/usr/local/tallyrun-collector/vorda-log-collector",
     "/usr/lib/systemd/system/vorda-log-collector.service"},
};

// Tests: where the host paths live, the bus, the procfs root and the
// installer's time limit. The product uses the defaults.
struct LogCollectorLauncherSetup {
    // Put in front of every host path of the collector ("/usr/local/...").
    std::string HostRoot;
    std::string ProcRoot = "/proc";
    std::string BusParameters = kDbusSystemBusParameters;
    DbusCallTimings Timings = kDbusCallTimings;
    ULONG OpenTimeoutMs = kDbusOpenTimeoutMs;
    ULONG InstallerLimitMs = LOG_COLLECTOR_INSTALLER_LIMIT_MS;
    // -1: ask the namespace context; 0 or 1: the answer.
    int Namespaced = -1;
};

class LogCollectorLauncher : public SharedObjectBase, public ILogCollectorLauncher {
public:
    explicit LogCollectorLauncher(ComponentContext *context);
    ~LogCollectorLauncher() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    NTSTATUS Initialize();
    NTSTATUS InitializeForTest(const LogCollectorLauncherSetup &setup);

    NTSTATUS RequestCollectorPackage() override;
    bool IsCollectorSupported() override;
    NTSTATUS InstallCollectorUpdate(PCUNICODE_STRING targetDirectory, const SIZED_BUFFER *packageVersionHash) override;
    NTSTATUS RunCollectorInstaller(const char *url, const char *token, const char *bearer,
                                   CollectorInstallerResult *result) override;
    NTSTATUS QueryCollectorUnits(bool computeDigests, CollectorUnitState *state) override;
    NTSTATUS RemoveCollector(CollectorUnitState *state) override;

    const SIZED_BUFFER *PackageHashForTest() const { return m_PackageHash; }
    std::string Host(const char *path) const { return m_Setup.HostRoot + path; }

private:
    NTSTATUS SetInstallerTaskSecurity(Task &task);
    // Waits for the child's exit on its pidfd until the deadline (ms of
    // CLOCK_MONOTONIC_RAW); true when it exited.
    bool WaitForInstallerExit(Task &task, LONG64 deadlineMs);

    LogCollectorLauncherSetup m_Setup;
    PSIZED_BUFFER m_PackageHash = nullptr;
};

// Every occurrence of the secrets in text replaced by "***", and a cut end
// that begins one (3 characters or more) too.
std::string MaskCollectorSecrets(std::string text, const char *token, const char *bearer, bool cut);

// The program path of an ExecStart property's text form: from its first "/"
// to the first quote followed by a comma. 0xC00000E5 when it cannot be
// framed.
NTSTATUS FrameExecStartPath(const char *text, size_t length, std::string *path);
