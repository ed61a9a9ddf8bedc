#include "kmod/kernel_port_ops.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "runtime/host/host_facts.h"

namespace {

int RealFcntl(int fd, int command, int argument) { return fcntl(fd, command, argument); }

int RealInitModule(const void *image, unsigned long length, const char *parameters)
{
    return static_cast<int>(syscall(SYS_init_module, image, length, parameters));
}
int RealDeleteModule(const char *name, unsigned int flags)
{
    return static_cast<int>(syscall(SYS_delete_module, name, flags));
}

const KernelPortOps kRealPortOps = {
    socket, bind, sendto, recv, poll, setsockopt, RealFcntl, ReadCpuPresentCount, recvmmsg,
};
const NetlinkLibraryNames kRealNames = {"libnl-3.so.200", "libnl-genl-3.so.200", "libnl.so.1"};
const KernelModuleOps kRealModuleOps = {RealInitModule, RealDeleteModule, uname};

} // namespace

#ifdef QV_KMOD_SEAMS
// The seams of a test build; the release build has none.
const KernelPortOps *g_KernelPortOps = nullptr;
const NetlinkLibraryNames *g_NetlinkLibraryNames = nullptr;
const KernelModuleOps *g_KernelModuleOps = nullptr;
std::string *g_KernelProcRoot = nullptr;
std::string *g_KernelModulesRoot = nullptr;
#define QV_KMOD_SEAM_OR(seam, builtIn) ((seam) != nullptr ? (seam) : (builtIn))
#else
#define QV_KMOD_SEAM_OR(seam, builtIn) (builtIn)
#endif

const KernelPortOps *GetKernelPortOps() { return QV_KMOD_SEAM_OR(g_KernelPortOps, &kRealPortOps); }
const NetlinkLibraryNames *GetNetlinkLibraryNames() { return QV_KMOD_SEAM_OR(g_NetlinkLibraryNames, &kRealNames); }
const KernelModuleOps *GetKernelModuleOps() { return QV_KMOD_SEAM_OR(g_KernelModuleOps, &kRealModuleOps); }

const std::string &KernelProcRoot()
{
    static const std::string kProc = "/proc";
    return *QV_KMOD_SEAM_OR(g_KernelProcRoot, &kProc);
}

std::string KernelProcPath(const char *relative) { return KernelProcRoot() + "/" + relative; }

const std::string &KernelModulesRoot()
{
    static const std::string kModules = "/lib/modules";
    return *QV_KMOD_SEAM_OR(g_KernelModulesRoot, &kModules);
}
