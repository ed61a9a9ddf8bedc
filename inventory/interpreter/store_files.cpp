#include "inventory/interpreter/store_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "inventory/interpreter/path_utils.h"
#include "runtime/files/directory.h"

namespace VCI {
namespace {

NTSTATUS ErrnoStatus() { return VciErrnoToStatus(static_cast<ULONG>(errno)); }

std::string FolderOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The names a commit links its unnamed temporary under are
// "<target>.tmp.<pid>.<n>"; a writer killed between the link and the rename
// leaves one behind. Those of processes that have ended are removed.
void RemoveTemporariesOfEndedWriters(const std::string &target)
{
    const std::string folder = FolderOf(target);
    const size_t slash = target.rfind('/');
    const std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + ".tmp.";
    DIR *directory = opendir(folder.c_str());
    if (directory == nullptr) {
        return;
    }
    while (const dirent *entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        char *end = nullptr;
        const long pid = strtol(name.c_str() + prefix.size(), &end, 10);
        if (end == name.c_str() + prefix.size() || *end != '.' || pid <= 0 || pid == getpid() ||
            kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
            continue;
        }
        const std::string path = folder + "/" + name;
        struct stat info {};
        if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid()) {
            (void)unlink(path.c_str());
        }
    }
    closedir(directory);
}

} // namespace

void FileDescriptor::Replace(int fd)
{
    Close();
    m_Fd = fd;
}

NTSTATUS FileDescriptor::ReadAll(void *buffer, size_t count)
{
    auto *at = static_cast<char *>(buffer);
    while (count != 0) {
        ssize_t n = read(m_Fd, at, count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ErrnoStatus();
        }
        if (n == 0) {
            return STATUS_END_OF_FILE;
        }
        at += n;
        count -= static_cast<size_t>(n);
    }
    return STATUS_SUCCESS;
}

NTSTATUS FileDescriptor::WriteAll(const void *bytes, size_t count)
{
    auto *at = static_cast<const char *>(bytes);
    while (count != 0) {
        ssize_t n = write(m_Fd, at, count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ErrnoStatus();
        }
        if (n == 0) {
            return static_cast<NTSTATUS>(0xC000003E);
        }
        at += n;
        count -= static_cast<size_t>(n);
    }
    return STATUS_SUCCESS;
}

NTSTATUS FileDescriptor::Close()
{
    if (m_Fd < 0) {
        return STATUS_SUCCESS;
    }
    int fd = m_Fd;
    m_Fd = -1;
    // Linux releases the descriptor even when close reports EINTR.
    if (close(fd) != 0 && errno != EINTR) {
        return ErrnoStatus();
    }
    return STATUS_SUCCESS;
}

NTSTATUS StoreFileReader::Open()
{
    int fd = -1;
    do {
        fd = open(m_Path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
        if (fd < 0 && errno == EPERM) {
            fd = open(m_Path.c_str(), O_RDONLY | O_CLOEXEC);
        }
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return ErrnoStatus();
    }
    Replace(fd);
    return STATUS_SUCCESS;
}

NTSTATUS AtomicFileWriter::Open()
{
    NTSTATUS status = QvCreateDirectoryTreeAnsi(m_Target.c_str(), TRUE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const std::string folder = FolderOf(m_Target);
    // A temporary of the fixed name left by an earlier crash is ours to
    // remove: only a regular file, never what a link points at.
    const std::string stale = m_Target + ".tmp";
    struct stat status_ {};
    if (lstat(stale.c_str(), &status_) == 0 && S_ISREG(status_.st_mode) && status_.st_uid == geteuid()) {
        (void)unlink(stale.c_str());
    }
    RemoveTemporariesOfEndedWriters(m_Target);
    Discard();
    int fd = -1;
    do {
        fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        m_Unnamed = true;
        Replace(fd);
        return STATUS_SUCCESS;
    }
    // File systems without unnamed files: a unique name beside the target.
    std::vector<char> name(stale.begin(), stale.end());
    const char suffix[] = ".XXXXXX";
    name.insert(name.end(), suffix, suffix + sizeof(suffix));
    do {
        fd = mkostemp(name.data(), O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return ErrnoStatus();
    }
    (void)fchmod(fd, 0600);
    m_TemporaryPath.assign(name.data());
    Replace(fd);
    return STATUS_SUCCESS;
}

NTSTATUS AtomicFileWriter::Commit()
{
    if (m_Fd < 0 || (!m_Unnamed && m_TemporaryPath.empty())) {
        (void)Close();
        return static_cast<NTSTATUS>(0xC0000001);
    }
    // The bytes reach the device before the name does, so a crash after the
    // rename cannot leave an empty target.
    if (fsync(m_Fd) != 0) {
        return ErrnoStatus();
    }
    if (m_Unnamed) {
        // Linked under a unique name, then renamed over the target.
        std::string name;
        for (int attempt = 0; attempt < 100; ++attempt) {
            char suffix[32];
            snprintf(suffix, sizeof(suffix), ".tmp.%d.%d", getpid(), attempt);
            name = m_Target + suffix;
            char proc[64];
            snprintf(proc, sizeof(proc), "/proc/self/fd/%d", m_Fd);
            if (linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                break;
            }
            if (errno != EEXIST) {
                NTSTATUS status = ErrnoStatus();
                return status;
            }
            name.clear();
        }
        if (name.empty()) {
            return static_cast<NTSTATUS>(0xC0000035);
        }
        m_TemporaryPath = name;
        m_Unnamed = false;
    }
    NTSTATUS status = Close();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (rename(m_TemporaryPath.c_str(), m_Target.c_str()) != 0) {
        return ErrnoStatus(); // the temporary stays for Discard
    }
    m_TemporaryPath.clear();
    int folder = open(FolderOf(m_Target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        (void)fsync(folder);
        close(folder);
    }
    return STATUS_SUCCESS;
}

void AtomicFileWriter::Discard()
{
    if (!m_TemporaryPath.empty()) {
        (void)unlink(m_TemporaryPath.c_str());
        m_TemporaryPath.clear();
    }
    m_Unnamed = false;
    (void)Close();
}

} // namespace VCI
