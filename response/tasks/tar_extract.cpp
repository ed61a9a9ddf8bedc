#include "response/tasks/tar_extract.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"

namespace {

// ustar header fields (offset, length).
constexpr ULONG kNameOffset = 0, kNameLength = 100;
constexpr ULONG kModeOffset = 100, kModeLength = 8;
constexpr ULONG kSizeOffset = 124, kSizeLength = 12;
constexpr ULONG kMtimeOffset = 136, kMtimeLength = 12;
constexpr ULONG kChecksumOffset = 148, kChecksumLength = 8;
constexpr ULONG kTypeOffset = 156;
constexpr ULONG kMagicOffset = 257;
constexpr ULONG kVersionOffset = 263;
constexpr ULONG kPrefixOffset = 345, kPrefixLength = 155;

constexpr ULONG64 kEntrySizeLimit = 0xFFFFFFFFull;
constexpr ULONG kModeMask = 0777;

// Every lookup stays beneath the output directory and meets no symbolic link.
int OpenBeneath(int directoryFd, const char *path, ULONG64 flags, ULONG64 mode = 0)
{
    struct open_how how = {};
    how.flags = flags | O_CLOEXEC;
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    int fd;
    do {
        fd = static_cast<int>(syscall(SYS_openat2, directoryFd, path, &how, sizeof(how)));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) : m_Fd(fd) {}
    ~ScopedFd()
    {
        if (m_Fd >= 0) {
            close(m_Fd);
        }
    }
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    void Reset(int fd)
    {
        if (m_Fd >= 0) {
            close(m_Fd);
        }
        m_Fd = fd;
    }
    int Get() const { return m_Fd; }
    int Release()
    {
        const int fd = m_Fd;
        m_Fd = -1;
        return fd;
    }

private:
    int m_Fd;
};

// An octal field: leading blanks, then at least one digit, read within the
// field only (fields need not be terminated). 12 digits fit 64 bits.
NTSTATUS ParseOctalField(const UCHAR *block, ULONG offset, ULONG length, ULONG64 *value)
{
    const UCHAR *field = block + offset;
    ULONG i = 0;
    while (i < length && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) {
        ++i;
    }
    ULONG64 result = 0;
    ULONG digits = 0;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        result = (result << 3) | static_cast<ULONG64>(field[i] - '0');
    }
    if (digits == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read formatted value %.*s from buffer", static_cast<int>(length),
                 reinterpret_cast<const char *>(field));
        return STATUS_UNSUCCESSFUL;
    }
    *value = result;
    return STATUS_SUCCESS;
}

ULONG64 ComputeChecksum(const UCHAR *block)
{
    ULONG64 sum = 0;
    for (ULONG i = 0; i < TAR_BLOCK_SIZE; ++i) {
        sum += (i >= kChecksumOffset && i < kChecksumOffset + kChecksumLength) ? 0x20u : block[i];
    }
    return sum;
}

// Reads exactly length bytes; *count tells how many arrived before the end.
NTSTATUS ReadExactly(int fd, UCHAR *buffer, ULONG length, ULONG *count)
{
    ULONG done = 0;
    while (done < length) {
        const ssize_t got = read(fd, buffer + done, length - done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            *count = done;
            return QvErrnoToStatus(errno);
        }
        if (got == 0) {
            break;
        }
        done += static_cast<ULONG>(got);
    }
    *count = done;
    return done == length ? STATUS_SUCCESS : STATUS_END_OF_FILE;
}

NTSTATUS WriteAll(int fd, const UCHAR *buffer, ULONG length)
{
    ULONG done = 0;
    while (done < length) {
        const ssize_t put = write(fd, buffer + done, length - done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return QvErrnoToStatus(errno);
        }
        done += static_cast<ULONG>(put);
    }
    return STATUS_SUCCESS;
}

