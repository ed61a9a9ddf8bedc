#define QV_TRACE_FACILITY 3
#include "inventory/collectors/command_check.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/base/trace.h"

namespace VCI {
namespace {

constexpr const char *kUnsafeDirectories[] = {"/home",  "/var", "/dev",  "/proc", "/sys",
                                              "/media", "/mnt", "/root", "/run",  "/tmp"};
constexpr const char *kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "tcsh", "csh", "rbash", "fish", "pdksh", "mksh"};
constexpr const char *kFacilitators[] = {"env", "sudo", "su", "chroot"};

// Whole components: /tmp and /tmp/x lie in /tmp, /tmpfiles/x does not.
bool InDirectory(const std::string &path, const char *directory)
{
    const size_t length = strlen(directory);
    return path.compare(0, length, directory) == 0 && (path.size() == length || path[length] == '/');
}

bool Refuse(VciString &error, const std::string &text, bool log)
{
    error.assign(text.data(), text.size());
    if (log) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s\n", error.c_str());
    }
    return false;
}

std::string ErrnoSuffix(int error) { return std::string(" (error: ") + strerror(error) + ")"; }

// The file and every folder above it: owned by root, writable by nobody
// else, so no other user can swap what is checked here.
bool CheckOwnership(const std::string &path, VciString &error)
{
    std::string at = path;
    for (;;) {
        struct stat info {};
        if (stat(at.c_str(), &info) != 0) {
            return Refuse(error, "Cannot stat command: " + at + ErrnoSuffix(errno), true);
        }
        if (info.st_uid != 0) {
            return Refuse(error, "Command or a folder above it is not owned by root: " + path, true);
        }
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return Refuse(error, "Command or a folder above it is writable by group or others: " + path, true);
        }
        if (at == "/") {
            return true;
        }
        const size_t slash = at.find_last_of('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
}

} // namespace

bool ValidateCommand(bool refuseSetuid, const VciString &command, VciString &error, VciString *canonical)
{
    if (command.empty()) {
        return false;
    }
    char resolved[PATH_MAX];
    if (realpath(command.c_str(), resolved) == nullptr) {
        return Refuse(
            error, "Failed to resolve canonical path for: " + std::string(command.c_str()) + ErrnoSuffix(errno), false);
    }
    const std::string path(resolved);
    for (const char *directory : kUnsafeDirectories) {
        if (InDirectory(path, directory)) {
            return Refuse(error, "Command in unsafe directory: " + path, false);
        }
    }
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return Refuse(error, "Cannot stat command: " + path + ErrnoSuffix(errno), true);
    }
    if ((info.st_mode & S_IWOTH) != 0) {
        return Refuse(error, "Command is world-writable: " + path, true);
    }
    if (refuseSetuid && (info.st_mode & (S_ISUID | S_ISGID)) != 0) {
        return Refuse(error, "Command has setuid/setgid bits set: " + path, true);
    }
    if (!CheckOwnership(path, error)) {
        return false;
    }
    const std::string name = path.substr(path.find_last_of('/') + 1);
    for (const char *shell : kShells) {
        if (name == shell) {
            return Refuse(error, "Command is a shell: " + path, false);
        }
    }
    for (const char *facilitator : kFacilitators) {
        if (name == facilitator) {
            return Refuse(error, "Command is an execution facilitator: " + path, false);
        }
    }
    if (stat(path.c_str(), &info) != 0) {
        return Refuse(error, "Cannot stat file: " + path + ErrnoSuffix(errno), true);
    }
    if (!S_ISREG(info.st_mode)) {
        return Refuse(error, "Not a regular file: " + path, true);
    }
    if ((info.st_mode & S_IXUSR) == 0) {
        return Refuse(error, "File is not executable: " + path, true);
    }
    if (access(path.c_str(), X_OK) != 0) {
        return Refuse(error, "File is not executable by current user: " + path + ErrnoSuffix(errno), true);
    }
    if (static_cast<ULONG64>(info.st_size) < COMMAND_FILE_MINIMUM) {
        return Refuse(error, "File too small to be an ELF executable: " + path, true);
    }
    if (static_cast<ULONG64>(info.st_size) > COMMAND_FILE_MAXIMUM) {
        return Refuse(error, "File too large to safely validate: " + path, true);
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Refuse(error, "Failed to open file: " + path, true);
    }
    unsigned char header[64];
    ssize_t got;
    do {
        got = read(fd, header, sizeof(header));
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got != static_cast<ssize_t>(sizeof(header))) {
        return Refuse(error, "Failed to read ELF header: " + path, true);
    }
    if (memcmp(header, ELFMAG, SELFMAG) != 0) {
        return Refuse(error, "Invalid ELF magic number: " + path, true);
    }
    USHORT type = 0;
    memcpy(&type, header + 16, sizeof(type));
    if (type != ET_EXEC && type != ET_DYN) {
        return Refuse(error, "Not an executable ELF type: " + path, true);
    }
    if (canonical != nullptr) {
        canonical->assign(path.data(), path.size());
    }
    return true;
}

} // namespace VCI
