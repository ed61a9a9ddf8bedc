// The procfs readers of the exec decoder.

#include "bpf/events/procfs_readers.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"

namespace {

struct ENVIRONMENT_ALLOW_ENTRY {
    const char *Prefix;
    ULONG MaximumValue;
};

// Kept environment variables and the longest value each may carry; the
// first prefix that matches decides.
constexpr ENVIRONMENT_ALLOW_ENTRY EnvironmentAllowList[] = {
    {"LD_PRELOAD=", 1024},     {"LD_AUDIT=", 1024},      {"HISTFILE=", 1024},     {"HISTFILESIZE=", 20},
    {"HISTSIZE=", 20},         {"HISTCONTROL=", 1024},   {"LESSHISTFILE=", 1024}, {"MYSQL_HISTFILE=", 1024},
    {"PSQL_HISTORY=", 1024},   {"SSH_CONNECTION=", 128}, {"USER=", 256},          {"AWS_ACCESS_KEY_ID=", 128},
    {"PYTHONHISTFILE=", 1024}, {"DISPLAY=", 269},
};

UCHAR *Allocate(size_t size)
{
    return static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG_BPF_PROCFS));
}

// A block of this reader's tag; released to the caller with release().
template <typename T>
PoolHolder<T> AllocateOwned(size_t size)
{
    return PoolHolder<T>::Allocate(size, QV_TAG_BPF_PROCFS, NonPagedPool);
}

// Takes over a block a reader handed out.
template <typename T>
PoolHolder<T> Adopt(T *block)
{
    return PoolHolder<T>(block, QV_TAG_BPF_PROCFS);
}

// A new text: first followed by second; size counts the NUL.
char *Join(const char *first, ULONG firstLength, const char *second, ULONG secondLength, ULONG *size)
{
    char *text = reinterpret_cast<char *>(Allocate(static_cast<size_t>(firstLength) + secondLength + 1));
    if (text == nullptr) {
        return nullptr;
    }
    memcpy(text, first, firstLength);
    memcpy(text + firstLength, second, secondLength);
    text[firstLength + secondLength] = 0;
    *size = firstLength + secondLength + 1;
    return text;
}

} // namespace

void BpfProcfsFree(void *block)
{
    if (block != nullptr) {
        ExFreePoolWithTag(block, QV_TAG_BPF_PROCFS);
    }
}

