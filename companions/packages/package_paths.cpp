#include "companions/packages/package_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/status.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

// Deeper trees are left in place: nothing the package manager writes nests
// beyond three levels.
constexpr int kMaxDepth = 32;

NTSTATUS RemoveTree(int directory, const char *name, int depth)
{
    struct stat info;
    if (fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? STATUS_SUCCESS : QvErrnoToStatus(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        return unlinkat(directory, name, 0) == 0 || errno == ENOENT ? STATUS_SUCCESS : QvErrnoToStatus(errno);
    }
    if (depth >= kMaxDepth) {
        return STATUS_UNSUCCESSFUL;
    }
    const int child = openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
        return QvErrnoToStatus(errno);
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (const std::string &entry : ListDirectoryAt(child)) {
        const NTSTATUS removed = RemoveTree(child, entry.c_str(), depth + 1);
        if (!NT_SUCCESS(removed)) {
            status = removed;
        }
    }
    close(child);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return unlinkat(directory, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? STATUS_SUCCESS : QvErrnoToStatus(errno);
}

} // namespace

WideText::WideText(const char *text)
{
    UNICODE_STRING converted{};
    if (NT_SUCCESS(Utf8ToUnicodeStringBuffer(&converted, text, static_cast<ULONG>(strlen(text))))) {
        m_Text.assign(reinterpret_cast<const char16_t *>(converted.Buffer), converted.Length / sizeof(WCHAR));
        RtlFreeUnicodeString(&converted);
    }
    m_String.Buffer = reinterpret_cast<PWSTR>(m_Text.data());
    m_String.Length = static_cast<USHORT>(m_Text.size() * sizeof(WCHAR));
    m_String.MaximumLength = m_String.Length;
}

bool PackageUtf8(PCUNICODE_STRING text, std::string *out)
{
    out->clear();
    if (text == nullptr || text->Length == 0) {
        return true;
    }
    PSTR result = nullptr;
    ULONG length = 0;
    if (!NT_SUCCESS(UnicodeStringToUTF8String(&result, &length, text)) || result == nullptr) {
        return false;
    }
    out->assign(result, length);
    ExFreePoolWithTag(result, 424);
    return out->find('\0') == std::string::npos;
}

std::vector<std::string> ListDirectoryAt(int directory)
{
    std::vector<std::string> names;
    const int copy = fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return names;
    }
    DIR *listing = fdopendir(copy);
    if (listing == nullptr) {
        close(copy);
        return names;
    }
    rewinddir(listing);
    while (dirent *entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(listing);
    return names;
}

NTSTATUS RemoveTreeAt(int directory, const char *name) { return RemoveTree(directory, name, 0); }
