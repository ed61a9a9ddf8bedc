// SPDX-License-Identifier: GPL-2.0
/* File-system syscalls: the dispatchers' file family (see common/syscalls.h).
 * Included by process.bpf.c after the common library and the exec helpers.
 *
 * Records FS_ACL to FS_UNLINK and the critical-file records. Every path is
 * absolute: built from the file the call acted on, or from the dirfd (the cwd
 * for AT_FDCWD, the root for an absolute name) plus the name, read at exit
 * when the kernel has already faulted it in. Arguments are read at exit from
 * the saved user registers, which the kernel leaves as the call used them, so
 * most watched calls need no enter-to-exit stash; close, dup2 and dup3 are
 * handled at enter, while the file they let go of still exists (as are an
 * exec's close-on-exec descriptors and those the exit leaves:
 * sarnel_fs_release_written()), the ACL xattr calls read the ACL they
 * replace at enter (fs_args_map), before it changes, and so do chmod and
 * chown the mode and owner while file-integrity monitoring is on.
 *
 * Inode attributes come from the file, or for a name from the dentry cache
 * (a bounded walk from the base that gives up at a mount point or an uncached
 * name: the attributes then stay 0). They stay 0 for unlink, rmdir and the
 * rename source: the object is gone or moved by the time of the exit. */
#ifndef SARNEL_BPF_SYSCALLS_FILE_H
#define SARNEL_BPF_SYSCALLS_FILE_H

#include "common/syscalls.h"
#include "common/dfa.h"

/* x86-64 numbers */
#define SARNEL_NR_WRITE 1
#define SARNEL_NR_OPEN 2
#define SARNEL_NR_CLOSE 3
#define SARNEL_NR_IOCTL 16
#define SARNEL_NR_PWRITE64 18
#define SARNEL_NR_WRITEV 20
#define SARNEL_NR_DUP2 33
#define SARNEL_NR_SENDFILE 40
#define SARNEL_NR_TRUNCATE 76
#define SARNEL_NR_FTRUNCATE 77
#define SARNEL_NR_RENAME 82
#define SARNEL_NR_MKDIR 83
#define SARNEL_NR_RMDIR 84
#define SARNEL_NR_CREAT 85
#define SARNEL_NR_LINK 86
#define SARNEL_NR_UNLINK 87
#define SARNEL_NR_SYMLINK 88
#define SARNEL_NR_CHMOD 90
#define SARNEL_NR_FCHMOD 91
#define SARNEL_NR_CHOWN 92
#define SARNEL_NR_FCHOWN 93
#define SARNEL_NR_LCHOWN 94
#define SARNEL_NR_STATFS 137
#define SARNEL_NR_FSTATFS 138
#define SARNEL_NR_MOUNT 165
#define SARNEL_NR_SETXATTR 188
#define SARNEL_NR_LSETXATTR 189
#define SARNEL_NR_FSETXATTR 190
#define SARNEL_NR_REMOVEXATTR 197
#define SARNEL_NR_LREMOVEXATTR 198
#define SARNEL_NR_FREMOVEXATTR 199
#define SARNEL_NR_OPENAT 257
#define SARNEL_NR_MKDIRAT 258
#define SARNEL_NR_FCHOWNAT 260
#define SARNEL_NR_UNLINKAT 263
#define SARNEL_NR_RENAMEAT 264
#define SARNEL_NR_LINKAT 265
#define SARNEL_NR_SYMLINKAT 266
#define SARNEL_NR_FCHMODAT 268
#define SARNEL_NR_SPLICE 275
#define SARNEL_NR_FALLOCATE 285
#define SARNEL_NR_DUP3 292
#define SARNEL_NR_PWRITEV 296
#define SARNEL_NR_RENAMEAT2 316
#define SARNEL_NR_COPY_FILE_RANGE 326
#define SARNEL_NR_PWRITEV2 328
#define SARNEL_NR_OPENAT2 437
#define SARNEL_NR_FCHMODAT2 452
#define SARNEL_NR_SETXATTRAT 463
#define SARNEL_NR_REMOVEXATTRAT 466

/* ia32 numbers */
#define SARNEL_NR32_WRITE 4
#define SARNEL_NR32_OPEN 5
#define SARNEL_NR32_CLOSE 6
#define SARNEL_NR32_CREAT 8
#define SARNEL_NR32_LINK 9
#define SARNEL_NR32_UNLINK 10
#define SARNEL_NR32_CHMOD 15
#define SARNEL_NR32_MOUNT 21
#define SARNEL_NR32_RENAME 38
#define SARNEL_NR32_MKDIR 39
#define SARNEL_NR32_RMDIR 40
#define SARNEL_NR32_IOCTL 54
#define SARNEL_NR32_DUP2 63
#define SARNEL_NR32_SYMLINK 83
#define SARNEL_NR32_TRUNCATE 92
#define SARNEL_NR32_FTRUNCATE 93
#define SARNEL_NR32_FCHMOD 94
#define SARNEL_NR32_STATFS 99
#define SARNEL_NR32_FSTATFS 100
#define SARNEL_NR32_WRITEV 146
#define SARNEL_NR32_PWRITE64 181
#define SARNEL_NR32_SENDFILE 187
#define SARNEL_NR32_LCHOWN32 198
#define SARNEL_NR32_FCHOWN32 207
#define SARNEL_NR32_CHOWN32 212
#define SARNEL_NR32_SETXATTR 226
#define SARNEL_NR32_LSETXATTR 227
#define SARNEL_NR32_FSETXATTR 228
#define SARNEL_NR32_REMOVEXATTR 235
#define SARNEL_NR32_LREMOVEXATTR 236
#define SARNEL_NR32_FREMOVEXATTR 237
#define SARNEL_NR32_SENDFILE64 239
#define SARNEL_NR32_OPENAT 295
#define SARNEL_NR32_MKDIRAT 296
#define SARNEL_NR32_FCHOWNAT 298
#define SARNEL_NR32_UNLINKAT 301
#define SARNEL_NR32_RENAMEAT 302
#define SARNEL_NR32_LINKAT 303
#define SARNEL_NR32_SYMLINKAT 304
#define SARNEL_NR32_FCHMODAT 306
#define SARNEL_NR32_SPLICE 313
#define SARNEL_NR32_FALLOCATE 324
#define SARNEL_NR32_DUP3 330
#define SARNEL_NR32_PWRITEV 334
#define SARNEL_NR32_RENAMEAT2 353
#define SARNEL_NR32_COPY_FILE_RANGE 377
#define SARNEL_NR32_PWRITEV2 379
#define SARNEL_NR32_OPENAT2 437
#define SARNEL_NR32_FCHMODAT2 452
#define SARNEL_NR32_SETXATTRAT 463
#define SARNEL_NR32_REMOVEXATTRAT 466

#define SARNEL_FILE_NATIVE_WORD(word)                                                                                  \
    (SARNEL_SYS_BIT(SARNEL_NR_WRITE, word) | SARNEL_SYS_BIT(SARNEL_NR_OPEN, word) |                                    \
     SARNEL_SYS_BIT(SARNEL_NR_CLOSE, word) | SARNEL_SYS_BIT(SARNEL_NR_IOCTL, word) |                                   \
     SARNEL_SYS_BIT(SARNEL_NR_PWRITE64, word) | SARNEL_SYS_BIT(SARNEL_NR_WRITEV, word) |                               \
     SARNEL_SYS_BIT(SARNEL_NR_SENDFILE, word) | SARNEL_SYS_BIT(SARNEL_NR_TRUNCATE, word) |                             \
     SARNEL_SYS_BIT(SARNEL_NR_FTRUNCATE, word) | SARNEL_SYS_BIT(SARNEL_NR_RENAME, word) |                              \
     SARNEL_SYS_BIT(SARNEL_NR_MKDIR, word) | SARNEL_SYS_BIT(SARNEL_NR_RMDIR, word) |                                   \
     SARNEL_SYS_BIT(SARNEL_NR_CREAT, word) | SARNEL_SYS_BIT(SARNEL_NR_LINK, word) |                                    \
     SARNEL_SYS_BIT(SARNEL_NR_UNLINK, word) | SARNEL_SYS_BIT(SARNEL_NR_SYMLINK, word) |                                \
     SARNEL_SYS_BIT(SARNEL_NR_CHMOD, word) | SARNEL_SYS_BIT(SARNEL_NR_FCHMOD, word) |                                  \
     SARNEL_SYS_BIT(SARNEL_NR_CHOWN, word) | SARNEL_SYS_BIT(SARNEL_NR_FCHOWN, word) |                                  \
     SARNEL_SYS_BIT(SARNEL_NR_LCHOWN, word) | SARNEL_SYS_BIT(SARNEL_NR_STATFS, word) |                                 \
     SARNEL_SYS_BIT(SARNEL_NR_FSTATFS, word) | SARNEL_SYS_BIT(SARNEL_NR_MOUNT, word) |                                 \
     SARNEL_SYS_BIT(SARNEL_NR_SETXATTR, word) | SARNEL_SYS_BIT(SARNEL_NR_LSETXATTR, word) |                            \
     SARNEL_SYS_BIT(SARNEL_NR_FSETXATTR, word) | SARNEL_SYS_BIT(SARNEL_NR_REMOVEXATTR, word) |                         \
     SARNEL_SYS_BIT(SARNEL_NR_LREMOVEXATTR, word) | SARNEL_SYS_BIT(SARNEL_NR_FREMOVEXATTR, word) |                     \
     SARNEL_SYS_BIT(SARNEL_NR_OPENAT, word) | SARNEL_SYS_BIT(SARNEL_NR_MKDIRAT, word) |                                \
     SARNEL_SYS_BIT(SARNEL_NR_FCHOWNAT, word) | SARNEL_SYS_BIT(SARNEL_NR_UNLINKAT, word) |                             \
     SARNEL_SYS_BIT(SARNEL_NR_RENAMEAT, word) | SARNEL_SYS_BIT(SARNEL_NR_LINKAT, word) |                               \
     SARNEL_SYS_BIT(SARNEL_NR_SYMLINKAT, word) | SARNEL_SYS_BIT(SARNEL_NR_FCHMODAT, word) |                            \
     SARNEL_SYS_BIT(SARNEL_NR_SPLICE, word) | SARNEL_SYS_BIT(SARNEL_NR_FALLOCATE, word) |                              \
     SARNEL_SYS_BIT(SARNEL_NR_PWRITEV, word) | SARNEL_SYS_BIT(SARNEL_NR_RENAMEAT2, word) |                             \
     SARNEL_SYS_BIT(SARNEL_NR_COPY_FILE_RANGE, word) | SARNEL_SYS_BIT(SARNEL_NR_PWRITEV2, word) |                      \
     SARNEL_SYS_BIT(SARNEL_NR_OPENAT2, word) | SARNEL_SYS_BIT(SARNEL_NR_FCHMODAT2, word) |                             \
     SARNEL_SYS_BIT(SARNEL_NR_SETXATTRAT, word) | SARNEL_SYS_BIT(SARNEL_NR_REMOVEXATTRAT, word) |                      \
     SARNEL_SYS_BIT(SARNEL_NR_DUP2, word) | SARNEL_SYS_BIT(SARNEL_NR_DUP3, word))

#define SARNEL_FILE_IA32_WORD(word)                                                                                    \
    (SARNEL_SYS_BIT(SARNEL_NR32_WRITE, word) | SARNEL_SYS_BIT(SARNEL_NR32_OPEN, word) |                                \
     SARNEL_SYS_BIT(SARNEL_NR32_CLOSE, word) | SARNEL_SYS_BIT(SARNEL_NR32_CREAT, word) |                               \
     SARNEL_SYS_BIT(SARNEL_NR32_LINK, word) | SARNEL_SYS_BIT(SARNEL_NR32_UNLINK, word) |                               \
     SARNEL_SYS_BIT(SARNEL_NR32_CHMOD, word) | SARNEL_SYS_BIT(SARNEL_NR32_MOUNT, word) |                               \
     SARNEL_SYS_BIT(SARNEL_NR32_RENAME, word) | SARNEL_SYS_BIT(SARNEL_NR32_MKDIR, word) |                              \
     SARNEL_SYS_BIT(SARNEL_NR32_RMDIR, word) | SARNEL_SYS_BIT(SARNEL_NR32_IOCTL, word) |                               \
     SARNEL_SYS_BIT(SARNEL_NR32_SYMLINK, word) | SARNEL_SYS_BIT(SARNEL_NR32_TRUNCATE, word) |                          \
     SARNEL_SYS_BIT(SARNEL_NR32_FTRUNCATE, word) | SARNEL_SYS_BIT(SARNEL_NR32_FCHMOD, word) |                          \
     SARNEL_SYS_BIT(SARNEL_NR32_STATFS, word) | SARNEL_SYS_BIT(SARNEL_NR32_FSTATFS, word) |                            \
     SARNEL_SYS_BIT(SARNEL_NR32_WRITEV, word) | SARNEL_SYS_BIT(SARNEL_NR32_PWRITE64, word) |                           \
     SARNEL_SYS_BIT(SARNEL_NR32_SENDFILE, word) | SARNEL_SYS_BIT(SARNEL_NR32_LCHOWN32, word) |                         \
     SARNEL_SYS_BIT(SARNEL_NR32_FCHOWN32, word) | SARNEL_SYS_BIT(SARNEL_NR32_CHOWN32, word) |                          \
     SARNEL_SYS_BIT(SARNEL_NR32_SETXATTR, word) | SARNEL_SYS_BIT(SARNEL_NR32_LSETXATTR, word) |                        \
     SARNEL_SYS_BIT(SARNEL_NR32_FSETXATTR, word) | SARNEL_SYS_BIT(SARNEL_NR32_REMOVEXATTR, word) |                     \
     SARNEL_SYS_BIT(SARNEL_NR32_LREMOVEXATTR, word) | SARNEL_SYS_BIT(SARNEL_NR32_FREMOVEXATTR, word) |                 \
     SARNEL_SYS_BIT(SARNEL_NR32_SENDFILE64, word) | SARNEL_SYS_BIT(SARNEL_NR32_OPENAT, word) |                         \
     SARNEL_SYS_BIT(SARNEL_NR32_MKDIRAT, word) | SARNEL_SYS_BIT(SARNEL_NR32_FCHOWNAT, word) |                          \
     SARNEL_SYS_BIT(SARNEL_NR32_UNLINKAT, word) | SARNEL_SYS_BIT(SARNEL_NR32_RENAMEAT, word) |                         \
     SARNEL_SYS_BIT(SARNEL_NR32_LINKAT, word) | SARNEL_SYS_BIT(SARNEL_NR32_SYMLINKAT, word) |                          \
     SARNEL_SYS_BIT(SARNEL_NR32_FCHMODAT, word) | SARNEL_SYS_BIT(SARNEL_NR32_SPLICE, word) |                           \
     SARNEL_SYS_BIT(SARNEL_NR32_FALLOCATE, word) | SARNEL_SYS_BIT(SARNEL_NR32_PWRITEV, word) |                         \
     SARNEL_SYS_BIT(SARNEL_NR32_RENAMEAT2, word) | SARNEL_SYS_BIT(SARNEL_NR32_COPY_FILE_RANGE, word) |                 \
     SARNEL_SYS_BIT(SARNEL_NR32_PWRITEV2, word) | SARNEL_SYS_BIT(SARNEL_NR32_OPENAT2, word) |                          \
     SARNEL_SYS_BIT(SARNEL_NR32_FCHMODAT2, word) | SARNEL_SYS_BIT(SARNEL_NR32_SETXATTRAT, word) |                      \
     SARNEL_SYS_BIT(SARNEL_NR32_REMOVEXATTRAT, word) | SARNEL_SYS_BIT(SARNEL_NR32_DUP2, word) |                        \
     SARNEL_SYS_BIT(SARNEL_NR32_DUP3, word))

#define SARNEL_FILE_SYS_WORD(word) (SARNEL_FILE_NATIVE_WORD(word) | SARNEL_FILE_IA32_WORD(word))
/* close and dup2/dup3 (which close the descriptor they replace), the ACL
 * xattr calls whose ACL before the change is read at enter, and chmod and
 * chown, whose mode and owner before the change are */
#define SARNEL_FILE_ENTER_WORD(word)                                                                                   \
    (SARNEL_SYS_BIT(SARNEL_NR_CLOSE, word) | SARNEL_SYS_BIT(SARNEL_NR_DUP2, word) |                                    \
     SARNEL_SYS_BIT(SARNEL_NR_DUP3, word) | SARNEL_SYS_BIT(SARNEL_NR_SETXATTR, word) |                                 \
     SARNEL_SYS_BIT(SARNEL_NR_LSETXATTR, word) | SARNEL_SYS_BIT(SARNEL_NR_FSETXATTR, word) |                           \
     SARNEL_SYS_BIT(SARNEL_NR_REMOVEXATTR, word) | SARNEL_SYS_BIT(SARNEL_NR_LREMOVEXATTR, word) |                      \
     SARNEL_SYS_BIT(SARNEL_NR_FREMOVEXATTR, word) | SARNEL_SYS_BIT(SARNEL_NR_SETXATTRAT, word) |                       \
     SARNEL_SYS_BIT(SARNEL_NR_REMOVEXATTRAT, word) | SARNEL_SYS_BIT(SARNEL_NR_CHMOD, word) |                           \
     SARNEL_SYS_BIT(SARNEL_NR_FCHMOD, word) | SARNEL_SYS_BIT(SARNEL_NR_FCHMODAT, word) |                               \
     SARNEL_SYS_BIT(SARNEL_NR_FCHMODAT2, word) | SARNEL_SYS_BIT(SARNEL_NR_CHOWN, word) |                               \
     SARNEL_SYS_BIT(SARNEL_NR_FCHOWN, word) | SARNEL_SYS_BIT(SARNEL_NR_LCHOWN, word) |                                 \
     SARNEL_SYS_BIT(SARNEL_NR_FCHOWNAT, word))
/* close, dup2 and dup3 are handled at enter only (while the file they let
 * go of still exists). */
#define SARNEL_FILE_ENTER_ONLY(nr) ((nr) == SARNEL_NR_CLOSE || (nr) == SARNEL_NR_DUP2 || (nr) == SARNEL_NR_DUP3)