NTSTATUS IsUpidOfPid(LONG pid, ULONG64 upid, IBpfMaps *maps, bool *same)
{
    *same = false;
    if (maps == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG64 current = 0;
    const NTSTATUS status = maps->GetUpidOfPid(pid, &current);
    if (NT_SUCCESS(status)) {
        *same = current == upid;
    }
    return status;
}

NTSTATUS ReadProcLink(const char *linkPath, char **text, ULONG *size)
{
    *text = nullptr;
    *size = 0;
    auto buffer = AllocateOwned<char>(BPF_PROC_LINK_MAX + 1);
    if (!buffer) {
        return STATUS_NO_MEMORY;
    }
    const ssize_t length = readlink(linkPath, buffer.get(), BPF_PROC_LINK_MAX);
    NTSTATUS status = STATUS_SUCCESS;
    if (length < 0) {
        const int error = errno;
        if (error == ENOENT) {
            status = STATUS_NO_SUCH_FILE;
        } else if (error == ENAMETOOLONG) {
            status = STATUS_NAME_TOO_LONG;
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "error during readlink %s: %!ERRNO!", linkPath, error);
            status = STATUS_INTERNAL_ERROR;
        }
    } else if (length >= static_cast<ssize_t>(BPF_PROC_LINK_MAX)) {
        // readlink cuts silently: a target that fills the buffer may be longer.
        status = STATUS_NAME_TOO_LONG;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    buffer.get()[length] = 0;
    *text = buffer.release();
    *size = static_cast<ULONG>(length) + 1;
    return STATUS_SUCCESS;
}

NTSTATUS FileMatchesExecMetadata(const sarnel_fs_metadata_t *identity, const char *path, IBpfMaps *maps,
                                 bool *matches)
{
    *matches = false;
    struct stat info {};
    if (stat(path, &info) != 0) {
        return STATUS_FILE_NOT_AVAILABLE;
    }
    const ULONG device = static_cast<ULONG>(info.st_dev);
    ULONG mountCounter = 0;
    if (maps != nullptr) {
        const NTSTATUS status =
            maps->LookupElement(BPF_MAP_ID_DEV_TO_MNT_CTR, &device, sizeof(device), &mountCounter, sizeof(mountCounter));
        if (status == STATUS_NOT_FOUND) {
            mountCounter = 0;
        } else if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    *matches = static_cast<LONG64>(info.st_ctim.tv_sec) == identity->ctime.tv_sec &&
               static_cast<LONG64>(info.st_ctim.tv_nsec) == identity->ctime.tv_nsec &&
               static_cast<ULONG64>(info.st_ino) == identity->inode && device == identity->dev_id &&
               mountCounter == identity->dev_mnt_ctr;
    return STATUS_SUCCESS;
}

NTSTATUS ReadVerifiedProcLink(const BpfProcess &process, IBpfMaps *maps, const char *fallback, ULONG fallbackSize,
                              const char *linkPath, const sarnel_fs_metadata_t *identity, char **text, ULONG *size)
{
    char *handed = nullptr;
    ULONG targetSize = 0;
    if (NT_SUCCESS(ReadProcLink(linkPath, &handed, &targetSize))) {
        auto target = Adopt(handed);
        bool trusted = true;
        if (identity != nullptr) {
            bool matches = false;
            trusted = NT_SUCCESS(FileMatchesExecMetadata(identity, linkPath, maps, &matches)) && matches;
        }
        bool same = false;
        if (trusted && NT_SUCCESS(IsUpidOfPid(process.Pid, process.Upid, maps, &same)) && same) {
            BpfProcfsFree(*text);
            *text = target.release();
            *size = targetSize;
            return STATUS_SUCCESS;
        }
    }
    // The probes' text, marked as cut. fallbackSize counts its NUL.
    const ULONG fallbackLength = fallbackSize != 0 ? fallbackSize - 1 : 0;
    ULONG joinedSize = 0;
    char *joined = Join(fallback != nullptr ? fallback : "", fallback != nullptr ? fallbackLength : 0,
                        BPF_TRUNCATED_SUFFIX, BPF_TRUNCATED_SUFFIX_LENGTH, &joinedSize);
    BpfProcfsFree(*text);
    *text = joined;
    *size = joined != nullptr ? joinedSize : 0;
    return joined != nullptr ? BPF_PROC_LINK_UNTRUSTED : STATUS_NO_MEMORY;
}

NTSTATUS ReadProcRootLink(const BpfProcess &process, IBpfMaps *maps, char **text, ULONG *size)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/root", process.Pid);
    NTSTATUS status = ReadProcLink(path, text, size);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    bool same = false;
    status = IsUpidOfPid(process.Pid, process.Upid, maps, &same);
    if (!NT_SUCCESS(status) || !same) {
        BpfProcfsFree(*text);
        *text = nullptr;
        *size = 0;
    }
    return status;
}

LONG64 ReadProcFile(const char *path, ULONG wanted, void *buffer, ULONG64 *fullSize)
{
    int fd = -1;
    if (!NT_SUCCESS(QvOpenFileAnsi(path, QV_FILE_ACCESS_READ, QV_FILE_QUIET_NOT_FOUND, &fd))) {
        return -1;
    }
    ULONG64 count = 0;
    NTSTATUS status = QvReadFileFully(fd, buffer, static_cast<ULONG64>(wanted), &count);
    if (NT_SUCCESS(status) && fullSize != nullptr) {
        ULONG64 total = count;
        UCHAR scratch[512];
        while (total <= BPF_PROC_FULL_SIZE_LIMIT) {
            ULONG chunk = 0;
            status = QvReadFile(fd, scratch, sizeof(scratch), &chunk);
            if (!NT_SUCCESS(status) || chunk == 0) {
                break;
            }
            total += chunk;
        }
        *fullSize = total;
    }
    QvCloseFile(fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "read '%s' failed: %!STATUS!\n", path, status);
        return -1;
    }
    return static_cast<LONG64>(count);
}

