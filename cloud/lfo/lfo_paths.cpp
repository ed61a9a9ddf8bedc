// Cloud-given paths, held beneath the install root.

#define QV_TRACE_FACILITY 6

#include "cloud/lfo/lfo_paths.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/base/product_roots.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/utf.h"

namespace {

NTSTATUS FromErrno(int error)
{
    switch (error) {
    case ENOENT:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case EXDEV: // RESOLVE_BENEATH: the path would leave the root
    case ELOOP:
        return STATUS_ACCESS_DENIED;
    case EACCES:
    case EPERM:
        return STATUS_ACCESS_DENIED;
    case ENOTDIR:
        return STATUS_NOT_A_DIRECTORY;
    case EISDIR:
        return STATUS_FILE_IS_A_DIRECTORY;
    case ENOMEM:
        return STATUS_INSUFFICIENT_RESOURCES;
    case ENAMETOOLONG:
        return STATUS_NAME_TOO_LONG;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// The install root as a directory descriptor, or -1.
int OpenRoot()
{
    return open(QvInstallRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int OpenAt2Beneath(int root, const std::string &relative, int flags, unsigned mode)
{
    open_how how{};
    how.flags = static_cast<ULONG64>(flags) | O_CLOEXEC;
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, root, relative.c_str(), &how, sizeof(how)));
}

// Splits "a/b/c" into the parent "a/b" ("" for none) and the leaf "c".
void SplitLeaf(std::string_view relative, std::string *parent, std::string *leaf)
{
    size_t slash = relative.rfind('/');
    if (slash == std::string_view::npos) {
        parent->clear();
        *leaf = relative;
    } else {
        *parent = relative.substr(0, slash);
        *leaf = relative.substr(slash + 1);
    }
}

// A descriptor of relative's parent directory resolved beneath the root.
NTSTATUS OpenParent(int root, std::string_view relative, int *parentFd, std::string *leaf)
{
    std::string parent;
    SplitLeaf(relative, &parent, leaf);
    int fd = OpenAt2Beneath(root, parent.empty() ? std::string(".") : parent, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) {
        NTSTATUS status = FromErrno(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot open directory '%s' beneath the install root: %!STATUS!", parent.c_str(),
                 status);
        return status;
    }
    *parentFd = fd;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS LfoCheckRelativePath(std::string_view relative)
{
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Refused path '%.*s': empty, absolute or holding NUL",
                 static_cast<int>(relative.size()), relative.data());
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string_view::npos) {
            end = relative.size();
        }
        std::string_view part = relative.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            QV_TRACE(TRACE_LEVEL_ERROR, "Refused path '%.*s': it must stay beneath the install directory",
                     static_cast<int>(relative.size()), relative.data());
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        }
        start = end + 1;
    }
    return STATUS_SUCCESS;
}

NTSTATUS LfoJoinRelative(std::string_view directory, std::string_view relative, std::string *joined)
{
    NTSTATUS status = LfoCheckRelativePath(relative);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    joined->clear();
    if (!directory.empty()) {
        joined->append(directory);
        joined->push_back('/');
    }
    joined->append(relative);
    return STATUS_SUCCESS;
}

NTSTATUS LfoOpenBeneath(std::string_view relative, int openFlags, unsigned mode, int *fd)
{
    *fd = -1;
    NTSTATUS status = LfoCheckRelativePath(relative);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    int root = OpenRoot();
    if (root < 0) {
        status = FromErrno(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot open the install root: %!STATUS!", status);
        return status;
    }
    int opened = OpenAt2Beneath(root, std::string(relative), openFlags, mode);
    int error = errno;
    close(root);
    if (opened < 0) {
        status = FromErrno(error);
        if (status != STATUS_OBJECT_NAME_NOT_FOUND) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot open '%.*s' beneath the install root: %!STATUS!",
                     static_cast<int>(relative.size()), relative.data(), status);
        }
        return status;
    }
    *fd = opened;
    return STATUS_SUCCESS;
}