// The entry name: "prefix/name" or "name", one trailing "/" removed.
NTSTATUS BuildEntryName(const UCHAR *block, char (&name)[TAR_MAX_NAME + 1])
{
    const char *rawName = reinterpret_cast<const char *>(block + kNameOffset);
    const char *rawPrefix = reinterpret_cast<const char *>(block + kPrefixOffset);
    const size_t nameLength = strnlen(rawName, kNameLength);
    const size_t prefixLength = strnlen(rawPrefix, kPrefixLength);
    if (nameLength == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Block name should exist");
        return STATUS_UNSUCCESSFUL;
    }
    int length;
    if (prefixLength != 0) {
        if (rawPrefix[prefixLength - 1] == '/') {
            QV_TRACE(TRACE_LEVEL_ERROR, "Prefix should terminate with a delimiter");
            return STATUS_UNSUCCESSFUL;
        }
        length = snprintf(name, sizeof(name), "%.155s/%.100s", rawPrefix, rawName);
    } else {
        length = snprintf(name, sizeof(name), "%.100s", rawName);
    }
    if (length < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Path construction failure : %!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_UNSUCCESSFUL;
    }
    if (static_cast<size_t>(length) >= sizeof(name)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient buffer");
        return STATUS_UNSUCCESSFUL;
    }
    if (length > 0 && name[length - 1] == '/') {
        name[length - 1] = '\0';
    }
    return STATUS_SUCCESS;
}

// The name relative to the output directory: leading "/", empty and "."
// components dropped; a ".." component refuses the entry.
NTSTATUS BuildRelativeName(const char *name, char (&relative)[TAR_MAX_NAME + 1])
{
    size_t out = 0;
    const char *p = name;
    while (*p != '\0') {
        while (*p == '/') {
            ++p;
        }
        const char *end = p;
        while (*end != '\0' && *end != '/') {
            ++end;
        }
        const size_t length = static_cast<size_t>(end - p);
        if (length == 2 && p[0] == '.' && p[1] == '.') {
            QV_TRACE(TRACE_LEVEL_ERROR, "Tar entry %s leaves the output directory", name);
            return STATUS_UNSUCCESSFUL;
        }
        if (length != 0 && !(length == 1 && p[0] == '.')) {
            if (out != 0) {
                relative[out++] = '/';
            }
            memcpy(relative + out, p, length);
            out += length;
        }
        p = end;
    }
    relative[out] = '\0';
    return STATUS_SUCCESS;
}

// Splits the relative name at its last "/": the parent ("." for none) and the leaf.
void SplitParent(char *relative, const char **parent, const char **leaf)
{
    char *slash = strrchr(relative, '/');
    if (slash == nullptr) {
        *parent = ".";
        *leaf = relative;
        return;
    }
    *slash = '\0';
    *parent = relative;
    *leaf = slash + 1;
}

