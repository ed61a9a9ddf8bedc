#pragma once
// SyntheticVolumeMountedActor (class 0x40004A1): a rundown of the mounts that
// exist now, as one SyntheticFsVolumeMounted per mount, from the sensor's own
// mount table and from the table of every mount namespace the eBPF programs
// recorded in mnt_ns_info. It runs once the system tags enable it and a
// rundown request (1477) has made it ready, whichever comes last.

#include <cstdio>

#include "core/ibpf_maps.h"
#include "core/object.h"
#include "core/throw_event.h"
#include "runtime/sync/locks.h"

class ITagCollection;

inline constexpr ULONG CLID_SyntheticVolumeMountedActor = 0x40004A1;

// The four tags that enable the rundown.
inline constexpr ULONG64 TAG_SYNTHETIC_MOUNTS_A = 0x1800000003A2ull;
inline constexpr ULONG64 TAG_SYNTHETIC_MOUNTS_B = 0x180000000761ull;
inline constexpr ULONG64 TAG_SYNTHETIC_MOUNTS_C = 0x180000000744ull;
inline constexpr ULONG64 TAG_SYNTHETIC_MOUNTS_D = 0x1800000009E9ull;

// Option bits of the event's flags field.
inline constexpr ULONG MOUNT_OPTION_READ_ONLY = 0x1;
inline constexpr ULONG MOUNT_OPTION_NOSUID = 0x2;
inline constexpr ULONG MOUNT_OPTION_NODEV = 0x4;
inline constexpr ULONG MOUNT_OPTION_NOEXEC = 0x8;
inline constexpr ULONG MOUNT_OPTION_NOSYMFOLLOW = 0x100;
inline constexpr ULONG MOUNT_OPTION_NOATIME = 0x400;
inline constexpr ULONG MOUNT_OPTION_NODIRATIME = 0x800;
inline constexpr ULONG MOUNT_OPTION_RELATIME = 0x200000;

// One word of a mount table line, as the table writes it (escapes kept).
struct MOUNT_WORD {
    const char *Text;
    size_t Length;
};
struct MOUNT_LINE {
    MOUNT_WORD Device;
    MOUNT_WORD MountPoint;
    MOUNT_WORD Type;
    MOUNT_WORD Options;
};

// The first four blank-separated words of a line of `length` bytes (never
// read past it); STATUS_UNSUCCESSFUL with fewer.
NTSTATUS ParseMountLine(const char *line, size_t length, MOUNT_LINE *words);
// The option bits of a comma-separated option string (whole, case-sensitive).
ULONG MountOptionFlags(const char *options, size_t length);
// Whether the type names a network file system (nfs, cifs, smb, 9p).
bool IsNetworkFileSystemType(const char *type, size_t length);

// Called for each parsed line; a failure ends the table with that status.
using MountLineCallback = NTSTATUS (*)(void *context, const MOUNT_LINE &line);
// Reads a mount table line by line; a line of fewer than four words ends it
// with STATUS_UNSUCCESSFUL.
NTSTATUS ReadMountTable(FILE *file, void *context, MountLineCallback callback);

class SyntheticVolumeMountedActor final : public Actor {
public:
    explicit SyntheticVolumeMountedActor(ComponentContext *context) : Actor(context) {}
    ~SyntheticVolumeMountedActor() override;

    NTSTATUS Initialize();
    // A test's maps and thrower (references are taken) and the folder that
    // stands for /proc.
    NTSTATUS InitializeForTest(IBpfMaps *maps, IThrowEvent *thrower, const char *procRoot);
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    // The process-wide flags.
    static bool IsEnabled();
    static bool IsReady();
    static void ResetFlagsForTest();

private:
    void OnTags(IEvent *event);
    void RundownMounts();
    NTSTATUS RundownNamespace(ULONG64 mapId, ULONG64 namespaceId);
    NTSTATUS ThrowMountsOfFile(const char *path, ULONG64 expectedNamespace);
    static NTSTATUS ThrowLine(void *context, const MOUNT_LINE &line);
    static NTSTATUS OnNamespaceKey(void *context, ULONG64 mapId, const void *key);

    Mutex m_Lock;
    bool m_LockReady = false;
    IBpfMaps *m_Maps = nullptr;
    IThrowEvent *m_Thrower = nullptr;
    char m_ProcRoot[256] = "/proc";
};

NTSTATUS CreateSyntheticVolumeMountedActorInstance(ComponentContext *context, IObject **object);
