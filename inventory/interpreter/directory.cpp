#define QV_TRACE_FACILITY 3
#include "inventory/interpreter/directory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "runtime/base/trace.h"

namespace VCI {
namespace {

struct LinuxDirent64 {
    ino64_t Inode;
    off64_t Offset;
    unsigned short Length;
    unsigned char Type;
    char Name[];
};

std::string ErrorText(int error) { return std::generic_category().message(error); }

} // namespace

Directory::Directory(const VciWString &path, ISearchErrorSink &sink, const SearchRoot &root)
    : m_Sink(sink), m_Root(root)
{
    std::optional<std::string> narrow = WideToUtf8(path);
    int error = EILSEQ;
    if (narrow) {
        m_Fd = root.Open(*narrow, O_RDONLY | O_DIRECTORY);
        error = m_Fd >= 0 ? 0 : errno;
    }
    if (m_Fd >= 0) {
        m_Path = path;
        m_Narrow = std::move(*narrow);
        return;
    }
    if (error == ENOENT || error == ENOTDIR) {
        return; // not a folder: simply not kept
    }
    std::string text = error == EILSEQ ? "Cannot convert character sequence" : ErrorText(error);
    QV_TRACE(TRACE_LEVEL_WARNING, "[VCI] Directory::Directory (error=%s)", text.c_str());
    FileSystemItem item;
    item.Type = 1;
    item.Path.Text = path;
    sink.LogPathError(static_cast<ULONG>(error), item, VCI_FUNC_STATUS_CHECK);
}

Directory::Directory(VciWString path, std::string narrow, int fd, ISearchErrorSink &sink, const SearchRoot &root)
    : m_Sink(sink), m_Root(root), m_Path(std::move(path)), m_Narrow(std::move(narrow)), m_Fd(fd)
{
}

Directory::~Directory()
{
    if (m_Fd >= 0) {
        close(m_Fd);
    }
}

int Directory::TakeFd()
{
    int fd = m_Fd;
    m_Fd = -1;
    return fd;
}

EnumeratorImpl::EnumeratorImpl(const Directory &directory, USHORT filter, bool shareDescriptor, char *listing)
    : m_Directory(directory), m_Filter(filter), m_Buffer(listing)
{
    if (directory.Fd() < 0) {
        return;
    }
    if (shareDescriptor) {
        m_Fd = directory.Fd();
        m_OwnsFd = false;
        if (m_Buffer == nullptr) {
            m_OwnBuffer.reset(new char[kListingBuffer]);
            m_Buffer = m_OwnBuffer.get();
        }
        return;
    }
    // A descriptor of its own: the listing's position is not shared.
    m_Fd = openat(directory.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_Fd < 0) {
        int error = errno;
        std::string text = ErrorText(error);
        QV_TRACE(TRACE_LEVEL_WARNING, "[VCI] EnumeratorImpl::EnumeratorImpl(): (error=%s)", text.c_str());
        directory.Sink().LogError(static_cast<ULONG>(error), VCI_FUNC_ENUMERATION);
        return;
    }
    if (m_Buffer == nullptr) {
        m_OwnBuffer.reset(new char[kListingBuffer]);
        m_Buffer = m_OwnBuffer.get();
    }
}

EnumeratorImpl::~EnumeratorImpl()
{
    if (m_Fd >= 0 && m_OwnsFd) {
        close(m_Fd);
    }
}

void EnumeratorImpl::End()
{
    if (m_Fd >= 0 && m_OwnsFd) {
        close(m_Fd);
    }
    m_Fd = -1;
    m_Name.clear();
    m_Current.clear();
    m_CurrentBuilt = true;
    m_NarrowName = nullptr;
    m_Nearby = false;
}

void EnumeratorImpl::Fail(int error, const char *text)
{
    QV_TRACE(TRACE_LEVEL_WARNING, "[VCI] EnumeratorImpl::Next(): (error=%s)", text);
    m_Directory.Sink().LogError(static_cast<ULONG>(error), VCI_FUNC_ENUMERATION);
    End();
}

bool EnumeratorImpl::Fill()
{
    for (;;) {
        long got = syscall(SYS_getdents64, m_Fd, m_Buffer, kListingBuffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            int error = errno;
            std::string text = ErrorText(error);
            Fail(error, text.c_str());
            return false;
        }
        if (got == 0) {
            End();
            return false;
        }
        m_Valid = got;
        m_At = 0;
        return true;
    }
}

bool EnumeratorImpl::LinkTypeNearby(const char *name, bool *folder)
{
    // Most links name an entry of their own folder. Such a target is the
    // entry of that name here, wherever the root is, so a status of it
    // without following stands for the link's when it is no link itself.
    // Anything else (a path, "." or "..", a missing or linked target, the
    // text of a kernel object such as "pipe:[7]") resolves from the root.
    char *target = m_Target;
    const ssize_t length = readlinkat(m_Fd, name, target, sizeof(m_Target));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(m_Target)) {
        return false;
    }
    target[length] = 0;
    if (memchr(target, '/', static_cast<size_t>(length)) != nullptr ||
        memchr(target, ':', static_cast<size_t>(length)) != nullptr || strcmp(target, ".") == 0 ||
        strcmp(target, "..") == 0) {
        return false;
    }
    struct stat status {};
    if (fstatat(m_Fd, target, &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(status.st_mode)) {
        return false;
    }
    *folder = S_ISDIR(status.st_mode);
    m_Nearby = true;
    return true;
}

bool EnumeratorImpl::Next()
{
    ULONG budget = kSkipBudget;
    m_CurrentBuilt = false;
    for (;;) {
        if (m_Fd < 0) {
            End();
            return false;
        }
        if (m_At >= m_Valid && !Fill()) {
            return false;
        }
        auto *entry = reinterpret_cast<LinuxDirent64 *>(m_Buffer + m_At);
        m_At += entry->Length;
        const char *name = entry->Name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) {
            continue;
        }
        unsigned char type = entry->Type;
        bool link = type == DT_LNK;
        if (type == DT_UNKNOWN) {
            struct stat status {};
            if (fstatat(m_Fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) {
                    continue; // gone since the listing
                }
                int error = errno;
                std::string text = ErrorText(error);
                Fail(error, text.c_str());
                return false;
            }
            link = S_ISLNK(status.st_mode);
            type = S_ISDIR(status.st_mode) ? DT_DIR : DT_REG;
        }
        bool folder = type == DT_DIR;
        m_Nearby = false;
        if (link && LinkTypeNearby(name, &folder)) {
            // resolved within this folder, as the root would
        } else if (link) {
            // The link's target decides, resolved inside the root.
            std::string full = m_Directory.NarrowPath();
            if (full.empty() || full.back() != '/') {
                full.push_back('/');
            }
            full += name;
            struct stat status {};
            int error = m_Directory.Root().Stat(full, &status);
            if (error == 0) {
                folder = S_ISDIR(status.st_mode);
            } else if (error == ENOENT) {
                folder = false; // a dangling link is listed with the other entries
            } else {
                std::string text = ErrorText(error);
                Fail(error, text.c_str());
                return false;
            }
        }
        bool taken = (m_Filter == ENTRY_FILTER_FOLDERS && folder) || (m_Filter == ENTRY_FILTER_OTHERS && !folder) ||
                     m_Filter == ENTRY_FILTER_BOTH;
        if (!taken) {
            if (--budget == 0) {
                QV_TRACE(TRACE_LEVEL_WARNING, "[VCI] EnumeratorImpl::Next(): (error=listing too big bailing out)");
                End();
                return false;
            }
            continue;
        }
        if (!Utf8ToWideInto(name, strlen(name), m_Name)) {
            Fail(EILSEQ, "Cannot convert character sequence");
            return false;
        }
        m_NarrowName = name;
        m_IsFolder = folder;
        m_IsLink = link;
        return true;
    }
}

const VciWString &EnumeratorImpl::Current()
{
    if (!m_CurrentBuilt) {
        m_Current.assign(m_Directory.Path());
        JoinPath(m_Current, m_Name);
        m_CurrentBuilt = true;
    }
    return m_Current;
}

std::unique_ptr<EnumeratorImpl> CreateEnumerator(const Directory &directory, USHORT filter)
{
    return std::make_unique<EnumeratorImpl>(directory, filter);
}

} // namespace VCI
