#pragma once
// The private root of a task that runs in its own mount namespace: a fresh
// tmpfs into which exactly the listed host paths are bind-mounted, fresh
// special filesystems for the new namespaces, then pivot_root into it.
//
// Everything here runs in the forked child between fork and execve: plain
// system calls, no heap, no logging but one warning; failures are statuses
// that the caller turns into its exec step. Nothing is undone on failure: the
// child ends and its mount namespace goes with it.

#include "runtime/base/ntstatus.h"

// Mount options, one set shared by every operation below.
enum : ULONG {
    SANDBOX_MOUNT_SKIP_PROC = 0x1,      // path lists: skip paths under /proc
    SANDBOX_MOUNT_ONLY_PROC = 0x2,      // path lists: only paths under /proc (with 0x1: none)
    SANDBOX_MOUNT_PROC = 0x4,           // special filesystems: /proc
    SANDBOX_MOUNT_SYS = 0x8,            // special filesystems: /sys
    SANDBOX_MOUNT_IPC = 0x10,           // special filesystems: /dev/mqueue and /dev/shm
    SANDBOX_MOUNT_WRITABLE = 0x20,      // path lists: no read-only remount
    SANDBOX_MOUNT_NOT_RECURSIVE = 0x40, // bind mounts without MS_REC
    SANDBOX_MOUNT_KEEP_OWNERS = 0x80,   // no chown of the root, no lchown of mount points
    SANDBOX_MOUNT_NO_PIVOT = 0x100,     // SetUpSandboxRoot: stay in the old root
};

// Paths inside the sandbox are built in buffers of this size.
inline constexpr ULONG SANDBOX_PATH_MAX = 4096;

// One row of SpecialFilesystemTable.
struct SPECIAL_FILESYSTEM {
    ULONG Option;
    const char *MountPoint;
    const char *Type; // also the mount source
    const char *Parent;
    unsigned long Flags;
};

// The special filesystems, walked in this order.
extern const SPECIAL_FILESYSTEM SpecialFilesystemTable[4];

// The host's device nodes that every private root gets, each bound by itself
// (read-only, no set-id, no exec) and the only mounts there that open as
// devices: programs expect to open these, the rest of /dev stays out.
extern const char *const SandboxDeviceNodes[3];

// Lists are NULL-terminated arrays of absolute host paths; either may be null.
NTSTATUS SetUpSandboxRoot(const char *root, const char *const *readOnlyPaths, const char *const *writablePaths,
                          ULONG options, ULONG uid, ULONG gid);
NTSTATUS MountSpecialFilesystems(ULONG options);
NTSTATUS RemountSpecialFilesystemsReadOnly(ULONG options);
NTSTATUS BindMountPathList(const char *root, const char *const *paths, ULONG options, ULONG uid, ULONG gid);
NTSTATUS CreateMountPointPath(const char *root, const char *path, ULONG options, ULONG uid, ULONG gid);
NTSTATUS CreateMountPoint(const char *root, const char *path, ULONG options, ULONG uid, ULONG gid);
NTSTATUS BindMountIntoSandbox(const char *root, const char *path, ULONG options);
// Binds SandboxDeviceNodes at root + their paths; SetUpSandboxRoot calls it
// after the lists. Nodes missing on the host, or on a host mount without
// devices, are skipped.
NTSTATUS BindDeviceNodes(const char *root);
NTSTATUS PivotIntoSandboxRoot(const char *newRoot);
NTSTATUS BindRemountSelf(const char *path, ULONG options);
NTSTATUS MakeMountsPrivate(const char *target);
bool IsProcPath(const char *path);

// Adds MOUNT_ATTR_* restrictions to the mount at path and, recursive, to
// every mount below it (mount_setattr; before Linux 5.12 each mount of
// /proc/self/mountinfo under path is bind-remounted with its own flags kept).
NTSTATUS RestrictMountTree(const char *path, ULONG64 attributes, bool recursive);
NTSTATUS RestrictMountTreeByTableForTest(const char *path, ULONG64 attributes, bool recursive);