static __always_inline __u64 sarnel_file_from_ia32(__u64 nr)
{
    switch (nr) {
    case SARNEL_NR32_WRITE: return SARNEL_NR_WRITE;
    case SARNEL_NR32_OPEN: return SARNEL_NR_OPEN;
    case SARNEL_NR32_CLOSE: return SARNEL_NR_CLOSE;
    case SARNEL_NR32_DUP2:
        return SARNEL_NR_DUP2;
    case SARNEL_NR32_DUP3:
        return SARNEL_NR_DUP3;
    case SARNEL_NR32_CREAT: return SARNEL_NR_CREAT;
    case SARNEL_NR32_LINK: return SARNEL_NR_LINK;
    case SARNEL_NR32_UNLINK: return SARNEL_NR_UNLINK;
    case SARNEL_NR32_CHMOD: return SARNEL_NR_CHMOD;
    case SARNEL_NR32_MOUNT: return SARNEL_NR_MOUNT;
    case SARNEL_NR32_RENAME: return SARNEL_NR_RENAME;
    case SARNEL_NR32_MKDIR: return SARNEL_NR_MKDIR;
    case SARNEL_NR32_RMDIR: return SARNEL_NR_RMDIR;
    case SARNEL_NR32_IOCTL: return SARNEL_NR_IOCTL;
    case SARNEL_NR32_SYMLINK: return SARNEL_NR_SYMLINK;
    case SARNEL_NR32_TRUNCATE: return SARNEL_NR_TRUNCATE;
    case SARNEL_NR32_FTRUNCATE: return SARNEL_NR_FTRUNCATE;
    case SARNEL_NR32_FCHMOD: return SARNEL_NR_FCHMOD;
    case SARNEL_NR32_STATFS: return SARNEL_NR_STATFS;
    case SARNEL_NR32_FSTATFS: return SARNEL_NR_FSTATFS;
    case SARNEL_NR32_WRITEV: return SARNEL_NR_WRITEV;
    case SARNEL_NR32_PWRITE64: return SARNEL_NR_PWRITE64;
    case SARNEL_NR32_SENDFILE: return SARNEL_NR_SENDFILE;
    case SARNEL_NR32_SENDFILE64: return SARNEL_NR_SENDFILE;
    case SARNEL_NR32_LCHOWN32: return SARNEL_NR_LCHOWN;
    case SARNEL_NR32_FCHOWN32: return SARNEL_NR_FCHOWN;
    case SARNEL_NR32_CHOWN32: return SARNEL_NR_CHOWN;
    case SARNEL_NR32_SETXATTR: return SARNEL_NR_SETXATTR;
    case SARNEL_NR32_LSETXATTR: return SARNEL_NR_LSETXATTR;
    case SARNEL_NR32_FSETXATTR: return SARNEL_NR_FSETXATTR;
    case SARNEL_NR32_REMOVEXATTR: return SARNEL_NR_REMOVEXATTR;
    case SARNEL_NR32_LREMOVEXATTR: return SARNEL_NR_LREMOVEXATTR;
    case SARNEL_NR32_FREMOVEXATTR: return SARNEL_NR_FREMOVEXATTR;
    case SARNEL_NR32_OPENAT: return SARNEL_NR_OPENAT;
    case SARNEL_NR32_MKDIRAT: return SARNEL_NR_MKDIRAT;
    case SARNEL_NR32_FCHOWNAT: return SARNEL_NR_FCHOWNAT;
    case SARNEL_NR32_UNLINKAT: return SARNEL_NR_UNLINKAT;
    case SARNEL_NR32_RENAMEAT: return SARNEL_NR_RENAMEAT;
    case SARNEL_NR32_LINKAT: return SARNEL_NR_LINKAT;
    case SARNEL_NR32_SYMLINKAT: return SARNEL_NR_SYMLINKAT;
    case SARNEL_NR32_FCHMODAT: return SARNEL_NR_FCHMODAT;
    case SARNEL_NR32_SPLICE: return SARNEL_NR_SPLICE;
    case SARNEL_NR32_FALLOCATE: return SARNEL_NR_FALLOCATE;
    case SARNEL_NR32_PWRITEV: return SARNEL_NR_PWRITEV;
    case SARNEL_NR32_RENAMEAT2: return SARNEL_NR_RENAMEAT2;
    case SARNEL_NR32_COPY_FILE_RANGE: return SARNEL_NR_COPY_FILE_RANGE;
    case SARNEL_NR32_PWRITEV2: return SARNEL_NR_PWRITEV2;
    case SARNEL_NR32_OPENAT2: return SARNEL_NR_OPENAT2;
    case SARNEL_NR32_FCHMODAT2: return SARNEL_NR_FCHMODAT2;
    case SARNEL_NR32_SETXATTRAT: return SARNEL_NR_SETXATTRAT;
    case SARNEL_NR32_REMOVEXATTRAT: return SARNEL_NR_REMOVEXATTRAT;
    }
    return SARNEL_NR_NONE;
}

/* ---------------------------------------------------------------------- */
/* Constants of the calls                                                   */
/* ---------------------------------------------------------------------- */

#define SARNEL_AT_FDCWD -100
#define SARNEL_AT_REMOVEDIR 0x200
#define SARNEL_AT_SYMLINK_NOFOLLOW 0x100
#define SARNEL_AT_EMPTY_PATH 0x1000
#define SARNEL_O_ACCMODE 3
#define SARNEL_O_TRUNC 01000
#define SARNEL_FMODE_CREATED 0x100000
#define SARNEL_FS_IOC_SETFLAGS 0x40086602u
#define SARNEL_FS_IOC32_SETFLAGS 0x40046602u
#define SARNEL_S_IFMT 0170000
#define SARNEL_S_IFREG 0100000
#define SARNEL_S_IFLNK 0120000
/* The dentry flag "is a mount point": an enumerator of enum dentry_flags
 * where the kernel has that enum (0x8000 on 6.18, where 0x10000 is
 * DCACHE_NEED_AUTOMOUNT), a #define of 0x10000 on older kernels. The local flavour
 * keeps the object building against a vmlinux.h without the enum. */
enum dentry_flags___sarnel {
    DCACHE_MOUNTED___sarnel = 0x10000,
};

static __always_inline unsigned int sarnel_dcache_mounted(void)
{
    if (bpf_core_enum_value_exists(enum dentry_flags___sarnel, DCACHE_MOUNTED___sarnel))
        return bpf_core_enum_value(enum dentry_flags___sarnel, DCACHE_MOUNTED___sarnel);
    return 0x10000;
}
#define SARNEL_ATTR_UID_UNSET 0xffffffffu

/* ---------------------------------------------------------------------- */
/* Slab layout of one record                                                */
/* ---------------------------------------------------------------------- */

/* The record (fixed part and TLVs) at the front, then the path builder's
 * scratch, the name read from the caller and the dentry walk. */
#define SARNEL_FS_MSG_AREA 17408
#define SARNEL_FS_SCRATCH_AT SARNEL_FS_MSG_AREA
#define SARNEL_FS_NAME_AT 22016
#define SARNEL_FS_NAME_MAX 4096
#define SARNEL_FS_LOOKUP_AT (SARNEL_FS_NAME_AT + SARNEL_FS_NAME_MAX + 8)
/* A joined path: the base's path, '/', the name and the NUL. */
#define SARNEL_FS_JOINED_MAX (SARNEL_PATH_MAX + SARNEL_FS_NAME_MAX)
#define SARNEL_FS_TLV_HEADER 4
#define SARNEL_FS_COMPONENT_MAX 256
/* The walk's steps: one per character of the name, one per cached child of
 * the component's length and one per SARNEL_FS_SCAN_BATCH others passed. A
 * directory's cached children are the names looked up in it, negative ones
 * included, newest first: in a shared folder such as /tmp other processes
 * put thousands ahead of a long-lived entry, a folder looked up at random
 * for long millions, and a budget short of them would make the attributes
 * depend on what else ran. The cost is that of the children passed. */
#define SARNEL_FS_LOOKUP_STEPS (1 << 20)
#define SARNEL_FS_SCAN_BATCH 32

_Static_assert(SARNEL_FS_SCRATCH_AT + sizeof(struct sarnel_path_scratch) <= SARNEL_FS_NAME_AT, "fs scratch");
_Static_assert(2 * (SARNEL_FS_TLV_HEADER + SARNEL_FS_JOINED_MAX) + 512 <= SARNEL_FS_MSG_AREA, "fs record area");

/* A walk from a base directory along a name through the dentry cache. */
struct sarnel_fs_lookup {
    struct dentry *dir;  /* the directory reached so far; the result at the end */
    struct dentry *cand; /* the child compared next */
    const char *name;    /* the name, NUL-terminated, in the slab */
    __u32 pos;           /* start of the current component */
    __u32 len;           /* its length, once measured */
    __u32 phase;         /* SARNEL_FS_LOOKUP_* */
    __u32 follow;        /* a last component that is a symlink is no result */
    char component[SARNEL_FS_COMPONENT_MAX];
    char candidate[SARNEL_FS_COMPONENT_MAX];
};
/* The path builder's request and the critical-file keys, kept off the stack
 * of the call chain. */
#define SARNEL_FS_REQ_AT (SARNEL_FS_LOOKUP_AT + 576)
#define SARNEL_FS_CF_KEY_AT (SARNEL_FS_REQ_AT + 64)
_Static_assert(SARNEL_FS_LOOKUP_AT + sizeof(struct sarnel_fs_lookup) <= SARNEL_FS_REQ_AT, "fs lookup");
#define SARNEL_FS_OP_AT (SARNEL_FS_CF_KEY_AT + 128)
_Static_assert(SARNEL_FS_OP_AT + 128 <= SARNEL_ALLOC_SLAB_SIZE, "fs keys");

#define SARNEL_FS_LOOKUP_SKIP 0
#define SARNEL_FS_LOOKUP_MEASURE 1
#define SARNEL_FS_LOOKUP_MATCH 2
#define SARNEL_FS_LOOKUP_FOUND 3
#define SARNEL_FS_LOOKUP_FAILED 4

/* What one handler hands the record builder. */
struct sarnel_fs_op {
    __u32 kind;      /* SARNEL_MSG_FS_* */
    __s32 fd;        /* the file acted on, or -1 for a name */
    __s32 dfd;       /* base of name */
    __u32 lookup;    /* 1: take the attributes from the name's dentry; 2: and follow a last symlink */
    __u64 name;      /* user pointer, 0: none */
    __s32 dfd2;      /* second name: rename's new name */
    __u32 verdict;   /* FS_OPEN, FS_CLOSE: the bucket is empty, the filters' verdict is wanted */
    __u64 name2;
    __u64 value1;    /* kind-specific */
    __u64 value2;
    __u64 value3;
};

/* ---------------------------------------------------------------------- */
/* Helpers                                                                  */
/* ---------------------------------------------------------------------- */

static __always_inline struct dentry *sarnel_fs_child_of(struct hlist_node *node)
{
    if (!node)
        return 0;
    return (struct dentry *)((char *)node - bpf_core_field_offset(struct dentry, d_sib));
}

/* One step of the dentry walk (a bpf_loop callback): skips slashes,
 * measures a component, or compares one child of the directory with it. */
static long sarnel_fs_lookup_step(__u64 index, void *data)
{
    struct sarnel_fs_lookup *walk = *(struct sarnel_fs_lookup **)data;
    if (!walk)
        return 1;
    __u32 pos = walk->pos;
    if (pos >= SARNEL_FS_NAME_MAX) {
        walk->phase = SARNEL_FS_LOOKUP_FAILED;
        return 1;
    }
    const char *name = walk->name;
    if (walk->phase == SARNEL_FS_LOOKUP_SKIP) {
        char c = 0;
        bpf_probe_read_kernel(&c, 1, name + pos);
        if (c == '/') {
            walk->pos = pos + 1;
            return 0;
        }
        if (c == 0) {
            walk->phase = SARNEL_FS_LOOKUP_FOUND;
            return 1;
        }
        walk->len = 0;
        walk->phase = SARNEL_FS_LOOKUP_MEASURE;
        return 0;
    }
    if (walk->phase == SARNEL_FS_LOOKUP_MEASURE) {
        __u32 len = walk->len;
        char c = 0;
        if (pos + len < SARNEL_FS_NAME_MAX)
            bpf_probe_read_kernel(&c, 1, name + ((pos + len) & (SARNEL_FS_NAME_MAX - 1)));
        if (c != '/' && c != 0) {
            walk->len = len + 1;
            if (len + 1 >= SARNEL_FS_COMPONENT_MAX) {
                walk->phase = SARNEL_FS_LOOKUP_FAILED;
                return 1;
            }
            return 0;
        }
        /* The component is name[pos, pos + len). */
        char first[2] = {};
        bpf_probe_read_kernel(first, 2, name + pos);
        if (len == 1 && first[0] == '.') {
            walk->pos = pos + 1;
            walk->phase = SARNEL_FS_LOOKUP_SKIP;
            return 0;
        }
        if (len == 2 && first[0] == '.' && first[1] == '.') {
            struct dentry *dir = walk->dir;
            struct dentry *parent = BPF_CORE_READ(dir, d_parent);
            /* A mount's root has itself as parent: leaving it needs the mount. */
            if (parent == dir) {
                walk->phase = SARNEL_FS_LOOKUP_FAILED;
                return 1;
            }
            walk->dir = parent;
            walk->pos = pos + 2;
            walk->phase = SARNEL_FS_LOOKUP_SKIP;
            return 0;
        }
        __builtin_memset(walk->component, 0, sizeof(walk->component));
        barrier_var(len);
        len &= SARNEL_FS_COMPONENT_MAX - 1;
        bpf_probe_read_kernel(walk->component, len, name + pos);
        struct dentry *dir = walk->dir;
        walk->cand = sarnel_fs_child_of(BPF_CORE_READ(dir, d_children.first));
        walk->phase = SARNEL_FS_LOOKUP_MATCH;
        return 0;
    }
    if (walk->phase != SARNEL_FS_LOOKUP_MATCH)
        return 1;
    struct dentry *cand = walk->cand;
    __u32 len = walk->len;
    /* Children of another length or negative are passed in batches with
     * plain loads: in a large folder nearly all of them are. */
#pragma unroll
    for (int i = 0; i < SARNEL_FS_SCAN_BATCH; i++) {
        if (!cand)
            break;
        const struct dentry *view = SARNEL_VIEW(struct dentry, cand);
        if (view->d_name.len == len && view->d_inode)
            break;
        cand = sarnel_fs_child_of(view->d_sib.next);
    }
    walk->cand = cand;
    if (!cand) {
        walk->phase = SARNEL_FS_LOOKUP_FAILED;
        return 1;
    }
    __u32 cand_len = BPF_CORE_READ(cand, d_name.len);
    if (cand_len != len || !BPF_CORE_READ(cand, d_inode))
        return 0;
    if (!sarnel_dentry_unlinked(cand)) {
        __builtin_memset(walk->candidate, 0, sizeof(walk->candidate));
        barrier_var(len);
        len &= SARNEL_FS_COMPONENT_MAX - 1;
        bpf_probe_read_kernel(walk->candidate, len, BPF_CORE_READ(cand, d_name.name));
        const __u64 *a = (const __u64 *)walk->component;
        const __u64 *b = (const __u64 *)walk->candidate;
        __u64 differ = 0;
#pragma unroll
        for (int i = 0; i < SARNEL_FS_COMPONENT_MAX / 8; i++)
            differ |= a[i] ^ b[i];
        if (!differ) {
            __u32 end = walk->pos + walk->len;
            char next = 0;
            if (end < SARNEL_FS_NAME_MAX)
                bpf_probe_read_kernel(&next, 1, name + (end & (SARNEL_FS_NAME_MAX - 1)));
            int last = next == 0;
            if (!last) {
                /* Whether anything but slashes follows is found in the next
                 * steps; a name ending in '/' leaves this one the last. */
            }
            unsigned int flags = BPF_CORE_READ(cand, d_flags);
            __u32 mode = BPF_CORE_READ(cand, d_inode, i_mode);
            int symlink = (mode & SARNEL_S_IFMT) == SARNEL_S_IFLNK;
            if ((flags & sarnel_dcache_mounted()) || (symlink && (!last || walk->follow))) {
                walk->phase = SARNEL_FS_LOOKUP_FAILED;
                return 1;
            }
            walk->dir = cand;
            walk->pos = end;
            walk->phase = SARNEL_FS_LOOKUP_SKIP;
            return 0;
        }
    }
    walk->cand = sarnel_fs_child_of(BPF_CORE_READ(cand, d_sib.next));
    return 0;
}

/* The dentry that name (in the slab's name buffer) names below base, from
 * the dentry cache; null when the walk cannot tell. */
__noinline __u64 sarnel_fs_lookup(struct alloc_slab *slab, __u64 base_ptr, __u32 follow)
{
    if (!slab)
        return 0;
    struct dentry *base = (struct dentry *)base_ptr;
    struct sarnel_fs_lookup *walk = (struct sarnel_fs_lookup *)&slab->buf[SARNEL_FS_LOOKUP_AT];
    walk->dir = base;
    walk->cand = 0;
    walk->name = (const char *)&slab->buf[SARNEL_FS_NAME_AT];
    walk->pos = 0;
    walk->len = 0;
    walk->phase = SARNEL_FS_LOOKUP_SKIP;
    walk->follow = follow;
    if (!base)
        return 0;
    struct sarnel_fs_lookup *context = walk;
    bpf_loop(SARNEL_FS_LOOKUP_STEPS, sarnel_fs_lookup_step, &context, 0);
    return walk->phase == SARNEL_FS_LOOKUP_FOUND ? (__u64)walk->dir : 0;
}

static __always_inline void sarnel_fs_fill_inode(msg_inode_data_t *out, struct inode *inode)
{
    if (!inode)
        return;
    out->mode = BPF_CORE_READ(inode, i_mode);
    out->uid = BPF_CORE_READ(inode, i_uid.val);
    out->gid = BPF_CORE_READ(inode, i_gid.val);
    out->ino = BPF_CORE_READ(inode, i_ino);
    out->size = BPF_CORE_READ(inode, i_size);
    out->blocks = BPF_CORE_READ(inode, i_blocks);
    out->ctime.tv_sec = BPF_CORE_READ(inode, i_ctime_sec);
    /* Kernels with multigrain timestamps keep a flag in bit 31. */
    out->ctime.tv_nsec = BPF_CORE_READ(inode, i_ctime_nsec) & 0x7fffffff;
}

