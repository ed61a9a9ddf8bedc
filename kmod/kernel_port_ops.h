#pragma once
// The calls under the kernel port and the kernel modules' files, as one table
// each. The program uses the built-in tables; only a build with the test
// seams (QV_KMOD_TEST_SEAMS, off in a Release build) has the pointers that
// the test library (kmod/testing/) sets, so the released program has no
// switch at all.

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <string>

#include "runtime/base/types.h"

struct KernelPortOps {
    int (*Socket)(int domain, int type, int protocol);
    int (*Bind)(int fd, const sockaddr *address, socklen_t length);
    ssize_t (*SendTo)(int fd, const void *buffer, size_t length, int flags, const sockaddr *address,
                      socklen_t addressLength);
    ssize_t (*Recv)(int fd, void *buffer, size_t length, int flags);
    int (*Poll)(pollfd *fds, nfds_t count, int timeoutMs);
    int (*SetSockOpt)(int fd, int level, int name, const void *value, socklen_t length);
    int (*Fcntl)(int fd, int command, int argument);
    ULONG (*ProcessorCount)();
    // Null: the port receives one message per call.
    int (*RecvMmsg)(int fd, mmsghdr *messages, unsigned int count, int flags, timespec *timeout);
};

// The libraries LoadNetlinkLibraries opens, in its order.
struct NetlinkLibraryNames {
    const char *Core;     // "libnl-3.so.200"
    const char *Genl;     // "libnl-genl-3.so.200"
    const char *Fallback; // "libnl.so.1", both roles
};

// The module calls of the manager.
struct utsname;
struct KernelModuleOps {
    int (*InitModule)(const void *image, unsigned long length, const char *parameters);
    int (*DeleteModule)(const char *name, unsigned int flags);
    int (*Uname)(struct utsname *name);
};

const KernelPortOps *GetKernelPortOps();
const NetlinkLibraryNames *GetNetlinkLibraryNames();
const KernelModuleOps *GetKernelModuleOps();

// The folder that stands for "/proc" (no trailing slash); the path of a file
// under it.
const std::string &KernelProcRoot();
std::string KernelProcPath(const char *relative);
// The folder that stands for "/lib/modules" (no trailing slash).
const std::string &KernelModulesRoot();

#ifdef QV_KMOD_SEAMS
// What the test library (kmod/testing/kmod_seams.h) replaces; null is the
// built-in one.
extern const KernelPortOps *g_KernelPortOps;
extern const NetlinkLibraryNames *g_NetlinkLibraryNames;
extern const KernelModuleOps *g_KernelModuleOps;
extern std::string *g_KernelProcRoot;
extern std::string *g_KernelModulesRoot;
#endif