NTSTATUS LfoCreateParentsBeneath(std::string_view relative)
{
    NTSTATUS status = LfoCheckRelativePath(relative);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    int root = OpenRoot();
    if (root < 0) {
        status = FromErrno(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot open the install root: %!STATUS!", status);
        return status;
    }
    // Each component is created in a descriptor of its parent that was itself
    // resolved beneath the root, so no link can redirect a later mkdir.
    int current = dup(root);
    size_t start = 0;
    for (size_t slash = relative.find('/'); slash != std::string_view::npos && NT_SUCCESS(status);
         slash = relative.find('/', start)) {
        std::string prefix(relative.substr(0, slash));
        std::string part(relative.substr(start, slash - start));
        if (mkdirat(current, part.c_str(), 0750) != 0 && errno != EEXIST) {
            status = FromErrno(errno);
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create directory '%s': %!STATUS!", prefix.c_str(), status);
            break;
        }
        int next = OpenAt2Beneath(root, prefix, O_RDONLY | O_DIRECTORY, 0);
        if (next < 0) {
            status = FromErrno(errno);
            QV_TRACE(TRACE_LEVEL_ERROR, "Directory '%s' does not stay beneath the install root: %!STATUS!",
                     prefix.c_str(), status);
            break;
        }
        close(current);
        current = next;
        start = slash + 1;
    }
    close(current);
    close(root);
    return status;
}

NTSTATUS LfoRenameBeneath(std::string_view from, std::string_view to)
{
    NTSTATUS status = LfoCheckRelativePath(from);
    if (NT_SUCCESS(status)) {
        status = LfoCheckRelativePath(to);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    int root = OpenRoot();
    if (root < 0) {
        status = FromErrno(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot open the install root: %!STATUS!", status);
        return status;
    }
    int fromDir = -1;
    int toDir = -1;
    std::string fromLeaf;
    std::string toLeaf;
    status = OpenParent(root, from, &fromDir, &fromLeaf);
    if (NT_SUCCESS(status)) {
        status = OpenParent(root, to, &toDir, &toLeaf);
    }
    if (NT_SUCCESS(status) && renameat(fromDir, fromLeaf.c_str(), toDir, toLeaf.c_str()) != 0) {
        status = FromErrno(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot rename '%.*s' to '%.*s': %!STATUS!", static_cast<int>(from.size()),
                 from.data(), static_cast<int>(to.size()), to.data(), status);
    }
    if (fromDir >= 0) {
        close(fromDir);
    }
    if (toDir >= 0) {
        close(toDir);
    }
    close(root);
    return status;
}

NTSTATUS LfoDeleteBeneath(std::string_view relative)
{
    NTSTATUS status = LfoCheckRelativePath(relative);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    int root = OpenRoot();
    if (root < 0) {
        status = FromErrno(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot open the install root: %!STATUS!", status);
        return status;
    }
    int dir = -1;
    std::string leaf;
    status = OpenParent(root, relative, &dir, &leaf);
    if (NT_SUCCESS(status)) {
        if (unlinkat(dir, leaf.c_str(), 0) != 0) {
            status = FromErrno(errno);
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot delete '%.*s': %!STATUS!", static_cast<int>(relative.size()),
                     relative.data(), status);
        }
        close(dir);
    }
    close(root);
    return status;
}

std::string LfoAbsolute(std::string_view relative)
{
    std::string absolute = QvInstallRoot();
    absolute.append(relative);
    return absolute;
}

NTSTATUS LfoPathToUtf8(PCUNICODE_STRING path, std::string *utf8)
{
    PSTR text = nullptr;
    ULONG length = 0;
    NTSTATUS status = UnicodeStringToUTF8String(&text, &length, path);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot convert a path to UTF-8: %!STATUS!", status);
        return status;
    }
    utf8->assign(text, length);
    ExFreePoolWithTag(text, 424);
    return STATUS_SUCCESS;
}