LONG64 ReadVerifiedProcFile(const char *path, ULONG wanted, const BpfProcess &process, IBpfMaps *maps, UCHAR **block,
                            ULONG64 *fullSize)
{
    *block = nullptr;
    // Most records are read after their process has gone: a pid that names
    // another UPID already would fail the check after the read as well, and
    // the map lookup is far cheaper than procfs failing to find the pid.
    bool same = false;
    if (!NT_SUCCESS(IsUpidOfPid(process.Pid, process.Upid, maps, &same)) || !same) {
        return -1;
    }
    auto buffer = AllocateOwned<UCHAR>(wanted);
    if (!buffer) {
        QV_TRACE(TRACE_LEVEL_ERROR, "MakeScopedPool of size '%zu' failed", static_cast<size_t>(wanted));
        return -1;
    }
    const LONG64 count = ReadProcFile(path, wanted, buffer.get(), fullSize);
    same = false;
    if (count < 0 || !NT_SUCCESS(IsUpidOfPid(process.Pid, process.Upid, maps, &same)) || !same) {
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    *block = buffer.release();
    return count;
}

NTSTATUS ReadProcCmdline(const BpfProcess &process, IBpfMaps *maps, UCHAR **block, ULONG *length, ULONG *fullSize)
{
    *block = nullptr;
    *length = 0;
    *fullSize = 0;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/cmdline", process.Pid);
    UCHAR *handed = nullptr;
    ULONG64 full = 0;
    const LONG64 count = ReadVerifiedProcFile(path, BPF_PROC_CMDLINE_MAX, process, maps, &handed, &full);
    auto buffer = Adopt(handed);
    if (count < 2) {
        return STATUS_SUCCESS;
    }
    // A block cut at the bound ends in NUL all the same.
    buffer.get()[count - 1] = 0;
    *block = buffer.release();
    *length = static_cast<ULONG>(count);
    *fullSize = static_cast<ULONG>(full > 0xFFFFFFFFull ? 0xFFFFFFFFull : full);
    return STATUS_SUCCESS;
}

ULONG FilterEnvironBlock(const UCHAR *input, ULONG inputLength, UCHAR *output)
{
    ULONG kept = 0;
    ULONG at = 0;
    while (at < inputLength) {
        const auto *start = reinterpret_cast<const char *>(input + at);
        const void *nul = memchr(start, 0, inputLength - at);
        // The entry with its NUL; the last one may end at the block's end.
        const ULONG entrySize = nul != nullptr ? static_cast<ULONG>(static_cast<const UCHAR *>(nul) - (input + at)) + 1
                                               : inputLength - at;
        const ULONG textLength = nul != nullptr ? entrySize - 1 : entrySize;
        for (const ENVIRONMENT_ALLOW_ENTRY &entry : EnvironmentAllowList) {
            const ULONG prefixLength = static_cast<ULONG>(strlen(entry.Prefix));
            if (textLength >= prefixLength && memcmp(start, entry.Prefix, prefixLength) == 0) {
                if (textLength - prefixLength <= entry.MaximumValue && nul != nullptr) {
                    memcpy(output + kept, start, entrySize);
                    kept += entrySize;
                }
                break;
            }
        }
        at += entrySize;
    }
    return kept;
}

NTSTATUS ReadProcEnvironFiltered(const BpfProcess &process, IBpfMaps *maps, UCHAR **block, ULONG *length)
{
    *block = nullptr;
    *length = 0;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/environ", process.Pid);
    UCHAR *handed = nullptr;
    const LONG64 count = ReadVerifiedProcFile(path, BPF_PROC_ENVIRON_MAX, process, maps, &handed, nullptr);
    auto input = Adopt(handed);
    if (count < 1) {
        return STATUS_SUCCESS;
    }
    input.get()[count - 1] = 0;
    auto output = AllocateOwned<UCHAR>(static_cast<size_t>(count));
    if (!output) {
        QV_TRACE(TRACE_LEVEL_ERROR, "MakeScopedPool of size '%zu' failed", static_cast<size_t>(count));
        return STATUS_SUCCESS;
    }
    const ULONG kept = FilterEnvironBlock(input.get(), static_cast<ULONG>(count), output.get());
    if (kept == 0) {
        return STATUS_SUCCESS;
    }
    *block = output.release();
    *length = kept;
    return STATUS_SUCCESS;
}

NTSTATUS ReadContainerIdFromCgroupFile(const char *cgroupPath, const BpfProcess &process, IBpfMaps *maps,
                                       CgroupPathParser parser, ContainerIdDecoder decoder, UCHAR *id32,
                                       ULONG *engine, char *text, ULONG textSize)
{
    *engine = 0;
    if (textSize != 0) {
        text[0] = 0;
    }
    int fd = -1;
    if (!NT_SUCCESS(QvOpenFileAnsi(cgroupPath, QV_FILE_ACCESS_READ, QV_FILE_QUIET_NOT_FOUND, &fd))) {
        return STATUS_FILES_OPEN;
    }
    FILE *file = fdopen(fd, "r");
    if (file == nullptr) {
        QvCloseFile(fd);
        return STATUS_FILES_OPEN;
    }
    char line[BPF_PROC_CGROUP_LINE_MAX];
    NTSTATUS status = STATUS_SUCCESS;
    ULONG found = 0;
    ULONG64 idOffset = 0;
    ULONG64 idLength = 0;
    ULONG form = 0;
    const char *pathPart = nullptr;
    while (fgets(line, sizeof(line), file) != nullptr) {
        size_t length = strlen(line);
        if (length != 0 && line[length - 1] == '\n') {
            line[--length] = 0;
        }
        const char *first = strchr(line, ':');
        const char *second = first != nullptr ? strchr(first + 1, ':') : nullptr;
        if (second == nullptr) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        pathPart = second + 1;
        const ULONG64 pathLength = static_cast<ULONG64>(line + length - pathPart);
        found = parser != nullptr ? parser(pathPart, pathLength, &idOffset, &idLength, &form) : 0;
        if (found == 0) {
            continue;
        }
        if (idOffset > pathLength || idLength > pathLength - idOffset) {
            status = STATUS_INVALID_PARAMETER;
            found = 0;
            break;
        }
        status = decoder != nullptr ? decoder(pathPart + idOffset, idLength, form, id32) : STATUS_NOT_IMPLEMENTED;
        if (!NT_SUCCESS(status)) {
            found = 0;
        }
        break;
    }
    if (NT_SUCCESS(status) && found == 0 && ferror(file)) {
        status = STATUS_FILE_INVALID;
    }
    if (NT_SUCCESS(status) && found != 0) {
        bool same = false;
        status = IsUpidOfPid(process.Pid, process.Upid, maps, &same);
        if (!NT_SUCCESS(status) || !same) {
            found = 0;
        } else if (form == CONTAINER_ID_FORM_DASHED && textSize != 0) {
            const ULONG64 copy = idLength < textSize - 1 ? idLength : textSize - 1;
            memcpy(text, pathPart + idOffset, copy);
            text[copy] = 0;
        }
    }
    *engine = found;
    fclose(file);
    return status;
}

NTSTATUS ReadContainerIdFromCgroup(const BpfProcess &process, IBpfMaps *maps, CgroupPathParser parser,
                                   ContainerIdDecoder decoder, UCHAR *id32, ULONG *engine, char *text,
                                   ULONG textSize)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/cgroup", process.Pid);
    return ReadContainerIdFromCgroupFile(path, process, maps, parser, decoder, id32, engine, text, textSize);
}