NTSTATUS ApplyMode(int fd, const UCHAR *block, const char *target)
{
    if (target == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Null file path");
        return STATUS_INVALID_PARAMETER;
    }
    ULONG64 mode = 0;
    if (!NT_SUCCESS(ParseOctalField(block, kModeOffset, kModeLength, &mode))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to parse mode");
        return STATUS_UNSUCCESSFUL;
    }
    // Permission bits only: an archive never makes set-id or sticky objects.
    mode &= kModeMask;
    if (mode == 0) {
        return STATUS_SUCCESS;
    }
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set file permissions: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Opens the directory at relative (creating it and its missing parents when
// create is set) beneath the output directory.
int OpenDirectoryPath(int outputFd, const char *relative, bool create)
{
    char path[TAR_MAX_NAME + 1];
    snprintf(path, sizeof(path), "%s", relative);
    ScopedFd current(OpenBeneath(outputFd, ".", O_PATH | O_DIRECTORY));
    char *component = path;
    while (current.Get() >= 0 && *component != '\0') {
        char *slash = strchr(component, '/');
        if (slash != nullptr) {
            *slash = '\0';
        }
        if (create && mkdirat(current.Get(), component, 0770) != 0 && errno != EEXIST) {
            return -1;
        }
        current.Reset(OpenBeneath(current.Get(), component, O_PATH | O_DIRECTORY));
        component = slash != nullptr ? slash + 1 : component + strlen(component);
    }
    return current.Release();
}

NTSTATUS ExtractDirectory(TAR_EXTRACT_STATE *state, const UCHAR *block, char *relative, const char *target)
{
    if (relative[0] == '\0') {
        // The output directory itself: it exists and stays as it is.
        return STATUS_SUCCESS;
    }
    const char *parentName;
    const char *leaf;
    SplitParent(relative, &parentName, &leaf);
    ScopedFd parent(OpenDirectoryPath(state->OutputFd, parentName, true));
    NTSTATUS status = STATUS_SUCCESS;
    struct stat existing;
    if (parent.Get() < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Directory create failed");
        status = STATUS_UNSUCCESSFUL;
    } else if (fstatat(parent.Get(), leaf, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(existing.st_mode)) {
            if (unlinkat(parent.Get(), leaf, AT_REMOVEDIR) != 0) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Could not remove directory at '%s': %!ERRNO!", target, errno);
                status = STATUS_UNSUCCESSFUL;
            }
        } else if (S_ISREG(existing.st_mode)) {
            if (unlinkat(parent.Get(), leaf, 0) != 0) {
                status = QvErrnoToStatus(errno);
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to delete %s: %!STATUS!", target, status);
            }
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Tar target %s is neither a file nor a directory", target);
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (NT_SUCCESS(status) && mkdirat(parent.Get(), leaf, 0770) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Directory create failed");
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create directory %s", target);
        return STATUS_UNSUCCESSFUL;
    }
    ScopedFd directory(OpenBeneath(parent.Get(), leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (directory.Get() < 0 || !NT_SUCCESS(ApplyMode(directory.Get(), block, target))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set permissions for %s", target);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ExtractFile(TAR_EXTRACT_STATE *state, const UCHAR *block, const char *relative, const char *target,
                     ULONG64 size)
{
    if (relative[0] == '\0') {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create file %s", target);
        return STATUS_UNSUCCESSFUL;
    }
    // O_NONBLOCK: a FIFO planted at the target must not hang the open.
    ScopedFd file(OpenBeneath(state->OutputFd, relative, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0640));
    if (file.Get() < 0) {
        const int error = errno;
        if (error == ELOOP) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Refusing symbolic link on the way to %s", target);
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open file %s for writing : %!STATUS!", target, QvErrnoToStatus(error));
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create file %s", target);
        return STATUS_UNSUCCESSFUL;
    }
    struct stat opened;
    if (fstat(file.Get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Tar target %s is not a regular file", target);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create file %s", target);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG64 remaining = size;
    while (remaining != 0) {
        const ULONG piece = remaining < TAR_COPY_CHUNK ? static_cast<ULONG>(remaining) : TAR_COPY_CHUNK;
        ULONG count = 0;
        NTSTATUS status = ReadExactly(state->ArchiveFd, state->Buffer, piece, &count);
        state->Consumed += count;
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read file data : %!STATUS!", status);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create file %s", target);
            return STATUS_UNSUCCESSFUL;
        }
        status = WriteAll(file.Get(), state->Buffer, piece);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to write file data for %s : %!STATUS!", target, status);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create file %s", target);
            return STATUS_UNSUCCESSFUL;
        }
        remaining -= piece;
    }
    ULONG64 mtime = 0;
    if (!NT_SUCCESS(ParseOctalField(block, kMtimeOffset, kMtimeLength, &mtime))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to parse modified time");
        return STATUS_UNSUCCESSFUL;
    }
    struct timespec times[2] = {};
    times[0].tv_sec = static_cast<time_t>(mtime);
    times[1].tv_sec = static_cast<time_t>(mtime);
    if (futimens(file.Get(), times) != 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to set modified file time for %s", target);
    }
    if (!NT_SUCCESS(ApplyMode(file.Get(), block, target))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set file permissions for %s", target);
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG padding = static_cast<ULONG>((TAR_BLOCK_SIZE - state->Consumed % TAR_BLOCK_SIZE) % TAR_BLOCK_SIZE);
    if (padding != 0) {
        if (lseek(state->ArchiveFd, padding, SEEK_CUR) < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to skip padding : %!STATUS!", QvErrnoToStatus(errno));
            return STATUS_UNSUCCESSFUL;
        }
        state->Consumed += padding;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ExtractTarEntry(TAR_EXTRACT_STATE *state)
{
    UCHAR block[TAR_BLOCK_SIZE];
    ULONG count = 0;
    const NTSTATUS read = ReadExactly(state->ArchiveFd, block, TAR_BLOCK_SIZE, &count);
    state->Consumed += count;
    if (read == STATUS_END_OF_FILE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read complete tar block : %d bytes read", static_cast<int>(count));
        return STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(read)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read complete tar block : %!STATUS!", read);
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR type = block[kTypeOffset];
    state->EndBlock = block[kNameOffset] == 0 && type == 0;
    if (state->EndBlock) {
        return STATUS_SUCCESS;
    }
    if (type != '0' && type != '5') {
        QV_TRACE(TRACE_LEVEL_ERROR, "Tar block contains unsupported type");
        return STATUS_UNSUCCESSFUL;
    }
    if (memcmp(block + kMagicOffset, "ustar", 5) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Tar format not supported");
        return STATUS_UNSUCCESSFUL;
    }
    if (memcmp(block + kVersionOffset, "00", 2) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Tar version not supported");
        return STATUS_UNSUCCESSFUL;
    }
    ULONG64 checksum = 0;
    if (!NT_SUCCESS(ParseOctalField(block, kChecksumOffset, kChecksumLength, &checksum))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to parse checksum");
        return STATUS_UNSUCCESSFUL;
    }
    if (checksum != ComputeChecksum(block)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Tar block checksum mismatch");
        return STATUS_UNSUCCESSFUL;
    }
    ULONG64 size = 0;
    if (!NT_SUCCESS(ParseOctalField(block, kSizeOffset, kSizeLength, &size))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to parse file size");
        return STATUS_UNSUCCESSFUL;
    }
    if (size > kEntrySizeLimit) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Tar entry of %llu bytes is too large", static_cast<unsigned long long>(size));
        return STATUS_UNSUCCESSFUL;
    }
    char name[TAR_MAX_NAME + 1];
    char relative[TAR_MAX_NAME + 1];
    if (!NT_SUCCESS(BuildEntryName(block, name)) || !NT_SUCCESS(BuildRelativeName(name, relative))) {
        return STATUS_UNSUCCESSFUL;
    }
    char target[4096 + TAR_MAX_NAME + 1];
    const int targetLength = snprintf(target, sizeof(target), "%s%s", state->OutputDirectory, name);
    if (targetLength < 0 || static_cast<size_t>(targetLength) >= sizeof(target)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Path concatenation failure : %!STATUS!", STATUS_BUFFER_OVERFLOW);
        return STATUS_UNSUCCESSFUL;
    }
    if (type == '5') {
        return ExtractDirectory(state, block, relative, target);
    }
    return ExtractFile(state, block, relative, target, size);
}

namespace {

// The checks of the output directory and the entry loop, over an archive
// open for reading at its first block. The descriptor stays the caller's.
NTSTATUS ExtractOpenArchive(int archiveFd, const char *outputDirectory)
{
    TAR_EXTRACT_STATE state = {};
    state.ArchiveFd = archiveFd;
    state.OutputDirectory = outputDirectory;
    state.OutputFd = open(outputDirectory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (state.OutputFd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Output directory must exist");
        return STATUS_NO_SUCH_FILE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    state.Buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(0, TAR_COPY_CHUNK, QV_TAG_TAR_BUFFER));
    if (state.Buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Out of memory");
        status = STATUS_NO_MEMORY;
    }
    ULONG endBlocks = 0;
    while (NT_SUCCESS(status)) {
        if (!NT_SUCCESS(ExtractTarEntry(&state))) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        endBlocks = state.EndBlock ? endBlocks + 1 : 0;
        if (endBlocks == 2) {
            break;
        }
    }
    ExFreePoolWithTag(state.Buffer, QV_TAG_TAR_BUFFER);
    close(state.OutputFd);
    return status;
}

NTSTATUS CheckOutputDirectory(const char *outputDirectory)
{
    const size_t outputLength = strlen(outputDirectory);
    if (outputLength == 0 || outputDirectory[outputLength - 1] != '/') {
        QV_TRACE(TRACE_LEVEL_ERROR, "Output directory must terminate with a path delimiter");
        return STATUS_INVALID_PARAMETER;
    }
    struct stat output;
    if (stat(outputDirectory, &output) != 0 || !S_ISDIR(output.st_mode)) {
        QV_TRACE(TRACE_LEVEL_ERROR, errno == ENOENT ? "Object might not exist" : "Object is not a directory");
        QV_TRACE(TRACE_LEVEL_ERROR, "Output directory must exist");
        return STATUS_NO_SUCH_FILE;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ExtractTarArchive(const char *archivePath, const char *outputDirectory)
{
    if (archivePath == nullptr || outputDirectory == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid parameter");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = CheckOutputDirectory(outputDirectory);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    int archiveFd = -1;
    status = QvOpenFileAnsi(archivePath, 1, 0, &archiveFd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open archive : %!STATUS!", status);
        return status;
    }
    status = ExtractOpenArchive(archiveFd, outputDirectory);
    close(archiveFd);
    return status;
}

NTSTATUS ExtractTarArchiveFromDescriptor(int archiveFd, const char *outputDirectory)
{
    if (archiveFd < 0 || outputDirectory == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid parameter");
        return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS status = CheckOutputDirectory(outputDirectory);
    return NT_SUCCESS(status) ? ExtractOpenArchive(archiveFd, outputDirectory) : status;
}