/* The acting task and the file system of sb. */
static __always_inline void sarnel_fs_fill_common(fs_msg_common_t *common, struct task_struct *task,
                                                  struct super_block *sb)
{
    common->proc.pid = BPF_CORE_READ(task, pid);
    common->proc.tgid = BPF_CORE_READ(task, tgid);
    const struct cred *cred = BPF_CORE_READ(task, cred);
    common->proc.uid = BPF_CORE_READ(cred, uid.val);
    common->proc.gid = BPF_CORE_READ(cred, gid.val);
    common->proc.euid = BPF_CORE_READ(cred, euid.val);
    common->proc.egid = BPF_CORE_READ(cred, egid.val);
    common->proc.timestamp = sarnel_real_now_ns();
    common->file.mnt_ns_id = sarnel_task_mnt_ns(task);
    if (sb) {
        common->file.fs_magic = BPF_CORE_READ(sb, s_magic);
        common->file.dev = BPF_CORE_READ(sb, s_dev);
        common->file.gendisk_flags = BPF_CORE_READ(sb, s_bdev, bd_disk, flags);
    }
}

/* Appends a TLV of type with the text at src (kernel memory), at most max
 * bytes with its NUL; returns the new end (off when nothing fitted). */
static __always_inline __u32 sarnel_fs_put_kstr(struct alloc_slab *slab, __u32 off, __u16 type, const void *src,
                                                __u32 max)
{
    __u64 at = off;
    barrier_var(at);
    if (at > SARNEL_FS_MSG_AREA - SARNEL_FS_TLV_HEADER - SARNEL_PATH_MAX || max > SARNEL_PATH_MAX)
        return off;
    long len = bpf_probe_read_kernel_str(&slab->buf[at + SARNEL_FS_TLV_HEADER], max & (SARNEL_PATH_MAX - 1), src);
    if (len <= 0)
        return off;
    tlv_t *tlv = (tlv_t *)&slab->buf[at];
    tlv->type = type;
    tlv->length = (__u16)len;
    return off + SARNEL_FS_TLV_HEADER + (__u32)len;
}

/* The same for a text in the caller's memory. */
static __always_inline __u32 sarnel_fs_put_ustr(struct alloc_slab *slab, __u32 off, __u16 type, __u64 src, __u32 max)
{
    __u64 at = off;
    barrier_var(at);
    if (!src || at > SARNEL_FS_MSG_AREA - SARNEL_FS_TLV_HEADER - SARNEL_PATH_MAX || max > SARNEL_PATH_MAX)
        return off;
    long len = bpf_probe_read_user_str(&slab->buf[at + SARNEL_FS_TLV_HEADER], max & (SARNEL_PATH_MAX - 1),
                                       (const void *)src);
    if (len <= 0)
        return off;
    tlv_t *tlv = (tlv_t *)&slab->buf[at];
    tlv->type = type;
    tlv->length = (__u16)len;
    return off + SARNEL_FS_TLV_HEADER + (__u32)len;
}

/* Where a path TLV went: its value's offset and length with the NUL. */
struct sarnel_fs_path_at {
    __u32 at;
    __u32 len;
    __u16 dpath; /* dpath_flags_t */
};

/* Appends TLV_FS_PATH: the path of (dentry, mnt), up to stop (null: the top
 * of the mount tree), followed by '/' and the name in the slab's name buffer
 * when name_len (its length with the NUL) is not 0. A name that begins with
 * '/' takes the base as it stands (the caller passed the root). */
struct sarnel_fs_path_req {
    __u64 dentry;
    __u64 mnt;
    __u64 stop_dentry;
    __u64 stop_mnt;
    __u32 off;
    __u32 name_len;
    struct sarnel_fs_path_at where;
};

static __always_inline __u32 sarnel_fs_put_path_inline(struct alloc_slab *slab, __u32 off, struct dentry *dentry,
                                                       struct vfsmount *mnt, struct dentry *stop_dentry,
                                                       struct vfsmount *stop_mnt, __u32 name_len,
                                                       struct sarnel_fs_path_at *where)
{
    struct sarnel_path_scratch *scratch = (struct sarnel_path_scratch *)&slab->buf[SARNEL_FS_SCRATCH_AT];
    struct sarnel_path_result result = {};
    where->len = 0;
    if (!dentry || sarnel_path_build(dentry, mnt, stop_dentry, stop_mnt, scratch, &result) != 0)
        return off;
    where->dpath = result.flags;
    __u64 at = off;
    __u64 start = result.start;
    __u64 base = result.len;
    __u64 name = name_len;
    barrier_var(at);
    barrier_var(start);
    barrier_var(base);
    barrier_var(name);
    if (at > SARNEL_FS_MSG_AREA - SARNEL_FS_TLV_HEADER - SARNEL_FS_JOINED_MAX - 2 || base == 0 ||
        base > SARNEL_PATH_MAX + 1 || start > SARNEL_PATH_MAX || name > SARNEL_FS_NAME_MAX)
        return off;
    __u64 value = at + SARNEL_FS_TLV_HEADER;
    /* The base without its NUL; "/" alone adds nothing before a name. */
    base -= 1;
    if (name && base == 1)
        base = 0;
    barrier_var(base);
    if (base > SARNEL_PATH_MAX)
        return off;
    if (base)
        bpf_probe_read_kernel(&slab->buf[value], base, &scratch->buf[start]);
    __u64 total = base;
    if (name) {
        char first = slab->buf[SARNEL_FS_NAME_AT];
        if (first != '/') {
            __u64 slash = value + total;
            barrier_var(slash);
            if (slash < SARNEL_FS_MSG_AREA)
                slab->buf[slash] = '/';
            total += 1;
        }
        __u64 into = value + total;
        barrier_var(into);
        barrier_var(name);
        if (into > SARNEL_FS_MSG_AREA - SARNEL_FS_NAME_MAX || name == 0 || name > SARNEL_FS_NAME_MAX)
            return off;
        bpf_probe_read_kernel(&slab->buf[into], name, &slab->buf[SARNEL_FS_NAME_AT]);
        total += name;
    } else {
        __u64 nul = value + total;
        barrier_var(nul);
        if (nul < SARNEL_FS_MSG_AREA)
            slab->buf[nul] = 0;
        total += 1;
    }
    tlv_t *tlv = (tlv_t *)&slab->buf[at];
    tlv->type = TLV_FS_PATH;
    tlv->length = (__u16)total;
    where->at = (__u32)value;
    where->len = (__u32)total;
    return off + SARNEL_FS_TLV_HEADER + (__u32)total;
}

/* The path builder as a function of its own: the verifier checks the walk
 * and the joins once, not once per record kind. Returns the new end. */
__noinline int sarnel_fs_put_path_global(struct alloc_slab *slab)
{
    if (!slab)
        return 0;
    struct sarnel_fs_path_req *req = (struct sarnel_fs_path_req *)&slab->buf[SARNEL_FS_REQ_AT];
    struct sarnel_fs_path_at where = {};
    __u32 off = sarnel_fs_put_path_inline(slab, req->off, (struct dentry *)req->dentry, (struct vfsmount *)req->mnt,
                                          (struct dentry *)req->stop_dentry, (struct vfsmount *)req->stop_mnt,
                                          req->name_len, &where);
    req->where = where;
    return off;
}

static __always_inline __u32 sarnel_fs_put_path(struct alloc_slab *slab, __u32 off, struct dentry *dentry,
                                                struct vfsmount *mnt, struct dentry *stop_dentry,
                                                struct vfsmount *stop_mnt, __u32 name_len,
                                                struct sarnel_fs_path_at *where)
{
    struct sarnel_fs_path_req *req = (struct sarnel_fs_path_req *)&slab->buf[SARNEL_FS_REQ_AT];
    req->dentry = (__u64)dentry;
    req->mnt = (__u64)mnt;
    req->stop_dentry = (__u64)stop_dentry;
    req->stop_mnt = (__u64)stop_mnt;
    req->off = off;
    req->name_len = name_len;
    req->where.len = 0;
    __u32 end = (__u32)sarnel_fs_put_path_global(slab);
    *where = req->where;
    if (end < off || end > SARNEL_FS_MSG_AREA)
        return off;
    return end;
}

/* Reads the caller's name into the slab's name buffer; its length with the
 * NUL, 0 when unreadable. */
static __always_inline __u32 sarnel_fs_read_name(struct alloc_slab *slab, __u64 name)
{
    if (!name)
        return 0;
    long len = bpf_probe_read_user_str(&slab->buf[SARNEL_FS_NAME_AT], SARNEL_FS_NAME_MAX, (const void *)name);
    if (len <= 0) {
        SARNEL_ERROR(BPF_ERR_CANT_READ_PATH, name, len, 0);
        return 0;
    }
    return (__u32)len;
}

/* The base a name is relative to: the root for an absolute name, the cwd
 * for AT_FDCWD, else the dirfd's file. */
static __always_inline int sarnel_fs_base(struct task_struct *task, struct alloc_slab *slab, __s32 dfd,
                                          struct dentry **dentry, struct vfsmount **mnt)
{
    struct fs_struct *fs = BPF_CORE_READ(task, fs);
    if (slab->buf[SARNEL_FS_NAME_AT] == '/') {
        *dentry = BPF_CORE_READ(fs, root.dentry);
        *mnt = BPF_CORE_READ(fs, root.mnt);
    } else if (dfd == SARNEL_AT_FDCWD) {
        *dentry = BPF_CORE_READ(fs, pwd.dentry);
        *mnt = BPF_CORE_READ(fs, pwd.mnt);
    } else {
        struct file *file = sarnel_fd_file(task, (__u32)dfd);
        if (!file)
            return -1;
        *dentry = BPF_CORE_READ(file, f_path.dentry);
        *mnt = BPF_CORE_READ(file, f_path.mnt);
    }
    return *dentry ? 0 : -1;
}

/* Whether the path of a record's filter keeps it: the walk over the kind's
 * table; a kind without a table is kept. */
__noinline int sarnel_fs_dfa_keeps(struct alloc_slab *slab, __u32 kind, __u32 path_at, __u32 path_len)
{
    if (!slab)
        return 0;
    __u64 at = path_at;
    __u32 len = path_len ? path_len - 1 : 0;
    barrier_var(at);
    if (at > SARNEL_FS_MSG_AREA - SARNEL_DFA_MAX_INPUT)
        return 0;
    const char *input = (const char *)&slab->buf[at];
    __u32 final = 0;
    switch (kind) {
    case SARNEL_MSG_FS_OPEN:
        return SARNEL_DFA_MATCH(fs_open_path_filter, 8192, input, len, &final) == 1;
    case SARNEL_MSG_FS_MKDIR:
        return SARNEL_DFA_MATCH(fs_mkdir_path_filter, 4096, input, len, &final) == 1;
    case SARNEL_MSG_FS_CHMOD:
    case SARNEL_MSG_FS_CHOWN:
        return SARNEL_DFA_MATCH(fs_setattr_path_filter, 4096, input, len, &final) == 1;
    case SARNEL_MSG_FS_STATFS:
        return SARNEL_DFA_MATCH(fs_statfs_path_filter, 4096, input, len, &final) == 1;
    case SARNEL_MSG_FS_UNLINK:
    case SARNEL_MSG_FS_RMDIR:
    case SARNEL_MSG_FS_RENAME:
        return SARNEL_DFA_MATCH(fs_delete_path_filter, 4096, input, len, &final) == 1;
    }
    return 1;
}

/* The file-integrity prefilter: only paths below a monitored base. */
__noinline int sarnel_fs_fim_keeps(struct alloc_slab *slab, __u32 path_at, __u32 path_len)
{
    if (!slab)
        return 0;
    __u64 at = path_at;
    __u32 len = path_len ? path_len - 1 : 0;
    barrier_var(at);
    if (at > SARNEL_FS_MSG_AREA - SARNEL_DFA_MAX_INPUT)
        return 0;
    __u32 final = 0;
    return SARNEL_DFA_MATCH(fim_basepath_prefilter, 4096, (const char *)&slab->buf[at], len, &final) == 1;
}

static __always_inline void sarnel_fs_count_dfa_drop(__u32 kind)
{
    switch (kind) {
    case SARNEL_MSG_FS_MKDIR: sarnel_count_stat(BPF_STATS_FS_MKDIR_DFA_DROPPED); break;
    case SARNEL_MSG_FS_CHMOD:
    case SARNEL_MSG_FS_CHOWN: sarnel_count_stat(BPF_STATS_FS_SETATTR_DFA_DROPPED); break;
    case SARNEL_MSG_FS_STATFS: sarnel_count_stat(BPF_STATS_FS_STATFS_DFA_DROPPED); break;
    case SARNEL_MSG_FS_UNLINK: sarnel_count_stat(BPF_STATS_FS_UNLINK_DFA_DROPPED); break;
    case SARNEL_MSG_FS_RMDIR: sarnel_count_stat(BPF_STATS_FS_RMDIR_DFA_DROPPED); break;
    case SARNEL_MSG_FS_RENAME: sarnel_count_stat(BPF_STATS_FS_RENAME_DFA_DROPPED); break;
    case SARNEL_MSG_FS_LINK: sarnel_count_stat(BPF_STATS_FS_LINK_DFA_DROPPED); break;
    case SARNEL_MSG_FS_ACL: sarnel_count_stat(BPF_STATS_FS_ACL_DFA_DROPPED); break;
    case SARNEL_MSG_FS_CHATTR: sarnel_count_stat(BPF_STATS_FS_CHATTR_DFA_DROPPED); break;
    }
}

/* The feature that asks for a kind's file-system events (FS_CLIENT); kinds
 * that only file-integrity monitoring reads have none. */
static __always_inline int sarnel_fs_kind_enabled(__u32 kind)
{
    switch (kind) {
    case SARNEL_MSG_FS_OPEN: return g_features.fs_open_enabled;
    case SARNEL_MSG_FS_MKDIR: return g_features.fs_mkdir_enabled;
    case SARNEL_MSG_FS_CHMOD:
    case SARNEL_MSG_FS_CHOWN: return g_features.fs_setattr_enabled;
    case SARNEL_MSG_FS_STATFS: return g_features.fs_statfs_enabled;
    case SARNEL_MSG_FS_UNLINK: return g_features.fs_unlink_enabled;
    case SARNEL_MSG_FS_RENAME: return g_features.fs_enabled;
    case SARNEL_MSG_FS_MOUNT: return g_features.fs_mount_enabled;
    case SARNEL_MSG_FS_CLOSE: return g_features.fs_write_enabled;
    }
    return 0;
}

/* The group leader's task entry: leader when the dispatcher holds it (the
 * current task leads its group), else looked up, and made when create
 * says so. */
static __always_inline struct tpfb_task_ctx *sarnel_fs_leader_ctx(struct tpfb_task_ctx *leader, __u64 create)
{
    if (leader)
        return leader;
    return bpf_task_storage_get(&tpfb_task_ctx, bpf_get_current_task_btf()->group_leader, 0, create);
}

_Static_assert(sizeof(struct tpfb_bucket) == sizeof(struct sarnel_ratelimit_entry), "task bucket");

/* The process's FS_OPEN or FS_CLOSE bucket. They live in its leader's
 * entry, not in msg_ratelimit, so the look before every open's and close's
 * build takes no hash lookup of its own; buckets another UPID left are
 * zeroed first (one CPU wins the owner's swap). */
static __always_inline struct sarnel_ratelimit_entry *sarnel_fs_bucket(struct tpfb_task_ctx *state, __u64 upid,
                                                                       __u32 kind)
{
    __u64 owner = state->bucket_upid;
    if (owner != upid && __sync_val_compare_and_swap(&state->bucket_upid, owner, upid) == owner) {
        __builtin_memset(state->fs_buckets, 0, sizeof(state->fs_buckets));
    }
    if (kind == SARNEL_MSG_FS_CLOSE)
        return (struct sarnel_ratelimit_entry *)&state->fs_buckets[1];
    return (struct sarnel_ratelimit_entry *)&state->fs_buckets[0];
}

static __always_inline struct tpfb_verdict *sarnel_fs_verdict(struct tpfb_task_ctx *state, __u32 kind)
{
    return &state->fs_verdicts[kind == SARNEL_MSG_FS_CLOSE ? 1 : 0];
}

/* After the filters of an FS_OPEN or FS_CLOSE of file: whether a client took
 * it, for the refusals of the same tick (sarnel_fs_fd_record_due()). */
static __always_inline void sarnel_fs_verdict_put(struct tpfb_task_ctx *state, __u32 kind, struct file *file, int kept,
                                                  __u64 now_tick)
{
    if (!state || !file)
        return;
    const struct file *view = SARNEL_VIEW(struct file, file);
    struct tpfb_verdict *verdict = sarnel_fs_verdict(state, kind);
    struct dentry *dentry = view->f_path.dentry;
    verdict->dentry = (__u64)dentry;
    verdict->mnt = (__u64)view->f_path.mnt;
    verdict->hash_len = SARNEL_LOAD(struct dentry, dentry, d_name.hash_len);
    verdict->tick = now_tick | (kept ? TPFB_VERDICT_KEPT : 0);
}

/* The filters' verdict on a record of file in this tick, from the last one
 * built: 1 kept, 0 dropped, -1 not known (another file, or an older tick). */
#define SARNEL_FS_DUE 1
#define SARNEL_FS_DUE_FOR_VERDICT 2
static __always_inline int sarnel_fs_verdict_of(struct tpfb_task_ctx *state, __u32 kind, struct file *file)
{
    if (!file)
        return -1;
    const struct file *view = SARNEL_VIEW(struct file, file);
    struct tpfb_verdict *verdict = sarnel_fs_verdict(state, kind);
    struct dentry *dentry = view->f_path.dentry;
    __u64 tick = verdict->tick;
    if (verdict->dentry != (__u64)dentry || verdict->mnt != (__u64)view->f_path.mnt ||
        (tick & ~TPFB_VERDICT_KEPT) != bpf_ktime_get_ns() / SARNEL_RL_TICK_NS ||
        verdict->hash_len != SARNEL_LOAD(struct dentry, dentry, d_name.hash_len))
        return -1;
    return (tick & TPFB_VERDICT_KEPT) != 0;
}

