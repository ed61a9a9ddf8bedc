#include "kmod/testing/seam_environment.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kmod/kernel_port_ops.h"
#include "runtime/host/host_facts.h"

namespace {

std::string g_Proc;
std::string g_Peer;
std::string g_Modules;
std::string g_Calls;
std::string g_LibraryNames[3];
NetlinkLibraryNames g_Libraries;

int PeerSocket(int, int, int)
{
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (g_Peer.size() >= sizeof(address.sun_path)) {
        close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(address.sun_path, g_Peer.c_str(), g_Peer.size() + 1);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}
// The connection is the peer's address already.
int PeerBind(int, const sockaddr *, socklen_t) { return 0; }
ssize_t PeerSendTo(int fd, const void *buffer, size_t length, int flags, const sockaddr *, socklen_t)
{
    return send(fd, buffer, length, flags | MSG_NOSIGNAL);
}
int PeerFcntl(int fd, int command, int argument) { return fcntl(fd, command, argument); }

KernelPortOps g_PeerOps = {PeerSocket, PeerBind,  PeerSendTo,          recv,    poll,
                           setsockopt, PeerFcntl, ReadCpuPresentCount, recvmmsg};

void RecordCall(const std::string &line)
{
    if (g_Calls.empty()) {
        return;
    }
    const int fd = open(g_Calls.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        const std::string text = line + "\n";
        (void)!write(fd, text.data(), text.size());
        close(fd);
    }
}
int RecordedInit(const void *, unsigned long length, const char *parameters)
{
    RecordCall("init " + std::to_string(length) + " " + (parameters != nullptr ? parameters : ""));
    return 0;
}
int RecordedDelete(const char *name, unsigned int)
{
    RecordCall(std::string("delete ") + name);
    return 0;
}
KernelModuleOps g_ModuleOps = {RecordedInit, RecordedDelete, uname};

} // namespace

void InstallKernelSeamsFromEnvironment()
{
    if (const char *proc = getenv(KMOD_SEAM_PROC_VARIABLE); proc != nullptr && proc[0] == '/') {
        g_Proc = proc;
        g_KernelProcRoot = &g_Proc;
    }
    if (const char *peer = getenv(KMOD_SEAM_PEER_VARIABLE); peer != nullptr && peer[0] == '/') {
        g_Peer = peer;
        g_KernelPortOps = &g_PeerOps;
    }
    if (const char *modules = getenv(KMOD_SEAM_MODULES_VARIABLE); modules != nullptr && modules[0] == '/') {
        g_Modules = modules;
        g_KernelModulesRoot = &g_Modules;
    }
    if (const char *calls = getenv(KMOD_SEAM_CALLS_VARIABLE); calls != nullptr && calls[0] == '/') {
        g_Calls = calls;
        g_KernelModuleOps = &g_ModuleOps;
    }
    if (const char *names = getenv(KMOD_SEAM_LIBNL_VARIABLE); names != nullptr) {
        const std::string text = names;
        const size_t first = text.find(':');
        const size_t second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
        if (second != std::string::npos) {
            g_LibraryNames[0] = text.substr(0, first);
            g_LibraryNames[1] = text.substr(first + 1, second - first - 1);
            g_LibraryNames[2] = text.substr(second + 1);
            g_Libraries = {g_LibraryNames[0].c_str(), g_LibraryNames[1].c_str(), g_LibraryNames[2].c_str()};
            g_NetlinkLibraryNames = &g_Libraries;
        }
    }
}
