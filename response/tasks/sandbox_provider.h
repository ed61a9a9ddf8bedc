#pragma once
// SandboxProvider (class 0x474, one per process): receives the sandbox
// channel file (channel 700), validates it whole, keeps the last valid one,
// and answers, per use case, the best matching seccomp program and list of
// paths to bind into a task's sandbox root for this host.
//
// The file comes from outside. Every slot a record uses must lie on the file's
// fix-up chain, every range is checked as integers against the file, every
// delivered seccomp program is checked instruction by instruction, and a
// program without the architecture check gets it in front when handed out.

#include <linux/filter.h>

#include "core/content_channels.h"
#include "core/object.h"
#include "runtime/sync/locks.h"

inline constexpr ULONG CLID_SandboxProvider = 0x474;
inline constexpr ULONG IID_ISandboxProvider = 44000;
inline constexpr ULONG SANDBOX_CHANNEL_ID = 700;

// Pool tag indexes: the kept file, handed-out path lists, the machine filter.
inline constexpr ULONG QV_TAG_SANDBOX_FILE = 2085;
inline constexpr ULONG QV_TAG_SANDBOX_PATHS = 2086;
inline constexpr ULONG QV_TAG_SANDBOX_FILTER = 2087;

// The file layout.
inline constexpr ULONG SANDBOX_FILE_SIGNATURE = 0xAAAAAAAA;
inline constexpr USHORT SANDBOX_FILE_HEADER_VERSION = 1;
inline constexpr USHORT SANDBOX_FILE_KIND = 21;
inline constexpr ULONG SANDBOX_FILE_MAGIC = 0x53424943; // "CIBS"
inline constexpr ULONG SANDBOX_FILE_HEADER_SIZE = 36;
inline constexpr ULONG SANDBOX_FILE_RECORDS_SLOT = 28;
inline constexpr ULONG SANDBOX_FILE_MAX_RECORDS = 4096;
inline constexpr ULONG SANDBOX_RECORD_SIZE = 32;
inline constexpr ULONG SANDBOX_INFO_RECORD_SIZE = 10;
inline constexpr ULONG SANDBOX_PATH_RECORD_SIZE = 10;
inline constexpr USHORT SANDBOX_INFO_SECCOMP = 1;
inline constexpr USHORT SANDBOX_INFO_MOUNT_PATHS = 2;
inline constexpr ULONG SANDBOX_SECCOMP_MAX_BYTES = 32768;

// The architecture check put in front of a delivered program that lacks one:
// another architecture or an x32 system call number kills the process, and
// the accumulator is 0 again for the program's own first instruction.
inline constexpr ULONG SANDBOX_ARCH_PREFIX_COUNT = 7;

struct PathsInfo {
    USHORT EntryCount; // paths + 1
    char **Paths;      // NULL-terminated, each path owned
};

// The answer for one use case; the caller owns it and frees it with
// ISandboxProvider::FreeSandboxInfo.
struct SandboxInfo {
    USHORT SeccompProgramLength; // bytes
    UCHAR SeccompProgram[SANDBOX_SECCOMP_MAX_BYTES];
    bool HasSeccompProgram;
    PathsInfo Paths;
    bool HasPaths;
};

class ISandboxProvider : public virtual IObject {
public:
    virtual NTSTATUS GetSandboxInfo(SandboxInfo *out, const char *useCase) = 0;
    virtual void FreeSandboxInfo(SandboxInfo *info) = 0;

protected:
    ~ISandboxProvider() = default;
};

// This host as records are matched against it.
struct MachineFilter {
    char Architecture[65];
    char DistroId[64];
    bool HasDistroId;
    double DistroVersion;
    bool DistroUnknown;
};

// One distribution file the host description is read from.
struct IdentificationInfo {
    const char *File;
    const char *FixedId; // or null: the id follows IdPrefix
    const char *IdPrefix;
    const char *VersionPrefix; // null: the version starts the file
};

// The files tried in order; "/etc/os-release" is read with ReadSystemOsRelease.
extern const IdentificationInfo SandboxDistributionFiles[6];

// Architecture from uname, distribution from the first file that parses.
NTSTATUS BuildMachineFilter(MachineFilter *filter, const IdentificationInfo *files, ULONG count);
// One distribution file's text (terminated) into the filter's id and version.
NTSTATUS ParseDistributionFile(const IdentificationInfo *info, const char *text, MachineFilter *filter);
// Whether a record's filter string (length counts the terminator) matches.
bool MatchSandboxFilter(const char *filter, USHORT length, const MachineFilter *machine);

// Checks a delivered classic-BPF program: known seccomp opcodes only,
// seccomp_data loads in bounds and aligned, scratch slots in bounds, jumps
// forward and inside, no constant division by 0, a return at the end.
NTSTATUS CheckSeccompProgram(const UCHAR *program, ULONG length);
// Whether the program starts with the x86-64 architecture check that also
// kills x32 numbers.
bool SeccompProgramChecksArch(const UCHAR *program, ULONG length);
// The instructions put in front of a program without the check.
extern const sock_filter SandboxArchPrefix[SANDBOX_ARCH_PREFIX_COUNT];

// Header checks, fix-up and every record of a file copied into Buffer
// (fixed up in place). 0xC0000023, 0xE0000002, 0xC0000001 or 0xC0000058.
NTSTATUS ValidateSandboxChannelFile(UCHAR *buffer, ULONG64 size);

// The validated file, its lock and the host description.
class SandboxProviderHelper {
public:
    SandboxProviderHelper() = default;
    ~SandboxProviderHelper();
    SandboxProviderHelper(const SandboxProviderHelper &) = delete;
    SandboxProviderHelper &operator=(const SandboxProviderHelper &) = delete;

    NTSTATUS Initialize();
    // Tests describe the host themselves.
    NTSTATUS InitializeForTest(const MachineFilter &machine);
    // A valid file replaces the kept one; an invalid one leaves it in force.
    NTSTATUS LoadChannelFile(const void *data, ULONG64 length);
    NTSTATUS GetSandboxInfo(SandboxInfo *out, const char *useCase);
    static void FreeSandboxInfo(SandboxInfo *info);
    bool HasFile();

private:
    NTSTATUS InitializeLock();

    UCHAR *m_File = nullptr;
    ULONG64 m_FileSize = 0;
    RwLock m_Lock;
    bool m_LockInitialized = false;
    MachineFilter *m_Machine = nullptr;
};

class SandboxProvider : public SharedObjectBase, public IChannelNotificationSink, public ISandboxProvider {
public:
    explicit SandboxProvider(ComponentContext *context);
    ~SandboxProvider() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    NTSTATUS Initialize();

    NTSTATUS OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size) override;

    NTSTATUS GetSandboxInfo(SandboxInfo *out, const char *useCase) override;
    void FreeSandboxInfo(SandboxInfo *info) override;

    SandboxProviderHelper &HelperForTest() { return m_Helper; }

private:
    SandboxProviderHelper m_Helper;
    IChannelNotificationRegistration *m_Registration = nullptr;
    CHANNEL_REGISTRATION *m_RegistrationHandle = nullptr;
};