/* Before the path of an FS_OPEN or FS_CLOSE of descriptor fd is built (the
 * costly part): whether a client may take the record and its bucket would
 * let it through. Either refusal would come after the build all the same,
 * and in a tight loop of opens nearly every record meets an empty bucket.
 * One refused by its bucket is counted as rate-limited only where the
 * filters would have kept it, as the send would count it: known from the
 * verdict on the same file earlier in the tick, else the record is built
 * for the filters and the send to decide. A process not seen yet (upid 0)
 * has a fresh bucket. leader as for sarnel_fs_leader_ctx(). */
static __always_inline int sarnel_fs_fd_record_due(__u32 kind, __u64 upid, struct tpfb_task_ctx *leader,
                                                   __u64 leader_peek, __s64 fd)
{
    if (!sarnel_fs_kind_enabled(kind) && !g_features.fv_enabled)
        return 0;
    if (!upid)
        return SARNEL_FS_DUE;
    /* A bucket the process already owns is only looked at: read from the
     * peeked entry, it needs no lookup. */
    if (!leader && leader_peek && SARNEL_TASK_CTX_PEEK(leader_peek, bucket_upid) == upid) {
        __u64 at = leader_peek + __builtin_offsetof(struct tpfb_task_ctx, fs_buckets) +
                   (kind == SARNEL_MSG_FS_CLOSE ? sizeof(struct tpfb_bucket) : 0);
        struct sarnel_ratelimit_entry bucket = {
            .tick = sarnel_kernel_u64_at(at + __builtin_offsetof(struct tpfb_bucket, tick)),
            .tokens = (__s64)sarnel_kernel_u64_at(at + __builtin_offsetof(struct tpfb_bucket, tokens)),
        };
        if (!sarnel_ratelimit_entry_exhausted(&bucket))
            return SARNEL_FS_DUE;
    }
    struct tpfb_task_ctx *state = sarnel_fs_leader_ctx(leader, 0);
    if (!state || !sarnel_ratelimit_entry_exhausted(sarnel_fs_bucket(state, upid, kind)))
        return SARNEL_FS_DUE;
    int kept = sarnel_fs_verdict_of(state, kind, sarnel_current_fd_file((__u32)fd));
    if (kept < 0)
        return SARNEL_FS_DUE_FOR_VERDICT;
    if (kept)
        sarnel_count_ratelimited(kind);
    return 0;
}

/* ---------------------------------------------------------------------- */
/* Critical files                                                           */
/* ---------------------------------------------------------------------- */

/* The ids of the critical files the sensor watches for this process: all
 * of them on the host, in a process with another root only with container
 * support. */
static __always_inline __u64 sarnel_cf_active_ids(struct task_struct *task)
{
    __u32 host = 1;
    struct cf_active_files *active = bpf_map_lookup_elem(&cf_active_files, &host);
    if (!active || !active->cfid)
        return 0;
    struct dentry *root = BPF_CORE_READ(task, fs, root.dentry);
    struct inode *inode = BPF_CORE_READ(root, d_inode);
    __u32 dev = sarnel_dev_encode(BPF_CORE_READ(inode, i_sb, s_dev));
    __u64 ino = BPF_CORE_READ(inode, i_ino);
    if (active->devino.device == dev && active->devino.inode_nr == ino)
        return active->cfid;
    return g_features.cf_containers_support_enabled ? active->cfid : 0;
}

static __always_inline void sarnel_cf_send(struct upid_entry *entry, __u32 kind, __u64 ids, struct inode *inode,
                                           __u8 rescan)
{
    sarnel_msg_critical_file_t msg = {};
    msg.header.kind = kind;
    msg.upid = entry->upid;
    msg.timestamp = sarnel_real_now_ns();
    msg.ids = ids;
    msg.rescan = rescan;
    if (inode) {
        msg.uid = BPF_CORE_READ(inode, i_uid.val);
        msg.gid = BPF_CORE_READ(inode, i_gid.val);
        msg.mode = BPF_CORE_READ(inode, i_mode);
    }
    sarnel_msg_send(entry->upid, &entry->info, &msg, sizeof(msg), SARNEL_NO_SEQNO_OFFSET);
}

/* Whether the entry's device was mounted again since the sensor filled the
 * maps: its devices and inodes may then name other files. */
static __always_inline int sarnel_cf_stale(const struct cf_file_info *info, __u32 kernel_dev)
{
    mount_count_t *counter = bpf_map_lookup_elem(&dev_to_mnt_ctr, &kernel_dev);
    return (counter ? *counter : 0) != info->mnt_count;
}

/* Whether an open may concern a critical file: the feature is on and the
 * host has some watched (sarnel_cf_check_open() finds nothing otherwise).
 * An array lookup, inlined by the verifier: no call. */
static __always_inline int sarnel_cf_open_watched(void)
{
    if (!g_features.cf_enabled)
        return 0;
    __u32 host = 1;
    const struct cf_active_files *watched = bpf_map_lookup_elem(&cf_active_files, &host);
    return watched && watched->cfid;
}

/* An open of a watched file, found by its device and inode. */
__noinline int sarnel_cf_check_open(__u64 file_ptr, __s32 open_flags)
{
    struct file *file = (struct file *)file_ptr;
    if (!file)
        return 0;
    /* With no critical file watched on the host (the list not loaded yet,
     * or empty) no entry could matter: no lookup. */
    __u32 host = 1;
    const struct cf_active_files *watched = bpf_map_lookup_elem(&cf_active_files, &host);
    if (!watched || !watched->cfid)
        return 0;
    /* The file first: nearly every open is of a file nobody watches. */
    struct inode *inode = SARNEL_VIEW(struct file, file)->f_inode;
    const struct inode *view = SARNEL_VIEW(struct inode, inode);
    if (!view)
        return 0;
    __u32 kdev = view->i_sb->s_dev;
    struct devino key = {};
    key.device = sarnel_dev_encode(kdev);
    key.inode_nr = view->i_ino;
    struct cf_file_info *info = bpf_map_lookup_elem(&cf_devino_map, &key);
    if (!info)
        return 0;
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    struct upid_entry *entry = sarnel_upid_lookup(BPF_CORE_READ(task, tgid));
    if (!entry)
        return 0;
    __u64 active = sarnel_cf_active_ids(task);
    if (!active)
        return 0;
    if (sarnel_cf_stale(info, kdev)) {
        sarnel_cf_send(entry, SARNEL_MSG_CRITICAL_FILE_MODIFIED, 0, 0, 1);
        return 0;
    }
    int writes = (open_flags & SARNEL_O_ACCMODE) != 0 || (open_flags & SARNEL_O_TRUNC);
    __u64 ids = info->cfid & active & (writes ? info->modified_mask : info->accessed_mask);
    if (ids)
        sarnel_cf_send(entry, writes ? SARNEL_MSG_CRITICAL_FILE_MODIFIED : SARNEL_MSG_CRITICAL_FILE_ACCESSED, ids,
                       inode, 0);
    return 0;
}

/* The last '/' of a short path (a bpf_loop callback). */
struct sarnel_cf_slash {
    const char *text;
    __u32 len;
    __u32 slash;
};

static long sarnel_cf_slash_step(__u64 index, void *data)
{
    struct sarnel_cf_slash *scan = data;
    if (index >= scan->len || index >= 48)
        return 1;
    if (scan->text[index & 63] == '/')
        scan->slash = (__u32)index;
    return 0;
}

/* A change by name (unlink, rename, chmod, chown, truncate) of a watched
 * path: the last component must be a watched name, the whole path a watched
 * path (trie keys count the NUL, so only the exact path matches). */
__noinline int sarnel_cf_check_path(struct alloc_slab *slab, __u32 at, __u32 len, __u64 inode_ptr)
{
    if (!slab)
        return 0;
    struct inode *inode = (struct inode *)inode_ptr;
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    struct upid_entry *entry = sarnel_upid_lookup(BPF_CORE_READ(task, tgid));
    if (!entry)
        return 0;
    struct cf_path_trie_key *keyp = (struct cf_path_trie_key *)&slab->buf[SARNEL_FS_CF_KEY_AT];
    struct cf_file_name_trie_key *name_keyp = (struct cf_file_name_trie_key *)&slab->buf[SARNEL_FS_CF_KEY_AT + 64];
    __builtin_memset(keyp, 0, sizeof(*keyp));
    __builtin_memset(name_keyp, 0, sizeof(*name_keyp));
#define key (*keyp)
#define name_key (*name_keyp)
    __u64 size = len;
    __u64 from = at;
    barrier_var(size);
    barrier_var(from);
    if (size < 2 || size > sizeof(key.data) || from > SARNEL_FS_MSG_AREA - 64)
        return 0;
    bpf_probe_read_kernel(key.data, size, &slab->buf[from]);
    struct sarnel_cf_slash scan = {.text = key.data, .len = (__u32)size - 1, .slash = 0};
    bpf_loop(48, sarnel_cf_slash_step, &scan, 0);
    __u64 name_from = scan.slash + 1;
    __u64 name_size = size - name_from;
    barrier_var(name_from);
    barrier_var(name_size);
    if (name_size < 2 || name_size > sizeof(name_key.data) || name_from > sizeof(key.data) - 2)
        return 0;
    bpf_probe_read_kernel(name_key.data, name_size, &key.data[name_from]);
    name_key.prefixlen = (__u32)name_size * 8;
    if (!bpf_map_lookup_elem(&cf_file_name_trie, &name_key))
        return 0;
    key.prefixlen = (__u32)size * 8;
    struct cf_file_info *info = bpf_map_lookup_elem(&cf_path_trie, &key);
    if (!info)
        return 0;
    __u64 ids = info->cfid & info->modified_mask & sarnel_cf_active_ids(task);
    if (!ids)
        return 0;
    if (inode && sarnel_cf_stale(info, BPF_CORE_READ(inode, i_sb, s_dev))) {
        sarnel_cf_send(entry, SARNEL_MSG_CRITICAL_FILE_MODIFIED, 0, 0, 1);
        return 0;
    }
    sarnel_cf_send(entry, SARNEL_MSG_CRITICAL_FILE_MODIFIED, ids, inode, 0);
    return 0;
#undef key
#undef name_key
}

/* ---------------------------------------------------------------------- */
/* Written files                                                            */
/* ---------------------------------------------------------------------- */

/* file_written_context key and value (the map's opaque types). */
struct sarnel_written_key {
    __u64 file; /* struct file * */
    __u32 tgid;
    __u32 pad;
};
struct sarnel_written_value {
    __u64 upid;
    __u64 first_ns;
    __u64 last_ns;
    __u64 writes;
    __u64 inode;
    __u32 dev;
    __u32 pad;
};
_Static_assert(sizeof(struct sarnel_written_key) == sizeof(file_written_key_t), "written key");
_Static_assert(sizeof(struct sarnel_written_value) == sizeof(file_written_value_t), "written value");

/* The process's written-file slots: its group leader's task state, which
 * all its threads share, so a file written by one thread and closed by
 * another is found. Slots of an earlier start of write tracking are emptied
 * first. Null when the storage cannot be had: the caller then takes
 * file_written_context alone, as it does for marks beyond the slots.
 * leader: the entry when the dispatcher already holds it (the current task
 * leads its group), null to look it up. */
static __always_inline struct tpfb_task_ctx *sarnel_fs_written_slots(struct tpfb_task_ctx *leader, __u64 create)
{
    struct tpfb_task_ctx *state = sarnel_fs_leader_ctx(leader, create);
    if (!state)
        return 0;
    __u32 gen = sarnel_generation(TPFB_GEN_WRITTEN);
    if (state->written_gen != gen) {
#pragma unroll
        for (int i = 0; i < TPFB_WRITTEN_SLOTS; i++)
            state->written[i] = 0;
        state->spilled = 0;
        state->written_gen = gen;
    }
    return state;
}

/* Whether the peeked entry (sarnel_task_ctx_peek(); 0: none) holds a mark
 * of file in a slot of the current start of tracking: what the lookup and
 * scan below would find, for the write that leaves on it, as every write
 * after a file's first does. The slots are read in order up to the mark: a
 * process writing one file finds it in the first, and each read is a
 * guarded load. */
static __always_inline int sarnel_fs_peek_marked(__u64 leader_peek, struct file *file)
{
    if (!leader_peek || (__u32)SARNEL_TASK_CTX_PEEK(leader_peek, written_gen) != sarnel_generation(TPFB_GEN_WRITTEN))
        return 0;
#pragma unroll
    for (int i = 0; i < TPFB_WRITTEN_SLOTS; i++) {
        if (SARNEL_TASK_CTX_PEEK(leader_peek, written[i]) == (__u64)file)
            return 1;
    }
    return 0;
}

/* Marks a regular file as written through fd; its close reports it. The
 * first marks of a process take its slots (no map insert, no delete at the
 * close); more go to file_written_context, keyed by file and tgid.
 * upid: the writer's, 0 when it has none yet; leader as for the slots;
 * leader_peek: the leader's entry peeked, or 0. */
static __always_inline void sarnel_fs_mark_written(__s64 fd, __u64 upid, struct tpfb_task_ctx *leader,
                                                   __u64 leader_peek)
{
    if (fd < 0)
        return;
    struct file *file = sarnel_current_fd_file((__u32)fd);
    if (!file)
        return;
    if (!leader && sarnel_fs_peek_marked(leader_peek, file))
        return;
    struct tpfb_task_ctx *slots = sarnel_fs_written_slots(leader, BPF_LOCAL_STORAGE_GET_F_CREATE);
    if (slots) {
#pragma unroll
        for (int i = 0; i < TPFB_WRITTEN_SLOTS; i++) {
            if (slots->written[i] == (__u64)file)
                return;
        }
    }
    /* The key's tgid and the clock only for the map's entries: a slot keeps
     * neither. */
    struct sarnel_written_key key = {.file = (__u64)file};
    if (!slots || slots->spilled) {
        key.tgid = (__u32)(sarnel_current_pid_tgid() >> 32);
        struct sarnel_written_value *value = bpf_map_lookup_elem(&file_written_context, &key);
        if (value) {
            value->last_ns = bpf_ktime_get_ns();
            __sync_fetch_and_add(&value->writes, 1);
            return;
        }
    }
    /* Only regular files are marked: a later write finds the mark without
     * looking at the inode again. */
    const struct inode *inode = SARNEL_VIEW(struct file, file)->f_inode;
    if (!inode || (inode->i_mode & SARNEL_S_IFMT) != SARNEL_S_IFREG)
        return;
    if (slots) {
        /* Threads of the process race for the slots. */
#pragma unroll
        for (int i = 0; i < TPFB_WRITTEN_SLOTS; i++) {
            if (__sync_val_compare_and_swap(&slots->written[i], 0, (__u64)file) == 0)
                return;
        }
        __sync_fetch_and_add(&slots->spilled, 1);
    }
    __u64 now = bpf_ktime_get_ns();
    struct sarnel_written_value fresh = {};
    fresh.upid = upid;
    fresh.first_ns = now;
    fresh.last_ns = now;
    fresh.writes = 1;
    fresh.inode = inode->i_ino;
    fresh.dev = inode->i_sb->s_dev;
    key.tgid = (__u32)(sarnel_current_pid_tgid() >> 32);
    bpf_map_update_elem(&file_written_context, &key, &fresh, BPF_ANY);
}

/* Takes back the mark of file; 1 when it was written. Every slot holding it
 * is freed: two threads' first writes may both have taken one. */
static __always_inline int sarnel_fs_take_written(struct file *file, struct tpfb_task_ctx *leader)
{
    int written = 0;
    struct tpfb_task_ctx *slots = sarnel_fs_written_slots(leader, 0);
    if (slots) {
#pragma unroll
        for (int i = 0; i < TPFB_WRITTEN_SLOTS; i++) {
            if (slots->written[i] == (__u64)file &&
                __sync_val_compare_and_swap(&slots->written[i], (__u64)file, 0) == (__u64)file)
                written = 1;
        }
        if (written || !slots->spilled)
            return written;
    }
    struct sarnel_written_key key = {.file = (__u64)file, .tgid = (__u32)(sarnel_current_pid_tgid() >> 32)};
    if (bpf_map_delete_elem(&file_written_context, &key) != 0)
        return 0;
    if (slots && slots->spilled)
        __sync_fetch_and_add(&slots->spilled, -1);
    return 1;
}

/* An exec by a thread that is not its group's leader makes that thread the
 * leader (de_thread) and frees the old leader's task state with its slots,
 * while the files written through them stay open across the exec. Before
 * the exec proceeds, their marks move to file_written_context, and the
 * exec-ing thread's own entry, the leader's after a successful exec, takes
 * empty slots and the spill count, so its closes look there. Should the
 * exec fail, the old leader's count covers the moved marks. Runs at the
 * exec's enter, so the common path pays nothing. */
__noinline int sarnel_fs_exec_by_thread(__u64 upid)
{
    __u64 pid_tgid = bpf_get_current_pid_tgid();
    __u32 tgid = (__u32)(pid_tgid >> 32);
    if (!g_features.fs_write_enabled || (__u32)pid_tgid == tgid)
        return 0;
    struct tpfb_task_ctx *slots = sarnel_fs_written_slots(0, 0);
    if (!slots)
        return 0;
    struct tpfb_task_ctx *heir =
        bpf_task_storage_get(&tpfb_task_ctx, bpf_get_current_task_btf(), 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
    __u64 now = bpf_ktime_get_ns();
#pragma unroll
    for (int i = 0; i < TPFB_WRITTEN_SLOTS; i++) {
        __u64 file = slots->written[i];
        if (!file)
            continue;
        /* Counted and in the map before the slot is freed: a close racing
         * on another thread finds the mark in one place or the other. */
        __sync_fetch_and_add(&slots->spilled, 1);
        struct sarnel_written_key key = {.file = file, .tgid = tgid};
        struct sarnel_written_value moved = {};
        moved.upid = upid;
        moved.first_ns = now;
        moved.last_ns = now;
        moved.writes = 1;
        const struct inode *inode = SARNEL_VIEW(struct file, file)->f_inode;
        if (inode) {
            moved.inode = inode->i_ino;
            moved.dev = inode->i_sb->s_dev;
        }
        int stored = bpf_map_update_elem(&file_written_context, &key, &moved, BPF_ANY) == 0;
        if (__sync_val_compare_and_swap(&slots->written[i], file, 0) != file) {
            /* That close took the slot and reported the file. */
            if (stored)
                bpf_map_delete_elem(&file_written_context, &key);
            __sync_fetch_and_add(&slots->spilled, -1);
        } else if (!stored) {
            __sync_fetch_and_add(&slots->spilled, -1);
        }
    }
    if (heir) {
#pragma unroll
        for (int i = 0; i < TPFB_WRITTEN_SLOTS; i++)
            heir->written[i] = 0;
        heir->written_gen = slots->written_gen;
        heir->spilled = slots->spilled;
    }
    return 0;
}

/* ---------------------------------------------------------------------- */
/* POSIX ACLs                                                               */
/* ---------------------------------------------------------------------- */

/* Entries an ACL TLV carries at most; a longer ACL is cut there and
 * counted. Both TLVs and the path fit the record area. */
#define SARNEL_FS_ACL_MAX_ENTRIES 256
#define SARNEL_FS_ACL_BYTES (sizeof(fs_acl_t) + SARNEL_FS_ACL_MAX_ENTRIES * sizeof(fs_acl_entry_t))
/* The xattr form of an ACL: a 4-byte version, then entries laid out as
 * fs_acl_entry_t. */
#define SARNEL_FS_ACL_XATTR_HEADER 4
_Static_assert(SARNEL_FS_TLV_HEADER + SARNEL_FS_JOINED_MAX + 2 * (SARNEL_FS_TLV_HEADER + SARNEL_FS_ACL_BYTES) <=
                   SARNEL_FS_MSG_AREA,
               "acl record area");

/* What the enter of an ACL xattr call leaves its exit (fs_args_map, keyed
 * by pid_tgid): the mode and the ACL before the call changed them. Built at
 * the front of the enter's slab, which holds no record then. */
struct sarnel_fs_acl_stash {
    __u64 nr;
    __u32 known; /* 1: the enter found the inode; old_mode holds its mode */
    __u32 old_mode;
    fs_acl_t acl;
    fs_acl_entry_t entries[SARNEL_FS_ACL_MAX_ENTRIES];
};
_Static_assert(sizeof(struct sarnel_fs_acl_stash) <= sizeof(struct hook_context), "acl stash");
_Static_assert(sizeof(struct hook_context) <= SARNEL_FS_SCRATCH_AT, "acl stash in the record area");
_Static_assert(sizeof(struct hook_context_key) == sizeof(__u64), "acl stash key");

/* Extended attributes: only the POSIX ACLs, "system.posix_acl_access" and
 * "system.posix_acl_default", compared as little-endian words. */
static __always_inline __s32 sarnel_fs_acl_type(__u64 name)
{
    __u64 text[4] = {};
    if (bpf_probe_read_user_str(text, sizeof(text), (const void *)name) < 24)
        return 0;
    if (text[0] != 0x702e6d6574737973ull || text[1] != 0x6c63615f7869736full) /* "system.p", "osix_acl" */
        return 0;
    if (text[2] == 0x007373656363615full) /* "_access\0" */
        return SARNEL_FS_ACL_TYPE_ACCESS;
    if (text[2] == 0x746c75616665645full && (text[3] & 0xff) == 0) /* "_default", "\0" */
        return SARNEL_FS_ACL_TYPE_DEFAULT;
    return 0;
}

/* The ACL of the type that the inode caches, as fs_acl_t at slab offset at;
 * its size. One the kernel has not cached (not read yet, or a file system
 * that keeps none: the pointer's low bit is set) is flagged uncached, with
 * no entries; no ACL at all is a cached one without entries. */
__noinline int sarnel_fs_read_acl(struct alloc_slab *slab, __u32 at, __u64 inode_ptr, __s32 type)
{
    if (!slab)
        return 0;
    __u64 dst = at;
    barrier_var(dst);
    if (dst > SARNEL_FS_MSG_AREA - SARNEL_FS_ACL_BYTES)
        return 0;
    fs_acl_t *head = (fs_acl_t *)&slab->buf[dst];
    __builtin_memset(head, 0, sizeof(*head));
    head->is_uncached_acl = 1;
    struct inode *inode = (struct inode *)inode_ptr;
    if (!inode)
        return sizeof(fs_acl_t);
    struct posix_acl *acl =
        type == SARNEL_FS_ACL_TYPE_DEFAULT ? BPF_CORE_READ(inode, i_default_acl) : BPF_CORE_READ(inode, i_acl);
    if ((__u64)acl & 1)
        return sizeof(fs_acl_t);
    head->is_uncached_acl = 0;
    if (!acl)
        return sizeof(fs_acl_t);
    __u32 count = BPF_CORE_READ(acl, a_count);
    if (count > SARNEL_FS_ACL_MAX_ENTRIES) {
        sarnel_count_stat(BPF_STATS_FS_ACL_MAX_ENTRIES_EXCEEDED);
        count = SARNEL_FS_ACL_MAX_ENTRIES;
    }
    __u64 bytes = (__u64)count * sizeof(fs_acl_entry_t);
    barrier_var(bytes);
    if (bytes == 0 || bytes > SARNEL_FS_ACL_MAX_ENTRIES * sizeof(fs_acl_entry_t))
        return sizeof(fs_acl_t);
    const void *entries = (const char *)acl + bpf_core_field_offset(struct posix_acl, a_entries);
    if (bpf_probe_read_kernel(&slab->buf[dst + sizeof(fs_acl_t)], bytes, entries) != 0) {
        SARNEL_ERROR(BPF_ERR_ACL_COLLECTION_FAILED, type, count, 0);
        head->is_uncached_acl = 1;
        return sizeof(fs_acl_t);
    }
    head->count = count;
    return sizeof(fs_acl_t) + (__u32)bytes;
}

/* The ACL in the xattr form the caller handed setxattr (size bytes at
 * value), as fs_acl_t at slab offset at; its size. The call succeeded, so
 * the kernel has copied it: its pages are in. */
__noinline int sarnel_fs_read_acl_value(struct alloc_slab *slab, __u32 at, __u64 value, __u64 size)
{
    if (!slab)
        return 0;
    __u64 dst = at;
    barrier_var(dst);
    if (dst > SARNEL_FS_MSG_AREA - SARNEL_FS_ACL_BYTES)
        return 0;
    fs_acl_t *head = (fs_acl_t *)&slab->buf[dst];
    __builtin_memset(head, 0, sizeof(*head));
    head->is_uncached_acl = 1;
    if (!value || size < SARNEL_FS_ACL_XATTR_HEADER)
        return sizeof(fs_acl_t);
    __u64 count = (size - SARNEL_FS_ACL_XATTR_HEADER) / sizeof(fs_acl_entry_t);
    if (count > SARNEL_FS_ACL_MAX_ENTRIES) {
        sarnel_count_stat(BPF_STATS_FS_ACL_MAX_ENTRIES_EXCEEDED);
        count = SARNEL_FS_ACL_MAX_ENTRIES;
    }
    __u64 bytes = count * sizeof(fs_acl_entry_t);
    barrier_var(bytes);
    head->is_uncached_acl = 0;
    if (bytes == 0 || bytes > SARNEL_FS_ACL_MAX_ENTRIES * sizeof(fs_acl_entry_t))
        return sizeof(fs_acl_t);
    if (bpf_probe_read_user(&slab->buf[dst + sizeof(fs_acl_t)], bytes,
                            (const void *)(value + SARNEL_FS_ACL_XATTR_HEADER)) != 0) {
        SARNEL_ERROR(BPF_ERR_ACL_COLLECTION_FAILED, value, size, 0);
        head->is_uncached_acl = 1;
        return sizeof(fs_acl_t);
    }
    head->count = (__u32)count;
    return sizeof(fs_acl_t) + (__u32)bytes;
}

/* Whether an *at xattr call acts on its dirfd's file itself: AT_EMPTY_PATH
 * with no name or an empty one. */
static __always_inline int sarnel_fs_xattr_on_dirfd(__u64 path, __u32 at_flags)
{
    if (!(at_flags & SARNEL_AT_EMPTY_PATH))
        return 0;
    char first = 0;
    return !path || (bpf_probe_read_user(&first, 1, (const void *)path) == 0 && first == 0);
}

/* The inode a call is about to change, looked up at its enter: by_fd, the
 * descriptor target's file; else the name at target, through the dentry
 * cache (the name is read at enter; one that is not in memory yet, or an
 * uncached name, gives none). at holds the dirfd in its low half and the
 * AT_* flags in its high one; AT_EMPTY_PATH with an empty name is the
 * dirfd's file. */
__noinline __u64 sarnel_fs_enter_inode(struct alloc_slab *slab, __u32 by_fd, __u64 target, __u64 at)
{
    if (!slab)
        return 0;
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    struct inode *inode = 0;
    __s32 dfd = (__s32)at;
    __u32 at_flags = (__u32)(at >> 32);
    if (!by_fd && sarnel_fs_xattr_on_dirfd(target, at_flags)) {
        by_fd = 1;
        target = (__u32)dfd;
    }
    if (by_fd) {
        struct file *file = sarnel_fd_file(task, (__u32)target);
        if (file)
            inode = BPF_CORE_READ(file, f_inode);
    } else if (target && bpf_probe_read_user_str(&slab->buf[SARNEL_FS_NAME_AT], SARNEL_FS_NAME_MAX,
                                                 (const void *)target) > 1) {
        struct dentry *base = 0;
        struct vfsmount *mnt = 0;
        if (sarnel_fs_base(task, slab, dfd, &base, &mnt) == 0) {
            __u32 follow = !(at_flags & SARNEL_AT_SYMLINK_NOFOLLOW);
            struct dentry *found = (struct dentry *)sarnel_fs_lookup(slab, (__u64)base, follow);
            if (found)
                inode = BPF_CORE_READ(found, d_inode);
        }
    }
    return (__u64)inode;
}

/* The enter of the xattr calls on an ACL: the inode's mode and cached ACL
 * before the call replaces them. By descriptor, target is the descriptor;
 * else see sarnel_fs_enter_inode (a global takes five arguments at most). */
__noinline int sarnel_sys_enter_xattr(struct bpf_raw_tracepoint_args *ctx, __u64 nr, __u64 target, __u64 name, __u64 at)
{
    if (!ctx || !g_features.fv_enabled)
        return 0;
    __s32 type = sarnel_fs_acl_type(name);
    if (!type)
        return 0;
    struct alloc_slab *slab = sarnel_slab_alloc();
    if (!slab) {
        SARNEL_ERROR(BPF_ERR_ACL_COLLECTION_FAILED, nr, 0, 0);
        return 0;
    }
    int by_fd = nr == SARNEL_NR_FSETXATTR || nr == SARNEL_NR_FREMOVEXATTR;
    struct inode *inode = (struct inode *)sarnel_fs_enter_inode(slab, by_fd, target, at);
    struct sarnel_fs_acl_stash *stash = (struct sarnel_fs_acl_stash *)slab->buf;
    stash->nr = nr;
    stash->known = inode != 0;
    stash->old_mode = inode ? BPF_CORE_READ(inode, i_mode) : 0;
    sarnel_fs_read_acl(slab, __builtin_offsetof(struct sarnel_fs_acl_stash, acl), (__u64)inode, type);
    __u64 key = bpf_get_current_pid_tgid();
    if (bpf_map_update_elem(&fs_args_map, &key, slab->buf, BPF_ANY) != 0)
        SARNEL_ERROR(BPF_ERR_SAVE_HOOK_ARGS, nr, 0, 0);
    sarnel_slab_free(slab);
    return 0;
}

/* What the enter of chmod and chown leaves its exit (fs_args_map, keyed by
 * pid_tgid, like the ACL stash, whose nr sits at the same place): the
 * inode's mode and owner before the call changes them. The exit's inode
 * shows the change already made, so the record takes these instead when
 * both name the same inode. */
struct sarnel_fs_attr_stash {
    __u64 nr;
    __u64 ino;
    __u32 mode;
    __u32 uid;
    __u32 gid;
    __u32 pad;
};
_Static_assert(sizeof(struct sarnel_fs_attr_stash) <= sizeof(struct hook_context), "attr stash");
_Static_assert(__builtin_offsetof(struct sarnel_fs_attr_stash, nr) ==
                   __builtin_offsetof(struct sarnel_fs_acl_stash, nr),
               "stash nr");

/* The enter of chmod and chown while file-integrity monitoring, the one
 * reader of the attributes before a change, is on. by_fd: target is the
 * descriptor; else see sarnel_fs_enter_inode. An inode not found leaves no
 * stash: the record then carries the inode after the call, as it does
 * without monitoring. */
__noinline int sarnel_sys_enter_setattr(struct bpf_raw_tracepoint_args *ctx, __u64 nr, __u32 by_fd, __u64 target,
                                        __u64 at)
{
    if (!ctx || !g_features.fv_enabled)
        return 0;
    struct alloc_slab *slab = sarnel_slab_alloc();
    if (!slab) {
        SARNEL_ERROR(BPF_ERR_SAVE_HOOK_ARGS, nr, 0, 0);
        return 0;
    }
    struct inode *inode = (struct inode *)sarnel_fs_enter_inode(slab, by_fd, target, at);
    if (inode) {
        struct sarnel_fs_attr_stash *stash = (struct sarnel_fs_attr_stash *)slab->buf;
        stash->nr = nr;
        stash->ino = BPF_CORE_READ(inode, i_ino);
        stash->mode = BPF_CORE_READ(inode, i_mode);
        stash->uid = BPF_CORE_READ(inode, i_uid.val);
        stash->gid = BPF_CORE_READ(inode, i_gid.val);
        stash->pad = 0;
        __u64 key = bpf_get_current_pid_tgid();
        if (bpf_map_update_elem(&fs_args_map, &key, slab->buf, BPF_ANY) != 0)
            SARNEL_ERROR(BPF_ERR_SAVE_HOOK_ARGS, nr, 0, 0);
    }
    sarnel_slab_free(slab);
    return 0;
}

/* The mode and owner before the change, from the enter's stash, into the
 * record's inode when the stash is of the same inode. The exit has removed
 * a stash of another call. */
static __always_inline void sarnel_fs_put_old_attrs(msg_inode_data_t *out)
{
    __u64 key = bpf_get_current_pid_tgid();
    struct sarnel_fs_attr_stash *stash = bpf_map_lookup_elem(&fs_args_map, &key);
    if (!stash || !out->ino || stash->ino != out->ino)
        return;
    out->mode = stash->mode;
    out->uid = stash->uid;
    out->gid = stash->gid;
}

/* FS_ACL's TLVs after its path at off: the ACL after the change (what the
 * inode caches now; else what the caller set, or none after a removal),
 * then the one before it from the enter's stash (uncached when there is
 * none). Sets the record's old mode: the permission bits before the call,
 * or the current ones when the enter did not find the inode. Returns the
 * new end. */
__noinline int sarnel_fs_put_acls(struct alloc_slab *slab, __u32 off, __u64 inode_ptr)
{
    if (!slab)
        return 0;
    struct sarnel_fs_op *op = (struct sarnel_fs_op *)&slab->buf[SARNEL_FS_OP_AT];
    sarnel_msg_fs_acl_t *msg = (sarnel_msg_fs_acl_t *)slab->buf;
    struct inode *inode = (struct inode *)inode_ptr;
    __s32 type = (__s32)op->value1;
    __u64 at = off;
    barrier_var(at);
    if (at < sizeof(*msg) || at > SARNEL_FS_MSG_AREA - 2 * (SARNEL_FS_TLV_HEADER + SARNEL_FS_ACL_BYTES))
        return off;

    __u32 new_at = (__u32)at + SARNEL_FS_TLV_HEADER;
    __u32 len = (__u32)sarnel_fs_read_acl(slab, new_at, inode_ptr, type);
    fs_acl_t *fresh = (fs_acl_t *)&slab->buf[at + SARNEL_FS_TLV_HEADER];
    if (fresh->is_uncached_acl) {
        if (op->value2) {
            len = (__u32)sarnel_fs_read_acl_value(slab, new_at, op->value2, op->value3);
        } else {
            /* A removal, or an empty value, leaves no ACL of the type. */
            fresh->is_uncached_acl = 0;
            len = sizeof(fs_acl_t);
        }
    }
    __u64 new_len = len;
    barrier_var(new_len);
    if (new_len < sizeof(fs_acl_t) || new_len > SARNEL_FS_ACL_BYTES)
        return off;
    tlv_t *tlv = (tlv_t *)&slab->buf[at];
    tlv->type = TLV_FS_ACL_NEW;
    tlv->length = (__u16)new_len;

    __u64 old_tlv = at + SARNEL_FS_TLV_HEADER + new_len;
    barrier_var(old_tlv);
    if (old_tlv > SARNEL_FS_MSG_AREA - SARNEL_FS_TLV_HEADER - SARNEL_FS_ACL_BYTES)
        return off;
    fs_acl_t *old = (fs_acl_t *)&slab->buf[old_tlv + SARNEL_FS_TLV_HEADER];
    __builtin_memset(old, 0, sizeof(*old));
    old->is_uncached_acl = 1;
    __u64 old_len = sizeof(fs_acl_t);
    __u32 old_mode = inode ? BPF_CORE_READ(inode, i_mode) : 0;
    __u64 key = bpf_get_current_pid_tgid();
    struct sarnel_fs_acl_stash *stash = bpf_map_lookup_elem(&fs_args_map, &key);
    if (stash && stash->known) {
        old_mode = stash->old_mode;
        __u32 count = stash->acl.count;
        __u64 bytes = (__u64)count * sizeof(fs_acl_entry_t);
        barrier_var(bytes);
        if (bytes <= SARNEL_FS_ACL_MAX_ENTRIES * sizeof(fs_acl_entry_t)) {
            old_len = sizeof(fs_acl_t) + bytes;
            barrier_var(old_len);
            if (old_len <= SARNEL_FS_ACL_BYTES)
                bpf_probe_read_kernel(old, old_len, &stash->acl);
            else
                old_len = sizeof(fs_acl_t);
        }
    }
    tlv = (tlv_t *)&slab->buf[old_tlv];
    tlv->type = TLV_FS_ACL_OLD;
    tlv->length = (__u16)old_len;
    /* Compared with the current permission bits: the file type is left out. */
    msg->old_mode = (__u16)(old_mode & ~SARNEL_S_IFMT);
    return (__u32)(old_tlv + SARNEL_FS_TLV_HEADER + old_len);
}

/* ---------------------------------------------------------------------- */
/* The record builder                                                       */
/* ---------------------------------------------------------------------- */

/* Size of the fixed part of a kind, header included. */
static __always_inline __u32 sarnel_fs_fixed_size(__u32 kind)
{
    switch (kind) {
    case SARNEL_MSG_FS_LINK:
    case SARNEL_MSG_FS_MKDIR:
    case SARNEL_MSG_FS_RMDIR:
    case SARNEL_MSG_FS_STATFS:
    case SARNEL_MSG_FS_UNLINK:
        return sizeof(sarnel_msg_fs_path_t);
    case SARNEL_MSG_FS_MOUNT:
        return sizeof(sarnel_msg_fs_mount_t);
    }
    return sizeof(sarnel_msg_fs_open_t);
}

static __always_inline __u32 sarnel_fs_path_flags(__u16 dpath, int from_file)
{
    __u32 flags = 0;
    if (dpath & DPATH_TRUNCATED)
        flags |= BPF_FS_TARGET_TRUNCATED;
    if (from_file && (dpath & DPATH_DELETED))
        flags |= BPF_FS_TARGET_DELETED;
    return flags;
}

/* Time since the init of the task's pid namespace started: how long the
 * container has been running. */
static __always_inline __u64 sarnel_fs_container_time(struct task_struct *task)
{
    struct task_struct *reaper = BPF_CORE_READ(task, nsproxy, pid_ns_for_children, child_reaper);
    if (!reaper)
        return 0;
    __u64 start = BPF_CORE_READ(reaper, start_boottime);
    __u64 now = bpf_ktime_get_boot_ns();
    return now > start ? now - start : 0;
}

/* Builds and sends the record of the call the slab's op describes; frees
 * the slab. */
__noinline int sarnel_fs_record(struct bpf_raw_tracepoint_args *ctx, struct alloc_slab *slab)
{
    if (!slab)
        return 0;
    struct sarnel_fs_op *op = (struct sarnel_fs_op *)&slab->buf[SARNEL_FS_OP_AT];
    __u32 kind = op->kind;
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    struct upid_entry *entry = sarnel_upid_get_or_create(task);
    if (!ctx || !entry)
        goto out;
    __u32 fixed = sarnel_fs_fixed_size(kind);
    __builtin_memset(slab->buf, 0, sizeof(sarnel_msg_fs_mount_t));
    sarnel_msg_fs_open_t *msg = (sarnel_msg_fs_open_t *)slab->buf;
    msg->header.kind = kind;
    msg->upid = entry->upid;

    struct file *file = 0;
    struct inode *inode = 0;
    struct super_block *sb = 0;
    struct sarnel_fs_path_at path = {};
    __u32 off = fixed;
    __u32 flags = 0;
    if (op->fd >= 0) {
        file = sarnel_fd_file(task, (__u32)op->fd);
        if (!file)
            goto out;
        inode = BPF_CORE_READ(file, f_inode);
        sb = BPF_CORE_READ(inode, i_sb);
        struct dentry *stop_dentry = 0;
        struct vfsmount *stop_mnt = 0;
        if (kind == SARNEL_MSG_FS_CLOSE) {
            /* Inside the process's root; the root follows when it is not
             * the top. */
            stop_dentry = BPF_CORE_READ(task, fs, root.dentry);
            stop_mnt = BPF_CORE_READ(task, fs, root.mnt);
        }
        off = sarnel_fs_put_path(slab, off, BPF_CORE_READ(file, f_path.dentry), BPF_CORE_READ(file, f_path.mnt),
                                 stop_dentry, stop_mnt, 0, &path);
        flags = sarnel_fs_path_flags(path.dpath, 1);
    } else {
        __u32 name_len = sarnel_fs_read_name(slab, op->name);
        if (!name_len)
            goto out;
        struct dentry *base = 0;
        struct vfsmount *mnt = 0;
        if (sarnel_fs_base(task, slab, op->dfd, &base, &mnt) != 0)
            goto out;
        sb = BPF_CORE_READ(base, d_sb);
        if (op->lookup) {
            struct dentry *found = (struct dentry *)sarnel_fs_lookup(slab, (__u64)base, op->lookup == 2);
            if (found) {
                inode = BPF_CORE_READ(found, d_inode);
                sb = BPF_CORE_READ(found, d_sb);
            }
        }
        /* An empty name (AT_EMPTY_PATH) is the dirfd's file itself. */
        off = sarnel_fs_put_path(slab, off, base, mnt, 0, 0, name_len > 1 ? name_len : 0, &path);
        flags = sarnel_fs_path_flags(path.dpath, 0);
    }
    if (!path.len) {
        SARNEL_ERROR(BPF_ERR_CANT_READ_PATH, kind, op->fd, 0);
        goto out;
    }

    /* Critical files first: they do not depend on the file-system filters
     * (an open's are checked before its record is begun). */
    if (g_features.cf_enabled) {
        if (kind == SARNEL_MSG_FS_UNLINK || kind == SARNEL_MSG_FS_RENAME || kind == SARNEL_MSG_FS_CHMOD ||
            kind == SARNEL_MSG_FS_CHOWN || (kind == SARNEL_MSG_FS_CLOSE && op->value3))
            sarnel_cf_check_path(slab, path.at, path.len, (__u64)inode);
    }
    /* Truncate by name only concerns critical files. */
    if (op->value3 && kind == SARNEL_MSG_FS_CLOSE)
        goto out;

    __u32 clients = NO_CLIENT;
    int dfa_dropped = 0;
    if (sarnel_fs_kind_enabled(kind)) {
        if (sarnel_fs_dfa_keeps(slab, kind, path.at, path.len))
            clients |= FS_CLIENT;
        else
            dfa_dropped = 1;
    }
    if (g_features.fv_enabled && kind != SARNEL_MSG_FS_MOUNT && kind != SARNEL_MSG_FS_STATFS) {
        if (sarnel_fs_fim_keeps(slab, path.at, path.len))
            clients |= FV_CLIENT;
        else if (kind == SARNEL_MSG_FS_ACL || kind == SARNEL_MSG_FS_CHATTR || kind == SARNEL_MSG_FS_LINK)
            dfa_dropped = 1;
    }

    /* The kind's second path and values. */
    switch (kind) {
    case SARNEL_MSG_FS_RENAME: {
        sarnel_msg_fs_rename_t *rename = (sarnel_msg_fs_rename_t *)slab->buf;
        __u32 flags2 = (flags & BPF_FS_TARGET_TRUNCATED) ? BPF_FS_SOURCE_TRUNCATED : 0;
        __u32 name_len = sarnel_fs_read_name(slab, op->name2);
        struct dentry *base = 0;
        struct vfsmount *mnt = 0;
        if (!name_len || sarnel_fs_base(task, slab, op->dfd2, &base, &mnt) != 0)
            goto out;
        struct sarnel_fs_path_at target = {};
        off = sarnel_fs_put_path(slab, off, base, mnt, 0, 0, name_len, &target);
        if (!target.len)
            goto out;
        flags2 |= sarnel_fs_path_flags(target.dpath, 0);
        if (g_features.cf_enabled)
            sarnel_cf_check_path(slab, target.at, target.len, 0);
        if (!(clients & FS_CLIENT) && sarnel_fs_kind_enabled(kind) && sarnel_fs_dfa_keeps(slab, kind, target.at, target.len)) {
            clients |= FS_CLIENT;
            dfa_dropped = 0;
        }
        rename->rename_value = (__u32)op->value1;
        rename->flags = flags2;
        /* The source is gone from its place: its attributes stay 0. */
        inode = 0;
        break;
    }
    case SARNEL_MSG_FS_OPEN:
        msg->open_flags = (__s32)op->value1;
        msg->flags = flags;
        msg->created = (BPF_CORE_READ(file, f_mode) & SARNEL_FMODE_CREATED) != 0;
        break;
    case SARNEL_MSG_FS_CLOSE: {
        sarnel_msg_fs_close_t *close = (sarnel_msg_fs_close_t *)slab->buf;
        close->file_value = BPF_CORE_READ(file, f_flags);
        struct dentry *root = BPF_CORE_READ(task, fs, root.dentry);
        struct vfsmount *root_mnt = BPF_CORE_READ(task, fs, root.mnt);
        struct sarnel_fs_path_at root_at = {};
        __u32 with_root = sarnel_fs_put_path(slab, off, root, root_mnt, 0, 0, 0, &root_at);
        /* A root of "/" is not sent. */
        if (root_at.len > 2) {
            off = with_root;
            if (root_at.dpath & DPATH_TRUNCATED)
                flags |= BPF_FS_ROOT_TRUNCATED;
            if (root_at.dpath & DPATH_DELETED)
                flags |= BPF_FS_ROOT_DELETED;
        }
        close->flags = flags;
        break;
    }
    case SARNEL_MSG_FS_CHMOD: {
        sarnel_msg_fs_chmod_t *chmod = (sarnel_msg_fs_chmod_t *)slab->buf;
        chmod->new_mode = (__u16)op->value1;
        chmod->flags = flags;
        chmod->acl_type = 0;
        break;
    }
    case SARNEL_MSG_FS_CHOWN: {
        sarnel_msg_fs_chown_t *chown = (sarnel_msg_fs_chown_t *)slab->buf;
        __u32 uid = (__u32)op->value1;
        __u32 gid = (__u32)op->value2;
        if (uid == SARNEL_ATTR_UID_UNSET && inode)
            uid = BPF_CORE_READ(inode, i_uid.val);
        if (gid == SARNEL_ATTR_UID_UNSET && inode)
            gid = BPF_CORE_READ(inode, i_gid.val);
        chown->new_uid = uid;
        chown->new_gid = gid;
        chown->flags = flags;
        break;
    }
    case SARNEL_MSG_FS_CHATTR: {
        sarnel_msg_fs_chattr_t *chattr = (sarnel_msg_fs_chattr_t *)slab->buf;
        __u32 attr = 0;
        bpf_probe_read_user(&attr, sizeof(attr), (const void *)op->value1);
        chattr->attr_flags = attr;
        break;
    }
    case SARNEL_MSG_FS_ACL: {
        sarnel_msg_fs_acl_t *acl = (sarnel_msg_fs_acl_t *)slab->buf;
        acl->acl_type = (__s32)op->value1;
        off = sarnel_fs_put_acls(slab, off, (__u64)inode);
        break;
    }
    case SARNEL_MSG_FS_MOUNT: {
        sarnel_msg_fs_mount_t *mount = (sarnel_msg_fs_mount_t *)slab->buf;
        mount->mount_flags = op->value1;
        off = sarnel_fs_put_ustr(slab, off, TLV_DEV_NAME, op->value2, 256);
        off = sarnel_fs_put_ustr(slab, off, TLV_FS_TYPE, op->value3, 256);
        __u32 before = off;
        off = sarnel_exec_put_container(slab, off, task);
        if (off != before)
            mount->container_time_ns = sarnel_fs_container_time(task);
        /* A mount is reported whatever the mask says. */
        if (sarnel_fs_kind_enabled(kind))
            clients |= FS_CLIENT;
        break;
    }
    default: {
        sarnel_msg_fs_path_t *plain = (sarnel_msg_fs_path_t *)slab->buf;
        plain->flags = flags;
        if (kind == SARNEL_MSG_FS_UNLINK || kind == SARNEL_MSG_FS_RMDIR)
            inode = 0;
        break;
    }
    }

    /* Container escape detection reads attribute changes in containers. */
    if ((kind == SARNEL_MSG_FS_CHMOD || kind == SARNEL_MSG_FS_CHOWN) && g_features.container_escape_enabled) {
        __u32 before = off;
        off = sarnel_exec_put_container(slab, off, task);
        if (off != before)
            clients |= CE_CLIENT;
    }
    /* FS_OPEN and FS_CLOSE take their token from the process's bucket in
     * its leader's entry, which keeps the filters' verdict for the
     * refusals that skip the build: a record a client takes leaves it, so
     * does one built while the bucket is empty. */
    struct tpfb_task_ctx *state = 0;
    __u64 now_tick = 0;
    if ((kind == SARNEL_MSG_FS_OPEN || kind == SARNEL_MSG_FS_CLOSE) && (clients != NO_CLIENT || op->verdict)) {
        state = sarnel_fs_leader_ctx(0, BPF_LOCAL_STORAGE_GET_F_CREATE);
        now_tick = bpf_ktime_get_ns() / SARNEL_RL_TICK_NS;
        sarnel_fs_verdict_put(state, kind, file, clients != NO_CLIENT, now_tick);
    }
    if (clients == NO_CLIENT) {
        if (dfa_dropped)
            sarnel_fs_count_dfa_drop(kind);
        goto out;
    }

    fs_msg_common_t *common = (fs_msg_common_t *)&slab->buf[sizeof(sarnel_msg_header_t)];
    sarnel_fs_fill_common(common, task, sb);
    sarnel_fs_fill_inode(&common->file.inode, inode);
    if (inode && (kind == SARNEL_MSG_FS_CHMOD || kind == SARNEL_MSG_FS_CHOWN))
        sarnel_fs_put_old_attrs(&common->file.inode);
    common->clients = clients;
    if (off > SARNEL_FS_MSG_AREA)
        off = SARNEL_FS_MSG_AREA;
    __u32 tlv_size = off - fixed;
    if (kind == SARNEL_MSG_FS_MOUNT)
        ((sarnel_msg_fs_mount_t *)slab->buf)->tlv_size = tlv_size;
    else if (fixed == sizeof(sarnel_msg_fs_path_t))
        ((sarnel_msg_fs_path_t *)slab->buf)->tlv_size = tlv_size;
    else
        msg->tlv_size = tlv_size;
    /* msg_ratelimit's bucket when the entry cannot be had; a refusal is
     * counted as the send counts one. */
    int bucket = 1;
    if (kind == SARNEL_MSG_FS_OPEN || kind == SARNEL_MSG_FS_CLOSE) {
        if (state) {
            if (!sarnel_ratelimit_take(sarnel_fs_bucket(state, entry->upid, kind), now_tick)) {
                sarnel_count_ratelimited(kind);
                goto out;
            }
            bucket = 0;
        }
    }
    sarnel_msg_send_as(entry->upid, &entry->info, slab->buf, off, SARNEL_NO_SEQNO_OFFSET, bucket,
                       SARNEL_RL_NEW_ENTRY_TOKENS);
out:
    sarnel_slab_free(slab);
    return 0;
}

/* The six arguments at exit, from the saved user registers. */
static __always_inline void sarnel_fs_exit_args(struct bpf_raw_tracepoint_args *ctx, __u64 *args)
{
    sarnel_sys_args((struct pt_regs *)ctx->args[0], sarnel_sys_compat(), args);
}

/* A zeroed op in a fresh slab for kind; null when no slab is free. */
static __always_inline struct sarnel_fs_op *sarnel_fs_op_begin(struct alloc_slab **slab, __u32 kind)
{
    *slab = sarnel_slab_alloc();
    if (!*slab) {
        sarnel_count_dropped(kind);
        return 0;
    }
    struct sarnel_fs_op *op = (struct sarnel_fs_op *)&(*slab)->buf[SARNEL_FS_OP_AT];
    __builtin_memset(op, 0, sizeof(*op));
    op->kind = kind;
    op->fd = -1;
    op->dfd = SARNEL_AT_FDCWD;
    op->dfd2 = SARNEL_AT_FDCWD;
    return op;
}

static __always_inline int sarnel_fs_by_name(struct bpf_raw_tracepoint_args *ctx, __u32 kind, __s32 dfd, __u64 name,
                                             __u32 lookup, __u64 value1, __u64 value2)
{
    struct alloc_slab *slab = 0;
    struct sarnel_fs_op *op = sarnel_fs_op_begin(&slab, kind);
    if (!op)
        return 0;
    op->dfd = dfd;
    op->name = name;
    op->lookup = lookup;
    op->value1 = value1;
    op->value2 = value2;
    return sarnel_fs_record(ctx, slab);
}

/* due: SARNEL_FS_DUE_FOR_VERDICT when built for the filters' verdict. */
static __always_inline int sarnel_fs_by_fd_due(struct bpf_raw_tracepoint_args *ctx, __u32 kind, __s32 fd, __u64 value1,
                                               __u64 value2, __u32 due)
{
    struct alloc_slab *slab = 0;
    struct sarnel_fs_op *op = sarnel_fs_op_begin(&slab, kind);
    if (!op)
        return 0;
    op->fd = fd;
    op->value1 = value1;
    op->value2 = value2;
    op->verdict = due == SARNEL_FS_DUE_FOR_VERDICT;
    return sarnel_fs_record(ctx, slab);
}

static __always_inline int sarnel_fs_by_fd(struct bpf_raw_tracepoint_args *ctx, __u32 kind, __s32 fd, __u64 value1,
                                           __u64 value2)
{
    return sarnel_fs_by_fd_due(ctx, kind, fd, value1, value2, SARNEL_FS_DUE);
}

/* ---------------------------------------------------------------------- */
/* One global per syscall and direction                                     */
/* ---------------------------------------------------------------------- */

static __always_inline int sarnel_fs_open_wanted(void)
{
    return g_features.fs_open_enabled || g_features.fv_enabled || g_features.cf_enabled;
}

/* open, openat, openat2 and creat: the new descriptor's file. upid is the
 * dispatcher's of the process (0: not seen yet); due whether its FS_OPEN is
 * to be built (sarnel_fs_fd_record_due(), taken in the dispatcher, which
 * holds the leader's entry). */
static __always_inline int sarnel_fs_open_exit(struct bpf_raw_tracepoint_args *ctx, __s64 ret, __u64 nr, __u64 upid,
                                               __u32 due)
{
    if (!ctx || ret < 0 || !sarnel_fs_open_wanted())
        return 0;
    /* Only the flags' register (dx, the third argument, in both ABIs). */
    const struct pt_regs *regs = SARNEL_VIEW(struct pt_regs, ctx->args[0]);
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    int compat = sarnel_task_compat(task);
    __s64 flags = 0;
    if (nr == SARNEL_NR_OPEN) {
        flags = compat ? (__s32)regs->cx : (__s32)regs->si;
    } else if (nr == SARNEL_NR_OPENAT) {
        flags = (__s32)regs->dx;
    } else if (nr == SARNEL_NR_CREAT) {
        flags = 01 | 0100 | 01000; /* O_WRONLY | O_CREAT | O_TRUNC */
    } else if (nr == SARNEL_NR_OPENAT2) {
        __u64 how = regs->dx;
        if (compat)
            how = (__u32)how;
        bpf_probe_read_user(&flags, sizeof(flags), (const void *)how); /* open_how.flags */
    }
    if (!upid) {
        struct upid_entry *entry = sarnel_upid_get_or_create(task);
        upid = entry ? entry->upid : 0;
    }
    /* Critical files do not depend on the file-system filters or buckets. */
    if (sarnel_cf_open_watched())
        sarnel_cf_check_open((__u64)sarnel_current_fd_file((__u32)ret), (__s32)flags);
    if (!due)
        return 0;
    return sarnel_fs_by_fd_due(ctx, SARNEL_MSG_FS_OPEN, (__s32)ret, (__u64)flags, 0, due);
}

/* The write family marks the file; close reports it. Inlined in the exit
 * dispatcher, which hands over the group leader's task entry when it holds
 * it (leader, else null), so the marks take no storage lookup of their own;
 * where the dispatcher only peeked, leader_peek is the leader's entry so
 * peeked (0: none), and a file already marked takes no lookup at all.
 * compat: the dispatcher's compat flag, read once for the syscall. */
static __always_inline int sarnel_fs_write_exit(struct bpf_raw_tracepoint_args *ctx, __s64 ret, __u64 nr, __u64 upid,
                                                struct tpfb_task_ctx *leader, __u64 leader_peek, int compat)
{
    if (!ctx || ret < 0 || !g_features.fs_write_enabled)
        return 0;
    if (ret == 0 && nr != SARNEL_NR_FTRUNCATE && nr != SARNEL_NR_FALLOCATE)
        return 0;
    /* Only the descriptor's register: this runs for every write. splice and
     * copy_file_range write to their third argument (dx in both ABIs). */
    const struct pt_regs *regs = SARNEL_VIEW(struct pt_regs, ctx->args[0]);
    __s64 fd;
    if (nr == SARNEL_NR_SPLICE || nr == SARNEL_NR_COPY_FILE_RANGE)
        fd = (__s32)regs->dx;
    else
        fd = compat ? (__s32)regs->bx : (__s32)regs->di;
    sarnel_fs_mark_written(fd, upid, leader, leader_peek);
    return 0;
}

/* The FS_CLOSE of a written file, due to be built. */
__noinline int sarnel_sys_enter_close(struct bpf_raw_tracepoint_args *ctx, __u64 fd, __u32 due)
{
    if (!ctx)
        return 0;
    return sarnel_fs_by_fd_due(ctx, SARNEL_MSG_FS_CLOSE, (__s32)fd, 0, 0, due);
}

/* The FS_CLOSE of fd, whose file is about to be let go of, when the
 * process wrote it: its mark is taken back. */
static __always_inline int sarnel_fs_close_marked(struct bpf_raw_tracepoint_args *ctx, __u64 fd, struct file *file,
                                                  __u64 upid, struct tpfb_task_ctx *leader)
{
    /* The mark and the bucket are in the same entry: one lookup for both
     * where the dispatcher does not hold it (a thread that does not lead
     * its group). */
    leader = sarnel_fs_leader_ctx(leader, 0);
    if (!sarnel_fs_take_written(file, leader))
        return 0;
    __u32 due = sarnel_fs_fd_record_due(SARNEL_MSG_FS_CLOSE, upid, leader, 0, fd);
    if (!due)
        return 0;
    return sarnel_sys_enter_close(ctx, fd, due);
}

/* close takes back the mark in the enter dispatcher, with its entry as the
 * write family does; only a file that was written goes on to its record. */
static __always_inline int sarnel_fs_close_enter(struct bpf_raw_tracepoint_args *ctx, __u64 fd, __u64 upid,
                                                 struct tpfb_task_ctx *leader)
{
    if (!g_features.fs_write_enabled)
        return 0;
    struct file *file = sarnel_current_fd_file((__u32)fd);
    if (!file)
        return 0;
    return sarnel_fs_close_marked(ctx, fd, file, upid, leader);
}

/* dup2 and dup3 close the file newfd held, as a shell restoring its output
 * after a redirection does: reported as its close would be. Nothing is
 * closed when both name one descriptor or one file, or when oldfd is not
 * open (the call fails). */
static __always_inline int sarnel_fs_dup_enter(struct bpf_raw_tracepoint_args *ctx, __u64 oldfd, __u64 newfd,
                                               __u64 upid, struct tpfb_task_ctx *leader)
{
    if (!g_features.fs_write_enabled || (__u32)oldfd == (__u32)newfd)
        return 0;
    struct file *old = sarnel_current_fd_file((__u32)oldfd);
    if (!old)
        return 0;
    struct file *file = sarnel_current_fd_file((__u32)newfd);
    if (!file || file == old)
        return 0;
    return sarnel_fs_close_marked(ctx, newfd, file, upid, leader);
}

/* Descriptors a release looks at, at most; marks behind them are counted
 * as FS_CLOSE drops. */
#define SARNEL_FS_RELEASE_FDS 32768

struct sarnel_fs_release {
    struct bpf_raw_tracepoint_args *ctx;
    struct tpfb_task_ctx *leader;
    __u64 fds;     /* the table's file array */
    __u64 cloexec; /* its close-on-exec bitmap; 0: every descriptor */
    __u64 upid;
    __s64 left; /* marks not found yet */
};

static long sarnel_fs_release_step(__u64 fd, void *data)
{
    struct sarnel_fs_release *walk = data;
    if (walk->left <= 0)
        return 1;
    __u64 file = sarnel_kernel_u64_at(walk->fds + fd * sizeof(struct file *));
    if (!file)
        return 0;
    if (walk->cloexec && !((sarnel_kernel_u64_at(walk->cloexec + (fd / 64) * sizeof(__u64)) >> (fd & 63)) & 1))
        return 0;
    if (!sarnel_fs_take_written((struct file *)file, walk->leader))
        return 0;
    walk->left--;
    __u32 due = sarnel_fs_fd_record_due(SARNEL_MSG_FS_CLOSE, walk->upid, walk->leader, 0, fd);
    if (due)
        sarnel_sys_enter_close(walk->ctx, fd, due);
    return 0;
}

/* Reports the process's written files that how lets go of, as their
 * closes would be, from its descriptor table: a mark names a file that may
 * have been closed unseen (close_range, io_uring), the table only files
 * still open. A walk that ends early for a process with no marks left costs
 * one storage lookup. At the exit, marks not found (their entry evicted from
 * file_written_context, their descriptor beyond the walk, or closed unseen)
 * are counted as FS_CLOSE drops. upid: the process's, 0 when not known
 * (the exit's is looked up here, with the exclusion the dispatchers take). */
__noinline int sarnel_fs_release_written(struct bpf_raw_tracepoint_args *ctx, __u64 upid, __u64 how)
{
    if (!ctx || !g_features.fs_write_enabled)
        return 0;
    struct tpfb_task_ctx *leader = sarnel_fs_written_slots(0, 0);
    if (!leader)
        return 0;
    __s64 left = leader->spilled;
#pragma unroll
    for (int i = 0; i < TPFB_WRITTEN_SLOTS; i++) {
        if (leader->written[i])
            left++;
    }
    if (left <= 0)
        return 0;
    if (how == SARNEL_FS_RELEASE_EXIT) {
        /* The dispatchers' exclusion, which the exit has not taken. */
        struct upid_entry *known = sarnel_upid_lookup((__s32)(sarnel_current_pid_tgid() >> 32));
        if (known) {
            upid = known->upid;
            if (bpf_map_lookup_elem(&excluded_upids, &upid))
                return 0;
        }
    }
    const struct task_struct *task = SARNEL_VIEW(struct task_struct, bpf_get_current_task());
    const struct fdtable *fdt = task->files->fdt;
    if (!fdt)
        return 0;
    __u32 count = fdt->max_fds;
    if (count > SARNEL_FS_RELEASE_FDS)
        count = SARNEL_FS_RELEASE_FDS;
    struct sarnel_fs_release walk = {.ctx = ctx, .leader = leader, .upid = upid, .left = left};
    walk.fds = sarnel_kernel_u64_at((__u64)fdt + bpf_core_field_offset(struct fdtable, fd));
    if (how == SARNEL_FS_RELEASE_EXEC) {
        walk.cloexec = sarnel_kernel_u64_at((__u64)fdt + bpf_core_field_offset(struct fdtable, close_on_exec));
        if (!walk.cloexec)
            return 0;
    }
    bpf_loop(count, sarnel_fs_release_step, &walk, 0);
    if (how == SARNEL_FS_RELEASE_EXIT && walk.left > 0)
        __sync_fetch_and_add(&g_telemetry.drops[SARNEL_MSG_FS_CLOSE], walk.left);
    return 0;
}

/* truncate by name: critical files only (a written file is reported at its
 * close, which a truncate by name has none of). */
static __always_inline int sarnel_fs_truncate_exit(struct bpf_raw_tracepoint_args *ctx, __s64 ret, __u64 nr)
{
    if (!ctx || ret != 0 || !g_features.cf_enabled)
        return 0;
    __u64 args[6] = {};
    sarnel_fs_exit_args(ctx, args);
    struct alloc_slab *slab = 0;
    struct sarnel_fs_op *op = sarnel_fs_op_begin(&slab, SARNEL_MSG_FS_CLOSE);
    if (!op)
        return 0;
    op->name = args[0];
    op->lookup = 2;
    op->value3 = 1;
    return sarnel_fs_record(ctx, slab);
}

static __always_inline int sarnel_fs_unlink_exit(struct bpf_raw_tracepoint_args *ctx, __s64 ret, __u64 nr)
{
    if (!ctx || ret != 0 || !(g_features.fs_unlink_enabled || g_features.fv_enabled || g_features.cf_enabled))
        return 0;
    __u64 args[6] = {};
    sarnel_fs_exit_args(ctx, args);
    if (nr == SARNEL_NR_UNLINK)
        return sarnel_fs_by_name(ctx, SARNEL_MSG_FS_UNLINK, SARNEL_AT_FDCWD, args[0], 0, 0, 0);
    if (nr == SARNEL_NR_RMDIR)
        return sarnel_fs_by_name(ctx, SARNEL_MSG_FS_RMDIR, SARNEL_AT_FDCWD, args[0], 0, 0, 0);
    __u32 kind = (args[2] & SARNEL_AT_REMOVEDIR) ? SARNEL_MSG_FS_RMDIR : SARNEL_MSG_FS_UNLINK;
    return sarnel_fs_by_name(ctx, kind, (__s32)args[0], args[1], 0, 0, 0);
}

static __always_inline int sarnel_fs_rename_exit(struct bpf_raw_tracepoint_args *ctx, __s64 ret, __u64 nr)
{
    if (!ctx || ret != 0 || !(g_features.fs_enabled || g_features.fv_enabled || g_features.cf_enabled))
        return 0;
    __u64 args[6] = {};
    sarnel_fs_exit_args(ctx, args);
    struct alloc_slab *slab = 0;
    struct sarnel_fs_op *op = sarnel_fs_op_begin(&slab, SARNEL_MSG_FS_RENAME);
    if (!op)
        return 0;
    if (nr == SARNEL_NR_RENAME) {
        op->name = args[0];
        op->name2 = args[1];
    } else {
        op->dfd = (__s32)args[0];
        op->name = args[1];
        op->dfd2 = (__s32)args[2];
        op->name2 = args[3];
        op->value1 = nr == SARNEL_NR_RENAMEAT2 ? (__u32)args[4] : 0;
    }
    return sarnel_fs_record(ctx, slab);
}

static __always_inline int sarnel_fs_mkdir_exit(struct bpf_raw_tracepoint_args *ctx, __s64 ret, __u64 nr)
{
    if (!ctx || ret != 0 || !(g_features.fs_mkdir_enabled || g_features.fv_enabled))
        return 0;
    __u64 args[6] = {};
    sarnel_fs_exit_args(ctx, args);
    if (nr == SARNEL_NR_MKDIR)
        return sarnel_fs_by_name(ctx, SARNEL_MSG_FS_MKDIR, SARNEL_AT_FDCWD, args[0], 1, 0, 0);
    return sarnel_fs_by_name(ctx, SARNEL_MSG_FS_MKDIR, (__s32)args[0], args[1], 1, 0, 0);
}

static __always_inline int sarnel_fs_setattr_wanted(void)
{
    return g_features.fs_setattr_enabled || g_features.fv_enabled || g_features.cf_enabled ||
           g_features.container_escape_enabled;
}

/* Takes out a stash of another call than nr; 1 when one of nr's is left. */
static __always_inline int sarnel_fs_attr_stash_check(__u64 nr)
{
    __u64 key = bpf_get_current_pid_tgid();
    struct sarnel_fs_attr_stash *stash = bpf_map_lookup_elem(&fs_args_map, &key);
    if (!stash)
        return 0;
    if (stash->nr == nr)
        return 1;
    bpf_map_delete_elem(&fs_args_map, &key);
    sarnel_count_stat(BPF_STATS_LOAD_HOOK_ARGS_FAILED);
    return 0;
}

static __always_inline int sarnel_fs_chmod_exit(struct bpf_raw_tracepoint_args *ctx, __u64 nr)
{
    __u64 args[6] = {};
    sarnel_fs_exit_args(ctx, args);
    if (nr == SARNEL_NR_FCHMOD)
        return sarnel_fs_by_fd(ctx, SARNEL_MSG_FS_CHMOD, (__s32)args[0], args[1], 0);
    if (nr == SARNEL_NR_CHMOD)
        return sarnel_fs_by_name(ctx, SARNEL_MSG_FS_CHMOD, SARNEL_AT_FDCWD, args[0], 2, args[1], 0);
    __u32 lookup = (nr == SARNEL_NR_FCHMODAT2 && (args[3] & SARNEL_AT_SYMLINK_NOFOLLOW)) ? 1 : 2;
    return sarnel_fs_by_name(ctx, SARNEL_MSG_FS_CHMOD, (__s32)args[0], args[1], lookup, args[2], 0);
}

static __always_inline int sarnel_fs_chown_exit(struct bpf_raw_tracepoint_args *ctx, __u64 nr)
{
    __u64 args[6] = {};
    sarnel_fs_exit_args(ctx, args);
    if (nr == SARNEL_NR_FCHOWN)
        return sarnel_fs_by_fd(ctx, SARNEL_MSG_FS_CHOWN, (__s32)args[0], (__u32)args[1], (__u32)args[2]);
    if (nr == SARNEL_NR_CHOWN)
        return sarnel_fs_by_name(ctx, SARNEL_MSG_FS_CHOWN, SARNEL_AT_FDCWD, args[0], 2, (__u32)args[1],
                                 (__u32)args[2]);
    if (nr == SARNEL_NR_LCHOWN)
        return sarnel_fs_by_name(ctx, SARNEL_MSG_FS_CHOWN, SARNEL_AT_FDCWD, args[0], 1, (__u32)args[1],
                                 (__u32)args[2]);
    __u32 lookup = (args[4] & SARNEL_AT_SYMLINK_NOFOLLOW) ? 1 : 2;
    return sarnel_fs_by_name(ctx, SARNEL_MSG_FS_CHOWN, (__s32)args[0], args[1], lookup, (__u32)args[2],
                             (__u32)args[3]);
}

/* chmod and chown: the enter's stash is taken whatever the outcome. */
static __always_inline int sarnel_fs_setattr_exit(struct bpf_raw_tracepoint_args *ctx, __s64 ret, __u64 nr)
{
    if (!ctx)
        return 0;
    int stashed = sarnel_fs_attr_stash_check(nr);
    if (ret == 0 && sarnel_fs_setattr_wanted()) {
        if (nr == SARNEL_NR_CHMOD || nr == SARNEL_NR_FCHMOD || nr == SARNEL_NR_FCHMODAT || nr == SARNEL_NR_FCHMODAT2)
            sarnel_fs_chmod_exit(ctx, nr);
        else
            sarnel_fs_chown_exit(ctx, nr);
    }
    if (stashed) {
        __u64 key = bpf_get_current_pid_tgid();
        bpf_map_delete_elem(&fs_args_map, &key);
    }
    return 0;
}

/* link and symlink: the new name. */
static __always_inline int sarnel_fs_link_exit(struct bpf_raw_tracepoint_args *ctx, __s64 ret, __u64 nr)
{
    if (!ctx || ret != 0 || !g_features.fv_enabled)
        return 0;
    __u64 args[6] = {};
    sarnel_fs_exit_args(ctx, args);
    if (nr == SARNEL_NR_LINK || nr == SARNEL_NR_SYMLINK)
        return sarnel_fs_by_name(ctx, SARNEL_MSG_FS_LINK, SARNEL_AT_FDCWD, args[1], 1, 0, 0);
    if (nr == SARNEL_NR_SYMLINKAT)
        return sarnel_fs_by_name(ctx, SARNEL_MSG_FS_LINK, (__s32)args[1], args[2], 1, 0, 0);
    return sarnel_fs_by_name(ctx, SARNEL_MSG_FS_LINK, (__s32)args[2], args[3], 1, 0, 0);
}

static __always_inline int sarnel_fs_mount_exit(struct bpf_raw_tracepoint_args *ctx, __s64 ret, __u64 nr)
{
    if (!ctx || ret != 0 || !g_features.fs_mount_enabled)
        return 0;
    __u64 args[6] = {};
    sarnel_fs_exit_args(ctx, args);
    struct alloc_slab *slab = 0;
    struct sarnel_fs_op *op = sarnel_fs_op_begin(&slab, SARNEL_MSG_FS_MOUNT);
    if (!op)
        return 0;
    op->name = args[1];
    op->value1 = args[3];
    op->value2 = args[0];
    op->value3 = args[2];
    return sarnel_fs_record(ctx, slab);
}

static __always_inline int sarnel_fs_statfs_exit(struct bpf_raw_tracepoint_args *ctx, __s64 ret, __u64 nr)
{
    if (!ctx || ret != 0 || !g_features.fs_statfs_enabled)
        return 0;
    __u64 args[6] = {};
    sarnel_fs_exit_args(ctx, args);
    if (nr == SARNEL_NR_FSTATFS)
        return sarnel_fs_by_fd(ctx, SARNEL_MSG_FS_STATFS, (__s32)args[0], 0, 0);
    return sarnel_fs_by_name(ctx, SARNEL_MSG_FS_STATFS, SARNEL_AT_FDCWD, args[0], 0, 0, 0);
}

/* struct xattr_args of setxattrat */
struct sarnel_xattr_args {
    __u64 value;
    __u32 size;
    __u32 flags;
};

/* The ACL xattr calls: FS_ACL with the ACL after and before the call. The
 * enter's stash is taken whatever the outcome. */
static __always_inline int sarnel_fs_xattr_exit(struct bpf_raw_tracepoint_args *ctx, __s64 ret, __u64 nr)
{
    if (!ctx)
        return 0;
    __u64 key = bpf_get_current_pid_tgid();
    struct sarnel_fs_acl_stash *stash = bpf_map_lookup_elem(&fs_args_map, &key);
    if (stash && stash->nr != nr) {
        bpf_map_delete_elem(&fs_args_map, &key);
        sarnel_count_stat(BPF_STATS_LOAD_HOOK_ARGS_FAILED);
    }
    if (ret != 0 || !g_features.fv_enabled)
        goto out;
    __u64 args[6] = {};
    sarnel_fs_exit_args(ctx, args);
    int at = nr == SARNEL_NR_SETXATTRAT || nr == SARNEL_NR_REMOVEXATTRAT;
    /* The *at calls: dirfd, name, AT_* flags, then the xattr's name. */
    __s32 type = sarnel_fs_acl_type(at ? args[3] : args[1]);
    if (!type)
        goto out;
    struct alloc_slab *slab = 0;
    struct sarnel_fs_op *op = sarnel_fs_op_begin(&slab, SARNEL_MSG_FS_ACL);
    if (!op)
        goto out;
    if (at) {
        __u32 at_flags = (__u32)args[2];
        if (sarnel_fs_xattr_on_dirfd(args[1], at_flags)) {
            op->fd = (__s32)args[0];
        } else {
            op->dfd = (__s32)args[0];
            op->name = args[1];
            op->lookup = (at_flags & SARNEL_AT_SYMLINK_NOFOLLOW) ? 1 : 2;
        }
    } else if (nr == SARNEL_NR_FSETXATTR || nr == SARNEL_NR_FREMOVEXATTR) {
        op->fd = (__s32)args[0];
    } else {
        op->name = args[0];
        op->lookup = nr == SARNEL_NR_SETXATTR || nr == SARNEL_NR_REMOVEXATTR ? 2 : 1;
    }
    op->value1 = (__u32)type;
    if (nr == SARNEL_NR_SETXATTR || nr == SARNEL_NR_LSETXATTR || nr == SARNEL_NR_FSETXATTR) {
        op->value2 = args[2];
        op->value3 = args[3];
    } else if (nr == SARNEL_NR_SETXATTRAT) {
        /* The value and its size come in struct xattr_args; the call
         * succeeded, so the kernel has copied it in. */
        struct sarnel_xattr_args xattr = {};
        if (args[5] >= sizeof(xattr) && bpf_probe_read_user(&xattr, sizeof(xattr), (const void *)args[4]) == 0) {
            op->value2 = xattr.value;
            op->value3 = xattr.size;
        }
    }
    sarnel_fs_record(ctx, slab);
out:
    bpf_map_delete_elem(&fs_args_map, &key);
    return 0;
}

/* FS_IOC_SETFLAGS: the flags word the caller passed. */
static __always_inline int sarnel_fs_ioctl_exit(struct bpf_raw_tracepoint_args *ctx, __s64 ret, __u64 nr)
{
    if (!ctx || ret != 0 || !g_features.fv_enabled)
        return 0;
    __u64 args[6] = {};
    sarnel_fs_exit_args(ctx, args);
    __u32 cmd = (__u32)args[1];
    if (cmd != SARNEL_FS_IOC_SETFLAGS && cmd != SARNEL_FS_IOC32_SETFLAGS)
        return 0;
    return sarnel_fs_by_fd(ctx, SARNEL_MSG_FS_CHATTR, (__s32)args[0], args[2], 0);
}

/* One global per syscall and direction, so the verifier checks each alone. */
#define SARNEL_FS_SYS_EXIT(call, group, nr) \
    __noinline int sarnel_sys_exit_##call(struct bpf_raw_tracepoint_args *ctx, __s64 ret) \
    {                                                                                      \
        return sarnel_fs_##group##_exit(ctx, ret, nr);                                      \
    }
/* The same for the opens: they take the dispatcher's UPID of the process.
 * The write family is inlined in the dispatcher (sarnel_fs_write_exit). */
#define SARNEL_FS_SYS_EXIT_ENTRY(call, group, nr)                                                                      \
    __noinline int sarnel_sys_exit_##call(struct bpf_raw_tracepoint_args *ctx, __s64 ret, __u64 upid, __u32 due)       \
    {                                                                                                                  \
        return sarnel_fs_##group##_exit(ctx, ret, nr, upid, due);                                                      \
    }

SARNEL_FS_SYS_EXIT_ENTRY(open, open, SARNEL_NR_OPEN)
SARNEL_FS_SYS_EXIT_ENTRY(openat, open, SARNEL_NR_OPENAT)
SARNEL_FS_SYS_EXIT_ENTRY(openat2, open, SARNEL_NR_OPENAT2)
SARNEL_FS_SYS_EXIT_ENTRY(creat, open, SARNEL_NR_CREAT)
SARNEL_FS_SYS_EXIT(truncate, truncate, SARNEL_NR_TRUNCATE)
SARNEL_FS_SYS_EXIT(unlink, unlink, SARNEL_NR_UNLINK)
SARNEL_FS_SYS_EXIT(unlinkat, unlink, SARNEL_NR_UNLINKAT)
SARNEL_FS_SYS_EXIT(rmdir, unlink, SARNEL_NR_RMDIR)
SARNEL_FS_SYS_EXIT(rename, rename, SARNEL_NR_RENAME)
SARNEL_FS_SYS_EXIT(renameat, rename, SARNEL_NR_RENAMEAT)
SARNEL_FS_SYS_EXIT(renameat2, rename, SARNEL_NR_RENAMEAT2)
SARNEL_FS_SYS_EXIT(mkdir, mkdir, SARNEL_NR_MKDIR)
SARNEL_FS_SYS_EXIT(mkdirat, mkdir, SARNEL_NR_MKDIRAT)
SARNEL_FS_SYS_EXIT(chmod, setattr, SARNEL_NR_CHMOD)
SARNEL_FS_SYS_EXIT(fchmod, setattr, SARNEL_NR_FCHMOD)
SARNEL_FS_SYS_EXIT(fchmodat, setattr, SARNEL_NR_FCHMODAT)
SARNEL_FS_SYS_EXIT(fchmodat2, setattr, SARNEL_NR_FCHMODAT2)
SARNEL_FS_SYS_EXIT(chown, setattr, SARNEL_NR_CHOWN)
SARNEL_FS_SYS_EXIT(fchown, setattr, SARNEL_NR_FCHOWN)
SARNEL_FS_SYS_EXIT(lchown, setattr, SARNEL_NR_LCHOWN)
SARNEL_FS_SYS_EXIT(fchownat, setattr, SARNEL_NR_FCHOWNAT)
SARNEL_FS_SYS_EXIT(link, link, SARNEL_NR_LINK)
SARNEL_FS_SYS_EXIT(linkat, link, SARNEL_NR_LINKAT)
SARNEL_FS_SYS_EXIT(symlink, link, SARNEL_NR_SYMLINK)
SARNEL_FS_SYS_EXIT(symlinkat, link, SARNEL_NR_SYMLINKAT)
SARNEL_FS_SYS_EXIT(mount, mount, SARNEL_NR_MOUNT)
SARNEL_FS_SYS_EXIT(statfs, statfs, SARNEL_NR_STATFS)
SARNEL_FS_SYS_EXIT(fstatfs, statfs, SARNEL_NR_FSTATFS)
SARNEL_FS_SYS_EXIT(setxattr, xattr, SARNEL_NR_SETXATTR)
SARNEL_FS_SYS_EXIT(lsetxattr, xattr, SARNEL_NR_LSETXATTR)
SARNEL_FS_SYS_EXIT(fsetxattr, xattr, SARNEL_NR_FSETXATTR)
SARNEL_FS_SYS_EXIT(removexattr, xattr, SARNEL_NR_REMOVEXATTR)
SARNEL_FS_SYS_EXIT(lremovexattr, xattr, SARNEL_NR_LREMOVEXATTR)
SARNEL_FS_SYS_EXIT(fremovexattr, xattr, SARNEL_NR_FREMOVEXATTR)
SARNEL_FS_SYS_EXIT(setxattrat, xattr, SARNEL_NR_SETXATTRAT)
SARNEL_FS_SYS_EXIT(removexattrat, xattr, SARNEL_NR_REMOVEXATTRAT)
SARNEL_FS_SYS_EXIT(ioctl, ioctl, SARNEL_NR_IOCTL)

/* ---------------------------------------------------------------------- */
/* The family's entries                                                     */
/* ---------------------------------------------------------------------- */

/* leader: the group leader's task entry when the dispatcher holds it, else
 * null (close and the write family look it up then). */
static __always_inline int sarnel_file_sys_enter(struct bpf_raw_tracepoint_args *ctx, __u64 nr, const __u64 *args,
                                                 __u64 upid, struct tpfb_task_ctx *leader)
{
    if (nr == SARNEL_NR_CLOSE) {
        sarnel_fs_close_enter(ctx, args[0], upid, leader);
        return 1;
    }
    if (nr == SARNEL_NR_DUP2 || nr == SARNEL_NR_DUP3) {
        sarnel_fs_dup_enter(ctx, args[0], args[1], upid, leader);
        return 1;
    }
    const __u64 cwd = (__u32)SARNEL_AT_FDCWD;
    switch (nr) {
    case SARNEL_NR_SETXATTR:
    case SARNEL_NR_REMOVEXATTR:
        sarnel_sys_enter_xattr(ctx, nr, args[0], args[1], cwd);
        return 1;
    case SARNEL_NR_LSETXATTR:
    case SARNEL_NR_LREMOVEXATTR:
        sarnel_sys_enter_xattr(ctx, nr, args[0], args[1], ((__u64)SARNEL_AT_SYMLINK_NOFOLLOW << 32) | cwd);
        return 1;
    case SARNEL_NR_FSETXATTR:
    case SARNEL_NR_FREMOVEXATTR:
        sarnel_sys_enter_xattr(ctx, nr, args[0], args[1], 0);
        return 1;
    case SARNEL_NR_SETXATTRAT:
    case SARNEL_NR_REMOVEXATTRAT:
        sarnel_sys_enter_xattr(ctx, nr, args[1], args[3], ((__u64)(__u32)args[2] << 32) | (__u32)args[0]);
        return 1;
    case SARNEL_NR_FCHMOD:
    case SARNEL_NR_FCHOWN:
        sarnel_sys_enter_setattr(ctx, nr, 1, args[0], 0);
        return 1;
    case SARNEL_NR_CHMOD:
    case SARNEL_NR_CHOWN:
        sarnel_sys_enter_setattr(ctx, nr, 0, args[0], cwd);
        return 1;
    case SARNEL_NR_LCHOWN:
        sarnel_sys_enter_setattr(ctx, nr, 0, args[0], ((__u64)SARNEL_AT_SYMLINK_NOFOLLOW << 32) | cwd);
        return 1;
    case SARNEL_NR_FCHMODAT:
        sarnel_sys_enter_setattr(ctx, nr, 0, args[1], (__u32)args[0]);
        return 1;
    case SARNEL_NR_FCHMODAT2:
        sarnel_sys_enter_setattr(ctx, nr, 0, args[1], ((__u64)(__u32)args[3] << 32) | (__u32)args[0]);
        return 1;
    case SARNEL_NR_FCHOWNAT:
        sarnel_sys_enter_setattr(ctx, nr, 0, args[1], ((__u64)(__u32)args[4] << 32) | (__u32)args[0]);
        return 1;
    }
    return 0;
}

static __always_inline int sarnel_file_sys_exit(struct bpf_raw_tracepoint_args *ctx, __u64 nr, __s64 ret, __u64 upid,
                                                struct tpfb_task_ctx *leader, __u64 leader_peek, int compat)
{
    /* A thread that does not lead its group peeks at its leader's entry
     * here, where only the write family and the opens use it. */
    if (!leader && !leader_peek &&
        (nr == SARNEL_NR_WRITE || nr == SARNEL_NR_PWRITE64 || nr == SARNEL_NR_OPENAT || nr == SARNEL_NR_OPEN))
        leader_peek = sarnel_task_ctx_peek(bpf_get_current_task_btf()->group_leader);
    switch (nr) {
    case SARNEL_NR_WRITE:
    case SARNEL_NR_PWRITE64:
    case SARNEL_NR_WRITEV:
    case SARNEL_NR_PWRITEV:
    case SARNEL_NR_PWRITEV2:
    case SARNEL_NR_FTRUNCATE:
    case SARNEL_NR_FALLOCATE:
    case SARNEL_NR_COPY_FILE_RANGE:
    case SARNEL_NR_SPLICE:
    case SARNEL_NR_SENDFILE:
        sarnel_fs_write_exit(ctx, ret, nr, upid, leader, leader_peek, compat);
        return 1;
    case SARNEL_NR_OPEN:
    case SARNEL_NR_OPENAT:
    case SARNEL_NR_OPENAT2:
    case SARNEL_NR_CREAT: {
        /* The bucket's look here, once for the four, with the entry. */
        __u32 due = ret >= 0 ? sarnel_fs_fd_record_due(SARNEL_MSG_FS_OPEN, upid, leader, leader_peek, ret) : 0;
        /* No call where the handler would find nothing to do: a failed open,
         * or one with no record due, of a process whose UPID is known (the
         * handler would make one), while no critical file is watched. A call
         * and its return are dear where returns go through a mitigation
         * thunk, and in a loop of opens nearly every one is rate-limited. */
        if (ret < 0 || !sarnel_fs_open_wanted() || (!due && upid && !sarnel_cf_open_watched()))
            return 1;
        if (nr == SARNEL_NR_OPENAT)
            sarnel_sys_exit_openat(ctx, ret, upid, due);
        else if (nr == SARNEL_NR_OPEN)
            sarnel_sys_exit_open(ctx, ret, upid, due);
        else if (nr == SARNEL_NR_OPENAT2)
            sarnel_sys_exit_openat2(ctx, ret, upid, due);
        else
            sarnel_sys_exit_creat(ctx, ret, upid, due);
        return 1;
    }
    case SARNEL_NR_TRUNCATE:
        sarnel_sys_exit_truncate(ctx, ret);
        return 1;
    case SARNEL_NR_UNLINK:
        sarnel_sys_exit_unlink(ctx, ret);
        return 1;
    case SARNEL_NR_UNLINKAT:
        sarnel_sys_exit_unlinkat(ctx, ret);
        return 1;
    case SARNEL_NR_RMDIR:
        sarnel_sys_exit_rmdir(ctx, ret);
        return 1;
    case SARNEL_NR_RENAME:
        sarnel_sys_exit_rename(ctx, ret);
        return 1;
    case SARNEL_NR_RENAMEAT:
        sarnel_sys_exit_renameat(ctx, ret);
        return 1;
    case SARNEL_NR_RENAMEAT2:
        sarnel_sys_exit_renameat2(ctx, ret);
        return 1;
    case SARNEL_NR_MKDIR:
        sarnel_sys_exit_mkdir(ctx, ret);
        return 1;
    case SARNEL_NR_MKDIRAT:
        sarnel_sys_exit_mkdirat(ctx, ret);
        return 1;
    case SARNEL_NR_CHMOD:
        sarnel_sys_exit_chmod(ctx, ret);
        return 1;
    case SARNEL_NR_FCHMOD:
        sarnel_sys_exit_fchmod(ctx, ret);
        return 1;
    case SARNEL_NR_FCHMODAT:
        sarnel_sys_exit_fchmodat(ctx, ret);
        return 1;
    case SARNEL_NR_FCHMODAT2:
        sarnel_sys_exit_fchmodat2(ctx, ret);
        return 1;
    case SARNEL_NR_CHOWN:
        sarnel_sys_exit_chown(ctx, ret);
        return 1;
    case SARNEL_NR_FCHOWN:
        sarnel_sys_exit_fchown(ctx, ret);
        return 1;
    case SARNEL_NR_LCHOWN:
        sarnel_sys_exit_lchown(ctx, ret);
        return 1;
    case SARNEL_NR_FCHOWNAT:
        sarnel_sys_exit_fchownat(ctx, ret);
        return 1;
    case SARNEL_NR_LINK:
        sarnel_sys_exit_link(ctx, ret);
        return 1;
    case SARNEL_NR_LINKAT:
        sarnel_sys_exit_linkat(ctx, ret);
        return 1;
    case SARNEL_NR_SYMLINK:
        sarnel_sys_exit_symlink(ctx, ret);
        return 1;
    case SARNEL_NR_SYMLINKAT:
        sarnel_sys_exit_symlinkat(ctx, ret);
        return 1;
    case SARNEL_NR_MOUNT:
        sarnel_sys_exit_mount(ctx, ret);
        return 1;
    case SARNEL_NR_STATFS:
        sarnel_sys_exit_statfs(ctx, ret);
        return 1;
    case SARNEL_NR_FSTATFS:
        sarnel_sys_exit_fstatfs(ctx, ret);
        return 1;
    case SARNEL_NR_SETXATTR:
        sarnel_sys_exit_setxattr(ctx, ret);
        return 1;
    case SARNEL_NR_LSETXATTR:
        sarnel_sys_exit_lsetxattr(ctx, ret);
        return 1;
    case SARNEL_NR_FSETXATTR:
        sarnel_sys_exit_fsetxattr(ctx, ret);
        return 1;
    case SARNEL_NR_REMOVEXATTR:
        sarnel_sys_exit_removexattr(ctx, ret);
        return 1;
    case SARNEL_NR_LREMOVEXATTR:
        sarnel_sys_exit_lremovexattr(ctx, ret);
        return 1;
    case SARNEL_NR_FREMOVEXATTR:
        sarnel_sys_exit_fremovexattr(ctx, ret);
        return 1;
    case SARNEL_NR_SETXATTRAT:
        sarnel_sys_exit_setxattrat(ctx, ret);
        return 1;
    case SARNEL_NR_REMOVEXATTRAT:
        sarnel_sys_exit_removexattrat(ctx, ret);
        return 1;
    case SARNEL_NR_IOCTL:
        sarnel_sys_exit_ioctl(ctx, ret);
        return 1;
    }
    return 0;
}

#endif /* SARNEL_BPF_SYSCALLS_FILE_H */
